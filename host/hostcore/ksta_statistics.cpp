/*
 * Statistics and histograms of layers. Owns Ksta_Statistics and
 * Ksta_Histogram records. Reads pixels through the layer reader (never the
 * stretch), 8-bit layers outside an area of interest straight from the
 * block store's block reads, and stores results through the block store.
 *
 * What is counted: every skipX-th column of every skipY-th row from (0, 0),
 * leaving out NaN and infinite pixels and pixels equal to the ignore value
 * (option 22).
 * Complex pixels count by their magnitude.
 *
 * Histogram: types of at most 8 bits have direct bins over their whole range
 * (2, 4, 16 or 256 bins; signed 8-bit from -128); every other type 256 linear
 * bins over [minimum, maximum], bin b = floor((v - min) / (max - min) * 256)
 * with the maximum in the last bin (all in bin 0 when min = max). A linear
 * or logarithmic bin function (option 15) bins every type so with its own
 * count; logarithmic bins take ln(1 + v - min) / ln(1 + max - min) in place
 * of (v - min) / (max - min).
 *
 * Statistics: minimum, maximum and mean of the counted values; stddev the
 * population standard deviation about the mean; median the value of the
 * first bin whose cumulative count reaches half the count; mode the value of
 * the fullest bin (the first of equals); a bin's value is the one
 * krga_BinToData gives (its integer for direct bins, its centre for linear
 * and logarithmic bins). With nothing counted every
 * statistic is NaN.
 */
#include "host/hostcore/kaoi.h"
#include "host/hostcore/ktim.h"
#include "host/hostcore/ksta.h"
#include "host/hostcore/kimg_internal.h"
#include "host/hostcore/kmet.h"
#include "host/hostcore/kmsc.h"
#include "host/hostcore/krga.h"

#include <cmath>
#include <cstring>
#include <ctime>
#include <new>
#include <vector>

enum { LINEAR_BINS = 256 };

/* Pixels are read tile by tile: one block row high, whole blocks wide, at
 * most about 4 Mi pixels, so that wide layers need no full-width buffer. */
enum { TILE_PIXELS = 1 << 22 };

typedef struct StatsPass {
    Kimg_Layer *layer;
    Kimg_PixelRect band;      /* one tile; band.width is the row stride */
    std::vector<uint8_t> storage;
} StatsPass;

static int32_t tileWidthOf(const Kimg_Layer *layer)
{
    int64_t blocks = TILE_PIXELS / ((int64_t)layer->blockWidth * layer->blockHeight);
    int64_t w = (blocks < 1 ? 1 : blocks) * layer->blockWidth;
    return (int32_t)(w < layer->width ? w : layer->width);
}

/* Reads the tile at block row `br` and column x0 (tw wide); returns its rows. */
static int32_t readTile(StatsPass *p, int32_t br, int32_t x0, int32_t tw, Kerr_ErrorReport **err)
{
    Kimg_Layer *layer = p->layer;
    int32_t y0 = br * layer->blockHeight;
    int32_t rows = layer->height - y0 < layer->blockHeight ? layer->height - y0 : layer->blockHeight;
    kimg_ReadRectAtLevel(layer, layer->level, x0, y0, tw, rows, &p->band, 0, err);
    return rows;
}

/* First sampled row at or after y0 (int64: skip factors may be large). */
static int64_t firstSampledRow(int32_t y0, int32_t skipY) /* also columns */
{
    return ((int64_t)y0 + skipY - 1) / skipY * skipY;
}

static int32_t bandHasSampledRow(int32_t y0, int32_t rows, int32_t skipY)
{
    return firstSampledRow(y0, skipY) < (int64_t)y0 + rows;
}

static void showProgress(Kmet_MeterInfo *meter, double percent)
{
    Kerr_ErrorReport *ignored = nullptr;
    if (meter) kmet_MeterInfoPrint(meter, percent, &ignored);
    kerr_DeleteErrorReportEx(&ignored);
}

/* Statistics from a histogram and the exact sums where given. */
static void finishFromBins(const Ksta_Histogram *h, double count, Ksta_Statistics *s)
{
    Kerr_ErrorReport *ignored = nullptr;
    double cumulative = 0.0, best = -1.0;
    int32_t medianBin = -1, modeBin = 0;
    for (int32_t b = 0; b < h->binCount; b++) {
        cumulative += h->bins[b];
        if (medianBin < 0 && cumulative >= count / 2.0) medianBin = b;
        if (h->bins[b] > best) {
            best = h->bins[b];
            modeBin = b;
        }
    }
    if (medianBin < 0) medianBin = h->binCount - 1;
    s->median = krga_BinToData(h, medianBin, &ignored);
    kerr_DeleteErrorReportEx(&ignored);
    s->mode = krga_BinToData(h, modeBin, &ignored);
    kerr_DeleteErrorReportEx(&ignored);
}

