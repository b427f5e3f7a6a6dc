/*
 * Block topology: which image pairs the matcher correlates. Images are sorted
 * into flight lines by their rotation (at most two flight directions, each
 * flown either way), laid out on grids aligned with the main flight
 * direction, and each image is given the next image along its line and the
 * image in the next line; images of a second direction are linked to their
 * nearest images of the main block as well. Pairs are directed: an image
 * looks for neighbours only ahead of it on its grid.
 *
 * Reads Position X, Y and kappa of every image and image 0's Affine and size;
 * writes only the Neighbour slots. Its working arrays are freed before it
 * returns, the grids also when the neighbour search runs out of memory.
 * BlockTopo runs the steps in order: the blocks of two or three images, the
 * flight lines, the grid cell, the rotated positions and the grid's size,
 * the placement on the grids, the main grid's neighbours, and the second
 * direction's neighbours and links.
 */
#include "blockkit/automatch/tiematch.h"
#include "blockkit/core/memory_guard.h"
#include "host/hostcore/kmsc.h"

#include <algorithm>
#include <cmath>
#include <vector>

/* Angles are compared with pi taken as 3.1416. */
static const double PI_ROUGH = 3.1416;
static const double TOLERANCE = 0.349;

/* The largest grid the block may need: beyond this the cell is so small
 * against the block's extent that the grid cannot be held. */
static const int64_t GRID_CELLS_MOST = (int64_t)1 << 28;

namespace {

/* Working state of one call: line codes and positions rotated into the main
 * flight direction (u along it), grid size in cells, and image 0's footprint
 * in cells along and across the lines. */
struct Topology {
    TieMatchImage *images;
    int32_t n;
    std::vector<int16_t> code;
    std::vector<double> u, v;
    int32_t gx, gy, cw, ch;
};

} // namespace

static void warnMissingNeighbour(const TieMatchImage *image)
{
    Kerr_ErrorReport *warning = nullptr;
    KERR_RAISE_AS("BlockTopo", &warning, 1, nullptr, "Image %s might miss a neighbour.", image->FileName);
    kerr_PrintErrorReport(warning, 0, nullptr);
    kerr_DeleteErrorReportEx(&warning);
}

static double planeDistance2(const Topology &t, int32_t a, int32_t b)
{
    double du = t.u[(size_t)a] - t.u[(size_t)b], dv = t.v[(size_t)a] - t.v[(size_t)b];
    return du * du + dv * dv;
}

/* Of two candidates, ordered nearer first (the first found on a tie): the one
 * whose line code equals (sameCode) or differs from j's when their codes
 * differ, else the nearer. */
static int32_t chooseOfTwo(const Topology &t, int32_t j, int32_t a, int32_t b, bool sameCode)
{
    if (planeDistance2(t, j, b) < planeDistance2(t, j, a)) std::swap(a, b);
    if (t.code[(size_t)a] != t.code[(size_t)b]) {
        bool aEqual = t.code[(size_t)a] == t.code[(size_t)j];
        return (aEqual == sameCode) ? a : b;
    }
    return a;
}

/* Searches ahead of cell (r, c) for up to two images: along the line (columns
 * c + k in rows r, r - 1, r + 1) or across the lines (rows r + k in columns
 * c, c - 1, c + 1). Returns how many were found; reachedEdge tells whether
 * the search ended at the grid's edge rather than at the footprint. */
static int32_t searchAhead(const Topology &t, const int16_t *grid, int32_t r, int32_t c, bool along,
                           int32_t found[2], bool *reachedEdge)
{
    int32_t count = 0;
    int32_t k = 1;
    const int32_t limit = along ? t.cw : t.ch;
    for (;; k++) {
        bool inside = along ? (int64_t)c + k + 1 < t.gx : (int64_t)r + k + 1 < t.gy;
        if (!inside) {
            *reachedEdge = true;
            return count;
        }
        if (k > limit) break;
        static const int32_t offsets[3] = {0, -1, 1};
        for (int o = 0; o < 3 && count < 2; o++) {
            int32_t rr = along ? r + offsets[o] : r + k;
            int32_t cc = along ? c + k : c + offsets[o];
            int16_t cell = grid[(size_t)rr * (size_t)t.gx + (size_t)cc];
            if (cell > 0) found[count++] = cell - 1;
        }
        if (count == 2) break;
    }
    *reachedEdge = false;
    return count;
}

