/*
 * Layers of image files: listing, opening and closing, layer options,
 * reading and writing rectangles, the names of reduced layers, and map info.
 * Owns Kimg_Layer records and their Kimg_LayerState. Reaches the file only
 * through the block store (kimg_internal.h).
 *
 * A read touches exactly the blocks that hold the part of the rectangle
 * inside the layer; pixels outside repeat the nearest edge pixel. A write
 * drops what lies outside, and rewrites only the blocks it covers (blocks
 * covered in part are read first). A write of full-resolution pixels removes
 * the stored reduced layers, which no longer match.
 *
 * Reads through kimg_LayerRead keep the blocks they fetched in the open
 * layer's tile cache (Kimg_TileCache, least recently used first out, at most
 * kimgCacheLimit bytes), so that many small reads of one neighbourhood fetch
 * each block once. The cache is emptied by every write through the layer and
 * whenever the file's change stamp moved (a write through another open layer
 * of the file, or a commit by another process). Reads made for statistics
 * and reduced layers pass the cache by: they stream a layer once.
 */
#include "host/hostcore/kimg.h"
#include "host/hostcore/kaoi.h"
#include "host/hostcore/kdsc.h"
#include "host/hostcore/kfio.h"
#include "host/hostcore/kimg_internal.h"
#include "host/hostcore/kmet.h"
#include "host/hostcore/kmsc.h"
#include "host/hostcore/kstr.h"
#include "host/hostcore/ktim.h"

#include <sys/stat.h>

#include <cstdarg>
#include <cstdio>
#include <cstring>
#include <list>
#include <new>
#include <stdexcept>
#include <string>
#include <unordered_map>
#include <vector>

// Gives C callers layers of tiled image files through a handle that layerOpen fills and freeLayer
// takes apart. The handle's state carries the main store, an optional side file with reduced
// levels, the options set so far and the block cache, and the read and write paths share it. A
// read or write checks its arguments, picks the store for its level through kimg_LevelStore, then
// walks the blocks under the rectangle. Changes to the file run between a batch begin and a commit
// or rollback. C++ exceptions from allocation are caught at the outer functions and become error
// reports. Reduced layers asked for as an option are computed at close, so the layer has to be
// closed through kimg_LayerClose.
int64_t kimgCacheHits = 0;
// Consulted on each use, not copied into a layer, so a new value takes effect at the next read.
// Zero or less turns caching off.
int64_t kimgCacheLimit = KIMG_TILE_CACHE_BYTES;

/* One cached block: its packed bytes as stored (empty when the block was
 * never written and reads as zeros). */
struct CachedBlock {
    // Built by blockKey. It is kept here as well as in the index so that eviction from the tail of
    // the list can erase the matching index entry.
    uint64_t key;
    size_t bytes; /* counted against the bound, stored or not */
    std::vector<uint8_t> packed;
    // False for a block the file does not hold. Remembering that spares a second lookup in the
    // store, and readRect supplies the zeros.
    bool stored;
};

// The list holds the blocks in order of use and the index finds them by key. Both must change
// together: an index entry is an iterator into the list, which stays valid while other blocks are
// moved, added or removed.
struct Kimg_TileCache {
    std::list<CachedBlock> blocks; /* most recently used first */
    std::unordered_map<uint64_t, std::list<CachedBlock>::iterator> index;
    // Sum of the bytes fields of the blocks in the list. Blocks that were never written count at
    // full size too, so the bound also limits how many of those are remembered.
    size_t bytes = 0;
    // Change stamp of the file at the time the cache was last emptied by cacheReady. The start
    // value is negative, so it differs from a usable stamp and the first call sets it.
    int64_t stamp[2] = {-2, -2};
};

/* Level, block row and block column in one key: rows and columns of blocks
 * stay below 2^29 (a layer side is at most 2^30 pixels, a block side at
 * least 2), levels below 32. */
static uint64_t blockKey(int32_t level, int32_t blockRow, int32_t blockColumn)
{
    // The column takes bits 0 to 28, the row bits 29 to 57 and the level the bits from 58 up.
    // Level 1, row 2, column 3 gives 2^58 + 2 * 2^29 + 3. The casts to unsigned keep the shifts
    // free of sign extension.
    return ((uint64_t)(uint32_t)level << 58) | ((uint64_t)(uint32_t)blockRow << 29) | (uint64_t)(uint32_t)blockColumn;
}

static void cacheEmpty(Kimg_TileCache *cache)
{
    // Keeps the cache object and its stamp; cacheDrop is the one that gives up the object as well.
    if (!cache) return;
    cache->blocks.clear();
    cache->index.clear();
    cache->bytes = 0;
}

static void cacheDrop(Kimg_LayerState *s)
{
    // Leaves the pointer null, so a second call does nothing and the next cacheReady makes a new
    // cache.
    if (!s || !s->cache) return;
    delete s->cache;
    s->cache = nullptr;
}

/* The layer's cache, emptied when the file changed since it was filled;
 * null when caching is off. */
static Kimg_TileCache *cacheReady(Kimg_LayerState *s)
{
    // The limit may have been lowered since the last read, so a cache left from then is freed
    // here, not just ignored.
    if (kimgCacheLimit <= 0) {
        cacheDrop(s);
        return nullptr;
    }
    if (!s->cache) s->cache = new Kimg_TileCache();
    int64_t now[2];
    kimg_StoreChangeStamp(s->store, now);
    // A negative stamp can't show whether the file changed. In that case the cache is emptied on
    // each call, and its blocks serve only within the read that fetched them.
    if (now[0] != s->cache->stamp[0] || now[1] != s->cache->stamp[1] || now[0] < 0 || now[1] < 0) {
        cacheEmpty(s->cache);
        s->cache->stamp[0] = now[0];
        s->cache->stamp[1] = now[1];
    }
    return s->cache;
}

/* The cached block, moved to the front; null when absent. */
static const CachedBlock *cacheFind(Kimg_TileCache *cache, uint64_t key)
{
    auto it = cache->index.find(key);
    if (it == cache->index.end()) return nullptr;
    // splice relinks the node without copying the packed bytes, so the iterator held in the index
    // still points at this block.
    cache->blocks.splice(cache->blocks.begin(), cache->blocks, it->second);
    kimgCacheHits++;
    // The pointer holds until the block is evicted or the cache emptied. readRect is done with it
    // before it looks up the next block.
    return &*it->second;
}

/* Keeps a copy of a block just fetched (view null: never written),
 * dropping the least recently used blocks beyond the bound. */
static void cacheKeep(Kimg_TileCache *cache, uint64_t key, const uint8_t *view, size_t bytes)
{
    // A block larger than the whole bound is not kept. This also means the block put in below fits
    // by itself, so the eviction loop stops before it reaches that block.
    if ((int64_t)bytes > kimgCacheLimit) return;
    // Called after cacheFind missed, so the key is not yet in the index. A second entry with the
    // same key would leave a list node that the index no longer reaches.
    cache->blocks.push_front(CachedBlock{key, bytes, std::vector<uint8_t>(), view != nullptr});
    if (view) cache->blocks.front().packed.assign(view, view + bytes);
    cache->index[key] = cache->blocks.begin();
    cache->bytes += bytes;
    // Evicts from the tail. With a bound of 100 and blocks of 40 bytes, the third block brings the
    // sum to 120, the oldest goes and 80 remain.
    while ((int64_t)cache->bytes > kimgCacheLimit && !cache->blocks.empty()) {
        // The index entry goes first, because its key is read from the node that pop_back
        // destroys.
        cache->index.erase(cache->blocks.back().key);
        cache->bytes -= cache->blocks.back().bytes;
        cache->blocks.pop_back();
    }
}

static const char *reducedTag = ":_ss_";

