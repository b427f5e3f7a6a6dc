/*
 * The adjustment input of a block: the header of a run from the model's
 * settings, the images that take part with their initial values and
 * a-priori standard deviations, the image measurements per image, and the
 * control and check points; everything in metres (radians for a geographic
 * block) and, when earth curvature is applied, in the block's topocentric
 * frame. The block changes in two places: a ground point with too few used
 * measurements is marked unused, and a topocentre is defined when it was
 * not. An iteration limit the run cannot hold is refused first.
 */
#include "camera/triangulation/tri_integration.h"
#include "camera/triangulation/tri_integration_internal.h"

#include "blockkit/core/accessors.h"
#include "blockkit/core/memory_guard.h"
#include "host/hostcore/kdlm.h"
#include "host/hostcore/kint.h"
#include "host/hostcore/kmsc.h"
#include "host/hostcore/kstr.h"
#include "host/sensorlib/kpho_geometry.h"

#include <cmath>
#include <cstring>
#include <unordered_map>
#include <unordered_set>

static const char *const kNoMemory = "Not enough memory for GetTriangulationData";

/* One point that can take part. */
typedef struct Candidate {
    int32_t Id;
    int32_t Control; /* 0 tie, 1 control or check */
    int32_t BlockIndex;
    double X, Y, Z;
} Candidate;

static void *zeroed(size_t size)
{
    void *p = kmsc_HeapMalloc(size);
    if (p) memset(p, 0, size);
    return p;
}

/* Makes room for entry `index` of a table that grows by 100; 0 when it
 * cannot grow. */
static int32_t roomFor(void **table, int32_t *capacity, int32_t index, size_t size)
{
    if (index + 1 < *capacity) return 1;
    void *grown = kmsc_HeapRealloc(*table, size * (size_t)(*capacity + 100));
    if (!grown) return 0;
    memset((char *)grown + size * (size_t)*capacity, 0, size * 100);
    *table = grown;
    *capacity += 100;
    return 1;
}

static int32_t interiorMode(int32_t valueType)
{
    static const int16_t modes[5] = {0, -1, -2, 1, 2};
    return valueType >= 0 && valueType < 5 ? modes[valueType] : 0;
}

/* The earth-curvature rule of the properties dialog, applied also when the
 * dialog was never opened: no reference, an unknown spheroid or a Y-axis
 * block cannot be topocentric; a geographic one always is. */
static int16_t topocentricOf(const FrameModelInfo *model)
{
    const Warpinfo *w = model->Block;
    const Kprj_ProParameters *p = w->ProParameters;
    if (!p || !p->proSpheroid || (p->proSpheroid->sphereName.data && strcmp(p->proSpheroid->sphereName.data, "Unknown") == 0) ||
        model->DirectionType == 1)
        return 0;
    if (TriBlockIsGeographic(w)) return 1;
    return model->EarthCurvatureIsApplied == 1 ? 1 : 0;
}

static TriangulationHeader *headerMake(FrameModelInfo *model)
{
    Warpinfo *w = model->Block;
    TriangulationHeader *h = (TriangulationHeader *)zeroed(sizeof *h);
    if (!h) return nullptr;
    if (w->AngUnits) {
        h->AngularUnits = kstr_Duplicate(w->AngUnits);
        if (!h->AngularUnits) {
            kmsc_HeapFree(h);
            return nullptr;
        }
    }
    h->Meter = w->Meter;
    h->AngleCode = model->RotationType == 0 ? 2 : model->RotationType == 1 ? 1 : 0;
    h->SwapYZ = model->DirectionType == 1 ? 1 : 0;
    h->Topocentric = topocentricOf(model);
    h->BlunderMode = model->BlunderCheck == BLUNDER_SIMPLE ? -1 : model->BlunderCheck == BLUNDER_ADVANCED ? 1 : 0;
    h->ApModel = (int16_t)(model->ExtraParameters >= 0 && model->ExtraParameters <= 4 ? model->ExtraParameters : 0);
    if (model->ParametersAreWeighted == TRUE) h->ApModel = (int16_t)-h->ApModel;
    h->InteriorMode = (int16_t)interiorMode(model->InteriorValueType);
    h->ExteriorMode = (int16_t)model->ExteriorValueType;
    h->GroundMode = (int16_t)model->GroundValueType;
    h->CheckPointsExcluded = model->ImageCoordinatesAreUsed == TRUE ? 0 : 1;
    h->MaxIterations = (int16_t)model->MaximumInterations;
    h->ComputeAccuracy = model->AccuracyIsComputed == TRUE ? 1 : 0;
    const char *units = model->ImageReportUnits ? model->ImageReportUnits : "";
    h->ReportUnits = strcmp(units, "pixels") == 0 ? 1 : strcmp(units, "microns") == 0 ? 2 : 0;
    h->ConvergenceLimit = (float)model->ConvergenceValue;
    h->RelativeChangeLimit = 0.02f;
    h->RobustFloor = 1e-8f;
    h->BlunderThreshold = 10.8f;
    h->ImageScale = model->FlyHeightValid == TRUE && model->AverageFlyHeight != 0.0 ? (float)model->AverageFlyHeight
                                                                                     : 0.0f;
    return h;
}

