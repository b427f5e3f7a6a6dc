/*
 * The self-calibrating bundle adjustment beside Ceres Solver on the same
 * generated blocks (4 x 10 to 32 x 80 images, 30 tie points per image),
 * in one run: fixed interior orientation, no additional parameters, control
 * as weighted observations, the same initial values and weights, hence the
 * same objective (the weighted squares of the film misclosures in
 * millimetres and of the control misclosures in metres).
 *
 * Ceres gets one residual block of two per ray, the collinearity equations
 * with automatic derivatives (x = xo - f U/W, y = yo - f V/W with
 * (U, V, W) = R^T (P - S), R of omega-phi-kappa), one per weighted control
 * coordinate, Levenberg-Marquardt, the points eliminated first, function
 * tolerance 1e-10 (the step tolerance set out of the way), and the best of its Schur solvers (sparse, iterative
 * with the Schur-Jacobi preconditioner, dense where the reduced system is
 * small) at 1 and at 8 threads. Ours runs on all the machine's cores
 * (TARVEX_THREADS unset; its team counter says how many), the core count
 * and the load at the start are printed first. Each case reports our time
 * to solution (the best of three runs),
 * Ceres's best time at each thread count with the solver in the label, the
 * ratios (ours / Ceres; below 1 is faster), the CPU times beside them
 * (ours of its one thread, Ceres's of the whole process; the 1-thread ratio
 * of CPU times is the figure a loaded machine disturbs least), Ceres's
 * iterations, and the
 * largest differences of
 * the two solutions (projection centres and points in metres, angles in
 * radians). Times include only the solution: the generation, and Ceres's
 * problem construction, are outside.
 */
#include "bench/machine_main.h"
#include "bench/ceres_block.h"
#include "camera/triangulation/tri_pool.h"
#include "camera/triangulation/tri_selfbundle.h"
#include "demo/synthetic/block_generator.h"
#include "host/hostcore/kerr.h"
#include "host/hostcore/kfio.h"

#include <benchmark/benchmark.h>
#include <ceres/ceres.h>

#include <unistd.h>

#include <chrono>
#include <cmath>
#include <cstdio>
#include <cstdlib>
#include <memory>
#include <string>
#include <thread>
#include <vector>

