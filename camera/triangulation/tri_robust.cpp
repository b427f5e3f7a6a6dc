/*
 * Blunder-checking bundle block adjustments: the robust adjustment and the
 * fast blunder check. Both adjust exterior (and common or per-image
 * interior) orientation and object points without additional parameters in
 * an ordinary phase with the a-priori weights and then a robust phase that
 * replaces the weight of every image coordinate by one computed from a test
 * value: studentised with the coordinate's redundancy number (robust
 * adjustment, which inverts the reduced normal matrix for each
 * re-weighting), or divided by the variance of unit weight without the
 * coordinate (fast check, no inverse during the iteration). Coordinates
 * left with a weight below 1 are blunders: they are rejected, points left
 * without enough rays excluded, and the block handed to the
 * self-calibrating adjustment; without blunders the adjustment writes its
 * own results. A pivot that only rounding keeps from zero, or an image the
 * inverse of the last iteration leaves unfixed, ends the run not
 * converged, naming the image; after a hand-over the self-calibrating
 * adjustment judges the images so.
 *
 * Departures from the procedure as first written, each kept because that
 * procedure fails on a block the tests hold (robust_reweight_test.cpp):
 *  - In the robust phase the weights change only once the solution has
 *    settled, and the phase converges only on a solution re-weighted right
 *    before: re-weighted after every iteration, the wide-angle blocks with
 *    three control blunders condemn 5 to 31 good observations (seeds 5, 10,
 *    11) or end unconverged, a blunder kept (seeds 16, 18) (ControlBlunders).
 *  - In the robust phase a steady standard error converges only a settled
 *    solution (no point moved by more than 0.01 mm in the image); steady
 *    after the re-weighting that was to end the phase, the solution is
 *    iterated under those weights until it settles. A re-weighted step can
 *    hold the standard error steady while points still move by metres: by
 *    the relative change alone the phase was called converged on a step of
 *    2.3 m (thin 6 x 20 block, seed 21, three control blunders), 6.6 m
 *    (the same block clean, seed 6) and 10.6 m (clean wide 2 x 4 block,
 *    seed 17) (RobustConvergence). The weights, and so what is flagged,
 *    stay those the run ended with, unless the control is readmitted:
 *  - At that settled solution the control is tested again (a re-weighting
 *    of all coordinates, its new weights kept only when a control
 *    coordinate the ending weights condemned passes; then the phase goes on
 *    from them). A control coordinate condemned by weights whose step then
 *    moved the block by metres was tested in a block that no longer
 *    stands: the thin block of seed 21 with three control blunders lost its
 *    good control point 1005 so (its y in the third re-weighting, whose
 *    step moved the block by 2.3 m; at the solution that step reached the
 *    y passes, test values 0.22 and 0.34) and ended with "There is not
 *    enough control!"; now it ends converged with every blunder listed and
 *    its check points at .040 .041 .533 m against the clean run's .032 .044
 *    .470 (ListingOfControlBlunders). Of the clean runs of seeds 1 to 30 of
 *    both generated blocks only the thin block of seed 19 changes: its
 *    control measurement 1006 on image 201 comes back (check points .052
 *    .024 .311 m against .084 .038 .302) and two tie observations more are
 *    flagged. Re-weighting every time until a re-weighted step is itself
 *    settled changes the clean thin blocks of seeds 6, 11, 19, 20 and 28
 *    and makes the listing of seed 6 name an x of 0.0016 pixel: not taken.
 *  - In the first re-weighting, when most of the control, or all of it
 *    along an image axis, would fail at once, the control is tested one
 *    measurement at a time: re-weighted all at once, the clean block of
 *    seed 16 does not converge, that of seed 8 fails, and seeds 19 and 22
 *    condemn 10 and 7 good observations (ThinControlBlunders).
 *  - A coordinate of fixed control whose weight has fallen below 1 is
 *    tested with the variance its misclosure has as it stands, not with
 *    |1 - p q|: with |1 - p q| good control points are excluded that the
 *    clean run keeps (ControlBlunders seeds 11 and 20, ThinControlBlunders
 *    seed 19).
 *  - The blunder listing names a coordinate wrong when its own test
 *    condemns it: a coordinate with almost no redundancy of its own (below
 *    0.01, the x of a point seen on two images) has the test value of its
 *    point's one condition and a residual of a few thousandths of a pixel,
 *    and when the other coordinate of its ray fails by its own test it is
 *    not named (its weight, and so what is rejected, stays as the test
 *    left it). Named with it, the thin block's listing called x residuals
 *    of 0.0001 to 0.0071 pixel wrong (ListingOfControlBlunders).
 *  - When the re-weighting condemns every x (or every y) of a point beyond
 *    the control whose other axis holds it, those coordinates are tested
 *    again at equal weight (all at weight 1, the point intersected again):
 *    each takes the weight of that test, and when exactly one of the
 *    failing ones, left out alone, lets all the others pass, the others
 *    come back with weight 1. With the procedure's |1 - p q| at the
 *    weights the test left, such a point is free along that axis, the test
 *    values follow the ratios of the weights (the coordinate of largest
 *    weight fails whatever its residual) and none comes back: the listing
 *    called x residuals of a few thousandths of a pixel wrong, and a thin
 *    block ended unconverged 58 m off in height
 *    (ListingOfControlBlunders). Runs with three 40-pixel control blunders
 *    (generated blocks of robust_reweight_test.cpp; rendered block of the
 *    demonstration job), the procedure's step / this one:
 *      block                  iterations  flagged    check-point RMSE, m (X Y Z)    converged
 *      thin 6 x 20, seed 5      8 / 9      23 / 13    .031 .042 .122 / .032 .024 .051  yes / yes
 *      thin 6 x 20, seed 6      3 / 9      38 / 16    6.6  6.8  58.5 / .085 .048 .465  no / yes
 *      thin 6 x 20, seed 21     8 / 8      30 / 23    .196 .141 .838 / (error)         yes / no (*)
 *      thin 6 x 20, seed 24    11 / 11     12 / 12    .086 .047 .165 / .086 .047 .165  yes / yes
 *      wide 2 x 4, seed 17     11 / 11      8 / 8     .012 .014 .064 / .012 .014 .064  yes / yes
 *      rendered 6 x 20         26 / 26    707 / 722   .023 .059 .174 / .032 .062 .131  yes / yes
 *    (the rendered block at noise 2, as the README runs it; its flagged
 *    count is of rejected observations). Since the robust phase ends only
 *    on a settled solution (above), its iterations, ordinary phase
 *    included, are 16, 12 and 18 for thin seeds 5, 6 and 24 and 12 for
 *    wide seed 17, which flag as many observations at the same check-point
 *    RMSE (seed 24 two others); the rendered block takes 37 and
 *    ends with 626 rejected observations at .018 .088 .294 m, the figures
 *    the README gives.
 *    Seeds 1, 16 and 19 of the thin block flag the same observations in
 *    the same iterations, as do the clean runs of both generated blocks
 *    (seeds 1 to 30). Smallest residual named wrong, before / after: seed
 *    5 0.0091 / 0.056 pixel, wide seed 17 0.0094 / 0.033, rendered block
 *    0.0056 / 0.034 (point 101519, seen on images 103 to 105 of one strip
 *    with its x on image 105 0.27 pixel off: its x on image 104 was named
 *    too; now image 105's x alone). (*) Seed 21, whose
 *    procedure run loses a good control point and ends at 1.8 times the
 *    clean run's height error, loses one more and ends with "There is not
 *    enough control!". The good control point both runs lose (1005) is
 *    condemned by the control test, not by the test back of an axis, which
 *    leaves the control alone: its x in the second re-weighting of the
 *    block the blunders still bend, its y in the third. With the control
 *    tested again at the settled solution (above) seed 21 ends converged,
 *    14 iterations, 13 flagged, .040 .041 .533.
 *  - Held exterior parameters (status 0) under ExteriorMode 0 are taken out
 *    of the system (unit diagonal, no coupling) and counted in the
 *    redundancy, as in the self-calibrating adjustment.
 *
 * Object points are eliminated point by point into the reduced normal
 * equations of the image unknowns and the common interior border, which the
 * band solvers (or the full host solver when the block is not ordered) solve
 * and invert. Owns only its working storage, allocated once per call and
 * freed on every way out; writes to the report stream it is given and never
 * closes it. Units: internal ground metres about the control centroid, film
 * millimetres, radians; position unknowns per 1/H, angle unknowns per 1/S.
 */
#include "camera/triangulation/tri_robust.h"
#include "blockkit/core/memory_guard.h"
#include "camera/triangulation/tri_band.h"
#include "camera/triangulation/tri_bundle_internal.h"
#include "camera/triangulation/tri_robust_internal.h"
#include "camera/triangulation/tri_pool.h"
#include "camera/triangulation/tri_rotation.h"
#include "host/hostcore/kmet.h"
#include "host/hostcore/kmsc.h"
#include "host/scriptui/koml_dialog.h"
#include "host/sensorlib/kpho_band.h"
#include "host/sensorlib/kpho_numeric.h"

#include <algorithm>
#include <cmath>
#include <cstring>
#include <utility>
#include <vector>

