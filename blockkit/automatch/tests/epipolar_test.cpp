// Epipolar filtering and projective refinement on two known cameras over
// relief: the true epipolar matrix recovered from noise-free matches, blunders
// removed with few good pairs lost and the standard error in the noise band;
// the small counts (7, 8, 9, 10 pairs), the final check, a pair turned by 90
// degrees, 12 000-pixel coordinates, flat terrain where F is undetermined,
// and the projective refinement after it.
#include "blockkit/automatch/stages.h"
#include "host/hostcore/kerr_testctl.h"
#include "host/hostcore/kmsc.h"
#include "host/hostcore/kmsc_testctl.h"

#include <gtest/gtest.h>

#include <cmath>
#include <random>
#include <string>
#include <vector>

struct Camera {
    double C[3];    /* centre, metres */
    double R[3][3]; /* world to camera; camera z towards the ground */
    double f, cx, cy; /* pixels */
};

static void mul3(const double A[3][3], const double B[3][3], double out[3][3])
{
    for (int i = 0; i < 3; i++)
        for (int j = 0; j < 3; j++) {
            out[i][j] = 0;
            for (int k = 0; k < 3; k++) out[i][j] += A[i][k] * B[k][j];
        }
}

/* A camera looking down, turned by kappa about its axis and tilted by
 * omega and phi. */
static Camera camera(double X, double Y, double Z, double omega, double phi, double kappa, double f, double size)
{
    Camera c;
    c.C[0] = X;
    c.C[1] = Y;
    c.C[2] = Z;
    const double down[3][3] = {{1, 0, 0}, {0, -1, 0}, {0, 0, -1}};
    const double rx[3][3] = {{1, 0, 0}, {0, std::cos(omega), -std::sin(omega)}, {0, std::sin(omega), std::cos(omega)}};
    const double ry[3][3] = {{std::cos(phi), 0, std::sin(phi)}, {0, 1, 0}, {-std::sin(phi), 0, std::cos(phi)}};
    const double rz[3][3] = {{std::cos(kappa), -std::sin(kappa), 0}, {std::sin(kappa), std::cos(kappa), 0}, {0, 0, 1}};
    double t1[3][3], t2[3][3];
    mul3(rx, down, t1);
    mul3(ry, t1, t2);
    mul3(rz, t2, c.R);
    c.f = f;
    c.cx = c.cy = size / 2;
    return c;
}

static void project(const Camera &c, const double X[3], double *x, double *y)
{
    double d[3] = {X[0] - c.C[0], X[1] - c.C[1], X[2] - c.C[2]}, P[3];
    for (int i = 0; i < 3; i++) P[i] = c.R[i][0] * d[0] + c.R[i][1] * d[1] + c.R[i][2] * d[2];
    *x = c.cx + c.f * P[0] / P[2];
    *y = c.cy + c.f * P[1] / P[2];
}

/* F with (xL, yL, 1) F (xR, yR, 1)^T = 0: K^-T [t]x R K^-1 for
 * P_L = R P_R + t. */
static void trueF(const Camera &L, const Camera &Rc, double F[3][3])
{
    double Rrel[3][3], RrT[3][3];
    for (int i = 0; i < 3; i++)
        for (int j = 0; j < 3; j++) RrT[i][j] = Rc.R[j][i];
    mul3(L.R, RrT, Rrel);
    double d[3] = {Rc.C[0] - L.C[0], Rc.C[1] - L.C[1], Rc.C[2] - L.C[2]}, t[3];
    for (int i = 0; i < 3; i++) t[i] = L.R[i][0] * d[0] + L.R[i][1] * d[1] + L.R[i][2] * d[2];
    const double tx[3][3] = {{0, -t[2], t[1]}, {t[2], 0, -t[0]}, {-t[1], t[0], 0}};
    double E[3][3];
    mul3(tx, Rrel, E);
    auto Kinv = [](const Camera &c, double K[3][3]) {
        double k[3][3] = {{1 / c.f, 0, -c.cx / c.f}, {0, 1 / c.f, -c.cy / c.f}, {0, 0, 1}};
        for (int i = 0; i < 3; i++)
            for (int j = 0; j < 3; j++) K[i][j] = k[i][j];
    };
    double KL[3][3], KR[3][3], KLT[3][3], tmp[3][3];
    Kinv(L, KL);
    Kinv(Rc, KR);
    for (int i = 0; i < 3; i++)
        for (int j = 0; j < 3; j++) KLT[i][j] = KL[j][i];
    mul3(KLT, E, tmp);
    mul3(tmp, KR, F);
}

