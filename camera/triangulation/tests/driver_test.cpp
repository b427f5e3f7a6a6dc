/*
 * The triangulation driver end to end on generated blocks: noise-free
 * recovery, image order and band width, the pseudo-free datum, the strip
 * warning, one-image blocks, the report head and listing, and the faults of
 * the point table and the block order.
 */
#include "camera/triangulation/tri_driver.h"
#include "camera/triangulation/tri_partbundle.h"
#include "camera/triangulation/tri_selfbundle.h"
#include "demo/synthetic/block_generator.h"
#include "camera/triangulation/tests/support/driver_input.h"
#include "host/hostcore/kfio.h"
#include "host/hostcore/kmsc.h"
#include "host/hostcore/kmsc_testctl.h"
#include "host/hostcore/kstr.h"

#include <gtest/gtest.h>

#include <cmath>
#include <algorithm>
#include <cstring>
#include <functional>
#include <random>
#include <string>

namespace {

const double kDegree = 180.0 / M_PI;

BlockSpec noiseFree(int32_t strips, int32_t perStrip, uint64_t seed)
{
    BlockSpec s;
    s.seed = seed;
    s.strips = strips;
    s.imagesPerStrip = perStrip;
    s.imageNoisePx = 0.0;
    s.order = ORDER_INPUT;
    s.fullBand = true;
    s.convergenceLimit = 1e-6f;
    return s;
}

struct DriverRun {
    TriangulationData *generated = nullptr;
    TriangulationData *input = nullptr;
    BlockTruth truth;
    DriverTruth dt;
    std::string report;
    Kerr_ErrorReport *err = nullptr;

