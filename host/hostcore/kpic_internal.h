/*
 * Pictures of what the host shows (a viewer's display, a canvas), drawn
 * into an RGB raster and written as PNG for a person to look at. Drawing
 * is plain: one-pixel lines, filled polygons, outlined circles and texts
 * in the host's own 5 x 7 pixel face. Only host libraries include this
 * header.
 */
#ifndef HOSTCORE_KPIC_INTERNAL_H
#define HOSTCORE_KPIC_INTERNAL_H

#include "host/hostcore/kerr.h"

#include <stdint.h>
#include <string>
#include <vector>

/* A picture of width x height pixels, three bytes (red, green, blue) a
 * pixel, rows from the top. Positions are in pixels, (0, 0) the top-left
 * corner of the top-left pixel, so pixel (u, v) covers [u, u + 1) x
 * [v, v + 1). */
struct Kpic_Picture {
    int32_t width = 0, height = 0;
    std::vector<uint8_t> rgb;
};

struct Kpic_Colour {
    uint8_t red, green, blue;
};

/* A picture of one colour; sizes below 1 become 1. */
void kpicCreate(Kpic_Picture &picture, int32_t width, int32_t height, Kpic_Colour background);
/* One pixel, dropped outside the picture. */
void kpicPixel(Kpic_Picture &picture, int32_t u, int32_t v, Kpic_Colour colour);
/* A one-pixel line between two positions, both ends drawn. */
void kpicLine(Kpic_Picture &picture, double x0, double y0, double x1, double y1, Kpic_Colour colour);
/* A filled polygon (the pixels whose centres lie inside it, even-odd rule). */
void kpicPolygon(Kpic_Picture &picture, const double *xs, const double *ys, int32_t count, Kpic_Colour colour);
/* The outline of a circle about (x, y). */
void kpicCircle(Kpic_Picture &picture, double x, double y, double radius, Kpic_Colour colour);
/* A text whose baseline starts at (x, y), characters `scale` times the 5 x 7
 * face (6 x 9 pixels a character cell); characters outside printable ASCII
 * show as '?'. */
void kpicText(Kpic_Picture &picture, const std::string &text, double x, double y, int32_t scale, Kpic_Colour colour);
/* Writes the picture as an 8-bit RGB PNG file: the file appears whole or
 * not at all (written under a name of its own beside it, then renamed). */
void kpicWritePng(const Kpic_Picture &picture, const char *fileName, Kerr_ErrorReport **err);

#endif
