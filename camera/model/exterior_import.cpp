/*
 * Exterior orientations imported from an ASCII file, and the block frame's
 * OK. The import frame's OK reads the file's rows (image id, image file
 * name, X, Y, Z, Omega, Phi, Kappa in the import coordinate system) through
 * the host's column import into the model's row array; the block frame's OK
 * stores the block settings (rebuilding the model's geometry cache when it
 * has one, so that the transforms answer in the new settings) and turns
 * every row whose name and id are new to the block into a block image with
 * a frame record, its values converted into the block's projection and
 * units. A number field of the block frame that holds no number refuses
 * the OK with the runtime's report, and nothing is stored.
 *
 * A row starts with its id: values that come while no row is started (no
 * id column, or an id that is not a finite 32-bit number, which is noted)
 * are passed over.
 * The row array grows by 50 rows; when it cannot grow the rows read so far
 * stay and the import says so. A conversion that fails adds no row
 * unconverted: its report is printed; so is a row whose values are not
 * finite once in the block's units. Names and ids are tested for being
 * new in n log n.
 */
#include "camera/model/editors.h"
#include "camera/model/geometry.h"

#include "blockkit/core/accessors.h"
#include "host/hostcore/kdlm.h"
#include "host/hostcore/kint.h"
#include "host/hostcore/kmsc.h"
#include "host/hostcore/kstr.h"
#include "host/scriptui/koml_editors.h"
#include "host/sensorlib/kprj3d.h"

#include <algorithm>
#include <cmath>
#include <cstdlib>
#include <cstring>
#include <exception>

#define IMPORT_ROW_STEP 50

/* The state of one running import: whether the current row was started by
 * a good id, and whether the row array failed to grow. */
static int32_t importRowOpen = 0;
static int32_t importGrowthFailed = 0;

static FrameModelInfo *modelOf(void *clientData)
{
    return clientData ? (FrameModelInfo *)kbgm_ModelInfoGet((Warpinfo *)clientData) : nullptr;
}

extern "C" void ImportedFramesFree(FrameModelInfo *model)
{
    if (!model) return;
    if (model->ImportedFrames)
        for (int32_t i = 0; i <= model->LastImportedFrame && i < model->ImportedFrameCapacity; i++)
            kmsc_HeapFree(model->ImportedFrames[i].FileName);
    kmsc_HeapFree(model->ImportedFrames);
    model->ImportedFrames = nullptr;
    model->ImportedFrameCapacity = 0;
    model->LastImportedFrame = -1;
}

static void reportPrint(Kerr_ErrorReport **report)
{
    kerr_PrintErrorReport(*report, 0, nullptr);
    kerr_DeleteErrorReportEx(report);
}

/* ---- the eight column callbacks ---- */

static ImportedFrame *currentRow(FrameModelInfo *model)
{
    if (!model || !importRowOpen || importGrowthFailed || !model->ImportedFrames || model->LastImportedFrame < 0 ||
        model->LastImportedFrame >= model->ImportedFrameCapacity)
        return nullptr;
    return &model->ImportedFrames[model->LastImportedFrame];
}

static void importId(double value, void *clientData)
{
    FrameModelInfo *model = (FrameModelInfo *)clientData;
    importRowOpen = 0;
    if (!model || importGrowthFailed || !model->ImportedFrames) return;
    if (!std::isfinite(value) || value <= -2147483649.0 || value >= 2147483648.0) {
        Kerr_ErrorReport *note = nullptr;
        KERR_RAISE(&note, 1, nullptr, "The row of image id %.17g is not imported: the id is not a 32-bit integer",
                   value);
        reportPrint(&note);
        return;
    }
    int32_t next = model->LastImportedFrame + 1;
    if (next >= model->ImportedFrameCapacity) {
        int32_t capacity = model->ImportedFrameCapacity + IMPORT_ROW_STEP;
        ImportedFrame *grown =
            (ImportedFrame *)kmsc_HeapRealloc(model->ImportedFrames, sizeof(ImportedFrame) * (size_t)capacity);
        if (!grown) {
            importGrowthFailed = 1;
            return;
        }
        for (int32_t i = next; i < capacity; i++) memset(&grown[i], 0, sizeof grown[i]);
        model->ImportedFrames = grown;
        model->ImportedFrameCapacity = capacity;
    }
    ImportedFrame *row = &model->ImportedFrames[next];
    kmsc_HeapFree(row->FileName);
    memset(row, 0, sizeof *row);
    row->Id = (int32_t)std::trunc(value);
    model->LastImportedFrame = next;
    importRowOpen = 1;
}

