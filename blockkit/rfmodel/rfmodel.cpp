/*
 * RF_Model and RFXform life: creation with the model defaults, deep copy,
 * wrapping a model into a transform, freeing; the comparison of two models,
 * their text encoding, and the one-time fill of a transform's run-time part
 * (projection, elevation layer, map-to-elevation transform). Owns RF_Model
 * and RFXform records and everything they point to (toolkit heap).
 */
#include "blockkit/rfmodel/rfmodel.h"
#include "host/hostcore/kint.h"
#include "host/hostcore/kmsc.h"
#include "host/hostcore/kstr.h"
#include "host/hostcore/ksta.h"

#include <cmath>
#include <cstddef>
#include <cstring>

/* The MIF design "RF_Model" lays the record out at 4-byte alignment with
 * 8-byte pointers. */
static_assert(offsetof(RF_Model, demfilename) == 4, "RF_Model layout");
// The offsets follow from 4-byte packing: demsource takes 4 bytes, each counted string 12 (a
// 4-byte count and an 8-byte pointer), so the affines start at 4 + 12 + 12 = 28. Four affines of
// 48 bytes bring z_mean to 28 + 192 = 220. A field added, resized or moved stops the build here
// instead of shifting data that crosses the host boundary.
static_assert(offsetof(RF_Model, forSrcAffine) == 28, "RF_Model layout");
static_assert(offsetof(RF_Model, z_mean) == 220, "RF_Model layout");
static_assert(offsetof(RF_Model, RFcoeffs) == 228, "RF_Model layout");
static_assert(offsetof(RF_Model, pix2obj) == 236, "RF_Model layout");
static_assert(offsetof(RF_Model, refParms) == 260, "RF_Model layout");
static_assert(sizeof(RF_Model) == 268, "RF_Model layout");

// Row order a0..a5 of x' = a0 x + a1 y + a2, y' = a3 x + a4 y + a5, so the ones stand at index 0
// and 4 and a point maps to itself.
static const double identityAffine[6] = {1.0, 0.0, 0.0, 0.0, 1.0, 0.0};

// The zero fill leaves every count 0 and every pointer null, so kpho_RFDelete accepts the record
// at whatever stage of filling it is. The forward and inverse affines all start as the identity
// and so agree with each other. Running out of memory gives null without a report.
extern "C" RF_Model *kpho_RFCreate(Kerr_ErrorReport **err)
{
    KERR_CLEAR(err);
    RF_Model *model = (RF_Model *)kmsc_HeapMalloc(sizeof *model);
    if (!model) return nullptr;
    memset(model, 0, sizeof *model);
    model->demsource = KMOD_DEM_CONSTANT;
    memcpy(model->forSrcAffine, identityAffine, sizeof identityAffine);
    memcpy(model->forDstAffine, identityAffine, sizeof identityAffine);
    memcpy(model->invSrcAffine, identityAffine, sizeof identityAffine);
    memcpy(model->invDstAffine, identityAffine, sizeof identityAffine);
    return model;
}

// Frees only the text, since the counted string itself is embedded in the model. Pointer and count
// are reset together so that they never disagree.
static void freeCharStr(Kprj_CharStr *s)
{
    kmsc_HeapFree(s->data);
    s->data = nullptr;
    s->count = 0;
}

static void freeArray(RFCoefficientArray *a)
{
    kmsc_HeapFree(a->values);
    a->values = nullptr;
    a->count = 0;
}

// Frees the model with everything it points to. Null is accepted, which rfCopy needs when its very
// first allocation fails and kpho_RFXformDelete needs for a transform without a model.
extern "C" void kpho_RFDelete(RF_Model *model)
{
    if (!model) return;
    freeCharStr(&model->demfilename);
    freeCharStr(&model->demzunits);
    kpho_RationalFunctionFree(model->RFcoeffs, nullptr);
    freeArray(&model->pix2obj);
    freeArray(&model->calibdata);
    /* The record is packed: its pointer fields are read by value. */
    Kprj_ProParameters *refParms = model->refParms;
    kprj_ProParametersFree(&refParms);
    kmsc_HeapFree(model);
}

