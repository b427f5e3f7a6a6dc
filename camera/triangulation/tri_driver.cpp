/*
 * Triangulation driver: from the adjustment input of a block to adjusted
 * orientations and points. It lists the input in the report, converts image
 * coordinates to film millimetres, moves everything into the internal frame
 * (radians, reference rotation, Y/Z exchange, control centroid), turns
 * sigmas into weights, builds the point table with point-sorted
 * observations, finds initial values by resection and intersection (the
 * oriented part adjusted as a block every so many images), fixes a
 * pseudo-free datum or orders the images for a narrow band, hands the block
 * to an adjustment and brings the results back.
 *
 * Works in place on the TriangulationData; creates the point table and the
 * point-sorted observations and releases the input table. Opens the report
 * file and closes it exactly once on every path. Keeps no state between
 * calls.
 */
#include "camera/triangulation/tri_driver.h"
#include "camera/triangulation/tri_partbundle.h"
#include "camera/triangulation/tri_report.h"
#include "camera/triangulation/tri_resection.h"
#include "camera/triangulation/tri_robust.h"
#include "camera/triangulation/tri_rotation.h"
#include "camera/triangulation/tri_selfbundle.h"
#include "blockkit/core/memory_guard.h"
#include "host/hostcore/kfio.h"
#include "host/hostcore/kmsc.h"
#include "host/sensorlib/kpho_geometry.h"
#include "host/sensorlib/kpho_numeric.h"

#include <algorithm>
#include <cmath>
#include <cstring>
#include <unordered_map>
#include <vector>