namespace {

enum SolverKind { SOLVER_FULL, SOLVER_BAND, SOLVER_BORDER };

inline double &NE(double *N, const int32_t *index, int32_t i, int32_t j)
{
    return i <= j ? N[index[i] + j] : N[index[j] + i];
}

inline double dot3(const double a[3], const double *b) { return a[0] * b[0] + a[1] * b[1] + a[2] * b[2]; }

/* t = C^T Q over the chosen point unknowns; zero elsewhere. */
inline void couplingTimesQ(const double *C, const double Q[9], const int32_t sel[3], int32_t cnt, double t[3])
{
    t[0] = t[1] = t[2] = 0.0;
    for (int32_t bi = 0; bi < cnt; bi++) {
        const int32_t b = sel[bi];
        double s = 0.0;
        for (int32_t ai = 0; ai < cnt; ai++) s += C[sel[ai]] * Q[sel[ai] * 3 + b];
        t[b] = s;
    }
}

/*
 * Storage of the reduced normal matrix: fills the row index and returns the
 * number of doubles the packed rows take (0 when it cannot be addressed
 * with 32-bit offsets). All access goes through index[i] + j, so the band
 * storage of the solvers serves as well as the full triangle.
 */
size_t normalStorage(int32_t *index, int32_t n)
{
    BandRowIndexFill(index, n);
    const int64_t last = (int64_t)index[n - 1] + n;
    return last > 0 && last < (int64_t)INT32_MAX ? (size_t)last : 0;
}

void rotateAll(TriangulationData *data)
{
    for (int32_t i = 0; i < data->Header->ImageCount; i++)
        RotationMatrixFromAngles(data->Images[i].Parameters + 3, data->Images[i].Rotation, data->Header->AngleCode);
}

void meterShow(Kmet_MeterInfo *meter, const char *text, Kerr_ErrorReport **err)
{
    Kerr_ErrorReport *local = nullptr;
    kmet_MeterInfoChangeTaskName(meter, text, &local);
    if (local) {
        *err = local;
        return;
    }
    kmet_MeterInfoPrint(meter, 50.0, &local);
    if (local) *err = local;
}

/* Every control point's given coordinates back into the point table. */
void restoreControl(TriangulationData *data)
{
    const TriangulationHeader *h = data->Header;
    for (int32_t j = 0; j < h->VerticalControlEnd; j++) {
        int a0, a1;
        controlledRange(h, j, &a0, &a1);
        for (int a = a0; a < a1; a++) setPointCoord(&data->Points[j], a, controlCoord(&data->ControlPoints[j], a));
    }
}

/* The global unknown of the point's orientation row t. */
inline int32_t globalUnknown(const TriRobustState *st, int32_t rays, int32_t t)
{
    return t < rays * st->u ? st->rayImage[t / st->u] * st->u + t % st->u : st->c0 + (t - rays * st->u);
}

/* The coupling row of orientation row t. */
inline const double *couplingRow(const TriRobustState *st, int32_t rays, int32_t t)
{
    return st->coupling + (size_t)(t < rays * st->u ? st->c + t : t - rays * st->u) * 3;
}

/*
 * Cofactor q of one image coordinate of ray r: a over the ray image's u
 * unknowns and the c common ones, bp over the point's unknowns, with the
 * point's cofactor rows (from TriRobustPointCofactors) in st->work.
 */
double coordinateCofactor(TriRobustState *st, int32_t rays, int32_t r, const double *aImage, const double *aCommon,
                          const double bp[3], const double Qpp[9])
{
    const int32_t u = st->u, c = st->c, d = rays * u + c;
    const double *Hm = st->work + 3 * (size_t)d;
    int32_t rows[12];
    double a[12];
    int32_t k = 0;
    for (int32_t l = 0; l < u; l++) {
        rows[k] = r * u + l;
        a[k++] = aImage[l];
    }
    for (int32_t l = 0; l < c; l++) {
        rows[k] = rays * u + l;
        a[k++] = aCommon[l];
    }
    double q = 0.0;
    for (int32_t s = 0; s < k; s++) {
        const int32_t gs = globalUnknown(st, rays, rows[s]);
        double t = 0.0;
        for (int32_t v = 0; v < k; v++) {
            const int32_t gv = globalUnknown(st, rays, rows[v]);
            t += NE(st->N, st->index, gs, gv) * a[v];
        }
        q += a[s] * t;
        q -= 2.0 * a[s] * dot3(bp, Hm + 3 * (size_t)rows[s]);
    }
    for (int x = 0; x < 3; x++)
        for (int y = 0; y < 3; y++) q += bp[x] * Qpp[x * 3 + y] * bp[y];
    return q;
}

/*
 * The inverse as the tests and the accuracy read it: with the pseudo-free
 * datum the seven fixed unknowns carry no cofactors (and the fixed-axis
 * exchange is undone), and held exterior parameters no variance.
 */
void prepareInverse(const TriangulationData *data, TriRobustState *st, int32_t bw)
{
    const TriangulationHeader *h = data->Header;
    double *N = st->N;
    const int32_t *index = st->index;
    const int32_t n = st->n, k0 = st->k0, c0 = st->c0, u = st->u;
    const int32_t width = bw ? bw : n;
    if (h->ExteriorMode == 4) {
        for (int32_t i = 0; i < k0 && i < n; i++)
            for (int32_t j = i; j < n; j++)
                if (j - i < width || j >= c0) N[index[i] + j] = 0.0;
        if (h->PseudoFreeAxis != 0 && n > 7) {
            for (int32_t j = 8; j < n; j++) {
                const bool in6 = j - 6 < width || j >= c0, in7 = j - 7 < width || j >= c0;
                if (in6) N[index[6] + j] = in7 ? N[index[7] + j] : 0.0;
                if (in7) N[index[7] + j] = 0.0;
            }
            N[index[6] + 6] = N[index[7] + 7];
            N[index[7] + 7] = 0.0;
        }
    }
    if (h->ExteriorMode == 0)
        for (int32_t i = 0; i < h->ImageCount; i++)
            for (int a = 0; a < 6; a++)
                if (data->Images[i].ParameterStatus[a] == 0) N[index[i * u + a] + i * u + a] = 0.0;
}

/* Largest point correction, in film millimetres (times ImageScale for
 * metres), with which a robust-phase solution counts as settled enough to
 * re-weight from: well below a pixel. */
const double kSteadyCorrectionMm = 0.01;

/* Redundancy number below which a coordinate's own residual shows almost
 * nothing of its error (a hundredth of it): the x of a two-ray point, whose
 * redundancy is of the order of its point's tilt squared. */
const double kTestableRedundancy = 0.01;

/* The new weight nw of one image coordinate of a control point (axis xy
 * of observation `ray` of point `point`), its test value T and its weight
 * p before the re-weighting. */
struct ControlWeight {
    float *w;
    double T, nw, p;
    int32_t point, ray, xy;
    uint8_t *marks; /* the ray's partner-only marks (TriRobust listing) */
    bool byPartner; /* nw is the other coordinate's, this one untestable */
};

/*
 * Sets the new weights of the control points' image coordinates in a
 * re-weighting. The rays of a control point share its misclosure through
 * the orientations they bend, and gross control measurements bend the block
 * under the good control too: on thin control most control points, or
 * every control coordinate of an image axis, can fail in the first
 * re-weighting, and with all of them condemned the block loses its datum
 * and slides. So while no re-weighting of all coordinates has been made
 * (`first`), when the new weights would condemn a coordinate of more than
 * half of the control points, or leave fewer than two control points with a
 * coordinate of an axis at full weight, the control is tested one
 * measurement at a time, as in data snooping: of the failing control
 * coordinates still at full weight the one with the largest test value is
 * condemned together with the other coordinate of its ray (a gross
 * measurement is off in both), those condemned before take their new
 * weights (full again when they pass), and the other control coordinates
 * keep full weight. Otherwise every coordinate takes its new weight.
 * Returns true when the control is so tested alone: the caller then leaves
 * the tie points' weights as they were.
 */
bool controlWeightsSet(const ControlWeight *nw, int32_t count, bool first)
{
    /* points: control points tested; failing: those with a coordinate
     * condemned by the new weights; kept[xy]: those keeping a coordinate of
     * axis xy at full weight, seen[xy]: those with one at all. A point's
     * coordinates come one after the other. */
    int32_t points = 0, failing = 0, kept[2] = {0, 0}, seen[2] = {0, 0}, worst = -1;
    int32_t lastPoint = -1;
    bool pointKept[2] = {false, false}, pointSeen[2] = {false, false}, pointFails = false;
    for (int32_t e = 0; e < count; e++) {
        const ControlWeight &x = nw[e];
        if (x.point != lastPoint) {
            points++;
            lastPoint = x.point;
            pointKept[0] = pointKept[1] = pointSeen[0] = pointSeen[1] = pointFails = false;
        }
        if (!pointSeen[x.xy]) seen[x.xy]++;
        pointSeen[x.xy] = true;
        if (x.nw >= 1.0 && !pointKept[x.xy]) kept[x.xy]++;
        if (x.nw >= 1.0) pointKept[x.xy] = true;
        if (x.nw < 1.0 && !pointFails) failing++;
        if (x.nw < 1.0) pointFails = true;
        if (x.nw < 1.0 && x.p >= 1.0 && (worst < 0 || x.T > nw[worst].T)) worst = e;
    }
    const bool thin = (kept[0] < 2 && seen[0] >= 2) || (kept[1] < 2 && seen[1] >= 2);
    const bool snoop = first && worst >= 0 && (2 * failing > points || thin);
    for (int32_t e = 0; e < count; e++) {
        const ControlWeight &x = nw[e];
        double w = x.nw;
        bool byPartner = x.byPartner;
        if (snoop && x.ray == nw[worst].ray) {
            w = std::min(x.nw, nw[worst].nw);
            byPartner = byPartner || (x.nw >= 1.0 && w < 1.0);
        } else if (snoop && x.nw < 1.0 && x.p >= 1.0) {
            w = x.p;
            byPartner = (*x.marks >> x.xy) & 1u;
        }
        *x.w = (float)w;
        *x.marks = (uint8_t)((*x.marks & ~(1u << x.xy)) | (byPartner ? 1u << x.xy : 0u));
    }
    return snoop;
}

/* The solved corrections b onto the orientations. */
void applyUpdates(TriangulationData *data, const TriRobustState *st, const double *b)
{
    const int32_t u = st->u;
    for (int32_t i = 0; i < data->Header->ImageCount; i++) {
        TriImage *img = &data->Images[i];
        for (int a = 0; a < 3; a++)
            if (img->ParameterStatus[a] != 0) img->Parameters[a] += st->H * b[i * u + a];
        for (int a = 3; a < 6; a++)
            if (img->ParameterStatus[a] != 0) img->Parameters[a] += st->S * b[i * u + a];
        if (u == 9)
            for (int a = 6; a < 9; a++) img->Parameters[a] += b[i * u + a];
    }
    if (st->c == 3)
        for (int32_t i = 0; i < data->Header->ImageCount; i++)
            for (int a = 0; a < 3; a++) data->Images[i].Parameters[6 + a] += b[st->c0 + a];
    rotateAll(data);
}

/* One intersection step of point pt from its rays under their current
 * weights: the correction of its coordinates in delta; false when the
 * point's normal matrix cannot be inverted. */
bool intersectionStep(const TriangulationData *data, TriRobustState *st, const TriPoint *pt, double delta[3])
{
    const TriangulationHeader *h = data->Header;
    double A[9] = {0}, e[3] = {0};
    const double P[3] = {pt->X, pt->Y, pt->Z};
    for (int32_t o = pt->FirstObservation; o < pt[1].FirstObservation; o++) {
        const TriObservation *ob = &data->Observations[o];
        if (ob->Target < 0) continue;
        TriRay ray;
        TriRayLinearise(h, &data->Images[ob->Target], P, ob->X, ob->Y, st->common, 0, st->c, &ray);
        const double wx = ob->SigmaX, wy = ob->SigmaY;
        for (int a = 0; a < 3; a++) {
            for (int bb = a; bb < 3; bb++) A[a * 3 + bb] += wx * ray.px[a] * ray.px[bb] + wy * ray.py[a] * ray.py[bb];
            e[a] -= wx * ray.px[a] * ray.lx + wy * ray.py[a] * ray.ly;
        }
    }
    if (kpho_Reverse3S(A) != 0) return false;
    for (int a = 0; a < 3; a++) delta[a] = A[a * 3] * e[0] + A[a * 3 + 1] * e[1] + A[a * 3 + 2] * e[2];
    return true;
}

/* Re-intersects every usable point from its rays; returns the largest
 * correction of a point beyond the control. */
double reintersect(TriangulationData *data, TriRobustState *st)
{
    const TriangulationHeader *h = data->Header;
    TriPoint *points = data->Points;
    double M = 0.0;
    for (int32_t j = 0; j < h->PointCount; j++) {
        TriPoint *pt = &points[j];
        if (pt->State == POINT_FEW_RAYS || pt->State == POINT_UNUSABLE) continue;
        const int32_t rays = points[j + 1].FirstObservation - pt->FirstObservation;
        const bool beyond = j >= h->VerticalControlEnd;
        if (rays < 2 && !beyond) continue;
        double delta[3];
        if (!intersectionStep(data, st, pt, delta)) continue;
        pt->X += delta[0];
        pt->Y += delta[1];
        pt->Z += delta[2];
        if (beyond && pt->PointId > 0)
            for (int a = 0; a < 3; a++)
                if (fabs(delta[a]) > M) M = fabs(delta[a]);
    }
    return M;
}

/* The test of one ray of a point in a re-weighting: its observation, the
 * test values and new weights of its x and y, and which of them the
 * point's other measurements can test at all. */
struct RayTest {
    int32_t o;
    double T[2], nw[2];
    bool testable[2];
};

/* One run of either adjustment: the run's tables, the sizes and scales (in
 * st, which the report sections read), the work arrays and the running
 * quantities of the iteration. */
struct RobustRun {
    TriangulationData *data;
    TriangulationHeader *h;
    Kfio_Stream *report;
    TriRobustState st;
    bool fast;        /* the fast blunder check */
    const char *name; /* function name of the reports */
    double *probe;    /* redundancy numbers of the first re-weighting, or null */
    int32_t nImages;
    int64_t n64;       /* unknowns of the reduced normal equations */
    int32_t cc;        /* control coordinates */
    int64_t f;         /* redundancy of step 3, never reduced during the call */
    int32_t bw;        /* band width in unknowns; 0: full solution */
    SolverKind solver; /* the solver of the last solution */
    double floorW;     /* RobustFloor */

