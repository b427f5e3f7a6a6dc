/*
 * Headless drawing ports. A port maps its world window onto the canvas
 * part's pixels with one scale for both axes, keeps what the draw callback
 * drew in the last pass as a display list, and writes that list as SVG.
 * The window the program sets is kept apart from the view the pointer's
 * zooms and pans make of it, so that fitting shows the whole window again.
 * A port belongs to its canvas part and goes with it; a handle of a port
 * that is gone is refused, not read. A canvas is drawn each time its frame
 * is shown, as a screen exposes it.
 */
#include "host/canvaslib/koml_drawport.h"
#include "host/canvaslib/koml_drawport_testctl.h"

#include "host/scriptui/koml_internal.h"

#include <cerrno>
#include <cmath>
#include <cstdio>
#include <cstring>
#include <set>
#include <string>
#include <vector>

// The handle a draw callback passes back to the drawing calls. It lives inside its port and leads
// back to it, so it is valid just as long as the port.
struct Koml_Drawing {
    Koml_DrawPort *port;
};

namespace {
// One recorded drawing call. Coordinates and radius stay in drawing units and are mapped when the
// list is read, so the same list follows a change of the view.
struct Item {
    int32_t kind;
    std::vector<double> xs, ys;
    double rgb[3];
    // Set for colour items alone; the others keep the zero of their initialisation.
    int32_t state;
    double radius;
    std::string text, font;
    double size;
};
}

// A port with its callbacks, its mapping and the picture of the last pass. Window and view hold
// x0, y0, x1, y1, where the first corner is the canvas's left top and the second its right bottom.
// Neither has an axis without extent, because both are filled through setView, and the mapping
// divides by that extent.
struct Koml_DrawPort {
    Koml_Part *canvas;
    Koml_DrawCallback draw;
    Koml_DrawEventCallback event;
    void *clientData;
    double window[4]; /* the window the program set */
    double view[4];   /* what the canvas shows: the window, or a zoom or pan of it */
    // Taken from the canvas's geometry once, when the port is made.
    int32_t width, height;
    Koml_Drawing drawing;
    std::vector<Item> items;
    // The items as the test control hands them out, with pointers into the vectors and strings of
    // items. It must be emptied whenever items changes, or those pointers would lead to freed
    // memory.
    std::vector<Ktc_DrawItem> views;
    // The current colour on a scale of 0 to 255, copied into each item as it is added; clamping
    // waits until the colour is written out.
    double foreground[3] = {0, 0, 0};
    int32_t renders = 0;
    int32_t prints = 0;
    std::string pointerMode = "select";
};

