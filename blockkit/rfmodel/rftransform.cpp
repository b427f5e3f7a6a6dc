/*
 * Point transforms through an RFXform: 2-D points in the model's own
 * direction with heights from the elevation layer or the constant z_mean,
 * points that carry their own height, and stereo pairs intersected to 3-D;
 * and the iterative inverse that finds the ground point of an image point
 * on the elevation surface.
 *
 * Around the rational functions sit the model's corrections:
 *   ground to image: forDstAffine on the ground point, the forward pair,
 *     calibration set 1 on the image result, invSrcAffine;
 *   image to ground: forSrcAffine on the image point, calibration set 0,
 *     the inverse pair (or an inversion of the forward pair from the
 *     pix2obj seeds), invDstAffine.
 * Work arrays live for one call; the first failing point stops the call
 * with the points before it already written.
 */
#include "blockkit/rfmodel/rfmodel.h"
#include "blockkit/rfmodel/rfterms.h"
#include "host/hostcore/kimg_raster.h"
#include "host/hostcore/kmsc.h"

#include <cmath>
#include <cstring>

/* Every tolerance handed to the intersection and inversion. */
static const double kTolerance = 0.001;

/* `packed` is an affine of the packed RF_Model, read by value. */
static void applyAffine(const void *packed, double x, double y, double *ox, double *oy)
{
    // The six doubles are copied out because packing can leave them off an 8-byte boundary. The
    // point comes in by value, so the results may overwrite the variables it was read from. With a
    // = {2, 0, 10, 0, -2, 50}, point (3, 4) gives (16, 42).
    double a[6];
    memcpy(a, packed, sizeof a);
    *ox = a[0] * x + a[1] * y + a[2];
    *oy = a[3] * x + a[4] * y + a[5];
}

/* The model's calibration; 0 with a report under `function` when its order
 * is refused, so that no point is transformed. */
static int calibrationOf(const char *function, const RF_Model *m, RFCalibration *c, Kerr_ErrorReport **err)
{
    KERR_CLEAR(err);
    Kerr_ErrorReport *local = nullptr;
    // Read once per call, ahead of the point loop, so a refused order leaves the output untouched.
    if (!rationalFunctionCalibration(&m->calibdata, c, &local)) {
        KERR_RAISE_AS(function, err, 2, local, "Invalid calibration data.");
        return 0;
    }
    return 1;
}

/* The pix2obj seeds of (s, l); 0 when the model holds fewer than six values. */
static int seedsOf(const RFCoefficientArray *pix2obj, double s, double l, double *X0, double *Y0)
{
    // The six values are two planes of three, one for X and one for Y. When they are missing, X0
    // and Y0 stay unset, so a caller must test the result before using them. With {100, 2, 0, 500,
    // 0, -2}, image point (10, 20) gives the seed (120, 460).
    if (pix2obj->count < 6 || !pix2obj->values) return 0;
    const double *p = pix2obj->values;
    *X0 = p[0] + p[1] * s + p[2] * l;
    *Y0 = p[3] + p[4] * s + p[5] * l;
    return 1;
}

/* Ground (X, Y) of an image point at height Z: the inverse pair, or the
 * forward pair inverted from the seeds. */
static void imageToGroundAt(const RFunctions *rf, double s, double l, double Z, int32_t validInverse,
                            const RFCoefficientArray *pix2obj, double *X, double *Y, Kerr_ErrorReport **err)
{
    KERR_CLEAR(err);
    Kerr_ErrorReport *local = nullptr;
    // kpho_RationalFunctionToXY picks its pair from ForwardTransform, not from validInverse, so
    // this branch yields ground coordinates only for a record whose ForwardTransform is 0. The
    // point loop in this file gets here from its non-forward branch.
    if (validInverse) {
        kpho_RationalFunctionToXY(rf, s, l, Z, X, Y, &local);
        if (local) KERR_RAISE(err, 2, local, "kpho_RationalFunctionToXY failed");
        return;
    }
    double X0, Y0;
    if (!seedsOf(pix2obj, s, l, &X0, &Y0)) {
        KERR_RAISE(err, 2, nullptr, "The model holds no seeds (pix2obj) to invert its forward functions from");
        return;
    }
    // The seeds only start the search; Z stays fixed and X and Y are solved for. The seeds come
    // from the same corrected (s, l) that the forward pair has to reproduce.
    kpho_RationalFunctionForwardToMapXY(rf, s, l, Z, X0, Y0, X, Y, kTolerance, &local);
    if (local) KERR_RAISE(err, 2, local, "kpho_RationalFunctionForwardToMapXY failed");
}

