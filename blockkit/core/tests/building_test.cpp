// Code-only block building: the block with its model and setup, images added
// through the plug-in, reference points, solving, the two-image block from
// outside values, and the starting tie point of an image pair.
#include "blockkit/core/tests/support/blockfixture.h"
#include "host/hostcore/kmsc_testctl.h"

#include <gtest/gtest.h>

#include <cmath>

using namespace blockfixture;

namespace {
// Builds blocks purely through API calls and checks the state each call leaves in the block's own
// structures. newBlock gives most tests an empty block on the File Model plug-in, and pairBlock
// adds two images of known geometry to it for the tie point estimates. Where the plug-in's part
// matters, a test reads its call log or its model record. Error reports are turned into text
// before they are deleted, and a test that gets a block frees it as its last step.
std::string text(const char *s) { return s ? s : "(null)"; }

// The caller owns the result. A failed build is recorded here with EXPECT, since ASSERT cannot be
// used in a function that returns a value, so callers repeat the null check with ASSERT_NE before
// they touch the block.
BlockData *newBlock(ExternalSetupData *setup = nullptr)
{
    usePlugins();
    Kerr_ErrorReport *err = nullptr;
    BlockData *b = kpho_BlockInit(scratch("built.blk").c_str(), "meters", "meters", "degrees", nullptr, "File Model",
                                  setup, &err);
    EXPECT_NE(b, nullptr) << describe(chain(err));
    kerr_DeleteErrorReportEx(&err);
    return b;
}
} // namespace

TEST(BlockInit, unknownTitleReturnsNullWithTheModelCreationReport)
{
    usePlugins();
    kstr_StringListDelete(kblk_ModelTitlesGet(nullptr)); /* the registry lives for the process */
    // Counted after the title query, which makes the registry load first; its lasting allocations
    // would otherwise look like a leak at the end.
    int64_t live = ktc_HeapLiveBlocks();
    Kerr_ErrorReport *err = nullptr;
    BlockData *b = kpho_BlockInit("x.blk", "meters", "meters", "degrees", nullptr, "No Such Model", nullptr, &err);
    // The links are copied out so that the report can be deleted before the heap count is
    // compared.
    std::vector<Link> r = chain(err);
    kerr_DeleteErrorReportEx(&err);
    EXPECT_EQ(b, nullptr);
    ASSERT_GE(r.size(), 2u) << describe(r);
    EXPECT_EQ(r[0].function, "kpho_BlockInit");
    // The unary plus makes a plain value of the field, so EXPECT_EQ binds its reference to a
    // temporary and not to the field itself.
    EXPECT_EQ(+(r[0].severity), 2);
    EXPECT_EQ(r[0].text, "kblk_ModelCreate");
    EXPECT_EQ(r[1].text, "Unable to identify DLL instance");
    EXPECT_EQ(ktc_HeapLiveBlocks(), live) << "nothing is left allocated";
}

TEST(BlockInit, sharesTheBlockWithItsWarpinfoAndHandsTheSetupOver)
{
    ExternalSetupData setup = {2, 1, 1234.5, TRUE};
    harness::PluginLog log = pluginLog();
    BlockData *b = newBlock(&setup);
    ASSERT_NE(b, nullptr);
    Warpinfo *w = b->Warpinfo;
    // These compare addresses, not contents: an equal copy of the model name would fail, because
    // Warpinfo has to point at the block's own data.
    EXPECT_EQ(+(w->RefUnits), +(b->HorizontalUnits));
    EXPECT_EQ(+(w->Modelname), +(b->Modelname));
    EXPECT_EQ(+(w->ImageList), +(b->Images));
    EXPECT_EQ(+(w->ProParameters), nullptr);
    EXPECT_EQ(+(w->TieParameters), +(b->TieParameters)) << "a block built in code keeps a tie strategy";
    EXPECT_EQ(text(b->Modelname), "File Model");
    // ModelInfo is the plug-in's own record, so this shows what really arrived there, and that the
    // setup arrived once.
    const FileModel *m = (const FileModel *)b->Model->ModelInfo;
    EXPECT_EQ(+(m->setupCalls), 1);
    EXPECT_EQ(+(m->setup.RotationType), 2);
    EXPECT_EQ(+(m->setup.DirectionType), 1);
    EXPECT_EQ(+(m->setup.AverageFlyHeight), 1234.5);
    EXPECT_EQ(+(b->ImageCount), 0);
    kpho_BlockDataFree(b, nullptr);
}

