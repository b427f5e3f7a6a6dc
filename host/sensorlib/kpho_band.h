/*
 * Full (unbanded) root-free Cholesky of a packed symmetric matrix: the
 * sensorlib solvers that the bundle adjustments use when the normal
 * equations have no band.
 *
 * Storage: the upper triangle row after row, element (i, j), j >= i, at
 * a[index[i] + j] with index[i] = ((2n - i - 1) * i) / 2. Only rows and
 * columns first..n-1 take part; the rest is left untouched. After
 * kpho_Resolve1D a(i, i) holds the pivot d(i) and a(i, j) U(i, j) of
 * A = U^T D U; after kpho_Inverld1D the upper triangle of rows first..n-1
 * holds the inverse of that submatrix. A pivot fails only when it is exactly
 * 0.0. No call allocates memory or validates its sizes.
 */
#ifndef SENSORLIB_KPHO_BAND_H
#define SENSORLIB_KPHO_BAND_H

#include <stdint.h>

#ifdef __cplusplus
extern "C" {
#endif

/* Factors in place. 0, or 1 on a zero pivot. */
int32_t kpho_Resolve1D(double *a, const int32_t *index, int32_t first, int32_t n);
/* Solves with the factor; r gets the solution in positions first..n-1. 0 or 1. */
int32_t kpho_Solution1D(const double *a, const int32_t *index, int32_t first, int32_t n, double *r);
/* Turns the factor into the inverse. 0 or 1. */
int32_t kpho_Inverld1D(double *a, const int32_t *index, int32_t first, int32_t n);

#ifdef __cplusplus
}
#endif

#endif
