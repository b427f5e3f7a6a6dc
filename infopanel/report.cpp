/*
 * The information report of a view's image file and its print options: a
 * file header, then for the current layer or every layer of the file a
 * layer section and the chosen statistics, projection, map and histogram
 * sections. Three forms share the content: plain text (to the spooler or a
 * named file), PostScript (to the spooler) and a Windows print drawn page
 * by page through the host's print service.
 */
#include "blockkit/core/memory_guard.h"
#include "infopanel/internal.h"
#include "host/hostcore/kimg_info.h"
#include "host/hostcore/kmsc.h"
#include "host/hostcore/krga.h"
#include "host/hostcore/ktim.h"
#include "host/pixellib/kprj_describe.h"
#include "host/scriptui/koml_print.h"

#include <cmath>
#include <cstdarg>
#include <cstdlib>
#include <cstdio>
#include <cstring>
#include <string>

/* ------------------------------------------------------------ shared texts */

/* A toolkit-heap text as a string (`absent` for none); the heap text is
 * freed whether or not its copy finds room. */
static std::string takeHeapText(char *text, const char *absent)
{
    // Only building the string can run out of memory here, so the catch exists to free `text`
    // before the failure travels on. The caller gives up `text` with the call and must not free or
    // read it afterwards; `absent` is only copied and has to be a real string.
    try {
        std::string out = text ? text : absent;
        kmsc_HeapFree(text);
        return out;
    } catch (...) {
        kmsc_HeapFree(text);
        throw;
    }
}

/* The file name without its folder. */
static std::string reportFileName(const InfoPanelView *view)
{
    // The buffer starts as an empty string because a view without a current layer name skips the
    // call below, and the report then shows an empty file name. The limit passed is one less than
    // the buffer size.
    char buffer[256];
    buffer[0] = 0;
    if (view->currentLayerName) kstr_GetNamePart(view->currentLayerName, buffer, 255);
    return buffer;
}

/* A time stamp rounded to whole seconds (halves away from zero), in the
 * ctime form cut at its line break. */
static std::string timeText(double stamp)
{
    // A conversion error is dropped on purpose of the report: a null text becomes an empty string,
    // in which no line break is found, so the caller prints an empty time instead of stopping.
    Kerr_ErrorReport *local = nullptr;
    // For example 1.5 becomes 2 and -1.5 becomes -2. The result has to fit a signed 32-bit count
    // of seconds.
    int32_t seconds = (int32_t)std::round(stamp);
    char *text = ktim_TimeConvert(seconds, &local);
    kerr_DeleteErrorReportEx(&local);
    std::string out = takeHeapText(text, "");
    size_t cut = out.find('\n');
    if (cut != std::string::npos) out.resize(cut);
    return out;
}

/* The layer part of the current layer name as the host parses it. */
static std::string layerPart(const InfoPanelView *view)
{
    Kerr_ErrorReport *local = nullptr;
    // Null is preset so that a parse that yields nothing ends as an empty string. The two null
    // arguments decline the other parts of the name, which leaves a single heap text to free.
    char *layer = nullptr;
    kimg_LayerNameParse(view->currentLayerName, nullptr, nullptr, &layer, &local);
    kerr_DeleteErrorReportEx(&local);
    return takeHeapText(layer, "");
}

/* What follows the first colon of the layer part, or all of it. */
static std::string layerPartAfterColon(const InfoPanelView *view)
{
    std::string part = layerPart(view);
    // Only the first colon counts: ":Layer_1" gives "Layer_1", "a:b:c" gives "b:c", and "Layer_1"
    // comes back whole.
    size_t colon = part.find(':');
    return colon == std::string::npos ? part : part.substr(colon + 1);
}

// The description is a heap text owned by this call, so takeHeapText frees it. A view without a
// projection and a describe call that returns null both read "<NULL>".
static std::string projectionDescription(const InfoPanelView *view)
{
    return takeHeapText(view->projection ? kprj_ProjectionDescribe(view->projection) : nullptr, "<NULL>");
}

/* The spheroid's name; "<NULL>" when the projection has none. */
static std::string spheroidName(const InfoPanelView *view)
{
    // Two things can be absent, the projection and its spheroid, and both end in the same text.
    // The converted name is a heap copy that takeHeapText frees; the spheroid itself stays with
    // the projection.
    const Kprj_Spheroid *s = view->projection ? view->projection->proSpheroid : nullptr;
    if (!s) return "<NULL>";
    return takeHeapText(kprj_CharStrToString(&s->sphereName), "<NULL>");
}

// Asks the open layer, so view->layer must be set when this runs. An error is dropped and shows as
// an empty compression type.
static std::string compressionText(const InfoPanelView *view)
{
    Kerr_ErrorReport *local = nullptr;
    char *text = kimg_LayerCompressionTypeQuery(view->layer, &local);
    kerr_DeleteErrorReportEx(&local);
    return takeHeapText(text, "");
}

// The attribute lets the compiler check literal formats against their arguments. It stands on a
// declaration of its own because GCC does not take it in this place on a definition. Formats taken
// from statisticLines are not literals at the call, so they escape that check.
static std::string formatted(const char *format, ...) __attribute__((format(printf, 1, 2)));
// Prints into a buffer that vasprintf allocates to the needed length, so long layer or projection
// texts are not cut. A negative return means the formatting failed, and the result is then an
// empty string.
static std::string formatted(const char *format, ...)
{
    va_list ap;
    va_start(ap, format);
    char *text = nullptr;
    int n = vasprintf(&text, format, ap);
    va_end(ap);
    std::string out = n >= 0 && text ? text : "";
    free(text);
    return out;
}

/* A text inside a PostScript string: backslashes and parentheses escaped. */
static std::string psString(const std::string &text)
{
    std::string out;
    for (char c : text) {
        // In a PostScript string an unmatched parenthesis would end the text early or swallow the
        // code after it. For example "a(1).img" is written as "a\(1\).img", which prints as the
        // original name.
        if (c == '\\' || c == '(' || c == ')') out += '\\';
        out += c;
    }
    return out;
}

/* The statistics the histogram writers get: the view's when it holds both
 * statistics and histogram, else null. */
