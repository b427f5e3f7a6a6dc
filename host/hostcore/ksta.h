/*
 * Statistics and histograms of image layers.
 *
 * kimg_LayerComputeStatistics reads the layer (every skip-x-th column of
 * every skip-y-th row, from the first), builds its histogram and derives the
 * statistics from the pixel values and the histogram, and stores both in the
 * file. A statistics record is one heap block (kmsc_HeapFree frees it whole);
 * a histogram owns its bin array.
 */
#ifndef HOSTCORE_KSTA_H
#define HOSTCORE_KSTA_H

#include <stdint.h>
#include "host/hostcore/kerr.h"
#include "host/hostcore/kimg.h"

#ifdef __cplusplus
extern "C" {
#endif

/* Statistics of a layer; a value that is not known is NaN. */
typedef struct Ksta_Statistics {
    double minimum;
    double maximum;
    double mean;
    double median;
    double mode;
    double stddev;      /* population standard deviation */
    int32_t skipX;      /* skip factors the statistics were computed with */
    int32_t skipY;
    double pixelCount;  /* pixels counted */
    double timeStamp;   /* seconds since 1970 when computed */
} Ksta_Statistics;

/* Bin function types of a histogram. */
enum { KSTA_BIN_DIRECT = 0, KSTA_BIN_LINEAR = 1, KSTA_BIN_LOG = 2 };

/*
 * A layer histogram: binCount bins over [minLimit, maxLimit]. Direct bins
 * hold one integer value each (bin b holds minLimit + b); linear bins split
 * the range into equal widths, the last bin closed on the right;
 * logarithmic bins split [0, ln(1 + maxLimit - minLimit)] so, value v going
 * to the bin of ln(1 + v - minLimit) (narrow bins near the minimum).
 */
typedef struct Ksta_Histogram {
    int32_t binCount;
    int32_t binFunctionType; /* KSTA_BIN_* */
    double minLimit;
    double maxLimit;
    double *bins;            /* binCount counts */
} Ksta_Histogram;

/* Computes the layer's statistics and histogram (options 14 meter, 15 bin
 * function, 22 ignore value, 27 area, 34 skip factors apply) and stores them
 * in the file, with the layer's change time. */
void kimg_LayerComputeStatistics(Kimg_Layer *layer, Kerr_ErrorReport **err);
/* The stored statistics: into `into` when given (and returned), else a new
 * record. A layer without statistics is a failure. */
Ksta_Statistics *kimg_StatisticsRead(Kimg_Layer *layer, Ksta_Statistics *into, Kerr_ErrorReport **err);
/* The stored histogram; the three middle arguments are reserved (pass 0, 0, -1). */
Ksta_Histogram *kimg_HistogramRead(Kimg_Layer *layer, void *binFunction, void *aoi, int32_t which,
                                   Kerr_ErrorReport **err);
/* Frees a record; null accepted. */
void ksta_StatisticsDelete(Ksta_Statistics *statistics);
void ksta_HistogramDelete(Ksta_Histogram *histogram);

#ifdef __cplusplus
}
#endif

#endif
