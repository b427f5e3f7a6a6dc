// Block file: round trip of every stored field, the shape of the node tree,
// files written by the earlier writer (read, and the rows written again),
// reading again and reading over a populated block, image availability
// (relative paths, deferred check), bad files and failing plug-in objects.
#include "blockkit/core/tests/support/blockfixture.h"
#include "blockkit/core/tests/support/stored_rows.h"
#include "host/hostcore/kimg_testctl.h"
#include "host/hostcore/kmsc_testctl.h"

#include <gtest/gtest.h>

#include <cstdio>
#include <fstream>
#include <sys/stat.h>
#include <unistd.h>

using namespace blockfixture;

namespace {

// Compares the bytes and not the values, so 0.0 and -0.0 count as different while a NaN equals a
// NaN of the same bits. Both arguments have one type T, so the size is the same for both.
template <typename T> bool sameBits(T a, T b) { return memcmp(&a, &b, sizeof a) == 0; }

// Turns a null C string into visible text. Two nulls therefore compare equal, a null differs from
// an empty string, and no std::string is ever built from a null pointer.
std::string text(const char *s) { return s ? s : "(null)"; }

// The unary plus makes a temporary value of the field, so sameBits gets a plain number and no
// reference binds to the field itself. The arguments are evaluated again for the message when the
// check fails, so they must not have side effects.
#define EXPECT_BITS(a, b) EXPECT_TRUE(sameBits(+(a), +(b))) << #a << ": " << +(a) << " read back as " << +(b)

// Takes `a` as the expected block and `b` as the one read back. An ASSERT in here leaves only this
// helper and not the test that called it, so the caller's later lines still run after such a
// failure. Both blocks need a Warpinfo and a Model, which are dereferenced without a test.
void expectSameBlock(BlockData *a, BlockData *b)
{
    EXPECT_EQ(text(a->Modelname), text(b->Modelname));
    EXPECT_EQ(text(a->HorizontalUnits), text(b->HorizontalUnits));
    EXPECT_EQ(text(a->VerticalUnits), text(b->VerticalUnits));
    EXPECT_EQ(text(a->AngularUnits), text(b->AngularUnits));
    EXPECT_BITS(+(a->StdX), +(b->StdX));
    EXPECT_BITS(+(a->StdY), +(b->StdY));
    EXPECT_BITS(+(a->StdZ), +(b->StdZ));
    EXPECT_EQ(+(a->HorizontalReferType), +(b->HorizontalReferType));
    EXPECT_EQ(text(a->HorizontalReferFile), text(b->HorizontalReferFile));
    EXPECT_EQ(+(a->VerticalReferType), +(b->VerticalReferType));
    EXPECT_EQ(text(a->VerticalReferFile), text(b->VerticalReferFile));
    EXPECT_BITS(+(a->ConstantElevation), +(b->ConstantElevation));
    EXPECT_EQ(text(a->VerticalReferUnits), text(b->VerticalReferUnits));
    EXPECT_EQ(+(a->Warpinfo->TopocenterDefined), +(b->Warpinfo->TopocenterDefined));
    EXPECT_BITS(+(a->Warpinfo->CenterLon), +(b->Warpinfo->CenterLon));
    EXPECT_BITS(+(a->Warpinfo->CenterLat), +(b->Warpinfo->CenterLat));
    ASSERT_NE(+(b->TieParameters), nullptr);
    // The records are compared as one run of bytes, so padding between the members counts too. The
    // ASSERT before it keeps memcmp away from a null pointer.
    EXPECT_EQ(memcmp(a->TieParameters, b->TieParameters, sizeof *a->TieParameters), 0) << "tie parameters differ";
    // The test of the empty block brings two null projections to this call and expects them to
    // count as equal.
    EXPECT_TRUE(kprj_ProParametersEqual(a->ProParameters, b->ProParameters, nullptr)) << "projection differs";

    // The counts must agree before the loop starts, because it runs to the count of `a` but
    // fetches points from `b` with the same index.
    ASSERT_EQ(+(a->PointCount), +(b->PointCount));
    for (int32_t i = 0; i < a->PointCount; i++) {
        SCOPED_TRACE("point " + std::to_string(i));
        // Points are paired by their position in the two lists and not by id, so a read that
        // changed the order shows up as differing ids.
        GroundPoint *p = pointAt(a, i), *q = pointAt(b, i);
        ASSERT_NE(q, nullptr);
        EXPECT_EQ(+(p->id), +(q->id));
        EXPECT_EQ(text(p->Description.string), text(q->Description.string));
        EXPECT_EQ(+(p->Description.count), +(q->Description.count));
        EXPECT_BITS(+(p->GroundX), +(q->GroundX));
        EXPECT_BITS(+(p->GroundY), +(q->GroundY));
        EXPECT_BITS(+(p->GroundZ), +(q->GroundZ));
        EXPECT_EQ(+(p->Xdefined), +(q->Xdefined));
        EXPECT_EQ(+(p->Ydefined), +(q->Ydefined));
        EXPECT_EQ(+(p->Zdefined), +(q->Zdefined));
        EXPECT_EQ(+(p->PointType), +(q->PointType));
        EXPECT_EQ(+(p->PointUsage), +(q->PointUsage));
        EXPECT_EQ(+(p->PointUsed), +(q->PointUsed));
        for (int c = 0; c < 3; c++) EXPECT_BITS(+(p->color[c]), +(q->color[c]));
        EXPECT_BITS(+(p->StandardDeviationX), +(q->StandardDeviationX));
        EXPECT_BITS(+(p->StandardDeviationY), +(q->StandardDeviationY));
        EXPECT_BITS(+(p->StandardDeviationZ), +(q->StandardDeviationZ));
        EXPECT_BITS(+(p->ResidualX), +(q->ResidualX));
        EXPECT_BITS(+(p->ResidualY), +(q->ResidualY));
        EXPECT_BITS(+(p->ResidualZ), +(q->ResidualZ));
        ASSERT_EQ(+(p->ImagePointCount), +(q->ImagePointCount));
        // The counter in the record and the length of the list are separate facts. Checking both
        // catches a point whose counter was filled in while its list stayed short.
        ASSERT_EQ(kdlm_Count(q->ImagePoints), +(q->ImagePointCount));
        // SelectorId and ViewerData are not compared with `a`. A point that comes from a file has
        // to start with 0 and null here, whatever the written block held.
        EXPECT_EQ(+(q->SelectorId), 0);
        EXPECT_EQ(+(q->ViewerData), nullptr);
        for (int32_t k = 0; k < p->ImagePointCount; k++) {
            SCOPED_TRACE("measurement " + std::to_string(k));
            ImagePoint *m = measurementAt(p, k), *n = measurementAt(q, k);
            EXPECT_EQ(+(m->ImageIDNumber), +(n->ImageIDNumber));
            EXPECT_BITS(+(m->ImageX), +(n->ImageX));
            EXPECT_BITS(+(m->ImageY), +(n->ImageY));
            EXPECT_EQ(+(m->Xdefined), +(n->Xdefined));
            EXPECT_EQ(+(m->Ydefined), +(n->Ydefined));
            EXPECT_EQ(+(m->PointUsed), +(n->PointUsed));
            for (int c = 0; c < 3; c++) EXPECT_BITS(+(m->color[c]), +(n->color[c]));
            EXPECT_BITS(+(m->ResidualX), +(n->ResidualX));
            EXPECT_BITS(+(m->ResidualY), +(n->ResidualY));
            EXPECT_EQ(+(m->GrossError), +(n->GrossError));
            // The same rule holds for measurements: they come back with no selector and no viewer
            // data.
            EXPECT_EQ(+(n->SelectorId), 0);
            EXPECT_EQ(+(n->ViewerData), nullptr);
        }
    }

    ASSERT_EQ(+(a->ImageCount), +(b->ImageCount));
    EXPECT_EQ(+(a->CurrentImage), +(b->CurrentImage));
    for (int32_t i = 0; i < a->ImageCount; i++) {
        SCOPED_TRACE("image " + std::to_string(i));
        // ImageIsOnline and PyramidExist are left out of this comparison on purpose: a read sets
        // them from the image files it finds on disk, so they may differ from the written block.
        // The BlockImages tests cover them.
        Image_data *x = imageAt(a, i), *y = imageAt(b, i);
        ASSERT_NE(y, nullptr);
        EXPECT_EQ(+(x->id), +(y->id));
        EXPECT_EQ(text(x->ImageName.string), text(y->ImageName.string));
        EXPECT_EQ(+(x->ImageColumns), +(y->ImageColumns));
        EXPECT_EQ(+(x->ImageRows), +(y->ImageRows));
        // FrameInfo has no type of its own here. The casts hold only for blocks whose frames were
        // made by the fixture's plug-in, so this helper cannot compare blocks of another model.
        const TestFrameInfo *f = (const TestFrameInfo *)x->FrameInfo, *g = (const TestFrameInfo *)y->FrameInfo;
        ASSERT_NE(g, nullptr);
        EXPECT_BITS(+(f->OriginX), +(g->OriginX));
        EXPECT_BITS(+(f->OriginY), +(g->OriginY));
        EXPECT_BITS(+(f->Gsd), +(g->Gsd));
        EXPECT_BITS(+(f->MeanElevation), +(g->MeanElevation));
    }
    // ModelInfo belongs to the plug-in as well and is read as a FileModel. A block left without a
    // model must not be passed to this helper, since Model is followed directly.
    const FileModel *ma = (const FileModel *)a->Model->ModelInfo, *mb = (const FileModel *)b->Model->ModelInfo;
    EXPECT_BITS(+(ma->sensor.FlyHeight), +(mb->sensor.FlyHeight));
    EXPECT_EQ(+(ma->sensor.RotationType), +(mb->sensor.RotationType));
}

/* The block shares its records with the Warpinfo as a read leaves them. */
void expectShared(BlockData *b)
{
    // These checks compare addresses and not text. Both structures point to the same record, so
    // releasing it through one of them leaves the other dangling unless its pointer is cleared as
    // well.
    Warpinfo *w = b->Warpinfo;
    EXPECT_EQ(+(w->RefUnits), +(b->HorizontalUnits));
    EXPECT_EQ(+(w->RefZunits), +(b->VerticalUnits));
    EXPECT_EQ(+(w->AngUnits), +(b->AngularUnits));
    EXPECT_EQ(+(w->Modelname), +(b->Modelname));
    EXPECT_EQ(+(w->TieParameters), +(b->TieParameters));
    EXPECT_EQ(+(w->ProParameters), +(b->ProParameters));
    EXPECT_EQ(+(w->GroundPoints), +(b->GroundPoints));
    EXPECT_EQ(+(w->GroundPointCount), +(b->PointCount));
    EXPECT_EQ(+(w->ImageList), +(b->Images));
    EXPECT_EQ(+(w->ImageCount), +(b->ImageCount));
    // The elevation file is the exception to the sharing: equal text in two buffers. The pair of
    // checks needs a block that has a VerticalReferFile, since two null pointers would pass this
    // line and fail the next.
    EXPECT_EQ(text(w->ElevationFile), text(b->VerticalReferFile));
    EXPECT_NE(+(w->ElevationFile), +(b->VerticalReferFile)) << "the elevation file name must be the Warpinfo's own copy";
    EXPECT_EQ(+(w->ModelInfo), +(b->Model->ModelInfo));
}

// Reads `file` into an existing block and returns that same block, so creation and reading can be
// written in one line. Without `report`, a raised report fails the test; with it, the chain is
// handed over and the caller decides what was expected.
BlockData *readInto(BlockData *b, const std::string &file, std::vector<Link> *report = nullptr)
{
    Kerr_ErrorReport *err = nullptr;
    kpho_BlockDataRead(file.c_str(), b, &err);
    if (report) *report = chain(err);
    else EXPECT_EQ(err, nullptr) << "reading " << file << ":\n" << describe(chain(err));
    // The chain has been copied into Link values by now, so the report can be released on both
    // paths and the heap counts of the callers stay even.
    kerr_DeleteErrorReportEx(&err);
    return b;
}

BlockData *freshBlock()
{
    // A block without contents. The caller owns it and releases it with kpho_BlockDataFree. A
    // failed creation is reported here, but the null pointer is still returned.
    BlockData *b = kpho_BlockDataCreate(nullptr);
    EXPECT_NE(b, nullptr);
    return b;
}

/* Node probes of a written file. */
struct TreeProbe {
    // Open from construction to destruction. The probes only read through it.
    Khfa_File *file = nullptr;
    explicit TreeProbe(const std::string &path)
    {
        Kerr_ErrorReport *err = nullptr;
        file = khfa_FileOpen(path.c_str(), "rb", nullptr, &err, 0);
        // A constructor cannot use ASSERT, which returns from its function. After a failed open
        // the object therefore still exists with a null file, and the probes of the test go on to
        // run.
        EXPECT_NE(file, nullptr) << describe(chain(err));
        kerr_DeleteErrorReportEx(&err);
    }
    ~TreeProbe() { khfa_FileClose(file, nullptr); }
    // A seek that reports an error also counts as "not there", because the report is dropped and
    // only the result is used.
    bool has(const std::string &path) const
    {
        Kerr_ErrorReport *err = nullptr;
        int32_t found = khfa_EntrySeek(file, KHFA_SEEK_PROBE, path.c_str(), &err);
        kerr_DeleteErrorReportEx(&err);
        return found != 0;
    }
    // Answers the name of the design stored at a node, or "(none)" when no name comes back. This
    // lets one comparison check both that the node exists and that it has the right design.
    std::string design(const char *parent, const char *name) const
    {
        void *buffer = nullptr;
        int32_t size = 0;
        Kerr_ErrorReport *err = nullptr;
        const char *d = khfa_ObjectDataReadIfPresent(file, parent, name, 12, &buffer, &size, 0, &err);
        kmsc_HeapFree(buffer);
        kerr_DeleteErrorReportEx(&err);
        // The name is used after the data buffer is released, so it must not point into that
        // buffer. Copying it into a std::string here also makes it independent of the open file.
        return d ? d : "(none)";
    }
};

} // namespace

