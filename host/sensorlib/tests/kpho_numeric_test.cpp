/*
 * sensorlib's small numeric calls: affine inverse, symmetric 3 x 3 inverse
 * from the upper triangle, angle unit conversion.
 */
#include "host/sensorlib/kpho_numeric.h"
#include "host/hostcore/kerr_testctl.h"

#include <gtest/gtest.h>

#include <cmath>
#include <cstring>

namespace {

// The inverse is checked by use and not against stored coefficients: three pixels go to film with
// the forward affine and must come back through the inverse. The call works in place, so the
// forward coefficients are kept apart for the comparison.
TEST(ReverseAffine, inverseComposesToIdentity)
{
    // Layout: x' = c0 + c1 x + c2 y and y' = c3 + c4 x + c5 y. The negative last coefficient turns
    // the y axis round, so the determinant is negative here and a test for "greater than zero"
    // would wrongly refuse this affine.
    const double pix2film[6] = {-115.2, 0.0150001, 2.1e-6, 115.3, 3.0e-6, -0.0149998};
    double inv[6];
    memcpy(inv, pix2film, sizeof inv);
    ASSERT_EQ(0, kpho_ReverseAffine(inv));
    const double pts[3][2] = {{0, 0}, {15360, 0}, {7000.5, 15360}};
    for (auto &p : pts) {
        double fx = pix2film[0] + pix2film[1] * p[0] + pix2film[2] * p[1];
        double fy = pix2film[3] + pix2film[4] * p[0] + pix2film[5] * p[1];
        double px = inv[0] + inv[1] * fx + inv[2] * fy;
        double py = inv[3] + inv[4] * fx + inv[5] * fy;
        EXPECT_NEAR(p[0], px, 1e-8);
        EXPECT_NEAR(p[1], py, 1e-8);
    }
    /* and back again gives the original */
    ASSERT_EQ(0, kpho_ReverseAffine(inv));
    // The tolerance grows with the coefficient: about 1.2e-10 for the shift -115.2, but about
    // 1e-12 for the small cross term 2.1e-6, which a looser bound could hide.
    for (int k = 0; k < 6; k++) EXPECT_NEAR(pix2film[k], inv[k], 1e-12 * (1 + fabs(pix2film[k])));
}

TEST(ReverseAffine, singularAffineFailsUntouched)
{
    // Here 2 * 2 - 4 * 1 = 0. The coefficients must come back bit for bit, since a caller has no
    // other copy after an in-place call.
    double a[6] = {1, 2, 4, 3, 1, 2}; /* a1 b2 - a2 b1 = 0 */
    double b[6];
    memcpy(b, a, sizeof b);
    EXPECT_NE(0, kpho_ReverseAffine(b));
    EXPECT_EQ(0, memcmp(a, b, sizeof a));
    double z[6] = {5, 0, 0, 7, 0, 0};
    EXPECT_NE(0, kpho_ReverseAffine(z));
    /* nearly parallel rows relative to their size */
    double n[6] = {0, 100, 100, 0, 100, 100 * (1 + 1e-16)};
    EXPECT_NE(0, kpho_ReverseAffine(n));
    /* a tiny but regular affine is fine */
    double t[6] = {0, 1e-9, 0, 0, 0, 1e-9};
    // The determinant is 1e-18, so the singularity test has to weigh it against the size of the
    // coefficients; a fixed threshold would refuse this affine.
    EXPECT_EQ(0, kpho_ReverseAffine(t));
    EXPECT_DOUBLE_EQ(1e9, t[1]);
}

TEST(Reverse3S, readsUpperTriangleWritesFullInverse)
{
    const double A[9] = {4, 1, 0.5, 1, 3, 0.25, 0.5, 0.25, 2};
    double m[9];
    memcpy(m, A, sizeof m);
    // The three entries below the diagonal are spoilt on purpose. Were one of them read, the
    // product with the untouched A further down would not be the identity.
    m[3] = 99; /* stale lower triangle */
    m[6] = -7;
    m[7] = 1e6;
    ASSERT_EQ(0, kpho_Reverse3S(m));
    for (int i = 0; i < 3; i++)
        for (int j = 0; j < 3; j++) {
            double s = 0;
            for (int k = 0; k < 3; k++) s += A[i * 3 + k] * m[k * 3 + j];
            EXPECT_NEAR(i == j ? 1.0 : 0.0, s, 1e-14) << i << "," << j;
        }
    // Exact equality: a mirrored pair must hold the same double, not two separately rounded
    // results.
    EXPECT_EQ(m[1], m[3]);
    EXPECT_EQ(m[2], m[6]);
    EXPECT_EQ(m[5], m[7]);
}

TEST(Reverse3S, singularBlockFails)
{
    /* a point seen by one ray: rank 2 */
    double ax[3] = {0.3, -0.1, 0.9}, ay[3] = {0.05, 0.7, -0.2};
    // The sum of two outer products has rank 2, so its determinant is zero in theory but may be a
    // small rounding residue in doubles. The call must still see it as singular.
    double m[9];
    for (int i = 0; i < 3; i++)
        for (int j = 0; j < 3; j++) m[i * 3 + j] = ax[i] * ax[j] + ay[i] * ay[j];
    EXPECT_NE(0, kpho_Reverse3S(m));
    double z[9] = {0};
    EXPECT_NE(0, kpho_Reverse3S(z));
    /* badly scaled but regular */
    double s[9] = {1e-8, 0, 0, 0, 1e6, 0, 0, 0, 1};
    // The diagonal spans 14 powers of ten, yet the inverse is plain: 1 / 1e-8 = 1e8.
    EXPECT_EQ(0, kpho_Reverse3S(s));
    EXPECT_DOUBLE_EQ(1e8, s[0]);
}

TEST(AngleUnits, knownUnitsConvertBothWays)
{
    // perRadian is the number of units in one radian, so 45 degrees become 45 / 57.29578 =
    // 0.785398. "other" counts as radians, and a capital letter makes no difference to "Degrees".
    struct Row { const char *unit; double perRadian; } rows[] = {
        {"radians", 1.0}, {"rad", 1.0}, {"other", 1.0}, {"degrees", 180.0 / M_PI}, {"deg", 180.0 / M_PI}, {"dd", 180.0 / M_PI},
        {"Degrees", 180.0 / M_PI}};
    for (auto &r : rows) {
        Kerr_ErrorReport *err = nullptr;
        double v = kpho_input2rad(45.0, r.unit, &err);
        EXPECT_EQ(nullptr, err) << r.unit;
        EXPECT_NEAR(45.0 / r.perRadian, v, 1e-15) << r.unit;
        double back = kpho_rad2input(v, r.unit, &err);
        EXPECT_EQ(nullptr, err);
        EXPECT_NEAR(45.0, back, 1e-12) << r.unit;
    }
}

TEST(AngleUnits, unknownUnitFailsWithReport)
{
    for (const char *u : {"gons", "", (const char *)nullptr}) {
        // A fresh null pointer for each unit lets the check below tell a new report from an
        // earlier one.
        Kerr_ErrorReport *err = nullptr;
        double v = kpho_input2rad(1.25, u, &err);
        ASSERT_NE(nullptr, err) << (u ? u : "null");
        EXPECT_EQ(2, kerr_ErrorReportSeverity(err));
        EXPECT_NE(nullptr, strstr(kerr_ErrorReportText(err), "Unknown angle unit"));
        // On failure the input value itself is returned, so a caller that looks at the number
        // alone cannot tell that no conversion took place.
        EXPECT_EQ(1.25, v);
        kerr_DeleteErrorReportEx(&err);
        v = kpho_rad2input(1.25, u, &err);
        ASSERT_NE(nullptr, err);
        kerr_DeleteErrorReportEx(&err);
        /* without an out-parameter the report is discarded */
        EXPECT_EQ(1.25, kpho_input2rad(1.25, u, nullptr));
    }
}

} // namespace
