/*
 * Space resection and forward intersection against constructed truth: images
 * with known orientation over known ground points, projected through the
 * collinearity model written independently in the test generator.
 */
#include "camera/triangulation/tri_resection.h"
#include "camera/triangulation/tri_rotation.h"
#include "demo/synthetic/block_generator.h"
#include "host/hostcore/kmsc.h"
#include "host/hostcore/kmsc_testctl.h"
#include "host/hostcore/kstr.h"

#include <gtest/gtest.h>

#include <algorithm>
#include <cmath>
#include <cstring>
#include <vector>

namespace {

void *zeroed(size_t bytes)
{
    void *p = kmsc_HeapMalloc(bytes);
    memset(p, 0, bytes);
    return p;
}

/* Film point of ground point P on an image of parameters p (Xs Ys Zs a0 a1 a2 f xo yo). */
void project(const double p[9], int16_t code, const double P[3], double *x, double *y)
{
    double R[9];
    truthRotation(p + 3, code, R);
    const double D[3] = {P[0] - p[0], P[1] - p[1], P[2] - p[2]};
    const double U = R[0] * D[0] + R[3] * D[1] + R[6] * D[2];
    const double V = R[1] * D[0] + R[4] * D[1] + R[7] * D[2];
    const double W = R[2] * D[0] + R[5] * D[1] + R[8] * D[2];
    *x = p[7] - p[6] * U / W;
    *y = p[8] - p[6] * V / W;
}

/* Seven full control points over relief, metres about a centroid. */
const double kGround[7][3] = {{-520, -480, 35}, {510, -470, -20}, {-500, 530, 12}, {530, 505, 48},
                              {10, -15, -40},   {-260, 240, 22},  {270, -250, 5}};

struct ImageSetup {
    double truth[9];
    int16_t angleCode;
};

/* A one-image run whose first `points` ground points are full control,
 * measured on the image (film mm, noise-free), the image's initial values
 * all unknown. */
TriangulationData *oneImageRun(const ImageSetup &s, int32_t points, int16_t blunderMode)
{
    TriangulationData *d = (TriangulationData *)zeroed(sizeof *d);
    TriangulationHeader *h = (TriangulationHeader *)zeroed(sizeof *h);
    d->Header = h;
    h->AngleCode = s.angleCode;
    h->AngularUnits = kstr_Duplicate("radians");
    h->BlunderMode = blunderMode;
    h->MaxIterations = 20;
    h->ImageCount = 1;
    h->PointCount = points;
    h->FullControlEnd = points;
    h->RelativeChangeLimit = 0.02f;
    h->RobustFloor = 1e-8f;
    h->BlunderThreshold = 10.8f;
    h->InverseFocal = (float)(1.0 / s.truth[6]);
    h->ImageScale = (float)(1500.0 * (double)h->InverseFocal);
    d->Images = (TriImage *)zeroed(2 * sizeof(TriImage));
    TriImage *img = &d->Images[0];
    img->Id = 7;
    img->Availability = 2;
    for (int a = 0; a < 6; a++) img->ParameterStatus[a] = 2;
    img->Parameters[6] = s.truth[6];
    img->Parameters[7] = s.truth[7];
    img->Parameters[8] = s.truth[8];
    memcpy(img->Observed, img->Parameters, sizeof img->Observed);
    d->Points = (TriPoint *)zeroed((points + 1) * sizeof(TriPoint));
    d->Observations = (TriObservation *)zeroed((points + 1) * sizeof(TriObservation));
    for (int32_t j = 0; j < points; j++) {
        TriPoint *pt = &d->Points[j];
        pt->PointId = 100 + j;
        pt->State = POINT_ACTIVE;
        pt->X = kGround[j][0];
        pt->Y = kGround[j][1];
        pt->Z = kGround[j][2];
        TriObservation *ob = &d->Observations[j];
        ob->Target = 100 + j;
        project(s.truth, s.angleCode, kGround[j], &ob->X, &ob->Y);
        ob->SigmaX = ob->SigmaY = 1.0f;
    }
    h->ObservationCount = points;
    d->Images[1].FirstObservation = points;
    return d;
}

void expectOrientation(const TriImage *img, const double truth[9], double posTol, double angTol)
{
    for (int a = 0; a < 3; a++) EXPECT_NEAR(img->Parameters[a], truth[a], posTol) << "position " << a;
    for (int a = 3; a < 6; a++) EXPECT_NEAR(img->Parameters[a], truth[a], angTol) << "angle " << a;
}

class ResectionCodes : public ::testing::TestWithParam<int16_t> {};

TEST_P(ResectionCodes, recoversKnownOrientationFromSixControlPoints)
{
    const ImageSetup s = {{35.0, -42.0, 1520.0, 0.021, -0.017, 0.35, 152.8, 0.011, -0.007}, GetParam()};
    const int64_t before = ktc_HeapLiveBlocks();
    TriangulationData *d = oneImageRun(s, 6, 0);
    Kerr_ErrorReport *err = nullptr;
    const int32_t rc = Resection(d, 0, 1, nullptr, &err);
    EXPECT_EQ(rc, 0);
    EXPECT_EQ(err, nullptr);
    expectOrientation(&d->Images[0], s.truth, 1e-6, 1e-9);
    TriangulationDataFree(d);
    EXPECT_EQ(ktc_HeapLiveBlocks(), before);
}

INSTANTIATE_TEST_SUITE_P(AngleCodes, ResectionCodes, ::testing::Values<int16_t>(0, 1, 2));

/* Exact points leave a standard error at rounding level that wanders from
 * pass to pass; such a fit has converged all the same. */
TEST(Resection, exactFitsConvergeWhateverTheRoundingOfTheirStandardError)
{
    for (int k = 0; k < 40; k++) {
        const double t = 0.37 * k;
        const ImageSetup s = {{20.0 * sin(t), -30.0 * cos(1.3 * t), 1500.0 + 10.0 * sin(2.1 * t), 0.02 * sin(3.1 * t),
                               -0.02 * cos(1.7 * t), 3.0 * sin(0.9 * t), 152.0, 0.01, -0.01},
                              (int16_t)(k % 3)};
        TriangulationData *d = oneImageRun(s, 7, 0);
        Kerr_ErrorReport *err = nullptr;
        EXPECT_EQ(Resection(d, 0, 0, nullptr, &err), 0) << "case " << k;
        expectOrientation(&d->Images[0], s.truth, 1e-6, 1e-9);
        TriangulationDataFree(d);
    }
}

/* Three points leave no redundancy: the standard error is zero from the
 * first pass, so it cannot tell whether the orientation still moves. A run
 * cut short while it does must not be reported converged; with passes
 * enough the same points give the exact orientation. */
TEST(Resection, withoutRedundancyConvergesOnlyOnceTheCorrectionsVanish)
{
    const ImageSetup s = {{35.0, -20.0, 1480.0, 0.03, -0.025, 0.4, 152.0, 0.01, -0.01}, 2};
    for (int16_t limit : {1, 2, 3}) {
        TriangulationData *d = oneImageRun(s, 3, 0);
        d->Header->MaxIterations = limit;
        Kerr_ErrorReport *err = nullptr;
        EXPECT_EQ(Resection(d, 0, 0, nullptr, &err), -1) << limit << " passes";
        EXPECT_EQ(err, nullptr);
        TriangulationDataFree(d);
    }
    TriangulationData *d = oneImageRun(s, 3, 0);
    Kerr_ErrorReport *err = nullptr;
    EXPECT_EQ(Resection(d, 0, 0, nullptr, &err), 0);
    expectOrientation(&d->Images[0], s.truth, 1e-6, 1e-9);
    TriangulationDataFree(d);
}

/* The driver's passes take a fit without redundancy at the standard
 * error's first test, as any other, and refine it afterwards: at the
 * smallest limits the properties dialog takes (two and three passes) the
 * same three points give a converged orientation near the truth, which
 * the next passes refine to the exact one. Held to negligible corrections
 * as well, an image of three known points never converged at a limit of
 * two, and a clean 3 x 6 block the standard error's test orients failed
 * its initial values. */
TEST(ResectionWithPoints, withoutRedundancyConvergesAtTheStandardErrorsTest)
{
    const ImageSetup s = {{35.0, -20.0, 1480.0, 0.03, -0.025, 0.4, 152.0, 0.01, -0.01}, 2};
    const std::vector<int32_t> active = {0, 1, 2, -1};
    for (int16_t limit : {2, 3}) {
        TriangulationData *d = oneImageRun(s, 3, 0);
        d->Header->MaxIterations = limit;
        Kerr_ErrorReport *err = nullptr;
        EXPECT_EQ(ResectionWithPoints(d, 0, active.data(), 0, 1, nullptr, &err), 0) << limit << " passes";
        EXPECT_EQ(err, nullptr);
        expectOrientation(&d->Images[0], s.truth, 0.05, 5e-5);
        /* the refinement of the driver's sweeps, from the present values */
        for (int sweep = 0; sweep < 3; sweep++)
            EXPECT_EQ(ResectionWithPoints(d, 0, active.data(), 1, 1, nullptr, &err), 0) << limit << " passes";
        expectOrientation(&d->Images[0], s.truth, 1e-6, 1e-9);
        TriangulationDataFree(d);
    }
    /* a limit of one pass leaves no test at all */
    TriangulationData *d = oneImageRun(s, 3, 0);
    d->Header->MaxIterations = 1;
    Kerr_ErrorReport *err = nullptr;
    EXPECT_EQ(ResectionWithPoints(d, 0, active.data(), 0, 1, nullptr, &err), -1);
    TriangulationDataFree(d);
}

/* Measured points (noise of a few microns): the standard error settles
 * within three passes while the corrections are still far from rounding
 * level. A limit of three or four passes, which the properties dialog
 * accepts, ends converged all the same, near the orientation that more
 * passes reach. */
TEST(Resection, aStandardErrorSettledWithinTheLimitHasConverged)
{
    const ImageSetup s = {{-40.0, 25.0, 1490.0, 0.012, -0.009, 0.8, 152.0, 0.01, -0.01}, 2};
    const double noise[7][2] = {{0.004, -0.003}, {-0.005, 0.002}, {0.003, 0.005}, {-0.002, -0.004},
                                {0.005, 0.001},  {-0.004, 0.003}, {0.001, -0.005}};
    double full[9];
    for (int16_t limit : {20, 3, 4}) {
        TriangulationData *d = oneImageRun(s, 7, 0);
        for (int j = 0; j < 7; j++) {
            d->Observations[j].X += noise[j][0];
            d->Observations[j].Y += noise[j][1];
        }
        d->Header->MaxIterations = limit;
        Kerr_ErrorReport *err = nullptr;
        EXPECT_EQ(Resection(d, 0, 0, nullptr, &err), 0) << limit << " passes";
        EXPECT_EQ(err, nullptr);
        if (limit == 20)
            memcpy(full, d->Images[0].Parameters, sizeof full);
        else
            expectOrientation(&d->Images[0], full, 0.05, 5e-5);
        expectOrientation(&d->Images[0], s.truth, 2.0, 2e-3);
        TriangulationDataFree(d);
    }
}

/* The driver's variant answers the point search from its table and may
 * start from the present values: the same orientation either way, and a
 * point the table leaves out is not used. */
TEST(Resection, withPointsOfTheCallerFromTheSimilarityOrFromCurrentValues)
{
    const ImageSetup s = {{-25.0, 40.0, 1510.0, -0.02, 0.03, 2.5, 152.0, 0.01, -0.01}, 0};
    for (int32_t fromCurrent : {0, 1}) {
        TriangulationData *d = oneImageRun(s, 7, 0);
        TriImage *img = &d->Images[0];
        if (fromCurrent) {
            const double start[6] = {s.truth[0] + 40.0, s.truth[1] - 30.0, s.truth[2] + 60.0,
                                     s.truth[3] + 0.05, s.truth[4] - 0.04, s.truth[5] + 0.1};
            memcpy(img->Parameters, start, sizeof start);
        }
        /* point 4 measured far off: left out by the caller's table */
        d->Observations[4].X += 3.0;
        std::vector<int32_t> active = {0, 1, 2, 3, -1, 5, 6, -1};
        Kerr_ErrorReport *err = nullptr;
        EXPECT_EQ(ResectionWithPoints(d, 0, active.data(), fromCurrent, 0, nullptr, &err), 0) << fromCurrent;
        EXPECT_EQ(err, nullptr);
        expectOrientation(img, s.truth, 1e-6, 1e-9);
        TriangulationDataFree(d);
    }
}

TEST(Resection, downWeightsOneBlunderAmongSevenControlPoints)
{
    const ImageSetup s = {{-25.0, 60.0, 1480.0, -0.012, 0.024, -0.6, 153.1, 0.0, 0.0}, 2};
    double clean[9], plain[9];
    for (int16_t mode : {0, 1}) {
        TriangulationData *d = oneImageRun(s, 7, mode);
        d->Observations[4].X += 0.6; /* 40 pixels of 15 microns */
        Kerr_ErrorReport *err = nullptr;
        EXPECT_GE(Resection(d, 0, 1, nullptr, &err), 0);
        EXPECT_EQ(err, nullptr);
        memcpy(mode ? clean : plain, d->Images[0].Parameters, sizeof clean);
        TriangulationDataFree(d);
    }
    double plainErr = 0, robustErr = 0;
    for (int a = 0; a < 3; a++) {
        plainErr = std::fmax(plainErr, fabs(plain[a] - s.truth[a]));
        robustErr = std::fmax(robustErr, fabs(clean[a] - s.truth[a]));
    }
    /* The blunder moves the plain solution by metres; down-weighted it
     * leaves millimetres at most. */
    EXPECT_GT(plainErr, 0.5);
    EXPECT_LT(robustErr, 0.01) << "plain error " << plainErr;
    for (int a = 3; a < 6; a++) EXPECT_NEAR(clean[a], s.truth[a], 1e-5);
}

TEST(Resection, onePointLeavesTheImageWithoutOrientationUnlessGiven)
{
    const ImageSetup s = {{0, 0, 1500, 0, 0, 0, 150, 0, 0}, 2};
    TriangulationData *d = oneImageRun(s, 1, 0);
    Kerr_ErrorReport *err = nullptr;
    EXPECT_EQ(Resection(d, 0, 0, nullptr, &err), -1);
    d->Images[0].Availability = 1;
    const double given[9] = {1, 2, 3, 0.1, 0.2, 0.3, 150, 0, 0};
    memcpy(d->Images[0].Parameters, given, sizeof given);
    EXPECT_EQ(Resection(d, 0, 0, nullptr, &err), 1);
    for (int a = 0; a < 9; a++) EXPECT_EQ(d->Images[0].Parameters[a], given[a]);
    TriangulationDataFree(d);
}

TEST(Resection, twoPointsGivePlanarSimilarity)
{
    /* Vertical image rotated by kappa over two points at heights 10 and 30:
     * the similarity is exact in plan, height = scale * f + mean height. */
    const ImageSetup s = {{100.0, 200.0, 1520.0, 0.0, 0.0, 0.4, 150.0, 0.0, 0.0}, 2};
    TriangulationData *d = oneImageRun(s, 2, 0);
    d->Points[0].Z = 10.0;
    d->Points[1].Z = 10.0;
    for (int j = 0; j < 2; j++) {
        const double P[3] = {d->Points[j].X, d->Points[j].Y, 10.0};
        project(s.truth, 2, P, &d->Observations[j].X, &d->Observations[j].Y);
    }
    Kerr_ErrorReport *err = nullptr;
    EXPECT_EQ(Resection(d, 0, 0, nullptr, &err), 1);
    const double *p = d->Images[0].Parameters;
    EXPECT_NEAR(p[0], 100.0, 1e-6);
    EXPECT_NEAR(p[1], 200.0, 1e-6);
    EXPECT_NEAR(p[2], 1520.0, 1e-6);
    EXPECT_EQ(p[3], 0.0);
    EXPECT_EQ(p[4], 0.0);
    EXPECT_NEAR(p[5], 0.4, 1e-12);
    TriangulationDataFree(d);
}

TEST(Resection, zeroPivotWritesDiagnosticAndFails)
{
    /* Three points on one line: the normal equations are singular. */
    const ImageSetup s = {{0, 0, 1500, 0, 0, 0, 150, 0, 0}, 2};
    TriangulationData *d = oneImageRun(s, 3, 0);
    for (int j = 0; j < 3; j++) {
        d->Points[j].X = -400.0 + 400.0 * j;
        d->Points[j].Y = 0.0;
        d->Points[j].Z = 0.0;
        const double P[3] = {d->Points[j].X, 0.0, 0.0};
        project(s.truth, 2, P, &d->Observations[j].X, &d->Observations[j].Y);
    }
    const int64_t before = ktc_HeapLiveBlocks();
    Kerr_ErrorReport *err = nullptr;
    const int32_t rc = Resection(d, 0, 1, nullptr, &err);
    EXPECT_EQ(rc, -1);
    ASSERT_NE(err, nullptr);
    EXPECT_STREQ(kerr_ErrorReportText(err), "Image 7 may have large error and not reversible!");
    EXPECT_STREQ(kerr_ErrorReportFunction(err), "Resection");
    EXPECT_EQ(d->Header->NotConverged, 1);
    kerr_DeleteErrorReportEx(&err);
    EXPECT_EQ(ktc_HeapLiveBlocks(), before);
    TriangulationDataFree(d);
}

/* Three oriented images over a set of points; intersection from their rays. */
TEST(ForwardIntersection, isExactOnNoiseFreeRays)
{
    const int16_t code = 0;
    const double cams[3][9] = {{-600, 10, 1500, 0.01, -0.02, 0.05, 150, 0.01, -0.02},
                               {0, -5, 1510, -0.015, 0.01, -0.03, 150, 0.01, -0.02},
                               {600, 0, 1495, 0.02, 0.015, 0.02, 150, 0.01, -0.02}};
    const double pts[4][3] = {{-300, 50, 20}, {0, -200, 80}, {300, 150, -30}, {10, 20, 0}};
    TriangulationData *d = (TriangulationData *)zeroed(sizeof *d);
    TriangulationHeader *h = (TriangulationHeader *)zeroed(sizeof *h);
    d->Header = h;
    h->AngleCode = code;
    h->ImageCount = 3;
    h->PointCount = 4;
    d->Images = (TriImage *)zeroed(4 * sizeof(TriImage));
    for (int i = 0; i < 3; i++) memcpy(d->Images[i].Parameters, cams[i], sizeof cams[i]);
    d->Images[2].WorkFlag = 1; /* not oriented yet */
    d->Points = (TriPoint *)zeroed(5 * sizeof(TriPoint));
    d->PointObservations = (TriObservation *)zeroed(13 * sizeof(TriObservation));
    int32_t o = 0;
    for (int j = 0; j < 4; j++) {
        d->Points[j].PointId = j + 1;
        d->Points[j].State = POINT_UNUSABLE;
        d->Points[j].FirstObservation = o;
        /* point 3 is seen by image 0 and the unoriented image 2 only */
        for (int i = 0; i < 3; i++) {
            if (j == 3 && i == 1) continue;
            project(cams[i], code, pts[j], &d->PointObservations[o].X, &d->PointObservations[o].Y);
            d->PointObservations[o].Target = i;
            o++;
        }
    }
    d->Points[4].FirstObservation = o;
    EXPECT_EQ(ForwardIntersection(d), 1);
    for (int j = 0; j < 3; j++) {
        EXPECT_EQ(d->Points[j].State, POINT_ACTIVE);
        EXPECT_NEAR(d->Points[j].X, pts[j][0], 1e-7);
        EXPECT_NEAR(d->Points[j].Y, pts[j][1], 1e-7);
        EXPECT_NEAR(d->Points[j].Z, pts[j][2], 1e-7);
    }
    EXPECT_EQ(d->Points[3].State, POINT_UNUSABLE);
    EXPECT_EQ(d->Points[3].X, 0.0);
    /* nothing left to compute */
    EXPECT_EQ(ForwardIntersection(d), 0);
    TriangulationDataFree(d);
}

/* Film to pixels, 100 pixels per millimetre, as the driver leaves the affine. */
void pixelAffine(TriImage *img)
{
    const double A[6] = {11500.0, 100.0, 0.0, 11500.0, 0.0, -100.0};
    memcpy(img->FilmAffine, A, sizeof A);
}

double largestGap(const TriImage *img, const double truth[9])
{
    double g = 0.0;
    for (int a = 0; a < 3; a++) g = std::max(g, fabs(img->Parameters[a] - truth[a]));
    return g;
}

/* A point intersected from a blundered ray lies far off: the driver's
 * resection leaves it out (and fits the rest exactly), where the plain one
 * bends the image to it. */
TEST(ResectionWithPoints, leavesOutAPointFarOffAndKeepsTheOrientation)
{
    const ImageSetup s = {{-25.0, 40.0, 1510.0, -0.02, 0.03, 2.5, 152.0, 0.01, -0.01}, 2};
    const std::vector<int32_t> active = {0, 1, 2, 3, 4, 5, 6, -1};
    for (int32_t check : {0, 1}) {
        TriangulationData *d = oneImageRun(s, 7, 0);
        pixelAffine(&d->Images[0]);
        d->Points[5].Z += 140.0;
        Kerr_ErrorReport *err = nullptr;
        EXPECT_EQ(ResectionWithPoints(d, 0, active.data(), 0, check, nullptr, &err), 0) << check;
        EXPECT_EQ(err, nullptr);
        if (check)
            expectOrientation(&d->Images[0], s.truth, 1e-6, 1e-9);
        else
            EXPECT_GT(largestGap(&d->Images[0], s.truth), 1.0) << "the plain resection should follow the point";
        TriangulationDataFree(d);
    }
}

/* With six points or fewer a gross residual cannot be placed: the fit is
 * kept but does not count as converged, so the driver waits for more. */
TEST(ResectionWithPoints, grossResidualAmongFewPointsIsNotAConvergedOrientation)
{
    const ImageSetup s = {{35.0, -42.0, 1520.0, 0.021, -0.017, 0.35, 152.8, 0.011, -0.007}, 0};
    const std::vector<int32_t> active = {0, 1, 2, 3, 4, 5, -1};
    for (int32_t check : {0, 1}) {
        TriangulationData *d = oneImageRun(s, 6, 0);
        pixelAffine(&d->Images[0]);
        d->Observations[2].Y += 0.5; /* 50 pixels */
        Kerr_ErrorReport *err = nullptr;
        EXPECT_EQ(ResectionWithPoints(d, 0, active.data(), 0, check, nullptr, &err), check ? 1 : 0) << check;
        EXPECT_EQ(err, nullptr);
        TriangulationDataFree(d);
    }
    /* clean points converge as before */
    TriangulationData *d = oneImageRun(s, 6, 0);
    pixelAffine(&d->Images[0]);
    Kerr_ErrorReport *err = nullptr;
    EXPECT_EQ(ResectionWithPoints(d, 0, active.data(), 0, 1, nullptr, &err), 0);
    expectOrientation(&d->Images[0], s.truth, 1e-6, 1e-9);
    TriangulationDataFree(d);
}

/* Four oriented images in two strips over one point; rays as measured. */
struct RayBlock {
    TriangulationData *d;
    double P[3];
};

RayBlock fourRays(int32_t images)
{
    const int16_t code = 2;
    const double cams[4][9] = {{-300, -150, 1500, 0.01, -0.02, 0.05, 150, 0.01, -0.02},
                               {300, -160, 1510, -0.015, 0.01, -0.03, 150, 0.01, -0.02},
                               {-310, 420, 1495, 0.02, 0.015, 3.12, 150, 0.01, -0.02},
                               {290, 410, 1505, -0.01, 0.02, 3.16, 150, 0.01, -0.02}};
    RayBlock r = {nullptr, {10.0, 130.0, 40.0}};
    TriangulationData *d = (TriangulationData *)zeroed(sizeof *d);
    TriangulationHeader *h = (TriangulationHeader *)zeroed(sizeof *h);
    d->Header = h;
    h->AngleCode = code;
    h->ImageCount = images;
    h->PointCount = 1;
    d->Images = (TriImage *)zeroed((images + 1) * sizeof(TriImage));
    d->Points = (TriPoint *)zeroed(2 * sizeof(TriPoint));
    d->PointObservations = (TriObservation *)zeroed((images + 1) * sizeof(TriObservation));
    d->Points[0].PointId = 1;
    d->Points[0].State = POINT_UNUSABLE;
    for (int32_t i = 0; i < images; i++) {
        memcpy(d->Images[i].Parameters, cams[i], sizeof cams[i]);
        pixelAffine(&d->Images[i]);
        project(cams[i], code, r.P, &d->PointObservations[i].X, &d->PointObservations[i].Y);
        d->PointObservations[i].Target = i;
    }
    d->Points[1].FirstObservation = images;
    r.d = d;
    return r;
}

double pointGap(const TriPoint *p, const double P[3])
{
    return std::max(fabs(p->X - P[0]), std::max(fabs(p->Y - P[1]), fabs(p->Z - P[2])));
}

/* A 60-pixel blunder along the base on one of four rays: the checked
 * intersection meets the other three exactly, the plain one lands metres
 * off. */
TEST(ForwardIntersectionChecked, leavesOutTheOneRayTheOthersDisagreeWith)
{
    for (int32_t ray = 0; ray < 4; ray++) {
        RayBlock r = fourRays(4);
        r.d->PointObservations[ray].X += 0.6;
        EXPECT_EQ(ForwardIntersection(r.d), 1);
        EXPECT_GT(pointGap(&r.d->Points[0], r.P), 1.0) << "ray " << ray;
        r.d->Points[0].State = POINT_UNUSABLE;
        int32_t deferred = -1;
        EXPECT_EQ(ForwardIntersectionChecked(r.d, nullptr, &deferred), 1);
        EXPECT_EQ(deferred, 0);
        EXPECT_EQ(r.d->Points[0].State, POINT_ACTIVE);
        EXPECT_LT(pointGap(&r.d->Points[0], r.P), 1e-6) << "ray " << ray;
        TriangulationDataFree(r.d);
    }
}

/* Two rays that miss each other by 60 pixels across the base cannot tell
 * which is wrong: the point waits, unless it must be met, and then it is
 * met as without the check. Agreeing rays are met as without the check. */
TEST(ForwardIntersectionChecked, twoRaysThatDisagreeWaitUnlessThePointMustBeMet)
{
    RayBlock r = fourRays(2);
    r.d->PointObservations[1].Y += 0.6;
    int32_t deferred = 0;
    EXPECT_EQ(ForwardIntersectionChecked(r.d, nullptr, &deferred), 0);
    EXPECT_EQ(deferred, 1);
    EXPECT_EQ(r.d->Points[0].State, POINT_UNUSABLE);
    const uint8_t must[1] = {1};
    EXPECT_EQ(ForwardIntersectionChecked(r.d, must, &deferred), 1);
    EXPECT_EQ(deferred, 0);
    const TriPoint checked = r.d->Points[0];
    r.d->Points[0].State = POINT_UNUSABLE;
    EXPECT_EQ(ForwardIntersection(r.d), 1);
    EXPECT_EQ(checked.X, r.d->Points[0].X);
    EXPECT_EQ(checked.Y, r.d->Points[0].Y);
    EXPECT_EQ(checked.Z, r.d->Points[0].Z);
    TriangulationDataFree(r.d);

    RayBlock clean = fourRays(2);
    EXPECT_EQ(ForwardIntersectionChecked(clean.d, nullptr, nullptr), 1);
    EXPECT_LT(pointGap(&clean.d->Points[0], clean.P), 1e-6);
    TriangulationDataFree(clean.d);
}

} // namespace
