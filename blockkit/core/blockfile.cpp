/*
 * Writing and reading a block file: the block's own nodes (block property
 * with reference points and measurements, frame summary, projection) and,
 * through the model plug-in, its sensor object and one object per image.
 *
 * Writes by the five designs of the block's nodes (blockdesigns.h) and owns
 * the transient Block_Property and Frame_Data objects. The designs are
 * defined in each file's own dictionary; a file whose dictionary holds one of these names
 * with other items is refused before any object is decoded by it.
 *
 * A write builds the new file beside the old one and puts it in place only
 * when the whole block is in it: any failure leaves the old file as it was.
 * Never leaves a Warpinfo pointing at what a read has released, and never
 * trusts a count read from the file beyond the nodes the file really holds:
 * every loop over stored points, measurements or frames stops at the first
 * node that cannot be read.
 */
#include "blockkit/core/blockfile.h"
#include "blockkit/core/blockdesigns.h"
#include "blockkit/core/dispatch.h"
#include "blockkit/core/internal.h"
#include "host/hostcore/khfa.h"
#include "host/hostcore/kint.h"
#include "host/hostcore/kmif.h"
#include "host/hostcore/kmsc.h"
#include "host/hostcore/kprj.h"
#include "host/hostcore/kstr.h"

#include <cstdio>
#include <cstring>
#include <sys/stat.h>

typedef Kmif_Design *(*DesignMaker)(Kmif_Dictionary *, Kerr_ErrorReport **);

/*
 * The file's design `name` for reading: looked up (a missing one is the
 * look-up's report) and then held against ours, so that an object is only
 * ever decoded into a record of the layout its design describes.
 */
static Kmif_Design *storedDesign(Kmif_Dictionary *dict, const char *name, DesignMaker ours, Kerr_ErrorReport **err)
{
    KERR_CLEAR(err);
    Kerr_ErrorReport *lerr = nullptr;
    Kmif_Design *d = kmif_DictionarySearchByName(dict, name, &lerr);
    if (lerr || !d) {
        KERR_RAISE(err, 2, lerr, "Design %s not found", name);
        return nullptr;
    }
    if (strcmp(name, "Block_Property") == 0) {
        blockAutotieDesign(dict, &lerr);
        if (lerr) {
            KERR_RAISE(err, 2, lerr, "Design Autotie_Parameters of the file is not a block design");
            return nullptr;
        }
    }
    Kmif_Design *same = ours(dict, &lerr);
    if (lerr || same != d) {
        KERR_RAISE(err, 2, lerr, "Design %s of the file is not a block design", name);
        return nullptr;
    }
    return d;
}

static void setCounted(Kpho_CountedString *s, char *text)
{
    s->string = text;
    s->count = text ? (int32_t)strlen(text) + 1 : 0;
}

/* The text of a counted string read from a file, taken over by the caller. */
static char *takeCounted(Kpho_CountedString *s)
{
    char *text = s->string;
    s->string = nullptr;
    s->count = 0;
    return text;
}

static void *listItem(Kdlm_List *list, int32_t index)
{
    void **addr = (void **)kdlm_GetAddr(list, index, nullptr);
    return addr ? *addr : nullptr;
}

/*
 * `stem` followed by the decimal digits of `index` (not negative), as
 * snprintf's "%s%d" would write it, into `out` of `size` bytes. Node names
 * are made once per stored point and measurement, where formatting them
 * through printf costs as much as decoding the node.
 */
static void indexedName(char *out, size_t size, const char *stem, int32_t index)
{
    char digits[12];
    int n = 0;
    uint32_t v = index < 0 ? 0u : (uint32_t)index;
    do {
        digits[n++] = (char)('0' + v % 10);
        v /= 10;
    } while (v);
    size_t at = strlen(stem);
    if (at + (size_t)n >= size) {
        snprintf(out, size, "%s%d", stem, (int)index);
        return;
    }
    memcpy(out, stem, at);
    while (n > 0) out[at++] = digits[--n];
    out[at] = 0;
}

/* ---- writing ---- */

