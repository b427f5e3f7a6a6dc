// The tie-point step of rendered blocks at scale: 3 x 6, 6 x 12 and 6 x 20
// images of 600 x 600 pixels and 3 x 6 images of 2400 x 2400 pixels (strips
// flown alternately, 60 % forward and 30 % side overlap, ground pixels of
// about 1 m over terrain with relief), each on one thread and on every core
// (TARVEX_THREADS), beside OpenCV's SIFT (ratio test 0.8, RANSAC
// fundamental matrix at 1 px) on the same neighbouring pairs, on one thread
// and on every core. For each: seconds per pair and per megapixel, median
// and 95th percentile error against the true projections, blunder share
// (> 2 px) and points per pair. The images' pyramid layers and statistics
// are made once before the timed runs; each run then goes through the whole
// matcher (preparation, orientation from measured ties, topology, overlap,
// BaseComputation). Prints the machine's core count and load first, and
// each run's load as it ends (the machine may be shared). The OpenCV side
// is built only where OpenCV is installed.
#include "bench/tie_block.h"
#include "blockkit/automatch/tiematch.h"
#include "demo/synthetic/scene_render.h"
#include "host/hostcore/kerr.h"
#include "host/hostcore/kimg.h"
#include "host/hostcore/kmsc.h"
#include "host/hostcore/kstr.h"

#include <benchmark/benchmark.h>
#include <sys/stat.h>

#include <algorithm>
#include <chrono>
#include <cmath>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <map>
#include <memory>
#include <string>
#include <thread>
#include <vector>

#ifdef KT_HAVE_OPENCV
#include <opencv2/core/utility.hpp>
#endif

namespace {

std::string benchPath(const std::string &leaf)
{
    const char *dir = getenv("TARVEX_TMPDIR");
    std::string d = dir ? dir : "/tmp";
    mkdir(d.c_str(), 0700);
    return d + "/tiestep_bench_" + leaf;
}

void prepare(Scene &s);

/* The block of strips x perStrip images of side pixels, rendered once per
 * process. */
const Scene &scene(int strips, int perStrip, int side)
{
    static std::map<std::vector<int>, std::unique_ptr<Scene>> made;
    std::unique_ptr<Scene> &slot = made[{strips, perStrip, side}];
    if (slot) return *slot;
    slot.reset(new Scene());
    Scene &s = *slot;
    const std::string tag = std::to_string(strips) + "x" + std::to_string(perStrip) + "x" + std::to_string(side);
    sceneMake(s, strips, perStrip, side, benchPath(tag + "_"));
    for (int i = 0; i < (int)s.block.cameras.size(); i++)
        for (int j = i + 1; j < (int)s.block.cameras.size(); j++) s.pairs += blockAdjacent(s.block, i, j);
    prepare(s);
    return s;
}

void report(benchmark::State &state, const Scene &s, const Quality &q, double seconds, int threads)
{
    std::vector<double> e = q.errors;
    std::sort(e.begin(), e.end());
    const double megapixels = s.block.cameras.size() * (double)s.side * s.side / 1e6;
    state.counters["images"] = (double)s.block.cameras.size();
    state.counters["threads"] = threads;
    state.counters["s_per_pair"] = seconds / std::max(s.pairs, 1);
    state.counters["s_per_Mpx"] = seconds / megapixels;
    state.counters["median_px"] = e.empty() ? NAN : e[e.size() / 2];
    state.counters["p95_px"] = e.empty() ? NAN : e[std::min(e.size() - 1, (size_t)(0.95 * e.size()))];
    state.counters["blunder_pct"] =
        e.empty() ? NAN : 100.0 * (double)std::count_if(e.begin(), e.end(), [](double v) { return v > 2; }) / e.size();
    state.counters["points_per_pair"] = (double)e.size() / std::max(s.pairs, 1);
    double load[1] = {NAN};
    getloadavg(load, 1);
    state.counters["load"] = load[0]; /* the machine's one-minute load as the run ends */
    if (q.failed) state.SkipWithError("the run failed");
}

int allThreads()
{
    const unsigned n = std::thread::hardware_concurrency();
    return n ? (int)n : 1;
}

/* Pyramid layers and statistics of the block's images, stored in the files
 * before any timed run. */
void prepare(Scene &s)
{
    TieMatchParameters settings;
    std::vector<TieMatchImage> images;
    blockMatcherInput(s.block, 25, images, settings);
    Kerr_ErrorReport *err = nullptr;
    SetInitPa(&settings);
    EnsurePyramidAndStatis(images.data(), &settings, nullptr, &err);
    if (err) {
        fprintf(stderr, "preparation failed: %s\n", kerr_ErrorReportText(err));
        exit(1);
    }
    tieImagesFree(images);
}

/* Arguments: strips, images per strip, side, threads (0: every core). */
void BM_TieStep(benchmark::State &state)
{
    const Scene &s = scene((int)state.range(0), (int)state.range(1), (int)state.range(2));
    const int threads = state.range(3) ? (int)state.range(3) : allThreads();
    setenv("TARVEX_THREADS", std::to_string(threads).c_str(), 1);
    double seconds = 0;
    const Quality q = timedRuns(state, [&] { return runMatcher(s); }, &seconds);
    unsetenv("TARVEX_THREADS");
    report(state, s, q, seconds, threads);
}

#ifdef KT_HAVE_OPENCV

void BM_Sift(benchmark::State &state)
{
    const Scene &s = scene((int)state.range(0), (int)state.range(1), (int)state.range(2));
    const int threads = state.range(3) ? (int)state.range(3) : allThreads();
    const int before = cv::getNumThreads();
    cv::setNumThreads(threads);
    double seconds = 0;
    const Quality q = timedRuns(state, [&] { return runOpenCv(s, true); }, &seconds);
    cv::setNumThreads(before);
    report(state, s, q, seconds, threads);
}
#endif

void blocks(benchmark::internal::Benchmark *b)
{
    for (const std::vector<int64_t> &block :
         std::vector<std::vector<int64_t>>{{3, 6, 600}, {6, 12, 600}, {6, 20, 600}, {3, 6, 2400}})
        for (int64_t threads : {1, 0}) b->Args({block[0], block[1], block[2], threads});
}

BENCHMARK(BM_TieStep)->Apply(blocks)->Unit(benchmark::kMillisecond)->Iterations(1);
#ifdef KT_HAVE_OPENCV
BENCHMARK(BM_Sift)->Apply(blocks)->Unit(benchmark::kMillisecond)->Iterations(1);
#endif

} // namespace

int main(int argc, char **argv)
{
    double load[3] = {NAN, NAN, NAN};
    getloadavg(load, 3);
    printf("cores: %d, load: %.2f %.2f %.2f\n", allThreads(), load[0], load[1], load[2]);
    benchmark::Initialize(&argc, argv);
    if (benchmark::ReportUnrecognizedArguments(argc, argv)) return 1;
    benchmark::RunSpecifiedBenchmarks();
    benchmark::Shutdown();
    return 0;
}
