/*
 * Block building from outside: the camera setup of a block made in code,
 * and the images added to it one at a time, each with its interior and
 * exterior orientation, as a solved frame with fixed exterior orientation
 * and its ground footprint; and the two-image block made in one call from
 * outside values, with a camera for each image.
 *
 * An image is counted (in the block and in the model) only once the block
 * lists it, and its frame goes to that listed image alone.
 */
#include "camera/model/frame_model.h"
#include "camera/model/geometry.h"

#include "blockkit/core/accessors.h"
#include "host/hostcore/kdlm.h"
#include "host/hostcore/kmsc.h"
#include "host/hostcore/kstr.h"
#include "host/sensorlib/kpho_camera.h"

#include <cstring>

extern "C" int32_t BuildingExternalSetup(FrameModelInfo *model, const ExternalSetupData *setup)
{
    if (!model || !setup) return 1;
    model->RotationType = setup->RotationType;
    model->DirectionType = setup->DirectionType;
    model->AverageFlyHeight = setup->AverageFlyHeight;
    model->FlyHeightValid = setup->FlyHeightValid;
    return 1;
}

static void polynomialSet(Kfga_Polynomial *p, const double a[6])
{
    double *c = (double *)p->Coefficients->data, *k = (double *)p->Constants->data;
    c[0] = a[1];
    c[1] = a[2];
    c[2] = a[4];
    c[3] = a[5];
    k[0] = a[0];
    k[1] = a[3];
}

static void polynomialRelease(Kfga_Polynomial *p)
{
    Kerr_ErrorReport *lerr = nullptr;
    if (!p) return;
    kfga_PolyExponentListDelete(p, &lerr);
    kerr_DeleteErrorReportEx(&lerr);
    kmsc_HeapFree(p);
}

/* The camera serving the next frame: camera 0 when the model holds one,
 * else a new copy of camera 0 appended to the list. */
static int32_t servingCamera(FrameModelInfo *model)
{
    Kerr_ErrorReport *lerr = nullptr;
    if (model->CameraCount <= 1) return 0;
    CameraInfoCopy(&model->CameraCount, &model->Cameras, model->CameraCount, model->CameraCount, model->Cameras, 0,
                   &lerr);
    kerr_DeleteErrorReportEx(&lerr);
    return model->CameraCount - 1;
}

/* The two polynomials of an image from six affine coefficients that map
 * pixels to film (pixelToFilm 1) or film to pixels (any other value); the
 * pixel-to-film coefficients in the affine layout. 0 when a polynomial
 * cannot be made. */
static int32_t polynomialsMake(int32_t pixelToFilm, const double given[6], Kfga_Polynomial **toFilm,
                               Kfga_Polynomial **toPixel, double affine[6])
{
    Kerr_ErrorReport *lerr = nullptr;
    *toFilm = kfga_BasePolynomialCreate(1, 2, 2, 10, &lerr);
    kerr_DeleteErrorReportEx(&lerr);
    *toPixel = kfga_BasePolynomialCreate(1, 2, 2, 10, &lerr);
    kerr_DeleteErrorReportEx(&lerr);
    if (!*toFilm || !*toPixel) return 0;
    if (pixelToFilm == 1) {
        polynomialSet(*toFilm, given);
        kfga_PolynomialInvert(*toFilm, *toPixel, &lerr);
    } else {
        polynomialSet(*toPixel, given);
        kfga_PolynomialInvert(*toPixel, *toFilm, &lerr);
    }
    kerr_DeleteErrorReportEx(&lerr);
    kfga_PolynomialAffineGet(*toFilm, affine);
    return 1;
}

/* The exterior as the frame keeps it: omega, phi, kappa, the first two
 * angles exchanged for the phi-first rotation types. */
static void exteriorStored(int32_t rotationType, const double given[6], double e[6])
{
    memcpy(e, given, 6 * sizeof(double));
    if (rotationType != 0) {
        double t = e[3];
        e[3] = e[4];
        e[4] = t;
    }
}

/* Appends one oriented image: its Image_data with the footprint at height
 * zg, and a solved Camera_Frame with fixed exterior orientation served by
 * camera `cameraIndex`, its fiducials from camera `fiducialCamera`. */
