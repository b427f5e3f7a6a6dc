// Stateful fuzz target of the dialogs: from a block built in code (the
// frame camera model through the plug-in, a strip of three frames with their
// camera and interior orientation, 27 points measured on them, six of them
// control, a UTM projection: a triangulation of it converges) and an image
// file of three layers, the input is read as a sequence of the actions a
// person takes, each through the runtime's test control: show the block
// frame, the frame editor, the triangulation properties, the block graphic
// window and the information dialog; press, type, toggle or choose any part
// of a shown frame; queue the answers of the file chooser, the text prompt
// and the question boxes (Cancel among them); type into a cell of a table
// (a non-finite number among the texts); press a control the seeds name;
// close the projection chooser; move the pointer over the graphic window
// and click; remove a reference point; delete a layer or open another file
// in the information dialog; save the block or read the other block file
// into it; run the triangulation (and press the Cancel of its meter) and
// the automatic tie points; and what the terminal driver adds to these:
// point with the pointer at the frame editor's viewers (click, move, popup
// items) and the graphic window's canvas, take pictures of them, enter a
// ground point or a measurement as the block tool adds them, answer the
// projection chooser with a projection by name. An action byte below 128
// picks one of the first eight actions, one of 128 or above one of the
// driver's four. While a frame is shown modally (the summary of a run
// without its properties, a question) the person acts on it alone.
// Nothing may read freed memory, and the run ends with everything freed.
// A run takes at most kSteps actions of at most kActionBytes bytes each:
// scripts/fuzz.sh gives libFuzzer that many bytes from the start (-max_len,
// -len_control=0), so that its inputs reach the longest runs.
#include "blockkit/core/accessors.h"
#include "blockkit/core/building.h"
#include "blockkit/core/blockfile.h"
#include "blockkit/core/dispatch.h"
#include "blockkit/core/graphic.h"
#include "blockkit/core/loader.h"
#include "blockkit/core/records.h"
#include "camera/model/frame_model.h"
#include "infopanel/infopanel.h"
#include "infopanel/infopanel_testctl.h"
#include "infopanel/internal.h"

#include "host/canvaslib/koml_canvas_testctl.h"
#include "host/canvaslib/koml_drawport_testctl.h"
#include "host/displaylib/kdis.h"
#include "host/hostcore/kdlm.h"
#include "host/hostcore/kerr_testctl.h"
#include "host/hostcore/kimg_testctl.h"
#include "host/hostcore/kmet.h"
#include "host/hostcore/kmet_testctl.h"
#include "host/hostcore/kmsc.h"
#include "host/hostcore/kprj.h"
#include "host/hostcore/ksmg_testctl.h"
#include "host/hostcore/kstr.h"
#include "host/hostcore/kvue_testctl.h"
#include "host/scriptui/keui_cellarray.h"
#include "host/scriptui/koml_answers_testctl.h"
#include "host/scriptui/koml_dialog.h"
#include "host/scriptui/koml_dialog_testctl.h"
#include "host/scriptui/koml_editors_testctl.h"
#include "host/scriptui/koml_testctl.h"

#include <climits>
#include <cmath>
#include <cstdint>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <dlfcn.h>
#include <string>
#include <unistd.h>
#include <vector>

