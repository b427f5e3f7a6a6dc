// Automatic tie points of the frame camera model: the grouping of hand-built
// matcher arrays into the model's observations, the weak-pair warnings in the
// "tedit" text, the matcher input of constructed blocks (units, terrestrial
// axes, resection from control points, every failure text), the overlap
// prediction of vertical images over flat ground against hand-derived
// windows and exact pair affines, geographic blocks taken to the tangent
// plane at the centre of the known stations or of the control points
// against closed forms, the angle wrap, the driver's failure chains, and the
// text frame's print, save and close, and failing allocations of the
// standard containers in the grouping, the reading of the input and the
// driver.
#include "host/hostcore/tests/support/failing_new.h"
#include "camera/model/autotie.h"
#include "camera/model/tests/support/camera_fixture.h"

#include "host/hostcore/kdlm.h"
#include "host/hostcore/kmsc_testctl.h"
#include "host/hostcore/kprj.h"
#include "host/hostcore/ksmg_testctl.h"
#include "host/scriptui/koml_testctl.h"
#include "host/scriptui/koml_text.h"

#include <csignal>
#include <cmath>
#include <cstdio>
#include <cstdlib>
#include <fstream>
#include <memory>
#include <sstream>
#include <vector>
#include <sys/stat.h>
#include <dirent.h>
#include <unistd.h>

using namespace camfix;

namespace {

const double PI = 3.14159265358979323846;

/* The folders the tests made, removed with what is in them when the
 * program ends. */
std::vector<std::string> &foldersMade()
{
    // The list is a function-local static, so it is constructed on the first call and does not
    // depend on the order in which the statics of this translation unit are initialised.
    // folderMake adds to it and the environment's TearDown reads it once the tests are over.
    static std::vector<std::string> folders;
    return folders;
}

struct Setup : ::testing::Environment {
    void SetUp() override
    {
        // The path is set for the whole program before the first test, so it is in place before
        // any Model is constructed. The last argument 1 replaces a value inherited from the shell,
        // which ties the run to the source tree.
        setenv("TARVEX_OML_PATH", (std::string(KT_SOURCE_DIR) + "/camera/model").c_str(), 1);
        ktc_PrintedReportsQuiet(1);
        ktc_LogQuiet(1);
    }
    void TearDown() override
    {
        // Removal waits until the last test has finished, because several tests write to a folder
        // again in later passes of their loops.
        for (const std::string &dir : foldersMade()) folderRemove(dir);
    }
};
// Registration happens during static initialisation, before the tests are run. GoogleTest takes
// ownership of the environment object, so nothing here deletes it; the pointer serves to make the
// registration happen.
const ::testing::Environment *const setup = ::testing::AddGlobalTestEnvironment(new Setup);

std::string folderMake(const std::string &name)
{
    // The process number keeps two runs of the program on the same machine out of each other's
    // folders.
    std::string dir = ::testing::TempDir() + "autotie_" + name + "_" + std::to_string(getpid());
    // A folder enters the removal list when this call created it. A second call with the same name
    // in one process finds mkdir failing, returns the same path and adds no second entry.
    if (mkdir(dir.c_str(), 0700) == 0) foldersMade().push_back(dir);
    return dir;
}

std::string fileMake(const std::string &path, const std::string &content = "image")
{
    // The stream is a temporary that is destroyed at the end of the statement, so the content is
    // flushed and the file closed before the path is returned. An existing file is truncated. The
    // default content gives a file that exists but cannot be read as an image, which the driver
    // tests rely on.
    std::ofstream(path, std::ios::binary) << content;
    return path;
}

std::string fileRead(const std::string &path)
{
    // A file that cannot be opened yields an empty string and no failure of its own, so a caller
    // sees a missing file as a mismatch with the text it expects. Binary mode keeps the line ends
    // as they were written.
    std::ifstream in(path, std::ios::binary);
    std::stringstream s;
    s << in.rdbuf();
    return s.str();
}

// File names placed in hand-built matcher arrays have to be blocks of the host's heap, because
// TieImagesFree and SetResultAndWarning release them. A string literal would not do there.
char *heapString(const char *text) { return kstr_Duplicate(text); }

/* ---- the model with its dialogs ---- */

struct Model {
    Warpinfo *w = nullptr;
    FrameModelInfo *m = nullptr;
    // The defaults are a metric block with a 150 mm lens, no principal point offset, no given
    // flying height and rotation and direction type 0. Tests change single fields after
    // construction and before they call a reader. The unit names point at literals, so a test
    // replaces the pointer and must not write through it.
    Model()
    {
        w = blockCreate();
        w->RefUnits = (char *)"meters";
        w->RefZunits = (char *)"meters";
        w->AngUnits = (char *)"degrees";
        w->TieParameters = kpho_BlockInitTiePar(nullptr);
        w->GroundPoints = kdlm_InitList(sizeof(void *), 4, nullptr);
        // The model is created on the block, so the block has to exist first. Its tie parameters
        // and its list of ground points are in place by then too.
        m = (FrameModelInfo *)ModelCreate(0, w);
        m->Cameras[0].FocalLength = 150.0;
        m->Cameras[0].XPrincipal = 0.0;
        m->Cameras[0].YPrincipal = 0.0;
        m->FlyHeightValid = FALSE;
        m->RotationType = 0;
        m->DirectionType = 0;
    }
    ~Model()
    {
        kprj_ProParametersFree(&w->ProParameters);
        // The model goes before the block it was created on. What a test has detached from the
        // block by hand is not reached from here and has to be put back or released by that test.
        ModelDestroy(m);
        tieBlockFree(w);
    }
    Autotie_Parameters *tie() { return w->TieParameters; }

    /* A vertical image of 1000 x 1000 pixels of 0.01 mm, film y up; the
     * station given in block units, angles in degrees. */
    Camera_Frame *image(const std::string &file, int32_t id, double X, double Y, double Z, double kappa = 0.0)
    {
        Camera_Frame *f = frameMake(m, file.c_str(), 0, (uint32_t)id);
        kfga_PolynomialPrivateDelete(f->ImageToFilm, nullptr);
        // Film x is -5 + 0.01 * column and film y is 5 - 0.01 * row, in millimetres. Pixel (0, 0)
        // lies at (-5, 5), pixel (500, 500) at the film centre and pixel (1000, 1000) at (5, -5).
        // The affine made by frameMake is released first, since this assignment drops the last
        // pointer to it.
        f->ImageToFilm = affine(-5.0, 0.01, 0.0, 5.0, 0.0, -0.01);
        const double e[6] = {X, Y, Z, 0.0, 0.0, kappa};
        for (int k = 0; k < 6; k++) {
            f->InitExterior[k] = e[k];
            // This status marks a value as known. Tests that want a station resected overwrite it
            // with EXTERIOR_STATUS_UNKNOWN after this call, and the value stored beside it must
            // then have no influence.
            f->Status[k] = EXTERIOR_STATUS_INIT;
        }
        Image_data *im = imageAdd(w, file.c_str(), id, f, (uint32_t)id);
        im->ImageIsOnline = TRUE;
        im->ImageActive = TRUE;
        im->PointIDList.count = 0;
        // The model's count follows the block's after each added image, so a block is ready for a
        // reader whatever number of images a test has added.
        m->ImageCount = w->ImageCount;
        return f;
    }

