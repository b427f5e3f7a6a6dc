// Strings, string lists, file-name parts and text comparison.
#include "host/hostcore/kerr_testctl.h"
#include "host/hostcore/kmsc.h"
#include "host/hostcore/kmsc_testctl.h"
#include "host/hostcore/tests/support/heap_failures.h"
#include "host/hostcore/kstr.h"

#include <gtest/gtest.h>

#include <cstdlib>
#include <string>

namespace {

} // namespace

// Starting from a null list creates one, and later appends return the list to go on with. The live
// block count taken at the start must be reached again at the end, which shows that deleting the
// list also releases its strings.
TEST(StringList, appendKeepsOrderAndOwnsCopies)
{
    int64_t live = ktc_HeapLiveBlocks();
    Kerr_ErrorReport *err = nullptr;
    char text[] = "first";
    Kstr_StringList *list = kstr_StringListAppend(nullptr, text, &err);
    ASSERT_EQ(err, nullptr);
    // Changing the caller's buffer after the append shows whether the list kept a copy or only the
    // pointer.
    text[0] = 'X';
    list = kstr_StringListAppend(list, "second", &err);
    // A null text is stored as an empty string, so it still takes a place and the entries can be
    // read without null checks.
    list = kstr_StringListAppend(list, nullptr, &err);
    ASSERT_EQ(list->count, 3);
    EXPECT_STREQ(list->strings[0], "first");
    EXPECT_STREQ(list->strings[1], "second");
    EXPECT_STREQ(list->strings[2], "");
    kstr_StringListDelete(list);
    kstr_StringListDelete(nullptr);
    EXPECT_EQ(ktc_HeapLiveBlocks(), live);
}

// An append that fails must not cost the caller the existing list: the same pointer comes back,
// with its count and strings unchanged. The run is repeated with a different allocation failing
// until the append succeeds.
TEST(StringList, failedAppendLeavesListAsItWas)
{
    Kerr_ErrorReport *err = nullptr;
    Kstr_StringList *list = kstr_StringListAppend(nullptr, "kept", &err);
    int reached = failEachAllocation([&] {
        Kerr_ErrorReport *e = nullptr;
        Kstr_StringList *same = kstr_StringListAppend(list, "added", &e);
        EXPECT_EQ(same, list);
        if (e) {
            EXPECT_EQ(list->count, 1);
            EXPECT_STREQ(list->strings[0], "kept");
            kerr_DeleteErrorReportEx(&e);
            return false;
        }
        // Undo the append so that the next run starts from the same list.
        kmsc_HeapFree(list->strings[--list->count]);
        return true;
    });
    EXPECT_EQ(reached, 2);
    kstr_StringListDelete(list);
}

// With no list to return, a failure gives null. Both deletes run on either outcome, so they must
// accept null as well as a real object.
TEST(StringList, failedFirstAppendGivesNullAndNoLeak)
{
    int reached = failEachAllocation([] {
        Kerr_ErrorReport *e = nullptr;
        Kstr_StringList *list = kstr_StringListAppend(nullptr, "x", &e);
        bool ok = list != nullptr && e == nullptr;
        if (!ok) {
            EXPECT_EQ(list, nullptr);
        }
        kstr_StringListDelete(list);
        kerr_DeleteErrorReportEx(&e);
        return ok;
    });
    // One more failing allocation than for an append to an existing list, since the list itself
    // has to be made too.
    EXPECT_EQ(reached, 3);
}

TEST(StringList, madeFromArrayAndFromNumber)
{
    int64_t live = ktc_HeapLiveBlocks();
    const char *texts[] = {"Initial", "Fixed", nullptr, "Unknown"};
    Kerr_ErrorReport *err = nullptr;
    Kstr_StringList *list = kstr_StringToStringList(4, texts, &err);
    ASSERT_EQ(err, nullptr);
    ASSERT_EQ(list->count, 4);
    EXPECT_STREQ(list->strings[0], "Initial");
    EXPECT_STREQ(list->strings[2], "");
    EXPECT_STREQ(list->strings[3], "Unknown");
    kstr_StringListDelete(list);

    // A count of 0 needs no array and gives an empty list, not null, so callers can tell it from a
    // failure. A count of 2 without an array is an error, as checked below.
    list = kstr_StringToStringList(0, nullptr, &err);
    ASSERT_NE(list, nullptr);
    EXPECT_EQ(list->count, 0);
    kstr_StringListDelete(list);

    // Written as a subtraction because 2147483648 does not fit a 32-bit int, so negating that
    // literal would not have type int.
    list = kstr_LongToStringList(-2147483647 - 1, &err);
    ASSERT_NE(list, nullptr);
    EXPECT_STREQ(list->strings[0], "-2147483648");
    kstr_StringListDelete(list);

    EXPECT_EQ(kstr_StringToStringList(-1, texts, &err), nullptr);
    EXPECT_NE(err, nullptr);
    kerr_DeleteErrorReportEx(&err);
    EXPECT_EQ(kstr_StringToStringList(2, nullptr, &err), nullptr);
    EXPECT_NE(err, nullptr);
    kerr_DeleteErrorReportEx(&err);
    EXPECT_EQ(ktc_HeapLiveBlocks(), live);
}

