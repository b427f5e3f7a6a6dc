/*
 * The rational function sensor model as the host's geometric-model framework
 * sees it: the persistent RF_Model (height source, affine corrections around
 * the rational functions, seed and calibration polynomials, reference
 * projection) and the run-time RFXform that owns one model and caches the
 * projection, elevation layer and map-to-elevation transform prepared from
 * it. Also the point transforms through an RFXform and the resampling
 * approximation of a tile of output pixels.
 *
 * Records cross the host boundary and are laid out at 4-byte alignment with
 * 8-byte pointers (the MIF design "RF_Model" describes RF_Model item by
 * item). Everything a model or transform points to is on the toolkit heap.
 */
#ifndef BLOCKKIT_RFMODEL_RFMODEL_H
#define BLOCKKIT_RFMODEL_RFMODEL_H

#include <stdint.h>
#include "blockkit/rfmodel/rfunctions.h"
#include "host/hostcore/kerr.h"
#include "host/hostcore/kgda.h"
#include "host/hostcore/kimg.h"
#include "host/hostcore/kmif.h"
#include "host/hostcore/kprj.h"
#include "host/hostcore/kxfr.h"
#include "host/sensorlib/kpho_elevation.h"
#include "host/xformlib/kmod_resample.h"

#ifdef __cplusplus
extern "C" {
#endif

/* Height sources of a model. */
enum { KMOD_DEM_FILE = 0, KMOD_DEM_CONSTANT = 1 };

#pragma pack(push, 4)

typedef struct RF_Model {
    int32_t demsource;        /* KMOD_DEM_FILE or KMOD_DEM_CONSTANT */
    Kprj_CharStr demfilename; /* elevation file; count = length + 1, 0 for none */
    Kprj_CharStr demzunits;   /* unit name of the elevation values */
    double forSrcAffine[6];   /* x' = a0 x + a1 y + a2, y' = a3 x + a4 y + a5 */
    double forDstAffine[6];
    double invSrcAffine[6];
    double invDstAffine[6];
    double z_mean; /* constant height, or the height of the layer's mean */
    RFunctions *RFcoeffs;
    RFCoefficientArray pix2obj;   /* p0..p5: X0 = p0 + p1 s + p2 l, Y0 = p3 + p4 s + p5 l */
    RFCoefficientArray calibdata; /* order, then sets 0x, 0y, 1x, 1y of (o+1)(o+2)/2 values */
    Kprj_ProParameters *refParms; /* reference projection of the ground coordinates, or null */
} RF_Model;

#pragma pack(pop)

typedef struct RFXform {
    RF_Model *model;                 /* owned */
    Kprj_Projection *projection;     /* prepared from refParms, or null */
    Kxfr_XForm *mapToElevationXform; /* map coordinates to (column, row) of the layer, or null */
    Kimg_Layer *elevationLayer;      /* open elevation layer, or null */
    Kpho_HeightUnitData heightUnitData;
    int32_t filled; /* the run-time part has been prepared */
} RFXform;

/* Model and transform life. */
RF_Model *kpho_RFCreate(Kerr_ErrorReport **err);
void kpho_RFDelete(RF_Model *model);
RF_Model *kpho_RFCopy(const RF_Model *model, Kerr_ErrorReport **err);
RFXform *kpho_RFXformCreate(Kerr_ErrorReport **err);
void kpho_RFXformDelete(RFXform *xform);
RFXform *kpho_RFXformGetFromRFData(RF_Model *model, Kerr_ErrorReport **err);
RFXform *kpho_RFXformCopy(const RFXform *xform, Kerr_ErrorReport **err);

/* MIF form, comparison, text encoding, run-time fill. */
void kpho_RFXformConvertToMIFable(const RFXform *xform, void **object, Kmif_Design **design, Kerr_ErrorReport **err);
RFXform *kpho_RFXformConvertFromMIFable(const void *object, const Kmif_Design *design, Kerr_ErrorReport **err);
int32_t kpho_RFsAreSame(const RF_Model *a, const RF_Model *b);
/* out(address of context, format, values...) returns a count or a negative
 * value; the encoding returns the sum of the counts, or -1. */
typedef int32_t (*RF_EncodeOut)(void **context, const char *format, ...);
int32_t kpho_RFEncode(const RF_Model *model, RF_EncodeOut out, void *context);
void kpho_RFXformFillNoMIFData(RFXform *xform, Kerr_ErrorReport **err);

/* Point transforms. Points are pairs (x, y) or triples (x, y, z) of doubles,
 * one after the other. */
void kpho_RFXformTransform(RFXform *xform, int32_t n, double *input, double *output, Kerr_ErrorReport **err);
void kpho_RFXformTransform3DTo2D(RFXform *xform, int32_t n, const double *input, double *output,
                                 Kerr_ErrorReport **err);
void kpho_RFXformTransform2DPairTo3D(RFXform *left, RFXform *right, int32_t n, const double *inputLeft,
                                     const double *inputRight, double *output, Kerr_ErrorReport **err);

/*
 * The ground point of an image point on the elevation surface: *Z is the
 * start height and receives the final one. workPoint is a 2 x 1 double
 * array, pixel a 1 x 1 double pixel rectangle, both the caller's.
 */
void rationalFunctionIterativeInverse(const RFunctions *rf, double s, double l, double *Z, double *X, double *Y,
                                      const Kxfr_XForm *mapToElevationXform, Kimg_Layer *elevationLayer,
                                      Kgda_BaseData *workPoint, Kimg_PixelRect *pixel,
                                      Kpho_HeightUnitData heightUnitData, int32_t validInverse,
                                      const RFCoefficientArray *pix2obj, Kerr_ErrorReport **err);

/* Resampling approximation. Region: columns, rows, first column, first row
 * of the output tile; the coordinate tile is the host's (one row buffer of
 * (x, y) pairs per region row). */
Kerr_ErrorReport *kpho_GetImageCoordRFApx(const Kimg_PixelRect *elevation, Kmod_CoordTile *coordinates,
                                          const int32_t region[4], void *areaA, double noData, void *areaB,
                                          RFXform *xform);
Kerr_ErrorReport *kpho_GetImageCoordRFApxInv(Kmod_CoordTile *coordinates, const int32_t region[4], void *areaA,
                                             double noData, void *areaB, RFXform *xform, Kerr_ErrorReport **err);

#ifdef __cplusplus
}
#endif

#endif
