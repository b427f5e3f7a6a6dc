// What the benchmarks beside Ceres Solver share: the wall clock, the
// omega-phi-kappa rotation and the collinearity residual with automatic
// derivatives, the control coordinate residual, the building of the Ceres
// problem from a generated block (one residual block of two per ray, the
// points eliminated first) and its Levenberg-Marquardt solve, the CPU
// clocks of the process and of the calling thread (on a loaded machine they
// move less than the wall clock), and the check that the residuals rotate as the
// adjustment does. Header-only; each
// benchmark is its own executable.
#ifndef BENCH_CERES_BLOCK_H
#define BENCH_CERES_BLOCK_H

#include "camera/triangulation/tri_rotation.h"
#include "camera/triangulation/tri_records.h"

#include <ceres/ceres.h>

#include <benchmark/benchmark.h>

#include <chrono>
#include <cmath>
#include <cstdint>
#include <ctime>
#include <string>
#include <vector>

namespace ceresblock {

inline double seconds(std::chrono::steady_clock::time_point a, std::chrono::steady_clock::time_point b)
{
    return std::chrono::duration<double>(b - a).count();
}

/* CPU seconds of the whole process so far, every thread counted. */
inline double processCpuSeconds()
{
    timespec t;
    clock_gettime(CLOCK_PROCESS_CPUTIME_ID, &t);
    return (double)t.tv_sec + 1e-9 * (double)t.tv_nsec;
}

/* CPU seconds of the calling thread so far: our runs use no other thread,
 * and the process clock would also count the other libraries' idle thread
 * pools spinning beside them. */
inline double threadCpuSeconds()
{
    timespec t;
    clock_gettime(CLOCK_THREAD_CPUTIME_ID, &t);
    return (double)t.tv_sec + 1e-9 * (double)t.tv_nsec;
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

/* How the block's control enters the problem. */
enum CeresControl {
    /* weighted observations of the ground coordinates, the rays weighted by
     * their observations' weights */
    CONTROL_WEIGHTED,
    /* the full control points held constant, the rays of unit weight */
    CONTROL_HELD,
};

struct CeresRun {
    double seconds = 0.0;
    double cpuSeconds = 0.0; /* of every thread of the process during the solve */
    int iterations = 0;      /* of the minimiser, the unsuccessful steps counted */
    std::vector<double> images, points; /* 6 per image, 3 per point */
    bool usable = false;
};

/* Ceres's solution of block `d` from its current values with `solver` at
 * `threads` threads; the time is the solve's alone. */
inline CeresRun runCeres(const TriangulationData *d, CeresControl control, ceres::LinearSolverType solver,
                         int threads)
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
    const bool weighted = control == CONTROL_WEIGHTED;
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
                           weighted ? std::sqrt((double)ob.SigmaX) : 1.0,
                           weighted ? std::sqrt((double)ob.SigmaY) : 1.0,
                           img.Parameters[6],
                           img.Parameters[7],
                           img.Parameters[8]};
            problem.AddResidualBlock(new ceres::AutoDiffCostFunction<Collinearity, 2, 6, 3>(new Collinearity(c)),
                                     nullptr, &run.images[(size_t)ob.Target * 6], P);
        }
        if (weighted && j < h->VerticalControlEnd && d->ControlPoints[j].Class < 0) {
            const TriControlPoint &cp = d->ControlPoints[j];
            const double G[3] = {cp.X, cp.Y, cp.Z};
            for (int a = 0; a < 3; a++)
                if (cp.Sigmas[a] > 0.0)
                    problem.AddResidualBlock(
                        new ceres::AutoDiffCostFunction<ControlCoordinate, 1, 3>(
                            new ControlCoordinate{G[a], std::sqrt(cp.Sigmas[a]), a}),
                        nullptr, P);
        }
        if (!problem.HasParameterBlock(P)) continue;
        if (!weighted && j < h->FullControlEnd)
            problem.SetParameterBlockConstant(P);
        else
            ordering->AddElementToGroup(P, 0);
    }
    for (int32_t i = 0; i < h->ImageCount; i++)
        if (problem.HasParameterBlock(&run.images[(size_t)i * 6]))
            ordering->AddElementToGroup(&run.images[(size_t)i * 6], 1);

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
    const double c0 = processCpuSeconds();
    auto t0 = std::chrono::steady_clock::now();
    ceres::Solve(opt, &problem, &summary);
    auto t1 = std::chrono::steady_clock::now();
    run.cpuSeconds = processCpuSeconds() - c0;
    run.seconds = seconds(t0, t1);
    run.iterations = (int)summary.iterations.size();
    run.usable = summary.IsSolutionUsable() && summary.termination_type == ceres::CONVERGENCE;
    return run;
}

inline const char *solverName(ceres::LinearSolverType t)
{
    return t == ceres::SPARSE_SCHUR ? "sparse_schur" : t == ceres::DENSE_SCHUR ? "dense_schur" : "iterative_schur";
}

/* Whether the sparse Schur solver has a sparse library to run on. */
inline bool sparseSchurAvailable()
{
    return ceres::IsSparseLinearAlgebraLibraryTypeAvailable(ceres::SUITE_SPARSE) ||
           ceres::IsSparseLinearAlgebraLibraryTypeAvailable(ceres::EIGEN_SPARSE);
}

/* Our rotation code 2 must be the matrix the residuals use. */
inline bool rotationsAgree()
{
    const double a[3] = {0.03, -0.02, 2.9};
    double R[11], C[9];
    RotationMatrixFromAngles(a, R, 2);
    rotation(a, C);
    for (int k = 0; k < 9; k++)
        if (std::fabs(R[k] - C[k]) > 1e-15) return false;
    return true;
}

/* The counters both comparisons print: our time and thread CPU time, the best
 * Ceres times at 1 and 8 threads with their ratios, their CPU times (all
 * threads of the process; for the 1-thread column also as a ratio, which a
 * loaded machine disturbs less) and iterations, the largest station and
 * angle differences, and the solvers that gave the best times. */
inline void reportBesideCeres(benchmark::State &state, double oursSeconds, double oursCpuSeconds,
                              const std::vector<CeresRun> &best, const std::string bestName[2], double dPos,
                              double dAng)
{
    state.counters["ours_s"] = oursSeconds;
    state.counters["ours_cpu_s"] = oursCpuSeconds;
    state.counters["ceres1_s"] = best[0].seconds;
    state.counters["ratio1"] = oursSeconds / best[0].seconds;
    state.counters["ceres1_cpu_s"] = best[0].cpuSeconds;
    state.counters["ratio1_cpu"] = oursCpuSeconds / best[0].cpuSeconds;
    state.counters["ceres1_iterations"] = best[0].iterations;
    if (!best[1].images.empty()) {
        state.counters["ceres8_s"] = best[1].seconds;
        state.counters["ratio8"] = oursSeconds / best[1].seconds;
        state.counters["ceres8_cpu_s"] = best[1].cpuSeconds;
    }
    state.counters["max_dpos_m"] = dPos;
    state.counters["max_dang_rad"] = dAng;
    state.SetLabel("ceres 1 thread " + bestName[0] + ", 8 threads " + bestName[1]);
}

} // namespace ceresblock

#endif
