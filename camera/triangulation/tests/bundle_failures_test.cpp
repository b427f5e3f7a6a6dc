/*
 * How the self-calibrating adjustment fails and stops: shortage of control
 * and of observations, singular point blocks and zero pivots (not converged,
 * no error), the user's abort question, memory exhaustion at every
 * allocation, and the band that reaches into the border of a pseudo-free
 * block with additional parameters.
 */
#include "camera/triangulation/tri_selfbundle.h"
#include "camera/triangulation/tests/bundle_fixture.h"
#include "host/hostcore/kerr_testctl.h"
#include "host/hostcore/kfio.h"
#include "host/hostcore/kmet.h"
#include "host/hostcore/kmet_testctl.h"
#include "host/hostcore/kmsc_testctl.h"
#include "host/scriptui/koml_dialog.h"
#include "host/scriptui/koml_dialog_testctl.h"

#include <gtest/gtest.h>

#include <cstdio>
#include <fstream>
#include <functional>
#include <sstream>
#include <string>

namespace {

// The directory comes from TARVEX_TMPDIR, or is /tmp when that is unset. Names are fixed, so two
// tests that run at the same time must not share one.
std::string tmpPath(const char *name)
{
    const char *dir = getenv("TARVEX_TMPDIR");
    std::string d = dir ? dir : "/tmp";
    // The exit status is dropped on purpose: a directory that could not be made shows up when the
    // caller's file does not open.
    std::string cmd = "mkdir -p '" + d + "'";
    (void)!system(cmd.c_str());
    return d + "/" + name;
}

// What one run left behind, copied out so that it outlives the stream and the error chain. A
// severity of -1 means that no error was raised.
struct BundleRun {
    std::string report;
    std::string error;     /* newest link's text, empty when none */
    std::string function;  /* newest link's function */
    int32_t severity = -1;
};

// Runs the adjustment on a block that stays the caller's: the tests read the header and images
// afterwards and then free it. The report is written to a file and read back whole, so sections
// are checked as plain text.
BundleRun runSelfBundle(TriangulationData *d, const char *name)
{
    BundleRun r;
    std::string path = tmpPath(name);
    Kerr_ErrorReport *err = nullptr;
    Kfio_Stream *f = kfio_Open(path.c_str(), "w", &err);
    EXPECT_TRUE(f != nullptr);
    SelfBundle(d, f, &err);
    if (err) {
        // The strings are copied before the chain is deleted below; the other order would read
        // freed text.
        r.error = kerr_ErrorReportText(err);
        r.function = kerr_ErrorReportFunction(err);
        r.severity = kerr_ErrorReportSeverity(err);
        kerr_DeleteErrorReportEx(&err);
    }
    // Closing comes before reading, since output still buffered in the stream would be missing
    // from the report.
    kfio_Close(f, nullptr);
    std::ifstream in(path);
    std::stringstream ss;
    ss << in.rdbuf();
    r.report = ss.str();
    return r;
}

bool has(const std::string &s, const char *t) { return s.find(t) != std::string::npos; }

// The baseline for the failure table: its rows change this same default block, so their outcome
// says something only while the unchanged block converges.
TEST(BundleFailures, soundFixtureConverges)
{
    TriangulationData *d = makeFixtureBlock();
    BundleRun r = runSelfBundle(d, "fixture_sound.txt");
    EXPECT_EQ("", r.error);
    EXPECT_EQ(0, d->Header->NotConverged);
    EXPECT_TRUE(has(r.report, "The accuracy of object points"));
    EXPECT_TRUE(has(r.report, "The image residuals of the check points"));
    TriangulationDataFree(d);
}

// One row of the table. The three flags are compared both ways, so false demands that the section
// is absent. A null error demands that none was raised, while a null reportLine checks nothing.
struct FailureCase {
    const char *name;
    std::function<void(TriangulationData *)> prepare;
    const char *reportLine;   /* written first, or null */
    const char *error;        /* raised, or null */
    int16_t notConverged;
    bool iterates;            /* an iteration line is written */
    bool accuracy;            /* accuracy sections written */
    bool results;             /* the result sections written */
};

class BundleFailureCases : public ::testing::TestWithParam<FailureCase> {};

// Each row builds its own block, and prepare changes it before the run, so no row sees another's
// changes.
TEST_P(BundleFailureCases, endsAsDocumented)
{
    const FailureCase &c = GetParam();
    TriangulationData *d = makeFixtureBlock();
    c.prepare(d);
    BundleRun r = runSelfBundle(d, (std::string("failure_") + c.name + ".txt").c_str());
    if (c.error) {
        EXPECT_EQ(c.error, r.error) << c.name;
        EXPECT_EQ("SelfBundle", r.function);
        EXPECT_EQ(2, r.severity);
    } else
        EXPECT_EQ("", r.error) << c.name;
    if (c.reportLine) {
        // Only the presence of the text is checked, not its position in the report.
        EXPECT_TRUE(has(r.report, c.reportLine)) << c.name << "\n" << r.report;
    }
    EXPECT_EQ(c.notConverged, d->Header->NotConverged) << c.name;
    EXPECT_EQ(c.iterates, has(r.report, "the no. of iteration =")) << c.name;
    EXPECT_EQ(c.accuracy, has(r.report, "The accuracy of the exterior orientation parameters")) << c.name;
    // The capital T matters: the accuracy heading contains "the exterior orientation parameters"
    // in lower case, so it cannot satisfy this search by itself.
    EXPECT_EQ(c.results, has(r.report, "The exterior orientation parameters")) << c.name;
    EXPECT_EQ(c.results, has(r.report, "The residuals of image points")) << c.name;
    TriangulationDataFree(d);
}

/* 6 control coordinates: two full points only. */
void sixControlCoordinates(TriangulationData *d)
{
    TriangulationHeader *h = d->Header;
    // The ends are cumulative. A full point lies below all three and counts 3 coordinates, a
    // horizontal one below two, a vertical one below the last. With all three at 2 the sum is 2 +
    // 2 + 2 = 6.
    h->FullControlEnd = 2;
    h->HorizontalControlEnd = 2;
    h->VerticalControlEnd = 2;
    h->ControlCoordinates = 0;
    /* entries 2..5 keep their given values but count as nothing */
    for (int j = 2; j < 6; j++) d->ControlPoints[j].Class = -d->ControlPoints[j].Class;
}

/* Redundancy r = o - k made exactly `r` by the removed-observation count. */
void redundancy(TriangulationData *d, int64_t r)
{
    // Works backwards from the wanted redundancy, so it must run after any other change to the
    // counts. Example: 4 images, 20 points, 12 control coordinates and no PointUnknowns give k =
    // 24 + 60 - 12 = 72; 100 observations give o = 200. For r = 1 the removed count is 127, which
    // leaves 73, one more than k.
    TriangulationHeader *h = d->Header;
    int64_t n = (int64_t)h->ImageCount * 6;
    int64_t cc = h->FullControlEnd + h->HorizontalControlEnd + h->VerticalControlEnd - h->ControlCoordinates;
    // PointUnknowns is subtracted: it holds unknowns taken out of the block, 3 for each dropped
    // point. Additional parameters are not part of this sum.
    int64_t k = n + 3 * (int64_t)h->PointCount - cc - h->PointUnknowns;
    int64_t o = 2 * (int64_t)h->ObservationCount;
    h->RemovedObservations = (int32_t)(o - k - r);
}

/* The last image keeps its unknowns but none of its rays carries weight,
 * and the points that only it and one other image see take no part: every
 * point block stays regular, and the reduced normal matrix has an exactly
 * zero pivot at that image's first unknown. */
void silenceLastImage(TriangulationData *d)
{
    TriangulationHeader *h = d->Header;
    const int32_t last = h->ImageCount - 1;
    for (int32_t j = 0; j < h->PointCount; j++) {
        TriPoint *p = &d->Points[j];
        // A point's rays run up to the next entry's FirstObservation, so the array needs a closing
        // entry behind the last point. onLast is a flag, not a count, which takes a point to have
        // at most one ray on an image.
        int32_t rays = p[1].FirstObservation - p->FirstObservation, onLast = 0;
        for (int32_t o = p->FirstObservation; o < p[1].FirstObservation; o++)
            if (d->Observations[o].Target == last) onLast = 1;
        // A point with 2 rays, one on the last image, keeps 1 and is dropped; one with 3 keeps 2
        // and stays. Testing for POINT_ACTIVE keeps points already out from being counted as
        // removed twice.
        if (onLast && rays - onLast < 2 && p->State == POINT_ACTIVE) {
            p->State = POINT_UNUSABLE;
            // Both counts must follow the state. A dropped point with 2 rays takes away 4 observed
            // coordinates and 3 unknowns, so the redundancy falls by 1.
            h->RemovedObservations += 2 * rays;
            h->PointUnknowns += 3;
        }
    }
    // Rays of points that stay active lose their weight but are not added to RemovedObservations,
    // so the count check still passes and the run gets as far as the pivot.
    for (int32_t o = 0; o < h->ObservationCount; o++)
        if (d->Observations[o].Target == last) d->Observations[o].SigmaX = d->Observations[o].SigmaY = 0.0f;
}

// The redundancy rows sit on either side of the boundary: 0 is refused, 1 runs. The singular rows
// raise no error and still write the result sections, but no accuracy. Each name becomes part of
// the test name and of the report's file name, so it must be unique and hold only letters, digits
// and underscores.
INSTANTIATE_TEST_SUITE_P(
    Table, BundleFailureCases,
    ::testing::Values(
        FailureCase{"too_little_control", sixControlCoordinates, "\n      Error: the controls are not enough !",
                    "There is not enough control!", 1, false, false, false},
        FailureCase{"weighted_exterior_passes_control_check",
                    [](TriangulationData *d) {
                        // The same control that the row before is refused for. ExteriorMode 1 with
                        // a value in Sigmas for all six parameters of each image is what lets it
                        // pass and converge.
                        sixControlCoordinates(d);
                        d->Header->ExteriorMode = 1;
                        for (int i = 0; i < d->Header->ImageCount; i++)
                            for (int a = 0; a < 6; a++) d->Images[i].Sigmas[a] = a < 3 ? 0.01f : 100.0f;
                    },
                    nullptr, nullptr, 0, true, true, true},
        FailureCase{"redundancy_zero", [](TriangulationData *d) { redundancy(d, 0); },
                    "\n      Error: the observations are not enough !",
                    "The number of observations is less than the number of unknowns!", 1, false, false, false},
        FailureCase{"redundancy_one_runs", [](TriangulationData *d) { redundancy(d, 1); }, nullptr, nullptr, 0, true,
                    true, true},
        FailureCase{"singular_tie_point",
                    [](TriangulationData *d) {
                        /* a tie point whose rays carry no weight: its block is zero */
                        TriPoint *p = &d->Points[d->Header->PointCount - 1];
                        for (int32_t o = p->FirstObservation; o < p[1].FirstObservation; o++)
                            d->Observations[o].SigmaX = d->Observations[o].SigmaY = 0.0f;
                    },
                    "\n\n                     The exterior orientation parameters", nullptr, 1, false, false, true},
        FailureCase{"zero_pivot",
                    [](TriangulationData *d) {
                        silenceLastImage(d);
                        // The fixture has 4 images, so a band of 4 spans the whole matrix. The
                        // next row silences the same image but keeps the fixture's own band, to
                        // reach the other solver.
                        d->Header->BandWidth = 4; /* full solver */
                    },
                    "\n\n                     The exterior orientation parameters", nullptr, 1, false, false, true},
        FailureCase{"zero_pivot_banded", silenceLastImage,
                    "\n\n                     The exterior orientation parameters", nullptr, 1, false, false, true}),
    [](const ::testing::TestParamInfo<FailureCase> &i) { return std::string(i.param.name); });

// Pins down how far the adjustment gets before the control check stops it: the parameter count is
// set and the interior value averaged, but no table is allocated and no iteration starts.
TEST(BundleFailures, shortageLeavesOnlySetUpDone)
{
    FixtureOptions o;
    o.apModel = 2;
    o.interiorMode = 1;
    TriangulationData *d = makeFixtureBlock(o);
    for (int i = 0; i < d->Header->ImageCount; i++) d->Images[i].Parameters[6] = 150.0 + i; /* mean 151.5 */
    sixControlCoordinates(d);
    BundleRun r = runSelfBundle(d, "shortage_setup.txt");
    EXPECT_EQ("There is not enough control!", r.error);
    EXPECT_EQ(4, d->Header->ApCount);
    EXPECT_EQ(1, d->Header->NotConverged);
    // (150 + 151 + 152 + 153) / 4 = 151.5, a value no image started with, so it can only come from
    // averaging over the images.
    for (int i = 0; i < d->Header->ImageCount; i++) EXPECT_DOUBLE_EQ(151.5, d->Images[i].Parameters[6]);
    EXPECT_EQ(nullptr, d->AdditionalParameterTable);
    EXPECT_EQ(std::string::npos, r.report.find("the no. of iteration"));
    TriangulationDataFree(d);
}

// Supplies a meter and empties the queued answers and the list of shown dialogs, so that the
// dialog counts below start from zero.
class BundleAbort : public ::testing::Test {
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
        // Withdraws a cancel press that was armed but not reached, so that it cannot strike in a
        // later test.
        ktc_MeterPressCancelAtPoll(0);
        kmet_MeterInfoDestroy(meter, nullptr);
    }
    // Owned by the fixture. The tests lend it to their block and free the block before TearDown
    // destroys it.
    Kmet_MeterInfo *meter = nullptr;
};

