/*
 * Iterative solutions of rational functions: the inversion of one image's
 * forward pair at a known height (image and height to ground X, Y), and the
 * two stereo intersections of a left and a right image, with the inverse
 * pairs (Newton in the height alone) and with the forward pairs
 * (Gauss-Newton, four equations in X, Y, Z). Owns no records: each works on
 * two term vectors on its own stack, allocates nothing, and writes its
 * outputs only when it succeeds. At most 5 iterations; the last step found
 * is part of the result. A step whose linear system is exactly singular is
 * refused with a report instead of producing infinities.
 */
#include "blockkit/rfmodel/rfunctions.h"
#include "blockkit/rfmodel/rfterms.h"

#include <cmath>

static const int kMaxIterations = 5;

static int32_t maxOrder(int32_t a, int32_t b) { return a > b ? a : b; }

static int forwardPairUsable(const RFunctions *rf) { return rf->validForward && rationalFunctionForwardPairHolds(rf); }

static int inversePairUsable(const RFunctions *rf) { return rf->validInverse && rationalFunctionInversePairHolds(rf); }

/* Both records of an intersection are present and hold a usable pair of the
 * direction `usable` tests; otherwise raised under `caller`'s name with
 * `invalid` as the text for an unusable pair. */
static int recordPairUsable(const char *caller, const RFunctions *rfLeft, const RFunctions *rfRight,
                            int (*usable)(const RFunctions *), const char *invalid, Kerr_ErrorReport **err)
{
    if (!rfLeft || !rfRight) {
        KERR_RAISE_AS(caller, err, 2, nullptr, "Rational functions not available.");
        return 0;
    }
    if (!usable(rfLeft) || !usable(rfRight)) {
        KERR_RAISE_AS(caller, err, 2, nullptr, "%s", invalid);
        return 0;
    }
    return 1;
}

/* An image point (sample, line) in pixels taken into the record's normalised
 * image space; left as it is when the record does not normalise. */
static void normaliseImagePoint(const RFunctions *rf, double *sample, double *line)
{
    if (!rf->UseNormalization) return;
    *sample = (*sample - rf->Offsets[3]) / rf->Scales[3];
    *line = (*line - rf->Offsets[4]) / rf->Scales[4];
}

/* Values and first derivatives of one rational pair at a term vector, in the
 * pair's own (normalised) coordinates. */
typedef struct PairValues {
    double x, y;            /* first and second function */
    double xa, xb, xc;      /* d first / d a, b, c */
    double ya, yb, yc;      /* d second / d a, b, c */
} PairValues;

/* Quotient rule from a numerator and denominator value and their derivatives. */
static double quotientDerivative(double n, double d, double dn, double dd) { return (dn * d - dd * n) / (d * d); }

/* Evaluates a pair at the term vector; 0 when a denominator is exactly 0.
 * `wantC` selects the c derivatives, `wantAB` the a and b derivatives. */
