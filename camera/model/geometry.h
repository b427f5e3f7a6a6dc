/*
 * The frame camera model's geometry cache: one FrameAuxInfo per block image
 * (pixel-to-film affine and its inverse, lens distortion, additional
 * parameters, 3 x 4 projection matrix) kept in the FrameModelInfo, and the
 * rebuild that the point transforms and stereo matrices read it through.
 */
#ifndef CAMERA_MODEL_GEOMETRY_H
#define CAMERA_MODEL_GEOMETRY_H

#include <stdint.h>
#include "camera/model/frame_model.h"

#ifdef __cplusplus
extern "C" {
#endif

/* One image of the cache. The two count/array pairs have the layout of
 * sensorlib's Kpho_CountedDoubles and are handed to it by address. */
struct FrameAuxInfo {
    int32_t Valid;
    alignas(8) int32_t DistortionKind; /* 3: k0, k1, k2 follow; 0: none */
    double *DistortionCoefficients;    /* owned */
    alignas(8) int32_t AdditionalCount;
    double *AdditionalValues; /* owned */
    double PixelToFilm[6];    /* c0 c1 c2 d0 d1 d2, film relative to the principal point */
    double FilmToPixel[6];
    double ProjectionMatrix[12]; /* ground to pixels, or to film when distortion or additional parameters apply */
};

/* The ground height a fly height away from an exposure station's height
 * (its Z, or its Y in a Y-axis block): below the station for a Z-axis
 * block; for a Y-axis block in front of it, toward +Y, where the model's
 * Y-axis frame (X, Y, Z) -> (X, Z, -Y) makes the camera look. The
 * footprints and the mean elevation lie there. */
static inline double FlyHeightGround(int32_t directionType, double station, double flyHeight)
{
    return directionType == 1 ? station + flyHeight : station - flyHeight;
}

/* Rebuilds the whole cache; 1 on success, 0 otherwise. */
int32_t AuxInfoRebuild(FrameModelInfo *model);

/* Number of records of the current cache (0 when there is none). */
int32_t AuxInfoCount(const FrameModelInfo *model);

/* The cache record of an image when the cache holds it and it is valid,
 * else null. */
FrameAuxInfo *AuxInfoValidGet(FrameModelInfo *model, int32_t image);

/* The point transforms, exposure station and block building behind the
 * plug-in's entries (geometry.cpp, building.cpp). */
int32_t GeometryFileToObject(FrameModelInfo *model, int32_t imageA, int32_t imageB, int32_t n, const double *pixelsA,
                             const double *pixelsB, double *ground, int32_t toMap);
int32_t GeometryFileAndZToObjectXY(FrameModelInfo *model, int32_t image, int32_t n, const double *pixels, double *z,
                                   double *groundXY, int32_t toMap);
int32_t GeometryObjectToFile(FrameModelInfo *model, int32_t image, int32_t n, double *ground, double *pixels,
                             int32_t toMap);
int32_t GeometryEstimateFrameCenter(FrameModelInfo *model, int32_t image, double *center3, int32_t useInitial);
/* The stereo-pair matrices (stereo.cpp). */
int32_t StereoModelViewMatrices(FrameModelInfo *model, int32_t left, int32_t right, double *outLeft, double *outRight);
int32_t StereoEpipolarMatrix(FrameModelInfo *model, int32_t left, int32_t right, double *out10);
/* The exterior orientation exchange (exterior.cpp) and the two-image
 * block from outside values (building.cpp). */
int32_t ExteriorXFormGet(FrameModelInfo *model, int32_t index, char ***names, void ***transforms);
void ExteriorValuesGet(FrameModelInfo *model, int32_t index, double **values, int32_t *count);
void BuildingTwoImageBlock(FrameModelInfo *model, int32_t rotationType, int32_t directionType, double averageFlyHeight,
                           const double interior0[3], const double interior1[3], const char *const names[2],
                           const int32_t pixelToFilm[2], const double *const affines[2],
                           const double *const exteriors[2], int32_t flyHeightValid);
int32_t BuildingExternalSetup(FrameModelInfo *model, const ExternalSetupData *setup);
int32_t BuildingExternalFrameAdd(FrameModelInfo *model, const ExternalFrameData *data, int32_t id);

#ifdef __cplusplus
}
#endif

#endif