static const void *histogramStats(const InfoPanelView *view)
{
    // Both parts are required together: with just one of them the writers get null rather than a
    // half-filled set. The pointer refers into the view, so it is good only until the layer state
    // is freed.
    return view->allStats.statistics && view->allStats.histogram ? &view->allStats : nullptr;
}

// Rebuilds the display from the layer now loaded, which matters in a walk over all layers, where
// each has its own histogram. The build may leave no display, hence the test here and the null
// checks in the callers.
static void refreshHistogram(InfoPanelView *view)
{
    buildHistogramDisplay(view);
    if (view->histDisplay) showHistogramDisplay(view, view->histFrameBinTypePart, view->histFrameHistogramPart);
}

/* The six statistics in report order, with their labels per form. */
struct StatisticLine {
    // Each format must hold exactly one conversion for a double, as the value is the sole argument
    // passed with it. The N/A texts are chosen when the value is not a number, and carry no
    // conversion.
    const char *text;      /* text form, with %lf */
    const char *textNa;
    const char *ps;        /* PostScript piece */
    const char *psNa;
    const char *windows;   /* Windows line */
    const char *windowsNa;
};

// The row order has to match the order in which statisticValues fills its array, since the writers
// pair row i with values[i]. Swapping rows in one place alone would print a value under the wrong
// label.
static const StatisticLine statisticLines[6] = {
    {"\t\tMaximum Value : %lf\n", "\t\tMaximum Value : N/A\n", "40 TB (Maximum Value:) show 120 TB (%lf) PR ",
     "40 TB (Maximum Value:) show 120 TB (N/A) PR ", "Maximum Value: %lf", "Maximum Value: N/A"},
    {"\t\tMinimum Value : %lf\n", "\t\tMinimum Value : N/A\n", "40 TB (Minimum Value:) show 120 TB (%lf) PR ",
     "40 TB (Minimum Value:) show 120 TB (N/A) PR ", "Minimum Value: %lf", "Minimum Value: N/A"},
    {"\t\tMean   : %lf\n", "\t\tMean   : N/A\n", "40 TB (Mean:) show 120 TB (%lf) PR ",
     "40 TB (Mean:) show 120 TB (N/A) PR ", "Mean: %lf", "Mean: N/A"},
    {"\t\tMedian : %lf\n", "\t\tMedian : N/A\n", "40 TB (Median:) show 120 TB (%lf) PR ",
     "40 TB (Median:) show 120 TB (N/A) PR ", "Median: %lf", "Median: N/A"},
    {"\t\tMode   : %lf\n", "\t\tMode   : N/A\n", "40 TB (Mode:) show 120 TB (%lf) PR ",
     "40 TB (Mode:) show 120 TB (N/A) PR ", "Mode: %lf", "Mode: N/A"},
    {"\t\tStandard Deviation : %lf\n", "\t\tStandard Deviation : N/A\n",
     "40 TB (Standard Deviation:) show 130 TB (%lf) PR \n", "40 TB (Standard Deviation:) show 130 TB (N/A) PR ",
     "Standard Deviation: %lf", "Standard Deviation: N/A"},
};

// Flattens the statistics into the row order of statisticLines: maximum, minimum, mean, median,
// mode, standard deviation. A loop over six entries then serves all three forms.
static void statisticValues(const Ksta_Statistics *s, double values[6])
{
    values[0] = s->maximum;
    values[1] = s->minimum;
    values[2] = s->mean;
    values[3] = s->median;
    values[4] = s->mode;
    values[5] = s->stddev;
}

/* ------------------------------------------------------- walking the layers */

/* What a form does around each layer of the walk. */
typedef struct ReportForm {
    // The hook runs before ReadLayerInfo during a walk over all layers, so it can rely on
    // currentLayerName but not on view->layer or the layer's data.
    void (*pageStart)(InfoPanelView *view);   /* before the layer is read; may be null */
    void (*sections)(InfoPanelView *view);    /* the layer's sections */
    void (*pageEnd)(InfoPanelView *view);     /* after the sections, or for an unreadable layer; may be null */
} ReportForm;

// Runs the form's hooks for the open layer or for each layer in turn. In the first case the layer
// stays open and nothing is reread. In the second the view itself is used as the workspace: its
// layer, layer name and layer state are replaced on every round, and the selected layer is read
// again at the end.
static void walkLayers(InfoPanelView *view, const ReportForm *form)
{
    Kerr_ErrorReport *local = nullptr;
    if (!view->layer) return;
    if (!view->printAllLayers) {
        if (form->pageStart) form->pageStart(view);
        form->sections(view);
        if (form->pageEnd) form->pageEnd(view);
        return;
    }
    // The walk opens layers itself, so the one in the view is closed first. Its pointer is cleared
    // as well, because the test after ReadLayerInfo takes a non-null layer as a sign that the read
    // succeeded.
    kimg_LayerClose(view->layer, &local);
    kerr_DeleteErrorReportEx(&local);
    view->layer = nullptr;
    freeLayerState(view);
    for (int32_t i = 0; i < layerCount(view); i++) {
        // The name is borrowed from the layerNames list, not copied, so the list must stay
        // unchanged while the walk runs. currentLayer is left alone and still holds the user's
        // selection for the return below.
        view->currentLayerName = view->layerNames->strings[i];
        /* An unreadable layer is left out, never replaced by another. */
        view->previousLayer = -1;
        if (form->pageStart) form->pageStart(view);
        ReadLayerInfo(view, &local);
        // Either sign counts as unreadable: a reported error or no layer. Whatever was partly read
        // is freed, and pageEnd still runs so that a page opened by pageStart is closed before the
        // next layer.
        if (local || !view->layer) {
            printAndDelete(&local, 1);
            freeLayerState(view);
            if (form->pageEnd) form->pageEnd(view);
            continue;
        }
        form->sections(view);
        if (form->pageEnd) form->pageEnd(view);
        // The layer is closed and its state freed within the round, so that no more than one layer
        // is held at a time and the next read starts with an empty view.
        kimg_LayerClose(view->layer, &local);
        kerr_DeleteErrorReportEx(&local);
        view->layer = nullptr;
        freeLayerState(view);
    }
    // Goes back to the selected layer by its index, as the loop has left currentLayerName at the
    // last layer of the list. Without this reread the view would have neither an open layer nor
    // its data after the report.
    view->currentLayerName = layerNameAt(view, view->currentLayer);
    view->previousLayer = -1;
    ReadLayerInfo(view, &local);
    printAndDelete(&local, 1);
}

