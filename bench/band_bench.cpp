/*
 * Band factorisation and solution of the reduced normal equations in band
 * storage (Resolve1DBandStored + Solution1DBandStored, the routines the
 * adjustments use) on one thread and on all the machine's cores, beside
 * OpenBLAS's dpbtrf + dpbtrs held to one thread and given all the cores, on
 * the same symmetric positive definite band matrices, in one run. OpenBLAS
 * is loaded at run time by path (the program prints the file it loaded and
 * the machine's core count); without it only our side runs. Band storage of
 * a band without border is LAPACK's lower band storage with ldab = bw, so
 * each factors a copy of the very array ours does.
 *
 * Each case reports the wall times of ours and of OpenBLAS at 1 and at all
 * threads (the mean of the runs, and the best run: on a machine others use
 * the best is the one least disturbed), the ratios (ours / theirs; below 1 is faster), our speed-up from
 * 1 to all threads, the multiply-adds of the factorisation (n bw^2 / 2) and
 * the largest relative difference of the solutions. On a machine that
 * others use at the same time the figures at all threads say little: the
 * program prints the load average before and after.
 */
#include "camera/triangulation/tri_band.h"

#include <benchmark/benchmark.h>

#include <dlfcn.h>

#include <algorithm>
#include <chrono>
#include <cmath>
#include <cstdio>
#include <cstdlib>
#include <random>
#include <string>
#include <thread>
#include <vector>

