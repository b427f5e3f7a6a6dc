/*
 * Automatic tie points of a frame-camera block: the ComputeAutoTie entry
 * runs the matcher's steps in their fixed order under one progress meter on
 * the input of autotie_input.cpp, and SetResultAndWarning hands the result to
 * the model as observations grouped by tie point, with the pairs whose
 * matching looks weak as lines of the "tedit" text frame.
 *
 * The result arrays belong to the model; the block's Warpinfo holds the same
 * pointers. A failed run leaves no result in either.
 */
#include "camera/model/autotie.h"
#include "camera/model/entries.h"

#include "blockkit/core/accessors.h"
#include "blockkit/core/framestack.h"
#include "blockkit/core/memory_guard.h"
#include "host/hostcore/kfio.h"
#include "host/hostcore/kmsc.h"
#include "host/hostcore/kstr.h"
#include "host/scriptui/koml.h"
#include "host/scriptui/koml_text.h"

#include <cstring>
#include <vector>

// Runs one matching pass for a model and turns its outcome into grouped observations.
// ComputeAutoTie owns the run's working data (settings, image array, progress meter) and takes it
// through the matcher's steps. SetResultAndWarning then stages the matched point numbers image by
// image, has tiesGroup write the model's two arrays and has warningsWrite look at the neighbour
// pairs. A step that reports an error ends the run at a single cleanup block. Whoever replaces or
// frees the arrays must call resultPublish afterwards, because the block holds plain copies of the
// pointers.
#define EXPORT extern "C" __attribute__((visibility("default")))

// Clears the model's side only: the block still points at the freed arrays until resultPublish
// runs, so nothing may read them through the block in between.
static void resultClear(FrameModelInfo *model)
{
    kmsc_HeapFree(model->AutoTieCoords);
    model->AutoTieCoords = nullptr;
    kmsc_HeapFree(model->UniqueTieIndex);
    model->UniqueTieIndex = nullptr;
    model->AutoTiePts = 0;
    model->UniqueTiePts = 0;
}

// Copies pointers, not contents. The block borrows the arrays, and freeing them through it would
// make resultClear free them twice.
static void resultPublish(FrameModelInfo *model)
{
    Warpinfo *w = model->Block;
    if (!w) return;
    w->AutoTiePts = model->AutoTiePts;
    w->AutoTieCoords = model->AutoTieCoords;
    w->UniqueTiePts = model->UniqueTiePts;
    w->UniqueTieIndex = model->UniqueTieIndex;
}

/* ---- SetResultAndWarning ---- */

/* One staged observation: point number and matcher x, y. */
typedef struct StagedTie {
    // Staged values are non-zero; tiesGroup decides whether they lie in range.
    int32_t Point;
    float X, Y;
} StagedTie;

/*
 * Groups the staged observations by point into the model's arrays, in the
 * order of a scan that starts a group at each point's first image (never the
 * last) and adds the point's first observation on every later image. An id
 * table replaces the scan. Point numbers outside 1..UniquePointCount and
 * repeats within one image are skipped, so that nothing is written past the
 * two arrays; the counts written become the model's.
 */
