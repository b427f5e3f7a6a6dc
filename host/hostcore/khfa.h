/*
 * Hierarchical node-tree files. A file is a tree of named nodes below the
 * root ":", each holding one object of a MIF design, with ordered children,
 * and the file's own dictionary of the designs its objects use. Paths name
 * nodes from the root (":BlockProperty:GroundPoint0"); a path that does not
 * begin with ':' starts at the current node.
 *
 * Every open handle has a current node. Writing without a parent path places
 * the new node relative to the current node and makes it current, so that a
 * sequence of writes builds a subtree:
 *     placement 3  first child of the current node (or of the parent path)
 *     placement 1  next sibling of the current node (or of the parent path)
 *     placement 4  last child of the current node (or of the parent path)
 *     placement 0  the object replaces that of the current node (or of the
 *                  node at the parent path); its children stay
 * Names are unique among the children of one node: writing a name that is
 * already there replaces that node's object in place (position and children
 * stay) and makes it current.
 *
 * Writes between khfa_FileChange(file, err, 3, 0, 0) and (3, 1, 0) form one
 * batch that is applied whole or not at all; other writes are applied one by
 * one. Two opens of one path in one process share one tree.
 *
 * Reads outside a batch share one read transaction per path, held from the
 * first read until a write or batch of the path begins or a handle of it
 * closes: meanwhile other processes can read the file but not change it.
 */
#ifndef HOSTCORE_KHFA_H
#define HOSTCORE_KHFA_H

#include <stdint.h>
#include "host/hostcore/kerr.h"
#include "host/hostcore/kmif.h"

#ifdef __cplusplus
extern "C" {
#endif

typedef struct Khfa_File Khfa_File;

/* Placements of khfa_ObjectWrite and khfa_ObjectDataWrite. */
enum {
    KHFA_PLACE_AT = 0,
    KHFA_PLACE_NEXT_SIBLING = 1,
    KHFA_PLACE_FIRST_CHILD = 3,
    KHFA_PLACE_LAST_CHILD = 4
};
/* Codes of khfa_EntrySeek. */
enum {
    KHFA_SEEK_PARENT = 6,
    KHFA_SEEK_PROBE = 7,
    KHFA_SEEK_GOTO = 8
};
/* khfa_FileChange(file, err, KHFA_CHANGE_BATCH, KHFA_BATCH_BEGIN or KHFA_BATCH_END, 0). */
enum {
    KHFA_CHANGE_BATCH = 3,
    KHFA_BATCH_BEGIN = 0,
    KHFA_BATCH_END = 1
};

/*
 * Creates a new, empty node-tree file (an existing file of that name is
 * replaced) and opens it for update; the current node is the root.
 * `toolkit` and `flags` are not used. Null and a report naming the file on
 * failure, also when the path is open in this process.
 */
Khfa_File *khfa_FileCreate(const char *name, void *toolkit, Kerr_ErrorReport **err, int32_t flags);
/*
 * Opens a node-tree file, mode "rb" (reading) or "r+b" (update). A file that
 * is missing, empty, truncated, damaged, not a node-tree file or of a newer
 * schema is refused with a report naming the file.
 */
Khfa_File *khfa_FileOpen(const char *name, const char *mode, void *toolkit, Kerr_ErrorReport **err, int32_t flags);
/*
 * Closes the handle; null accepted. A batch this handle left open is
 * discarded (the file keeps what it held before the batch) and reported as a
 * warning. Returns 1, or 0 with a report.
 */
int32_t khfa_FileClose(Khfa_File *file, Kerr_ErrorReport **err);
/*
 * Abandons the new contents of a file that khfa_FileCreate is building: when
 * the path's last handle closes, the new file is removed and the file of
 * that name keeps what it held before the create (or stays absent), with no
 * report of its own. The handles stay open and usable until they close.
 * Returns 1, or 0 with a report for a null handle or a file that was not
 * created anew (one opened with khfa_FileOpen).
 */
int32_t khfa_FileAbandon(Khfa_File *file, Kerr_ErrorReport **err);
/* The name the file was opened with. */
const char *khfa_FileName(const Khfa_File *file);
/* The file's design dictionary. The designs of every object written to the
 * file (with those they reference) are stored in the file with the object.
 * Owned by the file (never destroy it); valid until its last handle closes. */
Kmif_Dictionary *khfa_FileDictionary(Khfa_File *file);

/*
 * Moves in the tree. 6: to the parent of the current node (path unused);
 * 7: tests that the node at `path` exists, without moving; 8: makes the node
 * at `path` current. Returns 1, or 0 with a report (for 7 and 8 when the
 * node is absent; for 6 at the root).
 */
int32_t khfa_EntrySeek(Khfa_File *file, int32_t code, const char *path, Kerr_ErrorReport **err);
/* Begins (value 0) or ends (value 1) a batch of changes (what = 3); batches
 * nest, the outermost end applies them. `extra` is not used. 1, or 0 with a
 * report; an end whose batch had a failed write discards the whole batch and
 * reports it. */
int32_t khfa_FileChange(Khfa_File *file, Kerr_ErrorReport **err, int32_t what, int32_t value, int32_t extra);

/*
 * Writes `object` of `design` as node `name` (no ':' in it) with the given
 * placement relative to the node at path `parent` (null or "": the current
 * node). `designName` must be the design's name; the design and those it
 * references join the file's dictionary. The new node becomes current.
 * 1, or 0 with a report; a failed write changes nothing.
 */
int32_t khfa_ObjectWrite(Khfa_File *file, const char *parent, const char *name, const char *designName,
                         int32_t placement, const void *object, const Kmif_Design *design, Kerr_ErrorReport **err);
/* As khfa_ObjectWrite for an object already in MIF form (`size` bytes); the
 * design `designName` must be in the file's dictionary, and the buffer must
 * be a sound MIF buffer of it. */
int32_t khfa_ObjectDataWrite(Khfa_File *file, const char *parent, const char *name, const char *designName,
                             int32_t placement, const void *buffer, int32_t size, Kerr_ErrorReport **err);
/*
 * Reads node `name` below the node at path `parent` (null or "": the current
 * node) into `object` (the design's bytes at that address), allocating its
 * strings, arrays and records on the toolkit heap. The node must hold an
 * object of the design's name. `mode` is not used (callers pass 12).
 * 1, or 0 with a report; the object is untouched on failure.
 */
int32_t khfa_ObjectRead(Khfa_File *file, const char *parent, const char *name, int32_t mode, void *object,
                        const Kmif_Design *design, Kerr_ErrorReport **err);
/*
 * Reads the MIF buffer of node `name` below `parent`: *buffer a new kmsc
 * block of *size bytes that the caller frees. Returns the name of the node's
 * design (owned by the file's dictionary), or null: without a report when
 * the node (or its parent) is absent, with one on any other failure.
 * `mode` and `flags` are not used.
 */
const char *khfa_ObjectDataReadIfPresent(Khfa_File *file, const char *parent, const char *name, int32_t mode,
                                         void **buffer, int32_t *size, int32_t flags, Kerr_ErrorReport **err);

#ifdef __cplusplus
}
#endif

#endif
