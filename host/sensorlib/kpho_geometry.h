/*
 * Photogrammetric geometry of sensorlib: rotation matrices from three angles
 * and back, the 3 x 3 inverse, and fits from point pairs (2-D affine and
 * similarity, 2-D projective, 3-D seven-parameter similarity).
 *
 * Rotation codes (the angle sequence of the three angles a0, a1, a2), with
 * Rx, Ry, Rz the elementary rotations about the x, y and z axes
 * (Rz(k) = [cos k, -sin k, 0; sin k, cos k, 0; 0, 0, 1] and likewise):
 *   code 2: omega-phi-kappa,  R = Rx(a0) Ry(a1) Rz(a2)
 *   code 0: phi-omega-kappa,  R = Ry(-a0) Rx(a1) Rz(a2)
 *   code 1: code 0 with the first angle negated, R = Ry(a0) Rx(a1) Rz(a2)
 * Any other code is taken as code 0. Angles are in radians; matrices are
 * row-major, matrix[row][column]. R takes image-space vectors into the
 * ground frame.
 *
 * Point pairs are arrays of n (x, y) doubles, or n (X, Y, Z) triples. Every
 * fit returns 0 on success and non-zero on failure (too few pairs, a
 * degenerate configuration, values that are not finite), and leaves its
 * output untouched on failure.
 */
#ifndef SENSORLIB_KPHO_GEOMETRY_H
#define SENSORLIB_KPHO_GEOMETRY_H

#include <stdint.h>

#ifdef __cplusplus
extern "C" {
#endif

/* The rotation matrix of three angles under a rotation code. */
void kpho_RotateAll(const double angles[3], double matrix[3][3], int32_t code);

/*
 * The three angles of a rotation matrix under a rotation code, such that
 * kpho_RotateAll gives the matrix back (for a proper rotation matrix). The
 * second angle lies in [-pi/2, pi/2]; at gimbal lock (second angle +-pi/2)
 * the first angle is 0 and the third carries the whole turn.
 */
void kpho_GetAngleFromRotMatrix(double angles[3], const double matrix[3][3], int32_t code);

/* Inverts a 3 x 3 matrix in place; 0 on success, non-zero (matrix
 * unchanged) when it is singular relative to the size of its rows. */
int32_t kpho_Com_Reverse3(double matrix[3][3]);

/*
 * Affine from source to target pairs, (a0, a1, a2, b0, b1, b2) with
 * x' = a0 + a1 x + a2 y and y' = b0 + b1 x + b2 y: least squares for three
 * pairs or more; for exactly two pairs the similarity
 * x' = a0 + a x - b y, y' = b0 + b x + a y (scale and rotation, no
 * reflection) through both, written as (a0, a, -b, b0, b, a).
 */
int32_t kpho_Affine(int32_t n, const double *source, const double *target, double coefficients[6]);

/*
 * Projective transform from at least four source to target pairs:
 * x' = (c0 + c1 x + c2 y) / d, y' = (c3 + c4 x + c5 y) / d with
 * d = c6 x + c7 y + 1. Least squares of the linear equations
 * c0 + c1 x + c2 y - c6 x x' - c7 y x' = x' (and the same for y').
 */
int32_t kpho_Perspect(int32_t n, const double *source, const double *target, double coefficients[8]);

/*
 * Seven-parameter similarity from at least three source to target points,
 * target = T + s R source, fitted by least squares over the target
 * residuals: parameters (TX, TY, TZ, omega, phi, kappa, s) with
 * R = kpho_RotateAll((omega, phi, kappa), code 2). Fails for collinear or
 * coincident source points.
 */
int32_t kpho_Solve3DLinearTrans(int32_t n, const double source[][3], const double target[][3],
                                double parameters[7]);

#ifdef __cplusplus
}
#endif

#endif
