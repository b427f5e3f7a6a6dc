/*
 * The dialog's entry points with each operator new inside them failing in
 * turn (the dialog's own strings and lists, and those of the host calls it
 * makes): no exception leaves an entry point and a failing run raises its
 * report or shows it. One row per entry point, each on a view of an open
 * image (blocks a failing view creation leaves are counted, not
 * asserted). An initialisation that fails at any allocation, of the toolkit
 * heap or of operator new, leaves no class record behind: the next one
 * starts again and opens a view. The part callbacks, run as a person
 * types, chooses and presses through the runtime (and the pixel table's
 * get callback as the table fills), let no exception out either: a failure
 * is shown, as the host shows reports.
 */
#include "infopanel/tests/support/panelfixture.h"
#include "infopanel/infopanel_testctl.h"
#include "infopanel/internal.h"
#include "host/hostcore/kimg.h"
#include "host/hostcore/kmsc.h"
#include "host/hostcore/kmsc_testctl.h"
#include "host/hostcore/kerr_testctl.h"
#include "host/scriptui/keui_cellarray.h"
#include "host/scriptui/koml_dialog.h"
#include "host/scriptui/koml_dialog_testctl.h"
#include "host/scriptui/koml_testctl.h"
#include "host/hostcore/tests/support/failing_new.h"
#include "host/hostcore/tests/support/file_lock.h"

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
    /* what the process makes once (the runtime's root, caches of a first
     * view) is there from now */
    panelInit(script, 0);
    koml_InfoPanelDestroy(panelOpenView(file), nullptr);
    ktc_InfoPanelReset();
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

/* Each part callback of the dialog reached through the runtime as a person
 * reaches it, with each operator new failing in turn (and each toolkit-heap
 * allocation of the layer switches and the change-map OK): no exception leaves
 * the callback (an escape passes the runtime and the dialog's command
 * guards as it would end the host), the action's own call reports nothing
 * but the runtime's own memory failure, every report shown is the memory
 * failure's, and once the views are closed no toolkit-heap block is left
 * of the run and another connection can write the file at once. */
