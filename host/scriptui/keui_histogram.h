/*
 * Histogram parts: a part that draws the histogram and statistics the
 * system hands it ("in_hist", "all_stats", "readonly" through
 * koml_SetValues). The part only holds the pointers; the system keeps the
 * records alive while they are shown.
 */
#ifndef SCRIPTUI_KEUI_HISTOGRAM_H
#define SCRIPTUI_KEUI_HISTOGRAM_H

#include <stdint.h>
#include "host/scriptui/koml.h"

#ifdef __cplusplus
extern "C" {
#endif

/* Makes `part` (a "histogram" part) an empty histogram display; installing
 * again empties it. Another part is left alone. */
void keui_HistogramInstall(Koml_Part *part);

/* Test control: the pointers and flag last set, and the number of sets. */
void *ktc_HistogramShown(Koml_Part *part);
void *ktc_HistogramStatsShown(Koml_Part *part);
int32_t ktc_HistogramReadOnly(Koml_Part *part);
int32_t ktc_HistogramInstalled(Koml_Part *part);

#ifdef __cplusplus
}
#endif

#endif
