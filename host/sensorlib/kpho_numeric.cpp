/*
 * Small numeric services: inverse of an affine, inverse of a symmetric 3 x 3
 * matrix, angle unit conversion (kpho_numeric.h). Singularity is judged
 * relative to the size of the coefficients, so that a film-to-pixel affine
 * (coefficients near 100) and its inverse (near 0.01) are treated alike.
 * Nothing here allocates memory.
 */
#include "host/sensorlib/kpho_numeric.h"

#include <cmath>
#include <strings.h>

static const double kRelativeSingular = 1e-14;

extern "C" int32_t kpho_ReverseAffine(double c[6])
{
    double a0 = c[0], a1 = c[1], a2 = c[2], b0 = c[3], b1 = c[4], b2 = c[5];
    double det = a1 * b2 - a2 * b1;
    double size = (fabs(a1) + fabs(a2)) * (fabs(b1) + fabs(b2));
    if (det == 0.0 || !(fabs(det) > kRelativeSingular * size)) return 1;
    double na1 = b2 / det, na2 = -a2 / det, nb1 = -b1 / det, nb2 = a1 / det;
    c[0] = -(na1 * a0 + na2 * b0);
    c[1] = na1;
    c[2] = na2;
    c[3] = -(nb1 * a0 + nb2 * b0);
    c[4] = nb1;
    c[5] = nb2;
    return 0;
}

extern "C" int8_t kpho_Reverse3S(double m[9])
{
    double a = m[0], b = m[1], c = m[2], d = m[4], e = m[5], f = m[8];
    /* cofactors of [a b c; b d e; c e f] */
    double c00 = d * f - e * e, c01 = c * e - b * f, c02 = b * e - c * d;
    double c11 = a * f - c * c, c12 = b * c - a * e, c22 = a * d - b * b;
    double det = a * c00 + b * c01 + c * c02;
    double rows = sqrt(a * a + b * b + c * c) * sqrt(b * b + d * d + e * e) * sqrt(c * c + e * e + f * f);
    if (det == 0.0 || !(fabs(det) > kRelativeSingular * rows)) return 1;
    double inv = 1.0 / det;
    m[0] = c00 * inv;
    m[1] = m[3] = c01 * inv;
    m[2] = m[6] = c02 * inv;
    m[4] = c11 * inv;
    m[5] = m[7] = c12 * inv;
    m[8] = c22 * inv;
    return 0;
}

/* Radians per unit of the named angle unit, 0 when unknown. */
static double radiansPerUnit(const char *units)
{
    if (!units) return 0.0;
    if (!strcasecmp(units, "radians") || !strcasecmp(units, "rad") || !strcasecmp(units, "other")) return 1.0;
    if (!strcasecmp(units, "degrees") || !strcasecmp(units, "deg") || !strcasecmp(units, "dd"))
        return M_PI / 180.0;
    return 0.0;
}

extern "C" double kpho_input2rad(double value, const char *units, Kerr_ErrorReport **err)
{
    KERR_CLEAR(err);
    double f = radiansPerUnit(units);
    if (f == 0.0) {
        KERR_RAISE(err, 2, nullptr, "Unknown angle unit %s", units ? units : "(none)");
        return value;
    }
    return f == 1.0 ? value : value * f;
}

extern "C" double kpho_rad2input(double value, const char *units, Kerr_ErrorReport **err)
{
    KERR_CLEAR(err);
    double f = radiansPerUnit(units);
    if (f == 0.0) {
        KERR_RAISE(err, 2, nullptr, "Unknown angle unit %s", units ? units : "(none)");
        return value;
    }
    return f == 1.0 ? value : value * (180.0 / M_PI);
}
