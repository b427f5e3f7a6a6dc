// Results of a run: the statistics and footprints BackTriResultsToMap
// makes of a hand-made adjusted record, the summary texts and where the
// summary goes, what gettrianguresults and updatetriresults write into the
// block (and that they write nothing for a record whose results were not
// brought back), and every path of RunTriangulation: each failure shown
// once, the record kept and freed by the next run, the meter destroyed.
#include "camera/triangulation/tests/support/small_block.h"
#include "camera/triangulation/tri_integration.h"

#include "blockkit/core/accessors.h"
#include "blockkit/core/building.h"
#include "camera/model/entries.h"
#include "camera/model/tests/support/camera_fixture.h"
#include "host/hostcore/kerr_testctl.h"
#include "host/hostcore/kmet.h"
#include "host/hostcore/kmet_testctl.h"
#include "host/hostcore/kmsc.h"
#include "host/hostcore/kmsc_testctl.h"
#include "host/hostcore/kstr.h"
#include "host/scriptui/koml_testctl.h"

#include <gtest/gtest.h>

#include <cmath>
#include <cstring>
#include <string>

namespace {

/* Packed record fields are compared by value. */
template <class T> T V(T value) { return value; }

// Prepares the shared environment once for both fixtures below, Results and Run.
struct Setup : ::testing::Environment {
    void SetUp() override { smallBlockEnvironment(); }
};
// Registered during static initialisation, before the tests start; GoogleTest deletes the object.
const ::testing::Environment *const setup = ::testing::AddGlobalTestEnvironment(new Setup);

// Unlike a byte count, n is a number of elements. Fields that a test does not set are therefore 0
// or null, and the record below relies on this.
template <class T> T *zeroed(size_t n)
{
    T *p = (T *)kmsc_HeapMalloc(sizeof(T) * n);
    memset(p, 0, sizeof(T) * n);
    return p;
}

/*
 * An adjusted record over images 22 and 23 of the small block: object
 * points 0 full control (id 1), 1 horizontal (id 3), 2 vertical (id 4),
 * 3 check (id 5), then ties 9 (robustly excluded) and 10; every point
 * seen on both images, vertical stations at 1000 m, f 100 mm.
 */
TriangulationData *adjustedRecord()
{
    TriangulationData *d = zeroed<TriangulationData>(1);
    TriangulationHeader *h = zeroed<TriangulationHeader>(1);
    d->Header = h;
    h->ImageCount = 2;
    h->PointCount = 6;
    // The three ends are running totals that divide the points by index: 0 is full control, 1
    // horizontal and 2 vertical. ControlCount stops there, while ControlEntryCount is 4 because
    // the check point has an entry too.
    h->FullControlEnd = 1;
    h->HorizontalControlEnd = 2;
    h->VerticalControlEnd = 3;
    h->ControlCount = 3;
    h->ControlEntryCount = 4;
    // With units 1 the image RMS is reported in the pixels the residuals are stored in, so a
    // residual of 0.3 stays 0.3. The pixel size matters for the other two units.
    h->ReportUnits = 1;
    h->PixelSize = 0.01f;
    h->StandardError = 0.123f;
    d->Images = zeroed<TriImage>(3);
    for (int32_t i = 0; i < 2; i++) {
        TriImage *t = &d->Images[i];
        // Image numbers and positions in the block differ: images 22 and 23 sit at indexes 1 and
        // 2, because image 21 at index 0 takes no part.
        t->Id = 22 + i;
        t->BlockIndex = 1 + i;
        const double o[6] = {500.0 * i, 0.0, 1000.0, 0.0, 0.0, 0.0};
        memcpy(t->Observed, o, sizeof o);
        memcpy(t->Parameters, o, sizeof o);
        // Up to here both arrays hold the same six values; this one makes them differ, so they can
        // be told apart.
        t->Parameters[3] = 0.5;
        t->Parameters[6] = 100.0;
        t->Parameters[7] = 0.0;
        t->Parameters[8] = 0.0;
        // Four corners as x, y pairs in image millimetres. BackTriResultsToMap replaces them in
        // place with ground coordinates.
        const double c[8] = {-50, 50, 50, 50, 50, -50, -50, -50};
        memcpy(t->Corners, c, sizeof c);
    }
    const int32_t ids[6] = {1, 3, 4, 5, 9, 10};
    const int16_t states[6] = {POINT_ACTIVE, POINT_ACTIVE, POINT_ACTIVE, POINT_CHECK, POINT_BLUNDER, POINT_ACTIVE};
    const double obj[6][3] = {{10.1, 20.2, 30.3}, {40.4, 50.5, 61.0}, {70.0, 80.0, 90.6},
                              {100.7, 200.8, 300.9}, {1.0, 2.0, 3.0}, {11.0, 12.0, 13.0}};
    d->Points = zeroed<TriPoint>(7);
    d->Observations = zeroed<TriObservation>(12);
    for (int32_t j = 0; j < 6; j++) {
        d->Points[j].PointId = ids[j];
        d->Points[j].State = states[j];
        d->Points[j].FirstObservation = 2 * j;
        d->Points[j].X = obj[j][0];
        d->Points[j].Y = obj[j][1];
        d->Points[j].Z = obj[j][2];
        for (int k = 0; k < 2; k++) {
            TriObservation *o = &d->Observations[2 * j + k];
            o->Target = k;
            // Each group has its own residual, so a ray counted in the wrong group changes an RMS
            // visibly. The 99 and 77 of the excluded tie would swamp any mean, and the negative Y
            // of the check point must lose its sign in the squaring.
            o->SigmaX = j < 3 ? 0.3f : j == 3 ? 0.5f : j == 4 ? 99.0f : 0.2f;
            o->SigmaY = j < 3 ? 0.4f : j == 3 ? -0.5f : j == 4 ? 77.0f : 0.1f;
        }
    }
    // One entry past the last point closes its range: the rays of point j run from its
    // FirstObservation up to that of point j + 1, so point 5 owns 10 and 11.
    d->Points[6].FirstObservation = 12;
    d->Observations[11].Target = -2; /* tie 10's ray on image 23 rejected */
    h->ObservationCount = 12;
    d->ControlPoints = zeroed<TriControlPoint>(5);
    // Less than the adjusted coordinates by simple amounts: 10.1 against 10.0 leaves 0.1. A zero
    // stands where the point's class gives no coordinate.
    const double given[4][3] = {{10.0, 20.0, 30.0}, {40.0, 50.0, 0.0}, {0.0, 0.0, 90.0}, {100.0, 200.0, 300.0}};
    // Class 3 is full control, 2 horizontal and 1 vertical; the negative sign marks a check point.
    const int16_t cls[4] = {3, 2, 1, -3};
    for (int32_t j = 0; j < 4; j++) {
        d->ControlPoints[j].PointId = ids[j];
        d->ControlPoints[j].Class = cls[j];
        d->ControlPoints[j].X = given[j][0];
        d->ControlPoints[j].Y = given[j][1];
        d->ControlPoints[j].Z = given[j][2];
        // The results replace these values with residuals. Starting from 4.0 shows that an axis
        // without a residual is really set to 0.
        d->ControlPoints[j].Sigmas[0] = d->ControlPoints[j].Sigmas[1] = d->ControlPoints[j].Sigmas[2] = 4.0;
    }
    return d;
}

struct Results : ::testing::Test {
    BlockData *b = nullptr;
    FrameModelInfo *m = nullptr;
    Kerr_ErrorReport *err = nullptr;
    void SetUp() override
    {
        b = smallBlock();
        ASSERT_NE(b, nullptr);
        m = smallModel(b);
        // The record is hung on the model because the summary and the accepting functions receive
        // just the model and find the record there.
        m->Triangulation = adjustedRecord();
        ktc_PrintedReportsClear();
    }
    void TearDown() override
    {
        kerr_DeleteErrorReportEx(&err);
        kpho_BlockDataFree(b, nullptr);
    }
    TriangulationHeader *h() { return m->Triangulation->Header; }
    // Must run before a test accepts results, since until then the record does not count as ready.
    // A failed assertion leaves this helper, not the calling test.
    void back()
    {
        BackTriResultsToMap(m, m->Triangulation, &err);
        ASSERT_EQ(err, nullptr) << kerr_ErrorReportText(err);
    }
};

TEST_F(Results, statisticsOfControlAndCheckPoints)
{
    back();
    EXPECT_FLOAT_EQ(h()->ControlImageRms[0], 0.3f);
    EXPECT_FLOAT_EQ(h()->ControlImageRms[1], 0.4f);
    // Three control points with two rays each.
    EXPECT_EQ(h()->ControlImageCount[0], 6);
    EXPECT_EQ(h()->ControlImageCount[1], 6);
    EXPECT_FLOAT_EQ(h()->CheckImageRms[0], 0.5f);
    EXPECT_FLOAT_EQ(h()->CheckImageRms[1], 0.5f);
    EXPECT_EQ(h()->CheckImageCount[0], 2);
    // In X the full point is off by 0.1 and the horizontal one by 0.4, giving sqrt(0.17 / 2),
    // about 0.292. The vertical point has no given X and is left out, so the count is 2.
    EXPECT_NEAR(h()->ControlGroundRms[0], sqrt((0.01 + 0.16) / 2), 1e-6);
    EXPECT_NEAR(h()->ControlGroundRms[1], sqrt((0.04 + 0.25) / 2), 1e-6);
    // In Z the horizontal point drops out instead, leaving 0.3 from the full point and 0.6 from
    // the vertical one.
    EXPECT_NEAR(h()->ControlGroundRms[2], sqrt((0.09 + 0.36) / 2), 1e-6);
    for (int k = 0; k < 3; k++) EXPECT_EQ(h()->ControlGroundCount[k], 2);
    EXPECT_NEAR(h()->CheckGroundRms[0], 0.7, 1e-5);
    EXPECT_NEAR(h()->CheckGroundRms[1], 0.8, 1e-5);
    EXPECT_NEAR(h()->CheckGroundRms[2], 0.9, 1e-5);
    for (int k = 0; k < 3; k++) EXPECT_EQ(h()->CheckGroundCount[k], 1);
    /* residuals kept per entry, the unscored axes 0 */
    const TriControlPoint *c = m->Triangulation->ControlPoints;
    EXPECT_NEAR(c[0].Sigmas[2], 0.3, 1e-12);
    EXPECT_NEAR(c[1].Sigmas[1], 0.5, 1e-12);
    EXPECT_EQ(c[1].Sigmas[2], 0.0);
    EXPECT_EQ(c[2].Sigmas[0], 0.0);
    EXPECT_NEAR(c[2].Sigmas[2], 0.6, 1e-12);
}

TEST_F(Results, imageRmsInMicronsAndMillimetres)
{
    h()->ReportUnits = 2;
    // The first six observations are the rays of the three control points. At 0.01 mm per pixel,
    // 0.5 pixels is 0.005 mm, or 5 microns.
    for (int o = 0; o < 6; o++) m->Triangulation->Observations[o].SigmaX = 0.5f;
    back();
    EXPECT_FLOAT_EQ(h()->ControlImageRms[0], 5.0f);
    h()->ReportUnits = 0;
    // The second call starts from the same pixel residuals, so the conversion must not have been
    // written back into the observations.
    back();
    EXPECT_FLOAT_EQ(h()->ControlImageRms[0], 0.005f);
}

/* A control point excluded as a blunder has no ground residuals, but the
 * rays it kept count in the control points' image RMS (its slots hold
 * residuals, not the blunder check's weights); a class-0 check entry has
 * no coordinates to compare, but its image residuals count in the check
 * points' image RMS. */
TEST_F(Results, excludedControlAndClassZeroEntriesGiveImageStatisticsOnly)
{
    m->Triangulation->Points[2].State = POINT_BLUNDER;
    // Observation 5 is the second ray of point 2, as the rays of point j start at 2 * j.
    m->Triangulation->Observations[5].Target = -2; /* its ray on image 23 rejected */
    m->Triangulation->Observations[4].SigmaX = 0.6f;
    m->Triangulation->ControlPoints[3].Class = 0;
    back();
    EXPECT_EQ(h()->ControlImageCount[0], 5);
    // Five rays remain of the six: four at 0.3 and the changed one at 0.6, about 0.379 together.
    EXPECT_NEAR(h()->ControlImageRms[0], sqrt((4 * 0.09 + 0.36) / 5), 1e-6);
    // Of the two heights scored before, just the one of the full control point is left.
    EXPECT_EQ(h()->ControlGroundCount[2], 1);
    EXPECT_EQ(h()->CheckImageCount[0], 2);
    EXPECT_EQ(h()->CheckImageCount[1], 2);
    EXPECT_FLOAT_EQ(h()->CheckImageRms[0], 0.5f);
    EXPECT_FLOAT_EQ(h()->CheckImageRms[1], 0.5f);
    for (int k = 0; k < 3; k++) EXPECT_EQ(h()->CheckGroundCount[k], 0);
    EXPECT_EQ(h()->CheckGroundRms[0], 0.0f);
}

TEST_F(Results, footprintsAtTheMeanHeightOfActivePoints)
{
    back();
    /* active points 1, 3, 4 and 10 (10 through its ray on image 22 only) */
    const double h22 = (30.3 + 61.0 + 90.6 + 13.0) / 4, h23 = (30.3 + 61.0 + 90.6) / 3;
    EXPECT_NEAR(m->Triangulation->Images[0].MeanHeight, h22, 1e-12);
    EXPECT_NEAR(m->Triangulation->Images[1].MeanHeight, h23, 1e-12);
    /* vertical photograph: X = Xs + x (Zs - h) / f */
    const TriImage *t = &m->Triangulation->Images[1];
    // h23 is about 60.633, so the scale is 9.39367 and a corner at x = -50 falls at 500 - 469.683,
    // about 30.317.
    EXPECT_NEAR(t->Corners[0], 500.0 - 50.0 * (1000.0 - h23) / 100.0, 1e-9);
    EXPECT_NEAR(t->Corners[1], 50.0 * (1000.0 - h23) / 100.0, 1e-9);
    EXPECT_NEAR(t->Corners[4], 500.0 + 50.0 * (1000.0 - h23) / 100.0, 1e-9);
}

TEST_F(Results, anImageWithoutActivePointsGetsItsFootprintAtHeightZero)
{
    // With no active point there is no mean to divide out, and the height must fall back to 0. The
    // scale is then 1000 / 100 = 10, which puts the corner at x = 50 on 500.
    for (int32_t j = 0; j < 6; j++) m->Triangulation->Points[j].State = POINT_UNUSABLE;
    back();
    EXPECT_EQ(m->Triangulation->Images[0].MeanHeight, 0.0);
    EXPECT_NEAR(m->Triangulation->Images[0].Corners[2], 50.0 * 10.0, 1e-9);
}

std::string value(Koml_Part *p) { return ktc_OmlPartValue(p) ? ktc_OmlPartValue(p) : "(none)"; }

int modalShown = 0;
// Counts the calls in a global, since the handler is a plain function pointer and cannot capture a
// local variable.
void onModal(Koml_Part *, void *) { modalShown++; }

TEST_F(Results, summaryTextsShownModalOverTheFrameStack)
{
    back();
    // This global decides how the summary appears: 0 makes it modal, and 1 puts it beside the
    // properties frame, as a later test shows. It is shared by the tests and so is set explicitly.
    TriFrameShown = 0;
    modalShown = 0;
    ktc_OmlModalHandlerSet(onModal, nullptr);
    DisplayTriSummary(m, &err);
    // The handler is global as well and is removed at once, before an assertion can end the test
    // with it still installed.
    ktc_OmlModalHandlerSet(nullptr, nullptr);
    ASSERT_EQ(err, nullptr);
    EXPECT_EQ(modalShown, 1);
    EXPECT_EQ(value(m->Summary.imagex), "    0.3000 (6)");
    EXPECT_EQ(value(m->Summary.groundxc), "    0.7000 (1)");
    EXPECT_EQ(value(m->Summary.totalrmse), "     0.1230");
    EXPECT_EQ(value(m->Summary.ifconverge), "  Yes");
    h()->NotConverged = 1;
    DisplayTriSummary(m, &err);
    // Displaying again refills the same parts from the record, so the changed flag shows without
    // another call of back().
    EXPECT_EQ(value(m->Summary.ifconverge), "   No");
}

TEST_F(Results, withoutCheckPointsTheCheckPartsShowZeroOfZero)
{
    // Point 3 is still marked as a check point, but its entry now lies beyond the count. The
    // statistics must go by the entries and ignore its two rays.
    h()->ControlEntryCount = 3;
    back();
    DisplayTriSummary(m, &err);
    ASSERT_EQ(err, nullptr);
    for (Koml_Part *p : {m->Summary.groundxc, m->Summary.groundyc, m->Summary.groundzc, m->Summary.imagexc,
                         m->Summary.imageyc})
        EXPECT_EQ(value(p), "    0.0000 (0)");
}

TEST_F(Results, besideTheShownPropertiesFrameTheSummaryMovesUpLeft)
{
    back();
    Koml_Part *tri = m->TriangulationDialog.frame;
    Kerr_ErrorReport *e = nullptr;
    koml_DisplayFrame(tri, &e);
    TriFrameShown = 1;
    // tx, ty is where the properties frame starts, sx, sy where the summary must appear, and nx,
    // ny where the properties frame must end up. The summary goes 10 up and 10 left; from (5, 30)
    // that gives (-5, 20) and is accepted, but from (5, 5) both would be negative, so the
    // properties frame moves to (10, 10) and the summary to (0, 0).
    struct {
        int32_t tx, ty, sx, sy, nx, ny;
    } cases[] = {{5, 30, -5, 20, 5, 30}, {5, 5, 0, 0, 10, 10}, {50, 60, 40, 50, 50, 60}};
    for (auto &c : cases) {
        koml_FrameGeometrySet(tri, c.tx, c.ty, 300, 200, &e);
        DisplayTriSummary(m, &err);
        ASSERT_EQ(err, nullptr);
        int32_t x, y, w, hh, tx, ty, tw, th;
        koml_FrameGeometryGet(m->Summary.frame, &x, &y, &w, &hh, &e);
        koml_FrameGeometryGet(tri, &tx, &ty, &tw, &th, &e);
        EXPECT_EQ(x, c.sx);
        EXPECT_EQ(y, c.sy);
        EXPECT_EQ(w, 420) << "the summary keeps its own size";
        EXPECT_EQ(tx, c.nx);
        EXPECT_EQ(ty, c.ny);
        EXPECT_EQ(tw, 300);
        EXPECT_EQ(ktc_OmlFrameSource(m->Summary.frame), tri);
        EXPECT_EQ(ktc_OmlFrameIsModal(m->Summary.frame), 0);
    }
    // The flag outlives the test and would make later summaries appear beside a frame that is
    // gone.
    TriFrameShown = 0;
    koml_FrameRemove(m->Summary.frame, &e);
    koml_FrameRemove(tri, &e);
    kerr_DeleteErrorReportEx(&e);
}

Camera_Frame *frameOf(BlockData *b, int32_t i) { return (Camera_Frame *)kbgm_ModelGet(b->Warpinfo, i); }

// Searches by id, because a point's place in the block need not match its place in the run's
// record. Returns null when the id is absent; the callers here use ids they expect to exist.
GroundPoint *pointById(Warpinfo *w, int32_t id)
{
    for (int32_t j = 0; j < w->GroundPointCount; j++)
        if (kbgm_GroundPointGet(w, j)->id == id) return kbgm_GroundPointGet(w, j);
    return nullptr;
}

// The second argument is an image number such as 22, not an index into the block.
ImagePoint *measurement(GroundPoint *gp, int32_t image)
{
    for (int32_t q = 0; q < gp->ImagePointCount; q++)
        if (kbgm_ImagePointGet(gp, q)->ImageIDNumber == image) return kbgm_ImagePointGet(gp, q);
    return nullptr;
}

TEST_F(Results, acceptingWritesOrientationsPointsAndResiduals)
{
    Camera_Frame *f22 = frameOf(b, 1);
    // Two leftover parameters are planted so that emptying the array can be observed. They come
    // from the same heap as the rest of the block, which lets the accepting code release them.
    f22->AdditionalParameters.count = 2;
    f22->AdditionalParameters.values = (double *)kmsc_HeapMalloc(2 * sizeof(double));
    back();
    TriResultsAccept(m);
    Warpinfo *w = b->Warpinfo;
    const TriImage *t = &m->Triangulation->Images[0];
    Image_data *image22 = kbgm_ImageGet(w, 1);
    EXPECT_EQ(V(f22->ExteriorSolution), TRUE);
    EXPECT_EQ(V(f22->EarthCurvatureIsApplied), FALSE);
    for (int a = 0; a < 6; a++) EXPECT_EQ(V(f22->FinalExterior[a]), t->Observed[a]);
    EXPECT_EQ(V(f22->FinalInteriorParameters[0]), 100.0);
    EXPECT_EQ(V(f22->AdditionalParameters.count), 0) << "a run without self-calibration empties the array";
    EXPECT_EQ(V(f22->AdditionalParameters.values), nullptr);
    EXPECT_EQ(V(image22->ValidCorners), TRUE);
    for (int k = 0; k < 8; k++) EXPECT_EQ(V(image22->ImageCorners[k]), t->Corners[k]);

    GroundPoint *full = pointById(w, 1), *horiz = pointById(w, 3), *vert = pointById(w, 4), *tie = pointById(w, 10),
                *blunder = pointById(w, 9);
    // The record holds 10.0 as given and 10.1 as adjusted, so 1000.0 shows that neither was
    // written over the block's own value.
    EXPECT_EQ(V(full->GroundX), 1000.0) << "a full control point keeps its coordinates";
    EXPECT_NEAR(V(full->ResidualZ), 0.3, 1e-12);
    EXPECT_NEAR(V(horiz->ResidualX), 0.4, 1e-12);
    EXPECT_EQ(V(horiz->GroundZ), 61.0) << "a horizontal point takes the adjusted height";
    EXPECT_EQ(V(horiz->Zdefined), TRUE);
    EXPECT_EQ(V(vert->GroundX), 70.0) << "a vertical point takes the adjusted X and Y";
    EXPECT_EQ(V(vert->GroundY), 80.0);
    EXPECT_EQ(V(vert->GroundZ), 130.0) << "and keeps its given Z";
    EXPECT_NEAR(V(vert->ResidualZ), 0.6, 1e-12);
    EXPECT_EQ(V(tie->GroundX), 11.0);
    EXPECT_EQ(V(tie->GroundZ), 13.0);
    EXPECT_FLOAT_EQ((float)V(measurement(full, 22)->ResidualX), 0.3f);
    EXPECT_FLOAT_EQ((float)V(measurement(full, 23)->ResidualY), 0.4f);
    // This is observation 11, whose Target is -2. The rejected ray must still be matched to image
    // 23 for its residual to land there.
    EXPECT_FLOAT_EQ((float)V(measurement(tie, 23)->ResidualX), 0.2f) << "a rejected ray's residual is written too";
    EXPECT_FLOAT_EQ((float)V(measurement(blunder, 22)->ResidualX), 99.0f) << "a point excluded as a blunder too";
    EXPECT_FLOAT_EQ((float)V(measurement(blunder, 22)->ResidualY), 77.0f);
    // The record has X = 1.0 for this point. Its image residuals are written, but its coordinates
    // stay as they were.
    EXPECT_EQ(V(blunder->GroundX), 0.0);
    /* image 21 is not part of the run */
    EXPECT_EQ(V(frameOf(b, 0)->FinalExterior[3]), 0.5);

    /* Accepting twice writes the same again. */
    TriResultsAccept(m);
    // A kept coordinate and a residual must not drift when the same results are accepted again.
    EXPECT_EQ(V(vert->GroundZ), 130.0);
    EXPECT_NEAR(V(vert->ResidualZ), 0.6, 1e-12);
}

/* Accepting and taking initial values from the model's record change
 * nothing in the block. */
void expectNothingAccepted(BlockData *b, FrameModelInfo *m)
{
    // The values set here differ from what the run would write, TRUE and 0.0 for image 22, so any
    // write would be noticed. The tie point serves the same purpose: it would change from 0.0 to
    // 11.0.
    Camera_Frame *f22 = frameOf(b, 1);
    f22->ExteriorSolution = FALSE;
    f22->FinalExterior[0] = 77.0;
    TriResultsAccept(m);
    TriResultsToInitialValues(m);
    EXPECT_EQ(V(f22->ExteriorSolution), FALSE);
    EXPECT_EQ(V(f22->FinalExterior[0]), 77.0);
    EXPECT_EQ(V(pointById(b->Warpinfo, 10)->GroundX), 0.0);
}

// back() is deliberately not called. The record is complete, but its values are still the run's
// own and must not reach the block.
TEST_F(Results, nothingIsAcceptedFromARecordWhoseResultsWereNotBroughtBack) { expectNothingAccepted(b, m); }

TEST_F(Results, aRunThatLeftAnImageUndeterminedIsShownNotConvergedAndCannotBeAccepted)
{
    // Both flags are set before back(), which then succeeds without an error. Readiness therefore
    // depends on the outcome of the run as well as on the results having been brought back.
    h()->NotConverged = 1;
    h()->Undetermined = 1;
    h()->UndeterminedImageId = 22;
    back();
    EXPECT_FALSE(TriResultsReady(m));
    TriFrameShown = 0;
    ktc_OmlModalHandlerSet(onModal, nullptr);
    DisplayTriSummary(m, &err);
    ktc_OmlModalHandlerSet(nullptr, nullptr);
    EXPECT_EQ(value(m->Summary.ifconverge), "   No");
    expectNothingAccepted(b, m);
}

TEST_F(Results, initialValuesFromTheRunLeaveFixedValuesAlone)
{
    back();
    Camera_Frame *f22 = frameOf(b, 1), *f23 = frameOf(b, 2);
    // One element is fixed and the others are left as they are, so a single call shows that the
    // status is examined element by element.
    f22->Status[0] = EXTERIOR_STATUS_FIXED;
    const double fixedX = f22->InitExterior[0];
    TriResultsToInitialValues(m);
    EXPECT_EQ(V(f22->InitExterior[0]), fixedX);
    EXPECT_EQ(V(f22->Status[0]), EXTERIOR_STATUS_FIXED);
    EXPECT_EQ(V(f22->InitExterior[3]), 0.5);
    for (int a = 3; a < 6; a++) EXPECT_EQ(V(f23->Status[a]), EXTERIOR_STATUS_INIT) << "Unknown becomes Init";
    // Image 23 is the second in the record, whose station is at 500.0 * 1.
    EXPECT_EQ(V(f23->InitExterior[0]), 500.0);
    EXPECT_EQ(V(f23->FinalInteriorParameters[0]), 100.0);
}

/* ---- the run ---- */

struct Run : ::testing::Test {
    // No record is attached here, unlike in Results: RunTriangulation has to build its own from
    // the block.
    BlockData *b = nullptr;
    FrameModelInfo *m = nullptr;
    void SetUp() override
    {
        b = smallBlock();
        m = smallModel(b);
        ktc_PrintedReportsClear();
    }
    void TearDown() override { kpho_BlockDataFree(b, nullptr); }
    // Returns a placeholder when report i does not exist, so a failed expectation prints readable
    // text instead of asking for a report out of range.
    std::string chain(int32_t i)
    {
        return ktc_PrintedReportCount() > i ? ktc_PrintedReportText(i) : std::string("(nothing printed)");
    }
};

TEST_F(Run, aFailingInputIsShownOnceAndItsRecordKeptUntilTheNextRun)
{
    Warpinfo *w = b->Warpinfo;
    const int32_t meters = ktc_MeterOpenCount();
    w->Meter = kmet_MeterInfoCreate("Triangulation", "Triangulation", 0, nullptr);
    // One below the minimum of three, so the run fails while it gathers its input.
    w->GroundPointCount = 2;
    RunTriangulation(m);
    EXPECT_EQ(ktc_PrintedReportCount(), 1);
    EXPECT_NE(chain(0).find("Error with GetTriangulationData."), std::string::npos) << chain(0);
    // Both texts are looked for in report 0: the outer message and its cause belong to one chain
    // and must not be shown as two reports.
    EXPECT_NE(chain(0).find("Less than 3 points have been measured!"), std::string::npos) << chain(0);
    EXPECT_EQ(w->Meter, nullptr);
    EXPECT_EQ(ktc_MeterOpenCount(), meters) << "the meter is destroyed on the failing path";
    ASSERT_NE(m->Triangulation, nullptr) << "the record stays in the model";
    // The input failed before a header was made, so freeing this record in the next run must cope
    // with a null Header.
    EXPECT_EQ(m->Triangulation->Header, nullptr);

    /* The next run frees it first; nothing else is left behind. */
    const int64_t live = ktc_HeapLiveBlocks();
    // This run fails the same way, so one such record replaces another and the number of live
    // blocks stays equal. A record that was not freed would raise it.
    w->GroundPointCount = 1;
    RunTriangulation(m);
    EXPECT_EQ(ktc_HeapLiveBlocks(), live);
    // The reports were not cleared in between: one came from each run.
    EXPECT_EQ(ktc_PrintedReportCount(), 2);
}

TEST_F(Run, aFailingAdjustmentIsShownOnceAndKeepsItsInput)
{
    // The folder does not exist, so the report cannot be written and the failure comes in the
    // adjustment, after the input has been gathered.
    camfix::reportNameReplace(b->Warpinfo, "/no/such/folder/report.txt");
    b->Warpinfo->Meter = kmet_MeterInfoCreate("Triangulation", "Triangulation", 0, nullptr);
    RunTriangulation(m);
    EXPECT_EQ(ktc_PrintedReportCount(), 1);
    EXPECT_NE(chain(0).find("Error with Triangulate."), std::string::npos) << chain(0);
    EXPECT_EQ(b->Warpinfo->Meter, nullptr);
    ASSERT_NE(m->Triangulation, nullptr);
    // The header tells this failure from the earlier one: here the gathered input is still in the
    // record. Keeping it does not make the results ready, as the next check shows.
    EXPECT_NE(m->Triangulation->Header, nullptr);
    EXPECT_FALSE(TriResultsReady(m));
}

} // namespace
