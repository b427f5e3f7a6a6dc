/*
 * Linearised collinearity equations of the bundle adjustment: the
 * coefficients and misclosure of one ray, and the normal-equation block of
 * one object point with its coupling rows; the end of a run whose
 * equations leave an image undetermined (a pivot or a cofactor says so),
 * and the iteration line every adjustment writes. Frames: internal ground
 * metres about the control centroid, film millimetres, radians. Owns no records;
 * writes only the buffers it is given (and the partials of the additional
 * parameter table).
 */
#include "camera/triangulation/tri_bundle_internal.h"
#include "camera/triangulation/tri_apmodel.h"
#include "host/sensorlib/kpho_numeric.h"

#include "host/hostcore/kfio.h"
#include "host/hostcore/kmsc.h"

#include <algorithm>
#include <atomic>
#include <cmath>
#include <cstddef>
#include <cstring>
#include <vector>

// Turns each film observation into linearised coefficients and gathers them into normal equations
// point by point. TriRayLinearise handles one ray; the shared template pointNormals calls it for a
// point's usable rays and sums the 3 x 3 block, the coupling rows and, on request, the image and
// border terms. TriPointNormals and TriPointNormalsPart differ in which image rows they add to and
// where the border terms go. Both leave coupling rows and image indices in the state's scratch,
// valid until the next point. TriPointInverse inverts the finished block; TriPointPartsBuild sorts
// points into image ranges; the last functions judge the solution and write its report lines.
extern "C" void TriRayLinearise(const TriangulationHeader *h, const TriImage *img, const double P[3], double obsX,
                                double obsY, TriAdditionalParameter *table, int32_t p, int32_t c, TriRay *ray)
{
    const double *R = img->Rotation;
    const double f = img->Parameters[6];
    const double dx = obsX - img->Parameters[7];
    const double dy = obsY - img->Parameters[8];
    const double H = (double)h->ImageScale, S = (double)h->InverseFocal;
    const double s3 = R[9], c3 = R[10];
    double D[3] = {P[0] - img->Parameters[0], P[1] - img->Parameters[1], P[2] - img->Parameters[2]};
    double U = R[0] * D[0] + R[3] * D[1] + R[6] * D[2];
    double V = R[1] * D[0] + R[4] * D[1] + R[7] * D[2];
    double W = R[2] * D[0] + R[5] * D[1] + R[8] * D[2];
    ray->U = U;
    ray->V = V;
    ray->W = W;
    ray->dx = dx;
    ray->dy = dy;
    for (int a = 0; a < 3; a++) {
        // Quotient rule on x = -f U/W, with dx put for -f U/W. With R the unit matrix, f = 100, U
        // = 100 and W = -1000, x is 10 and px[0] is 100 / -1000 = -0.1: moving the station 1 m
        // along X gives U = 99 and x = 9.9.
        ray->px[a] = (f * R[3 * a] + dx * R[3 * a + 2]) / W;
        ray->py[a] = (f * R[3 * a + 1] + dy * R[3 * a + 2]) / W;
        ray->ax[a] = (f * R[3 * a] + dx * R[3 * a + 2]) * H / W;
        ray->ay[a] = (f * R[3 * a + 1] + dy * R[3 * a + 2]) * H / W;
    }
    // The two branches differ in the axis of the first angle. At a unit rotation (s3 = 0, c3 = 1)
    // this one gives ay[3] = -(f + dy^2/f), a turn about X that mainly moves y; the other gives
    // ax[3] = -(f + dx^2/f), a turn about Y that mainly moves x. The choice must match the way
    // Rotation was built.
    if (h->AngleCode == 2) {
        double t1 = (dx * R[1] - dy * R[0]) / f;
        double t2 = (dx * c3 - dy * s3) / f;
        ray->ax[3] = f * R[1] + dy * R[2] + t1 * dx;
        ray->ay[3] = t1 * dy - dx * R[2] - f * R[0];
        ray->ax[4] = t2 * dx + f * c3;
        ray->ay[4] = t2 * dy - f * s3;
    } else {
        double t1 = (dy * R[3] - dx * R[4]) / f;
        double t2 = (dx * s3 + dy * c3) / f;
        ray->ax[3] = t1 * dx - dy * R[5] - f * R[4];
        ray->ay[3] = t1 * dy + dx * R[5] + f * R[3];
        ray->ax[4] = -(f * s3 + dx * t2);
        ray->ay[4] = -(f * c3 + dy * t2);
    }
    // The third angle turns the picture in its own plane, so its partials need neither the
    // rotation matrix nor the angle code.
    ray->ax[5] = dy;
    ray->ay[5] = -dx;
    for (int a = 3; a < 6; a++) {
        ray->ax[a] *= S;
        ray->ay[a] *= S;
    }
    // Since dx stands for -f U/W, the derivative by f is dx / f. These three columns are always
    // filled, but the image block takes them only when u is 9.
    ray->ax[6] = dx / f;
    ray->ay[6] = dy / f;
    ray->ax[7] = 1.0;
    ray->ay[7] = 0.0;
    ray->ax[8] = 0.0;
    ray->ay[8] = 1.0;

    double cx = dx, cy = dy;
    if (p > 0) {
        // The partials are taken at the observed position, and they stay in the table after the
        // return: pointNormals reads Dx and Dy for its border terms before the next ray overwrites
        // them.
        AdditionalParametersPartials(h, table, p, dx, dy);
        for (int32_t k = 0; k < p; k++) {
            cx -= table[k].Value * table[k].Dx;
            cy -= table[k].Value * table[k].Dy;
        }
    }
    // Placing the common f, xo, yo behind the p parameters lets the border loops run over table[0
    // .. m - 1] without telling the two kinds apart. The table therefore needs p + c entries.
    if (c == 3) {
        for (int k = 0; k < 3; k++) {
            table[p + k].Dx = ray->ax[6 + k];
            table[p + k].Dy = ray->ay[6 + k];
        }
    }
    // Adding f U/W subtracts the computed -f U/W. In the example at px, an observed dx of 10.02
    // gives lx = 10.02 - 10 = 0.02 mm.
    ray->lx = cx + f * U / W;
    ray->ly = cy + f * V / W;
}

