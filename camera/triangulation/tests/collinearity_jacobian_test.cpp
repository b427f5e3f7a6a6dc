/*
 * Coefficients of the linearised collinearity equations and the
 * additional-parameter partials, against central differences of the
 * computed film coordinates. The computed point is formed here from its
 * definition (x = xo - f U/W + deformation, U = R^T (P - S)); the
 * deformation comes from the test support's own term tables.
 */
#include "camera/triangulation/tri_apmodel.h"
#include "camera/triangulation/tri_bundle_internal.h"
#include "camera/triangulation/tri_rotation.h"
#include "demo/synthetic/block_generator.h"

#include <gtest/gtest.h>

#include <cmath>
#include <cstring>
#include <vector>

namespace {

// One image, one ground point and the parameter table that together define a single ray. The table
// has p additional parameters followed by three entries for the common interior orientation; set 0
// has p = 0 and leaves just those three.
struct RaySetup {
    TriangulationHeader h;
    TriImage img;
    double P[3];
    std::vector<TriAdditionalParameter> table;
    int32_t set = 0, p = 0;
};

RaySetup makeSetup(int16_t angleCode, int32_t set)
{
    RaySetup s;
    // Header and image are cleared first, since only the fields that the ray needs are filled in
    // below.
    memset(&s.h, 0, sizeof s.h);
    memset(&s.img, 0, sizeof s.img);
    s.h.AngleCode = angleCode;
    s.h.ImageScale = 9.8f;          /* H */
    // The scale factor uses a nominal 153, while the image itself has a focal length of 153.2. The
    // two need not agree, because this value only scales unknowns.
    s.h.InverseFocal = 1.0f / 153.0f; /* S */
    s.h.RadialReference = 3300.0f;
    s.h.GridSpacing = 92.0f;
    // Order: projection centre, three angles in radians, focal length, principal point. Against
    // the ground point below, the centre differs by (40, 60, -1240), so without rotation the ray
    // would meet the film about 4.9 and 7.4 from the principal point.
    const double par[9] = {120.0, -80.0, 1510.0, 0.031, -0.022, angleCode == 2 ? 0.35 : 2.9, 153.2, 0.011, -0.017};
    memcpy(s.img.Parameters, par, sizeof par);
    RotationMatrixFromAngles(s.img.Parameters + 3, s.img.Rotation, angleCode);
    s.P[0] = 160.0;
    s.P[1] = -20.0;
    s.P[2] = 270.0;
    s.set = set;
    s.p = apSetSize(set);
    s.table.assign(s.p + 3, TriAdditionalParameter{});
    // Sets the scales that `computed` later reads from the table. Set 0 has no parameters to
    // initialise.
    if (s.p) AdditionalParametersInit(s.table.data(), (double)s.h.InverseFocal, s.p);
    return s;
}

/* The computed film point of the setup with parameter vector `par`, point P
 * and scaled parameter values `values`; the deformation is evaluated at the
 * observed point reduced to the principal point (obs - xo). */
void computed(const RaySetup &s, const double par[9], const double P[3], const std::vector<double> &values, double obsX,
              double obsY, double *x, double *y)
{
    double R[11];
    // The rotation is rebuilt from the angles in `par` and not taken from the image, so that a
    // shifted angle takes effect in the difference quotient.
    RotationMatrixFromAngles(par + 3, R, s.h.AngleCode);
    double D[3] = {P[0] - par[0], P[1] - par[1], P[2] - par[2]};
    double U = R[0] * D[0] + R[3] * D[1] + R[6] * D[2];
    double V = R[1] * D[0] + R[4] * D[1] + R[7] * D[2];
    double W = R[2] * D[0] + R[5] * D[1] + R[8] * D[2];
    double dx = 0, dy = 0;
    if (s.p) {
        std::vector<double> scales(s.p);
        for (int k = 0; k < s.p; k++) scales[k] = s.table[k].Scale;
        apDeformation(s.set, values.data(), scales.data(), obsX - par[7], obsY - par[8], s.h.RadialReference,
                      s.h.GridSpacing, &dx, &dy);
    }
    *x = par[7] - par[6] * U / W + dx;
    *y = par[8] - par[6] * V / W + dy;
}

// Compares within a relative tolerance of 1e-7, but with a floor tied to the largest coefficient
// of the row, as a coefficient near zero cannot be met relatively. For a row scale of 100, a
// coefficient of 50 allows 5e-6 and one of 0 allows 1e-8.
void expectClose(double numeric, double analytic, double rowScale, const char *what, int k)
{
    double tol = 1e-7 * std::max(fabs(analytic), 1e-3 * rowScale);
    EXPECT_NEAR(numeric, analytic, tol) << what << " coefficient " << k;
}

class JacobianCases : public ::testing::TestWithParam<int16_t> {};

// Shifts each of the nine image parameters, then each point coordinate, both ways and compares the
// difference quotient with the coefficient from TriRayLinearise. It runs without additional
// parameters, so the quotients see only the projection.
TEST_P(JacobianCases, orientationInteriorAndPointCoefficientsAreDerivatives)
{
    RaySetup s = makeSetup(GetParam(), 0);
    std::vector<double> none;
    double x0, y0;
    // With set 0 the deformation is skipped, so the observed position passed as 0, 0 has no
    // influence here.
    computed(s, s.img.Parameters, s.P, none, 0, 0, &x0, &y0);
    /* Observed at the computed point: the linearisation point is exact. */
    TriRay ray;
    TriRayLinearise(&s.h, &s.img, s.P, x0, y0, nullptr, 0, 0, &ray);
    EXPECT_NEAR(0.0, ray.lx, 1e-12);
    EXPECT_NEAR(0.0, ray.ly, 1e-12);
    const double H = s.h.ImageScale, S = s.h.InverseFocal;
    double rowX = 0, rowY = 0;
    for (int k = 0; k < 9; k++) {
        // The largest coefficient of each row sets the tolerance floor in expectClose.
        rowX = std::max(rowX, fabs(ray.ax[k]));
        rowY = std::max(rowY, fabs(ray.ay[k]));
    }
    for (int k = 0; k < 9; k++) {
        // Steps follow the size of the unknowns: positions, angles in radians, then interior
        // values. A larger step adds truncation error, and a much smaller one loses digits in the
        // subtraction.
        double step = k < 3 ? 1e-3 : k < 6 ? 1e-6 : 1e-4;
        double plus[9], minus[9];
        memcpy(plus, s.img.Parameters, sizeof plus);
        memcpy(minus, s.img.Parameters, sizeof minus);
        plus[k] += step;
        minus[k] -= step;
        double xp, yp, xm, ym;
        /* the observation stays where it is: reduce with the moved xo, yo too */
        computed(s, plus, s.P, none, x0, y0, &xp, &yp);
        computed(s, minus, s.P, none, x0, y0, &xm, &ym);
        // The coefficients refer to scaled unknowns: positions carry H, angles S, interior values
        // no factor. Without rotation the first would be 153.2 / -1240 * 9.8, about -1.21.
        double f = k < 3 ? H : k < 6 ? S : 1.0;
        expectClose((xp - xm) / (2 * step) * f, ray.ax[k], rowX, "x", k);
        expectClose((yp - ym) / (2 * step) * f, ray.ay[k], rowY, "y", k);
    }
    /* Object point: coefficients are the negatives of the positions. */
    for (int a = 0; a < 3; a++) {
        // Only the difference between point and projection centre enters the projection, so moving
        // the point has the opposite effect of moving the centre.
        double Pp[3] = {s.P[0], s.P[1], s.P[2]}, Pm[3] = {s.P[0], s.P[1], s.P[2]};
        Pp[a] += 1e-3;
        Pm[a] -= 1e-3;
        double xp, yp, xm, ym;
        computed(s, s.img.Parameters, Pp, none, x0, y0, &xp, &yp);
        computed(s, s.img.Parameters, Pm, none, x0, y0, &xm, &ym);
        expectClose((xp - xm) / 2e-3 * H, -ray.ax[a], rowX, "point x", a);
        expectClose((yp - ym) / 2e-3 * H, -ray.ay[a], rowY, "point y", a);
        // px holds the same coefficient without the factor H, so the row scale is divided by H as
        // well.
        expectClose((xp - xm) / 2e-3, -ray.px[a], rowX / H, "unscaled point x", a);
    }
}

INSTANTIATE_TEST_SUITE_P(AngleCodes, JacobianCases, ::testing::Values(int16_t(0), int16_t(1), int16_t(2)));

class ApJacobianCases : public ::testing::TestWithParam<int32_t> {};

// Checks the partials that TriRayLinearise leaves in the parameter table against difference
// quotients, with all parameters of the set nonzero at once.
TEST_P(ApJacobianCases, parameterCoefficientsAreDerivativesOfTheModelledPoint)
{
    const int32_t set = GetParam();
    RaySetup s = makeSetup(2, set);
    std::vector<double> values(s.p);
    for (int k = 0; k < s.p; k++) {
        // Gives values of differing size and sign, such as 0.117, 0.259 and -0.184 for the first
        // three, so that a dropped or exchanged term changes the misclosure checked below.
        values[k] = 0.3 * std::sin(1.7 * k + 0.4); /* scaled unknowns */
        s.table[k].Value = values[k];
    }
    // The squared radius here is about 11484, far from the reference of 3300, so the radial terms
    // do not vanish.
    const double obsX = 61.3, obsY = -87.9; /* anywhere: AP coefficients do not depend on the misclosure */
    TriRay ray;
    // The 3 asks for the common interior entries after the p parameters. The call also fills Dx
    // and Dy of the table, which the loops below read.
    TriRayLinearise(&s.h, &s.img, s.P, obsX, obsY, s.table.data(), s.p, 3, &ray);
    double rowX = 0, rowY = 0;
    for (int k = 0; k < s.p; k++) {
        rowX = std::max(rowX, fabs(s.table[k].Dx));
        rowY = std::max(rowY, fabs(s.table[k].Dy));
    }
    for (int k = 0; k < s.p; k++) {
        std::vector<double> vp = values, vm = values;
        // The modelled point is linear in the parameter values, so this fairly large step costs no
        // accuracy.
        double step = 1e-3;
        vp[k] += step;
        vm[k] -= step;
        double xp, yp, xm, ym;
        computed(s, s.img.Parameters, s.P, vp, obsX, obsY, &xp, &yp);
        computed(s, s.img.Parameters, s.P, vm, obsX, obsY, &xm, &ym);
        expectClose((xp - xm) / (2 * step), s.table[k].Dx, rowX, "AP x", k);
        expectClose((yp - ym) / (2 * step), s.table[k].Dy, rowY, "AP y", k);
    }
    /* Misclosure is observed minus the modelled point. */
    double xc, yc;
    computed(s, s.img.Parameters, s.P, values, obsX, obsY, &xc, &yc);
    // This sign is the reverse of the residuals in the adjustment report, which are computed minus
    // observed.
    EXPECT_NEAR(obsX - xc, ray.lx, 1e-9);
    EXPECT_NEAR(obsY - yc, ray.ly, 1e-9);
    /* The common interior entries carry the f, xo, yo coefficients. */
    for (int k = 0; k < 3; k++) {
        EXPECT_EQ(ray.ax[6 + k], s.table[s.p + k].Dx);
        EXPECT_EQ(ray.ay[6 + k], s.table[s.p + k].Dy);
    }
}

// "None" fills index 0 so that the set number can be used directly as index; values outside 0 to 4
// would read past the names.
std::string setName(const ::testing::TestParamInfo<int32_t> &i)
{
    static const char *const names[] = {"None", "Bauer", "Jacobsen", "Ebner", "Brown"};
    return names[i.param];
}

INSTANTIATE_TEST_SUITE_P(ParameterSets, ApJacobianCases, ::testing::Values(1, 2, 3, 4), setName);

// Compares scales and partials with the support's separate term tables at the principal point and
// two points off it, where the squared radius lies below and above the reference.
TEST(ApModel, partialsEqualScaledTermsOfEverySet)
{
    TriangulationHeader h;
    memset(&h, 0, sizeof h);
    h.RadialReference = 2800.0f;
    h.GridSpacing = 88.0f;
    const double S = 1.0 / 152.0;
    const double pts[3][2] = {{0.0, 0.0}, {71.0, -40.0}, {-101.5, 103.2}};
    for (int32_t set = 1; set <= 4; set++) {
        int32_t p = apSetSize(set);
        std::vector<TriAdditionalParameter> t(p);
        AdditionalParametersInit(t.data(), S, p);
        for (auto &q : pts) {
            AdditionalParametersPartials(&h, t.data(), p, q[0], q[1]);
            for (int32_t k = 0; k < p; k++) {
                double tx, ty;
                apTerm(set, k, q[0], q[1], h.RadialReference, h.GridSpacing, &tx, &ty);
                EXPECT_FLOAT_EQ(apScale(set, k, S), t[k].Scale) << "set " << set << " k " << k;
                // The tolerance is absolute for small partials and grows with large ones, as the
                // higher-order terms reach large values.
                EXPECT_NEAR(t[k].Scale * tx, t[k].Dx, 1e-12 * (1 + fabs(t[k].Dx))) << "set " << set << " k " << k;
                EXPECT_NEAR(t[k].Scale * ty, t[k].Dy, 1e-12 * (1 + fabs(t[k].Dy))) << "set " << set << " k " << k;
            }
        }
    }
}

// With an inverse focal length of 0.01 each scale is a plain power of it, from 0.01 down to its
// fifth power, 1e-10. The values filled in beforehand show that Value and Weight are overwritten
// too.
TEST(ApModel, initialisationOfBrownSetAtHundredMillimetres)
{
    std::vector<TriAdditionalParameter> t(14);
    for (auto &e : t) {
        e.Value = 7.0;
        e.Weight = 3.0f;
    }
    AdditionalParametersInit(t.data(), 0.01, 14);
    const double expect[14] = {0.01, 0.01, 1e-4, 1e-4, 1e-6, 1e-6, 1e-8, 1e-4, 1e-4, 1e-6, 1e-6, 1e-8, 1e-10, 1e-6};
    for (int k = 0; k < 14; k++) {
        EXPECT_EQ((float)expect[k], t[k].Scale) << k;
        EXPECT_EQ(0.0, t[k].Value);
        EXPECT_EQ(0.5f, t[k].Weight);
    }
}

TEST(ApModel, ebnerTermsAtPrincipalPointAndWithoutSpacing)
{
    TriangulationHeader h;
    memset(&h, 0, sizeof h);
    h.GridSpacing = 90.0f;
    std::vector<TriAdditionalParameter> t(12);
    for (auto &e : t) e.Scale = 1.0f; /* unscaled terms */
    AdditionalParametersPartials(&h, t.data(), 12, 0.0, 0.0);
    // The squared coordinates are reduced by q = 90 * 90 * 2 / 3 = 5400. At the principal point,
    // term 2 thus gives 10800, term 4 gives -5400 and term 10 gives 5400 squared.
    const double q = 90.0 * 90.0 * 2.0 / 3.0;
    EXPECT_DOUBLE_EQ(2 * q, t[2].Dx);
    EXPECT_DOUBLE_EQ(2 * q, t[3].Dy);
    EXPECT_DOUBLE_EQ(-q, t[4].Dx);
    EXPECT_DOUBLE_EQ(-q, t[5].Dy);
    EXPECT_DOUBLE_EQ(q * q, t[10].Dx);
    EXPECT_DOUBLE_EQ(q * q, t[11].Dy);
    h.GridSpacing = 0.0f;
    // Without spacing q is zero and the bare products remain: at (3, 2) term 2 is -2 * 9 = -18 and
    // term 10 is 9 * 4 = 36.
    AdditionalParametersPartials(&h, t.data(), 12, 3.0, 2.0);
    EXPECT_DOUBLE_EQ(-18.0, t[2].Dx);
    EXPECT_DOUBLE_EQ(36.0, t[10].Dx);
    /* Sets 1, 2 and 4 vanish at the principal point; the radial term on the
     * reference circle. */
    h.RadialReference = 25.0f;
    for (int32_t p : {3, 4, 14}) {
        std::vector<TriAdditionalParameter> u(p);
        for (auto &e : u) e.Scale = 1.0f;
        AdditionalParametersPartials(&h, u.data(), p, 0.0, 0.0);
        for (int32_t k = 0; k < p; k++) EXPECT_EQ(0.0, u[k].Dx + u[k].Dy) << "p " << p << " k " << k;
        // The point (3, 4) has the squared radius 25, equal to the reference set above.
        AdditionalParametersPartials(&h, u.data(), p, 3.0, 4.0);
        if (p != 14) {
            EXPECT_EQ(0.0, u[0].Dx) << "radial term on the reference circle";
        }
    }
    /* Unknown sizes set no scale. */
    std::vector<TriAdditionalParameter> z(5);
    for (auto &e : z) e.Scale = 9.0f;
    // No set has five parameters, so the scales keep the 9 they were given.
    AdditionalParametersInit(z.data(), 0.01, 5);
    for (auto &e : z) EXPECT_EQ(9.0f, e.Scale);
    EXPECT_EQ(0, AdditionalParameterCount(0));
    // A negative model number counts like its positive one: -4 gives the 14 parameters of set 4,
    // while 0 and the unknown 5 give none.
    EXPECT_EQ(14, AdditionalParameterCount(-4));
    EXPECT_EQ(0, AdditionalParameterCount(5));
}

} // namespace
