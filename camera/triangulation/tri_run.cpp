/*
 * A triangulation run of the frame camera model from start to end: the
 * plug-in entry RunTriangulation (input, driver, results, summary), the
 * results brought from the adjustment frame back to the block's projection
 * and units with the statistics of control and check points, the summary
 * frame, and the two ways of taking results into the block: accepted as
 * solved orientations, points and residuals, or turned into initial
 * values.
 *
 * The record of the last run stays in the model, and so does the mark of
 * the record that finished bringing its results back: only such a record
 * can be accepted, whatever other blocks' models have run since, and not
 * when the adjustment left an image undetermined. Why the last run failed
 * is left in the block's Warpinfo (RunFailure) for a program caller.
 */
#include "camera/triangulation/tri_integration.h"
#include "camera/triangulation/tri_integration_internal.h"
#include "camera/triangulation/tri_driver.h"

#include "blockkit/core/accessors.h"
#include "blockkit/core/framestack.h"
#include "blockkit/core/memory_guard.h"
#include "host/hostcore/kfio.h"
#include "host/hostcore/kint.h"
#include "host/hostcore/kmsc.h"
#include "host/scriptui/koml_busymeter.h"
#include "host/sensorlib/kpho_camera.h"

#include <cmath>
#include <cstring>
#include <unordered_map>
#include <unordered_set>
#include <vector>

// Carries one TriangulationData through a run: it is filled, adjusted, brought back to the block's
// frame in place, summed up, and later copied into the block on request. The model holds the
// record in Triangulation, and TriangulationResults is set to the same pointer once the way back
// is complete, so the equality of the two is what the accepting functions test. The way back
// depends on its order: footprints are computed in the adjustment frame, then come projection and
// units, and the residual statistics last, because they compare finished coordinates and fill the
// Sigmas that acceptance copies as residuals.
#define EXPORT extern "C" __attribute__((visibility("default")))

extern "C" int32_t TriResultsReady(const FrameModelInfo *model)
{
    // Pointer equality is the whole test for a completed way back. Points is not demanded, because
    // a run without object points can also be marked as having results, so users of the record
    // have to check Points themselves.
    const TriangulationData *d = model ? model->Triangulation : nullptr;
    return d && d == model->TriangulationResults && d->Header && d->Images && d->Observations ? 1 : 0;
}

static void meterDestroy(Warpinfo *w, TriangulationData *data)
{
    // A normal run comes here twice, before the way back and again at done. Clearing w->Meter
    // after the destroy makes the second call do nothing, and the header's pointer is cleared too
    // so that it cannot outlive the meter.
    if (w && w->Meter) {
        koml_FrameBusyMeterDestroy(w->Meter);
        w->Meter = nullptr;
    }
    if (data && data->Header) data->Header->Meter = nullptr;
}

EXPORT void RunTriangulation(void *modelHandle)
{
    FrameModelInfo *model = (FrameModelInfo *)modelHandle;
    Kerr_ErrorReport *report = nullptr, *lerr = nullptr;
    TriangulationData *data = nullptr;
    if (!model || !model->Block) return;
    // The mark goes before the old record is freed and before anything can fail. From here until
    // the end of BackTriResultsToMap, TriResultsReady answers 0, so a failed run leaves nothing to
    // accept.
    model->TriangulationResults = nullptr;
    if (model->Triangulation) {
        TriangulationDataFree(model->Triangulation);
        model->Triangulation = nullptr;
    }
    /* a failed allocation of the run's work ends it at done */
    try {
        data = (TriangulationData *)kmsc_HeapMalloc(sizeof *data);
        if (!data) {
            KERR_RAISE(&report, 2, nullptr, "Not enough memory for RunTriangulation.");
            goto done;
        }
        // Zeroed before the model takes ownership: if a later step fails, the half-filled record
        // stays in the model with null pointers where nothing was allocated, and the next run
        // hands it to TriangulationDataFree.
        memset(data, 0, sizeof *data);
        model->Triangulation = data;

        GetTriangulationData(model, data, &lerr);
        if (lerr) {
            KERR_RAISE(&report, 2, lerr, "Error with GetTriangulationData.");
            goto done;
        }
        Triangulate(data, &lerr);
        if (lerr) {
            KERR_RAISE(&report, 2, lerr, "Error with Triangulate.");
            goto done;
        }
        // The meter is taken down here, ahead of the conversion and the summary frame, rather than
        // waiting for done.
        meterDestroy(model->Block, data);
        BackTriResultsToMap(model, data, &lerr);
        if (lerr) {
            KERR_RAISE(&report, 2, lerr, "Error with BackTriResultsToMap.");
            goto done;
        }
        DisplayTriSummary(model, &lerr);
        if (lerr) {
            KERR_RAISE(&report, 2, lerr, "Error with DisplayTriSummary.");
            goto done;
        }
        /* A run that left an image undetermined is shown not converged, and
         * said so: its results cannot be accepted. */
        if (data->Header && data->Header->Undetermined) {
            // This comes after the summary, so the figures are still shown. A negative id means
            // that no single image can be named and the common parameters are the undetermined
            // part.
            if (data->Header->UndeterminedImageId >= 0)
                KERR_RAISE(&report, 2, nullptr,
                           "Image %d is not determined by the observations left: the results cannot be accepted.",
                           data->Header->UndeterminedImageId);
            else
                KERR_RAISE(&report, 2, nullptr,
                           "The common parameters are not determined by the observations left: "
                           "the results cannot be accepted.");
        }
    } MEMORY_FAILURE_CATCH(&report, "Not enough memory for RunTriangulation.")

done:
    // Success, the failed steps and a caught memory failure all meet here, so data may still be
    // null; meterDestroy accepts that.
    meterDestroy(model->Block, data);
    if (report) kerr_PrintErrorReport(report, 0, 0);
    /* The entry returns nothing, so the failure stays with the block for a
     * program caller (kpho_BlockSystemSolve): the report shown, or, for an
     * adjustment that stopped without converging, which the summary shows,
     * a report of that. */
    else if (data && data->Header && data->Header->NotConverged)
        KERR_RAISE(&report, 2, nullptr, "The iteration is not converged!");
    // The report of the previous run is deleted before its pointer is overwritten, and the block
    // then owns the new one. After a converged run without errors report is null, which clears the
    // old failure.
    kerr_DeleteErrorReportEx(&model->Block->RunFailure);
    model->Block->RunFailure = report;
}

