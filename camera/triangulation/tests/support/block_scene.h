/*
 * Seeded aerial blocks built as real blocks of the frame camera model: a
 * scene of strips of frame images over smooth terrain, laid out in a local
 * east-north-up frame in metres, with full, horizontal and vertical control,
 * check points and tie points; every point projected into every image that
 * sees it by an independent collinearity evaluation (the camera's radial
 * distortion and a sheared pixel affine included). The block holds the
 * scene in its own units: metres and radians, feet and degrees, or, for a
 * scene laid out in the tangent plane of a topocentre, UTM or geographic
 * coordinates. Initial exterior values are the truth perturbed, status
 * Init. The truth stays beside the block.
 */
#ifndef CAMERA_TRIANGULATION_TESTS_SUPPORT_BLOCK_SCENE_H
#define CAMERA_TRIANGULATION_TESTS_SUPPORT_BLOCK_SCENE_H

#include <stdint.h>
#include <array>
#include <map>
#include <string>
#include <utility>

#include "blockkit/core/records.h"
#include "camera/model/frame_model.h"

enum SceneUnits {
    SCENE_METRES = 0,      /* meters, meters, radians; no projection */
    SCENE_FEET = 1,        /* feet, feet, degrees; no projection */
    SCENE_UTM = 2,         /* UTM zone 33 metres, degrees, topocentric */
    SCENE_GEOGRAPHIC = 3   /* longitude, latitude in degrees, metres, degrees */
};

struct SceneSpec {
    uint64_t seed = 7;
    SceneUnits units = SCENE_METRES;
    int32_t strips = 2;
    int32_t imagesPerStrip = 4;
    double noisePx = 0.0;
    bool distortion = true;       /* k0..k2 of the camera not zero */
    bool exteriorFixed = false;   /* every exterior value Fixed at its truth */
    double initialPosError = 2.0; /* metres */
    double initialAngError = 0.004; /* radians */
    bool measuredInCode = false;  /* measurements by kpho_ReferencePointAddImageCoords, not as the dialogs add them */
};

struct SceneTruth {
    /* image id -> station X Y Z (local metres) and omega phi kappa (radians) */
    std::map<int32_t, std::array<double, 6>> stations;
    /* point id -> local metres, and as the block holds it */
    std::map<int32_t, std::array<double, 3>> local;
    std::map<int32_t, std::array<double, 3>> block;
    /* (image id, point id) -> noise-free pixel */
    std::map<std::pair<int32_t, int32_t>, std::array<double, 2>> pixels;
    std::map<int32_t, int32_t> type;  /* point id -> PointType */
    std::map<int32_t, int32_t> usage; /* point id -> PointUsage */
    double lon0 = 0.0, lat0 = 0.0;    /* topocentre, radians */
};

/* The block, made through the plug-in; null on failure (the reason in *why). */
BlockData *sceneBlock(const SceneSpec &spec, const std::string &file, SceneTruth *truth, std::string *why);

/* The frame camera model of a block, or null. */
FrameModelInfo *sceneModel(BlockData *block);

/* Local metres of a block coordinate of the scene (inverse of what the
 * block holds). */
std::array<double, 3> sceneLocalOf(const SceneSpec &spec, const SceneTruth &truth, const std::array<double, 3> &b);

#endif
