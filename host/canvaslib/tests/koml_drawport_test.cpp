/*
 * Drawing ports: the mapping of a world window onto the canvas (one scale,
 * centred, y up or down as the window says) against a mapping computed
 * here, the display list of a pass, events, fitting after the pointer's
 * zooms, drawing when the frame is shown, the SVG file with circles
 * centred where their bounding square says and texts escaped, and a save
 * without a name that asks the person for the file.
 */
#include "host/canvaslib/koml_drawport.h"
#include "host/canvaslib/koml_drawport_testctl.h"

#include "host/hostcore/kerr.h"
#include "host/hostcore/kstr.h"
#include "host/scriptui/koml.h"
#include "host/scriptui/koml_answers_testctl.h"
#include "host/scriptui/koml_dialog_testctl.h"
#include "host/scriptui/koml_testctl.h"

#include <gtest/gtest.h>

#include <cmath>
#include <cstdio>
#include <cstdlib>
#include <fstream>
#include <regex>
#include <sstream>
#include <string>
#include <sys/stat.h>
#include <unistd.h>
#include <vector>

namespace {

struct Pass {
    int calls = 0;
    std::vector<std::string> events;
    double eventX = 0, eventY = 0;
};

void drawNothing(Koml_Drawing *, void *data) { ++static_cast<Pass *>(data)->calls; }

/* A square of side 10 at (100, 200), a circle of radius 5 at the same
 * place, a text with characters SVG must escape. */
void drawShapes(Koml_Drawing *d, void *data)
{
    ++static_cast<Pass *>(data)->calls;
    Koml_Color blue = {0, 0, 0, 255};
    koml_DrawingSetForeground(d, &blue);
    double xs[5] = {95, 105, 105, 95, 95}, ys[5] = {195, 195, 205, 205, 195};
    koml_DrawingPolygon(d, xs, ys, 5);
    koml_DrawingLine(d, xs, ys, 5);
    double upx, upy;
    double px[2] = {0, 1}, py[2] = {0, 1};
    koml_DrawingConvertToDrawing(d, px, py, px, py, 2);
    upx = px[1] - px[0];
    upy = py[1] - py[0];
    /* bounding square's top-left corner on the canvas: x - r in x, and the
     * y that lies r pixels above the centre */
    double r = 5;
    koml_DrawingCircle(d, 100 - r, 200 - r * (upy / upx), r);
    koml_DrawingText(d, "a<b & \"c\"", 100, 200, "courier", 12, 1, 0.0);
}

void onEvent(Koml_DrawPort *, Koml_DrawPortEvent *e, Koml_Drawing *d, void *data)
{
    auto *p = static_cast<Pass *>(data);
    p->events.push_back(std::to_string(e->type));
    double x = e->x, y = e->y;
    koml_DrawingConvertToDrawing(d, &x, &y, &p->eventX, &p->eventY, 1);
}

/* The report texts of rendering, fitting and printing `port` ("" for a
 * call that gave none). */
std::vector<std::string> renderRefusals(Koml_DrawPort *port)
{
    std::vector<std::string> texts;
    for (auto call : {koml_DrawPortRender, koml_DrawPortFitToFrame, koml_DrawPortPrint}) {
        Kerr_ErrorReport *err = nullptr;
        call(port, &err);
        texts.push_back(err ? kerr_ErrorReportText(err) : "");
        kerr_DeleteErrorReportEx(&err);
    }
    return texts;
}

class DrawPortTest : public ::testing::Test {
protected:
    void SetUp() override
    {
        const char *dir = getenv("TARVEX_TMPDIR");
        folder = std::string(dir ? dir : "/tmp");
        std::string path = folder + "/drawport_" + std::to_string(getpid()) + ".oml";
        FILE *f = fopen(path.c_str(), "w");
        fputs("frame f {\n  canvas c width=400 height=200\n  canvas plain\n  label l\n}\n", f);
        fclose(f);
        result = koml_ParseVa(nullptr, path.c_str(), nullptr, nullptr, KOML_BIND_END);
        ASSERT_NE(result, nullptr);
        canvas = koml_PartFind(result, "f:c", nullptr);
    }
    void TearDown() override { koml_ParseResultFree(result); }
    std::string folder;
    Koml_ParseResult *result = nullptr;
    Koml_Part *canvas = nullptr;
};

TEST_F(DrawPortTest, theWindowIsCentredAtOneScaleWithYUpOrDown)
{
    Pass pass;
    struct Case {
        double x0, y0, x1, y1;
    } cases[] = {
        {0, 100, 100, 0},       /* y up, taller than the canvas's 2:1 */
        {1000, 5000, 3000, 4000}, /* y up, exactly 2:1 */
        {0, 0, 599, 399},       /* y down, image pixels */
        {-50, 10, 50, -300},
    };
    for (const Case &c : cases) {
        Koml_DrawPort *port = koml_DrawPortCreate(canvas, drawNothing, onEvent, &pass, c.x0, c.y0, c.x1, c.y1);
        ASSERT_NE(port, nullptr);
        double s = std::fmax(std::fabs(c.x1 - c.x0) / 400, std::fabs(c.y1 - c.y0) / 200);
        double sx = c.x1 > c.x0 ? s : -s, sy = c.y1 > c.y0 ? s : -s;
        /* the window's centre is the canvas's centre; a pixel step is s units */
        ktc_DrawPortEventSend(port, 109, 200, 100);
        EXPECT_NEAR(pass.eventX, (c.x0 + c.x1) / 2, 1e-9);
        EXPECT_NEAR(pass.eventY, (c.y0 + c.y1) / 2, 1e-9);
        ktc_DrawPortEventSend(port, 109, 201, 101);
        EXPECT_NEAR(pass.eventX, (c.x0 + c.x1) / 2 + sx, 1e-9);
        EXPECT_NEAR(pass.eventY, (c.y0 + c.y1) / 2 + sy, 1e-9);
        /* both corners of the window lie on the canvas */
        double px, py;
        ktc_DrawPortToPixel(port, c.x0, c.y0, &px, &py);
        EXPECT_GE(px, -1e-9);
        EXPECT_GE(py, -1e-9);
        ktc_DrawPortToPixel(port, c.x1, c.y1, &px, &py);
        EXPECT_LE(px, 400 + 1e-9);
        EXPECT_LE(py, 200 + 1e-9);
    }
    EXPECT_EQ(pass.calls, 0) << "making a port draws nothing";
}

struct ModalClick {
    Koml_DrawPort *port;
    Pass *pass;
};

void clickWhileModal(Koml_Part *, void *data)
{
    auto *c = static_cast<ModalClick *>(data);
    ktc_DrawPortEventSend(c->port, KOML_EVENT_BUTTON_RELEASE, 10, 10);
}

TEST_F(DrawPortTest, aCanvasTakesNoPointerWhileAnotherFrameIsModal)
{
    Pass pass;
    Koml_DrawPort *port = koml_DrawPortCreate(canvas, drawNothing, onEvent, &pass, 0, 100, 100, 0);
    ASSERT_NE(port, nullptr);
    koml_FrameDisplay(koml_PartFind(result, "f", nullptr), nullptr);
    std::string path = folder + "/drawport_modal_" + std::to_string(getpid()) + ".oml";
    std::ofstream(path) << "frame question {\n  label q\n}\n";
    Koml_ParseResult *other = koml_ParseVa(nullptr, path.c_str(), nullptr, nullptr, KOML_BIND_END);
    ASSERT_NE(other, nullptr);
    ModalClick click{port, &pass};
    ktc_OmlModalHandlerSet(clickWhileModal, &click);
    koml_FrameDisplayModal(koml_PartFind(other, "question", nullptr), nullptr);
    ktc_OmlModalHandlerSet(nullptr, nullptr);
    EXPECT_TRUE(pass.events.empty()) << "the click reached the canvas behind the modal frame";
    ktc_DrawPortEventSend(port, KOML_EVENT_BUTTON_RELEASE, 10, 10);
    EXPECT_EQ(pass.events.size(), 1u) << "once it closed, the canvas takes the click";
    koml_ParseResultFree(other);
    remove(path.c_str());
}

TEST_F(DrawPortTest, aRenderKeepsWhatThePassDrew)
{
    Pass pass;
    Koml_DrawPort *port = koml_DrawPortCreate(canvas, drawShapes, onEvent, &pass, 0, 400, 800, 0);
    ASSERT_EQ(ktc_DrawPortOfPart(canvas), port);
    Kerr_ErrorReport *err = nullptr;
    koml_DrawPortRender(port, &err);
    koml_DrawPortRender(port, &err);
    ASSERT_EQ(err, nullptr);
    EXPECT_EQ(pass.calls, 2);
    ASSERT_EQ(ktc_DrawPortItemCount(port), 5) << "the list holds the last pass only";
    const Ktc_DrawItem *polygon = ktc_DrawPortItem(port, 1);
    EXPECT_EQ(polygon->kind, KTC_DRAW_POLYGON);
    EXPECT_EQ(polygon->count, 5);
    EXPECT_EQ(polygon->blue, 255.0);
    EXPECT_EQ(ktc_DrawPortItem(port, 4)->kind, KTC_DRAW_TEXT);
    EXPECT_EQ(koml_DrawingGetYSign(nullptr), 1);
    int32_t w = 0, h = 0;
    ktc_DrawPortCanvasSize(port, &w, &h);
    EXPECT_EQ(w, 400);
    EXPECT_EQ(h, 200);
    /* a canvas without a size is 500 x 500 */
    Koml_DrawPort *plain = koml_DrawPortCreate(koml_PartFind(result, "f:plain", nullptr), drawNothing, nullptr, &pass,
                                               0, 1, 1, 0);
    ktc_DrawPortCanvasSize(plain, &w, &h);
    EXPECT_EQ(w, 500);
    EXPECT_EQ(h, 500);
}

TEST_F(DrawPortTest, theSvgCentresCirclesAndEscapesTexts)
{
    Pass pass;
    Koml_DrawPort *port = koml_DrawPortCreate(canvas, drawShapes, onEvent, &pass, 0, 400, 800, 0);
    Kerr_ErrorReport *err = nullptr;
    koml_DrawPortRender(port, &err);
    std::string path = folder + "/drawport_" + std::to_string(getpid()) + ".svg";
    koml_DrawPortSaveAs(port, path.c_str(), 0, &err);
    ASSERT_EQ(err, nullptr);
    std::ifstream in(path);
    std::stringstream ss;
    ss << in.rdbuf();
    std::string svg = ss.str();
    double cx, cy;
    ktc_DrawPortToPixel(port, 100, 200, &cx, &cy);
    std::smatch m;
    ASSERT_TRUE(std::regex_search(svg, m, std::regex("<circle cx=\"([-0-9.]+)\" cy=\"([-0-9.]+)\" r=\"([-0-9.]+)\"")));
    EXPECT_NEAR(std::stod(m[1]), cx, 0.01);
    EXPECT_NEAR(std::stod(m[2]), cy, 0.01);
    EXPECT_NEAR(std::stod(m[3]), 5 / 2.0, 0.01) << "2 units per pixel";
    EXPECT_NE(svg.find(">a&lt;b &amp; &quot;c&quot;</text>"), std::string::npos) << svg;
    EXPECT_NE(svg.find("fill=\"rgb(0,0,255)\""), std::string::npos);
    unlink(path.c_str());
    koml_DrawPortSaveAs(port, path.c_str(), 3, &err);
    EXPECT_NE(err, nullptr) << "only SVG is offered";
    kerr_DeleteErrorReportEx(&err);
    koml_DrawPortSaveAs(port, "/no/such/folder/x.svg", 0, &err);
    EXPECT_NE(err, nullptr);
    kerr_DeleteErrorReportEx(&err);
}

/* A save without a name asks the person where the drawing goes, as a
 * "Save Drawing..." does: the file chosen gets the drawing, a Cancel
 * writes nothing and says nothing, and a chooser nobody answers (or an
 * empty name) is reported, nothing written. */
TEST_F(DrawPortTest, aSaveWithoutANameAsksThePersonForTheFile)
{
    Pass pass;
    Koml_DrawPort *port = koml_DrawPortCreate(canvas, drawShapes, onEvent, &pass, 0, 400, 800, 0);
    Kerr_ErrorReport *err = nullptr;
    koml_DrawPortRender(port, &err);
    const std::string path = folder + "/drawport_chosen_" + std::to_string(getpid()) + ".svg";
    struct Case {
        const char *what;
        bool queued;
        const char *answer; /* null: Cancel */
        const char *report; /* "" for none */
        bool written;
    } cases[] = {
        {"a file chosen", true, path.c_str(), "", true},
        {"the chooser cancelled", true, nullptr, "", false},
        {"no answer", false, nullptr, "The drawing is not saved", false},
        {"an empty name", true, "", "The drawing is not saved: no file was named", false},
    };
    for (const Case &c : cases) {
        SCOPED_TRACE(c.what);
        unlink(path.c_str());
        ktc_AnswersClear();
        ktc_DialogShownClear();
        if (c.queued) ktc_FileAnswerPush(c.answer);
        const std::string lastBefore = ktc_DrawPortLastSavePath();
        for (const char *name : {(const char *)nullptr, ""}) {
            if (name && c.queued) ktc_FileAnswerPush(c.answer);
            koml_DrawPortSaveAs(port, name, 0, &err);
            EXPECT_EQ(std::string(err ? kerr_ErrorReportText(err) : ""), c.report);
            kerr_DeleteErrorReportEx(&err);
        }
        ASSERT_GE(ktc_DialogShownCount(), 1);
        EXPECT_STREQ(ktc_DialogShownKind(0), "file");
        EXPECT_STREQ(ktc_DialogShownText(0), "Save Drawing");
        EXPECT_EQ(ktc_AnswersPending(), 0);
        struct stat st;
        EXPECT_EQ(stat(path.c_str(), &st) == 0, c.written);
        if (c.written) {
            std::ifstream in(path);
            std::stringstream ss;
            ss << in.rdbuf();
            EXPECT_NE(ss.str().find("<polygon"), std::string::npos) << "the drawing, not only its background";
            EXPECT_EQ(ktc_DrawPortLastSavePath(), path);
        } else {
            EXPECT_EQ(ktc_DrawPortLastSavePath(), lastBefore);
        }
    }
    unlink(path.c_str());
    ktc_DialogShownClear();
}

/* The pointer's zooms and pans change what the canvas shows; fitting shows
 * the whole window the program set again, and a window the program sets
 * after a zoom is shown whole. */
TEST_F(DrawPortTest, fittingAfterAZoomOrPanShowsTheWholeWindowAgain)
{
    Pass pass;
    Koml_DrawPort *port = koml_DrawPortCreate(canvas, drawNothing, onEvent, &pass, 0, 400, 800, 0);
    ASSERT_NE(port, nullptr);
    Kerr_ErrorReport *err = nullptr;
    auto window = [&] {
        std::vector<double> w(4);
        ktc_DrawPortWindow(port, w.data());
        return w;
    };
    const std::vector<double> whole = {0, 400, 800, 0};
    struct Case {
        const char *mode;
        int32_t clicks;
    } cases[] = {{"zoomin", 1}, {"zoomin", 3}, {"zoomout", 2}, {"pan", 1}};
    for (const Case &c : cases) {
        SCOPED_TRACE(std::string(c.mode) + " x" + std::to_string(c.clicks));
        koml_DrawPortPointerModeSetByName(port, c.mode, &err);
        for (int32_t k = 0; k < c.clicks; k++) ktc_DrawPortEventSend(port, KOML_EVENT_BUTTON_RELEASE, 300, 60);
        EXPECT_NE(window(), whole) << "the pointer changed what is shown";
        const int32_t renders = ktc_DrawPortRenderCount(port);
        koml_DrawPortFitToFrame(port, &err);
        ASSERT_EQ(err, nullptr) << kerr_ErrorReportText(err);
        EXPECT_EQ(window(), whole);
        EXPECT_EQ(ktc_DrawPortRenderCount(port), renders + 1);
        /* the mapping follows: the window's corners at the canvas's corners */
        double px, py;
        ktc_DrawPortToPixel(port, 0, 400, &px, &py);
        EXPECT_NEAR(px, 0, 1e-9);
        EXPECT_NEAR(py, 0, 1e-9);
    }
    /* a new window after a zoom is the whole one fitting comes back to */
    koml_DrawPortPointerModeSetByName(port, "zoomin", &err);
    ktc_DrawPortEventSend(port, KOML_EVENT_BUTTON_RELEASE, 100, 100);
    koml_DrawPortWindowSet(port, 10, 50, 110, 0, &err);
    EXPECT_EQ(window(), (std::vector<double>{10, 50, 110, 0}));
    ktc_DrawPortEventSend(port, KOML_EVENT_BUTTON_RELEASE, 100, 100);
    koml_DrawPortFitToFrame(port, &err);
    EXPECT_EQ(window(), (std::vector<double>{10, 50, 110, 0}));
    EXPECT_EQ(err, nullptr);
}

/* A canvas draws when the screen exposes it: each showing of its frame
 * renders its port, after the frame's fill lines, unless the canvas is
 * hidden; making a port or hiding the frame draws nothing. */
TEST_F(DrawPortTest, aCanvasIsDrawnEachTimeItsFrameIsShown)
{
    Pass pass;
    Koml_DrawPort *port = koml_DrawPortCreate(canvas, drawShapes, onEvent, &pass, 0, 400, 800, 0);
    ASSERT_NE(port, nullptr);
    Koml_Part *frame = koml_PartFind(result, "f", nullptr);
    EXPECT_EQ(pass.calls, 0);
    Kerr_ErrorReport *err = nullptr;
    koml_FrameDisplay(frame, &err);
    EXPECT_EQ(pass.calls, 1);
    EXPECT_EQ(ktc_DrawPortItemCount(port), 5) << "the shown canvas holds its picture";
    koml_DisplayFrame(frame, &err);
    koml_FrameDisplayWithContext(frame, &pass, &err);
    kstr_StringListDelete(koml_CommandRun(koml_PartFind(result, "f:l", nullptr), "display f", &err));
    EXPECT_EQ(pass.calls, 4) << "every way of showing the frame";
    koml_PartHide(frame, &err);
    EXPECT_EQ(pass.calls, 4);
    koml_PartHide(canvas, &err);
    koml_FrameDisplay(frame, &err);
    EXPECT_EQ(pass.calls, 4) << "a hidden canvas is not exposed";
    koml_PartShow(canvas, &err);
    koml_FrameRemove(frame, &err);
    koml_FrameDisplay(frame, &err);
    EXPECT_EQ(pass.calls, 5);
    EXPECT_EQ(err, nullptr);
}

TEST_F(DrawPortTest, refusedPortsAndNullHandles)
{
    Pass pass;
    EXPECT_EQ(koml_DrawPortCreate(koml_PartFind(result, "f:l", nullptr), drawNothing, nullptr, &pass, 0, 1, 1, 0),
              nullptr)
        << "not a canvas";
    EXPECT_EQ(koml_DrawPortCreate(canvas, nullptr, nullptr, &pass, 0, 1, 1, 0), nullptr);
    EXPECT_EQ(koml_DrawPortCreate(canvas, drawNothing, nullptr, &pass, 0, NAN, 1, 0), nullptr);
    EXPECT_EQ(koml_DrawPortCreate(nullptr, drawNothing, nullptr, &pass, 0, 1, 1, 0), nullptr);
    /* a window without extent is widened, not refused */
    Koml_DrawPort *point = koml_DrawPortCreate(canvas, drawNothing, nullptr, &pass, 5, 5, 5, 5);
    ASSERT_NE(point, nullptr);
    double window[4];
    ktc_DrawPortWindow(point, window);
    EXPECT_EQ(window[2] - window[0], 1.0);
    EXPECT_EQ(window[1] - window[3], 1.0);
    for (const std::string &text : renderRefusals(nullptr)) EXPECT_NE(text, "");
    Kerr_ErrorReport *err = nullptr;
    koml_DrawPortPointerModeSetByName(point, "sideways", &err);
    EXPECT_NE(err, nullptr);
    kerr_DeleteErrorReportEx(&err);
    koml_DrawPortPointerModeSetByName(point, "pan", &err);
    EXPECT_STREQ(ktc_DrawPortPointerMode(point), "pan");
    koml_DrawingLine(nullptr, nullptr, nullptr, 3);
    koml_DrawingText(nullptr, "x", 0, 0, "courier", 10, 1, 0);
    /* a second port replaces the first; both go with the part (ASan sees it) */
    Koml_DrawPort *again = koml_DrawPortCreate(canvas, drawNothing, nullptr, &pass, 0, 1, 1, 0);
    EXPECT_EQ(ktc_DrawPortOfPart(canvas), again);
}

/* A handle of a port freed with its canvas is refused by every call that
 * takes a port and read by none (ASan sees a read). */
TEST_F(DrawPortTest, aPortGoneWithItsCanvasIsRefused)
{
    std::string path = folder + "/drawport_gone_" + std::to_string(getpid()) + ".oml";
    FILE *f = fopen(path.c_str(), "w");
    fputs("frame g {\n  canvas c width=100 height=100\n}\n", f);
    fclose(f);
    Koml_ParseResult *other = koml_ParseVa(nullptr, path.c_str(), nullptr, nullptr, KOML_BIND_END);
    unlink(path.c_str());
    ASSERT_NE(other, nullptr);
    Pass pass;
    Koml_DrawPort *port = koml_DrawPortCreate(koml_PartFind(other, "g:c", nullptr), drawNothing, nullptr, &pass, 0, 1,
                                              1, 0);
    ASSERT_NE(port, nullptr);
    koml_ParseResultFree(other);
    for (const std::string &text : renderRefusals(port))
        EXPECT_NE(text.find("The draw port is gone with its canvas"), std::string::npos) << text;
    Kerr_ErrorReport *err = nullptr;
    koml_DrawPortWindowSet(port, 0, 1, 1, 0, &err);
    EXPECT_NE(err, nullptr);
    kerr_DeleteErrorReportEx(&err);
    koml_DrawPortPointerModeSetByName(port, "pan", &err);
    EXPECT_NE(err, nullptr);
    kerr_DeleteErrorReportEx(&err);
    koml_DrawPortSaveAs(port, nullptr, 0, &err);
    EXPECT_NE(err, nullptr);
    kerr_DeleteErrorReportEx(&err);
    EXPECT_EQ(ktc_DrawPortItemCount(port), 0);
    EXPECT_EQ(ktc_DrawPortRenderCount(port), 0);
    EXPECT_EQ(ktc_DrawPortPointerMode(port), nullptr);
    EXPECT_EQ(pass.calls, 0) << "the draw callback of a port that is gone was called";
}

} // namespace
