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

/* A bin function to hand to a layer's statistics (layer option 15): kind 0
 * direct (no further arguments); kind 2 with (int32 binCount, int32 type,
 * 0): type 1 linear bins over the data range, 2 logarithmic (refused: the
 * host bins linearly or directly only). Null with a report for anything
 * else or a count below 1. Freed with krga_DeleteDefaultBinfStruct. */
Kdsc_BinFunction *krga_CreateDefaultBinfStruct(int32_t kind, Kerr_ErrorReport **err, ...);
/* Null accepted. */
void krga_DeleteDefaultBinfStruct(Kdsc_BinFunction *function);

#ifdef __cplusplus
}
#endif

#endif
