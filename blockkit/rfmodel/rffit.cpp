/*
 * Least-squares fitting of rational functions and the two re-derivations
 * that sample an existing RFunctions record on a regular ground grid: the
 * inverse pair from the forward pair, and a new normalised record for other
 * map projections and units. Every fit is linearised: t = N/D becomes
 * N(T) - t (D(T) - 1) = t with the constant of D fixed at 1, solved through
 * the normal equations with the host's matrix calls (no regularisation).
 * Owns only its working arrays; fitted coefficients and statistics are
 * written only when the fit succeeds.
 */
#include "blockkit/rfmodel/rfunctions.h"
#include "blockkit/rfmodel/rfterms.h"
#include "host/hostcore/kfga_matrix.h"
#include "host/hostcore/kgda.h"
#include "host/hostcore/kmsc.h"
#include "host/sensorlib/kprj3d.h"

#include <cmath>
#include <cstring>


/* Largest sampling grid: 11 x 11 x 5 points. */
enum { kGridPoints = 605, kMaxUnknowns = 59 };

// Clamps an order into 1 .. 3, so 0 is fitted as 1 and 7 as 3. The fixed T[20] and kMaxUnknowns
// buffers rely on this ceiling. fitSeparate and fitJoint apply the same clamp when they split the
// coefficients, so both sides count the same terms.
static int32_t fitOrder(int32_t order)
{
    if (order < 1) return 1;
    if (order > 3) return 3;
    return order;
}

/* The normal-equation arrays of one fit, all made together. */
typedef struct FitArrays {
    // A holds one row per equation and one column per unknown, At is its transpose, and t holds
    // the right-hand sides. N = At A and rhs = At t are the square system that yields solution.
    Kgda_BaseData *A, *At, *t, *N, *rhs, *solution;
} FitArrays;

// Also runs after a failed fitArraysCreate, when the arrays beyond the failing one are still null.
static void fitArraysDelete(FitArrays *f)
{
    kgda_BaseDataDelete(f->A, nullptr);
    kgda_BaseDataDelete(f->At, nullptr);
    kgda_BaseDataDelete(f->t, nullptr);
    kgda_BaseDataDelete(f->N, nullptr);
    kgda_BaseDataDelete(f->rhs, nullptr);
    kgda_BaseDataDelete(f->solution, nullptr);
    memset(f, 0, sizeof *f);
}

/* 0 and the first failing callee's report when an array cannot be made. */
static int fitArraysCreate(FitArrays *f, int32_t rows, int32_t unknowns, Kerr_ErrorReport **lerr)
{
    // Cleared before the first creation, so that a failure part way leaves null rather than stray
    // pointers for fitArraysDelete.
    memset(f, 0, sizeof *f);
    f->A = kgda_BaseDataCreate(rows, unknowns, KPIX_F64, KGDA_KIND_MATRIX, 0, lerr);
    if (*lerr) return 0;
    f->At = kgda_BaseDataCreate(unknowns, rows, KPIX_F64, KGDA_KIND_MATRIX, 0, lerr);
    if (*lerr) return 0;
    f->t = kgda_BaseDataCreate(rows, 1, KPIX_F64, KGDA_KIND_VECTOR, 0, lerr);
    if (*lerr) return 0;
    f->N = kgda_BaseDataCreate(unknowns, unknowns, KPIX_F64, KGDA_KIND_MATRIX, 0, lerr);
    if (*lerr) return 0;
    f->rhs = kgda_BaseDataCreate(unknowns, 1, KPIX_F64, KGDA_KIND_VECTOR, 0, lerr);
    if (*lerr) return 0;
    f->solution = kgda_BaseDataCreate(unknowns, 1, KPIX_F64, KGDA_KIND_VECTOR, 0, lerr);
    if (*lerr) return 0;
    return 1;
}

/* Normal equations A^T A x = A^T t; only the solver's report matters, the
 * other products cannot fail on arrays made to measure. */
static void fitArraysSolve(FitArrays *f, Kerr_ErrorReport **lerr)
{
    // The transpose must come first, since both products below read At.
    kfga_MatrixTranspose(f->A, f->At, nullptr);
    kfga_VectorMultiplyMatrix(f->At, f->t, f->rhs, nullptr);
    kfga_MatrixMultiply(f->At, f->A, f->N, nullptr);
    kfga_SolveLinearEqs(f->N, f->rhs, f->solution, lerr);
}

