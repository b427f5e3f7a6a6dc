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
 * Ground output is the internal value plus the control centroid, printed in
 * the block's axes (X, -Z, Y) for Y/Z-exchanged blocks, accuracies (X, Z, Y).
 * The fast check writes a few headings in its own wording.
 */
#include "camera/triangulation/tri_bundle_internal.h"
#include "camera/triangulation/tri_robust_internal.h"
#include "host/sensorlib/kpho_numeric.h"

#include <cmath>
#include <cstring>

namespace {

struct Ctx {
    TriangulationData *data;
    TriangulationHeader *h;
    Kfio_Stream *out;
    TriRobustState *st;
};

double root(double q) { return q >= 0.0 ? sqrt(q) : -sqrt(fabs(q)); }

double Qat(const TriRobustState *st, int32_t i, int32_t j)
{
    if (i > j) {
        int32_t t = i;
        i = j;
        j = t;
    }
    return st->N[st->index[i] + j];
}

double toUnit(const TriangulationHeader *h, double radians)
{
    Kerr_ErrorReport *local = nullptr;
    double v = kpho_rad2input(radians, h->AngularUnits, &local);
    kerr_DeleteErrorReportEx(&local);
    return v;
}

/* Ground coordinates and residuals in the block's axes. */
void swapCoordinates(const TriangulationHeader *h, double v[3])
{
    if (!h->SwapYZ) return;
    double y = v[1];
    v[1] = -v[2];
    v[2] = y;
}
void swapAccuracies(const TriangulationHeader *h, double v[3])
{
    if (!h->SwapYZ) return;
    double y = v[1];
    v[1] = v[2];
    v[2] = y;
}

int32_t imageOf(int32_t target) { return target >= 0 ? target : -target - 1; }

void angleHeads(Ctx &x, const char *left, const char *omegaFirst, const char *phiFirst)
{
    kfio_Fprintf(x.out, "%s", left);
    kfio_Fprintf(x.out, "%s", x.h->AngleCode == 2 ? omegaFirst : phiFirst);
}

void exteriorSections(Ctx &x)
{
    TriangulationHeader *h = x.h;
    TriImage *images = x.data->Images;
    const TriRobustState *st = x.st;
    kfio_Fprintf(x.out, "\n\n                      The exterior orientation parameters");
    angleHeads(x, "\n image ID       Xs            Ys           Zs", "        OMEGA      PHI      KAPPA\n",
               st->fast ? "          PHI     OMEGA     KAPPA\n" : "         PHI      OMEGA     KAPPA\n");
    for (int32_t i = 0; i < h->ImageCount; i++) {
        const TriImage *img = &images[i];
        double g[3] = {img->Parameters[0] + h->ControlCentroid[0], img->Parameters[1] + h->ControlCentroid[1],
                       img->Parameters[2] + h->ControlCentroid[2]};
        swapCoordinates(h, g);
        double a0 = img->Parameters[3];
        if (h->AngleCode == 1) a0 = -a0;
        kfio_Fprintf(x.out, "%8d%14.4f%14.4f%13.4f", img->Id, g[0], g[1], g[2]);
        kfio_Fprintf(x.out, "%10.4f%10.4f%10.4f\n", toUnit(h, a0), toUnit(h, img->Parameters[4]),
                     toUnit(h, img->Parameters[5]));
    }

    if (h->ExteriorMode == 1 || h->ExteriorMode == 2) {
        kfio_Fprintf(x.out, "\n\n               The residuals of exterior orientation parameters");
        angleHeads(x, "\n image ID       rXs           rYs          rZs", "       rOMEGA     rPHI     rKAPPA\n",
                   "        rPHI     rOMEGA    rKAPPA\n");
        for (int32_t i = 0; i < h->ImageCount; i++) {
            const TriImage *img = &images[i];
            double r[3] = {img->Parameters[0] - img->Observed[0], img->Parameters[1] - img->Observed[1],
                           img->Parameters[2] - img->Observed[2]};
            swapCoordinates(h, r);
            double a0 = img->Parameters[3] - img->Observed[3];
            if (h->AngleCode == 1) a0 = -a0;
            kfio_Fprintf(x.out, "%8d%13.4f%14.4f%13.4f", img->Id, r[0], r[1], r[2]);
            kfio_Fprintf(x.out, "%11.4f%10.4f%10.4f\n", toUnit(h, a0),
                         toUnit(h, img->Parameters[4] - img->Observed[4]),
                         toUnit(h, img->Parameters[5] - img->Observed[5]));
        }
    }

    if (st->haveInverse && h->ExteriorMode != 3) {
        kfio_Fprintf(x.out, st->fast ? "\n\n               the accuracy of the orientation parameters"
                                     : "\n\n               The accuracy of the exterior orientation parameters");
        angleHeads(x, "\n image ID      mXs         mYs         mZs", "       mOMEGA      mPHI      mKAPPA\n",
                   "        mPHI      mOMEGA     mKAPPA\n");
        for (int32_t i = 0; i < h->ImageCount; i++) {
            const TriImage *img = &images[i];
            double acc[6];
            for (int k = 0; k < 6; k++) {
                int32_t q = i * st->u + k;
                acc[k] = img->ParameterStatus[k] == 0 ? 0.0 : root(Qat(st, q, q));
            }
            double pos[3] = {acc[0] * st->H * st->sigma0, acc[1] * st->H * st->sigma0, acc[2] * st->H * st->sigma0};
            swapAccuracies(h, pos);
            kfio_Fprintf(x.out, "%8d%12.4f%12.4f%12.4f", img->Id, pos[0], pos[1], pos[2]);
            kfio_Fprintf(x.out, "%11.4f%11.4f%11.4f\n", toUnit(h, st->S * st->sigma0 * acc[3]),
                         toUnit(h, st->S * st->sigma0 * acc[4]), toUnit(h, st->S * st->sigma0 * acc[5]));
        }
    }
}

void interiorSections(Ctx &x)
{
    TriangulationHeader *h = x.h;
    const TriRobustState *st = x.st;
    kfio_Fprintf(x.out, "\n       The interior orientation parameters");
    kfio_Fprintf(x.out, " of photos");
    kfio_Fprintf(x.out, "\n       image ID     f(mm)        xo(mm)       yo(mm)\n");
    for (int32_t i = 0; i < h->ImageCount; i++) {
        const TriImage *img = &x.data->Images[i];
        kfio_Fprintf(x.out, "%13d%13.4f%13.4f%13.4f\n", img->Id, img->Parameters[6], img->Parameters[7],
                     img->Parameters[8]);
    }
    if (st->haveInverse && (st->c == 3 || st->u == 9)) {
        kfio_Fprintf(x.out, st->fast ? "\n     the accuracy of the interior " : "\n     The accuracy of the interior ");
        kfio_Fprintf(x.out, "orientation parameters");
        kfio_Fprintf(x.out, st->fast ? "\n      image ID      mf(mm)        mxo(mm)         myo(mm)\n"
                                     : "\n      image ID      mf(mm)        mxo(mm)       myo(mm)\n");
        if (st->u == 9) {
            for (int32_t i = 0; i < h->ImageCount; i++) {
                kfio_Fprintf(x.out, "%13d", x.data->Images[i].Id);
                for (int k = 6; k < 9; k++) {
                    int32_t q = i * st->u + k;
                    kfio_Fprintf(x.out, "%13.4f", root(Qat(st, q, q)) * st->sigma0);
                }
                kfio_Fprintf(x.out, "\n");
            }
        } else {
            kfio_Fprintf(x.out, "          all");
            for (int k = 0; k < 3; k++) {
                int32_t q = st->c0 + k;
                kfio_Fprintf(x.out, "%13.4f", root(Qat(st, q, q)) * st->sigma0);
            }
            kfio_Fprintf(x.out, "\n");
        }
    }
}

/* Residual rows of control (check == false) or check points, with their
 * means and root mean squares. */
void groundResiduals(Ctx &x, bool check)
{
    TriangulationHeader *h = x.h;
    const TriPoint *points = x.data->Points;
    const TriControlPoint *control = x.data->ControlPoints;
    const int32_t from = check ? h->VerticalControlEnd : 0;
    const int32_t to = check ? h->ControlEntryCount : h->VerticalControlEnd;
    if (from >= to) return;
    kfio_Fprintf(x.out, check ? "\n       The residuals of the check points\n" : "\n      The residuals of the control points\n");
    kfio_Fprintf(x.out, "  Point ID      rX          rY          rZ\n");
    double sum[3] = {0, 0, 0}, sq[3] = {0, 0, 0};
    int32_t cnt[3] = {0, 0, 0};
    int32_t listed = 0;
    for (int32_t j = from; j < to; j++) {
        const TriPoint *pt = &points[j];
        if (check ? (pt->State != POINT_ACTIVE && pt->State != POINT_CHECK) : pt->State != POINT_ACTIVE) continue;
        double r[3];
        for (int a = 0; a < 3; a++) r[a] = pointCoord(pt, a) - controlCoord(&control[j], a);
        int kind; /* 3 full, 2 horizontal, 1 vertical */
        if (check) {
            int cl = control[j].Class < 0 ? -control[j].Class : control[j].Class;
            kind = cl == 1 ? 1 : cl == 2 ? 2 : 3;
        } else
            kind = j < h->FullControlEnd ? 3 : j < h->HorizontalControlEnd ? 2 : 1;
        if (kind == 3) {
            double v[3] = {r[0], r[1], r[2]};
            swapCoordinates(h, v);
            kfio_Fprintf(x.out, "%8d%12.4f%12.4f%12.4f\n", pt->PointId, v[0], v[1], v[2]);
        } else if (kind == 2) {
            kfio_Fprintf(x.out, h->SwapYZ ? "%8d%12.4f%24.4f\n" : "%8d%12.4f%12.4f\n", pt->PointId, r[0], r[1]);
        } else {
            if (h->SwapYZ) kfio_Fprintf(x.out, "%8d%24.4f\n", pt->PointId, -r[2]);
            else kfio_Fprintf(x.out, "%8d%36.4f\n", pt->PointId, r[2]);
        }
        listed++;
        if (kind >= 2)
            for (int a = 0; a < 2; a++) {
                sum[a] += r[a];
                sq[a] += r[a] * r[a];
                cnt[a]++;
            }
        if (kind != 2) {
            sum[2] += r[2];
            sq[2] += r[2] * r[2];
            cnt[2]++;
        }
    }
    if (check && listed == 0) return;
    double mean[3], rms[3];
    for (int a = 0; a < 3; a++) {
        mean[a] = cnt[a] ? sum[a] / cnt[a] : 0.0;
        rms[a] = cnt[a] ? sqrt(sq[a] / cnt[a]) : 0.0;
    }
    swapCoordinates(h, mean);
    swapAccuracies(h, rms);
    kfio_Fprintf(x.out, "\n                aX          aY          aZ\n");
    kfio_Fprintf(x.out, "%20.4f%12.4f%12.4f\n", mean[0], mean[1], mean[2]);
    kfio_Fprintf(x.out, "                mX          mY          mZ\n");
    kfio_Fprintf(x.out, "%20.4f%12.4f%12.4f\n", rms[0], rms[1], rms[2]);
}

/* Every control point's adjusted coordinates into its Sigmas and its given
 * ones into the point table for the listing; undone at the end. */
void exchangeControl(Ctx &x, bool undo)
{
    TriangulationHeader *h = x.h;
    for (int32_t j = 0; j < h->VerticalControlEnd; j++) {
        TriControlPoint *cp = &x.data->ControlPoints[j];
        TriPoint *pt = &x.data->Points[j];
        int a0, a1;
        controlledRange(h, j, &a0, &a1);
        for (int a = a0; a < a1; a++) {
            if (undo) setPointCoord(pt, a, cp->Sigmas[a]);
            else {
                cp->Sigmas[a] = pointCoord(pt, a);
                setPointCoord(pt, a, controlCoord(cp, a));
            }
        }
    }
}

void objectPoints(Ctx &x)
{
    TriangulationHeader *h = x.h;
    const TriPoint *points = x.data->Points;
    kfio_Fprintf(x.out, x.st->fast ? "\n              The coordinates of object points\n"
                                   : "\n              the coordinates of object points\n");
    kfio_Fprintf(x.out, x.st->fast ? "  Point ID         X               Y             Z      "
                                   : "  Point ID          X               Y             Z      ");
    kfio_Fprintf(x.out, "Overlap\n");
    for (int32_t j = 0; j < h->PointCount; j++) {
        const TriPoint *pt = &points[j];
        double g[3] = {pt->X + h->ControlCentroid[0], pt->Y + h->ControlCentroid[1], pt->Z + h->ControlCentroid[2]};
        swapCoordinates(h, g);
        kfio_Fprintf(x.out, "%8d%16.4f%16.4f%14.4f%6d\n", pt->PointId, g[0], g[1], g[2],
                     points[j + 1].FirstObservation - pt->FirstObservation);
    }
    kfio_Fprintf(x.out, x.st->fast ? "              the total object points = %d\n" : "              The total object points = %d\n",
                 h->PointCount);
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
            mm[a] = root(Qpp[a * 3 + a]) * scale;
            trace += Qpp[a * 3 + a];
        }
        const double mp = root(trace) * scale;
        swapAccuracies(h, mm);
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

void imageResiduals(Ctx &x)
{
    TriangulationHeader *h = x.h;
    TriangulationData *d = x.data;
    TriRobustState *st = x.st;
    kfio_Fprintf(x.out, "\n        the residuals of image points");
    for (int32_t j = 0; j < h->PointCount; j++) {
        const TriPoint *pt = &d->Points[j];
        if (pt->State == POINT_UNUSABLE) continue;
        kfio_Fprintf(x.out, "\n\n    Point   Image       Vx          Vy");
        const double P[3] = {pt->X, pt->Y, pt->Z};
        for (int32_t o = pt->FirstObservation; o < d->Points[j + 1].FirstObservation; o++) {
            TriObservation *ob = &d->Observations[o];
            const TriImage *img = &d->Images[imageOf(ob->Target)];
            TriRay ray;
            TriRayLinearise(h, img, P, ob->X, ob->Y, st->common, 0, 0, &ray);
            double ex = ray.lx, ey = ray.ly;
            const double *A = img->FilmAffine;
            double px = A[1] * ex + A[2] * ey, py = A[4] * ex + A[5] * ey;
            ob->SigmaX = (float)-px;
            ob->SigmaY = (float)-py;
            if (h->ReportUnits == 1)
                kfio_Fprintf(x.out, "\n%8d%8d%12.3f%12.3f", pt->PointId, img->Id, -px, -py);
            else if (h->ReportUnits == 2)
                kfio_Fprintf(x.out, "\n%8d%8d%12.2f%12.2f", pt->PointId, img->Id, -ex * 1000.0, -ey * 1000.0);
            else
                kfio_Fprintf(x.out, "\n%8d%8d%12.4f%12.4f", pt->PointId, img->Id, -ex, -ey);
        }
    }
}

/* Per-image residuals of the control (check == false) or check points.
 * Returns false after a failed affine inversion (report raised). */
bool imageResidualsOfControl(Ctx &x, bool check, Kerr_ErrorReport **err)
{
    TriangulationHeader *h = x.h;
    TriangulationData *d = x.data;
    const int32_t from = check ? h->VerticalControlEnd : 0;
    const int32_t to = check ? h->ControlEntryCount : h->VerticalControlEnd;
    if (from >= to) return true;
    kfio_Fprintf(x.out, check ? "\n\n    The image residuals of the check points\n"
                              : "\n\n\n    The image residuals of the control points\n");
    for (int32_t i = 0; i < h->ImageCount; i++) {
        const TriImage *img = &d->Images[i];
        kfio_Fprintf(x.out, "\n                The image ID = %d", img->Id);
        kfio_Fprintf(x.out, "\n         Point ID       Vx          Vy");
        double inv[6];
        memcpy(inv, img->FilmAffine, sizeof inv);
        if (kpho_ReverseAffine(inv) != 0) {
            KERR_RAISE_AS(x.st->name, err, 2, nullptr, "Divided by zero with affine transformation");
            return false;
        }
        int32_t listed = 0;
        double sx = 0.0, sy = 0.0;
        for (int32_t j = from; j < to; j++) {
            const TriPoint *pt = &d->Points[j];
            if (pt->State >= POINT_BLUNDER) continue;
            const TriObservation *ob = nullptr;
            for (int32_t o = pt->FirstObservation; o < d->Points[j + 1].FirstObservation; o++)
                if (imageOf(d->Observations[o].Target) == i) {
                    ob = &d->Observations[o];
                    break;
                }
            if (!ob) continue;
            double vx = ob->SigmaX, vy = ob->SigmaY;
            if (h->ReportUnits == 1) {
                kfio_Fprintf(x.out, "\n%16d%12.3f%12.3f", pt->PointId, vx, vy);
            } else {
                double mx = inv[1] * vx + inv[2] * vy, my = inv[4] * vx + inv[5] * vy;
                if (h->ReportUnits == 2) {
                    vx = mx * 1000.0;
                    vy = my * 1000.0;
                    kfio_Fprintf(x.out, "\n%16d%12.2f%12.2f", pt->PointId, vx, vy);
                } else {
                    vx = mx;
                    vy = my;
                    kfio_Fprintf(x.out, "\n%16d%12.4f%12.4f", pt->PointId, vx, vy);
                }
            }
            sx += vx * vx;
            sy += vy * vy;
            listed++;
        }
        if (listed == 0) {
            kfio_Fprintf(x.out, check ? "\n    There are no check points on this image." : "\n       There are no GCPs on this image.");
            continue;
        }
        double mx = sqrt(sx / listed), my = sqrt(sy / listed);
        if (h->ReportUnits == 1) kfio_Fprintf(x.out, "\n      RMSE of %d points: mx=%.3f, my=%.3f\n", listed, mx, my);
        else if (h->ReportUnits == 2) kfio_Fprintf(x.out, "\n      RMSE of %d points: mx=%.2f, my=%.2f\n", listed, mx, my);
        else kfio_Fprintf(x.out, "\n      RMSE of %d points: mx=%.4f, my=%.4f\n", listed, mx, my);
    }
    return true;
}

} // namespace

