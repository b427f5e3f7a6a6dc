/*
 * Truth for the rational function tests, built independently of the code
 * under test: a naive polynomial evaluator (one explicit formula per
 * monomial), frame (pinhole) cameras in a Cartesian ground frame in metres
 * with their exact order-1 rational form, and seeded random records.
 */
#ifndef BLOCKKIT_RFMODEL_TESTS_SUPPORT_RF_FIXTURES_H
#define BLOCKKIT_RFMODEL_TESTS_SUPPORT_RF_FIXTURES_H

#include "blockkit/rfmodel/rfunctions.h"

#include "host/hostcore/kimg_testctl.h"

#include <cstdint>
#include <functional>
#include <random>
#include <string>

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

/* An elevation layer file in the tests' temporary folder, named for this
 * process: 270 x 270 double pixels of 8 m, in metres,
 * the upper-left pixel's centre at (-96, 2096), holding a pattern of the
 * image test control (a ramp a + b column + c row, or a checkerboard of a
 * and b on squares of `cell` pixels). */
struct ElevationLayer {
    std::string file;
    Ktc_ImageLayer layer;
    /* The height under map (X, Y): the one pixel at the position rounded
     * half away from zero, a position outside repeating the edge pixel. */
    double height(double X, double Y) const;
};
ElevationLayer writeElevationLayer(const std::string &name, int32_t pattern, double a, double b, double c,
                                   int32_t cell);

/* The ground point of an image point on an elevation surface, step by step
 * as the iterative inverse of the point transforms finds it: the position
 * at the start height, then up to 5 refinements, each taking the height
 * under the last position and the position at that height, stopping after
 * the one whose height changed by 1.0 or less. `ray` gives the position at
 * a height, `height` the surface under a position. */
struct SurfacePoint {
    double X, Y, Z;
    int refinements;
    double lastChange; /* of the height in the last refinement */
};
SurfacePoint iterativeInverse(const std::function<void(double Z, double *X, double *Y)> &ray,
                              const std::function<double(double X, double Y)> &height, double start);

} // namespace rftest

#endif
