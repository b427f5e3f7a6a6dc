/*
 * Frame-camera numerics of sensorlib: the 3 x 4 projection matrix of an
 * image from its interior and exterior orientation, the conversions between
 * image (or film) points and ground points through such matrices, the image
 * displacement of lens distortion and additional parameters, and the host's
 * frame-camera record with the camera transform that carries it in a
 * geometric transform under the sub-transform name "FrameCamera".
 *
 * Frames and units. Ground points are internal block coordinates (X, Y, Z),
 * metres. Film points are millimetres relative to the principal point;
 * pixels are (column, row) from the image corner. The collinearity
 * condition is (film x, film y, -f) = s R^T Q (ground - station), s > 0 for
 * a point in front of the camera, with R = kpho_RotateAll(the three angles,
 * code) taking image-space vectors into the photogrammetric frame and Q the
 * photogrammetric frame of the block: the identity for DirectionType 0
 * (Z-Axis), and (X, Y, Z) -> (X, Z, -Y) for DirectionType 1 (Y-Axis, where
 * Y is the depth coordinate and height means Y).
 *
 * RotationType chooses the code of kpho_RotateAll: 0 (omega-phi-kappa)
 * code 2, 1 (Phi+OmegaKappa) code 1, any other value code 0. The three
 * angles of an exterior are handed to kpho_RotateAll as they stand, in the
 * order that code reads them.
 *
 * A projection matrix is 12 doubles, row-major (row r at 4 r): the
 * homogeneous image point is matrix * (X, Y, Z, 1). None of the numeric
 * calls allocates or reports; each returns 0 on success and non-zero, with
 * its outputs untouched, on failure.
 */
#ifndef SENSORLIB_KPHO_CAMERA_H
#define SENSORLIB_KPHO_CAMERA_H

#include <stdint.h>
#include "host/hostcore/kerr.h"
#include "host/hostcore/kprj.h"

