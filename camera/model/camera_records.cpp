/*
 * The frame camera model's stored records and their MIF forms: the designs
 * Camera_Info, Triangulation_Parameters, Camera_Data, Image_data and
 * Camera_Frame; the four plug-in entries that turn the model's sensor data
 * and one image into MIF buffers and back; and the routines that make,
 * reset, copy and free Camera_Frame and Camera_Info records.
 *
 * The sensor object exists only during a conversion: on writing it is built
 * on the stack over the model's own camera array and report-unit string,
 * which stay the model's; on reading the model takes those two over from
 * the decoded object and only the object's shells are freed. A buffer is
 * decoded only with a design that agrees item for item with the model's
 * own, so that a foreign or damaged design can never lay another record
 * over these ones. A conversion from MIF that refuses its object returns
 * the record it was given, as its callers expect, and leaves its report in
 * the block's Warpinfo, so that the reader of the block file learns of the
 * refusal.
 */
#include "camera/model/entries.h"
#include "camera/model/frame_model.h"

#include "blockkit/core/accessors.h"
#include "blockkit/core/memory_guard.h"
#include "host/hostcore/kmsc.h"
#include "host/hostcore/kstr.h"

#include <cstring>

// Two paths meet here. Writing runs toMIFStart, defines the designs so that each referred-to
// design exists before the one naming it, then lets objectToMIF size, fill and describe the
// buffer. Reading runs objectFromMIF, which has designCheck compare the given design before any
// memory is laid out by it, and then moves the decoded pointers into the model or the block's
// image list. The record routines below follow one order: new memory is obtained completely before
// old memory is released, so a failed allocation leaves the caller's record usable. Ownership
// passes by plain pointer assignment, so each hand-over must be followed by dropping or clearing
// the source.
#define EXPORT extern "C" __attribute__((visibility("default")))

/* ---- designs ---- */

extern "C" void cameraDesignDefine(Kmif_Dictionary *dictionary, Kerr_ErrorReport **err)
{
    // A failure is shown and deleted inside this function; err is cleared and carries nothing of
    // it to the caller.
    KERR_CLEAR(err);
    Kerr_ErrorReport *lerr = nullptr, *shown = nullptr;
    // No offsets are given, so the items must stand in the order and with the types of the
    // record's members. Each enumeration list ends with a cast null pointer, because a bare 0 in a
    // variable argument list would be passed as an int.
    kmif_DesignCreate(dictionary, "Camera_Info", &lerr,
                      KMIF_INT32, "CameraIndex",
                      KMIF_STRING, "CameraName",
                      KMIF_STRING, "Description",
                      KMIF_DOUBLE, "FocalLength",
                      KMIF_DOUBLE, "XPrincipal",
                      KMIF_DOUBLE, "YPrincipal",
                      KMIF_COUNTED_DOUBLE, "Fiducials",
                      KMIF_ENUM, "UseFieldAngle", "No", "Yes", (char *)0,
                      KMIF_COUNTED_DOUBLE, "Distortions",
                      KMIF_DOUBLE, "k0",
                      KMIF_DOUBLE, "k1",
                      KMIF_DOUBLE, "k2",
                      KMIF_END);
    if (lerr) {
        KERR_RAISE(&shown, 2, lerr, "DefineObject failed");
        kerr_PrintErrorReport(shown, 0, 0);
        kerr_DeleteErrorReportEx(&shown);
    }
}

// Refers to Kfga_Polynomial by name, so kfga_PolynomialDesignDefine has to run on the same
// dictionary first, as designCheck and ModelConvertToMIF both do. Like cameraDesignDefine, it
// shows its own failure instead of returning it.
extern "C" void frameDesignDefine(Kmif_Dictionary *dictionary, Kerr_ErrorReport **err)
{
    KERR_CLEAR(err);
    Kerr_ErrorReport *lerr = nullptr, *shown = nullptr;
    // For a fixed array the element count follows the name, and for Status it follows the null
    // that ends the enumeration list: three names, the null, then 6 for the six exterior values.
    kmif_DesignCreate(dictionary, "Camera_Frame", &lerr,
                      KMIF_STRING, "FrameName",
                      KMIF_STRING, "ModelName",
                      KMIF_INT32, "CameraIndex",
                      KMIF_ENUM, "FiducialOrientation", "Right", "Down", "Left", "Up", (char *)0,
                      KMIF_BASEDATA_POINTER, "FilmFiducials",
                      KMIF_BASEDATA_POINTER, "ImageFiducials",
                      KMIF_BASEDATA_POINTER, "FiducialColors",
                      KMIF_BASEDATA_POINTER, "FiducialDefined",
                      KMIF_ENUM, "InteriorSolution", "FALSE", "TRUE", (char *)0,
                      KMIF_RECORD_POINTER, "ImageToFilm", "Kfga_Polynomial",
                      KMIF_RECORD_POINTER, "FilmToImage", "Kfga_Polynomial",
                      KMIF_FIXED_DOUBLE, "InitExterior", 6,
                      KMIF_FIXED_DOUBLE, "StandardDeviation", 6,
                      KMIF_FIXED_ENUM, "Status", "Init", "Fixed", "Unknown", (char *)0, 6,
                      KMIF_ENUM, "ExteriorSolution", "FALSE", "TRUE", (char *)0,
                      KMIF_FIXED_DOUBLE, "FinalExterior", 6,
                      KMIF_COUNTED_DOUBLE, "AdditionalParameters",
                      KMIF_FIXED_DOUBLE, "FinalInteriorParameters", 3,
                      KMIF_ENUM, "EarthCurvatureIsApplied", "FALSE", "TRUE", (char *)0,
                      KMIF_ENUM, "AutoInterior", "FALSE", "TRUE", (char *)0,
                      KMIF_FIXED_DOUBLE, "PixelSize", 2,
                      KMIF_END);
    if (lerr) {
        KERR_RAISE(&shown, 2, lerr, "DefineObject failed");
        kerr_PrintErrorReport(shown, 0, 0);
        kerr_DeleteErrorReportEx(&shown);
    }
}

