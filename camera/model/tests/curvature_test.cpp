/*
 * Image and ground transforms of blocks with earth curvature: orientations
 * topocentric about the block's topocentre, map coordinates through the
 * spheroid and the reference projection. Checked against closed forms of
 * the curvature (a point on the tangent plane a distance d east or north
 * of the topocentre lies sqrt(rho^2 + d^2) - rho above the spheroid, rho
 * the radius of curvature of that direction; east of it at longitude
 * lon0 + atan(d / (N cos lat0))), and by round trips in map coordinates
 * through a geographic and a UTM reference. Also the map request on a
 * cache whose rebuild could not prepare the projection.
 */
#include "camera/model/geometry.h"
#include "support/camera_fixture.h"

#include "host/hostcore/kerr_testctl.h"

#include <cmath>

using namespace camfix;

namespace {

struct Quiet : ::testing::Environment {
    void SetUp() override { ktc_PrintedReportsQuiet(1); }
};
const ::testing::Environment *const quiet = ::testing::AddGlobalTestEnvironment(new Quiet);

const double kA = 6378137.0, kE2 = 0.00669437999014;
const double kLon0 = 10.0 * M_PI / 180.0, kLat0 = 45.0 * M_PI / 180.0;
const double kFocal = 152.4;
const double kAffine[6] = {-115.0, 0.012, 0.00001, 115.0, -0.000015, -0.012};
const double kStations[2][6] = {{-300.0, 10.0, 1500.0, 0.010, -0.020, 0.30},
                                {300.0, 30.0, 1510.0, -0.015, 0.012, 0.28}};

double primeVertical() { return kA / sqrt(1.0 - kE2 * sin(kLat0) * sin(kLat0)); }
double meridian()
{
    double w = 1.0 - kE2 * sin(kLat0) * sin(kLat0);
    return kA * (1.0 - kE2) / (w * sqrt(w));
}

/* A block of two topocentric images about (kLon0, kLat0) with a reference
 * projection of the given name (null: none) and units. */
struct Curved {
    Warpinfo *w = nullptr;
    FrameModelInfo *m = nullptr;
    Curved(const char *projection, const char *units, int zone = 0)
    {
        w = blockCreate();
        w->RefUnits = kstr_Duplicate(units);
        w->RefZunits = kstr_Duplicate("meters");
        if (projection) {
            w->ProParameters = kprj_ProParametersCreateByName(projection, nullptr);
            EXPECT_NE(w->ProParameters, nullptr);
            if (w->ProParameters && zone) w->ProParameters->proZone = zone;
        }
        w->CenterLon = kLon0;
        w->CenterLat = kLat0;
        w->TopocenterDefined = 1;
        m = ModelInfoCreate(0, w, nullptr);
        m->EarthCurvatureIsApplied = 1;
        ExternalSetupData setup = {0, 0, 1500.0, 1};
        ExternalSetup(m, &setup);
        for (int k = 0; k < 2; k++) {
            ExternalFrameData f;
            memset(&f, 0, sizeof f);
            f.FocalLength = kFocal;
            f.XPrincipal = 0.01;
            f.YPrincipal = -0.02;
            f.ImageFileName = k ? "/nonexistent/r.img" : "/nonexistent/l.img";
            f.AffineIsPixelToFilm = 1;
            memcpy(f.Affine, kAffine, sizeof kAffine);
            memcpy(f.Exterior, kStations[k], sizeof f.Exterior);
            ExternalFrameAdd(m, &f, k + 1);
            ((Camera_Frame *)kbgm_ModelGet(w, k))->EarthCurvatureIsApplied = 1;
        }
    }
    ~Curved()
    {
        ModelInfoFree(m);
        kmsc_HeapFree(w->RefUnits);
        kmsc_HeapFree(w->RefZunits);
        w->RefUnits = w->RefZunits = nullptr;
        kprj_ProParametersFree(&w->ProParameters);
        blockFree(w);
    }
    /* the pixels of an internal (topocentric) point in both images */
    void pixels(const double topo[3], double pix[2][2])
    {
        for (int k = 0; k < 2; k++) {
            double g[3] = {topo[0], topo[1], topo[2]};
            ASSERT_EQ(ObjectToFile(m, k, 1, g, pix[k], 0), 1);
        }
    }
};

TEST(Curvature, TangentPlanePointsLieTheClosedFormAboveTheSpheroid)
{
    Curved b("Geographic (Lat/Lon)", "degrees");
    ASSERT_EQ(ModelAuxInfoUpdate(b.m), 1);
    EXPECT_NEAR(b.m->MetresToXYUnits, 180.0 / M_PI, 1e-12);
    const double n = primeVertical(), mr = meridian(), d = 900.0;
    const double deg = 180.0 / M_PI;

    /* east of the topocentre */
    const double east[3] = {d, 0.0, 0.0};
    double pix[2][2], out[3];
    b.pixels(east, pix);
    ASSERT_EQ(FileToObject(b.m, 0, 1, 1, pix[0], pix[1], out, 1), 1);
    EXPECT_NEAR(out[0], (kLon0 + atan(d / (n * cos(kLat0)))) * deg, 1e-9);
    EXPECT_NEAR(out[2], sqrt(n * n + d * d) - n, 1e-6);
    /* not the meridian's radius: the two differ by about 0.4 mm here */
    EXPECT_GT(fabs(out[2] - (sqrt(mr * mr + d * d) - mr)), 1e-4);

    /* north of it */
    const double north[3] = {0.0, d, 0.0};
    b.pixels(north, pix);
    ASSERT_EQ(FileToObject(b.m, 0, 1, 1, pix[0], pix[1], out, 1), 1);
    EXPECT_NEAR(out[0], kLon0 * deg, 1e-12);
    EXPECT_NEAR(out[1], (kLat0 + d / mr) * deg, 1e-9 * deg);
    EXPECT_NEAR(out[2], sqrt(mr * mr + d * d) - mr, 1e-6);

    /* monoplotting at topocentric height 0 gives the same geographic
     * height back in the caller's array */
    b.pixels(east, pix);
    double z = 0.0, xy[2];
    ASSERT_EQ(FileAndZToObjectXY(b.m, 1, 1, pix[1], &z, xy, 1), 1);
    EXPECT_NEAR(xy[0], (kLon0 + atan(d / (n * cos(kLat0)))) * deg, 1e-9);
    EXPECT_NEAR(z, sqrt(n * n + d * d) - n, 1e-6);

    /* the topocentre itself: longitude, latitude of the block, height 0 */
    const double centre[3] = {0.0, 0.0, 0.0};
    b.pixels(centre, pix);
    ASSERT_EQ(FileToObject(b.m, 0, 1, 1, pix[0], pix[1], out, 1), 1);
    EXPECT_NEAR(out[0], kLon0 * deg, 1e-11);
    EXPECT_NEAR(out[1], kLat0 * deg, 1e-11);
    EXPECT_NEAR(out[2], 0.0, 1e-6);
}

/* Map points through their images and back, and the caller's array left
 * in topocentric coordinates. */
TEST(Curvature, MapRoundTripsThroughGeographicAndUtmReferences)
{
    struct Case {
        const char *projection, *units;
        int zone;
        double perMetre; /* map units of one metre on the ground, at most */
    };
    const Case cases[] = {
        {"Geographic (Lat/Lon)", "degrees", 0, 1.5e-5}, {"UTM", "meters", 32, 1.0}, {"UTM", "feet", 32, 1.0 / 0.3048}};
    for (const Case &c : cases) {
        SCOPED_TRACE(c.units);
        Curved b(c.projection, c.units, c.zone);
        ASSERT_EQ(ModelAuxInfoUpdate(b.m), 1);
        /* map coordinates of three topocentric points, as the block gives them */
        const double topo[3][3] = {{120.0, -80.0, 25.0}, {-350.0, 260.0, -10.0}, {600.0, 400.0, 40.0}};
        for (const auto &t : topo) {
            double pix[2][2], map[3];
            b.pixels(t, pix);
            ASSERT_EQ(FileToObject(b.m, 0, 1, 1, pix[0], pix[1], map, 1), 1);
            double xyz[3] = {map[0], map[1], map[2]}, back[2][2];
            for (int k = 0; k < 2; k++) {
                memcpy(xyz, map, sizeof xyz);
                ASSERT_EQ(ObjectToFile(b.m, k, 1, xyz, back[k], 1), 1);
                EXPECT_NEAR(back[k][0], pix[k][0], 1e-5);
                EXPECT_NEAR(back[k][1], pix[k][1], 1e-5);
            }
            /* the caller's array holds the topocentric point */
            for (int j = 0; j < 3; j++) EXPECT_NEAR(xyz[j], t[j], 1e-6);
            double z = map[2], xy[2];
            ASSERT_EQ(FileAndZToObjectXY(b.m, 0, 1, pix[0], &z, xy, 1), 1);
            /* the given geographic height is taken as topocentric: the
             * ray meets the height a little off the point, by the
             * curvature drop times the ray's slope */
            double drop = map[2] - t[2];
            EXPECT_LT(fabs(drop), 0.1);
            double slope = hypot(t[0] - kStations[0][0], t[1] - kStations[0][1]) / (kStations[0][2] - t[2]);
            double miss = fabs(drop) * slope * 1.1 + 1e-6;
            EXPECT_NEAR(xy[0], map[0], miss * c.perMetre) << "x";
            EXPECT_NEAR(xy[1], map[1], miss * c.perMetre) << "y";
        }
    }
}

TEST(Curvature, NoProjectionLeavesNoMapAnswer)
{
    Curved b(nullptr, "meters");
    EXPECT_EQ(ModelAuxInfoUpdate(b.m), 0);
    ASSERT_TRUE(printed().find("No projection data!") != std::string::npos) << printed();
    /* the records were built: internal answers still come */
    const double t[3] = {100.0, 50.0, 20.0};
    double pix[2][2];
    b.pixels(t, pix);
    double out[3] = {-1, -1, -1}, z = 20.0, xy[2] = {-2, -2};
    EXPECT_EQ(FileToObject(b.m, 0, 1, 1, pix[0], pix[1], out, 0), 1);
    EXPECT_NEAR(out[0], 100.0, 1e-6);
    /* map requests have nothing to convert with */
    out[0] = -1;
    EXPECT_EQ(FileToObject(b.m, 0, 1, 1, pix[0], pix[1], out, 1), 0);
    EXPECT_EQ(out[0], -1);
    EXPECT_EQ(FileAndZToObjectXY(b.m, 0, 1, pix[0], &z, xy, 1), 0);
    EXPECT_EQ(z, 20.0);
    EXPECT_EQ(xy[0], -2);
    double g[3] = {100.0, 50.0, 20.0}, p[2] = {-3, -3};
    EXPECT_EQ(ObjectToFile(b.m, 0, 1, g, p, 1), 0);
    EXPECT_EQ(g[0], 100.0);
    EXPECT_EQ(p[0], -3);
}

} // namespace