/* Writes the reference points below ":BlockProperty" as one batch. */
static int32_t writePoints(Khfa_File *file, BlockData *b, int32_t count, Kerr_ErrorReport **err)
{
    KERR_CLEAR(err);
    Kerr_ErrorReport *lerr = nullptr;
    Kmif_Dictionary *dict = khfa_FileDictionary(file);
    Kmif_Design *gpd = blockGroundPointDesign(dict, &lerr);
    Kmif_Design *ipd = nullptr;
    if (!lerr) ipd = blockImagePointDesign(dict, &lerr);
    if (lerr) {
        KERR_RAISE_AS("kpho_BlockDataWrite", err, 2, lerr, "DesignCreate failed");
        return 0;
    }
    if (!khfa_EntrySeek(file, KHFA_SEEK_GOTO, ":BlockProperty", &lerr)) {
        KERR_RAISE_AS("kpho_BlockDataWrite", err, 2, lerr, "khfa_EntrySeek failed");
        return 0;
    }
    if (!khfa_FileChange(file, &lerr, KHFA_CHANGE_BATCH, KHFA_BATCH_BEGIN, 0)) {
        KERR_RAISE_AS("kpho_BlockDataWrite", err, 2, lerr, "khfa_FileChange failed");
        return 0;
    }
    char node[32];
    for (int32_t i = 0; i < count; i++) {
        GroundPoint stored = *(GroundPoint *)listItem(b->GroundPoints, i);
        int32_t measured = kdlm_Count(stored.ImagePoints);
        /* the stored count is the number of measurement nodes below the point */
        stored.ImagePointCount = measured;
        indexedName(node, sizeof node, "GroundPoint", i);
        if (!khfa_ObjectWrite(file, nullptr, node, "GroundPoint",
                              i == 0 ? KHFA_PLACE_FIRST_CHILD : KHFA_PLACE_NEXT_SIBLING, &stored, gpd, &lerr))
            goto failed;
        for (int32_t k = 0; k < measured; k++) {
            indexedName(node, sizeof node, "ImagePoint", k);
            if (!khfa_ObjectWrite(file, nullptr, node, "ImagePoint",
                                  k == 0 ? KHFA_PLACE_FIRST_CHILD : KHFA_PLACE_NEXT_SIBLING,
                                  listItem(stored.ImagePoints, k), ipd, &lerr))
                goto failed;
        }
        if (measured > 0 && !khfa_EntrySeek(file, KHFA_SEEK_PARENT, nullptr, &lerr)) goto failed;
    }
    if (!khfa_FileChange(file, &lerr, KHFA_CHANGE_BATCH, KHFA_BATCH_END, 0)) {
        KERR_RAISE_AS("kpho_BlockDataWrite", err, 2, lerr, "khfa_FileChange failed");
        return 0;
    }
    return 1;

failed:
    KERR_RAISE_AS("kpho_BlockDataWrite", err, 2, lerr, "khfa_ObjectWrite failed");
    khfa_FileChange(file, &lerr, KHFA_CHANGE_BATCH, KHFA_BATCH_END, 0); /* discards the batch */
    kerr_DeleteErrorReportEx(&lerr);
    return 0;
}

/* Whether `name` is the existing file `other` names (the same text, or the
 * same file under another spelling). */
static bool sameExistingFile(const char *name, const char *other)
{
    struct stat a, o;
    if (stat(name, &a) != 0) return false;
    if (strcmp(name, other) == 0) return true;
    return stat(other, &o) == 0 && a.st_dev == o.st_dev && a.st_ino == o.st_ino;
}

