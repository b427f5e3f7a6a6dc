/*
 * Inside the image-file code of hostcore: the raster block store, pixel
 * packing, and the open-layer state. Nothing outside host/hostcore/kimg*,
 * ksta* and khst* includes this header.
 *
 * The block store keeps layers, raster blocks, statistics, map info and
 * projections of one image file (a node-tree file). It is the only code that
 * knows the file's nodes and tables; the rest sees layers by their stored
 * description (with the block key in `id`) and blocks as packed byte arrays
 * of a fixed size.
 */
#ifndef HOSTCORE_KIMG_INTERNAL_H
#define HOSTCORE_KIMG_INTERNAL_H

#include <stddef.h>
#include <stdint.h>
#include "host/hostcore/kerr.h"
#include "host/hostcore/kimg.h"
#include "host/hostcore/kprj.h"
#include "host/hostcore/ksta.h"

typedef struct Kimg_Store Kimg_Store;

/* Layer metadata as stored. */
typedef struct Kimg_StoreLayer {
    int64_t id; /* block key: the layer's row in kimg_layer */
    char name[256];
    int32_t width, height, pixelType, layerType, blockWidth, blockHeight;
    int32_t levels; /* reduced levels stored, 0..kimg_SSLevelCount */
} Kimg_StoreLayer;

enum { KIMG_STORE_READ = 0, KIMG_STORE_WRITE = 1, KIMG_STORE_CREATE = 2 };

/* Largest block side accepted from a file or a creator. */
#define KIMG_MAX_BLOCK_SIDE 4096
#define KIMG_DEFAULT_BLOCK_SIDE 256
#define KIMG_MAX_BLOCK_BYTES ((size_t)64 << 20)
#define KIMG_MAX_SIDE (1 << 30)

Kimg_Store *kimg_StoreOpen(const char *fileName, int32_t mode, Kerr_ErrorReport **err);
void kimg_StoreClose(Kimg_Store *store);
/* As kimg_StoreClose, reporting a failed close: a file created anew is put
 * in place of the old one only at its close, which may fail. */
void kimg_StoreFinish(Kimg_Store *store, Kerr_ErrorReport **err);
int32_t kimg_StoreWritable(const Kimg_Store *store);
const char *kimg_StoreFileName(const Kimg_Store *store);
/* What a reader must compare to know that the file's pixels may have
 * changed since it last looked: stamp[0] counts this process's raster
 * writes to the file (through any open layer), stamp[1] is SQLite's data
 * version (changed by commits of other connections and processes). Either
 * differing means changed; -1 when it cannot be told. */
void kimg_StoreChangeStamp(Kimg_Store *store, int64_t stamp[2]);

/* Write batches: one transaction; nested begins are counted. */
void kimg_StoreBatchBegin(Kimg_Store *store, Kerr_ErrorReport **err);
void kimg_StoreBatchCommit(Kimg_Store *store, Kerr_ErrorReport **err);
void kimg_StoreBatchRollback(Kimg_Store *store);
/* Asks the system to start writing to disk what the open batch has written
 * to the file so far, without waiting for it, so that the commit's sync
 * finds less left to do. Changes neither the file's contents nor its
 * locks; does nothing where it cannot. */
void kimg_StoreWriteBackStart(Kimg_Store *store);

/* Layer names in file order. */
Kstr_StringList *kimg_StoreLayerNames(Kimg_Store *store, Kerr_ErrorReport **err);
/* 1 found (metadata checked), 0 not found; failures report. */
int32_t kimg_StoreLayerFind(Kimg_Store *store, const char *name, Kimg_StoreLayer *layer, Kerr_ErrorReport **err);
/* Adds a layer (fields checked; levels set 0) in one batch; sets layer->id. */
void kimg_StoreLayerAdd(Kimg_Store *store, Kimg_StoreLayer *layer, Kerr_ErrorReport **err);
/* As kimg_StoreLayerAdd, storing the fields unchecked (test control only). */
void kimg_StoreLayerAddUnchecked(Kimg_Store *store, Kimg_StoreLayer *layer, Kerr_ErrorReport **err);
/* Renames a layer (its block key, nodes and blocks stay), refusing a name
 * that is taken or cannot name a layer; one batch. */
void kimg_StoreLayerRename(Kimg_Store *store, const char *name, const char *newName, Kerr_ErrorReport **err);
/* Removes a layer with its nodes and every block of every level; one batch. */
void kimg_StoreLayerRemove(Kimg_Store *store, const char *name, Kerr_ErrorReport **err);
void kimg_StoreLayerSetType(Kimg_Store *store, const Kimg_StoreLayer *layer, int32_t layerType, Kerr_ErrorReport **err);
void kimg_StoreLayerSetLevels(Kimg_Store *store, const Kimg_StoreLayer *layer, int32_t levels, Kerr_ErrorReport **err);
/* Rewrites the file's image header with another schema (test control only). */
void kimg_StoreSchemaSet(Kimg_Store *store, int32_t schema, Kerr_ErrorReport **err);