extern "C" RFXform *kpho_RFXformCreate(Kerr_ErrorReport **err)
{
    KERR_CLEAR(err);
    RFXform *xform = (RFXform *)kmsc_HeapMalloc(sizeof *xform);
    if (!xform) return nullptr;
    memset(xform, 0, sizeof *xform);
    return xform;
}

// The model goes with the transform, so a model handed over through kpho_RFXformGetFromRFData must
// not be deleted separately. The run-time members may still be null here, as in a transform that
// was never filled.
extern "C" void kpho_RFXformDelete(RFXform *xform)
{
    if (!xform) return;
    kpho_RFDelete(xform->model);
    kprj_ProjectionFree(&xform->projection);
    kxfr_XFormFree(&xform->mapToElevationXform, nullptr);
    // The height unit data is embedded and only its block is on the heap. A count of 0, as the
    // zero fill of creation leaves it, means there is no block to free.
    if (xform->heightUnitData.count > 0) kmsc_HeapFree(xform->heightUnitData.data);
    kimg_LayerClose(xform->elevationLayer, nullptr);
    kmsc_HeapFree(xform);
}

/* Shows a report that the operation does not pass on, and deletes it. */
static void showAndDelete(Kerr_ErrorReport **report)
{
    // Callers run this after success as well as after failure; without a report nothing is shown.
    if (*report) kerr_PrintErrorReport(*report, 0, nullptr);
    kerr_DeleteErrorReportEx(report);
}

// On success the transform takes over the caller's model without copying it. On failure null is
// returned and the model still belongs to the caller. The failure is shown here and not passed on:
// err is only cleared.
extern "C" RFXform *kpho_RFXformGetFromRFData(RF_Model *model, Kerr_ErrorReport **err)
{
    KERR_CLEAR(err);
    Kerr_ErrorReport *local = nullptr, *own = nullptr;
    RFXform *xform = kpho_RFXformCreate(&local);
    if (!xform) {
        KERR_RAISE(&own, 2, local, "kpho_RFXformCreate failed");
        showAndDelete(&own);
        return nullptr;
    }
    xform->model = model;
    return xform;
}

/* Copies `count` doubles of a counted array (count above 0); 0 when memory
 * runs out. */
static int copyDoubles(RFCoefficientArray *to, const RFCoefficientArray *from)
{
    // The target is emptied first, so a failed allocation leaves an array that freeArray can still
    // handle.
    to->count = 0;
    to->values = nullptr;
    // An empty source counts as success. A source with count 3 but no values is also copied as an
    // empty array with count 0.
    if (from->count <= 0 || !from->values) return 1;
    to->values = (double *)kmsc_HeapMalloc(sizeof(double) * (size_t)from->count);
    if (!to->values) return 0;
    memcpy(to->values, from->values, sizeof(double) * (size_t)from->count);
    // The count is set last, once there are values behind it.
    to->count = from->count;
    return 1;
}

// Follows the same pattern as copyDoubles. kstr_Duplicate is given no length, so the text must be
// zero-terminated; the count is then taken over from the source and not measured again.
static int copyCharStr(Kprj_CharStr *to, const Kprj_CharStr *from)
{
    to->count = 0;
    to->data = nullptr;
    if (from->count <= 0 || !from->data) return 1;
    to->data = kstr_Duplicate(from->data);
    if (!to->data) return 0;
    to->count = from->count;
    return 1;
}