namespace {

using namespace ceresblock;

BlockSpec cmpSpec(int strips, int perStrip)
{
    BlockSpec s;
    s.seed = 5;
    s.strips = strips;
    s.imagesPerStrip = perStrip;
    s.tieGrid = 3; /* 30 tie points per image */
    s.imageNoisePx = 0.25;
    s.checkPoints = 0;
    s.groundMode = 1;          /* control as weighted observations */
    s.interiorMode = 0;        /* fixed interior orientation */
    s.apModel = 0;
    s.computeAccuracy = 0;
    s.convergenceLimit = 1e-5f;
    s.maxIterations = 30;
    s.angleCode = 2;
    return s;
}

void BM_SelfBundleBesideCeres(benchmark::State &state)
{
    if (!rotationsAgree()) {
        state.SkipWithError("rotation of the residuals differs from the adjustment's");
        return;
    }
    const int strips = (int)state.range(0), perStrip = (int)state.range(1);
    const BlockSpec spec = cmpSpec(strips, perStrip);
    BlockTruth truth;
    const char *why = nullptr;
    TriangulationData *ours = generateBlock(spec, &truth, &why);
    TriangulationData *theirs = generateBlock(spec, &truth, &why);
    if (!ours || !theirs) {
        state.SkipWithError(why ? why : "block not generated");
        return;
    }
    const char *dir = getenv("TARVEX_TMPDIR");
    const std::string path = std::string(dir && *dir ? dir : "/tmp") + "/ceres_bench_" + std::to_string(getpid()) + ".txt";

    unsetenv("TARVEX_THREADS");
    double oursSeconds = 0.0, oursCpuSeconds = 0.0;
    std::vector<CeresRun> best(2);
    std::string bestName[2];
    for (auto _ : state) {
        /* ours: the best of three runs, each on a fresh copy of the block */
        for (int run = 0; run < 3; run++) {
            if (run > 0) {
                freeGeneratedBlock(ours);
                ours = generateBlock(spec, &truth, &why);
            }
            Kerr_ErrorReport *err = nullptr;
            Kfio_Stream *report = kfio_Open(path.c_str(), "w", &err);
            const double c0 = threadCpuSeconds();
            auto t0 = std::chrono::steady_clock::now();
            SelfBundle(ours, report, &err);
            auto t1 = std::chrono::steady_clock::now();
            const double cpu = threadCpuSeconds() - c0;
            kfio_Close(report, nullptr);
            if (err || ours->Header->NotConverged) {
                kerr_DeleteErrorReportEx(&err);
                state.SkipWithError("SelfBundle did not converge");
                break;
            }
            if (run == 0 || seconds(t0, t1) < oursSeconds) oursSeconds = seconds(t0, t1);
            if (run == 0 || cpu < oursCpuSeconds) oursCpuSeconds = cpu;
        }
        state.SetIterationTime(oursSeconds);

        const int threads[2] = {1, 8};
        for (int t = 0; t < 2; t++) {
            std::vector<ceres::LinearSolverType> solvers = {ceres::SPARSE_SCHUR, ceres::ITERATIVE_SCHUR};
            if (6 * theirs->Header->ImageCount <= 2000) solvers.push_back(ceres::DENSE_SCHUR);
            for (ceres::LinearSolverType sv : solvers) {
                if (sv == ceres::SPARSE_SCHUR && !sparseSchurAvailable()) continue;
                CeresRun r = runCeres(theirs, CONTROL_WEIGHTED, sv, threads[t]);
                if (!r.usable) continue;
                if (best[t].images.empty() || r.seconds < best[t].seconds) {
                    best[t] = std::move(r);
                    bestName[t] = solverName(sv);
                }
            }
        }
    }
    unlink(path.c_str());
    if (best[0].images.empty()) {
        state.SkipWithError("no Ceres solver converged");
        freeGeneratedBlock(ours);
        freeGeneratedBlock(theirs);
        return;
    }

    /* Largest differences to the 1-thread solution (the 8-thread one is the
     * same problem). */
    const TriangulationHeader *h = ours->Header;
    double dPos = 0, dAng = 0, dPt = 0;
    for (int32_t i = 0; i < h->ImageCount; i++) {
        for (int a = 0; a < 3; a++)
            dPos = std::max(dPos, std::fabs(ours->Images[i].Parameters[a] - best[0].images[(size_t)i * 6 + a]));
        for (int a = 3; a < 6; a++)
            dAng = std::max(dAng, std::fabs(ours->Images[i].Parameters[a] - best[0].images[(size_t)i * 6 + a]));
    }
    for (int32_t j = 0; j < h->PointCount; j++) {
        if (ours->Points[j].State != POINT_ACTIVE) continue;
        const double P[3] = {ours->Points[j].X, ours->Points[j].Y, ours->Points[j].Z};
        for (int a = 0; a < 3; a++) dPt = std::max(dPt, std::fabs(P[a] - best[0].points[(size_t)j * 3 + a]));
    }
    state.counters["our_threads"] = TriPoolThreads();
    state.counters["images"] = h->ImageCount;
    state.counters["points"] = h->PointCount;
    reportBesideCeres(state, oursSeconds, oursCpuSeconds, best, bestName, dPos, dAng);
    state.counters["max_dpoint_m"] = dPt;
    freeGeneratedBlock(ours);
    freeGeneratedBlock(theirs);
}

} // namespace

BENCHMARK(BM_SelfBundleBesideCeres)
    ->ArgNames({"strips", "images"})
    ->Args({4, 10})
    ->Args({8, 20})
    ->Args({16, 40})
    ->Args({32, 80})
    ->Iterations(1)
    ->UseManualTime()
    ->Unit(benchmark::kMillisecond);

int main(int argc, char **argv) { return benchMachineMain(argc, argv); }
