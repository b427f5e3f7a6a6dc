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
#include "camera/model/geometry.h"

#include "blockkit/core/accessors.h"
#include "host/hostcore/kint.h"
#include "host/hostcore/kmsc.h"
#include "host/sensorlib/kpho_camera.h"
#include "host/sensorlib/kpho_geometry.h"
#include "host/sensorlib/kpho_numeric.h"

#include <cmath>
#include <cstring>

// Converts entered exterior orientations into solved ones in metres and radians and derives ground
// footprints from them. ConvertExt2Internal runs the stages in a fixed order on one shared
// ExteriorConversion: selection, unit conversion, the topocentric frame where it applies, then
// solved flags and footprints. Each stage reads what the previous one left in FinalExterior, so
// the order cannot be changed. The projection and tangent-plane transform made for the frame are
// reused by the footprints and released at the end. The Tri helpers return 1 on success and hand a
// failure report to the caller, except TriReferenceSimilarity, whose success is 0.
extern "C" int32_t TriBlockIsGeographic(const Warpinfo *w)
{
    return w && w->ProParameters && w->ProParameters->proType == 0 && w->ProParameters->proNumber == 0;
}

// Obtains the factor by converting a unit vector and reading back the same component: axis 0 sends
// (1, 0) for a horizontal unit, axis 1 sends (0, 1) for a height unit. A unit of 1000 metres
// converted to metres thus gives 1000. *factor is untouched on failure, and the report then
// belongs to *hostErr, or is deleted when the caller passed none.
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

// toBlock selects the direction: nonzero goes from internal units to the block's, zero from the
// block's to internal. Heights are in metres internally even for a geographic block; only the
// horizontal unit switches to radians. The vertical factor is not attempted after a horizontal
// failure, so *hostErr receives one report at most, but *horizontal may already be set when 0 is
// returned for the vertical.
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
    // A centre that already exists wins over cx, cy: orientations computed about it would no
    // longer match if it moved.
    if (w->TopocenterDefined != 0) return 1;
    double c[2] = {cx, cy};
    Kerr_ErrorReport *local = nullptr;
    // A geographic centre is already longitude and latitude in radians; a map centre goes through
    // the inverse projection, in place. The block is written only after this succeeds, so a
    // failure leaves it without a half-defined topocentre.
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

// Works on a copy and writes x and y back together only on success, so a failed point keeps its
// map coordinates.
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

// Expects longitude and latitude in radians and height in metres, and replaces them with
// tangent-plane metres. The geocentric step needs its own X, Y, Z because the inputs are also the
// outputs.
extern "C" void TriToTangentPlane(const Kprj_Spheroid *s, const Kmod_TangentPlaneTransform *transform, double *x,
                                  double *y, double *z)
{
    double X, Y, Z;
    kmod_GeographicToGeocentric(*x, *y, *z, &X, &Y, &Z, s->eSquared, s->a);
    kmod_GeocentricToTangentPlane(X, Y, Z, x, y, z, transform);
}

// The points spread over a 2 km square at heights 0 and 400 and do not lie in one plane, which
// lets them fix a rotation about all three axes. For a centre of (500000, 4000000) the first is
// (499000, 3999000, 0). Both arrays start equal; the caller must take the X and Y of topo to
// geographic before TriReferenceSimilarity.
extern "C" void TriReferencePoints(double cx, double cy, double map[4][3], double topo[4][3])
{
    const double pts[4][3] = {{cx - 1000.0, cy - 1000.0, 0.0},
                              {cx + 1000.0, cy - 1000.0, 0.0},
                              {cx - 500.0, cy, 400.0},
                              {cx + 1000.0, cy + 1000.0, 400.0}};
    memcpy(map, pts, sizeof pts);
    memcpy(topo, pts, sizeof pts);
}

