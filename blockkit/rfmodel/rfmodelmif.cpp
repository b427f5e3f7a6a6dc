/*
 * The MIF form of a rational function model: a dictionary of the host's
 * projection design, "RFunctions" and "RF_Model", a MIF object of the model
 * whose refParms points to the host's MIF projection object, and the way
 * back to an RFXform. Owns only what it hands to the caller (the object and
 * a design copy, or the new transform).
 *
 * The caller's model and object are never written: where the MIF object
 * must carry another refParms than the record (the MIF projection object on
 * the way out, nothing on the way in), a shallow copy of the record is
 * handed to the toolkit's copy instead.
 */
#include "blockkit/rfmodel/rfmodel.h"
#include "host/hostcore/kint.h"
#include "host/hostcore/kprj_mif.h"

#include <cstring>

/* The "RF_Model" design in the dictionary, after the projection design and
 * "RFunctions"; one item a line, in record order. */
// clang-format off
static Kmif_Design *modelDesignCreate(Kmif_Dictionary *dictionary, const char *projectionDesign,
                                      Kerr_ErrorReport **err)
{
    return kmif_DesignCreate(dictionary, "RF_Model", err,
                             KMIF_ENUM, "demsource", "KMOD_DEM_FILE", "KMOD_DEM_CONSTANT", (char *)0,
                             KMIF_STRING, "demfilename",
                             KMIF_STRING, "demzunits",
                             KMIF_FIXED_DOUBLE, "forSrcAffine", 6,
                             KMIF_FIXED_DOUBLE, "forDstAffine", 6,
                             KMIF_FIXED_DOUBLE, "invSrcAffine", 6,
                             KMIF_FIXED_DOUBLE, "invDstAffine", 6,
                             KMIF_DOUBLE, "z_mean",
                             KMIF_RECORD_POINTER, "RFcoeffs", "RFunctions",
                             KMIF_COUNTED_DOUBLE, "pix2obj",
                             KMIF_COUNTED_DOUBLE, "calibdata",
                             KMIF_RECORD_POINTER, "refParms", projectionDesign,
                             KMIF_END);
}
// clang-format on

extern "C" void kpho_RFXformConvertToMIFable(const RFXform *xform, void **object, Kmif_Design **design,
                                             Kerr_ErrorReport **err)
{
    KERR_CLEAR(err);
    Kerr_ErrorReport *local = nullptr;
    Kmif_Dictionary *dictionary = nullptr;
    Kprj_Projection *projection = nullptr;
    void *mifProjection = nullptr;
    Kmif_Design *projectionDesign = nullptr, *modelDesign = nullptr, *designCopy = nullptr;
    RF_Model shallow;
    int failed = 1;
    if (!object || !design) {
        KERR_RAISE(err, 2, nullptr, "Args");
        return;
    }
    *object = nullptr;
    *design = nullptr;
    if (!xform || !xform->model) return;
    shallow = *xform->model;
    dictionary = kmif_DictionaryCreate(&local);
    if (!dictionary) {
        KERR_RAISE(err, 2, local, "kmif_DictionaryCreate failed");
        goto done;
    }
    if (shallow.refParms) {
        projection = kprj_ProjectionInit(kint_GetInit(), shallow.refParms, &local);
        if (!projection) {
            KERR_RAISE(err, 2, local, "kprj_ProjectionInit failed");
            goto done;
        }
    }
    kprj_ProjectionConvertToMIFable(projection, &mifProjection, &projectionDesign, &local);
    if (local || !projectionDesign) {
        KERR_RAISE(err, 2, local, "kprj_ProjectionConvertToMIFable failed");
        goto done;
    }
    shallow.refParms = (Kprj_ProParameters *)mifProjection;
    if (!kmif_DictionaryAddDesign(dictionary, projectionDesign, &local)) {
        KERR_RAISE(err, 2, local, "kmif_DictionaryAddDesign failed");
        goto done;
    }
    if (!kpho_RationalFunctionDesignDefine(dictionary, &local) || local) {
        KERR_RAISE(err, 2, local, "kmif_DesignCreate failed");
        goto done;
    }
    modelDesign = modelDesignCreate(dictionary, kmif_DesignName(projectionDesign), &local);
    if (!modelDesign) {
        KERR_RAISE(err, 2, local, "kmif_DesignCreate failed");
        goto done;
    }
    designCopy = kmif_DesignCopy(modelDesign, &local);
    if (!designCopy) {
        KERR_RAISE(err, 2, local, "kmif_DesignCopy failed");
        goto done;
    }
    *design = designCopy;
    *object = kmif_ObjectCopy(&shallow, modelDesign, &local);
    if (!*object) {
        KERR_RAISE(err, 2, local, "kmif_ObjectCopy failed");
        goto done;
    }
    failed = 0;

done:
    if (failed) {
        kmif_DesignDestroy(designCopy);
        *design = nullptr;
    }
    kmif_DictionaryDestroy(dictionary, nullptr);
    if (mifProjection) {
        Kerr_ErrorReport *unread = nullptr;
        kmif_ObjectFree(mifProjection, projectionDesign, &unread);
        kerr_DeleteErrorReportEx(&unread);
    }
    kmif_DesignDestroy(projectionDesign);
    kprj_ProjectionFree(&projection);
}

