/*
 * The block graphic status window: creation and destruction, the draw and
 * pointer callbacks of its canvas, and the commands of bt_graphic.oml.
 *
 * Everything drawn is read from the Warpinfo at each pass. Map space is the
 * block's ground coordinates (footprint corners and reference points in the
 * block's map units, y up); image space is the file pixels of the current
 * image (y down). Marker sizes are 0.15 inch on the canvas whatever the
 * zoom, converted to drawing units through the canvas's dots per inch.
 */
#include "blockkit/core/graphic.h"
#include "blockkit/core/memory_guard.h"

#include "blockkit/core/accessors.h"
#include "blockkit/core/framestack.h"

#include "host/hostcore/kerr.h"
#include "host/hostcore/kmsc.h"
#include "host/hostcore/kpmg.h"
#include "host/hostcore/kstr.h"
#include "host/scriptui/keci.h"
#include "host/scriptui/koml_items.h"
#include "host/scriptui/koml_text.h"

#include <cstdarg>
#include <cstdint>
#include <cstdio>
#include <cstdlib>
#include <cmath>
#include <cstring>
#include <vector>

namespace {

/* The windows made and not yet destroyed: a record that is not among them
 * is not ended again. */
std::vector<GraphicStatus *> liveWindows;

// The test compares addresses only and never reads through `s`, so it can be asked about a record
// that has already been freed. kbgs_DestroyGraphic relies on this to ignore a second call for the
// same window.
bool windowLive(GraphicStatus *s)
{
    for (GraphicStatus *w : liveWindows)
        if (w == s) return true;
    return false;
}

/* The first reference point with `id`, or null. */
GroundPoint *GraphicPointById(Warpinfo *w, int32_t id)
{
    for (int32_t i = 0; i < w->GroundPointCount; ++i) {
        GroundPoint *p = kbgm_GroundPointGet(w, i);
        if (p && p->id == id) return p;
    }
    return nullptr;
}

/* Removes the frames and frees the script; the draw port goes with its
 * canvas. */
void GraphicClose(GraphicStatus *s)
{
    // Closing can start from the script's destroy command or from kbgs_DestroyGraphic. The record
    // outlives the first, so Closed makes a later close return before it touches the freed script.
    if (s->Closed) return;
    // Failures to remove a frame are dropped so that the rest of the teardown still runs. The
    // report is deleted after each call, which gives the next call an empty one. The script is
    // freed only after both frames are removed, because the frames were found inside it.
    Kerr_ErrorReport *local = nullptr;
    koml_FrameRemove(s->PointFrame, &local);
    kerr_DeleteErrorReportEx(&local);
    koml_FrameRemove(s->Frame, &local);
    kerr_DeleteErrorReportEx(&local);
    koml_ParseResultFree(s->Script);
    s->Script = nullptr;
    // These all point into the script just freed, or to the draw port that went with its canvas,
    // so none may keep its old value.
    s->Frame = s->Canvas = s->ImageNamePopup = s->PointFrame = s->PointText = nullptr;
    s->DrawPort = nullptr;
    s->Closed = 1;
}

/* Map extent: over the reference points with X and Y defined and the four
 * corners of every image with valid corners. False when there is none. */
bool GraphicExtentsGet(Warpinfo *w, double &minX, double &minY, double &maxX, double &maxY)
{
    bool any = false;
    auto take = [&](double x, double y) {
        // The first position sets all four limits, because callers pass them in without a value.
        // Later ones only widen the box: (10, 5) and then (4, 8) give minX 4, minY 5, maxX 10,
        // maxY 8.
        if (!any) {
            minX = maxX = x;
            minY = maxY = y;
            any = true;
            return;
        }
        if (x < minX) minX = x;
        if (x > maxX) maxX = x;
        if (y < minY) minY = y;
        if (y > maxY) maxY = y;
    };
    for (int32_t i = 0; i < w->GroundPointCount; ++i) {
        GroundPoint *p = kbgm_GroundPointGet(w, i);
        // Neither PointUsed nor, for images below, ImageActive is asked here, so the extent also
        // covers points and footprints that the drawing pass leaves out.
        if (p && p->Xdefined == TRUE && p->Ydefined == TRUE) take(p->GroundX, p->GroundY);
    }
    for (int32_t i = 0; i < w->ImageCount; ++i) {
        Image_data *im = kbgm_ImageGet(w, i);
        if (!im || im->ValidCorners != TRUE) continue;
        for (int k = 0; k < 4; ++k) take(im->ImageCorners[2 * k], im->ImageCorners[2 * k + 1]);
    }
    // With nothing to measure the limits still get a value, since setmapspacemode passes them on
    // without looking at the result.
    if (!any) minX = minY = maxX = maxY = 0.0;
    return any;
}

/* False, with a report naming the first, when a reference point or an image
 * corner that takes part in the map extent is not finite: the block cannot
 * be drawn. */
bool GraphicExtentsFinite(Warpinfo *w, Kerr_ErrorReport **err)
{
    static const char *const name = "kbgs_CreateGraphic";
    // The filters here match those of GraphicExtentsGet and must change together with them. A NaN
    // that came first there would stay as a limit, because each later comparison with it is false.
    for (int32_t i = 0; i < w->GroundPointCount; ++i) {
        GroundPoint *p = kbgm_GroundPointGet(w, i);
        if (p && p->Xdefined == TRUE && p->Ydefined == TRUE && (!std::isfinite(p->GroundX) || !std::isfinite(p->GroundY))) {
            KERR_RAISE_AS(name, err, 1, nullptr, "Cannot draw the block: reference point %d is at (%g, %g)", (int)p->id,
                          p->GroundX, p->GroundY);
            return false;
        }
    }
    for (int32_t i = 0; i < w->ImageCount; ++i) {
        Image_data *im = kbgm_ImageGet(w, i);
        if (!im || im->ValidCorners != TRUE) continue;
        // ImageCorners holds four x, y pairs, so eight values are tested one by one.
        for (int k = 0; k < 8; ++k) {
            double v = im->ImageCorners[k];
            if (!std::isfinite(v)) {
                KERR_RAISE_AS(name, err, 1, nullptr, "Cannot draw the block: a footprint corner of image %d is %g",
                              (int)im->id, v);
                return false;
            }
        }
    }
    return true;
}

/* Drawing units per canvas pixel along x and y (signed). */
void unitsPerPixel(Koml_Drawing *drawing, double &upx, double &upy)
{
    // Two canvas points one pixel apart on each axis are converted in place, and their difference
    // cancels the offset of the view. If (0, 0) maps to (100, 500) and (1, 1) to (100.5, 499.5),
    // upx is 0.5 and upy is -0.5.
    double xs[2] = {0.0, 1.0}, ys[2] = {0.0, 1.0};
    koml_DrawingConvertToDrawing(drawing, xs, ys, xs, ys, 2);
    upx = xs[1] - xs[0];
    upy = ys[1] - ys[0];
}

/* Position and residual of a point in the window's space; false when the
 * point cannot be located there. In image space a current image past the
 * block locates nothing. */
bool GraphicPointLocate(GraphicStatus *s, GroundPoint *p, double &x, double &y, double &rx, double &ry)
{
    // A point that is switched off is located in neither space, so it is neither drawn nor picked.
    // On a false return the four outputs keep what they held, and callers must not read them.
    if (!p || p->PointUsed != TRUE) return false;
    if (s->Mode == 0) {
        if (p->Xdefined != TRUE || p->Ydefined != TRUE) return false;
        x = p->GroundX;
        y = p->GroundY;
        rx = p->ResidualX;
        ry = p->ResidualY;
        return true;
    }
    Image_data *image = s->CurrentImage >= 0 && s->CurrentImage < s->Warpinfo->ImageCount
                            ? kbgm_ImageGet(s->Warpinfo, s->CurrentImage)
                            : nullptr;
    if (!image) return false;
    // Measurements refer to their image by id, not by its position in the block, hence the
    // comparison with image->id. The first measurement of this image with both coordinates defined
    // wins; further ones are not looked at.
    for (int32_t k = 0; k < p->ImagePointCount; ++k) {
        ImagePoint *m = kbgm_ImagePointGet(p, k);
        if (!m || m->ImageIDNumber != image->id || m->Xdefined != TRUE || m->Ydefined != TRUE) continue;
        x = m->ImageX;
        y = m->ImageY;
        rx = m->ResidualX;
        ry = m->ResidualY;
        return true;
    }
    return false;
}

/* The first point in list order that can be located within four pixels of
 * (x, y), or null. */
GroundPoint *GraphicPointPick(GraphicStatus *s, Koml_Drawing *drawing, double x, double y, double &px, double &py,
                              double &rx, double &ry)
{
    double upx, upy;
    unitsPerPixel(drawing, upx, upy);
    // The radius follows the zoom: at 0.5 units per pixel it is 2 units, so a point 1.5 across and
    // 1 up is hit, since 3.25 is not above 4. Squaring also makes the sign of upx irrelevant.
    double radius = 4.0 * upx;
    for (int32_t i = 0; i < s->Warpinfo->GroundPointCount; ++i) {
        GroundPoint *p = kbgm_GroundPointGet(s->Warpinfo, i);
        // The outputs are overwritten by each point that can be located, hit or not, so they
        // belong to the result only when a point is returned. The Show flags play no part in the
        // search.
        if (!GraphicPointLocate(s, p, px, py, rx, ry)) continue;
        double dx = px - x, dy = py - y;
        if (dx * dx + dy * dy <= radius * radius) return p;
    }
    return nullptr;
}

/* A colour of one drawing pass: first use with state 0, then state 1. */
struct PassColor {
    // `used` has to last for the whole drawing pass, which is why useColor takes the record by
    // reference. A copy would hand out state 0 again at each use.
    Koml_Color color;
    bool used;
};

void useColor(Koml_Drawing *drawing, PassColor &c)
{
    c.color.state = c.used ? 1 : 0;
    c.used = true;
    koml_DrawingSetForeground(drawing, &c.color);
}

PassColor preferenceColor(const char *name, double r, double g, double b)
{
    // The array starts with the defaults and is passed as the output of the lookup, whose report
    // is dropped: a preference that cannot be read does not stop the drawing. The colour is
    // returned unused, so each pass starts it at state 0.
    double rgb[3] = {r, g, b};
    Kerr_ErrorReport *local = nullptr;
    kpmg_GetColorPreference("rectora", name, r, g, b, rgb, &local);
    kerr_DeleteErrorReportEx(&local);
    return PassColor{{0, rgb[0], rgb[1], rgb[2]}, false};
}

void drawFootprints(GraphicStatus *s, Koml_Drawing *drawing, PassColor &black)
{
    PassColor footprint = preferenceColor("graphic_status_footprint_color", 128, 128, 128);
    Warpinfo *w = s->Warpinfo;
    for (int32_t i = 0; i < w->ImageCount; ++i) {
        Image_data *im = kbgm_ImageGet(w, i);
        // Only images that are both active and have valid corners are drawn, a narrower choice
        // than the one made for the map extent.
        if (!im || im->ValidCorners != TRUE || im->ImageActive != TRUE) continue;
        double xs[5], ys[5], cx = 0.0, cy = 0.0;
        for (int k = 0; k < 4; ++k) {
            xs[k] = im->ImageCorners[2 * k];
            ys[k] = im->ImageCorners[2 * k + 1];
            // The mean of the four corners places the image name. Corners (0,0), (8,0), (8,4),
            // (0,4) give (4, 2). The fifth vertex set below repeats the first to close the
            // outline.
            cx += xs[k] / 4.0;
            cy += ys[k] / 4.0;
        }
        xs[4] = xs[0];
        ys[4] = ys[0];
        if (s->ShowFootprints) {
            // The filled polygon goes first and the black outline after it, since the fill would
            // otherwise cover the line. Images are drawn in block order, so a later footprint lies
            // over an earlier one and its name.
            useColor(drawing, footprint);
            koml_DrawingPolygon(drawing, xs, ys, 5);
            useColor(drawing, black);
            koml_DrawingLine(drawing, xs, ys, 5);
        }
        if (s->ShowImageNames) {
            char name[256] = "";
            kstr_GetNamePart(im->ImageName.string, name, (int32_t)sizeof name);
            useColor(drawing, black);
            koml_DrawingText(drawing, name, cx, cy, "courier", 10, 1, 0.0);
        }
    }
}

void drawPoints(GraphicStatus *s, Koml_Drawing *drawing, PassColor &black)
{
    PassColor point = preferenceColor("graphic_status_point_color", 255, 0, 0);
    PassColor residual = preferenceColor("graphic_status_residual_color", 255, 0, 0);
    // 96 dots per inch stands if koml_DrawingGetDPI leaves the values alone.
    double upx, upy, dpiX = 96.0, dpiY = 96.0;
    unitsPerPixel(drawing, upx, upy);
    koml_DrawingGetDPI(drawing, &dpiX, &dpiY);
    // Inches become canvas pixels and then drawing units. At 96 dots per inch a marker is 14.4
    // pixels wide, which is 7.2 units at 0.5 units per pixel. The height carries the sign of upy
    // and can be negative.
    double w = dpiX * upx * 0.15;
    double h = dpiY * upy * 0.15;
    double sign = koml_DrawingGetYSign(drawing);
    for (int32_t i = 0; i < s->Warpinfo->GroundPointCount; ++i) {
        GroundPoint *p = kbgm_GroundPointGet(s->Warpinfo, i);
        double x, y, rx, ry;
        if (!GraphicPointLocate(s, p, x, y, rx, ry)) continue;
        char label[320];
        // The description is optional: point 12 is labelled "12 (gcp)" with one and "12" without.
        // snprintf cuts a long description to the size of the buffer.
        if (p->Description.count > 0 && p->Description.string && p->Description.string[0])
            snprintf(label, sizeof label, "%d (%s)", (int)p->id, p->Description.string);
        else
            snprintf(label, sizeof label, "%d", (int)p->id);
        // `drawn` ties the label and the residual line to the marker: a point whose kind is hidden
        // or unknown gets none of the three.
        bool drawn = false;
        if (p->PointUsage == GCP_CONTROL && s->ShowControlPoints) {
            // Four vertices make a closed triangle, the last repeating the first, and the square
            // for tie points below closes the same way with five.
            double xs[4] = {x, x + w / 2, x - w / 2, x};
            double ys[4] = {y - sign * h / 2, y + sign * h / 2, y + sign * h / 2, y - sign * h / 2};
            useColor(drawing, point);
            koml_DrawingLine(drawing, xs, ys, 4);
            drawn = true;
        } else if (p->PointUsage == GCP_CHECK && s->ShowCheckPoints) {
            useColor(drawing, point);
            // Five ninths of the marker width is 8 pixels at 96 dots per inch. The same length
            // serves as the radius and as the shift of the x position.
            koml_DrawingCircle(drawing, x - w * 5 / 9, y - h * 5 / 9, w * 5 / 9);
            drawn = true;
        } else if (p->PointUsage == GCP_TIE && s->ShowTiePoints) {
            double xs[5] = {x - w / 2, x + w / 2, x + w / 2, x - w / 2, x - w / 2};
            double ys[5] = {y - h / 2, y - h / 2, y + h / 2, y + h / 2, y - h / 2};
            useColor(drawing, point);
            koml_DrawingLine(drawing, xs, ys, 5);
            drawn = true;
        }
        if (!drawn) continue;
        if (s->ShowPointIds) {
            useColor(drawing, black);
            // The offset is twenty canvas pixels turned into drawing units, so the label keeps its
            // distance from the point at any zoom.
            koml_DrawingText(drawing, label, x, y + 20 * upy, "courier", 10, 1, 0.0);
        }
        if (s->ShowResiduals) {
            // One residual unit is drawn as one canvas pixel times ResidualScale, independent of
            // zoom. A residual of 3 at scale 2 gives a line that runs 6 pixels along x.
            double xs[2] = {x, x + rx * upx * s->ResidualScale};
            double ys[2] = {y, y + ry * upy * s->ResidualScale};
            useColor(drawing, residual);
            koml_DrawingLine(drawing, xs, ys, 2);
        }
    }
}

void GraphicDrawCallback(Koml_Drawing *drawing, void *clientData)
try {
    auto *s = static_cast<GraphicStatus *>(clientData);
    // One black record is shared by footprints and points, so its first-use state is spent once
    // for the whole pass. Footprints go first and the markers lie over them; in image space, Mode
    // 1, footprints are skipped, as their corners are map coordinates.
    PassColor black{{0, 0.0, 0.0, 0.0}, false};
    if (s->Mode != 1) drawFootprints(s, drawing, black);
    drawPoints(s, drawing, black);
} MEMORY_FAILURE_SHOW("Out of memory")

void GraphicEventCallback(Koml_DrawPort *port, Koml_DrawPortEvent *event, Koml_Drawing *drawing, void *clientData)
try {
    auto *s = static_cast<GraphicStatus *>(clientData);
    // Other event types return here, before the remembered pick is touched.
    if (!event || (event->type != KOML_EVENT_BUTTON_RELEASE && event->type != KOML_EVENT_POINTER_MOTION)) return;
    double ex = event->x, ey = event->y, x = 0.0, y = 0.0;
    koml_DrawingConvertToDrawing(drawing, &ex, &ey, &x, &y, 1);
    double px, py, rx, ry;
    GroundPoint *picked = GraphicPointPick(s, drawing, x, y, px, py, rx, ry);
    Kerr_ErrorReport *local = nullptr;
    // The pick is stored as an id rather than a pointer, so displaypointdata looks the point up
    // afresh and finds nothing if it has left the block. The separate flag is needed because "no
    // pick" also stores 0, which could be a real id. Both are set before the point frame is shown.
    s->PickedPointSet = picked ? 1 : 0;
    s->PickedPointId = picked ? picked->id : 0;
    if (event->type == KOML_EVENT_BUTTON_RELEASE) {
        if (picked) koml_FrameDisplay(s->PointFrame, &local);
    } else {
        char text[256] = "";
        // When the pointer is over no point the text stays empty, and sending it replaces the
        // message of the last point passed. px to ry are read only when a point was picked.
        if (picked)
            snprintf(text, sizeof text, "Point ID: %d, Location: (%g, %g), Residual: (%g, %g)", (int)picked->id, px,
                     py, rx, ry);
        koml_FrameMessageDisplay(s->Frame, text, &local);
    }
    kerr_DeleteErrorReportEx(&local);
} MEMORY_FAILURE_SHOW("Out of memory")

/* ---- commands ---- */

GraphicStatus *statusOf(void *clientData) { return static_cast<GraphicStatus *>(clientData); }

/* A command's argument read as an integer: integer or floating text
 * ("17", "1e5", "17.0"), its fraction dropped; 0 for text that is no
 * number. False when the value lies beyond what an int32 holds. */
bool integerArgument(const char *text, int32_t &out)
{
    // strtod leaves `end` at the start when it finds no number, which turns "abc" into 0, while
    // "12abc" gives 12 because trailing text is not examined.
    char *end = nullptr;
    double v = text ? strtod(text, &end) : 0.0;
    if (!text || end == text || std::isnan(v)) v = 0.0;
    v = std::trunc(v);
    // The range is tested before the cast, since converting a double that an int32 cannot hold is
    // undefined in C++. The fraction is already gone, so 2147483647.9 still fits. On false `out`
    // is not written, and callers rely on that or set their own value.
    if (!(v >= INT32_MIN && v <= INT32_MAX)) return false;
    out = (int32_t)v;
    return true;
}

/* A flag command: with an argument, 1 for a non-zero integer, else 0;
 * without one, 1 becomes 0 and anything else 1. */
void setFlag(int32_t &flag, int32_t argc, char **argv)
{
    // The toggled value only survives without an argument. "0" and "0.5" both read as 0 and clear
    // the flag, "2" sets it, and "3000000000" does not fit an int32 and also counts as set.
    int32_t value = flag == 1 ? 0 : 1;                           /* without an argument: toggled */
    if (argc > 0 && !integerArgument(argv[0], value)) value = 1; /* beyond an int32: non-zero */
    flag = value != 0 ? 1 : 0;
}

// Each use defines one command whose `field` is a flag member of GraphicStatus. The command only
// stores the flag; it asks for no redraw itself, which is the work of the update command.
#define FLAG_COMMAND(name, field)                                                                   \
    Kstr_StringList *name(void *caller, void *data, int32_t argc, char **argv, Kerr_ErrorReport **err) \
    {                                                                                               \
        KERR_CLEAR(err);                                                                            \
        setFlag(statusOf(data)->field, argc, argv);                                                 \
        return nullptr;                                                                             \
    }

FLAG_COMMAND(setimageextentdisplay, ShowFootprints)
FLAG_COMMAND(setimageiddisplay, ShowImageNames)
FLAG_COMMAND(setcontrolpointdisplay, ShowControlPoints)
FLAG_COMMAND(settiepointdisplay, ShowTiePoints)
FLAG_COMMAND(setcheckpointdisplay, ShowCheckPoints)
FLAG_COMMAND(setpointiddisplay, ShowPointIds)
FLAG_COMMAND(setresidualdisplay, ShowResiduals)

Kstr_StringList *update(void *caller, void *data, int32_t argc, char **argv, Kerr_ErrorReport **err)
{
    try {
    koml_DrawPortRender(statusOf(data)->DrawPort, err);
    return nullptr;
    } MEMORY_FAILURE_CATCH(err, "Out of memory")
    return nullptr;
}

Kstr_StringList *setresidualscale(void *caller, void *data, int32_t argc, char **argv, Kerr_ErrorReport **err)
{
    try {
    KERR_CLEAR(err);
    GraphicStatus *s = statusOf(data);
    // The argument is a percentage: "250" gives 2.5. Anything under 100 is raised to 1.0, so "50",
    // or text that atof reads as 0, draws residuals at their plain size.
    s->ResidualScale = argc > 0 ? atof(argv[0]) * 0.01 : 1.0;
    if (s->ResidualScale < 1.0) s->ResidualScale = 1.0;
    return nullptr;
    } MEMORY_FAILURE_CATCH(err, "Out of memory")
    return nullptr;
}

Kstr_StringList *destroy(void *caller, void *data, int32_t argc, char **argv, Kerr_ErrorReport **err)
{
    try {
    KERR_CLEAR(err);
    // Only the frames, script and draw port go here. The record stays allocated and listed until
    // kbgs_DestroyGraphic frees it, so the creator's pointer remains valid.
    GraphicClose(statusOf(data));
    return nullptr;
    } MEMORY_FAILURE_CATCH(err, "Out of memory")
    return nullptr;
}

Kstr_StringList *setmapspacemode(void *caller, void *data, int32_t argc, char **argv, Kerr_ErrorReport **err)
{
    try {
    GraphicStatus *s = statusOf(data);
    s->Mode = 0;
    /* an image's pixel extent means nothing over map coordinates: the image
     * popup waits for image space */
    Kerr_ErrorReport *local = nullptr;
    // A popup that cannot be disabled does not keep the window from changing space, so its report
    // is dropped.
    koml_PartDisable(s->ImageNamePopup, &local);
    kerr_DeleteErrorReportEx(&local);
    double minX, minY, maxX, maxY;
    GraphicExtentsGet(s->Warpinfo, minX, minY, maxX, maxY);
    // The corners are passed with maxY before minY because map y runs up. setcurrentimage passes 0
    // first, as image rows run down. An empty block gives a window of four zeros.
    koml_DrawPortWindowSet(s->DrawPort, minX, maxY, maxX, minY, err);
    return nullptr;
    } MEMORY_FAILURE_CATCH(err, "Out of memory")
    return nullptr;
}

Kstr_StringList *setimagespacemode(void *caller, void *data, int32_t argc, char **argv, Kerr_ErrorReport **err)
{
    try {
    KERR_CLEAR(err);
    GraphicStatus *s = statusOf(data);
    // Only the mode and the popup change here. The draw port keeps its window until
    // setcurrentimage sets one from an image's size.
    s->Mode = 1;
    Keci_ItemSet *set = keci_NewSet(0, 0);
    if (!set) {
        KERR_RAISE(err, 2, nullptr, "Out of memory listing the images");
        return nullptr;
    }
    for (int32_t i = 0; i < s->Warpinfo->ImageCount; ++i) {
        Image_data *im = kbgm_ImageGet(s->Warpinfo, i);
        // An image without a record still adds an item, with an empty name, so item positions keep
        // matching image indexes.
        char name[256] = "";
        if (im) kstr_GetNamePart(im->ImageName.string, name, (int32_t)sizeof name);
        char *copy = kstr_Duplicate(name);
        Keci_Member *member = copy ? keci_NewMember(KECI_MEMBER_TEXT, &copy) : nullptr;
        // The text is freed here only when no member was made from it; once there is a member, the
        // text is left to it.
        if (!member) kmsc_HeapFree(copy);
        if (!member || keci_AddMember(set, member) < 0) {
            keci_FreeSet(set);
            KERR_RAISE(err, 2, nullptr, "Out of memory listing the images");
            return nullptr;
        }
    }
    Kerr_ErrorReport *local = nullptr;
    koml_PopupListReplaceSet(s->ImageNamePopup, set, &local);
    // Each step runs only if the one before gave no report, and enabling comes last, so a popup
    // whose list could not be replaced is not enabled by this command.
    if (!local) koml_PopupListReplace(s->ImageNamePopup, &local);
    if (!local) koml_PartEnable(s->ImageNamePopup, &local);
    if (local) KERR_RAISE(err, 2, local, "Cannot list the images");
    return nullptr;
    } MEMORY_FAILURE_CATCH(err, "Out of memory")
    return nullptr;
}

Kstr_StringList *fitdrawing(void *caller, void *data, int32_t argc, char **argv, Kerr_ErrorReport **err)
{
    try {
    koml_DrawPortFitToFrame(statusOf(data)->DrawPort, err);
    return nullptr;
    } MEMORY_FAILURE_CATCH(err, "Out of memory")
    return nullptr;
}

Kstr_StringList *setcurrentimage(void *caller, void *data, int32_t argc, char **argv, Kerr_ErrorReport **err)
{
    try {
    KERR_CLEAR(err);
    GraphicStatus *s = statusOf(data);
    s->CurrentImage = 0;
    // integerArgument leaves its output alone on failure, which would keep image 0 from the line
    // above. Storing -1 instead makes the range checks here and in GraphicPointLocate find no
    // image.
    if (argc > 0 && !integerArgument(argv[0], s->CurrentImage)) s->CurrentImage = -1; /* no such image */
    Image_data *im = s->CurrentImage >= 0 && s->CurrentImage < s->Warpinfo->ImageCount
                         ? kbgm_ImageGet(s->Warpinfo, s->CurrentImage)
                         : nullptr;
    // The window spans pixel indexes, so an image of 1000 columns runs from 0 to 999. For an index
    // outside the block the old window stays, and a drawing pass in image space shows no points.
    if (im) koml_DrawPortWindowSet(s->DrawPort, 0.0, 0.0, im->ImageColumns - 1, im->ImageRows - 1, err);
    return nullptr;
    } MEMORY_FAILURE_CATCH(err, "Out of memory")
    return nullptr;
}

Kstr_StringList *graphiccursormodeset(void *caller, void *data, int32_t argc, char **argv, Kerr_ErrorReport **err)
{
    try {
    if (argc > 0) koml_DrawPortPointerModeSetByName(statusOf(data)->DrawPort, argv[0], err);
    return nullptr;
    } MEMORY_FAILURE_CATCH(err, "Out of memory")
    return nullptr;
}

Kstr_StringList *graphicsave(void *caller, void *data, int32_t argc, char **argv, Kerr_ErrorReport **err)
{
    try {
    koml_DrawPortSaveAs(statusOf(data)->DrawPort, nullptr, 0, err);
    return nullptr;
    } MEMORY_FAILURE_CATCH(err, "Out of memory")
    return nullptr;
}

Kstr_StringList *graphicprint(void *caller, void *data, int32_t argc, char **argv, Kerr_ErrorReport **err)
{
    try {
    koml_DrawPortPrint(statusOf(data)->DrawPort, err);
    return nullptr;
    } MEMORY_FAILURE_CATCH(err, "Out of memory")
    return nullptr;
}

const char *usageName(int32_t usage)
{
    switch (usage) {
    case GCP_CONTROL: return "control";
    case GCP_CHECK: return "check";
    case GCP_TIE: return "tie";
    default: return "unknown";
    }
}

void appendLine(Koml_Part *text, const char *format, ...)
{
    // A line longer than 511 characters is cut to fit. Reports are dropped, so one line that
    // cannot be added does not stop those after it.
    char line[512];
    va_list ap;
    va_start(ap, format);
    vsnprintf(line, sizeof line, format, ap);
    va_end(ap);
    Kerr_ErrorReport *local = nullptr;
    koml_TextAppendLine(text, line, &local);
    kerr_DeleteErrorReportEx(&local);
}

Kstr_StringList *displaypointdata(void *caller, void *data, int32_t argc, char **argv, Kerr_ErrorReport **err)
{
    try {
    KERR_CLEAR(err);
    GraphicStatus *s = statusOf(data);
    GroundPoint *p = nullptr;
    int32_t id = s->PickedPointId;
    // An argument takes precedence over the remembered pick; without one, a pick must have been
    // made. Text that is no number looks up id 0, and a value beyond an int32 looks up nothing.
    // When no point is found the text part is left untouched.
    if (argc > 0 ? integerArgument(argv[0], id) : s->PickedPointSet != 0) p = GraphicPointById(s->Warpinfo, id);
    if (!p) return nullptr;
    Kerr_ErrorReport *local = nullptr;
    koml_TextFontSet(s->PointText, "courier", &local);
    kerr_DeleteErrorReportEx(&local);
    Koml_Part *t = s->PointText;
    appendLine(t, "ID:          %d\n", (int)p->id);
    appendLine(t, "Type:        %s\n", usageName(p->PointUsage));
    appendLine(t, "Description: %s\n\n",
               p->Description.count == 0 ? "N/A" : (p->Description.string ? p->Description.string : ""));
    appendLine(t, "Ground Data:\n");
    if (p->Xdefined) appendLine(t, "  X:           %f\n", p->GroundX);
    if (p->Ydefined) appendLine(t, "  Y:           %f\n", p->GroundY);
    if (p->Zdefined) appendLine(t, "  Z:           %f\n", p->GroundZ);
    // A residual is shown only when its coordinate is defined, so a point known in height alone
    // lists Z and Residual Z without X or Y.
    if (p->Xdefined) appendLine(t, "  Residual X:  %f\n", p->ResidualX);
    if (p->Ydefined) appendLine(t, "  Residual Y:  %f\n", p->ResidualY);
    if (p->Zdefined) appendLine(t, "  Residual Z:  %f\n", p->ResidualZ);
    appendLine(t, "  Active:      %s\n", p->PointUsed ? "yes" : "no");
    for (int32_t k = 0; k < p->ImagePointCount; ++k) {
        ImagePoint *m = kbgm_ImagePointGet(p, k);
        if (!m) continue;
        appendLine(t, "\nImage #%03d\n", (int)m->ImageIDNumber);
        if (m->Xdefined) appendLine(t, "  X:           %f\n", m->ImageX);
        if (m->Ydefined) appendLine(t, "  Y:           %f\n", m->ImageY);
        if (m->Xdefined) appendLine(t, "  Residual X:  %f\n", m->ResidualX);
        if (m->Ydefined) appendLine(t, "  Residual Y:  %f\n", m->ResidualY);
        appendLine(t, "  Active:      %s\n", m->PointUsed ? "yes" : "no");
    }
    return nullptr;
    } MEMORY_FAILURE_CATCH(err, "Out of memory")
    return nullptr;
}

Kstr_StringList *dismisspointframe(void *caller, void *data, int32_t argc, char **argv, Kerr_ErrorReport **err)
{
    try {
    // GraphicEventCallback displays this same frame again at the next click on a point, so it is
    // only removed here and its pointer is kept.
    koml_FrameRemove(statusOf(data)->PointFrame, err);
    return nullptr;
    } MEMORY_FAILURE_CATCH(err, "Out of memory")
    return nullptr;
}

} // namespace

