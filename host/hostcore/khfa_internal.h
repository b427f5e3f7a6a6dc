/*
 * Internal calls of the node-tree files for other host code that keeps its
 * own tables in the same SQLite file (raster blocks of image files). Such
 * code must leave the node-tree tables (khfa_node, khfa_design; see khfa.cpp)
 * to khfa, name its own tables with a prefix of its own, and make every
 * change inside a batch (khfa_BatchJoin / khfa_BatchLeave) so that it is
 * applied, or discarded, together with the node-tree writes of that batch.
 */
#ifndef HOSTCORE_KHFA_INTERNAL_H
#define HOSTCORE_KHFA_INTERNAL_H

#include <stdint.h>
#include "host/hostcore/khfa.h"

struct sqlite3;

#ifdef __cplusplus
extern "C" {
#endif

/* The open database of the file (shared by every handle of its path), or
 * null for a null handle. Do not close it, and do not begin, commit or roll
 * back transactions on it: use the batch calls. The read transaction khfa
 * holds across reads outside a batch is ended here, so the connection comes
 * with no transaction open; statements run on it outside a batch join the
 * next such read transaction once khfa reads again. */
struct sqlite3 *khfa_FileDatabase(Khfa_File *file);

/* Ends the read transaction that reads outside a batch keep open across
 * each other, so that a handle that stays open for long (an open image
 * layer) holds no lock between its reads; the next read begins a new one.
 * Null accepted. */
void khfa_ReadRelease(Khfa_File *file);
/* Non-zero when the handle was opened for update. */
int32_t khfa_FileIsWritable(const Khfa_File *file);
/*
 * Joins the handle's batch, opening one when none is open (the same as
 * khfa_FileChange(file, err, 3, 0, 0)). Fails on a read-only handle. 1, or 0
 * with a report.
 */
int32_t khfa_BatchJoin(Khfa_File *file, Kerr_ErrorReport **err);
/*
 * Leaves the batch joined before. `succeeded` 0 marks the whole batch as
 * failed: it is then discarded when its outermost end comes. When this was
 * the outermost level, the batch is applied (or discarded) here. 1, or 0 with
 * a report (also when a failed batch was discarded).
 */
int32_t khfa_BatchLeave(Khfa_File *file, int32_t succeeded, Kerr_ErrorReport **err);
/*
 * Renames node `name` below the node at path `parent` to `newName` (no ':'
 * in either); its object, place and children stay. A name taken by a
 * sibling is refused. One batch (or part of the open one). 1, or 0 with a
 * report.
 */
int32_t khfa_NodeRename(Khfa_File *file, const char *parent, const char *name, const char *newName,
                        Kerr_ErrorReport **err);
/* Removes node `name` below `parent` with all its descendants; the handle's
 * current node becomes the root. One batch (or part of the open one). 1, or
 * 0 with a report. */
int32_t khfa_NodeRemove(Khfa_File *file, const char *parent, const char *name, Kerr_ErrorReport **err);

#ifdef __cplusplus
}
#endif

#endif
