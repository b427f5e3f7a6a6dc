// Search lists: expansion of ${VAR} references, folder order, name order, pattern.
#include "host/hostcore/kfio_search.h"
#include "host/hostcore/kmsc_testctl.h"

#include <gtest/gtest.h>
#include <cstdlib>
#include <fstream>
#include <string>
#include <sys/stat.h>
#include <unistd.h>
#include <vector>

// The process id in the base path keeps runs at the same time apart. The mkdir results are ignored
// because the base folder already exists from the second call on. Each temporary stream closes at
// the end of its statement, so the files are on disk before the path is returned.
static std::string makeFolder(const std::string &name, const std::vector<std::string> &files)
{
    const char *tmp = getenv("TARVEX_TMPDIR");
    std::string base = std::string(tmp ? tmp : "/tmp") + "/kfio_search_" + std::to_string(getpid());
    mkdir(base.c_str(), 0700);
    std::string dir = base + "/" + name;
    mkdir(dir.c_str(), 0700);
    for (const std::string &f : files) std::ofstream(dir + "/" + f) << "x";
    return dir;
}

// A null list becomes an empty vector, and the strings are copied before the list that owns them
// is deleted.
static std::vector<std::string> found(const char *list, const char *pattern)
{
    Kerr_ErrorReport *err = nullptr;
    Kstr_StringList *l = kfio_SearchListGenerateAndIdentifyFiles(list, pattern, &err);
    EXPECT_EQ(err, nullptr);
    std::vector<std::string> out;
    for (int32_t i = 0; l && i < l->count; i++) out.push_back(l->strings[i]);
    kstr_StringListDelete(l);
    return out;
}

TEST(SearchLists, foldersInListOrderNamesInByteOrderPatternOnly)
{
    int64_t live = ktc_HeapLiveBlocks();
    std::string a = makeFolder("a", {"zeta.dll", "alpha.dll", "notes.txt", ".hidden.dll"});
    std::string b = makeFolder("b", {"beta.dll"});
    mkdir((a + "/sub.dll").c_str(), 0700); // a folder is not a file
    // Folder b comes first although its path sorts after a, which separates list order from name
    // order. The empty entry and the missing folder must be skipped without a report. The dot file
    // matches by its ending but is not expected in the result.
    std::string list = b + ";" + a + ";;/no/such/folder";
    std::vector<std::string> expected = {b + "/beta.dll", a + "/alpha.dll", a + "/zeta.dll"};
    EXPECT_EQ(found(list.c_str(), "*.dll"), expected);
    EXPECT_EQ(ktc_HeapLiveBlocks(), live);
}

TEST(SearchLists, expandsEnvironmentReferencesAndPlatformDefaults)
{
    std::string a = makeFolder("env", {"one.dll"});
    setenv("KT_SEARCH_TEST_DIR", a.c_str(), 1);
    EXPECT_EQ(found("${KT_SEARCH_TEST_DIR}", "*.dll"), std::vector<std::string>{a + "/one.dll"});

    // Cuts the last path component, leaving the folder that holds env, so that HOME plus /env
    // leads back to it.
    std::string parent = a.substr(0, a.rfind('/'));
    unsetenv("PERSONAL");
    setenv("HOME", parent.c_str(), 1);
    EXPECT_EQ(found("${PERSONAL}/env", "*.dll"), std::vector<std::string>{a + "/one.dll"}) << "PERSONAL falls back to HOME";
    setenv("PERSONAL", "/no/such/place", 1);
    EXPECT_TRUE(found("${PERSONAL}/env", "*.dll").empty()) << "PERSONAL wins over HOME";

    // With ARCHM unset the reference must expand to the built-in x86_64-linux, the name of the
    // folder created next.
    unsetenv("ARCHM");
    std::string arch = makeFolder("x86_64-linux", {"two.dll"});
    std::string listed = parent + "/${ARCHM}";
    EXPECT_EQ(found(listed.c_str(), "*.dll"), std::vector<std::string>{arch + "/two.dll"});
}

TEST(SearchLists, noMatchGivesNullWithoutReportAndNullListIsReported)
{
    Kerr_ErrorReport *err = nullptr;
    // Finding nothing is a normal result, so a caller must look at the report to tell it from a
    // failure.
    EXPECT_EQ(kfio_SearchListGenerateAndIdentifyFiles("/no/such/folder", "*.dll", &err), nullptr);
    EXPECT_EQ(err, nullptr);
    EXPECT_EQ(kfio_SearchListGenerateAndIdentifyFiles(nullptr, "*.dll", &err), nullptr);
    EXPECT_NE(err, nullptr);
    kerr_DeleteErrorReportEx(&err);
}
