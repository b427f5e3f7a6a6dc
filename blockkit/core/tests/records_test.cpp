// Block records: defaults, the freeing order with the plug-in, reference
// points and measurements with the images' point-id lists, frame getters.
#include "blockkit/core/accessors.h"
#include "blockkit/core/dispatch.h"
#include "blockkit/core/records.h"
#include "blockkit/core/tests/support/harness.h"
#include "host/hostcore/kmsc.h"
#include "host/hostcore/kmsc_testctl.h"
#include "host/hostcore/kprj.h"
#include "host/hostcore/kvue_testctl.h"

#include <gtest/gtest.h>
#include <fstream>

namespace {
// The list stores record pointers, so kdlm_GetAddr yields the address of a slot, which needs one
// more dereference to reach the record. An index the list does not hold gives nullptr instead of a
// crash in the test.
GroundPoint *point(BlockData *b, int32_t i)
{
    void **a = (void **)kdlm_GetAddr(b->GroundPoints, i, nullptr);
    return a ? (GroundPoint *)*a : nullptr;
}

// Lists a new image under a path that is not expected to exist, so the tests need no image data.
// The block takes the record over; the returned pointer is only borrowed.
Image_data *addImage(BlockData *b, int32_t id)
{
    Image_data *im = kbgm_BlockImageCreate(("/no/such/image" + std::to_string(id) + ".img").c_str(), id, nullptr);
    kdlm_Add(b->Images, &im, nullptr);
    // kdlm_Add sees only the list, so the block's separate count has to be raised by hand to stay
    // in step with it.
    b->ImageCount++;
    return im;
}

// Adds a reference point with a heap description, so that freeing the point must also free its
// text. kpho_RefPointAddToBlock raises PointCount itself, unlike the image helper above.
GroundPoint *addPoint(BlockData *b, int32_t id)
{
    GroundPoint *p = kpho_RefPointCreate(nullptr);
    p->id = id;
    p->Description.string = kstr_Duplicate("point");
    // The count includes the terminating zero: 5 letters + 1 = 6.
    p->Description.count = 6;
    kpho_RefPointAddToBlock(b, p, nullptr);
    return p;
}

// Adds a measurement of the point at pointIndex (a list position, not a point id) in the image
// with the given id. The record is returned even when the block refuses it, and then it still
// belongs to the caller.
ImagePoint *measure(BlockData *b, int32_t pointIndex, int32_t imageId, Kvue_Connection *viewer)
{
    ImagePoint *m = kpho_ImgPointCreate(nullptr);
    m->ImageIDNumber = imageId;
    // An extra heap block hung on the record, so the live-block counts show whether removal and
    // freeing release it too.
    m->ViewerData = kmsc_HeapMalloc(8);
    if (viewer) m->SelectorId = ktc_VueSelectorCreate(viewer);
    kpho_ImgPointAddToBlock(b, m, pointIndex, nullptr);
    return m;
}

// Copies the image's point ids, so a snapshot taken before a change stays valid after the array is
// reallocated or freed. An empty list gives an empty vector.
std::vector<int32_t> ids(const Image_data *im)
{
    return std::vector<int32_t>(im->PointIDList.ids, im->PointIDList.ids + im->PointIDList.count);
}
} // namespace

