/*
 * Driver input from a generated block (see driver_input.h). The film
 * coordinates of the generated observations go back to pixels through the
 * image's film-to-pixel affine, whose inverse becomes the input affine; the
 * internal frame goes back to the block frame by the generator's centroid.
 */
#include "demo/synthetic/driver_input.h"
#include "host/hostcore/kmsc.h"
#include "host/hostcore/kstr.h"
#include "host/sensorlib/kpho_geometry.h"

#include <math.h>
#include <stdio.h>
#include <stdlib.h>
#include <string.h>
#include <algorithm>
#include <random>

namespace {

// A zero size is raised to one byte, so an empty table still gets a block of its own and memset
// has something to clear.
void *zeroed(size_t bytes)
{
    void *p = kmsc_HeapMalloc(bytes ? bytes : 1);
    memset(p, 0, bytes ? bytes : 1);
    return p;
}

// Solves u = a0 + a1 x + a2 y, v = a3 + a4 x + a5 y for x and y. The determinant a1 a5 - a2 a4
// must not be zero, and inv must not be the same array as a, which is still read after inv is
// first written. Example: a = {100, 50, 0, 200, 0, -50} has determinant -2500 and gives x = -2 +
// 0.02 u and y = 4 - 0.02 v.
void invertAffine(const double a[6], double inv[6])
{
    const double det = a[1] * a[5] - a[2] * a[4];
    inv[1] = a[5] / det;
    inv[2] = -a[2] / det;
    inv[4] = -a[4] / det;
    inv[5] = a[1] / det;
    // The offsets come last because they are built from the inverted linear terms.
    inv[0] = -(inv[1] * a[0] + inv[2] * a[3]);
    inv[3] = -(inv[4] * a[0] + inv[5] * a[3]);
}

const double kDegree = 180.0 / M_PI;

/* Internal frame (plus centroid) to the block's axes. */
void toBlockAxes(const DriverInputOptions &o, double *v)
{
    if (!o.swapYZ) return;
    // Y is saved before it is overwritten; (10, 20, 300) becomes (10, -300, 20). The centroid must
    // already be added, since it is given in the unswapped axes.
    const double y = v[1];
    v[1] = -v[2];
    v[2] = y;
}

/* Angles of an internal rotation given in the map frame: Rref^T R. */
void toMapAngles(const DriverInputOptions &o, int16_t code, double *angles)
{
    // Works in place on radians, so it has to run before any conversion to degrees. Both matrices
    // are built, and the angles taken out again, under the same angle code.
    if (!o.topocentric) return;
    double Rref[3][3], R[3][3], M[3][3];
    kpho_RotateAll(o.referenceAngles, Rref, code);
    kpho_RotateAll(angles, R, code);
    for (int r = 0; r < 3; r++)
        for (int c = 0; c < 3; c++) M[r][c] = Rref[0][r] * R[0][c] + Rref[1][r] * R[1][c] + Rref[2][r] * R[2][c];
    kpho_GetAngleFromRotMatrix(angles, M, code);
}

} // namespace