// Overwrites topo with tangent-plane coordinates, so a set of points serves for one call only. The
// result is the solver's own code, 0 for success, and the rotation angles start at par[3].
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
    // The camera's distance from the ground is measured along Y for a Y-axis block (DirectionType
    // 1) and along Z otherwise. Without a valid average fly height, the station's own coordinate
    // stands in for it; a zero leaves no distance to project over, and the image keeps its old
    // footprint.
    const double station = model->DirectionType == 1 ? exterior[1] : exterior[2];
    const double H = model->FlyHeightValid == 1 ? fabs(model->AverageFlyHeight) : fabs(station);
    if (H == 0.0) return 0;
    /* the ground of the frame geometry: in front of a Y-axis camera */
    const double zg = FlyHeightGround(model->DirectionType, station, H);

    /* A frame that names no camera of the list or has no pixel-to-film
     * affine cannot be projected. */
    const int32_t ci = frame->CameraIndex;
    if (!model->Cameras || ci < 0 || ci >= model->CameraCount) return 0;
    if (!frame->ImageToFilm || kfga_PolynomialAffineGet(frame->ImageToFilm, affine) != 0) return 0;
    const Camera_Info *camera = &model->Cameras[ci];
    // Elements 0 and 3 are the affine's constant terms, so subtracting the principal point here
    // makes all film coordinates relative to it. Only the local copy changes; the frame's
    // ImageToFilm stays as it was.
    affine[0] -= camera->XPrincipal;
    affine[3] -= camera->YPrincipal;
    if (kpho_Get3x4ParFromInnerOuter(affine, exterior, camera->FocalLength, model->RotationType,
                                     model->DirectionType, matrix) != 0) {
        KERR_RAISE_AS("ConvertExt2Internal", err, 2, nullptr, "Error with kpho_Get3x4ParFromInnerOuter!");
        return -1;
    }
    // Corners are the centres of the outermost pixels: 1000 columns give 0 and 999. They run
    // around the image in the order (0, 0), (c, 0), (c, r), (0, r), which is also the order stored
    // in ImageCorners.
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

    // The corners are still topocentric here, since the exterior orientation was. They must return
    // through geocentric and geographic coordinates to the map before they can be given in block
    // units.
    if (frame->EarthCurvatureIsApplied && w->ProParameters) {
        const Kprj_Spheroid *s = w->ProParameters->proSpheroid;
        // Normally topocentricFrame has already made both objects. Whatever is made here is stored
        // through the caller's pointers, so later images reuse it and ConvertExt2Internal releases
        // it.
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
        // The plane height goes along with each corner because the tangent plane departs from the
        // spheroid with distance from the centre; the resulting geographic height is not used
        // further.
        for (int k = 0; k < 4; k++) {
            double X, Y, Z, lon, lat, hgt;
            kmod_TangentPlaneToGeocentric(corners[2 * k], corners[2 * k + 1], height[k], &X, &Y, &Z, *transform);
            kmod_GeocentricToGeographic(X, Y, Z, &lon, &lat, &hgt, s->eSquared, s->a);
            corners[2 * k] = lon;
            corners[2 * k + 1] = lat;
        }
        // A projection without a forward function leaves the corners as longitude and latitude in
        // radians, the internal horizontal unit of a geographic block.
        if ((*projection)->forward &&
            (*projection)->forward(corners, (*projection)->data, corners, 4, &lerr) != 0) {
            KERR_RAISE_AS("ConvertExt2Internal", err, 2, lerr, "Error with forward geographic transformation!");
            return -1;
        }
        kerr_DeleteErrorReportEx(&lerr);
    }

    double f = 1.0;
    // Comes last because everything before it works in metres or radians. The horizontal factor
    // applies to all eight values, as a footprint holds no heights.
    if (!TriUnitFactor(TriBlockIsGeographic(w) ? "radians" : "meters", w->RefUnits, 0, &f, &lerr)) {
        KERR_RAISE_AS("ConvertExt2Internal", err, 2, lerr, "kprj_PointsConvertByUnitName failed");
        return -1;
    }
    if (f != 1.0)
        for (int k = 0; k < 8; k++) corners[k] *= f;
    return 1;
}

/* One conversion: the block, the images selected (all six exterior values
 * Fixed), and what the topocentric frame and the footprints share. */
typedef struct ExteriorConversion {
    FrameModelInfo *model;
    Warpinfo *w;
    int32_t n;          /* images of the block */
    uint8_t *selected;  /* per image */
    // Divisor of the mean position in toGeographic, which is reached only when this is above zero.
    int32_t chosen;     /* images selected */
    int32_t geographic; /* the reference is geographic */
    int32_t code;       /* kpho_RotateAll's code of the rotation type */
    // Both start null and are owned by the conversion; ConvertExt2Internal frees them on success
    // and failure alike.
    Kprj_Projection *projection;
    Kmod_TangentPlaneTransform *transform;
    // Four points each. mapPoints stays in map metres, while topoPoints passes from map to
    // geographic to tangent-plane coordinates, so the pair ends up describing the same points in
    // two frames.
    double (*mapPoints)[3], (*topoPoints)[3];
} ExteriorConversion;