static void importName(const char *text, void *clientData)
{
    ImportedFrame *row = currentRow((FrameModelInfo *)clientData);
    if (!row) return;
    kmsc_HeapFree(row->FileName);
    row->FileName = text ? kstr_Duplicate(text) : nullptr;
}

#define NUMBER_CALLBACK(name, field)                              \
    static void name(double value, void *clientData)              \
    {                                                             \
        ImportedFrame *row = currentRow((FrameModelInfo *)clientData); \
        if (row) row->field = value;                              \
    }

NUMBER_CALLBACK(importX, X)
NUMBER_CALLBACK(importY, Y)
NUMBER_CALLBACK(importZ, Z)
NUMBER_CALLBACK(importOmega, Omega)
NUMBER_CALLBACK(importPhi, Phi)
NUMBER_CALLBACK(importKappa, Kappa)

extern "C" Kstr_StringList *importasciifile(void *caller, void *clientData, int32_t argc, char **argv,
                                            Kerr_ErrorReport **err)
{
    KERR_CLEAR(err);
    FrameModelInfo *model = modelOf(clientData);
    if (!model || argc < 1 || !argv || !argv[0]) return nullptr;
    const char *file = argv[0];

    char *name = kstr_Duplicate(file);
    if (!name) {
        KERR_RAISE(err, 2, nullptr, "Not enough memory for the import file name");
        return nullptr;
    }
    kmsc_HeapFree(model->ImportFileName);
    model->ImportFileName = name;

    if (model->ImportedFrameCapacity < 1 || !model->ImportedFrames) {
        kmsc_HeapFree(model->ImportedFrames);
        model->ImportedFrames = (ImportedFrame *)kmsc_HeapMalloc(sizeof(ImportedFrame) * IMPORT_ROW_STEP);
        model->ImportedFrameCapacity = model->ImportedFrames ? IMPORT_ROW_STEP : 0;
        if (model->ImportedFrames) memset(model->ImportedFrames, 0, sizeof(ImportedFrame) * IMPORT_ROW_STEP);
    } else {
        for (int32_t i = 0; i <= model->LastImportedFrame && i < model->ImportedFrameCapacity; i++) {
            kmsc_HeapFree(model->ImportedFrames[i].FileName);
            model->ImportedFrames[i].FileName = nullptr;
        }
        /* the array keeps its size; its first 50 rows are the capacity now */
        model->ImportedFrameCapacity = IMPORT_ROW_STEP;
    }
    model->LastImportedFrame = -1;
    if (!model->ImportedFrames) {
        KERR_RAISE(err, 2, nullptr, "Not enough memory for the imported rows");
        kmsc_HeapFree(model->ImportFileName);
        model->ImportFileName = nullptr;
        return nullptr;
    }

    const Koml_ImportColumn columns[8] = {
        {"Image ID", 1, (void *)importId, model},     {"Image Name", 0, (void *)importName, model},
        {"X", 1, (void *)importX, model},             {"Y", 1, (void *)importY, model},
        {"Z", 1, (void *)importZ, model},             {"Omega", 1, (void *)importOmega, model},
        {"Phi", 1, (void *)importPhi, model},         {"Kappa", 1, (void *)importKappa, model},
    };
    importRowOpen = 0;
    importGrowthFailed = 0;
    char *result = nullptr;
    /* the host's column import holds its lines in containers: an
     * allocation it cannot make must not leave this entry point */
    try {
        result = koml_ImportASCIIDataFromFile(file, 8, columns, err);
    } catch (const std::exception &) {
        Kerr_ErrorReport *previous = err ? *err : nullptr;
        if (err) *err = nullptr;
        KERR_RAISE(err, 2, previous, "Out of memory");
    }
    importRowOpen = 0;
    if (!result) {
        kmsc_HeapFree(model->ImportFileName);
        model->ImportFileName = nullptr;
    }
    kmsc_HeapFree(result);
    if (importGrowthFailed) {
        Kerr_ErrorReport *previous = err ? *err : nullptr;
        if (err) *err = nullptr;
        KERR_RAISE(err, 2, previous, "Not enough memory for more rows of %s: the first %d rows are kept", file,
                   (int)(model->LastImportedFrame + 1));
        importGrowthFailed = 0;
    }
    return nullptr;
}

