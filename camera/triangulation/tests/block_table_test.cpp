/*
 * The robust check over generated blocks (the table of
 * bench/tri_blunder_table_bench.cpp, fewer draws): a run is refused only
 * when a least-squares adjustment of the block without the observations
 * it listed cannot fix every image (singular normal equations, or a
 * projection centre with a standard deviation above 100 m), and a run
 * that converged leaves none so. A count of the points an image kept
 * refused 5 of these 30 2 x 5 runs and 2 of the 10 sparse ones while every
 * image stayed determined. Every planted blunder's point is flagged. A
 * clean 3 x 6 block ends converged at every iteration limit from 3 to 10,
 * never refused or failed: a resection that counted as converged only
 * once its corrections were below 1e-6 mm failed every run at limit 3
 * with "Not enough GCPs or tie points for initial value estimation!".
 * The sparse block with two blunders on one image is refused only where
 * it is undetermined. Each phase of the robust and the fast check stays
 * within its iteration limit.
 */
#include "camera/triangulation/tests/support/blunder_table.h"

#include <gtest/gtest.h>

#include <cstdlib>
#include <cstring>
#include <string>
#include <vector>

namespace {

struct TableCase {
    TableBlockKind kind;
    int32_t blunderDraws, cleanDraws;
};

class BlockTable : public ::testing::TestWithParam<TableCase> {};

TEST_P(BlockTable, noDeterminedRunRefusedAndNoUndeterminedOneConverged)
{
    const TableCase c = GetParam();
    const TableTally blunders = tableDraws(c.kind, 1, c.blunderDraws, 2);
    const TableTally clean = tableDraws(c.kind, 1, c.cleanDraws, 0);
    for (const TableTally *t : {&blunders, &clean}) {
        SCOPED_TRACE(tableLine(t == &blunders ? "blunders" : "clean", *t));
        EXPECT_EQ(t->failed, 0) << t->firstError;
        EXPECT_EQ(t->refusedDetermined, 0) << "runs refused while every image stays determined";
        EXPECT_EQ(t->convergedUndetermined, 0) << "runs converged with an image undetermined";
    }
    EXPECT_EQ(clean.refused, 0);
    /* A blunder can be laid on another ray of its point: on the 3 x 6
     * block one of 74 (seed 6, as before the count rule went) */
    EXPECT_EQ(blunders.pointsFlagged, blunders.planted) << "every planted blunder's point flagged";
    EXPECT_GE(blunders.flagged, blunders.planted - 1) << "planted blunders flagged";
    ASSERT_GT(blunders.rmseRuns, 0);
    for (int x = 0; x < 3; x++)
        EXPECT_LT(blunders.rmse[x], 1.5 * blunders.cleanRmse[x] + 0.02 * blunders.rmseRuns)
            << "axis " << x << ": check points near the clean runs'";
}

INSTANTIATE_TEST_SUITE_P(GeneratedBlocks, BlockTable,
                         ::testing::Values(TableCase{TABLE_BLOCK_2X5, 30, 30}, TableCase{TABLE_BLOCK_3X6, 6, 4},
                                           TableCase{TABLE_BLOCK_SPARSE, 10, 10}));

/* The sparse block (ties 450 m apart) with two 40-pixel blunders on one
 * image of 8 observations: a run ends refused only where the block
 * without the observations it listed leaves an image undetermined, and
 * none fails (5 of these 20 draws are refused, each rightly). */
TEST(BlockTable, twoBlundersOnAnImageOfEightObservationsRefuseOnlyUndeterminedRuns)
{
    TableOptions o;
    o.imageBlunders = 2;
    const TableTally t = tableDraws(TABLE_BLOCK_SPARSE, 1, 20, 0, o);
    SCOPED_TRACE(tableLine("sparse, 2 bl 1 image", t));
    EXPECT_EQ(t.failed, 0) << t.firstError;
    EXPECT_EQ(t.refusedDetermined, 0) << "runs refused while every image stays determined";
    EXPECT_EQ(t.convergedUndetermined, 0) << "runs converged with an image undetermined";
    EXPECT_EQ(t.planted, 40);
    EXPECT_GT(t.converged, 10);
}

/* A clean block at the smallest iteration limits the dialog takes: with
 * initial values found by resection from the control (status Unknown) and
 * with initial values given (status Init, as the dialogs leave them). The
 * resection's pass control compares the standard errors of successive
 * passes, the first pass starting from the planar similarity; a limit of 2
 * leaves it one comparison, of the first two passes, which on this terrain
 * rarely agree within 2 %: there the procedure itself finds no initial
 * values on most draws (19 of the first 20; which draw it orients turns
 * on the rounding of that one comparison), and only the block with given
 * ones is held to the limit. */
struct LimitCase {
    int16_t limit;
    bool initialGiven;
};

class IterationLimit : public ::testing::TestWithParam<LimitCase> {};

TEST_P(IterationLimit, aCleanBlockIsNeitherRefusedNorFailed)
{
    TableOptions o;
    o.iterationLimit = GetParam().limit;
    o.initialGiven = GetParam().initialGiven;
    const TableTally t = tableDraws(TABLE_BLOCK_3X6, 1, 4, 0, o);
    SCOPED_TRACE(tableLine("3 x 6 clean", t));
    EXPECT_EQ(t.failed, 0) << t.firstError;
    EXPECT_EQ(t.refused, 0);
}

INSTANTIATE_TEST_SUITE_P(Dialog, IterationLimit,
                         ::testing::Values(LimitCase{3, false}, LimitCase{4, false}, LimitCase{5, false},
                                           LimitCase{6, false}, LimitCase{7, false}, LimitCase{8, false},
                                           LimitCase{9, false}, LimitCase{10, false}, LimitCase{2, true},
                                           LimitCase{3, true}, LimitCase{10, true}));

/* The iteration numbers the blunder check's section of a report prints,
 * phase by phase (the numbers start again at 1 in the robust phase). */
std::vector<std::vector<int32_t>> checkPhases(const std::string &text)
{
    std::vector<std::vector<int32_t>> phases;
    const size_t at = text.find("WITH ROBUST");
    if (at == std::string::npos) return phases;
    const size_t end = text.find("THE OUTPUT OF", at);
    const char *const line = "the no. of iteration =";
    for (size_t c = text.find(line, at); c != std::string::npos && c < end; c = text.find(line, c + 1)) {
        const int32_t k = atoi(text.c_str() + c + strlen(line));
        if (phases.empty() || k <= phases.back().back()) phases.emplace_back();
        phases.back().push_back(k);
    }
    return phases;
}

/* Each phase of the robust and of the fast check runs at most the
 * iteration limit + 1 iterations. Two ways on after a settled iteration
 * counted on unchecked, and at limit 4 a robust phase ran a sixth
 * iteration and then warned that it had not converged. */
class PhaseLimit : public ::testing::TestWithParam<int16_t> {};

TEST_P(PhaseLimit, eachPhaseRunsAtMostTheLimitPlusOneIterations)
{
    const int16_t limit = 4;
    int32_t robustPhases = 0;
    for (TableBlockKind kind : {TABLE_BLOCK_2X5, TABLE_BLOCK_SPARSE})
        for (uint64_t seed = 1; seed <= 20; seed++) {
            BlockSpec s = tableBlockSpec(kind, seed);
            s.maxIterations = limit;
            s.blunders = 1 + (int32_t)(seed % 2);
            TableOptions o;
            o.blunderMode = GetParam();
            std::string report;
            tableRun(s, o, false, &report);
            const std::vector<std::vector<int32_t>> phases = checkPhases(report);
            for (const std::vector<int32_t> &p : phases)
                EXPECT_LE((int32_t)p.size(), limit + 1) << tableBlockName(kind) << ", seed " << seed;
            robustPhases += phases.size() > 1 ? 1 : 0;
        }
    EXPECT_GT(robustPhases, 0);
}

INSTANTIATE_TEST_SUITE_P(RobustAndFast, PhaseLimit, ::testing::Values<int16_t>(1, -1));

} // namespace
