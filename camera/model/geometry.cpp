/*
 * The geometry cache of the frame camera model and the point transforms
 * that read it: two-ray intersection (FileToObject), monoplotting at given
 * heights (FileAndZToObjectXY), projection of ground points into an image
 * (ObjectToFile), the block's mean elevation and an image's exposure
 * station.
 *
 * The record array carries its own length in a header just before the
 * first record, so that a query never reads past the images the cache was
 * built for, whatever counts the block or the model keep meanwhile.
 * Whether an image's orientation is topocentric is that frame's own
 * EarthCurvatureIsApplied flag. A map request for a topocentric image
 * answers 0 when the last rebuild could not prepare the projection and
 * the topocentric transform.
 */
#include "camera/model/geometry.h"

#include "blockkit/core/accessors.h"
#include "blockkit/core/memory_guard.h"
#include "host/hostcore/kdlm.h"
#include "host/hostcore/kint.h"
#include "host/hostcore/kmsc.h"
#include "host/sensorlib/kpho_camera.h"
#include "host/sensorlib/kpho_numeric.h"

#include <cstddef>
#include <cstring>

/* Header of the record array: the number of records, padded to keep the
 * records aligned. */
typedef struct AuxHeader {
    // Number of images listed when the cache was built; it does not follow later changes to the
    // block. An image added since then has an index at or above it and is refused until the next
    // rebuild.
    int64_t count;
    int64_t reserved;
} AuxHeader;

// AuxInfo points at the first record, so the header is found by stepping back one AuxHeader. That
// holds only because AuxInfoRebuild is the one that lays out the block; AuxInfo must not be set to
// memory obtained in another way.
static AuxHeader *auxHeader(const FrameModelInfo *model)
{
    return model->AuxInfo ? (AuxHeader *)((char *)model->AuxInfo - sizeof(AuxHeader)) : nullptr;
}

extern "C" int32_t AuxInfoCount(const FrameModelInfo *model)
{
    return model && model->AuxInfo ? (int32_t)auxHeader(model)->count : 0;
}

// Releases the arrays owned by each record, then the block itself. The block has to be freed
// through its header, since AuxInfo points inside the allocation. Clearing AuxInfo makes a second
// call harmless and makes the next transform rebuild the cache.
extern "C" void AuxInfoFree(FrameModelInfo *model)
{
    if (!model || !model->AuxInfo) return;
    int32_t n = AuxInfoCount(model);
    for (int32_t i = 0; i < n; i++) {
        kmsc_HeapFree(model->AuxInfo[i].DistortionCoefficients);
        kmsc_HeapFree(model->AuxInfo[i].AdditionalValues);
    }
    kmsc_HeapFree(auxHeader(model));
    model->AuxInfo = nullptr;
}

/* The number of images the block lists. */
static int32_t listedImages(Warpinfo *w) { return w && w->ImageList ? kdlm_Count(w->ImageList) : 0; }

// A block without projection parameters counts as not geographic, so unitFactors then converts
// from metres.
static int32_t isGeographic(const Warpinfo *w)
{
    return w->ProParameters && w->ProParameters->proType == 0 && w->ProParameters->proNumber == 0;
}

/* Builds the record of one image; 1 when it was made valid, 0 when the
 * image is left invalid, -1 when the rebuild must stop. */
