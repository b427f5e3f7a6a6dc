/*
 * What a display of the headless viewer shows, and a person's pointer on
 * it. A display shows the layer opened in it last: the whole image fitted
 * into the display's size at the identity view transform, scaled by the
 * transform's matrix about the point it was last scrolled to (the image's
 * centre before any scroll), that point at the display's centre; a display
 * that fits automatically always shows the whole image. The pointer works
 * in image coordinates (file pixels, the centre of pixel (c, r) at (c, r))
 * and only where the display shows them: a click gives a pick of the
 * display the point, or picks up the marker under it, which moves carry
 * and the next click puts down. A picture of a display is its image (grey,
 * or the first three layers as red, green and blue) with its markers,
 * written as PNG. Owns nothing beyond one call, but for the marker a
 * person holds, kept in the connection.
 */
#include "host/hostcore/kvue_state.h"
#include "host/hostcore/kvue_testctl.h"
#include "host/hostcore/kimg.h"
#include "host/hostcore/kmsc.h"
#include "host/hostcore/kpic_internal.h"
#include "host/hostcore/ksta.h"
#include "host/hostcore/kstr.h"

#include <algorithm>
#include <cmath>
#include <cstring>
#include <new>
#include <stdexcept>
#include <string>
#include <vector>

using namespace kvuestate;

