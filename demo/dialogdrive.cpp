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
#include "blockkit/core/graphic.h"
#include "blockkit/core/loader.h"
#include "blockkit/core/records.h"
#include "camera/model/frame_model.h"
#include "host/hostcore/kdlm.h"
#include "host/hostcore/kerr.h"
#include "host/hostcore/kerr_testctl.h"
#include "host/hostcore/kimg.h"
#include "host/hostcore/kimg_testctl.h"
#include "host/canvaslib/koml_canvas_testctl.h"
#include "host/canvaslib/koml_drawport_testctl.h"
#include "host/displaylib/kdis.h"
#include "host/hostcore/kint.h"
#include "host/hostcore/kmsc.h"
#include "host/hostcore/kprj.h"
#include "host/hostcore/ksmg_testctl.h"
#include "host/hostcore/kstr.h"
#include "host/hostcore/kvue_testctl.h"
#include "host/scriptui/keui_cellarray.h"
#include "host/scriptui/koml.h"
#include "host/scriptui/koml_answers_testctl.h"
#include "host/scriptui/koml_dialog.h"
#include "host/scriptui/koml_dialog_testctl.h"
#include "host/scriptui/koml_editors_testctl.h"
#include "host/scriptui/koml_testctl.h"
#include "infopanel/infopanel.h"
#include "infopanel/infopanel_testctl.h"

#include <algorithm>
#include <cerrno>
#include <climits>
#include <cmath>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <map>
#include <string>
#include <strings.h>
#include <sys/stat.h>
#include <vector>

