/*
 * Hierarchical node-tree files on SQLite. Owns Khfa_File handles and the
 * process-wide record of each open path (one database connection, one design
 * dictionary and one batch per path, shared by every handle of that path).
 * It must never leave a file half written: every write, and every batch of
 * writes, is one SQLite transaction, and a failure rolls it back.
 *
 * Reads outside a batch share one read transaction per open path, begun at
 * the first such read and held across the reads that follow (a transaction
 * per read costs SQLite its file locking and hot-journal checks every time).
 * It is ended before any write or batch of the path begins, when any handle
 * of the path closes and when khfa_FileDatabase hands the connection out;
 * so it never stands in the way of a write of this process, and a read
 * after a batch starts a new transaction that sees the batch.
 *
 * Schema version 1 (PRAGMA application_id = 0x4B484641 "KHFA",
 * PRAGMA user_version = 1):
 *
 *   khfa_node(id INTEGER PRIMARY KEY, parent INTEGER, position INTEGER NOT NULL,
 *             name TEXT NOT NULL, type TEXT NOT NULL, data BLOB)
 *       one row per node; the root is id 1 with parent NULL, name ":", type ""
 *       and no data. Children of a node are ordered by position (gaps and
 *       negative values allowed); (parent, name) is unique. `type` is the
 *       name of the node's design and `data` its object in MIF form.
 *       Indexes khfa_node_name UNIQUE (parent, name), khfa_node_order
 *       (parent, position).
 *   khfa_design(name TEXT PRIMARY KEY NOT NULL, definition BLOB NOT NULL)
 *       the file's design dictionary, one row per design, in the stored form
 *       of kmif_DesignEncode.
 *
 * Other host code may keep tables of its own in the same file (khfa_internal.h);
 * a file whose user_version is above 1 is refused as of a newer schema.
 * Handles and the open-file record are not safe for use from several threads.
 */
#include "host/hostcore/khfa.h"
#include "host/hostcore/khfa_internal.h"
#include "host/hostcore/kmif_internal.h"
#include "host/hostcore/kmsc.h"
#include "host/hostcore/kstr.h"

#include <sqlite3.h>

#include <cerrno>
#include <climits>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <csignal>
#include <ctime>
#include <dirent.h>
#include <fcntl.h>
#include <new>
#include <stdexcept>
#include <string>
#include <sys/file.h>
#include <sys/stat.h>
#include <unistd.h>
#include <vector>

static const int32_t kApplicationId = 0x4B484641; /* "KHFA" */
static const int32_t kSchemaVersion = 1;
static const sqlite3_int64 kRootId = 1;

enum Statement {
    ST_CHILD,
    ST_NODE,
    ST_MIN_POSITION,
    ST_MAX_POSITION,
    ST_SHIFT,
    ST_INSERT,
    ST_REPLACE,
    ST_DESIGN,
    ST_DESIGN_STORED,
    ST_BEGIN_READ,
    ST_COMMIT,
    ST_BEGIN_WRITE,
    ST_FIND,
    ST_SCAN,
    ST_COUNT
};

static const char *const statementText[ST_COUNT] = {
    "SELECT id FROM khfa_node WHERE parent = ?1 AND name = ?2",
    "SELECT parent, position FROM khfa_node WHERE id = ?1",
    "SELECT min(position) FROM khfa_node WHERE parent = ?1",
    "SELECT max(position) FROM khfa_node WHERE parent = ?1",
    "UPDATE khfa_node SET position = position + 1 WHERE parent = ?1 AND position > ?2 AND id <> ?3",
    /* OR IGNORE: a name already among the children is not an error (the
     * caller replaces that node's object), so no insert needs a statement
     * journal to undo it. */
    "INSERT OR IGNORE INTO khfa_node(parent, position, name, type, data) VALUES (?1, ?2, ?3, ?4, ?5)",
    "UPDATE khfa_node SET name = ?2, type = ?3, data = ?4 WHERE id = ?1",
    "INSERT OR REPLACE INTO khfa_design(name, definition) VALUES (?1, ?2)",
    "SELECT 1 FROM khfa_design WHERE name = ?1",
    "BEGIN",
    "COMMIT",
    "BEGIN IMMEDIATE",
    "SELECT id, type, data FROM khfa_node WHERE parent = ?1 AND name = ?2",
    "SELECT id, parent, name, type, data FROM khfa_node WHERE id > ?1 ORDER BY id",
};

struct SharedFile {
    SharedFile *next;
    dev_t device;
    ino_t inode;
    char *path; /* absolute (folder resolved) for an opened file */
    sqlite3 *db;
    sqlite3_stmt *statements[ST_COUNT];
    int32_t handles;
    int32_t readOnly;
    Kmif_Dictionary *dictionary;
    /* The read transaction held across reads outside a batch is open. */
    int32_t readHeld;
    int32_t batchDepth;
    int32_t batchFailed;
    Khfa_File *batchOwner;
    sqlite3_int64 currentAtBatch;
    /* Designs known to be in khfa_design within the open transaction. */
    const Kmif_Design *storedInBatch[8];
    int32_t storedInBatchCount;
    /* Counts changes of the tree's shape (inserts, moves, rollbacks): a
     * handle's remembered place of its current node holds while it is unchanged. */
    int64_t generation;
    /* A file created anew is built under a name of its own beside its
     * target and put in place when its last handle closes: `target` is the
     * absolute name it will take, `building` the name it has meanwhile,
     * `buildLock` a descriptor holding an flock on it (so that no other
     * process takes it for the leftover of a killed write) and
     * `buildFailed` marks a write or batch of it that failed, after which
     * it is never put in place, and `abandoned` a writer that gave it up
     * (khfa_FileAbandon): it is not put in place either, and the close says
     * nothing of it. All null / -1 / 0 for other files. */
    char *target;
    char *building;
    int buildLock;
    int32_t buildFailed;
    int32_t abandoned;
    /* Recent look-ups of a child by name, valid while `lookupEpoch` is the
     * one they were made in; it moves on whenever another process may have
     * changed the file (a new transaction), at a rollback and when a node
     * is renamed. Node paths are resolved through them without a query. */
    struct Lookup {
        sqlite3_int64 parent, id;
        int64_t epoch;
        char name[48];
    } lookups[8];
    int32_t lookupNext;
    int64_t lookupEpoch;
    /* Absolute paths resolved lately, under the same rule, the least
     * recently used replaced first: a reader that goes from a parent to its
     * children and on to the next parent resolves each path once, and the
     * next parent from the path of its own parent. */
    struct PathMemo {
        sqlite3_int64 id;
        int64_t epoch;
        uint64_t used;
        char path[64];
    } paths[4];
    uint64_t pathClock;
    /* The entry of `paths` used last, tried first: a run of reads below one
     * node names that node's path for every read. */
    int32_t pathLast;
    /* The sequential read cursor (ST_SCAN): reads outside a batch mostly
     * ask for the nodes in the order they were written, which is the order
     * of their ids, so the row after the one read last is tried first (one
     * step of a table scan instead of an index search and a row search).
     * `scanFrom` is where a cursor that must seek begins. */
    int32_t scanState;
    sqlite3_int64 scanFrom;
};

enum { SCAN_SEEK = 0, SCAN_ON_ROW = 1, SCAN_SERVED = 2, SCAN_END = 3 };

/* Nodes a handle remembers: enough for a node and the few children written
 * below it before the writer returns to it. */
static const int32_t kKnownNodes = 8;

struct Khfa_File {
    SharedFile *shared;
    char *name;
    int32_t writable;
    sqlite3_int64 current;
    /* What this handle knows of the nodes it wrote last (parent, position,
     * whether a later sibling or a child exists), valid while the shared
     * generation is `knownGeneration`: a run of writes that builds a tree
     * child after child and sibling after sibling then needs no look-up of
     * the reference, no search for the first or last position and no move
     * of later siblings. */
    struct KnownNode {
        sqlite3_int64 id, parent, position;
        int32_t last, childless;
    } known[kKnownNodes];
    int32_t knownCount;
    int64_t knownGeneration;
};

static SharedFile *openFiles = nullptr;

/* ---- SQLite helpers ---- */

/* The cached statement, reset; every use binds all of its parameters, so
 * the bindings of the last use are not cleared. */
static sqlite3_stmt *statement(SharedFile *sh, Statement which)
{
    sqlite3_stmt *&s = sh->statements[which];
    if (!s && sqlite3_prepare_v3(sh->db, statementText[which], -1, SQLITE_PREPARE_PERSISTENT, &s, nullptr) != SQLITE_OK)
        s = nullptr;
    if (s) sqlite3_reset(s);
    return s;
}

static void raiseSql(const char *function, Kerr_ErrorReport **err, const Khfa_File *file, const char *what)
{
    KERR_RAISE_AS(function, err, 2, nullptr, "%s in %s failed: %s", what, file->name,
                  sqlite3_errmsg(file->shared->db));
}

static bool execSql(SharedFile *sh, const char *sql)
{
    return sqlite3_exec(sh->db, sql, nullptr, nullptr, nullptr) == SQLITE_OK;
}

/* Runs one cached transaction statement; false on failure. */
static bool stepControl(SharedFile *sh, Statement which)
{
    sqlite3_stmt *s = statement(sh, which);
    bool done = s && sqlite3_step(s) == SQLITE_DONE;
    if (s) sqlite3_reset(s);
    return done;
}

/* Makes the reads that follow share the held read transaction, opening it
 * when no transaction is open (inside a batch, reads are part of the batch).
 * The deferred BEGIN takes no lock: the first read takes the shared lock. */
/* Leaves the read cursor where a later read seeks it again. */
static void scanStop(SharedFile *sh)
{
    if (sh->statements[ST_SCAN]) sqlite3_reset(sh->statements[ST_SCAN]);
    sh->scanState = SCAN_SEEK;
}

/* Another process may change the file between transactions: what was
 * learnt of it is forgotten when one begins. */
static void transactionBegun(SharedFile *sh)
{
    sh->lookupEpoch++;
    sh->generation++;
    scanStop(sh);
}

static void readHold(SharedFile *sh)
{
    /* SQLite ends a transaction itself after some errors (out of memory, I/O). */
    if (sh->readHeld && sqlite3_get_autocommit(sh->db)) {
        sh->readHeld = 0;
        transactionBegun(sh);
    }
    if (sh->readHeld || sh->batchDepth > 0 || !sqlite3_get_autocommit(sh->db)) return;
    transactionBegun(sh);
    if (stepControl(sh, ST_BEGIN_READ)) sh->readHeld = 1;
}

