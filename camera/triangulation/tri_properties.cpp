/*
 * The triangulation properties dialog (frame triframe): shown filled from
 * the model's settings, read back into the model by gettriparameters and
 * taken down by closetri. A topocentre the user moves invalidates every
 * solved exterior orientation and re-derives the fixed ones.
 *
 * Option parts carry the decimal text of the setting's enumeration value;
 * an item's own text, as a person chooses it, reads as its position too.
 */
#include "camera/triangulation/tri_integration.h"
#include "camera/triangulation/tri_integration_internal.h"

#include "blockkit/core/accessors.h"
#include "blockkit/core/framestack.h"
#include "blockkit/core/memory_guard.h"
#include "host/hostcore/kfio.h"
#include "host/hostcore/kmsc.h"
#include "host/hostcore/kstr.h"

#include <cmath>
#include <cstdlib>
#include <cstring>

// Gives a function C linkage and keeps it exported even when the build hides symbols by default,
// so that it can be found by its plain name.
#define EXPORT extern "C" __attribute__((visibility("default")))

extern "C" {
// Raised by TriPropertiesDisplay once the display call has been made, whatever that call reported,
// and lowered by TriPropertiesClose.
__attribute__((visibility("default"))) int32_t TriFrameShown = 0;
}

// In this table and the four below, an item's position is the enumeration value stored in the
// model, so reordering or inserting items changes what existing settings mean. The closing null
// ends the loops of optionSet and optionGet.
static const char *const kExtraItems[] = {"None", "Bauer", "Jacobsen", "Ebner", "Brown", nullptr};
static const char *const kBlunderItems[] = {"Simple", "Advanced", "None", nullptr};
static const char *const kGroundItems[] = {"Fixed", "SameWeighted", "DifferentWeighted", nullptr};
static const char *const kInteriorItems[] = {"Fixed", "SameWeighted", "DifferentWeighted", "SameUnknown",
                                             "DifferentUnknown", nullptr};
// The order differs from the ground and interior tables: here 0 is Unknown and Fixed is 3, while
// there Fixed is 0. A test on a value type therefore has to use its own table's positions.
static const char *const kExteriorItems[] = {"Unknown", "SameWeighted", "DifferentWeighted", "Fixed", nullptr};

// Used to turn the topocentre from the model's radians into the degrees shown, and back again on
// reading.
static const double kPi = 3.14159265358979323846;

/* Shows item `value` of an option part (items as `items`); a value outside
 * the items is shown as its number. */
static void optionSet(Koml_Part *part, const char *const *items, int32_t value)
{
    // Sixteen bytes hold any 32-bit integer: the longest, -2147483648, takes 11 characters and the
    // terminator.
    char text[16];
    Kerr_ErrorReport *lerr = nullptr;
    int32_t count = 0;
    while (items[count]) count++;
    kfio_Sprintf(text, (int32_t)sizeof text, "%d", (int)value);
    // With the ground items, value 2 is shown as DifferentWeighted, while 7 lies past the three
    // items and is shown as "7". optionGet turns either text back into the same number, so an
    // unlisted setting survives a display and a read.
    koml_StringPartValueSet(part, value >= 0 && value < count ? items[value] : text, &lerr);
    kerr_DeleteErrorReportEx(&lerr);
}

// Also serves the check boxes, which are set with 1.0 or 0.0. A report is dropped, so one part
// that cannot be set does not keep the rest of the dialog from being filled.
static void numberSet(Koml_Part *part, double value)
{
    Kerr_ErrorReport *lerr = nullptr;
    koml_NumberPartValueSet(part, value, &lerr);
    kerr_DeleteErrorReportEx(&lerr);
}

static void enable(Koml_Part *part, int32_t on)
{
    Kerr_ErrorReport *lerr = nullptr;
    if (on) koml_PartEnable(part, &lerr);
    else koml_PartDisable(part, &lerr);
    kerr_DeleteErrorReportEx(&lerr);
}

/* Hands a host call's report to the caller's address when that holds none
 * yet (the first failure is the one the caller sees); otherwise drops it. */
static void pass(Kerr_ErrorReport **err, Kerr_ErrorReport **local)
{
    // Clearing the local pointer on hand-over leaves the report with one owner and lets the caller
    // use the same variable for its next host call. With a null err the report is dropped, as
    // choiceEnabling wants.
    if (!*local) return;
    if (err && !*err) {
        *err = *local;
        *local = nullptr;
    } else
        kerr_DeleteErrorReportEx(local);
}