/* Denominator 1 + sum of the fitted coefficients of monomials 1 .. m-1. */
static double fittedDenominator(const double *denominator, const double *T, int32_t m)
{
    // The constant is not among the unknowns, so the stored array is one shorter than T and
    // coefficient k - 1 belongs to monomial k.
    double d = 1.0;
    for (int32_t k = 1; k < m; k++) d += denominator[k - 1] * T[k];
    return d;
}

// Fits t = N(a, b, c) / D(a, b, c) over n points. The coefficients come out as m numerator entries
// followed by the m - 1 denominator entries after the constant, so the caller must provide room
// for 2m - 1 doubles. maxAbs and rms may be null. No output is touched on failure.
extern "C" void kpho_RationalFunctionLSS(const double *t, const double *a, const double *b, const double *c,
                                         int32_t n, double *coefficients, double *maxAbs, double *rms,
                                         int32_t order, Kerr_ErrorReport **err)
{
    KERR_CLEAR(err);
    Kerr_ErrorReport *lerr = nullptr;
    FitArrays f;
    memset(&f, 0, sizeof f);
    order = fitOrder(order);
    int32_t m = rationalFunctionTermCount(order);
    // For order 1, m is 4 and u is 7; for order 3, m is 20 and u is 39.
    int32_t u = 2 * m - 1;
    // Fewer equations than unknowns would leave the normal matrix singular. The test also rules
    // out n = 0, which the rms below divides by.
    if (n < u) {
        KERR_RAISE(err, 2, nullptr, "Not enough points");
        return;
    }
    if (!t || !a || !b || !c || !coefficients) {
        KERR_RAISE(err, 2, nullptr, "Missing point or coefficient arrays");
        return;
    }
    if (!fitArraysCreate(&f, n, u, &lerr)) {
        KERR_RAISE(err, 2, lerr, "Not enough memory");
        goto done;
    }
    for (int32_t i = 0; i < n; i++) {
        double T[20];
        rationalFunctionTerms(a[i], b[i], c[i], T, order);
        for (int32_t k = 0; k < m; k++) KGDA_F64(f.A, i, k) = T[k];
        // The denominator unknowns begin at column m, and k starts at 1 because the constant has
        // no column. With order 1, columns 0 to 3 are the numerator and 4 to 6 the denominator; a
        // point with t = 2 and T[1] = 3 puts -6 in column 4.
        for (int32_t k = 1; k < m; k++) KGDA_F64(f.A, i, m + k - 1) = -t[i] * T[k];
        KGDA_F64(f.t, i, 0) = t[i];
    }
    fitArraysSolve(&f, &lerr);
    if (lerr) {
        KERR_RAISE(err, 2, lerr, "kfga_SolveLinearEqs failed");
        goto done;
    }
    {
        const double *x = (const double *)f.solution->data;
        double largest = 0.0, sum = 0.0;
        for (int32_t i = 0; i < n; i++) {
            double T[20];
            rationalFunctionTerms(a[i], b[i], c[i], T, order);
            // The solver minimised N - t D, which is this residual multiplied by D. The statistics
            // are therefore taken from the actual quotient, in the units of t, and need this
            // second pass over the points.
            double r = rationalFunctionDot(x, T, m) / fittedDenominator(x + m, T, m) - t[i];
            largest = fmax(largest, fabs(r));
            sum += r * r;
        }
        memcpy(coefficients, x, sizeof(double) * (size_t)u);
        if (maxAbs) *maxAbs = largest;
        // The mean is over the n points, not over n less the number of unknowns.
        if (rms) *rms = sqrt(sum / n);
    }
done:
    fitArraysDelete(&f);
}