extern "C" void kpho_BlockDataWrite(const char *name, BlockData *b, Kerr_ErrorReport **err)
{
    KERR_CLEAR(err);
    if (!name || !b) return;
    /* A block that names a model it does not hold was read without the
     * model's part (its plug-in refused an object, or none offers its
     * title): written over the file it came from, it would take the model's
     * sensor data and frames out of the file for good. */
    if (b->Modelname && !b->Model && b->FileName && sameExistingFile(name, b->FileName)) {
        KERR_RAISE(err, 2, nullptr, "%s was read without the data of its model %s: it is not written over that file",
                   name, b->Modelname);
        return;
    }
    Kerr_ErrorReport *lerr = nullptr;
    Warpinfo *w = b->Warpinfo;
    Khfa_File *file = nullptr;
    Kmif_Dictionary *dict = nullptr;
    Kmif_Design *bpd = nullptr, *fdd = nullptr;
    Block_Property property;
    Frame_Data frames;
    const char *parent = ":";
    int32_t placement = KHFA_PLACE_FIRST_CHILD;
    int32_t points = b->PointCount < kdlm_Count(b->GroundPoints) ? b->PointCount : kdlm_Count(b->GroundPoints);
    if (points < 0) points = 0;

    /* the images are those of the shared list, as a read counts them: a
     * model that appended images through the Warpinfo has them written */
    if (b->Images) b->ImageCount = kdlm_Count(b->Images);
    if (w) {
        w->ImageCount = b->ImageCount;
        w->CurrentImage = b->CurrentImage;
    }
    file = khfa_FileCreate(name, kint_GetInit(), &lerr, 0);
    if (!file) {
        KERR_RAISE(err, 2, lerr, "khfa_FileCreate failed");
        return;
    }
    dict = khfa_FileDictionary(file);
    blockAutotieDesign(dict, &lerr);
    if (lerr) {
        KERR_RAISE(err, 2, lerr, "DesignCreate failed");
        goto failed;
    }
    bpd = kmif_FindDesignByName(dict, "Block_Property", &lerr);
    if (lerr) {
        KERR_RAISE(err, 2, lerr, "FindDesignByName failed");
        goto failed;
    }
    if (!bpd) bpd = blockPropertyDesign(dict, &lerr);
    if (lerr || !bpd) {
        KERR_RAISE(err, 2, lerr, "DesignCreate failed");
        goto failed;
    }
    if (khfa_EntrySeek(file, KHFA_SEEK_PROBE, ":BlockProperty", &lerr)) {
        parent = "::BlockProperty";
        placement = KHFA_PLACE_AT;
    }
    kerr_DeleteErrorReportEx(&lerr);

    /* The object borrows the block's texts: it is written, never freed. */
    memset(&property, 0, sizeof property);
    setCounted(&property.Modelname, b->Modelname);
    setCounted(&property.HorizontalUnits, w ? w->RefUnits : b->HorizontalUnits);
    setCounted(&property.VerticalUnits, w ? w->RefZunits : b->VerticalUnits);
    setCounted(&property.AngularUnits, w ? w->AngUnits : b->AngularUnits);
    property.StdX = b->StdX;
    property.StdY = b->StdY;
    property.StdZ = b->StdZ;
    property.PointCount = points;
    property.HorizontalReferType = b->HorizontalReferType;
    setCounted(&property.HorizontalReferFile, b->HorizontalReferFile);
    property.VerticalReferType = b->VerticalReferType;
    setCounted(&property.VerticalReferFile, b->VerticalReferFile);
    property.ConstantElevation = b->ConstantElevation;
    setCounted(&property.VerticalReferUnits, b->VerticalReferUnits);
    property.TopocenterDefined = w ? w->TopocenterDefined : FALSE;
    property.TopocenterLongitude = w ? w->CenterLon : 0.0;
    property.TopocenterLatitude = w ? w->CenterLat : 0.0;
    property.AutoTieParameters = w ? w->TieParameters : nullptr;
    if (!khfa_ObjectWrite(file, parent, "BlockProperty", "Block_Property", placement, &property, bpd, &lerr)) {
        KERR_RAISE(err, 2, lerr, "khfa_ObjectWrite failed");
        goto failed;
    }

    if (points >= 1 && !writePoints(file, b, points, err)) goto failed;

    fdd = blockFrameDataDesign(dict, &lerr);
    if (lerr || !fdd) {
        KERR_RAISE(err, 2, lerr, "DesignCreate failed");
        goto failed;
    }
    frames.ImageCount = b->ImageCount;
    frames.CurrentImage = b->CurrentImage;
    if (!khfa_ObjectWrite(file, ":", "FrameData", "Frame_Data", KHFA_PLACE_LAST_CHILD, &frames, fdd, &lerr)) {
        KERR_RAISE(err, 2, lerr, "khfa_ObjectWrite failed");
        goto failed;
    }
    if (b->ProParameters && !kprj_ProParametersWrite(file, ":", b->ProParameters, &lerr)) {
        KERR_RAISE(err, 2, lerr, "kprj_ProParametersWrite failed");
        goto failed;
    }
    /* The plug-in's objects: a block whose model cannot store its data is
     * not saved, so the failure is the write's. They go into the new file
     * while it is still open, so that the old block is replaced by the
     * whole new one or not at all. */
    if (b->Model) {
        kblk_ModelSensorWrite(b->Model, name, &lerr);
        if (lerr) {
            KERR_RAISE(err, 2, lerr, "Failed to write the block sensor data");
            goto failed;
        }
        kblk_ModelWrite(b->Model, name, b->ImageCount, &lerr);
        if (lerr) {
            KERR_RAISE(err, 2, lerr, "Failed to write the block frame data");
            goto failed;
        }
    }
    if (!khfa_FileClose(file, &lerr)) {
        KERR_RAISE(err, 2, lerr, "khfa_FileClose failed");
        return;
    }
    return;

failed:
    /* Whatever stopped the write (a failed object write or one that never
     * reached the file: a design, an allocation, the plug-in's conversion),
     * the new contents are given up, so that closing leaves the old file
     * whole and never a partial block in its place. */
    khfa_FileAbandon(file, &lerr);
    kerr_DeleteErrorReportEx(&lerr);
    khfa_FileClose(file, &lerr);
    kerr_DeleteErrorReportEx(&lerr);
}

/* ---- the plug-in's objects ---- */

/*
 * One plug-in object written: the buffer and design the plug-in's converter
 * returned (either may be null: "Error converting to MIF") are stored as
 * node `node` below `parent` (null: at the current node) with `placement`.
 * Reports under `function`; frees the buffer and destroys the design in
 * every case.
 */
static int32_t writeModelObject(const char *function, Khfa_File *file, const char *parent, const char *node,
                                int32_t placement, void *buffer, Kmif_Design *design, int32_t size,
                                Kerr_ErrorReport **err)
{
    KERR_CLEAR(err);
    Kerr_ErrorReport *lerr = nullptr;
    int32_t ok = 0;
    if (!buffer || !design || size <= 0) {
        KERR_RAISE_AS(function, err, 2, nullptr, "Error converting to MIF");
        goto done;
    }
    kmif_DictionaryAddDesign(khfa_FileDictionary(file), design, &lerr);
    if (lerr) {
        KERR_RAISE_AS(function, err, 2, lerr, "Error adding design to dictionary");
        goto done;
    }
    if (!khfa_ObjectDataWrite(file, parent, node, kmif_DesignName(design), placement, buffer, size, &lerr)) {
        KERR_RAISE_AS(function, err, 2, lerr, "Error writing model");
        goto done;
    }
    ok = 1;

done:
    kmsc_HeapFree(buffer);
    kmif_DesignDestroy(design);
    return ok;
}

/* How a plug-in object's read went. */
enum { OBJECT_READ = 1, OBJECT_FAILED = 0, OBJECT_REFUSED = -1 };

/*
 * One plug-in object read: node `node` below `parent` decoded by the file's
 * design of the name stored with it and handed to `convert` with the
 * handle's model record; the record it returns becomes the handle's (null:
 * "Error converting from MIF", the old record stays). `searchFailure` is the
 * text of a design the file lacks. Reports under `function`.
 *
 * The plug-in returns its record also when it refuses the object (another
 * design, a damaged object); it then leaves its report in the Warpinfo's
 * RunFailure. A refusal, or a frame (`appends`) that left no new image in
 * the block's list, is OBJECT_REFUSED with "%s of %s was refused by the
 * model", the plug-in's report chained behind: the block lacks that object.
 */
