/*
 * Self-calibrating bundle block adjustment: exterior orientation of every
 * image, optionally the interior orientation (common or per image) and the
 * additional parameters, and the object points, by iterating the linearised
 * collinearity equations. Object points are eliminated point by point into
 * the reduced normal equations of the image unknowns and a border of common
 * unknowns, which the band solvers (or the full host solver) solve; points
 * are then re-intersected.
 *
 * SelfBundle reads as its stages: set-up, control check, redundancy,
 * storage, then per iteration the normal equations with the points
 * eliminated, the pseudo-observations, the held parameters, the solution,
 * the standard error, the corrections, the re-intersection and the
 * convergence test; after the loop the accuracy and the report. Every stage
 * works on one BundleRun record.
 *
 * Owns its working arrays (freed on every return) and creates the run's
 * AdditionalParameterTable. Writes only to the report stream it is given and
 * never closes it. Units: internal ground metres about the control centroid,
 * film millimetres, radians; unknowns are scaled (positions by H, angles by
 * S, see TriRay).
 */
#include "camera/triangulation/tri_selfbundle.h"
#include "camera/triangulation/tri_apmodel.h"
#include "camera/triangulation/tri_band.h"
#include "blockkit/core/memory_guard.h"
#include "camera/triangulation/tri_bundle_internal.h"
#include "camera/triangulation/tri_pool.h"
#include "camera/triangulation/tri_rotation.h"
#include "host/hostcore/kmet.h"
#include "host/hostcore/kmsc.h"
#include "host/scriptui/koml_dialog.h"
#include "host/sensorlib/kpho_band.h"
#include "host/sensorlib/kpho_numeric.h"

#include <algorithm>
#include <cmath>
#include <cstdint>
#include <cstdio>
#include <cstring>

#if defined(__linux__)
#include <sys/mman.h>
#endif

namespace {

/* Largest point correction, in film millimetres (times ImageScale for
 * metres), with which a run whose standard error has stopped changing
 * counts as converged at the iteration limit: well below a pixel. */
const double kSteadyCorrectionMm = 0.01;

enum SolverKind { SOLVER_FULL, SOLVER_BAND };

struct BundleRun;

/* One part of the per-point work, which parts do at the same time: its
 * own copies of the scratch rows and of the parameter table (whose partials
 * every ray rewrites), and what it sums apart from the others. */
struct FormPart {
    TriBundleState st;           /* the run's, with this part's coupling and rayImage */
    TriAdditionalParameter *table; /* p + c entries, or null */
    double *border;              /* m x m border rows, then their m right-hand sides */
    double omega;
    double maxCorrection;
    int32_t singular;
    int32_t lastRayPoint;        /* the last point of the variances' range with a ray, or -1 */
    uint8_t *cleared;            /* span: the rows of the part's image cleared in this forming */
};

/* What a phase of the parts does. */
enum PartWork { FORM_NORMALS, REINTERSECT, POINT_VARIANCES };

/* The parts of the normal equations' forming (TriPointParts) and of the
 * re-intersection, which takes the points in as many ranges. */
struct FormParts {
    BundleRun *run;
    TriPointParts split;
    int32_t count;
    FormPart *part;
    double *scratch;             /* the parts' coupling rows and border sums */
    int32_t *rayScratch;
    uint8_t *cleared;            /* the parts' flags of cleared image rows (in rayScratch) */
    TriAdditionalParameter *tables;
    int32_t phase;               /* 0 before the phase, 1 after */
    PartWork work;
    int32_t varianceFirst;       /* the first point of the variances */
};

/* One adjustment: the run's tables, the sizes and scales (in st, which the
 * report sections read), the work arrays and the running quantities. */
struct BundleRun {
    TriangulationData *data;
    TriangulationHeader *h;
    Kfio_Stream *report;
    TriBundleState st;
    int32_t nImages;
    int32_t bw;           /* band width in unknowns; 0: full solution */
    int64_t redundancy;   /* observations minus unknowns */
    SolverKind solver;    /* the solver of the last solution */

    int32_t *index;       /* row index of N */
    double *N;            /* reduced normal matrix: band storage (st.bandStored) or packed */
    size_t stored;        /* doubles of N */
    double sink;          /* target of terms outside the stored profile */
    double *b;            /* right-hand side, then the solution x */
    double *bcopy;        /* b before the solution */
    double *diag;         /* the diagonal of N before the factorisation */
    double *variance;     /* the object point variances of the report (TriBundleState), or null */
    int8_t *varianceChosen;
    char *text;           /* the report's slices of text (TriBundleState) */
    TriAdditionalParameter *textTables;

