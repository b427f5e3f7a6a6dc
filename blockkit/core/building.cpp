/*
 * Code-only block building: a caller makes a block and its model, hands the
 * model the camera setup, adds oriented images through the plug-in, adds
 * reference points with their measurements, solves (each measurement first
 * handed to its image's point list, as the dialogs keep it; a run that
 * failed comes back as a report) and writes the block;
 * or fills a new block with a two-image model from outside values. Also the
 * starting tie point of an image pair, from the model's transforms.
 *
 * Owns nothing beyond the records it hands to the block. The setup and frame
 * records stay the caller's. The block shares its titles, units, projection,
 * tie parameters and image list with its Warpinfo, so that the model and a
 * later write see the same records.
 */
#include "blockkit/core/building.h"
#include "blockkit/core/accessors.h"
#include "blockkit/core/blockfile.h"
#include "blockkit/core/dispatch.h"
#include "blockkit/core/internal.h"
#include "blockkit/core/memory_guard.h"
#include "host/hostcore/kmsc.h"
#include "host/hostcore/kstr.h"

#include <cstring>
#include <unordered_map>
#include <unordered_set>

/* Replaces *field by a copy of text; 0 when the copy cannot be made. */
static int32_t replaceText(char **field, const char *text)
{
    char *copy = text ? kstr_Duplicate(text) : nullptr;
    if (text && !copy) return 0;
    kmsc_HeapFree(*field);
    *field = copy;
    return 1;
}

/* Shares the block's records with its Warpinfo (the tie parameters too, so
 * that a block built in code keeps a tie strategy in its file). */
static int32_t shareWithWarpinfo(BlockData *b)
{
    Warpinfo *w = b->Warpinfo;
    w->RefUnits = b->HorizontalUnits;
    w->RefZunits = b->VerticalUnits;
    w->AngUnits = b->AngularUnits;
    w->Modelname = b->Modelname;
    w->ImageCount = b->ImageCount;
    w->CurrentImage = b->CurrentImage;
    w->ProParameters = b->ProParameters;
    w->ImageList = b->Images;
    w->TieParameters = b->TieParameters;
    return replaceText(&w->ElevationFile, b->VerticalReferFile) && replaceText(&w->ElevationUnits, b->VerticalReferUnits);
}

extern "C" BlockData *kpho_BlockInit(const char *name, const char *hUnits, const char *vUnits, const char *aUnits,
                                     Kprj_ProParameters *projection, const char *title, ExternalSetupData *setup,
                                     Kerr_ErrorReport **err)
{
    KERR_CLEAR(err);
    Kerr_ErrorReport *lerr = nullptr;
    BlockData *b = kpho_BlockDataCreate(&lerr);
    if (!b) {
        KERR_RAISE(err, 2, lerr, "kpho_BlockDataCreate failed");
        return nullptr;
    }
    if (!replaceText(&b->FileName, name) || !replaceText(&b->Modelname, title) ||
        !replaceText(&b->HorizontalUnits, hUnits) || !replaceText(&b->VerticalUnits, vUnits) ||
        !replaceText(&b->AngularUnits, aUnits)) {
        KERR_RAISE(err, 2, nullptr, "kmsc_New failed");
        goto failed;
    }
    if (projection) {
        b->ProParameters = kprj_ProParametersCopy(projection, nullptr, &lerr);
        if (lerr) {
            KERR_RAISE(err, 2, lerr, "kprj_ProParametersCopy failed");
            goto failed;
        }
    }
    b->Model = kblk_ModelCreate(b->Warpinfo, b->Modelname, &lerr);
    if (lerr || !b->Model) {
        KERR_RAISE(err, 2, lerr, "kblk_ModelCreate");
        goto failed;
    }
    if (!shareWithWarpinfo(b)) {
        KERR_RAISE(err, 2, nullptr, "kmsc_New failed");
        goto failed;
    }
    kblk_ExternalSetup(b->Model, setup);
    b->ImageCount = 0;
    b->CurrentImage = 0;
    return b;

failed:
    kpho_BlockDataFree(b, nullptr);
    return nullptr;
}

