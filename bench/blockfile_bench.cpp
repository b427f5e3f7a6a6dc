// Block file: writing and reading a block of 1,000 images and 20,000 ground
// points with 5 measurements each (100,000 measurement nodes), beside two
// references in one run: "sqlite" stores and fetches the very same node
// bytes (every node's MIF form, taken from the written block file) as raw
// SQLite blobs in one transaction; "same_rows" writes and reads the file's
// own tables, indexes and rows (see writeSameRows). Reports the times, the
// ratios to each (wall clock, and CPU time of the thread), the node count
// and the file sizes.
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

/*
 * The second reference, "same rows": the block file's own tables, indexes
 * and rows (every column of every node and design row, taken from the
 * written file), written by prepared inserts in one transaction with the
 * settings a node-tree file is built with (exclusive lock, journal in
 * memory, no sync until the end, then one fsync of the finished file), and
 * read back whole, every column of every row in id order. The first
 * reference above stores only the node bytes, in a table without the name
 * index and the order index the file keeps, and commits with SQLite's
 * default journal and syncs.
 */
struct Row {
    int64_t id, parent, position;
    bool hasParent, hasData;
    std::string name, type;
    std::vector<uint8_t> data;
};
struct FileCopy {
    std::vector<std::string> schema; /* CREATE statements, in file order */
    std::vector<std::pair<std::string, std::vector<uint8_t>>> designs;
    std::vector<Row> nodes;
    int pageSize = 0;
};

FileCopy fileCopy(const std::string &path)
{
    FileCopy c;
    sqlite3 *db = nullptr;
    sqlite3_open_v2(path.c_str(), &db, SQLITE_OPEN_READONLY, nullptr);
    sqlite3_stmt *s = nullptr;
    sqlite3_prepare_v2(db, "SELECT sql FROM sqlite_master WHERE sql IS NOT NULL ORDER BY rowid", -1, &s, nullptr);
    while (sqlite3_step(s) == SQLITE_ROW) c.schema.push_back((const char *)sqlite3_column_text(s, 0));
    sqlite3_finalize(s);
    sqlite3_prepare_v2(db, "PRAGMA page_size", -1, &s, nullptr);
    if (sqlite3_step(s) == SQLITE_ROW) c.pageSize = sqlite3_column_int(s, 0);
    sqlite3_finalize(s);
    sqlite3_prepare_v2(db, "SELECT name, definition FROM khfa_design ORDER BY rowid", -1, &s, nullptr);
    while (sqlite3_step(s) == SQLITE_ROW) {
        const uint8_t *p = (const uint8_t *)sqlite3_column_blob(s, 1);
        c.designs.emplace_back((const char *)sqlite3_column_text(s, 0),
                               std::vector<uint8_t>(p, p + sqlite3_column_bytes(s, 1)));
    }
    sqlite3_finalize(s);
    sqlite3_prepare_v2(db, "SELECT id, parent, position, name, type, data FROM khfa_node ORDER BY id", -1, &s,
                       nullptr);
    while (sqlite3_step(s) == SQLITE_ROW) {
        Row r;
        r.id = sqlite3_column_int64(s, 0);
        r.hasParent = sqlite3_column_type(s, 1) != SQLITE_NULL;
        r.parent = sqlite3_column_int64(s, 1);
        r.position = sqlite3_column_int64(s, 2);
        r.name = (const char *)sqlite3_column_text(s, 3);
        r.type = (const char *)sqlite3_column_text(s, 4);
        r.hasData = sqlite3_column_type(s, 5) != SQLITE_NULL;
        const uint8_t *p = (const uint8_t *)sqlite3_column_blob(s, 5);
        if (r.hasData) r.data.assign(p, p + sqlite3_column_bytes(s, 5));
        c.nodes.push_back(std::move(r));
    }
    sqlite3_finalize(s);
    sqlite3_close(db);
    return c;
}

