/*
 * The frame camera model record: FrameModelInfo made with its defaults, the
 * default camera of its camera type, the block's temporary triangulation
 * report name and its dialogs (ModelInfoCreate), and everything it owns
 * released again (ModelInfoFree).
 *
 * ModelInfoCreate never passes a failure up: a model whose dialogs or
 * fiducial table could not be set up still answers every entry point. It
 * returns null only when the record itself cannot be allocated, or with
 * "Out of memory" when an allocation of the toolkit's standard containers
 * fails while it is made (what it held is freed).
 */
#include "camera/model/frame_model.h"
#include "camera/model/editors.h"

#include "blockkit/core/accessors.h"
#include "blockkit/core/memory_guard.h"
#include "camera/triangulation/tri_records.h"
#include "host/hostcore/kfio.h"
#include "host/hostcore/kmsc.h"
#include "host/hostcore/kpmg.h"
#include "host/hostcore/kstr.h"

#include <cstring>

static const char *const modelTitles[CAMERA_TYPE_COUNT] = {
    "Frame Camera", "Digital Camera", "Video Camera (Videography)", "Non-Metric Camera"};

/* Film x, y of the default cameras' fiducial marks, millimetres. */
static const double metricFiducials[16] = {106.004, -106.008, -105.999, -105.998, -106.004, 106.005,
                                           106.002, 106.002,  0.003,    -109.992, -109.996, 0.003,
                                           -0.004,  109.997,  109.998,  -0.002};
static const double nonMetricFiducials[8] = {5, -5, -5, -5, -5, 5, 5, 5};

extern "C" const char *FrameModelTitle(int32_t cameraType)
{
    if (cameraType < 0 || cameraType >= CAMERA_TYPE_COUNT) return nullptr;
    return modelTitles[cameraType];
}

/* Fills a zeroed Camera_Info with the default camera of the camera type:
 * type 0 the eight-mark metric camera, any other the four-mark non-metric
 * one; one distortion pair of zeros. */
static int32_t defaultCameraFill(Camera_Info *camera, int32_t cameraType)
{
    int32_t metric = cameraType == CAMERA_TYPE_FRAME;
    const char *name = metric ? "Default Tolvik" : "Default Non-Metric";
    const char *description = metric ? "Default Tolvik Camera" : "Default Non-Metric Camera";
    const double *fiducials = metric ? metricFiducials : nonMetricFiducials;
    int32_t fiducialValues = metric ? 16 : 8;

    camera->CameraIndex = 0;
    camera->FocalLength = metric ? 153.23 : 35.0;
    camera->UseFieldAngle = 0;
    camera->CameraName.string = kstr_Duplicate(name);
    camera->Description.string = kstr_Duplicate(description);
    camera->Fiducials.values = (double *)kmsc_HeapMalloc(sizeof(double) * (size_t)fiducialValues);
    camera->Distortions.values = (double *)kmsc_HeapMalloc(sizeof(double) * 2);
    if (!camera->CameraName.string || !camera->Description.string || !camera->Fiducials.values ||
        !camera->Distortions.values)
        return 0;
    camera->CameraName.count = (int32_t)strlen(name) + 1;
    camera->Description.count = (int32_t)strlen(description) + 1;
    camera->Fiducials.count = fiducialValues;
    memcpy(camera->Fiducials.values, fiducials, sizeof(double) * (size_t)fiducialValues);
    camera->Distortions.count = 2;
    camera->Distortions.values[0] = 0.0;
    camera->Distortions.values[1] = 0.0;
    return 1;
}

/* A fresh temporary report file for the block unless it names one that
 * exists; the Warpinfo owns the name and removes the file with it. */
static void reportFileEnsure(Warpinfo *block)
{
    Kerr_ErrorReport *lerr = nullptr;
    if (block->Reportfile) {
        int32_t exists = kfio_FileExists(block->Reportfile, &lerr);
        kerr_DeleteErrorReportEx(&lerr);
        if (exists) return;
    }
    char *folder = kstr_GetEnv("TARVEX_TMPDIR");
    char *name = kfio_TempName(folder, "Tri_Result_", &lerr);
    kmsc_HeapFree(folder);
    kerr_DeleteErrorReportEx(&lerr);
    if (!name) return;
    kmsc_HeapFree(block->Reportfile);
    block->Reportfile = name;
}