// An abort is no error: it shows only in NotConverged and in the lacking result sections.
TEST_F(BundleAbort, yesEndsWithoutReportOrError)
{
    TriangulationData *d = makeFixtureBlock();
    d->Header->Meter = meter;
    ktc_MeterPressCancelAtPoll(1);
    // The answer has to be queued before the run, because the question comes up inside SelfBundle.
    ktc_DialogAnswerPush(KOML_ANSWER_YES);
    BundleRun r = runSelfBundle(d, "abort_yes.txt");
    EXPECT_EQ("", r.error);
    EXPECT_EQ(1, d->Header->NotConverged);
    ASSERT_EQ(1, ktc_DialogShownCount());
    EXPECT_STREQ("Do you really want to abort ?", ktc_DialogShownText(0));
    EXPECT_STREQ("yesno", ktc_DialogShownKind(0));
    // The correction line together with exactly one iteration line shows that the iteration under
    // way is completed before the abort takes effect.
    EXPECT_TRUE(has(r.report, "the maximal correction of the object points ="));
    size_t iterations = 0;
    // Stepping one character on after each hit keeps find from returning the same match again.
    for (size_t pos = 0; (pos = r.report.find("the no. of iteration", pos)) != std::string::npos; pos++) iterations++;
    EXPECT_EQ(1u, iterations);
    EXPECT_FALSE(has(r.report, "The exterior orientation parameters"));
    TriangulationDataFree(d);
}

