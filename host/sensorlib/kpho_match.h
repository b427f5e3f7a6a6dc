/*
 * Image-matching services of sensorlib: grey value, gradient and gradient
 * direction at a sub-pixel position, the correlation coefficient of two
 * windows (plain, or each turned along a direction), least-squares matching
 * of one point, and the factorisation and inverse of a symmetric 8 x 8
 * normal matrix.
 *
 * Buffers and chips are unsigned 8-bit pixels row by row with the given
 * width. Positions are sub-pixel: pixel (c, r) covers [c, c + 1) x [r, r + 1),
 * so its centre is (c + 0.5, r + 0.5); x is the column, y the row (downward).
 * Directions are radians measured from the +x axis towards +y. Matrices are
 * doubles row by row. Nothing here allocates toolkit memory or keeps state.
 */
#ifndef SENSORLIB_KPHO_MATCH_H
#define SENSORLIB_KPHO_MATCH_H

#include <stdint.h>
#include "host/hostcore/kerr.h"

#ifdef __cplusplus
extern "C" {
#endif

/*
 * Gradient direction at (x, y), in [0, 2 pi); -1 when the gradient vanishes,
 * the position is not finite or the footprint leaves the buffer's width or
 * top. `grey` receives the bilinear grey value there (0..255), `gradient` the
 * bilinear gradient magnitude times sqrt 2 (0..255; 255 is the steepest step
 * of 8-bit values). The buffer has no height here: the footprint is the
 * 4 x 4 pixels of columns i - 1 .. i + 2 and rows j - 1 .. j + 2 with
 * i = floor(x - 0.5), j = floor(y - 0.5), and the caller keeps row j + 2
 * inside the buffer.
 */
double kpho_GradiAngleByte(const uint8_t *buffer, int32_t width, double x, double y, double *grey,
                           double *gradient);

/*
 * Correlation coefficient (-1..1) of the windowWidth x windowHeight windows
 * centred at (xA, yA) in chip A and (xB, yB) in chip B, both chips width x
 * height, sampled bilinearly at whole-pixel offsets from the centres. A flat
 * window gives 0. Samples outside a chip take its nearest edge value.
 */
double kpho_CrossCoefByteNoRotation(const uint8_t *chipA, const uint8_t *chipB, int32_t width, int32_t height,
                                    double xA, double yA, double xB, double yB, int16_t windowWidth,
                                    int16_t windowHeight);

/*
 * As kpho_CrossCoefByteNoRotation, each window turned so that its x axis
 * follows its direction (radians) before it is sampled.
 */
double kpho_CrossCoefByteBothResample(const uint8_t *chipA, const uint8_t *chipB, int32_t width, int32_t height,
                                      double directionA, double directionB, double xA, double yA, double xB,
                                      double yB, int16_t windowWidth, int16_t windowHeight);

/* Results of kpho_OnePtLSCByte. */
enum {
    KPHO_LSC_MATCHED = 0,
    KPHO_LSC_NOT_CONVERGED = 1, /* iterations spent, or moved beyond the largest shift */
    KPHO_LSC_SINGULAR = 2,      /* normal equations singular (a flat window) */
    KPHO_LSC_LEFT_CHIP = 3      /* a window left its chip */
};

/*
 * Least-squares matching of one point. The reference point (referenceX,
 * referenceY) of the square reference chip (referenceWidth on each side) is
 * sought in the square chip (width on each side) from the start (*x, *y).
 * Model: reference grey = r0 + r1 x grey of the chip at an affine image of
 * the window, starting turned by direction - referenceDirection. Returns 0
 * and the match in (*x, *y) when the shift update falls below `limit` pixels
 * in x and y within `iterations` iterations, the match then carried on by
 * up to five more until the update is below 0.001 pixel (an iteration that
 * would fail there keeps the position before it); otherwise a KPHO_LSC_*
 * code, (*x, *y) unchanged, and a report of severity 1 in *err saying why.
 */
int16_t kpho_OnePtLSCByte(const uint8_t *referenceChip, int32_t referenceWidth, double referenceDirection,
                          double referenceX, double referenceY, const uint8_t *chip, int32_t width, double direction,
                          double *x, double *y, int16_t windowWidth, int16_t windowHeight, int16_t iterations,
                          float limit, float largestShift, Kerr_ErrorReport **err);

/*
 * Cholesky factorisation in place of a symmetric positive definite 8 x 8
 * matrix of which the upper triangle is filled: the upper triangle becomes U
 * with N = U^T U; the lower triangle is not read or written. Returns 0, or 1
 * when a pivot is not positive relative to its own diagonal entry (so the
 * scale of a row is never taken for singularity).
 */
uint8_t kpho_Resolve8(double N[64]);

/*
 * Turns the factor of kpho_Resolve8 into the upper triangle of the inverse
 * matrix; the lower triangle is not written (the caller mirrors it). Returns
 * 0, or 1 when a diagonal of the factor is zero or not finite.
 */
uint8_t kpho_Inverld8(double N[64]);

#ifdef __cplusplus
}
#endif

#endif
