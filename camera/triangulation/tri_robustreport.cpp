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
 * tri_resultsections.cpp; the object point accuracies (the point's own
 * cofactors) are these adjustments' own. The fast check writes a few
 * headings in its own wording.
 */
#include "camera/triangulation/tri_bundle_internal.h"
#include "camera/triangulation/tri_robust_internal.h"
#include "camera/triangulation/tri_resultsections.h"

#include <cmath>

namespace {

struct Ctx {
    TriangulationData *data;
    TriangulationHeader *h;
    Kfio_Stream *out;
    TriRobustState *st;
};

const TriResultWording robustWording = {
    "\n\n                      The exterior orientation parameters",
    "         PHI      OMEGA     KAPPA\n",
    "\n\n               The accuracy of the exterior orientation parameters",
    "\n     The accuracy of the interior ",
    "\n      image ID      mf(mm)        mxo(mm)       myo(mm)\n",
    "\n              the coordinates of object points\n",
    "  Point ID          X               Y             Z      ",
    "              The total object points = %d\n",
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
    "\n        the residuals of image points",
};

double diagonal(const void *state, int32_t q)
{
    const TriRobustState *st = (const TriRobustState *)state;
    return st->N[st->index[q] + q];
}

void objectPointAccuracy(Ctx &x)
{
    TriangulationHeader *h = x.h;
    TriRobustState *st = x.st;
    if (!st->haveInverse) return;
    if (!(h->FullControlEnd < h->PointCount || h->GroundMode != 0)) return;
    kfio_Fprintf(x.out, st->fast ? "\n              the accuracy of object points\n" : "\n              The accuracy of object points\n");
    kfio_Fprintf(x.out, "  Point ID      mX          mY          mZ          mP   Overlap\n");
    double sum[3] = {0, 0, 0};
    int32_t countXY = 0, countZ = 0;
    for (int32_t j = h->FullControlEnd; j < h->PointCount; j++) {
        const TriPoint *pt = &x.data->Points[j];
        if (pt->State != POINT_ACTIVE) continue;
        double block[9], rhs[3], Qpp[9];
        int32_t sel[3];
        const int32_t nr = TriRobustPointBlock(x.data, st, j, block, rhs, nullptr, nullptr, nullptr);
        const int32_t cnt = TriRobustPointCofactors(x.data, st, j, nr, block, sel, Qpp);
        if (cnt <= 0) continue; /* fixed full control, or a singular block */
        const double scale = st->H * st->sigma0;
        double mm[3] = {0, 0, 0}, trace = 0.0;
        for (int32_t ai = 0; ai < cnt; ai++) {
            const int32_t a = sel[ai];
            mm[a] = triResultRoot(Qpp[a * 3 + a]) * scale;
            trace += Qpp[a * 3 + a];
        }
        const double mp = triResultRoot(trace) * scale;
        triResultSwapAccuracies(h, mm);
        kfio_Fprintf(x.out, "%8d%12.4f", pt->PointId, mm[0]);
        kfio_Fprintf(x.out, "%12.4f%12.4f%12.4f%5d\n", mm[1], mm[2], mp,
                     x.data->Points[j + 1].FirstObservation - pt->FirstObservation);
        /* column sums of the printed values; the counts by unknowns */
        for (int a = 0; a < 3; a++) sum[a] += mm[a];
        if (cnt >= 2) countXY++;
        if (cnt != 2) countZ++;
    }
    if (countXY) {
        sum[0] /= countXY;
        sum[1] /= countXY;
    }
    if (countZ) sum[2] /= countZ;
    kfio_Fprintf(x.out, "\n                amX         amY         amZ\n");
    kfio_Fprintf(x.out, "%20.4f%12.4f%12.4f\n", sum[0], sum[1], sum[2]);
}

} // namespace

extern "C" void TriRobustImageResidualsFill(TriangulationData *d, TriRobustState *st)
{
    TriResultImageResidualsFill(d, st->common, 0, POINT_UNUSABLE);
}

extern "C" void TriRobustReportWrite(TriangulationData *data, Kfio_Stream *report, TriRobustState *state,
                                     Kerr_ErrorReport **err)
{
    KERR_CLEAR(err);
    Ctx x = {data, data->Header, report, state};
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
    r.fixedControlOnly = 0;
    r.table = state->common;
    r.p = 0;
    r.excludedState = POINT_UNUSABLE;

    TriResultExterior(&r);
    TriResultInterior(&r);
    TriResultGroundResiduals(&r, 0);
    TriResultGroundResiduals(&r, 1);
    TriResultExchangeControl(&r, 0);
    TriResultObjectPoints(&r);
    objectPointAccuracy(x);
    TriResultImageResiduals(&r);
    if (TriResultImageResidualsOfControl(&r, 0, err)) return;
    if (TriResultImageResidualsOfControl(&r, 1, err)) return;
    TriResultExchangeControl(&r, 1);
}
