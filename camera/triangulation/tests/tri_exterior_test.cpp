// Fixed exterior orientations turned into the internal form without a run:
// units, the topocentric frame of a geographic reference, which images are
// converted, and the footprint at the height the flight or the station
// gives, against the closed form of a vertical photograph.
#include "camera/triangulation/tests/support/small_block.h"
#include "camera/triangulation/tri_integration.h"

#include "blockkit/core/accessors.h"
#include "blockkit/core/building.h"
#include "host/hostcore/kmsc.h"
#include "host/hostcore/kmsc_testctl.h"
#include "host/hostcore/kstr.h"

#include <gtest/gtest.h>

#include <cmath>
#include <cstring>

namespace {

/* Packed record fields are compared by value. */
template <class T> T V(T value) { return value; }

// Runs once before the first test, because smallBlock needs the plug-in paths and the registry in
// place.
struct Setup : ::testing::Environment {
    void SetUp() override { smallBlockEnvironment(); }
};
// Registered during static initialisation, ahead of the test run. GoogleTest owns the object and
// deletes it.
const ::testing::Environment *const setup = ::testing::AddGlobalTestEnvironment(new Setup);

const double kDeg = M_PI / 180.0;

// Takes the position 0 to 2, not the image id 21 to 23.
Camera_Frame *frameOf(BlockData *b, int32_t i) { return (Camera_Frame *)kbgm_ModelGet(b->Warpinfo, i); }

/* Every image Fixed, vertical (angles 0), at the given heights. */
void verticalFixed(BlockData *b, double z)
{
    for (int32_t i = 0; i < 3; i++) {
        Camera_Frame *f = frameOf(b, i);
        // As built, only the first image has all six values Fixed; this makes the other two
        // qualify for conversion as well.
        for (int a = 0; a < 6; a++) f->Status[a] = EXTERIOR_STATUS_FIXED;
        f->InitExterior[2] = z;
        f->InitExterior[3] = f->InitExterior[4] = f->InitExterior[5] = 0.0;
        // Cleared so that a set flag afterwards can only come from the conversion.
        f->ExteriorSolution = 0;
    }
}

/* The footprint of a vertical photograph at ground height zg, in block
 * units f (corners (0,0), (c-1,0), (c-1,r-1), (0,r-1)). */
void closedForm(const Camera_Frame *f, const FrameModelInfo *m, double zg, double scale, double out[8])
{
    // With all angles 0 no rotation is left, so ground offset = film offset * (station height -
    // zg) / focal length. For the first image at height 1200 and zg 0, pixel (0,0) gives x = -6.0
    // - 0.01 = -6.01 mm, times 1200 / 152 is -47.45, hence X = 952.55. FinalExterior is read, so
    // the conversion must have run first; scale turns its metres into block units.
    const double *A = kSmallAffine;
    const Camera_Info *cam = &m->Cameras[f->CameraIndex];
    const double c = kSmallColumns - 1.0, r = kSmallRows - 1.0;
    const double px[4] = {0, c, c, 0}, py[4] = {0, 0, r, r};
    for (int k = 0; k < 4; k++) {
        const double x = A[0] + A[1] * px[k] + A[2] * py[k] - cam->XPrincipal;
        const double y = A[3] + A[4] * px[k] + A[5] * py[k] - cam->YPrincipal;
        out[2 * k] = (f->FinalExterior[0] + x * (f->FinalExterior[2] - zg) / cam->FocalLength) * scale;
        out[2 * k + 1] = (f->FinalExterior[1] + y * (f->FinalExterior[2] - zg) / cam->FocalLength) * scale;
    }
}

// Each test gets a fresh metre block, so changes to it never reach the next test. The error report
// is released in TearDown, which also runs when an ASSERT ends the test early.
struct Exterior : ::testing::Test {
    BlockData *b = nullptr;
    FrameModelInfo *m = nullptr;
    Kerr_ErrorReport *err = nullptr;
    void SetUp() override
    {
        b = smallBlock();
        m = smallModel(b);
    }
    void TearDown() override
    {
        kerr_DeleteErrorReportEx(&err);
        kpho_BlockDataFree(b, nullptr);
    }
};

TEST_F(Exterior, onlyImagesWithAllSixValuesFixedAreConverted)
{
    frameOf(b, 1)->ExteriorSolution = 1;
    // Five of the six become Fixed and the last stays Init, the nearest miss to a convertible
    // image.
    for (int a = 0; a < 5; a++) frameOf(b, 1)->Status[a] = EXTERIOR_STATUS_FIXED;
    const double before = frameOf(b, 1)->FinalExterior[3];
    // Starts at 0 so that the 1 expected below proves the conversion set it.
    frameOf(b, 0)->ExteriorSolution = 0;
    ConvertExt2Internal(m, &err);
    ASSERT_EQ(err, nullptr);
    const Camera_Frame *f = frameOf(b, 0);
    EXPECT_EQ(V(f->ExteriorSolution), 1);
    EXPECT_EQ(V(kbgm_ImageGet(b->Warpinfo, 0)->ExteriorOrientationExist), 1);
    EXPECT_EQ(V(f->FinalExterior[0]), 1000.0);
    EXPECT_NEAR(V(f->FinalExterior[3]), 0.5 * kDeg, 1e-15);
    EXPECT_NEAR(V(f->FinalExterior[5]), 90.0 * kDeg, 1e-15);
    EXPECT_EQ(V(frameOf(b, 1)->ExteriorSolution), 1) << "an image with one value not Fixed keeps its state";
    EXPECT_EQ(V(frameOf(b, 1)->FinalExterior[3]), before);
    EXPECT_EQ(V(f->EarthCurvatureIsApplied), 0);
}

// A projected reference needs only unit changes: 1000 feet become 304.8 m and degrees become
// radians, with no shift to a local origin and no curvature flag.
TEST_F(Exterior, feetAndDegreesWithoutTopocentreStayInTheMapFrame)
{
    BlockData *feet = smallBlock("feet", "feet");
    FrameModelInfo *fm = smallModel(feet);
    Kprj_ProParameters *p = kprj_ProParametersCreateByName("UTM", nullptr);
    p->proZone = 33;
    // Block and Warpinfo share one parameter object, so both see the same projection.
    feet->ProParameters = feet->Warpinfo->ProParameters = p;
    feet->Warpinfo->TopocenterDefined = 0;
    ConvertExt2Internal(fm, &err);
    ASSERT_EQ(err, nullptr);
    const Camera_Frame *f = frameOf(feet, 0);
    for (int a = 0; a < 3; a++) EXPECT_DOUBLE_EQ(V(f->FinalExterior[a]), V(f->InitExterior[a]) * 0.3048);
    EXPECT_DOUBLE_EQ(V(f->FinalExterior[4]), V(f->InitExterior[4]) * kDeg);
    EXPECT_EQ(feet->Warpinfo->TopocenterDefined, 0);
    EXPECT_EQ(V(f->EarthCurvatureIsApplied), 0);
    kpho_BlockDataFree(feet, nullptr);
}

// The stations lie at longitudes 15.00, 15.01, 15.02 and latitudes 47.00, 46.98, 46.96, so the
// mean is 15.01 and 46.98, exactly the middle image.
TEST_F(Exterior, aGeographicReferenceDefinesTheTopocentreAtTheMeanStation)
{
    b->ProParameters = b->Warpinfo->ProParameters = kprj_ProParametersCreateByName("Geographic (Lat/Lon)", nullptr);
    kmsc_HeapFree(b->HorizontalUnits);
    // Both fields point at one string, which is why the old one is freed once only. Heights stay
    // in metres.
    b->HorizontalUnits = b->Warpinfo->RefUnits = kstr_Duplicate("degrees");
    for (int32_t i = 0; i < 3; i++) {
        Camera_Frame *f = frameOf(b, i);
        for (int a = 0; a < 6; a++) f->Status[a] = EXTERIOR_STATUS_FIXED;
        f->InitExterior[0] = 15.0 + 0.01 * i;
        f->InitExterior[1] = 47.0 - 0.02 * i;
    }
    ConvertExt2Internal(m, &err);
    ASSERT_EQ(err, nullptr);
    EXPECT_EQ(b->Warpinfo->TopocenterDefined, 1);
    EXPECT_NEAR(b->Warpinfo->CenterLon, 15.01 * kDeg, 1e-12);
    EXPECT_NEAR(b->Warpinfo->CenterLat, 46.98 * kDeg, 1e-12);
    for (int32_t i = 0; i < 3; i++) {
        const Camera_Frame *f = frameOf(b, i);
        // Expected to be 1 although the model's own curvature setting is 0: the flag goes with the
        // topocentric frame.
        EXPECT_EQ(V(f->EarthCurvatureIsApplied), 1);
        // The limits follow from the spacing: 0.01 degree of longitude at latitude 47 is about 760
        // m, and 0.02 degree of latitude about 2220 m.
        EXPECT_LT(fabs(V(f->FinalExterior[0])), 1000.0) << "metres east of the topocentre";
        EXPECT_LT(fabs(V(f->FinalExterior[1])), 2300.0);
        // The tangent plane leaves the curved earth by about 0.4 m at this distance, so heights
        // agree within a metre but not exactly.
        EXPECT_NEAR(V(f->FinalExterior[2]), 1600.0 + i, 1.0);
    }
    /* the middle image is about at the topocentre */
    EXPECT_NEAR(V(frameOf(b, 1)->FinalExterior[0]), 0.0, 1.0);
    EXPECT_NEAR(V(frameOf(b, 1)->FinalExterior[1]), 0.0, 1.0);
}

// Ground height is the station height less the size of the flying height, whose sign doesn't
// count: 1200 - 800 = 400 and 1600 - 1000 = 600. Without a valid flying height the ground is taken
// at 0.
TEST_F(Exterior, footprintAtTheHeightTheFlightOrTheStationGives)
{
    struct {
        const char *why;
        int32_t valid;
        double flyHeight, z, zg;
    } cases[] = {{"station height without a valid flying height", 0, 0.0, 1200.0, 0.0},
                 {"the absolute flying height", 1, -800.0, 1200.0, 400.0},
                 {"the flying height", 1, 1000.0, 1600.0, 600.0}};
    for (auto &c : cases) {
        SCOPED_TRACE(c.why);
        m->FlyHeightValid = c.valid;
        m->AverageFlyHeight = c.flyHeight;
        // Repeated for each case, since the three cases share one block and differ in station
        // height.
        verticalFixed(b, c.z);
        ConvertExt2Internal(m, &err);
        ASSERT_EQ(err, nullptr);
        for (int32_t i = 0; i < 3; i++) {
            const Image_data *image = kbgm_ImageGet(b->Warpinfo, i);
            double expected[8];
            closedForm(frameOf(b, i), m, c.zg, 1.0, expected);
            EXPECT_EQ(V(image->ValidCorners), 1);
            for (int k = 0; k < 8; k++) EXPECT_NEAR(V(image->ImageCorners[k]), expected[k], 1e-6) << k;
        }
    }
}

// The height of 1200 / 0.3048 feet is 1200 m internally, so the first corner lies 47.45 m, or
// 155.67 feet, west of the station: X = 1000 - 155.67 = 844.33 feet.
TEST_F(Exterior, aFootprintInFeetIsScaledBack)
{
    BlockData *feet = smallBlock("feet", "feet");
    FrameModelInfo *fm = smallModel(feet);
    fm->FlyHeightValid = 0;
    verticalFixed(feet, 1200.0 / 0.3048);
    ConvertExt2Internal(fm, &err);
    ASSERT_EQ(err, nullptr);
    double expected[8];
    closedForm(frameOf(feet, 0), fm, 0.0, 1.0 / 0.3048, expected);
    for (int k = 0; k < 8; k++) EXPECT_NEAR(V(kbgm_ImageGet(feet->Warpinfo, 0)->ImageCorners[k]), expected[k], 1e-6);
    kpho_BlockDataFree(feet, nullptr);
}

TEST_F(Exterior, imagesThatCannotBeProjectedKeepTheirFootprint)
{
    verticalFixed(b, 1600.0);
    m->FlyHeightValid = 0;
    Image_data *i0 = kbgm_ImageGet(b->Warpinfo, 0), *i1 = kbgm_ImageGet(b->Warpinfo, 1);
    // Marker values from -1 to -8 that no real footprint of this block has, so an overwritten
    // corner is noticed.
    for (int k = 0; k < 8; k++) i0->ImageCorners[k] = i1->ImageCorners[k] = -1.0 - k;
    frameOf(b, 0)->InteriorSolution = 0;
    // An index beyond the block's camera, so no focal length can be found for this image.
    frameOf(b, 1)->CameraIndex = 7;
    ConvertExt2Internal(m, &err);
    ASSERT_EQ(err, nullptr);
    for (int k = 0; k < 8; k++) {
        EXPECT_EQ(V(i0->ImageCorners[k]), -1.0 - k) << "no interior orientation";
        EXPECT_EQ(V(i1->ImageCorners[k]), -1.0 - k) << "no camera";
    }
    EXPECT_EQ(V(frameOf(b, 0)->ExteriorSolution), 1) << "the orientation is solved all the same";
    // The third image is left intact, which shows that the run did write footprints and skipped
    // just the other two.
    EXPECT_NE(V(kbgm_ImageGet(b->Warpinfo, 2)->ImageCorners[0]), -1.0);
}

TEST_F(Exterior, runningTwiceGivesTheSameAndLeaksNothing)
{
    verticalFixed(b, 1500.0);
    ConvertExt2Internal(m, &err);
    double first[6];
    memcpy(first, frameOf(b, 2)->FinalExterior, sizeof first);
    // Counted after the first run, so anything that run sets up for good is not taken for a leak
    // of the second.
    const int64_t live = ktc_HeapLiveBlocks();
    ConvertExt2Internal(m, &err);
    ASSERT_EQ(err, nullptr);
    EXPECT_EQ(ktc_HeapLiveBlocks(), live);
    // Exact equality holds because each run starts from InitExterior and not from the previous
    // result.
    for (int a = 0; a < 6; a++) EXPECT_EQ(V(frameOf(b, 2)->FinalExterior[a]), first[a]);
    EXPECT_EQ(V(frameOf(b, 2)->InitExterior[2]), 1500.0) << "the entered values are never changed";
}

TEST_F(Exterior, failuresStopWithTheirText)
{
    // The images must qualify for conversion, or the units would not matter.
    verticalFixed(b, 1500.0);
    kmsc_HeapFree(b->VerticalUnits);
    b->VerticalUnits = b->Warpinfo->RefZunits = kstr_Duplicate("cubits");
    ConvertExt2Internal(m, &err);
    ASSERT_NE(err, nullptr);
    EXPECT_STREQ(kerr_ErrorReportText(err), "kprj_PointsConvertByUnitName failed");
    EXPECT_STREQ(kerr_ErrorReportFunction(err), "ConvertExt2Internal");
    EXPECT_EQ(kerr_ErrorReportSeverity(err), 2);
    kerr_DeleteErrorReportEx(&err);

    // Armed for this one call and switched off before the asserts, because a failing ASSERT leaves
    // the test and later tests would inherit the setting. The units are still "cubits", so the
    // memory text also shows that allocation comes before the unit conversion.
    ktc_HeapFailAt(1);
    ConvertExt2Internal(m, &err);
    ktc_HeapFailAt(0);
    ASSERT_NE(err, nullptr);
    EXPECT_STREQ(kerr_ErrorReportText(err), "Not enough memory for ConvertExt2Internal !");
}

} // namespace
