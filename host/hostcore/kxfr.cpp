/*
 * Geometric transforms of named sub-transforms. Owns every Kxfr_XForm with
 * its name array, data array, names and data, and the table of sub-transform
 * kinds. Every live transform is on one list so that kxfr_XFormDataSet can
 * tell arrays lent by kxfr_XFormDataGet from fresh ones; that is what lets a
 * transform be split, edited and rebuilt without a leak or a double free.
 * Nothing here ever frees data whose kind it does not know, and nothing
 * changes a caller's point array on a failed transform.
 */
#include "host/hostcore/kxfr.h"
#include "host/hostcore/kmsc.h"
#include "host/hostcore/kstr.h"

#include <cmath>
#include <cstring>
#include <new>
#include <stdexcept>
#include <string>
#include <vector>

// Entry i of a transform is the pair names[i] and datas[i]: the name picks the kind whose
// functions may touch that data. The two arrays therefore stay equally long, count entries, and in
// the same order.
struct Kxfr_XForm {
    int32_t count;
    char **names;
    void **datas;
    Kxfr_XForm *previous; /* live-transform list */
    Kxfr_XForm *next;
};

// Head of the doubly linked list, newest first. adoptParts puts a transform on it and
// kxfr_XFormFree takes it off; findLender walks it.
static Kxfr_XForm *liveTransforms = nullptr;

/* ---- the built-in order-1 polynomial kind ---- */

static void *polynomialCopy(const void *data, Kerr_ErrorReport **err)
{
    return kfga_PolynomialCopyToPrivate((const Kfga_Polynomial *)data, err);
}

static void polynomialFree(void *data)
{
    kfga_PolynomialPrivateDelete((Kfga_Polynomial *)data, nullptr);
}

// Evaluates x' = c0 + c1 x + c2 y and y' = c3 + c4 x + c5 y for each point. The coefficients are
// read before the loop, so a failure here leaves the points untouched.
static void polynomialTransform(const void *data, int32_t n, double *x, double *y, Kerr_ErrorReport **err)
{
    KERR_CLEAR(err);
    double c[6];
    if (kfga_PolynomialAffineGet((const Kfga_Polynomial *)data, c) != 0) {
        KERR_RAISE(err, 2, nullptr, "Sub-transform \"%s\" holds no order-1 polynomial", KXFR_POLYNOMIAL_NAME);
        return;
    }
    for (int32_t i = 0; i < n; i++) {
        // Both old coordinates are saved first, because the y line needs the x that the line
        // before it overwrites. With c = {10, 2, 0, 20, 0, -2} the point (3, 4) becomes (10 + 6,
        // 20 - 8) = (16, 12).
        double u = x[i], v = y[i];
        x[i] = c[0] + c[1] * u + c[2] * v;
        y[i] = c[3] + c[4] * u + c[5] * v;
    }
}

static void *polynomialInvert(const void *data, Kerr_ErrorReport **err)
{
    KERR_CLEAR(err);
    Kerr_ErrorReport *lerr = nullptr;
    // The copy only provides a separate polynomial for the inverse to be written into; the source
    // data is const and stays as it is.
    Kfga_Polynomial *inverse = kfga_PolynomialCopyToPrivate((const Kfga_Polynomial *)data, &lerr);
    if (lerr) {
        KERR_RAISE(err, 2, lerr, "Cannot invert the polynomial sub-transform");
        return nullptr;
    }
    kfga_PolynomialInvert((const Kfga_Polynomial *)data, inverse, &lerr);
    if (lerr) {
        KERR_RAISE(err, 2, lerr, "Cannot invert the polynomial sub-transform");
        // The half-made inverse belongs to this function until it is returned, so it is released
        // on this path.
        kfga_PolynomialPrivateDelete(inverse, nullptr);
        return nullptr;
    }
    return inverse;
}

// Compares the six affine coefficients exactly, with no tolerance. Data that yields no affine
// coefficients is reported as different.
static int32_t polynomialSame(const void *a, const void *b)
{
    double ca[6], cb[6];
    if (kfga_PolynomialAffineGet((const Kfga_Polynomial *)a, ca) != 0 ||
        kfga_PolynomialAffineGet((const Kfga_Polynomial *)b, cb) != 0)
        return 0;
    // Written as a negated equality; a NaN coefficient equals nothing, so it makes the two
    // polynomials different.
    for (int k = 0; k < 6; k++)
        if (!(ca[k] == cb[k])) return 0;
    return 1;
}

/* ---- kinds ---- */