/* Observations of object point j in the point-sorted table. */
static int32_t firstRay(const TriangulationData *d, int32_t j) { return d->Points[j].FirstObservation; }
// Reads the entry after point j, so Points needs one more element behind the last point, whose
// FirstObservation closes the last range. With PointCount 5, Points[5] must be readable.
static int32_t endRay(const TriangulationData *d, int32_t j) { return d->Points[j + 1].FirstObservation; }

/* Image index of an observation, rejected or not. */
static int32_t rayImage(const TriObservation *o) { return o->Target >= 0 ? o->Target : -o->Target - 1; }

/* Step 1: mean heights and footprints; 0 with a report. */
static int32_t footprints(FrameModelInfo *model, TriangulationData *d, Kerr_ErrorReport **err)
{
    // Corners is replaced in place, from image coordinates to ground positions, so this step may
    // run once per record. It also has to precede topocentricBack, since orientation and heights
    // must still be in the frame of the adjustment.
    TriangulationHeader *h = d->Header;
    std::vector<double> sum((size_t)h->ImageCount, 0.0);
    std::vector<int32_t> count((size_t)h->ImageCount, 0);
    for (int32_t j = 0; d->Points && j < h->PointCount; j++) {
        if (d->Points[j].State != POINT_ACTIVE) continue;
        // In a SwapYZ block the height is the Y coordinate, and the mean has to be taken along
        // that axis.
        const double z = h->SwapYZ ? d->Points[j].Y : d->Points[j].Z;
        for (int32_t o = firstRay(d, j); o < endRay(d, j); o++) {
            const int32_t t = d->Observations[o].Target;
            // A rejected observation has a negative Target and is left out, so a blunder does not
            // pull the mean height of its image.
            if (t < 0 || t >= h->ImageCount) continue;
            sum[(size_t)t] += z;
            count[(size_t)t]++;
        }
    }
    for (int32_t i = 0; i < h->ImageCount; i++) {
        TriImage *img = &d->Images[i];
        double matrix[12];
        if (kpho_Get3x4ParFromInnerOuter(nullptr, img->Observed, img->Parameters[6], model->RotationType,
                                         model->DirectionType, matrix) != 0) {
            KERR_RAISE_AS("BackTriResultsToMap", err, 2, nullptr, "Error with kpho_Get3x4ParFromInnerOuter!");
            return 0;
        }
        // An image that no active point reaches through an unrejected ray gets height 0.0, which
        // avoids a division by zero and still gives its corners a plane to be projected on.
        img->MeanHeight = count[(size_t)i] > 0 ? sum[(size_t)i] / count[(size_t)i] : 0.0;
        for (int k = 0; k < 4; k++) {
            double X, Y;
            // Parameters 7 and 8 are subtracted to refer the corner to the principal point before
            // its ray is cut with the plane at MeanHeight. The corner is overwritten only when the
            // call returns 0.
            if (kpho_CameraImageAndZToXY(matrix, model->DirectionType, img->Corners[2 * k] - img->Parameters[7],
                                         img->Corners[2 * k + 1] - img->Parameters[8], img->MeanHeight, &X,
                                         &Y) == 0) {
                img->Corners[2 * k] = X;
                img->Corners[2 * k + 1] = Y;
            }
        }
    }
    return 1;
}

