// Three-dimensional points between projections and units.
#include "host/hostcore/kerr_testctl.h"
#include "host/hostcore/kint.h"
#include "host/hostcore/kmsc_testctl.h"
#include "host/hostcore/kprj.h"
#include "host/sensorlib/kprj3d.h"

#include <gtest/gtest.h>

#include <cmath>
#include <vector>

namespace {

// Radians per degree. The projection records hold angles in radians, while the points in these
// tests are in degrees.
const double kDeg = 3.14159265358979323846 / 180.0;
// Metres per US survey foot, 0.3048006, against exactly 0.3048 for the international foot. The gap
// of two parts in a million amounts to about 4 feet at an easting of 2,000,000 feet, so the two
// must not be mixed.
const double kUsFoot = 1200.0 / 3937.0;

// A prepared projection with the record it came from.
struct Prepared {
    // Owns both the record and the projection made from it, and frees them at the end of the
    // scope, also when a failed assertion leaves the test early.
    Kprj_ProParameters *parameters = nullptr;
    Kprj_Projection *projection = nullptr;
    explicit Prepared(Kprj_ProParameters *p) : parameters(p)
    {
        Kerr_ErrorReport *err = nullptr;
        projection = kprj_ProjectionInit(kint_GetInit(), p, &err);
        // A constructor cannot hold an ASSERT, which returns from the function, so a failure is
        // noted here and the test runs on.
        EXPECT_EQ(err, nullptr) << (err ? kerr_ErrorReportText(err) : "");
        kerr_DeleteErrorReportEx(&err);
    }
    ~Prepared()
    {
        // Freed in the reverse order of creation, the projection before the record it was made
        // from.
        kprj_ProjectionFree(&projection);
        kprj_ProParametersFree(&parameters);
    }
};

Kprj_ProParameters *named(const char *name)
{
    return kprj_ProParametersCreateByName(name, nullptr);
}

// California zone 6 style Lambert conic: the "State Plane" case, used in feet.
Kprj_ProParameters *statePlane()
{
    Kprj_ProParameters *p = named("State Plane");
    // The two standard parallels, 33 degrees 53 minutes and 32 degrees 47 minutes, in radians.
    p->proParams[2] = 33.8833333333 * kDeg;
    p->proParams[3] = 32.7833333333 * kDeg;
    // The central meridian and, next, the latitude of origin. The point where they cross receives
    // the false easting and northing.
    p->proParams[4] = -116.25 * kDeg;
    p->proParams[5] = 32.1666666667 * kDeg;
    // False easting and northing are stored in metres even though the zone is used in feet:
    // 2,000,000 feet become 609601.2 m. The unit names given with each call do the conversion
    // back.
    p->proParams[6] = 2000000.0 * kUsFoot;
    p->proParams[7] = 500000.0 * kUsFoot;
    return p;
}

Kprj_ProParameters *utm(int zone)
{
    Kprj_ProParameters *p = named("UTM");
    // The zone number fixes the central meridian: zone 11 has 117 degrees west.
    p->proZone = zone;
    return p;
}

// Triples X, Y, Z of a grid in degrees about San Diego, heights in metres.
std::vector<double> geographicGrid()
{
    // Gives 25 points, longitude before latitude, from -117.7 to -116.1 and from 32.3 to 33.5
    // degrees. Heights run from -400 to 400 m, so negative ones are covered too.
    std::vector<double> pts;
    for (int i = -2; i <= 2; i++)
        for (int j = -2; j <= 2; j++) {
            pts.push_back(-116.9 + 0.4 * i);
            pts.push_back(32.9 + 0.3 * j);
            pts.push_back(100.0 * (i + j));
        }
    return pts;
}

} // namespace

