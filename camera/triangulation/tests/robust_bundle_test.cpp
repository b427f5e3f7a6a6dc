/*
 * The blunder-checking adjustments on generated blocks with known truth:
 * blunders of 30 to 80 pixels found, rejected and handed over, the result
 * as good as the clean run's; false alarms on clean data; the fast check
 * against blunders of 20 sigma; redundancy numbers that add up to the
 * redundancy of the block; the redundancy of 1; and a clean block that the
 * robust adjustment finishes itself.
 */
#include "camera/triangulation/tri_robust.h"
#include "camera/triangulation/tri_robust_internal.h"
#include "camera/triangulation/tri_selfbundle.h"
#include "demo/synthetic/block_generator.h"
#include "camera/triangulation/tests/support/driver_input.h"
#include "host/hostcore/kfio.h"
#include "host/hostcore/kmsc.h"
#include "host/hostcore/kmsc_testctl.h"

#include <gtest/gtest.h>

#include <cmath>
#include <cstdio>
#include <string>
#include <vector>

namespace {

// Gives the common starting block, 3 strips of 8 images with 0.25 pixels of noise. The tests
// change fields of the returned copy before they generate a block, so a change here moves the
// numbers of nearly every test below.
BlockSpec robustSpec(uint64_t seed)
{
    BlockSpec s;
    s.seed = seed;
    s.strips = 3;
    s.imagesPerStrip = 8;
    s.tieGrid = 2;
    s.imageNoisePx = 0.25;
    s.checkPoints = 10;
    s.order = ORDER_BLOCK;
    s.convergenceLimit = 1e-4f;
    return s;
}

/* RMS of the 3-D error of the check points against the truth. */
double checkPointError(const TriangulationData *d, const BlockTruth &t)
{
    const TriangulationHeader *h = d->Header;
    double sum = 0.0;
    int32_t n = 0;
    // The point table is ordered full, horizontal and vertical control, then check points, then
    // tie points, so this range holds the check points only. The truth packs three coordinates per
    // table index, which is why j serves both tables.
    for (int32_t j = h->VerticalControlEnd; j < h->ControlEntryCount; j++) {
        const TriPoint *p = &d->Points[j];
        const double e[3] = {p->X - t.points[3 * j], p->Y - t.points[3 * j + 1], p->Z - t.points[3 * j + 2]};
        sum += e[0] * e[0] + e[1] * e[1] + e[2] * e[2];
        n++;
    }
    // Without check points the error is 0 instead of a division by zero.
    return n ? sqrt(sum / n) : 0.0;
}

// The observations of a point lie in one run that ends where the next point's run starts. For the
// last point this reads entry PointCount, so the table needs one closing entry behind its points.
int32_t raysOf(const TriangulationData *d, int32_t j)
{
    return d->Points[j + 1].FirstObservation - d->Points[j].FirstObservation;
}

struct Blunder {
    int32_t point, observation;
};

/* Adds errors of the given sizes (pixels, x and y alternately, or y only)
 * to one observation each of tie points with at least `minRays` rays (or
 * exactly two when minRays is 2), taking points far apart in the table. */
std::vector<Blunder> addBlunders(TriangulationData *d, const std::vector<double> &pixels, int32_t minRays,
                                 double pixelSize, int32_t startAt = 0, bool yOnly = false)
{
    std::vector<Blunder> out;
    const TriangulationHeader *h = d->Header;
    int32_t j = h->ControlEntryCount + startAt;
    // j moves on by 7 in each pass, also when a point is skipped, while k counts only the blunders
    // placed. If the table ends first, fewer come back than were asked for, so callers check the
    // size of the result.
    for (size_t k = 0; k < pixels.size() && j < h->PointCount; j += 7) {
        const int32_t r = raysOf(d, j);
        if (d->Points[j].State != POINT_ACTIVE) continue;
        if (minRays == 2 ? r != 2 : r < minRays) continue;
        // The ray changes with the blunder's number so that not every error falls on a point's
        // first image: with three rays, blunders 0 to 3 hit rays 0, 1, 2 and 0.
        const int32_t o = d->Points[j].FirstObservation + (int32_t)(k % r);
        // The sizes are scaled from pixels to the unit of the image coordinates. Of 30, 45, 60 and
        // 80 pixels, the first and third go into x and the others, with a minus sign, into y.
        if (k % 2 == 0 && !yOnly) d->Observations[o].X += pixels[k] * pixelSize;
        else d->Observations[o].Y -= pixels[k] * pixelSize;
        out.push_back({j, o});
        k++;
    }
    return out;
}

// A rejected observation keeps its image i as -(i + 1), so image 0 becomes -1 and the sign alone
// tells the two states apart.
int32_t rejectedCount(const TriangulationData *d)
{
    int32_t n = 0;
    for (int32_t o = 0; o < d->Header->ObservationCount; o++)
        if (d->Observations[o].Target < 0) n++;
    return n;
}

TEST(RobustBundle, rejectsBlundersHandsOverAndEndsAsGoodAsTheCleanRun)
{
    const BlockSpec s = robustSpec(32);
    BlockTruth truth;
    TriangulationData *clean = generateBlock(s, &truth, nullptr);
    ASSERT_NE(clean, nullptr);
    Kerr_ErrorReport *err = nullptr;
    SelfBundle(clean, nullptr, &err);
    ASSERT_EQ(err, nullptr);
    const double cleanSigma = clean->Header->StandardError, cleanCheck = checkPointError(clean, truth);

    // This block comes from the same specification and seed as the clean one, so the two differ
    // only by the blunders added next. The comparisons of sigma and check points at the end rest
    // on that.
    TriangulationData *d = generateBlock(s, nullptr, nullptr);
    // At least three rays are asked for, so a point still has two good ones after its bad
    // observation is rejected.
    std::vector<Blunder> bl = addBlunders(d, {30.0, 45.0, 60.0, 80.0}, 3, s.pixelSize);
    /* across the base: along it a two-ray point would take the error into its height */
    std::vector<Blunder> two = addBlunders(d, {50.0}, 2, s.pixelSize, 3, true);
    ASSERT_EQ(bl.size(), 4u);
    ASSERT_EQ(two.size(), 1u);
    const int32_t removedBefore = d->Header->RemovedObservations;
    // Counted after the block is set up and before the run, so the comparison afterwards covers
    // just the storage that the adjustment takes and must give back.
    const int64_t live = ktc_HeapLiveBlocks();
    const uint8_t handOver = RobustBundle(d, nullptr, &err);
    ASSERT_EQ(err, nullptr) << kerr_ErrorReportText(err);
    EXPECT_EQ(handOver, 1);
    EXPECT_EQ(ktc_HeapLiveBlocks(), live);
    // Marks the points with a planted error. Their other rays may be flagged along with the bad
    // one, so the count of false alarms leaves these points out.
    std::vector<bool> blunderPoint(d->Header->PointCount, false);
    for (const Blunder &b : bl) {
        EXPECT_LT(d->Observations[b.observation].Target, 0) << "blunder on point " << d->Points[b.point].PointId;
        blunderPoint[b.point] = true;
    }
    EXPECT_LT(d->Observations[two[0].observation].Target, 0);
    // Once one of two rays is rejected, the remaining ray can't fix the point in space, so the
    // whole point is taken out and not just the observation.
    EXPECT_EQ(d->Points[two[0].point].State, POINT_BLUNDER);
    blunderPoint[two[0].point] = true;
    /* coordinates flagged on points without a blunder are false alarms */
    int32_t falseAlarms = 0;
    // After a hand-over the sigma slots hold weights, and a weight below 1 means a flagged
    // coordinate. x and y are counted separately, so one observation can add 2.
    for (int32_t j = 0; j < d->Header->PointCount; j++)
        for (int32_t o = d->Points[j].FirstObservation; o < d->Points[j + 1].FirstObservation && !blunderPoint[j]; o++)
            falseAlarms += (d->Observations[o].SigmaX < 1.0f) + (d->Observations[o].SigmaY < 1.0f);
    // The limit is 0.3 percent of the coordinates, of which there are two per observation: 1000
    // observations would allow fewer than 6 flagged ones.
    EXPECT_LT(falseAlarms, 0.003 * 2 * d->Header->ObservationCount) << "false alarms";
    // The header counts removed coordinates, not observations: two for each of the four rejected
    // rays, and four for the two-ray point, which loses both rays. False alarms may add more, so
    // this is a lower bound.
    EXPECT_GE(d->Header->RemovedObservations, removedBefore + 2 * 4 + 4);

    // The second adjustment goes on from the block as the first one left it, rejected observations
    // included, which is how a hand-over is meant to be used.
    SelfBundle(d, nullptr, &err);
    ASSERT_EQ(err, nullptr);
    EXPECT_EQ(d->Header->NotConverged, 0);
    EXPECT_NEAR(d->Header->StandardError, cleanSigma, 0.1 * cleanSigma);
    EXPECT_LT(checkPointError(d, truth), 1.1 * cleanCheck) << "clean " << cleanCheck;
    freeGeneratedBlock(d);
    freeGeneratedBlock(clean);
}

TEST(RobustBundle, raisesFewFalseAlarmsOnCleanData)
{
    // Both counts run over the two seeds together, so the rate is judged on a larger sample than
    // one block gives.
    int64_t coordinates = 0, flagged = 0;
    for (uint64_t seed : {41u, 42u}) {
        BlockSpec s = robustSpec(seed);
        s.strips = 4;
        s.imagesPerStrip = 10;
        TriangulationData *d = generateBlock(s, nullptr, nullptr);
        ASSERT_NE(d, nullptr);
        Kerr_ErrorReport *err = nullptr;
        RobustBundle(d, nullptr, &err);
        ASSERT_EQ(err, nullptr);
        coordinates += 2 * (int64_t)d->Header->ObservationCount;
        flagged += 2 * rejectedCount(d); /* at most both coordinates of each */
        freeGeneratedBlock(d);
    }
    EXPECT_LT((double)flagged / coordinates, 0.003) << flagged << " of " << coordinates;
}

TEST(RobustBundle, finishesACleanBlockItselfWithResidualsAndOwnReport)
{
    BlockSpec s = robustSpec(51);
    s.strips = 2;
    s.imagesPerStrip = 5;
    s.tieGrid = 1;
    // Without noise the adjusted positions can be held against the truth itself, to 1e-4, and the
    // residuals must vanish.
    s.imageNoisePx = 0.0;
    BlockTruth truth;
    TriangulationData *d = generateBlock(s, &truth, nullptr);
    const std::string path = reportPathFor("robust_clean");
    Kerr_ErrorReport *err = nullptr;
    Kfio_Stream *f = kfio_Open(path.c_str(), "w", &err);
    ASSERT_NE(f, nullptr);
    // A return of 0 without an error means that no second adjustment is needed: the block already
    // holds the final orientations and residuals, and the report has its result sections.
    EXPECT_EQ(RobustBundle(d, f, &err), 0);
    kfio_Close(f, nullptr);
    ASSERT_EQ(err, nullptr);
    EXPECT_EQ(d->Header->NotConverged, 0);
    for (int32_t i = 0; i < d->Header->ImageCount; i++)
        for (int a = 0; a < 3; a++) EXPECT_NEAR(d->Images[i].Parameters[a], truth.images[9 * i + a], 1e-4);
    for (int32_t o = 0; o < d->Header->ObservationCount; o++) {
        EXPECT_GE(d->Observations[o].Target, 0);
        // After a finished run the slots hold residuals, not weights. Weights left behind would be
        // 1 here and fail this check.
        EXPECT_LT(fabs(d->Observations[o].SigmaX), 1e-3) << "residual in pixels";
    }
    const std::string text = readWholeFile(path.c_str());
    remove(path.c_str());
    // Position 0 demands that the report opens with this title and that nothing is written before
    // it.
    EXPECT_EQ(text.find("\n\n  THE OUTPUT OF BUNDLE BLOCK ADJUSTMENT WITH ROBUST BLUNBER CHECKING\n"), 0u);
    for (const char *piece : {"\n\n                      The exterior orientation parameters",
                              "\n\n               The accuracy of the exterior orientation parameters",
                              "\n              the coordinates of object points\n",
                              "\n              The accuracy of object points\n", "\n        the residuals of image points",
                              "\n\n\n    The image residuals of the control points\n"})
        EXPECT_NE(text.find(piece), std::string::npos) << piece;
    EXPECT_EQ(text.find("blunder points"), std::string::npos);
    freeGeneratedBlock(d);
}

TEST(DenmarkBundle, flagsBlundersOfTwentySigmaAndMore)
{
    const BlockSpec s = robustSpec(61);
    TriangulationData *d = generateBlock(s, nullptr, nullptr);
    const double sigmaPx = s.imageNoisePx;
    // With noise of 0.25 pixels these are errors of 5, 6.25, 7.5 and 10 pixels, much smaller than
    // those given to the robust adjustment above. They go on points with four or more rays.
    std::vector<Blunder> bl = addBlunders(d, {20 * sigmaPx, 25 * sigmaPx, 30 * sigmaPx, 40 * sigmaPx}, 4, s.pixelSize);
    ASSERT_EQ(bl.size(), 4u);
    Kerr_ErrorReport *err = nullptr;
    EXPECT_EQ(DenmarkBundle(d, nullptr, &err), 1);
    ASSERT_EQ(err, nullptr);
    // The run leaves the threshold it tested with in the header, where it can be read afterwards.
    EXPECT_FLOAT_EQ(d->Header->BlunderThreshold, 8.1f);
    for (const Blunder &b : bl) EXPECT_LT(d->Observations[b.observation].Target, 0);
    // Allows the four planted errors plus false alarms of 0.3 percent of the coordinates, rounded
    // down. With 1000 observations that is 4 + 6 = 10.
    EXPECT_LE(rejectedCount(d), 4 + (int32_t)(0.003 * 2 * d->Header->ObservationCount));
    SelfBundle(d, nullptr, &err);
    ASSERT_EQ(err, nullptr);
    EXPECT_EQ(d->Header->NotConverged, 0);
    freeGeneratedBlock(d);
}

// The parameter is the interior mode, which decides how many interior unknowns the block has.
class RedundancyNumbers : public ::testing::TestWithParam<int16_t> {};

TEST_P(RedundancyNumbers, addUpToTheRedundancyOfTheBlock)
{
    BlockSpec s = robustSpec(71);
    s.strips = 2;
    s.imagesPerStrip = 6;
    s.imageNoisePx = 0.0;
    s.horizontalControl = 2;
    s.verticalControl = 2;
    s.convergenceLimit = 1e-7f;
    s.interiorMode = GetParam();
    s.initialInteriorError = 0.0;
    TriangulationData *d = generateBlock(s, nullptr, nullptr);
    const TriangulationHeader *h = d->Header;
    /* the redundancy counted from the table: coordinates minus unknowns */
    int64_t coords = 0, unknowns = 6 * (int64_t)h->ImageCount;
    // A common interior orientation adds three unknowns once, one per image adds three each time.
    // With 12 images the 72 exterior unknowns become 75 or 108; mode 0 adds none.
    if (GetParam() == 1) unknowns += 3;
    if (GetParam() == 2) unknowns += 3 * (int64_t)h->ImageCount;
    for (int32_t j = 0; j < h->PointCount; j++) {
        if (d->Points[j].State != POINT_ACTIVE) continue;
        coords += 2 * raysOf(d, j);
        // Counts the coordinates still unknown: none for full control, the height for horizontal
        // control, the two plane coordinates for vertical control, and all three for check and tie
        // points. The chain works only because the ends are cumulative and rise in this order.
        unknowns += j < h->FullControlEnd ? 0 : j < h->HorizontalControlEnd ? 1 : j < h->VerticalControlEnd ? 2 : 3;
    }
    std::vector<double> r(2 * (size_t)h->ObservationCount);
    Kerr_ErrorReport *err = nullptr;
    EXPECT_EQ(TriRobustRedundancyNumbers(d, r.data(), &err), 0);
    double sum = 0.0;
    for (double v : r) {
        // A redundancy number is the share of a coordinate's error that shows in its own residual,
        // so it can't leave the range 0 to 1.
        EXPECT_GE(v, 0.0);
        EXPECT_LE(v, 1.0);
        sum += v;
    }
    // The numbers are the diagonal of a projection matrix whose trace is the redundancy, so the
    // sum must agree with the count almost to rounding error.
    EXPECT_NEAR(sum, (double)(coords - unknowns), 1e-8);
    freeGeneratedBlock(d);
}

INSTANTIATE_TEST_SUITE_P(InteriorModes, RedundancyNumbers, ::testing::Values<int16_t>(0, 1, 2));

/* With a redundancy of exactly 1 no coordinate can be left out of the
 * variance of unit weight: the run says so in the report and tests nothing
 * instead of dividing by zero. */
TEST(RobustBundle, redundancyOfOneIsReportedInsteadOfDividingByZero)
{
    for (bool fast : {false, true}) {
        BlockSpec s = robustSpec(81);
        s.strips = 1;
        s.imagesPerStrip = 3;
        s.tieGrid = 1;
        TriangulationData *d = generateBlock(s, nullptr, nullptr);
        TriangulationHeader *h = d->Header;
        /* count out all but one of the redundant coordinates */
        int64_t coords = 0, unknowns = 6 * (int64_t)h->ImageCount;
        for (int32_t j = 0; j < h->PointCount; j++) {
            if (d->Points[j].State != POINT_ACTIVE) continue;
            coords += 2 * raysOf(d, j);
            // This shorter count is right only for a block whose control points are all full
            // control; points held in plane or height alone would need the longer chain used
            // above.
            unknowns += j < h->FullControlEnd ? 0 : 3;
        }
        ASSERT_GT(coords - unknowns, 1);
        // Raises the count of removed coordinates without touching any observation. If the table
        // gives a redundancy of 40, 39 are added and the adjustment sees 1.
        h->RemovedObservations += (int32_t)(coords - unknowns - 1);
        const std::string path = reportPathFor(fast ? "redundancy_one_fast" : "redundancy_one");
        Kerr_ErrorReport *err = nullptr;
        Kfio_Stream *f = kfio_Open(path.c_str(), "w", &err);
        const uint8_t rc = fast ? DenmarkBundle(d, f, &err) : RobustBundle(d, f, &err);
        kfio_Close(f, nullptr);
        EXPECT_EQ(err, nullptr);
        EXPECT_EQ(rc, 0);
        const std::string text = readWholeFile(path.c_str());
        remove(path.c_str());
        EXPECT_NE(text.find("\n      Warning: the redundancy is 1, the blunder test is not possible!"), std::string::npos);
        // A division by the redundancy minus 1 would spread infinities or NaN into the
        // orientations, and this would show them.
        for (int32_t i = 0; i < h->ImageCount; i++)
            for (int a = 0; a < 6; a++) EXPECT_TRUE(std::isfinite(d->Images[i].Parameters[a]));
        EXPECT_TRUE(std::isfinite(h->StandardError));
        freeGeneratedBlock(d);
    }
}

TEST(RobustBundle, refusesTooLittleControlAndRedundancy)
{
    BlockSpec s = robustSpec(91);
    s.strips = 1;
    s.imagesPerStrip = 3;
    s.tieGrid = 1;
    TriangulationData *d = generateBlock(s, nullptr, nullptr);
    TriangulationHeader *h = d->Header;
    const int32_t saved = h->ControlCoordinates;
    // The cumulative ends add up to the number of control coordinates, since a full point lies
    // below all three ends, a horizontal one below two and a vertical one below one. Four full
    // points alone give 4 + 4 + 4 = 12, and the field is then set to 6.
    h->ControlCoordinates = h->FullControlEnd + h->HorizontalControlEnd + h->VerticalControlEnd - 6;
    Kerr_ErrorReport *err = nullptr;
    // A refusal also returns 0, the same value as a finished run, so callers have to look at the
    // error report before they trust the result.
    EXPECT_EQ(RobustBundle(d, nullptr, &err), 0);
    ASSERT_NE(err, nullptr);
    EXPECT_STREQ(kerr_ErrorReportText(err), "There is not enough control!");
    EXPECT_STREQ(kerr_ErrorReportFunction(err), "RobustBundle");
    kerr_DeleteErrorReportEx(&err);
    // Puts the control count back, otherwise the second run would stop at the control check again
    // and never reach the check of the redundancy.
    h->ControlCoordinates = saved;
    // Declares every coordinate removed, two per observation, so that nothing is left to set
    // against the unknowns.
    h->RemovedObservations = 2 * h->ObservationCount;
    EXPECT_EQ(DenmarkBundle(d, nullptr, &err), 0);
    ASSERT_NE(err, nullptr);
    EXPECT_STREQ(kerr_ErrorReportText(err), "The number of observations is less than the number of unknowns!");
    EXPECT_STREQ(kerr_ErrorReportFunction(err), "DenmarkBundle");
    EXPECT_EQ(h->NotConverged, 1);
    kerr_DeleteErrorReportEx(&err);
    freeGeneratedBlock(d);
}

} // namespace

