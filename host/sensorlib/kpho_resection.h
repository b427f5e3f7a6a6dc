/*
 * Space resection of one frame image: its exterior orientation from film
 * points and the ground points they show.
 */
#ifndef SENSORLIB_KPHO_RESECTION_H
#define SENSORLIB_KPHO_RESECTION_H

#include <stdint.h>

#ifdef __cplusplus
extern "C" {
#endif

/*
 * The exterior orientation (X, Y, Z, three angles in radians in the order of
 * kpho_RotateAll's `rotationCode`) of an image from n pairs of film points
 * (n x, y doubles, millimetres relative to the principal point) and ground
 * points (n X, Y, Z triples, metres, Z up), by the collinearity condition
 * (x, y, -f) = s R^T (ground - station), R = kpho_RotateAll(angles, code).
 *
 * `orientation` is the start and receives the result. Zeros mark unknown
 * values: a zero position starts the image vertically above the points at
 * the scale of a similarity between film and ground, and three zero angles
 * take kappa from that similarity. Two points solve X, Y, Z and kappa with
 * the first two angles 0; three or more solve all six by least squares.
 *
 * Returns the root mean square of the 2 n film residuals (mm, >= 0); -1 when
 * the iteration does not converge (the last iterate is written); -3 when
 * there is no solution (fewer than two points, a focal length not above 0,
 * values that are not finite, points that fix no orientation), the
 * orientation then untouched.
 */
double kpho_Resection(int32_t n, const double *film, const double *ground, double orientation[6],
                      double focalLength, int32_t rotationCode);

#ifdef __cplusplus
}
#endif

#endif