namespace {

const char *const kNoMemory = "Not enough memory for Triangulate";

/* The range of control entry j by class: 3 full, 2 horizontal, 1 vertical,
 * 0 check (beyond the vertical range). */
int32_t rangeOf(const TriangulationHeader *h, int32_t j)
{
    if (j < h->FullControlEnd) return 3;
    if (j < h->HorizontalControlEnd) return 2;
    if (j < h->VerticalControlEnd) return 1;
    return 0;
}

int32_t imageObservationEnd(const TriangulationData *data, int32_t i) { return data->Images[i + 1].FirstObservation; }

/* Step 1 of the listing: every image's observations in the report, each
 * converted in place to film millimetres corrected for radial distortion,
 * then the image's affine listed and inverted (film to pixels from then on). */
bool listAndConvertImages(TriangulationData *data, Kfio_Stream *report, Kerr_ErrorReport **err)
{
    TriangulationHeader *h = data->Header;
    TriReportInputHeading(report);
    for (int32_t i = 0; i < h->ImageCount; i++) {
        TriImage *img = &data->Images[i];
        const double *A = img->FilmAffine;
        const double *k = img->Distortion;
        TriReportImageHeading(report, img->Id);
        for (int32_t o = img->FirstObservation; o < imageObservationEnd(data, i); o++) {
            TriObservation *ob = &data->Observations[o];
            const double px = ob->X, py = ob->Y;
            const double xf = A[0] + A[1] * px + A[2] * py;
            const double yf = A[3] + A[4] * px + A[5] * py;
            const double r2 = xf * xf + yf * yf;
            const double g = 1.0 - (k[0] + k[1] * r2 + k[2] * r2 * r2);
            ob->X = g * xf;
            ob->Y = g * yf;
            TriReportObservation(h, report, ob->Target, px, py, ob->X, ob->Y);
        }
        TriReportAffine(report, img->FilmAffine);
        if (kpho_ReverseAffine(img->FilmAffine) != 0) {
            KERR_RAISE_AS("Triangulate", err, 2, nullptr, "Divided by zero with affine transformation");
            return false;
        }
    }
    return true;
}

bool toRadians(const TriangulationHeader *h, double *v, Kerr_ErrorReport **err)
{
    Kerr_ErrorReport *local = nullptr;
    *v = kpho_input2rad(*v, h->AngularUnits, &local);
    if (local) {
        KERR_RAISE_AS("Triangulate", err, 2, local, "Angle unit %s cannot be converted",
                      h->AngularUnits ? h->AngularUnits : "");
        return false;
    }
    return true;
}

bool fromRadians(const TriangulationHeader *h, double *v, Kerr_ErrorReport **err)
{
    Kerr_ErrorReport *local = nullptr;
    *v = kpho_rad2input(*v, h->AngularUnits, &local);
    if (local) {
        KERR_RAISE_AS("Triangulate", err, 2, local, "Angle unit %s cannot be converted",
                      h->AngularUnits ? h->AngularUnits : "");
        return false;
    }
    return true;
}

bool referenceRotation(const TriangulationHeader *h) { return h->Topocentric != 0 && h->Geographic == 0; }

/* angles := angles of (transpose ? Rref^T : Rref) * R(angles). */
void rotateByReference(const TriangulationHeader *h, double angles[3], bool transpose)
{
    double Rref[3][3], R[3][3], M[3][3];
    kpho_RotateAll(h->MapToTopocentric + 3, Rref, h->AngleCode);
    kpho_RotateAll(angles, R, h->AngleCode);
    for (int r = 0; r < 3; r++)
        for (int c = 0; c < 3; c++) {
            double s = 0.0;
            for (int k = 0; k < 3; k++) s += (transpose ? Rref[k][r] : Rref[r][k]) * R[k][c];
            M[r][c] = s;
        }
    kpho_GetAngleFromRotMatrix(angles, M, h->AngleCode);
}

/* Step 4: control entries by class to the front, the range ends, the
 * centroid subtracted from control and image positions. */
void orderControlAndCentre(TriangulationData *data)
{
    TriangulationHeader *h = data->Header;
    TriControlPoint *cp = data->ControlPoints;
    const int32_t n = h->ControlCount;
    int32_t placed = 0;
    int32_t *ends[3] = {&h->FullControlEnd, &h->HorizontalControlEnd, &h->VerticalControlEnd};
    for (int cls = 3; cls >= 1; cls--) {
        for (int32_t j = placed; j < n; j++) {
            if (cp[j].Class != cls) continue;
            if (j != placed) {
                cp[n] = cp[placed];
                cp[placed] = cp[j];
                cp[j] = cp[n];
            }
            placed++;
        }
        *ends[3 - cls] = placed;
    }
    if (n == 0) h->FullControlEnd = h->HorizontalControlEnd = h->VerticalControlEnd = 0;
    double centroid[3] = {0.0, 0.0, 0.0};
    if (h->HorizontalControlEnd > 0) {
        for (int32_t j = 0; j < h->HorizontalControlEnd; j++) {
            centroid[0] += cp[j].X;
            centroid[1] += cp[j].Y;
        }
        centroid[0] /= h->HorizontalControlEnd;
        centroid[1] /= h->HorizontalControlEnd;
    }
    const int32_t zCount = h->FullControlEnd + h->VerticalControlEnd - h->HorizontalControlEnd;
    if (zCount > 0) {
        for (int32_t j = 0; j < h->VerticalControlEnd; j++)
            if (j < h->FullControlEnd || j >= h->HorizontalControlEnd) centroid[2] += cp[j].Z;
        centroid[2] /= zCount;
    }
    for (int32_t j = 0; j < n; j++) {
        cp[j].X -= centroid[0];
        cp[j].Y -= centroid[1];
        cp[j].Z -= centroid[2];
    }
    for (int32_t i = 0; i < h->ImageCount; i++)
        for (int a = 0; a < 3; a++) data->Images[i].Parameters[a] -= centroid[a];
    memcpy(h->ControlCentroid, centroid, sizeof centroid);
    h->ControlEntryCount = h->ControlCount;
    if (h->CheckPointsExcluded) h->ControlCount = h->VerticalControlEnd;
}

/* Steps 7 and 8: ground and exterior weights; false when the block has too
 * little control. */
bool weightGroundAndExterior(TriangulationData *data)
{
    TriangulationHeader *h = data->Header;
    const double s0 = (double)h->Sigma0;
    auto weightOf = [s0](double sigma) { return sigma != 0.0 ? (s0 / sigma) * (s0 / sigma) : 0.0; };
    for (int32_t j = 0; j < h->VerticalControlEnd; j++) {
        TriControlPoint *c = &data->ControlPoints[j];
        if (h->GroundMode == 0) {
            c->Sigmas[0] = c->Sigmas[1] = c->Sigmas[2] = 0.0;
            continue;
        }
        const int32_t range = rangeOf(h, j);
        if (range == 3 && c->Sigmas[0] != 0.0 && c->Sigmas[1] != 0.0 && c->Sigmas[2] != 0.0) {
            for (int a = 0; a < 3; a++) c->Sigmas[a] = weightOf(c->Sigmas[a]);
            c->Class = -3;
        } else if (range == 2 && c->Sigmas[0] != 0.0 && c->Sigmas[1] != 0.0) {
            for (int a = 0; a < 2; a++) c->Sigmas[a] = weightOf(c->Sigmas[a]);
            c->Class = -2;
        } else if (range == 1 && c->Sigmas[2] != 0.0) {
            c->Sigmas[2] = weightOf(c->Sigmas[2]);
            c->Class = -1;
        }
    }

    bool allFixed = true;
    for (int32_t i = 0; i < h->ImageCount; i++)
        if (data->Images[i].Availability != 0) allFixed = false;
    if (allFixed) h->ExteriorMode = 3;
    int32_t exteriorControl = 0;
    double fixedPos = 10000.0, fixedAng = 10000.0;
    const bool weighted = h->ExteriorMode == 1 || h->ExteriorMode == 2;
    if (weighted) {
        double maxPos = 0.0, maxAng = 0.0;
        for (int32_t i = 0; i < h->ImageCount; i++) {
            TriImage *img = &data->Images[i];
            for (int a = 0; a < 6; a++) {
                if (img->ParameterStatus[a] != 1) continue;
                const double w = weightOf(img->Sigmas[a]);
                if (img->Sigmas[a] != 0.0f) exteriorControl++;
                img->Sigmas[a] = (float)w;
                if (a < 3 && w > maxPos) maxPos = w;
                if (a >= 3 && w > maxAng) maxAng = w;
            }
        }
        fixedPos = 10000.0 * maxPos;
        fixedAng = 10000.0 * maxAng;
    }
    for (int32_t i = 0; i < h->ImageCount; i++) {
        TriImage *img = &data->Images[i];
        for (int a = 0; a < 6; a++) {
            if (img->ParameterStatus[a] == 0) {
                img->Sigmas[a] = (float)(a < 3 ? fixedPos : fixedAng);
                exteriorControl++;
            } else if (img->ParameterStatus[a] == 2 && weighted) {
                /* an unknown parameter carries no pseudo-observation */
                img->Sigmas[a] = 0.0f;
            }
        }
    }
    const int32_t controlCoordinates = h->FullControlEnd + h->HorizontalControlEnd + h->VerticalControlEnd;
    return !(controlCoordinates < 7 && exteriorControl < 7);
}

/* Step 10: the point table and the point-sorted observations. */
bool buildPointTable(TriangulationData *data, Kfio_Stream *report)
{
    TriangulationHeader *h = data->Header;
    const int32_t nObs = h->ObservationCount;
    const int32_t nImg = h->ImageCount;
    const TriObservation *in = data->Observations;
    int32_t capacity = (h->ControlEntryCount > 100 ? h->ControlEntryCount : 100) + 1;
    TriPoint *points = (TriPoint *)kmsc_HeapMalloc((size_t)capacity * sizeof *points);
    TriObservation *sorted = points ? (TriObservation *)kmsc_HeapMalloc(((size_t)nObs + 1) * sizeof *sorted) : nullptr;
    int16_t *taken = sorted ? (int16_t *)kmsc_HeapMalloc(((size_t)nObs + 1) * sizeof *taken) : nullptr;
    if (!taken) {
        kmsc_HeapFree(sorted);
        kmsc_HeapFree(points);
        return false;
    }
    memset(points, 0, (size_t)capacity * sizeof *points);
    memset(sorted, 0, ((size_t)nObs + 1) * sizeof *sorted);
    memset(taken, 0, ((size_t)nObs + 1) * sizeof *taken);
    int32_t count = 0, used = 0;

    auto newPoint = [&](int32_t id, int16_t state) -> TriPoint * {
        if (count + 1 >= capacity) {
            TriPoint *grown = (TriPoint *)kmsc_HeapRealloc(points, ((size_t)capacity + 100) * sizeof *points);
            if (!grown) return nullptr;
            memset(grown + capacity, 0, 100 * sizeof *grown);
            points = grown;
            capacity += 100;
        }
        TriPoint *p = &points[count];
        memset(p, 0, sizeof *p);
        p->PointId = id;
        p->State = state;
        p->FirstObservation = used;
        return p;
    };
    bool ok = true;

    for (int32_t e = 0; e < h->ControlEntryCount && ok; e++) {
        TriControlPoint *c = &data->ControlPoints[e];
        const bool full = c->Class == 3 || c->Class == -3;
        TriPoint *p = newPoint(c->PointId, full ? POINT_ACTIVE : POINT_UNUSABLE);
        if (!p) {
            ok = false;
            break;
        }
        const int32_t start = used;
        for (int32_t i = 0; i < nImg; i++)
            for (int32_t o = data->Images[i].FirstObservation; o < imageObservationEnd(data, i); o++) {
                if (taken[o] || in[o].Target != c->PointId) continue;
                sorted[used] = in[o];
                sorted[used].Target = i;
                used++;
                taken[o] = 1;
                break;
            }
        const int32_t rays = used - start;
        if (rays == 0) {
            TriReportControlWithoutImagePoint(report, c->PointId);
            c->Class = 4;
        } else if (rays == 1 && !full) {
            TriReportControlWithOneImagePoint(report, c->PointId);
            c->Class = 4;
            used = start;
        } else {
            p->X = c->X;
            p->Y = c->Y;
            p->Z = c->Z;
            count++;
        }
    }

    for (int32_t i = 0; i + 1 < nImg && ok; i++)
        for (int32_t o = data->Images[i].FirstObservation; o < imageObservationEnd(data, i) && ok; o++) {
            if (taken[o]) continue;
            const int32_t id = in[o].Target;
            TriPoint *p = newPoint(id, POINT_UNUSABLE);
            if (!p) {
                ok = false;
                break;
            }
            const int32_t start = used;
            sorted[used] = in[o];
            sorted[used].Target = i;
            used++;
            taken[o] = 1;
            /* Only observations no point has taken yet: a repeated id in one
             * image's list must not hand the same observation to two points
             * (nor run past the end of the table). */
            for (int32_t l = i + 1; l < nImg; l++)
                for (int32_t q = data->Images[l].FirstObservation; q < imageObservationEnd(data, l); q++) {
                    if (taken[q] || in[q].Target != id) continue;
                    sorted[used] = in[q];
                    sorted[used].Target = l;
                    used++;
                    taken[q] = 1;
                    break;
                }
            if (used - start < 2) {
                TriReportPointOnOneImage(report, id);
                used = start;
            } else
                count++;
        }
    kmsc_HeapFree(taken);
    if (!ok) {
        kmsc_HeapFree(sorted);
        kmsc_HeapFree(points);
        return false;
    }
    points[count].FirstObservation = used;
    h->PointCount = count;
    h->ObservationCount = used;
    data->Points = points;
    data->PointObservations = sorted;
    return true;
}

/* Known points an image must see before the passes take its resection as
 * an orientation. Fewer, when nothing better is left, down to three (an
 * exact fit, possibly one of several): every point of redundancy damps the
 * errors an orientation hands on to the points it intersects, and with
 * noisy points a chain of barely determined images loses the block. */
const int32_t kWellSeen = 8;

/* Smallest principal spread of an image's known points, as a fraction of
 * the film's half extent, for a well-determined resection. */
const double kSpreadFraction = 0.15;

/* Refinement sweeps after the passes, and the largest change (film mm
 * equivalent, as the resection's corrections) that ends them early. */
const int32_t kRefinementSweeps = 40;
/* Sweeps after every pass, ended early once no orientation moves by more
 * than kSettledMm: with noisy points one sweep leaves a strip's errors
 * growing from image to image, four hold them at the noise. */
const int32_t kSweepsPerPass = 4;
const double kSettledMm = 1e-4;
const double kRefinedMm = 1e-7;

/* Fewest new orientations between two adjustments of the oriented part
 * (and the smallest block that has one before its passes stop): with
 * noisy points a few dozen resections from intersected points keep their
 * errors at the noise, a strip of a large block does not. */
const int32_t kPartStepImages = 24;

/* For every input observation the first POINT_ACTIVE point with its id
 * (-1 for none), as the resection searches it. */
void findActivePoints(const TriangulationData *data, std::vector<int32_t> &activePoint)
{
    const TriangulationHeader *h = data->Header;
    std::unordered_map<int32_t, int32_t> firstActive;
    firstActive.reserve((size_t)h->PointCount * 2 + 1);
    for (int32_t j = 0; j < h->PointCount; j++)
        if (data->Points[j].State == POINT_ACTIVE) firstActive.emplace(data->Points[j].PointId, j);
    const int32_t nObs = data->Images[h->ImageCount].FirstObservation;
    activePoint.assign((size_t)nObs + 1, -1);
    for (int32_t o = 0; o < nObs; o++) {
        auto it = firstActive.find(data->Observations[o].Target);
        if (it != firstActive.end()) activePoint[o] = it->second;
    }
}

int32_t knownPointsOf(const TriangulationData *data, int32_t i, const std::vector<int32_t> &activePoint)
{
    int32_t n = 0;
    for (int32_t o = data->Images[i].FirstObservation; o < imageObservationEnd(data, i); o++)
        if (activePoint[o] >= 0) n++;
    return n;
}

/* Whether image i's orientation puts every known point it sees in front of
 * it: a resection from few points can converge on a mirrored or inverted
 * solution that fits them as well as the real one. */
bool facesItsPoints(const TriangulationData *data, int32_t i, const std::vector<int32_t> &activePoint)
{
    const TriImage *img = &data->Images[i];
    const double *p = img->Parameters;
    for (int a = 0; a < 6; a++)
        if (!std::isfinite(p[a])) return false;
    double R[11];
    RotationMatrixFromAngles(p + 3, R, data->Header->AngleCode);
    for (int32_t o = img->FirstObservation; o < imageObservationEnd(data, i); o++) {
        if (activePoint[o] < 0) continue;
        const TriPoint *pt = &data->Points[activePoint[o]];
        const double D[3] = {pt->X - p[0], pt->Y - p[1], pt->Z - p[2]};
        if (!(R[2] * D[0] + R[5] * D[1] + R[8] * D[2] < 0.0)) return false;
    }
    return true;
}

/* Whether the known points of image i spread over the film in both
 * directions: points along one line (the one row a neighbouring strip has
 * intersected) leave the rotation about that line undetermined, and a
 * resection from them passes every error of the points on, magnified, to
 * the next strip. The test is the smaller principal spread of their film
 * coordinates against the film extent of image 0's observations. */
bool spreadOverTheFilm(const TriangulationData *data, int32_t i, const std::vector<int32_t> &activePoint)
{
    const TriangulationHeader *h = data->Header;
    double sx = 0, sy = 0, sxx = 0, syy = 0, sxy = 0;
    int32_t n = 0;
    for (int32_t o = data->Images[i].FirstObservation; o < imageObservationEnd(data, i); o++) {
        if (activePoint[o] < 0) continue;
        const double x = data->Observations[o].X, y = data->Observations[o].Y;
        sx += x;
        sy += y;
        sxx += x * x;
        syy += y * y;
        sxy += x * y;
        n++;
    }
    if (n < 3) return false;
    const double cxx = sxx / n - (sx / n) * (sx / n), cyy = syy / n - (sy / n) * (sy / n);
    const double cxy = sxy / n - (sx / n) * (sy / n);
    const double half = 0.5 * (cxx + cyy), gap = sqrt(0.25 * (cxx - cyy) * (cxx - cyy) + cxy * cxy);
    const double minor = sqrt(std::max(0.0, half - gap));
    const double extent = 0.5 * ((double)h->MaxFilmX + (double)h->MaxFilmY);
    return minor >= kSpreadFraction * extent;
}

/* Sweeps of resection from the present values and intersection from all
 * oriented rays over the oriented images of the block (`resected`: those
 * of them to resect again; `known`: the points given from the start): the
 * orientations found from the points of one side, and points intersected
 * from their first two rays, settle where all their observations agree.
 * Without them every resection extrapolates from the last intersections
 * and the errors of a strip grow from image to image, by a factor of ten
 * every few dozen images. An image whose resection does not converge, or
 * turns away from its points, keeps its values. */
bool refineInitialValues(TriangulationData *data, const std::vector<uint8_t> &resected,
                         const std::vector<uint8_t> &known, int32_t sweeps, double settled, Kfio_Stream *report,
                         Kerr_ErrorReport **err)
{
    TriangulationHeader *h = data->Header;
    Kerr_ErrorReport *local = nullptr;
    std::vector<int32_t> activePoint;
    std::vector<double> before(9);
    std::vector<uint8_t> wasActive((size_t)h->PointCount);
    const double toMm[6] = {1.0 / (double)h->ImageScale,   1.0 / (double)h->ImageScale,
                            1.0 / (double)h->ImageScale,   1.0 / (double)h->InverseFocal,
                            1.0 / (double)h->InverseFocal, 1.0 / (double)h->InverseFocal};
    /* Points on a resected image: only their rays change from sweep to sweep. */
    std::vector<uint8_t> moved((size_t)h->PointCount, 0);
    for (int32_t j = 0; j < h->PointCount; j++)
        for (int32_t o = data->Points[j].FirstObservation; o < data->Points[j + 1].FirstObservation && !moved[j]; o++) {
            const int32_t t = data->PointObservations[o].Target;
            moved[j] = t >= 0 && resected[t] && data->Images[t].WorkFlag == 0;
        }
    for (int32_t sweep = 0; sweep < sweeps; sweep++) {
        findActivePoints(data, activePoint);
        double largest = 0.0;
        for (int32_t i = 0; i < h->ImageCount; i++) {
            TriImage *img = &data->Images[i];
            if (!resected[i] || img->WorkFlag != 0) continue;
            memcpy(before.data(), img->Parameters, sizeof img->Parameters);
            const int32_t rc = ResectionWithPoints(data, i, activePoint.data(), 1, 1, report, &local);
            if (local) {
                KERR_RAISE_AS("Triangulate", err, 2, local, "Error with Resection");
                return false;
            }
            if (rc != 0 || !facesItsPoints(data, i, activePoint)) {
                memcpy(img->Parameters, before.data(), sizeof img->Parameters);
                continue;
            }
            for (int a = 0; a < 6; a++) {
                const double change = fabs(img->Parameters[a] - before[a]) * toMm[a];
                if (change > largest) largest = change;
            }
        }
        for (int32_t j = 0; j < h->PointCount; j++) {
            TriPoint *pt = &data->Points[j];
            wasActive[j] = pt->State == POINT_ACTIVE;
            if (wasActive[j] && !known[j] && moved[j]) pt->State = POINT_UNUSABLE;
        }
        /* Points met before are met again whatever their rays say (a gross
         * ray left out when it can be told); new ones may wait. */
        ForwardIntersectionChecked(data, wasActive.data(), nullptr);
        for (int32_t j = 0; j < h->PointCount; j++)
            if (wasActive[j]) data->Points[j].State = POINT_ACTIVE;
        if (largest < settled) break;
    }
    return true;
}

/* Resected images (of those the passes orient) with an orientation. */
int32_t resectedCount(const TriangulationData *data, const std::vector<uint8_t> &resected)
{
    int32_t n = 0;
    for (int32_t i = 0; i < data->Header->ImageCount; i++)
        if (resected[i] && data->Images[i].WorkFlag == 0) n++;
    return n;
}

/* New orientations before the next adjustment of the oriented part, after
 * one of `adjusted` resected images: a step growing with the part keeps the
 * adjustments to a few times the cost of the final one. */
int32_t adjustmentStep(int32_t adjusted) { return std::max(kPartStepImages, adjusted / 4); }

/* The oriented part adjusted as a block; its images leave the refinement
 * sweeps (`refine`), which would only move them off the solution. */
bool adjustOrientedPart(TriangulationData *data, const std::vector<uint8_t> &known, std::vector<uint8_t> &refine,
                        Kerr_ErrorReport **err)
{
    Kerr_ErrorReport *local = nullptr;
    std::vector<uint8_t> adjusted(refine.size(), 0);
    AdjustOrientedPart(data, known.data(), adjusted.data(), &local);
    if (local) {
        KERR_RAISE_AS("Triangulate", err, 2, local, kNoMemory);
        return false;
    }
    for (size_t i = 0; i < refine.size(); i++)
        if (adjusted[i]) refine[i] = 0;
    return true;
}

/* Passes of resection and intersection. An image is taken as oriented only
 * from a converged resection of at least `need` known points, spread over
 * the film, that puts them in front of it; `need` starts at kWellSeen, and
 * only when a pass finds neither such an image nor a new point does the
 * next pass take one point less, down to three, and then any usable result
 * (two-point similarities, given values), as a plain pass would. Taking the
 * first usable result everywhere carries the crude two-point orientations
 * of the block edges through every later intersection and resection,
 * kilometres off across a large block. Every pass ends with refinement
 * sweeps of the images oriented so far (`refine`: the resected ones not
 * yet adjusted as part of the block).
 *
 * Every kPartStepImages new orientations (or a quarter of those at the
 * last adjustment, whichever is more), and whenever the passes come to a
 * stop, the oriented part is adjusted as a block: over a large block the
 * sweeps alone let the errors grow from strip to strip until the inner
 * images can no longer be oriented. The last adjustment, after the passes,
 * takes in every image oriented since.
 *
 * Blunders: a resection drops a point whose residual is gross, and does
 * not count as converged while a gross residual stays that it cannot
 * place; an intersection leaves out the one ray its others disagree with,
 * and a point whose rays disagree without telling which waits for another
 * ray. Intersected from a blundered ray a point lies far off, and every
 * image resected from it would pass the error on. Only when nothing else
 * is left does a pass take every fit and every meeting of rays as they
 * come. */
bool resectionAndIntersectionPasses(TriangulationData *data, const std::vector<uint8_t> &resected,
                                    const std::vector<uint8_t> &known, std::vector<uint8_t> &refine,
                                    Kfio_Stream *report, Kerr_ErrorReport **err)
{
    TriangulationHeader *h = data->Header;
    Kerr_ErrorReport *local = nullptr;
    std::vector<int32_t> activePoint;
    std::vector<double> before(9);
    int32_t need = kWellSeen;
    int32_t checks = 1; /* gross fits and rays held back while there is another way on */
    int32_t adjustedAt = 0; /* resected images at the last adjustment of the oriented part */
    for (;;) {
        findActivePoints(data, activePoint);
        bool complete = true, oriented = false;
        for (int32_t i = 0; i < h->ImageCount; i++) {
            TriImage *img = &data->Images[i];
            if (img->WorkFlag == 0) continue;
            if (need > 0 && (knownPointsOf(data, i, activePoint) < need || !spreadOverTheFilm(data, i, activePoint))) {
                complete = false;
                continue;
            }
            memcpy(before.data(), img->Parameters, sizeof img->Parameters);
            const int32_t rc = ResectionWithPoints(data, i, activePoint.data(), 0, checks, report, &local);
            if (local) {
                KERR_RAISE_AS("Triangulate", err, 2, local, "Error with Resection");
                return false;
            }
            const bool usable = need > 0 ? rc == 0 && facesItsPoints(data, i, activePoint) : rc != -1;
            if (!usable) {
                if (need > 0) memcpy(img->Parameters, before.data(), sizeof img->Parameters);
                complete = false;
                continue;
            }
            img->WorkFlag = 0;
            oriented = true;
        }
        /* A point whose oriented rays disagree grossly waits for another
         * ray that tells the blunder, unless nothing else is left to do. */
        const int32_t computed = checks ? ForwardIntersectionChecked(data, nullptr, nullptr) : ForwardIntersection(data);
        if (!refineInitialValues(data, refine, known, kSweepsPerPass, kSettledMm, report, err)) return false;
        const int32_t resectedNow = resectedCount(data, resected);
        if (complete) {
            if (adjustedAt > 0 && resectedNow > adjustedAt && !adjustOrientedPart(data, known, refine, err))
                return false;
            break;
        }
        const bool stuck = !computed && !oriented && need == 0;
        if (resectedNow > adjustedAt && (stuck || resectedNow >= adjustedAt + adjustmentStep(adjustedAt))) {
            if (!adjustOrientedPart(data, known, refine, err)) return false;
            adjustedAt = resectedNow;
            need = kWellSeen;
            continue;
        }
        if (computed || oriented) {
            need = kWellSeen;
            checks = 1;
            continue;
        }
        if (need == 0 && checks) {
            /* The last resort before giving up: a pass that trusts every
             * fit and every meeting of rays, as one without the checks. */
            checks = 0;
            continue;
        }
        if (need == 0) {
            KERR_RAISE_AS("Triangulate", err, 2, nullptr,
                          "Not enough GCPs or tie points for initial value estimation!");
            return false;
        }
        need = need > 3 ? need - 1 : 0;
    }
    return true;
}

/* Step 11: resection and intersection passes, then their refinement. */
bool initialValues(TriangulationData *data, Kfio_Stream *report, Kerr_ErrorReport **err)
{
    TriangulationHeader *h = data->Header;
    Kerr_ErrorReport *local = nullptr;
    if (h->ImageCount == 1) {
        data->Images[0].WorkFlag = 1;
        const int32_t rc = Resection(data, 0, 1, report, &local);
        if (local) {
            KERR_RAISE_AS("Triangulate", err, 2, local, "Error with Resection");
            return false;
        }
        data->Images[0].WorkFlag = 0;
        h->NotConverged = rc == 0 ? 0 : 1;
    } else {
        std::vector<uint8_t> resected((size_t)h->ImageCount), known((size_t)h->PointCount);
        for (int32_t i = 0; i < h->ImageCount; i++) {
            data->Images[i].WorkFlag = h->ExteriorMode == 3 ? 0 : data->Images[i].Availability == 0 ? 0 : 1;
            resected[i] = data->Images[i].WorkFlag;
        }
        for (int32_t j = 0; j < h->PointCount; j++) known[j] = data->Points[j].State == POINT_ACTIVE;
        std::vector<uint8_t> refine = resected;
        if (!resectionAndIntersectionPasses(data, resected, known, refine, report, err)) return false;
        /* points still waiting for a ray that could check them */
        ForwardIntersection(data);
        if (!refineInitialValues(data, refine, known, kRefinementSweeps, kRefinedMm, report, err)) return false;
    }
    for (int32_t j = 0; j < h->PointCount; j++) {
        TriPoint *p = &data->Points[j];
        if (p->State == POINT_ACTIVE) continue;
        p->State = POINT_UNUSABLE;
        p->X = p->Y = p->Z = 0.0;
    }
    return true;
}

/* Step 12: film spacing of the 12-parameter set from image 0 and its
 * nearest neighbour, then the point-sorted table becomes Observations. */
void spacingAndHandOverTable(TriangulationData *data)
{
    TriangulationHeader *h = data->Header;
    const TriImage *images = data->Images;
    double sum = 0.0;
    int32_t pairs = 0;
    if (h->ImageCount > 1) {
        int32_t nearest = -1;
        double best = 0.0;
        for (int32_t i = 1; i < h->ImageCount; i++) {
            double d2 = 0.0;
            for (int a = 0; a < 3; a++) {
                const double d = images[i].Parameters[a] - images[0].Parameters[a];
                d2 += d * d;
            }
            if (nearest < 0 || d2 < best) {
                nearest = i;
                best = d2;
            }
        }
        const TriObservation *in = data->Observations;
        for (int32_t o = images[0].FirstObservation; o < imageObservationEnd(data, 0); o++) {
            if (in[o].Target <= 0) continue;
            for (int32_t q = images[nearest].FirstObservation; q < imageObservationEnd(data, nearest); q++) {
                if (in[q].Target != in[o].Target) continue;
                const double dx = in[q].X - in[o].X, dy = in[q].Y - in[o].Y;
                sum += sqrt(dx * dx + dy * dy);
                pairs++;
                break;
            }
        }
    }
    h->GridSpacing = pairs > 0 ? (float)(sum / pairs) : 0.0f;
    kmsc_HeapFree(data->Observations);
    data->Observations = data->PointObservations;
    data->PointObservations = nullptr;
    int32_t maxRays = 0;
    for (int32_t j = 0; j < h->PointCount; j++) {
        const int32_t r = data->Points[j + 1].FirstObservation - data->Points[j].FirstObservation;
        if (r > maxRays) maxRays = r;
    }
    h->MaxRays = (int16_t)(maxRays > INT16_MAX ? INT16_MAX : maxRays);
}

/* Step 13: dropped control entries removed; false when the control entries
 * and the first points disagree. */
bool compactControl(TriangulationData *data)
{
    TriangulationHeader *h = data->Header;
    TriControlPoint *cp = data->ControlPoints;
    int32_t removed[4] = {0, 0, 0, 0}; /* check, vertical, horizontal, full */
    int32_t kept = 0;
    for (int32_t j = 0; j < h->ControlEntryCount; j++) {
        if (cp[j].Class == 4) {
            removed[rangeOf(h, j)]++;
            continue;
        }
        if (kept != j) cp[kept] = cp[j];
        kept++;
    }
    h->FullControlEnd -= removed[3];
    h->HorizontalControlEnd -= removed[3] + removed[2];
    h->VerticalControlEnd -= removed[3] + removed[2] + removed[1];
    h->ControlEntryCount = kept;
    h->ControlCount = h->CheckPointsExcluded ? h->VerticalControlEnd : h->ControlEntryCount;
    if (h->ControlEntryCount > h->PointCount) return false;
    for (int32_t j = 0; j < h->ControlEntryCount; j++)
        if (data->Points[j].PointId != cp[j].PointId) return false;
    for (int32_t j = 0; j < h->ControlEntryCount; j++) {
        TriPoint *p = &data->Points[j];
        const int32_t range = rangeOf(h, j);
        if (range == 3 || range == 2) {
            p->X = cp[j].X;
            p->Y = cp[j].Y;
        }
        if (range == 3 || range == 1) p->Z = cp[j].Z;
    }
    return true;
}

/* Exchanges images a and b: whole records, and the image indices of the
 * point-sorted observations. */
void exchangeImages(TriangulationData *data, int32_t a, int32_t b)
{
    if (a == b) return;
    TriangulationHeader *h = data->Header;
    TriImage *images = data->Images;
    images[h->ImageCount] = images[a];
    images[a] = images[b];
    images[b] = images[h->ImageCount];
    TriObservation *obs = data->Observations;
    for (int32_t o = 0; o < h->ObservationCount; o++) {
        if (obs[o].Target == a)
            obs[o].Target = b;
        else if (obs[o].Target == b)
            obs[o].Target = a;
    }
}

/* Each point's observations by ascending image index (selection sort), and
 * the band width that the order gives. */
void sortRaysAndBand(TriangulationData *data)
{
    TriangulationHeader *h = data->Header;
    TriObservation *obs = data->Observations;
    int32_t band = 1;
    for (int32_t j = 0; j < h->PointCount; j++) {
        const int32_t first = data->Points[j].FirstObservation, end = data->Points[j + 1].FirstObservation;
        for (int32_t o = first; o < end; o++) {
            int32_t best = o;
            for (int32_t q = o + 1; q < end; q++)
                if (obs[q].Target < obs[best].Target) best = q;
            if (best != o) {
                const TriObservation t = obs[o];
                obs[o] = obs[best];
                obs[best] = t;
            }
        }
        if (end - first >= 1) {
            const int32_t span = 1 + obs[end - 1].Target - obs[first].Target;
            if (span > band) band = span;
        }
    }
    h->BandWidth = band;
}

/* With common weighted interior orientation only image 0 carries the
 * interior weights; they stay with the first image whatever the order. */
void keepCommonInteriorWeights(TriangulationData *data, int32_t formerFirst)
{
    if (data->Header->InteriorMode != -1 || formerFirst == 0) return;
    TriImage *images = data->Images;
    for (int a = 6; a < 9; a++) {
        const float t = images[0].Sigmas[a];
        images[0].Sigmas[a] = images[formerFirst].Sigmas[a];
        images[formerFirst].Sigmas[a] = t;
    }
}

/* Where the image that was first before the exchanges went. */
int32_t findImageById(const TriangulationData *data, int32_t id, int32_t blockIndex)
{
    for (int32_t i = 0; i < data->Header->ImageCount; i++)
        if (data->Images[i].Id == id && data->Images[i].BlockIndex == blockIndex) return i;
    return 0;
}

bool pseudoFreeDatum(TriangulationData *data, Kerr_ErrorReport **err)
{
    TriangulationHeader *h = data->Header;
    TriImage *images = data->Images;
    const int32_t firstId = images[0].Id, firstBlock = images[0].BlockIndex;
    int32_t base = -1;
    for (int32_t i = 0; i < h->ImageCount && base < 0; i++)
        if (images[i].Availability == 0) base = i;
    if (base < 0) {
        KERR_RAISE_AS("Triangulate", err, 2, nullptr, "There is no basic control for the block !");
        return false;
    }
    bool exchanged = base != 0;
    exchangeImages(data, 0, base);
    int32_t second = -1;
    for (int32_t i = 1; i < h->ImageCount && second < 0; i++)
        if (images[i].ParameterStatus[0] == 0 || images[i].ParameterStatus[1] == 0) second = i;
    if (second < 0) {
        KERR_RAISE_AS("Triangulate", err, 2, nullptr, "There is no basic control for the block !");
        return false;
    }
    exchanged = exchanged || second != 1;
    exchangeImages(data, 1, second);
    const double dX = fabs(images[1].Parameters[0] - images[0].Parameters[0]);
    const double dY = fabs(images[1].Parameters[1] - images[0].Parameters[1]);
    const bool xFixed = images[1].ParameterStatus[0] == 0, yFixed = images[1].ParameterStatus[1] == 0;
    int16_t axis;
    if (xFixed && yFixed)
        axis = dY <= dX ? 0 : 1;
    else if (xFixed) {
        axis = 0;
        if (dX < dY) {
            KERR_RAISE_AS("Triangulate", err, 2, nullptr,
                          "Pseudo-free network adjustment needs fixed dXo larger than dYo!");
            return false;
        }
    } else {
        axis = 1;
        if (dY < dX) {
            KERR_RAISE_AS("Triangulate", err, 2, nullptr,
                          "Pseudo-free network adjustment needs fixed dYo larger than dXo!");
            return false;
        }
    }
    if (h->InteriorMode > 1 || h->InteriorMode < -1) {
        KERR_RAISE_AS("Triangulate", err, 2, nullptr,
                      "Pseudo-free network adjustment is only allowed with same camera parameters!");
        return false;
    }
    if (exchanged) {
        sortRaysAndBand(data);
        keepCommonInteriorWeights(data, findImageById(data, firstId, firstBlock));
    }
    h->PseudoFreeAxis = axis;
    h->ExteriorMode = 4;
    return true;
}

/* Step 15, block order: images numbered by grid cells across the shorter
 * extent of the block. */
bool orderBlock(TriangulationData *data, Kfio_Stream *report)
{
    TriangulationHeader *h = data->Header;
    TriImage *images = data->Images;
    const int32_t n = h->ImageCount;
    if (fabs(images[0].Parameters[5] - images[1].Parameters[5]) > (double)0.18f) {
        TriReportStripWarning(report);
        return true;
    }
    const double k0 = images[0].Parameters[5];
    const double ck = cos(k0), sk = sin(k0);
    double *u = (double *)kmsc_HeapMalloc(2 * (size_t)n * sizeof *u);
    int32_t *order = u ? (int32_t *)kmsc_HeapMalloc((size_t)n * sizeof *order) : nullptr;
    int32_t *grid = nullptr;
    bool ok = false;
    if (!order) goto done;
    {
        double *v = u + n;
        double umin = 0, umax = 0, vmin = 0, vmax = 0;
        for (int32_t i = 0; i < n; i++) {
            const double X = images[i].Parameters[0], Y = images[i].Parameters[1];
            u[i] = ck * X + sk * Y;
            v[i] = ck * Y - sk * X;
            if (i == 0 || u[i] < umin) umin = u[i];
            if (i == 0 || u[i] > umax) umax = u[i];
            if (i == 0 || v[i] < vmin) vmin = v[i];
            if (i == 0 || v[i] > vmax) vmax = v[i];
        }
        const double cell = sqrt((u[1] - u[0]) * (u[1] - u[0]) + (v[1] - v[0]) * (v[1] - v[0]));
        /* Coinciding first centres give no cell size: the images keep their
         * order (and the band is the whole block). */
        if (!(cell > 0.0) || !std::isfinite(cell)) {
            ok = true;
            goto done;
        }
        const double fu = (umax - umin) / cell + 0.5, fv = (vmax - vmin) / cell + 0.5;
        if (!(fu < 46340.0 && fv < 46340.0)) goto done; /* the grid would not fit in memory */
        const int32_t nu = (int32_t)fu + 1, nv = (int32_t)fv + 1;
        grid = (int32_t *)kmsc_HeapMalloc((size_t)nu * (size_t)nv * sizeof *grid);
        if (!grid) goto done;
        memset(grid, 0, (size_t)nu * (size_t)nv * sizeof *grid);
        for (int32_t i = 0; i < n; i++) {
            int32_t cu = (int32_t)((u[i] - umin) / cell + 0.5), cv = (int32_t)((v[i] - vmin) / cell + 0.5);
            grid[(size_t)cv * nu + cu] = 1;
        }
        int32_t number = 0;
        if (nv < nu) {
            for (int32_t cu = 0; cu < nu; cu++)
                for (int32_t cv = nv - 1; cv >= 0; cv--)
                    if (grid[(size_t)cv * nu + cu]) grid[(size_t)cv * nu + cu] = ++number;
        } else {
            for (int32_t cv = nv - 1; cv >= 0; cv--)
                for (int32_t cu = 0; cu < nu; cu++)
                    if (grid[(size_t)cv * nu + cu]) grid[(size_t)cv * nu + cu] = ++number;
        }
        for (int32_t i = 0; i < n; i++) {
            int32_t cu = (int32_t)((u[i] - umin) / cell + 0.5), cv = (int32_t)((v[i] - vmin) / cell + 0.5);
            order[i] = grid[(size_t)cv * nu + cu];
        }
        const int32_t firstId = images[0].Id, firstBlock = images[0].BlockIndex;
        for (int32_t i = 0; i < n; i++) {
            int32_t best = i;
            for (int32_t l = i + 1; l < n; l++)
                if (order[l] < order[best]) best = l;
            if (best != i) {
                exchangeImages(data, i, best);
                const int32_t t = order[i];
                order[i] = order[best];
                order[best] = t;
            }
        }
        sortRaysAndBand(data);
        keepCommonInteriorWeights(data, findImageById(data, firstId, firstBlock));
        ok = true;
    }
done:
    kmsc_HeapFree(grid);
    kmsc_HeapFree(order);
    kmsc_HeapFree(u);
    return ok;
}

/* Step 16: band, point states and the removed counts. */
void pointStatesAndCounts(TriangulationData *data)
{
    TriangulationHeader *h = data->Header;
    if (h->BandWidth > h->ImageCount) h->BandWidth = h->ImageCount;
    for (int32_t j = h->ControlCount; j < h->ControlEntryCount; j++)
        if (data->Points[j].State == POINT_ACTIVE) data->Points[j].State = POINT_CHECK;
    for (int32_t j = h->VerticalControlEnd; j < h->ControlEntryCount; j++)
        if (data->Points[j + 1].FirstObservation - data->Points[j].FirstObservation < 2)
            data->Points[j].State = POINT_FEW_RAYS;
    h->RemovedObservations = h->PointUnknowns = h->ControlCoordinates = 0;
    for (int32_t j = 0; j < h->PointCount; j++) {
        if (data->Points[j].State == POINT_ACTIVE) continue;
        h->RemovedObservations += 2 * (data->Points[j + 1].FirstObservation - data->Points[j].FirstObservation);
        h->PointUnknowns += 3;
        const int32_t range = rangeOf(h, j);
        h->ControlCoordinates += range;
    }
}

/* Step 17: the adjustment; false with its report passed on. */
bool adjust(TriangulationData *data, Kfio_Stream *report, Kerr_ErrorReport **err)
{
    TriangulationHeader *h = data->Header;
    Kerr_ErrorReport *local = nullptr;
    const bool plain = h->ImageCount < 2 || h->BlunderMode == 0 || h->UnequalImageSigmas != 0 || h->GroundMode != 0;
    uint8_t handOver = 1;
    if (!plain) {
        handOver = h->BlunderMode > 0 ? RobustBundle(data, report, &local) : DenmarkBundle(data, report, &local);
        if (local) {
            if (err)
                *err = local;
            else
                kerr_DeleteErrorReportEx(&local);
            return false;
        }
    }
    if (handOver) {
        SelfBundle(data, report, &local);
        if (local) {
            if (err)
                *err = local;
            else
                kerr_DeleteErrorReportEx(&local);
            return false;
        }
    }
    return true;
}

/* Step 18: results into the block's frame and angle unit. */
bool resultsBack(TriangulationData *data, Kerr_ErrorReport **err)
{
    TriangulationHeader *h = data->Header;
    const double *c = h->ControlCentroid;
    for (int32_t i = 0; i < h->ImageCount; i++) {
        TriImage *img = &data->Images[i];
        for (int a = 0; a < 3; a++) img->Parameters[a] += c[a];
        if (h->AngleCode == 1) img->Parameters[3] = -img->Parameters[3];
        memcpy(img->Observed, img->Parameters, sizeof img->Observed);
        if (referenceRotation(h)) rotateByReference(h, img->Parameters + 3, true);
        for (int a = 3; a < 6; a++)
            if (!fromRadians(h, &img->Parameters[a], err)) return false;
    }
    for (int32_t j = 0; j < h->PointCount; j++) {
        data->Points[j].X += c[0];
        data->Points[j].Y += c[1];
        data->Points[j].Z += c[2];
    }
    for (int32_t j = 0; j < h->ControlEntryCount; j++) {
        data->ControlPoints[j].X += c[0];
        data->ControlPoints[j].Y += c[1];
        data->ControlPoints[j].Z += c[2];
    }
    if (h->SwapYZ) {
        for (int32_t i = 0; i < h->ImageCount; i++) {
            TriImage *img = &data->Images[i];
            const double y = img->Parameters[1];
            img->Parameters[1] = -img->Parameters[2];
            img->Parameters[2] = y;
            const uint8_t s = img->ParameterStatus[1];
            img->ParameterStatus[1] = img->ParameterStatus[2];
            img->ParameterStatus[2] = s;
            memcpy(img->Observed, img->Parameters, 3 * sizeof(double));
        }
        for (int32_t j = 0; j < h->PointCount; j++) {
            const double y = data->Points[j].Y;
            data->Points[j].Y = -data->Points[j].Z;
            data->Points[j].Z = y;
        }
        for (int32_t j = 0; j < h->ControlEntryCount; j++) {
            const double y = data->ControlPoints[j].Y;
            data->ControlPoints[j].Y = -data->ControlPoints[j].Z;
            data->ControlPoints[j].Z = y;
        }
    }
    return true;
}

/* Steps 2 to 9 between the listing and the point table. */
bool internalFrameAndWeights(TriangulationData *data, Kerr_ErrorReport **err)
{
    TriangulationHeader *h = data->Header;
    TriImage *images = data->Images;
    const int32_t nImg = h->ImageCount;

    /* Angles. */
    for (int32_t i = 0; i < nImg; i++) {
        TriImage *img = &images[i];
        for (int a = 3; a < 6; a++) {
            if (!toRadians(h, &img->Parameters[a], err)) return false;
            double s = img->Sigmas[a];
            if (!toRadians(h, &s, err)) return false;
            img->Sigmas[a] = (float)s;
        }
        if (referenceRotation(h)) rotateByReference(h, img->Parameters + 3, false);
        if (h->AngleCode == 1) img->Parameters[3] = -img->Parameters[3];
    }

    /* Y/Z exchange. */
    if (h->SwapYZ) {
        for (int32_t i = 0; i < nImg; i++) {
            TriImage *img = &images[i];
            const double y = img->Parameters[1];
            img->Parameters[1] = img->Parameters[2];
            img->Parameters[2] = -y;
            const float s = img->Sigmas[1];
            img->Sigmas[1] = img->Sigmas[2];
            img->Sigmas[2] = s;
            const uint8_t st = img->ParameterStatus[1];
            img->ParameterStatus[1] = img->ParameterStatus[2];
            img->ParameterStatus[2] = st;
        }
        for (int32_t j = 0; j < h->ControlCount; j++) {
            TriControlPoint *c = &data->ControlPoints[j];
            const double y = c->Y;
            c->Y = c->Z;
            c->Z = -y;
            const double s = c->Sigmas[1];
            c->Sigmas[1] = c->Sigmas[2];
            c->Sigmas[2] = s;
        }
    }

    orderControlAndCentre(data);

    /* Derived values. */
    double focalSum = 0.0;
    for (int32_t i = 0; i < nImg; i++) focalSum += images[i].Parameters[6];
    h->InverseFocal = (float)(nImg / focalSum);
    h->ImageScale = h->ImageScale == 0.0f ? 1.0f : h->ImageScale * h->InverseFocal;
    float mx = 0.0f, my = 0.0f;
    if (nImg > 0)
        for (int32_t o = images[0].FirstObservation; o < imageObservationEnd(data, 0); o++) {
            const float ax = (float)fabs(data->Observations[o].X), ay = (float)fabs(data->Observations[o].Y);
            if (ax > mx) mx = ax;
            if (ay > my) my = ay;
        }
    h->MaxFilmX = mx;
    h->MaxFilmY = my;
    h->RadialReference = (float)(trunc(25.0 * ((double)mx * mx + (double)my * my)) / 100.0);
    h->MaxRays = (int16_t)(nImg > INT16_MAX ? INT16_MAX : nImg);
    h->BandWidth = nImg;

    /* Image weights. */
    const int32_t nObs = h->ObservationCount;
    if (h->UnequalImageSigmas == 1) {
        if (nObs < 1 || data->Observations[0].SigmaX == 0.0f || data->Observations[0].SigmaY == 0.0f) {
            KERR_RAISE_AS("Triangulate", err, 2, nullptr, "The image standard deviation is not valid\n");
            return false;
        }
        const double s0 = (double)h->Sigma0;
        const float wx = (float)((s0 / data->Observations[0].SigmaX) * (s0 / data->Observations[0].SigmaX));
        const float wy = (float)((s0 / data->Observations[0].SigmaY) * (s0 / data->Observations[0].SigmaY));
        for (int32_t o = 0; o < nObs; o++) {
            data->Observations[o].SigmaX = wx;
            data->Observations[o].SigmaY = wy;
        }
    } else
        for (int32_t o = 0; o < nObs; o++) data->Observations[o].SigmaX = data->Observations[o].SigmaY = 1.0f;

    if (!weightGroundAndExterior(data)) {
        KERR_RAISE_AS("Triangulate", err, 2, nullptr,
                      "There are either not enough GCPs, or weighted & fixed exterior %s",
                      "orientation parameters as the necessary control information!");
        return false;
    }

    /* Interior weights and observed values. */
    const double s0 = (double)h->Sigma0;
    for (int32_t i = 0; i < nImg; i++)
        for (int a = 6; a < 9; a++) {
            float &s = images[i].Sigmas[a];
            if (h->InteriorMode == -2 || (h->InteriorMode == -1 && i == 0))
                s = s != 0.0f ? (float)((s0 / s) * (s0 / s)) : 0.0f;
            else if (h->InteriorMode != -1)
                s = 0.0f;
        }
    for (int32_t i = 0; i < nImg; i++) memcpy(images[i].Observed, images[i].Parameters, sizeof images[i].Observed);
    return true;
}

} // namespace