TEST(BlockRecords, newBlockHasItsDefaultsAndAnEmptyWarpinfo)
{
    int64_t live = ktc_HeapLiveBlocks();
    Kerr_ErrorReport *err = nullptr;
    BlockData *b = kpho_BlockDataCreate(&err);
    ASSERT_NE(b, nullptr);
    EXPECT_EQ(err, nullptr);
    EXPECT_EQ(b->StdX, 10.0);
    EXPECT_EQ(b->StdY, 10.0);
    EXPECT_EQ(b->StdZ, 10.0);
    EXPECT_EQ(b->ConstantElevation, 0.0);
    EXPECT_EQ(b->PointCount, 0);
    EXPECT_EQ(b->ImageCount, 0);
    EXPECT_EQ(b->Model, nullptr);
    EXPECT_EQ(kdlm_Count(b->GroundPoints), 0);
    // Both lists start empty, so only comparing their addresses shows that points and images do
    // not share one list.
    EXPECT_NE(b->GroundPoints, b->Images);
    Warpinfo zero;
    // The comparison below covers raw bytes, so memset is used to zero any padding along with the
    // fields.
    memset(&zero, 0, sizeof zero);
    zero.Owner = b;
    ASSERT_NE(b->Warpinfo, nullptr);
    EXPECT_EQ(memcmp(b->Warpinfo, &zero, sizeof zero), 0) << "every Warpinfo field zero but its block";
    const Autotie_Parameters *t = b->TieParameters;
    ASSERT_NE(t, nullptr);
    const int32_t ints[] = {t->ImageUsage, t->InitType, t->KeepPointsFlag, t->ImageLayerNumber, t->SearchSize,
                            t->CorrelationSize, t->LeastSquareSize, t->TotalTiePoints, t->PointDensity,
                            t->ExteriorAccuracy, t->TieUsage};
    // Values stand in the order of the array above: entry 4, for example, expects SearchSize 21
    // and entry 5 CorrelationSize 7.
    const int32_t expected[] = {0, 0, 0, 1, 21, 7, 21, 25, 100, 10, 0};
    for (int i = 0; i < 11; i++) EXPECT_EQ(ints[i], expected[i]) << "tie parameter " << i;
    EXPECT_EQ(t->CoefficientLimit, 0.85);
    kpho_BlockDataFree(b, &err);
    EXPECT_EQ(ktc_HeapLiveBlocks(), live);
}

// Creation makes five allocations. Failing the k-th must return nullptr with the text of that
// step, and release whatever the k - 1 earlier steps had obtained. A new allocation in
// kpho_BlockDataCreate needs another entry in the texts and a higher loop limit.
TEST(BlockRecords, everyFailedAllocationOfCreateReportsAndLeaksNothing)
{
    const char *texts[] = {"kmsc_New failed.", "kpho_BlockInitTiePar failed.", "kdlm_InitList failed.",
                           "kdlm_InitList failed.", "kmsc_New failed."};
    for (int k = 1; k <= 5; k++) {
        int64_t live = ktc_HeapLiveBlocks();
        Kerr_ErrorReport *err = nullptr;
        ktc_HeapFailAt(k);
        EXPECT_EQ(kpho_BlockDataCreate(&err), nullptr) << "allocation " << k;
        // Zero disarms the failure before the report is inspected, so no later allocation can be
        // hit by it.
        ktc_HeapFailAt(0);
        ASSERT_NE(err, nullptr) << "allocation " << k;
        EXPECT_STREQ(kerr_ErrorReportText(err), texts[k - 1]) << "allocation " << k;
        EXPECT_STREQ(kerr_ErrorReportFunction(err), "kpho_BlockDataCreate");
        EXPECT_EQ(kerr_ErrorReportSeverity(err), 2);
        // The report is deleted before the count is compared, so that only blocks left behind by
        // the failed creation could show up.
        kerr_DeleteErrorReportEx(&err);
        EXPECT_EQ(ktc_HeapLiveBlocks(), live) << "allocation " << k;
    }
}