/* Ends the held read transaction, releasing the file's shared lock. It holds
 * no changes of khfa; should other code have run a change on the connection
 * outside a batch, the commit applies it rather than losing it. */
static void readRelease(SharedFile *sh)
{
    scanStop(sh);
    if (!sh->readHeld) return;
    sh->readHeld = 0;
    if (sqlite3_get_autocommit(sh->db)) return;
    if (!stepControl(sh, ST_COMMIT)) execSql(sh, "ROLLBACK");
}

/* ---- the tree ---- */

static void lookupRemember(SharedFile *sh, sqlite3_int64 parent, const char *name, int length, sqlite3_int64 id)
{
    if (length < 0) length = (int)strlen(name);
    if (length >= (int)sizeof sh->lookups[0].name) return;
    SharedFile::Lookup &l = sh->lookups[sh->lookupNext];
    sh->lookupNext = (sh->lookupNext + 1) % 8;
    l.parent = parent;
    l.id = id;
    l.epoch = sh->lookupEpoch;
    memcpy(l.name, name, (size_t)length);
    l.name[length] = 0;
}

static bool lookupFind(SharedFile *sh, sqlite3_int64 parent, const char *name, int length, sqlite3_int64 *id)
{
    if (length < 0) length = (int)strlen(name);
    for (const SharedFile::Lookup &l : sh->lookups)
        if (l.epoch == sh->lookupEpoch && l.parent == parent && strncmp(l.name, name, (size_t)length) == 0 &&
            l.name[length] == 0) {
            *id = l.id;
            return true;
        }
    return false;
}

/* Child `name` (of `length` bytes, -1: up to its null) of `parent`: 1
 * found, 0 absent, -1 error. */
static int childByName(SharedFile *sh, sqlite3_int64 parent, const char *name, int length, sqlite3_int64 *id)
{
    if (lookupFind(sh, parent, name, length, id)) return 1;
    sqlite3_stmt *s = statement(sh, ST_CHILD);
    if (!s) return -1;
    sqlite3_bind_int64(s, 1, parent);
    sqlite3_bind_text(s, 2, name, length, SQLITE_STATIC);
    int rc = sqlite3_step(s);
    int result = -1;
    if (rc == SQLITE_ROW) {
        *id = sqlite3_column_int64(s, 0);
        lookupRemember(sh, parent, name, length, *id);
        result = 1;
    } else if (rc == SQLITE_DONE) {
        result = 0;
    }
    sqlite3_reset(s);
    return result;
}

/* Parent (0 for the root) and position of a node: 1 found, 0 absent, -1 error. */
static int nodeInfo(SharedFile *sh, sqlite3_int64 id, sqlite3_int64 *parent, sqlite3_int64 *position)
{
    sqlite3_stmt *s = statement(sh, ST_NODE);
    if (!s) return -1;
    sqlite3_bind_int64(s, 1, id);
    int rc = sqlite3_step(s);
    int result = rc == SQLITE_DONE ? 0 : -1;
    if (rc == SQLITE_ROW) {
        if (parent) *parent = sqlite3_column_type(s, 0) == SQLITE_NULL ? 0 : sqlite3_column_int64(s, 0);
        if (position) *position = sqlite3_column_int64(s, 1);
        result = 1;
    }
    sqlite3_reset(s);
    return result;
}

/*
 * The node at `path`: from the root when it begins with ':', else from the
 * current node; empty components are skipped (":" and "::A" are valid).
 * 1 found, 0 absent, -1 error.
 */
static int resolvePath(Khfa_File *file, const char *path, sqlite3_int64 *id)
{
    SharedFile *sh = file->shared;
    sqlite3_int64 at = file->current;
    SharedFile::PathMemo *memo = nullptr;
    const char *p = path ? path : "";
    if (path && path[0] == ':') {
        SharedFile::PathMemo &last = sh->paths[sh->pathLast];
        if (last.epoch == sh->lookupEpoch && last.path[0] && strcmp(last.path, path) == 0) {
            last.used = ++sh->pathClock;
            *id = last.id;
            return 1;
        }
        at = kRootId;
        size_t longest = 0;
        for (SharedFile::PathMemo &m : sh->paths) {
            if (m.epoch != sh->lookupEpoch || !m.path[0]) continue;
            size_t length = strlen(m.path);
            if (strncmp(m.path, path, length) != 0 || (path[length] && path[length] != ':')) continue;
            m.used = ++sh->pathClock;
            if (!path[length]) {
                sh->pathLast = (int32_t)(&m - sh->paths);
                *id = m.id;
                return 1;
            }
            if (length > longest) {
                longest = length;
                at = m.id;
            }
        }
        p = path + longest;
        if (strlen(path) < sizeof sh->paths[0].path) {
            memo = &sh->paths[0];
            for (SharedFile::PathMemo &m : sh->paths)
                if (m.epoch != sh->lookupEpoch || m.used < memo->used) memo = &m;
        }
    } else {
        int known = nodeInfo(sh, at, nullptr, nullptr);
        if (known <= 0) return known;
    }
    while (*p) {
        while (*p == ':') p++;
        if (!*p) break;
        const char *end = strchr(p, ':');
        int length = end ? (int)(end - p) : (int)strlen(p);
        int found = childByName(sh, at, p, length, &at);
        if (found <= 0) return found;
        p += length;
    }
    *id = at;
    if (memo) {
        memo->id = at;
        memo->epoch = sh->lookupEpoch;
        memo->used = ++sh->pathClock;
        strcpy(memo->path, path);
        sh->pathLast = (int32_t)(memo - sh->paths);
    }
    return 1;
}

static bool nameIsValid(const char *name) { return name && *name && !strchr(name, ':'); }

/* ---- the dictionary in the file ---- */

/* Stores `design` and the designs it references that the file lacks, so
 * that every object in the file finds its designs. Asking the file (and not
 * a record in memory) keeps this right when a batch is rolled back. */
static bool storeDesignClosure(Khfa_File *file, const Kmif_Design *design, int depth, const char *function,
                               Kerr_ErrorReport **err)
{
    SharedFile *sh = file->shared;
    for (int32_t i = 0; i < sh->storedInBatchCount; i++)
        if (sh->storedInBatch[i] == design) return true;
    if (depth > 64) {
        KERR_RAISE_AS(function, err, 2, nullptr, "Designs of %s reference each other too deeply", file->name);
        return false;
    }
    for (int32_t i = 0; i < kmif_DesignItemCount(design); i++) {
        const Kmif_Design *referenced = kmif_DesignItemDesign(design, i);
        if (referenced && !storeDesignClosure(file, referenced, depth + 1, function, err)) return false;
    }
    sqlite3_stmt *s = statement(sh, ST_DESIGN_STORED);
    int rc = SQLITE_ERROR;
    if (s) {
        sqlite3_bind_text(s, 1, kmif_DesignName(design), -1, SQLITE_STATIC);
        rc = sqlite3_step(s);
        sqlite3_reset(s);
    }
    if (rc == SQLITE_ROW) {
        if (sh->storedInBatchCount < 8) sh->storedInBatch[sh->storedInBatchCount++] = design;
        return true;
    }
    if (rc != SQLITE_DONE) {
        raiseSql(function, err, file, "Looking up a design");
        return false;
    }
    Kerr_ErrorReport *local = nullptr;
    int32_t size = 0;
    void *form = kmif_DesignEncode(design, &size, &local);
    if (!form) {
        KERR_RAISE_AS(function, err, 2, local, "Cannot store design %s in %s", kmif_DesignName(design), file->name);
        return false;
    }
    s = statement(sh, ST_DESIGN);
    rc = SQLITE_ERROR;
    if (s) {
        sqlite3_bind_text(s, 1, kmif_DesignName(design), -1, SQLITE_STATIC);
        sqlite3_bind_blob(s, 2, form, size, SQLITE_STATIC);
        rc = sqlite3_step(s);
        sqlite3_reset(s);
    }
    kmsc_HeapFree(form);
    if (rc != SQLITE_DONE) {
        raiseSql(function, err, file, "Storing a design");
        return false;
    }
    if (sh->storedInBatchCount < 8) sh->storedInBatch[sh->storedInBatchCount++] = design;
    return true;
}

/* ---- batches ---- */

static bool batchBegin(Khfa_File *file, const char *function, Kerr_ErrorReport **err)
{
    SharedFile *sh = file->shared;
    if (!file->writable) {
        KERR_RAISE_AS(function, err, 2, nullptr, "%s is open for reading only", file->name);
        return false;
    }
    if (sh->batchDepth == 0) {
        readRelease(sh);
        transactionBegun(sh);
        if (!stepControl(sh, ST_BEGIN_WRITE)) {
            raiseSql(function, err, file, "Beginning a batch of changes");
            return false;
        }
        sh->batchOwner = file;
        sh->batchFailed = 0;
        sh->storedInBatchCount = 0;
        sh->currentAtBatch = file->current;
    }
    sh->batchDepth++;
    return true;
}

/* Rolls the open transaction back; the batch's owner returns to the node
 * that was current when the batch began. */
static void batchDiscard(SharedFile *sh)
{
    execSql(sh, "ROLLBACK");
    if (sh->target) sh->buildFailed = 1;
    sh->storedInBatchCount = 0;
    sh->generation++;
    sh->lookupEpoch++;
    if (sh->batchOwner) sh->batchOwner->current = sh->currentAtBatch;
    sh->batchDepth = 0;
    sh->batchFailed = 0;
    sh->batchOwner = nullptr;
}

static bool batchEnd(Khfa_File *file, bool succeeded, const char *function, Kerr_ErrorReport **err)
{
    SharedFile *sh = file->shared;
    if (sh->batchDepth == 0) {
        KERR_RAISE_AS(function, err, 2, nullptr, "No batch of changes is open in %s", file->name);
        return false;
    }
    if (!succeeded) sh->batchFailed = 1;
    if (--sh->batchDepth > 0) return true;
    if (sh->batchFailed) {
        batchDiscard(sh);
        KERR_RAISE_AS(function, err, 2, nullptr,
                      "A write of the batch failed: its changes to %s were discarded", file->name);
        return false;
    }
    if (!stepControl(sh, ST_COMMIT)) {
        Kerr_ErrorReport *local = nullptr;
        raiseSql(function, &local, file, "Applying a batch of changes");
        batchDiscard(sh);
        KERR_RAISE_AS(function, err, 2, local, "The batch of changes to %s was discarded", file->name);
        return false;
    }
    sh->batchOwner = nullptr;
    return true;
}