extern "C" void kpho_BlockDataSetDefaultStdDev(BlockData *b, double sx, double sy, double sz, Kerr_ErrorReport **err)
{
    KERR_CLEAR(err);
    if (!b) return;
    b->StdX = sx;
    b->StdY = sy;
    b->StdZ = sz;
}

extern "C" void kpho_BlockImageAdd(BlockData *b, ExternalFrameData *frame, int32_t id, int32_t unused,
                                   Kerr_ErrorReport **err)
{
    (void)unused;
    KERR_CLEAR(err);
    if (!b || !b->Warpinfo) return;
    kblk_ExternalFrameAdd(b->Model, frame, id);
    b->ImageCount = b->Warpinfo->ImageCount;
}

extern "C" GroundPoint *kpho_ReferencePointNew(int32_t id, double x, double y, double z, int32_t xDefined,
                                               int32_t yDefined, int32_t zDefined, int32_t pointType,
                                               int32_t pointUsage, const char *description, Kerr_ErrorReport **err)
{
    KERR_CLEAR(err);
    GroundPoint *p = kpho_RefPointCreate(nullptr); /* empty measurement list, growth step 2 */
    if (!p) {
        KERR_RAISE(err, 2, nullptr, "kmsc_New failed");
        return nullptr;
    }
    if (description) {
        p->Description.string = kstr_Duplicate(description);
        if (!p->Description.string) {
            kdlm_FreeList(p->ImagePoints, nullptr);
            kmsc_HeapFree(p);
            KERR_RAISE(err, 2, nullptr, "kmsc_New failed");
            return nullptr;
        }
        p->Description.count = (int32_t)strlen(description) + 1;
    }
    p->id = id;
    p->GroundX = x;
    p->GroundY = y;
    p->GroundZ = z;
    p->Xdefined = xDefined;
    p->Ydefined = yDefined;
    p->Zdefined = zDefined;
    p->PointType = pointType;
    p->PointUsage = pointUsage;
    p->PointUsed = TRUE;
    p->color[0] = 1.0f;
    p->color[1] = 0.0f;
    p->color[2] = 0.0f;
    p->StandardDeviationX = p->StandardDeviationY = p->StandardDeviationZ = 10.0f;
    p->ResidualX = p->ResidualY = p->ResidualZ = 0.0;
    p->ImagePointCount = 0;
    p->SelectorId = 0;
    p->ViewerData = nullptr;
    return p;
}

extern "C" void kpho_ReferencePointSetGroundResidual(GroundPoint *p, double rx, double ry, double rz,
                                                     Kerr_ErrorReport **err)
{
    KERR_CLEAR(err);
    if (!p) return;
    p->ResidualX = rx;
    p->ResidualY = ry;
    p->ResidualZ = rz;
}

extern "C" void kpho_ReferencePointSetGroundStdDev(GroundPoint *p, double sx, double sy, double sz,
                                                   Kerr_ErrorReport **err)
{
    KERR_CLEAR(err);
    if (!p) return;
    p->StandardDeviationX = (float)sx;
    p->StandardDeviationY = (float)sy;
    p->StandardDeviationZ = (float)sz;
}

extern "C" void kpho_ReferencePointSetImageResidual(GroundPoint *p, int32_t id, double rx, double ry,
                                                    Kerr_ErrorReport **err)
{
    if (!p) return;
    int32_t n = kdlm_Count(p->ImagePoints);
    for (int32_t k = 0; k < n; k++) {
        void **addr = (void **)kdlm_GetAddr(p->ImagePoints, k, err);
        ImagePoint *m = addr ? (ImagePoint *)*addr : nullptr;
        if (m && m->ImageIDNumber == id) {
            m->ResidualX = rx;
            m->ResidualY = ry;
            return;
        }
    }
}

