/*
 * Model dispatch: forwards the host's kblk_ model requests to the entry of
 * the plug-in that made the model, builds a model's transform and exterior
 * parameters, and lets the plug-ins edit the sub-transforms of a transform.
 *
 * Owns no record beyond the results it hands to the caller (ExternalParms,
 * editor arrays, transforms). Never reports on behalf of a plug-in: failures
 * inside an entry are the plug-in's to show. A null handle, or a handle
 * whose plug-in made no model, forwards nothing and gives 0.
 *
 * Transforms follow the host's ownership rule: kxfr_XFormDataSet takes the
 * arrays it is given (a model's fresh arrays are adopted, arrays lent by a
 * live transform are copied), and kxfr_XFormDataGet only lends; so nothing
 * here ever frees a name or data array.
 */
#include "blockkit/core/dispatch.h"
#include "blockkit/core/internal.h"
#include "host/hostcore/kmsc.h"

#include <cstring>

/* The interface of a handle whose plug-in made a model, else null. */
static BlockModelInterface *modelInterface(BlockModelHandle *handle)
{
    // Finding an interface is only half of the test: each forwarder still checks its own entry,
    // because an interface may leave an entry null. Forwarders read handle->ModelInfo only after
    // this has returned non-null, so a null handle is never dereferenced.
    return handle && handle->Interface ? handle->Interface : nullptr;
}

// Forwards a request whose answer is not wanted. The result is 0 whether the entry ran or is
// absent, and *err is only cleared, never filled. A caller that must know the outcome needs
// another channel: kpho_BlockSystemSolve reads RunFailure from the Warpinfo after
// kblk_RunTriangulation.
#define FORWARD_ACTION(op, entry)                                        \
    extern "C" int32_t op(BlockModelHandle *handle, Kerr_ErrorReport **err) \
    {                                                                    \
        KERR_CLEAR(err);                                                 \
        BlockModelInterface *bmi = modelInterface(handle);               \
        if (!bmi || !bmi->entry) return 0;                               \
        bmi->entry(handle->ModelInfo);                                   \
        return 0;                                                        \
    }
// Forwards a request whose answer matters and passes it through unchanged. A plug-in without the
// entry answers 0, so a missing "supports" or "needs" entry reads the same as a plain no.
#define FORWARD_QUERY(op, entry)                                         \
    extern "C" int32_t op(BlockModelHandle *handle, Kerr_ErrorReport **err) \
    {                                                                    \
        KERR_CLEAR(err);                                                 \
        BlockModelInterface *bmi = modelInterface(handle);               \
        if (!bmi || !bmi->entry) return 0;                               \
        return bmi->entry(handle->ModelInfo);                            \
    }

// Each line expands to a complete extern "C" function: the first name is the function the host
// calls, the second the interface member it reaches. The choice of macro decides whether the
// entry's answer gets back to the caller, so moving a request between the two kinds changes its
// result.
FORWARD_ACTION(kblk_ModelPropertiesDisplay, ModelPropertiesDisplay)
FORWARD_ACTION(kblk_TriPropertiesDisplay, TriPropertiesDisplay)
FORWARD_ACTION(kblk_BlockPropertiesDisplay, BlockPropertiesDisplay)
FORWARD_ACTION(kblk_ComputeAutoTie, ComputeAutoTie)
FORWARD_ACTION(kblk_RunTriangulation, RunTriangulation)
FORWARD_ACTION(kblk_ModelPropertiesRemove, ModelPropertiesRemove)
FORWARD_ACTION(kblk_ModelReset, ModelReset)
FORWARD_ACTION(kblk_ModelElevationUpdate, ModelElevationUpdate)
FORWARD_QUERY(kblk_ModelErrorDisplay, ModelErrorDisplay)
FORWARD_QUERY(kblk_ModelErrorRemove, ModelErrorRemove)
FORWARD_QUERY(kblk_ModelSupportsAutoCompute, ModelSupportsAutoCompute)
FORWARD_QUERY(kblk_ModelSupportsForwardPredict, ModelSupportsForwardPredict)
FORWARD_QUERY(kblk_ModelSupportsReversePredict, ModelSupportsReversePredict)
FORWARD_QUERY(kblk_ModelIsInvertable, ModelIsInvertable)
FORWARD_QUERY(kblk_ModelSupportsGCPs, ModelSupportsGCPs)
FORWARD_QUERY(kblk_ModelNeedsElevation, ModelNeedsElevation)
FORWARD_QUERY(kblk_ModelNeedsReferenceProjection, ModelNeedsReferenceProjection)
FORWARD_QUERY(kblk_ModelIsFileBased, ModelIsFileBased)
#undef FORWARD_ACTION
#undef FORWARD_QUERY

