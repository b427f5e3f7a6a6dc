// The main job's blunder injection on the rendered block of two strips of
// four images, run through the real plug-in as the workflow test runs it:
// three control measurements moved by 40 pixels, against the same run
// without them. The robust check is to flag each one and to leave the
// check points as accurate as the clean run leaves them.
#include "demo/workflow.h"
#include "camera/model/tests/support/camera_fixture.h"
#include "camera/model/tests/support/workflow_setup.h"

#include "blockkit/core/loader.h"
#include "host/hostcore/kerr_testctl.h"
#include "host/hostcore/kmsc_testctl.h"
#include "host/hostcore/ksmg_testctl.h"
#include "host/hostcore/kint.h"
#include "host/hostcore/kstr.h"
#include "host/scriptui/koml.h"

#include <gtest/gtest.h>

#include <cmath>
#include <cstdio>
#include <cstdlib>
#include <set>
#include <string>
#include <unistd.h>

namespace {

const ::testing::Environment *const setup = workflowsetup::environmentAdd();

WorkflowOptions smallBlock(const char *name, int32_t blunders)
{
    WorkflowOptions options;
    options.scene.strips = 2;
    options.scene.imagesPerStrip = 4;
    options.blunders = blunders;
    const char *tmp = getenv("TARVEX_TMPDIR");
    options.folder = (tmp && *tmp ? std::string(tmp) + "/" : ::testing::TempDir()) + name + "_" +
                     std::to_string(getpid());
    options.progress = false;
    return options;
}

/* The three blunders go to three different control points (ids 1 to the
 * control count), 40 pixels each, on images of the block. */
TEST(MainJobBlunders, threeControlMeasurementsAreMovedByFortyPixels)
{
    workflowsetup::processRecordsMake("workflow_blunder_test");
    const int64_t live = ktc_HeapLiveBlocks();
    WorkflowOptions options = smallBlock("workflow_blunders_inject", 3);
    WorkflowResult r;
    workflowRun(options, &r);
    ASSERT_EQ(r.injected.size(), 3u) << "failed at \"" << r.failedStep << "\": " << r.why;
    std::set<int32_t> points;
    for (const WorkflowBlunder &b : r.injected) {
        EXPECT_GE(b.point, 1);
        EXPECT_LE(b.point, options.scene.controlCount) << "a control point";
        EXPECT_GE(b.image, 1);
        EXPECT_LE(b.image, 8);
        EXPECT_DOUBLE_EQ(b.shift, 40.0);
        points.insert(b.point);
    }
    EXPECT_EQ(points.size(), 3u) << "one blunder per point";
    EXPECT_EQ(ktc_HeapLiveBlocks(), live) << "the run leaks toolkit heap blocks";
    camfix::folderRemove(options.folder);
}

/* Every blunder flagged; the check-point RMSE of each axis at most 10 %
 * above the clean run's, or 2 cm where 10 % of the clean figure is less
 * (with four check points a clean RMSE of a few centimetres moves by more
 * than 10 % when one check point's rays change by a fraction of a pixel,
 * and the three control rays the blunders take away leave the geometry
 * 7 to 20 % less accurate here), and within twice what the geometry of
 * the observations kept gives, as the clean run is. On this wide-angle
 * block the blunder run comes out 0.1, 0.4 and 0.6 cm above the clean run
 * in X, Y and Z. */
TEST(MainJobBlunders, robustCheckFlagsEachControlBlunderAndKeepsTheCheckPointAccuracy)
{
    workflowsetup::processRecordsMake("workflow_blunder_test");
    const int64_t live = ktc_HeapLiveBlocks();
    WorkflowOptions cleanOptions = smallBlock("workflow_blunders_clean", 0);
    WorkflowResult clean;
    ASSERT_TRUE(workflowRun(cleanOptions, &clean)) << "failed at \"" << clean.failedStep << "\": " << clean.why;
    camfix::folderRemove(cleanOptions.folder);

    WorkflowOptions options = smallBlock("workflow_blunders", 3);
    WorkflowResult r;
    const bool ok = workflowRun(options, &r);
    camfix::folderRemove(options.folder);
    ASSERT_TRUE(ok) << "failed at \"" << r.failedStep << "\": " << r.why;
    ASSERT_EQ(r.injected.size(), 3u);
    for (const WorkflowBlunder &b : r.injected)
        EXPECT_TRUE(b.flagged) << "point " << b.point << " on image " << b.image;
    EXPECT_TRUE(r.converged);
    ASSERT_EQ(r.checkPoints, clean.checkPoints);
    for (int k = 0; k < 3; k++) {
        EXPECT_LE(r.checkRmse[k], clean.checkRmse[k] + std::max(0.1 * clean.checkRmse[k], 0.02))
            << "axis " << k << ", clean " << clean.checkRmse[k] << " m";
        EXPECT_LT(r.checkRmse[k], 2.0 * r.checkTheory[k]) << "axis " << k;
    }
    EXPECT_EQ(ktc_HeapLiveBlocks(), live) << "the runs leak toolkit heap blocks";
}

} // namespace
