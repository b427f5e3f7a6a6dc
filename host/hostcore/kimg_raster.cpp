/*
 * Pixel reads of an open layer by raster position. The read setting of an
 * open layer is its own state; reads go through kimg_LayerRead, so the
 * edge rule and the conversions are those of image files.
 */
#include "host/hostcore/kimg_raster.h"

extern "C" const void *kimg_LayerRasterReadSetting(const Kimg_Layer *layer)
{
    return layer ? (const void *)layer->state : nullptr;
}

extern "C" void kimg_LayerRasterPixelRectGet(Kimg_Layer *layer, int32_t column, int32_t row, int32_t width,
                                             int32_t height, const void *setting, Kimg_PixelRect *rect,
                                             Kerr_ErrorReport **err)
{
    KERR_CLEAR(err);
    Kerr_ErrorReport *local = nullptr;
    if (!layer || !rect) {
        KERR_RAISE(err, 2, nullptr, "No layer or pixel rectangle to read into");
        return;
    }
    if (setting && setting != (const void *)layer->state) {
        KERR_RAISE(err, 2, nullptr, "The read setting is not that of layer %s", layer->name);
        return;
    }
    kimg_LayerRead(layer, column, row, width, height, rect, &local);
    if (local) KERR_RAISE(err, 2, local, "Cannot read %s at column %d, row %d", layer->name, column, row);
}
