/*
 * The entry points of a test model plug-in, included by each plug-in source
 * after it has set its configuration:
 *   PLUGIN_TITLES      brace list of the titles it offers
 *   PLUGIN_PREFIX      token pasted before every entry name (may be empty)
 *   PLUGIN_TITLE_MODE  0 a good list, 1 a negative result, 2 a count of 0,
 *                      3 no title array
 *   OMIT_<entry>       leaves that entry out
 * Every entry call is recorded; tests read the log and steer the answers
 * through the PluginControl_ functions (found with dlsym on the library).
 *
 * Model transforms: image 0 has two sub-transforms, a "Polynomial" (the
 * affine kPluginAffine) and one of the plug-in's own kind, named after its
 * first title followed by " sensor", whose data is a heap int32 counter
 * (value 7). The plug-in defines that kind with the host before it hands
 * such data over, so the host can copy and free it. XFormEdit treats every
 * sub-transform's data as such a counter and adds 100.
 */
#include "blockkit/core/accessors.h"
#include "blockkit/core/loader.h"
#include "blockkit/core/tests/support/plugincall.h"
#include "host/hostcore/kfga_poly.h"
#include "host/hostcore/kmsc.h"
#include "host/hostcore/kstr.h"
#include "host/hostcore/kxfr.h"

#include <cstdio>
#include <cstring>
#include <string>
#include <vector>

#ifndef PLUGIN_TITLE_MODE
#define PLUGIN_TITLE_MODE 0
#endif
#define PLUGIN_PASTE2(a, b) a##b
#define PLUGIN_PASTE(a, b) PLUGIN_PASTE2(a, b)
#define ENTRY(name) PLUGIN_PASTE(PLUGIN_PREFIX, name)
#define EXPORT extern "C" __attribute__((visibility("default")))

struct TestModel {
    int32_t titleIndex;
    Warpinfo *warpinfo;
};

static std::vector<PluginCall> calls;
static int32_t resultBase = 1000;
static std::string acceptedXForm;
static int32_t replaceOnEdit = 0;   /* XFormEdit replaces the data instead of editing it */
static int32_t undefinedKindXForm = 0; /* ModelXFormGet names a sub-transform of no kind */
static int32_t undefinedKindData = 0;  /* the data handed out under that name (not the host's to free) */
static const double kPluginAffine[6] = {5.0, 2.0, 0.5, -3.0, 0.25, 1.5}; /* a0 a1 a2 b0 b1 b2 */

/* Logs a call. A call the log finds no room for (a test failing
 * allocations) is kept aside, not logged, so that the entry goes on. */
static PluginCall &record(const char *entry, void *model)
{
    static PluginCall unlogged;
    PluginCall c;
    memset(&c, 0, sizeof c);
    strncpy(c.entry, entry, sizeof c.entry - 1);
    c.model = model;
    try {
        calls.push_back(c);
    } catch (...) {
        unlogged = c;
        return unlogged;
    }
    return calls.back();
}

EXPORT const PluginCall *PluginControl_Calls(int32_t *count)
{
    *count = (int32_t)calls.size();
    return calls.data();
}
EXPORT void PluginControl_Reset(void) { calls.clear(); }
EXPORT void PluginControl_SetResultBase(int32_t base) { resultBase = base; }
EXPORT void PluginControl_AcceptXForm(const char *name) { acceptedXForm = name ? name : ""; }
EXPORT void PluginControl_ReplaceOnEdit(int32_t on) { replaceOnEdit = on; }
EXPORT void PluginControl_UndefinedKindXForm(int32_t on) { undefinedKindXForm = on; }

/* The plug-in's own sub-transform kind: a heap int32 counter. */
static void *counterCopy(const void *data, Kerr_ErrorReport **err)
{
    KERR_CLEAR(err);
    int32_t *copy = (int32_t *)kmsc_HeapMalloc(sizeof *copy);
    if (!copy) {
        KERR_RAISE(err, 2, nullptr, "Out of memory for a counter");
        return nullptr;
    }
    *copy = *(const int32_t *)data;
    return copy;
}
static void counterFree(void *data) { kmsc_HeapFree(data); }
static int32_t counterSame(const void *a, const void *b) { return *(const int32_t *)a == *(const int32_t *)b; }

/* (a fixed buffer: the plug-in's entries allocate nothing of the C++
 * library but their call log, so that a test failing those allocations
 * reaches the caller's own) */
static const char *sensorKindName()
{
    static const char *const offered[] = PLUGIN_TITLES;
    static char name[128];
    if (!name[0]) snprintf(name, sizeof name, "%s sensor", offered[0]);
    return name;
}

