/*
 * The self-calibrating bundle adjustment on generated aerial blocks of
 * 2 x 5, 4 x 10, 8 x 20, 16 x 40, 32 x 80 and 64 x 160 images with 30 tie
 * point positions per image
 * (0.25 pixel of image noise, block-ordered for a narrow band), each with
 * and without the accuracy computation. Each case reports the adjustment's
 * time in all and per iteration (the total over the iterations; without
 * accuracy it is the iterations' own time), its iterations, the peak of heap bytes it held above what was
 * live before the call, and its standard error; beside it, for the blocks
 * small enough for a dense solve (at most 2000 unknowns), the dense
 * Gauss-Newton reference on the same block, its time and the ratio
 * (adjustment / reference; below 1 is faster).
 *
 * A second series holds the strips at 4 and doubles only the images per
 * strip (4 x 10 to 4 x 160), so that the band stays the same and the growth
 * with the number of images alone shows: every case prints its peak heap per
 * image, and this series also the peak added per image added since the
 * previous, smaller case of the same kind (about constant when the peak is
 * linear in the images).
 *
 * The 16 x 40, 32 x 80 and 64 x 160 blocks run at one thread and at all
 * the machine's cores (TARVEX_THREADS for the one, unset for the other);
 * the others at all cores. The core count and the machine's load at the
 * start are printed first: other work on the machine slows the runs at
 * all cores most.
 *
 * Blocks come from the synthetic block library; the dense reference is the
 * test support file, built into this executable. Heap bytes are counted by
 * wrapping the C allocator of this process.
 */
#include <benchmark/benchmark.h>

#include <malloc.h>
#include <stdio.h>
#include <stdlib.h>
#include <unistd.h>

#include <atomic>
#include <chrono>
#include <string>
#include <thread>

#include "bench/machine_main.h"
#include "demo/synthetic/block_generator.h"
#include "camera/triangulation/tests/support/reference_bundle.cpp"
#include "camera/triangulation/tri_pool.h"
#include "camera/triangulation/tri_selfbundle.h"
#include "host/hostcore/kerr.h"
#include "host/hostcore/kfio.h"

/* ---- heap byte counting: the process's malloc family, forwarded to glibc ---- */

extern "C" {
void *__libc_malloc(size_t);
void *__libc_calloc(size_t, size_t);
void *__libc_realloc(void *, size_t);
void __libc_free(void *);
void *__libc_memalign(size_t, size_t);
}

namespace {
std::atomic<int64_t> liveBytes{0};
std::atomic<int64_t> peakBytes{0};

void noteAdded(void *p)
{
    if (!p)
        return;
    int64_t now = liveBytes.fetch_add((int64_t)malloc_usable_size(p)) + (int64_t)malloc_usable_size(p);
    int64_t peak = peakBytes.load();
    while (now > peak && !peakBytes.compare_exchange_weak(peak, now)) {
    }
}

void noteRemoved(void *p)
{
    if (p)
        liveBytes.fetch_sub((int64_t)malloc_usable_size(p));
}
} // namespace

extern "C" {
void *malloc(size_t n)
{
    void *p = __libc_malloc(n);
    noteAdded(p);
    return p;
}
void *calloc(size_t a, size_t b)
{
    void *p = __libc_calloc(a, b);
    noteAdded(p);
    return p;
}
void *realloc(void *old, size_t n)
{
    noteRemoved(old);
    void *p = __libc_realloc(old, n);
    if (p)
        noteAdded(p);
    else if (old && n)
        noteAdded(old); /* failed: the old block stays */
    return p;
}
void free(void *p)
{
    noteRemoved(p);
    __libc_free(p);
}
void *memalign(size_t align, size_t n)
{
    void *p = __libc_memalign(align, n);
    noteAdded(p);
    return p;
}
void *aligned_alloc(size_t align, size_t n)
{
    return memalign(align, n);
}
int posix_memalign(void **out, size_t align, size_t n)
{
    void *p = memalign(align, n);
    if (!p)
        return 12; /* ENOMEM */
    *out = p;
    return 0;
}
}