    double omega;         /* weighted square sum of the iteration */
    double prevSigma;     /* standard error of the previous iteration */
    double maxCorrection; /* largest point correction of the iteration, metres */
    int32_t iteration;    /* from 1 */
    bool singular;        /* a singular point block or a solver failure ended the loop */
    FormParts parts;
    int32_t teamSeen;     /* the largest team that formed or re-intersected */
};


/* Element (i, j) of N, either order. Outside the profile of band storage
 * (a point whose images lie further apart than the band) a term has no
 * place: it goes to the sink, as the band solvers would ignore it. */
inline double &NE(BundleRun &r, int32_t i, int32_t j)
{
    double *e = TriNormalAt(&r.st, r.N, i, j);
    if (e) return *e;
    r.sink = 0.0;
    return r.sink;
}
/* Reads 0 outside the profile. */
inline double NEget(BundleRun &r, int32_t i, int32_t j)
{
    const double *e = TriNormalAt(&r.st, r.N, i, j);
    return e ? *e : 0.0;
}

void rotateAll(TriangulationData *data)
{
    for (int32_t i = 0; i < data->Header->ImageCount; i++) {
        TriImage *img = &data->Images[i];
        RotationMatrixFromAngles(img->Parameters + 3, img->Rotation, data->Header->AngleCode);
    }
}

/* t = C^T Q over the chosen point unknowns; zero elsewhere. */
inline void couplingTimesQ(const double *C, const double Q[9], const int32_t sel[3], int32_t cnt, double t[3])
{
    if (cnt == 3) {
        /* a free point: the loop below with sel = 0, 1, 2 written out */
        for (int32_t b = 0; b < 3; b++) {
            double s = 0.0;
            s += C[0] * Q[b];
            s += C[1] * Q[3 + b];
            s += C[2] * Q[6 + b];
            t[b] = s;
        }
        return;
    }
    t[0] = t[1] = t[2] = 0.0;
    for (int32_t bi = 0; bi < cnt; bi++) {
        int32_t b = sel[bi];
        double s = 0.0;
        for (int32_t ai = 0; ai < cnt; ai++) s += C[sel[ai]] * Q[sel[ai] * 3 + b];
        t[b] = s;
    }
}

inline double dot3(const double a[3], const double *b) { return a[0] * b[0] + a[1] * b[1] + a[2] * b[2]; }

/* Meter text through a fixed buffer (the toolkit's string formatter is not
 * needed for one short line). */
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

/* Sizes of the unknowns; f, xo, yo averaged when they are common. */
void setUp(BundleRun &r)
{
    TriangulationHeader *h = r.h;
    TriImage *images = r.data->Images;
    h->NotConverged = 1;
    const int32_t absInterior = h->InteriorMode < 0 ? -h->InteriorMode : h->InteriorMode;
    TriBundleState &st = r.st;
    st.u = absInterior == 2 ? 9 : 6;
    st.c = absInterior == 1 ? 3 : 0;
    st.k0 = h->ExteriorMode == 4 ? 7 : 0;
    st.p = AdditionalParameterCount(h->ApModel);
    h->ApCount = st.p;
    st.m = st.p + st.c;
    st.c0 = r.nImages * st.u;
    st.H = (double)h->ImageScale;
    st.S = (double)h->InverseFocal;
    r.bw = h->BandWidth == r.nImages ? 0 : h->BandWidth * st.u;
    if (st.c == 3 && r.nImages > 0) {
        for (int k = 6; k < 9; k++) {
            double sum = 0.0;
            for (int32_t i = 0; i < r.nImages; i++) sum += images[i].Parameters[k];
            double mean = sum / r.nImages;
            for (int32_t i = 0; i < r.nImages; i++) images[i].Parameters[k] = mean;
        }
    }
}

/* Control coordinates left after the removals. */
int32_t controlCoordinates(const TriangulationHeader *h)
{
    return h->FullControlEnd + h->HorizontalControlEnd + h->VerticalControlEnd - h->ControlCoordinates;
}

bool checkControl(BundleRun &r, Kerr_ErrorReport **err)
{
    if (controlCoordinates(r.h) < 7 && r.h->ExteriorMode == 0) {
        kfio_Fprintf(r.report, "\n      Error: the controls are not enough !");
        KERR_RAISE_AS("SelfBundle", err, 2, nullptr, "There is not enough control!");
        return false;
    }
    return true;
}

bool countRedundancy(BundleRun &r, Kerr_ErrorReport **err)
{
    const TriangulationHeader *h = r.h;
    const TriImage *images = r.data->Images;
    const TriControlPoint *control = r.data->ControlPoints;
    const int64_t n64 = (int64_t)r.st.c0 + r.st.m;
    int64_t obsCount = 2 * (int64_t)h->ObservationCount - h->RemovedObservations;
    int64_t unknowns = n64 + 3 * (int64_t)h->PointCount - controlCoordinates(h) - h->PointUnknowns;
    if (h->GroundMode != 0) {
        for (int32_t j = 0; j < h->VerticalControlEnd; j++) {
            if (control[j].Class >= 0) continue;
            int add = j < h->FullControlEnd ? 3 : j < h->HorizontalControlEnd ? 2 : 1;
            obsCount += add;
            unknowns += add;
        }
    }
    if (h->ExteriorMode != 0)
        for (int32_t i = 0; i < r.nImages; i++)
            for (int a = 0; a < 6; a++)
                if (images[i].Sigmas[a] != 0.0f) obsCount++;
    if (h->InteriorMode == -1) obsCount += 3;
    if (h->InteriorMode < -1)
        for (int32_t i = 0; i < r.nImages; i++)
            for (int a = 6; a < 9; a++)
                if (images[i].Sigmas[a] != 0.0f) obsCount++;
    if (h->ApModel < 0) obsCount += r.st.p;
    /* A held exterior parameter (status 0) is no unknown: with weighted
     * exterior orientation its pseudo-observation balances it above; without,
     * it is taken out of the unknowns here. */
    if (h->ExteriorMode == 0)
        for (int32_t i = 0; i < r.nImages; i++)
            for (int a = 0; a < 6; a++)
                if (images[i].ParameterStatus[a] == 0 && i * r.st.u + a >= r.st.k0) obsCount++;
    r.redundancy = obsCount - unknowns;
    if (r.redundancy < 1) {
        kfio_Fprintf(r.report, "\n      Error: the observations are not enough !");
        KERR_RAISE_AS("SelfBundle", err, 2, nullptr, "The number of observations is less than the number of unknowns!");
        return false;
    }
    return true;
}

/* The normal matrix of a large block is tens of megabytes, zeroed and
 * refilled every iteration. Its first touch alone, page by page, costs a
 * good part of the run; where the system backs such a block with large
 * pages on request, it is asked to (the whole pages inside the block only).
 * A hint: a refusal changes nothing. */
void adviseLargePages(double *N, size_t doubles)
{
#if defined(__linux__) && defined(MADV_HUGEPAGE)
    const uintptr_t page = (uintptr_t)2 << 20;
    const uintptr_t lo = ((uintptr_t)N + page - 1) & ~(page - 1);
    const uintptr_t hi = (uintptr_t)(N + doubles) & ~(page - 1);
    if (hi > lo) (void)madvise((void *)lo, (size_t)(hi - lo), MADV_HUGEPAGE);
#else
    (void)N;
    (void)doubles;
#endif
}

/* The parameter table, left in the run, and the work arrays. */
bool allocate(BundleRun &r, Kerr_ErrorReport **err)
{
    TriangulationData *data = r.data;
    const TriangulationHeader *h = r.h;
    TriBundleState &st = r.st;
    if (st.m > 0) {
        kmsc_HeapFree(data->AdditionalParameterTable);
        data->AdditionalParameterTable = nullptr;
        TriAdditionalParameter *table = (TriAdditionalParameter *)kmsc_HeapMalloc((size_t)st.m * sizeof *table);
        if (!table) {
            KERR_RAISE_AS("SelfBundle", err, 2, nullptr, "Not enough memory for additional parameters!");
            return false;
        }
        memset(table, 0, (size_t)st.m * sizeof *table);
        if (st.p > 0) AdditionalParametersInit(table, st.S, st.p);
        data->AdditionalParameterTable = table;
    }

    /* Rays per point, from the table itself so that the coupling rows always
     * fit whatever MaxRays says. */
    int32_t maxRays = h->MaxRays > 0 ? h->MaxRays : 0;
    for (int32_t j = 0; j < h->PointCount; j++) {
        int32_t rays = data->Points[j + 1].FirstObservation - data->Points[j].FirstObservation;
        if (rays > maxRays) maxRays = rays;
    }
    if (maxRays < 1) maxRays = 1;
    st.maxRays = maxRays;

    /* A banded system keeps only its band and border (once per run, not per
     * iteration); a full one, and a band whose first solved row reaches into
     * the border (a pseudo-free datum with a band of all images but one),
     * the packed triangle, which the full solver takes. Either must be
     * addressable through a 32-bit row index. */
    const int64_t n64 = (int64_t)st.c0 + st.m;
    st.bw = r.bw;
    st.bandStored = r.bw > 0 && !(st.m > 0 && (int64_t)st.k0 + r.bw > st.c0);
    bool fits;
    if (st.bandStored) fits = n64 > 0 && n64 < INT32_MAX && n64 * ((int64_t)r.bw + st.m) < (int64_t)INT32_MAX;
    else fits = n64 > 0 && n64 * (n64 + 1) / 2 < (int64_t)INT32_MAX;
    if (fits) {
        st.n = (int32_t)n64;
        r.stored = st.bandStored ? (size_t)(n64 * ((int64_t)r.bw + st.m)) : (size_t)(n64 * (n64 + 1) / 2);
        r.index = (int32_t *)kmsc_HeapMalloc((size_t)st.n * sizeof *r.index);
        r.b = r.index ? (double *)kmsc_HeapMalloc((size_t)st.n * sizeof *r.b) : nullptr;
        r.bcopy = r.b ? (double *)kmsc_HeapMalloc((size_t)st.n * sizeof *r.bcopy) : nullptr;
        r.N = r.bcopy ? (double *)kmsc_HeapMalloc(r.stored * sizeof *r.N) : nullptr;
        st.coupling = r.N ? (double *)kmsc_HeapMalloc(((size_t)st.u * maxRays + st.m) * 3 * sizeof *st.coupling)
                          : nullptr;
        st.rayImage = st.coupling ? (int32_t *)kmsc_HeapMalloc((size_t)maxRays * sizeof *st.rayImage) : nullptr;
        r.diag = st.rayImage ? (double *)kmsc_HeapMalloc((size_t)st.n * sizeof *r.diag) : nullptr;
    }
    if (!r.diag) {
        KERR_RAISE_AS("SelfBundle", err, 2, nullptr, "Not enough memory for SelfBundle !");
        return false;
    }
    adviseLargePages(r.N, r.stored);
    if (st.bandStored) BandStorageIndexFill(r.index, r.bw, st.m, st.n);
    else BandRowIndexFill(r.index, st.n);
    st.index = r.index;
    memset(r.b, 0, (size_t)st.n * sizeof *r.b);
    memset(r.bcopy, 0, (size_t)st.n * sizeof *r.bcopy);
    return true;
}

void freeWorkArrays(BundleRun &r)
{
    TriPointPartsFree(&r.parts.split);
    kmsc_HeapFree(r.parts.part);
    kmsc_HeapFree(r.parts.scratch);
    kmsc_HeapFree(r.parts.rayScratch);
    kmsc_HeapFree(r.parts.tables);
    kmsc_HeapFree(r.diag);
    kmsc_HeapFree(r.variance);
    kmsc_HeapFree(r.varianceChosen);
    kmsc_HeapFree(r.text);
    kmsc_HeapFree(r.textTables);
    kmsc_HeapFree(r.st.rayImage);
    kmsc_HeapFree(r.st.coupling);
    kmsc_HeapFree(r.N);
    kmsc_HeapFree(r.bcopy);
    kmsc_HeapFree(r.b);
    kmsc_HeapFree(r.index);
}

void fillVariances(void *context, int32_t first);

/* The parts (FormParts), their points and their scratch; once per run, as
 * neither the rays nor the points' states change in it. False when the
 * memory is not there. */
bool allocateParts(BundleRun &r)
{
    FormParts &f = r.parts;
    const TriBundleState &st = r.st;
    const int32_t m = st.m;
    f.run = &r;
    f.rayScratch = (int32_t *)kmsc_HeapMalloc((size_t)st.maxRays * sizeof *f.rayScratch);
    if (!f.rayScratch) return false;
    const int32_t bandImages = r.bw > 0 ? (r.bw + st.u - 1) / st.u : 0;
    if (TriPointPartsBuild(r.data, st.u, m, st.maxRays, bandImages, f.rayScratch, &f.split) != 0) return false;
    const int32_t count = f.split.count;
    f.count = count;
    kmsc_HeapFree(f.rayScratch);
    const size_t couplingDoubles = ((size_t)st.u * st.maxRays + m) * 3, borderDoubles = (size_t)m * m + m;
    f.part = (FormPart *)kmsc_HeapMalloc((size_t)count * sizeof *f.part);
    f.scratch = f.part ? (double *)kmsc_HeapMalloc((size_t)count * (couplingDoubles + borderDoubles) * sizeof *f.scratch)
                       : nullptr;
    /* the parts' rays, then their flags of cleared image rows */
    const size_t rayInts = (size_t)count * st.maxRays, flagInts = ((size_t)count * f.split.span + 3) / 4;
    f.rayScratch = f.scratch ? (int32_t *)kmsc_HeapMalloc((rayInts + flagInts) * sizeof *f.rayScratch) : nullptr;
    if (!f.rayScratch) return false;
    f.cleared = (uint8_t *)(f.rayScratch + rayInts);
    if (m > 0) {
        f.tables = (TriAdditionalParameter *)kmsc_HeapMalloc((size_t)count * m * sizeof *f.tables);
        if (!f.tables) return false;
    }
    /* the report's object point variances, found by the parts as well */
    if (r.h->ComputeAccuracy != 0 && r.h->PointCount > 0) {
        const size_t points = (size_t)r.h->PointCount;
        r.variance = (double *)kmsc_HeapMalloc(points * 4 * sizeof *r.variance);
        r.varianceChosen = r.variance ? (int8_t *)kmsc_HeapMalloc(points * 4 * sizeof *r.varianceChosen) : nullptr;
        if (!r.varianceChosen) return false;
        r.st.variance = r.variance;
        r.st.varianceChosen = r.varianceChosen;
        r.st.variancesFill = fillVariances;
        r.st.variancesContext = &r;
    }
    /* the report's long listings, written by a team slice by slice: a
     * slice for every 256 points up to 32 of them at a time, 128 KiB each */
    if (r.h->PointCount > 256) {
        const int32_t slices = std::min<int32_t>(32, (r.h->PointCount + 255) / 256);
        const int32_t sliceBytes = 128 * 1024;
        r.text = (char *)kmsc_HeapMalloc((size_t)slices * sliceBytes);
        if (!r.text) return false;
        if (st.p > 0) {
            r.textTables = (TriAdditionalParameter *)kmsc_HeapMalloc((size_t)slices * st.p * sizeof *r.textTables);
            if (!r.textTables) return false;
        }
        r.st.text = r.text;
        r.st.textSlices = slices;
        r.st.textSliceBytes = sliceBytes;
        r.st.textTables = r.textTables;
    }
    for (int32_t t = 0; t < count; t++) {
        FormPart &p = f.part[t];
        memset(&p, 0, sizeof p);
        p.st = st;
        p.st.coupling = f.scratch + (size_t)t * (couplingDoubles + borderDoubles);
        p.border = p.st.coupling + couplingDoubles;
        p.st.rayImage = f.rayScratch + (size_t)t * st.maxRays;
        p.cleared = f.cleared + (size_t)t * f.split.span;
        p.table = m > 0 ? f.tables + (size_t)t * m : nullptr;
    }
    return true;
}

/* Point j eliminated into the rows of part p's images i0 .. i1 - 1 (with
 * its weighted squares and border terms when the part is its home): every
 * term of the point that falls into those rows, in the order of the loop
 * over all rows. False on a singular point block. */
bool eliminatePoint(BundleRun &r, FormPart &p, int32_t i0, int32_t i1, int32_t j, bool home)
{
    TriBundleState &st = p.st;
    const int32_t u = st.u, m = st.m, c0 = st.c0;
    const double *coupling = st.coupling;
    double block[9], bp[3];
    /* Rays into the image blocks and border; the point's own block,
     * coupling rows and misclosures. */
    const int32_t nr = TriPointNormalsPart(r.data, &st, j, block, bp, home ? &p.omega : nullptr, p.table, r.N, r.b,
                                           i0, i1, home && m > 0 ? p.border : nullptr);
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
        const double *Cr = coupling + (size_t)(m + ray * u) * 3;
        for (int32_t a = 0; a < u; a++) {
            double t[3];
            couplingTimesQ(Cr + a * 3, Q, sel, cnt, t);
            const int32_t ua = ir * u + a;
            /* Row ua from column ua on: element (ua, j) at row[j] in
             * either storage while j lies in the band (as the image
             * block does); its border columns are contiguous. */
            double *row = r.N + r.index[ua];
            if (mine)
                for (int32_t bb = a; bb < u; bb++) row[ir * u + bb] -= dot3(t, Cr + bb * 3);
            for (int32_t r2 = ray + 1; r2 < nr; r2++) {
                const int32_t ir2 = st.rayImage[r2];
                const double *C2 = coupling + (size_t)(m + r2 * u) * 3;
                if (ir2 > ir && (!st.bandStored || (ir2 - ir + 1) * u <= r.bw)) {
                    if (mine)
                        for (int32_t bb = 0; bb < u; bb++) row[ir2 * u + bb] -= dot3(t, C2 + bb * 3);
                } else {
                    /* an earlier image, the same one, or one past the band
                     * (no place in band storage): the row of the earlier */
                    const int32_t owner = ir2 < ir ? ir2 : ir;
                    if (owner < i0 || owner >= i1) continue;
                    for (int32_t bb = 0; bb < u; bb++) {
                        double *e = TriNormalAt(&st, r.N, ua, ir2 * u + bb);
                        if (e) *e -= dot3(t, C2 + bb * 3);
                    }
                }
            }
            if (!mine) continue;
            if (m > 0) {
                double *brow = TriNormalAt(&st, r.N, ua, c0);
                for (int32_t k = 0; k < m; k++) brow[k] -= dot3(t, coupling + k * 3);
            }
            r.b[ua] -= dot3(t, bp);
        }
    }
    if (home)
        for (int32_t k = 0; k < m; k++) {
            double t[3];
            couplingTimesQ(coupling + k * 3, Q, sel, cnt, t);
            double *row = p.border + (size_t)k * m;
            for (int32_t l = k; l < m; l++) row[l] -= dot3(t, coupling + l * 3);
            p.border[(size_t)m * m + k] -= dot3(t, bp);
        }
    return true;
}

