/*
 * A person at a canvas: the pointer in drawing units reaches the port's
 * event callback as motion and button release at the canvas pixel the
 * mapping gives (a zooming pointer mode keeps the release), what cannot be
 * pointed at is refused with nothing sent, and a picture of the drawing
 * shows its polygon, line, circle and text where the mapping puts them.
 */
#include "host/canvaslib/koml_canvas_testctl.h"
#include "host/canvaslib/koml_drawport.h"
#include "host/canvaslib/koml_drawport_testctl.h"

#include "host/hostcore/kerr.h"
#include "host/scriptui/koml.h"

#include <gtest/gtest.h>
#include <png.h>

#include <cmath>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <functional>
#include <string>
#include <unistd.h>
#include <vector>

namespace {

struct Seen {
    std::vector<int32_t> types;
    std::vector<double> at; /* drawing units */
};

/* A red square 20..40 both ways, a black line along y = 70 from x 10 to
 * 90, a blue circle of radius 10 about (70, 30), the text "AB" at (10, 90). */
void draw(Koml_Drawing *d, void *)
{
    Koml_Color red = {0, 255, 0, 0}, black = {0, 0, 0, 0}, blue = {0, 0, 0, 255};
    koml_DrawingSetForeground(d, &red);
    double xs[4] = {20, 40, 40, 20}, ys[4] = {20, 20, 40, 40};
    koml_DrawingPolygon(d, xs, ys, 4);
    koml_DrawingSetForeground(d, &black);
    double lx[2] = {10, 90}, ly[2] = {70, 70};
    koml_DrawingLine(d, lx, ly, 2);
    koml_DrawingText(d, "AB", 10, 90, "courier", 10, 1, 0.0);
    koml_DrawingSetForeground(d, &blue);
    /* y grows upwards: the bounding square's top-left corner is (60, 40) */
    koml_DrawingCircle(d, 60, 40, 10);
}

void onEvent(Koml_DrawPort *, Koml_DrawPortEvent *e, Koml_Drawing *d, void *data)
{
    auto *seen = static_cast<Seen *>(data);
    double x = e->x, y = e->y, dx, dy;
    koml_DrawingConvertToDrawing(d, &x, &y, &dx, &dy, 1);
    seen->types.push_back(e->type);
    seen->at.push_back(dx);
    seen->at.push_back(dy);
}

std::string textOf(const Kerr_ErrorReport *r)
{
    std::string s;
    for (; r; r = kerr_ErrorReportPrevious(r)) s += std::string(kerr_ErrorReportText(r)) + " | ";
    return s;
}

class CanvasPointerTest : public ::testing::Test {
  protected:
    void SetUp() override
    {
        const char *dir = getenv("TARVEX_TMPDIR");
        base = std::string(dir ? dir : "/tmp") + "/canvas_pointer_" + std::to_string(getpid());
        FILE *f = fopen((base + ".oml").c_str(), "w");
        fputs("frame f {\n  canvas c width=200 height=200\n  canvas plain\n  canvas off disabled=1\n  label l\n}\n", f);
        fclose(f);
        result = koml_ParseVa(nullptr, (base + ".oml").c_str(), nullptr, nullptr, KOML_BIND_END);
        ASSERT_NE(result, nullptr);
        frame = koml_PartFind(result, "f", nullptr);
        canvas = koml_PartFind(result, "f:c", nullptr);
        /* 100 x 100 drawing units, y up, two pixels a unit */
        port = koml_DrawPortCreate(canvas, draw, onEvent, &seen, 0, 100, 100, 0);
        koml_DrawPortCreate(koml_PartFind(result, "f:off", nullptr), draw, onEvent, &seen, 0, 100, 100, 0);
        koml_FrameDisplay(frame, nullptr);
        koml_DrawPortRender(port, nullptr);
    }
    void TearDown() override
    {
        koml_ParseResultFree(result);
        unlink((base + ".oml").c_str());
        if (!getenv("KEEP_PICTURES")) unlink((base + ".png").c_str());
    }
    std::string base;
    Koml_ParseResult *result = nullptr;
    Koml_Part *frame = nullptr, *canvas = nullptr;
    Koml_DrawPort *port = nullptr;
    Seen seen;
};

} // namespace

TEST_F(CanvasPointerTest, aClickIsMotionAndReleaseWhereTheDrawingPointLies)
{
    Kerr_ErrorReport *err = nullptr;
    ktc_CanvasClick(canvas, 30.5, 62.25, &err);
    ktc_CanvasMove(canvas, 80, 10, &err);
    ASSERT_EQ(err, nullptr) << textOf(err);
    EXPECT_EQ(seen.types, (std::vector<int32_t>{109, 104, 109}));
    const double expected[6] = {30.5, 62.25, 30.5, 62.25, 80, 10};
    ASSERT_EQ(seen.at.size(), 6u);
    for (int k = 0; k < 6; k++) EXPECT_NEAR(seen.at[k], expected[k], 1e-9) << k;
    /* zooming in, the release is the port's: the window halves about the point */
    koml_DrawPortPointerModeSetByName(port, "zoomin", &err);
    seen = Seen();
    ktc_CanvasClick(canvas, 30, 60, &err);
    EXPECT_EQ(seen.types, std::vector<int32_t>{109});
    double window[4];
    ktc_DrawPortWindow(port, window);
    EXPECT_NEAR(window[0], 5, 1e-9);
    EXPECT_NEAR(window[1], 85, 1e-9);
    EXPECT_NEAR(window[2], 55, 1e-9);
    EXPECT_NEAR(window[3], 35, 1e-9);
}

