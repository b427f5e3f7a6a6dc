/*
 * The small hand-built block of small_block.h.
 */
#include "camera/triangulation/tests/support/small_block.h"

#include "blockkit/core/accessors.h"
#include "blockkit/core/building.h"
#include "blockkit/core/loader.h"
#include "camera/model/tests/support/camera_fixture.h"
#include "host/hostcore/kerr_testctl.h"
#include "host/hostcore/kmsc.h"
#include "host/hostcore/kstr.h"

#include <cstdlib>
#include <cstring>
#include <unistd.h>

// Builds a complete frame camera block in memory from fixed tables and formulas, so a test can
// work out any stored value again by itself. The block is initialised first, then the images are
// added, then each ground point followed at once by its measurements, and last the model settings.
// Warpinfo and the block describe the same images and points, so counts and lists are carried from
// one to the other once they are final. The caller receives the block and has to free it.
const double kSmallAffine[6] = {-6.0, 0.012, 0.0001, 4.8, 0.0002, -0.012};
const int32_t kSmallColumns = 1000, kSmallRows = 800;

// Built on the first call and shared afterwards; the block takes the points in this order.
const std::vector<SmallPoint> &smallBlockPoints()
{
    // The flags after the coordinates say which of them are defined, so the zeros beside a 0 flag
    // are fillers: point 6 is horizontal control with X alone. Points 7 and 8 are measured on one
    // image only. The lists hold 32 measurements, of which 31 are marked as used.
    static const std::vector<SmallPoint> points = {
        {1, GCP_FULL, GCP_CONTROL, 1000.0, 2000.0, 110.0, 1, 1, 1, {21, 22, 23}},
        {2, GCP_FULL, GCP_CONTROL, 1100.0, 2050.0, 120.0, 1, 1, 1, {21, 22}},
        {3, GCP_HORIZ, GCP_CONTROL, 1200.0, 2100.0, 0.0, 1, 1, 0, {21, 22, 23}},
        {4, GCP_VERT, GCP_CONTROL, 0.0, 0.0, 130.0, 0, 0, 1, {22, 23}},
        {5, GCP_FULL, GCP_CHECK, 1300.0, 2150.0, 140.0, 1, 1, 1, {21, 23}},
        {6, GCP_HORIZ, GCP_CONTROL, 1400.0, 0.0, 0.0, 1, 0, 0, {21, 22, 23}},
        {7, GCP_NONE, GCP_TIE, 0.0, 0.0, 0.0, 0, 0, 0, {22}},
        {8, GCP_FULL, GCP_CONTROL, 1500.0, 2250.0, 150.0, 1, 1, 1, {21}},
        {9, GCP_NONE, GCP_TIE, 0.0, 0.0, 0.0, 0, 0, 0, {21, 22, 23}},
        {10, GCP_NONE, GCP_TIE, 0.0, 0.0, 0.0, 0, 0, 0, {21, 22, 23}},
        {11, GCP_NONE, GCP_TIE, 0.0, 0.0, 0.0, 0, 0, 0, {21, 22, 23}},
        {12, GCP_NONE, GCP_TIE, 0.0, 0.0, 0.0, 0, 0, 0, {21, 22, 23}},
        {13, GCP_NONE, GCP_TIE, 0.0, 0.0, 0.0, 0, 0, 0, {21, 22, 23}},
    };
    return points;
}

// The position depends on the two ids only and is not a projection of the ground coordinates.
// Point 13 on image 23 gives x = 100 + 481 + 6 + 0.25 = 587.25 and y = 90 + 377 - 10 + 0.5 =
// 457.5. The fractions are exact in binary, so tests may compare for equality.
void smallBlockPixel(int32_t id, int32_t image, double *x, double *y)
{
    *x = 100.0 + 37.0 * id + 3.0 * (image - 21) + 0.25;
    *y = 90.0 + 29.0 * id - 5.0 * (image - 21) + 0.5;
}

std::string smallScratch(const std::string &name)
{
    // The process id keeps test processes running side by side off each other's files; within one
    // process a name gives the same path again.
    const char *tmp = getenv("TARVEX_TMPDIR");
    return std::string(tmp ? tmp : "/tmp") + "/small_" + std::to_string(getpid()) + "_" + name;
}

// Null for a null block or one without a model, so it can be called on a failed smallBlock result.
FrameModelInfo *smallModel(BlockData *b) { return b && b->Model ? (FrameModelInfo *)b->Model->ModelInfo : nullptr; }

