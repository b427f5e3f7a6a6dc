/*
 * Pyramid (reduced-resolution) layers of whole image files: whether a file
 * lacks them, and computing them. The levels themselves are the image
 * files' (host/hostcore/kimg.h): each halves the size rounding up until both
 * sides are below 64 pixels, every pixel the mean of the pixels it covers.
 */
#ifndef SENSORLIB_KPHO_PYRAMID_H
#define SENSORLIB_KPHO_PYRAMID_H

#include <stdint.h>
#include "host/hostcore/kerr.h"
#include "host/hostcore/kmet.h"

#ifdef __cplusplus
extern "C" {
#endif

/* Non-zero when some layer of the file lacks reduced layers it should have;
 * 0 when none is missing (also for a file whose layers are all too small to
 * need any). A file that cannot be read reports (and answers 0). */
int32_t kpho_PyramidLayersCheck(const char *fileName, Kerr_ErrorReport **err);

/* Computes and stores the missing reduced layers of every layer of the file,
 * showing the percentage done on `meter` (may be null) and polling its cancel
 * button: a cancel fails with a report, keeping the levels finished before. */
void kpho_ComputePyramidLayers3x3(const char *fileName, Kmet_MeterInfo *meter, Kerr_ErrorReport **err);

#ifdef __cplusplus
}
#endif

#endif
