// Node-tree files: writing and reading 100,000 small designed objects in
// one file, beside plain SQLite inserts and selects of the same bytes as raw
// blobs in one table of a file made the same way.
//
// Each iteration times our calls and the reference on the same input: the
// reported time is ours; the counters give both times per iteration and the
// ratio ours / reference. Our writes go as one batch of children of one node
// (first child, then next sibling each time), as a block file writes its
// ground points; the reference inserts the MIF bytes of each object in one
// transaction. Reads fetch each object by parent path and name and decode
// it; the reference selects each blob by row id and copies it.
#include "host/hostcore/khfa.h"
#include "host/hostcore/kmif.h"
#include "host/hostcore/kmsc.h"
#include "bench/mif_records.h"

#include <benchmark/benchmark.h>
#include <sqlite3.h>

#include <chrono>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <string>
#include <unistd.h>
#include <vector>

namespace {

const int kObjects = 100000;

std::string benchPath(const char *stem)
{
    const char *dir = getenv("TARVEX_TMPDIR");
    return std::string(dir && *dir ? dir : "/tmp") + "/" + stem + "_" + std::to_string(getpid()) + ".db";
}

Measurement measurement(int i) { return {i, 0.5 * i, 1024.0 - i, 1, 1, 1, {0.5f, 0.25f, 1.0f}, 1e-3 * i, -1e-3, i % 2, 0, nullptr}; }

// Our file: 100,000 children of ":Points", written in one batch.
void writeOurs(const std::string &path)
{
    Khfa_File *file = khfa_FileCreate(path.c_str(), nullptr, nullptr, 0);
    Kmif_Design *design = defineMeasurement(khfa_FileDictionary(file));
    Measurement m = measurement(0);
    khfa_ObjectWrite(file, ":", "Points", "ImagePoint", KHFA_PLACE_LAST_CHILD, &m, design, nullptr);
    khfa_FileChange(file, nullptr, KHFA_CHANGE_BATCH, KHFA_BATCH_BEGIN, 0);
    for (int i = 0; i < kObjects; i++) {
        char name[32];
        snprintf(name, sizeof name, "ImagePoint%d", i);
        m = measurement(i);
        if (!khfa_ObjectWrite(file, nullptr, name, "ImagePoint", i == 0 ? KHFA_PLACE_FIRST_CHILD : KHFA_PLACE_NEXT_SIBLING,
                              &m, design, nullptr))
            abort();
    }
    if (!khfa_FileChange(file, nullptr, KHFA_CHANGE_BATCH, KHFA_BATCH_END, 0)) abort();
    khfa_FileClose(file, nullptr);
}

// The reference: the same MIF bytes as raw blobs in one transaction.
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

std::vector<std::vector<uint8_t>> referenceBlobs()
{
    Kmif_Dictionary *dict = kmif_DictionaryCreate(nullptr);
    Kmif_Design *design = defineMeasurement(dict);
    std::vector<std::vector<uint8_t>> blobs;
    for (int i = 0; i < kObjects; i++) {
        Measurement m = measurement(i);
        std::vector<uint8_t> b((size_t)kmif_ObjectSize(&m, design, nullptr));
        kmif_ConvertToMIF(0, &m, design, b.data(), nullptr);
        blobs.push_back(b);
    }
    kmif_DictionaryDestroy(dict, nullptr);
    return blobs;
}

void report(benchmark::State &state, double ours, double reference)
{
    double n = (double)state.iterations();
    state.counters["ours_ms"] = 1e3 * ours / n;
    state.counters["sqlite_ms"] = 1e3 * reference / n;
    state.counters["ratio"] = reference > 0 ? ours / reference : 0;
    state.counters["objects"] = kObjects;
    state.SetItemsProcessed((int64_t)kObjects * state.iterations());
}

void BM_NodeTreeWrite100k(benchmark::State &state)
{
    std::string ours = benchPath("nodetree_bench_ours"), plain = benchPath("nodetree_bench_sqlite");
    std::vector<std::vector<uint8_t>> blobs = referenceBlobs();
    double oursTime = 0, referenceTime = 0;
    for (auto _ : state) {
        auto t0 = Clock::now();
        writeOurs(ours);
        auto t1 = Clock::now();
        writeReference(plain, blobs);
        auto t2 = Clock::now();
        state.SetIterationTime(seconds(t0, t1));
        oursTime += seconds(t0, t1);
        referenceTime += seconds(t1, t2);
    }
    report(state, oursTime, referenceTime);
    unlink(ours.c_str());
    unlink(plain.c_str());
}

void BM_NodeTreeRead100k(benchmark::State &state)
{
    std::string ours = benchPath("nodetree_bench_ours"), plain = benchPath("nodetree_bench_sqlite");
    writeOurs(ours);
    writeReference(plain, referenceBlobs());
    double oursTime = 0, referenceTime = 0;
    std::vector<uint8_t> copy(256);
    for (auto _ : state) {
        auto t0 = Clock::now();
        Khfa_File *file = khfa_FileOpen(ours.c_str(), "rb", nullptr, nullptr, 0);
        Kmif_Design *design = kmif_FindDesignByName(khfa_FileDictionary(file), "ImagePoint", nullptr);
        double sum = 0;
        for (int i = 0; i < kObjects; i++) {
            char name[32];
            snprintf(name, sizeof name, "ImagePoint%d", i);
            Measurement m;
            if (!khfa_ObjectRead(file, ":Points", name, 12, &m, design, nullptr)) abort();
            sum += m.ImageX;
        }
        khfa_FileClose(file, nullptr);
        auto t1 = Clock::now();
        sqlite3 *db = nullptr;
        sqlite3_open_v2(plain.c_str(), &db, SQLITE_OPEN_READONLY, nullptr);
        sqlite3_stmt *s = nullptr;
        sqlite3_prepare_v2(db, "SELECT data FROM blobs WHERE id = ?1", -1, &s, nullptr);
        for (int i = 1; i <= kObjects; i++) {
            sqlite3_bind_int64(s, 1, i);
            if (sqlite3_step(s) != SQLITE_ROW) abort();
            memcpy(copy.data(), sqlite3_column_blob(s, 0), (size_t)sqlite3_column_bytes(s, 0));
            sqlite3_reset(s);
        }
        sqlite3_finalize(s);
        sqlite3_close(db);
        auto t2 = Clock::now();
        benchmark::DoNotOptimize(sum);
        benchmark::DoNotOptimize(copy.data());
        state.SetIterationTime(seconds(t0, t1));
        oursTime += seconds(t0, t1);
        referenceTime += seconds(t1, t2);
    }
    report(state, oursTime, referenceTime);
    unlink(ours.c_str());
    unlink(plain.c_str());
}

BENCHMARK(BM_NodeTreeWrite100k)->UseManualTime()->Unit(benchmark::kMillisecond)->Iterations(3);
BENCHMARK(BM_NodeTreeRead100k)->UseManualTime()->Unit(benchmark::kMillisecond)->Iterations(3);

}  // namespace

BENCHMARK_MAIN();
