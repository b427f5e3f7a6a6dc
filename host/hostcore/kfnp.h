/*
 * File-name parts as new heap strings (the toolkit's file-name parser). The
 * folder separator is '/'; a name is never looked up on disk here.
 */
#ifndef HOSTCORE_KFNP_H
#define HOSTCORE_KFNP_H

#include <stdint.h>
#include "host/hostcore/kerr.h"

#ifdef __cplusplus
extern "C" {
#endif

/* Part codes of kfnp_FileNameGet. */
enum {
    KFNP_FOLDER = 7,   /* the folder with its trailing '/'; "./" for a bare name */
    KFNP_BASENAME = 8  /* the name without folder and without its last extension */
};

/*
 * The part `part` (KFNP_*) of `path` as a new heap string. `position` is -1
 * (every caller passes -1; other values are read the same way). An unknown
 * part code, a null or empty path, or a path whose requested part is empty
 * (a base name of "/data/") is a report and null.
 */
char *kfnp_FileNameGet(const char *path, int32_t part, int32_t position, Kerr_ErrorReport **err);

/* A file name given by a user, in the toolkit's internal form, as a new heap
 * string. Names on this platform are already internal: the copy is exact. */
char *kfnp_FileNameExternalToInternal(const char *name, Kerr_ErrorReport **err);

/* Node paths of node-tree files: ":" the root, ":a:b" node b below a.
 * The number of node names in `path` (":" gives 0, ":a:b" 2); -1 and a
 * report for a null path, one not starting with ':' or with an empty name
 * (":a::b", ":a:"). */
int32_t kfnp_NodePathLength(const char *path, Kerr_ErrorReport **err);
/* The part of the node path `path` below its first `skip` names, as a new
 * heap node path (":c" of ":a:b:c" with skip 2; ":" with every name
 * skipped), so that a path inside a file becomes one below a node. Null and
 * a report for a path kfnp_NodePathLength refuses, `skip` outside 0 ..
 * length, or a result of `size` characters or more. */
char *kfnp_NodePathGet(const char *path, int32_t size, int32_t skip, Kerr_ErrorReport **err);

#ifdef __cplusplus
}
#endif

#endif