// Fills every kind of owned member, frees the block once, and then checks both the recorded
// plug-in calls and the heap count. Sharing between block and Warpinfo makes this the test for
// freeing a member twice or not at all.
TEST(BlockRecords, freeingLetsThePluginFreeFramesLastToFirstThenFreesTheRest)
{
    std::string folder = harness::pluginFolder("records", {"recorder"});
    // The search path has to be set before the title request below, which loads the plug-ins found
    // there.
    setenv("TARVEX_BLOCKMODEL_INTERFACES_PATH", folder.c_str(), 1);
    ktc_PrintedReportsQuiet(1);
    kstr_StringListDelete(kblk_ModelTitlesGet(nullptr)); // registry blocks stay for the process
    harness::PluginLog log(folder + "/recorder.dll");
    // Clears the log so that ModelCreate becomes entry 0, which the indexing of the calls further
    // down relies on.
    log.reset();

    // Counted only after the registry exists; its lasting blocks would otherwise look like leaks
    // of this block.
    int64_t live = ktc_HeapLiveBlocks();
    BlockData *b = kpho_BlockDataCreate(nullptr);
    Warpinfo *w = b->Warpinfo;
    b->Modelname = kstr_Duplicate("Recorder Model");
    b->Model = kblk_ModelCreate(w, b->Modelname, nullptr);
    ASSERT_NE(b->Model, nullptr);
    b->HorizontalUnits = kstr_Duplicate("meters");
    b->VerticalUnits = kstr_Duplicate("meters");
    b->AngularUnits = kstr_Duplicate("degrees");
    b->VerticalReferFile = kstr_Duplicate("dem.img");
    // projection and map info own nested records (name, spheroid, datum, unit text)
    b->ProParameters = kprj_ProParametersCreateByName("UTM", nullptr);
    ASSERT_NE(b->ProParameters, nullptr);
    ASSERT_NE(b->ProParameters->proSpheroid, nullptr);
    b->MapInfo = kprj_MapInfoCreate(nullptr);
    ASSERT_NE(b->MapInfo, nullptr);
    kprj_MapInfoUnitsSet(b->MapInfo, "meters", nullptr);
    kprj_MapInfoProjectionNameSet(b->MapInfo, "UTM", nullptr);
    // From here to GroundPoints the Warpinfo holds the block's own pointers, not copies. Freeing
    // must release each of them once, through one of the two records.
    w->ProParameters = b->ProParameters;
    w->Modelname = b->Modelname;
    w->RefUnits = b->HorizontalUnits;
    w->RefZunits = b->VerticalUnits;
    w->AngUnits = b->AngularUnits;
    w->TieParameters = b->TieParameters;
    w->ImageList = b->Images;
    w->GroundPoints = b->GroundPoints;
    // Unlike the members above, the elevation file name and the report file name are strings of
    // the Warpinfo alone.
    w->ElevationFile = kstr_Duplicate("dem.img");
    std::string report = harness::scratchRoot() + "/Tri_Result_free.txt";
    std::ofstream(report) << "report";
    w->Reportfile = kstr_Duplicate(report.c_str());

    void *frames[3];
    for (int32_t i = 0; i < 3; i++) {
        Image_data *im = addImage(b, 100 + i);
        // Stands for a solution of the plug-in. The recorder's ModelSolutionDelete frees it and
        // sets the image's model to null. The address is kept in frames only for comparison after
        // it has been freed.
        frames[i] = kmsc_HeapMalloc(32);
        im->FrameInfo = frames[i];
    }
    w->ImageCount = 3;
    // Both points are measured in the first and last image, leaving image 101 without
    // measurements, so images with and without point ids are freed.
    for (int32_t p = 0; p < 2; p++) {
        addPoint(b, p + 1)->ViewerData = kmsc_HeapMalloc(4);
        measure(b, p, 100, nullptr);
        measure(b, p, 102, nullptr);
    }
    w->GroundPointCount = b->PointCount;

    // ModelDestroy must come last: the recorder's ModelSolutionDelete reads the Warpinfo through
    // the model record that ModelDestroy frees.
    kpho_BlockDataFree(b, nullptr);
    std::vector<harness::PluginCall> calls = log.calls();
    std::vector<std::string> entries = log.entries();
    std::vector<std::string> expected = {"ModelCreate", "ModelSolutionDelete", "ModelSolutionDelete",
                                         "ModelSolutionDelete", "ModelDestroy"};
    ASSERT_EQ(entries, expected) << harness::joined(entries);
    for (int k = 0; k < 3; k++) {
        // Skips ModelCreate at entry 0. With k = 0 this is calls[1], which must name image index 2
        // and carry frames[2]; k = 2 gives calls[3], index 0 and frames[0].
        const harness::PluginCall &c = calls[1 + k];
        EXPECT_EQ(c.ints[0], 2 - k) << "images last to first";
        EXPECT_TRUE(c.imageStillListed) << "image " << 2 - k << " was no longer listed";
        EXPECT_EQ(c.pointers[0], frames[2 - k]) << "the plug-in saw the image's FrameInfo";
        EXPECT_EQ(c.pointers[1], nullptr) << "the image's freed name was still visible to the plug-in";
    }
    EXPECT_NE(access(report.c_str(), F_OK), 0) << "deleting the Warpinfo removes the report file";
    EXPECT_EQ(ktc_HeapLiveBlocks(), live) << "live blocks after freeing the block";
}

