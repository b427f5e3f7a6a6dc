/*
 * A small, fully determined block for the adjustment's failure, report and
 * memory tests: four vertical images in one strip over a known set of
 * points (full, horizontal and vertical control, check points, ties),
 * projected exactly and then moved by a fixed pattern of small image errors,
 * so that every run of it prints the same numbers. The record is built in
 * the entry state of the self-calibrating adjustment (internal frame,
 * weights in the sigma slots, point-sorted observations, band width,
 * control ranges), all from the toolkit heap.
 */
#ifndef CAMERA_TRIANGULATION_TESTS_BUNDLE_FIXTURE_H
#define CAMERA_TRIANGULATION_TESTS_BUNDLE_FIXTURE_H

#include "camera/triangulation/tri_records.h"
#include "camera/triangulation/tri_rotation.h"
#include "host/hostcore/kmsc.h"
#include "host/hostcore/kstr.h"

#include <cmath>
#include <cstring>
#include <vector>

struct FixtureOptions {
    int16_t apModel = 0;
    int16_t reportUnits = 1;
    int16_t exteriorMode = 0;
    int16_t interiorMode = 0;
    int16_t swapYZ = 0;
    int16_t angleCode = 2;
    int32_t bandWidth = 3;      /* images; a point spans at most three */
    double errorMm = 0.004;     /* size of the fixed image error pattern */
    int32_t images = 4;
};

inline void *fixtureAlloc(size_t bytes)
{
    void *p = kmsc_HeapMalloc(bytes);
    memset(p, 0, bytes);
    return p;
}

/* Ground points (internal frame, metres): 4 full, 1 horizontal, 1 vertical
 * control, 1 full and 1 vertical check point, then tie points. */
inline std::vector<double> fixtureGround()
{
    return {-700, -350, 12,  700,  -340, 25, -690, 360, 8,   710,  355,  30, /* full */
            0,    -380, 40,                                                 /* horizontal */
            10,   390,  5,                                                  /* vertical */
            -300, 10,   15,  320,  -20,  22,                                /* check */
            -650, 0,    10,  -320, -330, 18, -310, 340, 14,  0,    0,    35, 0, -200, 28,
            0,    220,  21,  330,  330,  16, 320,  -330, 19, 660,  10,   27, -120, 90, 33,
            1000, -300, 20,  1050, 320,  12, 1300, 0,    25, 1250, -350, 30, 1280, 360, 18,
            1200, 50,   22};
}

