/*
 * The level layer of the matching stages: an image's layer opened at one
 * pyramid level for 8-bit grey reads, and the buffers the stages read it
 * into. Every failure is raised under the name of the stage that asked.
 *
 * The run's level store holds one level of every image of a run in memory,
 * read by the driver on its own thread in one pass per image; while it
 * holds an image's level, opening and reading that level touch neither the
 * image file nor any other host state, so stages on other threads may read
 * it at once. The store is written only between the driver's phases. It
 * finds each held level's exposed area as it reads the level, so that the
 * pairs an image takes part in share one search of its border. A level too
 * large to hold is read from the host layer by the stages on the driver's
 * thread alone: the store keeps each image's area there as its first
 * opening finds it.
 */
#include "blockkit/automatch/matching.h"
#include "blockkit/automatch/pairmatch.h"
#include "host/hostcore/kint.h"
#include "host/hostcore/kmsc.h"

#include <algorithm>
#include <cstring>

/* The level held for the images images[0 .. count - 1]: one 8-bit buffer
 * of each image's whole layer and its stored block height. */
static struct {
    const TieMatchImage *images;
    int32_t count;
    int16_t level;
    Kimg_PixelRect **pixels;
    int32_t *blockHeights;
} held = {nullptr, 0, -1, nullptr, nullptr};

/* The exposed areas of the level of images[0 .. count - 1], held or not:
 * areas[i] found when known[i] (0 when not searched yet, or when the search
 * found no room: the stages search it). */
static struct {
    const TieMatchImage *images;
    int32_t count;
    int16_t level;
    TiePixelArea *areas;
    uint8_t *known;
} exposed = {nullptr, 0, -1, nullptr, nullptr};

static void exposedRelease(void)
{
    kmsc_HeapFree(exposed.areas);
    kmsc_HeapFree(exposed.known);
    exposed = {nullptr, 0, -1, nullptr, nullptr};
}

/* Keeps the areas of a level; without room none are kept and the stages
 * search each opening. */
static void exposedKeep(const TieMatchImage *images, int32_t count, int16_t level)
{
    if (exposed.areas && exposed.images == images && exposed.count == count && exposed.level == level) return;
    exposedRelease();
    exposed.areas = (TiePixelArea *)kmsc_HeapMalloc(sizeof(TiePixelArea) * (size_t)count);
    exposed.known = (uint8_t *)kmsc_HeapMalloc((size_t)count);
    if (!exposed.areas || !exposed.known) {
        exposedRelease();
        return;
    }
    std::memset(exposed.known, 0, (size_t)count);
    exposed.images = images;
    exposed.count = count;
    exposed.level = level;
}

/* The exposed area of an image's level: the one kept, else, when `search`
 * is given (a level opened from its host layer, on the driver's thread
 * alone), searched there now and kept; null when the level's areas are not
 * kept or the search failed (the stage searches again and raises its own
 * report). */
static const TiePixelArea *exposedArea(const TieMatchImage *image, int16_t level, TieLevel *search)
{
    if (!exposed.areas || level != exposed.level || image < exposed.images ||
        image >= exposed.images + exposed.count)
        return nullptr;
    const size_t i = (size_t)(image - exposed.images);
    if (!exposed.known[i] && search) {
        Kerr_ErrorReport *lerr = nullptr;
        exposed.known[i] = TieExposedArea("TieLevelOpen", search, &exposed.areas[i], &lerr) == 0 && !lerr;
        kerr_DeleteErrorReportEx(&lerr);
    }
    return exposed.known[i] ? &exposed.areas[i] : nullptr;
}

