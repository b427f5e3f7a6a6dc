/*
 * Reports of the blunder-checking adjustments on the small fixed fixture
 * block against golden files: a block with blunders handed over to the
 * self-calibrating adjustment, and clean blocks that the robust adjustment
 * and the fast check finish themselves (microns with exchanged Y/Z axes,
 * millimetres). Also the blunder listing's marks, the tables after a
 * finished run, the user's abort and failed allocations. Set
 * KT_WRITE_GOLDEN=1 to rewrite the golden files.
 */
#include "camera/triangulation/tri_robust.h"
#include "camera/triangulation/tri_selfbundle.h"
#include "camera/triangulation/tests/bundle_fixture.h"
#include "camera/triangulation/tests/support/driver_input.h"
#include "camera/triangulation/tests/support/report_compare.h"
#include "host/hostcore/kfio.h"
#include "host/hostcore/kmet.h"
#include "host/hostcore/kmet_testctl.h"
#include "host/hostcore/kmsc_testctl.h"
#include "host/scriptui/koml_dialog.h"
#include "host/scriptui/koml_dialog_testctl.h"

#include <gtest/gtest.h>

#include <cmath>
#include <cstdio>
#include <string>

namespace {

std::string goldenPath(const char *name) { return std::string(KT_SOURCE_DIR) + "/camera/triangulation/tests/golden/" + name; }

void expectGolden(const std::string &text, const char *name)
{
    bool written = false;
    const std::string diff = compareReportWithGolden(text, goldenPath(name), &written);
    if (written) GTEST_SKIP() << "golden written: " << name;
    EXPECT_EQ(diff, "") << name;
}

/* Runs the adjustment (and SelfBundle after a hand-over) into one report. */
std::string runToText(TriangulationData *d, bool fast, const char *name, uint8_t *handOver)
{
    const std::string path = reportPathFor(name);
    Kerr_ErrorReport *err = nullptr;
    Kfio_Stream *f = kfio_Open(path.c_str(), "w", &err);
    EXPECT_NE(f, nullptr);
    *handOver = fast ? DenmarkBundle(d, f, &err) : RobustBundle(d, f, &err);
    EXPECT_EQ(err, nullptr) << (err ? kerr_ErrorReportText(err) : "");
    kerr_DeleteErrorReportEx(&err);
    if (*handOver) {
        SelfBundle(d, f, &err);
        EXPECT_EQ(err, nullptr) << (err ? kerr_ErrorReportText(err) : "");
        kerr_DeleteErrorReportEx(&err);
    }
    kfio_Close(f, nullptr);
    const std::string text = readWholeFile(path.c_str());
    remove(path.c_str());
    return text;
}

/* The fixture's tie point with the most rays and its first observation. */
int32_t busiestTiePoint(const TriangulationData *d)
{
    int32_t best = -1, rays = 0;
    for (int32_t j = d->Header->ControlEntryCount; j < d->Header->PointCount; j++) {
        const int32_t r = d->Points[j + 1].FirstObservation - d->Points[j].FirstObservation;
        if (r > rays) {
            rays = r;
            best = j;
        }
    }
    return best;
}

/* The fixture in pixels with the second ray of its busiest tie point
 * (index *j) moved 50 pixels in x. */
TriangulationData *blunderedFixture(int32_t *j)
{
    FixtureOptions o;
    o.reportUnits = 1;
    TriangulationData *d = makeFixtureBlock(o);
    *j = busiestTiePoint(d);
    d->Observations[d->Points[*j].FirstObservation + 1].X += 0.5;
    return d;
}

TEST(RobustReport, blunderListingThenSelfCalibratingReportMatchesGolden)
{
    int32_t j;
    TriangulationData *d = blunderedFixture(&j);
    ASSERT_GE(d->Points[j + 1].FirstObservation - d->Points[j].FirstObservation, 3);
    const int32_t ob = d->Points[j].FirstObservation + 1;
    const int32_t image = d->Observations[ob].Target;
    uint8_t handOver = 0;
    const std::string text = runToText(d, false, "robust_handover", &handOver);
    EXPECT_EQ(handOver, 1);
    EXPECT_EQ(d->Observations[ob].Target, -(image + 1));
    char line[96];
    snprintf(line, sizeof line, "\n%8d%8d", d->Points[j].PointId, d->Images[image].Id);
    const size_t at = text.find(line);
    ASSERT_NE(at, std::string::npos);
    EXPECT_EQ(text.compare(text.find('\n', at + 1) - 12, 12, "     x wrong"), 0) << text.substr(at, 80);
    EXPECT_NE(text.find("\n\n\n        The residuals of blunder points"), std::string::npos);
    expectGolden(text, "robust_handover_pixels.txt");
    TriangulationDataFree(d);
}

/* A point excluded as a blunder leaves the self-calibrating adjustment's
 * report, but its observations' sigma slots carry its image residuals at
 * the final orientations all the same (the results taken into the block
 * read them), not the weights of the blunder check: close to the residuals
 * the blunder listing printed before the hand-over. */
TEST(RobustReport, aPointExcludedAsABlunderKeepsResidualsNotWeights)
{
    int32_t j;
    TriangulationData *d = blunderedFixture(&j);
    uint8_t handOver = 0;
    const std::string text = runToText(d, false, "robust_excluded", &handOver);
    ASSERT_EQ(handOver, 1);
    const TriPoint *p = &d->Points[j];
    ASSERT_EQ(p->State, POINT_BLUNDER);
    for (int32_t k = p->FirstObservation; k < d->Points[j + 1].FirstObservation; k++) {
        const TriObservation *ob = &d->Observations[k];
        const int32_t image = ob->Target < 0 ? -ob->Target - 1 : ob->Target;
        char key[32];
        snprintf(key, sizeof key, "\n%8d%8d", p->PointId, d->Images[image].Id);
        const size_t at = text.find(key, text.find("The residuals of blunder points"));
        ASSERT_NE(at, std::string::npos) << key;
        double vx = 0.0, vy = 0.0;
        ASSERT_EQ(sscanf(text.c_str() + at + 17, "%lf %lf", &vx, &vy), 2);
        EXPECT_NEAR(ob->SigmaX, vx, 0.5) << "image " << d->Images[image].Id;
        EXPECT_NEAR(ob->SigmaY, vy, 0.5) << "image " << d->Images[image].Id;
    }
    TriangulationDataFree(d);
}

/* The first two re-weightings take the exponent 2.2, every later one 1.5:
 * a coordinate condemned there (test value at least 10.8) gets a weight of
 * at most exp(-0.05 10.8^2.2) = 8.0e-5, where the exponent 1.5 would leave
 * up to 0.17. With the iteration limit 2 the robust phase of the block of
 * the golden report ends unconverged right after its second re-weighting,
 * which came after the phase's third iteration and so took 1.5 when the
 * exponent followed the iteration count. */
TEST(RobustReport, theFirstTwoReweightingsTakeTheExponent22)
{
    int32_t j;
    TriangulationData *d = blunderedFixture(&j);
    d->Header->MaxIterations = 2;
    const std::string path = reportPathFor("robust_exponent");
    Kerr_ErrorReport *err = nullptr;
    Kfio_Stream *f = kfio_Open(path.c_str(), "w", &err);
    ASSERT_NE(f, nullptr);
    EXPECT_EQ(RobustBundle(d, f, &err), 1);
    EXPECT_EQ(err, nullptr);
    kfio_Close(f, nullptr);
    const std::string text = readWholeFile(path.c_str());
    remove(path.c_str());
    ASSERT_NE(text.find("iteration is not converged"), std::string::npos) << "the phase ended at its limit";
    const double most = exp(-0.05 * pow(10.8, 2.2));
    int32_t condemned = 0;
    for (int32_t k = 0; k < d->Header->ObservationCount; k++) {
        const TriObservation *ob = &d->Observations[k];
        for (const float w : {ob->SigmaX, ob->SigmaY}) {
            if (w >= 1.0f) continue;
            condemned++;
            EXPECT_LE(w, most * 1.0001) << "observation " << k;
        }
    }
    EXPECT_GT(condemned, 0);
    TriangulationDataFree(d);
}

TEST(RobustReport, cleanBlockFinishedByTheRobustAdjustmentMatchesGolden)
{
    FixtureOptions o;
    o.reportUnits = 2;
    o.swapYZ = 1;
    o.angleCode = 0;
    o.interiorMode = 1;
    o.errorMm = 0.002;
    TriangulationData *d = makeFixtureBlock(o);
    uint8_t handOver = 1;
    const std::string text = runToText(d, false, "robust_clean", &handOver);
    EXPECT_EQ(handOver, 0);
    EXPECT_EQ(d->Header->NotConverged, 0);
    EXPECT_EQ(text.find("blunder points"), std::string::npos);
    EXPECT_NE(text.find("\n     The accuracy of the interior orientation parameters"), std::string::npos);
    /* every control point's adjusted coordinates are left in its Sigmas too */
    for (int32_t k = 0; k < d->Header->FullControlEnd; k++) {
        EXPECT_DOUBLE_EQ(d->ControlPoints[k].Sigmas[0], d->Points[k].X);
        EXPECT_DOUBLE_EQ(d->ControlPoints[k].Sigmas[2], d->Points[k].Z);
    }
    expectGolden(text, "robust_report_microns.txt");
    TriangulationDataFree(d);
}

TEST(RobustReport, cleanBlockFinishedByTheFastCheckMatchesGolden)
{
    FixtureOptions o;
    o.reportUnits = 0;
    o.angleCode = 0;
    o.errorMm = 0.002;
    TriangulationData *d = makeFixtureBlock(o);
    uint8_t handOver = 1;
    const std::string text = runToText(d, true, "fast_clean", &handOver);
    EXPECT_EQ(handOver, 0);
    for (const char *piece : {"          PHI     OMEGA     KAPPA\n", "\n\n               the accuracy of the orientation parameters",
                              "\n              The coordinates of object points\n",
                              "              the total object points = ", "\n              the accuracy of object points\n"})
        EXPECT_NE(text.find(piece), std::string::npos) << piece;
    expectGolden(text, "fast_report_millimetres.txt");
    TriangulationDataFree(d);
}

} // namespace


