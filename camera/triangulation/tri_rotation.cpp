/*
 * Rotation matrices of images from their angles (radians), and the in-place
 * inverse of a small symmetric matrix by root-free Cholesky. Pure numerics:
 * no allocation, no report.
 */
#include "camera/triangulation/tri_rotation.h"

#include <cmath>

extern "C" void RotationMatrixFromAngles(const double angles[3], double rotation[11], int16_t code)
{
    double *r = rotation;
    if (code == 2) {
        /* omega, phi, kappa */
        double so = sin(angles[0]), co = cos(angles[0]);
        double sp = sin(angles[1]), cp = cos(angles[1]);
        double sk = sin(angles[2]), ck = cos(angles[2]);
        r[0] = cp * ck;
        r[1] = -cp * sk;
        r[2] = sp;
        r[3] = co * sk + so * sp * ck;
        r[4] = co * ck - so * sp * sk;
        r[5] = -so * cp;
        r[8] = co * cp;
        r[9] = sk;
        r[10] = ck;
    } else {
        /* phi, omega, kappa */
        double sp = sin(angles[0]), cp = cos(angles[0]);
        double so = sin(angles[1]), co = cos(angles[1]);
        double sk = sin(angles[2]), ck = cos(angles[2]);
        r[0] = cp * ck - sp * so * sk;
        r[1] = -cp * sk - sp * so * ck;
        r[2] = -sp * co;
        r[3] = co * sk;
        r[4] = co * ck;
        r[5] = -so;
        r[8] = cp * co;
        r[9] = sk;
        r[10] = ck;
    }
    /* The first two elements of row 3 as the cross product of rows 1 and 2. */
    r[6] = r[1] * r[5] - r[2] * r[4];
    r[7] = r[2] * r[3] - r[0] * r[5];
}

extern "C" int32_t InvertSymmetric9(double *A, int32_t n)
{
#define S9(i, j) A[(i) * 9 + (j)]
    if (S9(0, 0) == 0.0) return 1;
    for (int j = 1; j < n; j++) S9(0, j) /= S9(0, 0);
    for (int i = 1; i < n; i++) {
        double d = S9(i, i);
        for (int k = 0; k < i; k++) d -= S9(k, k) * S9(k, i) * S9(k, i);
        S9(i, i) = d;
        if (d == 0.0) return 1;
        for (int j = i + 1; j < n; j++) {
            double s = S9(i, j);
            for (int k = 0; k < i; k++) s -= S9(k, k) * S9(k, i) * S9(k, j);
            S9(i, j) = s / d;
        }
    }
    /* U^-1 in place above the diagonal. */
    for (int i = 0; i < n - 1; i++)
        for (int j = i + 1; j < n; j++) {
            double s = S9(i, j);
            for (int k = i + 1; k < j; k++) s += S9(i, k) * S9(k, j);
            S9(i, j) = -s;
        }
    for (int i = 0; i < n; i++) {
        if (S9(i, i) == 0.0) return 1;
        S9(i, i) = 1.0 / S9(i, i);
    }
    /* V D^-1 V^T, row by row; row i only reads rows >= i of V. */
    for (int i = 0; i < n - 1; i++)
        for (int j = i; j < n; j++) {
            double s = S9(i, j);
            if (j > i) s *= S9(j, j);
            for (int k = j + 1; k < n; k++) s += S9(k, k) * S9(i, k) * S9(j, k);
            S9(i, j) = s;
        }
    return 0;
#undef S9
}