TEST(InfoPanelCallbacks, aFailingAllocationInACallbackIsShownNotThrown)
{
    panelQuietStart();
    const std::string file = panelTempPath("failcb.img"), script = panelScriptPath();
    const Kprj_MapInfo map = panelMapInfo(26, 3);
    const std::vector<Ktc_ImageLayer> layers = panelThreeLayers();
    panelWriteFile(file, layers, &map, {0}); /* a histogram to show */
    std::vector<std::string> names;
    for (const Ktc_ImageLayer &l : layers) names.push_back(l.name);
    const std::vector<std::string> mapBefore = panelFileMapInfoTexts(file, names);
    InfoPanelView *view = nullptr;
    auto closeAll = [] {
        Kerr_ErrorReport *err = nullptr;
        koml_InfoPanelDestroyAll(&err);
        kerr_DeleteErrorReportEx(&err);
    };
    panelInit(script, 0);
    /* a fresh view with the frames a row needs shown */
    auto open = [&](const char *command) {
        return [&, command] {
            closeAll();
            ktc_DialogAnswersClear();
            view = panelOpenView(file);
            if (view && command) {
                Kerr_ErrorReport *err = nullptr;
                kstr_StringListDelete(ktc_OmlInvoke(view->mainFrame, command, &err));
                EXPECT_EQ(err, nullptr) << command << ": " << panelReportText(err);
                kerr_DeleteErrorReportEx(&err);
            }
            ktc_PrintedReportsClear();
        };
    };
    /* the map information of each layer as the last run left it, and
     * each layer an OK changed written back as it was first written (a
     * whole new file costs ten times as long) */
    std::vector<std::string> mapNow = mapBefore;
    auto restoreMaps = [&] {
        std::vector<Kimg_Layer *> held; /* open until all are written: one connection */
        for (size_t i = 0; i < mapNow.size(); i++) {
            if (mapNow[i] == mapBefore[i]) continue;
            Kerr_ErrorReport *err = nullptr;
            const std::string name = file + "(:" + names[i] + ")";
            Kimg_Layer *layer = kimg_LayerOpen(name.c_str(), nullptr, &err, KIMG_OPEN_ACCESS, 1, 0);
            if (layer) kimg_MapInfoWrite(layer, &map, &err);
            EXPECT_EQ(err, nullptr) << panelReportText(err);
            kerr_DeleteErrorReportEx(&err);
            if (layer) held.push_back(layer);
        }
        for (Kimg_Layer *layer : held) kimg_LayerClose(layer, nullptr);
        mapNow = mapBefore;
    };
    /* the change-map frame over the file as first written, a new
     * upper-left x and new units typed into it, and the answer to where
     * the OK writes queued */
    auto typedChange = [&](int32_t answer) {
        return [&, answer] {
            closeAll();
            restoreMaps();
            open("ivChangeMap")();
            if (!view) return;
            Kerr_ErrorReport *err = nullptr;
            ktc_OmlType(view->cmUlxPart, "4321.5", &err);
            EXPECT_EQ(err, nullptr) << panelReportText(err);
            kerr_DeleteErrorReportEx(&err);
            ktc_OmlType(view->cmUnitsPart, "feet", &err);
            EXPECT_EQ(err, nullptr) << panelReportText(err);
            kerr_DeleteErrorReportEx(&err);
            ktc_DialogAnswerPush(answer);
            ktc_PrintedReportsClear();
        };
    };
    struct Row {
        const char *name;
        std::function<void()> reset;
        std::function<void(Kerr_ErrorReport **)> call;
        bool writesMap = false; /* the file's map information is checked after each run */
        bool heapSwept = false; /* each toolkit-heap allocation fails in turn too */
    };
    auto pressOk = [&](Kerr_ErrorReport **err) { ktc_OmlPress(view->cmOkPart, err); };
    const std::vector<Row> rows = {
        {"layerNumberInputCB", open(nullptr),
         [&](Kerr_ErrorReport **err) { ktc_OmlType(view->currentLayerPart, "2", err); }, false, true},
        {"layerNameInputCB", open(nullptr),
         [&](Kerr_ErrorReport **err) { ktc_OmlChoose(view->currentLayerNamePart, 1, err); }, false, true},
        {"histDismissCB", open("ivDisplayHist"),
         [&](Kerr_ErrorReport **err) { ktc_OmlPress(view->histFrameDismissPart, err); }},
        {"pixelsDismissCB", open("ivDisplayPixels"),
         [&](Kerr_ErrorReport **err) { ktc_OmlPress(view->pixelFrameDismissPart, err); }},
        {"histPrintCB of the histogram frame", open("ivDisplayHist"),
         [&](Kerr_ErrorReport **err) { ktc_OmlPress(view->histFramePrintPart, err); }},
        {"histPrintCB of the main frame", open(nullptr),
         [&](Kerr_ErrorReport **err) { ktc_OmlPress(view->printPart, err); }},
        {"changeMapCancelCB", open("ivChangeMap"),
         [&](Kerr_ErrorReport **err) { ktc_OmlPress(view->cmCancelPart, err); }},
        {"unitsInputCB", open("ivChangeMap"),
         [&](Kerr_ErrorReport **err) { ktc_OmlType(view->cmUnitsPart, "feet", err); }},
        {"prjNameChangedCB", open("ivChangeMap"),
         [&](Kerr_ErrorReport **err) { ktc_OmlType(view->cmPrjNamePart, "Geographic (Lat/Lon)", err); }},
        {"getCellValueCB as the pixel table fills", open(nullptr),
         [&](Kerr_ErrorReport **err) { keui_CAPositionToCell(view->pixelsPart, 1, 2); }},
        {"changeMapOkCB for the current layer", typedChange(KOML_ANSWER_NO), pressOk, true, true},
        {"changeMapOkCB for all layers", typedChange(KOML_ANSWER_YES), pressOk, true, true},
    };
    /* FAILNEW_ROWS=name|name|... sweeps those rows alone */
    const char *only = getenv("FAILNEW_ROWS");
    for (const Row &row : rows) {
        if (only && !strstr(only, row.name)) continue;
        SCOPED_TRACE(row.name);
        int32_t otherShown = 0, lockedRuns = 0, mixed = 0;
        /* the map information a whole write leaves, layer by layer: what
         * the sweep's first run, which arms no failure, leaves */
        std::vector<std::string> mapWhole = mapBefore;
        /* the checks after each run (`n` its failing allocation, 0 none),
         * with no failure armed; the sweep counts the toolkit-heap blocks
         * the run kept once the views are closed */
        auto afterRun = [&](int64_t n) {
            for (int32_t i = 0; i < ktc_PrintedReportCount(); ++i) {
                bool other = strstr(ktc_PrintedReportText(i), "Out of memory") == nullptr;
                if (other && getenv("FAILNEW_TRACE")) fprintf(stderr, "%s shows: %s", row.name, ktc_PrintedReportText(i));
                otherShown += other;
            }
            ktc_PrintedReportsClear();
            ktc_DialogAnswersClear();
            /* what the run changed is the view's until it goes */
            closeAll();
            /* nothing of the run (a layer switched to and failed, a read
             * it began) holds the file once the views are closed */
            bool locked = !otherConnectionCanWrite(file);
            if (locked && getenv("FAILNEW_TRACE"))
                fprintf(stderr, "%s: run %d left the file locked\n", row.name, (int)n);
            lockedRuns += locked;
            /* each layer holds its map information from before the OK or
             * the whole one the OK writes, never a part of it */
            if (row.writesMap) {
                const std::vector<std::string> now = panelFileMapInfoTexts(file, names);
                mapNow = now;
                if (n == 0) {
                    mapWhole = now;
                    EXPECT_NE(mapWhole[0], mapBefore[0]) << "the OK without a failure wrote nothing";
                }
                for (size_t i = 0; i < now.size(); i++) {
                    bool whole = now[i] == mapBefore[i] || now[i] == mapWhole[i];
                    if (!whole && getenv("FAILNEW_TRACE"))
                        fprintf(stderr, "%s: run %d left %s with %s\n", row.name, (int)n, names[i].c_str(),
                                now[i].c_str());
                    mixed += !whole;
                }
            }
        };
        failnew::Sweep s = failnew::sweep(
            row.reset, row.call, [&](const failnew::Run &run) { afterRun(run.n); }, failnew::kWholeRun);
        /* the layer switch and the OK with each toolkit-heap allocation
         * failing in turn (the layer read, the part values the OK reads, the
         * map information it builds and writes) */
        int32_t heapRuns = 0, heapEscaped = 0, heapLeaking = 0;
        std::vector<std::string> heapTexts;
        for (int64_t n = 1; row.heapSwept && n < 5000; n++) {
            const int64_t live = ktc_HeapLiveBlocks();
            row.reset();
            Kerr_ErrorReport *err = nullptr;
            ktc_HeapFailAt(n);
            try {
                row.call(&err);
            } catch (...) {
                ++heapEscaped;
            }
            const bool fired = !ktc_HeapFailPending();
            ktc_HeapFailAt(0);
            if (fired) heapTexts.push_back(err ? kerr_ErrorReportText(err) : "");
            kerr_DeleteErrorReportEx(&err);
            afterRun(n);
            heapLeaking += ktc_HeapLiveBlocks() != live;
            if (!fired) break;
            ++heapRuns;
        }
        if (row.heapSwept) {
            EXPECT_GT(heapRuns, 0);
            EXPECT_EQ(heapEscaped, 0) << "exceptions out of " << row.name << " under a failing toolkit heap";
            EXPECT_EQ(heapLeaking, 0) << "runs under a failing toolkit heap that kept toolkit-heap blocks";
            /* the memory failure of the callback or of the runtime's own
             * lists (a part's enable line) */
            for (const std::string &t : heapTexts)
                EXPECT_TRUE(t.empty() || t.rfind("Out of memory", 0) == 0) << row.name << ": " << t;
            printf("%s: %d toolkit-heap allocation points reached\n", row.name, (int)heapRuns);
        }
        /* the action reports only the memory failure: the runtime's own,
         * or that of a part's enable line, which refuses the action with
         * it (the layer choosers ask how many layers there are, the print
         * button whether a file is open); what fails inside the callback
         * is shown */
        failnew::expectContained(s, row.name, {"Out of memory"});
        EXPECT_EQ(otherShown, 0) << "reports shown other than the memory failure";
        EXPECT_EQ(s.leaking, 0) << "runs that kept toolkit-heap blocks";
        EXPECT_EQ(lockedRuns, 0) << "runs after which another connection could not write the file";
        EXPECT_EQ(mixed, 0) << "layers left with map information neither as before nor as written";
    }
    ktc_InfoPanelReset();
    unlink(file.c_str());
}