static void tiesGroup(FrameModelInfo *model, const TieMatchImage *images, int32_t n, const StagedTie *staged,
                      const int32_t *start, int32_t points, int32_t observations)
{
    /* per point, its first observation on each image, image order */
    std::vector<int32_t> seenOn((size_t)points + 1, -1), firstImage((size_t)points + 1, -1);
    // count[p + 1] first counts the observations of point p; the running sum below turns
    // count[p]..count[p + 1] into the point's range in member. With 2 observations of point 1 and
    // 3 of point 2, {0, 0, 2, 3} becomes {0, 0, 2, 5}: point 1 owns 0..1 and point 2 owns 2..4.
    std::vector<int32_t> count((size_t)points + 2, 0);
    std::vector<uint8_t> keep((size_t)start[n], 0);
    for (int32_t c = 0; c < n; c++)
        for (int32_t e = start[c]; e < start[c + 1]; e++) {
            int32_t p = staged[e].Point;
            // seenOn holds the last image on which the point was kept, so a second entry with the
            // same number on image c is recognised without a search.
            if (p < 1 || p > points || seenOn[(size_t)p] == c) continue;
            seenOn[(size_t)p] = c;
            if (firstImage[(size_t)p] < 0) firstImage[(size_t)p] = c;
            keep[(size_t)e] = 1;
            count[(size_t)p + 1]++;
        }
    for (int32_t p = 1; p <= points; p++) count[(size_t)p + 1] += count[(size_t)p];
    std::vector<int32_t> member((size_t)count[(size_t)points + 1]);
    // The write positions are a copy because count must keep the range starts for the output loop.
    // Entries are visited in image order, so each point's members end up in image order too.
    std::vector<int32_t> fill(count.begin(), count.end() - 1);
    for (int32_t c = 0; c < n; c++)
        for (int32_t e = start[c]; e < start[c + 1]; e++)
            if (keep[(size_t)e]) member[(size_t)fill[(size_t)staged[e].Point]++] = e;

    /* image of an entry, by its position in the staging list */
    std::vector<int32_t> imageOf((size_t)start[n]);
    for (int32_t c = 0; c < n; c++)
        for (int32_t e = start[c]; e < start[c + 1]; e++) imageOf[(size_t)e] = c;

    int32_t d = 0, u = 0;
    // The last image can start no group: a point first seen there has a single observation, since
    // repeats within an image were dropped.
    for (int32_t i = 0; i + 1 < n; i++)
        for (int32_t e = start[i]; e < start[i + 1]; e++) {
            int32_t p = staged[e].Point;
            // Entries on later images are passed over because the point's group was written in
            // full at its first image.
            if (!keep[(size_t)e] || firstImage[(size_t)p] != i) continue;
            // These limits are the allocated sizes. Stopping at u == points leaves the extra index
            // cell free for the end mark written after the loop.
            if (d >= observations || u >= points) continue;
            model->UniqueTieIndex[u] = d;
            for (int32_t k = count[(size_t)p]; k < count[(size_t)p + 1] && d < observations; k++) {
                const StagedTie *s = &staged[member[(size_t)k]];
                AutoTieCoord *o = &model->AutoTieCoords[d++];
                o->Image = images[imageOf[(size_t)member[(size_t)k]]].BlockIndex;
                // Matcher pixels become block image coordinates: 100.5 is stored as 100.0.
                o->X = s->X - 0.5f;
                o->Y = s->Y - 0.5f;
            }
            u++;
        }
    // The end mark lets group u be read as UniqueTieIndex[u] up to UniqueTieIndex[u + 1], the last
    // group included. Groups of 2 and 3 observations give 0, 2, 5.
    model->UniqueTieIndex[u] = d;
    model->AutoTiePts = d;
    model->UniqueTiePts = u;
}

/* Appends one warning line; the frame is prepared before the first. */
static void warningAppend(FrameModelInfo *model, int32_t *first, char *line, const char *format, const char *a,
                          const char *b)
{
    // Reports of the text frame calls are deleted after each call, so trouble with the display
    // does not fail a run whose tie points are good.
    Kerr_ErrorReport *lerr = nullptr;
    Koml_Part *frame = model->TextReport.frame, *text = model->TextReport.textarea;
    if (*first) {
        *first = 0;
        koml_FrameSourceSet(frame, (Koml_Part *)kpho_FrameStackGet(&lerr), &lerr);
        kerr_DeleteErrorReportEx(&lerr);
        koml_FrameDisplay(frame, &lerr);
        kerr_DeleteErrorReportEx(&lerr);
        // Selecting everything and cutting it removes the text left from before. This happens at
        // the first warning only, so a run without warnings leaves the frame as it was.
        int32_t last = koml_TextGetLastPosition(text, &lerr);
        kerr_DeleteErrorReportEx(&lerr);
        koml_TextSetSelection(text, 0, last, &lerr);
        kerr_DeleteErrorReportEx(&lerr);
        koml_TextCut(text, &lerr);
        kerr_DeleteErrorReportEx(&lerr);
    }
    // Two names from 64-byte buffers and fewer than 70 characters of fixed text stay within the
    // 256 bytes of line.
    kfio_Sprintf(line, 256, format, a, b);
    koml_TextAppendLine(text, line, &lerr);
    kerr_DeleteErrorReportEx(&lerr);
}

static void warningsWrite(FrameModelInfo *model, const TieMatchImage *images, int32_t n, char *line)
{
    int32_t first = 1;
    char nameI[64], nameN[64];
    for (int32_t i = 0; i < n; i++)
        for (int32_t j = 0; j < TIEMATCH_SLOTS; j++) {
            int32_t nb = images[i].Neighbour[j];
            // Negative slots include neighbours that slotOverlap rejected for too little overlap;
            // those pairs get no warning.
            if (nb < 0 || nb >= n) continue;
            kstr_GetNamePart(images[i].FileName, nameI, 64);
            kstr_GetNamePart(images[nb].FileName, nameN, 64);
            if (images[i].PairOrientation[j].Mse > 1.0f)
                warningAppend(model, &first, line,
                              "The common points on image %s and %s might have gross errors!\n", nameI, nameN);
            // Feature lists count from 1. A missing list leaves matched at 0, which also gives the
            // warning of fewer than 3 points.
            int32_t matched = 0;
            const TieFeature *features = images[i].Features[0];
            for (int32_t b = 1; features && b <= images[i].FeatureCount[0]; b++)
                if (features[b].Match[j] != 0) matched++;
            if (matched < 3)
                warningAppend(model, &first, line,
                              "The number of common points on image %s and %s might be less than 3!\n", nameI,
                              nameN);
        }
}