EXPORT const char *PluginControl_SensorKindName(void) { return sensorKindName(); }

/* Defines the sensor kind (again: the host accepts the same functions). */
static bool defineSensorKind(void)
{
    Kxfr_SubXFormKind kind = {counterCopy, counterFree, nullptr, nullptr, counterSame};
    Kerr_ErrorReport *err = nullptr;
    kxfr_SubXFormKindDefine(sensorKindName(), &kind, &err);
    bool ok = err == nullptr;
    kerr_DeleteErrorReportEx(&err);
    return ok;
}

static Kfga_Polynomial *pluginPolynomial(void)
{
    Kerr_ErrorReport *err = nullptr;
    Kfga_Polynomial *p = kfga_BasePolynomialCreate(1, 2, 2, KPIX_F64, &err);
    kerr_DeleteErrorReportEx(&err);
    if (!p) return nullptr;
    double *c = (double *)p->Coefficients->data; /* row 0 (a1, a2), row 1 (b1, b2) */
    double *k = (double *)p->Constants->data;    /* a0, b0 */
    c[0] = kPluginAffine[1];
    c[1] = kPluginAffine[2];
    c[2] = kPluginAffine[4];
    c[3] = kPluginAffine[5];
    k[0] = kPluginAffine[0];
    k[1] = kPluginAffine[3];
    return p;
}

#ifndef OMIT_InstanceTitleListGet
EXPORT int32_t ENTRY(InstanceTitleListGet)(int32_t *count, char ***titles)
{
    static const char *const offered[] = PLUGIN_TITLES;
    int32_t n = (int32_t)(sizeof offered / sizeof offered[0]);
    if (PLUGIN_TITLE_MODE == 1) return -1;
    if (PLUGIN_TITLE_MODE == 3) {
        *count = n;
        *titles = nullptr;
        return 0;
    }
    char **list = (char **)kmsc_HeapMalloc(sizeof(char *) * (size_t)n);
    if (!list) return -1;
    for (int32_t i = 0; i < n; i++) {
        list[i] = kstr_Duplicate(offered[i]);
        if (!list[i]) {
            for (int32_t k = 0; k < i; k++) kmsc_HeapFree(list[k]);
            kmsc_HeapFree(list);
            return -1;
        }
    }
    *titles = list;
    *count = PLUGIN_TITLE_MODE == 2 ? 0 : n;
    if (PLUGIN_TITLE_MODE == 2) {
        for (int32_t i = 0; i < n; i++) kmsc_HeapFree(list[i]);
    }
    return 0;
}
#endif

#ifndef OMIT_IsFileAppropriate
EXPORT void ENTRY(IsFileAppropriate)(void) { record("IsFileAppropriate", nullptr); }
#endif

#ifndef OMIT_ModelCreate
EXPORT void *ENTRY(ModelCreate)(int32_t titleIndex, Warpinfo *warpinfo)
{
    static const char *const offered[] = PLUGIN_TITLES;
    PluginCall &c = record("ModelCreate", nullptr);
    c.ints[0] = titleIndex;
    c.pointers[0] = warpinfo;
    if (strcmp(offered[titleIndex], "Failing Model") == 0) return nullptr;
    TestModel *m = (TestModel *)kmsc_HeapMalloc(sizeof *m);
    m->titleIndex = titleIndex;
    m->warpinfo = warpinfo;
    return m;
}
#endif

#ifndef OMIT_ModelDestroy
EXPORT void ENTRY(ModelDestroy)(void *model)
{
    record("ModelDestroy", model);
    kmsc_HeapFree(model);
}
#endif