/* Camera_Frame of image i (packed: its doubles are read by value). */
static Camera_Frame *frameOf(const ExteriorConversion *x, int32_t i) { return (Camera_Frame *)kbgm_ModelGet(x->w, i); }

/* Step 2: the images whose six exterior values are all Fixed. */
static int32_t selectFixed(ExteriorConversion *x, Kerr_ErrorReport **err)
{
    x->selected = (uint8_t *)kmsc_HeapMalloc((size_t)x->n);
    if (!x->selected) {
        KERR_RAISE_AS("ConvertExt2Internal", err, 2, nullptr, "Not enough memory for ConvertExt2Internal !");
        return 0;
    }
    for (int32_t i = 0; i < x->n; i++) {
        const Camera_Frame *frame = frameOf(x, i);
        // The array is not zeroed when allocated, so the flag is set before the missing-frame
        // test; an image without a frame then counts as unselected in every later loop.
        x->selected[i] = 0;
        if (!frame) continue;
        int32_t fixed = 1;
        for (int k = 0; k < 6; k++)
            if (frame->Status[k] != EXTERIOR_STATUS_FIXED) fixed = 0;
        x->selected[i] = (uint8_t)fixed;
        x->chosen += fixed;
    }
    return 1;
}

/* Steps 3 and 4: positions in metres (radians for a geographic reference),
 * heights in metres, angles in radians, as the solved orientation. */
static int32_t internalUnits(ExteriorConversion *x, Kerr_ErrorReport **err)
{
    Warpinfo *w = x->w;
    Kerr_ErrorReport *lerr = nullptr;
    double h = 1.0, v = 1.0;
    if (!TriUnitFactor(w->RefUnits, x->geographic ? "radians" : "meters", 0, &h, &lerr) ||
        !TriUnitFactor(w->RefZunits, "meters", 1, &v, &lerr)) {
        KERR_RAISE_AS("ConvertExt2Internal", err, 2, lerr, "kprj_PointsConvertByUnitName failed");
        return 0;
    }
    for (int32_t i = 0; i < x->n; i++) {
        if (!x->selected[i]) continue;
        Camera_Frame *frame = frameOf(x, i);
        double e[6];
        // InitExterior stays in the units the user entered. Later steps read and rewrite
        // FinalExterior alone, so running the conversion again starts from the entered values and
        // does not scale twice.
        memcpy(e, frame->InitExterior, sizeof e);
        e[0] *= h;
        e[1] *= h;
        e[2] *= v;
        for (int k = 3; k < 6; k++) {
            e[k] = kpho_input2rad(e[k], w->AngUnits, &lerr);
            if (lerr) {
                KERR_RAISE_AS("ConvertExt2Internal", err, 2, lerr, "Angle unit %s cannot be converted",
                              w->AngUnits ? w->AngUnits : "");
                return 0;
            }
        }
        // An image is written only after all three angles converted. Images handled before a
        // failing one keep their new values.
        memcpy(frame->FinalExterior, e, sizeof e);
    }
    return 1;
}

/* Steps 6.1 to 6.4: the projection, the block's topocentre (defined when
 * it was not), and for a map reference the selected positions and the
 * reference points in geographic coordinates. */