TEST(BlockRecords, blockWithoutModelIsFreedWithoutPluginCalls)
{
    int64_t live = ktc_HeapLiveBlocks();
    BlockData *b = kpho_BlockDataCreate(nullptr);
    // Without a model there is no plug-in to free a FrameInfo, so the image must not carry one
    // here.
    addImage(b, 1)->FrameInfo = nullptr;
    addPoint(b, 5);
    measure(b, 0, 1, nullptr);
    kpho_BlockDataFree(b, nullptr);
    // Null records are accepted and do nothing; the heap count below covers these calls as well.
    kpho_BlockDataFree(nullptr, nullptr);
    kpho_BlockModelInfoFree(nullptr, nullptr);
    EXPECT_EQ(ktc_HeapLiveBlocks(), live);
}

TEST(BlockRecords, warpinfoDeleteRemovesAnExistingReportFileOnly)
{
    int64_t live = ktc_HeapLiveBlocks();
    std::string report = harness::scratchRoot() + "/Tri_Result_exists.txt";
    std::ofstream(report) << "x";
    Warpinfo *w = kpho_WarpinfoCreate(nullptr);
    w->Reportfile = kstr_Duplicate(report.c_str());
    // The meter is handed over to the Warpinfo, and the final heap count requires its deletion to
    // release it.
    w->Meter = kmet_MeterInfoCreate("busy", "Triangulation", 0, nullptr);
    w->GroundPoints = kdlm_InitList(sizeof(void *), 4, nullptr); // a list of its own: the Warpinfo frees it
    GroundPoint *p = kpho_RefPointCreate(nullptr);
    // The point is added straight to the list, with no block involved, so deleting the Warpinfo
    // has to free the records in the list as well as the list.
    kdlm_Add(w->GroundPoints, &p, nullptr);
    kpho_WarpinfoDelete(w, nullptr);
    EXPECT_NE(access(report.c_str(), F_OK), 0);

    w = kpho_WarpinfoCreate(nullptr);
    // No file has this name; deletion must still free the string and finish normally.
    w->Reportfile = kstr_Duplicate((report + ".missing").c_str());
    kpho_WarpinfoDelete(w, nullptr);
    kpho_WarpinfoDelete(nullptr, nullptr);
    EXPECT_EQ(ktc_HeapLiveBlocks(), live);
}

