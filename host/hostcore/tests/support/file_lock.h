// The write-lock probe of the image-file tests: whether a separate SQLite
// connection can take a file's write lock at once, as another program
// writing the file would. Header-only.
#ifndef HOST_HOSTCORE_TESTS_SUPPORT_FILE_LOCK_H
#define HOST_HOSTCORE_TESTS_SUPPORT_FILE_LOCK_H

#include <sqlite3.h>

#include <string>

/* Whether a separate connection can take the write lock of `path` at once. */
inline bool otherConnectionCanWrite(const std::string &path)
{
    sqlite3 *db = nullptr;
    if (sqlite3_open_v2(path.c_str(), &db, SQLITE_OPEN_READWRITE, nullptr) != SQLITE_OK) {
        sqlite3_close(db);
        return false;
    }
    sqlite3_busy_timeout(db, 0);
    bool ok = sqlite3_exec(db, "BEGIN IMMEDIATE; COMMIT;", nullptr, nullptr, nullptr) == SQLITE_OK;
    sqlite3_close(db);
    return ok;
}

#endif
