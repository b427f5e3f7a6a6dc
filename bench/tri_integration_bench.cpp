// Triangulation input and write-back of a block of 16 strips of 40 images
// (640 images, some 10,000 ground points with 3 to 6 measurements each):
// GetTriangulationData and accepting the results (gettrianguresults),
// which find points and measurements through id maps, each beside a
// reference that does the same work by the plain scans of candidates,
// object points and measurements one id at a time. Reports the times of
// both sides and the sizes of the block.
#include "blockkit/core/accessors.h"
#include "blockkit/core/records.h"
#include "camera/model/entries.h"
#include "camera/model/frame_model.h"
#include "camera/triangulation/tri_integration.h"
#include "host/hostcore/kdlm.h"
#include "host/hostcore/kmsc.h"
#include "host/hostcore/kstr.h"

#include <benchmark/benchmark.h>

#include <cmath>
#include <cstring>
#include <string>
#include <vector>

namespace {

const int kStrips = 16, kPerStrip = 40;
// An image measures the points within 1100 of its centre in both x and y. The point (1100, 500)
// lies 1100, 200 and 700 from the images k = 0, 1 and 2 in x, and 500 and 1000 from strips 0 and 1
// in y, so it gets 3 x 2 = 6 measurements.
const double kBase = 900.0, kStripSpacing = 1500.0, kSpacing = 300.0, kReach = 1100.0;

// The block that the four benchmarks share. What one of them writes into it, such as accepted
// ground coordinates, is there for the next.
struct Bench {
    Warpinfo *w = nullptr;
    FrameModelInfo *m = nullptr;
    int32_t measurements = 0;
};

/* The block, built once in code: images through the model's own building
 * entries, points and measurements straight into the block's lists. */
Bench &theBlock()
{
    // The static is filled on the first call and returned as it stands afterwards. The benchmarks
    // call this before their timed loops, so building is not measured.
    static Bench b;
    if (b.w) return b;
    b.w = kpho_WarpinfoCreate(nullptr);
    b.w->ImageList = kdlm_InitList(sizeof(void *), kStrips * kPerStrip, nullptr);
    b.w->RefUnits = kstr_Duplicate("meters");
    b.w->RefZunits = kstr_Duplicate("meters");
    b.w->AngUnits = kstr_Duplicate("radians");
    b.m = ModelInfoCreate(0, b.w, nullptr);
    ExternalSetupData setup = {0, 0, 1500.0, 1};
    ExternalSetup(b.m, &setup);
    // Pixel 9500, the middle of a 19000-pixel side, falls on film coordinate 0: -114 + 0.012 *
    // 9500 = 0. The row term is negative because rows run down while film y runs up.
    const double affine[6] = {-114.0, 0.012, 0.0, 114.0, 0.0, -0.012};
    for (int s = 0; s < kStrips; s++)
        for (int k = 0; k < kPerStrip; k++) {
            ExternalFrameData f;
            memset(&f, 0, sizeof f);
            f.FocalLength = 152.4;
            std::string name = "/no/such/folder/b" + std::to_string(s * kPerStrip + k) + ".img";
            f.ImageFileName = name.c_str();
            f.AffineIsPixelToFilm = 1;
            memcpy(f.Affine, affine, sizeof affine);
            const double e[6] = {k * kBase, s * kStripSpacing, 1700.0, 0.0, 0.0, 0.0};
            memcpy(f.Exterior, e, sizeof e);
            ExternalFrameAdd(b.m, &f, 1 + s * kPerStrip + k);
            // The image just added is the last of the list. Ids are given as 1, 2, 3 and so on in
            // the same order, so image id n sits at index n - 1; the point loop below relies on
            // this.
            Image_data *image = kbgm_ImageGet(b.w, b.w->ImageCount - 1);
            image->ImageColumns = image->ImageRows = 19000;
            Camera_Frame *frame = (Camera_Frame *)kbgm_ModelGet(b.w, b.w->ImageCount - 1);
            for (int a = 0; a < 6; a++) frame->Status[a] = EXTERIOR_STATUS_INIT;
        }
    b.w->GroundPoints = kdlm_InitList(sizeof(void *), 16384, nullptr);
    // The grid starts 1000 before the first centre and ends short of 1000 past the last: (39 * 900
    // + 2000) / 300 + 1 gives 124 columns and (15 * 1500 + 2000) / 300 + 1 gives 82 rows, 10168
    // points in all.
    const int nx = (int)(((kPerStrip - 1) * kBase + 2000.0) / kSpacing) + 1;
    const int ny = (int)(((kStrips - 1) * kStripSpacing + 2000.0) / kSpacing) + 1;
    for (int j = 0; j < ny; j++)
        for (int i = 0; i < nx; i++) {
            const double x = -1000.0 + i * kSpacing, y = -1000.0 + j * kSpacing;
            // Every sixth column and row is control, 21 x 14 = 294 points 1800 apart. Tie points
            // carry coordinates too, but their defined flags stay off.
            const bool control = i % 6 == 0 && j % 6 == 0;
            GroundPoint *p = kpho_RefPointCreate(nullptr);
            p->id = 10 + j * nx + i;
            p->GroundX = x;
            p->GroundY = y;
            p->GroundZ = 200.0;
            p->Xdefined = p->Ydefined = p->Zdefined = control;
            p->PointType = control ? GCP_FULL : GCP_NONE;
            p->PointUsage = control ? GCP_CONTROL : GCP_TIE;
            p->PointUsed = TRUE;
            for (int s = 0; s < kStrips; s++)
                for (int k = 0; k < kPerStrip; k++) {
                    if (fabs(x - k * kBase) > kReach || fabs(y - s * kStripSpacing) > kReach) continue;
                    const int32_t id = 1 + s * kPerStrip + k;
                    ImagePoint *ip = kpho_ImgPointCreate(nullptr);
                    ip->ImageIDNumber = id;
                    // The 0.12 ground units per pixel are close to what the camera gives: 0.012 *
                    // (1700 - 200) / 152.4 = 0.118. At the full reach of 1100 the offset is 9167
                    // pixels, which still lies inside the image.
                    ip->ImageX = 9500.0 + (x - k * kBase) / 0.12;
                    ip->ImageY = 9500.0 - (y - s * kStripSpacing) / 0.12;
                    ip->Xdefined = ip->Ydefined = ip->PointUsed = TRUE;
                    kdlm_Add(p->ImagePoints, &ip, nullptr);
                    p->ImagePointCount++;
                    // Each measurement is entered twice, in the point's own list and as a point id
                    // in the image's list. The two must agree, because input goes from the image's
                    // ids to the point and then back to the measurement.
                    kpho_AddToIdlist(&kbgm_ImageGet(b.w, id - 1)->PointIDList, p->id);
                    b.measurements++;
                }
            kdlm_Add(b.w->GroundPoints, &p, nullptr);
            b.w->GroundPointCount++;
        }
    b.m->ImageStandardDeviation[0] = b.m->ImageStandardDeviation[1] = 0.33;
    return b;
}

// Zeroed, so that a Header nobody has filled reads as null, which the input benchmark tests.
TriangulationData *emptyRecord()
{
    TriangulationData *d = (TriangulationData *)kmsc_HeapMalloc(sizeof *d);
    memset(d, 0, sizeof *d);
    return d;
}

void BM_InputOurs(benchmark::State &state)
{
    Bench &b = theBlock();
    int32_t observations = 0;
    for (auto _ : state) {
        TriangulationData *d = emptyRecord();
        Kerr_ErrorReport *err = nullptr;
        GetTriangulationData(b.m, d, &err);
        // After a failure the rest of the body still runs, so the report and the record are
        // released on that path as well.
        if (err || !d->Header) state.SkipWithError("input failed");
        else observations = d->Header->ObservationCount;
        kerr_DeleteErrorReportEx(&err);
        TriangulationDataFree(d);
    }
    state.counters["images"] = b.w->ImageCount;
    state.counters["points"] = b.w->GroundPointCount;
    state.counters["observations"] = observations;
}

/* The reference: the candidates of step 3 and the observations of step 5
 * found by scanning the candidate list and each point's measurements. */
void BM_InputScanReference(benchmark::State &state)
{
    Bench &b = theBlock();
    Warpinfo *w = b.w;
    int64_t found = 0;
    for (auto _ : state) {
        std::vector<int32_t> ids, index;
        for (int32_t j = 0; j < w->GroundPointCount; j++) {
            GroundPoint *gp = kbgm_GroundPointGet(w, j);
            // A point seen once cannot be intersected. The grid corner (-1000, -1000) lies within
            // reach of the first image alone and drops out here.
            if (gp->PointUsed == TRUE && gp->ImagePointCount > 1) {
                ids.push_back(gp->id);
                index.push_back(j);
            }
        }
        std::vector<TriObservation> obs;
        for (int32_t i = 0; i < w->ImageCount; i++) {
            const Image_data *image = kbgm_ImageGet(w, i);
            for (int32_t k = 0; k < image->PointIDList.count; k++) {
                size_t c = 0;
                while (c < ids.size() && ids[c] != image->PointIDList.ids[k]) c++;
                // The id belongs to a point that is not a candidate, so its measurement is left
                // out.
                if (c == ids.size()) continue;
                GroundPoint *gp = kbgm_GroundPointGet(w, index[c]);
                for (int32_t q = 0; q < gp->ImagePointCount; q++) {
                    const ImagePoint *ip = kbgm_ImagePointGet(gp, q);
                    if (ip->ImageIDNumber == image->id && ip->PointUsed == TRUE) {
                        TriObservation o = {};
                        o.Target = gp->id;
                        o.X = ip->ImageX;
                        o.Y = ip->ImageY;
                        obs.push_back(o);
                        break;
                    }
                }
            }
        }
        found = (int64_t)obs.size();
        // Nothing reads the list's contents, so without this the compiler could drop the work
        // being timed.
        benchmark::DoNotOptimize(obs.data());
    }
    state.counters["observations"] = (double)found;
}

/* A record as a run leaves it: one object point per candidate, its rays
 * point-sorted, its results brought back. */
TriangulationData *adjustedRecord(Bench &b)
{
    TriangulationData *d = emptyRecord();
    Kerr_ErrorReport *err = nullptr;
    GetTriangulationData(b.m, d, &err);
    kerr_DeleteErrorReportEx(&err);
    TriangulationHeader *h = d->Header;
    std::vector<std::vector<std::pair<int32_t, TriObservation>>> rays;
    std::vector<int32_t> ids;
    // Maps a point id straight to its place in ids and rays, with -1 for an id not met yet. Ids
    // run from 10 to 10177, well below the 1048576 entries; a larger grid must keep to that bound.
    std::vector<int32_t> slot(1 << 20, -1);
    // Image i owns the observations from its FirstObservation up to that of entry i + 1, so Images
    // needs a closing entry after the last image.
    for (int32_t i = 0; i < h->ImageCount; i++)
        for (int32_t o = d->Images[i].FirstObservation; o < d->Images[i + 1].FirstObservation; o++) {
            TriObservation ob = d->Observations[o];
            int32_t &s = slot[(size_t)ob.Target];
            if (s < 0) {
                s = (int32_t)ids.size();
                ids.push_back(ob.Target);
                rays.emplace_back();
            }
            // Accepting copies these two fields into the measurement's ResidualX and ResidualY, so
            // they stand for the residuals of a run.
            ob.SigmaX = 0.1f;
            ob.SigmaY = -0.1f;
            rays[(size_t)s].push_back({i, ob});
        }
    // One entry more than there are points, for the closing FirstObservation set below.
    d->Points = (TriPoint *)kmsc_HeapMalloc(sizeof(TriPoint) * (ids.size() + 1));
    memset(d->Points, 0, sizeof(TriPoint) * (ids.size() + 1));
    int32_t n = 0;
    for (size_t j = 0; j < ids.size(); j++) {
        d->Points[j].PointId = ids[j];
        d->Points[j].FirstObservation = n;
        d->Points[j].Z = 200.0;
        for (auto &r : rays[j]) {
            d->Observations[n] = r.second;
            // Target changes meaning with the sort order: in the image-sorted input it is a point
            // id, in the point-sorted result it is an index into Images. Overwriting Observations
            // in place works because rays holds copies of them all.
            d->Observations[n].Target = r.first;
            n++;
        }
    }
    // Closes the last point's range, so that readers can use entry j + 1 for every point.
    d->Points[ids.size()].FirstObservation = n;
    h->PointCount = (int32_t)ids.size();
    // With these at 0 no object point counts as control.
    h->FullControlEnd = h->HorizontalControlEnd = h->VerticalControlEnd = h->ControlCount = h->ControlEntryCount = 0;
    for (int32_t i = 0; i < h->ImageCount; i++) {
        memcpy(d->Images[i].Observed, d->Images[i].Parameters, 6 * sizeof(double));
        d->Images[i].Observed[2] = 1700.0;
    }
    // The model holds the new record from here on. The returned pointer is borrowed: callers must
    // not free it, and the next call of this function ends its life.
    TriangulationDataFree(b.m->Triangulation);
    b.m->Triangulation = d;
    BackTriResultsToMap(b.m, d, &err);
    kerr_DeleteErrorReportEx(&err);
    return d;
}

void BM_AcceptOurs(benchmark::State &state)
{
    Bench &b = theBlock();
    // The record is made outside the loop, so the timing covers acceptance alone.
    adjustedRecord(b);
    if (!TriResultsReady(b.m)) state.SkipWithError("no results to accept");
    for (auto _ : state) TriResultsAccept(b.m);
    state.counters["points"] = b.m->Triangulation->Header->PointCount;
}

/* The reference: each ground point's object point found by a scan of the
 * object points, each ray's measurement by a scan of the point's
 * measurements; the same values written. */
void BM_AcceptScanReference(benchmark::State &state)
{
    Bench &b = theBlock();
    const TriangulationData *d = adjustedRecord(b);
    Warpinfo *w = b.w;
    // Nothing is reset between iterations; each pass writes the same values again and does the
    // same scans.
    for (auto _ : state) {
        for (int32_t g = 0; g < w->GroundPointCount; g++) {
            GroundPoint *gp = kbgm_GroundPointGet(w, g);
            if (gp->PointUsed != TRUE) continue;
            int32_t j = 0;
            while (j < d->Header->PointCount && d->Points[j].PointId != gp->id) j++;
            // The point has no object point in the record and keeps its values.
            if (j == d->Header->PointCount) continue;
            // Control points keep their given coordinates, but their residuals are still written
            // below.
            if (gp->PointUsage == GCP_TIE) {
                gp->GroundX = d->Points[j].X;
                gp->GroundY = d->Points[j].Y;
                gp->GroundZ = d->Points[j].Z;
            }
            for (int32_t o = d->Points[j].FirstObservation; o < d->Points[j + 1].FirstObservation; o++) {
                // Target is an index into Images here, and the measurements are keyed by image id,
                // hence the step through Id.
                const int32_t image = d->Images[d->Observations[o].Target].Id;
                for (int32_t q = 0; q < gp->ImagePointCount; q++) {
                    ImagePoint *ip = kbgm_ImagePointGet(gp, q);
                    if (ip->ImageIDNumber == image) {
                        ip->ResidualX = d->Observations[o].SigmaX;
                        ip->ResidualY = d->Observations[o].SigmaY;
                        break;
                    }
                }
            }
        }
    }
}

// The input pair is registered ahead of the accept pair, so in a full run it sees the block before
// acceptance changes it. Three fixed iterations bound the time of the slow scans.
BENCHMARK(BM_InputOurs)->Unit(benchmark::kMillisecond)->Iterations(3);
BENCHMARK(BM_InputScanReference)->Unit(benchmark::kMillisecond)->Iterations(3);
BENCHMARK(BM_AcceptOurs)->Unit(benchmark::kMillisecond)->Iterations(3);
BENCHMARK(BM_AcceptScanReference)->Unit(benchmark::kMillisecond)->Iterations(3);

} // namespace

BENCHMARK_MAIN();
