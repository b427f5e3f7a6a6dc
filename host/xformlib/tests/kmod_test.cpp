// Geodetic conversions: geographic, geocentric and tangent-plane coordinates.
#include "host/hostcore/kmsc.h"
#include "host/hostcore/kmsc_testctl.h"
#include "host/xformlib/kmod.h"

#include <gtest/gtest.h>

#include <cfloat>
#include <cmath>
#include <vector>

namespace {

// Holds the conversions to a long double evaluation of the forward formula and to round trips.
// truthGeocentric turns chosen geographic points into geocentric positions; the forward test
// compares these with the code's output, while the inverse tests feed them in, rounded to double,
// and compare the recovered angles and height with the starting ones. Angle errors are multiplied
// by a radius so that tolerances read as distances. The tangent-plane tests chain the conversions
// in both directions and free each transform they derive.
const double kPi = 3.14159265358979323846;
const double kDeg = kPi / 180.0;

struct Spheroid {
    const char *name;
    double a, e2;
};
// The sphere has e2 = 0 and so takes the inverse's plain atan2 branch without the Newton step. The
// flat spheroid has over seven times the e2 of WGS 84, which enlarges errors in the ellipsoidal
// terms.
const Spheroid spheroids[] = {
    {"WGS 84", 6378137.0, 0.0066943799901413165},
    {"Clarke 1866", 6378206.4, 0.006768657997291},
    {"sphere", 6371000.0, 0.0},
    {"flat test spheroid", 6378137.0, 0.05},
};

// Closed-form geocentric position in long double: the truth the conversions
// are held against.
void truthGeocentric(double lon, double lat, double h, double a, double e2, long double out[3])
{
    // The angles arrive as doubles and are widened exactly, so truth and tested code start from
    // the same angle and differ only in the arithmetic.
    long double sl = sinl(lat), cl = cosl(lat);
    long double n = a / sqrtl(1.0L - e2 * sl * sl);
    out[0] = (n + h) * cl * cosl(lon);
    out[1] = (n + h) * cl * sinl(lon);
    out[2] = (n * (1.0L - e2) + h) * sl;
}

struct Geo {
    double lon, lat, h;
};

std::vector<Geo> geographicTable()
{
    std::vector<Geo> t;
    // 11 latitudes, 6 longitudes and 6 heights give 396 points per spheroid. The latitudes crowd
    // the poles and the equator, where a formula can lose digits; the first longitude lies just
    // inside -180 degrees.
    for (double lat : {-90.0, -89.999999, -60.0, -1e-9, 0.0, 0.5, 33.3, 45.0, 77.7, 89.9999999, 90.0})
        for (double lon : {-180.0 + 1e-9, -120.0, 0.0, 17.25, 90.0, 179.5})
            for (double h : {-10000.0, -100.0, 0.0, 350.25, 8848.0, 35786000.0}) t.push_back({lon * kDeg, lat * kDeg, h});
    return t;
}

} // namespace

TEST(Geocentric, forwardMatchesTheClosedFormTruth)
{
    for (const Spheroid &s : spheroids)
        for (const Geo &g : geographicTable()) {
            double X, Y, Z;
            ASSERT_EQ(kmod_GeographicToGeocentric(g.lon, g.lat, g.h, &X, &Y, &Z, s.e2, s.a), 0);
            long double t[3];
            truthGeocentric(g.lon, g.lat, g.h, s.a, s.e2, t);
            // At the surface of the earth this is about 6.4e-9 m, so the limit of 4 * scale is
            // some 2.6e-8 m.
            double scale = 1e-15 * (s.a + fabs(g.h));
            EXPECT_NEAR(X, (double)t[0], 4 * scale) << s.name << " " << g.lon << " " << g.lat << " " << g.h;
            EXPECT_NEAR(Y, (double)t[1], 4 * scale);
            EXPECT_NEAR(Z, (double)t[2], 4 * scale);
        }
}

