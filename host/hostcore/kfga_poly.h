/*
 * Two-dimensional polynomial transforms of order 1 (affines) in the toolkit's
 * polynomial record, Kfga_Polynomial, which is also stored in files as the
 * MIF design "Kfga_Polynomial".
 *
 * A polynomial maps (x, y) to
 *     x' = a0 + a1 x + a2 y
 *     y' = b0 + b1 x + b2 y
 * with (a1, a2) in row 0 and (b1, b2) in row 1 of its coefficient matrix and
 * (a0, b0) in its constant vector. Every record, its exponent list and its
 * two arrays come from the toolkit heap and belong to the record: a record
 * never shares storage with another one.
 */
#ifndef HOSTCORE_KFGA_POLY_H
#define HOSTCORE_KFGA_POLY_H

#include <stdint.h>
#include "host/hostcore/kerr.h"
#include "host/hostcore/kgda.h"
#include "host/hostcore/kmif.h"

#ifdef __cplusplus
extern "C" {
#endif

/*
 * The polynomial record in its file layout (4-byte packing; a pointer takes
 * 8 bytes here): offsets 0 Order, 4 InputDimensions, 8 OutputDimensions,
 * 12 TermCount, 16 ExponentCount, 20 Exponents, 28 Coefficients,
 * 36 Constants; 44 bytes.
 */
#pragma pack(push, 4)
typedef struct Kfga_Polynomial {
    int32_t Order;            /* highest total degree of a term: 1 */
    int32_t InputDimensions;  /* 2: (x, y) */
    int32_t OutputDimensions; /* 2: (x', y') */
    int32_t TermCount;        /* terms besides the constant: 2 (x, y) */
    int32_t ExponentCount;    /* entries of Exponents: TermCount * InputDimensions */
    int32_t *Exponents;       /* term t: exponent of x at 2t, of y at 2t + 1 */
    Kgda_BaseData *Coefficients; /* OutputDimensions x TermCount doubles */
    Kgda_BaseData *Constants;    /* OutputDimensions x 1 doubles */
} Kfga_Polynomial;
#pragma pack(pop)

/*
 * A new polynomial of the given order, dimensions and coefficient pixel type,
 * with all coefficients 0. Only (1, 2, 2, KPIX_F64) is supported; anything
 * else is reported.
 */
Kfga_Polynomial *kfga_BasePolynomialCreate(int32_t order, int32_t inputDimensions, int32_t outputDimensions,
                                           int32_t pixelType, Kerr_ErrorReport **err);

/*
 * Least-squares fit of `polynomial` so that it maps the points of `from`
 * onto those of `to` (both 2 x n arrays of doubles, points as columns, the
 * same n). Fails with a report, leaving the polynomial unchanged, below
 * 3 pairs, when the points of `from` are collinear, or on bad arrays.
 */
void kfga_DerivePolyCoefs(const Kgda_BaseData *to, const Kgda_BaseData *from, Kfga_Polynomial *polynomial,
                          Kerr_ErrorReport **err);

/* Writes the inverse of `polynomial` into `inverse` (an order-1 polynomial
 * of the same shape; may be the same record). A singular affine is
 * reported and `inverse` is left unchanged. */
void kfga_PolynomialInvert(const Kfga_Polynomial *polynomial, Kfga_Polynomial *inverse, Kerr_ErrorReport **err);

/* A deep copy owning all its storage; null (with a report) on failure. */
Kfga_Polynomial *kfga_PolynomialCopyToPrivate(const Kfga_Polynomial *polynomial, Kerr_ErrorReport **err);

/* Frees what the record holds (exponent list and both arrays) and clears
 * those fields; the record itself stays for the caller to kmsc_HeapFree.
 * Null accepted. */
void kfga_PolyExponentListDelete(Kfga_Polynomial *polynomial, Kerr_ErrorReport **err);

/* Frees what the record holds and the record; null accepted. */
void kfga_PolynomialPrivateDelete(Kfga_Polynomial *polynomial, Kerr_ErrorReport **err);

/* The six affine coefficients (a0, a1, a2, b0, b1, b2) of an order-1
 * polynomial; non-zero when the record is not a valid order-1 polynomial. */
int32_t kfga_PolynomialAffineGet(const Kfga_Polynomial *polynomial, double affine[6]);

/*
 * Creates the MIF design "Kfga_Polynomial" in the dictionary and returns it
 * (the dictionary's design when it already holds this one). Items in record
 * order: Order, InputDimensions, OutputDimensions, TermCount (int32),
 * Exponents (counted int32 array over ExponentCount and Exponents),
 * Coefficients and Constants (2-D arrays). Null and a report on failure.
 */
Kmif_Design *kfga_PolynomialDesignDefine(Kmif_Dictionary *dictionary, Kerr_ErrorReport **err);

#ifdef __cplusplus
}
#endif

#endif
