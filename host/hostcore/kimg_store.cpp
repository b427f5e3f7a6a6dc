/*
 * The raster block store of image files, on SQLite. Owns Kimg_Store records
 * (one database connection each) and the image tables of the file:
 *
 *   kimg_meta(key TEXT PRIMARY KEY, value INTEGER)        'image_schema' = 1
 *   kimg_layer(id INTEGER PRIMARY KEY, position, name TEXT UNIQUE, width,
 *              height, pixel_type, layer_type, block_width, block_height,
 *              levels)                                   one row per layer
 *   kimg_block(layer, level, block_row, block_column, data BLOB,
 *              UNIQUE(layer, level, block_row, block_column))
 *   kimg_statistics(layer INTEGER PRIMARY KEY, minimum .. stddev, skip_x,
 *              skip_y, pixel_count, time_stamp, bin_function, bin_count,
 *              bin_min, bin_max, bins BLOB)             level-0 statistics
 *   kimg_mapinfo(layer INTEGER PRIMARY KEY, pro_name, ulx, uly, lrx, lry,
 *              size_x, size_y, units)
 *
 * A block holds blockHeight packed rows of blockWidth pixels (row bytes
 * rounded up to a byte) for one level of a layer; level l has the layer's
 * size halved l times rounding up, the same block size, and blocks counted
 * from the upper-left. Blocks that were never written read as zeros. NaN
 * statistics are stored as NULL. Histogram bins are little-endian doubles.
 *
 * Every value read from the file is checked before it sizes anything; the
 * store never builds SQL from names or other outside text (all bound).
 */
#include "host/hostcore/kimg_internal.h"
#include "host/hostcore/kmsc.h"
#include "host/hostcore/kstr.h"

#include <sqlite3.h>
#include <sys/stat.h>

#include <cmath>
#include <cstdio>
#include <cstring>

int64_t kimgBlocksRead = 0;
int64_t kimgBlocksWritten = 0;

static const int32_t imageSchema = 1;

struct Kimg_Store {
    sqlite3 *db;
    char *fileName;
    int32_t batchDepth;
    sqlite3_stmt *blockRead;
    sqlite3_stmt *blockWrite;
};

static const char *createSql =
    "CREATE TABLE kimg_meta(key TEXT PRIMARY KEY, value INTEGER NOT NULL);"
    "INSERT INTO kimg_meta VALUES('image_schema', 1);"
    "CREATE TABLE kimg_layer(id INTEGER PRIMARY KEY, position INTEGER NOT NULL, name TEXT NOT NULL UNIQUE,"
    " width INTEGER NOT NULL, height INTEGER NOT NULL, pixel_type INTEGER NOT NULL, layer_type INTEGER NOT NULL,"
    " block_width INTEGER NOT NULL, block_height INTEGER NOT NULL, levels INTEGER NOT NULL DEFAULT 0);"
    "CREATE TABLE kimg_block(layer INTEGER NOT NULL, level INTEGER NOT NULL, block_row INTEGER NOT NULL,"
    " block_column INTEGER NOT NULL, data BLOB NOT NULL, UNIQUE(layer, level, block_row, block_column));"
    "CREATE TABLE kimg_statistics(layer INTEGER PRIMARY KEY, minimum REAL, maximum REAL, mean REAL, median REAL,"
    " mode REAL, stddev REAL, skip_x INTEGER, skip_y INTEGER, pixel_count REAL, time_stamp REAL,"
    " bin_function INTEGER, bin_count INTEGER, bin_min REAL, bin_max REAL, bins BLOB);"
    "CREATE TABLE kimg_mapinfo(layer INTEGER PRIMARY KEY, pro_name TEXT, ulx REAL, uly REAL, lrx REAL, lry REAL,"
    " size_x REAL, size_y REAL, units TEXT);";

static void raiseSql(Kerr_ErrorReport **err, const Kimg_Store *store, const char *what)
{
    KERR_RAISE_AS("kimg_Store", err, 2, nullptr, "Error %s in image file %s: %s", what, store->fileName,
                  sqlite3_errmsg(store->db));
}

/*
 * The database of an image file, or null with the failure raised into `err`.
 * This is the one place that knows how the file is opened: on node-tree
 * files it becomes the node-tree open and its database handle, the
 * node-tree file kept in the store and closed with it.
 */
