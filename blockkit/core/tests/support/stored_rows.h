// The stored form of a node-tree file row by row, for tests that hold one
// file against another (a rewritten file against the earlier writer's, a
// file after a failed write against the one it must still be).
#ifndef BLOCKKIT_CORE_TESTS_SUPPORT_STORED_ROWS_H
#define BLOCKKIT_CORE_TESTS_SUPPORT_STORED_ROWS_H

#include <gtest/gtest.h>
#include <sqlite3.h>

#include <string>
#include <vector>

/* Everything the stored form is made of, row by row: the schema, the page
 * size, the file's application id and schema version, every design row
 * and every node row with all its columns. */
inline std::vector<std::string> storedRows(const std::string &path)
{
    std::vector<std::string> rows;
    sqlite3 *db = nullptr;
    if (sqlite3_open_v2(path.c_str(), &db, SQLITE_OPEN_READONLY, nullptr) != SQLITE_OK) {
        ADD_FAILURE() << "cannot open " << path;
        sqlite3_close(db);
        return rows;
    }
    const char *queries[] = {
        "SELECT type, name, tbl_name, sql FROM sqlite_master ORDER BY type, name",
        "PRAGMA page_size",
        "PRAGMA application_id",
        "PRAGMA user_version",
        "SELECT name, hex(definition) FROM khfa_design ORDER BY name",
        "SELECT id, quote(parent), position, name, type, quote(data) FROM khfa_node ORDER BY id",
    };
    for (const char *q : queries) {
        sqlite3_stmt *s = nullptr;
        if (sqlite3_prepare_v2(db, q, -1, &s, nullptr) != SQLITE_OK) ADD_FAILURE() << q << ": " << sqlite3_errmsg(db);
        while (s && sqlite3_step(s) == SQLITE_ROW) {
            std::string row = q;
            for (int c = 0; c < sqlite3_column_count(s); c++) {
                const unsigned char *t = sqlite3_column_text(s, c);
                row += std::string(" | ") + (t ? (const char *)t : "NULL");
            }
            rows.push_back(row);
        }
        sqlite3_finalize(s);
    }
    sqlite3_close(db);
    return rows;
}

#endif
