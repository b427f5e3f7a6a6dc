/*
 * Point numbering and selection: the pairwise matches of the level-0
 * features become block-wide tie points (one id for every observation of one
 * ground point), and each image is then thinned to about TotalTiePoints
 * points spread evenly over it, each point kept or dropped in all its images
 * alike.
 *
 * Ids are handled through tables indexed by id and a union-find over the ids
 * that two matches joined, never by scanning lists, so that large blocks
 * number in linear time. Work tables come from the toolkit heap and are freed
 * before returning; the only arrays left behind are the images' PointIds.
 */
#include "blockkit/automatch/stages.h"
#include "blockkit/core/memory_guard.h"
#include "host/hostcore/kmsc.h"

#include <algorithm>
#include <cmath>
#include <cstring>
#include <vector>

/* A zero-filled heap array of count elements of size bytes; null when the
 * heap is exhausted (or the size cannot be held). */
static void *zeroArray(size_t count, size_t size)
{
    if (count == 0) count = 1;
    if (count > ((size_t)1 << 40) / size) return nullptr;
    void *p = kmsc_HeapMalloc(count * size);
    if (p) std::memset(p, 0, count * size);
    return p;
}

static int32_t rootOf(int32_t *parent, int32_t id)
{
    int32_t r = id;
    while (parent[r] != r) r = parent[r];
    while (parent[id] != r) { /* path compression */
        int32_t next = parent[id];
        parent[id] = r;
        id = next;
    }
    return r;
}

/* Level-0 feature count of an image as a safe bound (never negative). */
static int32_t featureCount(const TieMatchImage *image)
{
    return image->Features[0] && image->FeatureCount[0] > 0 ? image->FeatureCount[0] : 0;
}

/* Drops observation k of an image: no id and no matches. */
static void dropObservation(TieMatchImage *image, int32_t k)
{
    image->PointIds[k] = 0;
    for (int s = 0; s < TIEMATCH_SLOTS; s++) image->Features[0][k].Match[s] = 0;
}

/* Numbers the ids in use 1, 2, ... in increasing order of the ids they
 * replace (ids up to maxId) and counts observations and points. 0 when the
 * heap is exhausted. */
static int32_t compactIds(TieMatchImage *images, TieMatchParameters *settings, int32_t maxId)
{
    int32_t *renumber = (int32_t *)zeroArray((size_t)maxId + 1, sizeof(int32_t));
    if (!renumber) return 0;
    for (int32_t i = 0; i < settings->ImageCount; i++) {
        const TieMatchImage *image = &images[i];
        for (int32_t k = 1; k <= featureCount(image) && image->PointIds; k++)
            if (image->PointIds[k] > 0) renumber[image->PointIds[k]] = 1;
    }
    int32_t unique = 0;
    for (int32_t id = 1; id <= maxId; id++)
        if (renumber[id]) renumber[id] = ++unique;
    int32_t observations = 0;
    for (int32_t i = 0; i < settings->ImageCount; i++) {
        TieMatchImage *image = &images[i];
        for (int32_t k = 1; k <= featureCount(image) && image->PointIds; k++)
            if (image->PointIds[k] > 0) {
                image->PointIds[k] = renumber[image->PointIds[k]];
                observations++;
            }
    }
    settings->ObservationCount = observations;
    settings->UniquePointCount = unique;
    kmsc_HeapFree(renumber);
    return 1;
}

