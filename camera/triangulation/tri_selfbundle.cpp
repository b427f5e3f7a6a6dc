/*
 * Self-calibrating bundle block adjustment: exterior orientation of every
 * image, optionally the interior orientation (common or per image) and the
 * additional parameters, and the object points, by iterating the linearised
 * collinearity equations. Object points are eliminated point by point into
 * the reduced normal equations of the image unknowns and a border of common
 * unknowns, which the band solvers (or the full host solver) solve; points
 * are then re-intersected.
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
#include "camera/triangulation/tri_bundle_internal.h"
#include "camera/triangulation/tri_rotation.h"
#include "host/hostcore/kmet.h"
#include "host/hostcore/kmsc.h"
#include "host/scriptui/koml_dialog.h"
#include "host/sensorlib/kpho_band.h"
#include "host/sensorlib/kpho_numeric.h"

#include <cmath>
#include <cstdio>
#include <cstring>

namespace {

enum SolverKind { SOLVER_FULL, SOLVER_BAND, SOLVER_BORDER };

inline double &NE(double *N, const int32_t *index, int32_t i, int32_t j)
{
    return i <= j ? N[index[i] + j] : N[index[j] + i];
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

/* Controlled coordinates of control entry j: [a0, a1). */
inline void controlledRange(const TriangulationHeader *h, int32_t j, int *a0, int *a1)
{
    *a0 = 0;
    *a1 = 3;
    if (j >= h->HorizontalControlEnd) *a0 = 2;
    else if (j >= h->FullControlEnd) *a1 = 2;
}

void setPointCoord(TriPoint *p, int a, double v)
{
    if (a == 0) p->X = v;
    else if (a == 1) p->Y = v;
    else p->Z = v;
}
double controlCoord(const TriControlPoint *c, int a) { return a == 0 ? c->X : a == 1 ? c->Y : c->Z; }

} // namespace