struct KindEntry {
    std::string name;
    Kxfr_SubXFormKind kind;
};

// The table is built on the first call, with the polynomial kind already in it, so it exists
// whichever caller comes first.
static std::vector<KindEntry> &kindTable()
{
    static std::vector<KindEntry> table = {
        {KXFR_POLYNOMIAL_NAME,
         {polynomialCopy, polynomialFree, polynomialTransform, polynomialInvert, polynomialSame}}};
    return table;
}

// Exact, case-sensitive lookup; a null name has no kind. The result points into the vector, and a
// later kxfr_SubXFormKindDefine may move the entries, so look the kind up again instead of keeping
// the pointer.
static const Kxfr_SubXFormKind *findKind(const char *name)
{
    if (!name) return nullptr;
    for (const KindEntry &entry : kindTable())
        if (entry.name == name) return &entry.kind;
    return nullptr;
}

// Two kinds are the same when all five function pointers match, null ones included.
static bool sameKindFunctions(const Kxfr_SubXFormKind &a, const Kxfr_SubXFormKind &b)
{
    return a.copyData == b.copyData && a.freeData == b.freeData && a.transformPoints == b.transformPoints &&
           a.invertData == b.invertData && a.sameData == b.sameData;
}

extern "C" void kxfr_SubXFormKindDefine(const char *name, const Kxfr_SubXFormKind *kind, Kerr_ErrorReport **err)
{
    KERR_CLEAR(err);
    if (!name || !*name || !kind || !kind->copyData || !kind->freeData) {
        KERR_RAISE(err, 2, nullptr, "A sub-transform kind needs a name and its copy and free functions");
        return;
    }
    // The vector and string can throw while growing. The exceptions are turned into reports here
    // so that they do not cross the C interface.
    try {
        for (const KindEntry &entry : kindTable()) {
            if (entry.name != name) continue;
            // A repeated definition with identical functions returns quietly, so a library may
            // register more than once. The built-in name is refused even then.
            if (entry.name != KXFR_POLYNOMIAL_NAME && sameKindFunctions(entry.kind, *kind)) return;
            KERR_RAISE(err, 2, nullptr, "Sub-transform kind \"%s\" is already defined otherwise", name);
            return;
        }
        kindTable().push_back({name, *kind});
    } catch (const std::bad_alloc &) {
        KERR_RAISE(err, 2, nullptr, "Out of memory defining sub-transform kind \"%s\"", name);
    } catch (const std::length_error &) {
        KERR_RAISE(err, 2, nullptr, "Out of memory defining sub-transform kind \"%s\"", name);
    }
}

/* ---- records ---- */

static void linkLive(Kxfr_XForm *x)
{
    // Both links are written here, so adoptParts can pass a record whose links are not yet set.
    x->previous = nullptr;
    x->next = liveTransforms;
    if (liveTransforms) liveTransforms->previous = x;
    liveTransforms = x;
}

static void unlinkLive(Kxfr_XForm *x)
{
    // A record without a predecessor is the head, so the head itself has to move on to the next
    // one.
    if (x->previous) x->previous->next = x->next;
    else liveTransforms = x->next;
    if (x->next) x->next->previous = x->previous;
    x->previous = x->next = nullptr;
}

/* The live transform that lent `names` or `datas`, or null. */
static Kxfr_XForm *findLender(char **names, void **datas, bool *both)
{
    // Compares array addresses only and never reads the contents, so it works before the arguments
    // have been checked. A null argument matches nothing.
    for (Kxfr_XForm *x = liveTransforms; x; x = x->next) {
        if ((names && x->names == names) || (datas && x->datas == datas)) {
            *both = x->names == names && x->datas == datas;
            // A match on one array is enough to name a lender. Names from one transform with data
            // from another, or with a fresh array, thus come back with both false, which
            // kxfr_XFormDataSet refuses.
            return x;
        }
    }
    *both = false;
    return nullptr;
}

/* Frees names, known data and both arrays of count entries. */
static void freeParts(int32_t count, char **names, void **datas)
{
    // Accepts partly filled arrays: null data is skipped, and a missing array is passed over.
    // buildCopy relies on this when it stops midway.
    for (int32_t i = 0; i < count; i++) {
        if (datas && datas[i]) {
            // The kind is found through the name, so the data must be freed before its name.
            // Without a name array no kind is found and the data is left alone.
            const Kxfr_SubXFormKind *kind = findKind(names ? names[i] : nullptr);
            if (kind) kind->freeData(datas[i]);
        }
        if (names) kmsc_HeapFree(names[i]);
    }
    kmsc_HeapFree(names);
    kmsc_HeapFree(datas);
}

