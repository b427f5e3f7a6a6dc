// Test plug-in "File Model": a model with a small sensor object (design
// "Test_Sensor") and a small per-image object (design "Test_Frame"), so that
// a block file is written and read with plug-in objects; images of a plain
// shifted-grid geometry (filemodel.h) for the pair tie-point estimate; and
// ExternalSetup / ExternalFrameAdd / ModelExternalAssignParms that build the
// images of a block made in code. Other entries come from plugin_entries.h.
#define PLUGIN_TITLES {"File Model"}
#define PLUGIN_PREFIX
#define OMIT_ModelCreate
#define OMIT_ModelDestroy
#define OMIT_ModelSolutionDelete
#define OMIT_ModelSensorConvertToMIF
#define OMIT_ModelSensorConvertFromMIF
#define OMIT_ModelConvertToMIF
#define OMIT_ModelConvertFromMIF
#define OMIT_ModelExternalAssignParms
#define OMIT_FileAndZToObjectXY
#define OMIT_ObjectToFile
#define OMIT_MeanElevationGet
#define OMIT_ExternalSetup
#define OMIT_ExternalFrameAdd
#include "blockkit/core/tests/plugins/plugin_entries.h"
#include "blockkit/core/tests/plugins/filemodel.h"
#include "host/hostcore/kmif.h"

#include <cmath>

// Acts as a small but working sensor model whose results tests can predict and whose failures they
// can switch on. One FileModel holds the sensor object and the Warpinfo. Images enter that
// Warpinfo through addImage, whether read from a file or built in code, and each carries a
// heap-allocated TestFrameInfo that the geometric entries later read. Writing goes through toMIF,
// and reading first compares the file's design with the plug-in's own. The entries log their calls
// with record, and the static switches here apply to every model at once.
static int32_t failSensorToMIF = 0;  /* ModelSensorConvertToMIF gives no buffer */
// The default -1 matches no image index, so nothing fails until a test picks one.
static int32_t failFrameToMIF = -1;  /* ModelConvertToMIF gives no buffer for this image */
static int32_t noAnswers = 0;        /* geometric entries cannot answer (and scribble NaN) */
// Counts successful creations minus destructions of non-null models, so it returns to its earlier
// value when every model has been destroyed.
static int32_t liveModels = 0;

// The switches keep their value until they are set again, even across models. Passing 0, -1 and 0
// to these three restores normal behaviour.
EXPORT void PluginControl_FailSensorToMIF(int32_t on) { failSensorToMIF = on; }
EXPORT void PluginControl_FailFrameToMIF(int32_t index) { failFrameToMIF = index; }
EXPORT void PluginControl_NoAnswers(int32_t on) { noAnswers = on; }
EXPORT int32_t PluginControl_LiveModels(void) { return liveModels; }

/* The plug-in's own dictionary with its two designs, made once. */
static Kmif_Dictionary *ownDictionary(void)
{
    static Kmif_Dictionary *dict = nullptr;
    // The dictionary is kept for later calls, and the designs found in it are shared, so callers
    // must not free them.
    if (dict) return dict;
    Kerr_ErrorReport *err = nullptr;
    dict = kmif_DictionaryCreate(&err);
    // The items are type and name pairs closed by KMIF_END. They have to describe the fields of
    // TestSensor in order, because the struct itself is handed to the converter together with this
    // design.
    kmif_DesignCreate(dict, "Test_Sensor", &err, KMIF_INT32, "Version", KMIF_DOUBLE, "Scale", KMIF_STRING, "Label",
                      KMIF_DOUBLE, "FlyHeight", KMIF_INT32, "RotationType", KMIF_END);
    // The same rule ties this list to TestFrame: a field added to the struct needs its item here
    // at the same position.
    kmif_DesignCreate(dict, "Test_Frame", &err, KMIF_INT32, "id", KMIF_STRING, "ImageName", KMIF_INT32,
                      "PyramidExist", KMIF_INT32, "ImageColumns", KMIF_INT32, "ImageRows", KMIF_DOUBLE, "OriginX",
                      KMIF_DOUBLE, "OriginY", KMIF_DOUBLE, "Gsd", KMIF_DOUBLE, "MeanElevation", KMIF_DOUBLE,
                      "ZShiftX", KMIF_DOUBLE, "ZShiftY", KMIF_END);
    kerr_DeleteErrorReportEx(&err);
    return dict;
}