namespace {

/* The point's normals (TriPointNormals) with the partials in `table`; of N
 * and b the rows of images firstImage .. endImage - 1 alone (their blocks
 * and border columns); the border rows' terms through borderRow(k), which
 * gives row k of the border from its column 0 on and the place of its
 * right-hand side, or null to leave them out. */
template <class BorderRow>
int32_t pointNormals(const TriangulationData *data, TriBundleState *st, int32_t j, double block[9], double rhs[3],
                     double *omega, TriAdditionalParameter *table, double *N, double *b, int32_t firstImage,
                     int32_t endImage, BorderRow borderRow)
{
    const TriangulationHeader *h = data->Header;
    const TriPoint *pt = &data->Points[j];
    const int32_t u = st->u, m = st->m;
    double *C = st->coupling;
    memset(block, 0, 9 * sizeof(double));
    rhs[0] = rhs[1] = rhs[2] = 0.0;
    // Only the m border rows are cleared, because they gather a sum over the rays. The rows of
    // each ray are assigned outright further down.
    memset(C, 0, (size_t)m * 3 * sizeof(double));
    const double P[3] = {pt->X, pt->Y, pt->Z};
    int32_t nr = 0;
    // The rays end where the next point's begin, so Points needs an entry behind the last point.
    for (int32_t o = pt->FirstObservation; o < data->Points[j + 1].FirstObservation; o++) {
        const TriObservation *ob = &data->Observations[o];
        if (ob->Target < 0) continue;
        if (nr >= st->maxRays) break; /* cannot happen with a sound table */
        const int32_t i = ob->Target;
        // The sigma slots hold weights at this stage, not standard deviations. The residual fills
        // of the report reuse the same slots, so normals have to be formed before those run.
        const double wx = ob->SigmaX, wy = ob->SigmaY;
        TriRay ray;
        TriRayLinearise(h, &data->Images[i], P, ob->X, ob->Y, table, st->p, st->c, &ray);
        if (omega) *omega += wx * ray.lx * ray.lx + wy * ray.ly * ray.ly;
        if (N && i >= firstImage && i < endImage) {
            /* image block, its coupling with the border */
            /* the image block lies inside the band, and every row's
             * border columns are contiguous in either storage */
            const int32_t base = i * u, c0 = st->c0;
            for (int32_t a = 0; a < u; a++) {
                // Stepping back by the column number from the diagonal element lets row[] be
                // indexed by the unknown's own column. Only columns from the diagonal on may be
                // touched, as just the upper triangle is stored.
                double *row = TriNormalAt(st, N, base + a, base + a) - (base + a);
                for (int32_t bb = a; bb < u; bb++)
                    row[base + bb] += wx * ray.ax[a] * ray.ax[bb] + wy * ray.ay[a] * ray.ay[bb];
                b[base + a] += wx * ray.ax[a] * ray.lx + wy * ray.ay[a] * ray.ly;
                if (m > 0) {
                    double *brow = TriNormalAt(st, N, base + a, c0);
                    for (int32_t k = 0; k < m; k++)
                        brow[k] += wx * table[k].Dx * ray.ax[a] + wy * table[k].Dy * ray.ay[a];
                }
            }
        }
        for (int32_t k = 0; k < m; k++) {
            double *bk = nullptr;
            double *row = borderRow(k, &bk);
            // Whether border terms are wanted does not depend on k, so a null for the first row
            // ends the loop.
            if (!row) break;
            for (int32_t l = k; l < m; l++)
                row[l] += wx * table[k].Dx * table[l].Dx + wy * table[k].Dy * table[l].Dy;
            *bk += wx * table[k].Dx * ray.lx + wy * table[k].Dy * ray.ly;
        }
        // The minus sign comes from the object point's coefficients being the negatives of
        // ax[0..2] and ay[0..2]. In the block below the two signs cancel; in rhs the minus appears
        // again.
        for (int32_t k = 0; k < m; k++)
            for (int a = 0; a < 3; a++) C[k * 3 + a] -= wx * table[k].Dx * ray.ax[a] + wy * table[k].Dy * ray.ay[a];
        for (int a = 0; a < 3; a++) {
            for (int b = a; b < 3; b++) block[a * 3 + b] += wx * ray.ax[a] * ray.ax[b] + wy * ray.ay[a] * ray.ay[b];
            rhs[a] -= wx * ray.ax[a] * ray.lx + wy * ray.ay[a] * ray.ly;
        }
        // Used rays are packed without gaps behind the border rows. With m = 5 and u = 6 the third
        // used ray (nr = 2) starts at row 17, and rayImage[(17 - 5) / 6] gives its image back.
        double *Cr = C + (size_t)(m + nr * u) * 3;
        for (int32_t l = 0; l < u; l++)
            for (int a = 0; a < 3; a++) Cr[l * 3 + a] = -(wx * ray.ax[l] * ray.ax[a] + wy * ray.ay[l] * ray.ay[a]);
        st->rayImage[nr++] = i;
    }
    /* Weighted control: the given coordinates observe the point. */
    if (j < h->VerticalControlEnd && data->ControlPoints[j].Class < 0) {
        const TriControlPoint *cp = &data->ControlPoints[j];
        const double G[3] = {cp->X, cp->Y, cp->Z};
        int a0, a1;
        controlledRange(h, j, &a0, &a1);
        for (int a = a0; a < a1; a++) {
            double w = cp->Sigmas[a], d = G[a] - P[a];
            // The unknown is the correction divided by H, hence H squared here and a single H in
            // rhs. With H = 1000, w = 4 and d = 0.01 m the terms are 4e6 and 40; alone they solve
            // to 1e-5, which times H is the 0.01 m. H must equal the header's ImageScale that
            // scaled the ray coefficients.
            block[a * 3 + a] += st->H * st->H * w;
            rhs[a] += st->H * w * d;
            if (omega) *omega += w * d * d;
        }
    }
    return nr;
}

} // namespace

