/*
 * Helpers of the image information dialog tests.
 */
#include "infopanel/tests/support/panelfixture.h"
#include "infopanel/infopanel_testctl.h"
#include "infopanel/internal.h"
#include "host/hostcore/kerr_testctl.h"
#include "host/hostcore/kfga_poly.h"
#include "host/hostcore/kimg.h"
#include "host/hostcore/kpmg_testctl.h"
#include "host/hostcore/kprj.h"
#include "host/hostcore/ksmg_testctl.h"
#include "host/hostcore/ksta.h"
#include "host/scriptui/koml_dialog_testctl.h"
#include "host/scriptui/koml_testctl.h"

#include <gtest/gtest.h>
#include <cmath>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <fstream>
#include <functional>
#include <sstream>
#include <unistd.h>

// The process id in the name keeps test programs running at the same time from overwriting each
// other's files. Within one process the same name gives the same path again. With TARVEX_TMPDIR
// unset and process id 4711, "a.img" becomes /tmp/infopanel_4711_a.img. The file is neither
// created nor removed here.
std::string panelTempPath(const std::string &name)
{
    const char *dir = getenv("TARVEX_TMPDIR");
    return std::string(dir ? dir : "/tmp") + "/infopanel_" + std::to_string(getpid()) + "_" + name;
}

// Copies the script line by line and drops a line that contains one of the removedLines texts
// anywhere, so a short text can remove more than intended and an empty one removes everything. A
// source that cannot be read yields an empty copy, not a failure.
std::string panelScriptWithout(const std::string &source, const std::string &name, const std::vector<std::string> &removedLines,
                               bool withoutOptionalFrames)
{
    std::ifstream in(source);
    std::ostringstream out;
    std::string line;
    bool skipping = false;
    while (std::getline(in, line)) {
        // Only a header starting in the first column counts. The blank after each frame name keeps
        // a longer name with the same beginning from matching. Each new header decides afresh
        // whether its frame is skipped.
        if (withoutOptionalFrames && line.rfind("frame ", 0) == 0)
            skipping = line.rfind("frame hist ", 0) == 0 || line.rfind("frame image_pixels ", 0) == 0 ||
                       line.rfind("frame changemapinfo ", 0) == 0;
        // Taken before the closing brace ends the skipping below, so that brace is dropped
        // together with its frame.
        bool removed = skipping;
        for (const std::string &r : removedLines)
            if (line.find(r) != std::string::npos) removed = true;
        if (!removed) out << line << "\n";
        // Only a line that is exactly "}" ends the frame; indented braces of nested blocks do not.
        if (skipping && line == "}") skipping = false;
    }
    std::string path = panelTempPath(name);
    // The unnamed stream is destroyed at the end of this statement, which flushes and closes the
    // file before the path is handed out.
    std::ofstream(path) << out.str();
    return path;
}

void panelInit(const std::string &script, int exitFlag, const std::vector<std::string> &args)
{
    ktc_InfoPanelReset();
    std::vector<std::string> all = {"infotest"};
    all.insert(all.end(), args.begin(), args.end());
    // The pointers refer to the strings in `all`, which must not change from here on and live only
    // until this function returns. The count includes the program name, so one extra argument
    // gives 2.
    std::vector<char *> argv;
    for (std::string &a : all) argv.push_back(&a[0]);
    Kerr_ErrorReport *err = nullptr;
    int32_t ok = koml_InfoPanelInit(script.c_str(), "infotest", (int32_t)argv.size(), argv.data(), exitFlag, &err);
    // A failed ASSERT leaves only this function; the calling test goes on unless it checks for the
    // fatal failure itself.
    ASSERT_EQ(ok, 1) << panelReportText(err);
    ASSERT_EQ(err, nullptr) << panelReportText(err);
}

// Follows the chain from the given report to the ones before it and ends each text with "|", so
// report "b" with previous report "a" gives "b|a|". A null report gives "". The chain is not
// freed.
std::string panelReportText(const Kerr_ErrorReport *report)
{
    std::string all;
    for (; report; report = kerr_ErrorReportPrevious(report)) {
        all += kerr_ErrorReportText(report);
        all += "|";
    }
    return all;
}