// Returns the dictionary's own design, not a copy. Code that passes a design on to a caller has to
// copy it first, as toMIF does.
static Kmif_Design *ownDesign(const char *name)
{
    Kerr_ErrorReport *err = nullptr;
    Kmif_Design *d = kmif_FindDesignByName(ownDictionary(), name, &err);
    kerr_DeleteErrorReportEx(&err);
    return d;
}

/* A design read from a file is only decoded when it is item for item ours. */
static bool sameDesign(const Kmif_Design *file, const Kmif_Design *ours)
{
    if (!file || !ours || strcmp(kmif_DesignName(file), kmif_DesignName(ours)) != 0) return false;
    int32_t n = kmif_DesignItemCount(ours);
    // Equal counts make each index below valid in both designs. Equal object sizes matter because
    // the readers decode into a local struct of our size, which a larger object would overrun.
    if (kmif_DesignItemCount(file) != n || kmif_DesignObjectBytes(file) != kmif_DesignObjectBytes(ours)) return false;
    for (int32_t i = 0; i < n; i++) {
        // Items are compared by position, so the same names in another order are refused.
        if (strcmp(kmif_DesignItemName(file, i), kmif_DesignItemName(ours, i)) != 0) return false;
        if (kmif_DesignItemType(file, i) != kmif_DesignItemType(ours, i)) return false;
    }
    return true;
}

/* The MIF form of an object of one of the plug-in's designs. */
static void *toMIF(const void *object, const char *designName, Kmif_Design **design, int32_t *size)
{
    Kerr_ErrorReport *err = nullptr;
    Kmif_Design *own = ownDesign(designName);
    // The size is asked for this particular object, and a result of 0 or less means there is
    // nothing to allocate.
    int32_t bytes = kmif_ObjectSize(object, own, &err);
    void *buffer = bytes > 0 ? kmsc_HeapMalloc((size_t)bytes) : nullptr;
    // Any byte count other than the one asked for is treated as a failure, and the buffer is
    // dropped.
    if (buffer && kmif_ConvertToMIF(bytes, object, own, buffer, &err) != bytes) {
        kmsc_HeapFree(buffer);
        buffer = nullptr;
    }
    // The caller gets a copy, so the cached dictionary keeps its own design. On failure before
    // this point *design is not written, which is why the entries set it to null first.
    if (buffer) *design = kmif_DesignCopy(own, &err);
    // A buffer without its design could not be decoded, so the result is both or neither.
    if (buffer && !*design) {
        kmsc_HeapFree(buffer);
        buffer = nullptr;
    }
    kerr_DeleteErrorReportEx(&err);
    *size = buffer ? bytes : 0;
    return buffer;
}

EXPORT void *ModelCreate(int32_t titleIndex, Warpinfo *warpinfo)
{
    PluginCall &c = record("ModelCreate", nullptr);
    c.ints[0] = titleIndex;
    c.pointers[0] = warpinfo;
    FileModel *m = (FileModel *)kmsc_HeapMalloc(sizeof *m);
    if (!m) return nullptr;
    // Zeroing leaves Label.string null until a file supplies one, so later code can tell the free
    // apart from a stray pointer.
    memset(m, 0, sizeof *m);
    m->warpinfo = warpinfo;
    m->sensor.Version = 1;
    m->sensor.Scale = 1.0;
    liveModels++;
    // Registers the model with the Warpinfo once its fields are filled in.
    kbgm_ModelInfoSet(warpinfo, m);
    return m;
}

// Frees the model and its label only. The frame infos belong to the images and are freed one by
// one in ModelSolutionDelete.
EXPORT void ModelDestroy(void *model)
{
    record("ModelDestroy", model);
    FileModel *m = (FileModel *)model;
    if (!m) return;
    kmsc_HeapFree(m->sensor.Label.string);
    kmsc_HeapFree(m);
    liveModels--;
}