/* One point from the tangent plane to map coordinates (geographic radians
 * for a geographic block); its height is written to *z. */
static int32_t toMap(Kprj_Projection *projection, const Kmod_TangentPlaneTransform *t, const Kprj_Spheroid *s,
                     double *x, double *y, double *z, int32_t keepHeight, Kerr_ErrorReport **err)
{
    // The way is tangent plane, geocentric, geographic, then the map projection. *x and *y are
    // written only after the projection has succeeded, so a failing point keeps its old
    // coordinates.
    Kerr_ErrorReport *lerr = nullptr;
    double X, Y, Z, p[2], hgt;
    kmod_TangentPlaneToGeocentric(*x, *y, *z, &X, &Y, &Z, t);
    kmod_GeocentricToGeographic(X, Y, Z, &p[0], &p[1], &hgt, s->eSquared, s->a);
    // Input and output are the same array p. Without a forward function p keeps longitude and
    // latitude, which is how a geographic block gets radians.
    if (projection->forward && projection->forward(p, projection->data, p, 1, &lerr) != 0) {
        KERR_RAISE_AS("BackTriResultsToMap", err, 2, lerr, "Error with forward geographic transformation!");
        return 0;
    }
    kerr_DeleteErrorReportEx(&lerr);
    *x = p[0];
    *y = p[1];
    // With keepHeight 0 the caller's z is only an input; image corners use this because they have
    // a plane height but no height of their own to store.
    if (keepHeight) *z = hgt;
    return 1;
}

/* Step 2: topocentric results back to the map; 0 with a report. */
static int32_t topocentricBack(Warpinfo *w, TriangulationData *d, Kerr_ErrorReport **err)
{
    // Converts in place and stops at the first failure, which can leave the record partly in map
    // coordinates. BackTriResultsToMap then returns before it marks the results, so such a record
    // is not accepted.
    Kerr_ErrorReport *lerr = nullptr;
    TriangulationHeader *h = d->Header;
    const Kprj_Spheroid *s = w->ProParameters->proSpheroid;
    Kmod_TangentPlaneTransform *t = nullptr;
    int32_t ok = 0;
    Kprj_Projection *projection = kprj_ProjectionInit(kint_GetInit(), w->ProParameters, &lerr);
    if (!projection || lerr || !s) {
        KERR_RAISE_AS("BackTriResultsToMap", err, 2, lerr, "kprj_ProjectionInit failed");
        kprj_ProjectionFree(&projection);
        return 0;
    }
    // The tangent plane touches the spheroid at the block's centre with height 0.0. The transform
    // is allocated on the heap and released at done together with the projection.
    t = kmod_DeriveTp2GcTransform(w->CenterLon, w->CenterLat, 0.0, s->eSquared, s->a);
    if (!t) {
        KERR_RAISE_AS("BackTriResultsToMap", err, 2, nullptr, "kprj_ProjectionInit failed");
        goto done;
    }
    // Full control entries are converted back here; entries from FullControlEnd on keep the
    // coordinates they have.
    for (int32_t j = 0; j < h->FullControlEnd; j++) {
        TriControlPoint *c = &d->ControlPoints[j];
        if (!toMap(projection, t, s, &c->X, &c->Y, &c->Z, 1, err)) goto done;
    }
    // Makes the horizontal-only and height-only groups empty. The later statistics therefore treat
    // entries from FullControlEnd up to the adjusted count as check entries, so this must happen
    // before steps 4 to 7 read the limits.
    h->HorizontalControlEnd = h->VerticalControlEnd = h->FullControlEnd;
    for (int32_t j = 0; d->Points && j < h->PointCount; j++) {
        TriPoint *p = &d->Points[j];
        if (p->State == POINT_UNUSABLE) continue;
        if (!toMap(projection, t, s, &p->X, &p->Y, &p->Z, 1, err)) goto done;
    }
    for (int32_t i = 0; i < h->ImageCount; i++) {
        TriImage *img = &d->Images[i];
        if (!toMap(projection, t, s, &img->Parameters[0], &img->Parameters[1], &img->Parameters[2], 1, err))
            goto done;
        for (int k = 0; k < 4; k++) {
            // A fresh copy for each corner, so that all four start from the same mean height and
            // MeanHeight itself stays unchanged.
            double z = img->MeanHeight;
            if (!toMap(projection, t, s, &img->Corners[2 * k], &img->Corners[2 * k + 1], &z, 0, err)) goto done;
        }
    }
    ok = 1;
done:
    kprj_ProjectionFree(&projection);
    kmsc_HeapFree(t);
    return ok;
}

/* Root mean square of the image residuals of the given object points
 * observations that were not rejected, scaled to the report unit. */
