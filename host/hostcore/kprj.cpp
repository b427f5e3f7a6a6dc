/*
 * Projection parameters, map info, counted strings, prepared projections, and
 * the projection parameters as a node of a node-tree file.
 * Owns the Kprj_* records on the toolkit heap and, inside a prepared
 * projection, one PROJ context and operation. Never converts a point with a
 * record that PROJ did not accept: kprj_ProjectionInit refuses it instead.
 */
#include "host/hostcore/kprj.h"
#include "host/hostcore/khfa.h"
#include "host/hostcore/kprj_testctl.h"
#include "host/hostcore/kmsc.h"
#include "host/hostcore/kstr.h"

#include <cmath>
#include <cstdio>
#include <cstring>
#include <new>
#include <proj.h>
#include <stdexcept>
#include <string>

/* Test control: what the next prepared projection lacks. */
static int32_t lackNextForward = 0, lackNextInverse = 0;

// Records a one-shot request: the next kprj_ProjectionInit that succeeds leaves the forward or
// inverse pointer null as asked, then clears both flags. A failed preparation does not use the
// request up. The flags are plain statics shared by all callers, so threads that prepare
// projections at the same time would share them as well.
extern "C" void ktc_ProjectionLackNext(int32_t forward, int32_t inverse)
{
    lackNextForward = forward != 0;
    lackNextInverse = inverse != 0;
}

/* ---- counted strings ---- */

extern "C" void kprj_CharStrCreate(const char *text, Kprj_CharStr *str, Kerr_ErrorReport **err)
{
    KERR_CLEAR(err);
    if (!str) {
        KERR_RAISE(err, 2, nullptr, "No counted string given");
        return;
    }
    // The copy is made before anything in `str` changes, so running out of memory leaves the old
    // content whole.
    char *copy = nullptr;
    if (text) {
        copy = kstr_Duplicate(text);
        if (!copy) {
            KERR_RAISE(err, 2, nullptr, "Out of memory copying \"%s\"", text);
            return;
        }
    }
    // The old data is freed here, so `str` must be zeroed or hold a valid string beforehand;
    // uninitialised memory would be freed as if it were a pointer. Since the copy already exists,
    // `text` may even be the string's own old data.
    kmsc_HeapFree(str->data);
    str->data = copy;
    // The count includes the terminating zero: "UTM" gives 4 and an empty text gives 1, while a
    // null text gives 0 with null data.
    str->count = copy ? (int32_t)strlen(copy) + 1 : 0;
}

// Frees the text but not the Kprj_CharStr itself, which is normally embedded in a larger record.
// Resetting the fields makes a second call harmless.
extern "C" void kprj_CharStrFree(Kprj_CharStr *str)
{
    if (!str) return;
    kmsc_HeapFree(str->data);
    str->data = nullptr;
    str->count = 0;
}

/* Copies a counted string into a zeroed one; false when memory runs out. */
static bool copyCharStr(const Kprj_CharStr *from, Kprj_CharStr *to)
{
    to->count = 0;
    to->data = nullptr;
    // A source without text leaves the target as "none" and counts as success, so false can only
    // mean a failed allocation.
    if (!from->data) return true;
    to->data = kstr_Duplicate(from->data);
    if (!to->data) return false;
    // The count is worked out again from the copied text rather than taken from the source, so it
    // fits the new allocation even if the source count was off.
    to->count = (int32_t)strlen(to->data) + 1;
    return true;
}

// Null equals only null here: a missing text and an empty text are different, just as their counts
// 0 and 1 are.
static bool sameText(const char *a, const char *b)
{
    if (!a || !b) return a == b;
    return strcmp(a, b) == 0;
}

/* ---- spheroids and parameters ---- */

static void freeSpheroid(Kprj_Spheroid *s)
{
    if (!s) return;
    // The datum goes first because its address is held in the spheroid; once the spheroid is freed
    // it could no longer be reached.
    if (s->datum) {
        kprj_CharStrFree(&s->datum->datumname);
        kmsc_HeapFree(s->datum);
    }
    kprj_CharStrFree(&s->sphereName);
    kmsc_HeapFree(s);
}

// Deep copy of a spheroid with its name and optional datum; `from` must not be null. The result
// shares no memory with the source, and null means memory ran out with nothing left allocated.
static Kprj_Spheroid *copySpheroid(const Kprj_Spheroid *from)
{
    Kprj_Spheroid *s = (Kprj_Spheroid *)kmsc_HeapMalloc(sizeof *s);
    if (!s) return nullptr;
    // Zeroing at once lets the nomemory path call freeSpheroid at any stage, because parts not yet
    // copied are null.
    memset(s, 0, sizeof *s);
    s->a = from->a;
    s->eSquared = from->eSquared;
    if (!copyCharStr(&from->sphereName, &s->sphereName)) goto nomemory;
    if (from->datum) {
        s->datum = (Kprj_Datum *)kmsc_HeapMalloc(sizeof *s->datum);
        if (!s->datum) goto nomemory;
        // Same reason as for the spheroid: freeSpheroid looks into the datum as soon as the
        // pointer is set, so its name must already read as none.
        memset(s->datum, 0, sizeof *s->datum);
        if (!copyCharStr(&from->datum->datumname, &s->datum->datumname)) goto nomemory;
    }
    return s;
nomemory:
    freeSpheroid(s);
    return nullptr;
}

