/*
 * The resampling approximation: the transformed position of every pixel of
 * one output tile. A ground-to-image model is evaluated exactly at five
 * control points of the tile (corners and centre) at the tile's lowest and,
 * where heights matter, highest elevation; a 2-D projective transform (DLT)
 * is fitted through each set and the tile is filled from the DLT, blended
 * by each pixel's height. An image-to-ground model is transformed exactly,
 * pixel by pixel. Both hand the extent of the positions written to the
 * host's kmod_BoundingArea.
 *
 * Output pixels are (column, row) indices of the region; a pixel whose
 * position cannot be given receives (-999, -999). The extent covers every
 * other position written; a tile without one reports (1e30, 1e30, -998,
 * -998). Allocates only the two one-point buffers of the exact inverse.
 */
#include "blockkit/rfmodel/rfmodel.h"
#include "blockkit/rfmodel/rfterms.h"
#include "host/hostcore/kimg_raster.h"

#include <cmath>
#include <cstring>

static const double kInvalid = -999.0;

/* Extent of the valid positions written. Tracked apart from the empty
 * extent's reported values, so that positions below -998 are still
 * covered. */
typedef struct Extent {
    double minX, minY, maxX, maxY;
    int64_t valid;
} Extent;

static void extentAdd(Extent *e, double x, double y)
{
    if (x == kInvalid && y == kInvalid) return;
    if (e->valid == 0) {
        e->minX = e->maxX = x;
        e->minY = e->maxY = y;
    } else {
        e->minX = std::fmin(e->minX, x);
        e->minY = std::fmin(e->minY, y);
        e->maxX = std::fmax(e->maxX, x);
        e->maxY = std::fmax(e->maxY, y);
    }
    e->valid++;
}

static Kerr_ErrorReport *extentReport(const Extent *e, void *areaA, void *areaB)
{
    if (e->valid == 0) return kmod_BoundingArea(areaB, areaA, 1e30, 1e30, -998.0, -998.0);
    return kmod_BoundingArea(areaB, areaA, e->minX, e->minY, e->maxX, e->maxY);
}

static void setPosition(Kmod_CoordTile *tile, int32_t r, int32_t c, double x, double y)
{
    tile->row[r][2 * c] = x;
    tile->row[r][2 * c + 1] = y;
}

/* The exact image position of output pixel (column, row) at height z:
 * forDstAffine, normalisation whatever UseNormalization holds, the forward
 * pair, denormalisation, calibration set 1, invSrcAffine. 0 at a zero
 * denominator. A shared forward denominator is the sample denominator, as in
 * the evaluation of one point. */
static int exactPosition(const RF_Model *m, const RFCalibration *calibration, double column, double row, double z,
                         double *u, double *v)
{
    const RFunctions *rf = m->RFcoeffs;
    double a[6], b[6]; /* the packed record's affines, by value */
    memcpy(a, m->forDstAffine, sizeof a);
    memcpy(b, m->invSrcAffine, sizeof b);
    double X = a[0] * column + a[1] * row + a[2];
    double Y = a[3] * column + a[4] * row + a[5];
    double nx = (X - rf->Offsets[0]) / rf->Scales[0];
    double ny = (Y - rf->Offsets[1]) / rf->Scales[1];
    double nz = (z - rf->Offsets[2]) / rf->Scales[2];
    double ds = rationalFunctionPolyEval(rf->SampleDenominator.values, nx, ny, nz, rf->SampleOrder);
    double dl =
        rf->SameForwardDenominator ? ds : rationalFunctionPolyEval(rf->RowDenominator.values, nx, ny, nz, rf->RowOrder);
    if (ds == 0.0 || dl == 0.0) return 0;
    double s = rationalFunctionPolyEval(rf->SampleNumerator.values, nx, ny, nz, rf->SampleOrder) / ds;
    double l = rationalFunctionPolyEval(rf->RowNumerator.values, nx, ny, nz, rf->RowOrder) / dl;
    s = s * rf->Scales[3] + rf->Offsets[3];
    l = l * rf->Scales[4] + rf->Offsets[4];
    rationalFunctionCalibrate(calibration, 1, s, l, &s, &l);
    *u = b[0] * s + b[1] * l + b[2];
    *v = b[3] * s + b[4] * l + b[5];
    return 1;
}