void reintersectRange(BundleRun &r, FormPart &p, int32_t first, int32_t end);

/* The object point variances of the active points first .. end - 1 into
 * the run's arrays, with part p's scratch and copy of the table. */
void variancesRange(BundleRun &r, FormPart &p, int32_t first, int32_t end)
{
    const TriangulationData *data = r.data;
    p.lastRayPoint = -1;
    for (int32_t j = first; j < end; j++) {
        int8_t *chosen = r.varianceChosen + (size_t)j * 4;
        const TriPoint *pt = &data->Points[j];
        if (pt->State != POINT_ACTIVE) continue;
        for (int32_t o = pt->FirstObservation; o < data->Points[j + 1].FirstObservation && p.lastRayPoint != j; o++)
            if (data->Observations[o].Target >= 0) p.lastRayPoint = j;
        int32_t sel[3] = {0, 0, 0};
        double var[3] = {0.0, 0.0, 0.0}, total = 0.0;
        const int32_t cnt = TriPointCoordinateVariances(data, &p.st, p.table, j, sel, var, &total);
        double *v = r.variance + (size_t)j * 4;
        chosen[0] = (int8_t)cnt;
        for (int32_t k = 0; k < 3; k++) {
            chosen[1 + k] = (int8_t)sel[k];
            v[k] = var[k];
        }
        v[3] = total;
    }
}