/* Step 2's values of one image; 0 with a report on failure. */
static int32_t imageFill(FrameModelInfo *model, int32_t blockIndex, Image_data *image, TriImage *t,
                         const double commonExterior[6], const double commonInterior[3], double *columnSum,
                         double *rowSum, Kerr_ErrorReport **err)
{
    Warpinfo *w = model->Block;
    const Camera_Frame *frame = (const Camera_Frame *)kbgm_ModelGet(w, blockIndex);
    if (!frame) {
        KERR_RAISE_AS("GetTriangulationData", err, 2, nullptr, "There is no image orientation information yet!");
        return 0;
    }
    const int32_t ci = frame->CameraIndex;
    double affine[6];
    if (!model->Cameras || ci < 0 || ci >= model->CameraCount || !frame->ImageToFilm ||
        kfga_PolynomialAffineGet(frame->ImageToFilm, affine) != 0) {
        KERR_RAISE_AS("GetTriangulationData", err, 2, nullptr, "Image %d has no camera or film affine!", image->id);
        return 0;
    }
    const Camera_Info *camera = &model->Cameras[ci];
    const int16_t exteriorMode = (int16_t)model->ExteriorValueType;
    t->Id = image->id;
    t->BlockIndex = blockIndex;
    int32_t fixed = 0, unknown = 0;
    for (int k = 0; k < 6; k++) {
        t->Parameters[k] = frame->InitExterior[k];
        t->Sigmas[k] = 0.0f;
        switch (frame->Status[k]) {
        case EXTERIOR_STATUS_FIXED:
            t->ParameterStatus[k] = 0;
            fixed++;
            break;
        case EXTERIOR_STATUS_INIT:
            t->ParameterStatus[k] = 1;
            if (exteriorMode == 1) t->Sigmas[k] = (float)commonExterior[k];
            else if (exteriorMode == 2) t->Sigmas[k] = (float)frame->StandardDeviation[k];
            break;
        default:
            t->ParameterStatus[k] = 2;
            unknown++;
            break;
        }
    }
    t->Availability = (int8_t)(fixed == 6 ? 0 : unknown == 6 ? 2 : unknown == 0 ? 1 : 3);
    if (frame->FinalInteriorParameters[0] == 0.0) {
        t->Parameters[6] = camera->FocalLength;
        t->Parameters[7] = camera->XPrincipal;
        t->Parameters[8] = camera->YPrincipal;
    } else
        for (int k = 0; k < 3; k++) t->Parameters[6 + k] = frame->FinalInteriorParameters[k];
    for (int k = 0; k < 3; k++) t->Sigmas[6 + k] = (float)commonInterior[k];
    /* The values and standard deviations the run takes from the image. */
    for (int k = 0; k < 9; k++)
        if ((k >= 6 || t->ParameterStatus[k] != 2) && (!std::isfinite(t->Parameters[k]) || !std::isfinite(t->Sigmas[k]))) {
            KERR_RAISE_AS("GetTriangulationData", err, 2, nullptr,
                          "Image %d has an orientation value or standard deviation that is not a number", image->id);
            return 0;
        }
    /* The film affine and the camera's distortion enter every
     * observation: one not finite would carry into the block's ordering
     * and every result. */
    for (int k = 0; k < 6; k++)
        if (!std::isfinite(affine[k])) {
            KERR_RAISE_AS("GetTriangulationData", err, 2, nullptr,
                          "Image %d has a film affine (interior orientation) that is not a number", image->id);
            return 0;
        }
    if (!std::isfinite(camera->k0) || !std::isfinite(camera->k1) || !std::isfinite(camera->k2)) {
        const char *name = camera->CameraName.string && *camera->CameraName.string ? camera->CameraName.string : "";
        KERR_RAISE_AS("GetTriangulationData", err, 2, nullptr,
                      "The camera %s%s%sof image %d has a lens distortion coefficient that is not a number",
                      *name ? "\"" : "", name, *name ? "\" " : "", image->id);
        return 0;
    }
    const double c = (double)image->ImageColumns - 1.0, r = (double)image->ImageRows - 1.0;
    const double corners[8] = {0.0, 0.0, c, 0.0, c, r, 0.0, r};
    memcpy(t->Corners, corners, sizeof corners);
    memcpy(t->FilmAffine, affine, sizeof affine);
    t->Distortion[0] = camera->k0;
    t->Distortion[1] = camera->k1;
    t->Distortion[2] = camera->k2;
    *columnSum += sqrt(affine[1] * affine[1] + affine[4] * affine[4]);
    *rowSum += sqrt(affine[2] * affine[2] + affine[5] * affine[5]);
    return 1;
}

