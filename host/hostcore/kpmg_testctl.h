/*
 * Test control of host preferences: set and clear the in-memory store. For
 * tests and tools only.
 */
#ifndef HOSTCORE_KPMG_TESTCTL_H
#define HOSTCORE_KPMG_TESTCTL_H

#include <stdint.h>

#ifdef __cplusplus
extern "C" {
#endif

/* Stores `text` as the preference (a null text removes it). A colour is
 * read from "r g b", a boolean from a word such as "true" or a number. */
void ktc_PreferenceSet(const char *category, const char *name, const char *text);
void ktc_PreferenceColorSet(const char *category, const char *name, double red, double green, double blue);
void ktc_PreferenceBooleanSet(const char *category, const char *name, int32_t value);
/* Empties the store. */
void ktc_PreferencesClear(void);

#ifdef __cplusplus
}
#endif

#endif