EXPORT void ModelSolutionDelete(void *model, int32_t imageIndex)
{
    PluginCall &c = record("ModelSolutionDelete", model);
    c.ints[0] = imageIndex;
    Warpinfo *w = model ? ((FileModel *)model)->warpinfo : nullptr;
    // Noted before anything is freed, so a test can check whether the solution was deleted while
    // its image was still in the list.
    c.imageStillListed = kbgm_ImageGet(w, imageIndex) != nullptr;
    kmsc_HeapFree(kbgm_ModelGet(w, imageIndex));
    // Clearing the pointer after the free keeps a later lookup or a second delete from reaching
    // released memory.
    kbgm_ModelSet(w, imageIndex, nullptr);
}

EXPORT void *ModelSensorConvertToMIF(void *model, Kmif_Design **design, int32_t *size)
{
    record("ModelSensorConvertToMIF", model);
    *design = nullptr;
    *size = 0;
    // Design and size are already cleared here, so a forced failure looks the same to the caller
    // as a real one.
    if (failSensorToMIF || !model) return nullptr;
    return toMIF(&((FileModel *)model)->sensor, "Test_Sensor", design, size);
}

EXPORT void *ModelSensorConvertFromMIF(int32_t titleIndex, void *model, Warpinfo *w, Kmif_Design *design,
                                       const void *buffer)
{
    PluginCall &c = record("ModelSensorConvertFromMIF", model);
    c.ints[0] = titleIndex;
    c.pointers[0] = w;
    FileModel *m = (FileModel *)model;
    if (!m || !sameDesign(design, ownDesign("Test_Sensor"))) return nullptr;
    // Decoding goes into a local, so a failed conversion leaves the model's present sensor
    // untouched.
    TestSensor s;
    memset(&s, 0, sizeof s);
    Kerr_ErrorReport *err = nullptr;
    int32_t ok = kmif_ConvertToHost(0, buffer, design, &s, &err);
    kerr_DeleteErrorReportEx(&err);
    if (!ok) return nullptr;
    // The old label must go before the assignment overwrites its only pointer. The decoded label
    // then belongs to the model, and ModelDestroy frees it.
    kmsc_HeapFree(m->sensor.Label.string);
    m->sensor = s;
    return m;
}

EXPORT void *ModelConvertToMIF(void *model, int32_t imageIndex, Kmif_Design **design, int32_t *size)
{
    PluginCall &c = record("ModelConvertToMIF", model);
    c.ints[0] = imageIndex;
    *design = nullptr;
    *size = 0;
    FileModel *m = (FileModel *)model;
    Image_data *im = m ? kbgm_ImageGet(m->warpinfo, imageIndex) : nullptr;
    if (!im || imageIndex == failFrameToMIF) return nullptr;
    TestFrame f;
    memset(&f, 0, sizeof f);
    f.id = im->id;
    // The string is borrowed from the image, so f must not be freed after the conversion.
    f.ImageName = im->ImageName;
    f.PyramidExist = im->PyramidExist;
    f.ImageColumns = im->ImageColumns;
    f.ImageRows = im->ImageRows;
    // An image without frame info is still written, with its six geometry values left at zero.
    if (const TestFrameInfo *fi = (const TestFrameInfo *)im->FrameInfo) {
        f.OriginX = fi->OriginX;
        f.OriginY = fi->OriginY;
        f.Gsd = fi->Gsd;
        f.MeanElevation = fi->MeanElevation;
        f.ZShiftX = fi->ZShiftX;
        f.ZShiftY = fi->ZShiftY;
    }
    return toMIF(&f, "Test_Frame", design, size);
}

/* Lists a new image with its frame info; the Warpinfo's count is the
 * caller's to raise. */
static Image_data *addImage(Warpinfo *w, const char *name, int32_t id, int32_t columns, int32_t rows,
                            const TestFrameInfo &geometry, int32_t pyramids)
{
    Image_data *im = kbgm_BlockImageCreate(name, id, nullptr);
    TestFrameInfo *fi = (TestFrameInfo *)kmsc_HeapMalloc(sizeof *fi);
    // Either allocation may have failed, so both are released. The name goes first because it is
    // reached through the image.
    if (!im || !fi) {
        if (im) kmsc_HeapFree(im->ImageName.string);
        kmsc_HeapFree(im);
        kmsc_HeapFree(fi);
        return nullptr;
    }
    *fi = geometry;
    // The geometry is a heap copy because callers pass a local, and because ModelSolutionDelete
    // frees it with kmsc_HeapFree.
    im->FrameInfo = fi;
    im->ImageColumns = columns;
    im->ImageRows = rows;
    im->PyramidExist = pyramids;
    kbgm_ImageSet(w, im);
    return im;
}

