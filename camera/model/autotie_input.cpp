/*
 * The tie-point matcher's input from a frame-camera block. Both readers pick
 * the images that take part (online, and active unless the strategy uses
 * every image), copy the strategy into the matcher's settings and append one
 * zero-filled TieMatchImage per image: ReadCameraStruct with each image's
 * initial exterior orientation (unknown ones by space resection from the
 * control points), ReadTiePointStruct with each image's measured tie points.
 * EnsureExterCamera brings orientations to image scale and OverlapCamera
 * predicts every neighbour's overlap from them.
 *
 * Matcher pixels count from the image corner: block image coordinates are
 * 0.5 less. Ground positions are metres (radians of a geographic block, or
 * metres in the tangent plane at the block centre when the block is
 * geographic and not terrestrial). hf and vf take the block's horizontal and
 * vertical units to those.
 */
#include "camera/model/autotie.h"

#include "blockkit/core/accessors.h"
#include "blockkit/core/memory_guard.h"
#include "host/hostcore/kdlm.h"
#include "host/hostcore/kfio.h"
#include "host/hostcore/kint.h"
#include "host/hostcore/kmsc.h"
#include "host/hostcore/kprj.h"
#include "host/hostcore/kstr.h"
#include "host/sensorlib/kpho_geometry.h"
#include "host/sensorlib/kpho_numeric.h"
#include "host/sensorlib/kpho_resection.h"
#include "host/xformlib/kmod.h"

#include <cmath>
#include <cstring>
#include <vector>

// Turns the block's images, cameras and points into the zero-filled records that the matcher works
// on, and predicts from orientations where neighbouring images overlap. ReadCameraStruct settles
// units first, then appends images, sets up the tangent plane if one is needed, resects stations
// that are unknown and finally derives each image's scale. EnsureExterCamera divides positions by
// that scale, and OverlapCamera relies on it when it intersects rays with the ground.
// ReadTiePointStruct is the alternative start and needs no orientation. Both readers can return a
// partly built array along with a report, which the caller frees with TieImagesFree.
static const double TWO_PI = 6.283185307179586476925286766559;

/* ---- shared by both readers ---- */

static int32_t imageTakesPart(const Image_data *im, const Autotie_Parameters *tie)
{
    // ImageUsage 0 accepts every online image; other values also require the active flag. An image
    // without a record takes no part.
    return im && im->ImageIsOnline && (tie->ImageUsage == 0 || im->ImageActive);
}

static void settingsCopy(TieMatchParameters *p, const Autotie_Parameters *tie)
{
    p->ImageCount = 0;
    p->SearchSize = (int16_t)tie->SearchSize;
    p->CorrelationSize = (int16_t)tie->CorrelationSize;
    p->LeastSquareSize = (int16_t)tie->LeastSquareSize;
    p->CoefficientLimit = (float)tie->CoefficientLimit;
    // The strategy gives a percentage and the matcher settings hold a fraction: 20 becomes 0.2.
    p->ExteriorAccuracy = (float)(tie->ExteriorAccuracy / 100.0);
    p->TotalTiePoints = (int16_t)tie->TotalTiePoints;
    /* a layer number below 1 names no layer: the first is read */
    p->LayerIndex = (int8_t)(tie->ImageLayerNumber - 1 < 0 ? 0 : tie->ImageLayerNumber - 1);
    p->KeepPointsFlag = (uint8_t)tie->KeepPointsFlag;
    p->InitType = (uint8_t)tie->InitType;
    p->PointDensity = (int16_t)tie->PointDensity;
}

/* Grows the array by one zero-filled record; 0 when memory runs out (the
 * array stays as it was). */
static TieMatchImage *imageAppend(TieMatchImage **images, TieMatchParameters *p)
{
    // Growing may move the array, so a record pointer from an earlier call is invalid after the
    // next append. Callers finish one record before adding another.
    size_t n = (size_t)p->ImageCount;
    TieMatchImage *grown = (TieMatchImage *)kmsc_HeapRealloc(*images, sizeof(TieMatchImage) * (n + 1));
    if (!grown) return nullptr;
    *images = grown;
    // The zero fill is needed for cleanup: TieImagesFree frees the record's pointers however
    // little of it was filled in.
    memset(&grown[n], 0, sizeof(TieMatchImage));
    p->ImageCount = (int16_t)(n + 1);
    return &grown[n];
}

extern "C" void TieImagesFree(TieMatchImage *images, const TieMatchParameters *params)
{
    // Without the settings the number of records is unknown, so only the array itself can be
    // released.
    if (!images || !params) {
        kmsc_HeapFree(images);
        return;
    }
    // LevelCount is capped at the number of slots in Features, so the loop below can't run past
    // that array.
    int32_t levels = params->LevelCount < (int32_t)TIEMATCH_LEVELS ? (int32_t)params->LevelCount : (int32_t)TIEMATCH_LEVELS;
    for (int32_t i = 0; i < params->ImageCount; i++) {
        TieMatchImage *t = &images[i];
        kmsc_HeapFree(t->FileName);
        t->FileName = nullptr;
        kmsc_HeapFree(t->PointIds);
        t->PointIds = nullptr;
        kmsc_HeapFree(t->TieCoordinates);
        t->TieCoordinates = nullptr;
        kmsc_HeapFree(t->MeasuredTies);
        t->MeasuredTies = nullptr;
        /* level 0 is freed also before any level count is known */
        for (int32_t l = 0; l < (levels > 0 ? levels : 1); l++) {
            kmsc_HeapFree(t->Features[l]);
            t->Features[l] = nullptr;
        }
    }
    kmsc_HeapFree(images);
}

