/*
 * Map information and projection editing from a view, checked in the file
 * reopened: removal of projections and map information on one or all
 * layers, the projection editor's accept, cancel and invalid parameters,
 * and the change-map frame's corner per orientation and its name checks.
 */
#include "infopanel/tests/support/panelfixture.h"
#include "infopanel/infopanel_testctl.h"
#include "infopanel/internal.h"
#include "host/hostcore/kerr_testctl.h"
#include "host/hostcore/kmsc.h"
#include "host/hostcore/kmsc_testctl.h"
#include "host/hostcore/kpmg_testctl.h"
#include "host/hostcore/kprj.h"
#include "host/hostcore/ksmg_testctl.h"
#include "host/scriptui/koml_dialog.h"
#include "host/scriptui/koml_dialog_testctl.h"
#include "host/scriptui/koml_editors_testctl.h"
#include "host/scriptui/koml_menu.h"
#include "host/scriptui/koml_testctl.h"
#include "host/hostcore/kfio_testctl.h"

#include <gtest/gtest.h>
#include <cmath>
#include <functional>
#include <string>
#include <vector>

namespace {

class MapEdit : public ::testing::Test {
protected:
    void SetUp() override
    {
        panelQuietStart();
        layers = panelThreeLayers();
        file = panelTempPath("mapedit.img");
        map = panelMapInfo(26, 3);
        panelWriteFileWithUtm(file, layers, map, 32);
        panelInit(panelScriptPath(), 0);
        Kerr_ErrorReport *err = nullptr;
        view = koml_InfoPanelCreate(file.c_str(), nullptr, &err);
        ASSERT_NE(view, nullptr) << panelReportText(err);
    }
    void TearDown() override
    {
        ktc_InfoPanelReset();
        ktc_DialogAnswersClear();
    }
    void run(PanelCommand command) { panelRun(view, command, {}); }
    /* Per layer of the file: 1 when it has a projection, and its zone. */
    std::vector<int> zones()
    {
        std::vector<std::string> names;
        for (const Ktc_ImageLayer &l : layers) names.push_back(l.name);
        return panelFileZones(file, names);
    }
    std::vector<int> mapInfos()
    {
        std::vector<int> out;
        for (const Ktc_ImageLayer &l : layers) {
            Kerr_ErrorReport *err = nullptr;
            std::string name = file + "(:" + l.name + ")";
            Kimg_Layer *layer = kimg_LayerOpen(name.c_str(), nullptr, &err, 0);
            Kprj_MapInfo *m = kimg_LayerMapInfoGet(layer, &err);
            kerr_DeleteErrorReportEx(&err);
            out.push_back(m != nullptr);
            kprj_MapInfoFree(&m);
            kimg_LayerClose(layer, nullptr);
        }
        return out;
    }
    std::vector<Ktc_ImageLayer> layers;
    std::string file;
    Kprj_MapInfo map;
    InfoPanelView *view = nullptr;
};

TEST_F(MapEdit, deleteProjectionAnswers)
{
    ASSERT_EQ(view->hasProjection, 1);
    struct Case {
        int answer;
        std::vector<int> zones;
        int logs;
    } cases[] = {{KOML_ANSWER_CANCEL, {32, 32, 32}, 0}, {KOML_ANSWER_NO, {0, 32, 32}, 1}};
    for (const Case &k : cases) {
        ktc_LogClear();
        ktc_DialogAnswerPush(k.answer);
        run(ivDeletePrj);
        EXPECT_EQ(zones(), k.zones);
        EXPECT_EQ(ktc_LogCount(), k.logs);
    }
    EXPECT_EQ(std::string(ktc_LogText(0)), "Removed projection info from image '" + file + "'");
    EXPECT_EQ(view->hasProjection, 0);
    /* Without a projection the command does nothing. */
    ktc_DialogShownClear();
    run(ivDeletePrj);
    EXPECT_EQ(ktc_DialogShownCount(), 0);
}

TEST_F(MapEdit, deleteMapOfAllLayersTakesMapAndProjection)
{
    ktc_DialogAnswerPush(KOML_ANSWER_YES);
    run(ivDeleteMap);
    EXPECT_EQ(mapInfos(), (std::vector<int>{0, 0, 0}));
    EXPECT_EQ(zones(), (std::vector<int>{0, 0, 0}));
    EXPECT_EQ(view->hasMapInfo, 0);
    EXPECT_EQ(view->hasProjection, 0);
    ASSERT_NE(view->layer, nullptr);
}

TEST_F(MapEdit, projectionEditorAcceptCancelAndInvalid)
{
    run(ivChangePrj);
    ASSERT_NE(ktc_PrjEditorParameters(), nullptr);
    /* Cancelled: an existing record stays, nothing is written. */
    ktc_PrjEditorParameters()->proZone = 33;
    ktc_PrjEditorClose(0);
    EXPECT_EQ(zones(), (std::vector<int>{32, 32, 32}));
    ASSERT_NE(view->projection, nullptr);
    /* Zone 99 is no UTM zone: never written, the stored parameters return. */
    run(ivChangePrj);
    ktc_PrjEditorParameters()->proZone = 99;
    ktc_PrjEditorClose(1);
    EXPECT_EQ(zones(), (std::vector<int>{32, 32, 32}));
    EXPECT_EQ(view->projection->proZone, 32);
    /* Accepted for all layers. */
    run(ivChangePrj);
    ktc_PrjEditorParameters()->proZone = 34;
    ktc_DialogAnswerPush(KOML_ANSWER_YES);
    EXPECT_EQ(ktc_PrjEditorClose(1), 0);
    EXPECT_EQ(zones(), (std::vector<int>{34, 34, 34}));
    EXPECT_EQ(std::string(ktc_LogText(ktc_LogCount() - 1)), "Changed projection information for image '" + file + "'");
    /* Current layer only. */
    run(ivChangePrj);
    ktc_PrjEditorParameters()->proZone = 35;
    ktc_DialogAnswerPush(KOML_ANSWER_NO);
    ktc_PrjEditorClose(1);
    EXPECT_EQ(zones(), (std::vector<int>{35, 34, 34}));
    /* Cancel in the question writes nothing but keeps the edit in the view. */
    run(ivChangePrj);
    ktc_PrjEditorParameters()->proZone = 36;
    ktc_DialogAnswerPush(KOML_ANSWER_CANCEL);
    ktc_PrjEditorClose(1);
    EXPECT_EQ(zones(), (std::vector<int>{35, 34, 34}));
    EXPECT_EQ(view->projection->proZone, 36);
}

TEST_F(MapEdit, cancelledEditorFreesACreatedRecord)
{
    ktc_DialogAnswerPush(KOML_ANSWER_YES);
    run(ivDeletePrj);
    ASSERT_EQ(view->hasProjection, 0);
    ASSERT_EQ(view->projection, nullptr);
    int64_t live = ktc_HeapLiveBlocks();
    run(ivChangePrj);
    ASSERT_NE(view->projection, nullptr);
    EXPECT_EQ(std::string(view->projection->proName.data), "UTM");
    ktc_PrjEditorClose(0);
    EXPECT_EQ(view->projection, nullptr);
    EXPECT_EQ(ktc_HeapLiveBlocks(), live);
}

/* The change-map frame's OK after the view lost its layer (a File > Open
 * of a file that cannot be read): no write, the frame closes, the person
 * is told; nothing reads the missing layer. */
TEST_F(MapEdit, changeMapOkAfterAFailedOpenChangesNothing)
{
    run(ivChangeMap);
    ASSERT_EQ(ktc_OmlFrameIsDisplayed(view->changeMapFrame), 1);
    std::string missing = panelTempPath("no_such_file.img");
    panelRun(view, ivImageSelected, {missing.c_str()});
    run(ivViewImage);
    ASSERT_EQ(view->layer, nullptr);
    ktc_DialogShownClear();
    ktc_LogClear();
    Kerr_ErrorReport *err = nullptr;
    ktc_OmlPress(view->cmOkPart, &err);
    EXPECT_EQ(err, nullptr) << panelReportText(err);
    kerr_DeleteErrorReportEx(&err);
    EXPECT_EQ(ktc_OmlFrameIsDisplayed(view->changeMapFrame), 0);
    ASSERT_GE(ktc_DialogShownCount(), 1);
    EXPECT_NE(std::string(ktc_DialogShownText(ktc_DialogShownCount() - 1)).find("The map model was not changed"),
              std::string::npos);
    EXPECT_EQ(ktc_LogCount(), 0) << "a change that was not made is logged";
}

/* The change-map OK on a layer without map information when the map
 * information record cannot be made (the toolkit heap refuses it; each
 * allocation of the press is refused in turn until that one is): said
 * under changeMapOkCB, nothing written or logged, the frame stays open and
 * the view has no map information. */
TEST_F(MapEdit, changeMapOkWithoutAMapInfoRecordChangesNothing)
{
    ktc_DialogAnswerPush(KOML_ANSWER_YES); /* all layers */
    run(ivDeleteMap);
    ASSERT_EQ(mapInfos(), (std::vector<int>{0, 0, 0}));
    ASSERT_EQ(view->hasMapInfo, 0);
    bool refused = false;
    for (int64_t n = 1; n <= 200 && !refused; n++) {
        Kerr_ErrorReport *err = nullptr;
        run(ivChangeMap);
        ktc_DialogAnswersClear();
        ktc_DialogAnswerPush(KOML_ANSWER_NO); /* the current layer */
        ktc_LogClear();
        ktc_PrintedReportsClear();
        ktc_HeapFailAt(n);
        ktc_OmlPress(view->cmOkPart, &err);
        ktc_HeapFailAt(0);
        kerr_DeleteErrorReportEx(&err); /* the runtime may refuse the press itself */
        for (int32_t i = 0; i < ktc_PrintedReportCount(); i++)
            refused = refused || std::string(ktc_PrintedReportText(i)).find("kprj_MapInfoCreate failed") != std::string::npos;
        if (!refused) {
            if (view->hasMapInfo) { /* written in spite of the failure: start again without map information */
                ktc_DialogAnswerPush(KOML_ANSWER_NO);
                run(ivDeleteMap);
            }
            continue;
        }
        SCOPED_TRACE("allocation " + std::to_string(n) + " refused");
        std::string printed = ktc_PrintedReportText(0);
        EXPECT_NE(printed.find("changeMapOkCB"), std::string::npos) << printed;
        EXPECT_NE(printed.find("Out of memory"), std::string::npos) << "the callee's report: " << printed;
        for (int32_t i = 0; i < ktc_LogCount(); i++)
            EXPECT_EQ(std::string(ktc_LogText(i)).find("Changed map information"), std::string::npos);
        EXPECT_EQ(mapInfos(), (std::vector<int>{0, 0, 0}));
        EXPECT_EQ(view->hasMapInfo, 0);
        EXPECT_EQ(view->mapInfo, nullptr);
        EXPECT_EQ(ktc_OmlFrameIsDisplayed(view->changeMapFrame), 1);
    }
    EXPECT_TRUE(refused) << "no press made the record fail with a report";
    ktc_DialogAnswersClear();
}

/* The projection editor outlives the layer state it was opened on: File >
 * Open, statistics and deleting a layer free and read the view's projection
 * again while it is open. It edits its own record; an edit on a layer that
 * is still shown is written, one whose layer went is dropped with a message
 * and never logged as a change. */
TEST_F(MapEdit, theProjectionEditorWorksOnItsOwnCopy)
{
    struct Case {
        const char *what;
        std::function<void(InfoPanelView *)> meanwhile;
        bool written;
    };
    const Case cases[] = {
        {"statistics computed",
         [](InfoPanelView *v) { panelRun(v, ivComputeStats, {"0", "0", "0", "default", "256", "none"}); }, true},
        {"the current layer deleted",
         [](InfoPanelView *v) {
             ktc_DialogAnswerPush(KOML_ANSWER_YES);
             panelRun(v, ivDeleteLayer, {});
         },
         false},
        {"another file opened, which fails",
         [](InfoPanelView *v) {
             std::string missing = panelTempPath("no_such_file.img");
             panelRun(v, ivImageSelected, {missing.c_str()});
             panelRun(v, ivViewImage, {});
         },
         false},
    };
    for (const Case &c : cases) {
        SCOPED_TRACE(c.what);
        if (&c != cases) { /* a fresh file and view for each */
            TearDown();
            SetUp();
        }
        run(ivChangePrj);
        Kprj_ProParameters *edited = ktc_PrjEditorParameters();
        ASSERT_NE(edited, nullptr);
        EXPECT_NE(edited, view->projection) << "the editor works on the view's own record";
        c.meanwhile(view);
        edited->proZone = 40; /* the person's edit (ASan sees a freed record) */
        ktc_LogClear();
        ktc_DialogShownClear();
        ktc_DialogAnswerPush(KOML_ANSWER_NO); /* the current layer, when asked */
        ktc_PrjEditorClose(1);
        ktc_DialogAnswersClear();
        bool logged = false;
        for (int32_t i = 0; i < ktc_LogCount(); i++)
            logged = logged || std::string(ktc_LogText(i)).find("Changed projection information") != std::string::npos;
        EXPECT_EQ(logged, c.written);
        if (c.written) {
            EXPECT_EQ(zones()[0], 40) << "the edit was not written";
        } else {
            ASSERT_GE(ktc_DialogShownCount(), 1);
            EXPECT_NE(std::string(ktc_DialogShownText(ktc_DialogShownCount() - 1)).find("The projection was not changed"),
                      std::string::npos);
            for (int zone : zones()) EXPECT_NE(zone, 40) << "the lost edit was written";
        }
    }
}

TEST_F(MapEdit, changeMapCornerPerOrientation)
{
    ASSERT_NE(view->changeMapFrame, nullptr);
    struct Case {
        const char *orientation; /* null: none set */
        double xSign, ySign;
    } cases[] = {{nullptr, 1, 1}, {"oul", 1, 1}, {"oll", 1, -1}, {"our", -1, 1}, {"olr", -1, -1}};
    for (const Case &k : cases) {
        SCOPED_TRACE(k.orientation ? k.orientation : "none");
        run(ivChangeMap);
        Kerr_ErrorReport *err = nullptr;
        koml_NumberPartValueSet(view->cmUlxPart, 500.0, &err);
        koml_NumberPartValueSet(view->cmUlyPart, 700.0, &err);
        koml_NumberPartValueSet(view->cmSizeXPart, 4.0, &err);
        koml_NumberPartValueSet(view->cmSizeYPart, 5.0, &err);
        kmsc_HeapFree(view->mapOrientation);
        view->mapOrientation = k.orientation ? kstr_Duplicate(k.orientation) : nullptr;
        ktc_DialogAnswerPush(KOML_ANSWER_NO); /* the current layer */
        EXPECT_EQ(changeMapOkCB(nullptr, view), 0);
        std::string name = file + "(:ramp)";
        Kimg_Layer *layer = kimg_LayerOpen(name.c_str(), nullptr, &err, 0);
        Kprj_MapInfo *m = kimg_LayerMapInfoGet(layer, &err);
        ASSERT_NE(m, nullptr);
        double lrx = m->lowerRightCenter.x, lry = m->lowerRightCenter.y;
        EXPECT_DOUBLE_EQ(lrx, 500.0 + 25 * 4.0 * k.xSign);
        EXPECT_DOUBLE_EQ(lry, 700.0 + 2 * 5.0 * k.ySign);
        EXPECT_EQ(std::string(m->proName.data), "UTM");
        kprj_MapInfoFree(&m);
        kimg_LayerClose(layer, nullptr);
    }
    EXPECT_EQ(std::string(ktc_LogText(ktc_LogCount() - 1)), "Changed map information for image '" + file + "'");
}

TEST_F(MapEdit, changeMapNameChecks)
{
    run(ivChangeMap);
    Kerr_ErrorReport *err = nullptr;
    /* A choice that is not the projection's name is refused with both names. */
    koml_StringPartValueSet(view->cmPrjNamePart, "Mercator", &err);
    ktc_DialogShownClear();
    EXPECT_EQ(changeMapOkCB(nullptr, view), 1);
    ASSERT_EQ(ktc_DialogShownCount(), 1);
    EXPECT_EQ(std::string(ktc_DialogShownText(0)),
              "Projections names do not match!.\n\nProjection name selected in mapinfo is: Mercator\nProjection name "
              "in projection info is: UTM");
    EXPECT_EQ(panelPartValue(view->cmPrjNamePart), "UTM");
    /* "External Projections" is no mismatch; the map info takes the projection's name. */
    koml_StringPartValueSet(view->cmPrjNamePart, "External Projections", &err);
    ktc_DialogAnswerPush(KOML_ANSWER_CANCEL);
    ktc_DialogShownClear();
    EXPECT_EQ(changeMapOkCB(nullptr, view), 1);
    EXPECT_EQ(std::string(ktc_DialogShownKind(0)), "yesnocancel");
    /* Geographic shows the units choice. */
    koml_StringPartValueSet(view->cmPrjNamePart, "Geographic (Lat/Lon)", &err);
    view->hasMapInfo = 0;
    prjNameChangedCB(nullptr, view);
    EXPECT_EQ(panelPartValue(view->cmUnitDropPart), "dd");
    view->hasMapInfo = 1;
    kerr_DeleteErrorReportEx(&err);
}

/* A projection chosen in the projection editor but not yet written (the
 * person cancelled the question where to write it) is the view's
 * projection: the change-map frame opens on it, and its OK writes the map
 * information in its units. Pressed through the dialog's menus. */
TEST_F(MapEdit, theChangeMapFrameOpensOnAProjectionChosenButNotWritten)
{
    auto press = [this](const char *path) {
        Kerr_ErrorReport *err = nullptr;
        ktc_OmlPress(koml_FrameFindPart(view->mainFrame, path, nullptr), &err);
        EXPECT_EQ(err, nullptr) << path << ": " << panelReportText(err);
        kerr_DeleteErrorReportEx(&err);
    };
    koml_InfoPanelShow(view, nullptr);
    ktc_DialogAnswerPush(KOML_ANSWER_YES); /* all layers */
    press("menubar:edit:editprodelete");
    ASSERT_EQ(view->hasProjection, 0);
    ASSERT_EQ(zones(), (std::vector<int>{0, 0, 0}));

    press("menubar:edit:editmappro");
    Kprj_ProParameters *edited = ktc_PrjEditorParameters();
    ASSERT_NE(edited, nullptr);
    Kerr_ErrorReport *err = nullptr;
    Kprj_ProParameters *geographic = kprj_ProParametersCreateByName("Geographic (Lat/Lon)", &err);
    ASSERT_NE(geographic, nullptr) << panelReportText(err);
    kprj_ProParametersCopy(geographic, edited, &err);
    kprj_ProParametersFree(&geographic);
    ASSERT_EQ(err, nullptr) << panelReportText(err);
    ktc_DialogAnswerPush(KOML_ANSWER_CANCEL); /* written to no layer */
    ktc_PrjEditorClose(1);
    ASSERT_EQ(view->hasProjection, 0);
    ASSERT_NE(view->projection, nullptr) << "the chosen projection stays in the view";

    press("menubar:edit:editmapinfo");
    ASSERT_EQ(ktc_OmlFrameIsDisplayed(view->changeMapFrame), 1);
    EXPECT_EQ(panelPartValue(view->cmPrjNamePart), "Geographic (Lat/Lon)");
    EXPECT_EQ(ktc_OmlPartIsHidden(view->cmUnitsPart), 1);
    EXPECT_EQ(ktc_OmlPartIsHidden(view->cmUnitDropPart), 0);
    EXPECT_EQ(panelPartValue(view->cmUnitDropPart), "dd") << "the chosen projection's units, not the map's";

    ktc_DialogAnswerPush(KOML_ANSWER_NO); /* the current layer */
    ktc_OmlPress(view->cmOkPart, &err);
    EXPECT_EQ(err, nullptr) << panelReportText(err);
    std::string name = file + "(:" + layers[0].name + ")";
    Kimg_Layer *layer = kimg_LayerOpen(name.c_str(), nullptr, &err, 0);
    Kprj_MapInfo *m = kimg_LayerMapInfoGet(layer, &err);
    ASSERT_NE(m, nullptr) << panelReportText(err);
    EXPECT_EQ(std::string(m->units.data ? m->units.data : ""), "dd");
    EXPECT_EQ(std::string(m->proName.data ? m->proName.data : ""), "Geographic (Lat/Lon)");
    kprj_MapInfoFree(&m);
    kimg_LayerClose(layer, nullptr);
}

} // namespace