extern "C" void kpho_ReferencePointAddImageCoords(GroundPoint *p, double x, double y, int32_t id,
                                                  Kerr_ErrorReport **err)
{
    if (!p) return;
    ImagePoint *m = kpho_ImgPointCreate(nullptr);
    if (!m) return;
    m->ImageIDNumber = id;
    m->ImageX = x;
    m->ImageY = y;
    m->Xdefined = m->Ydefined = m->PointUsed = TRUE;
    m->color[0] = 1.0f;
    m->color[1] = 0.0f;
    m->color[2] = 0.0f;
    m->ResidualX = m->ResidualY = 0.0;
    m->GrossError = FALSE;
    m->SelectorId = 0;
    m->ViewerData = nullptr;
    if (kdlm_Add(p->ImagePoints, &m, err) < 0) {
        kmsc_HeapFree(m);
        return;
    }
    p->ImagePointCount++;
}

extern "C" void kpho_BlockAddReferencePoint(BlockData *b, GroundPoint *p, Kerr_ErrorReport **err)
{
    kpho_RefPointAddToBlock(b, p, err);
}

/*
 * Hands every measurement of the block's points to its image's PointIDList
 * where the list lacks it, in point order, as measuring through the
 * dialogs leaves it: the adjustment input reads an image's observations
 * through that list, and kpho_ReferencePointAddImageCoords does not touch
 * it. False when a list cannot grow (the lists keep what they were given).
 */
static bool pointListsComplete(Warpinfo *w)
{
    std::unordered_map<int32_t, Image_data *> byId;
    std::unordered_map<int32_t, std::unordered_set<int32_t>> listed;
    for (int32_t i = w->ImageCount - 1; i >= 0; i--) {
        Image_data *im = kbgm_ImageGet(w, i);
        if (im) byId[im->id] = im;
    }
    for (auto &e : byId) {
        std::unordered_set<int32_t> &ids = listed[e.first];
        for (int32_t k = 0; k < e.second->PointIDList.count && e.second->PointIDList.ids; k++)
            ids.insert(e.second->PointIDList.ids[k]);
    }
    for (int32_t j = 0; j < w->GroundPointCount; j++) {
        GroundPoint *p = kbgm_GroundPointGet(w, j);
        for (int32_t q = 0; p && q < p->ImagePointCount; q++) {
            const ImagePoint *m = kbgm_ImagePointGet(p, q);
            auto found = m ? byId.find(m->ImageIDNumber) : byId.end();
            if (found == byId.end() || !listed[m->ImageIDNumber].insert(p->id).second) continue;
            if (!kpho_AddToIdlist(&found->second->PointIDList, p->id)) return false;
        }
    }
    return true;
}

extern "C" void kpho_BlockSystemSolve(BlockData *b, Kerr_ErrorReport **err)
try {
    KERR_CLEAR(err);
    if (!b || !b->Warpinfo) {
        KERR_RAISE(err, 2, nullptr, "There is no block to triangulate.");
        return;
    }
    if (!b->Model) {
        KERR_RAISE(err, 2, nullptr, "The block has no model to triangulate with.");
        return;
    }
    b->Warpinfo->GroundPoints = b->GroundPoints;
    b->Warpinfo->GroundPointCount = b->PointCount;
    if (!pointListsComplete(b->Warpinfo)) {
        KERR_RAISE(err, 2, nullptr, "kpho_AddToIdlist failed.");
        return;
    }
    /* The plug-in shows its own failures and returns nothing; it leaves the
     * failure of the run in the Warpinfo, which is taken over here. */
    Kerr_ErrorReport *lerr = nullptr;
    kerr_DeleteErrorReportEx(&b->Warpinfo->RunFailure);
    kblk_RunTriangulation(b->Model, &lerr);
    if (!lerr) {
        lerr = b->Warpinfo->RunFailure;
        b->Warpinfo->RunFailure = nullptr;
    }
    if (lerr) KERR_RAISE(err, 2, lerr, "Error with kblk_RunTriangulation.");
} MEMORY_FAILURE_CATCH(err, "Out of memory")

