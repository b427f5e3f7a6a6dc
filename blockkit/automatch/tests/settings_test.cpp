// Working settings of a tie-point run: range rules of the strategy values,
// the odd window sides, the feature target, the density-scaled caps and
// roundness minima, and the fixed constants.
#include "blockkit/automatch/tests/support/run_records.h"
#include "blockkit/automatch/tiematch.h"

#include <gtest/gtest.h>

#include <cmath>

/* A record as the caller hands it over: zero-filled, then its own fields. */
static TieMatchParameters callerSettings()
{
    // The record starts uninitialised, so tieRunSettings has to fill it before SetInitPa judges
    // the values it finds there.
    TieMatchParameters s;
    tieRunSettings(s, 2, 25);
    return s;
}

struct SideCase {
    // A pointer to member lets one test body serve the three window fields; s.*c.field reads the
    // member of s that the case selects.
    int16_t TieMatchParameters::*field;
    const char *name;
    int16_t given, expected;
};

class WindowSides : public ::testing::TestWithParam<SideCase> {};

// Only the chosen field is changed, so the result shows the rule of that field alone.
TEST_P(WindowSides, areOddInRangeOrFallBack)
{
    const SideCase c = GetParam();
    TieMatchParameters s = callerSettings();
    s.*c.field = c.given;
    SetInitPa(&s);
    EXPECT_EQ(s.*c.field, c.expected) << c.name << " given " << c.given;
}

// The range is tested on the given value, before an even side is raised to the next odd one.
// SearchSize 200 is therefore accepted and becomes 201, while a given 201 falls back to 21;
// CorrelationSize behaves alike at 100 and 101. A second SetInitPa on the same record would thus
// turn a SearchSize of 201 into 21.
INSTANTIATE_TEST_SUITE_P(
    Cases, WindowSides,
    ::testing::Values(SideCase{&TieMatchParameters::SearchSize, "SearchSize", 20, 21},
                      SideCase{&TieMatchParameters::SearchSize, "SearchSize", 21, 21},
                      SideCase{&TieMatchParameters::SearchSize, "SearchSize", 2, 21},
                      SideCase{&TieMatchParameters::SearchSize, "SearchSize", 201, 21},
                      SideCase{&TieMatchParameters::SearchSize, "SearchSize", 200, 201},
                      SideCase{&TieMatchParameters::SearchSize, "SearchSize", 3, 3},
                      SideCase{&TieMatchParameters::CorrelationSize, "CorrelationSize", 100, 101},
                      SideCase{&TieMatchParameters::CorrelationSize, "CorrelationSize", 101, 7},
                      SideCase{&TieMatchParameters::CorrelationSize, "CorrelationSize", 0, 7},
                      SideCase{&TieMatchParameters::CorrelationSize, "CorrelationSize", 12, 13},
                      SideCase{&TieMatchParameters::LeastSquareSize, "LeastSquareSize", 2, 21},
                      SideCase{&TieMatchParameters::LeastSquareSize, "LeastSquareSize", -5, 21},
                      SideCase{&TieMatchParameters::LeastSquareSize, "LeastSquareSize", 15, 15},
                      SideCase{&TieMatchParameters::LeastSquareSize, "LeastSquareSize", 100, 101}));

// Carries two independent rules at once: the coefficient with the score limit derived from it, and
// the accuracy.
struct LimitCase {
    float coefficient, expectedCoefficient, expectedScore;
    float accuracy, expectedAccuracy;
};

class Limits : public ::testing::TestWithParam<LimitCase> {};

TEST_P(Limits, coefficientAndAccuracyKeptInRange)
{
    const LimitCase c = GetParam();
    TieMatchParameters s = callerSettings();
    s.CoefficientLimit = c.coefficient;
    s.ExteriorAccuracy = c.accuracy;
    SetInitPa(&s);
    EXPECT_FLOAT_EQ(s.CoefficientLimit, c.expectedCoefficient);
    // The score limit is 0.764 times the corrected coefficient, not the given one: 0.5 becomes
    // 0.85 and yields 0.6494, not 0.382.
    EXPECT_NEAR(s.ScoreLimit, c.expectedScore, 1e-4);
    EXPECT_FLOAT_EQ(s.ExteriorAccuracy, c.expectedAccuracy);
}

// 0.6 and 0.99 are kept, while 0.5 and 1.0 fall back to 0.85; accuracies of 0.01 and 0.5 are kept,
// while 0 and 0.51 become 0.1. Comparisons such as less-than are false for NaN, so the range rule
// has to ask whether a value is inside; asking whether it is outside would let NaN through.
INSTANTIATE_TEST_SUITE_P(Cases, Limits,
                         ::testing::Values(LimitCase{0.5f, 0.85f, 0.6494f, 0.0f, 0.1f},
                                           LimitCase{0.99f, 0.99f, 0.99f * 0.764f, 0.5f, 0.5f},
                                           LimitCase{0.6f, 0.6f, 0.6f * 0.764f, 0.51f, 0.1f},
                                           LimitCase{1.0f, 0.85f, 0.6494f, 0.01f, 0.01f},
                                           LimitCase{NAN, 0.85f, 0.6494f, NAN, 0.1f}));

struct TargetCase {
    int16_t total, expectedTotal, expectedTarget;
};

class FeatureTargets : public ::testing::TestWithParam<TargetCase> {};