static int evaluatePair(const RFCoefficientArray *n1, const RFCoefficientArray *d1, int32_t order1,
                        const RFCoefficientArray *n2, const RFCoefficientArray *d2, int32_t order2, int32_t shared,
                        const double *terms, int wantAB, int wantC, PairValues *out)
{
    int32_t c1 = rationalFunctionTermCount(order1);
    int32_t c2 = rationalFunctionTermCount(order2);
    double N1 = rationalFunctionDot(n1->values, terms, c1);
    double D1 = rationalFunctionDot(d1->values, terms, c1);
    if (D1 == 0.0) return 0;
    double N2 = rationalFunctionDot(n2->values, terms, c2);
    double D2 = shared ? D1 : rationalFunctionDot(d2->values, terms, c2);
    if (D2 == 0.0) return 0;
    out->x = N1 / D1;
    out->y = N2 / D2;
    /* The derivative of a denominator always comes from the function's own
     * array: a shared denominator is stored in both. */
    if (wantAB) {
        out->xa = quotientDerivative(N1, D1, rationalFunctionDerivA(n1->values, terms, order1),
                                     rationalFunctionDerivA(d1->values, terms, order1));
        out->xb = quotientDerivative(N1, D1, rationalFunctionDerivB(n1->values, terms, order1),
                                     rationalFunctionDerivB(d1->values, terms, order1));
        out->ya = quotientDerivative(N2, D2, rationalFunctionDerivA(n2->values, terms, order2),
                                     rationalFunctionDerivA(d2->values, terms, order2));
        out->yb = quotientDerivative(N2, D2, rationalFunctionDerivB(n2->values, terms, order2),
                                     rationalFunctionDerivB(d2->values, terms, order2));
    }
    if (wantC) {
        out->xc = quotientDerivative(N1, D1, rationalFunctionDerivC(n1->values, terms, order1),
                                     rationalFunctionDerivC(d1->values, terms, order1));
        out->yc = quotientDerivative(N2, D2, rationalFunctionDerivC(n2->values, terms, order2),
                                     rationalFunctionDerivC(d2->values, terms, order2));
    }
    return 1;
}

static int evaluateForward(const RFunctions *rf, const double *terms, PairValues *out)
{
    return evaluatePair(&rf->SampleNumerator, &rf->SampleDenominator, rf->SampleOrder, &rf->RowNumerator,
                        &rf->RowDenominator, rf->RowOrder, rf->SameForwardDenominator, terms, 1, 1, out);
}

static int evaluateInverseHeight(const RFunctions *rf, const double *terms, PairValues *out)
{
    return evaluatePair(&rf->xNumerator, &rf->xDenominator, rf->MapxOrder, &rf->yNumerator, &rf->yDenominator,
                        rf->MapyOrder, rf->SameInverseDenominator, terms, 0, 1, out);
}

extern "C" void kpho_RationalFunctionForwardToMapXY(const RFunctions *rf, double sample, double line, double Z,
                                                    double X0, double Y0, double *X, double *Y, double tol,
                                                    Kerr_ErrorReport **err)
{
    KERR_CLEAR(err);
    if (!rf) {
        KERR_RAISE(err, 2, nullptr, "Rational functions not available.");
        return;
    }
    if (!forwardPairUsable(rf)) {
        KERR_RAISE(err, 2, nullptr, "Invalid forward form.");
        return;
    }
    double s = sample, l = line, z = Z, x = X0, y = Y0;
    if (rf->UseNormalization) {
        s = (s - rf->Offsets[3]) / rf->Scales[3];
        l = (l - rf->Offsets[4]) / rf->Scales[4];
        z = (z - rf->Offsets[2]) / rf->Scales[2];
        x = (x - rf->Offsets[0]) / rf->Scales[0];
        y = (y - rf->Offsets[1]) / rf->Scales[1];
    }
    int32_t order = maxOrder(rf->SampleOrder, rf->RowOrder);
    double terms[20] = {0};
    double dX = 0.0, dY = 0.0, convergence = tol + 1.0;
    for (int iteration = 0; convergence > tol && iteration < kMaxIterations; iteration++) {
        x += dX;
        y += dY;
        rationalFunctionTerms(x, y, z, terms, order);
        PairValues v;
        if (!evaluateForward(rf, terms, &v)) {
            KERR_RAISE(err, 2, nullptr, "Invalid denominator.");
            return;
        }
        double es = s - v.x, el = l - v.y;
        double det = v.xa * v.yb - v.xb * v.ya;
        if (det == 0.0) {
            KERR_RAISE(err, 2, nullptr, "Singular iteration step.");
            return;
        }
        dY = (el * v.xa - es * v.ya) / det;
        if (fabs(v.ya) >= fabs(v.xa)) dX = (el - v.yb * dY) / v.ya;
        else dX = (es - v.xb * dY) / v.xa;
        convergence = fmax(fabs(dX), fabs(dY));
    }
    /* Denormalised whatever UseNormalization holds: a record that does not
     * normalise keeps the creation values 1 and 0. */
    *X = (x + dX) * rf->Scales[0] + rf->Offsets[0];
    *Y = (y + dY) * rf->Scales[1] + rf->Offsets[1];
}