/* Splits "file(:layer)" or "file(:layer:_ss_F)". */
static int32_t parseLayerName(const char *full, std::string *file, std::string *layer, int32_t *factor)
{
    // Returns 1 when the name was split, 0 when it is no layer name. A refusal can come after
    // *file and *factor were already set, so callers use the results only on 1.
    if (!full) return 0;
    const char *open = nullptr;
    // Takes the last "(:" in the name, so a file path may itself contain that pair of characters.
    for (const char *p = strstr(full, "(:"); p; p = strstr(p + 1, "(:")) open = p;
    size_t n = strlen(full);
    // The file part may not be empty and the name must end in a parenthesis. As the character
    // after the opening one is a colon, the closing one lies at open + 2 or later, and the range
    // taken for the inner part cannot run backwards.
    if (!open || open == full || n < 4 || full[n - 1] != ')') return 0;
    file->assign(full, (size_t)(open - full));
    std::string inner(open + 2, full + n - 1);
    *factor = 1;
    // For "a.img(:band1:_ss_4)" the inner part is "band1:_ss_4". The tag is found at 5, the digits
    // give factor 4, and cutting at the tag leaves "band1". Without a tag the factor stays 1.
    size_t tag = inner.find(reducedTag);
    if (tag != std::string::npos) {
        const char *digits = inner.c_str() + tag + strlen(reducedTag);
        char *end = nullptr;
        long f = strtol(digits, &end, 10);
        // The factor must be a power of two from 2 to 2^30, with nothing after the digits. f & (f
        // - 1) clears the lowest set bit: 8 & 7 is 0 and passes, 6 & 5 is 4 and is refused. A
        // factor of 1 is written by leaving the tag out.
        if (end == digits || *end || f < 2 || f > (1L << 30) || (f & (f - 1)) != 0) return 0;
        *factor = (int32_t)f;
        inner.resize(tag);
    }
    // The layer name must fit the name field of a stored layer together with its terminating zero.
    if (inner.empty() || inner.size() >= sizeof(((Kimg_StoreLayer *)0)->name)) return 0;
    *layer = inner;
    return 1;
}

static std::string fullName(const char *file, const char *layer, int32_t factor)
{
    // The reverse of parseLayerName. A factor of 1 adds no tag, so the same call also gives the
    // name of the full-resolution layer.
    std::string s = std::string(file) + "(:" + layer;
    if (factor > 1) s += std::string(reducedTag) + std::to_string(factor);
    return s + ")";
}

/* Raises "Out of memory <what> <name>" under `function`, over any report
 * raised before the allocation failed. */
static void outOfMemory(const char *function, const char *what, const char *name, Kerr_ErrorReport **err)
{
    // The earlier report is taken out of *err and handed on as the previous one, so the new report
    // can be stored there without losing it.
    Kerr_ErrorReport *previous = err ? *err : nullptr;
    if (err) *err = nullptr;
    KERR_RAISE_AS(function, err, 2, previous, "Out of memory %s %s", what, name ? name : "(null)");
}

extern "C" Kstr_StringList *kimg_LayerGetNames(const char *fileName, Kint_Toolkit *toolkit, Kerr_ErrorReport **err)
{
    KERR_CLEAR(err);
    Kerr_ErrorReport *local = nullptr;
    Kstr_StringList *names = nullptr, *full = nullptr;
    // On failure nothing has been made yet, hence the plain return. From here on errors leave
    // through done, which frees the names and closes the store.
    Kimg_Store *store = kimg_StoreOpen(fileName, KIMG_STORE_READ, &local);
    if (local) {
        KERR_RAISE(err, 2, local, "Cannot list the layers of %s", fileName ? fileName : "(null)");
        return nullptr;
    }
    names = kimg_StoreLayerNames(store, &local);
    if (local) {
        KERR_RAISE(err, 2, local, "Cannot list the layers of %s", fileName);
        goto done;
    }
    full = (Kstr_StringList *)kmsc_HeapMalloc(sizeof *full);
    if (!full) {
        KERR_RAISE(err, 2, nullptr, "Out of memory listing the layers of %s", fileName);
        goto done;
    }
    // The list must be a valid empty one before the first append, and also for the delete in the
    // error paths.
    full->count = 0;
    full->strings = nullptr;
    // Building the full names can throw for lack of memory or for excessive length. Both are
    // caught here, since an exception must not leave a function called from C.
    try {
        for (int32_t i = 0; i < names->count; i++) {
            kstr_StringListAppend(full, fullName(fileName, names->strings[i], 1).c_str(), &local);
            if (local) {
                KERR_RAISE(err, 2, local, "Cannot list the layers of %s", fileName);
                kstr_StringListDelete(full);
                full = nullptr;
                goto done;
            }
        }
    } catch (const std::bad_alloc &) {
        kstr_StringListDelete(full);
        full = nullptr;
        outOfMemory(__func__, "listing the layers of", fileName, err);
    } catch (const std::length_error &) {
        kstr_StringListDelete(full);
        full = nullptr;
        outOfMemory(__func__, "listing the layers of", fileName, err);
    }
// Reached on success and failure alike. full is either the finished list, which passes to the
// caller, or null.
done:
    kstr_StringListDelete(names);
    kimg_StoreClose(store);
    return full;
}

static void freeLayer(Kimg_Layer *layer)
{
    // Also takes a layer that was only partly opened: layerOpen zeroes both records before filling
    // them, so what was not reached is null. The meter and the area of interest set as options are
    // not freed here.
    if (!layer) return;
    if (layer->table) {
        kmsc_HeapFree(layer->table->node);
        kmsc_HeapFree(layer->table);
    }
    if (layer->state) {
        // The contents of the state go before the state itself, as do the table's nodes before the
        // table.
        cacheDrop(layer->state);
        kimg_StoreClose(layer->state->store);
        kimg_StoreClose(layer->state->side);
        kmsc_HeapFree(layer->state->sideExtension);
        kmsc_HeapFree(layer->state->baseName);
        kmsc_HeapFree(layer->state);
    }
    kmsc_HeapFree(layer->name);
    kmsc_HeapFree(layer);
}

/* The body of kimg_LayerOpen after its options: `*opening` holds the layer
 * from its allocation on, for the caller to free should an allocation fail. */