// Fits two targets over one common denominator. Each point gives two equations, and the
// coefficients come out as m entries of the first numerator, m of the second and m - 1 of the
// denominator. The four statistics may be null, and the residuals of the two targets are kept
// apart.
extern "C" void kpho_RationalFunctionLSS2D(const double *tx, const double *ty, const double *a, const double *b,
                                           const double *c, int32_t n, double *coefficients, double *maxX,
                                           double *maxY, double *rmsX, double *rmsY, int32_t order,
                                           Kerr_ErrorReport **err)
{
    KERR_CLEAR(err);
    Kerr_ErrorReport *lerr = nullptr;
    FitArrays f;
    memset(&f, 0, sizeof f);
    order = fitOrder(order);
    int32_t m = rationalFunctionTermCount(order);
    // With order 3 this is 3 * 20 - 1 = 59, which is kMaxUnknowns.
    int32_t u = 3 * m - 1;
    /* One shared denominator: n points must cover the unknowns themselves,
     * not merely the 2n observations. */
    if (n < u) {
        KERR_RAISE(err, 2, nullptr, "Not enough points.");
        return;
    }
    if (!tx || !ty || !a || !b || !c || !coefficients) {
        KERR_RAISE(err, 2, nullptr, "Missing point or coefficient arrays.");
        return;
    }
    // The limit on n is tested first so that 2 * n cannot overflow. When that test alone fails,
    // lerr is still null and the report carries no inner cause.
    if (n > INT32_MAX / 2 || !fitArraysCreate(&f, 2 * n, u, &lerr)) {
        KERR_RAISE(err, 2, lerr, "Not enough memory.");
        goto done;
    }
    for (int32_t i = 0; i < n; i++) {
        double T[20];
        rationalFunctionTerms(a[i], b[i], c[i], T, order);
        // The equations of a point are neighbours: point 3 fills rows 6 and 7.
        int32_t rx = 2 * i, ry = 2 * i + 1;
        for (int32_t k = 0; k < m; k++) {
            // Each row fills only its own numerator's columns. The other numerator's block is not
            // written here, so the fit relies on it being zero from creation.
            KGDA_F64(f.A, rx, k) = T[k];
            KGDA_F64(f.A, ry, m + k) = T[k];
        }
        for (int32_t k = 1; k < m; k++) {
            // Both rows use the same columns from 2m on, which is what forces a single denominator
            // on the two targets.
            KGDA_F64(f.A, rx, 2 * m + k - 1) = -tx[i] * T[k];
            KGDA_F64(f.A, ry, 2 * m + k - 1) = -ty[i] * T[k];
        }
        KGDA_F64(f.t, rx, 0) = tx[i];
        KGDA_F64(f.t, ry, 0) = ty[i];
    }
    fitArraysSolve(&f, &lerr);
    if (lerr) {
        KERR_RAISE(err, 2, lerr, "Error from kfga_SolveLinearEqs.");
        goto done;
    }
    {
        const double *x = (const double *)f.solution->data;
        double lx = 0.0, ly = 0.0, sx = 0.0, sy = 0.0;
        for (int32_t i = 0; i < n; i++) {
            double T[20];
            rationalFunctionTerms(a[i], b[i], c[i], T, order);
            // The shared denominator follows both numerators, so it is evaluated once per point
            // and divides each of them.
            double d = fittedDenominator(x + 2 * m, T, m);
            double rx = rationalFunctionDot(x, T, m) / d - tx[i];
            double ry = rationalFunctionDot(x + m, T, m) / d - ty[i];
            lx = fmax(lx, fabs(rx));
            ly = fmax(ly, fabs(ry));
            sx += rx * rx;
            sy += ry * ry;
        }
        memcpy(coefficients, x, sizeof(double) * (size_t)u);
        if (maxX) *maxX = lx;
        if (maxY) *maxY = ly;
        if (rmsX) *rmsX = sqrt(sx / n);
        if (rmsY) *rmsY = sqrt(sy / n);
    }
done:
    fitArraysDelete(&f);
}

/* The working arrays of a derivation: ground and image coordinates of the
 * kept grid points. */
typedef struct GridSamples {
    // Parallel arrays: index i is the same point in all five, and only the first count entries are
    // filled. The derivations later overwrite the values in place with projected or normalised
    // ones, so the arrays do not keep the units they were sampled in.
    double *X, *Y, *Z, *s, *l;
    int32_t count;
} GridSamples;

