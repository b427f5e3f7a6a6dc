/*
 * Elementary rotations written out for the sensorlib tests: the independent
 * truth that rotation codes, projection matrices and resections are held
 * against. Row-major 3 x 3, right-handed, angles in radians.
 */
#ifndef HOST_SENSORLIB_TESTS_SUPPORT_ROTATION_REFERENCE_H
#define HOST_SENSORLIB_TESTS_SUPPORT_ROTATION_REFERENCE_H

namespace rotref {

struct M3 {
    double m[3][3];
};

M3 mul(const M3 &a, const M3 &b);
M3 rx(double a);
M3 ry(double a);
M3 rz(double a);

} // namespace rotref

#endif