namespace {

/* Screen positions q (pixels from the display's top-left corner) and image
 * positions p: q = C + k (M (p - s) + t), C the display's centre, k the
 * scale that fits the image, M and t the view transform's matrix and
 * constants, s the point scrolled to. */
struct View {
    int32_t displayWidth = 0, displayHeight = 0;
    int32_t layer = 0;
    std::string file;
    int32_t width = 0, height = 0; /* the image's */
    double k = 1, m[4] = {1, 0, 0, 1}, inverse[4] = {1, 0, 0, 1}, s[2] = {0, 0}, t[2] = {0, 0};
};

void toScreen(const View &v, double x, double y, double *u, double *w)
{
    const double dx = x - v.s[0], dy = y - v.s[1];
    *u = v.displayWidth / 2.0 + v.k * (v.m[0] * dx + v.m[1] * dy + v.t[0]);
    *w = v.displayHeight / 2.0 + v.k * (v.m[2] * dx + v.m[3] * dy + v.t[1]);
}

void toImage(const View &v, double u, double w, double *x, double *y)
{
    const double a = (u - v.displayWidth / 2.0) / v.k - v.t[0], b = (w - v.displayHeight / 2.0) / v.k - v.t[1];
    *x = v.s[0] + v.inverse[0] * a + v.inverse[1] * b;
    *y = v.s[1] + v.inverse[2] * a + v.inverse[3] * b;
}

/* The size of an image file's first layer; false with a report. */
bool imageSize(const std::string &file, int32_t *width, int32_t *height, Kerr_ErrorReport **err)
{
    Kerr_ErrorReport *local = nullptr;
    Kstr_StringList *names = kimg_LayerGetNames(file.c_str(), nullptr, &local);
    Kimg_Layer *layer = nullptr;
    if (!local && names && names->count > 0)
        layer = kimg_LayerOpen(names->strings[0], nullptr, &local, KIMG_OPEN_READONLY, 0);
    if (layer) {
        *width = layer->width;
        *height = layer->height;
    }
    kimg_LayerClose(layer, nullptr);
    kstr_StringListDelete(names);
    if (!layer) {
        KERR_RAISE(err, 2, local, "The viewer cannot read %s", file.c_str());
        return false;
    }
    return true;
}

/* The view of a display; false with a report for an unknown display, one
 * that shows no image or an image that cannot be read. */
bool viewOf(const char *function, Kvue_Connection *c, int32_t display, View &v, Kerr_ErrorReport **err)
{
    if (!c) {
        KERR_RAISE_AS(function, err, 2, nullptr, "No viewer connection");
        return false;
    }
    auto d = c->displays.find(display);
    if (d == c->displays.end()) {
        KERR_RAISE_AS(function, err, 2, nullptr, "No display %d in the viewer", (int)display);
        return false;
    }
    v.displayWidth = d->second.width;
    v.displayHeight = d->second.height;
    for (const auto &l : c->opened)
        if (l.second.display == display) {
            v.layer = l.first; /* ids grow: the last opened is on top */
            v.file = l.second.file;
        }
    if (!v.layer) {
        KERR_RAISE_AS(function, err, 2, nullptr, "Display %d shows no image", (int)display);
        return false;
    }
    Kerr_ErrorReport *local = nullptr;
    if (!imageSize(v.file, &v.width, &v.height, &local)) {
        KERR_RAISE_AS(function, err, 2, local, "Display %d cannot show its image", (int)display);
        return false;
    }
    v.k = std::min((double)v.displayWidth / v.width, (double)v.displayHeight / v.height);
    v.s[0] = (v.width - 1) / 2.0;
    v.s[1] = (v.height - 1) / 2.0;
    const Display &shown = d->second;
    if (!shown.autoFit) {
        v.m[0] = shown.affine[0];
        v.m[1] = shown.affine[1];
        v.t[0] = shown.affine[2];
        v.m[2] = shown.affine[3];
        v.m[3] = shown.affine[4];
        v.t[1] = shown.affine[5];
        if (shown.scrolled) {
            v.s[0] = shown.scrollX;
            v.s[1] = shown.scrollY;
        }
    }
    const double det = v.m[0] * v.m[3] - v.m[1] * v.m[2];
    if (!std::isfinite(det) || std::fabs(det) < 1e-12) {
        KERR_RAISE_AS(function, err, 2, nullptr, "The view transform of display %d shows nothing", (int)display);
        return false;
    }
    v.inverse[0] = v.m[3] / det;
    v.inverse[1] = -v.m[1] / det;
    v.inverse[2] = -v.m[2] / det;
    v.inverse[3] = v.m[0] / det;
    return true;
}

/* The image extent that the display's screen covers. */
void visibleExtent(const View &v, double extent[4])
{
    extent[0] = extent[1] = INFINITY;
    extent[2] = extent[3] = -INFINITY;
    const double corners[4][2] = {{0, 0},
                                  {(double)v.displayWidth, 0},
                                  {0, (double)v.displayHeight},
                                  {(double)v.displayWidth, (double)v.displayHeight}};
    for (const auto &q : corners) {
        double x, y;
        toImage(v, q[0], q[1], &x, &y);
        extent[0] = std::min(extent[0], x);
        extent[1] = std::min(extent[1], y);
        extent[2] = std::max(extent[2], x);
        extent[3] = std::max(extent[3], y);
    }
}

/* The view of the display, the point checked to be in sight on it. */
bool pointerView(const char *function, Kvue_Connection *c, int32_t display, double x, double y, View &v,
                 Kerr_ErrorReport **err)
{
    if (!viewOf(function, c, display, v, err)) return false;
    double u = NAN, w = NAN;
    if (std::isfinite(x) && std::isfinite(y)) toScreen(v, x, y, &u, &w);
    if (!(u >= 0 && u < v.displayWidth && w >= 0 && w < v.displayHeight)) {
        double e[4];
        visibleExtent(v, e);
        KERR_RAISE_AS(function, err, 2, nullptr,
                      "The point (%g, %g) is not in view in display %d: it shows columns %.1f to %.1f and rows %.1f "
                      "to %.1f",
                      x, y, (int)display, e[0], e[2], e[1], e[3]);
        return false;
    }
    return true;
}

/* The held marker, forgotten when it is gone. */
int32_t heldMarker(Kvue_Connection *c)
{
    if (c->heldMarker && !c->markers.count(c->heldMarker)) c->heldMarker = 0;
    return c->heldMarker;
}

/* A layer's pixels over a rectangle at one level, as values 0..255. */
struct Channel {
    int32_t factor = 1;          /* the level's reduction */
    int32_t column = 0, row = 0; /* the rectangle's top-left at that level */
    int32_t width = 0, height = 0;
    /* the rectangle is kept every `stride` pixels both ways, so that a view
     * far coarser than the stored levels keeps no more than its samples */
    int32_t stride = 1, keptColumns = 0, keptRows = 0;
    std::vector<double> values;
};

bool channelRead(const std::string &name, const double extent[4], double footprint, Channel &ch, Kerr_ErrorReport **err)
{
    Kerr_ErrorReport *local = nullptr;
    Kimg_Layer *full = kimg_LayerOpen(name.c_str(), nullptr, &local, KIMG_OPEN_READONLY, 0);
    if (!full) {
        KERR_RAISE(err, 2, local, "Cannot read %s", name.c_str());
        return false;
    }
    /* the coarsest stored level no coarser than a screen pixel's footprint */
    Kstr_StringList *levels = nullptr;
    int32_t *factors = nullptr;
    kimg_SSLayerNamesGet(full, &levels, &factors, &local);
    kerr_DeleteErrorReportEx(&local);
    std::string levelName;
    for (int32_t i = 0; levels && i < levels->count; i++)
        if (factors[i] <= footprint && factors[i] > ch.factor) {
            ch.factor = factors[i];
            levelName = levels->strings[i];
        }
    kstr_StringListDelete(levels);
    kmsc_HeapFree(factors);
    double low = 0, high = 255;
    const bool eightBit = full->pixelType == KPIX_U8;
    Ksta_Statistics *stats = eightBit ? nullptr : kimg_StatisticsRead(full, nullptr, &local);
    kerr_DeleteErrorReportEx(&local);
    const bool stretched = stats && std::isfinite(stats->minimum) && std::isfinite(stats->maximum);
    if (stretched) {
        low = stats->minimum;
        high = stats->maximum;
    }
    kmsc_HeapFree(stats);
    Kimg_Layer *layer = full;
    if (!levelName.empty()) layer = kimg_LayerOpen(levelName.c_str(), nullptr, &local, KIMG_OPEN_READONLY, 0);
    if (!layer) {
        kimg_LayerClose(full, nullptr);
        KERR_RAISE(err, 2, local, "Cannot read %s", levelName.c_str());
        return false;
    }
    const double f = ch.factor;
    ch.column = std::max(0, (int32_t)std::floor(extent[0] / f) - 1);
    ch.row = std::max(0, (int32_t)std::floor(extent[1] / f) - 1);
    const int32_t right = std::min(layer->width - 1, (int32_t)std::ceil(extent[2] / f) + 1);
    const int32_t bottom = std::min(layer->height - 1, (int32_t)std::ceil(extent[3] / f) + 1);
    ch.width = right - ch.column + 1;
    ch.height = bottom - ch.row + 1;
    /* a screen pixel takes at most six samples a side */
    ch.stride = std::max(1, (int32_t)std::floor(footprint / f / 6));
    bool ok = true;
    if (ch.width > 0 && ch.height > 0) {
        ch.keptColumns = (ch.width + ch.stride - 1) / ch.stride;
        ch.keptRows = (ch.height + ch.stride - 1) / ch.stride;
        ch.values.assign((size_t)ch.keptColumns * ch.keptRows, 0.0);
        const int32_t band = std::min(ch.height, 256);
        Kimg_PixelRect *rect = kimg_PixelRectCreate(ch.width, band, KPIX_F64, &local);
        for (int32_t r0 = 0; r0 < ch.height && !local; r0 += band) {
            const int32_t rows = std::min(band, ch.height - r0);
            kimg_LayerRead(layer, ch.column, ch.row + r0, ch.width, rows, rect, &local);
            const double *v = local ? nullptr : reinterpret_cast<const double *>(rect->data);
            for (int32_t r = 0; v && r < rows; r++) {
                if ((r0 + r) % ch.stride) continue;
                double *kept = &ch.values[(size_t)((r0 + r) / ch.stride) * ch.keptColumns];
                for (int32_t c = 0; c < ch.keptColumns; c++) kept[c] = v[(size_t)r * ch.width + (size_t)c * ch.stride];
            }
        }
        if (local) {
            KERR_RAISE(err, 2, local, "Cannot read %s", name.c_str());
            ok = false;
        } else {
            if (!eightBit && !stretched) {
                low = INFINITY;
                high = -INFINITY;
                for (double x : ch.values)
                    if (std::isfinite(x)) {
                        low = std::min(low, x);
                        high = std::max(high, x);
                    }
            }
            const double span = high > low ? high - low : 1.0;
            for (double &x : ch.values)
                x = std::isfinite(x) ? std::max(0.0, std::min(255.0, (x - low) / span * 255.0)) : 0;
        }
        kimg_PixelRectDelete(rect, nullptr);
    }
    if (layer != full) kimg_LayerClose(layer, nullptr);
    kimg_LayerClose(full, nullptr);
    return ok;
}

/* The value of an image position in a channel; false outside the image. */
bool channelAt(const Channel &ch, const View &v, double x, double y, double *value)
{
    if (x < -0.5 || y < -0.5 || x >= v.width - 0.5 || y >= v.height - 0.5) return false;
    const int32_t c = (int32_t)std::floor((x + 0.5) / ch.factor) - ch.column;
    const int32_t r = (int32_t)std::floor((y + 0.5) / ch.factor) - ch.row;
    if (c < 0 || r < 0 || c >= ch.width || r >= ch.height) return false;
    *value = ch.values[(size_t)(r / ch.stride) * ch.keptColumns + (size_t)(c / ch.stride)];
    return true;
}

const Kpic_Colour kBackground = {48, 48, 64}, kBlack = {0, 0, 0};

Kpic_Colour colourOf(const double rgb[3])
{
    auto c = [](double v) { return (uint8_t)std::lround(std::max(0.0, std::min(255.0, v))); };
    return {c(rgb[0]), c(rgb[1]), c(rgb[2])};
}

/* A marker: a cross open at its centre, so that the mark under it shows,
 * outlined in black, and its label beside it. */
void markerDraw(Kpic_Picture &p, double u, double w, const Marker &m)
{
    const Kpic_Colour colour = colourOf(m.rgb);
    const double arms[4][4] = {{3, 0, 10, 0}, {-3, 0, -10, 0}, {0, 3, 0, 10}, {0, -3, 0, -10}};
    for (const auto &a : arms)
        for (int o = -1; o <= 1; o += 2) {
            const double ox = a[0] == 0 ? o : 0, oy = a[1] == 0 ? o : 0;
            kpicLine(p, u + a[0] + ox, w + a[1] + oy, u + a[2] + ox, w + a[3] + oy, kBlack);
        }
    for (const auto &a : arms) kpicLine(p, u + a[0], w + a[1], u + a[2], w + a[3], colour);
    kpicText(p, m.label, u + 7, w - 5, 1, kBlack);
    kpicText(p, m.label, u + 6, w - 6, 1, colour);
}

} // namespace

