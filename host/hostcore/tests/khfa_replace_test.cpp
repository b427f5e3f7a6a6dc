// Node-tree files created anew replace the old file whole or not at all:
// block files whose writer is killed at moments spread over the write, two
// writers and a reader of one block file, leftovers of killed writers, the
// old file's mode, and a write that fails part way. The blocks are written
// with the "File Model" test plug-in of the block-core tests.
#include "blockkit/core/blockfile.h"
#include "blockkit/core/building.h"
#include "blockkit/core/tests/plugins/filemodel.h"
#include "host/hostcore/kdlm.h"
#include "host/hostcore/kerr.h"
#include "host/hostcore/khfa.h"
#include "host/hostcore/kmsc.h"
#include "host/hostcore/tests/support/kmif_testdesigns.h"

#include <gtest/gtest.h>

#include <algorithm>
#include <chrono>
#include <cmath>
#include <csignal>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <dirent.h>
#include <limits.h>
#include <random>
#include <string>
#include <sys/stat.h>
#include <sys/wait.h>
#include <unistd.h>
#include <vector>

namespace {

using Clock = std::chrono::steady_clock;

std::string scratchFolder(const std::string &stem)
{
    const char *dir = getenv("TARVEX_TMPDIR");
    std::string folder = std::string(dir && *dir ? dir : "/tmp") + "/khfa_replace_" + stem + "_" +
                         std::to_string(getpid());
    mkdir(folder.c_str(), 0700);
    return folder;
}

std::vector<std::string> folderEntries(const std::string &folder)
{
    std::vector<std::string> out;
    DIR *d = opendir(folder.c_str());
    while (d) {
        struct dirent *e = readdir(d);
        if (!e) break;
        if (strcmp(e->d_name, ".") != 0 && strcmp(e->d_name, "..") != 0) out.push_back(e->d_name);
    }
    if (d) closedir(d);
    return out;
}

std::string joined(const std::vector<std::string> &v)
{
    std::string s;
    for (const std::string &x : v) s += x + " ";
    return s;
}

std::string reportText(const Kerr_ErrorReport *r)
{
    std::string s;
    for (; r; r = kerr_ErrorReportPrevious(r)) s += std::string(kerr_ErrorReportText(r)) + " | ";
    return s;
}

// The File Model plug-in of the block-core tests, alone in a folder of its
// own on the search list.
bool usePlugin()
{
    static int ready = -1;
    if (ready >= 0) return ready == 1;
    std::string plugin = std::string(KT_BINARY_DIR) + "/testplugins/blockkit_core/filemodel.dll";
    std::string own = scratchFolder("plugins");
    std::string link = own + "/filemodel.dll";
    unlink(link.c_str());
    ready = access(plugin.c_str(), R_OK) == 0 && symlink(plugin.c_str(), link.c_str()) == 0;
    if (ready) setenv("TARVEX_BLOCKMODEL_INTERFACES_PATH", own.c_str(), 1);
    return ready == 1;
}

// A block of `images` images and `points` points with four measurements each,
// every value drawn from `seed`, so that two seeds give blocks that differ in
// every field.
BlockData *makeBlock(int images, int points, uint32_t seed)
{
    std::mt19937 gen(seed);
    std::uniform_real_distribution<double> u(-1000.0, 1000.0);
    BlockData *b = kpho_BlockInit("unused.blk", "meters", "meters", "degrees", nullptr, "File Model", nullptr, nullptr);
    if (!b) return nullptr;
    for (int i = 0; i < images; i++) {
        std::string name = "/no/such/folder/image" + std::to_string(seed) + "_" + std::to_string(i) + ".img";
        ExternalFrameData f;
        memset(&f, 0, sizeof f);
        f.XPrincipal = 1000 + (int)(seed % 97) + i;
        f.YPrincipal = 800 + i;
        f.ImageFileName = name.c_str();
        f.Affine[1] = 0.1 + (seed % 7) * 0.01;
        f.Exterior[0] = 500.0 * (i % 20) + u(gen);
        f.Exterior[1] = 800.0 * (i / 20) + u(gen);
        f.Exterior[2] = 120.0 + u(gen) / 10;
        kpho_BlockImageAdd(b, &f, 1000 * (int)seed + i, 0, nullptr);
    }
    for (int p = 0; p < points; p++) {
        GroundPoint *g = kpho_ReferencePointNew((int)seed * 100000 + p, u(gen), u(gen), u(gen), TRUE, TRUE, p % 3 != 0,
                                                GCP_NONE, GCP_TIE, p % 10 == 0 ? "control" : nullptr, nullptr);
        for (int k = 0; k < 4; k++)
            kpho_ReferencePointAddImageCoords(g, u(gen), u(gen), (p + k) % images, nullptr);
        kpho_BlockAddReferencePoint(b, g, nullptr);
    }
    b->StdX = 0.5 + seed;
    return b;
}

void *item(Kdlm_List *list, int32_t i)
{
    void **a = (void **)kdlm_GetAddr(list, i, nullptr);
    return a ? *a : nullptr;
}

const char *text(const char *s) { return s ? s : "(null)"; }

// Every stored field of a block as read back, doubles to the last bit.
std::string fingerprint(BlockData *b)
{
    std::string s;
    char line[512];
    snprintf(line, sizeof line, "%s %s %s %s %.17g %.17g %.17g %d %d %d\n", text(b->Modelname),
             text(b->HorizontalUnits), text(b->VerticalUnits), text(b->AngularUnits), b->StdX, b->StdY, b->StdZ,
             (int)b->PointCount, (int)b->ImageCount, (int)b->CurrentImage);
    s += line;
    for (int32_t i = 0; i < kdlm_Count(b->GroundPoints); i++) {
        GroundPoint *g = (GroundPoint *)item(b->GroundPoints, i);
        snprintf(line, sizeof line, "P %d %s %.17g %.17g %.17g %d %d %d %d %d %d\n", (int)g->id,
                 text(g->Description.string), g->GroundX, g->GroundY, g->GroundZ, (int)g->Xdefined,
                 (int)g->Ydefined, (int)g->Zdefined, (int)g->PointType, (int)g->PointUsage,
                 (int)g->ImagePointCount);
        s += line;
        for (int32_t k = 0; k < kdlm_Count(g->ImagePoints); k++) {
            ImagePoint *m = (ImagePoint *)item(g->ImagePoints, k);
            snprintf(line, sizeof line, " M %d %.17g %.17g %d %d %d\n", (int)m->ImageIDNumber, m->ImageX, m->ImageY,
                     (int)m->Xdefined, (int)m->Ydefined, (int)m->PointUsed);
            s += line;
        }
    }
    for (int32_t i = 0; i < kdlm_Count(b->Images); i++) {
        Image_data *im = (Image_data *)item(b->Images, i);
        const TestFrameInfo *fi = (const TestFrameInfo *)im->FrameInfo;
        snprintf(line, sizeof line, "I %d %s %d %d %d %d\n", (int)im->id, text(im->ImageName.string),
                 (int)im->ImageColumns, (int)im->ImageRows, (int)im->ImageActive, (int)im->PointIDList.count);
        s += line;
        if (fi) {
            snprintf(line, sizeof line, " F %.17g %.17g %.17g %.17g\n", fi->OriginX, fi->OriginY, fi->Gsd,
                     fi->MeanElevation);
            s += line;
        }
    }
    return s;
}

// Reads the block at `path`: its fingerprint, or "" with the report's text.
std::string readBlock(const std::string &path, std::string *report)
{
    BlockData *b = kpho_BlockDataCreate(nullptr);
    b->DeferredImageCheck = 1;
    Kerr_ErrorReport *err = nullptr;
    kpho_BlockDataRead(path.c_str(), b, &err);
    std::string out;
    if (err && kerr_ErrorReportSeverity(err) >= 1)
        *report = reportText(err);
    else
        out = fingerprint(b);
    kerr_DeleteErrorReportEx(&err);
    kpho_BlockDataFree(b, nullptr);
    return out;
}

bool writeBlock(const std::string &path, BlockData *b, std::string *report)
{
    Kerr_ErrorReport *err = nullptr;
    kpho_BlockDataWrite(path.c_str(), b, &err);
    if (err && report) *report = reportText(err);
    bool ok = err == nullptr;
    kerr_DeleteErrorReportEx(&err);
    return ok;
}

struct Blocks {
    BlockData *old = nullptr, *fresh = nullptr, *third = nullptr;
    std::string oldPrint, freshPrint, thirdPrint;
};

// The two blocks of the tests, written and read back once cleanly: what a
// read must give is one of these fingerprints.
Blocks theBlocks;

Blocks &blocks()
{
    Blocks &bl = theBlocks;
    static bool made = false;
    if (made) return bl;
    made = true;
    if (!usePlugin()) return bl;
    bl.old = makeBlock(200, 1000, 1);
    bl.fresh = makeBlock(200, 2500, 2);
    bl.third = makeBlock(200, 1000, 3);
    std::string folder = scratchFolder("truth"), report;
    std::string path = folder + "/truth.blk";
    writeBlock(path, bl.old, &report);
    bl.oldPrint = readBlock(path, &report);
    writeBlock(path, bl.fresh, &report);
    bl.freshPrint = readBlock(path, &report);
    writeBlock(path, bl.third, &report);
    bl.thirdPrint = readBlock(path, &report);
    unlink(path.c_str());
    rmdir(folder.c_str());
    return bl;
}

// Frees the blocks of the tests when the run ends.
class BlocksRelease : public ::testing::Environment {
public:
    void TearDown() override
    {
        Blocks &bl = theBlocks;
        for (BlockData *b : {bl.old, bl.fresh, bl.third})
            if (b) kpho_BlockDataFree(b, nullptr);
        bl.old = bl.fresh = bl.third = nullptr;
    }
};
const ::testing::Environment *const blocksRelease = ::testing::AddGlobalTestEnvironment(new BlocksRelease);

class BlockReplace : public ::testing::Test {
protected:
    void SetUp() override
    {
        ASSERT_TRUE(usePlugin()) << "the File Model test plug-in is not built in " << KT_BINARY_DIR
                                 << "/testplugins/blockkit_core (build the whole tree first)";
        Blocks &bl = blocks();
        ASSERT_NE(bl.oldPrint, "");
        ASSERT_NE(bl.freshPrint, "");
        ASSERT_NE(bl.thirdPrint, "");
        ASSERT_NE(bl.oldPrint, bl.freshPrint);
        // the fingerprints hold what was built: 200 images, every point
        ASSERT_NE(bl.freshPrint.find("I 2199 /no/such/folder/image2_199.img"), std::string::npos);
        ASSERT_EQ(std::count(bl.freshPrint.begin(), bl.freshPrint.end(), 'P'), 2500);
    }
};

// Forks a child that writes `b` to `path`; kills it after `delay` seconds,
// or lets it finish when `delay` is negative. The child's run time.
double childWrite(const std::string &path, BlockData *b, double delay, int *status)
{
    auto t0 = Clock::now();
    pid_t child = fork();
    if (child < 0) return -1;
    if (child == 0) {
        Kerr_ErrorReport *err = nullptr;
        kpho_BlockDataWrite(path.c_str(), b, &err);
        _exit(err ? 3 : 0);
    }
    if (delay >= 0) {
        usleep((useconds_t)(delay * 1e6));
        kill(child, SIGKILL);
    }
    waitpid(child, status, 0);
    return std::chrono::duration<double>(Clock::now() - t0).count();
}

TEST_F(BlockReplace, aWriteKilledAtAnyMomentLeavesTheOldBlockOrTheNewOneAndNoLeftover)
{
    Blocks &bl = blocks();
    std::string folder = scratchFolder("killed");
    std::string path = folder + "/block.blk";
    std::string report;
    // The length of a child's whole write, from the fork to its end.
    int status = 0;
    ASSERT_TRUE(writeBlock(path, bl.old, &report)) << report;
    double length = childWrite(path, bl.fresh, -1, &status);
    ASSERT_TRUE(WIFEXITED(status) && WEXITSTATUS(status) == 0) << "the write did not finish";
    ASSERT_EQ(readBlock(path, &report), bl.freshPrint) << report;
    const int moments = 30;
    int oldSeen = 0, newSeen = 0;
    bool needOld = true;
    for (int i = 0; i < moments; i++) {
        if (needOld) {
            ASSERT_TRUE(writeBlock(path, bl.old, &report)) << report;
        }
        // moments from the fork to a little past the end of the write
        double delay = length * 1.1 * i / (moments - 1);
        childWrite(path, bl.fresh, delay, &status);
        std::string print = readBlock(path, &report);
        ASSERT_NE(print, "") << "moment " << i << " (" << delay << " s): the read reported: " << report;
        bool isOld = print == bl.oldPrint, isNew = print == bl.freshPrint;
        ASSERT_TRUE(isOld || isNew) << "moment " << i << " (" << delay << " s): the file holds neither block";
        oldSeen += isOld;
        newSeen += isNew;
        needOld = isNew;
        std::vector<std::string> entries = folderEntries(folder);
        EXPECT_EQ(entries.size(), 1u) << "moment " << i << ": left after the next open: " << joined(entries);
    }
    printf("a write of %.3f s killed at %d moments: the old block %d times, the new one %d times\n", length, moments,
           oldSeen, newSeen);
    EXPECT_GT(oldSeen, 0);
    unlink(path.c_str());
    rmdir(folder.c_str());
}

TEST_F(BlockReplace, twoWritersAndAReaderSeeWholeBlocksOnly)
{
    Blocks &bl = blocks();
    std::string folder = scratchFolder("contended");
    std::string path = folder + "/block.blk";
    std::string report;
    ASSERT_TRUE(writeBlock(path, bl.old, &report)) << report;
    pid_t writers[2];
    for (int w = 0; w < 2; w++) {
        writers[w] = fork();
        ASSERT_GE(writers[w], 0);
        if (writers[w] == 0) {
            int failed = 0;
            for (int n = 0; n < 4; n++) {
                std::string why;
                if (!writeBlock(path, w == 0 ? bl.fresh : bl.third, &why)) {
                    failed++;
                    if (why.empty()) _exit(100); // a failure without a report
                }
            }
            _exit(failed);
        }
    }
    int reads = 0, reports = 0, running = 2;
    int seen[3] = {0, 0, 0};
    while (running > 0 || reads < 3) {
        std::string print = readBlock(path, &report);
        reads++;
        if (print.empty()) {
            EXPECT_FALSE(report.empty());
            reports++;
        } else if (print == bl.oldPrint) {
            seen[0]++;
        } else if (print == bl.freshPrint) {
            seen[1]++;
        } else if (print == bl.thirdPrint) {
            seen[2]++;
        } else {
            ADD_FAILURE() << "read " << reads << " is a torn block";
        }
        running = 0;
        for (pid_t &w : writers) {
            int status = 0;
            if (w > 0 && waitpid(w, &status, WNOHANG) == w) {
                EXPECT_TRUE(WIFEXITED(status) && WEXITSTATUS(status) != 100) << "a writer failed without a report";
                EXPECT_TRUE(WIFEXITED(status) && WEXITSTATUS(status) == 0)
                    << "writes that failed (with a report): " << WEXITSTATUS(status);
                w = -1;
            }
            if (w > 0) running++;
        }
    }
    printf("%d reads: old %d, first writer's %d, second writer's %d, reports %d\n", reads, seen[0], seen[1], seen[2],
           reports);
    std::string last = readBlock(path, &report);
    EXPECT_TRUE(last == bl.freshPrint || last == bl.thirdPrint) << "after both writers: " << report;
    EXPECT_EQ(folderEntries(folder).size(), 1u) << joined(folderEntries(folder));
    unlink(path.c_str());
    rmdir(folder.c_str());
}

// ---- node-tree files directly ----

struct TreeFile {
    std::string folder, path;
    explicit TreeFile(const char *stem) : folder(scratchFolder(stem)), path(folder + "/tree.hfa") {}
    ~TreeFile()
    {
        for (const std::string &e : folderEntries(folder)) unlink((folder + "/" + e).c_str());
        rmdir(folder.c_str());
    }
};

// Creates `path` anew with nodes "A" .. holding `value`; closes it unless
// `keepOpen`. Returns the open handle (or null once closed).
Khfa_File *createWith(const std::string &path, int32_t value, int nodes, bool keepOpen, int32_t *closed = nullptr)
{
    Kerr_ErrorReport *err = nullptr;
    Khfa_File *f = khfa_FileCreate(path.c_str(), nullptr, &err, 0);
    EXPECT_NE(f, nullptr) << reportText(err);
    if (!f) return nullptr;
    Kmif_Design *d = testDefineFrames(khfa_FileDictionary(f), nullptr);
    for (int i = 0; i < nodes; i++) {
        TestFrames fd = {value, i};
        std::string name = "N" + std::to_string(i);
        EXPECT_EQ(khfa_ObjectWrite(f, ":", name.c_str(), "TestFrames", KHFA_PLACE_LAST_CHILD, &fd, d, &err), 1)
            << reportText(err);
    }
    if (keepOpen) return f;
    int32_t ok = khfa_FileClose(f, &err);
    if (closed) *closed = ok;
    EXPECT_EQ(ok, 1) << reportText(err);
    kerr_DeleteErrorReportEx(&err);
    return nullptr;
}

// Value of node N0 as read from the file at `path`, -1 when absent.
int32_t storedValue(const std::string &path)
{
    Khfa_File *f = khfa_FileOpen(path.c_str(), "rb", nullptr, nullptr, 0);
    if (!f) return -1;
    Kmif_Design *d = testDefineFrames(khfa_FileDictionary(f), nullptr);
    TestFrames fd = {-1, -1};
    khfa_ObjectRead(f, ":", "N0", 12, &fd, d, nullptr);
    khfa_FileClose(f, nullptr);
    return fd.ImageCount;
}

// A child that creates `path` anew with value `value` and keeps it open
// until told (a byte on its pipe) to close it.
struct HoldingWriter {
    pid_t pid = -1;
    int go = -1, ready = -1;
    HoldingWriter(const std::string &path, int32_t value)
    {
        int toChild[2], toParent[2];
        if (pipe(toChild) != 0 || pipe(toParent) != 0) return;
        pid = fork();
        if (pid == 0) {
            close(toChild[1]);
            close(toParent[0]);
            Khfa_File *f = createWith(path, value, 3, true);
            char c = f ? 1 : 0;
            if (write(toParent[1], &c, 1) != 1 || read(toChild[0], &c, 1) != 1) _exit(2);
            _exit(khfa_FileClose(f, nullptr) == 1 ? 0 : 1);
        }
        close(toChild[0]);
        close(toParent[1]);
        go = toChild[1];
        ready = toParent[0];
        char c = 0;
        if (read(ready, &c, 1) != 1 || c != 1) pid = -1;
    }
    bool finish()
    {
        char c = 1;
        int status = 0;
        bool ok = write(go, &c, 1) == 1 && waitpid(pid, &status, 0) == pid && WIFEXITED(status) &&
                  WEXITSTATUS(status) == 0;
        close(go);
        close(ready);
        return ok;
    }
};

TEST(NodeTreeReplace, theOldFileStaysUntilTheNewOneIsClosed)
{
    TreeFile t("untilclosed");
    createWith(t.path, 1, 3, false);
    HoldingWriter writer(t.path, 2);
    ASSERT_GT(writer.pid, 0);
    // other processes read the old file throughout; opening it leaves the
    // live writer's file alone
    EXPECT_EQ(storedValue(t.path), 1);
    EXPECT_EQ(folderEntries(t.folder).size(), 2u) << joined(folderEntries(t.folder));
    ASSERT_TRUE(writer.finish());
    EXPECT_EQ(storedValue(t.path), 2);
    EXPECT_EQ(folderEntries(t.folder).size(), 1u) << joined(folderEntries(t.folder));
    // in the writing process itself, an open of the path while it is built
    // sees the new contents as they stand
    Khfa_File *f = createWith(t.path, 3, 3, true);
    ASSERT_NE(f, nullptr);
    EXPECT_EQ(storedValue(t.path), 3);
    ASSERT_EQ(khfa_FileClose(f, nullptr), 1);
    EXPECT_EQ(storedValue(t.path), 3);
}

TEST(NodeTreeReplace, aFailedBatchLeavesTheOldFileAndNoLeftover)
{
    TreeFile t("failedbatch");
    createWith(t.path, 1, 2, false);
    Khfa_File *f = createWith(t.path, 2, 2, true);
    ASSERT_NE(f, nullptr);
    Kerr_ErrorReport *err = nullptr;
    ASSERT_EQ(khfa_FileChange(f, &err, KHFA_CHANGE_BATCH, KHFA_BATCH_BEGIN, 0), 1);
    Kmif_Design *d = kmif_FindDesignByName(khfa_FileDictionary(f), "TestFrames", nullptr);
    TestFrames fd = {3, 0};
    EXPECT_EQ(khfa_ObjectWrite(f, ":Missing", "X", "TestFrames", KHFA_PLACE_LAST_CHILD, &fd, d, &err), 0);
    kerr_DeleteErrorReportEx(&err);
    EXPECT_EQ(khfa_FileChange(f, &err, KHFA_CHANGE_BATCH, KHFA_BATCH_END, 0), 0);
    kerr_DeleteErrorReportEx(&err);
    EXPECT_EQ(khfa_FileClose(f, &err), 0);
    EXPECT_NE(reportText(err).find("was not replaced"), std::string::npos) << reportText(err);
    kerr_DeleteErrorReportEx(&err);
    EXPECT_EQ(storedValue(t.path), 1);
    EXPECT_EQ(folderEntries(t.folder).size(), 1u) << joined(folderEntries(t.folder));
}

TEST(NodeTreeReplace, aBatchLeftOpenAtCloseLeavesTheOldFile)
{
    TreeFile t("openbatch");
    createWith(t.path, 1, 2, false);
    Khfa_File *f = createWith(t.path, 2, 2, true);
    ASSERT_NE(f, nullptr);
    Kerr_ErrorReport *err = nullptr;
    ASSERT_EQ(khfa_FileChange(f, &err, KHFA_CHANGE_BATCH, KHFA_BATCH_BEGIN, 0), 1);
    EXPECT_EQ(khfa_FileClose(f, &err), 0);
    // the warning of the discarded batch is kept behind the failure
    ASSERT_NE(err, nullptr);
    EXPECT_EQ(kerr_ErrorReportSeverity(err), 2);
    EXPECT_NE(reportText(err).find("was not ended"), std::string::npos) << reportText(err);
    kerr_DeleteErrorReportEx(&err);
    EXPECT_EQ(storedValue(t.path), 1);
}

// A writer that gives up its new contents part-way (every write of its own
// succeeded) keeps the old file whole: the close of the last handle, here a
// second handle of the same path, removes the new file without a report of
// its own; a file that was never there stays absent.
TEST(NodeTreeReplace, abandonedNewContentsLeaveTheOldFileAndNoLeftover)
{
    TreeFile t("abandoned");
    createWith(t.path, 1, 2, false);
    Khfa_File *f = createWith(t.path, 2, 2, true);
    ASSERT_NE(f, nullptr);
    Kerr_ErrorReport *err = nullptr;
    Khfa_File *second = khfa_FileOpen(t.path.c_str(), "r+b", nullptr, &err, 0);
    ASSERT_NE(second, nullptr) << reportText(err);
    EXPECT_EQ(khfa_FileAbandon(second, &err), 1) << reportText(err);
    EXPECT_EQ(err, nullptr);
    EXPECT_EQ(khfa_FileClose(second, &err), 1) << reportText(err);
    EXPECT_EQ(storedValue(t.path), 2) << "the handles still open see the new contents until the last one closes";
    EXPECT_EQ(khfa_FileClose(f, &err), 1) << reportText(err);
    EXPECT_EQ(err, nullptr) << reportText(err);
    EXPECT_EQ(storedValue(t.path), 1);
    EXPECT_EQ(folderEntries(t.folder).size(), 1u) << joined(folderEntries(t.folder));

    // a batch left open is still reported at the close
    f = createWith(t.path, 3, 2, true);
    ASSERT_NE(f, nullptr);
    ASSERT_EQ(khfa_FileChange(f, &err, KHFA_CHANGE_BATCH, KHFA_BATCH_BEGIN, 0), 1);
    EXPECT_EQ(khfa_FileAbandon(f, &err), 1);
    EXPECT_EQ(khfa_FileClose(f, &err), 0);
    ASSERT_NE(err, nullptr);
    EXPECT_EQ(kerr_ErrorReportSeverity(err), 1);
    EXPECT_NE(reportText(err).find("was not ended"), std::string::npos) << reportText(err);
    kerr_DeleteErrorReportEx(&err);
    EXPECT_EQ(storedValue(t.path), 1);

    // no old file: none is made
    std::string fresh = t.folder + "/fresh.tree";
    f = createWith(fresh, 4, 2, true);
    ASSERT_NE(f, nullptr);
    EXPECT_EQ(khfa_FileAbandon(f, &err), 1);
    EXPECT_EQ(khfa_FileClose(f, &err), 1) << reportText(err);
    EXPECT_NE(access(fresh.c_str(), F_OK), 0);
    EXPECT_EQ(folderEntries(t.folder).size(), 1u) << joined(folderEntries(t.folder));
}

// Only new contents can be abandoned: a file opened for update (its writes
// are applied as they are made) and a null handle are refused.
TEST(NodeTreeReplace, abandoningAFileNotCreatedAnewIsRefused)
{
    TreeFile t("abandonopened");
    createWith(t.path, 1, 2, false);
    Kerr_ErrorReport *err = nullptr;
    Khfa_File *f = khfa_FileOpen(t.path.c_str(), "r+b", nullptr, &err, 0);
    ASSERT_NE(f, nullptr) << reportText(err);
    EXPECT_EQ(khfa_FileAbandon(f, &err), 0);
    ASSERT_NE(err, nullptr);
    EXPECT_STREQ(kerr_ErrorReportFunction(err), "khfa_FileAbandon");
    EXPECT_EQ(kerr_ErrorReportSeverity(err), 2);
    EXPECT_EQ(std::string(kerr_ErrorReportText(err)),
              t.path + " is not being created anew: only new contents can be abandoned");
    kerr_DeleteErrorReportEx(&err);
    EXPECT_EQ(khfa_FileClose(f, &err), 1) << reportText(err);
    EXPECT_EQ(storedValue(t.path), 1);
    EXPECT_EQ(khfa_FileAbandon(nullptr, &err), 0);
    EXPECT_EQ(reportText(err), "No node-tree file | ");
    kerr_DeleteErrorReportEx(&err);
}

TEST(NodeTreeReplace, theNewFileTakesTheModeOfTheOldOne)
{
    TreeFile t("mode");
    createWith(t.path, 1, 1, false);
    mode_t mask = umask(0);
    umask(mask);
    struct stat st;
    ASSERT_EQ(stat(t.path.c_str(), &st), 0);
    EXPECT_EQ(st.st_mode & 07777, 0666 & ~mask) << "a file created where none was";
    for (mode_t mode : {0640, 0604, 0600}) {
        ASSERT_EQ(chmod(t.path.c_str(), mode), 0);
        createWith(t.path, (int32_t)mode, 1, false);
        ASSERT_EQ(stat(t.path.c_str(), &st), 0);
        EXPECT_EQ(st.st_mode & 07777, mode);
        EXPECT_EQ(storedValue(t.path), (int32_t)mode);
    }
}

TEST(NodeTreeReplace, aKilledWritersLeftoverGoesAtTheNextOpenAndALiveWritersStays)
{
    TreeFile t("leftover");
    createWith(t.path, 1, 1, false);
    pid_t child = fork();
    if (child == 0) {
        Khfa_File *f = khfa_FileCreate(t.path.c_str(), nullptr, nullptr, 0);
        Kmif_Design *d = testDefineFrames(khfa_FileDictionary(f), nullptr);
        TestFrames fd = {2, 0};
        khfa_FileChange(f, nullptr, KHFA_CHANGE_BATCH, KHFA_BATCH_BEGIN, 0);
        khfa_ObjectWrite(f, ":", "N0", "TestFrames", KHFA_PLACE_LAST_CHILD, &fd, d, nullptr);
        raise(SIGKILL);
    }
    int status = 0;
    waitpid(child, &status, 0);
    ASSERT_TRUE(WIFSIGNALED(status));
    EXPECT_GE(folderEntries(t.folder).size(), 2u) << "the killed writer left nothing to clean up";
    EXPECT_EQ(storedValue(t.path), 1);
    EXPECT_EQ(folderEntries(t.folder).size(), 1u) << joined(folderEntries(t.folder));

    // A writer killed before its new file took its hidden name leaves the
    // file under the name it was created with (with the writer's process id).
    pid_t gone = fork();
    if (gone == 0) _exit(0);
    waitpid(gone, &status, 0);
    std::string claim = t.folder + "/.khfa-claim-" + std::to_string(gone) + "-0123456789ab";
    FILE *c = fopen(claim.c_str(), "w");
    ASSERT_NE(c, nullptr);
    fclose(c);
    EXPECT_EQ(storedValue(t.path), 1);
    EXPECT_EQ(folderEntries(t.folder).size(), 1u) << joined(folderEntries(t.folder));

}

TEST(NodeTreeReplace, creatingAFileOpenInThisProcessIsRefused)
{
    TreeFile t("twice");
    Khfa_File *f = createWith(t.path, 1, 1, true);
    ASSERT_NE(f, nullptr);
    Kerr_ErrorReport *err = nullptr;
    std::string other = t.folder + "/../" + t.folder.substr(t.folder.rfind('/') + 1) + "/tree.hfa";
    EXPECT_EQ(khfa_FileCreate(other.c_str(), nullptr, &err, 0), nullptr) << "another spelling of the path";
    EXPECT_NE(reportText(err).find("is open"), std::string::npos) << reportText(err);
    kerr_DeleteErrorReportEx(&err);
    EXPECT_EQ(khfa_FileClose(f, nullptr), 1);
    EXPECT_EQ(khfa_FileCreate((t.folder + "/no/such/folder/x.hfa").c_str(), nullptr, &err, 0), nullptr);
    EXPECT_NE(reportText(err).find("x.hfa"), std::string::npos) << reportText(err);
    kerr_DeleteErrorReportEx(&err);
}

} // namespace