extern "C" void kpho_BlockWrite(const char *name, BlockData *b, Kerr_ErrorReport **err)
{
    kpho_BlockDataWrite(name, b, err);
}

/* The tie point of a two-image block: unknown on the ground, measured on
 * image ids 0 and 1. */
static GroundPoint *pairTiePoint(const double *tie0, const double *tie1)
{
    GroundPoint *p = kpho_ReferencePointNew(0, 0.0, 0.0, 0.0, FALSE, FALSE, FALSE, GCP_NONE, GCP_TIE, nullptr, nullptr);
    if (!p) return nullptr;
    p->PointUsed = FALSE;
    kpho_ReferencePointAddImageCoords(p, tie0[0], tie0[1], 0, nullptr);
    kpho_ReferencePointAddImageCoords(p, tie1[0], tie1[1], 1, nullptr);
    return p;
}

extern "C" void kpho_BlockDataInitOstra(BlockData *b, const char *name, const char *title, const char *hUnits,
                                        const char *vUnits, const char *aUnits, Kprj_ProParameters *projection,
                                        int32_t rotationType, int32_t directionType, double averageFlyHeight,
                                        double focal0, double xp0, double yp0, double focal1, double xp1, double yp1,
                                        const char *imageName0, int32_t affineIsPixelToFilm0, const double *affine0,
                                        const double *exterior0, const char *imageName1,
                                        int32_t affineIsPixelToFilm1, const double *affine1,
                                        const double *exterior1, int32_t flyHeightValid, const double *tie0,
                                        const double *tie1, int32_t withTie, Kerr_ErrorReport **err)
{
    KERR_CLEAR(err);
    if (!b || !b->Warpinfo) return;
    Kerr_ErrorReport *lerr = nullptr;
    if (!replaceText(&b->FileName, name) || !replaceText(&b->Modelname, title) ||
        !replaceText(&b->HorizontalUnits, hUnits) || !replaceText(&b->VerticalUnits, vUnits) ||
        !replaceText(&b->AngularUnits, aUnits)) {
        KERR_RAISE(err, 2, nullptr, "kmsc_New failed");
        return;
    }
    b->Warpinfo->Modelname = b->Modelname; /* the old texts are gone */
    b->Warpinfo->RefUnits = b->HorizontalUnits;
    b->Warpinfo->RefZunits = b->VerticalUnits;
    b->Warpinfo->AngUnits = b->AngularUnits;
    if (projection) {
        Kprj_ProParameters *copy = kprj_ProParametersCopy(projection, b->ProParameters, &lerr);
        if (lerr) {
            KERR_RAISE(err, 2, lerr, "kprj_ProParametersCopy failed");
            return;
        }
        b->ProParameters = copy;
        b->Warpinfo->ProParameters = copy;
    }
    if (b->Model) { /* a block that had a model: that model ends here */
        kblk_ModelDestroy(b->Model);
        b->Model = nullptr;
        kblk_WarpinfoModelForget(b->Warpinfo);
    }
    b->Model = kblk_ModelCreate(b->Warpinfo, b->Modelname, &lerr);
    if (lerr || !b->Model) {
        KERR_RAISE(err, 2, lerr, "kblk_ModelCreate");
        return;
    }
    if (!shareWithWarpinfo(b)) {
        KERR_RAISE(err, 2, nullptr, "kmsc_New failed");
        return;
    }
    kblk_ModelExternalAssignParms(b->Model, rotationType, directionType, averageFlyHeight, focal0, xp0, yp0, focal1,
                                  xp1, yp1, imageName0, affineIsPixelToFilm0, affine0, exterior0, imageName1,
                                  affineIsPixelToFilm1, affine1, exterior1, flyHeightValid);
    b->ImageCount = 2;
    b->CurrentImage = 0;
    if (withTie == 1 && tie0 && tie1) {
        GroundPoint *p = pairTiePoint(tie0, tie1);
        if (!p) {
            KERR_RAISE(err, 2, nullptr, "kmsc_New failed");
            return;
        }
        kpho_RefPointAddToBlock(b, p, &lerr);
        if (lerr) {
            kerr_DeleteErrorReportEx(&lerr);
            for (int32_t k = 0; k < kdlm_Count(p->ImagePoints); k++)
                kmsc_HeapFree(*(void **)kdlm_GetAddr(p->ImagePoints, k, nullptr));
            kdlm_FreeList(p->ImagePoints, nullptr);
            kmsc_HeapFree(p);
            KERR_RAISE(err, 2, nullptr, "kmsc_New failed");
            return;
        }
        b->CurrentPoint = b->PointCount - 1;
    }
}