TEST(BlockImageAdd, threeImagesKeepTheirIdsInOrder)
{
    BlockData *b = newBlock();
    ASSERT_NE(b, nullptr);
    // The ids differ from the positions 0 to 2, so a getter that returned the index would fail.
    const int32_t ids[3] = {7, 8, 9};
    for (int32_t id : ids) {
        std::string name = "/images/frame" + std::to_string(id) + ".img";
        ExternalFrameData f = frame(name.c_str(), 0, 0, 1, 0, 0, 0, 100, 100);
        kpho_BlockImageAdd(b, &f, id, 0, nullptr);
    }
    EXPECT_EQ(kpho_BlockFrameCountGet(b), 3);
    for (int32_t i = 0; i < 3; i++) EXPECT_EQ(kpho_BlockFrameIdGet(b, i, nullptr), +(ids[i])) << "index " << i;
    // The string built in the loop is gone by now, so the block must hold the name itself.
    EXPECT_EQ(text(kpho_BlockFrameNameGet(b, 2, nullptr)), "/images/frame9.img");
    kpho_BlockDataFree(b, nullptr);
}

TEST(BlockBuilding, builtBlockWritesItsTieStrategy)
{
    std::string file = scratch("built_tie.blk");
    BlockData *b = newBlock();
    ASSERT_NE(b, nullptr);
    b->TieParameters->TotalTiePoints = 64;
    b->TieParameters->CoefficientLimit = 0.91;
    Kerr_ErrorReport *err = nullptr;
    kpho_BlockWrite(file.c_str(), b, &err);
    EXPECT_EQ(err, nullptr) << describe(chain(err));
    BlockData *r = kpho_BlockDataCreate(nullptr);
    kpho_BlockDataRead(file.c_str(), r, &err);
    EXPECT_EQ(err, nullptr) << describe(chain(err));
    kerr_DeleteErrorReportEx(&err);
    ASSERT_NE(+(r->TieParameters), nullptr);
    EXPECT_EQ(+(r->TieParameters->TotalTiePoints), 64);
    // An exact comparison: the file has to bring the double back unchanged.
    EXPECT_EQ(+(r->TieParameters->CoefficientLimit), 0.91);
    kpho_BlockDataFree(b, nullptr);
    kpho_BlockDataFree(r, nullptr);
}

