/*
 * Elevation layers for the sensor models: the transform from map
 * coordinates to a layer's raster positions, the conversion of a stored
 * elevation value into a height, and the 2-D projective fit (DLT) of the
 * resampling approximations.
 */
#ifndef SENSORLIB_KPHO_ELEVATION_H
#define SENSORLIB_KPHO_ELEVATION_H

#include <stdint.h>
#include "host/hostcore/kerr.h"
#include "host/hostcore/kimg.h"
#include "host/hostcore/kprj.h"
#include "host/hostcore/kxfr.h"

#ifdef __cplusplus
extern "C" {
#endif

/* Height-unit conversion data: count 2, data {scale, offset}: height =
 * value x scale + offset; count 0 passes values through. Heap data, freed
 * by whoever holds the record (kmsc_HeapFree). */
typedef struct Kpho_HeightUnitData {
    int32_t count;
    double *data;
} Kpho_HeightUnitData;

/*
 * A transform from map coordinates (in mapUnits) to (column, row) of the
 * layer, pixel centres at integers, the upper-left pixel's centre (0, 0),
 * from the layer's map information; and in *heightUnitData the conversion of
 * layer values in zUnits to heights in heightUnits. `projection` and `mode`
 * are not used: the layer is taken to be in the map system of the ground
 * coordinates. `mean` is not used. Null and a report for a layer without map
 * information or with a model that cannot be inverted, or for unit names of
 * another kind than the layer's.
 */
Kxfr_XForm *kpho_DeriveMapToLayerXform(Kimg_Layer *layer, const Kprj_Projection *projection, const char *mapUnits,
                                       int32_t mode, const char *zUnits, double mean, const char *heightUnits,
                                       Kpho_HeightUnitData *heightUnitData, Kerr_ErrorReport **err);

/* The height of a layer value at (column, row). */
double kpho_CalcZ(double column, double row, double value, Kpho_HeightUnitData heightUnitData);

/*
 * Least-squares fit of u = (c0 + c1 x + c2 y) / (1 + c6 x + c7 y),
 * v = (c3 + c4 x + c5 y) / (1 + c6 x + c7 y) to n point pairs (n >= 4),
 * linearised by the denominators. Returns 0, or -1 and a report for fewer
 * than 4 pairs or a singular system (coefficients unchanged).
 */
int32_t kpho_DeriveDLT2D(const double *u, const double *v, const double *x, const double *y, int32_t n,
                         double coefficients[8], Kerr_ErrorReport **err);

#ifdef __cplusplus
}
#endif

#endif
