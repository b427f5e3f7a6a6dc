/*
 * Display histograms: integer bin counts with the values of the first and
 * last bin and the limits they cover, as histogram widgets draw them. Built
 * by their user from a layer histogram (host/hostcore/ksta.h); nothing here
 * reads a file.
 */
#ifndef HOSTCORE_KHST_H
#define HOSTCORE_KHST_H

#include <stdint.h>
#include "host/hostcore/kerr.h"

#ifdef __cplusplus
extern "C" {
#endif

typedef struct Khst_Histogram {
    int32_t binCount;
    int32_t firstBinValue; /* value of bin 0 */
    int32_t lastBinValue;  /* value of the last bin */
    double lowerLimit;     /* lower end of the range the bins cover */
    double upperLimit;     /* upper end */
    int32_t *counts;       /* binCount counts */
} Khst_Histogram;

/* A histogram of `binCount` zero counts (1 to 65536 bins), values and limits 0. */
Khst_Histogram *khst_HistogramCreate(int32_t binCount, Kerr_ErrorReport **err);
/* Frees the histogram and its counts; null accepted. */
void khst_HistogramDelete(Khst_Histogram *histogram, Kerr_ErrorReport **err);

#ifdef __cplusplus
}
#endif

#endif
