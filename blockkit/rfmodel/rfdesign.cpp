/*
 * The MIF design "RFunctions", which describes the RFunctions record to the
 * toolkit so that rational functions can be stored as MIF objects (alone or
 * inside the rational function model's design, which points to them by
 * this name). Owns no records: the design belongs to the dictionary it is
 * created in.
 *
 * The items follow the record field by field, so the design's offsets are
 * the record's offsets under 4-byte packing; a coefficient array is one
 * counted item (count, then the values). This file must never list an item
 * out of record order or under another name: stored files name the items.
 */
#include "blockkit/rfmodel/rfunctions.h"

extern "C" Kmif_Design *kpho_RationalFunctionDesignDefine(Kmif_Dictionary *dictionary, Kerr_ErrorReport **err)
{
    KERR_CLEAR(err);
    Kerr_ErrorReport *lerr = nullptr;
    Kmif_Design *design = kmif_DesignCreate(
        dictionary, "RFunctions", &lerr,
        KMIF_ENUM, "ForwardTransform", "FALSE", "TRUE", (char *)0,
        KMIF_FIXED_DOUBLE, "Scales", 5,
        KMIF_FIXED_DOUBLE, "Offsets", 5,
        KMIF_ENUM, "UseNormalization", "FALSE", "TRUE", (char *)0,
        KMIF_INT32, "SampleOrder",
        KMIF_INT32, "RowOrder",
        KMIF_COUNTED_DOUBLE, "SampleNumerator",
        KMIF_COUNTED_DOUBLE, "SampleDenominator",
        KMIF_COUNTED_DOUBLE, "RowNumerator",
        KMIF_COUNTED_DOUBLE, "RowDenominator",
        KMIF_ENUM, "SameForwardDenominator", "FALSE", "TRUE", (char *)0,
        KMIF_INT32, "MapxOrder",
        KMIF_INT32, "MapyOrder",
        KMIF_COUNTED_DOUBLE, "xNumerator",
        KMIF_COUNTED_DOUBLE, "xDenominator",
        KMIF_COUNTED_DOUBLE, "yNumerator",
        KMIF_COUNTED_DOUBLE, "yDenominator",
        KMIF_ENUM, "SameInverseDenominator", "FALSE", "TRUE", (char *)0,
        KMIF_ENUM, "validForward", "FALSE", "TRUE", (char *)0,
        KMIF_ENUM, "validInverse", "FALSE", "TRUE", (char *)0,
        KMIF_END);
    /* The toolkit's answer is handed back even with a report, as callers of
     * this definer expect. */
    if (lerr) KERR_RAISE(err, 2, lerr, "DefineObject failed");
    return design;
}
