/*
 * Space resection of single images and forward intersection of object
 * points, the initial values of a triangulation run.
 *
 * The resection adjusts the collinearity equations of one image, the six
 * exterior parameters (and f, xo, yo when enough points are seen) against
 * points of known coordinates, starting from a planar similarity; a robust
 * phase may then down-weight gross image errors. The intersection solves
 * each point from the rays of the oriented images. Frames: ground metres
 * about the control centroid, radians, film millimetres. Owns only its
 * working arrays (freed on every return); never closes the report stream.
 */
#include "camera/triangulation/tri_resection.h"
#include "camera/triangulation/tri_rotation.h"
#include "host/hostcore/kmsc.h"
#include "host/sensorlib/kpho_numeric.h"

#include <algorithm>
#include <cmath>
#include <cstring>
#include <vector>

namespace {

/* Standard error (film mm) below which a resection fits its points exactly. */
const double kExactFitMm = 1e-9;

/* Largest correction (film mm equivalent) of the last pass of a converged
 * resection without redundancy: far below any measuring accuracy, far
 * above the rounding of the normal equations. */
const double kConvergedStepMm = 1e-6;

/* Gross errors of the driver's initial values, in pixels: a point whose
 * residual in a resection, or a ray whose misfit in an intersection, exceeds
 * kGrossPx and kGrossRatio times the typical residual of the others is
 * taken for a blunder (of the measurement or of the point's coordinates).
 * Measurements and matched ties are good to a pixel; blunders are tens of
 * pixels. A fit whose residuals are all large (a weakly determined image)
 * drops nothing. */
const double kGrossPx = 10.0;
const double kGrossRatio = 3.0;

/* Fewest points a resection keeps when it drops gross ones: enough
 * redundancy for the worst of the rest to stand out. */
const int32_t kKeptPoints = 6;

/* Film-to-pixel scale of an image (pixels per film millimetre), from the
 * linear part of its film-to-pixel affine. */
double pixelsPerMm(const TriImage *img)
{
    const double *A = img->FilmAffine;
    const double s = sqrt(fabs(A[1] * A[5] - A[2] * A[4]));
    return s > 0.0 && std::isfinite(s) ? s : 0.0;
}

/* The median of v (reordered). */
double medianOf(std::vector<double> &v)
{
    if (v.empty()) return 0.0;
    const size_t m = v.size() / 2;
    std::nth_element(v.begin(), v.begin() + (ptrdiff_t)m, v.end());
    return v[m];
}

/* Collinearity of one used observation at the current orientation: the
 * derivative rows of the computed film point (positions per 1/ImageScale,
 * angles per 1/InverseFocal) and the misclosures, observed minus computed. */
struct ResectionRay {
    double ax[9], ay[9];
    double lx, ly;
};

void linearise(const TriangulationHeader *h, const TriImage *img, const double R[11], const TriPoint *pt, double x,
               double y, ResectionRay *ray)
{
    const double *p = img->Parameters;
    const double f = p[6];
    const double D[3] = {pt->X - p[0], pt->Y - p[1], pt->Z - p[2]};
    double U[3];
    for (int c = 0; c < 3; c++) U[c] = R[c] * D[0] + R[3 + c] * D[1] + R[6 + c] * D[2];
    const double dx = x - p[7], dy = y - p[8];
    ray->lx = dx + f * U[0] / U[2];
    ray->ly = dy + f * U[1] / U[2];
    const double t = (double)h->ImageScale / U[2];
    const double xi = dx / f, eta = dy / f;
    for (int c = 0; c < 3; c++) {
        ray->ax[c] = (f * R[3 * c] + dx * R[3 * c + 2]) * t;
        ray->ay[c] = (f * R[3 * c + 1] + dy * R[3 * c + 2]) * t;
    }
    const double s2 = R[9], c2 = R[10];
    if (h->AngleCode == 2) {
        const double d = R[1] * xi - R[0] * eta;
        ray->ax[3] = d * dx + R[2] * dy + R[1] * f;
        ray->ay[3] = d * dy - R[2] * dx - R[0] * f;
        const double e = c2 * xi - s2 * eta;
        ray->ax[4] = dx * e + c2 * f;
        ray->ay[4] = dy * e - s2 * f;
    } else {
        const double d = R[3] * eta - R[4] * xi;
        ray->ax[3] = d * dx - R[5] * dy - R[4] * f;
        ray->ay[3] = d * dy + R[5] * dx + R[3] * f;
        const double e = s2 * xi + c2 * eta;
        ray->ax[4] = -(s2 * f + dx * e);
        ray->ay[4] = -(c2 * f + dy * e);
    }
    ray->ax[5] = dy;
    ray->ay[5] = -dx;
    const double S = (double)h->InverseFocal;
    for (int a = 3; a < 6; a++) {
        ray->ax[a] *= S;
        ray->ay[a] *= S;
    }
    ray->ax[6] = xi;
    ray->ay[6] = eta;
    ray->ax[7] = 1.0;
    ray->ay[7] = 0.0;
    ray->ax[8] = 0.0;
    ray->ay[8] = 1.0;
}

/* a^T Q a over the leading u elements of a full symmetric 9 x 9 Q. */
double quadratic(const double *Q, const double *a, int32_t u)
{
    double s = 0.0;
    for (int32_t i = 0; i < u; i++) {
        double t = 0.0;
        for (int32_t j = 0; j < u; j++) t += Q[i * 9 + j] * a[j];
        s += a[i] * t;
    }
    return s;
}

/* The first point with State POINT_ACTIVE and this id among the first
 * `limit` entries, or -1. */
int32_t findActivePoint(const TriPoint *points, int32_t limit, int32_t id)
{
    for (int32_t j = 0; j < limit; j++)
        if (points[j].State == POINT_ACTIVE && points[j].PointId == id) return j;
    return -1;
}

double reportAngle(const TriangulationHeader *h, double a)
{
    Kerr_ErrorReport *local = nullptr;
    double v = kpho_rad2input(a, h->AngularUnits, &local);
    kerr_DeleteErrorReportEx(&local);
    return v;
}

/* Diagnostic section of a resection whose normal equations broke down. */
void writeDiagnostic(TriangulationData *data, int32_t image, int32_t final, int32_t n, const int32_t *obsIndex,
                     const int32_t *pointIndex, const float *wx, const float *wy, Kfio_Stream *report)
{
    const TriangulationHeader *h = data->Header;
    TriImage *img = &data->Images[image];
    kfio_Fprintf(report, "\nImage %d may have large errors and not reversible\n", img->Id);
    kfio_Fprintf(report, "\n\n");
    kfio_Fprintf(report, "      The iteration of resection of ");
    kfio_Fprintf(report, "image %d has diverged\n", img->Id);
    kfio_Fprintf(report, "              The ex. & in. parameters of image %d\n", img->Id);
    if (h->AngleCode == 2) {
        kfio_Fprintf(report, "        Xs            Ys            Zs        OMEGA");
        kfio_Fprintf(report, "      PHI      KAPPA\n");
    } else {
        kfio_Fprintf(report, "        Xs            Ys            Zs         PHI");
        kfio_Fprintf(report, "      OMEGA     KAPPA\n");
    }
    const double *p = img->Parameters;
    double X = p[0] + h->ControlCentroid[0], Y = p[1] + h->ControlCentroid[1], Z = p[2] + h->ControlCentroid[2];
    if (h->SwapYZ) {
        const double y = Y;
        Y = -Z;
        Z = y;
    }
    kfio_Fprintf(report, "%14.4f%14.4f%14.4f", X, Y, Z);
    const double a0 = h->AngleCode == 1 ? -p[3] : p[3];
    kfio_Fprintf(report, "%10.4f%10.4f%10.4f\n", reportAngle(h, a0), reportAngle(h, p[4]), reportAngle(h, p[5]));
    if (h->InteriorMode != 0) {
        kfio_Fprintf(report, "        f          xo          yo\n");
        kfio_Fprintf(report, "%12.4f%12.4f%12.4f\n", p[6], p[7], p[8]);
    }
    kfio_Fprintf(report, "          The residuals of image %d\n", img->Id);
    kfio_Fprintf(report, "    Point ID       Vx          Vy\n");
    double R[11];
    RotationMatrixFromAngles(p + 3, R, h->AngleCode);
    for (int32_t k = 0; k < n; k++) {
        TriObservation *ob = &data->Observations[obsIndex[k]];
        ResectionRay ray;
        linearise(h, img, R, &data->Points[pointIndex[k]], ob->X, ob->Y, &ray);
        const double vx = -ray.lx, vy = -ray.ly;
        if (final) {
            ob->SigmaX = (float)vx;
            ob->SigmaY = (float)vy;
        }
        double sx = vx, sy = vy;
        if (h->ReportUnits == 1) {
            sx = img->FilmAffine[1] * vx + img->FilmAffine[2] * vy;
            sy = img->FilmAffine[4] * vx + img->FilmAffine[5] * vy;
        } else if (h->ReportUnits == 2) {
            sx = vx * 1000.0;
            sy = vy * 1000.0;
        }
        const int32_t id = ob->Target < 0 ? -ob->Target : ob->Target;
        kfio_Fprintf(report, "%12d%12.4f%12.4f\n", id, sx, sy);
        if (wx[k] < 1.0f) kfio_Fprintf(report, "      x-value of Point %d may be a blunder!\n", id);
        if (wy[k] < 1.0f) kfio_Fprintf(report, "      y-value of Point %d may be a blunder!\n", id);
        if (wx[k] < 1.0f || wy[k] < 1.0f) ob->Target = -id;
    }
}

/* What a converged resection of the driver's makes of its largest residual. */
enum GrossCheck {
    FIT_CLEAN = 0,   /* no gross residual */
    FIT_DROPPED = 1, /* the worst point was gross and is left out */
    FIT_GROSS = 2    /* a gross residual with too few points to tell which is wrong */
};

/* Drops from a converged resection the point with the largest residual when
 * it is gross (kGrossPx, kGrossRatio) and more than kKeptPoints are seen:
 * the last entry takes its place. With kKeptPoints or fewer a residual over
 * kGrossPx marks the whole fit as gross. */
GrossCheck dropGrossPoint(const TriangulationHeader *h, const TriImage *img, const TriObservation *obs,
                          const TriPoint *points, int32_t *obsIndex, int32_t *pointIndex, int32_t *n)
{
    const double scale = pixelsPerMm(img);
    if (scale == 0.0) return FIT_CLEAN;
    double R[11];
    RotationMatrixFromAngles(img->Parameters + 3, R, h->AngleCode);
    std::vector<double> residual((size_t)*n);
    int32_t worst = 0;
    for (int32_t k = 0; k < *n; k++) {
        ResectionRay ray;
        const TriObservation *ob = &obs[obsIndex[k]];
        linearise(h, img, R, &points[pointIndex[k]], ob->X, ob->Y, &ray);
        residual[(size_t)k] = hypot(ray.lx, ray.ly) * scale;
        if (!(residual[(size_t)k] <= residual[(size_t)worst])) worst = k;
    }
    const double largest = residual[(size_t)worst];
    if (!(largest > kGrossPx)) return FIT_CLEAN;
    if (*n <= kKeptPoints) return FIT_GROSS;
    const double typical = medianOf(residual);
    if (!(largest > kGrossRatio * typical)) return FIT_CLEAN;
    (*n)--;
    obsIndex[worst] = obsIndex[*n];
    pointIndex[worst] = pointIndex[*n];
    return FIT_DROPPED;
}

} // namespace

