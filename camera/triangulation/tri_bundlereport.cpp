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
 * tri_resultsections.cpp; the additional parameters and the variances of
 * the object points (full cofactors through the border and the rays'
 * images) are this adjustment's own.
 */
#include "camera/triangulation/tri_bundle_internal.h"
#include "camera/triangulation/tri_apmodel.h"
#include "camera/triangulation/tri_resultsections.h"

#include <cmath>

namespace {

const TriResultWording bundleWording = {
    "\n\n                     The exterior orientation parameters",
    "         PHI      OMEGA     KAPPA\n",
    "\n\n            The accuracy of the exterior orientation parameters",
    "\n     The accuracy of the interior ",
    "\n      image ID      mf(mm)       mxo(mm)      myo(mm)\n",
    "\n              The coordinates of object points\n",
    "  Point ID         X               Y             Z      ",
    "              The total object points = %d\n",
    "\n              The accuracy of object points\n",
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

/* The values and accuracies of the additional parameters, with their
 * largest corrections in the report's image units. */
void additionalParameterSection(const TriResultReport *r)
{
    TriangulationHeader *h = r->data->Header;
    const TriBundleState *st = (const TriBundleState *)r->state;
    Kfio_Stream *out = r->out;
    const int32_t p = st->p;
    if (p <= 0) return;
    TriAdditionalParameter *t = r->data->AdditionalParameterTable;
    const double *A = r->data->Images[0].FilmAffine;
    kfio_Fprintf(out, "\n     The values and accuracy of the additional ");
    kfio_Fprintf(out, "parameters\n");
    kfio_Fprintf(out, "    No.         Ai            mAi");
    kfio_Fprintf(out, "         MaxX       MaxY\n");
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
            kfio_Fprintf(out, "%6d  %14.4E%14.4E%11.4f%11.4f\n", k + 1, ai, mai, mx, my);
        } else
            kfio_Fprintf(out, "%6d  %14.4E%25.4f%11.4f\n", k + 1, ai, mx, my);
    }
    double cx = h->MaxFilmX, cy = h->MaxFilmY;
    if (h->ReportUnits == 2)
        kfio_Fprintf(out, "   Total %11.1fMx%12.1fMy%11.4f%11.4f\n", cx * 1000.0, cy * 1000.0, sumX, sumY);
    else if (h->ReportUnits == 1)
        kfio_Fprintf(out, "   Total %11.2fMx%12.2fMy%11.4f%11.4f\n", fabs(A[1] * cx + A[2] * cy),
                     fabs(A[4] * cx + A[5] * cy), sumX, sumY);
    else
        kfio_Fprintf(out, "   Total %11.4fMx%12.4fMy%11.4f%11.4f\n", cx, cy, sumX, sumY);
}

/* The variances of point j's coordinates from the full inverse: the point's
 * own block inverse and its couplings through the border and the images of
 * its rays. */
int32_t pointVariances(const TriResultReport *r, int32_t j, int32_t sel[3], double var[3], double *total)
{
    TriBundleState *st = (TriBundleState *)r->state;
    const int32_t u = st->u, m = st->m;
    double block[9], rhs[3], Qp[9];
    int32_t nr = TriPointNormals(r->data, st, j, block, rhs, nullptr, nullptr, nullptr);
    int32_t cnt = TriPointInverse(r->data, j, block, sel, Qp);
    if (cnt <= 0) return cnt;
    /* Unknown of every coupling row: the border, then the rays' images. */
    const int32_t rows = m + nr * u;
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
    *total = var[0] + var[1] + var[2];
    return cnt;
}

} // namespace

extern "C" void TriBundleImageResidualsFill(TriangulationData *d, const TriBundleState *st)
{
    TriResultImageResidualsFill(d, d->AdditionalParameterTable, st->p, POINT_ACTIVE, POINT_UNUSABLE);
}

extern "C" void TriBundleExcludedResidualsFill(TriangulationData *d, const TriBundleState *st)
{
    TriResultImageResidualsFill(d, d->AdditionalParameterTable, st->p, POINT_BLUNDER, POINT_UNUSABLE);
}

extern "C" void TriBundleReportWrite(TriangulationData *data, Kfio_Stream *report, TriBundleState *state,
                                     Kerr_ErrorReport **err)
{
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
    r.variances = pointVariances;
    r.accuracyFirst = data->Header->GroundMode != 0 ? 0 : data->Header->FullControlEnd;
    r.meanOfEveryColumn = 0;
    r.fixedControlOnly = 1;
    r.table = data->AdditionalParameterTable;
    r.p = state->p;
    r.excludedState = POINT_BLUNDER;
    r.additionalParameters = additionalParameterSection;
    TriResultReportWrite(&r, err);
}
