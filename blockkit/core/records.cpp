/*
 * The block records: creating and freeing a BlockData with its Warpinfo,
 * images and reference points, adding and removing points and measurements,
 * the images' point-id lists and the frame getters.
 *
 * Owns the layout decisions of records.h. A BlockData owns everything its
 * fields point to; the Warpinfo only borrows the BlockData's shared pointers
 * (title, projection, units, tie parameters, point and image lists), so they
 * are cleared in the Warpinfo before it is deleted and never freed twice.
 * Never frees a plug-in's FrameInfo itself: the plug-in does that through
 * ModelSolutionDelete while the image is still listed.
 */
#include "blockkit/core/records.h"
#include "blockkit/core/dispatch.h"
#include "blockkit/core/internal.h"
#include "host/hostcore/kfio.h"
#include "host/hostcore/kmsc.h"
#include "host/hostcore/kstr.h"
#include "host/scriptui/koml_busymeter.h"

#include <cstring>

/* The record at item `index` of a pointer list, or null past its end. */
static void *listItem(Kdlm_List *list, int32_t index, Kerr_ErrorReport **err)
{
    // The lists of this module hold pointers, so the address found is that of a slot and is
    // followed once to reach the record. A slot may itself hold null, which callers cannot tell
    // from an index past the end.
    void **addr = (void **)kdlm_GetAddr(list, index, err);
    return addr ? *addr : nullptr;
}

// Frees the measurement's own memory only. The viewer's selector, the slot in the point's list and
// the entry in the image's id list are left to the caller, which must still read SelectorId and
// ImageIDNumber before calling this.
static void freeImagePoint(ImagePoint *m)
{
    if (!m) return;
    kmsc_HeapFree(m->ViewerData);
    kmsc_HeapFree(m);
}

/* A reference point with its measurements, description and viewer data. */
static void freeGroundPoint(GroundPoint *p)
{
    if (!p) return;
    // The count comes from the list itself and not from ImagePointCount, so the loop covers what
    // the list really holds.
    int32_t n = kdlm_Count(p->ImagePoints);
    for (int32_t i = 0; i < n; i++) freeImagePoint((ImagePoint *)listItem(p->ImagePoints, i, nullptr));
    kdlm_FreeList(p->ImagePoints, nullptr);
    kmsc_HeapFree(p->Description.string);
    kmsc_HeapFree(p->ViewerData);
    kmsc_HeapFree(p);
}

// Frees the points and then the list, but clears no pointer: a caller that keeps a field with this
// address must null it afterwards. Selectors in the viewer are not destroyed on this path.
static void freeGroundPointList(Kdlm_List *points)
{
    int32_t n = kdlm_Count(points);
    for (int32_t i = 0; i < n; i++) freeGroundPoint((GroundPoint *)listItem(points, i, nullptr));
    kdlm_FreeList(points, nullptr);
}

// The record is not zeroed here, unlike the other records created in this module, so a field added
// to Autotie_Parameters needs its own default below.
extern "C" Autotie_Parameters *kpho_BlockInitTiePar(Kerr_ErrorReport **err)
{
    KERR_CLEAR(err);
    Autotie_Parameters *t = (Autotie_Parameters *)kmsc_HeapMalloc(sizeof *t);
    if (!t) {
        KERR_RAISE(err, 2, nullptr, "kmsc_New failed.");
        return nullptr;
    }
    t->ImageUsage = 0;
    t->InitType = 0;
    t->KeepPointsFlag = 0;
    t->ImageLayerNumber = 1;
    t->SearchSize = 21;
    t->CorrelationSize = 7;
    t->LeastSquareSize = 21;
    t->TotalTiePoints = 25;
    t->PointDensity = 100;
    t->ExteriorAccuracy = 10;
    t->CoefficientLimit = 0.85;
    t->TieUsage = 0;
    return t;
}