// The expected numbers are two plus one for each string: 5 for three texts and 3 for a single
// number. A change in how lists are allocated changes them.
TEST(StringList, everyAllocationFailureOfListMakersIsReported)
{
    const char *texts[] = {"a", "b", "c"};
    EXPECT_EQ(failEachAllocation([&] {
        Kerr_ErrorReport *e = nullptr;
        Kstr_StringList *list = kstr_StringToStringList(3, texts, &e);
        bool ok = list && !e;
        // Null and a report must come together: a null list without a report, or a list with one,
        // would mislead the caller.
        EXPECT_EQ(!list, e != nullptr);
        kstr_StringListDelete(list);
        kerr_DeleteErrorReportEx(&e);
        return ok;
    }), 5);
    EXPECT_EQ(failEachAllocation([&] {
        Kerr_ErrorReport *e = nullptr;
        Kstr_StringList *list = kstr_LongToStringList(7, &e);
        bool ok = list && !e;
        kstr_StringListDelete(list);
        kerr_DeleteErrorReportEx(&e);
        return ok;
    }), 3);
}

// A file name and the three parts expected from it. The path keeps its closing slash, and the root
// is the name part without its last extension.
struct NameParts {
    const char *name;
    const char *path;
    const char *namePart;
    const char *root;
};

// Only the last dot of the name part counts, so "archive.tar.gz" gives "archive.tar". A leading
// dot starts no extension, and a dot in a folder name such as "/x.d/" is not considered.
TEST(FileNameParts, splitFolderNameAndRoot)
{
    const NameParts cases[] = {
        {"/data/run/a.img", "/data/run/", "a.img", "a"},
        {"a.img", "", "a.img", "a"},
        {"/data/run/", "/data/run/", "", ""},
        {"/x/archive.tar.gz", "/x/", "archive.tar.gz", "archive.tar"},
        {"/x/.hidden", "/x/", ".hidden", ".hidden"},
        {"/x.d/noext", "/x.d/", "noext", "noext"},
        {"/top", "/", "top", "top"},
        {"", "", "", ""},
        {"rel/dir/img.tif", "rel/dir/", "img.tif", "img"},
    };
    // The three calls share one buffer, so each result is compared before the next call overwrites
    // it.
    for (const NameParts &c : cases) {
        char buffer[64];
        EXPECT_STREQ(kstr_GetPathPart(c.name, buffer, sizeof buffer), c.path) << c.name;
        EXPECT_STREQ(kstr_GetNamePart(c.name, buffer, sizeof buffer), c.namePart) << c.name;
        EXPECT_STREQ(kstr_GetRootPart(c.name, buffer, sizeof buffer), c.root) << c.name;
    }
}

TEST(FileNameParts, neverWritePastTheBuffer)
{
    char buffer[8];
    // The filler makes a stray write visible. With size 5 the result is four characters and the
    // terminator in places 0 to 4, so place 5 must still hold '#'.
    memset(buffer, '#', sizeof buffer);
    EXPECT_STREQ(kstr_GetNamePart("/d/abcdefghijkl.img", buffer, 5), "abcd");
    EXPECT_EQ(buffer[5], '#');
    EXPECT_STREQ(kstr_GetPathPart("/long/folder/name/x", buffer, 4), "/lo");
    // Size 1 has room for the terminator alone and gives an empty string; size 0 has room for
    // nothing and gives null.
    EXPECT_STREQ(kstr_GetRootPart("/d/abcdefghijkl.img", buffer, 1), "");
    EXPECT_EQ(kstr_GetRootPart("/d/a.img", buffer, 0), nullptr);
    EXPECT_EQ(kstr_GetNamePart(nullptr, buffer, 8), nullptr);
    EXPECT_EQ(kstr_GetPathPart("/d/a", nullptr, 8), nullptr);
    // The two parts joined rebuild the name.
    char path[64], name[64];
    // Two buffers are needed because both results are in use within one expression.
    std::string joined = std::string(kstr_GetPathPart("/b/c/d.img", path, 64)) + kstr_GetNamePart("/b/c/d.img", name, 64);
    EXPECT_EQ(joined, "/b/c/d.img");
}