// Builds the deep copy on top of a fresh default model. Until it is complete, each pointer in the
// copy is either null or a block of its own, never one of the source's, so any failure can simply
// hand the partial copy to kpho_RFDelete.
static RF_Model *rfCopy(const RF_Model *source, Kerr_ErrorReport **err)
{
    KERR_CLEAR(err);
    Kerr_ErrorReport *local = nullptr;
    RF_Model *copy = nullptr;
    // A null source gives null without a report, so a caller that must tell this case from a
    // failure has to look at the report.
    if (!source) return nullptr;
    copy = kpho_RFCreate(nullptr);
    if (!copy) goto nomemory;
    if (source->RFcoeffs) {
        /* value for value: the orders and arrays as the source holds them (a
         * fresh record of its orders would raise both orders of a shared
         * denominator to the larger one) */
        copy->RFcoeffs = kpho_RationalFunctionDuplicate(source->RFcoeffs, nullptr);
        if (!copy->RFcoeffs) goto nomemory;
    }
    copy->demsource = source->demsource;
    if (!copyCharStr(&copy->demfilename, &source->demfilename) || !copyCharStr(&copy->demzunits, &source->demzunits))
        goto nomemory;
    memcpy(copy->forSrcAffine, source->forSrcAffine, sizeof source->forSrcAffine);
    memcpy(copy->forDstAffine, source->forDstAffine, sizeof source->forDstAffine);
    memcpy(copy->invSrcAffine, source->invSrcAffine, sizeof source->invSrcAffine);
    memcpy(copy->invDstAffine, source->invDstAffine, sizeof source->invDstAffine);
    copy->z_mean = source->z_mean;
    if (!copyDoubles(&copy->pix2obj, &source->pix2obj) || !copyDoubles(&copy->calibdata, &source->calibdata))
        goto nomemory;
    // Unlike the memory failures, this step has its own report, which is attached as the cause;
    // hence it cleans up here and does not jump to nomemory.
    if (source->refParms) {
        copy->refParms = kprj_ProParametersCopy(source->refParms, nullptr, &local);
        if (!copy->refParms) {
            KERR_RAISE(err, 2, local, "kprj_ProParametersCopy failed");
            kpho_RFDelete(copy);
            return nullptr;
        }
    }
    return copy;

nomemory:
    KERR_RAISE(err, 2, nullptr, "No memory");
    kpho_RFDelete(copy);
    return nullptr;
}

// Reports from rfCopy are shown to the user and deleted here. The caller sees a failure only as a
// null result, since err is merely cleared.
extern "C" RF_Model *kpho_RFCopy(const RF_Model *model, Kerr_ErrorReport **err)
{
    KERR_CLEAR(err);
    Kerr_ErrorReport *own = nullptr;
    RF_Model *copy = rfCopy(model, &own);
    showAndDelete(&own);
    return copy;
}

// Copies the model alone. Projection, elevation layer, map-to-elevation transform and the filled
// flag stay zero in the copy, so no two transforms own the same run-time object and the copy has
// to be filled on its own.
extern "C" RFXform *kpho_RFXformCopy(const RFXform *xform, Kerr_ErrorReport **err)
{
    KERR_CLEAR(err);
    Kerr_ErrorReport *local = nullptr, *own = nullptr;
    if (!xform) return nullptr;
    RFXform *copy = kpho_RFXformCreate(nullptr);
    if (!copy) {
        KERR_RAISE(&own, 2, nullptr, "No memory");
        showAndDelete(&own);
        return nullptr;
    }
    copy->model = rfCopy(xform->model, &local);
    // This also catches a source transform without a model: rfCopy then returns null with no
    // report, and the message raised here has no cause attached.
    if (!copy->model) {
        KERR_RAISE(&own, 2, local, "kmod_RFCopy failed");
        showAndDelete(&own);
        kpho_RFXformDelete(copy);
        return nullptr;
    }
    return copy;
}

/* ---- comparison ---- */

static int near(double a, double b, double tolerance) { return std::fabs(a - b) <= tolerance; }

