/*
 * Geometry of the frame camera model against a block whose truth the test
 * builds: three images added from outside (ids 7, 8, 9) with known interior
 * and exterior orientation, the principal point off centre and kappa not
 * zero; ground points projected by an independent collinearity evaluation,
 * then recovered through the model's transforms. Also the guards of
 * records that cannot be used.
 */
#include "camera/model/geometry.h"
#include "camera/triangulation/tri_integration.h"
#include "support/camera_fixture.h"

#include "blockkit/core/dispatch.h"
#include "blockkit/core/loader.h"

#include "host/hostcore/kmsc_testctl.h"
#include "host/sensorlib/kpho_geometry.h"

#include <cmath>
#include <type_traits>

using namespace camfix;

namespace {

struct Quiet : ::testing::Environment {
    void SetUp() override { ktc_PrintedReportsQuiet(1); }
};
const ::testing::Environment *const quiet = ::testing::AddGlobalTestEnvironment(new Quiet);

const double kFocal = 152.4, kXp = 0.013, kYp = -0.021;
const double kInterior[3] = {kFocal, kXp, kYp};
/* pixel to film (fiducial frame, mm): 0.012 mm pixels, slightly sheared */
const double kAffine[6] = {-115.0, 0.012, 0.00001, 115.0, -0.000015, -0.012};

struct Station {
    double e[6];
};
const Station kStations[3] = {{{1000.0, 2000.0, 1800.0, 0.010, -0.020, 0.30}},
                              {{1600.0, 2010.0, 1810.0, -0.015, 0.012, 0.28}},
                              {{2200.0, 1990.0, 1795.0, 0.020, 0.010, 0.33}}};

/* Film point relative to the principal point of a ground point, by the
 * collinearity condition with R = Rx(omega) Ry(phi) Rz(kappa). */
void collinearity(const double e[6], const double g[3], double *x, double *y)
{
    double r[3][3];
    kpho_RotateAll(&e[3], r, 2);
    double d[3] = {g[0] - e[0], g[1] - e[1], g[2] - e[2]}, c[3];
    for (int i = 0; i < 3; i++) c[i] = r[0][i] * d[0] + r[1][i] * d[1] + r[2][i] * d[2];
    *x = -kFocal * c[0] / c[2];
    *y = -kFocal * c[1] / c[2];
}

/* The pixel of a film point relative to the principal point. */
void filmToPixel(double x, double y, double *col, double *row)
{
    double fx = x + kXp - kAffine[0], fy = y + kYp - kAffine[3];
    double det = kAffine[1] * kAffine[5] - kAffine[2] * kAffine[4];
    *col = (kAffine[5] * fx - kAffine[2] * fy) / det;
    *row = (-kAffine[4] * fx + kAffine[1] * fy) / det;
}

struct Block {
    Warpinfo *w = nullptr;
    FrameModelInfo *m = nullptr;
    explicit Block(const char *units = "meters")
    {
        w = blockCreate();
        w->RefUnits = kstr_Duplicate(units);
        w->RefZunits = kstr_Duplicate(units);
        m = ModelInfoCreate(0, w, nullptr);
        ExternalSetupData setup = {0, 0, 1500.0, 1};
        EXPECT_EQ(ExternalSetup(m, &setup), 1);
        const char *names[3] = {"/nonexistent/a.img", "/nonexistent/b.img", "/nonexistent/c.img"};
        for (int k = 0; k < 3; k++) {
            ExternalFrameData f = externalFrame(names[k], kAffine, kInterior, kStations[k].e);
            EXPECT_EQ(ExternalFrameAdd(m, &f, 7 + k), 1);
        }
    }
    ~Block()
    {
        ModelInfoFree(m);
        kmsc_HeapFree(w->RefUnits);
        kmsc_HeapFree(w->RefZunits);
        w->RefUnits = w->RefZunits = nullptr;
        blockFree(w);
    }
    Camera_Frame *frame(int i) { return (Camera_Frame *)kbgm_ModelGet(w, i); }
};

const double kGround[4][3] = {{1300.0, 2050.0, 310.0}, {1250.0, 1900.0, 290.0}, {1400.0, 2150.0, 335.0},
                              {1350.0, 2000.0, 300.0}};

TEST(Building, ImagesAddedFromOutsideAreSolvedAndFixed)
{
    Block b;
    ASSERT_EQ(b.w->ImageCount, 3);
    for (int k = 0; k < 3; k++) {
        Image_data *im = kbgm_ImageGet(b.w, k);
        ASSERT_NE(im, nullptr);
        EXPECT_EQ(V(im->id), 7 + k);
        EXPECT_EQ(V(im->InteriorOrientationExist), 1);
        EXPECT_EQ(V(im->ExteriorOrientationExist), 1);
        Camera_Frame *f = b.frame(k);
        ASSERT_NE(f, nullptr);
        for (int j = 0; j < 6; j++) {
            EXPECT_EQ(V(f->Status[j]), EXTERIOR_STATUS_FIXED);
            EXPECT_EQ(V(f->FinalExterior[j]), V(f->InitExterior[j]));
            EXPECT_EQ(V(f->FinalExterior[j]), kStations[k].e[j]);
        }
        EXPECT_EQ(V(f->ExteriorSolution), 1);
        EXPECT_EQ(V(f->InteriorSolution), 1);
        EXPECT_EQ(V(f->FinalInteriorParameters[0]), kFocal);
        EXPECT_EQ(V(f->CameraIndex), 0);
        double a[6];
        ASSERT_EQ(kfga_PolynomialAffineGet(f->ImageToFilm, a), 0);
        for (int j = 0; j < 6; j++) EXPECT_NEAR(a[j], kAffine[j], 1e-15);
    }
    EXPECT_EQ(V(b.m->Cameras[0].FocalLength), kFocal);
}

TEST(Building, SecondAngleExchangedForPhiFirstRotations)
{
    Warpinfo *w = blockCreate();
    FrameModelInfo *m = ModelInfoCreate(0, w, nullptr);
    ExternalSetupData setup = {1, 0, 0.0, 0};
    ExternalSetup(m, &setup);
    ExternalFrameData f;
    memset(&f, 0, sizeof f);
    f.FocalLength = kFocal;
    f.ImageFileName = "/nonexistent/x.img";
    f.AffineIsPixelToFilm = 0;
    double toPixel[6] = {100.0, 50.0, 0.0, 200.0, 0.0, -50.0};
    memcpy(f.Affine, toPixel, sizeof toPixel);
    double e[6] = {1.0, 2.0, 3.0, 0.1, 0.2, 0.3};
    memcpy(f.Exterior, e, sizeof e);
    ExternalFrameAdd(m, &f, 1);
    Camera_Frame *fr = (Camera_Frame *)kbgm_ModelGet(w, 0);
    ASSERT_NE(fr, nullptr);
    EXPECT_EQ(V(fr->FinalExterior[3]), 0.2);
    EXPECT_EQ(V(fr->FinalExterior[4]), 0.1);
    EXPECT_EQ(V(fr->FinalExterior[5]), 0.3);
    double a[6], p[6];
    ASSERT_EQ(kfga_PolynomialAffineGet(fr->FilmToImage, a), 0);
    for (int j = 0; j < 6; j++) EXPECT_DOUBLE_EQ(a[j], toPixel[j]);
    ASSERT_EQ(kfga_PolynomialAffineGet(fr->ImageToFilm, p), 0);
    /* film of pixel (150, 150) maps back to that pixel */
    double fx = p[0] + p[1] * 150 + p[2] * 150, fy = p[3] + p[4] * 150 + p[5] * 150;
    EXPECT_NEAR(a[0] + a[1] * fx + a[2] * fy, 150.0, 1e-9);
    EXPECT_NEAR(a[3] + a[4] * fx + a[5] * fy, 150.0, 1e-9);
    /* no fly height: the footprint lies at the station's own height, where
     * every ray meets the station */
    Image_data *im = kbgm_ImageGet(w, 0);
    EXPECT_NEAR(V(im->ImageCorners[0]), 1.0, 1e-9);
    EXPECT_NEAR(V(im->ImageCorners[1]), 2.0, 1e-9);
    ModelInfoFree(m);
    blockFree(w);
}

/* A model that holds several cameras: each frame added from outside gets a
 * deep copy of camera 0 appended to the list, which takes the frame's
 * interior; camera 0 and the cameras before stay as they were, and the
 * frame keeps its own interior. */
TEST(Building, aFrameAddedToAModelWithSeveralCamerasGetsACopyOfCameraZero)
{
    Warpinfo *w = blockCreate();
    FrameModelInfo *m = ModelInfoCreate(0, w, nullptr);
    ASSERT_NE(m, nullptr);
    ASSERT_GE(m->CameraCount, 1);
    m->Cameras[0].FocalLength = 88.0;
    m->Cameras[0].k1 = 3e-5;
    Kerr_ErrorReport *err = nullptr;
    CameraInfoCopy(&m->CameraCount, &m->Cameras, m->CameraCount, m->CameraCount, m->Cameras, 0, &err);
    ASSERT_EQ(err, nullptr);
    ASSERT_EQ(m->CameraCount, 2);
    m->Cameras[1].FocalLength = 210.0;
    ExternalSetupData setup = {0, 0, 1500.0, 1};
    ExternalSetup(m, &setup);
    for (int32_t k = 0; k < 2; k++) {
        const double interior[3] = {kFocal + k, kXp, kYp};
        ExternalFrameData f =
            externalFrame(k ? "/nonexistent/second.img" : "/nonexistent/first.img", kAffine, interior, kStations[k].e);
        ASSERT_EQ(ExternalFrameAdd(m, &f, 1 + k), 1);
        ASSERT_EQ(m->CameraCount, 3 + k);
        const Camera_Info &added = m->Cameras[2 + k];
        EXPECT_EQ(m->EditedCamera, 2 + k);
        EXPECT_EQ(V(added.FocalLength), kFocal + k);
        EXPECT_EQ(V(added.XPrincipal), kXp);
        EXPECT_EQ(V(added.YPrincipal), kYp);
        EXPECT_EQ(V(added.k1), 3e-5) << "a copy of camera 0";
        EXPECT_NE(added.CameraName.string, m->Cameras[0].CameraName.string) << "a deep copy";
        Camera_Frame *fr = (Camera_Frame *)kbgm_ModelGet(w, k);
        ASSERT_NE(fr, nullptr);
        EXPECT_EQ(V(fr->CameraIndex), 0);
        EXPECT_EQ(V(fr->FinalInteriorParameters[0]), kFocal + k);
    }
    EXPECT_EQ(V(m->Cameras[0].FocalLength), 88.0);
    EXPECT_EQ(V(m->Cameras[1].FocalLength), 210.0);
    EXPECT_EQ(w->ImageCount, 2);
    ModelInfoFree(m);
    blockFree(w);
}

TEST(Transforms, GroundToPixelMatchesCollinearityAndComesBack)
{
    Block b;
    ASSERT_EQ(ModelAuxInfoUpdate(b.m), 1);
    for (const auto &g : kGround) {
        double pix[3][2];
        for (int k = 0; k < 3; k++) {
            double xyz[3] = {g[0], g[1], g[2]};
            ASSERT_EQ(ObjectToFile(b.m, k, 1, xyz, pix[k], 0), 1);
            double x, y, col, row;
            collinearity(kStations[k].e, g, &x, &y);
            filmToPixel(x, y, &col, &row);
            EXPECT_NEAR(pix[k][0], col, 1e-7);
            EXPECT_NEAR(pix[k][1], row, 1e-7);
        }
        double out[3];
        ASSERT_EQ(FileToObject(b.m, 0, 1, 1, pix[0], pix[1], out, 0), 1);
        for (int j = 0; j < 3; j++) EXPECT_NEAR(out[j], g[j], 1e-6);
        ASSERT_EQ(FileToObject(b.m, 1, 2, 1, pix[1], pix[2], out, 0), 1);
        for (int j = 0; j < 3; j++) EXPECT_NEAR(out[j], g[j], 1e-6);
        double z = g[2], xy[2];
        ASSERT_EQ(FileAndZToObjectXY(b.m, 2, 1, pix[2], &z, xy, 0), 1);
        EXPECT_NEAR(xy[0], g[0], 1e-6);
        EXPECT_NEAR(xy[1], g[1], 1e-6);
    }
    double c[3];
    ASSERT_EQ(EstimateFrameCenter(b.m, 1, 0, 0, c, 0), 1);
    EXPECT_EQ(c[0], kStations[1].e[0]);
    EXPECT_EQ(c[2], kStations[1].e[2]);
    double mean = 0.0;
    ASSERT_EQ(MeanElevationGet(b.m, 0, &mean), 1);
    EXPECT_NEAR(mean, (1800.0 + 1810.0 + 1795.0) / 3.0 - 1500.0, 1e-9);
}

/* A Y-axis (terrestrial) block: the model's frame (X, Y, Z) -> (X, Z, -Y)
 * makes a camera with small angles look toward +Y. The ground a fly height
 * away lies in front of the stations, at station Y + fly height: the
 * footprints, the mean elevation and the transforms at it are computed here
 * from the collinearity condition with that exchange, for images added
 * from outside and for one oriented by the triangulation. */
namespace yaxis {

const double kFly = 500.0;
const double kStation[6] = {1000.0, 2000.0, 30.0, 0.02, -0.015, 0.04};

/* Film point relative to the principal point of a ground point:
 * (x, y, -f) = s R^T Q (ground - station), Q (X, Y, Z) = (X, Z, -Y). */
bool yCollinearity(const double e[6], const double g[3], double *x, double *y)
{
    double r[3][3];
    kpho_RotateAll(&e[3], r, 2);
    double d[3] = {g[0] - e[0], g[2] - e[2], -(g[1] - e[1])}, c[3];
    for (int i = 0; i < 3; i++) c[i] = r[0][i] * d[0] + r[1][i] * d[1] + r[2][i] * d[2];
    *x = -kFocal * c[0] / c[2];
    *y = -kFocal * c[1] / c[2];
    return c[2] < 0.0; /* s > 0: in front of the camera */
}

/* The ground X and Z where the ray of a pixel meets the plane Y = height;
 * the footprints take the film coordinates with the principal point not
 * removed (principal 0). */
void pixelOnPlane(const double e[6], double col, double row, double height, double *X, double *Z, int principal = 1)
{
    double x = kAffine[0] + kAffine[1] * col + kAffine[2] * row - principal * kXp;
    double y = kAffine[3] + kAffine[4] * col + kAffine[5] * row - principal * kYp;
    double r[3][3];
    kpho_RotateAll(&e[3], r, 2);
    double film[3] = {x, y, -kFocal}, q[3];
    for (int i = 0; i < 3; i++) q[i] = r[i][0] * film[0] + r[i][1] * film[1] + r[i][2] * film[2];
    /* q = Q d: d = (q0, -q2, q1) */
    double d[3] = {q[0], -q[2], q[1]};
    double t = (height - e[1]) / d[1];
    *X = e[0] + t * d[0];
    *Z = e[2] + t * d[2];
}

} // namespace yaxis

TEST(YAxisBlock, footprintMeanElevationAndTransformsLieInFrontOfTheCamera)
{
    using namespace yaxis;
    Warpinfo *w = blockCreate();
    w->RefUnits = kstr_Duplicate("meters");
    w->RefZunits = kstr_Duplicate("meters");
    FrameModelInfo *m = ModelInfoCreate(0, w, nullptr);
    ExternalSetupData setup = {0, 1, kFly, 1};
    ASSERT_EQ(ExternalSetup(m, &setup), 1);
    ExternalFrameData f = externalFrame("/nonexistent/terrestrial.img", kAffine, kInterior, kStation);
    ASSERT_EQ(ExternalFrameAdd(m, &f, 1), 1);

    const double ground = kStation[1] + kFly;
    /* the footprint's first corner, pixel (0, 0), on the plane Y = 2500 */
    double X0, Z0;
    pixelOnPlane(kStation, 0.0, 0.0, ground, &X0, &Z0, 0);
    Image_data *im = kbgm_ImageGet(w, 0);
    ASSERT_NE(im, nullptr);
    EXPECT_NEAR(V(im->ImageCorners[0]), X0, 1e-6);
    EXPECT_NEAR(V(im->ImageCorners[1]), Z0, 1e-6);

    ASSERT_EQ(ModelAuxInfoUpdate(m), 1);
    double mean = 0.0;
    ASSERT_EQ(MeanElevationGet(m, 0, &mean), 1);
    EXPECT_NEAR(mean, ground, 1e-9);

    /* image to ground at the mean elevation, and back */
    for (const double *pixel : {(const double[2]){0.0, 0.0}, (const double[2]){9000.0, 12000.0}}) {
        double X, Z;
        pixelOnPlane(kStation, pixel[0], pixel[1], mean, &X, &Z);
        double z = mean, xz[2];
        ASSERT_EQ(FileAndZToObjectXY(m, 0, 1, pixel, &z, xz, 0), 1);
        EXPECT_NEAR(xz[0], X, 1e-6);
        EXPECT_NEAR(xz[1], Z, 1e-6);
        const double g[3] = {X, mean, Z};
        double x, y, col, row;
        ASSERT_TRUE(yCollinearity(kStation, g, &x, &y)) << "the ground point lies in front of the camera";
        filmToPixel(x, y, &col, &row);
        EXPECT_NEAR(col, pixel[0], 1e-6);
        EXPECT_NEAR(row, pixel[1], 1e-6);
        double xyz[3] = {X, mean, Z}, back[2];
        ASSERT_EQ(ObjectToFile(m, 0, 1, xyz, back, 0), 1);
        EXPECT_NEAR(back[0], pixel[0], 1e-6);
        EXPECT_NEAR(back[1], pixel[1], 1e-6);
    }

    /* the two-image block made in one call: its footprints at the mean of
     * the stations' Y plus the fly height */
    const double other[6] = {1400.0, 2020.0, 35.0, -0.01, 0.02, 0.03};
    const char *names[2] = {"/nonexistent/left.img", "/nonexistent/right.img"};
    const int32_t pixelToFilm[2] = {1, 1};
    const double *affines[2] = {kAffine, kAffine};
    const double *exteriors[2] = {kStation, other};
    Warpinfo *w2 = blockCreate();
    FrameModelInfo *m2 = ModelInfoCreate(0, w2, nullptr);
    BuildingTwoImageBlock(m2, 0, 1, kFly, kInterior, kInterior, names, pixelToFilm, affines, exteriors, 1);
    ASSERT_EQ(w2->ImageCount, 2);
    const double pair = (kStation[1] + other[1]) / 2.0 + kFly;
    for (int k = 0; k < 2; k++) {
        pixelOnPlane(exteriors[k], 0.0, 0.0, pair, &X0, &Z0, 0);
        Image_data *image = kbgm_ImageGet(w2, k);
        ASSERT_NE(image, nullptr);
        EXPECT_NEAR(V(image->ImageCorners[0]), X0, 1e-6) << k;
        EXPECT_NEAR(V(image->ImageCorners[1]), Z0, 1e-6) << k;
    }
    ModelInfoFree(m2);
    blockFree(w2);

    /* The first image oriented again by the triangulation's conversion of
     * its Fixed orientation: its footprint on the same plane (the
     * conversion takes the principal point off the film coordinates). */
    w->AngUnits = kstr_Duplicate("radians");
    for (int k = 0; k < 8; k++) im->ImageCorners[k] = 0.0;
    Kerr_ErrorReport *err = nullptr;
    ConvertExt2Internal(m, &err);
    ASSERT_EQ(err, nullptr);
    EXPECT_EQ(V(((Camera_Frame *)kbgm_ModelGet(w, 0))->ExteriorSolution), 1);
    EXPECT_EQ(V(im->ValidCorners), 1);
    const double c = (double)im->ImageColumns - 1.0, r = (double)im->ImageRows - 1.0;
    const double cols[4] = {0.0, c, c, 0.0}, rows[4] = {0.0, 0.0, r, r};
    for (int k = 0; k < 4; k++) {
        double X, Z;
        pixelOnPlane(kStation, cols[k], rows[k], ground, &X, &Z);
        EXPECT_NEAR(V(im->ImageCorners[2 * k]), X, 1e-6) << k;
        EXPECT_NEAR(V(im->ImageCorners[2 * k + 1]), Z, 1e-6) << k;
    }

    ModelInfoFree(m);
    kmsc_HeapFree(w->RefUnits);
    kmsc_HeapFree(w->RefZunits);
    kmsc_HeapFree(w->AngUnits);
    w->RefUnits = w->RefZunits = w->AngUnits = nullptr;
    blockFree(w);
}

TEST(Transforms, RadialDistortionCorrectedInOneStepWithinItsBound)
{
    Block b;
    const double k1 = 2e-8;
    b.m->Cameras[0].k1 = k1;
    ASSERT_EQ(ModelAuxInfoUpdate(b.m), 1);
    ASSERT_EQ(V(b.m->AuxInfo[0].DistortionKind), 3);
    for (const auto &g : kGround) {
        double xyz[3] = {g[0], g[1], g[2]}, pix[2];
        ASSERT_EQ(ObjectToFile(b.m, 0, 1, xyz, pix, 0), 1);
        /* the observed pixel is the ideal film point displaced radially */
        double x, y, col, row;
        collinearity(kStations[0].e, g, &x, &y);
        double r = std::sqrt(x * x + y * y), s = 1.0 + k1 * r * r;
        filmToPixel(x * s, y * s, &col, &row);
        EXPECT_NEAR(pix[0], col, 1e-6);
        EXPECT_NEAR(pix[1], row, 1e-6);
        /* one evaluation at the observed point leaves an error of about the
         * displacement times the derivative of the displacement */
        double rObs = r * s, err = 3.0 * k1 * rObs * rObs * (k1 * r * r * r);
        double scale = (kStations[0].e[2] - g[2]) / kFocal; /* metres per film mm */
        double z = g[2], xy[2];
        ASSERT_EQ(FileAndZToObjectXY(b.m, 0, 1, pix, &z, xy, 0), 1);
        double miss = std::hypot(xy[0] - g[0], xy[1] - g[1]);
        EXPECT_LE(miss, 2.0 * err * scale + 1e-6);
        EXPECT_GT(miss, 0.0);
    }
}

TEST(Transforms, FeetBlockTakesAndGivesMapUnits)
{
    Block b("feet");
    ASSERT_EQ(ModelAuxInfoUpdate(b.m), 1);
    const double ft = 0.3048;
    EXPECT_NEAR(b.m->MetresToXYUnits, 1.0 / ft, 1e-12);
    const double *g = kGround[0];
    double map[3] = {g[0] / ft, g[1] / ft, g[2] / ft}, pix[2];
    ASSERT_EQ(ObjectToFile(b.m, 0, 1, map, pix, 1), 1);
    /* the caller's array is left in internal coordinates */
    EXPECT_NEAR(map[0], g[0], 1e-9);
    EXPECT_NEAR(map[2], g[2], 1e-9);
    double x, y, col, row;
    collinearity(kStations[0].e, g, &x, &y);
    filmToPixel(x, y, &col, &row);
    EXPECT_NEAR(pix[0], col, 1e-7);
    double z = g[2] / ft, xy[2];
    ASSERT_EQ(FileAndZToObjectXY(b.m, 0, 1, pix, &z, xy, 1), 1);
    EXPECT_NEAR(xy[0], g[0] / ft, 1e-6);
    EXPECT_NEAR(xy[1], g[1] / ft, 1e-6);
    EXPECT_NEAR(z, g[2] / ft, 1e-9);
}

/* The heights and the ground points are in and out: the entry points, the
 * slots the loader binds them to and the dispatch all take them writable, so
 * that no caller can hand a read-only array to a call that converts it in
 * place. */
static_assert(std::is_same<decltype(&FileAndZToObjectXY), BlockModel_FileAndZToObjectXY>::value,
              "the entry point fits its slot");
static_assert(std::is_same<decltype(&ObjectToFile), BlockModel_ObjectToFile>::value, "the entry point fits its slot");
static_assert(std::is_same<BlockModel_FileAndZToObjectXY,
                           int32_t (*)(void *, int32_t, int32_t, const double *, double *, double *, int32_t)>::value,
              "the heights are in and out");
static_assert(
    std::is_same<BlockModel_ObjectToFile, int32_t (*)(void *, int32_t, int32_t, double *, double *, int32_t)>::value,
    "the ground points are in and out");
static_assert(
    std::is_same<decltype(&kblk_FileAndZToObjectXY),
                 int32_t (*)(BlockModelHandle *, int32_t, int32_t, const double *, double *, double *, int32_t)>::value,
    "the dispatch hands the heights on writable");
static_assert(std::is_same<decltype(&kblk_ObjectToFile),
                           int32_t (*)(BlockModelHandle *, int32_t, int32_t, double *, double *, int32_t)>::value,
              "the dispatch hands the ground points on writable");

/* Through the dispatch with toMap 1, as the host calls it: the caller's
 * ground points come back in internal coordinates and its heights in the
 * block's vertical unit, written in the caller's own arrays. */
TEST(Transforms, TheDispatchConvertsTheCallersArraysInPlaceWithToMap1)
{
    Block b("feet");
    BlockModelInterface bmi;
    memset(&bmi, 0, sizeof bmi);
    bmi.FileAndZToObjectXY = FileAndZToObjectXY;
    bmi.ObjectToFile = ObjectToFile;
    BlockModelHandle h;
    memset(&h, 0, sizeof h);
    h.Interface = &bmi;
    h.ModelInfo = b.m;
    h.Warpinfo = b.w;
    ASSERT_EQ(ModelAuxInfoUpdate(b.m), 1);
    const double ft = 0.3048;
    for (const auto &g : kGround) {
        double map[3] = {g[0] / ft, g[1] / ft, g[2] / ft}, pix[2] = {0, 0};
        ASSERT_EQ(kblk_ObjectToFile(&h, 1, 1, map, pix, 1), 1);
        EXPECT_NEAR(map[0], g[0], 1e-9) << "ground X not left in internal metres";
        EXPECT_NEAR(map[1], g[1], 1e-9) << "ground Y not left in internal metres";
        EXPECT_NEAR(map[2], g[2], 1e-9) << "ground Z not left in internal metres";
        double z = g[2] / ft, xy[2] = {0, 0};
        ASSERT_EQ(kblk_FileAndZToObjectXY(&h, 1, 1, pix, &z, xy, 1), 1);
        EXPECT_NEAR(xy[0], g[0] / ft, 1e-6);
        EXPECT_NEAR(xy[1], g[1] / ft, 1e-6);
        EXPECT_NEAR(z, g[2] / ft, 1e-9) << "the height not given back in feet";
    }
}

/* Records that cannot be used make every transform return 0 and leave its
 * outputs as they were. */
TEST(Transforms, UnusableImagesAreInvalid)
{
    struct Case {
        const char *what;
        int image;
        void (*spoil)(Block &);
    };
    const Case cases[] = {
        {"camera index -1", 1, [](Block &b) { b.frame(1)->CameraIndex = -1; }},
        {"camera index past the list", 1, [](Block &b) { b.frame(1)->CameraIndex = 5; }},
        {"no interior orientation", 1,
         [](Block &b) {
             kfga_PolynomialPrivateDelete(b.frame(1)->ImageToFilm, nullptr);
             b.frame(1)->ImageToFilm = nullptr;
         }},
        {"index past the cache", 3, [](Block &) {}},
        {"negative index", -1, [](Block &) {}},
        {"inactive image", 1, [](Block &b) { kbgm_ImageGet(b.w, 1)->ImageActive = 0; }},
    };
    for (const Case &c : cases) {
        SCOPED_TRACE(c.what);
        Block b;
        c.spoil(b);
        ASSERT_EQ(ModelAuxInfoUpdate(b.m), 1);
        double pix[2] = {9000.0, 9000.0}, out[3] = {-1, -1, -1}, xy[2] = {-2, -2}, z = 300.0;
        double xyz[3] = {1300.0, 2050.0, 310.0};
        EXPECT_EQ(FileToObject(b.m, 0, c.image, 1, pix, pix, out, 0), 0);
        EXPECT_EQ(FileAndZToObjectXY(b.m, c.image, 1, pix, &z, xy, 0), 0);
        EXPECT_EQ(ObjectToFile(b.m, c.image, 1, xyz, pix, 0), 0);
        EXPECT_EQ(out[0], -1);
        EXPECT_EQ(xy[0], -2);
        EXPECT_EQ(pix[0], 9000.0);
        /* the other images still answer */
        EXPECT_EQ(ObjectToFile(b.m, 0, 1, xyz, pix, 0), 1);
    }
}

TEST(Cache, SizedByTheImagesListedAndFreedWithoutLeaks)
{
    /* the first model of the process makes the dialog root it keeps */
    { Block warm; }
    int64_t before = ktc_HeapLiveBlocks();
    {
        Block b;
        b.m->Cameras[0].k1 = 1e-9;
        ASSERT_EQ(ModelAuxInfoUpdate(b.m), 1);
        EXPECT_EQ(AuxInfoCount(b.m), 3);
        /* a count kept from before does not size the cache */
        b.w->ImageCount = 1;
        b.m->ImageCount = 1;
        ASSERT_EQ(ModelAuxInfoUpdate(b.m), 1);
        EXPECT_EQ(AuxInfoCount(b.m), 3);
        b.w->ImageCount = 3;
        double xyz[3] = {1300.0, 2050.0, 310.0}, pix[2];
        EXPECT_EQ(ObjectToFile(b.m, 2, 1, xyz, pix, 0), 1);
        EXPECT_EQ(ObjectToFile(b.m, 2, 0, xyz, pix, 0), 1);
    }
    EXPECT_EQ(ktc_HeapLiveBlocks(), before);
}

TEST(Cache, NoUsableImageGivesACacheOfInvalidRecords)
{
    Block b;
    for (int k = 0; k < 3; k++) kbgm_ImageGet(b.w, k)->ExteriorOrientationExist = 0;
    ASSERT_EQ(ModelAuxInfoUpdate(b.m), 1);
    double xyz[3] = {1300.0, 2050.0, 310.0}, pix[2];
    for (int k = 0; k < 3; k++) EXPECT_EQ(ObjectToFile(b.m, k, 1, xyz, pix, 0), 0);
}

TEST(Cache, MeanElevationFromReferencePointsWithoutFlyHeight)
{
    Block b;
    b.m->FlyHeightValid = 0;
    ASSERT_EQ(ModelAuxInfoUpdate(b.m), 1);
    EXPECT_EQ(b.m->MeanElevation, 0.0);
}

} // namespace