/* A DLT in offsets from the tile centre (xc, yc), giving positions relative
 * to the centre's position (uc, vc). */
typedef struct TileDlt {
    double c[8];
    double xc, yc, uc, vc;
} TileDlt;

/* Positions of the five control points at height z; 0 at a zero denominator. */
static int controlPositions(const RF_Model *m, const RFCalibration *calibration, const double *dx, const double *dy,
                            double xc, double yc, double z, double *u, double *v)
{
    for (int k = 0; k < 5; k++)
        if (!exactPosition(m, calibration, xc + dx[k], yc + dy[k], z, &u[k], &v[k])) return 0;
    return 1;
}

/* Fits the DLT from the offsets to the positions relative to the centre's
 * (control point 4). A failed fit (the control points cannot be singular
 * for a tile of at least one pixel, but a degenerate model can make them
 * so) is reported. */
static int fitDlt(const double *dx, const double *dy, const double *u, const double *v, double xc, double yc,
                  TileDlt *dlt, Kerr_ErrorReport **err)
{
    double ru[5], rv[5];
    for (int k = 0; k < 5; k++) {
        ru[k] = u[k] - u[4];
        rv[k] = v[k] - v[4];
    }
    dlt->xc = xc;
    dlt->yc = yc;
    dlt->uc = u[4];
    dlt->vc = v[4];
    return kpho_DeriveDLT2D(ru, rv, dx, dy, 5, dlt->c, err) == 0;
}