    /* A control point seen on the listed images at the given block pixels. */
    void control(int32_t id, double X, double Y, double Z, const std::vector<std::pair<int32_t, std::pair<double, double>>> &seen)
    {
        GroundPoint *gp = kpho_RefPointCreate(nullptr);
        gp->id = id;
        gp->GroundX = X;
        gp->GroundY = Y;
        gp->GroundZ = Z;
        gp->Xdefined = gp->Ydefined = gp->Zdefined = TRUE;
        gp->PointUsed = TRUE;
        for (const auto &s : seen) {
            ImagePoint *ip = kpho_ImgPointCreate(nullptr);
            // The first number of each entry is the image's place in the block's list, counted
            // from 0, and not its id. An image added first with id 7 is addressed here as 0, while
            // the image point stores the 7.
            Image_data *im = imageAt(w, s.first);
            ip->ImageIDNumber = im->id;
            ip->ImageX = s.second.first;
            ip->ImageY = s.second.second;
            ip->PointUsed = 1;
            // The list holds pointers, so the address of the pointer is passed. The same link is
            // also recorded from the other side, by adding the control point's id to the list of
            // its image.
            kdlm_Add(gp->ImagePoints, &ip, nullptr);
            kpho_AddToIdlist(&im->PointIDList, id);
        }
        kdlm_Add(w->GroundPoints, &gp, nullptr);
    }
};

/* Block pixel of a ground point in a vertical image (film = (col, row)
 * 0.01 mm from the centre, y up) at station (X, Y, Z), f = 150. */
std::pair<double, double> verticalPixel(double X, double Y, double Z, double gx, double gy, double gz)
{
    // The scale is film millimetres per ground unit at the height of the point. From 1500 over
    // ground at 0 it is 0.1, so a point 10 to the east lies 1 mm right of the centre, at column
    // 600. The station has to be above the point, and the result is not limited to the image's
    // 1000 pixels.
    double s = 150.0 / (Z - gz);
    double fx = s * (gx - X), fy = s * (gy - Y);
    return {(fx + 5.0) / 0.01, (5.0 - fy) / 0.01};
}

struct Images {
    TieMatchParameters p;
    TieMatchImage *images = nullptr;
    // The parameters start as zeros so that the destructor has a valid image count even when a
    // reader stops early. TieImagesFree needs both the array and that count, which is why the two
    // are kept together and released as a pair when a test leaves its scope.
    Images() { memset(&p, 0, sizeof p); }
    ~Images() { TieImagesFree(images, &p); }
};

std::string reportOf(Kerr_ErrorReport *err) { return reportText(err); }

/* ---- the matcher input of the exterior path ---- */

TEST(ReadCameraStruct, verticalImagesGiveFilmAffinesPositionsAnglesAndScale)
{
    std::string dir = folderMake("vertical");
    Model b;
    // The principal point is off centre in x and y by different amounts and with different signs,
    // so an exchanged axis or a wrong sign shows in the expected affine below.
    b.m->Cameras[0].XPrincipal = 0.02;
    b.m->Cameras[0].YPrincipal = -0.03;
    b.image(fileMake(dir + "/a.img"), 7, 1000.0, 2000.0, 1500.0, 90.0);
    b.image(fileMake(dir + "/b.img"), 9, 1600.0, 2000.0, 1500.0, -30.0);
    b.tie()->ExteriorAccuracy = 20;
    b.tie()->ImageLayerNumber = 0;
    Images r;
    Kerr_ErrorReport *err = nullptr;
    r.images = ReadCameraStruct(b.m, &r.p, &err);
    ASSERT_EQ(err, nullptr) << reportOf(err);
    ASSERT_EQ(r.p.ImageCount, 2);
    EXPECT_EQ(r.p.RotationCode, 2);
    EXPECT_FLOAT_EQ(r.p.ExteriorAccuracy, 0.2f);
    EXPECT_EQ(r.p.LayerIndex, 0) << "a layer number below 1 reads the first layer";
    EXPECT_EQ(r.images[0].ImageNumber, 7);
    EXPECT_EQ(r.images[1].BlockIndex, 1);
    EXPECT_STREQ(r.images[1].FileName, (dir + "/b.img").c_str());
    // Matcher pixels are block pixels plus one half, so half a pixel, 0.005 mm, comes off film x
    // and is added to film y. The principal point is then subtracted. The constants become -5 -
    // 0.005 - 0.02 = -5.025 and 5 + 0.005 + 0.03 = 5.035, while the four linear terms stay as they
    // were.
    const double want[6] = {-5.0 - (0.005 + 0.02), 0.01, 0.0, 5.0 - (-0.005 - 0.03), 0.0, -0.01};
    for (int k = 0; k < 6; k++) EXPECT_NEAR(r.images[0].Affine[k], want[k], 1e-12) << k;
    EXPECT_DOUBLE_EQ(r.images[1].Position[0], 1600.0);
    EXPECT_DOUBLE_EQ(r.images[0].Position[2], 1500.0);
    // Block angles are in degrees and matcher angles in radians. They are not folded into 0 to 2
    // pi at this stage: the second image keeps its negative angle, and EnsureExterCamera wraps it
    // later.
    EXPECT_NEAR(r.images[0].Position[5], PI / 2, 1e-12);
    EXPECT_NEAR(r.images[1].Position[5], -PI / 6, 1e-12);
    EXPECT_FLOAT_EQ(r.images[0].Scale, 10.0f) << "mean station height over the focal length";
    EXPECT_FLOAT_EQ(r.images[0].FocalLength, 150.0f);
}

TEST(ReadCameraStruct, feetAndTerrestrialAxesAndAGivenFlyingHeight)
{
    std::string dir = folderMake("feet");
    Model b;
    b.w->RefUnits = (char *)"feet";
    b.w->RefZunits = (char *)"feet";
    b.m->DirectionType = 1;
    b.m->RotationType = 1;
    b.m->FlyHeightValid = TRUE;
    b.m->AverageFlyHeight = 300.0;
    // The station heights of 30 and 40 feet are far from the given flying height of 300, so a
    // scale taken from the stations could not pass for one taken from the given height.
    b.image(fileMake(dir + "/a.img"), 1, 100.0, 200.0, 30.0);
    b.image(fileMake(dir + "/b.img"), 2, 150.0, 210.0, 40.0);
    Images r;
    Kerr_ErrorReport *err = nullptr;
    r.images = ReadCameraStruct(b.m, &r.p, &err);
    ASSERT_EQ(err, nullptr) << reportOf(err);
    EXPECT_EQ(r.p.RotationCode, 1);
    EXPECT_NEAR(r.images[1].Position[0], 150.0 * 0.3048, 1e-9);
    EXPECT_NEAR(r.images[1].Position[1], 40.0 * 0.3048, 1e-9) << "new Y is the old Z";
    EXPECT_NEAR(r.images[1].Position[2], -210.0 * 0.3048, 1e-9) << "new Z is minus the old Y";
    // 300 / 150 = 2. Had the height been converted from feet like the positions, the scale would
    // be 0.6096.
    EXPECT_FLOAT_EQ(r.images[0].Scale, 2.0f) << "the given height, unconverted";
}

/* ---- geographic blocks ---- */

const double DEG = PI / 180.0;

/* A block in degrees of longitude and latitude and metres of height on the
 * projection's spheroid. */
void geographicMake(Model &b, double *a, double *e2)
{
    b.w->RefUnits = (char *)"degrees";
    b.w->RefZunits = (char *)"meters";
    Kerr_ErrorReport *err = nullptr;
    b.w->ProParameters = kprj_ProParametersCreateByName("Geographic (Lat/Lon)", &err);
    // A fatal assertion in a helper leaves the helper and not the test. The callers therefore set
    // a and e2 to 0 beforehand, so these are defined whatever happens here.
    ASSERT_NE(b.w->ProParameters, nullptr) << reportOf(err);
    kerr_DeleteErrorReportEx(&err);
    *a = b.w->ProParameters->proSpheroid->a;
    *e2 = b.w->ProParameters->proSpheroid->eSquared;
}

/* East, north and up metres of a geographic point (radians, metres) in the
 * tangent plane at (lon0, lat0) on the spheroid: the point and the tangent
 * point in earth-centred axes, their difference on the local axes. */
void eastNorthUp(double lon0, double lat0, double lon, double lat, double h, double a, double e2, double out[3])
{
    // This is the standard conversion to earth-centred axes. N is the distance from the surface to
    // the polar axis along the normal, and the factor 1 - e2 on the third axis accounts for the
    // flattening. Angles are radians, and the height is measured along the normal.
    auto centred = [a, e2](double lo, double la, double height, double G[3]) {
        double N = a / sqrt(1.0 - e2 * sin(la) * sin(la));
        G[0] = (N + height) * cos(la) * cos(lo);
        G[1] = (N + height) * cos(la) * sin(lo);
        G[2] = (N * (1.0 - e2) + height) * sin(la);
    };
    double O[3], G[3];
    // The tangent point is taken at height 0, so the third output is measured from the spheroid's
    // surface. A point straight above it at height h comes out as (0, 0, h).
    centred(lon0, lat0, 0.0, O);
    centred(lon, lat, h, G);
    double d[3] = {G[0] - O[0], G[1] - O[1], G[2] - O[2]};
    // The three axes are orthogonal unit vectors, so the dot products below give plain metres
    // along each direction with no further scaling.
    const double east[3] = {-sin(lon0), cos(lon0), 0.0};
    const double north[3] = {-sin(lat0) * cos(lon0), -sin(lat0) * sin(lon0), cos(lat0)};
    const double up[3] = {cos(lat0) * cos(lon0), cos(lat0) * sin(lon0), sin(lat0)};
    out[0] = east[0] * d[0] + east[1] * d[1] + east[2] * d[2];
    out[1] = north[0] * d[0] + north[1] * d[1] + north[2] * d[2];
    out[2] = up[0] * d[0] + up[1] * d[1] + up[2] * d[2];
}

/* Control points at (lon0 +- dlon, lat0 +- dlat) degrees, seen from the
 * listed stations (tangent-plane metres at (lon0, lat0)) by vertical images. */
void controlsAround(Model &b, double lon0, double lat0, double a, double e2,
                    const std::vector<std::pair<int32_t, std::vector<double>>> &stations)
{
    // The signs place the points symmetrically around the centre, so their mean longitude and
    // latitude are exactly lon0 and lat0. The test that centres the plane on the control points
    // depends on this. The heights differ, so the points do not lie in one plane.
    const double corners[4][3] = {{-1, -1, 12.0}, {1, -1, 3.0}, {1, 1, 20.0}, {-1, 1, 7.0}};
    const double dlon = 0.0003, dlat = 0.0002;
    for (int k = 0; k < 4; k++) {
        double lon = lon0 + corners[k][0] * dlon, lat = lat0 + corners[k][1] * dlat, h = corners[k][2];
        double g[3];
        // The pixels are computed from tangent-plane metres, while the control point itself is
        // stored in degrees further down. A reader gets the stations back only when it carries the
        // ground points into the same plane.
        eastNorthUp(lon0 * DEG, lat0 * DEG, lon * DEG, lat * DEG, h, a, e2, g);
        std::vector<std::pair<int32_t, std::pair<double, double>>> seen;
        for (const auto &s : stations)
            seen.push_back({s.first, verticalPixel(s.second[0], s.second[1], s.second[2], g[0], g[1], g[2])});
        b.control(200 + k, lon, lat, h, seen);
    }
}

TEST(ReadCameraStruct, aGeographicBlockGoesToTheTangentPlaneAtTheMeanOfTheKnownStations)
{
    std::string dir = folderMake("topocentric");
    Model b;
    double a = 0, e2 = 0;
    geographicMake(b, &a, &e2);
    // The two known stations lie symmetrically about longitude 10, so their mean is the tangent
    // point. At this latitude 0.0004 degrees is about 31.5 m east or west of it.
    const double lon0 = 10.0, lat0 = 45.0, d = 0.0004, h = 1500.0;
    b.image(fileMake(dir + "/a.img"), 1, lon0 - d, lat0, h);
    b.image(fileMake(dir + "/b.img"), 2, lon0 + d, lat0, h);
    /* a station to be resected, with a position that must not count */
    Camera_Frame *c = b.image(fileMake(dir + "/c.img"), 3, 50.0, -20.0, 9999.0);
    // Unknown position elements exclude this station from the mean. If it counted, the centre
    // would move to longitude (10 + 10 + 50) / 3 = 23.3 and latitude (45 + 45 - 20) / 3 = 23.3,
    // and none of the positions below would agree.
    for (int k = 0; k < 3; k++) c->Status[k] = EXTERIOR_STATUS_UNKNOWN;
    const std::vector<double> truth = {4.0, -7.5, 1480.0};
    controlsAround(b, lon0, lat0, a, e2, {{2, truth}});

    Images r;
    Kerr_ErrorReport *err = nullptr;
    r.images = ReadCameraStruct(b.m, &r.p, &err);
    ASSERT_EQ(err, nullptr) << reportOf(err);
    ASSERT_EQ(r.p.ImageCount, 3);
    /* stations on the centre's parallel, d east and west of it:
     * east (N + h) cos(lat) sin(d), north (N + h) sin(lat) cos(lat) (1 - cos d),
     * up h + (N + h) cos^2(lat) (cos d - 1) */
    double phi = lat0 * DEG, dl = d * DEG;
    double N = a / sqrt(1.0 - e2 * sin(phi) * sin(phi));
    // Both stations lie on a parallel, which bends away from the east axis of the plane. At this
    // distance the bend gives a north value of about 0.08 mm and lowers the height by the same
    // amount. That is well above the tolerance of 1e-6, so a flat-earth conversion would fail.
    double east = (N + h) * cos(phi) * sin(dl), north = (N + h) * sin(phi) * cos(phi) * (1.0 - cos(dl)),
           up = h + (N + h) * cos(phi) * cos(phi) * (cos(dl) - 1.0);
    EXPECT_NEAR(r.images[0].Position[0], -east, 1e-6);
    EXPECT_NEAR(r.images[1].Position[0], east, 1e-6);
    for (int i = 0; i < 2; i++) {
        EXPECT_NEAR(r.images[i].Position[1], north, 1e-6) << i;
        EXPECT_NEAR(r.images[i].Position[2], up, 1e-6) << i;
    }
    // This guards the test itself: the stations must lie clearly apart, or the symmetric checks
    // above would hold for almost any conversion.
    EXPECT_GT(east, 20.0);
    EXPECT_LT(up, h) << "the earth curves away below the tangent plane";
    /* the unknown station comes from its control points in the same plane */
    for (int k = 0; k < 3; k++) EXPECT_NEAR(r.images[2].Position[k], truth[(size_t)k], 1e-3) << k;
    // The mean height includes the resected station, so the scale has to be computed after the
    // resection: (1500 + 1500 + 1480) / 3 / 150 is about 9.956.
    EXPECT_NEAR(r.images[0].Scale, (2.0 * up + truth[2]) / 3.0 / 150.0, 1e-3);
}

TEST(ReadCameraStruct, withoutAKnownStationTheTangentPlaneCentresOnTheControlPoints)
{
    std::string dir = folderMake("gcpcentre");
    for (bool controls : {true, false}) {
        Model b;
        double a = 0, e2 = 0;
        geographicMake(b, &a, &e2);
        const double lon0 = -71.5, lat0 = 42.25;
        const std::vector<double> truth[2] = {{-6.0, 3.0, 1500.0}, {9.0, -4.0, 1490.0}};
        for (int i = 0; i < 2; i++) {
            // The stored position of zeros is marked unknown for both images, so the block offers
            // no station to centre on. The plane then has to come from the control points, or the
            // reading fails when there are none.
            Camera_Frame *f = b.image(fileMake(dir + "/" + std::to_string(i) + ".img"), i + 1, 0.0, 0.0, 0.0);
            for (int k = 0; k < 3; k++) f->Status[k] = EXTERIOR_STATUS_UNKNOWN;
        }
        if (controls) {
            controlsAround(b, lon0, lat0, a, e2, {{0, truth[0]}, {1, truth[1]}});
            /* a point not fully defined, far off: no part of the centre */
            GroundPoint *gp = kpho_RefPointCreate(nullptr);
            // With this point counted, the centre would move by 3 / 5 = 0.6 degrees of longitude
            // and 2 / 5 = 0.4 degrees of latitude, and the stations would miss by many kilometres.
            // Its undefined height is what keeps it out.
            gp->id = 900;
            gp->GroundX = lon0 + 3.0;
            gp->GroundY = lat0 + 2.0;
            gp->Xdefined = gp->Ydefined = TRUE;
            gp->Zdefined = FALSE;
            kdlm_Add(b.w->GroundPoints, &gp, nullptr);
        }
        Images r;
        Kerr_ErrorReport *err = nullptr;
        r.images = ReadCameraStruct(b.m, &r.p, &err);
        if (!controls) {
            ASSERT_NE(err, nullptr);
            EXPECT_STREQ(kerr_ErrorReportText(err), "There is no initial exterior information or GCPs!");
            kerr_DeleteErrorReportEx(&err);
            continue;
        }
        ASSERT_EQ(err, nullptr) << reportOf(err);
        for (int i = 0; i < 2; i++)
            for (int k = 0; k < 3; k++)
                EXPECT_NEAR(r.images[i].Position[k], truth[i][(size_t)k], 1e-3) << i << " " << k;
    }
}

TEST(ReadCameraStruct, aTerrestrialGeographicBlockStaysInRadiansWithItsAxesExchanged)
{
    std::string dir = folderMake("terrestrialgeo");
    Model b;
    double a = 0, e2 = 0;
    geographicMake(b, &a, &e2);
    // The direction type alone separates this block from the geographic ones above. No tangent
    // plane is used: longitude and latitude are only converted to radians, and the axes are
    // exchanged as in the block in feet, so (longitude, latitude, height) becomes (longitude,
    // height, -latitude).
    b.m->DirectionType = 1;
    b.image(fileMake(dir + "/a.img"), 1, 10.0, 45.0, 300.0);
    b.image(fileMake(dir + "/b.img"), 2, 10.5, 44.0, 320.0);
    Images r;
    Kerr_ErrorReport *err = nullptr;
    r.images = ReadCameraStruct(b.m, &r.p, &err);
    ASSERT_EQ(err, nullptr) << reportOf(err);
    EXPECT_NEAR(r.images[1].Position[0], 10.5 * DEG, 1e-12);
    EXPECT_NEAR(r.images[1].Position[1], 320.0, 1e-12) << "new Y is the old Z";
    EXPECT_NEAR(r.images[1].Position[2], -44.0 * DEG, 1e-12) << "new Z is minus the old Y";
}

TEST(ReadCameraStruct, rotationCodeOfEveryRotationType)
{
    std::string dir = folderMake("codes");
    // The three rotation types map to the codes in reverse order: 0 to 2, 1 to 1 and 2 to 0.
    const int32_t expected[3] = {2, 1, 0};
    for (int32_t type = 0; type < 3; type++) {
        Model b;
        b.m->RotationType = type;
        b.image(fileMake(dir + "/a.img"), 1, 0.0, 0.0, 1000.0);
        b.image(fileMake(dir + "/b.img"), 2, 500.0, 0.0, 1000.0);
        Images r;
        Kerr_ErrorReport *err = nullptr;
        r.images = ReadCameraStruct(b.m, &r.p, &err);
        EXPECT_EQ(err, nullptr) << reportOf(err);
        kerr_DeleteErrorReportEx(&err);
        EXPECT_EQ(r.p.RotationCode, expected[type]) << type;
    }
}

/* The control points' block pixels go to film through FilmAffine after the
 * half-pixel shift to matcher pixels; unshifted, the resected station is
 * about 0.05 off in X and Y here. */
TEST(ReadCameraStruct, unknownStationsAreResectedFromTwoControlPointsAndRefusedWithOne)
{
    std::string dir = folderMake("resect");
    for (int32_t points : {2, 3, 1}) {
        Model b;
        // The flying height is given because the second station's stored height of 0 is not
        // usable, and taking it into a mean with the first one's 1500 would give 750.
        b.m->FlyHeightValid = TRUE;
        b.m->AverageFlyHeight = 1500.0;
        b.image(fileMake(dir + "/a.img"), 1, 1000.0, 2000.0, 1500.0);
        Camera_Frame *f = b.image(fileMake(dir + "/b.img"), 2, 0.0, 0.0, 0.0);
        // Here the angles are unknown as well as the position, unlike in the geographic tests. Two
        // control points bring four film coordinates, as many as the values checked below: X, Y, Z
        // and the third angle.
        for (int k = 0; k < 6; k++) f->Status[k] = EXTERIOR_STATUS_UNKNOWN;
        const double truth[3] = {1400.0, 2050.0, 1500.0};
        const double ground[3][3] = {{1350.0, 2000.0, 12.0}, {1460.0, 2110.0, 3.0}, {1420.0, 1990.0, 20.0}};
        for (int32_t k = 0; k < points; k++)
            b.control(100 + k, ground[k][0], ground[k][1], ground[k][2],
                      {{1, verticalPixel(truth[0], truth[1], truth[2], ground[k][0], ground[k][1], ground[k][2])}});
        Images r;
        Kerr_ErrorReport *err = nullptr;
        r.images = ReadCameraStruct(b.m, &r.p, &err);
        if (points == 1) {
            ASSERT_NE(err, nullptr);
            EXPECT_STREQ(kerr_ErrorReportText(err),
                         ("Not enough points for orientation parameter estimation with " + dir + "/b.img!").c_str());
            EXPECT_EQ(r.p.ImageCount, 2) << "the array built so far comes back to be freed";
            kerr_DeleteErrorReportEx(&err);
            continue;
        }
        ASSERT_EQ(err, nullptr) << reportOf(err);
        for (int k = 0; k < 3; k++) EXPECT_NEAR(r.images[1].Position[k], truth[k], 1e-3) << points << " " << k;
        // The angle may come back just below 2 pi as well as near 0. The remainder folds both onto
        // a small value around zero, so 2 pi - 1e-9 counts as -1e-9.
        EXPECT_NEAR(std::remainder(r.images[1].Position[5], 2 * PI), 0.0, 1e-6);
        EXPECT_DOUBLE_EQ(r.images[0].Position[0], 1000.0) << "a known station is kept";
    }
}

TEST(ReadCameraStruct, everyFailureText)
{
    std::string dir = folderMake("failures");
    struct Case {
        const char *what;
        // The cases use plain function pointers, so the lambdas cannot capture anything. The
        // folder is handed in as an argument for the one case that removes a file.
        void (*spoil)(Model &, const std::string &);
        std::string text;
    };
    const Case cases[] = {
        {"no frame", [](Model &b, const std::string &) { imageAt(b.w, 1)->FrameInfo = nullptr; },
         "There is no image information yet!"},
        {"no interior", [](Model &b, const std::string &) { ((Camera_Frame *)imageAt(b.w, 1)->FrameInfo)->InteriorSolution = FALSE; },
         "There is no interior orientation yet!"},
        {"camera outside the list", [](Model &b, const std::string &) { ((Camera_Frame *)imageAt(b.w, 1)->FrameInfo)->CameraIndex = 5; },
         "There is no interior orientation yet!"},
        {"focal length 0", [](Model &b, const std::string &) { b.m->Cameras[0].FocalLength = 0.0; },
         "There is no interior orientation yet!"},
        {"no affine",
         [](Model &b, const std::string &) {
             Camera_Frame *f = (Camera_Frame *)imageAt(b.w, 1)->FrameInfo;
             kfga_PolynomialPrivateDelete(f->ImageToFilm, nullptr);
             // The pointer is cleared after the release, so that the reader sees a missing affine
             // and the model's destruction does not meet a dangling one.
             f->ImageToFilm = nullptr;
         },
         "There is no interior orientation yet!"},
        {"missing file", [](Model &b, const std::string &d) { remove((d + "/b.img").c_str()); },
         "Image " + dir + "/b.img does not exist!"},
        {"one image", [](Model &b, const std::string &) { imageAt(b.w, 1)->ImageIsOnline = FALSE; },
         "Less than 2 images on line or active for Autotie!"},
        {"inactive", [](Model &b, const std::string &) {
             imageAt(b.w, 1)->ImageActive = FALSE;
             // The inactive flag is set together with this usage setting. The image is still on
             // line, so the pair decides whether it counts, and one usable image is left.
             b.tie()->ImageUsage = 1;
         },
         "Less than 2 images on line or active for Autotie!"},
        {"no height", [](Model &b, const std::string &) {
             // Both stations get height 0 because the block has no given flying height and falls
             // back on the stations. With one of them left at 1000, their mean would still be
             // above zero.
             for (int i = 0; i < 2; i++) ((Camera_Frame *)imageAt(b.w, i)->FrameInfo)->InitExterior[2] = 0.0;
         },
         "No average flight height available for exterior orientation estimation!!"},
        {"bad unit", [](Model &b, const std::string &) { b.w->RefUnits = (char *)"cubits"; },
         "kprj_PointsConvertByUnitName failed"},
    };
    for (const Case &c : cases) {
        Model b;
        // The files are written anew in each pass, since the missing-file case removes one of them
        // and the cases after it need both.
        b.image(fileMake(dir + "/a.img"), 1, 0.0, 0.0, 1000.0);
        Camera_Frame *second = b.image(fileMake(dir + "/b.img"), 2, 500.0, 0.0, 1000.0);
        c.spoil(b, dir);
        Images r;
        Kerr_ErrorReport *err = nullptr;
        r.images = ReadCameraStruct(b.m, &r.p, &err);
        ASSERT_NE(err, nullptr) << c.what;
        EXPECT_EQ(std::string(kerr_ErrorReportText(err)), c.text) << c.what;
        EXPECT_EQ(kerr_ErrorReportSeverity(err), 2) << c.what;
        EXPECT_STREQ(kerr_ErrorReportFunction(err), "ReadCameraStruct") << c.what;
        // With too few images no array comes back and the count is 0, so the cleanup has nothing
        // to walk through. Other failures can return a partly built array with its count, as the
        // resection test checks.
        if (c.text.rfind("Less than", 0) == 0) {
            EXPECT_EQ(r.images, nullptr);
            EXPECT_EQ(r.p.ImageCount, 0);
        }
        // A file that is not found also changes the block: the reader takes the image off line and
        // clears its pyramid flag, so later runs see it as unavailable.
        if (std::string(c.what) == "missing file") {
            EXPECT_EQ(imageAt(b.w, 1)->ImageIsOnline, 0);
            EXPECT_EQ(imageAt(b.w, 1)->PyramidExist, 0);
        }
        // This case cut the link from the image to its frame, so the block no longer leads to the
        // frame and the test releases it by the pointer it kept.
        if (std::string(c.what) == "no frame") localCameraFrameInfoDelete(second);
        kerr_DeleteErrorReportEx(&err);
    }
}

TEST(ReadCameraStruct, aProjectionThatCannotBePreparedAndAnUnsolvableResection)
{
    std::string dir = folderMake("rarer");
    {
        /* geographic, but without a spheroid */
        Model b;
        b.w->RefUnits = (char *)"degrees";
        // Projection parameters are made without a named projection and get no spheroid, while the
        // unit is degrees. The reading therefore reaches the step that prepares the projection and
        // fails there, before any image array is returned.
        b.w->ProParameters = kprj_ProParametersCreate(nullptr);
        ASSERT_NE(b.w->ProParameters, nullptr);
        b.image(fileMake(dir + "/a.img"), 1, 10.0, 45.0, 1000.0);
        b.image(fileMake(dir + "/b.img"), 2, 10.001, 45.0, 1000.0);
        Images r;
        Kerr_ErrorReport *err = nullptr;
        r.images = ReadCameraStruct(b.m, &r.p, &err);
        ASSERT_NE(err, nullptr);
        EXPECT_STREQ(kerr_ErrorReportText(err), "kprj_ProjectionInit failed");
        EXPECT_EQ(kerr_ErrorReportSeverity(err), 2);
        EXPECT_NE(kerr_ErrorReportPrevious(err), nullptr) << "the projection's own report below";
        EXPECT_EQ(r.images, nullptr);
        kerr_DeleteErrorReportEx(&err);
    }
    {
        /* both control points on one film point: no orientation */
        Model b;
        b.m->FlyHeightValid = TRUE;
        b.m->AverageFlyHeight = 1500.0;
        b.image(fileMake(dir + "/a.img"), 1, 1000.0, 2000.0, 1500.0);
        Camera_Frame *f = b.image(fileMake(dir + "/b.img"), 2, 0.0, 0.0, 0.0);
        for (int k = 0; k < 6; k++) f->Status[k] = EXTERIOR_STATUS_UNKNOWN;
        // The two ground points are about 156 m apart but share one film position. The film
        // distance is 0, so neither a scale nor a direction follows from the pair, although the
        // number of points is sufficient.
        b.control(100, 1350.0, 2000.0, 12.0, {{1, {400.0, 300.0}}});
        b.control(101, 1460.0, 2110.0, 3.0, {{1, {400.0, 300.0}}});
        Images r;
        Kerr_ErrorReport *err = nullptr;
        r.images = ReadCameraStruct(b.m, &r.p, &err);
        ASSERT_NE(err, nullptr);
        EXPECT_EQ(std::string(kerr_ErrorReportText(err)),
                  "Exterior orientation estimation can not be solved with " + dir + "/b.img!");
        EXPECT_STREQ(kerr_ErrorReportFunction(err), "ReadCameraStruct");
        EXPECT_EQ(r.p.ImageCount, 2) << "the array built so far comes back to be freed";
        kerr_DeleteErrorReportEx(&err);
    }
}

/* ---- the tie-point path ---- */

TEST(ReadTiePointStruct, measuredTiesInListOrderAndTheInvertedAffine)
{
    std::string dir = folderMake("ties");
    Model b;
    // This type starts from measured ties and not from exterior orientations, which is why the
    // stations can be left at zero and no flying height is given. The ties are the block's ground
    // points seen on both images.
    b.tie()->InitType = 1;
    b.image(fileMake(dir + "/a.img"), 1, 0, 0, 0);
    b.image(fileMake(dir + "/b.img"), 2, 0, 0, 0);
    b.control(31, 0, 0, 0, {{0, {10.0, 20.0}}, {1, {15.0, 25.0}}});
    b.control(32, 0, 0, 0, {{0, {110.0, 120.0}}, {1, {115.0, 125.0}}});
    b.control(33, 0, 0, 0, {{0, {210.0, 220.0}}, {1, {215.0, 225.0}}});
    Images r;
    Kerr_ErrorReport *err = nullptr;
    r.images = ReadTiePointStruct(b.m, &r.p, &err);
    ASSERT_EQ(err, nullptr) << reportOf(err);
    ASSERT_EQ(r.p.ImageCount, 2);
    EXPECT_EQ(r.p.InitType, 1);
    EXPECT_EQ(r.images[1].MatchCount[0], 3);
    EXPECT_EQ(r.images[1].PointIds[2], 33);
    // Coordinates are stored as x, y pairs in the order of the list, so tie k has its x at 2k and
    // its y at 2k + 1. Index 2 is the x of the second tie and index 3 its y. The block pixels come
    // through without the half-pixel shift.
    EXPECT_DOUBLE_EQ(r.images[1].TieCoordinates[2], 115.0);
    EXPECT_DOUBLE_EQ(r.images[1].MeasuredTies[3], 125.0);
    /* film (0, 0) is pixel (500, 500) */
    EXPECT_NEAR(r.images[0].Affine[0], 500.0, 1e-9);
    EXPECT_NEAR(r.images[0].Affine[3], 500.0, 1e-9);
    // On this path the affine runs from film to pixel, the opposite of the exterior path. Film
    // 0.01 mm per pixel turns into 100 pixels per mm, and column = 500 + 100 * film x.
    EXPECT_NEAR(r.images[0].Affine[1], 100.0, 1e-9);
}

TEST(ReadTiePointStruct, failureTexts)
{
    std::string dir = folderMake("tiefail");
    // Pass 0 leaves out the second tie, 1 removes a file, 2 takes one image off line and 3 makes
    // the affine singular. The expected texts are indexed by the same number.
    for (int c = 0; c < 4; c++) {
        Model b;
        b.tie()->InitType = 1;
        b.image(fileMake(dir + "/a.img"), 1, 0, 0, 0);
        Camera_Frame *second = b.image(fileMake(dir + "/b.img"), 2, 0, 0, 0);
        b.control(31, 0, 0, 0, {{0, {10.0, 20.0}}, {1, {15.0, 25.0}}});
        if (c != 0) b.control(32, 0, 0, 0, {{0, {110.0, 120.0}}, {1, {115.0, 125.0}}});
        if (c == 2) imageAt(b.w, 0)->ImageIsOnline = FALSE;
        if (c == 1) remove((dir + "/b.img").c_str());
        if (c == 3) {
            /* pixels along one film line: no inverse */
            kfga_PolynomialPrivateDelete(second->ImageToFilm, nullptr);
            // Both film coordinates depend on the pixel through the same combination, 0.01 * x +
            // 0.02 * y. The determinant 0.01 * 0.02 - 0.02 * 0.01 is 0, so many pixels share a
            // film point.
            second->ImageToFilm = affine(-5.0, 0.01, 0.02, 5.0, 0.01, 0.02);
        }
        Images r;
        Kerr_ErrorReport *err = nullptr;
        r.images = ReadTiePointStruct(b.m, &r.p, &err);
        ASSERT_NE(err, nullptr);
        const std::string texts[4] = {"Not enough tie point for " + dir + "/a.img!",
                                      "Image " + dir + "/b.img does not exist!",
                                      "Less than 2 images active or selected for autotie.",
                                      "Cannot inverse the affine transformation from image to film"};
        EXPECT_EQ(std::string(kerr_ErrorReportText(err)), texts[c]);
        kerr_DeleteErrorReportEx(&err);
        if (c == 1) fileMake(dir + "/b.img");
    }
}

/* ---- orientation and overlap ---- */

/* Two vertical images at image scale over flat ground: stations (dx, dy) mm
 * apart at the height of the focal length, 1000 x 1000 pixels of 0.01 mm. */
void pairMake(Images &r, double dx, double dy, float accuracy)
{
    r.p.ImageCount = 2;
    r.p.RotationCode = 2;
    r.p.ExteriorAccuracy = accuracy;
    // The array comes from the host's heap because the Images object releases it through
    // TieImagesFree. Clearing it leaves the buffers that a test does not fill as null pointers.
    r.images = (TieMatchImage *)kmsc_HeapMalloc(2 * sizeof(TieMatchImage));
    memset(r.images, 0, 2 * sizeof(TieMatchImage));
    for (int i = 0; i < 2; i++) {
        TieMatchImage *t = &r.images[i];
        t->FileName = heapString(i ? "b.img" : "a.img");
        t->Rows = t->Columns = 1000;
        t->FocalLength = 150.0f;
        const double a[6] = {-5.0, 0.01, 0.0, 5.0, 0.0, -0.01};
        memcpy(t->Affine, a, sizeof a);
        t->Position[0] = i ? dx : 0.0;
        t->Position[1] = i ? dy : 0.0;
        // The height equals the focal length, so one millimetre on film is one unit on the ground.
        // Ground and film coordinates then differ only by the station's shift, which keeps the
        // expected values simple.
        t->Position[2] = 150.0;
        for (int j = 0; j < 4; j++) t->Neighbour[j] = -1;
    }
    // Only image 0 has a neighbour, in its first slot. The slots at -1 are empty, and
    // OverlapCamera is expected to leave their windows untouched.
    r.images[0].Neighbour[0] = 1;
}

TEST(OverlapCamera, pairAffineTakesAPixelToTheNeighboursPixelOfTheSameGroundPoint)
{
    Images r;
    pairMake(r, 2.3, -1.1, 0.1f);
    Kerr_ErrorReport *err = nullptr;
    OverlapCamera(r.images, &r.p, &err);
    ASSERT_EQ(err, nullptr) << reportOf(err);
    const double *h = r.images[0].PairAffine[0];
    for (double x : {0.0, 137.0, 999.5})
        for (double y : {0.0, 512.25, 1000.0}) {
            /* ground at Z = 0 under pixel (x, y) of image 0, seen from image 1 */
            double gx = -5.0 + 0.01 * x, gy = 5.0 - 0.01 * y;
            double col = (gx - 2.3 + 5.0) / 0.01, row = (5.0 - (gy + 1.1)) / 0.01;
            EXPECT_NEAR(h[0] + h[1] * x + h[2] * y, col, 1e-6);
            EXPECT_NEAR(h[3] + h[4] * x + h[5] * y, row, 1e-6);
        }
}

TEST(OverlapCamera, windowsPercentagesAndRejections)
{
    struct Case {
        double dx;
        // The window holds the first and last row and then the first and last column, cut to the
        // image. The shift is along x, so the rows span the full 0 to 1000 in each case and the
        // column pair varies.
        int32_t window[4];
        int32_t percent;
        int16_t neighbour;
    } cases[] = {
        /* image 1's corners at columns 603..1603, widened by 50 each side */
        {6.0333, {0, 1000, 553, 1000}, 37, 1},
        /* columns 953..1953 widened to 903: a tenth of the width */
        {9.5333, {0, 1000, 903, 1000}, 8, -3},
        /* entirely outside: a zero-width range */
        {20.0, {0, 1000, 1000, 1000}, 0, -3},
        {-3.0333, {0, 1000, 0, 746}, 62, 1},
    };
    for (const Case &c : cases) {
        Images r;
        pairMake(r, c.dx, 0.0, 0.1f);
        Kerr_ErrorReport *err = nullptr;
        OverlapCamera(r.images, &r.p, &err);
        ASSERT_EQ(err, nullptr) << reportOf(err);
        for (int k = 0; k < 4; k++) EXPECT_EQ(r.images[0].Window[0][k], c.window[k]) << c.dx << " " << k;
        // The expected percentages agree with the window's share of the image divided by 1.2, cut
        // to a whole number: 447 of 1000 columns give 44.7 / 1.2 = 37.25 and so 37, and 746
        // columns give 62.
        EXPECT_EQ(r.images[0].OverlapPercent[0], c.percent) << c.dx;
        // A neighbour whose overlap is too small is replaced by -3, which differs from the -1 of
        // an empty slot. The second case is just below the limit: its window is 97 columns wide,
        // and a tenth of the width is 100.
        EXPECT_EQ(r.images[0].Neighbour[0], c.neighbour) << c.dx;
        EXPECT_EQ(r.images[1].Window[0][1], 0) << "an empty slot is left alone";
    }
}

TEST(OverlapCamera, aSingularRayMatrixNamesTheImage)
{
    Images r;
    pairMake(r, 3.0, 0.0, 0.1f);
    // With focal length 0 the film rays lose their third component, so the matrix built from them
    // cannot be inverted. The report has to name the image, since the user can correct that
    // image's initial values.
    r.images[0].FocalLength = 0.0f;
    Kerr_ErrorReport *err = nullptr;
    OverlapCamera(r.images, &r.p, &err);
    ASSERT_NE(err, nullptr);
    EXPECT_STREQ(kerr_ErrorReportText(err), "kpho_Com_Reverse3 failed, initial value of image a.img might be wrong!");
    kerr_DeleteErrorReportEx(&err);
}

TEST(EnsureExterCamera, scalesPositionsAndWrapsAnglesOnce)
{
    const struct {
        // The table covers a negative angle, one above a full turn, two inside the range and one
        // above two turns. 13 - 2 pi is about 6.717, still more than 2 pi, which fixes that a
        // single turn is taken off and the function does not loop.
        double angle, wrapped;
    } table[] = {{-0.5, 2 * PI - 0.5}, {7.0, 7.0 - 2 * PI}, {13.0, 13.0 - 2 * PI}, {1.0, 1.0}, {0.0, 0.0}};
    for (const auto &c : table) {
        Images r;
        pairMake(r, 3.0, 0.0, 0.1f);
        r.images[0].Scale = 4.0f;
        r.images[1].Scale = 4.0f;
        r.images[0].Position[0] = 8.0;
        for (int k = 3; k < 6; k++) r.images[0].Position[k] = c.angle;
        r.images[0].Affine[1] = 0.0;
        r.images[0].Affine[4] = -0.01; /* pixel x along film -y: a quarter turn */
        // The error pointer starts as a value that is neither null nor a report, so the check for
        // null proves that the function sets it on success as well. It must not be read or deleted
        // before the call.
        Kerr_ErrorReport *err = (Kerr_ErrorReport *)1;
        EnsureExterCamera(r.images, &r.p, &err);
        EXPECT_EQ(err, nullptr);
        EXPECT_DOUBLE_EQ(r.images[0].Position[0], 2.0);
        EXPECT_DOUBLE_EQ(r.images[0].Position[2], 150.0 / 4.0);
        for (int k = 3; k < 6; k++) EXPECT_NEAR(r.images[0].Position[k], c.wrapped, 1e-12) << c.angle;
        // The rotation of the pixel axes is the third angle less the direction of pixel x on film,
        // here a quarter turn. For angle 1 this is 1 - 1.571 = -0.571, which is lifted by 2 pi to
        // about 5.712.
        double rotation = c.wrapped - atan2(0.01, 0.0);
        if (rotation < 0) rotation += 2 * PI;
        EXPECT_NEAR(r.images[0].Rotation, rotation, 1e-12) << c.angle;
    }
}

/* ---- grouping and warnings ---- */

struct Matched {
    // Features with the same point number on different images belong to one tie. Numbers run from
    // 1 to the count of unique points, and 0 stands for a feature without a tie.
    int32_t point;
    float x, y;
    // This is the feature's partner in the image of the first neighbour slot, counted from 1; 0
    // means no match there. The weak-pair warnings count these entries, whereas the grouping goes
    // by the point number.
    int32_t match0 = 0;
};

/* A matcher array of hand-made results: per image its level-0 features. */
TieMatchImage *matcherArray(const std::vector<std::vector<Matched>> &perImage, TieMatchParameters &p)
{
    size_t n = perImage.size();
    TieMatchImage *images = (TieMatchImage *)kmsc_HeapMalloc(n * sizeof(TieMatchImage));
    memset(images, 0, n * sizeof(TieMatchImage));
    p.ImageCount = (int16_t)n;
    p.LevelCount = 3;
    for (size_t i = 0; i < n; i++) {
        TieMatchImage *t = &images[i];
        std::string name = "/data/block/img" + std::to_string(i) + ".tif";
        t->FileName = heapString(name.c_str());
        // The block index is kept apart from the array index by adding 20, so that a grouping that
        // stored the array index would show at once in the expected observations.
        t->BlockIndex = 20 + (int32_t)i;
        for (int j = 0; j < 4; j++) t->Neighbour[j] = -1;
        size_t k = perImage[i].size();
        t->FeatureCount[0] = (int32_t)k;
        // Features are counted from 1 and entry 0 is left unused, hence the extra element here and
        // in the point numbers. It also means that an image without features still gets real
        // buffers.
        t->Features[0] = (TieFeature *)kmsc_HeapMalloc((k + 1) * sizeof(TieFeature));
        memset(t->Features[0], 0, (k + 1) * sizeof(TieFeature));
        t->PointIds = (int32_t *)kmsc_HeapMalloc((k + 1) * sizeof(int32_t));
        t->PointIds[0] = 0;
        for (size_t b = 0; b < k; b++) {
            t->Features[0][b + 1].X = perImage[i][b].x;
            t->Features[0][b + 1].Y = perImage[i][b].y;
            t->Features[0][b + 1].Match[0] = perImage[i][b].match0;
            t->PointIds[b + 1] = perImage[i][b].point;
        }
    }
    return images;
}

struct Observation {
    int32_t image;
    float x, y;
};

TEST(SetResultAndWarning, groupsObservationsByPointInImageOrder)
{
    struct Case {
        const char *what;
        std::vector<std::vector<Matched>> images;
        // The observation count limits what the grouping may store and need not equal the result.
        // In the first case it is 6 but 5 are kept, because the point seen only on the last image
        // forms no group. In the last case it is 3 and cuts the second group to one observation.
        int32_t observations, points;
        std::vector<std::vector<Observation>> groups;
    } cases[] = {
        {"a point on images 0, 2 and 3; one only on the last image; one on 1 and 2",
         {{{1, 10.5f, 20.5f}},
          {{3, 1.5f, 2.5f}},
          {{3, 4.5f, 5.5f}, {1, 30.5f, 40.5f}},
          {{2, 7.5f, 8.5f}, {1, 50.5f, 60.5f}}},
         6, 3,
         {{{20, 10.0f, 20.0f}, {22, 30.0f, 40.0f}, {23, 50.0f, 60.0f}}, {{21, 1.0f, 2.0f}, {22, 4.0f, 5.0f}}}},
        {"a point only on its first image is a group of one",
         {{{1, 0.5f, 0.5f}, {2, 1.5f, 1.5f}}, {{2, 2.5f, 2.5f}}},
         3, 2,
         {{{20, 0.0f, 0.0f}}, {{20, 1.0f, 1.0f}, {21, 2.0f, 2.0f}}}},
        {"numbers outside the range and repeats in one image are skipped, the first kept",
         {{{1, 0.5f, 0.5f}, {9, 3.5f, 3.5f}, {1, 4.5f, 4.5f}, {-2, 1.0f, 1.0f}}, {{1, 2.5f, 2.5f}, {1, 5.5f, 5.5f}}},
         6, 2,
         {{{20, 0.0f, 0.0f}, {21, 2.0f, 2.0f}}}},
        {"counts smaller than the numbering cut the result",
         {{{1, 0.5f, 0.5f}, {2, 1.5f, 1.5f}}, {{1, 2.5f, 2.5f}, {2, 3.5f, 3.5f}}},
         3, 2,
         {{{20, 0.0f, 0.0f}, {21, 2.0f, 2.0f}}, {{20, 1.0f, 1.0f}}}},
    };
    for (const Case &c : cases) {
        Model b;
        TieMatchParameters p;
        memset(&p, 0, sizeof p);
        TieMatchImage *images = matcherArray(c.images, p);
        p.ObservationCount = c.observations;
        p.UniquePointCount = c.points;
        Kerr_ErrorReport *err = nullptr;
        SetResultAndWarning(b.m, images, &p, &err);
        ASSERT_EQ(err, nullptr) << c.what << reportOf(err);
        int32_t total = 0;
        for (const auto &g : c.groups) total += (int32_t)g.size();
        ASSERT_EQ(b.m->UniqueTiePts, (int32_t)c.groups.size()) << c.what;
        ASSERT_EQ(b.m->AutoTiePts, total) << c.what;
        // The index has one entry more than there are points. Group u runs from entry u up to, but
        // not including, entry u + 1, so the last entry equals the number of observations.
        EXPECT_EQ(b.m->UniqueTieIndex[b.m->UniqueTiePts], total) << c.what;
        for (size_t u = 0; u < c.groups.size(); u++) {
            int32_t first = b.m->UniqueTieIndex[u];
            ASSERT_EQ(b.m->UniqueTieIndex[u + 1] - first, (int32_t)c.groups[u].size()) << c.what << " point " << u;
            for (size_t k = 0; k < c.groups[u].size(); k++) {
                const AutoTieCoord &o = b.m->AutoTieCoords[first + (int32_t)k];
                EXPECT_EQ(o.Image, c.groups[u][k].image) << c.what;
                // The expected coordinates are half a pixel below the matcher's, which undoes the
                // shift made on reading: 10.5 becomes 10.
                EXPECT_FLOAT_EQ(o.X, c.groups[u][k].x) << c.what;
                EXPECT_FLOAT_EQ(o.Y, c.groups[u][k].y) << c.what;
            }
        }
        for (int32_t i = 0; i < p.ImageCount; i++) {
            // The call itself releases each image's name, features and point numbers and clears
            // the pointers, but leaves the array. TieImagesFree can therefore still be called
            // afterwards, and has to be.
            EXPECT_EQ(images[i].FileName, nullptr);
            EXPECT_EQ(images[i].Features[0], nullptr);
            EXPECT_EQ(images[i].PointIds, nullptr);
        }
        TieImagesFree(images, &p);
    }
}

TEST(SetResultAndWarning, noPointsIsAFailure)
{
    Model b;
    TieMatchParameters p;
    memset(&p, 0, sizeof p);
    TieMatchImage *images = matcherArray({{}, {}}, p);
    Kerr_ErrorReport *err = nullptr;
    SetResultAndWarning(b.m, images, &p, &err);
    ASSERT_NE(err, nullptr);
    EXPECT_STREQ(kerr_ErrorReportText(err), "No tie points automatically generated!");
    kerr_DeleteErrorReportEx(&err);
    TieImagesFree(images, &p);
}

std::string textOf(Model &b)
{
    char *t = koml_TextGetString(b.m->TextReport.textarea, nullptr);
    std::string s = t ? t : "";
    // The text widget returns a string of its own that the caller has to release, so it is copied
    // first. A null result is treated as empty text.
    kmsc_HeapFree(t);
    return s;
}

TEST(SetResultAndWarning, weakPairsAreWarnedFromBothSidesAndASecondRunReplacesTheText)
{
    Model b;
    ASSERT_NE(b.m->TextReport.textarea, nullptr);
    koml_TextSetString(b.m->TextReport.textarea, "old text\n", nullptr);
    // The warnings use the file name without its folder, although the hand-made images have a full
    // path, and end with a carriage return and a line feed.
    const std::string gross = "The common points on image img0.tif and img1.tif might have gross errors!\r\n";
    const std::string few0 = "The number of common points on image img0.tif and img1.tif might be less than 3!\r\n";
    const std::string few1 = "The number of common points on image img1.tif and img0.tif might be less than 3!\r\n";

    /* run 1: image 0's slot has a bad fit and two matches; image 1 holds
     * image 0 too, with two matches */
    {
        TieMatchParameters p;
        memset(&p, 0, sizeof p);
        TieMatchImage *images =
            matcherArray({{{1, 1, 1, 1}, {2, 2, 2, 1}, {0, 3, 3}}, {{1, 1, 1, 1}, {2, 2, 2, 2}}}, p);
        images[0].Neighbour[0] = 1;
        // 1.5 brings the warning about gross errors and the 1.0 of image 1 does not, so the limit
        // lies between them, or at 1.0 itself. The few-matches warning is separate: two nonzero
        // partners on each side are fewer than 3, and each side reports it.
        images[0].PairOrientation[0].Mse = 1.5f;
        images[1].Neighbour[0] = 0;
        images[1].PairOrientation[0].Mse = 1.0f;
        p.ObservationCount = 4;
        p.UniquePointCount = 2;
        // The error argument may be null. The exact comparison below also proves that the old text
        // was replaced and not extended.
        SetResultAndWarning(b.m, images, &p, nullptr);
        TieImagesFree(images, &p);
    }
    EXPECT_EQ(textOf(b), gross + few0 + few1);
    EXPECT_TRUE(ktc_OmlFrameIsDisplayed(b.m->TextReport.frame));

    /* run 2: image 1 alone is weak */
    {
        TieMatchParameters p;
        memset(&p, 0, sizeof p);
        TieMatchImage *images =
            matcherArray({{{1, 1, 1, 1}, {2, 2, 2, 1}, {3, 3, 3, 1}}, {{1, 1, 1, 1}, {2, 2, 2, 2}, {3, 3, 3}}}, p);
        // Image 0 has three partners and passes, while image 1 has two and a third feature without
        // one. The pair is thus reported once, from the weaker side.
        images[0].Neighbour[0] = 1;
        images[1].Neighbour[0] = 0;
        p.ObservationCount = 6;
        p.UniquePointCount = 3;
        SetResultAndWarning(b.m, images, &p, nullptr);
        TieImagesFree(images, &p);
    }
    EXPECT_EQ(textOf(b), few1);

    /* run 3: no warnings, the text stays */
    {
        TieMatchParameters p;
        memset(&p, 0, sizeof p);
        TieMatchImage *images =
            matcherArray({{{1, 1, 1, 1}, {2, 2, 2, 1}, {3, 3, 3, 1}}, {{1, 1, 1}, {2, 2, 2}, {3, 3, 3}}}, p);
        images[0].Neighbour[0] = 1;
        // A rejected neighbour is not examined, so image 1 brings no warning although none of its
        // features has a partner. With nothing to report the text is left alone, which is why the
        // text of run 2 is still expected.
        images[1].Neighbour[0] = -3;
        p.ObservationCount = 6;
        p.UniquePointCount = 3;
        SetResultAndWarning(b.m, images, &p, nullptr);
        TieImagesFree(images, &p);
    }
    EXPECT_EQ(textOf(b), few1);
}

TEST(SetResultAndWarning, everyFailingAllocationLeavesNothingBehind)
{
    for (int64_t n = 1;; n++) {
        Model b;
        TieMatchParameters p;
        memset(&p, 0, sizeof p);
        TieMatchImage *images = matcherArray({{{1, 1, 1}, {2, 2, 2}}, {{1, 1, 1}, {2, 2, 2}}}, p);
        p.ObservationCount = 4;
        p.UniquePointCount = 2;
        int64_t before = ktc_HeapLiveBlocks();
        Kerr_ErrorReport *err = nullptr;
        // The n-th allocation from here on fails once. The model and the array are built before
        // this point, so the failures fall within the call under test. The injection is switched
        // off again before the checks allocate anything.
        ktc_HeapFailAt(n);
        SetResultAndWarning(b.m, images, &p, &err);
        bool failed = ktc_HeapFailPending() == 0;
        ktc_HeapFailAt(0);
        // A run can succeed although its allocation failed, when that allocation was not
        // essential; the loop then goes on to the next n. It ends at the first n that the call
        // does not reach, which means that each allocation has had its turn.
        if (!err) {
            EXPECT_EQ(b.m->AutoTiePts, 4);
            TieImagesFree(images, &p);
            if (!failed) break;
            continue;
        }
        EXPECT_STREQ(kerr_ErrorReportText(err), "Not enough memory for SetResultAndWarning") << n;
        kerr_DeleteErrorReportEx(&err);
        EXPECT_EQ(b.m->AutoTieCoords, nullptr) << n;
        EXPECT_EQ(b.m->UniqueTieIndex, nullptr) << n;
        /* the images' three buffers each went: 6 blocks fewer */
        EXPECT_EQ(ktc_HeapLiveBlocks(), before - 6) << n;
        TieImagesFree(images, &p);
        ASSERT_LT(n, 50);
    }
}

TEST(SetResultAndWarning, failingContainerAllocationsLeaveNoHalfGroupedResult)
{
    std::unique_ptr<Model> b;
    TieMatchParameters p;
    TieMatchImage *images = nullptr;
    int64_t before = 0;
    // Each run starts from a new model and a new array, because the call consumes the array's
    // buffers and writes to the model. The block count is taken last, so it includes both.
    auto reset = [&] {
        b.reset(new Model);
        memset(&p, 0, sizeof p);
        images = matcherArray({{{1, 1, 1}, {2, 2, 2}}, {{1, 1, 1}, {2, 2, 2}}, {{2, 3, 3}}}, p);
        p.ObservationCount = 5;
        p.UniquePointCount = 2;
        before = ktc_HeapLiveBlocks();
    };
    auto check = [&](const failnew::Run &r) {
        if (r.fired) {
            EXPECT_EQ(r.text, "Not enough memory for SetResultAndWarning") << r.n;
            EXPECT_EQ(b->m->AutoTieCoords, nullptr) << r.n;
            EXPECT_EQ(b->m->UniqueTieIndex, nullptr) << r.n;
            EXPECT_EQ(b->m->AutoTiePts, 0) << r.n;
            EXPECT_EQ(b->w->AutoTieCoords, nullptr) << r.n;
            /* the images' three buffers each went: 9 blocks fewer */
            EXPECT_EQ(ktc_HeapLiveBlocks(), before - 9) << r.n;
        } else {
            EXPECT_EQ(r.err, nullptr) << r.text;
            EXPECT_EQ(b->m->AutoTiePts, 5);
        }
        // The images and the model are released here, at the end of the check, so that the sweep's
        // own count of remaining blocks sees only what the call left behind. The model is held by
        // a pointer so that it can be destroyed at this point.
        TieImagesFree(images, &p);
        images = nullptr;
        b.reset();
    };
    failnew::Sweep s = failnew::sweep(
        reset, [&](Kerr_ErrorReport **err) { SetResultAndWarning(b->m, images, &p, err); }, check,
        failnew::kWholeRun, 199);
    failnew::expectContained(s, "SetResultAndWarning", {"Not enough memory for SetResultAndWarning"});
    EXPECT_EQ(s.leaking, 0) << "runs that left blocks once the model and the images were freed";
}

/* ---- the driver's failure chains ---- */

TEST(ComputeAutoTie, withoutAStrategyThePreviousResultIsGone)
{
    Model b;
    b.m->AutoTiePts = 2;
    b.m->AutoTieCoords = (AutoTieCoord *)kmsc_HeapMalloc(2 * sizeof(AutoTieCoord));
    b.m->UniqueTiePts = 1;
    b.m->UniqueTieIndex = (int32_t *)kmsc_HeapMalloc(2 * sizeof(int32_t));
    // The block and the model share one array, as after an earlier run. The driver has to release
    // it once and clear both pointers, or the block would keep a pointer to freed memory.
    b.w->AutoTieCoords = b.m->AutoTieCoords;
    b.w->AutoTiePts = 2;
    // The parameters are taken out of the block to provoke the failure and put back straight after
    // the run, so that the destructor finds and releases them with the block.
    Autotie_Parameters *tie = b.w->TieParameters;
    b.w->TieParameters = nullptr;
    ktc_PrintedReportsClear();
    // The driver has no error argument: it prints its failure. The tests therefore clear the
    // recorded reports before a run and read them back afterwards.
    ComputeAutoTie(b.m);
    b.w->TieParameters = tie;
    ASSERT_EQ(ktc_PrintedReportCount(), 1);
    EXPECT_NE(std::string(ktc_PrintedReportText(0)).find("Getting strategy parameter failed !"), std::string::npos)
        << ktc_PrintedReportText(0);
    EXPECT_EQ(b.m->AutoTiePts, 0);
    EXPECT_EQ(b.m->AutoTieCoords, nullptr);
    EXPECT_EQ(b.m->UniqueTieIndex, nullptr);
    EXPECT_EQ(b.w->AutoTiePts, 0);
    EXPECT_EQ(b.w->AutoTieCoords, nullptr);
    EXPECT_EQ(b.w->UniqueTieIndex, nullptr);
}

TEST(ComputeAutoTie, aMissingImageFileIsMarkedAndTheChainShowsTheStep)
{
    std::string dir = folderMake("missing");
    for (int32_t initType : {0, 1}) {
        SCOPED_TRACE(initType);
        Model b;
        b.tie()->InitType = initType;
        /* the missing one first: the tie path reads an image's ties after its file */
        b.image(dir + "/gone.img", 1, 500.0, 0.0, 1000.0);
        b.image(fileMake(dir + "/a.img"), 2, 0.0, 0.0, 1000.0);
        // The flag is set by hand so that its being cleared can be observed; the image never had a
        // pyramid.
        imageAt(b.w, 0)->PyramidExist = 1;
        ktc_PrintedReportsClear();
        int64_t before = ktc_HeapLiveBlocks();
        ComputeAutoTie(b.m);
        EXPECT_EQ(ktc_HeapLiveBlocks(), before);
        ASSERT_EQ(ktc_PrintedReportCount(), 1);
        std::string shown = ktc_PrintedReportText(0);
        size_t step = shown.find("Error with reading initial values!");
        size_t cause = shown.find("Image " + dir + "/gone.img does not exist!");
        EXPECT_NE(step, std::string::npos) << shown;
        EXPECT_NE(cause, std::string::npos) << shown;
        // The printed chain lists the failed step first and the reason below it, so the position
        // of the two texts is checked and not merely their presence.
        EXPECT_LT(step, cause) << "the step above its cause";
        EXPECT_EQ(imageAt(b.w, 0)->ImageIsOnline, 0);
        EXPECT_EQ(imageAt(b.w, 0)->PyramidExist, 0);
        EXPECT_EQ(imageAt(b.w, 1)->ImageIsOnline, 1);
        EXPECT_EQ(b.w->AutoTieCoords, nullptr);
    }
}

TEST(ComputeAutoTie, aFailingStepAndEveryFailingAllocationLeakNothing)
{
    std::string dir = folderMake("leaks");
    Model b;
    /* files that exist but are no images: the pyramid step fails */
    b.image(fileMake(dir + "/a.img"), 1, 0.0, 0.0, 1000.0);
    b.image(fileMake(dir + "/b.img"), 2, 500.0, 0.0, 1000.0);
    ktc_PrintedReportsClear();
    // This first run without an injected failure shows that the driver gets through the reading
    // and stops at the pyramids. The loop below therefore covers the allocations of each step up
    // to that point.
    ComputeAutoTie(b.m);
    ASSERT_EQ(ktc_PrintedReportCount(), 1);
    EXPECT_NE(std::string(ktc_PrintedReportText(0)).find("Error with checking image pyramid and statistics!"),
              std::string::npos)
        << ktc_PrintedReportText(0);
    for (int64_t n = 1; n < 200; n++) {
        int64_t before = ktc_HeapLiveBlocks();
        ktc_HeapFailAt(n);
        ComputeAutoTie(b.m);
        bool reached = ktc_HeapFailPending() == 0;
        ktc_HeapFailAt(0);
        EXPECT_EQ(ktc_HeapLiveBlocks(), before) << n;
        EXPECT_EQ(b.m->AutoTieCoords, nullptr);
        EXPECT_EQ(b.w->AutoTieCoords, nullptr);
        // The loop ends at the first n that the run no longer reaches. The bound of 200 only stops
        // a run that would keep on allocating.
        if (!reached) break;
    }
}

TEST(ComputeAutoTie, failingContainerAllocationsAreShown)
{
    /* both readings of the input, then the pyramid step that fails on
     * files that are no images */
    std::string dir = folderMake("containers");
    for (int32_t initType : {0, 1}) {
        SCOPED_TRACE(initType);
        Model b;
        b.tie()->InitType = initType;
        b.image(fileMake(dir + "/a.img"), 1, 0.0, 0.0, 1000.0);
        b.image(fileMake(dir + "/b.img"), 2, 500.0, 0.0, 1000.0);
        // Three points seen on both images satisfy the tie path, which refuses an image with a
        // single tie. The exterior path has known stations and needs none, so one block serves
        // both passes.
        for (int32_t id = 100; id < 103; id++)
            b.control(id, 100.0 * (id - 99), 50.0, 0.0,
                      {{0, verticalPixel(0.0, 0.0, 1000.0, 100.0 * (id - 99), 50.0, 0.0)},
                       {1, verticalPixel(500.0, 0.0, 1000.0, 100.0 * (id - 99), 50.0, 0.0)}});
        int64_t lastShown = 0, firstEscaped = 0;
        auto check = [&](const failnew::Run &r) {
            EXPECT_EQ(b.m->AutoTieCoords, nullptr) << r.n;
            EXPECT_EQ(b.w->AutoTieCoords, nullptr) << r.n;
            if (!r.fired) {
                ASSERT_EQ(ktc_PrintedReportCount(), 1);
                EXPECT_NE(std::string(ktc_PrintedReportText(0)).find("Error with checking image pyramid and statistics!"),
                          std::string::npos)
                    << ktc_PrintedReportText(0);
                return;
            }
            if (r.escaped) {
                // The first allocation whose failure left the driver as an exception is remembered
                // for the message at the end, where the number of such runs must be 0.
                if (!firstEscaped) firstEscaped = r.n;
                return;
            }
            /* the failing allocation was the print's own: the report went
             * out unrecorded */
            if (ktc_PrintedReportCount() == 0) return;
            ASSERT_EQ(ktc_PrintedReportCount(), 1) << r.n;
            const std::string shown = ktc_PrintedReportText(0);
            /* the run's own memory report, or a host call's failure
             * report over the run's step report */
            EXPECT_TRUE(shown.find("Not enough memory for") != std::string::npos ||
                        shown.find("Out of memory") != std::string::npos)
                << r.n << ": " << shown;
            lastShown = r.n;
        };
        failnew::Sweep s = failnew::sweep(
            [] { ktc_PrintedReportsClear(); }, [&](Kerr_ErrorReport **) { ComputeAutoTie(b.m); }, check,
            failnew::kCall, 1999);
        failnew::printCounts(s, "ComputeAutoTie (initialisation " + std::to_string(initType) + ")");
        EXPECT_EQ(s.cleanLeft, 0) << "the run without a failure leaves nothing";
        // At least one injected failure must have reached a printed report. Without this check the
        // test would also pass if each failing run ended in one of the early returns above.
        EXPECT_GT(lastShown, 0);
        /* None comes out of the run, nor out of the host's print of its
         * report. The blocks left behind are the host's (its meter, its
         * image store). */
        EXPECT_EQ(s.escaped, 0) << "first at allocation " << firstEscaped;
    }
}

/* ---- the text frame's commands ---- */

TEST(AutoTieText, saveWritesTheTextByteForByteAndNothingWithoutAPath)
{
    std::string dir = folderMake("save");
    for (const char *text : {"one line\ntwo 100% lines\n", ""}) {
        Model b;
        koml_TextSetString(b.m->TextReport.textarea, text, nullptr);
        std::string path = dir + "/saved.txt";
        // The file starts with more content than either text, so leftovers would show if it were
        // overwritten without being cut. For the empty text the result must be an empty file.
        fileMake(path, "previous content that is longer than the text");
        char *argv[] = {(char *)path.c_str()};
        Kerr_ErrorReport *err = nullptr;
        AutoTieTextSave(nullptr, b.m, 1, argv, &err);
        EXPECT_EQ(err, nullptr) << reportOf(err);
        EXPECT_EQ(fileRead(path), textOf(b));
        // Without a path the command does nothing and reports nothing. The error pointer is still
        // null here and is used again for the folder that does not exist.
        AutoTieTextSave(nullptr, b.m, 0, nullptr, &err);
        EXPECT_EQ(err, nullptr);
        std::string missing = dir + "/no/such/folder/x.txt";
        char *bad[] = {(char *)missing.c_str()};
        AutoTieTextSave(nullptr, b.m, 1, bad, &err);
        EXPECT_NE(err, nullptr) << "the host's report is handed on";
        kerr_DeleteErrorReportEx(&err);
    }
}

TEST(AutoTieText, closeLogsTheTextUnchangedAndRemovesTheFrame)
{
    Model b;
    // The percent directives would be replaced, or read arguments that are not there, if the text
    // were used as a format. The log must hold them as plain characters.
    koml_TextSetString(b.m->TextReport.textarea, "100% of %s and %d\n", nullptr);
    Kerr_ErrorReport *err = nullptr;
    // The frame is shown first, so that the last check proves that closing it took it off the
    // screen.
    koml_FrameDisplay(b.m->TextReport.frame, nullptr);
    ktc_LogClear();
    AutoTieTextClose(nullptr, b.m, 0, nullptr, &err);
    EXPECT_EQ(err, nullptr) << reportOf(err);
    ASSERT_EQ(ktc_LogCount(), 1);
    EXPECT_EQ(std::string(ktc_LogText(0)), textOf(b));
    EXPECT_EQ(ktc_LogLevel(0), 1);
    EXPECT_FALSE(ktc_OmlFrameIsDisplayed(b.m->TextReport.frame));
}

/* Printing hands the text to lp and removes the temporary file, also when
 * the process ignores SIGCHLD (its children are then reaped at once and
 * waiting for one fails with ECHILD). A print that does not end is stopped
 * by the alarm, which fails the test. */
TEST(AutoTieText, printHandsTheTextToLpAndRemovesTheTemporaryFile)
{
    std::string bin = folderMake("lpbin"), tmp = folderMake("lptmp");
    std::string out = bin + "/printed", args = bin + "/args";
    fileMake(bin + "/lp", "#!/bin/sh\necho \"$1\" > '" + args + "'\ncat \"$2\" > '" + out + "'\nexit 3\n");
    chmod((bin + "/lp").c_str(), 0700);
    std::string path = getenv("PATH") ? getenv("PATH") : "";
    const char *oldTmp = getenv("TARVEX_TMPDIR");
    // The old value is copied because the pointer from getenv may become invalid when the variable
    // is set. Afterwards the pointer itself only tells whether the variable existed, and so
    // whether it is restored or removed.
    std::string previousTmp = oldTmp ? oldTmp : "";
    struct Case {
        const char *what;
        void (*child)(int);
    };
    const Case cases[] = {{"SIGCHLD as by default", SIG_DFL}, {"SIGCHLD ignored", SIG_IGN}};
    for (const Case &c : cases) {
        // The output of the previous case is removed first. If lp were not run this time, the
        // files would read as empty and the comparison would fail.
        unlink(out.c_str());
        unlink(args.c_str());
        // The folder with the test's script goes in front of the path, so it is found before a
        // real lp, while the shell tools that the script uses are still found behind it.
        setenv("PATH", (bin + ":" + path).c_str(), 1);
        setenv("TARVEX_TMPDIR", tmp.c_str(), 1);
        Model b;
        koml_TextSetString(b.m->TextReport.textarea, "first\nsecond 50%\n", nullptr);
        Kerr_ErrorReport *err = nullptr;
        void (*previous)(int) = signal(SIGCHLD, c.child);
        alarm(20);
        AutoTieTextPrint(nullptr, b.m, 0, nullptr, &err);
        alarm(0);
        // The signal handling, the path and the temporary folder are restored before the first
        // check, so a failing expectation cannot carry them into later tests.
        signal(SIGCHLD, previous);
        setenv("PATH", path.c_str(), 1);
        if (oldTmp) setenv("TARVEX_TMPDIR", previousTmp.c_str(), 1);
        else unsetenv("TARVEX_TMPDIR");
        EXPECT_EQ(err, nullptr) << c.what << ": " << reportOf(err);
        kerr_DeleteErrorReportEx(&err);
        // The option -c makes lp copy the file when the job is queued, so the temporary file can
        // be removed as soon as the command returns. The line end comes from echo in the script.
        EXPECT_EQ(fileRead(args), "-c\n") << c.what;
        EXPECT_EQ(fileRead(out), textOf(b)) << c.what;
        int files = 0;
        if (DIR *d = opendir(tmp.c_str())) {
            while (struct dirent *e = readdir(d))
                if (strncmp(e->d_name, "AUTOTIETEXTPRINT", 16) == 0) files++;
            // The folder is scanned for the name's fixed beginning of 16 characters, since the
            // rest of the temporary name is not known to the test.
            closedir(d);
        }
        EXPECT_EQ(files, 0) << c.what << ": the temporary file is removed also when lp fails";
    }
}

} // namespace
