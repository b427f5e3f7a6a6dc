/*
 * Rational function sensor model: the RFunctions record and the exported
 * operations that create, copy, free, evaluate, invert, intersect and fit it,
 * and the RPC coefficient file operations that fill it.
 *
 * One RFunctions holds up to two pairs of ratios of polynomials in three
 * inputs: the forward pair maps ground (X longitude or map x, Y latitude or
 * map y, Z height) to image (sample, line) in pixels; the inverse pair maps
 * (sample, line, Z) to ground (X, Y). Coordinate index k of Scales and
 * Offsets is 0 X, 1 Y, 2 Z, 3 sample, 4 line; normalising gives
 * (value - Offsets[k]) / Scales[k].
 *
 * Coefficients of one function follow the monomial order
 *   1, a, b, c, a2, ab, ac, b2, bc, c2, a3, a2b, a2c, ab2, abc, ac2, b3, b2c, bc2, c3
 * with 1, 4, 10 or 20 values for orders 0 to 3 and none for order -1.
 * The record owns its eight coefficient arrays (toolkit heap); free it only
 * with kpho_RationalFunctionFree. The record is described by the MIF design
 * "RFunctions", so it is packed at 4-byte alignment.
 */
#ifndef BLOCKKIT_RFMODEL_RFUNCTIONS_H
#define BLOCKKIT_RFMODEL_RFUNCTIONS_H

#include <stdint.h>
#include "host/hostcore/kerr.h"
#include "host/hostcore/kmif.h"
#include "host/hostcore/kprj.h"
#include "host/hostcore/krpc.h"

#ifdef __cplusplus
extern "C" {
#endif

#pragma pack(push, 4)

/* A counted array of doubles as MIF stores it: the count, then the values. */
typedef struct RFCoefficientArray {
    int32_t count;
    double *values;
} RFCoefficientArray;

typedef struct RFunctions {
    int32_t ForwardTransform;       /* TRUE: ToXY uses the forward pair */
    double Scales[5];
    double Offsets[5];
    int32_t UseNormalization;
    int32_t SampleOrder;
    int32_t RowOrder;
    RFCoefficientArray SampleNumerator;
    RFCoefficientArray SampleDenominator;
    RFCoefficientArray RowNumerator;
    RFCoefficientArray RowDenominator;
    int32_t SameForwardDenominator; /* the row function uses the sample denominator */
    int32_t MapxOrder;
    int32_t MapyOrder;
    RFCoefficientArray xNumerator;
    RFCoefficientArray xDenominator;
    RFCoefficientArray yNumerator;
    RFCoefficientArray yDenominator;
    int32_t SameInverseDenominator; /* the inverse y function uses the x denominator */
    int32_t validForward;
    int32_t validInverse;
} RFunctions;

#pragma pack(pop)

/* Record, creation and evaluation. */
RFunctions *kpho_RationalFunctionCreate(int32_t forward, int32_t sampleOrder, int32_t rowOrder,
                                        int32_t sameForwardDenominator, int32_t mapxOrder, int32_t mapyOrder,
                                        int32_t sameInverseDenominator, Kerr_ErrorReport **err);
void kpho_RationalFunctionFree(RFunctions *rf, Kerr_ErrorReport **err);
RFunctions *kpho_RationalFunctionDuplicate(const RFunctions *rf, Kerr_ErrorReport **err);
void kpho_RationalFunctionToXY(const RFunctions *rf, double a, double b, double c, double *x, double *y,
                               Kerr_ErrorReport **err);

/* Creates the MIF design "RFunctions" (items in record order) in the
 * dictionary and returns it. A report of the toolkit is raised as "DefineObject
 * failed" on top of it, and the toolkit's result is returned all the same. */
Kmif_Design *kpho_RationalFunctionDesignDefine(Kmif_Dictionary *dictionary, Kerr_ErrorReport **err);

/* Intersection and inversion; outputs are written only on success. */
void kpho_RationalFunctionForwardToMapXY(const RFunctions *rf, double sample, double line, double Z, double X0,
                                         double Y0, double *X, double *Y, double tol, Kerr_ErrorReport **err);
void kpho_RationalFunctionPairToXYZ(const RFunctions *rfLeft, double sampleLeft, double lineLeft,
                                    const RFunctions *rfRight, double sampleRight, double lineRight, double Z0,
                                    double *X, double *Y, double *Z, double tol, Kerr_ErrorReport **err);
void kpho_RationalFunctionForwardPairToXYZ(const RFunctions *rfLeft, double sampleLeft, double lineLeft,
                                           const RFunctions *rfRight, double sampleRight, double lineRight,
                                           double X0, double Y0, double Z0, double *X, double *Y, double *Z,
                                           double tol, Kerr_ErrorReport **err);

/* Least-squares fitting. The coefficient array receives u values: for order
 * o with m monomials, LSS writes m numerator then m - 1 denominator values
 * (u = 2m - 1), LSS2D m, m, then m - 1 shared denominator values (3m - 1). */
void kpho_RationalFunctionLSS(const double *t, const double *a, const double *b, const double *c, int32_t n,
                              double *coefficients, double *maxAbs, double *rms, int32_t order,
                              Kerr_ErrorReport **err);
void kpho_RationalFunctionLSS2D(const double *tx, const double *ty, const double *a, const double *b,
                                const double *c, int32_t n, double *coefficients, double *maxX, double *maxY,
                                double *rmsX, double *rmsY, int32_t order, Kerr_ErrorReport **err);
void kpho_RationalFunctionDeriveInverseFromForward(RFunctions *rf, double Xmin, double Xmax, double Ymin,
                                                   double Ymax, double Zmin, double Zmax, double *rms,
                                                   double *max, int32_t window, double sMin, double sMax,
                                                   double lMin, double lMax, Kerr_ErrorReport **err);

/* The two projections are prepared ones (kprj_ProjectionInit), handed on
 * unchanged to kprj_3DProjectWithUnits; both null converts units alone. */

RFunctions *kpho_RFDeriveFromRFAndMap(const RFunctions *rf, Kprj_Projection *sourceProjection,
                                      const char *sourceHorizontalUnits, const char *sourceVerticalUnits,
                                      Kprj_Projection *destinationProjection,
                                      const char *destinationHorizontalUnits,
                                      const char *destinationVerticalUnits, double Xmin, double Xmax,
                                      double Ymin, double Ymax, double Zmin, double Zmax, double *groundRms,
                                      double *groundMax, double *imageRms, double *imageMax, int32_t window,
                                      double sMin, double sMax, double lMin, double lMax,
                                      Kerr_ErrorReport **err);

/* RPC coefficient files. kpho_ParseRPCFile replaces *io by the record on
 * success and by null on a syntax error (the caller keeps its own reference
 * to free the record). kpho_AssignCoeffsToRationalFunction moves 20 values
 * from the file's term order into the monomial order of `destination`; it
 * returns 0, or -1 and writes nothing when the destination does not hold 20
 * values. */
void kpho_ParseRPCFile(RPCCoefficients **io, Kerr_ErrorReport **err);
int32_t kpho_AssignCoeffsToRationalFunction(const double *source, RFCoefficientArray *destination);

#ifdef __cplusplus
}
#endif

#endif