// Unlike the two functions above, this one and the next two leave their report in err, and the
// caller decides what to do with it. Changing an item here changes what designsAgree accepts, so
// buffers stored with the former item list would then be refused.
static Kmif_Design *triangulationDesignCreate(Kmif_Dictionary *dictionary, Kerr_ErrorReport **err)
{
    return kmif_DesignCreate(dictionary, "Triangulation_Parameters", err,
                             KMIF_INT32, "MaximumInterations",
                             KMIF_DOUBLE, "ConvergenceValue",
                             KMIF_ENUM, "AccuracyIsComputed", "False", "True", (char *)0,
                             KMIF_STRING, "ImageReportUnits",
                             KMIF_FIXED_DOUBLE, "ImageStandardDeviation", 2,
                             KMIF_ENUM, "GroundValueType", "Fixed", "SameWeighted", "DifferentWeighted", (char *)0,
                             KMIF_FIXED_DOUBLE, "GroundStandardDeviation", 3,
                             KMIF_ENUM, "InteriorValueType", "Fixed", "SameWeighted", "DifferentWeighted",
                             "SameUnknown", "DifferentUnknown", (char *)0,
                             KMIF_FIXED_DOUBLE, "InteriorStandardDeviation", 3,
                             KMIF_ENUM, "ExteriorValueType", "Unknown", "SameWeighted", "DifferentWeighted",
                             "Fixed", (char *)0,
                             KMIF_FIXED_DOUBLE, "ExteriorStandardDeviation", 6,
                             KMIF_ENUM, "ExtraParameters", "None", "Bauer", "Jacobsen", "Ebner", "Brown", (char *)0,
                             KMIF_ENUM, "ParametersAreWeighted", "False", "True", (char *)0,
                             KMIF_ENUM, "BlunderCheck", "Simple", "Advanced", "None", (char *)0,
                             KMIF_ENUM, "ImageCoordinatesAreUsed", "False", "True", (char *)0,
                             KMIF_ENUM, "EarthCurvatureIsApplied", "False", "True", (char *)0,
                             KMIF_FIXED_DOUBLE, "AreaCenter", 2,
                             KMIF_END);
}

// Names both Triangulation_Parameters and Camera_Info, so those two designs must already be in the
// dictionary. The camera set is a counted array of whole records, while the parameters hang on a
// single pointer that may be null on reading.
static Kmif_Design *cameraDataDesignCreate(Kmif_Dictionary *dictionary, Kerr_ErrorReport **err)
{
    return kmif_DesignCreate(dictionary, "Camera_Data", err,
                             KMIF_ENUM, "RotationType", "OmegaPhiKappa", "Phi+OmegaKappa", "Phi-OmegaKappa",
                             (char *)0,
                             KMIF_ENUM, "DirectionType", "Z-Axis", "Y-Axis", (char *)0,
                             KMIF_DOUBLE, "AverageFlyHeight",
                             KMIF_RECORD_POINTER, "TriangulationParameters", "Triangulation_Parameters",
                             KMIF_COUNTED_RECORD, "CameraInfoSet", "Camera_Info",
                             KMIF_ENUM, "FlyHeightValid", "False", "True", (char *)0,
                             KMIF_END);
}

// Last link of a chain: FrameInfo refers to Camera_Frame, which refers to Kfga_Polynomial, so the
// order of definition is polynomial, frame, image.
static Kmif_Design *imageDesignCreate(Kmif_Dictionary *dictionary, Kerr_ErrorReport **err)
{
    return kmif_DesignCreate(dictionary, "Image_data", err,
                             KMIF_INT32, "id",
                             KMIF_STRING, "Description",
                             KMIF_STRING, "ImageName",
                             KMIF_ENUM, "ImageActive", "FALSE", "TRUE", (char *)0,
                             KMIF_ENUM, "PyramidExist", "FALSE", "TRUE", (char *)0,
                             KMIF_ENUM, "InteriorOrientationExist", "FALSE", "TRUE", (char *)0,
                             KMIF_ENUM, "ExteriorOrientationExist", "FALSE", "TRUE", (char *)0,
                             KMIF_ENUM, "OrthoCreated", "FALSE", "TRUE", (char *)0,
                             KMIF_ENUM, "ImageIsOnline", "FALSE", "TRUE", (char *)0,
                             KMIF_COUNTED_INT32, "PointIDList",
                             KMIF_INT32, "ImageColumns",
                             KMIF_INT32, "ImageRows",
                             KMIF_ENUM, "ValidCorners", "FALSE", "TRUE", (char *)0,
                             KMIF_FIXED_DOUBLE, "ImageCorners", 8,
                             KMIF_RECORD_POINTER, "FrameInfo", "Camera_Frame",
                             KMIF_END);
}

/* True when the two designs agree item for item, the designs they refer to
 * included: names, type codes, offsets, element counts and enumeration
 * items. */
static bool designsAgree(const Kmif_Design *a, const Kmif_Design *b, int depth)
{
    // Two missing designs do not count as agreeing, which makes a failed lookup a refusal. The
    // depth limit ends the recursion for a design that refers back to itself; Image_data starts at
    // 0, its Camera_Frame is compared at 1 and the polynomial at 2.
    if (!a || !b || depth > 8) return false;
    if (strcmp(kmif_DesignName(a), kmif_DesignName(b)) != 0) return false;
    int32_t n = kmif_DesignItemCount(a);
    // Equal item counts are established first because the loop below uses one index for both
    // designs. The object size is compared as well, since the decoded memory is allocated by
    // design but accessed as a C struct.
    if (n != kmif_DesignItemCount(b) || kmif_DesignObjectBytes(a) != kmif_DesignObjectBytes(b)) return false;
    for (int32_t i = 0; i < n; i++) {
        // Order matters: the same items in another sequence are refused, because item i is
        // compared only with item i. A differing offset alone is enough to refuse, as the struct
        // members would then read the wrong bytes.
        if (strcmp(kmif_DesignItemName(a, i), kmif_DesignItemName(b, i)) != 0 ||
            kmif_DesignItemType(a, i) != kmif_DesignItemType(b, i) ||
            kmif_DesignItemOffset(a, i) != kmif_DesignItemOffset(b, i) ||
            kmif_DesignItemElements(a, i) != kmif_DesignItemElements(b, i))
            return false;
        int32_t items = kmif_DesignItemEnumCount(a, i);
        // The counts must match before the names are compared, otherwise k could run past the end
        // of the shorter list. The position of a name matters too, so a reordered enumeration is
        // refused.
        if (items != kmif_DesignItemEnumCount(b, i)) return false;
        for (int32_t k = 0; k < items; k++)
            if (strcmp(kmif_DesignItemEnumName(a, i, k), kmif_DesignItemEnumName(b, i, k)) != 0) return false;
        const Kmif_Design *na = kmif_DesignItemDesign(a, i), *nb = kmif_DesignItemDesign(b, i);
        // Exactly one nested design means disagreement. When neither item has one the next line is
        // skipped, and when both have one they are compared a level deeper.
        if ((na != nullptr) != (nb != nullptr)) return false;
        if (na && !designsAgree(na, nb, depth + 1)) return false;
    }
    return true;
}

