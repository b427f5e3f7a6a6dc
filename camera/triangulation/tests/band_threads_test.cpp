/*
 * The band solvers on the pool of threads: factor, solution and selected
 * inverse are the same, bit for bit, at 1, 2, 3 and 8 threads, on band and
 * bordered-band matrices wide enough for the work to be shared, and the
 * solution is the known one the right-hand side was made from. The pool
 * itself: every task of every phase runs once, each step after the whole
 * phase before it, a worker keeps to a CPU of its own while its team runs
 * and may run anywhere once idle, and a process whose threads cannot be
 * started solves alone with the same results.
 */
#include "camera/triangulation/tri_band.h"
#include "camera/triangulation/tri_pool.h"

#include <gtest/gtest.h>

#include <dirent.h>
#include <pthread.h>
#include <sched.h>
#include <sys/resource.h>
#include <sys/wait.h>
#include <unistd.h>

#include <algorithm>
#include <atomic>
#include <cmath>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <random>
#include <string>
#include <vector>

namespace {

/* TARVEX_THREADS for the length of a scope. */
struct ThreadsSetting {
    explicit ThreadsSetting(int count) { setenv("TARVEX_THREADS", std::to_string(count).c_str(), 1); }
    ~ThreadsSetting() { unsetenv("TARVEX_THREADS"); }
};

struct Shape {
    const char *name;
    int n, bw, m, first;
};

/* A symmetric positive definite band (and border) matrix with a known
 * solution: the upper profile as (i, j, value) in a dense long double copy
 * of the rows' products, and the right-hand side A x of x(i) = sin(i) + 2
 * formed in long double. A share `zeros` of the profile's elements off the
 * diagonal is exactly zero. */
struct Problem {
    Shape shape;
    std::vector<double> upper; /* row-major n x n, upper triangle */
    std::vector<double> x, rhs;
};

bool inProfile(const Shape &s, int i, int j) { return j - i < s.bw || j >= s.n - s.m || i >= s.n - s.m; }

Problem makeProblem(const Shape &s, uint32_t seed, double zeros = 0.0)
{
    Problem p{s, std::vector<double>((size_t)s.n * s.n, 0.0), std::vector<double>(s.n), std::vector<double>(s.n)};
    std::mt19937 rng(seed);
    std::uniform_real_distribution<double> U(-1.0, 1.0);
    std::vector<double> rowSum(s.n, 0.0);
    for (int i = s.first; i < s.n; i++)
        for (int j = i + 1; j < s.n; j++) {
            if (!inProfile(s, i, j)) continue;
            const double v = U(rng);
            if (zeros > 0.0 && fabs(v) < zeros) continue;
            p.upper[(size_t)i * s.n + j] = v;
            rowSum[i] += fabs(v);
            rowSum[j] += fabs(v);
        }
    for (int i = s.first; i < s.n; i++) p.upper[(size_t)i * s.n + i] = rowSum[i] + 0.5 + (i % 5) * 0.25;
    for (int i = 0; i < s.n; i++) p.x[i] = sin((double)i) + 2.0;
    for (int i = s.first; i < s.n; i++) {
        long double sum = 0.0L;
        for (int j = s.first; j < s.n; j++) {
            const double a = i <= j ? p.upper[(size_t)i * s.n + j] : p.upper[(size_t)j * s.n + i];
            sum += (long double)a * p.x[j];
        }
        p.rhs[i] = (double)sum;
    }
    for (int i = 0; i < s.first; i++) p.rhs[i] = 1.0 + i; /* rows below first take no part */
    return p;
}

/* What the solvers leave: the factor, the solution and the inverse. */
struct Results {
    std::vector<double> factor, solution, inverse;
    int32_t rcFactor = -1, rcSolution = -1, rcInverse = -1;
};

Results solveStored(const Problem &p)
{
    const Shape &s = p.shape;
    std::vector<int32_t> index(s.n);
    const int64_t size = BandStorageIndexFill(index.data(), s.bw, s.m, s.n);
    Results r;
    std::vector<double> a((size_t)size, 0.0);
    for (int i = 0; i < s.n; i++)
        for (int j = i; j < s.n; j++) {
            const int64_t off = BandStoredOffset(index.data(), s.bw, s.m, s.n, i, j);
            if (off >= 0) a[(size_t)off] = p.upper[(size_t)i * s.n + j];
        }
    r.rcFactor = Resolve1DBandStored(a.data(), index.data(), s.bw, s.m, s.first, s.n);
    r.factor = a;
    r.solution = p.rhs;
    r.rcSolution = Solution1DBandStored(a.data(), index.data(), s.bw, s.m, s.first, s.n, r.solution.data());
    std::vector<double> work((size_t)s.bw + s.m);
    r.rcInverse = Inverld1DBandStored(a.data(), index.data(), s.bw, s.m, s.first, s.n, work.data());
    r.inverse = a;
    return r;
}

Results solvePacked(const Problem &p)
{
    const Shape &s = p.shape;
    std::vector<int32_t> index(s.n);
    BandRowIndexFill(index.data(), s.n);
    Results r;
    std::vector<double> a((size_t)s.n * (s.n + 1) / 2, 0.0);
    for (int i = 0; i < s.n; i++)
        for (int j = i; j < s.n; j++) a[(size_t)index[i] + j] = p.upper[(size_t)i * s.n + j];
    r.rcFactor = s.m ? Resolve1DBandBorder(a.data(), index.data(), s.bw, s.m, s.first, s.n)
                     : Resolve1DBand(a.data(), index.data(), s.bw, s.first, s.n);
    r.factor = a;
    r.solution = p.rhs;
    r.rcSolution = s.m ? Solution1DBandBorder(a.data(), index.data(), s.bw, s.m, s.first, s.n, r.solution.data())
                       : Solution1DBand(a.data(), index.data(), s.bw, s.first, s.n, r.solution.data());
    return r;
}

/* Index of the first element in which two arrays differ bit for bit, -1
 * when none does. */
long firstDifference(const std::vector<double> &a, const std::vector<double> &b)
{
    if (a.size() != b.size()) return 0;
    for (size_t q = 0; q < a.size(); q++)
        if (memcmp(&a[q], &b[q], sizeof(double)) != 0) return (long)q;
    return -1;
}

void expectSameBits(const Results &one, const Results &r, const std::string &what)
{
    EXPECT_EQ(one.rcFactor, r.rcFactor) << what;
    EXPECT_EQ(one.rcSolution, r.rcSolution) << what;
    EXPECT_EQ(one.rcInverse, r.rcInverse) << what;
    long q = firstDifference(one.factor, r.factor);
    EXPECT_EQ(-1, q) << what << ": factor slot " << q << " " << one.factor[q < 0 ? 0 : q] << " against "
                     << r.factor[q < 0 ? 0 : q];
    q = firstDifference(one.solution, r.solution);
    EXPECT_EQ(-1, q) << what << ": solution element " << q;
    q = firstDifference(one.inverse, r.inverse);
    EXPECT_EQ(-1, q) << what << ": inverse slot " << q;
}

void expectKnownSolution(const Problem &p, const Results &r, const std::string &what)
{
    ASSERT_EQ(0, r.rcFactor) << what;
    ASSERT_EQ(0, r.rcSolution) << what;
    for (int i = p.shape.first; i < p.shape.n; i++)
        EXPECT_NEAR(p.x[i], r.solution[i], 1e-11 * fabs(p.x[i])) << what << ": unknown " << i;
    for (int i = 0; i < p.shape.first; i++) EXPECT_EQ(p.rhs[i], r.solution[i]) << what << ": row below first";
}

/* Wide enough that the factorisations and the selected inverse (in blocks
 * of rows on bands of 64 and more) share their work at 2, 3 and 8 threads;
 * first 7 as for a pseudo-free network. */
const Shape shapes[] = {
    {"band", 1400, 200, 0, 0},
    {"band_first7", 1207, 230, 0, 7},
    {"bordered", 1337, 190, 21, 7},
    {"bordered_one", 1100, 260, 1, 3},
    /* the last panel ends at the last row: nothing is right of it */
    {"band_panels_to_the_end", 1031, 200, 0, 7},
    {"wide_bordered", 900, 440, 9, 7},
    /* wider bands, the last near the widest the panels take with a border */
    {"band_400", 1500, 400, 0, 0},
    {"wide_bordered_700", 1200, 700, 4, 5},
    /* a border over several of the inverse's ranges of columns, the band
     * rows not a whole number of its blocks */
    {"wide_border_70", 1000, 300, 70, 5},
    /* a band narrower than two panels that a wide border makes worth a
     * team */
    {"narrow_band_wide_border", 1200, 50, 100, 3},
};

class BandThreads : public ::testing::TestWithParam<Shape> {};

TEST_P(BandThreads, sameBitsAtEveryThreadCountAndTheKnownSolution)
{
    const Shape s = GetParam();
    const Problem p = makeProblem(s, 2024u + s.n);
    Results stored1, packed1;
    {
        ThreadsSetting one(1);
        stored1 = solveStored(p);
        packed1 = solvePacked(p);
    }
    expectKnownSolution(p, stored1, std::string(s.name) + " band storage, 1 thread");
    expectKnownSolution(p, packed1, std::string(s.name) + " packed, 1 thread");
    EXPECT_EQ(0, stored1.rcInverse);
    for (int threads : {2, 3, 8}) {
        ThreadsSetting setting(threads);
        const std::string at = std::string(s.name) + " at " + std::to_string(threads) + " threads";
        expectSameBits(stored1, solveStored(p), at + ", band storage");
        expectSameBits(packed1, solvePacked(p), at + ", packed");
    }
}

/* The selected inverse holds, within the profile, the columns of A^-1 that
 * the factor's solution gives for unit right-hand sides. */
TEST_P(BandThreads, selectedInverseHoldsTheInverseWithinTheProfile)
{
    const Shape s = GetParam();
    const Problem p = makeProblem(s, 2024u + s.n);
    ThreadsSetting setting(8);
    const Results r = solveStored(p);
    ASSERT_EQ(0, r.rcInverse);
    std::vector<int32_t> index(s.n);
    BandStorageIndexFill(index.data(), s.bw, s.m, s.n);
    const int columns[] = {s.first, s.first + 1, s.n / 3, s.n / 2 + 5, s.n - s.m - 1, s.n - 1};
    for (int j : columns) {
        std::vector<double> e(s.n, 0.0);
        e[j] = 1.0;
        ASSERT_EQ(0, Solution1DBandStored(r.factor.data(), index.data(), s.bw, s.m, s.first, s.n, e.data()));
        const double scale = fabs(e[j]);
        for (int i = s.first; i < s.n; i++) {
            const int lo = i < j ? i : j, hi = i < j ? j : i;
            const int64_t off = BandStoredOffset(index.data(), s.bw, s.m, s.n, lo, hi);
            if (off < 0) continue;
            EXPECT_NEAR(e[i], r.inverse[(size_t)off], 1e-10 * scale)
                << s.name << ": inverse element (" << lo << ", " << hi << ")";
        }
    }
}

INSTANTIATE_TEST_SUITE_P(Shapes, BandThreads, ::testing::ValuesIn(shapes),
                         [](const ::testing::TestParamInfo<Shape> &i) { return std::string(i.param.name); });

/* The selected inverse's blocks of 32 rows and its tasks of 16 columns:
 * band rows above first a whole number of blocks and one row more, a border
 * narrower than a tile, a band whose rows reach the border from the middle
 * on. */
const Shape inverseShapes[] = {
    {"inverse_blocks_whole", 7 + 32 * 30, 100, 0, 7},
    {"inverse_blocks_one_more", 8 + 32 * 30, 100, 0, 7},
    {"inverse_border_short_tile", 1000, 300, 3, 5},
    {"inverse_band_half_the_rows", 900, 450, 6, 0},
};

INSTANTIATE_TEST_SUITE_P(InverseShapes, BandThreads, ::testing::ValuesIn(inverseShapes),
                         [](const ::testing::TestParamInfo<Shape> &i) { return std::string(i.param.name); });

/* More members than a panel has groups of four rows: some have no rows of
 * a panel, and take what others leave. */
TEST(BandThreadsLargeTeam, moreMembersThanAPanelHasGroupsGiveTheSameBits)
{
    for (const Shape &s : {shapes[0], shapes[2], shapes[9]}) {
        const Problem p = makeProblem(s, 2024u + s.n);
        Results one;
        {
            ThreadsSetting setting(1);
            one = solveStored(p);
        }
        expectKnownSolution(p, one, std::string(s.name) + ", 1 thread");
        for (int threads : {5, 16}) {
            ThreadsSetting setting(threads);
            expectSameBits(one, solveStored(p), std::string(s.name) + " at " + std::to_string(threads) + " threads");
        }
    }
}

/* Most elements zero, as in a block's normal equations, where most pairs
 * of images share no point: the zeros fall inside the panels' triangles
 * too, whose multipliers the eliminations pass over. */
TEST(BandThreadsSparse, zerosInsideThePanelsGiveTheSameBitsAtEveryThreadCountAndTheKnownSolution)
{
    for (const Shape &s : {Shape{"sparse_band", 1400, 200, 0, 0}, Shape{"sparse_bordered", 1337, 190, 21, 7}}) {
        const Problem p = makeProblem(s, 2024u + s.n, 0.7);
        Results one;
        {
            ThreadsSetting setting(1);
            one = solveStored(p);
        }
        expectKnownSolution(p, one, std::string(s.name) + ", 1 thread");
        for (int threads : {2, 3, 8}) {
            ThreadsSetting setting(threads);
            expectSameBits(one, solveStored(p), std::string(s.name) + " at " + std::to_string(threads) + " threads");
        }
    }
}

/* A zero pivot met inside the team's panels gives its code at every count:
 * rows 0 .. 399 are not coupled with the rest and row 400 has a zero
 * diagonal, so its pivot is exactly zero. */
TEST(BandThreadsPivot, zeroPivotInAPanelIsReportedAtEveryThreadCount)
{
    /* a band and a wide bordered band; the zero within a panel and in its
     * last row */
    const struct {
        Shape s;
        int r;
    } cases[] = {{{"singular", 1000, 200, 0, 0}, 400}, {{"singular_wide", 1100, 700, 3, 0}, 415}};
    for (const auto &c : cases) {
        const Shape &s = c.s;
        Problem p = makeProblem(s, 77u);
        const int r = c.r;
        const double pivot = p.upper[(size_t)r * s.n + r];
        for (int i = 0; i < r; i++)
            for (int j = r; j < s.n; j++) p.upper[(size_t)i * s.n + j] = 0.0;
        p.upper[(size_t)r * s.n + r] = 0.0;
        for (int threads : {1, 3, 8}) {
            ThreadsSetting setting(threads);
            EXPECT_EQ(1, solveStored(p).rcFactor) << s.name << ", " << threads << " threads, band storage";
            EXPECT_EQ(1, solvePacked(p).rcFactor) << s.name << ", " << threads << " threads, packed";
        }
        /* the same matrix with its diagonal back is solved */
        p.upper[(size_t)r * s.n + r] = pivot;
        ThreadsSetting setting(8);
        EXPECT_EQ(0, solveStored(p).rcFactor) << s.name << " without the zero";
    }
}

/* Phases of tasks that record who ran: every task of every phase once, and
 * each step finds the phase before it complete. */
struct Recorder {
    int32_t phases, tasks, phase = -1;
    std::vector<std::atomic<int32_t>> ran;
    std::atomic<int32_t> stepsWithPhaseIncomplete{0};
    Recorder(int32_t p, int32_t t) : phases(p), tasks(t), ran((size_t)p * t) {}
};

int32_t recorderStep(void *context, int32_t *affinity)
{
    Recorder &r = *(Recorder *)context;
    if (r.phase >= 0)
        for (int32_t t = 0; t < r.tasks; t++)
            if (r.ran[(size_t)r.phase * r.tasks + t].load() != 1) r.stepsWithPhaseIncomplete++;
    r.phase++;
    *affinity = r.phase * 5;
    return r.phase < r.phases ? r.tasks : 0;
}

void recorderTask(void *context, int32_t t)
{
    Recorder &r = *(Recorder *)context;
    volatile double x = 0.0;
    for (int i = 0; i < 200 * (t % 7); i++) x = x + i;
    r.ran[(size_t)r.phase * r.tasks + t]++;
}

TEST(BandPool, everyTaskOfEveryPhaseRunsOnceAfterThePhaseBefore)
{
    for (int32_t members : {1, 2, 8}) {
        Recorder r(300, 13);
        const int32_t size = TriTeamRunPhases(members, recorderStep, recorderTask, &r);
        EXPECT_GE(size, 1);
        EXPECT_LE(size, members);
        EXPECT_EQ(300, r.phase) << members << " members";
        EXPECT_EQ(0, r.stepsWithPhaseIncomplete.load()) << members << " members";
        int32_t wrong = 0;
        for (auto &v : r.ran) wrong += v.load() != 1;
        EXPECT_EQ(0, wrong) << members << " members: tasks not run exactly once";
    }
}

/* A long band, some two hundred panels, built in band storage alone (the
 * shapes above also hold the dense matrix): the same bits at every thread
 * count, and the solution whose right-hand side the test formed. */
TEST(BandThreadsLong, longBandHasTheSameBitsAtEveryThreadCountAndTheKnownSolution)
{
    const int32_t n = 6000, bw = 256;
    for (int32_t m : {0, 3}) {
        std::vector<int32_t> index(n);
        const int64_t size = BandStorageIndexFill(index.data(), bw, m, n);
        ASSERT_GT(size, 0);
        std::vector<double> a((size_t)size, 0.0), rowSum(n, 0.0), x(n), rhs(n, 0.0);
        std::mt19937 rng(91u + m);
        std::uniform_real_distribution<double> U(-1.0, 1.0);
        for (int32_t i = 0; i < n; i++)
            for (int32_t j = i + 1; j < n; j++) {
                const int64_t off = BandStoredOffset(index.data(), bw, m, n, i, j);
                if (off < 0) continue;
                a[off] = U(rng);
                rowSum[i] += fabs(a[off]);
                rowSum[j] += fabs(a[off]);
            }
        for (int32_t i = 0; i < n; i++) a[BandStoredOffset(index.data(), bw, m, n, i, i)] = rowSum[i] + 1.0;
        for (int32_t i = 0; i < n; i++) x[i] = cos(0.3 * i) + 1.5;
        /* A x over the profile: a band row's band about the diagonal and
         * the border, a border row's every column */
        const int32_t nb = n - m;
        for (int32_t i = 0; i < n; i++) {
            auto add = [&](int32_t j) {
                const int64_t off = i <= j ? BandStoredOffset(index.data(), bw, m, n, i, j)
                                           : BandStoredOffset(index.data(), bw, m, n, j, i);
                if (off >= 0) rhs[i] += a[off] * x[j];
            };
            if (i >= nb) {
                for (int32_t j = 0; j < n; j++) add(j);
                continue;
            }
            for (int32_t j = std::max(0, i - bw + 1); j < std::min(nb, i + bw); j++) add(j);
            for (int32_t j = nb; j < n; j++) add(j);
        }
        std::vector<double> once;
        for (int threads : {1, 2, 3, 8}) {
            ThreadsSetting setting(threads);
            std::vector<double> f = a, r = rhs;
            ASSERT_EQ(0, Resolve1DBandStored(f.data(), index.data(), bw, m, 0, n));
            ASSERT_EQ(0, Solution1DBandStored(f.data(), index.data(), bw, m, 0, n, r.data()));
            if (threads == 1) {
                double worst = 0.0;
                for (int32_t i = 0; i < n; i++) worst = std::max(worst, fabs(r[i] - x[i]));
                EXPECT_LT(worst, 1e-10) << "border " << m;
                once = r;
                continue;
            }
            EXPECT_EQ(0, memcmp(once.data(), r.data(), sizeof(double) * n))
                << "border " << m << ", " << threads << " threads";
        }
    }
}

/* A factor of unit lower-triangular U and diagonal D in band storage, made
 * up by the test (nothing need be factored): the solution of U^T D U x = b,
 * checked against the dense product of the three formed in long double.
 * Shapes: wide bands in many blocks of rows, with and without a border, a
 * first row past 0, the band rows not a whole number of blocks, a system
 * just wide and long enough to go in blocks, and narrow or short ones that
 * go row by row. */
struct SolutionShape {
    const char *name;
    int n, bw, m, first;
};

/* The first five hold work enough for a team at 2, 3 and 8 threads. */
const SolutionShape solutionShapes[] = {
    {"band", 4000, 300, 0, 0},          {"band_first", 4511, 257, 0, 13},  {"bordered", 3001, 390, 12, 7},
    {"bordered_one", 5500, 200, 1, 3},  {"wide_border", 6000, 160, 40, 0}, {"short_blocks", 300, 128, 3, 5},
    {"narrow", 2000, 127, 2, 0},        {"short", 120, 200, 2, 1},
};

struct Factor {
    std::vector<int32_t> index;
    std::vector<double> a;
};

Factor makeFactor(const SolutionShape &s, uint32_t seed)
{
    Factor F;
    F.index.resize(s.n);
    const int64_t size = BandStorageIndexFill(F.index.data(), s.bw, s.m, s.n);
    F.a.assign((size_t)size, 0.0);
    std::mt19937 rng(seed);
    std::uniform_real_distribution<double> U(-1.0, 1.0);
    for (int i = s.first; i < s.n; i++)
        for (int j = i; j < s.n; j++) {
            const int64_t off = BandStoredOffset(F.index.data(), s.bw, s.m, s.n, i, j);
            if (off < 0) continue;
            F.a[(size_t)off] = i == j ? 1.0 + 0.5 * U(rng) * U(rng) + (i % 3) : 0.4 * U(rng) / sqrt((double)s.bw + s.m);
        }
    return F;
}

/* b = U^T D U x over the rows from first on, by the dense U, in long
 * double. */
std::vector<double> productOf(const SolutionShape &s, const Factor &F, const std::vector<double> &x)
{
    auto u = [&](int i, int j) -> long double {
        const int64_t off = BandStoredOffset(F.index.data(), s.bw, s.m, s.n, i, j);
        return off < 0 ? 0.0L : (long double)F.a[(size_t)off];
    };
    /* the columns of row i that may be stored: its band, then the border */
    const int nb = s.n - s.m;
    auto columns = [&](int i, auto &&each) {
        const int e = i < nb ? std::min(nb, i + s.bw) : s.n;
        for (int j = i + 1; j < e; j++) each(j);
        for (int j = std::max(e, nb); j < s.n; j++) each(j);
    };
    std::vector<long double> y(s.n, 0.0L), b(s.n, 0.0L);
    for (int i = s.first; i < s.n; i++) {
        long double sum = x[i];
        columns(i, [&](int j) { sum += u(i, j) * x[j]; });
        y[i] = sum * u(i, i);
    }
    for (int i = s.first; i < s.n; i++) {
        b[i] += y[i];
        columns(i, [&](int j) { b[j] += u(i, j) * y[i]; });
    }
    std::vector<double> out(s.n);
    for (int i = 0; i < s.n; i++) out[i] = i < s.first ? 3.0 + i : (double)b[i]; /* rows below first take no part */
    return out;
}

class BandSolutionThreads : public ::testing::TestWithParam<SolutionShape> {};

TEST_P(BandSolutionThreads, sameBitsAtEveryThreadCountAndTheKnownSolution)
{
    const SolutionShape s = GetParam();
    const Factor F = makeFactor(s, 311u + s.n);
    std::vector<double> x(s.n);
    for (int i = 0; i < s.n; i++) x[i] = cos(0.7 * i) + 1.25;
    const std::vector<double> b = productOf(s, F, x);
    std::vector<double> one;
    for (int threads : {1, 2, 3, 8}) {
        ThreadsSetting setting(threads);
        std::vector<double> r = b;
        ASSERT_EQ(0, Solution1DBandStored(F.a.data(), F.index.data(), s.bw, s.m, s.first, s.n, r.data()))
            << s.name << ", " << threads << " threads";
        if (threads == 1) {
            for (int i = s.first; i < s.n; i++) ASSERT_NEAR(x[i], r[i], 1e-12 * fabs(x[i])) << s.name << ": unknown " << i;
            for (int i = 0; i < s.first; i++) ASSERT_EQ(b[i], r[i]) << s.name << ": row below first";
            one = r;
            continue;
        }
        const long q = firstDifference(one, r);
        EXPECT_EQ(-1, q) << s.name << ", " << threads << " threads: element " << q;
    }
}

INSTANTIATE_TEST_SUITE_P(Shapes, BandSolutionThreads, ::testing::ValuesIn(solutionShapes),
                         [](const ::testing::TestParamInfo<SolutionShape> &i) { return std::string(i.param.name); });

/* A zero diagonal gives code 1 at every thread count, and what the rows
 * hold then is the same: a band row's in the middle, in the first row of
 * the band and in the last, a border row's; the same factor without the
 * zero is solved. */
TEST(BandSolutionThreadsZero, zeroDiagonalGivesTheSameCodeAndRowsAtEveryThreadCount)
{
    const SolutionShape s = {"zero", 3000, 300, 5, 4};
    const int rows[] = {1711, s.first, s.n - s.m - 1, s.n - 2};
    for (int z : rows) {
        Factor F = makeFactor(s, 29u);
        const int64_t off = BandStoredOffset(F.index.data(), s.bw, s.m, s.n, z, z);
        F.a[(size_t)off] = 0.0;
        std::vector<double> b(s.n);
        for (int i = 0; i < s.n; i++) b[i] = sin(0.3 * i) + 0.5;
        std::vector<double> one;
        for (int threads : {1, 2, 3, 8}) {
            ThreadsSetting setting(threads);
            std::vector<double> r = b;
            EXPECT_EQ(1, Solution1DBandStored(F.a.data(), F.index.data(), s.bw, s.m, s.first, s.n, r.data()))
                << "zero at " << z << ", " << threads << " threads";
            if (threads == 1) {
                one = r;
                continue;
            }
            EXPECT_EQ(-1, firstDifference(one, r)) << "zero at " << z << ", " << threads << " threads";
        }
        F.a[(size_t)off] = 2.0;
        ThreadsSetting setting(8);
        std::vector<double> r = b;
        EXPECT_EQ(0, Solution1DBandStored(F.a.data(), F.index.data(), s.bw, s.m, s.first, s.n, r.data()))
            << "zero at " << z << " put back";
    }
}

TEST(BandPool, threadCountFollowsTarvexThreads)
{
    {
        ThreadsSetting three(3);
        EXPECT_EQ(3, TriPoolThreads());
    }
    setenv("TARVEX_THREADS", "0", 1);
    const int32_t cores = TriPoolThreads();
    EXPECT_GE(cores, 1) << "a count below 1 gives the machine's cores";
    setenv("TARVEX_THREADS", "4x", 1);
    EXPECT_EQ(cores, TriPoolThreads()) << "a text that is no count gives the machine's cores";
    unsetenv("TARVEX_THREADS");
    EXPECT_EQ(cores, TriPoolThreads());
}

/* What each member of a team saw of where it ran, all members under way
 * together. */
struct Whereabouts {
    std::atomic<int32_t> arrived{0};
    int32_t cpus[256] = {0}; /* CPUs the member's thread may run on */
    int32_t cpu[256] = {0};  /* the one it ran on */
};

void recordWhereabouts(void *context, int32_t member, int32_t size)
{
    Whereabouts &w = *(Whereabouts *)context;
    cpu_set_t mine;
    w.cpus[member] = sched_getaffinity(0, sizeof mine, &mine) == 0 ? CPU_COUNT(&mine) : -1;
    w.cpu[member] = sched_getcpu();
    w.arrived.fetch_add(1);
    while (w.arrived.load() < size) sched_yield();
}

/* The CPUs a status file of /proc lists for its thread ("" if none). */
std::string cpusAllowed(const std::string &statusPath)
{
    std::string list;
    FILE *status = fopen(statusPath.c_str(), "r");
    if (!status) return list;
    char line[512];
    while (fgets(line, sizeof line, status))
        if (strncmp(line, "Cpus_allowed_list:", 18) == 0) list = line;
    fclose(status);
    return list;
}

/* The CPUs of every thread of the process, as /proc lists them. */
std::vector<std::string> threadsCpus()
{
    std::vector<std::string> lists;
    DIR *tasks = opendir("/proc/self/task");
    if (!tasks) return lists;
    while (const dirent *e = readdir(tasks)) {
        if (e->d_name[0] == '.') continue;
        const std::string list = cpusAllowed("/proc/self/task/" + std::string(e->d_name) + "/status");
        if (!list.empty()) lists.push_back(list);
    }
    closedir(tasks);
    return lists;
}

TEST(BandPool, workersKeepToCpusOfTheirOwnWhileATeamRunsAndAreLetGoWhenIdle)
{
    cpu_set_t allowed;
    ASSERT_EQ(0, sched_getaffinity(0, sizeof allowed, &allowed));
    const int32_t count = CPU_COUNT(&allowed);
    if (count < 2 || count > 255) GTEST_SKIP() << count << " CPUs";
    ThreadsSetting all(count);
    Whereabouts w;
    const int32_t size = TriTeamRun(count, recordWhereabouts, &w);
    ASSERT_GE(size, 2) << "no worker started";
    std::vector<int32_t> used;
    for (int32_t m = 1; m < size; m++) {
        EXPECT_EQ(1, w.cpus[m]) << "member " << m << " keeps to one CPU";
        EXPECT_TRUE(CPU_ISSET(w.cpu[m], &allowed)) << "member " << m;
        used.push_back(w.cpu[m]);
    }
    std::sort(used.begin(), used.end());
    EXPECT_TRUE(std::adjacent_find(used.begin(), used.end()) == used.end()) << "two workers on one CPU";

    /* asleep, every worker may run on every CPU again */
    const std::string every = cpusAllowed("/proc/self/status");
    ASSERT_FALSE(every.empty());
    std::vector<std::string> lists;
    bool free = false;
    for (int tries = 0; tries < 200 && !free; tries++) {
        lists = threadsCpus();
        free = lists.size() >= (size_t)size &&
               std::all_of(lists.begin(), lists.end(), [&](const std::string &l) { return l == every; });
        if (!free) usleep(50000);
    }
    EXPECT_TRUE(free) << "a worker still keeps to its CPU after its team: " << lists.size() << " threads";

    /* a team larger than the CPUs: nobody keeps to a CPU */
    ThreadsSetting more(count + 1);
    Whereabouts crowd;
    const int32_t crowdSize = TriTeamRun(count + 1, recordWhereabouts, &crowd);
    for (int32_t m = 1; m < crowdSize; m++) EXPECT_EQ(count, crowd.cpus[m]) << "member " << m;
}

#if defined(__SANITIZE_ADDRESS__)
#define KT_UNDER_ASAN 1
#elif defined(__has_feature)
#if __has_feature(address_sanitizer)
#define KT_UNDER_ASAN 1
#endif
#endif

/* A child of a process whose pool is running, with too little address
 * space left for a thread's stack: its pool cannot start a worker, and the
 * solution is found on its own thread with the parent's bits. */
TEST(BandPool, solvesAloneWhenNoThreadCanStart)
{
#ifdef KT_UNDER_ASAN
    GTEST_SKIP() << "the address sanitizer reserves more address space than the limit leaves";
#else
    const Problem p = makeProblem(shapes[2], 99u);
    Results parent;
    {
        ThreadsSetting eight(8);
        parent = solveStored(p);
    }
    std::vector<double> bits = parent.factor;
    bits.insert(bits.end(), parent.solution.begin(), parent.solution.end());
    bits.insert(bits.end(), parent.inverse.begin(), parent.inverse.end());
    fflush(nullptr);
    const pid_t child = fork();
    ASSERT_GE(child, 0);
    if (child == 0) {
        /* a new thread would take a stack of 1 GiB, far more than the
         * address space left */
        pthread_attr_t attr;
        if (pthread_attr_init(&attr) != 0 || pthread_attr_setstacksize(&attr, (size_t)1 << 30) != 0 ||
            pthread_setattr_default_np(&attr) != 0)
            _exit(5);
        rlimit limit;
        getrlimit(RLIMIT_AS, &limit);
        FILE *maps = fopen("/proc/self/statm", "r");
        long pages = 0;
        if (!maps || fscanf(maps, "%ld", &pages) != 1) _exit(3);
        fclose(maps);
        limit.rlim_cur = (rlim_t)pages * (rlim_t)sysconf(_SC_PAGESIZE) + ((rlim_t)64 << 20);
        if (setrlimit(RLIMIT_AS, &limit) != 0) _exit(4);
        setenv("TARVEX_THREADS", "8", 1);
        const Results again = solveStored(p);
        std::vector<double> got = again.factor;
        got.insert(got.end(), again.solution.begin(), again.solution.end());
        got.insert(got.end(), again.inverse.begin(), again.inverse.end());
        /* the case is reached only if no worker did start */
        FILE *status = fopen("/proc/self/status", "r");
        char line[256];
        int threads = -1;
        while (status && fgets(line, sizeof line, status))
            if (sscanf(line, "Threads: %d", &threads) == 1) break;
        if (status) fclose(status);
        if (threads != 1) _exit(6);
        _exit(firstDifference(bits, got) == -1 && again.rcInverse == 0 ? 0 : 1);
    }
    int status = 0;
    ASSERT_EQ(child, waitpid(child, &status, 0));
    ASSERT_TRUE(WIFEXITED(status)) << "the child did not end by itself";
    EXPECT_EQ(0, WEXITSTATUS(status))
        << "1: other bits than the parent's; 3 to 5: the limits could not be set; 6: a worker started all the same";
#endif
}

} // namespace