extern "C" RFXform *kpho_RFXformConvertFromMIFable(const void *object, const Kmif_Design *design,
                                                   Kerr_ErrorReport **err)
{
    KERR_CLEAR(err);
    Kerr_ErrorReport *local = nullptr;
    RF_Model *model = nullptr;
    RFXform *xform = nullptr;
    Kprj_Projection *projection = nullptr;
    const Kmif_Design *projectionDesign = nullptr;
    const void *mifProjection = nullptr;
    RF_Model shallow;
    int32_t item;
    if (!object) return nullptr;
    if (!design) {
        KERR_RAISE(err, 2, nullptr, "NULL xFormDesign");
        return nullptr;
    }
    item = kmif_DesignItemFind(design, "refParms");
    /* A design of another size than the record cannot be an RF_Model: its
     * object is not read as one. */
    if (item < 0 || kmif_DesignObjectBytes(design) != (int32_t)sizeof(RF_Model)) {
        KERR_RAISE(err, 2, nullptr, "Cannot find refParms item");
        return nullptr;
    }
    projectionDesign = kmif_DesignItemDesign(design, item);
    memcpy(&shallow, object, sizeof shallow);
    mifProjection = shallow.refParms;
    shallow.refParms = nullptr;
    model = (RF_Model *)kmif_ObjectCopy(&shallow, design, &local);
    if (!model) {
        KERR_RAISE(err, 2, local, "kmif_ObjectCopy failed");
        return nullptr;
    }
    if (mifProjection) {
        projection = kprj_ProjectionConvertFromMIFable(mifProjection, projectionDesign, &local);
        if (local) {
            KERR_RAISE(err, 2, local, "kprj_ProjectionConvertFromMIFable failed");
            goto failed;
        }
    }
    if (projection) {
        model->refParms = kprj_ProParametersCopy(projection->parameters, nullptr, &local);
        if (!model->refParms) {
            KERR_RAISE(err, 2, local, "kprj_ProParametersCopy failed");
            goto failed;
        }
    }
    xform = kpho_RFXformGetFromRFData(model, &local);
    if (!xform) {
        KERR_RAISE(err, 2, local, "kpho_RFXformGetFromRFData failed");
        goto failed;
    }
    kprj_ProjectionFree(&projection);
    return xform;

failed:
    kprj_ProjectionFree(&projection);
    /* The copied model is freed as the MIF object it is; refParms was copied
     * by us and is freed apart. */
    {
        Kprj_ProParameters *refParms = model->refParms;
        kprj_ProParametersFree(&refParms);
        model->refParms = nullptr;
    }
    {
        Kerr_ErrorReport *unread = nullptr;
        kmif_ObjectFree(model, design, &unread);
        kerr_DeleteErrorReportEx(&unread);
    }
    return nullptr;
}
