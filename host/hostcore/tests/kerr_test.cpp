// Error report chains: links, ownership, printing, the print that finds no
// room to record the chain, and showing held to one thread.
#include "host/hostcore/kerr.h"
#include "host/hostcore/kerr_testctl.h"
#include "host/hostcore/tests/support/failing_new.h"

#include <gtest/gtest.h>
#include <cstdio>
#include <string>
#include <thread>
#include <unistd.h>

static void failingCallee(Kerr_ErrorReport **err)
{
    KERR_CLEAR(err);
    KERR_RAISE(err, 2, nullptr, "Cannot open %s (%d)", "a.blk", 7);
}

static void failingCaller(Kerr_ErrorReport **err)
{
    KERR_CLEAR(err);
    Kerr_ErrorReport *lerr = nullptr;
    failingCallee(&lerr);
    if (lerr) KERR_RAISE_AS("ReadBlock", err, 1, lerr, "Block not read");
}

TEST(ErrorReports, chainKeepsCalleeAsPreviousLink)
{
    Kerr_ErrorReport *err = nullptr;
    failingCaller(&err);
    ASSERT_EQ(ktc_ErrorReportLength(err), 2);
    const Kerr_ErrorReport *newest = ktc_ErrorReportLink(err, 0);
    const Kerr_ErrorReport *oldest = ktc_ErrorReportLink(err, 1);
    EXPECT_STREQ(kerr_ErrorReportFunction(newest), "ReadBlock");
    EXPECT_EQ(kerr_ErrorReportSeverity(newest), 1);
    EXPECT_STREQ(kerr_ErrorReportText(newest), "Block not read");
    EXPECT_STREQ(kerr_ErrorReportFunction(oldest), "failingCallee");
    EXPECT_STREQ(kerr_ErrorReportText(oldest), "Cannot open a.blk (7)");
    EXPECT_GT(kerr_ErrorReportLine(oldest), 0);
    EXPECT_EQ(ktc_ErrorReportLink(err, 2), nullptr);
    kerr_DeleteErrorReportEx(&err);
    EXPECT_EQ(err, nullptr);
}

TEST(ErrorReports, deleteAcceptsNull)
{
    Kerr_ErrorReport *none = nullptr;
    kerr_DeleteErrorReportEx(&none);
    kerr_DeleteErrorReportEx(nullptr);
    kerr_PrintErrorReport(nullptr, 0, nullptr);
}

TEST(ErrorReports, nullOutParameterDiscardsTheChain)
{
    Kerr_ErrorReport *callee = nullptr;
    KERR_RAISE(&callee, 2, nullptr, "inner");
    EXPECT_EQ(KERR_RAISE(nullptr, 2, callee, "outer"), nullptr); // leak checker sees the chain freed
}

TEST(ErrorReports, printRecordsEveryLinkWithMode)
{
    ktc_PrintedReportsClear();
    ktc_PrintedReportsQuiet(1);
    Kerr_ErrorReport *err = nullptr;
    failingCaller(&err);
    kerr_PrintErrorReport(err, 1, nullptr);
    kerr_PrintErrorReport(err, 0, nullptr);
    ASSERT_EQ(ktc_PrintedReportCount(), 2);
    EXPECT_EQ(ktc_PrintedReportMode(0), 1);
    EXPECT_EQ(ktc_PrintedReportMode(1), 0);
    std::string text = ktc_PrintedReportText(0);
    EXPECT_NE(text.find("Block not read"), std::string::npos);
    EXPECT_LT(text.find("Block not read"), text.find("Cannot open a.blk (7)"));
    kerr_DeleteErrorReportEx(&err);
}

/* What a print of the chain writes to stderr, with its n-th operator new
 * failing (0: none); *fired tells whether that allocation was reached. */
static std::string printed(const Kerr_ErrorReport *err, int32_t mode, int64_t n, bool *fired)
{
    *fired = false;
    FILE *capture = tmpfile();
    if (!capture) return "(no capture)";
    fflush(stderr);
    int saved = dup(2);
    dup2(fileno(capture), 2);
    const failnew::Once once = failnew::runFailingAt(n, [&] { kerr_PrintErrorReport(err, mode, nullptr); });
    *fired = n > 0 && once.fired;
    EXPECT_FALSE(once.escaped) << "an exception left the print at operator new " << n;
    fflush(stderr);
    dup2(saved, 2);
    close(saved);
    std::string out;
    rewind(capture);
    for (int c; (c = fgetc(capture)) != EOF;) out += (char)c;
    fclose(capture);
    return out;
}

/* Each allocation of the print failing in turn: the chain goes out
 * unrecorded, byte for byte as the print with room writes it. */
TEST(ErrorReports, aPrintWithNoRoomWritesTheSameLines)
{
    Kerr_ErrorReport *err = nullptr;
    failingCaller(&err);
    KERR_RAISE_AS("ShowBlock", &err, 0, err, "Block %s at %d%% not shown", "north", 100);
    ASSERT_EQ(ktc_ErrorReportLength(err), 3);
    ktc_PrintedReportsQuiet(0);
    for (int32_t mode : {0, 1}) {
        SCOPED_TRACE(mode);
        bool fired = false;
        ktc_PrintedReportsClear();
        const std::string normal = printed(err, mode, 0, &fired);
        ASSERT_EQ(ktc_PrintedReportCount(), 1);
        EXPECT_EQ(std::string(mode == 0 ? "[error box] " : "[error log] ") + ktc_PrintedReportText(0), normal);
        EXPECT_NE(normal.find("ShowBlock:"), std::string::npos) << normal;
        EXPECT_NE(normal.find("Block north at 100% not shown\nReadBlock:"), std::string::npos) << normal;
        int64_t reached = 0;
        for (int64_t n = 1; n < 100; n++) {
            ktc_PrintedReportsClear();
            const std::string shown = printed(err, mode, n, &fired);
            if (!fired) {
                EXPECT_EQ(ktc_PrintedReportCount(), 1);
                EXPECT_EQ(shown, normal);
                break;
            }
            reached++;
            EXPECT_EQ(shown, normal) << "operator new " << n;
            EXPECT_EQ(ktc_PrintedReportCount(), 0) << "operator new " << n << ": recorded with no room";
        }
        EXPECT_GT(reached, 0);
    }
    ktc_PrintedReportsQuiet(1);
    ktc_PrintedReportsClear();
    kerr_DeleteErrorReportEx(&err);
}

/* Showing held to the calling thread: there a report is shown and
 * recorded as always; shown on another thread it is written out and the
 * process ends at once (a test of a threaded library fails loudly). Lifted,
 * any thread shows again. */
TEST(ErrorReports, aReportShownOffTheThreadThatShowsReportsAborts)
{
    Kerr_ErrorReport *err = nullptr;
    failingCaller(&err);
    ktc_PrintedReportsClear();
    ktc_PrintedReportsOwnThreadOnly(1);
    kerr_PrintErrorReport(err, 0, nullptr);
    EXPECT_EQ(ktc_PrintedReportCount(), 1);
    EXPECT_DEATH(
        {
            std::thread worker([&] { kerr_PrintErrorReport(err, 0, nullptr); });
            worker.join();
        },
        "a report shown off the thread that shows reports:\nReadBlock:[0-9]+ \\[1\\] Block not read\n");
    ktc_PrintedReportsOwnThreadOnly(0);
    std::thread worker([&] { kerr_PrintErrorReport(err, 1, nullptr); });
    worker.join();
    EXPECT_EQ(ktc_PrintedReportCount(), 2);
    ktc_PrintedReportsClear();
    kerr_DeleteErrorReportEx(&err);
}
