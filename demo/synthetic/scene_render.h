/*
 * Seeded synthetic aerial scenes: textured terrain with relief, photographed
 * by known frame cameras, written as the host's image files. The tie-point
 * matching tests and the benchmarks measure matched points against the true
 * projections that this gives.
 *
 * Frames and units: ground coordinates X (east), Y (north), Z (up) in metres.
 * A camera is a perspective centre and the angles omega, phi, kappa
 * (radians, R = Rx(omega) Ry(phi) Rz(kappa) turning camera axes into ground
 * axes); the camera looks along its -z axis, its x axis along the image
 * columns and its y axis against the rows. Image coordinates are column and
 * row in pixels from the image's outer corner: the centre of pixel (c, r) is
 * (c + 0.5, r + 0.5). The focal length and principal point are in pixels.
 *
 * The terrain height is a smooth sum of waves; the ground texture is value
 * noise over octaves from hundreds of metres down to a fraction of the
 * finest ground pixel, so that every pyramid level sees detail. Each image
 * pixel is the mean of 2 x 2 rays through its area. Nothing here calls the
 * matcher; the only host calls are the image writes.
 */
#ifndef DEMO_SYNTHETIC_SCENE_RENDER_H
#define DEMO_SYNTHETIC_SCENE_RENDER_H

#include <stdint.h>
#include <string>
#include <vector>

struct SceneTerrain {
    uint64_t seed = 1;
    double meanHeight = 300.0;  /* m */
    double relief = 60.0;       /* m, peak to peak scale of the waves */
    double reliefWave = 900.0;  /* m, longest wavelength of the relief */
    double coarsestTexture = 400.0; /* m, wavelength of the first texture octave */
    double finestTexture = 0.25;    /* m, the octaves stop below this wavelength */
};

struct SceneCamera {
    double X = 0, Y = 0, Z = 1500;         /* perspective centre, m */
    double omega = 0, phi = 0, kappa = 0;  /* rad */
    double focal = 10000;                  /* pixels */
    double principalColumn = 0, principalRow = 0; /* pixels from the corner; 0: the image centre */
    int32_t columns = 1000, rows = 1000;
};

/* Terrain height at a ground position. */
double sceneHeight(const SceneTerrain &terrain, double X, double Y);
/* Ground grey value 0..255 at a ground position (before rendering). */
double sceneTexture(const SceneTerrain &terrain, double X, double Y);

/* Image position of a ground point; false when it lies behind the camera. */
bool sceneProject(const SceneCamera &camera, double X, double Y, double Z, double *column, double *row);
/* Ground point where the ray through an image position meets the terrain;
 * false when the ray does not reach it. */
bool sceneGroundOf(const SceneCamera &camera, const SceneTerrain &terrain, double column, double row, double *X,
                   double *Y, double *Z);

/* Where the ray from the camera's centre C along the ground-axis direction
 * d (pointing down) meets the terrain, the search started at the point
 * C + s d of the ray parameter *s, which receives the parameter found;
 * false when it does not settle or the ray grazes the terrain. */
bool sceneRayMeet(const SceneCamera &camera, const SceneTerrain &terrain, const double d[3], double *s, double *X,
                  double *Y, double *Z);

/* Least-squares meeting point of rays, each given by a point on it
 * (centre[3 i ..]) and a direction of any length (direction[3 i ..]); the
 * point nearest to all of them. False when fewer than two rays are given or
 * they are (nearly) parallel. */
bool sceneRaysMeet(int32_t count, const double *centre, const double *direction, double P[3]);

/* The image of the camera as grey values (row after row), 2 x 2 rays per
 * pixel; Gaussian noise of `noiseSigma` grey levels (seeded by `noiseSeed`)
 * is added before rounding. `scale` maps the 0..255 texture to the output
 * range (1 for 8-bit, e.g. 200 for a 16-bit image). */
std::vector<double> sceneRender(const SceneCamera &camera, const SceneTerrain &terrain, double noiseSigma,
                                uint64_t noiseSeed, double scale = 1.0);

/* Writes the pixels as an image file of one layer "band" of the pixel type
 * (KPIX_U8 or KPIX_U16), values rounded and clamped; false with the host's
 * report text in *why on failure. */
bool sceneWriteImage(const std::string &fileName, const std::vector<double> &pixels, int32_t columns, int32_t rows,
                     int32_t pixelType, std::string *why);

#endif