#define ACTION_ENTRY(name) \
    EXPORT void ENTRY(name)(void *model) { record(#name, model); }
#define QUERY_ENTRY(name, slot)                 \
    EXPORT int32_t ENTRY(name)(void *model)     \
    {                                           \
        record(#name, model);                   \
        return resultBase + (slot);             \
    }

#ifndef OMIT_ModelPropertiesDisplay
ACTION_ENTRY(ModelPropertiesDisplay)
#endif
#ifndef OMIT_TriPropertiesDisplay
ACTION_ENTRY(TriPropertiesDisplay)
#endif
#ifndef OMIT_BlockPropertiesDisplay
ACTION_ENTRY(BlockPropertiesDisplay)
#endif
#ifndef OMIT_ComputeAutoTie
ACTION_ENTRY(ComputeAutoTie)
#endif
#ifndef OMIT_RunTriangulation
ACTION_ENTRY(RunTriangulation)
#endif
#ifndef OMIT_ModelPropertiesRemove
ACTION_ENTRY(ModelPropertiesRemove)
#endif
#ifndef OMIT_ModelReset
ACTION_ENTRY(ModelReset)
#endif
#ifndef OMIT_ModelElevationUpdate
ACTION_ENTRY(ModelElevationUpdate)
#endif
#ifndef OMIT_ModelSolve
EXPORT void ENTRY(ModelSolve)(void) { record("ModelSolve", nullptr); }
#endif

#ifndef OMIT_ModelSolutionDelete
/* Frees the image's FrameInfo, as a real plug-in does. */
EXPORT void ENTRY(ModelSolutionDelete)(void *model, int32_t imageIndex)
{
    PluginCall &c = record("ModelSolutionDelete", model);
    c.ints[0] = imageIndex;
    Warpinfo *w = model ? ((TestModel *)model)->warpinfo : nullptr;
    c.imageStillListed = kbgm_ImageGet(w, imageIndex) != nullptr;
    c.pointers[0] = kbgm_ModelGet(w, imageIndex);
    c.pointers[1] = kbgm_InputfilenameGet(w, imageIndex);
    kmsc_HeapFree(kbgm_ModelGet(w, imageIndex));
    kbgm_ModelSet(w, imageIndex, nullptr);
}
#endif

#ifndef OMIT_ModelErrorDisplay
QUERY_ENTRY(ModelErrorDisplay, 15)
#endif
#ifndef OMIT_ModelErrorRemove
QUERY_ENTRY(ModelErrorRemove, 16)
#endif

#ifndef OMIT_ModelXFormGet
/* Image 0 has two sub-transforms (see the head of this file); other images
 * have none. Records the preset pointers and the arrays it hands over. */
EXPORT int32_t ENTRY(ModelXFormGet)(void *model, int32_t imageIndex, char ***names, void ***transforms)
{
    PluginCall &c = record("ModelXFormGet", model);
    c.ints[0] = imageIndex;
    c.pointers[0] = *names;
    c.pointers[1] = *transforms;
    if (imageIndex != 0) return 0;
    if (!defineSensorKind()) return 0;
    char **n = (char **)kmsc_HeapMalloc(2 * sizeof(char *));
    void **d = (void **)kmsc_HeapMalloc(2 * sizeof(void *));
    int32_t *counter = (int32_t *)kmsc_HeapMalloc(sizeof(int32_t));
    if (n) n[0] = n[1] = nullptr;
    if (d) d[0] = d[1] = nullptr;
    if (!n || !d || !counter) goto failed;
    *counter = 7;
    n[0] = kstr_Duplicate(KXFR_POLYNOMIAL_NAME);
    n[1] = kstr_Duplicate(undefinedKindXForm ? "Undefined kind" : sensorKindName());
    d[0] = pluginPolynomial();
    d[1] = undefinedKindXForm ? (void *)&undefinedKindData : (void *)counter;
    if (undefinedKindXForm) kmsc_HeapFree(counter);
    counter = nullptr;
    if (!n[0] || !n[1] || !d[0]) goto failed;
    *names = n;
    *transforms = d;
    c.pointers[2] = n;
    c.pointers[3] = d;
    return 2;

failed:
    if (n) {
        kmsc_HeapFree(n[0]);
        kmsc_HeapFree(n[1]);
    }
    if (d) {
        kfga_PolynomialPrivateDelete((Kfga_Polynomial *)d[0], nullptr);
        if (d[1] != (void *)&undefinedKindData) kmsc_HeapFree(d[1]);
    }
    kmsc_HeapFree(n);
    kmsc_HeapFree(d);
    kmsc_HeapFree(counter);
    return 0;
}
#endif

#ifndef OMIT_ModelExternalGet
/* Image 0 has six values 1 .. 6; other images none. */
EXPORT void ENTRY(ModelExternalGet)(void *model, int32_t imageIndex, double **values, int32_t *count)
{
    PluginCall &c = record("ModelExternalGet", model);
    c.ints[0] = imageIndex;
    c.pointers[0] = *values;
    if (imageIndex != 0) {
        *count = 0;
        return;
    }
    *values = (double *)kmsc_HeapMalloc(6 * sizeof(double));
    for (int i = 0; i < 6; i++) (*values)[i] = i + 1;
    *count = 6;
}
#endif

#ifndef OMIT_XFormIsEditable
EXPORT int32_t ENTRY(XFormIsEditable)(const char *name, void *data)
{
    PluginCall &c = record("XFormIsEditable", nullptr);
    c.pointers[0] = name;
    if (name) strncpy(c.name, name, sizeof c.name - 1);
    c.pointers[1] = data;
    return !acceptedXForm.empty() && name && acceptedXForm == name;
}
#endif

#ifndef OMIT_XFormEdit
/* Sub-transform data are heap int32 counters: an edit adds 100, in place or
 * (when told to) by replacing the data with a new counter and freeing the
 * old one, as the contract allows. Records the value it found. */
EXPORT int32_t ENTRY(XFormEdit)(const char *name, void **data)
{
    PluginCall &c = record("XFormEdit", nullptr);
    c.pointers[0] = name;
    if (name) strncpy(c.name, name, sizeof c.name - 1);
    c.pointers[1] = *data;
    int32_t *counter = (int32_t *)*data;
    c.ints[0] = *counter;
    if (replaceOnEdit) {
        int32_t *fresh = (int32_t *)kmsc_HeapMalloc(sizeof *fresh);
        if (!fresh) return 1;
        *fresh = *counter + 100;
        kmsc_HeapFree(counter);
        *data = fresh;
        c.pointers[2] = fresh;
    } else {
        *counter += 100;
    }
    return 0;
}
#endif

#ifndef OMIT_ModelSensorConvertToMIF
EXPORT void *ENTRY(ModelSensorConvertToMIF)(void *model, Kmif_Design **design, int32_t *size)
{
    record("ModelSensorConvertToMIF", model);
    return nullptr;
}
#endif
#ifndef OMIT_ModelSensorConvertFromMIF
EXPORT void *ENTRY(ModelSensorConvertFromMIF)(int32_t titleIndex, void *model, Warpinfo *w, Kmif_Design *design,
                                              const void *buffer)
{
    record("ModelSensorConvertFromMIF", model);
    return model;
}
#endif
#ifndef OMIT_ModelConvertToMIF
EXPORT void *ENTRY(ModelConvertToMIF)(void *model, int32_t imageIndex, Kmif_Design **design, int32_t *size)
{
    record("ModelConvertToMIF", model);
    return nullptr;
}
#endif
#ifndef OMIT_ModelConvertFromMIF
EXPORT void *ENTRY(ModelConvertFromMIF)(int32_t titleIndex, void *model, Warpinfo *w, Kmif_Design *design,
                                        const void *buffer)
{
    record("ModelConvertFromMIF", model);
    return model;
}
#endif

#ifndef OMIT_ModelSupportsAutoCompute
QUERY_ENTRY(ModelSupportsAutoCompute, 25)
#endif
#ifndef OMIT_ModelSupportsForwardPredict
QUERY_ENTRY(ModelSupportsForwardPredict, 26)
#endif
#ifndef OMIT_ModelSupportsReversePredict
QUERY_ENTRY(ModelSupportsReversePredict, 27)
#endif
#ifndef OMIT_ModelIsInvertable
QUERY_ENTRY(ModelIsInvertable, 28)
#endif
#ifndef OMIT_ModelSupportsGCPs
QUERY_ENTRY(ModelSupportsGCPs, 29)
#endif
#ifndef OMIT_ModelNeedsElevation
QUERY_ENTRY(ModelNeedsElevation, 30)
#endif
#ifndef OMIT_ModelNeedsReferenceProjection
QUERY_ENTRY(ModelNeedsReferenceProjection, 31)
#endif
#ifndef OMIT_ModelIsFileBased
QUERY_ENTRY(ModelIsFileBased, 32)
#endif

#ifndef OMIT_ModelExternalAssignParms
EXPORT void ENTRY(ModelExternalAssignParms)(void *model, int32_t rotationType, int32_t directionType,
                                            double averageFlyHeight, double focal0, double xp0, double yp0,
                                            double focal1, double xp1, double yp1, const char *imageName0,
                                            int32_t affineIsPixelToFilm0, const double *affine0,
                                            const double *exterior0, const char *imageName1,
                                            int32_t affineIsPixelToFilm1, const double *affine1,
                                            const double *exterior1, int32_t flyHeightValid)
{
    PluginCall &c = record("ModelExternalAssignParms", model);
    c.ints[0] = rotationType;
    c.ints[1] = directionType;
    c.ints[2] = affineIsPixelToFilm0;
    c.ints[3] = affineIsPixelToFilm1;
    c.ints[4] = flyHeightValid;
    double d[7] = {averageFlyHeight, focal0, xp0, yp0, focal1, xp1, yp1};
    memcpy(c.doubles, d, sizeof d);
    c.pointers[0] = imageName0;
    c.pointers[1] = affine0;
    c.pointers[2] = exterior0;
    c.pointers[3] = imageName1;
    c.pointers[4] = affine1;
    c.pointers[5] = exterior1;
}
#endif

#ifndef OMIT_FileToObject
EXPORT int32_t ENTRY(FileToObject)(void *model, int32_t a, int32_t b, int32_t n, const double *pa, const double *pb,
                                   double *ground, int32_t toMap)
{
    PluginCall &c = record("FileToObject", model);
    c.ints[0] = a;
    c.ints[1] = b;
    c.ints[2] = n;
    c.ints[3] = toMap;
    c.pointers[0] = pa;
    c.pointers[1] = pb;
    c.pointers[2] = ground;
    return resultBase + 34;
}
#endif
#ifndef OMIT_FileAndZToObjectXY
EXPORT int32_t ENTRY(FileAndZToObjectXY)(void *model, int32_t image, int32_t n, const double *pixels, double *z,
                                         double *groundXY, int32_t toMap)
{
    PluginCall &c = record("FileAndZToObjectXY", model);
    c.ints[0] = image;
    c.ints[1] = n;
    c.ints[2] = toMap;
    c.pointers[0] = pixels;
    c.pointers[1] = z;
    c.pointers[2] = groundXY;
    return resultBase + 35;
}
#endif
#ifndef OMIT_ObjectToFile
EXPORT int32_t ENTRY(ObjectToFile)(void *model, int32_t image, int32_t n, double *groundXYZ, double *pixels,
                                   int32_t toMap)
{
    PluginCall &c = record("ObjectToFile", model);
    c.ints[0] = image;
    c.ints[1] = n;
    c.ints[2] = toMap;
    c.pointers[0] = groundXYZ;
    c.pointers[1] = pixels;
    return resultBase + 36;
}
#endif
#ifndef OMIT_ModelAuxInfoUpdate
QUERY_ENTRY(ModelAuxInfoUpdate, 37)
#endif
#ifndef OMIT_PairOpenGLModelViewMatrixGet
EXPORT int32_t ENTRY(PairOpenGLModelViewMatrixGet)(void *model, int32_t left, int32_t right, double *l16, double *r16)
{
    PluginCall &c = record("PairOpenGLModelViewMatrixGet", model);
    c.ints[0] = left;
    c.ints[1] = right;
    c.pointers[0] = l16;
    c.pointers[1] = r16;
    return resultBase + 38;
}
#endif
#ifndef OMIT_PairEpipolarMatrixGet
EXPORT int32_t ENTRY(PairEpipolarMatrixGet)(void *model, int32_t left, int32_t right, double *out10)
{
    PluginCall &c = record("PairEpipolarMatrixGet", model);
    c.ints[0] = left;
    c.ints[1] = right;
    c.pointers[0] = out10;
    return resultBase + 39;
}
#endif
#ifndef OMIT_MeanElevationGet
EXPORT int32_t ENTRY(MeanElevationGet)(void *model, int32_t image, double *out)
{
    PluginCall &c = record("MeanElevationGet", model);
    c.ints[0] = image;
    c.pointers[0] = out;
    *out = 123.5;
    return resultBase + 40;
}
#endif
#ifndef OMIT_EstimateFrameCenter
EXPORT int32_t ENTRY(EstimateFrameCenter)(void *model, int32_t image, double a, double b, double *out3,
                                          int32_t useInitial)
{
    PluginCall &c = record("EstimateFrameCenter", model);
    c.ints[0] = image;
    c.ints[1] = useInitial;
    c.doubles[0] = a;
    c.doubles[1] = b;
    c.pointers[0] = out3;
    return resultBase + 41;
}
#endif
#ifndef OMIT_ExternalSetup
EXPORT int32_t ENTRY(ExternalSetup)(void *model, ExternalSetupData *setup)
{
    PluginCall &c = record("ExternalSetup", model);
    c.pointers[0] = setup;
    return resultBase + 42;
}
#endif
#ifndef OMIT_ExternalFrameAdd
EXPORT int32_t ENTRY(ExternalFrameAdd)(void *model, ExternalFrameData *frame, int32_t imageId)
{
    PluginCall &c = record("ExternalFrameAdd", model);
    c.pointers[0] = frame;
    c.ints[0] = imageId;
    return resultBase + 43;
}
#endif