/* Checks a design given with a buffer against the model's own design of
 * that name (built in a dictionary of its own for the comparison). */
static void designCheck(const Kmif_Design *given, const char *name, Kerr_ErrorReport **err)
{
    // The outcome is reported through err alone: it stays clear when the design may be used. The
    // comparison dictionary lives only for this call, so no pointer to its designs may be kept.
    KERR_CLEAR(err);
    Kerr_ErrorReport *lerr = nullptr;
    Kmif_Design *own = nullptr;
    Kmif_Dictionary *dict = kmif_DictionaryCreate(&lerr);
    if (lerr) {
        KERR_RAISE(err, 2, lerr, "Error creating dictionary");
        return;
    }
    try {
        // Every design of the model is built, whichever name is asked for, in an order that
        // satisfies the references: cameras and parameters before Camera_Data, polynomial before
        // Camera_Frame before Image_data. The pointers put in own along the way are overwritten by
        // the lookup further down.
        cameraDesignDefine(dict, &lerr);
        own = triangulationDesignCreate(dict, &lerr);
        if (!lerr) own = cameraDataDesignCreate(dict, &lerr);
        if (!lerr) own = kfga_PolynomialDesignDefine(dict, &lerr);
        if (!lerr) frameDesignDefine(dict, &lerr);
        if (!lerr) own = imageDesignCreate(dict, &lerr);
        if (lerr) {
            KERR_RAISE(err, 2, lerr, "Error creating design");
            goto done;
        }
        own = kmif_FindDesignByName(dict, name, &lerr);
        // The lookup's own report is dropped because a null result is already refused by
        // designsAgree, and the message raised below names the design that was given.
        kerr_DeleteErrorReportEx(&lerr);
        if (!given || !designsAgree(given, own, 0))
            KERR_RAISE(err, 2, nullptr, "The stored design %s is not the camera model's own",
                       given ? kmif_DesignName(given) : "(none)");
    } MEMORY_FAILURE_CATCH(err, "Out of memory")
done:
    kmif_DictionaryDestroy(dict, &lerr);
    kerr_DeleteErrorReportEx(&lerr);
}

/* ---- conversion ---- */

/* Sizes, allocates and fills the MIF buffer of the object and copies its
 * design; on failure nothing is left behind and *designOut is null. Its
 * steps' reports are raised under the entry's name, as the entry's own. */
static void *objectToMIF(const char *entry, const void *object, const Kmif_Design *design, Kmif_Design **designOut,
                         int32_t *size, Kerr_ErrorReport **err)
{
    // Precondition: *designOut is null on entry, since the failure path destroys whatever it
    // holds, even when the copy was never reached. Both callers get this from toMIFStart.
    KERR_CLEAR(err);
    Kerr_ErrorReport *lerr = nullptr;
    void *buffer = nullptr;
    try {
        int32_t bytes = kmif_ObjectSize(object, design, &lerr);
        // A size of zero or less is refused here, so the conversion to size_t below cannot turn a
        // negative count into a huge request.
        if (lerr || bytes <= 0) {
            KERR_RAISE_AS(entry, err, 2, lerr, "Error getting object size");
            goto failed;
        }
        buffer = kmsc_HeapMalloc((size_t)bytes);
        if (!buffer) {
            KERR_RAISE_AS(entry, err, 2, nullptr, "Out of memory");
            goto failed;
        }
        // The encoder must report exactly the size computed beforehand. A smaller count would mean
        // a partly filled buffer, so any difference discards the whole result.
        if (kmif_ConvertToMIF(bytes, object, design, buffer, &lerr) != bytes || lerr) {
            KERR_RAISE_AS(entry, err, 2, lerr, "Error converting to machine independent format");
            goto failed;
        }
        *designOut = kmif_DesignCopy(design, &lerr);
        // The copy is what outlives the call: the callers destroy the dictionary holding the
        // original design straight after this function returns.
        if (lerr || !*designOut) {
            KERR_RAISE_AS(entry, err, 2, lerr, "Error copying design");
            goto failed;
        }
        *size = bytes;
        // Buffer and design copy are given up to the caller here, and nothing in this file keeps a
        // pointer to them.
        return buffer;
    } MEMORY_FAILURE_CATCH(err, "Out of memory")

failed:
    // Reached from several stages, so buffer may still be null. Clearing both outputs afterwards
    // keeps the caller from using a design or size without a buffer.
    kmsc_HeapFree(buffer);
    kmif_DesignDestroy(*designOut);
    *designOut = nullptr;
    *size = 0;
    return nullptr;
}

/* The sensor settings that Camera_Data and its Triangulation_Parameters
 * carry, copied into the model (toModel) or out of it; p may be null. The
 * report units string, the camera list and the area centre are the
 * callers'. */
static void sensorSettingsCopy(FrameModelInfo *m, Camera_Data *data, Triangulation_Parameters *p, int32_t toModel)
{
// One field list serves both directions, so a setting added below is written and read back alike.
// COPY_ARRAY takes its length from the destination, which works only while the member is a true
// array of the same extent on both sides, not a pointer.
#define COPY(to, from, field) to->field = from->field
#define COPY_ARRAY(to, from, field) memcpy(to->field, from->field, sizeof to->field)
// With toModel set the model is the destination, otherwise the record is. The do-while wrapper
// makes each use a single statement, so the trailing semicolon fits.
#define BOTH_WAYS(how, record, field) \
    do { \
        if (toModel) how(m, record, field); \
        else how(record, m, field); \
    } while (0)
    BOTH_WAYS(COPY, data, RotationType);
    BOTH_WAYS(COPY, data, DirectionType);
    BOTH_WAYS(COPY, data, AverageFlyHeight);
    BOTH_WAYS(COPY, data, FlyHeightValid);
    // Without a parameter record only the four settings above are copied, and on reading the model
    // keeps its present triangulation settings.
    if (p) {
        BOTH_WAYS(COPY, p, MaximumInterations);
        BOTH_WAYS(COPY, p, ConvergenceValue);
        BOTH_WAYS(COPY, p, AccuracyIsComputed);
        BOTH_WAYS(COPY_ARRAY, p, ImageStandardDeviation);
        BOTH_WAYS(COPY, p, GroundValueType);
        BOTH_WAYS(COPY_ARRAY, p, GroundStandardDeviation);
        BOTH_WAYS(COPY, p, InteriorValueType);
        BOTH_WAYS(COPY_ARRAY, p, InteriorStandardDeviation);
        BOTH_WAYS(COPY, p, ExteriorValueType);
        BOTH_WAYS(COPY_ARRAY, p, ExteriorStandardDeviation);
        BOTH_WAYS(COPY, p, ExtraParameters);
        BOTH_WAYS(COPY, p, ParametersAreWeighted);
        BOTH_WAYS(COPY, p, BlunderCheck);
        BOTH_WAYS(COPY, p, ImageCoordinatesAreUsed);
        BOTH_WAYS(COPY, p, EarthCurvatureIsApplied);
    }
#undef BOTH_WAYS
#undef COPY_ARRAY
#undef COPY
}