static int32_t readModelObject(const char *function, Khfa_File *file, BlockModelHandle *h,
                               BlockModel_ModelConvertFromMIF convert, const char *parent, const char *node,
                               const char *fileName, const char *searchFailure, bool appends, Kerr_ErrorReport **err)
{
    KERR_CLEAR(err);
    Kerr_ErrorReport *lerr = nullptr;
    void *buffer = nullptr;
    int32_t size = 0;
    int32_t ok = OBJECT_FAILED;
    Kmif_Design *design = nullptr;
    void *model = nullptr;
    Warpinfo *w = h->Warpinfo;
    Kerr_ErrorReport *earlier = nullptr, *refusal = nullptr;
    int32_t listed = 0;
    const char *designName = khfa_ObjectDataReadIfPresent(file, parent, node, 12, &buffer, &size, 0, &lerr);
    if (!designName) {
        KERR_RAISE_AS(function, err, 2, lerr, "Sensor data not found in %s", fileName);
        goto done;
    }
    design = kmif_DictionarySearchByName(khfa_FileDictionary(file), designName, &lerr);
    if (lerr || !design) {
        KERR_RAISE_AS(function, err, 2, lerr, searchFailure, fileName);
        goto done;
    }
    /* the report of an earlier run stays the Warpinfo's unless a refusal
     * takes its place */
    if (w) {
        earlier = w->RunFailure;
        w->RunFailure = nullptr;
        listed = kdlm_Count(w->ImageList);
    }
    model = convert(0, h->ModelInfo, w, design, buffer);
    if (w) {
        refusal = w->RunFailure;
        w->RunFailure = earlier;
    }
    if (!model) {
        KERR_RAISE_AS(function, err, 2, refusal, "Error converting from MIF");
        goto done;
    }
    h->ModelInfo = model;
    if (refusal || (appends && (!w || kdlm_Count(w->ImageList) != listed + 1))) {
        KERR_RAISE_AS(function, err, 2, refusal, "%s of %s was refused by the model", node, fileName);
        ok = OBJECT_REFUSED;
        goto done;
    }
    ok = OBJECT_READ;

done:
    kmsc_HeapFree(buffer);
    return ok;
}

extern "C" void kblk_ModelSensorWrite(BlockModelHandle *h, const char *name, Kerr_ErrorReport **err)
{
    KERR_CLEAR(err);
    Kerr_ErrorReport *lerr = nullptr;
    Khfa_File *file = nullptr;
    Kmif_Design *design = nullptr;
    void *buffer = nullptr;
    int32_t size = 0;
    if (!h || !h->Interface || !h->Interface->ModelSensorConvertToMIF) return;

    file = khfa_FileOpen(name, "r+b", kint_GetInit(), &lerr, 0);
    if (!file) {
        KERR_RAISE(err, 2, lerr, "Error creating file");
        return;
    }
    buffer = h->Interface->ModelSensorConvertToMIF(h->ModelInfo, &design, &size);
    writeModelObject(__func__, file, ":", "SensorData", KHFA_PLACE_LAST_CHILD, buffer, design, size, err);
    khfa_FileClose(file, &lerr);
    kerr_DeleteErrorReportEx(&lerr);
}

extern "C" void kblk_ModelWrite(BlockModelHandle *h, const char *name, int32_t count, Kerr_ErrorReport **err)
{
    KERR_CLEAR(err);
    Kerr_ErrorReport *lerr = nullptr;
    Khfa_File *file = nullptr;
    char node[32];
    if (!h || !h->Interface || !h->Interface->ModelConvertToMIF) return;

    file = khfa_FileOpen(name, "r+b", kint_GetInit(), &lerr, 0);
    if (!file) {
        KERR_RAISE(err, 2, lerr, "Error creating file");
        return;
    }
    if (count < 1) goto done;
    if (!khfa_EntrySeek(file, KHFA_SEEK_GOTO, ":FrameData", &lerr)) {
        KERR_RAISE(err, 2, lerr, "Error seeking node entry");
        goto done;
    }
    if (!khfa_FileChange(file, &lerr, KHFA_CHANGE_BATCH, KHFA_BATCH_BEGIN, 0)) {
        KERR_RAISE(err, 2, lerr, "Error changing khfa file options");
        goto done;
    }
    for (int32_t i = 0; i < count; i++) {
        Kmif_Design *design = nullptr;
        int32_t size = 0;
        void *buffer = h->Interface->ModelConvertToMIF(h->ModelInfo, i, &design, &size);
        indexedName(node, sizeof node, "Frame", i);
        if (!writeModelObject(__func__, file, nullptr, node, i == 0 ? KHFA_PLACE_FIRST_CHILD : KHFA_PLACE_NEXT_SIBLING,
                              buffer, design, size, err))
            goto done;
    }
    if (!khfa_FileChange(file, &lerr, KHFA_CHANGE_BATCH, KHFA_BATCH_END, 0)) {
        KERR_RAISE(err, 2, lerr, "Error changing khfa file options");
        goto done;
    }

done:
    /* A failed frame leaves the batch open: closing the handle discards it
     * whole (with a warning of its own that is not passed on), so the file
     * holds either every frame or none. */
    khfa_FileClose(file, &lerr);
    kerr_DeleteErrorReportEx(&lerr);
}