TEST(BlockRecords, removingAReferencePointKeepsOrderAndClearsItsIds)
{
    int64_t live = ktc_HeapLiveBlocks();
    Kvue_Connection *viewer = ktc_VueConnectionCreate();
    BlockData *b = kpho_BlockDataCreate(nullptr);
    Image_data *a = addImage(b, 10);
    Image_data *c = addImage(b, 11);
    for (int32_t i = 0; i < 5; i++) {
        GroundPoint *p = addPoint(b, 101 + i);
        p->SelectorId = ktc_VueSelectorCreate(viewer);
        measure(b, i, 10, viewer);
        // Only positions 0, 2 and 4 are measured in the second image, which gives it the ids 101,
        // 103 and 105. Position 2 is thus measured in both images, and removing it must shorten
        // both id lists.
        if (i % 2 == 0) measure(b, i, 11, viewer);
    }
    EXPECT_EQ(ids(a), (std::vector<int32_t>{101, 102, 103, 104, 105}));
    EXPECT_EQ(ids(c), (std::vector<int32_t>{101, 103, 105}));
    GroundPoint *victim = point(b, 2);
    // Selector ids are read before the removal, because the point and its measurements are gone
    // afterwards.
    int32_t ownSelector = victim->SelectorId;
    ImagePoint *m0 = kbgm_ImagePointGet(victim, 0);
    int32_t measuredSelector = m0->SelectorId;

    kpho_RefPointRemoveFromBlock(b, viewer, 2, nullptr);
    EXPECT_EQ(b->PointCount, 4);
    std::vector<int32_t> left;
    for (int32_t i = 0; i < 4; i++) left.push_back(point(b, i)->id);
    EXPECT_EQ(left, (std::vector<int32_t>{101, 102, 104, 105}));
    EXPECT_EQ(ids(a), (std::vector<int32_t>{101, 102, 104, 105}));
    EXPECT_EQ(ids(c), (std::vector<int32_t>{101, 105}));
    EXPECT_FALSE(ktc_VueSelectorExists(viewer, ownSelector));
    EXPECT_FALSE(ktc_VueSelectorExists(viewer, measuredSelector));

    // After the removal the valid positions are 0 to 3, so 4 is the first one past the end.
    for (int32_t bad : {4, -1, 100}) {
        kpho_RefPointRemoveFromBlock(b, viewer, bad, nullptr);
        EXPECT_EQ(b->PointCount, 4) << "index " << bad;
    }
    b->PointCount = 9; // stale count: the list holds 4
    // Position 6 passes a check against the stale count of 9 but not against the list of 4. Both
    // removal functions must therefore rely on the list too.
    kpho_RefPointRemoveFromBlock(b, viewer, 6, nullptr);
    kpho_ImgPointRemoveFromBlock(b, viewer, 6, 0, nullptr);
    // The true count is put back before the block is freed, so the freeing starts from consistent
    // data.
    b->PointCount = 4;
    EXPECT_EQ(kdlm_Count(b->GroundPoints), 4);
    kpho_BlockDataFree(b, nullptr);
    ktc_VueConnectionDestroy(viewer);
    EXPECT_EQ(ktc_HeapLiveBlocks(), live);
}

TEST(BlockRecords, measurementsAddAndRemoveTheirPointIds)
{
    int64_t live = ktc_HeapLiveBlocks();
    Kvue_Connection *viewer = ktc_VueConnectionCreate();
    BlockData *b = kpho_BlockDataCreate(nullptr);
    Image_data *a = addImage(b, 10);
    GroundPoint *p = addPoint(b, 7);
    measure(b, 0, 10, viewer);
    // The point takes this measurement although its image is unknown, so the point's count and the
    // image id lists need not agree.
    measure(b, 0, 99, viewer); // no image with id 99: no id list changes
    ImagePoint *refused = measure(b, 5, 10, viewer); // no point 5: nothing changes, it stays the caller's
    EXPECT_EQ(p->ImagePointCount, 2);
    EXPECT_EQ(ids(a), std::vector<int32_t>{7});
    int32_t selector = kbgm_ImagePointGet(p, 0)->SelectorId;

    // With two measurements, 2 is the first position past the end.
    kpho_ImgPointRemoveFromBlock(b, viewer, 0, 2, nullptr);
    kpho_ImgPointRemoveFromBlock(b, viewer, 0, -1, nullptr);
    EXPECT_EQ(p->ImagePointCount, 2) << "out-of-range measurement index";
    kpho_ImgPointRemoveFromBlock(b, viewer, 0, 0, nullptr);
    EXPECT_EQ(p->ImagePointCount, 1);
    EXPECT_EQ(a->PointIDList.count, 0);
    EXPECT_FALSE(ktc_VueSelectorExists(viewer, selector));
    // The remaining measurement moves up from position 1 to 0.
    EXPECT_EQ(kbgm_ImagePointGet(p, 0)->ImageIDNumber, 99);
    kpho_BlockDataFree(b, nullptr);
    ktc_VueConnectionDestroy(viewer);
    // kmsc_HeapFree releases just the block it is given, so the refused measurement's viewer data
    // is freed first, while the record still leads to it.
    kmsc_HeapFree(refused->ViewerData);
    kmsc_HeapFree(refused);
    EXPECT_EQ(ktc_HeapLiveBlocks(), live);
}