/* Rounds half away from zero: -0.5 to -1, 2.5 to 3. */
static int32_t roundAway(double v) { return (int32_t)(v < 0.0 ? -std::floor(-v + 0.5) : std::floor(v + 0.5)); }

/* The height of the elevation layer under (column, row). */
static double heightAt(Kimg_Layer *layer, double column, double row, Kimg_PixelRect *pixel,
                       Kpho_HeightUnitData heightUnitData, Kerr_ErrorReport **err)
{
    // The pixel buffer must be a 1 by 1 rectangle of doubles, since its data is read through a
    // double pointer. It belongs to the caller and is reused from point to point.
    KERR_CLEAR(err);
    kimg_LayerRasterPixelRectGet(layer, roundAway(column), roundAway(row), 1, 1, kimg_LayerRasterReadSetting(layer),
                                 pixel, err);
    // The height is computed whether or not the read reported an error, so each caller decides
    // what a report means: the iterative inverse stops refining, the forward pass keeps the value.
    // The unrounded position goes to kpho_CalcZ, while the pixel was picked by the rounded one.
    return kpho_CalcZ(column, row, ((const double *)pixel->data)[0], heightUnitData);
}

// Alternates between two steps: find the ground point at an assumed height, then read the surface
// height there and use it as the next assumption. *Z carries the starting height in and the height
// of the returned position out. Starting at 100 with surface readings of 140, 143 and 143.5, the
// changes are 40, 3 and 0.5, so the third refinement is the last.
extern "C" void rationalFunctionIterativeInverse(const RFunctions *rf, double s, double l, double *Z, double *X,
                                                 double *Y, const Kxfr_XForm *mapToElevationXform,
                                                 Kimg_Layer *elevationLayer, Kgda_BaseData *workPoint,
                                                 Kimg_PixelRect *pixel, Kpho_HeightUnitData heightUnitData,
                                                 int32_t validInverse, const RFCoefficientArray *pix2obj,
                                                 Kerr_ErrorReport **err)
{
    KERR_CLEAR(err);
    Kerr_ErrorReport *local = nullptr;
    double x, y, z = *Z;
    imageToGroundAt(rf, s, l, z, validInverse, pix2obj, &x, &y, &local);
    // Only this first inversion can fail the function. X, Y and Z are then left as the caller had
    // them.
    if (local) {
        KERR_RAISE(err, 2, local, "Rational functions transform to map failed");
        return;
    }
    /* Refinements: a failed layer position, pixel read or positioning ends
     * them, keeping the last position found and the height it was found at. */
    for (int refinement = 0; refinement < 5; refinement++) {
        // The work point is transformed in place, so it holds a layer position after each round
        // and must be reloaded with the map position here.
        KGDA_F64(workPoint, 0, 0) = x;
        KGDA_F64(workPoint, 1, 0) = y;
        if (!kxfr_Transform(mapToElevationXform, workPoint, workPoint, &local)) break;
        double znew = heightAt(elevationLayer, KGDA_F64(workPoint, 0, 0), KGDA_F64(workPoint, 1, 0), pixel,
                               heightUnitData, &local);
        if (local) break;
        double nx, ny;
        imageToGroundAt(rf, s, l, znew, validInverse, pix2obj, &nx, &ny, &local);
        if (local) break;
        // Taken before z is overwritten. The new position and height are stored together, and only
        // after the inversion has succeeded, so x, y and z always belong to the same step.
        double change = std::fabs(znew - z);
        x = nx;
        y = ny;
        z = znew;
        // Tested after the new values are stored, so the closing refinement is kept. The limit of
        // 1.0 is in the units of the heights, and the loop ends after five rounds even if it is
        // not met.
        if (change <= 1.0) break;
    }
    // A report from a broken-off refinement is dropped here: the caller sees success with the last
    // complete position.
    kerr_DeleteErrorReportEx(&local);
    *Z = z;
    *X = x;
    *Y = y;
}

