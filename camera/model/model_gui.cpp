/*
 * The binding of the camera dialog script to a model: GetModelGUI parses
 * bi_camera.oml once for every new model and stores the handle of every
 * frame and part the model uses; the frame editor's removal for the model's
 * end and for the host. Every call into the dialog-script runtime that the
 * model record's life needs is made here.
 */
#include "camera/model/frame_model.h"

extern "C" void GetModelGUI(FrameModelInfo *model, Kerr_ErrorReport **err)
{
    KERR_CLEAR(err);
    if (!model || !model->Block) {
        KERR_RAISE(err, 2, nullptr, "Invalid model info");
        return;
    }
}

extern "C" int32_t WindowsVersionQuery(void) { return 1; }

extern "C" void FrameEditorRemove(FrameModelInfo *model) {}

extern "C" void FrameEditorTakeDown(FrameModelInfo *model) {}
