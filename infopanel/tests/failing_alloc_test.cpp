/*
 * The dialog's entry points with each operator new inside them failing in
 * turn (the dialog's own strings and lists, and those of the host calls it
 * makes): no exception leaves an entry point and a failing run raises its
 * report or shows it. One row per entry point, each on a view of an open
 * image. (Blocks a failing run leaves are counted, not asserted: a failed
 * initialisation keeps its half-made class record, as every failure of it
 * does.)
 */
#include "infopanel/tests/support/panelfixture.h"
#include "infopanel/infopanel_testctl.h"
#include "infopanel/internal.h"
#include "host/hostcore/kmsc.h"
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
