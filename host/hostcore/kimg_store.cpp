/*
 * The store of image files. An image file is a node-tree file (khfa) with
 * raster blocks in a table of its own beside the tree. Owns Kimg_Store
 * records (one node-tree handle each, with two prepared block statements)
 * and the image part of the file:
 *
 *   node ":(ImageFile)"          design Kimg_ImageFile { int32 schema } = 1;
 *                                marks the file as an image file (the name
 *                                cannot be a layer's: layer names hold no
 *                                parentheses)
 *   node ":<layer>"              design Kimg_LayerInfo { width, height,
 *                                pixelType, layerType, blockWidth,
 *                                blockHeight, levels } (int32 each), one per
 *                                layer, below the root in file order
 *   node ":<layer>:Statistics"   design Kimg_Statistics (as Ksta_Statistics)
 *   node ":<layer>:Histogram"    design Kimg_Histogram { binFunctionType,
 *                                minLimit, maxLimit, bins (counted doubles) }
 *   node ":<layer>:MapInfo"      design Kimg_LayerMapInfo { pointer to a
 *                                Kimg_MapInfo, laid out as Kprj_MapInfo }
 *   node ":<layer>:Projection"   design Kimg_LayerProjection { pointer to a
 *                                Kimg_ProParameters, laid out as
 *                                Kprj_ProParameters, with Kimg_Spheroid and
 *                                Kimg_Datum }
 *   node ":<layer>:Descriptor_Table"
 *                                design Kimg_DescriptorTable { counted
 *                                records of Kimg_DescriptorColumn { name
 *                                (counted string), values (counted
 *                                doubles) } }: the columns of the layer's
 *                                descriptor table beside its histogram (the
 *                                histogram is the table's "Histogram"
 *                                column)
 *   node ":<layer>:Changed"      design Kimg_LayerChange { double
 *                                timeStamp }: when the layer's pixels or
 *                                statistics last changed; files written
 *                                before it existed have none
 *   node ":<layer>:MapModel"     design Kimg_LayerMapModel { pointer to a
 *                                Kimg_MapModel { proName, units (counted
 *                                strings), affine (6 doubles a0, a1, a2, b0,
 *                                b1, b2: x = a0 + a1 c + a2 r, y = b0 + b1 c
 *                                + b2 r from pixel centre column c, row r) } };
 *                                a map model that map info cannot hold
 *   kimg_layer(key INTEGER PRIMARY KEY, name TEXT NOT NULL UNIQUE)
 *                                the layers in file order; `key` is the
 *                                layer's block key, given once and never
 *                                reused for another name
 *   kimg_block(layer, level, block_row, block_column, data BLOB NOT NULL,
 *              UNIQUE(layer, level, block_row, block_column))
 *                                raster blocks, `layer` the block key
 *
 * A map info or projection that is removed is stored as a null pointer (the
 * node-tree files keep nodes once written). A block holds blockHeight packed
 * rows of blockWidth pixels (row bytes rounded up to a byte) for one level of
 * a layer; level l has the layer's size halved l times rounding up, the same
 * block size, and blocks counted from the upper-left. Blocks that were never
 * written read as zeros.
 *
 * Every change is made inside the node-tree file's batches, so that a failed
 * write leaves the file as it was. Every value read from the file is checked
 * before it sizes anything; no SQL is built from names or other outside text
 * (all bound). The node-tree tables are khfa's: this file never touches them.
 */
#include "host/hostcore/kimg_internal.h"
#include "host/hostcore/khfa.h"
#include "host/hostcore/khfa_internal.h"
#include "host/hostcore/kmif.h"
#include "host/hostcore/kmsc.h"
#include "host/hostcore/kprj.h"
#include "host/hostcore/kstr.h"

#include <sqlite3.h>
#include <sys/stat.h>
#ifdef __linux__
#include <dirent.h>
#include <fcntl.h>
#include <unistd.h>
#endif

#include <cmath>
#include <cstddef>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <map>
#include <new>
#include <stdexcept>
#include <string>
#include <utility>

int64_t kimgBlocksRead = 0;
int64_t kimgBlocksWritten = 0;

static const int32_t imageSchema = 1;
static const char *const headerNode = "(ImageFile)";

/* The stored forms of the image objects (MIF designs below). */
#pragma pack(push, 4)
typedef struct StoredHeader {
    int32_t schema;
} StoredHeader;
typedef struct StoredLayer {
    int32_t width, height, pixelType, layerType, blockWidth, blockHeight, levels;
} StoredLayer;
typedef struct StoredStatistics {
    double minimum, maximum, mean, median, mode, stddev;
    int32_t skipX, skipY;
    double pixelCount, timeStamp;
} StoredStatistics;
typedef struct StoredHistogram {
    int32_t binFunctionType;
    double minLimit, maxLimit;
    int32_t binCount;
    double *bins;
} StoredHistogram;
typedef struct StoredMapInfo {
    Kprj_MapInfo *mapInfo;
} StoredMapInfo;
typedef struct StoredProjection {
    Kprj_ProParameters *projection;
} StoredProjection;
typedef struct MapModel {
    Kprj_CharStr proName;
    Kprj_CharStr units;
    double affine[6];
} MapModel;
typedef struct StoredMapModel {
    MapModel *model;
} StoredMapModel;
typedef struct StoredColumn {
    Kprj_CharStr name;
    int32_t count;
    double *values;
} StoredColumn;
typedef struct StoredTable {
    int32_t count;
    StoredColumn *columns;
} StoredTable;
typedef struct StoredChange {
    double timeStamp;
} StoredChange;
#pragma pack(pop)

enum {
    D_HEADER,
    D_LAYER,
    D_STATISTICS,
    D_HISTOGRAM,
    D_MAPINFO,
    D_PROJECTION,
    D_MAPMODEL,
    D_TABLE,
    D_CHANGE,
    D_COUNT
};

static const char *const tableNode = "Descriptor_Table";
static const char *const changeNode = "Changed";

struct Kimg_Store {
    Khfa_File *file;
    sqlite3 *db; /* the node-tree file's; not ours to close */
    char *fileName;
    int32_t batchDepth;
    sqlite3_stmt *blockRead;  /* finds a block's row */
    sqlite3_stmt *blockWrite;
    /* Blocks are read with incremental blob I/O straight into `scratch`
     * (one block): a block is larger than a page, and a column read would
     * first gather its pages into a fresh buffer of SQLite's own. The blob
     * handle moves from row to row and is closed by blockReadEnd. */
    sqlite3_blob *blob;
    uint8_t *scratch;
    size_t scratchBytes;
    /* The file's identity (device, inode) for the pixel-change counter of
     * this process, and the statement that asks SQLite whether another
     * connection committed since. */
    std::pair<uint64_t, uint64_t> identity;
    sqlite3_stmt *dataVersion;
    const Kmif_Design *designs[D_COUNT]; /* owned by the file's dictionary */
};

/* Raster changes made by this process, per file: every block write and
 * level removal counts. Open layers of one path share a connection, so
 * SQLite's data version does not see them; this does. */
static std::map<std::pair<uint64_t, uint64_t>, int64_t> &pixelChanges()
{
    static std::map<std::pair<uint64_t, uint64_t>, int64_t> changes;
    return changes;
}

/* Changes that found no room to be counted per file: they count for every
 * file. */
static int64_t changesUncounted = 0;

