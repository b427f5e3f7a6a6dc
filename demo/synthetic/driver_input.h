/*
 * The triangulation driver's input stage built from a generated block: the
 * generator gives a block in the adjustment's entry state with its truth;
 * this turns it back into what the input builder hands the driver (images
 * in any order with pixel observations listed per image by point id,
 * pixel-to-film affines, block units with angles in degrees, control entries
 * by class in any order) and keeps the truth by image and point id in the
 * block frame. The driver tests and the driver benchmark start from it.
 */
#ifndef DEMO_SYNTHETIC_DRIVER_INPUT_H
#define DEMO_SYNTHETIC_DRIVER_INPUT_H

#include <stdint.h>
#include <map>
#include <vector>
#include "camera/triangulation/tri_records.h"
#include "demo/synthetic/block_generator.h"

struct DriverInputOptions {
    int16_t blunderMode = 0;
    uint64_t shuffleSeed = 0;        /* 0: images and control entries in generated order */
    std::vector<int32_t> imageOrder; /* when not empty: input index of each driver image */
    int32_t fixedImage = -1;         /* generated image index with all six exterior values fixed */
    int32_t fixedXImage = -1;        /* generated image index with its X position fixed */
    int32_t fixedYImage = -1;        /* generated image index with its Y position fixed */
    int32_t fixedKappaImage = -1;    /* generated image index with its kappa fixed */
    bool approximateGiven = false;   /* the other parameters weighted (status 1): the initial values are usable */
    double interiorSigma = 0.0;      /* mm, a-priori sigma of f, xo, yo on every image */
    double exteriorSigmaPos = 0.0;   /* m, a-priori sigma of the positions on every image */
    double exteriorSigmaAng = 0.0;   /* rad, of the angles */
    int16_t exteriorMode = -1;       /* >= 0: the run's exterior mode instead of the generated one */
    bool swapYZ = false;             /* a block with a Y-axis photo direction: block (X, Y, Z) = (X, -Z, Y) */
    bool topocentric = false;        /* angles given in the map frame, rotated by referenceAngles */
    double referenceAngles[3] = {0.0, 0.0, 0.0}; /* radians, omega-phi-kappa */
    const char *reportFileName = nullptr;        /* not owned */
};

struct DriverTruth {
    std::map<int32_t, std::vector<double>> images; /* id -> Xs Ys Zs (block frame), angles (radians), f xo yo */
    std::map<int32_t, std::vector<double>> points; /* point id -> X Y Z (block frame) */
    int32_t strips = 0;
};

/* The driver input of `generated` (built with ORDER_INPUT); the record and
 * its tables come from the toolkit heap (free with TriangulationDataFree). */
TriangulationData *driverInputFromBlock(const TriangulationData *generated, const BlockTruth &truth,
                                        const DriverInputOptions &options, DriverTruth *driverTruth);

#endif
