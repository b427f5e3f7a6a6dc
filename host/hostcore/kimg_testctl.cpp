/*
 * Test-control writer of image files, descriptor columns and the block
 * counters. Writes through the same store and layer writer as the toolkit,
 * so a file it makes is an ordinary image file. Owns no records beyond one
 * call.
 */
#include "host/hostcore/kimg_testctl.h"
#include "host/hostcore/kimg_internal.h"
#include "host/hostcore/kmsc.h"

#include <unistd.h>

#include <cstdio>
#include <cstring>
#include <string>
#include <vector>

// Wrapping unsigned shifts, adds and multiplies make the result depend on the argument alone, so
// noise images repeat from run to run.
static uint64_t mix(uint64_t z)
{
    z += 0x9e3779b97f4a7c15ull;
    z = (z ^ (z >> 30)) * 0xbf58476d1ce4e5b9ull;
    z = (z ^ (z >> 27)) * 0x94d049bb133111ebull;
    return z ^ (z >> 31);
}

// Keeps no state and reads no file, so a test can call it to get the value expected at a pixel. A
// pattern outside the three cases gives the constant a.
extern "C" double ktc_ImagePatternValue(const Ktc_ImageLayer *l, int32_t column, int32_t row)
{
    switch (l->pattern) {
    case KTC_IMAGE_RAMP: return l->a + l->b * column + l->c * row;
    case KTC_IMAGE_CHECKERBOARD: {
        // A cell of zero or less counts as 1, which avoids a division by zero. With cell 2, column
        // 3 and row 0 give 1 + 0, odd, so b; column 3 and row 2 give 1 + 1, even, so a.
        int32_t cell = l->cell > 0 ? l->cell : 1;
        return ((column / cell + row / cell) % 2 == 0) ? l->a : l->b;
    }
    case KTC_IMAGE_NOISE: {
        // The position is mixed before the seed goes in; otherwise seed 1 at column 0 would equal
        // seed 0 at column 1. The casts to 32 bits keep a negative column from spilling into the
        // row half.
        uint64_t h = mix(l->seed ^ mix(((uint64_t)(uint32_t)row << 32) | (uint32_t)column));
        // Dropping 11 bits leaves 53, which a double holds exactly, and the scale turns them into
        // a fraction from 0 to below 1. With a 10, b 20 and only the top bit of h set, the
        // fraction is 0.5 and the value 15.
        return l->a + (l->b - l->a) * ((double)(h >> 11) * (1.0 / 9007199254740992.0));
    }
    default: return l->a;
    }
}

extern "C" void ktc_ImageWrite(const char *fileName, const Ktc_ImageLayer *layers, int32_t count,
                               const Kprj_MapInfo *mapInfo, Kerr_ErrorReport **err)
{
    KERR_CLEAR(err);
    ktc_ImageWriteWithProjection(fileName, layers, count, mapInfo, nullptr, err);
}