static void gridSamplesFree(GridSamples *g)
{
    kmsc_HeapFree(g->X);
    kmsc_HeapFree(g->Y);
    kmsc_HeapFree(g->Z);
    kmsc_HeapFree(g->s);
    kmsc_HeapFree(g->l);
    memset(g, 0, sizeof *g);
}

static int gridSamplesAllocate(GridSamples *g)
{
    // Cleared first so that gridSamplesFree can follow a failure at any of the five allocations.
    memset(g, 0, sizeof *g);
    // Addresses of the members, so that one loop can store into each of them.
    double **all[5] = {&g->X, &g->Y, &g->Z, &g->s, &g->l};
    for (int k = 0; k < 5; k++) {
        *all[k] = (double *)kmsc_HeapMalloc(sizeof(double) * kGridPoints);
        if (!*all[k]) return 0;
    }
    return 1;
}

/*
 * Evaluates the forward functions on the grid: X outermost over 11 values,
 * Y over 11, Z innermost over 5 (a height range below 1 is widened to 1).
 * With `window` set only points whose image point lies inside the window
 * are kept. A failed evaluation is raised under `caller`'s name.
 */
static int sampleGrid(const char *caller, const RFunctions *rf, double Xmin, double Xmax, double Ymin,
                      double Ymax, double Zmin, double Zmax, int32_t window, double sMin, double sMax,
                      double lMin, double lMax, GridSamples *g, Kerr_ErrorReport **err)
{
    // A constant height would make the height monomials multiples of the others and the normal
    // matrix singular. A flat range at 100 is sampled at 100, 100.25, 100.5, 100.75 and 101. A
    // reversed range also lands here, because its difference is negative.
    if (Zmax - Zmin < 1.0) Zmax = Zmin + 1.0;
    g->count = 0;
    for (int i = 0; i <= 10; i++) {
        // Both ends are included: a range of 0 to 200 is sampled at 0, 20, 40 and so on up to 200.
        double X = Xmin + i * (Xmax - Xmin) * 0.1;
        for (int j = 0; j <= 10; j++) {
            double Y = Ymin + j * (Ymax - Ymin) * 0.1;
            for (int k = 0; k <= 4; k++) {
                double Z = Zmin + k * (Zmax - Zmin) * 0.25;
                double s = 0.0, l = 0.0;
                Kerr_ErrorReport *lerr = nullptr;
                kpho_RationalFunctionToXY(rf, X, Y, Z, &s, &l, &lerr);
                if (lerr) {
                    // The report goes straight into the caller's err, so on a 0 return the caller
                    // only has to clean up.
                    KERR_RAISE_AS(caller, err, 2, lerr, "kpho_RationalFunctionToXY failed");
                    return 0;
                }
                // The bounds are inclusive and are compared before any normalisation. Written as a
                // negated test, it also drops a point whose image coordinates are NaN, since such
                // comparisons are false.
                if (window && !(sMin <= s && s <= sMax && lMin <= l && l <= lMax)) continue;
                // Kept points are packed without gaps, so count can end anywhere from 0 to 605.
                // The fits check it against their number of unknowns.
                g->X[g->count] = X;
                g->Y[g->count] = Y;
                g->Z[g->count] = Z;
                g->s[g->count] = s;
                g->l[g->count] = l;
                g->count++;
            }
        }
    }
    return 1;
}

// Works in place and needs a nonzero scale. With offset 500 and scale 500, the values 0 to 1000
// become -1 to 1.
static void normalise(double *v, int32_t n, double offset, double scale)
{
    for (int32_t i = 0; i < n; i++) v[i] = (v[i] - offset) / scale;
}

/*
 * One separate fit t = N(a, b, c) / D(a, b, c) of the order, stored in a
 * pair of coefficient arrays: numerator entries 0 .. m-1, denominator
 * entries 1 .. m-1 (its constant stays). A failure is raised under
 * `caller`'s name; the arrays are then unchanged.
 */
