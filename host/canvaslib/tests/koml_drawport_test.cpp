/*
 * Drawing ports: the mapping of a world window onto the canvas (one scale,
 * centred, y up or down as the window says) against a mapping computed
 * here, the display list of a pass, events, and the SVG file with circles
 * centred where their bounding square says and texts escaped.
 */
#include "host/canvaslib/koml_drawport.h"
#include "host/canvaslib/koml_drawport_testctl.h"

#include "host/hostcore/kerr.h"
#include "host/scriptui/koml.h"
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

TEST_F(DrawPortTest, aSaveWithoutANameMakesAPrivateTemporaryFile)
{
    Pass pass;
    Koml_DrawPort *port = koml_DrawPortCreate(canvas, drawShapes, onEvent, &pass, 0, 400, 800, 0);
    Kerr_ErrorReport *err = nullptr;
    koml_DrawPortSaveAs(port, nullptr, 0, &err);
    ASSERT_EQ(err, nullptr);
    std::string first = ktc_DrawPortLastSavePath();
    koml_DrawPortSaveAs(port, "", 0, &err);
    std::string second = ktc_DrawPortLastSavePath();
    EXPECT_NE(first, second) << "each save makes a new file";
    EXPECT_EQ(first.compare(0, folder.size(), folder), 0) << first;
    struct stat st;
    ASSERT_EQ(stat(first.c_str(), &st), 0);
    EXPECT_EQ(st.st_mode & 0777, 0600u);
    unlink(first.c_str());
    unlink(second.c_str());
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
