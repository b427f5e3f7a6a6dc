/*
 * Truth for the rational function tests: naive monomials, frame cameras and
 * their exact rational form, seeded random records (see rf_fixtures.h).
 */
#include "blockkit/rfmodel/tests/support/rf_fixtures.h"

#include <cmath>

namespace rftest {

void naiveMonomials(double a, double b, double c, double m[20])
{
    m[0] = 1.0;
    m[1] = a;
    m[2] = b;
    m[3] = c;
    m[4] = a * a;
    m[5] = a * b;
    m[6] = a * c;
    m[7] = b * b;
    m[8] = b * c;
    m[9] = c * c;
    m[10] = a * a * a;
    m[11] = a * a * b;
    m[12] = a * a * c;
    m[13] = a * b * b;
    m[14] = a * b * c;
    m[15] = a * c * c;
    m[16] = b * b * b;
    m[17] = b * b * c;
    m[18] = b * c * c;
    m[19] = c * c * c;
}

int termCount(int order)
{
    static const int counts[5] = {0, 1, 4, 10, 20};
    return order >= -1 && order <= 3 ? counts[order + 1] : 0;
}

double naivePolynomial(const double *k, double a, double b, double c, int order)
{
    double m[20];
    naiveMonomials(a, b, c, m);
    double sum = 0.0;
    for (int i = 0; i < termCount(order); i++) sum += k[i] * m[i];
    return sum;
}

FrameCamera frameCamera(double cx, double cy, double cz, double omega, double phi, double kappa, double focal,
                        double s0, double l0)
{
    /* World to camera: rotations about x, y, z, then the flip that makes the
     * camera z axis point down and the image line run against world y. */
    double co = cos(omega), so = sin(omega), cp = cos(phi), sp = sin(phi), ck = cos(kappa), sk = sin(kappa);
    double Rx[3][3] = {{1, 0, 0}, {0, co, -so}, {0, so, co}};
    double Ry[3][3] = {{cp, 0, sp}, {0, 1, 0}, {-sp, 0, cp}};
    double Rz[3][3] = {{ck, -sk, 0}, {sk, ck, 0}, {0, 0, 1}};
    double F[3][3] = {{1, 0, 0}, {0, -1, 0}, {0, 0, -1}};
    auto mul = [](double A[3][3], double B[3][3], double C[3][3]) {
        for (int i = 0; i < 3; i++)
            for (int j = 0; j < 3; j++) {
                C[i][j] = 0;
                for (int k = 0; k < 3; k++) C[i][j] += A[i][k] * B[k][j];
            }
    };
    double T1[3][3], T2[3][3], R[3][3];
    mul(Ry, Rx, T1);
    mul(Rz, T1, T2);
    mul(F, T2, R);
    double K[3][3] = {{focal, 0, s0}, {0, focal, l0}, {0, 0, 1}};
    double C[3] = {cx, cy, cz};
    FrameCamera cam;
    for (int i = 0; i < 3; i++) {
        double t = 0;
        double row[3] = {0, 0, 0};
        for (int j = 0; j < 3; j++) {
            for (int k = 0; k < 3; k++) row[j] += K[i][k] * R[k][j];
        }
        for (int j = 0; j < 3; j++) t -= row[j] * C[j];
        cam.P[i][0] = row[0];
        cam.P[i][1] = row[1];
        cam.P[i][2] = row[2];
        cam.P[i][3] = t;
    }
    return cam;
}

void project(const FrameCamera &cam, double X, double Y, double Z, double *s, double *l)
{
    double v[3];
    for (int i = 0; i < 3; i++) v[i] = cam.P[i][0] * X + cam.P[i][1] * Y + cam.P[i][2] * Z + cam.P[i][3];
    *s = v[0] / v[2];
    *l = v[1] / v[2];
}

Scene standardScene()
{
    Scene s = {{{0, 2000}, {0, 2000}, {0, 200}}, {{0, 8000}, {0, 8000}}};
    return s;
}

/* Written field by field: the record's doubles are only 4-byte aligned. */
static void sceneNormalisation(const Scene &scene, RFunctions *rf)
{
    for (int k = 0; k < 3; k++) {
        rf->Offsets[k] = (scene.ground[k][0] + scene.ground[k][1]) / 2;
        rf->Scales[k] = (scene.ground[k][1] - scene.ground[k][0]) / 2;
    }
    for (int k = 0; k < 2; k++) {
        rf->Offsets[3 + k] = (scene.image[k][0] + scene.image[k][1]) / 2;
        rf->Scales[3 + k] = (scene.image[k][1] - scene.image[k][0]) / 2;
    }
}

RFunctions *forwardRecordFromCamera(const FrameCamera &cam, const Scene &scene, int32_t mapxOrder, int32_t mapyOrder,
                                    int32_t sameInverse)
{
    RFunctions *rf = kpho_RationalFunctionCreate(1, 1, 1, 1, mapxOrder, mapyOrder, sameInverse, nullptr);
    if (!rf) return nullptr;
    rf->UseNormalization = 1;
    sceneNormalisation(scene, rf);
    /* Row i of P in normalised ground: a_i0 + a_i1 u + a_i2 v + a_i3 w. */
    double a[3][4];
    for (int i = 0; i < 3; i++) {
        a[i][0] = cam.P[i][3];
        for (int k = 0; k < 3; k++) {
            a[i][0] += cam.P[i][k] * rf->Offsets[k];
            a[i][k + 1] = cam.P[i][k] * rf->Scales[k];
        }
    }
    double unit = a[2][0];
    for (int k = 0; k < 4; k++) {
        rf->SampleNumerator.values[k] = (a[0][k] - rf->Offsets[3] * a[2][k]) / rf->Scales[3] / unit;
        rf->RowNumerator.values[k] = (a[1][k] - rf->Offsets[4] * a[2][k]) / rf->Scales[4] / unit;
        rf->SampleDenominator.values[k] = a[2][k] / unit;
        rf->RowDenominator.values[k] = a[2][k] / unit;
    }
    rf->validForward = 1;
    return rf;
}

RFunctions *wobblyForwardRecord(const FrameCamera &cam, const Scene &scene, double wobble, uint32_t seed,
                                int32_t mapxOrder, int32_t mapyOrder, int32_t sameInverse)
{
    RFunctions *exact = forwardRecordFromCamera(cam, scene, 1, 1, 0);
    if (!exact) return nullptr;
    RFunctions *rf = kpho_RationalFunctionCreate(1, 3, 3, 0, mapxOrder, mapyOrder, sameInverse, nullptr);
    if (!rf) {
        kpho_RationalFunctionFree(exact, nullptr);
        return nullptr;
    }
    rf->UseNormalization = 1;
    for (int k = 0; k < 5; k++) {
        rf->Offsets[k] = exact->Offsets[k];
        rf->Scales[k] = exact->Scales[k];
    }
    std::mt19937 rng(seed);
    std::uniform_real_distribution<double> u(-wobble, wobble);
    RFCoefficientArray *to[4] = {&rf->SampleNumerator, &rf->SampleDenominator, &rf->RowNumerator, &rf->RowDenominator};
    RFCoefficientArray *from[4] = {&exact->SampleNumerator, &exact->SampleDenominator, &exact->RowNumerator,
                                   &exact->RowDenominator};
    for (int f = 0; f < 4; f++) {
        for (int k = 0; k < 20; k++) to[f]->values[k] = k < 4 ? from[f]->values[k] : u(rng);
    }
    rf->validForward = 1;
    kpho_RationalFunctionFree(exact, nullptr);
    return rf;
}

void randomiseCoefficients(RFunctions *rf, std::mt19937 &rng)
{
    std::uniform_real_distribution<double> big(-2.0, 2.0), small(-0.05, 0.05);
    RFCoefficientArray *numerators[4] = {&rf->SampleNumerator, &rf->RowNumerator, &rf->xNumerator, &rf->yNumerator};
    RFCoefficientArray *denominators[4] = {&rf->SampleDenominator, &rf->RowDenominator, &rf->xDenominator,
                                           &rf->yDenominator};
    for (int f = 0; f < 4; f++) {
        for (int k = 0; k < numerators[f]->count; k++) numerators[f]->values[k] = big(rng);
        for (int k = 0; k < denominators[f]->count; k++) denominators[f]->values[k] = k == 0 ? 1.0 : small(rng);
    }
}

} // namespace rftest