static void setUnknown(Ksta_Statistics *s)
{
    s->minimum = s->maximum = s->mean = s->median = s->mode = s->stddev = NAN;
}

/* Counts the sampled pixels of one row of bytes (columns firstX, firstX +
 * sx, ... below w); without skipping, four running tables keep successive
 * increments apart, to be summed by the caller. */
static void rowCount8(uint64_t counts[4][256], const uint8_t *row, int64_t firstX, int32_t w, int32_t sx)
{
    if (sx != 1) {
        for (int64_t x = firstX; x < w; x += sx) counts[0][row[x]]++;
        return;
    }
    int32_t x = 0;
    for (; x + 4 <= w; x += 4) {
        counts[0][row[x]]++;
        counts[1][row[x + 1]]++;
        counts[2][row[x + 2]]++;
        counts[3][row[x + 3]]++;
    }
    for (; x < w; x++) counts[0][row[x]]++;
}

/* Counts the sampled pixels of an 8-bit layer block by block as the store
 * hands the blocks out, without gathering them into tiles first (a block
 * not stored counts as zeros, as a read gives it). Only the pixels inside
 * the layer count. */
static void countBlocks8(StatsPass *p, uint64_t counts[4][256], Kerr_ErrorReport **err)
{
    Kerr_ErrorReport *local = nullptr;
    Kimg_Layer *layer = p->layer;
    Kimg_LayerState *st = layer->state;
    Kimg_StoreLayer *stored = nullptr;
    Kimg_Store *store = kimg_LevelStore(st, layer->level, &stored);
    const int32_t sx = st->skipX, sy = st->skipY, bw = layer->blockWidth, bh = layer->blockHeight;
    const int32_t bandCount = (layer->height + bh - 1) / bh, columns = (layer->width + bw - 1) / bw;
    for (int32_t br = 0; br < bandCount; br++) {
        const int32_t y0 = br * bh, rows = layer->height - y0 < bh ? layer->height - y0 : bh;
        if (!bandHasSampledRow(y0, rows, sy)) continue;
        for (int32_t bc = 0; bc < columns; bc++) {
            const int32_t x0 = bc * bw, w = layer->width - x0 < bw ? layer->width - x0 : bw;
            const uint8_t *view = nullptr;
            kimg_StoreBlockView(store, stored, layer->level, br, bc, &view, &local);
            if (local) {
                kimg_StoreBlockRelease(store);
                KERR_RAISE_AS("kimg_LayerRead", err, 2, local, "Cannot read layer %s", layer->name);
                return;
            }
            const int64_t firstX = firstSampledRow(x0, sx) - x0;
            for (int64_t y = firstSampledRow(y0, sy); y < (int64_t)y0 + rows; y += sy) {
                if (!view) {
                    counts[0][0] += firstX < w ? (uint64_t)((w - firstX + sx - 1) / sx) : 0;
                    continue;
                }
                rowCount8(counts, view + (size_t)(y - y0) * (size_t)bw, firstX, w, sx);
            }
        }
        kimg_StoreBlockRelease(store);
        showProgress(st->meter, 100.0 * (br + 1) / bandCount);
    }
}