static void pixelsChanged(const Kimg_Store *store)
{
    try {
        pixelChanges()[store->identity]++;
    } catch (...) {
        changesUncounted++;
    }
}

static const char *tableSql =
    "CREATE TABLE kimg_layer(key INTEGER PRIMARY KEY, name TEXT NOT NULL UNIQUE);"
    "CREATE TABLE kimg_block(layer INTEGER NOT NULL, level INTEGER NOT NULL, block_row INTEGER NOT NULL,"
    " block_column INTEGER NOT NULL, data BLOB NOT NULL, UNIQUE(layer, level, block_row, block_column));";

static void raiseSql(Kerr_ErrorReport **err, const Kimg_Store *store, const char *what)
{
    KERR_RAISE_AS("kimg_Store", err, 2, nullptr, "Error %s in image file %s: %s", what, store->fileName,
                  sqlite3_errmsg(store->db));
}

/* Defines the image designs in the file's dictionary (a reopened file has
 * them already; the same items are taken as they are). Returns 1, or 0 with
 * a report when the file holds designs of these names with other items. */
static int32_t designsDefine(Kimg_Store *store, Kerr_ErrorReport **err)
{
    Kmif_Dictionary *d = khfa_FileDictionary(store->file);
    Kerr_ErrorReport *local = nullptr;
    const Kmif_Design *got[D_COUNT] = {};
    if (!kmif_DesignCreate(d, "Kimg_Datum", &local, KMIF_STRING, "datumname", KMIF_END)) goto failed;
    if (!kmif_DesignCreate(d, "Kimg_Spheroid", &local, KMIF_STRING, "sphereName", KMIF_DOUBLE, "a", KMIF_DOUBLE,
                           "eSquared", KMIF_RECORD_POINTER, "datum", "Kimg_Datum", KMIF_END))
        goto failed;
    if (!kmif_DesignCreate(d, "Kimg_ProParameters", &local, KMIF_INT32, "proType", KMIF_INT32, "proNumber",
                           KMIF_STRING, "proName", KMIF_INT32, "proZone", KMIF_FIXED_DOUBLE, "proParams",
                           (int)KPRJ_PARAM_COUNT, KMIF_RECORD_POINTER, "proSpheroid", "Kimg_Spheroid", KMIF_END))
        goto failed;
    if (!kmif_DesignCreate(d, "Kimg_MapInfo", &local, KMIF_STRING, "proName", KMIF_FIXED_DOUBLE, "upperLeftCenter", 2,
                           KMIF_FIXED_DOUBLE, "lowerRightCenter", 2, KMIF_FIXED_DOUBLE, "pixelSize", 2, KMIF_STRING,
                           "units", KMIF_END))
        goto failed;
    got[D_HEADER] = kmif_DesignCreate(d, "Kimg_ImageFile", &local, KMIF_INT32, "schema", KMIF_END);
    if (!got[D_HEADER]) goto failed;
    got[D_LAYER] = kmif_DesignCreate(d, "Kimg_LayerInfo", &local, KMIF_INT32, "width", KMIF_INT32, "height",
                                     KMIF_INT32, "pixelType", KMIF_INT32, "layerType", KMIF_INT32, "blockWidth",
                                     KMIF_INT32, "blockHeight", KMIF_INT32, "levels", KMIF_END);
    if (!got[D_LAYER]) goto failed;
    got[D_STATISTICS] = kmif_DesignCreate(d, "Kimg_Statistics", &local, KMIF_DOUBLE, "minimum", KMIF_DOUBLE,
                                          "maximum", KMIF_DOUBLE, "mean", KMIF_DOUBLE, "median", KMIF_DOUBLE, "mode",
                                          KMIF_DOUBLE, "stddev", KMIF_INT32, "skipX", KMIF_INT32, "skipY",
                                          KMIF_DOUBLE, "pixelCount", KMIF_DOUBLE, "timeStamp", KMIF_END);
    if (!got[D_STATISTICS]) goto failed;
    got[D_HISTOGRAM] = kmif_DesignCreate(d, "Kimg_Histogram", &local, KMIF_INT32, "binFunctionType", KMIF_DOUBLE,
                                         "minLimit", KMIF_DOUBLE, "maxLimit", KMIF_COUNTED_DOUBLE, "bins", KMIF_END);
    if (!got[D_HISTOGRAM]) goto failed;
    got[D_MAPINFO] = kmif_DesignCreate(d, "Kimg_LayerMapInfo", &local, KMIF_RECORD_POINTER, "mapInfo",
                                       "Kimg_MapInfo", KMIF_END);
    if (!got[D_MAPINFO]) goto failed;
    got[D_PROJECTION] = kmif_DesignCreate(d, "Kimg_LayerProjection", &local, KMIF_RECORD_POINTER, "projection",
                                          "Kimg_ProParameters", KMIF_END);
    if (!got[D_PROJECTION]) goto failed;
    if (!kmif_DesignCreate(d, "Kimg_MapModel", &local, KMIF_STRING, "proName", KMIF_STRING, "units",
                           KMIF_FIXED_DOUBLE, "affine", 6, KMIF_END))
        goto failed;
    got[D_MAPMODEL] = kmif_DesignCreate(d, "Kimg_LayerMapModel", &local, KMIF_RECORD_POINTER, "model",
                                        "Kimg_MapModel", KMIF_END);
    if (!got[D_MAPMODEL]) goto failed;
    if (!kmif_DesignCreate(d, "Kimg_DescriptorColumn", &local, KMIF_STRING, "name", KMIF_COUNTED_DOUBLE, "values",
                           KMIF_END))
        goto failed;
    got[D_TABLE] = kmif_DesignCreate(d, "Kimg_DescriptorTable", &local, KMIF_COUNTED_RECORD, "columns",
                                     "Kimg_DescriptorColumn", KMIF_END);
    if (!got[D_TABLE]) goto failed;
    got[D_CHANGE] = kmif_DesignCreate(d, "Kimg_LayerChange", &local, KMIF_DOUBLE, "timeStamp", KMIF_END);
    if (!got[D_CHANGE]) goto failed;
    /* The stored records are the host's records byte for byte. */
    if (kmif_DesignObjectBytes(kmif_DesignItemDesign(got[D_MAPINFO], 0)) != (int32_t)sizeof(Kprj_MapInfo) ||
        kmif_DesignObjectBytes(kmif_DesignItemDesign(got[D_PROJECTION], 0)) != (int32_t)sizeof(Kprj_ProParameters) ||
        kmif_DesignObjectBytes(kmif_DesignItemDesign(got[D_MAPMODEL], 0)) != (int32_t)sizeof(MapModel) ||
        kmif_DesignObjectBytes(got[D_STATISTICS]) != (int32_t)sizeof(StoredStatistics) ||
        kmif_DesignObjectBytes(got[D_HISTOGRAM]) != (int32_t)sizeof(StoredHistogram) ||
        kmif_DesignObjectBytes(kmif_DesignItemDesign(got[D_TABLE], 0)) != (int32_t)sizeof(StoredColumn) ||
        kmif_DesignObjectBytes(got[D_TABLE]) != (int32_t)sizeof(StoredTable) ||
        kmif_DesignObjectBytes(got[D_CHANGE]) != (int32_t)sizeof(StoredChange)) {
        KERR_RAISE_AS("kimg_StoreOpen", err, 2, nullptr, "Image designs of %s do not match the records",
                      store->fileName);
        return 0;
    }
    memcpy(store->designs, got, sizeof got);
    return 1;
failed:
    KERR_RAISE_AS("kimg_StoreOpen", err, 2, local, "%s holds image designs this version cannot read", store->fileName);
    return 0;
}