#ifdef __cplusplus
extern "C" {
#endif

/* A count followed by an array of doubles, adjacent, in natural alignment
 * (the pointer at offset 8): the distortion and additional-parameter pairs
 * that kpho_CameraAwayDistortion reads. */
typedef struct Kpho_CountedDoubles {
    int32_t count;
    double *values;
} Kpho_CountedDoubles;

/* A counted text: count = length + 1 (0 for none), then the text. */
typedef struct Kpho_CountedText {
    int32_t count;
    char *string;
} Kpho_CountedText;

/*
 * The host's frame-camera record: what a resampling of one image by its
 * frame camera needs. Owns its texts, arrays and projection. Affines are
 * stored row by row as (coefficient of x, coefficient of y, constant), x the
 * column (or film x), y the row (or film y).
 */
typedef struct Kpho_Camera {
    int32_t EarthCurvature;          /* 1: the orientation is topocentric about the topocentre */
    int32_t ElevationSource;         /* 0 the elevation file, 1 the constant elevation */
    int32_t DirectionType;           /* 0 Z-Axis, 1 Y-Axis */
    int32_t RotationType;            /* 0 omega-phi-kappa, 1 Phi+OmegaKappa, 2 Phi-OmegaKappa */
    Kpho_CountedText ElevationFile;  /* used when ElevationSource is 0 */
    Kpho_CountedText VerticalUnits;  /* unit name of the elevations */
    double PixelToFilm[6];           /* film millimetres relative to the principal point */
    double MapToInternal[6];         /* map coordinates to internal metres (or radians) */
    double FilmToPixel[6];
    double InternalToMap[6];
    double ConstantElevation;        /* metres; used when ElevationSource is 1 */
    double TopocentreLatitude;       /* radians */
    double TopocentreLongitude;      /* radians */
    double Interior[3];              /* focal length, principal point x, y (mm) */
    double Exterior[6];              /* X, Y, Z (internal metres), three angles (radians) */
    Kpho_CountedDoubles Distortion;  /* count 3 and k0, k1, k2, or 0 and null */
    Kpho_CountedDoubles Additional;  /* additional parameters (layout: kpho_CameraAwayDistortion) */
    Kprj_ProParameters *Projection;  /* the block's reference projection, or null */
} Kpho_Camera;

/* The data of a "FrameCamera" sub-transform: its first word is the camera
 * record, which it owns. */
typedef struct Kpho_CameraXform {
    Kpho_Camera *Camera;
} Kpho_CameraXform;

/* The sub-transform name under which a camera transform travels. */
#define KPHO_FRAME_CAMERA_NAME "FrameCamera"

/*
 * The 3 x 4 projection matrix of an image. `affine` is the pixel-to-film
 * affine (c0, c1, c2, d0, d1, d2): film x = c0 + c1 column + c2 row, film
 * y = d0 + d1 column + d2 row, relative to the principal point; with it the
 * matrix maps ground to pixels, with null to film. `exterior` is X, Y, Z and
 * the three angles. Fails for a focal length of 0, a singular affine or a
 * value that is not finite.
 */
char kpho_Get3x4ParFromInnerOuter(const double *affine, const double exterior[6], double focalLength,
                                  int32_t rotationType, int32_t directionType, double matrix[12]);

/* The image (or film) point (x, y) of a ground point. Fails when the point
 * lies in the plane of the projection centre parallel to the image. */
int32_t kpho_CameraObjectToImage(const double matrix[12], double X, double Y, double Z, double *x, double *y);

/*
 * The ground point of the image point (x, y) at a given height: for
 * DirectionType 1 (Y-Axis) the height is ground Y and (*X, *Y) receive
 * ground X and ground Z; otherwise it is ground Z and they receive ground X
 * and Y. Fails when the ray runs parallel to that plane. A point behind the
 * camera is not told apart.
 */
int32_t kpho_CameraImageAndZToXY(const double matrix[12], int32_t directionType, double x, double y, double height,
                                 double *X, double *Y);

/*
 * The ground point where the rays of (xA, yA) in image A and (xB, yB) in
 * image B meet: the midpoint of their shortest connection. Each point is in
 * the frame its matrix maps to. Fails for a singular matrix or parallel rays.
 */
int32_t kpho_ImageToObject(const double matrixA[12], const double matrixB[12], double xA, double yA, double xB,
                           double yB, double out[3]);

/*
 * The displacement (dx, dy), millimetres, that lens distortion and additional
 * parameters cause at the film point (x, y) (relative to the principal
 * point); the observed point is the ideal point plus the displacement.
 *   distortion: count 3 and (k0, k1, k2): radial displacement
 *     k0 r + k1 r^3 + k2 r^5 (r in mm), along the radius.
 *   additional: count p + 4 and (set code, grid spacing b, angle scale,
 *     squared reference radius r0^2, then the p coefficients in film units),
 *     the set by the absolute code: 1 (3 parameters), 2 (4), 3 (12), 4 (14);
 *     each coefficient times its term.
 * Either pair may be null or have count 0 (no contribution). A pair that is
 * malformed (other count, unknown set, count not matching the set, null
 * array) contributes nothing and makes the result non-zero; (dx, dy) are
 * always written.
 */
int32_t kpho_CameraAwayDistortion(const Kpho_CountedDoubles *distortion, const Kpho_CountedDoubles *additional,
                                  double x, double y, double *dx, double *dy);

/* A new camera record on the toolkit heap: every number 0, every affine the
 * identity, no texts, arrays or projection. Null with a report when memory
 * runs out. */
Kpho_Camera *kpho_CameraCreate(Kerr_ErrorReport **err);

/* Frees a camera record and all it owns; null accepted. */
void kpho_CameraFree(Kpho_Camera *camera);

/*
 * A new camera transform taking the camera record (also on failure: the
 * record is then freed). Defines the sub-transform kind "FrameCamera" with
 * the host's transforms (copy and free of the data; not usable for points)
 * the first time. Null with a report for a null record or when memory runs
 * out.
 */
Kpho_CameraXform *kpho_CameraXformCreate(Kpho_Camera *camera, Kerr_ErrorReport **err);

/* Frees a camera transform and its record; null accepted. */
void kpho_CameraXformFree(Kpho_CameraXform *xform);

#ifdef __cplusplus
}
#endif

#endif