/* Bytes of one packed block of the layer. */
size_t kimg_BlockBytes(const Kimg_StoreLayer *layer);
/* Reads a block into `packed` (kimg_BlockBytes bytes). Returns 1 when it was
 * stored, 0 when not (the buffer is then zeroed); a stored block of the
 * wrong size is a failure. */
int32_t kimg_StoreBlockRead(Kimg_Store *store, const Kimg_StoreLayer *layer, int32_t level, int32_t blockRow,
                            int32_t blockColumn, uint8_t *packed, Kerr_ErrorReport **err);
/* As kimg_StoreBlockRead without the copy: *packed points at the stored
 * bytes until the next call on the store, or is null when the block was
 * never written (it reads as zeros). */
int32_t kimg_StoreBlockView(Kimg_Store *store, const Kimg_StoreLayer *layer, int32_t level, int32_t blockRow,
                            int32_t blockColumn, const uint8_t **packed, Kerr_ErrorReport **err);
/* Ends the last view; a view left open would hold the file's read lock. */
void kimg_StoreBlockRelease(Kimg_Store *store);
void kimg_StoreBlockWrite(Kimg_Store *store, const Kimg_StoreLayer *layer, int32_t level, int32_t blockRow,
                          int32_t blockColumn, const uint8_t *packed, Kerr_ErrorReport **err);
/* Removes every block of the layer at `fromLevel` and finer-numbered levels. */
void kimg_StoreLevelsDelete(Kimg_Store *store, int64_t layerId, int32_t fromLevel, Kerr_ErrorReport **err);

/* Statistics and histogram of level 0. Get returns 0 when none is stored;
 * `histogram` may be null (only the statistics are read), else the bins are
 * allocated on the heap. */
void kimg_StoreStatisticsPut(Kimg_Store *store, const Kimg_StoreLayer *layer, const Ksta_Statistics *statistics,
                             const Ksta_Histogram *histogram, Kerr_ErrorReport **err);
int32_t kimg_StoreStatisticsGet(Kimg_Store *store, const Kimg_StoreLayer *layer, Ksta_Statistics *statistics,
                                Ksta_Histogram *histogram, Kerr_ErrorReport **err);

/* Map info and projection (null removes them); Get returns null without a
 * report when none is stored, with one when it cannot be read. */
void kimg_StoreMapInfoPut(Kimg_Store *store, const Kimg_StoreLayer *layer, const Kprj_MapInfo *mapInfo,
                          Kerr_ErrorReport **err);
Kprj_MapInfo *kimg_StoreMapInfoGet(Kimg_Store *store, const Kimg_StoreLayer *layer, Kerr_ErrorReport **err);
void kimg_StoreProjectionPut(Kimg_Store *store, const Kimg_StoreLayer *layer, const Kprj_ProParameters *projection,
                             Kerr_ErrorReport **err);
Kprj_ProParameters *kimg_StoreProjectionGet(Kimg_Store *store, const Kimg_StoreLayer *layer, Kerr_ErrorReport **err);
/* A map model map info cannot hold: projection and unit names (may be null)
 * and the affine (a0, a1, a2, b0, b1, b2) from pixel centres to map
 * coordinates; a null affine removes it. Get: 1 with *proName and *units new
 * heap texts (or null) and `affine` filled, 0 none stored, -1 with a report. */
void kimg_StoreMapModelPut(Kimg_Store *store, const Kimg_StoreLayer *layer, const char *proName, const char *units,
                           const double *affine, Kerr_ErrorReport **err);
int32_t kimg_StoreMapModelGet(Kimg_Store *store, const Kimg_StoreLayer *layer, char **proName, char **units,
                              double affine[6], Kerr_ErrorReport **err);

/* The layer's descriptor table: its columns, "Histogram" first when a
 * histogram is stored, then the stored columns in order. Returns their
 * number (appending their names to `names` when given), -1 with a report. */
int32_t kimg_StoreTableColumns(Kimg_Store *store, const Kimg_StoreLayer *layer, Kstr_StringList *names,
                               Kerr_ErrorReport **err);
/* Appends a column of `count` values to the table (test control only). */
void kimg_StoreTableColumnAdd(Kimg_Store *store, const Kimg_StoreLayer *layer, const char *name, const double *values,
                              int32_t count, Kerr_ErrorReport **err);
/* Removes the table: its columns, the histogram and the statistics derived
 * from it, inside the caller's batch. */
void kimg_StoreTableRemove(Kimg_Store *store, const Kimg_StoreLayer *layer, Kerr_ErrorReport **err);
/* When the layer's pixels or statistics last changed (seconds since 1970).
 * Get: 1 read, 0 none stored (files written before the time was kept), -1
 * with a report. */