static int32_t usedMeasurements(GroundPoint *gp)
{
    int32_t n = 0;
    for (int32_t k = 0; k < gp->ImagePointCount; k++) {
        const ImagePoint *m = kbgm_ImagePointGet(gp, k);
        if (m && m->PointUsed == TRUE) n++;
    }
    return n;
}

/* Whether a control point has the coordinates its type needs; a Y-axis
 * block has its heights in Y and its second horizontal axis in Z. */
static int32_t coordinatesDefined(const GroundPoint *gp, int32_t swapYZ)
{
    const int32_t x = gp->Xdefined == TRUE, o = swapYZ ? gp->Zdefined == TRUE : gp->Ydefined == TRUE,
                  hgt = swapYZ ? gp->Ydefined == TRUE : gp->Zdefined == TRUE;
    switch (gp->PointType) {
    case GCP_FULL: return x && o && hgt;
    case GCP_HORIZ: return x && o;
    case GCP_VERT: return hgt;
    default: return 1;
    }
}

/* Whether every one of the n values is a finite number. */
static int32_t finite(const double *v, int32_t n)
{
    for (int32_t k = 0; k < n; k++)
        if (!std::isfinite(v[k])) return 0;
    return 1;
}

/* Whether a control point's coordinates that its type needs, and its own
 * standard deviations when the run takes them from the point, are finite
 * numbers: a value that is not would run through the adjustment into every
 * result (an infinite height leaves the block without its control). */
static int32_t controlFinite(const GroundPoint *gp, int32_t swapYZ, int16_t groundMode)
{
    const double x = gp->GroundX, o = swapYZ ? gp->GroundZ : gp->GroundY, hgt = swapYZ ? gp->GroundY : gp->GroundZ;
    const double sx = gp->StandardDeviationX, so = swapYZ ? gp->StandardDeviationZ : gp->StandardDeviationY,
                 sh = swapYZ ? gp->StandardDeviationY : gp->StandardDeviationZ;
    const int32_t horizontal = gp->PointType == GCP_FULL || gp->PointType == GCP_HORIZ;
    const int32_t vertical = gp->PointType == GCP_FULL || gp->PointType == GCP_VERT;
    const double plane[2] = {x, o}, planeSigma[2] = {sx, so};
    if (horizontal && (!finite(plane, 2) || (groundMode == 2 && !finite(planeSigma, 2)))) return 0;
    if (vertical && (!std::isfinite(hgt) || (groundMode == 2 && !std::isfinite(sh)))) return 0;
    return 1;
}