/* A left and a right image with `n` matched features in slot 0 at `level`. */
struct Pair {
    TieMatchImage left = {}, right = {};
    int32_t level = 0;
    std::vector<bool> blunder;

    Pair(int32_t n, int32_t lvl) : level(lvl)
    {
        for (TieMatchImage *im : {&left, &right}) {
            im->FeatureCount[level] = n;
            im->Features[level] = (TieFeature *)kmsc_HeapMalloc(sizeof(TieFeature) * (size_t)(n + 1));
            for (int32_t k = 0; k <= n; k++) im->Features[level][k] = TieFeature{};
        }
        left.MatchCount[0] = n;
        blunder.assign((size_t)n + 1, false);
    }
    ~Pair()
    {
        kmsc_HeapFree(left.Features[level]);
        kmsc_HeapFree(right.Features[level]);
    }
    int32_t matched() const
    {
        int32_t m = 0;
        for (int32_t k = 1; k <= left.FeatureCount[level]; k++) m += left.Features[level][k].Match[0] != 0;
        return m;
    }
};

/* Fills the pair from ground points over relief seen by two cameras; the
 * right features are stored in reverse order so that the matches are not
 * the identity. */
static void observe(Pair &p, const Camera &L, const Camera &R, std::mt19937 &rng, double relief, double noise,
                    double blunderShare, double extent)
{
    std::uniform_real_distribution<double> u(0, 1);
    std::normal_distribution<double> g(0, 1);
    const int32_t n = p.left.FeatureCount[p.level];
    const double scale = std::ldexp(1.0, -p.level);
    for (int32_t k = 1; k <= n; k++) {
        double xl, yl, xr, yr;
        for (;;) {
            double X[3] = {L.C[0] + (u(rng) - 0.5) * extent, L.C[1] + (u(rng) - 0.5) * extent, relief * u(rng)};
            project(L, X, &xl, &yl);
            project(R, X, &xr, &yr);
            if (xl > 0 && yl > 0 && xr > 0 && yr > 0 && xl < 2 * L.cx && yl < 2 * L.cy && xr < 2 * R.cx &&
                yr < 2 * R.cy)
                break;
        }
        xl += noise * g(rng);
        yl += noise * g(rng);
        xr += noise * g(rng);
        yr += noise * g(rng);
        if (u(rng) < blunderShare) {
            double size = 5 + 45 * u(rng), a = u(rng) * 6.283185307179586;
            /* off the epipolar line (along x for these bases) by at least half the size */
            if (std::fabs(std::sin(a)) < 0.5) a = std::copysign(std::asin(0.5 + 0.5 * u(rng)), std::sin(a) + 1e-9);
            xr += size * std::cos(a);
            yr += size * std::sin(a);
            p.blunder[(size_t)k] = true;
        }
        int32_t j = n + 1 - k;
        p.left.Features[p.level][k].X = (float)(xl * scale);
        p.left.Features[p.level][k].Y = (float)(yl * scale);
        p.right.Features[p.level][j].X = (float)(xr * scale);
        p.right.Features[p.level][j].Y = (float)(yr * scale);
        p.left.Features[p.level][k].Match[0] = j;
    }
}

/* Largest |uL' F uR| / (|uL| |F| |uR|) over the pair's noise-free matches. */
static double relativeResidual(const Pair &p, const float A[9])
{
    double norm = 0, worst = 0;
    for (int i = 0; i < 9; i++) norm += (double)A[i] * A[i];
    norm = std::sqrt(norm);
    for (int32_t k = 1; k <= p.left.FeatureCount[p.level]; k++) {
        const TieFeature &l = p.left.Features[p.level][k];
        if (l.Match[0] == 0) continue;
        const TieFeature &r = p.right.Features[p.level][l.Match[0]];
        double uL[3] = {l.X, l.Y, 1}, uR[3] = {r.X, r.Y, 1}, s = 0;
        for (int i = 0; i < 3; i++)
            for (int j = 0; j < 3; j++) s += uL[i] * A[i * 3 + j] * uR[j];
        double nl = std::sqrt(uL[0] * uL[0] + uL[1] * uL[1] + 1), nr = std::sqrt(uR[0] * uR[0] + uR[1] * uR[1] + 1);
        worst = std::max(worst, std::fabs(s) / (nl * norm * nr));
    }
    return worst;
}

