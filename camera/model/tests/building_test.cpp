// Images added to a block from outside (ExternalFrameAdd): an image is
// counted, in the block and in the model, only when the block lists it,
// and its frame goes to that image; a block without an image list takes
// none and keeps nothing of it.
#include "support/camera_fixture.h"

#include "host/hostcore/kmsc_testctl.h"

using namespace camfix;

namespace {

struct Quiet : ::testing::Environment {
    void SetUp() override { ktc_PrintedReportsQuiet(1); }
};
const ::testing::Environment *const quiet = ::testing::AddGlobalTestEnvironment(new Quiet);

const double kInterior[3] = {152.4, 0.01, -0.02};
const double kAffine[6] = {-115.0, 0.012, 0.0, 115.0, 0.0, -0.012};
const double kExterior[6] = {1000.0, 2000.0, 1800.0, 0.01, -0.02, 0.3};

TEST(ExternalFrameAdd, aBlockWithoutAnImageListCountsNoImageAndKeepsNothing)
{
    Warpinfo *w = blockCreate();
    w->RefUnits = (char *)"meters";
    w->RefZunits = (char *)"meters";
    FrameModelInfo *m = ModelInfoCreate(0, w, nullptr);
    ASSERT_NE(m, nullptr);
    ExternalSetupData setup = {0, 0, 1500.0, 1};
    ASSERT_EQ(ExternalSetup(m, &setup), 1);
    Kdlm_List *list = w->ImageList;
    w->ImageList = nullptr;
    const int64_t live = ktc_HeapLiveBlocks();
    ExternalFrameData f = externalFrame("/nonexistent/a.img", kAffine, kInterior, kExterior);
    EXPECT_EQ(ExternalFrameAdd(m, &f, 7), 1);
    EXPECT_EQ(w->ImageCount, 0) << "an image the block does not list was counted";
    EXPECT_EQ(m->ImageCount, 0);
    EXPECT_EQ(ktc_HeapLiveBlocks(), live) << "the image or its frame was kept with nowhere to go";

    /* with the list back, the next image is listed, counted and framed */
    w->ImageList = list;
    EXPECT_EQ(ExternalFrameAdd(m, &f, 8), 1);
    EXPECT_EQ(w->ImageCount, 1);
    EXPECT_EQ(m->ImageCount, 1) << "the model's count follows the block's images";
    ASSERT_NE(imageAt(w, 0), nullptr);
    EXPECT_EQ(V(imageAt(w, 0)->id), 8);
    EXPECT_NE(V(imageAt(w, 0)->FrameInfo), nullptr);
    ModelInfoFree(m);
    w->RefUnits = w->RefZunits = nullptr;
    blockFree(w);
}

} // namespace
