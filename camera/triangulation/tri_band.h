/*
 * Banded and bordered-banded root-free Cholesky (A = U^T D U) of the reduced
 * normal equations: factorisation, solution and full inverse, in place.
 *
 * Storage: packed upper triangle of a symmetric matrix of order n, row after
 * row; element (i, j), j >= i, lies at a[index[i] + j] with
 * index[i] = ((2n - i - 1) * i) / 2. Rows and columns below `first` take no
 * part and are left untouched. `bw` (>= 1, the diagonal counted): elements
 * with j - i >= bw of the band part are zero; the caller leaves them zero.
 * `m`: the last m rows and columns (from nb = n - m) form a full border.
 * After a factorisation a(i, i) holds the pivot d(i) and a(i, j) U(i, j);
 * after an inverse the whole upper triangle of rows first..n-1 holds the
 * inverse of that submatrix. A pivot is zero only when it equals 0.0.
 * No routine allocates memory for its work or validates its sizes.
 *
 * The factorisations and the selected inverse share their work among the
 * threads of the solvers' pool (tri_pool.h: TARVEX_THREADS, else the
 * machine's cores; the first such call starts them), each element formed
 * in an order that does not depend on the number of threads: the results
 * are the same, bit for bit, at every thread count. Small systems stay on
 * the caller's thread.
 */
#ifndef CAMERA_TRIANGULATION_TRI_BAND_H
#define CAMERA_TRIANGULATION_TRI_BAND_H

#include <stdint.h>

#ifdef __cplusplus
extern "C" {
#endif

/* Fills index[0..n-1] for order n. */
void BandRowIndexFill(int32_t *index, int32_t n);

/* 0, or 1 on a zero pivot. */
int32_t Resolve1DBand(double *a, const int32_t *index, int32_t bw, int32_t first, int32_t n);
/* Solves with the Resolve1DBand factor; r (n doubles) gets the solution in
 * positions first..n-1. 0, or 1 on a zero pivot. */
int32_t Solution1DBand(const double *a, const int32_t *index, int32_t bw, int32_t first, int32_t n, double *r);
/* Turns the Resolve1DBand factor into the full inverse. 0, or 1. */
int32_t Inverld1DBand(double *a, const int32_t *index, int32_t bw, int32_t first, int32_t n);

/* 0; 1 on a zero pivot; 2, matrix untouched, when first + bw > n - m. */
int32_t Resolve1DBandBorder(double *a, const int32_t *index, int32_t bw, int32_t m, int32_t first, int32_t n);
int32_t Solution1DBandBorder(const double *a, const int32_t *index, int32_t bw, int32_t m, int32_t first, int32_t n,
                             double *r);
int32_t Inverld1DBandBorder(double *a, const int32_t *index, int32_t bw, int32_t m, int32_t first, int32_t n);

/*
 * Band storage: the same routines on an array that holds only the band and
 * the border, n * (bw + m) doubles instead of n (n + 1) / 2. Row i begins
 * at its diagonal, a[index[i] + i]; with BandStorageIndexFill, index[i] =
 * i * (bw + m) - i, so that a band element (i, j) lies at a[index[i] + j]
 * as in the packed triangle. A band row (i < nb) holds bw band slots,
 * columns i .. i + bw - 1 (those at or past nb unused), then its m border
 * columns nb .. n - 1; a border row holds columns i .. n - 1. Elements
 * outside that profile are not stored and are zero.
 *
 * Codes as above: 0; 1 on a zero pivot; Resolve1DBandStored with m > 0 also
 * 2, matrix untouched, when first + bw > n - m. Inverld1DBandStored forms the
 * inverse only within the profile (selected inversion from the factor), the
 * elements the accuracies of an adjustment read; wide bands in blocks of
 * rows, so that the inverse below a block is read once for all its rows;
 * `work` holds bw + m doubles. Rows below `first` are left untouched.
 */

/* Fills index[0..n-1] for band storage; returns the doubles the array needs,
 * or -1 when they cannot be addressed through a 32-bit row index. */
int64_t BandStorageIndexFill(int32_t *index, int32_t bw, int32_t m, int32_t n);

/* Offset of element (i, j), i <= j, in band storage; -1 outside the profile. */
static inline int64_t BandStoredOffset(const int32_t *index, int32_t bw, int32_t m, int32_t n, int32_t i, int32_t j)
{
    const int32_t nb = n - m;
    if (i >= nb) return (int64_t)index[i] + j;
    if (j >= nb) return (int64_t)index[i] + i + bw + (j - nb);
    if (j - i >= bw) return -1;
    return (int64_t)index[i] + j;
}

int32_t Resolve1DBandStored(double *a, const int32_t *index, int32_t bw, int32_t m, int32_t first, int32_t n);
int32_t Solution1DBandStored(const double *a, const int32_t *index, int32_t bw, int32_t m, int32_t first, int32_t n,
                             double *r);
int32_t Inverld1DBandStored(double *a, const int32_t *index, int32_t bw, int32_t m, int32_t first, int32_t n,
                            double *work);

#ifdef __cplusplus
}
#endif

#endif
