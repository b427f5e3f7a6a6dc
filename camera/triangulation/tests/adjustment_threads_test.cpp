/*
 * The bundle adjustments on the pool of threads: a whole run of the
 * self-calibrating, the robust and the fast blunder-checking adjustment
 * gives the same orientations, points, additional parameters, image
 * residuals (or weights), standard error and report text (accuracies
 * included), bit for bit, at 1, 2 and 8 threads, on blocks big enough for
 * a team to form the normal equations; with one thread the run stays on
 * the caller's thread. A cancel on the meter, polled between the
 * iterations, still ends a run whose equations a team formed.
 */
#include <gtest/gtest.h>

#include <stdlib.h>
#include <string.h>
#include <unistd.h>

#include <algorithm>
#include <string>
#include <vector>

#include "camera/triangulation/tests/support/driver_input.h"
#include "camera/triangulation/tri_bundle_internal.h"
#include "camera/triangulation/tri_robust.h"
#include "camera/triangulation/tri_selfbundle.h"
#include "host/hostcore/kerr.h"
#include "host/hostcore/kfio.h"
#include "host/hostcore/kmet.h"
#include "host/hostcore/kmet_testctl.h"
#include "host/scriptui/koml_dialog.h"
#include "host/scriptui/koml_dialog_testctl.h"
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

enum Adjustment { SELF_CALIBRATING, ROBUST, FAST };

struct Case {
    const char *name;
    Adjustment adjustment;
    int strips, perStrip;
    int16_t interiorMode, apModel;
    bool reverseRays;
    int32_t blunders;
};

void PrintTo(const Case &c, std::ostream *os) { *os << c.name; }

/* The adjustment into a scratch report: the error text ("" when none). */
std::string adjust(const Case &c, TriangulationData *d, std::string *text)
{
    const std::string tag = std::string("adjustment_threads_") + c.name;
    if (c.adjustment == SELF_CALIBRATING) return selfBundleRun(d, tag.c_str(), text);
    return adjustmentRun(tag.c_str(), text, [&](Kfio_Stream *report, Kerr_ErrorReport **err) {
        if (c.adjustment == ROBUST) RobustBundle(d, report, err);
        else DenmarkBundle(d, report, err);
    });
}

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
    s.blunders = c.blunders;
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
        out.failure = adjust(c, d, &out.report);
    }
    out.team = TriAdjustmentLastTeam();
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

/* The 16 x 40 block of the cancel and listing tests. */
BlockSpec sixteenByForty()
{
    BlockSpec s;
    s.seed = 11;
    s.strips = 16;
    s.imagesPerStrip = 40;
    s.tieGrid = 3;
    s.imageNoisePx = 0.25;
    s.convergenceLimit = 1e-4f;
    return s;
}

class AdjustmentThreads : public ::testing::TestWithParam<Case> {};