TriangulationData *driverInputFromBlock(const TriangulationData *g, const BlockTruth &truth,
                                        const DriverInputOptions &o, DriverTruth *dt)
{
    const TriangulationHeader *gh = g->Header;
    const int32_t nImg = gh->ImageCount;
    const double *cen = truth.centroid;

    // An explicit order is used as it stands and is not shuffled, though a nonzero seed still
    // reverses the control entries. The permutation for a given seed can differ between standard
    // libraries, because std::shuffle leaves its algorithm open.
    std::vector<int32_t> order = o.imageOrder;
    if (order.empty()) {
        for (int32_t i = 0; i < nImg; i++) order.push_back(i);
        if (o.shuffleSeed) {
            std::mt19937_64 rng(o.shuffleSeed);
            std::shuffle(order.begin(), order.end(), rng);
        }
    }

    TriangulationData *d = (TriangulationData *)zeroed(sizeof *d);
    TriangulationHeader *h = (TriangulationHeader *)zeroed(sizeof *h);
    d->Header = h;
    d->ReportFileName = o.reportFileName;
    h->AngleCode = gh->AngleCode;
    h->AngularUnits = kstr_Duplicate("degrees");
    h->BlunderMode = o.blunderMode;
    h->ApModel = gh->ApModel;
    h->InteriorMode = gh->InteriorMode;
    // A mode given in the options wins; otherwise a generated mode 4 (pseudo-free) becomes 0 and
    // other modes pass through.
    h->ExteriorMode = o.exteriorMode >= 0 ? o.exteriorMode : gh->ExteriorMode == 4 ? 0 : gh->ExteriorMode;
    h->SwapYZ = o.swapYZ ? 1 : 0;
    h->Topocentric = o.topocentric ? 1 : 0;
    for (int a = 0; a < 3; a++) h->MapToTopocentric[3 + a] = o.referenceAngles[a];
    h->GroundMode = 0;
    h->CheckPointsExcluded = 1;
    h->MaxIterations = gh->MaxIterations;
    h->ComputeAccuracy = gh->ComputeAccuracy;
    h->ReportUnits = gh->ReportUnits;
    h->ImageCount = nImg;
    h->Sigma0 = 0.01f;
    h->PixelSize = gh->PixelSize;
    h->ConvergenceLimit = gh->ConvergenceLimit;
    h->RelativeChangeLimit = 0.02f;
    h->RobustFloor = 1e-8f;
    h->BlunderThreshold = 10.8f;
    /* the flying height; the driver makes the position scale of it */
    h->ImageScale = gh->InverseFocal != 0.0f ? gh->ImageScale / gh->InverseFocal : 0.0f;

    // One image more than needed: the extra entry only closes the observation range of the last
    // image.
    d->Images = (TriImage *)zeroed((nImg + 1) * sizeof(TriImage));
    std::vector<TriObservation> obs;
    for (int32_t k = 0; k < nImg; k++) {
        // k is the place in the driver's list, i the index in the generated block. Truth,
        // observation targets and the fixed-image options all go by i.
        const int32_t i = order[k];
        const TriImage *gi = &g->Images[i];
        TriImage *img = &d->Images[k];
        img->Id = gi->Id;
        img->BlockIndex = k;
        invertAffine(gi->FilmAffine, img->FilmAffine);
        img->Availability = o.approximateGiven ? 1 : 2;
        for (int a = 0; a < 6; a++) img->ParameterStatus[a] = o.approximateGiven ? 1 : 2;
        const double *tr = &truth.images[9 * i];
        std::vector<double> t(tr, tr + 9);
        // The order matters: centroid, then the sign of the first angle under code 1, then axes,
        // then map angles. The initial values below take the same steps, so they stay comparable
        // with the truth.
        for (int a = 0; a < 3; a++) t[a] += cen[a];
        if (gh->AngleCode == 1) t[3] = -t[3];
        toBlockAxes(o, t.data());
        toMapAngles(o, gh->AngleCode, t.data() + 3);
        // Stored while the angles are still in radians; only the driver's parameters are turned
        // into degrees later.
        if (dt) dt->images[gi->Id] = t;
        for (int a = 0; a < 9; a++) img->Parameters[a] = gi->Parameters[a];
        for (int a = 0; a < 3; a++) img->Parameters[a] += cen[a];
        if (gh->AngleCode == 1) img->Parameters[3] = -img->Parameters[3];
        toBlockAxes(o, img->Parameters);
        toMapAngles(o, gh->AngleCode, img->Parameters + 3);
        const bool fixedAll = i == o.fixedImage;
        for (int a = 0; a < 6; a++) {
            const bool fixed = fixedAll || (a == 0 && i == o.fixedXImage) || (a == 1 && i == o.fixedYImage) ||
                               (a == 5 && i == o.fixedKappaImage);
            if (!fixed) continue;
            img->ParameterStatus[a] = 0;
            // A fixed value is held at the truth, not at the perturbed initial value. It is copied
            // in radians, so this must come before the conversion to degrees.
            img->Parameters[a] = t[a];
        }
        // A wholly fixed image gets 0. An image with just some values fixed gets 3, but only when
        // no approximate values are given; otherwise it keeps the 1 set above.
        if (fixedAll)
            img->Availability = 0;
        else if (!o.approximateGiven && (i == o.fixedXImage || i == o.fixedYImage || i == o.fixedKappaImage))
            img->Availability = 3;
        for (int a = 3; a < 6; a++) img->Parameters[a] *= kDegree;
        for (int a = 6; a < 9; a++) img->Sigmas[a] = (float)o.interiorSigma;
        // Fixed values keep the zero sigma left by the cleared table. An angular sigma of 5.0e-5
        // rad is stored as about 0.00286 degrees.
        for (int a = 0; a < 6; a++)
            if (img->ParameterStatus[a] != 0) /* angles in the block unit, degrees */
                img->Sigmas[a] = (float)(a < 3 ? o.exteriorSigmaPos : o.exteriorSigmaAng * kDegree);
        img->FirstObservation = (int32_t)obs.size();
        // The generated observations are grouped by point, so the whole point table is walked once
        // per image to regroup them by image. Within an image they follow the order of the point
        // table, whose entry after the last point must hold the end of the final range.
        for (int32_t j = 0; j < gh->PointCount; j++)
            for (int32_t q = g->Points[j].FirstObservation; q < g->Points[j + 1].FirstObservation; q++) {
                const TriObservation *go = &g->Observations[q];
                if (go->Target != i) continue;
                TriObservation ob;
                memset(&ob, 0, sizeof ob);
                // Target changes meaning here: an image index in the generated block, a point id
                // in the driver input.
                ob.Target = g->Points[j].PointId;
                const double *A = gi->FilmAffine;
                // The pixels come from the same affine that was inverted for the image, so
                // applying the stored inverse returns the generated film coordinates, noise and
                // blunders included.
                ob.X = A[0] + A[1] * go->X + A[2] * go->Y;
                ob.Y = A[3] + A[4] * go->X + A[5] * go->Y;
                ob.SigmaX = ob.SigmaY = h->Sigma0;
                obs.push_back(ob);
            }
    }
    // The closing entry lets the range of image k be read as FirstObservation of k up to that of k
    // + 1, for the last image too.
    d->Images[nImg].FirstObservation = (int32_t)obs.size();
    h->ObservationCount = (int32_t)obs.size();
    d->Observations = (TriObservation *)zeroed((obs.size() + 1) * sizeof(TriObservation));
    // With no observations the vector's data pointer may be null, so the copy is skipped.
    if (!obs.empty()) memcpy(d->Observations, obs.data(), obs.size() * sizeof(TriObservation));

    /* Control entries: generated order reversed, so that the driver has to
     * sort them by class. */
    const int32_t nc = gh->ControlEntryCount;
    d->ControlPoints = (TriControlPoint *)zeroed((nc + 1) * sizeof(TriControlPoint));
    for (int32_t e = 0; e < nc; e++) {
        // Reversal visits each generated entry once: with five entries, e = 0 takes j = 4 and e =
        // 4 takes j = 0.
        const int32_t j = o.shuffleSeed ? nc - 1 - e : e;
        const TriControlPoint *gc = &g->ControlPoints[j];
        TriControlPoint *c = &d->ControlPoints[e];
        c->PointId = gc->PointId;
        // The class follows from the generated index j, not from e, because the range ends refer
        // to the generated order. With ends 4, 6 and 9, entry 5 gets class 2 and entry 8 class 1.
        // Entries from 9 on get their own class with a negative sign, so 3 becomes -3, while one
        // already zero or negative is kept.
        if (j < gh->FullControlEnd)
            c->Class = 3;
        else if (j < gh->HorizontalControlEnd)
            c->Class = 2;
        else if (j < gh->VerticalControlEnd)
            c->Class = 1;
        else
            c->Class = gc->Class > 0 ? (int16_t)-gc->Class : gc->Class;
        double v[3] = {gc->X + cen[0], gc->Y + cen[1], gc->Z + cen[2]};
        toBlockAxes(o, v);
        c->X = v[0];
        c->Y = v[1];
        c->Z = v[2];
    }
    h->ControlCount = nc;
    if (dt)
        for (int32_t j = 0; j < gh->PointCount; j++) {
            // Truth is kept for every entry of the point table, tie points included, and is keyed
            // by id so that it does not depend on the order of the driver's tables.
            std::vector<double> v = {truth.points[3 * j] + cen[0], truth.points[3 * j + 1] + cen[1],
                                     truth.points[3 * j + 2] + cen[2]};
            toBlockAxes(o, v.data());
            dt->points[g->Points[j].PointId] = v;
        }
    return d;
}
