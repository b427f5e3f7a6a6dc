// A block of the frame camera model through the block file and the real
// plug-in: two cameras of different fiducial and distortion counts, three
// images whose frames carry fiducial arrays, both polynomials and solved
// values, and non-default triangulation settings are written, read into a
// fresh block without a warning, and compared field by field. One process
// per file: the plug-in registry is built by the first test.
#include "camera/model/tests/support/camera_block.h"

#include "blockkit/core/blockfile.h"
#include "blockkit/core/building.h"
#include "blockkit/core/dispatch.h"
#include "blockkit/core/loader.h"
#include "host/hostcore/khfa.h"
#include "host/hostcore/kerr_testctl.h"
#include "host/hostcore/kmsc_testctl.h"

#include <unistd.h>

using namespace camfix;

namespace {

const ::testing::Environment *const setup = ::testing::AddGlobalTestEnvironment(new BlockFileSetup);

TEST(CameraBlockFile, aBlockWithCamerasFramesAndSettingsReadsBackFieldByField)
{
    processRecordsMake();
    int64_t live = ktc_HeapLiveBlocks();
    std::string file = scratch("roundtrip.blk");
    BlockData *b = cameraBlock(file, "Frame Camera", 21);
    ASSERT_NE(modelOf(b), nullptr);

    Kerr_ErrorReport *err = nullptr;
    kpho_BlockDataWrite(file.c_str(), b, &err);
    ASSERT_EQ(err, nullptr) << reportText(err);

    BlockData *again = kpho_BlockDataCreate(&err);
    ASSERT_NE(again, nullptr);
    kpho_BlockDataRead(file.c_str(), again, &err);
    EXPECT_EQ(err, nullptr) << "the read ended with a report:\n" << reportText(err);
    kerr_DeleteErrorReportEx(&err);

    FrameModelInfo *read = modelOf(again);
    ASSERT_NE(read, nullptr);
    EXPECT_STREQ(again->Modelname, "Frame Camera");
    EXPECT_STREQ(read->Title, "Frame Camera");
    expectSensorEq(modelOf(b), read);
    ASSERT_EQ(again->ImageCount, 3);
    for (int32_t i = 0; i < 3; i++) {
        SCOPED_TRACE("image " + std::to_string(i));
        expectImageEq(kbgm_ImageGet(b->Warpinfo, i), kbgm_ImageGet(again->Warpinfo, i), true);
    }
    const Camera_Frame *f0 = (const Camera_Frame *)kbgm_ModelGet(again->Warpinfo, 0);
    ASSERT_NE(f0, nullptr);
    EXPECT_EQ(f0->FilmFiducials->columns, 8);
    EXPECT_EQ(((const Camera_Frame *)kbgm_ModelGet(again->Warpinfo, 1))->FiducialColors->columns, 0);

    kpho_BlockDataFree(again, nullptr);
    kpho_BlockDataFree(b, nullptr);
    unlink(file.c_str());
    EXPECT_EQ(ktc_HeapLiveBlocks(), live) << "blocks left after writing, reading and freeing both blocks";
}

TEST(CameraBlockFile, eachCameraTypeReadsBackUnderItsOwnTitle)
{
    const char *titles[] = {"Digital Camera", "Video Camera (Videography)", "Non-Metric Camera"};
    for (int32_t k = 0; k < 3; k++) {
        SCOPED_TRACE(titles[k]);
        std::string file = scratch("type" + std::to_string(k) + ".blk");
        BlockData *b = cameraBlock(file, titles[k], 40 + k);
        Kerr_ErrorReport *err = nullptr;
        kpho_BlockDataWrite(file.c_str(), b, &err);
        ASSERT_EQ(err, nullptr) << reportText(err);
        BlockData *again = kpho_BlockDataCreate(nullptr);
        kpho_BlockDataRead(file.c_str(), again, &err);
        EXPECT_EQ(err, nullptr) << reportText(err);
        kerr_DeleteErrorReportEx(&err);
        ASSERT_NE(modelOf(again), nullptr);
        EXPECT_EQ(modelOf(again)->CameraType, k + 1);
        expectSensorEq(modelOf(b), modelOf(again));
        expectImageEq(kbgm_ImageGet(b->Warpinfo, 2), kbgm_ImageGet(again->Warpinfo, 2), true);
        kpho_BlockDataFree(again, nullptr);
        kpho_BlockDataFree(b, nullptr);
        unlink(file.c_str());
    }
}

/* A read of another file into a block that holds one replaces its model
 * and frames with that file's; a read of the name the block already holds
 * changes nothing. */
TEST(CameraBlockFile, rereadingIntoTheSameBlockReplacesItsModelAndFrames)
{
    processRecordsMake();
    const std::string files[2] = {scratch("reread_a.blk"), scratch("reread_b.blk")};
    BlockData *written[2] = {cameraBlock(files[0], "Frame Camera", 5), cameraBlock(files[1], "Frame Camera", 6)};
    Kerr_ErrorReport *err = nullptr;
    for (int k = 0; k < 2; k++) {
        ASSERT_NE(modelOf(written[k]), nullptr);
        kpho_BlockDataWrite(files[k].c_str(), written[k], &err);
        ASSERT_EQ(err, nullptr) << reportText(err);
    }
    ASSERT_NE(V(modelOf(written[0])->Cameras[0].FocalLength), V(modelOf(written[1])->Cameras[0].FocalLength))
        << "the two files must differ";
    BlockData *again = kpho_BlockDataCreate(nullptr);
    kpho_BlockDataRead(files[0].c_str(), again, &err);
    ASSERT_EQ(err, nullptr) << reportText(err);
    const int64_t live = ktc_HeapLiveBlocks();

    for (int k : {1, 0}) {
        SCOPED_TRACE("read " + files[k]);
        kpho_BlockDataRead(files[k].c_str(), again, &err);
        EXPECT_EQ(err, nullptr) << reportText(err);
        kerr_DeleteErrorReportEx(&err);
        EXPECT_STREQ(again->FileName, files[k].c_str());
        expectSensorEq(modelOf(written[k]), modelOf(again));
        ASSERT_EQ(again->ImageCount, 3);
        for (int32_t i = 0; i < 3; i++)
            expectImageEq(kbgm_ImageGet(written[k]->Warpinfo, i), kbgm_ImageGet(again->Warpinfo, i), true);
    }
    EXPECT_EQ(ktc_HeapLiveBlocks(), live) << "each read frees what the one before it made";

    /* the same name again: the very same model record stays */
    const FrameModelInfo *held = modelOf(again);
    modelOf(again)->Cameras[0].FocalLength = 1.0;
    kpho_BlockDataRead(files[0].c_str(), again, &err);
    EXPECT_EQ(err, nullptr) << reportText(err);
    EXPECT_EQ(modelOf(again), held);
    EXPECT_EQ(V(modelOf(again)->Cameras[0].FocalLength), 1.0);

    kpho_BlockDataFree(again, nullptr);
    for (int k = 0; k < 2; k++) {
        kpho_BlockDataFree(written[k], nullptr);
        unlink(files[k].c_str());
    }
}

/* Tie-point results as a run leaves them: the model's arrays, published in
 * the block's Warpinfo. */
void tieResultsPlant(BlockData *b)
{
    FrameModelInfo *m = modelOf(b);
    m->AutoTiePts = 3;
    m->AutoTieCoords = (AutoTieCoord *)kmsc_HeapMalloc(3 * sizeof(AutoTieCoord));
    memset(m->AutoTieCoords, 0, 3 * sizeof(AutoTieCoord));
    m->UniqueTiePts = 1;
    m->UniqueTieIndex = (int32_t *)kmsc_HeapMalloc(2 * sizeof(int32_t));
    m->UniqueTieIndex[0] = 0;
    m->UniqueTieIndex[1] = 3;
    Warpinfo *w = b->Warpinfo;
    w->AutoTiePts = m->AutoTiePts;
    w->AutoTieCoords = m->AutoTieCoords;
    w->UniqueTiePts = m->UniqueTiePts;
    w->UniqueTieIndex = m->UniqueTieIndex;
}

/* The tie-point results in the Warpinfo are the model's arrays: when the
 * model ends (a re-read into the same block, the host's model free) they
 * are cleared with it, so nothing reads them after they are freed. */
TEST(CameraBlockFile, theTiePointResultsGoWithTheModelThatOwnsThem)
{
    processRecordsMake();
    /* two files: a read of the file the block already holds changes nothing */
    std::string file = scratch("reread_ties.blk"), other = scratch("reread_ties_other.blk");
    BlockData *b = cameraBlock(file, "Frame Camera", 9);
    Kerr_ErrorReport *err = nullptr;
    kpho_BlockDataWrite(file.c_str(), b, &err);
    ASSERT_EQ(err, nullptr) << reportText(err);
    kpho_BlockDataWrite(other.c_str(), b, &err);
    ASSERT_EQ(err, nullptr) << reportText(err);
    kpho_BlockDataFree(b, nullptr);

    BlockData *again = kpho_BlockDataCreate(nullptr);
    kpho_BlockDataRead(file.c_str(), again, &err);
    ASSERT_EQ(err, nullptr) << reportText(err);
    ASSERT_NE(modelOf(again), nullptr);
    tieResultsPlant(again);
    kpho_BlockDataRead(other.c_str(), again, &err);
    EXPECT_EQ(err, nullptr) << reportText(err);
    kerr_DeleteErrorReportEx(&err);
    Warpinfo *w = again->Warpinfo;
    EXPECT_EQ(w->AutoTiePts, 0);
    EXPECT_EQ(w->AutoTieCoords, nullptr) << "the re-read left the freed model's tie points in the block";
    EXPECT_EQ(w->UniqueTiePts, 0);
    EXPECT_EQ(w->UniqueTieIndex, nullptr);
    EXPECT_EQ(w->ModelInfo, (void *)modelOf(again)) << "the new model is the block's";

    tieResultsPlant(again);
    /* the images' frame records go first, as a block free gives them back
     * to the model before it ends */
    for (int32_t i = 0; i < again->ImageCount; i++) kblk_ModelSolutionDelete(again->Model, i, nullptr);
    kpho_BlockModelInfoFree(kpho_BlockModelInfoGet(again, nullptr), &err);
    EXPECT_EQ(err, nullptr);
    again->Model = nullptr; /* the host's handle is gone */
    EXPECT_EQ(w->AutoTiePts, 0);
    EXPECT_EQ(w->AutoTieCoords, nullptr) << "the model's free left its tie points in the block";
    EXPECT_EQ(w->UniqueTiePts, 0);
    EXPECT_EQ(w->UniqueTieIndex, nullptr);
    EXPECT_EQ(w->ModelInfo, nullptr);
    kpho_BlockDataFree(again, nullptr);
    unlink(file.c_str());
    unlink(other.c_str());
}

/* The host's own end of a model (kblk_ModelDestroy on the block's handle)
 * takes the model's tie-point results out of the Warpinfo with it: nothing
 * is left that reads them after they are freed. */
TEST(CameraBlockFile, destroyingTheModelLeavesNoTiePointsOfItInTheWarpinfo)
{
    processRecordsMake();
    std::string file = scratch("destroy_ties.blk");
    BlockData *b = cameraBlock(file, "Frame Camera", 12);
    ASSERT_NE(modelOf(b), nullptr);
    tieResultsPlant(b);
    Warpinfo *w = b->Warpinfo;
    for (int32_t i = 0; i < b->ImageCount; i++) kblk_ModelSolutionDelete(b->Model, i, nullptr);
    kblk_ModelDestroy(b->Model);
    b->Model = nullptr;
    EXPECT_EQ(w->AutoTiePts, 0);
    EXPECT_EQ(w->UniqueTiePts, 0);
    EXPECT_EQ(w->UniqueTieIndex, nullptr);
    EXPECT_EQ(w->ModelInfo, nullptr) << "the Warpinfo still names the freed model";
    /* what a host that shows the tie points reads next */
    float seen = 0;
    if (w->AutoTieCoords) seen = ((const AutoTieCoord *)w->AutoTieCoords)[0].X;
    EXPECT_EQ(w->AutoTieCoords, nullptr) << "the tie points of the freed model are still shown (read " << seen << ")";
    kpho_BlockDataFree(b, nullptr);
}

/* Stores under `node` (below `parent`) of `file` the object of node `from`
 * (below `fromParent`): an object of another design in its place. */
void objectMove(const std::string &file, const char *fromParent, const char *from, const char *parent, const char *node)
{
    Kerr_ErrorReport *err = nullptr;
    Khfa_File *f = khfa_FileOpen(file.c_str(), "r+b", nullptr, &err, 0);
    ASSERT_NE(f, nullptr) << reportText(err);
    void *buffer = nullptr;
    int32_t size = 0;
    const char *design = khfa_ObjectDataReadIfPresent(f, fromParent, from, 12, &buffer, &size, 0, &err);
    ASSERT_NE(design, nullptr) << reportText(err);
    std::string name = design;
    EXPECT_EQ(khfa_ObjectDataWrite(f, parent, node, name.c_str(), KHFA_PLACE_LAST_CHILD, buffer, size, &err), 1)
        << reportText(err);
    kmsc_HeapFree(buffer);
    EXPECT_EQ(khfa_FileClose(f, &err), 1) << reportText(err);
}

/* A file whose "Frame0" holds the sensor object (another design), or whose
 * "SensorData" holds a frame: the plug-in refuses the object, and the read
 * says so, naming the node, instead of a block quietly short of an image or
 * of its cameras. The block is left without the model's part, and it is
 * not written over the file it came from, which keeps everything. */
TEST(CameraBlockFile, anObjectTheModelRefusesIsReportedAndTheFileCannotBeSavedOver)
{
    processRecordsMake();
    struct Case {
        const char *what;
        const char *fromParent, *from, *parent, *node;
        const char *outer, *inner;
    } const cases[] = {
        {"Frame0 of another design", ":", "SensorData", ":FrameData", "Frame0", "Failed to read the block frame data",
         "Frame0 of %s was refused by the model"},
        {"a frame as SensorData", ":FrameData", "Frame1", ":", "SensorData", "Failed to read the block sensor data",
         "SensorData of %s was refused by the model"},
    };
    for (const Case &c : cases) {
        SCOPED_TRACE(c.what);
        std::string file = scratch("refused.blk");
        BlockData *written = cameraBlock(file, "Frame Camera", 31);
        Kerr_ErrorReport *err = nullptr;
        kpho_BlockDataWrite(file.c_str(), written, &err);
        ASSERT_EQ(err, nullptr) << reportText(err);
        kpho_BlockDataFree(written, nullptr);
        objectMove(file, c.fromParent, c.from, c.parent, c.node);
        const std::string before = fileBytes(file);

        int64_t live = ktc_HeapLiveBlocks();
        BlockData *b = kpho_BlockDataCreate(nullptr);
        kpho_BlockDataRead(file.c_str(), b, &err);
        ASSERT_NE(err, nullptr) << "the read of a file whose object the model refused raised nothing; " << b->ImageCount
                                << " images read";
        const Kerr_ErrorReport *r = err, *previous = kerr_ErrorReportPrevious(err);
        EXPECT_STREQ(kerr_ErrorReportFunction(r), "kpho_BlockDataRead");
        EXPECT_EQ(kerr_ErrorReportSeverity(r), 2);
        EXPECT_STREQ(kerr_ErrorReportText(r), c.outer);
        ASSERT_NE(previous, nullptr) << reportText(err);
        char inner[512];
        snprintf(inner, sizeof inner, c.inner, file.c_str());
        EXPECT_STREQ(kerr_ErrorReportText(previous), inner);
        EXPECT_NE(kerr_ErrorReportPrevious(previous), nullptr) << "the model's own report is chained behind";
        kerr_DeleteErrorReportEx(&err);
        EXPECT_EQ(b->ImageCount, 0) << "a block short of the refused object";
        EXPECT_EQ(b->Model, nullptr);
        EXPECT_STREQ(b->Modelname, "Frame Camera");
        EXPECT_EQ(b->Warpinfo->RunFailure, nullptr);

        /* saving it over its file is refused, and the file stays whole */
        kpho_BlockDataWrite(file.c_str(), b, &err);
        ASSERT_NE(err, nullptr) << "the block short of its model's part was written over its file";
        char refused[1024];
        snprintf(refused, sizeof refused,
                 "%s was read without the data of its model Frame Camera: it is not written over that file",
                 file.c_str());
        EXPECT_STREQ(kerr_ErrorReportText(err), refused);
        kerr_DeleteErrorReportEx(&err);
        EXPECT_EQ(fileBytes(file) == before, true) << "the file changed";
        /* under another name it is written (nothing is lost there) */
        std::string copy = scratch("refused_copy.blk");
        unlink(copy.c_str());
        kpho_BlockDataWrite(copy.c_str(), b, &err);
        EXPECT_EQ(err, nullptr) << reportText(err);
        kerr_DeleteErrorReportEx(&err);
        kpho_BlockDataFree(b, nullptr);
        EXPECT_EQ(ktc_HeapLiveBlocks(), live - 0) << "the refused read left blocks behind";
        unlink(copy.c_str());
        unlink(file.c_str());
    }
}

} // namespace
