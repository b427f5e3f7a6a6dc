// Library instances: create callback arguments, prefixed look-up, refusal and close.
#include "host/hostcore/kdll.h"
#include "host/hostcore/kdll_testctl.h"
#include "host/hostcore/kerr_testctl.h"

#include <gtest/gtest.h>
#include <string>

// Opens instances of one test library with a recording callback, then checks what the callback was
// given and what is left open. An open that reaches createRecord overwrites the shared seen, so a
// test resets seen and sets its refuse or report switch before the open, and reads the results out
// before the next one. The record handed back is seen itself, which is how a close shows up in its
// destroyed count.
static const std::string target = std::string(KT_PLUGIN_DIR) + "/kdlltarget.dll";

struct Seen {
    std::string key;
    Kdll_Library *library = nullptr;
    std::string prefix;
    int32_t flag = -1;
    bool refuse = false;
    bool report = false;
    int destroyed = 0;
};
static Seen seen;

// A null prefix is stored as the text "(null)", because a std::string cannot be assigned from a
// null pointer. Returning null is the refusal; with report set, a severity 2 report is raised
// before it.
static void *createRecord(const char *key, Kdll_Library *library, const char *prefix, int32_t flag,
                          Kerr_ErrorReport **err)
{
    seen.key = key;
    seen.library = library;
    seen.prefix = prefix ? prefix : "(null)";
    seen.flag = flag;
    if (seen.report) KERR_RAISE(err, 2, nullptr, "refused by the callback");
    return seen.refuse || seen.report ? nullptr : &seen;
}

static void destroyRecord(void *record) { ((Seen *)record)->destroyed++; }

TEST(LibraryInstances, createCallbackGetsKeyLibraryPrefixAndFlag)
{
    seen = Seen();
    Kerr_ErrorReport *err = nullptr;
    void *r = kdll_InstanceOpenByClassName("TestClass", target.c_str(), "kdlltarget", 1, createRecord, destroyRecord, &err);
    ASSERT_EQ(err, nullptr);
    EXPECT_EQ(r, &seen);
    EXPECT_EQ(seen.key, target);
    EXPECT_EQ(seen.prefix, "kdlltarget");
    EXPECT_EQ(seen.flag, 1);

    typedef int32_t (*Fn)(void);
    // One entry name leads to two functions: 22 comes back through the prefix and 11 without it.
    // Calling them tells them apart, which a check for non-null alone would not.
    Fn prefixed = (Fn)kdll_FindIfPresent(seen.library, "plainEntry", "kdlltarget", &err);
    Fn plain = (Fn)kdll_FindIfPresent(seen.library, "plainEntry", nullptr, &err);
    ASSERT_NE(prefixed, nullptr);
    ASSERT_NE(plain, nullptr);
    EXPECT_EQ(prefixed(), 22);
    EXPECT_EQ(plain(), 11);
    EXPECT_EQ(kdll_FindIfPresent(seen.library, "noSuchEntry", nullptr, &err), nullptr);
    EXPECT_EQ(err, nullptr) << "a missing entry is not a failure";
    // A prefix that matches nothing gives null; it does not fall back to the plain entry found
    // above.
    EXPECT_EQ(kdll_FindIfPresent(seen.library, "plainEntry", "other", &err), nullptr);

    std::string key = seen.key;
    EXPECT_EQ(ktc_DllOpenInstances(), 1);
    kdll_InstanceClose(key.c_str());
    EXPECT_EQ(seen.destroyed, 1);
    EXPECT_EQ(ktc_DllOpenInstances(), 0);
    kdll_InstanceClose(key.c_str()); // already closed: nothing
    EXPECT_EQ(seen.destroyed, 1);
}

TEST(LibraryInstances, refusalsAndMissingFilesLeaveNothingOpen)
{
    Kerr_ErrorReport *err = nullptr;
    seen = Seen();
    seen.refuse = true;
    EXPECT_EQ(kdll_InstanceOpenByClassName("TestClass", target.c_str(), nullptr, 0, createRecord, destroyRecord, &err), nullptr);
    EXPECT_EQ(err, nullptr) << "a silent refusal stays silent";

    seen = Seen();
    seen.report = true;
    EXPECT_EQ(kdll_InstanceOpenByClassName("TestClass", target.c_str(), nullptr, 0, createRecord, destroyRecord, &err), nullptr);
    // The callback's own report is the older link, index 1; the open adds a newer one on top,
    // hence a length of 2.
    ASSERT_EQ(ktc_ErrorReportLength(err), 2);
    EXPECT_STREQ(kerr_ErrorReportText(ktc_ErrorReportLink(err, 1)), "refused by the callback");
    kerr_DeleteErrorReportEx(&err);

    EXPECT_EQ(kdll_InstanceOpenByClassName("TestClass", "/no/such.dll", nullptr, 0, createRecord, destroyRecord, &err), nullptr);
    EXPECT_NE(err, nullptr);
    kerr_DeleteErrorReportEx(&err);
    // Unlike a missing entry, a null library does count as a failure and is reported.
    EXPECT_EQ(kdll_FindIfPresent(nullptr, "plainEntry", nullptr, &err), nullptr);
    EXPECT_NE(err, nullptr);
    kerr_DeleteErrorReportEx(&err);
    EXPECT_EQ(ktc_DllOpenInstances(), 0);
}

TEST(LibraryInstances, secondInstanceOfOnePathGetsItsOwnKey)
{
    seen = Seen();
    void *a = kdll_InstanceOpenByClassName("TestClass", target.c_str(), nullptr, 0, createRecord, destroyRecord, nullptr);
    // Copied now because the second open overwrites seen.key.
    std::string first = seen.key;
    void *b = kdll_InstanceOpenByClassName("TestClass", target.c_str(), nullptr, 0, createRecord, destroyRecord, nullptr);
    std::string second = seen.key;
    // Both opens return &seen, so only the keys can tell the two instances apart.
    ASSERT_TRUE(a && b);
    EXPECT_NE(first, second);
    EXPECT_EQ(second, target + "#2");
    kdll_InstanceClose(first.c_str());
    kdll_InstanceClose(second.c_str());
    EXPECT_EQ(ktc_DllOpenInstances(), 0);
}
