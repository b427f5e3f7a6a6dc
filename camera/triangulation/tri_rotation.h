/*
 * Rotation matrix of an image from its three angles, and the in-place
 * inverse of a small symmetric matrix (at most 9 x 9), both shared by the
 * resection, the intersection and the bundle adjustments.
 */
#ifndef CAMERA_TRIANGULATION_TRI_ROTATION_H
#define CAMERA_TRIANGULATION_TRI_ROTATION_H

#include <stdint.h>

#ifdef __cplusplus
extern "C" {
#endif

/*
 * rotation[0..8]: the 3 x 3 matrix R row by row; rotation[9], [10]: sine and
 * cosine of the third angle. Code 2: omega-phi-kappa, R = R1(a0) R2(a1) R3(a2);
 * any other code: phi-omega-kappa. A ground vector D relative to the
 * projection centre maps to image space as R^T D. Angles in radians.
 */
void RotationMatrixFromAngles(const double angles[3], double rotation[11], int16_t code);

/*
 * Inverts in place the symmetric leading n x n block (1 <= n <= 9) of a
 * 9 x 9 matrix of row stride 9, reading and writing only the upper triangle
 * (row <= column). Returns 0, or 1 at the first exactly zero pivot (the
 * matrix is then partly overwritten).
 */
int32_t InvertSymmetric9(double *matrix, int32_t n);

#ifdef __cplusplus
}
#endif

#endif
