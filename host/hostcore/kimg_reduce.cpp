/*
 * Reduced-resolution (pyramid) levels of a layer. Level l+1 has the size of
 * level l halved rounding up; its pixel c is centred on the corner shared by
 * pixels 2c and 2c+1 of level l (so coordinates halve exactly) and holds the
 * mean of the level-l pixels it covers. Where 2c+1 lies past the edge, the
 * edge pixel is counted twice, which gives the same mean. Integer types round
 * the mean half away from zero; float and complex types keep it exactly (to
 * their precision), complex parts separately.
 *
 * All the levels of one call are one write batch (one commit, so that the
 * file is synced once rather than once a level); each finished level is
 * recorded in the layer's level count inside it. A cancel removes the
 * blocks of the level in hand and commits the finished levels; a failure
 * discards the batch, the levels of this call with it (they are computed
 * again next time). Owns no records.
 *
 * Each level after the first is computed from the one before as it was
 * computed, kept in memory when it is small enough, instead of reading it
 * back from the file it has just been written to. The buffers are made once
 * a call. After each band of blocks the store is asked to start writing the
 * file's new pages to disk, so that the commit's sync overlaps the
 * computation.
 *
 * Two by two levels of pixels of whole bytes in blocks of even sides are
 * made block by block: each output block takes one quadrant from each of
 * the four blocks of the level before it covers, read straight from the
 * store's block reads (or from the kept level, held as blocks), and is
 * written as it lies. Other layers go through rectangles: tiles of the level
 * before read with edge replication, reduced, and written (a tile as wide
 * as the level made straight into the kept copy). Both give the same bytes.
 *
 * Four by four reduction (layer option 33 set 0): the levels and their sizes
 * are the same, but every even level (factors 4, 16, ...) is computed from
 * the level two finer, read back from the file: its pixel c holds the mean of
 * the pixels 4c .. 4c+3 of that level in each direction that exist (past an
 * edge only those inside count), rounded as above once. Odd levels are the
 * two by two means of the level before. So a factor-4 level is the exact
 * mean of each 4 x 4 block of the layer, without the twice-rounded mean of
 * two two by two steps.
 *
 * kimg_LayerComputeReducedLayers checks the layer, counts the pixels of the
 * missing levels, begins the batch, and for each missing level makes it by
 * blocks or by tiles, records it and keeps it for the next; it then commits.
 * A failure at any stage rolls the batch back.
 */
#include "host/hostcore/kimg.h"
#include "host/hostcore/kimg_internal.h"
#include "host/hostcore/kmet.h"

#include <cstring>
#include <memory>
#include <new>
#include <type_traits>

/* The two by two means vectorise only with the vectoriser's full cost
 * model, which -O2 does not use. */
#if defined(__GNUC__) && !defined(__clang__)
#pragma GCC optimize("tree-vectorize", "vect-cost-model=dynamic")
#endif

#if defined(__x86_64__) && defined(__GNUC__)
#include <immintrin.h>

/* The first outputs of a row of unsigned 8-bit means, 32 at a time, where
 * the processor has 256-bit integer vectors: pairs summed in 16 bits, the
 * two rows added, rounded as the loop below rounds. Returns the outputs
 * made (a multiple of 32). */