/* A transform adopting the given arrays; null when the shell cannot be made
 * (the arrays are then left to the caller). */
static Kxfr_XForm *adoptParts(int32_t count, char **names, void **datas)
{
    // The record is the only allocation here, so a failure changes nothing: the arrays are not yet
    // owned and the list is untouched.
    Kxfr_XForm *x = (Kxfr_XForm *)kmsc_HeapMalloc(sizeof *x);
    if (!x) return nullptr;
    x->count = count;
    x->names = names;
    x->datas = datas;
    // From here on the arrays count as lent ones, and passing them to kxfr_XFormDataSet leads to
    // copying instead of adoption.
    linkLive(x);
    return x;
}

/* Fresh zero-filled arrays of count entries; false when memory runs out. */
static bool makeArrays(int32_t count, char ***names, void ***datas)
{
    *names = (char **)kmsc_HeapMalloc((size_t)count * sizeof(char *));
    *datas = (void **)kmsc_HeapMalloc((size_t)count * sizeof(void *));
    // Either allocation may have failed, so both are released and both results set to null;
    // callers can then test the names pointer alone to see whether there is anything to free.
    if (!*names || !*datas) {
        kmsc_HeapFree(*names);
        kmsc_HeapFree(*datas);
        *names = nullptr;
        *datas = nullptr;
        return false;
    }
    // The zeros mark entries not yet filled, which lets freeParts run over all count entries after
    // a failure at any point.
    memset(*names, 0, (size_t)count * sizeof(char *));
    memset(*datas, 0, (size_t)count * sizeof(void *));
    return true;
}

/*
 * A new transform of deep copies of count sub-transforms; with `invert` set,
 * of their inverses in reverse order.
 */
static Kxfr_XForm *buildCopy(int32_t count, char *const *names, void *const *datas, bool invert,
                             Kerr_ErrorReport **err)
{
    KERR_CLEAR(err);
    Kerr_ErrorReport *lerr = nullptr;
    char **newNames = nullptr;
    void **newDatas = nullptr;
    Kxfr_XForm *result = nullptr;
    if (!makeArrays(count, &newNames, &newDatas)) {
        KERR_RAISE(err, 2, nullptr, "Out of memory for a transform of %d sub-transforms", (int)count);
        goto done;
    }
    for (int32_t i = 0; i < count; i++) {
        // An inverse undoes the last step first. With three sub-transforms, new entries 0, 1 and 2
        // are built from old entries 2, 1 and 0.
        int32_t from = invert ? count - 1 - i : i;
        const Kxfr_SubXFormKind *kind = findKind(names[from]);
        if (!kind) {
            KERR_RAISE(err, 2, nullptr, "Sub-transform \"%s\" has no defined kind", names[from] ? names[from] : "");
            goto done;
        }
        // invertData is optional in a kind, so it is checked before the call; copyData needs no
        // such check because kxfr_SubXFormKindDefine insists on it.
        if (invert && !kind->invertData) {
            KERR_RAISE(err, 2, nullptr, "Sub-transform \"%s\" cannot be inverted", names[from]);
            goto done;
        }
        // The name goes in before the data, so that by the time newDatas[i] holds something,
        // freeParts can find its kind.
        newNames[i] = kstr_Duplicate(names[from]);
        if (!newNames[i]) {
            KERR_RAISE(err, 2, nullptr, "Out of memory for a sub-transform name");
            goto done;
        }
        newDatas[i] = invert ? kind->invertData(datas[from], &lerr) : kind->copyData(datas[from], &lerr);
        if (lerr || !newDatas[i]) {
            // A report counts as failure whatever was returned, and the slot is cleared so that
            // freeParts does not hand a failed result to freeData.
            newDatas[i] = nullptr;
            KERR_RAISE(err, 2, lerr, invert ? "Cannot invert sub-transform \"%s\"" : "Cannot copy sub-transform \"%s\"",
                       names[from]);
            goto done;
        }
    }
    result = adoptParts(count, newNames, newDatas);
    if (!result) KERR_RAISE(err, 2, nullptr, "Out of memory for a transform");

done:
    // Shared exit: without a result the arrays still belong to this function, including when
    // adoptParts failed. With one, the new transform owns them.
    if (!result && newNames) freeParts(count, newNames, newDatas);
    return result;
}

/* ---- the calls ---- */