namespace {

// The file used by a save that names none. It stays in force for later saves until
// ktc_DrawPortSaveNameSet replaces or empties it.
std::string savePathNext;
// Changed after a complete write, so a failed or cancelled save leaves the previous path standing.
std::string lastSavePath;

/* The ports made and not yet freed with their canvas. */
std::set<const Koml_DrawPort *> livePorts;

// Looks up the pointer's value without reading what it points to, which is why a handle of a freed
// port can be tested at all.
bool portLive(const Koml_DrawPort *port) { return port && livePorts.count(port) != 0; }

// The canvas's extension calls this to free the port. The port leaves the live set first, so that
// handles still held elsewhere are refused from then on.
void releasePort(void *data)
{
    auto *p = static_cast<Koml_DrawPort *>(data);
    livePorts.erase(p);
    delete p;
}

bool finite4(double a, double b, double c, double d)
{
    return std::isfinite(a) && std::isfinite(b) && std::isfinite(c) && std::isfinite(d);
}

/* Sets the view; an axis without extent gets one unit around its centre
 * (x grows to the right, y upwards unless the window says otherwise). */
void setView(Koml_DrawPort *p, double x0, double y0, double x1, double y1)
{
    // A point such as (3, 7)-(3, 7) becomes (2.5, 7.5)-(3.5, 6.5). The larger y goes first, to the
    // top of the canvas, which makes y grow upwards.
    if (x0 == x1) { x0 -= 0.5; x1 += 0.5; }
    if (y0 == y1) { y0 += 0.5; y1 -= 0.5; }
    p->view[0] = x0;
    p->view[1] = y0;
    p->view[2] = x1;
    p->view[3] = y1;
}

/* Sets the program's window and shows the whole of it. */
void setWindow(Koml_DrawPort *p, double x0, double y0, double x1, double y1)
{
    setView(p, x0, y0, x1, y1);
    // The copy is taken from the view and not from the arguments, so that the window too has the
    // widened extent and a later fit can restore it as it is.
    memcpy(p->window, p->view, sizeof p->window);
}

/* Drawing units per pixel along x and y (signed), in the view. */
void unitsPerPixel(const Koml_DrawPort *p, double &ux, double &uy)
{
    double dx = p->view[2] - p->view[0];
    double dy = p->view[3] - p->view[1];
    // The coarser of the two scales wins so that the whole view fits. A view of 100 by 50 units on
    // 500 by 500 pixels gives 0.2 and 0.1; with 0.2 the height takes 250 pixels, leaving 125 free
    // above and below.
    double s = std::fmax(std::fabs(dx) / p->width, std::fabs(dy) / p->height);
    ux = dx < 0 ? -s : s;
    uy = dy < 0 ? -s : s;
}

// The centre of the view always falls on the centre of the canvas, and the distance from it is
// scaled; the spare room on the looser axis is thereby split evenly.
void toDrawing(const Koml_DrawPort *p, double px, double py, double &x, double &y)
{
    double ux, uy;
    unitsPerPixel(p, ux, uy);
    x = (p->view[0] + p->view[2]) / 2 + (px - p->width / 2.0) * ux;
    y = (p->view[1] + p->view[3]) / 2 + (py - p->height / 2.0) * uy;
}

// The inverse of toDrawing. With the view (0, 100)-(100, 0) on 500 by 500 pixels the units per
// pixel are 0.2 and -0.2, so (25, 75) maps to 250 - 125 = 125 in x and 250 - 125 = 125 in y.
void toPixel(const Koml_DrawPort *p, double x, double y, double &px, double &py)
{
    double ux, uy;
    unitsPerPixel(p, ux, uy);
    px = p->width / 2.0 + (x - (p->view[0] + p->view[2]) / 2) / ux;
    py = p->height / 2.0 + (y - (p->view[1] + p->view[3]) / 2) / uy;
}

// Tells a null handle from one whose canvas is gone, each with its own report. The test control
// functions use portLive instead and return quietly.
bool portCheck(const char *function, Koml_DrawPort *port, Kerr_ErrorReport **err)
{
    if (!port) {
        KERR_RAISE_AS(function, err, 2, nullptr, "No draw port given");
        return false;
    }
    if (!portLive(port)) {
        KERR_RAISE_AS(function, err, 2, nullptr, "The draw port is gone with its canvas");
        return false;
    }
    return true;
}

// Draws a fresh pass: the list is emptied and the colour returns to black, so nothing carries over
// from the pass before. Pointers got from ktc_DrawPortItem end here. The port is not touched after
// the callback returns.
void render(Koml_DrawPort *p)
{
    p->items.clear();
    p->views.clear();
    p->foreground[0] = p->foreground[1] = p->foreground[2] = 0;
    ++p->renders;
    OmlCommandScope scope;
    p->draw(&p->drawing, p->clientData);
}

/* A canvas the screen exposes draws its port's picture again. */
void exposePort(void *data)
{
    auto *p = static_cast<Koml_DrawPort *>(data);
    if (portLive(p)) render(p);
}

// Appends one call to the display list. The coordinates are copied, so the caller's arrays may be
// temporary. Bad arguments are dropped without a report, and a count of zero may come with null
// arrays, as colour items do.
void add(Koml_Drawing *d, int32_t kind, const double *xs, const double *ys, int32_t n)
{
    if (!d || !d->port || n < 0 || (n > 0 && (!xs || !ys))) return;
    Item it{};
    it.kind = kind;
    it.xs.assign(xs, xs + n);
    it.ys.assign(ys, ys + n);
    memcpy(it.rgb, d->port->foreground, sizeof it.rgb);
    d->port->items.push_back(it);
    // Adding an item may move the others in memory, so the handed-out copies with their pointers
    // are dropped and rebuilt on demand.
    d->port->views.clear();
}

// Used for text content and for the font attribute alike. The attribute stands in double quotes,
// so the double quote has to be replaced as well.
std::string xmlEscape(const std::string &s)
{
    std::string out;
    for (char c : s) {
        if (c == '<') out += "&lt;";
        else if (c == '>') out += "&gt;";
        else if (c == '&') out += "&amp;";
        else if (c == '"') out += "&quot;";
        else out += c;
    }
    return out;
}

// Parts are clamped and rounded to whole numbers from 0 to 255: 254.6 gives 255 and -3 gives 0.
std::string colour(const double rgb[3])
{
    char buf[64];
    auto c = [](double v) { return (int)std::lround(std::fmin(255.0, std::fmax(0.0, v))); };
    snprintf(buf, sizeof buf, "rgb(%d,%d,%d)", c(rgb[0]), c(rgb[1]), c(rgb[2]));
    return buf;
}

// Writes the recorded items in drawing order, so later ones lie on top, mapped by the view as it
// is now. Colour items produce no element, because each shape already carries the colour in force
// when it was drawn.
std::string svgOf(const Koml_DrawPort *p)
{
    std::string s;
    char buf[256];
    snprintf(buf, sizeof buf,
             "<?xml version=\"1.0\" encoding=\"UTF-8\"?>\n"
             "<svg xmlns=\"http://www.w3.org/2000/svg\" width=\"%d\" height=\"%d\" viewBox=\"0 0 %d %d\">\n"
             "<rect x=\"0\" y=\"0\" width=\"%d\" height=\"%d\" fill=\"white\"/>\n",
             (int)p->width, (int)p->height, (int)p->width, (int)p->height, (int)p->width, (int)p->height);
    s += buf;
    for (const Item &it : p->items) {
        if (it.kind == KTC_DRAW_LINE || it.kind == KTC_DRAW_POLYGON) {
            std::string points;
            for (size_t i = 0; i < it.xs.size(); ++i) {
                double px, py;
                toPixel(p, it.xs[i], it.ys[i], px, py);
                snprintf(buf, sizeof buf, "%s%.2f,%.2f", i ? " " : "", px, py);
                points += buf;
            }
            if (it.kind == KTC_DRAW_LINE)
                s += "<polyline points=\"" + points + "\" fill=\"none\" stroke=\"" + colour(it.rgb) +
                     "\" stroke-width=\"1\"/>\n";
            else
                s += "<polygon points=\"" + points + "\" fill=\"" + colour(it.rgb) + "\" stroke=\"none\"/>\n";
        } else if (it.kind == KTC_DRAW_CIRCLE) {
            double px, py, ux, uy;
            toPixel(p, it.xs[0], it.ys[0], px, py);
            unitsPerPixel(p, ux, uy);
            // The units per pixel are signed, so the absolute value keeps the radius positive when
            // x runs to the left.
            double r = std::fabs(it.radius / ux);
            // The recorded point is the top-left corner of the circle's bounding square, hence the
            // centre one radius further right and down, as in the canvas snapshot.
            snprintf(buf, sizeof buf, "<circle cx=\"%.2f\" cy=\"%.2f\" r=\"%.2f\" fill=\"none\" stroke=\"%s\"/>\n",
                     px + r, py + r, r, colour(it.rgb).c_str());
            s += buf;
        } else if (it.kind == KTC_DRAW_TEXT) {
            double px, py;
            toPixel(p, it.xs[0], it.ys[0], px, py);
            // Sizes are in points and SVG wants pixels here: at 96 pixels per inch, size 12 is
            // written as 16.0.
            snprintf(buf, sizeof buf, "<text x=\"%.2f\" y=\"%.2f\" font-size=\"%.1f\" ", px, py, it.size * 96.0 / 72.0);
            s += buf;
            s += "font-family=\"" + xmlEscape(it.font) + "\" fill=\"" + colour(it.rgb) + "\">" + xmlEscape(it.text) +
                 "</text>\n";
        }
    }
    s += "</svg>\n";
    return s;
}

} // namespace

