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
 * centre minLimit + (bin + 0.5) (maxLimit - minLimit) / binCount;
 * logarithmic bins the centre in the logarithm, minLimit + exp((bin + 0.5)
 * ln(1 + maxLimit - minLimit) / binCount) - 1. A null function, a bin
 * outside 0 .. binCount - 1 or an unknown type: 0 and a report. */
double krga_BinToData(const Kdsc_BinFunction *function, int32_t bin, Kerr_ErrorReport **err);

/* A bin function to hand to a layer's statistics (layer option 15): kind 0
 * direct (no further arguments); kind 2 with (int32 binCount, int32 type,
 * 0): type 1 linear bins over the data range, 2 logarithmic bins over it.
 * Null with a report for anything else or a count outside 1 .. 65536.
 * Freed with krga_DeleteDefaultBinfStruct. */
Kdsc_BinFunction *krga_CreateDefaultBinfStruct(int32_t kind, Kerr_ErrorReport **err, ...);
/* Null accepted. */
void krga_DeleteDefaultBinfStruct(Kdsc_BinFunction *function);

/* ln(1 + 2 h): the logarithmic span of a distance given as its half h
 * (halves keep distances near the double limit finite); logarithmic bins
 * put v into bin floor(LogSpan((v - min) / 2) / LogSpan((max - min) / 2)
 * binCount). */
double krga_LogSpan(double halfDistance);

#ifdef __cplusplus
}
#endif

#endif