__attribute__((target("avx2"))) static int32_t meansU8Wide(const uint8_t *a, const uint8_t *b, uint8_t *o,
                                                            int32_t outWidth)
{
    const __m256i ones = _mm256_set1_epi8(1), two = _mm256_set1_epi16(2);
    int32_t x = 0;
    for (; x + 32 <= outWidth; x += 32) {
        const uint8_t *pa = a + 2 * (size_t)x, *pb = b + 2 * (size_t)x;
        __m256i lo = _mm256_add_epi16(_mm256_maddubs_epi16(_mm256_loadu_si256((const __m256i *)pa), ones),
                                      _mm256_maddubs_epi16(_mm256_loadu_si256((const __m256i *)pb), ones));
        __m256i hi = _mm256_add_epi16(_mm256_maddubs_epi16(_mm256_loadu_si256((const __m256i *)(pa + 32)), ones),
                                      _mm256_maddubs_epi16(_mm256_loadu_si256((const __m256i *)(pb + 32)), ones));
        lo = _mm256_srli_epi16(_mm256_add_epi16(lo, two), 2);
        hi = _mm256_srli_epi16(_mm256_add_epi16(hi, two), 2);
        /* the pack interleaves the 128-bit halves: put them back in order */
        __m256i packed = _mm256_permute4x64_epi64(_mm256_packus_epi16(lo, hi), 0xD8);
        _mm256_storeu_si256((__m256i *)(o + x), packed);
    }
    return x;
}

static int32_t meansU8(const uint8_t *a, const uint8_t *b, uint8_t *o, int32_t outWidth)
{
    static const bool wide = __builtin_cpu_supports("avx2");
    return wide ? meansU8Wide(a, b, o, outWidth) : 0;
}
#else
static int32_t meansU8(const uint8_t *, const uint8_t *, uint8_t *, int32_t)
{
    return 0;
}
#endif

/* Means of 2 x 2 groups: `in` holds 2*outHeight rows of 2*outWidth pixels
 * at a stride of inStride pixels; `out` rows are outStride pixels apart. */
template <typename T, typename Acc>
static void reduceInteger(const uint8_t *in, uint8_t *out, int32_t outWidth, int32_t outHeight, size_t inStride,
                          size_t outStride)
{
    const T *src = (const T *)in;
    T *dst = (T *)out;
    for (int32_t y = 0; y < outHeight; y++) {
        const T *a = src + (size_t)(2 * y) * inStride, *b = a + inStride;
        T *o = dst + (size_t)y * outStride;
        if (std::is_unsigned<T>::value) {
            /* a sum of unsigned pixels is never negative: a loop the
             * compiler vectorises */
            int32_t x = 0;
            if (std::is_same<T, uint8_t>::value) x = meansU8((const uint8_t *)a, (const uint8_t *)b, (uint8_t *)o, outWidth);
            for (; x < outWidth; x++) {
                Acc s = (Acc)a[2 * x] + (Acc)a[2 * x + 1] + (Acc)b[2 * x] + (Acc)b[2 * x + 1];
                o[x] = (T)((s + 2) >> 2);
            }
            continue;
        }
        for (int32_t x = 0; x < outWidth; x++) {
            Acc s = (Acc)a[2 * x] + (Acc)a[2 * x + 1] + (Acc)b[2 * x] + (Acc)b[2 * x + 1];
            o[x] = (T)(s >= 0 ? (s + 2) / 4 : -((-s + 2) / 4));
        }
    }
}

template <typename T>
static void reduceFloat(const uint8_t *in, uint8_t *out, int32_t outWidth, int32_t outHeight, int32_t parts,
                        size_t inStride, size_t outStride)
{
    const T *src = (const T *)in;
    T *dst = (T *)out;
    for (int32_t y = 0; y < outHeight; y++) {
        const T *a = src + (size_t)(2 * y) * inStride * (size_t)parts, *b = a + inStride * (size_t)parts;
        T *o = dst + (size_t)y * outStride * (size_t)parts;
        for (int32_t x = 0; x < outWidth; x++)
            for (int32_t p = 0; p < parts; p++) {
                size_t i = (size_t)(2 * x) * (size_t)parts + (size_t)p, j = i + (size_t)parts;
                o[(size_t)x * (size_t)parts + (size_t)p] = (T)(((double)a[i] + a[j] + b[i] + b[j]) * 0.25);
            }
    }
}

/* Means of 4 x 4 groups of the pixels that exist: `in` holds 4*outHeight
 * rows of 4*outWidth elements (parts per pixel) whose first `validWidth`
 * columns and `validHeight` rows lie inside the level they were read from. */
