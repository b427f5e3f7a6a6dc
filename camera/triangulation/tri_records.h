/*
 * Records of one triangulation run: TriangulationData with its header and its
 * tables of images, observations, control points, object points and
 * additional parameters. The run's builder fills them, the driver changes
 * them in place, the adjustments read and write them, and the results are
 * copied from them into the block. The records live only in memory.
 *
 * This header owns the declarations; every table is a toolkit-heap array made
 * zero-filled, so a field that no stage sets reads 0 or null. Nothing here
 * may be written to a file.
 *
 * State SelfBundle (and the robust adjustments) expect on entry, i.e. what
 * the driver leaves behind (a test generator must produce exactly this):
 *  - Internal frame: image and point positions in metres minus
 *    Header->ControlCentroid (for SwapYZ blocks internal Y = block Z and
 *    internal Z = -(block Y)); angles in radians in the order of AngleCode,
 *    the first angle already negated for AngleCode 1; f, xo, yo in film mm.
 *  - TriImage.FilmAffine already inverted: it maps film mm to file pixels
 *    (pixel x = A0 + A1*x + A2*y, pixel y = B0 + B1*x + B2*y).
 *  - TriImage.Observed = the nine Parameters in the same internal form;
 *    ParameterStatus per exterior parameter 0 fixed, 1 weighted, 2 unknown.
 *  - Weights in every sigma slot: TriImage.Sigmas (0 where not weighted; a
 *    fixed parameter carries the large fixed weight; with InteriorMode -1
 *    only image 0's interior slots count), TriObservation.SigmaX/SigmaY
 *    (1.0 each for equal a-priori sigmas), TriControlPoint.Sigmas (all 0
 *    when GroundMode is 0).
 *  - Observations point-sorted in the order of Points: point j owns entries
 *    Points[j].FirstObservation .. Points[j+1].FirstObservation - 1, in
 *    ascending image index, at most one per image, Target = image index
 *    (-(index + 1) for a rejected ray). Points has PointCount + 1 entries,
 *    the last one a sentinel holding only FirstObservation (the total).
 *  - Points 0 .. ControlEntryCount-1 mirror ControlPoints one to one: full
 *    control up to FullControlEnd, horizontal up to HorizontalControlEnd,
 *    vertical up to VerticalControlEnd, check points up to ControlEntryCount;
 *    ControlPoints.Class is negated for weighted control and check points.
 *    Tie points follow. Every point has initial coordinates; State as set by
 *    the driver (POINT_ACTIVE takes part).
 *  - BandWidth in images (1 .. ImageCount; = ImageCount when not banded),
 *    MaxRays = largest rays of one point, ImageScale (H), InverseFocal (S),
 *    GridSpacing, MaxFilmX/MaxFilmY, RadialReference, PixelSize, the limits
 *    ConvergenceLimit / RelativeChangeLimit, and the removed counts
 *    RemovedObservations, PointUnknowns, ControlCoordinates (for every point
 *    not POINT_ACTIVE).
 *  - Pseudo-free datum (ExteriorMode 4): image 0 has all six exterior
 *    parameters fixed (status 0) and image 1 the position of PseudoFreeAxis
 *    (0 X, 1 Y) fixed.
 */
#ifndef CAMERA_TRIANGULATION_TRI_RECORDS_H
#define CAMERA_TRIANGULATION_TRI_RECORDS_H

#include <stdint.h>
#include "host/hostcore/kmet.h"

