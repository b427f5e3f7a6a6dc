/*
 * Operations that model creation, model release, the housekeeping entries
 * and the camera file commands call into capabilities of the camera model
 * that are not written yet: the fiducial table and viewers, the frame
 * editor and the camera editor. Each does
 * nothing until its capability replaces it; none may touch the fields its
 * capability owns.
 */
#include "camera/model/frame_model.h"

/* The interior orientation capability fills this: rebuilds the fiducial
 * table from the marks of the camera. */
extern "C" void InitFiducials(FrameModelInfo *model, int32_t camera, Kerr_ErrorReport **err) { KERR_CLEAR(err); }

/* The camera editor fills this: shows the working camera in its parts. */
extern "C" void InitCameraParameter(FrameModelInfo *model, Kerr_ErrorReport **err) { KERR_CLEAR(err); }

/* The fiducial viewers fill this: closes the views and frees their state. */
extern "C" void CleanFiducials(FrameModelInfo *model, Kerr_ErrorReport **err) { KERR_CLEAR(err); }

/* The fiducial viewers fill this: closes the three embedded views. */
extern "C" void SetViewerOff(FrameModelInfo *model, Kerr_ErrorReport **err) { KERR_CLEAR(err); }

/* The frame editor fills this: refills its parts for the current image. */
extern "C" void SetPropertyPartValues(FrameModelInfo *model, Kerr_ErrorReport **err) { KERR_CLEAR(err); }

/* The fiducial viewers fill these: the measuring tools of the frame
 * editor (retain the create mode, select mode, create mode). */
extern "C" int32_t retaintoolCB(Koml_Part *part, void *clientData) { return 0; }
extern "C" int32_t fidselectCB(Koml_Part *part, void *clientData) { return 0; }
extern "C" int32_t fidcreateCB(Koml_Part *part, void *clientData) { return 0; }