/* Frees what a parameters record owns, not the record. */
static void freeContents(Kprj_ProParameters *p)
{
    kprj_CharStrFree(&p->proName);
    freeSpheroid(p->proSpheroid);
    p->proSpheroid = nullptr;
}

// The zeroed record is already a valid one: KPRJ_INTERNAL and KPRJ_GEOGRAPHIC are both 0. It has
// no spheroid, so kprj_ProjectionInit refuses it until one is attached.
extern "C" Kprj_ProParameters *kprj_ProParametersCreate(Kerr_ErrorReport **err)
{
    KERR_CLEAR(err);
    Kprj_ProParameters *p = (Kprj_ProParameters *)kmsc_HeapMalloc(sizeof *p);
    if (!p) {
        KERR_RAISE(err, 2, nullptr, "Out of memory for projection parameters");
        return nullptr;
    }
    memset(p, 0, sizeof *p);
    return p;
}

// Pairs a projection name with its number. The one table of these serves creation by name, the
// names in reports and the list published by kprj_Init, so a new entry shows up in all three;
// preparing it also needs a case in projDefinition.
struct NamedProjection {
    const char *name;
    int32_t number;
};

/* The projections this package prepares, in the order the package lists them. */
static const NamedProjection namedProjections[] = {
    {"Geographic (Lat/Lon)", KPRJ_GEOGRAPHIC},
    {"UTM", KPRJ_UTM},
    {"State Plane", KPRJ_STATE_PLANE},
    {"Lambert Conformal Conic", KPRJ_LAMBERT_CONFORMAL_CONIC},
    {"Mercator", KPRJ_MERCATOR},
    {"Transverse Mercator", KPRJ_TRANSVERSE_MERCATOR},
};
static const int namedCount = (int)(sizeof namedProjections / sizeof namedProjections[0]);

// Gives a name for reports when a record carries none. A number outside the table gives null,
// which the caller must handle.
static const char *nameOfNumber(int32_t number)
{
    for (int i = 0; i < namedCount; i++)
        if (namedProjections[i].number == number) return namedProjections[i].name;
    return nullptr;
}

// Looks the name up in the table, then builds the record step by step on top of
// kprj_ProParametersCreate. Failures after the lookup free the partial record through one of two
// labels: nomemory when an allocation here fails, failed when a called function reports.
extern "C" Kprj_ProParameters *kprj_ProParametersCreateByName(const char *name, Kerr_ErrorReport **err)
{
    KERR_CLEAR(err);
    // The variables are declared before the first goto because C++ does not allow a jump past an
    // initialisation.
    const NamedProjection *known = nullptr;
    Kprj_ProParameters *p = nullptr;
    Kerr_ErrorReport *local = nullptr;
    // The name test in the loop condition keeps a null name away from kstr_Eqic; `known` then
    // stays null and the name is reported as unknown.
    for (int i = 0; i < namedCount && name; i++)
        if (kstr_Eqic(name, namedProjections[i].name)) known = &namedProjections[i];
    if (!known) {
        KERR_RAISE(err, 2, nullptr, "Unknown projection name \"%s\"", name ? name : "(null)");
        return nullptr;
    }
    p = kprj_ProParametersCreate(&local);
    if (local) goto failed;
    p->proType = KPRJ_INTERNAL;
    p->proNumber = known->number;
    // Stores the table's spelling, not the caller's, so "utm" is recorded as "UTM". This matters
    // later because kprj_ProParametersEqual compares names with case.
    kprj_CharStrCreate(known->name, &p->proName, &local);
    if (local) goto failed;
    // Zone 0 would be refused by projDefinition, so a fresh UTM record starts with a zone that can
    // be prepared.
    if (known->number == KPRJ_UTM) p->proZone = 1;
    if (known->number == KPRJ_TRANSVERSE_MERCATOR) p->proParams[2] = 1.0;
    p->proSpheroid = (Kprj_Spheroid *)kmsc_HeapMalloc(sizeof *p->proSpheroid);
    if (!p->proSpheroid) goto nomemory;
    memset(p->proSpheroid, 0, sizeof *p->proSpheroid);
    p->proSpheroid->a = 6378137.0;
    // Follows from the flattening as e2 = f * (2 - f): with f about 0.00335281 this is 0.00670562
    // - 0.00001124, about 0.00669438.
    p->proSpheroid->eSquared = 0.0066943799901413165; /* f = 1/298.257223563 */
    kprj_CharStrCreate("WGS 84", &p->proSpheroid->sphereName, &local);
    if (local) goto failed;
    p->proSpheroid->datum = (Kprj_Datum *)kmsc_HeapMalloc(sizeof *p->proSpheroid->datum);
    if (!p->proSpheroid->datum) goto nomemory;
    memset(p->proSpheroid->datum, 0, sizeof *p->proSpheroid->datum);
    kprj_CharStrCreate("WGS 84", &p->proSpheroid->datum->datumname, &local);
    if (local) goto failed;
    return p;
nomemory:
    KERR_RAISE(err, 2, nullptr, "Out of memory for projection %s", known->name);
    kprj_ProParametersFree(&p);
    return nullptr;
failed:
    KERR_RAISE(err, 2, local, "Cannot create projection %s", known->name);
    kprj_ProParametersFree(&p);
    return nullptr;
}

