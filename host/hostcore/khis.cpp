/*
 * File histories read from their text file beside the image file. An open
 * history holds its lines read at opening; the file is not kept open.
 * A call that finds no room for its lines or texts is "Out of memory" and
 * keeps nothing it took.
 */
#include "host/hostcore/khis.h"
#include "host/hostcore/kmsc.h"
#include "host/hostcore/ktim.h"

#include <cerrno>
#include <cstdio>
#include <new>
#include <stdexcept>
#include <string>
#include <vector>

// Keeps a text log beside a file, named by appending ".hist" to that file's name. Opening reads
// the whole log into a vector of lines and closes the stream, so reporting copies from memory
// alone. Adding an event appends one line to the file, reopened for that call, and then to the
// vector, which keeps both in step. Creating builds on opening: it makes an empty history in
// memory when opening returns null without a report. Events are built separately as finished
// lines, and adding copies the line, so the caller still owns the event.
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
    FILE *f = nullptr;
    Khis_History *history = nullptr;
    try {
        std::string path = std::string(fileName) + ".hist";
        f = fopen(path.c_str(), "rb");
        if (!f) {
            // An absent file returns null with no report, and khis_HistoryCreate relies on that to
            // tell "no history yet" from a failed read.
            if (errno != ENOENT) KERR_RAISE(err, 2, nullptr, "Cannot read the history %s", path.c_str());
            return nullptr;
        }
        history = new Khis_History;
        history->path = path;
        std::string line;
        int c;
        bool pending = false;
        while ((c = fgetc(f)) != EOF) {
            if (c == '\n') {
                history->lines.push_back(line);
                line.clear();
                // Marks that no unfinished line is held, so a final line feed adds no empty line:
                // "a\n\nb\n" gives "a", "" and "b", and the same text without its last line feed
                // gives the same three.
                pending = false;
            } else if (c != '\r') {
                line += (char)c;
                pending = true;
            }
        }
        if (pending) history->lines.push_back(line);
        // fgetc returns EOF for a read error as well as for the end of the file; the stream must
        // be asked before fclose ends it.
        bool failed = ferror(f) != 0;
        fclose(f);
        if (failed) {
            delete history;
            KERR_RAISE(err, 2, nullptr, "Cannot read the history %s", path.c_str());
            return nullptr;
        }
        return history;
    } catch (const std::bad_alloc &) {
    } catch (const std::length_error &) {
    }
    // Only the two handlers arrive here; history is still null if the path or the object itself
    // could not be allocated.
    if (f) fclose(f);
    delete history;
    KERR_RAISE(err, 2, nullptr, "Out of memory");
    return nullptr;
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
        // A set report is the sign of a failed append; the partly filled list is dropped and the
        // report becomes the cause of the new one.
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
    // Null from both means the file has no history. A null fileName has already produced a report,
    // so the code below can use the name.
    if (history || local) {
        if (local) KERR_RAISE(err, 2, local, "Cannot open the history of %s", fileName ? fileName : "(null)");
        return history;
    }
    history = new (std::nothrow) Khis_History;
    try {
        if (history) history->path = std::string(fileName) + ".hist";
    } catch (const std::bad_alloc &) {
        delete history;
        history = nullptr;
    }
    if (!history) KERR_RAISE(err, 2, nullptr, "Out of memory");
    return history;
}

extern "C" Khis_Event *khis_EventCreate(int32_t type, int32_t flags, const char *comment, void *data)
{
    if (!comment) return nullptr;
    Khis_Event *event = new (std::nothrow) Khis_Event;
    if (!event) return nullptr;
    char *when = ktim_TimeConvert(ktim_Now(), nullptr);
    try {
        // Without a converted time the stamp is empty and the line starts with ": ".
        std::string stamp = when ? when : "";
        while (!stamp.empty() && stamp.back() == '\n') stamp.pop_back();
        event->line = stamp + ": " + comment;
    } catch (const std::bad_alloc &) {
        delete event;
        event = nullptr;
    }
    kmsc_HeapFree(when);
    if (!event) return nullptr;
    // Runs over the joined line, so breaks in stamp and comment both go; "a\r\nb" becomes "a", two
    // blanks, "b". A break left in would read back as two events.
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
    /* the line and its place are made first: a line written to the file
     * is also the history's */
    std::string line;
    try {
        line = event->line;
        std::vector<std::string> &lines = history->lines;
        // Makes room now so that the push_back after the file write needs no allocation and cannot
        // fail: a full vector of 4 lines grows to 9, an empty one to 1.
        if (lines.size() == lines.capacity()) lines.reserve(2 * lines.size() + 1);
    } catch (const std::bad_alloc &) {
        KERR_RAISE(err, 2, nullptr, "Out of memory");
        return;
    }
    FILE *f = fopen(history->path.c_str(), "ab");
    bool ok = f && fprintf(f, "%s\n", event->line.c_str()) >= 0;
    // Buffered text may reach the disk only at fclose, so its result counts as part of the write.
    if (f && fclose(f) != 0) ok = false;
    if (!ok) {
        KERR_RAISE(err, 2, nullptr, "Cannot add to the history %s", history->path.c_str());
        return;
    }
    history->lines.push_back(std::move(line));
}

extern "C" void khis_HistoryDelete(const char *fileName, Kerr_ErrorReport **err)
{
    KERR_CLEAR(err);
    if (!fileName || !*fileName) {
        KERR_RAISE(err, 2, nullptr, "No file named for its history");
        return;
    }
    try {
        std::string path = std::string(fileName) + ".hist";
        // A history that is already absent counts as removed.
        if (remove(path.c_str()) != 0 && errno != ENOENT)
            KERR_RAISE(err, 2, nullptr, "Cannot remove the history %s", path.c_str());
    } catch (const std::bad_alloc &) {
        KERR_RAISE(err, 2, nullptr, "Out of memory");
    }
}