namespace {

double seconds(std::chrono::steady_clock::time_point a, std::chrono::steady_clock::time_point b)
{
    return std::chrono::duration<double>(b - a).count();
}

BlockSpec benchSpec(int strips, int perStrip)
{
    BlockSpec s;
    s.seed = 3;
    s.strips = strips;
    s.imagesPerStrip = perStrip;
    s.tieGrid = 3; /* 5 x 6 standard positions: 30 tie points per image */
    s.imageNoisePx = 0.25;
    s.checkPoints = 10;
    s.convergenceLimit = 1e-4f;
    s.maxIterations = 20;
    return s;
}

/* Last "the no. of iteration =" of the report. */
int lastIteration(const std::string &path)
{
    FILE *f = fopen(path.c_str(), "r");
    if (!f)
        return 0;
    char line[1024];
    int last = 0;
    while (fgets(line, sizeof line, f)) {
        const char *p = strstr(line, "the no. of iteration =");
        if (p)
            last = atoi(p + strlen("the no. of iteration ="));
    }
    fclose(f);
    return last;
}

/* Runs one case and sets its counters; returns the peak heap bytes, or -1
 * when the case was skipped. */
int64_t runSelfBundleCase(benchmark::State &state)
{
    const int strips = (int)state.range(0), perStrip = (int)state.range(1);
    BlockSpec spec = benchSpec(strips, perStrip);
    spec.computeAccuracy = (int16_t)state.range(2);
    const int threads = (int)state.range(3);
    if (threads > 0)
        setenv("TARVEX_THREADS", std::to_string(threads).c_str(), 1);
    else
        unsetenv("TARVEX_THREADS");
    const char *dir = getenv("TARVEX_TMPDIR");
    const std::string path = std::string(dir && *dir ? dir : "/tmp") + "/selfbundle_bench_" + std::to_string(getpid()) + ".txt";
    double total = 0, sigma = 0;
    int iterations = 0, runs = 0, notConverged = 0;
    int64_t peak = 0;
    int32_t unknowns = 0, band = 0, points = 0, observations = 0, denseUnknowns = 0;
    for (auto _ : state) {
        state.PauseTiming();
        BlockTruth truth;
        const char *why = nullptr;
        TriangulationData *data = generateBlock(spec, &truth, &why);
        if (!data) {
            state.SkipWithError(why ? why : "block not generated");
            return -1;
        }
        Kerr_ErrorReport *err = nullptr;
        Kfio_Stream *report = kfio_Open(path.c_str(), "w", &err);
        if (!report) {
            kerr_DeleteErrorReportEx(&err);
            freeGeneratedBlock(data);
            state.SkipWithError("report file could not be opened");
            return -1;
        }
        const TriangulationHeader *h = data->Header;
        unknowns = 6 * h->ImageCount;
        denseUnknowns = 6 * h->ImageCount + 3 * h->PointCount;
        band = h->BandWidth;
        points = h->PointCount;
        observations = h->ObservationCount;
        const int64_t before = liveBytes.load();
        peakBytes.store(before);
        state.ResumeTiming();

        auto t0 = std::chrono::steady_clock::now();
        SelfBundle(data, report, &err);
        auto t1 = std::chrono::steady_clock::now();

        state.PauseTiming();
        peak = std::max(peak, peakBytes.load() - before);
        kfio_Close(report, nullptr);
        if (err) {
            std::string text = kerr_ErrorReportText(err) ? kerr_ErrorReportText(err) : "SelfBundle failed";
            kerr_DeleteErrorReportEx(&err);
            freeGeneratedBlock(data);
            state.SkipWithError(text.c_str());
            return -1;
        }
        total += seconds(t0, t1);
        iterations += lastIteration(path);
        sigma = h->StandardError;
        notConverged += h->NotConverged;
        ++runs;
        freeGeneratedBlock(data);
        state.ResumeTiming();
    }
    unlink(path.c_str());
    const double perRun = runs ? total / runs : 0, its = runs ? (double)iterations / runs : 0;
    state.counters["threads"] = TriPoolThreads();
    unsetenv("TARVEX_THREADS");
    state.counters["images"] = strips * perStrip;
    state.counters["band_images"] = band;
    state.counters["orientation_unknowns"] = unknowns;
    state.counters["points"] = points;
    state.counters["observations"] = observations;
    state.counters["iterations"] = its;
    state.counters["s_total"] = perRun;
    state.counters["s_per_iteration"] = its > 0 ? perRun / its : 0;
    state.counters["peak_MiB"] = peak / 1048576.0;
    state.counters["peak_KiB_per_image"] = peak / 1024.0 / (strips * perStrip);
    state.counters["sigma0_px"] = sigma;
    state.counters["not_converged"] = notConverged;

    /* The dense reference beside it, once, where it fits. */
    if (denseUnknowns > 2000)
        return peak;
    BlockTruth truth;
    TriangulationData *data = generateBlock(spec, &truth, nullptr);
    if (!data)
        return peak;
    {
        auto t0 = std::chrono::steady_clock::now();
        ReferenceResult ref = referenceBundle(data);
        auto t1 = std::chrono::steady_clock::now();
        double rs = seconds(t0, t1);
        state.counters["ref_s_total"] = rs;
        state.counters["ref_iterations"] = ref.iterations;
        state.counters["ref_sigma0_px"] = ref.sigma0Mm / data->Header->PixelSize;
        state.counters["ratio"] = rs > 0 ? perRun / rs : 0;
    }
    freeGeneratedBlock(data);
    return peak;
}

void BM_SelfBundle(benchmark::State &state)
{
    runSelfBundleCase(state);
}

/* The fixed-strip series: beside the counters of every case, the peak added
 * per image added since the previous case with the same strips and
 * accuracy setting (cases run in the order registered). */
void BM_SelfBundleFixedStrips(benchmark::State &state)
{
    static int64_t previousPeak[2] = {-1, -1};
    static int64_t previousImages[2] = {0, 0};
    static int64_t previousStrips[2] = {0, 0};
    const int64_t strips = state.range(0), images = state.range(0) * state.range(1);
    const int accuracy = state.range(2) ? 1 : 0;
    const int64_t peak = runSelfBundleCase(state);
    if (peak >= 0 && previousPeak[accuracy] >= 0 && previousStrips[accuracy] == strips && images > previousImages[accuracy])
        state.counters["peak_KiB_per_added_image"] =
            (double)(peak - previousPeak[accuracy]) / 1024.0 / (double)(images - previousImages[accuracy]);
    previousPeak[accuracy] = peak;
    previousImages[accuracy] = images;
    previousStrips[accuracy] = strips;
}

} // namespace