// With the same press but the answer no, the run must end like an undisturbed one. A cancel left
// set would bring the question up again at a later poll.
TEST_F(BundleAbort, noResetsCancelAndGoesOn)
{
    TriangulationData *d = makeFixtureBlock();
    d->Header->Meter = meter;
    ktc_MeterPressCancelAtPoll(1);
    ktc_DialogAnswerPush(KOML_ANSWER_NO);
    BundleRun r = runSelfBundle(d, "abort_no.txt");
    EXPECT_EQ("", r.error);
    EXPECT_EQ(0, d->Header->NotConverged);
    EXPECT_EQ(1, ktc_DialogShownCount()) << "asked once: the cancel was reset";
    EXPECT_TRUE(has(r.report, "The exterior orientation parameters"));
    EXPECT_EQ(0, kmet_MeterCancelQuery(meter, nullptr));
    EXPECT_TRUE(has(ktc_MeterLastTask(), "Normal triangulation,  iteration ")) << ktc_MeterLastTask();
    EXPECT_EQ(50.0, ktc_MeterLastPercent());
    TriangulationDataFree(d);
}

/* Memory exhaustion at each allocation of the adjustment, with and without
 * the parameter table. */
TEST(BundleMemory, everyAllocationFailureGivesItsTextAndLeaksNothing)
{
    ktc_PrintedReportsQuiet(1);
    for (int16_t ap : {int16_t(0), int16_t(2)}) {
        bool sawTable = false, sawWork = false, sawSuccess = false;
        // Fails the first allocation, then the second and so on, until a run ends with the failure
        // still pending. That run made fewer than k allocations, so each one before it has been
        // tried. The limit of 20 stops the loop if no run gets through, and sawSuccess then
        // reports it.
        for (int64_t k = 1; k < 20 && !sawSuccess; k++) {
            FixtureOptions o;
            o.apModel = ap;
            TriangulationData *d = makeFixtureBlock(o);
            const int64_t live = ktc_HeapLiveBlocks();
            std::string path = tmpPath("memory.txt");
            Kerr_ErrorReport *err = nullptr;
            Kfio_Stream *f = kfio_Open(path.c_str(), "w", &err);
            ASSERT_TRUE(f);
            // Taken after the block and the stream exist, so that only what SelfBundle leaves
            // behind can change the count.
            const int64_t afterOpen = ktc_HeapLiveBlocks();
            // Armed last, since the fixture and the open would otherwise use up part of the count.
            ktc_HeapFailAt(k);
            SelfBundle(d, f, &err);
            // Must be read before the next line disarms the failure, after which a run that hit it
            // and one that did not look alike.
            const bool fired = !ktc_HeapFailPending();
            ktc_HeapFailAt(0);
            if (!fired) {
                EXPECT_EQ(nullptr, err) << "ap " << ap << " k " << k;
                sawSuccess = true;
            } else {
                ASSERT_TRUE(err) << "ap " << ap << " allocation " << k << " failed silently";
                std::string t = kerr_ErrorReportText(err);
                if (t == "Not enough memory for additional parameters!") {
                    sawTable = true;
                    // When the table itself cannot be had, its pointer must stay null, because the
                    // leak count below relies on it to tell whether a table exists.
                    EXPECT_EQ(nullptr, d->AdditionalParameterTable);
                } else {
                    EXPECT_EQ("Not enough memory for SelfBundle !", t) << "ap " << ap << " k " << k;
                    sawWork = true;
                    if (ap != 0) {
                        EXPECT_NE(nullptr, d->AdditionalParameterTable) << "the table stays";
                    }
                }
                EXPECT_EQ(1, d->Header->NotConverged);
                // The error chain goes before the heap is compared, or its own blocks would count
                // as a leak.
                kerr_DeleteErrorReportEx(&err);
            }
            /* the adjustment's own blocks are gone; only the table may stay */
            int64_t table = d->AdditionalParameterTable ? 1 : 0;
            // A table that was allocated stays with the block and counts as one live block;
            // TriangulationDataFree comes only after this comparison.
            EXPECT_EQ(afterOpen + table, ktc_HeapLiveBlocks()) << "ap " << ap << " k " << k;
            kfio_Close(f, nullptr);
            TriangulationDataFree(d);
            (void)live;
        }
        EXPECT_TRUE(sawWork);
        // The table's own message must turn up with a parameter model and must not without one.
        EXPECT_EQ(ap != 0, sawTable);
        EXPECT_TRUE(sawSuccess);
    }
}