static void imageRms(const TriangulationData *d, const std::vector<int32_t> &points, float rms[2], int32_t n[2])
{
    // The sums run over the rays of all listed points together, so a point with many rays weighs
    // more than one with few. A point listed twice would be counted twice.
    const TriangulationHeader *h = d->Header;
    double sx = 0.0, sy = 0.0;
    int32_t count = 0;
    for (int32_t j : points)
        for (int32_t o = firstRay(d, j); o < endRay(d, j); o++) {
            const TriObservation *ob = &d->Observations[o];
            if (ob->Target < 0) continue;
            sx += (double)ob->SigmaX * ob->SigmaX;
            sy += (double)ob->SigmaY * ob->SigmaY;
            count++;
        }
    // Zeros are stored first, so a group without usable rays reports 0 with count 0 instead of
    // dividing by zero.
    rms[0] = rms[1] = 0.0f;
    n[0] = n[1] = 0;
    if (count == 0) return;
    // SigmaX and SigmaY are in pixels, and the factor turns them into the report unit. For
    // example, sx = 0.5 over 2 rays gives 0.5 pixels; with ReportUnits 0 and PixelSize 0.01 the
    // stored value is 0.005.
    double f = h->ReportUnits == 0 ? h->PixelSize : h->ReportUnits == 2 ? (double)h->PixelSize * 1000.0 : 1.0;
    rms[0] = (float)(sqrt(sx / count) * f);
    rms[1] = (float)(sqrt(sy / count) * f);
    n[0] = n[1] = count;
}

static int32_t checkState(int16_t state)
{
    // Wider than the POINT_ACTIVE test applied to control points in step 6: points held as check
    // points or short of rays still have coordinates that are compared and accepted.
    return state == POINT_ACTIVE || state == POINT_CHECK || state == POINT_FEW_RAYS;
}

/* Sums the residuals of a control entry over the axes `axes` (bit 0 X,
 * bit 1 the other horizontal axis, bit 2 height), storing only those. */
static void groundResidual(TriControlPoint *c, const TriPoint *p, int32_t swapYZ, int32_t axes, double sums[3])
{
    // Residuals are adjusted minus given coordinates. Sums and Sigmas are indexed by coordinate,
    // not by role, so groundRms must be called with the same swapYZ. With swapYZ set and axes 4,
    // only element 1 is filled and summed.
    const double r[3] = {p->X - c->X, p->Y - c->Y, p->Z - c->Z};
    const int32_t o = swapYZ ? 2 : 1, hgt = swapYZ ? 1 : 2;
    // Cleared first, so an axis that is not scored reads 0 rather than whatever the adjustment
    // left in that slot.
    c->Sigmas[0] = c->Sigmas[1] = c->Sigmas[2] = 0.0;
    if (axes & 1) {
        c->Sigmas[0] = r[0];
        sums[0] += r[0] * r[0];
    }
    if (axes & 2) {
        c->Sigmas[o] = r[o];
        sums[o] += r[o] * r[o];
    }
    if (axes & 4) {
        c->Sigmas[hgt] = r[hgt];
        sums[hgt] += r[hgt] * r[hgt];
    }
}

static void groundRms(const double sums[3], int32_t nh, int32_t nv, int32_t swapYZ, float rms[3], int32_t n[3])
{
    // Both horizontal axes share nh and the height uses nv. With swapYZ set, nh = 4 and nv = 2,
    // the counts become 4, 2, 4. An empty group gives 0 without a division.
    const int32_t o = swapYZ ? 2 : 1, hgt = swapYZ ? 1 : 2;
    rms[0] = nh > 0 ? (float)sqrt(sums[0] / nh) : 0.0f;
    rms[o] = nh > 0 ? (float)sqrt(sums[o] / nh) : 0.0f;
    rms[hgt] = nv > 0 ? (float)sqrt(sums[hgt] / nv) : 0.0f;
    n[0] = n[o] = nh;
    n[hgt] = nv;
}

/* Axes a check entry of |Class| c is scored on, and whether it counts in
 * the horizontal and the height counts; 0 for an entry without any. */
static int32_t checkAxes(int32_t c) { return c == 1 ? 4 : c == 2 ? 3 : c == 3 ? 7 : 0; }