static int fitSeparate(const char *caller, const double *t, const double *a, const double *b, const double *c,
                       int32_t n, int32_t order, RFCoefficientArray *numerator, RFCoefficientArray *denominator,
                       double *maxAbs, double *rms, Kerr_ErrorReport **err)
{
    double coefficients[kMaxUnknowns];
    Kerr_ErrorReport *lerr = nullptr;
    kpho_RationalFunctionLSS(t, a, b, c, n, coefficients, maxAbs, rms, order, &lerr);
    if (lerr) {
        KERR_RAISE_AS(caller, err, 2, lerr, "kpho_RationalFunctionLSS failed");
        return 0;
    }
    // The split point must use the clamped order, as the fit did, or numerator and denominator
    // entries would be mixed.
    int32_t m = rationalFunctionTermCount(fitOrder(order));
    memcpy(numerator->values, coefficients, sizeof(double) * (size_t)m);
    // Entry 0 is skipped because the fit assumed a denominator constant of 1 and returns no value
    // for it. The caller must have made sure that both arrays hold m entries.
    memcpy(denominator->values + 1, coefficients + m, sizeof(double) * (size_t)(m - 1));
    return 1;
}

/* One joint fit tx = N1/D, ty = N2/D, stored in two pairs whose
 * denominators both receive the shared entries 1 .. m-1. */
static int fitJoint(const char *caller, const double *tx, const double *ty, const double *a, const double *b,
                    const double *c, int32_t n, int32_t order, RFCoefficientArray *numerator1,
                    RFCoefficientArray *denominator1, RFCoefficientArray *numerator2,
                    RFCoefficientArray *denominator2, double *maxX, double *maxY, double *rmsX, double *rmsY,
                    Kerr_ErrorReport **err)
{
    double coefficients[kMaxUnknowns];
    Kerr_ErrorReport *lerr = nullptr;
    kpho_RationalFunctionLSS2D(tx, ty, a, b, c, n, coefficients, maxX, maxY, rmsX, rmsY, order, &lerr);
    if (lerr) {
        KERR_RAISE_AS(caller, err, 2, lerr, "kpho_RationalFunctionLSS failed");
        return 0;
    }
    int32_t m = rationalFunctionTermCount(fitOrder(order));
    memcpy(numerator1->values, coefficients, sizeof(double) * (size_t)m);
    memcpy(numerator2->values, coefficients + m, sizeof(double) * (size_t)m);
    // Both arrays get the shared entries because the derivative code in the iterative solutions
    // reads each function's own denominator array, even when the denominator is shared.
    memcpy(denominator1->values + 1, coefficients + 2 * m, sizeof(double) * (size_t)(m - 1));
    memcpy(denominator2->values + 1, coefficients + 2 * m, sizeof(double) * (size_t)(m - 1));
    return 1;
}

// Used to refuse a record rather than clamp it: evaluation counts terms by the order in the
// record, which would not match coefficients fitted at a clamped order.
static int orderInFitRange(int32_t order) { return order >= 1 && order <= 3; }

