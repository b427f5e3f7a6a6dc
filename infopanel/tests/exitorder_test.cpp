/*
 * ivExit destroys the views newest first. Each of three views on one layer
 * holds a confirmed rename that its destruction applies; the first view
 * destroyed renames the layer and the later ones find it gone, so the name
 * the file ends with tells which view went first.
 */
#include "infopanel/tests/support/panelfixture.h"
#include "infopanel/infopanel_testctl.h"
#include "infopanel/internal.h"
#include "host/hostcore/kerr_testctl.h"
#include "host/hostcore/ksmg_testctl.h"
#include "host/scriptui/koml_testctl.h"

#include <gtest/gtest.h>
#include <cstdio>
#include <string>
#include <vector>

namespace {

TEST(ExitOrder, viewsAreDestroyedNewestFirst)
{
    ktc_PrintedReportsQuiet(1);
    ktc_LogQuiet(1);
    std::vector<Ktc_ImageLayer> layers = panelThreeLayers();
    std::string file = panelTempPath("exit.img");
    panelWriteFile(file, layers, nullptr, {});
    panelInit(panelScriptPath(), 0);
    std::vector<InfoPanelView *> views;
    for (int i = 1; i <= 3; i++) {
        Kerr_ErrorReport *err = nullptr;
        InfoPanelView *view = koml_InfoPanelCreate(file.c_str(), nullptr, &err);
        ASSERT_NE(view, nullptr) << panelReportText(err);
        snprintf(view->newLayerName, sizeof view->newLayerName, "view_%d", i);
        view->renamePending = 1;
        views.push_back(view);
    }
    Kerr_ErrorReport *err = nullptr;
    kstr_StringListDelete(ktc_OmlInvoke(views[1]->mainFrame, "ivExit", &err));
    EXPECT_EQ(err, nullptr) << panelReportText(err);
    kerr_DeleteErrorReportEx(&err);
    EXPECT_EQ(ktc_InfoPanelClass()->viewCount, 0);
    EXPECT_EQ(panelFileLayers(file), (std::vector<std::string>{"view_3", "float", "complex"}));
    ktc_InfoPanelReset();
}

TEST(ExitOrder, theRenameOfTheOnlyViewIsApplied)
{
    /* The observation above relies on destruction applying a pending rename. */
    ktc_PrintedReportsQuiet(1);
    std::vector<Ktc_ImageLayer> layers = panelThreeLayers();
    std::string file = panelTempPath("exit-one.img");
    panelWriteFile(file, layers, nullptr, {});
    panelInit(panelScriptPath(), 0);
    Kerr_ErrorReport *err = nullptr;
    InfoPanelView *view = koml_InfoPanelCreate(file.c_str(), nullptr, &err);
    ASSERT_NE(view, nullptr);
    snprintf(view->newLayerName, sizeof view->newLayerName, "only");
    view->renamePending = 1;
    koml_InfoPanelDestroy(view, &err);
    EXPECT_EQ(panelFileLayers(file), (std::vector<std::string>{"only", "float", "complex"}));
    ktc_InfoPanelReset();
}

} // namespace
