// Point transforms through rational function models: a forward model and an
// independently fitted inverse model of one frame camera, with non-identity
// affines and calibration sets, checked against the camera's own projection
// and against each other at a constant height and on an elevation layer;
// heights of the layer taken at positions rounded half away from zero;
// points with their own heights; stereo pairs intersected to 3-D; the
// iterative inverse's stop rule against its refinements worked out here;
// calibration orders out of range refused by every transform.
#include "blockkit/rfmodel/rfmodel.h"
#include "blockkit/rfmodel/rfterms.h"
#include "blockkit/rfmodel/tests/support/rf_fixtures.h"
#include "host/hostcore/kerr_testctl.h"
#include "host/hostcore/kimg_testctl.h"
#include "host/hostcore/kmsc.h"
#include "host/hostcore/kmsc_testctl.h"
#include "host/hostcore/kstr.h"

#include <gtest/gtest.h>

#include <unistd.h>

#include <cmath>
#include <cstring>
#include <random>
#include <string>
#include <vector>

namespace {

std::string reportText(const Kerr_ErrorReport *err)
{
    return err ? kerr_ErrorReportText(err) : std::string("(no report)");
}

void setText(Kprj_CharStr *s, const char *text)
{
    kmsc_HeapFree(s->data);
    s->data = text ? kstr_Duplicate(text) : nullptr;
    s->count = text ? (int32_t)strlen(text) + 1 : 0;
}

void setArray(RFCoefficientArray *a, const std::vector<double> &values)
{
    kmsc_HeapFree(a->values);
    a->count = (int32_t)values.size();
    a->values = (double *)kmsc_HeapMalloc(sizeof(double) * (values.empty() ? 1 : values.size()));
    for (size_t i = 0; i < values.size(); i++) a->values[i] = values[i];
}

/* x' = a0 x + a1 y + a2, y' = a3 x + a4 y + a5 and its inverse, worked out
 * here so that the truth does not come from the code under test. */
void affine(const double *a, double x, double y, double *ox, double *oy)
{
    *ox = a[0] * x + a[1] * y + a[2];
    *oy = a[3] * x + a[4] * y + a[5];
}

std::vector<double> inverseAffine(const double *a)
{
    double det = a[0] * a[4] - a[1] * a[3];
    double i0 = a[4] / det, i1 = -a[1] / det, i3 = -a[3] / det, i4 = a[0] / det;
    return {i0, i1, -(i0 * a[2] + i1 * a[5]), i3, i4, -(i3 * a[2] + i4 * a[5])};
}

/* The geometry: ground A (forDstAffine of the forward model) into the
 * camera's frame, the camera, calibration C (an affine written as order-1
 * polynomials 1, u, v) and the output affine B. */
const double kA[6] = {0.9998, -0.02, 25, 0.02, 0.9998, -15};
const double kB[6] = {1.0, 0.001, -4, -0.001, 1.0, 6};
const double kC[6] = {1.0001, 0.0002, 3, -0.0003, 0.9999, -2}; /* as an affine */

rftest::FrameCamera leftCamera() { return rftest::frameCamera(900, 1100, 2500, 0.05, -0.08, 0.4, 9000, 4000, 4000); }
rftest::FrameCamera rightCamera() { return rftest::frameCamera(1500, 950, 2450, -0.04, 0.06, 0.38, 9000, 4000, 4000); }

/* Truth: the image position of ground (X, Y) at height Z. */
void truthImage(const rftest::FrameCamera &cam, double X, double Y, double Z, double *s, double *l,
                const double *a = kA)
{
    double x, y, u, v;
    affine(a, X, Y, &x, &y);
    rftest::project(cam, x, y, Z, &u, &v);
    affine(kC, u, v, &x, &y);
    affine(kB, x, y, s, l);
}

/* calibdata: order 1, set 0 (C inverse) x and y, set 1 (C) x and y, each in
 * the term order 1, u, v. */
std::vector<double> calibration()
{
    std::vector<double> ci = inverseAffine(kC);
    return {1, ci[2], ci[0], ci[1], ci[5], ci[3], ci[4], kC[2], kC[0], kC[1], kC[5], kC[3], kC[4]};
}

/* The camera's forward pair with its fitted inverse pair. */
RFunctions *cameraFunctions(const rftest::FrameCamera &cam)
{
    RFunctions *rf = rftest::forwardRecordFromCamera(cam, rftest::standardScene(), 2, 2, 1);
    double rms, max;
    Kerr_ErrorReport *err = nullptr;
    kpho_RationalFunctionDeriveInverseFromForward(rf, 0, 2000, 0, 2000, 0, 200, &rms, &max, 0, 0, 0, 0, 0, &err);
    EXPECT_EQ(err, nullptr) << reportText(err);
    kerr_DeleteErrorReportEx(&err);
    rf->validInverse = 1;
    return rf;
}

/* Ground to image (forward) or image to ground (inverse) model of a camera. */
RFXform *cameraModel(const rftest::FrameCamera &cam, bool forward, double zMean)
{
    RF_Model *m = kpho_RFCreate(nullptr);
    m->RFcoeffs = cameraFunctions(cam);
    m->RFcoeffs->ForwardTransform = forward ? 1 : 0;
    m->z_mean = zMean;
    setArray(&m->calibdata, calibration());
    if (forward) {
        memcpy(m->forDstAffine, kA, sizeof kA);
        memcpy(m->invSrcAffine, kB, sizeof kB);
    } else {
        std::vector<double> bi = inverseAffine(kB), ai = inverseAffine(kA);
        memcpy(m->forSrcAffine, bi.data(), sizeof kB);
        memcpy(m->invDstAffine, ai.data(), sizeof kA);
    }
    return kpho_RFXformGetFromRFData(m, nullptr);
}

/* The elevation layer: heights a + b column + c row metres on 270 x 270
 * pixels of 8 m (a size that binary fractions hold exactly, so that half
 * positions stay halves). */
using Dem = rftest::ElevationLayer;

Dem writeDem(const char *name, double a, double b, double c)
{
    return rftest::writeElevationLayer(name, KTC_IMAGE_RAMP, a, b, c, 0);
}

void useDem(RFXform *xform, const Dem &dem)
{
    xform->model->demsource = KMOD_DEM_FILE;
    setText(&xform->model->demfilename, dem.file.c_str());
    setText(&xform->model->demzunits, "meters");
}

/* Ground points of the standard scene, away from its edges. */
std::vector<double> groundPoints(int n, uint32_t seed)
{
    std::mt19937 rng(seed);
    std::uniform_real_distribution<double> g(150, 1850);
    std::vector<double> p;
    for (int i = 0; i < n; i++) {
        p.push_back(g(rng));
        p.push_back(g(rng));
    }
    return p;
}

TEST(RFXformTransform, forwardModelMatchesTheCameraAtAConstantHeight)
{
    int64_t live = ktc_HeapLiveBlocks();
    rftest::FrameCamera cam = leftCamera();
    RFXform *forward = cameraModel(cam, true, 85.0);
    std::vector<double> ground = groundPoints(50, 1), image(ground.size());
    Kerr_ErrorReport *err = nullptr;
    kpho_RFXformTransform(forward, 50, ground.data(), image.data(), &err);
    ASSERT_EQ(err, nullptr) << reportText(err);
    for (int i = 0; i < 50; i++) {
        double s, l;
        truthImage(cam, ground[2 * i], ground[2 * i + 1], 85.0, &s, &l);
        EXPECT_NEAR(image[2 * i], s, 1e-6) << "point " << i;
        EXPECT_NEAR(image[2 * i + 1], l, 1e-6) << "point " << i;
    }
    /* a null output transforms in place */
    std::vector<double> inPlace = ground;
    kpho_RFXformTransform(forward, 50, inPlace.data(), nullptr, &err);
    ASSERT_EQ(err, nullptr);
    for (size_t k = 0; k < image.size(); k++) EXPECT_EQ(inPlace[k], image[k]);
    kpho_RFXformDelete(forward);
    EXPECT_EQ(ktc_HeapLiveBlocks(), live);
}

struct RoundTripCase {
    const char *name;
    bool dem;
};

/* image -> ground with the inverse model, ground -> image with the forward
 * model: back within 1e-3 pixel; the ground point lies where the camera sees
 * the image point at its height. */
TEST(RFXformTransform, imageGroundImageRoundTripWithinAThousandthOfAPixel)
{
    int64_t live = ktc_HeapLiveBlocks();
    /* a smooth layer: neighbouring heights differ by 0.1 mm at most */
    Dem dem = writeDem("rf_smooth_dem.img", 100.0, 1e-5, -5e-6);
    const RoundTripCase cases[] = {{"constant height", false}, {"smooth elevation layer", true}};
    rftest::FrameCamera cam = leftCamera();
    for (const RoundTripCase &c : cases) {
        RFXform *forward = cameraModel(cam, true, 100.0);
        RFXform *inverse = cameraModel(cam, false, 100.0);
        if (c.dem) {
            useDem(forward, dem);
            useDem(inverse, dem);
            inverse->model->z_mean = 0.0; /* the iteration starts far off */
        }
        std::vector<double> ground0 = groundPoints(40, 7), image(ground0.size());
        for (int i = 0; i < 40; i++)
            truthImage(cam, ground0[2 * i], ground0[2 * i + 1], 100.0, &image[2 * i], &image[2 * i + 1]);
        std::vector<double> ground(image.size()), back(image.size());
        Kerr_ErrorReport *err = nullptr;
        kpho_RFXformTransform(inverse, 40, image.data(), ground.data(), &err);
        ASSERT_EQ(err, nullptr) << c.name << ": " << reportText(err);
        kpho_RFXformTransform(forward, 40, ground.data(), back.data(), &err);
        ASSERT_EQ(err, nullptr) << c.name << ": " << reportText(err);
        for (int i = 0; i < 40; i++) {
            EXPECT_NEAR(back[2 * i], image[2 * i], 1e-3) << c.name << ", point " << i;
            EXPECT_NEAR(back[2 * i + 1], image[2 * i + 1], 1e-3) << c.name << ", point " << i;
            /* the ground point is where the camera sees it at the height used */
            double X, Y, z = 100.0;
            if (c.dem) {
                double x, y;
                affine(kA, ground[2 * i], ground[2 * i + 1], &x, &y);
                z = dem.height(x, y);
            }
            double s, l;
            truthImage(cam, ground[2 * i], ground[2 * i + 1], z, &s, &l);
            EXPECT_NEAR(s, image[2 * i], 1e-3) << c.name << ", point " << i;
            EXPECT_NEAR(l, image[2 * i + 1], 1e-3) << c.name << ", point " << i;
            (void)X;
            (void)Y;
        }
        EXPECT_EQ(inverse->filled, 1);
        kpho_RFXformDelete(forward);
        kpho_RFXformDelete(inverse);
    }
    unlink(dem.file.c_str());
    EXPECT_EQ(ktc_HeapLiveBlocks(), live);
}

/* Heights come from the one pixel at the rounded layer position: half
 * positions round away from zero (2.5 to 3, -0.5 to -1, which lies outside
 * and so repeats the edge pixel). A steep layer makes each pixel's height
 * distinct. */
TEST(RFXformTransform, demHeightsAreTakenAtPositionsRoundedHalfAwayFromZero)
{
    Dem dem = writeDem("rf_steep_dem.img", 50.0, 1.0, 10.0);
    rftest::FrameCamera cam = leftCamera();
    RFXform *forward = cameraModel(cam, true, 0.0);
    useDem(forward, dem);
    /* an identity input affine keeps the layer positions exact */
    const double identity[6] = {1, 0, 0, 0, 1, 0};
    memcpy(forward->model->forDstAffine, identity, sizeof identity);
    struct Case {
        double column, row, wantColumn, wantRow;
    } cases[] = {{2.5, 4.5, 3, 5}, {7.5, 0.5, 8, 1}, {10.49, 3.51, 10, 4}, {-0.5, 6.5, 0, 7}, {30.5, 40.5, 31, 41}};
    for (const Case &c : cases) {
        /* the ground point whose A-image lands at (column, row) of the layer */
        double X = -96 + 8 * c.column, Y = 2096 - 8 * c.row;
        double in[2] = {X, Y}, out[2];
        Kerr_ErrorReport *err = nullptr;
        kpho_RFXformTransform(forward, 1, in, out, &err);
        ASSERT_EQ(err, nullptr) << reportText(err);
        double z = 50.0 + c.wantColumn + 10.0 * c.wantRow, s, l;
        truthImage(cam, X, Y, z, &s, &l, identity);
        EXPECT_NEAR(out[0], s, 1e-6) << "layer position " << c.column << ", " << c.row;
        EXPECT_NEAR(out[1], l, 1e-6) << "layer position " << c.column << ", " << c.row;
        /* the same through the 3-D path with that height */
        double p3[3] = {X, Y, z}, o3[2];
        kpho_RFXformTransform3DTo2D(forward, 1, p3, o3, &err);
        ASSERT_EQ(err, nullptr);
        EXPECT_NEAR(o3[0], out[0], 1e-9);
        EXPECT_NEAR(o3[1], out[1], 1e-9);
    }
    kpho_RFXformDelete(forward);
    unlink(dem.file.c_str());
}

TEST(RFXformTransform3DTo2D, pointsCarryTheirOwnHeightsInBothDirections)
{
    rftest::FrameCamera cam = leftCamera();
    RFXform *forward = cameraModel(cam, true, 0.0), *inverse = cameraModel(cam, false, 0.0);
    std::mt19937 rng(11);
    std::uniform_real_distribution<double> g(150, 1850), h(10, 190);
    std::vector<double> ground3, image3, truth;
    for (int i = 0; i < 30; i++) {
        double X = g(rng), Y = g(rng), Z = h(rng), s, l;
        truthImage(cam, X, Y, Z, &s, &l);
        ground3.insert(ground3.end(), {X, Y, Z});
        image3.insert(image3.end(), {s, l, Z});
        truth.insert(truth.end(), {X, Y, s, l});
    }
    std::vector<double> image(60), ground(60);
    Kerr_ErrorReport *err = nullptr;
    kpho_RFXformTransform3DTo2D(forward, 30, ground3.data(), image.data(), &err);
    ASSERT_EQ(err, nullptr) << reportText(err);
    kpho_RFXformTransform3DTo2D(inverse, 30, image3.data(), ground.data(), &err);
    ASSERT_EQ(err, nullptr) << reportText(err);
    for (int i = 0; i < 30; i++) {
        EXPECT_NEAR(image[2 * i], truth[4 * i + 2], 1e-6);
        EXPECT_NEAR(image[2 * i + 1], truth[4 * i + 3], 1e-6);
        EXPECT_NEAR(ground[2 * i], truth[4 * i], 1e-5) << "metres";
        EXPECT_NEAR(ground[2 * i + 1], truth[4 * i + 1], 1e-5) << "metres";
    }
    EXPECT_EQ(forward->filled, 0) << "the 3-D path needs no run-time part";
    kpho_RFXformDelete(forward);
    kpho_RFXformDelete(inverse);
}

/* Without valid inverse functions a constant-height model inverts its
 * forward pair from the pix2obj seeds; a model with fewer than six seeds is
 * refused instead of read past its array. */
TEST(RFXformTransform, seedsInvertTheForwardPairAndTooFewSeedsAreRefused)
{
    int64_t live = ktc_HeapLiveBlocks();
    rftest::FrameCamera cam = leftCamera();
    RFXform *inverse = cameraModel(cam, false, 60.0);
    inverse->model->RFcoeffs->validInverse = 0;
    setArray(&inverse->model->pix2obj, {1000, 0, 0, 1000, 0, 0});
    std::vector<double> truthGround = groundPoints(10, 4), image(20), ground(20);
    for (int i = 0; i < 10; i++)
        truthImage(cam, truthGround[2 * i], truthGround[2 * i + 1], 60.0, &image[2 * i], &image[2 * i + 1]);
    Kerr_ErrorReport *err = nullptr;
    kpho_RFXformTransform(inverse, 10, image.data(), ground.data(), &err);
    ASSERT_EQ(err, nullptr) << reportText(err);
    for (int i = 0; i < 20; i++) EXPECT_NEAR(ground[i], truthGround[i], 0.01) << "metres, value " << i;

    setArray(&inverse->model->pix2obj, {1000, 0, 0, 1000, 0});
    std::vector<double> untouched(20, -5.0);
    kpho_RFXformTransform(inverse, 10, image.data(), untouched.data(), &err);
    ASSERT_NE(err, nullptr);
    EXPECT_EQ(reportText(err), "kpho_RationalFunctionToXY failed");
    EXPECT_EQ(untouched[0], -5.0) << "the first point already failed";
    kerr_DeleteErrorReportEx(&err);
    double p3[3] = {image[0], image[1], 60.0}, o[2];
    kpho_RFXformTransform3DTo2D(inverse, 1, p3, o, &err);
    EXPECT_EQ(reportText(err), "kpho_RationalFunctionForwardToMapXY failed");
    kerr_DeleteErrorReportEx(&err);
    kpho_RFXformDelete(inverse);
    EXPECT_EQ(ktc_HeapLiveBlocks(), live);
}

TEST(RFXformTransform, aTransformThatCannotBePreparedFails)
{
    ktc_PrintedReportsQuiet(1);
    RFXform *forward = cameraModel(leftCamera(), true, 0.0);
    forward->model->demsource = KMOD_DEM_FILE; /* no file name */
    double p[2] = {1000, 1000};
    Kerr_ErrorReport *err = nullptr;
    kpho_RFXformTransform(forward, 1, p, nullptr, &err);
    EXPECT_EQ(reportText(err), "kpho_RFXformFillNoMIFData failed");
    EXPECT_EQ(p[0], 1000.0);
    kerr_DeleteErrorReportEx(&err);
    kpho_RFXformDelete(forward);
    ktc_PrintedReportsQuiet(0);
}

struct PairCase {
    const char *name;
    bool leftInverse, rightInverse;
};

TEST(RFXformTransform2DPairTo3D, intersectsStereoPairsWithAndWithoutInverseFunctions)
{
    const PairCase cases[] = {{"both inverse pairs valid", true, true}, {"left forward pair only", false, true}};
    rftest::FrameCamera cl = leftCamera(), cr = rightCamera();
    for (const PairCase &c : cases) {
        RFXform *left = cameraModel(cl, false, 100.0), *right = cameraModel(cr, false, 100.0);
        left->model->RFcoeffs->validInverse = c.leftInverse;
        right->model->RFcoeffs->validInverse = c.rightInverse;
        setArray(&left->model->pix2obj, {1000, 0, 0, 1000, 0, 0});
        setArray(&right->model->pix2obj, {1000, 0, 0, 1000, 0, 0});
        std::mt19937 rng(21);
        std::uniform_real_distribution<double> g(300, 1700), h(20, 180);
        std::vector<double> il, ir, truth;
        for (int i = 0; i < 20; i++) {
            double X = g(rng), Y = g(rng), Z = h(rng), s, l;
            truthImage(cl, X, Y, Z, &s, &l);
            il.insert(il.end(), {s, l});
            truthImage(cr, X, Y, Z, &s, &l);
            ir.insert(ir.end(), {s, l});
            truth.insert(truth.end(), {X, Y, Z});
        }
        std::vector<double> out(60);
        Kerr_ErrorReport *err = nullptr;
        kpho_RFXformTransform2DPairTo3D(left, right, 20, il.data(), ir.data(), out.data(), &err);
        ASSERT_EQ(err, nullptr) << c.name << ": " << reportText(err);
        for (int i = 0; i < 60; i++) EXPECT_NEAR(out[i], truth[i], 0.01) << c.name << ", value " << i << " (metres)";
        kpho_RFXformDelete(left);
        kpho_RFXformDelete(right);
    }
}

TEST(RFXformTransform2DPairTo3D, differentProjectionsAreRefusedAndAMissingOneIsNotTested)
{
    RFXform *left = cameraModel(leftCamera(), false, 100.0), *right = cameraModel(rightCamera(), false, 100.0);
    left->model->refParms = kprj_ProParametersCreateByName("UTM", nullptr);
    double il[2], ir[2], out[3] = {-1, -1, -1};
    truthImage(leftCamera(), 1000, 1000, 100, &il[0], &il[1]);
    truthImage(rightCamera(), 1000, 1000, 100, &ir[0], &ir[1]);
    Kerr_ErrorReport *err = nullptr;
    kpho_RFXformTransform2DPairTo3D(left, right, 1, il, ir, out, &err);
    ASSERT_EQ(err, nullptr) << "one model without a projection: " << reportText(err);
    EXPECT_NEAR(out[0], 1000, 0.01);
    EXPECT_NEAR(out[2], 100, 0.01);
    right->model->refParms = kprj_ProParametersCreateByName("UTM", nullptr);
    right->model->refParms->proZone = 2;
    out[0] = -1;
    kpho_RFXformTransform2DPairTo3D(left, right, 1, il, ir, out, &err);
    EXPECT_EQ(reportText(err), "Different projection systems for two xforms.");
    EXPECT_EQ(out[0], -1.0);
    kerr_DeleteErrorReportEx(&err);
    kpho_RFXformDelete(left);
    kpho_RFXformDelete(right);
}

/* Every failed allocation of a first transform (which opens and prepares the
 * elevation layer) or of a prepared one, in both directions, is reported or
 * survived, and leaks nothing once the transform is deleted. */
TEST(RFXformTransform, everyFailedAllocationWithAnElevationLayerLeaksNothing)
{
    ktc_PrintedReportsQuiet(1);
    Dem dem = writeDem("rf_alloc_dem.img", 100.0, 1e-5, -5e-6);
    rftest::FrameCamera cam = leftCamera();
    for (int direction = 0; direction < 2; direction++) {
        for (int prepared = 0; prepared < 2; prepared++) {
            int failedRuns = 0;
            for (int64_t n = 1; n < 5000; n++) {
                int64_t live = ktc_HeapLiveBlocks();
                RFXform *xform = cameraModel(cam, direction == 0, 100.0);
                useDem(xform, dem);
                std::vector<double> points = groundPoints(5, 3);
                if (direction == 1)
                    for (int i = 0; i < 5; i++)
                        truthImage(cam, points[2 * i], points[2 * i + 1], 100.0, &points[2 * i], &points[2 * i + 1]);
                if (prepared) kpho_RFXformFillNoMIFData(xform, nullptr);
                ktc_HeapFailAt(n);
                Kerr_ErrorReport *err = nullptr;
                kpho_RFXformTransform(xform, 5, points.data(), nullptr, &err);
                bool fired = !ktc_HeapFailPending();
                ktc_HeapFailAt(0);
                kerr_DeleteErrorReportEx(&err);
                kpho_RFXformDelete(xform);
                EXPECT_EQ(ktc_HeapLiveBlocks(), live) << "direction " << direction << ", prepared " << prepared
                                                      << ": allocation " << n << " failed and blocks leaked";
                if (!fired) break;
                failedRuns++;
            }
            EXPECT_GT(failedRuns, 0);
        }
    }
    unlink(dem.file.c_str());
    ktc_PrintedReportsQuiet(0);
}

} // namespace