/* Steps 8.1 to 8.10: the topocentric frame. */
static void topocentricFrame(Warpinfo *w, TriangulationData *data, Kerr_ErrorReport **err)
{
    Kerr_ErrorReport *lerr = nullptr;
    TriangulationHeader *h = data->Header;
    TriControlPoint *cp = data->ControlPoints;
    TriImage *images = data->Images;
    Kprj_Projection *projection = nullptr;
    Kmod_TangentPlaneTransform *transform = nullptr;
    double(*mapPoints)[3] = nullptr, (*topoPoints)[3] = nullptr;
    const int32_t geographic = h->Geographic;
    const Kprj_Spheroid *s = w->ProParameters->proSpheroid;
    int32_t F = 0;
    double cx = 0.0, cy = 0.0;
    int32_t nc = 0;

    projection = kprj_ProjectionInit(kint_GetInit(), w->ProParameters, &lerr);
    if (!projection || lerr || !s) {
        KERR_RAISE_AS("GetTriangulationData", err, 2, lerr, "kprj_ProjectionInit failed");
        lerr = nullptr;
        goto done;
    }
    if (!geographic && (!projection->forward || !projection->inverse)) {
        KERR_RAISE_AS("GetTriangulationData", err, 2, nullptr, "No geographic transformation in destination projection!");
        goto done;
    }

    /* Control entries by class 3, 2, 1, exchanged through the spare record. */
    if (h->ControlCount > 0) {
        int32_t place = 0;
        for (int16_t c = 3; c >= 1; c--) {
            for (int32_t j = place; j < h->ControlCount; j++)
                if (cp[j].Class == c) {
                    cp[h->ControlCount] = cp[place];
                    cp[place] = cp[j];
                    cp[j] = cp[h->ControlCount];
                    place++;
                }
            if (c == 3) h->FullControlEnd = place;
            else if (c == 2) h->HorizontalControlEnd = place;
            else h->VerticalControlEnd = place;
        }
        memset(&cp[h->ControlCount], 0, sizeof *cp);
    } else
        h->FullControlEnd = 0;
    F = h->FullControlEnd;

    /* Centre, from the images whose positions are all given (Availability
     * 0 or 1); the images with some of them given (3) move with the frame
     * too, so that their given values stay where the rest of the block is. */
    if (F >= 3) {
        for (int32_t j = 0; j < F; j++) {
            cx += cp[j].X;
            cy += cp[j].Y;
        }
        nc = F;
    } else
        for (int32_t i = 0; i < h->ImageCount; i++)
            if (images[i].Availability == 0 || images[i].Availability == 1) {
                cx += images[i].Parameters[0];
                cy += images[i].Parameters[1];
                nc++;
            }
    if (nc == 0) {
        KERR_RAISE_AS("GetTriangulationData", err, 2, nullptr, "No points for topocentric transformation !");
        goto done;
    }
    cx /= nc;
    cy /= nc;
    if (!TriTopocentreDefine(w, projection, geographic, cx, cy, &lerr)) {
        KERR_RAISE_AS("GetTriangulationData", err, 2, lerr, "Converting to geographic coordinates failed");
        lerr = nullptr;
        goto done;
    }

    if (!geographic) {
        mapPoints = (double(*)[3])kmsc_HeapMalloc(4 * sizeof *mapPoints);
        topoPoints = (double(*)[3])kmsc_HeapMalloc(4 * sizeof *topoPoints);
        if (!mapPoints || !topoPoints) {
            KERR_RAISE_AS("GetTriangulationData", err, 2, nullptr, "Not enough memory for topocentric transformation !");
            goto done;
        }
        TriReferencePoints(cx, cy, mapPoints, topoPoints);
        for (int32_t j = 0; j < F; j++)
            if (!TriToGeographic(projection, &cp[j].X, &cp[j].Y, &lerr)) {
                KERR_RAISE_AS("GetTriangulationData", err, 2, lerr, "Convert to geographic Lat/Lon failed");
                lerr = nullptr;
                goto done;
            }
        for (int32_t i = 0; i < h->ImageCount; i++) {
            if (images[i].Availability == 2) continue;
            if (!TriToGeographic(projection, &images[i].Parameters[0], &images[i].Parameters[1], &lerr)) {
                KERR_RAISE_AS("GetTriangulationData", err, 2, lerr, "Converting to geographic coordinates failed");
                lerr = nullptr;
                goto done;
            }
        }
        for (int k = 0; k < 4; k++)
            if (!TriToGeographic(projection, &topoPoints[k][0], &topoPoints[k][1], &lerr)) {
                KERR_RAISE_AS("GetTriangulationData", err, 2, lerr, "Converting to geographic coordinates failed");
                lerr = nullptr;
                goto done;
            }
    }

    transform = kmod_DeriveTp2GcTransform(w->CenterLon, w->CenterLat, 0.0, s->eSquared, s->a);
    if (!transform) {
        KERR_RAISE_AS("GetTriangulationData", err, 2, nullptr, "Not enough memory for topocentric transformation !");
        goto done;
    }
    if (geographic) {
        const double r = (s->a + s->a * sqrt(1.0 - s->eSquared)) / 2.0;
        for (int32_t j = 0; j < F; j++) {
            cp[j].Sigmas[0] *= r;
            cp[j].Sigmas[1] *= r;
        }
        for (int32_t i = 0; i < h->ImageCount; i++) {
            images[i].Sigmas[0] = (float)(images[i].Sigmas[0] * r);
            images[i].Sigmas[1] = (float)(images[i].Sigmas[1] * r);
        }
    }
    for (int32_t j = 0; j < F; j++) TriToTangentPlane(s, transform, &cp[j].X, &cp[j].Y, &cp[j].Z);
    for (int32_t i = 0; i < h->ImageCount; i++) {
        if (images[i].Availability == 2) continue;
        double *p = images[i].Parameters;
        TriToTangentPlane(s, transform, &p[0], &p[1], &p[2]);
    }
    if (!geographic) {
        if (TriReferenceSimilarity(s, transform, mapPoints, topoPoints, h->MapToTopocentric) != 0) {
            KERR_RAISE_AS("GetTriangulationData", err, 2, nullptr, "Cannot solve 3D linear transformation.");
            goto done;
        }
    }
    h->ControlEntriesBefore = h->ControlCount;
    h->HorizontalControlEnd = h->VerticalControlEnd = h->ControlCount = h->ControlEntryCount = F;

done:
    kerr_DeleteErrorReportEx(&lerr);
    kprj_ProjectionFree(&projection);
    kmsc_HeapFree(transform);
    kmsc_HeapFree(mapPoints);
    kmsc_HeapFree(topoPoints);
}

