/*
 * The triangulation driver's initial values with a gross blunder on a tie
 * point seen on four or more images: a 2 x 4 block of a 120 mm film format
 * scanned at 0.1 mm (a base of 48 mm on the film, so that 60 pixels of
 * parallax move a two-ray point by a hundred metres and more), one
 * observation moved by 60 pixels along the base or across it. A point
 * intersected early from the blundered ray, trusted by the resections after
 * it, stopped the initial values ("Not enough GCPs or tie points ...") or
 * led the adjustment elsewhere. Truth: the same blundered block adjusted
 * from its perturbed true values.
 */
#include "camera/triangulation/tri_driver.h"
#include "camera/triangulation/tri_selfbundle.h"
#include "camera/triangulation/tests/support/driver_input.h"
#include "demo/synthetic/block_generator.h"
#include "host/hostcore/kfio.h"
#include "host/hostcore/kmsc.h"
#include "host/hostcore/kmsc_testctl.h"

#include <gtest/gtest.h>

#include <algorithm>
#include <cmath>
#include <cstdio>
#include <string>

namespace {

const double kDegree = 180.0 / M_PI;

BlockSpec narrowBlock(uint64_t seed)
{
    BlockSpec s;
    s.seed = seed;
    s.strips = 2;
    s.imagesPerStrip = 4;
    s.tieGrid = 2;
    s.format = 120.0;
    s.pixelSize = 0.1;
    s.imageNoisePx = 0.25;
    s.order = ORDER_INPUT;
    s.fullBand = true;
    s.convergenceLimit = 1e-6f;
    return s;
}

struct BlunderCase {
    uint64_t seed;
    int32_t point; /* tie point id */
    int32_t ray;   /* its ray, in image order */
    int32_t across; /* 0: 60 pixels along the film x axis (the base), 1: along y */
};

std::string caseName(const ::testing::TestParamInfo<BlunderCase> &i)
{
    return "seed" + std::to_string(i.param.seed) + "_point" + std::to_string(i.param.point) + "_ray" +
           std::to_string(i.param.ray) + (i.param.across ? "_across" : "_along");
}

/* The generated block with the blunder in its observations (film mm, 60
 * pixels), its driver input and the run's report file. */
struct BlunderRun {
    BlockTruth truth;
    DriverTruth dt;
    TriangulationData *generated = nullptr, *input = nullptr;
    std::string report;
    int32_t blundered = -1; /* observation index in the generated block */