extern "C" int32_t ktc_VueDisplayOfPart(Kvue_Connection *c, const void *part)
{
    if (!c || !part) return 0;
    int32_t found = 0;
    for (const auto &d : c->displays)
        if (d.second.part == part) found = d.first;
    return found;
}

extern "C" int32_t ktc_VueDisplayView(Kvue_Connection *c, int32_t display, double screenToImage[6],
                                      Kerr_ErrorReport **err)
{
    KERR_CLEAR(err);
    try {
        View v;
        if (!viewOf(__func__, c, display, v, err)) return 0;
        if (screenToImage) {
            /* the centre of screen pixel (u, v) is at (u + 0.5, v + 0.5) */
            double x0, y0, x1, y1, x2, y2;
            toImage(v, 0.5, 0.5, &x0, &y0);
            toImage(v, 1.5, 0.5, &x1, &y1);
            toImage(v, 0.5, 1.5, &x2, &y2);
            const double a[6] = {x0, x1 - x0, x2 - x0, y0, y1 - y0, y2 - y0};
            memcpy(screenToImage, a, sizeof a);
        }
        return v.layer;
    } catch (const std::bad_alloc &) {
        KERR_RAISE(err, 2, nullptr, "Out of memory reading the view of display %d", (int)display);
        return 0;
    }
}

