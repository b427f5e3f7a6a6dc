/*
 * The terminal driver of the dialogs: a person's session with the block
 * tool, typed one command a line on standard input (or read from the file
 * named as the only argument), run through the dialog runtime as the host
 * runs it: a block is made, opened or saved, images are added, the host's
 * menu entries and the commands of the model's and the information
 * dialog's command tables are run, and the shown frames are read, pressed,
 * typed into and chosen from through the runtime's test control; the
 * answers of file choosers, text prompts and question boxes are queued
 * before the control that asks. Every command is answered with one or more
 * lines, the first beginning "ok" or "error: ". host/README.md lists the
 * commands with an example session.
 *
 * While a frame is shown modally, the commands that read it, press or type
 * into it, queue answers or read messages run inside the modal call; the
 * first other command closes the modal frame (as the person closes the
 * window) and runs after the modal call has returned.
 */
#include "blockkit/core/accessors.h"
#include "blockkit/core/blockfile.h"
#include "blockkit/core/building.h"
#include "blockkit/core/dispatch.h"
#include "blockkit/core/loader.h"
#include "blockkit/core/records.h"
#include "camera/model/frame_model.h"
#include "host/hostcore/kerr.h"
#include "host/hostcore/kerr_testctl.h"
#include "host/hostcore/kimg.h"
#include "host/hostcore/kimg_testctl.h"
#include "host/canvaslib/koml_canvas_testctl.h"
#include "host/canvaslib/koml_drawport_testctl.h"
#include "host/displaylib/kdis.h"
#include "host/hostcore/kint.h"
#include "host/hostcore/kmsc.h"
#include "host/hostcore/ksmg_testctl.h"
#include "host/hostcore/kstr.h"
#include "host/hostcore/kvue_testctl.h"
#include "host/scriptui/keui_cellarray.h"
#include "host/scriptui/koml.h"
#include "host/scriptui/koml_answers_testctl.h"
#include "host/scriptui/koml_dialog.h"
#include "host/scriptui/koml_dialog_testctl.h"
#include "host/scriptui/koml_testctl.h"
#include "infopanel/infopanel.h"
#include "infopanel/infopanel_testctl.h"

#include <algorithm>
#include <cmath>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <map>
#include <string>
#include <sys/stat.h>
#include <vector>