TEST(ReferencePoints, newPointAndMeasurementsCarryTheirDefaults)
{
    GroundPoint *p = kpho_ReferencePointNew(42, 1.5, 2.5, 3.5, TRUE, FALSE, TRUE, GCP_HORIZ, GCP_CHECK, "tower", nullptr);
    ASSERT_NE(p, nullptr);
    EXPECT_EQ(+(p->id), 42);
    EXPECT_EQ(text(p->Description.string), "tower");
    // Five letters plus the terminating zero.
    EXPECT_EQ(+(p->Description.count), 6);
    EXPECT_EQ(+(p->PointUsed), TRUE);
    EXPECT_EQ(+(p->color[0]), 1.0f);
    EXPECT_EQ(+(p->color[1]), 0.0f);
    // No deviation was passed in; 10 is the starting value until
    // kpho_ReferencePointSetGroundStdDev replaces it.
    EXPECT_EQ(+(p->StandardDeviationZ), 10.0f);
    EXPECT_EQ(+(p->ImagePointCount), 0);

    kpho_ReferencePointAddImageCoords(p, 10.25, 20.75, 7, nullptr);
    kpho_ReferencePointAddImageCoords(p, 11.0, 21.0, 8, nullptr);
    // A second measurement on image 7 is appended, neither merged nor refused. The residual check
    // below needs this duplicate.
    kpho_ReferencePointAddImageCoords(p, 12.0, 22.0, 7, nullptr);
    ASSERT_EQ(+(p->ImagePointCount), 3);
    ASSERT_EQ(kdlm_Count(p->ImagePoints), 3);
    ImagePoint *m = measurementAt(p, 0);
    EXPECT_EQ(+(m->ImageIDNumber), 7);
    EXPECT_EQ(+(m->ImageX), 10.25);
    EXPECT_EQ(+(m->ImageY), 20.75);
    EXPECT_EQ(+(m->PointUsed), TRUE);
    EXPECT_EQ(+(m->GrossError), FALSE);

    // The measurement is looked up by image id, and the first match in list order takes the
    // residual.
    kpho_ReferencePointSetImageResidual(p, 7, 0.5, -0.25, nullptr);
    EXPECT_EQ(+(measurementAt(p, 0)->ResidualX), 0.5);
    EXPECT_EQ(+(measurementAt(p, 2)->ResidualX), 0.0) << "only the first measurement on that image";
    kpho_ReferencePointSetImageResidual(p, 99, 9.0, 9.0, nullptr);
    for (int k = 0; k < 3; k++) EXPECT_NE(+(measurementAt(p, k)->ResidualY), 9.0) << "no measurement on image 99";
    kpho_ReferencePointSetGroundStdDev(p, 0.1, 0.2, 0.3, nullptr);
    // The value is kept in single precision, so it is compared with 0.2f; the double 0.2 would not
    // be equal.
    EXPECT_EQ(+(p->StandardDeviationY), 0.2f);
    kpho_ReferencePointSetGroundResidual(nullptr, 1, 2, 3, nullptr); /* ignored */

    BlockData *b = newBlock();
    ASSERT_NE(b, nullptr);
    // From here the point belongs to the block, and freeing b is all the cleanup it gets.
    kpho_BlockAddReferencePoint(b, p, nullptr);
    EXPECT_EQ(+(b->PointCount), 1);
    harness::PluginLog log = pluginLog();
    // Drops what building the block logged, so that the list checked below holds the solve's calls
    // alone.
    log.reset();
    /* What an earlier run left (one the host started) is not this run's
     * failure: a plug-in that leaves none gives no report. */
    KERR_RAISE(&b->Warpinfo->RunFailure, 2, nullptr, "an earlier run failed");
    Kerr_ErrorReport *err = nullptr;
    kpho_BlockSystemSolve(b, &err);
    EXPECT_EQ(err, nullptr) << describe(chain(err));
    kerr_DeleteErrorReportEx(&err);
    // The solve also has to clear the failure raised above, not just keep it out of err.
    EXPECT_EQ(b->Warpinfo->RunFailure, nullptr);
    EXPECT_EQ(+(b->Warpinfo->GroundPoints), +(b->GroundPoints));
    EXPECT_EQ(+(b->Warpinfo->GroundPointCount), 1);
    EXPECT_EQ(log.entries(), (std::vector<std::string>{"RunTriangulation"}));
    kpho_BlockDataFree(b, nullptr);
}