// The fly height set below has more digits than a float or a short decimal text can keep, so a
// loss of precision on the way through the file would fail the bit comparison.
TEST(BlockFileRoundTrip, readsBackEveryStoredFieldBitForBit)
{
    std::string file = scratch("roundtrip.blk");
    BlockData *a = makeBlock(file);
    ASSERT_NE(a, nullptr);
    ASSERT_EQ(+(a->ImageCount), 3);
    ((FileModel *)a->Model->ModelInfo)->sensor.FlyHeight = 1520.123456789;
    writeOrFail(file, a);

    BlockData *b = readInto(freshBlock(), file);
    expectSameBlock(a, b);
    expectShared(b);
    EXPECT_EQ(text(b->FileName), file);
    // A read leaves the last point current: with the fixture's four points this is index 3.
    EXPECT_EQ(+(b->CurrentPoint), b->PointCount - 1);
    ASSERT_NE(+(b->MapInfo), nullptr);
    EXPECT_EQ(text(b->MapInfo->units.data), "meters");
    // Nothing asked for a deferred check, so the read itself has tested the images and recorded
    // it.
    EXPECT_EQ(+(b->ImagesChecked), 1);
    kpho_BlockDataFree(a, nullptr);
    kpho_BlockDataFree(b, nullptr);
}

TEST(BlockFileRoundTrip, emptyBlockWithoutProjectionReadsBackEmpty)
{
    BlockShape shape;
    shape.images = 0;
    shape.points = 0;
    // Without a projection the stored file has none to give back, and the read must leave
    // ProParameters null and not put a default record there.
    shape.projection = false;
    std::string file = scratch("empty.blk");
    BlockData *a = makeBlock(file, shape);
    writeOrFail(file, a);
    BlockData *b = readInto(freshBlock(), file);
    EXPECT_EQ(+(b->PointCount), 0);
    EXPECT_EQ(+(b->ImageCount), 0);
    EXPECT_EQ(+(b->ProParameters), nullptr);
    // The rule "last point is current" would give -1 for a block without points. The expected
    // value is 0.
    EXPECT_EQ(+(b->CurrentPoint), 0);
    // Tie parameters, Warpinfo and sensor data are still compared here: an empty block lacks
    // points, images and a projection, but it has a model.
    expectSameBlock(a, b);
    kpho_BlockDataFree(a, nullptr);
    kpho_BlockDataFree(b, nullptr);
}

TEST(BlockFileTree, emptyBlockHasNoGroundPointNodes)
{
    BlockShape shape;
    shape.points = 0;
    shape.images = 2;
    std::string file = scratch("tree_empty.blk");
    BlockData *a = makeBlock(file, shape);
    writeOrFail(file, a);
    TreeProbe t(file);
    EXPECT_EQ(t.design(":", "BlockProperty"), "Block_Property");
    // With a count of 0 not even the first numbered node may exist. The parent node is still
    // written, as the line above shows.
    EXPECT_FALSE(t.has(":BlockProperty:GroundPoint0"));
    EXPECT_EQ(t.design(":", "FrameData"), "Frame_Data");
    EXPECT_EQ(t.design(":", "SensorData"), "Test_Sensor");
    EXPECT_EQ(t.design(":", "Projection"), "Kprj_ProParameters");
    EXPECT_EQ(t.design(":FrameData", "Frame0"), "Test_Frame");
    EXPECT_EQ(t.design(":FrameData", "Frame1"), "Test_Frame");
    // Two images give Frame0 and Frame1. Probing the next number shows that no surplus frame node
    // was written.
    EXPECT_FALSE(t.has(":FrameData:Frame2"));
    kpho_BlockDataFree(a, nullptr);
}

