/*
 * The model plug-in loader: the process-wide InterfaceRegistry of every
 * BlockmodelInterfaces library found on the search list, the
 * BlockModelInterface of one loaded plug-in with its 43 entry points in slot
 * order, and the BlockModelHandle of one model of a block.
 *
 * The plug-in contract: each entry type below is how blockkit calls it;
 * int is int32; "model" is the handle's ModelInfo.
 */
#ifndef BLOCKKIT_CORE_LOADER_H
#define BLOCKKIT_CORE_LOADER_H

#include <stdint.h>
#include "blockkit/core/records.h"
#include "host/hostcore/kdll.h"
#include "host/hostcore/kerr.h"
#include "host/hostcore/kstr.h"

#ifdef __cplusplus
extern "C" {
#endif

typedef struct Kmif_Design Kmif_Design;
typedef struct ExternalSetupData ExternalSetupData;
typedef struct ExternalFrameData ExternalFrameData;

typedef int32_t (*BlockModel_InstanceTitleListGet)(int32_t *count, char ***titles);
typedef void (*BlockModel_NeverCalled)(void); /* IsFileAppropriate, ModelSolve: must exist */
typedef void *(*BlockModel_ModelCreate)(int32_t titleIndex, Warpinfo *warpinfo);
typedef void (*BlockModel_ModelAction)(void *model); /* no result relied on */
typedef void (*BlockModel_ModelSolutionDelete)(void *model, int32_t imageIndex);
typedef int32_t (*BlockModel_ModelQuery)(void *model); /* int result, forwarded */
typedef int32_t (*BlockModel_ModelXFormGet)(void *model, int32_t imageIndex, char ***names, void ***transforms);
typedef void (*BlockModel_ModelExternalGet)(void *model, int32_t imageIndex, double **values, int32_t *count);
typedef int32_t (*BlockModel_XFormIsEditable)(const char *name, void *data);
typedef int32_t (*BlockModel_XFormEdit)(const char *name, void **data);
typedef void *(*BlockModel_ModelSensorConvertToMIF)(void *model, Kmif_Design **design, int32_t *size);
typedef void *(*BlockModel_ModelConvertFromMIF)(int32_t titleIndex, void *model, Warpinfo *warpinfo,
                                                Kmif_Design *design, const void *buffer);
typedef void *(*BlockModel_ModelConvertToMIF)(void *model, int32_t imageIndex, Kmif_Design **design, int32_t *size);
typedef void (*BlockModel_ModelExternalAssignParms)(void *model, int32_t rotationType, int32_t directionType,
                                                    double averageFlyHeight, double focal0, double xp0, double yp0,
                                                    double focal1, double xp1, double yp1,
                                                    const char *imageName0, int32_t affineIsPixelToFilm0,
                                                    const double *affine0, const double *exterior0,
                                                    const char *imageName1, int32_t affineIsPixelToFilm1,
                                                    const double *affine1, const double *exterior1,
                                                    int32_t flyHeightValid);
/* Point arrays hold n points of 2 (pixels, ground X, Y) or 3 (ground X, Y, Z) doubles.
 * The heights of FileAndZToObjectXY and the ground points of ObjectToFile are
 * in and out: with toMap 1 the plug-in converts them in place. */
typedef int32_t (*BlockModel_FileToObject)(void *model, int32_t imageA, int32_t imageB, int32_t n,
                                           const double *pixelsA, const double *pixelsB, double *ground,
                                           int32_t toMap);
typedef int32_t (*BlockModel_FileAndZToObjectXY)(void *model, int32_t image, int32_t n, const double *pixels, double *z,
                                                 double *groundXY, int32_t toMap);
typedef int32_t (*BlockModel_ObjectToFile)(void *model, int32_t image, int32_t n, double *groundXYZ, double *pixels,
                                           int32_t toMap);
typedef int32_t (*BlockModel_PairOpenGLModelViewMatrixGet)(void *model, int32_t left, int32_t right,
                                                           double *leftMatrix16, double *rightMatrix16);
typedef int32_t (*BlockModel_PairEpipolarMatrixGet)(void *model, int32_t left, int32_t right, double *out10);
typedef int32_t (*BlockModel_MeanElevationGet)(void *model, int32_t image, double *elevation);
typedef int32_t (*BlockModel_EstimateFrameCenter)(void *model, int32_t image, double a, double b,
                                                  double *center3, int32_t useInitialValues);
typedef int32_t (*BlockModel_ExternalSetup)(void *model, ExternalSetupData *setup);
typedef int32_t (*BlockModel_ExternalFrameAdd)(void *model, ExternalFrameData *frame, int32_t imageId);

typedef struct BlockModelInterface {
    Kdll_Library *Library;
    char *InstanceKey;
    char *LibraryPath;
    char *Prefix;
    int32_t TitleCount;
    char **Titles;
    /* the 43 entries in slot order; null for an optional entry the library lacks */
    BlockModel_InstanceTitleListGet InstanceTitleListGet;      /*  1 R */
    BlockModel_NeverCalled IsFileAppropriate;                  /*  2 R */
    BlockModel_ModelCreate ModelCreate;                        /*  3 R */
    BlockModel_ModelAction ModelDestroy;                       /*  4 R */
    BlockModel_ModelAction ModelPropertiesDisplay;             /*  5 R */
    BlockModel_ModelAction TriPropertiesDisplay;               /*  6 R */
    BlockModel_ModelAction BlockPropertiesDisplay;             /*  7 R */
    BlockModel_ModelAction ComputeAutoTie;                     /*  8 R */
    BlockModel_ModelAction RunTriangulation;                   /*  9 R */
    BlockModel_ModelAction ModelPropertiesRemove;              /* 10 R */
    BlockModel_ModelAction ModelReset;                         /* 11 R */
    BlockModel_ModelAction ModelElevationUpdate;               /* 12 O */
    BlockModel_NeverCalled ModelSolve;                         /* 13 R */
    BlockModel_ModelSolutionDelete ModelSolutionDelete;        /* 14 R */
    BlockModel_ModelQuery ModelErrorDisplay;                   /* 15 O */
    BlockModel_ModelQuery ModelErrorRemove;                    /* 16 O */
    BlockModel_ModelXFormGet ModelXFormGet;                    /* 17 R */
    BlockModel_ModelExternalGet ModelExternalGet;              /* 18 R */
    BlockModel_XFormIsEditable XFormIsEditable;                /* 19 O */
    BlockModel_XFormEdit XFormEdit;                            /* 20 O */
    BlockModel_ModelSensorConvertToMIF ModelSensorConvertToMIF;      /* 21 R */
    BlockModel_ModelConvertFromMIF ModelSensorConvertFromMIF;        /* 22 R */
    BlockModel_ModelConvertToMIF ModelConvertToMIF;                  /* 23 R */
    BlockModel_ModelConvertFromMIF ModelConvertFromMIF;              /* 24 R */
    BlockModel_ModelQuery ModelSupportsAutoCompute;            /* 25 R */
    BlockModel_ModelQuery ModelSupportsForwardPredict;         /* 26 R */
    BlockModel_ModelQuery ModelSupportsReversePredict;         /* 27 R */
    BlockModel_ModelQuery ModelIsInvertable;                   /* 28 R */
    BlockModel_ModelQuery ModelSupportsGCPs;                   /* 29 R */
    BlockModel_ModelQuery ModelNeedsElevation;                 /* 30 R */
    BlockModel_ModelQuery ModelNeedsReferenceProjection;       /* 31 R */
    BlockModel_ModelQuery ModelIsFileBased;                    /* 32 O */
    BlockModel_ModelExternalAssignParms ModelExternalAssignParms;    /* 33 R */
    BlockModel_FileToObject FileToObject;                      /* 34 O */
    BlockModel_FileAndZToObjectXY FileAndZToObjectXY;          /* 35 O */
    BlockModel_ObjectToFile ObjectToFile;                      /* 36 O */
    BlockModel_ModelQuery ModelAuxInfoUpdate;                  /* 37 O */
    BlockModel_PairOpenGLModelViewMatrixGet PairOpenGLModelViewMatrixGet; /* 38 O */
    BlockModel_PairEpipolarMatrixGet PairEpipolarMatrixGet;    /* 39 O */
    BlockModel_MeanElevationGet MeanElevationGet;              /* 40 O */
    BlockModel_EstimateFrameCenter EstimateFrameCenter;        /* 41 O */
    BlockModel_ExternalSetup ExternalSetup;                    /* 42 O */
    BlockModel_ExternalFrameAdd ExternalFrameAdd;              /* 43 O */
} BlockModelInterface;

typedef struct BlockModelHandle {
    void *ModelInfo;
    BlockModelInterface *Interface;
    const char *Title; /* the caller's pointer, not a copy */
    int32_t TitleIndex;
    struct Warpinfo *Warpinfo;
} BlockModelHandle;

typedef struct InterfaceRegistry {
    int32_t FileCount;
    char **Files;                     /* library paths in search order */
    BlockModelInterface **Interfaces; /* one slot per file; null marks a file that failed */
} InterfaceRegistry;

Kstr_StringList *kblk_ModelTitlesGet(Kerr_ErrorReport **err);
BlockModelHandle *kblk_ModelCreate(Warpinfo *warpinfo, const char *title, Kerr_ErrorReport **err);
void kblk_ModelDestroy(BlockModelHandle *handle);

/* The registry itself is internal to blockkit: internal.h. */

#ifdef __cplusplus
}
#endif

#endif
