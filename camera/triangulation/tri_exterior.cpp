/*
 * Fixed exterior orientations in the internal form: every image whose six
 * exterior values are Fixed gets its entered orientation as its solved one,
 * in metres and radians (topocentric about the block's topocentre where the
 * block has one, or its reference is geographic), and its ground footprint.
 * Also the unit, projection and topocentric-frame helpers the other
 * block-side triangulation files share (tri_integration_internal.h).
 */
#include "camera/triangulation/tri_integration.h"
#include "camera/triangulation/tri_integration_internal.h"

#include "blockkit/core/accessors.h"
#include "host/hostcore/kint.h"
#include "host/hostcore/kmsc.h"
#include "host/sensorlib/kpho_camera.h"
#include "host/sensorlib/kpho_geometry.h"
#include "host/sensorlib/kpho_numeric.h"

#include <cmath>
#include <cstring>

extern "C" int32_t TriBlockIsGeographic(const Warpinfo *w)
{
    return w && w->ProParameters && w->ProParameters->proType == 0 && w->ProParameters->proNumber == 0;
}

extern "C" int32_t TriUnitFactor(const char *from, const char *to, int32_t axis, double *factor,
                                 Kerr_ErrorReport **hostErr)
{
    double p[2] = {axis == 0 ? 1.0 : 0.0, axis == 0 ? 0.0 : 1.0};
    Kerr_ErrorReport *local = nullptr;
    kprj_PointsConvertByUnitName(p, from, p, to, 1, &local);
    if (local) {
        if (hostErr) *hostErr = local;
        else kerr_DeleteErrorReportEx(&local);
        return 0;
    }
    *factor = p[axis];
    return 1;
}

extern "C" int32_t TriBlockFactors(const Warpinfo *w, int32_t toBlock, double *horizontal, double *vertical,
                                   Kerr_ErrorReport **hostErr)
{
    const char *internal = TriBlockIsGeographic(w) ? "radians" : "meters";
    if (toBlock)
        return TriUnitFactor(internal, w->RefUnits, 0, horizontal, hostErr) &&
               TriUnitFactor("meters", w->RefZunits, 1, vertical, hostErr);
    return TriUnitFactor(w->RefUnits, internal, 0, horizontal, hostErr) &&
           TriUnitFactor(w->RefZunits, "meters", 1, vertical, hostErr);
}

extern "C" int32_t TriTopocentreDefine(Warpinfo *w, const Kprj_Projection *projection, int32_t geographic, double cx,
                                       double cy, Kerr_ErrorReport **hostErr)
{
    if (w->TopocenterDefined != 0) return 1;
    double c[2] = {cx, cy};
    Kerr_ErrorReport *local = nullptr;
    if (!geographic && projection->inverse(c, projection->data, c, 1, &local) != 0) {
        if (hostErr) *hostErr = local;
        else kerr_DeleteErrorReportEx(&local);
        return 0;
    }
    kerr_DeleteErrorReportEx(&local);
    w->TopocenterDefined = 1;
    w->CenterLon = c[0];
    w->CenterLat = c[1];
    return 1;
}

extern "C" int32_t TriToGeographic(const Kprj_Projection *projection, double *x, double *y, Kerr_ErrorReport **hostErr)
{
    double p[2] = {*x, *y};
    Kerr_ErrorReport *local = nullptr;
    if (projection->inverse(p, projection->data, p, 1, &local) != 0) {
        if (hostErr) *hostErr = local;
        else kerr_DeleteErrorReportEx(&local);
        return 0;
    }
    kerr_DeleteErrorReportEx(&local);
    *x = p[0];
    *y = p[1];
    return 1;
}

extern "C" void TriToTangentPlane(const Kprj_Spheroid *s, const Kmod_TangentPlaneTransform *transform, double *x,
                                  double *y, double *z)
{
    double X, Y, Z;
    kmod_GeographicToGeocentric(*x, *y, *z, &X, &Y, &Z, s->eSquared, s->a);
    kmod_GeocentricToTangentPlane(X, Y, Z, x, y, z, transform);
}

extern "C" void TriReferencePoints(double cx, double cy, double map[4][3], double topo[4][3])
{
    const double pts[4][3] = {{cx - 1000.0, cy - 1000.0, 0.0},
                              {cx + 1000.0, cy - 1000.0, 0.0},
                              {cx - 500.0, cy, 400.0},
                              {cx + 1000.0, cy + 1000.0, 400.0}};
    memcpy(map, pts, sizeof pts);
    memcpy(topo, pts, sizeof pts);
}