extern "C" void TriRobustImageResidualsFill(TriangulationData *d, TriRobustState *st)
{
    TriangulationHeader *h = d->Header;
    for (int32_t j = 0; j < h->PointCount; j++) {
        const TriPoint *pt = &d->Points[j];
        if (pt->State == POINT_UNUSABLE) continue;
        const double P[3] = {pt->X, pt->Y, pt->Z};
        for (int32_t o = pt->FirstObservation; o < d->Points[j + 1].FirstObservation; o++) {
            TriObservation *ob = &d->Observations[o];
            const TriImage *img = &d->Images[imageOf(ob->Target)];
            TriRay ray;
            TriRayLinearise(h, img, P, ob->X, ob->Y, st->common, 0, 0, &ray);
            const double *A = img->FilmAffine;
            ob->SigmaX = (float)-(A[1] * ray.lx + A[2] * ray.ly);
            ob->SigmaY = (float)-(A[4] * ray.lx + A[5] * ray.ly);
        }
    }
}

extern "C" void TriRobustReportWrite(TriangulationData *data, Kfio_Stream *report, TriRobustState *state,
                                     Kerr_ErrorReport **err)
{
    KERR_CLEAR(err);
    Ctx x = {data, data->Header, report, state};
    exteriorSections(x);
    interiorSections(x);
    groundResiduals(x, false);
    groundResiduals(x, true);
    exchangeControl(x, false);
    objectPoints(x);
    objectPointAccuracy(x);
    imageResiduals(x);
    if (!imageResidualsOfControl(x, false, err)) return;
    if (!imageResidualsOfControl(x, true, err)) return;
    exchangeControl(x, true);
}