namespace {

struct Driver {
    FILE *in = nullptr;
    BlockData *block = nullptr;
    std::string lastImage;          /* the image the information dialog opens on */
    bool quit = false;
    bool pendingLine = false;       /* a line read inside a modal call, run after it */
    std::string pending;
    int32_t printedSeen = 0, shownSeen = 0, logSeen = 0;
    std::vector<std::string> unanswered; /* questions asked with no answer queued */
    std::map<std::string, std::string> frameMessages; /* message lines last reported */
    /* the command running, answered already when a modal frame it showed
     * took the session's next commands */
    std::string running;
    bool runningAnswered = false;
};


Driver *theDriver = nullptr;

/* ---- answers ---- */

/* A command answered already when a modal frame it showed came up gets
 * its outcome as a further line. */
const char *answerLead() { return theDriver && theDriver->runningAnswered ? "  then " : ""; }

void answerOk(const std::string &text = "")
{
    printf("%sok%s%s\n", answerLead(), text.empty() ? "" : " ", text.c_str());
}

void answerError(const std::string &text) { printf("%serror: %s\n", answerLead(), text.c_str()); }

/* Further lines of an answer, each line of `text` on its own. */
void answerLines(const std::string &text, const char *lead = "  ")
{
    size_t start = 0;
    while (start <= text.size()) {
        size_t end = text.find('\n', start);
        std::string line = text.substr(start, end == std::string::npos ? std::string::npos : end - start);
        if (!line.empty()) printf("%s%s\n", lead, line.c_str());
        if (end == std::string::npos) break;
        start = end + 1;
    }
}

std::string reportText(const Kerr_ErrorReport *r)
{
    std::string s;
    for (; r; r = kerr_ErrorReportPrevious(r)) {
        if (!s.empty()) s += ": ";
        s += kerr_ErrorReportText(r);
    }
    return s;
}

/* Answers a host call: "error: " with its report (deleted), else "ok". */
bool answerReport(Kerr_ErrorReport **err, const std::string &done)
{
    if (*err) {
        answerError(reportText(*err));
        kerr_DeleteErrorReportEx(err);
        return false;
    }
    answerOk(done);
    return true;
}

std::string oneLine(const std::string &text)
{
    std::string s;
    for (char c : text) {
        if (c == '\n') s += "\\n";
        else if (c != '\r') s += c;
    }
    return s;
}

/* A shown report ("function:line [severity] text" a link) as one line of
 * its texts, outermost first. */
std::string shownReport(const std::string &printed)
{
    std::string s;
    size_t start = 0;
    while (start < printed.size()) {
        size_t end = printed.find('\n', start);
        std::string line = printed.substr(start, end == std::string::npos ? std::string::npos : end - start);
        size_t close = line.find("] ");
        if (close != std::string::npos && line.find(" [") < close) line = line.substr(close + 2);
        if (!line.empty()) s += (s.empty() ? "" : ": ") + line;
        if (end == std::string::npos) break;
        start = end + 1;
    }
    return s;
}

/* What a person's action or a run left on the screen: the reports shown
 * (then it failed) and the boxes shown since `printed`, `shown`. */
void answerAction(int32_t printed, int32_t shown, const std::string &done)
{
    std::string failure;
    for (int32_t i = printed; i < ktc_PrintedReportCount(); i++) {
        if (!failure.empty()) failure += "; ";
        failure += shownReport(ktc_PrintedReportText(i));
    }
    if (!failure.empty()) answerError(failure);
    else answerOk(done);
    for (int32_t i = shown; i < ktc_DialogShownCount(); i++)
        printf("  %s: %s\n", ktc_DialogShownKind(i), oneLine(ktc_DialogShownText(i)).c_str());
}

void unexpectedQuestion(const char *kind, const char *text)
{
    if (theDriver) theDriver->unanswered.push_back(std::string(kind) + ": " + (text ? text : ""));
}

/* ---- words of a line ---- */

std::string trimmed(const std::string &s)
{
    size_t a = s.find_first_not_of(" \t\r\n");
    if (a == std::string::npos) return "";
    size_t b = s.find_last_not_of(" \t\r\n");
    return s.substr(a, b - a + 1);
}

/* Splits off the first word of `rest`. */
std::string wordTake(std::string &rest)
{
    rest = trimmed(rest);
    size_t blank = rest.find_first_of(" \t");
    std::string word = rest.substr(0, blank);
    rest = blank == std::string::npos ? "" : trimmed(rest.substr(blank));
    return word;
}

/* ---- frames and parts ---- */

/* The frame of that name a person sees: the last shown one, else the last
 * live one. */
Koml_Part *frameNamed(const std::string &name)
{
    Koml_Part *found = nullptr, *shown = nullptr;
    for (int32_t i = 0;; i++) {
        Koml_Part *f = ktc_OmlFrameFind(name.c_str(), i);
        if (!f) break;
        found = f;
        if (ktc_OmlFrameIsDisplayed(f)) shown = f;
    }
    return shown ? shown : found;
}

/* The frame and part a command names; null with the error answered. */
Koml_Part *partNamed(std::string &rest, Koml_Part **frameOut)
{
    std::string frameName = wordTake(rest);
    std::string path = wordTake(rest);
    if (frameName.empty() || path.empty()) {
        answerError("a frame and a part path are needed");
        return nullptr;
    }
    Koml_Part *frame = frameNamed(frameName);
    if (!frame) {
        answerError("no frame " + frameName);
        return nullptr;
    }
    Kerr_ErrorReport *err = nullptr;
    Koml_Part *part = koml_FrameFindPart(frame, path.c_str(), &err);
    if (!part) {
        answerError(reportText(err));
        kerr_DeleteErrorReportEx(&err);
        return nullptr;
    }
    if (frameOut) *frameOut = frame;
    return part;
}

void partsList(Koml_Part *part, const std::string &path)
{
    for (int32_t i = 0; i < ktc_OmlPartChildCount(part); i++) {
        Koml_Part *c = ktc_OmlPartChild(part, i);
        std::string p = path.empty() ? ktc_OmlPartName(c) : path + ":" + ktc_OmlPartName(c);
        printf("  %s %s \"%s\" %s%s\n", p.c_str(), ktc_OmlPartKind(c), oneLine(ktc_OmlPartValue(c)).c_str(),
               ktc_OmlPartIsEnabled(c) ? "enabled" : "disabled", ktc_OmlPartIsHidden(c) ? " hidden" : "");
        partsList(c, p);
    }
}

/* ---- the block and its model ---- */

FrameModelInfo *frameModel(Driver &d)
{
    if (!d.block || !d.block->Model || !d.block->Model->ModelInfo || !d.block->Warpinfo) return nullptr;
    const char *title = kbgm_ModelnameGet(d.block->Warpinfo);
    static const char *const cameraTitles[] = {"Frame Camera", "Digital Camera", "Video Camera (Videography)",
                                               "Non-Metric Camera"};
    for (const char *t : cameraTitles)
        if (title && strcmp(title, t) == 0) return (FrameModelInfo *)d.block->Model->ModelInfo;
    return nullptr;
}

void blockFree(Driver &d)
{
    if (!d.block) return;
    kpho_BlockDataFree(d.block, nullptr);
    d.block = nullptr;
}

void modelNew(Driver &d, const std::string &title)
{
    if (title.empty()) return answerError("a model name is needed");
    blockFree(d);
    Kerr_ErrorReport *err = nullptr;
    ExternalSetupData setup = {0, 0, 0.0, 0};
    d.block = kpho_BlockInit("untitled.blk", "meters", "meters", "degrees", nullptr, title.c_str(), &setup, &err);
    if (err || !d.block || !d.block->Model) {
        std::string why = err ? reportText(err) : "no model " + title;
        kerr_DeleteErrorReportEx(&err);
        blockFree(d);
        return answerError(why);
    }
    answerOk("new block, model " + title);
}

void blockOpen(Driver &d, const std::string &file)
{
    if (file.empty()) return answerError("a block file is needed");
    Kerr_ErrorReport *err = nullptr;
    BlockData *b = kpho_BlockDataCreate(&err);
    if (b) kpho_BlockDataRead(file.c_str(), b, &err);
    if (!b || err) {
        std::string why = err ? reportText(err) : "out of memory";
        kerr_DeleteErrorReportEx(&err);
        if (b) kpho_BlockDataFree(b, nullptr);
        return answerError(why);
    }
    blockFree(d);
    d.block = b;
    answerOk(std::to_string(b->Warpinfo ? b->Warpinfo->ImageCount : 0) + " images, " +
             std::to_string(b->Warpinfo ? b->Warpinfo->GroundPointCount : 0) + " points, model " +
             (b->Modelname ? b->Modelname : "none"));
}

void blockSave(Driver &d, const std::string &file)
{
    if (!d.block) return answerError("no block: make one with model or open one");
    if (file.empty()) return answerError("a block file is needed");
    Kerr_ErrorReport *err = nullptr;
    kpho_BlockDataWrite(file.c_str(), d.block, &err);
    answerReport(&err, "saved " + file);
}

void imageAdd(Driver &d, const std::string &file)
{
    if (!d.block || !d.block->Warpinfo) return answerError("no block: make one with model or open one");
    if (file.empty()) return answerError("an image file is needed");
    Warpinfo *w = d.block->Warpinfo;
    int32_t id = 1;
    for (int32_t i = 0; i < w->ImageCount; i++) {
        const Image_data *im = kbgm_ImageGet(w, i);
        if (im && im->id >= id) id = im->id + 1;
    }
    Kerr_ErrorReport *err = nullptr;
    /* the block tool takes the host's image files only: a missing file or
     * a scan not yet imported is refused before the block changes */
    Kstr_StringList *layers = kimg_LayerGetNames(file.c_str(), nullptr, &err);
    const int32_t layerCount = layers ? layers->count : 0;
    kstr_StringListDelete(layers);
    if (err || layerCount < 1) {
        std::string why = err ? reportText(err) : file + " holds no image layer";
        kerr_DeleteErrorReportEx(&err);
        struct stat st;
        if (stat(file.c_str(), &st) == 0) why += " (a scan is brought in with import <scan> <image file>)";
        return answerError(why);
    }
    Image_data *im = kbgm_BlockImageCreate(file.c_str(), id, &err);
    if (!im) {
        std::string why = err ? reportText(err) : "the image record cannot be made";
        kerr_DeleteErrorReportEx(&err);
        return answerError(why);
    }
    kerr_DeleteErrorReportEx(&err);
    kbgm_ImageSet(w, im);
    w->ImageCount++;
    d.block->ImageCount = w->ImageCount;
    d.lastImage = file;
    answerOk("image " + std::to_string(id) + ", " + std::to_string(im->ImageColumns) + " x " +
             std::to_string(im->ImageRows) + (im->ImageIsOnline ? "" : ", not online"));
}

/* The host desk's import of a scan (TIFF, PNG or PGM) into a new image
 * file: import <scan> <image file>. */
void scanImport(const std::string &args)
{
    std::string rest = args;
    const std::string scan = wordTake(rest), image = rest;
    if (scan.empty() || image.empty()) return answerError("a scan and an image file are needed: import <scan> <image file>");
    Kerr_ErrorReport *err = nullptr;
    ktc_ImageImport(scan.c_str(), image.c_str(), &err);
    if (err) return (void)answerReport(&err, "");
    Kstr_StringList *names = kimg_LayerGetNames(image.c_str(), nullptr, &err);
    Kimg_Layer *layer = names && names->count > 0 ? kimg_LayerOpen(names->strings[0], nullptr, &err, KIMG_OPEN_READONLY, 0)
                                                  : nullptr;
    std::string made = "imported " + scan + " into " + image;
    if (layer)
        made += ": " + std::to_string(names->count) + (names->count == 1 ? " layer" : " layers") + " of " +
                std::to_string(layer->width) + " x " + std::to_string(layer->height) + " pixels, " +
                (layer->pixelType == KPIX_U8 ? "8" : "16") + "-bit";
    kimg_LayerClose(layer, nullptr);
    kstr_StringListDelete(names);
    kerr_DeleteErrorReportEx(&err);
    answerOk(made);
}

/* The host's menu entries of a block model (the names of the plug-in's
 * entry points). */
typedef int32_t (*HostEntry)(BlockModelHandle *handle, Kerr_ErrorReport **err);
struct HostMenuEntry {
    const char *name;
    HostEntry entry;
};
const HostMenuEntry hostMenu[] = {
    {"ModelPropertiesDisplay", kblk_ModelPropertiesDisplay}, {"BlockPropertiesDisplay", kblk_BlockPropertiesDisplay},
    {"TriPropertiesDisplay", kblk_TriPropertiesDisplay},     {"RunTriangulation", kblk_RunTriangulation},
    {"ComputeAutoTie", kblk_ComputeAutoTie},
};

/* The tie points the last automatic run generated, added to the block as
 * the host's block tool adds them: one tie point per generated point,
 * numbered after the block's points, with its image observations. Returns
 * the number added; -1 with the report in *why. */
int32_t tiePointsAdd(Driver &d, std::string *why)
{
    Warpinfo *w = d.block->Warpinfo;
    FrameModelInfo *m = frameModel(d);
    if (!m || !m->AutoTieCoords || !m->UniqueTieIndex) return 0;
    const AutoTieCoord *coords = m->AutoTieCoords;
    int32_t id = 1;
    for (int32_t j = 0; j < d.block->PointCount; j++) {
        const GroundPoint *gp = kbgm_GroundPointGet(w, j);
        if (gp && gp->id >= id) id = gp->id + 1;
    }
    Kerr_ErrorReport *err = nullptr;
    int32_t added = 0;
    for (int32_t u = 0; u < m->UniqueTiePts; u++, id++) {
        GroundPoint *gp = kpho_ReferencePointNew(id, 0, 0, 0, 0, 0, 0, GCP_NONE, GCP_TIE, nullptr, &err);
        if (gp) kpho_BlockAddReferencePoint(d.block, gp, &err);
        for (int32_t o = m->UniqueTieIndex[u]; !err && o < m->UniqueTieIndex[u + 1]; o++) {
            const Image_data *im = kbgm_ImageGet(w, coords[o].Image);
            ImagePoint *ip = kpho_ImgPointCreate(&err);
            if (!ip || !im) break;
            ip->ImageIDNumber = im->id;
            ip->ImageX = coords[o].X;
            ip->ImageY = coords[o].Y;
            ip->Xdefined = ip->Ydefined = ip->PointUsed = TRUE;
            kpho_ImgPointAddToBlock(d.block, ip, d.block->PointCount - 1, &err);
        }
        if (err || !gp) {
            *why = err ? reportText(err) : "a tie point cannot be made";
            kerr_DeleteErrorReportEx(&err);
            return -1;
        }
        added++;
    }
    w->GroundPoints = d.block->GroundPoints;
    w->GroundPointCount = d.block->PointCount;
    return added;
}

/* The part the information dialog's commands run as: the current view's
 * main frame, opened on the last image added when no view is open. */
Koml_Part *infoPanelCaller(Driver &d, std::string *why)
{
    Kerr_ErrorReport *err = nullptr;
    if (!ktc_InfoPanelClass()) {
        koml_InfoPanelInit("infopanel.oml", "dialogdrive", 0, nullptr, 0, &err);
        if (err) {
            *why = reportText(err);
            kerr_DeleteErrorReportEx(&err);
            return nullptr;
        }
    }
    InfoPanelClass *c = ktc_InfoPanelClass();
    InfoPanelView *view = c ? c->currentView : nullptr;
    if (!view) {
        view = koml_InfoPanelCreate(d.lastImage.empty() ? nullptr : d.lastImage.c_str(), nullptr, &err);
        if (view) koml_InfoPanelShow(view, nullptr);
        if (!view || err) {
            *why = err ? reportText(err) : "the information dialog cannot be opened";
            kerr_DeleteErrorReportEx(&err);
            return nullptr;
        }
    }
    return view->mainFrame;
}

void commandRun(Driver &d, const std::string &line)
{
    std::string rest = line;
    std::string name = wordTake(rest);
    if (name.empty()) return answerError("a command line is needed");
    int32_t printed = ktc_PrintedReportCount(), shown = ktc_DialogShownCount();
    Kerr_ErrorReport *err = nullptr;
    std::string why;
    for (const HostMenuEntry &e : hostMenu)
        if (name == e.name) {
            if (!d.block || !d.block->Model) return answerError("no block: make one with model or open one");
            e.entry(d.block->Model, &err);
            if (err) return (void)answerReport(&err, "");
            int32_t ties = 0;
            if (e.entry == kblk_ComputeAutoTie && (ties = tiePointsAdd(d, &why)) < 0) return answerError(why);
            answerAction(printed, shown, name);
            if (e.entry == kblk_ComputeAutoTie) printf("  %d tie points added to the block\n", (int)ties);
            return;
        }
    Koml_Part *caller = nullptr;
    if (name.compare(0, 2, "iv") == 0) {
        caller = infoPanelCaller(d, &why);
    } else {
        FrameModelInfo *m = frameModel(d);
        caller = m ? m->FrameEditor.frame : nullptr;
        if (!caller) why = d.block ? "the block's model has no dialog commands" : "no block: make one with model or open one";
    }
    if (!caller) return answerError(why);
    Kstr_StringList *value = koml_CommandRun(caller, line.c_str(), &err);
    if (err) {
        kstr_StringListDelete(value);
        return (void)answerReport(&err, "");
    }
    answerAction(printed, shown, name);
    for (int32_t i = 0; value && i < value->count; i++) printf("  %s\n", value->strings[i]);
    kstr_StringListDelete(value);
}

/* ---- the person's actions ---- */

/* A person's press, typing or choice on the part the line names: "press"
 * presses (a toggle toggles), "type" types the rest of the line (into a
 * cell of a table: row and column from 0, then the text), "choose" chooses
 * the item of the rest's text. The action's own refusal, or a report its
 * command showed, answers "error: ". */
void partAct(const std::string &verb, const std::string &args)
{
    std::string rest = args;
    Koml_Part *part = partNamed(rest, nullptr);
    if (!part) return;
    const std::string kind = ktc_OmlPartKind(part);
    int32_t index = -1, row = 0, column = 0;
    if (verb == "choose") {
        for (int32_t i = 0; i < ktc_OmlPartItemCount(part); i++)
            if (rest == ktc_OmlPartItem(part, i)) index = i;
        if (index < 0) return answerError("no item \"" + rest + "\" in " + ktc_OmlPartName(part));
    } else if (verb == "type" && kind == "cellarray") {
        std::string r = wordTake(rest), c = wordTake(rest);
        char *endRow = nullptr, *endColumn = nullptr;
        row = (int32_t)strtol(r.c_str(), &endRow, 10);
        column = (int32_t)strtol(c.c_str(), &endColumn, 10);
        if (r.empty() || c.empty() || *endRow || *endColumn)
            return answerError("a cell is typed into as: type <frame> <table> <row> <column> <text>");
    }
    int32_t printed = ktc_PrintedReportCount(), shown = ktc_DialogShownCount();
    Kerr_ErrorReport *err = nullptr;
    if (verb == "choose") ktc_OmlChoose(part, index, &err);
    else if (verb == "type" && kind == "cellarray") ktc_CAPut(part, row, column, rest.c_str(), &err);
    else if (verb == "type") ktc_OmlType(part, rest.c_str(), &err);
    else if (kind == "toggle") ktc_OmlToggle(part, &err);
    else ktc_OmlPress(part, &err);
    if (err) return (void)answerReport(&err, "");
    answerAction(printed, shown, "");
}

/* A table of matrix mode (a layer's pixels) shows its visible window: the
 * column numbers, then each row's number and cells. */
void matrixShow(Koml_Part *part, int32_t rows, int32_t columns)
{
    int32_t window[4] = {0, 0, 0, 0};
    ktc_CAVisibleWindow(part, window);
    const int32_t lastRow = std::min(rows, window[0] + window[2]) - 1;
    const int32_t lastColumn = std::min(columns, window[1] + window[3]) - 1;
    answerOk(std::to_string(rows) + " rows, " + std::to_string(columns) + " columns; rows " + std::to_string(window[0]) +
             " to " + std::to_string(lastRow) + ", columns " + std::to_string(window[1]) + " to " +
             std::to_string(lastColumn) + " shown");
    std::string line = "row";
    for (int32_t c = window[1]; c <= lastColumn; c++) line += " | " + std::to_string(c);
    printf("  %s\n", line.c_str());
    for (int32_t r = window[0]; r <= lastRow; r++) {
        line = std::to_string(r);
        for (int32_t c = window[1]; c <= lastColumn; c++) {
            const char *t = ktc_CACellText(part, r, c);
            line += " | " + std::string(t ? t : "");
        }
        printf("  %s\n", line.c_str());
    }
}

/* ---- the person's pointer and what a person sees ---- */

/* A number of a pointer command; false when the word is none. */
bool numberRead(const std::string &word, double *value)
{
    char *end = nullptr;
    *value = strtod(word.c_str(), &end);
    return !word.empty() && end && *end == '\0' && std::isfinite(*value);
}

/* "a + b u + c v" of an affine, the terms of zero left out. */
std::string affineText(double a, double b, double c)
{
    char text[160];
    std::string s;
    snprintf(text, sizeof text, "%.6g", a);
    s = text;
    if (b != 0) {
        snprintf(text, sizeof text, " %s %.6g u", b < 0 ? "-" : "+", std::fabs(b));
        s += text;
    }
    if (c != 0) {
        snprintf(text, sizeof text, " %s %.6g v", c < 0 ? "-" : "+", std::fabs(c));
        s += text;
    }
    return s;
}

std::string pointText(double x, double y)
{
    char text[96];
    snprintf(text, sizeof text, "(%.6g, %.6g)", x, y);
    return text;
}

/* click or move <frame> <part> <x> <y>: the person's pointer on a viewer
 * (image coordinates), a canvas (drawing units) or a table (column x and
 * row y: the table is scrolled there). */
void pointerAct(const std::string &verb, const std::string &args)
{
    std::string rest = args;
    Koml_Part *part = partNamed(rest, nullptr);
    if (!part) return;
    const std::string xWord = wordTake(rest), yWord = wordTake(rest);
    double x = 0, y = 0;
    if (!numberRead(xWord, &x) || !numberRead(yWord, &y) || !rest.empty())
        return answerError("a point is given as: " + verb + " <frame> <part> <x> <y>");
    const std::string kind = ktc_OmlPartKind(part);
    int32_t printed = ktc_PrintedReportCount(), shown = ktc_DialogShownCount();
    Kerr_ErrorReport *err = nullptr;
    std::string done;
    if (kind == "viewer") {
        Kvue_Connection *viewer = ktc_VueOpened();
        const int32_t heldBefore = ktc_VuePointerHeld(viewer);
        const std::string heldLabel = heldBefore ? ktc_VueSelectorLabel(viewer, heldBefore) : "";
        const int32_t outcome = verb == "click" ? ktc_DisViewerClick(part, x, y, &err) : ktc_DisViewerMove(part, x, y, &err);
        if (err) return (void)answerReport(&err, "");
        const int32_t held = ktc_VuePointerHeld(viewer);
        const std::string label = held ? ktc_VueSelectorLabel(viewer, held) : "";
        if (outcome == KTC_POINTER_PICK) done = "picked " + pointText(x, y);
        else if (outcome == KTC_POINTER_GRAB) done = "marker " + label + " picked up";
        else if (outcome == KTC_POINTER_RELEASE) done = "marker " + heldLabel + " put down at " + pointText(x, y);
        else if (outcome == KTC_POINTER_CARRY) done = "marker " + label + " carried to " + pointText(x, y);
        else done = "nothing there takes the pointer";
    } else if (kind == "canvas") {
        if (verb == "click") ktc_CanvasClick(part, x, y, &err);
        else ktc_CanvasMove(part, x, y, &err);
        if (err) return (void)answerReport(&err, "");
    } else if (kind == "cellarray") {
        if (x != std::floor(x) || y != std::floor(y)) return answerError("a table is pointed at by column and row");
        ktc_CAScrollTo(part, (int32_t)y, (int32_t)x, &err);
        if (err) return (void)answerReport(&err, "");
        int32_t window[4] = {0, 0, 0, 0};
        ktc_CAVisibleWindow(part, window);
        done = "rows " + std::to_string(window[0]) + " to " + std::to_string(window[0] + window[2] - 1) + ", columns " +
               std::to_string(window[1]) + " to " + std::to_string(window[1] + window[3] - 1) + " shown";
    } else {
        return answerError(std::string(ktc_OmlPartName(part)) + " is a " + kind + ": the pointer works on viewers, canvases and tables");
    }
    answerAction(printed, shown, done);
}

/* popup <frame> <part> <item>: the item of a viewer's popup menu. */
void popupChoose(const std::string &args)
{
    std::string rest = args;
    Koml_Part *part = partNamed(rest, nullptr);
    if (!part) return;
    if (rest.empty()) return answerError("an item is needed: popup <frame> <part> <item>");
    int32_t printed = ktc_PrintedReportCount(), shown = ktc_DialogShownCount();
    Kerr_ErrorReport *err = nullptr;
    ktc_DisViewerPopup(part, rest.c_str(), &err);
    if (err) return (void)answerReport(&err, "");
    answerAction(printed, shown, rest);
}

/* snapshot <frame> <part> <file.png>: what a viewer or a canvas shows. */
void snapshotTake(const std::string &args)
{
    std::string rest = args;
    Koml_Part *part = partNamed(rest, nullptr);
    if (!part) return;
    if (rest.empty()) return answerError("a picture file is needed: snapshot <frame> <part> <file.png>");
    const std::string kind = ktc_OmlPartKind(part);
    Kerr_ErrorReport *err = nullptr;
    if (kind == "viewer") {
        double s[6];
        ktc_DisViewerSnapshot(part, rest.c_str(), s, &err);
        if (err) return (void)answerReport(&err, "");
        int32_t width = 0, height = 0;
        ktc_VueDisplaySize(ktc_VueOpened(), ktc_VueDisplayOfPart(ktc_VueOpened(), part), &width, &height);
        return answerOk(rest + ": " + std::to_string(width) + " x " + std::to_string(height) +
                        " pixels; pixel (u, v) shows column " + affineText(s[0], s[1], s[2]) + ", row " +
                        affineText(s[3], s[4], s[5]));
    }
    if (kind == "canvas") {
        ktc_CanvasSnapshot(part, rest.c_str(), &err);
        if (err) return (void)answerReport(&err, "");
        Koml_DrawPort *port = ktc_DrawPortOfPart(part);
        int32_t width = 0, height = 0;
        ktc_DrawPortCanvasSize(port, &width, &height);
        /* the port's mapping is one scale and an offset a axis */
        double ax, ay, bx, by;
        ktc_DrawPortToPixel(port, 0, 0, &ax, &ay);
        ktc_DrawPortToPixel(port, 1, 1, &bx, &by);
        const double sx = 1 / (bx - ax), sy = 1 / (by - ay);
        return answerOk(rest + ": " + std::to_string(width) + " x " + std::to_string(height) + " pixels; pixel (u, v) shows x " +
                        affineText((0.5 - ax) * sx, sx, 0) + ", y " + affineText((0.5 - ay) * sy, 0, sy));
    }
    answerError(std::string(ktc_OmlPartName(part)) + " is a " + kind + ": pictures are taken of viewers and canvases");
}

void partShow(const std::string &args)
{
    std::string rest = args;
    Koml_Part *part = partNamed(rest, nullptr);
    if (!part) return;
    const std::string kind = ktc_OmlPartKind(part);
    if (kind == "cellarray") {
        int32_t rows = 0, columns = 0;
        char *mode = nullptr;
        Kerr_ErrorReport *err = nullptr;
        koml_GetValues(part, &err, "rowcount", &rows, "columncount", &columns, "mode", &mode, nullptr);
        kerr_DeleteErrorReportEx(&err);
        const bool matrix = mode && strcmp(mode, "matrix") == 0;
        kmsc_HeapFree(mode);
        if (matrix) return matrixShow(part, rows, columns);
        answerOk(std::to_string(rows) + " rows, " + std::to_string(columns) + " columns");
        for (int32_t r = 0; r < rows; r++) {
            std::string line;
            for (int32_t c = 0; c < columns; c++) {
                const char *t = ktc_CACellText(part, r, c);
                line += (c ? " | " : "") + std::string(t ? t : "");
            }
            printf("  %s\n", line.c_str());
        }
        return;
    }
    if (kind == "text") {
        answerOk();
        answerLines(ktc_OmlPartValue(part));
        return;
    }
    answerOk("\"" + oneLine(ktc_OmlPartValue(part)) + "\"");
    if (ktc_OmlPartItemCount(part) > 0) {
        std::string items;
        for (int32_t i = 0; i < ktc_OmlPartItemCount(part); i++) items += (i ? "|" : "") + std::string(ktc_OmlPartItem(part, i));
        printf("  items %s\n", items.c_str());
    }
}

void framesList()
{
    int32_t shown = 0;
    for (int32_t i = 0; i < ktc_OmlLiveFrameCount(); i++)
        if (ktc_OmlFrameIsDisplayed(ktc_OmlLiveFrameAt(i))) shown++;
    answerOk(std::to_string(shown) + " shown");
    for (int32_t i = 0; i < ktc_OmlLiveFrameCount(); i++) {
        Koml_Part *f = ktc_OmlLiveFrameAt(i);
        if (!ktc_OmlFrameIsDisplayed(f)) continue;
        printf("  %s \"%s\"%s\n", ktc_OmlPartName(f), ktc_OmlFrameTitle(f), ktc_OmlFrameIsModal(f) ? " modal" : "");
    }
}

void messagesList(Driver &d)
{
    std::vector<std::string> lines;
    for (int32_t i = d.printedSeen; i < ktc_PrintedReportCount(); i++) lines.push_back("report: " + shownReport(ktc_PrintedReportText(i)));
    d.printedSeen = ktc_PrintedReportCount();
    for (int32_t i = d.shownSeen; i < ktc_DialogShownCount(); i++)
        lines.push_back(std::string(ktc_DialogShownKind(i)) + ": " + oneLine(ktc_DialogShownText(i)));
    d.shownSeen = ktc_DialogShownCount();
    for (const std::string &u : d.unanswered) lines.push_back("unanswered " + u);
    d.unanswered.clear();
    for (int32_t i = 0; i < ktc_OmlLiveFrameCount(); i++) {
        Koml_Part *f = ktc_OmlLiveFrameAt(i);
        const char *m = ktc_OmlFrameMessage(f);
        std::string &last = d.frameMessages[ktc_OmlPartName(f)];
        if (m && *m && last != m) lines.push_back(std::string("message ") + ktc_OmlPartName(f) + ": " + oneLine(m));
        last = m ? m : "";
    }
    for (int32_t i = d.logSeen; i < ktc_LogCount(); i++) lines.push_back("log: " + oneLine(ktc_LogText(i)));
    d.logSeen = ktc_LogCount();
    answerOk(std::to_string(lines.size()) + " messages");
    for (const std::string &l : lines) printf("  %s\n", l.c_str());
}

void answerQueue(const std::string &what)
{
    if (what == "yes") ktc_DialogAnswerPush(KOML_ANSWER_YES);
    else if (what == "no") ktc_DialogAnswerPush(KOML_ANSWER_NO);
    else if (what == "cancel") ktc_DialogAnswerPush(KOML_ANSWER_CANCEL);
    else return answerError("answer yes, no or cancel");
    answerOk("queued " + what);
}

/* ---- the command loop ---- */

bool lineRead(Driver &d, std::string &line)
{
    line.clear();
    int c;
    bool any = false;
    while ((c = fgetc(d.in)) != EOF) {
        any = true;
        if (c == '\n') break;
        line += (char)c;
    }
    return any;
}

void lineRun(Driver &d, const std::string &text);

/* Runs the session's commands while a frame is shown modally: the ones a
 * person can give with the modal window up run inside it; the first other
 * one closes the window and runs after the modal call returns. */
void modalRun(Koml_Part *frame, void *clientData)
{
    Driver &d = *(Driver *)clientData;
    std::string line;
    const std::string name = ktc_OmlPartName(frame);
    /* the command that showed the frame is answered now, before the
     * commands given while it is up */
    bool answeredHere = false;
    if (!d.runningAnswered) {
        printf("ok %s shown modally\n", name.c_str());
        d.runningAnswered = answeredHere = true;
    }
    fflush(stdout);
    while (!d.quit && !d.pendingLine && ktc_OmlFrameIsDisplayed(frame) && lineRead(d, line)) {
        std::string rest = trimmed(line);
        std::string verb = wordTake(rest);
        bool inside = verb.empty() || verb[0] == '#' || verb == "frames" || verb == "messages" || verb == "file" ||
                      verb == "text" || verb == "answer";
        if (verb == "parts" || verb == "press" || verb == "type" || verb == "choose" || verb == "show" || verb == "click" ||
            verb == "move" || verb == "popup" || verb == "snapshot")
            inside = wordTake(rest) == name;
        if (!inside) {
            d.pending = line;
            d.pendingLine = true;
            break;
        }
        std::string running = d.running;
        d.running = trimmed(line);
        d.runningAnswered = false;
        lineRun(d, line);
        d.running = running;
        d.runningAnswered = true;
        fflush(stdout);
    }
    if (answeredHere) d.runningAnswered = true;
}

void lineRun(Driver &d, const std::string &text)
{
    std::string rest = trimmed(text);
    if (rest.empty() || rest[0] == '#') return;
    std::string verb = wordTake(rest);
    if (verb == "model") modelNew(d, rest);
    else if (verb == "open") blockOpen(d, rest);
    else if (verb == "save") blockSave(d, rest);
    else if (verb == "image") imageAdd(d, rest);
    else if (verb == "import") scanImport(rest);
    else if (verb == "run") commandRun(d, rest);
    else if (verb == "frames") framesList();
    else if (verb == "parts") {
        Koml_Part *frame = frameNamed(rest);
        if (!frame) return answerError("no frame " + rest);
        answerOk(rest);
        partsList(frame, "");
    } else if (verb == "press" || verb == "type" || verb == "choose") partAct(verb, rest);
    else if (verb == "show") partShow(rest);
    else if (verb == "click" || verb == "move") pointerAct(verb, rest);
    else if (verb == "popup") popupChoose(rest);
    else if (verb == "snapshot") snapshotTake(rest);
    else if (verb == "file") {
        ktc_FileAnswerPush(rest.empty() ? nullptr : rest.c_str());
        answerOk(rest.empty() ? "queued cancel" : "queued " + rest);
    } else if (verb == "text") {
        ktc_TextAnswerPush(rest.empty() ? nullptr : rest.c_str());
        answerOk(rest.empty() ? "queued cancel" : "queued " + rest);
    } else if (verb == "answer") answerQueue(rest);
    else if (verb == "messages") messagesList(d);
    else if (verb == "quit") {
        d.quit = true;
        answerOk("bye");
    } else answerError("unknown command " + verb);
}

} // namespace

