/*
 * Band factorisation and solution of the reduced normal equations in band
 * storage (Resolve1DBandStored + Solution1DBandStored, the routines the
 * adjustments use) beside dpbtrf + dpbtrs of two LAPACKs on the same
 * symmetric positive definite band matrices, in one run: the reference
 * LAPACK and BLAS of the machine, and OpenBLAS held to one thread. Both are
 * loaded at run time by path (the program prints which files it loaded);
 * one that is missing is left out. Band storage of a band without border is
 * LAPACK's lower band storage with ldab = bw, so each library factors a copy
 * of the very array ours does.
 *
 * Each case reports the times, the ratios (ours / theirs; below 1 is
 * faster) of wall time and of the thread's processor time (cpu_ratio_*,
 * the steadier figure on a loaded machine), the multiply-adds of the
 * factorisation (n bw^2 / 2) and the largest relative difference of the
 * solutions.
 */
#include "camera/triangulation/tri_band.h"

#include <benchmark/benchmark.h>

#include <dlfcn.h>
#include <time.h>

#include <chrono>
#include <cmath>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <random>
#include <string>
#include <vector>

namespace {

typedef void (*PbtrfFn)(const char *, const int *, const int *, double *, const int *, int *, size_t);
typedef void (*PbtrsFn)(const char *, const int *, const int *, const int *, const double *, const int *, double *,
                        const int *, int *, size_t);

struct Lapack {
    const char *name;
    std::string path;
    PbtrfFn pbtrf = nullptr;
    PbtrsFn pbtrs = nullptr;
};

/* dlopen with the library's own symbols first, so that a reference LAPACK
 * calls the reference BLAS loaded before it and not an optimised BLAS the
 * process may hold. */
void *openLibrary(const char *path)
{
    return dlopen(path, RTLD_NOW | RTLD_LOCAL | RTLD_DEEPBIND);
}

bool bind(Lapack &l, void *h)
{
    if (!h) return false;
    l.pbtrf = (PbtrfFn)dlsym(h, "dpbtrf_");
    l.pbtrs = (PbtrsFn)dlsym(h, "dpbtrs_");
    return l.pbtrf && l.pbtrs;
}

Lapack reference{"reference", ""}, openblas{"openblas_1thread", ""};

void loadLibraries()
{
    static bool done = false;
    if (done) return;
    done = true;
    const char *refBlas = "/usr/lib/x86_64-linux-gnu/blas/libblas.so.3";
    const char *refLapack = "/usr/lib/x86_64-linux-gnu/lapack/liblapack.so.3";
    void *hb = openLibrary(refBlas);
    void *hl = hb ? openLibrary(refLapack) : nullptr;
    if (bind(reference, hl)) reference.path = std::string(refLapack) + " with " + refBlas;
    else reference.pbtrf = nullptr;

    const char *ob = "/usr/lib/x86_64-linux-gnu/openblas-pthread/libopenblas.so.0";
    void *ho = openLibrary(ob);
    if (bind(openblas, ho)) {
        typedef void (*SetThreads)(int);
        typedef char *(*Config)(void);
        SetThreads set = (SetThreads)dlsym(ho, "openblas_set_num_threads");
        Config config = (Config)dlsym(ho, "openblas_get_config");
        if (set) set(1);
        openblas.path = std::string(ob) + (config ? std::string(" (") + config() + ")" : std::string());
        if (!set) openblas.pbtrf = nullptr; /* cannot hold it to one thread */
    }
    printf("reference LAPACK: %s\n", reference.pbtrf ? reference.path.c_str() : "not found");
    printf("OpenBLAS:         %s\n", openblas.pbtrf ? openblas.path.c_str() : "not found");
    fflush(stdout);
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

/* Processor time of the calling thread: on a loaded machine it leaves out
 * the time the thread waited for a core. */
double threadSeconds()
{
    timespec t;
    clock_gettime(CLOCK_THREAD_CPUTIME_ID, &t);
    return (double)t.tv_sec + 1e-9 * (double)t.tv_nsec;
}

/* One LAPACK's factor and solve on a copy; returns seconds, adds the
 * thread's processor seconds to *cpu, accumulates the largest relative
 * difference to `ours`. */
double runLapack(const Lapack &l, const std::vector<double> &band, const std::vector<double> &rhs, int n, int bw,
                 const std::vector<double> &ours, double *maxDiff, double *cpu, benchmark::State &state)
{
    std::vector<double> ab = band, x = rhs;
    const int kd = bw - 1, ldab = bw, nrhs = 1;
    int info = 0;
    const double c0 = threadSeconds();
    auto t0 = std::chrono::steady_clock::now();
    l.pbtrf("L", &n, &kd, ab.data(), &ldab, &info, 1);
    if (info == 0) l.pbtrs("L", &n, &kd, &nrhs, ab.data(), &ldab, x.data(), &n, &info, 1);
    auto t1 = std::chrono::steady_clock::now();
    *cpu += threadSeconds() - c0;
    if (info != 0) state.SkipWithError("LAPACK failed");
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
    std::vector<double> a(band.size()), r(n);

    double ours = 0.0, ref = 0.0, ob = 0.0, diffRef = 0.0, diffOb = 0.0;
    double oursCpu = 0.0, refCpu = 0.0, obCpu = 0.0;
    int64_t runs = 0;
    for (auto _ : state) {
        a = band;
        r = rhs;
        const double c0 = threadSeconds();
        auto t0 = std::chrono::steady_clock::now();
        int rc = Resolve1DBandStored(a.data(), index.data(), bw, 0, 0, n);
        if (rc == 0) rc = Solution1DBandStored(a.data(), index.data(), bw, 0, 0, n, r.data());
        auto t1 = std::chrono::steady_clock::now();
        oursCpu += threadSeconds() - c0;
        if (rc != 0) state.SkipWithError("band solver failed");
        ours += seconds(t0, t1);
        state.SetIterationTime(seconds(t0, t1));
        if (reference.pbtrf) ref += runLapack(reference, band, rhs, n, bw, r, &diffRef, &refCpu, state);
        if (openblas.pbtrf) ob += runLapack(openblas, band, rhs, n, bw, r, &diffOb, &obCpu, state);
        runs++;
        benchmark::DoNotOptimize(r.data());
    }
    state.counters["ours_ms"] = 1e3 * ours / (double)runs;
    state.counters["madds_factor"] = 0.5 * (double)n * bw * bw;
    if (reference.pbtrf) {
        state.counters["reference_ms"] = 1e3 * ref / (double)runs;
        state.counters["ratio_reference"] = ref > 0 ? ours / ref : 0.0;
        state.counters["cpu_ratio_reference"] = refCpu > 0 ? oursCpu / refCpu : 0.0;
        state.counters["diff_reference"] = diffRef;
    }
    if (openblas.pbtrf) {
        state.counters["openblas1_ms"] = 1e3 * ob / (double)runs;
        state.counters["ratio_openblas1"] = ob > 0 ? ours / ob : 0.0;
        state.counters["cpu_ratio_openblas1"] = obCpu > 0 ? oursCpu / obCpu : 0.0;
        state.counters["diff_openblas1"] = diffOb;
    }
}

void cases(benchmark::internal::Benchmark *b)
{
    for (int n : {1000, 3000, 10000})
        for (int bw : {60, 200, 600})
            if (bw <= n) b->Args({n, bw});
}

BENCHMARK(BM_BandFactorSolve)->Apply(cases)->UseManualTime()->Unit(benchmark::kMillisecond)->MinTime(0.2);

} // namespace

BENCHMARK_MAIN();
