/*
 * Bin values of layer histograms.
 */
#include "host/hostcore/krga.h"

extern "C" double krga_BinToData(const Kdsc_BinFunction *function, int32_t bin, Kerr_ErrorReport **err)
{
    KERR_CLEAR(err);
    if (!function || bin < 0 || bin >= function->binCount) {
        KERR_RAISE(err, 2, nullptr, "Bin %d is outside the bin function", (int)bin);
        return 0.0;
    }
    if (function->binFunctionType == KSTA_BIN_DIRECT) return function->minLimit + bin;
    if (function->binFunctionType == KSTA_BIN_LINEAR) {
        double width = (function->maxLimit * 0.5 - function->minLimit * 0.5) / (function->binCount * 0.5);
        return function->minLimit + (bin + 0.5) * width;
    }
    KERR_RAISE(err, 2, nullptr, "Unknown bin function type %d", (int)function->binFunctionType);
    return 0.0;
}