/* The input of one run while it is built: the tables not yet handed to the
 * record, their capacities and counts, and the candidates by id. */
typedef struct InputBuild {
    FrameModelInfo *model;
    Warpinfo *w;
    TriangulationHeader *h;
    TriImage *images;
    Candidate *candidates;
    TriControlPoint *control;
    TriObservation *observations;
    int32_t candidateCapacity, observationCapacity;
    int32_t nImages, nCandidates, nControl, nObs;
    double pc, pr; /* mean film millimetres per pixel along columns and rows */
} InputBuild;

/* Every table built so far, and the header. */
static void inputRelease(InputBuild *b)
{
    kmsc_HeapFree(b->candidates);
    kmsc_HeapFree(b->observations);
    kmsc_HeapFree(b->control);
    kmsc_HeapFree(b->images);
    if (b->h) kmsc_HeapFree(b->h->AngularUnits);
    kmsc_HeapFree(b->h);
}

/* Step 2: the active images with interior orientation, their initial
 * values and standard deviations, and the mean pixel size. */
static int32_t imagesCollect(InputBuild *b, Kerr_ErrorReport **err)
{
    Warpinfo *w = b->w;
    TriangulationHeader *h = b->h;
    double commonExterior[6] = {0, 0, 0, 0, 0, 0}, commonInterior[3] = {0, 0, 0};
    double columnSum = 0.0, rowSum = 0.0;
    for (int32_t i = 0; i < w->ImageCount; i++) {
        const Image_data *image = kbgm_ImageGet(w, i);
        if (image && image->ImageActive == TRUE && image->InteriorOrientationExist == TRUE) b->nImages++;
    }
    if (b->nImages == 0) {
        KERR_RAISE_AS("GetTriangulationData", err, 2, nullptr, "No image has been chosen!");
        return 0;
    }
    h->ImageCount = b->nImages;
    b->images = (TriImage *)zeroed(sizeof *b->images * (size_t)(b->nImages + 1));
    if (!b->images) {
        KERR_RAISE_AS("GetTriangulationData", err, 2, nullptr, kNoMemory);
        return 0;
    }
    if (h->ExteriorMode == 1) memcpy(commonExterior, b->model->ExteriorStandardDeviation, sizeof commonExterior);
    if (h->InteriorMode < 0) memcpy(commonInterior, b->model->InteriorStandardDeviation, sizeof commonInterior);
    for (int32_t i = 0, t = 0; i < w->ImageCount; i++) {
        Image_data *image = kbgm_ImageGet(w, i);
        if (!image || image->ImageActive != TRUE || image->InteriorOrientationExist != TRUE) continue;
        if (!imageFill(b->model, i, image, &b->images[t], commonExterior, commonInterior, &columnSum, &rowSum, err))
            return 0;
        t++;
    }
    b->pc = columnSum / b->nImages;
    b->pr = rowSum / b->nImages;
    return 1;
}

/* Step 3: the used ground points that can take part (one with too few
 * used measurements is marked unused in the block). */
