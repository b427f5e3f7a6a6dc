/*
 * The RFunctions record: creation with clamped orders and unit denominators,
 * deep copy, freeing, and evaluation of one point with the pair that
 * ForwardTransform selects. Owns RFunctions records and their eight
 * coefficient arrays (toolkit heap). Evaluation never allocates and never
 * reads past a coefficient array: a pair whose arrays do not hold the
 * coefficients of its order is refused.
 */
#include "blockkit/rfmodel/rfunctions.h"
#include "blockkit/rfmodel/rfterms.h"
#include "host/hostcore/kmsc.h"

#include <cstddef>
#include <cstring>

/* The MIF design "RFunctions" lays the record out at 4-byte alignment with
 * 8-byte pointers: these offsets are the design's. */
static_assert(offsetof(RFunctions, Scales) == 4, "RFunctions layout");
static_assert(offsetof(RFunctions, Offsets) == 44, "RFunctions layout");
static_assert(offsetof(RFunctions, UseNormalization) == 84, "RFunctions layout");
static_assert(offsetof(RFunctions, SampleNumerator) == 96, "RFunctions layout");
static_assert(offsetof(RFunctions, SameForwardDenominator) == 144, "RFunctions layout");
static_assert(offsetof(RFunctions, xNumerator) == 156, "RFunctions layout");
static_assert(offsetof(RFunctions, SameInverseDenominator) == 204, "RFunctions layout");
static_assert(sizeof(RFunctions) == 216, "RFunctions layout");

static int32_t clampOrder(int32_t order)
{
    if (order < 0) return -1;
    if (order > 3) return 3;
    return order;
}

/* Numerator zeros; denominator the constant 1. Count 0 leaves both empty. */
static int allocateFunction(RFCoefficientArray *numerator, RFCoefficientArray *denominator, int32_t order)
{
    int32_t count = rationalFunctionTermCount(order);
    if (count == 0) return 1;
    numerator->values = (double *)kmsc_HeapMalloc(sizeof(double) * (size_t)count);
    if (!numerator->values) return 0;
    numerator->count = count;
    denominator->values = (double *)kmsc_HeapMalloc(sizeof(double) * (size_t)count);
    if (!denominator->values) return 0;
    denominator->count = count;
    for (int32_t i = 0; i < count; i++) {
        numerator->values[i] = 0.0;
        denominator->values[i] = 0.0;
    }
    denominator->values[0] = 1.0;
    return 1;
}

static void freeArray(RFCoefficientArray *array)
{
    kmsc_HeapFree(array->values);
    array->values = nullptr;
    array->count = 0;
}

static void freeRecord(RFunctions *rf)
{
    if (!rf) return;
    freeArray(&rf->SampleNumerator);
    freeArray(&rf->SampleDenominator);
    freeArray(&rf->RowNumerator);
    freeArray(&rf->RowDenominator);
    freeArray(&rf->xNumerator);
    freeArray(&rf->xDenominator);
    freeArray(&rf->yNumerator);
    freeArray(&rf->yDenominator);
    kmsc_HeapFree(rf);
}

extern "C" RFunctions *kpho_RationalFunctionCreate(int32_t forward, int32_t sampleOrder, int32_t rowOrder,
                                                   int32_t sameForwardDenominator, int32_t mapxOrder,
                                                   int32_t mapyOrder, int32_t sameInverseDenominator,
                                                   Kerr_ErrorReport **err)
{
    KERR_CLEAR(err);
    RFunctions *rf = (RFunctions *)kmsc_HeapMalloc(sizeof *rf);
    if (!rf) goto nomemory;
    memset(rf, 0, sizeof *rf);
    rf->ForwardTransform = forward;
    for (int k = 0; k < 5; k++) {
        rf->Scales[k] = 1.0;
        rf->Offsets[k] = 0.0;
    }
    rf->UseNormalization = 0;
    /* A shared denominator needs both functions of the pair at one order. */
    if (sameForwardDenominator) {
        if (sampleOrder < rowOrder) sampleOrder = rowOrder;
        else rowOrder = sampleOrder;
    }
    if (sameInverseDenominator) {
        if (mapxOrder < mapyOrder) mapxOrder = mapyOrder;
        else mapyOrder = mapxOrder;
    }
    rf->SampleOrder = clampOrder(sampleOrder);
    rf->RowOrder = clampOrder(rowOrder);
    rf->MapxOrder = clampOrder(mapxOrder);
    rf->MapyOrder = clampOrder(mapyOrder);
    if (!allocateFunction(&rf->SampleNumerator, &rf->SampleDenominator, rf->SampleOrder) ||
        !allocateFunction(&rf->RowNumerator, &rf->RowDenominator, rf->RowOrder) ||
        !allocateFunction(&rf->xNumerator, &rf->xDenominator, rf->MapxOrder) ||
        !allocateFunction(&rf->yNumerator, &rf->yDenominator, rf->MapyOrder))
        goto nomemory;
    rf->SameForwardDenominator = sameForwardDenominator;
    rf->SameInverseDenominator = sameInverseDenominator;
    rf->validForward = 0;
    rf->validInverse = 0;
    return rf;

nomemory:
    freeRecord(rf);
    KERR_RAISE(err, 2, nullptr, "Couldn't allocate space.");
    return nullptr;
}