static Kimg_Layer *layerOpen(const char *layerName, int32_t readOnly, Kimg_Layer **opening, Kerr_ErrorReport **err)
{
    // Reports are raised under the name of the public function, since that is what the caller
    // called.
    const char *function = "kimg_LayerOpen";
    // The variables are declared up here because the jumps to fail may not cross an initialisation
    // in the same scope.
    Kerr_ErrorReport *local = nullptr;
    std::string file, part;
    int32_t factor = 1, level = 0;
    Kimg_Layer *layer = nullptr;
    Kimg_LayerState *state = nullptr;
    if (!parseLayerName(layerName, &file, &part, &factor)) {
        KERR_RAISE_AS(function, err, 2, nullptr, "\"%s\" is not a layer name (file(:layer))", layerName ? layerName : "(null)");
        return nullptr;
    }
    layer = (Kimg_Layer *)kmsc_HeapMalloc(sizeof *layer);
    state = (Kimg_LayerState *)kmsc_HeapMalloc(sizeof *state);
    // One of the two may have succeeded, so both are freed. The layer is not yet in *opening,
    // which keeps the caller from freeing it again.
    if (!layer || !state) {
        kmsc_HeapFree(layer);
        kmsc_HeapFree(state);
        KERR_RAISE_AS(function, err, 2, nullptr, "Out of memory opening layer %s", layerName);
        return nullptr;
    }
    // Zeroing comes before the layer is handed to *opening: from then on freeLayer may run on it
    // at any step that fails.
    memset(layer, 0, sizeof *layer);
    memset(state, 0, sizeof *state);
    layer->state = state;
    *opening = layer;
    state->skipX = state->skipY = 1;
    state->reduce2x2 = 1;
    layer->name = kstr_Duplicate(layerName);
    // The base name is the name without the reduction tag, whatever level was asked for. The names
    // of the reduced layers are later built from it.
    state->baseName = kstr_Duplicate(fullName(file.c_str(), part.c_str(), 1).c_str());
    if (!layer->name || !state->baseName) {
        KERR_RAISE_AS(function, err, 2, nullptr, "Out of memory opening layer %s", layerName);
        goto fail;
    }
    /* A file this process may not write opens for reading, as the system would. */
    if (!readOnly && !kfio_FileWritable(file.c_str())) readOnly = 1;
    state->store = kimg_StoreOpen(file.c_str(), readOnly ? KIMG_STORE_READ : KIMG_STORE_WRITE, &local);
    if (local) {
        KERR_RAISE_AS(function, err, 2, local, "Cannot open layer %s", layerName);
        goto fail;
    }
    // Returns no layer in two cases, told apart by local: the lookup failed, or it worked and the
    // file has no layer of that name.
    if (!kimg_StoreLayerFind(state->store, part.c_str(), &state->stored, &local)) {
        if (local) KERR_RAISE_AS(function, err, 2, local, "Cannot open layer %s", layerName);
        else KERR_RAISE_AS(function, err, 2, nullptr, "There is no layer \"%s\" in %s", part.c_str(), file.c_str());
        goto fail;
    }
    // Levels stored in the image itself take precedence, and a side file is looked for only when
    // there are none. When one is found, its level count stands in for the image's own.
    if (state->stored.levels == 0) {
        /* reduced layers in a side file */
        state->sideExtension = kstr_Duplicate(".rrd");
        if (!state->sideExtension) {
            KERR_RAISE_AS(function, err, 2, nullptr, "Out of memory opening layer %s", layerName);
            goto fail;
        }
        /* a side file that cannot be read only means no reduced layers:
         * the image itself opens all the same */
        if (kimg_SideOpen(layer, 0, &local)) state->stored.levels = state->sideStored.levels;
        // Discards the report of a failed side file. It also leaves local null for the checks that
        // follow, which would otherwise take it for their own failure.
        kerr_DeleteErrorReportEx(&local);
    }
    while ((1 << level) < factor) level++;
    // Level n is reduced by 2^n, so factor 8 counts up to level 3 and factor 1 stays at level 0,
    // which passes even without reduced layers.
    if (level > state->stored.levels) {
        KERR_RAISE_AS(function, err, 2, nullptr, "Layer %s has no reduced layer of factor %d", state->baseName, (int)factor);
        goto fail;
    }
    layer->level = level;
    // The handle shows the size of the level that was opened, while state->stored keeps the
    // full-resolution size that the level sizes are computed from.
    kimg_LevelSize(state->stored.width, state->stored.height, level, &layer->width, &layer->height);
    layer->pixelType = state->stored.pixelType;
    layer->layerType = state->stored.layerType;
    layer->blockWidth = state->stored.blockWidth;
    layer->blockHeight = state->stored.blockHeight;
    kimg_LayerTableRefresh(layer, &local);
    if (local) {
        KERR_RAISE_AS(function, err, 2, local, "Cannot open layer %s", layerName);
        goto fail;
    }
    *opening = nullptr;
    return layer;
fail:
    *opening = nullptr;
    // The caller's pointer was cleared just before, so its cleanup after an exception cannot free
    // the same layer twice.
    freeLayer(layer);
    return nullptr;
}

extern "C" Kimg_Layer *kimg_LayerOpen(const char *layerName, Kint_Toolkit *toolkit, Kerr_ErrorReport **err, ...)
{
    // The options are a list of int codes ended by 0, some followed by a value. When several set
    // the access, the last one counts.
    KERR_CLEAR(err);
    int32_t readOnly = 0, badCode = 0;
    va_list ap;
    va_start(ap, err);
    // The bound stops a list that lacks its closing 0 after 64 codes.
    for (int32_t n = 0; n < 64; n++) {
        int code = va_arg(ap, int);
        if (code == 0) break;
        if (code == KIMG_OPEN_READONLY) readOnly = 1;
        else if (code == KIMG_OPEN_ACCESS || code == KIMG_OPEN_ACCESS_PIXELS) readOnly = va_arg(ap, int) == 0;
        else if (code == KIMG_OPEN_REDUCED) continue;
        else {
            // Reading stops at an unknown code, because it is not known whether a value follows it
            // or of what type.
            badCode = code;
            break;
        }
    }
    va_end(ap);
    if (badCode) {
        KERR_RAISE(err, 2, nullptr, "Unknown layer open option %d for %s", badCode, layerName ? layerName : "(null)");
        return nullptr;
    }
    Kimg_Layer *opening = nullptr;
    try {
        return layerOpen(layerName, readOnly, &opening, err);
    } catch (const std::bad_alloc &) {
    } catch (const std::length_error &) {
    }
    // Reached only after an exception. opening is null if the layer was not yet allocated, and
    // freeLayer then does nothing.
    freeLayer(opening);
    outOfMemory(__func__, "opening layer", layerName, err);
    return nullptr;
}

extern "C" void kimg_LayerClose(Kimg_Layer *layer, Kerr_ErrorReport **err)
{
    KERR_CLEAR(err);
    Kerr_ErrorReport *local = nullptr;
    if (!layer) return;
    // Asked for through the option KIMG_OPTION_REDUCE. The work waits until now so that it sees
    // the pixels of the writes made in between, and it needs the store still open.
    if (layer->state && layer->state->reducePending) {
        kimg_LayerComputeReducedLayers(layer, layer->state->meter, 0.0, 100.0, &local);
        // A failure is reported but does not keep the layer open: the handle is gone after this
        // call either way. The name is used before freeLayer releases it.
        if (local) KERR_RAISE(err, 2, local, "Reduced layers of %s were not computed", layer->name);
    }
    freeLayer(layer);
}

static int32_t layerUsable(Kimg_Layer *layer, const char *function, Kerr_ErrorReport **err)
{
    // Raises under the name its caller passes in, so the report names the function that was given
    // the bad layer.
    if (!layer || !layer->state || !layer->state->store) {
        KERR_RAISE_AS(function, err, 2, nullptr, "No open layer");
        return 0;
    }
    return 1;
}