static sqlite3 *openDatabase(const char *fileName, int32_t mode, Kerr_ErrorReport **err)
{
    sqlite3 *db = nullptr;
    int flags = mode == KIMG_STORE_READ ? SQLITE_OPEN_READONLY
              : mode == KIMG_STORE_WRITE ? SQLITE_OPEN_READWRITE : SQLITE_OPEN_READWRITE | SQLITE_OPEN_CREATE;
    if (sqlite3_open_v2(fileName, &db, flags | SQLITE_OPEN_NOMUTEX, nullptr) != SQLITE_OK) {
        KERR_RAISE_AS("kimg_StoreOpen", err, 2, nullptr, "Cannot open image file %s: %s", fileName,
                      db ? sqlite3_errmsg(db) : "out of memory");
        sqlite3_close(db);
        return nullptr;
    }
    sqlite3_busy_timeout(db, 5000);
    return db;
}

/* Creates the image tables in a new file, or checks that an existing file
 * has them in a schema this code reads; prepares the block statements.
 * Returns 1, or 0 with the failure raised into `err`. */
static int32_t attachImageTables(Kimg_Store *store, int32_t create, Kerr_ErrorReport **err)
{
    sqlite3_stmt *st = nullptr;
    const char *fileName = store->fileName;
    if (create) {
        if (sqlite3_exec(store->db, "PRAGMA page_size=65536; BEGIN;", nullptr, nullptr, nullptr) != SQLITE_OK ||
            sqlite3_exec(store->db, createSql, nullptr, nullptr, nullptr) != SQLITE_OK ||
            sqlite3_exec(store->db, "COMMIT;", nullptr, nullptr, nullptr) != SQLITE_OK) {
            KERR_RAISE_AS("kimg_StoreOpen", err, 2, nullptr, "Cannot create image file %s: %s", fileName,
                          sqlite3_errmsg(store->db));
            return 0;
        }
    }
    if (sqlite3_prepare_v2(store->db, "SELECT value FROM kimg_meta WHERE key = 'image_schema'", -1, &st, nullptr) !=
            SQLITE_OK ||
        sqlite3_step(st) != SQLITE_ROW) {
        KERR_RAISE_AS("kimg_StoreOpen", err, 2, nullptr, "%s is not an image file", fileName);
        sqlite3_finalize(st);
        return 0;
    }
    if (sqlite3_column_int64(st, 0) != imageSchema) {
        KERR_RAISE_AS("kimg_StoreOpen", err, 2, nullptr, "%s has image schema %lld, which this version cannot read",
                      fileName, (long long)sqlite3_column_int64(st, 0));
        sqlite3_finalize(st);
        return 0;
    }
    sqlite3_finalize(st);
    if (sqlite3_prepare_v2(store->db,
                           "SELECT data FROM kimg_block WHERE layer = ? AND level = ? AND block_row = ? AND block_column = ?",
                           -1, &store->blockRead, nullptr) != SQLITE_OK ||
        sqlite3_prepare_v2(store->db,
                           "INSERT OR REPLACE INTO kimg_block(layer, level, block_row, block_column, data) VALUES(?, ?, ?, ?, ?)",
                           -1, &store->blockWrite, nullptr) != SQLITE_OK) {
        KERR_RAISE_AS("kimg_StoreOpen", err, 2, nullptr, "%s is not an image file: %s", fileName,
                      sqlite3_errmsg(store->db));
        return 0;
    }
    return 1;
}

Kimg_Store *kimg_StoreOpen(const char *fileName, int32_t mode, Kerr_ErrorReport **err)
{
    KERR_CLEAR(err);
    Kimg_Store *store = nullptr;
    struct stat sb;
    if (!fileName || !*fileName) {
        KERR_RAISE(err, 2, nullptr, "No image file name given");
        return nullptr;
    }
    if (mode != KIMG_STORE_CREATE && (stat(fileName, &sb) != 0 || !S_ISREG(sb.st_mode))) {
        KERR_RAISE(err, 2, nullptr, "Cannot open image file %s: no such file", fileName);
        return nullptr;
    }
    store = (Kimg_Store *)kmsc_HeapMalloc(sizeof *store);
    if (store) {
        memset(store, 0, sizeof *store);
        store->fileName = kstr_Duplicate(fileName);
    }
    if (!store || !store->fileName) {
        kimg_StoreClose(store);
        KERR_RAISE(err, 2, nullptr, "Out of memory opening image file %s", fileName);
        return nullptr;
    }
    store->db = openDatabase(fileName, mode, err);
    if (!store->db || !attachImageTables(store, mode == KIMG_STORE_CREATE, err)) {
        kimg_StoreClose(store);
        return nullptr;
    }
    return store;
}