extern "C" Kerr_ErrorReport *kpho_GetImageCoordRFApx(const Kimg_PixelRect *elevation, Kmod_CoordTile *coordinates,
                                                     const int32_t region[4], void *areaA, double noData, void *areaB,
                                                     RFXform *xform)
{
    Kerr_ErrorReport *report = nullptr, *local = nullptr;
    if (!xform || !xform->model || !xform->model->RFcoeffs || !coordinates || !coordinates->row || !region) {
        KERR_RAISE(&report, 2, nullptr, "Invalid input RF xform data.");
        return report;
    }
    const RF_Model *m = xform->model;
    const RFunctions *rf = m->RFcoeffs;
    if (!rf->ForwardTransform) {
        /* its failure report (also in report), or kmod_BoundingArea's result */
        return kpho_GetImageCoordRFApxInv(coordinates, region, areaA, noData, areaB, xform, &report);
    }
    const int32_t columns = region[0], rows = region[1], c0 = region[2], r0 = region[3];
    if (columns < 1 || rows < 1 || rows > coordinates->rows || columns > coordinates->columns ||
        (elevation && (elevation->width < columns || elevation->height < rows || elevation->pixelType != KPIX_F64))) {
        KERR_RAISE(&report, 2, nullptr, "The region does not fit the tiles");
        return report;
    }
    if (!rationalFunctionForwardPairHolds(rf)) {
        KERR_RAISE(&report, 2, nullptr, "Invalid forward form.");
        return report;
    }
    RFCalibration calibration;
    if (!rationalFunctionCalibration(&m->calibdata, &calibration, &local)) {
        KERR_RAISE(&report, 2, local, "Invalid calibration data.");
        return report;
    }
    Extent extent = {0, 0, 0, 0, 0};
    const double *z = elevation ? (const double *)elevation->data : nullptr;
    auto noValue = [&](double value) { return std::fabs(value - noData) <= 1e-7; };

    /* Height range of the tile. */
    double zmin = m->z_mean, zmax = m->z_mean;
    if (z) {
        int64_t valid = 0;
        for (int32_t r = 0; r < rows; r++) {
            for (int32_t c = 0; c < columns; c++) {
                double value = z[(int64_t)r * elevation->width + c];
                if (noValue(value)) continue;
                zmin = valid == 0 ? value : std::fmin(zmin, value);
                zmax = valid == 0 ? value : std::fmax(zmax, value);
                valid++;
            }
        }
        if (valid == 0) {
            for (int32_t r = 0; r < rows; r++)
                for (int32_t c = 0; c < columns; c++) setPosition(coordinates, r, c, kInvalid, kInvalid);
            return extentReport(&extent, areaA, areaB);
        }
    }

    /* Control points as offsets from the centre: the four corners, then the
     * centre itself. */
    const double xc = c0 + columns / 2.0, yc = r0 + rows / 2.0;
    const double dx[5] = {c0 - xc, c0 + columns - xc, c0 + columns - xc, c0 - xc, 0.0};
    const double dy[5] = {r0 - yc, r0 - yc, r0 + rows - yc, r0 + rows - yc, 0.0};
    double ulo[5], vlo[5], uhi[5], vhi[5];
    TileDlt low, high;
    int two = 0;
    if (!controlPositions(m, &calibration, dx, dy, xc, yc, zmin, ulo, vlo)) {
        KERR_RAISE(&report, 2, nullptr, "Invalid denominator.");
        return report;
    }
    if (!fitDlt(dx, dy, ulo, vlo, xc, yc, &low, &local)) {
        KERR_RAISE(&report, 2, local, "kpho_DeriveDLT2D failed");
        return report;
    }
    if (zmax - zmin > 0.1) {
        if (!controlPositions(m, &calibration, dx, dy, xc, yc, zmax, uhi, vhi)) {
            KERR_RAISE(&report, 2, nullptr, "Invalid denominator.");
            return report;
        }
        double largest = 0.0;
        for (int k = 0; k < 5; k++) {
            double du = uhi[k] - ulo[k], dv = vhi[k] - vlo[k];
            largest = std::fmax(largest, du * du + dv * dv);
        }
        if (largest > 0.01) {
            if (!fitDlt(dx, dy, uhi, vhi, xc, yc, &high, &local)) {
                KERR_RAISE(&report, 2, local, "kpho_DeriveDLT2D failed");
                return report;
            }
            two = 1;
        }
    }

    /* Fill: per row the row terms of each DLT once, then one step per
     * column. */
    const double range = zmax - zmin;
    for (int32_t r = 0; r < rows; r++) {
        const double oy = (r0 + r) - yc;
        const double *lc = low.c, *hc = high.c;
        double nuL = lc[0] + lc[2] * oy, nvL = lc[3] + lc[5] * oy, dL = 1.0 + lc[7] * oy;
        double nuH = 0, nvH = 0, dH = 1;
        if (two) {
            nuH = hc[0] + hc[2] * oy;
            nvH = hc[3] + hc[5] * oy;
            dH = 1.0 + hc[7] * oy;
        }
        double ox = c0 - xc;
        nuL += lc[1] * ox;
        nvL += lc[4] * ox;
        dL += lc[6] * ox;
        if (two) {
            nuH += hc[1] * ox;
            nvH += hc[4] * ox;
            dH += hc[6] * ox;
        }
        for (int32_t c = 0; c < columns; c++) {
            double height = z ? z[(int64_t)r * elevation->width + c] : m->z_mean;
            if (z && noValue(height)) {
                setPosition(coordinates, r, c, kInvalid, kInvalid);
            } else {
                double x = low.uc + nuL / dL, y = low.vc + nvL / dL;
                if (two) {
                    double wHigh = (height - zmin) / range, wLow = (zmax - height) / range;
                    x = x * wLow + (high.uc + nuH / dH) * wHigh;
                    y = y * wLow + (high.vc + nvH / dH) * wHigh;
                }
                setPosition(coordinates, r, c, x, y);
                extentAdd(&extent, x, y);
            }
            nuL += lc[1];
            nvL += lc[4];
            dL += lc[6];
            if (two) {
                nuH += hc[1];
                nvH += hc[4];
                dH += hc[6];
            }
        }
    }
    return extentReport(&extent, areaA, areaB);
}

