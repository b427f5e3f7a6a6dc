/*
 * Plug-in libraries opened as named instances of a class. Opening loads the
 * library, hands it to the caller's create callback and keeps the instance
 * under a key until it is closed; entry points are found by name, with an
 * optional prefix. Here a library is a shared object (dlopen/dlsym).
 */
#ifndef HOSTCORE_KDLL_H
#define HOSTCORE_KDLL_H

#include <stdint.h>
#include "host/hostcore/kerr.h"

#ifdef __cplusplus
extern "C" {
#endif

typedef struct Kdll_Library Kdll_Library;

/* Makes the caller's record for a freshly loaded library; null (with or
 * without a report) refuses the library. The key and prefix are only lent. */
typedef void *(*Kdll_InstanceCreateFn)(const char *instanceKey, Kdll_Library *library, const char *prefix,
                                       int32_t flag, Kerr_ErrorReport **err);
/* Frees the record that the create callback made. */
typedef void (*Kdll_InstanceDestroyFn)(void *instance);

/* Loads the library at `path` as an instance of `className`, calls
 * create(key, library, prefix, flag, err) and returns what it returns. The
 * key is the path (with "#2", "#3", ... appended while an instance of that
 * path is already open). A library that cannot be loaded, or whose create
 * callback reported, gives null and a report; a create callback that returns
 * null unloads the library again. */
void *kdll_InstanceOpenByClassName(const char *className, const char *path, const char *prefix, int32_t flag,
                                   Kdll_InstanceCreateFn create, Kdll_InstanceDestroyFn destroy,
                                   Kerr_ErrorReport **err);
/* Address of the entry `prefix` + "_" + `name` (just `name` when the prefix
 * is null or empty); null without a report when the library lacks it. A null
 * library or name is reported. */
void *kdll_FindIfPresent(Kdll_Library *library, const char *name, const char *prefix, Kerr_ErrorReport **err);
/* Calls the destroy callback of the instance of that key and unloads its
 * library; an unknown or null key does nothing. */
void kdll_InstanceClose(const char *instanceKey);

#ifdef __cplusplus
}
#endif

#endif
