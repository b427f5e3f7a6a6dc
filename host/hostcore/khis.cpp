/*
 * File histories read from their text file beside the image file. An open
 * history holds its lines read at opening; the file is not kept open.
 */
#include "host/hostcore/khis.h"
#include "host/hostcore/kmsc.h"

#include <cerrno>
#include <cstdio>
#include <new>
#include <string>
#include <vector>

struct Khis_History {
    std::vector<std::string> lines;
};

extern "C" Khis_History *khis_HistoryOpen(const char *fileName, Kerr_ErrorReport **err)
{
    KERR_CLEAR(err);
    if (!fileName) {
        KERR_RAISE(err, 2, nullptr, "No file named for its history");
        return nullptr;
    }
    std::string path = std::string(fileName) + ".hist";
    FILE *f = fopen(path.c_str(), "rb");
    if (!f) {
        if (errno != ENOENT) KERR_RAISE(err, 2, nullptr, "Cannot read the history %s", path.c_str());
        return nullptr;
    }
    Khis_History *history = new (std::nothrow) Khis_History;
    if (!history) {
        fclose(f);
        KERR_RAISE(err, 2, nullptr, "Out of memory");
        return nullptr;
    }
    std::string line;
    int c;
    bool pending = false;
    while ((c = fgetc(f)) != EOF) {
        if (c == '\n') {
            history->lines.push_back(line);
            line.clear();
            pending = false;
        } else if (c != '\r') {
            line += (char)c;
            pending = true;
        }
    }
    if (pending) history->lines.push_back(line);
    bool failed = ferror(f) != 0;
    fclose(f);
    if (failed) {
        delete history;
        KERR_RAISE(err, 2, nullptr, "Cannot read the history %s", path.c_str());
        return nullptr;
    }
    return history;
}

extern "C" Kstr_StringList *khis_HistoryReport(Khis_History *history, Kerr_ErrorReport **err)
{
    KERR_CLEAR(err);
    Kerr_ErrorReport *local = nullptr;
    if (!history) {
        KERR_RAISE(err, 2, nullptr, "No open history");
        return nullptr;
    }
    Kstr_StringList *list = (Kstr_StringList *)kmsc_HeapMalloc(sizeof(Kstr_StringList));
    if (!list) {
        KERR_RAISE(err, 2, nullptr, "Out of memory");
        return nullptr;
    }
    list->count = 0;
    list->strings = nullptr;
    for (const std::string &line : history->lines) {
        kstr_StringListAppend(list, line.c_str(), &local);
        if (local) {
            kstr_StringListDelete(list);
            KERR_RAISE(err, 2, local, "Cannot list the history");
            return nullptr;
        }
    }
    return list;
}

extern "C" void khis_HistoryClose(Khis_History *history, Kerr_ErrorReport **err)
{
    KERR_CLEAR(err);
    delete history;
}