namespace {

/* Menu states of a freshly opened view as a table: a writable file, the
 * same file refused for writing, and map units "other". */
TEST(MenuStates, writableReadOnlyAndUnknownUnits)
{
    ktc_PrintedReportsQuiet(1);
    ktc_PreferencesClear();
    std::vector<Ktc_ImageLayer> layers = panelThreeLayers();
    std::string file = panelTempPath("menus.img");
    std::string other = panelTempPath("menus-other.img");
    Kprj_MapInfo map = panelMapInfo(26, 3);
    Kerr_ErrorReport *err = nullptr;
    Kprj_ProParameters *utm = kprj_ProParametersCreateByName("UTM", &err);
    ktc_ImageWriteWithProjection(file.c_str(), layers.data(), 3, &map, utm, &err);
    static char units[] = "other";
    map.units.data = units;
    map.units.count = 6;
    ktc_ImageWriteWithProjection(other.c_str(), layers.data(), 3, &map, utm, &err);
    kprj_ProParametersFree(&utm);
    ASSERT_EQ(err, nullptr) << panelReportText(err);
    const char *items[] = {"editname", "editdelete", "editstats", "editcalcpyr", "editmapinfo",
                           "editmapdel", "editmappro", "editprodelete", "editrae", "fileprint"};
    struct Case {
        const char *name;
        std::string *path;
        bool refused;
        int states[10];
    } cases[] = {
        {"writable", &file, false, {1, 1, 1, 1, 1, 1, 1, 1, 1, 1}},
        {"read only", &file, true, {0, 0, 0, 0, 0, 0, 0, 0, 1, 1}},
        {"units other", &other, false, {1, 1, 1, 1, 1, 1, 0, 1, 1, 1}},
    };
    for (const Case &k : cases) {
        SCOPED_TRACE(k.name);
        panelInit(panelScriptPath(), 0);
        ktc_FileWriteDeny(k.path->c_str(), k.refused ? 1 : 0);
        InfoPanelView *view = koml_InfoPanelCreate(k.path->c_str(), nullptr, &err);
        ASSERT_NE(view, nullptr) << panelReportText(err);
        EXPECT_EQ(view->fileWritable, k.refused ? 0 : 1);
        for (int i = 0; i < 10; i++) EXPECT_EQ(ktc_OmlMenuItemEnabled(view->menuBar, items[i]), k.states[i]) << items[i];
        ktc_InfoPanelReset();
        ktc_FileWriteDeny(nullptr, 0);
    }
}

} // namespace

namespace {

/* Editors that close after their view was destroyed find no view. */
TEST_F(MapEdit, editorsClosingAfterTheirViewSkipIt)
{
    run(ivChangePrj);
    ASSERT_NE(ktc_PrjEditorParameters(), nullptr);
    Kerr_ErrorReport *err = nullptr;
    kstr_StringListDelete(ivRae(nullptr, view, 0, nullptr, &err));
    Kced_Editor *editor = view->attributeEditor;
    ASSERT_NE(editor, nullptr);
    koml_InfoPanelDestroy(view, &err);
    view = nullptr;
    EXPECT_EQ(ktc_CedClose(editor), 0);
    /* prjActionCB answers 1 for a view that is gone and writes nothing. */
    EXPECT_EQ(ktc_PrjEditorClose(1), 1);
    EXPECT_EQ(zones(), (std::vector<int>{32, 32, 32}));
}

} // namespace
