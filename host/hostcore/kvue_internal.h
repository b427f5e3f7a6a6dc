/*
 * What the display library (displaylib) needs of the headless viewer beyond
 * its public calls: recording the dialog part and popup menu a display was
 * made in. Only host libraries include this header.
 */
#ifndef HOSTCORE_KVUE_INTERNAL_H
#define HOSTCORE_KVUE_INTERNAL_H

#include "host/hostcore/kvue.h"

#ifdef __cplusplus
extern "C" {
#endif

void kvueDisplayPlace(Kvue_Connection *connection, int32_t display, void *part, const char *popup);

#ifdef __cplusplus
}
#endif

#endif