/* Shows and deletes an entry's report. */
static void entryReportShow(Kerr_ErrorReport **report)
{
    // The two entries that write MIF have no error parameter, so a failure reaches their caller
    // only as a null buffer; the text is shown here and then gone.
    if (*report) kerr_PrintErrorReport(*report, 0, 0);
    kerr_DeleteErrorReportEx(report);
}

/* The report of a conversion from MIF that refused its object: shown, and
 * left in the block's Warpinfo (RunFailure) for the caller, which cannot
 * tell the model record returned after a refusal from one returned after
 * a success. */
static void refusalShow(Warpinfo *block, Kerr_ErrorReport **report)
{
    if (!*report) return;
    kerr_PrintErrorReport(*report, 0, 0);
    // With no block there is nowhere to leave the report, so it ends here after being shown.
    if (!block) {
        kerr_DeleteErrorReportEx(report);
        return;
    }
    // Only the latest refusal is kept: the previous report is deleted before its pointer is
    // overwritten, which would otherwise leak it. The block owns the new one, and the caller's
    // pointer is cleared so that it is not deleted twice.
    kerr_DeleteErrorReportEx(&block->RunFailure);
    block->RunFailure = *report;
    *report = nullptr;
}

/* The start of a conversion to MIF: the outputs cleared, they and the model
 * checked, the dictionary of the designs created. 0, or -1 with the report
 * raised under the entry's name. */
static int32_t toMIFStart(const char *entry, const void *model, Kmif_Design **design, int32_t *size,
                          Kmif_Dictionary **dict, Kerr_ErrorReport **report)
{
    Kerr_ErrorReport *lerr = nullptr;
    // The outputs are cleared before anything can fail, each only if its pointer was given. After
    // a refusal the caller therefore sees a null design and size 0, and objectToMIF may rely on
    // the null.
    if (design) *design = nullptr;
    if (size) *size = 0;
    if (!model || !design || !size) {
        KERR_RAISE_AS(entry, report, 2, nullptr, "Invalid model info");
        return -1;
    }
    *dict = kmif_DictionaryCreate(&lerr);
    // The dictionary pointer is already in the caller's variable at this point, so the caller's
    // cleanup deals with it on failure as well as on success.
    if (lerr) {
        KERR_RAISE_AS(entry, report, 2, lerr, "Error creating dictionary");
        return -1;
    }
    return 0;
}

EXPORT void *ModelSensorConvertToMIF(void *model, Kmif_Design **design, int32_t *size)
{
    // Everything the cleanup after the label uses is declared ahead of the try block, since names
    // declared inside it would be out of scope there.
    Kerr_ErrorReport *report = nullptr, *lerr = nullptr;
    FrameModelInfo *m = (FrameModelInfo *)model;
    Kmif_Dictionary *dict = nullptr;
    Kmif_Design *sensor = nullptr;
    // These two records live on the stack and must never go through a freeing routine: their
    // string and camera array belong to the model.
    Triangulation_Parameters parameters;
    Camera_Data data;
    void *buffer = nullptr;
    try {
        if (toMIFStart(__func__, m, design, size, &dict, &report)) goto done;
        cameraDesignDefine(dict, &lerr);
        // The returned pointer is not needed, because the Camera_Data design finds this one in the
        // dictionary by name. Only the report is looked at.
        triangulationDesignCreate(dict, &lerr);
        if (lerr) {
            KERR_RAISE(&report, 2, lerr, "Error creating design");
            goto done;
        }
        sensor = cameraDataDesignCreate(dict, &lerr);
        if (lerr) {
            KERR_RAISE(&report, 2, lerr, "Error creating design");
            goto done;
        }

        /* Both objects borrow the model's string and camera array. */
        memset(&parameters, 0, sizeof parameters);
        // Clearing first gives every member a defined value, including AreaCenter, which stays 0,
        // 0 when the model has no block.
        memset(&data, 0, sizeof data);
        sensorSettingsCopy(m, &data, &parameters, 0);
        parameters.ImageReportUnits.string = m->ImageReportUnits;
        // The count includes the terminating zero byte: a string of 7 characters gives 8, and a
        // missing string gives 0.
        parameters.ImageReportUnits.count = m->ImageReportUnits ? (int32_t)strlen(m->ImageReportUnits) + 1 : 0;
        if (m->Block) {
            // Longitude goes in first, latitude second. The centre is written only; the reading
            // entry does not copy it back into the block.
            parameters.AreaCenter[0] = m->Block->CenterLon;
            parameters.AreaCenter[1] = m->Block->CenterLat;
        }
        data.TriangulationParameters = &parameters;
        // A missing array forces the count to 0, so the encoder is never told of cameras behind a
        // null pointer.
        data.CameraInfoSet.count = m->Cameras ? m->CameraCount : 0;
        data.CameraInfoSet.cameras = m->Cameras;

        buffer = objectToMIF(__func__, &data, sensor, design, size, &report);

    } MEMORY_FAILURE_CATCH(&report, "Out of memory")
done:
    // Safe for the returned design, which is a copy made by objectToMIF and not a member of this
    // dictionary.
    kmif_DictionaryDestroy(dict, &lerr);
    kerr_DeleteErrorReportEx(&lerr);
    entryReportShow(&report);
    return buffer;
}

/* Checks that `design` is the model's design `name`, allocates its object
 * and decodes the buffer into it. Null with the report raised under the
 * entry's name; an object whose decode failed is freed as allocated. */
