/*
 * Geodetic conversions between geographic, geocentric and tangent-plane
 * coordinates on the spheroid passed in (see kmod.h for units and axes).
 * Owns Kmod_TangentPlaneTransform blocks on the toolkit heap. Never keeps a
 * spheroid between calls: every call works on the one it is given.
 */
#include "host/xformlib/kmod.h"
#include "host/hostcore/kmsc.h"

#include <cmath>

static bool goodSpheroid(double eSquared, double a)
{
    return std::isfinite(a) && a > 0.0 && std::isfinite(eSquared) && eSquared >= 0.0 && eSquared < 1.0;
}

extern "C" int32_t kmod_GeographicToGeocentric(double longitude, double latitude, double height, double *X, double *Y,
                                               double *Z, double eSquared, double a)
{
    if (!X || !Y || !Z || !goodSpheroid(eSquared, a)) return -1;
    double sinLat = sin(latitude), cosLat = cos(latitude);
    double n = a / sqrt(1.0 - eSquared * sinLat * sinLat); /* prime-vertical radius */
    *X = (n + height) * cosLat * cos(longitude);
    *Y = (n + height) * cosLat * sin(longitude);
    *Z = (n * (1.0 - eSquared) + height) * sinLat;
    return 0;
}

/*
 * Closed form after Vermeille (2004): the quartic in the ratio k along the
 * normal is solved by radicals, and latitude and height follow from
 * half-angle formulas that keep full accuracy at the poles and the equator.
 * The radicals are real wherever r > 0, that is everywhere but within about
 * a·e2·0.7 (some 40 km on the earth) of the centre; there a fixed-point
 * iteration picks one of the several normals through the point. A final
 * Newton step on the latitude removes the rounding of the radicals, and the
 * height is taken along that normal.
 */
extern "C" int32_t kmod_GeocentricToGeographic(double X, double Y, double Z, double *longitude, double *latitude,
                                               double *height, double eSquared, double a)
{
    if (!longitude || !latitude || !height || !goodSpheroid(eSquared, a)) return -1;
    double rho = hypot(X, Y);
    /* atan2 keeps full accuracy at every longitude (a half-angle form loses
     * digits towards +-pi); -pi is given as pi. */
    double lon = (rho == 0.0) ? 0.0 : atan2(Y, X);
    if (lon == -3.14159265358979323846) lon = -lon;
    double lat;
    double e4 = eSquared * eSquared;
    double p = (rho / a) * (rho / a);
    double q = (1.0 - eSquared) * (Z / a) * (Z / a);
    double r = (p + q - e4) / 6.0;
    if (rho == 0.0 && Z == 0.0) {
        lat = 0.0;
    } else if (eSquared == 0.0) {
        lat = atan2(Z, rho);
    } else if (r > 0.0) {
        double s = e4 * p * q / (4.0 * r * r * r);
        double t = cbrt(1.0 + s + sqrt(s * (2.0 + s)));
        double u = r * (1.0 + t + 1.0 / t);
        double v = sqrt(u * u + e4 * q);
        double w = eSquared * (u + v - q) / (2.0 * v);
        double k = sqrt(u + v + w * w) - w;
        double d = k * rho / (k + eSquared);
        lat = 2.0 * atan2(Z, d + hypot(d, Z));
    } else {
        lat = atan2(Z, rho * (1.0 - eSquared));
        for (int i = 0; i < 100; i++) {
            double sl = sin(lat);
            double n = a / sqrt(1.0 - eSquared * sl * sl);
            double next = atan2(Z + eSquared * n * sl, rho);
            if (next == lat) break;
            lat = next;
        }
    }
    double sl = sin(lat), cl = cos(lat);
    if (eSquared != 0.0 && r > 0.0) {
        /* f(lat) = rho·sin - Z·cos - e2·N·sin·cos vanishes on the normal. */
        double w2 = 1.0 - eSquared * sl * sl;
        double n = a / sqrt(w2);
        double f = rho * sl - Z * cl - eSquared * n * sl * cl;
        double df = rho * cl + Z * sl - eSquared * n * (cl * cl - sl * sl) - e4 * n * sl * sl * cl * cl / w2;
        if (df != 0.0) {
            double step = f / df;
            if (std::isfinite(step) && fabs(step) < 1e-8) {
                lat -= step;
                sl = sin(lat);
                cl = cos(lat);
            }
        }
    }
    *longitude = lon;
    *latitude = lat;
    *height = rho * cl + Z * sl - a * sqrt(1.0 - eSquared * sl * sl);
    return 0;
}

extern "C" Kmod_TangentPlaneTransform *kmod_DeriveTp2GcTransform(double longitude, double latitude, double height,
                                                                 double eSquared, double a)
{
    if (!goodSpheroid(eSquared, a)) return nullptr;
    Kmod_TangentPlaneTransform *t = (Kmod_TangentPlaneTransform *)kmsc_HeapMalloc(sizeof *t);
    if (!t) return nullptr;
    double sl = sin(latitude), cl = cos(latitude), so = sin(longitude), co = cos(longitude);
    double *m = t->rotation;
    m[0] = -so;      m[1] = co;       m[2] = 0.0; /* east */
    m[3] = -sl * co; m[4] = -sl * so; m[5] = cl;  /* north */
    m[6] = cl * co;  m[7] = cl * so;  m[8] = sl;  /* up */
    kmod_GeographicToGeocentric(longitude, latitude, height, &t->origin[0], &t->origin[1], &t->origin[2], eSquared, a);
    t->longitude = longitude;
    t->latitude = latitude;
    t->height = height;
    t->eSquared = eSquared;
    t->a = a;
    return t;
}

extern "C" int32_t kmod_TangentPlaneToGeocentric(double x, double y, double z, double *X, double *Y, double *Z,
                                                 const Kmod_TangentPlaneTransform *transform)
{
    if (!transform || !X || !Y || !Z) return -1;
    const double *m = transform->rotation;
    *X = transform->origin[0] + m[0] * x + m[3] * y + m[6] * z;
    *Y = transform->origin[1] + m[1] * x + m[4] * y + m[7] * z;
    *Z = transform->origin[2] + m[2] * x + m[5] * y + m[8] * z;
    return 0;
}

extern "C" int32_t kmod_GeocentricToTangentPlane(double X, double Y, double Z, double *x, double *y, double *z,
                                                 const Kmod_TangentPlaneTransform *transform)
{
    if (!transform || !x || !y || !z) return -1;
    const double *m = transform->rotation;
    double dx = X - transform->origin[0], dy = Y - transform->origin[1], dz = Z - transform->origin[2];
    *x = m[0] * dx + m[1] * dy + m[2] * dz;
    *y = m[3] * dx + m[4] * dy + m[5] * dz;
    *z = m[6] * dx + m[7] * dy + m[8] * dz;
    return 0;
}