// Samples the forward pair on the ground grid, then swaps the roles: X and Y become the targets,
// with sample, line and Z as the variables. The fitted inverse pair is stored in rf itself. rms
// and max may be null and are given in ground units.
extern "C" void kpho_RationalFunctionDeriveInverseFromForward(RFunctions *rf, double Xmin, double Xmax,
                                                              double Ymin, double Ymax, double Zmin, double Zmax,
                                                              double *rms, double *max, int32_t window,
                                                              double sMin, double sMax, double lMin, double lMax,
                                                              Kerr_ErrorReport **err)
{
    KERR_CLEAR(err);
    GridSamples g;
    memset(&g, 0, sizeof g);
    double maxX = 0.0, maxY = 0.0, rmsX = 0.0, rmsY = 0.0;

    /* The inverse arrays must hold the orders they are fitted at. */
    if (!rf || !rf->ForwardTransform || !orderInFitRange(rf->SampleOrder) || !orderInFitRange(rf->RowOrder) ||
        !orderInFitRange(rf->MapxOrder) || !orderInFitRange(rf->MapyOrder) || !rationalFunctionInversePairHolds(rf)) {
        KERR_RAISE(err, 2, nullptr, "Input rational function structure is not correct.");
        return;
    }
    // Zeroed once the record is accepted, so a later failure leaves zeros instead of stale
    // statistics.
    if (rms) *rms = 0.0;
    if (max) *max = 0.0;
    if (!gridSamplesAllocate(&g)) {
        KERR_RAISE(err, 2, nullptr, "Not enough memory");
        goto done;
    }
    if (!sampleGrid(__func__, rf, Xmin, Xmax, Ymin, Ymax, Zmin, Zmax, window, sMin, sMax, lMin, lMax, &g, err))
        goto done;
    // The image coordinates are scaled without asking UseNormalization; an offset of 0 and a scale
    // of 1 leave them as they are.
    normalise(g.s, g.count, rf->Offsets[3], rf->Scales[3]);
    normalise(g.l, g.count, rf->Offsets[4], rf->Scales[4]);
    // The inverse pair must be fitted in the space in which it is evaluated, and evaluation
    // normalises the height and denormalises X and Y only under this flag.
    if (rf->UseNormalization) {
        normalise(g.X, g.count, rf->Offsets[0], rf->Scales[0]);
        normalise(g.Y, g.count, rf->Offsets[1], rf->Scales[1]);
        normalise(g.Z, g.count, rf->Offsets[2], rf->Scales[2]);
    }
    // A shared denominator has a single term count, so a joint fit needs equal orders.
    if (rf->SameInverseDenominator && rf->MapxOrder == rf->MapyOrder) {
        if (!fitJoint(__func__, g.X, g.Y, g.s, g.l, g.Z, g.count, rf->MapxOrder, &rf->xNumerator, &rf->xDenominator,
                      &rf->yNumerator, &rf->yDenominator, &maxX, &maxY, &rmsX, &rmsY, err))
            goto done;
    } else {
        // Cleared because evaluation would otherwise divide y by the denominator of x, although
        // the two are now fitted apart.
        rf->SameInverseDenominator = 0;
        if (!fitSeparate(__func__, g.X, g.s, g.l, g.Z, g.count, rf->MapxOrder, &rf->xNumerator, &rf->xDenominator,
                         &maxX, &rmsX, err) ||
            !fitSeparate(__func__, g.Y, g.s, g.l, g.Z, g.count, rf->MapyOrder, &rf->yNumerator, &rf->yDenominator,
                         &maxY, &rmsY, err))
            goto done;
    }
    // Residuals are differences, so only the scale applies, not the offset: 0.001 with a scale of
    // 5000 is 5 ground units.
    if (rf->UseNormalization) {
        maxX *= rf->Scales[0];
        rmsX *= rf->Scales[0];
        maxY *= rf->Scales[1];
        rmsY *= rf->Scales[1];
    }
    // The rms joins both axes, so 3 and 4 give 5, while the maximum is the larger single-axis
    // error and not a distance.
    if (rms) *rms = sqrt(rmsX * rmsX + rmsY * rmsY);
    if (max) *max = fmax(maxX, maxY);
done:
    gridSamplesFree(&g);
}

/* Offset and scale of one coordinate from the kept points: centre and half range. */
static int rangeNormalisation(const double *v, int32_t n, double *offset, double *scale)
{
    // Reads v[0] unconditionally, so n must be at least 1; the caller's point count check ensures
    // that.
    double lo = v[0], hi = v[0];
    for (int32_t i = 1; i < n; i++) {
        lo = fmin(lo, v[i]);
        hi = fmax(hi, v[i]);
    }
    *offset = (lo + hi) / 2.0;
    *scale = (hi - lo) / 2.0;
    // Values from 100 to 300 give offset 200 and scale 100, which maps them to -1 .. 1. A
    // coordinate that does not vary gives scale 0 and is refused before normalise would divide by
    // it.
    return *scale > 0.0 && std::isfinite(*scale) && std::isfinite(*offset);
}

