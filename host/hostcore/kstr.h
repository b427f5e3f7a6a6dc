/*
 * Strings, string lists, file-name parts and text comparison of the toolkit.
 * Every string and list returned here is on the toolkit heap and belongs to
 * the caller; parts copied into a caller's buffer never write past its size.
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

/* A heap copy of the environment variable `name`; null when it is unset (or
 * when memory runs out). Tests set the environment with setenv. */
char *kstr_GetEnv(const char *name);

/*
 * Parts of a file name, copied into `buffer` of `size` bytes (terminator
 * included; a longer part is cut to size - 1 bytes). The folder separator is
 * '/'. For "/data/run/a.img": the path part is "/data/run/" (with its
 * trailing '/', "" without a folder), the name part "a.img", the root part
 * "a" (the name up to its last '.'; a name that begins with its only '.'
 * keeps it). Each returns `buffer`, or null (buffer untouched) for a null
 * name or buffer or a size below 1.
 */
char *kstr_GetPathPart(const char *name, char *buffer, int32_t size);
char *kstr_GetNamePart(const char *name, char *buffer, int32_t size);
char *kstr_GetRootPart(const char *name, char *buffer, int32_t size);

/* A new heap string `first` + `separator` + `second`; a null separator joins
 * without one, a null first or second counts as "". Null when memory runs out. */
char *kstr_StringCat(const char *separator, const char *first, const char *second);
/* A new heap string formatted as printf would; null when memory runs out or
 * the format is null. */
char *kstr_Sprintf(const char *format, ...);

/* A new list of copies of strings[0 .. count - 1] (a null entry gives "");
 * count 0 gives an empty list. Null and a report on failure. */
Kstr_StringList *kstr_StringToStringList(int32_t count, const char *const *strings, Kerr_ErrorReport **err);
/* A new one-item list holding `value` as a decimal text. */
Kstr_StringList *kstr_LongToStringList(int32_t value, Kerr_ErrorReport **err);

/* 1 for "1", "true", "yes", "on" (case ignored, blanks around ignored) and for
 * any other non-zero decimal integer; 0 for anything else, null included. */
int32_t kstr_StringToBoolean(const char *text);

/* Non-zero when the texts are equal ignoring ASCII case (Eqnic: over at most
 * n characters). Two nulls are equal; a null and a text are not. */
int32_t kstr_Eqic(const char *a, const char *b);
int32_t kstr_Eqnic(const char *a, const char *b, int32_t n);
/* The first place in `text` where `pattern` occurs (exact case), or null;
 * an empty pattern is found at the start. */
char *kstr_SubString(const char *text, const char *pattern);

/* strcmp and strncmp orders over bytes; a null text sorts before every text
 * and two nulls are equal. */
int32_t ktxt_Text_strcmp(const char *a, const char *b);
int32_t ktxt_Text_strncmp(const char *a, const char *b, int32_t n);

#ifdef __cplusplus
}
#endif

#endif