// Returns null without a report when the canvas, the draw callback or the window will not do; the
// event callback may be null. Nothing is drawn yet: the first pass comes when the frame is shown
// or the program renders. The canvas owns the port, so the caller must not free it.
extern "C" Koml_DrawPort *koml_DrawPortCreate(Koml_Part *canvas, Koml_DrawCallback draw,
                                              Koml_DrawEventCallback event, void *clientData, double x0, double y0,
                                              double x1, double y1)
{
    if (!omlPartLive(canvas) || canvas->doomed || canvas->kind != "canvas" || !draw || !finite4(x0, y0, x1, y1))
        return nullptr;
    auto *p = new Koml_DrawPort();
    p->canvas = canvas;
    p->draw = draw;
    p->event = event;
    p->clientData = clientData;
    // A canvas without a positive size gets 500 pixels, which also keeps the divisions by width
    // and height in the mapping from meeting zero.
    p->width = canvas->geometry[2] > 0 ? canvas->geometry[2] : 500;
    p->height = canvas->geometry[3] > 0 ? canvas->geometry[3] : 500;
    p->drawing.port = p;
    setWindow(p, x0, y0, x1, y1);
    livePorts.insert(p);
    OmlExtension &ext = omlExtension(canvas, "drawport");
    // A canvas has one port, so making another frees the earlier one. The new port is allocated
    // before that, so the two cannot share an address and the old handle is not taken for the new
    // one.
    if (ext.release) ext.release(ext.data);
    ext.data = p;
    ext.release = releasePort;
    ext.shown = exposePort;
    return p;
}