namespace {

typedef void (*PbtrfFn)(const char *, const int *, const int *, double *, const int *, int *, size_t);
typedef void (*PbtrsFn)(const char *, const int *, const int *, const int *, const double *, const int *, double *,
                        const int *, int *, size_t);
typedef void (*SetThreadsFn)(int);

struct OpenBlas {
    std::string path;
    PbtrfFn pbtrf = nullptr;
    PbtrsFn pbtrs = nullptr;
    SetThreadsFn setThreads = nullptr;
};

OpenBlas openblas;
int cores = 1;

void printLoad(const char *when)
{
    FILE *f = fopen("/proc/loadavg", "r");
    char text[128] = "unknown";
    if (f) {
        if (!fgets(text, sizeof text, f)) snprintf(text, sizeof text, "unknown\n");
        fclose(f);
    }
    printf("load average %s: %s", when, text);
    fflush(stdout);
}

void loadLibraries()
{
    static bool done = false;
    if (done) return;
    done = true;
    const unsigned hw = std::thread::hardware_concurrency();
    cores = hw ? (int)hw : 1;
    const char *ob = "/usr/lib/x86_64-linux-gnu/openblas-pthread/libopenblas.so.0";
    void *h = dlopen(ob, RTLD_NOW | RTLD_LOCAL | RTLD_DEEPBIND);
    if (h) {
        openblas.pbtrf = (PbtrfFn)dlsym(h, "dpbtrf_");
        openblas.pbtrs = (PbtrsFn)dlsym(h, "dpbtrs_");
        openblas.setThreads = (SetThreadsFn)dlsym(h, "openblas_set_num_threads");
        typedef char *(*Config)(void);
        Config config = (Config)dlsym(h, "openblas_get_config");
        openblas.path = std::string(ob) + (config ? std::string(" (") + config() + ")" : std::string());
        /* without the thread setting neither figure would be what it says */
        if (!openblas.pbtrf || !openblas.pbtrs || !openblas.setThreads) openblas.pbtrf = nullptr;
    }
    printf("cores: %d\n", cores);
    printf("OpenBLAS: %s\n", openblas.pbtrf ? openblas.path.c_str() : "not found");
    printLoad("at the start");
    std::atexit([] { printLoad("at the end"); });
}

/* Band storage of a random SPD band matrix: a[i * bw + (j - i)] = A(i, j). */
std::vector<double> randomBand(int n, int bw, uint32_t seed)
{
    std::mt19937 rng(seed);
    std::uniform_real_distribution<double> U(-1.0, 1.0);
    std::vector<double> band((size_t)n * bw, 0.0);
    std::vector<double> rowSum(n, 0.0);
    for (int i = 0; i < n; i++)
        for (int d = 1; d < bw && i + d < n; d++) {
            double v = U(rng);
            band[(size_t)i * bw + d] = v;
            rowSum[i] += fabs(v);
            rowSum[i + d] += fabs(v);
        }
    for (int i = 0; i < n; i++) band[(size_t)i * bw] = rowSum[i] + 1.0;
    return band;
}

double seconds(std::chrono::steady_clock::time_point a, std::chrono::steady_clock::time_point b)
{
    return std::chrono::duration<double>(b - a).count();
}

/* Ours on `threads` threads: factor and solve of a copy; seconds. */
double runOurs(int threads, const std::vector<double> &band, const std::vector<double> &rhs,
               const std::vector<int32_t> &index, int n, int bw, std::vector<double> &a, std::vector<double> &r,
               benchmark::State &state)
{
    setenv("TARVEX_THREADS", std::to_string(threads).c_str(), 1);
    a = band;
    r = rhs;
    auto t0 = std::chrono::steady_clock::now();
    int rc = Resolve1DBandStored(a.data(), index.data(), bw, 0, 0, n);
    if (rc == 0) rc = Solution1DBandStored(a.data(), index.data(), bw, 0, 0, n, r.data());
    auto t1 = std::chrono::steady_clock::now();
    unsetenv("TARVEX_THREADS");
    if (rc != 0) state.SkipWithError("band solver failed");
    return seconds(t0, t1);
}

/* OpenBLAS on `threads` threads: factor and solve of a copy; seconds, and
 * the largest relative difference to `ours`. */
double runOpenBlas(int threads, const std::vector<double> &band, const std::vector<double> &rhs, int n, int bw,
                   const std::vector<double> &ours, double *maxDiff, benchmark::State &state)
{
    openblas.setThreads(threads);
    std::vector<double> ab = band, x = rhs;
    const int kd = bw - 1, ldab = bw, nrhs = 1;
    int info = 0;
    auto t0 = std::chrono::steady_clock::now();
    openblas.pbtrf("L", &n, &kd, ab.data(), &ldab, &info, 1);
    if (info == 0) openblas.pbtrs("L", &n, &kd, &nrhs, ab.data(), &ldab, x.data(), &n, &info, 1);
    auto t1 = std::chrono::steady_clock::now();
    if (info != 0) state.SkipWithError("OpenBLAS failed");
    for (int i = 0; i < n; i++) *maxDiff = std::max(*maxDiff, fabs(ours[i] - x[i]) / (1.0 + fabs(x[i])));
    return seconds(t0, t1);
}

void BM_BandFactorSolve(benchmark::State &state)
{
    loadLibraries();
    const int n = (int)state.range(0), bw = (int)state.range(1);
    const std::vector<double> band = randomBand(n, bw, 17u);
    std::vector<double> rhs(n);
    for (int i = 0; i < n; i++) rhs[i] = std::sin(0.37 * i) + 0.5;
    std::vector<int32_t> index(n);
    const int64_t size = BandStorageIndexFill(index.data(), bw, 0, n);
    if (size != (int64_t)band.size()) {
        state.SkipWithError("band storage size");
        return;
    }
    std::vector<double> a(band.size()), r(n), rAll(n);

    double ours1 = 0.0, oursAll = 0.0, ob1 = 0.0, obAll = 0.0, diff = 0.0, diffThreads = 0.0;
    double best[4] = {1e30, 1e30, 1e30, 1e30}; /* ours 1, ours all, OpenBLAS 1, all */
    int64_t runs = 0;
    for (auto _ : state) {
        const double o1 = runOurs(1, band, rhs, index, n, bw, a, r, state);
        ours1 += o1;
        const double t = runOurs(cores, band, rhs, index, n, bw, a, rAll, state);
        oursAll += t;
        best[0] = std::min(best[0], o1);
        best[1] = std::min(best[1], t);
        state.SetIterationTime(t);
        for (int i = 0; i < n; i++) diffThreads = std::max(diffThreads, fabs(r[i] - rAll[i]));
        if (openblas.pbtrf) {
            const double b1 = runOpenBlas(1, band, rhs, n, bw, r, &diff, state);
            const double bAll = runOpenBlas(cores, band, rhs, n, bw, r, &diff, state);
            ob1 += b1;
            obAll += bAll;
            best[2] = std::min(best[2], b1);
            best[3] = std::min(best[3], bAll);
        }
        runs++;
        benchmark::DoNotOptimize(r.data());
    }
    const double k = 1e3 / (double)runs;
    state.counters["cores"] = cores;
    state.counters["madds_factor"] = 0.5 * (double)n * bw * bw;
    state.counters["ours1_ms"] = k * ours1;
    state.counters["ours_all_ms"] = k * oursAll;
    state.counters["speedup_ours"] = oursAll > 0 ? ours1 / oursAll : 0.0;
    state.counters["ours1_best_ms"] = 1e3 * best[0];
    state.counters["ours_all_best_ms"] = 1e3 * best[1];
    /* not a tolerance: the solutions at 1 and at all threads are the same bits */
    state.counters["diff_threads"] = diffThreads;
    if (openblas.pbtrf) {
        state.counters["openblas1_ms"] = k * ob1;
        state.counters["openblas_all_ms"] = k * obAll;
        state.counters["ratio_all_openblas1"] = ob1 > 0 ? oursAll / ob1 : 0.0;
        state.counters["ratio_all_openblas_all"] = obAll > 0 ? oursAll / obAll : 0.0;
        state.counters["ratio_1_openblas1"] = ob1 > 0 ? ours1 / ob1 : 0.0;
        state.counters["diff_openblas"] = diff;
        state.counters["openblas1_best_ms"] = 1e3 * best[2];
        state.counters["openblas_all_best_ms"] = 1e3 * best[3];
    }
}

void cases(benchmark::internal::Benchmark *b)
{
    for (int bw : {60, 200, 300, 600}) b->Args({10000, bw});
}

BENCHMARK(BM_BandFactorSolve)->Apply(cases)->UseManualTime()->Unit(benchmark::kMillisecond)->MinTime(0.5);

/* Band (and border) storage of a random SPD matrix with m border columns. */
std::vector<double> randomBordered(int n, int bw, int m, const std::vector<int32_t> &index, int64_t size, uint32_t seed)
{
    std::mt19937 rng(seed);
    std::uniform_real_distribution<double> U(-1.0, 1.0);
    std::vector<double> a((size_t)size, 0.0);
    std::vector<double> rowSum(n, 0.0);
    const int nb = n - m;
    for (int i = 0; i < n; i++)
        for (int j = i + 1; j < n; j++) {
            const int64_t off = BandStoredOffset(index.data(), bw, m, n, i, j);
            if (off < 0) {
                if (j < nb) j = nb - 1; /* past the band: on to the border */
                continue;
            }
            const double v = 0.1 * U(rng);
            a[(size_t)off] = v;
            rowSum[i] += fabs(v);
            rowSum[j] += fabs(v);
        }
    for (int i = 0; i < n; i++) a[(size_t)BandStoredOffset(index.data(), bw, m, n, i, i)] = rowSum[i] + 1.0;
    return a;
}

/* The selected inverse (Inverld1DBandStored) of a factor at 1 and at all
 * threads, beside OpenBLAS's dpbtrf of the band part alone at 1 thread for
 * scale (it has no selected inverse of a band). */
void BM_BandSelectedInverse(benchmark::State &state)
{
    loadLibraries();
    const int n = (int)state.range(0), bw = (int)state.range(1), m = (int)state.range(2);
    std::vector<int32_t> index(n);
    const int64_t size = BandStorageIndexFill(index.data(), bw, m, n);
    std::vector<double> factor = randomBordered(n, bw, m, index, size, 23u);
    setenv("TARVEX_THREADS", "1", 1);
    const int rcFactor = Resolve1DBandStored(factor.data(), index.data(), bw, m, 0, n);
    unsetenv("TARVEX_THREADS");
    if (rcFactor != 0) {
        state.SkipWithError("band factorisation failed");
        return;
    }
    const std::vector<double> band = randomBand(n, bw, 17u);
    std::vector<double> a1, aAll, work((size_t)bw + m);
    double t1 = 0.0, tAll = 0.0, ob1 = 0.0, best1 = 1e30, bestAll = 1e30;
    int64_t runs = 0;
    bool same = true;
    for (auto _ : state) {
        double t[2];
        for (int pass = 0; pass < 2; pass++) {
            setenv("TARVEX_THREADS", std::to_string(pass == 0 ? 1 : cores).c_str(), 1);
            std::vector<double> &a = pass == 0 ? a1 : aAll;
            a = factor;
            auto s0 = std::chrono::steady_clock::now();
            const int rc = Inverld1DBandStored(a.data(), index.data(), bw, m, 0, n, work.data());
            auto s1 = std::chrono::steady_clock::now();
            unsetenv("TARVEX_THREADS");
            if (rc != 0) state.SkipWithError("selected inverse failed");
            t[pass] = seconds(s0, s1);
        }
        same = same && a1 == aAll;
        t1 += t[0];
        tAll += t[1];
        best1 = std::min(best1, t[0]);
        bestAll = std::min(bestAll, t[1]);
        state.SetIterationTime(t[1]);
        if (openblas.pbtrf) {
            openblas.setThreads(1);
            std::vector<double> ab = band;
            const int kd = bw - 1, ldab = bw;
            int info = 0;
            auto s0 = std::chrono::steady_clock::now();
            openblas.pbtrf("L", &n, &kd, ab.data(), &ldab, &info, 1);
            ob1 += seconds(s0, std::chrono::steady_clock::now());
        }
        runs++;
        benchmark::DoNotOptimize(aAll.data());
    }
    const double k = 1e3 / (double)runs;
    state.counters["cores"] = cores;
    state.counters["madds_inverse"] = (double)n * ((double)bw + m) * ((double)bw + m);
    state.counters["ours1_ms"] = k * t1;
    state.counters["ours_all_ms"] = k * tAll;
    state.counters["ours1_best_ms"] = 1e3 * best1;
    state.counters["ours_all_best_ms"] = 1e3 * bestAll;
    state.counters["speedup_ours"] = tAll > 0 ? t1 / tAll : 0.0;
    /* 1: the inverse at all threads is the same bits as at 1 */
    state.counters["same_bits"] = same ? 1 : 0;
    if (openblas.pbtrf) state.counters["openblas1_factor_ms"] = k * ob1;
}

BENCHMARK(BM_BandSelectedInverse)
    ->ArgNames({"n", "bw", "m"})
    ->Args({10000, 300, 0})
    ->Args({10000, 600, 0})
    ->Args({10000, 780, 12})
    ->UseManualTime()
    ->Unit(benchmark::kMillisecond)
    ->MinTime(0.5);

} // namespace

BENCHMARK_MAIN();