// An id may occur more than once, as when a point is measured twice in one image. One deletion
// must therefore take out one entry: deleting 4 from 4, 8, 4, 9 leaves 8, 4, 9.
TEST(BlockRecords, idListDeletesFirstOccurrenceAndKeepsListOnFailedGrowth)
{
    int64_t live = ktc_HeapLiveBlocks();
    Kpho_IdList list = {0, nullptr};
    for (int32_t id : {4, 8, 4, 9}) kpho_AddToIdlist(&list, id);
    kpho_DeleteFromIdlist(&list, 4);
    EXPECT_EQ(std::vector<int32_t>(list.ids, list.ids + list.count), (std::vector<int32_t>{8, 4, 9}));
    kpho_DeleteFromIdlist(&list, 77);
    EXPECT_EQ(list.count, 3);

    int32_t *before = list.ids;
    // Makes the next allocation fail, which is the one the add needs to make room for a fourth id.
    ktc_HeapFailAt(1);
    EXPECT_EQ(kpho_AddToIdlist(&list, 5), nullptr);
    ktc_HeapFailAt(0);
    EXPECT_EQ((int32_t *)list.ids, before) << "the old array is kept";
    EXPECT_EQ(std::vector<int32_t>(list.ids, list.ids + list.count), (std::vector<int32_t>{8, 4, 9}));

    // Deleting the last id must free the array and reset the pointer to null, so an empty list
    // owns no heap memory and needs no cleanup.
    for (int32_t id : {8, 4, 9}) kpho_DeleteFromIdlist(&list, id);
    EXPECT_EQ(list.count, 0);
    EXPECT_EQ((int32_t *)list.ids, nullptr);
    Kpho_IdList single = {0, nullptr};
    kpho_AddToIdlist(&single, 3);
    kpho_DeleteFromIdlist(&single, 3);
    EXPECT_EQ(single.count, 0);
    EXPECT_EQ(ktc_HeapLiveBlocks(), live);
}