TEST(BlockFileTree, measurementNumberingRestartsForEachPoint)
{
    BlockShape shape; /* point i has (3 + i) % 4 measurements: 3, 0, 1, 2 */
    std::string file = scratch("tree_points.blk");
    BlockData *a = makeBlock(file, shape);
    writeOrFail(file, a);
    TreeProbe t(file);
    // Point 1 has no measurements at all, so it checks that an empty point does not disturb the
    // numbering of the points after it.
    const int expected[4] = {3, 0, 1, 2};
    for (int i = 0; i < 4; i++) {
        std::string point = ":BlockProperty:GroundPoint" + std::to_string(i);
        EXPECT_EQ(t.design(":BlockProperty", ("GroundPoint" + std::to_string(i)).c_str()), "GroundPoint");
        for (int k = 0; k < expected[i]; k++)
            EXPECT_EQ(t.design(point.c_str(), ("ImagePoint" + std::to_string(k)).c_str()), "ImagePoint")
                << point << " measurement " << k;
        // The first unused number must be absent. If the numbering ran on from point to point,
        // point 2 would hold ImagePoint3 in place of ImagePoint0, and both the loop above and this
        // probe tell the two apart.
        EXPECT_FALSE(t.has(point + ":ImagePoint" + std::to_string(expected[i]))) << point;
    }
    EXPECT_FALSE(t.has(":BlockProperty:GroundPoint4"));
    // A probe for a point directly below the root. It catches a writer that loses its parent node
    // while it goes down into the points.
    EXPECT_FALSE(t.has(":GroundPoint0")) << "points belong below BlockProperty";
    EXPECT_FALSE(t.has(":Frame0")) << "frames belong below FrameData";
    kpho_BlockDataFree(a, nullptr);
}

TEST(BlockFileRead, sameFileNameAgainChangesNothing)
{
    std::string file = scratch("again.blk");
    BlockData *a = makeBlock(file);
    writeOrFail(file, a);
    BlockData *b = readInto(freshBlock(), file);
    harness::PluginLog log = pluginLog();
    // The log is emptied after the first read, so any entry found later was made by the repeated
    // reads.
    log.reset();
    BlockModelHandle *model = b->Model;
    // The address of a point serves as a witness: a read that rebuilt the list would most likely
    // hand out other records, even where their contents were the same.
    GroundPoint *first = pointAt(b, 0);
    int64_t live = ktc_HeapLiveBlocks();
    std::string sameText = file; /* another buffer holding the same name */
    readInto(b, sameText);
    // Here the name is the block's own buffer. The read has to compare it before it releases
    // anything, or it would be looking at freed text.
    readInto(b, b->FileName);
    EXPECT_EQ(+(b->Model), model);
    EXPECT_EQ(pointAt(b, 0), first);
    // An equal number of live heap blocks shows that the repeated reads neither leaked nor dropped
    // anything.
    EXPECT_EQ(ktc_HeapLiveBlocks(), live);
    EXPECT_TRUE(log.entries().empty()) << harness::joined(log.entries());
    kpho_BlockDataFree(a, nullptr);
    kpho_BlockDataFree(b, nullptr);
}

TEST(BlockFileRead, readingOverPopulatedBlockFreesOldContentsOnce)
{
    std::string one = scratch("populated1.blk"), two = scratch("populated2.blk");
    BlockShape small;
    small.images = 2;
    small.points = 2;
    small.seed = 11;
    BlockData *a = makeBlock(one);
    BlockData *c = makeBlock(two, small);
    writeOrFail(one, a);
    writeOrFail(two, c);
    // Both baselines are taken while `a` and `c` are alive and before `b` exists. They already
    // include those two blocks, so the checks at the end must come before `a` and `c` are freed.
    int32_t modelsBefore = liveModels();
    int64_t live = ktc_HeapLiveBlocks();
    BlockData *b = readInto(freshBlock(), one);
    harness::PluginLog log = pluginLog();
    // Reset between the two reads, so that the log holds only what the second read asked of the
    // plug-ins.
    log.reset();
    readInto(b, two);
    /* the old images went through the old model, last to first, still listed */
    std::vector<int32_t> deleted;
    for (const harness::PluginCall &call : log.calls())
        if (std::string(call.entry) == "ModelSolutionDelete") {
            // The first integer argument is collected in call order, which makes both the set of
            // deleted images and their sequence visible in one vector.
            deleted.push_back(call.ints[0]);
            EXPECT_TRUE(call.imageStillListed);
        }
    // The block from the first file had three images, so the expected order is 2, 1, 0. Working
    // from the end keeps the positions of the images not yet handled unchanged.
    EXPECT_EQ(deleted, (std::vector<int32_t>{2, 1, 0}));
    expectSameBlock(c, b);
    expectShared(b);
    // Exactly one model more than before: the model of the first read has gone and that of the
    // second has taken its place. A result of +2 would mean the old one was left behind.
    EXPECT_EQ(liveModels(), modelsBefore + 1);
    kpho_BlockDataFree(b, nullptr);
    EXPECT_EQ(ktc_HeapLiveBlocks(), live) << "heap blocks left after reading over a populated block";
    EXPECT_EQ(liveModels(), modelsBefore);
    kpho_BlockDataFree(a, nullptr);
    kpho_BlockDataFree(c, nullptr);
}

namespace {
/* A small image file (64 x 64 or 128 x 128, 8 bits): the smaller needs no
 * pyramid layers, the larger lacks its own. */
void writeImage(const std::string &path, int32_t side)
{
    Ktc_ImageLayer layer;
    // Zeroing the structure first gives the members that are not set below a defined value.
    memset(&layer, 0, sizeof layer);
    layer.name = "Layer_1";
    layer.width = layer.height = side;
    layer.pixelType = KPIX_U8;
    layer.layerType = KIMG_LAYER_CONTINUOUS;
    layer.pattern = KTC_IMAGE_RAMP;
    layer.a = 10;
    layer.b = 1;
    Kerr_ErrorReport *err = nullptr;
    ktc_ImageWrite(path.c_str(), &layer, 1, nullptr, &err);
    // A failure leaves only this helper, not the test that called it. On success there is no
    // report, so nothing has to be released.
    ASSERT_EQ(err, nullptr) << describe(chain(err));
}
} // namespace

TEST(BlockImages, relativePathsFindImagesBesideMovedBlockFile)
{
    std::string before = scratch("project_before"), after = scratch("project_after");
    mkdir(before.c_str(), 0700);
    BlockShape shape;
    shape.images = 2;
    // The image names are stored with this folder as it is called now. Renaming it later is what
    // makes the stored paths wrong while the images still lie beside the block file.
    shape.imageFolder = before;
    BlockData *a = makeBlock(before + "/moved.blk", shape);
    writeImage(before + "/image0.img", 32);
    writeImage(before + "/image1.img", 128);
    writeOrFail(before + "/moved.blk", a);
    kpho_BlockDataFree(a, nullptr);
    // If the rename failed, the stored paths would still be valid and the checks below would prove
    // nothing, so the test stops here.
    ASSERT_EQ(rename(before.c_str(), after.c_str()), 0);

    BlockData *stored = readInto(freshBlock(), after + "/moved.blk");
    EXPECT_EQ(+(imageAt(stored, 0)->ImageIsOnline), FALSE) << "without relative paths the old path is all there is";
    EXPECT_EQ(+(imageAt(stored, 0)->PyramidExist), FALSE);
    kpho_BlockDataFree(stored, nullptr);

    BlockData *b = freshBlock();
    // Has to come before the read, because the read already looks for the images and sets their
    // flags.
    kpho_BlockDataAllowRelativeImageFilePaths(b, 1);
    readInto(b, after + "/moved.blk");
    EXPECT_EQ(+(b->ImagesChecked), 1);
    EXPECT_EQ(+(imageAt(b, 0)->ImageIsOnline), TRUE);
    // The two images separate the two flags: both are online, but only the 32 x 32 one may claim
    // pyramid layers, because it needs none.
    EXPECT_EQ(+(imageAt(b, 0)->PyramidExist), TRUE) << "a 32 x 32 image needs no pyramid layers";
    EXPECT_EQ(+(imageAt(b, 1)->ImageIsOnline), TRUE);
    EXPECT_EQ(+(imageAt(b, 1)->PyramidExist), FALSE) << "a 128 x 128 image lacks its pyramid layers";
    EXPECT_EQ(text(imageAt(b, 1)->ImageName.string), before + "/image1.img") << "the stored path stays";

    char *found = nullptr;
    Kerr_ErrorReport *err = nullptr;
    // The availability checks hand out the path where the image was found as a heap string, which
    // the caller must release after each call.
    EXPECT_EQ(kpho_BlockDataCheckImageAvailability(b, 1, &found, &err), TRUE);
    EXPECT_EQ(text(found), after + "/image1.img");
    kmsc_HeapFree(found);
    EXPECT_EQ(kpho_BlockDataSimpleCheckImageAvailability(b, 0, &found, &err), 1);
    EXPECT_EQ(text(found), after + "/image0.img");
    kmsc_HeapFree(found);
    EXPECT_EQ(kpho_BlockDataCheckImageOnlineOnly(b, 0, &err), FALSE) << "the online-only check uses the stored path";
    EXPECT_EQ(err, nullptr);

    std::vector<Link> r;
    // Index 5 is out of range for a block of two images. The answer is 0 with a single warning,
    // and `found`, which still holds the address released above, must come back as null.
    EXPECT_EQ(kpho_BlockDataCheckImageAvailability(b, 5, &found, &err), 0);
    r = chain(err);
    kerr_DeleteErrorReportEx(&err);
    ASSERT_EQ(r.size(), 1u);
    EXPECT_EQ(r[0].function, "kpho_BlockDataCheckImageAvailability");
    EXPECT_EQ(+(r[0].severity), 1);
    EXPECT_EQ(r[0].text, "KPHO_BLK_IMAGE failed");
    EXPECT_EQ(found, nullptr);
    kpho_BlockDataFree(b, nullptr);
}