// koml_ParseVa receives this table together with the GraphicStatus as client data, which is what
// each command gets back as `data`. Two names share fitdrawing, and the null pair ends the table.
extern "C" const Koml_Command kbgs_CommandTable[] = {
    {"update", update},
    {"setresidualscale", setresidualscale},
    {"destroy", destroy},
    {"setmapspacemode", setmapspacemode},
    {"setimagespacemode", setimagespacemode},
    {"setimageextentdisplay", setimageextentdisplay},
    {"setimageiddisplay", setimageiddisplay},
    {"setcontrolpointdisplay", setcontrolpointdisplay},
    {"settiepointdisplay", settiepointdisplay},
    {"setcheckpointdisplay", setcheckpointdisplay},
    {"setpointiddisplay", setpointiddisplay},
    {"setresidualdisplay", setresidualdisplay},
    {"fitdrawing", fitdrawing},
    {"setcurrentimage", setcurrentimage},
    {"graphiccursormodeset", graphiccursormodeset},
    {"graphicsave", graphicsave},
    {"graphicprint", graphicprint},
    {"graphicfit", fitdrawing},
    {"displaypointdata", displaypointdata},
    {"dismisspointframe", dismisspointframe},
    {nullptr, nullptr},
};

/* The warning of a creation that found no room, over what was reported;
 * the window made so far goes, with its draw port. */
