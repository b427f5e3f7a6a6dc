/*
 * The elevation file of a frame camera transform: the two entry points
 * that blockkit's transform editing asks (XFormIsEditable, XFormEdit) and
 * the modal frame "demeditframe" in which the user picks another elevation
 * file for the camera record behind a "FrameCamera" sub-transform. They
 * work on the transform data alone; no block need be open.
 *
 * Each edit parses the dialog script anew, with the address of one name
 * variable as the client data of every command, and frees the parse before
 * it returns. The variable holds copies of its own only: the camera
 * record's name is replaced (and freed) by XFormEdit alone, once.
 */
#include "camera/model/commands.h"
#include "camera/model/editors.h"

#include "blockkit/core/memory_guard.h"
#include "host/hostcore/kmsc.h"
#include "host/hostcore/kstr.h"
#include "host/sensorlib/kpho_camera.h"

#include <cstring>

#define EXPORT extern "C" __attribute__((visibility("default")))

EXPORT int32_t XFormIsEditable(const char *name, void *data)
{
    if (!name) return 0;
    return strcmp(name, KPHO_FRAME_CAMERA_NAME) == 0 ? 1 : 0;
}

extern "C" Kstr_StringList *setnewdemname(void *caller, void *clientData, int32_t argc, char **argv,
                                          Kerr_ErrorReport **err)
{
    KERR_CLEAR(err);
    char **name = (char **)clientData;
    if (!name || argc < 1 || !argv || !argv[0]) return nullptr;
    char *copy = kstr_Duplicate(argv[0]);
    if (!copy) return nullptr;
    kmsc_HeapFree(*name);
    *name = copy;
    return nullptr;
}

extern "C" Kstr_StringList *getolddemname(void *caller, void *clientData, int32_t argc, char **argv,
                                          Kerr_ErrorReport **err)
{
    KERR_CLEAR(err);
    Kerr_ErrorReport *lerr = nullptr;
    char **name = (char **)clientData;
    /* no edit in progress: nothing to show */
    if (!name) return nullptr;
    const char *items[1] = {*name ? *name : ""};
    Kstr_StringList *list = kstr_StringToStringList(1, items, &lerr);
    if (lerr || !list) {
        KERR_RAISE_AS("getOldDemName", err, 2, lerr, "Erro creating string list");
        return nullptr;
    }
    return list;
}

extern "C" char *getNewDemName(const char *currentName, Kerr_ErrorReport **err)
{
    KERR_CLEAR(err);
    Kerr_ErrorReport *lerr = nullptr;
    Koml_ParseResult *result = nullptr;
    Koml_Part *frame = nullptr;
    Koml_Root *root = nullptr;
    char *name = nullptr;
    int32_t ok = 0;

    if (currentName) {
        name = kstr_Duplicate(currentName);
        if (!name) {
            KERR_RAISE(err, 2, nullptr, "Not enough memory for the elevation file name");
            return nullptr;
        }
    }
    try {
        root = koml_GetTheRoot();
        result = koml_ParseVa(0, "bi_camera.oml", root ? root->handle : nullptr, &lerr, KOML_BIND_COMMANDS,
                              CameraCommandTable, KOML_BIND_CLIENTDATA, (void *)&name, KOML_BIND_END);
        if (lerr || !result) {
            KERR_RAISE(err, 2, lerr, "Unable to parse OML script");
            goto cleanup;
        }
        frame = koml_PartFind(result, "demeditframe", &lerr);
        if (lerr || !frame) {
            KERR_RAISE(err, 2, lerr, "Unable to find DEM Edit frame part");
            goto cleanup;
        }
        koml_FrameDisplayModal(frame, &lerr);
        if (lerr) {
            KERR_RAISE(err, 2, lerr, "Error displaying modal frame");
            goto cleanup;
        }
        ok = 1;
    } MEMORY_FAILURE_CATCH(err, "Out of memory")

cleanup:
    koml_ParseResultFree(result);
    if (!ok) {
        kmsc_HeapFree(name);
        return nullptr;
    }
    return name;
}

EXPORT int32_t XFormEdit(const char *subTransformName, void **subTransformData)
{
    try {
        Kerr_ErrorReport *lerr = nullptr, *report = nullptr;
        Kpho_CameraXform *xform = subTransformData ? (Kpho_CameraXform *)*subTransformData : nullptr;
        Kpho_Camera *camera = xform ? xform->Camera : nullptr;
        char *chosen = nullptr;

        if (!camera) {
            KERR_RAISE(&report, 2, nullptr, "No camera record to edit");
        } else {
            chosen = getNewDemName(camera->ElevationFile.string, &lerr);
            if (lerr) KERR_RAISE(&report, 2, lerr, "Error getting DEM name");
        }
        if (report) {
            kerr_PrintErrorReport(report, 0, 0);
            kerr_DeleteErrorReportEx(&report);
            return 0;
        }
        if (chosen != camera->ElevationFile.string) kmsc_HeapFree(camera->ElevationFile.string);
        camera->ElevationFile.string = chosen;
        camera->ElevationFile.count = chosen ? (int32_t)strlen(chosen) + 1 : 0;
        if (chosen) camera->ElevationSource = 0;
        return 1;
    } MEMORY_FAILURE_SHOW("Out of memory")
    return 0;
}
