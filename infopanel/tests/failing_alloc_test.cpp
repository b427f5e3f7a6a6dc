/*
 * The dialog's entry points with each operator new inside them failing in
 * turn (the dialog's own strings and lists, and those of the host calls it
 * makes): no exception leaves an entry point and a failing run raises its
 * report or shows it. One row per entry point, each on a view of an open
 * image (blocks a failing view creation leaves are counted, not
 * asserted). An initialisation that fails at any allocation, of the toolkit
 * heap or of operator new, leaves no class record behind: the next one
 * starts again and opens a view.
 */
#include "infopanel/tests/support/panelfixture.h"
#include "infopanel/infopanel_testctl.h"
#include "infopanel/internal.h"
#include "host/hostcore/kmsc.h"
#include "host/hostcore/kmsc_testctl.h"
#include "host/hostcore/tests/support/failing_new.h"

#include <gtest/gtest.h>

#include <functional>
#include <string>
#include <vector>

TEST(InfoPanelEntryPoints, everyFailingContainerAllocationIsReported)
{
    panelQuietStart();
    const std::string file = panelTempPath("failnew.img"), script = panelScriptPath();
    /* map information without a projection: the projection library's own
     * allocations are not swept, it does not survive them */
    const Kprj_MapInfo map = panelMapInfo(26, 3);
    panelWriteFile(file, panelThreeLayers(), &map, {});
    struct Row {
        const char *name;
        std::function<void()> reset;
        std::function<void(Kerr_ErrorReport **)> call;
        std::vector<std::string> reports;
        bool allocates = true; /* false: reaches no operator new, so it cannot throw */
    };
    InfoPanelView *view = nullptr;
    auto fresh = [&] {
        ktc_InfoPanelReset();
        panelInit(panelScriptPath(), 0);
        view = nullptr;
    };
    auto withView = [&] {
        fresh();
        view = panelOpenView(file);
    };
    const std::vector<Row> rows = {
        {"koml_InfoPanelInit", [&] { ktc_InfoPanelReset(); },
         [&](Kerr_ErrorReport **err) {
             koml_InfoPanelInit(script.c_str(), "failnew", 0, nullptr, 0, err);
         },
         {"Out of memory", "Unable to initialize toolkit", "Unable to parse " + script,
          "Unable to get handle to main frame"}},
        {"koml_InfoPanelCreate", fresh,
         [&](Kerr_ErrorReport **err) {
             InfoPanelView *v = koml_InfoPanelCreate(file.c_str(), nullptr, err);
             if (v) koml_InfoPanelDestroy(v, nullptr);
             /* the name a failed creation keeps for the next view */
             kmsc_HeapFree(pendingImageName);
             pendingImageName = nullptr;
         },
         {"Unable to create new InfoPanel view"}},
        {"koml_InfoPanelShow", withView, [&](Kerr_ErrorReport **err) { koml_InfoPanelShow(view, err); }, {}, false},
        {"koml_InfoPanelDestroy", withView, [&](Kerr_ErrorReport **err) { koml_InfoPanelDestroy(view, err); }, {},
         false},
        {"koml_InfoPanelDestroyAll", withView, [&](Kerr_ErrorReport **err) { koml_InfoPanelDestroyAll(err); }, {},
         false},
    };
    for (const Row &row : rows) {
        SCOPED_TRACE(row.name);
        failnew::Sweep s = failnew::sweep(row.reset, row.call);
        if (row.allocates)
            failnew::expectContained(s, row.name, row.reports);
        else
            EXPECT_EQ(s.reached, 0) << row.name << " reaches an operator new";
    }
    ktc_InfoPanelReset();
    unlink(file.c_str());
}

/* The initialisation failing at each allocation in turn, of the toolkit
 * heap and of operator new: every failing run reports and leaves no class
 * record (nor any block) behind, and a clean initialisation after it
 * succeeds without the "already initialized" warning and opens a view of
 * an image. */
TEST(InfoPanelInit, aFailedInitialisationLeavesNoClassRecordSoTheNextStartsAgain)
{
    panelQuietStart();
    const std::string file = panelTempPath("failinit.img"), script = panelScriptPath();
    const Kprj_MapInfo map = panelMapInfo(26, 3);
    panelWriteFile(file, panelThreeLayers(), &map, {});
    int32_t failed = 0, restarted = 0;
    /* a failed initialisation, then a clean one that must start afresh */
    auto failThenInit = [&](Kerr_ErrorReport **err) {
        int32_t ok = koml_InfoPanelInit(script.c_str(), "failinit", 0, nullptr, 0, err);
        failnew::Paused paused;
        int32_t pending = ktc_HeapFailPending();
        ktc_HeapFailAt(0);
        if (ok) return;
        ++failed;
        EXPECT_NE(*err, nullptr) << "a failed initialisation without a report";
        Kerr_ErrorReport *again = nullptr;
        EXPECT_EQ(koml_InfoPanelInit(script.c_str(), "failinit", 0, nullptr, 0, &again), 1);
        EXPECT_EQ(again, nullptr) << panelReportText(again);
        kerr_DeleteErrorReportEx(&again);
        InfoPanelView *view = panelOpenView(file);
        restarted += view != nullptr;
        ktc_InfoPanelReset();
        if (pending) ktc_HeapFailAt(pending);
    };
    for (int64_t n = 1; n < 2000; n++) {
        ktc_InfoPanelReset();
        int64_t live = ktc_HeapLiveBlocks();
        Kerr_ErrorReport *err = nullptr;
        ktc_HeapFailAt(n);
        failThenInit(&err);
        bool fired = !ktc_HeapFailPending();
        ktc_HeapFailAt(0);
        kerr_DeleteErrorReportEx(&err);
        ktc_InfoPanelReset();
        EXPECT_EQ(ktc_HeapLiveBlocks(), live) << "toolkit-heap failure " << n;
        if (!fired) break;
    }
    int32_t heapFailures = failed;
    EXPECT_GT(heapFailures, 0);
    failnew::Sweep s = failnew::sweep([] { ktc_InfoPanelReset(); }, failThenInit);
    failnew::expectContained(s, "koml_InfoPanelInit", {"Out of memory", "Unable to initialize toolkit",
                                                      "Unable to parse " + script, "Unable to get handle to main frame"});
    EXPECT_EQ(s.leaking, 0);
    EXPECT_GT(failed, heapFailures);
    EXPECT_EQ(restarted, failed) << "initialisations after a failed one that could not open a view";
    ktc_InfoPanelReset();
    unlink(file.c_str());
}