extern "C" void BackTriResultsToMap(FrameModelInfo *model, TriangulationData *d, Kerr_ErrorReport **err)
{
    KERR_CLEAR(err);
    Kerr_ErrorReport *lerr = nullptr;
    Warpinfo *w = model->Block;
    TriangulationHeader *h = d->Header;
    const int32_t topocentric = h->Topocentric == 1 && w->ProParameters;
    // Kept because ControlEntryCount is raised further down when left-out entries are taken back
    // in. The check statistics need the old limit, up to which entry j and point j belong
    // together.
    const int32_t adjustedEntries = h->ControlEntryCount;
    double hf = 1.0, vf = 1.0;
    /* Left-out entries of a topocentric run, paired with their object point by id. */
    std::vector<std::pair<int32_t, int32_t>> leftOut;

    if (!footprints(model, d, err)) return;
    if (topocentric) {
        if (!topocentricBack(w, d, err)) return;
        if (h->ControlEntriesBefore > h->ControlEntryCount) {
            /* Entries past the adjusted ones that repeat an adjusted id are
             * what the driver's compaction left behind. */
            std::unordered_map<int32_t, int32_t> pointById;
            std::unordered_set<int32_t> adjusted;
            // Runs from the last point to the first, so the lowest index stays when an id occurs
            // more than once: an id at 9 and at 3 ends up as 3.
            for (int32_t j = h->PointCount - 1; d->Points && j >= 0; j--) pointById[d->Points[j].PointId] = j;
            for (int32_t j = 0; j < adjustedEntries; j++) adjusted.insert(d->ControlPoints[j].PointId);
            for (int32_t j = adjustedEntries; j < h->ControlEntriesBefore; j++) {
                const TriControlPoint *c = &d->ControlPoints[j];
                auto found = pointById.find(c->PointId);
                // An entry is dropped if its class is 4, if its id was among the adjusted entries,
                // or if no object point carries its id. The remaining ones are paired by id
                // because their index does not match the point's index.
                if (c->Class == 4 || adjusted.count(c->PointId) || found == pointById.end()) continue;
                leftOut.push_back({j, found->second});
            }
            // Raising the counts brings the left-out entries into the unit conversion below and
            // into the id look-up of TriResultsAccept.
            h->ControlCount = h->ControlEntryCount = h->ControlEntriesBefore;
        }
    }

    /* 3. Units. */
    if (!TriBlockFactors(w, 1, &hf, &vf, &lerr)) {
        KERR_RAISE(err, 2, lerr, "kprj_PointsConvertByUnitName failed");
        return;
    }
    for (int32_t j = 0; j < h->ControlEntryCount; j++) {
        TriControlPoint *c = &d->ControlPoints[j];
        // A factor of exactly 1.0 is skipped, so coordinates already in block units keep their
        // bits.
        if (hf != 1.0) c->X *= hf, c->Y *= hf;
        if (vf != 1.0) c->Z *= vf;
    }
    for (int32_t j = 0; d->Points && j < h->PointCount; j++) {
        TriPoint *p = &d->Points[j];
        if (hf != 1.0) p->X *= hf, p->Y *= hf;
        if (vf != 1.0) p->Z *= vf;
    }
    for (int32_t i = 0; i < h->ImageCount; i++) {
        TriImage *img = &d->Images[i];
        if (hf != 1.0) {
            img->Parameters[0] *= hf;
            img->Parameters[1] *= hf;
            for (int k = 0; k < 8; k++) img->Corners[k] *= hf;
        }
        if (vf != 1.0) img->Parameters[2] *= vf;
    }
    if (!d->Points) {
        // Without object points there are no residuals to collect, but the orientations are
        // complete and can still be accepted.
        if (!h->Undetermined) model->TriangulationResults = d;
        return;
    }

    /* 4. Image residuals of control points. */
    {
        std::vector<int32_t> points;
        // Control entries and object points share the index up to the adjusted count, so j limits
        // both tables, and the PointCount test guards against more entries than points.
        for (int32_t j = 0; j < h->VerticalControlEnd && j < h->PointCount; j++)
            if (d->Points[j].State != POINT_UNUSABLE) points.push_back(j);
        imageRms(d, points, h->ControlImageRms, h->ControlImageCount);
    }
    /* 5. Image residuals of check points. */
    {
        std::vector<int32_t> points;
        for (int32_t j = h->VerticalControlEnd; j < adjustedEntries && j < h->PointCount; j++)
            if (checkState(d->Points[j].State)) points.push_back(j);
        // The second member of the pair is the point index, which is what imageRms expects; the
        // first is the control entry.
        for (auto &e : leftOut)
            if (checkState(d->Points[e.second].State)) points.push_back(e.second);
        imageRms(d, points, h->CheckImageRms, h->CheckImageCount);
    }
    /* 6. Ground residuals of control points. */
    if (h->FullControlEnd + h->HorizontalControlEnd + h->VerticalControlEnd > 0) {
        double sums[3] = {0, 0, 0};
        int32_t nh = 0, nv = 0;
        for (int32_t j = 0; j < h->VerticalControlEnd && j < h->PointCount; j++) {
            // A control point that the adjustment excluded has no part in the accuracy figures,
            // nor are its Sigmas rewritten here.
            if (d->Points[j].State != POINT_ACTIVE) continue;
            // The entries are ordered full, horizontal, vertical, with each limit marking the end
            // of its group. With limits 3, 5 and 6 and all points active, nh becomes 5 and nv
            // becomes 4.
            if (j < h->FullControlEnd) {
                groundResidual(&d->ControlPoints[j], &d->Points[j], h->SwapYZ, 7, sums);
                nh++;
                nv++;
            } else if (j < h->HorizontalControlEnd) {
                groundResidual(&d->ControlPoints[j], &d->Points[j], h->SwapYZ, 3, sums);
                nh++;
            } else {
                groundResidual(&d->ControlPoints[j], &d->Points[j], h->SwapYZ, 4, sums);
                nv++;
            }
        }
        groundRms(sums, nh, nv, h->SwapYZ, h->ControlGroundRms, h->ControlGroundCount);
    }
    /* 7. Ground residuals of check points: class-0 entries have no
     * coordinates to compare. */
    {
        double sums[3] = {0, 0, 0};
        int32_t nh = 0, nv = 0;
        std::vector<std::pair<int32_t, int32_t>> entries;
        // Adjusted entries pair with the point of the same index, while the left-out ones appended
        // next bring the index found by id.
        for (int32_t j = h->VerticalControlEnd; j < adjustedEntries && j < h->PointCount; j++) entries.push_back({j, j});
        entries.insert(entries.end(), leftOut.begin(), leftOut.end());
        for (auto &e : entries) {
            TriControlPoint *c = &d->ControlPoints[e.first];
            const TriPoint *p = &d->Points[e.second];
            // The sign of Class is dropped for the choice of axes: class 1 gives 4 (height), class
            // 2 gives 3 (horizontal), class 3 gives 7 (all), any other gives 0.
            const int32_t axes = checkAxes(abs(c->Class));
            if (!checkState(p->State)) continue;
            // With axes 0 this still clears the Sigmas of the entry, and neither count below goes
            // up.
            groundResidual(c, p, h->SwapYZ, axes, sums);
            if (axes & 1) nh++;
            if (axes & 4) nv++;
        }
        if (!entries.empty()) groundRms(sums, nh, nv, h->SwapYZ, h->CheckGroundRms, h->CheckGroundCount);
    }
    // The mark is set last, since the error returns above must leave it null. An undetermined run
    // still has its statistics filled for the summary but is not marked.
    if (!h->Undetermined) model->TriangulationResults = d;
}