template <typename T>
static void reduce4x4(const uint8_t *in, uint8_t *out, int32_t outWidth, int32_t outHeight, int32_t parts,
                      size_t inStride, size_t outStride, int32_t validWidth, int32_t validHeight)
{
    const T *src = (const T *)in;
    T *dst = (T *)out;
    for (int32_t y = 0; y < outHeight; y++)
        for (int32_t x = 0; x < outWidth; x++)
            for (int32_t p = 0; p < parts; p++) {
                double fsum = 0.0;
                int64_t isum = 0;
                int64_t n = 0;
                for (int32_t dy = 0; dy < 4 && 4 * y + dy < validHeight; dy++)
                    for (int32_t dx = 0; dx < 4 && 4 * x + dx < validWidth; dx++) {
                        T v = src[((size_t)(4 * y + dy) * inStride + (size_t)(4 * x + dx)) * (size_t)parts +
                                  (size_t)p];
                        if (std::is_integral<T>::value) isum += (int64_t)v;
                        else fsum += (double)v;
                        n++;
                    }
                T *o = dst + ((size_t)y * outStride + (size_t)x) * (size_t)parts + (size_t)p;
                if (n == 0) *o = (T)0;
                else if (std::is_integral<T>::value)
                    *o = (T)(isum >= 0 ? (2 * isum + n) / (2 * n) : -((-2 * isum + n) / (2 * n)));
                else *o = (T)(fsum / (double)n);
            }
}

static void reduceBlock4x4(int32_t type, const uint8_t *in, uint8_t *out, int32_t w, int32_t h, size_t is,
                           size_t os, int32_t vw, int32_t vh)
{
    switch (type) {
    case KPIX_U1: case KPIX_U2: case KPIX_U4: case KPIX_U8: reduce4x4<uint8_t>(in, out, w, h, 1, is, os, vw, vh); break;
    case KPIX_S8: reduce4x4<int8_t>(in, out, w, h, 1, is, os, vw, vh); break;
    case KPIX_U16: reduce4x4<uint16_t>(in, out, w, h, 1, is, os, vw, vh); break;
    case KPIX_S16: reduce4x4<int16_t>(in, out, w, h, 1, is, os, vw, vh); break;
    case KPIX_U32: reduce4x4<uint32_t>(in, out, w, h, 1, is, os, vw, vh); break;
    case KPIX_S32: reduce4x4<int32_t>(in, out, w, h, 1, is, os, vw, vh); break;
    case KPIX_F32: reduce4x4<float>(in, out, w, h, 1, is, os, vw, vh); break;
    case KPIX_F64: reduce4x4<double>(in, out, w, h, 1, is, os, vw, vh); break;
    case KPIX_C64: reduce4x4<float>(in, out, w, h, 2, is, os, vw, vh); break;
    case KPIX_C128: reduce4x4<double>(in, out, w, h, 2, is, os, vw, vh); break;
    default: break;
    }
}

static void reduceBlock(int32_t type, const uint8_t *in, uint8_t *out, int32_t w, int32_t h, size_t is, size_t os)
{
    switch (type) {
    case KPIX_U1: case KPIX_U2: case KPIX_U4: case KPIX_U8: reduceInteger<uint8_t, int32_t>(in, out, w, h, is, os); break;
    case KPIX_S8: reduceInteger<int8_t, int32_t>(in, out, w, h, is, os); break;
    case KPIX_U16: reduceInteger<uint16_t, int32_t>(in, out, w, h, is, os); break;
    case KPIX_S16: reduceInteger<int16_t, int32_t>(in, out, w, h, is, os); break;
    case KPIX_U32: reduceInteger<uint32_t, int64_t>(in, out, w, h, is, os); break;
    case KPIX_S32: reduceInteger<int32_t, int64_t>(in, out, w, h, is, os); break;
    case KPIX_F32: reduceFloat<float>(in, out, w, h, 1, is, os); break;
    case KPIX_F64: reduceFloat<double>(in, out, w, h, 1, is, os); break;
    case KPIX_C64: reduceFloat<float>(in, out, w, h, 2, is, os); break;
    case KPIX_C128: reduceFloat<double>(in, out, w, h, 2, is, os); break;
    default: break;
    }
}