/* The host layer of an image at a level, the run's stretch applied. */
static Kimg_Layer *hostLevelOpen(const char *stage, const TieMatchImage *image, const TieMatchParameters *settings,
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

/* The held buffer of the image's level; null when the store lacks it. */
static const Kimg_PixelRect *heldLevel(const TieMatchImage *image, int16_t level, int32_t *blockHeight)
{
    if (!held.pixels || level != held.level || image < held.images || image >= held.images + held.count) return nullptr;
    const size_t i = (size_t)(image - held.images);
    *blockHeight = held.blockHeights[i];
    return held.pixels[i];
}

extern "C" TieLevel *TieLevelOpen(const char *stage, const TieMatchImage *image, const TieMatchParameters *settings,
                                  int16_t level, Kerr_ErrorReport **err)
{
    KERR_CLEAR(err);
    Kerr_ErrorReport *lerr = nullptr;
    TieLevel *open = (TieLevel *)kmsc_HeapMalloc(sizeof(TieLevel));
    if (!open) {
        KERR_RAISE_AS(stage, err, 2, nullptr, "Not enough memory to open pyramid layer %s!",
                      image->FileName ? image->FileName : "");
        return nullptr;
    }
    std::memset(open, 0, sizeof(TieLevel));
    int32_t blockHeight = 0;
    const Kimg_PixelRect *pixels = heldLevel(image, level, &blockHeight);
    if (pixels) {
        open->width = pixels->width;
        open->height = pixels->height;
        open->blockHeight = blockHeight;
        open->pixels = pixels->data;
        open->exposed = exposedArea(image, level, nullptr);
        return open;
    }
    open->layer = hostLevelOpen(stage, image, settings, level, &lerr);
    if (lerr) {
        kmsc_HeapFree(open);
        if (err)
            *err = lerr;
        else
            kerr_DeleteErrorReportEx(&lerr);
        return nullptr;
    }
    open->width = open->layer->width;
    open->height = open->layer->height;
    open->blockHeight = open->layer->blockHeight;
    open->exposed = exposedArea(image, level, open);
    return open;
}

extern "C" void TieLevelClose(TieLevel *level)
{
    if (!level) return;
    kimg_LayerClose(level->layer, nullptr);
    kmsc_HeapFree(level);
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

/* The rectangle from a held level, the edge pixels repeated past the edge
 * as the host's layer read does. */
static void heldRead(const TieLevel *level, int32_t column, int32_t row, int32_t width, int32_t height,
                     Kimg_PixelRect *buffer)
{
    const int32_t W = level->width, H = level->height;
    /* the columns inside the layer, copied in one run per row */
    const int64_t c0 = std::max<int64_t>(column, 0), c1 = std::min<int64_t>((int64_t)column + width, W);
    for (int32_t y = 0; y < height; y++) {
        const int64_t r = std::min<int64_t>(std::max<int64_t>((int64_t)row + y, 0), H - 1);
        const uint8_t *source = level->pixels + (size_t)r * (size_t)W;
        uint8_t *target = buffer->data + (size_t)y * (size_t)buffer->width;
        if (c0 >= c1) {
            std::memset(target, source[column < 0 ? 0 : W - 1], (size_t)width);
            continue;
        }
        const int64_t before = c0 - column, inside = c1 - c0;
        std::memset(target, source[0], (size_t)before);
        std::memcpy(target + before, source + c0, (size_t)inside);
        std::memset(target + before + inside, source[W - 1], (size_t)(width - before - inside));
    }
}

extern "C" int32_t TieLevelRead(const char *stage, TieLevel *level, int32_t column, int32_t row, int32_t width,
                                int32_t height, Kimg_PixelRect *buffer, Kerr_ErrorReport **err)
{
    KERR_CLEAR(err);
    Kerr_ErrorReport *lerr = nullptr;
    if (level && level->pixels) {
        if (!buffer || buffer->pixelType != KPIX_U8 || width < 1 || height < 1 || buffer->width < width ||
            buffer->height < height) {
            KERR_RAISE_AS(stage, err, 2, nullptr, "kimg_LayerRead failed");
            return -1;
        }
        heldRead(level, column, row, width, height, buffer);
        return 0;
    }
    kimg_LayerRead(level ? level->layer : nullptr, column, row, width, height, buffer, &lerr);
    if (lerr) {
        KERR_RAISE_AS(stage, err, 2, lerr, "kimg_LayerRead failed");
        return -1;
    }
    return 0;
}

/* Empties the held level (the areas of a level not held stay). */
static void heldRelease(void)
{
    for (int32_t i = 0; held.pixels && i < held.count; i++) kimg_PixelRectDelete(held.pixels[i], nullptr);
    kmsc_HeapFree(held.pixels);
    kmsc_HeapFree(held.blockHeights);
    held = {nullptr, 0, -1, nullptr, nullptr};
}

extern "C" void TieLevelsRelease(void)
{
    heldRelease();
    exposedRelease();
}

/* The exposed area of held image i not known yet, searched in its held
 * pixels; a search that finds no room leaves it unknown (the stages search
 * again and raise their own report). */
static void heldExposedFind(int32_t i)
{
    if (!exposed.areas || exposed.known[i]) return;
    Kerr_ErrorReport *lerr = nullptr;
    const Kimg_PixelRect *pixels = held.pixels[i];
    TieLevel level = {pixels->width, pixels->height, held.blockHeights[i], pixels->data, nullptr, nullptr};
    exposed.known[i] = TieExposedArea("TieLevelsHold", &level, &exposed.areas[i], &lerr) == 0 && !lerr;
    kerr_DeleteErrorReportEx(&lerr);
}

extern "C" int32_t TieLevelsHold(const TieMatchImage *images, const TieMatchParameters *settings, int32_t count,
                                 int16_t level, int64_t limit)
{
    Kerr_ErrorReport *lerr = nullptr;
    int64_t bytes = 0;
    if (held.pixels && held.images == images && held.count == count && held.level == level) return 1;
    heldRelease();
    if (!images || count < 1) {
        exposedRelease();
        return 0;
    }
    held.pixels = (Kimg_PixelRect **)kmsc_HeapMalloc(sizeof(Kimg_PixelRect *) * (size_t)count);
    held.blockHeights = (int32_t *)kmsc_HeapMalloc(sizeof(int32_t) * (size_t)count);
    if (!held.pixels || !held.blockHeights) {
        heldRelease();
        exposedKeep(images, count, level);
        return 0;
    }
    std::memset(held.pixels, 0, sizeof(Kimg_PixelRect *) * (size_t)count);
    held.images = images;
    held.count = count;
    held.level = level;
    for (int32_t i = 0; i < count; i++) {
        Kimg_Layer *layer = hostLevelOpen("TieLevelsHold", &images[i], settings, level, &lerr);
        if (!lerr && layer->width > 0 && layer->height > 0) bytes += (int64_t)layer->width * layer->height;
        if (!lerr && (layer->width < 1 || layer->height < 1 || bytes > limit)) {
            kimg_LayerClose(layer, nullptr);
            layer = nullptr;
        }
        if (!lerr && layer) {
            held.pixels[i] = TieBufferCreate("TieLevelsHold", layer->width, layer->height, &lerr);
            held.blockHeights[i] = layer->blockHeight;
            if (!lerr) kimg_LayerRead(layer, 0, 0, layer->width, layer->height, held.pixels[i], &lerr);
        }
        kimg_LayerClose(layer, nullptr);
        if (lerr || !layer) {
            /* the stages read the host layers and raise their own reports */
            kerr_DeleteErrorReportEx(&lerr);
            heldRelease();
            exposedKeep(images, count, level);
            return 0;
        }
    }
    exposedKeep(images, count, level);
    for (int32_t i = 0; i < count; i++) heldExposedFind(i);
    return 1;
}
