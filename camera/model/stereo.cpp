/*
 * Stereo-pair matrices of the frame camera model: the OpenGL model-view
 * matrix of each image of a pair, which turns its homogeneous pixels into a
 * common frame whose x axis runs along the stereo base, and the coplanarity
 * (epipolar) matrix of the pair with the mean rotation of the right image's
 * axes against the left image's. Both read the geometry cache and the
 * images' solved orientations and write nothing else.
 *
 * Frames. A pixel p = (column, row, 1) becomes the image-space ray K p =
 * (film x, film y, -f) relative to the principal point; the image's
 * rotation takes it into the photogrammetric frame of the block, where the
 * base B runs from the left station to the right one (for Y-Axis blocks B
 * is given in that frame as (B0, B2, -B1)). Lens distortion and additional
 * parameters are not used.
 *
 * A pair whose stations coincide has no base to align with and no epipolar
 * geometry: both operations return 0 for it rather than matrices of NaN or
 * of zeros.
 */
#include "camera/model/geometry.h"

#include "blockkit/core/accessors.h"
#include "host/sensorlib/kpho_geometry.h"

#include <cmath>
#include <cstring>

/* What both operations need of one image. */
typedef struct PairImage {
    const FrameAuxInfo *aux;
    double station[3];
    double rotation[3][3];
    double camera[3][3]; /* K: pixel to image-space ray */
    double focal;
} PairImage;

static int32_t rotationCode(int32_t rotationType) { return rotationType == 0 ? 2 : rotationType == 1 ? 1 : 0; }

static void multiply(const double a[3][3], const double b[3][3], double out[3][3])
{
    double t[3][3];
    for (int i = 0; i < 3; i++)
        for (int j = 0; j < 3; j++) t[i][j] = a[i][0] * b[0][j] + a[i][1] * b[1][j] + a[i][2] * b[2][j];
    memcpy(out, t, sizeof t);
}

static void transpose(const double a[3][3], double out[3][3])
{
    double t[3][3];
    for (int i = 0; i < 3; i++)
        for (int j = 0; j < 3; j++) t[i][j] = a[j][i];
    memcpy(out, t, sizeof t);
}

/* Station, rotation and camera matrix of an image whose record is set. */
static void pairImageFill(FrameModelInfo *model, const Camera_Frame *frame, PairImage *out)
{
    double e[6], interior[3];
    memcpy(e, frame->FinalExterior, sizeof e);
    memcpy(interior, frame->FinalInteriorParameters, sizeof interior);
    memcpy(out->station, e, sizeof out->station);
    kpho_RotateAll(&e[3], out->rotation, rotationCode(model->RotationType));
    const double *a = out->aux->PixelToFilm;
    out->focal = interior[0];
    const double k[3][3] = {{a[1], a[2], a[0]}, {a[4], a[5], a[3]}, {0.0, 0.0, -interior[0]}};
    memcpy(out->camera, k, sizeof k);
}

/* Common start: the cache, both records valid, then both frames; then the
 * base in the photogrammetric frame. 0 when any is missing or the base is
 * zero. */
static int32_t pairStart(FrameModelInfo *model, int32_t left, int32_t right, PairImage *l, PairImage *r, double base[3])
{
    if (!model || !model->Block) return 0;
    if (!model->AuxInfo && !AuxInfoRebuild(model)) return 0;
    l->aux = AuxInfoValidGet(model, left);
    r->aux = AuxInfoValidGet(model, right);
    if (!l->aux || !r->aux) return 0;
    const Camera_Frame *fl = (const Camera_Frame *)kbgm_ModelGet(model->Block, left);
    const Camera_Frame *fr = (const Camera_Frame *)kbgm_ModelGet(model->Block, right);
    if (!fl || !fr) return 0;
    pairImageFill(model, fl, l);
    pairImageFill(model, fr, r);
    double b[3] = {r->station[0] - l->station[0], r->station[1] - l->station[1], r->station[2] - l->station[2]};
    if (model->DirectionType == 1) {
        double y = b[1];
        b[1] = b[2];
        b[2] = -y;
    }
    if (b[0] == 0.0 && b[1] == 0.0 && b[2] == 0.0) return 0;
    memcpy(base, b, sizeof b);
    return 1;
}