/* Neighbours of the image in cell (r, c): the next along its line in slot 0,
 * one in the next line in the next slot. Returns the slot count reached. */
static int32_t neighboursInGrid(Topology &t, const int16_t *grid, int32_t r, int32_t c, int32_t j)
{
    TieMatchImage *image = &t.images[j];
    int32_t slots = 0;
    int32_t along[2], across[2];
    bool edge = false;

    int32_t na = searchAhead(t, grid, r, c, true, along, &edge);
    if (na == 1) {
        image->Neighbour[slots++] = (int16_t)along[0];
    } else if (na == 2) {
        image->Neighbour[slots++] = (int16_t)chooseOfTwo(t, j, along[0], along[1], true);
    } else if (!edge) {
        warnMissingNeighbour(image);
    }

    int32_t nc = searchAhead(t, grid, r, c, false, across, &edge);
    if (nc == 1) {
        image->Neighbour[slots++] = (int16_t)across[0];
    } else if (nc == 2) {
        image->Neighbour[slots++] = (int16_t)chooseOfTwo(t, j, across[0], across[1], false);
    } else if (!edge) {
        warnMissingNeighbour(image);
    }

    if (slots == 2 && image->Neighbour[0] == image->Neighbour[1]) {
        int32_t replacement = -1;
        for (int32_t i = 0; i < nc && replacement < 0; i++)
            if (across[i] > 0 && across[i] != image->Neighbour[0]) replacement = across[i];
        for (int32_t i = 0; i < na && replacement < 0; i++)
            if (along[i] > 0 && along[i] != image->Neighbour[0]) replacement = along[i];
        image->Neighbour[1] = (int16_t)replacement;
        if (replacement < 0) slots = 1;
    }
    return slots;
}

/* Links an image of the second direction to its four nearest images of the
 * main block (distance in the block plane, the lower index first on a tie). */
static void linkToMainBlock(Topology &t, int32_t j, int32_t most)
{
    std::vector<std::pair<double, int32_t>> nearest;
    const TieMatchImage *image = &t.images[j];
    for (int32_t i = 0; i < t.n; i++) {
        if (t.code[(size_t)i] != 1 && t.code[(size_t)i] != 2) continue;
        double dx = t.images[i].Position[0] - image->Position[0], dy = t.images[i].Position[1] - image->Position[1];
        nearest.emplace_back(dx * dx + dy * dy, i);
    }
    std::sort(nearest.begin(), nearest.end());
    int16_t *slot = t.images[j].Neighbour;
    size_t have = nearest.size();
    if (most == 0) {
        for (size_t k = 0; k < 4 && k < have; k++) slot[k] = (int16_t)nearest[k].second;
    } else if (most == 1) {
        for (size_t k = 0; k < 2 && k < have; k++) slot[1 + k] = (int16_t)nearest[k].second;
    } else if (have > 0) {
        slot[2] = (int16_t)nearest[0].second;
    }
}

/* Steps for two and three images, which need no grid. */
static void smallBlockNeighbours(TieMatchImage *images, int32_t n)
{
    images[0].Neighbour[0] = 1;
    if (n == 2) return;
    double d = std::fabs(images[1].Position[5] - images[2].Position[5]);
    if (d < TOLERANCE || std::fabs(d - 2 * PI_ROUGH) < TOLERANCE)
        images[1].Neighbour[0] = 2;
    else
        images[0].Neighbour[1] = 2;
}

/* Flight lines by rotation, in sweeps: a sweep codes every image of its
 * reference's direction (code) and of the reverse direction (code + 1); the
 * sweep that coded the most images is the main block, its codes made 1 and
 * 2. False with the report when a third direction or too small a main block
 * refuses the block. */
