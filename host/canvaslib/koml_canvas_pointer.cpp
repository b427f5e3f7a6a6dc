/*
 * A person's pointer on canvases and pictures of them, through the draw
 * port's own test control: the pointer in drawing units becomes canvas
 * pixels by the port's mapping, and the picture is the port's last pass
 * drawn into pixels. Owns nothing.
 */
#include "host/canvaslib/koml_canvas_testctl.h"
#include "host/canvaslib/koml_drawport_testctl.h"

#include "host/hostcore/kpic_internal.h"
#include "host/scriptui/koml_internal.h"

#include <cmath>
#include <new>
#include <stdexcept>
#include <vector>

namespace {

/* The port of the canvas a person points at or looks at; null with a report. */
Koml_DrawPort *canvasPort(const char *function, Koml_Part *canvas, bool looking, Kerr_ErrorReport **err)
{
    // A snapshot asks less than a pointer: the canvas's frame must be displayed and the canvas not
    // hidden, while a click or move goes through omlPersonMayAct, which refuses with its own
    // report.
    if (looking) {
        if (!omlPartCheck(function, canvas, err)) return nullptr;
        if (!omlFrameOf(canvas)->displayed || koml_IsPartHidden(canvas, nullptr)) {
            KERR_RAISE_AS(function, err, 2, nullptr, "The canvas %s is not shown", canvas->name.c_str());
            return nullptr;
        }
    } else if (!omlPersonMayAct(function, canvas, err)) {
        return nullptr;
    }
    // The kind is tested before the port is looked up, so a part of another kind is refused for
    // what it is and not for lacking a drawing.
    if (canvas->kind != "canvas") {
        KERR_RAISE_AS(function, err, 2, nullptr, "%s is a %s, not a canvas", canvas->name.c_str(),
                      canvas->kind.c_str());
        return nullptr;
    }
    Koml_DrawPort *port = ktc_DrawPortOfPart(canvas);
    if (!port) KERR_RAISE_AS(function, err, 2, nullptr, "The canvas %s has no drawing", canvas->name.c_str());
    return port;
}

/* The canvas pixel of a drawing position, refused outside the canvas. */
bool pointerPixel(const char *function, Koml_DrawPort *port, double x, double y, double *px, double *py,
                  Kerr_ErrorReport **err)
{
    // Both sizes start at zero because ktc_DrawPortCanvasSize leaves them untouched for a port
    // that is gone; the range test below then refuses the point.
    int32_t width = 0, height = 0;
    ktc_DrawPortCanvasSize(port, &width, &height);
    *px = *py = NAN;
    // A position that is not finite never reaches the mapping. Its pixel stays NAN, which fails
    // each comparison below, so it takes the same refusal as a point off the canvas.
    if (std::isfinite(x) && std::isfinite(y)) ktc_DrawPortToPixel(port, x, y, px, py);
    // The range is half open: on a canvas 500 pixels wide, pixel 0 is accepted and pixel 500 is
    // refused.
    if (*px >= 0 && *px < width && *py >= 0 && *py < height) return true;
    /* the mapping is one scale and an offset: two points give its inverse */
    double ax, ay, bx, by;
    // A pixel is ax + x * (bx - ax), so solving for pixel 0 and for pixel width gives the x limits
    // of the canvas. With 100 units across 500 pixels starting at 0, ax is 0 and bx is 5, and the
    // limits come out as 0 and 500 / 5 = 100.
    ktc_DrawPortToPixel(port, 0, 0, &ax, &ay);
    ktc_DrawPortToPixel(port, 1, 1, &bx, &by);
    const double x0 = -ax / (bx - ax), x1 = (width - ax) / (bx - ax);
    const double y0 = -ay / (by - ay), y1 = (height - ay) / (by - ay);
    // An axis may run either way, so the limits are sorted for the message. Adding 0.0 turns a
    // negative zero, which -ax gives when ax is 0, into a plain 0 for %g.
    KERR_RAISE_AS(function, err, 2, nullptr,
                  "The point (%g, %g) lies outside the canvas: it shows x from %g to %g and y from %g to %g", x, y,
                  std::fmin(x0, x1) + 0.0, std::fmax(x0, x1) + 0.0, std::fmin(y0, y1) + 0.0, std::fmax(y0, y1) + 0.0);
    return false;
}

} // namespace

extern "C" void ktc_CanvasClick(Koml_Part *canvas, double x, double y, Kerr_ErrorReport **err)
{
    KERR_CLEAR(err);
    Koml_DrawPort *port = canvasPort(__func__, canvas, false, err);
    double px, py;
    // A null port has already been reported by canvasPort, and pointerPixel reports its own
    // refusal, so nothing is added here and no event is sent.
    if (!port || !pointerPixel(__func__, port, x, y, &px, &py, err)) return;
    ktc_DrawPortEventSend(port, KOML_EVENT_POINTER_MOTION, px, py);
    /* the motion's callback may have taken the canvas away */
    if (ktc_DrawPortOfPart(canvas) == port) ktc_DrawPortEventSend(port, KOML_EVENT_BUTTON_RELEASE, px, py);
}

