// Error report chains: links, ownership, printing.
#include "host/hostcore/kerr.h"
#include "host/hostcore/kerr_testctl.h"

#include <gtest/gtest.h>
#include <string>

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