/* Frees the array and answers null with ImageCount 0. */
static TieMatchImage *imagesDrop(TieMatchImage *images, TieMatchParameters *p)
{
    // The count must still be valid while the buffers are freed; it is reset afterwards.
    TieImagesFree(images, p);
    p->ImageCount = 0;
    return nullptr;
}

// Searches the block's list from the start and returns a pointer that still belongs to the block,
// or null. With usedOnly set, a point that has the id but is switched off is passed over.
static GroundPoint *groundPointFind(Warpinfo *w, int32_t id, int32_t usedOnly)
{
    int32_t count = kdlm_Count(w->GroundPoints);
    for (int32_t g = 0; g < count; g++) {
        // The list stores pointers, so the address of an element is a pointer to a pointer, and
        // either level may be null.
        GroundPoint **slot = (GroundPoint **)kdlm_GetAddr(w->GroundPoints, g, nullptr);
        GroundPoint *gp = slot ? *slot : nullptr;
        if (gp && gp->id == id && (!usedOnly || gp->PointUsed)) return gp;
    }
    return nullptr;
}

// Finds the point's measurement on one image. Measurements that are not marked as used are
// ignored, so a point can exist and still give null here.
static ImagePoint *imagePointFind(GroundPoint *gp, int32_t imageId)
{
    int32_t count = kdlm_Count(gp->ImagePoints);
    for (int32_t k = 0; k < count; k++) {
        ImagePoint **slot = (ImagePoint **)kdlm_GetAddr(gp->ImagePoints, k, nullptr);
        ImagePoint *ip = slot ? *slot : nullptr;
        if (ip && ip->ImageIDNumber == imageId && ip->PointUsed == 1) return ip;
    }
    return nullptr;
}

// A control point needs all three coordinates; one with a missing height or plan position is of no
// use to the resection.
static int32_t fullyDefined(const GroundPoint *gp) { return gp->Xdefined && gp->Ydefined && gp->Zdefined; }

/* Marks a missing image file in the block; 1 when the file exists. */
static int32_t imageFileCheck(Image_data *im, const char *name)
{
    // A missing file changes the block itself: the image goes offline, so imageTakesPart leaves it
    // out of the next run. The report of the test is dropped, since the answer alone decides.
    Kerr_ErrorReport *lerr = nullptr;
    int32_t exists = name && kfio_FileExists(name, &lerr);
    kerr_DeleteErrorReportEx(&lerr);
    if (exists) return 1;
    im->ImageIsOnline = 0;
    im->PyramidExist = 0;
    return 0;
}

/* ---- ReadCameraStruct ---- */

/* Working state of one ReadCameraStruct call. */
typedef struct CameraReading {
    FrameModelInfo *model;
    Warpinfo *w;
    double hf, vf;
    // Set for a geographic block that is not terrestrial, so topocentric and yAxis are never both
    // set and a point goes through at most one of the two frame changes.
    int32_t topocentric;
    int32_t yAxis;
    // Squared eccentricity and semi-major axis of the block's spheroid, filled in by
    // topocentreSet.
    double e2, a;
    // Owned by this record and released at the end of ReadCameraStruct. It must exist before
    // toTangentPlane is called.
    Kmod_TangentPlaneTransform *plane;
} CameraReading;

// Converts in place through geocentric coordinates. The input must already be in radians and
// metres, that is multiplied by hf and vf; the output is metres in the plane.
static void toTangentPlane(const CameraReading *r, double *X, double *Y, double *Z)
{
    double gx = 0.0, gy = 0.0, gz = 0.0;
    kmod_GeographicToGeocentric(*X, *Y, *Z, &gx, &gy, &gz, r->e2, r->a);
    kmod_GeocentricToTangentPlane(gx, gy, gz, X, Y, Z, r->plane);
}

/* The film position (relative to the principal point) of a block pixel.
 * FilmAffine takes matcher pixels, which lie 0.5 above block image
 * coordinates: the block pixel is shifted by 0.5 first. Applied to the
 * block pixel unshifted, as the resection step reads, it puts every control
 * point half a pixel off and the resected station with it (5 cm on the
 * resection test's block, ReadCameraStruct.unknownStationsAreResected...). */
static void pixelToFilm(const double affine[6], double x, double y, double film[2])
{
    double mx = x + 0.5, my = y + 0.5;
    film[0] = affine[0] + affine[1] * mx + affine[2] * my;
    film[1] = affine[3] + affine[4] * mx + affine[5] * my;
}

