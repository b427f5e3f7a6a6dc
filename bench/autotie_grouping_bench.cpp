// Hand-over of the tie-point matcher's result: grouping the observations of
// 100 images with 500 numbered features each (every point on four
// consecutive images, point numbers and feature order shuffled, a fifth
// of unnumbered features besides) into observations by point, through
// SetResultAndWarning's id table, beside the plain scan that looks for each
// point's observation on every later image by walking that image's staged
// list. Both sides stage the features themselves and write the same order;
// the results are compared once before timing. Reports both times per run,
// their ratio and the observation and point counts.
#include "camera/model/autotie.h"

#include "host/hostcore/kmsc.h"
#include "host/hostcore/kstr.h"

#include <benchmark/benchmark.h>

#include <algorithm>
#include <chrono>
#include <cstring>
#include <numeric>
#include <random>
#include <string>
#include <vector>

namespace {

const int kImages = 100;
const int kPerStart = 125; /* points that start on each image */
const int kSpan = 4;       /* images each point is seen on */
const int kLoose = 100;    /* unnumbered features per image */

using Clock = std::chrono::steady_clock;
double seconds(Clock::time_point a, Clock::time_point b) { return std::chrono::duration<double>(b - a).count(); }

struct Feature {
    int32_t point;
    float x, y;
};

/* The matcher's level-0 result per image, and its counts. */
struct Result {
    std::vector<std::vector<Feature>> images;
    int32_t observations = 0, points = 0;
};

Result resultMake()
{
    std::mt19937 gen(17);
    std::uniform_real_distribution<float> pixel(0.0f, 4000.0f);
    Result r;
    r.images.resize(kImages);
    int32_t starts = kImages - kSpan + 1;
    r.points = starts * kPerStart;
    std::vector<int32_t> number((size_t)r.points);
    std::iota(number.begin(), number.end(), 1);
    std::shuffle(number.begin(), number.end(), gen);
    for (int32_t s = 0; s < starts; s++)
        for (int32_t q = 0; q < kPerStart; q++)
            for (int32_t k = 0; k < kSpan; k++) {
                r.images[(size_t)(s + k)].push_back({number[(size_t)(s * kPerStart + q)], pixel(gen), pixel(gen)});
                r.observations++;
            }
    for (auto &features : r.images) {
        for (int32_t k = 0; k < kLoose; k++) features.push_back({0, pixel(gen), pixel(gen)});
        std::shuffle(features.begin(), features.end(), gen);
    }
    return r;
}

/* The matcher's image array of the result, as SetResultAndWarning takes
 * it (and frees its buffers). */
TieMatchImage *arrayMake(const Result &r, TieMatchParameters *p)
{
    size_t n = r.images.size();
    TieMatchImage *images = (TieMatchImage *)kmsc_HeapMalloc(n * sizeof(TieMatchImage));
    memset(images, 0, n * sizeof(TieMatchImage));
    memset(p, 0, sizeof *p);
    p->ImageCount = (int16_t)n;
    p->LevelCount = 1;
    p->ObservationCount = r.observations;
    p->UniquePointCount = r.points;
    for (size_t i = 0; i < n; i++) {
        TieMatchImage *t = &images[i];
        std::string name = "/data/block/img" + std::to_string(i) + ".tif";
        t->FileName = kstr_Duplicate(name.c_str());
        t->BlockIndex = (int32_t)i;
        for (int j = 0; j < TIEMATCH_SLOTS; j++) t->Neighbour[j] = -1;
        size_t k = r.images[i].size();
        t->FeatureCount[0] = (int32_t)k;
        t->Features[0] = (TieFeature *)kmsc_HeapMalloc((k + 1) * sizeof(TieFeature));
        memset(t->Features[0], 0, (k + 1) * sizeof(TieFeature));
        t->PointIds = (int32_t *)kmsc_HeapMalloc((k + 1) * sizeof(int32_t));
        t->PointIds[0] = 0;
        for (size_t b = 0; b < k; b++) {
            t->Features[0][b + 1].X = r.images[i][b].x;
            t->Features[0][b + 1].Y = r.images[i][b].y;
            t->PointIds[b + 1] = r.images[i][b].point;
        }
    }
    return images;
}

struct Grouped {
    std::vector<AutoTieCoord> coords;
    std::vector<int32_t> index;
};

/* The reference: stage every numbered level-0 feature per image, then for
 * each image but the last and each of its staged entries still positive,
 * start a group and walk every later image's staged list for the first
 * entry of the same number, negating it so that it starts no group. */
void scanGroup(const TieMatchImage *images, int32_t n, Grouped *out)
{
    std::vector<int32_t> start((size_t)n + 1);
    std::vector<Feature> staged;
    for (int32_t i = 0; i < n; i++) {
        start[(size_t)i] = (int32_t)staged.size();
        for (int32_t b = 1; b <= images[i].FeatureCount[0]; b++)
            if (images[i].PointIds[b] != 0)
                staged.push_back({images[i].PointIds[b], images[i].Features[0][b].X, images[i].Features[0][b].Y});
    }
    start[(size_t)n] = (int32_t)staged.size();
    out->coords.clear();
    out->index.clear();
    for (int32_t i = 0; i + 1 < n; i++)
        for (int32_t e = start[(size_t)i]; e < start[(size_t)i + 1]; e++) {
            Feature &f = staged[(size_t)e];
            if (f.point <= 0) continue;
            out->index.push_back((int32_t)out->coords.size());
            out->coords.push_back({images[i].BlockIndex, f.x - 0.5f, f.y - 0.5f});
            for (int32_t c = i + 1; c < n; c++)
                for (int32_t g = start[(size_t)c]; g < start[(size_t)c + 1]; g++) {
                    Feature &h = staged[(size_t)g];
                    if (h.point != f.point) continue;
                    h.point = -h.point;
                    out->coords.push_back({images[c].BlockIndex, h.x - 0.5f, h.y - 0.5f});
                    break;
                }
        }
    out->index.push_back((int32_t)out->coords.size());
}

FrameModelInfo *modelMake()
{
    FrameModelInfo *m = (FrameModelInfo *)kmsc_HeapMalloc(sizeof(FrameModelInfo));
    if (m) memset(m, 0, sizeof *m);
    return m;
}

void modelFree(FrameModelInfo *m)
{
    if (!m) return;
    kmsc_HeapFree(m->AutoTieCoords);
    kmsc_HeapFree(m->UniqueTieIndex);
    kmsc_HeapFree(m);
}

/* Runs SetResultAndWarning on a fresh array of the result; false on a
 * report. */
bool idTableGroup(FrameModelInfo *m, const Result &r, double *elapsed)
{
    TieMatchParameters p;
    TieMatchImage *images = arrayMake(r, &p);
    Kerr_ErrorReport *err = nullptr;
    auto t0 = Clock::now();
    SetResultAndWarning(m, images, &p, &err);
    auto t1 = Clock::now();
    bool ok = err == nullptr;
    kerr_DeleteErrorReportEx(&err);
    TieImagesFree(images, &p);
    if (elapsed) *elapsed = seconds(t0, t1);
    return ok;
}

bool sameGrouping(const FrameModelInfo *m, const Grouped &g)
{
    if (m->AutoTiePts != (int32_t)g.coords.size() || m->UniqueTiePts + 1 != (int32_t)g.index.size()) return false;
    for (size_t k = 0; k < g.coords.size(); k++) {
        const AutoTieCoord &a = m->AutoTieCoords[k], &b = g.coords[k];
        if (a.Image != b.Image || a.X != b.X || a.Y != b.Y) return false;
    }
    return std::equal(g.index.begin(), g.index.end(), m->UniqueTieIndex);
}

void BM_TieGrouping(benchmark::State &state)
{
    Result r = resultMake();
    FrameModelInfo *m = modelMake();
    TieMatchParameters p;
    TieMatchImage *reference = arrayMake(r, &p);
    Grouped g;
    if (!m || !idTableGroup(m, r, nullptr)) {
        state.SkipWithError("SetResultAndWarning failed");
    } else {
        scanGroup(reference, p.ImageCount, &g);
        if (!sameGrouping(m, g) || m->AutoTiePts != r.observations || m->UniqueTiePts != r.points)
            state.SkipWithError("the id table and the scan group differently");
    }
    double ours = 0, scan = 0;
    for (auto _ : state) {
        if (!m) break;
        double elapsed = 0;
        if (!idTableGroup(m, r, &elapsed)) {
            state.SkipWithError("SetResultAndWarning failed");
            break;
        }
        auto t0 = Clock::now();
        scanGroup(reference, p.ImageCount, &g);
        auto t1 = Clock::now();
        benchmark::DoNotOptimize(g.coords.data());
        ours += elapsed;
        scan += seconds(t0, t1);
        state.SetIterationTime(elapsed);
    }
    double n = state.iterations() > 0 ? (double)state.iterations() : 1.0;
    state.counters["ours_ms"] = 1e3 * ours / n;
    state.counters["scan_ms"] = 1e3 * scan / n;
    state.counters["ratio"] = scan > 0 ? ours / scan : 0;
    state.counters["observations"] = r.observations;
    state.counters["points"] = r.points;
    TieImagesFree(reference, &p);
    modelFree(m);
}

} // namespace

BENCHMARK(BM_TieGrouping)->UseManualTime()->Unit(benchmark::kMillisecond)->Iterations(3);

BENCHMARK_MAIN();