/* The transform's run-time part, prepared on first use. */
static int prepared(RFXform *xform, Kerr_ErrorReport **err)
{
    KERR_CLEAR(err);
    Kerr_ErrorReport *local = nullptr;
    if (!xform || !xform->model || !xform->model->RFcoeffs) {
        KERR_RAISE(err, 2, nullptr, "Invalid input RF xform data.");
        return 0;
    }
    // The first call through an xform changes it, later ones find it filled. The flag is tested
    // again afterwards, so a fill that reports nothing but leaves the flag unset is refused too.
    if (!xform->filled) kpho_RFXformFillNoMIFData(xform, &local);
    if (local || !xform->filled) {
        KERR_RAISE(err, 2, local, "kpho_RFXformFillNoMIFData failed");
        return 0;
    }
    return 1;
}

extern "C" void kpho_RFXformTransform(RFXform *xform, int32_t n, double *input, double *output, Kerr_ErrorReport **err)
{
    KERR_CLEAR(err);
    Kerr_ErrorReport *local = nullptr;
    // All resources start out null because the failure paths jump to one shared exit, which must
    // be able to tell what was created.
    Kgda_BaseData *mapPoints = nullptr, *layerPoints = nullptr, *workPoint = nullptr;
    Kimg_PixelRect *pixel = nullptr;
    double *heights = nullptr;
    // Runs before the count is looked at, so an unusable xform is reported even when there are no
    // points. It has already raised its own report.
    if (!prepared(xform, err)) return;
    if (n <= 0) return;
    if (!input) {
        KERR_RAISE(err, 2, nullptr, "Args");
        return;
    }
    // Without an output array the points are transformed in place. This works because each point
    // is copied into x and y before its result is stored, and the forward heights are all read
    // before any result is written.
    if (!output) output = input;
    RF_Model *m = xform->model;
    const RFunctions *rf = m->RFcoeffs;
    RFCalibration calibration;
    // A plain return is enough here, as nothing has been allocated yet.
    if (!calibrationOf(__func__, m, &calibration, err)) return;
    int forward = rf->ForwardTransform != 0;
    int fromFile = m->demsource == KMOD_DEM_FILE;
    pixel = fromFile ? kimg_PixelRectCreate(1, 1, KPIX_F64, &local) : nullptr;
    if (fromFile && !pixel) {
        KERR_RAISE(err, 2, local, "No memory");
        goto done;
    }
    // Going forward, the ground position is known from the start, so heights can be looked up in
    // one batch. In the other direction the position depends on the height, and each point needs
    // its own iteration.
    if (fromFile && forward) {
        /* All heights first: one transform of all points to layer positions,
         * then one one-pixel read per point. */
        mapPoints = kgda_BaseDataCreate(2, n, KPIX_F64, 2, 0, &local);
        if (mapPoints) layerPoints = kgda_BaseDataCreate(2, n, KPIX_F64, 2, 0, &local);
        heights = (double *)kmsc_HeapMalloc(sizeof(double) * (size_t)n);
        if (!mapPoints || !layerPoints || !heights) {
            KERR_RAISE(err, 2, local, "No memory");
            goto done;
        }
        for (int32_t i = 0; i < n; i++)
            applyAffine(m->forDstAffine, input[2 * i], input[2 * i + 1], &KGDA_F64(mapPoints, 0, i),
                        &KGDA_F64(mapPoints, 1, i));
        // One failed batch transform ends the call before any output is written, unlike a failure
        // in the point loop below.
        if (!kxfr_Transform(xform->mapToElevationXform, mapPoints, layerPoints, &local)) {
            KERR_RAISE(err, 2, local, "kxfr_Transform failed");
            goto done;
        }
        for (int32_t i = 0; i < n; i++) {
            heights[i] = heightAt(xform->elevationLayer, KGDA_F64(layerPoints, 0, i), KGDA_F64(layerPoints, 1, i),
                                  pixel, xform->heightUnitData, &local);
            kerr_DeleteErrorReportEx(&local); /* the value left in the buffer is used */
        }
    }
    // The iterative inverse needs a single scratch point, shared by all points of the call.
    if (fromFile && !forward) {
        workPoint = kgda_BaseDataCreate(2, 1, KPIX_F64, 2, 0, &local);
        if (!workPoint) {
            KERR_RAISE(err, 2, local, "No memory");
            goto done;
        }
    }
    for (int32_t i = 0; i < n; i++) {
        double x = input[2 * i], y = input[2 * i + 1], a, b, rx, ry;
        if (forward) {
            applyAffine(m->forDstAffine, x, y, &a, &b);
            double z = fromFile ? heights[i] : m->z_mean;
            kpho_RationalFunctionToXY(rf, a, b, z, &rx, &ry, &local);
            if (local) {
                KERR_RAISE(err, 2, local, "kpho_RationalFunctionToXY failed");
                goto done;
            }
            // Inputs are passed by value, so the results can replace rx and ry directly. The
            // correction must come before invSrcAffine, because it is defined on the raw result of
            // the rational functions.
            rationalFunctionCalibrate(&calibration, 1, rx, ry, &rx, &ry);
            applyAffine(m->invSrcAffine, rx, ry, &output[2 * i], &output[2 * i + 1]);
        } else {
            applyAffine(m->forSrcAffine, x, y, &a, &b);
            rationalFunctionCalibrate(&calibration, 0, a, b, &a, &b);
            if (fromFile) {
                // Reset for every point, so no result depends on the point before it. The refined
                // height that comes back is not part of the 2-D output.
                double z = m->z_mean;
                rationalFunctionIterativeInverse(rf, a, b, &z, &rx, &ry, xform->mapToElevationXform,
                                                 xform->elevationLayer, workPoint, pixel, xform->heightUnitData,
                                                 rf->validInverse, &m->pix2obj, &local);
                if (local) {
                    KERR_RAISE(err, 2, local, "rationalFunctionIterativeInverse failed");
                    goto done;
                }
            } else {
                imageToGroundAt(rf, a, b, m->z_mean, rf->validInverse, &m->pix2obj, &rx, &ry, &local);
                if (local) {
                    KERR_RAISE(err, 2, local, "kpho_RationalFunctionToXY failed");
                    goto done;
                }
            }
            applyAffine(m->invDstAffine, rx, ry, &output[2 * i], &output[2 * i + 1]);
        }
    }

// Success and failure both pass through here. The output array and the xform's own layer and
// transform are not released.
done:
    kgda_BaseDataDelete(mapPoints, nullptr);
    kgda_BaseDataDelete(layerPoints, nullptr);
    kgda_BaseDataDelete(workPoint, nullptr);
    kimg_PixelRectDelete(pixel, nullptr);
    kmsc_HeapFree(heights);
}