extern "C" void kpho_RationalFunctionPairToXYZ(const RFunctions *rfLeft, double sampleLeft, double lineLeft,
                                               const RFunctions *rfRight, double sampleRight, double lineRight,
                                               double Z0, double *X, double *Y, double *Z, double tol,
                                               Kerr_ErrorReport **err)
{
    KERR_CLEAR(err);
    if (!recordPairUsable(__func__, rfLeft, rfRight, inversePairUsable, "Invalid inverse form(s).", err)) return;
    const RFunctions *side[2] = {rfLeft, rfRight};
    double s[2] = {sampleLeft, sampleRight}, l[2] = {lineLeft, lineRight};
    int32_t order[2];
    double terms[2][20] = {{0}};
    for (int k = 0; k < 2; k++) {
        normaliseImagePoint(side[k], &s[k], &l[k]);
        order[k] = maxOrder(side[k]->MapxOrder, side[k]->MapyOrder);
    }
    int eitherNormalises = rfLeft->UseNormalization || rfRight->UseNormalization;
    double z = Z0, dZ = 0.0;
    double gx[2] = {0, 0}, gy[2] = {0, 0};
    int iteration = 0;
    do {
        z += dZ;
        double dxdz[2], dydz[2];
        for (int k = 0; k < 2; k++) {
            const RFunctions *rf = side[k];
            double zk = rf->UseNormalization ? (z - rf->Offsets[2]) / rf->Scales[2] : z;
            /* The image point does not move: after the first pass only the
             * monomials with the height change. */
            if (iteration == 0) rationalFunctionTerms(s[k], l[k], zk, terms[k], order[k]);
            else rationalFunctionUpdateHeightTerms(s[k], l[k], zk, terms[k], order[k]);
            PairValues v;
            if (!evaluateInverseHeight(rf, terms[k], &v)) {
                KERR_RAISE(err, 2, nullptr, "Invalid denominator.");
                return;
            }
            gx[k] = v.x;
            gy[k] = v.y;
            if (rf->UseNormalization) {
                gx[k] = gx[k] * rf->Scales[0] + rf->Offsets[0];
                gy[k] = gy[k] * rf->Scales[1] + rf->Offsets[1];
            }
            dxdz[k] = v.xc;
            dydz[k] = v.yc;
            if (eitherNormalises) {
                dxdz[k] *= rf->Scales[0] / rf->Scales[2];
                dydz[k] *= rf->Scales[1] / rf->Scales[2];
            }
        }
        /* Newton step for xLeft + yLeft = xRight + yRight in the height. */
        double F = gx[1] - gx[0] + gy[1] - gy[0];
        double slope = dxdz[0] - dxdz[1] + dydz[0] - dydz[1];
        if (slope == 0.0) {
            KERR_RAISE(err, 2, nullptr, "Singular iteration step.");
            return;
        }
        dZ = F / slope;
        iteration++;
    } while (fabs(dZ) > tol && iteration < kMaxIterations);
    *X = (gx[0] + gx[1]) / 2.0;
    *Y = (gy[0] + gy[1]) / 2.0;
    *Z = z + dZ;
}

