// Host preferences: colours and booleans with defaults.
#include "host/hostcore/kerr_testctl.h"
#include "host/hostcore/kpmg.h"
#include "host/hostcore/kpmg_testctl.h"

#include <gtest/gtest.h>

// Drives colour and boolean lookups against a preference store that persists between calls, so
// each test clears it before doing anything else. A lookup takes a category, a name and a default,
// and a missing entry yields the default. Malformed colour text also produces an error report that
// the caller must delete, whereas the boolean lookup has no report and simply falls back.
TEST(Preferences, missingColourGivesTheDefaultsWithoutReport)
{
    ktc_PreferencesClear();
    // No expected component is -1, so a lookup that left the array untouched would fail the
    // checks.
    double rgb[3] = {-1, -1, -1};
    Kerr_ErrorReport *err = nullptr;
    kpmg_GetColorPreference("rectora", "gcp_color", 0, 255, 0, rgb, &err);
    EXPECT_EQ(err, nullptr);
    EXPECT_EQ(rgb[0], 0.0);
    EXPECT_EQ(rgb[1], 255.0);
    EXPECT_EQ(rgb[2], 0.0);
}

TEST(Preferences, storedColourIsReturnedPerCategoryAndName)
{
    ktc_PreferencesClear();
    ktc_PreferenceColorSet("rectora", "graphic_status_footprint_color", 12.5, 64, 200);
    // Same name under another category: a lookup keyed on the name alone could return 1, 2, 3
    // instead.
    ktc_PreferenceColorSet("other", "graphic_status_footprint_color", 1, 2, 3);
    double rgb[3];
    Kerr_ErrorReport *err = nullptr;
    kpmg_GetColorPreference("rectora", "graphic_status_footprint_color", 128, 128, 128, rgb, &err);
    EXPECT_EQ(err, nullptr);
    EXPECT_EQ(rgb[0], 12.5);
    EXPECT_EQ(rgb[1], 64.0);
    EXPECT_EQ(rgb[2], 200.0);
    kpmg_GetColorPreference("rectora", "graphic_status_point_color", 255, 0, 0, rgb, &err);
    EXPECT_EQ(rgb[0], 255.0);
    EXPECT_EQ(rgb[1], 0.0);
    // Null text removes the entry, so the third component goes from the stored 200 back to the
    // default 128.
    ktc_PreferenceSet("rectora", "graphic_status_footprint_color", nullptr);
    kpmg_GetColorPreference("rectora", "graphic_status_footprint_color", 128, 128, 128, rgb, &err);
    EXPECT_EQ(rgb[2], 128.0) << "a removed preference is missing again";
}

TEST(Preferences, malformedColourIsAReportAndLeavesTheDefaults)
{
    ktc_PreferencesClear();
    // A colour needs exactly three numbers, so a word, two numbers and four numbers are all
    // rejected. Empty text counts as a stored but malformed value, unlike a missing entry, which
    // gives no report.
    for (const char *text : {"red", "1 2", "1 2 3 4", ""}) {
        ktc_PreferenceSet("rectora", "gcp_color", text);
        double rgb[3] = {-1, -1, -1};
        Kerr_ErrorReport *err = nullptr;
        kpmg_GetColorPreference("rectora", "gcp_color", 0, 255, 0, rgb, &err);
        EXPECT_NE(err, nullptr) << "\"" << text << "\"";
        kerr_DeleteErrorReportEx(&err);
        EXPECT_EQ(rgb[1], 255.0);
    }
    Kerr_ErrorReport *err = nullptr;
    kpmg_GetColorPreference("rectora", "gcp_color", 0, 255, 0, nullptr, &err);
    EXPECT_NE(err, nullptr);
    kerr_DeleteErrorReportEx(&err);
}

TEST(Preferences, booleanWithDefault)
{
    ktc_PreferencesClear();
    EXPECT_EQ(kpmg_GetBooleanPreference("filepref", "history_save", 0), 0);
    EXPECT_EQ(kpmg_GetBooleanPreference("filepref", "history_save", 1), 1);
    ktc_PreferenceBooleanSet("filepref", "history_save", 1);
    EXPECT_EQ(kpmg_GetBooleanPreference("filepref", "history_save", 0), 1);
    ktc_PreferenceBooleanSet("filepref", "history_save", 0);
    EXPECT_EQ(kpmg_GetBooleanPreference("filepref", "history_save", 1), 0);
    // With a default of 1, the zeros for "OFF" and "0" can come only from parsing, while "garbage"
    // and "" fall back to 1.
    const struct {
        const char *text;
        int32_t expected; // with default 1
    } cases[] = {{"yes", 1}, {"OFF", 0}, {"0", 0}, {"7", 1}, {"garbage", 1}, {"", 1}};
    for (const auto &c : cases) {
        ktc_PreferenceSet("filepref", "history_save", c.text);
        EXPECT_EQ(kpmg_GetBooleanPreference("filepref", "history_save", 1), c.expected) << "\"" << c.text << "\"";
    }
    EXPECT_EQ(kpmg_GetBooleanPreference(nullptr, "history_save", 1), 1);
}