namespace {

std::string folder;      /* TARVEX_TMPDIR */
std::string blockFiles[2]; /* the block as built, twice: a read of the file a block holds does nothing */
std::string imageFiles[2]; /* the image, and a second one */
std::string missingFile;   /* in a folder that does not exist: no save can make it */
std::string pictureFile;   /* the pictures taken */

const char *const frameNames[] = {"blockframe",  "warppropframe",  "triframe", "camerainfoframe", "exteriorcellay",
                                  "importframe", "shortreport",    "tedit",    "bgsframe",        "pointframe",
                                  "infopanel_frame", "changemapinfo", "statsoptions", "pyramidoptions", "printoptions"};

/* The input, read a byte at a time; 0 past its end. */
struct Input {
    const uint8_t *data;
    size_t size, at;
    bool more() const { return at < size; }
    uint8_t byte() { return at < size ? data[at++] : 0; }
    uint8_t next() const { return at < size ? data[at] : 0; }
};

/* The state of one run. */
struct Run {
    BlockData *block = nullptr;
    GraphicStatus *graphic = nullptr;
    InfoPanelView *view = nullptr;
    int32_t reads = 0;
    Input *in = nullptr;
    int32_t steps = 0; /* actions taken, at most kSteps a run */
    int32_t modal = 0; /* modal frames shown, one inside another */
};

const int32_t kSteps = 64;
const int32_t kActionBytes = 6; /* the longest action: a cell typed into */
static_assert(kSteps * kActionBytes == 384, "scripts/fuzz.sh gives dialogs_fuzz -max_len=384");

std::string executableFolder()
{
    char path[PATH_MAX];
    ssize_t n = readlink("/proc/self/exe", path, sizeof path - 1);
    if (n <= 0) abort();
    path[n] = '\0';
    std::string p = path;
    return p.substr(0, p.rfind('/'));
}

/* The checkout the target was built from, wherever it is run from. */
std::string sourceFolder() { return KT_SOURCE_DIR; }

Kprj_ProParameters *utm(int32_t zone)
{
    Kprj_ProParameters *p = kprj_ProParametersCreateByName("UTM", nullptr);
    if (p) p->proZone = zone;
    return p;
}

/* The block: one strip of three vertical frames of a 50 mm camera (400 by
 * 300 pixels of 0.1 mm) 600 m over gently rolling ground, 60 per cent
 * forward overlap; a grid of 27 points, six of them full control, the
 * others tie points, each measured (by the collinearity of the true
 * stations) on every frame that sees it. The initial exterior values are
 * the truth moved a little, to be adjusted: a triangulation of the block
 * converges in a few iterations. */
const int32_t kImages = 3;
const double kFocal = 50.0;
const double kAffine[6] = {-20.0, 0.1, 0.0, 15.0, 0.0, -0.1}; /* pixel to film, millimetres */

double terrain(double x, double y) { return 100.0 + 10.0 * sin(x / 150.0) * cos(y / 120.0); }

/* The true station of frame i: X, Y, Z; omega, phi, kappa 0. */
void station(int32_t i, double e[3])
{
    e[0] = 1240.0 + 200.0 * i;
    e[1] = 4850.0;
    e[2] = 700.0;
}

/* The pixel of ground point g on frame i, or false outside its format. */
bool pixelOf(int32_t i, const double g[3], double *column, double *row)
{
    double e[3];
    station(i, e);
    const double x = kFocal * (g[0] - e[0]) / (e[2] - g[2]), y = kFocal * (g[1] - e[1]) / (e[2] - g[2]);
    *column = (x - kAffine[0]) / kAffine[1];
    *row = (y - kAffine[3]) / kAffine[5];
    return *column > 10.0 && *column < 390.0 && *row > 10.0 && *row < 290.0;
}

BlockData *blockBuild(const std::string &file)
{
    Kerr_ErrorReport *err = nullptr;
    ExternalSetupData setup = {0, 0, 700.0, TRUE};
    Kprj_ProParameters *projection = utm(33);
    BlockData *b = kpho_BlockInit(file.c_str(), "meters", "meters", "degrees", projection, "Frame Camera", &setup, &err);
    kprj_ProParametersFree(&projection);
    kerr_DeleteErrorReportEx(&err);
    if (!b || !b->Model) abort();
    Warpinfo *w = b->Warpinfo;
    /* the initial values: the truth moved by metres and tenths of a degree */
    const double moved[kImages][6] = {{3, -2, 4, 0.3, -0.2, 0.4}, {-2, 3, -3, -0.2, 0.3, -0.3}, {2, 2, 3, 0.2, 0.2, 0.5}};
    for (int32_t i = 0; i < kImages; ++i) {
        std::string name = folder + "/frame" + std::to_string(i) + ".img";
        ExternalFrameData f;
        memset(&f, 0, sizeof f);
        f.FocalLength = kFocal;
        f.ImageFileName = name.c_str();
        f.AffineIsPixelToFilm = 1;
        memcpy(f.Affine, kAffine, sizeof kAffine);
        station(i, f.Exterior);
        kpho_BlockImageAdd(b, &f, i + 1, 0, &err);
        kerr_DeleteErrorReportEx(&err);
        Image_data *im = kbgm_ImageGet(w, w->ImageCount - 1);
        Camera_Frame *frame = (Camera_Frame *)kbgm_ModelGet(w, w->ImageCount - 1);
        if (!im || !frame || im->id != i + 1) abort();
        im->ImageColumns = 400;
        im->ImageRows = 300;
        im->ExteriorOrientationExist = FALSE;
        /* the footprint at the mean ground height: 480 by 360 m */
        const double x0 = f.Exterior[0] - 240.0, x1 = f.Exterior[0] + 240.0;
        const double y0 = f.Exterior[1] + 180.0, y1 = f.Exterior[1] - 180.0;
        const double c[8] = {x0, y0, x1, y0, x1, y1, x0, y1};
        memcpy(im->ImageCorners, c, sizeof c);
        im->ValidCorners = TRUE;
        frame->ExteriorSolution = FALSE;
        for (int32_t a = 0; a < 6; ++a) {
            frame->InitExterior[a] = f.Exterior[a] + moved[i][a];
            frame->Status[a] = EXTERIOR_STATUS_INIT;
        }
    }
    b->ImageCount = w->ImageCount;
    for (int32_t row = 0, k = 0; row < 3; ++row)
        for (int32_t column = 0; column < 9; ++column, ++k) {
            double g[3] = {1040.0 + 100.0 * column + 7.0 * row, 4720.0 + 130.0 * row + 5.0 * (column % 3), 0.0};
            g[2] = terrain(g[0], g[1]);
            const bool control = (row == 0 || row == 2) && column % 4 == 0;
            GroundPoint *p =
                kpho_ReferencePointNew(10 + k, control ? g[0] : 0.0, control ? g[1] : 0.0, control ? g[2] : 0.0, control,
                                       control, control, control ? GCP_FULL : GCP_NONE,
                                       control ? GCP_CONTROL : GCP_TIE, k == 0 ? "corner" : nullptr, &err);
            kerr_DeleteErrorReportEx(&err);
            if (!p) abort();
            kpho_BlockAddReferencePoint(b, p, &err);
            kerr_DeleteErrorReportEx(&err);
            /* measured as the dialogs measure: each image lists the point */
            for (int32_t i = 0; i < kImages; ++i) {
                double x, y;
                if (!pixelOf(i, g, &x, &y)) continue;
                ImagePoint *m = kpho_ImgPointCreate(nullptr);
                if (!m) abort();
                m->ImageIDNumber = i + 1;
                m->ImageX = x;
                m->ImageY = y;
                m->Xdefined = m->Ydefined = m->PointUsed = TRUE;
                kpho_ImgPointAddToBlock(b, m, b->PointCount - 1, &err);
                kerr_DeleteErrorReportEx(&err);
            }
        }
    w->GroundPoints = b->GroundPoints;
    w->GroundPointCount = b->PointCount;
    return b;
}

/* The block's frames as image files (a smooth ramp: the views show it, and
 * the matcher finds little to match on it). */
void framesWrite()
{
    Ktc_ImageLayer ramp = {"band", 400, 300, KPIX_U8, KIMG_LAYER_CONTINUOUS, 0, 0, KTC_IMAGE_RAMP, 10.0,
                           0.3,    0.2, 0,   0};
    Kerr_ErrorReport *err = nullptr;
    for (int32_t i = 0; i < kImages; ++i) {
        ktc_ImageWrite((folder + "/frame" + std::to_string(i) + ".img").c_str(), &ramp, 1, nullptr, &err);
        if (err) abort();
    }
}

void imagesWrite()
{
    Ktc_ImageLayer ramp = {"ramp", 26, 3, KPIX_U8, KIMG_LAYER_THEMATIC, 16, 16, KTC_IMAGE_RAMP, 0.0, 1.0, 0.0, 0, 0};
    Ktc_ImageLayer real = {"float", 40, 30, KPIX_F32, KIMG_LAYER_CONTINUOUS, 0, 0, KTC_IMAGE_RAMP, 0.5, 0.25, 1.5, 0, 0};
    Ktc_ImageLayer flat = {"flat", 8, 8, KPIX_U8, KIMG_LAYER_CONTINUOUS, 0, 0, KTC_IMAGE_CONSTANT, 3.0, 0, 0, 0, 0};
    Ktc_ImageLayer layers[3] = {ramp, real, flat};
    /* UTM map information over the first layer: 2 by 3 map units a pixel */
    Kerr_ErrorReport *err = nullptr;
    Kprj_MapInfo *map = kprj_MapInfoCreate(&err);
    if (!map) abort();
    kprj_MapInfoProjectionNameSet(map, "UTM", &err);
    kprj_MapInfoUnitsSet(map, "meters", &err);
    kprj_MapInfoUpperLeftCenterSet(map, 1000.5, 2000.5, &err);
    kprj_MapInfoLowerRightCenterSet(map, 1000.5 + 2.0 * 25, 2000.5 - 3.0 * 2, &err);
    kprj_MapInfoPixelSizeSet(map, 2.0, 3.0, &err);
    if (err) abort();
    Kprj_ProParameters *projection = utm(32);
    for (const std::string &file : imageFiles) {
        ktc_ImageWriteWithProjection(file.c_str(), layers, 3, map, projection, &err);
        if (err) abort();
    }
    kprj_ProParametersFree(&projection);
    kprj_MapInfoFree(&map);
}

/* Every part below `part`, in script order. */
void partsCollect(Koml_Part *part, std::vector<Koml_Part *> &parts)
{
    for (int32_t i = 0; i < ktc_OmlPartChildCount(part); ++i) {
        Koml_Part *child = ktc_OmlPartChild(part, i);
        parts.push_back(child);
        partsCollect(child, parts);
    }
}

/* The view of the run, for the frames of the information dialog: each view
 * has its own copies of them. */
InfoPanelView *currentView = nullptr;

/* The dialog's own Close and Exit end views: a view no longer in the
 * dialog's list is gone, and the run holds it no more. */
void viewFollow(InfoPanelView **view)
{
    if (*view && !liveView(*view)) *view = nullptr;
    currentView = *view;
}

/* A live frame by name, shown or not; null when it does not exist. */
Koml_Part *frameNamed(const char *name)
{
    if (currentView && strcmp(name, "infopanel_frame") == 0) return currentView->mainFrame;
    if (currentView && strcmp(name, "changemapinfo") == 0) return currentView->changeMapFrame;
    return ktc_OmlFrameFind(name, 0);
}

Koml_Part *frameOf(uint8_t which) { return frameNamed(frameNames[which % (sizeof frameNames / sizeof *frameNames)]); }

void report(Kerr_ErrorReport **err) { kerr_DeleteErrorReportEx(err); }

/* One part of a shown frame acted on as its kind is used. */
void partUse(Input &in)
{
    Koml_Part *frame = frameOf(in.byte());
    if (!frame || !ktc_OmlFrameIsDisplayed(frame)) return;
    std::vector<Koml_Part *> parts;
    partsCollect(frame, parts);
    if (parts.empty()) return;
    Koml_Part *part = parts[in.byte() % parts.size()];
    std::string kind = ktc_OmlPartKind(part) ? ktc_OmlPartKind(part) : "";
    uint8_t how = in.byte();
    Kerr_ErrorReport *err = nullptr;
    if (kind == "toggle") {
        ktc_OmlToggle(part, &err);
    } else if (kind == "optionmenu" || kind == "popuplist") {
        int32_t items = ktc_OmlPartItemCount(part);
        ktc_OmlChoose(part, items > 0 ? how % (items + 1) : 0, &err);
    } else if (kind == "number" || kind == "textfield" || kind == "text") {
        static const char *const texts[] = {"0", "1", "-1", "33", "1e300", "nan", "", "abc", "2.5", "100000"};
        ktc_OmlType(part, texts[how % (sizeof texts / sizeof *texts)], &err);
    } else if (kind == "cellarray") {
        /* a cell typed into; a table takes what its column's parser reads,
         * "nan" and "inf" among them */
        static const char *const texts[] = {"nan", "inf", "-inf", "1e308", "0", "2.5", "-1", "abc", "", "1500"};
        const int32_t row = in.byte() % 8, column = in.byte() % 24;
        ktc_CAPut(part, row, column, texts[how % (sizeof texts / sizeof *texts)], &err);
    } else {
        ktc_OmlPress(part, &err);
    }
    report(&err);
}

/* The controls the seeds name: frame and part. */
const char *const namedControls[][2] = {
    {"blockframe", "setproj"},          {"blockframe", "blockok"},       {"bgsframe", "close"},
    {"bgsframe", "fit"},                {"pointframe", "show"},          {"pointframe", "dismiss"},
    {"infopanel_frame", "editmapinfo"}, {"changemapinfo", "ok"},         {"changemapinfo", "cancel"},
    {"infopanel_frame", "editmappro"},  {"infopanel_frame", "editdelete"}, {"infopanel_frame", "iconstats"},
    {"shortreport", "report"},          {"shortreport", "accept"},       {"bgsframe", "imagespace"},
    {"bgsframe", "mapspace"},           {"warppropframe", "exteriortable"}, {"exteriorcellay", "extok"},
    {"warppropframe", "editcamera"},    {"triframe", "triok"},           {"triframe", "tricancel"},
    {"shortreport", "update"},
};

void namedPress(Input &in)
{
    const char *const *named = namedControls[in.byte() % (sizeof namedControls / sizeof *namedControls)];
    Koml_Part *frame = frameNamed(named[0]);
    if (!frame || !ktc_OmlFrameIsDisplayed(frame)) return;
    /* the first part of that name, at any depth (menu items sit in menus) */
    std::vector<Koml_Part *> parts;
    partsCollect(frame, parts);
    Koml_Part *part = nullptr;
    for (Koml_Part *p : parts)
        if (!part && ktc_OmlPartName(p) && strcmp(ktc_OmlPartName(p), named[1]) == 0) part = p;
    Kerr_ErrorReport *err = nullptr;
    if (part) ktc_OmlPress(part, &err);
    report(&err);
}

void answersQueue(Input &in)
{
    uint8_t what = in.byte();
    switch (what % 6) {
    case 0: ktc_FileAnswerPush(nullptr); break;
    case 1: ktc_FileAnswerPush(blockFiles[in.byte() % 2].c_str()); break;
    case 2: ktc_FileAnswerPush((in.byte() % 2 ? imageFiles[1] : missingFile).c_str()); break;
    case 3: ktc_TextAnswerPush(in.byte() % 2 ? nullptr : "renamed"); break;
    default: ktc_DialogAnswerPush(in.byte() % 3); break;
    }
}

void chooserClose(Input &in)
{
    Kprj_ProParameters *edited = ktc_PrjEditorParameters();
    if (!edited) return;
    uint8_t how = in.byte();
    if (how & 2) edited->proZone = 1 + how % 60; /* the person picks another zone */
    ktc_PrjEditorClose(how & 1);
}

void graphicEvent(Run &r, Input &in)
{
    if (!r.graphic || r.graphic->Closed) return;
    uint8_t type = in.byte(), x = in.byte(), y = in.byte();
    ktc_DrawPortEventSend(r.graphic->DrawPort, type & 1 ? KOML_EVENT_BUTTON_RELEASE : KOML_EVENT_POINTER_MOTION,
                          x * 640.0 / 255.0, y * 480.0 / 255.0);
}

void frameShow(Run &r, Input &in)
{
    Kerr_ErrorReport *err = nullptr;
    switch (in.byte() % 7) {
    case 0: kblk_BlockPropertiesDisplay(r.block->Model, &err); break;
    case 1: kblk_ModelPropertiesDisplay(r.block->Model, &err); break;
    case 2:
        if (!r.graphic) r.graphic = kbgs_CreateGraphic(r.block->Warpinfo, nullptr);
        break;
    case 3:
        kbgs_DestroyGraphic(r.graphic);
        r.graphic = nullptr;
        break;
    case 4:
        if (!r.view) r.view = koml_InfoPanelCreate(imageFiles[0].c_str(), nullptr, &err);
        report(&err);
        if (r.view) koml_InfoPanelShow(r.view, &err);
        break;
    case 5:
        if (r.view) koml_InfoPanelDestroy(r.view, &err);
        r.view = nullptr;
        break;
    default: kblk_TriPropertiesDisplay(r.block->Model, &err); break;
    }
    report(&err);
}

void viewCommand(Run &r, Input &in)
{
    if (!r.view) return;
    Kerr_ErrorReport *err = nullptr;
    uint8_t what = in.byte();
    std::vector<const char *> args;
    Kstr_StringList *(*command)(void *, void *, int32_t, char **, Kerr_ErrorReport **) = nullptr;
    switch (what % 4) {
    case 0:
        ktc_DialogAnswerPush(KOML_ANSWER_YES);
        command = ivDeleteLayer;
        break;
    case 1: {
        const char *files[3] = {imageFiles[0].c_str(), imageFiles[1].c_str(), missingFile.c_str()};
        char *argv[1] = {const_cast<char *>(files[in.byte() % 3])};
        kstr_StringListDelete(ivImageSelected(nullptr, r.view, 1, argv, &err));
        report(&err);
        command = ivViewImage;
        break;
    }
    case 2: {
        static const char *const stats[] = {"0", "0", "0", "default", "256", "none"};
        kstr_StringListDelete(ivComputeStats(nullptr, r.view, 6, const_cast<char **>(stats), &err));
        break;
    }
    default: command = ivChangePrj; break;
    }
    if (command) kstr_StringListDelete(command(nullptr, r.view, 0, nullptr, &err));
    report(&err);
}

void blockChange(Run &r, Input &in)
{
    Kerr_ErrorReport *err = nullptr;
    uint8_t what = in.byte();
    switch (what % 6) {
    case 0:
        kpho_RefPointRemoveFromBlock(r.block, nullptr, in.byte() % 4, &err);
        break;
    case 1:
        /* the other file each time: a read of the file the block holds does nothing */
        kpho_BlockDataRead(blockFiles[++r.reads % 2].c_str(), r.block, &err);
        break;
    case 2: kpho_BlockDataWrite(blockFiles[in.byte() % 2].c_str(), r.block, &err); break;
    case 3:
    {
        /* the host hands the block's points to the Warpinfo and gives the
         * run a busy meter, which the run closes */
        Warpinfo *w = r.block->Warpinfo;
        w->GroundPoints = r.block->GroundPoints;
        w->GroundPointCount = r.block->PointCount;
        if (!w->Meter) w->Meter = kmet_MeterInfoCreate("Aerial triangulation", "Aerial Triangulation", 0, &err);
        report(&err);
        if (r.block->Model) kblk_RunTriangulation(r.block->Model, &err);
        if (w->Meter) kmet_MeterInfoDestroy(w->Meter, nullptr);
        w->Meter = nullptr;
        break;
    }
    case 4:
        if (r.block->Model) kblk_ComputeAutoTie(r.block->Model, &err);
        break;
    default:
        /* the person presses the Cancel of the next run's meter, at its
         * first to fourth look */
        ktc_MeterPressCancelAtPoll(1 + in.byte() % 4);
        break;
    }
    report(&err);
}

/* The pointer at the frame editor's viewers, as the driver's click, move
 * and popup give it (image coordinates over the frame and a little
 * beyond, or a screen pixel of the view as it stands), or at the graphic
 * window's canvas (drawing units over the block and beyond). */
void pointerUse(Run &r, Input &in)
{
    const uint8_t how = in.byte(), x = in.byte(), y = in.byte();
    Kerr_ErrorReport *err = nullptr;
    if (how & 1) {
        if (!r.graphic || r.graphic->Closed) return;
        const double X = 900.0 + x * 1200.0 / 255.0, Y = 4550.0 + y * 600.0 / 255.0;
        if (how & 2)
            ktc_CanvasClick(r.graphic->Canvas, X, Y, &err);
        else
            ktc_CanvasMove(r.graphic->Canvas, X, Y, &err);
        report(&err);
        return;
    }
    Koml_Part *frame = frameNamed("warppropframe");
    if (!frame) return;
    static const char *const viewers[] = {"viewmain", "viewover", "viewdetail"};
    Koml_Part *viewer = koml_FrameFindPart(frame, viewers[((how >> 1) & 3) % 3], &err);
    report(&err);
    if (!viewer) return;
    static const char *const items[] = {"Zoom In", "zoomout", "Fit to Frame", "No Such Item"};
    double column = -20.0 + x * 440.0 / 255.0, row = -20.0 + y * 340.0 / 255.0;
    double s[6];
    if ((how & 32) && ktc_VueDisplayView(ktc_VueOpened(), ktc_VueDisplayOfPart(ktc_VueOpened(), viewer), s, &err)) {
        /* at a screen pixel of the view as it is (zoomed in, what it shows) */
        column = s[0] + s[1] * 2 * x + s[2] * 2 * y;
        row = s[3] + s[4] * 2 * x + s[5] * 2 * y;
    }
    report(&err);
    switch (((how >> 3) & 3) % 3) {
    case 0: ktc_DisViewerClick(viewer, column, row, &err); break;
    case 1: ktc_DisViewerMove(viewer, column, row, &err); break;
    default: ktc_DisViewerPopup(viewer, items[x % 4], &err); break;
    }
    report(&err);
}

/* A picture of a viewer or of the graphic window's canvas. */
void pictureTake(Run &r, Input &in)
{
    Kerr_ErrorReport *err = nullptr;
    const uint8_t which = in.byte();
    if (which & 1) {
        if (r.graphic && !r.graphic->Closed) ktc_CanvasSnapshot(r.graphic->Canvas, pictureFile.c_str(), &err);
    } else if (Koml_Part *frame = frameNamed("warppropframe")) {
        Koml_Part *viewer = koml_FrameFindPart(frame, which & 2 ? "viewover" : "viewmain", &err);
        report(&err);
        double mapping[6];
        if (viewer) ktc_DisViewerSnapshot(viewer, pictureFile.c_str(), mapping, &err);
    }
    report(&err);
}

/* A ground point or a measurement, as the driver's point and measure add
 * them: a new point of an id the block does not hold, of either usage and
 * type; a measurement of a point on an image of the block, a point
 * measured on that image already measured anew. */
void pointEnter(Run &r, Input &in)
{
    BlockData *b = r.block;
    Warpinfo *w = b->Warpinfo;
    const uint8_t what = in.byte(), a = in.byte(), c = in.byte();
    Kerr_ErrorReport *err = nullptr;
    w->GroundPoints = b->GroundPoints;
    w->GroundPointCount = b->PointCount;
    if (what & 1) {
        const int32_t id = a % 48;
        for (int32_t j = 0; j < b->PointCount; ++j)
            if (kbgm_GroundPointGet(w, j)->id == id) return;
        const int32_t usage = (what >> 1) % 3, type = usage == GCP_TIE ? GCP_NONE : (what >> 3) % 3;
        const int32_t xy = type == GCP_FULL || type == GCP_HORIZ, z = type == GCP_FULL || type == GCP_VERT;
        GroundPoint *p = kpho_ReferencePointNew(id, 1000.0 + 4 * c, 4700.0 + 2 * c, terrain(1000.0 + 4 * c, 4700.0), xy,
                                                xy, z, type, usage, nullptr, &err);
        if (p && !err) kpho_BlockAddReferencePoint(b, p, &err);
        report(&err);
    } else if (b->PointCount > 0) {
        const int32_t index = a % b->PointCount, image = 1 + (what >> 1) % kImages;
        const double column = c * 400.0 / 255.0, row = (255 - c) * 300.0 / 255.0;
        GroundPoint *p = kbgm_GroundPointGet(w, index);
        for (int32_t k = 0; p && k < kdlm_Count(p->ImagePoints); ++k) {
            ImagePoint *m = kbgm_ImagePointGet(p, k);
            if (m && m->ImageIDNumber == image) {
                m->ImageX = column;
                m->ImageY = row;
                return;
            }
        }
        ImagePoint *m = kpho_ImgPointCreate(nullptr);
        if (!m) abort();
        m->ImageIDNumber = image;
        m->ImageX = column;
        m->ImageY = row;
        m->Xdefined = m->Ydefined = m->PointUsed = TRUE;
        kpho_ImgPointAddToBlock(b, m, index, &err);
        report(&err);
    }
    w->GroundPoints = b->GroundPoints;
    w->GroundPointCount = b->PointCount;
}

/* The open projection chooser answered as the driver's projection answers
 * it: a projection by name, with a UTM zone and a spheroid, copied into
 * the chooser's record, then OK. */
void projectionAnswer(Input &in)
{
    Kprj_ProParameters *edited = ktc_PrjEditorParameters();
    const uint8_t name = in.byte(), zone = in.byte();
    if (!edited) return;
    static const char *const names[] = {"Geographic (Lat/Lon)",    "UTM",      "State Plane",
                                        "Lambert Conformal Conic", "Mercator", "Transverse Mercator"};
    Kerr_ErrorReport *err = nullptr;
    Kprj_ProParameters *p = kprj_ProParametersCreateByName(names[name % 6], &err);
    if (p && name % 6 == 1) p->proZone = zone % 2 ? (int32_t)(zone / 2 % 60) + 1 : -((int32_t)(zone / 2 % 60) + 1);
    if (p && (name & 8) && p->proSpheroid) {
        kprj_CharStrCreate("GRS 1980", &p->proSpheroid->sphereName, &err);
        p->proSpheroid->eSquared = 0.00669438002290;
    }
    if (p && !err) kprj_ProParametersCopy(p, edited, &err);
    kprj_ProParametersFree(&p);
    report(&err);
    ktc_PrjEditorClose(1);
}

/* One of the driver's actions (an action byte of 128 or above). */
void driverAction(Run &r, Input &in, uint8_t action)
{
    switch (action % 4) {
    case 0: pointerUse(r, in); break;
    case 1: pictureTake(r, in); break;
    case 2: pointEnter(r, in); break;
    default: projectionAnswer(in); break;
    }
}

/* A process-wide projection record of the loaded plug-in (not this
 * target's own copy of the camera code), by name. */
Kprj_ProParameters **pluginProjection(const char *name)
{
    static void *plugin = nullptr;
    if (!plugin) {
        std::string path = executableFolder() + "/../BlockmodelInterfaces/camera.dll";
        plugin = dlopen(path.c_str(), RTLD_NOW | RTLD_NOLOAD);
    }
    return plugin ? (Kprj_ProParameters **)dlsym(plugin, name) : nullptr;
}

/* The run being taken, for the modal handler. */
Run *running = nullptr;

/* While a frame is shown modally (the triangulation summary without its
 * properties beside it, a question), the person acts on it: a part used, a
 * control pressed, an answer queued, the pointer moved. Any other action
 * closes the modal window first and is then taken as the next action. */
void modalActions(Koml_Part *frame, void *)
{
    if (!running || !running->in || running->modal >= 3) return;
    Run &r = *running;
    Input &in = *r.in;
    ++r.modal;
    while (in.more() && r.steps < kSteps && ktc_OmlFrameIsDisplayed(frame)) {
        const uint8_t byte = in.next(), action = byte % 8;
        /* the pointer and pictures too, of the driver's actions */
        const bool driver = byte >= 128 && (byte % 4 == 0 || byte % 4 == 1);
        if (byte >= 128 ? !driver : action != 0 && action != 1 && action != 2 && action != 4) break;
        in.byte();
        ++r.steps;
        viewFollow(&r.view);
        if (driver) {
            driverAction(r, in, byte);
            continue;
        }
        switch (action) {
        case 0: partUse(in); break;
        case 1: namedPress(in); break;
        case 2: answersQueue(in); break;
        default: graphicEvent(r, in); break;
        }
    }
    --r.modal;
}

void runEnd(Run &r)
{
    Kerr_ErrorReport *err = nullptr;
    ktc_MeterPressCancelAtPoll(0);
    while (ktc_PrjEditorParameters()) ktc_PrjEditorClose(0);
    ktc_AnswersClear();
    ktc_DialogAnswersClear();
    kbgs_DestroyGraphic(r.graphic);
    r.graphic = nullptr;
    if (r.view) koml_InfoPanelDestroy(r.view, &err);
    report(&err);
    r.view = nullptr;
    currentView = nullptr;
    kpho_BlockDataFree(r.block, nullptr);
    r.block = nullptr;
    remove(pictureFile.c_str());
    /* the missing file is what the opens of a file that is not there read */
    if (access(missingFile.c_str(), F_OK) == 0) abort();
    /* the plug-in's pending and import projections outlive a block; their
     * packed records hold pointers the leak check after a run cannot follow */
    for (const char *name : {"PendingReferenceProjection", "ImportProjection"})
        if (Kprj_ProParameters **p = pluginProjection(name)) kprj_ProParametersFree(p);
}

} // namespace

