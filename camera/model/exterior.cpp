/*
 * Exterior orientation exchange of the frame camera model: a solved
 * image's orientation handed to the host as the "FrameCamera" transform
 * built on the host's frame-camera record (ModelXFormGet), and as the flat
 * vector of 28 values (ModelExternalGet). The two-image block from outside
 * values lives with the other block building (building.cpp).
 *
 * Both getters work only on an image whose Camera_Frame is solved, names a
 * camera of the list and has both polynomials; any other image is treated
 * as having no orientation. A frame without a focal length takes its
 * camera's interior values into FinalInteriorParameters, and keeps them.
 */
#include "camera/model/geometry.h"

#include "blockkit/core/accessors.h"
#include "blockkit/core/memory_guard.h"
#include "host/hostcore/kmsc.h"
#include "host/hostcore/kstr.h"
#include "host/sensorlib/kpho_camera.h"

#include <cstring>

/* The image's solved frame with its camera and both affines, or null. */
static Camera_Frame *solvedFrame(FrameModelInfo *model, int32_t index, Image_data **image, const Camera_Info **camera,
                                 double pixelToFilm[6], double filmToPixel[6])
{
    if (!model || !model->Block) return nullptr;
    Image_data *im = index >= 0 ? kbgm_ImageGet(model->Block, index) : nullptr;
    Camera_Frame *frame = im ? (Camera_Frame *)im->FrameInfo : nullptr;
    if (!frame || frame->ExteriorSolution == 0) return nullptr;
    int32_t ci = frame->CameraIndex;
    if (!model->Cameras || ci < 0 || ci >= model->CameraCount) return nullptr;
    if (!frame->ImageToFilm || kfga_PolynomialAffineGet(frame->ImageToFilm, pixelToFilm) != 0) return nullptr;
    if (!frame->FilmToImage || kfga_PolynomialAffineGet(frame->FilmToImage, filmToPixel) != 0) return nullptr;
    const Camera_Info *c = &model->Cameras[ci];
    if (frame->FinalInteriorParameters[0] == 0.0) {
        double interior[3] = {c->FocalLength, c->XPrincipal, c->YPrincipal};
        memcpy(frame->FinalInteriorParameters, interior, sizeof interior);
    }
    *image = im;
    *camera = c;
    return frame;
}

/* A counted copy of a text: count = length + 1. */
static int32_t countedCopy(const char *text, Kpho_CountedText *out)
{
    out->string = kstr_Duplicate(text);
    if (!out->string) return 0;
    out->count = (int32_t)strlen(text) + 1;
    return 1;
}

/* An affine (a0, a1, a2, b0, b1, b2) in the camera record's row layout
 * (coefficient of x, coefficient of y, constant). */
static void rowLayout(const double a[6], double out[6])
{
    const double rows[6] = {a[1], a[2], a[0], a[4], a[5], a[3]};
    memcpy(out, rows, sizeof rows);
}

/* One unit of `from` in `to`, through the point (1, 1); 1.0 when the units
 * cannot be converted. */
static double unitSize(const char *from, const char *to)
{
    Kerr_ErrorReport *lerr = nullptr;
    double p[2] = {1.0, 1.0};
    kprj_PointsConvertByUnitName(p, from, p, to, 1, &lerr);
    if (lerr) {
        kerr_DeleteErrorReportEx(&lerr);
        return 1.0;
    }
    return p[0];
}

/* The host camera record of a solved frame; null when memory runs out. */
static Kpho_Camera *cameraRecordMake(FrameModelInfo *model, const Camera_Frame *frame, const Camera_Info *camera,
                                     const double pixelToFilm[6], const double filmToPixel[6])
{
    Kerr_ErrorReport *lerr = nullptr;
    Warpinfo *w = model->Block;
    Kpho_Camera *c = kpho_CameraCreate(&lerr);
    kerr_DeleteErrorReportEx(&lerr);
    if (!c) return nullptr;
    double interior[3], exterior[6];
    memcpy(interior, frame->FinalInteriorParameters, sizeof interior);
    memcpy(exterior, frame->FinalExterior, sizeof exterior);
    int32_t geographic = w->ProParameters && w->ProParameters->proType == 0 && w->ProParameters->proNumber == 0;
    double s = w->RefUnits ? unitSize(w->RefUnits, geographic ? "radians" : "meters") : 1.0;
    int32_t ok = 1;

    if (frame->EarthCurvatureIsApplied) c->EarthCurvature = 1;
    c->ElevationSource = w->ElevationFromFile == 0 ? 1 : 0;
    c->DirectionType = model->DirectionType;
    c->RotationType = model->RotationType;
    if (c->ElevationSource == 0 && w->ElevationFile) ok &= countedCopy(w->ElevationFile, &c->ElevationFile);
    if (w->ElevationUnits) ok &= countedCopy(w->ElevationUnits, &c->VerticalUnits);

    /* Film coordinates relative to the principal point: the pixel-to-film
     * constants lose it, and the film-to-pixel constants take in what the
     * principal point contributes to each row. */
    double xp = interior[1], yp = interior[2];
    rowLayout(pixelToFilm, c->PixelToFilm);
    rowLayout(filmToPixel, c->FilmToPixel);
    if (xp != 0.0 || yp != 0.0) {
        c->PixelToFilm[2] -= xp;
        c->PixelToFilm[5] -= yp;
        c->FilmToPixel[2] += c->FilmToPixel[0] * xp + c->FilmToPixel[1] * yp;
        c->FilmToPixel[5] += c->FilmToPixel[3] * xp + c->FilmToPixel[4] * yp;
    }
    if (s != 1.0) {
        c->MapToInternal[0] = s;
        c->MapToInternal[4] = s;
        c->InternalToMap[0] = 1.0 / s;
        c->InternalToMap[4] = 1.0 / s;
    }
    if (c->ElevationSource == 1)
        c->ConstantElevation = (w->ElevationUnits ? unitSize(w->ElevationUnits, "meters") : 1.0) * w->ConstantElevation;
    c->TopocentreLatitude = w->CenterLat;
    c->TopocentreLongitude = w->CenterLon;
    memcpy(c->Interior, interior, sizeof interior);
    memcpy(c->Exterior, exterior, sizeof exterior);
    if (camera->k0 != 0.0 || camera->k1 != 0.0 || camera->k2 != 0.0) {
        c->Distortion.values = (double *)kmsc_HeapMalloc(3 * sizeof(double));
        if (c->Distortion.values) {
            c->Distortion.count = 3;
            c->Distortion.values[0] = camera->k0;
            c->Distortion.values[1] = camera->k1;
            c->Distortion.values[2] = camera->k2;
        } else {
            ok = 0;
        }
    }
    int32_t ac = frame->AdditionalParameters.count;
    if (ac >= 1 && frame->AdditionalParameters.values) {
        c->Additional.values = (double *)kmsc_HeapMalloc(sizeof(double) * (size_t)ac);
        if (c->Additional.values) {
            memcpy(c->Additional.values, frame->AdditionalParameters.values, sizeof(double) * (size_t)ac);
            c->Additional.count = ac;
        } else {
            ok = 0;
        }
    }
    if (w->ProParameters) {
        c->Projection = kprj_ProParametersCopy(w->ProParameters, nullptr, &lerr);
        if (lerr || !c->Projection) ok = 0;
        kerr_DeleteErrorReportEx(&lerr);
    }
    if (!ok) {
        kpho_CameraFree(c);
        return nullptr;
    }
    return c;
}

