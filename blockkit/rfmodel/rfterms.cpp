/*
 * Monomial terms, dot products, exact partial derivatives and nested
 * evaluation of the rational function polynomials in three inputs (a, b, c).
 * Owns no records and allocates nothing; the monomial order is the one of
 * rfterms.h, and every routine stops at the entries its order uses. Also
 * the calibration polynomials of a model, checked as read.
 */
#include "blockkit/rfmodel/rfterms.h"
#include "host/xformlib/kmod_resample.h"

#include <cmath>

extern "C" int32_t rationalFunctionTermCount(int32_t order)
{
    switch (order) {
    case -1: return 0;
    case 0: return 1;
    case 1: return 4;
    case 2: return 10;
    case 3: return 20;
    default: return 0;
    }
}

extern "C" void rationalFunctionTerms(double a, double b, double c, double *terms, int32_t order)
{
    if (order < 0 || order > 3) return;
    terms[0] = 1.0;
    if (order == 0) return;
    terms[1] = a;
    terms[2] = b;
    terms[3] = c;
    if (order == 1) return;
    terms[4] = a * a;
    terms[5] = a * b;
    terms[6] = a * c;
    terms[7] = b * b;
    terms[8] = b * c;
    terms[9] = c * c;
    if (order == 2) return;
    terms[10] = terms[4] * a;
    terms[11] = terms[4] * b;
    terms[12] = terms[4] * c;
    terms[13] = a * terms[7];
    terms[14] = terms[5] * c;
    terms[15] = a * terms[9];
    terms[16] = terms[7] * b;
    terms[17] = terms[7] * c;
    terms[18] = b * terms[9];
    terms[19] = terms[9] * c;
}

/* a and b are those the vector was formed with; a2, ab and b2 are reused. */
extern "C" void rationalFunctionUpdateHeightTerms(double a, double b, double c, double *terms, int32_t order)
{
    if (order < 1 || order > 3) return;
    terms[3] = c;
    if (order == 1) return;
    double c2 = c * c;
    terms[6] = a * c;
    terms[8] = b * c;
    terms[9] = c2;
    if (order == 2) return;
    terms[12] = terms[4] * c;
    terms[14] = terms[5] * c;
    terms[15] = a * c2;
    terms[17] = terms[7] * c;
    terms[18] = b * c2;
    terms[19] = c2 * c;
}

extern "C" double rationalFunctionDot(const double *coefficients, const double *terms, int32_t count)
{
    if (count < 1) return 0.0;
    double sum = coefficients[0];
    for (int32_t i = 1; i < count; i++) sum += coefficients[i] * terms[i];
    return sum;
}

/*
 * d/da of the monomials: a -> 1, a2 -> 2a, ab -> b, ac -> c, a3 -> 3a2,
 * a2b -> 2ab, a2c -> 2ac, ab2 -> b2, abc -> bc, ac2 -> c2.
 */
extern "C" double rationalFunctionDerivA(const double *k, const double *t, int32_t order)
{
    if (order < 1 || order > 3) return 0.0;
    double d = k[1];
    if (order == 1) return d;
    d += 2.0 * k[4] * t[1] + k[5] * t[2] + k[6] * t[3];
    if (order == 2) return d;
    d += 3.0 * k[10] * t[4] + 2.0 * k[11] * t[5] + 2.0 * k[12] * t[6] + k[13] * t[7] + k[14] * t[8] +
         k[15] * t[9];
    return d;
}

/* d/db: b -> 1, ab -> a, b2 -> 2b, bc -> c, a2b -> a2, ab2 -> 2ab, abc -> ac,
 * b3 -> 3b2, b2c -> 2bc, bc2 -> c2. */
extern "C" double rationalFunctionDerivB(const double *k, const double *t, int32_t order)
{
    if (order < 1 || order > 3) return 0.0;
    double d = k[2];
    if (order == 1) return d;
    d += k[5] * t[1] + 2.0 * k[7] * t[2] + k[8] * t[3];
    if (order == 2) return d;
    d += k[11] * t[4] + 2.0 * k[13] * t[5] + k[14] * t[6] + 3.0 * k[16] * t[7] + 2.0 * k[17] * t[8] +
         k[18] * t[9];
    return d;
}