static int32_t notInversibleWarnings()
{
    int32_t n = 0;
    for (int32_t i = 0; i < ktc_PrintedReportCount(); i++)
        if (std::string(ktc_PrintedReportText(i)).find("Normal matrix is not inversible!") != std::string::npos) n++;
    return n;
}

/* Two 1 000-pixel frames 600 m above relief of 150 m, 240 m apart along x,
 * slightly tilted and turned. */
static void standardCameras(Camera &L, Camera &R, double size = 1000, double f = 1000)
{
    L = camera(0, 0, 600, 0.01, -0.02, 0.03, f, size);
    R = camera(240, 10, 610, -0.015, 0.01, 0.05, f, size);
}

TEST(EpipoLine, recoversTheTrueMatrixFromNoiseFreeMatches)
{
    Camera L, R;
    standardCameras(L, R);
    std::mt19937 rng(3);
    Pair p(60, 0);
    observe(p, L, R, rng, 150, 0, 0, 500);
    ktc_PrintedReportsQuiet(1);
    ktc_PrintedReportsClear();
    int64_t live = ktc_HeapLiveBlocks();
    Kerr_ErrorReport *err = nullptr;
    EpipoLine(&p.left, &p.right, 0, 0, 0, 0, &err);
    ASSERT_EQ(err, nullptr);
    EXPECT_EQ(ktc_HeapLiveBlocks(), live);
    EXPECT_EQ(notInversibleWarnings(), 0);
    EXPECT_EQ(p.matched(), 60);
    EXPECT_EQ(p.left.MatchCount[0], 60);
    const TiePairOrientation &o = p.left.PairOrientation[0];
    EXPECT_LT(o.Mse, 1e-3) << "float coordinates are all the noise there is";
    EXPECT_GE(o.Mse, 0.0f);
    EXPECT_LT(relativeResidual(p, o.A), 1e-6);
    /* against the true matrix, normalised as the condition is (F[2][1] = 1 for
     * a base along x) and with entries weighted by the coordinate size */
    double F[3][3];
    trueF(L, R, F);
    EXPECT_EQ(o.A[7], 1.0f);
    const double w[3] = {1000, 1000, 1};
    double largest = 0;
    for (int i = 0; i < 3; i++)
        for (int j = 0; j < 3; j++) largest = std::max(largest, std::fabs(F[i][j] / F[2][1]) * w[i] * w[j]);
    for (int i = 0; i < 3; i++)
        for (int j = 0; j < 3; j++)
            EXPECT_NEAR(o.A[i * 3 + j] * w[i] * w[j], F[i][j] / F[2][1] * w[i] * w[j], 1e-5 * largest) << i << j;
    ktc_PrintedReportsClear();
}

/* 10 % blunders of 5 to 50 pixels among matches of 0.2-pixel noise, over
 * eight seeded blocks: every blunder goes, fewer than 1 % of the good pairs
 * with them (the test at 8.3 alone drops about 0.4 % of normal errors). */
TEST(EpipoLine, removesBlundersAndFewGoodPairs)
{
    Camera L, R;
    standardCameras(L, R);
    const int32_t n = 400;
    const double noise = 0.2;
    int32_t good = 0, goodLost = 0;
    for (uint32_t seed = 1; seed <= 8; seed++) {
        std::mt19937 rng(seed);
        Pair p(n, 0);
        observe(p, L, R, rng, 150, noise, 0.10, 500);
        Kerr_ErrorReport *err = nullptr;
        EpipoLine(&p.left, &p.right, 0, 0, 0, 0, &err);
        ASSERT_EQ(err, nullptr);
        int32_t blunders = 0, blundersLeft = 0;
        for (int32_t k = 1; k <= n; k++) {
            bool kept = p.left.Features[0][k].Match[0] != 0;
            if (p.blunder[(size_t)k]) {
                blunders++;
                blundersLeft += kept;
            } else {
                good++;
                goodLost += !kept;
            }
        }
        EXPECT_GT(blunders, 20) << "seed " << seed;
        EXPECT_EQ(blundersLeft, 0) << "of " << blunders << ", seed " << seed;
        EXPECT_EQ(p.left.MatchCount[0], p.matched());
        /* the condition's observation is a difference of two coordinates */
        const double band = noise * std::sqrt(2.0);
        EXPECT_GT(p.left.PairOrientation[0].Mse, 0.7 * band) << "seed " << seed;
        EXPECT_LT(p.left.PairOrientation[0].Mse, 1.3 * band) << "seed " << seed;
    }
    EXPECT_LT(goodLost, good / 100.0) << goodLost << " of " << good;
}


