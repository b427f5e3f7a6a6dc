/*
 * New frame records: the Camera_Frame that an image gets when it is shown
 * in the frame editor, tabled in the exterior table or created by an
 * exterior import without one. The fiducial matrices come from the chosen
 * camera through the model's fiducial rows; a record made for an image the
 * editor does not show builds them on rows of its own, so that the
 * editor's rows and their markers stay as they are.
 */
#include "camera/model/editors.h"
#include "camera/model/interior.h"

#include "blockkit/core/accessors.h"
#include "host/hostcore/kmsc.h"
#include "host/hostcore/kstr.h"

#include <cstring>

static Kpho_CountedString countedCopy(const char *text)
{
    Kpho_CountedString s = {0, nullptr};
    if (!text) return s;
    s.string = kstr_Duplicate(text);
    if (s.string) s.count = (int32_t)strlen(text) + 1;
    return s;
}

extern "C" Camera_Frame *FrameRecordMake(FrameModelInfo *model, int32_t image, int32_t camera,
                                         int32_t keepEditorRows, Kerr_ErrorReport **err)
{
    KERR_CLEAR(err);
    Kerr_ErrorReport *lerr = nullptr;
    Camera_Frame *frame = nullptr;
    Image_data *im = nullptr;
    FiducialRow *savedRows = nullptr;
    int32_t savedCount = 0, savedCurrent = 0, swapped = 0, ok = 0;

    if (!model || !model->Block) {
        KERR_RAISE(err, 2, nullptr, "Invalid model info");
        return nullptr;
    }
    im = kbgm_ImageGet(model->Block, image);
    if (!im) {
        KERR_RAISE(err, 2, nullptr, "No image %d in the block", (int)image);
        return nullptr;
    }
    frame = (Camera_Frame *)kmsc_HeapMalloc(sizeof *frame);
    if (!frame) {
        KERR_RAISE(err, 2, nullptr, "Not enough memory for a frame record");
        return nullptr;
    }
    memset(frame, 0, sizeof *frame);
    frame->FrameName = countedCopy(im->ImageName.string);
    frame->ModelName = countedCopy(kbgm_ModelnameGet(model->Block));
    frame->CameraIndex = camera;
    frame->AutoInterior = FALSE;
    if ((im->ImageName.string && !frame->FrameName.string) ||
        (kbgm_ModelnameGet(model->Block) && !frame->ModelName.string)) {
        KERR_RAISE(err, 2, nullptr, "Not enough memory for a frame record");
        goto cleanup;
    }

    if (keepEditorRows) {
        savedRows = model->FiducialRows;
        savedCount = model->FiducialCount;
        savedCurrent = model->CurrentFiducialRow;
        model->FiducialRows = nullptr;
        model->FiducialCount = 0;
        swapped = 1;
    }
    InitFiducials(model, camera, &lerr);
    if (lerr) {
        KERR_RAISE(err, 2, lerr, "Error initializing fiducials");
        goto cleanup;
    }
    InitializeParameters(frame, model, &lerr);
    if (lerr) {
        KERR_RAISE(err, 2, lerr, "Error initializing frame parameters");
        goto cleanup;
    }
    ok = 1;

cleanup:
    if (swapped) {
        kmsc_HeapFree(model->FiducialRows);
        model->FiducialRows = savedRows;
        model->FiducialCount = savedCount;
        model->CurrentFiducialRow = savedCurrent;
    }
    if (!ok) {
        localCameraFrameInfoDelete(frame);
        return nullptr;
    }
    return frame;
}