static void creationOutOfMemory(const char *name, Kerr_ErrorReport **report, GraphicStatus *s)
{
    // The earlier report is taken out of the slot first, because it becomes the cause of the new
    // one written there. The record is freed at the end, so the caller must clear its own pointer
    // before going on to the shared failure exit.
    Kerr_ErrorReport *previous = *report;
    *report = nullptr;
    KERR_RAISE_AS(name, report, 1, previous, "Out of memory creating the graphic status window");
    GraphicClose(s);
    kmsc_HeapFree(s);
}

extern "C" GraphicStatus *kbgs_CreateGraphic(Warpinfo *warpinfo, void **root)
{
    static const char *const name = "kbgs_CreateGraphic";
    // These are declared ahead of the first goto, since C++ does not allow a jump to `fail` past
    // an initialised variable that is in scope there.
    Kerr_ErrorReport *report = nullptr;
    Kerr_ErrorReport *local = nullptr;
    GraphicStatus *s = nullptr;
    double minX, minY, maxX, maxY;
    struct Lookup {
        const char *path;
        const char *failure;
        Koml_Part **field;
    };

    if (!warpinfo) {
        KERR_RAISE_AS(name, &report, 1, nullptr, "No block to show");
        goto fail;
    }
    s = static_cast<GraphicStatus *>(kmsc_HeapMalloc(sizeof *s));
    if (!s) {
        KERR_RAISE_AS(name, &report, 1, nullptr, "Out of memory creating the graphic status window");
        goto fail;
    }
    // Zeroing starts the window open, in map space, on image 0 and with no point picked. It also
    // leaves Script null, so the failure exit can tell that nothing was parsed.
    memset(s, 0, sizeof *s);
    // The block is kept by pointer and read again at each drawing pass, so it must outlive the
    // window.
    s->Warpinfo = warpinfo;
    s->Root = root;
    s->ResidualScale = 1.0;
    s->ShowFootprints = s->ShowImageNames = s->ShowControlPoints = s->ShowTiePoints = s->ShowCheckPoints = 1;
    s->ShowPointIds = 0;
    s->ShowResiduals = 1;

    /* a failed allocation until the window is listed frees what was made;
     * its place in the list is taken first */
    try {
    // With room reserved, the push_back below needs no allocation, so nothing can fail between
    // making the draw port and listing the window.
    liveWindows.reserve(liveWindows.size() + 1);
    /* a null root address parses for the process's own session */
    s->Script = koml_ParseVa(nullptr, "bt_graphic.oml", root ? static_cast<Koml_Handle *>(*root) : nullptr, &local,
                             KOML_BIND_COMMANDS, kbgs_CommandTable, KOML_BIND_CLIENTDATA, s, KOML_BIND_END);
    if (local || !s->Script) {
        KERR_RAISE_AS(name, &report, 1, local, "Error parsing graphic status script");
        goto fail;
    }
    {
        const Lookup lookups[] = {
            {"bgsframe", "Couldn't find bgsframe in script", &s->Frame},
            {"bgsframe:canvas", "Couldn't find bgsframe:generic in script", &s->Canvas},
            {"bgsframe:optionsgroup:imagename", "Couldn't find bgsframe:optionsgroup:imagename in script",
             &s->ImageNamePopup},
            {"pointframe", "Couldn't find pointframe in script", &s->PointFrame},
            {"pointframe:textgroup:pointtext", "Couldn't find pointframe:pointtext in script", &s->PointText},
        };
        // Later code uses these parts without testing them, so creation stops at the first one
        // missing and reports its own text.
        for (const Lookup &l : lookups) {
            *l.field = koml_PartFind(s->Script, l.path, &local);
            if (local || !*l.field) {
                KERR_RAISE_AS(name, &report, 1, local, "%s", l.failure);
                goto fail;
            }
        }
    }
    // This has to come before the extent is computed, because the result becomes the window of the
    // draw port.
    if (!GraphicExtentsFinite(warpinfo, &report)) goto fail;
    GraphicExtentsGet(warpinfo, minX, minY, maxX, maxY);
    // The draw port comes after the parts are found and the flags are set, because its callbacks
    // receive `s` and draw from those fields.
    s->DrawPort = koml_DrawPortCreate(s->Canvas, GraphicDrawCallback, GraphicEventCallback, s, minX, maxY, maxX, minY);
    if (!s->DrawPort) {
        KERR_RAISE_AS(name, &report, 1, nullptr, "Cannot make the drawing of the block");
        goto fail;
    }
    liveWindows.push_back(s);
    } catch (const std::bad_alloc &) {
        creationOutOfMemory(name, &report, s);
        s = nullptr;
        goto fail;
    } catch (const std::length_error &) {
        creationOutOfMemory(name, &report, s);
        s = nullptr;
        goto fail;
    }
    /* the window is listed: a frame that finds no room is not shown */
    try {
        // The frame on top of the host's stack becomes the source; with an empty stack this is
        // null. Failures here are dropped, since the window already exists.
        koml_FrameSourceSet(s->Frame, static_cast<Koml_Part *>(kpho_FrameStackGet(nullptr)), &local);
        kerr_DeleteErrorReportEx(&local);
        koml_FrameDisplay(s->Frame, &local);
        kerr_DeleteErrorReportEx(&local);
    } catch (const std::bad_alloc &) {
        // The window is listed by now, so it is not taken down: the caller still receives it and
        // must still pass it to kbgs_DestroyGraphic.
        kerr_DeleteErrorReportEx(&local);
        MemoryFailureShow(name, "Out of memory showing the graphic status window");
    } catch (const std::length_error &) {
        kerr_DeleteErrorReportEx(&local);
        MemoryFailureShow(name, "Out of memory showing the graphic status window");
    }
    return s;

// Only failures before the window is listed arrive here, with no draw port made, so freeing the
// script and the record is enough. After a memory failure `s` is already null and both were freed
// by creationOutOfMemory.
fail:
    kerr_PrintErrorReport(report, 0, nullptr);
    kerr_DeleteErrorReportEx(&report);
    if (s) koml_ParseResultFree(s->Script);
    kmsc_HeapFree(s);
    return nullptr;
}

extern "C" void kbgs_DestroyGraphic(GraphicStatus *status)
{
    // Liveness is checked before any field is read, so null and an already destroyed window both
    // do nothing.
    if (!status || !windowLive(status)) return;
    for (size_t i = 0; i < liveWindows.size(); ++i)
        if (liveWindows[i] == status) {
            liveWindows.erase(liveWindows.begin() + (std::ptrdiff_t)i);
            break;
        }
    // If the script's destroy command has closed the window already, this returns at once and only
    // the record is left to free.
    GraphicClose(status);
    kmsc_HeapFree(status);
}