extern "C" void kpho_RationalFunctionForwardPairToXYZ(const RFunctions *rfLeft, double sampleLeft,
                                                      double lineLeft, const RFunctions *rfRight,
                                                      double sampleRight, double lineRight, double X0, double Y0,
                                                      double Z0, double *X, double *Y, double *Z, double tol,
                                                      Kerr_ErrorReport **err)
{
    KERR_CLEAR(err);
    if (!recordPairUsable(__func__, rfLeft, rfRight, forwardPairUsable, "Invalid forward form(s).", err)) return;
    const RFunctions *L = rfLeft, *R = rfRight;
    double obs[4] = {sampleLeft, lineLeft, sampleRight, lineRight};
    normaliseImagePoint(L, &obs[0], &obs[1]);
    normaliseImagePoint(R, &obs[2], &obs[3]);
    /* The unknowns live in the left record's normalised ground space. */
    double u[3] = {X0, Y0, Z0};
    if (L->UseNormalization)
        for (int k = 0; k < 3; k++) u[k] = (u[k] - L->Offsets[k]) / L->Scales[k];
    int32_t orderL = maxOrder(L->SampleOrder, L->RowOrder), orderR = maxOrder(R->SampleOrder, R->RowOrder);
    double termsL[20] = {0}, termsR[20] = {0};
    double d[3] = {0, 0, 0}, convergence = tol + 1.0;
    for (int iteration = 0; convergence > tol && iteration < kMaxIterations; iteration++) {
        double r[3];
        for (int k = 0; k < 3; k++) {
            u[k] += d[k];
            double v = u[k];
            if (L->UseNormalization) v = v * L->Scales[k] + L->Offsets[k];
            if (R->UseNormalization) v = (v - R->Offsets[k]) / R->Scales[k];
            r[k] = v;
        }
        rationalFunctionTerms(u[0], u[1], u[2], termsL, orderL);
        rationalFunctionTerms(r[0], r[1], r[2], termsR, orderR);
        PairValues vl, vr;
        if (!evaluateForward(L, termsL, &vl) || !evaluateForward(R, termsR, &vr)) {
            KERR_RAISE(err, 2, nullptr, "Invalid denominator.");
            return;
        }
        double res[4] = {obs[0] - vl.x, obs[1] - vl.y, obs[2] - vr.x, obs[3] - vr.y};
        double J[4][3] = {{vl.xa, vl.xb, vl.xc}, {vl.ya, vl.yb, vl.yc}, {vr.xa, vr.xb, vr.xc}, {vr.ya, vr.yb, vr.yc}};
        /* Right-side derivatives are taken in the right normalised space;
         * the chain rule to the left space is the ratio of the scales. */
        for (int k = 0; k < 3; k++) {
            double f = L->Scales[k] / R->Scales[k];
            J[2][k] *= f;
            J[3][k] *= f;
        }
        double N[3][3] = {{0}}, w[3] = {0, 0, 0};
        for (int i = 0; i < 3; i++) {
            for (int j = 0; j < 3; j++)
                for (int e = 0; e < 4; e++) N[i][j] += J[e][i] * J[e][j];
            for (int e = 0; e < 4; e++) w[i] += J[e][i] * res[e];
        }
        double p = N[0][2] * N[0][1] - N[1][2] * N[0][0];
        double q = N[0][1] * N[0][1] - N[1][1] * N[0][0];
        double rr = w[0] * N[0][1] - w[1] * N[0][0];
        double t = w[0] * N[0][2] - w[2] * N[0][0];
        double ww = N[0][2] * N[0][2] - N[2][2] * N[0][0];
        double denominator = p * p - ww * q;
        if (N[0][0] == 0.0 || q == 0.0 || denominator == 0.0) {
            KERR_RAISE(err, 2, nullptr, "Singular iteration step.");
            return;
        }
        d[2] = (rr * p - t * q) / denominator;
        d[1] = (rr - p * d[2]) / q;
        d[0] = (w[0] - N[0][1] * d[1] - N[0][2] * d[2]) / N[0][0];
        convergence = fmax(fabs(d[0]), fmax(fabs(d[1]), fabs(d[2])));
    }
    *X = (u[0] + d[0]) * L->Scales[0] + L->Offsets[0];
    *Y = (u[1] + d[1]) * L->Scales[1] + L->Offsets[1];
    *Z = (u[2] + d[2]) * L->Scales[2] + L->Offsets[2];
}