static int32_t auxRecordBuild(FrameModelInfo *model, int32_t i, FrameAuxInfo *rec, double *heightSum,
                              int32_t *heightCount, int32_t *topocentric)
{
    // Returning 0 here leaves the record as the rebuild zeroed it, with Valid 0, and the loop goes
    // on with the next image.
    Image_data *image = kbgm_ImageGet(model->Block, i);
    if (!image || !image->ImageActive || !image->ExteriorOrientationExist) return 0;
    Camera_Frame *frame = (Camera_Frame *)kbgm_ModelGet(model->Block, i);
    // A listed, oriented image without its frame record ends the whole rebuild, unlike an unusable
    // camera or affine, which costs only that image.
    if (!frame) return -1;
    int32_t ci = frame->CameraIndex;
    /* A frame that names no camera of the list, or has no interior
     * orientation, cannot be used. */
    if (ci < 0 || ci >= model->CameraCount || !model->Cameras) return 0;
    double poly[6];
    if (!frame->ImageToFilm || kfga_PolynomialAffineGet(frame->ImageToFilm, poly) != 0) return 0;
    const Camera_Info *camera = &model->Cameras[ci];
    double k0 = camera->k0, k1 = camera->k1, k2 = camera->k2;
    // The coefficients are stored only when at least one is nonzero; otherwise DistortionKind
    // stays 0 and the image may work directly in pixels. The kind 3 is also the number of doubles
    // in the array, because the pair is later read as a Kpho_CountedDoubles.
    if (k0 != 0.0 || k1 != 0.0 || k2 != 0.0) {
        rec->DistortionCoefficients = (double *)kmsc_HeapMalloc(3 * sizeof(double));
        if (!rec->DistortionCoefficients) return -1;
        rec->DistortionCoefficients[0] = k0;
        rec->DistortionCoefficients[1] = k1;
        rec->DistortionCoefficients[2] = k2;
        rec->DistortionKind = 3;
    }
    // The values are copied, so the record owns its array and AuxInfoFree can release it without
    // touching the frame.
    int32_t ac = frame->AdditionalParameters.count;
    if (ac >= 1 && frame->AdditionalParameters.values) {
        rec->AdditionalValues = (double *)kmsc_HeapMalloc(sizeof(double) * (size_t)ac);
        if (!rec->AdditionalValues) return -1;
        memcpy(rec->AdditionalValues, frame->AdditionalParameters.values, sizeof(double) * (size_t)ac);
        rec->AdditionalCount = ac;
    }
    double interior[3];
    memcpy(interior, frame->FinalInteriorParameters, sizeof interior);
    // Taking interior[1] and interior[2] off the constant terms makes film coordinates count from
    // that point. With poly[0] = 10, poly[1] = 0.5, poly[2] = 0 and interior[1] = 0.2, column 4
    // gives 9.8 + 2 = 11.8.
    rec->PixelToFilm[0] = poly[0] - interior[1];
    rec->PixelToFilm[1] = poly[1];
    rec->PixelToFilm[2] = poly[2];
    rec->PixelToFilm[3] = poly[3] - interior[2];
    rec->PixelToFilm[4] = poly[4];
    rec->PixelToFilm[5] = poly[5];
    memcpy(rec->FilmToPixel, rec->PixelToFilm, sizeof rec->FilmToPixel);
    // An affine that cannot be inverted leaves the image invalid. Arrays already allocated stay in
    // the record and are released by the next AuxInfoFree.
    if (kpho_ReverseAffine(rec->FilmToPixel) != 0) return 0;
    double exterior[6];
    memcpy(exterior, frame->FinalExterior, sizeof exterior);
    // Without distortion and additional parameters the pixel affine is folded into the matrix,
    // which then takes pixels directly. Otherwise null is passed and the matrix works on film
    // points, since the correction has to be applied between pixel and matrix. worksInFilm must
    // keep testing the same condition, or points reach the matrix in the wrong system.
    const double *affine = rec->DistortionKind == 0 && rec->AdditionalCount == 0 ? rec->PixelToFilm : nullptr;
    if (kpho_Get3x4ParFromInnerOuter(affine, exterior, interior[0], model->RotationType, model->DirectionType,
                                     rec->ProjectionMatrix) != 0)
        return -1;
    // Set only after every step has succeeded, so a partly filled record is never handed out. The
    // height component follows the direction type: exterior[1] for type 1, exterior[2] for the
    // others.
    rec->Valid = 1;
    *heightSum += model->DirectionType == 1 ? exterior[1] : exterior[2];
    (*heightCount)++;
    // One usable topocentric image is enough to make the rebuild prepare the projection, even when
    // the model's own flag is off.
    if (frame->EarthCurvatureIsApplied) *topocentric = 1;
    return 1;
}

/* Prepares the projection, spheroid and topocentric transform; 0 with a
 * report on failure. */
