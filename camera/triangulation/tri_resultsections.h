/*
 * The result sections of the triangulation report, which the
 * self-calibrating bundle adjustment and the blunder-checking adjustments
 * write alike: orientations with residuals and accuracies, interior
 * orientation, control and check point residuals, object points with their
 * accuracies and the image residuals. Each adjustment fills one
 * TriResultReport with what the sections read of its working state, its own
 * wording of the headings, the variances of its object points and, for the
 * self-calibrating one, its additional parameter section. Internal to
 * camera/triangulation.
 *
 * Ground output is the internal value plus the control centroid, printed in
 * the block's axes (X, -Z, Y) for Y/Z-exchanged blocks, accuracies (X, Z, Y).
 */
#ifndef CAMERA_TRIANGULATION_TRI_RESULTSECTIONS_H
#define CAMERA_TRIANGULATION_TRI_RESULTSECTIONS_H

#include <math.h>
#include <stdint.h>
#include "camera/triangulation/tri_records.h"
#include "host/hostcore/kerr.h"
#include "host/hostcore/kfio.h"

#ifdef __cplusplus
extern "C" {
#endif

/* The headings whose wording differs between the adjustments. */
typedef struct TriResultWording {
    const char *exteriorTitle;
    const char *exteriorPhiFirst;      /* angle heads of the parameters when phi leads */
    const char *exteriorAccuracyTitle;
    const char *interiorAccuracyTitle;
    const char *interiorAccuracyHeads;
    const char *objectPointsTitle;
    const char *objectPointsHeads;
    const char *objectPointsTotal;     /* printf format of the point count */
    const char *objectAccuracyTitle;
    const char *imageResidualsTitle;
} TriResultWording;

typedef struct TriResultReport TriResultReport;

/* The variances (cofactor units) of point j's chosen unknowns, var[sel[k]]
 * for k < the count returned, and of its position, *total. A count of 0 or
 * less leaves the point out of the listing. */
typedef int32_t (*TriPointVariances)(const TriResultReport *r, int32_t j, int32_t sel[3], double var[3],
                                     double *total);

/* What the shared sections read of one finished adjustment. */
struct TriResultReport {
    TriangulationData *data;
    Kfio_Stream *out;
    const TriResultWording *wording;
    const char *name;            /* function name of the failure report */
    int32_t u;                   /* unknowns per image: 6, or 9 with interior orientation per image */
    int32_t c;                   /* common interior unknowns: 3 or 0 */
    int32_t interiorFirst;       /* unknown of the common f when c == 3 */
    double H, S;                 /* scales of the position and angle unknowns */
    double sigma0;               /* signed standard error of the last iteration, film mm */
    int32_t haveInverse;         /* `diagonal` reads the inverse of the reduced normal matrix */
    double (*diagonal)(const void *state, int32_t q); /* its element (q, q) */
    void *state;                 /* handed to `diagonal` and `variances` */
    TriPointVariances variances; /* of the object point accuracies */
    int32_t accuracyFirst;       /* first point of the object point accuracies */
    int32_t meanOfEveryColumn;   /* their means sum every printed column; else X, Y only of points with
                                    two or three unknowns and Z only of points with one or three */
    int32_t fixedControlOnly;    /* only fixed control (Class > 0) swaps coordinates for the listing */
    TriAdditionalParameter *table; /* additional parameters of the image residuals' rays */
    int32_t p;                   /* their count */
    int32_t excludedState;       /* points of this state or above have no image residuals */
    void (*additionalParameters)(const TriResultReport *r); /* their section, or null */
    /* Called before the object point accuracies are listed (with the fixed
     * control at its given coordinates, as `variances` sees it), or null. */
    void (*beforePointAccuracy)(const TriResultReport *r);
    /* Scratch in which a team writes the long listings (object points,
     * their accuracies, image residuals) slice by slice, the slices then
     * written in order: textSlices of textSliceBytes each and as many
     * copies of the additional parameter table (p entries); null (or no
     * slices) to write them line by line. */
    char *text;
    int32_t textSlices;
    int32_t textSliceBytes;
    TriAdditionalParameter *textTables;
    /* Nonzero once `variances` reads values found ahead, which any thread
     * may then ask for; null or 0 while it computes them. */
    const int32_t *variancesAhead;
};

/* Square root that keeps the sign of a negative (numerically lost) variance. */
static inline double triResultRoot(double q) { return q >= 0.0 ? sqrt(q) : -sqrt(fabs(q)); }

/* Writes the result sections in their order: orientations with their
 * residuals and accuracies, interior orientation with its accuracy, the
 * additional parameters (when the adjustment has them), control and check
 * point residuals, the object points with their accuracies, the image
 * residuals of every point, and those of the control and check points per
 * image. Leaves the image residuals (pixels, computed minus observed) in
 * the observations' SigmaX, SigmaY and the adjusted coordinates of the
 * exchanged control in its Sigmas. Fails only with "Divided by zero with
 * affine transformation", raised as r->name. */
void TriResultReportWrite(const TriResultReport *r, Kerr_ErrorReport **err);

/* The image residuals (pixels, computed minus observed) of every point
 * whose state lies from firstState to below excludedState, into the
 * observations' sigma slots; no report. */
void TriResultImageResidualsFill(TriangulationData *data, TriAdditionalParameter *table, int32_t p, int32_t firstState,
                                 int32_t excludedState);

#ifdef __cplusplus
}
#endif

#endif
