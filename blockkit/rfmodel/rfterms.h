/*
 * Monomial terms, dot products, partial derivatives and nested evaluation of
 * the rational function polynomials, shared by evaluation, intersection,
 * fitting and the resampling approximation inside blockkit.
 *
 * A term vector is 20 doubles holding the monomials of one point (a, b, c)
 * in the order 1, a, b, c, a2, ab, ac, b2, bc, c2, a3, a2b, a2c, ab2, abc,
 * ac2, b3, b2c, bc2, c3; order 0, 1, 2, 3 use the first 1, 4, 10, 20.
 * None of these allocate; none check their arrays, so callers pass arrays
 * that hold the count the order implies.
 */
#ifndef BLOCKKIT_RFMODEL_RFTERMS_H
#define BLOCKKIT_RFMODEL_RFTERMS_H

#include <stdint.h>
#include "blockkit/rfmodel/rfunctions.h"

#ifdef __cplusplus
extern "C" {
#endif

/* Number of monomials of an order: -1 or below 0, 0 1, 1 4, 2 10, 3 20;
 * 0 for orders outside -1..3. */
int32_t rationalFunctionTermCount(int32_t order);

void rationalFunctionTerms(double a, double b, double c, double *terms, int32_t order);
void rationalFunctionUpdateHeightTerms(double a, double b, double c, double *terms, int32_t order);
double rationalFunctionDot(const double *coefficients, const double *terms, int32_t count);
double rationalFunctionDerivA(const double *coefficients, const double *terms, int32_t order);
double rationalFunctionDerivB(const double *coefficients, const double *terms, int32_t order);
double rationalFunctionDerivC(const double *coefficients, const double *terms, int32_t order);
double rationalFunctionPolyEval(const double *coefficients, double a, double b, double c, int32_t order);

/* Non-zero when a numerator and denominator array hold the coefficients of
 * an order from 0 to 3 (count = term count of that order, values present). */
int32_t rationalFunctionHoldsOrder(const RFCoefficientArray *numerator, const RFCoefficientArray *denominator,
                                   int32_t order);
/* Non-zero when the forward (sample, row) or inverse (x, y) arrays of a
 * record hold the coefficients of their orders; the valid flags are not read. */
int32_t rationalFunctionForwardPairHolds(const RFunctions *rf);
int32_t rationalFunctionInversePairHolds(const RFunctions *rf);

#ifdef __cplusplus
}
#endif

#endif