/* A folder of exactly `length` bytes with its trailing '/', made below
 * `base` as a chain of folders. */
std::string folderOfLength(const std::string &base, size_t length)
{
    // The path starts with its '/' already counted. `length` must leave room for at least one more
    // character and its '/', or equal the starting size exactly.
    std::string path = base + "/";
    mkdir(base.c_str(), 0700);
    while (path.size() < length) {
        // With 500 bytes left, the first round adds 200 characters and a '/', leaving 299. The
        // second adds 201 again, leaving 98, and the last adds 97 characters and a '/', which ends
        // exactly on the target.
        size_t left = length - path.size(); /* the component and its '/' */
        size_t component = left > 201 ? 200 : left - 1;
        // Matters for exactly 202 bytes left: 200 characters and a '/' would leave 1 byte, too
        // little for a name and its '/'. Taking 150 leaves 51, which the next round fills with 50
        // characters and a '/'.
        if (left > 201 && left - 201 < 2) component = 150; /* no empty last component */
        path += std::string(component ? component : 1, 'd') + "/";
        EXPECT_EQ(mkdir(path.c_str(), 0700), 0) << path.size();
    }
    // Only records the failure; the caller asserts the size again before it builds on the folder.
    EXPECT_EQ(path.size(), length);
    return path;
}

/* The host holds a folder part of at most 1023 bytes. A block in a deeper
 * folder has no image beside it: the folder cut to 1023 bytes names an
 * ancestor, whose file of the image's name (a decoy) is not the image. A
 * block in a folder of exactly 1023 bytes finds the image beside it. */
TEST(BlockImages, aBlockFolderTheHostCannotHoldHasNoImageBesideIt)
{
    const std::string held = folderOfLength(scratch("deep_beside"), 1023);
    ASSERT_EQ(held.size(), 1023u);
    // Adds 4 bytes, which makes 1027. Cutting this path to 1023 bytes gives `held` exactly, the
    // folder that holds the decoy.
    const std::string deeper = held + "sub/";
    ASSERT_EQ(mkdir(deeper.c_str(), 0700), 0);
    /* any file of the image's name is found: the test only asks whether it exists */
    std::ofstream(held + "image0.img") << "a file of the image's name";
    // The two cases run the same steps and differ only in the folder, so the second shows that the
    // first fails because of the length and not for some other reason.
    struct Case {
        const char *what;
        std::string folder;
        bool beside;
    } const cases[] = {{"a folder of 1027 bytes, a decoy in its 1023-byte ancestor", deeper, false},
                       {"a folder of 1023 bytes with the image in it", held, true}};
    for (const Case &c : cases) {
        SCOPED_TRACE(c.what);
        BlockShape shape;
        shape.images = 1;
        shape.points = 0;
        // The block is not written to disk. The checks need only its file name, from which the
        // folder beside it is derived.
        BlockData *b = makeBlock(c.folder + "block.blk", shape);
        ASSERT_EQ(b->ImageCount, 1);
        kpho_BlockDataAllowRelativeImageFilePaths(b, 1);
        // "(null)" is what text() makes of a null result, so the comparison also demands that no
        // path is handed out when nothing was found.
        const std::string expected = c.beside ? held + "image0.img" : "(null)";
        char *found = nullptr;
        Kerr_ErrorReport *err = nullptr;
        EXPECT_EQ(kpho_BlockDataSimpleCheckImageAvailability(b, 0, &found, &err), c.beside ? 1 : 0);
        // A folder that is too long is an ordinary "not found" and raises no report. This differs
        // from a path that cannot be tested, which raises a warning.
        EXPECT_EQ(err, nullptr) << describe(chain(err));
        EXPECT_EQ(text(found), expected);
        EXPECT_EQ(+(imageAt(b, 0)->ImageIsOnline), c.beside ? TRUE : FALSE);
        kmsc_HeapFree(found);
        // Cleared so that the next check starts with a null pointer and not with the address just
        // released.
        found = nullptr;
        /* the full check too (its pyramid test of the file found is not asked about) */
        EXPECT_EQ(kpho_BlockDataCheckImageAvailability(b, 0, &found, &err), c.beside ? TRUE : FALSE);
        EXPECT_EQ(text(found), expected);
        kmsc_HeapFree(found);
        kerr_DeleteErrorReportEx(&err);
        kpho_BlockDataFree(b, nullptr);
    }
}

TEST(BlockImages, deferredCheckKeepsStoredPyramidFlagOfPresentImage)
{
    std::string folder = scratch("deferred");
    mkdir(folder.c_str(), 0700);
    BlockShape shape;
    shape.images = 2;
    shape.imageFolder = folder;
    BlockData *a = makeBlock(folder + "/deferred.blk", shape);
    // The stored flag is made to disagree with the file. Only so can the test tell whether the
    // value after a read came from the block file or from the image.
    imageAt(a, 0)->PyramidExist = TRUE; /* stored TRUE, though the file lacks them */
    imageAt(a, 1)->PyramidExist = TRUE;
    // Only image0 gets a file. Image1 stays absent and covers the other half of the rule.
    writeImage(folder + "/image0.img", 128);
    writeOrFail(folder + "/deferred.blk", a);

    BlockData *b = freshBlock();
    // Must be set before the read, which otherwise does the full check at once.
    kpho_BlockDataAllowDeferredImageOnlineStatusChecking(b, 1);
    readInto(b, folder + "/deferred.blk");
    EXPECT_EQ(+(imageAt(b, 0)->ImageIsOnline), TRUE);
    EXPECT_EQ(+(imageAt(b, 0)->PyramidExist), TRUE) << "the stored flag of a present image stands";
    EXPECT_EQ(+(imageAt(b, 1)->ImageIsOnline), FALSE);
    EXPECT_EQ(+(imageAt(b, 1)->PyramidExist), FALSE) << "a missing image has no pyramid layers";
    // Stays 0 although ImageIsOnline has been set for both images: the pyramid layers have not
    // been looked at, so the full check is still owed.
    EXPECT_EQ(+(b->ImagesChecked), 0);

    // The same file read without the deferral is the counterpart. The 128 x 128 image lacks its
    // layers, so the flag stored as TRUE becomes FALSE.
    BlockData *full = readInto(freshBlock(), folder + "/deferred.blk");
    EXPECT_EQ(+(imageAt(full, 0)->PyramidExist), FALSE) << "the full check tests the file itself";
    kpho_BlockDataFree(full, nullptr);
    kpho_BlockDataFree(a, nullptr);
    kpho_BlockDataFree(b, nullptr);
}

