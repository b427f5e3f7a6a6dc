// The session log and the process exit hook; the toolkit context.
#include "host/hostcore/kerr_testctl.h"
#include "host/hostcore/kint.h"
#include "host/hostcore/ksmg.h"
#include "host/hostcore/ksmg_testctl.h"

#include <gtest/gtest.h>

#include <string>

// Drives the session log and the process exit through test controls, and checks the toolkit
// context. The log outlives a single test, so each log test clears it first, sends messages and
// then reads text and level back by zero-based index. Exit calls go to a recording hook while one
// is set; without one they really end the process.
TEST(Log, keepsEachLineWithItsLevel)
{
    ktc_LogClear();
    ktc_LogQuiet(1);
    Kerr_ErrorReport *err = nullptr;
    ksmg_LogMessage(0, &err, "Changing layer name from '%s' to '%s'...", "a", "b");
    ksmg_LogMessage(1, &err, "Layer %s is deleted from image '%s'", ":Layer_1", "/d/x.img");
    EXPECT_EQ(err, nullptr);
    ASSERT_EQ(ktc_LogCount(), 2);
    EXPECT_STREQ(ktc_LogText(0), "Changing layer name from 'a' to 'b'...");
    EXPECT_EQ(ktc_LogLevel(0), 0);
    EXPECT_STREQ(ktc_LogText(1), "Layer :Layer_1 is deleted from image '/d/x.img'");
    EXPECT_EQ(ktc_LogLevel(1), 1);
    // An index past the end gives a null text, and a negative one gives level -1.
    EXPECT_EQ(ktc_LogText(2), nullptr);
    EXPECT_EQ(ktc_LogLevel(-1), -1);
}

TEST(Log, userTextPassedAsArgumentIsNeverAFormat)
{
    ktc_LogClear();
    ktc_LogQuiet(1);
    // Taken as a format, this text would make %s and %n use arguments that were not passed.
    std::string text = "100% done %s %n\nsecond line";
    Kerr_ErrorReport *err = nullptr;
    ksmg_LogMessage(1, &err, "%s", text.c_str());
    ASSERT_EQ(ktc_LogCount(), 1);
    EXPECT_EQ(std::string(ktc_LogText(0)), text);
    // Far longer than a usual fixed buffer, so a shortened message would show up.
    std::string longText(100000, 'q');
    ksmg_LogMessage(1, &err, "%s", longText.c_str());
    EXPECT_EQ(std::string(ktc_LogText(1)), longText);
}

TEST(Log, nullFormatIsAReport)
{
    ktc_LogClear();
    Kerr_ErrorReport *err = nullptr;
    ksmg_LogMessage(0, &err, nullptr);
    EXPECT_NE(err, nullptr);
    kerr_DeleteErrorReportEx(&err);
    EXPECT_EQ(ktc_LogCount(), 0);
}

static int32_t exitCode = -1;
static int exitCalls = 0;
static void recordExit(int32_t code)
{
    exitCode = code;
    exitCalls++;
}

TEST(ProcessExit, goesToTheHookInTests)
{
    ktc_ProcessExitHookSet(recordExit);
    ksmg_ProcessExit(0);
    EXPECT_EQ(exitCalls, 1);
    EXPECT_EQ(exitCode, 0);
    ksmg_ProcessExit(3);
    EXPECT_EQ(exitCode, 3);
    // The hook stays set until cleared, and the next test needs a real exit.
    ktc_ProcessExitHookSet(nullptr);
}

TEST(ProcessExit, withoutHookEndsTheProcess)
{
    // EXPECT_EXIT runs the call in a child process, so the test runner survives it.
    EXPECT_EXIT(ksmg_ProcessExit(4), ::testing::ExitedWithCode(4), "");
}

TEST(Toolkit, oneContextPerProcess)
{
    Kerr_ErrorReport *err = nullptr;
    Kint_Toolkit *t = kint_GetInit();
    ASSERT_NE(t, nullptr);
    EXPECT_EQ(kint_GetInit(), t);
    EXPECT_EQ(kint_InitToolkit(&err), t);
    EXPECT_EQ(err, nullptr);
}
