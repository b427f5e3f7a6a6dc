/*
 * Cell arrays: rows and columns of cells drawn through the system's get
 * callbacks and edited through its put and update callbacks.
 */
#include "host/scriptui/koml_internal.h"

int32_t omlCellArraySetting(Koml_Part *part, const char *key, OmlValue &v, bool set, Kerr_ErrorReport **err)
{
    return 0;
}