namespace {

/* Without blunders both phases end at the least-squares solution that the
 * self-calibrating adjustment finds on the same block. */
class RobustMatchesSelfBundle : public ::testing::TestWithParam<int> {};

TEST_P(RobustMatchesSelfBundle, onCleanBlocksInEveryOrientationMode)
{
    /* About one coordinate in a thousand passes the test threshold by
     * chance; the comparison takes the first of a few seeds without such a
     * false alarm. */
    bool compared = false;
    for (uint64_t seed = 101; seed < 106 && !compared; seed++) {
        // Ten seeds lie between the modes, so no two share a block: mode 0 tries 101 to 105, mode
        // 1 tries 111 to 115.
        BlockSpec s = robustSpec(seed + 10 * GetParam());
        s.strips = 2;
        s.imagesPerStrip = 6;
        s.tieGrid = 1;
        // The tight limit brings both adjustments close to the common solution, so that the small
        // tolerances below compare solutions and not the places where the iterations stopped.
        s.convergenceLimit = 1e-6f;
        switch (GetParam()) {
        case 0: break;                                        /* banded, unknown exterior */
        case 1: s.interiorMode = 1; break;                    /* common interior: bordered band */
        case 2: s.interiorMode = 2; s.fullBand = true; break; /* per-image interior, full solver */
        case 3: s.exteriorMode = 1; break;                    /* weighted exterior */
        case 4: s.interiorMode = -1; break;                   /* weighted common interior */
        case 5: s.interiorMode = -2; break;                   /* weighted interior per image */
        }
        // Each adjustment works in place, so each gets its own copy of the same block.
        TriangulationData *a = generateBlock(s, nullptr, nullptr);
        TriangulationData *b = generateBlock(s, nullptr, nullptr);
        ASSERT_NE(a, nullptr);
        Kerr_ErrorReport *err = nullptr;
        const uint8_t rc = RobustBundle(a, nullptr, &err);
        ASSERT_EQ(err, nullptr) << kerr_ErrorReportText(err);
        SelfBundle(b, nullptr, &err);
        ASSERT_EQ(err, nullptr);
        // A hand-over means that coordinates were flagged, and the two solutions then rest on
        // different data. Such a seed is passed over and the next one tried.
        if (rc == 0) {
            compared = true;
            EXPECT_EQ(a->Header->NotConverged, 0);
            for (int32_t i = 0; i < a->Header->ImageCount; i++) {
                // The nine parameters are compared in groups of three, each with its own tolerance
                // because their sizes differ.
                for (int k = 0; k < 3; k++) EXPECT_NEAR(a->Images[i].Parameters[k], b->Images[i].Parameters[k], 2e-3) << i;
                for (int k = 3; k < 6; k++) EXPECT_NEAR(a->Images[i].Parameters[k], b->Images[i].Parameters[k], 2e-6) << i;
                for (int k = 6; k < 9; k++) EXPECT_NEAR(a->Images[i].Parameters[k], b->Images[i].Parameters[k], 1e-3) << i;
            }
            EXPECT_NEAR(a->Header->StandardError, b->Header->StandardError, 0.01 * b->Header->StandardError);
        }
        freeGeneratedBlock(a);
        freeGeneratedBlock(b);
    }
    // Without this the test would pass with nothing compared if all five seeds ended in a
    // hand-over.
    EXPECT_TRUE(compared) << "every seed raised a false alarm";
}

// The upper end is excluded, so this gives modes 0 to 5, matching the cases of the switch. A new
// case needs a larger end here.
INSTANTIATE_TEST_SUITE_P(Modes, RobustMatchesSelfBundle, ::testing::Range(0, 6));

TEST(RobustBundle, pseudoFreeNetworkRecoversTheTruth)
{
    for (bool fast : {false, true}) {
        BlockSpec s = robustSpec(111);
        s.strips = 1;
        s.imagesPerStrip = 5;
        s.tieGrid = 1;
        s.imageNoisePx = 0.0;
        // With no control points, position, rotation and scale of the block have to come from the
        // exterior values that are held fixed.
        s.noControl = true;
        s.checkPoints = 0;
        s.exteriorMode = 4;
        s.pseudoFreeAxis = 1; /* the second image's X held in place of its Y */
        s.convergenceLimit = 1e-7f;
        BlockTruth truth;
        TriangulationData *d = generateBlock(s, &truth, nullptr);
        ASSERT_NE(d, nullptr);
        Kerr_ErrorReport *err = nullptr;
        EXPECT_EQ(fast ? DenmarkBundle(d, nullptr, &err) : RobustBundle(d, nullptr, &err), 0);
        ASSERT_EQ(err, nullptr) << kerr_ErrorReportText(err);
        // The truth holds nine values per image, of which the first six are compared. The block
        // has no noise, so the tolerances can be tight.
        for (int32_t i = 0; i < d->Header->ImageCount; i++)
            for (int k = 0; k < 6; k++)
                EXPECT_NEAR(d->Images[i].Parameters[k], truth.images[9 * i + k], k < 3 ? 1e-4 : 1e-7) << i << " " << k;
        freeGeneratedBlock(d);
    }
}

TEST(RobustBundle, additionalParametersHandOverWithoutBlunders)
{
    BlockSpec s = robustSpec(121);
    s.strips = 2;
    s.imagesPerStrip = 5;
    s.tieGrid = 1;
    s.imageNoisePx = 0.0;
    s.apModel = 2;
    TriangulationData *d = generateBlock(s, nullptr, nullptr);
    const std::string path = reportPathFor("robust_ap");
    Kerr_ErrorReport *err = nullptr;
    Kfio_Stream *f = kfio_Open(path.c_str(), "w", &err);
    // With additional parameters the return is 1 although nothing is flagged, because the final
    // solution is left to the self-calibrating adjustment.
    EXPECT_EQ(RobustBundle(d, f, &err), 1);
    kfio_Close(f, nullptr);
    ASSERT_EQ(err, nullptr);
    for (int32_t o = 0; o < d->Header->ObservationCount; o++) {
        EXPECT_GE(d->Observations[o].Target, 0);
        // The weights have to be exactly 1, as any smaller value would pass a down-weighted
        // coordinate on to the next adjustment.
        EXPECT_EQ(d->Observations[o].SigmaX, 1.0f);
        EXPECT_EQ(d->Observations[o].SigmaY, 1.0f);
    }
    const std::string text = readWholeFile(path.c_str());
    remove(path.c_str());
    EXPECT_EQ(text.find("blunder points"), std::string::npos);
    EXPECT_EQ(text.find("exterior orientation parameters"), std::string::npos) << "no result sections of its own";
    freeGeneratedBlock(d);
}

TEST(RobustBundle, iterationLimitZeroEndsEachPhaseAfterOneIteration)
{
    BlockSpec s = robustSpec(131);
    s.strips = 2;
    s.imagesPerStrip = 5;
    s.tieGrid = 1;
    s.maxIterations = 0;
    TriangulationData *d = generateBlock(s, nullptr, nullptr);
    const std::string path = reportPathFor("robust_limit");
    Kerr_ErrorReport *err = nullptr;
    Kfio_Stream *f = kfio_Open(path.c_str(), "w", &err);
    // The return value is left aside: after a single iteration per phase only the course of the
    // run matters, and the report and header show it.
    RobustBundle(d, f, &err);
    kfio_Close(f, nullptr);
    ASSERT_EQ(err, nullptr);
    const std::string text = readWholeFile(path.c_str());
    remove(path.c_str());
    size_t count = 0;
    // Each iteration writes this text once, so its occurrences give the number of iterations. The
    // search resumes one character further on, or it would find the same place forever.
    for (size_t at = text.find("the no. of iteration ="); at != std::string::npos; at = text.find("the no. of iteration =", at + 1))
        count++;
    // One iteration in each of the two phases: the limit of 0 still lets a phase run once, and
    // reaching it in the first phase doesn't keep the second from starting.
    EXPECT_EQ(count, 2u);
    EXPECT_NE(text.find("\n\n      Warning:  The iteration is not converged!"), std::string::npos);
    EXPECT_EQ(d->Header->NotConverged, 1);
    freeGeneratedBlock(d);
}

} // namespace