// Builds the whole copy in a local record first and touches the destination only once nothing can
// fail any more. That order is what keeps a given destination intact when memory runs out.
extern "C" Kprj_ProParameters *kprj_ProParametersCopy(const Kprj_ProParameters *source,
                                                      Kprj_ProParameters *destination, Kerr_ErrorReport **err)
{
    KERR_CLEAR(err);
    if (!source) {
        KERR_RAISE(err, 2, nullptr, "No projection parameters to copy");
        return destination;
    }
    // Copying a record onto itself must stop here, since freeing the destination's content further
    // down would destroy the source.
    if (source == destination) return destination;
    // The assignment takes over the plain fields but also the source's pointers. They are cleared
    // next, so that freeContents on the failure path cannot free memory that still belongs to the
    // source.
    Kprj_ProParameters copy = *source;
    copy.proName.count = 0;
    copy.proName.data = nullptr;
    copy.proSpheroid = nullptr;
    bool ok = copyCharStr(&source->proName, &copy.proName);
    if (ok && source->proSpheroid) {
        copy.proSpheroid = copySpheroid(source->proSpheroid);
        ok = copy.proSpheroid != nullptr;
    }
    Kprj_ProParameters *out = destination;
    if (ok && !out) {
        out = (Kprj_ProParameters *)kmsc_HeapMalloc(sizeof *out);
        ok = out != nullptr;
    }
    if (!ok) {
        freeContents(&copy);
        KERR_RAISE(err, 2, nullptr, "Out of memory copying projection parameters");
        return destination;
    }
    // From here the copy's pointers belong to `out`. The local record is simply abandoned and must
    // not be freed.
    if (destination) freeContents(destination);
    *out = copy;
    return out;
}

extern "C" void kprj_ProParametersFree(Kprj_ProParameters **parameters)
{
    if (!parameters || !*parameters) return;
    freeContents(*parameters);
    kmsc_HeapFree(*parameters);
    *parameters = nullptr;
}

// Compares by content, with no tolerance on the numbers. Two spheroids without a datum can be
// equal, but one with a datum never equals one without.
static bool sameSpheroid(const Kprj_Spheroid *a, const Kprj_Spheroid *b)
{
    if (!a || !b) return a == b;
    if (a->a != b->a || a->eSquared != b->eSquared) return false;
    if (!sameText(a->sphereName.data, b->sphereName.data)) return false;
    if (!a->datum || !b->datum) return a->datum == b->datum;
    return sameText(a->datum->datumname.data, b->datum->datumname.data);
}

extern "C" int32_t kprj_ProParametersEqual(const Kprj_ProParameters *a, const Kprj_ProParameters *b,
                                           Kerr_ErrorReport **err)
{
    KERR_CLEAR(err);
    if (!a || !b) return a == b;
    // The same record equals itself without looking at its fields, so this holds even if a
    // parameter is NaN, which would fail the comparison below.
    if (a == b) return 1;
    if (a->proType != b->proType || a->proNumber != b->proNumber || a->proZone != b->proZone) return 0;
    if (!sameText(a->proName.data, b->proName.data)) return 0;
    for (int i = 0; i < KPRJ_PARAM_COUNT; i++)
        if (a->proParams[i] != b->proParams[i]) return 0;
    return sameSpheroid(a->proSpheroid, b->proSpheroid);
}

/* ---- the projection package ---- */

static Kprj_KnownProjection knownNodes[sizeof namedProjections / sizeof namedProjections[0]];
// One static package and node array serve all toolkits, so neither may be freed through a toolkit.
// The names point into namedProjections and live as long as the program.
static Kprj_Package package;

extern "C" void kprj_Init(Kint_Toolkit *toolkit, Kerr_ErrorReport **err)
{
    KERR_CLEAR(err);
    if (!toolkit) {
        KERR_RAISE(err, 2, nullptr, "No toolkit given");
        return;
    }
    // A package already present is kept as it is, whoever set it, which makes repeated calls
    // harmless.
    if (toolkit->projectionPackage) return;
    for (int i = 0; i < namedCount; i++) {
        knownNodes[i].name = namedProjections[i].name;
        // Links the array in table order and ends the list with null at the last entry.
        knownNodes[i].next = i + 1 < namedCount ? &knownNodes[i + 1] : nullptr;
    }
    package.head = &knownNodes[0];
    toolkit->projectionPackage = &package;
}

/* ---- prepared projections ---- */

struct ProjData {
    // Each prepared projection has its own PROJ context, so error state and logging settings are
    // not shared between projections.
    PJ_CONTEXT *context;
    PJ *operation; /* null for Geographic: both conversions copy */
};