extern "C" void SelfBundle(TriangulationData *data, Kfio_Stream *report, Kerr_ErrorReport **err)
{
    KERR_CLEAR(err);
    TriangulationHeader *h = data->Header;
    TriImage *images = data->Images;
    TriPoint *points = data->Points;
    TriControlPoint *control = data->ControlPoints;
    const int32_t nImages = h->ImageCount;

    int32_t *index = nullptr;
    double *b = nullptr, *bcopy = nullptr, *N = nullptr, *coupling = nullptr;
    int32_t *rayImage = nullptr;
    TriBundleState st;
    memset(&st, 0, sizeof st);

    kfio_Fprintf(report, "\n\n      THE OUTPUT OF SELF-CALIBRATING BUNDLE BLOCK ADJUSTMENT");

    /* Set-up. */
    h->NotConverged = 1;
    const int32_t absInterior = h->InteriorMode < 0 ? -h->InteriorMode : h->InteriorMode;
    const int32_t u = absInterior == 2 ? 9 : 6;
    const int32_t c = absInterior == 1 ? 3 : 0;
    const int32_t k0 = h->ExteriorMode == 4 ? 7 : 0;
    const int32_t p = AdditionalParameterCount(h->ApModel);
    h->ApCount = p;
    const int32_t m = p + c;
    const int32_t c0 = nImages * u;
    const int64_t n64 = (int64_t)c0 + m;
    const int32_t n = (int32_t)n64;
    const double H = (double)h->ImageScale, S = (double)h->InverseFocal;
    if (c == 3 && nImages > 0) {
        for (int k = 6; k < 9; k++) {
            double sum = 0.0;
            for (int32_t i = 0; i < nImages; i++) sum += images[i].Parameters[k];
            double mean = sum / nImages;
            for (int32_t i = 0; i < nImages; i++) images[i].Parameters[k] = mean;
        }
    }

    /* Control. */
    const int32_t cc = h->FullControlEnd + h->HorizontalControlEnd + h->VerticalControlEnd - h->ControlCoordinates;
    if (cc < 7 && h->ExteriorMode == 0) {
        kfio_Fprintf(report, "\n      Error: the controls are not enough !");
        KERR_RAISE_AS("SelfBundle", err, 2, nullptr, "There is not enough control!");
        return;
    }

    /* Redundancy. */
    int64_t obsCount = 2 * (int64_t)h->ObservationCount - h->RemovedObservations;
    int64_t unknowns = n64 + 3 * (int64_t)h->PointCount - cc - h->PointUnknowns;
    if (h->GroundMode != 0) {
        for (int32_t j = 0; j < h->VerticalControlEnd; j++) {
            if (control[j].Class >= 0) continue;
            int add = j < h->FullControlEnd ? 3 : j < h->HorizontalControlEnd ? 2 : 1;
            obsCount += add;
            unknowns += add;
        }
    }
    if (h->ExteriorMode != 0)
        for (int32_t i = 0; i < nImages; i++)
            for (int a = 0; a < 6; a++)
                if (images[i].Sigmas[a] != 0.0f) obsCount++;
    if (h->InteriorMode == -1) obsCount += 3;
    if (h->InteriorMode < -1)
        for (int32_t i = 0; i < nImages; i++)
            for (int a = 6; a < 9; a++)
                if (images[i].Sigmas[a] != 0.0f) obsCount++;
    if (h->ApModel < 0) obsCount += p;
    /* A held exterior parameter (status 0) is no unknown: with weighted
     * exterior orientation its pseudo-observation balances it above; without,
     * it is taken out of the unknowns here. */
    if (h->ExteriorMode == 0)
        for (int32_t i = 0; i < nImages; i++)
            for (int a = 0; a < 6; a++)
                if (images[i].ParameterStatus[a] == 0 && i * u + a >= k0) obsCount++;
    const int64_t redundancy = obsCount - unknowns;
    if (redundancy < 1) {
        kfio_Fprintf(report, "\n      Error: the observations are not enough !");
        KERR_RAISE_AS("SelfBundle", err, 2, nullptr, "The number of observations is less than the number of unknowns!");
        return;
    }

    /* Storage. */
    if (m > 0) {
        kmsc_HeapFree(data->AdditionalParameterTable);
        data->AdditionalParameterTable = nullptr;
        TriAdditionalParameter *table = (TriAdditionalParameter *)kmsc_HeapMalloc((size_t)m * sizeof *table);
        if (!table) {
            KERR_RAISE_AS("SelfBundle", err, 2, nullptr, "Not enough memory for additional parameters!");
            return;
        }
        memset(table, 0, (size_t)m * sizeof *table);
        if (p > 0) AdditionalParametersInit(table, S, p);
        data->AdditionalParameterTable = table;
    }
    TriAdditionalParameter *table = data->AdditionalParameterTable;

    /* Rays per point, from the table itself so that the coupling rows always
     * fit whatever MaxRays says. */
    int32_t maxRays = h->MaxRays > 0 ? h->MaxRays : 0;
    for (int32_t j = 0; j < h->PointCount; j++) {
        int32_t r = points[j + 1].FirstObservation - points[j].FirstObservation;
        if (r > maxRays) maxRays = r;
    }
    if (maxRays < 1) maxRays = 1;

    {
        /* The packed matrix must be addressable through a 32-bit row index. */
        bool fits = n64 > 0 && n64 * (n64 + 1) / 2 < (int64_t)INT32_MAX;
        size_t nn = fits ? (size_t)(n64 * (n64 + 1) / 2) : 0;
        if (fits) {
            index = (int32_t *)kmsc_HeapMalloc((size_t)n * sizeof *index);
            b = index ? (double *)kmsc_HeapMalloc((size_t)n * sizeof *b) : nullptr;
            bcopy = b ? (double *)kmsc_HeapMalloc((size_t)n * sizeof *bcopy) : nullptr;
            N = bcopy ? (double *)kmsc_HeapMalloc(nn * sizeof *N) : nullptr;
            coupling = N ? (double *)kmsc_HeapMalloc(((size_t)u * maxRays + m) * 3 * sizeof *coupling) : nullptr;
            rayImage = coupling ? (int32_t *)kmsc_HeapMalloc((size_t)maxRays * sizeof *rayImage) : nullptr;
        }
        if (!rayImage) {
            KERR_RAISE_AS("SelfBundle", err, 2, nullptr, "Not enough memory for SelfBundle !");
            goto done;
        }
        BandRowIndexFill(index, n);
        memset(b, 0, (size_t)n * sizeof *b);
        memset(bcopy, 0, (size_t)n * sizeof *bcopy);
    }
    st.u = u;
    st.c = c;
    st.p = p;
    st.m = m;
    st.n = n;
    st.c0 = c0;
    st.k0 = k0;
    st.H = H;
    st.S = S;
    st.index = index;
    st.coupling = coupling;
    st.rayImage = rayImage;
    st.maxRays = maxRays;

    {
        const size_t nn = (size_t)n64 * (size_t)(n64 + 1) / 2;
        const int32_t bw = h->BandWidth == nImages ? 0 : h->BandWidth * u;
        SolverKind solver = SOLVER_FULL;
        bool singular = false;
        double prevSigma = 0.0;
        int32_t iteration = 1;

        /* Start. */
        rotateAll(data);
        if (h->Meter) {
            Kerr_ErrorReport *local = nullptr;
            meterShow(h->Meter, "Normal triangulation, iteration begins ...", &local);
            kerr_DeleteErrorReportEx(&local);
        }

        for (;;) {
            /* Normal equations. */
            memset(b, 0, (size_t)n * sizeof *b);
            memset(N, 0, nn * sizeof *N);
            double omega = 0.0;
            for (int32_t j = 0; j < h->PointCount && !singular; j++) {
                if (points[j].State != POINT_ACTIVE) continue;
                double block[9], bp[3];
                /* Rays into the image blocks and border; the point's own block,
                 * coupling rows and misclosures. */
                const int32_t nr = TriPointNormals(data, &st, j, block, bp, &omega, N, b);
                int32_t sel[3];
                double Q[9];
                const int32_t cnt = TriPointInverse(data, j, block, sel, Q);
                if (cnt < 0) {
                    singular = true;
                    break;
                }
                if (cnt == 0) continue;
                /* Eliminate the point. */
                double tb[3];
                couplingTimesQ(bp, Q, sel, cnt, tb);
                omega -= dot3(tb, bp);
                for (int32_t r = 0; r < nr; r++) {
                    const int32_t ir = rayImage[r];
                    const double *Cr = coupling + (size_t)(m + r * u) * 3;
                    for (int32_t a = 0; a < u; a++) {
                        double t[3];
                        couplingTimesQ(Cr + a * 3, Q, sel, cnt, t);
                        const int32_t ua = ir * u + a;
                        for (int32_t bb = a; bb < u; bb++) N[index[ua] + ir * u + bb] -= dot3(t, Cr + bb * 3);
                        for (int32_t r2 = r + 1; r2 < nr; r2++) {
                            const int32_t ir2 = rayImage[r2];
                            const double *C2 = coupling + (size_t)(m + r2 * u) * 3;
                            for (int32_t bb = 0; bb < u; bb++)
                                NE(N, index, ua, ir2 * u + bb) -= dot3(t, C2 + bb * 3);
                        }
                        for (int32_t k = 0; k < m; k++) N[index[ua] + c0 + k] -= dot3(t, coupling + k * 3);
                        b[ua] -= dot3(t, bp);
                    }
                }
                for (int32_t k = 0; k < m; k++) {
                    double t[3];
                    couplingTimesQ(coupling + k * 3, Q, sel, cnt, t);
                    for (int32_t l = k; l < m; l++) N[index[c0 + k] + c0 + l] -= dot3(t, coupling + l * 3);
                    b[c0 + k] -= dot3(t, bp);
                }
            }
            if (singular) {
                h->NotConverged = 1;
                break;
            }

            /* Pseudo-observations of parameters. */
            if (h->ApModel < 0)
                for (int32_t k = 0; k < p; k++) {
                    double w = table[k].Weight, v = table[k].Value;
                    b[c0 + k] -= w * v;
                    N[index[c0 + k] + c0 + k] += w;
                    omega += w * v * v;
                }
            if (h->InteriorMode < 0) {
                if (c == 3) {
                    for (int k = 0; k < 3; k++) {
                        double w = images[0].Sigmas[6 + k];
                        double e = images[0].Observed[6 + k] - images[0].Parameters[6 + k];
                        int32_t q = c0 + p + k;
                        b[q] += w * e;
                        N[index[q] + q] += w;
                        omega += w * e * e;
                    }
                } else if (u == 9) {
                    for (int32_t i = 0; i < nImages; i++)
                        for (int k = 0; k < 3; k++) {
                            double w = images[i].Sigmas[6 + k];
                            double e = images[i].Observed[6 + k] - images[i].Parameters[6 + k];
                            int32_t q = i * u + 6 + k;
                            b[q] += w * e;
                            N[index[q] + q] += w;
                            omega += w * e * e;
                        }
                }
            }
            if (h->ExteriorMode != 0)
                for (int32_t i = 0; i < nImages; i++)
                    for (int a = 0; a < 6; a++) {
                        double w = images[i].Sigmas[a];
                        double e = images[i].Observed[a] - images[i].Parameters[a];
                        double sc = a < 3 ? H : S;
                        int32_t q = i * u + a;
                        b[q] += sc * w * e;
                        N[index[q] + q] += w * sc * sc;
                        omega += w * e * e;
                    }

            /* Held exterior parameters keep their values: their unknowns are
             * taken out of the system (unit diagonal, no coupling, no
             * right-hand side), so that the others are solved with them held
             * instead of beside a correction that would then be dropped. */
            for (int32_t i = 0; i < nImages; i++)
                for (int a = 0; a < 6; a++) {
                    const int32_t q = i * u + a;
                    if (images[i].ParameterStatus[a] != 0 || q < k0) continue;
                    for (int32_t r = k0; r < q; r++) N[index[r] + q] = 0.0;
                    for (int32_t l = q + 1; l < n; l++) N[index[q] + l] = 0.0;
                    N[index[q] + q] = 1.0;
                    b[q] = 0.0;
                }

            /* Solution. */
            if (h->PseudoFreeAxis != 0 && k0 == 7 && n > 7) {
                /* Unknown 7 stands for the Xs of image 1. */
                for (int32_t j = 8; j < n; j++) N[index[7] + j] = N[index[6] + j];
                N[index[7] + 7] = N[index[6] + 6];
                b[7] = b[6];
            }
            for (int32_t k = k0; k < n; k++) bcopy[k] = b[k];
            int32_t rc;
            if (bw == 0) {
                solver = SOLVER_FULL;
                rc = kpho_Resolve1D(N, index, k0, n);
                if (rc == 0) rc = kpho_Solution1D(N, index, k0, n, b);
            } else if (m == 0) {
                solver = SOLVER_BAND;
                rc = Resolve1DBand(N, index, bw, k0, n);
                if (rc == 0) rc = Solution1DBand(N, index, bw, k0, n, b);
            } else {
                solver = SOLVER_BORDER;
                rc = Resolve1DBandBorder(N, index, bw, m, k0, n);
                if (rc == 2) {
                    /* The band of the first solved row reaches into the
                     * border (a pseudo-free datum with a band of all images
                     * but one): the bordered solver cannot take it, the full
                     * one can, on the same storage. */
                    solver = SOLVER_FULL;
                    rc = kpho_Resolve1D(N, index, k0, n);
                    if (rc == 0) rc = kpho_Solution1D(N, index, k0, n, b);
                } else if (rc == 0)
                    rc = Solution1DBandBorder(N, index, bw, m, k0, n, b);
            }
            if (rc != 0) {
                singular = true;
                h->NotConverged = 1;
                break;
            }

            /* Standard error. */
            for (int32_t k = k0; k < n; k++) omega -= b[k] * bcopy[k];
            double sigma = omega > 0.0 ? sqrt(omega / (double)redundancy) : -sqrt(fabs(omega) / (double)redundancy);
            st.sigma0 = sigma;
            double shown = sigma;
            if (h->ReportUnits == 1) shown = sigma / (double)h->PixelSize;
            else if (h->ReportUnits == 2) shown = sigma * 1000.0;
            kfio_Fprintf(report, "\n\n      the no. of iteration =%d", iteration);
            kfio_Fprintf(report, "    the standard error =%8.4f", shown);
            h->StandardError = (float)shown;
            if (h->PseudoFreeAxis != 0 && k0 == 7 && n > 7) b[6] = b[7];

            /* Corrections. */
            for (int32_t i = 0; i < nImages; i++) {
                TriImage *img = &images[i];
                for (int a = 0; a < 3; a++)
                    if (img->ParameterStatus[a] != 0) img->Parameters[a] += H * b[i * u + a];
                for (int a = 3; a < 6; a++)
                    if (img->ParameterStatus[a] != 0) img->Parameters[a] += S * b[i * u + a];
                if (u == 9)
                    for (int a = 6; a < 9; a++) img->Parameters[a] += b[i * u + a];
            }
            for (int32_t k = 0; k < p; k++) table[k].Value += b[c0 + k];
            if (c == 3)
                for (int32_t i = 0; i < nImages; i++)
                    for (int a = 0; a < 3; a++) images[i].Parameters[6 + a] += b[c0 + p + a];
            rotateAll(data);

            /* Re-intersection of the object points. */
            double maxCorrection = 0.0;
            for (int32_t j = 0; j < h->PointCount; j++) {
                TriPoint *pt = &points[j];
                if (pt->State != POINT_ACTIVE && pt->State != POINT_CHECK) continue;
                const int32_t rays = points[j + 1].FirstObservation - pt->FirstObservation;
                const bool fixedControl = j < h->VerticalControlEnd && control[j].Class > 0;
                if (fixedControl && (nImages == 1 || rays < 2)) continue;
                double A[9] = {0}, rhs[3] = {0};
                const double P[3] = {pt->X, pt->Y, pt->Z};
                for (int32_t o = pt->FirstObservation; o < points[j + 1].FirstObservation; o++) {
                    const TriObservation *ob = &data->Observations[o];
                    if (ob->Target < 0) continue;
                    const double wx = ob->SigmaX, wy = ob->SigmaY;
                    TriRay ray;
                    TriRayLinearise(h, &images[ob->Target], P, ob->X, ob->Y, table, p, c, &ray);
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
            kfio_Fprintf(report, "\n      the maximal correction of the object points =");
            kfio_Fprintf(report, "%10.5f", maxCorrection);

            /* Progress and abort. */
            if (h->Meter) {
                Kerr_ErrorReport *local = nullptr;
                char text[128];
                snprintf(text, sizeof text, "Normal triangulation,  iteration %d,  maximal correction %f", iteration,
                         maxCorrection);
                meterShow(h->Meter, text, &local);
                int32_t cancel = 0;
                if (!local) cancel = kmet_MeterCancelQuery(h->Meter, &local);
                if (cancel || local) {
                    kerr_DeleteErrorReportEx(&local);
                    int32_t yes = koml_DialogYesNo(nullptr, "Do you really want to abort ?", &local);
                    kerr_DeleteErrorReportEx(&local);
                    if (yes == 1) goto done; /* no report, no error, NotConverged stays 1 */
                    kmet_MeterCancelReset(h->Meter, &local);
                    kerr_DeleteErrorReportEx(&local);
                }
            }

            /* Convergence. */
            double rel;
            if (iteration == 1) rel = 2.0 * (double)h->RelativeChangeLimit;
            else if (prevSigma == 0.0) rel = 0.0;
            else rel = (fabs(sigma) - fabs(prevSigma)) / prevSigma;
            prevSigma = sigma;
            bool converged;
            if (nImages == 1) {
                converged = h->GroundMode == 0 ? fabs(rel) < (double)h->RelativeChangeLimit
                                               : maxCorrection < (double)h->ConvergenceLimit;
            } else
                converged = maxCorrection < (double)h->ConvergenceLimit && iteration >= 2;
            if (converged) {
                h->NotConverged = 0;
                break;
            }
            if (iteration > h->MaxIterations) {
                if (fabs(rel) < (double)h->RelativeChangeLimit) h->NotConverged = 0;
                else {
                    kfio_Fprintf(report, "\n\n      Warning:  The iteration is not converged!");
                    h->NotConverged = 1;
                }
                break;
            }
            iteration++;
            for (int32_t j = 0; j < h->VerticalControlEnd; j++) {
                if (control[j].Class <= 0) continue;
                int a0, a1;
                controlledRange(h, j, &a0, &a1);
                for (int a = a0; a < a1; a++) setPointCoord(&points[j], a, controlCoord(&control[j], a));
            }
        }

        /* Accuracy: the inverse from the last factor. */
        st.haveInverse = 0;
        if (h->ComputeAccuracy != 0 && !singular) {
            int32_t rc;
            if (solver == SOLVER_FULL) rc = kpho_Inverld1D(N, index, k0, n);
            else if (solver == SOLVER_BAND) rc = Inverld1DBand(N, index, bw, k0, n);
            else rc = Inverld1DBandBorder(N, index, bw, m, k0, n);
            if (rc == 0) {
                if (h->ExteriorMode == 4) {
                    for (int32_t i = 0; i < k0 && i < n; i++)
                        for (int32_t j = i; j < n; j++) N[index[i] + j] = 0.0;
                    if (h->PseudoFreeAxis != 0 && n > 7) {
                        for (int32_t j = 8; j < n; j++) {
                            N[index[6] + j] = N[index[7] + j];
                            N[index[7] + j] = 0.0;
                        }
                        N[index[6] + 6] = N[index[7] + 7];
                        N[index[7] + 7] = 0.0;
                    }
                }
                /* held parameters carry no variance */
                for (int32_t i = 0; i < nImages; i++)
                    for (int a = 0; a < 6; a++) {
                        const int32_t q = i * u + a;
                        if (images[i].ParameterStatus[a] == 0 && q >= k0 &&
                            !(h->PseudoFreeAxis != 0 && k0 == 7 && (q == 6 || q == 7)))
                            N[index[q] + q] = 0.0;
                    }
                st.haveInverse = 1;
            }
        }
        st.Q = N;
        {
            Kerr_ErrorReport *local = nullptr;
            TriBundleReportWrite(data, report, &st, &local);
            /* The report writer raises under this function's name. */
            if (local) {
                if (err) *err = local;
                else kerr_DeleteErrorReportEx(&local);
            }
        }
    }

done:
    kmsc_HeapFree(rayImage);
    kmsc_HeapFree(coupling);
    kmsc_HeapFree(N);
    kmsc_HeapFree(bcopy);
    kmsc_HeapFree(b);
    kmsc_HeapFree(index);
}
