/*
 * Headless printing. The spooler is the real "lp" program run with fork and
 * execvp (no shell, so a file name cannot change the command); tests put a
 * fake lp first on PATH. Print documents are recorded page by page; the
 * PostScript calls write text that a PostScript interpreter accepts. A call
 * that finds no room for its work is its "Out of memory" report, or, with
 * no report slot, shows it and returns its failure; nothing is recorded.
 */
#include "host/scriptui/koml_print.h"
#include "host/scriptui/koml_print_testctl.h"
#include "host/scriptui/koml_internal.h"

#include "host/hostcore/kmsc.h"
#include "host/hostcore/kstr.h"

#include <cerrno>
#include <cstdarg>
#include <cstdio>
#include <cstring>
#include <new>
#include <string>
#include <sys/wait.h>
#include <unistd.h>
#include <vector>

namespace {
// The dialog's answers, set through ktc_PrintDialogCancelSet and ktc_PrintPrinterSet.
// ktc_PrintClear leaves them as they are; it empties only the records and the device state.
bool dialogCancel = false;
bool printerChosen = true;
std::string printer = "headless";
// Names of the files whose lp run exited with 0; a failed run adds nothing.
std::vector<std::string> spooled;

/* the one print device of the headless host */
struct Device {
    // inPage is only set while inDocument is, and a document cannot end while a page is open, so
    // an open page implies an open document.
    bool inDocument = false;
    bool inPage = false;
    bool pageStarted = false; /* a page of this document has started */
};
Device device;
// Starts and ends are counted apart, so a document or page left open shows as a difference between
// the two counts.
int32_t documents = 0, documentsEnded = 0, pages = 0, pagesEnded = 0, misuses = 0;
std::string title;
// texts and textStyles run in parallel: entry i of one belongs to entry i of the other, so they
// must grow together.
std::vector<std::string> texts, histograms, textStyles;

int32_t misuse()
{
    ++misuses;
    return -1;
}

// Makes a PostScript string literal, with a backslash before parentheses and backslashes so that
// they cannot end or unbalance it. For example a(b becomes (a\(b), and a null text becomes ().
std::string psString(const char *s)
{
    std::string out = "(";
    for (const char *p = s ? s : ""; *p; ++p) {
        if (*p == '(' || *p == ')' || *p == '\\') out += '\\';
        out += *p;
    }
    return out + ")";
}
} // namespace

extern "C" void koml_LpPrint(const char *file, int32_t flags, Kerr_ErrorReport **err)
{
    KERR_CLEAR(err);
    if (!file || !*file) {
        KERR_RAISE(err, 2, nullptr, "No file to print");
        return;
    }
    /* the record of the spooled file is made before lp runs */
    std::string name;
    bool room = false;
    try {
        name = file;
        // With the name copied and a free slot reserved here, the push_back after a successful run
        // has nothing left to allocate, so a file that was printed cannot go unrecorded for want
        // of room. Capacity goes from 0 to 8, then to 24.
        if (spooled.size() == spooled.capacity()) spooled.reserve(2 * spooled.size() + 8);
        room = true;
    } OML_NO_ROOM(__func__, err)
    if (!room) return;
    pid_t child = fork();
    if (child < 0) {
        KERR_RAISE(err, 2, nullptr, "Cannot start lp for %s: %s", file, strerror(errno));
        return;
    }
    if (child == 0) {
        char *const argv[] = {const_cast<char *>("lp"), const_cast<char *>("-c"), const_cast<char *>(file), nullptr};
        execvp("lp", argv);
        // Reached only when execvp fails. _exit ends the child at once, without running the
        // parent's exit handlers or flushing its copied stdio buffers a second time. The status
        // 127 tells the parent that lp could not be run.
        _exit(127);
    }
    int status = 0;
    // A signal may interrupt the wait while lp still runs, so EINTR waits again; another error
    // means the exit status cannot be had.
    while (waitpid(child, &status, 0) < 0)
        if (errno != EINTR) {
            KERR_RAISE(err, 2, nullptr, "Lost the lp run for %s: %s", file, strerror(errno));
            return;
        }
    if (!WIFEXITED(status) || WEXITSTATUS(status) != 0) {
        // An lp ended by a signal has no exit status and is reported as -1. The 127 message has no
        // place for the code, and the surplus argument is ignored.
        int code = WIFEXITED(status) ? WEXITSTATUS(status) : -1;
        KERR_RAISE(err, 2, nullptr, code == 127 ? "Cannot run lp to print %s" : "lp -c %s failed (status %d)", file,
                   code);
        return;
    }
    spooled.push_back(std::move(name));
}

