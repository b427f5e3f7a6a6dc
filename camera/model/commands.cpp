/*
 * The command table of the camera dialog script: the 50 commands that
 * bi_camera.oml calls, in the order the script runtime is given them, and
 * their handlers. A handler has the runtime's form: it gets the calling
 * part, the client data, the argument count and strings and an error
 * report, and returns null or a one-item string list as the command's
 * value. Handlers that live with their capability are declared in its
 * header and entered here by name.
 */
#include "camera/model/commands.h"
#include "camera/model/autotie.h"
#include "camera/model/camera_editor.h"
#include "camera/model/camera_file.h"
#include "camera/model/editors.h"
#include "camera/model/frame_model.h"
#include "camera/model/interior.h"
#include "camera/triangulation/tri_integration.h"

#include "blockkit/core/accessors.h"
#include "blockkit/core/memory_guard.h"

/* The memory report of the commands whose work names none (the editors'
 * dispatchers guard their own commands). */
static const char *const kOutOfMemory = "Out of memory";

/* A frame editor command (frame_editor.cpp). */
static Kstr_StringList *okpropframe(void *caller, void *clientData, int32_t argc, char **argv,
                                Kerr_ErrorReport **err)
{
    FrameEditorCommand("okpropframe", (Warpinfo *)clientData, argc, argv, err);
    return nullptr;
}

/* A frame editor command (frame_editor.cpp). */
static Kstr_StringList *closepropframe(void *caller, void *clientData, int32_t argc, char **argv,
                                Kerr_ErrorReport **err)
{
    FrameEditorCommand("closepropframe", (Warpinfo *)clientData, argc, argv, err);
    return nullptr;
}

/* A frame editor command (frame_editor.cpp). */
static Kstr_StringList *setautomove(void *caller, void *clientData, int32_t argc, char **argv,
                                Kerr_ErrorReport **err)
{
    FrameEditorCommand("setautomove", (Warpinfo *)clientData, argc, argv, err);
    return nullptr;
}

/* A frame editor command (frame_editor.cpp). */
static Kstr_StringList *attach_image(void *caller, void *clientData, int32_t argc, char **argv,
                                Kerr_ErrorReport **err)
{
    FrameEditorCommand("attach_image", (Warpinfo *)clientData, argc, argv, err);
    return nullptr;
}

/* A frame editor command (frame_editor.cpp). */
static Kstr_StringList *nextpropframe(void *caller, void *clientData, int32_t argc, char **argv,
                                Kerr_ErrorReport **err)
{
    FrameEditorCommand("nextpropframe", (Warpinfo *)clientData, argc, argv, err);
    return nullptr;
}

/* A frame editor command (frame_editor.cpp). */
static Kstr_StringList *prevpropframe(void *caller, void *clientData, int32_t argc, char **argv,
                                Kerr_ErrorReport **err)
{
    FrameEditorCommand("prevpropframe", (Warpinfo *)clientData, argc, argv, err);
    return nullptr;
}

/* A frame editor command (frame_editor.cpp). */
static Kstr_StringList *setfiducialtype(void *caller, void *clientData, int32_t argc, char **argv,
                                Kerr_ErrorReport **err)
{
    FrameEditorCommand("setfiducialtype", (Warpinfo *)clientData, argc, argv, err);
    return nullptr;
}

/* A frame editor command (frame_editor.cpp). */
static Kstr_StringList *changecamera(void *caller, void *clientData, int32_t argc, char **argv,
                                Kerr_ErrorReport **err)
{
    FrameEditorCommand("changecamera", (Warpinfo *)clientData, argc, argv, err);
    return nullptr;
}

/* A camera editor command (camera_editor.cpp). */
static Kstr_StringList *setdefaultcamera(void *caller, void *clientData, int32_t argc, char **argv,
                                Kerr_ErrorReport **err)
{
    CameraEditorCommand("setdefaultcamera", (Warpinfo *)clientData, argc, argv, err);
    return nullptr;
}

/* A camera editor command (camera_editor.cpp). */
static Kstr_StringList *editcurrentcamera(void *caller, void *clientData, int32_t argc, char **argv,
                                Kerr_ErrorReport **err)
{
    CameraEditorCommand("editcurrentcamera", (Warpinfo *)clientData, argc, argv, err);
    return nullptr;
}

/* A camera editor command (camera_editor.cpp). */
static Kstr_StringList *displaycamerainfo(void *caller, void *clientData, int32_t argc, char **argv,
                                Kerr_ErrorReport **err)
{
    CameraEditorCommand("displaycamerainfo", (Warpinfo *)clientData, argc, argv, err);
    return nullptr;
}

/* A camera editor command (camera_editor.cpp). */
static Kstr_StringList *setnewfiducialcellrow(void *caller, void *clientData, int32_t argc, char **argv,
                                Kerr_ErrorReport **err)
{
    CameraEditorCommand("setnewfiducialcellrow", (Warpinfo *)clientData, argc, argv, err);
    return nullptr;
}

