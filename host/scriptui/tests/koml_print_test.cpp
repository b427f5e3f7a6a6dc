/*
 * Printing: the spooler runs "lp -c file" without a shell (a fake lp on
 * PATH records its arguments, so a file name full of shell characters
 * reaches it as one argument), the print dialog and printer query, print
 * documents page by page, and PostScript that an interpreter accepts.
 */
#include "host/scriptui/koml_print.h"
#include "host/scriptui/koml_print_testctl.h"

#include "host/hostcore/kerr.h"
#include "host/hostcore/kfio.h"
#include "host/hostcore/khst.h"
#include "host/hostcore/kmsc.h"
#include "host/hostcore/kmsc_testctl.h"

#include <gtest/gtest.h>

#include <cstdio>
#include <cstdlib>
#include <fstream>
#include <sstream>
#include <string>
#include <sys/stat.h>
#include <unistd.h>

namespace {

// One folder per process, shared by the tests in it. When the folder already exists mkdir fails,
// and the path is used as it is.
std::string scratchDir()
{
    const char *dir = getenv("TARVEX_TMPDIR");
    std::string path = std::string(dir ? dir : "/tmp") + "/print_" + std::to_string(getpid());
    mkdir(path.c_str(), 0700);
    return path;
}

// A file that cannot be opened reads as an empty string, so a missing record fails the comparison
// and not the read.
std::string slurp(const std::string &path)
{
    std::ifstream in(path);
    std::stringstream ss;
    ss << in.rdbuf();
    return ss.str();
}

class PrintTest : public ::testing::Test {
protected:
    void SetUp() override
    {
        dir = scratchDir();
        ktc_PrintClear();
        /* a fake lp: one argument per line, then exit with $FAKE_LP_STATUS */
        std::string lp = dir + "/lp";
        FILE *f = fopen(lp.c_str(), "w");
        // The shell's printf needs "%s\n", hence the doubled percent sign and backslash. The
        // quoted "$@" keeps an argument with spaces on one line, and the exit status is 0 unless
        // FAKE_LP_STATUS is set.
        fprintf(f, "#!/bin/sh\nfor a in \"$@\"; do printf '%%s\\n' \"$a\" >> '%s/lp.args'; done\nexit ${FAKE_LP_STATUS:-0}\n",
                dir.c_str());
        fclose(f);
        // A file made by fopen is not executable, and a search of PATH needs one that is.
        chmod(lp.c_str(), 0700);
        // Copied into a string, because the pointer getenv returns need not survive the setenv
        // that follows.
        oldPath = getenv("PATH") ? getenv("PATH") : "";
        setenv("PATH", (dir + ":" + oldPath).c_str(), 1);
        // The script appends to its record, so arguments from an earlier test would otherwise
        // still be there.
        unlink((dir + "/lp.args").c_str());
    }
    void TearDown() override
    {
        setenv("PATH", oldPath.c_str(), 1);
        unsetenv("FAKE_LP_STATUS");
    }
    std::string dir, oldPath;
};

TEST_F(PrintTest, theSpoolerGetsMinusCAndTheFileAsOneArgument)
{
    // The name holds a semicolon, a variable, backquotes, quotes and spaces. Passed through a
    // shell it would be split or expanded and the exact comparison below would fail. No such file
    // is needed, as the script just notes its arguments.
    std::string file = dir + "/report; rm -rf $HOME `x` \"q\".txt";
    Kerr_ErrorReport *err = nullptr;
    koml_LpPrint(file.c_str(), 1, &err);
    ASSERT_EQ(err, nullptr) << kerr_ErrorReportText(err);
    EXPECT_EQ(slurp(dir + "/lp.args"), "-c\n" + file + "\n");
    ASSERT_EQ(ktc_PrintSpooledCount(), 1);
    EXPECT_EQ(ktc_PrintSpooledFile(0), file);
}

TEST_F(PrintTest, aFailingSpoolerOrNoFileIsReported)
{
    // The spooler's child process inherits this variable, and the script exits with it.
    setenv("FAKE_LP_STATUS", "3", 1);
    Kerr_ErrorReport *err = nullptr;
    koml_LpPrint("x.txt", 1, &err);
    ASSERT_NE(err, nullptr);
    EXPECT_NE(std::string(kerr_ErrorReportText(err)).find("status 3"), std::string::npos);
    kerr_DeleteErrorReportEx(&err);
    koml_LpPrint(nullptr, 1, &err);
    EXPECT_NE(err, nullptr);
    kerr_DeleteErrorReportEx(&err);
    // With no lp to be found, the report says that it cannot be run, which differs from one that
    // ran and gave a bad status. TearDown puts PATH back.
    setenv("PATH", "/nonexistent", 1);
    koml_LpPrint("x.txt", 1, &err);
    ASSERT_NE(err, nullptr);
    EXPECT_NE(std::string(kerr_ErrorReportText(err)).find("Cannot run lp"), std::string::npos);
    kerr_DeleteErrorReportEx(&err);
    // None of the three failed attempts is counted as spooled.
    EXPECT_EQ(ktc_PrintSpooledCount(), 0);
}

TEST_F(PrintTest, theDialogAndPrinterComeFromTestControl)
{
    EXPECT_EQ(koml_LpPrintDialog(), 0);
    ktc_PrintDialogCancelSet(1);
    EXPECT_EQ(koml_LpPrintDialog(), 1);
    ktc_PrintDialogCancelSet(0);
    char *printer = nullptr;
    Kerr_ErrorReport *err = nullptr;
    ktc_PrintPrinterSet("office");
    // Item 7 fills the pointer with a string the caller must free. Item 9, asked for below, is
    // refused with a report.
    koml_LpGetItems(&err, 7, &printer, 0);
    EXPECT_STREQ(printer, "office");
    kmsc_HeapFree(printer);
    ktc_PrintPrinterSet(nullptr);
    // The pointer still holds the freed string's address here, so reading null proves that the
    // call wrote it.
    koml_LpGetItems(&err, 7, &printer, 0);
    EXPECT_EQ(printer, nullptr);
    koml_LpGetItems(&err, 9, &printer, 0);
    EXPECT_NE(err, nullptr);
    kerr_DeleteErrorReportEx(&err);
    /* a chosen printer whose name finds no room is the memory failure,
     * not a printer left unchosen */
    ktc_PrintPrinterSet("headless");
    // Makes the next heap allocation fail; the 0 after the call switches this off again. Both
    // outcomes leave the pointer null, so the report alone tells them apart.
    ktc_HeapFailAt(1);
    koml_LpGetItems(&err, 7, &printer, 0);
    ktc_HeapFailAt(0);
    EXPECT_EQ(printer, nullptr);
    ASSERT_NE(err, nullptr);
    EXPECT_STREQ(kerr_ErrorReportText(err), "Out of memory");
    EXPECT_STREQ(kerr_ErrorReportFunction(err), "koml_LpGetItems");
    kerr_DeleteErrorReportEx(&err);
}

TEST_F(PrintTest, documentsArePrintedPageByPage)
{
    Koml_WinPrintInfo *info = koml_WinPrintInfoGet("headless", 500, 40, 0);
    ASSERT_NE(info, nullptr);
    EXPECT_NE(info->device, nullptr);
    // The scale is the resolution divided by the 72 points of an inch, here about 6.94 device
    // units per point.
    EXPECT_DOUBLE_EQ(info->scale, 500 / 72.0);
    EXPECT_EQ(info->offset, 40);
    // Drawing needs an open document and an open page, and at this point neither has been started.
    EXPECT_EQ(koml_WinPrintDrawText(info, "too early", 0, 0, "Times", 10, 400, nullptr, 0.0), -1);
    EXPECT_EQ(koml_WinPrintStartDoc(info, "InfoPanel - TARVEX SOLVANE"), 0);
    EXPECT_EQ(koml_WinPrintStartPage(info), 0);
    EXPECT_EQ(koml_WinPrintDrawText(info, "Layer 1", 72.0, 30.5, "Times", 12, 700, nullptr, 0.0), 0);
    Khst_Histogram *h = khst_HistogramCreate(4, nullptr);
    Kerr_ErrorReport *err = nullptr;
    koml_HistogramWinPrint(info->device, 321, h, nullptr, 0, nullptr, ":Layer_1", &err);
    EXPECT_EQ(err, nullptr);
    EXPECT_EQ(koml_WinPrintEndPage(info), 0);
    // The same call that worked inside the page is now refused, so one histogram is recorded
    // below. Its record holds the second argument, the number of bins and the name.
    koml_HistogramWinPrint(info->device, 321, h, nullptr, 0, nullptr, ":Layer_1", &err);
    EXPECT_NE(err, nullptr) << "no page open";
    kerr_DeleteErrorReportEx(&err);
    EXPECT_EQ(koml_WinPrintEndDoc(info), 0);
    EXPECT_EQ(ktc_PrintPages(), 1);
    EXPECT_EQ(ktc_PrintPagesEnded(), 1);
    EXPECT_EQ(ktc_PrintDocumentsEnded(), 1);
    EXPECT_STREQ(ktc_PrintDocumentTitle(), "InfoPanel - TARVEX SOLVANE");
    ASSERT_EQ(ktc_PrintTextCount(), 1);
    EXPECT_STREQ(ktc_PrintText(0), "72 30.5 Layer 1");
    ASSERT_EQ(ktc_PrintHistogramCount(), 1);
    EXPECT_STREQ(ktc_PrintHistogram(0), "321 4 :Layer_1");
    EXPECT_EQ(ktc_PrintMisuses(), 1);
    khst_HistogramDelete(h, nullptr);
    kmsc_HeapFree(info);
}

TEST_F(PrintTest, thePostScriptIsAcceptedByAnInterpreter)
{
    std::string ps = dir + "/hist.ps";
    Kerr_ErrorReport *err = nullptr;
    Kfio_Stream *s = kfio_Open(ps.c_str(), "w", &err);
    ASSERT_NE(s, nullptr);
    // The pieces have a fixed order: header, the caller's own procedures, the end of the prolog,
    // the page set-up, the drawing, then showpage. The caller's procedure uses ury, which the
    // header defines.
    ASSERT_EQ(koml_PSWritePostScriptHeader(s), 0);
    /* the caller's own procedures, using ury, then the close of the set */
    kfio_Fprintf(s, "/topline { 72 ury 72 sub moveto } def\n%%%%EndProcSet: Utility procs\n%%%%EndProlog\n");
    ASSERT_EQ(koml_PSPrepareAPage(s), 0);
    // PostScript allows balanced parentheses inside a string, but a backslash has to be doubled,
    // and doubled again for C++.
    kfio_Fprintf(s, "topline (Layer (1) \\\\ info) show\n");
    Khst_Histogram *h = khst_HistogramCreate(8, nullptr);
    // Gives the uneven counts 0, 4, 8, 1, 5, 9, 2, 6, with one empty bin.
    for (int i = 0; i < 8; ++i) h->counts[i] = (i * 37) % 11;
    h->lastBinValue = 255;
    const double rect[4] = {0, 0, 0, 0};
    // Unless the writer escapes this name, its last backslash would swallow the closing
    // parenthesis and the interpreter would read on past the string.
    koml_WriteHistogramToFile(s, h, nullptr, 0, rect, "(odd) name\\", &err);
    EXPECT_EQ(err, nullptr);
    kfio_Fprintf(s, "showpage\n%%%%EOF\n");
    // Closed before the file is read back, so that buffered text has reached it.
    kfio_Close(s, &err);
    khst_HistogramDelete(h, nullptr);
    std::string text = slurp(ps);
    EXPECT_EQ(text.compare(0, 15, "%!PS-Adobe-3.0\n"), 0);
    EXPECT_NE(text.find("/ury 792 def"), std::string::npos);
    EXPECT_NE(text.find("%%BeginProcSet: Utility procs\n"), std::string::npos);
    EXPECT_NE(text.find("box fill"), std::string::npos);
    // The text checks above have run by now, so a machine without the interpreter skips just the
    // last step.
    if (system("command -v gs > /dev/null 2>&1") != 0) GTEST_SKIP() << "no PostScript interpreter";
    // The null page device runs the program without drawing. An error in it gives a status other
    // than 0, and the captured output is then shown with the failure.
    std::string command = "gs -q -dNOPAUSE -dBATCH -dSAFER -sDEVICE=nullpage '" + ps + "' > '" + dir + "/gs.out' 2>&1";
    EXPECT_EQ(system(command.c_str()), 0) << slurp(dir + "/gs.out");
}

} // namespace