// Shared worker of both directions. It goes through all points even after a failure: with three
// points of which the second is NaN, points 0 and 2 are converted, point 1 is copied unchanged,
// and the result is -1 with "1 of 3" and "point 1" in the report. After -1, `out` may therefore
// hold a mixture of both coordinate kinds.
static int32_t convert(const double *in, void *data, double *out, int32_t count, Kerr_ErrorReport **err,
                       PJ_DIRECTION direction)
{
    KERR_CLEAR(err);
    ProjData *pd = (ProjData *)data;
    // Null arrays are refused even for a count of 0; with valid arrays, 0 points succeed and write
    // nothing.
    if (!in || !out || count < 0 || !pd) {
        KERR_RAISE(err, 2, nullptr, "No points or projection to convert");
        return -1;
    }
    int32_t failed = 0, first = -1;
    for (int32_t i = 0; i < count; i++) {
        // Both values are read before anything is written, which is what allows `in` and `out` to
        // be the same array.
        double x = in[2 * i], y = in[2 * i + 1];
        // This test comes before the Geographic shortcut, so a NaN or infinite coordinate is a
        // failure there too, although no conversion takes place.
        if (!std::isfinite(x) || !std::isfinite(y)) {
            if (first < 0) first = i;
            failed++;
            out[2 * i] = x;
            out[2 * i + 1] = y;
            continue;
        }
        if (!pd->operation) {
            out[2 * i] = x;
            out[2 * i + 1] = y;
            continue;
        }
        // PROJ keeps the error number on the operation. Without the reset, one bad point would
        // make the good points after it look failed.
        proj_errno_reset(pd->operation);
        // Height and time are passed as 0; only the x and y of the result are used.
        PJ_COORD c = proj_coord(x, y, 0, 0);
        PJ_COORD r = proj_trans(pd->operation, direction, c);
        if (proj_errno(pd->operation) != 0 || !std::isfinite(r.xy.x) || !std::isfinite(r.xy.y) ||
            r.xy.x == HUGE_VAL) {
            if (first < 0) first = i;
            failed++;
            out[2 * i] = x;
            out[2 * i + 1] = y;
            continue;
        }
        out[2 * i] = r.xy.x;
        out[2 * i + 1] = r.xy.y;
    }
    if (failed) {
        // Reading the first failed point from `in` is right even for conversion in place, because
        // failed points were written back unchanged.
        KERR_RAISE(err, 2, nullptr, "%d of %d points cannot be converted %s (first: point %d at %.10g, %.10g)",
                   (int)failed, (int)count, direction == PJ_FWD ? "to map coordinates" : "to geographic coordinates",
                   (int)first, in[2 * first], in[2 * first + 1]);
        return -1;
    }
    return 0;
}

static int32_t forwardConvert(const double *in, void *data, double *out, int32_t count, Kerr_ErrorReport **err)
{
    return convert(in, data, out, count, err, PJ_FWD);
}

static int32_t inverseConvert(const double *in, void *data, double *out, int32_t count, Kerr_ErrorReport **err)
{
    return convert(in, data, out, count, err, PJ_INV);
}

// Adds " +key=value" to the definition. Seventeen significant digits let a double be read back
// exactly. The longest such number takes 24 characters, so with the short keys used here the text
// fits the buffer with room to spare.
static void appendNumber(std::string &def, const char *key, double value)
{
    char text[64];
    snprintf(text, sizeof text, " +%s=%.17g", key, value);
    def += text;
}

// The record holds angles in radians while a PROJ definition takes plain numbers as degrees: a
// central meridian of -1.5707963267948966 becomes lon_0=-90.
static const double degreesPerRadian = 57.295779513082320876798154814105;