/* Largest level kept in memory for computing the next one from it. */
static const size_t kKeptLevelBytes = (size_t)64 << 20;

/* Working storage of one call, made once and reused from level to level
 * (levels only shrink), left uninitialised: every byte is written before it
 * is read, and zeroing or faulting in fresh pages level after level cost
 * more than the means themselves. */
typedef struct Buffer {
    std::unique_ptr<uint8_t[]> data;
    size_t bytes;
} Buffer;

/* 0 when out of memory. */
static int bufferReserve(Buffer *b, size_t bytes)
{
    if (bytes <= b->bytes) return 1;
    b->data.reset(new (std::nothrow) uint8_t[bytes]);
    b->bytes = b->data ? bytes : 0;
    return b->data != nullptr;
}

/* The rectangle of 2*width x 2*height pixels at (column, row) of a level of
 * levelWidth x levelHeight pixels held in memory, the edge pixels repeated
 * past its edges as a read of the level from the file gives them. */
static void keptLevelRead(const uint8_t *level, int32_t levelWidth, int32_t levelHeight, int32_t esize,
                          int32_t column, int32_t row, int32_t width, int32_t height, Kimg_PixelRect *rect)
{
    const size_t e = (size_t)esize;
    for (int32_t y = 0; y < height; y++) {
        const int32_t from = row + y < levelHeight ? row + y : levelHeight - 1;
        const uint8_t *src = level + (size_t)from * (size_t)levelWidth * e;
        uint8_t *dst = rect->data + (size_t)y * (size_t)rect->width * e;
        const int32_t inside = column + width <= levelWidth ? width : levelWidth - column;
        memcpy(dst, src + (size_t)column * e, (size_t)inside * e);
        for (int32_t x = inside; x < width; x++) memcpy(dst + (size_t)x * e, src + (size_t)(levelWidth - 1) * e, e);
    }
}

/* Whether the levels of a layer are made block by block: two by two means
 * of pixels of whole bytes in blocks of even sides, so that every block of
 * a level is the means of the four blocks of the level before that it
 * covers, each making one quadrant of it. */
static int32_t blockwise(const Kimg_LayerState *s, const Kimg_StoreLayer *st)
{
    return s->reduce2x2 && kgda_PixelTypeSize(st->pixelType) * 8 == kimg_PixelTypeBits(st->pixelType) &&
           st->blockWidth % 2 == 0 && st->blockHeight % 2 == 0;
}

/* One quadrant of an output block (bw/2 x bh/2 pixels at `out`, rows bw
 * pixels apart) from the whole input block `in` (bw x bh pixels, null for
 * one that reads as zeros) whose upper-left pixel is (x0, y0) of its level
 * of width x height pixels. The quadrant's upper-left pixel is (x0/2, y0/2)
 * of the output level. Past an odd edge the edge pixel counts twice, as a
 * read with edge replication gives it; output pixels past the output
 * level's edges are zeros, as in every block written whole. */