TEST(Geocentric, inverseRecoversGeographicToFullAccuracy)
{
    // Truth: chosen geographic coordinates, taken to geocentric in long
    // double, then back by the code under test. Full accuracy means a few
    // units of the last place of the geocentric coordinates (~1e-9 m on the
    // earth), expressed as the distance the recovered point is off.
    for (const Spheroid &s : spheroids) {
        double worstPosition = 0, worstHeight = 0;
        for (const Geo &g : geographicTable()) {
            long double t[3];
            truthGeocentric(g.lon, g.lat, g.h, s.a, s.e2, t);
            double lon, lat, h;
            ASSERT_EQ(kmod_GeocentricToGeographic((double)t[0], (double)t[1], (double)t[2], &lon, &lat, &h, s.e2, s.a), 0);
            // Multiplying an angle error by this radius gives metres. For a surface point on WGS
            // 84 the limit 4 * DBL_EPSILON * r comes to about 5.7e-9 m.
            double r = s.a + fabs(g.h);
            double dLat = fabs(lat - g.lat) * r;
            // Longitude has no meaning at a pole, so its error is dropped there. The latitude
            // 89.9999999 degrees is still 1.7e-9 rad away and keeps its longitude check.
            bool onAxis = fabs(fabs(g.lat) - kPi / 2) < 1e-12;
            // remainder brings the difference into [-pi, pi], so results on either side of the 180
            // degree seam compare as close. The cosine turns the longitude error into a length
            // along the parallel.
            double dLon = onAxis ? 0.0 : fabs(remainder(lon - g.lon, 2 * kPi)) * r * cos(g.lat);
            worstPosition = std::max(worstPosition, std::max(dLat, dLon));
            worstHeight = std::max(worstHeight, fabs(h - g.h));
            EXPECT_LT(dLat, 4 * DBL_EPSILON * r) << s.name << " lat " << g.lat / kDeg << " h " << g.h;
            EXPECT_LT(dLon, 4 * DBL_EPSILON * r) << s.name << " lon " << g.lon / kDeg << " lat " << g.lat / kDeg;
            EXPECT_LT(fabs(h - g.h), 4 * DBL_EPSILON * r) << s.name << " lat " << g.lat / kDeg << " h " << g.h;
        }
        // The worst errors go into the test report only; the pass or fail decision is made point
        // by point above.
        char note[96];
        snprintf(note, sizeof note, "%.3g m, height %.3g m", worstPosition, worstHeight);
        RecordProperty(std::string(s.name) + " worst", note);
    }
}

TEST(Geocentric, seededSweepRecoversEveryPoint)
{
    // 20,000 points spread over the whole earth, from deep below the surface
    // to low orbit, on WGS 84.
    const double a = 6378137.0, e2 = 0.0066943799901413165;
    // The fixed seed makes a failure repeatable. Unsigned 64-bit arithmetic wraps by definition,
    // which the generator relies on.
    uint64_t state = 0x9e3779b97f4a7c15ull;
    auto uniform = [&state] {
        state = state * 6364136223846793005ull + 1442695040888963407ull;
        // The top 53 bits divided by 2^53 fit a double exactly and give a value in [0, 1).
        return (double)(state >> 11) / 9007199254740992.0;
    };
    double worst = 0;
    for (int i = 0; i < 20000; i++) {
        // Taking asin of a value uniform in [-1, 1) spreads the points evenly by area instead of
        // crowding them at the poles. The declarators are evaluated left to right, so changing
        // their order changes the points drawn.
        double lon = (2 * uniform() - 1) * kPi, lat = asin(2 * uniform() - 1), h = -20000 + uniform() * 2e6;
        long double t[3];
        truthGeocentric(lon, lat, h, a, e2, t);
        double lon2, lat2, h2;
        kmod_GeocentricToGeographic((double)t[0], (double)t[1], (double)t[2], &lon2, &lat2, &h2, e2, a);
        double r = a + fabs(h);
        double off = std::max(fabs(lat2 - lat) * r, std::max(fabs(remainder(lon2 - lon, 2 * kPi)) * r * cos(lat),
                                                             fabs(h2 - h)));
        worst = std::max(worst, off / r);
    }
    EXPECT_LT(worst, 4 * DBL_EPSILON) << "worst error relative to the radius";
}

