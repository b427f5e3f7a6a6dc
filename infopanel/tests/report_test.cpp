/*
 * The information report: print options, the text form written to a named
 * file (compared with a report built here from the file's own statistics,
 * map info and times), all layers, the histogram section's percentages and
 * stars, the PostScript form (pieces, balanced strings, rendered by
 * Ghostscript when it is installed) and the Windows form from the print
 * record, also when the printer finds no room to start the document.
 */
#include "infopanel/tests/support/panelfixture.h"
#include "infopanel/infopanel_testctl.h"
#include "infopanel/internal.h"
#include "host/hostcore/kerr_testctl.h"
#include "host/hostcore/kmsc.h"
#include "host/hostcore/kpmg_testctl.h"
#include "host/hostcore/ksmg_testctl.h"
#include "host/hostcore/ktim.h"
#include "host/scriptui/koml_dialog_testctl.h"
#include "host/scriptui/koml_print_testctl.h"
#include "host/scriptui/koml_testctl.h"
#include "host/hostcore/tests/support/failing_new.h"

#include <gtest/gtest.h>
#include <sys/stat.h>
#include <cmath>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <fstream>
#include <sstream>
#include <string>
#include <vector>

namespace {

// Prints one open view in its three forms and checks each in its own way: the text file against a
// report rebuilt here from what the view holds, the PostScript against expected pieces and a
// golden file, and the Windows form against the record of drawn pages and lines. The print options
// are kept in the view, so a test puts them first and the print command then reads them. The
// expected texts read the same view, so they fit only while it holds the layer being compared. The
// last tests make a layer unreadable, take away the temporary folder or let allocations fail, and
// check what is still printed or reported.
std::string readFile(const std::string &path) { return panelReadFile(path); }

// Rounds the stamp to whole seconds and cuts the converted text at its line end. Without a line
// end find gives npos and the whole text is kept. The converted text is on the heap and is freed
// once copied.
std::string timeText(double stamp)
{
    char *text = ktim_TimeConvert((int32_t)std::round(stamp), nullptr);
    std::string out = text ? text : "";
    kmsc_HeapFree(text);
    return out.substr(0, out.find('\n'));
}

// Takes a format with exactly one floating-point value. The result is cut at 127 characters, so a
// very large value printed with %lf would not be whole.
std::string format(const char *f, double v)
{
    char buffer[128];
    snprintf(buffer, sizeof buffer, f, v);
    return buffer;
}

class Report : public ::testing::Test {
protected:
    void SetUp() override
    {
        panelQuietStart();
        ktc_PrintClear();
        layers = panelThreeLayers();
        // The blank and the parentheses are there on purpose: parentheses are string marks in
        // PostScript and have to be escaped in that report.
        file = panelTempPath("report (1).img");
        map = panelMapInfo(26, 3);
        panelWriteFile(file, layers, &map, {0, 1});
        panelInit(panelScriptPath(), 0);
        view = panelOpenView(file);
        // A fatal failure in SetUp keeps the test body from running, so the tests can use the view
        // without checking it again.
        ASSERT_NE(view, nullptr);
    }
    void TearDown() override { ktc_InfoPanelReset(); }
    // Puts the six options by position: print type, current or all layers, statistics, projection,
    // map information, histogram. They stay in the view until they are put again.
    void options(std::vector<const char *> args)
    {
        Kerr_ErrorReport *err = nullptr;
        ivPrintOptionsPut(nullptr, view, (int32_t)args.size(), (char **)args.data(), &err);
        EXPECT_EQ(err, nullptr);
    }
    std::string option(const char *key)
    {
        Kerr_ErrorReport *err = nullptr;
        // A null key is passed as an argument count of 0, which asks for an option without naming
        // one.
        const char *args[] = {key};
        Kstr_StringList *answer = ivPrintOptionGet(nullptr, view, key ? 1 : 0, (char **)args, &err);
        std::string out = answer && answer->count ? answer->strings[0] : "";
        kstr_StringListDelete(answer);
        return out;
    }
    std::string printToFile()
    {
        std::string out = panelTempPath("report.txt");
        // Every call writes to the same path, so the old file goes first; otherwise a print that
        // wrote nothing could pass with the text of the one before.
        remove(out.c_str());
        Kerr_ErrorReport *err = nullptr;
        const char *args[] = {out.c_str()};
        ivPrintToFile(nullptr, view, 1, (char **)args, &err);
        EXPECT_EQ(err, nullptr) << panelReportText(err);
        return readFile(out);
    }
    /* The layer section and statistics of what the view holds now. */
    std::string expectedLayer(const char *name, const Ktc_ImageLayer &l, const char *type, const char *depth)
    {
        // Name, sizes and types come from the layer the test describes, but the block sizes come
        // from the open view. The view must therefore have this layer current when the text is
        // built.
        std::string s = "Layer Information:\n\n";
        s += std::string("\tName   : :") + name + "\n";
        s += "\tWidth  : " + std::to_string(l.width) + "\n\tHeight : " + std::to_string(l.height) + "\n";
        s += std::string("\tType   : ") + type + "\n";
        s += "\tBlock Width  : " + std::to_string(view->layer->blockWidth) + "\n";
        s += "\tBlock Height : " + std::to_string(view->layer->blockHeight) + "\n";
        s += std::string("\tPixel Depth  :") + depth + "\n\tCompression Type : None\n\n\n";
        return s;
    }
    std::string expectedStatistics()
    {
        // Read at the moment of the call, so a test that changes the statistics has to build its
        // expected text afterwards.
        const Ksta_Statistics *st = view->statistics;
        std::string s = "\tStatistics :\n\n\t\tLast Modified : " + timeText(view->statisticsTime) + "\n";
        s += format("\t\tMaximum Value : %lf\n", st->maximum) + format("\t\tMinimum Value : %lf\n", st->minimum);
        s += format("\t\tMean   : %lf\n", st->mean) + format("\t\tMedian : %lf\n", st->median);
        s += format("\t\tMode   : %lf\n", st->mode) + format("\t\tStandard Deviation : %lf\n", st->stddev);
        return s + "\n\n";
    }
    std::string expectedHeader()
    {
        // The layer count is fixed at 3 and shownName ends in the name of the first layer, so this
        // header fits only the file as SetUp writes it, with that layer current.
        return "\n\n\t\t\tTarvex Solvane File Information\n\t\t\t------------------------------\n\n\nFile Name: " +
               shownName() + "\nLast Modified: " +
               timeText(view->layerTime) + "\nNumber of Layers: 3\n\n";
    }
    /* The name the report shows: the layer name without its folder. */
    std::string shownName() { return file.substr(file.rfind('/') + 1) + "(:ramp)"; }
    std::vector<Ktc_ImageLayer> layers;
    std::string file;
    Kprj_MapInfo map;
    // The fixture never destroys the view itself; TearDown resets the panel. A test that resets
    // the panel earlier must open a view again before it uses this pointer.
    InfoPanelView *view = nullptr;
};

TEST_F(Report, optionTables)
{
    EXPECT_EQ(option("printtype"), "Text");
    EXPECT_EQ(option("PrintChoices"), "Current");
    EXPECT_EQ(option("dostats"), "1");
    EXPECT_EQ(option("doprojection"), "0");
    EXPECT_EQ(option("unknown"), "Invalid");
    EXPECT_EQ(option(nullptr), "Invalid");
    // Five values instead of six: the whole call is ignored without a report, so the type is still
    // Text afterwards.
    options({"windows", "all", "1", "0", "1"});
    EXPECT_EQ(option("printtype"), "Text");
    // Values are accepted in lower case, while the answers come back in a fixed spelling,
    // "Windows" and "All".
    options({"windows", "all", "1", "0", "1", "0"});
    EXPECT_EQ(option("printtype"), "Windows");
    EXPECT_EQ(option("printchoices"), "All");
    EXPECT_EQ(option("domap"), "1");
    EXPECT_EQ(option("dohist"), "0");
    // A type that is neither of the other two is taken as PostScript; it is not refused.
    options({"anything", "current", "0", "1", "0", "1"});
    EXPECT_EQ(option("printtype"), "PostScript");
    EXPECT_EQ(option("doprojection"), "1");
    EXPECT_EQ(option("dostats"), "0");
    // The histogram button sets its own options before it prints, and they remain afterwards: a
    // later print starts from Windows, the current layer and the histogram alone.
    histPrintCB(nullptr, view);
    const char *keys[] = {"printtype", "printchoices", "dostats", "doprojection", "domap", "dohist"};
    const char *after[] = {"Windows", "Current", "0", "0", "0", "1"};
    for (int i = 0; i < 6; i++) EXPECT_EQ(option(keys[i]), after[i]) << keys[i];
}

TEST_F(Report, textOfTheCurrentLayerWithEverySection)
{
    // Projection is switched on too, but the expected text below has no section of its own for it.
    options({"Text", "Current", "1", "1", "1", "0"});
    std::string expected = expectedHeader() + expectedLayer("ramp", layers[0], "Thematic", "Unsigned 8-bit") +
                           expectedStatistics() + "\tMap Information :\n\n" +
                           format("\t\tUpper Left center X : %lf\n", map.upperLeftCenter.x) +
                           format("\t\tUpper Left center Y : %lf\n", map.upperLeftCenter.y) +
                           format("\t\tLower Right center X: %lf\n", map.lowerRightCenter.x) +
                           format("\t\tLower Right center Y: %lf\n", map.lowerRightCenter.y) +
                           format("\t\tPixel X size : %lf\n", map.pixelSize.width) +
                           format("\t\tPixel Y size : %lf\n", map.pixelSize.height) + "\n\n";
    EXPECT_EQ(printToFile(), expected);
    /* The text form is written whatever the print type says. */
    options({"PostScript", "Current", "0", "0", "0", "0"});
    EXPECT_EQ(printToFile(), expectedHeader() + expectedLayer("ramp", layers[0], "Thematic", "Unsigned 8-bit"));
}

TEST_F(Report, histogramPercentagesStarsAndNote)
{
    options({"Text", "Current", "0", "0", "0", "1"});
    std::string text = printToFile();
    /* The ramp 0..25 over three rows: every value counted 3 times of 78. */
    size_t at = text.find("\tHistogram :\n\n");
    ASSERT_NE(at, std::string::npos);
    std::string section = text.substr(at);
    EXPECT_NE(section.find("\t\tBin Function :     Direct\n"), std::string::npos);
    const Khst_Histogram *h = view->histDisplay->displayHistogram;
    uint32_t largest = 0;
    for (int32_t i = 0; i < h->binCount; i++) largest = std::max(largest, (uint32_t)h->counts[i]);
    // The bar is scaled so that the largest count gets 45 stars, in whole-number division. With a
    // largest count of 3, a bin of 3 gets 3 x 45 / 3 = 45 stars, and its share is 300 / 78 = 3.846
    // percent.
    std::string row0 = format("\t%-6.3g", 0.0) + "\t3" + format("\t%-7.3f%% ", 300.0 / 78) +
                       std::string((size_t)(3 * 45 / largest), '*') + "\n";
    EXPECT_NE(section.find(row0), std::string::npos) << section.substr(0, 400);
    EXPECT_NE(section.find("\tNote: A '*' represents " + std::to_string((long)(largest / 45.0)) + " counts.\n\n\n"),
              std::string::npos);
    /* A largest count of 100 with a bin at half of it: 45 and 22 stars, 2
     * counts per star, percentages of the 78 pixels. */
    Ksta_Histogram *stored = view->histogram;
    for (int32_t i = 0; i < stored->binCount; i++) stored->bins[i] = 0;
    stored->bins[3] = 100;
    stored->bins[4] = 50;
    text = printToFile();
    // The pixel total stays 78 although the bins were changed, so the share is 10000 / 78 =
    // 128.205 percent. A value above 100 is expected here.
    EXPECT_NE(text.find(format("\t%-6.3g", 3.0) + "\t100" + format("\t%-7.3f%% ", 10000.0 / 78) +
                        std::string(45, '*') + "\n"),
              std::string::npos);
    // Half of the largest count gives 50 x 45 / 100 = 22.5, which is cut to 22 stars and not
    // rounded up.
    EXPECT_NE(text.find(format("\t%-6.3g", 4.0) + "\t50" + format("\t%-7.3f%% ", 5000.0 / 78) +
                        std::string(22, '*') + "\n"),
              std::string::npos);
    EXPECT_NE(text.find("\tNote: A '*' represents 2 counts.\n\n\n"), std::string::npos);
    /* A histogram of zeros prints no histogram section. */
    for (int32_t i = 0; i < stored->binCount; i++) stored->bins[i] = 0;
    text = printToFile();
    EXPECT_EQ(text.find("\tHistogram :"), std::string::npos);
    // With every bin at zero the scale would divide by zero; the report leaves out the section and
    // its note and is otherwise complete.
    EXPECT_EQ(text, expectedHeader() + expectedLayer("ramp", layers[0], "Thematic", "Unsigned 8-bit"));
}

TEST_F(Report, allLayersHeaderOnceSectionsInOrderCurrentLayerKept)
{
    options({"Text", "All", "1", "0", "0", "0"});
    std::string text = printToFile();
    EXPECT_EQ(text.find(expectedHeader()), 0u);
    // The title begins at index 5, after two line ends and three tabs, so a search from 10 passes
    // it and would find only a second header.
    EXPECT_EQ(text.find("Tarvex Solvane File Information", 10), std::string::npos);
    size_t a = text.find("\tName   : :ramp\n"), b = text.find("\tName   : :float\n"),
           c = text.find("\tName   : :complex\n");
    ASSERT_NE(a, std::string::npos);
    ASSERT_NE(b, std::string::npos);
    ASSERT_NE(c, std::string::npos);
    EXPECT_LT(a, b);
    EXPECT_LT(b, c);
    /* Statistics for the two layers that have them. */
    size_t count = 0;
    for (size_t at = text.find("\tStatistics :"); at != std::string::npos; at = text.find("\tStatistics :", at + 1))
        count++;
    EXPECT_EQ(count, 2u);
    // Printing all layers makes one after another current, so the view must be brought back to the
    // layer it showed before.
    EXPECT_EQ(view->currentLayer, 0);
    ASSERT_NE(view->layer, nullptr);
    EXPECT_EQ(shortLayerName(view->currentLayerName), "ramp");
}

TEST_F(Report, invalidArgumentsAndNaNStatistics)
{
    Kerr_ErrorReport *err = nullptr;
    // The command wants exactly one argument, the file name; none at all and two are both refused
    // with a report.
    ivPrintToFile(nullptr, view, 0, nullptr, &err);
    ASSERT_NE(err, nullptr);
    EXPECT_EQ(std::string(kerr_ErrorReportText(err)), "Invalid arguements");
    kerr_DeleteErrorReportEx(&err);
    const char *two[] = {"a", "b"};
    ivPrintToFile(nullptr, view, 2, (char **)two, &err);
    ASSERT_NE(err, nullptr);
    kerr_DeleteErrorReportEx(&err);
    // The value is set directly in the view's statistics. Only the line of the missing value turns
    // to N/A, while its neighbours keep their numbers.
    view->statistics->minimum = NAN;
    options({"Text", "Current", "1", "0", "0", "0"});
    std::string text = printToFile();
    EXPECT_NE(text.find("\t\tMinimum Value : N/A\n"), std::string::npos);
    EXPECT_NE(text.find(format("\t\tMaximum Value : %lf\n", view->statistics->maximum)), std::string::npos);
}

TEST_F(Report, spooledTextGoesToAPrivateTemporaryFile)
{
    options({"Text", "Current", "1", "0", "0", "0"});
    int32_t before = ktc_PrintSpooledCount();
    std::string path = std::getenv("PATH") ? std::getenv("PATH") : "";
    std::string bin = panelTempPath("fakelp");
    mkdir(bin.c_str(), 0700);
    {
        std::ofstream lp(bin + "/lp");
        lp << "#!/bin/sh\nexit 0\n";
    }
    chmod((bin + "/lp").c_str(), 0755);
    // The folder is put in front of the search path, so this lp is found before an installed one.
    // The old path is set again right after the print.
    setenv("PATH", (bin + ":" + path).c_str(), 1);
    Kerr_ErrorReport *err = nullptr;
    ivPrint(nullptr, view, 0, nullptr, &err);
    setenv("PATH", path.c_str(), 1);
    EXPECT_EQ(err, nullptr);
    ASSERT_NE(view->printFileName, nullptr);
    struct stat st;
    ASSERT_EQ(stat(view->printFileName, &st), 0);
    // Only the owner may read or write the file, since the report lies in a temporary folder that
    // others may share.
    EXPECT_EQ(st.st_mode & 0777, 0600u);
    EXPECT_EQ(readFile(view->printFileName).find(expectedHeader()), 0u);
    EXPECT_EQ(ktc_PrintSpooledCount(), before + 1);
    // The print leaves its file in place after spooling, so the test removes it.
    remove(view->printFileName);
}

// Prints with the options already put in the view and reads the file named by printFileName. The
// file stays on disk, which lets the Ghostscript test work on it after this returns.
std::string postScript(InfoPanelView *view)
{
    Kerr_ErrorReport *err = nullptr;
    ivPrint(nullptr, view, 0, nullptr, &err);
    EXPECT_EQ(err, nullptr);
    std::string text = view->printFileName ? readFile(view->printFileName) : "";
    return text;
}

/* Every unescaped parenthesis is matched. */
bool balanced(const std::string &ps)
{
    int depth = 0;
    for (size_t i = 0; i < ps.size(); i++) {
        // A backslash counts only inside a string, where it takes the next character with it, so
        // an escaped parenthesis does not change the depth.
        if (ps[i] == '\\' && depth > 0) {
            i++;
            continue;
        }
        // Outside a string a percent sign starts a comment, and parentheses up to the line end do
        // not count. Inside a string it is plain text.
        if (ps[i] == '%' && depth == 0) {
            while (i < ps.size() && ps[i] != '\n') i++;
            continue;
        }
        if (ps[i] == '(') depth++;
        // Stops at a closing parenthesis without an opening one. A text such as ")(" ends at depth
        // 0 and would pass if only the end were checked.
        if (ps[i] == ')' && --depth < 0) return false;
    }
    return depth == 0;
}

TEST_F(Report, postScriptOfOneLayer)
{
    options({"PostScript", "Current", "1", "0", "1", "0"});
    std::string ps = postScript(view);
    EXPECT_NE(ps.find("/pagecnt 1 def\n"), std::string::npos);
    std::string escaped = shownName();
    // Puts a backslash before each parenthesis. The insertion moves the parenthesis to at + 1, so
    // the search goes on from at + 2 and does not find it again: "(1)" becomes "\(1\)".
    for (size_t at = escaped.find_first_of("()"); at != std::string::npos; at = escaped.find_first_of("()", at + 2))
        escaped.insert(at, "\\");
    EXPECT_NE(ps.find("2 SF 20 TB (File Name:  " + escaped + ") PR "), std::string::npos) << escaped;
    EXPECT_NE(ps.find("/PageHeader (ramp) def\n1 SF (Layer Information:) PR 2 SF 20 TB (Name: ramp ) PR \n"),
              std::string::npos);
    size_t first = ps.find(" PNUM NP\n");
    ASSERT_NE(first, std::string::npos);
    EXPECT_EQ(ps.find(" PNUM NP\n", first + 1), std::string::npos);
    // The page end must come after the last map line, or that line would fall onto a page that is
    // never finished.
    EXPECT_GT(first, ps.find("40 TB (Pixel Y size:) show 100 TB ("));
    const std::string trailer = "%%Trailer\n";
    // The last trailer begins exactly its own length before the end, which means nothing follows
    // it.
    EXPECT_EQ(ps.rfind(trailer), ps.size() - trailer.size());
    EXPECT_TRUE(balanced(ps));
    view->statistics->mean = NAN;
    ps = postScript(view);
    EXPECT_NE(ps.find("40 TB (Mean:) show 120 TB (N/A) PR "), std::string::npos);
}

/* Splits a line at blanks; a word that is a number (inside parentheses or
 * not) is compared as a number, since the C library's formatting of the
 * last digits may differ. */
std::vector<std::string> words(const std::string &line)
{
    std::vector<std::string> out;
    std::istringstream in(line);
    for (std::string w; in >> w;) out.push_back(w);
    return out;
}

// Compares as text first and only then as numbers, so words that are not numbers must match
// exactly.
bool sameWord(std::string a, std::string b)
{
    if (a == b) return true;
    // Takes the parentheses off the word and notes them in around, with a bar between the front
    // and the back. "(5" gives "(|" and "5)" gives "|)", so the same number with different
    // parentheses is still a difference.
    auto strip = [](std::string &w, std::string &around) {
        while (!w.empty() && w.front() == '(') around += w.front(), w.erase(0, 1);
        around += '|';
        while (!w.empty() && w.back() == ')') around += w.back(), w.pop_back();
    };
    std::string aroundA, aroundB;
    strip(a, aroundA);
    strip(b, aroundB);
    char *endA = nullptr, *endB = nullptr;
    double x = strtod(a.c_str(), &endA), y = strtod(b.c_str(), &endB);
    // strtod stops at the first character that does not belong to a number, so anything left over
    // means the word is not a number and the texts really differ.
    if (a.empty() || b.empty() || *endA || *endB || aroundA != aroundB) return false;
    // The tolerance grows with the expected value but never falls below 1e-9: for 500000 a
    // difference of 0.0005 is still accepted.
    return std::fabs(x - y) <= 1e-9 * std::fmax(1.0, std::fabs(y));
}

/* The whole PostScript report of one layer against the golden file, whose
 * "@FILE@", "@LAYERTIME@" and "@STATSTIME@" stand for the texts of this
 * run (a temporary file name, local times). */
TEST_F(Report, postScriptOfOneLayerMatchesTheGoldenFile)
{
    options({"PostScript", "Current", "1", "1", "1", "1"});
    std::string ps = postScript(view);
    std::string golden = readFile(std::string(KT_SOURCE_DIR) + "/infopanel/tests/golden/report_one_layer.ps");
    ASSERT_FALSE(golden.empty());
    std::string escaped = shownName();
    for (size_t at = escaped.find_first_of("()"); at != std::string::npos; at = escaped.find_first_of("()", at + 2))
        escaped.insert(at, "\\");
    const std::pair<std::string, std::string> fills[] = {
        {"@FILE@", escaped}, {"@LAYERTIME@", timeText(view->layerTime)}, {"@STATSTIME@", timeText(view->statisticsTime)}};
    // The search goes on behind the text just filled in, so a file name that happened to contain a
    // mark would not be replaced again.
    for (const auto &f : fills)
        for (size_t at = golden.find(f.first); at != std::string::npos; at = golden.find(f.first, at + f.second.size()))
            golden.replace(at, f.first.size(), f.second);
    // The report is also written to a file of its own, which a failure message can name for a
    // comparison by hand.
    std::string actualCopy = panelTempPath("report_one_layer.ps");
    std::ofstream(actualCopy) << ps;
    std::istringstream want(golden), got(ps);
    std::string w, g;
    int line = 0;
    while (std::getline(want, w)) {
        line++;
        ASSERT_TRUE((bool)std::getline(got, g)) << "the report ends before line " << line << " (" << actualCopy << ")";
        // Splitting into words makes the comparison ignore how many blanks stand between them, but
        // not a missing or an extra word.
        std::vector<std::string> ww = words(w), gw = words(g);
        bool same = ww.size() == gw.size();
        for (size_t i = 0; same && i < ww.size(); i++) same = sameWord(gw[i], ww[i]);
        EXPECT_TRUE(same) << "line " << line << "\n  expected: " << w << "\n  got:      " << g;
    }
    // The loop ends with the golden file, so lines that the report has beyond it are caught only
    // here.
    EXPECT_FALSE((bool)std::getline(got, g)) << "the report goes on past the golden file: " << g;
    /* One page: the page end once, the trailer last. */
    size_t first = ps.find(" PNUM NP\n");
    ASSERT_NE(first, std::string::npos);
    EXPECT_EQ(ps.find(" PNUM NP\n", first + 1), std::string::npos);
    EXPECT_EQ(ps.size() - ps.rfind("%%Trailer\n"), std::string("%%Trailer\n").size());
}

TEST_F(Report, ghostscriptRendersAPagePerLayer)
{
    // The shell returns a status other than 0 when the program cannot be run, and the test is then
    // skipped and does not fail.
    if (system("gs -v > /dev/null 2>&1") != 0) GTEST_SKIP() << "Ghostscript is not installed";
    options({"PostScript", "All", "1", "0", "1", "0"});
    postScript(view);
    // The %d is used twice: Ghostscript puts the page number there when it writes, and snprintf
    // does the same below to look for the files.
    std::string pages = panelTempPath("report-page-%d.png");
    std::string textOut = panelTempPath("report-text.txt");
    std::string quoted = std::string("'") + view->printFileName + "'";
    std::string command = "gs -dSAFER -dBATCH -dNOPAUSE -q -sDEVICE=png16m -r50 -sOutputFile='" + pages + "' " +
                          quoted + " > /dev/null 2>&1";
    EXPECT_EQ(system(command.c_str()), 0);
    for (int page = 1; page <= 3; page++) {
        char name[512];
        snprintf(name, sizeof name, pages.c_str(), page);
        struct stat st;
        EXPECT_EQ(stat(name, &st), 0) << name;
    }
    // A second run over the same file extracts the text, which shows that the strings can be read
    // and that the pages are more than well-formed.
    command = "gs -dSAFER -dBATCH -dNOPAUSE -q -sDEVICE=txtwrite -sOutputFile='" + textOut + "' " + quoted +
              " > /dev/null 2>&1";
    EXPECT_EQ(system(command.c_str()), 0);
    std::string text = readFile(textOut);
    EXPECT_NE(text.find("float"), std::string::npos);
    EXPECT_NE(text.find("Maximum Value:"), std::string::npos);
}

TEST_F(Report, windowsPrintFromTheRecord)
{
    // The ways to print nothing come first, a cancelled dialog and then no printer; neither may
    // start a document. The document count of 1 further down therefore belongs to the third print
    // alone.
    ktc_PrintDialogCancelSet(1);
    options({"Windows", "All", "1", "0", "0", "0"});
    Kerr_ErrorReport *err = nullptr;
    ivPrint(nullptr, view, 0, nullptr, &err);
    EXPECT_EQ(ktc_PrintDocuments(), 0);
    ktc_PrintDialogCancelSet(0);
    ktc_PrintPrinterSet(nullptr);
    ivPrint(nullptr, view, 0, nullptr, &err);
    EXPECT_EQ(ktc_PrintDocuments(), 0);
    ktc_PrintPrinterSet("headless");
    ivPrint(nullptr, view, 0, nullptr, &err);
    EXPECT_EQ(ktc_PrintDocuments(), 1);
    EXPECT_EQ(ktc_PrintDocumentsEnded(), 1);
    // One page for each of the three layers, and each page that was started must also have been
    // ended.
    EXPECT_EQ(ktc_PrintPages(), 3);
    EXPECT_EQ(ktc_PrintPagesEnded(), 3);
    EXPECT_EQ(ktc_PrintMisuses(), 0);
    EXPECT_EQ(std::string(ktc_PrintDocumentTitle()), "InfoPanel - TARVEX SOLVANE");
    // Each recorded line is its x, its y and its text. A null text marks a line that depends on
    // the run, the file name and the time, which are compared after the loop. Lines are 15 apart
    // and a new section begins 25 lower, so the file block ends at 95 and the layer heading stands
    // at 120.
    struct Line {
        const char *text;
        const char *style;
    } head[] = {{"140 0 TARVEX Solvane File Information", "Times 16 700"},
                {"20 50 File Information:", "Times 14 700"},
                {nullptr, "Times 12 400"},
                {nullptr, "Times 12 400"},
                {"40 95 Number of Layers: 3", "Times 12 400"},
                {"20 120 Layer Information:", "Times 14 700"},
                {"40 135 Name: ramp", "Times 12 400"}};
    for (int i = 0; i < 7; i++) {
        if (head[i].text) {
            EXPECT_EQ(std::string(ktc_PrintText(i)), head[i].text);
        }
        EXPECT_EQ(std::string(ktc_PrintTextStyle(i)), head[i].style);
    }
    EXPECT_EQ(std::string(ktc_PrintText(2)), "40 65 File Name: " + shownName());
    EXPECT_EQ(std::string(ktc_PrintText(3)), "40 80 Last Modified: " + timeText(view->layerTime));
    /* The second page starts again from the top. */
    bool found = false;
    for (int i = 0; i < ktc_PrintTextCount(); i++)
        if (std::string(ktc_PrintText(i)) == "20 25 Layer Information:") found = true;
    EXPECT_TRUE(found);
    // The print information exists only while a print runs and must be gone from the view at the
    // end.
    EXPECT_EQ(view->winPrintInfo, nullptr);
}

TEST_F(Report, histogramButtonDrawsTheHistogramBelowTheLines)
{
    ktc_PrintClear();
    histPrintCB(nullptr, view);
    EXPECT_EQ(ktc_PrintPages(), 1);
    ASSERT_EQ(ktc_PrintHistogramCount(), 1);
    /* Last text line at y 240 (file block to 95, layer section 25 + 8 x 15);
     * device y = (240 + 25) x 500 / 72 + 0. */
    std::string expectedY = std::to_string((int32_t)((240 + 25) * (500.0 / 72.0)));
    EXPECT_EQ(std::string(ktc_PrintHistogram(0)).substr(0, expectedY.size() + 1), expectedY + " ");
}

} // namespace