// Values are compared with an absolute tolerance, whatever their size: 3e-11 and 8e-11 differ by
// 5e-11 and count as equal. A NaN matches nothing, not even another NaN, because the comparison in
// near is then false.
static int sameArray(const RFCoefficientArray *a, const RFCoefficientArray *b)
{
    if (a->count != b->count) return 0;
    if (a->count <= 0) return 1;
    // With equal positive counts but a missing block on one side, the arrays are the same only if
    // both blocks are missing.
    if (!a->values || !b->values) return a->values == b->values;
    for (int32_t i = 0; i < a->count; i++)
        if (!near(a->values[i], b->values[i], 1e-10)) return 0;
    return 1;
}

// Orders and flags must match exactly, while scales, offsets and coefficients may differ by up to
// 1e-10. The pointer test comes first and settles the case of two nulls, so a single null after it
// means a difference.
static int sameFunctions(const RFunctions *a, const RFunctions *b)
{
    if (a == b) return 1;
    if (!a || !b) return 0;
    if (a->ForwardTransform != b->ForwardTransform) return 0;
    for (int k = 0; k < 5; k++)
        if (!near(a->Scales[k], b->Scales[k], 1e-10) || !near(a->Offsets[k], b->Offsets[k], 1e-10)) return 0;
    if (a->UseNormalization != b->UseNormalization || a->SampleOrder != b->SampleOrder || a->RowOrder != b->RowOrder)
        return 0;
    if (!sameArray(&a->SampleNumerator, &b->SampleNumerator) ||
        !sameArray(&a->SampleDenominator, &b->SampleDenominator) || !sameArray(&a->RowNumerator, &b->RowNumerator) ||
        !sameArray(&a->RowDenominator, &b->RowDenominator))
        return 0;
    if (a->SameForwardDenominator != b->SameForwardDenominator || a->MapxOrder != b->MapxOrder ||
        a->MapyOrder != b->MapyOrder)
        return 0;
    if (!sameArray(&a->xNumerator, &b->xNumerator) || !sameArray(&a->xDenominator, &b->xDenominator) ||
        !sameArray(&a->yNumerator, &b->yNumerator) || !sameArray(&a->yDenominator, &b->yDenominator))
        return 0;
    return a->SameInverseDenominator == b->SameInverseDenominator && a->validForward == b->validForward &&
           a->validInverse == b->validInverse;
}

// Tests the two models field by field and stops at the first difference. Only the persistent
// models are looked at, not the run-time part of a transform.
extern "C" int32_t kpho_RFsAreSame(const RF_Model *a, const RF_Model *b)
{
    if (a == b) return 1;
    if (!a || !b) return 0;
    if (a->demsource != b->demsource) return 0;
    // The file name matters only when the heights come from a file. Two constant-height models
    // with different names left in them can still be the same.
    if (a->demsource == KMOD_DEM_FILE) {
        if (a->demfilename.count != b->demfilename.count) return 0;
        if (a->demfilename.count >= 1) {
            const char *ta = a->demfilename.data, *tb = b->demfilename.data;
            // Both pointers must be null or both set before strcmp may see them.
            if ((ta == nullptr) != (tb == nullptr)) return 0;
            if (ta && strcmp(ta, tb) != 0) return 0;
        }
    }
    if (a->demzunits.count != b->demzunits.count) return 0;
    if (a->demzunits.count >= 1 && !kstr_Eqic(a->demzunits.data, b->demzunits.data)) return 0;
    /* The inverse affines are not part of the comparison. */
    for (int k = 0; k < 6; k++)
        if (!near(a->forSrcAffine[k], b->forSrcAffine[k], 1e-10) ||
            !near(a->forDstAffine[k], b->forDstAffine[k], 1e-10))
            return 0;
    // The tolerance is wider here than for the coefficients: 100.0 and 100.00000005 differ by 5e-8
    // and pass. For a file model, fillRunTime may have replaced this value with one taken from the
    // layer statistics.
    if (!near(a->z_mean, b->z_mean, 1e-7)) return 0;
    /* Models without rational functions: the same only when both lack them. */
    if (!sameFunctions(a->RFcoeffs, b->RFcoeffs)) return 0;
    if (!sameArray(&a->pix2obj, &b->pix2obj) || !sameArray(&a->calibdata, &b->calibdata)) return 0;
    // The reference projections decide only when both models have one. If either is missing, the
    // models count as the same at this point.
    if (a->refParms == b->refParms || !a->refParms || !b->refParms) return 1;
    Kerr_ErrorReport *local = nullptr;
    int32_t equal = kprj_ProParametersEqual(a->refParms, b->refParms, &local);
    if (!equal) showAndDelete(&local);
    kerr_DeleteErrorReportEx(&local);
    return equal ? 1 : 0;
}

