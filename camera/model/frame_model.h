/*
 * The frame camera plug-in's records: FrameModelInfo (one per block model:
 * the camera list, block-wide orientation and triangulation settings, the
 * handles of every dialog part the model uses and the working state of its
 * dialogs), the stored records Camera_Info, Camera_Frame, Camera_Data and
 * Triangulation_Parameters, and the FiducialRow of the frame editor's
 * fiducial table; with the operations that create, convert, copy and free
 * them.
 *
 * Records that a MIF design describes are declared inside
 * #pragma pack(push, 4): every field at the next 4-byte boundary, doubles
 * included, a pointer 8 bytes, exactly as the MIF layer lays out the
 * design's object. Enumeration fields hold the item's position as int32.
 * Everything owned comes from the toolkit heap (kmsc_).
 */
#ifndef CAMERA_MODEL_FRAME_MODEL_H
#define CAMERA_MODEL_FRAME_MODEL_H

#include <stdint.h>
#include "blockkit/core/lut.h"
#include "blockkit/core/records.h"
#include "host/hostcore/kerr.h"
#include "host/hostcore/kfga_poly.h"
#include "host/hostcore/kgda.h"
#include "host/hostcore/kmif.h"
#include "host/hostcore/kprj.h"
#include "host/hostcore/kvue.h"
#include "host/scriptui/koml.h"
#include "host/xformlib/kmod.h"