static int32_t toGeographic(ExteriorConversion *x, Kerr_ErrorReport **err)
{
    Warpinfo *w = x->w;
    Kerr_ErrorReport *lerr = nullptr;
    x->projection = kprj_ProjectionInit(kint_GetInit(), w->ProParameters, &lerr);
    if (!x->projection || lerr || !w->ProParameters->proSpheroid) {
        KERR_RAISE_AS("ConvertExt2Internal", err, 2, lerr, "kprj_ProjectionInit failed");
        return 0;
    }
    // The inverse is needed for positions now, the forward later to bring footprints back to the
    // map. A geographic reference needs neither for its positions.
    if (!x->geographic && (!x->projection->forward || !x->projection->inverse)) {
        KERR_RAISE_AS("ConvertExt2Internal", err, 2, nullptr,
                      "No geographic transformation in destination projection!");
        return 0;
    }
    double cx = 0.0, cy = 0.0;
    for (int32_t i = 0; i < x->n; i++) {
        if (!x->selected[i]) continue;
        const Camera_Frame *frame = frameOf(x, i);
        // These are already metres or radians from internalUnits, as the inverse projection and
        // the topocentre require.
        cx += frame->FinalExterior[0];
        cy += frame->FinalExterior[1];
    }
    cx /= x->chosen;
    cy /= x->chosen;
    // With a topocentre already defined, cx and cy do not move it. For a map reference they still
    // place the reference points, so the rotation is determined around the selected images even
    // when the block's centre lies elsewhere.
    if (!TriTopocentreDefine(w, x->projection, x->geographic, cx, cy, &lerr)) {
        KERR_RAISE_AS("ConvertExt2Internal", err, 2, lerr, "Converting to geographic coordinates failed");
        return 0;
    }
    if (x->geographic) return 1;
    TriReferencePoints(cx, cy, x->mapPoints, x->topoPoints);
    for (int32_t i = 0; i < x->n; i++) {
        if (!x->selected[i]) continue;
        /* by value: the frame record is packed */
        Camera_Frame *frame = frameOf(x, i);
        double px = frame->FinalExterior[0], py = frame->FinalExterior[1];
        if (!TriToGeographic(x->projection, &px, &py, &lerr)) {
            KERR_RAISE_AS("ConvertExt2Internal", err, 2, lerr, "Converting to geographic coordinates failed");
            return 0;
        }
        frame->FinalExterior[0] = px;
        frame->FinalExterior[1] = py;
    }
    for (int k = 0; k < 4; k++)
        if (!TriToGeographic(x->projection, &x->topoPoints[k][0], &x->topoPoints[k][1], &lerr)) {
            KERR_RAISE_AS("ConvertExt2Internal", err, 2, lerr, "Converting to geographic coordinates failed");
            return 0;
        }
    return 1;
}

/* Step 6.7 for a map reference: the angles turned from the map frame into
 * the topocentric one by the rotation of the reference points'
 * similarity. */
static int32_t anglesToTangentPlane(ExteriorConversion *x, const Kprj_Spheroid *s, Kerr_ErrorReport **err)
{
    double par[7];
    // The projected map's axes, such as grid north, are generally turned against those of the
    // tangent plane. The similarity between the two sets of reference points measures that turn,
    // and only its rotation is used; positions were converted exactly, point by point.
    if (TriReferenceSimilarity(s, x->transform, x->mapPoints, x->topoPoints, par) != 0) {
        KERR_RAISE_AS("ConvertExt2Internal", err, 2, nullptr, "Cannot solve 3D linear transformation.");
        return 0;
    }
    double Rt[3][3];
    kpho_RotateAll(par + 3, Rt, x->code);
    for (int32_t i = 0; i < x->n; i++) {
        if (!x->selected[i]) continue;
        Camera_Frame *frame = frameOf(x, i);
        double a[3] = {frame->FinalExterior[3], frame->FinalExterior[4], frame->FinalExterior[5]};
        double R[3][3], M[3][3];
        kpho_RotateAll(a, R, x->code);
        // Multiplies the frame rotation on the left of the image's rotation, M = Rt * R, and the
        // angles are then read back from M in the same rotation code. If both frames had the same
        // axes, Rt would be the identity and the angles would come out unchanged. The reverse
        // order would turn about the camera's axes instead.
        for (int r = 0; r < 3; r++)
            for (int c = 0; c < 3; c++) {
                double sum = 0.0;
                for (int k = 0; k < 3; k++) sum += Rt[r][k] * R[k][c];
                M[r][c] = sum;
            }
        kpho_GetAngleFromRotMatrix(a, M, x->code);
        frame->FinalExterior[3] = a[0];
        frame->FinalExterior[4] = a[1];
        frame->FinalExterior[5] = a[2];
    }
    return 1;
}

