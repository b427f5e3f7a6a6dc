/*
 * A rotated map model that the host's transform editor declines and a
 * block-model plug-in accepts: the map-information menu item is offered,
 * the plug-in's edit is written to the layers chosen, and an edit that
 * changes nothing (by either editor) writes nothing and asks nothing.
 */
#include "infopanel/tests/support/panelfixture.h"
#include "infopanel/infopanel_testctl.h"
#include "infopanel/internal.h"
#include "host/hostcore/kerr_testctl.h"
#include "host/hostcore/kfga_poly.h"
#include "host/hostcore/kpmg_testctl.h"
#include "host/hostcore/ksmg_testctl.h"
#include "host/hostcore/kxfr.h"
#include "host/scriptui/koml_dialog.h"
#include "host/scriptui/koml_dialog_testctl.h"
#include "host/scriptui/koml_editors_testctl.h"
#include "host/scriptui/koml_menu.h"

#include <gtest/gtest.h>
#include <sys/stat.h>
#include <unistd.h>
#include <cstdlib>
#include <string>
#include <vector>

namespace {

/* The stored model of a layer as six affine coefficients (map to pixel), in
 * the host's order (a1, a2, a0, b1, b2, b0): the first constant at 2. */
const int firstConstant = 2;

std::vector<double> storedModel(const std::string &name)
{
    Kerr_ErrorReport *err = nullptr;
    Kimg_Layer *layer = kimg_LayerOpen(name.c_str(), nullptr, &err, 0);
    Kxfr_XForm *x = nullptr;
    kimg_LayerMapInformationRead(layer, nullptr, nullptr, &x, &err);
    double buffer[6] = {0, 0, 0, 0, 0, 0};
    double *a = x ? kxfr_XFormAffineExtractIfPresent(x, buffer, &err) : nullptr;
    std::vector<double> out = a ? std::vector<double>(a, a + 6) : std::vector<double>();
    kxfr_XFormFree(&x, nullptr);
    kimg_LayerClose(layer, nullptr);
    kerr_DeleteErrorReportEx(&err);
    return out;
}

class RotatedModel : public ::testing::Test {
protected:
    void SetUp() override
    {
        std::string folder = panelTempPath("rotated-plugins");
        mkdir(folder.c_str(), 0700);
        std::string link = folder + "/rotated.dll";
        unlink(link.c_str());
        ASSERT_EQ(symlink((std::string(KT_BINARY_DIR) + "/testplugins/infopanel/rotated.dll").c_str(), link.c_str()),
                  0);
        setenv("TARVEX_BLOCKMODEL_INTERFACES_PATH", folder.c_str(), 1);
        ktc_PrintedReportsQuiet(1);
        ktc_DialogShownClear();
        ktc_DialogAnswersClear();
        ktc_LogQuiet(1);
        ktc_LogClear();
        ktc_XFormEditableSet(0);
        layers = panelThreeLayers();
        file = panelTempPath("rotated.img");
        panelWriteFile(file, layers, nullptr, {});
        /* Pixel centres to map: x = 100 + 0.8 c + 0.6 r, y = 200 + 0.6 c - 0.8 r. */
        const double c[6] = {100.0, 0.8, 0.6, 200.0, 0.6, -0.8};
        Kxfr_XForm *toMap = panelAffine(c);
        Kerr_ErrorReport *err = nullptr;
        Kxfr_XForm *toPixels = kxfr_XFormInvert(toMap, nullptr, &err);
        for (const Ktc_ImageLayer &l : layers) {
            Kimg_Layer *layer = kimg_LayerOpen((file + "(:" + l.name + ")").c_str(), nullptr, &err, 0);
            kimg_LayerMapInformationWrite(layer, "UTM", "meters", toPixels, &err);
            kimg_LayerClose(layer, nullptr);
        }
        ASSERT_EQ(err, nullptr) << panelReportText(err);
        kxfr_XFormFree(&toMap, nullptr);
        kxfr_XFormFree(&toPixels, nullptr);
        original = storedModel(file + "(:ramp)");
        ASSERT_EQ(original.size(), 6u);
        panelInit(panelScriptPath(), 0);
        view = koml_InfoPanelCreate(file.c_str(), nullptr, &err);
        ASSERT_NE(view, nullptr) << panelReportText(err);
    }
    void TearDown() override
    {
        ktc_InfoPanelReset();
        ktc_XFormEditableSet(0);
        ktc_XFormEditResultSet(nullptr, 0);
    }
    void changeMap()
    {
        Kerr_ErrorReport *err = nullptr;
        ivChangeMap(nullptr, view, 0, nullptr, &err);
        EXPECT_EQ(err, nullptr);
    }
    std::vector<Ktc_ImageLayer> layers;
    std::string file;
    std::vector<double> original;
    InfoPanelView *view = nullptr;
};

TEST_F(RotatedModel, thePlugInEditorIsOfferedAndItsEditWritten)
{
    ASSERT_EQ(view->mapModelNotPlain, 1);
    EXPECT_EQ(view->editorsFromBlockkit, 1);
    EXPECT_EQ(ktc_OmlMenuItemEnabled(view->menuBar, "editmapinfo"), 1);
    EXPECT_EQ(ktc_OmlMenuItemEnabled(view->menuBar, "editmappro"), 0);
    ktc_DialogAnswerPush(KOML_ANSWER_NO); /* current layer only */
    changeMap();
    EXPECT_EQ(ktc_DialogAnswersPending(), 0);
    std::vector<double> edited = storedModel(file + "(:ramp)");
    ASSERT_EQ(edited.size(), 6u);
    for (int i = 0; i < 6; i++) EXPECT_DOUBLE_EQ(edited[i], original[i] + (i == firstConstant ? 10.0 : 0.0)) << i;
    EXPECT_EQ(storedModel(file + "(:float)"), original);
    EXPECT_EQ(std::string(ktc_LogText(ktc_LogCount() - 1)), "Changed map model for image '" + file + "'");
    /* All layers take the current layer's model as edited again. */
    ktc_DialogAnswerPush(KOML_ANSWER_YES);
    changeMap();
    EXPECT_DOUBLE_EQ(storedModel(file + "(:float)")[firstConstant], original[firstConstant] + 20.0);
    EXPECT_DOUBLE_EQ(storedModel(file + "(:complex)")[firstConstant], original[firstConstant] + 20.0);
    EXPECT_DOUBLE_EQ(storedModel(file + "(:ramp)")[firstConstant], original[firstConstant] + 20.0);
    /* Cancel writes nothing. */
    ktc_DialogAnswerPush(KOML_ANSWER_CANCEL);
    changeMap();
    EXPECT_DOUBLE_EQ(storedModel(file + "(:ramp)")[firstConstant], original[firstConstant] + 20.0);
}

TEST_F(RotatedModel, anUnchangedEditWritesNothing)
{
    /* The host's editor now takes the model and returns it unchanged. */
    Kerr_ErrorReport *err = nullptr;
    Kimg_Layer *layer = kimg_LayerOpen((file + "(:ramp)").c_str(), nullptr, &err, 0);
    Kxfr_XForm *stored = nullptr;
    kimg_LayerMapInformationRead(layer, nullptr, nullptr, &stored, &err);
    kimg_LayerClose(layer, nullptr);
    ktc_XFormEditableSet(1);
    ktc_XFormEditResultSet(stored, 0);
    view->previousLayer = 0;
    OpenOtherLayer(view, &err);
    ASSERT_EQ(err, nullptr);
    EXPECT_EQ(view->editorsFromBlockkit, 0);
    ktc_DialogShownClear();
    changeMap();
    EXPECT_EQ(ktc_DialogShownCount(), 0);
    EXPECT_EQ(storedModel(file + "(:ramp)"), original);
    kxfr_XFormFree(&stored, nullptr);
}

} // namespace