    ~DriverRun()
    {
        kerr_DeleteErrorReportEx(&err);
        TriangulationDataFree(input);
        freeGeneratedBlock(generated);
        if (!report.empty()) remove(report.c_str());
    }
    bool build(const BlockSpec &layout, DriverInputOptions o, const char *name)
    {
        const char *why = nullptr;
        generated = generateBlock(layout, &truth, &why);
        if (!generated) return false;
        report = reportPathFor(name);
        o.reportFileName = report.c_str();
        input = driverInputFromBlock(generated, truth, o, &dt);
        return input != nullptr;
    }
    void triangulate() { Triangulate(input, &err); }
    std::string text() const { return readWholeFile(report.c_str()); }
};

const char *errText(const Kerr_ErrorReport *e) { return e ? kerr_ErrorReportText(e) : "(none)"; }

void expectImagesAtTruth(const DriverRun &r, double posTol, double angTol)
{
    const TriangulationHeader *h = r.input->Header;
    for (int32_t i = 0; i < h->ImageCount; i++) {
        const TriImage *img = &r.input->Images[i];
        auto it = r.dt.images.find(img->Id);
        ASSERT_NE(it, r.dt.images.end());
        const std::vector<double> &t = it->second;
        for (int a = 0; a < 3; a++)
            EXPECT_NEAR(img->Parameters[a], t[a], posTol) << "image " << img->Id << " pos " << a;
        for (int a = 3; a < 6; a++)
            EXPECT_NEAR(angleGap(img->Parameters[a] / kDegree, t[a]), 0.0, angTol)
                << "image " << img->Id << " angle " << a;
        /* Observed: the adjusted values in radians */
        for (int a = 3; a < 6; a++) EXPECT_NEAR(angleGap(img->Observed[a], t[a]), 0.0, angTol) << "image " << img->Id;
    }
}

void expectPointsAtTruth(const DriverRun &r, double tol)
{
    const TriangulationHeader *h = r.input->Header;
    int32_t compared = 0;
    for (int32_t j = 0; j < h->PointCount; j++) {
        const TriPoint *p = &r.input->Points[j];
        if (p->State != POINT_ACTIVE && p->State != POINT_CHECK) continue;
        auto it = r.dt.points.find(p->PointId);
        ASSERT_NE(it, r.dt.points.end());
        EXPECT_NEAR(p->X, it->second[0], tol) << "point " << p->PointId;
        EXPECT_NEAR(p->Y, it->second[1], tol) << "point " << p->PointId;
        EXPECT_NEAR(p->Z, it->second[2], tol) << "point " << p->PointId;
        compared++;
    }
    EXPECT_GT(compared, 10);
}

class DriverNoiseFree : public ::testing::TestWithParam<int16_t> {};

TEST_P(DriverNoiseFree, recoversTheTruthFromInitialValuesOfItsOwn)
{
    BlockSpec s = noiseFree(2, 5, 11);
    s.angleCode = GetParam();
    DriverRun r;
    DriverInputOptions o;
    o.shuffleSeed = 3;
    ASSERT_TRUE(r.build(s, o, "noisefree"));
    const int64_t before = ktc_HeapLiveBlocks();
    r.triangulate();
    ASSERT_EQ(r.err, nullptr) << errText(r.err);
    EXPECT_EQ(r.input->Header->NotConverged, 0);
    EXPECT_EQ(r.input->PointObservations, nullptr);
    expectImagesAtTruth(r, 1e-5, 1e-8);
    expectPointsAtTruth(r, 1e-4);
    /* the run replaced its tables and leaves nothing else behind */
    EXPECT_LE(ktc_HeapLiveBlocks(), before + 1);
}

INSTANTIATE_TEST_SUITE_P(AngleCodes, DriverNoiseFree, ::testing::Values<int16_t>(2, 1, 0));

TEST(Driver, shuffledBlockGivesTheUnbandedResultWithANarrowBand)
{
    for (int32_t strips : {2, 3}) {
        BlockSpec s;
        s.seed = 21 + strips;
        s.strips = strips;
        s.imagesPerStrip = 6;
        s.alternateStrips = false; /* any two images may come first */
        s.order = ORDER_INPUT;
        s.fullBand = true;
        s.convergenceLimit = 1e-6f;
        DriverRun r;
        DriverInputOptions o;
        /* a seeded permutation whose first two images are neighbours in a
         * strip: the block order takes its grid cell from them */
        std::mt19937_64 rng(99 + strips);
        std::vector<int32_t> rest;
        for (int32_t i = 2; i < strips * 6; i++) rest.push_back(i);
        std::shuffle(rest.begin(), rest.end(), rng);
        o.imageOrder = {1, 0};
        o.imageOrder.insert(o.imageOrder.end(), rest.begin(), rest.end());
        o.shuffleSeed = 99; /* control entries reversed too */
        ASSERT_TRUE(r.build(s, o, "shuffled"));
        /* unbanded reference: the generated block solved as it stands */
        TriangulationData *ref = generateBlock(s, nullptr, nullptr);
        ASSERT_NE(ref, nullptr);
        Kerr_ErrorReport *e = nullptr;
        SelfBundle(ref, nullptr, &e);
        ASSERT_EQ(e, nullptr);
        r.triangulate();
        ASSERT_EQ(r.err, nullptr) << errText(r.err);
        const TriangulationHeader *h = r.input->Header;
        EXPECT_LE(h->BandWidth, 2 * strips + 2) << strips << " strips";
        EXPECT_LT(h->BandWidth, h->ImageCount);
        for (int32_t i = 0; i < h->ImageCount; i++) {
            const TriImage *img = &r.input->Images[i];
            const TriImage *match = nullptr;
            for (int32_t k = 0; k < ref->Header->ImageCount; k++)
                if (ref->Images[k].Id == img->Id) match = &ref->Images[k];
            ASSERT_NE(match, nullptr);
            for (int a = 0; a < 3; a++)
                EXPECT_NEAR(img->Parameters[a], match->Parameters[a] + r.truth.centroid[a], 1e-5) << img->Id;
            for (int a = 3; a < 6; a++)
                EXPECT_NEAR(angleGap(img->Observed[a], match->Parameters[a]), 0.0, 1e-8) << img->Id;
        }
        EXPECT_NEAR(h->StandardError, ref->Header->StandardError, 1e-4 * fabs(ref->Header->StandardError));
        freeGeneratedBlock(ref);
    }
}

TEST(Driver, pseudoFreeDatumFromOneFixedImageAndAFixedPosition)
{
    BlockSpec s = noiseFree(1, 5, 5);
    s.noControl = true;
    s.checkPoints = 0;
    DriverRun r;
    DriverInputOptions o;
    o.approximateGiven = true;
    o.fixedImage = 2;
    o.fixedXImage = 4; /* same strip: the fixed X lies along the larger distance */
    ASSERT_TRUE(r.build(s, o, "pseudofree"));
    r.triangulate();
    ASSERT_EQ(r.err, nullptr) << errText(r.err);
    const TriangulationHeader *h = r.input->Header;
    EXPECT_EQ(h->ExteriorMode, 4);
    EXPECT_EQ(h->PseudoFreeAxis, 0);
    EXPECT_EQ(r.input->Images[0].Id, r.generated->Images[2].Id);
    EXPECT_EQ(r.input->Images[1].Id, r.generated->Images[4].Id);
    expectImagesAtTruth(r, 1e-4, 1e-7);
}

TEST(Driver, pseudoFreeDatumRefusesAFixedPositionAcrossTheSmallerDistance)
{
    BlockSpec s = noiseFree(1, 5, 5);
    s.noControl = true;
    s.checkPoints = 0;
    DriverRun r;
    DriverInputOptions o;
    o.approximateGiven = true;
    o.fixedImage = 2;
    o.fixedYImage = 4;
    ASSERT_TRUE(r.build(s, o, "pseudofree_y"));
    r.triangulate();
    ASSERT_NE(r.err, nullptr);
    EXPECT_STREQ(kerr_ErrorReportText(r.err), "Pseudo-free network adjustment needs fixed dYo larger than dXo!");
    EXPECT_STREQ(kerr_ErrorReportFunction(r.err), "Triangulate");

    DriverRun q;
    DriverInputOptions o2;
    o2.approximateGiven = true;
    o2.fixedImage = 2;
    o2.fixedKappaImage = 4; /* the seventh fixed value is an angle */
    ASSERT_TRUE(q.build(s, o2, "pseudofree_none"));
    q.triangulate();
    ASSERT_NE(q.err, nullptr);
    EXPECT_STREQ(kerr_ErrorReportText(q.err), "There is no basic control for the block !");
}

TEST(Driver, firstTwoImagesInDifferentStripsKeepTheOrderWithAWarning)
{
    BlockSpec s = noiseFree(2, 5, 7);
    DriverRun r;
    DriverInputOptions o;
    o.imageOrder = {0, 9, 1, 2, 3, 4, 5, 6, 7, 8}; /* image 9 flies back: kappa near pi */
    ASSERT_TRUE(r.build(s, o, "strips"));
    r.triangulate();
    ASSERT_EQ(r.err, nullptr) << errText(r.err);
    const std::string text = r.text();
    EXPECT_NE(text.find("Warning: The first two images are not in \nthe same strip, No block ordering!\n"),
              std::string::npos);
    for (int32_t k = 0; k < 10; k++) EXPECT_EQ(r.input->Images[k].Id, r.generated->Images[o.imageOrder[k]].Id);
    EXPECT_EQ(r.input->Header->BandWidth, 10);
    expectImagesAtTruth(r, 1e-5, 1e-8);
}

TEST(Driver, oneImageBlockIsResectedAndAdjusted)
{
    BlockSpec s = noiseFree(1, 1, 3);
    s.checkPoints = 0;
    DriverRun r;
    ASSERT_TRUE(r.build(s, DriverInputOptions(), "oneimage"));
    r.triangulate();
    ASSERT_EQ(r.err, nullptr) << errText(r.err);
    const TriangulationHeader *h = r.input->Header;
    EXPECT_EQ(h->BandWidth, 1);
    EXPECT_EQ(h->GridSpacing, 0.0f);
    EXPECT_EQ(h->ExteriorMode, 0);
    expectImagesAtTruth(r, 1e-5, 1e-8);
}

TEST(Driver, reportHeadListsUnitsImagesAndAffines)
{
    for (int16_t units : {0, 1, 2}) {
        BlockSpec s = noiseFree(1, 3, 2);
        s.reportUnits = units;
        DriverRun r;
        ASSERT_TRUE(r.build(s, DriverInputOptions(), "head"));
        const TriObservation first = r.input->Observations[0];
        const double A[6] = {r.input->Images[0].FilmAffine[0], r.input->Images[0].FilmAffine[1],
                             r.input->Images[0].FilmAffine[2], r.input->Images[0].FilmAffine[3],
                             r.input->Images[0].FilmAffine[4], r.input->Images[0].FilmAffine[5]};
        r.triangulate();
        ASSERT_EQ(r.err, nullptr) << errText(r.err);
        const std::string text = r.text();
        const char *unitLine[3] = {"         The output image x, y units:     millimeters\n",
                                   "         The output image x, y units:     pixels\n",
                                   "         The output image x, y units:     microns\n"};
        EXPECT_EQ(text.rfind("         The Triangulation Report With Rectora\n\n", 0), 0u);
        EXPECT_NE(text.find(unitLine[units]), std::string::npos);
        EXPECT_NE(text.find("         The output angle unit:   \t degrees\n"), std::string::npos);
        EXPECT_NE(text.find("\n              The Input Image Coordinates\n"), std::string::npos);
        char line[128];
        snprintf(line, sizeof line, "                     image ID = %d\n       Point ID            x             y\n",
                 r.input->Images[0].Id >= 0 ? r.generated->Images[0].Id : 0);
        EXPECT_NE(text.find(line), std::string::npos);
        const double xf = A[0] + A[1] * first.X + A[2] * first.Y, yf = A[3] + A[4] * first.X + A[5] * first.Y;
        if (units == 1)
            snprintf(line, sizeof line, "%14d%17.3f%14.3f\n", first.Target, first.X, first.Y);
        else if (units == 0)
            snprintf(line, sizeof line, "%14d%17.4f%14.4f\n", first.Target, xf, yf);
        else
            snprintf(line, sizeof line, "%14d%17.2f%14.2f\n", first.Target, xf * 1000.0, yf * 1000.0);
        EXPECT_NE(text.find(line), std::string::npos) << line;
        snprintf(line, sizeof line, "%13.4f%12.6f%12.6f%13.4f%12.6f%12.6f\n\n", A[0], A[1], A[2], A[3], A[4], A[5]);
        EXPECT_NE(text.find(std::string(" file (pixels) to film (millimeters)\n") +
                            "         A0          A1          A2           B0          B1          B2\n" + line),
                  std::string::npos);
        /* no dropped point: the listing runs straight into the adjustment */
        EXPECT_EQ(text.find("ERROR!"), std::string::npos);
        EXPECT_NE(text.find("\n\n      THE OUTPUT OF SELF-CALIBRATING BUNDLE BLOCK ADJUSTMENT"), std::string::npos);
    }
}

TEST(Driver, reportFileThatCannotBeCreatedStopsTheRun)
{
    BlockSpec s = noiseFree(1, 3, 2);
    DriverRun r;
    ASSERT_TRUE(r.build(s, DriverInputOptions(), "nofile"));
    r.input->ReportFileName = "/nonexistent-folder/for/sure/report.txt";
    r.triangulate();
    ASSERT_NE(r.err, nullptr);
    EXPECT_STREQ(kerr_ErrorReportText(r.err), "Temporary file can not be opened for triangulation results");
    EXPECT_EQ(r.input->Points, nullptr);
}

TEST(Driver, droppedControlAndOneImagePointsAreReportedAndLeftOut)
{
    BlockSpec s = noiseFree(2, 5, 13);
    s.horizontalControl = 1;
    DriverRun r;
    ASSERT_TRUE(r.build(s, DriverInputOptions(), "dropped"));
    TriangulationData *d = r.input;
    /* a control entry nobody measured, and a horizontal entry measured once */
    TriControlPoint *grown =
        (TriControlPoint *)kmsc_HeapRealloc(d->ControlPoints, (d->Header->ControlCount + 2) * sizeof(TriControlPoint));
    ASSERT_NE(grown, nullptr);
    d->ControlPoints = grown;
    TriControlPoint *extra = &d->ControlPoints[d->Header->ControlCount];
    memset(extra, 0, 2 * sizeof *extra);
    extra->PointId = 777777;
    extra->Class = 3;
    d->Header->ControlCount++;
    int32_t horizontal = -1;
    for (int32_t e = 0; e < d->Header->ControlCount; e++)
        if (d->ControlPoints[e].Class == 2) horizontal = e;
    ASSERT_GE(horizontal, 0);
    const int32_t hid = d->ControlPoints[horizontal].PointId;
    /* keep only its first measurement: the others get ids no one else has */
    int32_t seen = 0, nextId = 900000;
    for (int32_t o = 0; o < d->Header->ObservationCount; o++)
        if (d->Observations[o].Target == hid && seen++ > 0) d->Observations[o].Target = nextId++;
    r.triangulate();
    ASSERT_EQ(r.err, nullptr) << errText(r.err) << r.text();
    const std::string text = r.text();
    EXPECT_NE(text.find("\n  ERROR! The GCP or Check point 777777 has no image point!\n"), std::string::npos);
    char line[96];
    snprintf(line, sizeof line, "\n  ERROR! The non-full GCP or Check %d has only one image point!\n", hid);
    EXPECT_NE(text.find(line), std::string::npos);
    snprintf(line, sizeof line, "\n  ERROR! The point %d is on less than two images\n", 900000);
    EXPECT_NE(text.find(line), std::string::npos);
    const TriangulationHeader *h = d->Header;
    EXPECT_EQ(h->HorizontalControlEnd, h->FullControlEnd);
    EXPECT_EQ(h->ControlCount, h->VerticalControlEnd);
    for (int32_t j = 0; j < h->ControlEntryCount; j++) {
        EXPECT_EQ(d->Points[j].PointId, d->ControlPoints[j].PointId);
        EXPECT_NE(d->ControlPoints[j].PointId, 777777);
        EXPECT_NE(d->ControlPoints[j].PointId, hid);
    }
    expectImagesAtTruth(r, 1e-5, 1e-8);
}

/* A repeated point id in one image's list must not hand one observation to
 * two points, and the point-sorted table must stay within its size. */
TEST(Driver, repeatedIdInAnImageListDoesNotOverrunThePointTable)
{
    BlockSpec s = noiseFree(2, 5, 17);
    DriverRun r;
    ASSERT_TRUE(r.build(s, DriverInputOptions(), "repeated"));
    TriangulationData *d = r.input;
    /* in image 0, every tie observation takes the id of the first tie one */
    const int32_t end = d->Images[1].FirstObservation;
    int32_t tieId = -1, repeats = 0;
    for (int32_t o = 0; o < end; o++) {
        if (d->Observations[o].Target < 100001) continue; /* control and check ids: ties are numbered from 100001 */
        if (tieId < 0)
            tieId = d->Observations[o].Target;
        else {
            d->Observations[o].Target = tieId;
            repeats++;
        }
    }
    ASSERT_GT(repeats, 2);
    const int32_t inputCount = d->Header->ObservationCount;
    r.triangulate();
    ASSERT_EQ(r.err, nullptr) << errText(r.err);
    const TriangulationHeader *h = d->Header;
    EXPECT_LE(h->ObservationCount, inputCount);
    int32_t withId = 0;
    for (int32_t j = 0; j < h->PointCount; j++) {
        const int32_t first = d->Points[j].FirstObservation, last = d->Points[j + 1].FirstObservation;
        EXPECT_LE(first, last);
        for (int32_t o = first + 1; o < last; o++) EXPECT_LT(d->Observations[o - 1].Target, d->Observations[o].Target);
        if (d->Points[j].PointId == tieId) withId++;
    }
    EXPECT_EQ(d->Points[h->PointCount].FirstObservation, h->ObservationCount);
    EXPECT_GE(withId, 1);
    char line[80];
    snprintf(line, sizeof line, "\n  ERROR! The point %d is on less than two images\n", tieId);
    EXPECT_NE(r.text().find(line), std::string::npos);
}

/* With common weighted interior orientation only the first image carries
 * the interior weights: they must move with the first place when the block
 * order exchanges images. */
TEST(Driver, commonInteriorWeightsSurviveTheReorderingOfImages)
{
    BlockSpec s = noiseFree(2, 5, 19);
    s.interiorMode = -1;
    s.noisyObservedValues = false;
    DriverRun r;
    DriverInputOptions o;
    o.interiorSigma = 0.02; /* weight (0.01 / 0.02)^2 = 0.25 */
    o.imageOrder = {4, 3, 2, 1, 0, 5, 6, 7, 8, 9};
    ASSERT_TRUE(r.build(s, o, "interior"));
    r.triangulate();
    ASSERT_EQ(r.err, nullptr) << errText(r.err);
    const TriImage *images = r.input->Images;
    EXPECT_NE(images[0].Id, r.generated->Images[4].Id) << "the block order should have moved the first image";
    for (int a = 6; a < 9; a++) EXPECT_FLOAT_EQ(images[0].Sigmas[a], 0.25f) << a;
    int32_t weighted = 0;
    for (int32_t i = 0; i < r.input->Header->ImageCount; i++)
        if (images[i].Sigmas[6] == 0.25f) weighted++;
    EXPECT_EQ(weighted, 1);
    expectImagesAtTruth(r, 1e-4, 1e-7);
}

/* Coinciding first projection centres give no grid cell size: the block
 * keeps its order instead of dividing by zero. */
TEST(Driver, zeroCellSizeKeepsTheImageOrder)
{
    BlockSpec s = noiseFree(2, 5, 23);
    DriverRun r;
    ASSERT_TRUE(r.build(s, DriverInputOptions(), "zerocell"));
    TriangulationData *d = r.input;
    /* image 1 at image 0's position, its orientation held there */
    for (int a = 0; a < 6; a++) {
        d->Images[1].Parameters[a] = d->Images[0].Parameters[a];
        d->Images[1].ParameterStatus[a] = 2;
    }
    d->Images[1].Parameters[0] = d->Images[0].Parameters[0];
    d->Images[1].Parameters[1] = d->Images[0].Parameters[1];
    /* the run computes its own initial values, so make the resection see the
     * same centre: give image 1 the observations of image 0 */
    const int32_t n0 = d->Images[1].FirstObservation - d->Images[0].FirstObservation;
    const int32_t n1 = d->Images[2].FirstObservation - d->Images[1].FirstObservation;
    ASSERT_GE(n1, n0);
    for (int32_t k = 0; k < n1; k++) {
        TriObservation *ob = &d->Observations[d->Images[1].FirstObservation + k];
        if (k < n0)
            *ob = d->Observations[d->Images[0].FirstObservation + k];
        else
            ob->Target = 950000 + k; /* seen nowhere else */
    }
    r.triangulate();
    ASSERT_EQ(r.err, nullptr) << errText(r.err);
    EXPECT_EQ(d->Header->BandWidth, d->Header->ImageCount);
    for (int32_t k = 0; k < d->Header->ImageCount; k++) EXPECT_EQ(d->Images[k].Id, r.generated->Images[k].Id);
}

} // namespace