extern "C" Kxfr_XForm *kxfr_XFormDataSet(int32_t flags, int32_t count, char **names, void **datas,
                                         Kerr_ErrorReport **err)
{
    KERR_CLEAR(err);
    bool both = false;
    // The lender search has to come before any other check. The failure path further down frees
    // the arrays, which for lent ones would destroy parts the lender still uses.
    Kxfr_XForm *lender = findLender(names, datas, &both);
    if (lender) {
        /* Lent arrays stay the lender's: the new transform holds copies. */
        if (flags != 0) {
            KERR_RAISE(err, 2, nullptr, "Cannot build the transform: the flags must be 0");
            return nullptr;
        }
        // A shorter or longer count is refused, since the lent arrays hold exactly the lender's
        // count of entries.
        if (!both || count != lender->count) {
            KERR_RAISE(err, 2, nullptr,
                       "Sub-transform arrays on loan must be passed together, with their count %d (got %d)",
                       (int)lender->count, (int)count);
            return nullptr;
        }
        Kerr_ErrorReport *lerr = nullptr;
        Kxfr_XForm *x = buildCopy(count, names, datas, false, &lerr);
        if (lerr) KERR_RAISE(err, 2, lerr, "Cannot build the transform");
        return x;
    }

    /* Fresh arrays: adopted on success, freed on failure. */
    const char *problem = nullptr;
    // The first problem found wins, and the order matters: the loop below reads the arrays only
    // once count is at least 1 and both arrays are present.
    if (flags != 0) problem = "the flags must be 0";
    else if (count < 1) problem = "it has no sub-transforms";
    else if (!names || !datas) problem = "a name or data array is missing";
    int32_t bad = -1;
    for (int32_t i = 0; !problem && i < count; i++) {
        if (!names[i] || !datas[i]) problem = "a sub-transform has no name or no data";
        else if (!findKind(names[i])) problem = "a sub-transform has no defined kind";
        // Remembers the entry at fault so that its name can be put in the report; bad stays -1 for
        // problems of the whole call.
        if (problem) bad = i;
    }
    Kxfr_XForm *x = nullptr;
    if (!problem) {
        x = adoptParts(count, names, datas);
        if (!x) problem = "out of memory";
    }
    if (problem) {
        // The report is made before anything is freed, because it quotes a name that freeParts is
        // about to release. A bad index of 0 or more also implies that names is not null.
        if (bad >= 0 && names[bad])
            KERR_RAISE(err, 2, nullptr, "Cannot build the transform: %s (\"%s\")", problem, names[bad]);
        else
            KERR_RAISE(err, 2, nullptr, "Cannot build the transform: %s", problem);
        if (count > 0) freeParts(count, names, datas);
        else {
            // With a count below 1 there is no telling how many entries the arrays hold, so only
            // the arrays themselves are freed.
            kmsc_HeapFree(names);
            kmsc_HeapFree(datas);
        }
        return nullptr;
    }
    return x;
}

extern "C" void kxfr_XFormDataGet(Kxfr_XForm *xform, int32_t *count, char ***names, void ***datas,
                                  Kerr_ErrorReport **err)
{
    KERR_CLEAR(err);
    // On failure none of the three outputs is written.
    if (!xform || !count || !names || !datas) {
        KERR_RAISE(err, 2, nullptr, xform ? "No place for the sub-transforms" : "No transform");
        return;
    }
    *count = xform->count;
    *names = xform->names;
    *datas = xform->datas;
}

extern "C" Kxfr_XForm *kxfr_XFormCopy(const Kxfr_XForm *xform, int32_t flags, Kerr_ErrorReport **err)
{
    KERR_CLEAR(err);
    Kerr_ErrorReport *lerr = nullptr;
    if (!xform || flags != 0) {
        KERR_RAISE(err, 2, nullptr, xform ? "The flags must be 0" : "No transform to copy");
        return nullptr;
    }
    Kxfr_XForm *x = buildCopy(xform->count, xform->names, xform->datas, false, &lerr);
    if (lerr) KERR_RAISE(err, 2, lerr, "Cannot copy the transform");
    return x;
}

extern "C" void kxfr_XFormFree(Kxfr_XForm **xform, Kerr_ErrorReport **err)
{
    KERR_CLEAR(err);
    if (!xform || !*xform) return;
    Kxfr_XForm *x = *xform;
    *xform = nullptr;
    // Must come before freeParts: a record left on the list would let findLender match the
    // addresses of freed arrays.
    unlinkLive(x);
    freeParts(x->count, x->names, x->datas);
    kmsc_HeapFree(x);
}