/* The PROJ definition of an internal projection, or "" with *why set. */
static std::string projDefinition(const Kprj_ProParameters *p, const char **why)
{
    const double *q = p->proParams;
    // All parameters are checked, including those the chosen projection does not use, so a NaN in
    // an unused slot also refuses the record.
    for (int i = 0; i < KPRJ_PARAM_COUNT; i++)
        if (!std::isfinite(q[i])) {
            *why = "a parameter is not a finite number";
            return "";
        }
    std::string def;
    switch (p->proNumber) {
    case KPRJ_GEOGRAPHIC:
        def = "+proj=longlat";
        break;
    case KPRJ_UTM:
        if (p->proZone == 0 || p->proZone < -60 || p->proZone > 60) {
            *why = "the UTM zone is not within 1 to 60";
            return "";
        }
        // PROJ takes a positive zone and a separate flag for the south: zone -33 becomes
        // "+proj=utm +zone=33 +south".
        def = "+proj=utm +zone=" + std::to_string(p->proZone < 0 ? -p->proZone : p->proZone);
        if (p->proZone < 0) def += " +south";
        break;
    case KPRJ_TRANSVERSE_MERCATOR:
        def = "+proj=tmerc";
        // A stored scale of 0 means "not set" and is taken as 1, so a record whose parameters are
        // all zero can still be prepared.
        appendNumber(def, "k_0", q[2] == 0.0 ? 1.0 : q[2]);
        appendNumber(def, "lon_0", q[4] * degreesPerRadian);
        appendNumber(def, "lat_0", q[5] * degreesPerRadian);
        appendNumber(def, "x_0", q[6]);
        appendNumber(def, "y_0", q[7]);
        break;
    // State Plane is built from the same parameters as Lambert Conformal Conic; proZone plays no
    // part in its definition.
    case KPRJ_STATE_PLANE:
    case KPRJ_LAMBERT_CONFORMAL_CONIC:
        def = "+proj=lcc";
        appendNumber(def, "lat_1", q[2] * degreesPerRadian);
        appendNumber(def, "lat_2", q[3] * degreesPerRadian);
        appendNumber(def, "lon_0", q[4] * degreesPerRadian);
        appendNumber(def, "lat_0", q[5] * degreesPerRadian);
        appendNumber(def, "x_0", q[6]);
        appendNumber(def, "y_0", q[7]);
        break;
    case KPRJ_MERCATOR:
        def = "+proj=merc";
        appendNumber(def, "lon_0", q[4] * degreesPerRadian);
        appendNumber(def, "lat_ts", q[5] * degreesPerRadian);
        appendNumber(def, "x_0", q[6]);
        appendNumber(def, "y_0", q[7]);
        break;
    default:
        *why = "the projection number is not supported";
        return "";
    }
    // The spheroid is given by its numbers, so its name and datum do not influence the conversion.
    // The pointer is used without a test: kprj_ProjectionInit has already refused a record without
    // a spheroid.
    appendNumber(def, "a", p->proSpheroid->a);
    appendNumber(def, "es", p->proSpheroid->eSquared);
    return def;
}

// Accepts a partly built ProjData, as the failure path of kprj_ProjectionInit needs. The operation
// goes before the context it was created in.
static void freeProjData(ProjData *pd)
{
    if (!pd) return;
    if (pd->operation) proj_destroy(pd->operation);
    if (pd->context) proj_context_destroy(pd->context);
    kmsc_HeapFree(pd);
}

// Works in stages: check the record, turn it into a PROJ definition, allocate, copy the
// parameters, let PROJ accept the definition, and only then fill in the conversion pointers.
// Nothing is allocated on the toolkit heap before the checks pass, so the early returns have
// nothing to release there.
extern "C" Kprj_Projection *kprj_ProjectionInit(Kint_Toolkit *toolkit, const Kprj_ProParameters *parameters,
                                                Kerr_ErrorReport **err)
{
    KERR_CLEAR(err);
    (void)toolkit;
    Kprj_Projection *projection = nullptr;
    ProjData *pd = nullptr;
    Kerr_ErrorReport *local = nullptr;
    const char *why = nullptr;
    std::string def;
    const char *name;
    if (!parameters) {
        KERR_RAISE(err, 2, nullptr, "No projection parameters given");
        return nullptr;
    }
    // Used for reports only; the record's own name wins over the table's. What gets prepared
    // depends on proNumber, not on this text.
    name = parameters->proName.data ? parameters->proName.data : nameOfNumber(parameters->proNumber);
    if (!name) name = "(unnamed)";
    if (parameters->proType != KPRJ_INTERNAL) {
        KERR_RAISE(err, 2, nullptr, "Projection %s: external projections cannot be prepared", name);
        return nullptr;
    }
    if (!parameters->proSpheroid) {
        KERR_RAISE(err, 2, nullptr, "Projection %s has no spheroid", name);
        return nullptr;
    }
    {
        double a = parameters->proSpheroid->a, e2 = parameters->proSpheroid->eSquared;
        // The finite tests are needed as well as the ranges, since NaN makes each ordered
        // comparison false and would slip through them.
        if (!std::isfinite(a) || a <= 0.0 || !std::isfinite(e2) || e2 < 0.0 || e2 >= 1.0) {
            KERR_RAISE(err, 2, nullptr, "Projection %s: spheroid with semi-major axis %g and e2 %g is not valid", name, a,
                       e2);
            return nullptr;
        }
    }
    // Building the text can throw, and an exception must not leave a function with a C interface,
    // so it is turned into a report here.
    try {
        def = projDefinition(parameters, &why);
    } catch (const std::bad_alloc &) {
        KERR_RAISE(err, 2, nullptr, "Out of memory preparing projection %s", name);
        return nullptr;
    } catch (const std::length_error &) {
        KERR_RAISE(err, 2, nullptr, "Out of memory preparing projection %s", name);
        return nullptr;
    }
    if (def.empty()) {
        KERR_RAISE(err, 2, nullptr, "Projection %s (number %d, zone %d) cannot be prepared: %s", name,
                   (int)parameters->proNumber, (int)parameters->proZone, why);
        return nullptr;
    }
    pd = (ProjData *)kmsc_HeapMalloc(sizeof *pd);
    if (!pd) goto nomemory;
    // Cleared at once because both failure labels hand `pd` to freeProjData, which tests these
    // pointers.
    pd->context = nullptr;
    pd->operation = nullptr;
    projection = (Kprj_Projection *)kmsc_HeapMalloc(sizeof *projection);
    if (!projection) goto nomemory;
    memset(projection, 0, sizeof *projection);
    // The projection keeps its own copy, so the caller may change or free its record straight
    // after the call.
    projection->parameters = kprj_ProParametersCopy(parameters, nullptr, &local);
    if (local) {
        KERR_RAISE(err, 2, local, "Cannot prepare projection %s", name);
        goto failed;
    }
    /* Every record goes through PROJ, Geographic included, so that PROJ
     * judges the spheroid and parameters of each. */
    pd->context = proj_context_create();
    if (!pd->context) goto nomemory;
    // Stops PROJ from printing messages of its own; its errors are still read through the error
    // numbers and passed on in reports.
    proj_log_level(pd->context, PJ_LOG_NONE);
    pd->operation = proj_create(pd->context, def.c_str());
    if (!pd->operation) {
        // No operation exists to ask at this point, so the error number comes from the context.
        // The report is raised before the cleanup destroys that context, as the error text is
        // obtained through it.
        int e = proj_context_errno(pd->context);
        KERR_RAISE(err, 2, nullptr, "Projection %s cannot be prepared (%s): %s", name, def.c_str(),
                   proj_context_errno_string(pd->context, e));
        goto failed;
    }
    if (parameters->proNumber == KPRJ_GEOGRAPHIC) {
        /* Geographic points are already what both conversions give. */
        proj_destroy(pd->operation);
        // The null pointer is the mark by which convert recognises Geographic and copies points
        // instead of calling PROJ.
        pd->operation = nullptr;
    }
    // Ownership of `pd` passes to the projection here, after the last step that can fail. Before
    // this, the failure path frees the two separately.
    projection->data = pd;
    projection->forward = lackNextForward ? nullptr : forwardConvert;
    projection->inverse = lackNextInverse ? nullptr : inverseConvert;
    lackNextForward = lackNextInverse = 0;
    return projection;
// Raises its report and then falls through into the shared cleanup. Jumps to failed have already
// raised theirs.
nomemory:
    KERR_RAISE(err, 2, nullptr, "Out of memory preparing projection %s", name);
failed:
    freeProjData(pd);
    if (projection) kprj_ProParametersFree(&projection->parameters);
    kmsc_HeapFree(projection);
    return nullptr;
}