extern "C" int32_t TriPointNormals(const TriangulationData *data, TriBundleState *st, int32_t j, double block[9],
                                   double rhs[3], double *omega, double *N, double *b)
{
    const int32_t c0 = st->c0;
    return pointNormals(data, st, j, block, rhs, omega, data->AdditionalParameterTable, N, b, 0,
                        data->Header->ImageCount, [&](int32_t k, double **bk) -> double * {
                            // Without N neither N nor b is touched; with N given, b must be given
                            // too.
                            if (!N) return nullptr;
                            *bk = b + c0 + k;
                            // The element found is the diagonal (k, k) of the border; going back k
                            // places makes row[l] the border column l.
                            return TriNormalAt(st, N, c0 + k, c0 + k) - k;
                        });
}

// The coupling rows and rayImage are written through st, so calls running at the same time need
// separate states with their own scratch, besides their own table.
extern "C" int32_t TriPointNormalsPart(const TriangulationData *data, TriBundleState *st, int32_t j,
                                       double block[9], double rhs[3], double *omega, TriAdditionalParameter *table,
                                       double *N, double *b, int32_t firstImage, int32_t endImage, double *border)
{
    const int32_t m = st->m;
    return pointNormals(data, st, j, block, rhs, omega, table, N, b, firstImage, endImage,
                        [&](int32_t k, double **bk) -> double * {
                            if (!border) return nullptr;
                            *bk = border + (size_t)m * m + k;
                            // The buffer takes m * m + m doubles. With m = 3, row 1 begins at 3
                            // and is filled from 4 on, and the right-hand sides lie at 9 to 11.
                            return border + (size_t)k * m;
                        });
}

