/*
 * Bin-function queries on layer histograms.
 */
#include "host/hostcore/kdsc.h"

// Reads straight from the histogram record; null gives -1 because 0 is already the direct type.
extern "C" int32_t kdsc_BinFunctionType(const Kdsc_BinFunction *function)
{
    return function ? function->binFunctionType : -1;
}

extern "C" double kdsc_BinFunctionMinLimit(const Kdsc_BinFunction *function)
{
    return function ? function->minLimit : 0.0;
}

extern "C" double kdsc_BinFunctionMaxLimit(const Kdsc_BinFunction *function)
{
    return function ? function->maxLimit : 0.0;
}

// Zero for null lets a loop over the bins simply run no times.
extern "C" int32_t kdsc_BinFunctionBinCount(const Kdsc_BinFunction *function)
{
    return function ? function->binCount : 0;
}
