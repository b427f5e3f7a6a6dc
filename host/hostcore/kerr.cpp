/*
 * Chained error reports. Owns every Kerr_ErrorReport; reports live on the
 * plain C heap, not the toolkit heap, so that an out-of-memory failure that is
 * being injected into the toolkit heap can still be reported. Printing keeps
 * a record of each printed chain for test control.
 */
#include "host/hostcore/kerr.h"
#include "host/hostcore/kerr_testctl.h"

#include <cstdarg>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <string>
#include <thread>
#include <vector>

struct Kerr_ErrorReport {
    char *function;
    int32_t line;
    int32_t severity;
    char *text;
    Kerr_ErrorReport *previous;
    bool isStatic;
};

static Kerr_ErrorReport outOfMemoryReport = {(char *)"kerr_CreateErrorReport", 0, 2,
                                             (char *)"Out of memory while reporting an error",
                                             nullptr, true};

struct PrintedReport {
    std::string text;
    int32_t mode;
};
static std::vector<PrintedReport> printedReports;
static bool printQuiet = false;
/* Test control: reports may be shown on this thread alone. */
static bool ownThreadOnly = false;
static std::thread::id ownThread;

static char *duplicateText(const char *s)
{
    if (!s) s = "";
    size_t n = strlen(s) + 1;
    char *d = (char *)malloc(n);
    if (d) memcpy(d, s, n);
    return d;
}

static void deleteChain(Kerr_ErrorReport *r)
{
    while (r) {
        Kerr_ErrorReport *prev = r->previous;
        if (!r->isStatic) {
            free(r->function);
            free(r->text);
            free(r);
        }
        r = prev;
    }
}

extern "C" Kerr_ErrorReport *kerr_CreateErrorReport(const char *function, int32_t line, int32_t severity,
                                                    Kerr_ErrorReport *previous, Kerr_ErrorReport **err,
                                                    const char *format, ...)
{
    if (!err) {
        deleteChain(previous);
        return nullptr;
    }
    if (*err && *err != previous) deleteChain(*err);
    *err = nullptr;

    char *text = nullptr;
    if (format) {
        va_list ap;
        va_start(ap, format);
        va_list copy;
        va_copy(copy, ap);
        int n = vsnprintf(nullptr, 0, format, copy);
        va_end(copy);
        if (n >= 0) {
            text = (char *)malloc((size_t)n + 1);
            if (text) vsnprintf(text, (size_t)n + 1, format, ap);
        }
        va_end(ap);
    } else {
        text = duplicateText("");
    }
    Kerr_ErrorReport *r = (Kerr_ErrorReport *)malloc(sizeof *r);
    char *fn = duplicateText(function);
    if (!r || !text || !fn) {
        free(r);
        free(text);
        free(fn);
        deleteChain(previous);
        *err = &outOfMemoryReport;
        return nullptr;
    }
    r->function = fn;
    r->line = line;
    r->severity = severity;
    r->text = text;
    r->previous = previous;
    r->isStatic = false;
    *err = r;
    return r;
}

/* The printed form of a chain, newest link first, one line per link
 * "function:line [severity] text", handed piece by piece to put(piece,
 * context). Allocates nothing: the print with no room to record the chain
 * writes the same lines through it. */
static void chainPieces(const Kerr_ErrorReport *report, void (*put)(const char *piece, void *context), void *context)
{
    for (const Kerr_ErrorReport *r = report; r; r = r->previous) {
        char head[64];
        snprintf(head, sizeof head, ":%d [%d] ", (int)r->line, (int)r->severity);
        put(r->function ? r->function : "", context);
        put(head, context);
        put(r->text ? r->text : "", context);
        put("\n", context);
    }
}

static void appendPiece(const char *piece, void *text) { ((std::string *)text)->append(piece); }
static void writePiece(const char *piece, void *) { fputs(piece, stderr); }

extern "C" void kerr_PrintErrorReport(const Kerr_ErrorReport *report, int32_t mode, void *parent)
{
    (void)parent;
    if (!report) return;
    if (ownThreadOnly && std::this_thread::get_id() != ownThread) {
        /* a worker thread would open a message box: the test ends here */
        fputs("kerr_PrintErrorReport: a report shown off the thread that shows reports:\n", stderr);
        chainPieces(report, writePiece, nullptr);
        abort();
    }
    const char *box = mode == 0 ? "[error box] " : "[error log] ";
    try {
        std::string text;
        chainPieces(report, appendPiece, &text);
        printedReports.push_back({text, mode});
        if (!printQuiet) fprintf(stderr, "%s%s", box, text.c_str());
    } catch (...) {
        /* No room to format or record the chain: it is shown piece by
         * piece, unrecorded, and nothing is thrown at the caller. */
        if (printQuiet) return;
        fputs(box, stderr);
        chainPieces(report, writePiece, nullptr);
    }
}

extern "C" void kerr_DeleteErrorReportEx(Kerr_ErrorReport **report)
{
    if (!report) return;
    deleteChain(*report);
    *report = nullptr;
}

extern "C" const char *kerr_ErrorReportFunction(const Kerr_ErrorReport *r) { return r ? r->function : nullptr; }
extern "C" int32_t kerr_ErrorReportLine(const Kerr_ErrorReport *r) { return r ? r->line : 0; }
extern "C" int32_t kerr_ErrorReportSeverity(const Kerr_ErrorReport *r) { return r ? r->severity : -1; }
extern "C" const char *kerr_ErrorReportText(const Kerr_ErrorReport *r) { return r ? r->text : nullptr; }
extern "C" const Kerr_ErrorReport *kerr_ErrorReportPrevious(const Kerr_ErrorReport *r) { return r ? r->previous : nullptr; }

/* ---- test control ---- */

extern "C" int32_t ktc_ErrorReportLength(const Kerr_ErrorReport *r)
{
    int32_t n = 0;
    for (; r; r = r->previous) n++;
    return n;
}

extern "C" const Kerr_ErrorReport *ktc_ErrorReportLink(const Kerr_ErrorReport *r, int32_t index)
{
    for (; r && index > 0; index--) r = r->previous;
    return index == 0 ? r : nullptr;
}

extern "C" int32_t ktc_PrintedReportCount(void) { return (int32_t)printedReports.size(); }

extern "C" const char *ktc_PrintedReportText(int32_t index)
{
    if (index < 0 || index >= (int32_t)printedReports.size()) return nullptr;
    return printedReports[(size_t)index].text.c_str();
}

extern "C" int32_t ktc_PrintedReportMode(int32_t index)
{
    if (index < 0 || index >= (int32_t)printedReports.size()) return -1;
    return printedReports[(size_t)index].mode;
}

extern "C" void ktc_PrintedReportsClear(void) { printedReports.clear(); }

extern "C" void ktc_PrintedReportsQuiet(int32_t quiet) { printQuiet = quiet != 0; }

extern "C" void ktc_PrintedReportsOwnThreadOnly(int32_t on)
{
    ownThread = std::this_thread::get_id();
    ownThreadOnly = on != 0;
}