BlockData *smallBlock(const char *horizontal, const char *vertical)
{
    Kerr_ErrorReport *err = nullptr;
    ExternalSetupData setup = {0, 0, 1500.0, TRUE};
    BlockData *b = kpho_BlockInit(smallScratch("small.blk").c_str(), horizontal, vertical, "degrees", nullptr,
                                  "Frame Camera", &setup, &err);
    kerr_DeleteErrorReportEx(&err);
    if (!b) return nullptr;
    Warpinfo *w = b->Warpinfo;
    FrameModelInfo *m = smallModel(b);
    const int32_t ids[3] = {21, 22, 23};
    for (int32_t k = 0; k < 3; k++) {
        ExternalFrameData f;
        memset(&f, 0, sizeof f);
        f.FocalLength = 152.0;
        f.XPrincipal = 0.01;
        f.YPrincipal = -0.02;
        // A named string, not a temporary, because f keeps only the pointer and it must still be
        // valid during the add below.
        std::string name = "/no/such/folder/small" + std::to_string(ids[k]) + ".img";
        f.ImageFileName = name.c_str();
        f.AffineIsPixelToFilm = 1;
        memcpy(f.Affine, kSmallAffine, sizeof kSmallAffine);
        // Position, then three angles in degrees; the third image gets 1800, 2020, 1602, 2.5,
        // -0.5, 92.
        const double e[6] = {1000.0 + 400.0 * k, 2000.0 + 10.0 * k, 1600.0 + k, 0.5 + k, -0.25 * k, 90.0 + k};
        memcpy(f.Exterior, e, sizeof e);
        kpho_BlockImageAdd(b, &f, ids[k], 0, &err);
        kerr_DeleteErrorReportEx(&err);
        // Fetched by position, not by id: image 21 is index 0, which holds because the images are
        // added in this order.
        Image_data *image = kbgm_ImageGet(w, k);
        Camera_Frame *frame = (Camera_Frame *)kbgm_ModelGet(w, k);
        image->ImageColumns = kSmallColumns;
        image->ImageRows = kSmallRows;
        for (int a = 0; a < 6; a++) {
            frame->InitExterior[a] = e[a];
            // Differs for each image and component, so a mix-up shows: 0.1 for the first value of
            // image 21, 2.6 for the last of image 23.
            frame->StandardDeviation[a] = 0.1 * (a + 1) + k;
            frame->Status[a] = k == 0 ? EXTERIOR_STATUS_FIXED
                               : k == 1 ? EXTERIOR_STATUS_INIT
                                        : (a < 3 ? EXTERIOR_STATUS_INIT : EXTERIOR_STATUS_UNKNOWN);
        }
    }
    b->ImageCount = w->ImageCount;
    m->Cameras[0].k0 = 1e-5;
    m->Cameras[0].k1 = 2e-9;
    m->Cameras[0].k2 = -3e-13;

    for (const SmallPoint &sp : smallBlockPoints()) {
        GroundPoint *p = kpho_ReferencePointNew(sp.id, sp.x, sp.y, sp.z, sp.xd, sp.yd, sp.zd, sp.type, sp.usage,
                                                nullptr, &err);
        kerr_DeleteErrorReportEx(&err);
        p->StandardDeviationX = 0.5f + sp.id;
        p->StandardDeviationY = 0.25f + sp.id;
        p->StandardDeviationZ = 0.75f + sp.id;
        kpho_BlockAddReferencePoint(b, p, &err);
        kerr_DeleteErrorReportEx(&err);
        for (int32_t im : sp.images) {
            ImagePoint *ip = kpho_ImgPointCreate(nullptr);
            ip->ImageIDNumber = im;
            double x, y; /* packed fields are written by value */
            smallBlockPixel(sp.id, im, &x, &y);
            ip->ImageX = x;
            ip->ImageY = y;
            ip->Xdefined = ip->Ydefined = TRUE;
            /* Point 13's measurement on image 23 is not used. */
            ip->PointUsed = sp.id == 13 && im == 23 ? FALSE : TRUE;
            // The index means the point just added, so measurements must follow their own point
            // before the next one goes in.
            kpho_ImgPointAddToBlock(b, ip, b->PointCount - 1, &err);
            kerr_DeleteErrorReportEx(&err);
        }
    }
    // Warpinfo gets the block's own list, not a second one, and only after the last point, so that
    // pointer and count are final.
    w->GroundPoints = b->GroundPoints;
    w->GroundPointCount = b->PointCount;

    m->MaximumInterations = 12;
    m->ConvergenceValue = 0.001;
    m->ExtraParameters = 3;
    m->ParametersAreWeighted = TRUE;
    m->BlunderCheck = BLUNDER_SIMPLE;
    m->AccuracyIsComputed = TRUE;
    m->ImageCoordinatesAreUsed = TRUE;
    // The old string is on the heap and must be released before the pointer is replaced.
    kmsc_HeapFree(m->ImageReportUnits);
    m->ImageReportUnits = kstr_Duplicate("microns");
    m->EarthCurvatureIsApplied = 0;
    m->ImageStandardDeviation[0] = 0.5;
    m->ImageStandardDeviation[1] = 0.3;
    m->GroundValueType = 2;
    for (int k = 0; k < 3; k++) m->GroundStandardDeviation[k] = 0.1 * (k + 1);
    m->InteriorValueType = 2;
    for (int k = 0; k < 3; k++) m->InteriorStandardDeviation[k] = 0.002 * (k + 1);
    m->ExteriorValueType = 2;
    for (int k = 0; k < 6; k++) m->ExteriorStandardDeviation[k] = 0.01 * (k + 1);
    std::string report = smallScratch("small.txt");
    camfix::reportNameReplace(w, report);
    return b;
}
