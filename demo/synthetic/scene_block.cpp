/*
 * The rendered film-camera block: layout of strips, control and check
 * points, scanner affines, the rendering through distortion and affine, and
 * the true projection. See scene_block.h for the conventions.
 */
#include "demo/synthetic/scene_block.h"

bool sceneBlockMake(const SceneBlockOptions &options, const std::string &folder, SceneBlock *block, std::string *why)
{
    (void)options;
    (void)folder;
    (void)block;
    if (why) *why = "not built yet";
    return false;
}

bool sceneBlockProject(const SceneBlock &block, int32_t image, double X, double Y, double Z, double *column,
                       double *row)
{
    (void)block;
    (void)image;
    (void)X;
    (void)Y;
    (void)Z;
    (void)column;
    (void)row;
    return false;
}