// Returns null when memory runs out and raises no report, so the caller has to test the result.
// The record starts zeroed, which lets kpho_WarpinfoDelete take it at any stage of filling.
extern "C" Warpinfo *kpho_WarpinfoCreate(Kerr_ErrorReport **err)
{
    KERR_CLEAR(err);
    Warpinfo *w = (Warpinfo *)kmsc_HeapMalloc(sizeof *w);
    if (w) memset(w, 0, sizeof *w);
    return w;
}

// Frees what the Warpinfo owns and also removes the report file from disk. Model name, units,
// projection, tie parameters and image list are left alone because they belong to the block.
extern "C" void kpho_WarpinfoDelete(Warpinfo *w, Kerr_ErrorReport **err)
{
    KERR_CLEAR(err);
    if (!w) return;
    Kerr_ErrorReport *lerr = nullptr;
    if (w->Reportfile) {
        if (kfio_FileExists(w->Reportfile, &lerr)) kfio_FileUnlink(w->Reportfile, &lerr);
        // A failed check or unlink is dropped, so a report file that cannot be deleted does not
        // stop the rest of the clean-up.
        kerr_DeleteErrorReportEx(&lerr);
        kmsc_HeapFree(w->Reportfile);
    }
    if (w->Meter) koml_FrameBusyMeterDestroy(w->Meter);
    kerr_DeleteErrorReportEx(&w->RunFailure);
    // A points list still set here is taken as the Warpinfo's own. An owner that shares its list
    // must null this field first, as kpho_BlockDataFree does, or the points would be freed twice.
    if (w->GroundPoints) freeGroundPointList(w->GroundPoints);
    kmsc_HeapFree(w->ElevationFile);
    kmsc_HeapFree(w->ElevationUnits);
    kmsc_HeapFree(w);
}

// Builds the block in steps and, when one fails, hands the partly built record to
// kpho_BlockDataFree. The caller gets either a complete block or null with a report.
extern "C" BlockData *kpho_BlockDataCreate(Kerr_ErrorReport **err)
{
    KERR_CLEAR(err);
    Kerr_ErrorReport *lerr = nullptr;
    BlockData *b = (BlockData *)kmsc_HeapMalloc(sizeof *b);
    if (!b) {
        KERR_RAISE(err, 2, nullptr, "kmsc_New failed.");
        return nullptr;
    }
    // Zeroing comes before the first step that can fail, since the clean-up at the failed label
    // reads every pointer to decide what to free.
    memset(b, 0, sizeof *b);
    b->StdX = b->StdY = b->StdZ = 10.0;
    b->ConstantElevation = 0.0;
    b->TieParameters = kpho_BlockInitTiePar(&lerr);
    if (lerr) {
        KERR_RAISE(err, 2, lerr, "kpho_BlockInitTiePar failed.");
        goto failed;
    }
    b->GroundPoints = kdlm_InitList(sizeof(void *), 100, &lerr);
    if (lerr) {
        KERR_RAISE(err, 2, lerr, "kdlm_InitList failed.");
        goto failed;
    }
    b->Images = kdlm_InitList(sizeof(void *), 10, &lerr);
    if (lerr) {
        KERR_RAISE(err, 2, lerr, "kdlm_InitList failed.");
        goto failed;
    }
    // No report is asked for because kpho_WarpinfoCreate raises none; the null result is the only
    // sign of failure.
    b->Warpinfo = kpho_WarpinfoCreate(nullptr);
    if (!b->Warpinfo) {
        KERR_RAISE(err, 2, nullptr, "kmsc_New failed.");
        goto failed;
    }
    b->Warpinfo->Owner = b;
    return b;

failed:
    // Passing err here would clear the report just raised for the caller, so the clean-up gets
    // null.
    kpho_BlockDataFree(b, nullptr);
    return nullptr;
}