extern "C" int32_t TriReferenceSimilarity(const Kprj_Spheroid *s, const Kmod_TangentPlaneTransform *transform,
                                          double map[4][3], double topo[4][3], double par[7])
{
    for (int k = 0; k < 4; k++) TriToTangentPlane(s, transform, &topo[k][0], &topo[k][1], &topo[k][2]);
    return kpho_Solve3DLinearTrans(4, map, topo, par);
}

/* kpho_RotateAll's code of the model's RotationType. */
static int32_t rotationCode(int32_t rotationType)
{
    return rotationType == 1 ? 1 : rotationType == 0 ? 2 : 0;
}

/* The footprint of one converted image into *corners (ground X, Y in the
 * block's units); 1 when it was made, 0 when the image keeps its previous
 * one, -1 with a report when the conversion must stop. */
static int32_t footprint(FrameModelInfo *model, Image_data *image, Camera_Frame *frame, Kprj_Projection **projection,
                         Kmod_TangentPlaneTransform **transform, double corners[8], Kerr_ErrorReport **err)
{
    Warpinfo *w = model->Block;
    Kerr_ErrorReport *lerr = nullptr;
    double exterior[6], affine[6], matrix[12];
    memcpy(exterior, frame->FinalExterior, sizeof exterior);
    const int32_t yAxis = model->DirectionType == 1;
    double H;
    if (model->FlyHeightValid == 1) H = fabs(model->AverageFlyHeight);
    else H = fabs(yAxis ? exterior[1] : exterior[2]);
    if (H == 0.0) return 0;
    const double zg = yAxis ? H - exterior[1] : exterior[2] - H;

    /* A frame that names no camera of the list or has no pixel-to-film
     * affine cannot be projected. */
    const int32_t ci = frame->CameraIndex;
    if (!model->Cameras || ci < 0 || ci >= model->CameraCount) return 0;
    if (!frame->ImageToFilm || kfga_PolynomialAffineGet(frame->ImageToFilm, affine) != 0) return 0;
    const Camera_Info *camera = &model->Cameras[ci];
    affine[0] -= camera->XPrincipal;
    affine[3] -= camera->YPrincipal;
    if (kpho_Get3x4ParFromInnerOuter(affine, exterior, camera->FocalLength, model->RotationType,
                                     model->DirectionType, matrix) != 0) {
        KERR_RAISE_AS("ConvertExt2Internal", err, 2, nullptr, "Error with kpho_Get3x4ParFromInnerOuter!");
        return -1;
    }
    const double c = (double)image->ImageColumns - 1.0, r = (double)image->ImageRows - 1.0;
    const double px[4] = {0.0, c, c, 0.0}, py[4] = {0.0, 0.0, r, r};
    double height[4];
    for (int k = 0; k < 4; k++) {
        /* A corner whose ray misses the plane leaves the footprint as it was. */
        if (kpho_CameraImageAndZToXY(matrix, model->DirectionType, px[k], py[k], zg, &corners[2 * k],
                                     &corners[2 * k + 1]) != 0)
            return 0;
        height[k] = zg;
    }

    if (frame->EarthCurvatureIsApplied && w->ProParameters) {
        const Kprj_Spheroid *s = w->ProParameters->proSpheroid;
        if (!*projection) {
            *projection = kprj_ProjectionInit(kint_GetInit(), w->ProParameters, &lerr);
            if (!*projection || lerr) {
                kprj_ProjectionFree(projection);
                KERR_RAISE_AS("ConvertExt2Internal", err, 2, lerr, "kprj_ProjectionInit failed");
                return -1;
            }
        }
        if (!*transform && s)
            *transform = kmod_DeriveTp2GcTransform(w->CenterLon, w->CenterLat, 0.0, s->eSquared, s->a);
        if (!s || !*transform) {
            KERR_RAISE_AS("ConvertExt2Internal", err, 2, nullptr, "kprj_ProjectionInit failed");
            return -1;
        }
        for (int k = 0; k < 4; k++) {
            double X, Y, Z, lon, lat, hgt;
            kmod_TangentPlaneToGeocentric(corners[2 * k], corners[2 * k + 1], height[k], &X, &Y, &Z, *transform);
            kmod_GeocentricToGeographic(X, Y, Z, &lon, &lat, &hgt, s->eSquared, s->a);
            corners[2 * k] = lon;
            corners[2 * k + 1] = lat;
        }
        if ((*projection)->forward &&
            (*projection)->forward(corners, (*projection)->data, corners, 4, &lerr) != 0) {
            KERR_RAISE_AS("ConvertExt2Internal", err, 2, lerr, "Error with forward geographic transformation!");
            return -1;
        }
        kerr_DeleteErrorReportEx(&lerr);
    }

    double f = 1.0;
    if (!TriUnitFactor(TriBlockIsGeographic(w) ? "radians" : "meters", w->RefUnits, 0, &f, &lerr)) {
        KERR_RAISE_AS("ConvertExt2Internal", err, 2, lerr, "kprj_PointsConvertByUnitName failed");
        return -1;
    }
    if (f != 1.0)
        for (int k = 0; k < 8; k++) corners[k] *= f;
    return 1;
}