extern "C" int32_t kblk_ModelSolutionDelete(BlockModelHandle *handle, int32_t imageIndex, Kerr_ErrorReport **err)
{
    KERR_CLEAR(err);
    BlockModelInterface *bmi = modelInterface(handle);
    if (!bmi || !bmi->ModelSolutionDelete) return 0;
    // The entry needs the image index as well as ModelInfo, which the macros cannot pass. The
    // index is handed on unchecked, so judging its range is left to the entry.
    bmi->ModelSolutionDelete(handle->ModelInfo, imageIndex);
    return 0;
}

// There is no error argument and the result is 0 on both paths, so a caller cannot learn from this
// call whether the values were taken. The affine and exterior arrays go through as bare pointers,
// with their lengths agreed between caller and plug-in.
extern "C" int32_t kblk_ModelExternalAssignParms(BlockModelHandle *handle, int32_t rotationType, int32_t directionType,
                                                 double averageFlyHeight, double focal0, double xp0, double yp0,
                                                 double focal1, double xp1, double yp1, const char *imageName0,
                                                 int32_t affineIsPixelToFilm0, const double *affine0,
                                                 const double *exterior0, const char *imageName1,
                                                 int32_t affineIsPixelToFilm1, const double *affine1,
                                                 const double *exterior1, int32_t flyHeightValid)
{
    BlockModelInterface *bmi = modelInterface(handle);
    if (!bmi || !bmi->ModelExternalAssignParms) return 0;
    bmi->ModelExternalAssignParms(handle->ModelInfo, rotationType, directionType, averageFlyHeight, focal0, xp0, yp0,
                                  focal1, xp1, yp1, imageName0, affineIsPixelToFilm0, affine0, exterior0, imageName1,
                                  affineIsPixelToFilm1, affine1, exterior1, flyHeightValid);
    return 0;
}

extern "C" int32_t kblk_FileToObject(BlockModelHandle *handle, int32_t imageA, int32_t imageB, int32_t n,
                                     const double *pixelsA, const double *pixelsB, double *ground, int32_t toMap)
{
    BlockModelInterface *bmi = modelInterface(handle);
    if (!bmi || !bmi->FileToObject) return 0;
    // Without this entry the function gives 0 and leaves `ground` untouched, so a caller must test
    // the result or preset the output. The same holds for the other conversions and matrix
    // requests below.
    return bmi->FileToObject(handle->ModelInfo, imageA, imageB, n, pixelsA, pixelsB, ground, toMap);
}

extern "C" int32_t kblk_FileAndZToObjectXY(BlockModelHandle *handle, int32_t image, int32_t n, const double *pixels,
                                           double *z, double *groundXY, int32_t toMap)
{
    BlockModelInterface *bmi = modelInterface(handle);
    if (!bmi || !bmi->FileAndZToObjectXY) return 0;
    // `z` is not const, so the entry may change the elevation it was given. pixelThroughGround
    // therefore passes a copy and takes it back only on a non-zero answer: starting from z = 120,
    // an answer of 0 leaves 120 in use for the next step.
    return bmi->FileAndZToObjectXY(handle->ModelInfo, image, n, pixels, z, groundXY, toMap);
}

extern "C" int32_t kblk_ObjectToFile(BlockModelHandle *handle, int32_t image, int32_t n, double *groundXYZ,
                                     double *pixels, int32_t toMap)
{
    BlockModelInterface *bmi = modelInterface(handle);
    if (!bmi || !bmi->ObjectToFile) return 0;
    // `groundXYZ` is writable for the entry too; a caller that needs its ground points afterwards
    // should not count on them being unchanged.
    return bmi->ObjectToFile(handle->ModelInfo, image, n, groundXYZ, pixels, toMap);
}

extern "C" int32_t kblk_ModelAuxInfoUpdate(BlockModelHandle *handle)
{
    BlockModelInterface *bmi = modelInterface(handle);
    if (!bmi || !bmi->ModelAuxInfoUpdate) return 0;
    return bmi->ModelAuxInfoUpdate(handle->ModelInfo);
}

extern "C" int32_t kblk_PairOpenGLModelViewMatrixGet(BlockModelHandle *handle, int32_t left, int32_t right,
                                                     double *leftMatrix16, double *rightMatrix16)
{
    BlockModelInterface *bmi = modelInterface(handle);
    if (!bmi || !bmi->PairOpenGLModelViewMatrixGet) return 0;
    return bmi->PairOpenGLModelViewMatrixGet(handle->ModelInfo, left, right, leftMatrix16, rightMatrix16);
}

extern "C" int32_t kblk_PairEpipolarMatrixGet(BlockModelHandle *handle, int32_t left, int32_t right, double *out10)
{
    BlockModelInterface *bmi = modelInterface(handle);
    if (!bmi || !bmi->PairEpipolarMatrixGet) return 0;
    return bmi->PairEpipolarMatrixGet(handle->ModelInfo, left, right, out10);
}