/* kblk_ModelSensorRead, telling a refused object (OBJECT_REFUSED) from
 * another failure. */
static int32_t modelSensorRead(BlockModelHandle *h, const char *name, Kerr_ErrorReport **err)
{
    static const char *const function = "kblk_ModelSensorRead";
    KERR_CLEAR(err);
    Kerr_ErrorReport *lerr = nullptr;
    Khfa_File *file = nullptr;
    if (!h || !h->Interface || !h->Interface->ModelSensorConvertFromMIF) return OBJECT_READ;

    file = khfa_FileOpen(name, "rb", kint_GetInit(), &lerr, 0);
    if (!file) {
        KERR_RAISE_AS(function, err, 2, lerr, "Error opening file");
        return OBJECT_FAILED;
    }
    int32_t read = readModelObject(function, file, h, h->Interface->ModelSensorConvertFromMIF, ":", "SensorData", name,
                                   "Error searching for model design in file %s", false, err);
    if (!khfa_FileClose(file, &lerr)) {
        if (err && *err)
            kerr_DeleteErrorReportEx(&lerr); /* the first failure is the one passed on */
        else
            KERR_RAISE_AS(function, err, 2, lerr, "Unable to close file");
        if (read == OBJECT_READ) read = OBJECT_FAILED;
    }
    kerr_DeleteErrorReportEx(&lerr);
    return read;
}

extern "C" void kblk_ModelSensorRead(BlockModelHandle *h, const char *name, Kerr_ErrorReport **err)
{
    modelSensorRead(h, name, err);
}

/* kblk_ModelRead, telling a refused frame (OBJECT_REFUSED) from another
 * failure; the first failure stops the loop. */
static int32_t modelRead(BlockModelHandle *h, const char *name, int32_t count, Kerr_ErrorReport **err)
{
    static const char *const function = "kblk_ModelRead";
    KERR_CLEAR(err);
    Kerr_ErrorReport *lerr = nullptr;
    Khfa_File *file = nullptr;
    char node[32];
    int32_t read = OBJECT_READ;
    if (!h || !h->Interface || !h->Interface->ModelConvertFromMIF) return OBJECT_READ;

    file = khfa_FileOpen(name, "rb", kint_GetInit(), &lerr, 0);
    if (!file) {
        KERR_RAISE_AS(function, err, 2, lerr, "Error opening file");
        return OBJECT_FAILED;
    }
    for (int32_t i = 0; i < count && read == OBJECT_READ; i++) {
        indexedName(node, sizeof node, "Frame", i);
        read = readModelObject(function, file, h, h->Interface->ModelConvertFromMIF, ":FrameData", node, name,
                               "Error searching for model design in %s", true, err);
    }
    khfa_FileClose(file, &lerr);
    kerr_DeleteErrorReportEx(&lerr);
    return read;
}

extern "C" void kblk_ModelRead(BlockModelHandle *h, const char *name, int32_t count, Kerr_ErrorReport **err)
{
    modelRead(h, name, count, err);
}

/* ---- reading the block ---- */

static void freeMeasurement(ImagePoint *m)
{
    if (!m) return;
    kmsc_HeapFree(m->ViewerData);
    kmsc_HeapFree(m);
}

static void freePoint(GroundPoint *p)
{
    if (!p) return;
    for (int32_t k = 0; k < kdlm_Count(p->ImagePoints); k++) freeMeasurement((ImagePoint *)listItem(p->ImagePoints, k));
    kdlm_FreeList(p->ImagePoints, nullptr);
    kmsc_HeapFree(p->Description.string);
    kmsc_HeapFree(p->ViewerData);
    kmsc_HeapFree(p);
}

/* The title text of the model's plug-in, or null. */
static const char *pluginTitle(const BlockModelHandle *h)
{
    const BlockModelInterface *bmi = h->Interface;
    if (!bmi || !bmi->Titles || h->TitleIndex < 0 || h->TitleIndex >= bmi->TitleCount) return nullptr;
    return bmi->Titles[h->TitleIndex];
}

#define RELEASE(field) \
    do {                       \
        kmsc_HeapFree(field);  \
        (field) = nullptr;     \
    } while (0)

/* Frees the block's images, last to first; the plug-in frees each FrameInfo
 * while the image is still listed. The list stays, emptied. */
static void releaseImages(BlockData *b)
{
    Warpinfo *w = b->Warpinfo;
    for (int32_t i = kdlm_Count(b->Images) - 1; i >= 0; i--) {
        Image_data *im = (Image_data *)listItem(b->Images, i);
        if (im) {
            RELEASE(im->ImageName.string);
            im->ImageName.count = 0;
            RELEASE(im->Description.string);
            im->Description.count = 0;
            RELEASE(im->PointIDList.ids);
            im->PointIDList.count = 0;
            if (b->Model) kblk_ModelSolutionDelete(b->Model, i, nullptr);
            kmsc_HeapFree(im);
        }
        kdlm_Delete(b->Images, i, nullptr);
    }
    b->ImageCount = 0;
    b->CurrentImage = 0;
    if (w) {
        w->ImageCount = 0;
        w->CurrentImage = 0;
    }
}

/*
 * Releases what a read replaces. Every pointer the Warpinfo shares with the
 * block is cleared there as it is freed, so a read that stops half way
 * leaves no Warpinfo pointer to freed storage. The two lists stay, emptied.
 */