TEST(Project3D, statePlaneFeetAndUtmMetresRoundTripBelowAMillimetre)
{
    // Counted before the inner block opens. The projections are freed when that block ends, so the
    // second count at the bottom sees what remains after their destructors.
    int64_t live = ktc_HeapLiveBlocks();
    {
        Prepared geo(named("Geographic (Lat/Lon)")), sp(statePlane()), zone11(utm(11));
        std::vector<double> g = geographicGrid();
        // The count passed on is in points, not in doubles: 75 values are 25 points.
        int32_t n = (int32_t)g.size() / 3;
        // Each leg of the journey writes to an array of its own, so that the later legs can be
        // compared with the earlier ones.
        std::vector<double> feet(g.size()), metres(g.size()), feetAgain(g.size()), gAgain(g.size());
        Kerr_ErrorReport *err = nullptr;
        ASSERT_EQ(kprj_3DProjectWithUnits(g.data(), geo.projection, "dd", "meters", feet.data(), sp.projection,
                                          "us_survey_feet", "us_survey_feet", n, &err), 0);
        ASSERT_EQ(err, nullptr) << kerr_ErrorReportText(err);
        ASSERT_EQ(kprj_3DProjectWithUnits(feet.data(), sp.projection, "us_survey_feet", "us_survey_feet",
                                          metres.data(), zone11.projection, "meters", "meters", n, &err), 0);
        ASSERT_EQ(kprj_3DProjectWithUnits(metres.data(), zone11.projection, "meters", "meters", feetAgain.data(),
                                          sp.projection, "us_survey_feet", "us_survey_feet", n, &err), 0);
        // Returns to geographic coordinates under the name "degrees", whereas the way out used
        // "dd"; both spellings must mean the same unit.
        ASSERT_EQ(kprj_3DProjectWithUnits(feetAgain.data(), sp.projection, "us_survey_feet", "us_survey_feet",
                                          gAgain.data(), geo.projection, "degrees", "meters", n, &err), 0);
        for (int32_t i = 0; i < n; i++) {
            // The difference is turned from feet into metres first, so the limit of 1e-3 is one
            // millimetre.
            EXPECT_LT(fabs(feetAgain[3 * i] - feet[3 * i]) * kUsFoot, 1e-3) << "point " << i;
            EXPECT_LT(fabs(feetAgain[3 * i + 1] - feet[3 * i + 1]) * kUsFoot, 1e-3) << "point " << i;
            // A height of 100 m becomes 328.083 US survey feet. No datum or geoid shift enters
            // into it.
            EXPECT_NEAR(feet[3 * i + 2], g[3 * i + 2] / kUsFoot, 1e-9) << "heights convert by unit only";
            EXPECT_NEAR(metres[3 * i + 2], g[3 * i + 2], 1e-9);
            // 1e-9 degrees are about 0.1 mm on the ground.
            EXPECT_NEAR(gAgain[3 * i], g[3 * i], 1e-9);
            EXPECT_NEAR(gAgain[3 * i + 1], g[3 * i + 1], 1e-9);
        }
        // The State Plane origin: its latitude of origin on the central
        // meridian lands on the false easting and northing, in feet.
        double origin[3] = {-116.25, 32.1666666667, 0}, out[3];
        // The longitude comes first. At this point the conic itself yields zero, so the result
        // shows the false origin alone.
        kprj_3DProjectWithUnits(origin, geo.projection, "dd", "meters", out, sp.projection, "us_survey_feet", "feet",
                                1, &err);
        EXPECT_NEAR(out[0], 2000000.0, 1e-6);
        EXPECT_NEAR(out[1], 500000.0, 1e-6);
        // UTM: the central meridian of zone 11 (117 degrees west) is at 500 km.
        double onMeridian[3] = {-117.0, 33.0, 12.0};
        kprj_3DProjectWithUnits(onMeridian, geo.projection, "dd", "meters", out, zone11.projection, "kilometers",
                                "meters", 1, &err);
        // Asked for in kilometers, the false easting of 500,000 m comes out as 500.
        EXPECT_NEAR(out[0], 500.0, 1e-9);
        EXPECT_EQ(out[2], 12.0);
    }
    EXPECT_EQ(ktc_HeapLiveBlocks(), live);
}

TEST(Project3D, sameProjectionOrNoneConvertsUnitsOnly)
{
    // Two separate objects with equal parameters: the call must recognise them as the same
    // projection by content, not by address.
    Prepared a(utm(33)), b(utm(33));
    double pts[6] = {1000, 2000, 30, -5, 0.5, 1}, out[6];
    Kerr_ErrorReport *err = nullptr;
    ASSERT_EQ(kprj_3DProjectWithUnits(pts, a.projection, "feet", "meters", out, b.projection, "meters", "feet", 2, &err),
              0);
    // "feet" is the international foot of exactly 0.3048 m. The equality is exact because the
    // points take no detour through latitude and longitude, which would also distort values such
    // as -5 that are no sensible UTM coordinates.
    EXPECT_EQ(out[0], 1000 * 0.3048);
    EXPECT_EQ(out[1], 2000 * 0.3048);
    EXPECT_EQ(out[2], 30 / 0.3048);
    EXPECT_EQ(out[4], 0.5 * 0.3048);
    // With no projection on either side the call is a plain unit converter. Source and destination
    // are the same array here, so no value may be read after its place was written.
    ASSERT_EQ(kprj_3DProjectWithUnits(pts, nullptr, "kilometers", "meters", pts, nullptr, "meters", "meters", 2, &err),
              0);
    EXPECT_EQ(pts[0], 1e6) << "in place";
    EXPECT_EQ(pts[2], 30.0);
    // Zero points succeed even with null arrays; a loop over an empty set needs no special case in
    // the caller.
    EXPECT_EQ(kprj_3DProjectWithUnits(nullptr, nullptr, "meters", "meters", nullptr, nullptr, "meters", "meters", 0,
                                      &err),
              0);
}

