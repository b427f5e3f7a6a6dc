// Automatic tie points on a rendered block of 2 strips x 3 images of
// 1200 x 1200 pixels (flown alternately, about 1 m ground pixels over
// terrain with relief): the whole run of the matcher (preparation,
// orientation from measured ties, topology, overlap, BaseComputation) beside
// OpenCV's SIFT and ORB (ratio test 0.8, RANSAC fundamental matrix at 1 px)
// on the same neighbouring pairs. For each: time per megapixel of the block,
// median and 95th percentile error against the true projections, blunder
// share (> 2 px) and points per pair. And chip reads of 15 x 15 pixels at
// 5 000 places of one image with and without the layer's tile cache: blocks
// fetched and time. The OpenCV side is built only where OpenCV is installed.
#include "bench/tie_block.h"
#include "blockkit/automatch/tiematch.h"
#include "demo/synthetic/scene_render.h"
#include "host/hostcore/kerr.h"
#include "host/hostcore/kimg.h"
#include "host/hostcore/kimg_testctl.h"
#include "host/hostcore/kint.h"
#include "host/hostcore/kmsc.h"
#include "host/hostcore/kstr.h"

#include <benchmark/benchmark.h>
#include <sys/stat.h>

#include <algorithm>
#include <chrono>
#include <cmath>
#include <cstdio>
#include <cstring>
#include <map>
#include <string>
#include <vector>

#ifdef KT_HAVE_OPENCV
#include <opencv2/calib3d.hpp>
#include <opencv2/features2d.hpp>
#include <opencv2/imgcodecs.hpp>
#endif

namespace {

const int strips = 2, perStrip = 3, side = 1200;

std::string benchPath(const std::string &leaf)
{
    const char *dir = getenv("TARVEX_TMPDIR");
    std::string d = dir ? dir : "/tmp";
    mkdir(d.c_str(), 0700);
    return d + "/tiematch_bench_" + leaf;
}

const Scene &scene()
{
    static Scene s;
    if (!s.block.cameras.empty()) return s;
    sceneMake(s, strips, perStrip, side, benchPath(""));
    return s;
}

void report(benchmark::State &state, const Quality &q, double seconds)
{
    std::vector<double> e = q.errors;
    std::sort(e.begin(), e.end());
    const double megapixels = strips * perStrip * (double)side * side / 1e6;
    state.counters["s_per_Mpx"] = seconds / megapixels;
    state.counters["median_px"] = e.empty() ? NAN : e[e.size() / 2];
    state.counters["p95_px"] = e.empty() ? NAN : e[std::min(e.size() - 1, (size_t)(0.95 * e.size()))];
    state.counters["blunder_pct"] =
        e.empty() ? NAN : 100.0 * (double)std::count_if(e.begin(), e.end(), [](double v) { return v > 2; }) / e.size();
    state.counters["points_per_pair"] = q.seen.empty() ? 0 : (double)e.size() / q.seen.size();
}

void BM_MatcherWholeRun(benchmark::State &state)
{
    const Scene &s = scene();
    double seconds = 0;
    const Quality q = timedRuns(state, [&] { return runMatcher(s); }, &seconds);
    report(state, q, seconds);
}
BENCHMARK(BM_MatcherWholeRun)->Unit(benchmark::kMillisecond)->Iterations(1);

#ifdef KT_HAVE_OPENCV

void BM_OpenCvSift(benchmark::State &state)
{
    const Scene &s = scene();
    double seconds = 0;
    const Quality q = timedRuns(state, [&] { return runOpenCv(s, true); }, &seconds);
    report(state, q, seconds);
}
BENCHMARK(BM_OpenCvSift)->Unit(benchmark::kMillisecond)->Iterations(1);

void BM_OpenCvOrb(benchmark::State &state)
{
    const Scene &s = scene();
    double seconds = 0;
    const Quality q = timedRuns(state, [&] { return runOpenCv(s, false); }, &seconds);
    report(state, q, seconds);
}
BENCHMARK(BM_OpenCvOrb)->Unit(benchmark::kMillisecond)->Iterations(1);
#endif

/* 5 000 chips of 15 x 15 pixels at seeded places of one image; argument 1
 * with the tile cache, 0 without. */
void BM_ChipReads(benchmark::State &state)
{
    const Scene &s = scene();
    const bool cached = state.range(0) != 0;
    ktc_ImageCacheLimitSet(cached ? -1 : 0);
    Kerr_ErrorReport *err = nullptr;
    Kstr_StringList *names = kimg_LayerGetNames(s.block.files[0].c_str(), kint_GetInit(), &err);
    Kimg_Layer *layer = names ? kimg_LayerOpen(names->strings[0], kint_GetInit(), &err, 0) : nullptr;
    Kimg_PixelRect *rect = kimg_PixelRectCreate(15, 15, KPIX_U8, &err);
    if (err || !layer || !rect) {
        state.SkipWithError("cannot open the image");
        kerr_DeleteErrorReportEx(&err);
        return;
    }
    int64_t fetched = 0, reads = 0;
    for (auto _ : state) {
        const int64_t before = ktc_ImageBlocksRead();
        uint64_t x = 12345;
        for (int k = 0; k < 5000; k++) {
            x = x * 6364136223846793005ull + 1442695040888963407ull;
            kimg_LayerRead(layer, (int32_t)((x >> 20) % (side - 15)), (int32_t)((x >> 40) % (side - 15)), 15, 15, rect,
                           &err);
            reads++;
        }
        fetched += ktc_ImageBlocksRead() - before;
    }
    state.counters["blocks_per_chip"] = (double)fetched / (double)reads;
    state.counters["chips_per_s"] = benchmark::Counter((double)reads, benchmark::Counter::kIsRate);
    kerr_DeleteErrorReportEx(&err);
    kimg_PixelRectDelete(rect, nullptr);
    kimg_LayerClose(layer, nullptr);
    kstr_StringListDelete(names);
    ktc_ImageCacheLimitSet(-1);
}
BENCHMARK(BM_ChipReads)->Arg(1)->Arg(0)->Unit(benchmark::kMillisecond);

} // namespace

BENCHMARK_MAIN();