void kimg_StoreClose(Kimg_Store *store)
{
    if (!store) return;
    if (store->batchDepth > 0) kimg_StoreBatchRollback(store);
    sqlite3_finalize(store->blockRead);
    sqlite3_finalize(store->blockWrite);
    sqlite3_close(store->db);
    kmsc_HeapFree(store->fileName);
    kmsc_HeapFree(store);
}

int32_t kimg_StoreWritable(const Kimg_Store *store)
{
    return store && sqlite3_db_readonly(store->db, "main") == 0;
}

const char *kimg_StoreFileName(const Kimg_Store *store)
{
    return store ? store->fileName : "";
}

void kimg_StoreBatchBegin(Kimg_Store *store, Kerr_ErrorReport **err)
{
    KERR_CLEAR(err);
    if (store) sqlite3_reset(store->blockRead);
    if (!kimg_StoreWritable(store)) {
        KERR_RAISE(err, 2, nullptr, "Image file %s is open for reading only", kimg_StoreFileName(store));
        return;
    }
    if (store->batchDepth == 0 && sqlite3_exec(store->db, "BEGIN IMMEDIATE", nullptr, nullptr, nullptr) != SQLITE_OK) {
        raiseSql(err, store, "starting a write");
        return;
    }
    store->batchDepth++;
}

void kimg_StoreBatchCommit(Kimg_Store *store, Kerr_ErrorReport **err)
{
    KERR_CLEAR(err);
    if (!store || store->batchDepth == 0) return;
    if (--store->batchDepth > 0) return;
    sqlite3_reset(store->blockRead);
    if (sqlite3_exec(store->db, "COMMIT", nullptr, nullptr, nullptr) != SQLITE_OK) {
        raiseSql(err, store, "writing");
        sqlite3_exec(store->db, "ROLLBACK", nullptr, nullptr, nullptr);
    }
}

void kimg_StoreBatchRollback(Kimg_Store *store)
{
    if (!store || store->batchDepth == 0) return;
    store->batchDepth = 0;
    sqlite3_reset(store->blockRead);
    sqlite3_exec(store->db, "ROLLBACK", nullptr, nullptr, nullptr);
}

Kstr_StringList *kimg_StoreLayerNames(Kimg_Store *store, Kerr_ErrorReport **err)
{
    KERR_CLEAR(err);
    Kerr_ErrorReport *local = nullptr;
    sqlite3_stmt *st = nullptr;
    Kstr_StringList *list = nullptr;
    int rc;
    if (sqlite3_prepare_v2(store->db, "SELECT name FROM kimg_layer ORDER BY position, id", -1, &st, nullptr) != SQLITE_OK) {
        raiseSql(err, store, "listing layers");
        return nullptr;
    }
    /* An empty list is still a list. */
    list = (Kstr_StringList *)kmsc_HeapMalloc(sizeof *list);
    if (!list) {
        KERR_RAISE(err, 2, nullptr, "Out of memory listing the layers of %s", store->fileName);
        goto done;
    }
    list->count = 0;
    list->strings = nullptr;
    while ((rc = sqlite3_step(st)) == SQLITE_ROW) {
        const char *name = (const char *)sqlite3_column_text(st, 0);
        kstr_StringListAppend(list, name ? name : "", &local);
        if (local) {
            KERR_RAISE(err, 2, local, "Cannot list the layers of %s", store->fileName);
            kstr_StringListDelete(list);
            list = nullptr;
            goto done;
        }
    }
    if (rc != SQLITE_DONE) {
        raiseSql(err, store, "listing layers");
        kstr_StringListDelete(list);
        list = nullptr;
    }
done:
    sqlite3_finalize(st);
    return list;
}

/* Sides up to 2^30 pixels keep every doubled level size in 32 bits; blocks
 * up to 64 MiB bound what one block read allocates. */