// The order matters: shared strings and points go first, then the images while the model can still
// release their solutions, then the Warpinfo, then the model, and the block last.
extern "C" void kpho_BlockDataFree(BlockData *b, Kerr_ErrorReport **err)
{
    KERR_CLEAR(err);
    if (!b) return;
    // Null when kpho_BlockDataCreate failed before its last step, hence the tests of w below.
    Warpinfo *w = b->Warpinfo;

    kmsc_HeapFree(b->FileName);
    kmsc_HeapFree(b->Modelname);
    kmsc_HeapFree(b->HorizontalUnits);
    kmsc_HeapFree(b->VerticalUnits);
    kmsc_HeapFree(b->AngularUnits);
    kprj_MapInfoFree(&b->MapInfo);
    kprj_ProParametersFree(&b->ProParameters); /* with its name, spheroid and datum */
    kmsc_HeapFree(b->TieParameters);
    if (w) {
        w->Modelname = nullptr;
        w->RefUnits = w->RefZunits = w->AngUnits = nullptr;
        w->ProParameters = nullptr;
        w->TieParameters = nullptr;
        w->Owner = nullptr;
    }
    kmsc_HeapFree(b->HorizontalReferFile);
    kmsc_HeapFree(b->VerticalReferFile);
    kmsc_HeapFree(b->VerticalReferUnits);

    freeGroundPointList(b->GroundPoints);
    // Only a shared list is detached. If the Warpinfo holds a different points list, the pointer
    // stays and kpho_WarpinfoDelete frees that list.
    if (w && w->GroundPoints == b->GroundPoints) w->GroundPoints = nullptr;
    b->GroundPoints = nullptr;

    /* Images last to first; the plug-in frees each FrameInfo while the image
     * is still in the list. */
    for (int32_t i = kdlm_Count(b->Images) - 1; i >= 0; i--) {
        // The list is not shortened inside this loop, so i remains the image's position for the
        // plug-in call below.
        Image_data *im = (Image_data *)listItem(b->Images, i, nullptr);
        if (!im) continue;
        /* cleared as freed: the plug-in still sees the record in the next step */
        kmsc_HeapFree(im->ImageName.string);
        im->ImageName.string = nullptr;
        im->ImageName.count = 0;
        kmsc_HeapFree(im->Description.string);
        im->Description.string = nullptr;
        im->Description.count = 0;
        kmsc_HeapFree(im->PointIDList.ids);
        im->PointIDList.ids = nullptr;
        im->PointIDList.count = 0;
        // The plug-in is given the position in the list, not the image's id. The record itself
        // must be freed after this call, as the solution hangs on it.
        if (b->Model) kblk_ModelSolutionDelete(b->Model, i, nullptr);
        kmsc_HeapFree(im);
    }
    kdlm_FreeList(b->Images, nullptr);
    if (w && w->ImageList == b->Images) w->ImageList = nullptr;
    b->Images = nullptr;

    /* the model outlives the Warpinfo it was made on: it must not reach it */
    if (b->Model && b->Model->Warpinfo == w) b->Model->Warpinfo = nullptr;
    kpho_WarpinfoDelete(w, nullptr);
    b->Warpinfo = nullptr;
    // Calls kblk_ModelDestroy directly and not kpho_BlockModelInfoFree, because the Warpinfo that
    // function would reset is already gone.
    kblk_ModelDestroy(b->Model);
    kmsc_HeapFree(b);
}

extern "C" void kpho_BlockDataAllowRelativeImageFilePaths(BlockData *b, int32_t flag)
{
    if (b) b->RelativeImagePaths = flag;
}

extern "C" void kpho_BlockDataAllowDeferredImageOnlineStatusChecking(BlockData *b, int32_t flag)
{
    if (b) b->DeferredImageCheck = flag;
}

// The handle stays the block's property and is destroyed with it. Null means no block or no model.
extern "C" BlockModelHandle *kpho_BlockModelInfoGet(BlockData *b, Kerr_ErrorReport **err)
{
    KERR_CLEAR(err);
    return b ? b->Model : nullptr;
}

