/*
 * Exterior orientation exchange of the frame camera model: the 28 values of
 * a solved image, each from its own source; the "FrameCamera" transform's
 * camera record (affines relative to the principal point, unit affines of
 * a block in feet, elevation, distortion, additional parameters,
 * projection); the two-image block made from outside values, checked
 * against an independent collinearity evaluation and read back through the
 * getter; and the images the getters treat as having no orientation.
 */
#include "camera/model/geometry.h"
#include "support/camera_fixture.h"

#include "host/hostcore/kmsc_testctl.h"
#include "host/sensorlib/kpho_camera.h"
#include "host/sensorlib/kpho_geometry.h"
#include "host/sensorlib/kpho_numeric.h"

#include <cmath>

using namespace camfix;

namespace {

// SetUp runs once before the first test, so the setting holds for the whole program.
struct Quiet : ::testing::Environment {
    void SetUp() override { ktc_PrintedReportsQuiet(1); }
};
// The framework takes over the environment and deletes it, so there is no matching delete here.
const ::testing::Environment *const quiet = ::testing::AddGlobalTestEnvironment(new Quiet);

/* A block with the seeded model of the fixtures and one image of camera 1. */
struct Seeded {
    // The image and the record are reached through the block; the pointers kept here are shortcuts
    // for the tests and are not freed by the destructor.
    Warpinfo *w = nullptr;
    FrameModelInfo *m = nullptr;
    Image_data *im = nullptr;
    Camera_Frame *f = nullptr;
    Seeded()
    {
        w = blockCreate();
        m = ModelInfoCreate(0, w, nullptr);
        modelFill(m, 41);
        // The record uses camera 1 and not 0, so a getter that took the first camera would give
        // the wrong interior.
        f = frameMake(m, "/nonexistent/seeded.img", 1, 43);
        im = imageAdd(w, "/nonexistent/seeded.img", 12, f, 44);
        im->ExteriorOrientationExist = TRUE;
        im->OrthoCreated = TRUE;
        im->ImageIsOnline = FALSE;
        // Two distinct values, so that an exchange of longitude and latitude would be seen.
        w->CenterLon = 0.123;
        w->CenterLat = 0.789;
    }
    // The model goes before the block it was made on.
    ~Seeded()
    {
        ModelInfoFree(m);
        blockFree(w);
    }
};

TEST(ExternalGet, TwentyEightValuesInOrderFromTheirSources)
{
    Seeded s;
    double *v = nullptr;
    int32_t n = -1;
    // The getter allocates the array and the caller frees it with kmsc_HeapFree.
    ModelExternalGet(s.m, 0, &v, &n);
    ASSERT_EQ(n, 28);
    ASSERT_NE(v, nullptr);
    double a[6];
    ASSERT_EQ(kfga_PolynomialAffineGet(s.f->ImageToFilm, a), 0);
    const Camera_Info &c = s.m->Cameras[1];
    // An affine is stored with the constant first, but its values go out with the two factors
    // first: a[1], a[2], a[0], then a[4], a[5], a[3]. After them come the interior at 8 to 10, the
    // exterior at 11 to 16 and the fly height at 17. Values 19 to 21 are the earth curvature flag,
    // the longitude and the latitude.
    const double expect[28] = {1.0,
                               2.0,
                               a[1],
                               a[2],
                               a[0],
                               a[4],
                               a[5],
                               a[3],
                               V(c.FocalLength),
                               V(c.XPrincipal),
                               V(c.YPrincipal),
                               V(s.f->FinalExterior[0]),
                               V(s.f->FinalExterior[1]),
                               V(s.f->FinalExterior[2]),
                               V(s.f->FinalExterior[3]),
                               V(s.f->FinalExterior[4]),
                               V(s.f->FinalExterior[5]),
                               s.m->AverageFlyHeight,
                               1.0,
                               1.0,
                               0.123,
                               0.789,
                               1.0,
                               1.0,
                               1.0,
                               0.0,
                               1.0,
                               0.0};
    // The comparison is exact because the values are passed on and not computed.
    for (int i = 0; i < 28; i++) EXPECT_EQ(v[i], expect[i]) << "value " << i;
    /* the camera's interior, not the frame's own final values */
    EXPECT_NE(v[8], V(s.f->FinalInteriorParameters[0]));
    kmsc_HeapFree(v);

    /* a frame without earth curvature gives no topocentre */
    s.f->EarthCurvatureIsApplied = FALSE;
    ModelExternalGet(s.m, 0, &v, &n);
    ASSERT_EQ(n, 28);
    // The block still holds 0.123 and 0.789. With the record's flag off, the flag and both
    // coordinates read zero.
    EXPECT_EQ(v[19], 0.0);
    EXPECT_EQ(v[20], 0.0);
    EXPECT_EQ(v[21], 0.0);
    kmsc_HeapFree(v);
}

TEST(ExternalGet, FrameWithoutFocalLengthTakesItsCamerasInterior)
{
    Seeded s;
    // A focal length of zero stands for an interior that has not been filled in.
    s.f->FinalInteriorParameters[0] = 0.0;
    double *v = nullptr;
    int32_t n = 0;
    ModelExternalGet(s.m, 0, &v, &n);
    ASSERT_EQ(n, 28);
    kmsc_HeapFree(v);
    // The getter writes the camera's interior into the record, so reading the values can change
    // the model.
    EXPECT_EQ(V(s.f->FinalInteriorParameters[0]), V(s.m->Cameras[1].FocalLength));
    EXPECT_EQ(V(s.f->FinalInteriorParameters[1]), V(s.m->Cameras[1].XPrincipal));
    EXPECT_EQ(V(s.f->FinalInteriorParameters[2]), V(s.m->Cameras[1].YPrincipal));
}

/* Images the getters treat as having no orientation: empty results. */
TEST(ExternalGet, ImagesWithoutAUsableOrientationGiveNothing)
{
    // Each case names an image to ask for and a way to spoil a good block. The two index cases
    // leave the block as it is and ask for an image that does not exist.
    struct Case {
        const char *what;
        int index;
        void (*spoil)(Seeded &);
    };
    const Case cases[] = {
        {"exterior not solved", 0, [](Seeded &s) { s.f->ExteriorSolution = FALSE; }},
        {"no frame", 0,
         [](Seeded &s) {
             localCameraFrameInfoDelete(s.f);
             // Cleared because the record has just been deleted, and the block would otherwise
             // reach it again when it is freed.
             s.im->FrameInfo = nullptr;
         }},
        {"camera index -1", 0, [](Seeded &s) { s.f->CameraIndex = -1; }},
        {"camera index past the list", 0, [](Seeded &s) { s.f->CameraIndex = 2; }},
        {"no interior orientation", 0,
         [](Seeded &s) {
             kfga_PolynomialPrivateDelete(s.f->ImageToFilm, nullptr);
             // The null pointer is what tells the getters that there is no interior orientation,
             // and it also keeps the deleted polynomial from being freed twice.
             s.f->ImageToFilm = nullptr;
         }},
        {"index past the images", 1, [](Seeded &) {}},
        {"negative index", -1, [](Seeded &) {}},
    };
    for (const Case &c : cases) {
        SCOPED_TRACE(c.what);
        // Every case spoils a block of its own, so the damage does not carry over to the next.
        Seeded s;
        c.spoil(s);
        // The marker values are never dereferenced; they show which outputs a call writes.
        // ModelExternalGet clears both of its outputs when it has nothing to give, while
        // ModelXFormGet returns 0 and leaves its own alone.
        double *v = (double *)1;
        int32_t n = 5;
        ModelExternalGet(s.m, c.index, &v, &n);
        EXPECT_EQ(v, nullptr);
        EXPECT_EQ(n, 0);
        char **names = (char **)1;
        void **xforms = (void **)1;
        EXPECT_EQ(ModelXFormGet(s.m, c.index, &names, &xforms), 0);
        /* nothing is set on failure */
        EXPECT_EQ(names, (char **)1);
        EXPECT_EQ(xforms, (void **)1);
    }
}

const double kFocal = 152.4, kXp = 0.013, kYp = -0.021;
// Pixel to film, with the constant first in each half: x = a[0] + a[1] * column + a[2] * row, and
// y likewise from a[3]. Pixel (0, 0) lies at (-115, 115), and column 8000 of row 0 at x = -115 +
// 96 = -19.
const double kAffine[6] = {-115.0, 0.012, 0.00001, 115.0, -0.000015, -0.012};

// A model with one image, made entirely from values passed in. The unit applies to both the ground
// coordinates and the heights.
struct Outside {
    Warpinfo *w = nullptr;
    FrameModelInfo *m = nullptr;
    explicit Outside(const char *units = "meters")
    {
        w = blockCreate();
        w->RefUnits = kstr_Duplicate(units);
        w->RefZunits = kstr_Duplicate(units);
        m = ModelInfoCreate(0, w, nullptr);
        ExternalSetupData setup = {0, 0, 1500.0, 1};
        // The model-wide settings are put in before the frame that is added under them.
        ExternalSetup(m, &setup);
        const double interior[3] = {kFocal, kXp, kYp};
        const double e[6] = {1000.0, 2000.0, 1800.0, 0.010, -0.020, 0.30};
        ExternalFrameData f = externalFrame("/nonexistent/a.img", kAffine, interior, e);
        ExternalFrameAdd(m, &f, 3);
    }
    // The elevation strings and the projection are set by the feet test alone. They are released
    // here so that it needs no clean-up of its own, even when an assertion ends it early.
    ~Outside()
    {
        ModelInfoFree(m);
        kmsc_HeapFree(w->RefUnits);
        kmsc_HeapFree(w->RefZunits);
        w->RefUnits = w->RefZunits = nullptr;
        kmsc_HeapFree(w->ElevationUnits);
        w->ElevationUnits = nullptr;
        kmsc_HeapFree(w->ElevationFile);
        w->ElevationFile = nullptr;
        kprj_ProParametersFree(&w->ProParameters);
        blockFree(w);
    }
};

// Owns what one ModelXFormGet call hands out, so a test can leave at a failed assertion without
// leaking.
struct Got {
    char **names = nullptr;
    void **xforms = nullptr;
    // Valid only after a successful call, since xforms is null until then.
    Kpho_Camera *camera() const { return ((Kpho_CameraXform *)xforms[0])->Camera; }
    // The call gives one name and one transform, so element 0 is released before the array that
    // holds it. After a failed call both pointers are still null and the checks skip the elements.
    ~Got()
    {
        if (names) kmsc_HeapFree(names[0]);
        kmsc_HeapFree(names);
        if (xforms) kpho_CameraXformFree((Kpho_CameraXform *)xforms[0]);
        kmsc_HeapFree(xforms);
    }
};

/* (x, y) through an affine in the camera record's row layout. */
void rows(const double a[6], double x, double y, double *u, double *v)
{
    *u = a[0] * x + a[1] * y + a[2];
    *v = a[3] * x + a[4] * y + a[5];
}

TEST(XFormGet, CameraRecordAffinesAreRelativeToThePrincipalPointAndInverse)
{
    Outside o;
    Got g;
    ASSERT_EQ(ModelXFormGet(o.m, 0, &g.names, &g.xforms), 1);
    ASSERT_NE(g.names, nullptr);
    EXPECT_STREQ(g.names[0], "FrameCamera");
    const Kpho_Camera *c = g.camera();
    ASSERT_NE(c, nullptr);
    // Three points that are not on one line fix an affine completely, so agreement here means
    // agreement at every pixel.
    const double pixels[3][2] = {{0.0, 0.0}, {19000.0, 0.0}, {8000.0, 12000.0}};
    for (const auto &p : pixels) {
        double fx, fy, col, row;
        // For pixel (0, 0) the record gives x = -115 - 0.013 = -115.013 and y = 115 + 0.021 =
        // 115.021.
        rows(c->PixelToFilm, p[0], p[1], &fx, &fy);
        /* the frame's film point, less the principal point */
        EXPECT_NEAR(fx, kAffine[0] + kAffine[1] * p[0] + kAffine[2] * p[1] - kXp, 1e-12);
        EXPECT_NEAR(fy, kAffine[3] + kAffine[4] * p[0] + kAffine[5] * p[1] - kYp, 1e-12);
        // The film point just computed goes back through the other affine, which must return the
        // starting pixel. One film unit is about 83 pixels here, so the tolerance is wider than on
        // the film.
        rows(c->FilmToPixel, fx, fy, &col, &row);
        EXPECT_NEAR(col, p[0], 1e-7);
        EXPECT_NEAR(row, p[1], 1e-7);
    }
    EXPECT_EQ(c->Interior[0], kFocal);
    EXPECT_EQ(c->Interior[1], kXp);
    EXPECT_EQ(c->Exterior[0], 1000.0);
    EXPECT_EQ(c->Exterior[5], 0.30);
    /* metres: the unit affines keep what the record was made with */
    const double identity[6] = {1, 0, 0, 0, 1, 0};
    for (int i = 0; i < 6; i++) {
        EXPECT_EQ(c->MapToInternal[i], identity[i]);
        EXPECT_EQ(c->InternalToMap[i], identity[i]);
    }
    EXPECT_EQ(c->Distortion.count, 0);
    EXPECT_EQ(c->Additional.count, 0);
    EXPECT_EQ(c->Projection, nullptr);
    EXPECT_EQ(c->EarthCurvature, 0);
}

TEST(XFormGet, FeetBlockElevationDistortionAndProjection)
{
    Outside o("feet");
    Warpinfo *w = o.w;
    // The height is constant for now; the second half of the test switches to a file.
    w->ElevationFromFile = 0;
    w->ConstantElevation = 100.0;
    w->ElevationUnits = kstr_Duplicate("feet");
    w->ProParameters = kprj_ProParametersCreateByName("UTM", nullptr);
    w->CenterLat = 0.7;
    w->CenterLon = -1.9;
    // One coefficient other than zero is enough for the distortion to be passed on. It then
    // arrives as three values, with k1 in second place after a zero.
    o.m->Cameras[0].k1 = 3e-9;
    Camera_Frame *f = (Camera_Frame *)kbgm_ModelGet(w, 0);
    f->EarthCurvatureIsApplied = TRUE;
    f->AdditionalParameters.count = 2;
    // The array is handed to the record, and nothing in this test frees it.
    f->AdditionalParameters.values = (double *)kmsc_HeapMalloc(2 * sizeof(double));
    f->AdditionalParameters.values[0] = 4.0;
    f->AdditionalParameters.values[1] = 5.0;
    {
        // The inner block releases the first result before the settings change and the transform
        // is fetched again.
        Got g;
        ASSERT_EQ(ModelXFormGet(o.m, 0, &g.names, &g.xforms), 1);
        const Kpho_Camera *c = g.camera();
        // The internal unit is the metre, so a block in feet is scaled by 0.3048 on the way in and
        // by its inverse on the way out.
        EXPECT_NEAR(c->MapToInternal[0], 0.3048, 1e-15);
        EXPECT_NEAR(c->MapToInternal[4], 0.3048, 1e-15);
        EXPECT_EQ(c->MapToInternal[1], 0.0);
        EXPECT_NEAR(c->InternalToMap[0], 1.0 / 0.3048, 1e-12);
        EXPECT_NEAR(c->InternalToMap[4], 1.0 / 0.3048, 1e-12);
        // Source 1 is the constant height and 0 the elevation file.
        EXPECT_EQ(c->ElevationSource, 1);
        // The height is converted as well: 100 feet become 30.48 metres.
        EXPECT_NEAR(c->ConstantElevation, 30.48, 1e-12);
        EXPECT_EQ(c->ElevationFile.count, 0);
        // The count includes the terminating zero, so the four letters give 5.
        ASSERT_EQ(c->VerticalUnits.count, 5);
        EXPECT_STREQ(c->VerticalUnits.string, "feet");
        EXPECT_EQ(c->EarthCurvature, 1);
        EXPECT_EQ(c->TopocentreLatitude, 0.7);
        EXPECT_EQ(c->TopocentreLongitude, -1.9);
        ASSERT_EQ(c->Distortion.count, 3);
        EXPECT_EQ(c->Distortion.values[0], 0.0);
        EXPECT_EQ(c->Distortion.values[1], 3e-9);
        ASSERT_EQ(c->Additional.count, 2);
        EXPECT_EQ(c->Additional.values[1], 5.0);
        ASSERT_NE(c->Projection, nullptr);
        // The projection must be an equal copy and not the block's own pointer, because the
        // transform and the block are each freed separately.
        EXPECT_NE(c->Projection, w->ProParameters);
        EXPECT_TRUE(kprj_ProParametersEqual(c->Projection, w->ProParameters, nullptr));
    }
    /* an elevation file instead of the constant */
    w->ElevationFromFile = 1;
    w->ElevationFile = kstr_Duplicate("/nonexistent/dem.img");
    Got g;
    ASSERT_EQ(ModelXFormGet(o.m, 0, &g.names, &g.xforms), 1);
    EXPECT_EQ(g.camera()->ElevationSource, 0);
    ASSERT_NE(g.camera()->ElevationFile.string, nullptr);
    EXPECT_STREQ(g.camera()->ElevationFile.string, "/nonexistent/dem.img");
    // The block still holds 100 feet, but with a file as the source the constant is not passed on.
    EXPECT_EQ(g.camera()->ConstantElevation, 0.0);
}

TEST(XFormGet, CallerOwnsWhatItGetsAndNothingElseIsLeft)
{
    {
        // One block is built and released before counting, so that anything allocated once and
        // kept does not look like a leak.
        Outside warm;
    }
    int64_t before = ktc_HeapLiveBlocks();
    {
        Outside o;
        // Repeated so that something left behind by each call would add up.
        for (int k = 0; k < 3; k++) {
            Got g;
            ASSERT_EQ(ModelXFormGet(o.m, 0, &g.names, &g.xforms), 1);
            double *v = nullptr;
            int32_t n = 0;
            ModelExternalGet(o.m, 0, &v, &n);
            kmsc_HeapFree(v);
        }
    }
    // By now the model and all results are gone, so an equal count covers both getters as well as
    // building the block.
    EXPECT_EQ(ktc_HeapLiveBlocks(), before);
}

/* ---- the two-image block from outside values ---- */

const double kExt[2][6] = {{1000.0, 2000.0, 1800.0, 0.010, -0.020, 0.30},
                           {1600.0, 2010.0, 1810.0, -0.015, 0.012, 0.28}};
// Focal length and principal point differ between the two images, so a mix-up of the cameras would
// change the results.
const double kInterior[2][3] = {{152.4, 0.013, -0.021}, {153.1, -0.008, 0.017}};
/* the second image's affine is given film to pixels */
const double kToPixel1[6] = {9600.0, 83.3, 0.07, 9580.0, 0.1, -83.3};

// Both images are made by a single call on an empty model, which also makes the two cameras.
struct TwoImages {
    Warpinfo *w = nullptr;
    FrameModelInfo *m = nullptr;
    explicit TwoImages(int rotationType, const double (*ext)[6] = kExt)
    {
        w = blockCreate();
        w->RefUnits = kstr_Duplicate("meters");
        w->RefZunits = kstr_Duplicate("meters");
        m = ModelInfoCreate(0, w, nullptr);
        // The number before each affine gives its direction: 1 for pixel to film, as kAffine is,
        // and 0 for film to pixel, as kToPixel1 is. The tests use both so that each path is
        // covered.
        ModelExternalAssignParms(m, rotationType, 0, 1500.0, kInterior[0][0], kInterior[0][1], kInterior[0][2],
                                 kInterior[1][0], kInterior[1][1], kInterior[1][2], "/nonexistent/p.img", 1, kAffine,
                                 ext[0], "/nonexistent/q.img", 0, kToPixel1, ext[1], 1);
    }
    ~TwoImages()
    {
        ModelInfoFree(m);
        kmsc_HeapFree(w->RefUnits);
        kmsc_HeapFree(w->RefZunits);
        w->RefUnits = w->RefZunits = nullptr;
        blockFree(w);
    }
    // The record belongs to the block and must not be freed by the caller.
    Camera_Frame *frame(int k) { return (Camera_Frame *)kbgm_ModelGet(w, k); }
};

/* Pixel of a ground point by the collinearity condition with R = Rx(omega)
 * Ry(phi) Rz(kappa), then the image's film-to-pixel affine. */
void project(const double e[6], const double interior[3], const double toPixel[6], const double g[3], double *col,
             double *row)
{
    double r[3][3];
    // The three angles start at element 3 of the exterior, after the station coordinates.
    kpho_RotateAll(&e[3], r, 2);
    double d[3] = {g[0] - e[0], g[1] - e[1], g[2] - e[2]}, c[3];
    // The first index of r runs over the sum, so this multiplies by the transpose, which turns the
    // offset from ground axes into camera axes.
    for (int i = 0; i < 3; i++) c[i] = r[0][i] * d[0] + r[1][i] * d[1] + r[2][i] * d[2];
    // Ground below the camera has a negative c[2], and the minus sign keeps the image upright.
    // With no rotation, c = (150, 0, -1500) and a focal length of 152.4 give 15.24, plus 0.013 for
    // the principal point. A point with c[2] = 0 has no image.
    double x = -interior[0] * c[0] / c[2] + interior[1], y = -interior[0] * c[1] / c[2] + interior[2];
    *col = toPixel[0] + toPixel[1] * x + toPixel[2] * y;
    *row = toPixel[3] + toPixel[4] * x + toPixel[5] * y;
}

TEST(AssignParms, NewModelGetsTwoCamerasAndTwoSolvedFixedImages)
{
    TwoImages t(0);
    EXPECT_EQ(t.w->ImageCount, 2);
    EXPECT_EQ(t.w->CurrentImage, 0);
    ASSERT_EQ(t.m->CameraCount, 2);
    // The index of the second camera, so the counting starts at 0.
    EXPECT_EQ(t.m->EditedCamera, 1);
    EXPECT_EQ(t.m->RotationType, 0);
    EXPECT_EQ(t.m->AverageFlyHeight, 1500.0);
    EXPECT_EQ(t.m->FlyHeightValid, 1);
    for (int k = 0; k < 2; k++) {
        SCOPED_TRACE(k);
        EXPECT_EQ(V(t.m->Cameras[k].FocalLength), kInterior[k][0]);
        EXPECT_EQ(V(t.m->Cameras[k].XPrincipal), kInterior[k][1]);
        EXPECT_EQ(t.m->Cameras[k].CameraIndex, k);
        Image_data *im = kbgm_ImageGet(t.w, k);
        ASSERT_NE(im, nullptr);
        // The ids are the positions in the list, starting at 0.
        EXPECT_EQ(im->id, k);
        EXPECT_EQ(im->InteriorOrientationExist, 1);
        EXPECT_EQ(im->ExteriorOrientationExist, 1);
        EXPECT_EQ(im->ValidCorners, 1);
        Camera_Frame *f = t.frame(k);
        ASSERT_NE(f, nullptr);
        EXPECT_EQ(f->CameraIndex, k);
        EXPECT_EQ(f->ExteriorSolution, 1);
        EXPECT_EQ(f->InteriorSolution, 1);
        // The given exterior is stored both as the initial and as the final value, so there is
        // nothing left to solve, and every status is Fixed.
        for (int j = 0; j < 6; j++) {
            EXPECT_EQ(f->Status[j], EXTERIOR_STATUS_FIXED);
            EXPECT_EQ(V(f->FinalExterior[j]), kExt[k][j]);
            EXPECT_EQ(V(f->InitExterior[j]), kExt[k][j]);
        }
        for (int j = 0; j < 3; j++) EXPECT_EQ(V(f->FinalInteriorParameters[j]), kInterior[k][j]);
    }
    /* the second affine was given film to pixels */
    double a[6];
    // The first image needs no such check here: its affine came the other way round, as pixel to
    // film.
    ASSERT_EQ(kfga_PolynomialAffineGet(t.frame(1)->FilmToImage, a), 0);
    for (int j = 0; j < 6; j++) EXPECT_DOUBLE_EQ(a[j], kToPixel1[j]);
}

TEST(AssignParms, PhiFirstRotationsExchangeTheFirstTwoAngles)
{
    // All angles differ, so every possible exchange would be visible.
    const double ext[2][6] = {{1.0, 2.0, 3.0, 0.1, 0.2, 0.3}, {5.0, 2.0, 3.0, 0.4, 0.5, 0.6}};
    TwoImages t(1, ext);
    // The outside values 0.1, 0.2, 0.3 are stored as 0.2, 0.1, 0.3: the first two change places
    // and the third stays. The initial values are exchanged in the same way as the final ones.
    EXPECT_EQ(V(t.frame(0)->FinalExterior[3]), 0.2);
    EXPECT_EQ(V(t.frame(0)->FinalExterior[4]), 0.1);
    EXPECT_EQ(V(t.frame(0)->FinalExterior[5]), 0.3);
    EXPECT_EQ(V(t.frame(1)->InitExterior[3]), 0.5);
    EXPECT_EQ(V(t.frame(1)->InitExterior[4]), 0.4);
}

TEST(AssignParms, GroundPixelRoundTripsAgainstCollinearity)
{
    TwoImages t(0);
    double toPixel0[6];
    // Copied because kpho_ReverseAffine works in place and kAffine is constant. Afterwards both
    // entries of toPixel run from film to pixel.
    memcpy(toPixel0, kAffine, sizeof toPixel0);
    ASSERT_EQ(kpho_ReverseAffine(toPixel0), 0);
    const double *toPixel[2] = {toPixel0, kToPixel1};
    // The heights lie near 1800 - 1500 = 300, the level that the stations and the fly height
    // suggest.
    const double ground[3][3] = {{1300.0, 2050.0, 310.0}, {1250.0, 1900.0, 290.0}, {1400.0, 2150.0, 335.0}};
    for (const auto &g : ground) {
        double pix[2][2];
        for (int k = 0; k < 2; k++) {
            double xyz[3] = {g[0], g[1], g[2]};
            ASSERT_EQ(ObjectToFile(t.m, k, 1, xyz, pix[k], 0), 1);
            double col, row;
            // The expected pixel comes from the fixture constants alone, without the model, so an
            // error shared by both directions of the model would still be found.
            project(kExt[k], kInterior[k], toPixel[k], g, &col, &row);
            EXPECT_NEAR(pix[k][0], col, 1e-6);
            EXPECT_NEAR(pix[k][1], row, 1e-6);
        }
        double out[3];
        // The two pixels give one ray each, and their intersection must return the ground point
        // they came from.
        ASSERT_EQ(FileToObject(t.m, 0, 1, 1, pix[0], pix[1], out, 0), 1);
        for (int j = 0; j < 3; j++) EXPECT_NEAR(out[j], g[j], 1e-6);
    }
    /* The footprints lie at the mean station height less the fly height,
     * with the principal point left in the film coordinates: the corner
     * pixel (0, 0) lands where the pixel whose film point lies the
     * principal point further out does. */
    Image_data *im = kbgm_ImageGet(t.w, 0);
    // The mean station height is (1800 + 1810) / 2 = 1805, which puts the ground at 305.
    double zg = (kExt[0][2] + kExt[1][2]) / 2.0 - 1500.0, xy[2], z = zg;
    // The film point of pixel (0, 0), moved out by the principal point: x = -115 + 0.013 =
    // -114.987 and y = 115 - 0.021 = 114.979. The model subtracts the principal point again and so
    // arrives at the unshifted film point.
    double fx = kAffine[0] + kInterior[0][1], fy = kAffine[3] + kInterior[0][2];
    const double shifted[2] = {toPixel0[0] + toPixel0[1] * fx + toPixel0[2] * fy,
                               toPixel0[3] + toPixel0[4] * fx + toPixel0[5] * fy};
    // The height is an input here; only the ground position in xy is computed.
    ASSERT_EQ(FileAndZToObjectXY(t.m, 0, 1, shifted, &z, xy, 0), 1);
    EXPECT_NEAR(V(im->ImageCorners[0]), xy[0], 1e-6);
    EXPECT_NEAR(V(im->ImageCorners[1]), xy[1], 1e-6);
}

/* Values read from one block and assigned to a new one make the same
 * block: affines, interiors and exteriors. */
TEST(AssignParms, ValuesGotFromOneBlockBuildTheSameBlock)
{
    TwoImages first(0);
    double *v[2] = {nullptr, nullptr};
    int32_t n[2] = {0, 0};
    for (int k = 0; k < 2; k++) {
        ModelExternalGet(first.m, k, &v[k], &n[k]);
        ASSERT_EQ(n[k], 28);
    }
    double affine[2][6], ext[2][6];
    for (int k = 0; k < 2; k++) {
        // The getter puts the two factors before the constant, while the assigning call wants the
        // constant first, so the six values are put back in stored order.
        const double a[6] = {v[k][4], v[k][2], v[k][3], v[k][7], v[k][5], v[k][6]};
        memcpy(affine[k], a, sizeof a);
        // Values 11 to 16 are the exterior. They can go straight back because rotation type 0 does
        // not exchange the angles.
        memcpy(ext[k], &v[k][11], sizeof ext[k]);
    }
    Warpinfo *w = blockCreate();
    FrameModelInfo *m = ModelInfoCreate(0, w, nullptr);
    // Both affines are marked 1, because the getter gives pixel to film even for the second image,
    // which was entered the other way round.
    ModelExternalAssignParms(m, (int32_t)v[0][1], (int32_t)v[0][0], v[0][17], v[0][8], v[0][9], v[0][10], v[1][8],
                             v[1][9], v[1][10], "/nonexistent/p.img", 1, affine[0], ext[0], "/nonexistent/q.img", 1,
                             affine[1], ext[1], (int32_t)v[0][18]);
    for (int k = 0; k < 2; k++) {
        SCOPED_TRACE(k);
        double *again = nullptr;
        int32_t count = 0;
        ModelExternalGet(m, k, &again, &count);
        ASSERT_EQ(count, 28);
        // The tolerance grows with the value: a fly height of 1500 may differ by about 1.5e-9,
        // while a zero may differ by 1e-12.
        for (int i = 0; i < 28; i++) EXPECT_NEAR(again[i], v[k][i], 1e-12 * (1.0 + fabs(v[k][i]))) << i;
        kmsc_HeapFree(again);
        // The first block has to be alive until here, since its polynomials are compared directly
        // and not through the values read from it.
        expectPolynomialEq(((Camera_Frame *)kbgm_ModelGet(w, k))->ImageToFilm, first.frame(k)->ImageToFilm,
                           "ImageToFilm");
    }
    kmsc_HeapFree(v[0]);
    kmsc_HeapFree(v[1]);
    ModelInfoFree(m);
    blockFree(w);
}

TEST(AssignParms, ReleasedWithItsModelWithoutLeaks)
{
    {
        // Built and released once before counting, for the same reason as in the transform test.
        TwoImages warm(0);
    }
    int64_t before = ktc_HeapLiveBlocks();
    {
        TwoImages t(2);
    }
    // The test frees nothing itself, so an equal count shows that releasing the model and the
    // block covers the cameras, images and records the call made.
    EXPECT_EQ(ktc_HeapLiveBlocks(), before);
}

} // namespace