/* ---- the summary ---- */

static void partText(Koml_Part *part, const char *format, double value, int32_t count, Kerr_ErrorReport **err)
{
    char text[64];
    // A negative count selects the format without a count, as used for the total error; the format
    // passed must match that choice.
    if (count >= 0) kfio_Sprintf(text, (int32_t)sizeof text, format, value, (int)count);
    else kfio_Sprintf(text, (int32_t)sizeof text, format, value);
    koml_StringPartValueSet(part, text, err);
}

extern "C" void DisplayTriSummary(FrameModelInfo *model, Kerr_ErrorReport **err)
{
    KERR_CLEAR(err);
    const TriangulationHeader *h = model->Triangulation ? model->Triangulation->Header : nullptr;
    SummaryParts *s = &model->Summary;
    // Without a record or header there is nothing to show, and the function returns without a
    // report.
    if (!h) return;
    Koml_Part *ground[3] = {s->groundx, s->groundy, s->groundz};
    Koml_Part *image[2] = {s->imagex, s->imagey};
    Koml_Part *groundCheck[3] = {s->groundxc, s->groundyc, s->groundzc};
    Koml_Part *imageCheck[2] = {s->imagexc, s->imageyc};
    for (int k = 0; k < 3; k++) {
        partText(ground[k], "%10.4f (%d)", h->ControlGroundRms[k], h->ControlGroundCount[k], err);
        if (err && *err) return;
    }
    for (int k = 0; k < 2; k++) {
        partText(image[k], "%10.4f (%d)", h->ControlImageRms[k], h->ControlImageCount[k], err);
        if (err && *err) return;
    }
    for (int k = 0; k < 3; k++) {
        partText(groundCheck[k], "%10.4f (%d)", h->CheckGroundRms[k], h->CheckGroundCount[k], err);
        if (err && *err) return;
    }
    for (int k = 0; k < 2; k++) {
        partText(imageCheck[k], "%10.4f (%d)", h->CheckImageRms[k], h->CheckImageCount[k], err);
        if (err && *err) return;
    }
    partText(s->totalrmse, "%11.4f", h->StandardError, -1, err);
    if (err && *err) return;
    koml_StringPartValueSet(s->ifconverge, h->NotConverged == 0 ? "  Yes" : "   No", err);
    if (err && *err) return;

    // With no triangulation dialog on screen the summary is shown modally over the frame on the
    // stack. Otherwise it is placed beside the dialog without blocking.
    if (!TriFrameShown) {
        koml_FrameSourceSet(s->frame, (Koml_Part *)kpho_FrameStackGet(nullptr), err);
        if (err && *err) return;
        koml_FrameDisplayModal(s->frame, err);
        return;
    }
    Koml_Part *tri = model->TriangulationDialog.frame;
    koml_FrameSourceSet(s->frame, tri, err);
    if (err && *err) return;
    koml_FrameDisplay(s->frame, err);
    if (err && *err) return;
    int32_t tx = 0, ty = 0, tw = 0, th = 0, sx = 0, sy = 0, sw = 0, sh = 0;
    koml_FrameGeometryGet(tri, &tx, &ty, &tw, &th, err);
    if (err && *err) return;
    koml_FrameGeometryGet(s->frame, &sx, &sy, &sw, &sh, err);
    if (err && *err) return;
    int32_t x = tx - 10, y = ty - 10;
    // The summary goes 10 up and left of the dialog. A dialog at (4, 6) would put it at (-6, -4),
    // so the dialog moves to (10, 10) and the summary to (0, 0), keeping the offset. If just one
    // coordinate is negative, the position is used as it is.
    if (x < 0 && y < 0) {
        koml_FrameGeometrySet(tri, 10, 10, tw, th, err);
        if (err && *err) return;
        x = y = 0;
    }
    koml_FrameGeometrySet(s->frame, x, y, sw, sh, err);
}