/* Resects one image from the control points it shows. */
static int32_t imageResect(const CameraReading *r, TieMatchImage *t, TieMatchParameters *p, Kerr_ErrorReport **err)
{
    int32_t ok = 0;
    Image_data *im = kbgm_ImageGet(r->w, t->BlockIndex);
    // The number of listed points is an upper bound for the usable pairs, so both buffers are
    // sized from it and pairs can't outrun them.
    int32_t capacity = im ? im->PointIDList.count : 0;
    double *film = nullptr, *ground = nullptr;
    int32_t pairs = 0;
    double result = 0.0;

    if (capacity > 0) {
        film = (double *)kmsc_HeapMalloc(sizeof(double) * 2 * (size_t)capacity);
        ground = (double *)kmsc_HeapMalloc(sizeof(double) * 3 * (size_t)capacity);
        if (!film || !ground) {
            KERR_RAISE_AS("ReadCameraStruct", err, 2, nullptr, "Not enough memory for exterior orientation estimation!");
            goto cleanup;
        }
    }
    for (int32_t k = 0; k < capacity && im->PointIDList.ids; k++) {
        // The ground point may be switched off here (usedOnly is 0), but its measurement on this
        // image must be in use.
        GroundPoint *gp = groundPointFind(r->w, im->PointIDList.ids[k], 0);
        if (!gp || !fullyDefined(gp)) continue;
        ImagePoint *ip = imagePointFind(gp, im->id);
        if (!ip) continue;
        pixelToFilm(t->Affine, ip->ImageX, ip->ImageY, &film[2 * pairs]);
        // Ground coordinates take the same steps as the known stations, first units, then plane or
        // axis change; otherwise the resected station would lie in a different frame from its
        // neighbours.
        double X = r->hf * gp->GroundX, Y = r->hf * gp->GroundY, Z = r->vf * gp->GroundZ;
        if (r->topocentric) toTangentPlane(r, &X, &Y, &Z);
        if (r->yAxis) {
            /* the ground frame of a terrestrial block, as its positions */
            double oldY = Y;
            // A rotation about the X axis: (1, 2, 3) becomes (1, 3, -2). cameraImageRead applies
            // the same one to the stations, and the two must stay alike.
            Y = Z;
            Z = -oldY;
        }
        ground[3 * pairs] = X;
        ground[3 * pairs + 1] = Y;
        ground[3 * pairs + 2] = Z;
        pairs++;
    }
    if (pairs < 2) {
        KERR_RAISE_AS("ReadCameraStruct", err, 2, nullptr, "Not enough points for orientation parameter estimation with %s!",
                      t->FileName);
        goto cleanup;
    }
    // The station and angles are written into t->Position. A result below -2.0 counts as failure,
    // and everything else is accepted.
    result = kpho_Resection(pairs, film, ground, t->Position, t->FocalLength, p->RotationCode);
    if (result < -2.0) {
        KERR_RAISE_AS("ReadCameraStruct", err, 2, nullptr, "Exterior orientation estimation can not be solved with %s!",
                      t->FileName);
        goto cleanup;
    }
    ok = 1;

cleanup:
    kmsc_HeapFree(film);
    kmsc_HeapFree(ground);
    return ok;
}

/* Appends one taking-part image with its camera and initial orientation;
 * 0 with a report. */