// Replaces the window and drops any zoom or pan. It does not draw: the items of the last pass
// remain and are mapped by the new window until the next render. A window that is not finite
// leaves the old one in place.
extern "C" void koml_DrawPortWindowSet(Koml_DrawPort *port, double x0, double y0, double x1, double y1,
                                       Kerr_ErrorReport **err)
{
    KERR_CLEAR(err);
    if (!portCheck(__func__, port, err)) return;
    if (!finite4(x0, y0, x1, y1)) {
        KERR_RAISE(err, 2, nullptr, "The window (%g, %g)-(%g, %g) is not finite", x0, y0, x1, y1);
        return;
    }
    setWindow(port, x0, y0, x1, y1);
}

extern "C" void koml_DrawPortRender(Koml_DrawPort *port, Kerr_ErrorReport **err)
{
    KERR_CLEAR(err);
    if (!portCheck(__func__, port, err)) return;
    render(port);
}

extern "C" void koml_DrawPortFitToFrame(Koml_DrawPort *port, Kerr_ErrorReport **err)
{
    KERR_CLEAR(err);
    if (!portCheck(__func__, port, err)) return;
    // Pointer zooms and pans change the view alone, so the window still holds what the program
    // asked for.
    memcpy(port->view, port->window, sizeof port->view);
    render(port);
}

// The mode decides what ktc_DrawPortEventSend does with a button release. An unknown or null name
// is reported and the mode in force stays.
extern "C" void koml_DrawPortPointerModeSetByName(Koml_DrawPort *port, const char *name, Kerr_ErrorReport **err)
{
    KERR_CLEAR(err);
    if (!portCheck(__func__, port, err)) return;
    static const char *modes[] = {"select", "zoomin", "zoomout", "pan", "none"};
    for (const char *m : modes)
        if (name && strcmp(name, m) == 0) {
            port->pointerMode = m;
            return;
        }
    KERR_RAISE(err, 2, nullptr, "Unknown pointer mode %s", name ? name : "(null)");
}

// Saves the last pass as SVG without drawing it anew, so a port not yet rendered gives an empty
// white picture. Format 0 is the one accepted.
extern "C" void koml_DrawPortSaveAs(Koml_DrawPort *port, const char *fileName, int32_t format, Kerr_ErrorReport **err)
{
    KERR_CLEAR(err);
    if (!portCheck(__func__, port, err)) return;
    if (format != 0) {
        KERR_RAISE(err, 2, nullptr, "Drawing format %d is not offered", (int)format);
        return;
    }
    try {
        std::string path;
        // The name given comes first, then the one preset by the test control, and the person is
        // asked when both are empty.
        if (fileName && *fileName)
            path = fileName;
        else if (!savePathNext.empty())
            path = savePathNext;
        else {
            /* no name: the person is asked where the drawing goes, as a
             * save of a picture asks; a Cancel saves nothing */
            Kerr_ErrorReport *local = nullptr;
            bool cancelled = false;
            if (!omlAskFile("Save Drawing", path, cancelled, &local)) {
                KERR_RAISE(err, 2, local, "The drawing is not saved");
                return;
            }
            // A cancel is no failure: it returns without raising a report and without writing.
            if (cancelled) return;
            if (path.empty()) {
                KERR_RAISE(err, 2, nullptr, "The drawing is not saved: no file was named");
                return;
            }
        }
        FILE *f = fopen(path.c_str(), "w");
        if (!f) {
            KERR_RAISE(err, 2, nullptr, "Cannot write the drawing to %s: %s", path.c_str(), strerror(errno));
            return;
        }
        std::string svg = svgOf(port);
        bool ok = fwrite(svg.data(), 1, svg.size(), f) == svg.size();
        // Buffered data may fail to reach the file as late as fclose, so its result counts too. It
        // stands first in the condition so that the file is closed even after a short write.
        ok = fclose(f) == 0 && ok;
        if (!ok) {
            KERR_RAISE(err, 2, nullptr, "Cannot write the drawing to %s", path.c_str());
            return;
        }
        lastSavePath = path;
    } OML_NO_ROOM(__func__, err)
}