namespace {
// Function and severity must match exactly. A text ending in '*' is compared without the star as a
// prefix: "Sensor data not found in *" checks the first 25 characters, and "*" alone accepts any
// text.
bool linkMatches(const Link &want, const Link &got)
{
    if (want.function != got.function || want.severity != got.severity) return false;
    if (!want.text.empty() && want.text.back() == '*')
        return got.text.compare(0, want.text.size() - 1, want.text, 0, want.text.size() - 1) == 0;
    return want.text == got.text;
}

/* A path that cannot be tested: one folder component longer than any file
 * name may be, so that the test of any file below it reports. */
std::string untestableFolder() { return "/" + std::string(300, 'x'); }

/* The report chain of one availability check, and what it answered. */
struct CheckOutcome {
    // The raw answer of the check, kept as a number because the simple check and the full check
    // are both run through this record.
    int32_t result;
    // The path handed out, already passed through text(), so "(null)" means none was given.
    std::string found;
    std::vector<Link> report;
};

// Always asks about image 0. `which` selects the check: 0 simple, 1 full, any other value online
// only.
CheckOutcome runCheck(int which, BlockData *b)
{
    CheckOutcome o;
    char *found = nullptr;
    Kerr_ErrorReport *err = nullptr;
    if (which == 0) o.result = kpho_BlockDataSimpleCheckImageAvailability(b, 0, &found, &err);
    else if (which == 1) o.result = kpho_BlockDataCheckImageAvailability(b, 0, &found, &err);
    else o.result = kpho_BlockDataCheckImageOnlineOnly(b, 0, &err);
    // The path and the chain are copied before their originals are released in the next lines; the
    // outcome owns everything it holds.
    o.found = text(found);
    o.report = chain(err);
    kmsc_HeapFree(found);
    kerr_DeleteErrorReportEx(&err);
    return o;
}
} // namespace

// A path whose test reports (here: a folder component too long) raises the
// check's warning, and the search goes on to the stored ImageName; each of
// the three checks names the path it could not test.
TEST(BlockImages, untestableCandidateStillLetsTheStoredPathBeFound)
{
    std::string folder = scratch("untestable");
    mkdir(folder.c_str(), 0700);
    BlockShape shape;
    shape.images = 1;
    shape.imageFolder = folder;
    BlockData *b = makeBlock(folder + "/untestable.blk", shape);
    writeImage(folder + "/image0.img", 32);
    const std::string stored = folder + "/image0.img";
    const std::string beside = untestableFolder() + "/image0.img";
    kmsc_HeapFree(b->FileName);
    // Only the name in memory changes, no file is moved. It now points into a folder that cannot
    // be tested, which makes the candidate beside the block file fail. The name is a heap copy
    // because the block releases it later.
    b->FileName = kstr_Duplicate((untestableFolder() + "/untestable.blk").c_str());
    kpho_BlockDataAllowRelativeImageFilePaths(b, 1);
    Image_data *im = imageAt(b, 0);

    struct Row {
        const char *what;
        int check;        /* 0 simple, 1 full, 2 online only */
        bool storedOk;    /* the stored ImageName can be tested (else it is untestable too) */
        int32_t result;
        std::string found;
        std::vector<Link> leading;
        int32_t online, pyramids; /* -1: not checked */
    };
    const std::string longStored = untestableFolder() + "/elsewhere/image0.img";
    // The path beside the block file is tried before the stored one. When only the first fails,
    // the chain starts with `beside`; when both fail, it starts with the stored path. The
    // online-only row never tries `beside`, and its path appears only in the second link.
    const std::vector<Row> rows = {
        {"simple, stored path found", 0, true, 1, stored,
         {{"simpleCheckBlockImageAvailability", 1, "kfio_FileExists failed for '" + beside + "'"},
          {"kfio_FileExists", 2, "*"}},
         TRUE, -1},
        {"full, stored path found", 1, true, TRUE, stored,
         {{"kpho_BlockDataCheckImageAvailability", 1, "checkAbsolutePath failed for '" + beside + "'"},
          {"checkAbsolutePath", 1, "kfio_FileExists failed for '" + beside + "'"},
          {"kfio_FileExists", 2, "*"}},
         TRUE, TRUE},
        {"simple, both untestable", 0, false, 0, "(null)",
         {{"simpleCheckBlockImageAvailability", 1, "kfio_FileExists failed for '" + longStored + "'"}},
         FALSE, -1},
        {"full, both untestable", 1, false, FALSE, "(null)",
         {{"kpho_BlockDataCheckImageAvailability", 1, "checkAbsolutePath failed for '" + longStored + "'"},
          {"checkAbsolutePath", 1, "kfio_FileExists failed for '" + longStored + "'"}},
         FALSE, FALSE},
        {"online only, stored path untestable", 2, false, FALSE, "(null)",
         {{"kpho_BlockDataCheckImageAvailability", 1, "checkAbsolutePath failed"},
          {"checkAbsolutePath", 1, "kfio_FileExists failed for '" + longStored + "'"}},
         FALSE, FALSE},
    };
    for (const Row &r : rows) {
        SCOPED_TRACE(r.what);
        // The previous row's name is released before it is replaced. The image owns this string,
        // so the new one must come from the heap as well.
        kmsc_HeapFree(im->ImageName.string);
        im->ImageName.string = kstr_Duplicate((r.storedOk ? stored : longStored).c_str());
        // The count includes the terminating zero, hence the + 1.
        im->ImageName.count = (int32_t)strlen(im->ImageName.string) + 1;
        // A row that expects the image online starts with FALSE and the others with TRUE. A check
        // that forgot to write the flag would therefore fail in each row.
        im->ImageIsOnline = r.result ? FALSE : TRUE; /* the opposite of what the check must leave */
        im->PyramidExist = TRUE;
        CheckOutcome o = runCheck(r.check, b);
        EXPECT_EQ(o.result, r.result);
        EXPECT_EQ(o.found, r.found);
        // The size is asserted first because the loop below indexes the report by the length of
        // `leading`. Further links after the leading ones are allowed.
        ASSERT_GE(o.report.size(), r.leading.size()) << describe(o.report);
        for (size_t k = 0; k < r.leading.size(); k++)
            EXPECT_TRUE(linkMatches(r.leading[k], o.report[k])) << "link " << k << ":\n" << describe(o.report);
        EXPECT_EQ(+(im->ImageIsOnline), +(r.online));
        // The simple check is not asked about pyramid layers, so its rows carry -1 and the flag is
        // left unexamined.
        if (r.pyramids >= 0) {
            EXPECT_EQ(+(im->PyramidExist), +(r.pyramids));
        }
    }
    kpho_BlockDataFree(b, nullptr);
}

// A read whose frame data stop part way still tests the images the plug-in
// rebuilt: their flags follow the files, not what was stored.
TEST(BlockImages, imagesRebuiltBeforeAFailedFrameReadAreChecked)
{
    std::string folder = scratch("partial_frames");
    mkdir(folder.c_str(), 0700);
    BlockShape shape;
    shape.images = 3; /* stored PyramidExist: 0, 1, 0 */
    shape.imageFolder = folder;
    BlockData *a = makeBlock(folder + "/partial.blk", shape);
    writeOrFail(folder + "/partial.blk", a);
    kpho_BlockDataFree(a, nullptr);
    // The file claims nine frames but has nodes for three. The plug-in rebuilds images 0 to 2, and
    // the read then fails at the fourth.
    patchInt(folder + "/partial.blk", ":", "FrameData", "Frame_Data", "ImageCount", 9);
    writeImage(folder + "/image0.img", 32);  /* present, needs no pyramid layers */
    writeImage(folder + "/image2.img", 128); /* present, lacks its pyramid layers; image1 is missing */

    BlockData *b = freshBlock();
    // Passing a report vector marks the failure as expected; without it readInto would fail the
    // test.
    std::vector<Link> r;
    readInto(b, folder + "/partial.blk", &r);
    ASSERT_FALSE(r.empty());
    // Severity 1 is a warning: the read went on after the frame data failed, and this is why the
    // images could still be checked.
    EXPECT_TRUE(linkMatches({"kpho_BlockDataRead", 1, "Failed to read the block frame data"}, r[0])) << describe(r);
    ASSERT_EQ(+(b->ImageCount), 3);
    EXPECT_EQ(+(imageAt(b, 0)->ImageIsOnline), TRUE);
    EXPECT_EQ(+(imageAt(b, 0)->PyramidExist), TRUE);
    EXPECT_EQ(+(imageAt(b, 1)->ImageIsOnline), FALSE);
    EXPECT_EQ(+(imageAt(b, 1)->PyramidExist), FALSE) << "the stored flag of a missing image is cleared";
    EXPECT_EQ(+(imageAt(b, 2)->ImageIsOnline), TRUE);
    EXPECT_EQ(+(imageAt(b, 2)->PyramidExist), FALSE);
    EXPECT_EQ(+(b->ImagesChecked), 1) << "every listed image was checked";
    kpho_BlockDataFree(b, nullptr);
}