TEST_P(AdjustmentThreads, TheWholeRunIsTheSameBitForBitAtOneTwoAndEightThreads)
{
    const Case &c = GetParam();
    const RunResult one = runAt(c, 1);
    ASSERT_EQ(one.failure, "");
    ASSERT_EQ(one.notConverged, 0) << "the block should converge";
    EXPECT_EQ(one.team, 1) << "one thread: everything on the caller's";
    ASSERT_NE(one.report.find("the standard error"), std::string::npos);
    for (int threads : {2, 3, 8}) {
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

/* The cancel pressed at the first poll and the abort confirmed: the run
 * that a team of threads formed ends after its first iteration without
 * error and without the result sections; answered no, it goes on to the
 * end with the meter showing the iterations. */
TEST(AdjustmentThreadsCancel, aCancelEndsTheRunThatATeamFormsAndANoGoesOn)
{
    for (int answer : {KOML_ANSWER_YES, KOML_ANSWER_NO}) {
        BlockSpec s = sixteenByForty();
        BlockTruth truth;
        TriangulationData *d = generateBlock(s, &truth, nullptr);
        ASSERT_NE(d, nullptr);
        Kerr_ErrorReport *err = nullptr;
        Kmet_MeterInfo *meter = kmet_MeterInfoCreate("Triangulation", "Block", 0, &err);
        ASSERT_TRUE(meter);
        ktc_DialogAnswersClear();
        ktc_DialogShownClear();
        d->Header->Meter = meter;
        ktc_MeterPressCancelAtPoll(1);
        ktc_DialogAnswerPush(answer);
        std::string report, failure;
        {
            ThreadsSetting setting(8);
            failure = selfBundleRun(d, "adjustment_threads_cancel", &report);
        }
        EXPECT_EQ(failure, "");
        EXPECT_GT(TriAdjustmentLastTeam(), 1);
        ASSERT_EQ(ktc_DialogShownCount(), 1);
        EXPECT_STREQ(ktc_DialogShownText(0), "Do you really want to abort ?");
        size_t iterations = 0;
        for (size_t pos = 0; (pos = report.find("the no. of iteration", pos)) != std::string::npos; pos++)
            iterations++;
        if (answer == KOML_ANSWER_YES) {
            EXPECT_EQ(d->Header->NotConverged, 1);
            EXPECT_EQ(iterations, 1u);
            EXPECT_EQ(report.find("The exterior orientation parameters"), std::string::npos);
        } else {
            EXPECT_EQ(d->Header->NotConverged, 0);
            EXPECT_GT(iterations, 1u);
            EXPECT_NE(report.find("The exterior orientation parameters"), std::string::npos);
            EXPECT_NE(std::string(ktc_MeterLastTask()).find("Normal triangulation,  iteration "), std::string::npos);
        }
        ktc_MeterPressCancelAtPoll(0);
        d->Header->Meter = nullptr;
        kmet_MeterInfoDestroy(meter, nullptr);
        freeGeneratedBlock(d);
    }
}

/* The object points' and the image residuals' listings, which a team
 * writes in slices of points, against the data the run leaves: every
 * point once, in its order, with its overlap, and every ray of a listed
 * point once, in its order, with its image and its residual (pixels). */
TEST(AdjustmentThreadsListing, theLongListingsHoldEveryPointAndEveryRayInOrder)
{
    BlockSpec s = sixteenByForty();
    s.computeAccuracy = 1;
    s.checkPoints = 10;
    BlockTruth truth;
    TriangulationData *d = generateBlock(s, &truth, nullptr);
    ASSERT_NE(d, nullptr);
    const TriangulationHeader *h = d->Header;
    ASSERT_GT(h->PointCount, 2000) << "points enough for many slices";
    ASSERT_EQ(h->ReportUnits, 1);
    std::string report;
    {
        ThreadsSetting setting(8);
        ASSERT_EQ(selfBundleRun(d, "adjustment_threads_listing", &report), "");
    }
    /* the object points: id and overlap of every point in its order */
    const std::string head = "Overlap\n";
    size_t at = report.find("The coordinates of object points");
    ASSERT_NE(at, std::string::npos);
    at = report.find(head, at);
    ASSERT_NE(at, std::string::npos);
    at += head.size();
    for (int32_t j = 0; j < h->PointCount; ++j) {
        const size_t end = report.find('\n', at);
        ASSERT_NE(end, std::string::npos) << "point " << j;
        const std::string line = report.substr(at, end - at);
        ASSERT_EQ(line.size(), 60u) << "point " << j << ": " << line;
        EXPECT_EQ(atoi(line.substr(0, 8).c_str()), d->Points[j].PointId) << "point " << j;
        EXPECT_EQ(atoi(line.substr(54).c_str()), d->Points[j + 1].FirstObservation - d->Points[j].FirstObservation)
            << "point " << j;
        at = end + 1;
    }
    const std::string total = "              The total object points = " + std::to_string(h->PointCount);
    EXPECT_EQ(report.compare(at, total.size(), total), 0) << report.substr(at, 60);
    /* the image residuals: one row a ray of every point, in their order */
    at = report.find("The residuals of image points");
    ASSERT_NE(at, std::string::npos);
    size_t rows = 0, points = 0;
    for (int32_t j = 0; j < h->PointCount; ++j) {
        const TriPoint *pt = &d->Points[j];
        if (pt->State >= POINT_BLUNDER) continue;
        at = report.find("    Point   Image       Vx          Vy", at);
        ASSERT_NE(at, std::string::npos) << "point " << j;
        at = report.find('\n', at);
        ++points;
        for (int32_t o = pt->FirstObservation; o < d->Points[j + 1].FirstObservation; ++o, ++rows) {
            const TriObservation *ob = &d->Observations[o];
            const int32_t image = ob->Target >= 0 ? ob->Target : -ob->Target - 1;
            ASSERT_EQ(report[at], '\n');
            const std::string line = report.substr(at + 1, 40);
            ASSERT_EQ(atoi(line.substr(0, 8).c_str()), pt->PointId) << "ray " << o;
            ASSERT_EQ(atoi(line.substr(8, 8).c_str()), d->Images[image].Id) << "ray " << o;
            EXPECT_NEAR(atof(line.substr(16, 12).c_str()), ob->SigmaX, 6e-4) << "ray " << o;
            EXPECT_NEAR(atof(line.substr(28, 12).c_str()), ob->SigmaY, 6e-4) << "ray " << o;
            at += 41;
        }
    }
    EXPECT_GT(points, 2000u);
    EXPECT_EQ(report.find("    Point   Image       Vx          Vy", at), std::string::npos) << "no rows beyond";
    /* the orientations: a row an image, in their order */
    at = report.find("The exterior orientation parameters");
    ASSERT_NE(at, std::string::npos);
    at = report.find("KAPPA\n", at);
    ASSERT_NE(at, std::string::npos);
    at += 6;
    for (int32_t i = 0; i < h->ImageCount; ++i) {
        const size_t end = report.find('\n', at);
        ASSERT_NE(end, std::string::npos) << "image " << i;
        const std::string line = report.substr(at, end - at);
        ASSERT_EQ(line.size(), 79u) << "image " << i << ": " << line;
        EXPECT_EQ(atoi(line.substr(0, 8).c_str()), d->Images[i].Id) << "image " << i;
        EXPECT_NEAR(atof(line.substr(8, 14).c_str()), d->Images[i].Parameters[0] + h->ControlCentroid[0], 6e-5);
        at = end + 1;
    }
    EXPECT_EQ(report[at], '\n') << "no rows beyond: " << report.substr(at, 60);
    /* the image residuals of the control and of the check points: under
     * every image, in order, the points below the blunders that it sees,
     * each with its first ray on the image */
    const struct {
        const char *title;
        int32_t from, to;
    } sections[] = {{"The image residuals of the control points", 0, h->VerticalControlEnd},
                    {"The image residuals of the check points", h->VerticalControlEnd, h->ControlEntryCount}};
    for (const auto &sec : sections) {
        ASSERT_LT(sec.from, sec.to) << sec.title;
        at = report.find(sec.title);
        ASSERT_NE(at, std::string::npos) << sec.title;
        size_t listed = 0;
        for (int32_t i = 0; i < h->ImageCount; ++i) {
            at = report.find("The image ID = " + std::to_string(d->Images[i].Id) + "\n", at);
            ASSERT_NE(at, std::string::npos) << sec.title << " image " << i;
            at = report.find("Vy", at) + 2;
            for (int32_t j = sec.from; j < sec.to; ++j) {
                const TriPoint *pt = &d->Points[j];
                if (pt->State >= POINT_BLUNDER) continue;
                const TriObservation *ob = nullptr;
                for (int32_t o = pt->FirstObservation; o < d->Points[j + 1].FirstObservation && !ob; ++o)
                    if ((d->Observations[o].Target >= 0 ? d->Observations[o].Target : -d->Observations[o].Target - 1) ==
                        i)
                        ob = &d->Observations[o];
                if (!ob) continue;
                ASSERT_EQ(report[at], '\n');
                const std::string line = report.substr(at + 1, 40);
                ASSERT_EQ(atoi(line.substr(0, 16).c_str()), pt->PointId) << sec.title << " image " << i;
                EXPECT_NEAR(atof(line.substr(16, 12).c_str()), ob->SigmaX, 6e-4) << sec.title << " image " << i;
                EXPECT_NEAR(atof(line.substr(28, 12).c_str()), ob->SigmaY, 6e-4) << sec.title << " image " << i;
                at += 41;
                ++listed;
            }
            const auto next = [&](const std::string &t) { return report.compare(at, t.size(), t) == 0; };
            EXPECT_TRUE(next("\n      RMSE of ") || next("\n    There are no check points on this image.") ||
                        next("\n       There are no GCPs on this image."))
                << sec.title << " image " << i << ": " << report.substr(at, 60);
        }
        EXPECT_GT(listed, 10u) << sec.title;
    }
    freeGeneratedBlock(d);
}

INSTANTIATE_TEST_SUITE_P(
    Blocks, AdjustmentThreads,
    ::testing::Values(Case{"Plain16x40", SELF_CALIBRATING, 16, 40, 0, 0, false, 0},
                      /* a border of common interior and additional parameters, and every
                       * point's rays in reverse image order, so that terms reach the rows
                       * of earlier images held by other parts */
                      Case{"BorderReversedRays12x40", SELF_CALIBRATING, 12, 40, 1, 1, true, 0},
                      /* the blunder checks re-weight, and form again after every rejection */
                      Case{"RobustBlunders10x32", ROBUST, 10, 32, 0, 0, true, 3},
                      Case{"FastBlunders16x40", FAST, 16, 40, 0, 0, false, 4}),
    [](const ::testing::TestParamInfo<Case> &info) { return std::string(info.param.name); });

} // namespace
