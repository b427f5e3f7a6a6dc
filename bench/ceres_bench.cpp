/*
 * The self-calibrating bundle adjustment beside Ceres Solver on the same
 * generated blocks (4 x 10 to 32 x 80 images, 25 tie points per image),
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
 * small) at 1 and at 8 threads. Each case reports our time to solution
 * (the best of three runs),
 * Ceres's best time at each thread count with the solver in the label, the
 * ratios (ours / Ceres; below 1 is faster), and the largest differences of
 * the two solutions (projection centres and points in metres, angles in
 * radians). Times include only the solution: the generation, and Ceres's
 * problem construction, are outside.
 */
#include "camera/triangulation/tri_rotation.h"
#include "camera/triangulation/tri_selfbundle.h"
#include "demo/synthetic/block_generator.h"
#include "host/hostcore/kerr.h"
#include "host/hostcore/kfio.h"

#include <benchmark/benchmark.h>
#include <ceres/ceres.h>
#include <ceres/rotation.h>

#include <unistd.h>

#include <chrono>
#include <cmath>
#include <cstdio>
#include <cstdlib>
#include <memory>
#include <string>
#include <vector>

namespace {

double seconds(std::chrono::steady_clock::time_point a, std::chrono::steady_clock::time_point b)
{
    return std::chrono::duration<double>(b - a).count();
}

BlockSpec cmpSpec(int strips, int perStrip)
{
    BlockSpec s;
    s.seed = 5;
    s.strips = strips;
    s.imagesPerStrip = perStrip;
    s.tieGrid = 2;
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

/* Rotation of omega-phi-kappa, R = R1(w) R2(p) R3(k), row-major. */
template <typename T> void rotation(const T *a, T R[9])
{
    using std::cos;
    using std::sin;
    const T cw = cos(a[0]), sw = sin(a[0]), cp = cos(a[1]), sp = sin(a[1]), ck = cos(a[2]), sk = sin(a[2]);
    R[0] = cp * ck;
    R[1] = -cp * sk;
    R[2] = sp;
    R[3] = cw * sk + sw * sp * ck;
    R[4] = cw * ck - sw * sp * sk;
    R[5] = -sw * cp;
    R[6] = sw * sk - cw * sp * ck;
    R[7] = sw * ck + cw * sp * sk;
    R[8] = cw * cp;
}

struct Collinearity {
    double x, y, sx, sy, f, xo, yo; /* observation (film mm), square roots of the weights, interior */
    template <typename T> bool operator()(const T *image, const T *point, T *res) const
    {
        T R[9];
        rotation(image + 3, R);
        const T D[3] = {point[0] - image[0], point[1] - image[1], point[2] - image[2]};
        const T U = R[0] * D[0] + R[3] * D[1] + R[6] * D[2];
        const T V = R[1] * D[0] + R[4] * D[1] + R[7] * D[2];
        const T W = R[2] * D[0] + R[5] * D[1] + R[8] * D[2];
        res[0] = sx * (x - (xo - f * U / W));
        res[1] = sy * (y - (yo - f * V / W));
        return true;
    }
};

struct ControlCoordinate {
    double given, sw;
    int axis;
    template <typename T> bool operator()(const T *point, T *res) const
    {
        res[0] = sw * (point[axis] - given);
        return true;
    }
};

struct CeresRun {
    double seconds = 0.0;
    std::vector<double> images, points; /* 6 per image, 3 per point */
    bool usable = false;
};

CeresRun runCeres(const TriangulationData *d, ceres::LinearSolverType solver, int threads)
{
    const TriangulationHeader *h = d->Header;
    CeresRun run;
    run.images.resize((size_t)h->ImageCount * 6);
    run.points.resize((size_t)h->PointCount * 3);
    for (int32_t i = 0; i < h->ImageCount; i++)
        for (int a = 0; a < 6; a++) run.images[(size_t)i * 6 + a] = d->Images[i].Parameters[a];
    for (int32_t j = 0; j < h->PointCount; j++) {
        run.points[(size_t)j * 3] = d->Points[j].X;
        run.points[(size_t)j * 3 + 1] = d->Points[j].Y;
        run.points[(size_t)j * 3 + 2] = d->Points[j].Z;
    }
    ceres::Problem problem;
    auto *ordering = new ceres::ParameterBlockOrdering;
    for (int32_t j = 0; j < h->PointCount; j++) {
        const TriPoint &p = d->Points[j];
        if (p.State != POINT_ACTIVE) continue;
        double *P = &run.points[(size_t)j * 3];
        for (int32_t o = p.FirstObservation; o < d->Points[j + 1].FirstObservation; o++) {
            const TriObservation &ob = d->Observations[o];
            if (ob.Target < 0) continue;
            const TriImage &img = d->Images[ob.Target];
            Collinearity c{ob.X,
                           ob.Y,
                           std::sqrt((double)ob.SigmaX),
                           std::sqrt((double)ob.SigmaY),
                           img.Parameters[6],
                           img.Parameters[7],
                           img.Parameters[8]};
            problem.AddResidualBlock(new ceres::AutoDiffCostFunction<Collinearity, 2, 6, 3>(new Collinearity(c)),
                                     nullptr, &run.images[(size_t)ob.Target * 6], P);
        }
        if (j < h->VerticalControlEnd && d->ControlPoints[j].Class < 0) {
            const TriControlPoint &cp = d->ControlPoints[j];
            const double G[3] = {cp.X, cp.Y, cp.Z};
            for (int a = 0; a < 3; a++)
                if (cp.Sigmas[a] > 0.0)
                    problem.AddResidualBlock(
                        new ceres::AutoDiffCostFunction<ControlCoordinate, 1, 3>(
                            new ControlCoordinate{G[a], std::sqrt(cp.Sigmas[a]), a}),
                        nullptr, P);
        }
        if (problem.HasParameterBlock(P)) ordering->AddElementToGroup(P, 0);
    }
    for (int32_t i = 0; i < h->ImageCount; i++)
        if (problem.HasParameterBlock(&run.images[(size_t)i * 6])) ordering->AddElementToGroup(&run.images[(size_t)i * 6], 1);

    ceres::Solver::Options opt;
    opt.minimizer_type = ceres::TRUST_REGION;
    opt.trust_region_strategy_type = ceres::LEVENBERG_MARQUARDT;
    opt.linear_solver_type = solver;
    if (solver == ceres::ITERATIVE_SCHUR) opt.preconditioner_type = ceres::SCHUR_JACOBI;
    opt.linear_solver_ordering.reset(ordering);
    opt.num_threads = threads;
    opt.function_tolerance = 1e-10;
    /* the function tolerance ends the run, not the default relative step
     * (1e-8 of metres-sized parameters stops millimetres early) */
    opt.parameter_tolerance = 1e-16;
    opt.max_num_iterations = 200;
    opt.logging_type = ceres::SILENT;
    ceres::Solver::Summary summary;
    auto t0 = std::chrono::steady_clock::now();
    ceres::Solve(opt, &problem, &summary);
    auto t1 = std::chrono::steady_clock::now();
    run.seconds = seconds(t0, t1);
    run.usable = summary.IsSolutionUsable() && summary.termination_type == ceres::CONVERGENCE;
    return run;
}

const char *solverName(ceres::LinearSolverType t)
{
    return t == ceres::SPARSE_SCHUR ? "sparse_schur" : t == ceres::DENSE_SCHUR ? "dense_schur" : "iterative_schur";
}

/* Our rotation code 2 must be the matrix the residuals use. */
bool rotationsAgree()
{
    const double a[3] = {0.03, -0.02, 2.9};
    double R[11], C[9];
    RotationMatrixFromAngles(a, R, 2);
    rotation(a, C);
    for (int k = 0; k < 9; k++)
        if (std::fabs(R[k] - C[k]) > 1e-15) return false;
    return true;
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

    double oursSeconds = 0.0;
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
            auto t0 = std::chrono::steady_clock::now();
            SelfBundle(ours, report, &err);
            auto t1 = std::chrono::steady_clock::now();
            kfio_Close(report, nullptr);
            if (err || ours->Header->NotConverged) {
                kerr_DeleteErrorReportEx(&err);
                state.SkipWithError("SelfBundle did not converge");
                break;
            }
            if (run == 0 || seconds(t0, t1) < oursSeconds) oursSeconds = seconds(t0, t1);
        }
        state.SetIterationTime(oursSeconds);

        const int threads[2] = {1, 8};
        for (int t = 0; t < 2; t++) {
            std::vector<ceres::LinearSolverType> solvers = {ceres::SPARSE_SCHUR, ceres::ITERATIVE_SCHUR};
            if (6 * theirs->Header->ImageCount <= 2000) solvers.push_back(ceres::DENSE_SCHUR);
            for (ceres::LinearSolverType sv : solvers) {
                if (sv == ceres::SPARSE_SCHUR && !ceres::IsSparseLinearAlgebraLibraryTypeAvailable(ceres::SUITE_SPARSE) &&
                    !ceres::IsSparseLinearAlgebraLibraryTypeAvailable(ceres::EIGEN_SPARSE))
                    continue;
                CeresRun r = runCeres(theirs, sv, threads[t]);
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
    state.counters["images"] = h->ImageCount;
    state.counters["points"] = h->PointCount;
    state.counters["ours_s"] = oursSeconds;
    state.counters["ceres1_s"] = best[0].seconds;
    state.counters["ratio1"] = oursSeconds / best[0].seconds;
    if (!best[1].images.empty()) {
        state.counters["ceres8_s"] = best[1].seconds;
        state.counters["ratio8"] = oursSeconds / best[1].seconds;
    }
    state.counters["max_dpos_m"] = dPos;
    state.counters["max_dang_rad"] = dAng;
    state.counters["max_dpoint_m"] = dPt;
    state.SetLabel("ceres 1 thread " + bestName[0] + ", 8 threads " + bestName[1]);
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

BENCHMARK_MAIN();