static int32_t cameraImageRead(CameraReading *r, TieMatchImage **images, TieMatchParameters *p, int32_t index,
                               const char *angularUnits, std::vector<uint8_t> &unknown, Kerr_ErrorReport **err)
{
    Kerr_ErrorReport *lerr = nullptr;
    Image_data *im = kbgm_ImageGet(r->w, index);
    Camera_Frame *f = (Camera_Frame *)kbgm_ModelGet(r->w, index);
    FrameModelInfo *m = r->model;
    double affine[6];

    if (!f) {
        KERR_RAISE_AS("ReadCameraStruct", err, 2, nullptr, "There is no image information yet!");
        return 0;
    }
    // The focal length is tested as !(f > 0.0), which also turns away a NaN. It must be positive
    // because it later divides the flying height. The affine is fetched last, once the transform
    // is known to exist.
    if (!f->InteriorSolution || f->CameraIndex < 0 || f->CameraIndex >= m->CameraCount || !m->Cameras ||
        !(m->Cameras[f->CameraIndex].FocalLength > 0.0) || !f->ImageToFilm ||
        kfga_PolynomialAffineGet(f->ImageToFilm, affine) != 0) {
        KERR_RAISE_AS("ReadCameraStruct", err, 2, nullptr, "There is no interior orientation yet!");
        return 0;
    }
    if (!imageFileCheck(im, f->FrameName.string)) {
        KERR_RAISE_AS("ReadCameraStruct", err, 2, nullptr, "Image %s does not exist!", f->FrameName.string);
        return 0;
    }
    // The copied name belongs to this function until it is stored in the record, so a failed
    // append has to free it here.
    char *name = kstr_Duplicate(f->FrameName.string);
    TieMatchImage *t = name ? imageAppend(images, p) : nullptr;
    if (!t) {
        kmsc_HeapFree(name);
        KERR_RAISE_AS("ReadCameraStruct", err, 2, nullptr, "Not enough memory for ReadCameraStruct");
        return 0;
    }
    // One flag entry per appended record keeps both at the same index, which the later loops over
    // images and unknown depend on.
    unknown.push_back(0);
    const Camera_Info *camera = &m->Cameras[f->CameraIndex];
    t->FileName = name;
    t->ImageNumber = im->id;
    t->BlockIndex = index;
    t->FocalLength = (float)camera->FocalLength;

    // Bit 1 marks an unknown position component and bit 2 an unknown angle. A value with either
    // bit sends the image to resection, but only bit 1 keeps its position out of the tangent plane
    // step. Unknown components stay 0 from the zero fill.
    uint8_t flags = 0;
    for (int k = 0; k < 3; k++) {
        if (f->Status[k] == EXTERIOR_STATUS_UNKNOWN) flags |= 1;
        else t->Position[k] = f->InitExterior[k];
    }
    for (int k = 3; k < 6; k++) {
        if (f->Status[k] == EXTERIOR_STATUS_UNKNOWN) {
            flags |= 2;
            continue;
        }
        t->Position[k] = kpho_input2rad(f->InitExterior[k], angularUnits, &lerr);
        if (lerr) {
            KERR_RAISE_AS("ReadCameraStruct", err, 2, lerr, "kpho_input2rad failed");
            return 0;
        }
    }
    unknown.back() = flags;

    // Takes the affine from block pixels to matcher pixels and moves its origin to the principal
    // point. With affine 0 to 2 of -115, 0.02, 0 and XPrincipal 0.1 the constant becomes -115 -
    // 0.01 - 0.1 = -115.11. Block column 100 is matcher column 100.5 and gives -115.11 + 2.01 =
    // -113.1, the same as -115 + 2 - 0.1.
    t->Affine[0] = affine[0] - ((affine[1] + affine[2]) / 2.0 + camera->XPrincipal);
    t->Affine[1] = affine[1];
    t->Affine[2] = affine[2];
    t->Affine[3] = affine[3] - ((affine[4] + affine[5]) / 2.0 + camera->YPrincipal);
    t->Affine[4] = affine[4];
    t->Affine[5] = affine[5];

    // Units come before the axis change, because hf and vf belong to the block's own axes and the
    // swap below mixes horizontal with vertical.
    t->Position[0] *= r->hf;
    t->Position[1] *= r->hf;
    t->Position[2] *= r->vf;
    if (r->yAxis) {
        double oldY = t->Position[1];
        t->Position[1] = t->Position[2];
        t->Position[2] = -oldY;
    }
    return 1;
}

/* The tangent plane at the centre of the known positions, else of the
 * fully defined ground points; the known positions taken to it. */
static int32_t topocentreSet(CameraReading *r, TieMatchImage *images, TieMatchParameters *p,
                             const std::vector<uint8_t> &unknown, Kerr_ErrorReport **err)
{
    // Sums plan positions for the origin of the plane. An image whose angles alone are unknown
    // still contributes, since its position is given.
    double sx = 0.0, sy = 0.0;
    int32_t n = 0;
    for (int32_t i = 0; i < p->ImageCount; i++) {
        if (unknown[(size_t)i] & 1) continue;
        sx += images[i].Position[0];
        sy += images[i].Position[1];
        n++;
    }
    // Without a usable station the control points supply the centre, scaled by the same hf so that
    // the mean is again in radians.
    if (n == 0) {
        int32_t count = kdlm_Count(r->w->GroundPoints);
        for (int32_t g = 0; g < count; g++) {
            GroundPoint **slot = (GroundPoint **)kdlm_GetAddr(r->w->GroundPoints, g, nullptr);
            GroundPoint *gp = slot ? *slot : nullptr;
            if (!gp || !fullyDefined(gp)) continue;
            sx += r->hf * gp->GroundX;
            sy += r->hf * gp->GroundY;
            n++;
        }
    }
    if (n == 0) {
        KERR_RAISE_AS("ReadCameraStruct", err, 2, nullptr, "There is no initial exterior information or GCPs!");
        return 0;
    }
    // ProParameters can't be null here: this function runs only for topocentric blocks, and that
    // flag requires a geographic projection record.
    const Kprj_ProParameters *pro = r->w->ProParameters;
    if (pro->proSpheroid) {
        r->e2 = pro->proSpheroid->eSquared;
        r->a = pro->proSpheroid->a;
    }
    // The plane touches at the mean position at height 0, so plan coordinates stay small around
    // the block.
    r->plane = kmod_DeriveTp2GcTransform(sx / n, sy / n, 0.0, r->e2, r->a);
    if (!r->plane) {
        KERR_RAISE_AS("ReadCameraStruct", err, 2, nullptr, "There is no valid spheroid for the tangent plane!");
        return 0;
    }
    // Stations still unknown are left alone; their resection uses control points already taken to
    // this plane and so yields plane coordinates directly.
    for (int32_t i = 0; i < p->ImageCount; i++) {
        if (unknown[(size_t)i] & 1) continue;
        toTangentPlane(r, &images[i].Position[0], &images[i].Position[1], &images[i].Position[2]);
    }
    return 1;
}