/* Arguments: strips, images per strip, accuracy computed (the full inverse
 * and the accuracy sections; without it the time is that of the iterations
 * and the plain report), threads (0: all cores). */
BENCHMARK(BM_SelfBundle)
    ->ArgNames({"strips", "images", "accuracy", "threads"})
    ->Args({2, 5, 0, 0})
    ->Args({2, 5, 1, 0})
    ->Args({4, 10, 0, 0})
    ->Args({4, 10, 1, 0})
    ->Iterations(3)
    ->Unit(benchmark::kMillisecond);
BENCHMARK(BM_SelfBundle)
    ->ArgNames({"strips", "images", "accuracy", "threads"})
    ->Args({8, 20, 0, 0})
    ->Args({8, 20, 1, 0})
    ->Args({16, 40, 0, 1})
    ->Args({16, 40, 0, 0})
    ->Args({16, 40, 1, 1})
    ->Args({16, 40, 1, 0})
    ->Iterations(1)
    ->Unit(benchmark::kMillisecond);
BENCHMARK(BM_SelfBundle)
    ->ArgNames({"strips", "images", "accuracy", "threads"})
    ->Args({32, 80, 0, 1})
    ->Args({32, 80, 0, 0})
    ->Args({32, 80, 1, 1})
    ->Args({32, 80, 1, 0})
    ->Args({64, 160, 0, 1})
    ->Args({64, 160, 0, 0})
    ->Args({64, 160, 1, 1})
    ->Args({64, 160, 1, 0})
    ->Iterations(1)
    ->Unit(benchmark::kMillisecond);

/* The same four strips throughout; only the images per strip grow. */
BENCHMARK(BM_SelfBundleFixedStrips)
    ->ArgNames({"strips", "images", "accuracy", "threads"})
    ->Args({4, 10, 0, 0})
    ->Args({4, 10, 1, 0})
    ->Args({4, 20, 0, 0})
    ->Args({4, 20, 1, 0})
    ->Iterations(3)
    ->Unit(benchmark::kMillisecond);
BENCHMARK(BM_SelfBundleFixedStrips)
    ->ArgNames({"strips", "images", "accuracy", "threads"})
    ->Args({4, 40, 0, 0})
    ->Args({4, 40, 1, 0})
    ->Args({4, 80, 0, 0})
    ->Args({4, 80, 1, 0})
    ->Args({4, 160, 0, 0})
    ->Args({4, 160, 1, 0})
    ->Iterations(1)
    ->Unit(benchmark::kMillisecond);

int main(int argc, char **argv) { return benchMachineMain(argc, argv); }
