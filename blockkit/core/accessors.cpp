/*
 * Block-model accessors, the image-file scan that sets an image's size and
 * online and pyramid flags, the unit name of a projection, and the map
 * corners of an image fitted from its ground control points.
 *
 * Owns nothing: every setter stores the value it is given (a copy when the
 * block already owns that value under another field). Never reads past
 * the end of a list, whatever a count field says (counts such as
 * GroundPointCount can be stale after a removal).
 */
#include "blockkit/core/accessors.h"
#include "host/hostcore/kfio.h"
#include "host/hostcore/kimg.h"
#include "host/hostcore/kint.h"
#include "host/hostcore/kmsc.h"
#include "host/hostcore/kstr.h"
#include "host/sensorlib/kpho_geometry.h"
#include "host/sensorlib/kpho_pyramid.h"

#include <cstring>

static void *listItem(Kdlm_List *list, int32_t index)
{
    void **addr = (void **)kdlm_GetAddr(list, index, nullptr);
    return addr ? *addr : nullptr;
}

static void markOffline(Image_data *im)
{
    im->ImageColumns = 0;
    im->ImageRows = 0;
    im->ImageIsOnline = FALSE;
    im->PyramidExist = FALSE;
}

/* Sets the size, online and pyramid flags of an image from its file; prints
 * its own failures and leaves the image offline with zero size. */
static void resetImageContents(Image_data *im)
{
    static const char *const fn = "resetImageContents";
    Kerr_ErrorReport *report = nullptr;
    Kerr_ErrorReport *lerr = nullptr;
    Kstr_StringList *layers = nullptr;
    Kimg_Layer *layer = nullptr;
    const char *name = im->ImageName.string;
    Kint_Toolkit *toolkit = kint_GetInit();

    if (name && kfio_FileExists(name, &lerr)) {
        layers = kimg_LayerGetNames(name, toolkit, &lerr);
        /* a file without layers has no first layer to size the image by */
        if (lerr || !layers || layers->count < 1) {
            KERR_RAISE_AS(fn, &report, 2, lerr, "Error getting layer names.");
        } else {
            layer = kimg_LayerOpen(layers->strings[0], toolkit, &lerr, KIMG_OPEN_READONLY, 0);
            if (lerr || !layer) {
                KERR_RAISE_AS(fn, &report, 2, lerr, "Error openning layer.");
            } else {
                im->ImageColumns = layer->width;
                im->ImageRows = layer->height;
                im->ImageIsOnline = TRUE;
                im->PyramidExist = kbgm_PyramidLayersExist(name, nullptr);
            }
        }
    } else {
        kerr_DeleteErrorReportEx(&lerr);
        markOffline(im);
    }
    if (report) {
        kerr_PrintErrorReport(report, 0, 0);
        kerr_DeleteErrorReportEx(&report);
        markOffline(im);
    }
    kstr_StringListDelete(layers);
    if (layer) {
        kimg_LayerClose(layer, &lerr);
        kerr_DeleteErrorReportEx(&lerr);
    }
}

extern "C" Image_data *kbgm_ImageGet(Warpinfo *w, int32_t index)
{
    return w ? (Image_data *)listItem(w->ImageList, index) : nullptr;
}

extern "C" void kbgm_ImageSet(Warpinfo *w, Image_data *image)
{
    if (w) kdlm_Add(w->ImageList, &image, nullptr);
}

extern "C" void *kbgm_ModelGet(Warpinfo *w, int32_t index)
{
    Image_data *im = kbgm_ImageGet(w, index);
    return im ? im->FrameInfo : nullptr;
}

extern "C" void kbgm_ModelSet(Warpinfo *w, int32_t index, void *frameInfo)
{
    Image_data *im = kbgm_ImageGet(w, index);
    if (im) im->FrameInfo = frameInfo;
}

extern "C" char *kbgm_InputfilenameGet(Warpinfo *w, int32_t index)
{
    Image_data *im = kbgm_ImageGet(w, index);
    return im ? im->ImageName.string : nullptr;
}