extern "C" void SetPoNumber(TieMatchImage *images, TieMatchParameters *settings, Kerr_ErrorReport **err)
{
    KERR_CLEAR(err);
    /* freed at done, however the body ends */
    int32_t *parent = nullptr, *group = nullptr, *seenIn = nullptr;
    try {
        const int32_t n = settings->ImageCount;
        int32_t counter = 0;
        int64_t features = 0;
        /* (id already there, id arriving), in recording order */
        std::vector<std::pair<int32_t, int32_t>> conflicts;

        for (int32_t i = 0; i < n; i++) {
            TieMatchImage *image = &images[i];
            kmsc_HeapFree(image->PointIds);
            image->PointIds = (int32_t *)zeroArray((size_t)featureCount(image) + 1, sizeof(int32_t));
            if (!image->PointIds) goto nomemory;
            features += featureCount(image);
        }
        if (features > INT32_MAX - 1) goto nomemory;

        for (int32_t i = 0; i < n; i++) {
            TieMatchImage *image = &images[i];
            for (int32_t k = 1; k <= featureCount(image); k++) {
                const TieFeature *f = &image->Features[0][k];
                if (image->PointIds[k] == 0) {
                    bool matched = false;
                    for (int s = 0; s < TIEMATCH_SLOTS; s++) matched = matched || f->Match[s] != 0;
                    if (!matched) continue;
                    image->PointIds[k] = ++counter;
                }
                const int32_t id = image->PointIds[k];
                for (int s = 0; s < TIEMATCH_SLOTS; s++) {
                    int32_t m = f->Match[s], j = image->Neighbour[s];
                    if (m == 0 || j < 0 || j >= n) continue;
                    TieMatchImage *other = &images[j];
                    if (m < 1 || m > featureCount(other)) continue;
                    int32_t *there = &other->PointIds[m];
                    if (*there == 0)
                        *there = id;
                    else if (*there != id)
                        conflicts.emplace_back(*there, id);
                }
            }
        }

        if (!conflicts.empty()) {
            /* Every chain of conflicts becomes one point; each point takes a new
             * number, in the order its first conflict was recorded. */
            parent = (int32_t *)zeroArray((size_t)counter + 1, sizeof(int32_t));
            group = (int32_t *)zeroArray((size_t)counter + 1, sizeof(int32_t));
            if (!parent || !group) goto nomemory;
            for (int32_t id = 0; id <= counter; id++) parent[id] = id;
            for (const auto &c : conflicts) {
                int32_t a = rootOf(parent, c.first), b = rootOf(parent, c.second);
                if (a != b) parent[std::max(a, b)] = std::min(a, b);
            }
            int32_t next = counter;
            for (const auto &c : conflicts) {
                int32_t r = rootOf(parent, c.first);
                if (group[r] == 0) group[r] = ++next;
            }
            /* every id met in a conflict takes its component's number; other
             * ids keep theirs */
            std::vector<char> inConflict((size_t)counter + 1, 0);
            for (const auto &c : conflicts) inConflict[(size_t)c.first] = inConflict[(size_t)c.second] = 1;
            for (int32_t i = 0; i < n; i++) {
                TieMatchImage *image = &images[i];
                for (int32_t k = 1; k <= featureCount(image); k++) {
                    int32_t id = image->PointIds[k];
                    if (id > 0 && inConflict[(size_t)id]) image->PointIds[k] = group[rootOf(parent, id)];
                }
            }
            counter = next;
        }

        /* One point is observed once per image: a later observation of an id
         * that the image already holds is dropped. */
        seenIn = (int32_t *)zeroArray((size_t)counter + 1, sizeof(int32_t));
        if (!seenIn) goto nomemory;
        for (int32_t i = 0; i < n; i++) {
            TieMatchImage *image = &images[i];
            for (int32_t k = 1; k <= featureCount(image); k++) {
                int32_t id = image->PointIds[k];
                if (id == 0) continue;
                if (seenIn[id] == i + 1)
                    dropObservation(image, k);
                else
                    seenIn[id] = i + 1;
            }
        }

        if (!compactIds(images, settings, counter)) goto nomemory;
        goto done;

nomemory:
        KERR_RAISE(err, 2, nullptr, "Not enough memory for SetPoNumber");
    } MEMORY_FAILURE_CATCH(err, "Not enough memory for SetPoNumber")
done:
    kmsc_HeapFree(parent);
    kmsc_HeapFree(group);
    kmsc_HeapFree(seenIn);
}

enum { UNDECIDED = 0, DROPPED = 1, KEPT = 2 };

namespace {

/* One feature of a thinned image and the crowding of its cell. */
struct CellEntry {
    int32_t feature, cell, cellCount;
};

struct Selection {
    uint8_t *observations; /* per id, saturating at 255 */
    uint8_t *flag;         /* per id */
    int32_t budget;
};

} // namespace

static void keepEntry(Selection &sel, TieMatchImage *image, int32_t k)
{
    sel.flag[image->PointIds[k]] = KEPT;
}

static void dropEntry(Selection &sel, TieMatchImage *image, int32_t k)
{
    sel.flag[image->PointIds[k]] = DROPPED;
    dropObservation(image, k);
    sel.budget--;
}

/* Of the cell's undecided entries (not yet taken), the one whose point has
 * the most observations, then the nearest to the cell centre; -1 if none. */