/* d/dc: c -> 1, ac -> a, bc -> b, c2 -> 2c, a2c -> a2, abc -> ab, ac2 -> 2ac,
 * b2c -> b2, bc2 -> 2bc, c3 -> 3c2. */
extern "C" double rationalFunctionDerivC(const double *k, const double *t, int32_t order)
{
    if (order < 1 || order > 3) return 0.0;
    double d = k[3];
    if (order == 1) return d;
    d += k[6] * t[1] + k[8] * t[2] + 2.0 * k[9] * t[3];
    if (order == 2) return d;
    d += k[12] * t[4] + k[14] * t[5] + 2.0 * k[15] * t[6] + k[17] * t[7] + 2.0 * k[18] * t[8] +
         3.0 * k[19] * t[9];
    return d;
}

/*
 * Nested form: the polynomial is grouped by powers of c, each group by
 * powers of b, each of those by powers of a (Horner in every variable).
 */
extern "C" double rationalFunctionPolyEval(const double *k, double a, double b, double c, int32_t order)
{
    switch (order) {
    case 1:
        return k[0] + a * k[1] + b * k[2] + c * k[3];
    case 2: {
        double c0 = k[0] + a * (k[1] + a * k[4]) + b * (k[2] + a * k[5] + b * k[7]);
        double c1 = k[3] + a * k[6] + b * k[8];
        return c0 + c * (c1 + c * k[9]);
    }
    case 3: {
        double c0 = k[0] + a * (k[1] + a * (k[4] + a * k[10])) +
                    b * (k[2] + a * (k[5] + a * k[11]) + b * (k[7] + a * k[13] + b * k[16]));
        double c1 = k[3] + a * (k[6] + a * k[12]) + b * (k[8] + a * k[14] + b * k[17]);
        double c2 = k[9] + a * k[15] + b * k[18];
        return c0 + c * (c1 + c * (c2 + c * k[19]));
    }
    default:
        return k[0];
    }
}

extern "C" int32_t rationalFunctionHoldsOrder(const RFCoefficientArray *numerator,
                                              const RFCoefficientArray *denominator, int32_t order)
{
    if (order < 0 || order > 3) return 0;
    int32_t need = rationalFunctionTermCount(order);
    return numerator->values && denominator->values && numerator->count >= need && denominator->count >= need;
}

extern "C" int32_t rationalFunctionForwardPairHolds(const RFunctions *rf)
{
    return rationalFunctionHoldsOrder(&rf->SampleNumerator, &rf->SampleDenominator, rf->SampleOrder) &&
           rationalFunctionHoldsOrder(&rf->RowNumerator, &rf->RowDenominator, rf->RowOrder);
}

extern "C" int32_t rationalFunctionInversePairHolds(const RFunctions *rf)
{
    return rationalFunctionHoldsOrder(&rf->xNumerator, &rf->xDenominator, rf->MapxOrder) &&
           rationalFunctionHoldsOrder(&rf->yNumerator, &rf->yDenominator, rf->MapyOrder);
}

extern "C" int32_t rationalFunctionCalibration(const RFCoefficientArray *calib, RFCalibration *out,
                                               Kerr_ErrorReport **err)
{
    KERR_CLEAR(err);
    out->values = calib->values;
    out->order = -1;
    out->terms = 0;
    if (calib->count <= 0 || !calib->values) return 1;
    const double value = calib->values[0];
    if (std::isnan(value) || value >= RF_CALIBRATION_ORDER_MAX + 1.0) {
        KERR_RAISE(err, 2, nullptr, "The calibration order %.17g is out of range (0 to %d)", value,
                   RF_CALIBRATION_ORDER_MAX);
        return 0;
    }
    if (value < 0.0) return 1;
    const int32_t order = (int32_t)value;
    const int64_t terms = (int64_t)(order + 1) * (order + 2) / 2;
    if (calib->count < 1 + 4 * terms) return 1;
    out->order = order;
    out->terms = terms;
    return 1;
}

extern "C" void rationalFunctionCalibrate(const RFCalibration *c, int32_t set, double u, double v, double *ou,
                                          double *ov)
{
    *ou = u;
    *ov = v;
    if (c->terms == 0) return;
    const double *x = c->values + 1 + 2 * set * c->terms, *y = x + c->terms;
    *ou = kmod_PolyCalc(x, c->order, u, v);
    *ov = kmod_PolyCalc(y, c->order, u, v);
}