std::string panelPartValue(Koml_Part *part)
{
    // A std::string must not be built from a null pointer, so a missing value gets a text of its
    // own that differs from an empty value.
    const char *value = ktc_OmlPartValue(part);
    return value ? value : "(null)";
}

std::vector<Ktc_ImageLayer> panelThreeLayers()
{
    Ktc_ImageLayer ramp = {"ramp", 26, 3, KPIX_U8, KIMG_LAYER_THEMATIC, 16, 16, KTC_IMAGE_RAMP, 0.0, 1.0, 0.0, 0, 0};
    Ktc_ImageLayer real = {"float", 40, 30, KPIX_F32, KIMG_LAYER_CONTINUOUS, 0, 0, KTC_IMAGE_RAMP, 0.5, 0.25, 1.5, 0,
                           0};
    Ktc_ImageLayer complex = {"complex", 8, 8, KPIX_C64, KIMG_LAYER_CONTINUOUS, 0, 0, KTC_IMAGE_CONSTANT, 3.0, 0, 0,
                              0, 0};
    // The order matters: callers pick layers by index, and the pyramid variant changes index 1,
    // the float ramp.
    return {ramp, real, complex};
}

std::vector<Ktc_ImageLayer> panelThreeLayersForPyramids()
{
    std::vector<Ktc_ImageLayer> layers = panelThreeLayers();
    layers[1].width = 90;
    layers[1].height = 70;
    return layers;
}

void panelWriteFileWithUtm(const std::string &file, const std::vector<Ktc_ImageLayer> &layers, const Kprj_MapInfo &map,
                           int32_t zone)
{
    Kerr_ErrorReport *err = nullptr;
    Kprj_ProParameters *utm = kprj_ProParametersCreateByName("UTM", &err);
    ASSERT_NE(utm, nullptr) << panelReportText(err);
    utm->proZone = zone;
    ktc_ImageWriteWithProjection(file.c_str(), layers.data(), (int32_t)layers.size(), &map, utm, &err);
    // Freed before the result is checked, so a failed write does not leak the parameters. The
    // check is an EXPECT for the same reason: the report is still deleted after it.
    kprj_ProParametersFree(&utm);
    EXPECT_EQ(err, nullptr) << panelReportText(err);
    kerr_DeleteErrorReportEx(&err);
}

std::string panelReadFile(const std::string &path)
{
    std::ifstream in(path);
    std::stringstream text;
    text << in.rdbuf();
    return text.str();
}

Kprj_MapInfo panelMapInfo(int32_t width, int32_t height)
{
    // The strings are static because the returned struct only points to them. Each result shares
    // them, so they must be neither changed nor freed. The counts include the ending zero: 4 for
    // "UTM", 7 for "meters".
    static char proName[] = "UTM";
    static char units[] = "meters";
    Kprj_MapInfo m;
    memset(&m, 0, sizeof m);
    m.proName.data = proName;
    m.proName.count = (int32_t)strlen(proName) + 1;
    m.units.data = units;
    m.units.count = (int32_t)strlen(units) + 1;
    m.upperLeftCenter.x = 1000.5;
    m.upperLeftCenter.y = 2000.5;
    m.pixelSize.width = 2.0;
    m.pixelSize.height = 3.0;
    // The corners are pixel centres, so the span is one pixel less than the size, and y falls
    // going down. For 26 x 3 this gives 1000.5 + 2 * 25 = 1050.5 and 2000.5 - 3 * 2 = 1994.5.
    m.lowerRightCenter.x = 1000.5 + 2.0 * (width - 1);
    m.lowerRightCenter.y = 2000.5 - 3.0 * (height - 1);
    return m;
}

