/*
 * Elementary rotations of the sensorlib tests (see rotation_reference.h).
 */
#include "host/sensorlib/tests/support/rotation_reference.h"

#include <cmath>

namespace rotref {

// Builds right-handed rotation matrices that act on column vectors and multiplies them with a
// plain triple loop. In mul(a, b) the right factor applies first: mul(rz(p), rx(q)) turns by q
// about x, then by p about z.
M3 mul(const M3 &a, const M3 &b)
{
    M3 r;
    for (int i = 0; i < 3; i++)
        for (int j = 0; j < 3; j++) {
            r.m[i][j] = 0;
            for (int k = 0; k < 3; k++) r.m[i][j] += a.m[i][k] * b.m[k][j];
        }
    return r;
}

M3 rx(double a) { return {{{1, 0, 0}, {0, std::cos(a), -std::sin(a)}, {0, std::sin(a), std::cos(a)}}}; }
M3 ry(double a) { return {{{std::cos(a), 0, std::sin(a)}, {0, 1, 0}, {-std::sin(a), 0, std::cos(a)}}}; }
M3 rz(double a) { return {{{std::cos(a), -std::sin(a), 0}, {std::sin(a), std::cos(a), 0}, {0, 0, 1}}}; }

} // namespace rotref
