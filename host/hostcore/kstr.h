/*
 * Strings and string lists of the toolkit. Every string and list returned
 * here is on the toolkit heap and belongs to the caller.
 */
#ifndef HOSTCORE_KSTR_H
#define HOSTCORE_KSTR_H

#include <stdint.h>
#include "host/hostcore/kerr.h"

#ifdef __cplusplus
extern "C" {
#endif

/* A counted list of owned strings. */
typedef struct Kstr_StringList {
    int32_t count;
    char **strings;
} Kstr_StringList;

/* Heap copy of `s`; null for null `s` or when memory runs out. */
char *kstr_Duplicate(const char *s);

/* Appends a copy of `text` to `list` (null: a new list is made) and returns
 * the list; on failure reports, leaves `list` as it was and returns it. */
Kstr_StringList *kstr_StringListAppend(Kstr_StringList *list, const char *text, Kerr_ErrorReport **err);
/* Frees the list, its array and its strings; null accepted. */
void kstr_StringListDelete(Kstr_StringList *list);

#ifdef __cplusplus
}
#endif

#endif
