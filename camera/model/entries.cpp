/*
 * The frame camera plug-in's entry points, as blockkit's loader binds them
 * by plain name: the four model titles, model creation and destruction, the
 * frame-editor housekeeping entries, the entries that answer a constant or
 * do nothing, and the entries whose work belongs to the geometry, dialog,
 * exterior-orientation and block-building capabilities. The four MIF
 * conversion entries live with the records they convert
 * (camera_records.cpp).
 *
 * Entries take no error parameter: a failure is shown and deleted before the
 * entry returns, unless the entry says its report is deleted unshown.
 * CachedWindowsVersion is the process-wide record this file owns.
 */
#include "camera/model/entries.h"
#include "camera/model/editors.h"
#include "camera/model/frame_model.h"
#include "camera/model/geometry.h"

#include "blockkit/core/accessors.h"
#include "blockkit/core/memory_guard.h"
#include "host/hostcore/kmsc.h"
#include "host/hostcore/kstr.h"

#include <cstring>

#define EXPORT extern "C" __attribute__((visibility("default")))

/* The host's windows version, 1 until the first model is created. */
extern "C" {
__attribute__((visibility("default"))) int32_t CachedWindowsVersion = 1;
}

/* ---- titles, creation, destruction ---- */

EXPORT int32_t InstanceTitleListGet(int32_t *count, char ***titles)
{
    char **list = nullptr;
    if (!count || !titles) return -1;
    list = (char **)kmsc_HeapMalloc(sizeof(char *) * CAMERA_TYPE_COUNT);
    if (!list) return -1;
    for (int32_t i = 0; i < CAMERA_TYPE_COUNT; i++) {
        list[i] = kstr_Duplicate(FrameModelTitle(i));
        if (!list[i]) {
            for (int32_t k = 0; k < i; k++) kmsc_HeapFree(list[k]);
            kmsc_HeapFree(list);
            return -1;
        }
    }
    *count = CAMERA_TYPE_COUNT;
    *titles = list;
    return 0;
}

EXPORT int32_t IsFileAppropriate(void) { return 1; }

EXPORT void *ModelCreate(int32_t titleIndex, Warpinfo *block)
{
    Kerr_ErrorReport *lerr = nullptr;
    FrameModelInfo *m = ModelInfoCreate(titleIndex, block, &lerr);
    kerr_DeleteErrorReportEx(&lerr);
    if (!m) return nullptr;
    CachedWindowsVersion = WindowsVersionQuery();
    return m;
}

EXPORT void ModelDestroy(void *model)
try {
    FrameModelInfo *m = (FrameModelInfo *)model;
    if (!m) return;
    FrameEditorRemove(m);
    ProjectionChooserModelEnd(m);
    ModelInfoFree(m);
} MEMORY_FAILURE_SHOW("Out of memory")

/* ---- frame-editor housekeeping ---- */

EXPORT void ModelPropertiesRemove(void *model)
try {
    FrameModelInfo *m = (FrameModelInfo *)model;
    if (!m) return;
    FrameEditorTakeDown(m);
    m->FrameEditorShown = 0;
} MEMORY_FAILURE_SHOW("Out of memory")

EXPORT void ModelReset(void *model)
{
    Kerr_ErrorReport *report = nullptr, *lerr = nullptr;
    FrameModelInfo *m = (FrameModelInfo *)model;
    if (!m) return;
    if (m->Block) {
        m->ImageCount = m->Block->ImageCount;
        m->CurrentImage = m->Block->CurrentImage;
    }
    if (m->FrameEditorShown != 1) return;
    try {
        SetPropertyPartValues(m, &lerr);
    } MEMORY_FAILURE_CATCH(&lerr, "Out of memory")
    if (lerr) {
        KERR_RAISE(&report, 2, lerr, "Error setting part values");
        kerr_PrintErrorReport(report, 0, 0);
        kerr_DeleteErrorReportEx(&report);
    }
}

EXPORT void ModelSolutionDelete(void *model, int32_t index)
{
    FrameModelInfo *m = (FrameModelInfo *)model;
    if (!m || !m->Block) return;
    m->ImageCount = m->Block->ImageCount;
    /* Every listed image's record is freed, so none outlives its image
     * even while the block's count lags behind its list. */
    Image_data *image = index >= 0 ? kbgm_ImageGet(m->Block, index) : nullptr;
    if (!image) return;
    localCameraFrameInfoDelete((Camera_Frame *)image->FrameInfo);
    image->FrameInfo = nullptr;
}

/* ---- constant answers and entries that do nothing ---- */

EXPORT void ModelElevationUpdate(void *model) {}
EXPORT int32_t ModelSolve(void *model) { return 1; }
EXPORT int32_t ModelErrorDisplay(void *model) { return 0; }
EXPORT int32_t ModelErrorRemove(void *model) { return 0; }
EXPORT int32_t ModelSupportsAutoCompute(void *model) { return 0; }
EXPORT int32_t ModelSupportsForwardPredict(void *model) { return 1; }
EXPORT int32_t ModelSupportsReversePredict(void *model) { return 1; }
EXPORT int32_t ModelIsInvertable(void *model) { return 1; }
EXPORT int32_t ModelSupportsGCPs(void *model) { return 1; }
EXPORT int32_t ModelNeedsElevation(void *model) { return 0; }
EXPORT int32_t ModelNeedsReferenceProjection(void *model) { return 1; }