extern "C" void kimg_LayerChangeOptions(Kimg_Layer *layer, Kerr_ErrorReport **err, ...)
{
    // Works through a list of codes and values ended by 0. A bad value for a known option is
    // reported and skipped, and the options after it still apply. Only the first such report is
    // kept, so earlier options may have taken effect although an error comes back.
    KERR_CLEAR(err);
    if (!layerUsable(layer, __func__, err)) return;
    Kimg_LayerState *s = layer->state;
    va_list ap;
    va_start(ap, err);
    for (int32_t n = 0; n < 64; n++) {
        int code = va_arg(ap, int);
        if (code == 0) break;
        if (code == KIMG_OPTION_STRETCH) {
            // Both values are fetched before they are checked, so the list stays in step when they
            // are refused. Separate declarators also fix the order in which they are read.
            double scale = va_arg(ap, double), offset = va_arg(ap, double);
            // A value that differs from itself is a NaN.
            if (scale != scale || offset != offset) {
                if (err && !*err) KERR_RAISE(err, 2, nullptr, "Stretch of %s is not a number", layer->name);
            } else {
                s->stretchSet = 1;
                s->stretchScale = scale;
                s->stretchOffset = offset;
            }
        } else if (code == KIMG_OPTION_METER) {
            // Only the pointer is stored, and kimg_LayerClose hands it on when it computes reduced
            // layers. The meter must therefore outlive its use by the layer.
            s->meter = va_arg(ap, Kmet_MeterInfo *);
        } else if (code == KIMG_OPTION_SKIP) {
            int x = va_arg(ap, int), y = va_arg(ap, int);
            if (x < 1 || y < 1) {
                if (err && !*err) KERR_RAISE(err, 2, nullptr, "Skip factors %d, %d of %s are below 1", x, y, layer->name);
            } else {
                s->skipX = x;
                s->skipY = y;
            }
        } else if (code == KIMG_OPTION_IGNORE) {
            Kgda_BaseData *ignore = va_arg(ap, Kgda_BaseData *);
            // Cleared first, so that passing null, or a value without data, switches ignoring off.
            // A value counts only if its conversion to a double returns 0.
            s->ignoreSet = 0;
            if (ignore && ignore->data && kimg_PixelConvert(ignore->data, ignore->pixelType, &s->ignoreValue,
                                                            KPIX_F64, 1) == 0)
                s->ignoreSet = 1;
        } else if (code == KIMG_OPTION_REDUCE) {
            // Reduced layers are made from the full-resolution level and have to be stored, so a
            // layer opened at a reduced level or for reading is refused.
            if (layer->level != 0 || !kimg_StoreWritable(s->store)) {
                if (err && !*err) KERR_RAISE(err, 2, nullptr, "Layer %s cannot take reduced layers", layer->name);
            } else {
                // Only a mark. The computing is done by kimg_LayerClose.
                s->reducePending = 1;
            }
        } else if (code == KIMG_OPTION_REDUCE2X2) {
            s->reduce2x2 = va_arg(ap, int) != 0;
        } else if (code == KIMG_OPTION_REDUCEFILE) {
            const char *ext = va_arg(ap, const char *);
            /* only an extension: the side file stays beside the image */
            bool plain = ext && ext[0] == '.' && ext[1] && strlen(ext) < 16;
            // Letters and digits are accepted after the leading dot, which rules out slashes and
            // further dots. ".rrd" passes, "../x" fails at its second character. With the length
            // check that allows 14 characters after the dot.
            for (const char *c = ext ? ext + 1 : ""; plain && *c; c++)
                plain = (*c >= 'a' && *c <= 'z') || (*c >= 'A' && *c <= 'Z') || (*c >= '0' && *c <= '9');
            // Null switches back from a side file to reduced layers stored in the image. The
            // extension itself is left as it was.
            if (!ext) {
                s->reduceExternal = 0;
            } else if (!plain) {
                if (err && !*err) KERR_RAISE(err, 2, nullptr, "\"%s\" is not a reduced layer file extension", ext);
            } else {
                // Copied before the old extension is freed, so the old one remains in place when
                // memory runs out.
                char *copy = kstr_Duplicate(ext);
                if (!copy) {
                    if (err && !*err) KERR_RAISE(err, 2, nullptr, "Out of memory setting options of %s", layer->name);
                } else {
                    kmsc_HeapFree(s->sideExtension);
                    s->sideExtension = copy;
                    s->reduceExternal = 1;
                }
            }
        } else if (code == KIMG_OPTION_AOI) {
            s->aoi = va_arg(ap, const Kaoi_AreaOfInterest *);
        } else if (code == KIMG_OPTION_BINFUNCTION) {
            const Kdsc_BinFunction *f = va_arg(ap, const Kdsc_BinFunction *);
            // Direct binning is set first and stays in force when the function is null, direct or
            // refused. Linear and logarithmic functions need 1 to 65536 bins.
            s->binType = KSTA_BIN_DIRECT;
            s->binCount = 0;
            if (f && (f->binFunctionType == KSTA_BIN_LINEAR || f->binFunctionType == KSTA_BIN_LOG) &&
                f->binCount >= 1 && f->binCount <= 65536) {
                s->binType = f->binFunctionType;
                s->binCount = f->binCount;
            } else if (f && f->binFunctionType != KSTA_BIN_DIRECT && err && !*err) {
                KERR_RAISE(err, 2, nullptr, "Bin function of type %d and %d bins is not supported",
                           (int)f->binFunctionType, (int)f->binCount);
            }
        } else {
            // The loop ends here, since the size of a value after an unknown code is unknown.
            // Options before it stay applied.
            if (err && !*err) KERR_RAISE(err, 2, nullptr, "Unknown layer option %d", code);
            break;
        }
    }
    va_end(ap);
}

/* Rectangle reading. The part inside the level, [c0, c1] x [r0, r1], is
 * gathered block by block into `inner` (unpacked, the layer's type), then
 * each output row maps its columns onto it with clamping. */
static void readRect(Kimg_Layer *layer, int32_t level, int32_t column, int32_t row, int32_t width, int32_t height,
                     Kimg_PixelRect *rect, int32_t stretch, Kimg_TileCache *cache, Kerr_ErrorReport **err)
{
    Kerr_ErrorReport *local = nullptr;
    Kimg_LayerState *s = layer->state;
    Kimg_StoreLayer *stAt = nullptr;
    // For a reduced level this may be the side file, with its own layer record. Block size and
    // pixel type are taken from the record that goes with the store.
    Kimg_Store *store = kimg_LevelStore(s, level, &stAt);
    const Kimg_StoreLayer *st = stAt;
    int32_t W, H;
    kimg_LevelSize(st->width, st->height, level, &W, &H);
    const int32_t type = st->pixelType, esize = kgda_PixelTypeSize(type);
    const int32_t bw = st->blockWidth, bh = st->blockHeight;
    // Takes 64-bit values, as column + width may exceed the 32-bit range before it is clamped.
    auto clampTo = [](int64_t v, int32_t hi) { return (int32_t)(v < 0 ? 0 : v > hi ? hi : v); };
    // Both ends are inclusive. With W = 100, column -5 and width 10 give columns 0 to 4; column
    // 200 gives 99 to 99, so a rectangle wholly outside still fetches one edge column to repeat.
    const int32_t c0 = clampTo(column, W - 1), c1 = clampTo((int64_t)column + width - 1, W - 1);
    const int32_t r0 = clampTo(row, H - 1), r1 = clampTo((int64_t)row + height - 1, H - 1);
    const int32_t nw = c1 - c0 + 1, nh = r1 - r0 + 1;
    const bool replicate = column < 0 || row < 0 || (int64_t)column + width > W || (int64_t)row + height > H;
    const bool stretching = stretch && s->stretchSet && rect->pixelType == KPIX_U8;
    // The blocks can then be copied into the caller's memory without a second buffer, because the
    // inner part is the whole rectangle and no value changes.
    const bool direct = !replicate && !stretching && rect->pixelType == type;
    std::vector<uint8_t> innerStore;
    uint8_t *inner;
    size_t innerStride; /* bytes per row of inner */
    if (direct) {
        inner = rect->data;
        // The caller's rectangle may be wider than the part being read, so rows are spaced by its
        // own width.
        innerStride = (size_t)rect->width * (size_t)esize;
    } else {
        innerStore.resize((size_t)nw * (size_t)nh * (size_t)esize);
        inner = innerStore.data();
        innerStride = (size_t)nw * (size_t)esize;
    }
    const size_t packedRow = kimg_PackedRowBytes(type, bw);
    // Stays empty until a block without stored data turns up, then serves the other such blocks of
    // this read as well.
    std::vector<uint8_t> zeros;
    std::vector<uint8_t> unpackedRow((size_t)bw * (size_t)esize);
    for (int32_t br = r0 / bh; br <= r1 / bh; br++) {
        for (int32_t bc = c0 / bw; bc <= c1 / bw; bc++) {
            const uint8_t *view = nullptr;
            // Without a cache each block comes from the store. The key includes the level, so the
            // levels do not mix in one cache.
            const CachedBlock *hit = cache ? cacheFind(cache, blockKey(level, br, bc)) : nullptr;
            if (hit) {
                view = hit->stored ? hit->packed.data() : nullptr;
            } else {
                kimg_StoreBlockView(store, st, level, br, bc, &view, &local);
                if (local) {
                    kimg_StoreBlockRelease(store);
                    KERR_RAISE_AS("kimg_LayerRead", err, 2, local, "Cannot read layer %s", layer->name);
                    return;
                }
                // The cache gets a copy, while this pass goes on using the store's view. Evicting
                // blocks here therefore cannot affect the bytes being read.
                if (cache) cacheKeep(cache, blockKey(level, br, bc), view, kimg_BlockBytes(st));
            }
            if (!view) {
                zeros.resize(kimg_BlockBytes(st), 0);
                view = zeros.data();
            }
            // The overlap of this block with the inner part, both ends inclusive. With blocks of
            // 64 and columns 10 to 100, block 0 gives 10 to 63 and block 1 gives 64 to 100.
            const int32_t x0 = bc * bw > c0 ? bc * bw : c0;
            // The end of the block is computed in 64 bits, since for the last block it can lie
            // beyond the layer.
            const int32_t x1 = (int64_t)(bc + 1) * bw - 1 < c1 ? (int32_t)((int64_t)(bc + 1) * bw - 1) : c1;
            const int32_t y0 = br * bh > r0 ? br * bh : r0;
            const int32_t y1 = (int64_t)(br + 1) * bh - 1 < r1 ? (int32_t)((int64_t)(br + 1) * bh - 1) : r1;
            const size_t span = (size_t)(x1 - x0 + 1) * (size_t)esize;
            for (int32_t y = y0; y <= y1; y++) {
                const uint8_t *src = view + (size_t)(y - br * bh) * packedRow;
                uint8_t *dst = inner + (size_t)(y - r0) * innerStride + (size_t)(x0 - c0) * (size_t)esize;
                // True for types whose pixels fill whole bytes in the file, which can be copied
                // from their byte offset.
                if (esize * 8 == kimg_PixelTypeBits(type)) {
                    memcpy(dst, src + (size_t)(x0 - bc * bw) * (size_t)esize, span);
                } else {
                    // Pixels smaller than a byte need not start on a byte boundary, so the row is
                    // unpacked from the block's first pixel and the wanted part copied out. The
                    // offset counts one byte for each unpacked pixel.
                    kimg_PixelsUnpack(src, type, x1 - bc * bw + 1, unpackedRow.data());
                    memcpy(dst, unpackedRow.data() + (x0 - bc * bw), span);
                }
            }
        }
    }
    // The views are no longer needed once the pixels are in inner. The second pass below works
    // from that copy alone.
    kimg_StoreBlockRelease(store);
    if (direct) return;
    const int32_t dsize = rect->elementSize;
    // One output row, still in the layer's type. Replication happens here first, then stretch or
    // conversion runs on the complete row.
    std::vector<uint8_t> line((size_t)width * (size_t)esize);
    for (int32_t y = 0; y < height; y++) {
        const uint8_t *srcRow = inner + (size_t)(clampTo((int64_t)row + y, H - 1) - r0) * innerStride;
        for (int32_t x = 0; x < width; x++) {
            // Column of the layer, clamped, then made relative to inner. With column -5 the
            // outputs 0 to 5 take inner column 0 and output 7 takes column 2.
            int32_t sx = clampTo((int64_t)column + x, W - 1) - c0;
            memcpy(line.data() + (size_t)x * (size_t)esize, srcRow + (size_t)sx * (size_t)esize, (size_t)esize);
        }
        uint8_t *out = rect->data + (size_t)y * (size_t)rect->width * (size_t)dsize;
        // Stretching goes straight from the layer's type to 8 bits. Converting first would round
        // or clip the values before scale and offset are applied.
        if (stretching) kimg_PixelStretchToU8(line.data(), type, out, (size_t)width, s->stretchScale, s->stretchOffset);
        else kimg_PixelConvert(line.data(), type, out, rect->pixelType, (size_t)width);
    }
}