static void *objectFromMIF(const char *entry, Kmif_Design *design, const char *name, const void *buffer,
                           const char *allocationText, Kerr_ErrorReport **err)
{
    Kerr_ErrorReport *lerr = nullptr;
    void *object = nullptr;
    // The check precedes the allocation because both the object's size and the decoding follow the
    // given design, while the callers go on to access the result as a C struct.
    designCheck(design, name, &lerr);
    if (lerr) {
        KERR_RAISE_AS(entry, err, 2, lerr, "Error converting MIF data");
        return nullptr;
    }
    object = kmif_ObjectAllocate(design, &lerr);
    if (lerr || !object) {
        KERR_RAISE_AS(entry, err, 2, lerr, "%s", allocationText);
        // A plain free of the outer block is used here, as nothing has been decoded into the
        // object yet.
        kmsc_HeapFree(object);
        return nullptr;
    }
    // A zero result and a report both count as failure. The object is freed as one block, which
    // relies on the decoder having taken back any nested memory it attached.
    if (!kmif_ConvertToHost(0, buffer, design, object, &lerr) || lerr) {
        KERR_RAISE_AS(entry, err, 2, lerr, "Error converting MIF data");
        kmsc_HeapFree(object);
        return nullptr;
    }
    return object;
}

/* A record for a conversion that was given no model: every field cleared,
 * no defaults and no dialogs. */
static FrameModelInfo *bareModelCreate(int32_t titleIndex, Warpinfo *block)
{
    FrameModelInfo *m = (FrameModelInfo *)kmsc_HeapMalloc(sizeof *m);
    if (!m) return nullptr;
    // Clearing matters for the failure path too: ModelInfoFree may be given this record before
    // anything else has been put in it.
    memset(m, 0, sizeof *m);
    m->CameraType = titleIndex;
    m->Block = block;
    return m;
}

EXPORT void *ModelSensorConvertFromMIF(int32_t titleIndex, void *model, Warpinfo *block, Kmif_Design *design,
                                       const void *buffer)
{
    Kerr_ErrorReport *report = nullptr;
    FrameModelInfo *m = (FrameModelInfo *)model;
    // Set only when the record was created in this call. The failure path uses it to decide
    // between freeing the record and returning the caller's own.
    FrameModelInfo *made = nullptr;
    Camera_Data *data = nullptr;
    Triangulation_Parameters *p = nullptr;
    try {
        if (!m) {
            m = made = bareModelCreate(titleIndex, block);
            if (!m) {
                KERR_RAISE(&report, 2, nullptr, "Out of memory");
                goto failed;
            }
        }
        // Only the buffer is required here; a missing block is accepted, unlike in
        // ModelConvertFromMIF, where the block receives the image.
        if (!buffer) {
            KERR_RAISE(&report, 2, nullptr, "Error converting MIF data");
            goto failed;
        }
        // Decoding is finished before the model is touched, so a refused object leaves the given
        // model with its old cameras and settings. No later step jumps to the failure label.
        data = (Camera_Data *)objectFromMIF(__func__, design, "Camera_Data", buffer, "Error allocating camera data",
                                            &report);
        if (!data) goto failed;

        /* The list read replaces the model's, default camera included. */
        CameraInfoListFree(&m->CameraCount, &m->Cameras);
        // The array is moved, not copied: count and pointer are taken as they are, and the old
        // list was freed just before so that this assignment does not leak it.
        m->CameraCount = data->CameraInfoSet.count;
        m->Cameras = data->CameraInfoSet.cameras;
        p = data->TriangulationParameters;
        sensorSettingsCopy(m, data, p, 1);
        // When the stored object has no parameters the model keeps its unit string, along with the
        // settings that sensorSettingsCopy left alone. Otherwise the old string is freed first,
        // and the new one may be null.
        if (p) {
            kmsc_HeapFree(m->ImageReportUnits);
            m->ImageReportUnits = p->ImageReportUnits.string;
        }
        /* only the shells: their string and camera array are the model's now */
        kmsc_HeapFree(p);
        kmsc_HeapFree(data);
        return m;
    } MEMORY_FAILURE_CATCH(&report, "Out of memory")

failed:
    kmsc_HeapFree(data); /* a failed decode leaves the object as allocated */
    refusalShow(block, &report);
    // A record made in this call is of no use to the caller and is freed, giving null. A record
    // that was passed in goes back as it is, with the refusal left in the block.
    if (made) {
        ModelInfoFree(made);
        return nullptr;
    }
    return model;
}

EXPORT void *ModelConvertToMIF(void *model, int32_t index, Kmif_Design **design, int32_t *size)
{
    Kerr_ErrorReport *report = nullptr, *lerr = nullptr;
    FrameModelInfo *m = (FrameModelInfo *)model;
    Kmif_Dictionary *dict = nullptr;
    Kmif_Design *imageDesign = nullptr;
    Image_data *image = nullptr;
    void *buffer = nullptr;
    try {
        if (toMIFStart(__func__, m, design, size, &dict, &report)) goto done;
        // The polynomial comes first because the frame design below names it, and the image design
        // in turn names the frame.
        kfga_PolynomialDesignDefine(dict, &lerr);
        if (lerr) {
            KERR_RAISE(&report, 2, lerr, "Error creating polynomial design");
            goto done;
        }
        // A negative index is turned into a missing image without asking the block. The image
        // stays the block's: it is only read here and not freed.
        image = index >= 0 ? kbgm_ImageGet(m->Block, index) : nullptr;
        if (!image) {
            KERR_RAISE(&report, 2, nullptr, "Image not available");
            goto done;
        }
        frameDesignDefine(dict, &lerr);
        imageDesign = imageDesignCreate(dict, &lerr);
        if (lerr) {
            KERR_RAISE(&report, 2, lerr, "Error creating design");
            goto done;
        }
        buffer = objectToMIF(__func__, image, imageDesign, design, size, &report);

    } MEMORY_FAILURE_CATCH(&report, "Out of memory")
done:
    kmif_DictionaryDestroy(dict, &lerr);
    kerr_DeleteErrorReportEx(&lerr);
    entryReportShow(&report);
    return buffer;
}

/* A frame read from a file is only taken when its arrays have the shapes
 * the model reads them with: 2, 2, 3 and 4 rows of one column count, of
 * doubles and bytes, and order-1 affines for the polynomials. */