TEST(Geocentric, poleCentreAndLongitudeConventions)
{
    const double a = 6378137.0, e2 = 0.0066943799901413165;
    double lon, lat, h;
    // The semi-minor axis is the distance from the centre to a pole, so Z = b + 10 on the axis
    // must give height 10.
    double b = a * sqrt(1 - e2);
    kmod_GeocentricToGeographic(0, 0, b + 10, &lon, &lat, &h, e2, a);
    EXPECT_EQ(lon, 0.0);
    EXPECT_EQ(lat, kPi / 2);
    EXPECT_NEAR(h, 10.0, 1e-8);
    kmod_GeocentricToGeographic(0, 0, -b, &lon, &lat, &h, e2, a);
    EXPECT_EQ(lat, -kPi / 2);
    EXPECT_NEAR(h, 0.0, 1e-8);
    kmod_GeocentricToGeographic(-a, 0, 0, &lon, &lat, &h, e2, a);
    EXPECT_EQ(lon, kPi) << "longitude is in (-pi, pi]";
    EXPECT_EQ(lat, 0.0);
    EXPECT_NEAR(h, 0.0, 1e-8);
    // At the centre the latitude is set to 0 and the height works out as -a, the distance back to
    // the equator.
    kmod_GeocentricToGeographic(0, 0, 0, &lon, &lat, &h, e2, a);
    EXPECT_EQ(lat, 0.0);
    EXPECT_TRUE(std::isfinite(h));
    // Near the centre the answer is still a point on a normal through it.
    kmod_GeocentricToGeographic(1000, 2000, 3000, &lon, &lat, &h, e2, a);
    // For this point p + q is about 3.4e-7 against e4 of about 4.5e-5, so r is negative and the
    // fixed-point iteration runs. Several normals pass through the point, so the test converts the
    // answer back instead of expecting one particular latitude.
    double X, Y, Z;
    kmod_GeographicToGeocentric(lon, lat, h, &X, &Y, &Z, e2, a);
    EXPECT_NEAR(X, 1000, 1e-6);
    EXPECT_NEAR(Y, 2000, 1e-6);
    EXPECT_NEAR(Z, 3000, 1e-6);
}

TEST(Geocentric, badSpheroidOrOutputIsRefused)
{
    // The value 7 marks the outputs as unwritten; it has to survive the five refusals below,
    // including the one where only Y is null.
    double X = 7, Y = 7, Z = 7;
    EXPECT_EQ(kmod_GeographicToGeocentric(0, 0, 0, &X, &Y, &Z, 1.0, 6378137.0), -1);
    EXPECT_EQ(kmod_GeographicToGeocentric(0, 0, 0, &X, &Y, &Z, 0.0067, 0.0), -1);
    EXPECT_EQ(kmod_GeographicToGeocentric(0, 0, 0, &X, nullptr, &Z, 0.0067, 6378137.0), -1);
    EXPECT_EQ(kmod_GeocentricToGeographic(1, 2, 3, &X, &Y, &Z, -0.1, 6378137.0), -1);
    EXPECT_EQ(kmod_GeocentricToGeographic(1, 2, 3, &X, &Y, &Z, 0.0067, NAN), -1);
    EXPECT_EQ(X, 7.0) << "outputs are untouched on refusal";
    EXPECT_EQ(kmod_DeriveTp2GcTransform(0, 0, 0, 1.5, 6378137.0), nullptr);
}

TEST(TangentPlane, roundTripWithin50kmBelowAMicrometre)
{
    int64_t live = ktc_HeapLiveBlocks();
    // The third centre lies some 56 km from the pole at longitude 179, so its grid comes within a
    // few kilometres of the pole and crosses the 180 degree seam.
    const Geo centres[] = {{10 * kDeg, 50 * kDeg, 0}, {-75 * kDeg, -33 * kDeg, 1200}, {179 * kDeg, 89.5 * kDeg, 0},
                           {0, 0, -50}};
    for (const Spheroid &s : spheroids)
        for (const Geo &c : centres) {
            Kmod_TangentPlaneTransform *t = kmod_DeriveTp2GcTransform(c.lon, c.lat, c.h, s.e2, s.a);
            ASSERT_NE(t, nullptr);
            double worst = 0;
            // The steps are exact in double, so both ends are reached: 9 by 9 positions at 3
            // heights, 243 points per centre.
            for (double x = -50000; x <= 50000; x += 12500)
                for (double y = -50000; y <= 50000; y += 12500)
                    for (double z : {-400.0, 0.0, 3000.0}) {
                        double X, Y, Z, lon, lat, h, X2, Y2, Z2, x2, y2, z2;
                        kmod_TangentPlaneToGeocentric(x, y, z, &X, &Y, &Z, t);
                        // Through geographic as the callers go, and back.
                        kmod_GeocentricToGeographic(X, Y, Z, &lon, &lat, &h, s.e2, s.a);
                        kmod_GeographicToGeocentric(lon, lat, h, &X2, &Y2, &Z2, s.e2, s.a);
                        kmod_GeocentricToTangentPlane(X2, Y2, Z2, &x2, &y2, &z2, t);
                        // Errors are measured in the tangent frame, in metres, so a longitude that
                        // comes back on the other side of the seam does no harm.
                        worst = std::max(worst, std::max(fabs(x2 - x), std::max(fabs(y2 - y), fabs(z2 - z))));
                    }
            EXPECT_LT(worst, 1e-6) << s.name << " at " << c.lon / kDeg << ", " << c.lat / kDeg;
            kmsc_HeapFree(t);
        }
    EXPECT_EQ(ktc_HeapLiveBlocks(), live);
}

