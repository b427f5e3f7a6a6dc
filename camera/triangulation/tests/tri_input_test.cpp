// The adjustment input of a small hand-built block: header, images,
// observations and control points against the values the block holds;
// the edge cases of point and image selection, sigma comparison, units and
// the topocentric frame; every failure text; and a failure injected at
// each allocation leaves nothing behind.
#include "camera/triangulation/tests/support/small_block.h"
#include "camera/triangulation/tri_integration.h"

#include "blockkit/core/accessors.h"
#include "blockkit/core/building.h"
#include "host/hostcore/kerr_testctl.h"
#include "host/hostcore/kmsc.h"
#include "host/hostcore/kmsc_testctl.h"
#include "host/hostcore/kprj_testctl.h"

#include <gtest/gtest.h>

#include <cmath>
#include <cstring>
#include <set>
#include <string>

namespace {

/* Packed record fields are compared by value. */
template <class T> T V(T value) { return value; }

// The shared test environment is prepared here once, before the first test runs, so the fixtures
// can build blocks without repeating it.
struct Setup : ::testing::Environment {
    void SetUp() override { smallBlockEnvironment(); }
};
// Registration happens during static initialization because gtest needs its environments before
// the tests start. gtest takes ownership of the object and deletes it itself, so the pointer kept
// here must not be deleted.
const ::testing::Environment *const setup = ::testing::AddGlobalTestEnvironment(new Setup);

// The record is zeroed so that its table pointers start out null: TriangulationDataFree can then
// be called on a record that was never filled or was left half filled. The caller owns the result
// and hands it back to TriangulationDataFree.
TriangulationData *emptyRecord()
{
    TriangulationData *d = (TriangulationData *)kmsc_HeapMalloc(sizeof *d);
    memset(d, 0, sizeof *d);
    return d;
}

// A null report gives an empty string, so the expression can be streamed into an assertion or
// compared with "" whether or not an error occurred.
std::string text(const Kerr_ErrorReport *r) { return r ? kerr_ErrorReportText(r) : ""; }

// Linear search that returns the first point with the id, or null when there is none. The pointer
// refers to the block's own point, so writing through it changes the input of the next build. Most
// callers dereference it unchecked and so depend on the id being in the small block.
GroundPoint *pointById(Warpinfo *w, int32_t id)
{
    for (int32_t j = 0; j < w->GroundPointCount; j++)
        if (kbgm_GroundPointGet(w, j)->id == id) return kbgm_GroundPointGet(w, j);
    return nullptr;
}

// gtest constructs this fixture anew for every test, so a test may spoil its block, model or
// record without affecting the next one.
struct Input : ::testing::Test {
    BlockData *b = nullptr;
    FrameModelInfo *m = nullptr;
    TriangulationData *d = nullptr;
    Kerr_ErrorReport *err = nullptr;
    void SetUp() override
    {
        b = smallBlock();
        // A fatal failure here skips the test body, which would otherwise work on a null block;
        // gtest still runs TearDown.
        ASSERT_NE(b, nullptr);
        m = smallModel(b);
        d = emptyRecord();
    }
    // Runs after a failed ASSERT as well, so the test bodies can stop early without releasing the
    // fixture's objects themselves.
    void TearDown() override
    {
        kerr_DeleteErrorReportEx(&err);
        TriangulationDataFree(d);
        kpho_BlockDataFree(b, nullptr);
    }
    // The outcome is read from err and d. A test that builds twice has to clear err in between and
    // start from an empty record, unless the failed run has already released its tables.
    void build() { GetTriangulationData(m, d, &err); }
};

TEST_F(Input, headerCarriesTheSettingsAsCodes)
{
    build();
    ASSERT_EQ(err, nullptr) << text(err);
    const TriangulationHeader *h = d->Header;
    ASSERT_NE(h, nullptr);
    EXPECT_EQ(h->AngleCode, 2);
    EXPECT_EQ(h->SwapYZ, 0);
    EXPECT_STREQ(h->AngularUnits, "degrees");
    // EXPECT_NE on two char pointers compares addresses, whereas the EXPECT_STREQ above compares
    // the characters. Together they require equal text in separate storage.
    EXPECT_NE(h->AngularUnits, b->Warpinfo->AngUnits) << "the header owns a copy";
    EXPECT_EQ(h->Topocentric, 0);
    EXPECT_EQ(h->BlunderMode, -1);
    EXPECT_EQ(h->ApModel, -3);
    EXPECT_EQ(h->InteriorMode, -2);
    EXPECT_EQ(h->ExteriorMode, 2);
    EXPECT_EQ(h->GroundMode, 2);
    EXPECT_EQ(h->CheckPointsExcluded, 0);
    EXPECT_EQ(h->MaxIterations, 12);
    EXPECT_EQ(h->ComputeAccuracy, 1);
    EXPECT_EQ(h->ReportUnits, 2);
    EXPECT_FLOAT_EQ(h->ConvergenceLimit, 0.001f);
    EXPECT_EQ(h->RelativeChangeLimit, 0.02f);
    EXPECT_EQ(h->RobustFloor, 1e-8f);
    EXPECT_EQ(h->BlunderThreshold, 10.8f);
    EXPECT_EQ(h->ImageScale, 1500.0f);
    EXPECT_EQ(h->Geographic, 0);
    EXPECT_EQ(V(h->ImageCount), 3);
    EXPECT_EQ(h->PointCount, 11) << "points 6 (no Y) and 7 (one ray) are no candidates";
    EXPECT_EQ(h->ControlCount, 6);
    // Compared by address too, but with the opposite expectation to AngularUnits: the record
    // refers to the name held by the block instead of a duplicate.
    EXPECT_EQ(d->ReportFileName, b->Warpinfo->Reportfile);
    // These three tables are not filled when the input is built; they keep the null that
    // emptyRecord gave them.
    EXPECT_EQ(d->Points, nullptr);
    EXPECT_EQ(d->PointObservations, nullptr);
    EXPECT_EQ(d->AdditionalParameterTable, nullptr);

    /* (0.5, 0.3): the smaller is y, along the rows. */
    const double pc = sqrt(0.012 * 0.012 + 0.0002 * 0.0002), pr = sqrt(0.0001 * 0.0001 + 0.012 * 0.012);
    // With pc = 0.0120017 and pr = 0.0120004, x gives 0.5 * pc = 0.0060008 and y gives 0.3 * pr =
    // 0.0036001. The smaller sigma decides which pitch becomes PixelSize, here pr, and Sigma0 is
    // that sigma times that pitch.
    EXPECT_EQ(h->UnequalImageSigmas, 1);
    EXPECT_FLOAT_EQ(h->PixelSize, (float)pr);
    EXPECT_FLOAT_EQ(h->Sigma0, (float)(0.3 * pr));
    EXPECT_FLOAT_EQ(d->Observations[0].SigmaX, (float)(0.5 * pc));
    EXPECT_FLOAT_EQ(d->Observations[0].SigmaY, (float)(0.3 * pr));
    // The unequal pair is stored once, on the first observation, so the loop starts at 1 and
    // expects zeros from there on.
    for (int32_t o = 1; o < h->ObservationCount; o++) {
        EXPECT_EQ(d->Observations[o].SigmaX, 0.0f);
        EXPECT_EQ(d->Observations[o].SigmaY, 0.0f);
    }
}

TEST_F(Input, imagesCarryStatusDeviationsInteriorAndFilmCorners)
{
    build();
    ASSERT_EQ(err, nullptr) << text(err);
    // Expected codes for images 21, 22 and 23 in that order. Image 23 is the one that mixes given
    // and unknown exterior parameters.
    const int8_t availability[3] = {0, 1, 3};
    for (int32_t i = 0; i < 3; i++) {
        SCOPED_TRACE(i);
        const TriImage *t = &d->Images[i];
        const Camera_Frame *frame = (const Camera_Frame *)kbgm_ModelGet(b->Warpinfo, i);
        EXPECT_EQ(t->Id, 21 + i);
        EXPECT_EQ(t->BlockIndex, i);
        EXPECT_EQ(t->Availability, availability[i]);
        for (int a = 0; a < 6; a++) {
            EXPECT_EQ(t->Parameters[a], V(frame->InitExterior[a]));
            const int32_t status = frame->Status[a];
            // The block's status becomes a three-way code: 0 for a fixed parameter, 1 for one with
            // an initial value, 2 for whatever else the status says.
            EXPECT_EQ(t->ParameterStatus[a], status == EXTERIOR_STATUS_FIXED ? 0 : status == EXTERIOR_STATUS_INIT ? 1 : 2);
            // A deviation accompanies only a parameter with an initial value. For fixed and
            // unknown parameters the slot must be zero, even if the frame holds a number there.
            EXPECT_FLOAT_EQ(t->Sigmas[a], status == EXTERIOR_STATUS_INIT ? (float)V(frame->StandardDeviation[a]) : 0.0f);
        }
        // Slots 6 to 8 hold the interior values behind the six exterior ones, and their deviations
        // use the same indices: 0.002, 0.004 and 0.006.
        EXPECT_EQ(t->Parameters[6], 152.0);
        EXPECT_EQ(t->Parameters[7], 0.01);
        EXPECT_EQ(t->Parameters[8], -0.02);
        for (int a = 0; a < 3; a++) EXPECT_FLOAT_EQ(t->Sigmas[6 + a], (float)(0.002 * (a + 1)));
        for (int a = 0; a < 6; a++) EXPECT_NEAR(t->FilmAffine[a], kSmallAffine[a], 1e-15);
        EXPECT_EQ(t->Distortion[0], 1e-5);
        EXPECT_EQ(t->Distortion[1], 2e-9);
        EXPECT_EQ(t->Distortion[2], -3e-13);
        // Corner order is first column and first row, then along the row, down the column and
        // back. The far corners are at columns - 1 and rows - 1, the last pixel indices, not the
        // image size. Each is carried through the film affine and stored as an x, y pair, so
        // corner k occupies entries 2k and 2k + 1.
        const double px[4] = {0, kSmallColumns - 1.0, kSmallColumns - 1.0, 0}, py[4] = {0, 0, kSmallRows - 1.0, kSmallRows - 1.0};
        for (int k = 0; k < 4; k++) {
            const double *A = kSmallAffine;
            EXPECT_NEAR(t->Corners[2 * k], A[0] + A[1] * px[k] + A[2] * py[k], 1e-12);
            EXPECT_NEAR(t->Corners[2 * k + 1], A[3] + A[4] * px[k] + A[5] * py[k], 1e-12);
        }
    }
    // Thanks to this extra record, the observations of image i run from Images[i].FirstObservation
    // up to Images[i + 1].FirstObservation for the last image too.
    EXPECT_EQ(d->Images[3].FirstObservation, d->Header->ObservationCount) << "the spare record holds the total";
}

TEST_F(Input, observationsFollowEachImagesPointListAndSkipWhatCannotTakePart)
{
    build();
    ASSERT_EQ(err, nullptr) << text(err);
    // The small block's ids 1 to 13 without 6 and 7, which gives the 11 points counted in the
    // header.
    const std::set<int32_t> candidates = {1, 2, 3, 4, 5, 8, 9, 10, 11, 12, 13};
    // Running index into the one observation table shared by all images. It is not reset per
    // image, so it also yields the expected FirstObservation of each image.
    int32_t o = 0;
    for (int32_t i = 0; i < 3; i++) {
        const int32_t image = 21 + i;
        EXPECT_EQ(d->Images[i].FirstObservation, o);
        for (const SmallPoint &p : smallBlockPoints()) {
            bool on = false;
            for (int32_t im : p.images) on = on || im == image;
            // Besides points that are no candidates, one single measurement is left out: point 13
            // stays a candidate through its other images, but its measurement on image 23 gives no
            // observation.
            if (!on || !candidates.count(p.id) || (p.id == 13 && image == 23)) continue;
            SCOPED_TRACE("image " + std::to_string(image) + " point " + std::to_string(p.id));
            // A fatal check, so that a table shorter than expected ends the test before the lines
            // below read past its end.
            ASSERT_LT(o, d->Header->ObservationCount);
            double x, y;
            smallBlockPixel(p.id, image, &x, &y);
            EXPECT_EQ(d->Observations[o].Target, p.id);
            // Exact equality is intended: the pixel coordinates reach the observation without
            // conversion or rounding.
            EXPECT_EQ(d->Observations[o].X, x);
            EXPECT_EQ(d->Observations[o].Y, y);
            o++;
        }
    }
    EXPECT_EQ(d->Header->ObservationCount, o);
    EXPECT_EQ(o, 27);
    /* The block keeps what step 3 changed, and only that. */
    EXPECT_EQ(V(pointById(b->Warpinfo, 7)->PointUsed), FALSE) << "a tie measured once is marked unused";
    EXPECT_EQ(V(pointById(b->Warpinfo, 6)->PointUsed), TRUE) << "a horizontal point without Y is skipped untouched";
    EXPECT_EQ(V(pointById(b->Warpinfo, 8)->PointUsed), TRUE) << "a full point measured once stays";
}

TEST_F(Input, controlPointsByTypeUsageAndGroundMode)
{
    build();
    ASSERT_EQ(err, nullptr) << text(err);
    // The magnitude of the class tells which coordinates are controlled: 3 for a full point, 2 for
    // a horizontal one, 1 for a vertical one. A negative sign marks a check point, so the full
    // check point 5 becomes -3.
    struct Expected {
        int32_t id;
        int16_t cls;
    } expected[6] = {{1, 3}, {2, 3}, {3, 2}, {4, 1}, {5, -3}, {8, 3}};
    for (int k = 0; k < 6; k++) {
        SCOPED_TRACE(k);
        const TriControlPoint *c = &d->ControlPoints[k];
        const GroundPoint *gp = pointById(b->Warpinfo, expected[k].id);
        EXPECT_EQ(c->PointId, expected[k].id);
        EXPECT_EQ(c->Class, expected[k].cls);
        EXPECT_EQ(c->X, V(gp->GroundX));
        EXPECT_EQ(c->Y, V(gp->GroundY));
        EXPECT_EQ(c->Z, V(gp->GroundZ));
        const bool check = expected[k].cls < 0;
        // Check points carry zero deviations, while the others bring their own from the block
        // because the ground mode is 2 here.
        EXPECT_EQ(c->Sigmas[0], check ? 0.0 : (double)V(gp->StandardDeviationX));
        EXPECT_EQ(c->Sigmas[1], check ? 0.0 : (double)V(gp->StandardDeviationY));
        EXPECT_EQ(c->Sigmas[2], check ? 0.0 : (double)V(gp->StandardDeviationZ));
    }
    EXPECT_EQ(d->ControlPoints[6].PointId, 0) << "one zeroed spare record";
}

TEST_F(Input, commonDeviationsAndFixedModes)
{
    // Value type 1 takes the deviations from the model, one set for all points or images, in place
    // of those stored with each point and frame.
    m->GroundValueType = 1;
    m->ExteriorValueType = 1;
    m->InteriorValueType = 3; /* SameUnknown: no interior deviations */
    build();
    ASSERT_EQ(err, nullptr) << text(err);
    EXPECT_EQ(d->Header->InteriorMode, 1);
    // The model's common exterior deviations rise by 0.01 per parameter, so the first is 0.01 and
    // the sixth 0.06. A mix-up of indices would therefore show.
    for (int a = 0; a < 6; a++) EXPECT_FLOAT_EQ(d->Images[1].Sigmas[a], (float)(0.01 * (a + 1)));
    for (int a = 0; a < 3; a++) EXPECT_EQ(d->Images[1].Sigmas[6 + a], 0.0f);
    EXPECT_EQ(d->ControlPoints[0].Sigmas[2], m->GroundStandardDeviation[2]);
}

TEST_F(Input, sigmasAgreeingAtATenThousandthOfAPixelCompareEqual)
{
    // On a grid of 1/10000 pixel, 0.33 and 0.33004 are 3300 and 3300.4 and count as equal, while
    // 0.34 is 3400 and does not. The third pair turns the header test's sigmas round, making x the
    // smaller.
    struct {
        double x, y;
        int16_t unequal;
    } cases[] = {{0.33, 0.33004, 0}, {0.33, 0.34, 1}, {0.3, 0.5, 1}};
    for (auto &c : cases) {
        // Each case needs an empty record: the tables of the previous run are released first, as a
        // new build would otherwise start from a record that still owns them.
        TriangulationDataFree(d);
        d = emptyRecord();
        m->ImageStandardDeviation[0] = c.x;
        m->ImageStandardDeviation[1] = c.y;
        build();
        ASSERT_EQ(err, nullptr) << text(err);
        EXPECT_EQ(d->Header->UnequalImageSigmas, c.unequal) << c.x << " " << c.y;
        const double pc = sqrt(0.012 * 0.012 + 0.0002 * 0.0002);
        // With x the smaller sigma, Sigma0 must use the column pitch: 0.3 * pc = 0.0036005,
        // against 0.0036001 with the row pitch. The gap is small but well above the tolerance of
        // EXPECT_FLOAT_EQ.
        if (c.x == 0.3) {
            EXPECT_FLOAT_EQ(d->Header->Sigma0, (float)(0.3 * pc));
        }
    }
}

TEST_F(Input, anImageWithAnyFreeParameterNeedsSixPointsOrThreeFullControlPoints)
{
    /* Image 22 keeps five ties: 3, 4, 11, 12, 13 and no full control point. */
    for (int32_t id : {1, 2, 9, 10}) {
        // The measurements on image 22 are switched off and the points themselves stay in use, so
        // their rays on other images are untouched. Five ties are one short of the six required,
        // and no full control point is left to meet the alternative of three.
        GroundPoint *gp = pointById(b->Warpinfo, id);
        for (int32_t q = 0; q < gp->ImagePointCount; q++) {
            ImagePoint *ip = kbgm_ImagePointGet(gp, q);
            if (ip->ImageIDNumber == 22) ip->PointUsed = FALSE;
        }
    }
    build();
    ASSERT_NE(err, nullptr);
    EXPECT_STREQ(kerr_ErrorReportFunction(err), "GetTriangulationData");
    EXPECT_EQ(kerr_ErrorReportSeverity(err), 2);
    EXPECT_EQ(text(err), "Not enough points on image 22, at least 6 tie points or 3 GCPs are needed");
    EXPECT_EQ(d->Header, nullptr) << "tables built before the failure are released";

    /* With all six values Fixed it passes on three. */
    kerr_DeleteErrorReportEx(&err);
    // Model index 1 belongs to image 22, as the ids start at 21. The second build can reuse d
    // because the failed one left no tables in it.
    Camera_Frame *frame = (Camera_Frame *)kbgm_ModelGet(b->Warpinfo, 1);
    for (int a = 0; a < 6; a++) frame->Status[a] = EXTERIOR_STATUS_FIXED;
    build();
    EXPECT_EQ(err, nullptr) << text(err);
}

TEST_F(Input, aRepeatedIdInAPointListGivesOneObservation)
{
    Image_data *image = kbgm_ImageGet(b->Warpinfo, 0);
    // Id 9 is already in the list of image 21, so the list now names it twice although the point
    // has a single measurement there.
    kpho_AddToIdlist(&image->PointIDList, 9);
    build();
    ASSERT_EQ(err, nullptr) << text(err);
    int32_t nines = 0;
    for (int32_t o = d->Images[0].FirstObservation; o < d->Images[1].FirstObservation; o++)
        nines += d->Observations[o].Target == 9;
    EXPECT_EQ(nines, 1);
}

TEST_F(Input, feetAreConvertedToMetresWithTheirSigmas)
{
    // The second block has the same numbers but declares them as feet. The metre block therefore
    // serves as reference, and every converted length must be 0.3048 times its counterpart.
    BlockData *feet = smallBlock("feet", "feet");
    FrameModelInfo *fm = smallModel(feet);
    build();
    TriangulationData *df = emptyRecord();
    GetTriangulationData(fm, df, &err);
    ASSERT_EQ(err, nullptr) << text(err);
    for (int32_t j = 0; j < d->Header->ControlCount; j++) {
        EXPECT_DOUBLE_EQ(df->ControlPoints[j].X, d->ControlPoints[j].X * 0.3048);
        EXPECT_DOUBLE_EQ(df->ControlPoints[j].Z, d->ControlPoints[j].Z * 0.3048);
        EXPECT_DOUBLE_EQ(df->ControlPoints[j].Sigmas[1], d->ControlPoints[j].Sigmas[1] * 0.3048);
    }
    for (int32_t i = 0; i < 3; i++) {
        EXPECT_DOUBLE_EQ(df->Images[i].Parameters[1], d->Images[i].Parameters[1] * 0.3048);
        EXPECT_DOUBLE_EQ(df->Images[i].Parameters[2], d->Images[i].Parameters[2] * 0.3048);
        EXPECT_EQ(df->Images[i].Parameters[3], d->Images[i].Parameters[3]) << "angles are left alone";
        // The station deviations are stored as float, hence the looser comparison than for the
        // double values above.
        EXPECT_FLOAT_EQ(df->Images[i].Sigmas[0], (float)(d->Images[i].Sigmas[0] * 0.3048));
    }
    TriangulationDataFree(df);
    kpho_BlockDataFree(feet, nullptr);
}

TEST_F(Input, aHundredAndFirstCandidateAndObservationGrowTheTables)
{
    Kerr_ErrorReport *e = nullptr;
    // 130 new ties, each measured on images 21 and 22, raise the candidates from 11 to 141 and the
    // observations from 27 to 27 + 2 * 130 = 287, both past one hundred.
    for (int32_t k = 0; k < 130; k++) {
        GroundPoint *p = kpho_ReferencePointNew(1000 + k, 0, 0, 0, 0, 0, 0, GCP_NONE, GCP_TIE, nullptr, &e);
        kpho_BlockAddReferencePoint(b, p, &e);
        for (int32_t im : {21, 22}) {
            ImagePoint *ip = kpho_ImgPointCreate(nullptr);
            ip->ImageIDNumber = im;
            ip->ImageX = k + 0.5;
            ip->ImageY = im;
            ip->Xdefined = ip->Ydefined = ip->PointUsed = TRUE;
            // The measurement is attached by point index, and PointCount - 1 is the point added
            // just above. The point therefore has to enter the block before its measurements.
            kpho_ImgPointAddToBlock(b, ip, b->PointCount - 1, &e);
        }
    }
    // Warpinfo keeps a point count of its own. Without this line the build would go by the old
    // count and not see the added points.
    b->Warpinfo->GroundPointCount = b->PointCount;
    build();
    ASSERT_EQ(err, nullptr) << text(err);
    EXPECT_EQ(d->Header->PointCount, 141);
    EXPECT_EQ(d->Header->ObservationCount, 27 + 260);
    int32_t last = -1;
    for (int32_t o = d->Images[1].FirstObservation; o < d->Images[2].FirstObservation; o++)
        if (d->Observations[o].Target == 1129) last = o;
    // Stops the test when point 1129 was not found, since last would still be -1 and be used as an
    // index below.
    ASSERT_GE(last, 0);
    // Point 1129 comes from k = 129, so its X is 129.5. Finding it intact shows that the entries
    // written after the tables grew are right.
    EXPECT_EQ(d->Observations[last].X, 129.5);
}

TEST_F(Input, aYAxisBlockNeedsTheCoordinatesOfItsOwnAxes)
{
    /* Heights are Y there: a horizontal point needs X and Z, a vertical
     * one Y. */
    m->DirectionType = 1;
    // Points 3 and 4 are the block's horizontal and vertical control. Their defined flags are
    // exchanged to suit the turned axes, so the count of six control points and their order must
    // stay as in the unturned block.
    GroundPoint *horiz = pointById(b->Warpinfo, 3), *vert = pointById(b->Warpinfo, 4);
    horiz->Ydefined = FALSE;
    horiz->Zdefined = TRUE;
    vert->Zdefined = FALSE;
    vert->Ydefined = TRUE;
    build();
    ASSERT_EQ(err, nullptr) << text(err);
    EXPECT_EQ(d->Header->SwapYZ, 1);
    EXPECT_EQ(d->Header->Topocentric, 0);
    EXPECT_EQ(d->Header->ControlCount, 6);
    EXPECT_EQ(d->ControlPoints[2].PointId, 3);
    EXPECT_EQ(d->ControlPoints[3].PointId, 4);

    TriangulationDataFree(d);
    d = emptyRecord();
    kerr_DeleteErrorReportEx(&err);
    horiz->Zdefined = FALSE; /* X and Y alone do not make a horizontal point here */
    build();
    ASSERT_EQ(err, nullptr) << text(err);
    // Point 3 drops out quietly: an undefined coordinate makes it no control point, but it is not
    // an error.
    EXPECT_EQ(d->Header->ControlCount, 5);
}

/* ---- failures ---- */

/* What GetTriangulationData reports on a fresh small block spoilt by
 * `spoil`: the report's text, function and severity ("" and 0 when none). */
struct InputReport {
    std::string text, function;
    int32_t severity = 0;
};
// Works on a block of its own, apart from the fixture's, so that many cases can run in one test.
// The parameter is a plain function pointer, which restricts the callers' lambdas to ones without
// captures.
InputReport spoiltInput(void (*spoil)(BlockData *, FrameModelInfo *))
{
    BlockData *block = smallBlock();
    FrameModelInfo *model = smallModel(block);
    spoil(block, model);
    TriangulationData *rec = emptyRecord();
    Kerr_ErrorReport *e = nullptr;
    GetTriangulationData(model, rec, &e);
    InputReport r;
    if (e) {
        // The strings are copied into r because the report that owns the originals is deleted
        // before the function returns.
        r.text = kerr_ErrorReportText(e);
        r.function = kerr_ErrorReportFunction(e);
        r.severity = kerr_ErrorReportSeverity(e);
    }
    kerr_DeleteErrorReportEx(&e);
    TriangulationDataFree(rec);
    kpho_BlockDataFree(block, nullptr);
    return r;
}

TEST_F(Input, everyFailureOfTheBlockHasItsText)
{
    struct Case {
        const char *why;
        void (*spoil)(BlockData *, FrameModelInfo *);
        const char *text;
    } cases[] = {
        {"no active image", [](BlockData *b, FrameModelInfo *) {
             for (int32_t i = 0; i < 3; i++) kbgm_ImageGet(b->Warpinfo, i)->ImageActive = FALSE;
         }, "No image has been chosen!"},
        {"no frame", [](BlockData *b, FrameModelInfo *) {
             // The frame is deleted before its slot is cleared. With the slot null, releasing the
             // block later does not meet the deleted frame again.
             localCameraFrameInfoDelete((Camera_Frame *)kbgm_ModelGet(b->Warpinfo, 1));
             kbgm_ModelSet(b->Warpinfo, 1, nullptr);
         }, "There is no image orientation information yet!"},
        {"camera outside the list", [](BlockData *b, FrameModelInfo *) {
             ((Camera_Frame *)kbgm_ModelGet(b->Warpinfo, 0))->CameraIndex = 5;
         }, "Image 21 has no camera or film affine!"},
        {"two ground points", [](BlockData *b, FrameModelInfo *) { b->Warpinfo->GroundPointCount = 2; },
         "Less than 3 points have been measured! It is not enough for triangulation!"},
        {"unknown unit", [](BlockData *b, FrameModelInfo *) {
             // HorizontalUnits and RefUnits point to the same string, so both have to take the new
             // one. Setting only the first would leave RefUnits pointing to freed memory.
             kmsc_HeapFree(b->HorizontalUnits);
             b->HorizontalUnits = b->Warpinfo->RefUnits = kstr_Duplicate("furlongs");
         }, "kprj_PointsConvertByUnitName failed"},
    };
    for (auto &c : cases) {
        SCOPED_TRACE(c.why);
        const InputReport r = spoiltInput(c.spoil);
        EXPECT_EQ(r.text, c.text);
        EXPECT_EQ(r.function, "GetTriangulationData");
        EXPECT_EQ(r.severity, 2);
    }
}

// Returns the point's measurement on the given image, or null when the point or the measurement
// does not exist; the loop condition covers a null point. The cases below dereference the result
// directly and so name pairs that the block contains.
ImagePoint *measurement(Warpinfo *w, int32_t point, int32_t image)
{
    GroundPoint *gp = pointById(w, point);
    for (int32_t q = 0; gp && q < gp->ImagePointCount; q++)
        if (kbgm_ImagePointGet(gp, q)->ImageIDNumber == image) return kbgm_ImagePointGet(gp, q);
    return nullptr;
}

TEST_F(Input, aValueThatIsNotANumberIsRefusedNamingItsPointOrImage)
{
    struct Case {
        const char *why;
        void (*spoil)(BlockData *, FrameModelInfo *);
        const char *text; /* null: accepted */
    } cases[] = {
        {"image coordinate", [](BlockData *b, FrameModelInfo *) { measurement(b->Warpinfo, 9, 22)->ImageX = NAN; },
         "The measurement of point 9 on image 22 is not a number"},
        {"infinite image coordinate", [](BlockData *b, FrameModelInfo *) {
             measurement(b->Warpinfo, 1, 23)->ImageY = -INFINITY;
         }, "The measurement of point 1 on image 23 is not a number"},
        {"infinite control height", [](BlockData *b, FrameModelInfo *) { pointById(b->Warpinfo, 4)->GroundZ = INFINITY; },
         "Point 4 has a ground coordinate or standard deviation that is not a number"},
        {"check point X", [](BlockData *b, FrameModelInfo *) { pointById(b->Warpinfo, 5)->GroundX = NAN; },
         "Point 5 has a ground coordinate or standard deviation that is not a number"},
        {"a control point's own deviation", [](BlockData *b, FrameModelInfo *m) {
             // Mode 2 is the one that reads the points' own deviations, so the NaN set next is
             // really used.
             m->GroundValueType = 2;
             pointById(b->Warpinfo, 1)->StandardDeviationY = NAN;
         }, "Point 1 has a ground coordinate or standard deviation that is not a number"},
        {"the height a horizontal point does not use", [](BlockData *b, FrameModelInfo *) {
             // Point 3 is horizontal control, so its height takes no part and the NaN must not
             // stop the run.
             pointById(b->Warpinfo, 3)->GroundZ = NAN;
         }, nullptr},
        {"image standard deviation", [](BlockData *, FrameModelInfo *m) { m->ImageStandardDeviation[1] = NAN; },
         "A standard deviation of the triangulation properties is not a number"},
        {"ground standard deviation", [](BlockData *, FrameModelInfo *m) {
             // Mode 1 makes the model's common ground deviations count, and an infinite one is
             // refused just like a NaN.
             m->GroundValueType = 1;
             m->GroundStandardDeviation[2] = INFINITY;
         }, "A standard deviation of the triangulation properties is not a number"},
        {"initial station", [](BlockData *b, FrameModelInfo *) {
             ((Camera_Frame *)kbgm_ModelGet(b->Warpinfo, 1))->InitExterior[0] = NAN;
         }, "Image 22 has an orientation value or standard deviation that is not a number"},
        {"an image's own deviation", [](BlockData *b, FrameModelInfo *m) {
             // As with the ground points, mode 2 is needed for the frame's own deviation to be
             // read.
             m->ExteriorValueType = 2;
             ((Camera_Frame *)kbgm_ModelGet(b->Warpinfo, 1))->StandardDeviation[4] = NAN;
         }, "Image 22 has an orientation value or standard deviation that is not a number"},
    };
    for (auto &c : cases) {
        SCOPED_TRACE(c.why);
        const InputReport r = spoiltInput(c.spoil);
        // A null text stands for an accepted input, for which spoiltInput returns an empty string.
        EXPECT_EQ(r.text, c.text ? c.text : "");
        if (c.text) {
            EXPECT_EQ(r.function, "GetTriangulationData");
            EXPECT_EQ(r.severity, 2);
        }
    }
}

/* Makes the small block a projected block with earth curvature. */
void projected(BlockData *block, FrameModelInfo *model, const char *projection)
{
    Kprj_ProParameters *p = kprj_ProParametersCreateByName(projection, nullptr);
    // Zone 33 has its central meridian at 15 degrees east, where the easting is 500000, which
    // matches the shift applied below.
    if (strcmp(projection, "UTM") == 0) p->proZone = 33;
    // The block and its Warpinfo share one projection, so the old one is freed once and both
    // pointers are replaced.
    kprj_ProParametersFree(&block->ProParameters);
    block->ProParameters = block->Warpinfo->ProParameters = p;
    model->EarthCurvatureIsApplied = 1;
    /* UTM coordinates near 15 degrees east, 47 north. */
    for (int32_t j = 0; j < block->Warpinfo->GroundPointCount; j++) {
        GroundPoint *gp = kbgm_GroundPointGet(block->Warpinfo, j);
        gp->GroundX += 500000.0;
        gp->GroundY += 5200000.0;
    }
    for (int32_t i = 0; i < 3; i++) {
        Camera_Frame *f = (Camera_Frame *)kbgm_ModelGet(block->Warpinfo, i);
        // The stations move by the same amounts as the ground points, so the geometry between
        // images and ground is unchanged. Heights are left alone.
        f->InitExterior[0] += 500000.0;
        f->InitExterior[1] += 5200000.0;
    }
}

TEST_F(Input, topocentricFailuresHaveTheirTexts)
{
    {
        SCOPED_TRACE("projection lacking its inverse");
        projected(b, m, "UTM");
        // Set after projected(), which creates a projection itself, and directly before build(),
        // where the missing inverse has to show.
        ktc_ProjectionLackNext(0, 1);
        build();
        ASSERT_NE(err, nullptr);
        EXPECT_EQ(text(err), "No geographic transformation in destination projection!");
        // Unlike the failure for too few points, this one leaves the tables in the record, and
        // TearDown releases them with it.
        ASSERT_NE(d->Header, nullptr) << "tables stored before the failure stay with the record";
    }
    {
        SCOPED_TRACE("nothing to centre on");
        BlockData *block = smallBlock();
        FrameModelInfo *model = smallModel(block);
        projected(block, model, "UTM");
        for (int32_t j = 0; j < block->Warpinfo->GroundPointCount; j++) {
            GroundPoint *gp = kbgm_GroundPointGet(block->Warpinfo, j);
            // The centre can come from full control points or from images with given stations.
            // Turning the control into check points removes the first source; the unknown statuses
            // set below remove the second.
            if (gp->PointType == GCP_FULL && gp->PointUsage == GCP_CONTROL) gp->PointUsage = GCP_CHECK;
        }
        for (int32_t i = 0; i < 3; i++) {
            Camera_Frame *f = (Camera_Frame *)kbgm_ModelGet(block->Warpinfo, i);
            for (int a = 0; a < 6; a++) f->Status[a] = EXTERIOR_STATUS_UNKNOWN;
        }
        TriangulationData *rec = emptyRecord();
        Kerr_ErrorReport *e = nullptr;
        GetTriangulationData(model, rec, &e);
        EXPECT_EQ(text(e), "No points for topocentric transformation !");
        kerr_DeleteErrorReportEx(&e);
        TriangulationDataFree(rec);
        kpho_BlockDataFree(block, nullptr);
    }
}

TEST_F(Input, aTopocentricRunKeepsOnlyItsFullControlAndMovesGivenStations)
{
    projected(b, m, "UTM");
    // With no centre defined, the build has to compute one and write it back to the block.
    b->Warpinfo->TopocenterDefined = 0;
    build();
    ASSERT_EQ(err, nullptr) << text(err);
    const TriangulationHeader *h = d->Header;
    EXPECT_EQ(h->Topocentric, 1);
    EXPECT_EQ(h->ControlEntriesBefore, 6);
    EXPECT_EQ(h->FullControlEnd, 3) << "points 1, 2 and 8";
    // The horizontal point 3, the vertical point 4 and the check point 5 are gone, so six entries
    // shrink to the three full ones and every later section end coincides with FullControlEnd.
    EXPECT_EQ(h->ControlCount, 3);
    EXPECT_EQ(h->ControlEntryCount, 3);
    EXPECT_EQ(h->VerticalControlEnd, 3);
    for (int32_t j = 0; j < 3; j++) EXPECT_EQ(d->ControlPoints[j].Class, 3);
    EXPECT_EQ(b->Warpinfo->TopocenterDefined, 1);
    // An easting of 500000 lies on the 15 degree meridian, 0.2618 radians, and a northing of
    // 5200000 near latitude 46.95, 0.8194 radians. The tolerance of 0.01 radians is a little over
    // half a degree.
    EXPECT_NEAR(b->Warpinfo->CenterLon, 15.0 * M_PI / 180.0, 0.01);
    EXPECT_NEAR(b->Warpinfo->CenterLat, 46.95 * M_PI / 180.0, 0.01);
    /* Stations near the centre are now a few hundred metres from the
     * origin of the tangent plane, the mixed-status image included. */
    for (int32_t i = 0; i < 3; i++) {
        SCOPED_TRACE(i);
        // An untransformed station would still hold map values around 500000 and 5200000, far
        // beyond this limit.
        EXPECT_LT(fabs(d->Images[i].Parameters[0]), 2000.0);
        EXPECT_LT(fabs(d->Images[i].Parameters[1]), 2000.0);
        // At 2 km from the centre the earth falls away from the tangent plane by about 2000 * 2000
        // / (2 * 6371000) = 0.31 m, so the heights stay within a metre.
        EXPECT_NEAR(d->Images[i].Parameters[2], 1600.0 + i, 1.0);
    }
    EXPECT_NE(h->MapToTopocentric[6], 0.0) << "the similarity's scale";
}

TEST_F(Input, theTopocentreIsCentredOnImagesWhoseStationsAreAllGiven)
{
    /* Two full control points: the centre comes from the images. Image 23
     * mixes given and unknown parameters; moving its station 40 km must
     * not move the centre. */
    const auto centre = [](double shift, double *lon, double *lat) {
        BlockData *block = smallBlock();
        FrameModelInfo *model = smallModel(block);
        projected(block, model, "UTM");
        block->Warpinfo->TopocenterDefined = 0;
        // Leaves points 1 and 2 as the full control, one fewer than in the run above, where three
        // were present.
        pointById(block->Warpinfo, 8)->PointUsage = GCP_CHECK;
        ((Camera_Frame *)kbgm_ModelGet(block->Warpinfo, 2))->InitExterior[0] += shift;
        TriangulationData *rec = emptyRecord();
        Kerr_ErrorReport *e = nullptr;
        GetTriangulationData(model, rec, &e);
        EXPECT_EQ(e, nullptr) << text(e);
        // The fallback of -1 turns a missing header into a failed comparison instead of a crash.
        EXPECT_EQ(V(rec->Header ? rec->Header->FullControlEnd : -1), 2);
        kerr_DeleteErrorReportEx(&e);
        *lon = block->Warpinfo->CenterLon;
        *lat = block->Warpinfo->CenterLat;
        TriangulationDataFree(rec);
        kpho_BlockDataFree(block, nullptr);
    };
    double lon0, lat0, lon1, lat1;
    centre(0.0, &lon0, &lat0);
    // Had image 23 entered a mean of three stations, 40 km would move the centre by about 13 km,
    // roughly 0.003 radians of longitude, which EXPECT_DOUBLE_EQ cannot miss.
    centre(40000.0, &lon1, &lat1);
    EXPECT_DOUBLE_EQ(lon1, lon0);
    EXPECT_DOUBLE_EQ(lat1, lat0);
}

TEST_F(Input, aDefinedTopocentreIsKept)
{
    projected(b, m, "UTM");
    b->Warpinfo->TopocenterDefined = 1;
    // Near the block but different from the centre it would yield, about 0.2618 and 0.8194, so a
    // recomputed value would be noticed.
    b->Warpinfo->CenterLon = 0.26;
    b->Warpinfo->CenterLat = 0.82;
    build();
    ASSERT_EQ(err, nullptr) << text(err);
    EXPECT_EQ(b->Warpinfo->CenterLon, 0.26);
    EXPECT_EQ(b->Warpinfo->CenterLat, 0.82);
}

TEST_F(Input, aGeographicReferenceIsTopocentricEvenWhenNeverAskedFor)
{
    Kprj_ProParameters *p = kprj_ProParametersCreateByName("Geographic (Lat/Lon)", nullptr);
    b->ProParameters = b->Warpinfo->ProParameters = p;
    // Switched off on purpose: the geographic reference alone must bring about the topocentric
    // run.
    m->EarthCurvatureIsApplied = 0;
    /* degrees of longitude and latitude near 15 E, 47 N */
    kmsc_HeapFree(b->HorizontalUnits);
    b->HorizontalUnits = b->Warpinfo->RefUnits = kstr_Duplicate("degrees");
    for (int32_t j = 0; j < b->Warpinfo->GroundPointCount; j++) {
        GroundPoint *gp = kbgm_GroundPointGet(b->Warpinfo, j);
        // The factor turns metres into degrees of a similar extent, as 1e-5 degree of latitude is
        // about 1.1 m. A GroundX of 1000 becomes 15.01.
        gp->GroundX = 15.0 + gp->GroundX * 1e-5;
        gp->GroundY = 47.0 + gp->GroundY * 1e-5;
    }
    for (int32_t i = 0; i < 3; i++) {
        Camera_Frame *f = (Camera_Frame *)kbgm_ModelGet(b->Warpinfo, i);
        f->InitExterior[0] = 15.0 + f->InitExterior[0] * 1e-5;
        f->InitExterior[1] = 47.0 + f->InitExterior[1] * 1e-5;
    }
    build();
    ASSERT_EQ(err, nullptr) << text(err);
    EXPECT_EQ(d->Header->Geographic, 1);
    EXPECT_EQ(d->Header->Topocentric, 1);
    EXPECT_LT(fabs(d->ControlPoints[0].X), 5000.0) << "in metres of the tangent plane";
}

// The n-th allocation is made to fail for n = 1, 2, 3 and so on, until a run finishes without
// reaching it. What is checked is the heap balance, not which error is reported.
TEST(InputLeaks, aFailureAtEachAllocationLeavesNothingBehind)
{
    BlockData *b = smallBlock();
    FrameModelInfo *m = smallModel(b);
    Warpinfo *w = b->Warpinfo;
    int32_t fired = 0;
    for (int64_t n = 1; n < 200; n++) {
        /* The step-3 change of the block is undone between tries. */
        for (int32_t j = 0; j < w->GroundPointCount; j++) kbgm_GroundPointGet(w, j)->PointUsed = TRUE;
        // Counted before the record is allocated, so the record itself has to be gone as well when
        // the counts are compared.
        const int64_t live = ktc_HeapLiveBlocks();
        TriangulationData *d = (TriangulationData *)kmsc_HeapMalloc(sizeof *d);
        memset(d, 0, sizeof *d);
        Kerr_ErrorReport *err = nullptr;
        // Armed after the record exists, so n counts from the first allocation inside
        // GetTriangulationData.
        ktc_HeapFailAt(n);
        GetTriangulationData(m, d, &err);
        // Has to be read before the next line disarms the failure. If it is still pending, the run
        // needed fewer than n allocations and completed normally.
        const bool happened = !ktc_HeapFailPending();
        // Disarmed before the cleanup, so that a failure still pending cannot strike in later
        // code.
        ktc_HeapFailAt(0);
        kerr_DeleteErrorReportEx(&err);
        TriangulationDataFree(d);
        EXPECT_EQ(ktc_HeapLiveBlocks(), live) << "allocation " << n;
        // Placed after the balance check, so the undisturbed run is checked for leaks too. With
        // nine allocations, for example, n = 1 to 9 fire and n = 10 ends the loop.
        if (!happened) break;
        fired++;
    }
    // Guards against an empty success: if the injection did not take effect, the loop would end at
    // once with nothing tested.
    EXPECT_GT(fired, 5);
    kpho_BlockDataFree(b, nullptr);
}

} // namespace
