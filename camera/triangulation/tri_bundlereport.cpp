/*
 * Result sections of the self-calibrating bundle adjustment in the
 * triangulation report: orientations with residuals and accuracies, interior
 * orientation, additional parameters, control and check point residuals,
 * object points with accuracies, and image residuals. Leaves the image
 * residuals (pixels, computed minus observed) in the observations' SigmaX,
 * SigmaY and the intersected coordinates of fixed control in the control
 * entries' Sigmas. Writes only through kfio_Fprintf to the given stream.
 *
 * The sections the blunder-checking adjustments write alike come from
 * tri_resultsections.cpp; the additional parameters and the object point
 * accuracies (full cofactors through the border and the rays' images) are
 * this adjustment's own.
 */
#include "camera/triangulation/tri_bundle_internal.h"
#include "camera/triangulation/tri_apmodel.h"
#include "camera/triangulation/tri_resultsections.h"

#include <cmath>

namespace {

struct Ctx {
    TriangulationData *data;
    TriangulationHeader *h;
    Kfio_Stream *out;
    TriBundleState *st;
};

const TriResultWording bundleWording = {
    "\n\n                     The exterior orientation parameters",
    "         PHI      OMEGA     KAPPA\n",
    "\n\n            The accuracy of the exterior orientation parameters",
    "\n     The accuracy of the interior ",
    "\n      image ID      mf(mm)       mxo(mm)      myo(mm)\n",
    "\n              The coordinates of object points\n",
    "  Point ID         X               Y             Z      ",
    "              The total object points = %d\n",
    "\n        The residuals of image points",
};

/* Element (i, j) of the inverse; 0 outside a band storage's profile, which
 * the sections never need when the band holds every point's images. */
double Qat(const TriBundleState *st, int32_t i, int32_t j)
{
    const double *q = TriNormalAt(st, st->Q, i, j);
    return q ? *q : 0.0;
}

double diagonal(const void *state, int32_t q) { return Qat((const TriBundleState *)state, q, q); }

void additionalParameterSection(Ctx &x)
{
    TriangulationHeader *h = x.h;
    const TriBundleState *st = x.st;
    const int32_t p = st->p;
    if (p <= 0) return;
    TriAdditionalParameter *t = x.data->AdditionalParameterTable;
    const double *A = x.data->Images[0].FilmAffine;
    kfio_Fprintf(x.out, "\n     The values and accuracy of the additional ");
    kfio_Fprintf(x.out, "parameters\n");
    kfio_Fprintf(x.out, "    No.         Ai            mAi");
    kfio_Fprintf(x.out, "         MaxX       MaxY\n");
    AdditionalParametersPartials(h, t, p, (double)h->MaxFilmX, (double)h->MaxFilmY);
    double sumX = 0.0, sumY = 0.0;
    for (int32_t k = 0; k < p; k++) {
        double ai = (double)t[k].Scale * t[k].Value;
        double mx = t[k].Dx * t[k].Value, my = t[k].Dy * t[k].Value;
        if (h->ReportUnits == 1) {
            double px = A[1] * mx + A[2] * my, py = A[4] * mx + A[5] * my;
            mx = px;
            my = py;
        } else if (h->ReportUnits == 2) {
            mx *= 1000.0;
            my *= 1000.0;
        }
        sumX += mx;
        sumY += my;
        if (st->haveInverse) {
            int32_t q = st->c0 + k;
            double mai = (double)t[k].Scale * st->sigma0 * triResultRoot(Qat(st, q, q));
            kfio_Fprintf(x.out, "%6d  %14.4E%14.4E%11.4f%11.4f\n", k + 1, ai, mai, mx, my);
        } else
            kfio_Fprintf(x.out, "%6d  %14.4E%25.4f%11.4f\n", k + 1, ai, mx, my);
    }
    double cx = h->MaxFilmX, cy = h->MaxFilmY;
    if (h->ReportUnits == 2)
        kfio_Fprintf(x.out, "   Total %11.1fMx%12.1fMy%11.4f%11.4f\n", cx * 1000.0, cy * 1000.0, sumX, sumY);
    else if (h->ReportUnits == 1)
        kfio_Fprintf(x.out, "   Total %11.2fMx%12.2fMy%11.4f%11.4f\n", fabs(A[1] * cx + A[2] * cy),
                     fabs(A[4] * cx + A[5] * cy), sumX, sumY);
    else
        kfio_Fprintf(x.out, "   Total %11.4fMx%12.4fMy%11.4f%11.4f\n", cx, cy, sumX, sumY);
}

void objectPointAccuracy(Ctx &x)
{
    TriangulationHeader *h = x.h;
    TriBundleState *st = x.st;
    if (!st->haveInverse) return;
    if (!(h->FullControlEnd < h->PointCount || h->GroundMode != 0)) return;
    kfio_Fprintf(x.out, "\n              The accuracy of object points\n");
    kfio_Fprintf(x.out, "  Point ID      mX          mY          mZ          mP   Overlap\n");
    const int32_t u = st->u, m = st->m;
    double sum[3] = {0, 0, 0};
    int32_t countXY = 0, countZ = 0;
    for (int32_t j = h->GroundMode != 0 ? 0 : h->FullControlEnd; j < h->PointCount; j++) {
        const TriPoint *pt = &x.data->Points[j];
        if (pt->State != POINT_ACTIVE) continue;
        double block[9], rhs[3], Qp[9];
        int32_t sel[3];
        int32_t nr = TriPointNormals(x.data, st, j, block, rhs, nullptr, nullptr, nullptr);
        int32_t cnt = TriPointInverse(x.data, j, block, sel, Qp);
        if (cnt <= 0) continue; /* fixed full control, or a singular block */
        /* Unknown of every coupling row: the border, then the rays' images. */
        const int32_t rows = m + nr * u;
        double var[3] = {0, 0, 0};
        for (int32_t ai = 0; ai < cnt; ai++) {
            int32_t a = sel[ai];
            /* g = column a of C * Qp over the rows */
            double vsum = Qp[a * 3 + a];
            for (int32_t r1 = 0; r1 < rows; r1++) {
                const double *C1 = st->coupling + (size_t)r1 * 3;
                double g1 = 0.0;
                for (int32_t bi = 0; bi < cnt; bi++) g1 += C1[sel[bi]] * Qp[sel[bi] * 3 + a];
                if (g1 == 0.0) continue;
                int32_t q1 = r1 < m ? st->c0 + r1 : st->rayImage[(r1 - m) / u] * u + (r1 - m) % u;
                for (int32_t r2 = 0; r2 < rows; r2++) {
                    const double *C2 = st->coupling + (size_t)r2 * 3;
                    double g2 = 0.0;
                    for (int32_t bi = 0; bi < cnt; bi++) g2 += C2[sel[bi]] * Qp[sel[bi] * 3 + a];
                    if (g2 == 0.0) continue;
                    int32_t q2 = r2 < m ? st->c0 + r2 : st->rayImage[(r2 - m) / u] * u + (r2 - m) % u;
                    vsum += g1 * Qat(st, q1, q2) * g2;
                }
            }
            var[a] = vsum;
        }
        double scale = st->H * st->sigma0;
        double mm[3] = {0, 0, 0};
        for (int32_t ai = 0; ai < cnt; ai++) mm[sel[ai]] = triResultRoot(var[sel[ai]]) * scale;
        double mp = triResultRoot(var[0] + var[1] + var[2]) * scale;
        triResultSwapAccuracies(h, mm);
        kfio_Fprintf(x.out, "%8d%12.4f", pt->PointId, mm[0]);
        kfio_Fprintf(x.out, "%12.4f%12.4f%12.4f%5d\n", mm[1], mm[2], mp,
                     x.data->Points[j + 1].FirstObservation - pt->FirstObservation);
        if (cnt >= 2) {
            sum[0] += mm[0];
            sum[1] += mm[1];
            countXY++;
        }
        if (cnt != 2) {
            sum[2] += mm[2];
            countZ++;
        }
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

extern "C" void TriBundleImageResidualsFill(TriangulationData *d, const TriBundleState *st)
{
    TriResultImageResidualsFill(d, d->AdditionalParameterTable, st->p, POINT_BLUNDER);
}

extern "C" void TriBundleReportWrite(TriangulationData *data, Kfio_Stream *report, TriBundleState *state,
                                     Kerr_ErrorReport **err)
{
    KERR_CLEAR(err);
    Ctx x = {data, data->Header, report, state};
    TriResultReport r = {};
    r.data = data;
    r.out = report;
    r.wording = &bundleWording;
    r.name = "SelfBundle";
    r.u = state->u;
    r.c = state->c;
    r.interiorFirst = state->c0 + state->p;
    r.H = state->H;
    r.S = state->S;
    r.sigma0 = state->sigma0;
    r.haveInverse = state->haveInverse;
    r.diagonal = diagonal;
    r.state = state;
    r.fixedControlOnly = 1;
    r.table = data->AdditionalParameterTable;
    r.p = state->p;
    r.excludedState = POINT_BLUNDER;

    TriResultExterior(&r);
    TriResultInterior(&r);
    additionalParameterSection(x);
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