TEST(TangentPlane, axesAreEastNorthUp)
{
    const double a = 6378137.0, e2 = 0.0066943799901413165;
    const double lon0 = 23 * kDeg, lat0 = 37 * kDeg, h0 = 150;
    Kmod_TangentPlaneTransform *t = kmod_DeriveTp2GcTransform(lon0, lat0, h0, e2, a);
    ASSERT_NE(t, nullptr);
    const double *m = t->rotation;
    for (int i = 0; i < 3; i++)
        for (int j = 0; j < 3; j++) {
            // Orthonormal rows make the transpose the inverse, which is what lets the two
            // tangent-plane conversions share one matrix. This does not fix the directions of the
            // axes; the displacements below do.
            double dot = m[3 * i] * m[3 * j] + m[3 * i + 1] * m[3 * j + 1] + m[3 * i + 2] * m[3 * j + 2];
            EXPECT_NEAR(dot, i == j ? 1.0 : 0.0, 1e-15) << "rows " << i << ", " << j;
        }
    double X, Y, Z, lon, lat, h;
    // The origin is the tangent point.
    kmod_TangentPlaneToGeocentric(0, 0, 0, &X, &Y, &Z, t);
    kmod_GeocentricToGeographic(X, Y, Z, &lon, &lat, &h, e2, a);
    // An angle of 1e-15 rad is about 6e-9 m on the ground, close to the rounding of the geocentric
    // coordinates.
    EXPECT_NEAR(lon, lon0, 1e-15);
    EXPECT_NEAR(lat, lat0, 1e-15);
    EXPECT_NEAR(h, h0, 1e-8);
    // Up is the spheroid's normal: only the height changes.
    kmod_TangentPlaneToGeocentric(0, 0, 1000, &X, &Y, &Z, t);
    kmod_GeocentricToGeographic(X, Y, Z, &lon, &lat, &h, e2, a);
    EXPECT_NEAR(lon, lon0, 1e-15);
    EXPECT_NEAR(lat, lat0, 1e-15);
    EXPECT_NEAR(h, h0 + 1000, 1e-8);
    // North stays on the meridian and advances by the meridian radius of curvature.
    double mRadius = a * (1 - e2) / pow(1 - e2 * sin(lat0) * sin(lat0), 1.5);
    kmod_TangentPlaneToGeocentric(0, 10, 0, &X, &Y, &Z, t);
    kmod_GeocentricToGeographic(X, Y, Z, &lon, &lat, &h, e2, a);
    EXPECT_NEAR(lon, lon0, 1e-15);
    // The height is added because the step is taken h0 above the spheroid. Ten metres give about
    // 1.57e-6 rad, and the curvature ignored over so short a step stays below the tolerance.
    EXPECT_NEAR(lat - lat0, 10 / (mRadius + h0), 1e-12);
    // East advances the longitude at the prime-vertical radius.
    double nRadius = a / sqrt(1 - e2 * sin(lat0) * sin(lat0));
    kmod_TangentPlaneToGeocentric(10, 0, 0, &X, &Y, &Z, t);
    kmod_GeocentricToGeographic(X, Y, Z, &lon, &lat, &h, e2, a);
    // The parallel through the point has radius (N + h0) * cos(lat0), with N the prime-vertical
    // radius, hence the cosine in the divisor.
    EXPECT_NEAR(lon - lon0, 10 / ((nRadius + h0) * cos(lat0)), 1e-12);
    EXPECT_GT(h, h0) << "a tangent plane rises above the curved surface";
    // A tangent of length d rises by about d * d / (2 * N): for 10 m that is 100 / (2 * 6385883),
    // or 7.8e-6 m. Leaving h0 out of the radius changes this far less than the tolerance.
    EXPECT_NEAR(h - h0, 100.0 / (2 * nRadius), 1e-8);
    kmsc_HeapFree(t);

    EXPECT_EQ(kmod_TangentPlaneToGeocentric(0, 0, 0, &X, &Y, &Z, nullptr), -1);
    EXPECT_EQ(kmod_GeocentricToTangentPlane(0, 0, 0, &X, &Y, &Z, nullptr), -1);
}

TEST(TangentPlane, outOfMemoryGivesNullAndNoLeak)
{
    int64_t live = ktc_HeapLiveBlocks();
    // The spheroid passed below is valid, so the null result comes from the failed allocation and
    // not from the argument check.
    ktc_HeapFailAt(1);
    EXPECT_EQ(kmod_DeriveTp2GcTransform(0.1, 0.2, 0, 0.0067, 6378137.0), nullptr);
    EXPECT_EQ(ktc_HeapLiveBlocks(), live);
}