/* Types of at most 8 bits: one pass, everything from the direct bins. */
static void directStatistics(StatsPass *p, Ksta_Statistics *s, Ksta_Histogram *h, Kerr_ErrorReport **err)
{
    Kimg_Layer *layer = p->layer;
    Kimg_LayerState *st = layer->state;
    const int32_t sx = st->skipX, sy = st->skipY;
    const bool isSigned = layer->pixelType == KPIX_S8;
    const int32_t bins = 1 << kimg_PixelTypeBits(layer->pixelType);
    uint64_t counts[4][256];
    memset(counts, 0, sizeof counts);
    const int32_t bandCount = (layer->height + layer->blockHeight - 1) / layer->blockHeight;
    /* whole bytes outside an area of interest: straight from the blocks */
    const bool byBlocks = kimg_PixelTypeBits(layer->pixelType) == 8 && !st->aoi;
    if (byBlocks) countBlocks8(p, counts, err);
    if (err && *err) return;
    for (int32_t br = 0; br < bandCount && !byBlocks; br++) {
        const int32_t y0 = br * layer->blockHeight;
        if (!bandHasSampledRow(y0, layer->blockHeight, sy)) continue;
        for (int32_t x0 = 0; x0 < layer->width; x0 += p->band.width) {
            const int32_t w = layer->width - x0 < p->band.width ? layer->width - x0 : p->band.width;
            int32_t rows = readTile(p, br, x0, w, err);
            if (err && *err) return;
            for (int64_t y = firstSampledRow(y0, sy); y < (int64_t)y0 + rows; y += sy) {
                const uint8_t *row = p->band.data + (size_t)(y - y0) * (size_t)p->band.width;
                if (st->aoi) {
                    for (int64_t x = firstSampledRow(x0, sx) - x0; x < w; x += sx)
                        if (kaoi_AreaContains(st->aoi, (double)(x0 + x), (double)y)) counts[0][row[x]]++;
                } else {
                    rowCount8(counts, row, firstSampledRow(x0, sx) - x0, w, sx);
                }
            }
        }
        showProgress(st->meter, 100.0 * (br + 1) / bandCount);
    }
    h->binFunctionType = KSTA_BIN_DIRECT;
    h->binCount = bins;
    h->minLimit = isSigned ? -128.0 : 0.0;
    h->maxLimit = h->minLimit + bins - 1;
    for (int32_t b = 0; b < bins; b++) {
        /* Signed bytes were counted by their bit pattern; bin b holds -128 + b. */
        int32_t pattern = isSigned ? (b + 128) & 255 : b;
        h->bins[b] = (double)(counts[0][pattern] + counts[1][pattern] + counts[2][pattern] + counts[3][pattern]);
    }
    if (st->ignoreSet) {
        double b = st->ignoreValue - h->minLimit;
        if (b >= 0 && b < bins && b == std::floor(b)) h->bins[(int32_t)b] = 0.0;
    }
    double n = 0.0, sum = 0.0;
    int32_t lo = -1, hi = -1;
    for (int32_t b = 0; b < bins; b++) {
        if (h->bins[b] == 0.0) continue;
        if (lo < 0) lo = b;
        hi = b;
        n += h->bins[b];
        sum += h->bins[b] * (h->minLimit + b);
    }
    s->pixelCount = n;
    if (n == 0.0) {
        setUnknown(s);
        return;
    }
    s->minimum = h->minLimit + lo;
    s->maximum = h->minLimit + hi;
    s->mean = sum / n;
    double ss = 0.0;
    for (int32_t b = lo; b <= hi; b++) {
        double d = h->minLimit + b - s->mean;
        ss += h->bins[b] * d * d;
    }
    s->stddev = std::sqrt(ss / n);
    finishFromBins(h, n, s);
}