static void reduceQuadrant(int32_t type, int32_t esize, const uint8_t *in, int32_t bw, int32_t bh, int32_t x0,
                           int32_t y0, int32_t width, int32_t height, uint8_t *out)
{
    const size_t e = (size_t)esize, stride = (size_t)bw * e;
    const int32_t qw = bw / 2, qh = bh / 2;
    /* the quadrant's pixels inside the output level */
    const int32_t outW = (width + 1) / 2, outH = (height + 1) / 2;
    const int32_t insideW = outW - x0 / 2 < 0 ? 0 : outW - x0 / 2 < qw ? outW - x0 / 2 : qw;
    const int32_t insideH = outH - y0 / 2 < 0 ? 0 : outH - y0 / 2 < qh ? outH - y0 / 2 : qh;
    if (!in || insideW == 0 || insideH == 0) {
        for (int32_t y = 0; y < qh; y++) memset(out + (size_t)y * stride, 0, (size_t)qw * e);
        return;
    }
    reduceBlock(type, in, out, insideW, insideH, (size_t)bw, (size_t)bw);
    /* edge pixels counted twice: a pixel past the edge is a stored zero */
    uint8_t group[4 * 16];
    if (width % 2 == 1 && width - 1 - x0 < bw) {
        const int32_t c = width - 1 - x0, o = (width - 1) / 2 - x0 / 2;
        for (int32_t y = 0; y < insideH; y++) {
            const int32_t ra = 2 * y, rb = y0 + 2 * y + 1 < height ? 2 * y + 1 : 2 * y;
            memcpy(group, in + (size_t)ra * stride + (size_t)c * e, e);
            memcpy(group + e, group, e);
            memcpy(group + 2 * e, in + (size_t)rb * stride + (size_t)c * e, e);
            memcpy(group + 3 * e, group + 2 * e, e);
            reduceBlock(type, group, out + (size_t)y * stride + (size_t)o * e, 1, 1, 2, 1);
        }
    }
    if (height % 2 == 1 && height - 1 - y0 < bh) {
        const int32_t r = height - 1 - y0, o = (height - 1) / 2 - y0 / 2;
        const uint8_t *row = in + (size_t)r * stride;
        for (int32_t x = 0; x < insideW; x++) {
            const int32_t ca = 2 * x, cb = x0 + 2 * x + 1 < width ? 2 * x + 1 : 2 * x;
            memcpy(group, row + (size_t)ca * e, e);
            memcpy(group + e, row + (size_t)cb * e, e);
            memcpy(group + 2 * e, group, 2 * e);
            reduceBlock(type, group, out + (size_t)o * stride + (size_t)x * e, 1, 1, 2, 1);
        }
    }
    for (int32_t y = 0; y < qh; y++) {
        uint8_t *o = out + (size_t)y * stride;
        if (y >= insideH) memset(o, 0, (size_t)qw * e);
        else if (insideW < qw) memset(o + (size_t)insideW * e, 0, (size_t)(qw - insideW) * e);
    }
}

/* One call's work: the layer and its stored levels, the meter's span and
 * progress in output pixels over all missing levels, and the buffers. The
 * level the next one is computed from, when it is in memory, and the one
 * being made (row by row, or block by block when made by blocks); tiles in
 * and out. */
namespace {
struct ReduceRun {
    Kimg_Layer *layer;
    Kimg_LayerState *s;
    Kimg_StoreLayer *st;
    Kimg_Store *store;
    Kmet_MeterInfo *meter;
    double percentFrom, percentTo, total, done;
    int32_t firstLevel, needed, type, esize, bw, bh;
    size_t blockBytes;
    Buffer levelBuffers[2], inData, outData;
    Buffer *kept, *making;
    int32_t keptWidth, keptHeight;
};

/* The level l + 1 in hand: the level it is computed from (l, or l - 1 for
 * a four by four level) and the sizes of both. */
struct LevelStep {
    int32_t l, from, k, outW, outH, fromW, fromH;
    bool four;
};
} // namespace

static const char *const kReduceFunction = "kimg_LayerComputeReducedLayers";

/* A failed call takes the levels of this call with it. */
static void reduceRollBack(ReduceRun &run)
{
    kimg_StoreBatchRollback(run.store);
    run.st->levels = run.s->stored.levels = run.firstLevel;
}

/* Output pixels of every missing level, which the progress counts. */
static double missingPixels(const Kimg_StoreLayer *st, int32_t needed)
{
    double total = 0.0;
    for (int32_t l = st->levels + 1; l <= needed; l++) {
        int32_t w, h;
        kimg_LevelSize(st->width, st->height, l, &w, &h);
        total += (double)w * h;
    }
    return total;
}