/* ---- dialogs of later capabilities ---- */

/* The frame editor (frame_editor.cpp). */
EXPORT void ModelPropertiesDisplay(void *model)
try {
    FrameEditorDisplay((FrameModelInfo *)model);
} MEMORY_FAILURE_SHOW("Out of memory")
/* The block frame (block_frame.cpp). */
EXPORT void BlockPropertiesDisplay(void *model)
try {
    BlockFrameDisplay((FrameModelInfo *)model);
} MEMORY_FAILURE_SHOW("Out of memory")

/* TriPropertiesDisplay and RunTriangulation live with the triangulation
 * (camera/triangulation/tri_properties.cpp, tri_run.cpp). */

/* ---- exterior orientation exchange ---- */

EXPORT int32_t ModelXFormGet(void *model, int32_t index, char ***names, void ***transforms)
{
    return ExteriorXFormGet((FrameModelInfo *)model, index, names, transforms);
}

EXPORT void ModelExternalGet(void *model, int32_t index, double **values, int32_t *count)
{
    ExteriorValuesGet((FrameModelInfo *)model, index, values, count);
}

EXPORT void ModelExternalAssignParms(void *model, int32_t rotationType, int32_t directionType, double averageFlyHeight,
                                     double focal0, double xp0, double yp0, double focal1, double xp1, double yp1,
                                     const char *imageName0, int32_t affineIsPixelToFilm0, const double *affine0,
                                     const double *exterior0, const char *imageName1, int32_t affineIsPixelToFilm1,
                                     const double *affine1, const double *exterior1, int32_t flyHeightValid)
{
    const double interior0[3] = {focal0, xp0, yp0}, interior1[3] = {focal1, xp1, yp1};
    const char *const names[2] = {imageName0, imageName1};
    const int32_t pixelToFilm[2] = {affineIsPixelToFilm0, affineIsPixelToFilm1};
    const double *const affines[2] = {affine0, affine1}, *const exteriors[2] = {exterior0, exterior1};
    BuildingTwoImageBlock((FrameModelInfo *)model, rotationType, directionType, averageFlyHeight, interior0, interior1,
                          names, pixelToFilm, affines, exteriors, flyHeightValid);
}

/* Elevation-file editing (XFormIsEditable, XFormEdit) lives in
 * elevation_edit.cpp. */

/* ---- image and ground transforms, stereo pairs, geometry cache (filled
 * by the geometry capability; until then no answer can be computed) ---- */

EXPORT int32_t FileToObject(void *model, int32_t imageA, int32_t imageB, int32_t n, const double *pixelsA,
                            const double *pixelsB, double *ground, int32_t toMap)
{
    return GeometryFileToObject((FrameModelInfo *)model, imageA, imageB, n, pixelsA, pixelsB, ground, toMap);
}

EXPORT int32_t FileAndZToObjectXY(void *model, int32_t image, int32_t n, const double *pixels, double *z,
                                  double *groundXY, int32_t toMap)
{
    return GeometryFileAndZToObjectXY((FrameModelInfo *)model, image, n, pixels, z, groundXY, toMap);
}

EXPORT int32_t ObjectToFile(void *model, int32_t image, int32_t n, double *groundXYZ, double *pixels, int32_t toMap)
{
    return GeometryObjectToFile((FrameModelInfo *)model, image, n, groundXYZ, pixels, toMap);
}

EXPORT int32_t ModelAuxInfoUpdate(void *model) { return AuxInfoRebuild((FrameModelInfo *)model); }

EXPORT int32_t PairOpenGLModelViewMatrixGet(void *model, int32_t left, int32_t right, double *leftMatrix16,
                                            double *rightMatrix16)
{
    return StereoModelViewMatrices((FrameModelInfo *)model, left, right, leftMatrix16, rightMatrix16);
}

EXPORT int32_t PairEpipolarMatrixGet(void *model, int32_t left, int32_t right, double *out10)
{
    return StereoEpipolarMatrix((FrameModelInfo *)model, left, right, out10);
}
EXPORT int32_t MeanElevationGet(void *model, int32_t image, double *elevation)
{
    if (!model || !elevation) return 0;
    *elevation = ((FrameModelInfo *)model)->MeanElevation;
    return 1;
}

EXPORT int32_t EstimateFrameCenter(void *model, int32_t image, double a, double b, double *center3,
                                   int32_t useInitialValues)
{
    return GeometryEstimateFrameCenter((FrameModelInfo *)model, image, center3, useInitialValues);
}

/* ---- block building from outside (filled by that capability) ---- */

EXPORT int32_t ExternalSetup(void *model, ExternalSetupData *setup)
{
    return BuildingExternalSetup((FrameModelInfo *)model, setup);
}
EXPORT int32_t ExternalFrameAdd(void *model, ExternalFrameData *frame, int32_t imageId)
{
    return BuildingExternalFrameAdd((FrameModelInfo *)model, frame, imageId);
}