/* The rows of image i (of the part from image i0) cleared, once a forming.
 * A part clears an image's rows right before its first point reaches them
 * (they are then in the cache for the point's terms rather than cleared
 * long before and read back from memory), and those no point reaches at its
 * end. */
void clearImageRows(BundleRun &r, FormPart &p, int32_t i0, int32_t i)
{
    if (p.cleared[i - i0]) return;
    p.cleared[i - i0] = 1;
    const int32_t u = r.st.u, q0 = i * u, q1 = q0 + u;
    const size_t from = (size_t)r.index[q0] + q0;
    const size_t to = q1 < r.st.n ? (size_t)r.index[q1] + q1 : r.stored;
    memset(r.N + from, 0, (to - from) * sizeof *r.N);
}

/* Part t of the phase in hand: its rows of N and b cleared and formed from
 * its points, or its range of points re-intersected. */
void partTask(void *context, int32_t t)
{
    FormParts &f = *(FormParts *)context;
    BundleRun &r = *f.run;
    FormPart &p = f.part[t];
    const TriAdditionalParameter *table = r.data->AdditionalParameterTable;
    if (p.table) memcpy(p.table, table, (size_t)r.st.m * sizeof *p.table);
    if (f.work == REINTERSECT) {
        const int64_t points = r.h->PointCount;
        reintersectRange(r, p, (int32_t)(points * t / f.count), (int32_t)(points * (t + 1) / f.count));
        return;
    }
    if (f.work == POINT_VARIANCES) {
        const int64_t first = f.varianceFirst, points = r.h->PointCount - first;
        variancesRange(r, p, (int32_t)(first + points * t / f.count), (int32_t)(first + points * (t + 1) / f.count));
        return;
    }
    const int32_t span = f.split.span, u = r.st.u;
    const int32_t i0 = (int32_t)std::min<int64_t>((int64_t)t * span, r.nImages);
    const int32_t i1 = (int32_t)std::min<int64_t>((int64_t)(t + 1) * span, r.nImages);
    const int32_t q0 = i0 * u, q1 = i1 * u;
    if (q1 > q0) memset(r.b + q0, 0, (size_t)(q1 - q0) * sizeof *r.b);
    if (i1 > i0) memset(p.cleared, 0, (size_t)(i1 - i0));
    p.omega = 0.0;
    p.singular = 0;
    if (r.st.m > 0) memset(p.border, 0, ((size_t)r.st.m * r.st.m + r.st.m) * sizeof *p.border);
    const TriangulationData *data = r.data;
    const int32_t maxRays = r.st.maxRays;
    for (int32_t e = f.split.pointStart[t]; e < f.split.pointStart[t + 1]; e++) {
        const int32_t code = f.split.points[e];
        const bool home = code >= 0;
        const int32_t j = home ? code : -1 - code;
        /* the rows of the images of the rays the point takes */
        int32_t nr = 0;
        for (int32_t o = data->Points[j].FirstObservation; o < data->Points[j + 1].FirstObservation && nr < maxRays;
             o++) {
            const int32_t i = data->Observations[o].Target;
            if (i < 0) continue;
            nr++;
            if (i >= i0 && i < i1) clearImageRows(r, p, i0, i);
        }
        if (!eliminatePoint(r, p, i0, i1, j, home)) {
            p.singular = 1;
            break;
        }
    }
    for (int32_t i = i0; i < i1; i++) clearImageRows(r, p, i0, i);
}