// Headless printing just counts the requests, which ktc_DrawPortPrintCount reads.
extern "C" void koml_DrawPortPrint(Koml_DrawPort *port, Kerr_ErrorReport **err)
{
    KERR_CLEAR(err);
    if (!portCheck(__func__, port, err)) return;
    ++port->prints;
}

// Sets the colour for the items that follow and records the change as an item of its own. The
// foreground must be set before add, which copies it into the new item.
extern "C" void koml_DrawingSetForeground(Koml_Drawing *drawing, Koml_Color *color)
{
    if (!drawing || !drawing->port || !color) return;
    Koml_DrawPort *p = drawing->port;
    p->foreground[0] = color->red;
    p->foreground[1] = color->green;
    p->foreground[2] = color->blue;
    add(drawing, KTC_DRAW_COLOR, nullptr, nullptr, 0);
    // With the drawing checked above and a count of zero, add cannot have refused, so the last
    // item is the colour item.
    p->items.back().state = color->state;
}

extern "C" void koml_DrawingLine(Koml_Drawing *drawing, const double *xs, const double *ys, int32_t n)
{
    add(drawing, KTC_DRAW_LINE, xs, ys, n);
}

extern "C" void koml_DrawingPolygon(Koml_Drawing *drawing, const double *xs, const double *ys, int32_t n)
{
    add(drawing, KTC_DRAW_POLYGON, xs, ys, n);
}

// The point is the top-left corner of the bounding square and not the centre; the radius is in
// drawing units.
extern "C" void koml_DrawingCircle(Koml_Drawing *drawing, double x0, double y0, double r)
{
    add(drawing, KTC_DRAW_CIRCLE, &x0, &y0, 1);
    // Given a port, add accepts a single point held in local variables, so the last item is this
    // circle.
    if (drawing && drawing->port) drawing->port->items.back().radius = r;
}

extern "C" void koml_DrawingText(Koml_Drawing *drawing, const char *text, double x, double y, const char *font,
                                 double size, int32_t flag, double angle)
{
    // Tested before add, so that a null text leaves no half-filled item in the list.
    if (!text) return;
    add(drawing, KTC_DRAW_TEXT, &x, &y, 1);
    if (!drawing || !drawing->port) return;
    Item &it = drawing->port->items.back();
    it.text = text;
    it.font = font ? font : "";
    it.size = size;
}

// Each pair is read in full before its result is stored, so the output arrays may be the input
// arrays.
extern "C" void koml_DrawingConvertToDrawing(Koml_Drawing *drawing, const double *px, const double *py, double *dx,
                                             double *dy, int32_t n)
{
    if (!drawing || !drawing->port || !px || !py || !dx || !dy) return;
    for (int32_t i = 0; i < n; ++i) {
        double x, y;
        toDrawing(drawing->port, px[i], py[i], x, y);
        dx[i] = x;
        dy[i] = y;
    }
}

// The same 96 per inch that the SVG and the snapshot use to turn text sizes into pixels.
extern "C" void koml_DrawingGetDPI(Koml_Drawing *drawing, double *dpiX, double *dpiY)
{
    if (dpiX) *dpiX = 96.0;
    if (dpiY) *dpiY = 96.0;
}

// Gives -1 when y grows upwards, as in the view (0, 100)-(100, 0), and 1 when it grows downwards
// or there is no port.
extern "C" int32_t koml_DrawingGetYSign(Koml_Drawing *drawing)
{
    if (!drawing || !drawing->port) return 1;
    return drawing->port->view[3] < drawing->port->view[1] ? -1 : 1;
}

/* ---- test control ---- */

extern "C" int32_t ktc_DrawPortItemCount(Koml_DrawPort *port) { return portLive(port) ? (int32_t)port->items.size() : 0; }