namespace {

/* Blunders of 40 pixels in the input, found by either blunder check that
 * the driver chooses, then the self-calibrating adjustment takes over. */
class DriverBlunderModes : public ::testing::TestWithParam<int16_t> {};

TEST_P(DriverBlunderModes, blunderCheckRejectsInputBlundersAndHandsOver)
{
    BlockSpec s;
    s.seed = 32;
    s.strips = 3;
    s.imagesPerStrip = 8;
    s.tieGrid = 2;
    s.order = ORDER_INPUT;
    s.fullBand = true;
    s.convergenceLimit = 1e-4f;
    DriverRun r;
    DriverInputOptions o;
    o.blunderMode = GetParam();
    ASSERT_TRUE(r.build(s, o, "blunders"));
    TriangulationData *g = r.generated, *d = r.input;
    /* four tie points with at least four rays: the first observation of each, 40 px */
    std::vector<std::pair<int32_t, int32_t>> hit; /* point id, image id */
    for (int32_t j = g->Header->ControlEntryCount; j < g->Header->PointCount && hit.size() < 4; j += 7) {
        if (g->Points[j + 1].FirstObservation - g->Points[j].FirstObservation < 4) continue;
        const int32_t id = g->Points[j].PointId;
        for (int32_t o2 = 0; o2 < d->Header->ObservationCount; o2++) {
            if (d->Observations[o2].Target != id) continue;
            int32_t image = 0;
            while (d->Images[image + 1].FirstObservation <= o2) image++;
            if (hit.size() % 2 == 0)
                d->Observations[o2].X += 40.0;
            else
                d->Observations[o2].Y -= 40.0;
            hit.push_back({id, d->Images[image].Id});
            break;
        }
    }
    ASSERT_EQ(hit.size(), 4u);
    r.triangulate();
    ASSERT_EQ(r.err, nullptr) << errText(r.err);
    const std::string text = r.text();
    EXPECT_NE(text.find(GetParam() > 0 ? "The residuals of blunder points" : "the residuals of blunder points"),
              std::string::npos);
    EXPECT_NE(text.find("\n\n      THE OUTPUT OF SELF-CALIBRATING BUNDLE BLOCK ADJUSTMENT"), std::string::npos);
    EXPECT_LT(text.find("BLUNBER CHECKING"), text.find("SELF-CALIBRATING"));
    const TriangulationHeader *h = d->Header;
    for (auto &ph : hit) {
        bool rejected = false;
        for (int32_t j = 0; j < h->PointCount; j++) {
            if (d->Points[j].PointId != ph.first) continue;
            for (int32_t q = d->Points[j].FirstObservation; q < d->Points[j + 1].FirstObservation; q++) {
                const TriObservation *ob = &d->Observations[q];
                if (ob->Target < 0 && d->Images[-ob->Target - 1].Id == ph.second) rejected = true;
            }
        }
        EXPECT_TRUE(rejected) << "point " << ph.first << " on image " << ph.second;
    }
    EXPECT_EQ(h->NotConverged, 0);
    /* as good as without blunders: orientations near the truth */
    for (int32_t i = 0; i < h->ImageCount; i++) {
        const std::vector<double> &t = r.dt.images[d->Images[i].Id];
        for (int a = 0; a < 3; a++) EXPECT_NEAR(d->Images[i].Parameters[a], t[a], 0.5) << d->Images[i].Id;
    }
    if (GetParam() < 0) {
        EXPECT_FLOAT_EQ(h->BlunderThreshold, 8.1f);
    }
}

INSTANTIATE_TEST_SUITE_P(RobustAndFast, DriverBlunderModes, ::testing::Values<int16_t>(1, -1));

/* Every allocation of a run failing in turn: a clear report, and nothing
 * left behind once the data is freed. */
TEST(Driver, everyFailedAllocationReportsAndLeaksNothing)
{
    BlockSpec s;
    s.seed = 8;
    s.strips = 2;
    s.imagesPerStrip = 5;
    s.order = ORDER_INPUT;
    s.fullBand = true;
    BlockTruth truth;
    TriangulationData *g = generateBlock(s, &truth, nullptr);
    ASSERT_NE(g, nullptr);
    const std::string path = reportPathFor("allocations");
    int32_t failures = 0;
    for (int64_t k = 1; k < 4000; k++) {
        DriverInputOptions o;
        o.blunderMode = 1;
        o.reportFileName = path.c_str();
        const int64_t before = ktc_HeapLiveBlocks();
        TriangulationData *d = driverInputFromBlock(g, truth, o, nullptr);
        Kerr_ErrorReport *err = nullptr;
        ktc_HeapFailAt(k);
        Triangulate(d, &err);
        const bool fired = !ktc_HeapFailPending();
        ktc_HeapFailAt(0);
        if (err) failures++;
        kerr_DeleteErrorReportEx(&err);
        TriangulationDataFree(d);
        EXPECT_EQ(ktc_HeapLiveBlocks(), before) << "allocation " << k;
        if (!fired) break;
    }
    EXPECT_GT(failures, 3);
    remove(path.c_str());
    freeGeneratedBlock(g);
}

} // namespace

