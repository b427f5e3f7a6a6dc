// The host's rotation codes against the triangulation's own rotation matrix:
// host code 2 is omega-phi-kappa and equals the triangulation's code 2; host
// code 0 is phi-omega-kappa and equals the triangulation's phi-omega-kappa
// (any code other than 2); host code 1 is code 0 with the first angle negated.
// Callers rely on this to map RotationType 0, 1, 2 to host codes 2, 1, 0.
#include "camera/triangulation/tri_rotation.h"
#include "host/sensorlib/kpho_geometry.h"

#include <gtest/gtest.h>

#include <cmath>

namespace {

struct AngleCase {
    double a0, a1, a2;
};

const AngleCase kAngles[] = {
    {0.0, 0.0, 0.0},       {0.1, -0.2, 0.3},    {-1.2, 0.7, 2.9},  {3.0, -1.5, -3.1},
    {0.02, 1.5707, 0.5},   {-0.4, -1.5707, 1.0}, {2.5, 0.0, -2.5}, {0.001, 0.002, 3.14159},
};

void expectSameMatrix(const double host[3][3], const double tri[11], int hostCode, const AngleCase &a)
{
    for (int r = 0; r < 3; r++)
        for (int c = 0; c < 3; c++)
            EXPECT_NEAR(host[r][c], tri[3 * r + c], 1e-15)
                << "host code " << hostCode << " element (" << r << "," << c << ") at angles " << a.a0 << ", "
                << a.a1 << ", " << a.a2;
}

TEST(HostRotationCodes, hostCodesMatchTheTriangulationMatrices)
{
    for (const AngleCase &a : kAngles) {
        const double angles[3] = {a.a0, a.a1, a.a2};
        const double negatedFirst[3] = {-a.a0, a.a1, a.a2};
        double host[3][3], tri[11];

        kpho_RotateAll(angles, host, 2);
        RotationMatrixFromAngles(angles, tri, 2);
        expectSameMatrix(host, tri, 2, a);

        kpho_RotateAll(angles, host, 0);
        RotationMatrixFromAngles(angles, tri, 0);
        expectSameMatrix(host, tri, 0, a);

        kpho_RotateAll(angles, host, 1);
        RotationMatrixFromAngles(negatedFirst, tri, 0);
        expectSameMatrix(host, tri, 1, a);

        /* The two trailing values are the sine and cosine of the third angle. */
        EXPECT_NEAR(tri[9], std::sin(a.a2), 1e-15);
        EXPECT_NEAR(tri[10], std::cos(a.a2), 1e-15);
    }
}

} // namespace