extern "C" void kprj_ProjectionFree(Kprj_Projection **projection)
{
    if (!projection || !*projection) return;
    freeProjData((ProjData *)(*projection)->data);
    kprj_ProParametersFree(&(*projection)->parameters);
    kmsc_HeapFree(*projection);
    *projection = nullptr;
}

// The pointer returned still belongs to the projection and must not be freed. Changing the record
// through it does not alter the conversion, which was fixed when the projection was prepared.
extern "C" void *kprj_MapProjectionCSRGet(Kprj_Projection *projection, const char *kind)
{
    if (!projection || !kind || strcmp(kind, "Kprj_ProParameters") != 0) return nullptr;
    return projection->parameters;
}

/* ---- units ---- */

struct Unit {
    const char *name;
    // Multiplying by the factor leads to the base unit: 100 feet * 0.3048 = 30.48 metres, and 180
    // degrees * pi / 180 = pi radians.
    double factor; /* metres or radians per unit */
    int32_t isAngle;
};

static const double pi = 3.14159265358979323846264338327950288;

static const Unit units[] = {
    {"meters", 1.0, 0},
    {"meter", 1.0, 0},
    {"feet", 0.3048, 0},
    {"us_survey_feet", 1200.0 / 3937.0, 0},
    {"kilometers", 1000.0, 0},
    {"microns", 1e-6, 0},
    {"radians", 1.0, 1},
    {"rad", 1.0, 1},
    {"degrees", pi / 180.0, 1},
    {"deg", pi / 180.0, 1},
    {"dd", pi / 180.0, 1},
};

// "other" is not in the table, so it gives null just like an unknown name; callers have to test
// for it separately.
static const Unit *findUnit(const char *name)
{
    if (!name) return nullptr;
    for (const Unit &u : units)
        if (kstr_Eqic(name, u.name)) return &u;
    return nullptr;
}

extern "C" const char *kprj_UnitsNameOther(void) { return "other"; }
extern "C" const char *kprj_ProjectionNameUnknown(void) { return "Unknown"; }

extern "C" double kprj_UnitFactor(const char *name, int32_t *isAngle)
{
    // Set first so that the caller finds 0 also for "other" and for an unknown name, where no
    // table entry exists.
    if (isAngle) *isAngle = 0;
    if (name && kstr_Eqic(name, kprj_UnitsNameOther())) return 1.0;
    const Unit *u = findUnit(name);
    // No real unit has the factor 0, so callers can tell an unknown name by it, and should test
    // for it before dividing.
    if (!u) return 0.0;
    if (isAngle) *isAngle = u->isAngle;
    return u->factor;
}