/* ---- text encoding ---- */

typedef struct EncodeState {
    // The callback receives the address of the context member below, so it can advance that
    // pointer from call to call. The caller's own variable is not changed, because the state holds
    // a copy.
    RF_EncodeOut out;
    void *context;
    int32_t total;
    // Once set it stays set, and every later EMIT is skipped.
    int failed;
} EncodeState;

// Adds what the callback returns to the total, or records the failure. After a failure neither the
// callback nor the value arguments are evaluated, so the emit functions need no checks of their
// own. The do/while form makes it a single statement, as the unbraced if and else in emitCharStr
// require.
#define EMIT(state, ...)                                                                                               \
    do {                                                                                                               \
        if (!(state)->failed) {                                                                                        \
            int32_t r_ = (state)->out(&(state)->context, __VA_ARGS__);                                                 \
            if (r_ < 0)                                                                                                \
                (state)->failed = 1;                                                                                   \
            else                                                                                                       \
                (state)->total += r_;                                                                                  \
        }                                                                                                              \
    } while (0)

// Writes the count, then the text if the count is positive: count 5 with "dem1" gives ";5 dem1",
// count 0 gives ";0". A positive count without text still writes the count and the blank.
static void emitCharStr(EncodeState *st, int32_t count, const char *text)
{
    if (count > 0)
        EMIT(st, ";%d %s", count, text ? text : "");
    else
        EMIT(st, ";%d", count);
}

/* `packed` is an affine of a packed record, read by value. */
static void emitAffine(EncodeState *st, const void *packed)
{
    double a[6];
    memcpy(a, packed, sizeof a);
    // Each number is left-aligned in 25 columns with 15 decimals: 1.0 becomes
    // 1.000000000000000e+00, 21 characters, followed by 4 blanks of padding.
    EMIT(st, ";%-25.15le %-25.15le %-25.15le %-25.15le %-25.15le %-25.15le", a[0], a[1], a[2], a[3], a[4], a[5]);
}

// The count is written as it stands, even when there is no value block; in that case no values
// follow it.
static void emitArray(EncodeState *st, const RFCoefficientArray *a)
{
    EMIT(st, ";%d", a->count);
    for (int32_t i = 0; i < a->count && a->values; i++) EMIT(st, " %-25.15le", a->values[i]);
}

// The order of the fields is the format itself, so moving, adding or dropping a line changes the
// encoding of every model.
static void emitFunctions(EncodeState *st, const RFunctions *rf)
{
    EMIT(st, ";%d", rf->ForwardTransform);
    double s[5], o[5]; /* the packed record's arrays, by value */
    memcpy(s, rf->Scales, sizeof s);
    memcpy(o, rf->Offsets, sizeof o);
    EMIT(st, ";%-25.15le %-25.15le %-25.15le %-25.15le %-25.15le", s[0], s[1], s[2], s[3], s[4]);
    EMIT(st, ";%-25.15le %-25.15le %-25.15le %-25.15le %-25.15le", o[0], o[1], o[2], o[3], o[4]);
    EMIT(st, ";%d %d %d", rf->UseNormalization, rf->SampleOrder, rf->RowOrder);
    emitArray(st, &rf->SampleNumerator);
    emitArray(st, &rf->SampleDenominator);
    emitArray(st, &rf->RowNumerator);
    emitArray(st, &rf->RowDenominator);
    EMIT(st, ";%d %d %d", rf->SameForwardDenominator, rf->MapxOrder, rf->MapyOrder);
    emitArray(st, &rf->xNumerator);
    emitArray(st, &rf->xDenominator);
    emitArray(st, &rf->yNumerator);
    emitArray(st, &rf->yDenominator);
    EMIT(st, ";%d", rf->SameInverseDenominator);
    EMIT(st, ";%d %d", rf->validForward, rf->validInverse);
}