// Works in two passes: all layer records go in as one batch, then each layer is opened by name and
// filled. A failure in the second pass returns at once and leaves the file with the layers already
// written.
extern "C" void ktc_ImageWriteWithProjection(const char *fileName, const Ktc_ImageLayer *layers, int32_t count,
                                             const Kprj_MapInfo *mapInfo, const Kprj_ProParameters *projection,
                                             Kerr_ErrorReport **err)
{
    KERR_CLEAR(err);
    Kerr_ErrorReport *local = nullptr;
    Kimg_Store *store = nullptr;
    if (!fileName || count < 0 || (count > 0 && !layers)) {
        KERR_RAISE(err, 2, nullptr, "Nothing to write");
        return;
    }
    // Names are checked before the store is opened, so a bad one leaves the file untouched. The
    // length must stay below the field size to leave room for the terminator; a shortened name
    // would not match the one used to reopen the layer.
    for (int32_t i = 0; i < count; i++)
        if (!layers[i].name || strlen(layers[i].name) >= sizeof(((Kimg_StoreLayer *)0)->name)) {
            KERR_RAISE(err, 2, nullptr, "Layer %d of test image %s has no usable name", (int)i, fileName);
            return;
        }
    store = kimg_StoreOpen(fileName, KIMG_STORE_CREATE, &local);
    if (local) {
        KERR_RAISE(err, 2, local, "Cannot make test image %s", fileName);
        return;
    }
    kimg_StoreBatchBegin(store, &local);
    for (int32_t i = 0; i < count && !local; i++) {
        Kimg_StoreLayer sl = {};
        snprintf(sl.name, sizeof sl.name, "%s", layers[i].name ? layers[i].name : "");
        sl.width = layers[i].width;
        sl.height = layers[i].height;
        sl.pixelType = layers[i].pixelType;
        sl.layerType = layers[i].layerType;
        // Only a zero block side takes the default; other values go to the store as given.
        sl.blockWidth = layers[i].blockWidth ? layers[i].blockWidth : KIMG_DEFAULT_BLOCK_SIDE;
        sl.blockHeight = layers[i].blockHeight ? layers[i].blockHeight : KIMG_DEFAULT_BLOCK_SIDE;
        kimg_StoreLayerAdd(store, &sl, &local);
    }
    if (!local) kimg_StoreBatchCommit(store, &local);
    if (local) {
        kimg_StoreClose(store);
    } else {
        kimg_StoreFinish(store, &local);
    }
    if (local) {
        KERR_RAISE(err, 2, local, "Cannot make test image %s", fileName);
        return;
    }
    for (int32_t i = 0; i < count; i++) {
        const Ktc_ImageLayer *l = &layers[i];
        std::string name = std::string(fileName) + "(:" + l->name + ")";
        Kimg_Layer *layer = kimg_LayerOpen(name.c_str(), nullptr, &local, 0);
        bool complex = l->pixelType == KPIX_C64 || l->pixelType == KPIX_C128;
        // A band is one block high, or the whole image if that is shorter. Height 100 with blocks
        // of 64 gives bands of 64 and 36 rows. The 1 only stands in when the open failed, and the
        // steps below are then skipped.
        int32_t rows = layer ? (layer->blockHeight < l->height ? layer->blockHeight : l->height) : 1;
        Kimg_PixelRect *band = nullptr;
        if (!local) band = kimg_PixelRectCreate(l->width, rows, complex ? KPIX_C128 : KPIX_F64, &local);
        for (int32_t y0 = 0; !local && y0 < l->height; y0 += rows) {
            int32_t h = l->height - y0 < rows ? l->height - y0 : rows;
            double *v = (double *)band->data;
            for (int32_t y = 0; y < h; y++)
                for (int32_t x = 0; x < l->width; x++) {
                    double value = ktc_ImagePatternValue(l, x, y0 + y);
                    // Widening before the multiplication keeps the index from overflowing 32 bits.
                    // Complex pixels take two doubles each, hence the doubled index below, with
                    // the imaginary part half the real one.
                    size_t k = (size_t)y * (size_t)l->width + (size_t)x;
                    if (complex) {
                        v[2 * k] = value;
                        v[2 * k + 1] = value / 2;
                    } else {
                        v[k] = value;
                    }
                }
            kimg_LayerWrite(layer, 0, y0, l->width, h, band, &local);
        }
        if (!local && mapInfo) kimg_MapInfoWrite(layer, mapInfo, &local);
        if (!local && projection) kimg_LayerMapProjectionWrite(layer, projection, &local);
        kimg_PixelRectDelete(band, nullptr);
        // The close runs even after a failure and reports separately, so the first error is kept
        // and a close error counts only when nothing failed before.
        Kerr_ErrorReport *closing = nullptr;
        kimg_LayerClose(layer, &closing);
        if (!local) local = closing;
        else kerr_DeleteErrorReportEx(&closing);
        if (local) {
            KERR_RAISE(err, 2, local, "Cannot write layer %s of test image %s", l->name, fileName);
            return;
        }
    }
}