static int32_t rectArgumentsValid(Kimg_Layer *layer, int32_t width, int32_t height, const Kimg_PixelRect *rect,
                                  const char *function, Kerr_ErrorReport **err)
{
    if (!layerUsable(layer, function, err)) return 0;
    // The element size must agree with the pixel type, because the read and write loops compute
    // addresses from it.
    if (!rect || !rect->data || kgda_PixelTypeSize(rect->pixelType) == 0 ||
        rect->elementSize != kgda_PixelTypeSize(rect->pixelType)) {
        KERR_RAISE_AS(function, err, 2, nullptr, "No valid pixel rectangle given for layer %s", layer->name);
        return 0;
    }
    // The rectangle may be larger than the part transferred, which then fills its upper left
    // corner. Position is not checked here, as reads and writes treat pixels outside the layer in
    // their own ways.
    if (width < 1 || height < 1 || width > rect->width || height > rect->height) {
        KERR_RAISE_AS(function, err, 2, nullptr, "A %d x %d rectangle does not fit a %d x %d pixel rectangle (%s)",
                      (int)width, (int)height, (int)rect->width, (int)rect->height, layer->name);
        return 0;
    }
    return 1;
}

extern "C" void kimg_LayerRead(Kimg_Layer *layer, int32_t column, int32_t row, int32_t width, int32_t height,
                               Kimg_PixelRect *rect, Kerr_ErrorReport **err)
{
    KERR_CLEAR(err);
    Kerr_ErrorReport *local = nullptr;
    if (!rectArgumentsValid(layer, width, height, rect, __func__, err)) return;
    try {
        // cacheReady is called inside the try because it may allocate the cache. Unlike
        // kimg_ReadRectAtLevel, this path applies the stretch set on the layer.
        readRect(layer, layer->level, column, row, width, height, rect, 1, cacheReady(layer->state), &local);
    } catch (const std::bad_alloc &) {
        /* a cache that could not take a block may be half updated: it goes */
        kimg_StoreBlockRelease(layer->state->store);
        cacheDrop(layer->state);
        KERR_RAISE_AS("kimg_LayerRead", &local, 2, nullptr, "Out of memory reading %d x %d pixels of %s", (int)width,
                      (int)height, layer->name);
    }
    if (local) KERR_RAISE(err, 2, local, "Cannot read %d x %d pixels at (%d, %d) of %s", (int)width, (int)height,
                          (int)column, (int)row, layer->name);
}

