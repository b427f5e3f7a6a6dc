/*
 * Selections of rows: which rows of a cell array a person has selected.
 * A selection belongs to its cell array; callers only read it.
 */
#ifndef SCRIPTUI_KSEL_H
#define SCRIPTUI_KSEL_H

#include <stdint.h>

#ifdef __cplusplus
extern "C" {
#endif

typedef struct Ksel_Selection Ksel_Selection;

/* The lowest selected index, or -1 when none is selected (or null). */
int32_t ksel_SelectionFirst(const Ksel_Selection *selection);
/* Non-zero when `index` is selected; 0 for null. */
int32_t ksel_SelectionIsSet(const Ksel_Selection *selection, int32_t index);
/* The number of selected indices. */
int32_t ksel_SelectionCount(const Ksel_Selection *selection);

#ifdef __cplusplus
}
#endif

#endif
