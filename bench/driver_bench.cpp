/*
 * The whole triangulation driver beside Ceres Solver on the same generated
 * blocks (2 x 5 to 16 x 40 images, 25 tie points per image, control at the
 * edges), in one run. Ours is the driver's full run from the block's input
 * stage: listing, internal frame, point table, initial values by resection
 * and intersection from nothing but the control, block order and the
 * self-calibrating adjustment (fixed interior, no additional parameters,
 * fixed control). Ceres solves the same objective (the film misclosures in
 * millimetres with unit weights, the control held) from the generator's
 * initial values, the truth perturbed: it is given what the driver finds
 * by itself.
 *
 * Ceres gets one residual block of two per ray, the collinearity equations
 * with automatic derivatives (x = xo - f U/W, y = yo - f V/W with
 * (U, V, W) = R^T (P - S), R of omega-phi-kappa), Levenberg-Marquardt, the
 * points eliminated first, function tolerance 1e-10, and the better of its
 * sparse and iterative Schur solvers at 1 and at 8 threads. Each case
 * reports the driver's time (the best of three runs), Ceres's best time
 * at each thread count, the ratios (ours / Ceres; below 1 is faster), the
 * CPU times beside them (the driver's of its one thread, Ceres's of the
 * whole process),
 * Ceres's iterations, and the largest differences of the two solutions (projection centres in
 * metres, angles in radians). Times include only the runs: generating the
 * block and building the driver input and the Ceres problem are outside.
 */
#include "bench/ceres_block.h"
#include "camera/triangulation/tri_driver.h"
#include "demo/synthetic/block_generator.h"
#include "demo/synthetic/driver_input.h"
#include "host/hostcore/kerr.h"

#include <benchmark/benchmark.h>
#include <ceres/ceres.h>

#include <unistd.h>

#include <chrono>
#include <cmath>
#include <cstdlib>
#include <map>
#include <string>
#include <vector>

namespace {

using namespace ceresblock;

const double kDegree = 180.0 / M_PI;

BlockSpec driverSpec(int strips, int perStrip)
{
    BlockSpec s;
    s.seed = 5;
    s.strips = strips;
    s.imagesPerStrip = perStrip;
    s.tieGrid = 2;
    s.imageNoisePx = 0.25;
    s.checkPoints = 0;
    s.groundMode = 0; /* the driver input holds the control */
    s.interiorMode = 0;
    s.apModel = 0;
    s.computeAccuracy = 0;
    s.convergenceLimit = 1e-5f;
    s.maxIterations = 30;
    s.angleCode = 2;
    s.order = ORDER_INPUT;
    s.fullBand = true;
    return s;
}

/* An angle difference brought into (-pi, pi]. */
double angleGap(double a, double b)
{
    double d = std::fmod(a - b, 2.0 * M_PI);
    if (d > M_PI) d -= 2.0 * M_PI;
    if (d <= -M_PI) d += 2.0 * M_PI;
    return d;
}

void BM_DriverBesideCeres(benchmark::State &state)
{
    if (!rotationsAgree()) {
        state.SkipWithError("rotation of the residuals differs from the adjustment's");
        return;
    }
    const int strips = (int)state.range(0), perStrip = (int)state.range(1);
    const BlockSpec spec = driverSpec(strips, perStrip);
    BlockTruth truth;
    const char *why = nullptr;
    TriangulationData *generated = generateBlock(spec, &truth, &why);
    if (!generated) {
        state.SkipWithError(why ? why : "block not generated");
        return;
    }
    const char *dir = getenv("TARVEX_TMPDIR");
    const std::string path =
        std::string(dir && *dir ? dir : "/tmp") + "/driver_bench_" + std::to_string(getpid()) + ".txt";
    DriverInputOptions options;
    options.reportFileName = path.c_str();

    double oursSeconds = 0.0, oursCpuSeconds = 0.0;
    TriangulationData *ours = nullptr;
    std::vector<CeresRun> best(2);
    std::string bestName[2];
    for (auto _ : state) {
        for (int run = 0; run < 3; run++) {
            TriangulationDataFree(ours);
            ours = driverInputFromBlock(generated, truth, options, nullptr);
            Kerr_ErrorReport *err = nullptr;
            const double c0 = threadCpuSeconds();
            auto t0 = std::chrono::steady_clock::now();
            Triangulate(ours, &err);
            auto t1 = std::chrono::steady_clock::now();
            const double cpu = threadCpuSeconds() - c0;
            if (err || ours->Header->NotConverged) {
                kerr_DeleteErrorReportEx(&err);
                state.SkipWithError("the driver's run did not converge");
                break;
            }
            if (run == 0 || seconds(t0, t1) < oursSeconds) oursSeconds = seconds(t0, t1);
            if (run == 0 || cpu < oursCpuSeconds) oursCpuSeconds = cpu;
        }
        state.SetIterationTime(oursSeconds);
        const int threads[2] = {1, 8};
        for (int t = 0; t < 2; t++)
            for (ceres::LinearSolverType sv : {ceres::SPARSE_SCHUR, ceres::ITERATIVE_SCHUR}) {
                if (sv == ceres::SPARSE_SCHUR && !sparseSchurAvailable()) continue;
                CeresRun r = runCeres(generated, CONTROL_HELD, sv, threads[t]);
                if (!r.usable) continue;
                if (best[t].images.empty() || r.seconds < best[t].seconds) {
                    best[t] = std::move(r);
                    bestName[t] = solverName(sv);
                }
            }
    }
    unlink(path.c_str());
    if (best[0].images.empty() || !ours) {
        if (best[0].images.empty()) state.SkipWithError("no Ceres solver converged");
        TriangulationDataFree(ours);
        freeGeneratedBlock(generated);
        return;
    }

    /* Largest differences, image by image id: the driver's results are in
     * the block frame and degrees, Ceres's in the generated internal frame. */
    std::map<int32_t, const TriImage *> byId;
    for (int32_t i = 0; i < ours->Header->ImageCount; i++) byId[ours->Images[i].Id] = &ours->Images[i];
    double dPos = 0, dAng = 0;
    for (int32_t k = 0; k < generated->Header->ImageCount; k++) {
        const TriImage *img = byId[generated->Images[k].Id];
        if (!img) continue;
        for (int a = 0; a < 3; a++)
            dPos =
                std::max(dPos, std::fabs(img->Parameters[a] - truth.centroid[a] - best[0].images[(size_t)k * 6 + a]));
        for (int a = 3; a < 6; a++)
            dAng = std::max(dAng, std::fabs(angleGap(img->Parameters[a] / kDegree, best[0].images[(size_t)k * 6 + a])));
    }
    state.counters["images"] = generated->Header->ImageCount;
    state.counters["points"] = generated->Header->PointCount;
    reportBesideCeres(state, oursSeconds, oursCpuSeconds, best, bestName, dPos, dAng);
    TriangulationDataFree(ours);
    freeGeneratedBlock(generated);
}

} // namespace

BENCHMARK(BM_DriverBesideCeres)
    ->ArgNames({"strips", "images"})
    ->Args({2, 5})
    ->Args({4, 10})
    ->Args({8, 20})
    ->Args({16, 40})
    ->Iterations(1)
    ->UseManualTime()
    ->Unit(benchmark::kMillisecond);

BENCHMARK_MAIN();
