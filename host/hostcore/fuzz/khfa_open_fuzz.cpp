// Fuzz target: opening and reading a node-tree file. With the first byte
// even, the rest of the input is the file itself; with it odd, the input is
// cut into design forms and node objects that are put into a file of the
// right schema, so that the dictionary and object checks are reached. The
// tree is then walked: every node's object is read, checked and decoded, and
// the seek codes are tried on it. Every refusal must come with a report.
#include "host/hostcore/khfa.h"
#include "host/hostcore/khfa_internal.h"
#include "host/hostcore/kmif.h"
#include "host/hostcore/kmsc.h"

#include <sqlite3.h>

#include <cstdint>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <string>
#include <unistd.h>
#include <vector>

static std::string filePath()
{
    const char *dir = getenv("TARVEX_TMPDIR");
    return std::string(dir && *dir ? dir : "/tmp") + "/khfa_open_fuzz_" + std::to_string(getpid()) + ".hfa";
}

static void walk(Khfa_File *file, sqlite3 *db, sqlite3_int64 parent, const std::string &path, int depth)
{
    if (depth > 8) return;
    sqlite3_stmt *s = nullptr;
    if (sqlite3_prepare_v2(db, "SELECT id, name FROM khfa_node WHERE parent = ?1 ORDER BY position LIMIT 64", -1, &s,
                           nullptr) != SQLITE_OK)
        return;
    sqlite3_bind_int64(s, 1, parent);
    std::vector<std::pair<sqlite3_int64, std::string>> children;
    while (sqlite3_step(s) == SQLITE_ROW) {
        const unsigned char *name = sqlite3_column_text(s, 1);
        children.push_back({sqlite3_column_int64(s, 0), name ? (const char *)name : ""});
    }
    sqlite3_finalize(s);
    for (const auto &child : children) {
        Kerr_ErrorReport *err = nullptr;
        void *buffer = nullptr;
        int32_t size = 0;
        const char *design = khfa_ObjectDataReadIfPresent(file, path.c_str(), child.second.c_str(), 12, &buffer,
                                                          &size, 0, &err);
        if (design) {
            Kmif_Design *d = kmif_FindDesignByName(khfa_FileDictionary(file), design, nullptr);
            if (!d) abort();
            void *object = kmif_ObjectAllocate(d, nullptr);
            if (!kmif_ConvertToHost(0, buffer, d, object, nullptr)) abort(); /* checked on read */
            kmif_ObjectFree(object, d, nullptr);
            object = kmif_ObjectAllocate(d, nullptr);
            if (!khfa_ObjectRead(file, path.c_str(), child.second.c_str(), 12, object, d, &err) && !err) abort();
            kerr_DeleteErrorReportEx(&err);
            kmif_ObjectFree(object, d, nullptr);
        }
        kerr_DeleteErrorReportEx(&err);
        kmsc_HeapFree(buffer);
        std::string childPath = path == ":" ? ":" + child.second : path + ":" + child.second;
        if (khfa_EntrySeek(file, KHFA_SEEK_GOTO, childPath.c_str(), &err)) {
            khfa_EntrySeek(file, KHFA_SEEK_PARENT, nullptr, &err);
        }
        kerr_DeleteErrorReportEx(&err);
        walk(file, db, child.first, childPath, depth + 1);
    }
}

/* Lays the pieces of the input into a file of the node-tree schema: each
 * piece is u16 length and bytes; piece 2k is the form of design Dk, piece
 * 2k + 1 an object of design Dk named Nk, below the root (k even) or below
 * the node made before it (k odd). */
static bool buildStructured(const std::string &path, const uint8_t *data, size_t size)
{
    Khfa_File *file = khfa_FileCreate(path.c_str(), nullptr, nullptr, 0);
    if (!file) return false;
    khfa_FileClose(file, nullptr);
    sqlite3 *db = nullptr;
    if (sqlite3_open_v2(path.c_str(), &db, SQLITE_OPEN_READWRITE, nullptr) != SQLITE_OK) {
        sqlite3_close(db);
        return false;
    }
    sqlite3_exec(db, "BEGIN", nullptr, nullptr, nullptr);
    sqlite3_stmt *design = nullptr, *node = nullptr;
    sqlite3_prepare_v2(db, "INSERT OR REPLACE INTO khfa_design(name, definition) VALUES (?1, ?2)", -1, &design, nullptr);
    sqlite3_prepare_v2(db, "INSERT OR REPLACE INTO khfa_node(parent, position, name, type, data) VALUES (?1, ?2, ?3, ?4, ?5)",
                       -1, &node, nullptr);
    size_t at = 0;
    int piece = 0;
    sqlite3_int64 lastNode = 1;
    while (at + 2 <= size && piece < 64) {
        size_t length = (size_t)data[at] | ((size_t)data[at + 1] << 8);
        at += 2;
        if (length > size - at) length = size - at;
        char name[32];
        if (piece % 2 == 0) {
            snprintf(name, sizeof name, "D%d", piece / 2);
            sqlite3_bind_text(design, 1, name, -1, SQLITE_TRANSIENT);
            sqlite3_bind_blob(design, 2, data + at, (int)length, SQLITE_STATIC);
            sqlite3_step(design);
            sqlite3_reset(design);
        } else {
            char type[32];
            snprintf(name, sizeof name, "N%d", piece / 2);
            snprintf(type, sizeof type, "D%d", piece / 2);
            sqlite3_bind_int64(node, 1, (piece / 2) % 2 ? lastNode : 1);
            sqlite3_bind_int64(node, 2, piece);
            sqlite3_bind_text(node, 3, name, -1, SQLITE_TRANSIENT);
            sqlite3_bind_text(node, 4, type, -1, SQLITE_TRANSIENT);
            sqlite3_bind_blob(node, 5, data + at, (int)length, SQLITE_STATIC);
            if (sqlite3_step(node) == SQLITE_DONE) lastNode = sqlite3_last_insert_rowid(db);
            sqlite3_reset(node);
        }
        at += length;
        piece++;
    }
    sqlite3_finalize(design);
    sqlite3_finalize(node);
    sqlite3_exec(db, "COMMIT", nullptr, nullptr, nullptr);
    sqlite3_close(db);
    return true;
}

extern "C" int LLVMFuzzerTestOneInput(const uint8_t *data, size_t size)
{
    if (size < 1 || size > (1u << 20)) return 0;
    std::string path = filePath();
    unlink(path.c_str());
    if (data[0] % 2 == 0) {
        FILE *f = fopen(path.c_str(), "wb");
        if (!f) return 0;
        fwrite(data + 1, 1, size - 1, f);
        fclose(f);
    } else if (!buildStructured(path, data + 1, size - 1)) {
        return 0;
    }
    Kerr_ErrorReport *err = nullptr;
    Khfa_File *file = khfa_FileOpen(path.c_str(), data[0] % 4 < 2 ? "rb" : "r+b", nullptr, &err, 0);
    if (!file) {
        if (!err) abort();
        kerr_DeleteErrorReportEx(&err);
    } else {
        walk(file, khfa_FileDatabase(file), 1, ":", 0);
        khfa_FileClose(file, &err);
        kerr_DeleteErrorReportEx(&err);
    }
    unlink(path.c_str());
    unlink((path + "-journal").c_str());
    return 0;
}
