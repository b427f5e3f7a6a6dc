/*
 * Dense matrix calls of the toolkit on Kgda_BaseData arrays of doubles
 * (pixel type 10): creation, transpose, product, difference, matrix times
 * vector, and the solution of a square linear system. A vector is any array
 * whose rows or columns are 1; its elements are taken in storage order.
 * Every call checks types and sizes and reports instead of writing past an
 * array; the result array must be made by the caller with the right size.
 */
#ifndef HOSTCORE_KFGA_MATRIX_H
#define HOSTCORE_KFGA_MATRIX_H

#include <stdint.h>
#include "host/hostcore/kerr.h"
#include "host/hostcore/kgda.h"

#ifdef __cplusplus
extern "C" {
#endif

/* A zero-filled rows x columns matrix of doubles (kind 2), or null and a report. */
Kgda_BaseData *kfga_MatrixCreate(int32_t rows, int32_t columns, Kerr_ErrorReport **err);
/* Frees a matrix; null accepted. */
void kfga_MatrixDelete(Kgda_BaseData *matrix, Kerr_ErrorReport **err);

/* at = transpose of a (a: r x c, at: c x r). at must not be a. */
void kfga_MatrixTranspose(const Kgda_BaseData *a, Kgda_BaseData *at, Kerr_ErrorReport **err);
/* c = a * b (a: r x k, b: k x n, c: r x n). c must be neither a nor b. */
void kfga_MatrixMultiply(const Kgda_BaseData *a, const Kgda_BaseData *b, Kgda_BaseData *c,
                         Kerr_ErrorReport **err);
/* c = a - b, element by element (all three of one size; c may be a or b). */
void kfga_MatrixSubtract(const Kgda_BaseData *a, const Kgda_BaseData *b, Kgda_BaseData *c,
                         Kerr_ErrorReport **err);
/* r = a * v (a: m x n, v: n elements, r: m elements). r must not be v. */
void kfga_VectorMultiplyMatrix(const Kgda_BaseData *a, const Kgda_BaseData *v, Kgda_BaseData *r,
                               Kerr_ErrorReport **err);
/* Solves a * x = b for x (a: n x n, b and x: n elements; x may be b).
 * Gaussian elimination with partial pivoting on a copy of a; a matrix whose
 * pivot falls below n * machine epsilon * its largest element is reported
 * as singular and x is left unchanged. */
void kfga_SolveLinearEqs(const Kgda_BaseData *a, const Kgda_BaseData *b, Kgda_BaseData *x,
                         Kerr_ErrorReport **err);

#ifdef __cplusplus
}
#endif

#endif