extern "C" int32_t ktc_VuePointerClick(Kvue_Connection *c, int32_t display, double x, double y, Kerr_ErrorReport **err)
{
    KERR_CLEAR(err);
    try {
        View v;
        if (!pointerView(__func__, c, display, x, y, v, err)) return -1;
        /* a marker held elsewhere is put down where it is first */
        if (int32_t held = heldMarker(c)) {
            Marker &m = c->markers[held];
            double at[2] = {x, y};
            if (m.display != display) {
                at[0] = m.x;
                at[1] = m.y;
            } else if (m.x != x || m.y != y) {
                m.x = x;
                m.y = y;
                kvueFire(c, held, KVUE_EVENT_MOVE, at);
            }
            c->heldMarker = 0;
            const bool here = c->markers.count(held) && c->markers[held].display == display;
            kvueFire(c, held, KVUE_EVENT_RELEASE, at);
            if (here) return KTC_POINTER_RELEASE;
        }
        std::vector<int32_t> picks;
        for (const auto &p : c->picks)
            if (p.second.display == display) {
                if (p.second.coordType != 1) {
                    KERR_RAISE(err, 2, nullptr,
                               "Pick %d of display %d takes map coordinates; the pointer gives image coordinates",
                               (int)p.first, (int)display);
                    return -1;
                }
                picks.push_back(p.first);
            }
        if (!picks.empty()) {
            for (int32_t pick : picks)
                if (c->picks.count(pick)) ktc_VuePickClick(c, pick, x, y);
            return KTC_POINTER_PICK;
        }
        /* the marker nearest the pointer within six screen pixels */
        int32_t nearest = 0;
        double best = 6.0 * 6.0;
        double u, w;
        toScreen(v, x, y, &u, &w);
        for (const auto &m : c->markers) {
            if (m.second.display != display) continue;
            double mu, mw;
            toScreen(v, m.second.x, m.second.y, &mu, &mw);
            const double d2 = (mu - u) * (mu - u) + (mw - w) * (mw - w);
            if (d2 <= best) {
                best = d2;
                nearest = m.first;
            }
        }
        if (!nearest) return KTC_POINTER_NOTHING;
        double at[2] = {c->markers[nearest].x, c->markers[nearest].y};
        c->heldMarker = nearest;
        kvueFire(c, nearest, KVUE_EVENT_GRAB, at);
        return KTC_POINTER_GRAB;
    } catch (const std::bad_alloc &) {
        KERR_RAISE(err, 2, nullptr, "Out of memory for the pointer on display %d", (int)display);
        return -1;
    }
}