void writeSameRows(const std::string &path, const FileCopy &c)
{
    unlink(path.c_str());
    sqlite3 *db = nullptr;
    sqlite3_open_v2(path.c_str(), &db, SQLITE_OPEN_READWRITE | SQLITE_OPEN_CREATE, nullptr);
    std::string setup = "PRAGMA page_size = " + std::to_string(c.pageSize) +
                        "; PRAGMA locking_mode = EXCLUSIVE; PRAGMA journal_mode = MEMORY; PRAGMA synchronous = OFF;";
    sqlite3_exec(db, setup.c_str(), nullptr, nullptr, nullptr);
    sqlite3_exec(db, "BEGIN IMMEDIATE", nullptr, nullptr, nullptr);
    for (const std::string &sql : c.schema)
        if (sqlite3_exec(db, sql.c_str(), nullptr, nullptr, nullptr) != SQLITE_OK) abort();
    sqlite3_stmt *d = nullptr, *s = nullptr;
    sqlite3_prepare_v2(db, "INSERT INTO khfa_design(name, definition) VALUES (?1, ?2)", -1, &d, nullptr);
    for (const auto &design : c.designs) {
        sqlite3_bind_text(d, 1, design.first.c_str(), -1, SQLITE_STATIC);
        sqlite3_bind_blob(d, 2, design.second.data(), (int)design.second.size(), SQLITE_STATIC);
        if (sqlite3_step(d) != SQLITE_DONE) abort();
        sqlite3_reset(d);
    }
    sqlite3_prepare_v2(db, "INSERT INTO khfa_node(id, parent, position, name, type, data) VALUES (?1, ?2, ?3, ?4, ?5, ?6)",
                       -1, &s, nullptr);
    for (const Row &r : c.nodes) {
        sqlite3_bind_int64(s, 1, r.id);
        if (r.hasParent) sqlite3_bind_int64(s, 2, r.parent);
        else sqlite3_bind_null(s, 2);
        sqlite3_bind_int64(s, 3, r.position);
        sqlite3_bind_text(s, 4, r.name.c_str(), (int)r.name.size(), SQLITE_STATIC);
        sqlite3_bind_text(s, 5, r.type.c_str(), (int)r.type.size(), SQLITE_STATIC);
        if (r.hasData) sqlite3_bind_blob(s, 6, r.data.data(), (int)r.data.size(), SQLITE_STATIC);
        else sqlite3_bind_null(s, 6);
        if (sqlite3_step(s) != SQLITE_DONE) abort();
        sqlite3_reset(s);
    }
    sqlite3_finalize(d);
    sqlite3_finalize(s);
    sqlite3_exec(db, "COMMIT", nullptr, nullptr, nullptr);
    sqlite3_close(db);
    FILE *f = fopen(path.c_str(), "rb+");
    if (f) {
        fsync(fileno(f));
        fclose(f);
    }
}

size_t readSameRows(const std::string &path)
{
    size_t bytes = 0;
    sqlite3 *db = nullptr;
    sqlite3_open_v2(path.c_str(), &db, SQLITE_OPEN_READONLY, nullptr);
    sqlite3_stmt *s = nullptr;
    sqlite3_prepare_v2(db, "SELECT id, parent, position, name, type, data FROM khfa_node ORDER BY id", -1, &s,
                       nullptr);
    Row r;
    while (sqlite3_step(s) == SQLITE_ROW) {
        r.id = sqlite3_column_int64(s, 0);
        r.hasParent = sqlite3_column_type(s, 1) != SQLITE_NULL;
        r.parent = sqlite3_column_int64(s, 1);
        r.position = sqlite3_column_int64(s, 2);
        r.name.assign((const char *)sqlite3_column_text(s, 3), (size_t)sqlite3_column_bytes(s, 3));
        r.type.assign((const char *)sqlite3_column_text(s, 4), (size_t)sqlite3_column_bytes(s, 4));
        const uint8_t *p = (const uint8_t *)sqlite3_column_blob(s, 5);
        r.data.assign(p, p + sqlite3_column_bytes(s, 5));
        bytes += r.data.size() + r.name.size() + r.type.size();
    }
    sqlite3_finalize(s);
    sqlite3_close(db);
    return bytes;
}