/* Opens (or creates) the node-tree file of the store. */
static int32_t openFile(Kimg_Store *store, int32_t mode, Kerr_ErrorReport **err)
{
    Kerr_ErrorReport *local = nullptr;
    const char *fileName = store->fileName;
    if (mode == KIMG_STORE_CREATE) {
        store->file = khfa_FileCreate(fileName, nullptr, &local, 0);
        if (!store->file) {
            KERR_RAISE_AS("kimg_StoreOpen", err, 2, local, "Cannot create image file %s", fileName);
            return 0;
        }
    } else {
        store->file = khfa_FileOpen(fileName, mode == KIMG_STORE_READ ? "rb" : "r+b", nullptr, &local, 0);
        if (!store->file) {
            KERR_RAISE_AS("kimg_StoreOpen", err, 2, local, "%s is not an image file", fileName);
            return 0;
        }
    }
    store->db = khfa_FileDatabase(store->file);
    /* Blocks are copied whole into one buffer: through a map of the file
     * every fresh page costs a page fault, which on virtual machines costs
     * more than the plain read's copy from the system's cache (a whole
     * layer read about twice as fast without the map on the build machine). */
    sqlite3_exec(store->db, "PRAGMA mmap_size = 0", nullptr, nullptr, nullptr);
    return 1;
}

/* A new file gets the image tables and the header node in one batch. */
static int32_t imageCreate(Kimg_Store *store, Kerr_ErrorReport **err)
{
    Kerr_ErrorReport *local = nullptr;
    StoredHeader header = {imageSchema};
    int32_t ok;
    /* Raster blocks are tens of kilobytes: 64 KiB pages keep a block on one
     * or two pages instead of a chain of sixteen, which nearly doubles the
     * speed of reading a layer. The file is empty here, so the rebuild that
     * applies the page size costs nothing and keeps the node-tree header
     * (application id and schema version); should it fail, the file simply
     * keeps the default pages. */
    sqlite3_exec(store->db, "PRAGMA page_size = 65536; VACUUM;", nullptr, nullptr, nullptr);
    ok = khfa_BatchJoin(store->file, &local);
    if (ok && sqlite3_exec(store->db, tableSql, nullptr, nullptr, nullptr) != SQLITE_OK) {
        raiseSql(&local, store, "creating the image tables");
        ok = 0;
    }
    if (ok && !khfa_ObjectWrite(store->file, ":", headerNode, "Kimg_ImageFile", KHFA_PLACE_FIRST_CHILD, &header,
                                store->designs[D_HEADER], &local))
        ok = 0;
    if (!khfa_BatchLeave(store->file, ok, ok ? &local : nullptr)) ok = 0;
    if (!ok) KERR_RAISE_AS("kimg_StoreOpen", err, 2, local, "Cannot create image file %s", store->fileName);
    return ok;
}

/* Checks that the node-tree file is an image file of a schema this code
 * reads. */
static int32_t imageCheck(Kimg_Store *store, Kerr_ErrorReport **err)
{
    Kerr_ErrorReport *local = nullptr;
    void *buffer = nullptr;
    int32_t size = 0, ok = 0;
    StoredHeader header = {0};
    const char *type = khfa_ObjectDataReadIfPresent(store->file, ":", headerNode, 12, &buffer, &size, 0, &local);
    if (!type || strcmp(type, "Kimg_ImageFile") != 0 ||
        !kmif_ConvertToHost(0, buffer, store->designs[D_HEADER], &header, local ? nullptr : &local)) {
        KERR_RAISE_AS("kimg_StoreOpen", err, 2, local, "%s is not an image file", store->fileName);
    } else if (header.schema != imageSchema) {
        KERR_RAISE_AS("kimg_StoreOpen", err, 2, nullptr, "%s has image schema %d, which this version cannot read",
                      store->fileName, (int)header.schema);
    } else {
        ok = 1;
    }
    kmsc_HeapFree(buffer);
    khfa_ReadRelease(store->file); /* an open layer holds no lock between its reads */
    return ok;
}

/* Ends a block read: the blob handle is closed, so that no read stays
 * open across a write or the end of a batch. */
static void blockReadEnd(Kimg_Store *store)
{
    if (!store) return;
    if (store->blockRead) sqlite3_reset(store->blockRead);
    if (store->blob) sqlite3_blob_close(store->blob);
    store->blob = nullptr;
}

static int32_t statementsPrepare(Kimg_Store *store, Kerr_ErrorReport **err)
{
    if (sqlite3_prepare_v2(store->db,
                           "SELECT rowid FROM kimg_block WHERE layer = ? AND level = ? AND block_row = ? AND block_column = ?",
                           -1, &store->blockRead, nullptr) != SQLITE_OK ||
        sqlite3_prepare_v2(store->db,
                           "INSERT OR REPLACE INTO kimg_block(layer, level, block_row, block_column, data) VALUES(?, ?, ?, ?, ?)",
                           -1, &store->blockWrite, nullptr) != SQLITE_OK ||
        sqlite3_prepare_v2(store->db, "PRAGMA data_version", -1, &store->dataVersion, nullptr) != SQLITE_OK) {
        KERR_RAISE_AS("kimg_StoreOpen", err, 2, nullptr, "%s is not an image file: %s", store->fileName,
                      sqlite3_errmsg(store->db));
        return 0;
    }
    return 1;
}

/* The report of an allocation that failed while `fileName` was opened, over
 * any report raised before it. */
static void outOfMemory(const char *fileName, Kerr_ErrorReport **err)
{
    Kerr_ErrorReport *previous = err ? *err : nullptr;
    if (err) *err = nullptr;
    KERR_RAISE_AS("kimg_StoreOpen", err, 2, previous, "Out of memory opening image file %s", fileName);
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
        new (store) Kimg_Store(); /* every field zero, the identity pair made */
        store->fileName = kstr_Duplicate(fileName);
    }
    if (!store || !store->fileName) {
        kimg_StoreClose(store);
        KERR_RAISE(err, 2, nullptr, "Out of memory opening image file %s", fileName);
        return nullptr;
    }
    if (mode != KIMG_STORE_CREATE) store->identity = {(uint64_t)sb.st_dev, (uint64_t)sb.st_ino};
    try {
        if (openFile(store, mode, err) && designsDefine(store, err) &&
            (mode == KIMG_STORE_CREATE ? imageCreate(store, err) : imageCheck(store, err)) &&
            statementsPrepare(store, err))
            return store;
    } catch (const std::bad_alloc &) {
        outOfMemory(fileName, err);
    } catch (const std::length_error &) {
        outOfMemory(fileName, err);
    }
    kimg_StoreClose(store);
    return nullptr;
}

void kimg_StoreFinish(Kimg_Store *store, Kerr_ErrorReport **err)
{
    KERR_CLEAR(err);
    if (!store) return;
    Kerr_ErrorReport *local = nullptr;
    while (store->batchDepth > 0) kimg_StoreBatchRollback(store);
    blockReadEnd(store);
    kmsc_HeapFree(store->scratch);
    sqlite3_finalize(store->blockRead);
    sqlite3_finalize(store->blockWrite);
    sqlite3_finalize(store->dataVersion);
    if (!khfa_FileClose(store->file, &local))
        KERR_RAISE_AS("kimg_StoreClose", err, 2, local, "Cannot close image file %s", store->fileName);
    else
        kerr_DeleteErrorReportEx(&local); /* a warning of a successful close */
    kmsc_HeapFree(store->fileName);
    kmsc_HeapFree(store);
}

