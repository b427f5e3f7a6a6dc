/*
 * Test control of image files: writes small image files of chosen layers
 * (ramps, checkerboards, seeded noise, any pixel type) with chosen map info
 * and projection, adds columns to layers' descriptor tables, stores damaged
 * layer descriptions and headers for tests of bad input, imports scans as
 * the host's desk does, gives the value each pattern puts at a pixel, counts the raster
 * blocks read and written and the tile cache's hits, and sets the cache's
 * bound. For tests and tools only.
 */
#ifndef HOSTCORE_KIMG_TESTCTL_H
#define HOSTCORE_KIMG_TESTCTL_H

#include <stdint.h>
#include "host/hostcore/kerr.h"
#include "host/hostcore/kimg.h"

#ifdef __cplusplus
extern "C" {
#endif

enum {
    KTC_IMAGE_CONSTANT = 0,     /* a */
    KTC_IMAGE_RAMP = 1,         /* a + b * column + c * row */
    KTC_IMAGE_CHECKERBOARD = 2, /* a on squares of `cell` pixels whose (column / cell + row / cell) is even, else b */
    KTC_IMAGE_NOISE = 3         /* uniform in [a, b), from `seed` and the pixel position */
};

/* One layer to write. blockWidth or blockHeight 0 takes the default (256). */
typedef struct Ktc_ImageLayer {
    const char *name;
    int32_t width, height, pixelType, layerType, blockWidth, blockHeight;
    int32_t pattern;   /* KTC_IMAGE_* */
    double a, b, c;
    int32_t cell;      /* checkerboard square side in pixels */
    uint64_t seed;     /* noise */
} Ktc_ImageLayer;

/* The real value the pattern gives at (column, row), before conversion to
 * the pixel type; complex types get this as the real part and half of it as
 * the imaginary part. */
double ktc_ImagePatternValue(const Ktc_ImageLayer *layer, int32_t column, int32_t row);

/* Writes a new image file (an existing one is replaced) with the layers and,
 * when `mapInfo` is given, that map info on every layer. */
void ktc_ImageWrite(const char *fileName, const Ktc_ImageLayer *layers, int32_t count, const Kprj_MapInfo *mapInfo,
                    Kerr_ErrorReport **err);
/* As ktc_ImageWrite, with the projection (may be null) on every layer too. */
void ktc_ImageWriteWithProjection(const char *fileName, const Ktc_ImageLayer *layers, int32_t count,
                                  const Kprj_MapInfo *mapInfo, const Kprj_ProParameters *projection,
                                  Kerr_ErrorReport **err);
/* Adds to an existing image file a layer description stored as given,
 * unchecked (zero or wild sizes, unknown pixel types), without pixels. */
void ktc_ImageLayerRecordAdd(const char *fileName, const Ktc_ImageLayer *layer, Kerr_ErrorReport **err);
/* Rewrites the image header of an existing image file with another schema number. */
void ktc_ImageSchemaSet(const char *fileName, int32_t schema, Kerr_ErrorReport **err);

/* Appends a column of `count` values to the descriptor table of the layer
 * "file(:layer)" (full resolution), as other software would add class names
 * or colours. */
void ktc_ImageTableColumnAdd(const char *layerName, const char *column, const double *values, int32_t count,
                             Kerr_ErrorReport **err);

/* The host desk's import of a scanned image: a grey or RGB scan of 8 or 16
 * bits a sample in a TIFF, PNG or PGM file (told by its first bytes)
 * becomes the new image file `imageFile`, one continuous layer a channel
 * ("Layer_1", for RGB also "Layer_2", "Layer_3") of unsigned 8- or 16-bit
 * pixels. A scan that cannot be read (missing, foreign, damaged,
 * truncated, of another depth or layout) and an image file that exists
 * already are reported; nothing is left behind then. */
void ktc_ImageImport(const char *scanFile, const char *imageFile, Kerr_ErrorReport **err);

/* Raster blocks fetched from and stored into image files since the process started. */
int64_t ktc_ImageBlocksRead(void);
int64_t ktc_ImageBlocksWritten(void);
/* Blocks that layer reads took from an open layer's tile cache instead of
 * fetching them (fetches count in ktc_ImageBlocksRead), since the process
 * started. */
int64_t ktc_ImageCacheHits(void);
/* Bound of every open layer's tile cache in bytes from the next read on:
 * 0 turns caching off (the caches are dropped), below 0 restores 64 MiB. */
void ktc_ImageCacheLimitSet(int64_t bytes);

#ifdef __cplusplus
}
#endif

#endif