// Every allocation the add makes, failed in turn: the add either takes the
// measurement into both the point's list and the image's id list, or fails
// with a report and leaves both lists as they were.
TEST(BlockRecords, failedGrowthOfEitherListFailsTheAddAndLeavesTheBlock)
{
    int64_t live = ktc_HeapLiveBlocks();
    // Each round builds a fresh block and fails one allocation later than the round before. The
    // loop ends at the first n beyond the last allocation of the add, so it needs no fixed count
    // and follows changes in the code.
    for (int64_t n = 1;; n++) {
        BlockData *b = kpho_BlockDataCreate(nullptr);
        Image_data *a = addImage(b, 10);
        GroundPoint *p = addPoint(b, 7);
        for (int k = 0; k < 2; k++) measure(b, 0, 10, nullptr); // the point list is full at growth step 2
        const std::vector<int32_t> idsBefore = ids(a);
        ImagePoint *m = kpho_ImgPointCreate(nullptr);
        m->ImageIDNumber = 10;
        Kerr_ErrorReport *err = nullptr;
        ktc_HeapFailAt(n);
        kpho_ImgPointAddToBlock(b, m, 0, &err);
        // Pending means the add finished with fewer than n allocations, so nothing failed and it
        // must have succeeded.
        bool fired = !ktc_HeapFailPending();
        ktc_HeapFailAt(0);
        if (!fired) {
            EXPECT_EQ(err, nullptr);
            EXPECT_EQ(p->ImagePointCount, 3);
            EXPECT_EQ(kbgm_ImagePointGet(p, 2), m);
            // Three measurements of point 7 in the same image give three entries, not one.
            EXPECT_EQ(ids(a), (std::vector<int32_t>{7, 7, 7}));
            kpho_BlockDataFree(b, nullptr);
            // Success in the first round would mean that no failure had been exercised at all.
            EXPECT_GT(n, 1) << "the add allocates nothing";
            break;
        }
        ASSERT_NE(err, nullptr) << "allocation " << n << " failed silently";
        EXPECT_EQ(kerr_ErrorReportSeverity(err), 2);
        EXPECT_STREQ(kerr_ErrorReportFunction(err), "kpho_ImgPointAddToBlock");
        EXPECT_EQ(p->ImagePointCount, 2) << "allocation " << n;
        EXPECT_EQ(kdlm_Count(p->ImagePoints), 2) << "allocation " << n;
        EXPECT_EQ(ids(a), idsBefore) << "allocation " << n;
        kerr_DeleteErrorReportEx(&err);
        // After a failed add the caller still owns the measurement; after a successful one the
        // block frees it.
        kmsc_HeapFree(m);
        kpho_BlockDataFree(b, nullptr);
        // Ends the test if the failure keeps firing, where the loop would otherwise run on without
        // limit.
        ASSERT_LT(n, 10);
    }
    EXPECT_EQ(ktc_HeapLiveBlocks(), live);
}

TEST(BlockRecords, frameGettersAnswerOnlyForListedImages)
{
    BlockData *b = kpho_BlockDataCreate(nullptr);
    Image_data *im = addImage(b, 42);
    Kerr_ErrorReport *err = nullptr;
    EXPECT_EQ(kpho_BlockFrameCountGet(nullptr), 0);
    EXPECT_EQ(kpho_BlockFrameCountGet(b), 1);
    EXPECT_EQ(kpho_BlockFrameIdGet(b, 0, &err), 42);
    // Compares addresses, not text: the getter lends the record's string, so callers must neither
    // free it nor keep it beyond the image.
    EXPECT_EQ(kpho_BlockFrameNameGet(b, 0, &err), (const char *)im->ImageName.string) << "the record's own string";
    EXPECT_EQ(kpho_BlockFrameGet(b, 0, &err), im);
    // With one image listed, 1 is the first position past the end. The id getter answers 0 there,
    // the other two a null pointer.
    for (int32_t bad : {1, -1}) {
        EXPECT_EQ(kpho_BlockFrameIdGet(b, bad, &err), 0);
        EXPECT_EQ(kpho_BlockFrameNameGet(b, bad, &err), nullptr);
        EXPECT_EQ(kpho_BlockFrameGet(b, bad, &err), nullptr);
    }
    EXPECT_EQ(kpho_BlockModelInfoGet(b, &err), nullptr);
    kpho_BlockDataAllowRelativeImageFilePaths(b, 1);
    kpho_BlockDataAllowDeferredImageOnlineStatusChecking(b, 1);
    EXPECT_EQ(b->RelativeImagePaths, 1);
    EXPECT_EQ(b->DeferredImageCheck, 1);
    kpho_BlockDataFree(b, nullptr);
}