/* Ends a band of output rows of level l + 1 (`pixels` of them): its pages
 * may go to disk, the meter moves, and a cancel keeps the finished levels.
 * True when the call ends (the report raised). */
static bool bandFinished(ReduceRun &run, int32_t l, double pixels, Kerr_ErrorReport **err)
{
    Kerr_ErrorReport *local = nullptr;
    kimg_StoreWriteBackStart(run.store);
    run.done += pixels;
    if (!run.meter) return false;
    kmet_MeterInfoPrint(run.meter, run.percentFrom + (run.percentTo - run.percentFrom) * run.done / run.total, &local);
    kerr_DeleteErrorReportEx(&local);
    int32_t cancelled = kmet_MeterCancelQuery(run.meter, &local);
    kerr_DeleteErrorReportEx(&local);
    if (!cancelled) return false;
    /* the finished levels stay, the one in hand goes */
    kimg_StoreLevelsDelete(run.store, run.st->id, l + 1, &local);
    if (!local) kimg_StoreBatchCommit(run.store, &local);
    if (local) {
        reduceRollBack(run);
        KERR_RAISE_AS(kReduceFunction, err, 2, local, "Computing the reduced layers of %s was cancelled",
                      run.layer->name);
        return true;
    }
    KERR_RAISE_AS(kReduceFunction, err, 2, nullptr, "Computing the reduced layers of %s was cancelled",
                  run.layer->name);
    return true;
}

/* The level l + 1 made by blocks. Each block of the level is made in place,
 * a quadrant from each of the four blocks it covers as the store hands them
 * out (or as kept), and written from there: no rectangle is gathered or
 * packed on the way. A level not kept is made one block at a time, so that
 * wide layers need no full-width buffers. True when the call ends (the
 * report raised); a failed store call leaves its report in `local`. */
static bool levelByBlocks(ReduceRun &run, const LevelStep &step, bool *keep, Kerr_ErrorReport **local,
                          Kerr_ErrorReport **err)
{
    const int32_t bw = run.bw, bh = run.bh;
    const int32_t columns = (step.outW + bw - 1) / bw, rowsOfBlocks = (step.outH + bh - 1) / bh;
    const int32_t fromColumns = (step.fromW + bw - 1) / bw, fromRows = (step.fromH + bh - 1) / bh;
    const size_t levelBytes = (size_t)columns * (size_t)rowsOfBlocks * run.blockBytes;
    *keep = step.l + 1 < run.needed && levelBytes <= kKeptLevelBytes;
    if (!bufferReserve(*keep ? run.making : &run.outData, *keep ? levelBytes : run.blockBytes)) {
        reduceRollBack(run);
        KERR_RAISE_AS(kReduceFunction, err, 2, nullptr, "Out of memory reducing %s", run.layer->name);
        return true;
    }
    Kimg_StoreLayer *fromStored = nullptr;
    Kimg_Store *fromStore = kimg_LevelStore(run.s, step.from, &fromStored);
    for (int32_t R = 0; R < rowsOfBlocks && !*local; R++) {
        for (int32_t C = 0; C < columns && !*local; C++) {
            uint8_t *block = *keep ? run.making->data.get() + ((size_t)R * (size_t)columns + (size_t)C) * run.blockBytes
                                   : run.outData.data.get();
            for (int32_t q = 0; q < 4 && !*local; q++) {
                const int32_t br = 2 * R + q / 2, bc = 2 * C + q % 2;
                const uint8_t *in = nullptr;
                if (br < fromRows && bc < fromColumns) {
                    if (run.kept)
                        in = run.kept->data.get() + ((size_t)br * (size_t)fromColumns + (size_t)bc) * run.blockBytes;
                    else
                        kimg_StoreBlockView(fromStore, fromStored, step.from, br, bc, &in, local);
                }
                uint8_t *quadrant = block + ((size_t)(q / 2) * (size_t)(bh / 2) * (size_t)bw +
                                             (size_t)(q % 2) * (size_t)(bw / 2)) * (size_t)run.esize;
                if (!*local)
                    reduceQuadrant(run.type, run.esize, in, bw, bh, bc * bw, br * bh, step.fromW, step.fromH,
                                   quadrant);
            }
            kimg_StoreBlockRelease(fromStore);
            if (!*local) kimg_StoreBlockWrite(run.store, run.st, step.l + 1, R, C, block, local);
        }
        if (*local) break;
        if (bandFinished(run, step.l, (double)step.outW * (step.outH - R * bh < bh ? step.outH - R * bh : bh), err))
            return true;
    }
    return false;
}