void report(benchmark::State &state, double ours, double reference, double oursCpu, double referenceCpu,
            double same, double sameCpu, const std::string &file, const std::string &refFile,
            const std::string &sameFile, size_t nodes)
{
    double n = (double)state.iterations();
    state.counters["ours_ms"] = 1e3 * ours / n;
    /* the first reference: node bytes only */
    state.counters["sqlite_ms"] = 1e3 * reference / n;
    state.counters["ratio"] = reference > 0 ? ours / reference : 0;
    state.counters["cpu_ratio"] = referenceCpu > 0 ? oursCpu / referenceCpu : 0;
    /* the second: the file's own rows, tables and indexes */
    state.counters["same_rows_ms"] = 1e3 * same / n;
    state.counters["same_rows_ratio"] = same > 0 ? ours / same : 0;
    state.counters["same_rows_cpu_ratio"] = sameCpu > 0 ? oursCpu / sameCpu : 0;
    state.counters["nodes"] = (double)nodes;
    state.counters["file_MB"] = fileBytes(file) / 1e6;
    state.counters["sqlite_file_MB"] = fileBytes(refFile) / 1e6;
    state.counters["same_rows_file_MB"] = fileBytes(sameFile) / 1e6;
}

void BM_BlockFileWrite(benchmark::State &state)
{
    BlockData *block = theBlock();
    if (!block) {
        state.SkipWithError("the File Model test plug-in is not in the build tree");
        return;
    }
    std::string file = benchPath("blockfile_bench"), plain = benchPath("blockfile_bench_sqlite");
    std::string sameFile = benchPath("blockfile_bench_same_rows");
    double ours = 0, reference = 0, oursCpu = 0, referenceCpu = 0, same = 0, sameCpu = 0;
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
        FileCopy copy = fileCopy(file);
        double c4 = cpuSeconds();
        auto t4 = Clock::now();
        writeSameRows(sameFile, copy);
        auto t5 = Clock::now();
        double c5 = cpuSeconds();
        ours += seconds(t0, t1);
        reference += seconds(t2, t3);
        same += seconds(t4, t5);
        oursCpu += c1 - c0;
        referenceCpu += c3 - c2;
        sameCpu += c5 - c4;
        state.SetIterationTime(seconds(t0, t1));
    }
    report(state, ours, reference, oursCpu, referenceCpu, same, sameCpu, file, plain, sameFile, nodes);
    unlink(sameFile.c_str());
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
    std::string sameFile = benchPath("blockfile_bench_same_rows");
    writeSameRows(sameFile, fileCopy(file));
    double ours = 0, reference = 0, oursCpu = 0, referenceCpu = 0, same = 0, sameCpu = 0;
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
        double c4 = cpuSeconds();
        auto t4 = Clock::now();
        benchmark::DoNotOptimize(readSameRows(sameFile));
        auto t5 = Clock::now();
        double c5 = cpuSeconds();
        ours += seconds(t0, t1);
        reference += seconds(t2, t3);
        same += seconds(t4, t5);
        oursCpu += c1 - c0;
        referenceCpu += c3 - c2;
        sameCpu += c5 - c4;
        state.SetIterationTime(seconds(t0, t1));
    }
    report(state, ours, reference, oursCpu, referenceCpu, same, sameCpu, file, plain, sameFile, blobs.size());
    unlink(sameFile.c_str());
}

} // namespace

BENCHMARK(BM_BlockFileWrite)->UseManualTime()->Unit(benchmark::kMillisecond)->Iterations(3);
BENCHMARK(BM_BlockFileRead)->UseManualTime()->Unit(benchmark::kMillisecond)->Iterations(3);

BENCHMARK_MAIN();