void panelWriteFile(const std::string &file, const std::vector<Ktc_ImageLayer> &layers, const Kprj_MapInfo *mapInfo,
                    const std::vector<int> &statisticsOf)
{
    Kerr_ErrorReport *err = nullptr;
    ktc_ImageWrite(file.c_str(), layers.data(), (int32_t)layers.size(), mapInfo, &err);
    ASSERT_EQ(err, nullptr) << panelReportText(err);
    // The values are indexes into `layers` and are not range checked. Each layer is reopened by
    // its name in the form file(:layer).
    for (int index : statisticsOf) {
        std::string name = file + "(:" + layers[index].name + ")";
        Kimg_Layer *layer = kimg_LayerOpen(name.c_str(), nullptr, &err, 0);
        ASSERT_NE(layer, nullptr) << panelReportText(err);
        kimg_LayerComputeStatistics(layer, &err);
        ASSERT_EQ(err, nullptr) << panelReportText(err);
        kimg_LayerClose(layer, &err);
        ASSERT_EQ(err, nullptr) << panelReportText(err);
    }
}

void panelQuietStart()
{
    // These calls take no handle: they act on state shared by the whole test process, so what an
    // earlier test left behind has to be cleared too.
    ktc_PrintedReportsQuiet(1);
    ktc_PrintedReportsClear();
    ktc_DialogShownClear();
    ktc_DialogAnswersClear();
    ktc_PreferencesClear();
    ktc_LogQuiet(1);
    ktc_LogClear();
}

InfoPanelView *panelOpenView(const std::string &file)
{
    Kerr_ErrorReport *err = nullptr;
    InfoPanelView *view = koml_InfoPanelCreate(file.c_str(), nullptr, &err);
    // An ASSERT cannot be used in a function that returns a value, so the caller still has to cope
    // with a null view.
    EXPECT_NE(view, nullptr) << panelReportText(err);
    kerr_DeleteErrorReportEx(&err);
    return view;
}

void panelRun(InfoPanelView *view, PanelCommand command, const std::vector<const char *> &args)
{
    Kerr_ErrorReport *err = nullptr;
    // The list returned by the command is dropped unread. argv holds just the given arguments,
    // with no command name in front. The cast removes const, so a command must not write to them.
    kstr_StringListDelete(command(nullptr, view, (int32_t)args.size(), (char **)args.data(), &err));
    EXPECT_EQ(err, nullptr) << panelReportText(err);
    kerr_DeleteErrorReportEx(&err);
}

void panelSelectLayer(InfoPanelView *view, int32_t index)
{
    Kerr_ErrorReport *err = nullptr;
    // The old index has to be saved before it is overwritten, and both must be set before
    // OpenOtherLayer runs. Going from layer 0 to 2 leaves previousLayer 0 and currentLayer 2.
    view->previousLayer = view->currentLayer;
    view->currentLayer = index;
    OpenOtherLayer(view, &err);
    ASSERT_EQ(err, nullptr) << panelReportText(err);
}

std::vector<std::string> panelFileLayers(const std::string &file)
{
    Kerr_ErrorReport *err = nullptr;
    Kstr_StringList *list = kimg_LayerGetNames(file.c_str(), nullptr, &err);
    std::vector<std::string> out;
    for (int32_t i = 0; list && i < list->count; i++) out.push_back(shortLayerName(list->strings[i]));
    kstr_StringListDelete(list);
    kerr_DeleteErrorReportEx(&err);
    return out;
}

/* What `read` gives for each named layer (short names) of the file opened
 * for reading; it gets null for a layer that does not open. */
template <typename T>
static std::vector<T> perLayer(const std::string &file, const std::vector<std::string> &layerNames,
                               const std::function<T(Kimg_Layer *)> &read)
{
    std::vector<T> out;
    for (const std::string &name : layerNames) {
        Kerr_ErrorReport *err = nullptr;
        Kimg_Layer *layer = kimg_LayerOpen((file + "(:" + name + ")").c_str(), nullptr, &err, 0);
        kerr_DeleteErrorReportEx(&err);
        // Called for a null layer too, so the result has one entry per name in the same order. The
        // layer is closed right after, so `read` must return nothing that points into it.
        out.push_back(read(layer));
        if (layer) kimg_LayerClose(layer, nullptr);
    }
    return out;
}