static int32_t curvaturePrepare(FrameModelInfo *model, Kerr_ErrorReport **err)
{
    Kerr_ErrorReport *lerr = nullptr;
    Warpinfo *w = model->Block;
    if (!w->ProParameters) {
        KERR_RAISE_AS("ModelAuxInfoUpdate", err, 2, nullptr, "No projection data!");
        return 0;
    }
    // Success needs both a projection and no error; a projection that comes back together with an
    // error is released too.
    model->AuxProjection = kprj_ProjectionInit(kint_GetInit(), w->ProParameters, &lerr);
    if (!model->AuxProjection || lerr) {
        kprj_ProjectionFree(&model->AuxProjection);
        KERR_RAISE_AS("ModelAuxInfoUpdate", err, 2, lerr, "kprj_ProjectionInit failed");
        return 0;
    }
    // Without a spheroid in the parameters, the values already held by the model are used for the
    // transform below.
    if (w->ProParameters->proSpheroid) {
        model->SpheroidE2 = w->ProParameters->proSpheroid->eSquared;
        model->SpheroidA = w->ProParameters->proSpheroid->a;
    }
    // The tangent plane touches the spheroid at the block's centre, at height 0.
    model->TangentPlaneTransform =
        kmod_DeriveTp2GcTransform(w->CenterLon, w->CenterLat, 0.0, model->SpheroidE2, model->SpheroidA);
    return 1;
}

// Finds the scale factors by converting a single unit and keeping the result. With RefZunits
// "feet", one metre becomes about 3.28, so internal heights are multiplied by that to give map
// heights and divided by it on the way back. For a geographic block the XY factor is units per
// radian despite its name, about 57.3 for degrees.
static int32_t unitFactors(FrameModelInfo *model, Kerr_ErrorReport **err)
{
    Kerr_ErrorReport *lerr = nullptr;
    Warpinfo *w = model->Block;
    double p[2] = {1.0, 0.0};
    kprj_PointsConvertByUnitName(p, isGeographic(w) ? "radians" : "meters", p, w->RefUnits, 1, &lerr);
    if (lerr) {
        KERR_RAISE_AS("ModelAuxInfoUpdate", err, 2, lerr, "kprj_PointsConvertByUnitName failed");
        return 0;
    }
    model->MetresToXYUnits = p[0];
    double q[2] = {0.0, 1.0};
    kprj_PointsConvertByUnitName(q, "meters", q, w->RefZunits, 1, &lerr);
    if (lerr) {
        KERR_RAISE_AS("ModelAuxInfoUpdate", err, 2, lerr, "kprj_PointsConvertByUnitName failed");
        return 0;
    }
    model->MetresToZUnits = q[1];
    return 1;
}

static double referenceMeanHeight(Warpinfo *w)
{
    double sum = 0.0;
    int32_t count = 0;
    for (int32_t i = 0; i < w->GroundPointCount; i++) {
        GroundPoint *g = kbgm_GroundPointGet(w, i);
        if (!g || !g->PointUsed || !g->Xdefined || !g->Ydefined || !g->Zdefined) continue;
        sum += g->GroundZ;
        count++;
    }
    return count > 0 ? sum / count : 0.0;
}

// Drops the old cache, builds one record per listed image, then prepares the curvature transform
// if needed, the unit factors and the mean elevation, in that order. The records come first
// because they tell whether an image is topocentric and supply the station heights; the unit
// factors must precede the mean elevation, which divides by one of them.
extern "C" int32_t AuxInfoRebuild(FrameModelInfo *model)
{
    Kerr_ErrorReport *report = nullptr;
    int32_t result = 0, n = 0, heightCount = 0, topocentric = 0;
    double heightSum = 0.0;
    AuxHeader *header = nullptr;
    if (!model || !model->Block) return 0;
    // The old records go first, while their own header still gives their count. Pointers obtained
    // earlier from AuxInfoValidGet are dead from here on.
    AuxInfoFree(model);
    kprj_ProjectionFree(&model->AuxProjection);
    kmsc_HeapFree(model->TangentPlaneTransform);
    model->TangentPlaneTransform = nullptr;

    n = listedImages(model->Block);
    // Room for at least one record is reserved, so an empty block still gets a cache with count 0,
    // and later requests find it instead of rebuilding each time.
    header = (AuxHeader *)kmsc_HeapMalloc(sizeof(AuxHeader) + sizeof(FrameAuxInfo) * (size_t)(n > 0 ? n : 1));
    if (!header) return 0;
    header->count = n;
    model->AuxInfo = (FrameAuxInfo *)(header + 1);
    // Zeroing gives each record Valid 0 and null arrays before any is built, so AuxInfoFree can
    // walk the whole array even when the loop stops early.
    memset(model->AuxInfo, 0, sizeof(FrameAuxInfo) * (size_t)n);

    try {
        for (int32_t i = 0; i < n; i++)
            if (auxRecordBuild(model, i, &model->AuxInfo[i], &heightSum, &heightCount, &topocentric) < 0) return 0;

        if ((model->EarthCurvatureIsApplied == 1 || topocentric) && !curvaturePrepare(model, &report)) goto done;
        if (!unitFactors(model, &report)) goto done;
        {
            // Mean height of the valid images' stations: heights 1200 and 1400 give 1300. Without
            // a valid image it is 0.
            double station = heightCount > 0 ? heightSum / heightCount : 0.0;
            // A valid flying height takes precedence over the ground points. In the other branch
            // the division turns map units into metres: a mean of 328.08 feet becomes about 100.
            if (model->FlyHeightValid == 1)
                model->MeanElevation = FlyHeightGround(model->DirectionType, station, model->AverageFlyHeight);
            else
                model->MeanElevation = referenceMeanHeight(model->Block) / model->MetresToZUnits;
        }
        result = 1;
    } MEMORY_FAILURE_CATCH(&report, "Out of memory")
done:
    // Errors are shown and deleted here; the caller learns only 1 or 0.
    if (report) {
        kerr_PrintErrorReport(report, 0, 0);
        kerr_DeleteErrorReportEx(&report);
    }
    return result;
}

