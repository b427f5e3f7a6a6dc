/*
 * The self-calibrating bundle adjustment on the pool of threads: a whole
 * run gives the same orientations, points, additional parameters, image
 * residuals, standard error and report text (accuracies included), bit for
 * bit, at 1, 2 and 8 threads, on blocks big enough for a team to form the
 * normal equations and re-intersect the points; with one thread the run
 * stays on the caller's thread.
 */
#include <gtest/gtest.h>

#include <stdlib.h>
#include <string.h>

#include <algorithm>
#include <string>
#include <vector>

#include "camera/triangulation/tests/support/driver_input.h"
#include "camera/triangulation/tri_bundle_internal.h"
#include "camera/triangulation/tri_selfbundle.h"
#include "demo/synthetic/block_generator.h"

namespace {

/* TARVEX_THREADS for the length of a scope. */
struct ThreadsSetting {
    explicit ThreadsSetting(int count) { setenv("TARVEX_THREADS", std::to_string(count).c_str(), 1); }
    ~ThreadsSetting() { unsetenv("TARVEX_THREADS"); }
};

/* What a run leaves, as bytes where they are numbers. */
struct RunResult {
    std::string failure;
    std::string report;
    std::vector<double> numbers;
    int32_t team = 0;
    int16_t notConverged = -1;
};

void appendBits(std::vector<double> &out, double v) { out.push_back(v); }

struct Case {
    const char *name;
    int strips, perStrip;
    int16_t interiorMode, apModel;
    bool reverseRays;
};

RunResult runAt(const Case &c, int threads)
{
    BlockSpec s;
    s.seed = 11;
    s.strips = c.strips;
    s.imagesPerStrip = c.perStrip;
    s.tieGrid = 3;
    s.imageNoisePx = 0.25;
    s.checkPoints = 10;
    s.interiorMode = c.interiorMode;
    s.apModel = c.apModel;
    s.convergenceLimit = 1e-4f;
    s.maxIterations = 20;
    s.computeAccuracy = 1;
    BlockTruth truth;
    RunResult out;
    TriangulationData *d = generateBlock(s, &truth, nullptr);
    if (!d) {
        out.failure = "block not generated";
        return out;
    }
    if (c.reverseRays)
        for (int32_t q = 0; q < d->Header->PointCount; ++q)
            std::reverse(&d->Observations[d->Points[q].FirstObservation],
                         &d->Observations[d->Points[q + 1].FirstObservation]);
    {
        ThreadsSetting setting(threads);
        out.failure = selfBundleRun(d, (std::string("selfbundle_threads_") + c.name).c_str(), &out.report);
    }
    out.team = TriSelfBundleLastTeam();
    const TriangulationHeader *h = d->Header;
    out.notConverged = h->NotConverged;
    for (int32_t i = 0; i < h->ImageCount; ++i) {
        for (int k = 0; k < 9; ++k) appendBits(out.numbers, d->Images[i].Parameters[k]);
        for (int k = 0; k < 9; ++k) appendBits(out.numbers, d->Images[i].Rotation[k]);
    }
    for (int32_t q = 0; q < h->PointCount; ++q) {
        appendBits(out.numbers, d->Points[q].X);
        appendBits(out.numbers, d->Points[q].Y);
        appendBits(out.numbers, d->Points[q].Z);
    }
    for (int32_t o = 0; o < h->ObservationCount; ++o) {
        appendBits(out.numbers, d->Observations[o].SigmaX);
        appendBits(out.numbers, d->Observations[o].SigmaY);
    }
    for (int32_t k = 0; k < h->ApCount && d->AdditionalParameterTable; ++k)
        appendBits(out.numbers, d->AdditionalParameterTable[k].Value);
    appendBits(out.numbers, h->StandardError);
    freeGeneratedBlock(d);
    return out;
}

class SelfBundleThreads : public ::testing::TestWithParam<Case> {};

TEST_P(SelfBundleThreads, TheWholeRunIsTheSameBitForBitAtOneTwoAndEightThreads)
{
    const Case &c = GetParam();
    const RunResult one = runAt(c, 1);
    ASSERT_EQ(one.failure, "");
    ASSERT_EQ(one.notConverged, 0) << "the block should converge";
    EXPECT_EQ(one.team, 1) << "one thread: everything on the caller's";
    ASSERT_NE(one.report.find("the standard error"), std::string::npos);
    for (int threads : {2, 8}) {
        const RunResult other = runAt(c, threads);
        ASSERT_EQ(other.failure, "") << threads << " threads";
        EXPECT_GT(other.team, 1) << threads << " threads: the block should be worth a team";
        EXPECT_LE(other.team, threads);
        EXPECT_EQ(other.notConverged, one.notConverged) << threads << " threads";
        EXPECT_EQ(other.report, one.report) << threads << " threads";
        ASSERT_EQ(other.numbers.size(), one.numbers.size());
        size_t differing = 0, first = 0;
        for (size_t k = 0; k < one.numbers.size(); ++k)
            if (memcmp(&one.numbers[k], &other.numbers[k], sizeof(double)) != 0 && differing++ == 0) first = k;
        EXPECT_EQ(differing, 0u) << threads << " threads: first differing value #" << first << ": "
                                 << one.numbers[first] << " and " << other.numbers[first];
    }
}

INSTANTIATE_TEST_SUITE_P(
    Blocks, SelfBundleThreads,
    ::testing::Values(Case{"Plain16x40", 16, 40, 0, 0, false},
                      /* a border of common interior and additional parameters, and every
                       * point's rays in reverse image order, so that terms reach the rows
                       * of earlier images held by other parts */
                      Case{"BorderReversedRays12x40", 12, 40, 1, 1, true}),
    [](const ::testing::TestParamInfo<Case> &info) { return std::string(info.param.name); });

} // namespace
