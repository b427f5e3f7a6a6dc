/*
 * Test control of drawing ports: read the display list of the last pass,
 * send pointer events, choose where a save without a name goes, and read
 * the saves and prints made. For tests and tools only.
 */
#ifndef CANVASLIB_KOML_DRAWPORT_TESTCTL_H
#define CANVASLIB_KOML_DRAWPORT_TESTCTL_H

#include <stdint.h>
#include "host/canvaslib/koml_drawport.h"

#ifdef __cplusplus
extern "C" {
#endif

enum { KTC_DRAW_COLOR = 1, KTC_DRAW_LINE = 2, KTC_DRAW_POLYGON = 3, KTC_DRAW_CIRCLE = 4, KTC_DRAW_TEXT = 5 };

/* One item of the display list. Points in drawing units; the colour is the
 * foreground in effect (for a colour item: the colour set, with its state).
 * A circle has one point (its bounding square's corner) and `radius`. */
typedef struct Ktc_DrawItem {
    int32_t kind;
    int32_t count;
    const double *xs;
    const double *ys;
    double red, green, blue;
    int32_t colorState;
    double radius;
    const char *text;
    const char *font;
    double size;
} Ktc_DrawItem;

/* Items of the last pass; valid until the next pass. */
int32_t ktc_DrawPortItemCount(Koml_DrawPort *port);
const Ktc_DrawItem *ktc_DrawPortItem(Koml_DrawPort *port, int32_t index);
/* Passes made (renders). */
int32_t ktc_DrawPortRenderCount(Koml_DrawPort *port);
/* The port of a canvas part, or null. */
Koml_DrawPort *ktc_DrawPortOfPart(Koml_Part *canvas);
/* Sends an event at canvas pixel (x, y) to the event callback. */
void ktc_DrawPortEventSend(Koml_DrawPort *port, int32_t type, double x, double y);
/* Drawing units to canvas pixels through the port's mapping. */
void ktc_DrawPortToPixel(Koml_DrawPort *port, double x, double y, double *px, double *py);
/* Canvas size in pixels (the part's width and height; 500 by 500 when the
 * script gives none). */
void ktc_DrawPortCanvasSize(Koml_DrawPort *port, int32_t *width, int32_t *height);
/* Where every save without a name goes from now on (null: the person is
 * asked through the file chooser). */
void ktc_DrawPortSaveNameSet(const char *path);
/* Path of the last file saved by any port, "" before any. */
const char *ktc_DrawPortLastSavePath(void);
int32_t ktc_DrawPortPrintCount(Koml_DrawPort *port);
const char *ktc_DrawPortPointerMode(Koml_DrawPort *port);
/* The window the canvas shows, as (x0, y0, x1, y1): the one the program
 * set, or the zoom or pan of it the pointer made since. */
void ktc_DrawPortWindow(Koml_DrawPort *port, double window[4]);

#ifdef __cplusplus
}
#endif

#endif