// Gives a pointer into the cache, not a copy; it lasts until the next rebuild or AuxInfoFree. Null
// means no cache, an index outside it, or an image that could not be prepared.
extern "C" FrameAuxInfo *AuxInfoValidGet(FrameModelInfo *model, int32_t image)
{
    if (!model || !model->AuxInfo || image < 0 || image >= AuxInfoCount(model)) return nullptr;
    return model->AuxInfo[image].Valid == 1 ? &model->AuxInfo[image] : nullptr;
}

/* ---- point transforms ---- */

static int32_t worksInFilm(const FrameAuxInfo *rec) { return rec->DistortionKind != 0 || rec->AdditionalCount != 0; }

/* The point an image's matrix expects for a pixel: the pixel itself, or
 * its film point corrected by one evaluation of the distortion. */
static void pixelToMatrixPoint(const FrameAuxInfo *rec, double column, double row, double *x, double *y)
{
    if (!worksInFilm(rec)) {
        *x = column;
        *y = row;
        return;
    }
    // For a = {-5, 0.01, 0, ...}, column 700 gives fx = 2.0; a distortion dx of 0.003 then makes
    // the matrix point 1.997.
    const double *a = rec->PixelToFilm;
    double fx = a[0] + a[1] * column + a[2] * row, fy = a[3] + a[4] * column + a[5] * row, dx = 0.0, dy = 0.0;
    // The casts read each count and the pointer after it as one Kpho_CountedDoubles; the
    // assertions at the end of the file guard that layout.
    kpho_CameraAwayDistortion((const Kpho_CountedDoubles *)&rec->DistortionKind,
                              (const Kpho_CountedDoubles *)&rec->AdditionalCount, fx, fy, &dx, &dy);
    *x = fx - dx;
    *y = fy - dy;
}

// Read from the frame at each request, not from the cached record, so the flag can be set after a
// rebuild that prepared no transform. mapConvertible catches that case.
static int32_t frameTopocentric(FrameModelInfo *model, int32_t image)
{
    Camera_Frame *frame = (Camera_Frame *)kbgm_ModelGet(model->Block, image);
    return frame && frame->EarthCurvatureIsApplied ? 1 : 0;
}

/* Internal (x, y, z) to map coordinates in place: through the topocentre
 * when `topocentric`, then the unit factors. */
static void internalToMap(FrameModelInfo *model, int32_t topocentric, double *x, double *y, double *z)
{
    // The path is tangent plane, geocentric, geographic, then map projection, and z becomes the
    // height above the spheroid.
    if (topocentric && model->TangentPlaneTransform) {
        double X, Y, Z, lon = 0.0, lat = 0.0, h = 0.0;
        kmod_TangentPlaneToGeocentric(*x, *y, *z, &X, &Y, &Z, model->TangentPlaneTransform);
        kmod_GeocentricToGeographic(X, Y, Z, &lon, &lat, &h, model->SpheroidE2, model->SpheroidA);
        *z = h;
        double p[2] = {lon, lat};
        if (model->AuxProjection && model->AuxProjection->forward) {
            Kerr_ErrorReport *lerr = nullptr;
            if (model->AuxProjection->forward(p, model->AuxProjection->data, p, 1, &lerr) != 0 || lerr) {
                // A point the projection rejects gets x and y 0, and its error is dropped so that
                // the rest of the batch can go on.
                p[0] = p[1] = 0.0;
                kerr_DeleteErrorReportEx(&lerr);
            }
        }
        *x = p[0];
        *y = p[1];
    }
    *x *= model->MetresToXYUnits;
    *y *= model->MetresToXYUnits;
    *z *= model->MetresToZUnits;
}

