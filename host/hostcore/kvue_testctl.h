/*
 * Test control of the viewer connection: make a connection, place markers,
 * give a layer its look-up table, make the next table query fail, and read
 * what the system did. For tests and tools only.
 */
#ifndef HOSTCORE_KVUE_TESTCTL_H
#define HOSTCORE_KVUE_TESTCTL_H

#include <stdint.h>
#include "host/hostcore/kvue.h"

#ifdef __cplusplus
extern "C" {
#endif

Kvue_Connection *ktc_VueConnectionCreate(void);
void ktc_VueConnectionDestroy(Kvue_Connection *connection);
/* A new marker; returns its id (1, 2, ...). */
int32_t ktc_VueSelectorCreate(Kvue_Connection *connection);
/* Non-zero while the marker exists. */
int32_t ktc_VueSelectorExists(Kvue_Connection *connection, int32_t selector);
/* Gives layer `layer` four tables of counts[i] entries each (copied) and the
 * 16 bytes the viewer hands out with them (null: zeros). */
void ktc_VueLayerLUTSet(Kvue_Connection *connection, int32_t layer, const int32_t counts[4],
                        const double *const tables[4], const unsigned char *viewerInfo);
/* The next kvue_LayerGetLUT on this connection fails with a report. */
void ktc_VueLayerLUTFailNext(Kvue_Connection *connection);

#ifdef __cplusplus
}
#endif

#endif