EXPORT void *ModelConvertFromMIF(int32_t titleIndex, void *model, Warpinfo *w, Kmif_Design *design,
                                 const void *buffer)
{
    PluginCall &c = record("ModelConvertFromMIF", model);
    c.ints[0] = titleIndex;
    c.pointers[0] = w;
    if (!model || !sameDesign(design, ownDesign("Test_Frame"))) return nullptr;
    TestFrame f;
    memset(&f, 0, sizeof f);
    Kerr_ErrorReport *err = nullptr;
    int32_t ok = kmif_ConvertToHost(0, buffer, design, &f, &err);
    kerr_DeleteErrorReportEx(&err);
    if (!ok) return nullptr;
    // The initialiser is positional, so its order must follow the fields of TestFrameInfo, here
    // and in the two entries that build images in code.
    TestFrameInfo g = {f.OriginX, f.OriginY, f.Gsd, f.MeanElevation, f.ZShiftX, f.ZShiftY};
    // ImageCount is not raised here, unlike in ExternalFrameAdd and ModelExternalAssignParms.
    Image_data *im = addImage(w, f.ImageName.string, f.id, f.ImageColumns, f.ImageRows, g, f.PyramidExist);
    // The decoded name is released only after addImage has read it, whether or not the image was
    // made.
    kmsc_HeapFree(f.ImageName.string);
    return im ? model : nullptr;
}

EXPORT int32_t ExternalSetup(void *model, ExternalSetupData *setup)
{
    PluginCall &c = record("ExternalSetup", model);
    c.pointers[0] = setup;
    FileModel *m = (FileModel *)model;
    if (!m || !setup) return 0;
    // Keeps the whole setup for tests to inspect. The two values copied into the sensor below are
    // also what ModelSensorConvertToMIF writes out.
    m->setup = *setup;
    m->setupCalls++;
    m->sensor.FlyHeight = setup->AverageFlyHeight;
    m->sensor.RotationType = setup->RotationType;
    return 1;
}

EXPORT int32_t ExternalFrameAdd(void *model, ExternalFrameData *frame, int32_t imageId)
{
    PluginCall &c = record("ExternalFrameAdd", model);
    c.pointers[0] = frame;
    c.ints[0] = imageId;
    FileModel *m = (FileModel *)model;
    if (!m || !frame) return 0;
    // The orientation fields are reused for the grid: Exterior 0 and 1 are the origin, 2 the mean
    // elevation, 3 and 4 the Z shifts, and Affine 1 the Gsd. The principal point carries columns
    // and rows, so a fraction is cut off and 640.9 gives 640.
    TestFrameInfo g = {frame->Exterior[0], frame->Exterior[1], frame->Affine[1],
                       frame->Exterior[2], frame->Exterior[3], frame->Exterior[4]};
    if (!addImage(m->warpinfo, frame->ImageFileName, imageId, (int32_t)frame->XPrincipal,
                  (int32_t)frame->YPrincipal, g, FALSE))
        return 0;
    // Raised only once the image is listed, so a failed add leaves the count as it was.
    m->warpinfo->ImageCount++;
    return 1;
}

/* Two images, ids 0 and 1, from the same reading of the values as
 * ExternalFrameAdd (xp, yp: columns, rows; affine[1]: Gsd). */