namespace {

TEST(Driver, yAxisPhotoDirectionComesBackInTheBlockAxes)
{
    BlockSpec s = noiseFree(2, 5, 29);
    DriverRun r;
    DriverInputOptions o;
    o.swapYZ = true;
    o.shuffleSeed = 4;
    ASSERT_TRUE(r.build(s, o, "swapyz"));
    r.triangulate();
    ASSERT_EQ(r.err, nullptr) << errText(r.err);
    expectImagesAtTruth(r, 1e-5, 1e-8);
    expectPointsAtTruth(r, 1e-4);
    /* the control entries are back in the block's axes as well */
    for (int32_t j = 0; j < r.input->Header->ControlEntryCount; j++) {
        const TriControlPoint *c = &r.input->ControlPoints[j];
        const std::vector<double> &t = r.dt.points[c->PointId];
        EXPECT_NEAR(c->Y, t[1], 1e-6) << c->PointId;
        EXPECT_NEAR(c->Z, t[2], 1e-6) << c->PointId;
    }
}

TEST(Driver, topocentricAnglesGoThroughTheReferenceRotationAndBack)
{
    BlockSpec s = noiseFree(2, 5, 31);
    DriverRun r;
    DriverInputOptions o;
    o.topocentric = true;
    o.referenceAngles[0] = 0.004;
    o.referenceAngles[1] = -0.003;
    o.referenceAngles[2] = 0.02;
    ASSERT_TRUE(r.build(s, o, "topocentric"));
    r.triangulate();
    ASSERT_EQ(r.err, nullptr) << errText(r.err);
    /* Parameters: the map-frame angles given; Observed: the internal ones */
    const TriangulationHeader *h = r.input->Header;
    for (int32_t i = 0; i < h->ImageCount; i++) {
        const TriImage *img = &r.input->Images[i];
        const std::vector<double> &t = r.dt.images[img->Id];
        for (int a = 3; a < 6; a++) EXPECT_NEAR(angleGap(img->Parameters[a] / kDegree, t[a]), 0.0, 1e-8) << img->Id;
        int32_t k = 0;
        while (r.generated->Images[k].Id != img->Id) k++;
        for (int a = 3; a < 6; a++) EXPECT_NEAR(angleGap(img->Observed[a], r.truth.images[9 * k + a]), 0.0, 1e-8);
    }
}

TEST(Driver, weightedExteriorOrientationTurnsSigmasIntoWeights)
{
    BlockSpec s = noiseFree(2, 5, 37);
    DriverRun r;
    DriverInputOptions o;
    o.approximateGiven = true;
    o.exteriorMode = 1;
    o.exteriorSigmaPos = 100.0; /* weight (0.01 / 100)^2 = 1e-8 */
    o.exteriorSigmaAng = 0.1;
    o.fixedImage = 3;
    ASSERT_TRUE(r.build(s, o, "weighted"));
    /* one image with unknown parameters but a sigma in its slots */
    TriImage *free = &r.input->Images[5];
    free->Availability = 2;
    for (int a = 0; a < 6; a++) free->ParameterStatus[a] = 2;
    const int32_t freeId = free->Id, fixedId = r.input->Images[3].Id;
    r.triangulate();
    ASSERT_EQ(r.err, nullptr) << errText(r.err);
    for (int32_t i = 0; i < r.input->Header->ImageCount; i++) {
        const TriImage *img = &r.input->Images[i];
        if (img->Id == freeId)
            for (int a = 0; a < 6; a++) EXPECT_EQ(img->Sigmas[a], 0.0f) << "an unknown carries no weight";
        else if (img->Id == fixedId) {
            EXPECT_FLOAT_EQ(img->Sigmas[0], 10000.0f * 1e-8f);
            EXPECT_FLOAT_EQ(img->Sigmas[3], 10000.0f * 0.01f);
        } else {
            EXPECT_FLOAT_EQ(img->Sigmas[0], 1e-8f);
            EXPECT_FLOAT_EQ(img->Sigmas[5], 0.01f);
        }
    }
    expectImagesAtTruth(r, 2e-3, 2e-6);
}

TEST(Driver, unknownAngleUnitIsAClearFailure)
{
    BlockSpec s = noiseFree(1, 3, 41);
    DriverRun r;
    ASSERT_TRUE(r.build(s, DriverInputOptions(), "angleunit"));
    kmsc_HeapFree(r.input->Header->AngularUnits);
    r.input->Header->AngularUnits = kstr_Duplicate("furlongs");
    r.triangulate();
    ASSERT_NE(r.err, nullptr);
    EXPECT_STREQ(kerr_ErrorReportText(r.err), "Angle unit furlongs cannot be converted");
    EXPECT_NE(kerr_ErrorReportPrevious(r.err), nullptr);
}

} // namespace

