/*
 * Truth tests of the self-calibrating bundle adjustment on generated aerial
 * blocks: noise-free blocks come back to the truth, noisy blocks equal the
 * dense reference adjustment, the standard error matches the input noise,
 * check points stay within the block's theoretical accuracy, and a lens
 * deformation is absorbed by the matching additional-parameter set. The
 * variants of datum, weighting, interior orientation, angle code and image
 * order are rows of one table.
 */
#include <gtest/gtest.h>

#include <math.h>
#include <stdlib.h>
#include <string.h>
#include <sys/stat.h>
#include <unistd.h>

#include <algorithm>
#include <functional>
#include <sstream>
#include <string>

#include "demo/synthetic/block_generator.h"
#include "camera/triangulation/tests/support/driver_input.h"
#include "camera/triangulation/tests/support/reference_bundle.h"
#include "camera/triangulation/tri_selfbundle.h"
#include "host/hostcore/kerr.h"
#include "host/hostcore/kfio.h"
#include "host/hostcore/kmsc_testctl.h"

namespace {

/* SelfBundle into a scratch report (the driver tests' helper). */
std::string runSelfBundle(TriangulationData *data, const std::string &tag, std::string *text = nullptr)
{
    // Callers compare the returned string with "" to tell success from failure. The tag keeps the
    // scratch reports of the tests apart, so two runs in one test need two tags, as with
    // "ascending" and "reversed".
    return selfBundleRun(data, ("selfbundle_truth_" + tag).c_str(), text);
}

// Owns one generated block together with the truth it was made from. Freeing sits in the
// destructor because a failing ASSERT returns from the test at once, and the block must be
// released on that path too. Keep it a plain local: a copy would hold the same pointer and free it
// a second time.
struct GeneratedRun {
    TriangulationData *data = nullptr;
    BlockTruth truth;
    ~GeneratedRun() { freeGeneratedBlock(data); }
};

// Tells whether the given coordinates of a point are held rather than estimated. With GroundMode 0
// that is so for any index below VerticalControlEnd; with another mode a negative Class releases
// the point. So GroundMode 1 and Class -1 give false, while GroundMode 0 and Class -1 give true.
bool isFixedControl(const TriangulationData *d, int32_t q)
{
    const TriangulationHeader *h = d->Header;
    return q < h->VerticalControlEnd && !(h->GroundMode != 0 && d->ControlPoints[q].Class < 0);
}

// The three ends are cumulative bounds in one point order, so the tests must run from the smallest
// to the largest. With ends 4, 7 and 10, point 3 is controlled in X, Y and Z, point 5 in X and Y,
// point 8 in Z alone, and point 10 not at all.
bool isControlledCoordinate(const TriangulationHeader *h, int32_t q, int a)
{
    if (q < h->FullControlEnd)
        return true;
    if (q < h->HorizontalControlEnd)
        return a < 2;
    if (q < h->VerticalControlEnd)
        return a == 2;
    return false;
}

// Observations are stored point after point, so the ray count is the distance to the next point's
// start. For the last point this reads entry PointCount, a closing entry whose FirstObservation
// equals the observation count.
int32_t raysOf(const TriangulationData *d, int32_t q)
{
    return d->Points[q + 1].FirstObservation - d->Points[q].FirstObservation;
}

// Lets the loops over a = 0, 1, 2 address X, Y and Z. Any index other than 0 and 1 yields Z, so
// callers keep to that range.
double pointCoordinate(const TriPoint &p, int a)
{
    return a == 0 ? p.X : (a == 1 ? p.Y : p.Z);
}

double controlCoordinate(const TriControlPoint &c, int a)
{
    return a == 0 ? c.X : (a == 1 ? c.Y : c.Z);
}

/* Largest deviation of one group of values, with the item that has it. */
struct Worst {
    // Starting from zero means that an exact match leaves the text empty: a deviation of 0 does
    // not replace the initial 0.
    double value = 0.0;
    std::string where;
    // Takes magnitudes, not signed differences, so callers apply fabs first. Of two equal
    // deviations the earlier one keeps its place, and a failure message therefore names the first
    // item that reached the value.
    void take(double v, const std::string &w)
    {
        if (!(v <= value)) { /* NaN counts as worst */
            value = v;
            where = w;
        }
    }
};

// Builds the label used in failure messages: item("image", 3, 1) gives "image 3 [1]". The last
// number is the parameter or coordinate index, counted from 0 within the item.
std::string item(const char *what, int32_t index, int k)
{
    std::ostringstream s;
    s << what << " " << index << " [" << k << "]";
    return s.str();
}

// The floor stops a reference value near zero from turning rounding into a large relative error,
// and prevents a division by zero. With want 0.002, a difference of 1e-9 and floor 0.01 the result
// is 1e-7; without the floor it would be 5e-7.
double relative(double got, double want, double floor)
{
    return fabs(got - want) / std::max(fabs(want), floor);
}

/* The noise-free truth: exterior orientations within 1e-5 m and 1e-8 rad,
 * points within 1e-5 m, interior within 1e-6 mm. */
void expectTruth(const TriangulationData *d, const BlockTruth &t, const std::string &label)
{
    // The deviations are collected by unit, since metres, radians and millimetres cannot share one
    // bound. Both the image record and the truth hold nine values per image: 0 to 2 projection
    // centre, 3 to 5 angles, 6 to 8 interior orientation. Angle 4 of image 2 is thus entry 9 * 2 +
    // 4 = 22 of the truth.
    const TriangulationHeader *h = d->Header;
    Worst pos, ang, intr, pts;
    for (int32_t i = 0; i < h->ImageCount; ++i) {
        for (int k = 0; k < 3; ++k)
            pos.take(fabs(d->Images[i].Parameters[k] - t.images[9 * i + k]), item("image", i, k));
        for (int k = 3; k < 6; ++k)
            ang.take(fabs(d->Images[i].Parameters[k] - t.images[9 * i + k]), item("image", i, k));
        for (int k = 6; k < 9; ++k)
            intr.take(fabs(d->Images[i].Parameters[k] - t.images[9 * i + k]), item("image", i, k));
    }
    for (int32_t q = 0; q < h->PointCount; ++q) {
        // Points in any other state take no part in the comparison, so their coordinates may
        // differ from the truth without failing the test. Check points are included, because they
        // too must come back to their true position here.
        if (d->Points[q].State != POINT_ACTIVE && d->Points[q].State != POINT_CHECK)
            continue;
        for (int a = 0; a < 3; ++a)
            pts.take(fabs(pointCoordinate(d->Points[q], a) - t.points[3 * q + a]), item("point", q, a));
    }
    EXPECT_LE(pos.value, 1e-5) << label << ": projection centre off the truth (m) at " << pos.where;
    EXPECT_LE(ang.value, 1e-8) << label << ": angle off the truth (rad) at " << ang.where;
    EXPECT_LE(intr.value, 1e-6) << label << ": interior orientation off the truth (mm) at " << intr.where;
    EXPECT_LE(pts.value, 1e-5) << label << ": object point off the truth (m) at " << pts.where;
}

/* Every unknown against the dense reference, to 1e-6 relative (relative to
 * the reference value, with a floor of 1 m for positions and points,
 * 0.01 rad for angles, 1 mm for the interior and 1e-3 for the scaled
 * additional parameters). */
void expectReference(const TriangulationData *d, const ReferenceResult &r, const std::string &label)
{
    // Compares an adjusted block with a reference that has to be computed before the run, since
    // the adjustment overwrites the start values which the reference reads. The largest deviation
    // of each group is gathered first and judged at the end, which gives one message per group
    // instead of one per value.
    const TriangulationHeader *h = d->Header;
    const double tol = 1e-6;
    Worst pos, ang, intr, pts, aps;
    for (int32_t i = 0; i < h->ImageCount; ++i) {
        for (int k = 0; k < 3; ++k)
            pos.take(relative(d->Images[i].Parameters[k], r.images[9 * i + k], 1.0), item("image", i, k));
        for (int k = 3; k < 6; ++k)
            ang.take(relative(d->Images[i].Parameters[k], r.images[9 * i + k], 0.01), item("image", i, k));
        for (int k = 6; k < 9; ++k)
            intr.take(relative(d->Images[i].Parameters[k], r.images[9 * i + k], 1.0), item("image", i, k));
    }
    for (int32_t q = 0; q < h->PointCount; ++q) {
        int16_t st = d->Points[q].State;
        if (st != POINT_ACTIVE && st != POINT_CHECK)
            continue;
        for (int a = 0; a < 3; ++a) {
            double want = r.points[3 * q + a];
            // The choice is made per coordinate, not per point. For a fixed horizontal control
            // point X and Y follow the special rule below, while its Z is an ordinary unknown and
            // is compared with the reference's adjusted value.
            if (isFixedControl(d, q) && isControlledCoordinate(h, q, a)) {
                /* A fixed control coordinate holds the last re-intersection,
                 * or its given value when it was not re-intersected. */
                bool reintersected = h->ImageCount > 1 && raysOf(d, q) >= 2;
                // An intersection needs rays from two images. A control point with a single ray,
                // or any control point of a one-image block, therefore keeps its given coordinate,
                // and that is the value expected here.
                want = reintersected ? r.intersected[3 * q + a] : controlCoordinate(d->ControlPoints[q], a);
            }
            pts.take(relative(pointCoordinate(d->Points[q], a), want, 1.0), item("point", q, a));
        }
    }
    int32_t p = (int32_t)r.apValues.size();
    // A failed ASSERT leaves this helper but not the calling test. As it stands before the
    // comparisons at the end, a wrong parameter count is reported without the group messages, and
    // the table is not read beyond what both sides have.
    ASSERT_EQ(h->ApCount, p) << label << ": number of additional parameters";
    if (p > 0) {
        ASSERT_NE(d->AdditionalParameterTable, nullptr) << label;
        for (int32_t k = 0; k < p; ++k) {
            // The values compared are the scaled ones, so they are meaningful only together with
            // equal scales, which the next check demands exactly. With no additional parameters
            // the loop is skipped and the group's deviation stays 0.
            aps.take(relative(d->AdditionalParameterTable[k].Value, r.apValues[k], 1e-3), item("parameter", k, 0));
            // The reference scale is rounded to single precision before the test for equality;
            // compared in double precision it would differ in the digits that a float cannot hold.
            EXPECT_EQ(d->AdditionalParameterTable[k].Scale, (float)r.apScales[k])
                << label << ": scale of additional parameter " << k + 1;
        }
    }
    EXPECT_LE(pos.value, tol) << label << ": projection centre differs from the reference at " << pos.where;
    EXPECT_LE(ang.value, tol) << label << ": angle differs from the reference at " << ang.where;
    EXPECT_LE(intr.value, tol) << label << ": interior orientation differs from the reference at " << intr.where;
    EXPECT_LE(pts.value, tol) << label << ": object point differs from the reference at " << pts.where;
    EXPECT_LE(aps.value, tol) << label << ": additional parameter differs from the reference at " << aps.where;
}

// Converts a film length in millimetres into the unit in which the standard error is reported.
// Units 1 means pixels: a pixel of 0.01 mm gives a factor of 100. Units 2 means microns, and any
// other value leaves millimetres.
double reportUnitsPerMm(const TriangulationHeader *h)
{
    if (h->ReportUnits == 1)
        return 1.0 / h->PixelSize;
    if (h->ReportUnits == 2)
        return 1000.0;
    return 1.0;
}

/* Standard error: equal to the reference's and within the statistical band
 * of the input noise (five standard deviations of the estimate). */
void expectStandardError(const TriangulationData *d, const ReferenceResult &r, double noiseMm, const std::string &label)
{
    // Makes two separate checks: the first compares with the reference for the same observations,
    // the second with the noise put into them. An error common to both adjustments would pass the
    // first but could still show in the second.
    const TriangulationHeader *h = d->Header;
    double unit = reportUnitsPerMm(h);
    double refSigma = r.sigma0Mm * unit;
    /* The adjustment reports the square sum predicted by its last linear
     * step, in single precision. */
    EXPECT_NEAR(h->StandardError, refSigma, 1e-4 * refSigma)
        << label << ": standard error (report units) against the reference";
    // The relative standard deviation of an estimated standard error is about 1 / sqrt(2 r) for
    // redundancy r. With r = 200 the band is 5 / 20 = 0.25, so ratios between 0.75 and 1.25 pass.
    // The redundancy must be positive.
    double band = 5.0 / sqrt(2.0 * r.redundancy);
    // Divides by the input noise, so this helper is for noisy blocks; the noise-free tests do not
    // call it.
    double ratio = h->StandardError / (noiseMm * unit);
    EXPECT_LT(fabs(ratio - 1.0), band) << label << ": standard error " << h->StandardError << " against the noise "
                                       << noiseMm * unit << " (redundancy " << r.redundancy << ")";
}

/* Image residuals in pixels, computed minus observed, in SigmaX/SigmaY. */
void expectResiduals(const TriangulationData *d, const ReferenceResult &r, const std::string &label)
{
    const TriangulationHeader *h = d->Header;
    Worst res;
    for (int32_t q = 0; q < h->PointCount; ++q) {
        // Observations of points in other states are skipped together with their point, so the
        // comparison does not depend on what either side stores for them.
        if (d->Points[q].State != POINT_ACTIVE && d->Points[q].State != POINT_CHECK)
            continue;
        for (int32_t o = d->Points[q].FirstObservation; o < d->Points[q + 1].FirstObservation; ++o) {
            const TriObservation &ob = d->Observations[o];
            // Film residuals are turned into pixels with the linear terms of the image's affine
            // transformation. The constant terms a[0] and a[3] are left out because a residual is
            // a difference of two positions, in which a shift cancels. With a[1] = 100 and a[2] =
            // 0, a film residual ex of 0.002 mm becomes 0.2 pixel.
            const double *a = d->Images[ob.Target].FilmAffine;
            double ex = r.residuals[2 * o], ey = r.residuals[2 * o + 1];
            double px = a[1] * ex + a[2] * ey, py = a[4] * ex + a[5] * ey;
            // The larger of the x and y differences stands for the observation, so a deviation in
            // one axis cannot be hidden by a good match in the other.
            res.take(std::max(fabs(ob.SigmaX - px), fabs(ob.SigmaY - py)), item("observation", o, 0));
        }
    }
    EXPECT_LE(res.value, 2e-5) << label << ": image residual (pixels) differs from the reference at " << res.where;
}

/* Check points: each coordinate error within 4.5 theoretical standard
 * deviations, and the errors together within the chi-square bound of their
 * theoretical covariance (the errors of one block are correlated through
 * its datum, so a plain root mean square would not do). */
void expectCheckPoints(const TriangulationData *d, const ReferenceResult &tieRef, const std::string &label)
{
    // Expects a reference solved with the check points as tie points and with its covariance
    // computed. Such a solution says how accurately the block can determine these points when
    // their given coordinates are not used.
    const size_t nc = 3 * tieRef.checkPoints.size();
    // Without this check a block lacking check points would pass unnoticed: both loops would be
    // empty, and a chi-square of 0 is below the bound of 0 only by failing a strict comparison
    // that says nothing about the cause.
    ASSERT_GT(nc, 0u) << label << ": the block has no check point";
    ASSERT_EQ(tieRef.checkCovariance.size(), nc * nc) << label;
    std::vector<double> e(nc);
    for (size_t k = 0; k < tieRef.checkPoints.size(); ++k) {
        int32_t q = tieRef.checkPoints[k];
        ASSERT_EQ(d->Points[q].State, POINT_CHECK) << label;
        for (int a = 0; a < 3; ++a) {
            // The error is the adjusted coordinate minus the given one. Its place in the vector
            // matches the row order of the covariance: three consecutive entries per check point,
            // in the sequence of the reference's list.
            e[3 * k + a] = pointCoordinate(d->Points[q], a) - controlCoordinate(d->ControlPoints[q], a);
            // The matrix is stored row by row and the variance is on its diagonal. With two check
            // points nc is 6; the Z coordinate of the second is component 5, whose variance is
            // entry 5 * 6 + 5 = 35.
            double s = sqrt(tieRef.checkCovariance[(3 * k + a) * nc + 3 * k + a]);
            EXPECT_LE(fabs(e[3 * k + a]), 4.5 * s) << label << ": check point " << d->Points[q].PointId
                                                   << " coordinate " << a << " error " << e[3 * k + a]
                                                   << " m, theoretical " << s << " m";
        }
    }
    /* chi2 = e^T C^-1 e through a Cholesky factor of C. */
    std::vector<double> L = tieRef.checkCovariance;
    // Factors the matrix in place, column by column from the left, since column j needs the
    // finished columns before it. The lower triangle receives the factor. The upper one still
    // holds covariances afterwards, so code that uses L must stay on or below the diagonal.
    for (size_t j = 0; j < nc; ++j) {
        double sjj = L[j * nc + j];
        for (size_t k = 0; k < j; ++k)
            sjj -= L[j * nc + k] * L[j * nc + k];
        // The pivot is tested before its square root is taken. A value of zero or less would give
        // NaN or a division by zero in the rest of the column.
        ASSERT_GT(sjj, 0.0) << label << ": check-point covariance not positive definite";
        L[j * nc + j] = sqrt(sjj);
        for (size_t i = j + 1; i < nc; ++i) {
            double t = L[i * nc + j];
            for (size_t k = 0; k < j; ++k)
                t -= L[i * nc + k] * L[j * nc + k];
            L[i * nc + j] = t / L[j * nc + j];
        }
    }
    std::vector<double> z = e;
    double chi2 = 0;
    // Solves L z = e from the top down; the entries z[k] with k < i are already final when row i
    // uses them. The sum of the squares of z then equals e^T C^-1 e without forming an inverse. In
    // one dimension, a variance of 4 and an error of 2 give L = 2, z = 1 and chi-square 1.
    for (size_t i = 0; i < nc; ++i) {
        for (size_t k = 0; k < i; ++k)
            z[i] -= L[i * nc + k] * z[k];
        z[i] /= L[i * nc + i];
        chi2 += z[i] * z[i];
    }
    // A chi-square value with nc degrees of freedom has mean nc and variance 2 nc, so the bound
    // lies five standard deviations above the mean. For ten check points nc is 30 and the bound
    // about 30 + 38.7 = 68.7.
    double bound = nc + 5.0 * sqrt(2.0 * nc);
    EXPECT_LT(chi2, bound) << label << ": check-point errors against their theoretical covariance, chi-square " << chi2
                           << " for " << nc << " coordinates";
}

// The common starting point of the tests: two strips of five images, which is ten images in all.
// Tests change single fields afterwards, and fields not set here keep the defaults of BlockSpec.
BlockSpec baseSpec()
{
    BlockSpec s;
    // The fixed seed makes runs repeatable. Tests that generate two blocks from one specification
    // also count on getting the same observations twice.
    s.seed = 7;
    s.strips = 2;
    s.imagesPerStrip = 5;
    s.convergenceLimit = 1e-6f;
    return s;
}

/* -------------------------------------------------------------------------- */

TEST(GeneratedBlock, ObservationsReproduceTheTruthThroughTheCollinearityModel)
{
    // Tests the generator on its own, without any adjustment: each generated film position is put
    // back into the collinearity equations with the true values. The other tests take this truth
    // for granted.
    BlockSpec s = baseSpec();
    s.imageNoisePx = 0.0;
    // A deformation is switched on so that its sign and its point of evaluation are covered as
    // well; with none, a wrong sign of ddx or ddy would go unnoticed.
    s.deformationSet = 2;
    s.deformationValues = {0.03, 0.02, -0.015, 0.01};
    GeneratedRun g;
    const char *why = nullptr;
    g.data = generateBlock(s, &g.truth, &why);
    ASSERT_NE(g.data, nullptr) << why;
    const TriangulationHeader *h = g.data->Header;
    double worst = 0;
    for (int32_t q = 0; q < h->PointCount; ++q) {
        int32_t a = g.data->Points[q].FirstObservation, b = g.data->Points[q + 1].FirstObservation;
        for (int32_t o = a; o < b; ++o) {
            const TriObservation &ob = g.data->Observations[o];
            ASSERT_GE(ob.Target, 0);
            ASSERT_LT(ob.Target, h->ImageCount);
            // The strict comparison demands ascending image order and also rules out two rays of
            // one point in the same image.
            if (o > a) {
                ASSERT_LT(g.data->Observations[o - 1].Target, ob.Target) << "rays of point " << q << " not ascending";
            }
            // As the rays ascend, the distance from the first ray's image bounds the distance
            // between any two rays of the point. A band of width 6 covers differences up to 5: a
            // point seen in images 3 and 8 fits, one seen in images 3 and 9 does not.
            ASSERT_LT(ob.Target - g.data->Observations[a].Target, h->BandWidth) << "point " << q << " outside the band";
            const double *t = &g.truth.images[9 * ob.Target];
            double R[9];
            truthRotation(t + 3, h->AngleCode, R);
            const double *P = &g.truth.points[3 * q];
            double D[3] = {P[0] - t[0], P[1] - t[1], P[2] - t[2]};
            // R is read by columns, with steps of three, so the offset from the projection centre
            // is multiplied by the transpose of the row-major matrix. This takes it from the
            // ground system into the image system.
            double U = R[0] * D[0] + R[3] * D[1] + R[6] * D[2], V = R[1] * D[0] + R[4] * D[1] + R[7] * D[2],
                   W = R[2] * D[0] + R[5] * D[1] + R[8] * D[2];
            // The film position is reduced to the principal point in entries 7 and 8; entry 6 is
            // the principal distance. The deformation is evaluated at this observed position, not
            // at the ideal one.
            double dx = ob.X - t[7], dy = ob.Y - t[8], ddx, ddy;
            apDeformation(g.truth.deformationSet, g.truth.deformationValues.data(), g.truth.deformationScales.data(), dx,
                          dy, h->RadialReference, h->GridSpacing, &ddx, &ddy);
            // For a true ray dx - ddx equals -c U / W, so the sum must vanish. With c = 100 and U
            // / W = -0.1 the corrected coordinate has to be 10, and 10 + 100 * (-0.1) is 0.
            worst = std::max(worst, fabs(dx - ddx + t[6] * U / W));
            worst = std::max(worst, fabs(dy - ddy + t[6] * V / W));
        }
    }
    EXPECT_LT(worst, 1e-11) << "film misclosure (mm) of the true orientation";
    // Checks the closing entry behind the last point, on which the ray loops of all these tests
    // depend for their upper limit.
    EXPECT_EQ(g.data->Points[h->PointCount].FirstObservation, h->ObservationCount);
    // Two full control points would leave the block free to turn about the line that joins them; a
    // third one off that line fixes it.
    EXPECT_GE(h->FullControlEnd, 3);
    EXPECT_EQ(h->ControlCount, h->VerticalControlEnd);
    EXPECT_GT(h->ControlEntryCount, h->VerticalControlEnd) << "no check points";
}

// Establishes that the reference can be trusted as a yardstick before the other tests measure the
// adjustment against it: with exact observations it has to arrive at the truth by itself.
TEST(ReferenceBundle, RecoversTheTruthOfANoiseFreeBlock)
{
    BlockSpec s = baseSpec();
    s.imageNoisePx = 0.0;
    GeneratedRun g;
    g.data = generateBlock(s, &g.truth, nullptr);
    ASSERT_NE(g.data, nullptr);
    ReferenceResult r = referenceBundle(g.data);
    ASSERT_TRUE(r.ok) << r.why;
    double worst = 0;
    for (size_t k = 0; k < r.images.size(); ++k)
        worst = std::max(worst, fabs(r.images[k] - g.truth.images[k]));
    // All points are compared here, whatever their state. Metres, radians and millimetres share
    // the single bound of 1e-8, which is possible because it lies close to rounding for each of
    // them.
    for (int32_t q = 0; q < g.data->Header->PointCount; ++q)
        for (int a = 0; a < 3; ++a)
            worst = std::max(worst, fabs(r.points[3 * q + a] - g.truth.points[3 * q + a]));
    EXPECT_LT(worst, 1e-8);
    EXPECT_LT(r.sigma0Mm, 1e-9);
}

TEST(ReferenceBundle, LinearisingAtTheObservedPointMovesTheSolutionBySecondOrderOnly)
{
    BlockSpec s = baseSpec();
    s.imageNoisePx = 0.25;
    GeneratedRun g;
    g.data = generateBlock(s, &g.truth, nullptr);
    ASSERT_NE(g.data, nullptr);
    // The two solutions differ in one option: a uses exact derivatives, b the default ones that
    // the other tests compare with. The covariance is requested for a because its standard
    // deviations serve as the measure below.
    ReferenceOptions exact;
    exact.exactDerivatives = true;
    exact.computeCovariance = true;
    ReferenceResult a = referenceBundle(g.data, exact), b = referenceBundle(g.data);
    ASSERT_TRUE(a.ok) << a.why;
    ASSERT_TRUE(b.ok) << b.why;
    // The largest shift of any projection centre coordinate is set against the smallest standard
    // deviation of any of them, the strictest pairing. Sigma therefore starts at a huge value and
    // shrinks.
    double shift = 0, sigma = 1e30;
    for (int32_t i = 0; i < g.data->Header->ImageCount; ++i)
        for (int k = 0; k < 3; ++k) {
            shift = std::max(shift, fabs(a.images[9 * i + k] - b.images[9 * i + k]));
            sigma = std::min(sigma, a.imageSigma[9 * i + k]);
        }
    // A shift of exactly zero would mean that the option had no effect, and the upper bound below
    // would then prove nothing.
    EXPECT_GT(shift, 0.0);
    EXPECT_LT(shift, 1e-2 * sigma) << "the two linearisations differ by more than a second-order amount";
    EXPECT_NEAR(a.sigma0Mm, b.sigma0Mm, 1e-6 * a.sigma0Mm);
}

TEST(SelfBundleTruth, NoiseFreeBlockReturnsTheTruth)
{
    // Counted before the inner scope opens. That scope ends before the second count, so the
    // destructor of the run has already released the block and whatever remains belongs to the
    // adjustment or to the freeing itself.
    const int64_t liveBefore = ktc_HeapLiveBlocks();
    {
        BlockSpec s = baseSpec();
        s.imageNoisePx = 0.0;
        s.noisyObservedValues = false;
        GeneratedRun g;
        g.data = generateBlock(s, &g.truth, nullptr);
        ASSERT_NE(g.data, nullptr);
        std::string failure = runSelfBundle(g.data, "noisefree");
        ASSERT_EQ(failure, "");
        EXPECT_EQ(g.data->Header->NotConverged, 0);
        expectTruth(g.data, g.truth, "noise-free 2 x 5 block");
    }
    EXPECT_EQ(ktc_HeapLiveBlocks(), liveBefore) << "heap blocks left after the run and the record were freed";
}

TEST(SelfBundleTruth, NoisyBlockEqualsTheDenseReference)
{
    BlockSpec s = baseSpec();
    s.strips = 3;
    s.imagesPerStrip = 6;
    s.imageNoisePx = 0.25;
    s.checkPoints = 10;
    GeneratedRun g;
    g.data = generateBlock(s, &g.truth, nullptr);
    ASSERT_NE(g.data, nullptr);
    // Both references are computed before the run, because the adjustment writes its results into
    // the same record. This one treats the check points as the adjustment does and supplies the
    // values to compare.
    ReferenceResult r = referenceBundle(g.data);
    ASSERT_TRUE(r.ok) << r.why;
    ReferenceOptions tieOpt;
    // The second reference solves the check points as ordinary tie points. It is used for their
    // covariance, not for comparing the adjusted values.
    tieOpt.checkPointsAsTies = true;
    tieOpt.computeCovariance = true;
    ReferenceResult tieRef = referenceBundle(g.data, tieOpt);
    ASSERT_TRUE(tieRef.ok) << tieRef.why;
    std::string failure = runSelfBundle(g.data, "noisy");
    ASSERT_EQ(failure, "");
    EXPECT_EQ(g.data->Header->NotConverged, 0);
    expectReference(g.data, r, "noisy 3 x 6 block");
    expectStandardError(g.data, r, g.truth.imageNoiseMm, "noisy 3 x 6 block");
    expectResiduals(g.data, r, "noisy 3 x 6 block");
    expectCheckPoints(g.data, tieRef, "noisy 3 x 6 block");
}

/* The rays of a point may come in any image order (the elimination writes
 * a later image's terms straight into the earlier image's rows and takes
 * every other pair the long way): the block with each point's rays reversed
 * equals the dense reference and the block as generated, to rounding. */
TEST(SelfBundleTruth, RaysOfAPointInAnyImageOrderGiveTheSameSolution)
{
    BlockSpec s = baseSpec();
    s.strips = 3;
    s.imagesPerStrip = 6;
    s.imageNoisePx = 0.25;
    s.interiorMode = 1; /* a border beside the band */
    GeneratedRun ascending, reversed;
    // Two blocks from one specification are identical at this stage; the reversal below is then
    // the sole difference between them, and any deviation of the results comes from the ray order.
    ascending.data = generateBlock(s, &ascending.truth, nullptr);
    reversed.data = generateBlock(s, &reversed.truth, nullptr);
    ASSERT_NE(ascending.data, nullptr);
    ASSERT_NE(reversed.data, nullptr);
    const TriangulationHeader *h = reversed.data->Header;
    // With a band as wide as the block there would be no entries outside it, and the banded path
    // would not be exercised.
    ASSERT_LT(h->BandWidth, h->ImageCount) << "the block should be banded";
    int32_t turned = 0;
    for (int32_t q = 0; q < h->PointCount; ++q) {
        // Reverses the half-open range from the point's first ray to the next point's first ray.
        // The closing entry supplies the end for the last point. A point with one ray is
        // unchanged, which is why such points are not counted as turned.
        TriObservation *first = &reversed.data->Observations[reversed.data->Points[q].FirstObservation];
        TriObservation *end = &reversed.data->Observations[reversed.data->Points[q + 1].FirstObservation];
        if (end - first > 1)
            ++turned;
        std::reverse(first, end);
    }
    ASSERT_GT(turned, h->PointCount / 2) << "too few points with more than one ray";
    ReferenceResult r = referenceBundle(reversed.data);
    ASSERT_TRUE(r.ok) << r.why;
    ASSERT_EQ(runSelfBundle(ascending.data, "ascending"), "");
    ASSERT_EQ(runSelfBundle(reversed.data, "reversed"), "");
    EXPECT_EQ(reversed.data->Header->NotConverged, 0);
    expectReference(reversed.data, r, "rays reversed");
    Worst w;
    for (int32_t i = 0; i < h->ImageCount; ++i)
        for (int k = 0; k < 9; ++k)
            w.take(relative(reversed.data->Images[i].Parameters[k], ascending.data->Images[i].Parameters[k],
                            k >= 3 && k < 6 ? 0.01 : 1.0),
                   item("image", i, k));
    for (int32_t q = 0; q < h->PointCount; ++q)
        for (int a = 0; a < 3; ++a)
            w.take(relative(pointCoordinate(reversed.data->Points[q], a), pointCoordinate(ascending.data->Points[q], a),
                            1.0),
                   item("point", q, a));
    // This bound is a thousand times tighter than the one against the reference, since both
    // solutions come from the same adjustment with the same observations and should differ by the
    // order of summation alone.
    EXPECT_LE(w.value, 1e-9) << "reversed and ascending rays differ at " << w.where;
    EXPECT_NEAR(reversed.data->Header->StandardError, ascending.data->Header->StandardError,
                1e-7 * ascending.data->Header->StandardError);
}

/* A long block is formed in parts of its images (a part spans twice the
 * band): with the rays of every point reversed and a border of common
 * interior orientation, so that a point's terms reach rows of other parts
 * both ways and the parts' border sums are added, it still equals the
 * dense reference. */
TEST(SelfBundleTruth, ALongBlockFormedInPartsEqualsTheReference)
{
    BlockSpec s = baseSpec();
    s.strips = 2;
    s.imagesPerStrip = 24;
    s.imageNoisePx = 0.25;
    s.interiorMode = 1;
    GeneratedRun g;
    g.data = generateBlock(s, &g.truth, nullptr);
    ASSERT_NE(g.data, nullptr);
    const TriangulationHeader *h = g.data->Header;
    // Two strips of 24 give 48 images, so the condition holds for a band of at most 11: 4 * 11 is
    // 44. With parts of twice the band, more than two parts then result.
    ASSERT_GT(h->ImageCount, 4 * h->BandWidth) << "the block should make several parts";
    // The reversal comes before the reference is computed, so both adjustments read the rays in
    // the same order.
    for (int32_t q = 0; q < h->PointCount; ++q)
        std::reverse(&g.data->Observations[g.data->Points[q].FirstObservation],
                     &g.data->Observations[g.data->Points[q + 1].FirstObservation]);
    ReferenceResult r = referenceBundle(g.data);
    ASSERT_TRUE(r.ok) << r.why;
    ASSERT_EQ(runSelfBundle(g.data, "parts"), "");
    EXPECT_EQ(h->NotConverged, 0);
    expectReference(g.data, r, "formed in parts");
}

TEST(SelfBundleTruth, BlunderStaysInItsOwnResidualAndInflatesTheStandardError)
{
    BlockSpec s = baseSpec();
    s.strips = 3;
    s.imagesPerStrip = 6;
    s.blunders = 1;
    s.blunderPx = 20.0;
    GeneratedRun g;
    g.data = generateBlock(s, &g.truth, nullptr);
    ASSERT_NE(g.data, nullptr);
    ASSERT_EQ(g.truth.blunderObservations.size(), 1u);
    ReferenceResult r = referenceBundle(g.data);
    ASSERT_TRUE(r.ok) << r.why;
    ASSERT_EQ(runSelfBundle(g.data, "blunder"), "");
    // Neither adjustment removes the blunder, so the solutions must still agree, although both are
    // pulled away from the truth. The checks after this one look at where the blunder shows.
    expectReference(g.data, r, "block with a blunder");
    expectResiduals(g.data, r, "block with a blunder");
    const int32_t bad = g.truth.blunderObservations[0];
    double badSize = hypot((double)g.data->Observations[bad].SigmaX, (double)g.data->Observations[bad].SigmaY), largestOther = 0;
    // Observations whose reference residual is NaN are left out of the search for the largest
    // other residual, as there is no valid value to compare for them.
    for (int32_t o = 0; o < g.data->Header->ObservationCount; ++o)
        if (o != bad && !std::isnan(r.residuals[2 * o]))
            largestOther = std::max(largestOther, (double)hypot(g.data->Observations[o].SigmaX, g.data->Observations[o].SigmaY));
    // Least squares spreads part of a blunder over the neighbouring unknowns, so its residual is
    // smaller than the blunder itself. For 20 pixels at least 8 must remain in the observation
    // that caused it.
    EXPECT_GT(badSize, 0.4 * s.blunderPx) << "residual (pixels) of the blunder observation";
    EXPECT_GT(badSize, largestOther) << "another observation carries a larger residual than the blunder";
    EXPECT_GT(g.data->Header->StandardError, 2.0 * s.imageNoisePx) << "standard error (pixels) with a blunder";
}

/* -------------------------------------------------------------------------- */
/* Lens deformation of each additional-parameter set. */

struct DeformationCase {
    // Becomes part of the test name and of the scratch report's tag, so it must be unique within
    // the suite and consist of letters and digits.
    const char *name;
    int32_t set;
    // The number of values has to suit the set, as they are handed to the deformation function as
    // a bare pointer: the rows below give 3, 4, 12 and 14 values for sets 1 to 4.
    std::vector<double> values;
};

// Found by the test framework through the namespace of its argument, so it has to stay in the same
// namespace as the type. Without it a failure would print the parameter as raw bytes.
void PrintTo(const DeformationCase &c, std::ostream *os)
{
    *os << c.name;
}

class SelfBundleDeformation : public ::testing::TestWithParam<DeformationCase> {};

// Solves the same deformed block twice, first without additional parameters and then with the set
// that made the deformation. The first run shows that the effect is large enough to matter, the
// second that the parameters take it up.
TEST_P(SelfBundleDeformation, MatchingSetAbsorbsTheDeformation)
{
    const DeformationCase &c = GetParam();
    BlockSpec s = baseSpec();
    s.strips = 3;
    s.imagesPerStrip = 8;
    s.tieGrid = 2;
    // The noise is kept far below the deformation, so that the inflated standard error of the
    // first run can be told clearly from the noise level.
    s.imageNoisePx = 0.01;
    s.deformationSet = c.set;
    s.deformationValues = c.values;
    const double noisePx = s.imageNoisePx;

    /* Without additional parameters the deformation stays in the residuals. */
    {
        GeneratedRun g;
        g.data = generateBlock(s, &g.truth, nullptr);
        ASSERT_NE(g.data, nullptr);
        ASSERT_EQ(runSelfBundle(g.data, std::string("noap_") + c.name), "");
        // With noise of 0.01 pixel the standard error must exceed 0.03 pixel. If it did not, the
        // second run could succeed without its parameters doing anything.
        EXPECT_GT(g.data->Header->StandardError, 3.0 * noisePx)
            << c.name << ": standard error (pixels) without additional parameters is not inflated";
    }

    /* With the matching set it returns to the noise level. */
    s.apModel = (int16_t)c.set;
    GeneratedRun g;
    g.data = generateBlock(s, &g.truth, nullptr);
    ASSERT_NE(g.data, nullptr);
    ReferenceOptions opt;
    opt.computeCovariance = true;
    ReferenceResult r = referenceBundle(g.data, opt);
    ASSERT_TRUE(r.ok) << r.why;
    ASSERT_EQ(runSelfBundle(g.data, std::string("ap_") + c.name), "");
    const TriangulationHeader *h = g.data->Header;
    EXPECT_EQ(h->NotConverged, 0) << c.name;
    expectStandardError(g.data, r, g.truth.imageNoiseMm, c.name);
    expectReference(g.data, r, c.name);
    ASSERT_NE(g.data->AdditionalParameterTable, nullptr);
    ASSERT_EQ(h->ApCount, apSetSize(c.set));

    /* Deformation at the image corner, from the adjusted parameters. */
    int32_t p = apSetSize(c.set);
    // Values and scales are copied as pairs, because an adjusted value has meaning only with the
    // scale under which it was estimated.
    std::vector<double> values(p), scales(p);
    for (int32_t k = 0; k < p; ++k) {
        values[k] = g.data->AdditionalParameterTable[k].Value;
        scales[k] = g.data->AdditionalParameterTable[k].Scale;
    }
    double tx, ty, ex, ey;
    // The deformations are compared by their effect on the film, not parameter by parameter: the
    // true values go with the generator's scales, the adjusted ones with the table's. The image
    // corner is used because it lies farthest from the centre.
    apDeformation(c.set, g.truth.deformationValues.data(), g.truth.deformationScales.data(), h->MaxFilmX, h->MaxFilmY,
                  h->RadialReference, h->GridSpacing, &tx, &ty);
    apDeformation(c.set, values.data(), scales.data(), h->MaxFilmX, h->MaxFilmY, h->RadialReference, h->GridSpacing,
                  &ex, &ey);
    // At least 5 microns must be present at the corner, while the two checks below allow 1 micron
    // per axis. Parameters left at zero could therefore not pass both of them.
    EXPECT_GT(hypot(tx, ty), 0.005) << c.name << ": the generated deformation at the corner is too small to test";
    EXPECT_LT(fabs(ex - tx), 0.001) << c.name << ": x deformation at the corner (mm): adjusted " << ex << ", true " << tx;
    EXPECT_LT(fabs(ey - ty), 0.001) << c.name << ": y deformation at the corner (mm): adjusted " << ey << ", true " << ty;
}

INSTANTIATE_TEST_SUITE_P(
    ParameterSets, SelfBundleDeformation,
    ::testing::Values(DeformationCase{"Bauer", 1, {0.03, 0.02, -0.015}},
                      DeformationCase{"Jacobsen", 2, {0.03, 0.02, -0.015, 0.01}},
                      DeformationCase{"Ebner", 3, {0.02, -0.01, 0.01, 0.01, -0.01, 0.01, 0.01, -0.01, 0.01, 0.01, -0.01, 0.01}},
                      DeformationCase{"Brown", 4,
                                      {0.02, -0.01, 0.01, 0.01, -0.01, 0.01, 0.01, -0.01, 0.01, 0.01, -0.01, 0.01, 0.01, 0.01}}),
    [](const ::testing::TestParamInfo<DeformationCase> &info) { return std::string(info.param.name); });

/* -------------------------------------------------------------------------- */
/* Variants: each row is run noise-free against the truth and with noise
 * against the dense reference. */

struct VariantCase {
    const char *name;
    // Applied to a fresh base specification by both tests. The noise-free test sets its zero noise
    // afterwards, so a row cannot switch the noise on again.
    std::function<void(BlockSpec &)> setUp;
    // Receives the specification as setUp left it and changes only what should make no difference
    // to the solution. The change must alter the band width, which the noisy test insists on.
    std::function<void(BlockSpec &)> other; /* when set: solve the block also so changed, and compare */
    bool truthIsTheMinimum = true; /* false: weighted zero-observations of the additional
                                      parameters pull the noise-free solution off the truth;
                                      it is then held against the reference */
};

void PrintTo(const VariantCase &c, std::ostream *os)
{
    *os << c.name;
}

class SelfBundleVariant : public ::testing::TestWithParam<VariantCase> {};

TEST_P(SelfBundleVariant, NoiseFreeReturnsTheTruth)
{
    const VariantCase &c = GetParam();
    BlockSpec s = baseSpec();
    c.setUp(s);
    s.imageNoisePx = 0.0;
    s.noisyObservedValues = false;
    GeneratedRun g;
    const char *why = nullptr;
    g.data = generateBlock(s, &g.truth, &why);
    ASSERT_NE(g.data, nullptr) << why;
    // Filled only for rows whose noise-free solution is not the truth. It has to be computed
    // before the run for the same reason as in the noisy test: the record is overwritten by the
    // adjustment.
    ReferenceResult entryRef;
    if (!c.truthIsTheMinimum) {
        entryRef = referenceBundle(g.data);
        ASSERT_TRUE(entryRef.ok) << c.name << ": " << entryRef.why;
    }
    ASSERT_EQ(runSelfBundle(g.data, std::string("vf_") + c.name), "") << c.name;
    /* A one-image block converges on the relative change of the standard
     * error, which is undefined when there is no noise at all. */
    if (g.data->Header->ImageCount > 1) {
        EXPECT_EQ(g.data->Header->NotConverged, 0) << c.name;
    }
    if (c.truthIsTheMinimum)
        expectTruth(g.data, g.truth, c.name);
    else
        expectReference(g.data, entryRef, c.name);
}

TEST_P(SelfBundleVariant, NoisyEqualsTheDenseReference)
{
    const VariantCase &c = GetParam();
    BlockSpec s = baseSpec();
    c.setUp(s);
    GeneratedRun g;
    const char *why = nullptr;
    g.data = generateBlock(s, &g.truth, &why);
    ASSERT_NE(g.data, nullptr) << why;
    /* Both references read the entry state, before the adjustment changes it. */
    ReferenceResult r = referenceBundle(g.data);
    ASSERT_TRUE(r.ok) << c.name << ": " << r.why;
    // Check points are the control entries behind VerticalControlEnd. Rows without any skip the
    // second reference and the accuracy check, which would otherwise fail for want of check
    // points.
    const bool hasCheckPoints = g.data->Header->ControlEntryCount > g.data->Header->VerticalControlEnd;
    ReferenceResult tieRef;
    if (hasCheckPoints) {
        ReferenceOptions tieOpt;
        tieOpt.checkPointsAsTies = true;
        tieOpt.computeCovariance = true;
        tieRef = referenceBundle(g.data, tieOpt);
        ASSERT_TRUE(tieRef.ok) << c.name << ": " << tieRef.why;
    }
    ASSERT_EQ(runSelfBundle(g.data, std::string("vn_") + c.name), "") << c.name;
    EXPECT_EQ(g.data->Header->NotConverged, 0) << c.name;
    expectReference(g.data, r, c.name);
    expectStandardError(g.data, r, g.truth.imageNoiseMm, c.name);
    expectResiduals(g.data, r, c.name);
    if (hasCheckPoints)
        expectCheckPoints(g.data, tieRef, c.name);
    if (c.other) {
        /* The same block in another image order or band: the same solution,
         * image by image (matched by Id) and point by point. */
        BlockSpec f = s;
        c.other(f);
        GeneratedRun other;
        other.data = generateBlock(f, &other.truth, nullptr);
        ASSERT_NE(other.data, nullptr);
        const TriangulationHeader *h1 = g.data->Header, *h2 = other.data->Header;
        // Equal bands would send both runs down the same path, and their agreement would be no
        // evidence.
        ASSERT_NE(h1->BandWidth, h2->BandWidth) << c.name << ": both runs have the same band";
        ASSERT_EQ(runSelfBundle(other.data, std::string("vother_") + c.name), "") << c.name;
        Worst w;
        for (int32_t i = 0; i < h1->ImageCount; ++i) {
            // Another image order puts the same image at another index, so the partner is searched
            // by Id. A search that reaches the end means that the image is absent, and the check
            // below stops before the index is used.
            int32_t j = 0;
            while (j < h2->ImageCount && other.data->Images[j].Id != g.data->Images[i].Id)
                ++j;
            ASSERT_LT(j, h2->ImageCount) << "image " << g.data->Images[i].Id << " missing";
            for (int k = 0; k < 9; ++k)
                w.take(relative(g.data->Images[i].Parameters[k], other.data->Images[j].Parameters[k],
                                k >= 3 && k < 6 ? 0.01 : 1.0),
                       item("image id", g.data->Images[i].Id, k));
        }
        // Points are matched by index, as the image order does not change their sequence.
        for (int32_t q = 0; q < h1->PointCount; ++q)
            for (int a = 0; a < 3; ++a)
                w.take(relative(pointCoordinate(g.data->Points[q], a), pointCoordinate(other.data->Points[q], a), 1.0),
                       item("point", q, a));
        EXPECT_LE(w.value, 1e-6) << c.name << ": band " << h1->BandWidth << " and band " << h2->BandWidth
                                 << " solutions differ at " << w.where;
        EXPECT_NEAR(h1->StandardError, h2->StandardError, 1e-5 * h2->StandardError) << c.name;
    }
}

INSTANTIATE_TEST_SUITE_P(
    Rows, SelfBundleVariant,
    ::testing::Values(
        VariantCase{"BlockOrder", [](BlockSpec &) {}, nullptr},
        VariantCase{"ShuffledOrderUnbandedAgainstBanded", [](BlockSpec &s) {
                        // Shuffling separates neighbouring images in the numbering, so a point's
                        // rays lie far apart and the band grows. The second function restores the
                        // block order for the narrow-band solution.
                        s.strips = 3;
                        s.imagesPerStrip = 6;
                        s.order = ORDER_SHUFFLED;
                    }, [](BlockSpec &s) { s.order = ORDER_BLOCK; }},
        VariantCase{"BandedAgainstFull", [](BlockSpec &s) {
                        s.strips = 3;
                        s.imagesPerStrip = 6;
                    }, [](BlockSpec &s) { s.fullBand = true; }},
        VariantCase{"AngleCodePhiOmegaKappa", [](BlockSpec &s) { s.angleCode = 0; }, nullptr},
        VariantCase{"AngleCodeNegatedPhi", [](BlockSpec &s) { s.angleCode = 1; }, nullptr},
        VariantCase{"AngleCodeOmegaPhiKappa", [](BlockSpec &s) { s.angleCode = 2; }, nullptr},
        VariantCase{"WeightedExteriorSame", [](BlockSpec &s) { s.exteriorMode = 1; }, nullptr},
        VariantCase{"WeightedExteriorPerImage", [](BlockSpec &s) { s.exteriorMode = 2; }, nullptr},
        VariantCase{"WeightedGroundSame", [](BlockSpec &s) { s.groundMode = 1; }, nullptr},
        VariantCase{"WeightedGroundPerPoint", [](BlockSpec &s) {
                        // Horizontal and vertical control points are added so that weights are
                        // also applied to points given in some of their coordinates only.
                        s.groundMode = 2;
                        s.horizontalControl = 2;
                        s.verticalControl = 2;
                    }, nullptr},
        VariantCase{"HorizontalAndVerticalControl", [](BlockSpec &s) {
                        // Brings in points controlled in X and Y alone and in Z alone, so the
                        // comparison takes both rules, held and estimated, within a single point.
                        s.horizontalControl = 3;
                        s.verticalControl = 3;
                    }, nullptr},
        VariantCase{"CommonInteriorUnknown", [](BlockSpec &s) {
                        s.strips = 3;
                        s.imagesPerStrip = 6;
                        s.interiorMode = 1;
                    }, nullptr},
        VariantCase{"PerImageInteriorUnknown", [](BlockSpec &s) {
                        s.strips = 3;
                        s.imagesPerStrip = 6;
                        s.tieGrid = 2;
                        s.interiorMode = 2;
                        // The spread gives the images different focal lengths; with equal ones, a
                        // solution that used one common interior orientation could pass as well.
                        s.perImageFocalSpread = 0.02;
                    }, nullptr},
        VariantCase{"CommonInteriorAndAdditionalParameters", [](BlockSpec &s) {
                        s.strips = 3;
                        s.imagesPerStrip = 6;
                        s.tieGrid = 2;
                        s.interiorMode = 1;
                        s.apModel = 1;
                        s.deformationSet = 1;
                        s.deformationValues = {0.03, 0.02, -0.015};
                    }, nullptr},
        VariantCase{"PerImageInteriorAndAdditionalParameters", [](BlockSpec &s) {
                        s.strips = 3;
                        s.imagesPerStrip = 6;
                        s.tieGrid = 2;
                        s.interiorMode = 2;
                        s.apModel = 3;
                        s.deformationSet = 3;
                        s.deformationValues = {0.02, -0.01, 0.01, 0.01, -0.01, 0.01, 0.01, -0.01, 0.01, 0.01, -0.01, 0.01};
                    }, nullptr},
        /* Fixed exterior parameters (ParameterStatus 0) outside a
         * pseudo-free datum: the solution is the least-squares one with those
         * parameters held at their values. Solving them as unknowns and
         * discarding their corrections is not that: with ExteriorMode 0
         * nothing holds them in the normal equations (no pseudo-observation
         * is added), and the fixed weight 10000 of an angle adds only
         * 10000 S^2 (about 0.4) to its diagonal, so the other images, the
         * points and the standard error move off the solution. */
        VariantCase{"ExteriorFixed", [](BlockSpec &s) { s.exteriorMode = 3; }, nullptr},
        VariantCase{"SomeImagesFixedOthersUnknown", [](BlockSpec &s) { s.fixedImages = 2; }, nullptr},
        VariantCase{"SomeImagesFixedOthersWeighted", [](BlockSpec &s) {
                        s.fixedImages = 2;
                        s.exteriorMode = 1;
                    }, nullptr},
        VariantCase{"CommonInteriorWeighted", [](BlockSpec &s) { s.interiorMode = -1; }, nullptr},
        VariantCase{"PerImageInteriorWeighted", [](BlockSpec &s) { s.interiorMode = -2; }, nullptr},
        VariantCase{"WeightedAdditionalParameters", [](BlockSpec &s) {
                        s.strips = 3;
                        s.imagesPerStrip = 6;
                        // The negative sign selects weighted parameters of set 2. Their
                        // zero-observations draw the values towards zero even without noise, hence
                        // the false at the end of this row, which sends the noise-free run to the
                        // reference.
                        s.apModel = -2;
                        s.deformationSet = 2;
                        s.deformationValues = {0.03, 0.02, -0.015, 0.01};
                    }, nullptr, false},
        VariantCase{"PseudoFreeDatumX", [](BlockSpec &s) {
                        // Without control points the datum has to come from the images. This row
                        // and the next two differ in the axis, the image order and the band, so
                        // that the datum is tried in more than one layout.
                        s.noControl = true;
                        s.exteriorMode = 4;
                        s.pseudoFreeAxis = 0;
                        s.order = ORDER_INPUT;
                    }, nullptr},
        VariantCase{"PseudoFreeDatumY", [](BlockSpec &s) {
                        s.noControl = true;
                        s.exteriorMode = 4;
                        s.pseudoFreeAxis = 1;
                        s.order = ORDER_BLOCK;
                        s.fullBand = true;
                    }, nullptr},
        VariantCase{"PseudoFreeDatumBanded", [](BlockSpec &s) {
                        s.strips = 3;
                        s.imagesPerStrip = 6;
                        s.noControl = true;
                        s.exteriorMode = 4;
                        s.pseudoFreeAxis = 1;
                        s.order = ORDER_BLOCK;
                        s.interiorMode = 1;
                    }, nullptr},
        /* The band of the first solved row reaches into the border: the
         * bordered band solver declines, the full solver must take over. */
        VariantCase{"PseudoFreeBandAllImagesButOne", [](BlockSpec &s) {
                        s.noControl = true;
                        s.exteriorMode = 4;
                        s.pseudoFreeAxis = 1;
                        s.order = ORDER_BLOCK;
                        s.interiorMode = 1;
                        // The base block has ten images, so a forced width of 9 is all images but
                        // one, which produces the case described above.
                        s.forceBand = 9;
                    }, nullptr},
        VariantCase{"OneImage", [](BlockSpec &s) {
                        // With one image no point can be intersected, so fixed control keeps its
                        // given coordinates. Convergence is required of this row in the noisy test
                        // but not in the noise-free one.
                        s.strips = 1;
                        s.imagesPerStrip = 1;
                    }, nullptr},
        VariantCase{"SingleStrip", [](BlockSpec &s) {
                        s.strips = 1;
                        s.imagesPerStrip = 6;
                    }, nullptr},
        VariantCase{"UnequalImageSigmas", [](BlockSpec &s) { s.imageNoiseYRatio = 1.6; }, nullptr},
        VariantCase{"ReportUnitsMicrons", [](BlockSpec &s) { s.reportUnits = 2; }, nullptr},
        VariantCase{"ReportUnitsMillimetres", [](BlockSpec &s) { s.reportUnits = 0; }, nullptr}),
    [](const ::testing::TestParamInfo<VariantCase> &info) { return std::string(info.param.name); });

} // namespace