/* The enumeration value an option part carries: its decimal text, or the
 * position of its item text; 0 for anything else. */
static int32_t optionGet(Koml_Part *part, const char *const *items, Kerr_ErrorReport **err)
{
    Kerr_ErrorReport *lerr = nullptr;
    char *text = koml_StringPartValueGet(part, &lerr);
    pass(err, &lerr);
    int32_t value = 0;
    if (text) {
        char *end = nullptr;
        long v = strtol(text, &end, 10);
        // When strtol consumes nothing the text is not a number and is looked up among the items:
        // "2" gives 2 directly, and "Jacobsen" gives 2 as the third of the extra items. A number
        // is not checked against the item count.
        if (end != text) value = (int32_t)v;
        else
            for (int32_t k = 0; items[k]; k++)
                if (strcmp(text, items[k]) == 0) value = k;
        // The part's text belongs to this function once it is returned and is released here on
        // every path that got one.
        kmsc_HeapFree(text);
    }
    return value;
}

static double numberGet(Koml_Part *part, Kerr_ErrorReport **err)
{
    Kerr_ErrorReport *lerr = nullptr;
    const double v = koml_NumberPartValueGet(part, &lerr);
    pass(err, &lerr);
    return v;
}

// Tells whether an iteration count fits 16 bits, and raises a report in the name of `caller` when
// it does not. Zero and negative counts down to -32768 pass; this is a test of range, not of
// sense.
extern "C" int32_t TriIterationLimitHeld(const char *caller, double limit, Kerr_ErrorReport **err)
{
    KERR_CLEAR(err);
    // The test is made on the double, before any conversion, because converting a double that the
    // integer type cannot hold is undefined. 32767 passes and 32768 is refused; a NaN fails both
    // comparisons and is refused too.
    if (limit >= INT16_MIN && limit <= INT16_MAX) return 1;
    KERR_RAISE_AS(caller, err, 2, nullptr, "The number of iterations %.15g is out of range", limit);
    return 0;
}

// True without projection parameters, without a spheroid, or when the spheroid's name is exactly
// "Unknown". A spheroid whose name is null counts as known.
static int32_t spheroidUnknown(const Warpinfo *w)
{
    const Kprj_Spheroid *s = w->ProParameters ? w->ProParameters->proSpheroid : nullptr;
    return !s || (s->sphereName.data && strcmp(s->sphereName.data, "Unknown") == 0);
}

// Projection type 0 with number 0 counts as geographic; missing projection parameters do not.
static int32_t geographic(const Warpinfo *w)
{
    return w->ProParameters && w->ProParameters->proType == 0 && w->ProParameters->proNumber == 0;
}

/* Display steps 6 to 9 tie the deviations' enabling to the three value
 * types, and the blunder check's to a Fixed ground type with equal image
 * deviations: a choice or a deviation the person types re-applies them at
 * once. Only the enabling follows: the blunder choice shown stays the
 * person's, and the read takes None while the rule disables it. */
static int32_t choiceEnabling(Koml_Part *, void *clientData)
{
    // The host calls this as a callback, so a memory failure is caught and shown here rather than
    // thrown through the host's code.
    try {
        FrameModelInfo *m = (FrameModelInfo *)clientData;
        TriangulationDialogParts *p = &m->TriangulationDialog;
        const int32_t ground = optionGet(p->gcp_pttype, kGroundItems, nullptr);
        // The two deviations are compared exactly, the same test that TriPropertiesDisplay and
        // TriParametersRead apply to the model's values; the three have to agree for the enabling
        // to match what is read.
        enable(p->blunder, ground == 0 && numberGet(p->imagestdx, nullptr) == numberGet(p->imagestdy, nullptr));
        const int32_t interior = optionGet(p->intertype, kInteriorItems, nullptr);
        const int32_t exterior = optionGet(p->extertype, kExteriorItems, nullptr);
        Koml_Part *gp[3] = {p->gcpstdx, p->gcpstdy, p->gcpstdz};
        Koml_Part *ip[3] = {p->instdx, p->instdy, p->instdz};
        Koml_Part *ep[6] = {p->exstdx, p->exstdy, p->exstdz, p->exstdo, p->exstdp, p->exstdk};
        for (int k = 0; k < 3; k++) enable(gp[k], ground == 1);
        // Interior deviations are open for both weighted types, 1 and 2, whereas ground and
        // exterior deviations are open for SameWeighted alone. Choosing DifferentWeighted thus
        // leaves the interior fields usable and closes the other two groups.
        for (int k = 0; k < 3; k++) enable(ip[k], interior == 1 || interior == 2);
        for (int k = 0; k < 6; k++) enable(ep[k], exterior == 1);
    } MEMORY_FAILURE_SHOW("Out of memory")
    return 0;
}

