/*
 * Pieces shared by the self-calibrating bundle adjustment and its report
 * sections: the linearised collinearity equations of one ray, the working
 * state of one adjustment, and the report writer. Not an interface of the
 * plug-in: only files of camera/triangulation (and their tests) use it.
 */
#ifndef CAMERA_TRIANGULATION_TRI_BUNDLE_INTERNAL_H
#define CAMERA_TRIANGULATION_TRI_BUNDLE_INTERNAL_H

#include <stdint.h>
#include "camera/triangulation/tri_band.h"
#include "camera/triangulation/tri_records.h"
#include "host/hostcore/kerr.h"
#include "host/hostcore/kfio.h"

#ifdef __cplusplus
extern "C" {
#endif

/* Controlled coordinates [a0, a1) of control entry j: X, Y, Z of a full,
 * X, Y of a horizontal, Z of a vertical control point. */
static inline void controlledRange(const TriangulationHeader *h, int32_t j, int *a0, int *a1)
{
    *a0 = 0;
    *a1 = 3;
    if (j >= h->HorizontalControlEnd) *a0 = 2;
    else if (j >= h->FullControlEnd) *a1 = 2;
}

/* Coordinate a (0 X, 1 Y, 2 Z) of a point or a control entry. */
static inline double pointCoord(const TriPoint *p, int a) { return a == 0 ? p->X : a == 1 ? p->Y : p->Z; }
static inline void setPointCoord(TriPoint *p, int a, double v)
{
    if (a == 0) p->X = v;
    else if (a == 1) p->Y = v;
    else p->Z = v;
}
static inline double controlCoord(const TriControlPoint *c, int a) { return a == 0 ? c->X : a == 1 ? c->Y : c->Z; }

/*
 * One ray linearised at the current orientation and point. The computed
 * film point is x = xo - f U/W + dX(APs), y = yo - f V/W + dY(APs).
 * ax, ay: coefficients of the image unknowns Xs, Ys, Zs (per unit of
 * correction / H), the three angles (per unit of correction / S), f, xo, yo,
 * i.e. the derivatives of the computed film point, linearised at the
 * observed point (dx, dy stand for the computed reduced coordinates).
 * The object point's coefficients (per unit of correction / H) are the
 * negatives of the first three.
 * lx, ly: observed minus computed, film mm.
 */
typedef struct TriRay {
    double ax[9], ay[9];
    double px[3], py[3]; /* position coefficients without the factor H */
    double lx, ly;
    double dx, dy;       /* observed minus principal point, film mm */
    double U, V, W;      /* image-space vector R^T (P - S) */
} TriRay;

/*
 * Linearises the observation (obsX, obsY, film mm) of the point P (internal
 * frame) on `image`, whose Rotation must be current. With p > 0 the table's
 * first p entries receive the partials at (dx, dy) and the observation is
 * corrected by the parameters' current values; with c == 3 entries p..p+2
 * receive the coefficients of the common f, xo, yo.
 */
void TriRayLinearise(const TriangulationHeader *header, const TriImage *image, const double P[3], double obsX,
                     double obsY, TriAdditionalParameter *table, int32_t p, int32_t c, TriRay *ray);

/* Working state of one adjustment that the report sections read. */
typedef struct TriBundleState {
    int32_t u;              /* unknowns per image: 6, or 9 with interior orientation per image */
    int32_t c;              /* common interior unknowns in the border: 3 or 0 */
    int32_t p;              /* additional parameters */
    int32_t m;              /* border size, p + c */
    int32_t n;              /* order of the reduced normal equations */
    int32_t c0;             /* first border unknown, ImageCount * u */
    int32_t k0;             /* leading datum unknowns held out of the solution: 7 or 0 */
    double H, S;            /* scales of the position and angle unknowns (TriRay) */
    double sigma0;          /* signed standard error of the last iteration, film mm */
    int32_t haveInverse;    /* Q below is the inverse of the reduced normal matrix (within the band
                               profile and the border when bandStored) */
    const double *Q;        /* the normal matrix storage, order n */
    const int32_t *index;   /* its row index */
    int32_t bandStored;     /* 1: band storage of band width bw and border m (tri_band.h); 0: packed */
    int32_t bw;             /* band width in unknowns of the band storage */
    double *coupling;       /* (u * maxRays + m) rows of 3 doubles */
    int32_t *rayImage;      /* maxRays image indices of the current point */
    int32_t maxRays;
    /* The object point variances of the accuracy section, found ahead for
     * every active point from `first` on (the adjustment's parts share the
     * points) when variancesFill is set: 4 doubles a point (the variances of
     * X, Y, Z and their sum) and 4 counts (TriPointCoordinateVariances'
     * result, then the chosen unknowns); null when the report finds them
     * point by point. */
    void (*variancesFill)(void *context, int32_t first);
    void *variancesContext;
    double *variance;
    int8_t *varianceChosen;
    int32_t variancesReady; /* the arrays hold the values from variancesFirst on */
    int32_t variancesFirst;
    /* The report's scratch for listing on a team (TriResultReport), or null. */
    char *text;
    int32_t textSlices, textSliceBytes;
    TriAdditionalParameter *textTables;
} TriBundleState;

/* Element (i, j) of the normal matrix N stored as `state` says, either
 * order; null outside the stored profile of band storage. */
static inline double *TriNormalAt(const TriBundleState *state, const double *N, int32_t i, int32_t j)
{
    if (i > j) {
        int32_t t = i;
        i = j;
        j = t;
    }
    if (!state->bandStored) return (double *)N + state->index[i] + j;
    int64_t off = BandStoredOffset(state->index, state->bw, state->m, state->n, i, j);
    return off < 0 ? (double *)0 : (double *)N + off;
}

/*
 * Builds the point block (upper triangle of 3 x 3, row stride 3), its
 * right-hand side and the coupling rows of point j at the current values
 * (weighted control included); returns the number of non-rejected rays, whose
 * image indices go to state->rayImage. Omega gains the weighted squares when
 * not null. With N and b given (packed reduced normal matrix with
 * state->index, and its right-hand side), the rays' image blocks and border
 * terms are added to them as well.
 */
int32_t TriPointNormals(const TriangulationData *data, TriBundleState *state, int32_t j, double block[9],
                        double rhs[3], double *omega, double *N, double *b);

/*
 * The same for one part of the reduced normal equations, with the partials
 * written into `table` (the run's table or a copy of it, p + c entries), so
 * that parts may be formed at the same time: of N and b only the rows of
 * the images firstImage .. endImage - 1 (their image blocks and border
 * columns) are added to, and the border rows' terms go to `border` when it
 * is not null (m x m, row k from border[k * m + k] on, then the m
 * right-hand sides), not to N. Omega as above.
 */
int32_t TriPointNormalsPart(const TriangulationData *data, TriBundleState *state, int32_t j, double block[9],
                            double rhs[3], double *omega, TriAdditionalParameter *table, double *N, double *b,
                            int32_t firstImage, int32_t endImage, double *border);

/*
 * The parts in which an adjustment forms its reduced normal equations at
 * the same time, fixed by the block alone (never by the number of threads),
 * so that every sum is taken in the same order at every team size. Part t
 * holds the rows of images t * span .. (t + 1) * span - 1 (span twice the
 * band, so that a point's rays mostly reach one or two parts, and parts
 * enough for a team: at most 256) and forms them from its points, each
 * active point whose rays reach those images, in their order, taking every
 * term of a point that falls into its rows in the order of the plain loop
 * over the points. A point's home part (the part of its first ray's image,
 * the first part for a point without rays) alone sums its weighted squares
 * and its border terms; the parts' sums are added in the order of the
 * parts. With one part everything is summed as by the plain loop.
 */
typedef struct TriPointParts {
    int32_t count;
    int32_t span;        /* images of a part */
    int32_t *pointStart; /* count + 1: the part's entries in points */
    int32_t *points;     /* j for the part's home points, -1 - j for the others */
    int32_t *fill;       /* count: scratch of the listing */
    int64_t work;        /* multiply-adds of one forming, about */
} TriPointParts;

/* Builds the parts of a block whose band spans bandImages images (u
 * unknowns an image, m in the border, at most maxRays rays a point) into a
 * record that is zero or was built before for the same block (its storage,
 * made on the first call, holds any rays and states the points may take,
 * so a rebuild after rays are rejected allocates nothing); `rays` is
 * scratch of maxRays. 0, or 1 when the memory is not there (what was made
 * is freed by TriPointPartsFree either way). */
int32_t TriPointPartsBuild(const TriangulationData *data, int32_t u, int32_t m, int32_t maxRays, int32_t bandImages,
                           int32_t *rays, TriPointParts *parts);
void TriPointPartsFree(TriPointParts *parts);

/*
 * The variances of point j's coordinates from the inverse that state->Q
 * holds: the point's own block inverse and its couplings through the
 * border and the images of its rays, with the partials written into
 * `table` (the run's or a copy of it) and the coupling rows into the
 * state's scratch. Returns the number of chosen unknowns (sel, var of
 * those, *total the sum of the three), 0 for fixed full control, -1 for a
 * singular block.
 */
int32_t TriPointCoordinateVariances(const TriangulationData *data, TriBundleState *state, TriAdditionalParameter *table,
                                    int32_t j, int32_t sel[3], double var[3], double *total);

/*
 * Chooses the unknowns of point j (fixed control keeps its given
 * coordinates) into sel[], inverts the block over them into Q (3 x 3, only
 * the chosen entries meaningful). Returns the number of unknowns (0..3), or
 * -1 when the block is singular.
 */
int32_t TriPointInverse(const TriangulationData *data, int32_t j, const double block[9], int32_t sel[3],
                        double Q[9]);

/*
 * Ratio of a pivot of the factorised reduced normal equations (in
 * magnitude: the solvers take a negative pivot as they take any other) to
 * its row's diagonal before the factorisation at or below which the
 * unknown counts as undetermined. The solvers stop only at a pivot of exactly 0.0,
 * which rounding hardly ever gives: an image left with nothing to fix its
 * base (its one link to the block rejected as a blunder) factors with a
 * pivot of about 1e-16 of its diagonal and solves to positions kilometres
 * off with a converged standard error. Even strongly correlated but sound
 * unknowns (position and attitude of a narrow-angle image) stay near 1e-4.
 */
#define TRI_WEAK_PIVOT_RATIO 1.0e-10

/*
 * The image of unknown `row` of the reduced normal equations (u unknowns
 * per image, the border from c0 on), or -1 for a border unknown. Writes the
 * report line that ends the run on it and marks the header: not converged,
 * not to be accepted, the image's id (-1 for the border).
 */
int32_t TriUndeterminedImage(TriangulationData *data, Kfio_Stream *report, int32_t row, int32_t u, int32_t c0);

/*
 * Judges the images, and the common parameters, by the inverse of the
 * reduced normal equations that an adjustment's last iteration factored:
 * diagonal(state, q) is the cofactor of unknown q (0 for held parameters
 * and the datum), sigma0 the signed standard error of that iteration. An
 * image is undetermined when a cofactor of its unknowns is negative or not
 * a number, or when the standard deviation of its projection centre
 * (H |sigma0| times the root of its position cofactors' sum) exceeds the
 * block's flying height above the ground (the median over the images of
 * the station's height above the points it sees); the common parameters
 * when a cofactor of theirs is negative or not a number. The first found
 * ends the run as TriUndeterminedImage does; returns 1 then, else 0.
 */
int32_t TriUndeterminedByCofactors(TriangulationData *data, Kfio_Stream *report,
                                   double (*diagonal)(const void *state, int32_t q), const void *state, int32_t n,
                                   int32_t u, int32_t c0, double H, double sigma0);

/* The iteration line of an adjustment with its standard error (sigma in
 * film millimetres) in the run's report units, which the header's
 * StandardError keeps. */
void TriIterationLineWrite(TriangulationHeader *h, Kfio_Stream *report, int32_t iteration, double sigma);

/* The largest team of threads that formed the normal equations (or
 * re-intersected the points) in the last adjustment of this process that
 * noted it (1: all on the caller's thread), for the tests. */
void TriAdjustmentTeamNote(int32_t team);
int32_t TriAdjustmentLastTeam(void);

/* Writes the result sections of the adjustment; fails only with "Divided by
 * zero with affine transformation". */
/* The image residuals (pixels, computed minus observed) of every usable
 * point, those excluded as blunders included, at the values reached, into
 * the observations' sigma slots; no report. For a run the user aborted. */
void TriBundleImageResidualsFill(TriangulationData *data, const TriBundleState *state);
/* The same for the points excluded as blunders alone, whose rays the
 * report leaves out: their slots would keep the blunder check's weights. */
void TriBundleExcludedResidualsFill(TriangulationData *data, const TriBundleState *state);
void TriBundleReportWrite(TriangulationData *data, Kfio_Stream *report, TriBundleState *state,
                          Kerr_ErrorReport **err);

#ifdef __cplusplus
}
#endif

#endif