static bool codeFlightLines(Topology &t, bool *second, Kerr_ErrorReport **err)
{
    const TieMatchImage *images = t.images;
    int32_t start = 0, code = 1, mainCode = 1, mainCount = -1;
    *second = false;
    for (;;) {
        const double reference = images[start].Position[5];
        int32_t count = 0, left = -1;
        for (int32_t i = start; i < t.n; i++) {
            if (t.code[(size_t)i] != 0) continue;
            double d = std::fabs(images[i].Position[5] - reference);
            double e = std::fabs(d - PI_ROUGH);
            if (d < TOLERANCE || std::fabs(e - PI_ROUGH) < TOLERANCE) {
                t.code[(size_t)i] = (int16_t)code;
                count++;
            } else if (e < TOLERANCE) {
                t.code[(size_t)i] = (int16_t)(code + 1);
                count++;
            } else if (left < 0) {
                left = i;
            }
        }
        if (count > mainCount) {
            mainCount = count;
            mainCode = code;
        }
        if (left < 0) break;
        if (code == 3) {
            KERR_RAISE_AS("BlockTopo", err, 2, nullptr, "Block can only be covered by max. two flights");
            return false;
        }
        start = left;
        code += 2;
        *second = true;
    }
    if (mainCount < 4) {
        KERR_RAISE_AS("BlockTopo", err, 2, nullptr, "The base block should have more than 3 images");
        return false;
    }
    if (mainCode != 1)
        for (int32_t i = 0; i < t.n; i++) t.code[(size_t)i] = (int16_t)(t.code[(size_t)i] <= 2 ? t.code[(size_t)i] + 2
                                                                                               : t.code[(size_t)i] - 2);
    return true;
}

/* Grid cell: half the smallest non-zero distance of each direction's first
 * image (b for the main block) to the other images of its direction; image
 * 0's footprint in cells. False with the report when every distance is 0. */
static bool gridCell(Topology &t, int32_t *b, double *cell, Kerr_ErrorReport **err)
{
    const TieMatchImage *images = t.images;
    int32_t b3 = -1;
    *b = -1;
    for (int32_t i = 0; i < t.n; i++) {
        if (*b < 0 && t.code[(size_t)i] == 1) *b = i;
        if (b3 < 0 && t.code[(size_t)i] == 3) b3 = i;
    }
    double dmin = -1.0;
    for (int32_t i = 0; i < t.n; i++) {
        int16_t c = t.code[(size_t)i];
        int32_t from = (c == 1 || c == 2) ? *b : b3;
        if (from < 0 || from == i) continue;
        double dx = images[i].Position[0] - images[from].Position[0];
        double dy = images[i].Position[1] - images[from].Position[1];
        double d = std::sqrt(dx * dx + dy * dy);
        if (d > 0.0 && (dmin < 0.0 || d < dmin)) dmin = d;
    }
    if (!(dmin > 0.0) || !std::isfinite(dmin)) {
        KERR_RAISE_AS("BlockTopo", err, 2, nullptr, "Images of the block lie at one position");
        return false;
    }
    *cell = dmin / 2.0;
    const TieMatchImage *first = &images[0];
    double cwide = std::sqrt(first->Affine[1] * first->Affine[1] + first->Affine[2] * first->Affine[2]) *
                   first->Columns / *cell;
    double chigh = std::sqrt(first->Affine[4] * first->Affine[4] + first->Affine[5] * first->Affine[5]) *
                   first->Rows / *cell;
    t.cw = (int32_t)std::min(cwide, 1e9);
    t.ch = (int32_t)std::min(chigh, 1e9);
    return true;
}

/* Positions rotated into the main flight direction (kappa of image b) and
 * the grid's size in cells; the smallest u and v come back for the
 * placement. False with the report when the grid cannot be held. */
static bool rotateIntoGrid(Topology &t, int32_t b, double cell, double *umin, double *vmin, Kerr_ErrorReport **err)
{
    const double kappa = t.images[b].Position[5];
    const double ck = std::cos(kappa), sk = std::sin(kappa);
    double umax = 0, vmax = 0;
    *umin = *vmin = 0;
    for (int32_t i = 0; i < t.n; i++) {
        double x = t.images[i].Position[0], y = t.images[i].Position[1];
        t.u[(size_t)i] = ck * x + sk * y;
        t.v[(size_t)i] = sk * x - ck * y;
        if (i == 0 || t.u[(size_t)i] < *umin) *umin = t.u[(size_t)i];
        if (i == 0 || t.u[(size_t)i] > umax) umax = t.u[(size_t)i];
        if (i == 0 || t.v[(size_t)i] < *vmin) *vmin = t.v[(size_t)i];
        if (i == 0 || t.v[(size_t)i] > vmax) vmax = t.v[(size_t)i];
    }
    double spanX = (umax - *umin) / cell + 0.5, spanY = (vmax - *vmin) / cell + 0.5;
    if (!(spanX < (double)GRID_CELLS_MOST && spanY < (double)GRID_CELLS_MOST)) {
        KERR_RAISE_AS("BlockTopo", err, 2, nullptr, "Not enough memory for block preparation");
        return false;
    }
    t.gx = (int32_t)spanX + 3;
    t.gy = (int32_t)spanY + 3;
    if ((int64_t)t.gx * (int64_t)t.gy > GRID_CELLS_MOST) {
        KERR_RAISE_AS("BlockTopo", err, 2, nullptr, "Not enough memory for block preparation");
        return false;
    }
    return true;
}