extern "C" int32_t kblk_MeanElevationGet(BlockModelHandle *handle, int32_t image, double *elevation)
{
    BlockModelInterface *bmi = modelInterface(handle);
    if (!bmi || !bmi->MeanElevationGet) return 0;
    // An answer of 0 means that no elevation is known. kpho_EstimatePairTiePoints then counts that
    // image as 0, so means of 100 and "unknown" start its search at (100 + 0) * 0.5 = 50.
    return bmi->MeanElevationGet(handle->ModelInfo, image, elevation);
}

extern "C" int32_t kblk_EstimateFrameCenter(BlockModelHandle *handle, int32_t image, double a, double b,
                                            double *center3, int32_t useInitialValues)
{
    BlockModelInterface *bmi = modelInterface(handle);
    if (!bmi || !bmi->EstimateFrameCenter) return 0;
    return bmi->EstimateFrameCenter(handle->ModelInfo, image, a, b, center3, useInitialValues);
}

extern "C" KBLK_INTERNAL int32_t kblk_ExternalSetup(BlockModelHandle *handle, ExternalSetupData *setup)
{
    BlockModelInterface *bmi = modelInterface(handle);
    if (!bmi || !bmi->ExternalSetup) return 0;
    // kpho_BlockInit calls this after the block's records are shared with the Warpinfo, so units,
    // projection and image list are already in place there when the entry runs.
    return bmi->ExternalSetup(handle->ModelInfo, setup);
}

extern "C" KBLK_INTERNAL int32_t kblk_ExternalFrameAdd(BlockModelHandle *handle, ExternalFrameData *frame, int32_t imageId)
{
    BlockModelInterface *bmi = modelInterface(handle);
    if (!bmi || !bmi->ExternalFrameAdd) return 0;
    // kpho_BlockImageAdd ignores this result and copies ImageCount from the Warpinfo afterwards.
    // An entry that adds an image must therefore update the Warpinfo's count, or the block will
    // not see the new image.
    return bmi->ExternalFrameAdd(handle->ModelInfo, frame, imageId);
}

extern "C" int32_t kblk_ModelErrorDisplayAndRemoveExist(BlockModelHandle *handle, Kerr_ErrorReport **err)
{
    KERR_CLEAR(err);
    BlockModelInterface *bmi = modelInterface(handle);
    // Only tests that both entries are present and calls neither; a plug-in with just one of them
    // gives 0.
    return bmi && bmi->ModelErrorDisplay && bmi->ModelErrorRemove ? 1 : 0;
}

extern "C" Kxfr_XForm *kblk_ModelXFormGet(BlockModelHandle *handle, int32_t imageIndex, Kerr_ErrorReport **err)
{
    KERR_CLEAR(err);
    Kerr_ErrorReport *lerr = nullptr;
    BlockModelInterface *bmi = modelInterface(handle);
    if (!bmi || !bmi->ModelXFormGet) return nullptr;
    char **names = nullptr;
    void **transforms = nullptr;
    int32_t count = bmi->ModelXFormGet(handle->ModelInfo, imageIndex, &names, &transforms);
    // The transforms array alone decides whether there is a transform. Null without a report means
    // that the plug-in gave none, while null with a severity 2 report means that building it
    // failed.
    if (!transforms) return nullptr;
    Kxfr_XForm *xform = kxfr_XFormDataSet(0, count, names, transforms, &lerr);
    if (lerr) {
        KERR_RAISE(err, 2, lerr, "Error setting xform");
        return nullptr;
    }
    return xform;
}

extern "C" ExternalParms *kblk_ModelExternalGet(BlockModelHandle *handle, int32_t imageIndex, Kerr_ErrorReport **err)
{
    KERR_CLEAR(err);
    BlockModelInterface *bmi = modelInterface(handle);
    double *values = nullptr;
    int32_t count = 0;
    if (bmi && bmi->ModelExternalGet) bmi->ModelExternalGet(handle->ModelInfo, imageIndex, &values, &count);
    // An absent entry leaves the count at 0 and `values` null, so it ends here together with a
    // plug-in that ran but found nothing. An array may come with a count of 0, hence the free; it
    // has to be from the toolkit heap.
    if (count < 1) {
        kmsc_HeapFree(values); /* nothing to hand over: do not leak what a plug-in left */
        KERR_RAISE(err, 1, nullptr, "Could not get external parameters for index %d", (int)imageIndex);
        return nullptr;
    }
    ExternalParms *parms = (ExternalParms *)kmsc_HeapMalloc(sizeof *parms);
    if (!parms) {
        kmsc_HeapFree(values);
        KERR_RAISE(err, 2, nullptr, "Out of memory for external parameters");
        return nullptr;
    }
    parms->Count = count;
    // The plug-in's array is handed over, not copied: from here it belongs to the returned record,
    // and the plug-in must not free or reuse it.
    parms->Values = values;
    return parms;
}