TEST(BlockRecords, createdPointsCarryTheirDefaults)
{
    GroundPoint *p = kpho_RefPointCreate(nullptr);
    EXPECT_EQ(p->PointType, GCP_NONE);
    EXPECT_EQ(p->PointUsage, GCP_TIE);
    EXPECT_EQ(p->PointUsed, TRUE);
    EXPECT_EQ(p->Xdefined, FALSE);
    EXPECT_EQ(p->color[1], 1.0f);
    EXPECT_EQ(p->StandardDeviationZ, 10.0f);
    EXPECT_EQ(kdlm_Count(p->ImagePoints), 0);
    EXPECT_EQ(p->SelectorId, 0);
    ImagePoint *m = kpho_ImgPointCreate(nullptr);
    EXPECT_EQ(m->PointUsed, FALSE);
    EXPECT_EQ(m->color[0], 0.0f);
    EXPECT_EQ(m->color[1], 1.0f);
    kmsc_HeapFree(m);
    // This point belongs to no block, so the test frees it in parts: first the list, whose pointer
    // is held in the point, then the point.
    kdlm_FreeList(p->ImagePoints, nullptr);
    kmsc_HeapFree(p);
}

// The stored parts of the MIF-described records put every field at the next
// 4-byte boundary (doubles and 8-byte pointers included), as the MIF layer
// computes offsets from the designs.
TEST(BlockRecords, storedPartsFollowTheFourByteLayout)
{
    struct Row {
        const char *field;
        size_t actual, expected;
    };
    // Rows mostly mark where a group of fields begins, so a shift within one group shows at the
    // next. ImageCorners, for instance, fills 64 bytes from 76, which puts FrameInfo at 140.
    const Row rows[] = {
        {"Image_data.Description", offsetof(Image_data, Description), 4},
        {"Image_data.ImageName", offsetof(Image_data, ImageName), 16},
        {"Image_data.ImageActive", offsetof(Image_data, ImageActive), 28},
        {"Image_data.ImageIsOnline", offsetof(Image_data, ImageIsOnline), 48},
        {"Image_data.PointIDList", offsetof(Image_data, PointIDList), 52},
        {"Image_data.ImageColumns", offsetof(Image_data, ImageColumns), 64},
        {"Image_data.ValidCorners", offsetof(Image_data, ValidCorners), 72},
        {"Image_data.ImageCorners", offsetof(Image_data, ImageCorners), 76},
        {"Image_data.FrameInfo", offsetof(Image_data, FrameInfo), 140},
        {"GroundPoint.GroundX", offsetof(GroundPoint, GroundX), 16},
        {"GroundPoint.Xdefined", offsetof(GroundPoint, Xdefined), 40},
        {"GroundPoint.color", offsetof(GroundPoint, color), 64},
        {"GroundPoint.StandardDeviationX", offsetof(GroundPoint, StandardDeviationX), 76},
        {"GroundPoint.ResidualX", offsetof(GroundPoint, ResidualX), 88},
        {"GroundPoint.ImagePointCount", offsetof(GroundPoint, ImagePointCount), 112},
        {"GroundPoint.ImagePoints", offsetof(GroundPoint, ImagePoints), 116},
        {"ImagePoint.ImageX", offsetof(ImagePoint, ImageX), 4},
        {"ImagePoint.Xdefined", offsetof(ImagePoint, Xdefined), 20},
        {"ImagePoint.color", offsetof(ImagePoint, color), 32},
        {"ImagePoint.ResidualX", offsetof(ImagePoint, ResidualX), 44},
        {"ImagePoint.GrossError", offsetof(ImagePoint, GrossError), 60},
        {"ImagePoint.SelectorId", offsetof(ImagePoint, SelectorId), 64},
        {"Autotie_Parameters.CoefficientLimit", offsetof(Autotie_Parameters, CoefficientLimit), 40},
        {"Autotie_Parameters.TieUsage", offsetof(Autotie_Parameters, TieUsage), 48},
    };
    for (const Row &r : rows) EXPECT_EQ(r.actual, r.expected) << r.field;
}
