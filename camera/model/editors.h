/*
 * The editors of the frame camera model that work on the images' frame
 * records: the making of a new frame record (frame_record.cpp), the block
 * frame with its projections and the exterior import (block_frame.cpp,
 * exterior_import.cpp), the exterior orientation table (exterior_table.cpp)
 * and the elevation-file edit of a camera transform (elevation_edit.cpp). The dialog commands are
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

/* ---- block frame and exterior import (block_frame.cpp, exterior_import.cpp) ---- */

/* One row of an imported exterior-orientation file, held until the block
 * frame's OK. */
struct ImportedFrame {
    int32_t Id;          /* image id: the file's value truncated toward zero */
    char *FileName;      /* owned, or null */
    double X, Y, Z;      /* projection centre in the import system and units */
    double Omega, Phi, Kappa; /* in the import angle unit */
};

/* The reference projection chosen in the block frame, until its OK moves it
 * into the block, and the coordinate system of the imported rows. Shared by
 * every block of the process; each null or owned here. */
extern Kprj_ProParameters *PendingReferenceProjection;
extern Kprj_ProParameters *ImportProjection;

/* A model ends: a projection chooser opened for it closes later without
 * touching it, and a reference projection chosen for it is dropped. */
void ProjectionChooserModelEnd(FrameModelInfo *model);
/* The reference projection chosen in the model's block frame, which its OK
 * hands to the block, the caller's now; null when none was chosen for this
 * block (the block keeps its own). Under an open reference chooser: what
 * was pending for this block when it opened. */
Kprj_ProParameters *ReferenceProjectionTake(FrameModelInfo *model);
/* Frees the import projection unless the import chooser is working on it. */
void ImportProjectionRelease(void);

/* Non-zero for an existing projection of type 0 and number 0. */
int32_t ProjectionIsGeographic(const Kprj_ProParameters *projection);
/* Shows a projection (null: "Unknown") and its units in a dialog's eight
 * projection parts; parts that are null are passed over. */
void setOutputProjParts(ProjectionParts *parts, Kprj_ProParameters *projection, const char *xyUnits,
                        const char *zUnits, const char *angleUnits);
/* New copies of the horizontal (from xyunits_ang for a geographic
 * projection, else xyunits), vertical and angle unit texts of the parts;
 * null where a part is missing. */
void ProjectionUnitsRead(const ProjectionParts *parts, const Kprj_ProParameters *projection, char **xyUnits,
                         char **zUnits, char **angleUnits);
/* A new heap copy of a dialog part's text value, or null (no part, or no
 * value); the part's report is dropped. */
char *PartTextCopy(Koml_Part *part);
/* A dialog part's number, 0.0 without a part. A text that is no number
 * reads 0.0 with the runtime's report (which names the part) in *err; an
 * empty part reads 0.0 without one. A command that stores what it reads
 * reads all its parts first and stores nothing when one of them fails. */
double PartNumberRead(Koml_Part *part, Kerr_ErrorReport **err);
/* Shows a number in a dialog part; a null part is passed over and the
 * part's report dropped. */
void PartNumberShow(Koml_Part *part, double value);
/* The projection chooser's callback: clientData is the FrameModelInfo;
 * 1 when it refreshed the parts. */
int32_t projEditorCB(void *clientData, int32_t accepted);
/* Shows the block frame filled from the block (the model's
 * BlockPropertiesDisplay). */
void BlockFrameDisplay(FrameModelInfo *model);
/* 1 when the name is non-empty and no image of the block has it. */
int32_t getUniqueName(const char *fileName, Warpinfo *block);
/* 1 when no image of the block has the id. */
int32_t getUniqueId(int32_t id, Warpinfo *block);
/* Frees the imported rows with their names. */
void ImportedFramesFree(FrameModelInfo *model);

Kstr_StringList *setreferenceproj(void *caller, void *clientData, int32_t argc, char **argv,
                                  Kerr_ErrorReport **err);
Kstr_StringList *displayimportframe(void *caller, void *clientData, int32_t argc, char **argv,
                                    Kerr_ErrorReport **err);
Kstr_StringList *setimportproj(void *caller, void *clientData, int32_t argc, char **argv, Kerr_ErrorReport **err);
/* argv[0]: the file to import. */
Kstr_StringList *importasciifile(void *caller, void *clientData, int32_t argc, char **argv,
                                 Kerr_ErrorReport **err);
Kstr_StringList *blockframeok(void *caller, void *clientData, int32_t argc, char **argv, Kerr_ErrorReport **err);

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
