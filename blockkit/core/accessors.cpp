/*
 * Block-model accessors, the image-file scan that sets an image's size and
 * online and pyramid flags, the unit name of a projection, and the map
 * corners of an image fitted from its ground control points.
 *
 * Owns nothing: every setter stores the value it is given. Never reads past
 * the end of a list, whatever a count field says (counts such as
 * GroundPointCount can be stale after a removal).
 */
#include "blockkit/core/accessors.h"
#include "host/hostcore/kmsc.h"
#include "host/hostcore/kstr.h"

#include <cmath>
#include <cstring>
#include <sys/stat.h>
#include <vector>

/*
 * Stand-ins for host calls that other libraries provide. The image-file
 * calls (layer names, layer open, pyramid check) cannot read image files
 * here: they report, so an existing file scans as offline with its report
 * printed. The two plane fits follow the host's contract: 0 on success.
 */
static int32_t localFileExists(const char *name, Kerr_ErrorReport **err)
{
    KERR_CLEAR(err);
    struct stat st;
    return name && stat(name, &st) == 0 ? 1 : 0;
}

static int localTextCompare(const char *a, const char *b) { return strcmp(a, b); }

struct LocalLayer {
    int32_t columns;
    int32_t rows;
};

static Kstr_StringList *localLayerGetNames(const char *name, void *toolkit, Kerr_ErrorReport **err)
{
    KERR_CLEAR(err);
    KERR_RAISE_AS("kimg_LayerGetNames", err, 2, nullptr, "Cannot read the layers of %s", name);
    return nullptr;
}

static LocalLayer *localLayerOpen(const char *layerName, void *toolkit, Kerr_ErrorReport **err, int32_t option, int32_t last)
{
    KERR_CLEAR(err);
    KERR_RAISE_AS("kimg_LayerOpen", err, 2, nullptr, "Cannot open layer %s", layerName);
    return nullptr;
}

static void localLayerClose(LocalLayer *layer) { kmsc_HeapFree(layer); }

static int32_t localPyramidLayersCheck(const char *name, Kerr_ErrorReport **err)
{
    KERR_CLEAR(err);
    KERR_RAISE_AS("kpho_PyramidLayersCheck", err, 2, nullptr, "Cannot check the pyramid layers of %s", name);
    return 1;
}

/* Solves the n x n system a·x = b in place (Gaussian elimination, partial
 * pivoting); false when the system is singular. */
static bool solveLinear(std::vector<double> &a, std::vector<double> &b, int n)
{
    for (int c = 0; c < n; c++) {
        int pivot = c;
        for (int r = c + 1; r < n; r++)
            if (std::fabs(a[r * n + c]) > std::fabs(a[pivot * n + c])) pivot = r;
        if (std::fabs(a[pivot * n + c]) < 1e-12) return false;
        if (pivot != c) {
            for (int k = 0; k < n; k++) std::swap(a[c * n + k], a[pivot * n + k]);
            std::swap(b[c], b[pivot]);
        }
        for (int r = c + 1; r < n; r++) {
            double f = a[r * n + c] / a[c * n + c];
            for (int k = c; k < n; k++) a[r * n + k] -= f * a[c * n + k];
            b[r] -= f * b[c];
        }
    }
    for (int c = n - 1; c >= 0; c--) {
        double s = b[c];
        for (int k = c + 1; k < n; k++) s -= a[c * n + k] * b[k];
        b[c] = s / a[c * n + c];
    }
    return true;
}

/* Least squares over equation rows (coefficients `row`, right side `rhs`). */
static bool leastSquares(const std::vector<std::vector<double>> &rows, const std::vector<double> &rhs, int n,
                         double *solution)
{
    std::vector<double> nmat((size_t)n * n, 0.0), nvec((size_t)n, 0.0);
    for (size_t e = 0; e < rows.size(); e++)
        for (int i = 0; i < n; i++) {
            nvec[i] += rows[e][i] * rhs[e];
            for (int j = 0; j < n; j++) nmat[i * n + j] += rows[e][i] * rows[e][j];
        }
    if (!solveLinear(nmat, nvec, n)) return false;
    for (int i = 0; i < n; i++) solution[i] = nvec[i];
    return true;
}

/* kpho_Affine: X = c0 + c1 x + c2 y, Y = c3 + c4 x + c5 y from n (x, y) and
 * (X, Y) pairs; two pairs give the similarity through them. */
static int32_t localAffine(int32_t n, const double *from, const double *to, double *c)
{
    if (n < 2) return 1;
    if (n == 2) {
        double dx = from[2] - from[0], dy = from[3] - from[1];
        double dX = to[2] - to[0], dY = to[3] - to[1];
        double d2 = dx * dx + dy * dy;
        if (d2 == 0.0) return 1;
        double a = (dX * dx + dY * dy) / d2, b = (dY * dx - dX * dy) / d2;
        c[1] = a;
        c[2] = -b;
        c[4] = b;
        c[5] = a;
        c[0] = to[0] - a * from[0] + b * from[1];
        c[3] = to[1] - b * from[0] - a * from[1];
        return 0;
    }
    std::vector<std::vector<double>> rows;
    std::vector<double> rx, ry;
    for (int32_t i = 0; i < n; i++) {
        rows.push_back({1.0, from[2 * i], from[2 * i + 1]});
        rx.push_back(to[2 * i]);
        ry.push_back(to[2 * i + 1]);
    }
    if (!leastSquares(rows, rx, 3, c) || !leastSquares(rows, ry, 3, c + 3)) return 1;
    return 0;
}

/* Centroid and the scale that brings the mean distance from it to sqrt(2),
 * for conditioning a fit of pairs (x, y). */