static void releaseBlockContents(BlockData *b)
{
    Warpinfo *w = b->Warpinfo;
    /* A model kept past a read that stops before re-creating it must not name
     * itself by the title released here: it takes its plug-in's own copy of
     * the same text, which lives as long as the plug-in registry. */
    if (b->Model && b->Model->Title == b->Modelname) b->Model->Title = pluginTitle(b->Model);
    RELEASE(b->FileName);
    RELEASE(b->Modelname);
    RELEASE(b->HorizontalUnits);
    RELEASE(b->VerticalUnits);
    RELEASE(b->AngularUnits);
    kprj_ProParametersFree(&b->ProParameters);
    RELEASE(b->TieParameters);
    RELEASE(b->HorizontalReferFile);
    RELEASE(b->VerticalReferFile);
    RELEASE(b->VerticalReferUnits);
    if (w) {
        w->Modelname = nullptr;
        w->RefUnits = w->RefZunits = w->AngUnits = nullptr;
        w->ProParameters = nullptr;
        w->TieParameters = nullptr;
        RELEASE(w->ElevationFile);
        RELEASE(w->ElevationUnits);
    }

    for (int32_t i = kdlm_Count(b->GroundPoints) - 1; i >= 0; i--) {
        freePoint((GroundPoint *)listItem(b->GroundPoints, i));
        kdlm_Delete(b->GroundPoints, i, nullptr);
    }
    b->PointCount = 0;
    b->CurrentPoint = 0;
    if (w) w->GroundPointCount = 0;

    releaseImages(b);
}

/*
 * A read whose plug-in refused one of its objects: the block cannot hold
 * what the file holds, so it holds none of the model's part. The images
 * read so far go, and the model with them; the block keeps its own nodes
 * and the model's title, and kpho_BlockDataWrite will not write it over
 * the file it came from (which still holds everything).
 */
static void dropModelPart(BlockData *b)
{
    releaseImages(b);
    kblk_ModelDestroy(b->Model);
    b->Model = nullptr;
    kblk_WarpinfoModelForget(b->Warpinfo);
}

/* Reads the stored reference points; the block holds every point read so
 * far, whatever stops the loop. */
static int32_t readPoints(Khfa_File *file, BlockData *b, int32_t stored, Kerr_ErrorReport **err)
{
    KERR_CLEAR(err);
    Kerr_ErrorReport *lerr = nullptr;
    Kmif_Dictionary *dict = khfa_FileDictionary(file);
    Kmif_Design *gpd = storedDesign(dict, "GroundPoint", blockGroundPointDesign, &lerr);
    Kmif_Design *ipd = nullptr;
    if (!lerr) ipd = storedDesign(dict, "ImagePoint", blockImagePointDesign, &lerr);
    if (lerr) {
        KERR_RAISE_AS("kpho_BlockDataRead", err, 2, lerr, "DictionarySearchByName failed");
        return 0;
    }
    char node[32], parent[64], measurement[32];
    for (int32_t i = 0; i < stored; i++) {
        GroundPoint *p = kpho_RefPointCreate(nullptr);
        if (!p) {
            KERR_RAISE_AS("kpho_BlockDataRead", err, 2, nullptr, "kmsc_New failed");
            return 0;
        }
        indexedName(node, sizeof node, "GroundPoint", i);
        if (!khfa_ObjectRead(file, ":BlockProperty", node, 12, p, gpd, &lerr)) {
            freePoint(p);
            KERR_RAISE_AS("kpho_BlockDataRead", err, 2, lerr, "ObjectRead failed");
            return 0;
        }
        int32_t count = p->ImagePointCount;
        p->ImagePointCount = 0;
        kdlm_Add(b->GroundPoints, &p, &lerr);
        if (lerr) {
            freePoint(p);
            KERR_RAISE_AS("kpho_BlockDataRead", err, 2, lerr, "kdlm_Add failed");
            return 0;
        }
        b->PointCount++;
        if (count < 0) {
            KERR_RAISE_AS("kpho_BlockDataRead", err, 2, nullptr, "%s of %s has a negative measurement count", node,
                          khfa_FileName(file));
            return 0;
        }
        if (count > 2 && count <= 64) {
            /* the measurement list takes every measurement in one growth (a
             * count the file cannot back is not trusted with more storage) */
            Kdlm_List *sized = kdlm_InitList(sizeof(void *), count, nullptr);
            if (sized) {
                kdlm_FreeList(p->ImagePoints, nullptr);
                p->ImagePoints = sized;
            }
        }
        memcpy(parent, ":BlockProperty:", 15);
        memcpy(parent + 15, node, strlen(node) + 1); /* node is below 32 bytes */
        for (int32_t k = 0; k < count; k++) {
            ImagePoint *m = kpho_ImgPointCreate(nullptr);
            if (!m) {
                KERR_RAISE_AS("kpho_BlockDataRead", err, 2, nullptr, "kmsc_New failed");
                return 0;
            }
            indexedName(measurement, sizeof measurement, "ImagePoint", k);
            if (!khfa_ObjectRead(file, parent, measurement, 12, m, ipd, &lerr)) {
                freeMeasurement(m);
                KERR_RAISE_AS("kpho_BlockDataRead", err, 2, lerr, "ObjectRead failed");
                return 0;
            }
            m->SelectorId = 0;
            m->ViewerData = nullptr;
            kdlm_Add(p->ImagePoints, &m, &lerr);
            if (lerr) {
                freeMeasurement(m);
                KERR_RAISE_AS("kpho_BlockDataRead", err, 2, lerr, "kdlm_Add failed");
                return 0;
            }
            p->ImagePointCount++;
        }
    }
    return 1;
}

