/*
 * Bin values of layer histograms.
 */
#include "host/hostcore/krga.h"
#include "host/hostcore/kmsc.h"

#include <cmath>
#include <cstdarg>
#include <cstring>

// Inverse of the binning in the statistics; finishFromBins calls it for the median and mode. The
// range check also keeps binCount above 0 for the divisions below.
extern "C" double krga_BinToData(const Kdsc_BinFunction *function, int32_t bin, Kerr_ErrorReport **err)
{
    KERR_CLEAR(err);
    if (!function || bin < 0 || bin >= function->binCount) {
        KERR_RAISE(err, 2, nullptr, "Bin %d is outside the bin function", (int)bin);
        return 0.0;
    }
    if (function->binFunctionType == KSTA_BIN_DIRECT) return function->minLimit + bin;
    if (function->binFunctionType == KSTA_BIN_LINEAR) {
        // Halving each limit first keeps the difference finite for limits near the double range.
        // Limits 0 and 255 with 256 bins give 127.5 / 128 = 0.99609375, so bin 0 stands for about
        // 0.498.
        double width = (function->maxLimit * 0.5 - function->minLimit * 0.5) / (function->binCount * 0.5);
        return function->minLimit + (bin + 0.5) * width;
    }
    if (function->binFunctionType == KSTA_BIN_LOG) {
        // Limits 0 and 255 give ln 256; with 8 bins each spans ln 2, so bin 0 stands for 2^0.5 -
        // 1, about 0.414.
        double span = krga_LogSpan(function->maxLimit * 0.5 - function->minLimit * 0.5);
        return function->minLimit + std::expm1((bin + 0.5) * span / function->binCount);
    }
    KERR_RAISE(err, 2, nullptr, "Unknown bin function type %d", (int)function->binFunctionType);
    return 0.0;
}

// From 1e300 up the added 1 is far below double precision, so it is dropped.
double krga_LogSpan(double halfDistance)
{
    /* ln(1 + 2h) without overflowing 2h for distances near the double limit */
    return halfDistance < 1e300 ? std::log1p(2.0 * halfDistance) : std::log(2.0) + std::log(halfDistance);
}

extern "C" Kdsc_BinFunction *krga_CreateDefaultBinfStruct(int32_t kind, Kerr_ErrorReport **err, ...)
{
    KERR_CLEAR(err);
    int32_t count = 0, type = KSTA_BIN_DIRECT;
    // Only kind 2 reads the variadic arguments, as reading ones the caller did not pass is
    // undefined. Count comes first, then type.
    if (kind == 2) {
        va_list ap;
        va_start(ap, err);
        count = va_arg(ap, int32_t);
        int32_t which = va_arg(ap, int32_t);
        va_end(ap);
        if ((which != 1 && which != 2) || count < 1 || count > 65536) {
            KERR_RAISE(err, 2, nullptr, "Bad bin function %d, %d", (int)which, (int)count);
            return nullptr;
        }
        type = which == 1 ? KSTA_BIN_LINEAR : KSTA_BIN_LOG;
    } else if (kind != 0) {
        KERR_RAISE(err, 2, nullptr, "Unknown bin function kind %d", (int)kind);
        return nullptr;
    }
    Kdsc_BinFunction *f = (Kdsc_BinFunction *)kmsc_HeapMalloc(sizeof *f);
    if (!f) {
        KERR_RAISE(err, 2, nullptr, "Out of memory");
        return nullptr;
    }
    // Zeroing leaves bins null and both limits 0, so the delete function can free the record as it
    // stands.
    memset(f, 0, sizeof *f);
    f->binFunctionType = type;
    f->binCount = count;
    return f;
}

extern "C" void krga_DeleteDefaultBinfStruct(Kdsc_BinFunction *function)
{
    // The bins go first, since their pointer is read from the record.
    if (function) kmsc_HeapFree(function->bins);
    kmsc_HeapFree(function);
}