// Drops the model's pointers and tie-point arrays without freeing them, but deletes the run's
// failure report, which the Warpinfo owns. The counts go to zero with the arrays so that no loop
// runs over a null array.
extern "C" void kblk_WarpinfoModelForget(Warpinfo *w)
{
    if (!w) return;
    w->ModelInfo = nullptr;
    w->AutoTiePts = 0;
    w->AutoTieCoords = nullptr;
    w->UniqueTiePts = 0;
    w->UniqueTieIndex = nullptr;
    kerr_DeleteErrorReportEx(&w->RunFailure);
}

// The block's own Model field is not touched here. A caller that frees the model of a living block
// must null that field, or kpho_BlockDataFree would destroy the handle again.
extern "C" void kpho_BlockModelInfoFree(BlockModelHandle *handle, Kerr_ErrorReport **err)
{
    KERR_CLEAR(err);
    if (!handle) return;
    /* the tie-point results in the block's Warpinfo are the model's arrays */
    kblk_WarpinfoModelForget(handle->Warpinfo);
    kblk_ModelDestroy(handle);
}

extern "C" GroundPoint *kpho_RefPointCreate(Kerr_ErrorReport **err)
{
    KERR_CLEAR(err);
    GroundPoint *p = (GroundPoint *)kmsc_HeapMalloc(sizeof *p);
    if (!p) return nullptr;
    memset(p, 0, sizeof *p);
    p->ImagePoints = kdlm_InitList(sizeof(void *), 2, nullptr);
    // The list call was given no report parameter, so the null list is what shows the failure. The
    // caller gets null without a report.
    if (!p->ImagePoints) {
        kmsc_HeapFree(p);
        return nullptr;
    }
    p->PointType = GCP_NONE;
    p->PointUsage = GCP_TIE;
    p->PointUsed = TRUE;
    p->color[0] = 0.0f;
    p->color[1] = 1.0f;
    p->color[2] = 0.0f;
    p->StandardDeviationX = p->StandardDeviationY = p->StandardDeviationZ = 10.0f;
    return p;
}

// On success the block owns the point and frees it; on a report the point is still the caller's.
// Measurements already attached to the point are not entered in the images' id lists here, which
// is the work of kpho_ImgPointAddToBlock.
extern "C" void kpho_RefPointAddToBlock(BlockData *b, GroundPoint *point, Kerr_ErrorReport **err)
{
    KERR_CLEAR(err);
    if (!b || !point) return;
    Kerr_ErrorReport *lerr = nullptr;
    kdlm_Add(b->GroundPoints, &point, &lerr);
    if (lerr) {
        KERR_RAISE(err, 2, lerr, "kdlm_Add failed.");
        return;
    }
    // PointCount limits the indices accepted by the add and remove functions, so it must follow
    // each change of the list.
    b->PointCount++;
}

// ImageIDNumber is zero in the new record and must be set before kpho_ImgPointAddToBlock, which
// uses it to find the image.
extern "C" ImagePoint *kpho_ImgPointCreate(Kerr_ErrorReport **err)
{
    KERR_CLEAR(err);
    ImagePoint *m = (ImagePoint *)kmsc_HeapMalloc(sizeof *m);
    if (!m) return nullptr;
    memset(m, 0, sizeof *m);
    m->color[1] = 1.0f;
    return m;
}

/* The first image (index order) with that id, or null. */
static Image_data *imageWithId(BlockData *b, int32_t id)
{
    int32_t n = kdlm_Count(b->Images);
    for (int32_t i = 0; i < n; i++) {
        Image_data *im = (Image_data *)listItem(b->Images, i, nullptr);
        if (im && im->id == id) return im;
    }
    return nullptr;
}