namespace {

/* Each failure of the driver stops the run with its text, as a report of
 * "Triangulate", and closes the report file. */
struct FailureCase {
    const char *name;
    const char *text;
};

class DriverFailures : public ::testing::TestWithParam<FailureCase> {};

TEST_P(DriverFailures, stopTheRunWithTheirText)
{
    const std::string which = GetParam().name;
    BlockSpec s = noiseFree(which == "pseudoFreeInterior" || which == "noInitialValues" ? 1 : 2, 5, 43);
    DriverInputOptions o;
    if (which == "pseudoFreeInterior" || which == "noInitialValues") {
        s.noControl = true;
        s.checkPoints = 0;
        o.approximateGiven = which == "pseudoFreeInterior";
        o.fixedImage = 2;
        o.fixedXImage = 4;
        if (which == "pseudoFreeInterior") s.interiorMode = 2;
    }
    DriverRun r;
    ASSERT_TRUE(r.build(s, o, GetParam().name));
    TriangulationData *d = r.input;
    if (which == "imageSigma") {
        d->Header->UnequalImageSigmas = 1;
        d->Observations[0].SigmaY = 0.0f;
    } else if (which == "control") {
        d->Header->ControlCount = 2; /* two full points: six coordinates */
    } else if (which == "affine") {
        for (int a = 0; a < 6; a++) d->Images[1].FilmAffine[a] = 0.0;
    }
    r.triangulate();
    ASSERT_NE(r.err, nullptr);
    EXPECT_STREQ(kerr_ErrorReportText(r.err), GetParam().text);
    EXPECT_STREQ(kerr_ErrorReportFunction(r.err), "Triangulate");
    EXPECT_EQ(kerr_ErrorReportSeverity(r.err), 2);
    /* the report was written up to the failure and closed */
    EXPECT_EQ(r.text().rfind("         The Triangulation Report With Rectora\n\n", 0), 0u);
}

INSTANTIATE_TEST_SUITE_P(
    Cases, DriverFailures,
    ::testing::Values(FailureCase{"imageSigma", "The image standard deviation is not valid\n"},
                      FailureCase{"control", "There are either not enough GCPs, or weighted & fixed exterior "
                                             "orientation parameters as the necessary control information!"},
                      FailureCase{"affine", "Divided by zero with affine transformation"},
                      FailureCase{"noInitialValues", "Not enough GCPs or tie points for initial value estimation!"},
                      FailureCase{"pseudoFreeInterior",
                                  "Pseudo-free network adjustment is only allowed with same camera parameters!"}),
    [](const ::testing::TestParamInfo<FailureCase> &info) { return std::string(info.param.name); });

/* A resection that breaks down: its diagnostic section in the report, the
 * run stopped with the resection's report as previous link. */
class ResectionBreakdown : public ::testing::TestWithParam<int16_t> {};

TEST_P(ResectionBreakdown, stopsTheRunAfterItsDiagnostic)
{
    BlockSpec s = noiseFree(1, 1, 47);
    s.angleCode = GetParam();
    s.checkPoints = 0;
    DriverRun r;
    ASSERT_TRUE(r.build(s, DriverInputOptions(), "breakdown"));
    TriangulationData *d = r.input;
    /* three control points on one line of the ground and of the film, the
     * film given directly (unit affine) so that the line is exact */
    const double unit[6] = {0.0, 1.0, 0.0, 0.0, 0.0, 1.0};
    memcpy(d->Images[0].FilmAffine, unit, sizeof unit);
    d->Images[0].Parameters[7] = d->Images[0].Parameters[8] = 0.0;
    d->Header->ControlCount = 3;
    for (int32_t e = 0; e < 3; e++) {
        d->ControlPoints[e].Class = 3;
        d->ControlPoints[e].X = -400.0 + 400.0 * e;
        d->ControlPoints[e].Y = 0.0;
        d->ControlPoints[e].Z = 0.0;
    }
    for (int32_t o = 0; o < d->Header->ObservationCount; o++) {
        d->Observations[o].Target = o < 3 ? d->ControlPoints[o].PointId : 990000 + o;
        d->Observations[o].X = o < 3 ? -40.0 + 40.0 * o : 1.0;
        d->Observations[o].Y = 0.0;
    }
    r.triangulate();
    ASSERT_NE(r.err, nullptr);
    EXPECT_STREQ(kerr_ErrorReportText(r.err), "Error with Resection");
    const Kerr_ErrorReport *prev = kerr_ErrorReportPrevious(r.err);
    ASSERT_NE(prev, nullptr);
    char text[96];
    snprintf(text, sizeof text, "Image %d may have large error and not reversible!", d->Images[0].Id);
    EXPECT_STREQ(kerr_ErrorReportText(prev), text);
    const std::string report = r.text();
    snprintf(text, sizeof text, "\nImage %d may have large errors and not reversible\n", d->Images[0].Id);
    EXPECT_NE(report.find(text), std::string::npos);
    EXPECT_NE(report.find(GetParam() == 2
                              ? "        Xs            Ys            Zs        OMEGA      PHI      KAPPA\n"
                              : "        Xs            Ys            Zs         PHI      OMEGA     KAPPA\n"),
              std::string::npos);
    snprintf(text, sizeof text, "          The residuals of image %d\n    Point ID       Vx          Vy\n",
             d->Images[0].Id);
    EXPECT_NE(report.find(text), std::string::npos);
}

INSTANTIATE_TEST_SUITE_P(AngleCodes, ResectionBreakdown, ::testing::Values<int16_t>(2, 0));

} // namespace