extern "C" int32_t kbgm_InputfilenameSet(Warpinfo *w, int32_t index, const char *name)
{
    Image_data *target = kbgm_ImageGet(w, index);
    if (!target) return 0;
    for (int32_t i = 0; i < w->ImageCount; i++) {
        if (i == index) continue;
        Image_data *other = kbgm_ImageGet(w, i);
        if (!other) continue;
        const char *theirs = other->ImageName.string;
        if (theirs == name || (theirs && name && ktxt_Text_strcmp(theirs, name) == 0)) return 0;
    }
    /* Copy before freeing: the name may be the image's own. */
    char *copy = kstr_Duplicate(name);
    if (name && !copy) return 0;
    kmsc_HeapFree(target->ImageName.string);
    target->ImageName.string = copy;
    target->ImageName.count = copy ? (int32_t)strlen(copy) + 1 : 0;
    resetImageContents(target);
    return 1;
}

extern "C" void kbgm_OrientationStatusSet(Warpinfo *w, int32_t index, int32_t interior, int32_t exterior)
{
    Image_data *im = kbgm_ImageGet(w, index);
    if (!im) return;
    im->InteriorOrientationExist = interior;
    im->ExteriorOrientationExist = exterior;
}

extern "C" char *kbgm_ModelnameGet(Warpinfo *w) { return w ? w->Modelname : nullptr; }
extern "C" Autotie_Parameters *kbgm_TieParametersGet(Warpinfo *w) { return w ? w->TieParameters : nullptr; }

extern "C" GroundPoint *kbgm_GroundPointGet(Warpinfo *w, int32_t index)
{
    if (!w || w->GroundPointCount <= 0) return nullptr;
    return (GroundPoint *)listItem(w->GroundPoints, index);
}

extern "C" ImagePoint *kbgm_ImagePointGet(GroundPoint *p, int32_t index)
{
    if (!p || p->ImagePointCount <= 0) return nullptr;
    return (ImagePoint *)listItem(p->ImagePoints, index);
}

extern "C" void *kbgm_OmlRootGet(Warpinfo *w) { return w ? w->OmlRoot : nullptr; }
extern "C" void kbgm_OmlRootSet(Warpinfo *w, void *root) { if (w) w->OmlRoot = root; }
extern "C" void *kbgm_TranslationTableGet(Warpinfo *w) { return w ? w->TranslationTable : nullptr; }
extern "C" void *kbgm_ModelInfoGet(Warpinfo *w) { return w ? w->ModelInfo : nullptr; }
extern "C" void kbgm_ModelInfoSet(Warpinfo *w, void *m) { if (w) w->ModelInfo = m; }
extern "C" void kbgm_AutoTiePtsSet(Warpinfo *w, int32_t n) { if (w) w->AutoTiePts = n; }
extern "C" void kbgm_AutoTieCoordsSet(Warpinfo *w, void *c) { if (w) w->AutoTieCoords = c; }
extern "C" void kbgm_UniqueTiePtsSet(Warpinfo *w, int32_t n) { if (w) w->UniqueTiePts = n; }
extern "C" void kbgm_UniqueTieIndexSet(Warpinfo *w, int32_t *i) { if (w) w->UniqueTieIndex = i; }
extern "C" void kbgm_TopocenterDefinedSet(Warpinfo *w, int32_t d) { if (w) w->TopocenterDefined = d; }
extern "C" void kbgm_CenterLonSet(Warpinfo *w, double v) { if (w) w->CenterLon = v; }
extern "C" void kbgm_CenterLatSet(Warpinfo *w, double v) { if (w) w->CenterLat = v; }
extern "C" void kbgm_ReportfileSet(Warpinfo *w, char *n) { if (w) w->Reportfile = n; }
/*
 * The projection and the three unit names are the BlockData's, shared with
 * its Warpinfo: a setter hands the new value to both records and frees the
 * block's old value once (unless it is the new one). A Warpinfo without a
 * block only takes the new pointer; its old value stays its caller's.
 *
 * A text the block or its Warpinfo already owns under another field (the
 * vertical unit given as the horizontal one, the elevation file's unit as
 * the vertical one) is not taken over, which would free it twice with the
 * block: the field gets a copy of its own. When no copy can be made the
 * field keeps the text it had. (The projection is the only record of its
 * kind that the block owns: given again, it is kept.)
 */