/* A camera editor command (camera_editor.cpp). */
static Kstr_StringList *readfocal(void *caller, void *clientData, int32_t argc, char **argv,
                                Kerr_ErrorReport **err)
{
    CameraEditorCommand("readfocal", (Warpinfo *)clientData, argc, argv, err);
    return nullptr;
}

/* A camera editor command (camera_editor.cpp). */
static Kstr_StringList *readppx(void *caller, void *clientData, int32_t argc, char **argv,
                                Kerr_ErrorReport **err)
{
    CameraEditorCommand("readppx", (Warpinfo *)clientData, argc, argv, err);
    return nullptr;
}

/* A camera editor command (camera_editor.cpp). */
static Kstr_StringList *readppy(void *caller, void *clientData, int32_t argc, char **argv,
                                Kerr_ErrorReport **err)
{
    CameraEditorCommand("readppy", (Warpinfo *)clientData, argc, argv, err);
    return nullptr;
}

/* A camera editor command (camera_editor.cpp). */
static Kstr_StringList *readk0(void *caller, void *clientData, int32_t argc, char **argv,
                                Kerr_ErrorReport **err)
{
    CameraEditorCommand("readk0", (Warpinfo *)clientData, argc, argv, err);
    return nullptr;
}

/* A camera editor command (camera_editor.cpp). */
static Kstr_StringList *readk1(void *caller, void *clientData, int32_t argc, char **argv,
                                Kerr_ErrorReport **err)
{
    CameraEditorCommand("readk1", (Warpinfo *)clientData, argc, argv, err);
    return nullptr;
}

/* A camera editor command (camera_editor.cpp). */
static Kstr_StringList *readk2(void *caller, void *clientData, int32_t argc, char **argv,
                                Kerr_ErrorReport **err)
{
    CameraEditorCommand("readk2", (Warpinfo *)clientData, argc, argv, err);
    return nullptr;
}

/* A camera editor command (camera_editor.cpp). */
static Kstr_StringList *changedistcolumntitle(void *caller, void *clientData, int32_t argc, char **argv,
                                Kerr_ErrorReport **err)
{
    CameraEditorCommand("changedistcolumntitle", (Warpinfo *)clientData, argc, argv, err);
    return nullptr;
}

/* A camera editor command (camera_editor.cpp). */
static Kstr_StringList *addnewdistrow(void *caller, void *clientData, int32_t argc, char **argv,
                                Kerr_ErrorReport **err)
{
    CameraEditorCommand("addnewdistrow", (Warpinfo *)clientData, argc, argv, err);
    return nullptr;
}

/* A camera editor command (camera_editor.cpp). */
static Kstr_StringList *dellastdistrow(void *caller, void *clientData, int32_t argc, char **argv,
                                Kerr_ErrorReport **err)
{
    CameraEditorCommand("dellastdistrow", (Warpinfo *)clientData, argc, argv, err);
    return nullptr;
}

/* A camera editor command (camera_editor.cpp). */
static Kstr_StringList *computecoeffandshow(void *caller, void *clientData, int32_t argc, char **argv,
                                Kerr_ErrorReport **err)
{
    CameraEditorCommand("computecoeffandshow", (Warpinfo *)clientData, argc, argv, err);
    return nullptr;
}

/* A camera editor command (camera_editor.cpp). */
static Kstr_StringList *getcamerainfo(void *caller, void *clientData, int32_t argc, char **argv,
                                Kerr_ErrorReport **err)
{
    CameraEditorCommand("getcamerainfo", (Warpinfo *)clientData, argc, argv, err);
    return nullptr;
}

/* Saves the camera editor's working camera to a file (camera_file.cpp). */
static Kstr_StringList *archivecamerainfo(void *caller, void *clientData, int32_t argc, char **argv,
                                Kerr_ErrorReport **err)
{
    try {
        ArchiveCameraInfo((Warpinfo *)clientData, argc, argv, err);
    } MEMORY_FAILURE_CATCH(err, kOutOfMemory)
    return nullptr;
}

/* Loads the camera editor's working camera from a file (camera_file.cpp). */
static Kstr_StringList *retrievecamerainfo(void *caller, void *clientData, int32_t argc, char **argv,
                                Kerr_ErrorReport **err)
{
    try {
        RetrieveCameraInfo((Warpinfo *)clientData, argc, argv, err);
    } MEMORY_FAILURE_CATCH(err, kOutOfMemory)
    return nullptr;
}

/* A camera editor command (camera_editor.cpp). */
static Kstr_StringList *savenewcamerainfo(void *caller, void *clientData, int32_t argc, char **argv,
                                Kerr_ErrorReport **err)
{
    CameraEditorCommand("savenewcamerainfo", (Warpinfo *)clientData, argc, argv, err);
    return nullptr;
}