/* The level l + 1 made by rectangles: output tiles one block row high,
 * whole blocks wide, at most about 4 Mi input pixels over 4 (2 x 2) or 16
 * (4 x 4), so that wide layers need no full-width buffers. Returns as
 * levelByBlocks does. */
static bool levelByTiles(ReduceRun &run, const LevelStep &step, bool *keep, Kerr_ErrorReport **local,
                         Kerr_ErrorReport **err)
{
    const int32_t bw = run.bw, bh = run.bh, esize = run.esize, k = step.k;
    const int32_t outW = step.outW, outH = step.outH;
    int64_t tileBlocks = (1 << 22) / ((int64_t)bw * bh) / (step.four ? 4 : 1);
    int64_t tileWide = (tileBlocks < 1 ? 1 : tileBlocks) * bw;
    const int32_t tileWidth = (int32_t)(tileWide < outW ? tileWide : outW);
    const int32_t tileRows = bh < outH ? bh : outH;
    Kimg_PixelRect in = {k * tileWidth, k * tileRows, run.type, esize, nullptr};
    Kimg_PixelRect out = {tileWidth, tileRows, run.type, esize, nullptr};
    const size_t outBytes = (size_t)outW * (size_t)outH * (size_t)esize;
    /* in four by four mode the levels are read back from the file */
    *keep = run.s->reduce2x2 && step.l + 1 < run.needed && outBytes <= kKeptLevelBytes;
    /* a tile as wide as the level is made in place in the kept level */
    const bool inPlace = *keep && tileWidth == outW;
    if (!bufferReserve(&run.inData, (size_t)in.width * (size_t)in.height * (size_t)esize) ||
        (!inPlace && !bufferReserve(&run.outData, (size_t)out.width * (size_t)out.height * (size_t)esize)) ||
        (*keep && !bufferReserve(run.making, outBytes))) {
        reduceRollBack(run);
        KERR_RAISE_AS(kReduceFunction, err, 2, nullptr, "Out of memory reducing %s", run.layer->name);
        return true;
    }
    in.data = run.inData.data.get();
    out.data = run.outData.data.get();
    for (int32_t row = 0; row < outH && !*local; row += bh) {
        const int32_t rows = outH - row < bh ? outH - row : bh;
        if (inPlace) out.data = run.making->data.get() + (size_t)row * (size_t)outW * (size_t)esize;
        for (int32_t x0 = 0; x0 < outW && !*local; x0 += tileWidth) {
            const int32_t w = outW - x0 < tileWidth ? outW - x0 : tileWidth;
            if (run.kept)
                keptLevelRead(run.kept->data.get(), run.keptWidth, run.keptHeight, esize, 2 * x0, 2 * row, 2 * w,
                              2 * rows, &in);
            else
                kimg_ReadRectAtLevel(run.layer, step.from, k * x0, k * row, k * w, k * rows, &in, 0, local);
            if (*local) break;
            if (step.four)
                reduceBlock4x4(run.type, in.data, out.data, w, rows, in.width, out.width, step.fromW - 4 * x0,
                               step.fromH - 4 * row);
            else
                reduceBlock(run.type, in.data, out.data, w, rows, in.width, out.width);
            kimg_WriteRectAtLevel(run.layer, step.l + 1, x0, row, w, rows, &out, local);
            if (*keep && !inPlace)
                for (int32_t y = 0; y < rows; y++)
                    memcpy(run.making->data.get() + ((size_t)(row + y) * (size_t)outW + (size_t)x0) * (size_t)esize,
                           out.data + (size_t)y * (size_t)out.width * (size_t)esize, (size_t)w * (size_t)esize);
        }
        if (*local) break;
        if (bandFinished(run, step.l, (double)outW * rows, err)) return true;
    }
    return false;
}

