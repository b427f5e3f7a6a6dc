// The main job end to end on a rendered block of two strips of four images,
// through the real plug-in and the dialog runtime's test control (the
// demonstration job's own run, demo/workflow.h): every step succeeds, and
// what it finds is held against the rendering's truth.
//
// How image noise maps to measurement noise: the rendering adds grey-level
// noise; what reaches the adjustment is the error of the matched and
// correlated positions. The run measures it against the truth: targets
// against their true positions, ties by their reprojection where their
// rays meet through the true orientations, with the degrees of freedom
// taken off, over the observations the adjustment kept. The adjustment's
// standard error estimates that noise (residual square sum over the
// redundancy), so it is held against it. The check points' theoretical
// accuracy is what the block's own geometry gives for that noise: the
// covariance of the orientations from the kept ties and the fixed control,
// carried into each check point's intersection (formed at the truth,
// independently of the plug-in).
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
#include <string>
#include <sys/stat.h>
#include <unistd.h>

namespace {

const ::testing::Environment *const setup = workflowsetup::environmentAdd();

bool fileHasText(const std::string &name)
{
    struct stat st;
    return stat(name.c_str(), &st) == 0 && st.st_size > 0;
}

TEST(MainJob, aRenderedBlockOfTwoStripsOfFourImagesRunsEndToEndThroughThePlugIn)
{
    workflowsetup::processRecordsMake("workflow_test");
    const int64_t live = ktc_HeapLiveBlocks();

    WorkflowOptions options;
    options.scene.strips = 2;
    options.scene.imagesPerStrip = 4;
    const char *tmp = getenv("TARVEX_TMPDIR");
    options.folder = (tmp && *tmp ? std::string(tmp) + "/" : ::testing::TempDir()) + "workflow_" + std::to_string(getpid());
    options.progress = false;
    WorkflowResult r;
    const bool ok = workflowRun(options, &r);
    ASSERT_TRUE(ok) << "failed at \"" << r.failedStep << "\": " << r.why;
    workflowPrint(r, stdout);

    const char *steps[] = {"render the block",
                           "create the block (Frame Camera)",
                           "add the images",
                           "define the camera (camera editor, camera parameter file)",
                           "measure fiducials and solve the interior orientation of every image",
                           "set the exterior approximations",
                           "measure control and check points",
                           "generate tie points automatically",
                           "triangulate with self-calibration and the robust blunder check",
                           "accept the results",
                           "write the block file",
                           "reopen the block in a fresh process",
                           "transform every check point ObjectToFile and FileToObject",
                           "draw the block graphic as SVG"};
    ASSERT_EQ(r.steps.size(), sizeof steps / sizeof steps[0]);
    for (size_t i = 0; i < r.steps.size(); i++) EXPECT_EQ(r.steps[i], steps[i]);

    /* interior orientation from the correlated fiducial marks */
    ASSERT_EQ(r.interiorRmse.size(), 8u);
    for (size_t i = 0; i < r.interiorRmse.size(); i++) {
        EXPECT_GT(r.interiorRmse[i], 0.0) << "image " << i + 1;
        EXPECT_LT(r.interiorRmse[i], 0.3) << "image " << i + 1;
    }

    /* automatic tie points against the rendering */
    EXPECT_GT(r.tiePoints, 50);
    EXPECT_GE(r.tieObservations, 2 * r.tiePoints);
    EXPECT_LT(r.tieMedian, 0.2);
    EXPECT_GT(r.measurementNoise, 0.0);
    EXPECT_GT(r.targetMeasurements, 20);
    /* the targets' centres fitted to their discs: as precise as the ties
     * (a template shift through the interpolated image and over the ground
     * texture beyond the ring leaves about 0.065 pixel on this block) */
    EXPECT_GT(r.targetNoise, 0.0);
    EXPECT_LT(r.targetNoise, 0.035);

    /* the adjustment */
    EXPECT_TRUE(r.converged);
    ASSERT_GT(r.expectedSigma0, 0.0);
    EXPECT_NEAR(r.sigma0, r.expectedSigma0, 0.3 * r.expectedSigma0);

    /* check points within twice the accuracy the block's geometry gives */
    ASSERT_EQ(r.checkPoints, options.scene.checkCount);
    for (int k = 0; k < 3; k++) {
        EXPECT_GT(r.checkTheory[k], 0.0) << "axis " << k;
        EXPECT_LT(r.checkRmse[k], 2.0 * r.checkTheory[k]) << "axis " << k;
    }

    /* the block reopened in a fresh process is the block saved */
    EXPECT_TRUE(r.reopenedEqual) << r.reopenedDifference;

    /* Ground -> image -> ground of every check point through the plug-in.
     * The model corrects a pixel's radial distortion by one evaluation at
     * the observed point, where the projection adds it at the ideal one: a
     * round trip closes to the change of the distortion over its own size,
     * |d'(r)| |d(r)| at the corner of the image area (where the ground
     * shows), at ground scale and through the intersection's height-to-base
     * ratio, on each of two rays. The stations lie the forward overlap's
     * share of the image area apart. */
    const SceneBlockOptions &o = options.scene;
    const double area = sceneBlockImageAreaHalf(o);
    const double rc = area * std::sqrt(2.0), r2 = rc * rc;
    const double d = rc * (o.k0 + o.k1 * r2 + o.k2 * r2 * r2), dd = o.k0 + 3 * o.k1 * r2 + 5 * o.k2 * r2 * r2;
    const double baseOnFilm = (1.0 - o.forwardOverlap) * 2.0 * area;
    const double bound = 2.0 * std::fabs(d * dd) * (o.flyingHeight / o.focal) * (1.0 + o.focal / baseOnFilm);
    EXPECT_EQ(r.roundTrips, r.checkPoints);
    EXPECT_GE(r.roundTripWorst, 0.0);
    EXPECT_LT(r.roundTripWorst, bound);

    /* the block graphic shows a footprint where each image is */
    EXPECT_EQ(r.footprintsDrawn, 8);
    EXPECT_EQ(r.footprintsInPlace, 8);

    /* what the run wrote */
    EXPECT_TRUE(fileHasText(r.blockFile));
    EXPECT_TRUE(fileHasText(r.reportFile));
    EXPECT_EQ(access(r.tieReportFile.c_str(), R_OK), 0) << "the tie-point report (empty when no pair is weak)";
    EXPECT_TRUE(fileHasText(r.pictureFile));

    EXPECT_EQ(ktc_HeapLiveBlocks(), live) << "the run leaks toolkit heap blocks";
    camfix::folderRemove(options.folder);
}

TEST(MainJob, aFolderThatCannotBeMadeStopsTheFirstStepWithItsReason)
{
    workflowsetup::processRecordsMake("workflow_test");
    const int64_t live = ktc_HeapLiveBlocks();
    WorkflowOptions options;
    options.scene.strips = 1;
    options.scene.imagesPerStrip = 2;
    options.folder = "/no/such/folder/workflow";
    options.progress = false;
    WorkflowResult r;
    EXPECT_FALSE(workflowRun(options, &r));
    EXPECT_EQ(r.failedStep, "render the block");
    EXPECT_FALSE(r.why.empty());
    EXPECT_TRUE(r.steps.empty());
    EXPECT_EQ(ktc_HeapLiveBlocks(), live);
}

} // namespace