int main(int argc, char **argv)
{
    Driver d;
    theDriver = &d;
    d.in = stdin;
    if (argc > 2) {
        fprintf(stderr, "usage: dialogdrive [session file]\n");
        return 2;
    }
    if (argc == 2) {
        d.in = fopen(argv[1], "r");
        if (!d.in) {
            printf("error: cannot open %s\n", argv[1]);
            return 1;
        }
    }
    /* the build's plug-ins and the shipped scripts, unless the environment
     * names others */
    setenv("TARVEX_BLOCKMODEL_INTERFACES_PATH", KT_BINARY_DIR "/BlockmodelInterfaces", 0);
    setenv("TARVEX_OML_PATH",
           KT_SOURCE_DIR "/camera/model;" KT_SOURCE_DIR "/blockkit/core/scripts;" KT_SOURCE_DIR
                         "/host/displaylib;" KT_SOURCE_DIR "/infopanel",
           0);
    ktc_PrintedReportsQuiet(1);
    ktc_LogQuiet(1);
    ktc_DialogUnexpectedHandlerSet(unexpectedQuestion);
    ktc_OmlModalHandlerSet(modalRun, &d);
    Kerr_ErrorReport *err = nullptr;
    koml_Init(kint_GetInit(), "dialogdrive", 0, nullptr, &err);
    if (err) {
        printf("error: %s\n", reportText(err).c_str());
        kerr_DeleteErrorReportEx(&err);
        return 1;
    }
    kstr_StringListDelete(kblk_ModelTitlesGet(nullptr));

    std::string line;
    while (!d.quit) {
        if (d.pendingLine) {
            d.pendingLine = false;
            line = d.pending;
        } else if (!lineRead(d, line)) {
            break;
        }
        d.running = trimmed(line);
        d.runningAnswered = false;
        lineRun(d, line);
        fflush(stdout);
    }
    if (ktc_InfoPanelClass()) ktc_InfoPanelReset();
    blockFree(d);
    if (d.in != stdin) fclose(d.in);
    return 0;
}