struct CountCase {
    int32_t pairs;
    int16_t final;
    bool written;
    float mse; /* -1: exact; 0: unchanged; 1: a standard error */
};

class SmallCounts : public ::testing::TestWithParam<CountCase> {};

TEST_P(SmallCounts, followTheRulesOfFewPairs)
{
    const CountCase c = GetParam();
    Camera L, R;
    standardCameras(L, R);
    std::mt19937 rng(40 + (uint32_t)c.pairs);
    Pair p(c.pairs, 1);
    observe(p, L, R, rng, 150, 0.1, 0, 500);
    /* one gross error that a robust fit with redundancy would remove */
    p.right.Features[1][c.pairs].Y += 40;
    for (int i = 0; i < 9; i++) p.left.PairOrientation[0].A[i] = 99;
    p.left.PairOrientation[0].Mse = 0;
    Kerr_ErrorReport *err = nullptr;
    EpipoLine(&p.left, &p.right, 0, 1, 0, c.final, &err);
    ASSERT_EQ(err, nullptr);
    const TiePairOrientation &o = p.left.PairOrientation[0];
    EXPECT_EQ(p.matched(), c.pairs) << "nothing rejected";
    EXPECT_EQ(p.left.MatchCount[0], c.pairs);
    EXPECT_EQ(o.A[0] != 99.0f, c.written);
    if (c.mse < 0)
        EXPECT_EQ(o.Mse, -1.0f);
    else if (c.mse == 0)
        EXPECT_EQ(o.Mse, 0.0f);
    else
        EXPECT_GT(o.Mse, 0.0f);
    if (c.written && c.mse < 0) {
        EXPECT_LT(relativeResidual(p, o.A), 1e-5) << "eight pairs are fitted exactly";
    }
}

INSTANTIATE_TEST_SUITE_P(Cases, SmallCounts,
                         ::testing::Values(CountCase{7, 0, false, 0}, CountCase{8, 0, true, -1},
                                           CountCase{9, 0, true, 1}, CountCase{9, 1, false, 0},
                                           CountCase{10, 1, true, 1}, CountCase{30, 1, true, 1},
                                           CountCase{5, 1, false, 0}));

TEST(EpipoLine, tenPairsIterate)
{
    Camera L, R;
    standardCameras(L, R);
    std::mt19937 rng(77);
    Pair p(10, 0);
    observe(p, L, R, rng, 150, 0.05, 0, 500);
    Kerr_ErrorReport *err = nullptr;
    EpipoLine(&p.left, &p.right, 0, 0, 0, 0, &err);
    ASSERT_EQ(err, nullptr);
    EXPECT_GT(p.left.PairOrientation[0].Mse, 0.0f);
    EXPECT_LT(p.left.PairOrientation[0].Mse, 0.5f);
    EXPECT_GE(p.matched(), 9);
}

struct TurnCase {
    const char *name;
    double kappa;   /* of the right frame */
    int expectedOne; /* index of A that the form fixes to 1 */
};

class NinetyDegrees : public ::testing::TestWithParam<TurnCase> {};

/* Frames turned by 90 degrees against each other: the approximate affine
 * says so (theta near pi / 2), and its constants say along which axis the
 * shift lies: mainly along x gives l = xL - xR (F[2][0] = 1), mainly along
 * y the other form (F[2][1] = 1). */