// On a failure after the first append the array comes back together with the report, so the caller
// must test the report and not just the pointer. Null comes back when no image was appended or
// fewer than two took part.
extern "C" TieMatchImage *ReadCameraStruct(FrameModelInfo *model, TieMatchParameters *params, Kerr_ErrorReport **err)
{
    Kerr_ErrorReport *lerr = nullptr;
    TieMatchImage *images = nullptr;
    Kprj_Projection *projection = nullptr;
    char *angularUnits = nullptr;
    CameraReading r;
    std::vector<uint8_t> unknown;
    double flyHeight = 0.0;
    int32_t haveHeight = 0;
    int32_t geographic = 0;
    Warpinfo *w = model ? model->Block : nullptr;
    Autotie_Parameters *tie = w ? kbgm_TieParametersGet(w) : nullptr;

    KERR_CLEAR(err);
    // The zeroed record makes r.plane null, which cleanup depends on when the run ends before the
    // plane is made.
    memset(&r, 0, sizeof r);
    if (!params) return nullptr;
    params->ImageCount = 0;
    if (!tie) {
        KERR_RAISE(err, 2, nullptr, "Getting strategy parameter failed !");
        return nullptr;
    }
    r.model = model;
    r.w = w;
    try { /* a failed allocation of the reading ends it at cleanup */
    settingsCopy(params, tie);
    if (model->FlyHeightValid == 1 && model->AverageFlyHeight != 0.0) {
        flyHeight = model->AverageFlyHeight;
        haveHeight = 1;
    }
    // The code is kept in the settings because the resection and rayMatrix must build rotations by
    // the same convention.
    params->RotationCode = model->RotationType == 0 ? 2 : model->RotationType == 1 ? 1 : 0;
    angularUnits = kstr_Duplicate(w->AngUnits ? w->AngUnits : "radians");
    if (!angularUnits) {
        KERR_RAISE(err, 2, nullptr, "Not enough memory for ReadCameraStruct");
        goto cleanup;
    }

    geographic = w->ProParameters && w->ProParameters->proType == 0 && w->ProParameters->proNumber == 0;
    r.yAxis = model->DirectionType == 1;
    r.topocentric = geographic && !r.yAxis;
    if (r.topocentric) {
        projection = kprj_ProjectionInit(kint_GetInit(), w->ProParameters, &lerr);
        if (lerr || !projection) {
            KERR_RAISE(err, 2, lerr, "kprj_ProjectionInit failed");
            goto cleanup;
        }
    }
    {
        // The factor is found by converting the value 1: international feet give hf = 0.3048, and
        // degrees in a geographic block give about 0.01745. The vertical factor is read from the
        // second coordinate in the same way.
        double p[2] = {1.0, 0.0};
        kprj_PointsConvertByUnitName(p, w->RefUnits, p, geographic ? "radians" : "meters", 1, &lerr);
        if (lerr) {
            KERR_RAISE(err, 2, lerr, "kprj_PointsConvertByUnitName failed");
            goto cleanup;
        }
        r.hf = p[0];
        double q[2] = {0.0, 1.0};
        kprj_PointsConvertByUnitName(q, w->RefZunits, q, "meters", 1, &lerr);
        if (lerr) {
            KERR_RAISE(err, 2, lerr, "kprj_PointsConvertByUnitName failed");
            goto cleanup;
        }
        r.vf = q[1];
    }

    for (int32_t i = 0; i < model->ImageCount; i++) {
        Image_data *im = kbgm_ImageGet(w, i);
        if (!imageTakesPart(im, tie)) continue;
        if (!cameraImageRead(&r, &images, params, i, angularUnits, unknown, err)) goto cleanup;
    }
    if (params->ImageCount < 2) {
        images = imagesDrop(images, params);
        KERR_RAISE(err, 2, nullptr, "Less than 2 images on line or active for Autotie!");
        goto cleanup;
    }
    // The plane has to be ready before any resection, because imageResect takes its control points
    // through it.
    if (r.topocentric && !topocentreSet(&r, images, params, unknown, err)) goto cleanup;
    // Images with complete orientations are skipped and keep the values that were entered.
    for (int32_t i = 0; i < params->ImageCount; i++) {
        if (!unknown[(size_t)i]) continue;
        if (!imageResect(&r, &images[i], params, err)) goto cleanup;
    }
    // Without a valid flying height the mean third coordinate of the stations replaces it, so this
    // must follow the resections. A sum of 0 is refused since it would make every scale 0, and
    // EnsureExterCamera divides by the scale.
    if (!haveHeight) {
        double sum = 0.0;
        for (int32_t i = 0; i < params->ImageCount; i++) sum += images[i].Position[2];
        if (params->ImageCount == 0 || sum == 0.0) {
            KERR_RAISE(err, 2, nullptr, "No average flight height available for exterior orientation estimation!!");
            goto cleanup;
        }
        flyHeight = fabs(sum) / params->ImageCount;
    }
    // Scale is ground metres per film unit. Stations at 1500 and 1700 with a focal length of 150
    // give a height of 1600 and a scale of about 10.67.
    for (int32_t i = 0; i < params->ImageCount; i++) images[i].Scale = (float)(flyHeight / images[i].FocalLength);
    } MEMORY_FAILURE_CATCH(err, "Not enough memory for ReadCameraStruct")

cleanup:
    kmsc_HeapFree(angularUnits);
    kmsc_HeapFree(r.plane);
    kprj_ProjectionFree(&projection);
    return images;
}