extern "C" Kerr_ErrorReport *kpho_GetImageCoordRFApxInv(Kmod_CoordTile *coordinates, const int32_t region[4],
                                                        void *areaA, double noData, void *areaB, RFXform *xform,
                                                        Kerr_ErrorReport **err)
{
    KERR_CLEAR(err);
    Kerr_ErrorReport *local = nullptr;
    Kgda_BaseData *workPoint = nullptr;
    Kimg_PixelRect *pixel = nullptr;
    Extent extent = {0, 0, 0, 0, 0};
    Kerr_ErrorReport *result = nullptr;
    if (!xform || !xform->model || !xform->model->RFcoeffs || !coordinates || !coordinates->row || !region) {
        KERR_RAISE(err, 2, nullptr, "Invalid input RF xform data.");
        return err ? *err : nullptr;
    }
    const RF_Model *m = xform->model;
    const RFunctions *rf = m->RFcoeffs;
    const int32_t columns = region[0], rows = region[1], c0 = region[2], r0 = region[3];
    const int fromFile = m->demsource == KMOD_DEM_FILE;
    if (columns < 1 || rows < 1 || rows > coordinates->rows || columns > coordinates->columns) {
        KERR_RAISE(err, 2, nullptr, "The region does not fit the tiles");
        return err ? *err : nullptr;
    }
    RFCalibration calibration;
    if (!rationalFunctionCalibration(&m->calibdata, &calibration, &local)) {
        KERR_RAISE(err, 2, local, "Invalid calibration data.");
        return err ? *err : nullptr;
    }
    if (fromFile) {
        workPoint = kgda_BaseDataCreate(2, 1, KPIX_F64, 2, 0, &local);
        if (workPoint) pixel = kimg_PixelRectCreate(1, 1, KPIX_F64, &local);
        if (!pixel) {
            KERR_RAISE(err, 2, local, "No memory");
            goto done;
        }
    }
    {
        double start = m->z_mean;
        for (int32_t r = 0; r < rows; r++) {
            for (int32_t c = 0; c < columns; c++) {
                double a[6];
                memcpy(a, m->forSrcAffine, sizeof a);
                double col = c0 + c, row = r0 + r;
                double s = a[0] * col + a[1] * row + a[2], l = a[3] * col + a[4] * row + a[5];
                rationalFunctionCalibrate(&calibration, 0, s, l, &s, &l);
                double X, Y;
                if (fromFile) {
                    double height = start;
                    rationalFunctionIterativeInverse(rf, s, l, &height, &X, &Y, xform->mapToElevationXform,
                                                     xform->elevationLayer, workPoint, pixel, xform->heightUnitData,
                                                     rf->validInverse, &m->pix2obj, &local);
                    if (local) {
                        KERR_RAISE(err, 2, local, "rationalFunctionIterativeInverse failed");
                        goto done;
                    }
                    if (std::fabs(height - noData) <= 1e-7) {
                        setPosition(coordinates, r, c, kInvalid, kInvalid);
                        continue;
                    }
                    start = height;
                } else if (rf->validInverse) {
                    kpho_RationalFunctionToXY(rf, s, l, m->z_mean, &X, &Y, &local);
                    if (local) {
                        KERR_RAISE(err, 2, local, "Rational functions transform to map failed");
                        goto done;
                    }
                } else {
                    const RFCoefficientArray *p = &m->pix2obj;
                    if (p->count < 6 || !p->values) {
                        KERR_RAISE(err, 2, nullptr, "Rational functions transform to map failed");
                        goto done;
                    }
                    const double *q = p->values;
                    kpho_RationalFunctionForwardToMapXY(rf, s, l, m->z_mean, q[0] + q[1] * s + q[2] * l,
                                                        q[3] + q[4] * s + q[5] * l, &X, &Y, 0.001, &local);
                    if (local) {
                        KERR_RAISE(err, 2, local, "Rational functions transform to map failed");
                        goto done;
                    }
                }
                double b[6];
                memcpy(b, m->invDstAffine, sizeof b);
                double x = b[0] * X + b[1] * Y + b[2], y = b[3] * X + b[4] * Y + b[5];
                setPosition(coordinates, r, c, x, y);
                extentAdd(&extent, x, y);
            }
        }
    }
    result = extentReport(&extent, areaA, areaB);

done:
    kgda_BaseDataDelete(workPoint, nullptr);
    kimg_PixelRectDelete(pixel, nullptr);
    if (err && *err) return *err;
    return result;
}
