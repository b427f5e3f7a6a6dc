/*
 * Viewer look-up tables: the colour table of one viewer layer (ImageLUT) and
 * brightness- and contrast-adjusted tables computed from it.
 */
#ifndef BLOCKKIT_CORE_LUT_H
#define BLOCKKIT_CORE_LUT_H

#include <stdint.h>
#include "host/hostcore/kerr.h"
#include "host/hostcore/kvue.h"

#ifdef __cplusplus
extern "C" {
#endif

typedef struct ImageLUT {
    int32_t Counts[4];            /* entries of each channel's table */
    unsigned char ViewerInfo[16]; /* the viewer's own, handed back unchanged */
    double Min[4];
    double Max[4];
    double *Tables[4];            /* owned */
    int32_t Brightness;           /* last applied, 50 at creation */
    int32_t Contrast;             /* last applied, 50 at creation */
} ImageLUT;

/* The table of a viewer layer; null with a report when the viewer's query fails. */
ImageLUT *kpho_SetupImageLUT(Kvue_Connection *viewer, int32_t layer, Kerr_ErrorReport **err);
/* New heap array of count entries adjusted for brightness and contrast
 * (0 .. 100, 50 neutral) and clamped to 0 .. 255; err is not used. */
double *kpho_AdjustLut(const double *values, int32_t count, int32_t brightness, int32_t contrast, double min,
                       double max, Kerr_ErrorReport **err);
/* Frees the record and its tables and clears the pointer; null does nothing. */
void kpho_ImageLUTDelete(ImageLUT **lut);

#ifdef __cplusplus
}
#endif

#endif