/* ---- ReadTiePointStruct ---- */

/* Appends one taking-part image with its measured tie points; 0 with a
 * report. */
static int32_t tieImageRead(Warpinfo *w, TieMatchImage **images, TieMatchParameters *p, int32_t index,
                            Kerr_ErrorReport **err)
{
    Image_data *im = kbgm_ImageGet(w, index);
    Camera_Frame *f = (Camera_Frame *)kbgm_ModelGet(w, index);
    double affine[6];

    if (!f) {
        KERR_RAISE_AS("ReadTiePointStruct", err, 2, nullptr, "There is no image information yet!");
        return 0;
    }
    if (!imageFileCheck(im, f->FrameName.string)) {
        KERR_RAISE_AS("ReadTiePointStruct", err, 2, nullptr, "Image %s does not exist!", f->FrameName.string);
        return 0;
    }
    if (!f->InteriorSolution || !f->ImageToFilm || kfga_PolynomialAffineGet(f->ImageToFilm, affine) != 0) {
        KERR_RAISE_AS("ReadTiePointStruct", err, 2, nullptr, "There is no interior orientation yet!");
        return 0;
    }
    char *name = kstr_Duplicate(f->FrameName.string);
    TieMatchImage *t = name ? imageAppend(images, p) : nullptr;
    if (!t) {
        kmsc_HeapFree(name);
        KERR_RAISE_AS("ReadTiePointStruct", err, 2, nullptr, "Not enough memory for ReadTiePointStruct");
        return 0;
    }
    t->FileName = name;
    t->ImageNumber = im->id;
    t->BlockIndex = index;

    // A missing id list counts as empty, so the loop below doesn't touch it.
    int32_t capacity = im->PointIDList.ids && im->PointIDList.count > 0 ? im->PointIDList.count : 0;
    // At least one cell is requested, so a null pointer can be taken as lack of memory and an
    // image without points reaches the message about too few ties.
    size_t cells = capacity > 0 ? (size_t)capacity : 1;
    t->PointIds = (int32_t *)kmsc_HeapMalloc(sizeof(int32_t) * cells);
    t->TieCoordinates = (double *)kmsc_HeapMalloc(sizeof(double) * 2 * cells);
    t->MeasuredTies = (double *)kmsc_HeapMalloc(sizeof(double) * 2 * cells);
    if (!t->PointIds || !t->TieCoordinates || !t->MeasuredTies) {
        KERR_RAISE_AS("ReadTiePointStruct", err, 2, nullptr, "Not enough memory for block preparation !");
        return 0;
    }
    int32_t ties = 0;
    for (int32_t k = 0; k < capacity; k++) {
        // Unlike the resection, this path also requires the ground point itself to be in use.
        GroundPoint *gp = groundPointFind(w, im->PointIDList.ids[k], 1);
        if (!gp) continue;
        ImagePoint *ip = imagePointFind(gp, im->id);
        if (!ip) continue;
        t->PointIds[ties] = gp->id;
        t->TieCoordinates[2 * ties] = t->MeasuredTies[2 * ties] = ip->ImageX;
        t->TieCoordinates[2 * ties + 1] = t->MeasuredTies[2 * ties + 1] = ip->ImageY;
        ties++;
    }
    // Buffers that are not released here remain in the record, which is already counted, and go
    // with TieImagesFree.
    if (ties < 2) {
        kmsc_HeapFree(t->PointIds);
        t->PointIds = nullptr;
        kmsc_HeapFree(t->TieCoordinates);
        t->TieCoordinates = nullptr;
        KERR_RAISE_AS("ReadTiePointStruct", err, 2, nullptr, "Not enough tie point for %s!", t->FileName);
        return 0;
    }
    t->MatchCount[0] = ties;
    // Here Affine ends up leading from film to image, while ReadCameraStruct stores image to film.
    // Code that reads Affine must know which reader filled it.
    memcpy(t->Affine, affine, sizeof affine);
    if (kpho_ReverseAffine(t->Affine) != 0) {
        KERR_RAISE_AS("ReadTiePointStruct", err, 2, nullptr,
                      "Cannot inverse the affine transformation from image to film");
        return 0;
    }
    return 1;
}