// An id of 0 means no selector, and without a viewer nothing is done. The viewer's report is
// discarded so that a removal always runs to its end. The id is not reset here.
static void destroySelector(Kvue_Connection *viewer, int32_t *selector)
{
    if (*selector && viewer) {
        Kerr_ErrorReport *lerr = nullptr;
        kvue_SelectorDestroy(viewer, *selector, &lerr);
        kerr_DeleteErrorReportEx(&lerr);
    }
}

extern "C" void kpho_RefPointRemoveFromBlock(BlockData *b, Kvue_Connection *viewer, int32_t index, Kerr_ErrorReport **err)
{
    KERR_CLEAR(err);
    if (!b || index < 0 || index >= b->PointCount) return;
    GroundPoint *p = (GroundPoint *)listItem(b->GroundPoints, index, nullptr);
    if (!p) return; /* PointCount ran ahead of the list */
    kdlm_Delete(b->GroundPoints, index, nullptr);
    b->PointCount--;

    for (int32_t i = kdlm_Count(p->ImagePoints) - 1; i >= 0; i--) {
        ImagePoint *m = (ImagePoint *)listItem(p->ImagePoints, i, nullptr);
        if (!m) continue;
        destroySelector(viewer, &m->SelectorId);
        Image_data *im = imageWithId(b, m->ImageIDNumber);
        // One id entry is removed per measurement. If point 7 was measured twice in an image, its
        // list holds 7 twice and two passes of this loop take both out.
        if (im) kpho_DeleteFromIdlist(&im->PointIDList, p->id);
        freeImagePoint(m);
    }
    kdlm_FreeList(p->ImagePoints, nullptr);
    p->ImagePoints = nullptr;
    destroySelector(viewer, &p->SelectorId);
    p->SelectorId = 0;
    kmsc_HeapFree(p->ViewerData);
    kmsc_HeapFree(p->Description.string);
    kmsc_HeapFree(p);
}

/* Undoes the last kpho_AddToIdlist: the array keeps its size (a shrink
 * could fail), an emptied list holds no array, as before its first id. */
static void dropLastId(Kpho_IdList *list)
{
    if (list->count > 0) list->count--;
    if (list->count == 0) {
        kmsc_HeapFree(list->ids);
        list->ids = nullptr;
    }
}

// Once added, the measurement belongs to the point; after a report it is still the caller's. If no
// image has its ImageIDNumber, it joins the point's list alone and no id list changes.
extern "C" void kpho_ImgPointAddToBlock(BlockData *b, ImagePoint *m, int32_t pointIndex, Kerr_ErrorReport **err)
{
    KERR_CLEAR(err);
    if (!b || !m || pointIndex < 0 || pointIndex >= b->PointCount) return;
    GroundPoint *p = (GroundPoint *)listItem(b->GroundPoints, pointIndex, nullptr);
    if (!p) return;
    Kerr_ErrorReport *lerr = nullptr;
    /* The image's id list grows first, so that either both lists take the
     * measurement or the block stays as it was. */
    Image_data *im = imageWithId(b, m->ImageIDNumber);
    if (im && !kpho_AddToIdlist(&im->PointIDList, p->id)) {
        KERR_RAISE(err, 2, nullptr, "kpho_AddToIdlist failed.");
        return;
    }
    kdlm_Add(p->ImagePoints, &m, &lerr);
    if (lerr) {
        if (im) dropLastId(&im->PointIDList);
        KERR_RAISE(err, 2, lerr, "kdlm_Add failed.");
        return;
    }
    p->ImagePointCount++;
}