TEST(BlockDataInitOstra, tieFlagOneAddsOneTiePointOnBothImages)
{
    usePlugins();
    const double affine[6] = {0, 1.0, 0, 0, 0, 1.0};
    const double ext0[6] = {0, 0, 10, 0, 0, 0}, ext1[6] = {50, 0, 10, 0, 0, 0};
    const double tie0[2] = {12.5, 30.25}, tie1[2] = {2.5, 30.0};
    // Both passes get the same tie positions; flag 1 alone turns them into a point.
    for (int32_t flag : {1, 2}) {
        SCOPED_TRACE("flag " + std::to_string(flag));
        BlockData *b = kpho_BlockDataCreate(nullptr);
        Kerr_ErrorReport *err = nullptr;
        kpho_BlockDataInitOstra(b, "pair.blk", "File Model", "meters", "meters", "degrees", nullptr, 0, 0, 1000.0,
                                152.0, 0.0, 0.0, 152.0, 0.0, 0.0, "/img/left.img", 1, affine, ext0, "/img/right.img", 1,
                                affine, ext1, TRUE, tie0, tie1, flag, &err);
        EXPECT_EQ(err, nullptr) << describe(chain(err));
        kerr_DeleteErrorReportEx(&err);
        ASSERT_NE(+(b->Model), nullptr);
        EXPECT_EQ(+(b->ImageCount), 2);
        // Images are numbered by position on this path, and the measurements below refer to them
        // as 0 and 1.
        EXPECT_EQ(kpho_BlockFrameIdGet(b, 1, nullptr), 1);
        EXPECT_EQ(text(kpho_BlockFrameNameGet(b, 0, nullptr)), "/img/left.img");
        if (flag != 1) {
            EXPECT_EQ(+(b->PointCount), 0);
        } else {
            ASSERT_EQ(+(b->PointCount), 1);
            GroundPoint *p = pointAt(b, 0);
            EXPECT_EQ(+(p->PointType), GCP_NONE);
            EXPECT_EQ(+(p->PointUsage), GCP_TIE);
            EXPECT_EQ(+(p->PointUsed), FALSE);
            EXPECT_EQ(+(p->Description.string), nullptr);
            ASSERT_EQ(+(p->ImagePointCount), 2);
            EXPECT_EQ(+(measurementAt(p, 0)->ImageIDNumber), 0);
            EXPECT_EQ(+(measurementAt(p, 0)->ImageX), 12.5);
            EXPECT_EQ(+(measurementAt(p, 1)->ImageIDNumber), 1);
            // The second image's y is 30.0 and the first's 30.25, so mixed up positions would
            // show.
            EXPECT_EQ(+(measurementAt(p, 1)->ImageY), 30.0);
            EXPECT_EQ(+(b->CurrentPoint), 0);
        }
        kpho_BlockDataFree(b, nullptr);
    }
}

namespace {
/* Two images of the File Model geometry (filemodel.h), gsd 2, z shift
 * (0.05, -0.02) per unit of elevation, 500 columns by 400 rows. */
BlockData *pairBlock(double bOriginX, double bOriginY, double meanZA, double meanZB)
{
    BlockData *b = newBlock();
    if (!b) return nullptr;
    ExternalFrameData a = frame("/img/a.img", 1000.0, 2000.0, 2.0, meanZA, 0.05, -0.02, 500, 400);
    ExternalFrameData c = frame("/img/b.img", bOriginX, bOriginY, 2.0, meanZB, 0.05, -0.02, 500, 400);
    // The ids 1 and 2 differ on purpose from the positions 0 and 1 by which the estimate is asked.
    kpho_BlockImageAdd(b, &a, 1, 0, nullptr);
    kpho_BlockImageAdd(b, &c, 2, 0, nullptr);
    return b;
}
} // namespace

TEST(EstimatePairTiePoints, coincidentFootprintsGiveTheCentreOfA)
{
    BlockData *b = pairBlock(1000.0, 2000.0, 150.0, 150.0);
    ASSERT_NE(b, nullptr);
    double ax = -1, ay = -1, bx = -1, by = -1;
    EXPECT_EQ(kpho_EstimatePairTiePoints(b->Model, 0, 1, &ax, &ay, &bx, &by), 1);
    // Pixel positions run from 0 to 499 over 500 columns, so the centre is (0 + 499) / 2 = 249.5,
    // and 199.5 over 400 rows.
    EXPECT_DOUBLE_EQ(ax, 499.0 / 2);
    EXPECT_DOUBLE_EQ(ay, 399.0 / 2);
    EXPECT_DOUBLE_EQ(bx, 499.0 / 2);
    EXPECT_DOUBLE_EQ(by, 399.0 / 2);
    kpho_BlockDataFree(b, nullptr);
}