/* Converts one pixel of `from` to the ground at *z and that ground point to
 * a pixel of `to`; a transform the plug-in cannot compute leaves the pixel
 * as it was (the outputs are written only from an answer). */
static void pixelThroughGround(BlockModelHandle *h, int32_t from, int32_t to, double *pixel, double *z)
{
    double ground[3] = {0.0, 0.0, 0.0};
    double xy[2] = {0.0, 0.0};
    double zz = *z;
    if (kblk_FileAndZToObjectXY(h, from, 1, pixel, &zz, xy, 0)) {
        ground[0] = xy[0];
        ground[1] = xy[1];
        *z = zz;
    }
    ground[2] = *z;
    double out[2] = {pixel[0], pixel[1]};
    if (kblk_ObjectToFile(h, to, 1, ground, out, 0)) {
        pixel[0] = out[0];
        pixel[1] = out[1];
    }
}

extern "C" int32_t kpho_EstimatePairTiePoints(BlockModelHandle *h, int32_t a, int32_t b, double *ax, double *ay,
                                              double *bx, double *by)
{
    double dummy[4];
    if (!ax) ax = &dummy[0];
    if (!ay) ay = &dummy[1];
    if (!bx) bx = &dummy[2];
    if (!by) by = &dummy[3];
    *ax = *ay = *bx = *by = 0.0;
    Warpinfo *w = h ? h->Warpinfo : nullptr;
    Image_data *imA = kbgm_ImageGet(w, a);
    Image_data *imB = kbgm_ImageGet(w, b);
    if (!imA || !imB) return 0;

    double zA = 0.0, zB = 0.0, value = 0.0;
    if (kblk_MeanElevationGet(h, a, &value)) zA = value;
    value = 0.0;
    if (kblk_MeanElevationGet(h, b, &value)) zB = value;
    double z = (zA + zB) * 0.5;

    /* B's pixel corners, carried onto A through the ground at z */
    double wB = imB->ImageColumns - 1, hB = imB->ImageRows - 1;
    double corners[4][2] = {{0.0, 0.0}, {wB, hB}, {wB, 0.0}, {0.0, hB}};
    double wA = imA->ImageColumns - 1, hA = imA->ImageRows - 1;
    double minX = 0, maxX = 0, minY = 0, maxY = 0;
    for (int k = 0; k < 4; k++) {
        pixelThroughGround(h, b, a, corners[k], &z);
        double x = corners[k][0], y = corners[k][1];
        if (x < 0.0) x = 0.0;
        if (x > wA) x = wA;
        if (y < 0.0) y = 0.0;
        if (y > hA) y = hA;
        if (k == 0 || x < minX) minX = x;
        if (k == 0 || x > maxX) maxX = x;
        if (k == 0 || y < minY) minY = y;
        if (k == 0 || y > maxY) maxY = y;
    }
    double pa[2] = {(minX + maxX) * 0.5, (minY + maxY) * 0.5};
    double pb[2] = {pa[0], pa[1]};
    pixelThroughGround(h, a, b, pb, &z);
    *ax = pa[0];
    *ay = pa[1];
    *bx = pb[0];
    *by = pb[1];
    return 1;
}