extern "C" int LLVMFuzzerInitialize(int *, char ***)
{
    const char *dir = getenv("TARVEX_TMPDIR");
    folder = dir && *dir ? dir : "/tmp";
    std::string stem = folder + "/dialogs_fuzz_" + std::to_string(getpid());
    blockFiles[0] = stem + "_a.blk";
    blockFiles[1] = stem + "_b.blk";
    imageFiles[0] = stem + "_a.img";
    imageFiles[1] = stem + "_b.img";
    missingFile = stem + "_absent/missing.img";
    pictureFile = stem + "_picture.png";
    std::string source = sourceFolder();
    setenv("TARVEX_OML_PATH",
           (source + "/camera/model;" + source + "/blockkit/core/scripts;" + source + "/host/displaylib").c_str(), 1);
    setenv("TARVEX_BLOCKMODEL_INTERFACES_PATH", (executableFolder() + "/../BlockmodelInterfaces").c_str(), 1);
    ktc_PrintedReportsQuiet(1);
    ktc_LogQuiet(1);
    ktc_DialogUnexpectedHandlerSet(nullptr);
    ktc_OmlModalHandlerSet(modalActions, nullptr);
    imagesWrite();
    framesWrite();
    Kerr_ErrorReport *err = nullptr;
    std::string script = source + "/infopanel/infopanel.oml";
    char name[] = "dialogs_fuzz";
    char *argv[1] = {name};
    if (koml_InfoPanelInit(script.c_str(), "dialogs_fuzz", 1, argv, 0, &err) != 1) {
        fprintf(stderr, "dialogs_fuzz: %s\n", err ? kerr_ErrorReportText(err) : "the information dialog cannot start");
        abort();
    }
    report(&err);
    /* both block files, and the process-wide records (plug-in registry,
     * dialog root) made before the first run counts */
    for (const std::string &file : blockFiles) {
        BlockData *b = blockBuild(file);
        kpho_BlockDataWrite(file.c_str(), b, &err);
        if (err) abort();
        kpho_BlockDataFree(b, nullptr);
    }
    return 0;
}

extern "C" int LLVMFuzzerTestOneInput(const uint8_t *data, size_t size)
{
    Input in{data, size, 0};
    Run r;
    r.in = &in;
    r.block = blockBuild(blockFiles[0] + ".work");
    running = &r;
    ktc_PrintedReportsClear();
    ktc_LogClear();
    ktc_DialogShownClear();
    for (; in.more() && r.steps < kSteps; ++r.steps) {
        viewFollow(&r.view);
        const uint8_t action = in.byte();
        if (action >= 128) {
            driverAction(r, in, action);
            continue;
        }
        switch (action % 8) {
        case 0: partUse(in); break;
        case 1: namedPress(in); break;
        case 2: answersQueue(in); break;
        case 3: chooserClose(in); break;
        case 4: graphicEvent(r, in); break;
        case 5: frameShow(r, in); break;
        case 6: viewCommand(r, in); break;
        default: blockChange(r, in); break;
        }
    }
    runEnd(r);
    running = nullptr;
    return 0;
}