/* --------------------------------------------------------------- text form */

static void writeTextHeader(InfoPanelView *view)
{
    // Must run before the walk, as the file name and time come from the view's current layer,
    // which the walk replaces.
    Kfio_Stream *out = view->printStream;
    kfio_Fprintf(out, "\n\n\t\t\tTarvex Solvane File Information\n");
    kfio_Fprintf(out, "\t\t\t------------------------------\n\n\n");
    kfio_Fprintf(out, "File Name: %s\n", reportFileName(view).c_str());
    kfio_Fprintf(out, "Last Modified: %s\n", timeText(view->layerTime).c_str());
    // The cast gives %ld the long it expects; a variadic call does not widen a 32-bit integer to
    // long by itself. The same holds for the other casts in the writers.
    kfio_Fprintf(out, "Number of Layers: %ld\n\n", (long)layerCount(view));
}

static void textLayerSection(InfoPanelView *view)
{
    Kfio_Stream *out = view->printStream;
    const Kimg_Layer *l = view->layer;
    kfio_Fprintf(out, "Layer Information:\n\n");
    // The text form prints the layer part whole, with any colon, while the PostScript and Windows
    // forms print what follows the colon.
    kfio_Fprintf(out, "\tName   : %s\n", layerPart(view).c_str());
    kfio_Fprintf(out, "\tWidth  : %ld\n", (long)l->width);
    kfio_Fprintf(out, "\tHeight : %ld\n", (long)l->height);
    kfio_Fprintf(out, "\tType   : %s\n", layerTypeName(l->layerType));
    kfio_Fprintf(out, "\tBlock Width  : %ld\n", (long)l->blockWidth);
    kfio_Fprintf(out, "\tBlock Height : %ld\n", (long)l->blockHeight);
    kfio_Fprintf(out, "\tPixel Depth  :%s\n", pixelTypeName(l->pixelType));
    kfio_Fprintf(out, "\tCompression Type : %s\n", compressionText(view).c_str());
    kfio_Fprintf(out, "\n\n");
}

static void textStatisticsSection(InfoPanelView *view)
{
    Kfio_Stream *out = view->printStream;
    double values[6];
    // The flag and the pointer must both be set, and the section is left out with its title when
    // either is missing. The projection, map and histogram sections follow the same rule.
    if (!view->hasStatistics || !view->statistics) return;
    statisticValues(view->statistics, values);
    kfio_Fprintf(out, "\tStatistics :\n\n");
    kfio_Fprintf(out, "\t\tLast Modified : %s\n", timeText(view->statisticsTime).c_str());
    for (int i = 0; i < 6; i++) {
        // A statistic that was not computed is stored as NaN and gets the N/A text. That text goes
        // through "%s", while the other branch uses the table entry itself as the format.
        if (std::isnan(values[i])) kfio_Fprintf(out, "%s", statisticLines[i].textNa);
        else kfio_Fprintf(out, statisticLines[i].text, values[i]);
    }
    kfio_Fprintf(out, "\n\n");
}

static void textProjectionSection(InfoPanelView *view)
{
    Kfio_Stream *out = view->printStream;
    if (!view->hasProjection || !view->projection) return;
    kfio_Fprintf(out, "\tProjection Information :\n\n");
    kfio_Fprintf(out, "\t\tProjection Zone  : %ld\n", (long)view->projection->proZone);
    kfio_Fprintf(out, "\t\tSpheroid Name   : %s\n", spheroidName(view).c_str());
    kfio_Fprintf(out, "\t\tGeoreferenced to : %s\n", projectionDescription(view).c_str());
    kfio_Fprintf(out, "\n\n");
}

static void textMapSection(InfoPanelView *view)
{
    Kfio_Stream *out = view->printStream;
    const Kprj_MapInfo *m = view->mapInfo;
    if (!view->hasMapInfo || !m) return;
    kfio_Fprintf(out, "\tMap Information :\n\n");
    kfio_Fprintf(out, "\t\tUpper Left center X : %lf\n", m->upperLeftCenter.x);
    kfio_Fprintf(out, "\t\tUpper Left center Y : %lf\n", m->upperLeftCenter.y);
    kfio_Fprintf(out, "\t\tLower Right center X: %lf\n", m->lowerRightCenter.x);
    kfio_Fprintf(out, "\t\tLower Right center Y: %lf\n", m->lowerRightCenter.y);
    kfio_Fprintf(out, "\t\tPixel X size : %lf\n", m->pixelSize.width);
    kfio_Fprintf(out, "\t\tPixel Y size : %lf\n", m->pixelSize.height);
    kfio_Fprintf(out, "\n\n");
}

