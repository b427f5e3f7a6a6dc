/*
 * Monomial terms, dot products, partial derivatives and nested evaluation of
 * the rational function polynomials, shared by evaluation, intersection,
 * fitting and the resampling approximation inside blockkit.
 *
 * A term vector is 20 doubles holding the monomials of one point (a, b, c)
 * in the order 1, a, b, c, a2, ab, ac, b2, bc, c2, a3, a2b, a2c, ab2, abc,
 * ac2, b3, b2c, bc2, c3; order 0, 1, 2, 3 use the first 1, 4, 10, 20.
 * None of these allocate; none check their arrays, so callers pass arrays
 * that hold the count the order implies. The calibration polynomials of a
 * model, which the point transforms and the resampling share, are read
 * through one check of their order and counts.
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

/* The largest calibration order: its four coefficient sets are the most a
 * counted array (a 32-bit count) can hold. */
#define RF_CALIBRATION_ORDER_MAX 32766

/* A model's calibration polynomials as the transforms apply them. */
typedef struct RFCalibration {
    const double *values; /* calibdata's values */
    int32_t order;
    int64_t terms; /* per set: (order + 1)(order + 2) / 2; 0 when points pass unchanged */
} RFCalibration;

/* The calibration of a model's calibdata: value 0 is the order (a double,
 * truncated to an integer), then four sets of `terms` coefficients (set 0
 * x and y, set 1 x and y). Points pass unchanged without calibdata, with a
 * negative order or with sets shorter than the order needs. 0 with a
 * report when the order is not a number or above RF_CALIBRATION_ORDER_MAX:
 * it is checked as read, before any integer is made of it. */
int32_t rationalFunctionCalibration(const RFCoefficientArray *calib, RFCalibration *out, Kerr_ErrorReport **err);
/* Set 0 or 1 of the calibration applied to (u, v). */
void rationalFunctionCalibrate(const RFCalibration *c, int32_t set, double u, double v, double *ou, double *ov);

#ifdef __cplusplus
}
#endif

#endif