// The target is derived from the total after its range check, so a refused total gives the target
// of the default 25.
TEST_P(FeatureTargets, followTheWantedTiePoints)
{
    const TargetCase c = GetParam();
    TieMatchParameters s = callerSettings();
    s.TotalTiePoints = c.total;
    SetInitPa(&s);
    EXPECT_EQ(s.TotalTiePoints, c.expectedTotal);
    EXPECT_EQ(s.FeatureTarget, c.expectedTarget) << "T = " << c.total;
}

// Totals of 9 and 500 are kept, 8 and 501 become 25. Below 100 the target is twice the total but
// at least 100; from 100 on it is one and a half times the total, cut to an integer, so 101 gives
// 151. The target therefore drops from 198 at 99 to 150 at 100.
INSTANTIATE_TEST_SUITE_P(Cases, FeatureTargets,
                         ::testing::Values(TargetCase{25, 25, 100}, TargetCase{50, 50, 100}, TargetCase{51, 51, 102},
                                           TargetCase{60, 60, 120}, TargetCase{99, 99, 198},
                                           TargetCase{100, 100, 150}, TargetCase{101, 101, 151},
                                           TargetCase{500, 500, 750}, TargetCase{501, 25, 100},
                                           TargetCase{8, 25, 100}, TargetCase{9, 9, 100}));

struct DensityCase {
    int16_t density, expectedDensity;
    float cap, candidateCap, backCap, roundness;
};

class Densities : public ::testing::TestWithParam<DensityCase> {};

// Caps are compared within a fixed tolerance because the quotients need not be exact; the three
// roundness minima share one value.
TEST_P(Densities, scaleCapsAndRoundness)
{
    const DensityCase c = GetParam();
    TieMatchParameters s = callerSettings();
    s.PointDensity = c.density;
    SetInitPa(&s);
    EXPECT_EQ(s.PointDensity, c.expectedDensity);
    EXPECT_NEAR(s.InterestCap, c.cap, 1e-3);
    EXPECT_NEAR(s.CandidateInterestCap, c.candidateCap, 1e-3);
    EXPECT_NEAR(s.BackInterestCap, c.backCap, 1e-3);
    EXPECT_FLOAT_EQ(s.RoundnessMinimum, c.roundness);
    EXPECT_FLOAT_EQ(s.CandidateRoundnessMinimum, c.roundness);
    EXPECT_FLOAT_EQ(s.BackRoundnessMinimum, c.roundness);
}

// The caps are 600, 300 and 400 at density 100 and scale with 100 / density: 50 doubles them and
// 900 divides them by 9. Densities 5 and 901 are replaced by 100 before scaling. The roundness
// minimum falls from 0.11 at 50 to 0.10 at 100 and 0.09 at 200 and 900.
INSTANTIATE_TEST_SUITE_P(Cases, Densities,
                         ::testing::Values(DensityCase{200, 200, 300, 150, 200, 0.09f},
                                           DensityCase{5, 100, 600, 300, 400, 0.10f},
                                           DensityCase{100, 100, 600, 300, 400, 0.10f},
                                           DensityCase{50, 50, 1200, 600, 800, 0.11f},
                                           DensityCase{900, 900, 600.0f / 9, 300.0f / 9, 400.0f / 9, 0.09f},
                                           DensityCase{901, 100, 600, 300, 400, 0.10f}));

TEST(SetInitPa, setsTheFixedConstantsAndLeavesTheCallersFields)
{
    TieMatchParameters s = callerSettings();
    // The four fields get nonzero values, so a reset to zero inside SetInitPa would show in the
    // checks below.
    s.LayerIndex = 2;
    s.KeepPointsFlag = 1;
    s.InitType = 1;
    s.RotationCode = 2;
    SetInitPa(&s);
    EXPECT_EQ(s.SizeLimit, 5000);
    EXPECT_EQ(s.TopLevelSize, 250);
    EXPECT_EQ(s.LeastSquareIterations, 15);
    EXPECT_FLOAT_EQ(s.RoundnessTolerance, 0.3f);
    EXPECT_FLOAT_EQ(s.DirectionLimit, 0.7854f);
    // The five weights add up to 1; changing one means adjusting the others to keep that sum.
    const float weights[5] = {0.09f, 0.18f, 0.06f, 0.12f, 0.55f};
    for (int i = 0; i < 5; i++) EXPECT_FLOAT_EQ(s.ScoreWeights[i], weights[i]) << i;
    EXPECT_EQ(s.OperatorWindow, 3);
    EXPECT_EQ(s.SuppressionWindow, 7);
    EXPECT_EQ(s.BackSearchWindow, 5);
    EXPECT_EQ(s.LocationWindow, 5);
    EXPECT_EQ(s.ShiftWindow, 3);
    EXPECT_EQ(s.DescentThreshold, 1);
    EXPECT_EQ(s.Refine, 1);
    EXPECT_EQ(s.ImageCount, 2);
    EXPECT_EQ(s.LayerIndex, 2);
    EXPECT_EQ(s.KeepPointsFlag, 1);
    EXPECT_EQ(s.InitType, 1);
    EXPECT_EQ(s.RotationCode, 2);
    // Still zero at this point: the level count is filled in later by EnsurePyramidAndStatis, once
    // the image sizes are known.
    EXPECT_EQ(s.LevelCount, 0);
}

TEST(SetInitPa, acceptsANullRecord)
{
    // Has no assertion: returning without a crash is the whole check.
    SetInitPa(nullptr);
}
