/*
 * Records of the automatic tie-point matcher and its exported operations.
 *
 * The matcher keeps no state between calls: a run lives in the records
 * declared here, which the caller (the frame camera model's tie-point
 * driver) allocates from the toolkit heap, zero-filled, and hands to every
 * step. The caller frees them after the run, whether it succeeded or not,
 * together with each image's FileName, PointIds, TieCoordinates,
 * MeasuredTies and Features of levels 0 to LevelCount - 1 (each when not
 * null). Every array the matcher replaces or no longer needs is freed and its
 * field set to null.
 *
 * Conventions of every step:
 *  - Pyramid levels count from 0 (full resolution); level l + 1 has half the
 *    rows and columns of level l; at most 8 levels.
 *  - Image coordinates (x, y) are column and row in pixels of their level,
 *    from the outer image corner: pixel (c, r) has its centre at
 *    (c + 0.5, r + 0.5). Block image coordinates are 0.5 less.
 *  - TieFeature arrays and the final PointIds are 1-based (entry 0 is present
 *    and holds nothing). The caller's measured-tie arrays (PointIds and the
 *    coordinate pairs on input) are 0-based with MatchCount[0] entries.
 *  - A neighbour slot holds an image index (0-based), -1 when empty, or
 *    -(j + 2) for neighbour j found and then rejected for too thin an overlap.
 *  - Affines are (a0, a1, a2, b0, b1, b2): (x, y) -> (a0 + a1 x + a2 y,
 *    b0 + b1 x + b2 y).
 *
 * Names the camera model's own texts use for some fields: TieImageCount is
 * ImageCount; Neighbours is Neighbour; OverlapWindow is Window; BlockId is
 * ImageNumber; ImageScale is Scale; NeighbourAffine is PairAffine; FilmAffine
 * is Affine; AxisRotation is Rotation; Orientation is Position; TieCoords is
 * TieCoordinates; TieCoordsWork is MeasuredTies; MSE is Mse.
 */
#ifndef BLOCKKIT_AUTOMATCH_TIEMATCH_H
#define BLOCKKIT_AUTOMATCH_TIEMATCH_H

#include <stdint.h>
#include "host/hostcore/kerr.h"
#include "host/hostcore/kmet.h"