extern "C" void Triangulate(TriangulationData *data, Kerr_ErrorReport **err)
{
    KERR_CLEAR(err);
    TriangulationHeader *h = data->Header;
    Kerr_ErrorReport *local = nullptr;
    Kfio_Stream *report = kfio_Open(data->ReportFileName, "w", &local);
    if (!report) {
        KERR_RAISE_AS("Triangulate", err, 2, local, "Temporary file can not be opened for triangulation results");
        return;
    }

    try {
        TriReportHead(h, report);
        if (!listAndConvertImages(data, report, err)) goto done;
        if (!internalFrameAndWeights(data, err)) goto done;
        if (!buildPointTable(data, report)) {
            KERR_RAISE_AS("Triangulate", err, 2, nullptr, kNoMemory);
            goto done;
        }
        if (!initialValues(data, report, err)) goto done;
        spacingAndHandOverTable(data);
        if (!compactControl(data)) {
            KERR_RAISE_AS("Triangulate", err, 2, nullptr, "There are errors in GCP points !");
            goto done;
        }

        /* Exterior reset: weighted and fixed values back to their given ones. */
        for (int32_t i = 0; i < h->ImageCount; i++)
            for (int a = 0; a < 6; a++)
                if (data->Images[i].Sigmas[a] != 0.0f) data->Images[i].Parameters[a] = data->Images[i].Observed[a];

        h->PseudoFreeAxis = 0;
        if (h->VerticalControlEnd < 3 && h->ImageCount > 1 && h->ExteriorMode == 0) {
            if (!pseudoFreeDatum(data, err)) goto done;
        } else if (h->ImageCount > 4) {
            if (!orderBlock(data, report)) {
                KERR_RAISE_AS("Triangulate", err, 2, nullptr, kNoMemory);
                goto done;
            }
        }
        pointStatesAndCounts(data);
        if (!adjust(data, report, err)) goto done;
        resultsBack(data, err);
    } MEMORY_FAILURE_CATCH(err, kNoMemory)

done:
    kfio_Close(report, &local);
    kerr_DeleteErrorReportEx(&local);
}