extern "C" int32_t kxfr_XFormIsUsable(const Kxfr_XForm *xform, Kerr_ErrorReport **err)
{
    KERR_CLEAR(err);
    if (!xform || xform->count < 1) return 0;
    for (int32_t i = 0; i < xform->count; i++) {
        const Kxfr_SubXFormKind *kind = findKind(xform->names[i]);
        // Data is checked here as well as at construction, because kxfr_XFormDataGet lends the
        // array and a caller can change its entries.
        if (!kind || !kind->transformPoints || !xform->datas[i]) return 0;
    }
    return 1;
}

extern "C" Kgda_BaseData *kxfr_Transform(const Kxfr_XForm *xform, const Kgda_BaseData *input, Kgda_BaseData *output,
                                         Kerr_ErrorReport **err)
{
    KERR_CLEAR(err);
    Kerr_ErrorReport *lerr = nullptr;
    // Besides refusing the call, this check guarantees that each lookup in the mapping loop finds
    // a kind with a transformPoints function and non-null data.
    if (!kxfr_XFormIsUsable(xform, nullptr)) {
        KERR_RAISE(err, 2, nullptr, xform ? "The transform cannot map points" : "No transform");
        return nullptr;
    }
    if (!input || input->pixelType != KPIX_F64 || input->rows != 2 || input->columns < 1 || !input->data) {
        KERR_RAISE(err, 2, nullptr, "Points must be a 2 x n array of doubles");
        return nullptr;
    }
    int32_t n = input->columns;
    if (output && (output->pixelType != KPIX_F64 || output->rows != 2 || output->columns != n || !output->data)) {
        KERR_RAISE(err, 2, nullptr, "The output must be a 2 x %d array of doubles", (int)n);
        return nullptr;
    }
    /* Work on a copy so that a failing sub-transform leaves the output as it was. */
    const double *in = (const double *)input->data;
    // The separate coordinate arrays also allow output to be the same array as input.
    std::vector<double> x, y;
    try {
        x.assign(in, in + n);
        // The first n doubles are the x row and the next n the y row. The cast makes 2 * n a
        // size_t product, which would overflow int32_t from n = 1073741824 on.
        y.assign(in + n, in + 2 * (size_t)n);
    } catch (const std::bad_alloc &) {
        KERR_RAISE(err, 2, nullptr, "Out of memory transforming %d points", (int)n);
        return nullptr;
    }
    for (int32_t i = 0; i < xform->count; i++) {
        // Each sub-transform works on the result of the one before it, so a failure midway spoils
        // only the working copy.
        findKind(xform->names[i])->transformPoints(xform->datas[i], n, x.data(), y.data(), &lerr);
        if (lerr) {
            KERR_RAISE(err, 2, lerr, "Sub-transform %d (\"%s\") failed", (int)i, xform->names[i]);
            return nullptr;
        }
    }
    if (!output) {
        // The new array is made only after every sub-transform has succeeded, so no earlier
        // failure has an output to release.
        output = kgda_BaseDataCreate(2, n, KPIX_F64, KGDA_KIND_MATRIX, 0, &lerr);
        if (lerr) {
            KERR_RAISE(err, 2, lerr, "Cannot create the output points");
            return nullptr;
        }
    }
    double *out = (double *)output->data;
    memcpy(out, x.data(), (size_t)n * sizeof(double));
    memcpy(out + n, y.data(), (size_t)n * sizeof(double));
    return output;
}

extern "C" Kxfr_XForm *kxfr_XFormInvert(const Kxfr_XForm *xform, const void *reserved, Kerr_ErrorReport **err)
{
    KERR_CLEAR(err);
    Kerr_ErrorReport *lerr = nullptr;
    if (!xform || reserved) {
        KERR_RAISE(err, 2, nullptr, xform ? "The second argument is reserved (null)" : "No transform to invert");
        return nullptr;
    }
    // One sub-transform that cannot be inverted fails the whole call; buildCopy frees the inverses
    // made up to then.
    Kxfr_XForm *x = buildCopy(xform->count, xform->names, xform->datas, true, &lerr);
    if (lerr) KERR_RAISE(err, 2, lerr, "Cannot invert the transform");
    return x;
}

