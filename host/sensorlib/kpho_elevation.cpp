/*
 * Elevation layers for the sensor models and the 2-D projective fit. The
 * map-to-layer transform is the inverse of the layer's affine map model,
 * scaled from the caller's map units into the layer's; the fit solves its
 * 8 x 8 normal equations by Gaussian elimination with partial pivoting.
 */
#include "host/sensorlib/kpho_elevation.h"
#include "host/hostcore/kfga_poly.h"
#include "host/hostcore/kgda.h"
#include "host/hostcore/kmsc.h"

#include <cmath>
#include <utility>

/* Factor from `from` units into `to` units of the same kind; 1 when either
 * is absent or unknown, 0 for kinds that differ. */
static double unitRatio(const char *from, const char *to)
{
    if (!from || !to || !*from || !*to) return 1.0;
    int32_t angleFrom = 0, angleTo = 0;
    double f = kprj_UnitFactor(from, &angleFrom), t = kprj_UnitFactor(to, &angleTo);
    if (f == 0.0 || t == 0.0) return 1.0;
    if (angleFrom != angleTo) return 0.0;
    return f / t;
}

extern "C" Kxfr_XForm *kpho_DeriveMapToLayerXform(Kimg_Layer *layer, const Kprj_Projection *projection,
                                                  const char *mapUnits, int32_t mode, const char *zUnits, double mean,
                                                  const char *heightUnits, Kpho_HeightUnitData *heightUnitData,
                                                  Kerr_ErrorReport **err)
{
    KERR_CLEAR(err);
    (void)projection;
    (void)mode;
    (void)mean;
    Kerr_ErrorReport *local = nullptr;
    char *proName = nullptr, *units = nullptr;
    Kxfr_XForm *model = nullptr, *result = nullptr;
    Kfga_Polynomial *poly = nullptr;
    double *unitData = nullptr;
    double m[6], det, f, zf;
    if (!layer || !heightUnitData) {
        KERR_RAISE(err, 2, nullptr, "No layer");
        return nullptr;
    }
    kimg_LayerMapInformationRead(layer, &proName, &units, &model, &local);
    if (local || !model) {
        KERR_RAISE(err, 2, local, "Layer %s has no map information", layer->name);
        goto done;
    }
    /* (a1, a2, a0, b1, b2, b0): column = a0 + a1 X + a2 Y, row = b0 + b1 X + b2 Y */
    if (!kxfr_XFormAffineExtractIfPresent(model, m, nullptr)) {
        KERR_RAISE(err, 2, nullptr, "The map model of %s is not affine", layer->name);
        goto done;
    }
    det = m[0] * m[4] - m[1] * m[3];
    f = unitRatio(mapUnits, units);
    zf = unitRatio(zUnits, heightUnits);
    if (det == 0.0 || !std::isfinite(det) || f == 0.0 || zf == 0.0) {
        KERR_RAISE(err, 2, nullptr, "Cannot map coordinates in %s onto layer %s", mapUnits ? mapUnits : "map units",
                   layer->name);
        goto done;
    }
    poly = kfga_BasePolynomialCreate(1, 2, 2, KPIX_F64, &local);
    if (!poly) {
        KERR_RAISE(err, 2, local, "No memory");
        goto done;
    }
    {
        /* The layer's model goes from map coordinates to pixel centres:
         * (column, row) = A f (X, Y) + t with A its 2 x 2 part, t its
         * constants and f the map-to-layer unit ratio. */
        KGDA_F64(poly->Coefficients, 0, 0) = m[0] * f;
        KGDA_F64(poly->Coefficients, 0, 1) = m[1] * f;
        KGDA_F64(poly->Coefficients, 1, 0) = m[3] * f;
        KGDA_F64(poly->Coefficients, 1, 1) = m[4] * f;
        KGDA_F64(poly->Constants, 0, 0) = m[2];
        KGDA_F64(poly->Constants, 1, 0) = m[5];
    }
    unitData = (double *)kmsc_HeapMalloc(2 * sizeof(double));
    if (!unitData) {
        KERR_RAISE(err, 2, nullptr, "No memory");
        goto done;
    }
    result = kxfr_XFormCreateFromAffinePoly(poly, &local);
    if (!result) {
        KERR_RAISE(err, 2, local, "No memory");
        goto done;
    }
    unitData[0] = zf;
    unitData[1] = 0.0;
    heightUnitData->count = 2;
    heightUnitData->data = unitData;
    unitData = nullptr;
done:
    kmsc_HeapFree(unitData);
    kfga_PolynomialPrivateDelete(poly, nullptr);
    kxfr_XFormFree(&model, nullptr);
    kmsc_HeapFree(proName);
    kmsc_HeapFree(units);
    return result;
}

extern "C" double kpho_CalcZ(double column, double row, double value, Kpho_HeightUnitData heightUnitData)
{
    (void)column;
    (void)row;
    if (heightUnitData.count < 2 || !heightUnitData.data) return value;
    return value * heightUnitData.data[0] + heightUnitData.data[1];
}

extern "C" int32_t kpho_DeriveDLT2D(const double *u, const double *v, const double *x, const double *y, int32_t n,
                                    double coefficients[8], Kerr_ErrorReport **err)
{
    KERR_CLEAR(err);
    if (!u || !v || !x || !y || !coefficients || n < 4) {
        KERR_RAISE(err, 2, nullptr, "A 2-D projective fit needs 4 point pairs at least");
        return -1;
    }
    double N[8][9] = {};
    for (int32_t i = 0; i < n; i++) {
        /* u = c0 + c1 x + c2 y - c6 u x - c7 u y; v = c3 + c4 x + c5 y - c6 v x - c7 v y */
        double ru[8] = {1, x[i], y[i], 0, 0, 0, -u[i] * x[i], -u[i] * y[i]};
        double rv[8] = {0, 0, 0, 1, x[i], y[i], -v[i] * x[i], -v[i] * y[i]};
        for (int a = 0; a < 8; a++) {
            for (int b = 0; b < 8; b++) N[a][b] += ru[a] * ru[b] + rv[a] * rv[b];
            N[a][8] += ru[a] * u[i] + rv[a] * v[i];
        }
    }
    double scale = 0.0;
    for (int a = 0; a < 8; a++) scale = std::fmax(scale, std::fabs(N[a][a]));
    for (int c = 0; c < 8; c++) {
        int p = c;
        for (int r = c + 1; r < 8; r++)
            if (std::fabs(N[r][c]) > std::fabs(N[p][c])) p = r;
        if (!(std::fabs(N[p][c]) > 1e-14 * scale)) {
            KERR_RAISE(err, 2, nullptr, "The 2-D projective fit is singular");
            return -1;
        }
        if (p != c)
            for (int k = 0; k < 9; k++) std::swap(N[p][k], N[c][k]);
        for (int r = c + 1; r < 8; r++) {
            double q = N[r][c] / N[c][c];
            for (int k = c; k < 9; k++) N[r][k] -= q * N[c][k];
        }
    }
    double s[8];
    for (int c = 7; c >= 0; c--) {
        double t = N[c][8];
        for (int k = c + 1; k < 8; k++) t -= N[c][k] * s[k];
        s[c] = t / N[c][c];
    }
    for (int k = 0; k < 8; k++) coefficients[k] = s[k];
    return 0;
}
