/*
 * Band factorisation and solution of the reduced normal equations
 * (Resolve1DBand + Solution1DBand, packed row-indexed upper triangle) beside
 * LAPACK's dpbtrf + dpbtrs (upper band storage) on the same symmetric
 * positive definite band matrices, in one run. Each case reports both times,
 * their ratio (ours / LAPACK; below 1 is faster), the multiply-adds of the
 * factorisation (n bw^2 / 2) and the largest relative difference of the two
 * solutions. Without LAPACK only our solver is timed.
 */
#include "camera/triangulation/tri_band.h"

#include <benchmark/benchmark.h>

#include <chrono>
#include <cmath>
#include <cstdlib>
#include <cstring>
#include <random>
#include <vector>

#ifdef KT_HAVE_LAPACK
extern "C" {
void dpbtrf_(const char *uplo, const int *n, const int *kd, double *ab, const int *ldab, int *info, size_t uploLen);
void dpbtrs_(const char *uplo, const int *n, const int *kd, const int *nrhs, const double *ab, const int *ldab, double *b,
             const int *ldb, int *info, size_t uploLen);
}
#endif

namespace {

/* The band of a random SPD matrix: band[i * bw + (j - i)] = A(i, j). */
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

void BM_BandFactorSolve(benchmark::State &state)
{
    const int n = (int)state.range(0), bw = (int)state.range(1);
    const std::vector<double> band = randomBand(n, bw, 17u);
    std::vector<double> rhs0(n);
    for (int i = 0; i < n; i++) rhs0[i] = std::sin(0.37 * i) + 0.5;

    /* Packed storage: calloc keeps the untouched zeros outside the band cheap. */
    const size_t packed = (size_t)n * (n + 1) / 2;
    double *a = (double *)calloc(packed, sizeof(double));
    std::vector<int32_t> index(n);
    BandRowIndexFill(index.data(), n);
    std::vector<double> r(n);

#ifdef KT_HAVE_LAPACK
    const int kd = bw - 1, ldab = bw, nrhs = 1;
    std::vector<double> ab((size_t)ldab * n), ab0((size_t)ldab * n, 0.0), rl(n);
    for (int j = 0; j < n; j++)
        for (int i = std::max(0, j - kd); i <= j; i++) ab0[(size_t)j * ldab + (kd + i - j)] = band[(size_t)i * bw + (j - i)];
#endif

    double ours = 0.0, theirs = 0.0, maxDiff = 0.0;
    int64_t runs = 0;
    for (auto _ : state) {
        for (int i = 0; i < n; i++)
            for (int d = 0; d < bw && i + d < n; d++) a[index[i] + i + d] = band[(size_t)i * bw + d];
        r = rhs0;
        auto t0 = std::chrono::steady_clock::now();
        int rc = Resolve1DBand(a, index.data(), bw, 0, n);
        if (rc == 0) rc = Solution1DBand(a, index.data(), bw, 0, n, r.data());
        auto t1 = std::chrono::steady_clock::now();
        if (rc != 0) state.SkipWithError("band solver failed");
        ours += seconds(t0, t1);
        state.SetIterationTime(seconds(t0, t1));
#ifdef KT_HAVE_LAPACK
        ab = ab0;
        rl = rhs0;
        int info = 0;
        auto t2 = std::chrono::steady_clock::now();
        dpbtrf_("U", &n, &kd, ab.data(), &ldab, &info, 1);
        if (info == 0) dpbtrs_("U", &n, &kd, &nrhs, ab.data(), &ldab, rl.data(), &n, &info, 1);
        auto t3 = std::chrono::steady_clock::now();
        if (info != 0) state.SkipWithError("LAPACK failed");
        theirs += seconds(t2, t3);
        for (int i = 0; i < n; i++) maxDiff = std::max(maxDiff, fabs(r[i] - rl[i]) / (1.0 + fabs(rl[i])));
#endif
        runs++;
        benchmark::DoNotOptimize(r.data());
    }
    free(a);
    state.counters["ours_ms"] = 1e3 * ours / (double)runs;
    state.counters["madds_factor"] = 0.5 * (double)n * bw * bw;
#ifdef KT_HAVE_LAPACK
    state.counters["lapack_ms"] = 1e3 * theirs / (double)runs;
    state.counters["ratio"] = theirs > 0 ? ours / theirs : 0.0;
    state.counters["max_rel_diff"] = maxDiff;
#endif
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