namespace {

TEST_F(Report, anUnreadableLayerIsLeftOutNotReplaced)
{
    Ktc_ImageLayer bad = {"bad", 0, 0, KPIX_U8, KIMG_LAYER_CONTINUOUS, 0, 0, KTC_IMAGE_CONSTANT, 0, 0, 0, 0, 0};
    Kerr_ErrorReport *err = nullptr;
    // The view from SetUp has the file open, so the panel is reset before the file gets its fourth
    // layer and is then set up anew.
    ktc_InfoPanelReset();
    ktc_ImageLayerRecordAdd(file.c_str(), &bad, &err);
    ASSERT_EQ(err, nullptr) << panelReportText(err);
    panelInit(panelScriptPath(), 0);
    view = koml_InfoPanelCreate(file.c_str(), nullptr, &err);
    ASSERT_NE(view, nullptr);
    options({"Text", "All", "0", "0", "0", "0"});
    // Cleared just before the print, so that entry 0 below is a report of this print and not of
    // opening the file.
    ktc_PrintedReportsClear();
    std::string text = printToFile();
    ASSERT_GE(ktc_PrintedReportCount(), 1);
    EXPECT_NE(std::string(ktc_PrintedReportText(0)).find("(:bad)"), std::string::npos);
    size_t sections = 0;
    for (size_t at = text.find("Layer Information:"); at != std::string::npos;
         at = text.find("Layer Information:", at + 1))
        sections++;
    EXPECT_EQ(sections, 3u) << "the damaged fourth layer is skipped, not printed as another";
    // The first and the last place found are the same, so the layer before the damaged one is not
    // printed a second time in its stead.
    EXPECT_EQ(text.find("\tName   : :complex\n"), text.rfind("\tName   : :complex\n"));
    ASSERT_NE(view->layer, nullptr);
    EXPECT_EQ(shortLayerName(view->currentLayerName), "ramp");
}

TEST_F(Report, aTemporaryFileThatCannotBeMadeIsReported)
{
    const char *saved = getenv("TARVEX_TMPDIR");
    // The value is copied because the pointer from getenv may no longer hold it once setenv has
    // changed the variable.
    std::string keep = saved ? saved : "";
    setenv("TARVEX_TMPDIR", "/nonexistent/folder", 1);
    ktc_PrintedReportsClear();
    int32_t spooled = ktc_PrintSpooledCount();
    Kerr_ErrorReport *err = nullptr;
    ivPrint(nullptr, view, 0, nullptr, &err);
    // Put back before the checks, so a failed assertion cannot leave the wrong folder to later
    // tests. A variable that was not set before is removed again, not left empty.
    if (saved) setenv("TARVEX_TMPDIR", keep.c_str(), 1);
    else unsetenv("TARVEX_TMPDIR");
    // The failure is printed and not handed to the caller, so the out-parameter stays null and the
    // printed entry is the only sign of it.
    EXPECT_EQ(err, nullptr);
    ASSERT_EQ(ktc_PrintedReportCount(), 1);
    EXPECT_NE(std::string(ktc_PrintedReportText(0)).find("ivPrintCB:1 [2] INFOPANEL: Error creating temp file("),
              std::string::npos)
        << ktc_PrintedReportText(0);
    EXPECT_EQ(ktc_PrintedReportMode(0), 1);
    EXPECT_EQ(ktc_PrintSpooledCount(), spooled);
}

} // namespace