static void textHistogramSection(InfoPanelView *view)
{
    Kfio_Stream *out = view->printStream;
    Kerr_ErrorReport *local = nullptr;
    if (!view->hasHistogram || !view->histogram) return;
    refreshHistogram(view);
    const HistogramDisplay *d = view->histDisplay;
    // The bars come from the display histogram, whose bins may differ in number from
    // display->binCount. Both the display and its histogram can be null after the refresh, and the
    // section is then skipped.
    const Khst_Histogram *h = d ? d->displayHistogram : nullptr;
    if (!h || d->binCount <= 0) return;
    // The smaller of the two bin counts bounds both loops, so that counts is not read past its
    // end.
    int32_t n = d->binCount < h->binCount ? d->binCount : h->binCount;
    // Counts are read as unsigned 32-bit values, so one above 2147483647 is compared as a large
    // count and not as a negative one.
    uint32_t largest = 0;
    for (int32_t i = 0; i < n; i++)
        if ((uint32_t)h->counts[i] > largest) largest = (uint32_t)h->counts[i];
    // The largest count is the divisor of the star scale below, so a histogram without any points
    // leaves before its title is written.
    if (largest == 0) return;
    /* Pixel counts and star counts in double: w x h and c x 45 overflow 32 bits. */
    double pixels = (double)view->layer->width * (double)view->layer->height;
    kfio_Fprintf(out, "\tHistogram :\n\n");
    kfio_Fprintf(out, "\t\tBin Function :     %s\n", binFunctionName(d->binFunctionType));
    kfio_Fprintf(out, "\t\tMin          : %10.2lf\n", d->minLimit);
    kfio_Fprintf(out, "\t\tMax          : %10.2lf\n\n", d->maxLimit);
    kfio_Fprintf(out, "\tValue\tPoints\tPercent\n");
    kfio_Fprintf(out, "\t-----\t------\t-------\n");
    for (int32_t i = 0; i < n; i++) {
        uint32_t c = (uint32_t)h->counts[i];
        // The bin number is turned into a data value through the layer's own histogram, not the
        // display copy. An error is dropped for each bin, which keeps one failed conversion from
        // carrying over into the next call.
        double value = krga_BinToData(view->histogram, i, &local);
        kerr_DeleteErrorReportEx(&local);
        kfio_Fprintf(out, "\t%-6.3g", value);
        kfio_Fprintf(out, "\t%-ld", (long)c);
        // The share is taken of all pixels of the layer, not of the counted points. In a layer of
        // 100 by 50 pixels a count of 250 prints 5.000%; with no pixels the result is set to 0 to
        // avoid a division by zero.
        kfio_Fprintf(out, "\t%-7.3f%% ", pixels > 0 ? (double)c * 100.0 / pixels : 0.0);
        // The fullest bin gets 45 stars and the rest are scaled and cut to whole stars. With a
        // largest count of 1000, a count of 500 gives 22.5 and prints 22 stars. As c never exceeds
        // `largest`, the length stays between 0 and 45.
        long stars = (long)((double)c * 45.0 / (double)largest);
        std::string bar((size_t)stars, '*');
        kfio_Fprintf(out, "%s", bar.c_str());
        kfio_Fprintf(out, "\n");
    }
    kfio_Fprintf(out, "\n\n");
    // The factor is 1/45, the inverse of the star scale above, so both must change together. A
    // largest count of 1000 gives 22.2, printed as 22 counts per star.
    kfio_Fprintf(out, "\tNote: A '*' represents %ld counts.\n\n\n", (long)((double)largest * 0.022222222222222223));
}

// The layer section is always written; the others need their print option here and their data in
// the section itself. An option that is on for a layer without that data adds nothing.
static void textSections(InfoPanelView *view)
{
    textLayerSection(view);
    if (view->printStats) textStatisticsSection(view);
    if (view->printProjection) textProjectionSection(view);
    if (view->printMap) textMapSection(view);
    if (view->printHistogram) textHistogramSection(view);
}

static void writeTextReport(InfoPanelView *view)
{
    // The text form has no pages, so both page hooks are null and the layers follow each other in
    // one stream. An unreadable layer leaves no trace in the text.
    static const ReportForm form = {nullptr, textSections, nullptr};
    walkLayers(view, &form);
}

/* --------------------------------------------------------- PostScript form */

static void writePostScriptHeader(InfoPanelView *view)
{
    Kfio_Stream *out = view->printStream;
    std::string file = psString(reportFileName(view));
    std::string time = psString(timeText(view->layerTime));
    // The host's prolog has to come first: the procedures below use `ury`, which none of the lines
    // written here define.
    koml_PSWritePostScriptHeader(out);
    koml_PSPrepareAPage(out);
    kfio_Fprintf(out, "/FS {findfont exch scalefont } bind def \n");
    kfio_Fprintf(out, "/SF {Fonts exch get setfont  } bind def \n");
    // vpos and hpos hold the writing position for all later text. Sections never place a line by
    // its absolute height; they rely on NL to move vpos.
    kfio_Fprintf(out, "/vpos 690 def /hpos 72 def /str 10 string def \n");
    kfio_Fprintf(out, "/pagecnt 1 def\n");
    kfio_Fprintf(out, "/PNUM { 300 40 moveto 4 SF (Page ) ");
    kfio_Fprintf(out, "show pagecnt str cvs show 2 SF } bind def ");
    kfio_Fprintf(out, "/toppg ury 72 sub def \n");
    // NL moves down 15 units and, once vpos is 70 or less, prints the page number and starts a new
    // page. From 690 the 41st call reaches 75 and stays on the page; the 42nd reaches 60 and
    // breaks it.
    kfio_Fprintf(out, "/NL {/vpos vpos 15 sub def vpos 70 le {PNUM NP} ");
    kfio_Fprintf(out, "if /hpos 72 def hpos vpos moveto } bind def ");
    // PR shows a string and ends the line, and TB moves to an indent from hpos on the current
    // line. With hpos at 72, "40 TB" starts at x = 112, so a label and its value can share a line
    // through two TB calls.
    kfio_Fprintf(out, "/PR {show NL} bind def /TB {hpos add vpos ");
    kfio_Fprintf(out, "moveto } bind def \n");
    // NP finishes the current page: it draws PageHeader at the top of that page, emits it, puts
    // vpos back to toppg and counts the page up. PageHeader must therefore be defined before the
    // first break, which psSections does ahead of its sections.
    kfio_Fprintf(out, "/NP {4 SF 72 toppg 36 add moveto PageHeader show ");
    kfio_Fprintf(out, "2 SF gsave showpage grestore /vpos toppg def ");
    kfio_Fprintf(out, "hpos vpos moveto\n");
    kfio_Fprintf(out, "/pagecnt pagecnt 1 add def}bind def \n");
    kfio_Fprintf(out, "/SQF {gsave newpath moveto 1 index 0 rlineto 0 ");
    kfio_Fprintf(out, "exch rlineto neg 0 rlineto closepath setgray ");
    kfio_Fprintf(out, "fill grestore } bind def\n");
    kfio_Fprintf(out, "/L {lineto stroke}bind def\n");
    kfio_Fprintf(out, "/SQNF {gsave newpath moveto 1 index 0 rlineto 0 ");
    kfio_Fprintf(out, "exch rlineto neg 0 rlineto closepath setgray ");
    kfio_Fprintf(out, "stroke grestore } bind def \n");
    // Four percent signs in the format leave two in the output, the start of a PostScript
    // structuring comment.
    kfio_Fprintf(out, "%%%%EndProcSet: Utility procs\n");
    kfio_Fprintf(out, "%%%%EndProlog\n");
    kfio_Fprintf(out, "%%%%BeginSetup\n");
    // The position in this array is the number given to SF: 0 is the 14 point title, 1 the 12
    // point bold headings, 2 the 10 point body, 3 the 10 point bold and 4 the 8 point page number
    // and header. Inserting a font in front would shift every SF call.
    kfio_Fprintf(out, "/Fonts [ 14 /Times-Bold FS 12 /Times-Bold FS \t10 /Times-Roman FS 10 /Times-Bold FS 8 "
                      "/Times-Roman FS ] def\n");
    kfio_Fprintf(out, "%%%%EndSetup\n\n");
    kfio_Fprintf(out, "%%%%BeginObject: Text block\n");
    kfio_Fprintf(out, "220 ury 72 sub moveto\n");
    kfio_Fprintf(out, "0 SF (TARVEX Solvane File Information) PR 72 vpos ");
    kfio_Fprintf(out, "moveto NL \n");
    kfio_Fprintf(out, "1 SF (File Information:) PR ");
    kfio_Fprintf(out, "2 SF 20 TB (File Name:  %s) PR ", file.c_str());
    kfio_Fprintf(out, "20 TB (Last Modified:  %s) PR ", time.c_str());
    kfio_Fprintf(out, "20 TB (Number of Layers:  %ld) PR ", (long)layerCount(view));
    kfio_Fprintf(out, "NL \n");
}