static int32_t layerFieldsValid(const Kimg_StoreLayer *l)
{
    return l->width >= 1 && l->width <= KIMG_MAX_SIDE && l->height >= 1 && l->height <= KIMG_MAX_SIDE &&
           kimg_PixelTypeBits(l->pixelType) > 0 && l->layerType >= 0 && l->layerType <= 2 && l->blockWidth >= 1 &&
           l->blockWidth <= KIMG_MAX_BLOCK_SIDE && l->blockHeight >= 1 && l->blockHeight <= KIMG_MAX_BLOCK_SIDE &&
           kimg_BlockBytes(l) <= KIMG_MAX_BLOCK_BYTES && l->levels >= 0 &&
           l->levels <= kimg_SSLevelCount(l->width, l->height);
}

int32_t kimg_StoreLayerFind(Kimg_Store *store, const char *name, Kimg_StoreLayer *layer, Kerr_ErrorReport **err)
{
    KERR_CLEAR(err);
    sqlite3_stmt *st = nullptr;
    int32_t found = 0;
    int rc;
    if (sqlite3_prepare_v2(store->db,
                           "SELECT id, width, height, pixel_type, layer_type, block_width, block_height, levels"
                           " FROM kimg_layer WHERE name = ?",
                           -1, &st, nullptr) != SQLITE_OK) {
        raiseSql(err, store, "finding a layer");
        return 0;
    }
    sqlite3_bind_text(st, 1, name, -1, SQLITE_TRANSIENT);
    rc = sqlite3_step(st);
    if (rc == SQLITE_ROW) {
        int64_t v[7];
        for (int i = 0; i < 7; i++) v[i] = sqlite3_column_int64(st, i + 1);
        memset(layer, 0, sizeof *layer);
        layer->id = sqlite3_column_int64(st, 0);
        snprintf(layer->name, sizeof layer->name, "%s", name);
        int32_t in32 = 1;
        for (int i = 0; i < 7; i++) in32 = in32 && v[i] >= INT32_MIN && v[i] <= INT32_MAX;
        layer->width = in32 ? (int32_t)v[0] : 0;
        layer->height = (int32_t)v[1];
        layer->pixelType = (int32_t)v[2];
        layer->layerType = (int32_t)v[3];
        layer->blockWidth = (int32_t)v[4];
        layer->blockHeight = (int32_t)v[5];
        layer->levels = (int32_t)v[6];
        if (!in32 || !layerFieldsValid(layer)) {
            KERR_RAISE_AS("kimg_Store", err, 2, nullptr,
                          "Layer %s of image file %s is invalid (%lld x %lld pixels, pixel type %lld, blocks %lld x %lld)",
                          name, store->fileName, (long long)v[0], (long long)v[1], (long long)v[2], (long long)v[4],
                          (long long)v[5]);
        } else {
            found = 1;
        }
    } else if (rc != SQLITE_DONE) {
        raiseSql(err, store, "finding a layer");
    }
    sqlite3_finalize(st);
    return found;
}

void kimg_StoreLayerAdd(Kimg_Store *store, Kimg_StoreLayer *layer, Kerr_ErrorReport **err)
{
    KERR_CLEAR(err);
    sqlite3_stmt *st = nullptr;
    layer->levels = 0;
    if (!layerFieldsValid(layer) || !layer->name[0] || strpbrk(layer->name, "():")) {
        KERR_RAISE_AS("kimg_Store", err, 2, nullptr,
                      "Cannot add layer \"%s\" to %s: %d x %d pixels of type %d, blocks %d x %d", layer->name,
                      store->fileName, (int)layer->width, (int)layer->height, (int)layer->pixelType,
                      (int)layer->blockWidth, (int)layer->blockHeight);
        return;
    }
    if (sqlite3_prepare_v2(store->db,
                           "INSERT INTO kimg_layer(position, name, width, height, pixel_type, layer_type, block_width,"
                           " block_height, levels) VALUES((SELECT COUNT(*) FROM kimg_layer), ?, ?, ?, ?, ?, ?, ?, 0)",
                           -1, &st, nullptr) != SQLITE_OK) {
        raiseSql(err, store, "adding a layer");
        return;
    }
    sqlite3_bind_text(st, 1, layer->name, -1, SQLITE_TRANSIENT);
    sqlite3_bind_int(st, 2, layer->width);
    sqlite3_bind_int(st, 3, layer->height);
    sqlite3_bind_int(st, 4, layer->pixelType);
    sqlite3_bind_int(st, 5, layer->layerType);
    sqlite3_bind_int(st, 6, layer->blockWidth);
    sqlite3_bind_int(st, 7, layer->blockHeight);
    if (sqlite3_step(st) != SQLITE_DONE) raiseSql(err, store, "adding a layer");
    else layer->id = sqlite3_last_insert_rowid(store->db);
    sqlite3_finalize(st);
}