// Sends the model to the callback piece by piece; each field except the first starts with a
// semicolon. The result is the sum of the callback's return values, so what it counts is up to the
// callback.
extern "C" int32_t kpho_RFEncode(const RF_Model *model, RF_EncodeOut out, void *context)
{
    if (!model || !out) return -1;
    EncodeState st = {out, context, 0, 0};
    EncodeState *s = &st;
    EMIT(s, "%d", model->demsource);
    emitCharStr(s, model->demfilename.count, model->demfilename.data);
    emitCharStr(s, model->demzunits.count, model->demzunits.data);
    emitAffine(s, model->forSrcAffine);
    emitAffine(s, model->forDstAffine);
    emitAffine(s, model->invSrcAffine);
    emitAffine(s, model->invDstAffine);
    EMIT(s, ";%-25.15le", model->z_mean);
    /* A model without rational functions is written with the functions of a
     * fresh record (all orders -1, both pairs invalid), so that every
     * encoding has the same fields. */
    if (model->RFcoeffs) {
        emitFunctions(s, model->RFcoeffs);
    } else {
        RFunctions none;
        // Zeroing gives the eight coefficient arrays a count of 0, so each is written as ";0", and
        // sets the offsets and flags to 0.
        memset(&none, 0, sizeof none);
        for (int k = 0; k < 5; k++) none.Scales[k] = 1.0;
        none.SampleOrder = none.RowOrder = none.MapxOrder = none.MapyOrder = -1;
        emitFunctions(s, &none);
    }
    emitArray(s, &model->pix2obj);
    emitArray(s, &model->calibdata);
    const Kprj_ProParameters *p = model->refParms;
    // This flag tells a reader whether projection fields follow; for a model without a reference
    // projection the encoding ends with ";0".
    EMIT(s, ";%d", p ? 1 : 0);
    if (p) {
        EMIT(s, ";%d %d %d", p->proType, p->proNumber, p->proZone);
        /* The host's parameters hold one counted string, the projection
         * name: the first string field is written empty. */
        emitCharStr(s, 0, nullptr);
        emitCharStr(s, p->proName.count, p->proName.data);
        // Count first, then the values, in the same form that emitArray writes.
        EMIT(s, ";%d", (int32_t)KPRJ_PARAM_COUNT);
        for (int k = 0; k < KPRJ_PARAM_COUNT; k++) EMIT(s, " %-25.15le", p->proParams[k]);
        const Kprj_Spheroid *sph = p->proSpheroid;
        // Spheroid, datum and their names may each be missing, so every pointer is tested before
        // the next is followed. Both name fields are written in any case, which keeps the number
        // of fields constant, and they carry no count.
        const char *sphName = sph && sph->sphereName.data ? sph->sphereName.data : "";
        const char *datumName = sph && sph->datum && sph->datum->datumname.data ? sph->datum->datumname.data : "";
        EMIT(s, ";%s", sphName);
        EMIT(s, ";%s", datumName);
    }
    // A failure discards the total, although the callback may already have received the earlier
    // fields.
    return st.failed ? -1 : st.total;
}

/* ---- run-time fill ---- */