// Shows the frame first, then fills its parts and ties their enabling to the choices. This is more
// than a display of the model: step 3 may overwrite EarthCurvatureIsApplied and step 9
// BlunderCheck, so that the model agrees with what the dialog permits. Nothing happens without a
// model or its Block.
EXPORT void TriPropertiesDisplay(void *modelHandle)
try {
    FrameModelInfo *m = (FrameModelInfo *)modelHandle;
    Kerr_ErrorReport *lerr = nullptr;
    if (!m || !m->Block) return;
    Warpinfo *w = m->Block;
    TriangulationDialogParts *p = &m->TriangulationDialog;

    /* 1. */
    koml_FrameSourceSet(p->frame, (Koml_Part *)kpho_FrameStackGet(nullptr), &lerr);
    kerr_DeleteErrorReportEx(&lerr);
    koml_DisplayFrame(p->frame, &lerr);
    kerr_DeleteErrorReportEx(&lerr);
    TriFrameShown = 1;

    /* 2. */
    numberSet(p->maxiteration, m->MaximumInterations);
    numberSet(p->maxdeltaxyz, m->ConvergenceValue);
    optionSet(p->addpagroup, kExtraItems, m->ExtraParameters);
    numberSet(p->addcheck, m->ParametersAreWeighted ? 1.0 : 0.0);
    numberSet(p->acc, m->AccuracyIsComputed ? 1.0 : 0.0);
    numberSet(p->usecheck, m->ImageCoordinatesAreUsed ? 1.0 : 0.0);
    koml_StringPartValueSet(p->imgunits, m->ImageReportUnits ? m->ImageReportUnits : "", &lerr);
    kerr_DeleteErrorReportEx(&lerr);

    /* 3. Earth curvature. */
    if (!w->ProParameters || spheroidUnknown(w) || m->DirectionType == 1) {
        // Curvature is forced off where no known spheroid supports it or the direction type is 1,
        // and forced on for geographic coordinates; in both cases the box is locked. Otherwise the
        // model's own setting stands and the box is open.
        m->EarthCurvatureIsApplied = 0;
        enable(p->earthcurv, 0);
    } else if (geographic(w)) {
        m->EarthCurvatureIsApplied = 1;
        enable(p->earthcurv, 0);
    } else
        enable(p->earthcurv, 1);

    /* 4. and 5. */
    if (m->EarthCurvatureIsApplied == 1) {
        numberSet(p->earthcurv, 1.0);
        enable(p->definetopo, 1);
        // The model holds the centre in radians and the dialog shows degrees: 0.7853981633974483
        // appears as 45.
        numberSet(p->centerlon, w->CenterLon * 180.0 / kPi);
        numberSet(p->centerlat, w->CenterLat * 180.0 / kPi);
    } else {
        numberSet(p->earthcurv, 0.0);
        enable(p->definetopo, 0);
        enable(p->centerlon, 0);
        enable(p->centerlat, 0);
    }
    if (m->UserCenter == 1) {
        // This test has the last word on the two centre fields: whatever the curvature branch did
        // with them, they are open and filled when UserCenter is 1 and closed otherwise.
        enable(p->centerlon, 1);
        enable(p->centerlat, 1);
        numberSet(p->centerlon, w->CenterLon * 180.0 / kPi);
        numberSet(p->centerlat, w->CenterLat * 180.0 / kPi);
    } else {
        enable(p->centerlon, 0);
        enable(p->centerlat, 0);
    }

    /* 6. */
    numberSet(p->imagestdx, m->ImageStandardDeviation[0]);
    numberSet(p->imagestdy, m->ImageStandardDeviation[1]);
    optionSet(p->gcp_pttype, kGroundItems, m->GroundValueType);
    Koml_Part *ground[3] = {p->gcpstdx, p->gcpstdy, p->gcpstdz};
    for (int k = 0; k < 3; k++) {
        numberSet(ground[k], m->GroundStandardDeviation[k]);
        enable(ground[k], m->GroundValueType == 1);
    }

    /* 7. */
    optionSet(p->intertype, kInteriorItems, m->InteriorValueType);
    Koml_Part *interior[3] = {p->instdx, p->instdy, p->instdz};
    for (int k = 0; k < 3; k++) {
        numberSet(interior[k], m->InteriorStandardDeviation[k]);
        enable(interior[k], m->InteriorValueType == 1 || m->InteriorValueType == 2);
    }

    /* 8. */
    optionSet(p->extertype, kExteriorItems, m->ExteriorValueType);
    {
        char text[256];
        // Units that are null in the model appear as empty text, since a null must not reach a %s.
        const char *hu = w->RefUnits ? w->RefUnits : "", *vu = w->RefZunits ? w->RefZunits : "",
                   *au = w->AngUnits ? w->AngUnits : "";
        kfio_Sprintf(text, (int32_t)sizeof text, "Standard Deviations:\n (Xo,Yo: %s, Zo: %s, Angles: %s)", hu, vu, au);
        koml_StringPartValueSet(p->exterlabel, text, &lerr);
        kerr_DeleteErrorReportEx(&lerr);
        kfio_Sprintf(text, (int32_t)sizeof text, "GCP Type and Standard Deviations (X,Y: %s, Z: %s):", hu, vu);
        koml_StringPartValueSet(p->groundlabel, text, &lerr);
        kerr_DeleteErrorReportEx(&lerr);
    }
    Koml_Part *exterior[6] = {p->exstdx, p->exstdy, p->exstdz, p->exstdo, p->exstdp, p->exstdk};
    for (int k = 0; k < 6; k++) {
        numberSet(exterior[k], m->ExteriorStandardDeviation[k]);
        enable(exterior[k], m->ExteriorValueType == 1);
    }

    // The image deviations are among the watched parts because the blunder choice depends on their
    // being equal.
    Koml_Part *choices[5] = {p->gcp_pttype, p->intertype, p->extertype, p->imagestdx, p->imagestdy};
    for (Koml_Part *c : choices) {
        // Removing the callback before adding it keeps one registration for each part when the
        // dialog is displayed again; otherwise every change would run the callback several times.
        koml_RemoveCallback(c, choiceEnabling, "valuechanged", &lerr);
        kerr_DeleteErrorReportEx(&lerr);
        koml_AddCallback(c, choiceEnabling, m, "valuechanged", &lerr);
        kerr_DeleteErrorReportEx(&lerr);
    }

    /* 9. Blunder check. */
    if (m->GroundValueType == 0 && m->ImageStandardDeviation[0] == m->ImageStandardDeviation[1])
        enable(p->blunder, 1);
    else {
        // Written to the model before the option is set below, so that the disabled part shows
        // None instead of a check that is not going to be made.
        m->BlunderCheck = BLUNDER_NONE;
        enable(p->blunder, 0);
    }
    optionSet(p->blunder, kBlunderItems, m->BlunderCheck);
} MEMORY_FAILURE_SHOW("Out of memory")