namespace {

struct Driver {
    FILE *in = nullptr;
    BlockData *block = nullptr;
    std::string lastImage; /* the image the information dialog opens on */
    bool quit = false;
    bool pendingLine = false; /* a line read inside a modal call, run after it */
    std::string pending;
    int32_t printedSeen = 0, shownSeen = 0, logSeen = 0;
    std::vector<std::string> unanswered;              /* questions asked with no answer queued */
    std::map<std::string, std::string> frameMessages; /* message lines last reported */
    /* the command running, answered already when a modal frame it showed
     * took the session's next commands */
    std::string running;
    bool runningAnswered = false;
    GraphicStatus *graphic = nullptr; /* the block graphic window, while the block lasts */
    /* answers queued for the choosers, prompts and questions of the next
     * action, oldest first, with the count of shown boxes when each was
     * queued; what no chooser took is dropped when the action ends */
    struct Queued {
        std::string kind, text; /* kind "file", "text", "answer" or "projection" */
        int32_t shownMark;
        Kprj_ProParameters *projection; /* the chosen projection, null for a Cancel */
    };
    std::vector<Queued> queued;
    /* the ASCII import's choices as the person last set them */
    int32_t importSkip = 0;
    std::string importSeparator = "blanks";
    std::string importFields = "in order";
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
        if (c == '\n')
            s += "\\n";
        else if (c != '\r')
            s += c;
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
    if (!failure.empty())
        answerError(failure);
    else
        answerOk(done);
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
        const char *label = ktc_OmlPartTitle(c);
        printf("  %s %s \"%s\" = \"%s\" %s%s\n", p.c_str(), ktc_OmlPartKind(c), oneLine(label ? label : "").c_str(),
               oneLine(ktc_OmlPartValue(c)).c_str(), ktc_OmlPartIsEnabled(c) ? "enabled" : "disabled",
               ktc_OmlPartIsHidden(c) ? " hidden" : "");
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

/* The Warpinfo sees the block's points as the block holds them. */
void pointsShare(Driver &d)
{
    d.block->Warpinfo->GroundPoints = d.block->GroundPoints;
    d.block->Warpinfo->GroundPointCount = d.block->PointCount;
}

void graphicClose(Driver &d);

void blockFree(Driver &d)
{
    /* the graphic window reads the block: it goes first */
    graphicClose(d);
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
    if (scan.empty() || image.empty())
        return answerError("a scan and an image file are needed: import <scan> <image file>");
    Kerr_ErrorReport *err = nullptr;
    ktc_ImageImport(scan.c_str(), image.c_str(), &err);
    if (err) return (void)answerReport(&err, "");
    Kstr_StringList *names = kimg_LayerGetNames(image.c_str(), nullptr, &err);
    Kimg_Layer *layer =
        names && names->count > 0 ? kimg_LayerOpen(names->strings[0], nullptr, &err, KIMG_OPEN_READONLY, 0) : nullptr;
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
    {"ModelPropertiesDisplay", kblk_ModelPropertiesDisplay},
    {"BlockPropertiesDisplay", kblk_BlockPropertiesDisplay},
    {"TriPropertiesDisplay", kblk_TriPropertiesDisplay},
    {"RunTriangulation", kblk_RunTriangulation},
    {"ComputeAutoTie", kblk_ComputeAutoTie},
};

/* Whether the block holds a tie point measured at one of the generated
 * point's observations already (a point of an earlier run, or of the
 * block as it was read). */
bool tieHeld(Driver &d, const AutoTieCoord *coords, int32_t first, int32_t end)
{
    Warpinfo *w = d.block->Warpinfo;
    for (int32_t o = first; o < end; o++) {
        const Image_data *im = kbgm_ImageGet(w, coords[o].Image);
        if (!im) continue;
        for (int32_t j = 0; j < d.block->PointCount; j++) {
            GroundPoint *gp = kbgm_GroundPointGet(w, j);
            if (!gp || gp->PointUsage != GCP_TIE) continue;
            for (int32_t k = 0; k < kdlm_Count(gp->ImagePoints); k++) {
                const ImagePoint *ip = kbgm_ImagePointGet(gp, k);
                if (ip && ip->ImageIDNumber == im->id && std::fabs(ip->ImageX - coords[o].X) < 1e-3 &&
                    std::fabs(ip->ImageY - coords[o].Y) < 1e-3)
                    return true;
            }
        }
    }
    return false;
}

/* The tie points the last automatic run generated, added to the block as
 * the host's block tool adds them: one tie point per generated point,
 * numbered after the block's points, with its image observations; a
 * generated point the block holds already is not added again. Returns the
 * number added (and in *held those held already); -1 with the report in
 * *why. */
int32_t tiePointsAdd(Driver &d, int32_t *held, std::string *why)
{
    Warpinfo *w = d.block->Warpinfo;
    FrameModelInfo *m = frameModel(d);
    *held = 0;
    if (!m || !m->AutoTieCoords || !m->UniqueTieIndex) return 0;
    const AutoTieCoord *coords = m->AutoTieCoords;
    pointsShare(d);
    int32_t id = 1;
    for (int32_t j = 0; j < d.block->PointCount; j++) {
        const GroundPoint *gp = kbgm_GroundPointGet(w, j);
        if (gp && gp->id >= id) id = gp->id + 1;
    }
    /* which are held is decided against the block as the run found it */
    std::vector<bool> isHeld((size_t)m->UniqueTiePts);
    for (int32_t u = 0; u < m->UniqueTiePts; u++)
        isHeld[(size_t)u] = tieHeld(d, coords, m->UniqueTieIndex[u], m->UniqueTieIndex[u + 1]);
    Kerr_ErrorReport *err = nullptr;
    int32_t added = 0;
    for (int32_t u = 0; u < m->UniqueTiePts; u++) {
        if (isHeld[(size_t)u]) {
            (*held)++;
            continue;
        }
        GroundPoint *gp = kpho_ReferencePointNew(id++, 0, 0, 0, 0, 0, 0, GCP_NONE, GCP_TIE, nullptr, &err);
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
        pointsShare(d);
        if (err || !gp) {
            *why = err ? reportText(err) : "a tie point cannot be made";
            kerr_DeleteErrorReportEx(&err);
            return -1;
        }
        added++;
    }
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

/* A command line as the person types it, in the runtime's quoting: a word
 * in double or single quotes is one word, blanks and ";" inside it
 * included (the runtime quotes with single quotes only). False with the
 * reason in *why. */
bool commandLineQuote(const std::string &line, std::string *text, std::string *why)
{
    text->clear();
    for (size_t i = 0; i < line.size(); i++) {
        const char c = line[i];
        if (c != '"' && c != '\'') {
            *text += c;
            continue;
        }
        const size_t close = line.find(c, i + 1);
        if (close == std::string::npos) {
            *why = std::string("the command line has an unclosed ") + (c == '"' ? "double" : "single") + " quote";
            return false;
        }
        const std::string inside = line.substr(i + 1, close - i - 1);
        if (inside.find('\'') != std::string::npos) {
            *why = "a quoted word of a command line cannot hold a single quote";
            return false;
        }
        *text += "'" + inside + "'";
        i = close;
    }
    return true;
}

/* Whether a control of the frame runs the command. */
bool frameInvokes(Koml_Part *frame, const std::string &name)
{
    if (!frame) return false;
    for (int32_t i = 0; i < ktc_OmlInvokedCommandCount(frame); i++)
        if (name == ktc_OmlInvokedCommandAt(frame, i)) return true;
    return false;
}

/* The frame a command of the model's table runs as, so that it gets the
 * client data its frame binds: the model's frame whose controls run it
 * (the tie-point text frame's commands get the model record, the others
 * the Warpinfo); a frame of another parse of the script whose controls
 * run it while that frame is shown (the elevation-file frame, with the
 * file name it edits); the frame editor for a command no control runs.
 * Null with the reason in *why when the command's frame is not shown. */
Koml_Part *modelCommandCaller(FrameModelInfo *m, const std::string &name, std::string *why)
{
    Koml_Part *const frames[] = {m->FrameEditor.frame,         m->BlockFrame.frame, m->CameraEditor.frame,
                                 m->ExteriorTable.frame,       m->ImportFrame,      m->TextReport.frame,
                                 m->TriangulationDialog.frame, m->Summary.frame};
    for (Koml_Part *f : frames)
        if (frameInvokes(f, name)) return f;
    std::string notShown;
    for (int32_t i = 0; i < ktc_OmlLiveFrameCount(); i++) {
        Koml_Part *f = ktc_OmlLiveFrameAt(i);
        if (!frameInvokes(f, name)) continue;
        if (ktc_OmlFrameIsDisplayed(f)) return f;
        notShown = ktc_OmlPartName(f);
    }
    if (!notShown.empty()) {
        *why = name + " is a command of " + notShown + ", which is not shown";
        return nullptr;
    }
    return m->FrameEditor.frame;
}

void commandRun(Driver &d, const std::string &typed)
{
    std::string line, why;
    if (!commandLineQuote(typed, &line, &why)) return answerError(why);
    std::string rest = line;
    std::string name = wordTake(rest);
    if (name.empty()) return answerError("a command line is needed");
    int32_t printed = ktc_PrintedReportCount(), shown = ktc_DialogShownCount();
    Kerr_ErrorReport *err = nullptr;
    for (const HostMenuEntry &e : hostMenu)
        if (name == e.name) {
            if (!d.block || !d.block->Model) return answerError("no block: make one with model or open one");
            pointsShare(d);
            e.entry(d.block->Model, &err);
            if (err) return (void)answerReport(&err, "");
            int32_t ties = 0, held = 0;
            if (e.entry == kblk_ComputeAutoTie && (ties = tiePointsAdd(d, &held, &why)) < 0) return answerError(why);
            answerAction(printed, shown, name);
            if (e.entry == kblk_ComputeAutoTie) {
                printf("  %d tie points added to the block\n", (int)ties);
                if (held > 0) printf("  %d generated tie points the block holds already\n", (int)held);
            }
            return;
        }
    Koml_Part *caller = nullptr;
    if (name.compare(0, 2, "iv") == 0) {
        caller = infoPanelCaller(d, &why);
    } else {
        FrameModelInfo *m = frameModel(d);
        if (m)
            caller = modelCommandCaller(m, name, &why);
        else
            why = d.block ? "the block's model has no dialog commands" : "no block: make one with model or open one";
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
    if (verb == "choose")
        ktc_OmlChoose(part, index, &err);
    else if (verb == "type" && kind == "cellarray")
        ktc_CAPut(part, row, column, rest.c_str(), &err);
    else if (verb == "type")
        ktc_OmlType(part, rest.c_str(), &err);
    else if (kind == "toggle")
        ktc_OmlToggle(part, &err);
    else
        ktc_OmlPress(part, &err);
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
    answerOk(std::to_string(rows) + " rows, " + std::to_string(columns) + " columns; rows " +
             std::to_string(window[0]) + " to " + std::to_string(lastRow) + ", columns " + std::to_string(window[1]) +
             " to " + std::to_string(lastColumn) + " shown");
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
        const int32_t outcome =
            verb == "click" ? ktc_DisViewerClick(part, x, y, &err) : ktc_DisViewerMove(part, x, y, &err);
        if (err) return (void)answerReport(&err, "");
        const int32_t held = ktc_VuePointerHeld(viewer);
        const std::string label = held ? ktc_VueSelectorLabel(viewer, held) : "";
        if (outcome == KTC_POINTER_PICK)
            done = "picked " + pointText(x, y);
        else if (outcome == KTC_POINTER_GRAB)
            done = "marker " + label + " picked up";
        else if (outcome == KTC_POINTER_RELEASE)
            done = "marker " + heldLabel + " put down at " + pointText(x, y);
        else if (outcome == KTC_POINTER_CARRY)
            done = "marker " + label + " carried to " + pointText(x, y);
        else
            done = "nothing there takes the pointer";
    } else if (kind == "canvas") {
        if (verb == "click")
            ktc_CanvasClick(part, x, y, &err);
        else
            ktc_CanvasMove(part, x, y, &err);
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
        return answerError(std::string(ktc_OmlPartName(part)) + " is a " + kind +
                           ": the pointer works on viewers, canvases and tables");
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
        return answerOk(rest + ": " + std::to_string(width) + " x " + std::to_string(height) +
                        " pixels; pixel (u, v) shows x " + affineText((0.5 - ax) * sx, sx, 0) + ", y " +
                        affineText((0.5 - ay) * sy, 0, sy));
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
        for (int32_t i = 0; i < ktc_OmlPartItemCount(part); i++)
            items += (i ? "|" : "") + std::string(ktc_OmlPartItem(part, i));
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
    for (int32_t i = d.printedSeen; i < ktc_PrintedReportCount(); i++)
        lines.push_back("report: " + shownReport(ktc_PrintedReportText(i)));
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

void answerQueue(Driver &d, const std::string &what)
{
    if (what == "yes")
        ktc_DialogAnswerPush(KOML_ANSWER_YES);
    else if (what == "no")
        ktc_DialogAnswerPush(KOML_ANSWER_NO);
    else if (what == "cancel")
        ktc_DialogAnswerPush(KOML_ANSWER_CANCEL);
    else
        return answerError("answer yes, no or cancel");
    d.queued.push_back({"answer", what, ktc_DialogShownCount(), nullptr});
    answerOk("queued " + what);
}

/* ---- reference points, as the host's block tool adds them ---- */

/* A whole number of a command; false when the word is none. */
bool wholeRead(const std::string &word, int32_t *value)
{
    char *end = nullptr;
    errno = 0;
    const long v = strtol(word.c_str(), &end, 10);
    if (word.empty() || !end || *end || errno || v < INT32_MIN || v > INT32_MAX) return false;
    *value = (int32_t)v;
    return true;
}

int32_t pointIndexOf(Driver &d, int32_t id)
{
    pointsShare(d);
    for (int32_t j = 0; j < d.block->PointCount; j++) {
        const GroundPoint *gp = kbgm_GroundPointGet(d.block->Warpinfo, j);
        if (gp && gp->id == id) return j;
    }
    return -1;
}

const Image_data *imageOfId(Driver &d, int32_t id)
{
    Warpinfo *w = d.block->Warpinfo;
    for (int32_t i = 0; i < w->ImageCount; i++) {
        const Image_data *im = kbgm_ImageGet(w, i);
        if (im && im->id == id) return im;
    }
    return nullptr;
}

const char *usageName(int32_t usage) { return usage == GCP_CONTROL ? "control" : usage == GCP_CHECK ? "check" : "tie"; }

/* The usage a word names (control, check, tie); -1 for any other word. */
int32_t usageOf(const std::string &word)
{
    for (int32_t usage : {GCP_CONTROL, GCP_CHECK, GCP_TIE})
        if (word == usageName(usage)) return usage;
    return -1;
}

const char *typeName(int32_t type)
{
    return type == GCP_FULL ? "full" : type == GCP_HORIZ ? "horizontal" : type == GCP_VERT ? "vertical" : "none";
}

std::string numberText(double v, int decimals = 3)
{
    char text[64];
    snprintf(text, sizeof text, "%.*f", decimals, v);
    return text;
}

const char *const kPointUsage =
    "a point is given as: point <id> <control|check|tie> <X> <Y> <Z> [full|horizontal|vertical]";

/* point <id> <control|check|tie> <X> <Y> <Z> [full|horizontal|vertical]:
 * a ground point as the block tool enters it. Control and check points
 * are full unless the type says which coordinates they fix; a tie point's
 * coordinates are the triangulation's to find (any given are kept as they
 * are, not defined). */
void pointAdd(Driver &d, const std::string &args)
{
    if (!d.block || !d.block->Warpinfo) return answerError("no block: make one with model or open one");
    std::string rest = args;
    const std::string idWord = wordTake(rest), usageWord = wordTake(rest);
    int32_t id = 0;
    if (!wholeRead(idWord, &id) || usageWord.empty()) return answerError(kPointUsage);
    const int32_t usage = usageOf(usageWord);
    if (usage < 0) return answerError("a point is control, check or tie, not " + usageWord);
    double xyz[3] = {0, 0, 0};
    const bool tieAlone = usage == GCP_TIE && rest.empty();
    for (int k = 0; k < 3 && !tieAlone; k++)
        if (!numberRead(wordTake(rest), &xyz[k])) return answerError(kPointUsage);
    int32_t type = usage == GCP_TIE ? GCP_NONE : GCP_FULL;
    const std::string typeWord = wordTake(rest);
    if (!typeWord.empty() && usage == GCP_TIE) return answerError("a tie point has no control type");
    if (typeWord == "horizontal")
        type = GCP_HORIZ;
    else if (typeWord == "vertical")
        type = GCP_VERT;
    else if (!typeWord.empty() && typeWord != "full")
        return answerError("a control or check point is full, horizontal or vertical, not " + typeWord);
    if (!rest.empty()) return answerError(kPointUsage);
    if (pointIndexOf(d, id) >= 0) return answerError("point " + std::to_string(id) + " exists already");
    const int32_t xDefined = type == GCP_FULL || type == GCP_HORIZ, zDefined = type == GCP_FULL || type == GCP_VERT;
    Kerr_ErrorReport *err = nullptr;
    GroundPoint *gp =
        kpho_ReferencePointNew(id, xyz[0], xyz[1], xyz[2], xDefined, xDefined, zDefined, type, usage, nullptr, &err);
    if (gp && !err) kpho_BlockAddReferencePoint(d.block, gp, &err);
    pointsShare(d);
    if (err || !gp) {
        std::string why = err ? reportText(err) : "the point cannot be made";
        kerr_DeleteErrorReportEx(&err);
        return answerError(why);
    }
    std::string done = "point " + std::to_string(id) + ", " + usageName(usage);
    if (usage == GCP_TIE)
        done += " (its ground position is the triangulation's)";
    else
        done += std::string(" ") + typeName(type) + " at (" + (xDefined ? numberText(xyz[0]) : "-") + ", " +
                (xDefined ? numberText(xyz[1]) : "-") + ", " + (zDefined ? numberText(xyz[2]) : "-") + ")";
    answerOk(done);
}

/* measure <point id> <image id> <column> <row>: the point's position on an
 * image of the block, as the block tool's point measuring adds it; a point
 * measured on that image already is measured anew. */
void measureAdd(Driver &d, const std::string &args)
{
    if (!d.block || !d.block->Warpinfo) return answerError("no block: make one with model or open one");
    std::string rest = args;
    int32_t pointId = 0, imageId = 0;
    double column = 0, row = 0;
    if (!wholeRead(wordTake(rest), &pointId) || !wholeRead(wordTake(rest), &imageId) ||
        !numberRead(wordTake(rest), &column) || !numberRead(wordTake(rest), &row) || !rest.empty())
        return answerError("a measurement is given as: measure <point id> <image id> <column> <row>");
    const int32_t index = pointIndexOf(d, pointId);
    if (index < 0) return answerError("no point " + std::to_string(pointId) + ": enter it with point first");
    const Image_data *im = imageOfId(d, imageId);
    if (!im) return answerError("no image " + std::to_string(imageId) + " in the block");
    const std::string at = "(" + numberText(column) + ", " + numberText(row) + ")";
    if (im->ImageColumns > 0 && im->ImageRows > 0 &&
        (column < -0.5 || row < -0.5 || column > im->ImageColumns - 0.5 || row > im->ImageRows - 0.5))
        return answerError(at + " is not on image " + std::to_string(imageId) + " (" +
                           std::to_string(im->ImageColumns) + " x " + std::to_string(im->ImageRows) + " pixels)");
    GroundPoint *gp = kbgm_GroundPointGet(d.block->Warpinfo, index);
    for (int32_t k = 0; k < kdlm_Count(gp->ImagePoints); k++) {
        ImagePoint *ip = kbgm_ImagePointGet(gp, k);
        if (!ip || ip->ImageIDNumber != imageId) continue;
        ip->ImageX = column;
        ip->ImageY = row;
        ip->Xdefined = ip->Ydefined = ip->PointUsed = TRUE;
        return answerOk("point " + std::to_string(pointId) + " measured anew on image " + std::to_string(imageId) +
                        " at " + at);
    }
    Kerr_ErrorReport *err = nullptr;
    ImagePoint *ip = kpho_ImgPointCreate(&err);
    if (!ip || err) {
        std::string why = err ? reportText(err) : "the measurement cannot be made";
        kerr_DeleteErrorReportEx(&err);
        return answerError(why);
    }
    ip->ImageIDNumber = imageId;
    ip->ImageX = column;
    ip->ImageY = row;
    ip->Xdefined = ip->Ydefined = ip->PointUsed = TRUE;
    kpho_ImgPointAddToBlock(d.block, ip, index, &err);
    if (err) return (void)answerReport(&err, "");
    answerOk("point " + std::to_string(pointId) + " measured on image " + std::to_string(imageId) + " at " + at);
}

/* points [control|check|tie]: the block's points (of that usage), one a
 * line: id, usage, type, ground position and residual, measurements. */
void pointsList(Driver &d, const std::string &args)
{
    if (!d.block || !d.block->Warpinfo) return answerError("no block: make one with model or open one");
    const int32_t only = usageOf(args);
    if (only < 0 && !args.empty()) return answerError("points lists control, check or tie points, or all");
    pointsShare(d);
    std::vector<std::string> lines;
    for (int32_t j = 0; j < d.block->PointCount; j++) {
        GroundPoint *gp = kbgm_GroundPointGet(d.block->Warpinfo, j);
        if (!gp || (only >= 0 && gp->PointUsage != only)) continue;
        std::string line = std::to_string(gp->id) + " " + usageName(gp->PointUsage);
        if (gp->PointUsage != GCP_TIE) line += std::string(" ") + typeName(gp->PointType);
        line += " (" + (gp->Xdefined ? numberText(gp->GroundX) : "-") + ", " +
                (gp->Ydefined ? numberText(gp->GroundY) : "-") + ", " + (gp->Zdefined ? numberText(gp->GroundZ) : "-") +
                ")";
        if (gp->PointUsage != GCP_TIE && (gp->ResidualX != 0 || gp->ResidualY != 0 || gp->ResidualZ != 0))
            line += " residual (" + numberText(gp->ResidualX) + ", " + numberText(gp->ResidualY) + ", " +
                    numberText(gp->ResidualZ) + ")";
        if (!gp->PointUsed) line += " unused";
        const int32_t n = kdlm_Count(gp->ImagePoints);
        for (int32_t k = 0; k < n; k++) {
            const ImagePoint *ip = kbgm_ImagePointGet(gp, k);
            if (!ip) continue;
            line += std::string(k ? ", " : "; ") + "image " + std::to_string(ip->ImageIDNumber) + " (" +
                    numberText(ip->ImageX) + ", " + numberText(ip->ImageY) + ")";
            if (!ip->PointUsed) line += " unused";
        }
        if (n == 0) line += "; not measured";
        lines.push_back(line);
    }
    answerOk(std::to_string(lines.size()) + (only >= 0 ? std::string(" ") + usageName(only) : std::string()) +
             (lines.size() == 1 ? " point" : " points"));
    for (const std::string &l : lines) printf("  %s\n", l.c_str());
}

/* ---- the block graphic window and the reports ---- */

void graphicClose(Driver &d)
{
    kbgs_DestroyGraphic(d.graphic);
    d.graphic = nullptr;
}

/* graphic: the block graphic window on the block, as the block tool opens
 * it (a window already open is closed first). */
void graphicOpen(Driver &d)
{
    if (!d.block || !d.block->Warpinfo) return answerError("no block: make one with model or open one");
    graphicClose(d);
    pointsShare(d);
    const int32_t printed = ktc_PrintedReportCount(), shown = ktc_DialogShownCount();
    d.graphic = kbgs_CreateGraphic(d.block->Warpinfo, nullptr);
    if (!d.graphic && ktc_PrintedReportCount() == printed)
        return answerError("the block graphic window cannot be opened");
    answerAction(printed, shown, "bgsframe shown");
}

/* The lines of a text file; false when it cannot be read. */
bool fileLines(const std::string &file, std::vector<std::string> *lines)
{
    FILE *f = fopen(file.c_str(), "rb");
    if (!f) return false;
    std::string line;
    int c;
    while ((c = fgetc(f)) != EOF) {
        if (c == '\n') {
            lines->push_back(line);
            line.clear();
        } else if (c != '\r') {
            line += (char)c;
        }
    }
    if (!line.empty()) lines->push_back(line);
    fclose(f);
    return true;
}

/* Lines of a report, each indented. */
void reportLines(const std::vector<std::string> &lines)
{
    for (const std::string &l : lines) printf("  %s\n", l.c_str());
}

/* report: the block's triangulation report, as the last run wrote it. */
void triangulationReport(Driver &d)
{
    if (!d.block || !d.block->Warpinfo) return answerError("no block: make one with model or open one");
    const char *file = d.block->Warpinfo->Reportfile;
    std::vector<std::string> lines;
    if (!file || !fileLines(file, &lines) || lines.empty())
        return answerError("the block has no triangulation report yet: run RunTriangulation");
    answerOk(std::string(file) + ": " + std::to_string(lines.size()) + " lines");
    reportLines(lines);
}

/* tiereport: the tie-point report, the text of the model's tie-point text
 * frame. */
void tiePointReport(Driver &d)
{
    FrameModelInfo *m = frameModel(d);
    if (!m)
        return answerError(d.block ? "the block's model has no tie-point report"
                                   : "no block: make one with model or open one");
    if (!m->TextReport.textarea) return answerError("the model's script has no tie-point text frame");
    std::vector<std::string> lines;
    const std::string text = ktc_OmlPartValue(m->TextReport.textarea) ? ktc_OmlPartValue(m->TextReport.textarea) : "";
    size_t start = 0;
    while (start < text.size()) {
        size_t end = text.find('\n', start);
        std::string line = text.substr(start, end == std::string::npos ? std::string::npos : end - start);
        if (!line.empty() && line.back() == '\r') line.pop_back();
        lines.push_back(line);
        if (end == std::string::npos) break;
        start = end + 1;
    }
    answerOk(std::to_string(lines.size()) + (lines.size() == 1 ? " line" : " lines") +
             (lines.empty() ? ": no image pair of the last run was reported weak" : ""));
    reportLines(lines);
}

/* ---- the projection chooser and the ASCII import's choices ---- */

/* The projections the host's chooser offers, and the spheroids it knows. */
const char *const kProjectionNames[] = {"Geographic (Lat/Lon)",    "UTM",      "State Plane",
                                        "Lambert Conformal Conic", "Mercator", "Transverse Mercator"};
struct SpheroidKnown {
    const char *name;
    double a, eSquared;
};
const SpheroidKnown kSpheroids[] = {
    {"WGS 84", 6378137.0, 0.00669437999014},        {"GRS 1980", 6378137.0, 0.00669438002290},
    {"Clarke 1866", 6378206.4, 0.00676865799761},   {"International 1909", 6378388.0, 0.00672267002233},
    {"Bessel 1841", 6377397.155, 0.00667437223180},
};

bool sameText(const std::string &a, const std::string &b)
{
    return a.size() == b.size() && strncasecmp(a.c_str(), b.c_str(), a.size()) == 0;
}

/* The text of a chosen projection. */
std::string projectionText(const Kprj_ProParameters *p)
{
    if (!p) return "cancel";
    std::string s = p->proName.data ? p->proName.data : "(unnamed)";
    if (p->proZone != 0) s += ", zone " + std::to_string(p->proZone);
    if (p->proSpheroid && p->proSpheroid->sphereName.data) s += std::string(", ") + p->proSpheroid->sphereName.data;
    return s;
}

const char *const kProjectionUsage =
    "a projection is given as: projection <name> [zone] [spheroid] (names: Geographic (Lat/Lon), UTM, State Plane, "
    "Lambert Conformal Conic, Mercator, Transverse Mercator; spheroids: WGS 84, GRS 1980, Clarke 1866, International "
    "1909, Bessel 1841)";

/* The projection a person picks in the chooser: its name (case ignored),
 * a UTM zone (1 to 60, negative south) and the spheroid (WGS 84 unless
 * named). Null with the reason in *why. */
Kprj_ProParameters *projectionPicked(const std::string &args, std::string *why)
{
    std::string rest = args;
    std::string name;
    for (const char *known : kProjectionNames) {
        const std::string k = known;
        if (rest.size() >= k.size() && sameText(rest.substr(0, k.size()), k) &&
            (rest.size() == k.size() || rest[k.size()] == ' ') && k.size() > name.size())
            name = k;
    }
    if (name.empty() && rest.size() >= 10 && sameText(rest.substr(0, 10), "Geographic") &&
        (rest.size() == 10 || rest[10] == ' '))
        name = "Geographic";
    if (name.empty()) {
        *why = kProjectionUsage;
        return nullptr;
    }
    rest = trimmed(rest.substr(name.size()));
    if (name == "Geographic") name = "Geographic (Lat/Lon)";
    int32_t zone = 0;
    std::string spheroidName = rest;
    std::string first = rest.substr(0, rest.find(' '));
    if (wholeRead(first, &zone)) {
        spheroidName = trimmed(rest.substr(first.size()));
        if (name != "UTM") {
            *why = "only a UTM projection takes a zone";
            return nullptr;
        }
        if (zone == 0 || zone < -60 || zone > 60) {
            *why = "a UTM zone is 1 to 60, negative south";
            return nullptr;
        }
    } else if (name == "UTM") {
        *why = "a UTM projection needs its zone (1 to 60, negative south)";
        return nullptr;
    }
    const SpheroidKnown *spheroid = &kSpheroids[0];
    if (!spheroidName.empty()) {
        spheroid = nullptr;
        for (const SpheroidKnown &s : kSpheroids)
            if (sameText(spheroidName, s.name)) spheroid = &s;
        if (!spheroid) {
            *why = "no spheroid " + spheroidName + ": " + kProjectionUsage;
            return nullptr;
        }
    }
    Kerr_ErrorReport *err = nullptr;
    Kprj_ProParameters *p = kprj_ProParametersCreateByName(name.c_str(), &err);
    if (p && !err) {
        p->proZone = zone;
        if (spheroid != &kSpheroids[0] && p->proSpheroid) {
            kprj_CharStrCreate(spheroid->name, &p->proSpheroid->sphereName, &err);
            p->proSpheroid->a = spheroid->a;
            p->proSpheroid->eSquared = spheroid->eSquared;
            /* the chooser's datum goes with WGS 84 only */
            if (!err && p->proSpheroid->datum) kprj_CharStrCreate(nullptr, &p->proSpheroid->datum->datumname, &err);
        }
    }
    if (err || !p) {
        *why = err ? reportText(err) : "the projection cannot be made";
        kerr_DeleteErrorReportEx(&err);
        kprj_ProParametersFree(&p);
        return nullptr;
    }
    return p;
}

/* The open projection chooser answered with `p` (null: Cancel); the
 * texts of the reports its closing showed follow in *shownReports. */
void chooserAnswer(const Kprj_ProParameters *p, std::string *failure)
{
    Kerr_ErrorReport *err = nullptr;
    if (p) kprj_ProParametersCopy(p, ktc_PrjEditorParameters(), &err);
    if (err) {
        *failure = reportText(err);
        kerr_DeleteErrorReportEx(&err);
        ktc_PrjEditorClose(0);
        return;
    }
    ktc_PrjEditorClose(p ? 1 : 0);
}

/* projection <name> [zone] [spheroid]: answers the open projection
 * chooser, else the next one opened; alone: the person cancels it. */
void projectionCommand(Driver &d, const std::string &args)
{
    Kprj_ProParameters *p = nullptr;
    std::string why;
    if (!args.empty() && !(p = projectionPicked(args, &why))) return answerError(why);
    const std::string text = projectionText(p);
    if (ktc_PrjEditorParameters()) {
        const int32_t printed = ktc_PrintedReportCount(), shown = ktc_DialogShownCount();
        std::string failure;
        chooserAnswer(p, &failure);
        kprj_ProParametersFree(&p);
        if (!failure.empty()) return answerError(failure);
        return answerAction(printed, shown, "projection chooser: " + text);
    }
    d.queued.push_back({"projection", text, ktc_DialogShownCount(), p});
    answerOk("queued projection " + text);
}

/* importchoices [skip <n>] [separator <character>|blanks] [fields <i>...|in order]:
 * what the person sets in the ASCII import's frame before it reads a file:
 * the head lines skipped, the separator (blanks: runs of blanks, tabs and
 * commas) and the file field (from 0, "-" none) each column takes. */
void importChoices(Driver &d, const std::string &args)
{
    std::string rest = args;
    while (!rest.empty()) {
        const std::string key = wordTake(rest);
        if (key == "skip") {
            int32_t lines = 0;
            if (!wholeRead(wordTake(rest), &lines) || lines < 0) return answerError("skip takes a count of lines");
            ktc_ImportSkipLinesSet(lines);
            d.importSkip = lines;
        } else if (key == "separator") {
            const std::string s = wordTake(rest);
            if (s == "blanks")
                ktc_ImportSeparatorSet(0);
            else if (s.size() == 1)
                ktc_ImportSeparatorSet(s[0]);
            else
                return answerError("a separator is one character, or blanks");
            d.importSeparator = s == "blanks" ? s : "'" + s + "'";
        } else if (key == "fields") {
            std::vector<int32_t> fields;
            std::string text;
            if (rest.compare(0, 8, "in order") == 0)
                rest = trimmed(rest.substr(8));
            else
                while (!rest.empty() && rest.compare(0, 4, "skip") != 0 && rest.compare(0, 9, "separator") != 0) {
                    const std::string f = wordTake(rest);
                    int32_t v = -1;
                    if (f != "-" && (!wholeRead(f, &v) || v < 0))
                        return answerError("a field is a number from 0, or -");
                    fields.push_back(v);
                    text += (text.empty() ? "" : " ") + f;
                }
            ktc_ImportFieldsSet(fields.empty() ? nullptr : fields.data(), (int32_t)fields.size());
            d.importFields = fields.empty() ? "in order" : text;
        } else {
            return answerError(
                "the import's choices are skip <n>, separator <character>|blanks, fields <i>...|in order");
        }
    }
    answerOk("import: skip " + std::to_string(d.importSkip) + " lines, separator " + d.importSeparator + ", fields " +
             d.importFields);
}

/* ---- the end of an action ---- */

/* After a person's action: the projection chooser it opened takes the
 * first projection queued (or stays open and says so); every answer no
 * chooser, prompt or question took is dropped, and said. */
void actionEnd(Driver &d)
{
    if (ktc_PrjEditorParameters()) {
        auto q = std::find_if(d.queued.begin(), d.queued.end(),
                              [](const Driver::Queued &x) { return x.kind == "projection"; });
        if (q != d.queued.end()) {
            const int32_t printed = ktc_PrintedReportCount(), shown = ktc_DialogShownCount();
            std::string failure;
            chooserAnswer(q->projection, &failure);
            printf("  projection chooser: %s\n", q->text.c_str());
            if (!failure.empty()) printf("  error: %s\n", failure.c_str());
            for (int32_t i = printed; i < ktc_PrintedReportCount(); i++)
                printf("  report: %s\n", shownReport(ktc_PrintedReportText(i)).c_str());
            for (int32_t i = shown; i < ktc_DialogShownCount(); i++)
                printf("  %s: %s\n", ktc_DialogShownKind(i), oneLine(ktc_DialogShownText(i)).c_str());
            kprj_ProParametersFree(&q->projection);
            d.queued.erase(q);
        } else {
            printf("  the projection chooser is open: answer it with projection <name> [zone] [spheroid], or "
                   "projection alone to cancel\n");
        }
    }
    if (d.queued.empty()) return;
    /* the file and text answers taken: as many as the choosers and prompts
     * of their kind asked since the first was queued */
    std::vector<const Driver::Queued *> dropped;
    for (const char *kind : {"file", "text"}) {
        std::vector<const Driver::Queued *> ofKind;
        for (const Driver::Queued &q : d.queued)
            if (q.kind == kind) ofKind.push_back(&q);
        if (ofKind.empty()) continue;
        size_t asked = 0;
        for (int32_t i = ofKind[0]->shownMark; i < ktc_DialogShownCount(); i++)
            if (strcmp(ktc_DialogShownKind(i), kind) == 0) asked++;
        for (size_t k = asked; k < ofKind.size() && ktc_AnswersPending() > 0; k++) dropped.push_back(ofKind[k]);
    }
    std::vector<const Driver::Queued *> answers;
    for (const Driver::Queued &q : d.queued)
        if (q.kind == "answer") answers.push_back(&q);
    const size_t left = (size_t)ktc_DialogAnswersPending();
    for (size_t k = answers.size() > left ? answers.size() - left : 0; k < answers.size(); k++)
        dropped.push_back(answers[k]);
    for (const Driver::Queued &q : d.queued)
        if (q.kind == "projection") dropped.push_back(&q);
    std::sort(dropped.begin(), dropped.end());
    for (const Driver::Queued *q : dropped)
        printf("  dropped the %s answer %s: no %s asked\n", q->kind.c_str(), q->text.c_str(),
               q->kind == "file"     ? "file chooser"
               : q->kind == "text"   ? "text prompt"
               : q->kind == "answer" ? "question"
                                     : "projection chooser");
    ktc_AnswersClear();
    ktc_DialogAnswersClear();
    for (Driver::Queued &q : d.queued) kprj_ProParametersFree(&q.projection);
    d.queued.clear();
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

/* ---- the commands ---- */

void partsCommand(Driver &, const std::string &rest)
{
    Koml_Part *frame = frameNamed(rest);
    if (!frame) return answerError("no frame " + rest);
    answerOk(rest);
    partsList(frame, "");
}

/* file and text: the next file chooser's or text prompt's answer; alone:
 * the person cancels it. */
void fileOrTextQueue(Driver &d, const char *kind, const std::string &rest, void (*push)(const char *))
{
    d.queued.push_back({kind, rest.empty() ? "cancel" : rest, ktc_DialogShownCount(), nullptr});
    push(rest.empty() ? nullptr : rest.c_str());
    answerOk(rest.empty() ? "queued cancel" : "queued " + rest);
}

void quitCommand(Driver &d, const std::string &)
{
    d.quit = true;
    answerOk("bye");
}

/* Where a command runs while a frame is shown modally. */
enum ModalPlace {
    MODAL_CLOSES, /* it closes the modal frame first and runs after the modal call */
    MODAL_INSIDE, /* it runs inside the modal call */
    MODAL_NAMED   /* inside when it names the modal frame, else it closes it */
};

struct DriverCommand {
    const char *verb;
    void (*run)(Driver &d, const std::string &rest);
    /* a person's action: the answers queued before it are for the choosers,
     * prompts and questions it brings up; the other commands only queue
     * answers or read what is shown */
    bool action;
    ModalPlace modal;
};

const DriverCommand kCommands[] = {
    {"model", modelNew, true, MODAL_CLOSES},
    {"open", blockOpen, true, MODAL_CLOSES},
    {"save", blockSave, true, MODAL_CLOSES},
    {"image", imageAdd, true, MODAL_CLOSES},
    {"import", [](Driver &, const std::string &rest) { scanImport(rest); }, true, MODAL_CLOSES},
    {"run", commandRun, true, MODAL_CLOSES},
    {"point", pointAdd, true, MODAL_CLOSES},
    {"measure", measureAdd, true, MODAL_CLOSES},
    {"points", pointsList, false, MODAL_INSIDE},
    {"graphic", [](Driver &d, const std::string &) { graphicOpen(d); }, true, MODAL_CLOSES},
    {"report", [](Driver &d, const std::string &) { triangulationReport(d); }, false, MODAL_INSIDE},
    {"tiereport", [](Driver &d, const std::string &) { tiePointReport(d); }, false, MODAL_INSIDE},
    {"projection", projectionCommand, false, MODAL_INSIDE},
    {"importchoices", importChoices, false, MODAL_INSIDE},
    {"frames", [](Driver &, const std::string &) { framesList(); }, false, MODAL_INSIDE},
    {"parts", partsCommand, false, MODAL_NAMED},
    {"press", [](Driver &, const std::string &rest) { partAct("press", rest); }, true, MODAL_NAMED},
    {"type", [](Driver &, const std::string &rest) { partAct("type", rest); }, true, MODAL_NAMED},
    {"choose", [](Driver &, const std::string &rest) { partAct("choose", rest); }, true, MODAL_NAMED},
    {"show", [](Driver &, const std::string &rest) { partShow(rest); }, false, MODAL_NAMED},
    {"click", [](Driver &, const std::string &rest) { pointerAct("click", rest); }, true, MODAL_NAMED},
    {"move", [](Driver &, const std::string &rest) { pointerAct("move", rest); }, true, MODAL_NAMED},
    {"popup", [](Driver &, const std::string &rest) { popupChoose(rest); }, true, MODAL_NAMED},
    {"snapshot", [](Driver &, const std::string &rest) { snapshotTake(rest); }, false, MODAL_NAMED},
    {"file", [](Driver &d, const std::string &rest) { fileOrTextQueue(d, "file", rest, ktc_FileAnswerPush); }, false,
     MODAL_INSIDE},
    {"text", [](Driver &d, const std::string &rest) { fileOrTextQueue(d, "text", rest, ktc_TextAnswerPush); }, false,
     MODAL_INSIDE},
    {"answer", answerQueue, false, MODAL_INSIDE},
    {"messages", [](Driver &d, const std::string &) { messagesList(d); }, false, MODAL_INSIDE},
    {"quit", quitCommand, false, MODAL_CLOSES},
};

const DriverCommand *commandOf(const std::string &verb)
{
    for (const DriverCommand &c : kCommands)
        if (verb == c.verb) return &c;
    return nullptr;
}

void lineRun(Driver &d, const std::string &text);

/* Runs the session's commands while a frame is shown modally: the ones a
 * person can give with the modal window up run inside it (and a word that
 * is no command is answered where it was typed); the first other one
 * closes the window and runs after the modal call returns. */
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
        const DriverCommand *c = commandOf(verb);
        const bool inside = verb.empty() || verb[0] == '#' || !c || c->modal == MODAL_INSIDE ||
                            (c->modal == MODAL_NAMED && wordTake(rest) == name);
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
    const std::string verb = wordTake(rest);
    const DriverCommand *c = commandOf(verb);
    if (!c) return answerError("unknown command " + verb);
    c->run(d, rest);
    if (c->action) actionEnd(d);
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
    for (Driver::Queued &q : d.queued) kprj_ProParametersFree(&q.projection);
    blockFree(d);
    if (d.in != stdin) fclose(d.in);
    return 0;
}