    ~BlunderRun()
    {
        TriangulationDataFree(input);
        freeGeneratedBlock(generated);
        if (!report.empty()) remove(report.c_str());
    }
    bool build(const BlunderCase &c, int16_t blunderMode, bool blunder)
    {
        const char *why = nullptr;
        BlockSpec s = narrowBlock(c.seed);
        generated = generateBlock(s, &truth, &why);
        if (!generated) return false;
        for (int32_t j = 0; j < generated->Header->PointCount; j++) {
            const TriPoint *p = &generated->Points[j];
            if (p->PointId != c.point) continue;
            if (p[1].FirstObservation - p->FirstObservation < 4) return false;
            blundered = p->FirstObservation + c.ray;
        }
        if (blundered < 0) return false;
        const double shift = 60.0 * s.pixelSize;
        if (blunder) {
            if (c.across)
                generated->Observations[blundered].Y += shift;
            else
                generated->Observations[blundered].X += shift;
        }
        report = reportPathFor("driverblunder");
        DriverInputOptions o;
        o.blunderMode = blunderMode;
        o.reportFileName = report.c_str();
        input = driverInputFromBlock(generated, truth, o, &dt);
        return input != nullptr;
    }
    const TriImage *inputImage(int32_t id) const
    {
        for (int32_t i = 0; i < input->Header->ImageCount; i++)
            if (input->Images[i].Id == id) return &input->Images[i];
        return nullptr;
    }
};

const char *errText(const Kerr_ErrorReport *e) { return e ? kerr_ErrorReportText(e) : "(none)"; }

class DriverTieBlunder : public ::testing::TestWithParam<BlunderCase> {};

/* Without the blunder check the driver's run ends where the adjustment of
 * the same observations from the perturbed truth ends: the initial values
 * are in its basin, whatever the blunder did to the first intersection. */
TEST_P(DriverTieBlunder, initialValuesLeadThePlainAdjustmentToTheRunFromNearTheTruth)
{
    BlunderRun r;
    ASSERT_TRUE(r.build(GetParam(), 0, true));
    const int64_t live = ktc_HeapLiveBlocks();
    Kerr_ErrorReport *err = nullptr;
    Triangulate(r.input, &err);
    ASSERT_EQ(err, nullptr) << errText(err);
    EXPECT_EQ(r.input->Header->NotConverged, 0);
    EXPECT_LE(ktc_HeapLiveBlocks(), live + 1);

    TriangulationData *g = r.generated;
    g->Header->ComputeAccuracy = 0;
    std::string path = reportPathFor("driverblunderref");
    Kfio_Stream *report = kfio_Open(path.c_str(), "w", &err);
    ASSERT_NE(report, nullptr);
    SelfBundle(g, report, &err);
    kfio_Close(report, nullptr);
    remove(path.c_str());
    ASSERT_EQ(err, nullptr) << errText(err);
    ASSERT_EQ(g->Header->NotConverged, 0) << "the reference run from near the truth";

    for (int32_t k = 0; k < g->Header->ImageCount; k++) {
        const TriImage *ref = &g->Images[k];
        const TriImage *img = r.inputImage(ref->Id);
        ASSERT_NE(img, nullptr);
        for (int a = 0; a < 3; a++)
            EXPECT_NEAR(img->Parameters[a], ref->Parameters[a] + r.truth.centroid[a], 1e-2)
                << "image " << ref->Id << " position " << a;
        for (int a = 3; a < 6; a++)
            EXPECT_NEAR(angleGap(img->Parameters[a] / kDegree, ref->Parameters[a]), 0.0, 1e-5)
                << "image " << ref->Id << " angle " << a;
    }
}


/* With the blunder check on, the blundered observation is flagged and the
 * orientations end as near the truth as the clean run's. */
class DriverTieBlunderChecked : public ::testing::TestWithParam<BlunderCase> {};

TEST_P(DriverTieBlunderChecked, blunderCheckFlagsTheBlunderAndEndsAsTheCleanRun)
{
    BlunderRun clean, r;
    ASSERT_TRUE(clean.build(GetParam(), 1, false));
    ASSERT_TRUE(r.build(GetParam(), 1, true));
    Kerr_ErrorReport *err = nullptr;
    Triangulate(clean.input, &err);
    ASSERT_EQ(err, nullptr) << errText(err);
    Triangulate(r.input, &err);
    ASSERT_EQ(err, nullptr) << errText(err);
    EXPECT_EQ(r.input->Header->NotConverged, 0);

    /* the blundered observation: its point and image */
    const TriangulationData *g = r.generated;
    int32_t pointId = GetParam().point, imageId = -1;
    imageId = g->Images[g->Observations[r.blundered].Target].Id;
    bool flagged = false;
    const TriangulationHeader *h = r.input->Header;
    for (int32_t j = 0; j < h->PointCount; j++) {
        const TriPoint *p = &r.input->Points[j];
        if (p->PointId != pointId) continue;
        for (int32_t o = p->FirstObservation; o < r.input->Points[j + 1].FirstObservation; o++) {
            const int32_t t = r.input->Observations[o].Target;
            const int32_t i = t < 0 ? -t - 1 : t;
            if (r.input->Images[i].Id == imageId && (t < 0 || p->State == POINT_BLUNDER)) flagged = true;
        }
    }
    EXPECT_TRUE(flagged) << "point " << pointId << " on image " << imageId;

    double cleanWorst = 0.0, worst = 0.0;
    for (int32_t i = 0; i < h->ImageCount; i++) {
        const std::vector<double> &t = r.dt.images[r.input->Images[i].Id];
        const TriImage *c = clean.inputImage(r.input->Images[i].Id);
        ASSERT_NE(c, nullptr);
        for (int a = 0; a < 3; a++) {
            worst = std::max(worst, fabs(r.input->Images[i].Parameters[a] - t[a]));
            cleanWorst = std::max(cleanWorst, fabs(c->Parameters[a] - t[a]));
        }
    }
    EXPECT_LT(worst, 1.5 * cleanWorst + 0.5) << "clean run " << cleanWorst << " m from the truth";
}

/* Each case stopped the initial values of the driver before it checked
 * its fits and rays ("Not enough GCPs or tie points for initial value
 * estimation!"). */
const BlunderCase kFlagged[] = {{3, 100005, 0, 0}, {3, 100023, 0, 1}, {3, 100041, 2, 0},
                                {3, 100041, 2, 1}, {3, 100050, 1, 1}, {5, 100005, 3, 0}};
/* Initial values as good (the plain run from them ends where the run from
 * near the truth ends), but full Gauss-Newton steps of the robust phase
 * raise the weighted square sum on the weak 2 x 4 block and end tens or
 * hundreds of metres off (or not converged); with the step halved where it
 * raises the sum the check flags the blunder and ends as the clean run. */
const BlunderCase kStepControlled[] = {{3, 100041, 3, 0}, {5, 100041, 3, 1}};
/* Initial values as good, but a robust phase that re-weighted right after
 * the large first step from the solution bent by the blunder condemned good
 * observations and ended about 25 m off where the clean run is 7 m off;
 * re-weighting only once the step has settled, it ends as the clean run. */
const BlunderCase kSettled[] = {{5, 100041, 3, 0}};
/* All three for the initial values. */
const BlunderCase kRobustCases[] = {{3, 100041, 3, 0}, {5, 100041, 3, 0}, {5, 100041, 3, 1}};

INSTANTIATE_TEST_SUITE_P(Flagged, DriverTieBlunder, ::testing::ValuesIn(kFlagged), caseName);
INSTANTIATE_TEST_SUITE_P(RobustOpen, DriverTieBlunder, ::testing::ValuesIn(kRobustCases), caseName);
INSTANTIATE_TEST_SUITE_P(Flagged, DriverTieBlunderChecked, ::testing::ValuesIn(kFlagged), caseName);
INSTANTIATE_TEST_SUITE_P(StepControlled, DriverTieBlunderChecked, ::testing::ValuesIn(kStepControlled), caseName);
INSTANTIATE_TEST_SUITE_P(Settled, DriverTieBlunderChecked, ::testing::ValuesIn(kSettled), caseName);

} // namespace
