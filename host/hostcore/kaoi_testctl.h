/*
 * Test control of areas of interest: writes an area file. For tests and
 * tools only.
 */
#ifndef HOSTCORE_KAOI_TESTCTL_H
#define HOSTCORE_KAOI_TESTCTL_H

#include <stdint.h>
#include "host/hostcore/kerr.h"

#ifdef __cplusplus
extern "C" {
#endif

/* A new node-tree file (replacing one of that name) holding the polygon as
 * node ":AOI". */
void ktc_AoiFileWrite(const char *fileName, const double *columns, const double *rows, int32_t count,
                      Kerr_ErrorReport **err);

#ifdef __cplusplus
}
#endif

#endif
