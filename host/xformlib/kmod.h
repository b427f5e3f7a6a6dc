/*
 * Geodetic conversions on a spheroid given by its semi-major axis a (metres)
 * and squared first eccentricity e2: geographic (longitude, latitude in
 * radians, ellipsoidal height in metres), geocentric (earth-centred,
 * earth-fixed X, Y, Z in metres; X towards longitude 0 on the equator, Z
 * towards the north pole) and tangent-plane (topocentric east, north, up in
 * metres about a point of the spheroid's normal).
 *
 * Record: Kmod_TangentPlaneTransform, one flat heap block (freed with
 * kmsc_HeapFree). Closed-form code; nothing here allocates but
 * kmod_DeriveTp2GcTransform.
 */
#ifndef XFORMLIB_KMOD_H
#define XFORMLIB_KMOD_H

#include <stdint.h>

#ifdef __cplusplus
extern "C" {
#endif

/* Tangent plane to geocentric: G = origin + rotation^T * t, where the rows
 * of `rotation` (row-major 3 x 3) are the east, north and up unit vectors
 * in geocentric axes. */
typedef struct Kmod_TangentPlaneTransform {
    double rotation[9];
    double origin[3];   /* geocentric position of the tangent point */
    double longitude;   /* the tangent point, radians, and its height, metres */
    double latitude;
    double height;
    double eSquared;
    double a;
} Kmod_TangentPlaneTransform;

/* Geographic to geocentric; returns 0, or -1 (outputs untouched) for a
 * spheroid with a <= 0 or e2 outside [0, 1) or a null output. */
int32_t kmod_GeographicToGeocentric(double longitude, double latitude, double height, double *X, double *Y, double *Z,
                                    double eSquared, double a);
/* Geocentric to geographic, closed form, to full double accuracy everywhere
 * but within some 40 km of the earth's centre (where one of the several
 * normals through the point is taken; the centre itself gives latitude 0).
 * Longitude is in (-pi, pi]; on the polar axis it is 0. Returns 0, or -1 as
 * above. */
int32_t kmod_GeocentricToGeographic(double X, double Y, double Z, double *longitude, double *latitude, double *height,
                                    double eSquared, double a);

/* The east-north-up tangent plane at (longitude, latitude, height) on the
 * spheroid, as a new heap transform; null for a bad spheroid or when memory
 * runs out. */
Kmod_TangentPlaneTransform *kmod_DeriveTp2GcTransform(double longitude, double latitude, double height,
                                                      double eSquared, double a);
/* Tangent plane (x east, y north, z up) to geocentric and back with the
 * transform; return 0, or -1 for a null transform or output. */
int32_t kmod_TangentPlaneToGeocentric(double x, double y, double z, double *X, double *Y, double *Z,
                                      const Kmod_TangentPlaneTransform *transform);
int32_t kmod_GeocentricToTangentPlane(double X, double Y, double Z, double *x, double *y, double *z,
                                      const Kmod_TangentPlaneTransform *transform);

#ifdef __cplusplus
}
#endif

#endif