#ifdef __cplusplus
extern "C" {
#endif

enum { TIEMATCH_LEVELS = 8, TIEMATCH_SLOTS = 4 };

/* One run's settings and totals. */
typedef struct TieMatchParameters {
    int16_t ImageCount;          /* entries of the TieMatchImage array (at least 2) */
    int32_t ObservationCount;    /* level-0 features, over all images, that carry a point id */
    int32_t UniquePointCount;    /* distinct tie points */
    int32_t SizeLimit;           /* size bound of the coarse-to-fine descent */
    int16_t TopLevelSize;        /* levels used while (rows + columns) / 2 >= 2 x this */
    int16_t TotalTiePoints;      /* wanted final tie points per image */
    int16_t FeatureTarget;       /* wanted features per image */
    int16_t CorrelationSize;     /* correlation window side, odd */
    int16_t SearchSize;          /* search window side, odd */
    int16_t LeastSquareSize;     /* least-squares window side, odd */
    int16_t LeastSquareIterations;
    int16_t PointDensity;        /* percent, 100 normal */
    float RoundnessTolerance;
    float CoefficientLimit;      /* minimum accepted correlation coefficient */
    float DirectionLimit;        /* radians */
    float ScoreLimit;
    float ExteriorAccuracy;      /* relative accuracy of the approximate orientations (0.1 = 10 %) */
    float InterestCap;
    float CandidateInterestCap;
    float BackInterestCap;
    float RoundnessMinimum;
    float CandidateRoundnessMinimum;
    float BackRoundnessMinimum;
    float ScoreWeights[5];       /* grey, gradient, interest weight, roundness, coefficient */
    uint8_t RotationCode;        /* the caller's angle order; not read by the matcher */
    uint8_t OperatorWindow;
    uint8_t SuppressionWindow;
    uint8_t BackSearchWindow;
    uint8_t LocationWindow;
    uint8_t ShiftWindow;
    uint8_t LevelCount;          /* pyramid levels used, 1..8 */
    uint8_t DescentThreshold;
    int8_t LayerIndex;           /* 0-based image layer every stage reads */
    uint8_t Refine;              /* non-zero: projective refinement after each correlation level */
    uint8_t KeepPointsFlag;
    uint8_t InitType;            /* 0 exterior-orientation initialisation, else measured ties; not read */
} TieMatchParameters;

/* A feature (interest point) or matched point of one image at one level. */
typedef struct TieFeature {
    float X;            /* column at the feature's level */
    float Y;            /* row at the feature's level */
    float Direction;    /* gradient direction, radians */
    int32_t Weight;     /* interest weight; negative once least squares fixed the position */
    int32_t Match[TIEMATCH_SLOTS]; /* 1-based index in each slot's neighbour at the same level, 0 none */
    int16_t Roundness;  /* x 10 000; negative once matched at this level */
    uint8_t Gradient;
    uint8_t Grey;
} TieFeature;

/* Relative orientation of an image with one neighbour: the epipolar matrix F
 * row by row, (xL, yL, 1) F (xR, yR, 1)^T = 0, in pixels of the level it was
 * computed at, and the standard error of its fit (-1 for an exact fit of 8
 * pairs). */
typedef struct TiePairOrientation {
    float A[9];
    float Mse;
} TiePairOrientation;

/* One image of the run. */
typedef struct TieMatchImage {
    char *FileName;                        /* owned */
    int16_t LevelBorder[TIEMATCH_LEVELS];
    int16_t Neighbour[TIEMATCH_SLOTS];
    uint8_t OverlapPercent[TIEMATCH_SLOTS];
    uint8_t GreySpread, GreyMean, GradientSpread, GradientMean;
    int32_t WeightSpread, WeightMean;
    int32_t Window[TIEMATCH_SLOTS][4];     /* row min, row max, column min, column max; full resolution */
    int32_t ImageNumber;                   /* the block image's id */
    int32_t BlockIndex;                    /* index in the block's image list */
    int32_t Rows, Columns;                 /* size of the layer used */
    float Scale;                           /* flying height / focal length */
    float FocalLength;
    int32_t FeatureCount[TIEMATCH_LEVELS];
    TieFeature *Features[TIEMATCH_LEVELS]; /* owned, 1-based */
    int32_t MatchCount[TIEMATCH_SLOTS];    /* on entry [0]: number of measured ties */
    int32_t *PointIds;                     /* owned: measured-tie ids (0-based) or final ids (1-based) */
    TiePairOrientation PairOrientation[TIEMATCH_SLOTS];
    float InterestThreshold, CandidateInterestThreshold, BackInterestThreshold;
    double PairAffine[TIEMATCH_SLOTS][6];  /* this image's pixels to the neighbour's */
    double Affine[6];
    double Rotation;                       /* radians in [0, 2 pi] */
    double Position[6];                    /* X, Y, Z, omega, phi, kappa */
    double *TieCoordinates;                /* owned x, y pairs */
    double *MeasuredTies;                  /* owned x, y pairs, a second copy */
    double StretchScale, StretchOffset;    /* grey = value x scale + offset */
} TieMatchImage;

/* Brings the caller's settings into range and sets the fixed constants.
 * Never fails. */
void SetInitPa(TieMatchParameters *settings);

/* Statistics, grey stretch, interest thresholds and pyramid layers of every
 * image, and the run's LevelCount. May store pyramid layers and statistics in
 * the image files. */
void EnsurePyramidAndStatis(TieMatchImage *images, TieMatchParameters *settings, Kmet_MeterInfo *meter,
                            Kerr_ErrorReport **err);

/* Places every image in the pixel frame of image 0 from the measured ties. */
void GetImageParameter(TieMatchImage *images, TieMatchParameters *settings, Kerr_ErrorReport **err);

/* Pair affines, predicted overlap windows and percentages of every used
 * neighbour slot, from the measured ties. */
void OverlapFromTie(TieMatchImage *images, TieMatchParameters *settings, Kerr_ErrorReport **err);

/* Neighbour slots of every image from positions and rotations. */
void BlockTopo(TieMatchImage *images, TieMatchParameters *settings, int16_t slotCount, Kerr_ErrorReport **err);

/* The matching itself, top pyramid level to full resolution: features,
 * correlation, back-matching of large images, least squares, point ids,
 * selection and a last epipolar check. Shows progress on `meter` and asks
 * before giving up on a cancel request. */
void BaseComputation(TieMatchImage *images, TieMatchParameters *settings, Kmet_MeterInfo *meter,
                     Kerr_ErrorReport **err);

#ifdef __cplusplus
}
#endif

#endif