// Undoes internalToMap in reverse order: units first, since the inverse projection works on
// unscaled coordinates, then geographic, geocentric and tangent plane.
static void mapToInternal(FrameModelInfo *model, int32_t topocentric, double *x, double *y, double *z)
{
    *x /= model->MetresToXYUnits;
    *y /= model->MetresToXYUnits;
    *z /= model->MetresToZUnits;
    if (topocentric && model->TangentPlaneTransform) {
        double p[2] = {*x, *y};
        if (model->AuxProjection && model->AuxProjection->inverse) {
            Kerr_ErrorReport *lerr = nullptr;
            if (model->AuxProjection->inverse(p, model->AuxProjection->data, p, 1, &lerr) != 0 || lerr) {
                p[0] = p[1] = 0.0;
                kerr_DeleteErrorReportEx(&lerr);
            }
        }
        double X = 0.0, Y = 0.0, Z = 0.0;
        kmod_GeographicToGeocentric(p[0], p[1], *z, &X, &Y, &Z, model->SpheroidE2, model->SpheroidA);
        kmod_GeocentricToTangentPlane(X, Y, Z, x, y, z, model->TangentPlaneTransform);
    }
}

/* A map request for a topocentric image needs the prepared projection
 * and the topocentric transform; a rebuild that stopped before them
 * leaves neither, and then there is no map answer. */
static int32_t mapConvertible(const FrameModelInfo *model, int32_t topocentric, int32_t toMap)
{
    // Requests for internal coordinates pass in any case, as they convert nothing.
    return toMap != 1 || !topocentric || (model->TangentPlaneTransform && model->AuxProjection);
}

/* Common start: a cache, and a valid record for the image. */
static FrameAuxInfo *transformStart(FrameModelInfo *model, int32_t image)
{
    if (!model) return nullptr;
    // The cache is built on the first request and then reused as it is. Changes to orientations,
    // cameras or units show up only after a rebuild or an AuxInfoFree.
    if (!model->AuxInfo && !AuxInfoRebuild(model)) return nullptr;
    return AuxInfoValidGet(model, image);
}

extern "C" int32_t GeometryFileToObject(FrameModelInfo *model, int32_t imageA, int32_t imageB, int32_t n,
                                        const double *pixelsA, const double *pixelsB, double *ground, int32_t toMap)
{
    FrameAuxInfo *a = transformStart(model, imageA);
    // Fetched without another rebuild, which would free the record that a points to.
    FrameAuxInfo *b = a ? AuxInfoValidGet(model, imageB) : nullptr;
    if (!a || !b) return 0;
    // With n of 0 the arrays may be null, and the call answers 1 without writing anything.
    if (n > 0 && (!pixelsA || !pixelsB || !ground)) return 0;
    // The flag of imageA decides the conversion for the pair.
    int32_t topocentric = frameTopocentric(model, imageA);
    if (!mapConvertible(model, topocentric, toMap)) return 0;
    for (int32_t i = 0; i < n; i++) {
        double xa, ya, xb, yb;
        pixelToMatrixPoint(a, pixelsA[2 * i], pixelsA[2 * i + 1], &xa, &ya);
        pixelToMatrixPoint(b, pixelsB[2 * i], pixelsB[2 * i + 1], &xb, &yb);
        kpho_ImageToObject(a->ProjectionMatrix, b->ProjectionMatrix, xa, ya, xb, yb, &ground[3 * i]);
        if (toMap == 1) internalToMap(model, topocentric, &ground[3 * i], &ground[3 * i + 1], &ground[3 * i + 2]);
    }
    return 1;
}