void kimg_StoreClose(Kimg_Store *store)
{
    kimg_StoreFinish(store, nullptr);
}

int32_t kimg_StoreWritable(const Kimg_Store *store)
{
    return store && khfa_FileIsWritable(store->file);
}

void kimg_StoreChangeStamp(Kimg_Store *store, int64_t stamp[2])
{
    stamp[0] = stamp[1] = -1;
    if (!store) return;
    auto &changes = pixelChanges();
    auto it = changes.find(store->identity);
    stamp[0] = (it == changes.end() ? 0 : it->second) + changesUncounted;
    if (!store->dataVersion) return;
    sqlite3_reset(store->dataVersion);
    if (sqlite3_step(store->dataVersion) == SQLITE_ROW) stamp[1] = sqlite3_column_int64(store->dataVersion, 0);
    sqlite3_reset(store->dataVersion);
}

const char *kimg_StoreFileName(const Kimg_Store *store)
{
    return store ? store->fileName : "";
}

void kimg_StoreBatchBegin(Kimg_Store *store, Kerr_ErrorReport **err)
{
    KERR_CLEAR(err);
    Kerr_ErrorReport *local = nullptr;
    blockReadEnd(store);
    if (!kimg_StoreWritable(store)) {
        KERR_RAISE(err, 2, nullptr, "Image file %s is open for reading only", kimg_StoreFileName(store));
        return;
    }
    if (!khfa_BatchJoin(store->file, &local)) {
        KERR_RAISE(err, 2, local, "Cannot start a write of image file %s", store->fileName);
        return;
    }
    store->batchDepth++;
}

void kimg_StoreBatchCommit(Kimg_Store *store, Kerr_ErrorReport **err)
{
    KERR_CLEAR(err);
    Kerr_ErrorReport *local = nullptr;
    if (!store || store->batchDepth == 0) return;
    store->batchDepth--;
    blockReadEnd(store);
    if (!khfa_BatchLeave(store->file, 1, &local))
        KERR_RAISE(err, 2, local, "Cannot write image file %s", store->fileName);
}

void kimg_StoreBatchRollback(Kimg_Store *store)
{
    Kerr_ErrorReport *local = nullptr;
    if (!store || store->batchDepth == 0) return;
    store->batchDepth--;
    blockReadEnd(store);
    /* The discard is what was asked for; its report adds nothing. */
    khfa_BatchLeave(store->file, 0, &local);
    kerr_DeleteErrorReportEx(&local);
}

/* SQLite does not give out the descriptor of its file, and a descriptor of
 * our own would release SQLite's locks on the file when closed (locks
 * belong to the process and the file, not to a descriptor). So SQLite's own
 * descriptor is found among the process's by the file's identity, and only
 * asked to start write-back (sync_file_range with SYNC_FILE_RANGE_WRITE:
 * pages already written go to disk sooner; it neither waits nor orders
 * anything, so the journal's guarantees are untouched). */
void kimg_StoreWriteBackStart(Kimg_Store *store)
{
#ifdef __linux__
    if (!store || !store->db || store->batchDepth == 0) return;
    const char *path = sqlite3_db_filename(store->db, "main");
    struct stat want;
    if (!path || !*path || stat(path, &want) != 0) return;
    DIR *fds = opendir("/proc/self/fd");
    if (!fds) return;
    const int own = dirfd(fds);
    for (struct dirent *e = readdir(fds); e; e = readdir(fds)) {
        char *end = nullptr;
        const long fd = strtol(e->d_name, &end, 10);
        if (!end || *end || end == e->d_name || fd == own) continue;
        struct stat st;
        if (fstat((int)fd, &st) != 0 || st.st_dev != want.st_dev || st.st_ino != want.st_ino) continue;
        sync_file_range((int)fd, 0, 0, SYNC_FILE_RANGE_WRITE);
        break;
    }
    closedir(fds);
#else
    (void)store;
#endif
}