// A read that stops before the model is made again keeps the old model; its
// title must still be readable text, not the released block title.
TEST(BlockFileRead, keptModelKeepsAReadableTitleAfterAnEarlyFailure)
{
    std::string good = scratch("title_good.blk"), missing = scratch("title_missing.blk");
    // A file left by an earlier run would make the read succeed, so the name is cleared first.
    unlink(missing.c_str());
    BlockData *a = makeBlock(good);
    writeOrFail(good, a);
    BlockData *b = readInto(freshBlock(), good);
    ASSERT_NE(+(b->Model), nullptr);
    // After a good read the model's title is the block's own Modelname buffer and not a copy.
    // Releasing the block title therefore leaves the model with a dangling pointer unless the
    // title is changed too.
    EXPECT_EQ(+(b->Model->Title), +(b->Modelname));
    std::vector<Link> r;
    readInto(b, missing, &r);
    ASSERT_FALSE(r.empty());
    EXPECT_TRUE(linkMatches({"kpho_BlockDataRead", 2, "FileOpen failed"}, r[0])) << describe(r);
    ASSERT_NE(+(b->Model), nullptr) << "the model is kept";
    ASSERT_NE(+(b->Model->Title), nullptr);
    // With the block title gone, the model has to carry the title "File Model". Comparing the
    // characters also touches the memory, which a memory checker would notice if it had been
    // released.
    EXPECT_STREQ(b->Model->Title, "File Model");
    // The failed read must not leave a state in which this file counts as already loaded, or the
    // call would do nothing.
    readInto(b, good);
    EXPECT_EQ(+(b->Model->Title), +(b->Modelname)) << "a model made again names itself by the block's title";
    kpho_BlockDataFree(b, nullptr);
    kpho_BlockDataFree(a, nullptr);
}

namespace {
struct BadCase {
    const char *name;
    // Builds the bad file at `bad`. Cases that damage a valid file start from a copy of `good`,
    // which itself must stay unchanged because the other cases and the second read use it.
    std::function<void(const std::string &good, const std::string &bad)> make;
    std::vector<Link> expected; /* leading links; a text ending in '*' is a prefix */
    int32_t points;             /* reference points the block holds afterwards, -1: not checked */
    // Images the block holds afterwards. Unlike `points` this is compared in each case.
    int32_t images;
};


void copyFile(const std::string &from, const std::string &to)
{
    std::ifstream in(from, std::ios::binary);
    std::ofstream out(to, std::ios::binary | std::ios::trunc);
    // Both streams are closed when the function returns, so the copy is complete on disk before a
    // caller patches or truncates it.
    out << in.rdbuf();
}
} // namespace

TEST(BlockFileRead, badFilesGiveTheReportChainAndLeaveAUsableBlock)
{
    std::string good = scratch("good.blk");
    BlockData *a = makeBlock(good); /* 4 points (3, 0, 1, 2 measurements), 3 images */
    writeOrFail(good, a);

    const std::vector<BadCase> cases = {
        {"not a node-tree file",
         [](const std::string &, const std::string &bad) { std::ofstream(bad) << "just some text\n"; },
         {{"kpho_BlockDataRead", 2, "FileOpen failed"}},
         0, 0},
        {"node-tree file without block nodes",
         [](const std::string &, const std::string &bad) {
             Kerr_ErrorReport *err = nullptr;
             // Creates the tree and closes it at once, which gives a valid file with an empty
             // dictionary: opening succeeds and the search for the design fails.
             khfa_FileClose(khfa_FileCreate(bad.c_str(), nullptr, &err, 0), &err);
             kerr_DeleteErrorReportEx(&err);
         },
         {{"kpho_BlockDataRead", 2, "DictionarySearchByName failed"}},
         0, 0},
        {"Block_Property design of other items",
         [](const std::string &, const std::string &bad) {
             Kerr_ErrorReport *err = nullptr;
             Khfa_File *f = khfa_FileCreate(bad.c_str(), nullptr, &err, 0);
             // The name is the expected one, but the design holds a single integer. The reader
             // must compare the items and not trust the name, since it would otherwise lay its own
             // structure over 4 bytes of data.
             Kmif_Design *d = kmif_DesignCreate(khfa_FileDictionary(f), "Block_Property", &err, KMIF_INT32,
                                                "PointCount", KMIF_END);
             // The object of a design with one integer item is just that integer, so its address
             // can be passed as the data to write.
             int32_t object = 3;
             khfa_ObjectWrite(f, ":", "BlockProperty", "Block_Property", KHFA_PLACE_FIRST_CHILD, &object, d, &err);
             EXPECT_EQ(err, nullptr) << describe(chain(err));
             khfa_FileClose(f, &err);
             kerr_DeleteErrorReportEx(&err);
         },
         {{"kpho_BlockDataRead", 2, "DictionarySearchByName failed"},
          {"storedDesign", 2, "Design Block_Property of the file is not a block design"}},
         0, 0},
        {"truncated block file",
         [](const std::string &good, const std::string &bad) {
             copyFile(good, bad);
             struct stat st;
             stat(bad.c_str(), &st);
             // An ASSERT inside this lambda ends the lambda only; the loop would then go on with
             // an untruncated copy and fail at its own checks.
             ASSERT_EQ(truncate(bad.c_str(), st.st_size / 2), 0);
         },
         {{"kpho_BlockDataRead", 2, "FileOpen failed"}},
         0, 0},
        {"point count beyond the point nodes",
         [](const std::string &good, const std::string &bad) {
             copyFile(good, bad);
             // Six points are claimed and four nodes exist. The read fails at the fifth, and the
             // four points read so far stay in the block. No frame has been read by then, so the
             // image count is 0.
             patchInt(bad, ":", "BlockProperty", "Block_Property", "PointCount", 6);
         },
         {{"kpho_BlockDataRead", 2, "ObjectRead failed"}},
         4, 0},
        {"point count of 2^31 - 1",
         [](const std::string &good, const std::string &bad) {
             copyFile(good, bad);
             // The result must be the same as for a claim of 6: the read stops at the first node
             // that is not there, however large the count is.
             patchInt(bad, ":", "BlockProperty", "Block_Property", "PointCount", 2147483647);
         },
         {{"kpho_BlockDataRead", 2, "ObjectRead failed"}},
         4, 0},
        {"measurement count beyond the measurement nodes",
         [](const std::string &good, const std::string &bad) {
             copyFile(good, bad);
             // Points 0 and 1 are whole, and the failure comes within the measurements of point 2.
             // The point itself is already listed, hence 3 points.
             patchInt(bad, ":BlockProperty", "GroundPoint2", "GroundPoint", "ImagePointCount", 1000000);
         },
         {{"kpho_BlockDataRead", 2, "ObjectRead failed"}},
         3, 0},
        {"negative point count",
         [](const std::string &good, const std::string &bad) {
             copyFile(good, bad);
             // A negative count is refused before any point is read, which leaves 0 points.
             patchInt(bad, ":", "BlockProperty", "Block_Property", "PointCount", -3);
         },
         {{"kpho_BlockDataRead", 2, "*"}},
         0, 0},
        {"image count beyond the frame nodes",
         [](const std::string &good, const std::string &bad) {
             copyFile(good, bad);
             // A failure in the frames is a warning, unlike one in the points. The block keeps its
             // 4 points and the 3 images that had nodes.
             patchInt(bad, ":", "FrameData", "Frame_Data", "ImageCount", 9);
         },
         {{"kpho_BlockDataRead", 1, "Failed to read the block frame data"},
          {"kblk_ModelRead", 2, "Sensor data not found in *"}},
         4, 3},
        {"no SensorData",
         [](const std::string &, const std::string &bad) {
             BlockData *b = makeBlock(bad);
             BlockModelHandle *model = b->Model;
             // The model is only set aside. It is put back after the write so that freeing the
             // block releases it too.
             b->Model = nullptr;  /* written without the plug-in's objects */
             unlink(bad.c_str()); /* a block without its model is not written over its own file */
             writeOrFail(bad, b);
             b->Model = model;
             kpho_BlockDataFree(b, nullptr);
         },
         {{"kpho_BlockDataRead", 1, "Failed to read the block sensor data"},
          {"kblk_ModelSensorRead", 2, "Sensor data not found in *"}},
         4, 0},
    };

    for (size_t i = 0; i < cases.size(); i++) {
        const BadCase &c = cases[i];
        SCOPED_TRACE(c.name);
        std::string bad = scratch("bad" + std::to_string(i) + ".blk");
        unlink(bad.c_str());
        c.make(good, bad);
        // Taken after the bad file was made, so nothing the preparation left allocated is charged
        // to the read.
        int64_t live = ktc_HeapLiveBlocks();
        int32_t models = liveModels();
        // Each case starts from a populated block, so contents that survive the failed read would
        // show up in the counts and pointers below.
        BlockData *b = readInto(freshBlock(), good);
        std::vector<Link> r;
        readInto(b, bad, &r);
        ASSERT_GE(r.size(), c.expected.size()) << describe(r);
        for (size_t k = 0; k < c.expected.size(); k++)
            EXPECT_TRUE(linkMatches(c.expected[k], r[k])) << "link " << k << " differs:\n" << describe(r);
        // Applies to the two cases whose last expected text says what was not found. Both expect
        // two links, so that text belongs to r[1].
        if (c.expected.back().text.find("not found in") != std::string::npos) {
            EXPECT_NE(r[1].text.find(bad), std::string::npos) << "the report names the file: " << r[1].text;
        }
        if (c.points >= 0) {
            EXPECT_EQ(+(b->PointCount), +(c.points));
        }
        // Even after a broken read the counters must agree with the lists, since a caller would
        // loop by the counter.
        EXPECT_EQ(kdlm_Count(b->GroundPoints), +(b->PointCount));
        EXPECT_EQ(+(b->ImageCount), +(c.images));
        EXPECT_EQ(kdlm_Count(b->Images), +(b->ImageCount));
        /* whatever stopped the read, nothing of the old contents is reachable */
        Warpinfo *w = b->Warpinfo;
        // Severity 2 means the read stopped and the block's own records were released. The
        // Warpinfo shared those records, so its pointers must be null. After a warning the read
        // went on and they are filled again.
        if (r[0].severity == 2) {
            EXPECT_EQ(+(w->Modelname), nullptr);
            EXPECT_EQ(+(w->RefUnits), nullptr);
            EXPECT_EQ(+(w->ProParameters), nullptr);
            EXPECT_EQ(+(w->TieParameters), nullptr);
            EXPECT_EQ(+(w->ElevationFile), nullptr);
        }
        /* the block reads again */
        readInto(b, good);
        expectSameBlock(a, b);
        kpho_BlockDataFree(b, nullptr);
        // By now `b` has been through two good reads and a failed one. Equal counts show that no
        // contents were lost on the way.
        EXPECT_EQ(ktc_HeapLiveBlocks(), live);
        EXPECT_EQ(liveModels(), models);
    }
    kpho_BlockDataFree(a, nullptr);
}

