/*
 * The bounding area of a resampled tile and the evaluation of 2-D
 * calibration polynomials. Nothing here allocates, apart from the report
 * of a tile that test control has the framework refuse.
 */
#include "host/xformlib/kmod_resample.h"
#include "host/xformlib/kmod_testctl.h"

static int32_t refuseTiles = 0;

extern "C" void ktc_BoundingAreaRefuse(int32_t refuse) { refuseTiles = refuse; }

extern "C" Kerr_ErrorReport *kmod_BoundingArea(void *areaB, void *areaA, double minX, double minY, double maxX,
                                               double maxY)
{
    (void)areaA;
    Kmod_Extent *extent = (Kmod_Extent *)areaB;
    if (extent) {
        extent->minX = minX;
        extent->minY = minY;
        extent->maxX = maxX;
        extent->maxY = maxY;
        extent->calls++;
    }
    if (refuseTiles) {
        Kerr_ErrorReport *report = nullptr;
        KERR_RAISE(&report, 2, nullptr, "Tile refused");
        return report;
    }
    return nullptr;
}

extern "C" double kmod_PolyCalc(const double *coefficients, int32_t order, double u, double v)
{
    if (!coefficients || order < 0) return 0.0;
    double sum = 0.0;
    int32_t k = 0;
    for (int32_t degree = 0; degree <= order; degree++) {
        for (int32_t j = 0; j <= degree; j++) {
            double term = 1.0;
            for (int32_t i = 0; i < degree - j; i++) term *= u;
            for (int32_t i = 0; i < j; i++) term *= v;
            sum += coefficients[k++] * term;
        }
    }
    return sum;
}