void kimg_StoreChangeTimePut(Kimg_Store *store, const Kimg_StoreLayer *layer, double timeStamp, Kerr_ErrorReport **err);
int32_t kimg_StoreChangeTimeGet(Kimg_Store *store, const Kimg_StoreLayer *layer, double *timeStamp,
                                Kerr_ErrorReport **err);

/* Sub-byte packing: pixel i of a row sits in byte i*bits/8 at bit
 * (i*bits)%8 counted from the least significant bit. Rows start on a byte. */
size_t kimg_PackedRowBytes(int32_t pixelType, int32_t width);
void kimg_PixelsUnpack(const uint8_t *packedRow, int32_t pixelType, int32_t count, uint8_t *unpacked);
void kimg_PixelsPack(const uint8_t *unpacked, int32_t pixelType, int32_t count, uint8_t *packedRow);

/* Level size: level 0 is the layer, each level halves rounding up. */
void kimg_LevelSize(int32_t width, int32_t height, int32_t level, int32_t *levelWidth, int32_t *levelHeight);

/* Open-layer state. */
struct Kimg_LayerState {
    Kimg_Store *store;
    Kimg_StoreLayer stored;     /* level-0 metadata */
    char *baseName;             /* full name of the level-0 layer */
    int32_t stretchSet;
    double stretchScale, stretchOffset;
    Kmet_MeterInfo *meter;
    int32_t skipX, skipY;
    int32_t ignoreSet;
    double ignoreValue;
    const struct Kaoi_AreaOfInterest *aoi; /* borrowed from the caller, or null */
    int32_t binType;            /* KSTA_BIN_LINEAR or KSTA_BIN_LOG asked for by option 15 */
    int32_t binCount;           /* its bins; 0 the default bins */
    double changeWritten;       /* change time this handle last committed (0 none) */
    int32_t reducePending;
    int32_t reduce2x2;
    int32_t reduceExternal;     /* option 39 given: reduced layers go to the side file */
    char *sideExtension;        /* its extension, ".rrd" */
    /* The side file of the reduced layers ("<image>.rrd", its own image
     * file), open when it holds this layer's levels or is being written;
     * its layer has the same size, type and blocks. Levels 1 and above are
     * read from and written to it while it is open. */
    Kimg_Store *side;
    Kimg_StoreLayer sideStored;
    struct Kimg_TileCache *cache; /* blocks kimg_LayerRead fetched; null until the first read */
};

/* The side file name of an image file: its extension (after the last '.'
 * of the leaf) replaced by `extension` (".rrd"). */
char *kimg_SideFileName(const char *fileName, const char *extension);
/* Opens the side file of the open layer (creating the file and the layer in
 * it when `create`); returns 1 open with the layer, 0 none (no report when
 * there is none and !create). */
int32_t kimg_SideOpen(Kimg_Layer *layer, int32_t create, Kerr_ErrorReport **err);
/* The store and layer record that hold `level` of the open layer. */
Kimg_Store *kimg_LevelStore(Kimg_LayerState *s, int32_t level, Kimg_StoreLayer **stored);

/* Reads a rectangle of the open layer at `level` (the layer's own or any
 * stored one) with edge replication into `rect`, converting; `stretch`
 * non-zero applies the layer's stretch to an unsigned 8-bit rectangle. */
void kimg_ReadRectAtLevel(Kimg_Layer *layer, int32_t level, int32_t column, int32_t row, int32_t width,
                          int32_t height, Kimg_PixelRect *rect, int32_t stretch, Kerr_ErrorReport **err);
/* Writes into the open layer at `level` (which may be above the layer's own)
 * inside the caller's batch. */
void kimg_WriteRectAtLevel(Kimg_Layer *layer, int32_t level, int32_t column, int32_t row, int32_t width,
                           int32_t height, const Kimg_PixelRect *rect, Kerr_ErrorReport **err);

/* Stretch conversion of unpacked elements to unsigned 8-bit:
 * clamp(round(value * scale + offset), 0, 255); complex uses the real part. */
void kimg_PixelStretchToU8(const void *src, int32_t srcType, uint8_t *dst, size_t count, double scale, double offset);

/* Records in the file that the open level-0 layer changed now: its
 * change time, and the descriptor table of `layer` (made when it has
 * columns now, dropped when none). Inside the caller's batch. */
void kimg_LayerChanged(Kimg_Layer *layer, Kerr_ErrorReport **err);
void kimg_LayerTableRefresh(Kimg_Layer *layer, Kerr_ErrorReport **err);

/* Counters for test control. */
extern int64_t kimgBlocksRead;
extern int64_t kimgBlocksWritten;
extern int64_t kimgCacheHits;
/* Bound of one open layer's tile cache in bytes (0: no caching). */
extern int64_t kimgCacheLimit;
#define KIMG_TILE_CACHE_BYTES ((int64_t)64 << 20)

#endif