/* Whether `text` is a text that `b` or its Warpinfo frees with the block
 * under a field other than `field`. */
static bool ownedElsewhere(const BlockData *b, const Warpinfo *w, const char *text, char *const *field)
{
    if (!text) return false;
    char *const *owned[] = {&b->FileName,     &b->Modelname,           &b->HorizontalUnits,   &b->VerticalUnits,
                            &b->AngularUnits, &b->HorizontalReferFile, &b->VerticalReferFile, &b->VerticalReferUnits,
                            &w->Reportfile,   &w->ElevationFile,       &w->ElevationUnits};
    for (char *const *slot : owned)
        if (slot != field && *slot == text) return true;
    /* the texts inside the map information and the projection */
    if (b->MapInfo && (b->MapInfo->proName.data == text || b->MapInfo->units.data == text)) return true;
    const Kprj_ProParameters *pro = b->ProParameters;
    if (pro && pro->proName.data == text) return true;
    const Kprj_Spheroid *s = pro ? pro->proSpheroid : nullptr;
    return s && (s->sphereName.data == text || (s->datum && s->datum->datumname.data == text));
}

extern "C" void kbgm_ProParametersSet(Warpinfo *w, Kprj_ProParameters *p)
{
    if (!w) return;
    BlockData *b = w->Owner;
    if (b) {
        if (b->ProParameters != p) kprj_ProParametersFree(&b->ProParameters);
        b->ProParameters = p;
    }
    w->ProParameters = p;
}

static void sharedTextSet(Warpinfo *w, char **owned, char **shared, char *text)
{
    BlockData *b = w->Owner;
    if (b) {
        if (ownedElsewhere(b, w, text, owned)) {
            text = kstr_Duplicate(text);
            if (!text) return;
        }
        if (*owned != text) kmsc_HeapFree(*owned);
        *owned = text;
    }
    *shared = text;
}

extern "C" void kbgm_RefUnitsSet(Warpinfo *w, char *u)
{
    if (w) sharedTextSet(w, w->Owner ? &w->Owner->HorizontalUnits : nullptr, &w->RefUnits, u);
}
extern "C" void kbgm_RefZunitsSet(Warpinfo *w, char *u)
{
    if (w) sharedTextSet(w, w->Owner ? &w->Owner->VerticalUnits : nullptr, &w->RefZunits, u);
}
extern "C" void kbgm_AngUnitsSet(Warpinfo *w, char *u)
{
    if (w) sharedTextSet(w, w->Owner ? &w->Owner->AngularUnits : nullptr, &w->AngUnits, u);
}
extern "C" void kbgm_MeterSet(Warpinfo *w, Kmet_MeterInfo *m) { if (w) w->Meter = m; }

extern "C" Image_data *kbgm_BlockImageCreate(const char *fileName, int32_t id, Kerr_ErrorReport **err)
{
    KERR_CLEAR(err);
    Image_data *im = (Image_data *)kmsc_HeapMalloc(sizeof *im);
    if (!im) return nullptr;
    memset(im, 0, sizeof *im);
    im->id = id;
    im->ImageName.string = kstr_Duplicate(fileName);
    if (fileName && !im->ImageName.string) {
        kmsc_HeapFree(im);
        return nullptr;
    }
    im->ImageName.count = im->ImageName.string ? (int32_t)strlen(im->ImageName.string) + 1 : 0;
    im->ImageActive = TRUE;
    im->InteriorOrientationExist = FALSE;
    im->ExteriorOrientationExist = FALSE;
    im->OrthoCreated = FALSE;
    im->ValidCorners = FALSE;
    resetImageContents(im);
    return im;
}

