/*
 * Projections in MIF form. The MIF object is a kmif_ObjectCopy of the
 * projection's Kprj_ProParameters under the design "Kprj_ProParameters",
 * whose items follow that packed record field by field, so the object and
 * the record share one layout. Owns nothing beyond what it hands out.
 */
#include "host/hostcore/kprj_mif.h"
#include "host/hostcore/kint.h"

#include <cstring>

/* The projection designs in a private dictionary, copied out. */
static Kmif_Design *projectionDesignCopy(Kerr_ErrorReport **err)
{
    KERR_CLEAR(err);
    Kerr_ErrorReport *local = nullptr;
    // Declared ahead of the first goto, because C++ does not let a jump to the label pass an
    // initialised declaration.
    Kmif_Design *copy = nullptr, *design = nullptr;
    Kmif_Dictionary *d = kmif_DictionaryCreate(&local);
    if (!d) goto failed;
    // Each design is made before the one whose record pointer item names it: datum, then spheroid,
    // then parameters.
    if (!kmif_DesignCreate(d, "Kprj_Datum", &local, KMIF_STRING, "datumname", KMIF_END)) goto failed;
    if (!kmif_DesignCreate(d, "Kprj_Spheroid", &local, KMIF_STRING, "sphereName", KMIF_DOUBLE, "a", KMIF_DOUBLE,
                           "eSquared", KMIF_RECORD_POINTER, "datum", "Kprj_Datum", KMIF_END))
        goto failed;
    // Items must stay in step with Kprj_ProParameters, since objects are copied and cast by
    // layout. The count is cast to int because a variadic argument is not converted to the type
    // the callee reads.
    design = kmif_DesignCreate(d, "Kprj_ProParameters", &local, KMIF_INT32, "proType", KMIF_INT32, "proNumber",
                               KMIF_STRING, "proName", KMIF_INT32, "proZone", KMIF_FIXED_DOUBLE, "proParams",
                               (int)KPRJ_PARAM_COUNT, KMIF_RECORD_POINTER, "proSpheroid", "Kprj_Spheroid", KMIF_END);
    if (!design) goto failed;
    // The dictionary is destroyed before returning, so the caller gets a copy that outlives it.
    copy = kmif_DesignCopy(design, &local);
    if (!copy) goto failed;
    kmif_DictionaryDestroy(d, nullptr);
    return copy;
failed:
    KERR_RAISE(err, 2, local, "Cannot make the projection design");
    kmif_DictionaryDestroy(d, nullptr);
    return nullptr;
}

extern "C" void kprj_ProjectionConvertToMIFable(const Kprj_Projection *projection, void **object, Kmif_Design **design,
                                                Kerr_ErrorReport **err)
{
    KERR_CLEAR(err);
    Kerr_ErrorReport *local = nullptr;
    // Cleared before the argument check, so that if one output pointer is missing the other output
    // still ends up null.
    if (object) *object = nullptr;
    if (design) *design = nullptr;
    if (!object || !design) {
        KERR_RAISE(err, 2, nullptr, "Args");
        return;
    }
    Kmif_Design *copy = projectionDesignCopy(&local);
    if (!copy) {
        KERR_RAISE(err, 2, local, "Cannot convert the projection to MIF");
        return;
    }
    // A projection without parameters is treated like a null one: no failure, the design is handed
    // out and the object stays null.
    if (projection && projection->parameters) {
        void *made = kmif_ObjectCopy(projection->parameters, copy, &local);
        if (!made) {
            // The copy has not reached *design yet, so it must be destroyed here or it would leak.
            kmif_DesignDestroy(copy);
            KERR_RAISE(err, 2, local, "Cannot convert the projection to MIF");
            return;
        }
        *object = made;
    }
    *design = copy;
}

extern "C" Kprj_Projection *kprj_ProjectionConvertFromMIFable(const void *object, const Kmif_Design *design,
                                                              Kerr_ErrorReport **err)
{
    KERR_CLEAR(err);
    Kerr_ErrorReport *local = nullptr;
    // Tested before the design, so a null object is accepted even with a null design.
    if (!object) return nullptr;
    // The null tests must come before strcmp. Name and byte size must both match before the object
    // is cast to the record below.
    if (!design || !kmif_DesignName(design) || strcmp(kmif_DesignName(design), "Kprj_ProParameters") != 0 ||
        kmif_DesignObjectBytes(design) != (int32_t)sizeof(Kprj_ProParameters)) {
        KERR_RAISE(err, 2, nullptr, "The MIF object is not of the projection design");
        return nullptr;
    }
    Kprj_Projection *projection = kprj_ProjectionInit(kint_GetInit(), (const Kprj_ProParameters *)object, &local);
    if (!projection) KERR_RAISE(err, 2, local, "Cannot prepare the projection of the MIF object");
    return projection;
}