TEST_F(CanvasPointerTest, whatCannotBePointedAtIsRefusedWithNothingSent)
{
    struct Case {
        const char *what;
        std::function<void(Kerr_ErrorReport **)> act;
        const char *text;
    } cases[] = {
        {"beyond the canvas", [&](Kerr_ErrorReport **e) { ktc_CanvasClick(canvas, 100.5, 50, e); },
         "it shows x from 0 to 100 and y from 0 to 100"},
        {"not a number", [&](Kerr_ErrorReport **e) { ktc_CanvasMove(canvas, 50, NAN, e); }, "lies outside the canvas"},
        {"a canvas without a port",
         [&](Kerr_ErrorReport **e) { ktc_CanvasClick(koml_PartFind(result, "f:plain", nullptr), 1, 1, e); },
         "has no drawing"},
        {"a disabled canvas",
         [&](Kerr_ErrorReport **e) { ktc_CanvasClick(koml_PartFind(result, "f:off", nullptr), 1, 1, e); },
         "cannot be used now"},
        {"a label", [&](Kerr_ErrorReport **e) { ktc_CanvasMove(koml_PartFind(result, "f:l", nullptr), 1, 1, e); },
         "is a label, not a canvas"},
        {"the frame off the screen",
         [&](Kerr_ErrorReport **e) {
             koml_FrameRemove(frame, nullptr);
             ktc_CanvasClick(canvas, 1, 1, e);
             koml_FrameDisplay(frame, nullptr);
         },
         "is not shown"},
        {"a picture of the frame off the screen",
         [&](Kerr_ErrorReport **e) {
             koml_FrameRemove(frame, nullptr);
             ktc_CanvasSnapshot(canvas, (base + ".png").c_str(), e);
             koml_FrameDisplay(frame, nullptr);
         },
         "is not shown"},
        {"a picture into a folder that is not there",
         [&](Kerr_ErrorReport **e) { ktc_CanvasSnapshot(canvas, (base + "_none/c.png").c_str(), e); },
         "Cannot write the picture"},
    };
    for (const Case &c : cases) {
        Kerr_ErrorReport *err = nullptr;
        c.act(&err);
        EXPECT_NE(textOf(err).find(c.text), std::string::npos) << c.what << ": " << textOf(err);
        kerr_DeleteErrorReportEx(&err);
    }
    EXPECT_TRUE(seen.types.empty());
    EXPECT_NE(access((base + ".png").c_str(), F_OK), 0) << "a refused picture is no file";
}

TEST_F(CanvasPointerTest, aPictureShowsTheDrawingWhereTheMappingPutsIt)
{
    Kerr_ErrorReport *err = nullptr;
    ktc_CanvasSnapshot(canvas, (base + ".png").c_str(), &err);
    ASSERT_EQ(err, nullptr) << textOf(err);
    png_image image;
    memset(&image, 0, sizeof image);
    image.version = PNG_IMAGE_VERSION;
    ASSERT_TRUE(png_image_begin_read_from_file(&image, (base + ".png").c_str()));
    image.format = PNG_FORMAT_RGB;
    std::vector<uint8_t> rgb(PNG_IMAGE_SIZE(image));
    ASSERT_TRUE(png_image_finish_read(&image, nullptr, rgb.data(), 0, nullptr));
    ASSERT_EQ(image.width, 200u);
    ASSERT_EQ(image.height, 200u);
    /* drawing (x, y) is canvas pixel (2 x, 200 - 2 y) */
    auto at = [&](double x, double y) {
        const int32_t u = (int32_t)std::floor(2 * x), v = (int32_t)std::floor(200 - 2 * y);
        const uint8_t *p = &rgb[((size_t)v * 200 + u) * 3];
        return std::vector<int>{p[0], p[1], p[2]};
    };
    EXPECT_EQ(at(30, 30), (std::vector<int>{255, 0, 0})) << "inside the square";
    EXPECT_EQ(at(45, 30), (std::vector<int>{255, 255, 255})) << "beside it";
    EXPECT_EQ(at(50, 70), (std::vector<int>{0, 0, 0})) << "on the line";
    EXPECT_EQ(at(50, 72), (std::vector<int>{255, 255, 255})) << "above the line";
    EXPECT_EQ(at(70, 30), (std::vector<int>{255, 255, 255})) << "the circle's inside";
    /* the outline ten units about (70, 30): blue within a pixel of it */
    int32_t outlined = 0;
    for (int a = 0; a < 16; a++) {
        bool blue = false;
        const double x = 70 + 10 * std::cos(a * M_PI / 8), y = 30 + 10 * std::sin(a * M_PI / 8);
        for (double dx : {-0.5, 0.0, 0.5})
            for (double dy : {-0.5, 0.0, 0.5}) blue = blue || at(x + dx, y + dy) == std::vector<int>{0, 0, 255};
        outlined += blue;
    }
    EXPECT_EQ(outlined, 16);
    /* the text's two letters stand on its baseline at y = 90 (pixel row 20),
     * from x = 10, seven pixels high */
    int32_t inked = 0;
    for (int32_t v = 13; v < 20; v++)
        for (int32_t u = 20; u < 20 + 12; u++) inked += rgb[((size_t)v * 200 + u) * 3] == 0;
    EXPECT_GT(inked, 20);
}
