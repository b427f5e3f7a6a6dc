// Failed allocations of the standard containers in the triangulation run
// and in the acceptance of its results: a rendered strip of three images is
// triangulated, and its results accepted, with the n-th operator new
// failing, n = 1, 2, ... until a run no longer reaches the failure. No exception leaves
// RunTriangulation or the "gettrianguresults" command; a failing run shows
// one memory report, leaves the block's frames as they were, its meter
// destroyed and, once it is past the reading of its input, nothing on the
// toolkit heap when its record is freed; a failing acceptance raises "Out
// of memory", changes no frame and no point and leaves nothing behind.
#include "host/hostcore/tests/support/failing_new.h"
#include "camera/triangulation/tests/support/block_scene.h"
#include "camera/triangulation/tests/support/small_block.h"
#include "camera/triangulation/tri_integration.h"

#include "blockkit/core/accessors.h"
#include "blockkit/core/building.h"
#include "camera/model/commands.h"
#include "camera/model/tests/support/camera_fixture.h"
#include "camera/model/entries.h"
#include "host/hostcore/kerr_testctl.h"
#include "host/hostcore/kmet.h"
#include "host/hostcore/kmet_testctl.h"
#include "host/hostcore/kmsc_testctl.h"

#include <cstring>
#include <memory>
#include <string>
#include <vector>

namespace {

struct Setup : ::testing::Environment {
    void SetUp() override { smallBlockEnvironment(); }
};
const ::testing::Environment *const setup = ::testing::AddGlobalTestEnvironment(new Setup);

/* What a run may change in the block: every frame's results and every
 * point's ground values and residuals. */
struct Snapshot {
    std::vector<double> values;
    explicit Snapshot(BlockData *b)
    {
        Warpinfo *w = b->Warpinfo;
        for (int32_t i = 0; i < w->ImageCount; i++) {
            Image_data *im = kbgm_ImageGet(w, i);
            const Camera_Frame *f = (const Camera_Frame *)kbgm_ModelGet(w, i);
            values.push_back(im ? im->ExteriorOrientationExist : -1);
            if (!f) continue;
            double e[6], p[3];
            memcpy(e, f->FinalExterior, sizeof e);
            memcpy(p, f->FinalInteriorParameters, sizeof p);
            values.insert(values.end(), e, e + 6);
            values.insert(values.end(), p, p + 3);
            values.push_back(f->ExteriorSolution);
            values.push_back(f->AdditionalParameters.count);
        }
        for (int32_t g = 0; g < w->GroundPointCount; g++) {
            GroundPoint *gp = kbgm_GroundPointGet(w, g);
            if (!gp) continue;
            const double v[6] = {gp->GroundX, gp->GroundY, gp->GroundZ, gp->ResidualX, gp->ResidualY, gp->ResidualZ};
            values.insert(values.end(), v, v + 6);
        }
    }
};

/* A block of one strip of three images that the run adjusts. */
BlockData *sweepBlock()
{
    SceneSpec spec;
    spec.strips = 1;
    spec.imagesPerStrip = 3;
    SceneTruth truth;
    std::string why;
    BlockData *b = sceneBlock(spec, smallScratch("sweep.blk"), &truth, &why);
    EXPECT_NE(b, nullptr) << why;
    return b;
}

} // namespace

TEST(RunTriangulationSweep, AFailedAllocationIsShownAndLeavesTheBlockAsItWas)
{
    int64_t firstStage = 0;
    int32_t reported = 0, meters = 0;
    BlockData *b = nullptr;
    FrameModelInfo *m = nullptr;
    std::unique_ptr<Snapshot> before;
    auto reset = [&] {
        b = sweepBlock();
        ASSERT_NE(b, nullptr);
        m = sceneModel(b);
        b->Warpinfo->Meter = kmet_MeterInfoCreate("Triangulation", "Triangulation", 0, nullptr);
        meters = ktc_MeterOpenCount();
        before.reset(new Snapshot(b));
        ktc_PrintedReportsClear();
    };
    auto check = [&](const failnew::Run &r) {
        if (!b) return;
        if (r.fired) {
            EXPECT_EQ(ktc_MeterOpenCount(), meters - 1) << "run " << r.n << ": the meter is destroyed";
            EXPECT_EQ(before->values, Snapshot(b).values) << "run " << r.n;
            if (ktc_PrintedReportCount() > 0) {
                reported++;
                EXPECT_EQ(ktc_PrintedReportCount(), 1) << "run " << r.n;
                const std::string shown = ktc_PrintedReportText(0);
                EXPECT_NE(shown.find("Not enough memory for"), std::string::npos) << "run " << r.n << ": " << shown;
                if (!firstStage && shown.find("Error with") != std::string::npos) firstStage = r.n;
                EXPECT_FALSE(TriResultsReady(m)) << "run " << r.n;
            }
        } else {
            EXPECT_EQ(ktc_PrintedReportCount(), 0) << (ktc_PrintedReportCount() ? ktc_PrintedReportText(0) : "");
            EXPECT_TRUE(TriResultsReady(m)) << "the run without a failure";
        }
        kpho_BlockDataFree(b, nullptr);
        b = nullptr;
    };
    failnew::Sweep s = failnew::sweep(
        reset, [&](Kerr_ErrorReport **) { if (b) RunTriangulation(m); }, check, failnew::kWholeRun);
    printf("RunTriangulation: %lld allocation points reached, %d exceptions escaped, %d shown, %d runs left "
           "toolkit-heap blocks\n",
           (long long)s.reached, (int)s.escaped, (int)reported, (int)s.leaking);
    EXPECT_GT(s.reached, 0);
    EXPECT_EQ(s.escaped, 0);
    /* some failure was met inside a stage of the run, and none, also in
     * the reading of the run's input, which keeps its tables in locals
     * until it hands them over, leaves a block behind */
    EXPECT_GT(firstStage, 0);
    EXPECT_EQ(s.leaking, 0) << s.leaking << " runs left blocks, the last one run " << s.lastLeaking;
    EXPECT_EQ(s.cleanLeft, 0) << "the run without a failure leaves nothing";
}

TEST(RunTriangulationSweep, AFailedAcceptanceChangesNothing)
{
    Koml_CommandHandler accept = camfix::commandOf("gettrianguresults");
    ASSERT_NE(accept, nullptr);
    BlockData *b = nullptr;
    std::unique_ptr<Snapshot> before;
    auto reset = [&] {
        b = sweepBlock();
        ASSERT_NE(b, nullptr);
        FrameModelInfo *m = sceneModel(b);
        RunTriangulation(m);
        EXPECT_TRUE(TriResultsReady(m));
        before.reset(new Snapshot(b));
    };
    auto check = [&](const failnew::Run &r) {
        if (!b) return;
        if (r.fired) {
            EXPECT_EQ(r.text, "Out of memory") << "run " << r.n;
            EXPECT_EQ(before->values, Snapshot(b).values) << "run " << r.n;
        } else {
            EXPECT_EQ(r.err, nullptr);
            EXPECT_NE(before->values, Snapshot(b).values) << "the acceptance without a failure writes the results";
        }
        kpho_BlockDataFree(b, nullptr);
        b = nullptr;
    };
    failnew::Sweep s = failnew::sweep(
        reset,
        [&](Kerr_ErrorReport **err) {
            if (b) kstr_StringListDelete(accept(nullptr, b->Warpinfo, 0, nullptr, err));
        },
        check, failnew::kWholeRun);
    failnew::expectContained(s, "gettrianguresults", {"Out of memory"});
    EXPECT_EQ(s.leaking, 0) << "runs that left blocks once the block was freed";
}