// Texts that come from the file or the host go through psString before they are placed between
// parentheses; plain numbers need no escaping. The closing NL leaves an empty line before the next
// section.
static void psLayerSection(InfoPanelView *view)
{
    Kfio_Stream *out = view->printStream;
    const Kimg_Layer *l = view->layer;
    kfio_Fprintf(out, "1 SF (Layer Information:) PR ");
    kfio_Fprintf(out, "2 SF 20 TB (Name: %s ) PR \n", psString(layerPartAfterColon(view)).c_str());
    kfio_Fprintf(out, "20 TB (Width: %ld ) PR ", (long)l->width);
    kfio_Fprintf(out, "20 TB (Height: %ld ) PR \n", (long)l->height);
    kfio_Fprintf(out, "20 TB (Type: %s ) PR ", psString(layerTypeName(l->layerType)).c_str());
    kfio_Fprintf(out, "20 TB (Block Width: %ld ) PR ", (long)l->blockWidth);
    kfio_Fprintf(out, "20 TB (Block Height: %ld ) PR \n", (long)l->blockHeight);
    kfio_Fprintf(out, "20 TB (Pixel Depth: %s ) PR ", psString(pixelTypeName(l->pixelType)).c_str());
    kfio_Fprintf(out, "20 TB (Compression Type:  %s) PR ", psString(compressionText(view)).c_str());
    kfio_Fprintf(out, "NL \n");
}

static void psStatisticsSection(InfoPanelView *view)
{
    Kfio_Stream *out = view->printStream;
    double values[6];
    if (!view->hasStatistics || !view->statistics) return;
    statisticValues(view->statistics, values);
    // Headings switch to font 1 and the first line after them back to font 2. The font stays set
    // in the PostScript state, so leaving out the second switch would print the rest in bold.
    kfio_Fprintf(out, "1 SF 20 TB (Statistics: ) PR ");
    kfio_Fprintf(out, "2 SF 40 TB (Last Modified: %s ) PR ", psString(timeText(view->statisticsTime)).c_str());
    for (int i = 0; i < 6; i++) {
        if (std::isnan(values[i])) kfio_Fprintf(out, "%s", statisticLines[i].psNa);
        else kfio_Fprintf(out, statisticLines[i].ps, values[i]);
    }
    kfio_Fprintf(out, "NL \n");
}

static void psProjectionSection(InfoPanelView *view)
{
    Kfio_Stream *out = view->printStream;
    if (!view->hasProjection || !view->projection) return;
    kfio_Fprintf(out, "1 SF 20 TB (Projection Information:) PR ");
    kfio_Fprintf(out, "2 SF 40 TB (Projection Zone:) show 120 TB (%ld) PR ", (long)view->projection->proZone);
    kfio_Fprintf(out, "40 TB (Spheroid Name:) show 120 TB (%s) PR ", psString(spheroidName(view)).c_str());
    kfio_Fprintf(out, "40 TB (Georeferenced to:) show 120 TB (%s) PR ", psString(projectionDescription(view)).c_str());
    kfio_Fprintf(out, "NL \n");
}

static void psMapSection(InfoPanelView *view)
{
    Kfio_Stream *out = view->printStream;
    const Kprj_MapInfo *m = view->mapInfo;
    if (!view->hasMapInfo || !m) return;
    kfio_Fprintf(out, "1 SF 20 TB (Map Information:) PR ");
    kfio_Fprintf(out, "2 SF 40 TB (Upper Left center X:) show 140 TB (%lf) PR ", m->upperLeftCenter.x);
    kfio_Fprintf(out, "40 TB (Upper Left center Y:) show 140 TB (%lf) PR ", m->upperLeftCenter.y);
    kfio_Fprintf(out, "40 TB (Lower Right center X:) show 140 TB (%lf) PR ", m->lowerRightCenter.x);
    kfio_Fprintf(out, "40 TB (Lower Right center Y:) show 140 TB (%lf) PR ", m->lowerRightCenter.y);
    kfio_Fprintf(out, "40 TB (Pixel X size:) show 100 TB (%lf) PR ", m->pixelSize.width);
    kfio_Fprintf(out, "40 TB (Pixel Y size:) show 100 TB (%lf) PR ", m->pixelSize.height);
    kfio_Fprintf(out, "NL \n");
}

static void psHistogramSection(InfoPanelView *view)
{
    Kerr_ErrorReport *local = nullptr;
    static const double rect[4] = {0.0, 0.0, 0.0, 0.0};
    if (!view->hasHistogram || !view->histogram) return;
    // The refresh comes before the call because the arguments read view->histDisplay, which it
    // rebuilds. When no display results, a null histogram is passed on, while the bin function is
    // taken from the layer's own histogram.
    refreshHistogram(view);
    koml_WriteHistogramToFile(view->printStream, view->histDisplay ? view->histDisplay->displayHistogram : nullptr,
                              histogramStats(view), view->histogram->binFunctionType, rect, layerPart(view).c_str(),
                              &local);
    printAndDelete(&local, 1);
}