/* One phase of every part, then the end. */
int32_t partPhase(void *context, int32_t *affinity)
{
    FormParts &f = *(FormParts *)context;
    *affinity = 0;
    return f.phase++ == 0 ? f.count : 0;
}

/* Runs one phase of the parts on a team worth the work. */
void runParts(BundleRun &r, PartWork what)
{
    FormParts &f = r.parts;
    f.work = what;
    f.phase = 0;
    const int64_t work = what == REINTERSECT ? f.split.work / 8 + 1 : f.split.work;
    const int32_t members = TriPoolMembers(work, work, (int64_t)1 << 20);
    const int32_t team = TriTeamRunPhases(members < f.count ? members : f.count, partPhase, partTask, &f);
    if (team > r.teamSeen) r.teamSeen = team;
}

/* Normal equations of every active point, each point eliminated into the
 * image unknowns and the border right after its rays, part by part (see
 * FormParts). False on a singular point block. */
bool eliminatePoints(BundleRun &r)
{
    const TriBundleState &st = r.st;
    const int32_t m = st.m, c0 = st.c0;
    FormParts &f = r.parts;
    /* the border rows take the parts' sums below */
    if (m > 0) {
        const size_t from = (size_t)r.index[c0] + c0;
        memset(r.N + from, 0, (r.stored - from) * sizeof *r.N);
        memset(r.b + c0, 0, (size_t)m * sizeof *r.b);
    }
    runParts(r, FORM_NORMALS);
    r.omega = 0.0;
    bool singular = false;
    for (int32_t t = 0; t < f.count; t++) {
        const FormPart &p = f.part[t];
        if (p.singular) singular = true;
        r.omega += p.omega;
        for (int32_t k = 0; k < m; k++) {
            double *row = TriNormalAt(&r.st, r.N, c0 + k, c0 + k) - k;
            for (int32_t l = k; l < m; l++) row[l] += p.border[(size_t)k * m + l];
            r.b[c0 + k] += p.border[(size_t)m * m + k];
        }
    }
    return !singular;
}

/* One weighted observation of unknown q: residual e (unscaled), weight w,
 * scale sc of the unknown. */
inline void pseudoObservation(BundleRun &r, int32_t q, double w, double e, double sc)
{
    r.b[q] += sc * w * e;
    NE(r, q, q) += w * sc * sc;
    r.omega += w * e * e;
}