// Stays 0 until an adjustment notes its team.
static std::atomic<int32_t> lastTeam{0};

extern "C" void TriAdjustmentTeamNote(int32_t team) { lastTeam.store(team); }

extern "C" int32_t TriAdjustmentLastTeam(void) { return lastTeam.load(); }

extern "C" int32_t TriPointPartsBuild(const TriangulationData *data, int32_t u, int32_t m, int32_t maxRays,
                                      int32_t bandImages, int32_t *rays, TriPointParts *f)
{
    const int32_t images = data->Header->ImageCount, points = data->Header->PointCount;
    // A band of 0 or less stands for the whole block and ends in one part. The lower limit keeps
    // the count within 256: 10000 images with a band of 10 would give 500 parts of 20, but least
    // is 40, so 250 parts result.
    int32_t span = 2 * (bandImages > 0 ? bandImages : images);
    const int32_t least = (images + 255) / 256;
    if (span < least) span = least;
    if (span < 1) span = 1;
    const int32_t count = images > 0 ? (images + span - 1) / span : 1;
    // Count and span are stored only on this first call, and later calls reuse the arrays at their
    // first size. A record must therefore not pass to a block with other images or another band
    // without being freed.
    if (!f->pointStart) {
        /* at most an entry a ray and one a point without rays */
        const int64_t most = (int64_t)data->Header->ObservationCount + points + 1;
        f->count = count;
        f->span = span;
        f->pointStart = (int32_t *)kmsc_HeapMalloc((size_t)(count + 1) * sizeof *f->pointStart);
        f->fill = f->pointStart ? (int32_t *)kmsc_HeapMalloc((size_t)count * sizeof *f->fill) : nullptr;
        f->points = f->fill && most < INT32_MAX ? (int32_t *)kmsc_HeapMalloc((size_t)most * sizeof *f->points) : nullptr;
        if (!f->points) return 1;
    }
    int32_t *fill = f->fill;
    for (int32_t t = 0; t <= count; t++) f->pointStart[t] = 0;
    int64_t work = 0;
    // A counting sort: the first pass counts the entries of part t in pointStart[t + 1], the
    // second writes them. Both passes must select the same rays, or entries would spill into the
    // next part.
    for (int32_t pass = 0; pass < 2; pass++) {
        for (int32_t j = 0; j < points; j++) {
            if (data->Points[j].State != POINT_ACTIVE) continue;
            /* the rays the adjustments take: at most maxRays, none rejected */
            int32_t nr = 0;
            for (int32_t o = data->Points[j].FirstObservation; o < data->Points[j + 1].FirstObservation; o++) {
                const int32_t i = data->Observations[o].Target;
                if (i < 0) continue;
                // The same cut as in pointNormals, so the parts listed match the rays that are
                // really summed.
                if (nr >= maxRays) break;
                rays[nr++] = i;
            }
            if (pass == 0) {
                const int64_t rowWork = (int64_t)nr * u;
                work += rowWork * rowWork * 2 + (int64_t)nr * (200 + 3 * u * m) + (int64_t)m * m * 3;
            }
            // A point without rays still runs once and goes to part 0, so that its weighted
            // control squares are summed somewhere.
            for (int32_t k = 0; k < (nr > 0 ? nr : 1); k++) {
                const int32_t t = nr > 0 ? rays[k] / span : 0;
                bool again = false;
                // A point enters a part once, however many of its rays fall there. With span 20
                // and rays on images 18, 21 and 19, point 7 is written as 7 in part 0 and as -8 in
                // part 1; the third ray adds nothing. The offset of 1 keeps point 0
                // distinguishable.
                for (int32_t e = 0; e < k && !again; e++) again = rays[e] / span == t;
                if (again) continue;
                if (pass == 0)
                    f->pointStart[t + 1]++;
                else
                    f->points[fill[t]++] = k == 0 ? j : -1 - j;
            }
        }
        if (pass == 0) {
            // Running sums turn counts into starts: counts 3 and 2 become 0, 3, 5. The fill
            // cursors then begin at each part's start.
            for (int32_t t = 0; t < count; t++) f->pointStart[t + 1] += f->pointStart[t];
            for (int32_t t = 0; t < count; t++) fill[t] = f->pointStart[t];
        }
    }
    f->work = work;
    return 0;
}