/* ---- the block frame's OK ---- */

extern "C" int32_t getUniqueName(const char *fileName, Warpinfo *block)
{
    if (!fileName || !fileName[0]) return 0;
    int32_t n = kdlm_Count(block ? block->ImageList : nullptr);
    for (int32_t i = 0; i < n; i++) {
        Image_data *im = kbgm_ImageGet(block, i);
        if (!im || !im->ImageName.string) continue;
        if (im->ImageName.string == fileName || strcmp(im->ImageName.string, fileName) == 0) return 0;
    }
    return 1;
}

extern "C" int32_t getUniqueId(int32_t id, Warpinfo *block)
{
    int32_t n = kdlm_Count(block ? block->ImageList : nullptr);
    for (int32_t i = 0; i < n; i++) {
        Image_data *im = kbgm_ImageGet(block, i);
        if (im && im->id == id) return 0;
    }
    return 1;
}

/* The factor that converts one unit into another: the x of (1, 1)
 * converted. 0 and a report when the host cannot convert them. */
static double unitFactor(const char *from, const char *to, Kerr_ErrorReport **err)
{
    KERR_CLEAR(err);
    Kerr_ErrorReport *lerr = nullptr;
    double in[2] = {1.0, 1.0}, out[2] = {0.0, 0.0};
    kprj_PointsConvertByUnitName(in, from, out, to, 1, &lerr);
    if (lerr) {
        KERR_RAISE(err, 2, lerr, "Cannot convert %s into %s", from ? from : "(no unit)", to ? to : "(no unit)");
        return 0.0;
    }
    return out[0];
}

/*
 * Converts every row into the block's coordinate system and units; rows
 * whose point cannot be projected are marked in `dropped`. 0 (with the
 * report printed) when the conversion cannot be made at all.
 */
static int32_t rowsConvert(FrameModelInfo *model, Warpinfo *block, int32_t rows, char *dropped)
{
    Kerr_ErrorReport *lerr = nullptr;
    char *xy = nullptr, *z = nullptr, *angle = nullptr;
    Kprj_Projection *from = nullptr, *to = nullptr;
    int32_t ok = 0;
    ImportedFrame *r = model->ImportedFrames;

    ProjectionUnitsRead(model->ImportProjectionParts, ImportProjection, &xy, &z, &angle);
    /* every factor and projection is ready before a row changes, so that a
     * conversion that cannot be made leaves the rows as read */
    double fa = unitFactor(angle, block->AngUnits, &lerr);
    if (lerr) goto cleanup;
    if (!ImportProjection || !block->ProParameters ||
        kprj_ProParametersEqual(ImportProjection, block->ProParameters, &lerr)) {
        kerr_DeleteErrorReportEx(&lerr);
        double fxy = unitFactor(xy, block->RefUnits, &lerr);
        if (lerr) goto cleanup;
        double fz = unitFactor(z, block->RefZunits, &lerr);
        if (lerr) goto cleanup;
        for (int32_t i = 0; i < rows; i++) {
            if (fxy != 1.0) {
                r[i].X *= fxy;
                r[i].Y *= fxy;
            }
            if (fz != 1.0) r[i].Z *= fz;
        }
    } else {
        from = kprj_ProjectionInit(kint_GetInit(), ImportProjection, &lerr);
        if (lerr) goto cleanup;
        to = kprj_ProjectionInit(kint_GetInit(), block->ProParameters, &lerr);
        if (lerr) goto cleanup;
        for (int32_t i = 0; i < rows; i++) {
            double in[3] = {r[i].X, r[i].Y, r[i].Z}, out[3];
            kprj_3DProjectWithUnits(in, from, xy, z, out, to, block->RefUnits, block->RefZunits, 1, &lerr);
            if (lerr) {
                Kerr_ErrorReport *row = nullptr;
                KERR_RAISE(&row, 1, lerr, "Row %d (image id %d) is not imported: its point cannot be projected",
                           (int)(i + 1), (int)r[i].Id);
                lerr = nullptr;
                reportPrint(&row);
                dropped[i] = 1;
                continue;
            }
            r[i].X = out[0];
            r[i].Y = out[1];
            r[i].Z = out[2];
        }
    }
    if (fa != 1.0)
        for (int32_t i = 0; i < rows; i++) {
            r[i].Omega *= fa;
            r[i].Phi *= fa;
            r[i].Kappa *= fa;
        }
    /* a finite value may leave the range of a double in the block's units */
    for (int32_t i = 0; i < rows; i++) {
        const double v[6] = {r[i].X, r[i].Y, r[i].Z, r[i].Omega, r[i].Phi, r[i].Kappa};
        bool finite = true;
        for (double x : v) finite = finite && std::isfinite(x);
        if (dropped[i] || finite) continue;
        Kerr_ErrorReport *row = nullptr;
        KERR_RAISE(&row, 1, nullptr, "Row %d (image id %d) is not imported: its values are not finite in the block's units",
                   (int)(i + 1), (int)r[i].Id);
        reportPrint(&row);
        dropped[i] = 1;
    }
    ok = 1;

cleanup:
    if (lerr) {
        Kerr_ErrorReport *whole = nullptr;
        KERR_RAISE(&whole, 2, lerr, "No exterior orientation is imported: the rows cannot be converted");
        lerr = nullptr;
        reportPrint(&whole);
    }
    kprj_ProjectionFree(&from);
    kprj_ProjectionFree(&to);
    kmsc_HeapFree(xy);
    kmsc_HeapFree(z);
    kmsc_HeapFree(angle);
    return ok;
}