/* Step 6: the selected orientations in the block's topocentric frame. */
static int32_t topocentricFrame(ExteriorConversion *x, Kerr_ErrorReport **err)
{
    Warpinfo *w = x->w;
    // Must precede the transform: it makes sure the centre is defined, verifies the spheroid used
    // below, and leaves the positions as longitude and latitude, the form TriToTangentPlane
    // expects.
    if (!toGeographic(x, err)) return 0;
    const Kprj_Spheroid *s = w->ProParameters->proSpheroid;
    x->transform = kmod_DeriveTp2GcTransform(w->CenterLon, w->CenterLat, 0.0, s->eSquared, s->a);
    if (!x->transform) {
        KERR_RAISE_AS("ConvertExt2Internal", err, 2, nullptr, "Not enough memory for topocentric transformation !");
        return 0;
    }
    for (int32_t i = 0; i < x->n; i++) {
        if (!x->selected[i]) continue;
        Camera_Frame *frame = frameOf(x, i);
        double px = frame->FinalExterior[0], py = frame->FinalExterior[1], pz = frame->FinalExterior[2];
        TriToTangentPlane(s, x->transform, &px, &py, &pz);
        frame->FinalExterior[0] = px;
        frame->FinalExterior[1] = py;
        frame->FinalExterior[2] = pz;
    }
    // For a geographic reference the angles are kept as entered, because no map frame exists to
    // turn them from.
    return x->geographic || anglesToTangentPlane(x, s, err);
}

/* Step 7: the selected images solved, and their footprints. */
static int32_t solvedWithFootprints(ExteriorConversion *x, Kerr_ErrorReport **err)
{
    Warpinfo *w = x->w;
    for (int32_t i = 0; i < x->n; i++) {
        if (!x->selected[i]) continue;
        Image_data *image = kbgm_ImageGet(w, i);
        Camera_Frame *frame = frameOf(x, i);
        if (image) image->ExteriorOrientationExist = 1;
        frame->ExteriorSolution = 1;
        /* The orientation is topocentric exactly when it went through the
         * tangent plane above. */
        frame->EarthCurvatureIsApplied = w->ProParameters && w->TopocenterDefined == 1 ? 1 : 0;
        // Without interior orientation there is no way from pixels to film, so the image counts as
        // solved but gets no new footprint.
        if (!frame->InteriorSolution || !image) continue;
        double corners[8];
        // Corners are built in a local array because footprint may stop after filling some of
        // them; ImageCorners is replaced only when all four were made. A result of -1 ends the
        // loop, leaving the remaining selected images without their solved flags.
        const int32_t made = footprint(x->model, image, frame, &x->projection, &x->transform, corners, err);
        if (made < 0) return 0;
        if (made == 1) {
            image->ValidCorners = 1;
            memcpy(image->ImageCorners, corners, sizeof corners);
        }
    }
    return 1;
}

extern "C" void ConvertExt2Internal(FrameModelInfo *model, Kerr_ErrorReport **err)
{
    KERR_CLEAR(err);
    ExteriorConversion x;
    memset(&x, 0, sizeof x);
    x.model = model;
    x.w = model ? model->Block : nullptr;
    x.code = model ? rotationCode(model->RotationType) : 0;
    x.n = x.w ? x.w->ImageCount : 0;
    if (x.n < 1) return;
    x.geographic = TriBlockIsGeographic(x.w);

    // The chain stops at the first stage that fails. Having no fully fixed image also stops it,
    // but without a report, since there is simply nothing to convert.
    if (selectFixed(&x, err) && x.chosen > 0 && internalUnits(&x, err)) {
        x.mapPoints = (double(*)[3])kmsc_HeapMalloc(4 * sizeof *x.mapPoints);
        x.topoPoints = (double(*)[3])kmsc_HeapMalloc(4 * sizeof *x.topoPoints);
        // The topocentric step is skipped for a block without a reference and for a map block
        // whose topocentre is not defined; their orientations stay in plain metres and go straight
        // to the footprints. Where the step does run, it must succeed first, or images would be
        // marked solved with half-converted values.
        if (!x.mapPoints || !x.topoPoints)
            KERR_RAISE(err, 2, nullptr, "Not enough memory for topocentric transformation !");
        else if (!x.w->ProParameters || !(x.geographic || x.w->TopocenterDefined == 1) || topocentricFrame(&x, err))
            solvedWithFootprints(&x, err);
    }

    // Every outcome after the early return passes through here. The memset at the start makes
    // anything a stage never created a null pointer.
    kprj_ProjectionFree(&x.projection);
    kmsc_HeapFree(x.transform);
    kmsc_HeapFree(x.mapPoints);
    kmsc_HeapFree(x.topoPoints);
    kmsc_HeapFree(x.selected);
}
