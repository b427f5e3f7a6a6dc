/*
 * Working state shared by the blunder-checking adjustments and their report
 * sections: the point blocks with their coupling rows, the cofactors of one
 * point from the inverse of the reduced normal matrix, and the report
 * writer. Internal to camera/triangulation.
 */
#ifndef CAMERA_TRIANGULATION_TRI_ROBUST_INTERNAL_H
#define CAMERA_TRIANGULATION_TRI_ROBUST_INTERNAL_H

#include <stdint.h>
#include "camera/triangulation/tri_records.h"
#include "host/hostcore/kerr.h"
#include "host/hostcore/kfio.h"

#ifdef __cplusplus
extern "C" {
#endif

typedef struct TriRobustState {
    const char *name;         /* function name of the reports */
    int32_t fast;             /* the fast blunder check */
    int32_t u, c, n, c0, k0;
    double H, S;
    double sigma0;            /* signed standard error of the last iteration, film mm */
    int32_t haveInverse;      /* N holds the inverse of the reduced normal matrix */
    double *N;                /* packed upper triangle, row index `index` */
    const int32_t *index;
    double *coupling;         /* (u * maxRays + c) rows of 3: border rows first, then u per ray */
    int32_t *rayImage;        /* image index of each non-rejected ray of the current point */
    double *work;             /* 6 * (u * maxRays + c) doubles for one point's cofactor rows */
    int32_t maxRays;
    TriAdditionalParameter common[3]; /* coefficients of the common f, xo, yo of the current ray */
} TriRobustState;

/*
 * Block (upper triangle, row stride 3), right-hand side and coupling rows of
 * point j at the current values and weights; rejected rays are left out.
 * With N and b the rays' image blocks and border terms are added to them,
 * with omega the weighted squared misclosures. Returns the number of rays.
 */
int32_t TriRobustPointBlock(const TriangulationData *data, TriRobustState *st, int32_t j, double block[9],
                            double rhs[3], double *omega, double *N, double *b);

/*
 * Cofactors of point j from the inverse in st->N, after TriRobustPointBlock
 * gave `block` and `rays`: Qpp (3 x 3 over the chosen unknowns sel[0..cnt)),
 * and in st->work the rows of Q_oo G (G = N_op N_pp^-1) over the point's
 * orientation unknowns. Returns cnt (0..3), or -1 for a singular block.
 */
int32_t TriRobustPointCofactors(const TriangulationData *data, TriRobustState *st, int32_t j, int32_t rays,
                                const double block[9], int32_t sel[3], double Qpp[9]);

/* The result sections; fails only with "Divided by zero with affine
 * transformation". */
void TriRobustReportWrite(TriangulationData *data, Kfio_Stream *report, TriRobustState *st, Kerr_ErrorReport **err);
/* The image residuals (pixels, computed minus observed) of every usable
 * point at the values reached, into the observations' sigma slots; no
 * report. For a run the user aborted. */
void TriRobustImageResidualsFill(TriangulationData *data, TriRobustState *st);

/*
 * Redundancy numbers of every image coordinate of the run as the robust
 * adjustment's first re-weighting sees them (after its ordinary phase):
 * numbers[2 o] and numbers[2 o + 1] for observation o, 0 for coordinates
 * that are not tested. The data is left adjusted. 0, or 1 with a report.
 */
int32_t TriRobustRedundancyNumbers(TriangulationData *data, double *numbers, Kerr_ErrorReport **err);

#ifdef __cplusplus
}
#endif

#endif