extern "C" int32_t khfa_FileChange(Khfa_File *file, Kerr_ErrorReport **err, int32_t what, int32_t value, int32_t extra)
{
    KERR_CLEAR(err);
    (void)extra;
    if (!file) {
        KERR_RAISE(err, 2, nullptr, "No node-tree file");
        return 0;
    }
    if (what != KHFA_CHANGE_BATCH || (value != KHFA_BATCH_BEGIN && value != KHFA_BATCH_END)) {
        KERR_RAISE(err, 2, nullptr, "Unknown change %d, %d of %s", (int)what, (int)value, file->name);
        return 0;
    }
    bool ok = value == KHFA_BATCH_BEGIN ? batchBegin(file, __func__, err) : batchEnd(file, true, __func__, err);
    return ok ? 1 : 0;
}

extern "C" int32_t khfa_BatchJoin(Khfa_File *file, Kerr_ErrorReport **err)
{
    KERR_CLEAR(err);
    if (!file) {
        KERR_RAISE(err, 2, nullptr, "No node-tree file");
        return 0;
    }
    return batchBegin(file, __func__, err) ? 1 : 0;
}

extern "C" int32_t khfa_BatchLeave(Khfa_File *file, int32_t succeeded, Kerr_ErrorReport **err)
{
    KERR_CLEAR(err);
    if (!file) {
        KERR_RAISE(err, 2, nullptr, "No node-tree file");
        return 0;
    }
    return batchEnd(file, succeeded != 0, __func__, err) ? 1 : 0;
}

/* ---- writing ---- */

/* The handle's knowledge of node `id`, or null. */
static Khfa_File::KnownNode *knownNode(Khfa_File *file, sqlite3_int64 id)
{
    if (file->knownGeneration != file->shared->generation) return nullptr;
    for (int32_t i = 0; i < file->knownCount; i++)
        if (file->known[i].id == id) return &file->known[i];
    return nullptr;
}

/*
 * Records a node this handle has just inserted below `under` (after the
 * reference `after`, 0 when it went first or last): what the handle knew
 * of its siblings and parent is brought up to date, and the node itself
 * becomes known, newest first. `shifted` says later siblings moved up.
 */
static void knownInsert(Khfa_File *file, sqlite3_int64 id, sqlite3_int64 under, sqlite3_int64 position, bool last,
                        int32_t placement, sqlite3_int64 after, bool shifted)
{
    SharedFile *sh = file->shared;
    if (file->knownGeneration != sh->generation) file->knownCount = 0;
    int32_t kept = 0;
    Khfa_File::KnownNode keep[kKnownNodes];
    for (int32_t i = 0; i < file->knownCount; i++) {
        Khfa_File::KnownNode e = file->known[i];
        if (e.id == under) e.childless = 0;
        if (e.parent == under) {
            if (placement == KHFA_PLACE_LAST_CHILD || e.id == after) e.last = 0;
            if (shifted && e.id != after) continue; /* its position moved */
        }
        if (kept < kKnownNodes - 1) keep[kept++] = e;
    }
    file->known[0] = {id, under, position, last ? 1 : 0, 1};
    for (int32_t i = 0; i < kept; i++) file->known[i + 1] = keep[i];
    file->knownCount = kept + 1;
    sh->generation++;
    file->knownGeneration = sh->generation;
}

/* Places the node as its placement says; returns its id, or 0 with a report. */
static sqlite3_int64 placeNode(Khfa_File *file, const char *parent, const char *name, const char *designName,
                               int32_t placement, const void *buffer, int32_t size, const char *function,
                               Kerr_ErrorReport **err)
{
    SharedFile *sh = file->shared;
    sqlite3_int64 reference = file->current;
    sqlite3_int64 referenceParent = 0, referencePosition = 0;
    bool named = parent && *parent;
    int found = named ? resolvePath(file, parent, &reference) : 1;
    Khfa_File::KnownNode *ref = found > 0 ? knownNode(file, reference) : nullptr;
    if (ref) {
        referenceParent = ref->parent;
        referencePosition = ref->position;
    } else if (found > 0) {
        found = nodeInfo(sh, reference, &referenceParent, &referencePosition);
    }
    if (found < 0) {
        raiseSql(function, err, file, "Finding the parent node");
        return 0;
    }
    if (found == 0) {
        KERR_RAISE_AS(function, err, 2, nullptr, "No node %s in %s", named ? parent : "(current)", file->name);
        return 0;
    }
    sqlite3_int64 target = 0;
    sqlite3_int64 under = reference;
    if (placement == KHFA_PLACE_AT) {
        if (reference == kRootId) {
            KERR_RAISE_AS(function, err, 2, nullptr, "The root of %s holds no object", file->name);
            return 0;
        }
        target = reference;
    } else {
        if (placement == KHFA_PLACE_NEXT_SIBLING) {
            if (reference == kRootId) {
                KERR_RAISE_AS(function, err, 2, nullptr, "The root of %s has no siblings", file->name);
                return 0;
            }
            under = referenceParent;
        }
    }
    sqlite3_stmt *s;
    if (!target) {
        /* A new node, unless the name is already among the children (the
         * unique index says so): then that node's object is replaced. */
        sqlite3_int64 position = 0;
        bool last = true;
        if (placement == KHFA_PLACE_NEXT_SIBLING) {
            position = referencePosition + 1;
            last = ref && ref->last;
        } else if (!(ref && ref->childless)) {
            bool first = placement == KHFA_PLACE_FIRST_CHILD;
            s = statement(sh, first ? ST_MIN_POSITION : ST_MAX_POSITION);
            int rc = SQLITE_ERROR;
            if (s) {
                sqlite3_bind_int64(s, 1, under);
                rc = sqlite3_step(s);
                if (rc == SQLITE_ROW && sqlite3_column_type(s, 0) != SQLITE_NULL) {
                    position = sqlite3_column_int64(s, 0) + (first ? -1 : 1);
                    last = !first;
                }
                sqlite3_reset(s);
            }
            if (rc != SQLITE_ROW) {
                raiseSql(function, err, file, "Ordering the children of a node");
                return 0;
            }
        }
        s = statement(sh, ST_INSERT);
        int rc = SQLITE_ERROR, extended = 0;
        if (s) {
            sqlite3_bind_int64(s, 1, under);
            sqlite3_bind_int64(s, 2, position);
            sqlite3_bind_text(s, 3, name, -1, SQLITE_STATIC);
            sqlite3_bind_text(s, 4, designName, -1, SQLITE_STATIC);
            sqlite3_bind_blob(s, 5, buffer, size, SQLITE_STATIC);
            rc = sqlite3_step(s);
            extended = sqlite3_extended_errcode(sh->db);
            sqlite3_reset(s);
        }
        /* an insert that changed nothing met the name among the children */
        if (rc == SQLITE_DONE && sqlite3_changes(sh->db) == 0) {
            rc = SQLITE_CONSTRAINT;
            extended = SQLITE_CONSTRAINT_UNIQUE;
        }
        if (rc == SQLITE_DONE) {
            sqlite3_int64 id = sqlite3_last_insert_rowid(sh->db);
            if (placement != KHFA_PLACE_NEXT_SIBLING || last) {
                knownInsert(file, id, under, position, last, placement,
                            placement == KHFA_PLACE_NEXT_SIBLING ? reference : 0, false);
                return id;
            }
            /* Later siblings move up by one to make room after the reference. */
            s = statement(sh, ST_SHIFT);
            rc = SQLITE_ERROR;
            if (s) {
                sqlite3_bind_int64(s, 1, under);
                sqlite3_bind_int64(s, 2, referencePosition);
                sqlite3_bind_int64(s, 3, id);
                rc = sqlite3_step(s);
                sqlite3_reset(s);
            }
            if (rc != SQLITE_DONE) {
                sh->generation++;
                raiseSql(function, err, file, "Making room for a node");
                return 0;
            }
            bool moved = sqlite3_changes(sh->db) > 0;
            knownInsert(file, id, under, position, !moved, placement, reference, moved);
            return id;
        }
        if (extended != SQLITE_CONSTRAINT_UNIQUE || childByName(sh, under, name, -1, &target) != 1) {
            raiseSql(function, err, file, "Adding a node");
            return 0;
        }
    }
    s = statement(sh, ST_REPLACE);
    if (!s) {
        raiseSql(function, err, file, "Replacing an object");
        return 0;
    }
    sh->lookupEpoch++; /* the node may take another name */
    sqlite3_bind_int64(s, 1, target);
    sqlite3_bind_text(s, 2, name, -1, SQLITE_STATIC);
    sqlite3_bind_text(s, 3, designName, -1, SQLITE_STATIC);
    sqlite3_bind_blob(s, 4, buffer, size, SQLITE_STATIC);
    int rc = sqlite3_step(s);
    sqlite3_reset(s);
    if (rc != SQLITE_DONE) {
        raiseSql(function, err, file, "Replacing an object");
        return 0;
    }
    return target;
}

/* Writes one node as one transaction, or as part of the open batch. */
static bool writeNode(Khfa_File *file, const char *parent, const char *name, const Kmif_Design *design,
                      int32_t placement, const void *buffer, int32_t size, const char *function,
                      Kerr_ErrorReport **err)
{
    SharedFile *sh = file->shared;
    if (sh->batchDepth > 0 && sh->batchFailed) {
        KERR_RAISE_AS(function, err, 2, nullptr, "An earlier write of this batch to %s failed", file->name);
        return false;
    }
    bool own = sh->batchDepth == 0;
    if (!batchBegin(file, function, err)) return false;
    Kerr_ErrorReport *local = nullptr;
    sqlite3_int64 id = 0;
    bool ok = storeDesignClosure(file, design, 0, function, &local);
    if (ok) id = placeNode(file, parent, name, kmif_DesignName(design), placement, buffer, size, function, &local);
    ok = ok && id != 0;
    if (own) {
        if (ok && !stepControl(sh, ST_COMMIT)) {
            raiseSql(function, &local, file, "Applying a write");
            ok = false;
        }
        if (!ok) {
            batchDiscard(sh);
        } else {
            sh->batchDepth = 0;
            sh->batchOwner = nullptr;
        }
    } else {
        sh->batchDepth--;
        if (!ok) sh->batchFailed = 1;
    }
    if (!ok) {
        KERR_RAISE_AS(function, err, 2, local, "Cannot write node %s to %s", name, file->name);
        return false;
    }
    file->current = id;
    return true;
}