// Writes nothing, which walkLayers treats like a null hook. As pageEnd is null too, an unreadable
// layer adds no page to the document.
static void psPageStart(InfoPanelView *view) {}

static void psSections(InfoPanelView *view)
{
    // Defined ahead of the sections because any PR in them may break the page, and NP then draws
    // this name on the page it finishes. Each layer replaces the definition of the one before.
    kfio_Fprintf(view->printStream, "/PageHeader (%s) def\n", psString(layerPartAfterColon(view)).c_str());
    psLayerSection(view);
    if (view->printStats) psStatisticsSection(view);
    if (view->printProjection) psProjectionSection(view);
    if (view->printMap) psMapSection(view);
    if (view->printHistogram) psHistogramSection(view);
    // Ends the layer's last page with its number, so the next layer starts on a new page. PNUM has
    // to precede NP, which emits the page and raises the count.
    kfio_Fprintf(view->printStream, " PNUM NP\n");
}

static void writePostScriptReport(InfoPanelView *view)
{
    static const ReportForm form = {psPageStart, psSections, nullptr};
    walkLayers(view, &form);
    // Written once after the walk, also when the walk wrote no layer, since it closes the document
    // and not a page.
    kfio_Fprintf(view->printStream, "%%%%Trailer\n");
}

/* ------------------------------------------------------------ Windows form */

/* The y position of the Windows form while a print runs. */
static int32_t windowsY = 0;

// Moves down by `step` first and draws then, so the step is the gap above the line and 0 draws at
// the present height. It needs view->winPrintInfo, which exists only between the start and the end
// of printWindowsReport.
static void drawLine(InfoPanelView *view, int32_t step, double x, int32_t size, int32_t weight,
                     const std::string &text)
{
    static const int32_t style[8] = {0};
    windowsY += step;
    koml_WinPrintDrawText((Koml_WinPrintInfo *)view->winPrintInfo, text.c_str(), x, (double)windowsY, "Times", size,
                          weight, style, 0.0);
}

// The section takes 25 + 8 x 15 = 145 units. On the first page it follows the file heading, which
// ends at 95, so it runs from 120 to 240; on later pages it starts from 0 and ends at 145.
static void windowsLayerSection(InfoPanelView *view)
{
    const Kimg_Layer *l = view->layer;
    drawLine(view, 25, 20, 14, 700, "Layer Information:");
    drawLine(view, 15, 40, 12, 400, "Name: " + layerPartAfterColon(view));
    drawLine(view, 15, 40, 12, 400, formatted("Width: %ld", (long)l->width));
    drawLine(view, 15, 40, 12, 400, formatted("Height: %ld", (long)l->height));
    drawLine(view, 15, 40, 12, 400, formatted("Type: %s", layerTypeName(l->layerType)));
    drawLine(view, 15, 40, 12, 400, formatted("Block Width: %ld", (long)l->blockWidth));
    drawLine(view, 15, 40, 12, 400, formatted("Block Height: %ld", (long)l->blockHeight));
    drawLine(view, 15, 40, 12, 400, formatted("Pixel Depth: %s", pixelTypeName(l->pixelType)));
    drawLine(view, 15, 40, 12, 400, "Compression Type: " + compressionText(view));
}

static void windowsSections(InfoPanelView *view)
{
    windowsLayerSection(view);
    // The sections are drawn inline here, so the print option, the flag and the pointer are tested
    // together. A skipped section does not move windowsY, and the next one closes up.
    if (view->printStats && view->hasStatistics && view->statistics) {
        double values[6];
        statisticValues(view->statistics, values);
        drawLine(view, 25, 40, 14, 700, "Statistics:");
        drawLine(view, 15, 60, 12, 400, "Last Modified: " + timeText(view->statisticsTime));
        for (int i = 0; i < 6; i++)
            drawLine(view, 15, 60, 12, 400,
                     std::isnan(values[i]) ? std::string(statisticLines[i].windowsNa)
                                           : formatted(statisticLines[i].windows, values[i]));
    }
    if (view->printProjection && view->hasProjection && view->projection) {
        drawLine(view, 25, 40, 14, 700, "Projection Information:");
        drawLine(view, 15, 60, 12, 400, formatted("Projection Zone: %ld", (long)view->projection->proZone));
        drawLine(view, 15, 60, 12, 400, "Spheroid Name: " + spheroidName(view));
        drawLine(view, 15, 60, 12, 400, "Georeferenced to: " + projectionDescription(view));
    }
    if (view->printMap && view->hasMapInfo && view->mapInfo) {
        const Kprj_MapInfo *m = view->mapInfo;
        drawLine(view, 25, 40, 14, 700, "Map Information:");
        drawLine(view, 15, 60, 12, 400, formatted("Upper Left center X: %lf", m->upperLeftCenter.x));
        drawLine(view, 15, 60, 12, 400, formatted("Upper Left center Y: %lf", m->upperLeftCenter.y));
        drawLine(view, 15, 60, 12, 400, formatted("Lower Right center X: %lf", m->lowerRightCenter.x));
        drawLine(view, 15, 60, 12, 400, formatted("Lower Right center Y: %lf", m->lowerRightCenter.y));
        drawLine(view, 15, 60, 12, 400, formatted("Pixel X size: %lf", m->pixelSize.width));
        drawLine(view, 15, 60, 12, 400, formatted("Pixel Y size: %lf", m->pixelSize.height));
    }
    if (view->printHistogram && view->hasHistogram && view->histogram) {
        Kerr_ErrorReport *local = nullptr;
        static const double rect[4] = {0.0, 0.0, 0.0, 0.0};
        const Koml_WinPrintInfo *info = (const Koml_WinPrintInfo *)view->winPrintInfo;
        refreshHistogram(view);
        // drawLine passes report units, but this call gets a position already converted with the
        // print's scale and offset. With windowsY at 240, a scale of 2 and an offset of 100 the
        // histogram starts at (240 + 25) x 2 + 100 = 630. windowsY is not moved afterwards, so the
        // histogram has to remain the last section.
        int32_t deviceY = (int32_t)((windowsY + 25) * info->scale + info->offset);
        koml_HistogramWinPrint(info->device, deviceY, view->histDisplay ? view->histDisplay->displayHistogram : nullptr,
                               histogramStats(view), view->histogram->binFunctionType, rect,
                               layerPart(view).c_str(), &local);
        printAndDelete(&local, 1);
    }
}