// Asks every registered interface, since a transform comes without a model handle. The result runs
// parallel to the sub-transforms and is the caller's to free; null means that none is editable,
// or, with a report in *err, that the search failed.
extern "C" void **kblk_XFormIsEditable(Kxfr_XForm *transform, Kerr_ErrorReport **err)
{
    KERR_CLEAR(err);
    Kerr_ErrorReport *lerr = nullptr;
    int32_t count = 0;
    char **names = nullptr;
    void **datas = nullptr;
    void **editors = nullptr;

    kxfr_XFormDataGet(transform, &count, &names, &datas, &lerr);
    if (lerr) {
        KERR_RAISE(err, 2, lerr, "Error getting xform data");
        return nullptr;
    }
    /* the arrays are on loan from the caller's transform: read, never freed */
    const InterfaceRegistry *reg = kblk_InterfaceRegistryGet();
    if (reg->Interfaces) {
        for (int32_t i = 0; i < count; i++) {
            // The first interface to claim a sub-transform gets it, so registry order settles a
            // double claim. With three sub-transforms of which only the second is claimed, by
            // Interfaces[1], the result is {null, Interfaces[1], null}.
            for (int32_t k = 0; k < reg->FileCount; k++) {
                BlockModelInterface *bmi = reg->Interfaces[k];
                if (!bmi || !bmi->XFormIsEditable) continue;
                if (!bmi->XFormIsEditable(names[i], datas[i])) continue;
                // The list is made at the first claim only, which keeps a null result meaning
                // "nothing to edit".
                if (!editors) {
                    editors = (void **)kmsc_HeapMalloc(sizeof(void *) * (size_t)count);
                    if (!editors) {
                        KERR_RAISE(err, 2, nullptr, "Out of memory for the editor list");
                        goto done;
                    }
                    // Unclaimed slots must be null, because kblk_XFormEdit takes any other value
                    // for an interface and calls through it.
                    memset(editors, 0, sizeof(void *) * (size_t)count);
                }
                editors[i] = bmi;
                break;
            }
        }
    }
done:
    return editors;
}

// Edits a copy, so the caller's transform stays as it was. `editors` must come from
// kblk_XFormIsEditable for this same transform: it is indexed by the copy's sub-transform count
// with no length of its own. It remains the caller's.
extern "C" Kxfr_XForm *kblk_XFormEdit(Kxfr_XForm *transform, void **editors, Kerr_ErrorReport **err)
{
    KERR_CLEAR(err);
    Kerr_ErrorReport *lerr = nullptr;
    int32_t count = 0;
    char **names = nullptr;
    void **datas = nullptr;
    Kxfr_XForm *result = nullptr;

    Kxfr_XForm *copy = kxfr_XFormCopy(transform, 0, &lerr);
    if (lerr) {
        KERR_RAISE(err, 2, lerr, "Error copying xform");
        return nullptr;
    }
    // With nothing to edit, the copy itself is the result, so the caller gets a new transform to
    // own here as well.
    if (!editors) return copy;
    kxfr_XFormDataGet(copy, &count, &names, &datas, &lerr);
    if (lerr) {
        KERR_RAISE(err, 2, lerr, "Error getting xform data");
        kxfr_XFormFree(&copy, nullptr);
        return nullptr;
    }
    /* The plug-ins edit the copy's own data in place, through the lent data
     * array, so a replaced data pointer stays the copy's to free. */
    for (int32_t i = 0; i < count; i++) {
        // A null slot, or an interface that recognises the data but has no XFormEdit, leaves that
        // sub-transform's data to go into the result unedited.
        BlockModelInterface *bmi = (BlockModelInterface *)editors[i];
        if (bmi && bmi->XFormEdit) bmi->XFormEdit(names[i], &datas[i]);
    }
    /* Built from the copy's lent arrays: the result holds copies of its own. */
    result = kxfr_XFormDataSet(0, count, names, datas, &lerr);
    // No early return here: the copy has to be freed whether or not the result could be built.
    if (lerr) KERR_RAISE(err, 2, lerr, "Error setting xform");
    // Must follow kxfr_XFormDataSet, because `names` and `datas` belong to the copy and end with
    // it.
    kxfr_XFormFree(&copy, &lerr);
    // A failure to free the copy is dropped, not reported, since the result no longer depends on
    // the copy.
    kerr_DeleteErrorReportEx(&lerr);
    return result;
}