Kstr_StringList *kimg_StoreLayerNames(Kimg_Store *store, Kerr_ErrorReport **err)
{
    KERR_CLEAR(err);
    Kerr_ErrorReport *local = nullptr;
    sqlite3_stmt *st = nullptr;
    Kstr_StringList *list = nullptr;
    int rc;
    if (sqlite3_prepare_v2(store->db, "SELECT name FROM kimg_layer ORDER BY key", -1, &st, nullptr) != SQLITE_OK) {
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

/* The block key of a layer name: 1 found, 0 absent, -1 error (reported). */
static int32_t layerKey(Kimg_Store *store, const char *name, int64_t *key, Kerr_ErrorReport **err)
{
    sqlite3_stmt *st = nullptr;
    int32_t found = -1;
    if (sqlite3_prepare_v2(store->db, "SELECT key FROM kimg_layer WHERE name = ?", -1, &st, nullptr) != SQLITE_OK) {
        raiseSql(err, store, "finding a layer");
        return -1;
    }
    sqlite3_bind_text(st, 1, name, -1, SQLITE_TRANSIENT);
    int rc = sqlite3_step(st);
    if (rc == SQLITE_ROW) {
        *key = sqlite3_column_int64(st, 0);
        found = 1;
    } else if (rc == SQLITE_DONE) {
        found = 0;
    } else {
        raiseSql(err, store, "finding a layer");
    }
    sqlite3_finalize(st);
    return found;
}

static void layerPath(const Kimg_StoreLayer *layer, char *path, size_t size)
{
    snprintf(path, size, ":%s", layer->name);
}

int32_t kimg_StoreLayerFind(Kimg_Store *store, const char *name, Kimg_StoreLayer *layer, Kerr_ErrorReport **err)
{
    KERR_CLEAR(err);
    Kerr_ErrorReport *local = nullptr;
    void *buffer = nullptr;
    int32_t size = 0, found = 0;
    int64_t key = 0;
    StoredLayer stored = {};
    const char *type;
    if (!name || !*name || strlen(name) >= sizeof layer->name || strpbrk(name, "():")) return 0;
    found = layerKey(store, name, &key, err);
    if (found <= 0) return 0;
    found = 0;
    type = khfa_ObjectDataReadIfPresent(store->file, ":", name, 12, &buffer, &size, 0, &local);
    if (!type || strcmp(type, "Kimg_LayerInfo") != 0 ||
        !kmif_ConvertToHost(0, buffer, store->designs[D_LAYER], &stored, local ? nullptr : &local)) {
        KERR_RAISE_AS("kimg_Store", err, 2, local, "Layer %s of image file %s is damaged: %s", name, store->fileName,
                      type ? "its node does not hold the layer's description" : "it has no layer node");
        goto done;
    }
    memset(layer, 0, sizeof *layer);
    layer->id = key;
    snprintf(layer->name, sizeof layer->name, "%s", name);
    layer->width = stored.width;
    layer->height = stored.height;
    layer->pixelType = stored.pixelType;
    layer->layerType = stored.layerType;
    layer->blockWidth = stored.blockWidth;
    layer->blockHeight = stored.blockHeight;
    layer->levels = stored.levels;
    if (!layerFieldsValid(layer)) {
        KERR_RAISE_AS("kimg_Store", err, 2, nullptr,
                      "Layer %s of image file %s is invalid (%d x %d pixels, pixel type %d, blocks %d x %d)", name,
                      store->fileName, (int)stored.width, (int)stored.height, (int)stored.pixelType,
                      (int)stored.blockWidth, (int)stored.blockHeight);
        goto done;
    }
    found = 1;
done:
    kmsc_HeapFree(buffer);
    khfa_ReadRelease(store->file);
    return found;
}

/* Writes the layer's description node (a new node, or its own replaced). */
static int32_t layerNodeWrite(Kimg_Store *store, const Kimg_StoreLayer *layer, Kerr_ErrorReport **err)
{
    StoredLayer stored = {layer->width,      layer->height,      layer->pixelType, layer->layerType,
                          layer->blockWidth, layer->blockHeight, layer->levels};
    return khfa_ObjectWrite(store->file, ":", layer->name, "Kimg_LayerInfo", KHFA_PLACE_LAST_CHILD, &stored,
                            store->designs[D_LAYER], err);
}

/* Adds the layer's row and node in one batch; `check` 0 stores the fields as
 * given (test control writes damaged layers so). */
static void layerAdd(Kimg_Store *store, Kimg_StoreLayer *layer, int32_t check, Kerr_ErrorReport **err)
{
    Kerr_ErrorReport *local = nullptr;
    sqlite3_stmt *st = nullptr;
    int32_t ok;
    if ((check && !layerFieldsValid(layer)) || !layer->name[0] || strpbrk(layer->name, "():")) {
        KERR_RAISE_AS("kimg_Store", err, 2, nullptr,
                      "Cannot add layer \"%s\" to %s: %d x %d pixels of type %d, blocks %d x %d", layer->name,
                      store->fileName, (int)layer->width, (int)layer->height, (int)layer->pixelType,
                      (int)layer->blockWidth, (int)layer->blockHeight);
        return;
    }
    kimg_StoreBatchBegin(store, &local);
    if (local) {
        KERR_RAISE_AS("kimg_Store", err, 2, local, "Cannot add layer %s to %s", layer->name, store->fileName);
        return;
    }
    ok = sqlite3_prepare_v2(store->db, "INSERT INTO kimg_layer(name) VALUES(?)", -1, &st, nullptr) == SQLITE_OK;
    if (ok) {
        sqlite3_bind_text(st, 1, layer->name, -1, SQLITE_TRANSIENT);
        ok = sqlite3_step(st) == SQLITE_DONE;
    }
    if (!ok) raiseSql(&local, store, "adding a layer");
    else layer->id = sqlite3_last_insert_rowid(store->db);
    sqlite3_finalize(st);
    if (ok) ok = layerNodeWrite(store, layer, &local);
    if (ok) kimg_StoreBatchCommit(store, &local);
    else kimg_StoreBatchRollback(store);
    if (local) KERR_RAISE_AS("kimg_Store", err, 2, local, "Cannot add layer %s to %s", layer->name, store->fileName);
}

void kimg_StoreLayerAdd(Kimg_Store *store, Kimg_StoreLayer *layer, Kerr_ErrorReport **err)
{
    KERR_CLEAR(err);
    layer->levels = 0;
    layerAdd(store, layer, 1, err);
}

void kimg_StoreLayerAddUnchecked(Kimg_Store *store, Kimg_StoreLayer *layer, Kerr_ErrorReport **err)
{
    KERR_CLEAR(err);
    layerAdd(store, layer, 0, err);
}

void kimg_StoreLayerSetLevels(Kimg_Store *store, const Kimg_StoreLayer *layer, int32_t levels, Kerr_ErrorReport **err)
{
    KERR_CLEAR(err);
    Kerr_ErrorReport *local = nullptr;
    Kimg_StoreLayer changed = *layer;
    changed.levels = levels;
    if (!layerNodeWrite(store, &changed, &local))
        KERR_RAISE_AS("kimg_Store", err, 2, local, "Cannot record the reduced layers of %s in %s", layer->name,
                      store->fileName);
}

void kimg_StoreLayerSetType(Kimg_Store *store, const Kimg_StoreLayer *layer, int32_t layerType, Kerr_ErrorReport **err)
{
    KERR_CLEAR(err);
    Kerr_ErrorReport *local = nullptr;
    Kimg_StoreLayer changed = *layer;
    changed.layerType = layerType;
    if (!layerNodeWrite(store, &changed, &local))
        KERR_RAISE_AS("kimg_Store", err, 2, local, "Cannot record the type of %s in %s", layer->name,
                      store->fileName);
}

void kimg_StoreSchemaSet(Kimg_Store *store, int32_t schema, Kerr_ErrorReport **err)
{
    KERR_CLEAR(err);
    Kerr_ErrorReport *local = nullptr;
    StoredHeader header = {schema};
    if (!khfa_ObjectWrite(store->file, ":", headerNode, "Kimg_ImageFile", KHFA_PLACE_FIRST_CHILD, &header,
                          store->designs[D_HEADER], &local))
        KERR_RAISE_AS("kimg_Store", err, 2, local, "Cannot mark %s as an image file", store->fileName);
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
    sqlite3_reset(st);
    sqlite3_bind_int64(st, 1, layer->id);
    sqlite3_bind_int(st, 2, level);
    sqlite3_bind_int(st, 3, blockRow);
    sqlite3_bind_int(st, 4, blockColumn);
    rc = sqlite3_step(st);
    kimgBlocksRead++;
    if (rc != SQLITE_ROW) {
        if (rc != SQLITE_DONE) raiseSql(err, store, "reading a block");
        sqlite3_reset(st);
        return 0;
    }
    sqlite3_int64 row = sqlite3_column_int64(st, 0);
    sqlite3_reset(st);
    if (store->scratchBytes < bytes) {
        kmsc_HeapFree(store->scratch);
        store->scratchBytes = 0;
        store->scratch = (uint8_t *)kmsc_HeapMalloc(bytes);
        if (!store->scratch) {
            KERR_RAISE_AS("kimg_Store", err, 2, nullptr, "Out of memory reading a block of layer %s in %s", layer->name,
                          store->fileName);
            return 0;
        }
        store->scratchBytes = bytes;
    }
    rc = store->blob ? sqlite3_blob_reopen(store->blob, row)
                     : sqlite3_blob_open(store->db, "main", "kimg_block", "data", row, 0, &store->blob);
    if (rc != SQLITE_OK) {
        /* a blob handle that failed to move is unusable: it is closed */
        raiseSql(err, store, "reading a block");
        blockReadEnd(store);
        return 0;
    }
    size_t n = (size_t)sqlite3_blob_bytes(store->blob);
    if (n != bytes) {
        KERR_RAISE_AS("kimg_Store", err, 2, nullptr,
                      "Block (%d, %d) of level %d of layer %s in %s has %zu bytes instead of %zu", (int)blockRow,
                      (int)blockColumn, (int)level, layer->name, store->fileName, n, bytes);
        return 0;
    }
    if (sqlite3_blob_read(store->blob, store->scratch, (int)bytes, 0) != SQLITE_OK) {
        raiseSql(err, store, "reading a block");
        blockReadEnd(store);
        return 0;
    }
    *packed = store->scratch;
    return 1;
}

void kimg_StoreBlockRelease(Kimg_Store *store)
{
    blockReadEnd(store);
}

int32_t kimg_StoreBlockRead(Kimg_Store *store, const Kimg_StoreLayer *layer, int32_t level, int32_t blockRow,
                            int32_t blockColumn, uint8_t *packed, Kerr_ErrorReport **err)
{
    KERR_CLEAR(err);
    const uint8_t *view = nullptr;
    int32_t found = kimg_StoreBlockView(store, layer, level, blockRow, blockColumn, &view, err);
    if (found) memcpy(packed, view, kimg_BlockBytes(layer));
    else memset(packed, 0, kimg_BlockBytes(layer));
    blockReadEnd(store);
    return found;
}

void kimg_StoreBlockWrite(Kimg_Store *store, const Kimg_StoreLayer *layer, int32_t level, int32_t blockRow,
                          int32_t blockColumn, const uint8_t *packed, Kerr_ErrorReport **err)
{
    KERR_CLEAR(err);
    sqlite3_stmt *st = store->blockWrite;
    blockReadEnd(store);
    sqlite3_reset(st);
    sqlite3_bind_int64(st, 1, layer->id);
    sqlite3_bind_int(st, 2, level);
    sqlite3_bind_int(st, 3, blockRow);
    sqlite3_bind_int(st, 4, blockColumn);
    sqlite3_bind_blob64(st, 5, packed, kimg_BlockBytes(layer), SQLITE_STATIC);
    if (sqlite3_step(st) != SQLITE_DONE) raiseSql(err, store, "writing a block");
    else kimgBlocksWritten++;
    pixelsChanged(store);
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
    pixelsChanged(store);
}

/* Writes `object` as child `node` of the layer's node. */
static int32_t childWrite(Kimg_Store *store, const Kimg_StoreLayer *layer, const char *node, int which,
                          const void *object, Kerr_ErrorReport **err)
{
    char path[sizeof layer->name + 2];
    layerPath(layer, path, sizeof path);
    return khfa_ObjectWrite(store->file, path, node, kmif_DesignName(store->designs[which]), KHFA_PLACE_LAST_CHILD,
                            object, store->designs[which], err);
}

/* Reads child `node` of the layer's node into `object`: 1 read, 0 absent
 * (no report), -1 with a report. */
static int32_t childRead(Kimg_Store *store, const Kimg_StoreLayer *layer, const char *node, int which, void *object,
                         Kerr_ErrorReport **err)
{
    Kerr_ErrorReport *local = nullptr;
    char path[sizeof layer->name + 2];
    void *buffer = nullptr;
    int32_t size = 0, result = -1;
    const char *design = kmif_DesignName(store->designs[which]);
    layerPath(layer, path, sizeof path);
    const char *type = khfa_ObjectDataReadIfPresent(store->file, path, node, 12, &buffer, &size, 0, &local);
    if (!type && !local) {
        result = 0;
    } else if (!type || strcmp(type, design) != 0) {
        KERR_RAISE_AS("kimg_Store", err, 2, local, "The %s of layer %s in %s is damaged", node, layer->name,
                      store->fileName);
    } else if (!kmif_ConvertToHost(0, buffer, store->designs[which], object, &local)) {
        KERR_RAISE_AS("kimg_Store", err, 2, local, "The %s of layer %s in %s is damaged", node, layer->name,
                      store->fileName);
    } else {
        result = 1;
    }
    kmsc_HeapFree(buffer);
    khfa_ReadRelease(store->file);
    return result;
}

void kimg_StoreStatisticsPut(Kimg_Store *store, const Kimg_StoreLayer *layer, const Ksta_Statistics *s,
                             const Ksta_Histogram *h, Kerr_ErrorReport **err)
{
    KERR_CLEAR(err);
    Kerr_ErrorReport *local = nullptr;
    StoredStatistics ss = {s->minimum, s->maximum, s->mean,  s->median,     s->mode,
                           s->stddev,  s->skipX,   s->skipY, s->pixelCount, s->timeStamp};
    StoredHistogram sh = {h->binFunctionType, h->minLimit, h->maxLimit, h->binCount, h->bins};
    if (!childWrite(store, layer, "Statistics", D_STATISTICS, &ss, &local) ||
        !childWrite(store, layer, "Histogram", D_HISTOGRAM, &sh, &local))
        KERR_RAISE_AS("kimg_Store", err, 2, local, "Cannot store the statistics of layer %s in %s", layer->name,
                      store->fileName);
}

int32_t kimg_StoreStatisticsGet(Kimg_Store *store, const Kimg_StoreLayer *layer, Ksta_Statistics *s,
                                Ksta_Histogram *h, Kerr_ErrorReport **err)
{
    KERR_CLEAR(err);
    StoredStatistics ss = {};
    StoredHistogram sh = {};
    int32_t found = childRead(store, layer, "Statistics", D_STATISTICS, &ss, err);
    if (found <= 0) return 0;
    /* Written statistics always have skip factors of at least 1 and a whole,
     * finite, non-negative count; the mean is unknown (NaN) only when nothing
     * was counted. Anything else is a damaged file. */
    const char *damage = nullptr;
    if (!std::isfinite(ss.pixelCount) || ss.pixelCount < 0 || ss.pixelCount != std::floor(ss.pixelCount))
        damage = "pixel count";
    else if (std::isnan(ss.mean) && ss.pixelCount > 0)
        damage = "mean";
    else if (ss.skipX < 1 || ss.skipY < 1)
        damage = "skip factors";
    if (damage) {
        KERR_RAISE_AS("kimg_Store", err, 2, nullptr,
                      "The statistics of layer %s in %s are damaged: %s (count %g, mean %g, skip factors %d, %d)",
                      layer->name, store->fileName, damage, ss.pixelCount, ss.mean, (int)ss.skipX, (int)ss.skipY);
        return 0;
    }
    s->minimum = ss.minimum;
    s->maximum = ss.maximum;
    s->mean = ss.mean;
    s->median = ss.median;
    s->mode = ss.mode;
    s->stddev = ss.stddev;
    s->skipX = ss.skipX;
    s->skipY = ss.skipY;
    s->pixelCount = ss.pixelCount;
    s->timeStamp = ss.timeStamp;
    if (!h) return 1;
    found = childRead(store, layer, "Histogram", D_HISTOGRAM, &sh, err);
    if (found == 0)
        KERR_RAISE_AS("kimg_Store", err, 2, nullptr, "Layer %s of %s has statistics without a histogram", layer->name,
                      store->fileName);
    if (found <= 0) return 0;
    if (sh.binCount < 1 || sh.binCount > 65536 || !sh.bins) {
        KERR_RAISE_AS("kimg_Store", err, 2, nullptr, "The histogram stored in %s is corrupt", store->fileName);
        kmsc_HeapFree(sh.bins);
        return 0;
    }
    h->binCount = sh.binCount;
    h->binFunctionType = sh.binFunctionType;
    h->minLimit = sh.minLimit;
    h->maxLimit = sh.maxLimit;
    h->bins = sh.bins;
    return 1;
}

void kimg_StoreMapInfoPut(Kimg_Store *store, const Kimg_StoreLayer *layer, const Kprj_MapInfo *m,
                          Kerr_ErrorReport **err)
{
    KERR_CLEAR(err);
    Kerr_ErrorReport *local = nullptr;
    StoredMapInfo stored = {(Kprj_MapInfo *)m};
    if (!childWrite(store, layer, "MapInfo", D_MAPINFO, &stored, &local))
        KERR_RAISE_AS("kimg_Store", err, 2, local, "Cannot store the map information of layer %s in %s", layer->name,
                      store->fileName);
}

Kprj_MapInfo *kimg_StoreMapInfoGet(Kimg_Store *store, const Kimg_StoreLayer *layer, Kerr_ErrorReport **err)
{
    KERR_CLEAR(err);
    StoredMapInfo stored = {nullptr};
    childRead(store, layer, "MapInfo", D_MAPINFO, &stored, err);
    Kprj_MapInfo *m = stored.mapInfo;
    if (m && (!std::isfinite(m->pixelSize.width) || !std::isfinite(m->pixelSize.height))) {
        KERR_RAISE_AS("kimg_Store", err, 2, nullptr,
                      "The map information of layer %s in %s is damaged: pixel size %g x %g", layer->name,
                      store->fileName, m->pixelSize.width, m->pixelSize.height);
        kprj_MapInfoFree(&m);
        return nullptr;
    }
    return m;
}

void kimg_StoreProjectionPut(Kimg_Store *store, const Kimg_StoreLayer *layer, const Kprj_ProParameters *p,
                             Kerr_ErrorReport **err)
{
    KERR_CLEAR(err);
    Kerr_ErrorReport *local = nullptr;
    StoredProjection stored = {(Kprj_ProParameters *)p};
    if (!childWrite(store, layer, "Projection", D_PROJECTION, &stored, &local))
        KERR_RAISE_AS("kimg_Store", err, 2, local, "Cannot store the projection of layer %s in %s", layer->name,
                      store->fileName);
}

Kprj_ProParameters *kimg_StoreProjectionGet(Kimg_Store *store, const Kimg_StoreLayer *layer, Kerr_ErrorReport **err)
{
    KERR_CLEAR(err);
    StoredProjection stored = {nullptr};
    childRead(store, layer, "Projection", D_PROJECTION, &stored, err);
    return stored.projection;
}

void kimg_StoreMapModelPut(Kimg_Store *store, const Kimg_StoreLayer *layer, const char *proName, const char *units,
                           const double *affine, Kerr_ErrorReport **err)
{
    KERR_CLEAR(err);
    Kerr_ErrorReport *local = nullptr;
    MapModel model = {};
    StoredMapModel stored = {affine ? &model : nullptr};
    if (affine) {
        /* Encoding takes the texts as they are; the counts are not trusted. */
        model.proName.data = (char *)proName;
        model.units.data = (char *)units;
        memcpy(model.affine, affine, sizeof model.affine);
    }
    if (!childWrite(store, layer, "MapModel", D_MAPMODEL, &stored, &local))
        KERR_RAISE_AS("kimg_Store", err, 2, local, "Cannot store the map model of layer %s in %s", layer->name,
                      store->fileName);
}

int32_t kimg_StoreMapModelGet(Kimg_Store *store, const Kimg_StoreLayer *layer, char **proName, char **units,
                              double affine[6], Kerr_ErrorReport **err)
{
    KERR_CLEAR(err);
    StoredMapModel stored = {nullptr};
    int32_t found = childRead(store, layer, "MapModel", D_MAPMODEL, &stored, err);
    if (found <= 0 || !stored.model) return found < 0 ? -1 : 0;
    for (double a : stored.model->affine)
        if (!std::isfinite(a)) {
            KERR_RAISE_AS("kimg_Store", err, 2, nullptr,
                          "The map model of layer %s in %s is damaged: a coefficient is %g", layer->name,
                          store->fileName, a);
            kmsc_HeapFree(stored.model->proName.data);
            kmsc_HeapFree(stored.model->units.data);
            kmsc_HeapFree(stored.model);
            return -1;
        }
    *proName = stored.model->proName.data;
    *units = stored.model->units.data;
    memcpy(affine, stored.model->affine, 6 * sizeof(double));
    kmsc_HeapFree(stored.model);
    return 1;
}

/* Runs one statement of two bound texts or a text and a key; 1 done. */
static int32_t runBound(Kimg_Store *store, const char *sql, const char *text, const char *text2, int64_t key,
                        const char *what, Kerr_ErrorReport **err)
{
    sqlite3_stmt *st = nullptr;
    if (sqlite3_prepare_v2(store->db, sql, -1, &st, nullptr) != SQLITE_OK) {
        raiseSql(err, store, what);
        return 0;
    }
    if (text) sqlite3_bind_text(st, 1, text, -1, SQLITE_TRANSIENT);
    else sqlite3_bind_int64(st, 1, key);
    if (text2) sqlite3_bind_text(st, 2, text2, -1, SQLITE_TRANSIENT);
    int32_t done = sqlite3_step(st) == SQLITE_DONE;
    sqlite3_finalize(st);
    if (!done) raiseSql(err, store, what);
    return done;
}

void kimg_StoreLayerRename(Kimg_Store *store, const char *name, const char *newName, Kerr_ErrorReport **err)
{
    KERR_CLEAR(err);
    Kerr_ErrorReport *local = nullptr;
    Kimg_StoreLayer layer, taken;
    int32_t ok = 0;
    if (!newName || !*newName || strlen(newName) >= sizeof layer.name || strpbrk(newName, "():")) {
        KERR_RAISE_AS("kimg_Store", err, 2, nullptr, "\"%s\" cannot name a layer", newName ? newName : "(null)");
        return;
    }
    if (kimg_StoreLayerFind(store, name, &layer, &local) != 1) {
        KERR_RAISE_AS("kimg_Store", err, 2, local, "Layer %s is not in image file %s", name ? name : "(null)",
                      kimg_StoreFileName(store));
        return;
    }
    if (strcmp(name, newName) == 0) return;
    if (kimg_StoreLayerFind(store, newName, &taken, &local) != 0 || local) {
        KERR_RAISE_AS("kimg_Store", err, 2, local, "Image file %s has a layer %s already", store->fileName, newName);
        return;
    }
    kimg_StoreBatchBegin(store, &local);
    if (local) {
        KERR_RAISE_AS("kimg_Store", err, 2, local, "Cannot rename layer %s in %s", name, store->fileName);
        return;
    }
    /* The block key stays with the layer: only the names change. */
    ok = khfa_NodeRename(store->file, ":", name, newName, &local) &&
         runBound(store, "UPDATE kimg_layer SET name = ?2 WHERE name = ?1", name, newName, 0, "renaming a layer",
                  &local);
    if (ok) {
        kimg_StoreBatchCommit(store, &local);
    } else {
        kimg_StoreBatchRollback(store);
    }
    if (local) KERR_RAISE_AS("kimg_Store", err, 2, local, "Cannot rename layer %s in %s", name, store->fileName);
}

void kimg_StoreLayerRemove(Kimg_Store *store, const char *name, Kerr_ErrorReport **err)
{
    KERR_CLEAR(err);
    Kerr_ErrorReport *local = nullptr;
    Kimg_StoreLayer layer;
    int32_t ok = 0;
    if (kimg_StoreLayerFind(store, name, &layer, &local) != 1) {
        KERR_RAISE_AS("kimg_Store", err, 2, local, "Layer %s is not in image file %s", name ? name : "(null)",
                      kimg_StoreFileName(store));
        return;
    }
    kimg_StoreBatchBegin(store, &local);
    if (local) {
        KERR_RAISE_AS("kimg_Store", err, 2, local, "Cannot remove layer %s from %s", name, store->fileName);
        return;
    }
    ok = runBound(store, "DELETE FROM kimg_block WHERE layer = ?1", nullptr, nullptr, layer.id, "removing a layer",
                  &local) &&
         runBound(store, "DELETE FROM kimg_layer WHERE key = ?1", nullptr, nullptr, layer.id, "removing a layer",
                  &local) &&
         khfa_NodeRemove(store->file, ":", name, &local);
    if (ok) {
        kimg_StoreBatchCommit(store, &local);
    } else {
        kimg_StoreBatchRollback(store);
    }
    if (local) KERR_RAISE_AS("kimg_Store", err, 2, local, "Cannot remove layer %s from %s", name, store->fileName);
}

/* 1 when child `node` of the layer's node is stored, 0 when not, -1 with a
 * report. */
static int32_t childPresent(Kimg_Store *store, const Kimg_StoreLayer *layer, const char *node, Kerr_ErrorReport **err)
{
    Kerr_ErrorReport *local = nullptr;
    char path[sizeof layer->name + 2];
    void *buffer = nullptr;
    int32_t size = 0;
    std::string full = std::string(":") + layer->name + ":" + node;
    /* A probe reads no payload (a histogram may be half a megabyte); only a
     * node it does not find is read, to tell absence from failure. */
    int32_t found = khfa_EntrySeek(store->file, KHFA_SEEK_PROBE, full.c_str(), &local);
    kerr_DeleteErrorReportEx(&local);
    khfa_ReadRelease(store->file);
    if (found) return 1;
    layerPath(layer, path, sizeof path);
    const char *type = khfa_ObjectDataReadIfPresent(store->file, path, node, 12, &buffer, &size, 0, &local);
    kmsc_HeapFree(buffer);
    khfa_ReadRelease(store->file);
    if (local) {
        KERR_RAISE_AS("kimg_Store", err, 2, local, "The %s of layer %s in %s cannot be read", node, layer->name,
                      store->fileName);
        return -1;
    }
    return type ? 1 : 0;
}

static void storedTableFree(StoredTable *table)
{
    for (int32_t i = 0; table->columns && i < table->count; i++) {
        kmsc_HeapFree(table->columns[i].name.data);
        kmsc_HeapFree(table->columns[i].values);
    }
    kmsc_HeapFree(table->columns);
    table->columns = nullptr;
    table->count = 0;
}

int32_t kimg_StoreTableColumns(Kimg_Store *store, const Kimg_StoreLayer *layer, Kstr_StringList *names,
                               Kerr_ErrorReport **err)
{
    KERR_CLEAR(err);
    Kerr_ErrorReport *local = nullptr;
    StoredTable table = {};
    int32_t histogram = childPresent(store, layer, "Histogram", &local), count = -1;
    if (histogram < 0 || childRead(store, layer, tableNode, D_TABLE, &table, &local) < 0) goto done;
    if (table.count < 0 || (table.count > 0 && !table.columns)) {
        KERR_RAISE_AS("kimg_Store", &local, 2, nullptr, "The descriptor table of layer %s in %s is damaged",
                      layer->name, store->fileName);
        goto done;
    }
    if (names && histogram) kstr_StringListAppend(names, "Histogram", &local);
    for (int32_t i = 0; names && !local && i < table.count; i++)
        kstr_StringListAppend(names, table.columns[i].name.data ? table.columns[i].name.data : "", &local);
    if (!local) count = histogram + table.count;
done:
    storedTableFree(&table);
    if (local) KERR_RAISE_AS("kimg_Store", err, 2, local, "Cannot list the descriptor table of %s", layer->name);
    return count;
}

void kimg_StoreTableColumnAdd(Kimg_Store *store, const Kimg_StoreLayer *layer, const char *name, const double *values,
                              int32_t count, Kerr_ErrorReport **err)
{
    KERR_CLEAR(err);
    Kerr_ErrorReport *local = nullptr;
    StoredTable table = {};
    StoredColumn *grown = nullptr;
    if (!name || !*name || count < 0 || (count > 0 && !values)) {
        KERR_RAISE_AS("kimg_Store", err, 2, nullptr, "No descriptor column to add to layer %s", layer->name);
        return;
    }
    if (childRead(store, layer, tableNode, D_TABLE, &table, &local) >= 0 && table.count >= 0) {
        grown = (StoredColumn *)kmsc_HeapMalloc(sizeof(StoredColumn) * (size_t)(table.count + 1));
        if (!grown) {
            KERR_RAISE(&local, 2, nullptr, "Out of memory");
        } else {
            if (table.count > 0) memcpy(grown, table.columns, sizeof(StoredColumn) * (size_t)table.count);
            grown[table.count].name.data = (char *)name;
            grown[table.count].name.count = (int32_t)strlen(name) + 1;
            grown[table.count].count = count;
            grown[table.count].values = (double *)values;
            StoredTable written = {table.count + 1, grown};
            childWrite(store, layer, tableNode, D_TABLE, &written, &local);
            kmsc_HeapFree(grown);
        }
    }
    storedTableFree(&table);
    if (local) KERR_RAISE_AS("kimg_Store", err, 2, local, "Cannot add column %s to the descriptor table of %s", name,
                             layer->name);
}

void kimg_StoreTableRemove(Kimg_Store *store, const Kimg_StoreLayer *layer, Kerr_ErrorReport **err)
{
    KERR_CLEAR(err);
    Kerr_ErrorReport *local = nullptr;
    char path[sizeof layer->name + 2];
    layerPath(layer, path, sizeof path);
    /* The statistics were derived from the histogram: they go with it. */
    const char *nodes[] = {tableNode, "Histogram", "Statistics"};
    for (const char *node : nodes) {
        int32_t present = childPresent(store, layer, node, &local);
        if (present > 0) khfa_NodeRemove(store->file, path, node, &local);
        if (local) break;
    }
    if (local) KERR_RAISE_AS("kimg_Store", err, 2, local, "Cannot remove the descriptor table of %s from %s",
                             layer->name, store->fileName);
}

void kimg_StoreChangeTimePut(Kimg_Store *store, const Kimg_StoreLayer *layer, double timeStamp, Kerr_ErrorReport **err)
{
    KERR_CLEAR(err);
    Kerr_ErrorReport *local = nullptr;
    StoredChange change = {timeStamp};
    if (!childWrite(store, layer, changeNode, D_CHANGE, &change, &local))
        KERR_RAISE_AS("kimg_Store", err, 2, local, "Cannot record the change time of layer %s in %s", layer->name,
                      store->fileName);
}

int32_t kimg_StoreChangeTimeGet(Kimg_Store *store, const Kimg_StoreLayer *layer, double *timeStamp,
                                Kerr_ErrorReport **err)
{
    KERR_CLEAR(err);
    StoredChange change = {0.0};
    int32_t found = childRead(store, layer, changeNode, D_CHANGE, &change, err);
    if (found == 1 && !std::isfinite(change.timeStamp)) {
        KERR_RAISE_AS("kimg_Store", err, 2, nullptr, "The change time of layer %s in %s is damaged", layer->name,
                      store->fileName);
        return -1;
    }
    if (found == 1) *timeStamp = change.timeStamp;
    return found;
}