static void fillRunTime(RFXform *xform, Kerr_ErrorReport **err)
{
    KERR_CLEAR(err);
    Kerr_ErrorReport *local = nullptr;
    if (!xform || !xform->model) {
        KERR_RAISE(err, 2, nullptr, "Invalid input RF xform data.");
        return;
    }
    // The work is done once. A failed run leaves the flag at 0 but keeps what it had already
    // prepared; the null tests below let the next call reuse those parts and go on from there.
    if (xform->filled) return;
    RF_Model *model = xform->model;
    // The projection comes first because the map-to-elevation transform further down is derived
    // from it. A constant-height model needs nothing beyond this step and keeps its z_mean.
    if (model->refParms && !xform->projection) {
        xform->projection = kprj_ProjectionInit(kint_GetInit(), model->refParms, &local);
        if (!xform->projection) {
            KERR_RAISE(err, 2, local, "kprj_ProjectionInit failed");
            return;
        }
    }
    if (model->demsource == KMOD_DEM_FILE) {
        if (!xform->elevationLayer) {
            if (model->demfilename.count <= 0 || !model->demfilename.data) {
                KERR_RAISE(err, 2, nullptr, "DEM file not available.");
                return;
            }
            Kstr_StringList *names = kimg_LayerGetNames(model->demfilename.data, kint_GetInit(), &local);
            if (!names) {
                KERR_RAISE(err, 2, local, "Cannot get DEM file.");
                return;
            }
            /* A file without layers has no first layer to open. */
            if (names->count < 1) {
                kstr_StringListDelete(names);
                KERR_RAISE(err, 2, nullptr, "Cannot open DEM file.");
                return;
            }
            // The first layer of the file is used. The name belongs to the list, so the list can
            // be deleted only after the open call, and that happens whether or not the layer
            // opened.
            xform->elevationLayer = kimg_LayerOpen(names->strings[0], kint_GetInit(), &local, 4097, 1, 0);
            kstr_StringListDelete(names);
            if (!xform->elevationLayer) {
                KERR_RAISE(err, 2, local, "Cannot open DEM file.");
                return;
            }
        }
        // Statistics are optional. A failure to read them is dropped without being shown, which
        // also clears the report before the next call uses it, and a mean of 0.0 is passed on
        // instead.
        Ksta_Statistics *stats = kimg_StatisticsRead(xform->elevationLayer, nullptr, &local);
        kerr_DeleteErrorReportEx(&local);
        double mean = stats ? stats->mean : 0.0;
        if (!xform->mapToElevationXform) {
            const char *mapUnits = "meters";
            // The projection is prepared only from refParms, so testing it first also guards the
            // two reads through that pointer.
            if (xform->projection && model->refParms->proType == 0 && model->refParms->proNumber == 0)
                mapUnits = "degrees";
            xform->mapToElevationXform =
                kpho_DeriveMapToLayerXform(xform->elevationLayer, xform->projection, mapUnits, 1, model->demzunits.data,
                                           mean, "meters", &xform->heightUnitData, &local);
            if (!xform->mapToElevationXform) {
                // The statistics are still held here and the normal release below is not reached
                // on this path.
                ksta_StatisticsDelete(stats);
                KERR_RAISE(err, 2, local, "kpho_DeriveMapToLayerXform failed");
                return;
            }
        }
        if (stats) {
            // This must follow the derivation above, which receives heightUnitData as an output.
            // It changes the persistent model, not just the transform; without statistics z_mean
            // keeps its earlier value.
            model->z_mean = kpho_CalcZ(0.0, 0.0, mean, xform->heightUnitData);
            ksta_StatisticsDelete(stats);
        }
    }
    xform->filled = 1;
}

// Failures are shown and not returned, and err is only cleared. A caller that needs to know the
// outcome can test the filled member, which is set only when every step has succeeded.
extern "C" void kpho_RFXformFillNoMIFData(RFXform *xform, Kerr_ErrorReport **err)
{
    KERR_CLEAR(err);
    Kerr_ErrorReport *own = nullptr;
    fillRunTime(xform, &own);
    showAndDelete(&own);
}