/* Adds the row as a block image with a new frame record; 1 when the image
 * was added. */
static int32_t rowAdd(FrameModelInfo *model, Warpinfo *block, const ImportedFrame *row)
{
    Kerr_ErrorReport *lerr = nullptr;
    Image_data *im = kbgm_BlockImageCreate(row->FileName, row->Id, &lerr);
    if (!im) {
        Kerr_ErrorReport *report = nullptr;
        KERR_RAISE(&report, 2, lerr, "Cannot create the image %s", row->FileName);
        reportPrint(&report);
        return 0;
    }
    kerr_DeleteErrorReportEx(&lerr);
    int32_t before = kdlm_Count(block->ImageList);
    kbgm_ImageSet(block, im);
    if (kdlm_Count(block->ImageList) != before + 1) {
        Kerr_ErrorReport *report = nullptr;
        KERR_RAISE(&report, 2, nullptr, "Cannot add the image %s to the block", row->FileName);
        reportPrint(&report);
        kmsc_HeapFree(im->ImageName.string);
        kmsc_HeapFree(im);
        return 0;
    }
    block->ImageCount++;
    int32_t index = before;
    Camera_Frame *frame = FrameRecordMake(model, index, 0, 1, &lerr);
    if (!frame) {
        /* the image stays; the frame editor makes its record when shown */
        Kerr_ErrorReport *report = nullptr;
        KERR_RAISE(&report, 1, lerr, "The image %s has no frame record yet", row->FileName);
        reportPrint(&report);
        return 1;
    }
    double values[6] = {row->X, row->Y, row->Z, row->Omega, row->Phi, row->Kappa};
    if (model->RotationType != 0) {
        values[3] = row->Phi;
        values[4] = row->Omega;
    }
    for (int32_t k = 0; k < 6; k++) {
        frame->InitExterior[k] = values[k];
        frame->Status[k] = EXTERIOR_STATUS_INIT;
    }
    kbgm_ModelSet(block, index, frame);
    frame->CameraIndex = -1;
    return 1;
}

/*
 * The uniqueness tests of the rows, as getUniqueName and getUniqueId give
 * them, in n log n: whether a row's name or id is an image of the block is
 * found by binary search in sorted copies made before any row is added,
 * and whether an earlier row added in this command took it by a flag of
 * the row's group of equal names and of equal ids. Everything is
 * allocated here, before a row changes.
 */