TEST(BundleBand, pseudoFreeBandReachingIntoBorderIsSolvedFully)
{
    /* Pseudo-free datum (7 leading unknowns held), a band of all images but
     * one and a border of additional parameters: the bordered factorisation
     * refuses first + bw > n - m, the adjustment must still solve it, and
     * with the same result as the unbanded solve. */
    auto make = [](int32_t band) {
        // Both blocks come from this one recipe and differ in the band alone, so any difference in
        // the results is due to the solver.
        FixtureOptions o;
        o.apModel = 1;
        o.exteriorMode = 4;
        o.images = 4;
        o.bandWidth = band;
        TriangulationData *d = makeFixtureBlock(o);
        /* image 0 fully held, image 1 its X held, heavy pseudo-observations */
        for (int a = 0; a < 6; a++) {
            d->Images[0].ParameterStatus[a] = 0;
            d->Images[0].Sigmas[a] = 10000.0f;
        }
        // The six parameters of image 0 and this first one of image 1 make up the 7 leading
        // unknowns held.
        d->Images[1].ParameterStatus[0] = 0;
        d->Images[1].Sigmas[0] = 10000.0f;
        d->Images[0].Availability = 0;
        d->Images[1].Availability = 3;
        d->Header->PseudoFreeAxis = 0;
        return d;
    };
    TriangulationData *banded = make(3);
    TriangulationData *full = make(4);
    // Makes sure that the requested bands were kept; if both blocks had the same one, the
    // comparison below would prove nothing.
    ASSERT_EQ(3, banded->Header->BandWidth);
    ASSERT_EQ(4, full->Header->BandWidth);
    BundleRun rb = runSelfBundle(banded, "pseudo_band.txt");
    BundleRun rf = runSelfBundle(full, "pseudo_full.txt");
    EXPECT_EQ("", rb.error);
    EXPECT_EQ(0, banded->Header->NotConverged) << rb.report.substr(0, 600);
    EXPECT_EQ(0, full->Header->NotConverged);
    for (int i = 0; i < 4; i++)
        for (int a = 0; a < 6; a++)
            EXPECT_NEAR(full->Images[i].Parameters[a], banded->Images[i].Parameters[a], 1e-9)
                << "image " << i << " parameter " << a;
    EXPECT_FLOAT_EQ(full->Header->StandardError, banded->Header->StandardError);
    EXPECT_TRUE(has(rb.report, "The accuracy of the exterior orientation parameters"));
    TriangulationDataFree(banded);
    TriangulationDataFree(full);
}

} // namespace