extern "C" void kprj_PointsConvertByUnitName(const double *in, const char *fromUnits, double *out,
                                             const char *toUnits, int32_t count, Kerr_ErrorReport **err)
{
    KERR_CLEAR(err);
    // Null arrays are accepted when there are no points, though the unit names are still checked
    // in that case.
    if (count < 0 || (count > 0 && (!in || !out))) {
        KERR_RAISE(err, 2, nullptr, "No points to convert");
        return;
    }
    bool fromOther = fromUnits && kstr_Eqic(fromUnits, kprj_UnitsNameOther());
    bool toOther = toUnits && kstr_Eqic(toUnits, kprj_UnitsNameOther());
    const Unit *from = findUnit(fromUnits), *to = findUnit(toUnits);
    if (!from && !fromOther) {
        KERR_RAISE(err, 2, nullptr, "Unknown unit name \"%s\"", fromUnits ? fromUnits : "(null)");
        return;
    }
    if (!to && !toOther) {
        KERR_RAISE(err, 2, nullptr, "Unknown unit name \"%s\"", toUnits ? toUnits : "(null)");
        return;
    }
    // Stays 1 when either side is "other", so 5 feet to "other" gives 5.
    double factor = 1.0;
    if (from && to) {
        if (from->isAngle != to->isAngle) {
            KERR_RAISE(err, 2, nullptr, "Cannot convert %s to %s: %s", fromUnits, toUnits,
                       from->isAngle ? "an angle is not a length" : "a length is not an angle");
            return;
        }
        // Goes through the base unit in one step: kilometers to feet is 1000 / 0.3048, about
        // 3280.84. Two names of one unit, such as "degrees" and "dd", give exactly 1.
        factor = from->factor / to->factor;
    }
    // A factor of 1 copies the values untouched. Each element is read before the same position is
    // written, so `out` may be `in`.
    for (int32_t i = 0; i < 2 * count; i++) out[i] = factor == 1.0 ? in[i] : in[i] * factor;
}

/* ---- map info ---- */

extern "C" Kprj_MapInfo *kprj_MapInfoCreate(Kerr_ErrorReport **err)
{
    KERR_CLEAR(err);
    Kprj_MapInfo *m = (Kprj_MapInfo *)kmsc_HeapMalloc(sizeof *m);
    if (!m) {
        KERR_RAISE(err, 2, nullptr, "Out of memory for map info");
        return nullptr;
    }
    // Zeroing is required and not just tidy: the setters for units and name free the old string
    // first, so it must read as none.
    memset(m, 0, sizeof *m);
    return m;
}

extern "C" void kprj_MapInfoFree(Kprj_MapInfo **mapInfo)
{
    if (!mapInfo || !*mapInfo) return;
    kprj_CharStrFree(&(*mapInfo)->proName);
    kprj_CharStrFree(&(*mapInfo)->units);
    kmsc_HeapFree(*mapInfo);
    *mapInfo = nullptr;
}

// Clears the report and returns from the calling function on a null map info. It relies on a
// parameter named `err` and on a void return type, so it fits only functions of that shape.
#define NEED_MAP_INFO(m)                                  \
    do {                                                  \
        KERR_CLEAR(err);                                  \
        if (!(m)) {                                       \
            KERR_RAISE(err, 2, nullptr, "No map info given"); \
            return;                                       \
        }                                                 \
    } while (0)

extern "C" void kprj_MapInfoUpperLeftCenterSet(Kprj_MapInfo *mapInfo, double x, double y, Kerr_ErrorReport **err)
{
    NEED_MAP_INFO(mapInfo);
    mapInfo->upperLeftCenter.x = x;
    mapInfo->upperLeftCenter.y = y;
}

extern "C" void kprj_MapInfoLowerRightCenterSet(Kprj_MapInfo *mapInfo, double x, double y, Kerr_ErrorReport **err)
{
    NEED_MAP_INFO(mapInfo);
    mapInfo->lowerRightCenter.x = x;
    mapInfo->lowerRightCenter.y = y;
}

// Here x is stored as the width and y as the height of a pixel. The values are taken as given,
// with no check of sign or size.
extern "C" void kprj_MapInfoPixelSizeSet(Kprj_MapInfo *mapInfo, double x, double y, Kerr_ErrorReport **err)
{
    NEED_MAP_INFO(mapInfo);
    mapInfo->pixelSize.width = x;
    mapInfo->pixelSize.height = y;
}

// The name is stored without being looked up, so an unknown unit shows up only when it is used for
// a conversion. A null clears the units, and on failure the old ones stay.
extern "C" void kprj_MapInfoUnitsSet(Kprj_MapInfo *mapInfo, const char *units, Kerr_ErrorReport **err)
{
    NEED_MAP_INFO(mapInfo);
    Kerr_ErrorReport *local = nullptr;
    kprj_CharStrCreate(units, &mapInfo->units, &local);
    if (local) KERR_RAISE(err, 2, local, "Cannot set the map units");
}