static void normalisation(int32_t n, const double *pairs, double *mx, double *my, double *scale)
{
    double sx = 0.0, sy = 0.0, d = 0.0;
    for (int32_t i = 0; i < n; i++) sx += pairs[2 * i], sy += pairs[2 * i + 1];
    *mx = sx / n;
    *my = sy / n;
    for (int32_t i = 0; i < n; i++) d += std::hypot(pairs[2 * i] - *mx, pairs[2 * i + 1] - *my);
    d /= n;
    *scale = d > 0.0 ? std::sqrt(2.0) / d : 1.0;
}

/* kpho_Perspect: X = (c0 + c1 x + c2 y) / d, Y = (c3 + c4 x + c5 y) / d with
 * d = c6 x + c7 y + 1, from n >= 4 pairs: linearised least squares on
 * centred and scaled coordinates (map coordinates may be of the order of
 * 1e6 metres), brought back to the pairs' own frames. */
static int32_t localPerspect(int32_t n, const double *from, const double *to, double *c)
{
    if (n < 4) return 1;
    double ix, iy, is, mx, my, ms;
    normalisation(n, from, &ix, &iy, &is);
    normalisation(n, to, &mx, &my, &ms);
    std::vector<std::vector<double>> rows;
    std::vector<double> rhs;
    for (int32_t i = 0; i < n; i++) {
        double x = (from[2 * i] - ix) * is, y = (from[2 * i + 1] - iy) * is;
        double X = (to[2 * i] - mx) * ms, Y = (to[2 * i + 1] - my) * ms;
        rows.push_back({1, x, y, 0, 0, 0, -x * X, -y * X});
        rhs.push_back(X);
        rows.push_back({0, 0, 0, 1, x, y, -x * Y, -y * Y});
        rhs.push_back(Y);
    }
    double h[8];
    if (!leastSquares(rows, rhs, 8, h)) return 1;
    /* H = inverse(map normalisation) * Hn * image normalisation, acting on (x, y, 1) */
    const double hn[3][3] = {{h[1], h[2], h[0]}, {h[4], h[5], h[3]}, {h[6], h[7], 1.0}};
    const double ti[3][3] = {{is, 0.0, -is * ix}, {0.0, is, -is * iy}, {0.0, 0.0, 1.0}};
    const double tm[3][3] = {{1.0 / ms, 0.0, mx}, {0.0, 1.0 / ms, my}, {0.0, 0.0, 1.0}};
    double a[3][3], m[3][3];
    for (int r = 0; r < 3; r++)
        for (int k = 0; k < 3; k++) {
            a[r][k] = 0.0;
            for (int j = 0; j < 3; j++) a[r][k] += hn[r][j] * ti[j][k];
        }
    for (int r = 0; r < 3; r++)
        for (int k = 0; k < 3; k++) {
            m[r][k] = 0.0;
            for (int j = 0; j < 3; j++) m[r][k] += tm[r][j] * a[j][k];
        }
    if (std::fabs(m[2][2]) < 1e-300) return 1;
    const double w = m[2][2];
    c[0] = m[0][2] / w;
    c[1] = m[0][0] / w;
    c[2] = m[0][1] / w;
    c[3] = m[1][2] / w;
    c[4] = m[1][0] / w;
    c[5] = m[1][1] / w;
    c[6] = m[2][0] / w;
    c[7] = m[2][1] / w;
    return 0;
}

/* The leading words of the host's projection record: type and number. */
struct ProParametersHead {
    int32_t proType;
    int32_t proNumber;
};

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
    LocalLayer *layer = nullptr;
    const char *name = im->ImageName.string;

    if (name && localFileExists(name, &lerr)) {
        layers = localLayerGetNames(name, nullptr, &lerr);
        if (lerr || !layers || layers->count < 1) {
            KERR_RAISE_AS(fn, &report, 2, lerr, "Error getting layer names.");
        } else {
            layer = localLayerOpen(layers->strings[0], nullptr, &lerr, 3, 0);
            if (lerr || !layer) {
                KERR_RAISE_AS(fn, &report, 2, lerr, "Error openning layer.");
            } else {
                im->ImageColumns = layer->columns;
                im->ImageRows = layer->rows;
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
    if (layer) localLayerClose(layer);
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
        if (theirs == name || (theirs && name && localTextCompare(theirs, name) == 0)) return 0;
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
extern "C" void kbgm_ProParametersSet(Warpinfo *w, Kprj_ProParameters *p) { if (w) w->ProParameters = p; }
extern "C" void kbgm_RefUnitsSet(Warpinfo *w, char *u) { if (w) w->RefUnits = u; }
extern "C" void kbgm_RefZunitsSet(Warpinfo *w, char *u) { if (w) w->RefZunits = u; }
extern "C" void kbgm_AngUnitsSet(Warpinfo *w, char *u) { if (w) w->AngUnits = u; }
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
    int32_t missing = localPyramidLayersCheck(fileName, &lerr);
    int32_t exist = (missing == 0 && !lerr) ? 1 : 0;
    kerr_DeleteErrorReportEx(&lerr);
    return exist;
}

extern "C" char *kbgm_GetUnitsFromProparms(Kprj_ProParameters *p)
{
    if (!p) return kstr_Duplicate("other");
    const ProParametersHead *head = (const ProParametersHead *)p;
    if (head->proType == 0 && head->proNumber == 0) return kstr_Duplicate("degrees");
    if (head->proType == 0 && head->proNumber == 2) return kstr_Duplicate("feet");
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
    failed = projective ? localPerspect(n, imagePairs, mapPairs, c) : localAffine(n, imagePairs, mapPairs, c);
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