static void orientedImageAppend(FrameModelInfo *model, const char *name, int32_t id, const Kfga_Polynomial *toFilm,
                                const Kfga_Polynomial *toPixel, const double affine[6], const double e[6],
                                const double interior[3], int32_t cameraIndex, int32_t fiducialCamera, double zg)
{
    Kerr_ErrorReport *lerr = nullptr;
    Warpinfo *w = model->Block;
    Camera_Frame *frame = nullptr;
    double matrix[12];
    Image_data *image = kbgm_BlockImageCreate(name, id, &lerr);
    kerr_DeleteErrorReportEx(&lerr);
    if (!image) return;
    image->InteriorOrientationExist = 1;
    image->ExteriorOrientationExist = 1;
    image->ValidCorners = 1;

    /* the coefficients enter unchanged: the principal point stays in them */
    if (kpho_Get3x4ParFromInnerOuter(affine, e, interior[0], model->RotationType, model->DirectionType, matrix) == 0) {
        const double px[4] = {0.0, (double)image->ImageColumns, (double)image->ImageColumns, 0.0};
        const double py[4] = {0.0, 0.0, (double)image->ImageRows, (double)image->ImageRows};
        for (int k = 0; k < 4; k++) {
            double X = 0.0, Y = 0.0;
            kpho_CameraImageAndZToXY(matrix, model->DirectionType, px[k], py[k], zg, &X, &Y);
            image->ImageCorners[2 * k] = X;
            image->ImageCorners[2 * k + 1] = Y;
        }
    }
    /* A block without an image list takes no image: none is counted, and
     * the frame below has no image to go to. */
    const int32_t listed = kdlm_Count(w->ImageList);
    kbgm_ImageSet(w, image);
    if (!w->ImageList || kdlm_Count(w->ImageList) != listed + 1) {
        kmsc_HeapFree(image->ImageName.string);
        kmsc_HeapFree(image);
        return;
    }
    w->ImageCount++;
    /* the model's count follows the block's images, so that what reads the
     * images through the model (the tie-point input) sees this one */
    model->ImageCount = w->ImageCount;

    frame = (Camera_Frame *)kmsc_HeapMalloc(sizeof(Camera_Frame));
    if (!frame) return;
    memset(frame, 0, sizeof *frame);
    frame->FrameName.string = kstr_Duplicate(image->ImageName.string ? image->ImageName.string : "");
    frame->FrameName.count = frame->FrameName.string ? (int32_t)strlen(frame->FrameName.string) + 1 : 0;
    {
        const char *title = kbgm_ModelnameGet(w);
        frame->ModelName.string = title ? kstr_Duplicate(title) : nullptr;
        frame->ModelName.count = frame->ModelName.string ? (int32_t)strlen(title) + 1 : 0;
    }
    frame->CameraIndex = cameraIndex;
    InitFiducials(model, fiducialCamera, &lerr);
    kerr_DeleteErrorReportEx(&lerr);
    InitializeParameters(frame, model, &lerr);
    kerr_DeleteErrorReportEx(&lerr);
    frame->ImageToFilm = kfga_PolynomialCopyToPrivate(toFilm, &lerr);
    kerr_DeleteErrorReportEx(&lerr);
    frame->FilmToImage = kfga_PolynomialCopyToPrivate(toPixel, &lerr);
    kerr_DeleteErrorReportEx(&lerr);
    {
        double in[3];
        memcpy(in, interior, sizeof in);
        memcpy(frame->FinalInteriorParameters, in, sizeof in);
        memcpy(frame->InitExterior, e, 6 * sizeof(double));
        memcpy(frame->FinalExterior, e, 6 * sizeof(double));
        int32_t fixed[6] = {1, 1, 1, 1, 1, 1};
        memcpy(frame->Status, fixed, sizeof fixed);
        double none[2] = {0.0, 0.0};
        memcpy(frame->PixelSize, none, sizeof none);
    }
    frame->InteriorSolution = 1;
    frame->AutoInterior = 0;
    frame->ExteriorSolution = 1;
    /* The frame goes to the image just appended, wherever the block's
     * count stands. */
    kbgm_ModelSet(w, listed, frame);
}

