// File-name parts by part code.
#include "host/hostcore/kerr_testctl.h"
#include "host/hostcore/kfnp.h"
#include "host/hostcore/kmsc.h"
#include "host/hostcore/kmsc_testctl.h"

#include <gtest/gtest.h>

// Splits paths into folder and base name and copies names to their internal form, checking both
// the results and the refusals. A successful call hands the caller a string to release with
// kmsc_HeapFree; a failed one returns null and leaves a report to delete. Where memory is at
// stake, the count of live heap blocks is taken before the calls and must be the same after them.
TEST(FileNameGet, folderAndBaseNameParts)
{
    // Only the last extension is cut, so "lib.v2.dll" gives "lib.v2", and a leading dot does not
    // start one: ".profile" stays whole. A folder part ends in a separator and is "./" when the
    // path has none.
    const struct {
        const char *path;
        int32_t part;
        const char *expected;
    } cases[] = {
        {"/work/build/BlockmodelInterfaces/camera.dll", KFNP_BASENAME, "camera"},
        {"./BlockmodelInterfaces/lib.v2.dll", KFNP_BASENAME, "lib.v2"},
        {"camera", KFNP_BASENAME, "camera"},
        {"/d/.profile", KFNP_BASENAME, ".profile"},
        {"/data/images/a.img", KFNP_FOLDER, "/data/images/"},
        {"/a.img", KFNP_FOLDER, "/"},
        {"a.img", KFNP_FOLDER, "./"},
        {"rel/a.img", KFNP_FOLDER, "rel/"},
    };
    int64_t live = ktc_HeapLiveBlocks();
    for (const auto &c : cases) {
        Kerr_ErrorReport *err = nullptr;
        char *part = kfnp_FileNameGet(c.path, c.part, -1, &err);
        EXPECT_EQ(err, nullptr) << c.path;
        ASSERT_NE(part, nullptr) << c.path;
        EXPECT_STREQ(part, c.expected) << c.path << " part " << c.part;
        kmsc_HeapFree(part);
    }
    EXPECT_EQ(ktc_HeapLiveBlocks(), live);
}

TEST(FileNameGet, badRequestsAreReports)
{
    // "/d/" has a folder but nothing after the last separator, so there is no base name to give.
    const struct {
        const char *path;
        int32_t part;
    } cases[] = {{"/d/a.img", 3}, {"/d/a.img", -1}, {nullptr, KFNP_BASENAME}, {"", KFNP_FOLDER}, {"/d/", KFNP_BASENAME}};
    for (const auto &c : cases) {
        Kerr_ErrorReport *err = nullptr;
        EXPECT_EQ(kfnp_FileNameGet(c.path, c.part, -1, &err), nullptr);
        EXPECT_NE(err, nullptr) << (c.path ? c.path : "(null)") << " part " << c.part;
        kerr_DeleteErrorReportEx(&err);
    }
}

TEST(FileNameGet, outOfMemoryIsAReportAndNoLeak)
{
    for (int32_t part : {KFNP_FOLDER, KFNP_BASENAME}) {
        int64_t live = ktc_HeapLiveBlocks();
        Kerr_ErrorReport *err = nullptr;
        // Set again in each round, so that both part codes meet the failure.
        ktc_HeapFailAt(1);
        EXPECT_EQ(kfnp_FileNameGet("/d/a.img", part, -1, &err), nullptr);
        EXPECT_NE(err, nullptr);
        kerr_DeleteErrorReportEx(&err);
        EXPECT_EQ(ktc_HeapLiveBlocks(), live);
    }
}

TEST(FileNameExternalToInternal, copiesTheName)
{
    Kerr_ErrorReport *err = nullptr;
    char *name = kfnp_FileNameExternalToInternal("/data/My Images/a b.img", &err);
    EXPECT_STREQ(name, "/data/My Images/a b.img");
    kmsc_HeapFree(name);
    EXPECT_EQ(kfnp_FileNameExternalToInternal(nullptr, &err), nullptr);
    EXPECT_NE(err, nullptr);
    kerr_DeleteErrorReportEx(&err);
    int64_t live = ktc_HeapLiveBlocks();
    ktc_HeapFailAt(1);
    EXPECT_EQ(kfnp_FileNameExternalToInternal("x", &err), nullptr);
    EXPECT_NE(err, nullptr);
    kerr_DeleteErrorReportEx(&err);
    EXPECT_EQ(ktc_HeapLiveBlocks(), live);
}