typedef struct RowUniqueness {
    char *known;        /* per row: its name or id is an image already */
    int32_t *nameGroup; /* per row: its group of equal names */
    int32_t *idGroup;   /* per row: its group of equal ids */
    char *nameTaken;    /* per group: a row of it became an image */
    char *idTaken;
} RowUniqueness;

static void uniquenessFree(RowUniqueness *u)
{
    kmsc_HeapFree(u->known);
    kmsc_HeapFree(u->nameGroup);
    kmsc_HeapFree(u->idGroup);
    kmsc_HeapFree(u->nameTaken);
    kmsc_HeapFree(u->idTaken);
    memset(u, 0, sizeof *u);
}

static bool textLess(const char *a, const char *b) { return strcmp(a, b) < 0; }

/* 0 when memory runs out. */
static int32_t uniquenessPrepare(Warpinfo *block, const ImportedFrame *r, int32_t rows, RowUniqueness *u)
{
    memset(u, 0, sizeof *u);
    int32_t images = kdlm_Count(block->ImageList);
    const char **names = (const char **)kmsc_HeapMalloc(sizeof(char *) * (size_t)(images + 1));
    int32_t *ids = (int32_t *)kmsc_HeapMalloc(sizeof(int32_t) * (size_t)(images + 1));
    int32_t *order = (int32_t *)kmsc_HeapMalloc(sizeof(int32_t) * (size_t)rows);
    u->known = (char *)kmsc_HeapMalloc((size_t)rows);
    u->nameGroup = (int32_t *)kmsc_HeapMalloc(sizeof(int32_t) * (size_t)rows);
    u->idGroup = (int32_t *)kmsc_HeapMalloc(sizeof(int32_t) * (size_t)rows);
    u->nameTaken = (char *)kmsc_HeapMalloc((size_t)rows);
    u->idTaken = (char *)kmsc_HeapMalloc((size_t)rows);
    int32_t ok = names && ids && order && u->known && u->nameGroup && u->idGroup && u->nameTaken && u->idTaken;
    if (ok) {
        int32_t named = 0, numbered = 0;
        for (int32_t i = 0; i < images; i++) {
            Image_data *im = kbgm_ImageGet(block, i);
            if (!im) continue;
            ids[numbered++] = im->id;
            if (im->ImageName.string) names[named++] = im->ImageName.string;
        }
        std::sort(names, names + named, textLess);
        std::sort(ids, ids + numbered);
        memset(u->nameTaken, 0, (size_t)rows);
        memset(u->idTaken, 0, (size_t)rows);
        for (int32_t i = 0; i < rows; i++) {
            const char *name = r[i].FileName;
            bool nameKnown = !name || !name[0] || std::binary_search(names, names + named, name, textLess);
            u->known[i] = nameKnown || std::binary_search(ids, ids + numbered, r[i].Id);
        }
        /* groups: rows sorted by name (no name sorts first), then by id */
        for (int32_t i = 0; i < rows; i++) order[i] = i;
        std::sort(order, order + rows, [r](int32_t a, int32_t b) {
            const char *x = r[a].FileName ? r[a].FileName : "", *y = r[b].FileName ? r[b].FileName : "";
            return strcmp(x, y) < 0;
        });
        for (int32_t k = 0, g = -1; k < rows; k++) {
            const char *x = r[order[k]].FileName ? r[order[k]].FileName : "";
            if (k == 0 || strcmp(x, r[order[k - 1]].FileName ? r[order[k - 1]].FileName : "") != 0) g++;
            u->nameGroup[order[k]] = g;
        }
        for (int32_t i = 0; i < rows; i++) order[i] = i;
        std::sort(order, order + rows, [r](int32_t a, int32_t b) { return r[a].Id < r[b].Id; });
        for (int32_t k = 0, g = -1; k < rows; k++) {
            if (k == 0 || r[order[k]].Id != r[order[k - 1]].Id) g++;
            u->idGroup[order[k]] = g;
        }
    } else {
        uniquenessFree(u);
    }
    kmsc_HeapFree(names);
    kmsc_HeapFree(ids);
    kmsc_HeapFree(order);
    return ok;
}

/* Whether row i passes getUniqueName and getUniqueId against the block as
 * it is when the row's turn comes. */
