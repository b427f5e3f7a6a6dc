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

/* The variances of point j's coordinates: found ahead when the adjustment
 * did (TriBundleState), else from the full inverse here. */
int32_t pointVariances(const TriResultReport *r, int32_t j, int32_t sel[3], double var[3], double *total)
{
    TriBundleState *st = (TriBundleState *)r->state;
    if (st->variancesReady && j >= st->variancesFirst) {
        const int8_t *chosen = st->varianceChosen + (size_t)j * 4;
        const double *v = st->variance + (size_t)j * 4;
        const int32_t cnt = chosen[0];
        for (int32_t k = 0; k < cnt; k++) {
            sel[k] = chosen[1 + k];
            var[sel[k]] = v[sel[k]];
        }
        if (cnt > 0) *total = v[3];
        return cnt;
    }
    return TriPointCoordinateVariances(r->data, st, r->data->AdditionalParameterTable, j, sel, var, total);
}

/* The adjustment's variances of every point the section lists, ahead. */
void variancesAhead(const TriResultReport *r)
{
    TriBundleState *st = (TriBundleState *)r->state;
    if (st->variancesFill) st->variancesFill(st->variancesContext, r->accuracyFirst);
}

} // namespace

extern "C" int32_t TriPointCoordinateVariances(const TriangulationData *data, TriBundleState *st,
                                               TriAdditionalParameter *table, int32_t j, int32_t sel[3], double var[3],
                                               double *total)
{
    const int32_t u = st->u, m = st->m;
    double block[9], rhs[3], Qp[9];
    int32_t nr = TriPointNormalsPart(data, st, j, block, rhs, nullptr, table, nullptr, nullptr, 0, 0, nullptr);
    int32_t cnt = TriPointInverse(data, j, block, sel, Qp);
    if (cnt <= 0) return cnt;
    /* Unknown of every coupling row: the border, then the rays' images;
     * g: column a of C * Qp over the rows. Rows past the buffer take their
     * g and unknown as they go, the same sums. */
    const int32_t rows = m + nr * u;
    const int32_t kept = rows < 256 ? rows : 256;
    double g[256];
    int32_t unknown[256];
    for (int32_t r1 = 0; r1 < kept; r1++)
        unknown[r1] = r1 < m ? st->c0 + r1 : st->rayImage[(r1 - m) / u] * u + (r1 - m) % u;
    for (int32_t ai = 0; ai < cnt; ai++) {
        int32_t a = sel[ai];
        auto gOf = [&](int32_t row) {
            const double *C1 = st->coupling + (size_t)row * 3;
            double s = 0.0;
            for (int32_t bi = 0; bi < cnt; bi++) s += C1[sel[bi]] * Qp[sel[bi] * 3 + a];
            return s;
        };
        auto unknownOf = [&](int32_t row) {
            return row < kept ? unknown[row] : row < m ? st->c0 + row : st->rayImage[(row - m) / u] * u + (row - m) % u;
        };
        for (int32_t r1 = 0; r1 < kept; r1++) g[r1] = gOf(r1);
        double vsum = Qp[a * 3 + a];
        for (int32_t r1 = 0; r1 < rows; r1++) {
            const double g1 = r1 < kept ? g[r1] : gOf(r1);
            if (g1 == 0.0) continue;
            const int32_t q1 = unknownOf(r1);
            for (int32_t r2 = 0; r2 < rows; r2++) {
                const double g2 = r2 < kept ? g[r2] : gOf(r2);
                if (g2 == 0.0) continue;
                vsum += g1 * Qat(st, q1, unknownOf(r2)) * g2;
            }
        }
        var[a] = vsum;
    }
    *total = var[0] + var[1] + var[2];
    return cnt;
}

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
    r.beforePointAccuracy = variancesAhead;
    r.variancesAhead = &state->variancesReady;
    r.text = state->text;
    r.textSlices = state->textSlices;
    r.textSliceBytes = state->textSliceBytes;
    r.textTables = state->textTables;
    TriResultReportWrite(&r, err);
}