/* ---- taking results into the block ---- */

static Image_data *blockImageOf(Warpinfo *w, int32_t id, Camera_Frame **frame)
{
    for (int32_t i = 0; i < w->ImageCount; i++) {
        Image_data *image = kbgm_ImageGet(w, i);
        if (!image || image->id != id) continue;
        *frame = (Camera_Frame *)kbgm_ModelGet(w, i);
        // The first image with the id decides: if it has no camera model the result is null, and
        // later images are not searched.
        return *frame ? image : nullptr;
    }
    return nullptr;
}

/* The self-calibration of a run as a frame's AdditionalParameters. */
static void additionalParametersSet(Camera_Frame *frame, const TriangulationData *d)
{
    const TriangulationHeader *h = d->Header;
    Camera_DoubleArray a;
    // Works on a copy that is written back at the end, so the frame ends with either the new array
    // or an empty one, not a pointer to the freed values.
    memcpy(&a, &frame->AdditionalParameters, sizeof a);
    if (a.count > 0 || a.values) kmsc_HeapFree(a.values);
    a.count = 0;
    a.values = nullptr;
    if (h->ApCount != 0 && d->AdditionalParameterTable) {
        // Four describing values precede the parameters, so ApCount 3 gives 7 values with the
        // parameters in 4 to 6. If the allocation fails the frame is left with no additional
        // parameters.
        a.values = (double *)kmsc_HeapMalloc(sizeof(double) * (size_t)(h->ApCount + 4));
        if (a.values) {
            a.count = h->ApCount + 4;
            a.values[0] = abs(h->ApModel);
            a.values[1] = h->GridSpacing;
            a.values[2] = h->InverseFocal;
            a.values[3] = h->RadialReference;
            for (int32_t k = 0; k < h->ApCount; k++)
                a.values[4 + k] = (double)d->AdditionalParameterTable[k].Scale * d->AdditionalParameterTable[k].Value;
        }
    }
    memcpy(&frame->AdditionalParameters, &a, sizeof a);
}

static ImagePoint *measurementOn(GroundPoint *gp, int32_t imageId)
{
    for (int32_t q = 0; q < gp->ImagePointCount; q++) {
        ImagePoint *m = kbgm_ImagePointGet(gp, q);
        if (m && m->ImageIDNumber == imageId) return m;
    }
    return nullptr;
}