inline TriangulationData *makeFixtureBlock(const FixtureOptions &o = FixtureOptions())
{
    const int32_t nImg = o.images;
    const std::vector<double> G = fixtureGround();
    const int32_t nPts = (int32_t)G.size() / 3;
    TriangulationData *d = (TriangulationData *)fixtureAlloc(sizeof *d);
    TriangulationHeader *h = (TriangulationHeader *)fixtureAlloc(sizeof *h);
    d->Header = h;
    h->AngleCode = o.angleCode;
    h->SwapYZ = o.swapYZ;
    h->AngularUnits = kstr_Duplicate("degrees");
    h->ApModel = o.apModel;
    h->InteriorMode = o.interiorMode;
    h->ExteriorMode = o.exteriorMode;
    h->MaxIterations = 10;
    h->ComputeAccuracy = 1;
    h->ReportUnits = o.reportUnits;
    h->ImageCount = nImg;
    h->PointCount = nPts;
    h->BandWidth = o.bandWidth < nImg ? o.bandWidth : nImg;
    h->FullControlEnd = 4;
    h->HorizontalControlEnd = 5;
    h->VerticalControlEnd = 6;
    h->ControlCount = 6;
    h->ControlEntryCount = 8;
    h->Sigma0 = 0.01f;
    h->PixelSize = 0.01f;
    h->ConvergenceLimit = 1e-4f;
    h->RelativeChangeLimit = 0.02f;
    h->RobustFloor = 1e-8f;
    h->BlunderThreshold = 10.8f;
    h->InverseFocal = 1.0f / 150.0f;
    h->ImageScale = (float)(1000.0 * (double)h->InverseFocal);
    h->GridSpacing = 60.0f;
    h->ControlCentroid[0] = 500000.0;
    h->ControlCentroid[1] = 4200000.0;
    h->ControlCentroid[2] = 300.0;

    d->Images = (TriImage *)fixtureAlloc((nImg + 1) * sizeof(TriImage));
    for (int32_t i = 0; i < nImg; i++) {
        TriImage *img = &d->Images[i];
        img->Id = 101 + i;
        img->BlockIndex = i;
        /* film mm to pixels: 100 px/mm, rows downwards, small rotation */
        const double A[6] = {11500.0, 100.0, 0.02, 11500.0, 0.03, -100.0};
        memcpy(img->FilmAffine, A, sizeof A);
        for (int a = 0; a < 6; a++) img->ParameterStatus[a] = 2;
        img->Availability = 2;
        const double truth[9] = {-600.0 + 600.0 * i, 5.0 * i, 1000.0 + 3.0 * i, 0.004 - 0.003 * i, -0.002 + 0.002 * i,
                                 0.01 * (i - 1), 150.0, 0.0, 0.0};
        memcpy(img->Parameters, truth, sizeof truth);
        RotationMatrixFromAngles(img->Parameters + 3, img->Rotation, h->AngleCode);
    }

    /* Project, keep points seen on at least one image. */
    std::vector<TriObservation> obs;
    d->Points = (TriPoint *)fixtureAlloc((nPts + 1) * sizeof(TriPoint));
    d->ControlPoints = (TriControlPoint *)fixtureAlloc((h->ControlEntryCount + 1) * sizeof(TriControlPoint));
    int32_t maxRays = 0, pattern = 0;
    for (int32_t j = 0; j < nPts; j++) {
        TriPoint *pt = &d->Points[j];
        pt->PointId = j < 8 ? 1 + j : 1001 + j;
        pt->State = j >= h->ControlCount && j < h->ControlEntryCount ? POINT_CHECK : POINT_ACTIVE;
        pt->FirstObservation = (int32_t)obs.size();
        const double *P = &G[3 * j];
        for (int32_t i = 0; i < nImg; i++) {
            const TriImage *img = &d->Images[i];
            const double *R = img->Rotation;
            double D[3] = {P[0] - img->Parameters[0], P[1] - img->Parameters[1], P[2] - img->Parameters[2]};
            double U = R[0] * D[0] + R[3] * D[1] + R[6] * D[2];
            double V = R[1] * D[0] + R[4] * D[1] + R[7] * D[2];
            double W = R[2] * D[0] + R[5] * D[1] + R[8] * D[2];
            double x = -150.0 * U / W, y = -150.0 * V / W;
            if (fabs(x) > 115.0 || fabs(y) > 115.0) continue;
            static const double ex[7] = {1, -2, 0.5, 3, -1.5, -0.5, 2};
            static const double ey[5] = {-1, 2.5, 1, -3, 0.5};
            TriObservation ob;
            memset(&ob, 0, sizeof ob);
            ob.Target = i;
            ob.X = x + o.errorMm * ex[pattern % 7];
            ob.Y = y + o.errorMm * ey[pattern % 5];
            ob.SigmaX = ob.SigmaY = 1.0f;
            pattern++;
            obs.push_back(ob);
        }
        int32_t rays = (int32_t)obs.size() - pt->FirstObservation;
        if (rays > maxRays) maxRays = rays;
        /* initial values: the truth moved */
        pt->X = P[0] + (j < 4 ? 0.0 : 0.6);
        pt->Y = P[1] + (j < 4 ? 0.0 : -0.4);
        pt->Z = P[2] + (j < 4 ? 0.0 : 0.9);
        if (j < h->ControlEntryCount) {
            TriControlPoint *cp = &d->ControlPoints[j];
            cp->PointId = pt->PointId;
            cp->Class = j < 4 ? 3 : j == 4 ? 2 : j == 5 ? 1 : j == 6 ? -3 : -1;
            cp->X = P[0];
            cp->Y = P[1];
            cp->Z = P[2];
            /* control entries start at their given coordinates */
            if (j < 6) {
                if (j != 5) {
                    pt->X = P[0];
                    pt->Y = P[1];
                }
                if (j != 4) pt->Z = P[2];
            }
        }
    }
    d->Points[nPts].FirstObservation = (int32_t)obs.size();
    h->ObservationCount = (int32_t)obs.size();
    h->MaxRays = (int16_t)maxRays;
    d->Observations = (TriObservation *)fixtureAlloc((obs.size() + 1) * sizeof(TriObservation));
    memcpy(d->Observations, obs.data(), obs.size() * sizeof(TriObservation));
    /* removed counts: the check points take no part */
    for (int32_t j = 0; j < nPts; j++) {
        if (d->Points[j].State == POINT_ACTIVE) continue;
        h->RemovedObservations += 2 * (d->Points[j + 1].FirstObservation - d->Points[j].FirstObservation);
        h->PointUnknowns += 3;
    }
    /* corner of image 0's observations, radial reference */
    for (int32_t j = 0; j < nPts; j++)
        for (int32_t k = d->Points[j].FirstObservation; k < d->Points[j + 1].FirstObservation; k++)
            if (d->Observations[k].Target == 0) {
                h->MaxFilmX = std::fmax(h->MaxFilmX, (float)fabs(d->Observations[k].X));
                h->MaxFilmY = std::fmax(h->MaxFilmY, (float)fabs(d->Observations[k].Y));
            }
    h->RadialReference =
        (float)((double)(int64_t)(25.0 * ((double)h->MaxFilmX * h->MaxFilmX + (double)h->MaxFilmY * h->MaxFilmY)) /
                100.0);
    /* initial orientation: the truth moved; observed values */
    for (int32_t i = 0; i < nImg; i++) {
        TriImage *img = &d->Images[i];
        img->Parameters[0] += 1.5;
        img->Parameters[1] -= 1.0;
        img->Parameters[2] += 2.0;
        img->Parameters[3] += 0.001;
        img->Parameters[4] -= 0.0015;
        img->Parameters[5] += 0.002;
        memcpy(img->Observed, img->Parameters, sizeof img->Observed);
    }
    return d;
}

#endif