static void writeRect(Kimg_Layer *layer, int32_t level, int32_t column, int32_t row, int32_t width, int32_t height,
                      const Kimg_PixelRect *rect, Kerr_ErrorReport **err)
{
    Kerr_ErrorReport *local = nullptr;
    Kimg_LayerState *s = layer->state;
    Kimg_StoreLayer *stAt = nullptr;
    Kimg_Store *store = kimg_LevelStore(s, level, &stAt);
    const Kimg_StoreLayer *st = stAt;
    int32_t W, H;
    kimg_LevelSize(st->width, st->height, level, &W, &H);
    const int32_t type = st->pixelType, esize = kgda_PixelTypeSize(type);
    const int32_t bw = st->blockWidth, bh = st->blockHeight;
    // The start is inclusive and the end exclusive, unlike in readRect. With W = 100, column -3
    // and width 10 give c0 = 0, c1 = 7 and 7 columns.
    const int64_t c0 = column < 0 ? 0 : column, r0 = row < 0 ? 0 : row;
    const int64_t c1 = (int64_t)column + width < W ? (int64_t)column + width : W; /* exclusive */
    const int64_t r1 = (int64_t)row + height < H ? (int64_t)row + height : H;
    // A rectangle wholly outside the layer writes nothing and raises no report.
    if (c0 >= c1 || r0 >= r1) return;
    const int32_t nw = (int32_t)(c1 - c0);
    /* The covered part in the layer's type, row by row; made only when a
     * block cannot be packed straight from the rectangle. */
    std::vector<uint8_t> inner;
    auto innerMake = [&]() {
        // An empty buffer means not made yet. That test works because the covered part has at
        // least one pixel once the check above has passed.
        if (!inner.empty()) return;
        inner.resize((size_t)nw * (size_t)(r1 - r0) * (size_t)esize);
        for (int64_t y = r0; y < r1; y++) {
            // Skips the pixels of the rectangle that lie left of or above the layer: with column
            // -3 the first one used is the fourth of its row.
            const uint8_t *src = rect->data + ((size_t)(y - row) * (size_t)rect->width + (size_t)(c0 - column)) *
                                                  (size_t)rect->elementSize;
            kimg_PixelConvert(src, rect->pixelType, inner.data() + (size_t)(y - r0) * (size_t)nw * (size_t)esize,
                              type, (size_t)nw);
        }
    };
    /* Pixels of whole bytes in the layer's own type are packed as they are. */
    const bool direct = rect->pixelType == type && esize * 8 == kimg_PixelTypeBits(type);
    const size_t packedRow = kimg_PackedRowBytes(type, bw);
    // Reused for each block of the loop, like the unpacked block below, so both must be refilled
    // or cleared before new pixels go in.
    std::vector<uint8_t> packed(kimg_BlockBytes(st));
    std::vector<uint8_t> block((size_t)bw * (size_t)bh * (size_t)esize);
    for (int32_t br = (int32_t)(r0 / bh); br <= (int32_t)((r1 - 1) / bh); br++) {
        for (int32_t bc = (int32_t)(c0 / bw); bc <= (int32_t)((c1 - 1) / bw); bc++) {
            const int64_t bx0 = (int64_t)bc * bw, by0 = (int64_t)br * bh;
            // The block's end, cut at the layer's edge. With W = 100 and blocks of 64, block 1
            // ends at 100, so a write of columns 64 to 99 covers it whole and needs no read first.
            const int64_t vx1 = bx0 + bw < W ? bx0 + bw : W, vy1 = by0 + bh < H ? by0 + bh : H;
            const bool whole = c0 <= bx0 && c1 >= vx1 && r0 <= by0 && r1 >= vy1;
            if (whole && direct) {
                /* past the layer's edge a block holds zeros */
                if (vx1 - bx0 < bw || vy1 - by0 < bh) std::fill(packed.begin(), packed.end(), 0);
                for (int64_t y = by0; y < vy1; y++)
                    memcpy(packed.data() + (size_t)(y - by0) * packedRow,
                           rect->data + ((size_t)(y - row) * (size_t)rect->width + (size_t)(bx0 - column)) * (size_t)esize,
                           (size_t)(vx1 - bx0) * (size_t)esize);
                kimg_StoreBlockWrite(store, st, level, br, bc, packed.data(), &local);
                if (local) {
                    KERR_RAISE_AS("kimg_LayerWrite", err, 2, local, "Cannot write layer %s", layer->name);
                    return;
                }
                continue;
            }
            innerMake();
            if (whole) {
                // Nothing of the old block survives a whole write, so reading it is skipped. The
                // zeros are for the part beyond the layer's edge.
                std::fill(block.begin(), block.end(), 0);
            } else {
                // Read, change, write back: the pixels outside the rectangle must come through
                // unchanged. The block is unpacked so that types smaller than a byte can be
                // changed pixel by pixel.
                kimg_StoreBlockRead(store, st, level, br, bc, packed.data(), &local);
                if (local) {
                    KERR_RAISE_AS("kimg_LayerWrite", err, 2, local, "Cannot update layer %s", layer->name);
                    return;
                }
                for (int32_t y = 0; y < bh; y++)
                    kimg_PixelsUnpack(packed.data() + (size_t)y * packedRow, type, bw,
                                      block.data() + (size_t)y * (size_t)bw * (size_t)esize);
            }
            // The part of the rectangle inside this block, ends exclusive. It is laid over the old
            // pixels, or over the zeros.
            const int64_t x0 = bx0 > c0 ? bx0 : c0, x1 = bx0 + bw < c1 ? bx0 + bw : c1;
            const int64_t y0 = by0 > r0 ? by0 : r0, y1 = by0 + bh < r1 ? by0 + bh : r1;
            for (int64_t y = y0; y < y1; y++)
                memcpy(block.data() + ((size_t)(y - by0) * (size_t)bw + (size_t)(x0 - bx0)) * (size_t)esize,
                       inner.data() + ((size_t)(y - r0) * (size_t)nw + (size_t)(x0 - c0)) * (size_t)esize,
                       (size_t)(x1 - x0) * (size_t)esize);
            // Packs full rows of the block, including columns past the layer's edge, because the
            // store takes blocks of one fixed size.
            for (int32_t y = 0; y < bh; y++)
                kimg_PixelsPack(block.data() + (size_t)y * (size_t)bw * (size_t)esize, type, bw,
                                packed.data() + (size_t)y * packedRow);
            kimg_StoreBlockWrite(store, st, level, br, bc, packed.data(), &local);
            if (local) {
                KERR_RAISE_AS("kimg_LayerWrite", err, 2, local, "Cannot write layer %s", layer->name);
                return;
            }
        }
    }
}

/* Working buffers are sized by the layer and the rectangle; running out of
 * memory for them is a report, not an exception across the C interface. */
void kimg_ReadRectAtLevel(Kimg_Layer *layer, int32_t level, int32_t column, int32_t row, int32_t width,
                          int32_t height, Kimg_PixelRect *rect, int32_t stretch, Kerr_ErrorReport **err)
{
    KERR_CLEAR(err);
    try {
        // The null cache is what makes these reads pass the tile cache by.
        readRect(layer, level, column, row, width, height, rect, stretch, nullptr, err);
    } catch (const std::bad_alloc &) {
        // The exception skipped the release in readRect. The level decides which store the view
        // came from, so both are released.
        kimg_StoreBlockRelease(layer->state->store);
        if (layer->state->side) kimg_StoreBlockRelease(layer->state->side);
        KERR_RAISE_AS("kimg_LayerRead", err, 2, nullptr, "Out of memory reading %d x %d pixels of %s", (int)width,
                      (int)height, layer->name);
    }
}

void kimg_WriteRectAtLevel(Kimg_Layer *layer, int32_t level, int32_t column, int32_t row, int32_t width,
                           int32_t height, const Kimg_PixelRect *rect, Kerr_ErrorReport **err)
{
    KERR_CLEAR(err);
    // Dropped before the first block is written, so no old block can be served later even when the
    // write fails halfway. No batch is opened here; kimg_LayerWrite calls this inside its own.
    cacheDrop(layer->state);
    try {
        writeRect(layer, level, column, row, width, height, rect, err);
    } catch (const std::bad_alloc &) {
        KERR_RAISE_AS("kimg_LayerWrite", err, 2, nullptr, "Out of memory writing %d x %d pixels of %s", (int)width,
                      (int)height, layer->name);
    }
}

extern "C" void kimg_LayerWrite(Kimg_Layer *layer, int32_t column, int32_t row, int32_t width, int32_t height,
                                const Kimg_PixelRect *rect, Kerr_ErrorReport **err)
{
    KERR_CLEAR(err);
    Kerr_ErrorReport *local = nullptr;
    if (!rectArgumentsValid(layer, width, height, rect, __func__, err)) return;
    Kimg_LayerState *s = layer->state;
    // Removing the reduced levels, the pixels and the change time go into one batch, so the image
    // file gets them together or not at all.
    kimg_StoreBatchBegin(s->store, &local);
    if (local) {
        KERR_RAISE(err, 2, local, "Cannot write layer %s", layer->name);
        return;
    }
    // Must be tested before the image's own levels: with a side file in use, s->stored.levels may
    // hold the side file's count, while the blocks to delete are in the side file.
    if (layer->level == 0 && s->side && s->sideStored.levels > 0) {
        /* the side file's levels no longer match either */
        kimg_StoreBatchBegin(s->side, &local);
        if (!local) kimg_StoreLevelsDelete(s->side, s->sideStored.id, 1, &local);
        if (!local) kimg_StoreLayerSetLevels(s->side, &s->sideStored, 0, &local);
        if (!local) kimg_StoreBatchCommit(s->side, &local);
        if (local) kimg_StoreBatchRollback(s->side);
        else s->sideStored.levels = 0;
    } else if (layer->level == 0 && s->stored.levels > 0) {
        // Levels kept in the image file itself are removed in the same batch as the pixel write,
        // so a rollback brings them back.
        kimg_StoreLevelsDelete(s->store, s->stored.id, 1, &local);
        if (!local) kimg_StoreLayerSetLevels(s->store, &s->stored, 0, &local);
    }
    if (!local) kimg_WriteRectAtLevel(layer, layer->level, column, row, width, height, rect, &local);
    /* The change time is written once a second at most: many small writes
     * of one moment share it. */
    const double now = (double)ktim_Now();
    if (!local && now != s->changeWritten) kimg_StoreChangeTimePut(s->store, &s->stored, now, &local);
    if (!local) kimg_StoreBatchCommit(s->store, &local);
    if (local) {
        kimg_StoreBatchRollback(s->store);
        KERR_RAISE(err, 2, local, "Cannot write %d x %d pixels at (%d, %d) of %s", (int)width, (int)height,
                   (int)column, (int)row, layer->name);
        return;
    }
    // Set only after the commit. After a rollback the old value stands, and the next write stores
    // the time again.
    s->changeWritten = now;
    // Also clears a count taken over from a side file, which the side branch above changes only in
    // s->sideStored.
    if (layer->level == 0) s->stored.levels = 0;
}

