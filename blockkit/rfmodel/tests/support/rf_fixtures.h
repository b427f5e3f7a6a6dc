/*
 * Truth for the rational function tests, built independently of the code
 * under test: a naive polynomial evaluator (one explicit formula per
 * monomial), frame (pinhole) cameras in a Cartesian ground frame in metres
 * with their exact order-1 rational form, and seeded random records.
 */
#ifndef BLOCKKIT_RFMODEL_TESTS_SUPPORT_RF_FIXTURES_H
#define BLOCKKIT_RFMODEL_TESTS_SUPPORT_RF_FIXTURES_H

#include "blockkit/rfmodel/rfunctions.h"

#include <cstdint>
#include <random>

namespace rftest {

/* The 20 monomials of (a, b, c), each written out. */
void naiveMonomials(double a, double b, double c, double m[20]);
/* Sum of coefficient x monomial over the count of the order. */
double naivePolynomial(const double *k, double a, double b, double c, int order);
int termCount(int order);

/* A frame camera: s = P0.X / P2.X, l = P1.X / P2.X with X = (X, Y, Z, 1),
 * pixels from the image corner, ground in metres. */
struct FrameCamera {
    double P[3][4];
};
/* Camera at (cx, cy, cz) looking down, rotated by omega, phi, kappa
 * (radians), focal length and principal point in pixels. */
FrameCamera frameCamera(double cx, double cy, double cz, double omega, double phi, double kappa, double focal,
                        double s0, double l0);
void project(const FrameCamera &camera, double X, double Y, double Z, double *s, double *l);

/* Ground box and image size of the standard scene: X, Y 0..2000 m, Z 0..200 m,
 * images 8000 x 8000 pixels. */
struct Scene {
    double ground[3][2]; /* min, max of X, Y, Z */
    double image[2][2];  /* min, max of sample, line */
};
Scene standardScene();

/* The exact normalised order-1 forward pair of a frame camera (shared
 * denominator), with ground and image normalisation from the scene; the
 * inverse pair is created at the given orders and left invalid. */
RFunctions *forwardRecordFromCamera(const FrameCamera &camera, const Scene &scene, int32_t mapxOrder,
                                    int32_t mapyOrder, int32_t sameInverse);

/* A normalised order-3 forward record: the camera's exact pair plus small
 * random second and third order terms (relative size `wobble`) in every
 * numerator and denominator, separate denominators. */
RFunctions *wobblyForwardRecord(const FrameCamera &camera, const Scene &scene, double wobble, uint32_t seed,
                                int32_t mapxOrder, int32_t mapyOrder, int32_t sameInverse);

/* Fills every coefficient of the record's arrays with random values; the
 * denominators get a constant of 1 and small other terms so they stay away
 * from 0 on [-1, 1]. */
void randomiseCoefficients(RFunctions *rf, std::mt19937 &rng);

} // namespace rftest

#endif