/* Wider types: pass 1 minimum, maximum, mean; pass 2 histogram and spread. */
static void linearStatistics(StatsPass *p, Ksta_Statistics *s, Ksta_Histogram *h, Kerr_ErrorReport **err)
{
    Kimg_Layer *layer = p->layer;
    Kimg_LayerState *st = layer->state;
    const int32_t sx = st->skipX, sy = st->skipY;
    const bool complex = layer->pixelType == KPIX_C64 || layer->pixelType == KPIX_C128;
    const int32_t bandCount = (layer->height + layer->blockHeight - 1) / layer->blockHeight;
    double n = 0.0, lo = INFINITY, hi = -INFINITY, ss = 0.0;
    long double sum = 0.0L;
    const int32_t binCount = st->binCount > 0 ? st->binCount : LINEAR_BINS;
    const bool logBins = st->binCount > 0 && st->binType == KSTA_BIN_LOG;
    h->binFunctionType = logBins ? KSTA_BIN_LOG : KSTA_BIN_LINEAR;
    h->binCount = binCount;
    for (int32_t b = 0; b < binCount; b++) h->bins[b] = 0.0;
    for (int pass = 0; pass < 2; pass++) {
        const double mean = n > 0 ? (double)(sum / n) : 0.0;
        /* Halves keep the range finite for values near the double limits;
         * scaling by two is exact, so the bins are those of (v - lo) / (hi - lo). */
        const double halfRange = hi * 0.5 - lo * 0.5;
        const double logRange = logBins ? krga_LogSpan(halfRange) : 0.0;
        for (int32_t br = 0; br < bandCount; br++) {
            const int32_t y0 = br * layer->blockHeight;
            if (!bandHasSampledRow(y0, layer->blockHeight, sy)) continue;
            for (int32_t x0 = 0; x0 < layer->width; x0 += p->band.width) {
                const int32_t w = layer->width - x0 < p->band.width ? layer->width - x0 : p->band.width;
                int32_t rows = readTile(p, br, x0, w, err);
                if (err && *err) return;
                const double *values = (const double *)p->band.data;
                for (int64_t y = firstSampledRow(y0, sy); y < (int64_t)y0 + rows; y += sy) {
                    for (int64_t x = firstSampledRow(x0, sx) - x0; x < w; x += sx) {
                        size_t i = (size_t)(y - y0) * (size_t)p->band.width + (size_t)x;
                        double v = complex ? std::hypot(values[2 * i], values[2 * i + 1]) : values[i];
                        if (!std::isfinite(v) || (st->ignoreSet && v == st->ignoreValue)) continue;
                        if (st->aoi && !kaoi_AreaContains(st->aoi, (double)(x0 + x), (double)y)) continue;
                        if (pass == 0) {
                            n += 1.0;
                            sum += v;
                            if (v < lo) lo = v;
                            if (v > hi) hi = v;
                        } else {
                            double half = v * 0.5 - lo * 0.5;
                            double at = logBins ? krga_LogSpan(half) / logRange : half / halfRange;
                            int32_t b = halfRange > 0 ? (int32_t)(at * binCount) : 0;
                            if (b >= binCount) b = binCount - 1;
                            if (b < 0) b = 0;
                            h->bins[b] += 1.0;
                            ss += (v - mean) * (v - mean);
                        }
                    }
                }
            }
            showProgress(st->meter, 50.0 * pass + 50.0 * (br + 1) / bandCount);
        }
        if (pass == 0 && n == 0.0) break;
    }
    s->pixelCount = n;
    if (n == 0.0) {
        setUnknown(s);
        h->minLimit = h->maxLimit = NAN;
        return;
    }
    h->minLimit = lo;
    h->maxLimit = hi;
    s->minimum = lo;
    s->maximum = hi;
    s->mean = (double)(sum / n);
    s->stddev = std::sqrt(ss / n);
    finishFromBins(h, n, s);
}

extern "C" void kimg_LayerComputeStatistics(Kimg_Layer *layer, Kerr_ErrorReport **err)
{
    KERR_CLEAR(err);
    Kerr_ErrorReport *local = nullptr;
    Ksta_Statistics s;
    Ksta_Histogram h;
    std::vector<double> bins;
    StatsPass p;
    if (!layer || !layer->state || !layer->state->store) {
        KERR_RAISE(err, 2, nullptr, "No open layer");
        return;
    }
    if (layer->level != 0) {
        KERR_RAISE(err, 2, nullptr, "Statistics are kept for full-resolution layers only, not for %s", layer->name);
        return;
    }
    Kimg_Store *store = layer->state->store;
    if (!kimg_StoreWritable(store)) {
        KERR_RAISE(err, 2, nullptr, "Cannot store statistics of %s: the file is open for reading only", layer->name);
        return;
    }
    memset(&s, 0, sizeof s);
    memset(&h, 0, sizeof h);
    try {
        bins.assign((size_t)(layer->state->binCount > LINEAR_BINS ? layer->state->binCount : LINEAR_BINS), 0.0);
    } catch (const std::bad_alloc &) {
        KERR_RAISE(err, 2, nullptr, "Out of memory computing statistics of %s", layer->name);
        return;
    }
    h.bins = bins.data();
    p.layer = layer;
    /* A linear or logarithmic bin function asked for bins every type so. */
    const bool direct = kimg_PixelTypeBits(layer->pixelType) <= 8 && layer->state->binCount == 0;
    const int32_t bandType = direct ? layer->pixelType
                           : (layer->pixelType == KPIX_C64 || layer->pixelType == KPIX_C128) ? KPIX_C128 : KPIX_F64;
    const int32_t esize = kgda_PixelTypeSize(bandType);
    const int32_t tileWidth = tileWidthOf(layer);
    const int32_t tileRows = layer->blockHeight < layer->height ? layer->blockHeight : layer->height;
    try {
        p.storage.resize((size_t)tileWidth * (size_t)tileRows * (size_t)esize);
    } catch (const std::bad_alloc &) {
        KERR_RAISE(err, 2, nullptr, "Out of memory computing statistics of %s", layer->name);
        return;
    }
    p.band = {tileWidth, tileRows, bandType, esize, p.storage.data()};
    /* The pixels are read and the result stored in one transaction: block
     * reads then take no lock each, and the statistics stored are those of
     * the pixels read. */
    kimg_StoreBatchBegin(store, &local);
    if (local) {
        KERR_RAISE(err, 2, local, "Cannot store statistics of %s", layer->name);
        return;
    }
    if (direct) directStatistics(&p, &s, &h, &local);
    else linearStatistics(&p, &s, &h, &local);
    if (local) {
        kimg_StoreBatchRollback(store);
        KERR_RAISE(err, 2, local, "Cannot compute statistics of %s", layer->name);
        return;
    }
    s.skipX = layer->state->skipX;
    s.skipY = layer->state->skipY;
    s.timeStamp = (double)ktim_Now();
    kimg_StoreStatisticsPut(store, &layer->state->stored, &s, &h, &local);
    if (!local) kimg_LayerChanged(layer, &local);
    if (!local) kimg_StoreBatchCommit(store, &local);
    if (local) {
        kimg_StoreBatchRollback(store);
        KERR_RAISE(err, 2, local, "Cannot store statistics of %s", layer->name);
        return;
    }
    /* The histogram is the "Histogram" column of the layer's table. */
    kimg_LayerTableRefresh(layer, &local);
    if (local) KERR_RAISE(err, 2, local, "Cannot read the descriptor table of %s", layer->name);
}

