/*
 * Histogram parts: the histogram and statistics a part shows.
 */
#include "host/scriptui/koml_internal.h"

int32_t omlHistogramSetting(Koml_Part *part, const char *key, OmlValue &v, bool set, Kerr_ErrorReport **err)
{
    return 0;
}