/* The iterative inverse stops after the refinement whose height changed by
 * 1.0 or less, and after 5 refinements at most: on layers of rising
 * steepness the image-to-ground transform lands, point for point, where
 * the refinements worked out here from the model's own ray (its transform
 * of points with their heights) and the layer's pixels land, whether the
 * heights settle after one refinement, after a few or not within 5. */
TEST(RFXformTransform, theIterativeInverseStopsOnAChangeOfAtMostOneOrAfterFiveRefinements)
{
    struct Steepness {
        double b, c, start;
    };
    const Steepness layers[] = {{0.01, -0.008, 60.5}, {0.9, -0.7, 120.0}, {1.0, 0.0, 10.0},
                                {1.0, 0.0, 262.0},    {6.0, -4.0, 10.0},  {20.0, -15.0, 10.0}};
    rftest::FrameCamera cam = leftCamera();
    std::vector<int> refinements(6, 0);
    int goesOnAfterFive = 0, wouldChangeOnAfterStop = 0, settledOnAChangeOfOne = 0;
    for (const Steepness &steep : layers) {
        Dem dem = writeDem("rf_stop_dem.img", 60.0, steep.b, steep.c);
        RFXform *inverse = cameraModel(cam, false, steep.start);
        const double identity[6] = {1, 0, 0, 0, 1, 0};
        memcpy(inverse->model->invDstAffine, identity, sizeof identity);
        useDem(inverse, dem);
        std::vector<double> ground = groundPoints(60, 11), image(2 * 72), found(2 * 72);
        for (int i = 0; i < 60; i++)
            truthImage(cam, ground[2 * i], ground[2 * i + 1], 100.0, &image[2 * i], &image[2 * i + 1]);
        /* 12 points seen on the border of columns k and k + 1 at the height
         * between theirs on the layer of heights 60 + column: the ray at
         * the lower height meets the higher column and the other way round,
         * so the heights alternate with changes of exactly 1.0 */
        for (int i = 60; i < 72; i++) {
            const int k = 175 + 5 * (i - 60);
            truthImage(cam, -96 + 8 * k + 4, 1800 - 120 * (i - 60), 60.0 + k + 0.5, &image[2 * i], &image[2 * i + 1],
                       identity);
        }
        Kerr_ErrorReport *err = nullptr;
        kpho_RFXformTransform(inverse, 72, image.data(), found.data(), &err);
        ASSERT_EQ(err, nullptr) << reportText(err);
        for (int i = 0; i < 72; i++) {
            auto ray = [&](double Z, double *X, double *Y) {
                double in[3] = {image[2 * i], image[2 * i + 1], Z}, out[2];
                kpho_RFXformTransform3DTo2D(inverse, 1, in, out, nullptr);
                *X = out[0];
                *Y = out[1];
            };
            auto height = [&](double X, double Y) { return dem.height(X, Y); };
            rftest::SurfacePoint p = rftest::iterativeInverse(ray, height, steep.start);
            EXPECT_NEAR(found[2 * i], p.X, 1e-9) << "slope " << steep.b << ", point " << i;
            EXPECT_NEAR(found[2 * i + 1], p.Y, 1e-9) << "slope " << steep.b << ", point " << i;
            refinements[(size_t)p.refinements]++;
            const double next = height(p.X, p.Y);
            if (p.refinements == 5 && std::fabs(next - p.Z) > 1.0) goesOnAfterFive++;
            if (p.refinements < 5 && next != p.Z) wouldChangeOnAfterStop++;
            if (p.refinements < 5 && p.lastChange == 1.0 && next != p.Z) settledOnAChangeOfOne++;
        }
        kpho_RFXformDelete(inverse);
        unlink(dem.file.c_str());
    }
    /* the layers give every case: settled at once, after a few, not within
     * 5 refinements, and settled on a change of exactly 1.0 where one more
     * refinement would have moved the point */
    EXPECT_GT(refinements[1], 0);
    EXPECT_GT(refinements[2] + refinements[3] + refinements[4], 0);
    EXPECT_GT(goesOnAfterFive, 0);
    EXPECT_GT(wouldChangeOnAfterStop, 0);
    EXPECT_GT(settledOnAChangeOfOne, 0);
}