void addPseudoObservations(BundleRun &r)
{
    const TriangulationHeader *h = r.h;
    const TriImage *images = r.data->Images;
    const TriAdditionalParameter *table = r.data->AdditionalParameterTable;
    const TriBundleState &st = r.st;
    if (h->ApModel < 0)
        for (int32_t k = 0; k < st.p; k++) {
            double w = table[k].Weight, v = table[k].Value;
            r.b[st.c0 + k] -= w * v;
            NE(r, st.c0 + k, st.c0 + k) += w;
            r.omega += w * v * v;
        }
    if (h->InteriorMode < 0) {
        if (st.c == 3) {
            for (int k = 0; k < 3; k++)
                pseudoObservation(r, st.c0 + st.p + k, images[0].Sigmas[6 + k],
                                  images[0].Observed[6 + k] - images[0].Parameters[6 + k], 1.0);
        } else if (st.u == 9) {
            for (int32_t i = 0; i < r.nImages; i++)
                for (int k = 0; k < 3; k++)
                    pseudoObservation(r, i * st.u + 6 + k, images[i].Sigmas[6 + k],
                                      images[i].Observed[6 + k] - images[i].Parameters[6 + k], 1.0);
        }
    }
    if (h->ExteriorMode != 0)
        for (int32_t i = 0; i < r.nImages; i++)
            for (int a = 0; a < 6; a++)
                pseudoObservation(r, i * st.u + a, images[i].Sigmas[a], images[i].Observed[a] - images[i].Parameters[a],
                                  a < 3 ? st.H : st.S);
}

/* Held exterior parameters keep their values: their unknowns are taken out
 * of the system (unit diagonal, no coupling, no right-hand side), so that
 * the others are solved with them held instead of beside a correction that
 * would then be dropped. */
void holdFixedParameters(BundleRun &r)
{
    const TriImage *images = r.data->Images;
    const int32_t u = r.st.u, k0 = r.st.k0, n = r.st.n;
    for (int32_t i = 0; i < r.nImages; i++)
        for (int a = 0; a < 6; a++) {
            const int32_t q = i * u + a;
            if (images[i].ParameterStatus[a] != 0 || q < k0) continue;
            int32_t lo = k0;
            if (r.st.bandStored && q - r.bw + 1 > lo) lo = q - r.bw + 1;
            for (int32_t row = lo; row < q; row++) NE(r, row, q) = 0.0;
            for (int32_t l = q + 1; l < n; l++) NE(r, q, l) = 0.0;
            NE(r, q, q) = 1.0;
            r.b[q] = 0.0;
        }
}

/* Does the pseudo-free datum solve image 1's Xs in position 7? */
inline bool exchangesAxis(const BundleRun &r)
{
    return r.h->PseudoFreeAxis != 0 && r.st.k0 == 7 && r.st.n > 7;
}

/* Unknowns k0..n-1 with the solver the band calls for. False on a failure. */
bool solve(BundleRun &r)
{
    const int32_t k0 = r.st.k0, n = r.st.n, m = r.st.m;
    if (exchangesAxis(r)) {
        /* Unknown 7 stands for the Xs of image 1. */
        for (int32_t j = 8; j < n; j++) {
            double *e = TriNormalAt(&r.st, r.N, 7, j);
            if (e) *e = NEget(r, 6, j);
        }
        NE(r, 7, 7) = NE(r, 6, 6);
        r.b[7] = r.b[6];
    }
    for (int32_t k = k0; k < n; k++) {
        r.bcopy[k] = r.b[k];
        r.diag[k] = NEget(r, k, k);
    }
    int32_t rc;
    if (r.st.bandStored) {
        /* band, with or without a border */
        r.solver = SOLVER_BAND;
        rc = Resolve1DBandStored(r.N, r.index, r.bw, m, k0, n);
    } else {
        r.solver = SOLVER_FULL;
        rc = kpho_Resolve1D(r.N, r.index, k0, n);
    }
    if (rc != 0) return false;
    /* A pivot that rounding alone keeps from zero leaves its image
     * undetermined: the run ends on it, naming the image. */
    for (int32_t k = k0; k < n && !r.h->WeakPivotsTaken; k++)
        if (fabs(NEget(r, k, k)) <= TRI_WEAK_PIVOT_RATIO * r.diag[k]) {
            TriUndeterminedImage(r.data, r.report, k, r.st.u, r.st.c0);
            return false;
        }
    if (r.st.bandStored) rc = Solution1DBandStored(r.N, r.index, r.bw, m, k0, n, r.b);
    else rc = kpho_Solution1D(r.N, r.index, k0, n, r.b);
    return rc == 0;
}

/* Standard error of the iteration, printed and stored in report units. */
void standardError(BundleRun &r)
{
    TriangulationHeader *h = r.h;
    for (int32_t k = r.st.k0; k < r.st.n; k++) r.omega -= r.b[k] * r.bcopy[k];
    const double red = (double)r.redundancy;
    const double sigma = r.omega > 0.0 ? sqrt(r.omega / red) : -sqrt(fabs(r.omega) / red);
    r.st.sigma0 = sigma;
    TriIterationLineWrite(h, r.report, r.iteration, sigma);
    if (exchangesAxis(r)) r.b[6] = r.b[7];
}

void applyCorrections(BundleRun &r)
{
    TriImage *images = r.data->Images;
    TriAdditionalParameter *table = r.data->AdditionalParameterTable;
    const TriBundleState &st = r.st;
    const double *x = r.b;
    for (int32_t i = 0; i < r.nImages; i++) {
        TriImage *img = &images[i];
        for (int a = 0; a < 3; a++)
            if (img->ParameterStatus[a] != 0) img->Parameters[a] += st.H * x[i * st.u + a];
        for (int a = 3; a < 6; a++)
            if (img->ParameterStatus[a] != 0) img->Parameters[a] += st.S * x[i * st.u + a];
        if (st.u == 9)
            for (int a = 6; a < 9; a++) img->Parameters[a] += x[i * st.u + a];
    }
    for (int32_t k = 0; k < st.p; k++) table[k].Value += x[st.c0 + k];
    if (st.c == 3)
        for (int32_t i = 0; i < r.nImages; i++)
            for (int a = 0; a < 3; a++) images[i].Parameters[6 + a] += x[st.c0 + st.p + a];
    rotateAll(r.data);
}

/* New coordinates of the active points and check points first .. end - 1
 * from their rays (and weighted control), with part p's copy of the
 * parameter table; the largest correction goes to p.maxCorrection. */