// Beyond the null check every path goes through cleanup, which also releases the names, level 0
// features and point ids of the images, so the caller can't use these afterwards. With a null
// argument it returns at once and releases nothing.
extern "C" void SetResultAndWarning(FrameModelInfo *model, TieMatchImage *images, TieMatchParameters *params,
                                    Kerr_ErrorReport **err)
{
    char *line = nullptr;
    Kerr_ErrorReport *grouping = nullptr;
    StagedTie *staged = nullptr;
    int32_t *start = nullptr;
    int32_t n = params ? params->ImageCount : 0;
    int32_t total = 0;

    KERR_CLEAR(err);
    if (!model || !images || !params) return;
    for (int32_t i = 0; i < n; i++) {
        Image_data *im = kbgm_ImageGet(model->Block, images[i].BlockIndex);
        if (im) im->PyramidExist = 1;
    }
    resultClear(model);
    // These counts are provisional: tiesGroup replaces them with what it really wrote, and
    // ComputeAutoTie clears them when the call comes back with a report.
    model->AutoTiePts = params->ObservationCount;
    model->UniqueTiePts = params->UniquePointCount;

    line = (char *)kmsc_HeapMalloc(256);
    if (!line) {
        KERR_RAISE(err, 2, nullptr, "Not enough memory for SetResultAndWarning");
        goto cleanup;
    }
    // Both counts size allocations below, where a negative value would turn into a huge size_t.
    if (params->ObservationCount <= 0 || params->UniquePointCount <= 0) {
        KERR_RAISE(err, 2, nullptr, "No tie points automatically generated!");
        goto cleanup;
    }

    /* staging: sized by the ids present, whatever the counts say */
    for (int32_t i = 0; i < n; i++)
        for (int32_t b = 1; images[i].PointIds && images[i].Features[0] && b <= images[i].FeatureCount[0]; b++)
            if (images[i].PointIds[b] != 0) total++;
    // One entry more than there are images, so that start[c]..start[c + 1] also bounds the last
    // image.
    start = (int32_t *)kmsc_HeapMalloc(sizeof(int32_t) * ((size_t)n + 1));
    // At least one record is requested, because a null pointer is read as lack of memory right
    // below.
    staged = (StagedTie *)kmsc_HeapMalloc(sizeof(StagedTie) * (total > 0 ? (size_t)total : 1));
    if (!start || !staged) {
        KERR_RAISE(err, 2, nullptr, "Not enough memory for SetResultAndWarning");
        goto cleanup;
    }
    // The second pass must use the same conditions as the counting pass, or staged would overflow.
    total = 0;
    for (int32_t i = 0; i < n; i++) {
        start[i] = total;
        for (int32_t b = 1; images[i].PointIds && images[i].Features[0] && b <= images[i].FeatureCount[0]; b++) {
            if (images[i].PointIds[b] == 0) continue;
            staged[total].Point = images[i].PointIds[b];
            staged[total].X = images[i].Features[0][b].X;
            staged[total].Y = images[i].Features[0][b].Y;
            total++;
        }
    }
    start[n] = total;

    model->UniqueTieIndex = (int32_t *)kmsc_HeapMalloc(sizeof(int32_t) * ((size_t)params->UniquePointCount + 1));
    model->AutoTieCoords = (AutoTieCoord *)kmsc_HeapMalloc(sizeof(AutoTieCoord) * (size_t)params->ObservationCount);
    if (!model->UniqueTieIndex || !model->AutoTieCoords) {
        resultClear(model);
        KERR_RAISE(err, 2, nullptr, "Not enough memory for SetResultAndWarning");
        goto cleanup;
    }
    // The vectors inside tiesGroup can throw. The failure goes to a local report first, since err
    // may be null and the arrays have to be cleared in either case.
    try {
        tiesGroup(model, images, n, staged, start, params->UniquePointCount, params->ObservationCount);
        warningsWrite(model, images, n, line);
    } MEMORY_FAILURE_CATCH(&grouping, "Not enough memory for SetResultAndWarning")
    if (grouping) {
        /* no half-grouped result stays behind */
        resultClear(model);
        if (err) *err = grouping;
        else kerr_DeleteErrorReportEx(&grouping);
    }

cleanup:
    kmsc_HeapFree(line);
    kmsc_HeapFree(staged);
    kmsc_HeapFree(start);
    // The pointers are set to null because TieImagesFree goes over the same records at the end of
    // the run.
    for (int32_t i = 0; i < n; i++) {
        kmsc_HeapFree(images[i].FileName);
        images[i].FileName = nullptr;
        kmsc_HeapFree(images[i].Features[0]);
        images[i].Features[0] = nullptr;
        kmsc_HeapFree(images[i].PointIds);
        images[i].PointIds = nullptr;
    }
}