    int32_t *index; /* row index of N */
    double *N;      /* reduced normal matrix (packed rows), its factor, its inverse */
    size_t nn;      /* doubles of N */
    double *b;      /* right-hand side, then the solution */
    double *saved;  /* b before the solution */
    double *diag;   /* the diagonal of N before the factorisation */
    double *coupling, *work;
    int32_t *rayImage;
    /* per observation: bit xy set when that coordinate's weight is its
     * ray partner's, the coordinate itself untestable */
    uint8_t *partnerOnly;
    /* per ray of the point being re-weighted: its tests, and for the test
     * back of an axis the weights held, the weights of the trial and three
     * marks (tested, failing, failing with one left out) */
    RayTest *rayTests;
    float *heldWeights;   /* 2 per ray */
    double *trialWeights; /* 1 per ray */
    uint8_t *trialMarks;  /* 3 per ray */

    double omega;    /* weighted square sum of the iteration */
    double s, sPrev; /* standard error of the iteration and of the one before */
    double M;        /* largest point correction of the iteration */
    int32_t k;       /* iteration counter of the phase, 0 ends the loop */
    bool robust;     /* the robust phase */
    bool singular;   /* a singular point block or a solver failure ended the loop */
    /* reweighted: the weights of the iteration just solved were set right
     * before it; reweightings: how many times they were set. */
    bool reweighted;
    int32_t reweightings;
    /* re-weightings made, those that test the control alone included: the
     * first two take the exponent 2.2, every later one 1.5 */
    int32_t weightings;
    /* the weights are final: the phase ends once the solution settles */
    bool ending;
    /* the re-weighting of this iteration tests the control again at the
     * settled solution of the weights that were to end the phase */
    bool retesting;
    /* the parts of the forming (TriPointParts), each with its own state
     * (scratch rows and common coefficients) and sums */
    TriPointParts split;
    struct RobustPart *part;
    double *partScratch;
    int32_t *partRays;
    int32_t teamSeen;
};

struct RobustPart {
    TriRobustState st;
    double *border; /* c x c border rows, then their c right-hand sides */
    double omega;
    int32_t singular;
};

/* The banner, the fast check's threshold, the sizes and scales, and the
 * common interior orientation as the mean over the images. */
void setUp(RobustRun &r)
{
    TriangulationHeader *h = r.h;
    TriImage *images = r.data->Images;
    kfio_Fprintf(r.report, "\n\n  THE OUTPUT OF BUNDLE BLOCK ADJUSTMENT WITH ROBUST");
    kfio_Fprintf(r.report, " BLUNBER CHECKING\n");
    if (r.fast) h->BlunderThreshold = (float)(h->BlunderThreshold * 0.75f);
    h->NotConverged = 1;
    const int32_t absInterior = h->InteriorMode < 0 ? -h->InteriorMode : h->InteriorMode;
    r.st.u = absInterior == 2 ? 9 : 6;
    r.st.c = absInterior == 1 ? 3 : 0;
    r.st.k0 = h->ExteriorMode == 4 ? 7 : 0;
    r.st.c0 = r.nImages * r.st.u;
    r.n64 = (int64_t)r.st.c0 + r.st.c;
    r.st.n = (int32_t)r.n64;
    r.st.H = (double)h->ImageScale;
    r.st.S = (double)h->InverseFocal;
    if (r.st.c == 3 && r.nImages > 0)
        for (int k = 6; k < 9; k++) {
            double sum = 0.0;
            for (int32_t i = 0; i < r.nImages; i++) sum += images[i].Parameters[k];
            for (int32_t i = 0; i < r.nImages; i++) images[i].Parameters[k] = sum / r.nImages;
        }
}

/* At least 7 control coordinates unless the exterior orientation is
 * weighted or fixed. */
bool checkControl(RobustRun &r, Kerr_ErrorReport **err)
{
    const TriangulationHeader *h = r.h;
    r.cc = h->FullControlEnd + h->HorizontalControlEnd + h->VerticalControlEnd - h->ControlCoordinates;
    if (r.cc < 7 && h->ExteriorMode == 0) {
        kfio_Fprintf(r.report, "\n      Error: the controls are not enough !");
        KERR_RAISE_AS(r.name, err, 2, nullptr, "There is not enough control!");
        return false;
    }
    return true;
}

/* The redundancy f: observations and weighted parameters minus unknowns. */
bool countRedundancy(RobustRun &r, Kerr_ErrorReport **err)
{
    const TriangulationHeader *h = r.h;
    const TriImage *images = r.data->Images;
    const int32_t nImages = r.nImages, u = r.st.u, k0 = r.st.k0;
    int64_t f = 2 * (int64_t)h->ObservationCount - h->RemovedObservations;
    if (h->InteriorMode == -1) f += 3;
    if (h->InteriorMode == -2)
        for (int32_t i = 0; i < nImages; i++)
            for (int a = 6; a < 9; a++)
                if (images[i].Sigmas[a] != 0.0f) f++;
    if (h->ExteriorMode != 0)
        for (int32_t i = 0; i < nImages; i++)
            for (int a = 0; a < 6; a++)
                if (images[i].Sigmas[a] != 0.0f) f++;
    /* Held exterior parameters (status 0) are no unknowns: without weighted
     * exterior orientation they are taken out of the system below. */
    if (h->ExteriorMode == 0)
        for (int32_t i = 0; i < nImages; i++)
            for (int a = 0; a < 6; a++)
                if (images[i].ParameterStatus[a] == 0 && i * u + a >= k0) f++;
    f -= r.n64 + 3 * (int64_t)h->PointCount - r.cc - h->PointUnknowns;
    r.f = f;
    if (f < 1) {
        kfio_Fprintf(r.report, "\n      Error: the observations are not enough !");
        KERR_RAISE_AS(r.name, err, 2, nullptr, "The number of observations is less than the number of unknowns!");
        return false;
    }
    return true;
}

/* The working storage, once per call, and the state that points into it. */
bool allocate(RobustRun &r, Kerr_ErrorReport **err)
{
    const TriangulationHeader *h = r.h;
    const TriPoint *points = r.data->Points;
    const int32_t u = r.st.u, c = r.st.c, n = r.st.n;
    int32_t maxRays = h->MaxRays > 0 ? h->MaxRays : 0;
    for (int32_t j = 0; j < h->PointCount; j++) {
        const int32_t rays = points[j + 1].FirstObservation - points[j].FirstObservation;
        if (rays > maxRays) maxRays = rays;
    }
    if (maxRays < 1) maxRays = 1;
    const size_t rows = (size_t)u * maxRays + c;
    const size_t workSize = 6 * rows; /* cofactor rows of one point: the test and the accuracy */
    const size_t observations = (size_t)(h->ObservationCount > 0 ? h->ObservationCount : 1);
    r.index = n > 0 ? (int32_t *)kmsc_HeapMalloc((size_t)n * sizeof *r.index) : nullptr;
    r.nn = r.index ? normalStorage(r.index, n) : 0;
    r.b = r.nn ? (double *)kmsc_HeapMalloc((size_t)n * sizeof *r.b) : nullptr;
    r.N = r.b ? (double *)kmsc_HeapMalloc(r.nn * sizeof *r.N) : nullptr;
    r.coupling = r.N ? (double *)kmsc_HeapMalloc(rows * 3 * sizeof *r.coupling) : nullptr;
    r.saved = r.coupling ? (double *)kmsc_HeapMalloc((size_t)n * sizeof *r.saved) : nullptr;
    r.work = r.saved ? (double *)kmsc_HeapMalloc(workSize * sizeof *r.work) : nullptr;
    r.rayImage = r.work ? (int32_t *)kmsc_HeapMalloc((size_t)maxRays * sizeof *r.rayImage) : nullptr;
    r.diag = r.rayImage ? (double *)kmsc_HeapMalloc((size_t)n * sizeof *r.diag) : nullptr;
    r.partnerOnly = r.diag ? (uint8_t *)kmsc_HeapMalloc(observations) : nullptr;
    r.rayTests = r.partnerOnly ? (RayTest *)kmsc_HeapMalloc((size_t)maxRays * sizeof *r.rayTests) : nullptr;
    r.heldWeights = r.rayTests ? (float *)kmsc_HeapMalloc(2 * (size_t)maxRays * sizeof *r.heldWeights) : nullptr;
    r.trialWeights = r.heldWeights ? (double *)kmsc_HeapMalloc((size_t)maxRays * sizeof *r.trialWeights) : nullptr;
    r.trialMarks = r.trialWeights ? (uint8_t *)kmsc_HeapMalloc(3 * (size_t)maxRays) : nullptr;
    if (!r.trialMarks) {
        KERR_RAISE_AS(r.name, err, 2, nullptr,
                      r.fast ? "Not enough memory for DemRobustBundle !" : "Not enough memory for RobustBundle !");
        return false;
    }
    memset(r.saved, 0, (size_t)n * sizeof *r.saved);
    memset(r.partnerOnly, 0, observations);
    r.st.N = r.N;
    r.st.index = r.index;
    r.st.coupling = r.coupling;
    r.st.rayImage = r.rayImage;
    r.st.work = r.work;
    r.st.maxRays = maxRays;
    r.bw = h->BandWidth >= r.nImages ? 0 : h->BandWidth * u;
    /* the parts, rebuilt at every forming as rays are rejected */
    if (TriPointPartsBuild(r.data, u, c, maxRays, r.bw > 0 ? h->BandWidth : 0, r.rayImage, &r.split) == 0) {
        const int32_t count = r.split.count;
        const size_t each = rows * 3 + (size_t)c * c + c;
        r.part = (RobustPart *)kmsc_HeapMalloc((size_t)count * sizeof *r.part);
        r.partScratch = r.part ? (double *)kmsc_HeapMalloc((size_t)count * each * sizeof *r.partScratch) : nullptr;
        r.partRays = r.partScratch ? (int32_t *)kmsc_HeapMalloc((size_t)count * maxRays * sizeof *r.partRays) : nullptr;
    }
    if (!r.partRays) {
        KERR_RAISE_AS(r.name, err, 2, nullptr,
                      r.fast ? "Not enough memory for DemRobustBundle !" : "Not enough memory for RobustBundle !");
        return false;
    }
    for (int32_t t = 0; t < r.split.count; t++) {
        RobustPart &p = r.part[t];
        memset(&p, 0, sizeof p);
        p.st.coupling = r.partScratch + (size_t)t * (rows * 3 + (size_t)c * c + c);
        p.border = p.st.coupling + rows * 3;
        p.st.rayImage = r.partRays + (size_t)t * maxRays;
    }
    return true;
}

void freeWorkArrays(RobustRun &r)
{
    kmsc_HeapFree(r.partRays);
    kmsc_HeapFree(r.partScratch);
    kmsc_HeapFree(r.part);
    TriPointPartsFree(&r.split);
    kmsc_HeapFree(r.trialMarks);
    kmsc_HeapFree(r.trialWeights);
    kmsc_HeapFree(r.heldWeights);
    kmsc_HeapFree(r.rayTests);
    kmsc_HeapFree(r.partnerOnly);
    kmsc_HeapFree(r.diag);
    kmsc_HeapFree(r.work);
    kmsc_HeapFree(r.rayImage);
    kmsc_HeapFree(r.saved);
    kmsc_HeapFree(r.coupling);
    kmsc_HeapFree(r.N);
    kmsc_HeapFree(r.b);
    kmsc_HeapFree(r.index);
}

/* The point's block (TriRobustPointBlock); of N and b the rows of images
 * firstImage .. endImage - 1 alone, the border rows' terms through
 * borderRow(l), which gives row l of the border from its column 0 on and
 * the place of its right-hand side, or null to leave them out. */
template <class BorderRow>
int32_t robustPointBlock(const TriangulationData *data, TriRobustState *st, int32_t j, double block[9], double rhs[3],
                         double *omega, double *N, double *b, int32_t firstImage, int32_t endImage,
                         BorderRow borderRow)
{
    const TriangulationHeader *h = data->Header;
    const TriPoint *pt = &data->Points[j];
    const int32_t u = st->u, c = st->c;
    double *C = st->coupling;
    memset(block, 0, 9 * sizeof(double));
    rhs[0] = rhs[1] = rhs[2] = 0.0;
    memset(C, 0, (size_t)c * 3 * sizeof(double));
    const double P[3] = {pt->X, pt->Y, pt->Z};
    int32_t nr = 0;
    for (int32_t o = pt->FirstObservation; o < data->Points[j + 1].FirstObservation; o++) {
        const TriObservation *ob = &data->Observations[o];
        if (ob->Target < 0) continue;
        if (nr >= st->maxRays) break;
        const int32_t i = ob->Target;
        const double wx = ob->SigmaX, wy = ob->SigmaY;
        TriRay ray;
        TriRayLinearise(h, &data->Images[i], P, ob->X, ob->Y, st->common, 0, c, &ray);
        if (omega) *omega += wx * ray.lx * ray.lx + wy * ray.ly * ray.ly;
        /* the common unknowns' coefficients are those of f, xo, yo */
        const double *cx = ray.ax + 6, *cy = ray.ay + 6;
        if (N && i >= firstImage && i < endImage) {
            const int32_t *index = st->index;
            const int32_t base = i * u, c0 = st->c0;
            for (int32_t a = 0; a < u; a++) {
                double *row = N + index[base + a];
                for (int32_t bb = a; bb < u; bb++) row[base + bb] += wx * ray.ax[a] * ray.ax[bb] + wy * ray.ay[a] * ray.ay[bb];
                b[base + a] += wx * ray.ax[a] * ray.lx + wy * ray.ay[a] * ray.ly;
                for (int32_t l = 0; l < c; l++) row[c0 + l] += wx * cx[l] * ray.ax[a] + wy * cy[l] * ray.ay[a];
            }
        }
        for (int32_t l = 0; l < c; l++) {
            double *bl = nullptr;
            double *row = borderRow(l, &bl);
            if (!row) break;
            for (int32_t l2 = l; l2 < c; l2++) row[l2] += wx * cx[l] * cx[l2] + wy * cy[l] * cy[l2];
            *bl += wx * cx[l] * ray.lx + wy * cy[l] * ray.ly;
        }
        for (int32_t l = 0; l < c; l++)
            for (int a = 0; a < 3; a++) C[l * 3 + a] -= wx * cx[l] * ray.ax[a] + wy * cy[l] * ray.ay[a];
        for (int a = 0; a < 3; a++) {
            for (int bb = a; bb < 3; bb++) block[a * 3 + bb] += wx * ray.ax[a] * ray.ax[bb] + wy * ray.ay[a] * ray.ay[bb];
            rhs[a] -= wx * ray.ax[a] * ray.lx + wy * ray.ay[a] * ray.ly;
        }
        double *Cr = C + (size_t)(c + nr * u) * 3;
        for (int32_t l = 0; l < u; l++)
            for (int a = 0; a < 3; a++) Cr[l * 3 + a] = -(wx * ray.ax[l] * ray.ax[a] + wy * ray.ay[l] * ray.ay[a]);
        st->rayImage[nr++] = i;
    }
    return nr;
}


/* Point j eliminated into the rows of part p's images i0 .. i1 - 1 (with
 * its weighted squares and border terms when the part is its home): every
 * term of the point that falls into those rows, in the order of the loop
 * over all rows. False for a singular point block. */
bool eliminatePoint(RobustRun &r, RobustPart &p, int32_t i0, int32_t i1, int32_t j, bool home)
{
    TriRobustState &st = p.st;
    double *N = r.N, *b = r.b;
    const int32_t *index = r.index;
    const int32_t u = st.u, c = st.c, c0 = st.c0;
    double block[9], bp[3];
    double *border = p.border;
    const int32_t nr = robustPointBlock(r.data, &st, j, block, bp, home ? &p.omega : nullptr, N, b, i0, i1,
                                        [&](int32_t l, double **bl) -> double * {
                                            if (!home) return nullptr;
                                            *bl = border + (size_t)c * c + l;
                                            return border + (size_t)l * c;
                                        });
    int32_t sel[3];
    double Q[9];
    const int32_t cnt = TriPointInverse(r.data, j, block, sel, Q);
    if (cnt < 0) return false;
    if (cnt == 0) return true;
    double tb[3];
    couplingTimesQ(bp, Q, sel, cnt, tb);
    if (home) p.omega -= dot3(tb, bp);
    for (int32_t ray = 0; ray < nr; ray++) {
        const int32_t ir = st.rayImage[ray];
        const bool mine = ir >= i0 && ir < i1;
        if (!mine) {
            /* only an element of a later ray's earlier image in the part */
            bool reaches = false;
            for (int32_t r2 = ray + 1; r2 < nr && !reaches; r2++) {
                const int32_t ir2 = st.rayImage[r2];
                reaches = ir2 < ir && ir2 >= i0 && ir2 < i1;
            }
            if (!reaches) continue;
        }
        const double *Cr = st.coupling + (size_t)(c + ray * u) * 3;
        for (int32_t a = 0; a < u; a++) {
            double t[3];
            couplingTimesQ(Cr + a * 3, Q, sel, cnt, t);
            const int32_t ua = ir * u + a;
            if (mine)
                for (int32_t bb = a; bb < u; bb++) N[index[ua] + ir * u + bb] -= dot3(t, Cr + bb * 3);
            for (int32_t r2 = ray + 1; r2 < nr; r2++) {
                const int32_t ir2 = st.rayImage[r2];
                /* the element lies in the row of the earlier image */
                const int32_t owner = ir2 < ir ? ir2 : ir;
                if (owner < i0 || owner >= i1) continue;
                const double *C2 = st.coupling + (size_t)(c + r2 * u) * 3;
                for (int32_t bb = 0; bb < u; bb++) NE(N, index, ua, ir2 * u + bb) -= dot3(t, C2 + bb * 3);
            }
            if (!mine) continue;
            for (int32_t l = 0; l < c; l++) N[index[ua] + c0 + l] -= dot3(t, st.coupling + l * 3);
            b[ua] -= dot3(t, bp);
        }
    }
    if (home)
        for (int32_t l = 0; l < c; l++) {
            double t[3];
            couplingTimesQ(st.coupling + l * 3, Q, sel, cnt, t);
            for (int32_t l2 = l; l2 < c; l2++) border[(size_t)l * c + l2] -= dot3(t, st.coupling + l2 * 3);
            border[(size_t)c * c + l] -= dot3(t, bp);
        }
    return true;
}

struct RobustForming {
    RobustRun *run;
    int32_t phase;
};

/* Part t: its rows of N and b cleared and formed from its points. */
void formPart(void *context, int32_t t)
{
    RobustRun &r = *((RobustForming *)context)->run;
    RobustPart &p = r.part[t];
    const int32_t span = r.split.span, u = r.st.u;
    const int32_t i0 = (int32_t)std::min<int64_t>((int64_t)t * span, r.nImages);
    const int32_t i1 = (int32_t)std::min<int64_t>((int64_t)(t + 1) * span, r.nImages);
    const int32_t q0 = i0 * u, q1 = i1 * u;
    if (q1 > q0) {
        const size_t from = (size_t)r.index[q0] + q0;
        const size_t to = q1 < r.st.n ? (size_t)r.index[q1] + q1 : r.nn;
        memset(r.N + from, 0, (to - from) * sizeof *r.N);
        memset(r.b + q0, 0, (size_t)(q1 - q0) * sizeof *r.b);
    }
    p.omega = 0.0;
    p.singular = 0;
    const int32_t c = r.st.c;
    if (c > 0) memset(p.border, 0, ((size_t)c * c + c) * sizeof *p.border);
    for (int32_t e = r.split.pointStart[t]; e < r.split.pointStart[t + 1]; e++) {
        const int32_t code = r.split.points[e];
        const bool home = code >= 0;
        if (!eliminatePoint(r, p, i0, i1, home ? code : -1 - code, home)) {
            p.singular = 1;
            return;
        }
    }
}

int32_t formPhase(void *context, int32_t *affinity)
{
    RobustForming &f = *(RobustForming *)context;
    *affinity = 0;
    return f.phase++ == 0 ? f.run->split.count : 0;
}

/*
 * The reduced normal equations at the current values and weights: every
 * active point's rays added and the point eliminated over its unknown
 * coordinates, part by part of the block (TriPointParts) on a team worth
 * the work. False for a singular point block.
 */
bool formNormalEquations(RobustRun &r)
{
    const int32_t c = r.st.c, c0 = r.st.c0, n = r.st.n;
    /* the rays rejected so far leave the parts */
    if (TriPointPartsBuild(r.data, r.st.u, c, r.st.maxRays, r.bw > 0 ? r.h->BandWidth : 0, r.rayImage, &r.split) != 0)
        return false; /* cannot happen: the storage was made for any rays */
    for (int32_t t = 0; t < r.split.count; t++) {
        TriRobustState &st = r.part[t].st;
        double *coupling = st.coupling;
        int32_t *rayImage = st.rayImage;
        st = r.st;
        st.coupling = coupling;
        st.rayImage = rayImage;
    }
    /* the border rows take the parts' sums below */
    if (c > 0) {
        const size_t from = (size_t)r.index[c0] + c0;
        memset(r.N + from, 0, (r.nn - from) * sizeof *r.N);
        memset(r.b + c0, 0, (size_t)(n - c0) * sizeof *r.b);
    }
    RobustForming f = {&r, 0};
    const int32_t members = TriPoolMembers(r.split.work, r.split.work, (int64_t)1 << 20);
    const int32_t team =
        TriTeamRunPhases(members < r.split.count ? members : r.split.count, formPhase, formPart, &f);
    if (team > r.teamSeen) r.teamSeen = team;
    r.omega = 0.0;
    bool singular = false;
    for (int32_t t = 0; t < r.split.count; t++) {
        const RobustPart &p = r.part[t];
        if (p.singular) singular = true;
        r.omega += p.omega;
        for (int32_t l = 0; l < c; l++) {
            double *row = r.N + r.index[c0 + l] + c0;
            for (int32_t l2 = l; l2 < c; l2++) row[l2] += p.border[(size_t)l * c + l2];
            r.b[c0 + l] += p.border[(size_t)c * c + l];
        }
    }
    return !singular;
}

/* Pseudo-observations of the weighted interior and exterior parameters. */
void addPseudoObservations(RobustRun &r)
{
    const TriangulationHeader *h = r.h;
    const TriImage *images = r.data->Images;
    double *N = r.N, *b = r.b;
    const int32_t *index = r.index;
    const int32_t u = r.st.u, c = r.st.c, c0 = r.st.c0;
    if (h->InteriorMode < 0) {
        for (int32_t i = 0; i < (c == 3 ? 1 : (u == 9 ? r.nImages : 0)); i++)
            for (int a = 0; a < 3; a++) {
                const double w = images[i].Sigmas[6 + a];
                const double e = images[i].Observed[6 + a] - images[i].Parameters[6 + a];
                const int32_t q = c == 3 ? c0 + a : i * u + 6 + a;
                b[q] += w * e;
                N[index[q] + q] += w;
                r.omega += w * e * e;
            }
    }
    if (h->ExteriorMode != 0)
        for (int32_t i = 0; i < r.nImages; i++)
            for (int a = 0; a < 6; a++) {
                const double w = images[i].Sigmas[a];
                const double e = images[i].Observed[a] - images[i].Parameters[a];
                const double sc = a < 3 ? r.st.H : r.st.S;
                const int32_t q = i * u + a;
                b[q] += sc * w * e;
                N[index[q] + q] += w * sc * sc;
                r.omega += w * e * e;
            }
}

/* Held exterior parameters under ExteriorMode 0: unit diagonal, no
 * coupling. */
void holdFixedExterior(RobustRun &r)
{
    if (r.h->ExteriorMode != 0) return;
    const TriImage *images = r.data->Images;
    double *N = r.N, *b = r.b;
    const int32_t *index = r.index;
    const int32_t u = r.st.u, c0 = r.st.c0, n = r.st.n, k0 = r.st.k0, bw = r.bw;
    for (int32_t i = 0; i < r.nImages; i++)
        for (int a = 0; a < 6; a++) {
            const int32_t q = i * u + a;
            if (images[i].ParameterStatus[a] != 0 || q < k0) continue;
            for (int32_t row = k0; row < q; row++)
                if (q - row < (bw ? bw : n) || row >= c0) NE(N, index, row, q) = 0.0;
            for (int32_t l = q + 1; l < n; l++)
                if (l - q < (bw ? bw : n) || l >= c0) N[index[q] + l] = 0.0;
            N[index[q] + q] = 1.0;
            b[q] = 0.0;
        }
}

inline bool exchangesAxis(const RobustRun &r) { return r.h->PseudoFreeAxis != 0 && r.st.k0 == 7 && r.st.n > 7; }

/*
 * The pseudo-free axis exchange, the factorisation with the solver the
 * block's order allows and the solution. False when a factor or solution
 * fails or a pivot only rounding keeps from zero leaves its image
 * undetermined (the image is named in the report).
 */
bool solve(RobustRun &r)
{
    double *N = r.N, *b = r.b;
    const int32_t *index = r.index;
    const int32_t n = r.st.n, k0 = r.st.k0, c = r.st.c, c0 = r.st.c0, bw = r.bw;
    if (exchangesAxis(r)) {
        const int32_t width = bw ? bw : n;
        for (int32_t j = 8; j < n; j++)
            if (j - 7 < width || j >= c0) N[index[7] + j] = (j - 6 < width || j >= c0) ? N[index[6] + j] : 0.0;
        N[index[7] + 7] = N[index[6] + 6];
        b[7] = b[6];
    }
    for (int32_t q = k0; q < n; q++) {
        r.saved[q] = b[q];
        r.diag[q] = N[index[q] + q];
    }
    int32_t rc;
    if (bw == 0) {
        r.solver = SOLVER_FULL;
        rc = kpho_Resolve1D(N, index, k0, n);
    } else if (c == 0) {
        r.solver = SOLVER_BAND;
        rc = Resolve1DBand(N, index, bw, k0, n);
    } else {
        r.solver = SOLVER_BORDER;
        rc = Resolve1DBandBorder(N, index, bw, c, k0, n);
        if (rc == 2) {
            /* the band of the first solved row reaches the border */
            r.solver = SOLVER_FULL;
            rc = kpho_Resolve1D(N, index, k0, n);
        }
    }
    /* A pivot that rounding alone keeps from zero leaves its image
     * undetermined: the run ends on it, naming the image. */
    for (int32_t q = k0; q < n && rc == 0; q++) {
        if (fabs(N[index[q] + q]) <= TRI_WEAK_PIVOT_RATIO * r.diag[q]) {
            TriUndeterminedImage(r.data, r.report, q, r.st.u, c0);
            rc = 1;
        }
    }
    if (rc == 0) {
        if (r.solver == SOLVER_FULL)
            rc = kpho_Solution1D(N, index, k0, n, b);
        else if (r.solver == SOLVER_BAND)
            rc = Solution1DBand(N, index, bw, k0, n, b);
        else
            rc = Solution1DBandBorder(N, index, bw, c, k0, n, b);
    }
    return rc == 0;
}

/* The last factor turned into the inverse by the solver family of the
 * solution; non-zero when that fails. */
int32_t invert(RobustRun &r)
{
    const int32_t n = r.st.n, k0 = r.st.k0;
    if (r.solver == SOLVER_FULL) return kpho_Inverld1D(r.N, r.index, k0, n);
    if (r.solver == SOLVER_BAND) return Inverld1DBand(r.N, r.index, r.bw, k0, n);
    return Inverld1DBandBorder(r.N, r.index, r.bw, r.st.c, k0, n);
}

/* The standard error of the iteration, its report lines and the header's
 * StandardError in report units. */
void standardError(RobustRun &r)
{
    TriangulationHeader *h = r.h;
    for (int32_t q = r.st.k0; q < r.st.n; q++) r.omega -= r.b[q] * r.saved[q];
    const double s = r.omega > 0.0 ? sqrt(r.omega / (double)r.f) : -sqrt(fabs(r.omega) / (double)r.f);
    r.s = s;
    r.st.sigma0 = s;
    TriIterationLineWrite(h, r.report, r.k, s);
    if (exchangesAxis(r)) r.b[6] = r.b[7];
}

/* The progress meter and the user's cancel request: true when the user
 * confirms the abort. */
bool abortConfirmed(RobustRun &r)
{
    Kmet_MeterInfo *meter = r.h->Meter;
    if (!meter) return false;
    Kerr_ErrorReport *local = nullptr;
    char text[128];
    kfio_Sprintf(text, (int32_t)sizeof text,
                 r.fast ? "Fast blunder checking,  iteration %d,  maximal correction %f"
                        : "Robust blunder checking,  iteration %d,  maximal correction %f",
                 r.k, r.M);
    meterShow(meter, text, &local);
    int32_t cancel = 0;
    if (!local) cancel = kmet_MeterCancelQuery(meter, &local);
    if (cancel == 1 || local) {
        kerr_DeleteErrorReportEx(&local);
        const int32_t yes = koml_DialogYesNo(nullptr, "Do you really want to abort ?", &local);
        kerr_DeleteErrorReportEx(&local);
        if (yes == 1) return true;
        kmet_MeterCancelReset(meter, &local);
        kerr_DeleteErrorReportEx(&local);
    }
    return false;
}

/*
 * The relative change of the standard error and the decision: on into the
 * robust phase, on with the next iteration (k counts on), or the end of the
 * loop (k = 0). Returns whether new weights are to be set after this
 * iteration (in the robust phase only).
 */
bool decide(RobustRun &r)
{
    TriangulationHeader *h = r.h;
    double rel;
    if (r.k <= 1)
        rel = 2.0 * (double)h->RelativeChangeLimit;
    else if (r.sPrev == 0.0)
        rel = 0.0;
    else
        rel = (fabs(r.s) - fabs(r.sPrev)) / r.sPrev;
    r.sPrev = r.s;
    const double still = kSteadyCorrectionMm * (r.st.H != 0.0 ? r.st.H : 1.0);
    const bool steady = fabs(rel) < (double)h->RelativeChangeLimit;
    const bool converged = r.M < (double)h->ConvergenceLimit || steady;
    /* New weights come only from a settled solution: test values of a step
     * still under way (a first re-weighted step may move the block by tens
     * of metres) condemn good observations. */
    const bool settled = r.M < (double)h->ConvergenceLimit || r.M <= still;
    const bool wasReweighted = r.reweighted;
    bool reweight = true;
    r.reweighted = false;
    /* In the robust phase a steady standard error converges only a settled
     * solution: a re-weighted step can hold it steady while points still
     * move by metres. Steady after the re-weighting that was to end the
     * phase, the solution is iterated under those weights until it settles,
     * and the phase ends there, once the control those weights condemned
     * has been tested again at it (iterate). */
    if (r.robust && r.ending && settled) {
        /* a phase at its iteration limit ends on the weights it has */
        if (r.f >= 2 && r.k <= h->MaxIterations) {
            r.retesting = true;
            r.k++;
            return reweight;
        }
        h->NotConverged = 0;
        r.k = 0;
        return reweight;
    }
    const bool moving = r.robust && converged && !settled;
    if (moving && wasReweighted) r.ending = true;
    if (converged && !r.robust) {
        r.robust = true;
        r.k = 1;
    } else if (converged && !moving && !wasReweighted && r.k <= h->MaxIterations) {
        /* settled under weights set several steps back: new weights from
         * here, and on while the phase has iterations left */
        r.k++;
    } else if (converged && !moving) {
        h->NotConverged = 0;
        r.k = 0;
    } else if (r.robust && !settled && r.k <= h->MaxIterations) {
        /* the same weights until the solution settles */
        reweight = false;
        r.k++;
    } else if (r.k > h->MaxIterations && !r.robust) {
        r.robust = true;
        r.k = 1;
    } else if (r.k > h->MaxIterations) {
        kfio_Fprintf(r.report, "\n\n      Warning:  The");
        kfio_Fprintf(r.report, " iteration is not converged!");
        h->NotConverged = 1;
        r.k = 0;
    } else
        r.k++;
    return reweight;
}

/* The inverse of the last factor for the redundancy numbers of the robust
 * adjustment; false when it fails. */
bool robustInverse(RobustRun &r)
{
    if (invert(r) != 0) return false;
    prepareInverse(r.data, &r.st, r.bw);
    r.st.haveInverse = 1;
    return true;
}

/*
 * The test values and new weights of the x and y of one ray (its misclosure
 * v, its coefficients in `ray`, its row `ray_` among the point's nr rays),
 * and which coordinate is untestable: redundancy numbers with the point's
 * cofactors (robust adjustment) or the variance of unit weight without the
 * coordinate (fast check).
 */
void testRay(RobustRun &r, int32_t o, const TriRay &ray, int32_t nr, int32_t row, const int32_t sel[3], int32_t cnt,
             const double Qpp[9], double T[2], double nw[2], bool testable[2])
{
    const TriObservation *ob = &r.data->Observations[o];
    const double w[2] = {ob->SigmaX, ob->SigmaY};
    const double v[2] = {ray.lx, ray.ly};
    const double floorW = r.floorW;
    const double f = (double)r.f;
    for (int xy = 0; xy < 2; xy++) {
        const double p = w[xy];
        testable[xy] = true;
        if (r.fast) {
            double s2 = (r.omega - p * v[xy] * v[xy]) / (f - 1.0);
            if (s2 < floorW) s2 = floorW;
            T[xy] = v[xy] * v[xy] / s2;
        } else {
            const double *aImg = xy == 0 ? ray.ax : ray.ay;
            double aCommon[3], bpt[3] = {0, 0, 0};
            for (int l = 0; l < 3; l++) aCommon[l] = aImg[6 + l];
            for (int32_t si = 0; si < cnt; si++) bpt[sel[si]] = -aImg[sel[si]];
            const double q = coordinateCofactor(&r.st, nr, row, aImg, aCommon, bpt, Qpp);
            double rr = fabs(1.0 - p * q);
            /* A coordinate of a fixed control point whose weight p has
             * fallen below 1 is tested by the variance its misclosure has
             * as it stands, 1 + q - 2pq - p(1 - p)q^2 (1 - q at full
             * weight, 1 + q for a coordinate left out): the orientations'
             * own uncertainty is part of it, and without it a good
             * measurement condemned in a bent first solution could never
             * return. A tie point's coordinates keep 1 - pq: with all of
             * one axis left out the point itself is free along it, and the
             * full variance would let them back only to be condemned
             * again. */
            if (p < 1.0 && cnt == 0) rr = fabs(1.0 + q - 2.0 * p * q - p * (1.0 - p) * q * q);
            testable[xy] = rr >= kTestableRedundancy;
            if (rr < floorW) rr = floorW;
            if (r.probe) r.probe[2 * (size_t)o + xy] = rr;
            double s2 = (r.omega - p * v[xy] * v[xy] / rr) / (f - 1.0);
            if (s2 < floorW) s2 = floorW;
            T[xy] = v[xy] * v[xy] / (rr * s2);
        }
        nw[xy] = 1.0;
        if (T[xy] >= (double)r.h->BlunderThreshold) {
            nw[xy] = exp(-0.05 * pow(T[xy], r.weightings <= 2 ? 2.2 : 1.5));
            if (nw[xy] < floorW) nw[xy] = floorW;
        }
    }
}

/* What one re-weighting holds until all coordinates are tested: the
 * control's new weights (set together at the end), and the old weights and
 * marks of the tie coordinates whose weight changed. */
struct Reweighting {
    std::vector<ControlWeight> control;
    std::vector<std::pair<float *, float>> held;
    std::vector<std::pair<uint8_t *, uint8_t>> heldMarks;
};

/*
 * One trial of the test back of axis xy of point j: the coordinates of that
 * axis marked in `in` at weight 1, every other coordinate at its new weight
 * (rays[k].nw), the point intersected again and each marked coordinate
 * tested as the re-weighting tests it. fails[k] tells whether marked
 * coordinate k fails (a coordinate the others leave untestable passes),
 * and weights[k], when asked, is its new weight by that test.
 * False when the point cannot be intersected or its cofactors formed. The
 * observations' weights and the point's coordinates are left as the trial
 * set them.
 */
bool trialTests(RobustRun &r, int32_t j, const RayTest *rays, int32_t m, int xy, const uint8_t *in, const double P0[3],
                uint8_t *fails, double *weights)
{
    TriPoint *pt = &r.data->Points[j];
    for (int32_t k = 0; k < m; k++) {
        TriObservation *ob = &r.data->Observations[rays[k].o];
        ob->SigmaX = (float)(xy == 0 && in[k] ? 1.0 : rays[k].nw[0]);
        ob->SigmaY = (float)(xy == 1 && in[k] ? 1.0 : rays[k].nw[1]);
    }
    pt->X = P0[0];
    pt->Y = P0[1];
    pt->Z = P0[2];
    double delta[3], block[9], bp[3], Qpp[9];
    if (!intersectionStep(r.data, &r.st, pt, delta)) return false;
    pt->X += delta[0];
    pt->Y += delta[1];
    pt->Z += delta[2];
    int32_t sel[3] = {0, 1, 2};
    const int32_t nr = TriRobustPointBlock(r.data, &r.st, j, block, bp, nullptr, nullptr, nullptr);
    if (nr != m || TriRobustPointCofactors(r.data, &r.st, j, nr, block, sel, Qpp) != 3) return false;
    const double P[3] = {pt->X, pt->Y, pt->Z};
    for (int32_t k = 0; k < nr; k++) {
        fails[k] = 0;
        if (!in[k]) continue;
        const TriObservation *ob = &r.data->Observations[rays[k].o];
        TriRay ray;
        TriRayLinearise(r.h, &r.data->Images[ob->Target], P, ob->X, ob->Y, r.st.common, 0, r.st.c, &ray);
        double T[2], nw[2];
        bool testable[2];
        testRay(r, rays[k].o, ray, nr, k, sel, 3, Qpp, T, nw, testable);
        fails[k] = testable[xy] && T[xy] >= (double)r.h->BlunderThreshold;
        if (weights) weights[k] = fails[k] ? nw[xy] : 1.0;
    }
    return true;
}

/*
 * Tests back the coordinates of axis xy of point j when the re-weighting
 * has condemned all of them (rays[k].nw[xy] < 1 for every ray; rays in the
 * order of the point's active observations) while the other axis holds the
 * point. With every coordinate of an axis left out the point is free along
 * it, and the test values of those coordinates follow the ratios of their
 * weights, not their residuals: the one with the smallest weight is tested
 * against the others, the one with the largest has a redundancy near zero
 * and fails whatever its residual. So a good point condemned so by a bent
 * first solution never came back, and the listing called residuals of a
 * few thousandths of a pixel wrong. Here the coordinates are tested at
 * equal weight instead: all of them at weight 1, the point intersected
 * again, each tested as the re-weighting tests it (at weight 1 its test is
 * that of its residual against the point without it). Each then takes the
 * weight that test gives it (1 when it passes); and when, of those that
 * fail, exactly one leaves all the others passing when it alone is left
 * out, the others take weight 1. Where one condition of the point fails
 * and no test can tell which coordinate is wrong (the x of a point seen on
 * three images of a strip), all of them keep the weights of their failing
 * tests, now alike. The point's coordinates and the observations' weights
 * are as they were on return; only rays[k].nw[xy] changes.
 */
void readmitAxis(RobustRun &r, int32_t j, RayTest *rays, int32_t m, int xy)
{
    TriPoint *pt = &r.data->Points[j];
    const double P0[3] = {pt->X, pt->Y, pt->Z};
    float *held = r.heldWeights;
    for (int32_t k = 0; k < m; k++) {
        held[2 * k] = r.data->Observations[rays[k].o].SigmaX;
        held[2 * k + 1] = r.data->Observations[rays[k].o].SigmaY;
    }
    double *const probe = r.probe;
    r.probe = nullptr;
    uint8_t *in = r.trialMarks, *fails = in + m, *failsWithout = fails + m;
    double *weights = r.trialWeights;
    memset(in, 1, (size_t)m);
    if (trialTests(r, j, rays, m, xy, in, P0, fails, weights)) {
        int32_t out = -1, explaining = 0;
        bool usable = true;
        for (int32_t c = 0; c < m && usable; c++) {
            if (!fails[c]) continue;
            in[c] = 0;
            usable = trialTests(r, j, rays, m, xy, in, P0, failsWithout, nullptr);
            in[c] = 1;
            if (usable && std::find(failsWithout, failsWithout + m, 1) == failsWithout + m) {
                out = c;
                explaining++;
            }
        }
        if (usable)
            for (int32_t k = 0; k < m; k++) rays[k].nw[xy] = explaining == 1 && k != out ? 1.0 : weights[k];
    }
    r.probe = probe;
    pt->X = P0[0];
    pt->Y = P0[1];
    pt->Z = P0[2];
    for (int32_t k = 0; k < m; k++) {
        r.data->Observations[rays[k].o].SigmaX = held[2 * k];
        r.data->Observations[rays[k].o].SigmaY = held[2 * k + 1];
    }
}

/* Tests every ray of active point j and sets or gathers the new weights;
 * false for a singular point block. */
bool reweightPoint(RobustRun &r, int32_t j, Reweighting &rw)
{
    const TriangulationHeader *h = r.h;
    const TriPoint *pt = &r.data->Points[j];
    double block[9], bp[3], Qpp[9];
    int32_t sel[3] = {0, 1, 2}, cnt = 0, nr = 0;
    if (!r.fast) {
        nr = TriRobustPointBlock(r.data, &r.st, j, block, bp, nullptr, nullptr, nullptr);
        cnt = TriRobustPointCofactors(r.data, &r.st, j, nr, block, sel, Qpp);
        if (cnt < 0) return false;
    }
    const double P[3] = {pt->X, pt->Y, pt->Z};
    RayTest *rays = r.rayTests;
    int32_t m = 0;
    for (int32_t o = pt->FirstObservation; o < r.data->Points[j + 1].FirstObservation && m < r.st.maxRays; o++) {
        const TriObservation *ob = &r.data->Observations[o];
        if (ob->Target < 0) continue;
        TriRay ray;
        TriRayLinearise(h, &r.data->Images[ob->Target], P, ob->X, ob->Y, r.st.common, 0, r.st.c, &ray);
        RayTest *t = &rays[m++];
        t->o = o;
        testRay(r, o, ray, nr, m - 1, sel, cnt, Qpp, t->T, t->nw, t->testable);
    }
    /* A point beyond the control with every coordinate of an axis
     * condemned, held by the other: those coordinates tested back at equal
     * weight (a coordinate brought back can free the other axis's test). */
    if (!r.fast && cnt == 3 && j >= h->VerticalControlEnd && m > 0) {
        bool tested[2] = {false, false};
        for (int pass = 0; pass < 2; pass++)
            for (int xy = 0; xy < 2; xy++) {
                bool allOut = true, otherHeld = false;
                for (int32_t k = 0; k < m; k++) {
                    allOut = allOut && rays[k].nw[xy] < 1.0;
                    otherHeld = otherHeld || rays[k].nw[1 - xy] >= 1.0;
                }
                if (allOut && otherHeld && !tested[xy]) {
                    readmitAxis(r, j, rays, m, xy);
                    tested[xy] = true;
                }
            }
    }
    for (int32_t k = 0; k < m; k++) {
        const RayTest &t = rays[k];
        TriObservation *ob = &r.data->Observations[t.o];
        float *w[2] = {&ob->SigmaX, &ob->SigmaY};
        /* A coordinate that its point's other measurements leave almost
         * without redundancy (the x of a two-ray point) has a residual of a
         * few thousandths of a pixel whatever its error, and the test value
         * of the coordinates it is bound to: when the other coordinate of
         * its ray fails by its own test, the listing names that one
         * alone. */
        uint8_t follows = 0;
        for (int xy = 0; xy < 2; xy++)
            if (!t.testable[xy] && t.testable[1 - xy] && t.nw[1 - xy] < 1.0) follows |= (uint8_t)(1u << xy);
        for (int xy = 0; xy < 2; xy++) {
            const bool byPartner = (follows >> xy) & 1u;
            if (j < h->VerticalControlEnd)
                rw.control.push_back({w[xy], t.T[xy], t.nw[xy], (double)*w[xy], j, t.o, xy, &r.partnerOnly[t.o], byPartner});
            else {
                if ((float)t.nw[xy] != *w[xy]) rw.held.push_back({w[xy], *w[xy]});
                *w[xy] = (float)t.nw[xy];
            }
        }
        if (j >= h->VerticalControlEnd) {
            rw.heldMarks.push_back({&r.partnerOnly[t.o], r.partnerOnly[t.o]});
            r.partnerOnly[t.o] = follows;
        }
    }
    return true;
}

/* Re-weighting of every image coordinate of the active points; false for
 * a singular point block (the points before it keep their new weights). */
bool reweightAll(RobustRun &r)
{
    r.reweightings++;
    r.weightings++;
    Reweighting rw;
    for (int32_t j = 0; j < r.h->PointCount; j++) {
        if (r.data->Points[j].State != POINT_ACTIVE) continue;
        if (!reweightPoint(r, j, rw)) return false;
    }
    if (controlWeightsSet(rw.control.data(), (int32_t)rw.control.size(), r.reweightings == 1)) {
        /* the control tested alone: the ties keep their weights, and the
         * re-weighting is not counted */
        for (const auto &held : rw.held) *held.first = held.second;
        for (const auto &held : rw.heldMarks) *held.first = held.second;
        r.reweightings--;
    }
    return true;
}

/* The weights, marks and control point coordinates a re-test of the
 * control may have to put back. */
struct HeldWeights {
    std::vector<float> weights; /* x and y of each observation */
    std::vector<uint8_t> marks;
    std::vector<double> control;
};

void holdWeights(const RobustRun &r, HeldWeights &held)
{
    const TriangulationData *data = r.data;
    for (int32_t j = 0; j < r.h->VerticalControlEnd; j++)
        held.control.insert(held.control.end(), {data->Points[j].X, data->Points[j].Y, data->Points[j].Z});
    for (int32_t o = 0; o < r.h->ObservationCount; o++) {
        held.weights.push_back(data->Observations[o].SigmaX);
        held.weights.push_back(data->Observations[o].SigmaY);
        held.marks.push_back(r.partnerOnly[o]);
    }
}

void putBackWeights(RobustRun &r, const HeldWeights &held)
{
    TriangulationData *data = r.data;
    for (int32_t o = 0; o < r.h->ObservationCount; o++) {
        data->Observations[o].SigmaX = held.weights[2 * (size_t)o];
        data->Observations[o].SigmaY = held.weights[2 * (size_t)o + 1];
        r.partnerOnly[o] = held.marks[(size_t)o];
    }
    for (int32_t j = 0; j < r.h->VerticalControlEnd; j++) {
        data->Points[j].X = held.control[3 * (size_t)j];
        data->Points[j].Y = held.control[3 * (size_t)j + 1];
        data->Points[j].Z = held.control[3 * (size_t)j + 2];
    }
}

/* Whether the re-weighting just made brought back a control coordinate
 * that the held weights had condemned. */
bool controlReadmitted(const RobustRun &r, const HeldWeights &held)
{
    const TriangulationData *data = r.data;
    for (int32_t j = 0; j < r.h->VerticalControlEnd; j++) {
        if (data->Points[j].State != POINT_ACTIVE) continue;
        for (int32_t o = data->Points[j].FirstObservation; o < data->Points[j + 1].FirstObservation; o++) {
            const TriObservation *ob = &data->Observations[o];
            if (ob->Target < 0) continue;
            if (held.weights[2 * (size_t)o] < 1.0f && ob->SigmaX >= 1.0f) return true;
            if (held.weights[2 * (size_t)o + 1] < 1.0f && ob->SigmaY >= 1.0f) return true;
        }
    }
    return false;
}

enum LoopEnd { LOOP_ENDED, LOOP_ABORTED, LOOP_PROBED };

/* The ordinary and the robust phase. */
LoopEnd iterate(RobustRun &r)
{
    TriangulationHeader *h = r.h;
    while (r.k != 0) {
        if (!formNormalEquations(r)) {
            r.singular = true;
            h->NotConverged = 1;
            break;
        }
        addPseudoObservations(r);
        holdFixedExterior(r);
        if (!solve(r)) {
            r.singular = true;
            h->NotConverged = 1;
            break;
        }
        standardError(r);

        /* Updates and re-intersection of the object points. */
        applyUpdates(r.data, &r.st, r.b);
        r.M = reintersect(r.data, &r.st);
        kfio_Fprintf(r.report, "\n      the maximal correction of the object points =");
        kfio_Fprintf(r.report, "%10.5f", r.M);
        if (abortConfirmed(r)) {
            /* no report, no error, NotConverged stays 1; the residuals
             * reached replace the weights */
            TriRobustImageResidualsFill(r.data, &r.st);
            return LOOP_ABORTED;
        }

        const bool reweight = decide(r);
        /* A control coordinate condemned by weights whose step then moved
         * the block by more than the settled limit was tested in a block
         * that no longer stands: at the settled solution the control is
         * tested again (a re-weighting of all coordinates). When a control
         * coordinate passes, the phase goes on from the new weights;
         * otherwise it ends on the weights it had. */
        HeldWeights held;
        if (r.retesting) holdWeights(r, held);
        if (r.k != 0) restoreControl(r.data);
        if (!r.robust || !reweight) continue;
        if (!r.fast && !robustInverse(r)) {
            r.singular = true;
            h->NotConverged = 1;
            break;
        }
        if (r.k == 0) break;
        r.reweighted = true;
        if (r.f < 2) {
            /* With a redundancy of 1 no coordinate can be left out of the
             * variance of unit weight: no test, all weights stay. */
            if (r.k == 1)
                kfio_Fprintf(r.report, "\n      Warning: the redundancy is 1, the blunder test is not possible!");
            continue;
        }
        if (!reweightAll(r)) {
            r.singular = true;
            h->NotConverged = 1;
            break;
        }
        if (r.retesting) {
            r.retesting = false;
            r.ending = false;
            if (!controlReadmitted(r, held)) {
                putBackWeights(r, held);
                r.reweighted = false;
                h->NotConverged = 0;
                r.k = 0;
                break;
            }
        }
        if (r.probe) return LOOP_PROBED;
    }
    return LOOP_ENDED;
}

/*
 * The blunder listing: every observation with a weight below 1 is listed
 * and rejected; a point left with no ray, or with one when it is not full
 * control, is excluded; the removed counts follow.
 */
void listBlunders(RobustRun &r)
{
    TriangulationHeader *h = r.h;
    TriPoint *points = r.data->Points;
    kfio_Fprintf(r.report, r.fast ? "\n\n\n        the residuals of blunder points"
                                  : "\n\n\n        The residuals of blunder points");
    for (int32_t j = 0; j < h->PointCount; j++) {
        TriPoint *pt = &points[j];
        if (pt->State != POINT_ACTIVE) continue;
        const int32_t first = pt->FirstObservation, end = points[j + 1].FirstObservation;
        int32_t wrong = 0;
        for (int32_t o = first; o < end; o++)
            if (r.data->Observations[o].SigmaX < 1.0f || r.data->Observations[o].SigmaY < 1.0f) wrong++;
        if (wrong == 0) continue;
        kfio_Fprintf(r.report, "\n\n    Point   Image      Vx          Vy");
        const double P[3] = {pt->X, pt->Y, pt->Z};
        for (int32_t o = first; o < end; o++) {
            TriObservation *ob = &r.data->Observations[o];
            if (!(ob->SigmaX < 1.0f || ob->SigmaY < 1.0f)) continue;
            const int32_t i = ob->Target < 0 ? -ob->Target - 1 : ob->Target;
            const TriImage *img = &r.data->Images[i];
            TriRay ray;
            TriRayLinearise(h, img, P, ob->X, ob->Y, r.st.common, 0, r.st.c, &ray);
            double vx = -ray.lx, vy = -ray.ly;
            if (h->ReportUnits == 1) {
                const double px = img->FilmAffine[1] * vx + img->FilmAffine[2] * vy;
                vy = img->FilmAffine[4] * vx + img->FilmAffine[5] * vy;
                vx = px;
            } else if (h->ReportUnits == 2) {
                vx *= 1000.0;
                vy *= 1000.0;
            }
            kfio_Fprintf(r.report, "\n%8d%8d%12.4f%12.4f", pt->PointId, img->Id, vx, vy);
            /* a coordinate condemned with its ray's other one, untestable
             * itself, is not named */
            const bool xNamed = ob->SigmaX < 1.0f && !(r.partnerOnly[o] & 1u);
            const bool yNamed = ob->SigmaY < 1.0f && !(r.partnerOnly[o] & 2u);
            if (xNamed || (ob->SigmaX < 1.0f && !yNamed)) kfio_Fprintf(r.report, "     x wrong");
            if (yNamed || (ob->SigmaY < 1.0f && !xNamed)) kfio_Fprintf(r.report, "     y wrong");
            if (ob->Target >= 0) ob->Target = -(ob->Target + 1);
        }
        const int32_t m = end - first;
        if (wrong == m || (m - wrong == 1 && j >= h->FullControlEnd)) {
            kfio_Fprintf(r.report, "\n    Point %d ", pt->PointId);
            kfio_Fprintf(r.report, "will excluded in the further adjustment !");
            pt->State = POINT_BLUNDER;
            if (j < h->VerticalControlEnd) {
                TriControlPoint *cp = &r.data->ControlPoints[j];
                h->ControlCoordinates += cp->Class < 0 ? -cp->Class : cp->Class;
                cp->Class = 0;
            }
            h->PointUnknowns += 3;
            h->RemovedObservations += 2 * m;
        } else
            h->RemovedObservations += 2 * wrong;
    }
}

/* Cofactor of unknown q from the inverse in the run's matrix. */
double inverseDiagonal(const void *run, int32_t q)
{
    const RobustRun *r = (const RobustRun *)run;
    return r->N[r->index[q] + q];
}

/* The adjustment's own results: the inverse of the last iteration's factor
 * (the fast check forms its one inverse now) judges every image, and gives
 * the accuracy when the settings ask for it; then the report sections. */
void writeOwnResults(RobustRun &r, Kerr_ErrorReport **err)
{
    if (r.fast && !r.singular) {
        r.st.haveInverse = 0;
        if (invert(r) == 0) {
            prepareInverse(r.data, &r.st, r.bw);
            r.st.haveInverse = 1;
        }
    }
    if (r.singular) r.st.haveInverse = 0;
    if (r.st.haveInverse && TriUndeterminedByCofactors(r.data, r.report, inverseDiagonal, &r, r.st.n, r.st.u, r.st.c0,
                                                       r.st.H, r.st.sigma0)) {
        /* no accuracy of an undetermined block */
        r.h->NotConverged = 1;
        r.st.haveInverse = 0;
    }
    if (r.h->ComputeAccuracy == 0) r.st.haveInverse = 0;
    TriRobustReportWrite(r.data, r.report, &r.st, err);
}

/*
 * After the loop: blunders listed, rejected and excluded, then the
 * hand-over (1), whose adjustment judges the images left, or the
 * adjustment's own results (0).
 */
uint8_t finish(RobustRun &r, Kerr_ErrorReport **err)
{
    const TriangulationHeader *h = r.h;
    bool blunders = false;
    for (int32_t o = 0; o < h->ObservationCount; o++)
        if (r.data->Observations[o].SigmaX < 1.0f || r.data->Observations[o].SigmaY < 1.0f) blunders = true;
    const bool handOverAsked = blunders || h->ApModel != 0 || h->GroundMode != 0;
    if (handOverAsked) restoreControl(r.data);
    if (blunders) listBlunders(r);
    if (handOverAsked && !r.singular) return 1;
    writeOwnResults(r, err);
    return 0;
}

/*
 * The shared run of both adjustments. With `probe` the run stops at its
 * first re-weighting and leaves there the redundancy number of every image
 * coordinate (x and y of each observation, 0 for those not tested).
 */
uint8_t blunderCheckingBundle(TriangulationData *data, Kfio_Stream *report, Kerr_ErrorReport **err, bool fast,
                              double *probe)
{
    KERR_CLEAR(err);
    RobustRun r;
    memset(&r, 0, sizeof r);
    r.data = data;
    r.h = data->Header;
    r.report = report;
    r.fast = fast;
    r.name = fast ? "DenmarkBundle" : "RobustBundle";
    r.st.name = r.name;
    r.st.fast = fast ? 1 : 0;
    r.probe = probe;
    r.nImages = r.h->ImageCount;
    r.solver = SOLVER_FULL;
    r.floorW = (double)r.h->RobustFloor;
    r.k = 1;

    uint8_t result = 0;
    setUp(r);
    if (!checkControl(r, err) || !countRedundancy(r, err)) return 0;
    if (allocate(r, err)) {
        rotateAll(data);
        if (r.h->Meter) {
            Kerr_ErrorReport *local = nullptr;
            meterShow(r.h->Meter,
                      fast ? "Fast blunder checking, iteration begins ..."
                           : "Robust blunder checking, iteration begins ...",
                      &local);
            kerr_DeleteErrorReportEx(&local);
        }
        /* the working storage is freed whatever the iteration's own
         * containers find */
        try {
            if (iterate(r) == LOOP_ENDED) result = finish(r, err);
        } MEMORY_FAILURE_CATCH_AS(r.name, err, "Out of memory")
    }
    TriAdjustmentTeamNote(r.teamSeen);
    freeWorkArrays(r);
    return result;
}

} // namespace