#ifdef __cplusplus
extern "C" {
#endif

/* Object point states. */
enum TriPointState {
    POINT_ACTIVE = 0,   /* coordinates known or computed; takes part */
    POINT_CHECK = 1,    /* control entry beyond ControlCount, compared afterwards */
    POINT_FEW_RAYS = 2, /* control entry beyond VerticalControlEnd with < 2 rays */
    POINT_BLUNDER = 3,  /* excluded as a blunder by a robust adjustment */
    POINT_UNUSABLE = 4  /* no coordinates can be computed */
};

typedef struct TriangulationHeader {
    int16_t AngleCode;           /* 2 omega-phi-kappa, 1 phi+omega-kappa (first angle negated inside), 0 phi-omega-kappa */
    int16_t SwapYZ;              /* 1: Y-axis photo direction */
    char *AngularUnits;          /* owned copy of the block's angle unit name */
    int16_t Topocentric;
    int16_t BlunderMode;         /* 0 none, -1 simple, 1 advanced */
    int16_t ApModel;             /* 0 none, 1..4 Bauer, Jacobsen, Ebner, Brown; negated when weighted */
    int16_t InteriorMode;        /* 0 fixed, -1/-2 weighted, 1 common unknown, 2 per-image unknown */
    int16_t ExteriorMode;        /* 0 unknown, 1/2 weighted, 3 fixed, 4 pseudo-free */
    int16_t GroundMode;          /* 0 fixed, else weighted */
    int16_t CheckPointsExcluded;
    int16_t UnequalImageSigmas;
    int16_t MaxRays;
    int16_t MaxIterations;
    int16_t ComputeAccuracy;
    int16_t ReportUnits;         /* 0 millimetres, 1 pixels, 2 microns */
    int16_t PseudoFreeAxis;      /* 0 X, 1 Y */
    int16_t NotConverged;
    int16_t Geographic;
    int32_t ImageCount;
    int32_t ObservationCount;
    int32_t PointCount;
    int32_t ApCount;
    int32_t BandWidth;           /* band of the reduced normal equations, in images */
    int32_t FullControlEnd;
    int32_t HorizontalControlEnd;
    int32_t VerticalControlEnd;
    int32_t ControlCount;
    int32_t ControlEntryCount;   /* end of the check points too */
    int32_t ControlEntriesBefore;
    int32_t RemovedObservations;
    int32_t PointUnknowns;
    int32_t ControlCoordinates;
    float Sigma0;                /* a-priori image standard deviation, mm */
    float PixelSize;             /* mean pixel size, mm */
    float ConvergenceLimit;      /* limit of the largest point correction, metres */
    float RelativeChangeLimit;   /* 0.02 */
    float RobustFloor;           /* 1e-8 */
    float BlunderThreshold;      /* 10.8 */
    float ImageScale;            /* H: position scale */
    float InverseFocal;          /* S: images / sum of focal lengths, 1/mm */
    float GridSpacing;           /* b of the 12-parameter set, film mm */
    float MaxFilmX, MaxFilmY;    /* corner of image 0's observations, film mm */
    float RadialReference;       /* r0 squared, mm^2 */
    double ControlCentroid[3];
    double MapToTopocentric[7];
    float ControlGroundRms[3];
    float ControlImageRms[2];
    int32_t ControlGroundCount[3];
    int32_t ControlImageCount[2];
    float CheckGroundRms[3];
    float CheckImageRms[2];
    int32_t CheckGroundCount[3];
    int32_t CheckImageCount[2];
    float StandardError;         /* in ReportUnits */
    int16_t Undetermined;        /* 1: the adjustment left an image undetermined (NotConverged 1; not to be accepted) */
    int32_t UndeterminedImageId; /* that image's id */
    int16_t WeakPivotsTaken;     /* 1: the driver's part adjustments, which only steer initial values and
                                    are judged by their results: a weak pivot does not stop them */
    Kmet_MeterInfo *Meter;       /* the block's busy meter, not owned; may be null */
} TriangulationHeader;

typedef struct TriImage {
    int32_t Id;
    int32_t BlockIndex;
    int32_t FirstObservation;
    double FilmAffine[6];        /* A0 A1 A2 B0 B1 B2 */
    uint8_t ParameterStatus[6];  /* 0 fixed, 1 weighted, 2 unknown */
    int8_t Availability;
    uint8_t WorkFlag;
    double Parameters[9];        /* Xs Ys Zs a0 a1 a2 f xo yo */
    float Sigmas[9];             /* sigmas, then weights */
    double Observed[9];
    double Distortion[3];        /* k0 k1 k2 */
    double Rotation[11];         /* 3x3 row by row, sin and cos of the third angle */
    double MeanHeight;
    double Corners[8];
} TriImage;

typedef struct TriObservation {
    int32_t Target;              /* point id; then image index, -(index+1) when rejected */
    double X, Y;                 /* pixels; then film mm corrected for radial distortion */
    float SigmaX, SigmaY;        /* sigmas; then weights; then residuals in pixels */
} TriObservation;

typedef struct TriControlPoint {
    int32_t PointId;
    int16_t Class;               /* 3 full, 2 horizontal, 1 vertical; negative: weighted or check */
    double X, Y, Z;
    double Sigmas[3];            /* sigmas; then weights; then residuals / intersected values */
} TriControlPoint;

typedef struct TriPoint {
    int32_t PointId;
    int16_t State;               /* TriPointState */
    int32_t FirstObservation;
    double X, Y, Z;
} TriPoint;

typedef struct TriAdditionalParameter {
    double Value;                /* the scaled unknown */
    float Scale;                 /* Value * Scale = coefficient in film units */
    float Weight;                /* a-priori weight, 0.5 */
    double Dx, Dy;               /* Scale * term at the point last evaluated */
} TriAdditionalParameter;

typedef struct TriangulationData {
    TriangulationHeader *Header;
    TriObservation *Observations;
    TriObservation *PointObservations;
    TriControlPoint *ControlPoints;
    TriPoint *Points;
    TriImage *Images;
    TriAdditionalParameter *AdditionalParameterTable;
    const char *ReportFileName;  /* shared, not owned */
} TriangulationData;

/*
 * Releases the header with its AngularUnits text, then every table that is
 * present, then the record itself; ReportFileName is not released. Null
 * slots (and a null record) are skipped.
 */
void TriangulationDataFree(TriangulationData *data);

#ifdef __cplusplus
}
#endif

#endif