void reintersectRange(BundleRun &r, FormPart &p, int32_t first, int32_t end)
{
    TriangulationData *data = r.data;
    const TriangulationHeader *h = r.h;
    TriPoint *points = data->Points;
    const TriControlPoint *control = data->ControlPoints;
    TriAdditionalParameter *table = p.table;
    double maxCorrection = 0.0;
    for (int32_t j = first; j < end; j++) {
        TriPoint *pt = &points[j];
        if (pt->State != POINT_ACTIVE && pt->State != POINT_CHECK) continue;
        const int32_t rays = points[j + 1].FirstObservation - pt->FirstObservation;
        const bool fixedControl = j < h->VerticalControlEnd && control[j].Class > 0;
        if (fixedControl && (r.nImages == 1 || rays < 2)) continue;
        double A[9] = {0}, rhs[3] = {0};
        const double P[3] = {pt->X, pt->Y, pt->Z};
        for (int32_t o = pt->FirstObservation; o < points[j + 1].FirstObservation; o++) {
            const TriObservation *ob = &data->Observations[o];
            if (ob->Target < 0) continue;
            const double wx = ob->SigmaX, wy = ob->SigmaY;
            TriRay ray;
            TriRayLinearise(h, &data->Images[ob->Target], P, ob->X, ob->Y, table, r.st.p, r.st.c, &ray);
            double gx[3], gy[3];
            for (int a = 0; a < 3; a++) {
                gx[a] = -ray.px[a];
                gy[a] = -ray.py[a];
            }
            for (int a = 0; a < 3; a++) {
                for (int bb = a; bb < 3; bb++) A[a * 3 + bb] += wx * gx[a] * gx[bb] + wy * gy[a] * gy[bb];
                rhs[a] += wx * gx[a] * ray.lx + wy * gy[a] * ray.ly;
            }
        }
        if (j < h->VerticalControlEnd && control[j].Class < 0) {
            int a0, a1;
            controlledRange(h, j, &a0, &a1);
            for (int a = a0; a < a1; a++) {
                double w = control[j].Sigmas[a];
                A[a * 3 + a] += w;
                rhs[a] += w * (controlCoord(&control[j], a) - P[a]);
            }
        }
        if (kpho_Reverse3S(A) != 0) continue;
        double delta[3];
        for (int a = 0; a < 3; a++) delta[a] = A[a * 3] * rhs[0] + A[a * 3 + 1] * rhs[1] + A[a * 3 + 2] * rhs[2];
        pt->X += delta[0];
        pt->Y += delta[1];
        pt->Z += delta[2];
        if (!fixedControl && pt->PointId > 0)
            for (int a = 0; a < 3; a++)
                if (fabs(delta[a]) > maxCorrection) maxCorrection = fabs(delta[a]);
    }
    p.maxCorrection = maxCorrection;
}

/* Every active point and check point re-intersected, part by part; the
 * largest correction goes to maxCorrection. */
void reintersectPoints(BundleRun &r)
{
    runParts(r, REINTERSECT);
    double maxCorrection = 0.0;
    for (int32_t t = 0; t < r.parts.count; t++)
        if (r.parts.part[t].maxCorrection > maxCorrection) maxCorrection = r.parts.part[t].maxCorrection;
    r.maxCorrection = maxCorrection;
    kfio_Fprintf(r.report, "\n      the maximal correction of the object points =");
    kfio_Fprintf(r.report, "%10.5f", maxCorrection);
}

/* The report's object point variances of the active points from `first`
 * on, the parts taking the points in as many ranges (fixed by the block,
 * each point's found alone, so the same at every team size). The run's
 * table is left with the partials of the last ray, as a pass over the
 * points in their order leaves it. */
void fillVariances(void *context, int32_t first)
{
    BundleRun &r = *(BundleRun *)context;
    FormParts &f = r.parts;
    if (!r.variance || first < 0 || first > r.h->PointCount) return;
    f.varianceFirst = first;
    /* the parts' states were copied before the inverse was there */
    for (int32_t t = 0; t < f.count; t++) {
        f.part[t].st.Q = r.st.Q;
        f.part[t].st.haveInverse = r.st.haveInverse;
        f.part[t].st.sigma0 = r.st.sigma0;
    }
    runParts(r, POINT_VARIANCES);
    for (int32_t t = f.count - 1; t >= 0; t--)
        if (f.part[t].lastRayPoint >= 0) {
            if (f.part[t].table)
                memcpy(r.data->AdditionalParameterTable, f.part[t].table, (size_t)r.st.m * sizeof *f.part[t].table);
            break;
        }
    r.st.variancesFirst = first;
    r.st.variancesReady = 1;
}

/* Progress on the meter; true when the user confirms the abort question. A
 * failure of the meter calls counts as a cancel request. */
bool abortConfirmed(BundleRun &r)
{
    Kmet_MeterInfo *meter = r.h->Meter;
    if (!meter) return false;
    Kerr_ErrorReport *local = nullptr;
    char text[128];
    snprintf(text, sizeof text, "Normal triangulation,  iteration %d,  maximal correction %f", r.iteration,
             r.maxCorrection);
    meterShow(meter, text, &local);
    int32_t cancel = 0;
    if (!local) cancel = kmet_MeterCancelQuery(meter, &local);
    if (!cancel && !local) return false;
    kerr_DeleteErrorReportEx(&local);
    int32_t yes = koml_DialogYesNo(nullptr, "Do you really want to abort ?", &local);
    kerr_DeleteErrorReportEx(&local);
    if (yes == 1) return true;
    kmet_MeterCancelReset(meter, &local);
    kerr_DeleteErrorReportEx(&local);
    return false;
}

/* Convergence test of the iteration; true when the loop ends, with
 * NotConverged set. */
bool converged(BundleRun &r)
{
    TriangulationHeader *h = r.h;
    const double sigma = r.st.sigma0;
    double rel;
    if (r.iteration == 1) rel = 2.0 * (double)h->RelativeChangeLimit;
    else if (r.prevSigma == 0.0) rel = 0.0;
    else rel = (fabs(sigma) - fabs(r.prevSigma)) / r.prevSigma;
    r.prevSigma = sigma;
    bool done;
    if (r.nImages == 1) {
        done = h->GroundMode == 0 ? fabs(rel) < (double)h->RelativeChangeLimit
                                  : r.maxCorrection < (double)h->ConvergenceLimit;
    } else
        done = r.maxCorrection < (double)h->ConvergenceLimit && r.iteration >= 2;
    if (done) {
        h->NotConverged = 0;
        return true;
    }
    if (r.iteration > h->MaxIterations) {
        /* A steady standard error ends the run as converged only while the
         * points have stopped moving too: a run that has diverged can keep
         * its (large) standard error steady while its points still move by
         * kilometres. */
        const double still = kSteadyCorrectionMm * (h->ImageScale != 0.0f ? (double)h->ImageScale : 1.0);
        if (fabs(rel) < (double)h->RelativeChangeLimit && r.maxCorrection <= still) h->NotConverged = 0;
        else {
            kfio_Fprintf(r.report, "\n\n      Warning:  The iteration is not converged!");
            h->NotConverged = 1;
        }
        return true;
    }
    return false;
}