namespace {

class BlunderCheckAbort : public ::testing::TestWithParam<bool> {
protected:
    void SetUp() override
    {
        Kerr_ErrorReport *err = nullptr;
        meter = kmet_MeterInfoCreate("Triangulation", "Block", 0, &err);
        ASSERT_TRUE(meter);
        ktc_DialogAnswersClear();
        ktc_DialogShownClear();
    }
    void TearDown() override
    {
        ktc_MeterPressCancelAtPoll(0);
        kmet_MeterInfoDestroy(meter, nullptr);
    }
    Kmet_MeterInfo *meter = nullptr;
};

TEST_P(BlunderCheckAbort, yesEndsWithoutReportOrErrorAndNoGoesOn)
{
    const bool fast = GetParam();
    for (int32_t answer : {KOML_ANSWER_YES, KOML_ANSWER_NO}) {
        TriangulationData *d = makeFixtureBlock();
        d->Header->Meter = meter;
        ktc_DialogShownClear();
        ktc_MeterPressCancelAtPoll(1);
        ktc_DialogAnswerPush(answer);
        const int64_t live = ktc_HeapLiveBlocks();
        uint8_t handOver = 1;
        const std::string text = runToText(d, fast, "abort", &handOver);
        EXPECT_EQ(handOver, 0);
        EXPECT_EQ(ktc_HeapLiveBlocks(), live);
        ASSERT_EQ(ktc_DialogShownCount(), 1);
        EXPECT_STREQ(ktc_DialogShownText(0), "Do you really want to abort ?");
        if (answer == KOML_ANSWER_YES) {
            EXPECT_EQ(d->Header->NotConverged, 1);
            EXPECT_EQ(text.find("The exterior orientation parameters"), std::string::npos);
        } else {
            EXPECT_EQ(d->Header->NotConverged, 0);
            EXPECT_NE(text.find("The exterior orientation parameters"), std::string::npos);
            EXPECT_NE(std::string(ktc_MeterLastTask()).find(fast ? "Fast blunder checking,  iteration "
                                                                 : "Robust blunder checking,  iteration "),
                      std::string::npos)
                << ktc_MeterLastTask();
        }
        TriangulationDataFree(d);
    }
}

INSTANTIATE_TEST_SUITE_P(RobustAndFast, BlunderCheckAbort, ::testing::Values(false, true));

/* Each allocation of the working storage failing in turn: the adjustment's
 * own text, and nothing left behind. */
TEST(BlunderCheckMemory, everyAllocationFailureGivesItsTextAndLeaksNothing)
{
    for (bool fast : {false, true}) {
        int32_t failures = 0;
        bool succeeded = false;
        for (int64_t k = 1; k < 40 && !succeeded; k++) {
            TriangulationData *d = makeFixtureBlock();
            const int64_t live = ktc_HeapLiveBlocks();
            Kerr_ErrorReport *err = nullptr;
            ktc_HeapFailAt(k);
            fast ? DenmarkBundle(d, nullptr, &err) : RobustBundle(d, nullptr, &err);
            succeeded = ktc_HeapFailPending() != 0;
            ktc_HeapFailAt(0);
            if (err) {
                failures++;
                EXPECT_STREQ(kerr_ErrorReportText(err),
                             fast ? "Not enough memory for DemRobustBundle !" : "Not enough memory for RobustBundle !");
            }
            kerr_DeleteErrorReportEx(&err);
            EXPECT_EQ(ktc_HeapLiveBlocks(), live) << "allocation " << k;
            TriangulationDataFree(d);
        }
        EXPECT_TRUE(succeeded);
        EXPECT_GE(failures, 6);
    }
}

} // namespace