TEST(Project3D, badUnitsOrProjectionsAreReportsAndWriteNothing)
{
    Prepared geo(named("Geographic (Lat/Lon)")), zone11(utm(11)), merc(named("Mercator"));
    struct Case {
        const char *label;
        Kprj_Projection *from;
        const char *units, *zUnits;
        Kprj_Projection *to;
        const char *toUnits, *toZUnits;
        double lat;
    };
    // Each row is wrong in one respect. The last one has valid units and projections and fails on
    // the coordinate itself, a latitude of 91 degrees, so the error arises while projecting.
    const Case cases[] = {
        {"unknown horizontal unit", geo.projection, "grads", "meters", zone11.projection, "meters", "meters", 33},
        {"unknown vertical unit", geo.projection, "dd", "fathoms", zone11.projection, "meters", "meters", 33},
        {"unknown destination unit", geo.projection, "dd", "meters", zone11.projection, "yards", "meters", 33},
        {"unknown destination height unit", geo.projection, "dd", "meters", zone11.projection, "meters", "", 33},
        {"lengths for geographic coordinates", geo.projection, "meters", "meters", zone11.projection, "meters",
         "meters", 33},
        {"angles for map coordinates", geo.projection, "dd", "meters", zone11.projection, "degrees", "meters", 33},
        {"missing destination projection", geo.projection, "dd", "meters", nullptr, "meters", "meters", 33},
        {"missing source projection", nullptr, "dd", "meters", zone11.projection, "meters", "meters", 33},
        {"point beyond the pole", geo.projection, "dd", "meters", merc.projection, "meters", "meters", 91},
    };
    for (const Case &c : cases) {
        // The output starts at -1, a value the conversion would not produce, so the checks below
        // reveal a partial write.
        double pts[3] = {-117, c.lat, 10}, out[3] = {-1, -1, -1};
        Kerr_ErrorReport *err = nullptr;
        EXPECT_EQ(kprj_3DProjectWithUnits(pts, c.from, c.units, c.zUnits, out, c.to, c.toUnits, c.toZUnits, 1, &err),
                  -1)
            << c.label;
        ASSERT_NE(err, nullptr) << c.label;
        kerr_DeleteErrorReportEx(&err);
        EXPECT_EQ(out[0], -1.0) << c.label;
        EXPECT_EQ(out[2], -1.0) << c.label;
    }
    // A projection that lacks its conversion to geographic coordinates.
    Kprj_Projection crippled = *zone11.projection;
    // Works on a copy of the structure, so zone11 stays whole and remains the one that is freed.
    // Leaving map coordinates needs the inverse function, and its absence must give a report and
    // not a call through null.
    crippled.inverse = nullptr;
    double pts[3] = {500000, 3600000, 0}, out[3] = {-1, -1, -1};
    Kerr_ErrorReport *err = nullptr;
    EXPECT_EQ(kprj_3DProjectWithUnits(pts, &crippled, "meters", "meters", out, geo.projection, "dd", "meters", 1, &err),
              -1);
    EXPECT_NE(err, nullptr);
    kerr_DeleteErrorReportEx(&err);
    EXPECT_EQ(out[0], -1.0);
    // A negative count is an error, unlike zero. It is refused even though both sides are the same
    // projection and no point would need projecting.
    EXPECT_EQ(kprj_3DProjectWithUnits(pts, geo.projection, "dd", "meters", out, geo.projection, "dd", "meters", -1,
                                      &err),
              -1);
    EXPECT_NE(err, nullptr);
    kerr_DeleteErrorReportEx(&err);
}