extern "C" int32_t kbgm_PyramidLayersExist(const char *fileName, Kerr_ErrorReport **err)
{
    KERR_CLEAR(err);
    Kerr_ErrorReport *lerr = nullptr;
    int32_t missing = kpho_PyramidLayersCheck(fileName, &lerr);
    int32_t exist = (missing == 0 && !lerr) ? 1 : 0;
    kerr_DeleteErrorReportEx(&lerr);
    return exist;
}

extern "C" char *kbgm_GetUnitsFromProparms(Kprj_ProParameters *p)
{
    if (!p) return kstr_Duplicate("other");
    if (p->proType == 0 && p->proNumber == 0) return kstr_Duplicate("degrees");
    if (p->proType == 0 && p->proNumber == 2) return kstr_Duplicate("feet");
    return kstr_Duplicate("meters");
}

extern "C" void kpho_ImageMapCornersWithGCPs(Image_data *im, Warpinfo *w)
{
    if (!im || !w || w->GroundPointCount <= 1) return;
    if (im->ImageColumns < 1 || im->ImageRows < 1) {
        im->ValidCorners = FALSE;
        return;
    }
    int32_t count = im->PointIDList.count;
    if (count < 2 || !im->PointIDList.ids) return;

    size_t slots = 2 * (size_t)(count > 4 ? count : 4);
    double *imagePairs = (double *)kmsc_HeapMalloc(sizeof(double) * slots);
    double *mapPairs = (double *)kmsc_HeapMalloc(sizeof(double) * slots);
    double c[8] = {0, 0, 0, 0, 0, 0, 0, 0};
    int32_t n = 0;
    int32_t failed = 1;
    bool projective = false;
    if (!imagePairs || !mapPairs) goto done;

    for (int32_t k = 0; k < count; k++) {
        int32_t id = im->PointIDList.ids[k];
        GroundPoint *gp = nullptr;
        for (int32_t i = 0; i < w->GroundPointCount; i++) {
            GroundPoint *candidate = kbgm_GroundPointGet(w, i);
            if (candidate && candidate->id == id) {
                gp = candidate;
                break;
            }
        }
        if (!gp || gp->Xdefined == FALSE || gp->Ydefined == FALSE) continue;
        ImagePoint *m = nullptr;
        for (int32_t j = 0; j < gp->ImagePointCount; j++) {
            ImagePoint *candidate = kbgm_ImagePointGet(gp, j);
            if (candidate && candidate->ImageIDNumber == im->id) {
                m = candidate;
                break;
            }
        }
        if (!m) continue;
        imagePairs[2 * n] = m->ImageX;
        imagePairs[2 * n + 1] = -m->ImageY;
        mapPairs[2 * n] = gp->GroundX;
        mapPairs[2 * n + 1] = gp->GroundY;
        n++;
    }
    if (n < 2) goto done;
    projective = n >= 4;
    failed = projective ? kpho_Perspect(n, imagePairs, mapPairs, c) : kpho_Affine(n, imagePairs, mapPairs, c);
    if (failed) goto done;

    {
        /* corners in the fit's frame: x the column, y the negated row */
        const double cx[4] = {0.0, im->ImageColumns - 1.0, im->ImageColumns - 1.0, 0.0};
        const double cy[4] = {0.0, 0.0, -(im->ImageRows - 1.0), -(im->ImageRows - 1.0)};
        im->ValidCorners = TRUE;
        for (int i = 0; i < 4; i++) {
            double x = cx[i], y = cy[i];
            double d = projective ? c[6] * x + c[7] * y + 1.0 : 1.0;
            im->ImageCorners[2 * i] = (c[0] + c[1] * x + c[2] * y) / d;
            im->ImageCorners[2 * i + 1] = (c[3] + c[4] * x + c[5] * y) / d;
        }
    }
done:
    kmsc_HeapFree(imagePairs);
    kmsc_HeapFree(mapPairs);
}
