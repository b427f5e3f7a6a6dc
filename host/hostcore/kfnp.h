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

#ifdef __cplusplus
}
#endif

#endif