extern "C" void kpho_ImgPointRemoveFromBlock(BlockData *b, Kvue_Connection *viewer, int32_t pointIndex,
                                             int32_t measurementIndex, Kerr_ErrorReport **err)
{
    KERR_CLEAR(err);
    if (!b || pointIndex < 0 || pointIndex >= b->PointCount) return;
    GroundPoint *p = (GroundPoint *)listItem(b->GroundPoints, pointIndex, nullptr);
    if (!p || measurementIndex < 0 || measurementIndex >= p->ImagePointCount) return;
    ImagePoint *m = (ImagePoint *)listItem(p->ImagePoints, measurementIndex, nullptr);
    if (!m) return;
    // The slot goes before the record is freed, so the list does not keep an address of freed
    // memory. The id is taken from the image's list only afterwards, since that step still needs
    // ImageIDNumber.
    kdlm_Delete(p->ImagePoints, measurementIndex, nullptr);
    p->ImagePointCount--;
    destroySelector(viewer, &m->SelectorId);
    m->SelectorId = 0;
    Image_data *im = imageWithId(b, m->ImageIDNumber);
    if (im) kpho_DeleteFromIdlist(&im->PointIDList, p->id);
    freeImagePoint(m);
}

// Appends without looking for duplicates, which keeps one entry per measurement. Returns the
// array, possibly moved, or null on failure, so older copies of the ids pointer must not be used.
extern "C" int32_t *kpho_AddToIdlist(Kpho_IdList *list, int32_t id)
{
    if (!list) return nullptr;
    int32_t count = list->count > 0 ? list->count : 0;
    // With two ids held, room for three is requested, the new id goes to slot 2 and the count
    // becomes 3. For the first id the old array is null.
    int32_t *grown = (int32_t *)kmsc_HeapRealloc(list->ids, sizeof(int32_t) * (size_t)(count + 1));
    if (!grown) return nullptr; /* the list keeps its array and count */
    grown[count] = id;
    list->ids = grown;
    list->count = count + 1;
    return grown;
}

// Removes only the first match and ignores an id that is not listed.
extern "C" void kpho_DeleteFromIdlist(Kpho_IdList *list, int32_t id)
{
    if (!list || !list->ids) return;
    for (int32_t i = 0; i < list->count; i++) {
        if (list->ids[i] != id) continue;
        list->count--;
        // The count is already reduced here. Removing 7 from 4, 7, 9 has i at 1 and count at 2, so
        // one entry moves down and 4, 9 remain; for the last entry nothing moves.
        memmove(list->ids + i, list->ids + i + 1, sizeof(int32_t) * (size_t)(list->count - i));
        if (list->count == 0) {
            kmsc_HeapFree(list->ids);
            list->ids = nullptr;
        } else {
            int32_t *shrunk = (int32_t *)kmsc_HeapRealloc(list->ids, sizeof(int32_t) * (size_t)list->count);
            // If shrinking fails, the larger array is still valid and stays in use, with the count
            // telling how much of it is filled.
            if (shrunk) list->ids = shrunk;
        }
        return;
    }
}

extern "C" int32_t kpho_BlockFrameCountGet(BlockData *b) { return b ? b->ImageCount : 0; }

// Returns 0 for a missing image as well, so a caller that must tell the cases apart should use
// kpho_BlockFrameGet.
extern "C" int32_t kpho_BlockFrameIdGet(BlockData *b, int32_t index, Kerr_ErrorReport **err)
{
    Image_data *im = kpho_BlockFrameGet(b, index, err);
    return im ? im->id : 0;
}

// The name is borrowed from the image record and ends with the block; it must not be freed by the
// caller.
extern "C" const char *kpho_BlockFrameNameGet(BlockData *b, int32_t index, Kerr_ErrorReport **err)
{
    Image_data *im = kpho_BlockFrameGet(b, index, err);
    return im ? im->ImageName.string : nullptr;
}

// The index is a position in the image list, not an image id. The record remains the block's, and
// a report from the list lookup goes straight to the caller.
extern "C" Image_data *kpho_BlockFrameGet(BlockData *b, int32_t index, Kerr_ErrorReport **err)
{
    KERR_CLEAR(err);
    return b ? (Image_data *)listItem(b->Images, index, err) : nullptr;
}