extern "C" Ksta_Statistics *kimg_StatisticsRead(Kimg_Layer *layer, Ksta_Statistics *into, Kerr_ErrorReport **err)
{
    KERR_CLEAR(err);
    Kerr_ErrorReport *local = nullptr;
    Ksta_Statistics s;
    if (!layer || !layer->state || !layer->state->store) {
        KERR_RAISE(err, 2, nullptr, "No open layer");
        return nullptr;
    }
    int32_t found = kimg_StoreStatisticsGet(layer->state->store, &layer->state->stored, &s, nullptr, &local);
    if (local) {
        KERR_RAISE(err, 2, local, "Cannot read the statistics of %s", layer->name);
        return nullptr;
    }
    if (!found || layer->level != 0) {
        KERR_RAISE(err, 2, nullptr, "Layer %s has no statistics", layer->name);
        return nullptr;
    }
    Ksta_Statistics *out = into ? into : (Ksta_Statistics *)kmsc_HeapMalloc(sizeof *out);
    if (!out) {
        KERR_RAISE(err, 2, nullptr, "Out of memory reading the statistics of %s", layer->name);
        return nullptr;
    }
    *out = s;
    return out;
}

extern "C" Ksta_Histogram *kimg_HistogramRead(Kimg_Layer *layer, void *binFunction, void *aoi, int32_t which,
                                              Kerr_ErrorReport **err)
{
    KERR_CLEAR(err);
    Kerr_ErrorReport *local = nullptr;
    Ksta_Statistics s;
    Ksta_Histogram h;
    memset(&h, 0, sizeof h);
    if (!layer || !layer->state || !layer->state->store) {
        KERR_RAISE(err, 2, nullptr, "No open layer");
        return nullptr;
    }
    int32_t found = kimg_StoreStatisticsGet(layer->state->store, &layer->state->stored, &s, &h, &local);
    if (local) {
        KERR_RAISE(err, 2, local, "Cannot read the histogram of %s", layer->name);
        return nullptr;
    }
    if (!found || layer->level != 0) {
        kmsc_HeapFree(h.bins);
        KERR_RAISE(err, 2, nullptr, "Layer %s has no histogram", layer->name);
        return nullptr;
    }
    Ksta_Histogram *out = (Ksta_Histogram *)kmsc_HeapMalloc(sizeof *out);
    if (!out) {
        kmsc_HeapFree(h.bins);
        KERR_RAISE(err, 2, nullptr, "Out of memory reading the histogram of %s", layer->name);
        return nullptr;
    }
    *out = h;
    return out;
}

extern "C" void ksta_StatisticsDelete(Ksta_Statistics *statistics)
{
    kmsc_HeapFree(statistics);
}

extern "C" void ksta_HistogramDelete(Ksta_Histogram *histogram)
{
    if (!histogram) return;
    kmsc_HeapFree(histogram->bins);
    kmsc_HeapFree(histogram);
}