extern "C" int32_t koml_LpPrintDialog(void) { return dialogCancel ? 1 : 0; }

// Walks the pairs until the closing 0. Names handed out before an error stay with the caller, and
// addresses after the failing pair are not written.
extern "C" void koml_LpGetItems(Kerr_ErrorReport **err, ...)
{
    KERR_CLEAR(err);
    va_list ap;
    va_start(ap, err);
    for (;;) {
        int code = va_arg(ap, int);
        if (code == 0) break;
        if (code != 7) {
            KERR_RAISE(err, 2, nullptr, "Unknown print item %d", code);
            // The type of the argument behind an unknown code is not known, so the list cannot be
            // read any further.
            break;
        }
        char **out = va_arg(ap, char **);
        // A null address still uses up its pair, which keeps the walk in step.
        if (!out) continue;
        *out = printerChosen ? kstr_Duplicate(printer.c_str()) : nullptr;
        if (printerChosen && !*out) {
            /* no room is not "no printer chosen" */
            omlOutOfMemory(__func__, err);
            break;
        }
    }
    va_end(ap);
}

extern "C" Koml_WinPrintInfo *koml_WinPrintInfoGet(const char *name, int32_t resolution, int32_t offset, int32_t flags)
{
    if (!name || resolution < 1) return nullptr;
    auto *info = static_cast<Koml_WinPrintInfo *>(kmsc_HeapMalloc(sizeof(Koml_WinPrintInfo)));
    if (!info) return nullptr;
    // Every info points at the one static device, so two infos share the same document and page
    // state.
    info->device = &device;
    // Dividing by 72.0 keeps the fraction: 300 dots per inch gives about 4.167 device units per
    // point.
    info->scale = resolution / 72.0;
    info->offset = offset;
    info->resolution = resolution;
    return info;
}

extern "C" int32_t koml_WinPrintStartDoc(Koml_WinPrintInfo *info, const char *docTitle)
{
    if (!info || device.inDocument) return misuse();
    bool room = false;
    try {
        // The title is copied before any state changes, so a failure here leaves the device
        // without an open document and the count as it was.
        title = docTitle ? docTitle : "";
        room = true;
    } OML_NO_ROOM_SHOWN(__func__)
    if (!room) return -1; /* no document starts */
    device.inDocument = true;
    // Cleared for each document, so that text is again accepted ahead of its first page.
    device.pageStarted = false;
    ++documents;
    return 0;
}

extern "C" int32_t koml_WinPrintStartPage(Koml_WinPrintInfo *info)
{
    if (!info || !device.inDocument || device.inPage) return misuse();
    device.inPage = true;
    device.pageStarted = true;
    ++pages;
    return 0;
}

extern "C" int32_t koml_WinPrintDrawText(Koml_WinPrintInfo *info, const char *text, double x, double y, const char *font,
                                         int32_t size, int32_t weight, const void *style, double angle)
{
    /* Text drawn after the document starts and before its first page
     * belongs at the top of that first page. */
    if (!info || !text || !device.inDocument || (!device.inPage && device.pageStarted)) return misuse();
    char buf[64];
    bool room = false;
    try {
        /* both records are made before either is kept */
        snprintf(buf, sizeof buf, "%g %g ", x, y);
        // Position and text make one record: x 72, y 10.5 and "Hi" give "72 10.5 Hi". The buffer's
        // content is copied here, so it can be used again for the size and weight.
        std::string drawn = buf + std::string(text);
        snprintf(buf, sizeof buf, " %d %d", (int)size, (int)weight);
        // A font "Helvetica" of size 12 and weight 700 is kept as "Helvetica 12 700"; a null font
        // leaves the part before the first space empty. The angle is not recorded.
        std::string style = (font ? font : "") + std::string(buf);
        if (texts.size() == texts.capacity() || textStyles.size() == textStyles.capacity()) {
            /* both records grow, or neither */
            std::vector<std::string> moreTexts, moreStyles;
            // Both reservations come before the first move. If either throws, the old vectors are
            // still whole; after them, the moves, the swaps and the two push_backs need no more
            // memory.
            moreTexts.reserve(2 * texts.size() + 8);
            moreStyles.reserve(2 * textStyles.size() + 8);
            for (std::string &t : texts) moreTexts.push_back(std::move(t));
            for (std::string &t : textStyles) moreStyles.push_back(std::move(t));
            texts.swap(moreTexts);
            textStyles.swap(moreStyles);
        }
        texts.push_back(std::move(drawn));
        textStyles.push_back(std::move(style));
        room = true;
    } OML_NO_ROOM_SHOWN(__func__)
    return room ? 0 : -1; /* no room: the text is not drawn */
}