TEST(EstimatePairTiePoints, shiftedPairGivesTheHandDerivedPoints)
{
    /* A: origin (1000, 2000), mean z 100; B: origin (1400, 1900), mean z 300;
     * z = 200. A pixel (c, r) of B lies at X = 1400 + 2c + 0.05 * 200,
     * Y = 1900 - 2r - 0.02 * 200, which is pixel (c + 200, r + 50) of A.
     * B's corners land at A columns 200 .. 699 and rows 50 .. 449, clamped to
     * 200 .. 499 and 50 .. 399: the centre (349.5, 224.5) on A is
     * (149.5, 174.5) on B. */
    BlockData *b = pairBlock(1400.0, 1900.0, 100.0, 300.0);
    ASSERT_NE(b, nullptr);
    double ax, ay, bx, by;
    EXPECT_EQ(kpho_EstimatePairTiePoints(b->Model, 0, 1, &ax, &ay, &bx, &by), 1);
    // A small tolerance, because 0.05 and 0.02 have no exact binary form and the trip through
    // ground coordinates can round.
    EXPECT_NEAR(ax, 349.5, 1e-9);
    EXPECT_NEAR(ay, 224.5, 1e-9);
    EXPECT_NEAR(bx, 149.5, 1e-9);
    EXPECT_NEAR(by, 174.5, 1e-9);
    kpho_BlockDataFree(b, nullptr);
}

TEST(EstimatePairTiePoints, imageOutsideTheBlockIsRefused)
{
    BlockData *b = pairBlock(1400.0, 1900.0, 100.0, 300.0);
    ASSERT_NE(b, nullptr);
    // 2 is the id of the second image but one past the last position, so its refusal shows that
    // the argument is a position.
    for (int32_t bad : {-1, 2, 1000}) {
        double ax = 5, ay = 5, bx = 5, by = 5;
        EXPECT_EQ(kpho_EstimatePairTiePoints(b->Model, 0, bad, &ax, &ay, &bx, &by), 0) << "image " << bad;
        EXPECT_EQ(kpho_EstimatePairTiePoints(b->Model, bad, 1, &ax, &ay, &bx, &by), 0) << "image " << bad;
        // A refusal sets the outputs to zero; the starting 5 must not survive.
        EXPECT_EQ(ax, 0.0);
        EXPECT_EQ(by, 0.0);
    }
    // With no model, the null output pointers must not be written through.
    EXPECT_EQ(kpho_EstimatePairTiePoints(nullptr, 0, 1, nullptr, nullptr, nullptr, nullptr), 0);
    kpho_BlockDataFree(b, nullptr);
}

TEST(EstimatePairTiePoints, pluginThatCannotAnswerLeavesTheCornersOfB)
{
    /* B is 500 x 400, A the same: B's extent clamped to A is A's, so the
     * estimate is the centre of A on both images, whatever the plug-in
     * scribbled into the outputs it did not compute. */
    BlockData *b = pairBlock(1400.0, 1900.0, 100.0, 300.0);
    ASSERT_NE(b, nullptr);
    // The switch lives in the plug-in, not in the block, and would affect later tests. Only EXPECT
    // is used until it is turned off again, so a failure cannot skip that step.
    control("PluginControl_NoAnswers", (int32_t)1);
    double ax, ay, bx, by;
    EXPECT_EQ(kpho_EstimatePairTiePoints(b->Model, 0, 1, &ax, &ay, &bx, &by), 1);
    control("PluginControl_NoAnswers", (int32_t)0);
    // Half of 499 and of 399, exact this time because no ground coordinates enter the result.
    EXPECT_EQ(ax, 249.5);
    EXPECT_EQ(ay, 199.5);
    EXPECT_EQ(bx, ax);
    EXPECT_EQ(by, ay);
    kpho_BlockDataFree(b, nullptr);
}