namespace {

/* What every transform of the models gives for a few points: the outputs
 * of the 2-D transform (ground to image), the 3-D to 2-D transform (image
 * to ground), the intersection of a pair and the tiles of both resampling
 * approximations, in one list, with the report of each call ("" none). */
struct EveryTransform {
    std::vector<double> values;
    std::vector<std::string> reports;
};

EveryTransform transformThrough(RFXform *forward, RFXform *left, RFXform *right)
{
    EveryTransform out;
    auto said = [&](Kerr_ErrorReport **err) {
        std::string text;
        for (const Kerr_ErrorReport *r = *err; r; r = kerr_ErrorReportPrevious(r))
            text += std::string(kerr_ErrorReportText(r)) + "\n";
        out.reports.push_back(text);
        kerr_DeleteErrorReportEx(err);
    };
    const double sentinel = -12345.0;
    Kerr_ErrorReport *err = nullptr;
    std::vector<double> ground = groundPoints(3, 17), image(6, sentinel);
    kpho_RFXformTransform(forward, 3, ground.data(), image.data(), &err);
    said(&err);
    std::vector<double> withHeights, onGround(6, sentinel), il, ir;
    for (int i = 0; i < 3; i++) {
        double s, l;
        truthImage(leftCamera(), ground[2 * i], ground[2 * i + 1], 90.0, &s, &l);
        withHeights.insert(withHeights.end(), {s, l, 90.0});
        il.insert(il.end(), {s, l});
        truthImage(rightCamera(), ground[2 * i], ground[2 * i + 1], 90.0, &s, &l);
        ir.insert(ir.end(), {s, l});
    }
    kpho_RFXformTransform3DTo2D(left, 3, withHeights.data(), onGround.data(), &err);
    said(&err);
    std::vector<double> intersected(9, sentinel);
    kpho_RFXformTransform2DPairTo3D(left, right, 3, il.data(), ir.data(), intersected.data(), &err);
    said(&err);
    std::vector<std::vector<double>> rows(4, std::vector<double>(8, sentinel)), inverseRows = rows;
    std::vector<double *> pointers, inversePointers;
    for (int r = 0; r < 4; r++) {
        pointers.push_back(rows[(size_t)r].data());
        inversePointers.push_back(inverseRows[(size_t)r].data());
    }
    Kmod_CoordTile tile = {4, 4, pointers.data()}, inverseTile = {4, 4, inversePointers.data()};
    const int32_t region[4] = {4, 4, 1500, 1500};
    Kmod_Extent extent = {}, inverseExtent = {};
    err = kpho_GetImageCoordRFApx(nullptr, &tile, region, nullptr, -9999.0, &extent, forward);
    said(&err);
    Kerr_ErrorReport *returned =
        kpho_GetImageCoordRFApxInv(&inverseTile, region, nullptr, -9999.0, &inverseExtent, left, &err);
    EXPECT_EQ(returned, err) << "the inverse approximation returns its own report";
    said(&err);
    for (const std::vector<double> *v : {&image, &onGround, &intersected})
        out.values.insert(out.values.end(), v->begin(), v->end());
    for (const std::vector<std::vector<double>> *t : {&rows, &inverseRows})
        for (const std::vector<double> &row : *t) out.values.insert(out.values.end(), row.begin(), row.end());
    return out;
}

} // namespace