static void windowsPageStart(InfoPanelView *view)
{
    koml_WinPrintStartPage((Koml_WinPrintInfo *)view->winPrintInfo);
}

static void windowsPageEnd(InfoPanelView *view)
{
    // Puts the next layer at the top of its page. The reset is done here and not in
    // windowsPageStart, so that the first layer continues below the file heading drawn before the
    // walk.
    windowsY = 0;
    koml_WinPrintEndPage((Koml_WinPrintInfo *)view->winPrintInfo);
}

// Asks for a printer, opens a document on it, draws the file heading and lets walkLayers draw the
// layers. view->winPrintInfo is owned by the view while this runs, and each way out after its
// creation frees it and sets it to null.
static void printWindowsReport(InfoPanelView *view)
{
    Kerr_ErrorReport *local = nullptr;
    char *printer = nullptr;
    static const ReportForm form = {windowsPageStart, windowsSections, windowsPageEnd};
    if (koml_LpPrintDialog() == 1) return;
    koml_LpGetItems(&local, 7, &printer, 0);
    kerr_DeleteErrorReportEx(&local);
    // Without a printer name nothing has been started yet, so there is nothing to undo. The name
    // itself is a heap text that is freed as soon as the print info has been made from it.
    if (!printer) return;
    // Frees the info a former print may have left in the view before the pointer is overwritten.
    kmsc_HeapFree(view->winPrintInfo);
    view->winPrintInfo = koml_WinPrintInfoGet(printer, 500, 0, 0);
    kmsc_HeapFree(printer);
    if (!view->winPrintInfo) return;
    if (koml_WinPrintStartDoc((Koml_WinPrintInfo *)view->winPrintInfo, "InfoPanel - TARVEX SOLVANE") != 0) {
        /* no document to draw on: the start's failure (shown by the host)
         * is the print's, nothing later stands in for it */
        kmsc_HeapFree(view->winPrintInfo);
        view->winPrintInfo = nullptr;
        return;
    }
    windowsY = 0;
    // Building the lines allocates strings and can throw while the document is open. The handler
    // restores the print state and rethrows, which leaves the message to the command's own
    // handler.
    try {
        drawLine(view, 0, 140, 16, 700, "TARVEX Solvane File Information");
        drawLine(view, 50, 20, 14, 700, "File Information:");
        drawLine(view, 15, 40, 12, 400, "File Name: " + reportFileName(view));
        drawLine(view, 15, 40, 12, 400, "Last Modified: " + timeText(view->layerTime));
        drawLine(view, 15, 40, 12, 400, formatted("Number of Layers: %ld", (long)layerCount(view)));
        walkLayers(view, &form);
    } catch (...) {
        /* no room to go on: the document is ended (its page first, when
         * one is open) so that the printer takes the next one */
        koml_WinPrintEndPage((Koml_WinPrintInfo *)view->winPrintInfo);
        koml_WinPrintEndDoc((Koml_WinPrintInfo *)view->winPrintInfo);
        kmsc_HeapFree(view->winPrintInfo);
        view->winPrintInfo = nullptr;
        windowsY = 0;
        throw;
    }
    koml_WinPrintEndDoc((Koml_WinPrintInfo *)view->winPrintInfo);
    kmsc_HeapFree(view->winPrintInfo);
    view->winPrintInfo = nullptr;
    windowsY = 0;
}

/* ---------------------------------------------------------------- commands */

extern "C" Kstr_StringList *ivPrintOptionGet(void *caller, void *clientData, int32_t argc, char **argv,
                                             Kerr_ErrorReport **err)
{
    try {
    KERR_CLEAR(err);
    InfoPanelView *view = liveView(clientData);
    // The answer for an unknown key, a missing key or a view that is no longer live. The result is
    // a list with one entry in each of these cases too.
    const char *answer = "Invalid";
    const char *key = argc >= 1 && argv ? argv[0] : nullptr;
    if (view && key) {
        // Type 0 is text and 2 is Windows; any other number reads as PostScript, in line with how
        // ivPrint picks its writer.
        if (kstr_Eqic(key, "printtype"))
            answer = view->printType == 0 ? "Text" : view->printType == 2 ? "Windows" : "PostScript";
        else if (kstr_Eqic(key, "printchoices")) answer = view->printAllLayers ? "All" : "Current";
        else if (kstr_Eqic(key, "dostats")) answer = view->printStats ? "1" : "0";
        else if (kstr_Eqic(key, "doprojection")) answer = view->printProjection ? "1" : "0";
        else if (kstr_Eqic(key, "domap")) answer = view->printMap ? "1" : "0";
        else if (kstr_Eqic(key, "dohist")) answer = view->printHistogram ? "1" : "0";
    }
    return kstr_StringToStringList(1, &answer, err);
    } MEMORY_FAILURE_CATCH(err, "Out of memory")
    return nullptr;
}

// Null and any text other than "1" mean off, so "yes" or "true" do not switch an option on.
static int32_t isOne(const char *text) { return text && kstr_Eqic(text, "1"); }

extern "C" Kstr_StringList *ivPrintOptionsPut(void *caller, void *clientData, int32_t argc, char **argv,
                                              Kerr_ErrorReport **err)
{
    try {
    KERR_CLEAR(err);
    InfoPanelView *view = liveView(clientData);
    // Fewer than six arguments change nothing, so the options are never set in part. Arguments
    // after the sixth are ignored.
    if (argc < 6 || !argv || !view) return nullptr;
    infoPanelClass->currentView = view;
    // The order is type, layer choice, statistics, projection, map, histogram. For example Text,
    // All, 1, 0, 0, 1 gives type 0 for all layers with statistics and histogram. A null or unknown
    // type falls back to PostScript, and any layer choice but All to the current layer.
    view->printType = argv[0] && kstr_Eqic(argv[0], "Text") ? 0 : argv[0] && kstr_Eqic(argv[0], "Windows") ? 2 : 1;
    view->printAllLayers = argv[1] && kstr_Eqic(argv[1], "All") ? 1 : 0;
    view->printStats = isOne(argv[2]);
    view->printProjection = isOne(argv[3]);
    view->printMap = isOne(argv[4]);
    view->printHistogram = isOne(argv[5]);
    return nullptr;
    } MEMORY_FAILURE_CATCH(err, "Out of memory")
    return nullptr;
}