// Builds a new record for the destination projection and units: the grid is evaluated with rf, its
// ground points are reprojected while their image points stay, and both directions are fitted to
// the result. The caller owns the returned record; any failure returns null. The ground limits are
// in the source units.
extern "C" RFunctions *kpho_RFDeriveFromRFAndMap(
    const RFunctions *rf, Kprj_Projection *sourceProjection, const char *sourceHorizontalUnits,
    const char *sourceVerticalUnits, Kprj_Projection *destinationProjection,
    const char *destinationHorizontalUnits, const char *destinationVerticalUnits, double Xmin, double Xmax,
    double Ymin, double Ymax, double Zmin, double Zmax, double *groundRms, double *groundMax, double *imageRms,
    double *imageMax, int32_t window, double sMin, double sMax, double lMin, double lMax, Kerr_ErrorReport **err)
{
    KERR_CLEAR(err);
    Kerr_ErrorReport *lerr = nullptr;
    GridSamples g;
    memset(&g, 0, sizeof g);
    RFunctions *out = nullptr;
    double *source = nullptr, *destination = nullptr;
    double maxS = 0.0, maxL = 0.0, rmsS = 0.0, rmsL = 0.0, maxX = 0.0, maxY = 0.0, rmsX = 0.0, rmsY = 0.0;
    int ok = 0;

    /* The grid is evaluated ground to image: an image-to-ground record would
     * be sampled with ground coordinates as image coordinates. */
    if (!rf || !rf->ForwardTransform || !orderInFitRange(rf->SampleOrder) || !orderInFitRange(rf->RowOrder) ||
        !orderInFitRange(rf->MapxOrder) || !orderInFitRange(rf->MapyOrder)) {
        KERR_RAISE(err, 2, nullptr, "Input rational function structure is not correct.");
        return nullptr;
    }
    if (groundRms) *groundRms = 0.0;
    if (groundMax) *groundMax = 0.0;
    if (imageRms) *imageRms = 0.0;
    if (imageMax) *imageMax = 0.0;
    if (!gridSamplesAllocate(&g)) {
        KERR_RAISE(err, 2, nullptr, "Not enough memory");
        goto done;
    }
    if (!sampleGrid(__func__, rf, Xmin, Xmax, Ymin, Ymax, Zmin, Zmax, window, sMin, sMax, lMin, lMax, &g, err))
        goto done;
    {
        /* Too few kept points fail as the first fit would, before the
         * normalisation of a near-empty range. */
        int32_t m = rationalFunctionTermCount(rf->SampleOrder > rf->RowOrder ? rf->SampleOrder : rf->RowOrder);
        // The same choice as the one made before the fits. Only a joint fit uses m below, and
        // there both orders are equal.
        int joint = rf->SameForwardDenominator && rf->SampleOrder == rf->RowOrder;
        // Order 3 needs 59 points jointly but 39 separately. The separate case counts for the
        // sample fit because it runs first; a row fit of a higher order checks its own count
        // later.
        if (g.count < (joint ? 3 * m - 1 : 2 * rationalFunctionTermCount(rf->SampleOrder) - 1)) {
            KERR_RAISE(err, 2, nullptr, "kpho_RationalFunctionLSS failed");
            goto done;
        }
    }
    source = (double *)kmsc_HeapMalloc(sizeof(double) * 3 * kGridPoints);
    destination = (double *)kmsc_HeapMalloc(sizeof(double) * 3 * kGridPoints);
    if (!source || !destination) {
        KERR_RAISE(err, 2, nullptr, "Not enough memory");
        goto done;
    }
    // The projection call takes x, y, z triples, so point i occupies entries 3i to 3i + 2.
    for (int32_t i = 0; i < g.count; i++) {
        source[3 * i] = g.X[i];
        source[3 * i + 1] = g.Y[i];
        source[3 * i + 2] = g.Z[i];
    }
    kprj_3DProjectWithUnits(source, sourceProjection, sourceHorizontalUnits, sourceVerticalUnits, destination,
                            destinationProjection, destinationHorizontalUnits, destinationVerticalUnits, g.count,
                            &lerr);
    if (lerr) {
        KERR_RAISE(err, 2, lerr, "Error with kprj_3DProjectWithUnits");
        goto done;
    }
    // The projected ground replaces the source ground at the same index, so each point still
    // matches its s and l.
    for (int32_t i = 0; i < g.count; i++) {
        g.X[i] = destination[3 * i];
        g.Y[i] = destination[3 * i + 1];
        g.Z[i] = destination[3 * i + 2];
    }
    // The inverse orders and sharing are copied from the forward side. The map orders of rf are
    // checked on entry but not carried over.
    out = kpho_RationalFunctionCreate(rf->ForwardTransform, rf->SampleOrder, rf->RowOrder,
                                      rf->SameForwardDenominator, rf->SampleOrder, rf->RowOrder,
                                      rf->SameForwardDenominator, &lerr);
    if (lerr) {
        KERR_RAISE(err, 2, lerr, "Error with kpho_RationalFunctionCreate");
        goto done;
    }
    out->UseNormalization = 1;
    {
        // The order must match the record's Offsets and Scales: X, Y, Z, sample, line.
        double *all[5] = {g.X, g.Y, g.Z, g.s, g.l};
        for (int k = 0; k < 5; k++) {
            /* Through locals: the record's doubles are only 4-byte aligned. */
            double offset = 0.0, scale = 0.0;
            if (!rangeNormalisation(all[k], g.count, &offset, &scale)) {
                KERR_RAISE(err, 2, nullptr, "Sampled points do not span coordinate %d.", k);
                goto done;
            }
            out->Offsets[k] = offset;
            out->Scales[k] = scale;
        }
        // Puts all variables and targets in the new record's normalised space, so both directions
        // are fitted with the same offsets and scales.
        for (int k = 0; k < 5; k++) normalise(all[k], g.count, out->Offsets[k], out->Scales[k]);
    }
    if (out->SameForwardDenominator && rf->SampleOrder == rf->RowOrder) {
        if (!fitJoint(__func__, g.s, g.l, g.X, g.Y, g.Z, g.count, rf->SampleOrder, &out->SampleNumerator,
                      &out->SampleDenominator, &out->RowNumerator, &out->RowDenominator, &maxS, &maxL, &rmsS, &rmsL,
                      err) ||
            !fitJoint(__func__, g.X, g.Y, g.s, g.l, g.Z, g.count, rf->SampleOrder, &out->xNumerator,
                      &out->xDenominator, &out->yNumerator, &out->yDenominator, &maxX, &maxY, &rmsX, &rmsY, err))
            goto done;
    } else {
        out->SameForwardDenominator = 0;
        out->SameInverseDenominator = 0;
        /* The new arrays hold at least these counts: creation only raises
         * orders; entries beyond the fitted ones keep their creation values. */
        if (!fitSeparate(__func__, g.s, g.X, g.Y, g.Z, g.count, rf->SampleOrder, &out->SampleNumerator,
                         &out->SampleDenominator, &maxS, &rmsS, err) ||
            !fitSeparate(__func__, g.X, g.s, g.l, g.Z, g.count, rf->SampleOrder, &out->xNumerator, &out->xDenominator,
                         &maxX, &rmsX, err) ||
            !fitSeparate(__func__, g.l, g.X, g.Y, g.Z, g.count, rf->RowOrder, &out->RowNumerator, &out->RowDenominator,
                         &maxL, &rmsL, err) ||
            !fitSeparate(__func__, g.Y, g.s, g.l, g.Z, g.count, rf->RowOrder, &out->yNumerator, &out->yDenominator,
                         &maxY, &rmsY, err))
            goto done;
    }
    // Set only after all fits have succeeded, since the iterative solutions accept a pair on the
    // strength of these flags.
    out->validForward = 1;
    out->validInverse = 1;
    if (groundRms)
        *groundRms = sqrt((rmsX * out->Scales[0]) * (rmsX * out->Scales[0]) +
                          (rmsY * out->Scales[1]) * (rmsY * out->Scales[1]));
    // The fit statistics are in normalised units. Scales 0 and 1 take them to destination ground
    // units, 3 and 4 to image units.
    if (groundMax) *groundMax = fmax(maxX * out->Scales[0], maxY * out->Scales[1]);
    if (imageRms)
        *imageRms = sqrt((rmsS * out->Scales[3]) * (rmsS * out->Scales[3]) +
                         (rmsL * out->Scales[4]) * (rmsL * out->Scales[4]));
    if (imageMax) *imageMax = fmax(maxS * out->Scales[3], maxL * out->Scales[4]);
    ok = 1;
done:
    gridSamplesFree(&g);
    kmsc_HeapFree(source);
    kmsc_HeapFree(destination);
    // Success and failure share this exit. The samples and triples are released either way, but
    // the record is given up only when ok was never set, so a partly fitted one cannot reach the
    // caller.
    if (!ok) {
        kpho_RationalFunctionFree(out, nullptr);
        out = nullptr;
    }
    return out;
}