static int32_t frameShapeSound(const Camera_Frame *f)
{
    // The three tables are parallel: entry k of each describes the same array. They must match
    // what fiducialArraysCreate makes, or frames written by this model would be refused on
    // reading.
    const Kgda_BaseData *arrays[4] = {f->FilmFiducials, f->ImageFiducials, f->FiducialColors, f->FiducialDefined};
    const int32_t rows[4] = {2, 2, 3, 4};
    const int32_t types[4] = {KPIX_F64, KPIX_F64, KPIX_F64, KPIX_U8};
    double affine[6];
    int32_t present = 0;
    for (int k = 0; k < 4; k++) present += arrays[k] != nullptr;
    // All four arrays or none: a frame with three of them is refused, because code that finds one
    // array expects the others beside it.
    if (present != 0 && present != 4) return 0;
    for (int k = 0; k < 4 && present; k++) {
        // Every array is held to the column count of the film array. With 8 fiducials the shapes
        // 2x8, 2x8, 3x8 and 4x8 pass, while a flag array of 7 columns is refused. Zero columns
        // pass if all four agree, which is how a frame without fiducials is stored.
        if (arrays[k]->rows != rows[k] || arrays[k]->columns != arrays[0]->columns ||
            arrays[k]->pixelType != types[k] || arrays[k]->elementSize != kgda_PixelTypeSize(types[k]))
            return 0;
    }
    // The coefficients are thrown away; only the result matters, non-zero meaning that the
    // polynomial is not an affine. A missing polynomial is accepted, as a frame without an
    // interior solution has none.
    if (f->ImageToFilm && kfga_PolynomialAffineGet(f->ImageToFilm, affine) != 0) return 0;
    if (f->FilmToImage && kfga_PolynomialAffineGet(f->FilmToImage, affine) != 0) return 0;
    return 1;
}

EXPORT void *ModelConvertFromMIF(int32_t titleIndex, void *model, Warpinfo *block, Kmif_Design *design,
                                 const void *buffer)
{
    Kerr_ErrorReport *report = nullptr, *lerr = nullptr;
    FrameModelInfo *made = nullptr;
    Image_data *image = nullptr;
    try {
        // The model takes no data from the buffer in this entry. It is created if absent and
        // returned to signal the outcome, while the image itself goes into the block.
        if (!model) {
            model = made = bareModelCreate(titleIndex, block);
            if (!made) {
                KERR_RAISE(&report, 2, nullptr, "Out of memory");
                goto failed;
            }
        }
        if (!block || !buffer) {
            KERR_RAISE(&report, 2, nullptr, "Error converting MIF data");
            goto failed;
        }
        image = (Image_data *)objectFromMIF(__func__, design, "Image_data", buffer, "Error allocating model data",
                                            &report);
        if (!image) goto failed;
        if (image->FrameInfo && !frameShapeSound((const Camera_Frame *)image->FrameInfo)) {
            // The decode succeeded, so the image has nested memory and needs the freeing routine
            // that follows the design. The pointer is then cleared, or the free after the failure
            // label would release it a second time.
            kmif_ObjectFree(image, design, &lerr);
            kerr_DeleteErrorReportEx(&lerr);
            image = nullptr;
            KERR_RAISE(&lerr, 2, nullptr, "The camera frame's fiducial arrays or polynomials are malformed");
            KERR_RAISE(&report, 2, lerr, "Error converting MIF data");
            goto failed;
        }
        {
            /* the list may be unable to grow: the image must not be lost then */
            int32_t listed = kdlm_Count(block->ImageList);
            kbgm_ImageSet(block, image);
            // Success is judged by the list itself: with 5 images before, exactly 6 must be there
            // afterwards. Anything else is treated as not added, and the image is freed here
            // because no list is taken to hold it.
            if (!block->ImageList || kdlm_Count(block->ImageList) != listed + 1) {
                kmif_ObjectFree(image, design, &lerr);
                kerr_DeleteErrorReportEx(&lerr);
                image = nullptr;
                KERR_RAISE(&report, 2, nullptr, "Error adding the image to the block");
                goto failed;
            }
        }
        return model;
    } MEMORY_FAILURE_CATCH(&report, "Out of memory")

failed:
    kmsc_HeapFree(image);
    refusalShow(block, &report);
    if (made) {
        ModelInfoFree(made);
        return nullptr;
    }
    return model;
}

/* ---- Camera_Frame ---- */

/* A rows x n array of the pixel type; with n = 0 an empty array of that
 * shape, which the MIF layer stores and reads back as such. */
static Kgda_BaseData *fiducialArrayCreate(int32_t rows, int32_t n, int32_t pixelType, Kerr_ErrorReport **err)
{
    KERR_CLEAR(err);
    // A count of zero or less takes the path below, which builds the header by hand. That gives a
    // frame without fiducials four present but empty arrays, the form frameShapeSound accepts.
    if (n > 0) return kgda_BaseDataCreate(rows, n, pixelType, KGDA_KIND_MATRIX, 0, err);
    Kgda_BaseData *a = (Kgda_BaseData *)kmsc_HeapMalloc(sizeof *a);
    if (!a) {
        KERR_RAISE(err, 2, nullptr, "Out of memory for an empty %d-row array", (int)rows);
        return nullptr;
    }
    memset(a, 0, sizeof *a);
    a->rows = rows;
    a->columns = 0;
    a->pixelType = pixelType;
    a->kind = KGDA_KIND_MATRIX;
    // The element size has to be filled in even with no data, since frameShapeSound compares it
    // with the size of the pixel type.
    a->elementSize = kgda_PixelTypeSize(pixelType);
    a->data = nullptr;
    return a;
}

/* The four fiducial arrays of n columns, all or none. */
struct FiducialArrays {
    // The set only carries the pointers between creation and the frame. Once they are assigned to
    // a frame, the frame owns them and the set must not be deleted.
    Kgda_BaseData *film, *image, *colors, *defined;
};

static void fiducialArraysDelete(FiducialArrays *a)
{
    kgda_BaseDataDelete(a->film, nullptr);
    kgda_BaseDataDelete(a->image, nullptr);
    kgda_BaseDataDelete(a->colors, nullptr);
    kgda_BaseDataDelete(a->defined, nullptr);
    // Cleared so that a second delete finds null pointers, and so that no released array can be
    // reached through the set.
    memset(a, 0, sizeof *a);
}

/* Makes the arrays; returns 0 (nothing made) and the failing step in
 * *failedStep: 0 points, 1 colours, 2 flags. */
static int32_t fiducialArraysCreate(int32_t n, FiducialArrays *a, int32_t *failedStep, Kerr_ErrorReport **err)
{
    KERR_CLEAR(err);
    // Cleared before the first creation so that the failure path can delete a partly made set: the
    // members not yet reached are null.
    memset(a, 0, sizeof *a);
    *failedStep = 0;
    a->film = fiducialArrayCreate(2, n, KPIX_F64, err);
    if (!a->film) goto failed;
    a->image = fiducialArrayCreate(2, n, KPIX_F64, err);
    if (!a->image) goto failed;
    *failedStep = 1;
    a->colors = fiducialArrayCreate(3, n, KPIX_F64, err);
    if (!a->colors) goto failed;
    *failedStep = 2;
    a->defined = fiducialArrayCreate(4, n, KPIX_U8, err);
    if (!a->defined) goto failed;
    return 1;
failed:
    // Whatever was made before the failing step is released, and failedStep still tells the caller
    // which message of its table applies.
    fiducialArraysDelete(a);
    return 0;
}