std::vector<int> panelFileZones(const std::string &file, const std::vector<std::string> &layerNames)
{
    return perLayer<int>(file, layerNames, [](Kimg_Layer *layer) {
        Kerr_ErrorReport *err = nullptr;
        Kprj_Projection *p = nullptr;
        if (layer) kimg_LayerMapProjectionRead(layer, &p, &err);
        kerr_DeleteErrorReportEx(&err);
        // The zone is copied out before the projection it is fetched from is freed. A stored zone
        // of 0 looks the same as no projection.
        int zone = p ? ((Kprj_ProParameters *)kprj_MapProjectionCSRGet(p, "Kprj_ProParameters"))->proZone : 0;
        kprj_ProjectionFree(&p);
        return zone;
    });
}

std::vector<std::string> panelFileMapInfoTexts(const std::string &file, const std::vector<std::string> &layerNames)
{
    /* the layers stay open until all are read: the opens after the first
     * share its connection to the file */
    std::vector<Kimg_Layer *> held;
    std::vector<std::string> out;
    for (const std::string &name : layerNames) {
        Kerr_ErrorReport *err = nullptr;
        Kimg_Layer *layer = kimg_LayerOpen((file + "(:" + name + ")").c_str(), nullptr, &err, 0);
        kerr_DeleteErrorReportEx(&err);
        Kprj_MapInfo *m = layer ? kimg_LayerMapInfoGet(layer, &err) : nullptr;
        // Built before the report is deleted, as it may quote the report's text. Map information
        // that was found replaces it below.
        std::string text = !layer ? "no layer" : err ? "error: " + panelReportText(err) : "none";
        kerr_DeleteErrorReportEx(&err);
        if (m) {
            char buffer[512];
            // 17 significant digits tell any two different doubles apart, so equal texts mean
            // equal numbers. The map info of panelMapInfo(26, 3) would read 'UTM' (1000.5, 2000.5)
            // (1050.5, 1994.5) 2 x 3 'meters'.
            snprintf(buffer, sizeof buffer, "'%s' (%.17g, %.17g) (%.17g, %.17g) %.17g x %.17g '%s'",
                     m->proName.data ? m->proName.data : "", m->upperLeftCenter.x, m->upperLeftCenter.y,
                     m->lowerRightCenter.x, m->lowerRightCenter.y, m->pixelSize.width, m->pixelSize.height,
                     m->units.data ? m->units.data : "");
            text = buffer;
        }
        kprj_MapInfoFree(&m);
        out.push_back(text);
        if (layer) held.push_back(layer);
    }
    for (Kimg_Layer *layer : held) kimg_LayerClose(layer, nullptr);
    return out;
}

std::vector<double> panelFileUpperLeftX(const std::string &file, const std::vector<std::string> &layerNames)
{
    return perLayer<double>(file, layerNames, [](Kimg_Layer *layer) {
        Kerr_ErrorReport *err = nullptr;
        Kprj_MapInfo *m = layer ? kimg_LayerMapInfoGet(layer, &err) : nullptr;
        kerr_DeleteErrorReportEx(&err);
        // NaN is unequal even to itself, so a test has to look for it with std::isnan, not by
        // comparing.
        double x = m ? m->upperLeftCenter.x : std::nan("");
        kprj_MapInfoFree(&m);
        return x;
    });
}

Kxfr_XForm *panelAffine(const double c[6])
{
    Kfga_Polynomial *p = kfga_BasePolynomialCreate(1, 2, 2, KPIX_F64, nullptr);
    // The first index selects the output, 0 for x' and 1 for y'; the second selects the input x or
    // y. So {10, 2, 0, 20, 0, 3} takes (1, 1) to (12, 23).
    KGDA_F64(p->Constants, 0, 0) = c[0];
    KGDA_F64(p->Coefficients, 0, 0) = c[1];
    KGDA_F64(p->Coefficients, 0, 1) = c[2];
    KGDA_F64(p->Constants, 1, 0) = c[3];
    KGDA_F64(p->Coefficients, 1, 0) = c[4];
    KGDA_F64(p->Coefficients, 1, 1) = c[5];
    Kxfr_XForm *x = kxfr_XFormCreateFromAffinePoly(p, nullptr);
    // The polynomial is only needed to build the transform and is deleted here; the transform
    // passes to the caller, who has to release it.
    kfga_PolynomialPrivateDelete(p, nullptr);
    return x;
}