namespace {

/* Least-squares meeting of the rays `rays` (point-sorted observation
 * indices of oriented images, whose Rotation is current) in P; false when
 * the normal matrix is singular. */
bool meetRays(const TriangulationData *data, const std::vector<int32_t> &rays, double P[3])
{
    double N[9] = {0}, b[3] = {0};
    for (int32_t o : rays) {
        const TriObservation *ob = &data->PointObservations[o];
        const TriImage *img = &data->Images[ob->Target];
        const double *R = img->Rotation;
        const double f = img->Parameters[6];
        const double dx = ob->X - img->Parameters[7], dy = ob->Y - img->Parameters[8];
        double p[3], q[3];
        for (int c = 0; c < 3; c++) {
            p[c] = dx * R[3 * c + 2] + f * R[3 * c];
            q[c] = dy * R[3 * c + 2] + f * R[3 * c + 1];
        }
        const double *S = img->Parameters;
        const double pS = p[0] * S[0] + p[1] * S[1] + p[2] * S[2];
        const double qS = q[0] * S[0] + q[1] * S[1] + q[2] * S[2];
        for (int a = 0; a < 3; a++) {
            b[a] += pS * p[a] + qS * q[a];
            for (int c = a; c < 3; c++) N[a * 3 + c] += p[a] * p[c] + q[a] * q[c];
        }
    }
    if (rays.size() < 2 || kpho_Reverse3S(N) != 0) return false;
    for (int a = 0; a < 3; a++)
        for (int c = 0; c < a; c++) N[a * 3 + c] = N[c * 3 + a];
    P[0] = N[0] * b[0] + N[1] * b[1] + N[2] * b[2];
    P[1] = N[3] * b[0] + N[4] * b[1] + N[5] * b[2];
    P[2] = N[6] * b[0] + N[7] * b[1] + N[8] * b[2];
    return true;
}

/* Misfit in pixels of ray o (as in meetRays) at the object point P; infinite
 * behind the image or without a pixel scale. */
double rayMisfitPx(const TriangulationData *data, int32_t o, const double P[3])
{
    const TriObservation *ob = &data->PointObservations[o];
    const TriImage *img = &data->Images[ob->Target];
    const double *R = img->Rotation, *S = img->Parameters;
    const double D[3] = {P[0] - S[0], P[1] - S[1], P[2] - S[2]};
    double U[3];
    for (int c = 0; c < 3; c++) U[c] = R[c] * D[0] + R[3 + c] * D[1] + R[6 + c] * D[2];
    if (!(U[2] < 0.0)) return HUGE_VAL;
    const double f = S[6];
    const double vx = ob->X - S[7] + f * U[0] / U[2], vy = ob->Y - S[8] + f * U[1] / U[2];
    const double scale = pixelsPerMm(img);
    return scale > 0.0 ? hypot(vx, vy) * scale : HUGE_VAL;
}

double largestMisfitPx(const TriangulationData *data, const std::vector<int32_t> &rays, const double P[3])
{
    double largest = 0.0;
    for (int32_t o : rays) largest = std::max(largest, rayMisfitPx(data, o, P));
    return largest;
}

/* Rays that agree within this many pixels are taken as one consistent set
 * when a gross ray is looked for among them. */
const double kConsistentPx = 0.5 * kGrossPx;

/* Intersection of every point not POINT_ACTIVE from the oriented rays; with
 * `checked`, rays that disagree grossly (a misfit above kGrossPx) are
 * resolved by leaving out the one ray without which the others agree
 * (within kConsistentPx) when exactly one such ray exists; otherwise the
 * point is left without coordinates unless mustIntersect[j] is set, when it
 * gets the meeting of all its rays. */
int32_t intersect(TriangulationData *data, bool checked, const uint8_t *mustIntersect, int32_t *deferred)
{
    const TriangulationHeader *h = data->Header;
    TriImage *images = data->Images;
    for (int32_t i = 0; i < h->ImageCount; i++)
        if (images[i].WorkFlag == 0)
            RotationMatrixFromAngles(images[i].Parameters + 3, images[i].Rotation, h->AngleCode);

    int32_t computed = 0, left = 0;
    std::vector<int32_t> rays, rest;
    for (int32_t j = 0; j < h->PointCount; j++) {
        TriPoint *pt = &data->Points[j];
        if (pt->State == POINT_ACTIVE) continue;
        rays.clear();
        for (int32_t o = pt->FirstObservation; o < data->Points[j + 1].FirstObservation; o++) {
            const TriObservation *ob = &data->PointObservations[o];
            if (ob->Target < 0 || ob->Target >= h->ImageCount) continue;
            if (images[ob->Target].WorkFlag != 0) continue;
            rays.push_back(o);
        }
        double P[3];
        if (!meetRays(data, rays, P)) continue;
        if (checked && largestMisfitPx(data, rays, P) > kGrossPx) {
            int32_t found = 0;
            double best[3] = {0.0, 0.0, 0.0};
            for (size_t k = 0; rays.size() >= 3 && k < rays.size(); k++) {
                rest = rays;
                rest.erase(rest.begin() + (ptrdiff_t)k);
                double Q[3];
                if (!meetRays(data, rest, Q) || largestMisfitPx(data, rest, Q) > kConsistentPx) continue;
                if (!(rayMisfitPx(data, rays[k], Q) > kGrossPx)) continue;
                found++;
                memcpy(best, Q, sizeof best);
            }
            if (found == 1)
                memcpy(P, best, sizeof best);
            else if (!(mustIntersect && mustIntersect[j])) {
                left++;
                continue;
            }
        }
        pt->X = P[0];
        pt->Y = P[1];
        pt->Z = P[2];
        pt->State = POINT_ACTIVE;
        computed = 1;
    }
    if (deferred) *deferred = left;
    return computed;
}

} // namespace