/* The angles whose rotation takes the x axis onto the base. */
static void baseAngles(int32_t rotationType, const double b[3], double angles[3])
{
    if (fabs(b[0]) < fabs(b[1])) {
        double a = atan(b[2] / b[1]), r = sqrt(b[1] * b[1] + b[2] * b[2]);
        if (b[1] < 0.0) r = -r;
        double k = atan2(r, b[0]);
        if (rotationType == 0) {
            angles[0] = a;
            angles[1] = 0.0;
        } else {
            angles[0] = 0.0;
            angles[1] = a;
        }
        angles[2] = k;
        return;
    }
    double a = atan(b[2] / b[0]), r = sqrt(b[0] * b[0] + b[2] * b[2]);
    if (b[0] < 0.0) r = -r;
    double k = atan2(b[1], r);
    if (rotationType == 1) {
        angles[0] = -a;
        angles[1] = 0.0;
    } else if (rotationType == 2) {
        angles[0] = a;
        angles[1] = 0.0;
    } else {
        angles[0] = 0.0;
        angles[1] = -a;
    }
    angles[2] = k;
}

/* diag(dxy, dxy, dz) Rb^T Rimg K in the column-major 4 x 4 layout. */
static void modelView(const double baseRotation[3][3], const PairImage *image, double dxy, double dz, double out[16])
{
    double m[3][3], rbt[3][3];
    transpose(baseRotation, rbt);
    multiply(rbt, image->rotation, m);
    multiply(m, image->camera, m);
    const double scale[3] = {dxy, dxy, dz};
    for (int j = 0; j < 4; j++)
        for (int i = 0; i < 4; i++) out[4 * j + i] = i < 3 && j < 3 ? scale[i] * m[i][j] : (i == j ? 1.0 : 0.0);
}

extern "C" int32_t StereoModelViewMatrices(FrameModelInfo *model, int32_t left, int32_t right, double *outLeft,
                                           double *outRight)
{
    PairImage l, r;
    double b[3], angles[3], rb[3][3];
    if (!pairStart(model, left, right, &l, &r, b)) return 0;
    if (!outLeft || !outRight) return 0;
    baseAngles(model->RotationType, b, angles);
    kpho_RotateAll(angles, rb, rotationCode(model->RotationType));
    const double *al = l.aux->PixelToFilm, *ar = r.aux->PixelToFilm;
    /* Each image's scale is the length of its own column step on the film
     * beside the length of the other image's film x row. */
    double dz = 2.0 / (l.focal + r.focal);
    double dxyLeft = 2.0 / (sqrt(al[1] * al[1] + al[4] * al[4]) + sqrt(ar[1] * ar[1] + ar[2] * ar[2]));
    double dxyRight = 2.0 / (sqrt(ar[1] * ar[1] + ar[4] * ar[4]) + sqrt(al[1] * al[1] + al[2] * al[2]));
    modelView(rb, &l, dxyLeft, dz, outLeft);
    modelView(rb, &r, dxyRight, dz, outRight);
    return 1;
}

extern "C" int32_t StereoEpipolarMatrix(FrameModelInfo *model, int32_t left, int32_t right, double *out10)
{
    PairImage l, r;
    double b[3], lm[3][3], rm[3][3], e[3][3];
    if (!pairStart(model, left, right, &l, &r, b)) return 0;
    if (!out10) return 0;
    const double s[3][3] = {{0.0, b[2], -b[1]}, {-b[2], 0.0, b[0]}, {b[1], -b[0], 0.0}};
    multiply(l.rotation, l.camera, lm);
    multiply(r.rotation, r.camera, rm);
    double lt[3][3];
    transpose(lm, lt);
    multiply(lt, s, e);
    multiply(e, rm, e);
    for (int i = 0; i < 3; i++)
        for (int j = 0; j < 3; j++) out10[3 * i + j] = e[i][j];
    if (kpho_Com_Reverse3(rm) != 0) {
        out10[9] = 0.0;
        return 1;
    }
    double x[3][3];
    multiply(rm, lm, x);
    double a1 = atan2(-x[1][0], x[0][0]), a2 = atan2(x[0][1], x[1][1]);
    /* Near a half turn the two estimates fall on either side of the seam
     * at +-pi; their plain mean would be near 0. */
    if (fabs(a1) <= 2.0)
        out10[9] = (a1 + a2) / 2.0;
    else
        out10[9] = (a1 < 0.0 ? -1.0 : 1.0) * (fabs(a1) + fabs(a2)) / 2.0;
    return 1;
}
