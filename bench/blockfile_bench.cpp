// Block file: writing and reading a block of 1,000 images and 20,000 ground
// points with 5 measurements each (100,000 measurement nodes), beside a
// reference that stores and fetches the very same node bytes (every node's
// MIF form, taken from the written block file) as raw SQLite blobs in one
// transaction. Reports both times, their ratio (wall clock, and CPU time of
// the thread), the node count and the two file sizes.
//
// The block's model is the "File Model" test plug-in, found in the build
// tree beside this executable (../testplugins/blockkit_core/).
#include "blockkit/core/blockfile.h"
#include "blockkit/core/building.h"
#include "host/hostcore/kmsc.h"

#include <benchmark/benchmark.h>
#include <sqlite3.h>

#include <chrono>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <ctime>
#include <limits.h>
#include <string>
#include <sys/stat.h>
#include <unistd.h>
#include <vector>

namespace {

const int kImages = 1000;
const int kPoints = 20000;
const int kMeasurements = 5;

using Clock = std::chrono::steady_clock;
double seconds(Clock::time_point a, Clock::time_point b) { return std::chrono::duration<double>(b - a).count(); }

/* CPU time of this thread: on a machine shared with other work, the wall
 * clock of either side carries the others' load; the CPU ratio does not
 * (it leaves out waits for the disk, which the wall clock shows). */
double cpuSeconds()
{
    struct timespec t;
    clock_gettime(CLOCK_THREAD_CPUTIME_ID, &t);
    return t.tv_sec + 1e-9 * t.tv_nsec;
}

std::string benchPath(const char *stem)
{
    const char *dir = getenv("TARVEX_TMPDIR");
    return std::string(dir && *dir ? dir : "/tmp") + "/" + stem + "_" + std::to_string(getpid()) + ".blk";
}

double fileBytes(const std::string &path)
{
    struct stat st;
    return stat(path.c_str(), &st) == 0 ? (double)st.st_size : 0.0;
}

/* Puts the test plug-in folder of the build tree on the search list; false
 * when it is not there. */
bool usePlugin()
{
    char exe[PATH_MAX];
    ssize_t n = readlink("/proc/self/exe", exe, sizeof exe - 1);
    if (n <= 0) return false;
    exe[n] = 0;
    std::string dir(exe);
    dir = dir.substr(0, dir.rfind('/')) + "/../testplugins/blockkit_core";
    std::string plugin = dir + "/filemodel.dll";
    if (access(plugin.c_str(), R_OK) != 0) return false;
    /* a folder of its own, so that the other test plug-ins stay out */
    const char *tmp = getenv("TARVEX_TMPDIR");
    std::string own = std::string(tmp && *tmp ? tmp : "/tmp") + "/blockfile_bench_plugins_" + std::to_string(getpid());
    mkdir(own.c_str(), 0700);
    std::string link = own + "/filemodel.dll";
    unlink(link.c_str());
    if (symlink(plugin.c_str(), link.c_str()) != 0) return false;
    setenv("TARVEX_BLOCKMODEL_INTERFACES_PATH", own.c_str(), 1);
    return true;
}

/* The benchmark's block, built once in code. */
BlockData *theBlock()
{
    static BlockData *block = nullptr;
    if (block || !usePlugin()) return block;
    block = kpho_BlockInit(benchPath("blockfile_bench").c_str(), "meters", "meters", "degrees", nullptr, "File Model",
                           nullptr, nullptr);
    if (!block) return nullptr;
    for (int i = 0; i < kImages; i++) {
        std::string name = "/no/such/folder/image" + std::to_string(i) + ".img";
        ExternalFrameData f;
        memset(&f, 0, sizeof f);
        f.XPrincipal = 10000;
        f.YPrincipal = 10000;
        f.ImageFileName = name.c_str();
        f.Affine[1] = 0.1;
        f.Exterior[0] = 500.0 * (i % 40);
        f.Exterior[1] = 800.0 * (i / 40);
        f.Exterior[2] = 120.0;
        kpho_BlockImageAdd(block, &f, i, 0, nullptr);
    }
    for (int p = 0; p < kPoints; p++) {
        GroundPoint *g = kpho_ReferencePointNew(p, 0.37 * p, 1.13 * p, 100.0 + (p % 17), TRUE, TRUE, TRUE, GCP_NONE,
                                                GCP_TIE, p % 10 == 0 ? "control" : nullptr, nullptr);
        for (int k = 0; k < kMeasurements; k++)
            kpho_ReferencePointAddImageCoords(g, 0.25 * (p % 4000) + k, 0.5 * (p % 3000) - k, (p + k) % kImages,
                                              nullptr);
        kpho_BlockAddReferencePoint(block, g, nullptr);
    }
    return block;
}

/* Every node's stored bytes of a written file, in node order. */
std::vector<std::vector<uint8_t>> nodeBytes(const std::string &path)
{
    std::vector<std::vector<uint8_t>> out;
    sqlite3 *db = nullptr;
    sqlite3_open_v2(path.c_str(), &db, SQLITE_OPEN_READONLY, nullptr);
    sqlite3_stmt *s = nullptr;
    sqlite3_prepare_v2(db, "SELECT data FROM khfa_node WHERE data IS NOT NULL ORDER BY id", -1, &s, nullptr);
    while (sqlite3_step(s) == SQLITE_ROW) {
        const uint8_t *p = (const uint8_t *)sqlite3_column_blob(s, 0);
        out.emplace_back(p, p + sqlite3_column_bytes(s, 0));
    }
    sqlite3_finalize(s);
    sqlite3_close(db);
    return out;
}

void writeReference(const std::string &path, const std::vector<std::vector<uint8_t>> &blobs)
{
    unlink(path.c_str());
    sqlite3 *db = nullptr;
    sqlite3_open_v2(path.c_str(), &db, SQLITE_OPEN_READWRITE | SQLITE_OPEN_CREATE, nullptr);
    sqlite3_exec(db, "CREATE TABLE blobs(id INTEGER PRIMARY KEY, data BLOB NOT NULL)", nullptr, nullptr, nullptr);
    sqlite3_exec(db, "BEGIN IMMEDIATE", nullptr, nullptr, nullptr);
    sqlite3_stmt *s = nullptr;
    sqlite3_prepare_v2(db, "INSERT INTO blobs(data) VALUES (?1)", -1, &s, nullptr);
    for (const std::vector<uint8_t> &b : blobs) {
        sqlite3_bind_blob(s, 1, b.data(), (int)b.size(), SQLITE_STATIC);
        if (sqlite3_step(s) != SQLITE_DONE) abort();
        sqlite3_reset(s);
    }
    sqlite3_finalize(s);
    sqlite3_exec(db, "COMMIT", nullptr, nullptr, nullptr);
    sqlite3_close(db);
}

size_t readReference(const std::string &path)
{
    size_t bytes = 0;
    sqlite3 *db = nullptr;
    sqlite3_open_v2(path.c_str(), &db, SQLITE_OPEN_READONLY, nullptr);
    sqlite3_stmt *s = nullptr;
    sqlite3_prepare_v2(db, "SELECT data FROM blobs ORDER BY id", -1, &s, nullptr);
    std::vector<uint8_t> copy;
    while (sqlite3_step(s) == SQLITE_ROW) {
        const uint8_t *p = (const uint8_t *)sqlite3_column_blob(s, 0);
        copy.assign(p, p + sqlite3_column_bytes(s, 0));
        bytes += copy.size();
    }
    sqlite3_finalize(s);
    sqlite3_close(db);
    return bytes;
}

void report(benchmark::State &state, double ours, double reference, double oursCpu, double referenceCpu,
            const std::string &file, const std::string &refFile, size_t nodes)
{
    double n = (double)state.iterations();
    state.counters["ours_ms"] = 1e3 * ours / n;
    state.counters["sqlite_ms"] = 1e3 * reference / n;
    state.counters["ratio"] = reference > 0 ? ours / reference : 0;
    state.counters["cpu_ratio"] = referenceCpu > 0 ? oursCpu / referenceCpu : 0;
    state.counters["nodes"] = (double)nodes;
    state.counters["file_MB"] = fileBytes(file) / 1e6;
    state.counters["sqlite_file_MB"] = fileBytes(refFile) / 1e6;
}

void BM_BlockFileWrite(benchmark::State &state)
{
    BlockData *block = theBlock();
    if (!block) {
        state.SkipWithError("the File Model test plug-in is not in the build tree");
        return;
    }
    std::string file = benchPath("blockfile_bench"), plain = benchPath("blockfile_bench_sqlite");
    double ours = 0, reference = 0, oursCpu = 0, referenceCpu = 0;
    size_t nodes = 0;
    for (auto _ : state) {
        Kerr_ErrorReport *err = nullptr;
        double c0 = cpuSeconds();
        auto t0 = Clock::now();
        kpho_BlockDataWrite(file.c_str(), block, &err);
        auto t1 = Clock::now();
        double c1 = cpuSeconds();
        if (err) {
            kerr_DeleteErrorReportEx(&err);
            state.SkipWithError("the block write failed");
            return;
        }
        std::vector<std::vector<uint8_t>> blobs = nodeBytes(file);
        nodes = blobs.size();
        double c2 = cpuSeconds();
        auto t2 = Clock::now();
        writeReference(plain, blobs);
        auto t3 = Clock::now();
        double c3 = cpuSeconds();
        ours += seconds(t0, t1);
        reference += seconds(t2, t3);
        oursCpu += c1 - c0;
        referenceCpu += c3 - c2;
        state.SetIterationTime(seconds(t0, t1));
    }
    report(state, ours, reference, oursCpu, referenceCpu, file, plain, nodes);
}

void BM_BlockFileRead(benchmark::State &state)
{
    BlockData *block = theBlock();
    if (!block) {
        state.SkipWithError("the File Model test plug-in is not in the build tree");
        return;
    }
    std::string file = benchPath("blockfile_bench"), plain = benchPath("blockfile_bench_sqlite");
    kpho_BlockDataWrite(file.c_str(), block, nullptr);
    std::vector<std::vector<uint8_t>> blobs = nodeBytes(file);
    writeReference(plain, blobs);
    double ours = 0, reference = 0, oursCpu = 0, referenceCpu = 0;
    for (auto _ : state) {
        BlockData *b = kpho_BlockDataCreate(nullptr);
        Kerr_ErrorReport *err = nullptr;
        double c0 = cpuSeconds();
        auto t0 = Clock::now();
        kpho_BlockDataRead(file.c_str(), b, &err);
        auto t1 = Clock::now();
        double c1 = cpuSeconds();
        bool ok = !err && b->PointCount == kPoints && b->ImageCount == kImages;
        kerr_DeleteErrorReportEx(&err);
        kpho_BlockDataFree(b, nullptr);
        if (!ok) {
            state.SkipWithError("the block read failed");
            return;
        }
        double c2 = cpuSeconds();
        auto t2 = Clock::now();
        benchmark::DoNotOptimize(readReference(plain));
        auto t3 = Clock::now();
        double c3 = cpuSeconds();
        ours += seconds(t0, t1);
        reference += seconds(t2, t3);
        oursCpu += c1 - c0;
        referenceCpu += c3 - c2;
        state.SetIterationTime(seconds(t0, t1));
    }
    report(state, ours, reference, oursCpu, referenceCpu, file, plain, blobs.size());
}

} // namespace

BENCHMARK(BM_BlockFileWrite)->UseManualTime()->Unit(benchmark::kMillisecond)->Iterations(3);
BENCHMARK(BM_BlockFileRead)->UseManualTime()->Unit(benchmark::kMillisecond)->Iterations(3);

BENCHMARK_MAIN();