static bool rowUnique(const RowUniqueness *u, int32_t i)
{
    return !u->known[i] && !u->nameTaken[u->nameGroup[i]] && !u->idTaken[u->idGroup[i]];
}

static void rowTaken(RowUniqueness *u, int32_t i)
{
    u->nameTaken[u->nameGroup[i]] = 1;
    u->idTaken[u->idGroup[i]] = 1;
}

extern "C" Kstr_StringList *blockframeok(void *caller, void *clientData, int32_t argc, char **argv,
                                         Kerr_ErrorReport **err)
{
    KERR_CLEAR(err);
    Warpinfo *block = (Warpinfo *)clientData;
    FrameModelInfo *model = modelOf(clientData);
    if (!model) return nullptr;
    BlockFrameParts *p = &model->BlockFrame;
    Kerr_ErrorReport *lerr = nullptr;

    /* The numbers are read before anything is stored: a field that holds
     * no number leaves the block, its pending projection and the imported
     * rows as they were. */
    Koml_Part *const numbers[2] = {p->validheight, p->flyheight};
    double read[2] = {0.0, 0.0};
    for (int32_t k = 0; k < 2; k++) {
        read[k] = PartNumberRead(numbers[k], &lerr);
        if (lerr) {
            KERR_RAISE(err, 2, lerr, "Nothing was stored");
            return nullptr;
        }
    }

    /* the projection and units pass to the block, which frees the old ones;
     * without a projection chosen for this block it keeps its own */
    Kprj_ProParameters *projection = ReferenceProjectionTake(model);
    if (projection) kbgm_ProParametersSet(block, projection);
    char *xy = nullptr, *z = nullptr, *angle = nullptr;
    ProjectionUnitsRead(model->BlockProjectionParts, block->ProParameters, &xy, &z, &angle);
    if (xy) kbgm_RefUnitsSet(block, xy);
    if (z) kbgm_RefZunitsSet(block, z);
    if (angle) kbgm_AngUnitsSet(block, angle);

    char *text = PartTextCopy(p->rotationsystem);
    if (text) model->RotationType = (int32_t)atoi(text);
    kmsc_HeapFree(text);
    text = PartTextCopy(p->photodirection);
    if (text) model->DirectionType = (int32_t)atoi(text);
    kmsc_HeapFree(text);
    model->FlyHeightValid = read[0] == 0.0 ? FALSE : TRUE;
    model->AverageFlyHeight = read[1];
    /* the geometry cache holds the old projection, units, rotation and
     * flying height: one built before is built again from the new ones */
    if (model->AuxInfo) AuxInfoRebuild(model);

    int32_t rows = model->ImportedFrames ? model->LastImportedFrame + 1 : 0;
    if (rows > model->ImportedFrameCapacity) rows = model->ImportedFrameCapacity;
    if (rows < 1) return nullptr;

    char *dropped = (char *)kmsc_HeapMalloc((size_t)rows);
    if (!dropped) {
        KERR_RAISE(err, 2, nullptr, "Not enough memory to import %d rows", (int)rows);
        return nullptr;
    }
    memset(dropped, 0, (size_t)rows);
    RowUniqueness unique;
    if (!uniquenessPrepare(block, model->ImportedFrames, rows, &unique)) {
        KERR_RAISE(err, 2, nullptr, "Not enough memory to import %d rows", (int)rows);
        kmsc_HeapFree(dropped);
        return nullptr;
    }
    if (!rowsConvert(model, block, rows, dropped)) {
        /* nothing is added unconverted; the rows stay for another OK */
        uniquenessFree(&unique);
        kmsc_HeapFree(dropped);
        return nullptr;
    }
    for (int32_t i = 0; i < rows; i++) {
        ImportedFrame *row = &model->ImportedFrames[i];
        if (!dropped[i] && rowUnique(&unique, i) && rowAdd(model, block, row)) rowTaken(&unique, i);
        kmsc_HeapFree(row->FileName);
        row->FileName = nullptr;
    }
    uniquenessFree(&unique);
    kmsc_HeapFree(dropped);

    block->CurrentImage = 0;
    ImportedFramesFree(model);
    kmsc_HeapFree(model->ImportFileName);
    model->ImportFileName = nullptr;
    ImportProjectionRelease();
    return nullptr;
}