TEST(BlockFileRead, unknownModelTitleLeavesNoModel)
{
    std::string good = scratch("model_good.blk"), other = scratch("model_unknown.blk");
    BlockData *a = makeBlock(good);
    writeOrFail(good, a);
    copyFile(good, other);
    {
        /* the same file under a title no plug-in offers */
        Kerr_ErrorReport *err = nullptr;
        Khfa_File *f = khfa_FileOpen(other.c_str(), "r+b", nullptr, &err, 0);
        Kmif_Design *d = kmif_DictionarySearchByName(khfa_FileDictionary(f), "Block_Property", &err);
        // The object is allocated and read through the file's own design, changed in one item and
        // written back, so the other items keep their stored values.
        void *object = kmif_ObjectAllocate(d, &err);
        khfa_ObjectRead(f, ":", "BlockProperty", 12, object, d, &err);
        Kpho_CountedString *title = (Kpho_CountedString *)object; /* Modelname is the first item */
        kmsc_HeapFree(title->string);
        // The old string is released and replaced by a heap copy, because the object is released
        // as a whole further down.
        title->string = kstr_Duplicate("No Such Model");
        khfa_ObjectWrite(f, ":", "BlockProperty", "Block_Property", KHFA_PLACE_LAST_CHILD, object, d, &err);
        EXPECT_EQ(err, nullptr) << describe(chain(err));
        kmif_ObjectFree(object, d, &err);
        khfa_FileClose(f, &err);
    }
    // Counts the model of `a` only. The model `b` gets from the first read must be gone after the
    // second, which brings the number back to this value.
    int32_t models = liveModels();
    BlockData *b = readInto(freshBlock(), good);
    ASSERT_NE(+(b->Model), nullptr);
    std::vector<Link> r;
    readInto(b, other, &r);
    ASSERT_GE(r.size(), 2u) << describe(r);
    EXPECT_TRUE(linkMatches({"kpho_BlockDataRead", 1, "Failed to read the block data"}, r[0])) << describe(r);
    // In contrast to a file that cannot be opened, this read gets far enough to give up the old
    // model before it learns that no new one can be made.
    EXPECT_EQ(+(b->Model), nullptr) << "a failed re-creation leaves no model";
    EXPECT_EQ(+(b->Warpinfo->ModelInfo), nullptr) << "the destroyed model's record is not left in the Warpinfo";
    EXPECT_EQ(liveModels(), models);
    // The title is kept although no model answers to it. The refused write below names the model
    // by this text.
    EXPECT_EQ(text(b->Modelname), "No Such Model");
    // The points do not depend on the plug-in and are read in spite of the failure.
    EXPECT_EQ(+(b->PointCount), 4);
    /* the file keeps the objects of the model no plug-in offers: the block
     * read without them is not written over it */
    const std::vector<std::string> stored = storedRows(other);
    Kerr_ErrorReport *err = nullptr;
    kpho_BlockDataWrite(other.c_str(), b, &err);
    r = chain(err);
    kerr_DeleteErrorReportEx(&err);
    // The refusal is a single error of severity 2 without a cause below it: the write stopped by
    // its own rule, not because some call failed.
    ASSERT_EQ(r.size(), 1u) << describe(r);
    EXPECT_TRUE(linkMatches({"kpho_BlockDataWrite", 2,
                             other + " was read without the data of its model No Such Model: it is not written over "
                                     "that file"},
                            r[0]))
        << describe(r);
    EXPECT_EQ(storedRows(other), stored) << "the file lost its model's objects";
    readInto(b, good);
    expectSameBlock(a, b);
    kpho_BlockDataFree(b, nullptr);
    kpho_BlockDataFree(a, nullptr);
}

TEST(BlockFileWrite, nullNameOrBlockDoesNothing)
{
    Kerr_ErrorReport *err = nullptr;
    // Null arguments are a silent no-op for writing and reading alike: no report is raised.
    kpho_BlockDataWrite(nullptr, nullptr, &err);
    EXPECT_EQ(err, nullptr);
    kpho_BlockDataRead(nullptr, nullptr, &err);
    EXPECT_EQ(err, nullptr);
    std::string file = scratch("nothing.blk");
    unlink(file.c_str());
    kpho_BlockDataWrite(file.c_str(), nullptr, &err);
    EXPECT_EQ(err, nullptr);
    // A valid name with a null block must not even create an empty file.
    EXPECT_NE(access(file.c_str(), F_OK), 0);
}

TEST(ProjectionNode, writesAndReadsTheProjectionBelowAParent)
{
    std::string file = scratch("projection.tree");
    Kerr_ErrorReport *err = nullptr;
    Kprj_ProParameters *p = kprj_ProParametersCreateByName("Transverse Mercator", &err);
    p->proParams[4] = 0.15707963267948966;
    p->proParams[6] = 500000.25;
    Khfa_File *f = khfa_FileCreate(file.c_str(), nullptr, &err, 0);
    // Reading before anything is written gives null without a report, so a caller has to tell "no
    // projection" from a failure by looking at the report.
    EXPECT_EQ(kprj_ProParametersRead(f, ":", 0, 0, &err), nullptr);
    EXPECT_EQ(err, nullptr) << "a file without a projection is no failure";
    EXPECT_EQ(kprj_ProParametersWrite(f, ":", p, &err), 1) << describe(chain(err));
    // The zone changes between the two writes. The comparison after reopening can therefore tell
    // which of them the file holds.
    p->proZone = 7;
    EXPECT_EQ(kprj_ProParametersWrite(f, ":", p, &err), 1) << "a second write replaces the first";
    khfa_FileClose(f, &err);
    // Closed and opened again so that the projection comes from the file and not from what the
    // open tree still has in memory.
    f = khfa_FileOpen(file.c_str(), "rb", nullptr, &err, 0);
    Kprj_ProParameters *q = kprj_ProParametersRead(f, ":", 0, 0, &err);
    EXPECT_EQ(err, nullptr) << describe(chain(err));
    EXPECT_TRUE(kprj_ProParametersEqual(p, q, nullptr));
    ASSERT_NE(q, nullptr);
    // The spheroid and its datum hang on the projection by pointers. Each level is asserted before
    // the next is followed.
    ASSERT_NE(+(q->proSpheroid), nullptr);
    ASSERT_NE(+(q->proSpheroid->datum), nullptr);
    EXPECT_EQ(text(q->proSpheroid->datum->datumname.data), "WGS 84");
    khfa_FileClose(f, &err);
    kprj_ProParametersFree(&p);
    kprj_ProParametersFree(&q);
}