TEST_P(NinetyDegrees, chooseTheFormOfTheCondition)
{
    const TurnCase c = GetParam();
    Camera L = camera(0, 0, 600, 0.01, -0.02, 0.0, 1000, 1000);
    Camera R = camera(240, 10, 605, -0.01, 0.01, c.kappa, 1000, 1000);
    std::mt19937 rng(5);
    Pair p(80, 0);
    observe(p, L, R, rng, 150, 0, 0, 450);
    Kerr_ErrorReport *err = nullptr;
    EpipoLine(&p.left, &p.right, 0, 0, 0, 0, &err);
    ASSERT_EQ(err, nullptr);
    const TiePairOrientation &o = p.left.PairOrientation[0];
    EXPECT_EQ(o.A[c.expectedOne], 1.0f);
    EXPECT_NE(o.A[c.expectedOne == 6 ? 7 : 6], 1.0f);
    EXPECT_LT(relativeResidual(p, o.A), 1e-6);
    EXPECT_EQ(p.matched(), 80);
}

/* A base of about 400 pixels along x: with the right frame turned by -90
 * degrees xL is about 1 400 - yR and yL about xR - 17 (the shift along x);
 * turned by +90 degrees xL is about yR + 400 and yL about 983 - xR. */
INSTANTIATE_TEST_SUITE_P(Cases, NinetyDegrees,
                         ::testing::Values(TurnCase{"shiftAlongX", -1.5708, 6}, TurnCase{"shiftAlongY", 1.5708, 7}),
                         [](const ::testing::TestParamInfo<TurnCase> &i) { return std::string(i.param.name); });

TEST(EpipoLine, levelZeroCoordinatesOfLargeImagesAreInversible)
{
    Camera L, R;
    standardCameras(L, R, 12000, 12000);
    std::mt19937 rng(8);
    Pair p(200, 0);
    observe(p, L, R, rng, 150, 0.3, 0.05, 500);
    ktc_PrintedReportsQuiet(1);
    ktc_PrintedReportsClear();
    Kerr_ErrorReport *err = nullptr;
    EpipoLine(&p.left, &p.right, 0, 0, 0, 0, &err);
    ASSERT_EQ(err, nullptr);
    EXPECT_EQ(notInversibleWarnings(), 0);
    EXPECT_GT(p.left.PairOrientation[0].Mse, 0.2f);
    EXPECT_LT(p.left.PairOrientation[0].Mse, 0.6f);
    int32_t blundersLeft = 0;
    for (int32_t k = 1; k <= 200; k++) blundersLeft += p.blunder[(size_t)k] && p.left.Features[0][k].Match[0] != 0;
    EXPECT_EQ(blundersLeft, 0);
    ktc_PrintedReportsClear();
}

TEST(EpipoLine, flatTerrainLeavesThePairAndRefinePersRemovesBlunders)
{
    Camera L = camera(0, 0, 600, 0, 0, 0, 1000, 1000);
    Camera R = camera(240, 0, 600, 0, 0, 0, 1000, 1000);
    std::mt19937 rng(12);
    Pair p(120, 0);
    observe(p, L, R, rng, 0, 0, 0.1, 500);
    int32_t before = p.matched();
    p.left.PairOrientation[0].Mse = 0;
    ktc_PrintedReportsQuiet(1);
    ktc_PrintedReportsClear();
    Kerr_ErrorReport *err = nullptr;
    EpipoLine(&p.left, &p.right, 0, 0, 0, 0, &err);
    EXPECT_EQ(err, nullptr) << "a singular normal matrix is a warning, not a failure";
    EXPECT_EQ(p.matched(), before);
    EXPECT_EQ(p.left.PairOrientation[0].Mse, 0.0f) << "not written";
    ASSERT_EQ(notInversibleWarnings(), 1);
    EXPECT_NE(std::string(ktc_PrintedReportText(0)).find("num=120"), std::string::npos);
    EXPECT_EQ(ktc_PrintedReportMode(0), 0);
    ktc_PrintedReportsClear();

    RefinePers(&p.left, &p.right, 0, 0, 0, &err);
    ASSERT_EQ(err, nullptr);
    int32_t blundersLeft = 0, goodLost = 0;
    for (int32_t k = 1; k <= 120; k++) {
        bool kept = p.left.Features[0][k].Match[0] != 0;
        blundersLeft += p.blunder[(size_t)k] && kept;
        goodLost += !p.blunder[(size_t)k] && !kept;
    }
    EXPECT_EQ(blundersLeft, 0);
    EXPECT_EQ(goodLost, 0);
    EXPECT_EQ(p.left.MatchCount[0], p.matched());
    EXPECT_EQ(notInversibleWarnings(), 0);
}