// Each point brings its own height, so the elevation layer is not needed and the xform is used
// without being prepared. Input advances by three values per point and output by two: point 2
// reads values 6 to 8 and writes 4 and 5.
extern "C" void kpho_RFXformTransform3DTo2D(RFXform *xform, int32_t n, const double *input, double *output,
                                            Kerr_ErrorReport **err)
{
    KERR_CLEAR(err);
    Kerr_ErrorReport *local = nullptr;
    if (!xform || !xform->model || !xform->model->RFcoeffs) {
        KERR_RAISE(err, 2, nullptr, "Invalid input RF xform data.");
        return;
    }
    if (n > 0 && (!input || !output)) {
        KERR_RAISE(err, 2, nullptr, "Args");
        return;
    }
    const RF_Model *m = xform->model;
    const RFunctions *rf = m->RFcoeffs;
    RFCalibration calibration;
    if (!calibrationOf(__func__, m, &calibration, err)) return;
    for (int32_t i = 0; i < n; i++) {
        // The height goes to the rational functions as given; the affines act on x and y alone.
        double x = input[3 * i], y = input[3 * i + 1], z = input[3 * i + 2], a, b, rx, ry;
        if (rf->ForwardTransform) {
            applyAffine(m->forDstAffine, x, y, &a, &b);
            kpho_RationalFunctionToXY(rf, a, b, z, &rx, &ry, &local);
            if (local) {
                KERR_RAISE(err, 2, local, "kpho_RationalFunctionToXY failed");
                return;
            }
            rationalFunctionCalibrate(&calibration, 1, rx, ry, &rx, &ry);
            applyAffine(m->invSrcAffine, rx, ry, &output[2 * i], &output[2 * i + 1]);
        } else {
            applyAffine(m->forSrcAffine, x, y, &a, &b);
            rationalFunctionCalibrate(&calibration, 0, a, b, &a, &b);
            // The same choice as in imageToGroundAt, with the failing operation named in the
            // report.
            if (rf->validInverse) {
                kpho_RationalFunctionToXY(rf, a, b, z, &rx, &ry, &local);
                if (local) {
                    KERR_RAISE(err, 2, local, "kpho_RationalFunctionToXY failed");
                    return;
                }
            } else {
                double X0, Y0;
                if (!seedsOf(&m->pix2obj, a, b, &X0, &Y0)) {
                    KERR_RAISE(err, 2, nullptr, "kpho_RationalFunctionForwardToMapXY failed");
                    return;
                }
                kpho_RationalFunctionForwardToMapXY(rf, a, b, z, X0, Y0, &rx, &ry, kTolerance, &local);
                if (local) {
                    KERR_RAISE(err, 2, local, "kpho_RationalFunctionForwardToMapXY failed");
                    return;
                }
            }
            applyAffine(m->invDstAffine, rx, ry, &output[2 * i], &output[2 * i + 1]);
        }
    }
}

