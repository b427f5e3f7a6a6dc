/*
 * The connection to the image viewer: markers (selectors) placed on viewer
 * layers and the colour look-up tables of a layer. Headless, the viewer is a
 * record that test control fills (kvue_testctl.h).
 */
#ifndef HOSTCORE_KVUE_H
#define HOSTCORE_KVUE_H

#include <stdint.h>
#include "host/hostcore/kerr.h"

#ifdef __cplusplus
extern "C" {
#endif

typedef struct Kvue_Connection Kvue_Connection;

/* Removes marker `selector` (an id above 0 that the viewer gave) from the
 * viewer. A null connection or an unknown id is reported. */
void kvue_SelectorDestroy(Kvue_Connection *connection, int32_t selector, Kerr_ErrorReport **err);

/* The colour look-up table of layer `layer` (the viewer's layer id): for each
 * of the four channels a new toolkit-heap array of counts[i] doubles (null
 * when counts[i] is 0), which the caller frees, and 16 bytes of the viewer's
 * own into `viewerInfo`, to be handed back unchanged. A null connection or
 * an unknown layer is reported; after a failure the outputs hold whatever
 * they held before the call. */
void kvue_LayerGetLUT(Kvue_Connection *connection, int32_t layer, double **table0, double **table1,
                      double **table2, double **table3, int32_t counts[4], void *viewerInfo,
                      Kerr_ErrorReport **err);

#ifdef __cplusplus
}
#endif

#endif