extern "C" FrameModelInfo *ModelInfoCreate(int32_t cameraType, Warpinfo *block, Kerr_ErrorReport **err)
{
    KERR_CLEAR(err);
    Kerr_ErrorReport *lerr = nullptr;
    FrameModelInfo *m = (FrameModelInfo *)kmsc_HeapMalloc(sizeof *m);
    if (!m) return nullptr;
    memset(m, 0, sizeof *m);
    try {
        m->Title = kstr_Duplicate(FrameModelTitle(cameraType) ? FrameModelTitle(cameraType) : modelTitles[0]);
        m->CameraType = cameraType;

        m->FiducialCount = 0;
        m->FiducialRows = nullptr;
        m->CurrentFiducialRow = -1;
        m->MetresToXYUnits = 1.0;
        m->MetresToZUnits = 1.0;
        m->MeanElevation = 0.0;

        kpmg_GetColorPreference("rectora", "gcp_color", 0, 255, 0, m->GcpColor, &lerr);
        kerr_DeleteErrorReportEx(&lerr);

        m->Block = block;
        m->ImageCount = block ? block->ImageCount : 0;
        m->CurrentImage = block ? block->CurrentImage : 0;
        m->AutoMove = 1;
        m->CurrentCamera = 0;

        /* A camera list that cannot be made stays empty: the record is still
         * usable for every entry that needs no camera. */
        m->Cameras = (Camera_Info *)kmsc_HeapMalloc(sizeof(Camera_Info));
        if (m->Cameras) {
            memset(m->Cameras, 0, sizeof(Camera_Info));
            m->CameraCount = 1;
            if (!defaultCameraFill(m->Cameras, cameraType)) CameraInfoListFree(&m->CameraCount, &m->Cameras);
        }

        m->SelectMode = 1;
        m->RetainCreateTool = 0;
        m->LastImportedFrame = -1;
        m->ImportedFrameCapacity = 0;
        m->ProjectionTarget = 0;

        m->MaximumInterations = 10;
        m->ConvergenceValue = 0.001;
        m->ExtraParameters = 0;
        m->ParametersAreWeighted = FALSE;
        m->BlunderCheck = BLUNDER_NONE;
        m->AccuracyIsComputed = FALSE;
        m->ImageCoordinatesAreUsed = TRUE;
        m->ImageReportUnits = kstr_Duplicate("pixels");
        m->EarthCurvatureIsApplied = FALSE;
        m->UserCenter = 0;
        m->ImageStandardDeviation[0] = m->ImageStandardDeviation[1] = 0.33;
        m->GroundValueType = 0;
        for (int k = 0; k < 3; k++) m->GroundStandardDeviation[k] = 1.0;
        m->InteriorValueType = 0;
        for (int k = 0; k < 3; k++) m->InteriorStandardDeviation[k] = 0.01;
        m->ExteriorValueType = 0;
        for (int k = 0; k < 6; k++) m->ExteriorStandardDeviation[k] = k < 3 ? 10.0 : 0.1;
        m->Triangulation = nullptr;
        m->AutoMoveCapacity = 0;

        if (block) {
            reportFileEnsure(block);
            DialogRootEnsure(block, &lerr);
            kerr_DeleteErrorReportEx(&lerr);
        }

        GetModelGUI(m, &lerr);
        kerr_DeleteErrorReportEx(&lerr);
        InitFiducials(m, 0, &lerr);
        kerr_DeleteErrorReportEx(&lerr);
        return m;
    } MEMORY_FAILURE_CATCH(err, "Out of memory")
    /* a record half made is no model: what it holds goes with it */
    kerr_DeleteErrorReportEx(&lerr);
    ModelInfoFree(m);
    return nullptr;
}

#define FREE_FIELD(field)          \
    do {                           \
        kmsc_HeapFree(field);      \
        (field) = nullptr;         \
    } while (0)

extern "C" void ModelInfoFree(FrameModelInfo *m)
{
    Kerr_ErrorReport *lerr = nullptr;
    if (!m) return;
    CleanFiducials(m, &lerr);
    kerr_DeleteErrorReportEx(&lerr);

    FREE_FIELD(m->Title);
    FREE_FIELD(m->BlockProjectionParts);
    kpho_ImageLUTDelete(&m->FiducialLUT);
    FREE_FIELD(m->FiducialRows);
    m->FiducialCount = 0;

    CameraInfoListFree(&m->CameraCount, &m->Cameras);
    CameraInfoListFree(&m->EditCameraCount, &m->EditCameras);

    FREE_FIELD(m->AutoTieCoords);
    FREE_FIELD(m->UniqueTieIndex);

    FREE_FIELD(m->ImportFileName);
    ImportedFramesFree(m);
    FREE_FIELD(m->ImportProjectionParts);

    FREE_FIELD(m->ImageReportUnits);

    if (m->Triangulation) {
        TriangulationDataFree(m->Triangulation);
        m->Triangulation = nullptr;
    }

    FREE_FIELD(m->AutoMoveFilmX);
    FREE_FIELD(m->AutoMoveFilmY);
    FREE_FIELD(m->AutoMoveImageX);
    FREE_FIELD(m->AutoMoveImageY);

    AuxInfoFree(m);
    kprj_ProjectionFree(&m->AuxProjection);
    FREE_FIELD(m->TangentPlaneTransform);

    FREE_FIELD(m->FramePageName);
    DialogScriptRelease(m);
    kmsc_HeapFree(m);
}