void kimg_StoreLayerSetLevels(Kimg_Store *store, int64_t layerId, int32_t levels, Kerr_ErrorReport **err)
{
    KERR_CLEAR(err);
    sqlite3_stmt *st = nullptr;
    if (sqlite3_prepare_v2(store->db, "UPDATE kimg_layer SET levels = ? WHERE id = ?", -1, &st, nullptr) != SQLITE_OK) {
        raiseSql(err, store, "recording reduced layers");
        return;
    }
    sqlite3_bind_int(st, 1, levels);
    sqlite3_bind_int64(st, 2, layerId);
    if (sqlite3_step(st) != SQLITE_DONE) raiseSql(err, store, "recording reduced layers");
    sqlite3_finalize(st);
}

size_t kimg_BlockBytes(const Kimg_StoreLayer *layer)
{
    return kimg_PackedRowBytes(layer->pixelType, layer->blockWidth) * (size_t)layer->blockHeight;
}

int32_t kimg_StoreBlockView(Kimg_Store *store, const Kimg_StoreLayer *layer, int32_t level, int32_t blockRow,
                            int32_t blockColumn, const uint8_t **packed, Kerr_ErrorReport **err)
{
    KERR_CLEAR(err);
    sqlite3_stmt *st = store->blockRead;
    size_t bytes = kimg_BlockBytes(layer);
    int rc;
    *packed = nullptr;
    /* The statement stays stepped so that the blob stays valid; the next
     * call resets it. */
    sqlite3_reset(st);
    sqlite3_bind_int64(st, 1, layer->id);
    sqlite3_bind_int(st, 2, level);
    sqlite3_bind_int(st, 3, blockRow);
    sqlite3_bind_int(st, 4, blockColumn);
    rc = sqlite3_step(st);
    kimgBlocksRead++;
    if (rc == SQLITE_ROW) {
        const void *data = sqlite3_column_blob(st, 0);
        size_t n = (size_t)sqlite3_column_bytes(st, 0);
        if (n != bytes || !data) {
            KERR_RAISE_AS("kimg_Store", err, 2, nullptr,
                          "Block (%d, %d) of level %d of layer %s in %s has %zu bytes instead of %zu", (int)blockRow,
                          (int)blockColumn, (int)level, layer->name, store->fileName, n, bytes);
            sqlite3_reset(st);
            return 0;
        }
        *packed = (const uint8_t *)data;
        return 1;
    }
    if (rc != SQLITE_DONE) raiseSql(err, store, "reading a block");
    sqlite3_reset(st);
    return 0;
}

void kimg_StoreBlockRelease(Kimg_Store *store)
{
    if (store) sqlite3_reset(store->blockRead);
}

int32_t kimg_StoreBlockRead(Kimg_Store *store, const Kimg_StoreLayer *layer, int32_t level, int32_t blockRow,
                            int32_t blockColumn, uint8_t *packed, Kerr_ErrorReport **err)
{
    KERR_CLEAR(err);
    const uint8_t *view = nullptr;
    int32_t found = kimg_StoreBlockView(store, layer, level, blockRow, blockColumn, &view, err);
    if (found) memcpy(packed, view, kimg_BlockBytes(layer));
    else memset(packed, 0, kimg_BlockBytes(layer));
    sqlite3_reset(store->blockRead);
    return found;
}

void kimg_StoreBlockWrite(Kimg_Store *store, const Kimg_StoreLayer *layer, int32_t level, int32_t blockRow,
                          int32_t blockColumn, const uint8_t *packed, Kerr_ErrorReport **err)
{
    KERR_CLEAR(err);
    sqlite3_stmt *st = store->blockWrite;
    sqlite3_reset(store->blockRead);
    sqlite3_reset(st);
    sqlite3_bind_int64(st, 1, layer->id);
    sqlite3_bind_int(st, 2, level);
    sqlite3_bind_int(st, 3, blockRow);
    sqlite3_bind_int(st, 4, blockColumn);
    sqlite3_bind_blob64(st, 5, packed, kimg_BlockBytes(layer), SQLITE_STATIC);
    if (sqlite3_step(st) != SQLITE_DONE) raiseSql(err, store, "writing a block");
    else kimgBlocksWritten++;
    sqlite3_reset(st);
    sqlite3_clear_bindings(st);
}

