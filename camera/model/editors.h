/*
 * The editors of the frame camera model that work on the images' frame
 * records: the making of a new frame record (frame_record.cpp), the
 * exterior orientation table (exterior_table.cpp) and the elevation-file
 * edit of a camera transform (elevation_edit.cpp). The dialog commands are
 * entries of CameraCommandTable; their client data is the block's Warpinfo
 * unless a command says otherwise.
 */
#ifndef CAMERA_MODEL_EDITORS_H
#define CAMERA_MODEL_EDITORS_H

#include <stdint.h>
#include "camera/model/frame_model.h"

#ifdef __cplusplus
extern "C" {
#endif

/* ---- new frame records (frame_record.cpp) ---- */

/*
 * A new frame record for block image `image`, made for camera `camera`:
 * names copied (the image's file name and the model title), fiducial
 * matrices built from that camera's fiducials, every exterior value and
 * deviation 0, every Status Unknown, no solutions. The record is not
 * attached. With keepEditorRows the model's fiducial rows are left as they
 * are (a record made for an image the editor does not show); otherwise they
 * become the camera's. Null and a report when the image or the camera does
 * not exist or memory runs out.
 */
Camera_Frame *FrameRecordMake(FrameModelInfo *model, int32_t image, int32_t camera, int32_t keepEditorRows,
                              Kerr_ErrorReport **err);

/* ---- frame editor (frame_editor.cpp) ---- */

/* Opens the frame editor on the block's current image (the model's
 * ModelPropertiesDisplay). */
void FrameEditorDisplay(FrameModelInfo *model);
/* Writes the editor's values back into the current image's record. */
void GetPropertyPartValues(FrameModelInfo *model, Kerr_ErrorReport **err);
/* The frame editor's dialog commands by name: okpropframe, closepropframe,
 * nextpropframe, prevpropframe, attach_image, setautomove, setfiducialtype,
 * changecamera. */
void FrameEditorCommand(const char *command, Warpinfo *block, int32_t argc, char **argv, Kerr_ErrorReport **err);

/* ---- exterior orientation table (exterior_table.cpp) ---- */

/* The working arrays while the table is open (null while it is closed):
 * 12 doubles and 6 statuses per row, one row per image the block had when
 * the table was opened. */
extern double *ExteriorTableValues;
extern int32_t *ExteriorTableStatus;
/* The rows of the open table, 0 while it is closed. */
int32_t ExteriorTableRowCount(void);

Kstr_StringList *editexterwithcellay(void *caller, void *clientData, int32_t argc, char **argv,
                                     Kerr_ErrorReport **err);
Kstr_StringList *getnewexterior(void *caller, void *clientData, int32_t argc, char **argv, Kerr_ErrorReport **err);
Kstr_StringList *freetmpextmemery(void *caller, void *clientData, int32_t argc, char **argv,
                                  Kerr_ErrorReport **err);

/* ---- elevation file of a camera transform (elevation_edit.cpp) ---- */

/* Shows "demeditframe" modally over a new parse of the dialog script and
 * returns the name chosen, the current one when none was chosen (a new
 * string either way, null when both are null), or null on failure. */
char *getNewDemName(const char *currentName, Kerr_ErrorReport **err);
/* Client data of both: the address of the char * being edited. */
Kstr_StringList *setnewdemname(void *caller, void *clientData, int32_t argc, char **argv, Kerr_ErrorReport **err);
Kstr_StringList *getolddemname(void *caller, void *clientData, int32_t argc, char **argv, Kerr_ErrorReport **err);

#ifdef __cplusplus
}
#endif

#endif