/* Shares the block's records with its Warpinfo, as a read leaves them. */
static int32_t shareWithWarpinfo(BlockData *b, const Block_Property *property, Kerr_ErrorReport **err)
{
    KERR_CLEAR(err);
    if (!b->Warpinfo) b->Warpinfo = kpho_WarpinfoCreate(nullptr);
    Warpinfo *w = b->Warpinfo;
    if (!w) {
        KERR_RAISE_AS("kpho_BlockDataRead", err, 2, nullptr, "kmsc_New failed");
        return 0;
    }
    w->Owner = b;
    w->RefUnits = b->HorizontalUnits;
    w->RefZunits = b->VerticalUnits;
    w->AngUnits = b->AngularUnits;
    w->Modelname = b->Modelname;
    w->TieParameters = b->TieParameters;
    w->TopocenterDefined = property->TopocenterDefined;
    w->CenterLon = property->TopocenterLongitude;
    w->CenterLat = property->TopocenterLatitude;
    w->ImageCount = b->ImageCount;
    w->CurrentImage = b->CurrentImage;
    w->ProParameters = b->ProParameters;
    RELEASE(w->ElevationFile);
    RELEASE(w->ElevationUnits);
    w->ElevationFile = kstr_Duplicate(b->VerticalReferFile);
    w->ElevationUnits = kstr_Duplicate(b->VerticalReferUnits);
    if ((b->VerticalReferFile && !w->ElevationFile) || (b->VerticalReferUnits && !w->ElevationUnits)) {
        KERR_RAISE_AS("kpho_BlockDataRead", err, 2, nullptr, "kmsc_New failed");
        return 0;
    }
    w->GroundPoints = b->GroundPoints;
    w->GroundPointCount = b->PointCount;
    return 1;
}

/* The block's images are those listed, whatever the frame summary said:
 * a read that stopped before (or while) the plug-in listed them leaves no
 * count that runs past the list. */
static void settleImageCount(BlockData *b)
{
    int32_t listed = kdlm_Count(b->Images);
    if (b->ImageCount != listed) b->ImageCount = listed;
    if (b->Warpinfo) b->Warpinfo->ImageCount = b->ImageCount;
}

/*
 * The availability step of a read over every listed image: the full check
 * (found path, pyramid layers) unless the block defers it, then the check of
 * the stored path only. The first failure stops the step with its warning.
 */
static void checkImages(BlockData *b, Kerr_ErrorReport **err)
{
    KERR_CLEAR(err);
    Kerr_ErrorReport *lerr = nullptr;
    if (b->DeferredImageCheck == 0) {
        for (int32_t i = 0; i < b->ImageCount; i++) {
            char *found = nullptr;
            kpho_BlockDataCheckImageAvailability(b, i, &found, &lerr);
            kmsc_HeapFree(found);
            if (lerr) {
                KERR_RAISE_AS("kpho_BlockDataRead", err, 1, lerr, "kpho_BlockDataCheckImageAvailability failed");
                return;
            }
        }
        b->ImagesChecked = 1;
    } else {
        for (int32_t i = 0; i < b->ImageCount; i++) {
            kpho_BlockDataCheckImageOnlineOnly(b, i, &lerr);
            if (lerr) {
                KERR_RAISE_AS("kpho_BlockDataRead", err, 1, lerr, "kpho_BlockDataCheckImageOnlineOnly failed");
                return;
            }
        }
    }
}