void kimg_StoreLevelsDelete(Kimg_Store *store, int64_t layerId, int32_t fromLevel, Kerr_ErrorReport **err)
{
    KERR_CLEAR(err);
    sqlite3_stmt *st = nullptr;
    if (sqlite3_prepare_v2(store->db, "DELETE FROM kimg_block WHERE layer = ? AND level >= ?", -1, &st, nullptr) !=
        SQLITE_OK) {
        raiseSql(err, store, "removing reduced layers");
        return;
    }
    sqlite3_bind_int64(st, 1, layerId);
    sqlite3_bind_int(st, 2, fromLevel);
    if (sqlite3_step(st) != SQLITE_DONE) raiseSql(err, store, "removing reduced layers");
    sqlite3_finalize(st);
}

static void bindReal(sqlite3_stmt *st, int index, double v)
{
    if (v != v) sqlite3_bind_null(st, index);
    else sqlite3_bind_double(st, index, v);
}

static double columnReal(sqlite3_stmt *st, int index)
{
    return sqlite3_column_type(st, index) == SQLITE_NULL ? NAN : sqlite3_column_double(st, index);
}

void kimg_StoreStatisticsPut(Kimg_Store *store, int64_t layerId, const Ksta_Statistics *s, const Ksta_Histogram *h,
                             Kerr_ErrorReport **err)
{
    KERR_CLEAR(err);
    sqlite3_stmt *st = nullptr;
    if (sqlite3_prepare_v2(store->db,
                           "INSERT OR REPLACE INTO kimg_statistics VALUES(?, ?, ?, ?, ?, ?, ?, ?, ?, ?, ?, ?, ?, ?, ?, ?)",
                           -1, &st, nullptr) != SQLITE_OK) {
        raiseSql(err, store, "storing statistics");
        return;
    }
    sqlite3_bind_int64(st, 1, layerId);
    bindReal(st, 2, s->minimum);
    bindReal(st, 3, s->maximum);
    bindReal(st, 4, s->mean);
    bindReal(st, 5, s->median);
    bindReal(st, 6, s->mode);
    bindReal(st, 7, s->stddev);
    sqlite3_bind_int(st, 8, s->skipX);
    sqlite3_bind_int(st, 9, s->skipY);
    bindReal(st, 10, s->pixelCount);
    bindReal(st, 11, s->timeStamp);
    sqlite3_bind_int(st, 12, h->binFunctionType);
    sqlite3_bind_int(st, 13, h->binCount);
    bindReal(st, 14, h->minLimit);
    bindReal(st, 15, h->maxLimit);
    sqlite3_bind_blob64(st, 16, h->bins, (sqlite3_uint64)h->binCount * sizeof(double), SQLITE_STATIC);
    if (sqlite3_step(st) != SQLITE_DONE) raiseSql(err, store, "storing statistics");
    sqlite3_finalize(st);
}

int32_t kimg_StoreStatisticsGet(Kimg_Store *store, int64_t layerId, Ksta_Statistics *s, Ksta_Histogram *h,
                                Kerr_ErrorReport **err)
{
    KERR_CLEAR(err);
    sqlite3_stmt *st = nullptr;
    int32_t found = 0;
    int rc;
    if (sqlite3_prepare_v2(store->db, "SELECT * FROM kimg_statistics WHERE layer = ?", -1, &st, nullptr) != SQLITE_OK) {
        raiseSql(err, store, "reading statistics");
        return 0;
    }
    sqlite3_bind_int64(st, 1, layerId);
    rc = sqlite3_step(st);
    if (rc == SQLITE_ROW) {
        int64_t skipX = sqlite3_column_int64(st, 7), skipY = sqlite3_column_int64(st, 8);
        int64_t binCount = sqlite3_column_int64(st, 12);
        s->minimum = columnReal(st, 1);
        s->maximum = columnReal(st, 2);
        s->mean = columnReal(st, 3);
        s->median = columnReal(st, 4);
        s->mode = columnReal(st, 5);
        s->stddev = columnReal(st, 6);
        s->skipX = skipX >= 1 && skipX <= INT32_MAX ? (int32_t)skipX : -1;
        s->skipY = skipY >= 1 && skipY <= INT32_MAX ? (int32_t)skipY : -1;
        s->pixelCount = columnReal(st, 9);
        s->timeStamp = columnReal(st, 10);
        found = 1;
        if (h) {
            const void *bins = sqlite3_column_blob(st, 15);
            size_t n = (size_t)sqlite3_column_bytes(st, 15);
            if (binCount < 1 || binCount > 65536 || !bins || n != (size_t)binCount * sizeof(double)) {
                KERR_RAISE_AS("kimg_Store", err, 2, nullptr, "The histogram stored in %s is corrupt", store->fileName);
                found = 0;
            } else {
                h->bins = (double *)kmsc_HeapMalloc(n);
                if (!h->bins) {
                    KERR_RAISE_AS("kimg_Store", err, 2, nullptr, "Out of memory reading a histogram of %s",
                                  store->fileName);
                    found = 0;
                } else {
                    memcpy(h->bins, bins, n);
                    h->binCount = (int32_t)binCount;
                    h->binFunctionType = (int32_t)sqlite3_column_int64(st, 11);
                    h->minLimit = columnReal(st, 13);
                    h->maxLimit = columnReal(st, 14);
                }
            }
        }
    } else if (rc != SQLITE_DONE) {
        raiseSql(err, store, "reading statistics");
    }
    sqlite3_finalize(st);
    return found;
}