TEST(RefinePers, needsSixPairs)
{
    Camera L = camera(0, 0, 600, 0, 0, 0, 1000, 1000);
    Camera R = camera(200, 0, 600, 0, 0, 0.1, 1000, 1000);
    for (int32_t n : {5, 6}) {
        std::mt19937 rng(21);
        Pair p(n, 2);
        observe(p, L, R, rng, 0, 0, 0, 400);
        p.right.Features[2][1].X += 30; /* a blunder */
        ktc_PrintedReportsQuiet(1);
        ktc_PrintedReportsClear();
        Kerr_ErrorReport *err = nullptr;
        RefinePers(&p.left, &p.right, 0, 2, 0, &err);
        ASSERT_EQ(err, nullptr);
        if (n == 5) {
            EXPECT_EQ(p.matched(), 5) << "five pairs: nothing happens";
            EXPECT_EQ(p.left.MatchCount[0], 5);
        } else {
            EXPECT_EQ(notInversibleWarnings(), 0) << "six pairs give a solution";
            EXPECT_EQ(p.left.MatchCount[0], p.matched());
        }
        ktc_PrintedReportsClear();
    }
}

TEST(EpipolarStages, aPairRejectedByTheEpipolarStageIsNotSeenByTheRefinement)
{
    Camera L, R;
    standardCameras(L, R);
    std::mt19937 rng(31);
    Pair p(150, 0);
    observe(p, L, R, rng, 20, 0.2, 0.1, 500);
    Kerr_ErrorReport *err = nullptr;
    EpipoLine(&p.left, &p.right, 0, 0, 0, 0, &err);
    ASSERT_EQ(err, nullptr);
    int32_t afterEpipolar = p.matched();
    EXPECT_LT(afterEpipolar, 150);
    EXPECT_EQ(p.left.MatchCount[0], afterEpipolar);
    RefinePers(&p.left, &p.right, 0, 0, 0, &err);
    ASSERT_EQ(err, nullptr);
    EXPECT_LE(p.matched(), afterEpipolar);
    EXPECT_EQ(p.left.MatchCount[0], p.matched()) << "each rejection counted once";
}

TEST(EpipoLine, allRightPointsOnOneLineLeaveThePair)
{
    Pair p(12, 0);
    for (int32_t k = 1; k <= 12; k++) {
        p.left.Features[0][k] = TieFeature{(float)(10 * k), (float)(5 * k + (k % 3)), 0, 0, {k, 0, 0, 0}, 0, 0, 0};
        p.right.Features[0][k] = TieFeature{(float)(10 * k), 50.0f, 0, 0, {0, 0, 0, 0}, 0, 0, 0};
    }
    p.left.PairOrientation[0].Mse = 0;
    Kerr_ErrorReport *err = nullptr;
    EpipoLine(&p.left, &p.right, 0, 0, 0, 0, &err);
    EXPECT_EQ(err, nullptr);
    EXPECT_EQ(p.matched(), 12);
    EXPECT_EQ(p.left.PairOrientation[0].Mse, 0.0f);
}

TEST(EpipolarStages, anExhaustedHeapIsReported)
{
    Camera L, R;
    standardCameras(L, R);
    std::mt19937 rng(2);
    Pair p(20, 0);
    observe(p, L, R, rng, 150, 0.1, 0, 500);
    Kerr_ErrorReport *err = nullptr;
    ktc_HeapFailAt(1);
    EpipoLine(&p.left, &p.right, 0, 0, 0, 0, &err);
    ASSERT_NE(err, nullptr);
    EXPECT_STREQ(kerr_ErrorReportText(err), "Not enough memory for epipolar line condition");
    EXPECT_STREQ(kerr_ErrorReportFunction(err), "EpipoLine");
    kerr_DeleteErrorReportEx(&err);
    ktc_HeapFailAt(1);
    RefinePers(&p.left, &p.right, 0, 0, 0, &err);
    ASSERT_NE(err, nullptr);
    EXPECT_STREQ(kerr_ErrorReportText(err), "Not enough memory for RefinePers!");
    kerr_DeleteErrorReportEx(&err);
    EXPECT_EQ(p.matched(), 20);
}
