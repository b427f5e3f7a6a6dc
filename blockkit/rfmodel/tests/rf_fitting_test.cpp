// Least-squares fitting of rational functions and the derivation of the
// inverse pair from the forward pair, against frame cameras whose exact
// rational form is known.
#include "blockkit/rfmodel/rfunctions.h"
#include "blockkit/rfmodel/rfterms.h"
#include "blockkit/rfmodel/tests/support/rf_fixtures.h"
#include "host/hostcore/kerr_testctl.h"
#include "host/hostcore/kmsc_testctl.h"

#include <gtest/gtest.h>

#include <cmath>
#include <random>
#include <string>
#include <vector>

namespace {

using rftest::FrameCamera;
using rftest::Scene;

// Text of a report, with a fixed replacement for null so that a missing report shows as a text
// mismatch in the checks below.
std::string reportText(const Kerr_ErrorReport *err)
{
    return err ? kerr_ErrorReportText(err) : std::string("(no report)");
}

FrameCamera camera() { return rftest::frameCamera(900, 1100, 2500, 0.05, -0.08, 0.4, 9000, 4000, 4000); }

/* Ground points (normalised to [-1, 1] over the standard scene) and their
 * normalised image points. */
struct Points {
    // Parallel vectors: index i is the same point in all five, and add extends them together.
    // Their data pointers go straight to the fitting routines.
    std::vector<double> X, Y, Z, s, l;
    // Takes normalised ground coordinates, projects the real ones and stores the image position
    // normalised too. For example x = 0.5 is projected at 1500, and an image coordinate of 4400 is
    // stored as (4400 - 4000) / 4000 = 0.1.
    void add(const FrameCamera &cam, double x, double y, double z)
    {
        double ps, pl;
        rftest::project(cam, 1000 + 1000 * x, 1000 + 1000 * y, 100 + 100 * z, &ps, &pl);
        X.push_back(x);
        Y.push_back(y);
        Z.push_back(z);
        s.push_back((ps - 4000) / 4000);
        l.push_back((pl - 4000) / 4000);
    }
    int32_t n() const { return (int32_t)X.size(); }
};

// Builds per * per * 3 points, with the third coordinate at -1, 0 and 1. The spacing divides by
// per - 1, so per must be at least 2. With per = 6 that is 108 points at steps of 0.4.
Points gridPoints(const FrameCamera &cam, int per)
{
    Points p;
    for (int i = 0; i < per; i++)
        for (int j = 0; j < per; j++)
            for (int k = 0; k < 3; k++)
                p.add(cam, -1 + 2.0 * i / (per - 1), -1 + 2.0 * j / (per - 1), -1 + 1.0 * k);
    return p;
}

/* Evaluates an LSS coefficient vector (m numerator, m - 1 denominator). */
double evaluateFit(const double *k, double a, double b, double c, int order)
{
    int m = rftest::termCount(order);
    // The constant term of the denominator is fixed at 1 and not part of the solution vector.
    // Multiplying numerator and denominator by the same number leaves the ratio unchanged, so one
    // coefficient has to be pinned.
    double den[20] = {1.0};
    // Denominator entry i sits at m + i - 1. At order 1, m is 4 and entries 1 to 3 are k[4] to
    // k[6].
    for (int i = 1; i < m; i++) den[i] = k[m + i - 1];
    return rftest::naivePolynomial(k, a, b, c, order) / rftest::naivePolynomial(den, a, b, c, order);
}

TEST(RationalFunctionLSS, orderOneFitOfAFrameCameraIsExactOffTheGrid)
{
    FrameCamera cam = camera();
    Points grid = gridPoints(cam, 6);
    // Seven unknowns at order 1: four numerator coefficients and three free denominator
    // coefficients. Each image coordinate gets its own fit with its own denominator.
    double ks[7], kl[7], maxS = -1, rmsS = -1, maxL = -1, rmsL = -1;
    Kerr_ErrorReport *err = nullptr;
    kpho_RationalFunctionLSS(grid.s.data(), grid.X.data(), grid.Y.data(), grid.Z.data(), grid.n(), ks, &maxS, &rmsS, 1, &err);
    ASSERT_EQ(err, nullptr) << reportText(err);
    kpho_RationalFunctionLSS(grid.l.data(), grid.X.data(), grid.Y.data(), grid.Z.data(), grid.n(), kl, &maxL, &rmsL, 1, &err);
    ASSERT_EQ(err, nullptr) << reportText(err);
    // Residuals come back in the normalised units of the targets; times 4000 they are pixels. The
    // limit of 1e-6 pixels is 2.5e-10 in normalised units.
    EXPECT_LT(maxS * 4000, 1e-6) << "fit residual, pixels";
    EXPECT_LT(maxL * 4000, 1e-6) << "fit residual, pixels";
    EXPECT_LE(rmsS, maxS);
    std::mt19937 rng(41);
    // Stays inside the fitted range of -1 to 1, so the check interpolates between grid points and
    // does not extrapolate.
    std::uniform_real_distribution<double> u(-0.97, 0.97);
    Points check;
    for (int i = 0; i < 200; i++) check.add(cam, u(rng), u(rng), u(rng));
    double worst = 0;
    for (int i = 0; i < check.n(); i++) {
        double s = evaluateFit(ks, check.X[i], check.Y[i], check.Z[i], 1);
        double l = evaluateFit(kl, check.X[i], check.Y[i], check.Z[i], 1);
        // A frame camera's image coordinates are ratios of linear polynomials in the ground
        // coordinates, so the order 1 fit has the exact form and only rounding may remain between
        // the grid points.
        worst = fmax(worst, fmax(fabs(s - check.s[i]), fabs(l - check.l[i])) * 4000);
    }
    EXPECT_LT(worst, 1e-6) << "largest error at check points, pixels";
}

TEST(RationalFunctionLSS2D, orderOneJointFitOfAFrameCameraIsExactOffTheGrid)
{
    FrameCamera cam = camera();
    Points grid = gridPoints(cam, 5);
    // Eleven unknowns at order 1: k[0] to k[3] for the first numerator, k[4] to k[7] for the
    // second, k[8] to k[10] for the shared denominator.
    double k[11], maxX = -1, maxY = -1, rmsX = -1, rmsY = -1;
    Kerr_ErrorReport *err = nullptr;
    kpho_RationalFunctionLSS2D(grid.s.data(), grid.l.data(), grid.X.data(), grid.Y.data(), grid.Z.data(), grid.n(), k,
                               &maxX, &maxY, &rmsX, &rmsY, 1, &err);
    ASSERT_EQ(err, nullptr) << reportText(err);
    EXPECT_LT(fmax(maxX, maxY) * 4000, 1e-6);
    std::mt19937 rng(43);
    std::uniform_real_distribution<double> u(-0.97, 0.97);
    // The pinned constant 1 is put back in front of the three solved entries.
    double den[4] = {1.0, k[8], k[9], k[10]};
    double worst = 0;
    for (int i = 0; i < 200; i++) {
        Points c;
        c.add(cam, u(rng), u(rng), u(rng));
        double d = rftest::naivePolynomial(den, c.X[0], c.Y[0], c.Z[0], 1);
        double s = rftest::naivePolynomial(k, c.X[0], c.Y[0], c.Z[0], 1) / d;
        double l = rftest::naivePolynomial(k + 4, c.X[0], c.Y[0], c.Z[0], 1) / d;
        worst = fmax(worst, fmax(fabs(s - c.s[0]), fabs(l - c.l[0])) * 4000);
    }
    EXPECT_LT(worst, 1e-6) << "largest error at check points, pixels";
}

/* Random rational functions of orders 2 and 3 are recovered coefficient by
 * coefficient: numerator first, then denominator entries 1 .. m-1. */
TEST(RationalFunctionFits, recoverTheCoefficientsOfKnownFunctionsAtHigherOrders)
{
    std::mt19937 rng(61);
    // Small denominator coefficients keep the divisor away from zero. At order 2 the nine free
    // terms add up to at most 0.9 in size, so it stays at 0.1 or above.
    std::uniform_real_distribution<double> u(-1, 1), small(-0.1, 0.1);
    for (int order = 2; order <= 3; order++) {
        int m = rftest::termCount(order);
        double n1[20], n2[20], d[20];
        for (int k = 0; k < m; k++) {
            n1[k] = u(rng);
            n2[k] = u(rng);
            // The constant must be 1 here because the fits return denominators scaled that way;
            // with another constant the recovered coefficients would all differ by a common
            // factor.
            d[k] = k == 0 ? 1.0 : small(rng);
        }
        std::vector<double> a, b, c, tx, ty;
        // Well above the number of unknowns: at order 3 the single fit has 20 + 19 = 39 and the
        // joint fit 20 + 20 + 19 = 59.
        for (int i = 0; i < 300; i++) {
            a.push_back(u(rng));
            b.push_back(u(rng));
            c.push_back(u(rng));
            double den = rftest::naivePolynomial(d, a[i], b[i], c[i], order);
            tx.push_back(rftest::naivePolynomial(n1, a[i], b[i], c[i], order) / den);
            ty.push_back(rftest::naivePolynomial(n2, a[i], b[i], c[i], order) / den);
        }
        // Sized for the largest case, the joint fit at order 3 with 59 unknowns. The single fit
        // uses the leading part of the same array.
        double k[59], maxAbs, rms, maxY, rmsY;
        Kerr_ErrorReport *err = nullptr;
        kpho_RationalFunctionLSS(tx.data(), a.data(), b.data(), c.data(), 300, k, &maxAbs, &rms, order, &err);
        ASSERT_EQ(err, nullptr) << reportText(err);
        for (int i = 0; i < m; i++) EXPECT_NEAR(k[i], n1[i], 1e-8) << "order " << order << " numerator " << i;
        for (int i = 1; i < m; i++) EXPECT_NEAR(k[m + i - 1], d[i], 1e-8) << "order " << order << " denominator " << i;
        EXPECT_LT(maxAbs, 1e-9);
        kpho_RationalFunctionLSS2D(tx.data(), ty.data(), a.data(), b.data(), c.data(), 300, k, &maxAbs, &maxY, &rms,
                                   &rmsY, order, &err);
        ASSERT_EQ(err, nullptr) << reportText(err);
        for (int i = 0; i < m; i++) {
            EXPECT_NEAR(k[i], n1[i], 1e-8) << "order " << order << " first numerator " << i;
            EXPECT_NEAR(k[m + i], n2[i], 1e-8) << "order " << order << " second numerator " << i;
        }
        // The shared denominator follows both numerators, so entry i is at 2 * m + i - 1: at order
        // 3 entries 1 to 19 are k[40] to k[58].
        for (int i = 1; i < m; i++) EXPECT_NEAR(k[2 * m + i - 1], d[i], 1e-8) << "order " << order << " shared denominator " << i;
        EXPECT_LT(fmax(maxAbs, maxY), 1e-9);
    }
}

struct CountCase {
    bool joint;
    int order;
    int points;
    const char *text; /* null: the fit succeeds */
};

/* Order 1 has 7 unknowns alone and 11 with a shared denominator; order 0
 * fits as order 1; the joint fit counts points, not observations. */
TEST(RationalFunctionFits, pointCountThresholds)
{
    // Each order is tried at or just below its limit: 39 points for order 3 alone and 29 for the
    // joint fit at order 2. Ten points are too few for the joint fit although they supply 20
    // observations. The two routines word their message differently, by a full stop, and the
    // comparison is exact.
    const CountCase cases[] = {
        {false, 1, 6, "Not enough points"}, {false, 1, 7, nullptr},       {false, 0, 6, "Not enough points"},
        {false, 0, 7, nullptr},             {true, 1, 10, "Not enough points."}, {true, 1, 11, nullptr},
        {true, 2, 28, "Not enough points."}, {false, 3, 38, "Not enough points"},
    };
    FrameCamera cam = camera();
    std::mt19937 rng(5);
    std::uniform_real_distribution<double> u(-1, 1);
    for (const CountCase &c : cases) {
        Points p;
        for (int i = 0; i < c.points; i++) p.add(cam, u(rng), u(rng), u(rng));
        double k[59];
        // Marker for untouched coefficients, checked after failures and, past the last unknown,
        // after successes.
        for (double &v : k) v = 123.0;
        double m1 = 7, m2 = 7, r1 = 7, r2 = 7;
        Kerr_ErrorReport *err = nullptr;
        int64_t live = ktc_HeapLiveBlocks();
        if (c.joint)
            kpho_RationalFunctionLSS2D(p.s.data(), p.l.data(), p.X.data(), p.Y.data(), p.Z.data(), p.n(), k, &m1, &m2,
                                       &r1, &r2, c.order, &err);
        else
            kpho_RationalFunctionLSS(p.s.data(), p.X.data(), p.Y.data(), p.Z.data(), p.n(), k, &m1, &r1, c.order, &err);
        // Compared after successes and failures alike, and while a failure report may still be
        // held, so the report itself must not take up toolkit-heap blocks either.
        EXPECT_EQ(ktc_HeapLiveBlocks(), live);
        if (c.text) {
            EXPECT_EQ(reportText(err), c.text) << c.points << " points, order " << c.order;
            EXPECT_EQ(k[0], 123.0) << "coefficients written on failure";
            EXPECT_EQ(m1, 7.0) << "statistics written on failure";
        } else {
            EXPECT_EQ(err, nullptr) << c.points << " points: " << reportText(err);
            // With as many points as unknowns the fit passes through the points, so the residual
            // is only rounding.
            EXPECT_LT(m1, 1e-9) << "exact fit of " << c.points << " points";
            EXPECT_NE(k[0], 123.0);
            // Order 1 fills k[0] to k[6], or k[0] to k[10] in the joint fit. The next entry must
            // be untouched, also when order 0 was asked for.
            EXPECT_EQ(k[c.joint ? 11 : 7], 123.0) << "wrote past the unknowns of order 1";
        }
        kerr_DeleteErrorReportEx(&err);
    }
}

TEST(RationalFunctionFits, solverFailureAndMissingMemoryAreReported)
{
    /* Every point at one place: the normal matrix is singular. */
    std::vector<double> same(20, 0.5), t(20, 2.0);
    double k[59], m1, m2, r1, r2;
    Kerr_ErrorReport *err = nullptr;
    kpho_RationalFunctionLSS(t.data(), same.data(), same.data(), same.data(), 20, k, &m1, &r1, 1, &err);
    ASSERT_NE(err, nullptr);
    EXPECT_EQ(reportText(err), "kfga_SolveLinearEqs failed");
    // The fit adds its own report on top of the solver's, so the original cause can still be
    // reached through the chain.
    EXPECT_NE(kerr_ErrorReportPrevious(err), nullptr) << "solver report kept as previous link";
    kerr_DeleteErrorReportEx(&err);
    kpho_RationalFunctionLSS2D(t.data(), t.data(), same.data(), same.data(), same.data(), 20, k, &m1, &m2, &r1, &r2, 1,
                               &err);
    EXPECT_EQ(reportText(err), "Error from kfga_SolveLinearEqs.");
    kerr_DeleteErrorReportEx(&err);

    Points p = gridPoints(camera(), 4);
    int64_t live = ktc_HeapLiveBlocks();
    // The number of allocations is not assumed: n grows until the armed failure is no longer
    // reached. Twelve is only an upper bound for the loop.
    for (int n = 1; n <= 12; n++) {
        ktc_HeapFailAt(n);
        kpho_RationalFunctionLSS(p.s.data(), p.X.data(), p.Y.data(), p.Z.data(), p.n(), k, &m1, &r1, 1, &err);
        // Still pending means the fit made fewer than n allocations and ran through. This must be
        // read before the next line disarms the injection.
        bool pending = ktc_HeapFailPending();
        ktc_HeapFailAt(0);
        if (pending) break; /* every allocation of the fit has been failed once */
        EXPECT_EQ(reportText(err), "Not enough memory") << "allocation " << n;
        kerr_DeleteErrorReportEx(&err);
        EXPECT_EQ(ktc_HeapLiveBlocks(), live) << "allocation " << n;
    }
    kerr_DeleteErrorReportEx(&err);
    // For the joint fit only the first allocation is failed.
    ktc_HeapFailAt(1);
    kpho_RationalFunctionLSS2D(p.s.data(), p.l.data(), p.X.data(), p.Y.data(), p.Z.data(), p.n(), k, &m1, &m2, &r1, &r2, 1,
                               &err);
    ktc_HeapFailAt(0);
    EXPECT_EQ(reportText(err), "Not enough memory.");
    kerr_DeleteErrorReportEx(&err);
    EXPECT_EQ(ktc_HeapLiveBlocks(), live);
}

/* Inverse (X, Y) of a record at (s, l, Z), through a copy switched to the
 * inverse pair. */
void inverseAt(const RFunctions *rf, double s, double l, double Z, double *X, double *Y, Kerr_ErrorReport **err)
{
    // Works on a copy so that the direction and flags of the caller's record stay as the
    // derivation left them. The valid flag has to be set here because the derivation does not set
    // it, and evaluation refuses a pair without it.
    RFunctions *inv = kpho_RationalFunctionDuplicate(rf, nullptr);
    inv->ForwardTransform = 0;
    inv->validInverse = 1;
    kpho_RationalFunctionToXY(inv, s, l, Z, X, Y, err);
    kpho_RationalFunctionFree(inv, nullptr);
}

TEST(DeriveInverseFromForward, sharedDenominatorInverseOfAFrameCameraIsExact)
{
    FrameCamera cam = camera();
    Scene scene = rftest::standardScene();
    // Inverse order 2 is needed even for this simple camera. Solving the projection for the ground
    // position multiplies the height by the image coordinates, and such products are second-order
    // terms. Both coordinates share one divisor, so the shared form fits exactly.
    RFunctions *rf = rftest::forwardRecordFromCamera(cam, scene, 2, 2, 1);
    double rms = -1, max = -1;
    Kerr_ErrorReport *err = nullptr;
    // The three ranges span the ground volume, 0 to 2000 twice and 0 to 200 in height. The first 0
    // after the statistics switches the image window off.
    kpho_RationalFunctionDeriveInverseFromForward(rf, 0, 2000, 0, 2000, 0, 200, &rms, &max, 0, 0, 0, 0, 0, &err);
    ASSERT_EQ(err, nullptr) << reportText(err);
    EXPECT_EQ(rf->SameInverseDenominator, 1);
    EXPECT_EQ(rf->validInverse, 0) << "the derivation leaves the flag to the caller";
    EXPECT_EQ(rf->xDenominator.values[0], 1.0);
    // The joint fit solves one denominator, and it is stored in both arrays: ten entries at order
    // 2, with the constant 1 in front.
    for (int k = 1; k < 10; k++) EXPECT_EQ(rf->xDenominator.values[k], rf->yDenominator.values[k]) << "entry " << k;
    EXPECT_LT(max, 1e-6) << "metres";
    EXPECT_LE(rms, max + 1e-15);
    std::mt19937 rng(77);
    std::uniform_real_distribution<double> g(30, 1970), h(5, 195);
    for (int i = 0; i < 100; i++) {
        double X = g(rng), Y = g(rng), Z = h(rng), s, l, x, y;
        // The image position comes from the camera itself, so this checks forward and inverse
        // against the true geometry and not just against each other.
        rftest::project(cam, X, Y, Z, &s, &l);
        inverseAt(rf, s, l, Z, &x, &y, &err);
        ASSERT_EQ(err, nullptr) << reportText(err);
        EXPECT_NEAR(x, X, 1e-6);
        EXPECT_NEAR(y, Y, 1e-6);
    }
    kpho_RationalFunctionFree(rf, nullptr);
}

TEST(DeriveInverseFromForward, differentInverseOrdersClearTheSharedDenominatorFlag)
{
    FrameCamera cam = camera();
    Scene scene = rftest::standardScene();
    RFunctions *rf = rftest::wobblyForwardRecord(cam, scene, 2e-4, 9, 2, 3, 0);
    rf->SameInverseDenominator = 1; /* set afterwards: creation would equalise the orders */
    double rms = -1, max = -1;
    Kerr_ErrorReport *err = nullptr;
    kpho_RationalFunctionDeriveInverseFromForward(rf, 0, 2000, 0, 2000, 0, 200, &rms, &max, 0, 0, 0, 0, 0, &err);
    ASSERT_EQ(err, nullptr) << reportText(err);
    // Functions of orders 2 and 3 cannot share one denominator array, so the flag is cleared and
    // each gets its own fit; the requested orders are kept.
    EXPECT_EQ(rf->SameInverseDenominator, 0);
    EXPECT_EQ(rf->MapxOrder, 2);
    EXPECT_EQ(rf->MapyOrder, 3);
    EXPECT_GT(max, 0.0);
    EXPECT_LT(max, 5.0) << "metres";
    /* The reported maximum holds on the grid the fit saw. */
    double worst = 0;
    // Eleven by eleven by five points, at steps of 200, 200 and 50, which is 605 in all.
    for (int i = 0; i <= 10; i++)
        for (int j = 0; j <= 10; j++)
            for (int k = 0; k <= 4; k++) {
                double X = 200.0 * i, Y = 200.0 * j, Z = 50.0 * k, s, l, x, y;
                // Uses the record's own forward pair and not the camera, because the derivation
                // fits against that pair. The difference left is the error of the inverse alone.
                kpho_RationalFunctionToXY(rf, X, Y, Z, &s, &l, nullptr);
                inverseAt(rf, s, l, Z, &x, &y, &err);
                ASSERT_EQ(err, nullptr);
                worst = fmax(worst, fmax(fabs(x - X), fabs(y - Y)));
            }
    // The maximum is taken per coordinate, not as a distance in the plane, and in raw ground
    // units; the comparison holds only with the same convention.
    EXPECT_NEAR(worst, max, 1e-6 * fmax(1.0, max));
    kpho_RationalFunctionFree(rf, nullptr);
}

TEST(DeriveInverseFromForward, aWindowKeepsOnlyGridPointsInsideIt)
{
    FrameCamera cam = camera();
    Scene scene = rftest::standardScene();
    RFunctions *full = rftest::wobblyForwardRecord(cam, scene, 2e-4, 4, 1, 1, 0);
    // Copied before the first derivation, so both runs start from the same forward pair and differ
    // only in the window.
    RFunctions *windowed = kpho_RationalFunctionDuplicate(full, nullptr);
    double rmsFull, maxFull, rmsWin, maxWin;
    Kerr_ErrorReport *err = nullptr;
    kpho_RationalFunctionDeriveInverseFromForward(full, 0, 2000, 0, 2000, 0, 200, &rmsFull, &maxFull, 0, 0, 0, 0, 0, &err);
    ASSERT_EQ(err, nullptr) << reportText(err);
    /* The window holds roughly the middle of the image. */
    kpho_RationalFunctionDeriveInverseFromForward(windowed, 0, 2000, 0, 2000, 0, 200, &rmsWin, &maxWin, 1, 2000, 6000,
                                                  2000, 6000, &err);
    ASSERT_EQ(err, nullptr) << reportText(err);
    /* The windowed fit sees fewer points, so it differs from the full one
     * and fits its own points no worse. */
    EXPECT_NE(full->xNumerator.values[1], windowed->xNumerator.values[1]);
    EXPECT_LE(maxWin, maxFull);
    kpho_RationalFunctionFree(full, nullptr);
    kpho_RationalFunctionFree(windowed, nullptr);
}

TEST(DeriveInverseFromForward, refusesBadRecordsAndTooSmallWindows)
{
    FrameCamera cam = camera();
    Scene scene = rftest::standardScene();
    RFunctions *rf = rftest::forwardRecordFromCamera(cam, scene, 1, 1, 0);
    RFunctions *inverseOnly = kpho_RationalFunctionDuplicate(rf, nullptr);
    // Each variant spoils exactly one condition, so the reported text can be traced to that
    // condition.
    inverseOnly->ForwardTransform = 0;
    // The inverse orders are 0 and 1; one order below 1 is enough for the record to be refused.
    RFunctions *orderZero = rftest::forwardRecordFromCamera(cam, scene, 0, 1, 0);
    RFunctions *invalid = kpho_RationalFunctionDuplicate(rf, nullptr);
    invalid->validForward = 0;
    struct Case {
        const char *name;
        RFunctions *rf;
        int window;
        const char *text;
    };
    // The first three are refused at the entry check. The last two get past it and fail in a
    // routine called on the way, whose name then appears in the text. The window case needs at
    // least 7 points for an order 1 fit.
    const Case cases[] = {
        {"null record", nullptr, 0, "Input rational function structure is not correct."},
        {"image-to-ground record", inverseOnly, 0, "Input rational function structure is not correct."},
        {"inverse order 0", orderZero, 0, "Input rational function structure is not correct."},
        {"forward pair not valid", invalid, 0, "kpho_RationalFunctionToXY failed"},
        {"window keeps too few points", rf, 1, "kpho_RationalFunctionLSS failed"},
    };
    for (const Case &c : cases) {
        double rms = -1, max = -1;
        Kerr_ErrorReport *err = nullptr;
        int64_t live = ktc_HeapLiveBlocks();
        /* The window is a 400-pixel square near the image centre. */
        kpho_RationalFunctionDeriveInverseFromForward(c.rf, 0, 2000, 0, 2000, 0, 200, &rms, &max, c.window, 3800, 4200,
                                                      3800, 4200, &err);
        EXPECT_EQ(reportText(err), c.text) << c.name;
        // Checked for late failures too, where the derivation has already begun its work and must
        // hand back what it took.
        EXPECT_EQ(ktc_HeapLiveBlocks(), live) << c.name;
        kerr_DeleteErrorReportEx(&err);
    }
    kpho_RationalFunctionFree(rf, nullptr);
    kpho_RationalFunctionFree(inverseOnly, nullptr);
    kpho_RationalFunctionFree(orderZero, nullptr);
    kpho_RationalFunctionFree(invalid, nullptr);
}

TEST(RFDeriveFromRFAndMap, refusesAnImageToGroundRecord)
{
    FrameCamera cam = camera();
    Scene scene = rftest::standardScene();
    RFunctions *rf = rftest::forwardRecordFromCamera(cam, scene, 1, 1, 0);
    rf->ForwardTransform = 0;
    // The inverse pair is marked valid, so the direction of the record is the remaining reason for
    // the refusal.
    rf->validInverse = 1;
    double a = -1, b = -1, c = -1, d = -1;
    Kerr_ErrorReport *err = nullptr;
    int64_t live = ktc_HeapLiveBlocks();
    RFunctions *out = kpho_RFDeriveFromRFAndMap(rf, nullptr, "meters", "meters", nullptr, "feet", "feet", 0, 2000, 0,
                                                2000, 0, 200, &a, &b, &c, &d, 0, 0, 0, 0, 0, &err);
    // On refusal no record is returned, so there is nothing for the caller to free except the
    // report.
    EXPECT_EQ(out, nullptr);
    EXPECT_EQ(reportText(err), "Input rational function structure is not correct.");
    EXPECT_EQ(ktc_HeapLiveBlocks(), live);
    kerr_DeleteErrorReportEx(&err);
    kpho_RationalFunctionFree(rf, nullptr);
}

} // namespace