extern "C" void ConvertExt2Internal(FrameModelInfo *model, Kerr_ErrorReport **err)
{
    KERR_CLEAR(err);
    Kerr_ErrorReport *lerr = nullptr;
    Warpinfo *w = model ? model->Block : nullptr;
    uint8_t *selected = nullptr;
    double(*mapPoints)[3] = nullptr, (*topoPoints)[3] = nullptr;
    Kprj_Projection *projection = nullptr;
    Kmod_TangentPlaneTransform *transform = nullptr;
    const int32_t code = model ? rotationCode(model->RotationType) : 0;
    int32_t n = w ? w->ImageCount : 0, chosen = 0, geographic = 0;
    double h = 1.0, v = 1.0;
    if (n < 1) return;
    geographic = TriBlockIsGeographic(w);

    selected = (uint8_t *)kmsc_HeapMalloc((size_t)n);
    if (!selected) {
        KERR_RAISE(err, 2, nullptr, "Not enough memory for ConvertExt2Internal !");
        return;
    }
    for (int32_t i = 0; i < n; i++) {
        const Camera_Frame *frame = (const Camera_Frame *)kbgm_ModelGet(w, i);
        selected[i] = 0;
        if (!frame) continue;
        int32_t fixed = 1;
        for (int k = 0; k < 6; k++)
            if (frame->Status[k] != EXTERIOR_STATUS_FIXED) fixed = 0;
        selected[i] = (uint8_t)fixed;
        chosen += fixed;
    }
    if (chosen == 0) goto done;

    /* Units. */
    if (!TriUnitFactor(w->RefUnits, geographic ? "radians" : "meters", 0, &h, &lerr) ||
        !TriUnitFactor(w->RefZunits, "meters", 1, &v, &lerr)) {
        KERR_RAISE(err, 2, lerr, "kprj_PointsConvertByUnitName failed");
        lerr = nullptr;
        goto done;
    }
    for (int32_t i = 0; i < n; i++) {
        if (!selected[i]) continue;
        Camera_Frame *frame = (Camera_Frame *)kbgm_ModelGet(w, i);
        double e[6];
        memcpy(e, frame->InitExterior, sizeof e);
        e[0] *= h;
        e[1] *= h;
        e[2] *= v;
        for (int k = 3; k < 6; k++) {
            e[k] = kpho_input2rad(e[k], w->AngUnits, &lerr);
            if (lerr) {
                KERR_RAISE(err, 2, lerr, "Angle unit %s cannot be converted", w->AngUnits ? w->AngUnits : "");
                lerr = nullptr;
                goto done;
            }
        }
        memcpy(frame->FinalExterior, e, sizeof e);
    }

    mapPoints = (double(*)[3])kmsc_HeapMalloc(4 * sizeof *mapPoints);
    topoPoints = (double(*)[3])kmsc_HeapMalloc(4 * sizeof *topoPoints);
    if (!mapPoints || !topoPoints) {
        KERR_RAISE(err, 2, nullptr, "Not enough memory for topocentric transformation !");
        goto done;
    }

    /* The topocentric frame. */
    if (w->ProParameters && (geographic || w->TopocenterDefined == 1)) {
        const Kprj_Spheroid *s = w->ProParameters->proSpheroid;
        projection = kprj_ProjectionInit(kint_GetInit(), w->ProParameters, &lerr);
        if (!projection || lerr || !s) {
            KERR_RAISE(err, 2, lerr, "kprj_ProjectionInit failed");
            lerr = nullptr;
            goto done;
        }
        if (!geographic && (!projection->forward || !projection->inverse)) {
            KERR_RAISE(err, 2, nullptr, "No geographic transformation in destination projection!");
            goto done;
        }
        double cx = 0.0, cy = 0.0;
        for (int32_t i = 0; i < n; i++) {
            if (!selected[i]) continue;
            const Camera_Frame *frame = (const Camera_Frame *)kbgm_ModelGet(w, i);
            cx += frame->FinalExterior[0];
            cy += frame->FinalExterior[1];
        }
        cx /= chosen;
        cy /= chosen;
        if (!TriTopocentreDefine(w, projection, geographic, cx, cy, &lerr)) {
            KERR_RAISE(err, 2, lerr, "Converting to geographic coordinates failed");
            lerr = nullptr;
            goto done;
        }
        if (!geographic) {
            TriReferencePoints(cx, cy, mapPoints, topoPoints);
            for (int32_t i = 0; i < n; i++) {
                if (!selected[i]) continue;
                /* by value: the frame record is packed */
                Camera_Frame *frame = (Camera_Frame *)kbgm_ModelGet(w, i);
                double x = frame->FinalExterior[0], y = frame->FinalExterior[1];
                if (!TriToGeographic(projection, &x, &y, &lerr)) {
                    KERR_RAISE(err, 2, lerr, "Converting to geographic coordinates failed");
                    lerr = nullptr;
                    goto done;
                }
                frame->FinalExterior[0] = x;
                frame->FinalExterior[1] = y;
            }
            for (int k = 0; k < 4; k++)
                if (!TriToGeographic(projection, &topoPoints[k][0], &topoPoints[k][1], &lerr)) {
                    KERR_RAISE(err, 2, lerr, "Converting to geographic coordinates failed");
                    lerr = nullptr;
                    goto done;
                }
        }
        transform = kmod_DeriveTp2GcTransform(w->CenterLon, w->CenterLat, 0.0, s->eSquared, s->a);
        if (!transform) {
            KERR_RAISE(err, 2, nullptr, "Not enough memory for topocentric transformation !");
            goto done;
        }
        for (int32_t i = 0; i < n; i++) {
            if (!selected[i]) continue;
            Camera_Frame *frame = (Camera_Frame *)kbgm_ModelGet(w, i);
            double x = frame->FinalExterior[0], y = frame->FinalExterior[1], z = frame->FinalExterior[2];
            TriToTangentPlane(s, transform, &x, &y, &z);
            frame->FinalExterior[0] = x;
            frame->FinalExterior[1] = y;
            frame->FinalExterior[2] = z;
        }
        if (!geographic) {
            double par[7];
            if (TriReferenceSimilarity(s, transform, mapPoints, topoPoints, par) != 0) {
                KERR_RAISE(err, 2, nullptr, "Cannot solve 3D linear transformation.");
                goto done;
            }
            double Rt[3][3];
            kpho_RotateAll(par + 3, Rt, code);
            for (int32_t i = 0; i < n; i++) {
                if (!selected[i]) continue;
                Camera_Frame *frame = (Camera_Frame *)kbgm_ModelGet(w, i);
                double a[3] = {frame->FinalExterior[3], frame->FinalExterior[4], frame->FinalExterior[5]};
                double R[3][3], M[3][3];
                kpho_RotateAll(a, R, code);
                for (int r = 0; r < 3; r++)
                    for (int c = 0; c < 3; c++) {
                        double sum = 0.0;
                        for (int k = 0; k < 3; k++) sum += Rt[r][k] * R[k][c];
                        M[r][c] = sum;
                    }
                kpho_GetAngleFromRotMatrix(a, M, code);
                frame->FinalExterior[3] = a[0];
                frame->FinalExterior[4] = a[1];
                frame->FinalExterior[5] = a[2];
            }
        }
    }

    /* Solved state and footprints. */
    for (int32_t i = 0; i < n; i++) {
        if (!selected[i]) continue;
        Image_data *image = kbgm_ImageGet(w, i);
        Camera_Frame *frame = (Camera_Frame *)kbgm_ModelGet(w, i);
        if (image) image->ExteriorOrientationExist = 1;
        frame->ExteriorSolution = 1;
        /* The orientation is topocentric exactly when it went through the
         * tangent plane above. */
        frame->EarthCurvatureIsApplied = w->ProParameters && w->TopocenterDefined == 1 ? 1 : 0;
        if (!frame->InteriorSolution || !image) continue;
        double corners[8];
        int32_t made = footprint(model, image, frame, &projection, &transform, corners, err);
        if (made < 0) goto done;
        if (made == 1) {
            image->ValidCorners = 1;
            memcpy(image->ImageCorners, corners, sizeof corners);
        }
    }

done:
    kerr_DeleteErrorReportEx(&lerr);
    kprj_ProjectionFree(&projection);
    kmsc_HeapFree(transform);
    kmsc_HeapFree(mapPoints);
    kmsc_HeapFree(topoPoints);
    kmsc_HeapFree(selected);
}