// Brings both image points through their own model's corrections, then solves for the one ground
// point that fits both. The result is three values per pair.
extern "C" void kpho_RFXformTransform2DPairTo3D(RFXform *left, RFXform *right, int32_t n, const double *inputLeft,
                                                const double *inputRight, double *output, Kerr_ErrorReport **err)
{
    KERR_CLEAR(err);
    Kerr_ErrorReport *local = nullptr;
    if (!left || !right || !left->model || !right->model || !left->model->RFcoeffs || !right->model->RFcoeffs) {
        KERR_RAISE(err, 2, nullptr, "Invalid input RF xform data.");
        return;
    }
    if (n > 0 && (!inputLeft || !inputRight || !output)) {
        KERR_RAISE(err, 2, nullptr, "Args");
        return;
    }
    const RF_Model *ml = left->model, *mr = right->model;
    // Compared only when both models carry projection parameters; if either has none, the pair is
    // accepted as it is.
    if (ml->refParms && mr->refParms && !kprj_ProParametersEqual(ml->refParms, mr->refParms, &local)) {
        KERR_RAISE(err, 2, local, "Different projection systems for two xforms.");
        return;
    }
    kerr_DeleteErrorReportEx(&local);
    RFCalibration calibrationL, calibrationR;
    // The left model is checked first, and if it is refused the right one is not read.
    if (!calibrationOf(__func__, ml, &calibrationL, err) || !calibrationOf(__func__, mr, &calibrationR, err)) return;
    const RFunctions *rl = ml->RFcoeffs, *rr = mr->RFcoeffs;
    // The inverse intersection needs both inverse pairs. If one model lacks its own, both go
    // through their forward pairs.
    int inverse = rl->validInverse && rr->validInverse;
    // The starting height is midway between the two models: means of 100 and 140 start every point
    // at 120.
    double Z0 = 0.5 * (ml->z_mean + mr->z_mean);
    for (int32_t i = 0; i < n; i++) {
        double sL, lL, sR, lR, X, Y, Z;
        applyAffine(ml->forSrcAffine, inputLeft[2 * i], inputLeft[2 * i + 1], &sL, &lL);
        rationalFunctionCalibrate(&calibrationL, 0, sL, lL, &sL, &lL);
        applyAffine(mr->forSrcAffine, inputRight[2 * i], inputRight[2 * i + 1], &sR, &lR);
        rationalFunctionCalibrate(&calibrationR, 0, sR, lR, &sR, &lR);
        if (inverse) {
            kpho_RationalFunctionPairToXYZ(rl, sL, lL, rr, sR, lR, Z0, &X, &Y, &Z, kTolerance, &local);
        } else {
            double XL, YL, XR, YR;
            // Both models must supply seeds, as the search starts midway between them: XL = 1000
            // and XR = 1010 start it at 1005.
            if (!seedsOf(&ml->pix2obj, sL, lL, &XL, &YL) || !seedsOf(&mr->pix2obj, sR, lR, &XR, &YR)) {
                KERR_RAISE(err, 2, nullptr, "Intersection of point %d failed: a model holds no seeds (pix2obj)",
                           (int)i);
                return;
            }
            kpho_RationalFunctionForwardPairToXYZ(rl, sL, lL, rr, sR, lR, 0.5 * (XL + XR), 0.5 * (YL + YR), Z0, &X, &Y,
                                                  &Z, kTolerance, &local);
        }
        // Checks the outcome of either intersection. The reported point number counts from 0, and
        // that many points have already been written.
        if (local) {
            KERR_RAISE(err, 2, local, "Intersection of point %d failed", (int)i);
            return;
        }
        // The ground point leaves through the left model's affine alone, so the output is in the
        // left model's map coordinates. Z is stored unchanged.
        applyAffine(ml->invDstAffine, X, Y, &output[3 * i], &output[3 * i + 1]);
        output[3 * i + 2] = Z;
    }
}