namespace {

// Writers that create node-tree files side by side in one folder: each
// create clears the leftovers there, which briefly holds the new claims of
// the others; no create may fail for that.
TEST(CreateBesideOthers, createsInOneFolderByConcurrentProcessesAllSucceed)
{
    std::string folder = scratchFolder("sidebyside");
    const int writers = 3, files = 400;
    pid_t pids[writers];
    for (int w = 0; w < writers; w++) {
        pids[w] = fork();
        ASSERT_GE(pids[w], 0);
        if (pids[w] == 0) {
            int failed = 0;
            for (int n = 0; n < files; n++) {
                std::string path = folder + "/w" + std::to_string(w) + "_" + std::to_string(n % 5) + ".hfa";
                Kerr_ErrorReport *err = nullptr;
                Khfa_File *file = khfa_FileCreate(path.c_str(), nullptr, &err, 0);
                if (!file || !khfa_FileClose(file, &err)) failed++;
                kerr_DeleteErrorReportEx(&err);
            }
            _exit(failed > 100 ? 100 : failed);
        }
    }
    for (pid_t pid : pids) {
        int status = 0;
        ASSERT_EQ(waitpid(pid, &status, 0), pid);
        EXPECT_TRUE(WIFEXITED(status)) << "a writer did not end normally";
        EXPECT_EQ(WEXITSTATUS(status), 0) << "creates that failed in one writer";
    }
    std::vector<std::string> left = folderEntries(folder);
    EXPECT_EQ(left.size(), (size_t)writers * 5) << joined(left);
    for (const std::string &e : left) unlink((folder + "/" + e).c_str());
    rmdir(folder.c_str());
}

} // namespace