extern "C" void TriResultsAccept(FrameModelInfo *model)
{
    if (!model || !model->Block || !TriResultsReady(model)) return;
    Warpinfo *w = model->Block;
    const TriangulationData *d = model->Triangulation;
    const TriangulationHeader *h = d->Header;
    /* the look-ups first: a failed allocation changes nothing */
    std::unordered_map<int32_t, int32_t> pointById, entryById;
    // Filled backwards so that the first of several points with one id is the one found; the entry
    // table below follows the same rule.
    for (int32_t j = h->PointCount - 1; d->Points && j >= 0; j--) pointById[d->Points[j].PointId] = j;
    for (int32_t j = h->ControlEntryCount - 1; d->ControlPoints && j >= 0; j--)
        entryById[d->ControlPoints[j].PointId] = j;

    for (int32_t i = 0; i < h->ImageCount; i++) {
        const TriImage *img = &d->Images[i];
        Camera_Frame *frame = nullptr;
        Image_data *image = blockImageOf(w, img->Id, &frame);
        if (!image) continue;
        image->ExteriorOrientationExist = TRUE;
        image->ValidCorners = TRUE;
        memcpy(image->ImageCorners, img->Corners, sizeof img->Corners);
        frame->ExteriorSolution = TRUE;
        frame->EarthCurvatureIsApplied = h->Topocentric == 1 ? TRUE : FALSE;
        // Observed is not touched by the way back, so the solved exterior stays in the frame of
        // the adjustment. EarthCurvatureIsApplied, set just above, records whether that frame was
        // the topocentric one, and the two must stay in step.
        memcpy(frame->FinalExterior, img->Observed, 6 * sizeof(double));
        memcpy(frame->FinalInteriorParameters, img->Parameters + 6, 3 * sizeof(double));
        additionalParametersSet(frame, d);
    }

    for (int32_t g = 0; g < w->GroundPointCount; g++) {
        GroundPoint *gp = kbgm_GroundPointGet(w, g);
        if (!gp || gp->PointUsed != TRUE) continue;
        auto found = pointById.find(gp->id);
        if (found == pointById.end()) continue;
        const int32_t j = found->second;
        const TriPoint *p = &d->Points[j];
        const double obj[3] = {p->X, p->Y, p->Z};
        /* Horizontal axes X and o, height axis hgt (Y-axis blocks: Z and Y). */
        const int32_t o = h->SwapYZ ? 2 : 1, hgt = h->SwapYZ ? 1 : 2;
        // Points in any other state keep their ground coordinates, defined flags and ground
        // residuals; their image residuals may still be copied further down.
        if (checkState(p->State)) {
            gp->Xdefined = gp->Ydefined = gp->Zdefined = TRUE;
            if (gp->PointUsage == GCP_TIE) {
                gp->GroundX = p->X;
                gp->GroundY = p->Y;
                gp->GroundZ = p->Z;
            } else {
                double r[3] = {0, 0, 0};
                auto entry = entryById.find(gp->id);
                if (entry != entryById.end()) {
                    const TriControlPoint *c = &d->ControlPoints[entry->second];
                    const int32_t cls = abs(c->Class);
                    // Residuals are taken just for the axes that the class was scored on; the
                    // others stay 0 from the initialisation, as they do when the point has no
                    // control entry.
                    if (cls == 1 || cls == 3) r[hgt] = c->Sigmas[hgt];
                    if (cls == 2 || cls == 3) {
                        r[0] = c->Sigmas[0];
                        r[o] = c->Sigmas[o];
                    }
                }
                double ground[3] = {gp->GroundX, gp->GroundY, gp->GroundZ};
                double residual[3] = {gp->ResidualX, gp->ResidualY, gp->ResidualZ};
                // Given coordinates are kept and the adjustment supplies the axes that the point
                // type lacks: a GCP_HORIZ point takes the adjusted height, a GCP_VERT point the
                // adjusted horizontal position. A GCP_FULL point changes in its residuals alone.
                switch (gp->PointType) {
                case GCP_FULL:
                    memcpy(residual, r, sizeof r);
                    break;
                case GCP_HORIZ:
                    ground[hgt] = obj[hgt];
                    residual[0] = r[0];
                    residual[o] = r[o];
                    break;
                case GCP_VERT:
                    ground[0] = obj[0];
                    ground[o] = obj[o];
                    residual[hgt] = r[hgt];
                    break;
                default:
                    break;
                }
                gp->GroundX = ground[0];
                gp->GroundY = ground[1];
                gp->GroundZ = ground[2];
                gp->ResidualX = residual[0];
                gp->ResidualY = residual[1];
                gp->ResidualZ = residual[2];
            }
        }
        if (p->State == POINT_UNUSABLE) continue;
        for (int32_t ob = firstRay(d, j); ob < endRay(d, j); ob++) {
            const TriObservation *x = &d->Observations[ob];
            // Rejected rays are included, so their large residuals reach the block too. A Target
            // of -4 decodes to image 3.
            const int32_t im = rayImage(x);
            if (im < 0 || im >= h->ImageCount) continue;
            ImagePoint *m = measurementOn(gp, d->Images[im].Id);
            if (!m) continue;
            m->ResidualX = x->SigmaX;
            m->ResidualY = x->SigmaY;
        }
    }
}

extern "C" void TriResultsToInitialValues(FrameModelInfo *model)
{
    if (!model || !model->Block || !TriResultsReady(model)) return;
    const TriangulationData *d = model->Triangulation;
    for (int32_t i = 0; i < d->Header->ImageCount; i++) {
        const TriImage *img = &d->Images[i];
        Camera_Frame *frame = nullptr;
        if (!blockImageOf(model->Block, img->Id, &frame)) continue;
        for (int k = 0; k < 6; k++) {
            // A fixed element keeps the user's value. Elements of any other status take the
            // adjusted value, and an unknown one becomes an initial value so that the number just
            // stored is recognised as present.
            if (frame->Status[k] == EXTERIOR_STATUS_FIXED) continue;
            // Takes Parameters, whose position was brought back to map coordinates and block
            // units, unlike the Observed values that TriResultsAccept stores as the solution.
            frame->InitExterior[k] = img->Parameters[k];
            if (frame->Status[k] == EXTERIOR_STATUS_UNKNOWN) frame->Status[k] = EXTERIOR_STATUS_INIT;
        }
        memcpy(frame->FinalInteriorParameters, img->Parameters + 6, 3 * sizeof(double));
    }
}