extern "C" int32_t BuildingExternalFrameAdd(FrameModelInfo *model, const ExternalFrameData *data, int32_t id)
{
    Kfga_Polynomial *toFilm = nullptr, *toPixel = nullptr;
    Warpinfo *w = model ? model->Block : nullptr;
    double affine[6], e[6], zg;
    int32_t camera = 0;
    if (!w || !data) return 1;

    zg = FlyHeightGround(model->DirectionType, model->DirectionType == 1 ? data->Exterior[1] : data->Exterior[2],
                         model->AverageFlyHeight);
    if (!polynomialsMake(data->AffineIsPixelToFilm, data->Affine, &toFilm, &toPixel, affine)) goto done;

    camera = servingCamera(model);
    if (!model->Cameras || camera >= model->CameraCount) goto done;
    model->Cameras[camera].FocalLength = data->FocalLength;
    model->Cameras[camera].XPrincipal = data->XPrincipal;
    model->Cameras[camera].YPrincipal = data->YPrincipal;
    model->EditedCamera = camera;

    exteriorStored(model->RotationType, data->Exterior, e);
    {
        const double interior[3] = {data->FocalLength, data->XPrincipal, data->YPrincipal};
        /* Every frame is served by camera 0's slot of the list (a copy made
         * for it takes the values when the list holds several cameras). */
        orientedImageAppend(model, data->ImageFileName, id, toFilm, toPixel, affine, e, interior, 0,
                            model->EditedCamera, zg);
    }
done:
    polynomialRelease(toFilm);
    polynomialRelease(toPixel);
    return 1;
}

extern "C" void BuildingTwoImageBlock(FrameModelInfo *model, int32_t rotationType, int32_t directionType,
                                      double averageFlyHeight, const double interior0[3], const double interior1[3],
                                      const char *const names[2], const int32_t pixelToFilm[2],
                                      const double *const affines[2], const double *const exteriors[2],
                                      int32_t flyHeightValid)
{
    Kerr_ErrorReport *lerr = nullptr;
    Kfga_Polynomial *toFilm[2] = {nullptr, nullptr}, *toPixel[2] = {nullptr, nullptr};
    double affine[2][6];
    Warpinfo *w = model ? model->Block : nullptr;
    const double *interior[2] = {interior0, interior1};
    double zg;
    if (!w || !affines[0] || !affines[1] || !exteriors[0] || !exteriors[1]) return;

    zg = FlyHeightGround(directionType,
                         (directionType == 1 ? (exteriors[0][1] + exteriors[1][1]) : (exteriors[0][2] + exteriors[1][2])) /
                             2.0,
                         averageFlyHeight);
    for (int k = 0; k < 2; k++)
        if (!polynomialsMake(pixelToFilm[k], affines[k], &toFilm[k], &toPixel[k], affine[k])) goto done;
    model->RotationType = rotationType;
    model->DirectionType = directionType;
    model->AverageFlyHeight = averageFlyHeight;
    model->FlyHeightValid = flyHeightValid;

    /* Two cameras: the new last one a copy of camera 0; 0 and 1 then take
     * the two interiors. Without camera 0 there is nothing to copy. */
    if (model->CameraCount < 1 || !model->Cameras) goto done;
    CameraInfoCopy(&model->CameraCount, &model->Cameras, model->CameraCount, model->CameraCount, model->Cameras, 0,
                   &lerr);
    kerr_DeleteErrorReportEx(&lerr);
    if (model->CameraCount < 2) goto done;
    model->EditedCamera = model->CameraCount - 1;
    for (int k = 0; k < 2; k++) {
        Camera_Info *c = &model->Cameras[k];
        c->FocalLength = interior[k][0];
        c->XPrincipal = interior[k][1];
        c->YPrincipal = interior[k][2];
        c->CameraIndex = k;
    }
    for (int k = 0; k < 2; k++) {
        double e[6];
        exteriorStored(rotationType, exteriors[k], e);
        orientedImageAppend(model, names[k], k, toFilm[k], toPixel[k], affine[k], e, interior[k], k, k, zg);
    }
    w->CurrentImage = 0;
done:
    for (int k = 0; k < 2; k++) {
        polynomialRelease(toFilm[k]);
        polynomialRelease(toPixel[k]);
    }
}