/* Each image into the grid of its direction (a later image in a cell
 * replaces an earlier one). */
static void placeOnGrids(const Topology &t, double cell, double umin, double vmin, int16_t *grids[2])
{
    for (int32_t i = 0; i < t.n; i++) {
        int32_t column = (int32_t)((t.u[(size_t)i] - umin) / cell + 0.5) + 1;
        int32_t row = (int32_t)((t.v[(size_t)i] - vmin) / cell + 0.5) + 1;
        int g = t.code[(size_t)i] <= 2 ? 0 : 1;
        grids[g][(size_t)row * (size_t)t.gx + (size_t)column] = (int16_t)(i + 1);
    }
}

/* Neighbours of every image of the main grid, row by row. */
static void mainGridNeighbours(Topology &t, const int16_t *grid)
{
    for (int32_t r = 1; r < t.gy; r++)
        for (int32_t c = 1; c < t.gx; c++) {
            int16_t here = grid[(size_t)r * (size_t)t.gx + (size_t)c];
            if (here > 0) neighboursInGrid(t, grid, r, c, here - 1);
        }
}

/* Neighbours of every image of the second direction's grid, then its links
 * to the main block by the largest slot count reached so far. */
static void secondGridNeighbours(Topology &t, const int16_t *grid)
{
    int32_t most = 0;
    for (int32_t r = 1; r < t.gy; r++)
        for (int32_t c = 1; c < t.gx; c++) {
            int16_t here = grid[(size_t)r * (size_t)t.gx + (size_t)c];
            if (here <= 0) continue;
            int32_t slots = neighboursInGrid(t, grid, r, c, here - 1);
            most = std::max(most, slots);
            linkToMainBlock(t, here - 1, most);
        }
}

extern "C" void BlockTopo(TieMatchImage *images, TieMatchParameters *settings, int16_t slotCount,
                          Kerr_ErrorReport **err)
try {
    KERR_CLEAR(err);
    const int32_t n = settings->ImageCount;
    const int32_t clear = std::min<int32_t>(std::max<int32_t>(slotCount, 0), TIEMATCH_SLOTS);
    for (int32_t i = 0; i < n; i++)
        for (int32_t s = 0; s < clear; s++) images[i].Neighbour[s] = -1;
    if (n < 2) return;
    if (n <= 3) {
        smallBlockNeighbours(images, n);
        return;
    }

    Topology t;
    t.images = images;
    t.n = n;
    t.code.assign((size_t)n, 0);
    t.u.assign((size_t)n, 0.0);
    t.v.assign((size_t)n, 0.0);
    bool second = false;
    int32_t b = -1;
    double cell = 0, umin = 0, vmin = 0;
    if (!codeFlightLines(t, &second, err) || !gridCell(t, &b, &cell, err) ||
        !rotateIntoGrid(t, b, cell, &umin, &vmin, err))
        return;

    const size_t cells = (size_t)t.gx * (size_t)t.gy;
    int16_t *grids[2] = {nullptr, nullptr};
    bool allocated = true;
    for (int g = 0; g < (second ? 2 : 1) && allocated; g++) {
        grids[g] = (int16_t *)kmsc_HeapMalloc(sizeof(int16_t) * cells);
        allocated = grids[g] != nullptr;
        if (allocated) std::fill(grids[g], grids[g] + cells, (int16_t)0);
    }
    if (!allocated) {
        KERR_RAISE(err, 2, nullptr, "Not enough memory for block preparation");
    } else {
        /* the grids are freed whatever the neighbour search meets */
        try {
            placeOnGrids(t, cell, umin, vmin, grids);
            mainGridNeighbours(t, grids[0]);
            if (second) secondGridNeighbours(t, grids[1]);
        } MEMORY_FAILURE_CATCH(err, "Not enough memory for block preparation")
    }
    kmsc_HeapFree(grids[0]);
    kmsc_HeapFree(grids[1]);
} MEMORY_FAILURE_CATCH(err, "Not enough memory for block preparation")
