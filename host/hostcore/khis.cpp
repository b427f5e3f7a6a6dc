/*
 * File histories read from their text file beside the image file. An open
 * history holds its lines read at opening; the file is not kept open.
 */
#include "host/hostcore/khis.h"
#include "host/hostcore/kmsc.h"
#include "host/hostcore/ktim.h"

#include <cerrno>
#include <cstdio>
#include <new>
#include <string>
#include <vector>

struct Khis_History {
    std::vector<std::string> lines;
    std::string path;
};

struct Khis_Event {
    std::string line;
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
    history->path = path;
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

extern "C" Khis_History *khis_HistoryCreate(const char *fileName, Kerr_ErrorReport **err)
{
    KERR_CLEAR(err);
    Kerr_ErrorReport *local = nullptr;
    Khis_History *history = khis_HistoryOpen(fileName, &local);
    if (history || local) {
        if (local) KERR_RAISE(err, 2, local, "Cannot open the history of %s", fileName ? fileName : "(null)");
        return history;
    }
    history = new (std::nothrow) Khis_History;
    if (!history) {
        KERR_RAISE(err, 2, nullptr, "Out of memory");
        return nullptr;
    }
    history->path = std::string(fileName) + ".hist";
    return history;
}

extern "C" Khis_Event *khis_EventCreate(int32_t type, int32_t flags, const char *comment, void *data)
{
    if (!comment) return nullptr;
    Khis_Event *event = new (std::nothrow) Khis_Event;
    if (!event) return nullptr;
    char *when = ktim_TimeConvert(ktim_Now(), nullptr);
    std::string stamp = when ? when : "";
    kmsc_HeapFree(when);
    while (!stamp.empty() && stamp.back() == '\n') stamp.pop_back();
    event->line = stamp + ": " + comment;
    for (char &c : event->line)
        if (c == '\n' || c == '\r') c = ' ';
    return event;
}

extern "C" const char *khis_EventReport(Khis_Event *event)
{
    return event ? event->line.c_str() : nullptr;
}

extern "C" void khis_EventDestroy(Khis_Event *event)
{
    delete event;
}

extern "C" void khis_HistoryEventAdd(Khis_History *history, Khis_Event *event, Kerr_ErrorReport **err)
{
    KERR_CLEAR(err);
    if (!history || !event) {
        KERR_RAISE(err, 2, nullptr, "No history or no event to add");
        return;
    }
    FILE *f = fopen(history->path.c_str(), "ab");
    bool ok = f && fprintf(f, "%s\n", event->line.c_str()) >= 0;
    if (f && fclose(f) != 0) ok = false;
    if (!ok) {
        KERR_RAISE(err, 2, nullptr, "Cannot add to the history %s", history->path.c_str());
        return;
    }
    history->lines.push_back(event->line);
}

extern "C" void khis_HistoryDelete(const char *fileName, Kerr_ErrorReport **err)
{
    KERR_CLEAR(err);
    if (!fileName || !*fileName) {
        KERR_RAISE(err, 2, nullptr, "No file named for its history");
        return;
    }
    std::string path = std::string(fileName) + ".hist";
    if (remove(path.c_str()) != 0 && errno != ENOENT)
        KERR_RAISE(err, 2, nullptr, "Cannot remove the history %s", path.c_str());
}