extern "C" void kprj_MapInfoProjectionNameSet(Kprj_MapInfo *mapInfo, const char *name, Kerr_ErrorReport **err)
{
    NEED_MAP_INFO(mapInfo);
    Kerr_ErrorReport *local = nullptr;
    kprj_CharStrCreate(name, &mapInfo->proName, &local);
    if (local) KERR_RAISE(err, 2, local, "Cannot set the map projection name");
}

/* ---- the projection as a node of a node-tree file ---- */

static const char kProjectionNode[] = "Projection";

/* The three designs in the file's dictionary, or null with a report. A file
 * whose dictionary holds a design of one of these names with other items is
 * refused here, before any object is decoded by it. */
static Kmif_Design *projectionDesign(Khfa_File *file, Kerr_ErrorReport **err)
{
    KERR_CLEAR(err);
    Kerr_ErrorReport *local = nullptr;
    Kmif_Dictionary *dict = khfa_FileDictionary(file);
    // The designs are made from the inside out, because the spheroid's design refers to the
    // datum's by name and the parameters' design refers to the spheroid's.
    kmif_DesignCreate(dict, "Kprj_Datum", &local, KMIF_STRING, "datumname", KMIF_END);
    if (!local)
        kmif_DesignCreate(dict, "Kprj_Spheroid", &local, KMIF_STRING, "sphereName", KMIF_DOUBLE, "a", KMIF_DOUBLE,
                          "eSquared", KMIF_RECORD_POINTER, "datum", "Kprj_Datum", KMIF_END);
    Kmif_Design *d = nullptr;
    // The items follow the field order of the struct in the header. A change to the struct must be
    // made here too, and it also changes what files written earlier are checked against.
    if (!local)
        d = kmif_DesignCreate(dict, "Kprj_ProParameters", &local, KMIF_ENUM, "proType", "KPRJ_INTERNAL",
                              "KPRJ_EXTERNAL", (char *)0, KMIF_INT32, "proNumber", KMIF_STRING, "proName", KMIF_INT32,
                              "proZone", KMIF_FIXED_DOUBLE, "proParams", (int)KPRJ_PARAM_COUNT, KMIF_RECORD_POINTER,
                              "proSpheroid", "Kprj_Spheroid", KMIF_END);
    if (local || !d) {
        KERR_RAISE(err, 2, local, "Projection designs do not fit the file %s", khfa_FileName(file));
        return nullptr;
    }
    return d;
}

extern "C" int32_t kprj_ProParametersWrite(Khfa_File *file, const char *parent, const Kprj_ProParameters *parameters,
                                           Kerr_ErrorReport **err)
{
    KERR_CLEAR(err);
    Kerr_ErrorReport *local = nullptr;
    if (!file || !parameters) {
        KERR_RAISE(err, 2, nullptr, "No file or no projection to write");
        return 0;
    }
    // The design is settled before the object is written, so a file with a conflicting design is
    // refused before its node is touched.
    Kmif_Design *design = projectionDesign(file, &local);
    if (local) {
        KERR_RAISE(err, 2, local, "Cannot write the projection to %s", khfa_FileName(file));
        return 0;
    }
    // A null parent stands for ":", the same default that kprj_ProParametersRead uses, so both
    // find the same node.
    khfa_ObjectWrite(file, parent ? parent : ":", kProjectionNode, "Kprj_ProParameters", KHFA_PLACE_LAST_CHILD,
                     parameters, design, &local);
    if (local) {
        KERR_RAISE(err, 2, local, "Cannot write the projection to %s", khfa_FileName(file));
        return 0;
    }
    return 1;
}

extern "C" Kprj_ProParameters *kprj_ProParametersRead(Khfa_File *file, const char *parent, int32_t mode,
                                                      int32_t flags, Kerr_ErrorReport **err)
{
    (void)mode;
    (void)flags;
    KERR_CLEAR(err);
    Kerr_ErrorReport *local = nullptr;
    if (!file) {
        KERR_RAISE(err, 2, nullptr, "No file to read a projection from");
        return nullptr;
    }
    // Joins parent and node name with a colon: ":Layer_1" gives ":Layer_1:Projection".
    std::string path = std::string(parent ? parent : ":") + ":" + kProjectionNode;
    // Looking for the node first separates "no projection stored", which is null without a report,
    // from a node that exists but cannot be read, which is null with one.
    if (!khfa_EntrySeek(file, KHFA_SEEK_PROBE, path.c_str(), &local)) {
        kerr_DeleteErrorReportEx(&local); /* no projection stored */
        return nullptr;
    }
    Kmif_Design *design = projectionDesign(file, &local);
    Kprj_ProParameters *p = nullptr;
    // Each step runs only if the one before left no report, so a single test afterwards covers the
    // design, the allocation and the read.
    if (!local) p = (Kprj_ProParameters *)kmif_ObjectAllocate(design, &local);
    if (!local) khfa_ObjectRead(file, parent ? parent : ":", kProjectionNode, 12, p, design, &local);
    if (local) {
        kmsc_HeapFree(p); /* a failed read leaves the zeroed object untouched */
        KERR_RAISE(err, 2, local, "Cannot read the projection of %s", khfa_FileName(file));
        return nullptr;
    }
    return p;
}