static int32_t bestEntry(const Selection &sel, const TieMatchImage *image, const CellEntry *e, int32_t count,
                         const std::vector<char> &taken, int32_t centreRow, int32_t centreColumn)
{
    int32_t best = -1;
    int32_t bestObs = -1;
    double bestDistance = 0;
    for (int32_t i = 0; i < count; i++) {
        int32_t k = e[i].feature;
        int32_t id = image->PointIds[k];
        if (id == 0 || sel.flag[id] != UNDECIDED || taken[(size_t)i]) continue;
        const TieFeature *f = &image->Features[0][k];
        double dx = (double)(int32_t)f->X - centreColumn, dy = (double)(int32_t)f->Y - centreRow;
        double d = dx * dx + dy * dy;
        int32_t obs = sel.observations[id];
        if (obs > bestObs || (obs == bestObs && d < bestDistance)) {
            best = i;
            bestObs = obs;
            bestDistance = d;
        }
    }
    return best;
}

/* Decides the entries of one crowded cell. */
static void thinCell(Selection &sel, TieMatchImage *image, const CellEntry *e, int32_t count, int32_t ch, int32_t cw,
                     int32_t gc)
{
    int32_t kept2 = 0;
    for (int32_t i = 0; i < count; i++) {
        int32_t k = e[i].feature, id = image->PointIds[k];
        if (id == 0) continue;
        if (sel.flag[id] == DROPPED)
            dropEntry(sel, image, k);
        else if (sel.flag[id] == KEPT)
            kept2++;
    }
    auto undecided = [&](int32_t i) {
        int32_t id = image->PointIds[e[i].feature];
        return id != 0 && sel.flag[id] == UNDECIDED;
    };
    if (kept2 >= 2) {
        for (int32_t i = 0; i < count; i++)
            if (undecided(i)) dropEntry(sel, image, e[i].feature);
        return;
    }
    int32_t h = 0;
    for (int32_t i = 0; i < count; i++)
        if (undecided(i) && sel.observations[image->PointIds[e[i].feature]] >= 3) h++;
    if ((h == 0 && kept2 == 1) || h + kept2 == 2) {
        for (int32_t i = 0; i < count; i++) {
            if (!undecided(i)) continue;
            int32_t k = e[i].feature;
            if (sel.observations[image->PointIds[k]] >= 3)
                keepEntry(sel, image, k);
            else
                dropEntry(sel, image, k);
        }
        return;
    }
    const int32_t cell = e[0].cell - 1;
    const int32_t row = cell / gc, column = cell % gc;
    const int32_t centreRow = ch * row + ch / 2, centreColumn = cw * column + cw / 2;
    std::vector<char> taken((size_t)count, 0);
    int32_t first = bestEntry(sel, image, e, count, taken, centreRow, centreColumn);
    if (first >= 0) taken[(size_t)first] = 1;
    if (h > 2 || (h == 1 && kept2 == 0)) {
        int32_t second = bestEntry(sel, image, e, count, taken, centreRow, centreColumn);
        if (second >= 0) taken[(size_t)second] = 1;
    }
    for (int32_t i = 0; i < count; i++) {
        if (!undecided(i)) continue;
        if (taken[(size_t)i])
            keepEntry(sel, image, e[i].feature);
        else
            dropEntry(sel, image, e[i].feature);
    }
}

/* Thins one image of L numbered features to about T on a grid of cells.
 * 0 when the heap is exhausted. */