extern "C" int32_t GeometryFileAndZToObjectXY(FrameModelInfo *model, int32_t image, int32_t n, const double *pixels,
                                              double *z, double *groundXY, int32_t toMap)
{
    FrameAuxInfo *rec = transformStart(model, image);
    if (!rec) return 0;
    if (n > 0 && (!pixels || !z || !groundXY)) return 0;
    int32_t topocentric = frameTopocentric(model, image);
    if (!mapConvertible(model, topocentric, toMap)) return 0;
    for (int32_t i = 0; i < n; i++) {
        // z is both input and output: map heights are brought to internal units here and
        // internalToMap writes the map height back. At 3.28 units per metre, 656 becomes 200 for
        // the intersection and returns as 656 when the image is not topocentric.
        if (toMap == 1) z[i] /= model->MetresToZUnits;
        double x, y;
        pixelToMatrixPoint(rec, pixels[2 * i], pixels[2 * i + 1], &x, &y);
        kpho_CameraImageAndZToXY(rec->ProjectionMatrix, model->DirectionType, x, y, z[i], &groundXY[2 * i],
                                 &groundXY[2 * i + 1]);
        if (toMap == 1) internalToMap(model, topocentric, &groundXY[2 * i], &groundXY[2 * i + 1], &z[i]);
    }
    return 1;
}

extern "C" int32_t GeometryObjectToFile(FrameModelInfo *model, int32_t image, int32_t n, double *ground, double *pixels,
                                        int32_t toMap)
{
    FrameAuxInfo *rec = transformStart(model, image);
    if (!rec) return 0;
    if (n > 0 && (!ground || !pixels)) return 0;
    int32_t topocentric = frameTopocentric(model, image);
    if (!mapConvertible(model, topocentric, toMap)) return 0;
    for (int32_t i = 0; i < n; i++) {
        double *g = &ground[3 * i];
        // Converts in place, so after a map request the caller's ground array holds internal
        // coordinates; a second call with the same array would convert them again.
        if (toMap == 1) mapToInternal(model, topocentric, &g[0], &g[1], &g[2]);
        double u = 0.0, v = 0.0;
        kpho_CameraObjectToImage(rec->ProjectionMatrix, g[0], g[1], g[2], &u, &v);
        // In the film case the matrix yields a film point: the distortion is added, where
        // pixelToMatrixPoint subtracts it, and FilmToPixel then leads to column and row. Otherwise
        // u and v are already pixels.
        if (worksInFilm(rec)) {
            double dx = 0.0, dy = 0.0;
            kpho_CameraAwayDistortion((const Kpho_CountedDoubles *)&rec->DistortionKind,
                                      (const Kpho_CountedDoubles *)&rec->AdditionalCount, u, v, &dx, &dy);
            const double *f = rec->FilmToPixel;
            double fx = u + dx, fy = v + dy;
            u = f[0] + f[1] * fx + f[2] * fy;
            v = f[3] + f[4] * fx + f[5] * fy;
        }
        pixels[2 * i] = u;
        pixels[2 * i + 1] = v;
    }
    return 1;
}

// Reads the frame directly and needs no cache. The station comes out in internal coordinates,
// without unit or map conversion, and a frame whose ExteriorSolution is 0 gives no answer, even
// for the initial values.
extern "C" int32_t GeometryEstimateFrameCenter(FrameModelInfo *model, int32_t image, double *center3,
                                               int32_t useInitial)
{
    if (!model || !model->Block || !center3) return 0;
    Camera_Frame *frame = (Camera_Frame *)kbgm_ModelGet(model->Block, image);
    if (!frame || frame->ExteriorSolution == 0) return 0;
    double e[6];
    memcpy(e, useInitial == 0 ? frame->FinalExterior : frame->InitExterior, sizeof e);
    center3[0] = e[0];
    center3[1] = e[1];
    center3[2] = e[2];
    return 1;
}

// Adding or moving a field between the count and its pointer breaks the casts to
// Kpho_CountedDoubles; this stops the build instead of letting a wrong address be read.
static_assert(offsetof(FrameAuxInfo, DistortionCoefficients) - offsetof(FrameAuxInfo, DistortionKind) ==
                  offsetof(Kpho_CountedDoubles, values),
              "distortion pair must have the layout of Kpho_CountedDoubles");
static_assert(offsetof(FrameAuxInfo, AdditionalValues) - offsetof(FrameAuxInfo, AdditionalCount) ==
                  offsetof(Kpho_CountedDoubles, values),
              "additional-parameter pair must have the layout of Kpho_CountedDoubles");