static int32_t candidatesCollect(InputBuild *b, std::unordered_map<int32_t, int32_t> &byId, Kerr_ErrorReport **err)
{
    Warpinfo *w = b->w;
    const TriangulationHeader *h = b->h;
    if (w->GroundPointCount < 3) {
        KERR_RAISE_AS("GetTriangulationData", err, 2, nullptr,
                      "Less than 3 points have been measured! It is not enough for triangulation!");
        return 0;
    }
    b->candidates = (Candidate *)zeroed(sizeof *b->candidates * (size_t)b->candidateCapacity);
    if (!b->candidates) {
        KERR_RAISE_AS("GetTriangulationData", err, 2, nullptr, kNoMemory);
        return 0;
    }
    for (int32_t j = 0; j < w->GroundPointCount; j++) {
        GroundPoint *gp = kbgm_GroundPointGet(w, j);
        if (!gp || gp->PointUsed != TRUE) continue;
        const int32_t used = usedMeasurements(gp);
        if (used == 0 || (used == 1 && gp->PointType != GCP_FULL)) {
            gp->PointUsed = FALSE;
            continue;
        }
        const int32_t control = gp->PointUsage != GCP_TIE;
        if (control && !coordinatesDefined(gp, h->SwapYZ)) continue;
        if (control && !controlFinite(gp, h->SwapYZ, h->GroundMode)) {
            KERR_RAISE_AS("GetTriangulationData", err, 2, nullptr,
                          "Point %d has a ground coordinate or standard deviation that is not a number", gp->id);
            return 0;
        }
        if (!roomFor((void **)&b->candidates, &b->candidateCapacity, b->nCandidates, sizeof *b->candidates)) {
            KERR_RAISE_AS("GetTriangulationData", err, 2, nullptr, kNoMemory);
            return 0;
        }
        Candidate *c = &b->candidates[b->nCandidates];
        c->Id = gp->id;
        c->Control = control;
        c->BlockIndex = j;
        c->X = gp->GroundX;
        c->Y = gp->GroundY;
        c->Z = gp->GroundZ;
        if (byId.find(gp->id) == byId.end()) byId[gp->id] = b->nCandidates;
        b->nCandidates++;
        b->nControl += control;
    }
    b->h->PointCount = b->nCandidates;
    return 1;
}

/* Step 4: the control and check points with their class and, for control,
 * their standard deviations. */
static int32_t controlCollect(InputBuild *b, Kerr_ErrorReport **err)
{
    const TriangulationHeader *h = b->h;
    b->h->ControlCount = b->nControl;
    b->control = (TriControlPoint *)zeroed(sizeof *b->control * (size_t)(b->nControl + 1));
    if (!b->control) {
        KERR_RAISE_AS("GetTriangulationData", err, 2, nullptr, kNoMemory);
        return 0;
    }
    for (int32_t j = 0, k = 0; j < b->nCandidates; j++) {
        const Candidate *candidate = &b->candidates[j];
        if (!candidate->Control) continue;
        const GroundPoint *gp = kbgm_GroundPointGet(b->w, candidate->BlockIndex);
        TriControlPoint *c = &b->control[k++];
        c->PointId = candidate->Id;
        c->Class = (int16_t)(gp->PointType == GCP_FULL    ? 3
                             : gp->PointType == GCP_HORIZ ? 2
                             : gp->PointType == GCP_VERT  ? 1
                                                          : 0);
        if (gp->PointUsage == GCP_CHECK) c->Class = (int16_t)-c->Class;
        if (gp->PointUsage == GCP_CONTROL) {
            if (h->GroundMode == 1)
                memcpy(c->Sigmas, b->model->GroundStandardDeviation, sizeof c->Sigmas);
            else if (h->GroundMode == 2) {
                c->Sigmas[0] = gp->StandardDeviationX;
                c->Sigmas[1] = gp->StandardDeviationY;
                c->Sigmas[2] = gp->StandardDeviationZ;
            }
        }
        c->X = candidate->X;
        c->Y = candidate->Y;
        c->Z = candidate->Z;
    }
    return 1;
}

/* One more observation at the end of the table; 0 when it cannot grow. */
static int32_t observationRoom(InputBuild *b)
{
    if (b->nObs + 1 <= b->observationCapacity) return 1;
    TriObservation *grown = (TriObservation *)kmsc_HeapRealloc(
        b->observations, sizeof *b->observations * (size_t)(b->observationCapacity + 100));
    if (!grown) return 0;
    memset(grown + b->observationCapacity, 0, sizeof *grown * 100);
    b->observations = grown;
    b->observationCapacity += 100;
    return 1;
}

