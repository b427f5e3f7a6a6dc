/*
 * Bin functions of layer histograms: how a histogram's bins divide its
 * value range. A layer histogram (Ksta_Histogram) carries its bin function;
 * these calls read it from the histogram record.
 */
#ifndef HOSTCORE_KDSC_H
#define HOSTCORE_KDSC_H

#include <stdint.h>
#include "host/hostcore/ksta.h"

#ifdef __cplusplus
extern "C" {
#endif

/* The bin function of a layer histogram is the histogram record itself. */
typedef Ksta_Histogram Kdsc_BinFunction;

/* 0 direct, 1 linear (KSTA_BIN_*); -1 for null. */
int32_t kdsc_BinFunctionType(const Kdsc_BinFunction *function);
/* Lower and upper end of the binned range; 0 for null. */
double kdsc_BinFunctionMinLimit(const Kdsc_BinFunction *function);
double kdsc_BinFunctionMaxLimit(const Kdsc_BinFunction *function);
/* Number of bins; 0 for null. */
int32_t kdsc_BinFunctionBinCount(const Kdsc_BinFunction *function);

#ifdef __cplusplus
}
#endif

#endif