static bool writeArgumentsCheck(Khfa_File *file, const char *name, int32_t placement, const char *function,
                                Kerr_ErrorReport **err)
{
    if (!file) {
        KERR_RAISE_AS(function, err, 2, nullptr, "No node-tree file");
        return false;
    }
    if (!file->writable) {
        KERR_RAISE_AS(function, err, 2, nullptr, "%s is open for reading only", file->name);
        return false;
    }
    if (!nameIsValid(name)) {
        KERR_RAISE_AS(function, err, 2, nullptr, "Invalid node name %s for %s", name ? name : "(null)", file->name);
        return false;
    }
    if (placement != KHFA_PLACE_AT && placement != KHFA_PLACE_NEXT_SIBLING && placement != KHFA_PLACE_FIRST_CHILD &&
        placement != KHFA_PLACE_LAST_CHILD) {
        KERR_RAISE_AS(function, err, 2, nullptr, "Unknown placement %d for node %s of %s", (int)placement, name,
                      file->name);
        return false;
    }
    return true;
}

/* A write that fails inside a batch fails the whole batch (one refused for
 * its arguments or a read-only handle changed nothing and does not). */
static int32_t failBatch(Khfa_File *file)
{
    if (file && file->shared->batchDepth > 0) file->shared->batchFailed = 1;
    return 0;
}

static int32_t objectWrite(Khfa_File *file, const char *parent, const char *name, const char *designName,
                           int32_t placement, const void *object, const Kmif_Design *design, Kerr_ErrorReport **err)
{
    if (!object || !design || (designName && strcmp(designName, kmif_DesignName(design)) != 0)) {
        KERR_RAISE_AS("khfa_ObjectWrite", err, 2, nullptr, "Node %s of %s: no object, no design, or a design not named %s", name, file->name,
                   designName ? designName : "(null)");
        return 0;
    }
    Kerr_ErrorReport *local = nullptr;
    Kmif_Design *added = kmif_DictionaryAddDesign(file->shared->dictionary, design, &local);
    if (!added) {
        KERR_RAISE_AS("khfa_ObjectWrite", err, 2, local, "Cannot add design %s to the dictionary of %s", kmif_DesignName(design), file->name);
        return 0;
    }
    int32_t size = 0;
    void *buffer = kmif_EncodeToNewBuffer(object, design, &size, &local);
    if (!buffer) {
        KERR_RAISE_AS("khfa_ObjectWrite", err, 2, local, "Cannot convert node %s of %s to MIF", name, file->name);
        return 0;
    }
    bool ok = writeNode(file, parent, name, added, placement, buffer, size, "khfa_ObjectWrite", err);
    kmsc_HeapFree(buffer);
    return ok ? 1 : 0;
}

extern "C" int32_t khfa_ObjectWrite(Khfa_File *file, const char *parent, const char *name, const char *designName,
                                    int32_t placement, const void *object, const Kmif_Design *design,
                                    Kerr_ErrorReport **err)
{
    KERR_CLEAR(err);
    if (!writeArgumentsCheck(file, name, placement, __func__, err)) return 0;
    if (objectWrite(file, parent, name, designName, placement, object, design, err)) return 1;
    return failBatch(file);
}

static int32_t objectDataWrite(Khfa_File *file, const char *parent, const char *name, const char *designName,
                               int32_t placement, const void *buffer, int32_t size, Kerr_ErrorReport **err)
{
    Kmif_Design *design = designName ? kmif_FindDesignByName(file->shared->dictionary, designName, nullptr) : nullptr;
    if (!design) {
        KERR_RAISE_AS("khfa_ObjectDataWrite", err, 2, nullptr, "Design %s of node %s is not in the dictionary of %s",
                   designName ? designName : "(null)", name, file->name);
        return 0;
    }
    Kerr_ErrorReport *local = nullptr;
    if (!kmif_BufferCheck(buffer, size, design, &local)) {
        KERR_RAISE_AS("khfa_ObjectDataWrite", err, 2, local, "The data of node %s for %s is not a sound %s object", name, file->name, designName);
        return 0;
    }
    return writeNode(file, parent, name, design, placement, buffer, size, "khfa_ObjectDataWrite", err) ? 1 : 0;
}

extern "C" int32_t khfa_ObjectDataWrite(Khfa_File *file, const char *parent, const char *name, const char *designName,
                                        int32_t placement, const void *buffer, int32_t size, Kerr_ErrorReport **err)
{
    KERR_CLEAR(err);
    if (!writeArgumentsCheck(file, name, placement, __func__, err)) return 0;
    if (objectDataWrite(file, parent, name, designName, placement, buffer, size, err)) return 1;
    return failBatch(file);
}

/* ---- reading ---- */

/* A node found for reading: the statement standing on its row and the
 * columns of its type and data. */
struct ReadRow {
    sqlite3_stmt *statement;
    int typeColumn, dataColumn;
    bool scanning;
};

/* Serves child `name` of `under` from the read cursor when it is the row
 * the cursor stands on (after the one served last): true, `row` set. */
static bool scanMatch(SharedFile *sh, sqlite3_int64 under, const char *name, ReadRow *row)
{
    sqlite3_stmt *&c = sh->statements[ST_SCAN];
    if (!c && sqlite3_prepare_v3(sh->db, statementText[ST_SCAN], -1, SQLITE_PREPARE_PERSISTENT, &c, nullptr) != SQLITE_OK) {
        c = nullptr;
        return false;
    }
    if (sh->scanState == SCAN_SEEK) {
        sqlite3_reset(c);
        sqlite3_bind_int64(c, 1, sh->scanFrom);
        sh->scanState = sqlite3_step(c) == SQLITE_ROW ? SCAN_ON_ROW : SCAN_END;
    } else if (sh->scanState == SCAN_SERVED) {
        sh->scanState = sqlite3_step(c) == SQLITE_ROW ? SCAN_ON_ROW : SCAN_END;
    }
    if (sh->scanState != SCAN_ON_ROW) {
        if (sh->scanState == SCAN_END) sqlite3_reset(c);
        return false;
    }
    /* the root's null parent reads as 0, which is no node's id */
    if (sqlite3_column_int64(c, 1) != under) return false;
    const char *rowName = (const char *)sqlite3_column_text(c, 2);
    if (!rowName || strcmp(rowName, name) != 0) return false;
    sqlite3_int64 id = sqlite3_column_int64(c, 0);
    lookupRemember(sh, under, name, -1, id);
    sh->scanFrom = id;
    sh->scanState = SCAN_SERVED;
    *row = {c, 3, 4, true};
    return true;
}

/* Finds node `name` below `parent` and puts a statement on its row:
 * 1 on the row, 0 absent, -1 error (report raised). Release the row with
 * rowDone. */
static int findForRead(Khfa_File *file, const char *parent, const char *name, ReadRow *row, const char *function,
                       Kerr_ErrorReport **err)
{
    SharedFile *sh = file->shared;
    sqlite3_int64 under = 0;
    int found = resolvePath(file, parent && *parent ? parent : nullptr, &under);
    if (found > 0 && !nameIsValid(name)) found = 0;
    if (found < 0) {
        raiseSql(function, err, file, "Finding a node");
        return -1;
    }
    if (found == 0) return 0;
    bool scanning = sh->readHeld && sh->batchDepth == 0;
    if (scanning && scanMatch(sh, under, name, row)) return 1;
    sqlite3_stmt *s = statement(sh, ST_FIND);
    if (!s) {
        raiseSql(function, err, file, "Reading a node");
        return -1;
    }
    sqlite3_bind_int64(s, 1, under);
    sqlite3_bind_text(s, 2, name, -1, SQLITE_STATIC);
    int rc = sqlite3_step(s);
    if (rc == SQLITE_DONE) {
        sqlite3_reset(s);
        return 0;
    }
    if (rc != SQLITE_ROW) {
        raiseSql(function, err, file, "Reading a node");
        sqlite3_reset(s);
        return -1;
    }
    sqlite3_int64 id = sqlite3_column_int64(s, 0);
    lookupRemember(sh, under, name, -1, id);
    if (scanning) {
        /* the reads that follow most likely go on from here */
        if (sh->statements[ST_SCAN]) sqlite3_reset(sh->statements[ST_SCAN]);
        sh->scanFrom = id;
        sh->scanState = SCAN_SEEK;
    }
    *row = {s, 1, 2, false};
    return 1;
}

static void rowDone(const ReadRow *row)
{
    if (!row->scanning) sqlite3_reset(row->statement);
}

extern "C" int32_t khfa_ObjectRead(Khfa_File *file, const char *parent, const char *name, int32_t mode, void *object,
                                   const Kmif_Design *design, Kerr_ErrorReport **err)
{
    KERR_CLEAR(err);
    (void)mode;
    if (!file || !object || !design) {
        KERR_RAISE(err, 2, nullptr, "No node-tree file, object or design");
        return 0;
    }
    ReadRow row;
    readHold(file->shared);
    int found = findForRead(file, parent, name, &row, __func__, err);
    if (found <= 0) {
        if (found == 0)
            KERR_RAISE(err, 2, nullptr, "No node %s below %s in %s", name ? name : "(null)",
                       parent && *parent ? parent : "(current)", file->name);
        return 0;
    }
    const char *type = (const char *)sqlite3_column_text(row.statement, row.typeColumn);
    const void *data = sqlite3_column_blob(row.statement, row.dataColumn);
    int bytes = sqlite3_column_bytes(row.statement, row.dataColumn);
    int32_t ok = 0;
    if (!type || strcmp(type, kmif_DesignName(design)) != 0) {
        KERR_RAISE(err, 2, nullptr, "Node %s of %s holds a %s object, not a %s", name, file->name, type ? type : "(null)",
                   kmif_DesignName(design));
    } else if (!data || bytes <= 0) {
        KERR_RAISE(err, 2, nullptr, "Node %s of %s holds no data", name, file->name);
    } else {
        Kerr_ErrorReport *local = nullptr;
        ok = kmif_ConvertToHost(bytes, data, design, object, &local);
        if (!ok) KERR_RAISE(err, 2, local, "Cannot read node %s of %s", name, file->name);
    }
    rowDone(&row);
    return ok;
}