namespace {

/* A larger block whose images come with approximate orientations (as from
 * the flight's navigation): the resections keep the given values where they
 * see too few points, the block is ordered across its 8 strips, and the
 * adjustment reaches the truth. */
TEST(Driver, givenApproximationsCarryALargeBlock)
{
    BlockSpec s = noiseFree(8, 20, 5);
    DriverRun r;
    DriverInputOptions o;
    o.approximateGiven = true;
    ASSERT_TRUE(r.build(s, o, "large"));
    r.triangulate();
    ASSERT_EQ(r.err, nullptr) << errText(r.err);
    EXPECT_EQ(r.input->Header->NotConverged, 0);
    EXPECT_LE(r.input->Header->BandWidth, 2 * 8 + 2);
    expectImagesAtTruth(r, 1e-4, 1e-7);
}

} // namespace

namespace {

struct LargeCase {
    int32_t strips, perStrip;
};

class DriverLargeBlockFromScratch : public ::testing::TestWithParam<LargeCase> {};

/* Control only at the edges of the block, no approximate orientation: the
 * initial values come from resection and intersection alone, carried from
 * the edges across every strip, and the adjustment reaches the truth. */
TEST_P(DriverLargeBlockFromScratch, reachesTheTruthFromControlAtItsEdges)
{
    const LargeCase c = GetParam();
    DriverRun r;
    ASSERT_TRUE(r.build(noiseFree(c.strips, c.perStrip, 5), DriverInputOptions(), "scratch"));
    r.triangulate();
    ASSERT_EQ(r.err, nullptr) << errText(r.err);
    EXPECT_EQ(r.input->Header->NotConverged, 0);
    EXPECT_LE(r.input->Header->BandWidth, 2 * c.strips + 2);
    expectImagesAtTruth(r, 1e-4, 1e-8);
    expectPointsAtTruth(r, 1e-4);
}

INSTANTIATE_TEST_SUITE_P(Blocks, DriverLargeBlockFromScratch, ::testing::Values(LargeCase{8, 20}, LargeCase{16, 40}),
                         [](const ::testing::TestParamInfo<LargeCase> &i) {
                             return std::to_string(i.param.strips) + "x" + std::to_string(i.param.perStrip);
                         });

/* With image noise the driver's run from its own initial values ends where
 * the adjustment started from the perturbed truth ends: the same minimum.
 * Across 16 strips of 40 images, with control only at the edges, the
 * resections and intersections alone let their errors grow until the inner
 * strips cannot be oriented; the adjustments of the oriented part on the
 * way hold them. */
struct NoisyCase {
    int32_t strips, perStrip;
    uint64_t seed;
    int32_t tieGrid;
};

class DriverNoisyFromScratch : public ::testing::TestWithParam<NoisyCase> {};

TEST_P(DriverNoisyFromScratch, endsAsTheRunFromNearTheTruth)
{
    const NoisyCase c = GetParam();
    BlockSpec s = noiseFree(c.strips, c.perStrip, c.seed);
    s.tieGrid = c.tieGrid;
    s.imageNoisePx = 0.25;
    DriverRun r;
    ASSERT_TRUE(r.build(s, DriverInputOptions(), "scratchnoisy"));
    r.triangulate();
    ASSERT_EQ(r.err, nullptr) << errText(r.err);
    EXPECT_EQ(r.input->Header->NotConverged, 0);

    /* the clean reference: the generated block adjusted from its own start
     * (in its strip order, banded as that order allows; the solution alone
     * is compared, so without accuracies) */
    TriangulationHeader *gh = r.generated->Header;
    gh->ComputeAccuracy = 0;
    gh->BandWidth = 1;
    for (int32_t j = 0; j < gh->PointCount; j++) {
        const int32_t first = r.generated->Points[j].FirstObservation, end = r.generated->Points[j + 1].FirstObservation;
        if (end > first)
            gh->BandWidth = std::max(gh->BandWidth, 1 + r.generated->Observations[end - 1].Target -
                                                        r.generated->Observations[first].Target);
    }
    Kerr_ErrorReport *err = nullptr;
    std::string path = reportPathFor("scratchreference");
    Kfio_Stream *report = kfio_Open(path.c_str(), "w", &err);
    ASSERT_NE(report, nullptr);
    SelfBundle(r.generated, report, &err);
    kfio_Close(report, nullptr);
    remove(path.c_str());
    ASSERT_EQ(err, nullptr) << errText(err);
    ASSERT_EQ(r.generated->Header->NotConverged, 0);

    const double *cen = r.truth.centroid;
    double largest = 0.0, worstTruth = 0.0;
    for (int32_t k = 0; k < r.generated->Header->ImageCount; k++) {
        const TriImage *ref = &r.generated->Images[k];
        const TriImage *img = nullptr;
        for (int32_t i = 0; i < r.input->Header->ImageCount; i++)
            if (r.input->Images[i].Id == ref->Id) img = &r.input->Images[i];
        ASSERT_NE(img, nullptr);
        for (int a = 0; a < 3; a++) {
            EXPECT_NEAR(img->Parameters[a], ref->Parameters[a] + cen[a], 1e-3) << "image " << ref->Id << " pos " << a;
            largest = std::max(largest, fabs(img->Parameters[a] - ref->Parameters[a] - cen[a]));
            worstTruth = std::max(worstTruth, fabs(img->Parameters[a] - r.dt.images[ref->Id][a]));
        }
        for (int a = 3; a < 6; a++)
            EXPECT_NEAR(angleGap(img->Parameters[a] / kDegree, ref->Parameters[a]), 0.0, 1e-6) << "image " << ref->Id;
    }
    /* and the noise leaves both near the truth */
    EXPECT_LT(worstTruth, 1.0) << "largest difference to the reference " << largest;
}

INSTANTIATE_TEST_SUITE_P(SeedsAndTieGrids, DriverNoisyFromScratch,
                         ::testing::Values(NoisyCase{8, 20, 5, 1}, NoisyCase{8, 20, 9, 1}, NoisyCase{8, 20, 6, 1},
                                           NoisyCase{8, 20, 5, 2}, NoisyCase{8, 20, 6, 2}, NoisyCase{16, 40, 5, 1},
                                           NoisyCase{16, 40, 9, 1}, NoisyCase{16, 40, 5, 2}),
                         [](const ::testing::TestParamInfo<NoisyCase> &i) {
                             return std::to_string(i.param.strips) + "x" + std::to_string(i.param.perStrip) +
                                    "_seed" + std::to_string(i.param.seed) + "_grid" +
                                    std::to_string(i.param.tieGrid);
                         });

} // namespace