/* Fixed control gets its given coordinates back before the next iteration. */
void restoreFixedControl(BundleRun &r)
{
    const TriangulationHeader *h = r.h;
    for (int32_t j = 0; j < h->VerticalControlEnd; j++) {
        const TriControlPoint *cp = &r.data->ControlPoints[j];
        if (cp->Class <= 0) continue;
        int a0, a1;
        controlledRange(h, j, &a0, &a1);
        for (int a = a0; a < a1; a++) setPointCoord(&r.data->Points[j], a, controlCoord(cp, a));
    }
}

/* Cofactor of unknown q from the inverse the run holds. */
double inverseDiagonal(const void *run, int32_t q) { return NEget(*(BundleRun *)run, q, q); }

/* The inverse from the last factor (within the profile for band storage:
 * what the accuracies read), with the datum rows cleared and held parameters
 * given no variance. It judges every image (the driver's part adjustments
 * are judged by their results), and gives the accuracies when the settings
 * ask for them; st.haveInverse says whether they are written. */
void accuracy(BundleRun &r)
{
    TriangulationHeader *h = r.h;
    const TriImage *images = r.data->Images;
    const int32_t u = r.st.u, k0 = r.st.k0, n = r.st.n;
    const bool judged = !h->WeakPivotsTaken;
    r.st.haveInverse = 0;
    r.st.Q = r.N;
    if ((h->ComputeAccuracy == 0 && !judged) || r.singular) return;
    int32_t rc;
    /* bcopy (n doubles) is free now: the selected inverse's work row */
    if (r.solver == SOLVER_FULL) rc = kpho_Inverld1D(r.N, r.index, k0, n);
    else rc = Inverld1DBandStored(r.N, r.index, r.bw, r.st.m, k0, n, r.bcopy);
    if (rc != 0) return;
    if (h->ExteriorMode == 4) {
        for (int32_t i = 0; i < k0 && i < n; i++)
            for (int32_t j = i; j < n; j++) {
                double *e = TriNormalAt(&r.st, r.N, i, j);
                if (e) *e = 0.0;
            }
        if (h->PseudoFreeAxis != 0 && n > 7) {
            for (int32_t j = 8; j < n; j++) {
                double *e6 = TriNormalAt(&r.st, r.N, 6, j);
                if (e6) *e6 = NEget(r, 7, j);
                double *e7 = TriNormalAt(&r.st, r.N, 7, j);
                if (e7) *e7 = 0.0;
            }
            NE(r, 6, 6) = NE(r, 7, 7);
            NE(r, 7, 7) = 0.0;
        }
    }
    for (int32_t i = 0; i < r.nImages; i++)
        for (int a = 0; a < 6; a++) {
            const int32_t q = i * u + a;
            if (images[i].ParameterStatus[a] == 0 && q >= k0 && !(exchangesAxis(r) && (q == 6 || q == 7)))
                NE(r, q, q) = 0.0;
        }
    if (judged &&
        TriUndeterminedByCofactors(r.data, r.report, inverseDiagonal, &r, n, u, r.st.c0, r.st.H, r.st.sigma0)) {
        /* no accuracy of an undetermined block */
        h->NotConverged = 1;
        return;
    }
    r.st.haveInverse = h->ComputeAccuracy != 0;
}

} // namespace

extern "C" void SelfBundle(TriangulationData *data, Kfio_Stream *report, Kerr_ErrorReport **err)
{
    KERR_CLEAR(err);
    BundleRun r;
    memset(&r, 0, sizeof r);
    r.data = data;
    r.h = data->Header;
    r.report = report;
    r.nImages = r.h->ImageCount;
    r.solver = SOLVER_FULL;
    r.iteration = 1;

    try {
        kfio_Fprintf(report, "\n\n      THE OUTPUT OF SELF-CALIBRATING BUNDLE BLOCK ADJUSTMENT");
        setUp(r);
        if (!checkControl(r, err) || !countRedundancy(r, err) || !allocate(r, err)) goto done;
        if (!allocateParts(r)) {
            KERR_RAISE_AS("SelfBundle", err, 2, nullptr, "Not enough memory for SelfBundle !");
            goto done;
        }

        rotateAll(data);
        if (r.h->Meter) {
            Kerr_ErrorReport *local = nullptr;
            meterShow(r.h->Meter, "Normal triangulation, iteration begins ...", &local);
            kerr_DeleteErrorReportEx(&local);
        }
        for (;;) {
            if (!eliminatePoints(r)) {
                r.singular = true;
                break;
            }
            addPseudoObservations(r);
            holdFixedParameters(r);
            if (!solve(r)) {
                r.singular = true;
                break;
            }
            standardError(r);
            applyCorrections(r);
            reintersectPoints(r);
            if (abortConfirmed(r)) {
                /* no report, no error, NotConverged stays 1; the residuals at
                 * the values reached replace the weights in the sigma slots */
                TriBundleImageResidualsFill(data, &r.st);
                goto done;
            }
            if (converged(r)) break;
            r.iteration++;
            restoreFixedControl(r);
        }
        if (r.singular) r.h->NotConverged = 1;

        accuracy(r);
        {
            Kerr_ErrorReport *local = nullptr;
            TriBundleReportWrite(data, report, &r.st, &local);
            TriBundleExcludedResidualsFill(data, &r.st);
            /* The report writer raises under this function's name. */
            if (local) {
                if (err) *err = local;
                else kerr_DeleteErrorReportEx(&local);
            }
        }
    } MEMORY_FAILURE_CATCH(err, "Not enough memory for SelfBundle !")

done:
    TriAdjustmentTeamNote(r.teamSeen);
    freeWorkArrays(r);
}