TEST(Strings, environmentValueIsAHeapCopy)
{
    setenv("KSTR_TEST_VALUE", "value one", 1);
    unsetenv("KSTR_TEST_UNSET");
    int64_t live = ktc_HeapLiveBlocks();
    char *v = kstr_GetEnv("KSTR_TEST_VALUE");
    ASSERT_NE(v, nullptr);
    EXPECT_STREQ(v, "value one");
    // Exactly one more live block: the value is a heap copy, which the caller must free.
    EXPECT_EQ(ktc_HeapLiveBlocks(), live + 1);
    kmsc_HeapFree(v);
    EXPECT_EQ(kstr_GetEnv("KSTR_TEST_UNSET"), nullptr);
    EXPECT_EQ(kstr_GetEnv(nullptr), nullptr);
    // Makes the next heap allocation fail, which must give null and leave no block behind.
    ktc_HeapFailAt(1);
    EXPECT_EQ(kstr_GetEnv("KSTR_TEST_VALUE"), nullptr);
    EXPECT_EQ(ktc_HeapLiveBlocks(), live);
}

TEST(Strings, catAndSprintfMakeHeapStrings)
{
    int64_t live = ktc_HeapLiveBlocks();
    char *s = kstr_StringCat(nullptr, "/data/", "file.img");
    EXPECT_STREQ(s, "/data/file.img");
    kmsc_HeapFree(s);
    // The first argument lands after the second, so "/" and "a" give "a/". A null argument adds
    // nothing.
    s = kstr_StringCat("/", "a", nullptr);
    EXPECT_STREQ(s, "a/");
    kmsc_HeapFree(s);
    // Long enough to show that the result is sized to the text, not cut at a fixed length.
    std::string longText(5000, 'z');
    s = kstr_Sprintf("%s: %d <%s>", "name", 42, longText.c_str());
    EXPECT_EQ(std::string(s), "name: 42 <" + longText + ">");
    kmsc_HeapFree(s);
    EXPECT_EQ(kstr_Sprintf(nullptr), nullptr);
    ktc_HeapFailAt(1);
    EXPECT_EQ(kstr_StringCat("", "a", "b"), nullptr);
    ktc_HeapFailAt(1);
    EXPECT_EQ(kstr_Sprintf("%d", 1), nullptr);
    EXPECT_EQ(ktc_HeapLiveBlocks(), live);
}

TEST(Strings, booleanWords)
{
    // Case and surrounding blanks do not matter, and any nonzero whole number counts as true. The
    // entire text must match, so "1x" and "truely" give 0, as do unknown words, empty text and
    // null.
    const struct {
        const char *text;
        int32_t value;
    } cases[] = {
        {"1", 1}, {"0", 0}, {"true", 1}, {"TRUE", 1}, {" Yes ", 1}, {"on", 1}, {"false", 0}, {"off", 0},
        {"no", 0}, {"2", 1}, {"-1", 1}, {"", 0}, {"maybe", 0}, {"1x", 0}, {"truely", 0}, {nullptr, 0},
    };
    for (const auto &c : cases) EXPECT_EQ(kstr_StringToBoolean(c.text), c.value) << (c.text ? c.text : "(null)");
}

TEST(Strings, comparisonsHandleCaseAndNulls)
{
    EXPECT_TRUE(kstr_Eqic("Geographic (Lat/Lon)", "geographic (lat/lon)"));
    EXPECT_FALSE(kstr_Eqic("feet", "feet2"));
    EXPECT_TRUE(kstr_Eqic(nullptr, nullptr));
    EXPECT_FALSE(kstr_Eqic("a", nullptr));
    EXPECT_TRUE(kstr_Eqnic("Degrees", "DEG", 3));
    // The fourth character compares 'r' with the end of "DEG", so a count beyond the shorter text
    // makes them differ.
    EXPECT_FALSE(kstr_Eqnic("Degrees", "DEG", 4));
    EXPECT_TRUE(kstr_Eqnic("Init", "i", 1));
    // The comparison stops where both texts end, even if the count is larger.
    EXPECT_TRUE(kstr_Eqnic("ab", "ab", 10));

    EXPECT_EQ(ktxt_Text_strcmp("abc", "abc"), 0);
    EXPECT_LT(ktxt_Text_strcmp("abc", "abd"), 0);
    EXPECT_GT(ktxt_Text_strcmp("b", "abc"), 0);
    EXPECT_NE(ktxt_Text_strcmp("abc", "ABC"), 0);
    EXPECT_EQ(ktxt_Text_strcmp(nullptr, nullptr), 0);
    // Null sorts before the empty string, and two nulls are equal, which keeps the order
    // consistent for sorting.
    EXPECT_LT(ktxt_Text_strcmp(nullptr, ""), 0);
    EXPECT_GT(ktxt_Text_strcmp("", nullptr), 0);
    EXPECT_EQ(ktxt_Text_strncmp("history line", "history", 7), 0);
    EXPECT_NE(ktxt_Text_strncmp("history line", "history", 8), 0);

    const char *text = "one two two";
    // The result points into the searched text at the first match, offset 4, so it must not be
    // freed.
    EXPECT_EQ(kstr_SubString(text, "two"), text + 4);
    EXPECT_EQ(kstr_SubString(text, "Two"), nullptr);
    EXPECT_EQ(kstr_SubString(text, ""), text);
    EXPECT_EQ(kstr_SubString(nullptr, "a"), nullptr);
}