extern "C" int32_t ExteriorXFormGet(FrameModelInfo *model, int32_t index, char ***names, void ***transforms)
{
    Kerr_ErrorReport *lerr = nullptr;
    Image_data *image = nullptr;
    const Camera_Info *camera = nullptr;
    double pixelToFilm[6], filmToPixel[6];
    Kpho_CameraXform *xform = nullptr;
    char **nameList = nullptr;
    void **xformList = nullptr;
    int32_t result = 0;
    if (!names || !transforms) return 0;
    Camera_Frame *frame = solvedFrame(model, index, &image, &camera, pixelToFilm, filmToPixel);
    if (!frame) return 0;

    try {
        Kpho_Camera *record = cameraRecordMake(model, frame, camera, pixelToFilm, filmToPixel);
        if (!record) goto done;
        xform = kpho_CameraXformCreate(record, &lerr); /* takes the record, also on failure */
        if (lerr || !xform) goto done;
        nameList = (char **)kmsc_HeapMalloc(sizeof(char *));
        xformList = (void **)kmsc_HeapMalloc(sizeof(void *));
        if (!nameList || !xformList) goto done;
        nameList[0] = kstr_Duplicate(KPHO_FRAME_CAMERA_NAME);
        if (!nameList[0]) goto done;
        xformList[0] = xform;
        *names = nameList;
        *transforms = xformList;
        nameList = nullptr;
        xformList = nullptr;
        xform = nullptr;
        result = 1;
    } MEMORY_FAILURE_CATCH(&lerr, "Out of memory")
done:
    kerr_DeleteErrorReportEx(&lerr);
    if (nameList) kmsc_HeapFree(nameList[0]);
    kmsc_HeapFree(nameList);
    kmsc_HeapFree(xformList);
    kpho_CameraXformFree(xform);
    return result;
}

extern "C" void ExteriorValuesGet(FrameModelInfo *model, int32_t index, double **values, int32_t *count)
{
    Image_data *image = nullptr;
    const Camera_Info *camera = nullptr;
    double a[6], inverse[6];
    if (values) *values = nullptr;
    if (count) *count = 0;
    if (!values || !count) return;
    Camera_Frame *frame = solvedFrame(model, index, &image, &camera, a, inverse);
    if (!frame) return;
    double *v = (double *)kmsc_HeapMalloc(28 * sizeof(double));
    if (!v) return;
    Warpinfo *w = model->Block;
    double e[6];
    memcpy(e, frame->FinalExterior, sizeof e);
    int32_t curvature = frame->EarthCurvatureIsApplied != 0;
    const double out[28] = {(double)model->DirectionType,
                            (double)model->RotationType,
                            a[1],
                            a[2],
                            a[0],
                            a[4],
                            a[5],
                            a[3],
                            camera->FocalLength,
                            camera->XPrincipal,
                            camera->YPrincipal,
                            e[0],
                            e[1],
                            e[2],
                            e[3],
                            e[4],
                            e[5],
                            model->AverageFlyHeight,
                            (double)model->FlyHeightValid,
                            curvature ? 1.0 : 0.0,
                            curvature ? w->CenterLon : 0.0,
                            curvature ? w->CenterLat : 0.0,
                            (double)image->InteriorOrientationExist,
                            (double)image->ExteriorOrientationExist,
                            (double)image->OrthoCreated,
                            (double)image->ImageIsOnline,
                            (double)image->ValidCorners,
                            0.0};
    memcpy(v, out, sizeof out);
    *values = v;
    *count = 28;
}
