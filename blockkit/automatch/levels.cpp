/*
 * The level layer of the matching stages: an image's layer opened at one
 * pyramid level for 8-bit grey reads, and the buffers the stages read it
 * into. Every failure is raised under the name of the stage that asked.
 */
#include "blockkit/automatch/matching.h"
#include "host/hostcore/kint.h"
#include "host/hostcore/kmsc.h"

extern "C" Kimg_Layer *TieLevelOpen(const char *stage, const TieMatchImage *image, const TieMatchParameters *settings,
                                    int16_t level, Kerr_ErrorReport **err)
{
    KERR_CLEAR(err);
    Kerr_ErrorReport *lerr = nullptr;
    Kimg_Layer *layer = nullptr, *full = nullptr;
    Kstr_StringList *names = nullptr, *reduced = nullptr;
    int32_t *factors = nullptr;
    const char *fullName = nullptr;
    const int32_t index = settings->LayerIndex < 0 ? 0 : settings->LayerIndex;

    names = kimg_LayerGetNames(image->FileName, kint_GetInit(), &lerr);
    if (lerr || !names || names->count <= index) {
        KERR_RAISE_AS(stage, err, 2, lerr, "Can not get layer name %s!", image->FileName ? image->FileName : "");
        goto done;
    }
    fullName = names->strings[index];
    full = kimg_LayerOpen(fullName, kint_GetInit(), &lerr, 0);
    if (lerr || !full) {
        KERR_RAISE_AS(stage, err, 2, lerr, "Can not open image layer %s!", fullName);
        full = nullptr;
        goto done;
    }
    if (level > 0) {
        kimg_SSLayerNamesGet(full, &reduced, &factors, &lerr);
        if (lerr || !reduced) {
            KERR_RAISE_AS(stage, err, 2, lerr, "kimg_SSLayerNamesGet failed with %s!", fullName);
            goto done;
        }
        if (reduced->count < level) {
            KERR_RAISE_AS(stage, err, 2, nullptr, "Can not open pyramid layer %s!", fullName);
            goto done;
        }
        layer = kimg_LayerOpen(reduced->strings[level - 1], kint_GetInit(), &lerr, 0);
        if (lerr || !layer) {
            KERR_RAISE_AS(stage, err, 2, lerr, "Can not open pyramid layer %s!", reduced->strings[level - 1]);
            layer = nullptr;
            goto done;
        }
    } else {
        layer = full;
        full = nullptr;
    }
    if (layer->pixelType != KPIX_U8) {
        kimg_LayerChangeOptions(layer, &lerr, KIMG_OPTION_STRETCH, image->StretchScale, image->StretchOffset, 0);
        if (lerr) {
            KERR_RAISE_AS(stage, err, 2, lerr, "kimg_LayerChangeOptions failed with %s", fullName);
            goto done;
        }
    }

done:
    if (err && *err) {
        kimg_LayerClose(layer, nullptr);
        layer = nullptr;
    }
    kimg_LayerClose(full, nullptr);
    kstr_StringListDelete(reduced);
    kstr_StringListDelete(names);
    kmsc_HeapFree(factors);
    return layer;
}

extern "C" Kimg_PixelRect *TieBufferCreate(const char *stage, int32_t width, int32_t height, Kerr_ErrorReport **err)
{
    KERR_CLEAR(err);
    Kerr_ErrorReport *lerr = nullptr;
    Kimg_PixelRect *rect = kimg_PixelRectCreate(width, height, KPIX_U8, &lerr);
    if (lerr || !rect) {
        KERR_RAISE_AS(stage, err, 2, lerr, "kimg_PixelRectCreate failed");
        kimg_PixelRectDelete(rect, nullptr);
        return nullptr;
    }
    return rect;
}

extern "C" int32_t TieLevelRead(const char *stage, Kimg_Layer *layer, int32_t column, int32_t row, int32_t width,
                                int32_t height, Kimg_PixelRect *buffer, Kerr_ErrorReport **err)
{
    KERR_CLEAR(err);
    Kerr_ErrorReport *lerr = nullptr;
    kimg_LayerRead(layer, column, row, width, height, buffer, &lerr);
    if (lerr) {
        KERR_RAISE_AS(stage, err, 2, lerr, "kimg_LayerRead failed");
        return -1;
    }
    return 0;
}
