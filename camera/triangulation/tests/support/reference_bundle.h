/*
 * A small dense Gauss-Newton bundle adjustment, the reference the
 * self-calibrating adjustment is compared with in the tests.
 *
 * It reads a TriangulationData in the driver's entry state (never writes
 * it) and solves the same least-squares problem: the collinearity equations
 * with the observed film point reduced to the principal point and corrected
 * by the additional parameters, the observation weights, the pseudo-
 * observations of weighted exterior, interior, additional-parameter and
 * ground values, and the same datum (fixed parameters by ParameterStatus,
 * fixed control coordinates). Every unknown - points included - is solved
 * in one dense system with central-difference derivatives, iterated far
 * past the adjustment's own convergence limit. By default the equations are
 * linearised at the observed image point (see ReferenceOptions). Check points are intersected
 * afterwards with the final orientation, or, on request, adjusted as tie
 * points to obtain their theoretical accuracy.
 *
 * Sizes: meant for blocks of at most a few thousand unknowns.
 */
#ifndef CAMERA_TRIANGULATION_TESTS_SUPPORT_REFERENCE_BUNDLE_H
#define CAMERA_TRIANGULATION_TESTS_SUPPORT_REFERENCE_BUNDLE_H

#include <stdint.h>
#include <vector>
#include "camera/triangulation/tri_records.h"

struct ReferenceOptions {
    bool checkPointsAsTies = false; /* adjust check points as tie points */
    int32_t maxIterations = 60;
    bool computeCovariance = false;
    /* false: linearise at the observed image point, as the adjustment under
     * test does (its solution is the fixed point of that linearisation);
     * true: exact derivatives, the exact least-squares minimum. The two
     * differ by a second-order term (about 3e-5 m at 0.25 pixel of noise on
     * a 1:10000 block). */
    bool exactDerivatives = false;
};

struct ReferenceResult {
    bool ok = false;
    const char *why = nullptr;
    bool converged = false;
    int32_t iterations = 0;
    int32_t unknowns = 0;
    int32_t redundancy = 0;
    double omega = 0.0;             /* weighted square sum, mm^2 */
    double sigma0Mm = 0.0;          /* sqrt(omega / redundancy), film mm */
    std::vector<double> images;     /* 9 per image, internal frame */
    std::vector<double> points;     /* 3 per point; adjusted, intersected or as given; the free
                                       coordinates of a fixed horizontal or vertical control point
                                       as its re-intersection leaves them (see intersected) */
    std::vector<double> intersected; /* 3 per point: intersection with the final orientation (NaN when
                                        fewer than two rays); for a fixed control point of a block of
                                        several images the adjustment's re-intersection: one step with
                                        all three coordinates free from the given coordinates and the
                                        free coordinates, repeated until the free ones settle */
    std::vector<double> apValues;   /* Value of each additional parameter */
    std::vector<double> apScales;   /* Scale used for them */
    std::vector<double> residuals;  /* 2 per observation: film mm, computed minus observed (NaN when unused) */
    std::vector<double> imageSigma; /* 9 per image: theoretical standard deviation (Sigma0 * sqrt(q)), 0 when fixed */
    std::vector<double> pointSigma; /* 3 per point: the same for point coordinates that are unknowns */
    std::vector<double> apCovariance; /* p x p: theoretical covariance of the additional-parameter Values */
    std::vector<int32_t> checkPoints; /* with checkPointsAsTies: the check points, in table order */
    std::vector<double> checkCovariance; /* their coordinates' theoretical covariance, 3k x 3k, m^2 */
};

ReferenceResult referenceBundle(const TriangulationData *data, const ReferenceOptions &options = ReferenceOptions());

#endif