extern "C" int32_t ForwardIntersection(TriangulationData *data) { return intersect(data, false, nullptr, nullptr); }

extern "C" int32_t ForwardIntersectionChecked(TriangulationData *data, const uint8_t *mustIntersect,
                                              int32_t *deferred)
{
    return intersect(data, true, mustIntersect, deferred);
}

namespace {

/* One resection: the image, how its points are found, and the collected
 * observations with their point and current weights. The working arrays
 * are local storage for the driver's sweeps (which resect every image many
 * times) and come from the toolkit heap otherwise. */
struct ResectionRun {
    TriangulationData *data;
    TriangulationHeader *h;
    TriImage *img;
    int32_t image;
    const int32_t *activePoint; /* the point of every input observation, or null */
    int32_t n, ng;              /* points collected, full control among them */
    int32_t u;                  /* unknowns: 6, or 9 with the interior orientation */
    int32_t limit;              /* the point search looks at the first `limit` entries */
    bool robustAllowed;
    /* a fit without redundancy converges only once its corrections are
     * negligible (see iteratePasses) */
    bool waitsWithoutRedundancy;
    int32_t *obsIndex, *pointIndex;
    float *wx, *wy;
    std::vector<int32_t> local;
    std::vector<float> localWeights;
};

/* The active point of observation o among the first `limit` entries, or -1. */
int32_t pointOf(const ResectionRun &rs, int32_t o, int32_t limit)
{
    if (!rs.activePoint) return findActivePoint(rs.data->Points, limit, rs.data->Observations[o].Target);
    return rs.activePoint[o] < limit ? rs.activePoint[o] : -1;
}

/* Known points seen, and those among the full control. */
void countKnownPoints(ResectionRun &rs)
{
    const TriangulationHeader *h = rs.h;
    const int32_t first = rs.img->FirstObservation, end = rs.data->Images[rs.image + 1].FirstObservation;
    rs.n = rs.ng = 0;
    for (int32_t o = first; o < end; o++) {
        const int32_t j = pointOf(rs, o, h->PointCount);
        if (j < 0) continue;
        rs.n++;
        if (j < h->FullControlEnd) rs.ng++;
    }
}

/* The unknowns, whether the robust phase may run, and whether the full
 * control alone is used. */
void chooseUnknowns(ResectionRun &rs, int32_t final)
{
    const TriangulationHeader *h = rs.h;
    rs.u = (rs.n < 5 || h->InteriorMode == 0) ? 6 : 9;
    rs.robustAllowed = final && rs.ng + 2 > rs.u && h->BlunderMode != 0;
    rs.limit = h->PointCount;
    if (2 * rs.ng > rs.u) {
        rs.n = rs.ng;
        rs.limit = h->PointCount < h->FullControlEnd ? h->PointCount : h->FullControlEnd;
    }
}

/* The four working arrays of n entries; false when the heap has none. */
bool allocate(ResectionRun &rs)
{
    const size_t n = (size_t)rs.n;
    if (rs.activePoint) {
        rs.local.resize(2 * n);
        rs.localWeights.resize(2 * n);
        rs.obsIndex = rs.local.data();
        rs.pointIndex = rs.obsIndex + n;
        rs.wx = rs.localWeights.data();
        rs.wy = rs.wx + n;
    } else {
        rs.obsIndex = (int32_t *)kmsc_HeapMalloc(n * sizeof *rs.obsIndex);
        rs.pointIndex = rs.obsIndex ? (int32_t *)kmsc_HeapMalloc(n * sizeof *rs.pointIndex) : nullptr;
        rs.wx = rs.pointIndex ? (float *)kmsc_HeapMalloc(n * sizeof *rs.wx) : nullptr;
        rs.wy = rs.wx ? (float *)kmsc_HeapMalloc(n * sizeof *rs.wy) : nullptr;
    }
    return rs.wy != nullptr;
}

void freeWorkArrays(ResectionRun &rs)
{
    if (rs.activePoint) return;
    kmsc_HeapFree(rs.wy);
    kmsc_HeapFree(rs.wx);
    kmsc_HeapFree(rs.pointIndex);
    kmsc_HeapFree(rs.obsIndex);
}

/* Every observation of the image whose point lies within the limit, at
 * full weight. */
void collectPoints(ResectionRun &rs)
{
    const int32_t first = rs.img->FirstObservation, end = rs.data->Images[rs.image + 1].FirstObservation;
    int32_t k = 0;
    for (int32_t o = first; o < end && k < rs.n; o++) {
        const int32_t j = pointOf(rs, o, rs.limit);
        if (j < 0) continue;
        rs.obsIndex[k] = o;
        rs.pointIndex[k] = j;
        rs.wx[k] = rs.wy[k] = 1.0f;
        k++;
    }
    rs.n = k;
}

/* Approximations from a planar similarity between the two points farthest
 * apart in the ground plane (the first and the farthest from it), written
 * where a parameter is unknown. */
void planarSimilarity(ResectionRun &rs)
{
    const TriObservation *obs = rs.data->Observations;
    const TriPoint *points = rs.data->Points;
    const int32_t n = rs.n;
    const TriPoint *P0 = &points[rs.pointIndex[0]], *P1 = &points[rs.pointIndex[1]];
    const TriObservation *p0 = &obs[rs.obsIndex[0]], *p1 = &obs[rs.obsIndex[1]];
    double dX = P1->X - P0->X, dY = P1->Y - P0->Y, dx = p1->X - p0->X, dy = p1->Y - p0->Y;
    double D2 = dX * dX + dY * dY, d2 = dx * dx + dy * dy;
    double zSum = P0->Z + P1->Z;
    for (int32_t k = 2; k < n; k++) {
        const TriPoint *Pk = &points[rs.pointIndex[k]];
        const TriObservation *pk = &obs[rs.obsIndex[k]];
        zSum += Pk->Z;
        const double eX = Pk->X - P0->X, eY = Pk->Y - P0->Y;
        if (eX * eX + eY * eY > D2) {
            dX = eX;
            dY = eY;
            dx = pk->X - p0->X;
            dy = pk->Y - p0->Y;
            D2 = dX * dX + dY * dY;
            d2 = dx * dx + dy * dy;
        }
    }
    TriImage *img = rs.img;
    double *p = img->Parameters;
    const double m = sqrt(D2 / d2);
    const double zMean = zSum / n;
    const double kappa = atan2(dY * dx - dX * dy, dX * dx + dY * dy);
    const double x0 = p0->X - p[7], y0 = p0->Y - p[8];
    const double ck = cos(kappa), sk = sin(kappa);
    const double start[6] = {
        P0->X - m * (x0 * ck - y0 * sk), P0->Y - m * (x0 * sk + y0 * ck), m * p[6] + zMean, 0.0, 0.0, kappa};
    for (int a = 0; a < 6; a++)
        if (img->ParameterStatus[a] == 2) p[a] = start[a];
}

/*
 * One pass's solution: the normal equations of the collected observations
 * with their weights, inverted in N (9 x 9, full after the call), and the
 * corrections added. *omega is the weighted square sum less the solution's
 * share, *step the largest correction in film millimetres. False when N
 * cannot be inverted.
 */
bool solvePass(ResectionRun &rs, double N[81], double *omega, double *step)
{
    const TriangulationHeader *h = rs.h;
    const TriObservation *obs = rs.data->Observations;
    const int32_t u = rs.u;
    double b[9], R[11];
    memset(N, 0, 81 * sizeof *N);
    memset(b, 0, sizeof b);
    *omega = 0.0;
    RotationMatrixFromAngles(rs.img->Parameters + 3, R, h->AngleCode);
    for (int32_t k = 0; k < rs.n; k++) {
        ResectionRay ray;
        const TriObservation *ob = &obs[rs.obsIndex[k]];
        linearise(h, rs.img, R, &rs.data->Points[rs.pointIndex[k]], ob->X, ob->Y, &ray);
        const double px = rs.wx[k], py = rs.wy[k];
        for (int32_t a = 0; a < u; a++) {
            for (int32_t c = a; c < u; c++) N[a * 9 + c] += px * ray.ax[a] * ray.ax[c] + py * ray.ay[a] * ray.ay[c];
            b[a] += px * ray.ax[a] * ray.lx + py * ray.ay[a] * ray.ly;
        }
        *omega += px * ray.lx * ray.lx + py * ray.ly * ray.ly;
    }
    if (InvertSymmetric9(N, u) != 0) return false;
    for (int32_t a = 0; a < u; a++)
        for (int32_t c = 0; c < a; c++) N[a * 9 + c] = N[c * 9 + a];
    double delta[9];
    for (int32_t a = 0; a < u; a++) {
        double s = 0.0;
        for (int32_t c = 0; c < u; c++) s += N[a * 9 + c] * b[c];
        delta[a] = s;
    }
    for (int32_t a = 0; a < u; a++) *omega -= delta[a] * b[a];
    /* Every correction is in film millimetres here (positions per
     * ImageScale, angles per InverseFocal): their largest is the step test
     * of the convergence. */
    *step = 0.0;
    for (int32_t a = 0; a < u; a++)
        if (fabs(delta[a]) > *step) *step = fabs(delta[a]);
    if (!(*step == *step)) *step = HUGE_VAL;
    for (int a = 0; a < 3; a++) delta[a] *= (double)h->ImageScale;
    for (int a = 3; a < 6; a++) delta[a] *= (double)h->InverseFocal;
    for (int32_t a = 0; a < u; a++) rs.img->Parameters[a] += delta[a];
    return true;
}

/* Studentised test of every coordinate with its redundancy number at the
 * updated orientation (N the pass's inverse, r the redundancy), and its new
 * weight. */
void reweight(ResectionRun &rs, const double N[81], double omega, int32_t r, int32_t pass)
{
    const TriangulationHeader *h = rs.h;
    const TriObservation *obs = rs.data->Observations;
    const double floor = (double)h->RobustFloor;
    double R[11];
    RotationMatrixFromAngles(rs.img->Parameters + 3, R, h->AngleCode);
    for (int32_t k = 0; k < rs.n; k++) {
        ResectionRay ray;
        const TriObservation *ob = &obs[rs.obsIndex[k]];
        linearise(h, rs.img, R, &rs.data->Points[rs.pointIndex[k]], ob->X, ob->Y, &ray);
        const double w[2] = {rs.wx[k], rs.wy[k]};
        const double l[2] = {ray.lx, ray.ly};
        const double *rows[2] = {ray.ax, ray.ay};
        float nw[2];
        for (int c = 0; c < 2; c++) {
            double q = quadratic(N, rows[c], rs.u);
            double rr = fabs(1.0 - w[c] * q);
            if (rr < floor) rr = floor;
            double s2 = (omega - w[c] * l[c] * l[c] / rr) / (double)(r - 1);
            if (s2 < floor) s2 = floor;
            const double T = l[c] * l[c] / (rr * s2);
            if (T >= (double)h->BlunderThreshold)
                nw[c] = (float)exp(-0.05 * pow(T, pass < 3 ? 2.2 : 1.5));
            else
                nw[c] = 1.0f;
        }
        rs.wx[k] = nw[0];
        rs.wy[k] = nw[1];
    }
}

/* How the passes end. */
enum PassesEnd {
    PASSES_CONVERGED,     /* result 0 */
    PASSES_USABLE,        /* usable values, result 1 */
    PASSES_NOT_CONVERGED, /* the iteration limit, or N singular (err raised) */
};

/*
 * The passes of the adjustment and their control: the ordinary phase, then
 * the robust phase when allowed; with `checkGross` a gross point is left
 * out and the passes start again.
 */
PassesEnd iteratePasses(ResectionRun &rs, int32_t final, bool checkGross, Kfio_Stream *report, Kerr_ErrorReport **err)
{
    TriangulationHeader *h = rs.h;
    const TriObservation *obs = rs.data->Observations;
    const TriPoint *points = rs.data->Points;
    bool robust = false;
    int32_t pass = 1;
    double sigmaPrev = 0.0;
    int32_t r = 2 * rs.n - rs.u;
    for (;;) {
        double N[81], omega, step;
        if (!solvePass(rs, N, &omega, &step)) {
            writeDiagnostic(rs.data, rs.image, final, rs.n, rs.obsIndex, rs.pointIndex, rs.wx, rs.wy, report);
            h->NotConverged = 1;
            KERR_RAISE_AS("Resection", err, 2, nullptr, "Image %d may have large error and not reversible!",
                          rs.img->Id);
            return PASSES_NOT_CONVERGED;
        }
        double sigma = 0.0;
        if (r != 0) {
            if (robust && r > 1) reweight(rs, N, omega, r, pass);
            sigma = omega > 0.0 ? sqrt(omega / r) : -sqrt(fabs(omega) / r);
        }

        if (pass == 1) {
            pass = 2;
            sigmaPrev = sigma;
            continue;
        }
        if (pass > h->MaxIterations) {
            /* A gross point keeps the standard error from settling (a large
             * residual slows the iteration to a crawl): left out, the rest
             * may still settle. */
            if (checkGross &&
                dropGrossPoint(h, rs.img, obs, points, rs.obsIndex, rs.pointIndex, &rs.n) == FIT_DROPPED) {
                r = 2 * rs.n - rs.u;
                pass = 1;
                continue;
            }
            return PASSES_NOT_CONVERGED;
        }
        /* A fit exact to rounding (noise-free points) has converged: its
         * standard error only wanders about zero from pass to pass. */
        const bool exactFit = fabs(sigma) < kExactFitMm && fabs(sigmaPrev) < kExactFitMm;
        const double rel = (r == 0 || sigmaPrev == 0.0 || exactFit) ? 0.0 : (fabs(sigma) - fabs(sigmaPrev)) / sigmaPrev;
        sigmaPrev = sigma;
        if (fabs(rel) >= (double)h->RelativeChangeLimit) {
            pass++;
            continue;
        }
        /* Without redundancy the standard error is zero from the first pass
         * and cannot tell whether the orientation still moves: such a fit,
         * whose orientation is the caller's result as it stands, converges
         * once its corrections are negligible, and one cut short by the
         * limit before that has not converged. The driver's passes refine
         * every orientation they take and keep the standard error's test. */
        if (r == 0 && rs.waitsWithoutRedundancy && step > kConvergedStepMm) {
            pass++;
            continue;
        }
        if (rs.robustAllowed && !robust) {
            robust = true;
            pass = 1;
            continue;
        }
        /* The driver's resections see intersected points: one of them made
         * from a blundered ray lies far off and, kept, would turn the image
         * and every point intersected from it. */
        if (checkGross) {
            const GrossCheck check = dropGrossPoint(h, rs.img, obs, points, rs.obsIndex, rs.pointIndex, &rs.n);
            if (check == FIT_DROPPED) {
                r = 2 * rs.n - rs.u;
                pass = 1;
                continue;
            }
            /* usable values, but not an orientation to build on while the
             * driver can wait for more points */
            if (check == FIT_GROSS) return PASSES_USABLE;
        }
        return PASSES_CONVERGED;
    }
}

/* The resection of Resection, started from the planar similarity or, with
 * `fromCurrent`, from the image's present parameters; `activePoint`, when
 * given, answers the point search of every input observation;
 * `waitsWithoutRedundancy` holds a fit without redundancy to negligible
 * corrections. */
int32_t resect(TriangulationData *data, int32_t image, int32_t final, bool fromCurrent, const int32_t *activePoint,
               bool checkGross, bool waitsWithoutRedundancy, Kfio_Stream *report, Kerr_ErrorReport **err)
{
    KERR_CLEAR(err);
    ResectionRun rs;
    rs.data = data;
    rs.h = data->Header;
    rs.img = &data->Images[image];
    rs.image = image;
    rs.activePoint = activePoint;
    rs.waitsWithoutRedundancy = waitsWithoutRedundancy;
    rs.obsIndex = rs.pointIndex = nullptr;
    rs.wx = rs.wy = nullptr;
    TriImage *img = rs.img;
    int32_t result = -1;

    countKnownPoints(rs);
    if (rs.n < 2) return img->Availability == 1 ? 1 : -1;
    chooseUnknowns(rs, final);
    PassesEnd end = PASSES_NOT_CONVERGED;
    if (!allocate(rs)) {
        KERR_RAISE_AS("Resection", err, 2, nullptr, "Not enough memory for Triangulate");
    } else {
        collectPoints(rs);
        if (rs.n >= 2) {
            if (img->Availability != 1 && !fromCurrent) planarSimilarity(rs);
            end = rs.n == 2 ? PASSES_USABLE : iteratePasses(rs, final, checkGross, report, err);
        }
    }
    /* Not converged: an image without unknown exterior parameters takes
     * its observed values back and stays usable. */
    if (end == PASSES_CONVERGED)
        result = 0;
    else if (end == PASSES_USABLE)
        result = 1;
    else if (img->Availability == 1) {
        memcpy(img->Parameters, img->Observed, sizeof img->Parameters);
        result = 1;
    }
    freeWorkArrays(rs);
    return result;
}

} // namespace

extern "C" int32_t Resection(TriangulationData *data, int32_t image, int32_t final, Kfio_Stream *report,
                             Kerr_ErrorReport **err)
{
    return resect(data, image, final, false, nullptr, false, true, report, err);
}

extern "C" int32_t ResectionWithPoints(TriangulationData *data, int32_t image, const int32_t *activePoint,
                                       int32_t fromCurrent, int32_t checkGross, Kfio_Stream *report,
                                       Kerr_ErrorReport **err)
{
    return resect(data, image, 0, fromCurrent != 0, activePoint, checkGross != 0, false, report, err);
}