extern "C" TieMatchImage *ReadTiePointStruct(FrameModelInfo *model, TieMatchParameters *params,
                                             Kerr_ErrorReport **err)
{
    TieMatchImage *images = nullptr;
    Warpinfo *w = model ? model->Block : nullptr;
    Autotie_Parameters *tie = w ? kbgm_TieParametersGet(w) : nullptr;

    KERR_CLEAR(err);
    if (!params) return nullptr;
    params->ImageCount = 0;
    if (!tie) {
        KERR_RAISE(err, 2, nullptr, "Getting strategy parameter failed !");
        return nullptr;
    }
    settingsCopy(params, tie);
    try {
        // A failing image stops the reading at once, and the records so far go back to the caller
        // with the report.
        for (int32_t i = 0; i < model->ImageCount; i++) {
            Image_data *im = kbgm_ImageGet(w, i);
            if (!imageTakesPart(im, tie)) continue;
            if (!tieImageRead(w, &images, params, i, err)) return images;
        }
    } MEMORY_FAILURE_CATCH(err, "Not enough memory for ReadTiePointStruct")
    if (err && *err) return images; /* the images read so far, for the caller to free */
    // Reached without a report, so the few records can be dropped here and the caller receives
    // null.
    if (params->ImageCount < 2) {
        images = imagesDrop(images, params);
        KERR_RAISE(err, 2, nullptr, "Less than 2 images active or selected for autotie.");
    }
    return images;
}

/* ---- orientation and overlap of the exterior path ---- */

static double angleWrap(double angle)
{
    // Adds or removes a single turn, so the input must lie between -2 pi and 4 pi. -0.1 becomes
    // about 6.183 and 7.0 about 0.717.
    if (angle < 0.0) return angle + TWO_PI;
    if (angle > TWO_PI) return angle - TWO_PI;
    return angle;
}

// Works in place and must run once per reading: a second call would divide the positions by the
// scale again. Scale must be non-zero, which ReadCameraStruct provides.
extern "C" void EnsureExterCamera(TieMatchImage *images, TieMatchParameters *params, Kerr_ErrorReport **err)
{
    KERR_CLEAR(err);
    if (!images || !params) return;
    for (int32_t i = 0; i < params->ImageCount; i++) {
        TieMatchImage *t = &images[i];
        // Dividing by Scale turns the flying height into roughly the focal length, which puts
        // stations and film coordinates in the same unit for slotOverlap.
        for (int k = 0; k < 3; k++) t->Position[k] /= t->Scale;
        for (int k = 3; k < 6; k++) t->Position[k] = angleWrap(t->Position[k]);
        // The third angle was wrapped just before and atan2 lies within -pi..pi, so the difference
        // needs at most one turn. An affine without rotation (Affine[4] 0, Affine[1] positive)
        // leaves the angle unchanged.
        t->Rotation = angleWrap(t->Position[5] - atan2(-t->Affine[4], t->Affine[1]));
    }
}

/* T = R M: the ground-frame ray direction of the matcher pixel (1, x, y). */
static void rayMatrix(const TieMatchImage *t, int32_t rotationCode, double T[3][3])
{
    double R[3][3];
    // M takes (1, x, y) to film x, film y and minus the focal length. The constant terms stand in
    // the first column, so pixel vectors begin with the 1.
    const double M[3][3] = {{t->Affine[0], t->Affine[1], t->Affine[2]},
                            {t->Affine[3], t->Affine[4], t->Affine[5]},
                            {-(double)t->FocalLength, 0.0, 0.0}};
    kpho_RotateAll(&t->Position[3], R, rotationCode);
    for (int r = 0; r < 3; r++)
        for (int c = 0; c < 3; c++) T[r][c] = R[r][0] * M[0][c] + R[r][1] * M[1][c] + R[r][2] * M[2][c];
}

static void boundsClip(double *low, double *high, double widen, double limit)
{
    double extent = *high - *low;
    *low -= widen * extent;
    *high += widen * extent;
    if (*low < 0.0) *low = 0.0;
    if (*high < 0.0) *high = 0.0;
    if (*low > limit) *low = limit;
    if (*high > limit) *high = limit;
}

