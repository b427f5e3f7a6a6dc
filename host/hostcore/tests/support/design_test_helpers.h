// Helpers for tests of MIF design definers and node-tree files: the text of
// a report chain, a per-process node-tree file path in the test's temporary
// folder, and the sweep that fails each allocation of a design definer in
// turn. Header-only, so the tests of libraries outside hostcore (rfmodel)
// can use it without linking the hostcore test support. Never writes
// outside TARVEX_TMPDIR (or /tmp).
#ifndef HOST_HOSTCORE_TESTS_SUPPORT_DESIGN_TEST_HELPERS_H
#define HOST_HOSTCORE_TESTS_SUPPORT_DESIGN_TEST_HELPERS_H

#include "host/hostcore/kerr.h"
#include "host/hostcore/kmif.h"
#include "host/hostcore/kmsc_testctl.h"

#include <gtest/gtest.h>

#include <sys/stat.h>
#include <unistd.h>

#include <cstdint>
#include <cstdlib>
#include <string>

/* Texts of a report and its previous reports, each followed by " | ";
 * "(no report)" when there is none. */
inline std::string reportChain(const Kerr_ErrorReport *r)
{
    if (!r) return "(no report)";
    std::string out;
    for (; r; r = kerr_ErrorReportPrevious(r)) out += std::string(kerr_ErrorReportText(r)) + " | ";
    return out;
}

/* <TARVEX_TMPDIR or /tmp>/<prefix><stem>_<pid>.hfa; the folder is made if
 * missing. The process id keeps parallel test processes apart. */
inline std::string nodeTreeTempPath(const std::string &prefix, const std::string &stem)
{
    const char *dir = getenv("TARVEX_TMPDIR");
    std::string folder = dir && *dir ? dir : "/tmp";
    mkdir(folder.c_str(), 0700);
    return folder + "/" + prefix + stem + "_" + std::to_string(getpid()) + ".hfa";
}

/* Fails allocation n = 1, 2, ... of `define` on a fresh dictionary until a
 * run no longer reaches the failure. Every failing run must return no
 * design, report as `expectFailed` checks, leave no half-made design in the
 * dictionary and leak nothing; the first run past the last allocation must
 * define the design without a report. */
inline void expectEachFailedAllocationOfTheDefinerIsReported(
    Kmif_Design *(*define)(Kmif_Dictionary *, Kerr_ErrorReport **),
    void (*expectFailed)(const Kerr_ErrorReport *))
{
    int64_t live = ktc_HeapLiveBlocks();
    int failures = 0;
    for (int64_t n = 1; n < 1000; n++) {
        Kerr_ErrorReport *err = nullptr;
        Kmif_Dictionary *dict = kmif_DictionaryCreate(&err);
        ASSERT_NE(dict, nullptr) << reportChain(err);
        ktc_HeapFailAt(n);
        Kmif_Design *design = define(dict, &err);
        bool fired = !ktc_HeapFailPending();
        ktc_HeapFailAt(0);
        if (!fired) {
            // Allocation n is past the last one the definer makes.
            EXPECT_NE(design, nullptr) << reportChain(err);
            EXPECT_EQ(err, nullptr) << reportChain(err);
            kmif_DictionaryDestroy(dict, nullptr);
            break;
        }
        failures++;
        EXPECT_EQ(design, nullptr) << "allocation " << n;
        expectFailed(err);
        EXPECT_EQ(kmif_DictionaryDesignCount(dict), 0) << "a half-made design stayed after allocation " << n;
        kerr_DeleteErrorReportEx(&err);
        kmif_DictionaryDestroy(dict, nullptr);
        EXPECT_EQ(ktc_HeapLiveBlocks(), live) << "leak after failing allocation " << n;
    }
    EXPECT_GT(failures, 0) << "the definer allocated nothing";
    EXPECT_EQ(ktc_HeapLiveBlocks(), live);
}

#endif