/* The level made is kept for the next; the one before is reused. */
static void keepLevel(ReduceRun &run, bool keep, int32_t width, int32_t height)
{
    if (keep) {
        Buffer *before = run.kept ? run.kept
                                  : run.making == &run.levelBuffers[0] ? &run.levelBuffers[1] : &run.levelBuffers[0];
        run.kept = run.making;
        run.making = before;
    } else {
        run.kept = nullptr;
    }
    run.keptWidth = width;
    run.keptHeight = height;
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
    if (layer->level != 0) {
        KERR_RAISE(err, 2, nullptr, "Layer %s is itself a reduced layer", layer->name);
        return;
    }
    s->reducePending = 0;
    if (s->reduceExternal && !kimg_SideOpen(layer, 1, &local)) {
        KERR_RAISE(err, 2, local, "Cannot store reduced layers of %s", layer->name);
        return;
    }
    /* with a side file open the levels live in it, the image is not touched */
    ReduceRun run = {};
    run.layer = layer;
    run.s = s;
    run.store = kimg_LevelStore(s, 1, &run.st);
    Kimg_StoreLayer *st = run.st;
    run.needed = kimg_SSLevelCount(st->width, st->height);
    if (st->levels >= run.needed) return;
    run.meter = meter;
    run.percentFrom = percentFrom;
    run.percentTo = percentTo;
    run.total = missingPixels(st, run.needed);
    run.firstLevel = st->levels;
    run.type = st->pixelType;
    run.esize = kgda_PixelTypeSize(run.type);
    run.bw = st->blockWidth;
    run.bh = st->blockHeight;
    run.blockBytes = kimg_BlockBytes(st);
    run.making = &run.levelBuffers[0];
    const bool byBlocks = blockwise(s, st);

    kimg_StoreBatchBegin(run.store, &local);
    if (local) {
        KERR_RAISE(err, 2, local, "Cannot store reduced layers of %s", layer->name);
        return;
    }
    for (int32_t l = run.firstLevel; l < run.needed; l++) {
        LevelStep step = {};
        step.l = l;
        kimg_LevelSize(st->width, st->height, l + 1, &step.outW, &step.outH);
        /* a four by four level: from the level two finer, in groups of 4 */
        step.four = !s->reduce2x2 && (l + 1) % 2 == 0;
        step.k = step.four ? 4 : 2;
        step.from = step.four ? l - 1 : l;
        kimg_LevelSize(st->width, st->height, step.from, &step.fromW, &step.fromH);
        bool keep = false;
        if (byBlocks ? levelByBlocks(run, step, &keep, &local, err) : levelByTiles(run, step, &keep, &local, err))
            return;
        if (!local) kimg_StoreLayerSetLevels(run.store, st, l + 1, &local);
        if (local) {
            reduceRollBack(run);
            KERR_RAISE(err, 2, local, "Cannot compute reduced level %d of %s", (int)(l + 1), layer->name);
            return;
        }
        st->levels = l + 1;
        s->stored.levels = st->levels;
        keepLevel(run, keep, step.outW, step.outH);
    }
    kimg_StoreBatchCommit(run.store, &local);
    if (local) {
        st->levels = s->stored.levels = run.firstLevel;
        KERR_RAISE(err, 2, local, "Cannot store the reduced layers of %s", layer->name);
    }
}