/* Column i of each array from fiducial row i of the model. */
static void fiducialArraysFill(const FiducialArrays *a, const FrameModelInfo *m, int32_t n)
{
    // n must be the count the arrays were created with, and at most the number of model rows. With
    // n = 0 the loop does not run, so the null data of empty arrays is not touched.
    for (int32_t i = 0; i < n; i++) {
        const FiducialRow *row = &m->FiducialRows[i];
        KGDA_F64(a->image, 0, i) = row->ImageX;
        KGDA_F64(a->image, 1, i) = row->ImageY;
        KGDA_F64(a->film, 0, i) = row->FilmX;
        KGDA_F64(a->film, 1, i) = row->FilmY;
        for (int k = 0; k < 3; k++) KGDA_F64(a->colors, k, i) = row->Color[k];
        // The flags are addressed by hand, row after row of n bytes: image x, image y, film x,
        // film y. With n = 8 the film x flag of fiducial 3 lies at 2 * 8 + 3 = 19.
        uint8_t *flags = a->defined->data;
        flags[0 * n + i] = (uint8_t)row->ImageXDefined;
        flags[1 * n + i] = (uint8_t)row->ImageYDefined;
        flags[2 * n + i] = (uint8_t)row->FilmXDefined;
        flags[3 * n + i] = (uint8_t)row->FilmYDefined;
    }
}

static int32_t fiducialRowCount(const FrameModelInfo *m)
{
    // A count without rows, or a negative count, becomes 0, so fiducialArraysFill does not read
    // through a null row pointer.
    return m->FiducialRows && m->FiducialCount > 0 ? m->FiducialCount : 0;
}

extern "C" void InitializeParameters(Camera_Frame *frame, FrameModelInfo *model, Kerr_ErrorReport **err)
{
    // Meant for a frame that owns nothing yet in the members set here: their pointers are
    // overwritten without being freed. For a frame already in use, resetInitializeParameters is
    // the one that releases them. Names, camera index and pixel size are not set here.
    KERR_CLEAR(err);
    Kerr_ErrorReport *lerr = nullptr;
    static const char *const messages[3] = {"Error creating fiducial point structure",
                                            "Error creating fiducial colors structure",
                                            "Error creating fiducial flags structure"};
    FiducialArrays a;
    int32_t failedStep = 0, n = 0;
    if (!frame || !model) {
        KERR_RAISE(err, 2, nullptr, "Invalid model info");
        return;
    }
    frame->FiducialOrientation = 0;
    // Six values each, matching the six elements the frame design declares. Every exterior value
    // starts as unknown, not as a known zero.
    for (int k = 0; k < 6; k++) {
        frame->InitExterior[k] = 0.0;
        frame->StandardDeviation[k] = 0.0;
        frame->FinalExterior[k] = 0.0;
        frame->Status[k] = EXTERIOR_STATUS_UNKNOWN;
    }
    for (int k = 0; k < 3; k++) frame->FinalInteriorParameters[k] = 0.0;
    frame->InteriorSolution = FALSE;
    frame->ExteriorSolution = FALSE;
    frame->ImageToFilm = nullptr;
    frame->FilmToImage = nullptr;
    frame->AdditionalParameters.count = 0;
    frame->AdditionalParameters.values = nullptr;
    // The pointers are null before the arrays are created, so a failure below leaves a frame
    // without arrays rather than with stray pointers.
    frame->FilmFiducials = frame->ImageFiducials = frame->FiducialColors = frame->FiducialDefined = nullptr;

    n = fiducialRowCount(model);
    if (!fiducialArraysCreate(n, &a, &failedStep, &lerr)) {
        // failedStep picks the text: 0 for either point array, 1 for the colours, 2 for the flags.
        KERR_RAISE(err, 2, lerr, "%s", messages[failedStep]);
        return;
    }
    fiducialArraysFill(&a, model, n);
    // Ownership passes to the frame only after all four arrays exist and are filled, so the frame
    // holds either the complete set or none.
    frame->FilmFiducials = a.film;
    frame->ImageFiducials = a.image;
    frame->FiducialColors = a.colors;
    frame->FiducialDefined = a.defined;
}

extern "C" void resetInitializeParameters(Camera_Frame *frame, FrameModelInfo *model, Kerr_ErrorReport **err)
{
    KERR_CLEAR(err);
    Kerr_ErrorReport *lerr = nullptr;
    FiducialArrays a, old;
    int32_t failedStep = 0, n = 0;
    if (!frame || !model) {
        KERR_RAISE(err, 2, nullptr, "Invalid model info");
        return;
    }
    n = fiducialRowCount(model);
    // The new arrays are made before the old ones are touched. If memory runs out, the frame keeps
    // its old fiducials and its solutions.
    if (!fiducialArraysCreate(n, &a, &failedStep, &lerr)) {
        KERR_RAISE(err, 2, lerr, "Error creating fiducial flags structure");
        return;
    }
    fiducialArraysFill(&a, model, n);
    // The old pointers are gathered into a set of their own so that one call deletes them; the
    // frame's members are dangling until the assignments below.
    old = {frame->FilmFiducials, frame->ImageFiducials, frame->FiducialColors, frame->FiducialDefined};
    fiducialArraysDelete(&old);
    frame->FilmFiducials = a.film;
    frame->ImageFiducials = a.image;
    frame->FiducialColors = a.colors;
    frame->FiducialDefined = a.defined;

    // Both solutions are dropped because the fiducial arrays they stood beside have been replaced.
    // The exterior values, their deviations and their status are left as they were.
    frame->InteriorSolution = FALSE;
    frame->ExteriorSolution = FALSE;
    for (int k = 0; k < 3; k++) frame->FinalInteriorParameters[k] = 0.0;
    kfga_PolynomialPrivateDelete(frame->ImageToFilm, nullptr);
    kfga_PolynomialPrivateDelete(frame->FilmToImage, nullptr);
    // Cleared after the delete, otherwise localCameraFrameInfoDelete would later delete the same
    // polynomials again.
    frame->ImageToFilm = nullptr;
    frame->FilmToImage = nullptr;
}