extern "C" Kstr_StringList *ivPrint(void *caller, void *clientData, int32_t argc, char **argv, Kerr_ErrorReport **err)
{
    try {
    KERR_CLEAR(err);
    Kerr_ErrorReport *local = nullptr, *report = nullptr;
    InfoPanelView *view = liveView(clientData);
    if (!view || !view->layer) return nullptr;
    // The Windows form draws straight to the printer and needs neither the temporary file nor
    // printStream.
    if (view->printType == 2) {
        printWindowsReport(view);
        return nullptr;
    }
    // The name of the former print is kept in the view until this point and is released before a
    // new one is made.
    kmsc_HeapFree(view->printFileName);
    view->printFileName = kfio_TempNameInTmpdir("infopa", &local);
    kerr_DeleteErrorReportEx(&local);
    view->printStream = view->printFileName ? kfio_Open(view->printFileName, "w+", &local) : nullptr;
    kerr_DeleteErrorReportEx(&local);
    if (!view->printStream) {
        INFOPANEL_RAISE_AT("ivPrintCB", 1, &report, 2, nullptr,
                           "INFOPANEL: Error creating temp file(%s) for printing!\n",
                           view->printFileName ? view->printFileName : "");
        printAndDelete(&report, 1);
        return nullptr;
    }
    // The header is written first because the walk changes the view's layer name and time. Types
    // other than 0 are written as PostScript, as 2 has already returned.
    if (view->printType == 0) {
        writeTextHeader(view);
        writeTextReport(view);
    } else {
        writePostScriptHeader(view);
        writePostScriptReport(view);
    }
    // The file must be closed before it goes to the spooler, so that buffered output has reached
    // it. printStream is cleared at once, since the stream is gone whether or not the close
    // succeeded.
    kfio_Close(view->printStream, &local);
    view->printStream = nullptr;
    // A failed close may mean that the last output was not written, so the file is reported and
    // not sent to the printer.
    if (local) {
        kerr_DeleteErrorReportEx(&local);
        INFOPANEL_RAISE_AT("ivPrintCB", 2, &report, 2, nullptr, "INFOPANEL: Error closing temp file(%s) for printing!\n",
                           view->printFileName);
        printAndDelete(&report, 1);
        return nullptr;
    }
    koml_LpPrint(view->printFileName, 1, &local);
    kerr_DeleteErrorReportEx(&local);
    return nullptr;
    } MEMORY_FAILURE_CATCH(err, "Out of memory")
    return nullptr;
}

// Writes the text form to the file named by the only argument, whatever printType says; the layer
// choice and the section options still apply. Failures are gathered in `report` and handed out at
// a single exit.
extern "C" Kstr_StringList *ivPrintToFile(void *caller, void *clientData, int32_t argc, char **argv,
                                          Kerr_ErrorReport **err)
{
    try {
    KERR_CLEAR(err);
    Kerr_ErrorReport *local = nullptr, *report = nullptr;
    InfoPanelView *view = liveView(clientData);
    if (!view) return nullptr;
    if (argc != 1 || !argv || !argv[0]) {
        KERR_RAISE_AS("ivPrintToFileCB", &report, 2, nullptr, "Invalid arguements");
        goto done;
    }
    if (!view->layer) goto done;
    kmsc_HeapFree(view->printFileName);
    // The view keeps its own copy because it frees printFileName itself, while argv belongs to the
    // caller.
    view->printFileName = kstr_Duplicate(argv[0]);
    view->printStream = kfio_Open(argv[0], "w+", &local);
    if (local || !view->printStream) {
        KERR_RAISE_AS("ivPrintToFileCB", &report, 2, local, "INFOPANEL: Error creating output file(%s) for printing!\n",
                      argv[0]);
        kfio_Close(view->printStream, nullptr);
        view->printStream = nullptr;
        goto done;
    }
    writeTextHeader(view);
    writeTextReport(view);
    // Flushing on its own brings out write errors such as a full disk. If it fails, the stream is
    // still closed, but without an error slot, so that the first error is the one reported.
    kfio_Flush(view->printStream, &local);
    if (!local) kfio_Close(view->printStream, &local);
    else kfio_Close(view->printStream, nullptr);
    view->printStream = nullptr;
    if (local)
        KERR_RAISE_AS("ivPrintToFileCB", &report, 2, local, "INFOPANEL: Error closing print output file(%s)!\n",
                      argv[0]);
done:
    // Early exits come through here as well, so the name is released on each of them, including
    // one still held from an earlier ivPrint.
    kmsc_HeapFree(view->printFileName);
    view->printFileName = nullptr;
    if (report) {
        // The report passes to the caller when there is a place for it, and the caller then owns
        // it. Otherwise it is shown and deleted here.
        if (err) {
            *err = report;
        } else {
            printAndDelete(&report, 0);
        }
    }
    return nullptr;
    } MEMORY_FAILURE_CATCH(err, "Out of memory")
    return nullptr;
}

extern "C" int32_t histPrintCB(Koml_Part *part, void *clientData)
{
    try {
    Kerr_ErrorReport *local = nullptr;
    InfoPanelView *view = liveView(clientData);
    if (!view) return 0;
    // Prints just the histogram of the current layer on Windows by setting the same fields as
    // ivPrintOptionsPut and calling ivPrint. The fields are not set back, so ivPrintOptionGet
    // answers with these values until new options are put.
    view->printType = 2;
    view->printStats = 0;
    view->printProjection = 0;
    view->printMap = 0;
    view->printHistogram = 1;
    view->printAllLayers = 0;
    // The view is passed as client data, and ivPrint checks it again with liveView. No arguments
    // are needed, as ivPrint reads its choices from the view.
    ivPrint(nullptr, view, 0, nullptr, &local);
    printAndDelete(&local, 1);
    return 0;
    } MEMORY_FAILURE_SHOW("Out of memory")
    return 0;
}