static int32_t thinImage(Selection &sel, TieMatchImage *image, int32_t L, int32_t T)
{
    const double rows = image->Rows > 0 ? image->Rows : 1, columns = image->Columns > 0 ? image->Columns : 1;
    int64_t g = (int64_t)(std::sqrt(rows * columns / (double)T) + 0.5);
    if (g < 1) g = 1;
    int64_t gr = (int64_t)(rows / (double)g + 0.5), gc = (int64_t)(columns / (double)g + 0.5);
    if (gr < 1) gr = 1; /* an image far longer than wide still has one row of cells */
    if (gc < 1) gc = 1;
    const int64_t ch = ((int64_t)rows - 1) / gr + 1, cw = ((int64_t)columns - 1) / gc + 1;
    const int64_t cells = gr * gc;
    int32_t *cellCount = (int32_t *)zeroArray((size_t)cells + 1, sizeof(int32_t));
    CellEntry *entries = (CellEntry *)zeroArray((size_t)L + 1, sizeof(CellEntry));
    if (!cellCount || !entries) {
        kmsc_HeapFree(cellCount);
        kmsc_HeapFree(entries);
        return 0;
    }
    int32_t count = 0;
    for (int32_t k = 1; k <= featureCount(image) && count < L; k++) {
        if (image->PointIds[k] == 0) continue;
        const TieFeature *f = &image->Features[0][k];
        int64_t r = (int64_t)std::max(0.0f, f->Y) / ch, c = (int64_t)std::max(0.0f, f->X) / cw;
        r = std::min(r, gr - 1);
        c = std::min(c, gc - 1);
        int32_t cell = (int32_t)(r * gc + c + 1);
        entries[count++] = CellEntry{k, cell, 0};
        cellCount[cell]++;
    }
    for (int32_t i = 0; i < count; i++) entries[i].cellCount = cellCount[entries[i].cell];
    try { /* a cell's work array that finds no room frees both first */
        /* most crowded cells first, the entries of one cell together */
        std::stable_sort(entries, entries + count, [](const CellEntry &a, const CellEntry &b) {
            if (a.cellCount != b.cellCount) return a.cellCount > b.cellCount;
            return a.cell < b.cell;
        });
        sel.budget = L - T;
        for (int32_t i = 0; i < count && sel.budget > 0;) {
            int32_t j = i;
            while (j < count && entries[j].cell == entries[i].cell) j++;
            if (entries[i].cellCount < 2) break;
            thinCell(sel, image, entries + i, j - i, (int32_t)ch, (int32_t)cw, (int32_t)gc);
            i = j;
        }
    } catch (...) {
        kmsc_HeapFree(cellCount);
        kmsc_HeapFree(entries);
        throw;
    }
    kmsc_HeapFree(cellCount);
    kmsc_HeapFree(entries);
    return 1;
}

extern "C" void SelectPoint(TieMatchImage *images, TieMatchParameters *settings, Kerr_ErrorReport **err)
{
    KERR_CLEAR(err);
    /* freed at done, however the body ends */
    Selection sel = {nullptr, nullptr, 0};
    int32_t *numbered = nullptr, *order = nullptr;
    try {
        const int32_t n = settings->ImageCount;
        const int32_t T = settings->TotalTiePoints > 0 ? settings->TotalTiePoints : 1;
        int32_t maxId = 0;

        for (int32_t i = 0; i < n; i++)
            for (int32_t k = 1; k <= featureCount(&images[i]) && images[i].PointIds; k++)
                maxId = std::max(maxId, images[i].PointIds[k]);
        sel.observations = (uint8_t *)zeroArray((size_t)maxId + 1, 1);
        sel.flag = (uint8_t *)zeroArray((size_t)maxId + 1, 1);
        numbered = (int32_t *)zeroArray((size_t)n + 1, sizeof(int32_t));
        order = (int32_t *)zeroArray((size_t)n + 1, sizeof(int32_t));
        if (!sel.observations || !sel.flag || !numbered || !order) goto nomemory;

        for (int32_t i = 0; i < n; i++) {
            const TieMatchImage *image = &images[i];
            for (int32_t k = 1; k <= featureCount(image) && image->PointIds; k++) {
                int32_t id = image->PointIds[k];
                if (id <= 0) continue;
                numbered[i]++;
                if (sel.observations[id] < 255) sel.observations[id]++;
            }
        }
        for (int32_t i = 0; i < n; i++) order[i] = i;
        if (n > 2)
            for (int32_t p = 0; p < n - 1; p++) {
                int32_t smallest = p;
                for (int32_t q = p + 1; q < n; q++)
                    if (numbered[order[q]] < numbered[order[smallest]]) smallest = q;
                std::swap(order[p], order[smallest]);
            }

        for (int32_t o = 0; o < n; o++) {
            TieMatchImage *image = &images[order[o]];
            if (!image->PointIds) continue;
            const int32_t L = numbered[order[o]];
            if (L > T && !thinImage(sel, image, L, T)) goto nomemory;
            /* what the cells left undecided stays, unless dropped elsewhere */
            for (int32_t k = 1; k <= featureCount(image); k++) {
                int32_t id = image->PointIds[k];
                if (id <= 0) continue;
                if (sel.flag[id] == DROPPED)
                    dropObservation(image, k);
                else
                    sel.flag[id] = KEPT;
            }
        }
        if (!compactIds(images, settings, maxId)) goto nomemory;
        goto done;

nomemory:
        KERR_RAISE(err, 2, nullptr, "Not enough memory for SelectPoint");
    } MEMORY_FAILURE_CATCH(err, "Not enough memory for SelectPoint")
done:
    kmsc_HeapFree(sel.observations);
    kmsc_HeapFree(sel.flag);
    kmsc_HeapFree(numbered);
    kmsc_HeapFree(order);
}