#ifdef __cplusplus
extern "C" {
#endif

typedef struct TriangulationData TriangulationData;
typedef struct FrameAuxInfo FrameAuxInfo;
typedef struct ImportedFrame ImportedFrame;

/* Camera types: the index of the model's title. */
enum { CAMERA_TYPE_FRAME = 0, CAMERA_TYPE_DIGITAL = 1, CAMERA_TYPE_VIDEO = 2, CAMERA_TYPE_NONMETRIC = 3 };
#define CAMERA_TYPE_COUNT 4

/* Per-parameter status of an initial exterior orientation value. */
enum { EXTERIOR_STATUS_INIT = 0, EXTERIOR_STATUS_FIXED = 1, EXTERIOR_STATUS_UNKNOWN = 2 };

/* BlunderCheck items. */
enum { BLUNDER_SIMPLE = 0, BLUNDER_ADVANCED = 1, BLUNDER_NONE = 2 };

#pragma pack(push, 4)

/* A counted array of doubles: count values in an owned array. */
typedef struct Camera_DoubleArray {
    int32_t count;
    double *values;
} Camera_DoubleArray;

/* MIF design "Camera_Info": one camera of the block. */
typedef struct Camera_Info {
    int32_t CameraIndex;             /* position in the block's camera list */
    Kpho_CountedString CameraName;
    Kpho_CountedString Description;
    double FocalLength;              /* millimetres */
    double XPrincipal;               /* principal point, millimetres */
    double YPrincipal;
    Camera_DoubleArray Fiducials;    /* film x, y pairs of the marks, millimetres */
    int32_t UseFieldAngle;           /* No 0: keyed by radial distance (mm); Yes 1: by field angle (degrees) */
    Camera_DoubleArray Distortions;  /* (distance or angle, radial distortion in microns) pairs */
    double k0;
    double k1;
    double k2;
} Camera_Info;

/* MIF design "Triangulation_Parameters": the adjustment settings as stored. */
typedef struct Triangulation_Parameters {
    int32_t MaximumInterations;
    double ConvergenceValue;
    int32_t AccuracyIsComputed;              /* False, True */
    Kpho_CountedString ImageReportUnits;     /* "pixels", "microns" or other (millimetres) */
    double ImageStandardDeviation[2];        /* image x, y */
    int32_t GroundValueType;                 /* Fixed, SameWeighted, DifferentWeighted */
    double GroundStandardDeviation[3];       /* X, Y, Z */
    int32_t InteriorValueType;               /* Fixed, SameWeighted, DifferentWeighted, SameUnknown, DifferentUnknown */
    double InteriorStandardDeviation[3];     /* focal length, principal point x, y */
    int32_t ExteriorValueType;               /* Unknown, SameWeighted, DifferentWeighted, Fixed */
    double ExteriorStandardDeviation[6];     /* Xo, Yo, Zo, omega, phi, kappa */
    int32_t ExtraParameters;                 /* None, Bauer, Jacobsen, Ebner, Brown */
    int32_t ParametersAreWeighted;           /* False, True */
    int32_t BlunderCheck;                    /* Simple, Advanced, None */
    int32_t ImageCoordinatesAreUsed;         /* False, True */
    int32_t EarthCurvatureIsApplied;         /* False, True */
    double AreaCenter[2];                    /* the block's topocentre longitude, latitude (radians) */
} Triangulation_Parameters;

/* The camera list as a counted record array. */
typedef struct Camera_InfoSet {
    int32_t count;
    Camera_Info *cameras;
} Camera_InfoSet;

/* MIF design "Camera_Data": the block-wide sensor object. */
typedef struct Camera_Data {
    int32_t RotationType;                            /* OmegaPhiKappa, Phi+OmegaKappa, Phi-OmegaKappa */
    int32_t DirectionType;                           /* Z-Axis, Y-Axis */
    double AverageFlyHeight;                         /* block vertical units */
    Triangulation_Parameters *TriangulationParameters;
    Camera_InfoSet CameraInfoSet;
    int32_t FlyHeightValid;                          /* False, True */
} Camera_Data;

/* MIF design "Camera_Frame": the model's record of one image, hung on its
 * Image_data as FrameInfo. */
typedef struct Camera_Frame {
    Kpho_CountedString FrameName;        /* the image's file name when the record was made */
    Kpho_CountedString ModelName;        /* the model title */
    int32_t CameraIndex;                 /* camera of the image in the camera list; -1 none */
    int32_t FiducialOrientation;         /* Right, Down, Left, Up */
    Kgda_BaseData *FilmFiducials;        /* 2 x n doubles: film x (row 0), y (row 1), millimetres */
    Kgda_BaseData *ImageFiducials;       /* 2 x n doubles: measured image x, y, pixels */
    Kgda_BaseData *FiducialColors;       /* 3 x n doubles: red, green, blue */
    Kgda_BaseData *FiducialDefined;      /* 4 x n bytes: image x, image y, film x, film y defined */
    int32_t InteriorSolution;            /* FALSE, TRUE */
    Kfga_Polynomial *ImageToFilm;        /* order-1 pixel-to-film affine */
    Kfga_Polynomial *FilmToImage;        /* its inverse */
    double InitExterior[6];              /* Xo, Yo, Zo, three angles, block units */
    double StandardDeviation[6];
    int32_t Status[6];                   /* Init, Fixed, Unknown */
    int32_t ExteriorSolution;            /* FALSE, TRUE */
    double FinalExterior[6];             /* metres and radians; topocentric when EarthCurvatureIsApplied */
    Camera_DoubleArray AdditionalParameters; /* self-calibration result */
    double FinalInteriorParameters[3];   /* focal length, principal point x, y; focal 0 = none */
    int32_t EarthCurvatureIsApplied;     /* FALSE, TRUE */
    int32_t AutoInterior;                /* FALSE, TRUE */
    double PixelSize[2];
} Camera_Frame;

#pragma pack(pop)

/* One fiducial mark of the frame editor's fiducial table. */
typedef struct FiducialRow {
    double ImageX;           /* measured image column, file pixels */
    int32_t ImageXDefined;
    double ImageY;           /* measured image row, file pixels */
    int32_t ImageYDefined;
    double FilmX;            /* calibrated film x, millimetres */
    int32_t FilmXDefined;
    double FilmY;
    int32_t FilmYDefined;
    double ResidualX;        /* pixels, from the last solve */
    double ResidualY;
    int32_t Marker;          /* the row's marker id in the main fiducial view, or 0 */
    void *MarkerClientData;  /* owned; freed whenever the marker is destroyed */
    double Color[3];         /* red, green, blue */
} FiducialRow;

/* One generated tie observation: block image index and block image x, y. */
typedef struct AutoTieCoord {
    int32_t Image;
    float X;
    float Y;
} AutoTieCoord;

/* Dialog part handles, one group per frame of bi_camera.oml; each group
 * starts with its frame, then the parts in the order the model looks them
 * up. A handle is null when the script lacks the part. */
typedef struct FrameEditorParts {
    Koml_Part *frame; /* warppropframe */
    Koml_Part *views, *viewmain, *viewover, *viewdetail, *nextimg, *previmg, *sourcefilename, *attachb,
        *sensortypename, *cameraoption, *fiducialstatus, *fiducialerror, *fiducialtype, *fiducialcel,
        *fidcelgroup, *viewerselect, *fidselect, *fidcreate, *retaintool, *automove, *manualsolve, *initialomega,
        *initialphi, *initialkappa, *statusomega, *statusphi, *statuskappa, *weightomega, *weightphi,
        *weightkappa, *initialx0, *initialy0, *initialz0, *statusx0, *statusy0, *statusz0, *weightx0, *weighty0,
        *weightz0, *statusall, *angleunitlabel, *centerunitlabel, *brightness1, *contrast1, *contrasttool1,
        *fiducialtypegroup, *viewergroup, *statusgroup, *cellsizex, *cellsizey, *propsheet;
} FrameEditorParts;

typedef struct BlockFrameParts {
    Koml_Part *frame; /* blockframe */
    Koml_Part *rotationsystem, *photodirection, *flyheight, *validheight;
} BlockFrameParts;

/* The eight projection parts of the block frame and of the import frame. */
typedef struct ProjectionParts {
    Koml_Part *projname, *spheroidname, *zonename, *datumname, *xyunits, *xyunits_ang, *zunits, *angleunits;
} ProjectionParts;

typedef struct CameraEditorParts {
    Koml_Part *frame; /* camerainfoframe */
    Koml_Part *cameraname, *fidgroup, *cameradesc, *focallength, *retrieve, *ppx, *ppy, *k0, *k1, *k2, *fidnumber,
        *nofidinfo, *fidcellgroup, *fidcellarray, *distvaluetype, *distcellarray;
} CameraEditorParts;

typedef struct ExteriorTableParts {
    Koml_Part *frame; /* exteriorcellay */
    Koml_Part *extparamcell, *extxy_units, *extz_units, *exta_units;
} ExteriorTableParts;

typedef struct TextReportParts {
    Koml_Part *frame; /* tedit */
    Koml_Part *textarea;
} TextReportParts;

typedef struct TriangulationDialogParts {
    Koml_Part *frame; /* triframe */
    Koml_Part *maxiteration, *maxdeltaxyz, *addpagroup, *addcheck, *blunder, *acc, *usecheck, *imgunits, *earthcurv,
        *imagestdx, *imagestdy, *gcp_pttype, *gcpstdx, *gcpstdy, *gcpstdz, *intertype, *instdx, *instdy, *instdz,
        *extertype, *exstdx, *exstdy, *exstdz, *exstdo, *exstdp, *exstdk, *definetopo, *centerlon, *centerlat,
        *exterlabel, *groundlabel;
} TriangulationDialogParts;

typedef struct SummaryParts {
    Koml_Part *frame; /* shortreport */
    Koml_Part *groundx, *groundy, *groundz, *imagex, *imagey, *groundxc, *groundyc, *groundzc, *imagexc, *imageyc,
        *totalrmse, *ifconverge;
} SummaryParts;

/* The model record of one block model. */
typedef struct FrameModelInfo {
    char *Title;                     /* owned copy of the title of CameraType */
    int32_t CameraType;
    Warpinfo *Block;                 /* shared */
    double GcpColor[3];

    /* geometry cache */
    FrameAuxInfo *AuxInfo;           /* owned, per image */
    Kprj_Projection *AuxProjection;  /* owned */
    double MetresToXYUnits;
    double MetresToZUnits;
    double SpheroidE2;
    double SpheroidA;
    double MeanElevation;
    Kmod_TangentPlaneTransform *TangentPlaneTransform; /* owned */

    /* frame editor */
    FrameEditorParts FrameEditor;
    char *FramePageName;             /* owned */
    int32_t FrameEditorPrepared;
    int32_t FrameEditorShown;
    double PixelSizeX;               /* microns, camera types 1 to 3 */
    double PixelSizeY;

    /* block frame */
    BlockFrameParts BlockFrame;
    ProjectionParts *BlockProjectionParts; /* owned block of eight handles */

    /* fiducial viewers */
    Kvue_Connection *ImageViewer;
    Kvue_Connection *ViewerConnection;
    int32_t MainDisplay, MainLayer;  /* viewer ids, 0 when none */
    int32_t DetailDisplay, DetailLayer;
    int32_t OverviewDisplay, OverviewLayer;
    int32_t MainPickTool;
    int32_t DetailPick, OverviewPick;
    void *PickClientData;            /* owned */
    int32_t SelectMode;
    int32_t RetainCreateTool;
    ImageLUT *FiducialLUT;           /* owned */

    /* fiducial table */
    int32_t FiducialCount;
    FiducialRow *FiducialRows;       /* owned */
    int32_t CurrentFiducialRow;

    /* block images and cameras */
    int32_t ImageCount;
    int32_t CurrentImage;
    int32_t CameraCount;
    Camera_Info *Cameras;            /* owned */
    int32_t CurrentCamera;
    int32_t RotationType;            /* OmegaPhiKappa 0, Phi+OmegaKappa 1, Phi-OmegaKappa 2 */
    int32_t DirectionType;           /* Z-Axis 0, Y-Axis 1 */
    double AverageFlyHeight;         /* block vertical units */
    int32_t FlyHeightValid;          /* False 0, True 1 */

    /* auto-move prediction of the fiducial measurement */
    int32_t AutoMove;
    int32_t AutoMoveCapacity;
    double *AutoMoveFilmX, *AutoMoveFilmY, *AutoMoveImageX, *AutoMoveImageY; /* owned */
    double AutoMoveCoeffs[6];        /* ax, ay, a0, bx, by, b0 */

    /* camera editor */
    int32_t EditedCamera;
    const char *DistortionColumnTitle; /* not owned */
    int32_t EditCameraCount;
    Camera_Info *EditCameras;        /* owned */
    CameraEditorParts CameraEditor;

    /* automatic tie points */
    int32_t AutoTiePts;
    AutoTieCoord *AutoTieCoords;     /* owned */
    int32_t UniqueTiePts;
    int32_t *UniqueTieIndex;         /* owned, UniqueTiePts + 1 entries */

    /* exterior table and import */
    ExteriorTableParts ExteriorTable;
    char *ImportFileName;            /* owned */
    ImportedFrame *ImportedFrames;   /* owned */
    int32_t LastImportedFrame;
    int32_t ImportedFrameCapacity;
    Koml_Part *ImportFrame;          /* importframe */
    ProjectionParts *ImportProjectionParts; /* owned block of eight handles */
    int32_t ProjectionTarget;        /* 0 the block frame, 1 the import frame */

    /* tie-point text report */
    TextReportParts TextReport;

    /* triangulation settings (field names of Triangulation_Parameters) */
    TriangulationDialogParts TriangulationDialog;
    int32_t MaximumInterations;
    double ConvergenceValue;
    int32_t ExtraParameters;
    int32_t ParametersAreWeighted;
    int32_t BlunderCheck;
    int32_t AccuracyIsComputed;
    int32_t ImageCoordinatesAreUsed;
    char *ImageReportUnits;          /* owned */
    int32_t EarthCurvatureIsApplied;
    int32_t UserCenter;
    double ImageStandardDeviation[2];
    int32_t GroundValueType;
    double GroundStandardDeviation[3];
    int32_t InteriorValueType;
    double InteriorStandardDeviation[3];
    int32_t ExteriorValueType;
    double ExteriorStandardDeviation[6];
    TriangulationData *Triangulation; /* owned, the last run */
    /* Triangulation when its run brought its results back to the block's
     * frame (only such results can be accepted); null otherwise. */
    const TriangulationData *TriangulationResults;

    /* triangulation summary */
    SummaryParts Summary;

    /* the model's parse of the dialog script, owned: its frames end with
     * the model */
    Koml_ParseResult *DialogScript;
} FrameModelInfo;

/* The host's windows version: 1 until the first model is created, then
 * what the dialog runtime reported when the last model was made. */
extern int32_t CachedWindowsVersion;

/* ---- model record (model_info.cpp) ---- */

/* The model title of a camera type, or null outside 0..3. */
const char *FrameModelTitle(int32_t cameraType);
FrameModelInfo *ModelInfoCreate(int32_t cameraType, Warpinfo *block, Kerr_ErrorReport **err);
void ModelInfoFree(FrameModelInfo *model);

/* ---- stored records (camera_records.cpp) ---- */

void cameraDesignDefine(Kmif_Dictionary *dictionary, Kerr_ErrorReport **err);
void frameDesignDefine(Kmif_Dictionary *dictionary, Kerr_ErrorReport **err);
void InitializeParameters(Camera_Frame *frame, FrameModelInfo *model, Kerr_ErrorReport **err);
void resetInitializeParameters(Camera_Frame *frame, FrameModelInfo *model, Kerr_ErrorReport **err);
void localCameraFrameInfoDelete(Camera_Frame *frame);
/*
 * Deep-copies camera sourceIndex of the counted list (sourceCount, source)
 * into slot destinationIndex of the counted list (*destinationCount,
 * *destination). A destination index equal to the count appends a new,
 * zeroed slot. Copying a slot onto itself leaves it as it is.
 */
void CameraInfoCopy(int32_t *destinationCount, Camera_Info **destination, int32_t destinationIndex,
                    int32_t sourceCount, const Camera_Info *source, int32_t sourceIndex, Kerr_ErrorReport **err);
void CameraInfoListFree(int32_t *count, Camera_Info **list);

/* ---- fiducials (interior.cpp, fiducial_viewers.cpp), geometry cache,
 * frame editor and camera editor ---- */

void InitFiducials(FrameModelInfo *model, int32_t camera, Kerr_ErrorReport **err);
void CleanFiducials(FrameModelInfo *model, Kerr_ErrorReport **err);
void AuxInfoFree(FrameModelInfo *model);
void SetPropertyPartValues(FrameModelInfo *model, Kerr_ErrorReport **err);
void InitCameraParameter(FrameModelInfo *model, Kerr_ErrorReport **err);
void SetViewerOff(FrameModelInfo *model, Kerr_ErrorReport **err);
int32_t retaintoolCB(Koml_Part *part, void *clientData);
int32_t fidselectCB(Koml_Part *part, void *clientData);
int32_t fidcreateCB(Koml_Part *part, void *clientData);

/* ---- dialogs (model_gui.cpp) ---- */

/* Gives the block a dialog-script root when it has none. */
void DialogRootEnsure(Warpinfo *block, Kerr_ErrorReport **err);

/* Parses bi_camera.oml for the model and binds its frames and parts. */
void GetModelGUI(FrameModelInfo *model, Kerr_ErrorReport **err);
/* The host's windows version, as the dialog runtime tells it. */
int32_t WindowsVersionQuery(void);
/* Takes the frame editor off the screen before the model goes; reports
 * are deleted unshown. */
void FrameEditorRemove(FrameModelInfo *model);
/* Frees the model's parse of the dialog script with its frames. */
void DialogScriptRelease(FrameModelInfo *model);
/* Closes the frame editor for the host, keeping its page for the next
 * showing; reports are deleted unshown. */
void FrameEditorTakeDown(FrameModelInfo *model);

#ifdef __cplusplus
}
#endif

#endif
