/*
 * Small numeric services of sensorlib used by the triangulation: inverse of
 * an affine, inverse of a symmetric 3 x 3 matrix, and angle unit conversion.
 */
#ifndef SENSORLIB_KPHO_NUMERIC_H
#define SENSORLIB_KPHO_NUMERIC_H

#include <stdint.h>
#include "host/hostcore/kerr.h"

#ifdef __cplusplus
extern "C" {
#endif

/* Inverts in place the affine (a0 a1 a2 b0 b1 b2): x' = a0 + a1 x + a2 y,
 * y' = b0 + b1 x + b2 y. Returns 0, or 1 (coefficients untouched) when the
 * determinant a1 b2 - a2 b1 is zero relative to the coefficients' size. */
int32_t kpho_ReverseAffine(double affine[6]);

/* Inverts in place a symmetric 3 x 3 matrix of 9 doubles row by row. Reads
 * only the upper triangle (the lower may hold stale values) and writes the
 * full symmetric inverse. Returns 0, or 1 (matrix untouched) when the
 * determinant is zero relative to the product of the row lengths. */
int8_t kpho_Reverse3S(double matrix[9]);

/* Angle in the named unit to radians, and back. Units: "radians", "rad",
 * "degrees", "deg", "dd", and "other" (converts to itself); case is ignored.
 * An unknown or null name fails with a report and returns the value unchanged. */
double kpho_input2rad(double value, const char *units, Kerr_ErrorReport **err);
double kpho_rad2input(double value, const char *units, Kerr_ErrorReport **err);

#ifdef __cplusplus
}
#endif

#endif