/* Step 5 for one image: its used measurements of the candidates, in the
 * order of its point list, the check that they are enough, and its corners
 * in film millimetres. */
static int32_t imageObservations(InputBuild *b, TriImage *t, const std::unordered_map<int32_t, int32_t> &byId,
                                 Kerr_ErrorReport **err)
{
    Warpinfo *w = b->w;
    const Image_data *image = kbgm_ImageGet(w, t->BlockIndex);
    std::unordered_set<int32_t> seen;
    int32_t n = 0, g = 0;
    t->FirstObservation = b->nObs;
    for (int32_t k = 0; k < image->PointIDList.count && image->PointIDList.ids; k++) {
        const int32_t id = image->PointIDList.ids[k];
        auto found = byId.find(id);
        if (found == byId.end() || !seen.insert(id).second) continue;
        GroundPoint *gp = kbgm_GroundPointGet(w, b->candidates[found->second].BlockIndex);
        const ImagePoint *m = nullptr;
        for (int32_t q = 0; q < gp->ImagePointCount && !m; q++) {
            const ImagePoint *c = kbgm_ImagePointGet(gp, q);
            if (c && c->ImageIDNumber == t->Id && c->PointUsed == TRUE) m = c;
        }
        if (!m) continue;
        if (!std::isfinite(m->ImageX) || !std::isfinite(m->ImageY)) {
            KERR_RAISE_AS("GetTriangulationData", err, 2, nullptr,
                          "The measurement of point %d on image %d is not a number", id, t->Id);
            return 0;
        }
        if (!observationRoom(b)) {
            KERR_RAISE_AS("GetTriangulationData", err, 2, nullptr, kNoMemory);
            return 0;
        }
        TriObservation *ob = &b->observations[b->nObs];
        ob->Target = id;
        ob->X = m->ImageX;
        ob->Y = m->ImageY;
        b->nObs++;
        n++;
        if (gp->PointType == GCP_FULL) g++;
    }
    if (n < 3 || (n < 6 && g < 3 && t->Availability != 0)) {
        KERR_RAISE_AS("GetTriangulationData", err, 2, nullptr,
                      "Not enough points on image %d, at least 6 tie points or 3 GCPs are needed", t->Id);
        return 0;
    }
    const double *A = t->FilmAffine;
    for (int k = 0; k < 4; k++) {
        const double x = t->Corners[2 * k], y = t->Corners[2 * k + 1];
        t->Corners[2 * k] = A[0] + A[1] * x + A[2] * y;
        t->Corners[2 * k + 1] = A[3] + A[4] * x + A[5] * y;
    }
    return 1;
}

/* Step 5: the observations per image in table order, the table cut to
 * its length. */
static int32_t observationsCollect(InputBuild *b, const std::unordered_map<int32_t, int32_t> &byId,
                                   Kerr_ErrorReport **err)
{
    b->observations = (TriObservation *)zeroed(sizeof *b->observations * (size_t)b->observationCapacity);
    if (!b->observations) {
        KERR_RAISE_AS("GetTriangulationData", err, 2, nullptr, kNoMemory);
        return 0;
    }
    for (int32_t i = 0; i < b->nImages; i++)
        if (!imageObservations(b, &b->images[i], byId, err)) return 0;
    b->images[b->nImages].FirstObservation = b->nObs;
    b->h->ObservationCount = b->nObs;
    TriObservation *cut =
        (TriObservation *)kmsc_HeapRealloc(b->observations, sizeof *b->observations * (size_t)b->nObs);
    if (cut) b->observations = cut;
    return 1;
}

/* Step 6: the image standard deviation in film millimetres, in the first
 * observation, and the run's sigma0 and pixel size. */