extern "C" void TriParametersRead(FrameModelInfo *m, Kerr_ErrorReport **err)
{
    // The parts are read on after a failure, with err keeping the first report. Without a model or
    // its Block nothing is read and the settings stay as they are.
    KERR_CLEAR(err);
    if (!m || !m->Block) return;
    Warpinfo *w = m->Block;
    TriangulationDialogParts *p = &m->TriangulationDialog;

    /* 1. and 2. */
    /* An iteration limit the run's 16-bit limit cannot hold (1e300 among
     * them, which no integer holds) is refused: the limit stays. */
    const double iterations = trunc(numberGet(p->maxiteration, err));
    // The range check gets a report variable of its own because it begins with KERR_CLEAR on the
    // address it is given; handing it err would put the report of the read just before at risk.
    // The fraction is cut off first, so 32767.9 is accepted as 32767.
    Kerr_ErrorReport *range = nullptr;
    if (TriIterationLimitHeld(__func__, iterations, &range)) m->MaximumInterations = (int32_t)iterations;
    pass(err, &range);
    m->ConvergenceValue = numberGet(p->maxdeltaxyz, err);
    m->ExtraParameters = optionGet(p->addpagroup, kExtraItems, err);
    m->ParametersAreWeighted = numberGet(p->addcheck, err) != 0.0 ? 1 : 0;
    m->AccuracyIsComputed = numberGet(p->acc, err) != 0.0 ? 1 : 0;
    m->ImageCoordinatesAreUsed = numberGet(p->usecheck, err) != 0.0 ? 1 : 0;

    /* 3. */
    Kerr_ErrorReport *lerr = nullptr;
    char *units = koml_StringPartValueGet(p->imgunits, &lerr);
    pass(err, &lerr);
    if (units) {
        // The model takes over the string that the part returned, so the old one is freed first
        // and the new one is not freed here. A null result keeps the old units.
        kmsc_HeapFree(m->ImageReportUnits);
        m->ImageReportUnits = units;
    }

    /* 4. */
    m->EarthCurvatureIsApplied =
        numberGet(p->earthcurv, err) == 0.0 || !w->ProParameters || spheroidUnknown(w) ? 0 : 1;

    /* 5. */
    if (numberGet(p->definetopo, err) == 0.0)
        m->UserCenter = 0;
    else {
        m->UserCenter = 1;
        const double lon = numberGet(p->centerlon, err) * kPi / 180.0;
        const double lat = numberGet(p->centerlat, err) * kPi / 180.0;
        // Set whenever the user defines the centre, even if its coordinates turn out to be
        // unchanged.
        w->TopocenterDefined = 1;
        // The tolerance absorbs last-digit differences from the trip through degrees. Near 3
        // radians neighbouring doubles lie about 4.4e-16 apart, so a difference of one or two
        // steps is no move, while three steps, about 1.3e-15, are.
        if (fabs(lon - w->CenterLon) > 1e-15 || fabs(lat - w->CenterLat) > 1e-15) {
            w->CenterLon = lon;
            w->CenterLat = lat;
            for (int32_t i = 0; i < w->ImageCount; i++) {
                Camera_Frame *frame = (Camera_Frame *)kbgm_ModelGet(w, i);
                // The solutions refer to the old centre. The new centre is stored and the flags
                // are cleared before ConvertExt2Internal runs, so the conversion works with the
                // new centre; an index without a frame is skipped.
                if (frame) frame->ExteriorSolution = FALSE;
            }
            ConvertExt2Internal(m, &lerr);
            pass(err, &lerr);
        }
    }

    /* 6. */
    m->ImageStandardDeviation[0] = numberGet(p->imagestdx, err);
    m->ImageStandardDeviation[1] = numberGet(p->imagestdy, err);
    // The ground type and both image deviations must be in the model before step 7, which decides
    // from them whether the blunder choice is read or None is stored.
    m->GroundValueType = optionGet(p->gcp_pttype, kGroundItems, err);
    m->GroundStandardDeviation[0] = numberGet(p->gcpstdx, err);
    m->GroundStandardDeviation[1] = numberGet(p->gcpstdy, err);
    m->GroundStandardDeviation[2] = numberGet(p->gcpstdz, err);
    m->InteriorValueType = optionGet(p->intertype, kInteriorItems, err);
    m->InteriorStandardDeviation[0] = numberGet(p->instdx, err);
    m->InteriorStandardDeviation[1] = numberGet(p->instdy, err);
    m->InteriorStandardDeviation[2] = numberGet(p->instdz, err);
    m->ExteriorValueType = optionGet(p->extertype, kExteriorItems, err);
    Koml_Part *exterior[6] = {p->exstdx, p->exstdy, p->exstdz, p->exstdo, p->exstdp, p->exstdk};
    for (int k = 0; k < 6; k++) m->ExteriorStandardDeviation[k] = numberGet(exterior[k], err);

    /* 7. */
    if (m->ImageStandardDeviation[0] == m->ImageStandardDeviation[1] && m->GroundValueType == 0)
        m->BlunderCheck = optionGet(p->blunder, kBlunderItems, err);
    else
        m->BlunderCheck = BLUNDER_NONE;
}

// Takes the frame down and lowers TriFrameShown even when the removal reports a failure, which
// goes straight to err. It reads nothing from the parts, so values not yet fetched by
// TriParametersRead do not reach the model.
extern "C" void TriPropertiesClose(FrameModelInfo *m, Kerr_ErrorReport **err)
{
    if (!m) return;
    koml_FrameRemove(m->TriangulationDialog.frame, err);
    TriFrameShown = 0;
}