extern "C" int32_t ktc_VuePointerMove(Kvue_Connection *c, int32_t display, double x, double y, Kerr_ErrorReport **err)
{
    KERR_CLEAR(err);
    try {
        View v;
        if (!pointerView(__func__, c, display, x, y, v, err)) return -1;
        const int32_t held = heldMarker(c);
        if (!held || c->markers[held].display != display) return KTC_POINTER_NOTHING;
        Marker &m = c->markers[held];
        m.x = x;
        m.y = y;
        double at[2] = {x, y};
        kvueFire(c, held, KVUE_EVENT_MOVE, at);
        return KTC_POINTER_CARRY;
    } catch (const std::bad_alloc &) {
        KERR_RAISE(err, 2, nullptr, "Out of memory for the pointer on display %d", (int)display);
        return -1;
    }
}

extern "C" int32_t ktc_VuePointerHeld(Kvue_Connection *c) { return c ? heldMarker(c) : 0; }

extern "C" void ktc_VueDisplaySnapshot(Kvue_Connection *c, int32_t display, const char *fileName,
                                       Kerr_ErrorReport **err)
{
    KERR_CLEAR(err);
    Kerr_ErrorReport *local = nullptr;
    try {
        View v;
        if (!viewOf(__func__, c, display, v, err)) return;
        Kpic_Picture picture;
        kpicCreate(picture, v.displayWidth, v.displayHeight, kBackground);
        Kstr_StringList *names = kimg_LayerGetNames(v.file.c_str(), nullptr, &local);
        const int32_t channels = names && names->count >= 3 ? 3 : 1;
        double extent[4];
        visibleExtent(v, extent);
        extent[0] = std::max(extent[0], 0.0);
        extent[1] = std::max(extent[1], 0.0);
        extent[2] = std::min(extent[2], v.width - 1.0);
        extent[3] = std::min(extent[3], v.height - 1.0);
        const double det = std::fabs(v.m[0] * v.m[3] - v.m[1] * v.m[2]);
        const double footprint = 1.0 / (v.k * std::sqrt(det));
        Channel ch[3];
        const bool inView = extent[0] <= extent[2] && extent[1] <= extent[3];
        for (int32_t k = 0; k < channels && !local && inView; k++)
            channelRead(names->strings[k], extent, footprint, ch[k], &local);
        kstr_StringListDelete(names);
        if (local) {
            KERR_RAISE(err, 2, local, "Cannot take a picture of display %d", (int)display);
            return;
        }
        /* a screen pixel smaller than an image pixel shows the pixel under
         * its centre; a larger one the mean of samples across it */
        const int32_t n = inView ? std::max(1, std::min(6, (int32_t)std::ceil(footprint / ch[0].factor))) : 0;
        for (int32_t w = 0; w < v.displayHeight && n; w++)
            for (int32_t u = 0; u < v.displayWidth; u++) {
                double sum[3] = {0, 0, 0};
                int32_t count = 0;
                for (int32_t i = 0; i < n; i++)
                    for (int32_t j = 0; j < n; j++) {
                        double x, y, value[3];
                        toImage(v, u + (j + 0.5) / n, w + (i + 0.5) / n, &x, &y);
                        bool inside = true;
                        for (int32_t k = 0; k < channels && inside; k++) inside = channelAt(ch[k], v, x, y, &value[k]);
                        if (!inside) continue;
                        for (int32_t k = 0; k < channels; k++) sum[k] += value[k];
                        count++;
                    }
                if (!count) continue;
                Kpic_Colour colour;
                uint8_t g[3];
                for (int32_t k = 0; k < 3; k++) g[k] = (uint8_t)std::lround(sum[channels == 3 ? k : 0] / count);
                colour = {g[0], g[1], g[2]};
                kpicPixel(picture, u, w, colour);
            }
        for (const auto &m : c->markers)
            if (m.second.display == display) {
                double u, w;
                toScreen(v, m.second.x, m.second.y, &u, &w);
                markerDraw(picture, u, w, m.second);
            }
        kpicWritePng(picture, fileName, &local);
        if (local) KERR_RAISE(err, 2, local, "Cannot take a picture of display %d", (int)display);
    } catch (const std::bad_alloc &) {
        kerr_DeleteErrorReportEx(&local);
        KERR_RAISE(err, 2, nullptr, "Out of memory taking a picture of display %d", (int)display);
    } catch (const std::length_error &) {
        kerr_DeleteErrorReportEx(&local);
        KERR_RAISE(err, 2, nullptr, "Out of memory taking a picture of display %d", (int)display);
    }
}