extern "C" const char *khfa_ObjectDataReadIfPresent(Khfa_File *file, const char *parent, const char *name, int32_t mode,
                                                    void **buffer, int32_t *size, int32_t flags, Kerr_ErrorReport **err)
{
    KERR_CLEAR(err);
    (void)mode;
    (void)flags;
    if (buffer) *buffer = nullptr;
    if (size) *size = 0;
    if (!file || !buffer || !size) {
        KERR_RAISE(err, 2, nullptr, "No node-tree file or no place for the data");
        return nullptr;
    }
    ReadRow row;
    readHold(file->shared);
    if (findForRead(file, parent, name, &row, __func__, err) <= 0) return nullptr;
    const char *type = (const char *)sqlite3_column_text(row.statement, row.typeColumn);
    const void *data = sqlite3_column_blob(row.statement, row.dataColumn);
    int bytes = sqlite3_column_bytes(row.statement, row.dataColumn);
    const char *result = nullptr;
    Kmif_Design *design = type ? kmif_FindDesignByName(file->shared->dictionary, type, nullptr) : nullptr;
    Kerr_ErrorReport *local = nullptr;
    if (!design) {
        KERR_RAISE(err, 2, nullptr, "Node %s of %s has the design %s, which its dictionary lacks", name, file->name,
                   type ? type : "(null)");
    } else if (!data || bytes <= 0 || !kmif_BufferCheck(data, bytes, design, &local)) {
        KERR_RAISE(err, 2, local, "The data of node %s of %s is damaged", name, file->name);
    } else {
        void *copy = kmsc_HeapMalloc((size_t)bytes);
        if (!copy) {
            KERR_RAISE(err, 2, nullptr, "Out of memory for the %d bytes of node %s of %s", bytes, name, file->name);
        } else {
            memcpy(copy, data, (size_t)bytes);
            *buffer = copy;
            *size = bytes;
            result = kmif_DesignName(design);
        }
    }
    rowDone(&row);
    return result;
}

/* ---- moving ---- */

extern "C" int32_t khfa_EntrySeek(Khfa_File *file, int32_t code, const char *path, Kerr_ErrorReport **err)
{
    KERR_CLEAR(err);
    if (!file) {
        KERR_RAISE(err, 2, nullptr, "No node-tree file");
        return 0;
    }
    SharedFile *sh = file->shared;
    readHold(sh);
    if (code == KHFA_SEEK_PARENT) {
        sqlite3_int64 parent = 0;
        const Khfa_File::KnownNode *known = knownNode(file, file->current);
        int found = 1;
        if (known) parent = known->parent;
        else found = nodeInfo(sh, file->current, &parent, nullptr);
        if (found < 0) {
            raiseSql(__func__, err, file, "Reading the current node");
            return 0;
        }
        if (found == 0 || parent == 0) {
            KERR_RAISE(err, 2, nullptr, found ? "Already at the root of %s" : "The current node of %s is gone",
                       file->name);
            return 0;
        }
        file->current = parent;
        return 1;
    }
    if (code != KHFA_SEEK_PROBE && code != KHFA_SEEK_GOTO) {
        KERR_RAISE(err, 2, nullptr, "Unknown seek code %d for %s", (int)code, file->name);
        return 0;
    }
    sqlite3_int64 id = 0;
    int found = resolvePath(file, path, &id);
    if (found < 0) {
        raiseSql(__func__, err, file, "Finding a node");
        return 0;
    }
    if (found == 0) {
        KERR_RAISE(err, 2, nullptr, "No node %s in %s", path ? path : "(null)", file->name);
        return 0;
    }
    if (code == KHFA_SEEK_GOTO) file->current = id;
    return 1;
}

/* ---- files created anew ---- */

/*
 * A file created anew is built beside its target under a hidden name of its
 * own, ".khfa-H-R" (H the FNV-1a hash of the target's last component in 16
 * hexadecimal digits, R random), and renamed over the target only when its
 * last handle closes with every write applied. Until then the target keeps
 * what it held, and a process killed half way leaves only the hidden file,
 * which the next create or open of the target removes.
 */

/* The absolute folder (symbolic links resolved, so that every spelling of
 * one path gives one target) and the last component of `name`. */
static bool targetSplit(const char *name, std::string *folder, std::string *base)
{
    const char *slash = strrchr(name, '/');
    std::string dir = slash ? std::string(name, slash == name ? 1 : (size_t)(slash - name)) : std::string(".");
    std::string last = slash ? std::string(slash + 1) : std::string(name);
    if (last.empty() || last == "." || last == "..") {
        errno = EISDIR;
        return false;
    }
    char resolved[PATH_MAX];
    if (!realpath(dir.c_str(), resolved)) return false;
    *folder = resolved;
    *base = last;
    return true;
}

static std::string buildingPrefix(const std::string &base)
{
    uint64_t hash = 1469598103934665603ull;
    for (unsigned char c : base) {
        hash ^= c;
        hash *= 1099511628211ull;
    }
    char text[32];
    snprintf(text, sizeof text, ".khfa-%016llx-", (unsigned long long)hash);
    return text;
}

static SharedFile *findBuilding(const std::string &target)
{
    for (SharedFile *sh = openFiles; sh; sh = sh->next)
        if (sh->target && target == sh->target) return sh;
    return nullptr;
}

static bool isOwnBuilding(const std::string &path)
{
    for (SharedFile *sh = openFiles; sh; sh = sh->next)
        if (sh->building && path == sh->building) return true;
    return false;
}

static const char claimPrefix[] = ".khfa-claim-";

/* Whether the process that made claim file `entry` (".khfa-claim-P-R", P
 * its process id) may still be running. */
static bool claimerAlive(const std::string &entry)
{
    long pid = strtol(entry.c_str() + sizeof claimPrefix - 1, nullptr, 10);
    return pid > 0 && (kill((pid_t)pid, 0) == 0 || errno != ESRCH);
}

/* Takes an flock on `path` when nobody holds one: the open descriptor, or -1. */
static int unheldOpen(const std::string &path)
{
    int fd = open(path.c_str(), O_RDONLY | O_CLOEXEC | O_NOFOLLOW | O_NONBLOCK);
    if (fd < 0) return -1;
    struct stat st;
    if (flock(fd, LOCK_EX | LOCK_NB) != 0 || fstat(fd, &st) != 0 || !S_ISREG(st.st_mode)) {
        close(fd);
        return -1;
    }
    return fd;
}

/*
 * Removes what writes of `base` killed half way left in `folder`: a hidden
 * file that no live writer holds (a writer holds an flock on its file from
 * before it takes its hidden name until it is renamed or removed), with its
 * journal, and journals whose file is gone. A file still under the name it
 * is created with (".khfa-claim-P-R", P the creator's process id, locked at
 * once and then given its hidden name) is removed when unheld and its
 * creator is gone, or once a minute old and unheld. Failures are
 * ignored: the leftovers are hidden and never read.
 */
static void leftoversRemove(const std::string &folder, const std::string &base)
{
    std::string prefix = buildingPrefix(base);
    std::vector<std::string> found;
    DIR *dir = opendir(folder.c_str());
    if (!dir) return;
    try {
        while (struct dirent *entry = readdir(dir))
            if (strncmp(entry->d_name, ".khfa-", 6) == 0) found.push_back(entry->d_name);
    } catch (...) {
        /* no room for the list: the leftovers wait for the next open */
        closedir(dir);
        throw;
    }
    closedir(dir);
    static const std::string journal = "-journal";
    for (const std::string &entry : found) {
        std::string path = folder + "/" + entry;
        std::string pathJournal = path + journal;
        struct stat st;
        bool claim = entry.compare(0, sizeof claimPrefix - 1, claimPrefix) == 0;
        if (!claim && entry.compare(0, prefix.size(), prefix) != 0) continue;
        if (!claim && entry.size() > journal.size() &&
            entry.compare(entry.size() - journal.size(), journal.size(), journal) == 0) {
            if (stat(path.substr(0, path.size() - journal.size()).c_str(), &st) != 0 && errno == ENOENT)
                unlink(path.c_str());
            continue;
        }
        /* Closing a descriptor of a file would drop the locks SQLite holds
         * on it in this process: this process's own files are not touched. */
        if (isOwnBuilding(path)) continue;
        int fd = unheldOpen(path);
        if (fd < 0) continue;
        if (!claim || !claimerAlive(entry) || (fstat(fd, &st) == 0 && time(nullptr) - st.st_mtime > 60)) {
            unlink(path.c_str());
            if (!claim) unlink(pathJournal.c_str());
        }
        close(fd);
    }
}

static std::string randomText()
{
    static uint64_t counter = 0;
    struct timespec now;
    clock_gettime(CLOCK_REALTIME, &now);
    uint64_t mix = ((uint64_t)getpid() << 40) ^ ((uint64_t)now.tv_nsec << 8) ^ (uint64_t)now.tv_sec ^ ++counter;
    mix ^= mix >> 33;
    mix *= 0xff51afd7ed558ccdull;
    mix ^= mix >> 33;
    char text[24];
    snprintf(text, sizeof text, "%012llx", (unsigned long long)(mix & 0xffffffffffffull));
    return text;
}

/* Creates the hidden file (mode as any new file: 0666 less the umask),
 * locked before it takes its hidden name so that no other process ever sees
 * it unheld while its writer lives; the descriptor, or -1 with errno. */
static int buildingClaim(const std::string &folder, const std::string &base, std::string *path, std::string &claim,
                         int &fd);

static int buildingCreate(const std::string &folder, const std::string &base, std::string *path)
{
    std::string claim;
    int fd = -1;
    try {
        return buildingClaim(folder, base, path, claim, fd);
    } catch (...) {
        /* a name that found no room: the claim made so far goes */
        if (fd >= 0) {
            unlink(claim.c_str());
            close(fd);
        }
        throw;
    }
}

/* The body of buildingCreate: `claim` and `fd` are the claim file while it
 * is held, for the caller to remove should a name find no room. */
static int buildingClaim(const std::string &folder, const std::string &base, std::string *path, std::string &claim,
                         int &fd)
{
    for (int attempt = 0; attempt < 100 && fd < 0; attempt++) {
        claim = folder + "/" + claimPrefix + std::to_string((long)getpid()) + "-" + randomText();
        fd = open(claim.c_str(), O_RDWR | O_CREAT | O_EXCL | O_CLOEXEC | O_NOFOLLOW, 0666);
        if (fd < 0 && errno != EEXIST) return -1;
    }
    if (fd < 0) return -1;
    int error = 0;
    /* Another process clearing leftovers may hold the new claim for a
     * moment to see whether its writer holds it (it then leaves it, its
     * creator being alive): the lock is tried again for up to a second. */
    int locked = flock(fd, LOCK_EX | LOCK_NB);
    for (int attempt = 0; locked != 0 && errno == EWOULDBLOCK && attempt < 1000; attempt++) {
        usleep(1000);
        locked = flock(fd, LOCK_EX | LOCK_NB);
    }
    if (locked != 0) {
        error = errno;
    } else {
        std::string prefix = folder + "/" + buildingPrefix(base);
        error = EEXIST;
        for (int attempt = 0; attempt < 100 && error == EEXIST; attempt++) {
            *path = prefix + randomText();
            error = link(claim.c_str(), path->c_str()) == 0 ? 0 : errno;
        }
    }
    unlink(claim.c_str());
    if (error) {
        close(fd);
        fd = -1;
        errno = error;
        return -1;
    }
    int held = fd;
    fd = -1;
    return held;
}

