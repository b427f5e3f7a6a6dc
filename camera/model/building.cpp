/*
 * Block building from outside: the camera setup of a block made in code,
 * and the images added to it one at a time, each with its interior and
 * exterior orientation, as a solved frame with fixed exterior orientation
 * and its ground footprint.
 */
#include "camera/model/frame_model.h"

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

extern "C" int32_t BuildingExternalFrameAdd(FrameModelInfo *model, const ExternalFrameData *data, int32_t id)
{
    Kerr_ErrorReport *lerr = nullptr;
    Kfga_Polynomial *toFilm = nullptr, *toPixel = nullptr;
    Image_data *image = nullptr;
    Camera_Frame *frame = nullptr;
    Warpinfo *w = model ? model->Block : nullptr;
    double affine[6], e[6], matrix[12], zg;
    int32_t camera = 0;
    if (!w || !data) return 1;

    zg = (model->DirectionType == 1 ? data->Exterior[1] : data->Exterior[2]) - model->AverageFlyHeight;
    toFilm = kfga_BasePolynomialCreate(1, 2, 2, 10, &lerr);
    kerr_DeleteErrorReportEx(&lerr);
    toPixel = kfga_BasePolynomialCreate(1, 2, 2, 10, &lerr);
    kerr_DeleteErrorReportEx(&lerr);
    if (!toFilm || !toPixel) goto done;
    if (data->AffineIsPixelToFilm == 1) {
        polynomialSet(toFilm, data->Affine);
        kfga_PolynomialInvert(toFilm, toPixel, &lerr);
    } else {
        polynomialSet(toPixel, data->Affine);
        kfga_PolynomialInvert(toPixel, toFilm, &lerr);
    }
    kerr_DeleteErrorReportEx(&lerr);
    kfga_PolynomialAffineGet(toFilm, affine);

    camera = servingCamera(model);
    if (!model->Cameras || camera >= model->CameraCount) goto done;
    model->Cameras[camera].FocalLength = data->FocalLength;
    model->Cameras[camera].XPrincipal = data->XPrincipal;
    model->Cameras[camera].YPrincipal = data->YPrincipal;
    model->EditedCamera = camera;

    image = kbgm_BlockImageCreate(data->ImageFileName, id, &lerr);
    kerr_DeleteErrorReportEx(&lerr);
    if (!image) goto done;
    image->InteriorOrientationExist = 1;
    image->ExteriorOrientationExist = 1;
    image->ValidCorners = 1;

    memcpy(e, data->Exterior, sizeof e);
    if (model->RotationType != 0) {
        double t = e[3];
        e[3] = e[4];
        e[4] = t;
    }
    if (kpho_Get3x4ParFromInnerOuter(affine, e, data->FocalLength, model->RotationType, model->DirectionType,
                                     matrix) == 0) {
        const double px[4] = {0.0, (double)image->ImageColumns, (double)image->ImageColumns, 0.0};
        const double py[4] = {0.0, 0.0, (double)image->ImageRows, (double)image->ImageRows};
        for (int k = 0; k < 4; k++) {
            double X = 0.0, Y = 0.0;
            kpho_CameraImageAndZToXY(matrix, model->DirectionType, px[k], py[k], zg, &X, &Y);
            image->ImageCorners[2 * k] = X;
            image->ImageCorners[2 * k + 1] = Y;
        }
    }
    kbgm_ImageSet(w, image);
    w->ImageCount++;

    frame = (Camera_Frame *)kmsc_HeapMalloc(sizeof(Camera_Frame));
    if (!frame) goto done;
    memset(frame, 0, sizeof *frame);
    frame->FrameName.string = kstr_Duplicate(image->ImageName.string ? image->ImageName.string : "");
    frame->FrameName.count = frame->FrameName.string ? (int32_t)strlen(frame->FrameName.string) + 1 : 0;
    {
        const char *title = kbgm_ModelnameGet(w);
        frame->ModelName.string = title ? kstr_Duplicate(title) : nullptr;
        frame->ModelName.count = frame->ModelName.string ? (int32_t)strlen(title) + 1 : 0;
    }
    /* Every frame is served by camera 0's slot of the list (a copy made
     * for it takes the values when the list holds several cameras). */
    frame->CameraIndex = 0;
    InitFiducials(model, model->EditedCamera, &lerr);
    kerr_DeleteErrorReportEx(&lerr);
    InitializeParameters(frame, model, &lerr);
    kerr_DeleteErrorReportEx(&lerr);
    frame->ImageToFilm = kfga_PolynomialCopyToPrivate(toFilm, &lerr);
    kerr_DeleteErrorReportEx(&lerr);
    frame->FilmToImage = kfga_PolynomialCopyToPrivate(toPixel, &lerr);
    kerr_DeleteErrorReportEx(&lerr);
    {
        double interior[3] = {data->FocalLength, data->XPrincipal, data->YPrincipal};
        memcpy(frame->FinalInteriorParameters, interior, sizeof interior);
        memcpy(frame->InitExterior, e, sizeof e);
        memcpy(frame->FinalExterior, e, sizeof e);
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
    kbgm_ModelSet(w, kdlm_Count(w->ImageList) - 1, frame);
    frame = nullptr;
done:
    if (frame) localCameraFrameInfoDelete(frame);
    polynomialRelease(toFilm);
    polynomialRelease(toPixel);
    return 1;
}
