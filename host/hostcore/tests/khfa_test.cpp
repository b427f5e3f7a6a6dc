// Node-tree files: the block file's write and read sequences, placements and
// seeks, refusal of files that are not sound node-tree files, batches that
// fail or are cut off, shared opens, and heap failure on every allocation.
#include "host/hostcore/khfa.h"
#include "host/hostcore/khfa_internal.h"
#include "host/hostcore/kmif_internal.h"
#include "host/hostcore/kerr_testctl.h"
#include "host/hostcore/kmsc.h"
#include "host/hostcore/kmsc_testctl.h"
#include "host/hostcore/tests/support/design_test_helpers.h"
#include "host/hostcore/tests/support/kmif_testdesigns.h"

#include <gtest/gtest.h>
#include <sqlite3.h>

#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <fstream>
#include <functional>
#include <string>
#include <sys/stat.h>
#include <sys/wait.h>
#include <unistd.h>
#include <vector>

namespace {

// Joins the whole chain of reports into one string, starting with the report it is given and
// following the previous ones, so a test can search for a word wherever in the chain it stands. A
// null report gives an empty string. The chain is not freed here: callers still have to delete it.
std::string reportText(const Kerr_ErrorReport *r)
{
    std::string out;
    for (; r; r = kerr_ErrorReportPrevious(r)) out += std::string(kerr_ErrorReportText(r)) + " | ";
    return out;
}

std::string tempPath(const std::string &stem)
{
    return nodeTreeTempPath("khfa_", stem);
}

// The whole tree as text, one "name type" line per node, indented by depth,
// read with SQLite directly so that it does not depend on the code under test.
void dumpChildren(sqlite3 *db, sqlite3_int64 parent, int depth, std::string &out)
{
    sqlite3_stmt *s = nullptr;
    sqlite3_prepare_v2(db, "SELECT id, name, type FROM khfa_node WHERE parent = ?1 ORDER BY position", -1, &s, nullptr);
    sqlite3_bind_int64(s, 1, parent);
    // Ids and finished lines are collected first, so that the statement can be finalized before
    // the recursion starts and no level keeps a read open while deeper ones run.
    std::vector<sqlite3_int64> ids;
    std::vector<std::string> lines;
    while (sqlite3_step(s) == SQLITE_ROW) {
        ids.push_back(sqlite3_column_int64(s, 0));
        // The text is copied into a std::string here because SQLite's column pointers are valid
        // only until the next step or the finalize.
        lines.push_back(std::string((size_t)depth * 2, ' ') + (const char *)sqlite3_column_text(s, 1) + " " +
                        (const char *)sqlite3_column_text(s, 2) + "\n");
    }
    sqlite3_finalize(s);
    for (size_t i = 0; i < ids.size(); i++) {
        out += lines[i];
        dumpChildren(db, ids[i], depth + 1, out);
    }
}

// The root is the node with id 1. Its children are printed at depth 0 and the root itself gets no
// line, so a tree holding nothing but its root gives an empty string. A file that cannot be opened
// gives an empty string as well.
std::string treeOf(const std::string &path)
{
    sqlite3 *db = nullptr;
    std::string out;
    // Opened read-only, so that looking at a path cannot create a database there.
    if (sqlite3_open_v2(path.c_str(), &db, SQLITE_OPEN_READONLY, nullptr) == SQLITE_OK) dumpChildren(db, 1, 0, out);
    // SQLite hands out a connection object even when the open fails, so the close runs in both
    // cases.
    sqlite3_close(db);
    return out;
}

// Runs SQL on the file behind the back of the code under test, to damage it or to build a foreign
// database. The ASSERT leaves only this helper, not the calling test.
void execOn(const std::string &path, const char *sql)
{
    sqlite3 *db = nullptr;
    // The create flag is needed by the refusal case that builds a plain SQLite database at a path
    // where no file exists yet.
    ASSERT_EQ(sqlite3_open_v2(path.c_str(), &db, SQLITE_OPEN_READWRITE | SQLITE_OPEN_CREATE, nullptr), SQLITE_OK);
    char *message = nullptr;
    EXPECT_EQ(sqlite3_exec(db, sql, nullptr, nullptr, &message), SQLITE_OK) << (message ? message : "");
    sqlite3_free(message);
    sqlite3_close(db);
}

std::vector<char> fileBytes(const std::string &path)
{
    std::ifstream in(path, std::ios::binary);
    return std::vector<char>((std::istreambuf_iterator<char>(in)), std::istreambuf_iterator<char>());
}

// Replaces the whole content of the file. An empty vector leaves a file of zero bytes, which is
// how the "empty" refusal case is made.
void writeBytes(const std::string &path, const std::vector<char> &bytes)
{
    std::ofstream out(path, std::ios::binary | std::ios::trunc);
    out.write(bytes.data(), (std::streamsize)bytes.size());
}

// ---- the block file's sequences ----

struct Block {
    // The two vectors run in parallel: measurements[i] holds the marks of points[i], and the
    // ImagePointCount of that point equals the size of measurements[i].
    std::vector<TestPoint> points;
    std::vector<std::vector<TestMark>> measurements;
};

// Builds one point per entry, with as many marks as the entry says. {2, 0, 3} gives ids 100, 101
// and 102, GroundY -2000.25, -4000.5 and -6000.75, and mark lists of 2, 0 and 3. Values differ
// from point to point and mark to mark, so that records swapped or read from the wrong node show
// up in a comparison.
Block makeBlock(const std::vector<int> &measurementsPerPoint)
{
    Block b;
    for (size_t i = 0; i < measurementsPerPoint.size(); i++) {
        TestPoint p;
        // Fields not set below, pointers among them, must be zero: the encoder is given the whole
        // record, not just the fields assigned here.
        memset(&p, 0, sizeof p);
        p.id = 100 + (int32_t)i;
        p.GroundX = 1000.5 + i;
        p.GroundY = -2000.25 * (i + 1);
        // Thirds and tenths have no exact binary form, so values like this one and StdX use the
        // full width of their type instead of a few leading bits.
        p.GroundZ = 10.0 / 3.0;
        p.PointType = (int32_t)i % 4;
        p.color[0] = 0.5f;
        p.StdX = 0.1f * (float)(i + 1);
        p.ResidualZ = -1e-9 * i;
        p.ImagePointCount = measurementsPerPoint[i];
        b.points.push_back(p);
        std::vector<TestMark> ms;
        for (int k = 0; k < measurementsPerPoint[i]; k++) {
            TestMark m;
            memset(&m, 0, sizeof m);
            m.ImageIDNumber = k + 1;
            // Depends on both indexes: mark 1 of point 2 gets 512.25 + 1 + 200 = 713.25, and no
            // mark of another point in these small blocks has the same value.
            m.ImageX = 512.25 + k + 100 * i;
            m.ImageY = 0.125 * k;
            m.GrossError = k % 2;
            m.ResidualY = 1e-3 * k;
            ms.push_back(m);
        }
        b.measurements.push_back(ms);
    }
    return b;
}

// The block's own nodes, as the block writer writes them; false and a
// report at the first failure, the file closed.
bool writeBlockFile(const std::string &path, const Block &block, Kerr_ErrorReport **err)
{
    Kerr_ErrorReport *local = nullptr;
    Khfa_File *file = khfa_FileCreate(path.c_str(), nullptr, err, 0);
    if (!file) return false;
    Kmif_Dictionary *dict = khfa_FileDictionary(file);
    // The tie settings are defined before the header because the header's AutoTieParameters field
    // points to a TestTieSettings object, whose design has to be in the dictionary.
    bool ok = testDefineTieSettings(dict, err) != nullptr;
    Kmif_Design *property = ok ? kmif_FindDesignByName(dict, "TestHeader", err) : nullptr;
    if (ok && !property) property = testDefineHeader(dict, err);
    ok = ok && property;
    // The defaults serve a new file: BlockProperty becomes the first child of the root. If the
    // probe below finds the node already there, the write goes onto that node instead.
    const char *parent = ":";
    int32_t placement = KHFA_PLACE_FIRST_CHILD;
    // In a new file this probe misses, which is no error for the writer. Its report therefore goes
    // to a local variable and is dropped, leaving the caller's err for real failures.
    if (ok && khfa_EntrySeek(file, KHFA_SEEK_PROBE, ":BlockProperty", &local)) {
        parent = "::BlockProperty";
        placement = KHFA_PLACE_AT;
    }
    kerr_DeleteErrorReportEx(&local);
    // Lives on the stack and is only pointed to by the header, so it has to stay in scope until
    // the header has been written.
    TestTieSettings tie = {1, 0, 1, 0, 21, 7, 21, 25, 100, 10, 0.85, 1};
    TestHeader bp;
    // Strings left null here, such as VerticalUnits, are part of the test: reading them back must
    // give null with a count of 0.
    memset(&bp, 0, sizeof bp);
    bp.Modelname = (char *)"Frame Camera";
    bp.HorizontalUnits = (char *)"meters";
    bp.AngularUnits = (char *)"degrees";
    bp.StdX = 0.5;
    bp.PointCount = (int32_t)block.points.size();
    bp.VerticalReferType = 2;
    bp.TopocenterDefined = 1;
    bp.TopocenterLongitude = -1.25;
    bp.AutoTieParameters = &tie;
    ok = ok && khfa_ObjectWrite(file, parent, "BlockProperty", "TestHeader", placement, &bp, property, err);
    // An empty block skips the point and mark designs and the batch altogether, so the file then
    // holds just BlockProperty and FrameData.
    if (ok && !block.points.empty()) {
        Kmif_Design *gp = testDefinePoint(dict, err);
        Kmif_Design *ip = gp ? testDefineMark(dict, err) : nullptr;
        // The first ground point is written relative to the current node, so the position must be
        // on BlockProperty before the loop starts.
        ok = ip && khfa_EntrySeek(file, KHFA_SEEK_GOTO, ":BlockProperty", err) &&
             khfa_FileChange(file, err, KHFA_CHANGE_BATCH, KHFA_BATCH_BEGIN, 0);
        for (size_t i = 0; ok && i < block.points.size(); i++) {
            char name[32];
            snprintf(name, sizeof name, "GroundPoint%d", (int)i);
            // Each write makes the written node the current one. Code 3 puts the first point below
            // BlockProperty, and code 1 puts each later point beside the point before it, so the
            // order of the calls is the order in the tree.
            ok = khfa_ObjectWrite(file, nullptr, name, "TestPoint", i == 0 ? 3 : 1, &block.points[i], gp, err);
            for (size_t k = 0; ok && k < block.measurements[i].size(); k++) {
                snprintf(name, sizeof name, "ImagePoint%d", (int)k);
                // The same pattern one level down: ImagePoint0 goes below the ground point just
                // written and the others follow it as siblings.
                ok = khfa_ObjectWrite(file, nullptr, name, "TestMark", k == 0 ? 3 : 1, &block.measurements[i][k], ip,
                                      err);
            }
            // After marks the current node is the last mark, and one step up returns to its ground
            // point. A point without marks is still current itself; stepping up from there would
            // reach BlockProperty, and the next point would land beside it instead of below it.
            if (ok && !block.measurements[i].empty()) ok = khfa_EntrySeek(file, KHFA_SEEK_PARENT, nullptr, err);
        }
        ok = ok && khfa_FileChange(file, err, KHFA_CHANGE_BATCH, KHFA_BATCH_END, 0);
    }
    Kmif_Design *frameData = ok ? testDefineFrames(dict, err) : nullptr;
    // Read back later as ImageCount 3 and CurrentImage 1. The batch tests rely on this 3 to see
    // that an overwritten FrameData was restored.
    TestFrames fd = {3, 1};
    ok = frameData && khfa_ObjectWrite(file, ":", "FrameData", "TestFrames", KHFA_PLACE_LAST_CHILD, &fd, frameData, err);
    Kerr_ErrorReport *closeReport = nullptr;
    // The close runs on every path after the create, also after a failure inside the batch, and
    // its result counts: a new file takes its name only here.
    bool closed = khfa_FileClose(file, &closeReport);
    // The first failure wins. The close report reaches the caller only when everything before it
    // succeeded; otherwise it is deleted, so that it neither leaks nor replaces the report already
    // in err.
    if (ok && !closed) *err = closeReport;
    else kerr_DeleteErrorReportEx(&closeReport);
    return ok && closed;
}

// The plug-in's objects, made before the writes (so that heap failure
// injection reaches only the code under test): a design copy as a plug-in
// hands it over, the sensor object and one object per image.
struct ModelObjects {
    Kmif_Design *design = nullptr;
    TestEvery *sensor = nullptr;
    std::vector<TestEvery *> frames;
    // The design is made in a dictionary of its own, copied, and the dictionary destroyed, so the
    // copy must stand without any dictionary. The sensor uses seed 1000 and the frames use 0, 1, 2
    // and so on. The read test builds its expected objects from the same seeds.
    explicit ModelObjects(int images)
    {
        Kmif_Dictionary *own = kmif_DictionaryCreate(nullptr);
        design = kmif_DesignCopy(testDefineEvery(own, nullptr), nullptr);
        kmif_DictionaryDestroy(own, nullptr);
        sensor = testMakeEvery(1000);
        for (int i = 0; i < images; i++) frames.push_back(testMakeEvery(i));
    }
    // The objects are freed by walking their design, so the design must go last. The destructor
    // owns everything through raw pointers, which is why the struct is passed by reference and
    // must not be copied.
    ~ModelObjects()
    {
        kmif_ObjectFree(sensor, design, nullptr);
        for (TestEvery *f : frames) kmif_ObjectFree(f, design, nullptr);
        kmif_DesignDestroy(design);
    }
};

// Stores them as the model writers do: the sensor object below the root,
// one object per image below "FrameData".
bool writeModelObjects(const std::string &path, const ModelObjects &objects, Kerr_ErrorReport **err)
{
    const Kmif_Design *design = objects.design;
    Khfa_File *file = khfa_FileOpen(path.c_str(), "r+b", nullptr, err, 0);
    // The design has to be in this file's dictionary before any object naming it is stored.
    bool ok = file && kmif_DictionaryAddDesign(khfa_FileDictionary(file), design, err);
    int32_t size = 0;
    void *buffer = ok ? kmif_EncodeToNewBuffer(objects.sensor, design, &size, err) : nullptr;
    // Placed as last child, so SensorData ends up after FrameData although the frames are written
    // later.
    ok = buffer && khfa_ObjectDataWrite(file, ":", "SensorData", "TestEvery", 4, buffer, size, err);
    // The encoded buffer belongs to this function. It is freed right after the write whether that
    // succeeded or not, so the write must be finished with the bytes when it returns.
    kmsc_HeapFree(buffer);
    ok = ok && khfa_EntrySeek(file, KHFA_SEEK_GOTO, ":FrameData", err) &&
         khfa_FileChange(file, err, KHFA_CHANGE_BATCH, KHFA_BATCH_BEGIN, 0);
    for (size_t i = 0; ok && i < objects.frames.size(); i++) {
        buffer = kmif_EncodeToNewBuffer(objects.frames[i], design, &size, err);
        char name[32];
        snprintf(name, sizeof name, "Frame%d", (int)i);
        // The first frame goes below FrameData and the rest follow as siblings, as with the ground
        // points. The current node stays among the frames, so no step up is needed.
        ok = buffer && khfa_ObjectDataWrite(file, nullptr, name, "TestEvery", i == 0 ? 3 : 1, buffer, size, err);
        kmsc_HeapFree(buffer);
    }
    ok = ok && khfa_FileChange(file, err, KHFA_CHANGE_BATCH, KHFA_BATCH_END, 0);
    Kerr_ErrorReport *closeReport = nullptr;
    bool closed = khfa_FileClose(file, &closeReport);
    if (ok && !closed) *err = closeReport;
    else kerr_DeleteErrorReportEx(&closeReport);
    return ok && closed;
}

// The tree for a block of {2, 0, 3} with three model objects. GroundPoint1 has no lines below it
// because its entry is 0.
const char *kExpectedTree =
    "BlockProperty TestHeader\n"
    "  GroundPoint0 TestPoint\n"
    "    ImagePoint0 TestMark\n"
    "    ImagePoint1 TestMark\n"
    "  GroundPoint1 TestPoint\n"
    "  GroundPoint2 TestPoint\n"
    "    ImagePoint0 TestMark\n"
    "    ImagePoint1 TestMark\n"
    "    ImagePoint2 TestMark\n"
    "FrameData TestFrames\n"
    "  Frame0 TestEvery\n"
    "  Frame1 TestEvery\n"
    "  Frame2 TestEvery\n"
    "SensorData TestEvery\n";

TEST(NodeTreeBlockFile, replayedWriteSequenceGivesTheExpectedTree)
{
    std::string path = tempPath("replay");
    Block block = makeBlock({2, 0, 3});
    ModelObjects objects(3);
    // Taken after the model objects exist, so their memory is part of the baseline and only what
    // the two writers leave behind would change the count.
    int64_t start = ktc_HeapLiveBlocks();
    Kerr_ErrorReport *err = nullptr;
    ASSERT_TRUE(writeBlockFile(path, block, &err)) << reportText(err);
    ASSERT_TRUE(writeModelObjects(path, objects, &err)) << reportText(err);
    EXPECT_EQ(ktc_HeapLiveBlocks(), start);
    EXPECT_EQ(treeOf(path), kExpectedTree);
    unlink(path.c_str());
}

TEST(NodeTreeBlockFile, blockWithoutPointsHasNoGroundPointNodes)
{
    std::string path = tempPath("nopoints");
    Kerr_ErrorReport *err = nullptr;
    ASSERT_TRUE(writeBlockFile(path, makeBlock({}), &err)) << reportText(err);
    EXPECT_EQ(treeOf(path), "BlockProperty TestHeader\nFrameData TestFrames\n");
    unlink(path.c_str());
}

// Reads every kind of node back through a fresh handle: the header with its strings and nested
// object, points, marks, frame data, and the encoded model objects. Everything the reads hand out
// must be freed by the caller before the heap count at the end can match.
TEST(NodeTreeBlockFile, readSequenceGetsBackWhatWasWritten)
{
    std::string path = tempPath("read");
    Block block = makeBlock({2, 0, 3});
    Kerr_ErrorReport *err = nullptr;
    ModelObjects objects(3);
    ASSERT_TRUE(writeBlockFile(path, block, &err)) << reportText(err);
    ASSERT_TRUE(writeModelObjects(path, objects, &err)) << reportText(err);
    int64_t start = ktc_HeapLiveBlocks();

    Khfa_File *file = khfa_FileOpen(path.c_str(), "rb", nullptr, &err, 0);
    ASSERT_NE(file, nullptr) << reportText(err);
    Kmif_Dictionary *dict = khfa_FileDictionary(file);
    Kmif_Design *property = kmif_DictionarySearchByName(dict, "TestHeader", &err);
    ASSERT_NE(property, nullptr) << reportText(err);
    TestHeader bp;
    memset(&bp, 0, sizeof bp);
    ASSERT_EQ(khfa_ObjectRead(file, ":", "BlockProperty", 12, &bp, property, &err), 1) << reportText(err);
    EXPECT_STREQ(bp.Modelname, "Frame Camera");
    // The writer left this count at zero; the read fills it from the string. "Frame Camera" has 12
    // characters and the terminator makes 13.
    EXPECT_EQ(bp.ModelnameCount, 13);
    // The unary plus gives the macro a copy of the value, so that it does not have to bind a
    // reference to the field itself.
    EXPECT_EQ(+bp.VerticalUnits, nullptr);
    EXPECT_EQ(bp.VerticalUnitsCount, 0);
    EXPECT_EQ(bp.PointCount, 3);
    EXPECT_EQ(+bp.TopocenterLongitude, -1.25);
    ASSERT_NE(+bp.AutoTieParameters, nullptr);
    EXPECT_EQ(+bp.AutoTieParameters->CoefficientLimit, 0.85);
    EXPECT_EQ(bp.AutoTieParameters->TotalTiePoints, 25);
    // A copy is made and freed at once. The strings and the nested settings of bp must survive
    // this, which holds only if the copy shares no memory with it.
    kmif_ObjectFree(kmif_ObjectCopy(&bp, property, nullptr), property, nullptr);
    // The header was read into a stack variable, but kmif_ObjectFree also frees the record. Its
    // content is therefore moved into an allocated record, and freeing that releases the strings
    // and the nested settings exactly once. The pointers in bp must not be used after this.
    TestHeader *owned = (TestHeader *)kmif_ObjectAllocate(property, nullptr);
    *owned = bp;
    kmif_ObjectFree(owned, property, nullptr);

    Kmif_Design *gp = kmif_DictionarySearchByName(dict, "TestPoint", &err);
    Kmif_Design *ip = kmif_DictionarySearchByName(dict, "TestMark", &err);
    ASSERT_TRUE(gp && ip);
    for (size_t i = 0; i < block.points.size(); i++) {
        char name[32], parent[64];
        snprintf(name, sizeof name, "GroundPoint%d", (int)i);
        // A ground point record carries run-time words after its stored part.
        struct { TestPoint stored; int64_t runTime[3]; } point;
        // The fill pattern does two jobs: it marks the run-time words so that a write past the
        // stored part is seen, and it makes sure that fields compared below come from the read and
        // not from zeroed memory.
        memset(&point, 0x77, sizeof point);
        // Description is a pointer, and the fill pattern would leave a meaningless address in it.
        point.stored.Description = nullptr;
        ASSERT_EQ(khfa_ObjectRead(file, ":BlockProperty", name, 12, &point.stored, gp, &err), 1) << reportText(err);
        EXPECT_EQ(point.runTime[0], 0x7777777777777777) << "the read wrote past the stored part";
        const TestPoint &w = block.points[i];
        EXPECT_EQ(point.stored.id, w.id);
        EXPECT_EQ(+point.stored.GroundY, +w.GroundY);
        EXPECT_EQ(point.stored.StdX, w.StdX);
        EXPECT_EQ(+point.stored.ResidualZ, +w.ResidualZ);
        EXPECT_EQ(point.stored.color[0], w.color[0]);
        EXPECT_EQ(point.stored.ImagePointCount, w.ImagePointCount);
        snprintf(parent, sizeof parent, ":BlockProperty:%s", name);
        // The count comes from the record just read and was compared with the written one above.
        // GroundPoint1 has 0, so nothing is read below it.
        for (int k = 0; k < point.stored.ImagePointCount; k++) {
            char measurement[32];
            snprintf(measurement, sizeof measurement, "ImagePoint%d", k);
            TestMark m;
            memset(&m, 0, sizeof m);
            ASSERT_EQ(khfa_ObjectRead(file, parent, measurement, 12, &m, ip, &err), 1) << reportText(err);
            EXPECT_EQ(+m.ImageX, +block.measurements[i][(size_t)k].ImageX);
            EXPECT_EQ(m.GrossError, block.measurements[i][(size_t)k].GrossError);
            EXPECT_EQ(+m.ResidualY, +block.measurements[i][(size_t)k].ResidualY);
        }
    }
    Kmif_Design *frameData = kmif_DictionarySearchByName(dict, "TestFrames", &err);
    TestFrames fd = {0, 0};
    ASSERT_EQ(khfa_ObjectRead(file, ":", "FrameData", 12, &fd, frameData, &err), 1) << reportText(err);
    EXPECT_EQ(fd.ImageCount, 3);
    EXPECT_EQ(fd.CurrentImage, 1);

    void *buffer = nullptr;
    int32_t size = 0;
    // This call gives back the encoded bytes and the name of their design rather than a finished
    // object. The name is used to look up the design, the bytes are converted into an allocated
    // object, and the caller frees both the buffer and the object.
    const char *designName = khfa_ObjectDataReadIfPresent(file, ":", "SensorData", 12, &buffer, &size, 0, &err);
    ASSERT_NE(designName, nullptr) << reportText(err);
    EXPECT_STREQ(designName, "TestEvery");
    Kmif_Design *every = kmif_DictionarySearchByName(dict, designName, &err);
    TestEvery *sensor = (TestEvery *)kmif_ObjectAllocate(every, nullptr);
    ASSERT_EQ(kmif_ConvertToHost(0, buffer, every, sensor, &err), 1) << reportText(err);
    TestEvery *expected = testMakeEvery(1000);
    // An empty string from the comparison means that the objects are equal; otherwise the text
    // appears in the test's output.
    EXPECT_EQ(testCompareEvery(expected, sensor), "");
    kmif_ObjectFree(expected, every, nullptr);
    kmif_ObjectFree(sensor, every, nullptr);
    kmsc_HeapFree(buffer);
    for (int i = 0; i < 3; i++) {
        char name[32];
        snprintf(name, sizeof name, "Frame%d", i);
        designName = khfa_ObjectDataReadIfPresent(file, ":FrameData", name, 12, &buffer, &size, 0, &err);
        ASSERT_NE(designName, nullptr) << name << reportText(err);
        TestEvery *frame = (TestEvery *)kmif_ObjectAllocate(every, nullptr);
        ASSERT_EQ(kmif_ConvertToHost(0, buffer, every, frame, &err), 1);
        expected = testMakeEvery(i);
        EXPECT_EQ(testCompareEvery(expected, frame), "") << name;
        kmif_ObjectFree(expected, every, nullptr);
        kmif_ObjectFree(frame, every, nullptr);
        kmsc_HeapFree(buffer);
    }
    // A missing child and, below, a missing parent both give null without a report, which is how a
    // caller tells absence from damage. The buffer variable still held a freed address from the
    // loop, so the null check below shows that the call clears it.
    EXPECT_EQ(khfa_ObjectDataReadIfPresent(file, ":FrameData", "Frame3", 12, &buffer, &size, 0, &err), nullptr);
    EXPECT_EQ(err, nullptr);
    EXPECT_EQ(khfa_ObjectDataReadIfPresent(file, ":Nowhere", "Frame0", 12, &buffer, &size, 0, &err), nullptr);
    EXPECT_EQ(err, nullptr);
    EXPECT_EQ(buffer, nullptr);
    ASSERT_EQ(khfa_FileClose(file, &err), 1) << reportText(err);
    // Also covers the designs: the dictionary built by the open belongs to the file and must be
    // gone after the close.
    EXPECT_EQ(ktc_HeapLiveBlocks(), start);
    unlink(path.c_str());
}

// Writes onto a node that already has children. The new object must replace the old one while the
// node keeps its place as first child and keeps GroundPoint0 and its mark below it.
TEST(NodeTreeBlockFile, rewritingAnExistingBlockPropertyReplacesItInPlace)
{
    std::string path = tempPath("rewrite");
    Kerr_ErrorReport *err = nullptr;
    ASSERT_TRUE(writeBlockFile(path, makeBlock({1}), &err)) << reportText(err);
    Khfa_File *file = khfa_FileOpen(path.c_str(), "r+b", nullptr, &err, 0);
    ASSERT_NE(file, nullptr) << reportText(err);
    Kmif_Design *property = kmif_DictionarySearchByName(khfa_FileDictionary(file), "TestHeader", nullptr);
    ASSERT_EQ(khfa_EntrySeek(file, KHFA_SEEK_PROBE, ":BlockProperty", &err), 1);
    TestHeader bp;
    memset(&bp, 0, sizeof bp);
    bp.Modelname = (char *)"Digital Camera";
    ASSERT_EQ(khfa_ObjectWrite(file, "::BlockProperty", "BlockProperty", "TestHeader", KHFA_PLACE_AT, &bp,
                               property, &err), 1)
        << reportText(err);
    TestHeader back;
    memset(&back, 0, sizeof back);
    ASSERT_EQ(khfa_ObjectRead(file, ":", "BlockProperty", 12, &back, property, &err), 1);
    EXPECT_STREQ(back.Modelname, "Digital Camera");
    // The rewritten header had only Modelname set, so this one string is all that the read
    // allocated for the stack record.
    kmsc_HeapFree(back.Modelname);
    khfa_FileClose(file, nullptr);
    EXPECT_EQ(treeOf(path),
              "BlockProperty TestHeader\n  GroundPoint0 TestPoint\n    ImagePoint0 TestMark\n"
              "FrameData TestFrames\n");
    unlink(path.c_str());
}

// ---- placements and seeks ----

struct Fixture {
    std::string path;
    Khfa_File *file = nullptr;
    Kmif_Design *design = nullptr;
    // A file created anew takes its name when it is closed: the fixture
    // creates it, then opens it for update, so that every write below is
    // seen at the path (by other connections too) as soon as it is applied.
    explicit Fixture(const char *stem) : path(tempPath(stem))
    {
        khfa_FileClose(khfa_FileCreate(path.c_str(), nullptr, nullptr, 0), nullptr);
        file = khfa_FileOpen(path.c_str(), "r+b", nullptr, nullptr, 0);
        design = testDefineFrames(khfa_FileDictionary(file), nullptr);
    }
    ~Fixture()
    {
        khfa_FileClose(file, nullptr);
        unlink(path.c_str());
    }
    // The value is stored as ImageCount, so a test can tell which write a node holds. A successful
    // write also moves the current node to the written one, which later calls with a null parent
    // build on.
    bool put(const char *parent, const char *name, int32_t placement, int32_t value = 0,
             Kerr_ErrorReport **err = nullptr)
    {
        TestFrames fd = {value, 0};
        return khfa_ObjectWrite(file, parent, name, "TestFrames", placement, &fd, design, err) == 1;
    }
    // Returns -1 when the read fails, because the record is preset and the report is not asked
    // for. Tests use -1 to mean "no such node", so they must not store that value themselves.
    int32_t valueOf(const char *parent, const char *name)
    {
        TestFrames fd = {-1, -1};
        khfa_ObjectRead(file, parent, name, 12, &fd, design, nullptr);
        return fd.ImageCount;
    }
};

TEST(NodeTreePlacement, placementsOrderChildrenAsTheirCodesSay)
{
    Fixture f("placement");
    // The order of the root's children grows as B, then A B, then A B D, then A C B D, and finally
    // A C C2 B D. Creating them out of order shows that the position comes from the placement and
    // not from the time of writing.
    ASSERT_TRUE(f.put(":", "B", KHFA_PLACE_LAST_CHILD));
    ASSERT_TRUE(f.put(":", "A", KHFA_PLACE_FIRST_CHILD));
    ASSERT_TRUE(f.put(":", "D", KHFA_PLACE_LAST_CHILD));
    ASSERT_TRUE(f.put(":A", "C", KHFA_PLACE_NEXT_SIBLING));  // after A, before B
    ASSERT_TRUE(f.put(nullptr, "C2", KHFA_PLACE_NEXT_SIBLING));  // after the C just written
    ASSERT_TRUE(f.put(nullptr, "C2a", KHFA_PLACE_FIRST_CHILD));
    ASSERT_TRUE(f.put(nullptr, "C2b", KHFA_PLACE_NEXT_SIBLING));
    EXPECT_EQ(treeOf(f.path), "A TestFrames\nC TestFrames\nC2 TestFrames\n  C2a TestFrames\n  C2b TestFrames\n"
                              "B TestFrames\nD TestFrames\n");
    // Placement 0 without a parent: the current node (C2b) takes the object and the name.
    ASSERT_TRUE(f.put(nullptr, "C2c", KHFA_PLACE_AT, 5));
    EXPECT_EQ(f.valueOf(":C2", "C2c"), 5);
    // The node was renamed, not copied, so its former name no longer leads anywhere.
    EXPECT_EQ(f.valueOf(":C2", "C2b"), -1);
}

TEST(NodeTreePlacement, dataWriteChecksTheBufferAgainstItsDesign)
{
    Fixture f("datawrite");
    // A design with one integer, while the encoded TestFrames object holds two fields, so the same
    // bytes cannot be a sound object of both designs.
    Kmif_Design *other = kmif_DesignCreate(khfa_FileDictionary(f.file), "Other", nullptr, KMIF_INT32, "x",
                                           KMIF_END);
    TestFrames fd = {1, 2};
    int32_t size = 0;
    void *buffer = kmif_EncodeToNewBuffer(&fd, f.design, &size, nullptr);
    Kerr_ErrorReport *err = nullptr;
    EXPECT_EQ(khfa_ObjectDataWrite(f.file, ":", "N", "Other", 4, buffer, size, &err), 0);
    EXPECT_NE(reportText(err).find("not a sound Other object"), std::string::npos) << reportText(err);
    kerr_DeleteErrorReportEx(&err);
    // One byte short of the encoded size is refused, although the design name is right. The same
    // bytes with the full size are accepted below.
    EXPECT_EQ(khfa_ObjectDataWrite(f.file, ":", "N", "TestFrames", 4, buffer, size - 1, &err), 0);
    kerr_DeleteErrorReportEx(&err);
    EXPECT_EQ(khfa_ObjectDataWrite(f.file, ":", "N", "TestFrames", 4, buffer, size, &err), 1) << reportText(err);
    EXPECT_EQ(f.valueOf(":", "N"), 1);
    (void)other;
    kmsc_HeapFree(buffer);
}

TEST(NodeTreePlacement, writingAnExistingNameReplacesItsObjectInPlace)
{
    Fixture f("samename");
    ASSERT_TRUE(f.put(":", "A", KHFA_PLACE_LAST_CHILD, 1));
    ASSERT_TRUE(f.put(":A", "child", KHFA_PLACE_LAST_CHILD, 2));
    ASSERT_TRUE(f.put(":", "B", KHFA_PLACE_LAST_CHILD, 3));
    // The name decides here, not the placement: A already exists below the root, so it gets value
    // 4 but stays before B and keeps its child instead of moving to the end.
    ASSERT_TRUE(f.put(":", "A", KHFA_PLACE_LAST_CHILD, 4));
    EXPECT_EQ(f.valueOf(":", "A"), 4);
    EXPECT_EQ(treeOf(f.path), "A TestFrames\n  child TestFrames\nB TestFrames\n");
}

TEST(NodeTreePlacement, badPlacementsAndNamesAreRefused)
{
    Fixture f("badplace");
    // Each case is wrong in one way only, so the refusal can be put down to the reason in its last
    // field.
    struct Case { const char *parent; const char *name; int32_t placement; const char *what; };
    std::vector<Case> cases = {
        {":", "A", 2, "unknown placement"},
        {":", "a:b", 4, "name with a colon"},
        {":", "", 4, "empty name"},
        {":", "A", KHFA_PLACE_AT, "object at the root"},
        {":", "A", KHFA_PLACE_NEXT_SIBLING, "sibling of the root"},
        {":Missing", "A", 4, "missing parent"},
    };
    for (const Case &c : cases) {
        Kerr_ErrorReport *err = nullptr;
        EXPECT_FALSE(f.put(c.parent, c.name, c.placement, 0, &err)) << c.what;
        // Every refusal must name the file, so that a user with several files open knows which one
        // the report is about.
        EXPECT_NE(reportText(err).find(f.path), std::string::npos) << c.what << ": " << reportText(err);
        kerr_DeleteErrorReportEx(&err);
    }
    // All cases run on the same file, and none of the refused writes may have left a node behind.
    EXPECT_EQ(treeOf(f.path), "");
}

TEST(NodeTreeSeek, seekCodesMoveAndProbeAsDocumented)
{
    Fixture f("seek");
    ASSERT_TRUE(f.put(":", "A", KHFA_PLACE_LAST_CHILD));
    ASSERT_TRUE(f.put(nullptr, "B", KHFA_PLACE_FIRST_CHILD));
    Kerr_ErrorReport *err = nullptr;
    // 7 finds without moving: the next write still goes below B.
    EXPECT_EQ(khfa_EntrySeek(f.file, KHFA_SEEK_PROBE, "::A", &err), 1);
    EXPECT_EQ(khfa_EntrySeek(f.file, KHFA_SEEK_PROBE, ":A:Nope", &err), 0);
    EXPECT_NE(reportText(err).find(":A:Nope"), std::string::npos);
    kerr_DeleteErrorReportEx(&err);
    // C lands below B, which proves that neither the successful probe of A nor the failed one
    // moved the current node.
    ASSERT_TRUE(f.put(nullptr, "C", KHFA_PLACE_FIRST_CHILD));
    // 6 twice: from C to B to A; then a first child of A.
    EXPECT_EQ(khfa_EntrySeek(f.file, KHFA_SEEK_PARENT, nullptr, &err), 1);
    EXPECT_EQ(khfa_EntrySeek(f.file, KHFA_SEEK_PARENT, nullptr, &err), 1);
    // Two steps up from C lead to A, and D is put before A's existing child B. The tree at the end
    // shows this order.
    ASSERT_TRUE(f.put(nullptr, "D", KHFA_PLACE_FIRST_CHILD));
    EXPECT_EQ(khfa_EntrySeek(f.file, KHFA_SEEK_GOTO, ":", &err), 1);
    // The root has no parent, so the step up fails with a report instead of staying in place
    // silently.
    EXPECT_EQ(khfa_EntrySeek(f.file, KHFA_SEEK_PARENT, nullptr, &err), 0);
    EXPECT_NE(err, nullptr);
    kerr_DeleteErrorReportEx(&err);
    EXPECT_EQ(khfa_EntrySeek(f.file, KHFA_SEEK_GOTO, ":Missing", &err), 0);
    EXPECT_NE(err, nullptr);
    kerr_DeleteErrorReportEx(&err);
    EXPECT_EQ(khfa_EntrySeek(f.file, 5, ":", &err), 0);
    kerr_DeleteErrorReportEx(&err);
    // 8 then relative reads.
    EXPECT_EQ(khfa_EntrySeek(f.file, KHFA_SEEK_GOTO, ":A", &err), 1);
    EXPECT_EQ(khfa_EntrySeek(f.file, KHFA_SEEK_GOTO, "B", &err), 1) << "a path without ':' starts at the current node";
    // Read with a null parent, so C is looked up below B, the node reached by the relative seek.
    // The stored value is put's default 0; a miss would give -1.
    EXPECT_EQ(f.valueOf(nullptr, "C"), 0);
    EXPECT_EQ(treeOf(f.path), "A TestFrames\n  D TestFrames\n  B TestFrames\n    C TestFrames\n");
}

// ---- refusing what is not a sound node-tree file ----

struct RefusalCase {
    const char *what;
    // Called with a path where no file exists; it has to leave the unsound file there, or nothing
    // for the "missing" case.
    std::function<void(const std::string &)> make;
    const char *expected;  // a word the report must hold besides the file name
};

TEST(NodeTreeOpen, filesThatAreNotSoundNodeTreeFilesAreRefusedByName)
{
    std::string good = tempPath("good");
    {
        // Ten points with three marks each are there for size: the file must be long enough to be
        // cut in several places.
        Kerr_ErrorReport *err = nullptr;
        ASSERT_TRUE(writeBlockFile(good, makeBlock({3, 3, 3, 3, 3, 3, 3, 3, 3, 3}), &err)) << reportText(err);
    }
    std::vector<char> goodBytes = fileBytes(good);
    // More than two blocks of 4096 bytes, so that the cut after 4096 really removes pages and the
    // file does not merely end there.
    ASSERT_GT(goodBytes.size(), 8192u);
    std::vector<RefusalCase> cases = {
        {"missing", [](const std::string &p) { unlink(p.c_str()); }, "No such file"},
        {"empty", [](const std::string &p) { writeBytes(p, {}); }, "empty"},
        {"text", [](const std::string &p) { writeBytes(p, std::vector<char>(5000, 'x')); }, "not a node-tree file"},
        {"cut in its header", [&](const std::string &p) { writeBytes(p, {goodBytes.begin(), goodBytes.begin() + 60}); },
         "truncated"},
        {"cut at a page", [&](const std::string &p) { writeBytes(p, {goodBytes.begin(), goodBytes.begin() + 4096}); },
         "truncated"},
        {"cut inside a page",
         [&](const std::string &p) { writeBytes(p, {goodBytes.begin(), goodBytes.end() - 1000}); }, "truncated"},
        {"other SQLite file", [](const std::string &p) { execOn(p, "CREATE TABLE t(x); INSERT INTO t VALUES (1);"); },
         "not a node-tree file"},
        {"newer schema", [&](const std::string &p) { writeBytes(p, goodBytes); execOn(p, "PRAGMA user_version = 2;"); },
         "schema version 2"},
        {"no root", [&](const std::string &p) { writeBytes(p, goodBytes); execOn(p, "DELETE FROM khfa_node WHERE id = 1;"); },
         "root"},
        {"damaged dictionary",
         [&](const std::string &p) {
             writeBytes(p, goodBytes);
             execOn(p, "UPDATE khfa_design SET definition = x'0100' WHERE name = 'TestPoint';");
         },
         "dictionary"},
        {"dangling design reference",
         [&](const std::string &p) {
             writeBytes(p, goodBytes);
             // The header's design refers to TestTieSettings. With that row deleted, each
             // remaining definition is intact by itself, but the dictionary as a whole no longer
             // resolves.
             execOn(p, "DELETE FROM khfa_design WHERE name = 'TestTieSettings';");
         },
         "dictionary"},
    };
    for (const RefusalCase &c : cases) {
        std::string path = tempPath("refuse");
        unlink(path.c_str());
        c.make(path);
        // The file is made once per case and opened in both modes, so the second open also finds
        // whatever the first one left. Opening a missing file for update must fail too, and not
        // create it.
        for (const char *mode : {"rb", "r+b"}) {
            int64_t start = ktc_HeapLiveBlocks();
            Kerr_ErrorReport *err = nullptr;
            Khfa_File *file = khfa_FileOpen(path.c_str(), mode, nullptr, &err, 0);
            EXPECT_EQ(file, nullptr) << c.what;
            khfa_FileClose(file, nullptr);
            std::string text = reportText(err);
            EXPECT_NE(text.find(path), std::string::npos) << c.what << ": " << text;
            EXPECT_NE(text.find(c.expected), std::string::npos) << c.what << ": " << text;
            kerr_DeleteErrorReportEx(&err);
            // The report is deleted before the count is compared, so that it cannot pass for a
            // leak of the refused open.
            EXPECT_EQ(ktc_HeapLiveBlocks(), start) << c.what;
        }
        unlink(path.c_str());
    }
    unlink(good.c_str());
}

// Damage inside a single object does not stop the file from opening; it is found when that object
// is read. This keeps the other nodes of such a file readable.
TEST(NodeTreeOpen, damagedObjectDataGivesAReportOnRead)
{
    std::string path = tempPath("damagedobject");
    Kerr_ErrorReport *err = nullptr;
    ASSERT_TRUE(writeBlockFile(path, makeBlock({1}), &err)) << reportText(err);
    // GroundPoint0 loses its last three bytes and FrameData is reduced to a single byte, so one
    // object is cut short and the other has hardly any content.
    execOn(path, "UPDATE khfa_node SET data = substr(data, 1, length(data) - 3) WHERE name = 'GroundPoint0';"
                 "UPDATE khfa_node SET data = x'00' WHERE name = 'FrameData';");
    Khfa_File *file = khfa_FileOpen(path.c_str(), "rb", nullptr, &err, 0);
    ASSERT_NE(file, nullptr) << reportText(err);
    Kmif_Dictionary *dict = khfa_FileDictionary(file);
    TestPoint gp;
    memset(&gp, 0, sizeof gp);
    EXPECT_EQ(khfa_ObjectRead(file, ":BlockProperty", "GroundPoint0", 12, &gp,
                              kmif_FindDesignByName(dict, "TestPoint", nullptr), &err), 0);
    EXPECT_NE(reportText(err).find(path), std::string::npos) << reportText(err);
    kerr_DeleteErrorReportEx(&err);
    void *buffer = nullptr;
    int32_t size = 0;
    // The node exists but its data is unsound, so this null comes with a report, unlike the null
    // for a node that is absent.
    EXPECT_EQ(khfa_ObjectDataReadIfPresent(file, ":", "FrameData", 12, &buffer, &size, 0, &err), nullptr);
    EXPECT_NE(err, nullptr);
    EXPECT_EQ(buffer, nullptr);
    kerr_DeleteErrorReportEx(&err);
    // A read with a design of another name is refused.
    EXPECT_EQ(khfa_ObjectRead(file, ":BlockProperty", "GroundPoint0", 12, &gp,
                              kmif_FindDesignByName(dict, "TestMark", nullptr), &err), 0);
    // The stored data is damaged as well, but the report speaks of the design, so the name check
    // is what refuses this read.
    EXPECT_NE(reportText(err).find("not a TestMark"), std::string::npos) << reportText(err);
    kerr_DeleteErrorReportEx(&err);
    khfa_FileClose(file, nullptr);
    unlink(path.c_str());
}

// ---- batches ----

TEST(NodeTreeBatch, failedWriteInABatchLeavesTheFileAsBefore)
{
    std::string path = tempPath("batchfail");
    Kerr_ErrorReport *err = nullptr;
    ASSERT_TRUE(writeBlockFile(path, makeBlock({1, 2}), &err)) << reportText(err);
    std::string before = treeOf(path);
    int64_t start = ktc_HeapLiveBlocks();
    // Three ways to interrupt: a failing write then the end of the batch, a
    // heap failure inside a write, and a close without ending the batch.
    for (int way = 0; way < 3; way++) {
        Khfa_File *file = khfa_FileOpen(path.c_str(), "r+b", nullptr, &err, 0);
        ASSERT_NE(file, nullptr) << reportText(err);
        Kmif_Dictionary *dict = khfa_FileDictionary(file);
        Kmif_Design *design = kmif_FindDesignByName(dict, "TestFrames", nullptr);
        // Unknown to the file until now. Its definition is stored along with the batch, so the
        // dictionary has to be rolled back as well as the nodes.
        Kmif_Design *fresh = kmif_DesignCreate(dict, "Fresh", nullptr, KMIF_INT32, "x", KMIF_END);
        ASSERT_EQ(khfa_EntrySeek(file, KHFA_SEEK_GOTO, ":FrameData", &err), 1);
        ASSERT_EQ(khfa_FileChange(file, &err, KHFA_CHANGE_BATCH, KHFA_BATCH_BEGIN, 0), 1);
        TestFrames fd = {7, 7};
        ASSERT_EQ(khfa_ObjectWrite(file, nullptr, "Frame0", "TestFrames", 3, &fd, design, &err), 1);
        ASSERT_EQ(khfa_ObjectWrite(file, nullptr, "Frame1", "Fresh", 1, &fd, fresh, &err), 1);
        // Overwrites the stored 3 with 7 and makes FrameData the current node. The check after the
        // batch expects the 3 again.
        ASSERT_EQ(khfa_ObjectWrite(file, ":", "FrameData", "TestFrames", 4, &fd, design, &err), 1);
        if (way == 0) {
            EXPECT_EQ(khfa_ObjectDataWrite(file, nullptr, "Frame2", "Unknown", 1, &fd, 8, &err), 0);
            kerr_DeleteErrorReportEx(&err);
            // This write would be valid by itself. It is refused because the batch has already
            // failed, so nothing can be added to a batch that will be discarded.
            EXPECT_EQ(khfa_ObjectWrite(file, nullptr, "Frame3", "TestFrames", 1, &fd, design, &err), 0);
            kerr_DeleteErrorReportEx(&err);
            EXPECT_EQ(khfa_FileChange(file, &err, KHFA_CHANGE_BATCH, KHFA_BATCH_END, 0), 0);
            EXPECT_NE(reportText(err).find("discarded"), std::string::npos) << reportText(err);
            kerr_DeleteErrorReportEx(&err);
            // The failed end has already closed the batch, so the close finds nothing pending and
            // succeeds.
            EXPECT_EQ(khfa_FileClose(file, &err), 1) << reportText(err);
        } else if (way == 1) {
            // Makes the next allocation fail, so the failure hits inside the write. Setting 0
            // directly after the call switches the injection off again before anything else
            // allocates.
            ktc_HeapFailAt(1);
            EXPECT_EQ(khfa_ObjectWrite(file, nullptr, "Frame2", "TestFrames", 1, &fd, design, &err), 0);
            ktc_HeapFailAt(0);
            EXPECT_NE(err, nullptr);
            kerr_DeleteErrorReportEx(&err);
            EXPECT_EQ(khfa_FileChange(file, &err, KHFA_CHANGE_BATCH, KHFA_BATCH_END, 0), 0);
            kerr_DeleteErrorReportEx(&err);
            khfa_FileClose(file, nullptr);
        } else {
            // Closing with the batch still open discards it, and the caller is told through both
            // the result 0 and a report.
            EXPECT_EQ(khfa_FileClose(file, &err), 0);
            EXPECT_EQ(kerr_ErrorReportSeverity(err), 1);
            kerr_DeleteErrorReportEx(&err);
        }
        EXPECT_EQ(treeOf(path), before) << "way " << way;
        // Opened after the first handle is closed, since handles open at the same time share one
        // dictionary and this one has to be read from the file.
        Khfa_File *again = khfa_FileOpen(path.c_str(), "rb", nullptr, &err, 0);
        ASSERT_NE(again, nullptr) << reportText(err);
        EXPECT_EQ(kmif_FindDesignByName(khfa_FileDictionary(again), "Fresh", nullptr), nullptr) << "way " << way;
        TestFrames back = {0, 0};
        EXPECT_EQ(khfa_ObjectRead(again, ":", "FrameData", 12, &back,
                                  kmif_FindDesignByName(khfa_FileDictionary(again), "TestFrames", nullptr), &err), 1);
        EXPECT_EQ(back.ImageCount, 3) << "way " << way;
        khfa_FileClose(again, nullptr);
    }
    EXPECT_EQ(ktc_HeapLiveBlocks(), start);
    unlink(path.c_str());
}

// Covers an end without any cleanup: the child process leaves an open transaction behind with some
// of its pages already written, and the next open has to undo them from the journal.
TEST(NodeTreeBatch, processEndingInsideABatchLeavesTheFileAsBefore)
{
    std::string path = tempPath("batchcrash");
    Kerr_ErrorReport *err = nullptr;
    ASSERT_TRUE(writeBlockFile(path, makeBlock({2}), &err)) << reportText(err);
    std::string before = treeOf(path);
    // No handle is open in the parent at this point. SQLite connections must not be carried across
    // a fork, so the child opens its own.
    pid_t child = fork();
    if (child == 0) {
        Khfa_File *file = khfa_FileOpen(path.c_str(), "r+b", nullptr, nullptr, 0);
        Kmif_Design *design = kmif_FindDesignByName(khfa_FileDictionary(file), "TestFrames", nullptr);
        khfa_FileChange(file, nullptr, KHFA_CHANGE_BATCH, KHFA_BATCH_BEGIN, 0);
        TestFrames fd = {9, 9};
        // Many writes, so that the batch changes a good number of pages and the flush below has
        // something to put into the file.
        for (int i = 0; i < 2000; i++) {
            char name[32];
            snprintf(name, sizeof name, "N%d", i);
            khfa_ObjectWrite(file, ":", name, "TestFrames", 4, &fd, design, nullptr);
        }
        // Force pages of the batch into the file before the process ends.
        sqlite3_db_cacheflush(khfa_FileDatabase(file));
        // Ends at once without destructors or exit handlers, so the file is not closed and the
        // batch is neither ended nor rolled back by the child.
        _exit(0);
    }
    int status = 0;
    waitpid(child, &status, 0);
    ASSERT_TRUE(WIFEXITED(status));
    // The file is opened through the node-tree code first, so the recovery is done by it and not
    // by the direct SQLite read in treeOf.
    Khfa_File *file = khfa_FileOpen(path.c_str(), "rb", nullptr, &err, 0);
    ASSERT_NE(file, nullptr) << reportText(err);
    khfa_FileClose(file, nullptr);
    EXPECT_EQ(treeOf(path), before);
    unlink(path.c_str());
}

// Tables of other code that live in the same database can take part in a batch, because they use
// the same connection and therefore the same transaction.
TEST(NodeTreeBatch, otherTablesJoinTheBatch)
{
    Fixture f("jointables");
    sqlite3 *db = khfa_FileDatabase(f.file);
    // Created before the batch, so the table itself survives the rollback and its rows can be
    // counted afterwards.
    ASSERT_EQ(sqlite3_exec(db, "CREATE TABLE raster_block(layer INTEGER, data BLOB)", nullptr, nullptr, nullptr),
              SQLITE_OK);
    Kerr_ErrorReport *err = nullptr;
    ASSERT_EQ(khfa_BatchJoin(f.file, &err), 1);
    ASSERT_TRUE(f.put(":", "Layer_1", KHFA_PLACE_LAST_CHILD));
    ASSERT_EQ(sqlite3_exec(db, "INSERT INTO raster_block VALUES (1, x'00')", nullptr, nullptr, nullptr), SQLITE_OK);
    // Passing 0 leaves the batch as failed: the changes are discarded, the call returns 0 and
    // gives a report. Both the node and the raster row must be gone.
    EXPECT_EQ(khfa_BatchLeave(f.file, 0, &err), 0);
    kerr_DeleteErrorReportEx(&err);
    sqlite3_stmt *s = nullptr;
    sqlite3_prepare_v2(db, "SELECT count(*) FROM raster_block", -1, &s, nullptr);
    ASSERT_EQ(sqlite3_step(s), SQLITE_ROW);
    EXPECT_EQ(sqlite3_column_int(s, 0), 0);
    sqlite3_finalize(s);
    EXPECT_EQ(treeOf(f.path), "");
}

// ---- sharing ----

TEST(NodeTreeSharing, twoOpensOfOnePathSeeTheSameTree)
{
    std::string path = tempPath("shared");
    Kerr_ErrorReport *err = nullptr;
    ASSERT_TRUE(writeBlockFile(path, makeBlock({}), &err)) << reportText(err);
    Khfa_File *writer = khfa_FileOpen(path.c_str(), "r+b", nullptr, &err, 0);
    char cwd[4096];
    ASSERT_NE(getcwd(cwd, sizeof cwd), nullptr);
    // Another spelling of the same file: "/tmp/a" becomes "/./tmp/a", and a relative path gets the
    // working directory in front. The opens must be matched by the file and not by the text of the
    // path.
    std::string otherSpelling = path[0] == '/' ? "/." + path : std::string(cwd) + "/" + path;
    Khfa_File *reader = khfa_FileOpen(otherSpelling.c_str(), "rb", nullptr, &err, 0);
    ASSERT_TRUE(writer && reader) << reportText(err);
    // Both handles use one dictionary object, so a design found through the writer can be used for
    // reads through the reader.
    EXPECT_EQ(khfa_FileDictionary(writer), khfa_FileDictionary(reader));
    Kmif_Design *design = kmif_FindDesignByName(khfa_FileDictionary(writer), "TestFrames", nullptr);
    ASSERT_EQ(khfa_FileChange(writer, &err, KHFA_CHANGE_BATCH, KHFA_BATCH_BEGIN, 0), 1);
    TestFrames fd = {42, 0};
    ASSERT_EQ(khfa_ObjectWrite(writer, ":", "Extra", "TestFrames", 4, &fd, design, &err), 1);
    TestFrames back = {0, 0};
    // The batch has not ended yet. The reader sees the new node because both handles work on the
    // same open transaction.
    EXPECT_EQ(khfa_ObjectRead(reader, ":", "Extra", 12, &back, design, &err), 1) << reportText(err);
    EXPECT_EQ(back.ImageCount, 42);
    // The reading handle cannot write, and the path cannot be created anew.
    EXPECT_EQ(khfa_ObjectWrite(reader, ":", "Other", "TestFrames", 4, &fd, design, &err), 0);
    kerr_DeleteErrorReportEx(&err);
    EXPECT_EQ(khfa_FileCreate(path.c_str(), nullptr, &err, 0), nullptr);
    EXPECT_NE(reportText(err).find("is open"), std::string::npos);
    kerr_DeleteErrorReportEx(&err);
    ASSERT_EQ(khfa_FileChange(writer, &err, KHFA_CHANGE_BATCH, KHFA_BATCH_END, 0), 1) << reportText(err);
    EXPECT_EQ(khfa_FileClose(writer, &err), 1);
    // The design was obtained through the writer, and it stays valid too, since the dictionary
    // lives until the last handle is closed.
    EXPECT_EQ(khfa_ObjectRead(reader, ":", "Extra", 12, &back, design, &err), 1) << "still open through the reader";
    EXPECT_EQ(khfa_FileClose(reader, &err), 1);
    EXPECT_NE(treeOf(path).find("Extra TestFrames"), std::string::npos);
    unlink(path.c_str());
}

TEST(NodeTreeSharing, createInAMissingFolderIsReportedByName)
{
    // The folder with the ".d" ending is not created, so the file cannot be made inside it.
    std::string path = tempPath("nofolder") + ".d/inside.hfa";
    Kerr_ErrorReport *err = nullptr;
    int64_t start = ktc_HeapLiveBlocks();
    EXPECT_EQ(khfa_FileCreate(path.c_str(), nullptr, &err, 0), nullptr);
    EXPECT_NE(reportText(err).find(path), std::string::npos) << reportText(err);
    kerr_DeleteErrorReportEx(&err);
    EXPECT_EQ(ktc_HeapLiveBlocks(), start);
}

TEST(NodeTreeSharing, createReplacesAnOldFileAndItsJournal)
{
    std::string path = tempPath("replace");
    Kerr_ErrorReport *err = nullptr;
    ASSERT_TRUE(writeBlockFile(path, makeBlock({1}), &err)) << reportText(err);
    // A journal left beside the path belongs to the old file. If it stayed, the new database would
    // start life with a foreign journal next to it.
    writeBytes(path + "-journal", std::vector<char>(512, 'j'));
    Khfa_File *file = khfa_FileCreate(path.c_str(), nullptr, &err, 0);
    ASSERT_NE(file, nullptr) << reportText(err);
    // The new file starts with an empty dictionary and takes over no design of the file it
    // replaces.
    EXPECT_EQ(kmif_DictionaryDesignCount(khfa_FileDictionary(file)), 0);
    khfa_FileClose(file, nullptr);
    EXPECT_EQ(treeOf(path), "");
    struct stat st;
    EXPECT_NE(stat((path + "-journal").c_str(), &st), 0);
    unlink(path.c_str());
}

// ---- reads outside a batch ----

// Whether another connection of this process can apply a change to the file
// at once (no waiting for locks): false while some connection holds a lock
// of the file.
bool otherConnectionCanWrite(const std::string &path)
{
    sqlite3 *db = nullptr;
    bool ok = sqlite3_open_v2(path.c_str(), &db, SQLITE_OPEN_READWRITE, nullptr) == SQLITE_OK;
    if (ok) sqlite3_busy_timeout(db, 0);
    // A write in SQLite's journal mode needs the file to itself at the moment of commit, so even a
    // read lock held by another connection makes this fail.
    ok = ok && sqlite3_exec(db, "CREATE TABLE IF NOT EXISTS probe(x); INSERT INTO probe VALUES (1)", nullptr,
                            nullptr, nullptr) == SQLITE_OK;
    sqlite3_close(db);
    return ok;
}

TEST(NodeTreeReads, writesOfAnyHandleOfThePathSucceedAfterReadsAndAreSeenByLaterReads)
{
    Fixture f("heldread");
    for (const char *name : {"A", "B", "C"}) ASSERT_TRUE(f.put(":", name, KHFA_PLACE_LAST_CHILD, 1));
    Kerr_ErrorReport *err = nullptr;
    Khfa_File *reader = khfa_FileOpen(f.path.c_str(), "rb", nullptr, &err, 0);
    Khfa_File *writer = khfa_FileOpen(f.path.c_str(), "r+b", nullptr, &err, 0);
    ASSERT_TRUE(reader && writer) << reportText(err);
    // Checks that the read succeeds as well as giving its value, so a lock conflict shows up as a
    // failed read with its report and not just as a wrong number.
    auto readValue = [&](Khfa_File *file, const char *name) {
        TestFrames fd = {-1, -1};
        Kerr_ErrorReport *local = nullptr;
        EXPECT_EQ(khfa_ObjectRead(file, ":", name, 12, &fd, f.design, &local), 1) << name << ": " << reportText(local);
        kerr_DeleteErrorReportEx(&local);
        return fd.ImageCount;
    };
    // Uses the last-child placement for all names: for A, B and C it replaces the object in place,
    // and for D, which does not exist yet, it adds a node at the end.
    auto write = [&](Khfa_File *file, const char *name, int32_t value) {
        TestFrames fd = {value, 0};
        Kerr_ErrorReport *local = nullptr;
        int32_t ok = khfa_ObjectWrite(file, ":", name, "TestFrames", KHFA_PLACE_LAST_CHILD, &fd, f.design, &local);
        EXPECT_EQ(ok, 1) << name << ": " << reportText(local);
        kerr_DeleteErrorReportEx(&local);
    };
    // Reads on one handle, then a batch on a second handle of the path.
    EXPECT_EQ(readValue(reader, "A") + readValue(reader, "B") + readValue(f.file, "C"), 3);
    ASSERT_EQ(khfa_FileChange(writer, &err, KHFA_CHANGE_BATCH, KHFA_BATCH_BEGIN, 0), 1) << reportText(err);
    write(writer, "A", 10);
    write(writer, "D", 40);
    ASSERT_EQ(khfa_FileChange(writer, &err, KHFA_CHANGE_BATCH, KHFA_BATCH_END, 0), 1) << reportText(err);
    EXPECT_EQ(readValue(reader, "A"), 10);
    EXPECT_EQ(readValue(reader, "D"), 40);
    // Single writes after reads, on a third handle and on the writer.
    write(f.file, "B", 20);
    EXPECT_EQ(readValue(reader, "B"), 20);
    EXPECT_EQ(readValue(writer, "C"), 1);
    write(writer, "C", 30);
    EXPECT_EQ(readValue(f.file, "C"), 30);
    // A discarded batch after reads: later reads see the file as before it.
    ASSERT_EQ(khfa_BatchJoin(writer, &err), 1) << reportText(err);
    write(writer, "A", 99);
    EXPECT_EQ(readValue(reader, "A"), 99) << "handles of one path share the open batch";
    EXPECT_EQ(khfa_BatchLeave(writer, 0, &err), 0);
    kerr_DeleteErrorReportEx(&err);
    // The value goes back to 10, the one stored by the first batch, and not to the original 1:
    // only the joined batch is undone.
    EXPECT_EQ(readValue(reader, "A"), 10);
    // Every change above is in the file for other connections too.
    EXPECT_EQ(treeOf(f.path), "A TestFrames\nB TestFrames\nC TestFrames\nD TestFrames\n");
    EXPECT_EQ(khfa_FileClose(writer, &err), 1);
    EXPECT_EQ(khfa_FileClose(reader, &err), 1) << reportText(err);
}

TEST(NodeTreeReads, readsLeaveNoLockAfterACloseAWriteOrAHandOutOfTheConnection)
{
    Fixture f("readlock");
    ASSERT_TRUE(f.put(":", "A", KHFA_PLACE_LAST_CHILD, 7));
    Kerr_ErrorReport *err = nullptr;
    void *buffer = nullptr;
    int32_t size = 0;
    // A probe, a seek and a read of each kind, then each way of ending them.
    auto readAll = [&](Khfa_File *file) {
        EXPECT_EQ(khfa_EntrySeek(file, KHFA_SEEK_PROBE, ":A", nullptr), 1);
        EXPECT_EQ(khfa_EntrySeek(file, KHFA_SEEK_GOTO, ":", nullptr), 1);
        TestFrames fd = {-1, -1};
        EXPECT_EQ(khfa_ObjectRead(file, ":", "A", 12, &fd, f.design, nullptr), 1);
        EXPECT_EQ(fd.ImageCount, 7);
        EXPECT_STREQ(khfa_ObjectDataReadIfPresent(file, ":", "A", 12, &buffer, &size, 0, nullptr), "TestFrames");
        kmsc_HeapFree(buffer);
        EXPECT_EQ(khfa_ObjectDataReadIfPresent(file, ":", "Missing", 12, &buffer, &size, 0, nullptr), nullptr);
    };
    Khfa_File *second = khfa_FileOpen(f.path.c_str(), "rb", nullptr, &err, 0);
    ASSERT_NE(second, nullptr) << reportText(err);
    readAll(second);
    // The fixture's handle stays open, so the connection behind the path stays open as well. The
    // lock must be given up by the close of the handle and cannot wait for the connection to end.
    ASSERT_EQ(khfa_FileClose(second, &err), 1);
    EXPECT_TRUE(otherConnectionCanWrite(f.path)) << "after closing one of two handles";
    readAll(f.file);
    EXPECT_TRUE(f.put(":", "B", KHFA_PLACE_LAST_CHILD, 8));
    EXPECT_TRUE(otherConnectionCanWrite(f.path)) << "after a write";
    readAll(f.file);
    sqlite3 *db = khfa_FileDatabase(f.file);
    // SQLite reports nonzero here when no transaction is open. Without that, statements run by the
    // receiver would silently become part of a leftover read.
    EXPECT_NE(sqlite3_get_autocommit(db), 0) << "the connection is handed out with no transaction open";
    EXPECT_TRUE(otherConnectionCanWrite(f.path)) << "after handing out the connection";
    // Statements that need no open transaction run on the handed-out connection.
    EXPECT_EQ(sqlite3_exec(db, "VACUUM", nullptr, nullptr, nullptr), SQLITE_OK) << sqlite3_errmsg(db);
    EXPECT_EQ(f.valueOf(":", "B"), 8);
}

// Reads are served mostly in the order the nodes were written; any other
// order, a rename, a write of this process and a change another connection
// makes between reads must all be seen as the tree stands.
TEST(NodeTreeReads, readsInAnyOrderSeeRenamesAndOtherWritersChanges)
{
    Fixture f("readorder");
    const int n = 12;
    // Every node gets a value that tells where it is: P7 holds 107 and its child C2 holds 7002. A
    // read that lands on a neighbour therefore gives a recognizable wrong number.
    for (int i = 0; i < n; i++) {
        std::string name = "P" + std::to_string(i);
        ASSERT_TRUE(f.put(":", name.c_str(), KHFA_PLACE_LAST_CHILD, 100 + i));
        for (int k = 0; k < 3; k++) {
            std::string child = "C" + std::to_string(k);
            ASSERT_TRUE(f.put((":" + name).c_str(), child.c_str(), KHFA_PLACE_LAST_CHILD, 1000 * i + k));
        }
    }
    Kerr_ErrorReport *err = nullptr;
    Khfa_File *reader = khfa_FileOpen(f.path.c_str(), "rb", nullptr, &err, 0);
    ASSERT_NE(reader, nullptr) << reportText(err);
    auto valueIn = [&](Khfa_File *file, const std::string &parent, const std::string &name) {
        TestFrames fd = {-1, -1};
        khfa_ObjectRead(file, parent.c_str(), name.c_str(), 12, &fd, f.design, nullptr);
        return fd.ImageCount;
    };
    // written order, reverse order, a stride, children before parents
    std::vector<int> orders[] = {{}, {}, {}};
    for (int i = 0; i < n; i++) orders[0].push_back(i);
    for (int i = n - 1; i >= 0; i--) orders[1].push_back(i);
    // Steps of 5 modulo 12 give 0, 5, 10, 3, 8, 1, 6, 11, 4, 9, 2, 7. Each index comes up once
    // because 5 and 12 share no factor; a changed n has to keep that.
    for (int i = 0; i < n; i++) orders[2].push_back((i * 5) % n);
    for (const std::vector<int> &order : orders)
        for (int i : order) {
            std::string name = "P" + std::to_string(i);
            // Within each parent the last child is read first, then the parent, then the first
            // child, so that even the run in written order goes backwards at this level.
            EXPECT_EQ(valueIn(reader, ":" + name, "C2"), 1000 * i + 2);
            EXPECT_EQ(valueIn(reader, ":", name), 100 + i);
            EXPECT_EQ(valueIn(reader, ":" + name, "C0"), 1000 * i);
        }
    // a rename (placement 0 gives the node another name) by another handle
    TestFrames fd = {7, 0};
    ASSERT_EQ(khfa_ObjectWrite(f.file, ":P3", "Renamed", "TestFrames", KHFA_PLACE_AT, &fd, f.design, &err), 1)
        << reportText(err);
    EXPECT_EQ(valueIn(reader, ":", "P3"), -1);
    EXPECT_EQ(valueIn(reader, ":", "Renamed"), 7);
    // The child is reached through the parent's new name and still holds 3001, so the rename left
    // the nodes below it attached.
    EXPECT_EQ(valueIn(reader, ":Renamed", "C1"), 3001);
    // another connection changes the file between two runs of reads
    khfa_ReadRelease(reader);
    sqlite3 *db = nullptr;
    ASSERT_EQ(sqlite3_open_v2(f.path.c_str(), &db, SQLITE_OPEN_READWRITE, nullptr), SQLITE_OK);
    ASSERT_EQ(sqlite3_exec(db, "UPDATE khfa_node SET name = 'Moved' WHERE name = 'P4'", nullptr, nullptr, nullptr),
              SQLITE_OK);
    sqlite3_close(db);
    EXPECT_EQ(valueIn(reader, ":", "P4"), -1);
    EXPECT_EQ(valueIn(reader, ":", "Moved"), 104);
    EXPECT_EQ(valueIn(reader, ":Moved", "C2"), 4002);
    // An untouched neighbour of the renamed node, read to show that the outside change did not
    // disturb the lookups around it.
    EXPECT_EQ(valueIn(reader, ":", "P5"), 105);
    EXPECT_EQ(khfa_FileClose(reader, &err), 1);
}

// A parent path read again and again is resolved once; a rename of the
// parent and a batch rolled back must still be seen by the reads after it.
TEST(NodeTreeReads, parentPathsReadAgainFollowRenamesAndRollbacks)
{
    Fixture f("pathmemo");
    ASSERT_TRUE(f.put(":", "P", KHFA_PLACE_LAST_CHILD, 1));
    ASSERT_TRUE(f.put(":P", "C", KHFA_PLACE_LAST_CHILD, 2));
    EXPECT_EQ(f.valueOf(":P", "C"), 2);
    // The same read twice: the second one can use what the first found out about the parent path,
    // and that is the state the rename below must invalidate.
    EXPECT_EQ(f.valueOf(":P", "C"), 2);
    ASSERT_TRUE(f.put(":P", "Q", KHFA_PLACE_AT, 3)); // renames P
    EXPECT_EQ(f.valueOf(":P", "C"), -1);
    EXPECT_EQ(f.valueOf(":Q", "C"), 2);

    Kerr_ErrorReport *err = nullptr;
    ASSERT_EQ(khfa_FileChange(f.file, &err, KHFA_CHANGE_BATCH, KHFA_BATCH_BEGIN, 0), 1);
    ASSERT_TRUE(f.put(":", "R", KHFA_PLACE_LAST_CHILD, 4));
    ASSERT_TRUE(f.put(":R", "D", KHFA_PLACE_LAST_CHILD, 5));
    // Reading inside the batch makes the path :R known while the node exists only in the open
    // transaction.
    EXPECT_EQ(f.valueOf(":R", "D"), 5);
    EXPECT_FALSE(f.put(":Missing", "E", KHFA_PLACE_LAST_CHILD, 6)); // fails the batch
    EXPECT_EQ(khfa_FileChange(f.file, &err, KHFA_CHANGE_BATCH, KHFA_BATCH_END, 0), 0);
    kerr_DeleteErrorReportEx(&err);
    EXPECT_EQ(f.valueOf(":R", "D"), -1);
    ASSERT_TRUE(f.put(":Q", "R", KHFA_PLACE_LAST_CHILD, 7)); // R again, elsewhere
    ASSERT_TRUE(f.put(":Q:R", "D", KHFA_PLACE_LAST_CHILD, 8));
    // R and D exist again, but below Q. An 8 here would mean that the path resolved before the
    // rollback was still in use.
    EXPECT_EQ(f.valueOf(":R", "D"), -1);
    EXPECT_EQ(f.valueOf(":Q:R", "D"), 8);
    EXPECT_EQ(treeOf(f.path), "Q TestFrames\n  C TestFrames\n  R TestFrames\n    D TestFrames\n");
}

// A writer that goes back up from a node after writing several children
// below it and goes on with the node's next sibling, one write at a time
// and as one batch.
TEST(NodeTreeSeek, parentAfterManyChildrenAndNextSiblingKeepTheOrder)
{
    for (bool batch : {false, true}) {
        // Each run gets its own fixture and so its own file, which lets both be compared with the
        // same expected tree.
        Fixture f(batch ? "parentseekbatch" : "parentseek");
        Kerr_ErrorReport *err = nullptr;
        // Z is there before the others and has to stay last. P1 and P2 are inserted between
        // existing siblings, so a next sibling that was simply appended at the end would be
        // noticed.
        ASSERT_TRUE(f.put(":", "Z", KHFA_PLACE_LAST_CHILD, 99));
        if (batch) {
            ASSERT_EQ(khfa_FileChange(f.file, &err, KHFA_CHANGE_BATCH, KHFA_BATCH_BEGIN, 0), 1);
        }
        ASSERT_TRUE(f.put(":", "P0", KHFA_PLACE_FIRST_CHILD, 0));
        for (int i = 0; i < 3; i++) {
            if (i > 0) {
                ASSERT_TRUE(f.put(nullptr, ("P" + std::to_string(i)).c_str(), KHFA_PLACE_NEXT_SIBLING, i));
            }
            for (int k = 0; k < 6; k++)
                ASSERT_TRUE(f.put(nullptr, ("C" + std::to_string(k)).c_str(),
                                  k == 0 ? KHFA_PLACE_FIRST_CHILD : KHFA_PLACE_NEXT_SIBLING, 10 * i + k));
            // From C5 back to its parent, so that the next turn writes the following P beside it.
            // Without this step P1 would become a sibling of C5.
            ASSERT_EQ(khfa_EntrySeek(f.file, KHFA_SEEK_PARENT, nullptr, &err), 1) << reportText(err);
        }
        ASSERT_EQ(khfa_EntrySeek(f.file, KHFA_SEEK_PARENT, nullptr, &err), 1); // from P2 to the root
        // A failed seek is not a failed write: the batch goes on, and its end below must still
        // succeed.
        EXPECT_EQ(khfa_EntrySeek(f.file, KHFA_SEEK_PARENT, nullptr, &err), 0);
        kerr_DeleteErrorReportEx(&err);
        if (batch) {
            ASSERT_EQ(khfa_FileChange(f.file, &err, KHFA_CHANGE_BATCH, KHFA_BATCH_END, 0), 1);
        }
        std::string children;
        for (int k = 0; k < 6; k++) children += "  C" + std::to_string(k) + " TestFrames\n";
        EXPECT_EQ(treeOf(f.path), "P0 TestFrames\n" + children + "P1 TestFrames\n" + children + "P2 TestFrames\n" +
                                      children + "Z TestFrames\n")
            << (batch ? "batch" : "single writes");
        // 10 * 2 + 5, the value of the very last write.
        EXPECT_EQ(f.valueOf(":P2", "C5"), 25);
    }
}

TEST(NodeTreeReads, failedBatchOnAReadOnlyHandleAfterReadsLeavesReadsWorking)
{
    Fixture f("readonlybatch");
    ASSERT_TRUE(f.put(":", "A", KHFA_PLACE_LAST_CHILD, 5));
    Kerr_ErrorReport *err = nullptr;
    Khfa_File *reader = khfa_FileOpen(f.path.c_str(), "rb", nullptr, &err, 0);
    ASSERT_NE(reader, nullptr) << reportText(err);
    TestFrames fd = {-1, -1};
    EXPECT_EQ(khfa_ObjectRead(reader, ":", "A", 12, &fd, f.design, &err), 1) << reportText(err);
    // The refusal comes after a read, when the handle may hold a read transaction. It must leave
    // that state usable for the reads and the write that follow.
    EXPECT_EQ(khfa_FileChange(reader, &err, KHFA_CHANGE_BATCH, KHFA_BATCH_BEGIN, 0), 0);
    EXPECT_NE(reportText(err).find("reading only"), std::string::npos) << reportText(err);
    kerr_DeleteErrorReportEx(&err);
    // Reset, so that the 5 checked below can come only from the second read.
    fd.ImageCount = -1;
    EXPECT_EQ(khfa_ObjectRead(reader, ":", "A", 12, &fd, f.design, &err), 1) << reportText(err);
    EXPECT_EQ(fd.ImageCount, 5);
    // A write through the other handle still works, so the refused batch left no open transaction
    // or lock in its way.
    EXPECT_TRUE(f.put(":", "A", KHFA_PLACE_LAST_CHILD, 6));
    EXPECT_EQ(khfa_ObjectRead(reader, ":", "A", 12, &fd, f.design, &err), 1) << reportText(err);
    EXPECT_EQ(fd.ImageCount, 6);
    EXPECT_EQ(khfa_FileClose(reader, &err), 1);
}

// ---- heap failure on every allocation ----

TEST(NodeTreeHeapFailure, everyAllocationFailureReportsAndLeaksNothing)
{
    std::string path = tempPath("heap");
    Block block = makeBlock({2, 1});
    ModelObjects objects(2);
    // The complete life of a file: writing the block, adding the model objects, then opening it
    // for reading and fetching one object in each form. It starts by creating the file anew, so a
    // half-written one from the previous round does no harm.
    auto sequence = [&](Kerr_ErrorReport **err) {
        if (!writeBlockFile(path, block, err)) return false;
        if (!writeModelObjects(path, objects, err)) return false;
        Khfa_File *file = khfa_FileOpen(path.c_str(), "rb", nullptr, err, 0);
        if (!file) return false;
        Kmif_Dictionary *dict = khfa_FileDictionary(file);
        Kmif_Design *property = kmif_DictionarySearchByName(dict, "TestHeader", err);
        TestHeader *bp = property ? (TestHeader *)kmif_ObjectAllocate(property, err) : nullptr;
        bool ok = bp && khfa_ObjectRead(file, ":", "BlockProperty", 12, bp, property, err);
        // Freed through the design whether or not the read succeeded, so a read that fails halfway
        // must leave a record that can still be walked.
        kmif_ObjectFree(bp, property, nullptr);
        void *buffer = nullptr;
        int32_t size = 0;
        ok = ok && khfa_ObjectDataReadIfPresent(file, ":FrameData", "Frame1", 12, &buffer, &size, 0, err);
        kmsc_HeapFree(buffer);
        Kerr_ErrorReport *closeReport = nullptr;
        khfa_FileClose(file, &closeReport);
        kerr_DeleteErrorReportEx(&closeReport);
        return ok;
    };
    int failures = 0;
    // Round n lets the nth allocation fail. The loop ends in the first round whose number is
    // larger than the count of allocations in the sequence; the upper limit only keeps a faulty
    // run from going on forever.
    for (int64_t n = 1; n < 100000; n++) {
        int64_t start = ktc_HeapLiveBlocks();
        Kerr_ErrorReport *err = nullptr;
        ktc_HeapFailAt(n);
        bool ok = sequence(&err);
        // Asked before the injection is switched off. If the failure is still pending, the
        // sequence ran through without reaching allocation n, so this round is the undisturbed
        // one.
        bool fired = !ktc_HeapFailPending();
        ktc_HeapFailAt(0);
        if (!fired) {
            EXPECT_TRUE(ok) << reportText(err);
            EXPECT_EQ(treeOf(path),
                      "BlockProperty TestHeader\n  GroundPoint0 TestPoint\n    ImagePoint0 TestMark\n"
                      "    ImagePoint1 TestMark\n  GroundPoint1 TestPoint\n    ImagePoint0 TestMark\n"
                      "FrameData TestFrames\n  Frame0 TestEvery\n  Frame1 TestEvery\nSensorData TestEvery\n");
            kerr_DeleteErrorReportEx(&err);
            // Guards the test itself: if the injection did not reach the code under test, the loop
            // would end at once with nothing checked.
            EXPECT_GT(failures, 20);
            break;
        }
        failures++;
        EXPECT_FALSE(ok) << "allocation " << n << " failed unnoticed";
        EXPECT_NE(err, nullptr) << "allocation " << n << " failed without a report";
        std::string text = reportText(err);
        kerr_DeleteErrorReportEx(&err);
        // The report text was copied and the report deleted before this count, so what remains
        // above the start was left by the failed sequence itself.
        EXPECT_EQ(ktc_HeapLiveBlocks(), start) << "leak after allocation " << n << " failed: " << text;
    }
    unlink(path.c_str());
}

}  // namespace
