/*
 * A rendered aerial block as a scanned metric film camera takes it: textured
 * terrain with relief, ground control and check points marked by targets
 * painted into the ground texture, a camera in film units (focal length and
 * principal point in mm, fiducial marks, radial distortion) and, per image, a
 * known film-to-pixel affine such as a scanner gives (small rotation,
 * slightly unequal scales, an offset). Strips are flown alternately (every
 * second strip reversed). Each image is rendered supersampled through the
 * distortion and the affine, with the fiducial marks bright on the dark film
 * border, and written as a host image file of one 8-bit layer.
 *
 * Conventions are the frame camera model's own:
 * - ground X (east), Y (north), Z (up) in metres; the exterior orientation is
 *   the perspective centre and omega, phi, kappa in radians with
 *   R = Rx(omega) Ry(phi) Rz(kappa) turning camera axes into ground axes
 *   (rotation type omega-phi-kappa, direction Z-axis);
 * - film coordinates x, y in mm in the fiducial system (y up); the principal
 *   point is given in it; the ideal film point relative to the principal
 *   point is (-f cx / cz, -f cy / cz) of the camera-axis vector (cx, cy, cz);
 * - radial distortion with the camera record's coefficients as the frame
 *   camera model and the triangulation correct a measured point: the ideal
 *   film point is the observed one (x, y) less (x, y) (k0 + k1 r^2 + k2 r^4),
 *   r the observed radius from the principal point in mm;
 * - image coordinates (column, row) as the block stores image points: the
 *   centre of pixel (c, r) is at (c, r); the film-to-pixel affine maps film
 *   mm to them and the image's ImageToFilm polynomial is its inverse.
 */
#ifndef DEMO_SYNTHETIC_SCENE_BLOCK_H
#define DEMO_SYNTHETIC_SCENE_BLOCK_H

#include <stdint.h>
#include <string>
#include <vector>
#include "demo/synthetic/scene_render.h"

struct SceneBlockOptions {
    int32_t strips = 3, imagesPerStrip = 6; /* flown alternately (strip 1 reversed) */
    double forwardOverlap = 0.60, sideOverlap = 0.30;
    /* The film is 60 mm square (600 pixels of 0.1 mm); the lens keeps a
     * standard wide-angle aerial camera's shape on it (153 mm on a 230 mm
     * format: 40 mm here), the image area's corners some 43 degrees off
     * the axis, and the flying height keeps the ground pixel near 1 m: a
     * base of 0.54 of the height at 60 % forward overlap. */
    int32_t side = 600;                           /* image columns = rows, pixels */
    double pixelSize = 0.1;                       /* mm per pixel on the film (scanner) */
    double focal = 40.0;                          /* mm */
    double principalX = 0.01, principalY = -0.02; /* mm, film coordinates */
    /* radial distortion as the camera record stores it (see above), mm^-1,
     * mm^-3, mm^-5: under 3 pixels at the corners of a 600-pixel image */
    double k0 = 0.0, k1 = 5.0e-6, k2 = -1.0e-10;
    int32_t fiducialCount = 8;                /* 3..8 marks: the film's corners, then its edge middles */
    double fiducialRadius = 3.0;              /* pixels, bright disc of a mark */
    int32_t controlCount = 6, checkCount = 4; /* targets painted into the texture */
    double targetRadius = 2.5;                /* ground pixels at the mean terrain, white disc */
    double noiseSigma = 1.0;                  /* grey levels */
    int32_t samples = 3;                      /* rays per pixel along each axis */
    uint64_t seed = 1;                        /* exterior jitter, scanner affines, noise */
    double flyingHeight = 392.0;              /* m above mean terrain: 0.98 m ground pixel */
    double tilt = 0.01;                       /* rad, largest omega and phi (and kappa jitter) */
    SceneTerrain terrain;
};

struct SceneBlockImage {
    std::string file; /* full path of the written image file */
    /* true exterior orientation (metres, radians, omega-phi-kappa) */
    double X, Y, Z, omega, phi, kappa;
    int32_t strip, position;            /* strip and place along it in flying order */
    double filmToPixel[6];              /* column = a0 + a1 x + a2 y, row = b0 + b1 x + b2 y (x, y film mm) */
    double pixelToFilm[6];              /* its inverse: x = c0 + c1 column + c2 row, y = d0 + d1 column + d2 row */
    std::vector<double> fiducialPixels; /* 2 per mark: where each mark is imaged (column, row) */
};

struct SceneBlockPoint {
    int32_t id;
    int32_t kind; /* 1 control, 2 check */
    double X, Y, Z;
    std::vector<int32_t> images; /* images that see its whole target */
    std::vector<double> pixels;  /* 2 per image: true (column, row) incl. distortion */
};

struct SceneBlock {
    SceneBlockOptions options;
    std::vector<double> fiducialFilm; /* 2 per mark, film mm (what the camera record stores) */
    std::vector<SceneBlockImage> images;
    std::vector<SceneBlockPoint> points;
    /* grey patches (row after row, side x side) centred on the centre pixel */
    std::vector<double> fiducialTemplate;
    int32_t fiducialTemplateSide = 0;
    std::vector<double> targetTemplate; /* as a target appears at image scale */
    int32_t targetTemplateSide = 0;
    double groundPixel = 0;   /* m, ground size of a pixel at the mean terrain */
    double imageAreaHalf = 0; /* mm, half side of the film's image area about the film origin; the dark
                                 border with the marks lies outside it */
};

/* Lays out the block, renders every image (images in flying order, strip
 * after strip) and writes it into `folder` (which must exist) as
 * "scene_<strip>_<place>.img", both counted from 1; false with the reason in
 * *why for bad options or a failed write. The fiducial marks lie about the
 * film origin, at the corners and edge middles of a square. */
bool sceneBlockMake(const SceneBlockOptions &options, const std::string &folder, SceneBlock *block, std::string *why);

/* Half side (mm, about the film origin) of the image area the options
 * give: the ground shows inside it, the dark border with the marks
 * outside; what sceneBlockMake stores as imageAreaHalf. */
double sceneBlockImageAreaHalf(const SceneBlockOptions &options);

/* True image position (column, row) of a ground point in image i, with
 * distortion and the film affine; false for a bad image index or a point
 * behind the camera. */
bool sceneBlockProject(const SceneBlock &block, int32_t image, double X, double Y, double Z, double *column,
                       double *row);

/* Ground-axis direction (not normalised, pointing down) of the true ray
 * through image position (column, row) of image i, the distortion taken
 * off; false for a bad image index. */
bool sceneBlockRay(const SceneBlock &block, int32_t image, double column, double row, double d[3]);

#endif