extern "C" int32_t koml_WinPrintEndPage(Koml_WinPrintInfo *info)
{
    // No test of inDocument is needed, since a page can only be open inside a document.
    if (!info || !device.inPage) return misuse();
    device.inPage = false;
    ++pagesEnded;
    return 0;
}

extern "C" int32_t koml_WinPrintEndDoc(Koml_WinPrintInfo *info)
{
    // An open page must be ended first. A document without pages may end.
    if (!info || !device.inDocument || device.inPage) return misuse();
    device.inDocument = false;
    ++documentsEnded;
    return 0;
}

extern "C" void koml_HistogramWinPrint(void *dev, int32_t y, const Khst_Histogram *histogram, const void *stats,
                                       int32_t binFunction, const double rect[4], const char *layerName,
                                       Kerr_ErrorReport **err)
{
    KERR_CLEAR(err);
    // `dev` has to be the handle from the info's `device` field, not the info itself.
    if (dev != &device || !device.inPage) {
        KERR_RAISE(err, 2, nullptr, "No page to print the histogram on");
        return;
    }
    if (!histogram) {
        KERR_RAISE(err, 2, nullptr, "No histogram to print");
        return;
    }
    try {
        // Recorded as y, bin count and layer name: "120 64 Layer" for 64 bins at y 120. A single
        // push_back that throws leaves the list unchanged.
        histograms.push_back(std::to_string(y) + " " + std::to_string(histogram->binCount) + " " +
                             (layerName ? layerName : ""));
    } OML_NO_ROOM(__func__, err)
}

extern "C" int32_t koml_PSWritePostScriptHeader(Kfio_Stream *stream)
{
    if (!stream) return -1;
    // Each doubled percent sign prints as one. `box` takes x y w h from the stack: it stores h and
    // w, then moveto uses the x and y left below them. koml_WriteHistogramToFile draws with `box`,
    // so this header must come earlier in the same stream.
    int32_t n = kfio_Fprintf(stream,
                             "%%!PS-Adobe-3.0\n"
                             "%%%%Creator: dialog print\n"
                             "%%%%BoundingBox: 0 0 612 792\n"
                             "%%%%Pages: (atend)\n"
                             "%%%%EndComments\n"
                             "%%%%BeginProlog\n"
                             "/urx 612 def\n"
                             "/ury 792 def\n"
                             "%%%%BeginProcSet: Utility procs\n"
                             "/inch { 72 mul } def\n"
                             "/box { /h exch def /w exch def moveto w 0 rlineto 0 h rlineto w neg 0 rlineto closepath } def\n");
    return n < 0 ? -1 : 0;
}

extern "C" int32_t koml_PSPrepareAPage(Kfio_Stream *stream)
{
    if (!stream) return -1;
    // Sets the current font, which the `show` operators of koml_WriteHistogramToFile rely on.
    int32_t n = kfio_Fprintf(stream, "/Times-Roman findfont 10 scalefont setfont\n0 setgray\n1 setlinewidth\n");
    return n < 0 ? -1 : 0;
}

