/*
 * Bin values of layer histograms: the data value a bin of a histogram's bin
 * function stands for, by the same rule the statistics use for the median
 * and mode.
 */
#ifndef HOSTCORE_KRGA_H
#define HOSTCORE_KRGA_H

#include <stdint.h>
#include "host/hostcore/kdsc.h"
#include "host/hostcore/kerr.h"

#ifdef __cplusplus
extern "C" {
#endif

/* The data value of bin `bin`: direct bins minLimit + bin; linear bins the
 * centre minLimit + (bin + 0.5) (maxLimit - minLimit) / binCount. A null
 * function, a bin outside 0 .. binCount - 1 or an unknown type: 0 and a
 * report. */
double krga_BinToData(const Kdsc_BinFunction *function, int32_t bin, Kerr_ErrorReport **err);

#ifdef __cplusplus
}
#endif

#endif
