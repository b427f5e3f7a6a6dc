/*
 * Reduced-resolution (pyramid) levels of a layer. Level l+1 has the size of
 * level l halved rounding up; its pixel c is centred on the corner shared by
 * pixels 2c and 2c+1 of level l (so coordinates halve exactly) and holds the
 * mean of the level-l pixels it covers. Where 2c+1 lies past the edge, the
 * edge pixel is counted twice, which gives the same mean. Integer types round
 * the mean half away from zero; float and complex types keep it exactly (to
 * their precision), complex parts separately.
 *
 * Each level is one write batch, recorded in the layer's level count when it
 * commits; a cancel or failure rolls back only the level in hand. Owns no
 * records.
 */
#include "host/hostcore/kimg.h"
#include "host/hostcore/kimg_internal.h"
#include "host/hostcore/kmet.h"

#include <cstring>
#include <vector>

/* Means of 2 x 2 groups: `in` holds 2*outHeight rows of 2*outWidth pixels. */
template <typename T, typename Acc>
static void reduceInteger(const uint8_t *in, uint8_t *out, int32_t outWidth, int32_t outHeight)
{
    const T *src = (const T *)in;
    T *dst = (T *)out;
    const size_t inWidth = (size_t)outWidth * 2;
    for (int32_t y = 0; y < outHeight; y++) {
        const T *a = src + (size_t)(2 * y) * inWidth, *b = a + inWidth;
        T *o = dst + (size_t)y * (size_t)outWidth;
        for (int32_t x = 0; x < outWidth; x++) {
            Acc s = (Acc)a[2 * x] + (Acc)a[2 * x + 1] + (Acc)b[2 * x] + (Acc)b[2 * x + 1];
            o[x] = (T)(s >= 0 ? (s + 2) / 4 : -((-s + 2) / 4));
        }
    }
}

template <typename T>
static void reduceFloat(const uint8_t *in, uint8_t *out, int32_t outWidth, int32_t outHeight, int32_t parts)
{
    const T *src = (const T *)in;
    T *dst = (T *)out;
    const size_t inWidth = (size_t)outWidth * 2 * (size_t)parts;
    for (int32_t y = 0; y < outHeight; y++) {
        const T *a = src + (size_t)(2 * y) * inWidth, *b = a + inWidth;
        T *o = dst + (size_t)y * (size_t)outWidth * (size_t)parts;
        for (int32_t x = 0; x < outWidth; x++)
            for (int32_t p = 0; p < parts; p++) {
                size_t i = (size_t)(2 * x) * (size_t)parts + (size_t)p, j = i + (size_t)parts;
                o[(size_t)x * (size_t)parts + (size_t)p] = (T)(((double)a[i] + a[j] + b[i] + b[j]) * 0.25);
            }
    }
}

static void reduceBlock(int32_t type, const uint8_t *in, uint8_t *out, int32_t w, int32_t h)
{
    switch (type) {
    case KPIX_U1: case KPIX_U2: case KPIX_U4: case KPIX_U8: reduceInteger<uint8_t, int32_t>(in, out, w, h); break;
    case KPIX_S8: reduceInteger<int8_t, int32_t>(in, out, w, h); break;
    case KPIX_U16: reduceInteger<uint16_t, int32_t>(in, out, w, h); break;
    case KPIX_S16: reduceInteger<int16_t, int32_t>(in, out, w, h); break;
    case KPIX_U32: reduceInteger<uint32_t, int64_t>(in, out, w, h); break;
    case KPIX_S32: reduceInteger<int32_t, int64_t>(in, out, w, h); break;
    case KPIX_F32: reduceFloat<float>(in, out, w, h, 1); break;
    case KPIX_F64: reduceFloat<double>(in, out, w, h, 1); break;
    case KPIX_C64: reduceFloat<float>(in, out, w, h, 2); break;
    case KPIX_C128: reduceFloat<double>(in, out, w, h, 2); break;
    default: break;
    }
}

extern "C" void kimg_LayerComputeReducedLayers(Kimg_Layer *layer, Kmet_MeterInfo *meter, double percentFrom,
                                               double percentTo, Kerr_ErrorReport **err)
{
    KERR_CLEAR(err);
    Kerr_ErrorReport *local = nullptr;
    if (!layer || !layer->state || !layer->state->store) {
        KERR_RAISE(err, 2, nullptr, "No open layer");
        return;
    }
    Kimg_LayerState *s = layer->state;
    Kimg_StoreLayer *st = &s->stored;
    if (layer->level != 0) {
        KERR_RAISE(err, 2, nullptr, "Layer %s is itself a reduced layer", layer->name);
        return;
    }
    s->reducePending = 0;
    const int32_t needed = kimg_SSLevelCount(st->width, st->height);
    if (st->levels >= needed) return;
    const int32_t type = st->pixelType, esize = kgda_PixelTypeSize(type);
    const int32_t bh = st->blockHeight;
    /* Progress counts output pixels over all missing levels. */
    double total = 0.0, done = 0.0;
    for (int32_t l = st->levels + 1; l <= needed; l++) {
        int32_t w, h;
        kimg_LevelSize(st->width, st->height, l, &w, &h);
        total += (double)w * h;
    }
    for (int32_t l = st->levels; l < needed; l++) {
        int32_t outW, outH;
        kimg_LevelSize(st->width, st->height, l + 1, &outW, &outH);
        Kimg_PixelRect in = {2 * outW, 2 * bh, type, esize, nullptr};
        Kimg_PixelRect out = {outW, bh, type, esize, nullptr};
        std::vector<uint8_t> inData((size_t)in.width * (size_t)in.height * (size_t)esize);
        std::vector<uint8_t> outData((size_t)out.width * (size_t)out.height * (size_t)esize);
        in.data = inData.data();
        out.data = outData.data();
        kimg_StoreBatchBegin(s->store, &local);
        if (local) {
            KERR_RAISE(err, 2, local, "Cannot store reduced layers of %s", layer->name);
            return;
        }
        for (int32_t row = 0; row < outH; row += bh) {
            const int32_t rows = outH - row < bh ? outH - row : bh;
            kimg_ReadRectAtLevel(layer, l, 0, 2 * row, in.width, 2 * rows, &in, 0, &local);
            if (local) break;
            reduceBlock(type, in.data, out.data, outW, rows);
            kimg_WriteRectAtLevel(layer, l + 1, 0, row, outW, rows, &out, &local);
            if (local) break;
            done += (double)outW * rows;
            if (meter) {
                kmet_MeterInfoPrint(meter, percentFrom + (percentTo - percentFrom) * done / total, &local);
                kerr_DeleteErrorReportEx(&local);
                int32_t cancelled = kmet_MeterCancelQuery(meter, &local);
                kerr_DeleteErrorReportEx(&local);
                if (cancelled) {
                    kimg_StoreBatchRollback(s->store);
                    KERR_RAISE(err, 2, nullptr, "Computing the reduced layers of %s was cancelled", layer->name);
                    return;
                }
            }
        }
        if (!local) kimg_StoreLayerSetLevels(s->store, st->id, l + 1, &local);
        if (!local) kimg_StoreBatchCommit(s->store, &local);
        if (local) {
            kimg_StoreBatchRollback(s->store);
            KERR_RAISE(err, 2, local, "Cannot compute reduced level %d of %s", (int)(l + 1), layer->name);
            return;
        }
        st->levels = l + 1;
    }
}