namespace {

struct LimitRun {
    const char *name;
    double initialPosError, initialAngError; /* m, rad */
    int16_t notConverged;
};

class IterationLimitOfTheHandOver : public ::testing::TestWithParam<LimitRun> {};

/* At the iteration limit a standard error that no longer changes (here
 * any change counts as small) ends the adjustment as converged only when
 * its points have stopped moving: a start kilometres off still moves them
 * by metres after two iterations and must be reported not converged, with
 * the warning; a start near the truth has settled. */
TEST_P(IterationLimitOfTheHandOver, steadyStandardErrorIsConvergedOnlyWhenThePointsStopped)
{
    const LimitRun c = GetParam();
    BlockSpec s = noiseFree(2, 5, 17);
    s.initialPosError = c.initialPosError;
    s.initialAngError = c.initialAngError;
    s.initialPointError = c.initialPosError;
    s.maxIterations = 3;
    BlockTruth truth;
    const char *why = nullptr;
    TriangulationData *d = generateBlock(s, &truth, &why);
    ASSERT_NE(d, nullptr) << (why ? why : "");
    d->Header->RelativeChangeLimit = 1e30f;
    d->Header->ConvergenceLimit = -1.0f;
    const std::string path = reportPathFor(c.name);
    Kerr_ErrorReport *err = nullptr;
    Kfio_Stream *report = kfio_Open(path.c_str(), "w", &err);
    ASSERT_NE(report, nullptr);
    SelfBundle(d, report, &err);
    kfio_Close(report, nullptr);
    const std::string text = readWholeFile(path.c_str());
    remove(path.c_str());
    EXPECT_EQ(err, nullptr) << errText(err);
    EXPECT_EQ(d->Header->NotConverged, c.notConverged) << c.name;
    EXPECT_EQ(text.find("Warning:  The iteration is not converged!") != std::string::npos, c.notConverged == 1);
    kerr_DeleteErrorReportEx(&err);
    freeGeneratedBlock(d);
}

INSTANTIATE_TEST_SUITE_P(Starts, IterationLimitOfTheHandOver,
                         ::testing::Values(LimitRun{"farOff", 400.0, 0.25, 1}, LimitRun{"nearTruth", 3.0, 0.003, 0}),
                         [](const ::testing::TestParamInfo<LimitRun> &i) { return std::string(i.param.name); });

} // namespace

namespace {

/* A generated block as the resection and intersection passes hold it: the
 * point-sorted rays as PointObservations, WorkFlag 0 on the images oriented
 * so far, full control known. The generator's start is the truth perturbed
 * (metres, milliradians), as the passes would leave it. */
struct OrientedPart {
    TriangulationData *d = nullptr;
    BlockTruth truth;
    std::vector<uint8_t> known;
    std::vector<TriImage> imagesBefore;
    std::vector<TriPoint> pointsBefore;