/* Re-reads the stored level count (another open layer may have changed it). */
static int32_t refreshLevels(Kimg_Layer *layer, Kerr_ErrorReport **err)
{
    Kerr_ErrorReport *local = nullptr;
    Kimg_LayerState *s = layer->state;
    Kimg_StoreLayer now;
    if (!kimg_StoreLayerFind(s->store, s->stored.name, &now, &local)) {
        if (local) KERR_RAISE_AS("kimg_SSLayer", err, 2, local, "Cannot read layer %s", layer->name);
        else KERR_RAISE_AS("kimg_SSLayer", err, 2, nullptr, "Layer %s is no longer in its file", layer->name);
        return 0;
    }
    // Only the count is taken over; the rest of the record stays as it was at opening.
    s->stored.levels = now.levels;
    if (s->side) {
        Kimg_StoreLayer side;
        // An open side file must still contain the layer. Its absence is an error here, whereas at
        // opening it just meant no reduced layers.
        if (kimg_StoreLayerFind(s->side, s->stored.name, &side, &local) != 1) {
            KERR_RAISE_AS("kimg_SSLayer", err, 2, local, "Cannot read the reduced layers of %s", layer->name);
            return 0;
        }
        s->sideStored.levels = side.levels;
        // The side file's count stands in only when the image has no levels of its own, the same
        // rule as at opening.
        if (s->stored.levels == 0) s->stored.levels = side.levels;
    }
    return 1;
}

/* The body of kimg_SSLayerNamesGet: `*list` and `*f` hold what it made,
 * for the caller to free should an allocation fail. */
static void reducedNamesGet(Kimg_Layer *layer, Kstr_StringList **names, int32_t **factors, Kstr_StringList *&list,
                            int32_t *&f, Kerr_ErrorReport **err)
{
    const char *function = "kimg_SSLayerNamesGet";
    Kerr_ErrorReport *local = nullptr;
    std::string file, part;
    int32_t ignored, levels;
    // The results are nulled before the first check, so they are defined on each error path.
    if (names) *names = nullptr;
    if (factors) *factors = nullptr;
    if (!layerUsable(layer, function, err)) return;
    if (!refreshLevels(layer, &local)) {
        KERR_RAISE_AS(function, err, 2, local, "Cannot list the reduced layers of %s", layer->name);
        return;
    }
    // The result needs no check: fullName built the base name from parts this same parser had
    // accepted.
    parseLayerName(layer->state->baseName, &file, &part, &ignored);
    levels = layer->state->stored.levels;
    list = (Kstr_StringList *)kmsc_HeapMalloc(sizeof *list);
    // At least one element is asked for, because an allocation of zero bytes may return null and
    // would look like a lack of memory.
    f = (int32_t *)kmsc_HeapMalloc(sizeof(int32_t) * (size_t)(levels > 0 ? levels : 1));
    if (!list || !f) {
        kmsc_HeapFree(list);
        kmsc_HeapFree(f);
        list = nullptr;
        f = nullptr;
        KERR_RAISE_AS(function, err, 2, nullptr, "Out of memory listing the reduced layers of %s", layer->name);
        return;
    }
    list->count = 0;
    list->strings = nullptr;
    for (int32_t l = 1; l <= levels; l++) {
        // Entry l - 1 belongs to level l. Three levels give the factors 2, 4 and 8, in the same
        // order as the names.
        f[l - 1] = 1 << l;
        kstr_StringListAppend(list, fullName(file.c_str(), part.c_str(), 1 << l).c_str(), &local);
        if (local) {
            KERR_RAISE_AS(function, err, 2, local, "Cannot list the reduced layers of %s", layer->name);
            kstr_StringListDelete(list);
            kmsc_HeapFree(f);
            list = nullptr;
            f = nullptr;
            return;
        }
    }
    // Either result may be left out by passing null. What is not handed over is freed here, and
    // the rest belongs to the caller.
    if (names) *names = list;
    else kstr_StringListDelete(list);
    if (factors) *factors = f;
    else kmsc_HeapFree(f);
    // Both are references to the caller's variables. Clearing them marks that nothing is left for
    // its cleanup to free.
    list = nullptr;
    f = nullptr;
}

extern "C" void kimg_SSLayerNamesGet(Kimg_Layer *layer, Kstr_StringList **names, int32_t **factors,
                                     Kerr_ErrorReport **err)
{
    KERR_CLEAR(err);
    Kstr_StringList *list = nullptr;
    int32_t *f = nullptr;
    try {
        reducedNamesGet(layer, names, factors, list, f, err);
        return;
    } catch (const std::bad_alloc &) {
    } catch (const std::length_error &) {
    }
    // Frees what reducedNamesGet had made when the exception came. Nothing in it throws before the
    // layer is checked, so layer->name can be used in the report.
    kstr_StringListDelete(list);
    kmsc_HeapFree(f);
    if (names) *names = nullptr;
    if (factors) *factors = nullptr;
    outOfMemory(__func__, "listing the reduced layers of", layer->name, err);
}


extern "C" int32_t kimg_SSLayerValid(Kimg_Layer *layer, Kerr_ErrorReport **err)
{
    KERR_CLEAR(err);
    Kerr_ErrorReport *local = nullptr;
    if (!layerUsable(layer, __func__, err)) return 0;
    if (!refreshLevels(layer, &local)) {
        KERR_RAISE(err, 2, local, "Cannot check the reduced layers of %s", layer->name);
        return 0;
    }
    const Kimg_StoreLayer *st = &layer->state->stored;
    // Compares counts only: the layer is valid when it has at least as many levels as its size
    // calls for. The pixels of those levels are not looked at.
    return st->levels >= kimg_SSLevelCount(st->width, st->height);
}

extern "C" Kprj_MapInfo *kimg_LayerMapInfoGet(Kimg_Layer *layer, Kerr_ErrorReport **err)
{
    KERR_CLEAR(err);
    Kerr_ErrorReport *local = nullptr;
    if (!layerUsable(layer, __func__, err)) return nullptr;
    // A layer without map information gives null and no report, so a caller tells the cases apart
    // by the error report. kimg_MapInfoRead raises one for that case.
    Kprj_MapInfo *m = kimg_StoreMapInfoGet(layer->state->store, &layer->state->stored, &local);
    if (local) KERR_RAISE(err, 2, local, "Cannot read the map information of %s", layer->name);
    return m;
}

extern "C" Kprj_MapInfo *kimg_MapInfoRead(Kimg_Layer *layer, Kerr_ErrorReport **err)
{
    KERR_CLEAR(err);
    Kerr_ErrorReport *local = nullptr;
    if (!layerUsable(layer, __func__, err)) return nullptr;
    Kprj_MapInfo *m = kimg_StoreMapInfoGet(layer->state->store, &layer->state->stored, &local);
    if (local) KERR_RAISE(err, 2, local, "Cannot read the map information of %s", layer->name);
    else if (!m) KERR_RAISE(err, 2, nullptr, "Layer %s has no map information", layer->name);
    return m;
}

