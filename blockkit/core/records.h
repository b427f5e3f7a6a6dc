/*
 * The in-memory block: BlockData (one block file), Warpinfo (what the host,
 * blockkit and the model plug-in share of it), Image_data, GroundPoint with
 * its ImagePoint measurements, and Autotie_Parameters; with the operations
 * that create and free them, add and remove points, keep each image's list of
 * measured point ids and read the block's images by index.
 *
 * Records that a MIF design describes (Image_data, GroundPoint, ImagePoint,
 * Autotie_Parameters) are laid out with every field at the next 4-byte
 * boundary, as the MIF layer computes them. Lists are host lists of record
 * pointers (kdlm_); the Warpinfo and the BlockData share one list object for
 * points and one for images.
 */
#ifndef BLOCKKIT_CORE_RECORDS_H
#define BLOCKKIT_CORE_RECORDS_H

#include <stdint.h>
#include "host/hostcore/kdlm.h"
#include "host/hostcore/kerr.h"
#include "host/hostcore/kmet.h"
#include "host/hostcore/kprj.h"
#include "host/hostcore/kvue.h"

#ifdef __cplusplus
extern "C" {
#endif

typedef struct BlockModelHandle BlockModelHandle;

/* FALSE/TRUE flags are int32 enumerations. */
#ifndef FALSE
#define FALSE 0
#endif
#ifndef TRUE
#define TRUE 1
#endif

/* PointType, PointUsage */
enum { GCP_FULL = 0, GCP_HORIZ = 1, GCP_VERT = 2, GCP_NONE = 3 };
enum { GCP_CONTROL = 0, GCP_CHECK = 1, GCP_TIE = 2 };
/* HorizontalReferType, VerticalReferType */
enum { H_REF_KEYBOARD = 0, H_REF_IMAGE = 1, H_REF_VECTOR = 2, H_REF_ANNOTATION = 3,
       H_REF_GCC = 4, H_REF_ASCII = 5, H_REF_TABLET = 6 };
enum { V_REF_KEYBOARD = 0, V_REF_IMAGE = 1, V_REF_CONSTANT = 2 };

#pragma pack(push, 4)

/* A counted string: count = length + 1, 0 when there is no string. */
typedef struct Kpho_CountedString {
    int32_t count;
    char *string;
} Kpho_CountedString;

/* A point-id list: count ids in an owned array. */
typedef struct Kpho_IdList {
    int32_t count;
    int32_t *ids;
} Kpho_IdList;

typedef struct Autotie_Parameters {
    int32_t ImageUsage;
    int32_t InitType;
    int32_t KeepPointsFlag;
    int32_t ImageLayerNumber;
    int32_t SearchSize;
    int32_t CorrelationSize;
    int32_t LeastSquareSize;
    int32_t TotalTiePoints;
    int32_t PointDensity;
    int32_t ExteriorAccuracy;
    double CoefficientLimit;
    int32_t TieUsage;
} Autotie_Parameters;

typedef struct Image_data {
    int32_t id;
    Kpho_CountedString Description;
    Kpho_CountedString ImageName;
    int32_t ImageActive;
    int32_t PyramidExist;
    int32_t InteriorOrientationExist;
    int32_t ExteriorOrientationExist;
    int32_t OrthoCreated;
    int32_t ImageIsOnline;
    Kpho_IdList PointIDList;
    int32_t ImageColumns;
    int32_t ImageRows;
    int32_t ValidCorners;
    /* map X, Y of the corners: first pixel of the first row, end of the first
     * row, end of the last row, start of the last row */
    double ImageCorners[8];
    void *FrameInfo; /* the plug-in's per-image record */
} Image_data;

typedef struct GroundPoint {
    /* stored part (MIF design "GroundPoint") */
    int32_t id;
    Kpho_CountedString Description;
    double GroundX;
    double GroundY;
    double GroundZ;
    int32_t Xdefined;
    int32_t Ydefined;
    int32_t Zdefined;
    int32_t PointType;
    int32_t PointUsage;
    int32_t PointUsed;
    float color[3];
    float StandardDeviationX;
    float StandardDeviationY;
    float StandardDeviationZ;
    double ResidualX;
    double ResidualY;
    double ResidualZ;
    int32_t ImagePointCount;
    /* run-time part */
    Kdlm_List *ImagePoints; /* of ImagePoint *, owned */
    int32_t SelectorId;     /* viewer marker id, 0 for none */
    void *ViewerData;       /* owned heap block set by the host's viewer */
} GroundPoint;

typedef struct ImagePoint {
    /* stored part (MIF design "ImagePoint") */
    int32_t ImageIDNumber;
    double ImageX; /* file pixels */
    double ImageY;
    int32_t Xdefined;
    int32_t Ydefined;
    int32_t PointUsed;
    float color[3];
    double ResidualX;
    double ResidualY;
    int32_t GrossError;
    /* run-time part */
    int32_t SelectorId;
    void *ViewerData;
} ImagePoint;

#pragma pack(pop)

typedef struct Warpinfo {
    Kdlm_List *ImageList;
    int32_t ImageCount;
    int32_t CurrentImage;
    char *Modelname;
    Kprj_ProParameters *ProParameters;
    char *RefUnits;
    char *RefZunits;
    char *AngUnits;
    Autotie_Parameters *TieParameters;
    int32_t AutoTiePts;
    void *AutoTieCoords;
    int32_t UniqueTiePts;
    int32_t *UniqueTieIndex;
    char *Reportfile;
    int32_t TopocenterDefined;
    double CenterLon;
    double CenterLat;
    Kmet_MeterInfo *Meter;
    Kdlm_List *GroundPoints;
    int32_t GroundPointCount;
    int32_t ElevationFromFile;
    double ConstantElevation;
    char *ElevationFile;
    char *ElevationUnits;
    void *OmlRoot;
    void *TranslationTable;
    void *ModelInfo;
    struct BlockData *Owner; /* the block that owns the shared records, or null */
    /* Why the model's last triangulation run failed, or null: the report the
     * run showed, or one saying that the adjustment did not converge. Filled
     * by the plug-in at the end of a run, so that a program caller of the
     * run learns what the user was shown; owned. A conversion from MIF that
     * refuses its object (it returns the model record all the same) leaves
     * its report here too, for the block file's reader to take. */
    Kerr_ErrorReport *RunFailure;
} Warpinfo;

typedef struct BlockData {
    char *FileName;
    char *Modelname;
    char *HorizontalUnits;
    char *VerticalUnits;
    char *AngularUnits;
    Kprj_MapInfo *MapInfo;
    Kprj_ProParameters *ProParameters;
    double StdX;
    double StdY;
    double StdZ;
    Autotie_Parameters *TieParameters;
    char *HorizontalReferFile;
    int32_t HorizontalReferType;
    char *VerticalReferFile;
    int32_t VerticalReferType;
    double ConstantElevation;
    char *VerticalReferUnits;
    Kdlm_List *GroundPoints;
    int32_t PointCount;
    int32_t CurrentPoint;
    Kdlm_List *Images;
    int32_t ImageCount;
    int32_t CurrentImage;
    struct Warpinfo *Warpinfo;
    BlockModelHandle *Model;
    int32_t ImagesChecked;
    int32_t DeferredImageCheck;
    int32_t RelativeImagePaths;
} BlockData;

/* The camera setup of a block built in code, handed to the plug-in's
 * ExternalSetup. Belongs to the caller. */
typedef struct ExternalSetupData {
    int32_t RotationType;     /* 0 OmegaPhiKappa, 1 Phi+OmegaKappa, 2 Phi-OmegaKappa */
    int32_t DirectionType;    /* 0 Z-Axis, 1 Y-Axis */
    double AverageFlyHeight;
    int32_t FlyHeightValid;   /* FALSE/TRUE */
} ExternalSetupData;

/* One oriented image of a block built in code, handed to the plug-in's
 * ExternalFrameAdd. Belongs to the caller; the plug-in copies what it keeps. */
typedef struct ExternalFrameData {
    double FocalLength;          /* millimetres */
    double XPrincipal;           /* millimetres */
    double YPrincipal;           /* millimetres */
    const char *ImageFileName;   /* the caller's string */
    int32_t AffineIsPixelToFilm; /* 1: Affine maps file pixels to film; else film to file pixels */
    double Affine[6];            /* a0, a1, a2, b0, b1, b2: x' = a0 + a1 x + a2 y, y' = b0 + b1 x + b2 y */
    double Exterior[6];          /* X, Y, Z of the exposure station; omega, phi, kappa */
} ExternalFrameData;

BlockData *kpho_BlockDataCreate(Kerr_ErrorReport **err);
Autotie_Parameters *kpho_BlockInitTiePar(Kerr_ErrorReport **err);
void kpho_BlockDataFree(BlockData *block, Kerr_ErrorReport **err);
void kpho_BlockDataAllowRelativeImageFilePaths(BlockData *block, int32_t flag);
void kpho_BlockDataAllowDeferredImageOnlineStatusChecking(BlockData *block, int32_t flag);

Warpinfo *kpho_WarpinfoCreate(Kerr_ErrorReport **err);
void kpho_WarpinfoDelete(Warpinfo *warpinfo, Kerr_ErrorReport **err);

BlockModelHandle *kpho_BlockModelInfoGet(BlockData *block, Kerr_ErrorReport **err);
void kpho_BlockModelInfoFree(BlockModelHandle *handle, Kerr_ErrorReport **err);

GroundPoint *kpho_RefPointCreate(Kerr_ErrorReport **err);
void kpho_RefPointAddToBlock(BlockData *block, GroundPoint *point, Kerr_ErrorReport **err);
void kpho_RefPointRemoveFromBlock(BlockData *block, Kvue_Connection *viewer, int32_t index, Kerr_ErrorReport **err);
ImagePoint *kpho_ImgPointCreate(Kerr_ErrorReport **err);
void kpho_ImgPointAddToBlock(BlockData *block, ImagePoint *measurement, int32_t pointIndex, Kerr_ErrorReport **err);
void kpho_ImgPointRemoveFromBlock(BlockData *block, Kvue_Connection *viewer, int32_t pointIndex,
                                  int32_t measurementIndex, Kerr_ErrorReport **err);

/* Appends `id`; returns the (possibly moved) array, or null when it cannot
 * grow, in which case the list is left as it was. */
int32_t *kpho_AddToIdlist(Kpho_IdList *list, int32_t id);
void kpho_DeleteFromIdlist(Kpho_IdList *list, int32_t id);

int32_t kpho_BlockFrameCountGet(BlockData *block);
int32_t kpho_BlockFrameIdGet(BlockData *block, int32_t index, Kerr_ErrorReport **err);
const char *kpho_BlockFrameNameGet(BlockData *block, int32_t index, Kerr_ErrorReport **err);
Image_data *kpho_BlockFrameGet(BlockData *block, int32_t index, Kerr_ErrorReport **err);

#ifdef __cplusplus
}
#endif

#endif