/* Accepts the last run's results into the block. */
static Kstr_StringList *gettrianguresults(void *caller, void *clientData, int32_t argc, char **argv,
                                Kerr_ErrorReport **err)
{
    KERR_CLEAR(err);
    try {
        TriResultsAccept((FrameModelInfo *)kbgm_ModelInfoGet((Warpinfo *)clientData));
    } MEMORY_FAILURE_CATCH(err, kOutOfMemory)
    return nullptr;
}

/* Turns the last run's adjusted orientations into initial values. */
static Kstr_StringList *updatetriresults(void *caller, void *clientData, int32_t argc, char **argv,
                                Kerr_ErrorReport **err)
{
    KERR_CLEAR(err);
    try {
        TriResultsToInitialValues((FrameModelInfo *)kbgm_ModelInfoGet((Warpinfo *)clientData));
    } MEMORY_FAILURE_CATCH(err, kOutOfMemory)
    return nullptr;
}

/* A camera editor command (camera_editor.cpp). */
static Kstr_StringList *cancelcamerainfo(void *caller, void *clientData, int32_t argc, char **argv,
                                Kerr_ErrorReport **err)
{
    CameraEditorCommand("cancelcamerainfo", (Warpinfo *)clientData, argc, argv, err);
    return nullptr;
}

/* Reads the triangulation properties back into the model. */
static Kstr_StringList *gettriparameters(void *caller, void *clientData, int32_t argc, char **argv,
                                Kerr_ErrorReport **err)
{
    KERR_CLEAR(err);
    try {
        FrameModelInfo *model = (FrameModelInfo *)kbgm_ModelInfoGet((Warpinfo *)clientData);
        if (model) TriParametersRead(model, err);
    } MEMORY_FAILURE_CATCH(err, kOutOfMemory)
    return nullptr;
}

/* Takes the triangulation properties down. */
static Kstr_StringList *closetri(void *caller, void *clientData, int32_t argc, char **argv,
                                Kerr_ErrorReport **err)
{
    KERR_CLEAR(err);
    try {
        FrameModelInfo *model = (FrameModelInfo *)kbgm_ModelInfoGet((Warpinfo *)clientData);
        if (model) TriPropertiesClose(model, err);
    } MEMORY_FAILURE_CATCH(err, kOutOfMemory)
    return nullptr;
}

extern "C" const Koml_Command CameraCommandTable[CAMERA_COMMAND_COUNT + 1] = {
    {"okpropframe", okpropframe},
    {"closepropframe", closepropframe},
    {"setautomove", setautomove},
    {"setmanualsolve", setmanualsolve},
    {"setviewer", setviewer},
    {"attach_image", attach_image},
    {"view_image", view_image},
    {"nextpropframe", nextpropframe},
    {"prevpropframe", prevpropframe},
    {"setfiducialtype", setfiducialtype},
    {"blockframeok", blockframeok},
    {"changecamera", changecamera},
    {"leftcontrast", leftcontrast},
    {"leftcontrastreset", leftcontrastreset},
    {"resizeviews", resizeviews},
    {"editexterwithcellay", editexterwithcellay},
    {"getnewexterior", getnewexterior},
    {"freetmpextmemery", freetmpextmemery},
    {"setdefaultcamera", setdefaultcamera},
    {"editcurrentcamera", editcurrentcamera},
    {"displaycamerainfo", displaycamerainfo},
    {"setnewfiducialcellrow", setnewfiducialcellrow},
    {"readfocal", readfocal},
    {"readppx", readppx},
    {"readppy", readppy},
    {"readk0", readk0},
    {"readk1", readk1},
    {"readk2", readk2},
    {"changedistcolumntitle", changedistcolumntitle},
    {"addnewdistrow", addnewdistrow},
    {"dellastdistrow", dellastdistrow},
    {"computecoeffandshow", computecoeffandshow},
    {"getcamerainfo", getcamerainfo},
    {"archivecamerainfo", archivecamerainfo},
    {"retrievecamerainfo", retrievecamerainfo},
    {"savenewcamerainfo", savenewcamerainfo},
    {"gettrianguresults", gettrianguresults},
    {"updatetriresults", updatetriresults},
    {"cancelcamerainfo", cancelcamerainfo},
    {"importasciifile", importasciifile},
    {"setreferenceproj", setreferenceproj},
    {"setimportproj", setimportproj},
    {"displayimportframe", displayimportframe},
    {"printtext", AutoTieTextPrint},
    {"closetext", AutoTieTextClose},
    {"savetext", AutoTieTextSave},
    {"gettriparameters", gettriparameters},
    {"closetri", closetri},
    {"setnewdemname", setnewdemname},
    {"getolddemname", getolddemname},
    {nullptr, nullptr},
};