/* ---- the entry ---- */

EXPORT void ComputeAutoTie(void *modelRecord)
{
    FrameModelInfo *model = (FrameModelInfo *)modelRecord;
    Kerr_ErrorReport *report = nullptr, *lerr = nullptr;
    TieMatchParameters *params = nullptr;
    TieMatchImage *images = nullptr;
    Kmet_MeterInfo *meter = nullptr;
    Autotie_Parameters *tie = nullptr;
    int32_t succeeded = 0;

    if (!model) return;
    // The block shares these arrays, so its copies are reset right after the model's are freed.
    resultClear(model);
    resultPublish(model);

    try { /* a failed allocation of the run's work ends it at cleanup */
    params = (TieMatchParameters *)kmsc_HeapMalloc(sizeof(TieMatchParameters));
    // Zeroed settings give ImageCount 0, so cleanup has a defined count to work with even when a
    // reader stops early.
    if (params) memset(params, 0, sizeof *params);
    if (!params) {
        KERR_RAISE(&report, 2, nullptr, "Not enough memory for ComputeAutoTie");
        goto cleanup;
    }
    tie = model->Block ? kbgm_TieParametersGet(model->Block) : nullptr;
    if (!tie) {
        KERR_RAISE(&report, 2, nullptr, "Getting strategy parameter failed !");
        goto cleanup;
    }
    meter = kmet_MeterInfoCreate(nullptr, "Automatic Tie Point Generation", 0, &lerr);
    if (lerr) {
        KERR_RAISE(&report, 2, lerr, "Error with creating progress meter!");
        goto cleanup;
    }
    // A reader can return an array together with a report. Both are tested, and cleanup frees the
    // partial array.
    images = tie->InitType == 0 ? ReadCameraStruct(model, params, &lerr) : ReadTiePointStruct(model, params, &lerr);
    if (!images || lerr) {
        KERR_RAISE(&report, 2, lerr, "Error with reading initial values!");
        goto cleanup;
    }
    SetInitPa(params);
    EnsurePyramidAndStatis(images, params, meter, &lerr);
    if (lerr) {
        KERR_RAISE(&report, 2, lerr, "Error with checking image pyramid and statistics!");
        goto cleanup;
    }
    // InitType has to choose the same path here, in the reader and in the overlap step: the two
    // readers fill Affine with opposite directions and only ReadCameraStruct sets Scale.
    if (tie->InitType == 0) EnsureExterCamera(images, params, &lerr);
    else GetImageParameter(images, params, &lerr);
    if (lerr) {
        KERR_RAISE(&report, 2, lerr, "Error with preparation of image orientation information!");
        goto cleanup;
    }
    BlockTopo(images, params, 4, &lerr);
    if (lerr) {
        KERR_RAISE(&report, 2, lerr, "Error with preparation of block connections!");
        goto cleanup;
    }
    if (tie->InitType == 0) OverlapCamera(images, params, &lerr);
    else OverlapFromTie(images, params, &lerr);
    if (lerr) {
        KERR_RAISE(&report, 2, lerr, "Error with preparation of overlap areas!");
        goto cleanup;
    }
    BaseComputation(images, params, meter, &lerr);
    if (lerr) {
        KERR_RAISE(&report, 2, lerr, "Error with computation of tie points!");
        goto cleanup;
    }
    // The meter is closed before the warnings may open their frame, and the null keeps cleanup
    // from destroying it again.
    kmet_MeterInfoDestroy(meter, nullptr);
    meter = nullptr;
    SetResultAndWarning(model, images, params, &lerr);
    if (lerr) {
        KERR_RAISE(&report, 2, lerr, "Error with setting the automatically generated tie points!");
        goto cleanup;
    }
    // Reached only when no step reported and nothing was thrown; otherwise cleanup discards the
    // result.
    succeeded = 1;
    } MEMORY_FAILURE_CATCH(&report, "Not enough memory for ComputeAutoTie")

cleanup:
    // Clearing comes before publishing, so the block receives either the finished arrays or nulls,
    // not freed pointers.
    if (!succeeded) resultClear(model);
    resultPublish(model);
    if (report) {
        kerr_PrintErrorReport(report, 0, nullptr);
        kerr_DeleteErrorReportEx(&report);
    }
    if (meter) kmet_MeterInfoDestroy(meter, nullptr);
    // The image count is read from params, so params must be freed last.
    TieImagesFree(images, params);
    kmsc_HeapFree(params);
}