extern "C" void localCameraFrameInfoDelete(Camera_Frame *frame)
{
    // Releases everything the frame points to and then the frame itself, so the frame must come
    // from the kmsc heap and no pointer to it may be used afterwards. The fixed arrays lie inside
    // the record and need no step of their own.
    if (!frame) return;
    kmsc_HeapFree(frame->FrameName.string);
    kmsc_HeapFree(frame->ModelName.string);
    kgda_BaseDataDelete(frame->FilmFiducials, nullptr);
    kgda_BaseDataDelete(frame->ImageFiducials, nullptr);
    kgda_BaseDataDelete(frame->FiducialColors, nullptr);
    kgda_BaseDataDelete(frame->FiducialDefined, nullptr);
    kfga_PolynomialPrivateDelete(frame->ImageToFilm, nullptr);
    kfga_PolynomialPrivateDelete(frame->FilmToImage, nullptr);
    kmsc_HeapFree(frame->AdditionalParameters.values);
    kmsc_HeapFree(frame);
}

/* ---- Camera_Info ---- */

static void cameraInfoRelease(Camera_Info *c)
{
    // Frees only what the record points to, not the record, because cameras are elements of one
    // array. The members are cleared so that releasing the same slot again finds nothing, which
    // CameraInfoCopy and CameraInfoListFree rely on.
    kmsc_HeapFree(c->Distortions.values);
    kmsc_HeapFree(c->Fiducials.values);
    kmsc_HeapFree(c->CameraName.string);
    kmsc_HeapFree(c->Description.string);
    c->Distortions.values = c->Fiducials.values = nullptr;
    c->Distortions.count = c->Fiducials.count = 0;
    c->CameraName.string = c->Description.string = nullptr;
    c->CameraName.count = c->Description.count = 0;
}

static int32_t countedStringCopy(Kpho_CountedString *to, const Kpho_CountedString *from)
{
    // The target is made empty first, so after a failure it can still be passed to
    // cameraInfoRelease. A source without a string is a success with an empty result.
    to->count = 0;
    to->string = nullptr;
    if (!from->string) return 1;
    to->string = kstr_Duplicate(from->string);
    if (!to->string) return 0;
    // The count is taken over, not measured again, so it is right only if the source's count
    // matched its string.
    to->count = from->count;
    return 1;
}

static int32_t countedDoublesCopy(Camera_DoubleArray *to, const Camera_DoubleArray *from)
{
    to->count = 0;
    to->values = nullptr;
    // An array with a count but no values, or the reverse, is copied as empty and counts as
    // success.
    if (from->count <= 0 || !from->values) return 1;
    to->values = (double *)kmsc_HeapMalloc(sizeof(double) * (size_t)from->count);
    if (!to->values) return 0;
    memcpy(to->values, from->values, sizeof(double) * (size_t)from->count);
    // The count is set only once the values are in place, so a failed allocation never leaves a
    // count without data. A count of 16 copies 16 * 8 = 128 bytes.
    to->count = from->count;
    return 1;
}

extern "C" void CameraInfoCopy(int32_t *destinationCount, Camera_Info **destination, int32_t destinationIndex,
                               int32_t sourceCount, const Camera_Info *source, int32_t sourceIndex,
                               Kerr_ErrorReport **err)
{
    KERR_CLEAR(err);
    Camera_Info copy;
    const Camera_Info *from = nullptr;
    // Null pointers from the start let the failure path release the copy at whatever point the
    // copying stopped.
    memset(&copy, 0, sizeof copy);
    // The destination index may equal the count, which means append. With 3 cameras, 0 to 2
    // replace, 3 appends and 4 is refused, so the list cannot get gaps.
    if (!destinationCount || !destination || !source || sourceIndex < 0 || sourceIndex >= sourceCount ||
        destinationIndex < 0 || destinationIndex > *destinationCount) {
        KERR_RAISE(err, 2, nullptr, "Invalid camera index %d or %d", (int)sourceIndex, (int)destinationIndex);
        return;
    }
    if (*destination == source && destinationIndex == sourceIndex) return; /* already a copy of itself */
    from = &source[sourceIndex];

    /* The copy is complete before the destination changes, so that a
     * source in the same list survives the list growing. */
    copy.CameraIndex = from->CameraIndex;
    // The plain values are copied one by one, and the four owned members get memory of their own
    // below. A member added to Camera_Info has to be added here too, or it arrives as zero.
    copy.FocalLength = from->FocalLength;
    copy.XPrincipal = from->XPrincipal;
    copy.YPrincipal = from->YPrincipal;
    copy.k0 = from->k0;
    copy.k1 = from->k1;
    copy.k2 = from->k2;
    copy.UseFieldAngle = from->UseFieldAngle;
    // The chain stops at the first failure, and the members after it are still null from the
    // clearing above, so the release at the end frees just what was made.
    if (!countedStringCopy(&copy.CameraName, &from->CameraName) ||
        !countedStringCopy(&copy.Description, &from->Description) ||
        !countedDoublesCopy(&copy.Fiducials, &from->Fiducials) ||
        !countedDoublesCopy(&copy.Distortions, &from->Distortions))
        goto nomemory;

    if (destinationIndex == *destinationCount) {
        // The result goes into a variable of its own: on failure the list pointer and count are
        // unchanged and the caller keeps its cameras. When the source is in the same list, it may
        // have moved after this call, so it must not be read again.
        Camera_Info *grown = (Camera_Info *)kmsc_HeapRealloc(*destination,
                                                             sizeof(Camera_Info) * (size_t)(*destinationCount + 1));
        if (!grown) goto nomemory;
        // The new slot holds undefined bytes, and the release below would try to free them as
        // pointers if they were not cleared first.
        memset(&grown[*destinationCount], 0, sizeof(Camera_Info));
        *destination = grown;
        (*destinationCount)++;
    }
    // The slot's old strings and arrays are freed, then the assignment moves the copy's pointers
    // in. From there the list owns them, so the local copy must not be released on this path.
    cameraInfoRelease(&(*destination)[destinationIndex]);
    (*destination)[destinationIndex] = copy;
    return;

nomemory:
    // Reached only before the copy was handed over, so the list does not share any of the memory
    // freed here.
    cameraInfoRelease(&copy);
    KERR_RAISE(err, 2, nullptr, "Not enough memory for camera info setup");
}

extern "C" void CameraInfoListFree(int32_t *count, Camera_Info **list)
{
    // Takes the addresses of both variables so that it can empty them: afterwards the count is 0
    // and the list null, ready for a new list to be assigned. An already empty list passes through
    // unharmed.
    if (!count || !list) return;
    if (*list) {
        // The contents of each camera go first, while the array holding their pointers still
        // exists; the array itself is freed last.
        for (int32_t i = *count - 1; i >= 0; i--) cameraInfoRelease(&(*list)[i]);
        kmsc_HeapFree(*list);
    }
    *count = 0;
    *list = nullptr;
}