extern "C" void ktc_CanvasMove(Koml_Part *canvas, double x, double y, Kerr_ErrorReport **err)
{
    KERR_CLEAR(err);
    Koml_DrawPort *port = canvasPort(__func__, canvas, false, err);
    double px, py;
    if (!port || !pointerPixel(__func__, port, x, y, &px, &py, err)) return;
    ktc_DrawPortEventSend(port, KOML_EVENT_POINTER_MOTION, px, py);
}

extern "C" void ktc_CanvasSnapshot(Koml_Part *canvas, const char *fileName, Kerr_ErrorReport **err)
{
    KERR_CLEAR(err);
    Koml_DrawPort *port = canvasPort(__func__, canvas, true, err);
    if (!port) return;
    // The picture and the coordinate vectors may fail to allocate. The exceptions are turned into
    // reports here so that they do not leave a function with C linkage.
    try {
        int32_t width = 0, height = 0;
        ktc_DrawPortCanvasSize(port, &width, &height);
        Kpic_Picture picture;
        kpicCreate(picture, width, height, {255, 255, 255});
        double ax, ay, bx, by;
        ktc_DrawPortToPixel(port, 0, 0, &ax, &ay);
        ktc_DrawPortToPixel(port, 1, 0, &bx, &by);
        // The port uses one scale for both axes, so the distance between two points one unit apart
        // in x serves for radii in general. The absolute value covers a view whose x runs to the
        // left.
        const double pixelsPerUnit = std::fabs(bx - ax);
        // Items are painted in the order they were drawn, so later ones cover earlier ones. Colour
        // items match no branch below, since each item carries its own colour.
        for (int32_t i = 0; i < ktc_DrawPortItemCount(port); i++) {
            const Ktc_DrawItem *item = ktc_DrawPortItem(port, i);
            // Colour parts are clamped before rounding, so that 300 becomes 255 and -3 becomes 0
            // instead of wrapping in the uint8_t.
            auto c = [](double v) { return (uint8_t)std::lround(std::fmin(255.0, std::fmax(0.0, v))); };
            const Kpic_Colour colour = {c(item->red), c(item->green), c(item->blue)};
            std::vector<double> us((size_t)item->count), vs((size_t)item->count);
            for (int32_t k = 0; k < item->count; k++)
                ktc_DrawPortToPixel(port, item->xs[k], item->ys[k], &us[k], &vs[k]);
            if (item->kind == KTC_DRAW_LINE) {
                for (int32_t k = 0; k + 1 < item->count; k++)
                    kpicLine(picture, us[k], vs[k], us[k + 1], vs[k + 1], colour);
                // A line of a single point has no segment for the loop above, so it is passed on
                // as a line from the point to itself.
                if (item->count == 1) kpicLine(picture, us[0], vs[0], us[0], vs[0], colour);
            } else if (item->kind == KTC_DRAW_POLYGON) {
                kpicPolygon(picture, us.data(), vs.data(), item->count, colour);
            } else if (item->kind == KTC_DRAW_CIRCLE && item->count == 1) {
                /* the point is the bounding square's top-left corner */
                const double r = std::fabs(item->radius) * pixelsPerUnit;
                // The centre lies one radius right of and below the corner, in pixels. A radius of
                // 2 units at 5 pixels per unit gives r = 10, so a corner at (100, 50) puts the
                // centre at (110, 60).
                kpicCircle(picture, us[0] + r, vs[0] + r, r, colour);
            } else if (item->kind == KTC_DRAW_TEXT && item->count == 1) {
                // The size is taken from points to pixels at 96 per inch, then to a whole scale
                // step per ten pixels: size 12 gives 16 pixels, 1.6 and so scale 2.
                const int32_t scale = (int32_t)std::lround(item->size * 96.0 / 72.0 / 10.0);
                kpicText(picture, item->text ? item->text : "", us[0], vs[0], scale, colour);
            }
        }
        Kerr_ErrorReport *local = nullptr;
        kpicWritePng(picture, fileName, &local);
        // The writer's report goes along as the cause, so the caller sees both which canvas failed
        // and why.
        if (local) KERR_RAISE(err, 2, local, "No picture of %s was taken", canvas->name.c_str());
    } catch (const std::bad_alloc &) {
        KERR_RAISE(err, 2, nullptr, "Out of memory taking a picture of %s", canvas->name.c_str());
    } catch (const std::length_error &) {
        // A vector asked for more elements than it can hold throws length_error instead of
        // bad_alloc; the person gets the same message for both.
        KERR_RAISE(err, 2, nullptr, "Out of memory taking a picture of %s", canvas->name.c_str());
    }
}
