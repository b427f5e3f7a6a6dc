/*
 * The self-calibrating adjustment with a gross misclosure in the data: a
 * narrow-angle block of two strips of four images (90 mm film, 153 mm
 * focal length, 0.1 mm pixels) with two-ray tie points, one control
 * measurement moved by 40 pixels, started from the true orientations. The
 * least-squares problem is well posed, so the iteration must settle on its
 * (wrong, but definite) minimum: the one the dense reference solver finds
 * with exact derivatives, which the coefficients must therefore be even
 * where the misclosure is gross. Self-calibration off and on; the clean
 * block beside them.
 */
#include <gtest/gtest.h>

#include <math.h>
#include <stdlib.h>
#include <sys/stat.h>
#include <unistd.h>

#include <algorithm>
#include <string>

#include "camera/triangulation/tests/support/driver_input.h"
#include "camera/triangulation/tests/support/reference_bundle.h"
#include "camera/triangulation/tri_selfbundle.h"
#include "demo/synthetic/block_generator.h"
#include "host/hostcore/kerr.h"
#include "host/hostcore/kfio.h"
#include "host/hostcore/kmsc_testctl.h"

namespace {

struct Case {
    const char *name;
    int16_t apModel;       /* 0: no additional parameters; 3: the 12-parameter set */
    double blunderX, blunderY; /* pixels, on the first ray of the first control point */
};

BlockSpec narrowBlock(const Case &c)
{
    BlockSpec s;
    s.seed = 3;
    s.strips = 2;
    s.imagesPerStrip = 4;
    s.tieGrid = 1;
    s.format = 90.0;
    s.pixelSize = 0.1;
    s.imageNoisePx = 0.25;
    s.order = ORDER_INPUT;
    s.fullBand = true;
    s.apModel = c.apModel;
    s.maxIterations = 60;
    s.convergenceLimit = 1.0e-4f;
    s.computeAccuracy = 0;
    s.initialPosError = 0.0;
    s.initialAngError = 0.0;
    s.initialPointError = 0.0;
    return s;
}

/* The largest point correction printed for each iteration. */
std::vector<double> pointCorrections(const std::string &report)
{
    std::vector<double> out;
    const std::string key = "the maximal correction of the object points =";
    for (size_t at = report.find(key); at != std::string::npos; at = report.find(key, at + 1))
        out.push_back(atof(report.c_str() + at + key.size()));
    return out;
}

/* Frees the generated block however the test ends. */
struct BlockOwner {
    TriangulationData *data;
    ~BlockOwner()
    {
        if (data) freeGeneratedBlock(data);
    }
};

class GrossMisclosure : public ::testing::TestWithParam<Case> {};

TEST_P(GrossMisclosure, adjustmentSettlesOnTheLeastSquaresMinimum)
{
    const Case &c = GetParam();
    const int64_t liveBefore = ktc_HeapLiveBlocks();
    {
        BlockTruth truth;
        BlockOwner owner{generateBlock(narrowBlock(c), &truth, nullptr)};
        TriangulationData *data = owner.data;
        ASSERT_NE(data, nullptr);
        const TriangulationHeader *h = data->Header;
        ASSERT_GT(h->FullControlEnd, 0);
        int32_t twoRay = 0;
        for (int32_t j = h->ControlEntryCount; j < h->PointCount; j++)
            twoRay += data->Points[j + 1].FirstObservation - data->Points[j].FirstObservation == 2;
        ASSERT_GT(twoRay, 0) << "the block should have two-ray tie points";
        TriObservation *ob = &data->Observations[data->Points[0].FirstObservation];
        ob->X += c.blunderX * 0.1;
        ob->Y += c.blunderY * 0.1;

        ReferenceOptions options;
        options.maxIterations = 150;
        const ReferenceResult ref = referenceBundle(data, options);
        ASSERT_TRUE(ref.ok) << ref.why;
        ASSERT_TRUE(ref.converged);

        std::string report;
        ASSERT_EQ(selfBundleRun(data, "gross_misclosure", &report), "");
        const std::vector<double> corr = pointCorrections(report);
        ASSERT_GE(corr.size(), 2u);
        EXPECT_EQ(h->NotConverged, 0) << "largest point correction of the last iteration " << corr.back() << " m";
        EXPECT_LE(corr.back(), 1.0e-4) << "as printed, five decimals";

        double worstImage = 0.0, worstPoint = 0.0;
        for (int32_t i = 0; i < h->ImageCount; i++)
            for (int a = 0; a < 3; a++)
                worstImage = std::max(worstImage, fabs(data->Images[i].Parameters[a] - ref.images[9 * i + a]));
        for (int32_t j = h->ControlEntryCount; j < h->PointCount; j++) {
            const TriPoint *pt = &data->Points[j];
            const double P[3] = {pt->X, pt->Y, pt->Z};
            for (int a = 0; a < 3; a++) worstPoint = std::max(worstPoint, fabs(P[a] - ref.points[3 * j + a]));
        }
        EXPECT_LT(worstImage, 1.0e-3) << "projection centres against the least-squares minimum, m";
        EXPECT_LT(worstPoint, 1.0e-3) << "tie points against the least-squares minimum, m";
    }
    EXPECT_EQ(ktc_HeapLiveBlocks(), liveBefore);
}

const Case kCases[] = {
    {"Clean", 0, 0.0, 0.0},
    {"PlainAlongX", 0, 40.0, 0.0},
    {"PlainAlongY", 0, 0.0, 40.0},
    {"SelfCalibratingAlongX", 3, 40.0, 0.0},
    {"SelfCalibratingDiagonal", 3, -28.3, 28.3},
};

std::string caseName(const ::testing::TestParamInfo<Case> &i) { return i.param.name; }

INSTANTIATE_TEST_SUITE_P(NarrowAngleBlock, GrossMisclosure, ::testing::ValuesIn(kCases), caseName);

} // namespace
