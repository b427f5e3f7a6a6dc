/*
 * Seeded synthetic aerial blocks: the input of the demonstration job, the
 * benchmarks and the bundle adjustment tests.
 *
 * A block is a set of frame images flown in strips over terrain with relief,
 * with tie points at the standard positions of every image, full (and
 * optionally horizontal and vertical) control points and check points.
 * Point ids never meet: control from 1001, check points from 2001 (or
 * after the last control id), tie points from the next multiple of 100000
 * above both, plus one. The
 * generator projects every point into every image that sees it, adds an
 * optional lens deformation of one additional-parameter set, Gaussian image
 * noise and optional blunders, and fills a TriangulationData exactly as the
 * triangulation driver leaves it for the self-calibrating adjustment: the
 * internal frame (metres about the control centroid, radians, film
 * millimetres), weights in the sigma slots, the point table with
 * point-sorted observations (Target = image index), the band width, the
 * control ranges and the removed counts. Initial values are the truth
 * perturbed; the truth is kept beside the data, in the same internal frame
 * and in the final image order.
 *
 * The generated record and all its tables come from the toolkit heap; free
 * it with freeGeneratedBlock. The generator never reads a file and never
 * calls the adjustment.
 */
#ifndef DEMO_SYNTHETIC_BLOCK_GENERATOR_H
#define DEMO_SYNTHETIC_BLOCK_GENERATOR_H

#include <stdint.h>
#include <vector>
#include "camera/triangulation/tri_records.h"

/* Image order handed to the adjustment. */
enum BlockImageOrder {
    ORDER_INPUT = 0,    /* strip after strip, as measured; BandWidth = ImageCount */
    ORDER_BLOCK = 1,    /* across the shorter extent, as the driver orders a block */
    ORDER_SHUFFLED = 2  /* a seeded random permutation */
};

struct BlockSpec {
    uint64_t seed = 1;

    /* Layout. */
    int32_t strips = 2;
    int32_t imagesPerStrip = 5;
    double forwardOverlap = 0.6;
    double sideOverlap = 0.3;
    bool alternateStrips = true;   /* odd strips flown back (kappa near pi) */
    int32_t tieGrid = 1;           /* tie points per image: 1, 3 x 3 standard positions; 2, 5 x 5; 3, 5 x 6 (30) */
    double tieJitter = 0.02;       /* of the base, random offset of tie points */

    /* Camera (film millimetres). */
    double focal = 153.0;
    double principalX = 0.012;
    double principalY = -0.018;
    double format = 230.0;         /* square film format */
    double pixelSize = 0.015;      /* mm per pixel along columns */
    double pixelAspect = 1.0;      /* row pixel size / column pixel size */
    double pixelShear = 2.0e-4;    /* shear and rotation of the film-to-pixel affine */
    double pixelRotation = 0.003;
    double perImageFocalSpread = 0.0; /* mm, std of per-image true focal length */

    /* Flight and terrain (metres). */
    double flyingHeight = 1500.0;  /* above the mean terrain */
    double terrainMean = 300.0;
    double relief = 150.0;         /* peak-to-peak scale of the terrain */
    double tiltSigma = 0.02;       /* rad, std of omega and phi */
    double kappaSigma = 0.02;      /* rad */
    int16_t angleCode = 2;

    /* Points. */
    int32_t controlSpacing = 2;    /* bases between full control points on the long edges */
    bool junctionControl = true;   /* full control at both ends of every strip junction */
    int32_t horizontalControl = 0;
    int32_t verticalControl = 0;
    int32_t checkPoints = 6;
    bool noControl = false;        /* no control entries at all (pseudo-free datum) */

    /* Image noise (pixels), blunders, lens deformation. */
    double imageNoisePx = 0.25;
    double imageNoiseYRatio = 1.0; /* sigma of y over sigma of x; not 1: unequal image sigmas */
    int32_t blunders = 0;
    double blunderPx = 20.0;
    int32_t deformationSet = 0;               /* 0 none, 1..4 the parameter sets */
    std::vector<double> deformationValues;    /* the true scaled parameters (Value) */