/* One neighbour slot of image i; 0 with a report. */
static int32_t slotOverlap(TieMatchImage *images, TieMatchParameters *params, int32_t i, int32_t j,
                           Kerr_ErrorReport **err)
{
    TieMatchImage *ti = &images[i];
    // The index is kept in n because the slot itself may be overwritten with a rejection mark
    // below.
    int32_t n = ti->Neighbour[j];
    TieMatchImage *tn = &images[n];
    double Ti[3][3], Tn[3][3], H[3][3];
    // Half the accuracy goes to each side, so an unclipped window grows by the factor 1 +
    // ExteriorAccuracy in each direction.
    double widen = params->ExteriorAccuracy / 2.0;

    rayMatrix(ti, params->RotationCode, Ti);
    rayMatrix(tn, params->RotationCode, Tn);
    // Ti is inverted in place and from here on takes a ground direction back to a pixel of image
    // i.
    if (kpho_Com_Reverse3(Ti) != 0) {
        KERR_RAISE_AS("OverlapCamera", err, 2, nullptr, "kpho_Com_Reverse3 failed, initial value of image %s might be wrong!",
                      ti->FileName);
        return 0;
    }
    double d[3] = {tn->Position[0] - ti->Position[0], tn->Position[1] - ti->Position[1],
                   tn->Position[2] - ti->Position[2]};
    // H takes a neighbour pixel (1, x, y) to image i: along its ray for one ray length, which
    // reaches the ground because of the scaling in EnsureExterCamera, then back through the
    // inverse of Ti.
    for (int r = 0; r < 3; r++)
        for (int c = 0; c < 3; c++) H[r][c] = Ti[r][0] * Tn[0][c] + Ti[r][1] * Tn[1][c] + Ti[r][2] * Tn[2][c];
    // The distance between the stations affects only the first column, the one multiplied by 1.
    // With equal unrotated orientations, 0.02 film units per pixel and d = (60, 0, 0), H[1]
    // becomes (3000, 1, 0): column 0 of the neighbour falls on column 3000.
    for (int r = 0; r < 3; r++) H[r][0] += Ti[r][0] * d[0] + Ti[r][1] * d[1] + Ti[r][2] * d[2];

    const double corners[4][2] = {{0.0, 0.0}, {(double)tn->Columns, 0.0}, {0.0, (double)tn->Rows},
                                  {(double)tn->Columns, (double)tn->Rows}};
    double rowMin = 0, rowMax = 0, colMin = 0, colMax = 0;
    // Under rotation any corner can be the extreme one, so all four are mapped. The first sets the
    // limits in place of the initial zeros.
    for (int k = 0; k < 4; k++) {
        double col = H[1][0] + H[1][1] * corners[k][0] + H[1][2] * corners[k][1];
        double row = H[2][0] + H[2][1] * corners[k][0] + H[2][2] * corners[k][1];
        if (k == 0 || row < rowMin) rowMin = row;
        if (k == 0 || row > rowMax) rowMax = row;
        if (k == 0 || col < colMin) colMin = col;
        if (k == 0 || col > colMax) colMax = col;
    }
    boundsClip(&rowMin, &rowMax, widen, (double)ti->Rows);
    boundsClip(&colMin, &colMax, widen, (double)ti->Columns);
    // The order is row limits, then column limits, each cut to whole pixels; they are not negative
    // after clipping.
    ti->Window[j][0] = (int32_t)rowMin;
    ti->Window[j][1] = (int32_t)rowMax;
    ti->Window[j][2] = (int32_t)colMin;
    ti->Window[j][3] = (int32_t)colMax;

    double wr = ti->Rows > 0 ? fabs(rowMax - rowMin) / ti->Rows : 0.0;
    double wc = ti->Columns > 0 ? fabs(colMax - colMin) / ti->Columns : 0.0;
    // Under 15 percent in either direction rejects the neighbour, but the index stays recoverable:
    // 0 becomes -2 and 5 becomes -7, and -1 is not produced. The window, percentage and pair
    // affine are still filled in.
    if ((float)wr < 0.15f || (float)wc < 0.15f) ti->Neighbour[j] = (int16_t)(-(n + 2));
    double accuracy = 1.0 + params->ExteriorAccuracy;
    // Dividing by the squared factor takes the widening out again: shares of 0.72 and 1.0 at
    // accuracy 0.2 give 72 / 1.44 = 50. Clipping keeps both shares at 1 or less, so with an
    // accuracy that isn't negative the value fits the byte.
    ti->OverlapPercent[j] = (uint8_t)(int32_t)(100.0 * wr * wc / (accuracy * accuracy) + 0.5);

    // The inverse leads from image i to the neighbour, the direction PairAffine stores: three
    // terms for the column, then three for the row. In the shift example above, the column terms
    // are (-3000, 1, 0).
    if (kpho_Com_Reverse3(H) != 0) {
        KERR_RAISE_AS("OverlapCamera", err, 2, nullptr, "kpho_Com_Reverse3 failed, initial value of image %s might be wrong!",
                      tn->FileName);
        return 0;
    }
    for (int c = 0; c < 3; c++) {
        ti->PairAffine[j][c] = H[1][c];
        ti->PairAffine[j][3 + c] = H[2][c];
    }
    return 1;
}

// Needs scaled positions, filled neighbour slots and known image sizes. Slots are directional, so
// image i listing n says nothing about n listing i.
extern "C" void OverlapCamera(TieMatchImage *images, TieMatchParameters *params, Kerr_ErrorReport **err)
{
    KERR_CLEAR(err);
    if (!images || !params) return;
    for (int32_t i = 0; i < params->ImageCount; i++)
        for (int32_t j = 0; j < TIEMATCH_SLOTS; j++) {
            int32_t n = images[i].Neighbour[j];
            // Empty and rejected slots are negative and are passed over, so a second call would
            // not take up a rejected neighbour again.
            if (n < 0 || n >= params->ImageCount) continue;
            // The first failing slot ends the whole step, leaving the later slots unset.
            if (!slotOverlap(images, params, i, j, err)) return;
        }
}