EXPORT void ModelExternalAssignParms(void *model, int32_t rotationType, int32_t directionType,
                                     double averageFlyHeight, double focal0, double xp0, double yp0, double focal1,
                                     double xp1, double yp1, const char *imageName0, int32_t affineIsPixelToFilm0,
                                     const double *affine0, const double *exterior0, const char *imageName1,
                                     int32_t affineIsPixelToFilm1, const double *affine1, const double *exterior1,
                                     int32_t flyHeightValid)
{
    PluginCall &c = record("ModelExternalAssignParms", model);
    c.ints[0] = rotationType;
    c.ints[1] = directionType;
    c.ints[4] = flyHeightValid;
    // The fly height, focal lengths, rotation and direction are only logged. Unlike ExternalSetup,
    // this entry does not change the sensor.
    c.doubles[0] = averageFlyHeight;
    c.doubles[1] = focal0;
    c.doubles[4] = focal1;
    c.ints[2] = affineIsPixelToFilm0;
    c.ints[3] = affineIsPixelToFilm1;
    FileModel *m = (FileModel *)model;
    if (!m) return;
    const char *names[2] = {imageName0, imageName1};
    const double *affines[2] = {affine0, affine1};
    const double *exteriors[2] = {exterior0, exterior1};
    double sizes[2][2] = {{xp0, yp0}, {xp1, yp1}};
    for (int i = 0; i < 2; i++) {
        const double *e = exteriors[i];
        // Exterior entries 0 to 4 and affine entry 1 are read without a check, so both images need
        // valid arrays.
        TestFrameInfo g = {e[0], e[1], affines[i][1], e[2], e[3], e[4]};
        // With no return value, a failed image shows only in the count, and the second image is
        // tried even if the first failed.
        if (addImage(m->warpinfo, names[i], i, (int32_t)sizes[i][0], (int32_t)sizes[i][1], g, FALSE))
            m->warpinfo->ImageCount++;
    }
}

// Gives null without a model or frame info, which the geometric entries treat as no answer.
static const TestFrameInfo *geometryOf(void *model, int32_t image)
{
    FileModel *m = (FileModel *)model;
    return m ? (const TestFrameInfo *)kbgm_ModelGet(m->warpinfo, image) : nullptr;
}

EXPORT int32_t MeanElevationGet(void *model, int32_t image, double *out)
{
    PluginCall &c = record("MeanElevationGet", model);
    c.ints[0] = image;
    const TestFrameInfo *g = geometryOf(model, image);
    // NaN is written along with the 0, so a caller that ignores the return value gets a visibly
    // bad number instead of a stale one.
    if (noAnswers || !g) {
        *out = NAN;
        return 0;
    }
    *out = g->MeanElevation;
    return 1;
}

EXPORT int32_t FileAndZToObjectXY(void *model, int32_t image, int32_t n, const double *pixels, double *z,
                                  double *groundXY, int32_t toMap)
{
    PluginCall &c = record("FileAndZToObjectXY", model);
    c.ints[0] = image;
    c.ints[1] = n;
    c.ints[2] = toMap;
    const TestFrameInfo *g = geometryOf(model, image);
    if (noAnswers || !g) {
        for (int32_t i = 0; i < 2 * n; i++) groundXY[i] = NAN;
        return 0;
    }
    for (int32_t i = 0; i < n; i++) {
        // X grows with the column and Y falls with the row. With origin (1000, 2000), Gsd 0.5, Z
        // shifts 0.1 and 0, pixel (10, 20) at height 100 gives X = 1000 + 5 + 10 = 1015 and Y =
        // 2000 - 10 = 1990.
        groundXY[2 * i] = g->OriginX + g->Gsd * pixels[2 * i] + g->ZShiftX * z[i];
        groundXY[2 * i + 1] = g->OriginY - g->Gsd * pixels[2 * i + 1] + g->ZShiftY * z[i];
    }
    return 1;
}

EXPORT int32_t ObjectToFile(void *model, int32_t image, int32_t n, double *ground, double *pixels, int32_t toMap)
{
    PluginCall &c = record("ObjectToFile", model);
    c.ints[0] = image;
    c.ints[1] = n;
    c.ints[2] = toMap;
    const TestFrameInfo *g = geometryOf(model, image);
    // A zero Gsd is refused because both formulas below divide by it.
    if (noAnswers || !g || g->Gsd == 0.0) {
        for (int32_t i = 0; i < 2 * n; i++) pixels[i] = NAN;
        return 0;
    }
    for (int32_t i = 0; i < n; i++) {
        // Ground points take three values each and pixels two, hence the different strides.
        const double *p = ground + 3 * i;
        // Exact inverse of FileAndZToObjectXY, so the two must change together. For the same grid,
        // ground (1015, 1990, 100) gives (1015 - 1000 - 10) / 0.5 = 10 and (2000 - 1990) / 0.5 =
        // 20.
        pixels[2 * i] = (p[0] - g->OriginX - g->ZShiftX * p[2]) / g->Gsd;
        pixels[2 * i + 1] = (g->OriginY + g->ZShiftY * p[2] - p[1]) / g->Gsd;
    }
    return 1;
}