extern "C" void TriPointPartsFree(TriPointParts *f)
{
    kmsc_HeapFree(f->pointStart);
    kmsc_HeapFree(f->fill);
    kmsc_HeapFree(f->points);
    // A null pointStart makes the next build allocate afresh.
    f->pointStart = f->fill = f->points = nullptr;
}

extern "C" int32_t TriPointInverse(const TriangulationData *data, int32_t j, const double block[9], int32_t sel[3],
                                   double Q[9])
{
    const TriangulationHeader *h = data->Header;
    int32_t count = 3;
    sel[0] = 0;
    sel[1] = 1;
    sel[2] = 2;
    if (j < h->VerticalControlEnd) {
        const TriControlPoint *cp = &data->ControlPoints[j];
        bool fixed = h->GroundMode == 0 || cp->Class >= 0;
        if (fixed) {
            // The unknowns are what controlledRange leaves over: none for a full point, Z for a
            // horizontal one, X and Y for a vertical one, whose sel already starts with 0 and 1.
            if (j < h->FullControlEnd) count = 0;
            else if (j < h->HorizontalControlEnd) {
                count = 1;
                sel[0] = 2;
            } else
                count = 2;
        }
    }
    memset(Q, 0, 9 * sizeof(double));
    if (count == 1) {
        if (block[8] == 0.0) return -1;
        Q[8] = 1.0 / block[8];
    } else if (count == 2) {
        // Only the upper triangle of block is filled, so block[1] serves for both off-diagonal
        // elements. Values 4, 2, 3 give det = 8 and the inverse 0.375, -0.25, 0.5.
        double det = block[0] * block[4] - block[1] * block[1];
        if (det == 0.0) return -1;
        Q[0] = block[4] / det;
        Q[4] = block[0] / det;
        Q[1] = Q[3] = -block[1] / det;
    } else if (count == 3) {
        memcpy(Q, block, 9 * sizeof(double));
        if (kpho_Reverse3S(Q) != 0) return -1;
    }
    return count;
}

extern "C" int32_t TriUndeterminedImage(TriangulationData *data, Kfio_Stream *report, int32_t row, int32_t u,
                                        int32_t c0)
{
    TriangulationHeader *h = data->Header;
    // With u = 6 and c0 = 60, row 20 belongs to image 3, while row 62 lies in the border and gives
    // -1. The header is marked even when there is no report to write to.
    const int32_t i = row >= 0 && row < c0 && u > 0 ? row / u : -1;
    h->NotConverged = 1;
    h->Undetermined = 1;
    h->UndeterminedImageId = i >= 0 ? data->Images[i].Id : -1;
    if (!report) return i;
    if (i >= 0)
        kfio_Fprintf(report, "\n\n      Error: image %d is not determined by the observations left !", data->Images[i].Id);
    else
        kfio_Fprintf(report, "\n\n      Error: the common parameters are not determined by the observations left !");
    return i;
}