extern "C" void kpho_BlockDataRead(const char *name, BlockData *b, Kerr_ErrorReport **err)
{
    KERR_CLEAR(err);
    if (!name || !b) return;
    if (b->FileName == name || (b->FileName && ktxt_Text_strcmp(b->FileName, name) == 0)) return;
    Kerr_ErrorReport *lerr = nullptr;
    Khfa_File *file = nullptr;
    Kmif_Dictionary *dict = nullptr;
    Kmif_Design *design = nullptr;
    Block_Property property;
    Frame_Data frames;
    memset(&property, 0, sizeof property);

    char *copy = kstr_Duplicate(name); /* before the release: the name may be the caller's only copy */
    if (!copy) {
        KERR_RAISE(err, 2, nullptr, "kmsc_New failed");
        return;
    }
    releaseBlockContents(b);
    b->FileName = copy;

    file = khfa_FileOpen(name, "rb", kint_GetInit(), &lerr, 0);
    if (!file) {
        KERR_RAISE(err, 2, lerr, "FileOpen failed");
        return;
    }
    dict = khfa_FileDictionary(file);
    design = storedDesign(dict, "Block_Property", blockPropertyDesign, &lerr);
    if (lerr) {
        KERR_RAISE(err, 2, lerr, "DictionarySearchByName failed");
        goto failed;
    }
    if (!khfa_ObjectRead(file, ":", "BlockProperty", 12, &property, design, &lerr)) {
        KERR_RAISE(err, 2, lerr, "ObjectRead failed");
        goto failed;
    }
    b->Modelname = takeCounted(&property.Modelname);
    b->HorizontalUnits = takeCounted(&property.HorizontalUnits);
    if (b->HorizontalUnits) {
        if (!b->MapInfo) b->MapInfo = kprj_MapInfoCreate(&lerr);
        kerr_DeleteErrorReportEx(&lerr);
        if (b->MapInfo) kprj_CharStrCreate(b->HorizontalUnits, &b->MapInfo->units, &lerr);
        kerr_DeleteErrorReportEx(&lerr);
    }
    b->VerticalUnits = takeCounted(&property.VerticalUnits);
    b->AngularUnits = takeCounted(&property.AngularUnits);
    b->StdX = property.StdX;
    b->StdY = property.StdY;
    b->StdZ = property.StdZ;
    b->TieParameters = property.AutoTieParameters;
    property.AutoTieParameters = nullptr;
    b->HorizontalReferType = property.HorizontalReferType;
    b->HorizontalReferFile = takeCounted(&property.HorizontalReferFile);
    b->ConstantElevation = property.ConstantElevation;
    b->VerticalReferFile = takeCounted(&property.VerticalReferFile);
    b->VerticalReferType = property.VerticalReferType;
    b->VerticalReferUnits = takeCounted(&property.VerticalReferUnits);

    if (property.PointCount < 0) {
        KERR_RAISE(err, 2, nullptr, "%s holds a negative point count", name);
        goto failed;
    }
    if (property.PointCount > 0) {
        int32_t ok = readPoints(file, b, property.PointCount, err);
        b->CurrentPoint = b->PointCount > 0 ? b->PointCount - 1 : 0;
        if (!ok) goto failed;
    }

    design = storedDesign(dict, "Frame_Data", blockFrameDataDesign, &lerr);
    if (lerr) {
        KERR_RAISE(err, 2, lerr, "DictionarySearchByName failed");
        goto failed;
    }
    if (!khfa_ObjectRead(file, ":", "FrameData", 12, &frames, design, &lerr)) {
        KERR_RAISE(err, 2, lerr, "ObjectRead failed");
        goto failed;
    }
    if (frames.ImageCount < 0) {
        KERR_RAISE(err, 2, nullptr, "%s holds a negative image count", name);
        goto failed;
    }
    b->ImageCount = frames.ImageCount;
    b->CurrentImage = frames.CurrentImage;
    b->ProParameters = kprj_ProParametersRead(file, ":", 0, 0, &lerr);
    if (lerr) {
        KERR_RAISE(err, 2, lerr, "kprj_ProParametersRead failed");
        goto failed;
    }
    /* The file stays open while the plug-in reads its objects, so that they
     * come from the same file as the block even when another process
     * replaces it meanwhile. */

    if (!shareWithWarpinfo(b, &property, err)) goto settle;

    if (b->Model) {
        kblk_ModelDestroy(b->Model);
        b->Model = nullptr; /* a failed re-creation leaves no model */
        /* the plug-in's record went with it, and the tie-point results in it */
        kblk_WarpinfoModelForget(b->Warpinfo);
    }
    b->Model = kblk_ModelCreate(b->Warpinfo, b->Modelname, &lerr);
    if (lerr || !b->Model) {
        kblk_ModelDestroy(b->Model);
        b->Model = nullptr;
        KERR_RAISE(err, 1, lerr, "Failed to read the block data");
        goto settle;
    }
    if (modelSensorRead(b->Model, b->FileName, &lerr) == OBJECT_REFUSED) {
        dropModelPart(b);
        KERR_RAISE(err, 2, lerr, "Failed to read the block sensor data");
        goto settle;
    }
    if (lerr) {
        KERR_RAISE(err, 1, lerr, "Failed to read the block sensor data");
        goto settle;
    }
    b->Warpinfo->ImageList = b->Images;
    if (modelRead(b->Model, b->FileName, b->ImageCount, &lerr) == OBJECT_REFUSED) {
        dropModelPart(b);
        KERR_RAISE(err, 2, lerr, "Failed to read the block frame data");
        goto settle;
    }
    if (lerr) {
        KERR_RAISE(err, 1, lerr, "Failed to read the block frame data");
        /* The images the plug-in did rebuild get their flags checked all the
         * same; the frame-data warning is the one passed on. */
        khfa_FileClose(file, &lerr);
        kerr_DeleteErrorReportEx(&lerr);
        settleImageCount(b);
        checkImages(b, nullptr);
        return;
    }
    khfa_FileClose(file, &lerr);
    kerr_DeleteErrorReportEx(&lerr);
    file = nullptr;
    settleImageCount(b);

    checkImages(b, err);
    return;

settle:
    khfa_FileClose(file, &lerr);
    kerr_DeleteErrorReportEx(&lerr);
    settleImageCount(b);
    return;

failed:
    /* the strings and tie parameters not yet taken over */
    kmsc_HeapFree(property.Modelname.string);
    kmsc_HeapFree(property.HorizontalUnits.string);
    kmsc_HeapFree(property.VerticalUnits.string);
    kmsc_HeapFree(property.AngularUnits.string);
    kmsc_HeapFree(property.HorizontalReferFile.string);
    kmsc_HeapFree(property.VerticalReferFile.string);
    kmsc_HeapFree(property.VerticalReferUnits.string);
    kmsc_HeapFree(property.AutoTieParameters);
    khfa_FileClose(file, &lerr);
    kerr_DeleteErrorReportEx(&lerr);
    settleImageCount(b);
}