/* The calibration order is the first value of calibdata, a double read
 * from the model's file: one that no counted array could hold the sets of,
 * or no number at all, is refused by every transform with its report and
 * nothing written; an order the sets are too short for, or a negative one,
 * passes the points unchanged as before, and a fractional order is
 * truncated. */
TEST(RFXformTransform, aCalibrationOrderOutOfRangeIsRefusedByEveryTransform)
{
    struct OrderCase {
        const char *name;
        double order;
        const char *sameAs; /* "uncalibrated" or "order 1"; null: refused */
    } cases[] = {
        {"the largest 32-bit integer", 2147483647.0, nullptr},
        {"one past it", 2147483648.0, nullptr},
        {"1e300", 1e300, nullptr},
        {"infinity", INFINITY, nullptr},
        {"not a number", NAN, nullptr},
        {"one above the largest order", RF_CALIBRATION_ORDER_MAX + 1.0, nullptr},
        {"the largest order, sets too short", RF_CALIBRATION_ORDER_MAX, "uncalibrated"},
        {"order 2, sets too short", 2.0, "uncalibrated"},
        {"a negative order", -1.0, "uncalibrated"},
        {"below the smallest 32-bit integer", -2147483649.0, "uncalibrated"},
        {"minus infinity", -INFINITY, "uncalibrated"},
        {"order 1.9, truncated", 1.9, "order 1"},
    };
    const rftest::FrameCamera cl = leftCamera(), cr = rightCamera();
    auto models = [&](std::vector<RFXform *> &m) {
        m = {cameraModel(cl, true, 90.0), cameraModel(cl, false, 90.0), cameraModel(cr, false, 90.0)};
        for (RFXform *x : m) setArray(&x->model->pix2obj, {1000, 0, 0, 1000, 0, 0});
    };
    auto release = [](std::vector<RFXform *> &m) {
        for (RFXform *x : m) kpho_RFXformDelete(x);
    };
    std::vector<RFXform *> m;
    models(m);
    const EveryTransform calibrated = transformThrough(m[0], m[1], m[2]);
    for (const std::string &r : calibrated.reports) ASSERT_EQ(r, "");
    for (RFXform *x : m) setArray(&x->model->calibdata, {});
    const EveryTransform uncalibrated = transformThrough(m[0], m[1], m[2]);
    for (const std::string &r : uncalibrated.reports) ASSERT_EQ(r, "");
    ASSERT_NE(calibrated.values, uncalibrated.values) << "the calibration moves the points";
    release(m);
    for (const OrderCase &c : cases) {
        SCOPED_TRACE(c.name);
        models(m);
        for (RFXform *x : m) x->model->calibdata.values[0] = c.order;
        const EveryTransform got = transformThrough(m[0], m[1], m[2]);
        release(m);
        if (c.sameAs) {
            for (const std::string &r : got.reports) EXPECT_EQ(r, "");
            EXPECT_EQ(got.values, std::string(c.sameAs) == "order 1" ? calibrated.values : uncalibrated.values);
            continue;
        }
        ASSERT_EQ(got.reports.size(), 5u);
        for (const std::string &r : got.reports) {
            EXPECT_EQ(r.rfind("Invalid calibration data.\nThe calibration order ", 0), 0u) << r;
            EXPECT_NE(r.find("is out of range (0 to 32766)"), std::string::npos) << r;
        }
        for (double v : got.values) ASSERT_EQ(v, -12345.0) << "a point was written";
    }
}