    ~OrientedPart()
    {
        if (!d) return;
        d->PointObservations = nullptr; /* the same table as Observations */
        freeGeneratedBlock(d);
    }
    bool build(int32_t strips, int32_t perStrip, const std::function<bool(int32_t)> &oriented)
    {
        BlockSpec s = noiseFree(strips, perStrip, 61);
        d = generateBlock(s, &truth, nullptr);
        if (!d) return false;
        d->PointObservations = d->Observations;
        for (int32_t i = 0; i < d->Header->ImageCount; i++) d->Images[i].WorkFlag = oriented(i) ? 0 : 1;
        known.assign((size_t)d->Header->PointCount, 0);
        for (int32_t j = 0; j < d->Header->FullControlEnd; j++) known[j] = 1;
        imagesBefore.assign(d->Images, d->Images + d->Header->ImageCount);
        pointsBefore.assign(d->Points, d->Points + d->Header->PointCount);
        return true;
    }
    /* Rays of point j on oriented images. */
    int32_t orientedRays(int32_t j) const
    {
        int32_t n = 0;
        for (int32_t o = d->Points[j].FirstObservation; o < d->Points[j + 1].FirstObservation; o++)
            if (d->Images[d->Observations[o].Target].WorkFlag == 0) n++;
        return n;
    }
    void expectOrientedAtTruth(double posTol, double angTol) const
    {
        for (int32_t i = 0; i < d->Header->ImageCount; i++) {
            if (d->Images[i].WorkFlag != 0) continue;
            for (int a = 0; a < 3; a++)
                EXPECT_NEAR(d->Images[i].Parameters[a], truth.images[9 * i + a], posTol) << "image " << i;
            for (int a = 3; a < 6; a++)
                EXPECT_NEAR(angleGap(d->Images[i].Parameters[a], truth.images[9 * i + a]), 0.0, angTol)
                    << "image " << i;
        }
    }
    bool imageUnchanged(int32_t i) const
    {
        return memcmp(d->Images[i].Parameters, imagesBefore[i].Parameters, sizeof imagesBefore[i].Parameters) == 0;
    }
    bool pointUnchanged(int32_t j) const
    {
        const TriPoint &p = d->Points[j], &q = pointsBefore[j];
        return p.X == q.X && p.Y == q.Y && p.Z == q.Z;
    }
};

TEST(OrientedPartAdjustment, bringsTheOrientedImagesAndTheirPointsToTheTruthAndLeavesTheRest)
{
    OrientedPart b;
    ASSERT_TRUE(b.build(3, 10, [](int32_t i) { return i < 20; })); /* the first two strips */
    const int64_t before = ktc_HeapLiveBlocks();
    Kerr_ErrorReport *err = nullptr;
    EXPECT_EQ(AdjustOrientedPart(b.d, b.known.data(), nullptr, &err), 1);
    ASSERT_EQ(err, nullptr) << errText(err);
    EXPECT_EQ(ktc_HeapLiveBlocks(), before);
    b.expectOrientedAtTruth(1e-5, 1e-8);
    int32_t adjusted = 0;
    for (int32_t i = 20; i < 30; i++) EXPECT_TRUE(b.imageUnchanged(i)) << "image " << i << " is not oriented";
    for (int32_t j = 0; j < b.d->Header->PointCount; j++) {
        const TriPoint *p = &b.d->Points[j];
        if (b.known[j] || p->State != POINT_ACTIVE || b.orientedRays(j) < 2) {
            EXPECT_TRUE(b.pointUnchanged(j)) << "point " << p->PointId;
            continue;
        }
        EXPECT_NEAR(p->X, b.truth.points[3 * j], 1e-4) << "point " << p->PointId;
        EXPECT_NEAR(p->Y, b.truth.points[3 * j + 1], 1e-4) << "point " << p->PointId;
        EXPECT_NEAR(p->Z, b.truth.points[3 * j + 2], 1e-4) << "point " << p->PointId;
        adjusted++;
    }
    EXPECT_GT(adjusted, 30);
    /* interior orientation, states and the rays themselves stay as they were */
    for (int32_t i = 0; i < 30; i++)
        for (int a = 6; a < 9; a++) EXPECT_EQ(b.d->Images[i].Parameters[a], b.imagesBefore[i].Parameters[a]);
    for (int32_t j = 0; j < b.d->Header->PointCount; j++) EXPECT_EQ(b.d->Points[j].State, b.pointsBefore[j].State);
}

/* Images joined by no common point form parts of their own, each adjusted
 * against the control it sees; the flags mark the images taken. */
TEST(OrientedPartAdjustment, adjustsEachConnectedPartOnItsOwn)
{
    OrientedPart b;
    ASSERT_TRUE(b.build(1, 20, [](int32_t i) { return i < 5 || (i >= 12 && i < 17); }));
    std::vector<uint8_t> flags(20, 0);
    Kerr_ErrorReport *err = nullptr;
    EXPECT_EQ(AdjustOrientedPart(b.d, b.known.data(), flags.data(), &err), 2);
    ASSERT_EQ(err, nullptr) << errText(err);
    b.expectOrientedAtTruth(1e-5, 1e-8);
    for (int32_t i = 0; i < 20; i++) EXPECT_EQ(flags[i], b.d->Images[i].WorkFlag == 0 ? 1 : 0) << "image " << i;
}

/* Without held points a part has no datum: it keeps the values the passes
 * gave it, and nothing is flagged. */
TEST(OrientedPartAdjustment, partWithoutKnownPointsKeepsItsValues)
{
    OrientedPart b;
    ASSERT_TRUE(b.build(2, 8, [](int32_t) { return true; }));
    std::fill(b.known.begin(), b.known.end(), 0);
    std::vector<uint8_t> flags(16, 0);
    Kerr_ErrorReport *err = nullptr;
    EXPECT_EQ(AdjustOrientedPart(b.d, b.known.data(), flags.data(), &err), 0);
    ASSERT_EQ(err, nullptr) << errText(err);
    for (int32_t i = 0; i < 16; i++) {
        EXPECT_TRUE(b.imageUnchanged(i)) << "image " << i;
        EXPECT_EQ(flags[i], 0);
    }
    for (int32_t j = 0; j < b.d->Header->PointCount; j++) EXPECT_TRUE(b.pointUnchanged(j)) << j;
}

/* Every allocation failing in turn: the memory report, the block as it
 * was, nothing left behind. */
TEST(OrientedPartAdjustment, everyFailedAllocationReportsAndLeavesTheBlockAsItWas)
{
    int32_t failures = 0;
    for (int64_t k = 1; k < 1000; k++) {
        OrientedPart b;
        ASSERT_TRUE(b.build(2, 6, [](int32_t i) { return i < 9; }));
        const int64_t before = ktc_HeapLiveBlocks();
        Kerr_ErrorReport *err = nullptr;
        ktc_HeapFailAt(k);
        const int32_t parts = AdjustOrientedPart(b.d, b.known.data(), nullptr, &err);
        const bool fired = !ktc_HeapFailPending();
        ktc_HeapFailAt(0);
        if (err) {
            failures++;
            EXPECT_EQ(parts, 0);
            EXPECT_STREQ(kerr_ErrorReportText(err), "Not enough memory for Triangulate");
            EXPECT_STREQ(kerr_ErrorReportFunction(err), "AdjustOrientedPart");
            for (int32_t i = 0; i < 12; i++) EXPECT_TRUE(b.imageUnchanged(i)) << "allocation " << k;
            for (int32_t j = 0; j < b.d->Header->PointCount; j++) EXPECT_TRUE(b.pointUnchanged(j)) << k;
        } else if (fired) {
            ADD_FAILURE() << "allocation " << k << " failed without a report";
        }
        kerr_DeleteErrorReportEx(&err);
        EXPECT_EQ(ktc_HeapLiveBlocks(), before) << "allocation " << k;
        if (!fired) break;
    }
    EXPECT_GE(failures, 4);
}

/* A strip that shares no point with the rest and sees no control of its
 * own cannot be oriented, however well the rest is: after the rest has
 * been oriented and adjusted the run still stops with the failure text. */
TEST(Driver, stripWithoutControlOrTiesStillLacksInitialValues)
{
    BlockSpec s = noiseFree(3, 12, 67);
    s.imageNoisePx = 0.25;
    DriverRun r;
    ASSERT_TRUE(r.build(s, DriverInputOptions(), "cutstrip"));
    TriangulationData *d = r.input;
    for (int32_t o = d->Images[24].FirstObservation; o < d->Images[36].FirstObservation; o++)
        d->Observations[o].Target += 5000000;
    r.triangulate();
    ASSERT_NE(r.err, nullptr);
    EXPECT_STREQ(kerr_ErrorReportText(r.err), "Not enough GCPs or tie points for initial value estimation!");
    EXPECT_STREQ(kerr_ErrorReportFunction(r.err), "Triangulate");
    for (int32_t i = 0; i < 36; i++) EXPECT_EQ(d->Images[i].WorkFlag, i < 24 ? 0 : 1) << "image " << i;
}

} // namespace