extern "C" void kimg_MapInfoWrite(Kimg_Layer *layer, const Kprj_MapInfo *mapInfo, Kerr_ErrorReport **err)
{
    KERR_CLEAR(err);
    Kerr_ErrorReport *local = nullptr;
    if (!layerUsable(layer, __func__, err)) return;
    Kimg_Store *store = layer->state->store;
    kimg_StoreBatchBegin(store, &local);
    if (!local) {
        kimg_StoreMapInfoPut(store, &layer->state->stored, mapInfo, &local);
        // Put in the same batch as the map information, so that one does not change in the file
        // without the other.
        if (!local) kimg_StoreMapModelPut(store, &layer->state->stored, nullptr, nullptr, nullptr, &local);
        if (!local) kimg_StoreBatchCommit(store, &local);
        else kimg_StoreBatchRollback(store);
    }
    if (local) KERR_RAISE(err, 2, local, "Cannot write the map information of %s", layer->name);
}

extern "C" void kimg_LayerMapProjectionRead(Kimg_Layer *layer, Kprj_Projection **projection, Kerr_ErrorReport **err)
{
    KERR_CLEAR(err);
    Kerr_ErrorReport *local = nullptr;
    Kprj_ProParameters *p = nullptr;
    Kprj_Projection *made = nullptr;
    // Cleared before the other checks, so the caller finds null after an error and also when the
    // layer has no projection, which raises no report.
    if (projection) *projection = nullptr;
    if (!projection) {
        KERR_RAISE(err, 2, nullptr, "No place for the projection of %s", layer ? layer->name : "(no layer)");
        return;
    }
    if (!layerUsable(layer, __func__, err)) return;
    p = kimg_StoreProjectionGet(layer->state->store, &layer->state->stored, &local);
    if (local) {
        KERR_RAISE(err, 2, local, "Cannot read the projection of %s", layer->name);
        return;
    }
    if (!p) return;
    /* A record PROJ cannot take (an external projection, say) is still the
     * layer's projection: it comes back without conversions. */
    made = kprj_ProjectionInit(nullptr, p, &local);
    // A failure to set up the projection is not passed on, since the parameters alone are still
    // returned below.
    kerr_DeleteErrorReportEx(&local);
    if (!made) {
        made = (Kprj_Projection *)kmsc_HeapMalloc(sizeof *made);
        if (!made) {
            KERR_RAISE(err, 2, nullptr, "Out of memory reading the projection of %s", layer->name);
            kprj_ProParametersFree(&p);
            return;
        }
        memset(made, 0, sizeof *made);
        // The parameters move into the new record. p is cleared so that the release further down
        // does not free what the caller now holds.
        made->parameters = p;
        p = nullptr;
    }
    kprj_ProParametersFree(&p);
    *projection = made;
}

extern "C" void kimg_LayerMapProjectionWrite(Kimg_Layer *layer, const Kprj_ProParameters *parameters,
                                             Kerr_ErrorReport **err)
{
    KERR_CLEAR(err);
    Kerr_ErrorReport *local = nullptr;
    if (!layerUsable(layer, __func__, err)) return;
    Kimg_Store *store = layer->state->store;
    kimg_StoreBatchBegin(store, &local);
    if (!local) {
        // The put and its commit form one batch, and a failed put is rolled back so that the file
        // keeps its former projection.
        kimg_StoreProjectionPut(store, &layer->state->stored, parameters, &local);
        if (!local) kimg_StoreBatchCommit(store, &local);
        else kimg_StoreBatchRollback(store);
    }
    if (local) KERR_RAISE(err, 2, local, "Cannot write the projection of %s", layer->name);
}

char *kimg_SideFileName(const char *fileName, const char *extension)
{
    const char *slash = strrchr(fileName, '/');
    // Only a dot in the last path component counts. "/d/x.img" becomes "/d/x.rrd", and "/a.b/img"
    // becomes "/a.b/img.rrd" with its directory left alone. The result is allocated, and
    // kimg_SideOpen frees it.
    const char *dot = strrchr(slash ? slash + 1 : fileName, '.');
    size_t keep = dot ? (size_t)(dot - fileName) : strlen(fileName);
    return kstr_Sprintf("%.*s%s", (int)keep, fileName, extension);
}

Kimg_Store *kimg_LevelStore(Kimg_LayerState *s, int32_t level, Kimg_StoreLayer **stored)
{
    // Level 0 always comes from the image. Reads and writes both go through here, so a reduced
    // level is looked up where it was written.
    if (level > 0 && s->side) {
        *stored = &s->sideStored;
        return s->side;
    }
    *stored = &s->stored;
    return s->store;
}

int32_t kimg_SideOpen(Kimg_Layer *layer, int32_t create, Kerr_ErrorReport **err)
{
    Kerr_ErrorReport *local = nullptr;
    Kimg_LayerState *s = layer->state;
    int32_t found = 0;
    struct stat sb;
    // Returns 1 once the side file is open with a matching layer. Without create, a missing file
    // or a file lacking this layer gives 0 and no report; the other failures give 0 with one.
    if (s->side) return 1;
    char *name = kimg_SideFileName(kimg_StoreFileName(s->store), s->sideExtension ? s->sideExtension : ".rrd");
    if (!name) {
        KERR_RAISE(err, 2, nullptr, "Out of memory opening the reduced layers of %s", layer->name);
        return 0;
    }
    if (stat(name, &sb) != 0) {
        if (!create) {
            kmsc_HeapFree(name);
            return 0;
        }
        /* a new side file is made whole and put in place at its close */
        Kimg_Store *made = kimg_StoreOpen(name, KIMG_STORE_CREATE, &local);
        // Finishing puts the empty file in place, and it is then opened again below in the same
        // way as one that was there before.
        if (made) kimg_StoreFinish(made, &local);
        if (local) {
            KERR_RAISE(err, 2, local, "Cannot create %s", name);
            kmsc_HeapFree(name);
            return 0;
        }
    }
    // Opened for writing when it is to be created or filled, or when the image is open for writing
    // and the side file permits it. kimg_LayerWrite needs that access to remove outdated levels.
    s->side = kimg_StoreOpen(name,
                             create || (kimg_StoreWritable(s->store) && kfio_FileWritable(name)) ? KIMG_STORE_WRITE
                                                                                                : KIMG_STORE_READ,
                             &local);
    if (s->side) found = kimg_StoreLayerFind(s->side, s->stored.name, &s->sideStored, &local);
    if (s->side && !found && !local && create) {
        // The new entry copies the image layer's size, type and blocks, so it passes the
        // comparison below. It starts with no levels, as none are stored yet.
        s->sideStored = s->stored;
        s->sideStored.levels = 0;
        kimg_StoreLayerAdd(s->side, &s->sideStored, &local);
        found = !local;
    }
    // Reads of reduced levels take size, type and block layout from the side file's record, so a
    // side file made for a different image must not be used.
    if (found && !local &&
        (s->sideStored.width != s->stored.width || s->sideStored.height != s->stored.height ||
         s->sideStored.pixelType != s->stored.pixelType || s->sideStored.blockWidth != s->stored.blockWidth ||
         s->sideStored.blockHeight != s->stored.blockHeight))
        KERR_RAISE(&local, 2, nullptr, "The reduced layers of %s in %s do not match it", layer->name, name);
    if (local || !found) {
        if (local) KERR_RAISE(err, 2, local, "Cannot open the reduced layers in %s", name);
        kimg_StoreClose(s->side);
        // A null side is what sends kimg_LevelStore back to the image, so it must not keep
        // pointing at a closed store.
        s->side = nullptr;
        kmsc_HeapFree(name);
        return 0;
    }
    kmsc_HeapFree(name);
    return 1;
}