void kimg_StoreMapInfoPut(Kimg_Store *store, int64_t layerId, const Kimg_MapInfo *m, Kerr_ErrorReport **err)
{
    KERR_CLEAR(err);
    sqlite3_stmt *st = nullptr;
    const char *sql = m ? "INSERT OR REPLACE INTO kimg_mapinfo VALUES(?, ?, ?, ?, ?, ?, ?, ?, ?)"
                        : "DELETE FROM kimg_mapinfo WHERE layer = ?";
    if (sqlite3_prepare_v2(store->db, sql, -1, &st, nullptr) != SQLITE_OK) {
        raiseSql(err, store, "storing map information");
        return;
    }
    sqlite3_bind_int64(st, 1, layerId);
    if (m) {
        sqlite3_bind_text(st, 2, m->proName, -1, SQLITE_TRANSIENT);
        bindReal(st, 3, m->upperLeftX);
        bindReal(st, 4, m->upperLeftY);
        bindReal(st, 5, m->lowerRightX);
        bindReal(st, 6, m->lowerRightY);
        bindReal(st, 7, m->pixelSizeX);
        bindReal(st, 8, m->pixelSizeY);
        sqlite3_bind_text(st, 9, m->units, -1, SQLITE_TRANSIENT);
    }
    if (sqlite3_step(st) != SQLITE_DONE) raiseSql(err, store, "storing map information");
    sqlite3_finalize(st);
}

Kimg_MapInfo *kimg_StoreMapInfoGet(Kimg_Store *store, int64_t layerId, Kerr_ErrorReport **err)
{
    KERR_CLEAR(err);
    sqlite3_stmt *st = nullptr;
    Kimg_MapInfo *m = nullptr;
    int rc;
    if (sqlite3_prepare_v2(store->db, "SELECT * FROM kimg_mapinfo WHERE layer = ?", -1, &st, nullptr) != SQLITE_OK) {
        raiseSql(err, store, "reading map information");
        return nullptr;
    }
    sqlite3_bind_int64(st, 1, layerId);
    rc = sqlite3_step(st);
    if (rc == SQLITE_ROW) {
        const char *pro = (const char *)sqlite3_column_text(st, 1);
        const char *units = (const char *)sqlite3_column_text(st, 8);
        m = (Kimg_MapInfo *)kmsc_HeapMalloc(sizeof *m);
        if (m) {
            memset(m, 0, sizeof *m);
            m->proName = pro ? kstr_Duplicate(pro) : nullptr;
            m->units = units ? kstr_Duplicate(units) : nullptr;
        }
        if (!m || (pro && !m->proName) || (units && !m->units)) {
            kimg_MapInfoFree(m);
            m = nullptr;
            KERR_RAISE_AS("kimg_Store", err, 2, nullptr, "Out of memory reading map information of %s", store->fileName);
        } else {
            m->upperLeftX = columnReal(st, 2);
            m->upperLeftY = columnReal(st, 3);
            m->lowerRightX = columnReal(st, 4);
            m->lowerRightY = columnReal(st, 5);
            m->pixelSizeX = columnReal(st, 6);
            m->pixelSizeY = columnReal(st, 7);
        }
    } else if (rc != SQLITE_DONE) {
        raiseSql(err, store, "reading map information");
    }
    sqlite3_finalize(st);
    return m;
}