/* The block's flying height above the ground: the median over the images
 * of a station's height above the mean height of the active points it
 * sees (internal frame, metres); 0 when no image sees one. */
static double flyingHeightAboveGround(const TriangulationData *data)
{
    const TriangulationHeader *h = data->Header;
    std::vector<double> sum((size_t)h->ImageCount, 0.0), heights;
    std::vector<int32_t> count((size_t)h->ImageCount, 0);
    for (int32_t j = 0; j < h->PointCount; j++) {
        if (data->Points[j].State != POINT_ACTIVE) continue;
        for (int32_t o = data->Points[j].FirstObservation; o < data->Points[j + 1].FirstObservation; o++) {
            const int32_t i = data->Observations[o].Target;
            if (i < 0 || i >= h->ImageCount) continue;
            sum[(size_t)i] += data->Points[j].Z;
            count[(size_t)i]++;
        }
    }
    for (int32_t i = 0; i < h->ImageCount; i++)
        if (count[(size_t)i] > 0)
            heights.push_back(fabs(data->Images[i].Parameters[2] - sum[(size_t)i] / count[(size_t)i]));
    if (heights.empty()) return 0.0;
    // Only the middle element has to be in place, so a full sort is not needed. For an even number
    // this is the upper of the two middle heights.
    std::nth_element(heights.begin(), heights.begin() + (ptrdiff_t)(heights.size() / 2), heights.end());
    return heights[heights.size() / 2];
}

extern "C" int32_t TriUndeterminedByCofactors(TriangulationData *data, Kfio_Stream *report,
                                              double (*diagonal)(const void *state, int32_t q), const void *state,
                                              int32_t n, int32_t u, int32_t c0, double H, double sigma0)
{
    const TriangulationHeader *h = data->Header;
    const double flying = flyingHeightAboveGround(data), scale = H * fabs(sigma0);
    for (int32_t i = 0; i < h->ImageCount && (i + 1) * u <= c0; i++) {
        bool broken = false;
        for (int32_t a = 0; a < u; a++) {
            const double q = diagonal(state, i * u + a);
            // Written as a negated comparison so that a NaN fails it too. A cofactor of 0, as held
            // unknowns have, passes.
            if (!(q >= 0.0) || !std::isfinite(q)) broken = true;
        }
        const double position = diagonal(state, i * u) + diagonal(state, i * u + 1) + diagonal(state, i * u + 2);
        const double sd = scale * sqrt(position);
        // A flying height of 0 means none could be found, and the size test is then left out. With
        // H = 1000 and sigma0 = 0.005 the scale is 5, so a cofactor sum of 0.04 gives 1 m; a
        // height of 1500 m is exceeded only above a sum of 90000.
        if (broken || !std::isfinite(sd) || (flying > 0.0 && sd > flying)) {
            TriUndeterminedImage(data, report, i * u, u, c0);
            return 1;
        }
    }
    for (int32_t q = c0; q < n; q++) {
        const double v = diagonal(state, q);
        if (!(v >= 0.0) || !std::isfinite(v)) {
            TriUndeterminedImage(data, report, q, u, c0);
            return 1;
        }
    }
    return 0;
}

extern "C" void TriIterationLineWrite(TriangulationHeader *h, Kfio_Stream *report, int32_t iteration, double sigma)
{
    // A sigma of 0.005 mm shows as 5.0 for units 2, and as 0.5 for units 1 with a pixel size of
    // 0.01. The sign is kept, and the header receives this converted value, not film millimetres.
    double shown = sigma;
    if (h->ReportUnits == 1)
        shown = sigma / (double)h->PixelSize;
    else if (h->ReportUnits == 2)
        shown = sigma * 1000.0;
    kfio_Fprintf(report, "\n\n      the no. of iteration =%d", iteration);
    kfio_Fprintf(report, "    the standard error =%8.4f", shown);
    h->StandardError = (float)shown;
}