TEST(BlockFileRead, everyFailedAllocationLeavesABlockThatReadsAgainAndLeaksNothing)
{
    std::string one = scratch("heap_one.blk"), two = scratch("heap_two.blk");
    BlockShape small;
    small.images = 2;
    small.points = 3;
    BlockData *a = makeBlock(one, small);
    small.seed = 99;
    BlockData *c = makeBlock(two, small);
    writeOrFail(one, a);
    writeOrFail(two, c);
    int32_t models = liveModels();
    int64_t live = ktc_HeapLiveBlocks();
    // Counts the rounds in which an allocation really failed, to show at the end that the test did
    // its work.
    int failures = 0;
    // Round k lets allocation number k of the second read fail. The rounds end at the first k that
    // is no longer reached; 5000 is only a bound against an endless loop.
    for (int64_t k = 1; k < 5000; k++) {
        SCOPED_TRACE("allocation " + std::to_string(k));
        // This read is finished before the failure is armed, so its allocations are not counted
        // and `b` holds old contents that the failing read has to release.
        BlockData *b = readInto(freshBlock(), one);
        Kerr_ErrorReport *err = nullptr;
        ktc_HeapFailAt(k);
        kpho_BlockDataRead(two.c_str(), b, &err);
        // If the failure is still pending, the read made fewer than k allocations and ran
        // undisturbed. The state must be taken before the next line disarms it.
        bool fired = !ktc_HeapFailPending();
        ktc_HeapFailAt(0);
        kerr_DeleteErrorReportEx(&err);
        if (!fired) {
            expectSameBlock(c, b); /* no allocation left to fail: the read is whole */
            kpho_BlockDataFree(b, nullptr);
            break;
        }
        failures++;
        // The read may have stopped at any step, but the counters must still agree with the lists.
        EXPECT_EQ(kdlm_Count(b->GroundPoints), b->PointCount);
        EXPECT_EQ(kdlm_Count(b->Images), b->ImageCount);
        readInto(b, one); /* the block reads again (a read stopped at its first allocation kept `one`) */
        expectSameBlock(a, b);
        kpho_BlockDataFree(b, nullptr);
        // An ASSERT, so the first leaking round ends the test and names its allocation number;
        // later rounds would only repeat the same leak.
        ASSERT_EQ(ktc_HeapLiveBlocks(), live);
        ASSERT_EQ(liveModels(), models);
    }
    // Guards against a hook that never fires: the first round would then look like a whole read
    // and the test would pass without testing a failure.
    EXPECT_GT(failures, 20);
    kpho_BlockDataFree(a, nullptr);
    kpho_BlockDataFree(c, nullptr);
}

/* ---- files of the stored form as written before ---- */

namespace {

/* A block file written by an earlier build of the writer: makeBlock's
 * default block (three images, four points, seed 7) in the File Model. */
const std::string kEarlierFile = std::string(KT_TESTDATA_DIR) + "/blockfile/block_3images_4points.blk";

/* A copy of the earlier file in the scratch folder (a read may look for
 * images beside the file; the checkout stays untouched). */
std::string earlierCopy(const std::string &name)
{
    std::string copy = scratch(name);
    std::ifstream in(kEarlierFile, std::ios::binary);
    // An empty name stands for failure, since this function returns a value and cannot ASSERT. The
    // caller tests for it.
    if (!in.good()) return "";
    std::ofstream out(copy, std::ios::binary | std::ios::trunc);
    out << in.rdbuf();
    return out.good() ? copy : "";
}

} // namespace

TEST(BlockFileStoredForm, aFileWrittenByTheEarlierWriterReadsToTheSameBlock)
{
    std::string file = earlierCopy("earlier.blk");
    ASSERT_FALSE(file.empty()) << "cannot copy " << kEarlierFile;
    // The expected block comes from the fixture's defaults and not from a file. Changing those
    // defaults in makeBlock therefore breaks this test and the next one, as the stored file does
    // not change with them.
    BlockData *a = makeBlock(file);
    ASSERT_NE(a, nullptr);
    BlockData *b = readInto(freshBlock(), file);
    expectSameBlock(a, b);
    expectShared(b);
    EXPECT_EQ(+(b->PointCount), 4);
    EXPECT_EQ(+(b->ImageCount), 3);
    kpho_BlockDataFree(a, nullptr);
    kpho_BlockDataFree(b, nullptr);
}

TEST(BlockFileStoredForm, theWriterStoresTheRowsTheEarlierWriterStored)
{
    std::string file = scratch("rewritten.blk");
    BlockData *a = makeBlock(file);
    ASSERT_NE(a, nullptr);
    writeOrFail(file, a);
    std::vector<std::string> earlier = storedRows(kEarlierFile), now = storedRows(file);
    // Two empty lists would compare as equal, so a minimum of rows is demanded before the
    // comparison means anything.
    ASSERT_GT(earlier.size(), 20u);
    // Must hold before the loop, which indexes both lists with the same number.
    ASSERT_EQ(now.size(), earlier.size());
    for (size_t i = 0; i < now.size(); i++) EXPECT_EQ(now[i], earlier[i]) << "row " << i;
    kpho_BlockDataFree(a, nullptr);
}

/* A write whose plug-in cannot convert its sensor data or a frame stops
 * with the report of the failed conversion and leaves the file that was
 * there whole: its rows are the old block's, and it reads back as it. */
TEST(BlockFileWrite, aFailingPluginConversionLeavesTheOldFileWhole)
{
    const std::string file = scratch("conversion_fails.blk");
    BlockShape oldShape, newShape;
    // The new block differs from the old in its seed and in having six points and not four, so
    // part of it reaching the file would change the rows.
    oldShape.seed = 3;
    newShape.seed = 11;
    newShape.points = 6;
    BlockData *old = makeBlock(file, oldShape), *a = makeBlock(file, newShape);
    writeOrFail(file, old);
    const std::vector<std::string> oldRows = storedRows(file);
    ASSERT_GT(oldRows.size(), 20u);

    struct Case {
        const char *control;
        // `on` arms the failure and `off` disarms it. The two controls have different idle values,
        // 0 for the sensor and -1 for the frames, because 0 already selects a frame. The frame
        // cases use 0 and 2, so one failure comes at the start and one after other frames were
        // converted.
        int32_t on, off;
        Link outer, inner;
    } const cases[] = {
        {"PluginControl_FailSensorToMIF",
         1,
         0,
         {"kpho_BlockDataWrite", 2, "Failed to write the block sensor data"},
         {"kblk_ModelSensorWrite", 2, "Error converting to MIF"}},
        {"PluginControl_FailFrameToMIF",
         0,
         -1,
         {"kpho_BlockDataWrite", 2, "Failed to write the block frame data"},
         {"kblk_ModelWrite", 2, "Error converting to MIF"}},
        {"PluginControl_FailFrameToMIF",
         2,
         -1,
         {"kpho_BlockDataWrite", 2, "Failed to write the block frame data"},
         {"kblk_ModelWrite", 2, "Error converting to MIF"}},
    };
    for (const Case &c : cases) {
        SCOPED_TRACE(std::string(c.control) + " " + std::to_string(c.on));
        control(c.control, c.on);
        Kerr_ErrorReport *err = nullptr;
        kpho_BlockDataWrite(file.c_str(), a, &err);
        // Disarmed straight after the write and before any check, so that an ASSERT leaving the
        // test cannot leave the failure armed for later tests.
        control(c.control, c.off);
        std::vector<Link> r = chain(err);
        kerr_DeleteErrorReportEx(&err);
        // Exactly two links are expected: the writer's own error and, below it, the plug-in step
        // that failed.
        ASSERT_EQ(r.size(), 2u) << describe(r);
        EXPECT_TRUE(linkMatches(c.outer, r[0])) << describe(r);
        EXPECT_TRUE(linkMatches(c.inner, r[1])) << describe(r);
        EXPECT_EQ(storedRows(file), oldRows) << "the file is no longer the old block";
        // Equal rows show that the nodes are intact; reading the file as well shows that it still
        // opens and gives the old block.
        BlockData *back = readInto(freshBlock(), file);
        expectSameBlock(old, back);
        EXPECT_EQ(+(back->ImageCount), 3);
        kpho_BlockDataFree(back, nullptr);
    }
    /* the same block written without a failure replaces the old one */
    writeOrFail(file, a);
    BlockData *back = readInto(freshBlock(), file);
    expectSameBlock(a, back);
    kpho_BlockDataFree(back, nullptr);
    kpho_BlockDataFree(a, nullptr);
    kpho_BlockDataFree(old, nullptr);
}
