/*
 * Result sections of the blunder-checking adjustments in the triangulation
 * report, written when they finish a run without handing it over:
 * orientations with residuals and accuracies, interior orientation, control
 * and check point residuals, object points with accuracies, and image
 * residuals. Leaves the image residuals (pixels, computed minus observed) in
 * the observations' SigmaX, SigmaY and the adjusted coordinates of every
 * control point in its Sigmas. Writes only through kfio_Fprintf to the given
 * stream.
 *
 * The sections the self-calibrating adjustment writes alike come from
 * tri_resultsections.cpp; the variances of the object points (the
 * diagonal of each point's cofactors) are these adjustments' own. The fast check writes a few
 * headings in its own wording.
 */
#include "camera/triangulation/tri_bundle_internal.h"
#include "camera/triangulation/tri_robust_internal.h"
#include "camera/triangulation/tri_resultsections.h"

namespace {

const TriResultWording robustWording = {
    "\n\n                      The exterior orientation parameters",
    "         PHI      OMEGA     KAPPA\n",
    "\n\n               The accuracy of the exterior orientation parameters",
    "\n     The accuracy of the interior ",
    "\n      image ID      mf(mm)        mxo(mm)       myo(mm)\n",
    "\n              the coordinates of object points\n",
    "  Point ID          X               Y             Z      ",
    "              The total object points = %d\n",
    "\n              The accuracy of object points\n",
    "\n        the residuals of image points",
};

const TriResultWording fastWording = {
    "\n\n                      The exterior orientation parameters",
    "          PHI     OMEGA     KAPPA\n",
    "\n\n               the accuracy of the orientation parameters",
    "\n     the accuracy of the interior ",
    "\n      image ID      mf(mm)        mxo(mm)         myo(mm)\n",
    "\n              The coordinates of object points\n",
    "  Point ID         X               Y             Z      ",
    "              the total object points = %d\n",
    "\n              the accuracy of object points\n",
    "\n        the residuals of image points",
};

double diagonal(const void *state, int32_t q)
{
    const TriRobustState *st = (const TriRobustState *)state;
    return st->N[st->index[q] + q];
}

/* The variances of point j's coordinates: the diagonal of its cofactors. */
int32_t pointVariances(const TriResultReport *r, int32_t j, int32_t sel[3], double var[3], double *total)
{
    TriRobustState *st = (TriRobustState *)r->state;
    double block[9], rhs[3], Qpp[9];
    const int32_t nr = TriRobustPointBlock(r->data, st, j, block, rhs, nullptr, nullptr, nullptr);
    const int32_t cnt = TriRobustPointCofactors(r->data, st, j, nr, block, sel, Qpp);
    if (cnt <= 0) return cnt;
    double trace = 0.0;
    for (int32_t ai = 0; ai < cnt; ai++) {
        const int32_t a = sel[ai];
        var[a] = Qpp[a * 3 + a];
        trace += Qpp[a * 3 + a];
    }
    *total = trace;
    return cnt;
}

} // namespace

extern "C" void TriRobustImageResidualsFill(TriangulationData *d, TriRobustState *st)
{
    TriResultImageResidualsFill(d, st->common, 0, POINT_ACTIVE, POINT_UNUSABLE);
}

extern "C" void TriRobustReportWrite(TriangulationData *data, Kfio_Stream *report, TriRobustState *state,
                                     Kerr_ErrorReport **err)
{
    TriResultReport r = {};
    r.data = data;
    r.out = report;
    r.wording = state->fast ? &fastWording : &robustWording;
    r.name = state->name;
    r.u = state->u;
    r.c = state->c;
    r.interiorFirst = state->c0;
    r.H = state->H;
    r.S = state->S;
    r.sigma0 = state->sigma0;
    r.haveInverse = state->haveInverse;
    r.diagonal = diagonal;
    r.state = state;
    r.variances = pointVariances;
    r.accuracyFirst = data->Header->FullControlEnd;
    r.meanOfEveryColumn = 1; /* the column sums of the printed values */
    r.fixedControlOnly = 0;
    r.table = state->common;
    r.p = 0;
    r.excludedState = POINT_UNUSABLE;
    r.additionalParameters = nullptr;
    TriResultReportWrite(&r, err);
}