extern "C" void koml_WriteHistogramToFile(Kfio_Stream *stream, const Khst_Histogram *histogram, const void *stats,
                                          int32_t binFunction, const double rect[4], const char *layerName,
                                          Kerr_ErrorReport **err)
{
    KERR_CLEAR(err);
    if (!stream || !histogram || histogram->binCount < 1 || !histogram->counts) {
        KERR_RAISE(err, 2, nullptr, "No stream or histogram to write");
        return;
    }
    // The default box spans x 72 to 540 and y 400 to 616, used when `rect` is null or all zero.
    double x = 72, y = 400, w = 468, h = 216;
    if (rect && (rect[0] != 0 || rect[1] != 0 || rect[2] != 0 || rect[3] != 0)) {
        x = rect[0];
        y = rect[1];
        w = rect[2];
        h = rect[3];
    }
    // Starting at 1 keeps the division below defined when all the bins are empty.
    int32_t most = 1;
    for (int32_t i = 0; i < histogram->binCount; ++i)
        if (histogram->counts[i] > most) most = histogram->counts[i];
    bool ok = kfio_Fprintf(stream, "gsave\n%g %g %g %g box stroke\n", x, y, w, h) >= 0;
    double bar = w / histogram->binCount;
    for (int32_t i = 0; i < histogram->binCount && ok; ++i) {
        if (histogram->counts[i] <= 0) continue;
        // The fullest bin reaches the whole height: with h 216 and a largest count of 10, a count
        // of 5 gives 108. Multiplying by the double h first avoids integer arithmetic.
        double bh = h * histogram->counts[i] / most;
        // With 4 bins over a width of 468 each bar is 117 wide, and bin 2 starts at 72 + 234 =
        // 306. A failed write ends the loop through `ok`.
        ok = kfio_Fprintf(stream, "%.3f %.3f %.3f %.3f box fill\n", x + i * bar, y, bar, bh) >= 0;
    }
    try {
        if (ok)
            ok = kfio_Fprintf(stream, "%g %g moveto %s show\n%g %g moveto (%d) show %g %g moveto (%d) show\ngrestore\n",
                              x, y + h + 6, psString(layerName).c_str(), x, y - 12, (int)histogram->firstBinValue,
                              x + w - 24, y - 12, (int)histogram->lastBinValue) >= 0;
    } catch (const std::bad_alloc &) {
        KERR_RAISE(err, 2, nullptr, "Out of memory writing the histogram to %s", kfio_StreamName(stream));
        return;
    }
    if (!ok) KERR_RAISE(err, 2, nullptr, "Cannot write the histogram to %s", kfio_StreamName(stream));
}

extern "C" void ktc_PrintDialogCancelSet(int32_t cancel) { dialogCancel = cancel != 0; }
// A null name means that no printer is chosen, which differs from an empty name. The copy is made
// first, so when there is no room both the old name and the old choice stay.
extern "C" void ktc_PrintPrinterSet(const char *name)
{
    try {
        std::string chosen = name ? name : "";
        printer.swap(chosen);
        printerChosen = name != nullptr;
    } OML_NO_ROOM_SHOWN(__func__)
}
extern "C" int32_t ktc_PrintSpooledCount(void) { return (int32_t)spooled.size(); }
// The text belongs to the record, so the pointer must not be kept past a later koml_LpPrint or
// ktc_PrintClear.
extern "C" const char *ktc_PrintSpooledFile(int32_t i) { return i >= 0 && i < (int32_t)spooled.size() ? spooled[(size_t)i].c_str() : nullptr; }
extern "C" int32_t ktc_PrintDocuments(void) { return documents; }
extern "C" int32_t ktc_PrintDocumentsEnded(void) { return documentsEnded; }
extern "C" int32_t ktc_PrintPages(void) { return pages; }
extern "C" int32_t ktc_PrintPagesEnded(void) { return pagesEnded; }
extern "C" int32_t ktc_PrintTextCount(void) { return (int32_t)texts.size(); }
extern "C" const char *ktc_PrintTextStyle(int32_t i)
{
    return i >= 0 && i < (int32_t)textStyles.size() ? textStyles[(size_t)i].c_str() : nullptr;
}
extern "C" const char *ktc_PrintText(int32_t i) { return i >= 0 && i < (int32_t)texts.size() ? texts[(size_t)i].c_str() : nullptr; }
extern "C" int32_t ktc_PrintHistogramCount(void) { return (int32_t)histograms.size(); }
extern "C" const char *ktc_PrintHistogram(int32_t i) { return i >= 0 && i < (int32_t)histograms.size() ? histograms[(size_t)i].c_str() : nullptr; }
extern "C" int32_t ktc_PrintMisuses(void) { return misuses; }
extern "C" const char *ktc_PrintDocumentTitle(void) { return title.c_str(); }
extern "C" void ktc_PrintClear(void)
{
    /* the record's room is given back too: the next calls make theirs
     * anew, as the first calls of a process do */
    std::vector<std::string>().swap(spooled);
    std::vector<std::string>().swap(texts);
    std::vector<std::string>().swap(textStyles);
    std::vector<std::string>().swap(histograms);
    documents = documentsEnded = pages = pagesEnded = misuses = 0;
    // Abandons an open document or page. The object's address stays the same, so infos obtained
    // earlier still refer to it.
    device = Device();
    std::string().swap(title);
}