namespace {

TEST_F(Report, printCommandsAreReachedThroughTheScript)
{
    Kerr_ErrorReport *err = nullptr;
    // The same six values in the same order as in options(), now split from a command line by the
    // script side.
    kstr_StringListDelete(ktc_OmlInvoke(view->mainFrame, "ivPrintOptionsPut windows all 1 0 1 0", &err));
    EXPECT_EQ(err, nullptr) << panelReportText(err);
    Kstr_StringList *answer = ktc_OmlInvoke(view->mainFrame, "ivPrintOptionGet printtype", &err);
    ASSERT_NE(answer, nullptr);
    ASSERT_EQ(answer->count, 1);
    EXPECT_EQ(std::string(answer->strings[0]), "Windows");
    kstr_StringListDelete(answer);
    // The command must have reached this view: its fields are read directly, not only through the
    // query command.
    EXPECT_EQ(view->printAllLayers, 1);
    EXPECT_EQ(view->printMap, 1);
    EXPECT_EQ(view->printHistogram, 0);
}

} // namespace

namespace {

/* The printer finds no room to start the document (each operator new of
 * the print failing in turn, until the one of the document's start): that
 * failure, shown, is all the print says, and nothing is drawn. */
TEST_F(Report, aDocumentThePrinterCannotStartIsThePrintsOnlyFailure)
{
    bool startFailed = false;
    // Each round lets a later allocation fail, the first, then the second and so on, until the
    // report comes from the start of the document. The limit of 500 only keeps the loop finite.
    for (int64_t n = 1; n < 500 && !startFailed; ++n) {
        /* the print record gives back its room: the start makes its own */
        ktc_PrintClear();
        ktc_PrintedReportsClear();
        failnew::failAt(n);
        histPrintCB(nullptr, view);
        // If the failure is still pending, the print made fewer than n allocations, and higher
        // numbers could not reach anything new.
        const bool fired = !failnew::pending();
        // Disarmed before the strings below are built, since their own allocations could otherwise
        // be the ones to fail.
        failnew::failAt(0);
        if (!fired) break;
        std::string shown;
        for (int32_t i = 0; i < ktc_PrintedReportCount(); ++i) {
            shown += ktc_PrintedReportText(i);
            // The 22 characters compared are the function name with its colon, so only a report
            // that begins with the document's start counts.
            startFailed = startFailed || strncmp(ktc_PrintedReportText(i), "koml_WinPrintStartDoc:", 22) == 0;
        }
        // Failures at other places in the print are passed over; the checks below hold only for
        // the round in which the start failed.
        if (!startFailed) continue;
        EXPECT_EQ(ktc_PrintedReportCount(), 1) << shown;
        EXPECT_NE(shown.find("[2] Out of memory"), std::string::npos) << shown;
        EXPECT_EQ(ktc_PrintDocuments(), 0);
        EXPECT_EQ(ktc_PrintPages(), 0);
        EXPECT_EQ(ktc_PrintTextCount(), 0);
        EXPECT_EQ(ktc_PrintHistogramCount(), 0);
        EXPECT_EQ(ktc_PrintMisuses(), 0);
        // The failed start must also clear the print information, or the next print would find the
        // remains of this one.
        EXPECT_EQ(view->winPrintInfo, nullptr);
    }
    EXPECT_TRUE(startFailed) << "no run reached the document's start";
    /* and the next print is whole */
    ktc_PrintClear();
    ktc_PrintedReportsClear();
    // Runs with nothing armed, on the same view that has just been through all the failed prints,
    // so anything they left behind would show here.
    histPrintCB(nullptr, view);
    EXPECT_EQ(ktc_PrintedReportCount(), 0);
    EXPECT_EQ(ktc_PrintDocumentsEnded(), 1);
    EXPECT_EQ(ktc_PrintHistogramCount(), 1);
}

} // namespace
