/*
 * What the geometric-model framework of the host hands a model that
 * resamples through it: the coordinate tile a model fills with transformed
 * positions, the bounding area of the positions written, and the 2-D
 * polynomials of calibration sets.
 */
#ifndef XFORMLIB_KMOD_RESAMPLE_H
#define XFORMLIB_KMOD_RESAMPLE_H

#include <stdint.h>
#include "host/hostcore/kerr.h"

#ifdef __cplusplus
extern "C" {
#endif

/* One row buffer per tile row; row[r][2c], row[r][2c + 1] are x and y of
 * column c. The caller owns the buffers. */
typedef struct Kmod_CoordTile {
    int32_t rows;
    int32_t columns;
    double **row;
} Kmod_CoordTile;

/* The extent a model reports for a tile. An empty extent (nothing valid
 * written) has minimum above maximum. */
typedef struct Kmod_Extent {
    double minX, minY, maxX, maxY;
    int32_t calls; /* how many extents were handed to this record */
} Kmod_Extent;

/* Takes the extent of a tile: stored into areaB (a Kmod_Extent, may be
 * null); areaA is the framework's context and is not read. Returns null (the
 * tile is accepted); never fails. */
Kerr_ErrorReport *kmod_BoundingArea(void *areaB, void *areaA, double minX, double minY, double maxX, double maxY);

/* A 2-D polynomial of total order `order` at (u, v): coefficients in the
 * term order 1, u, v, u², uv, v², u³, u²v, uv², v³, ... ((order + 1)(order +
 * 2) / 2 terms, by total degree, falling powers of u). Order below 0 is 0. */
double kmod_PolyCalc(const double *coefficients, int32_t order, double u, double v);

#ifdef __cplusplus
}
#endif

#endif
