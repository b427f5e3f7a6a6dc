/*
 * The small rendered block the dialog tests press their controls on: one
 * strip of three film-camera images of the scene renderer (demo/synthetic,
 * linked by the tests that include this), without targets, and the camera
 * parameter file of its camera.
 */
#ifndef CAMERA_MODEL_TESTS_SUPPORT_RENDERED_STRIP_H
#define CAMERA_MODEL_TESTS_SUPPORT_RENDERED_STRIP_H

#include "demo/synthetic/scene_block.h"

#include <cstdio>
#include <string>

namespace renderedstrip {

/* Renders the strip into `folder` (which must exist). */
inline bool make(const std::string &folder, SceneBlock *scene, std::string *why)
{
    SceneBlockOptions o;
    o.strips = 1;
    o.imagesPerStrip = 3;
    o.controlCount = 0;
    o.checkCount = 0;
    return sceneBlockMake(o, folder, scene, why);
}

/* The camera parameter file of the rendered camera, named `name`, with a
 * one-row distortion table; false when it cannot be written. */
inline bool cameraFileWrite(const SceneBlock &s, const char *name, const std::string &file)
{
    FILE *f = fopen(file.c_str(), "w");
    if (!f) return false;
    const SceneBlockOptions &o = s.options;
    fprintf(f, "%s\nrendered\n%.10g\n%.10g\n%.10g\n%.10g\n%.10g\n%.10g\n0\n%d\n", name, o.focal, o.principalX,
            o.principalY, o.k0, o.k1, o.k2, (int)s.fiducialFilm.size());
    for (size_t k = 0; k + 1 < s.fiducialFilm.size(); k += 2)
        fprintf(f, "%.10g %.10g\n", s.fiducialFilm[k], s.fiducialFilm[k + 1]);
    fprintf(f, "2\n0 0\n");
    return fclose(f) == 0;
}

} // namespace renderedstrip

#endif