// Adds a record to an existing file through the unchecked store call and writes no pixels. Block
// sides pass through unchanged, so a zero stays zero here.
extern "C" void ktc_ImageLayerRecordAdd(const char *fileName, const Ktc_ImageLayer *layer, Kerr_ErrorReport **err)
{
    KERR_CLEAR(err);
    Kerr_ErrorReport *local = nullptr;
    Kimg_StoreLayer sl = {};
    if (!layer || !layer->name || strlen(layer->name) >= sizeof sl.name) {
        KERR_RAISE(err, 2, nullptr, "No usable layer to add to %s", fileName ? fileName : "(null)");
        return;
    }
    Kimg_Store *store = kimg_StoreOpen(fileName, KIMG_STORE_WRITE, &local);
    if (store) {
        snprintf(sl.name, sizeof sl.name, "%s", layer->name);
        sl.width = layer->width;
        sl.height = layer->height;
        sl.pixelType = layer->pixelType;
        sl.layerType = layer->layerType;
        sl.blockWidth = layer->blockWidth;
        sl.blockHeight = layer->blockHeight;
        kimg_StoreLayerAddUnchecked(store, &sl, &local);
    }
    kimg_StoreClose(store);
    if (local) KERR_RAISE(err, 2, local, "Cannot add layer %s to %s", layer->name, fileName);
}

extern "C" void ktc_ImageSchemaSet(const char *fileName, int32_t schema, Kerr_ErrorReport **err)
{
    KERR_CLEAR(err);
    Kerr_ErrorReport *local = nullptr;
    Kimg_Store *store = kimg_StoreOpen(fileName, KIMG_STORE_WRITE, &local);
    if (store) kimg_StoreSchemaSet(store, schema, &local);
    kimg_StoreClose(store);
    if (local) KERR_RAISE(err, 2, local, "Cannot set the image schema of %s", fileName ? fileName : "(null)");
}

extern "C" void ktc_ImageTableColumnAdd(const char *layerName, const char *column, const double *values,
                                        int32_t count, Kerr_ErrorReport **err)
{
    KERR_CLEAR(err);
    Kerr_ErrorReport *local = nullptr;
    Kimg_Layer *layer = kimg_LayerOpen(layerName, nullptr, &local, 0);
    // Raising into local skips the batch but still reaches the close below.
    if (layer && layer->level != 0) KERR_RAISE(&local, 2, nullptr, "%s is a reduced layer", layerName);
    if (!local) kimg_StoreBatchBegin(layer->state->store, &local);
    if (!local) {
        kimg_StoreTableColumnAdd(layer->state->store, &layer->state->stored, column, values, count, &local);
        if (!local) kimg_StoreBatchCommit(layer->state->store, &local);
        else kimg_StoreBatchRollback(layer->state->store);
    }
    // The close may report only when no error is held yet, so it cannot overwrite the first one.
    kimg_LayerClose(layer, local ? nullptr : &local);
    if (local) KERR_RAISE(err, 2, local, "Cannot add column %s to the descriptor table of %s",
                          column ? column : "(null)", layerName ? layerName : "(null)");
}

// Reading does not reset the counter, so work is measured as the difference between two readings.
extern "C" int64_t ktc_ImageBlocksRead(void)
{
    return kimgBlocksRead;
}

extern "C" int64_t ktc_ImageBlocksWritten(void)
{
    return kimgBlocksWritten;
}

extern "C" int64_t ktc_ImageCacheHits(void)
{
    return kimgCacheHits;
}

extern "C" void ktc_ImageCacheLimitSet(int64_t bytes)
{
    // A negative limit restores the default, while zero is kept as a limit of zero bytes.
    kimgCacheLimit = bytes < 0 ? KIMG_TILE_CACHE_BYTES : bytes;
}