/* Removes `path` with `suffix` appended, allocating nothing (so that the
 * clean-up after a failed allocation can use it); a name past the system's
 * reach names no file. */
static void unlinkSuffixed(const char *path, const char *suffix)
{
    char name[PATH_MAX + 16];
    int n = snprintf(name, sizeof name, "%s%s", path, suffix);
    if (n > 0 && (size_t)n < sizeof name) unlink(name);
}

/*
 * Puts a file built anew (its connection closed) in place of its target:
 * synced, given the mode of the file it replaces, and renamed over it while
 * a write lock on the old file (an SQLite reserved lock, which readers do not
 * hold) keeps other writers out, so that none of them is half way through a
 * transaction whose journal would be left beside the new file; a hot journal
 * of the old file is rolled back into it by taking the lock, and journals
 * still named after the target are leftovers, removed. The folder is synced
 * last, so that the rename itself lasts.
 */
static bool buildingPutInPlace(SharedFile *sh, const char *function, Kerr_ErrorReport **err)
{
    const char *target = sh->target;
    bool ok = false;
    sqlite3 *guard = nullptr;
    struct stat old;
    bool replacing = lstat(target, &old) == 0 && S_ISREG(old.st_mode);
    if (fsync(sh->buildLock) != 0) {
        KERR_RAISE_AS(function, err, 2, nullptr, "Cannot write %s: %s", target,
                      strerror(errno));
        return false;
    }
    if (replacing && fchmod(sh->buildLock, old.st_mode & 07777) != 0) {
        KERR_RAISE_AS(function, err, 2, nullptr, "Cannot give the new %s the mode of the old one: %s", target,
                      strerror(errno));
        return false;
    }
    if (replacing && sqlite3_open_v2(target, &guard, SQLITE_OPEN_READWRITE, nullptr) == SQLITE_OK) {
        sqlite3_busy_timeout(guard, 10000);
        int rc = sqlite3_exec(guard, "BEGIN IMMEDIATE", nullptr, nullptr, nullptr);
        if ((rc & 0xff) == SQLITE_BUSY || (rc & 0xff) == SQLITE_LOCKED) {
            KERR_RAISE_AS(function, err, 2, nullptr, "Cannot replace %s: another process is writing it (%s)",
                          target, sqlite3_errmsg(guard));
            goto done;
        }
        /* Anything else (not a database, say) leaves nothing to keep out. */
    }
    if (rename(sh->building, target) != 0) {
        KERR_RAISE_AS(function, err, 2, nullptr, "Cannot put the new %s in place: %s", target, strerror(errno));
        goto done;
    }
    kmsc_HeapFree(sh->building);
    sh->building = nullptr;
    for (const char *suffix : {"-journal", "-wal", "-shm"}) unlinkSuffixed(target, suffix);
    {
        char folder[PATH_MAX + 1];
        size_t length = (size_t)(strrchr(target, '/') - target);
        if (length < sizeof folder) {
            memcpy(folder, target, length);
            folder[length] = 0;
            int fd = open(length == 0 ? "/" : folder, O_RDONLY | O_DIRECTORY | O_CLOEXEC);
            if (fd >= 0) {
                fsync(fd);
                close(fd);
            }
        }
    }
    ok = true;
done:
    if (guard) {
        sqlite3_exec(guard, "ROLLBACK", nullptr, nullptr, nullptr);
        sqlite3_close(guard);
    }
    return ok;
}

/* ---- opening and closing ---- */

/* Closes the connection and frees the record; a file built anew that was
 * not put in place is removed. */
static void sharedFree(SharedFile *sh)
{
    if (!sh) return;
    for (sqlite3_stmt *&s : sh->statements) {
        sqlite3_finalize(s);
        s = nullptr;
    }
    if (sh->db) sqlite3_close(sh->db);
    sh->db = nullptr;
    if (sh->building) {
        unlink(sh->building);
        unlinkSuffixed(sh->building, "-journal");
    }
    if (sh->buildLock >= 0) close(sh->buildLock);
    kmif_DictionaryDestroy(sh->dictionary, nullptr);
    kmsc_HeapFree(sh->target);
    kmsc_HeapFree(sh->building);
    kmsc_HeapFree(sh->path);
    kmsc_HeapFree(sh);
}

static SharedFile *findOpenPath(const std::string &path)
{
    for (SharedFile *sh = openFiles; sh; sh = sh->next)
        if (!sh->target && path == sh->path) return sh;
    return nullptr;
}

static SharedFile *findOpen(dev_t device, ino_t inode)
{
    for (SharedFile *sh = openFiles; sh; sh = sh->next)
        if (sh->device == device && sh->inode == inode) return sh;
    return nullptr;
}

static Khfa_File *handleFor(SharedFile *sh, const char *name, bool writable, const char *function, Kerr_ErrorReport **err)
{
    Khfa_File *file = (Khfa_File *)kmsc_HeapMalloc(sizeof *file);
    char *copy = kstr_Duplicate(name);
    if (!file || !copy) {
        kmsc_HeapFree(file);
        kmsc_HeapFree(copy);
        KERR_RAISE_AS(function, err, 2, nullptr, "Out of memory opening %s", name);
        return nullptr;
    }
    file->shared = sh;
    file->name = copy;
    file->writable = writable ? 1 : 0;
    file->current = kRootId;
    file->knownCount = 0;
    file->knownGeneration = -1;
    sh->handles++;
    return file;
}

static uint32_t bigEndian32(const uint8_t *p)
{
    return ((uint32_t)p[0] << 24) | ((uint32_t)p[1] << 16) | ((uint32_t)p[2] << 8) | p[3];
}

/*
 * Tests the file's first bytes before SQLite sees it, so that an empty,
 * foreign or cut file gets a report of its own.
 */
static bool headerCheck(const char *name, off_t fileSize, Kerr_ErrorReport **err)
{
    if (fileSize == 0) {
        KERR_RAISE_AS("khfa_FileOpen", err, 2, nullptr, "%s is empty: it is not a node-tree file", name);
        return false;
    }
    uint8_t header[100];
    int fd = open(name, O_RDONLY | O_CLOEXEC);
    ssize_t got = fd >= 0 ? read(fd, header, sizeof header) : -1;
    int error = errno;
    if (fd >= 0) close(fd);
    if (got < 0) {
        KERR_RAISE_AS("khfa_FileOpen", err, 2, nullptr, "Cannot read %s: %s", name, strerror(error));
        return false;
    }
    static const char sqliteMark[16] = "SQLite format 3";
    if (got < 16 || memcmp(header, sqliteMark, 16) != 0) {
        KERR_RAISE_AS("khfa_FileOpen", err, 2, nullptr, "%s is not a node-tree file", name);
        return false;
    }
    if (got < (ssize_t)sizeof header) {
        KERR_RAISE_AS("khfa_FileOpen", err, 2, nullptr, "%s is truncated: it ends inside its header", name);
        return false;
    }
    uint32_t pageSize = ((uint32_t)header[16] << 8) | header[17];
    if (pageSize == 1) pageSize = 65536;
    uint32_t pages = bigEndian32(header + 28);
    bool countValid = bigEndian32(header + 24) == bigEndian32(header + 92) && pages > 0;
    /* A hot journal, or a write-ahead log, beside the file may restore or
     * hold pages of it: leave that to SQLite. */
    struct stat js;
    bool hotJournal = (stat((std::string(name) + "-journal").c_str(), &js) == 0 && js.st_size > 0) ||
                      (stat((std::string(name) + "-wal").c_str(), &js) == 0 && js.st_size > 0);
    if (pageSize < 512 || (pageSize & (pageSize - 1)) != 0) {
        KERR_RAISE_AS("khfa_FileOpen", err, 2, nullptr, "%s is damaged: its page size is %u", name, (unsigned)pageSize);
        return false;
    }
    if (!hotJournal && (fileSize % pageSize != 0 || (countValid && (uint64_t)fileSize < (uint64_t)pages * pageSize))) {
        KERR_RAISE_AS("khfa_FileOpen", err, 2, nullptr, "%s is truncated: %lld bytes of %llu", name,
                      (long long)fileSize, countValid ? (unsigned long long)pages * pageSize : 0ull);
        return false;
    }
    return true;
}

/* Reads one integer pragma; false on an SQLite error. */
static bool pragmaValue(sqlite3 *db, const char *sql, int32_t *value)
{
    sqlite3_stmt *s = nullptr;
    bool ok = sqlite3_prepare_v2(db, sql, -1, &s, nullptr) == SQLITE_OK && sqlite3_step(s) == SQLITE_ROW;
    if (ok) *value = (int32_t)sqlite3_column_int64(s, 0);
    sqlite3_finalize(s);
    return ok;
}

/* Checks that an open database is a node-tree file of a known schema and
 * loads its dictionary. */