// Hands out a pointer into the port's own copies, built at the first request after a change. It
// holds until an item is added, a new pass starts or the port is freed; an index out of range
// gives null.
extern "C" const Ktc_DrawItem *ktc_DrawPortItem(Koml_DrawPort *port, int32_t index)
{
    if (!portLive(port) || index < 0 || index >= (int32_t)port->items.size()) return nullptr;
    if (port->views.size() != port->items.size()) {
        port->views.clear();
        for (const Item &it : port->items) {
            Ktc_DrawItem v{};
            v.kind = it.kind;
            v.count = (int32_t)it.xs.size();
            v.xs = it.xs.data();
            v.ys = it.ys.data();
            v.red = it.rgb[0];
            v.green = it.rgb[1];
            v.blue = it.rgb[2];
            v.colorState = it.state;
            v.radius = it.radius;
            v.text = it.text.c_str();
            v.font = it.font.c_str();
            v.size = it.size;
            port->views.push_back(v);
        }
    }
    return &port->views[(size_t)index];
}

extern "C" int32_t ktc_DrawPortRenderCount(Koml_DrawPort *port) { return portLive(port) ? port->renders : 0; }

// Searches the extensions directly, so asking about a canvas without a port adds no entry to it.
extern "C" Koml_DrawPort *ktc_DrawPortOfPart(Koml_Part *canvas)
{
    if (!omlPartLive(canvas)) return nullptr;
    auto it = canvas->extensions.find("drawport");
    return it == canvas->extensions.end() ? nullptr : static_cast<Koml_DrawPort *>(it->second.data);
}

// Delivers one event in canvas pixels. A port without an event callback ignores it altogether,
// zooms and pans included, since that test comes before the pointer mode.
extern "C" void ktc_DrawPortEventSend(Koml_DrawPort *port, int32_t type, double x, double y)
{
    if (!portLive(port) || !port->event) return;
    /* while a modal frame of another is up the canvas takes no pointer */
    if (omlPartLive(port->canvas) && omlModalWaits(__func__, omlFrameOf(port->canvas), nullptr)) return;
    /* outside the select mode a button release belongs to the port: zoom in
     * (half the window) or out (twice) about the pointer, pan (the pointer
     * becomes the centre), or nothing; the client sees only the motion */
    if (type == KOML_EVENT_BUTTON_RELEASE && port->pointerMode != "select") {
        if (port->pointerMode == "none") return;
        double cx, cy;
        toDrawing(port, x, y, cx, cy);
        const double f = port->pointerMode == "zoomin" ? 0.5 : port->pointerMode == "zoomout" ? 2.0 : 1.0;
        // Half the extent, scaled and still signed, so the axes keep their direction. Zooming in
        // at 30 on an x view of 0 to 100 gives hx = 25 and a new view of 5 to 55.
        const double hx = (port->view[2] - port->view[0]) / 2 * f, hy = (port->view[3] - port->view[1]) / 2 * f;
        // The view alone is changed, so koml_DrawPortFitToFrame can still return to the program's
        // window.
        setView(port, cx - hx, cy - hy, cx + hx, cy + hy);
        render(port);
        return;
    }
    Koml_DrawPortEvent e{type, x, y};
    omlEnter();
    // The callback may free the port, for instance by taking its canvas away, so the port must not
    // be read after this call.
    port->event(port, &e, &port->drawing, port->clientData);
    omlLeave();
}

// For a port that is gone the outputs stay as they were, so callers set them beforehand where that
// matters.
extern "C" void ktc_DrawPortToPixel(Koml_DrawPort *port, double x, double y, double *px, double *py)
{
    if (!portLive(port) || !px || !py) return;
    toPixel(port, x, y, *px, *py);
}

extern "C" void ktc_DrawPortCanvasSize(Koml_DrawPort *port, int32_t *width, int32_t *height)
{
    if (!portLive(port)) return;
    if (width) *width = port->width;
    if (height) *height = port->height;
}

// Null or an empty path clears the preset, after which a save without a name asks the person
// again.
extern "C" void ktc_DrawPortSaveNameSet(const char *path) { savePathNext = path ? path : ""; }
extern "C" const char *ktc_DrawPortLastSavePath(void) { return lastSavePath.c_str(); }
extern "C" int32_t ktc_DrawPortPrintCount(Koml_DrawPort *port) { return portLive(port) ? port->prints : 0; }
// The pointer leads into the port's own string, so it holds until the mode changes or the port is
// freed.
extern "C" const char *ktc_DrawPortPointerMode(Koml_DrawPort *port)
{
    return portLive(port) ? port->pointerMode.c_str() : nullptr;
}
// Gives the view, what the canvas shows now; after a zoom or pan this differs from the window the
// program set.
extern "C" void ktc_DrawPortWindow(Koml_DrawPort *port, double window[4])
{
    if (portLive(port) && window) memcpy(window, port->view, sizeof port->view);
}