extern "C" int32_t kxfr_XFormIsSame(const Kxfr_XForm *a, const Kxfr_XForm *b, Kerr_ErrorReport **err)
{
    KERR_CLEAR(err);
    // Two nulls are the same; null and a transform are not.
    if (!a || !b) return a == b;
    if (a == b) return 1;
    if (a->count != b->count) return 0;
    for (int32_t i = 0; i < a->count; i++) {
        if (!a->names[i] || !b->names[i] || strcmp(a->names[i], b->names[i]) != 0) return 0;
        // Shared data is equal without asking the kind. This is how entries of a kind without
        // sameData can still match, for example when a transform holds the very same pointer.
        if (a->datas[i] == b->datas[i]) continue;
        const Kxfr_SubXFormKind *kind = findKind(a->names[i]);
        if (!kind || !kind->sameData || !kind->sameData(a->datas[i], b->datas[i])) return 0;
    }
    return 1;
}

extern "C" Kxfr_XForm *kxfr_XFormCreateFromAffinePoly(const Kfga_Polynomial *polynomial, Kerr_ErrorReport **err)
{
    KERR_CLEAR(err);
    Kerr_ErrorReport *lerr = nullptr;
    Kfga_Polynomial *copy = nullptr;
    char **names = nullptr;
    void **datas = nullptr;
    Kxfr_XForm *x = nullptr;
    copy = kfga_PolynomialCopyToPrivate(polynomial, &lerr);
    if (lerr) {
        KERR_RAISE(err, 2, lerr, "Cannot make a transform of the polynomial");
        goto done;
    }
    // The name is duplicated only if the arrays were made. When the duplication fails, names[0] is
    // null and the arrays are freed at the exit below.
    if (!makeArrays(1, &names, &datas) || !(names[0] = kstr_Duplicate(KXFR_POLYNOMIAL_NAME))) {
        KERR_RAISE(err, 2, nullptr, "Out of memory for a transform");
        goto done;
    }
    datas[0] = copy;
    x = adoptParts(1, names, datas);
    if (!x) KERR_RAISE(err, 2, nullptr, "Out of memory for a transform");

done:
    if (!x) {
        // names is null when makeArrays failed, and then datas has been released too.
        if (names) {
            kmsc_HeapFree(names[0]);
            kmsc_HeapFree(names);
            kmsc_HeapFree(datas);
        }
        // The polynomial is freed through copy and not through datas[0], which may hold the same
        // pointer or may not have been set yet. That frees it once on each failure path.
        kfga_PolynomialPrivateDelete(copy, nullptr);
    }
    return x;
}

extern "C" double *kxfr_XFormAffineExtractIfPresent(const Kxfr_XForm *xform, double buffer[6], Kerr_ErrorReport **err)
{
    KERR_CLEAR(err);
    if (!xform || !buffer || xform->count < 1) return nullptr;
    // Starts as the identity, x' = x and y' = y, in the order constant, x coefficient, y
    // coefficient for each row.
    double total[6] = {0, 1, 0, 0, 0, 1};
    for (int32_t i = 0; i < xform->count; i++) {
        double c[6];
        if (!xform->names[i] || strcmp(xform->names[i], KXFR_POLYNOMIAL_NAME) != 0 ||
            kfga_PolynomialAffineGet((const Kfga_Polynomial *)xform->datas[i], c) != 0)
            return nullptr;
        /* total := c after total */
        double t[6];
        // Puts the mapping so far into the next one. If total is x' = x + 5 and c doubles x, then
        // t[0] = 0 + 2 * 5 = 10 and t[1] = 2, giving x' = 2x + 10; the opposite order would give
        // 2x + 5.
        t[0] = c[0] + c[1] * total[0] + c[2] * total[3];
        t[1] = c[1] * total[1] + c[2] * total[4];
        t[2] = c[1] * total[2] + c[2] * total[5];
        t[3] = c[3] + c[4] * total[0] + c[5] * total[3];
        t[4] = c[4] * total[1] + c[5] * total[4];
        t[5] = c[4] * total[2] + c[5] * total[5];
        // t is copied back only when all six values are done, since each of them is computed from
        // the old total.
        memcpy(total, t, sizeof total);
    }
    /* Row by row: coefficient of x, coefficient of y, constant. */
    buffer[0] = total[1];
    // Moves the constant of each row from first to last: a total of {10, 2, 0, 20, 0, -2} is
    // delivered as {2, 0, 10, 0, -2, 20}. The buffer is written only after the whole chain proved
    // affine, so a null result leaves it unchanged.
    buffer[1] = total[2];
    buffer[2] = total[0];
    buffer[3] = total[4];
    buffer[4] = total[5];
    buffer[5] = total[3];
    return buffer;
}