extern "C" int32_t TriRobustPointBlock(const TriangulationData *data, TriRobustState *st, int32_t j, double block[9],
                                       double rhs[3], double *omega, double *N, double *b)
{
    const int32_t c0 = st->c0;
    const int32_t *index = st->index;
    return robustPointBlock(data, st, j, block, rhs, omega, N, b, 0, data->Header->ImageCount,
                            [&](int32_t l, double **bl) -> double * {
                                if (!N) return nullptr;
                                *bl = b + c0 + l;
                                return N + index[c0 + l] + c0;
                            });
}

extern "C" int32_t TriRobustPointCofactors(const TriangulationData *data, TriRobustState *st, int32_t j, int32_t rays,
                                           const double block[9], int32_t sel[3], double Qpp[9])
{
    double Q3[9];
    const int32_t cnt = TriPointInverse(data, j, block, sel, Q3);
    if (cnt < 0) return -1;
    const int32_t d = rays * st->u + st->c;
    double *G = st->work, *Hm = st->work + 3 * (size_t)d;
    memcpy(Qpp, Q3, sizeof Q3);
    if (cnt == 0) {
        memset(st->work, 0, 6 * (size_t)d * sizeof(double));
        return 0;
    }
    for (int32_t t = 0; t < d; t++) couplingTimesQ(couplingRow(st, rays, t), Q3, sel, cnt, G + 3 * (size_t)t);
    for (int32_t t = 0; t < d; t++) {
        const int32_t gt = globalUnknown(st, rays, t);
        double acc[3] = {0, 0, 0};
        for (int32_t s = 0; s < d; s++) {
            const double q = NE(st->N, st->index, gt, globalUnknown(st, rays, s));
            if (q == 0.0) continue;
            for (int a = 0; a < 3; a++) acc[a] += q * G[3 * (size_t)s + a];
        }
        for (int a = 0; a < 3; a++) Hm[3 * (size_t)t + a] = acc[a];
    }
    for (int32_t x = 0; x < 3; x++)
        for (int32_t y = 0; y < 3; y++) {
            double s = 0.0;
            for (int32_t t = 0; t < d; t++) s += G[3 * (size_t)t + x] * Hm[3 * (size_t)t + y];
            Qpp[x * 3 + y] += s;
        }
    for (int32_t x = 0; x < 3; x++)
        for (int32_t y = x + 1; y < 3; y++) Qpp[x * 3 + y] = Qpp[y * 3 + x] = 0.5 * (Qpp[x * 3 + y] + Qpp[y * 3 + x]);
    return cnt;
}

extern "C" uint8_t RobustBundle(TriangulationData *data, Kfio_Stream *report, Kerr_ErrorReport **err)
{
    try {
        return blunderCheckingBundle(data, report, err, false, nullptr);
    } MEMORY_FAILURE_CATCH(err, "Out of memory")
    return 0;
}

extern "C" uint8_t DenmarkBundle(TriangulationData *data, Kfio_Stream *report, Kerr_ErrorReport **err)
{
    try {
        return blunderCheckingBundle(data, report, err, true, nullptr);
    } MEMORY_FAILURE_CATCH(err, "Out of memory")
    return 0;
}

extern "C" int32_t TriRobustRedundancyNumbers(TriangulationData *data, double *numbers, Kerr_ErrorReport **err)
{
    memset(numbers, 0, 2 * (size_t)data->Header->ObservationCount * sizeof *numbers);
    try {
        blunderCheckingBundle(data, nullptr, err, false, numbers);
    } MEMORY_FAILURE_CATCH(err, "Out of memory")
    return err && *err ? 1 : 0;
}