static int32_t imageSigmaSet(InputBuild *b, Kerr_ErrorReport **err)
{
    const FrameModelInfo *model = b->model;
    TriangulationHeader *h = b->h;
    TriObservation *first = &b->observations[0];
    const double sx = model->ImageStandardDeviation[0], sy = model->ImageStandardDeviation[1];
    if (!finite(model->ImageStandardDeviation, 2) ||
        (h->GroundMode == 1 && !finite(model->GroundStandardDeviation, 3))) {
        KERR_RAISE_AS("GetTriangulationData", err, 2, nullptr,
                      "A standard deviation of the triangulation properties is not a number");
        return 0;
    }
    first->SigmaX = (float)(fabs(sx) * b->pc);
    first->SigmaY = (float)(fabs(sy) * b->pr);
    const int64_t ix = (int64_t)(sx * 10000.0 + 0.5), iy = (int64_t)(sy * 10000.0 + 0.5);
    if (ix == iy) {
        h->UnequalImageSigmas = 0;
        h->Sigma0 = first->SigmaX;
        h->PixelSize = (float)b->pc;
    } else if (ix > iy) {
        h->UnequalImageSigmas = 1;
        h->Sigma0 = first->SigmaY;
        h->PixelSize = (float)b->pr;
    } else {
        h->UnequalImageSigmas = 1;
        h->Sigma0 = first->SigmaX;
        h->PixelSize = (float)b->pc;
    }
    return 1;
}

/* Step 7: ground and position values from the block's units to metres. */
static int32_t unitsConvert(Warpinfo *w, TriangulationData *data, Kerr_ErrorReport **err)
{
    Kerr_ErrorReport *lerr = nullptr;
    TriControlPoint *control = data->ControlPoints;
    TriImage *images = data->Images;
    const int32_t nControl = data->Header->ControlCount, nImages = data->Header->ImageCount;
    double hf = 1.0, vf = 1.0;
    if (!TriBlockFactors(w, 0, &hf, &vf, &lerr)) {
        KERR_RAISE_AS("GetTriangulationData", err, 2, lerr, "kprj_PointsConvertByUnitName failed");
        return 0;
    }
    if (hf != 1.0) {
        for (int32_t j = 0; j < nControl; j++) {
            control[j].X *= hf;
            control[j].Y *= hf;
            control[j].Sigmas[0] *= hf;
            control[j].Sigmas[1] *= hf;
        }
        for (int32_t i = 0; i < nImages; i++) {
            images[i].Parameters[0] *= hf;
            images[i].Parameters[1] *= hf;
            images[i].Sigmas[0] = (float)(images[i].Sigmas[0] * hf);
            images[i].Sigmas[1] = (float)(images[i].Sigmas[1] * hf);
        }
    }
    if (vf != 1.0) {
        for (int32_t j = 0; j < nControl; j++) {
            control[j].Z *= vf;
            control[j].Sigmas[2] *= vf;
        }
        for (int32_t i = 0; i < nImages; i++) {
            images[i].Parameters[2] *= vf;
            images[i].Sigmas[2] = (float)(images[i].Sigmas[2] * vf);
        }
    }
    return 1;
}

extern "C" void GetTriangulationData(FrameModelInfo *model, TriangulationData *data, Kerr_ErrorReport **err)
{
    KERR_CLEAR(err);
    Warpinfo *w = model->Block;
    InputBuild b;
    memset(&b, 0, sizeof b);
    b.model = model;
    b.w = w;
    b.candidateCapacity = 101;
    b.observationCapacity = 100;
    std::unordered_map<int32_t, int32_t> byId;

    /* 1. Header. A limit the run's 16-bit limit cannot hold (a block file
     * keeps 32 bits) is refused before anything of the block changes. */
    if (!TriIterationLimitHeld(__func__, (double)model->MaximumInterations, err)) return;
    b.h = headerMake(model);
    if (!b.h) {
        KERR_RAISE(err, 2, nullptr, kNoMemory);
        return;
    }
    data->ReportFileName = w->Reportfile;
    b.h->Geographic = (int16_t)TriBlockIsGeographic(w);

    /* 2. to 6.: the tables, handed to the record once all are built; a
     * work container that finds no room frees what was built, as a stage
     * that fails does. */
    int32_t built = 0;
    try {
        built = imagesCollect(&b, err) && candidatesCollect(&b, byId, err) && controlCollect(&b, err) &&
                observationsCollect(&b, byId, err) && imageSigmaSet(&b, err);
    } MEMORY_FAILURE_CATCH(err, kNoMemory)
    if (!built) {
        inputRelease(&b);
        return;
    }
    kmsc_HeapFree(b.candidates);
    data->Header = b.h;
    data->Images = b.images;
    data->Observations = b.observations;
    data->ControlPoints = b.control;

    /* 7. Units; 8. the topocentric frame. */
    if (!unitsConvert(w, data, err)) return;
    if (b.h->Topocentric == 1 && w->ProParameters) topocentricFrame(w, data, err);
}