static bool schemaCheckAndLoad(SharedFile *sh, const char *name, Kerr_ErrorReport **err)
{
    const char *function = "khfa_FileOpen";
    int32_t applicationId = 0, version = 0;
    if (!pragmaValue(sh->db, "PRAGMA application_id", &applicationId) ||
        !pragmaValue(sh->db, "PRAGMA user_version", &version)) {
        int code = sqlite3_errcode(sh->db);
        KERR_RAISE_AS(function, err, 2, nullptr, code == SQLITE_NOTADB ? "%s is not a node-tree file: %s"
                                                                      : "%s is damaged or truncated: %s",
                      name, sqlite3_errmsg(sh->db));
        return false;
    }
    if (applicationId != kApplicationId || version < 1) {
        KERR_RAISE_AS(function, err, 2, nullptr, "%s is not a node-tree file", name);
        return false;
    }
    if (version > kSchemaVersion) {
        KERR_RAISE_AS(function, err, 2, nullptr,
                      "%s has node-tree schema version %d; this toolkit reads versions up to %d", name, (int)version,
                      (int)kSchemaVersion);
        return false;
    }
    sqlite3_stmt *s = nullptr;
    bool rootOk = sqlite3_prepare_v2(sh->db, "SELECT parent FROM khfa_node WHERE id = 1", -1, &s, nullptr) == SQLITE_OK &&
                  sqlite3_step(s) == SQLITE_ROW && sqlite3_column_type(s, 0) == SQLITE_NULL;
    sqlite3_finalize(s);
    if (!rootOk) {
        KERR_RAISE_AS(function, err, 2, nullptr, "%s is damaged: its root node is missing (%s)", name,
                      sqlite3_errmsg(sh->db));
        return false;
    }
    std::vector<std::string> names, forms;
    s = nullptr;
    int rc = sqlite3_prepare_v2(sh->db, "SELECT name, definition FROM khfa_design", -1, &s, nullptr);
    try {
        while (rc == SQLITE_OK && (rc = sqlite3_step(s)) == SQLITE_ROW) {
            const char *designName = (const char *)sqlite3_column_text(s, 0);
            const void *form = sqlite3_column_blob(s, 1);
            int bytes = sqlite3_column_bytes(s, 1);
            names.push_back(designName ? designName : "");
            forms.push_back(std::string(form ? (const char *)form : "", form ? (size_t)bytes : 0));
            rc = SQLITE_OK;
        }
    } catch (...) {
        /* a row that found no room: the statement, which holds the file's
         * read lock, goes too, or the connection could not be closed */
        sqlite3_finalize(s);
        throw;
    }
    sqlite3_finalize(s);
    if (rc != SQLITE_DONE) {
        KERR_RAISE_AS(function, err, 2, nullptr, "%s is damaged: its design dictionary cannot be read (%s)", name,
                      sqlite3_errmsg(sh->db));
        return false;
    }
    Kerr_ErrorReport *local = nullptr;
    sh->dictionary = kmif_DictionaryCreate(&local);
    if (!sh->dictionary) {
        KERR_RAISE_AS(function, err, 2, local, "Cannot open %s", name);
        return false;
    }
    std::vector<const char *> namePointers;
    std::vector<const void *> formPointers;
    std::vector<int32_t> sizes;
    for (size_t i = 0; i < names.size(); i++) {
        namePointers.push_back(names[i].c_str());
        formPointers.push_back(forms[i].data());
        sizes.push_back((int32_t)forms[i].size());
    }
    if (!kmif_DictionaryAddEncoded(sh->dictionary, (int32_t)names.size(), namePointers.data(), formPointers.data(),
                                   sizes.data(), &local)) {
        KERR_RAISE_AS(function, err, 2, local, "%s is damaged: its design dictionary is unusable", name);
        return false;
    }
    return true;
}

static SharedFile *sharedCreate(const char *name, dev_t device, ino_t inode, const char *function, Kerr_ErrorReport **err)
{
    SharedFile *sh = (SharedFile *)kmsc_HeapMalloc(sizeof *sh);
    if (sh) memset(sh, 0, sizeof *sh);
    char *path = sh ? kstr_Duplicate(name) : nullptr;
    if (!path) {
        kmsc_HeapFree(sh);
        KERR_RAISE_AS(function, err, 2, nullptr, "Out of memory opening %s", name);
        return nullptr;
    }
    sh->path = path;
    sh->buildLock = -1;
    sh->device = device;
    sh->inode = inode;
    return sh;
}

static Khfa_File *registerShared(SharedFile *sh, const char *name, bool writable, const char *function,
                                 Kerr_ErrorReport **err)
{
    Khfa_File *file = handleFor(sh, name, writable, function, err);
    if (!file) {
        sharedFree(sh);
        return nullptr;
    }
    sh->next = openFiles;
    openFiles = sh;
    return file;
}

/* The body of khfa_FileOpen: `*opening` holds the path's new record from
 * its creation until it is registered, for the caller to free should an
 * allocation fail in between. */
static Khfa_File *fileOpen(const char *name, const char *mode, SharedFile **opening, Kerr_ErrorReport **err)
{
    const char *function = "khfa_FileOpen";
    if (!name || !mode) {
        KERR_RAISE_AS(function, err, 2, nullptr, "No file name or no mode");
        return nullptr;
    }
    bool writable;
    if (strcmp(mode, "rb") == 0 || strcmp(mode, "r") == 0) {
        writable = false;
    } else if (strcmp(mode, "r+b") == 0 || strcmp(mode, "rb+") == 0 || strcmp(mode, "r+") == 0) {
        writable = true;
    } else {
        KERR_RAISE_AS(function, err, 2, nullptr, "Cannot open %s with mode %s: only \"rb\" and \"r+b\" are known", name, mode);
        return nullptr;
    }
    /* A file being created anew in this process is opened as it stands. */
    std::string folder, base;
    bool split = targetSplit(name, &folder, &base);
    std::string canonical = split ? folder + "/" + base : std::string(name);
    SharedFile *building = split ? findBuilding(canonical) : nullptr;
    if (building) return handleFor(building, name, writable, function, err);
    /* While a handle of the path is open, the process keeps reading the
     * file it opened, even when another process has replaced it since: a
     * reader that opens a file again for each part of what it reads sees
     * one file throughout. */
    SharedFile *open = split ? findOpenPath(canonical) : nullptr;
    if (open && writable && open->readOnly) {
        KERR_RAISE_AS(function, err, 2, nullptr, "Cannot open %s for update: the file is read-only", name);
        return nullptr;
    }
    if (open) return handleFor(open, name, writable, function, err);
    if (split) leftoversRemove(folder, base);
    struct stat st;
    if (stat(name, &st) != 0) {
        KERR_RAISE_AS(function, err, 2, nullptr, "Cannot open %s: %s", name, strerror(errno));
        return nullptr;
    }
    if (!S_ISREG(st.st_mode)) {
        KERR_RAISE_AS(function, err, 2, nullptr, "%s is not a node-tree file: not a regular file", name);
        return nullptr;
    }
    open = findOpen(st.st_dev, st.st_ino);
    if (open) {
        if (writable && open->readOnly) {
            KERR_RAISE_AS(function, err, 2, nullptr, "Cannot open %s for update: the file is read-only", name);
            return nullptr;
        }
        return handleFor(open, name, writable, function, err);
    }
    if (!headerCheck(name, st.st_size, err)) return nullptr;
    SharedFile *sh = sharedCreate(canonical.c_str(), st.st_dev, st.st_ino, function, err);
    if (!sh) return nullptr;
    *opening = sh;
    int rc = sqlite3_open_v2(name, &sh->db, SQLITE_OPEN_READWRITE | SQLITE_OPEN_NOMUTEX, nullptr);
    if (rc != SQLITE_OK && !writable) {
        sqlite3_close(sh->db);
        sh->db = nullptr;
        rc = sqlite3_open_v2(name, &sh->db, SQLITE_OPEN_READONLY | SQLITE_OPEN_NOMUTEX, nullptr);
    }
    if (rc != SQLITE_OK) {
        KERR_RAISE_AS(function, err, 2, nullptr, "Cannot open %s: %s", name, sh->db ? sqlite3_errmsg(sh->db) : "out of memory");
        sharedFree(sh);
        return nullptr;
    }
    sh->readOnly = sqlite3_db_readonly(sh->db, "main") == 1;
    if (writable && sh->readOnly) {
        KERR_RAISE_AS(function, err, 2, nullptr, "Cannot open %s for update: the file is read-only", name);
        sharedFree(sh);
        return nullptr;
    }
    sqlite3_busy_timeout(sh->db, 5000);
    /* Pages are copied out of the system's cache by plain reads, not read
     * through a map of the file: a mapped page costs a page fault the first
     * time each open touches it, which costs more than the copy (a whole
     * block read takes about a tenth longer through the map). */
    if (!schemaCheckAndLoad(sh, name, err)) {
        sharedFree(sh);
        return nullptr;
    }
    return registerShared(sh, name, writable, function, err);
}

/* Raises the report of an allocation that failed inside `function` on
 * `name`, over any report raised before it. */
static void outOfMemory(const char *function, const char *name, Kerr_ErrorReport **err)
{
    Kerr_ErrorReport *previous = err ? *err : nullptr;
    if (err) *err = nullptr;
    KERR_RAISE_AS(function, err, 2, previous, "Out of memory opening %s", name);
}

extern "C" Khfa_File *khfa_FileOpen(const char *name, const char *mode, void *toolkit, Kerr_ErrorReport **err,
                                    int32_t flags)
{
    KERR_CLEAR(err);
    (void)toolkit;
    (void)flags;
    SharedFile *opening = nullptr;
    try {
        return fileOpen(name, mode, &opening, err);
    } catch (const std::bad_alloc &) {
    } catch (const std::length_error &) {
    }
    sharedFree(opening);
    outOfMemory(__func__, name, err);
    return nullptr;
}

static const char *const schemaText =
    "PRAGMA application_id = 1263027777;"
    "PRAGMA user_version = 1;"
    "BEGIN;"
    "CREATE TABLE khfa_design(name TEXT PRIMARY KEY NOT NULL, definition BLOB NOT NULL);"
    "CREATE TABLE khfa_node(id INTEGER PRIMARY KEY, parent INTEGER, position INTEGER NOT NULL,"
    " name TEXT NOT NULL, type TEXT NOT NULL, data BLOB);"
    "CREATE UNIQUE INDEX khfa_node_name ON khfa_node(parent, name);"
    "CREATE INDEX khfa_node_order ON khfa_node(parent, position);"
    "INSERT INTO khfa_node(id, parent, position, name, type, data) VALUES (1, NULL, 0, ':', '', NULL);"
    "COMMIT;";

/* The new file is built by this process alone and thrown away if anything
 * stops it (it is renamed over the target only when complete): it needs no
 * journal on disk, no sync until it is complete and no file locking. */
static const char *const buildingPragmas =
    "PRAGMA locking_mode = EXCLUSIVE;"
    "PRAGMA journal_mode = MEMORY;"
    "PRAGMA synchronous = OFF;";