extern "C" void kpho_RationalFunctionFree(RFunctions *rf, Kerr_ErrorReport **err)
{
    KERR_CLEAR(err);
    freeRecord(rf);
}

static int copyArray(RFCoefficientArray *to, const RFCoefficientArray *from)
{
    to->count = 0;
    to->values = nullptr;
    if (from->count < 1 || !from->values) return 1;
    to->values = (double *)kmsc_HeapMalloc(sizeof(double) * (size_t)from->count);
    if (!to->values) return 0;
    memcpy(to->values, from->values, sizeof(double) * (size_t)from->count);
    to->count = from->count;
    return 1;
}

extern "C" RFunctions *kpho_RationalFunctionDuplicate(const RFunctions *rf, Kerr_ErrorReport **err)
{
    KERR_CLEAR(err);
    if (!rf) return nullptr;
    RFunctions *copy = (RFunctions *)kmsc_HeapMalloc(sizeof *copy);
    if (!copy) return nullptr;
    *copy = *rf;
    /* Every array pointer is reset first so that a partial copy frees only its own. */
    RFCoefficientArray *to[8] = {&copy->SampleNumerator, &copy->SampleDenominator, &copy->RowNumerator,
                                 &copy->RowDenominator,  &copy->xNumerator,        &copy->xDenominator,
                                 &copy->yNumerator,      &copy->yDenominator};
    const RFCoefficientArray *from[8] = {&rf->SampleNumerator, &rf->SampleDenominator, &rf->RowNumerator,
                                         &rf->RowDenominator,  &rf->xNumerator,        &rf->xDenominator,
                                         &rf->yNumerator,      &rf->yDenominator};
    for (int i = 0; i < 8; i++) {
        to[i]->count = 0;
        to[i]->values = nullptr;
    }
    for (int i = 0; i < 8; i++) {
        if (!copyArray(to[i], from[i])) {
            freeRecord(copy);
            return nullptr;
        }
    }
    return copy;
}

extern "C" void kpho_RationalFunctionToXY(const RFunctions *rf, double a, double b, double c, double *x,
                                          double *y, Kerr_ErrorReport **err)
{
    KERR_CLEAR(err);
    if (!rf) {
        KERR_RAISE(err, 2, nullptr, "Rational function not available.");
        return;
    }
    int forward = rf->ForwardTransform != 0;
    const RFCoefficientArray *n1, *d1, *n2, *d2;
    int32_t order1, order2, shared;
    int ik1, ik2, ik3, ox, oy;
    if (forward) {
        n1 = &rf->SampleNumerator;
        d1 = &rf->SampleDenominator;
        n2 = &rf->RowNumerator;
        d2 = &rf->RowDenominator;
        order1 = rf->SampleOrder;
        order2 = rf->RowOrder;
        shared = rf->SameForwardDenominator;
        ik1 = 0, ik2 = 1, ik3 = 2, ox = 3, oy = 4;
    } else {
        n1 = &rf->xNumerator;
        d1 = &rf->xDenominator;
        n2 = &rf->yNumerator;
        d2 = &rf->yDenominator;
        order1 = rf->MapxOrder;
        order2 = rf->MapyOrder;
        shared = rf->SameInverseDenominator;
        ik1 = 3, ik2 = 4, ik3 = 2, ox = 0, oy = 1;
    }
    /* A pair flagged valid must also hold the coefficients of its orders
     * (order -1 holds none): otherwise it is refused like an invalid pair. */
    int valid = forward ? rf->validForward && rationalFunctionForwardPairHolds(rf)
                        : rf->validInverse && rationalFunctionInversePairHolds(rf);
    if (!valid) {
        KERR_RAISE(err, 2, nullptr, forward ? "Invalid forward form." : "Invalid inverse form.");
        return;
    }
    if (rf->UseNormalization) {
        a = (a - rf->Offsets[ik1]) / rf->Scales[ik1];
        b = (b - rf->Offsets[ik2]) / rf->Scales[ik2];
        c = (c - rf->Offsets[ik3]) / rf->Scales[ik3];
    }
    double den1 = rationalFunctionPolyEval(d1->values, a, b, c, order1);
    if (den1 == 0.0) {
        KERR_RAISE(err, 2, nullptr, "Invalid denominator.");
        return;
    }
    /* x is stored as the first function gives it; both results are
     * denormalised only once the second function has a value, so a failing
     * y denominator leaves x in the functions' own (normalised) units and y
     * untouched. */
    *x = rationalFunctionPolyEval(n1->values, a, b, c, order1) / den1;
    double den2 = shared ? den1 : rationalFunctionPolyEval(d2->values, a, b, c, order2);
    if (den2 == 0.0) {
        KERR_RAISE(err, 2, nullptr, "Invalid denominator.");
        return;
    }
    *y = rationalFunctionPolyEval(n2->values, a, b, c, order2) / den2;
    if (rf->UseNormalization) {
        *x = *x * rf->Scales[ox] + rf->Offsets[ox];
        *y = *y * rf->Scales[oy] + rf->Offsets[oy];
    }
}
