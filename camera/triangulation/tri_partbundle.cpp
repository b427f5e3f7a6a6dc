/*
 * Adjustment of the oriented part of a block during the search for initial
 * values. Resections from intersected points and intersections from
 * resected images hand every error on: across a large block with control
 * only at its edges the orientations drift from image to image until the
 * inner strips can no longer be oriented. Adjusting the images oriented so
 * far together with the points they determine, against the control they
 * see, holds the drift at what the block's geometry allows.
 *
 * Each connected part of the oriented images becomes a block of its own
 * (images numbered by Cuthill-McKee for a narrow band, held control first,
 * point-sorted rays) that the self-calibrating bundle adjusts with fixed
 * interior orientation and no additional parameters. The part blocks and
 * their tables come from the toolkit heap and are released on every
 * return; the results are copied back only from an adjustment that
 * converged. Writes no report.
 */
#include "camera/triangulation/tri_partbundle.h"
#include "camera/triangulation/tri_selfbundle.h"
#include "host/hostcore/kmsc.h"

#include <algorithm>
#include <cmath>
#include <cstring>
#include <vector>

namespace {

const char *const kNoMemory = "Not enough memory for Triangulate";

/* Iterations of one part's adjustment: the passes hand over values close
 * to its solution, which the bundle reaches in a few. */
const int16_t kPartIterations = 10;

/* Largest point correction (metres) that ends a part's adjustment: far
 * below the errors that would stop the passes, so that the part need not
 * iterate to the precision of the final adjustment. */
const float kPartConvergenceM = 1e-3f;

/* Rays of point j on images of the part (`place[i]` >= 0). */
int32_t raysInPart(const TriangulationData *data, int32_t j, const std::vector<int32_t> &place)
{
    int32_t n = 0;
    for (int32_t o = data->Points[j].FirstObservation; o < data->Points[j + 1].FirstObservation; o++) {
        const int32_t t = data->PointObservations[o].Target;
        if (t >= 0 && place[t] >= 0) n++;
    }
    return n;
}

/* Oriented images joined by the active points two or more of them see. */
void orientedAdjacency(const TriangulationData *data, std::vector<std::vector<int32_t>> &adjacent)
{
    const TriangulationHeader *h = data->Header;
    adjacent.assign((size_t)h->ImageCount, std::vector<int32_t>());
    std::vector<int32_t> rays;
    for (int32_t j = 0; j < h->PointCount; j++) {
        if (data->Points[j].State != POINT_ACTIVE) continue;
        rays.clear();
        for (int32_t o = data->Points[j].FirstObservation; o < data->Points[j + 1].FirstObservation; o++) {
            const int32_t t = data->PointObservations[o].Target;
            if (t >= 0 && data->Images[t].WorkFlag == 0) rays.push_back(t);
        }
        for (size_t a = 0; a < rays.size(); a++)
            for (size_t b = a + 1; b < rays.size(); b++) {
                adjacent[(size_t)rays[a]].push_back(rays[b]);
                adjacent[(size_t)rays[b]].push_back(rays[a]);
            }
    }
    for (std::vector<int32_t> &list : adjacent) {
        std::sort(list.begin(), list.end());
        list.erase(std::unique(list.begin(), list.end()), list.end());
    }
}

/* Breadth-first levels from `start` over unmarked images; the images in
 * visiting order (neighbours by ascending degree: Cuthill-McKee). */
void visitFrom(const std::vector<std::vector<int32_t>> &adjacent, int32_t start, std::vector<int32_t> &level,
               std::vector<int32_t> &order)
{
    order.clear();
    order.push_back(start);
    level[(size_t)start] = 0;
    std::vector<int32_t> next;
    for (size_t k = 0; k < order.size(); k++) {
        const int32_t i = order[k];
        next.clear();
        for (int32_t l : adjacent[(size_t)i])
            if (level[(size_t)l] < 0) {
                level[(size_t)l] = level[(size_t)i] + 1;
                next.push_back(l);
            }
        std::stable_sort(next.begin(), next.end(), [&](int32_t a, int32_t b) {
            return adjacent[(size_t)a].size() < adjacent[(size_t)b].size();
        });
        order.insert(order.end(), next.begin(), next.end());
    }
}

/* The connected part of `seed` in band order: Cuthill-McKee from an image
 * at the far end of the part (found by repeated breadth-first search), so
 * that images sharing points get near numbers across a block of strips. */
void partInBandOrder(const std::vector<std::vector<int32_t>> &adjacent, int32_t seed, std::vector<int32_t> &part)
{
    std::vector<int32_t> level(adjacent.size(), -1);
    int32_t start = seed;
    int32_t depth = -1;
    for (int round = 0; round < 3; round++) {
        std::fill(level.begin(), level.end(), -1);
        visitFrom(adjacent, start, level, part);
        const int32_t deepest = level[(size_t)part.back()];
        if (deepest <= depth) break;
        depth = deepest;
        int32_t far = part.back();
        for (int32_t i : part)
            if (level[(size_t)i] == deepest && adjacent[(size_t)i].size() < adjacent[(size_t)far].size()) far = i;
        start = far;
    }
    std::fill(level.begin(), level.end(), -1);
    visitFrom(adjacent, start, level, part);
}

/* The part's block, its tables on the toolkit heap. */
struct PartBlock {
    TriangulationData data;
    TriangulationHeader header;
    std::vector<int32_t> pointOf; /* index in the driver's points of each part point */
};

void releasePart(PartBlock &b)
{
    kmsc_HeapFree(b.data.AdditionalParameterTable);
    kmsc_HeapFree(b.data.ControlPoints);
    kmsc_HeapFree(b.data.Observations);
    kmsc_HeapFree(b.data.Points);
    kmsc_HeapFree(b.data.Images);
    memset(&b.data, 0, sizeof b.data);
}

/* What the adjustment of a part block demands before it starts: control
 * coordinates (or exterior observations) for a datum and a positive
 * redundancy, counted as the bundle counts them. */
bool partIsDetermined(const PartBlock &b)
{
    const TriangulationHeader *h = &b.header;
    const int64_t held = 3 * (int64_t)h->FullControlEnd;
    if (held < 7 && h->ExteriorMode == 0) return false;
    int64_t observations = 2 * (int64_t)h->ObservationCount;
    for (int32_t i = 0; i < h->ImageCount; i++)
        for (int a = 0; a < 6; a++) {
            const TriImage *img = &b.data.Images[i];
            if (h->ExteriorMode != 0 ? img->Sigmas[a] != 0.0f : img->ParameterStatus[a] == 0) observations++;
        }
    const int64_t unknowns = 6 * (int64_t)h->ImageCount + 3 * (int64_t)h->PointCount - held;
    return observations - unknowns >= 1;
}

/* Builds the block of the images in `part` (band order): the held points
 * first as fixed full control, then every other active point with two rays
 * in the part; rays by ascending part image. False when out of memory. */
bool buildPart(const TriangulationData *data, const uint8_t *known, const std::vector<int32_t> &part, PartBlock &b)
{
    const TriangulationHeader *h = data->Header;
    const int32_t n = (int32_t)part.size();
    std::vector<int32_t> place((size_t)h->ImageCount, -1);
    for (int32_t k = 0; k < n; k++) place[(size_t)part[(size_t)k]] = k;

    b.pointOf.clear();
    int32_t rays = 0, held = 0;
    for (int pass = 0; pass < 2; pass++)
        for (int32_t j = 0; j < h->PointCount; j++) {
            if (data->Points[j].State != POINT_ACTIVE || (known[j] != 0) != (pass == 0)) continue;
            const int32_t r = raysInPart(data, j, place);
            if (r < (pass == 0 ? 1 : 2)) continue;
            b.pointOf.push_back(j);
            rays += r;
            if (pass == 0) held++;
        }
    const int32_t np = (int32_t)b.pointOf.size();

    memset(&b.data, 0, sizeof b.data);
    b.data.Header = &b.header;
    b.data.Images = (TriImage *)kmsc_HeapMalloc(((size_t)n + 1) * sizeof(TriImage));
    b.data.Points = (TriPoint *)kmsc_HeapMalloc(((size_t)np + 1) * sizeof(TriPoint));
    b.data.Observations = (TriObservation *)kmsc_HeapMalloc(((size_t)rays + 1) * sizeof(TriObservation));
    b.data.ControlPoints = (TriControlPoint *)kmsc_HeapMalloc(((size_t)held + 1) * sizeof(TriControlPoint));
    if (!b.data.Images || !b.data.Points || !b.data.Observations || !b.data.ControlPoints) return false;
    memset(b.data.Images, 0, ((size_t)n + 1) * sizeof(TriImage));
    memset(b.data.Points, 0, ((size_t)np + 1) * sizeof(TriPoint));
    memset(b.data.Observations, 0, ((size_t)rays + 1) * sizeof(TriObservation));
    memset(b.data.ControlPoints, 0, ((size_t)held + 1) * sizeof(TriControlPoint));

    for (int32_t k = 0; k < n; k++) {
        b.data.Images[k] = data->Images[part[(size_t)k]];
        b.data.Images[k].FirstObservation = 0;
    }
    int32_t used = 0, band = 1, maxRays = 0;
    for (int32_t q = 0; q < np; q++) {
        const TriPoint *src = &data->Points[b.pointOf[(size_t)q]];
        TriPoint *p = &b.data.Points[q];
        *p = *src;
        p->State = POINT_ACTIVE;
        p->FirstObservation = used;
        for (int32_t o = src->FirstObservation; o < data->Points[b.pointOf[(size_t)q] + 1].FirstObservation; o++) {
            const int32_t t = data->PointObservations[o].Target;
            if (t < 0 || place[(size_t)t] < 0) continue;
            TriObservation ob = data->PointObservations[o];
            ob.Target = place[(size_t)t];
            int32_t at = used++;
            while (at > p->FirstObservation && b.data.Observations[at - 1].Target > ob.Target) {
                b.data.Observations[at] = b.data.Observations[at - 1];
                at--;
            }
            b.data.Observations[at] = ob;
        }
        const int32_t first = p->FirstObservation;
        band = std::max(band, 1 + b.data.Observations[used - 1].Target - b.data.Observations[first].Target);
        maxRays = std::max(maxRays, used - first);
        if (q < held) {
            TriControlPoint *c = &b.data.ControlPoints[q];
            c->PointId = p->PointId;
            c->Class = 3;
            c->X = p->X;
            c->Y = p->Y;
            c->Z = p->Z;
        }
    }
    b.data.Points[np].FirstObservation = used;

    TriangulationHeader *ph = &b.header;
    *ph = *h;
    ph->ImageCount = n;
    ph->ObservationCount = used;
    ph->PointCount = np;
    ph->FullControlEnd = ph->HorizontalControlEnd = ph->VerticalControlEnd = held;
    ph->ControlCount = ph->ControlEntryCount = held;
    ph->ControlEntriesBefore = 0;
    ph->WeakPivotsTaken = 1;
    ph->RemovedObservations = ph->PointUnknowns = ph->ControlCoordinates = 0;
    ph->GroundMode = 0;
    ph->InteriorMode = 0;
    ph->ApModel = 0;
    ph->ApCount = 0;
    ph->BlunderMode = 0;
    ph->ComputeAccuracy = 0;
    ph->MaxIterations = kPartIterations;
    ph->ConvergenceLimit = std::max(h->ConvergenceLimit, kPartConvergenceM);
    ph->PseudoFreeAxis = 0;
    ph->NotConverged = 0;
    ph->BandWidth = band;
    ph->MaxRays = (int16_t)std::min<int32_t>(maxRays, INT16_MAX);
    ph->Meter = nullptr;
    return true;
}

/* Whether every exterior parameter and point of the adjusted part is a
 * number: only then do its values replace the driver's. */
bool partIsFinite(const PartBlock &b)
{
    for (int32_t k = 0; k < b.header.ImageCount; k++)
        for (int a = 0; a < 6; a++)
            if (!std::isfinite(b.data.Images[k].Parameters[a])) return false;
    for (int32_t q = 0; q < b.header.PointCount; q++) {
        const TriPoint *p = &b.data.Points[q];
        if (!std::isfinite(p->X) || !std::isfinite(p->Y) || !std::isfinite(p->Z)) return false;
    }
    return true;
}

/* Adjusts one part; 1 when its values were taken, 0 when it kept its
 * own, -1 on a failure (*err then holds the adjustment's report, if it
 * was the adjustment that failed). */
int32_t adjustPart(TriangulationData *data, const uint8_t *known, const std::vector<int32_t> &part,
                   Kerr_ErrorReport **err)
{
    PartBlock b;
    Kerr_ErrorReport *local = nullptr;
    int32_t result = 0;
    if (!buildPart(data, known, part, b)) {
        result = -1;
        goto done;
    }
    if (!partIsDetermined(b)) goto done;
    SelfBundle(&b.data, nullptr, &local);
    if (local) {
        *err = local;
        result = -1;
        goto done;
    }
    if (b.header.NotConverged != 0 || !partIsFinite(b)) goto done;
    for (int32_t k = 0; k < b.header.ImageCount; k++)
        memcpy(data->Images[part[(size_t)k]].Parameters, b.data.Images[k].Parameters, 6 * sizeof(double));
    for (int32_t q = b.header.FullControlEnd; q < b.header.PointCount; q++) {
        TriPoint *p = &data->Points[b.pointOf[(size_t)q]];
        p->X = b.data.Points[q].X;
        p->Y = b.data.Points[q].Y;
        p->Z = b.data.Points[q].Z;
    }
    result = 1;
done:
    releasePart(b);
    return result;
}

} // namespace

extern "C" int32_t AdjustOrientedPart(TriangulationData *data, const uint8_t *known, uint8_t *adjusted,
                                      Kerr_ErrorReport **err)
{
    KERR_CLEAR(err);
    const TriangulationHeader *h = data->Header;
    std::vector<std::vector<int32_t>> adjacent;
    orientedAdjacency(data, adjacent);
    std::vector<uint8_t> done((size_t)h->ImageCount, 0);
    std::vector<int32_t> part;
    int32_t parts = 0;
    for (int32_t i = 0; i < h->ImageCount; i++) {
        if (done[(size_t)i] || data->Images[i].WorkFlag != 0 || adjacent[(size_t)i].empty()) continue;
        partInBandOrder(adjacent, i, part);
        for (int32_t k : part) done[(size_t)k] = 1;
        Kerr_ErrorReport *local = nullptr;
        const int32_t rc = adjustPart(data, known, part, &local);
        if (rc < 0) {
            KERR_RAISE_AS("AdjustOrientedPart", err, 2, local, kNoMemory);
            return parts;
        }
        if (rc == 1 && adjusted)
            for (int32_t k : part) adjusted[k] = 1;
        parts += rc;
    }
    return parts;
}