/* The body of khfa_FileCreate, `*creating` as `*opening` of fileOpen. */
static Khfa_File *fileCreate(const char *name, SharedFile **creating, Kerr_ErrorReport **err)
{
    const char *function = "khfa_FileCreate";
    static_assert(0x4B484641 == 1263027777, "application id in the schema text");
    if (!name || !*name) {
        KERR_RAISE_AS(function, err, 2, nullptr, "No file name");
        return nullptr;
    }
    std::string folder, base, building;
    if (!targetSplit(name, &folder, &base)) {
        KERR_RAISE_AS(function, err, 2, nullptr, "Cannot create %s: %s", name, strerror(errno));
        return nullptr;
    }
    std::string target = folder + "/" + base;
    struct stat st;
    if (findBuilding(target) || (stat(name, &st) == 0 && findOpen(st.st_dev, st.st_ino))) {
        KERR_RAISE_AS(function, err, 2, nullptr, "%s is open: close it before creating it anew", name);
        return nullptr;
    }
    if (stat(name, &st) == 0 && S_ISDIR(st.st_mode)) {
        KERR_RAISE_AS(function, err, 2, nullptr, "Cannot create %s: it is a folder", name);
        return nullptr;
    }
    leftoversRemove(folder, base);
    Kerr_ErrorReport *local = nullptr;
    SharedFile *sh = sharedCreate(name, 0, 0, function, &local);
    if (!sh) {
        KERR_RAISE_AS(function, err, 2, local, "Cannot create %s", name);
        return nullptr;
    }
    *creating = sh;
    sh->buildLock = buildingCreate(folder, base, &building);
    if (sh->buildLock < 0) {
        KERR_RAISE_AS(function, err, 2, nullptr, "Cannot create %s: %s", name, strerror(errno));
        sharedFree(sh);
        return nullptr;
    }
    sh->target = kstr_Duplicate(target.c_str());
    sh->building = kstr_Duplicate(building.c_str());
    int rc = sh->target && sh->building ? SQLITE_OK : SQLITE_NOMEM;
    if (rc == SQLITE_OK)
        rc = sqlite3_open_v2(building.c_str(), &sh->db, SQLITE_OPEN_READWRITE | SQLITE_OPEN_NOMUTEX, nullptr);
    if (rc == SQLITE_OK) rc = sqlite3_exec(sh->db, buildingPragmas, nullptr, nullptr, nullptr);
    if (rc == SQLITE_OK) rc = sqlite3_exec(sh->db, schemaText, nullptr, nullptr, nullptr);
    if (rc == SQLITE_OK && fstat(sh->buildLock, &st) != 0) rc = SQLITE_CANTOPEN;
    if (rc == SQLITE_OK) {
        sh->dictionary = kmif_DictionaryCreate(&local);
        if (!sh->dictionary) rc = SQLITE_NOMEM;
    }
    if (rc != SQLITE_OK) {
        if (local)
            KERR_RAISE_AS(function, err, 2, local, "Cannot create %s", name);
        else
            KERR_RAISE_AS(function, err, 2, nullptr, "Cannot create %s: %s", name, sh->db ? sqlite3_errmsg(sh->db) : sqlite3_errstr(rc));
        sharedFree(sh);
        return nullptr;
    }
    sh->device = st.st_dev;
    sh->inode = st.st_ino;
    Khfa_File *file = registerShared(sh, name, true, function, &local);
    if (!file) KERR_RAISE_AS(function, err, 2, local, "Cannot create %s", name);
    return file;
}

extern "C" Khfa_File *khfa_FileCreate(const char *name, void *toolkit, Kerr_ErrorReport **err, int32_t flags)
{
    KERR_CLEAR(err);
    (void)toolkit;
    (void)flags;
    SharedFile *creating = nullptr;
    try {
        return fileCreate(name, &creating, err);
    } catch (const std::bad_alloc &) {
    } catch (const std::length_error &) {
    }
    sharedFree(creating);
    Kerr_ErrorReport *previous = err ? *err : nullptr;
    if (err) *err = nullptr;
    KERR_RAISE(err, 2, previous, "Out of memory creating %s", name);
    return nullptr;
}

extern "C" int32_t khfa_FileClose(Khfa_File *file, Kerr_ErrorReport **err)
{
    KERR_CLEAR(err);
    if (!file) return 1;
    SharedFile *sh = file->shared;
    int32_t ok = 1;
    readRelease(sh);
    if (sh->batchDepth > 0 && sh->batchOwner == file) {
        batchDiscard(sh);
        KERR_RAISE(err, 1, nullptr, "A batch of changes to %s was not ended: its changes were discarded", file->name);
        ok = 0;
    }
    if (--sh->handles == 0) {
        for (SharedFile **p = &openFiles; *p; p = &(*p)->next) {
            if (*p == sh) {
                *p = sh->next;
                break;
            }
        }
        if (sh->target) {
            /* A file created anew takes its name now, unless a write to it
             * failed: then the old file stays as it was. */
            Kerr_ErrorReport *local = ok ? nullptr : (err ? *err : nullptr);
            if (err) *err = nullptr;
            for (sqlite3_stmt *&s : sh->statements) {
                sqlite3_finalize(s);
                s = nullptr;
            }
            bool closed = sqlite3_close(sh->db) == SQLITE_OK;
            if (closed) sh->db = nullptr;
            if (sh->abandoned) {
                /* the writer gave the new contents up: the old file stays
                 * as it was, and only a discarded batch is reported */
                if (local) *err = local;
            } else if (sh->buildFailed) {
                KERR_RAISE(err, 2, local, "%s was not replaced: a write to its new contents failed", file->name);
                ok = 0;
            } else if (!closed) {
                KERR_RAISE(err, 2, local, "%s was not replaced: its new contents cannot be closed", file->name);
                ok = 0;
            } else if (!buildingPutInPlace(sh, __func__, &local)) {
                KERR_RAISE(err, 2, local, "%s was not replaced", file->name);
                ok = 0;
            } else if (local) {
                *err = local;
            }
        }
        sharedFree(sh);
    }
    kmsc_HeapFree(file->name);
    kmsc_HeapFree(file);
    return ok;
}

extern "C" int32_t khfa_FileAbandon(Khfa_File *file, Kerr_ErrorReport **err)
{
    KERR_CLEAR(err);
    if (!file) {
        KERR_RAISE(err, 2, nullptr, "No node-tree file");
        return 0;
    }
    SharedFile *sh = file->shared;
    if (!sh->target || !sh->building) {
        KERR_RAISE(err, 2, nullptr, "%s is not being created anew: only new contents can be abandoned", file->name);
        return 0;
    }
    sh->abandoned = 1;
    return 1;
}

extern "C" const char *khfa_FileName(const Khfa_File *file) { return file ? file->name : nullptr; }

extern "C" Kmif_Dictionary *khfa_FileDictionary(Khfa_File *file) { return file ? file->shared->dictionary : nullptr; }

extern "C" struct sqlite3 *khfa_FileDatabase(Khfa_File *file)
{
    if (!file) return nullptr;
    readRelease(file->shared);
    return file->shared->db;
}

extern "C" void khfa_ReadRelease(Khfa_File *file)
{
    if (file) readRelease(file->shared);
}

extern "C" int32_t khfa_FileIsWritable(const Khfa_File *file) { return file ? file->writable : 0; }

/* ---- renaming and removing nodes (khfa_internal.h) ---- */

/* The node `name` below the node at `parent`: 1 with *id, 0 with a report. */
static int32_t namedNode(Khfa_File *file, const char *parent, const char *name, sqlite3_int64 *id,
                         const char *function, Kerr_ErrorReport **err)
{
    sqlite3_int64 under = 0;
    int found = resolvePath(file, parent, &under);
    if (found > 0) found = childByName(file->shared, under, name, -1, id);
    if (found < 0) raiseSql(function, err, file, "Finding a node");
    if (found == 0)
        KERR_RAISE_AS(function, err, 2, nullptr, "Node %s below %s is not in %s", name, parent ? parent : "",
                      file->name);
    return found > 0 ? 1 : 0;
}

extern "C" int32_t khfa_NodeRename(Khfa_File *file, const char *parent, const char *name, const char *newName,
                                   Kerr_ErrorReport **err)
{
    KERR_CLEAR(err);
    sqlite3_int64 id = 0, other = 0, under = 0;
    sqlite3_stmt *s = nullptr;
    bool ok = false;
    if (!file || !nameIsValid(name) || !nameIsValid(newName)) {
        KERR_RAISE(err, 2, nullptr, "A node can only be renamed to a name without ':'");
        return 0;
    }
    if (!batchBegin(file, __func__, err)) return 0;
    SharedFile *sh = file->shared;
    if (!namedNode(file, parent, name, &id, __func__, err)) goto done;
    if (nodeInfo(sh, id, &under, nullptr) <= 0) {
        raiseSql(__func__, err, file, "Finding a node");
        goto done;
    }
    if (strcmp(name, newName) != 0 && childByName(sh, under, newName, -1, &other) != 0) {
        KERR_RAISE(err, 2, nullptr, "Node %s cannot be renamed to %s in %s: the name is taken", name, newName,
                   file->name);
        goto done;
    }
    if (sqlite3_prepare_v2(sh->db, "UPDATE khfa_node SET name = ?2 WHERE id = ?1", -1, &s, nullptr) != SQLITE_OK) {
        raiseSql(__func__, err, file, "Renaming a node");
        goto done;
    }
    sqlite3_bind_int64(s, 1, id);
    sqlite3_bind_text(s, 2, newName, -1, SQLITE_STATIC);
    ok = sqlite3_step(s) == SQLITE_DONE;
    sqlite3_finalize(s);
    if (!ok) raiseSql(__func__, err, file, "Renaming a node");
    sh->lookupEpoch++;
    sh->generation++;
done:
    if (!batchEnd(file, ok, __func__, ok ? err : nullptr)) ok = false;
    return ok ? 1 : 0;
}

extern "C" int32_t khfa_NodeRemove(Khfa_File *file, const char *parent, const char *name, Kerr_ErrorReport **err)
{
    KERR_CLEAR(err);
    sqlite3_int64 id = 0;
    sqlite3_stmt *s = nullptr;
    bool ok = false;
    if (!file || !nameIsValid(name)) {
        KERR_RAISE(err, 2, nullptr, "No node named to remove");
        return 0;
    }
    if (!batchBegin(file, __func__, err)) return 0;
    SharedFile *sh = file->shared;
    if (!namedNode(file, parent, name, &id, __func__, err)) goto done;
    if (sqlite3_prepare_v2(sh->db,
                           "WITH RECURSIVE sub(id) AS (SELECT ?1 UNION ALL "
                           "SELECT n.id FROM khfa_node n JOIN sub ON n.parent = sub.id) "
                           "DELETE FROM khfa_node WHERE id IN (SELECT id FROM sub)",
                           -1, &s, nullptr) != SQLITE_OK) {
        raiseSql(__func__, err, file, "Removing a node");
        goto done;
    }
    sqlite3_bind_int64(s, 1, id);
    ok = sqlite3_step(s) == SQLITE_DONE;
    sqlite3_finalize(s);
    if (!ok) raiseSql(__func__, err, file, "Removing a node");
    sh->lookupEpoch++;
    sh->generation++;
    /* The current node may have gone with the subtree: the root takes its place. */
    file->current = kRootId;
done:
    if (!batchEnd(file, ok, __func__, ok ? err : nullptr)) ok = false;
    return ok ? 1 : 0;
}