    /* Adjustment settings. */
    int16_t apModel = 0;           /* as the header's ApModel */
    int16_t interiorMode = 0;      /* as the header's InteriorMode */
    int16_t exteriorMode = 0;      /* 0, 1, 2 (weighted), 3 (all fixed) or 4 (pseudo-free) */
    int32_t fixedImages = 0;       /* the first n images of the input order: all six exterior values fixed */
    int16_t pseudoFreeAxis = 0;    /* pseudo-free: position of image 1 held, 0 X, 1 Y */
    int16_t groundMode = 0;        /* 0 fixed, 1 same weighted, 2 per point */
    int16_t reportUnits = 1;
    int16_t maxIterations = 15;
    float convergenceLimit = 1.0e-5f;
    int16_t computeAccuracy = 1;
    BlockImageOrder order = ORDER_BLOCK;
    bool fullBand = false;         /* BandWidth = ImageCount whatever the order */
    int32_t forceBand = 0;         /* > 0: BandWidth, when not narrower than the block needs */

    /* A-priori standard deviations of the weighted groups, and whether the
     * observed values carry noise of that size. */
    double exteriorSigmaPos = 0.05;   /* m */
    double exteriorSigmaAng = 5.0e-5; /* rad */
    double groundSigma = 0.05;        /* m */
    double interiorSigma = 0.01;      /* mm */
    bool noisyObservedValues = true;

    /* Perturbation of the initial values. */
    double initialPosError = 3.0;     /* m */
    double initialAngError = 0.003;   /* rad */
    double initialPointError = 1.5;   /* m */
    double initialInteriorError = 0.05; /* mm, when interior unknown */
};

/* The truth beside the generated data, in the internal frame and the final
 * image order. */
struct BlockTruth {
    std::vector<double> images;      /* 9 per image: Xs Ys Zs a0 a1 a2 f xo yo */
    std::vector<double> points;      /* 3 per entry of the point table */
    std::vector<int32_t> imageOrder; /* input index (strip order) of each final image */
    double centroid[3] = {0, 0, 0};  /* subtracted from the local frame */
    int32_t deformationSet = 0;
    std::vector<double> deformationValues; /* true Value of each parameter */
    std::vector<double> deformationScales; /* Scale used when generating */
    std::vector<int32_t> blunderObservations; /* indices in Observations */
    double imageNoiseMm = 0.0;     /* noise of the coordinate with the smaller sigma (= Sigma0) */
};

/* Builds the block; null when these BlockSpec settings cannot make one (the reason in *why). */
TriangulationData *generateBlock(const BlockSpec &spec, BlockTruth *truth, const char **why);

/* Releases every table, the header and its text, and the record. */
void freeGeneratedBlock(TriangulationData *data);

/* Number of parameters of a set (1..4 -> 3, 4, 12, 14, else 0). */
int32_t apSetSize(int32_t set);

/* Terms of parameter k (from 0) of a set at film point (x, y) reduced to the
 * principal point; r0sq and spacing as the header's RadialReference and
 * GridSpacing. */
void apTerm(int32_t set, int32_t k, double x, double y, double r0sq, double spacing, double *tx, double *ty);

/* Power of S of parameter k's scale, and the scale as the adjustment stores it. */
int32_t apScalePower(int32_t set, int32_t k);
float apScale(int32_t set, int32_t k, double S);

/* Deformation (dx, dy) in film mm at (x, y) of `values` with `scales`. */
void apDeformation(int32_t set, const double *values, const double *scales, double x, double y, double r0sq,
                   double spacing, double *dx, double *dy);

/* Rotation matrix (row-major 3 x 3) of three angles under an angle code:
 * code 2 omega-phi-kappa, any other phi-omega-kappa. */
void truthRotation(const double angles[3], int16_t code, double R[9]);

#endif
