/*
 * Drawing ports on canvas parts: a world window mapped onto the canvas's
 * pixels, a draw callback that the port calls to draw, an event callback for
 * the pointer, and the drawing calls the callbacks use. Headless, what is
 * drawn is kept as a display list that test control reads
 * (koml_drawport_testctl.h) and that koml_DrawPortSaveAs writes as SVG.
 *
 * The window is given by its corner at the canvas's top left (x0, y0) and
 * its corner at the bottom right (x1, y1), in drawing units; (min X, max Y,
 * max X, min Y) makes y grow upwards. The mapping keeps the aspect: one
 * scale, the larger the window needs, with the window centred.
 */
#ifndef CANVASLIB_KOML_DRAWPORT_H
#define CANVASLIB_KOML_DRAWPORT_H

#include <stdint.h>
#include "host/hostcore/kerr.h"
#include "host/scriptui/koml.h"

#ifdef __cplusplus
extern "C" {
#endif

typedef struct Koml_DrawPort Koml_DrawPort;
/* The drawing a draw or event callback works on (opaque). */
typedef struct Koml_Drawing Koml_Drawing;

/* A colour: `state` 0 when a drawing pass first uses it, 1 afterwards;
 * red, green, blue on 0..255. */
typedef struct Koml_Color {
    int32_t state;
    double red;
    double green;
    double blue;
} Koml_Color;

/* A pointer event: `type` (104 button released, 109 pointer moved; the port
 * passes other codes through) and the pointer's position in canvas pixels
 * from the top left. */
typedef struct Koml_DrawPortEvent {
    int32_t type;
    double x;
    double y;
} Koml_DrawPortEvent;

enum { KOML_EVENT_BUTTON_RELEASE = 104, KOML_EVENT_POINTER_MOTION = 109 };

typedef void (*Koml_DrawCallback)(Koml_Drawing *drawing, void *clientData);
typedef void (*Koml_DrawEventCallback)(Koml_DrawPort *port, Koml_DrawPortEvent *event, Koml_Drawing *drawing,
                                       void *clientData);

/* A new port on `canvas` (a "canvas" part) over the window (x0, y0)-(x1, y1).
 * It belongs to the canvas: a later port replaces it, and it goes with the
 * part. Null (nothing made) for a part that is not a live canvas, a window
 * of zero width or height, or a null draw callback. */
Koml_DrawPort *koml_DrawPortCreate(Koml_Part *canvas, Koml_DrawCallback draw, Koml_DrawEventCallback event,
                                   void *clientData, double x0, double y0, double x1, double y1);
/* Sets a new window (same rules as at creation; a refused window is
 * reported and the old one kept). */
void koml_DrawPortWindowSet(Koml_DrawPort *port, double x0, double y0, double x1, double y1,
                            Kerr_ErrorReport **err);
/* Clears the display list and calls the draw callback. */
void koml_DrawPortRender(Koml_DrawPort *port, Kerr_ErrorReport **err);
/* Shows the whole window again (undoing any zoom or pan of the pointer)
 * and redraws. */
void koml_DrawPortFitToFrame(Koml_DrawPort *port, Kerr_ErrorReport **err);
/* The pointer's mode by name: "select", "zoomin", "zoomout", "pan" or
 * "none"; another name is reported and the mode kept. */
void koml_DrawPortPointerModeSetByName(Koml_DrawPort *port, const char *name, Kerr_ErrorReport **err);
/* Writes the display list as an SVG file. A null or empty name takes the
 * name test control gave (ktc_DrawPortSaveNameSet), else the person is
 * asked for the file through the host's file chooser, "Save Drawing" (a
 * Cancel writes nothing and reports nothing). `format` 0 is SVG, the only
 * one offered. */
void koml_DrawPortSaveAs(Koml_DrawPort *port, const char *fileName, int32_t format, Kerr_ErrorReport **err);
/* Prints the drawing; headless the print is recorded. */
void koml_DrawPortPrint(Koml_DrawPort *port, Kerr_ErrorReport **err);

/* Drawing calls, in drawing units; a null drawing does nothing. */
void koml_DrawingSetForeground(Koml_Drawing *drawing, Koml_Color *color);
/* A polyline through n points. */
void koml_DrawingLine(Koml_Drawing *drawing, const double *xs, const double *ys, int32_t n);
/* A filled polygon of n points. */
void koml_DrawingPolygon(Koml_Drawing *drawing, const double *xs, const double *ys, int32_t n);
/* A circle: (x0, y0) is the top-left corner of its bounding square and r its
 * radius in x drawing units (the square's side in pixels is 2 r / x units
 * per pixel). */
void koml_DrawingCircle(Koml_Drawing *drawing, double x0, double y0, double r);
/* Text at (x, y) (its left end on the baseline), font name, size in points,
 * `flag` (1: filled text) and angle in degrees. */
void koml_DrawingText(Koml_Drawing *drawing, const char *text, double x, double y, const char *font, double size,
                      int32_t flag, double angle);
/* Canvas pixels to drawing units, n points; the outputs may be the inputs. */
void koml_DrawingConvertToDrawing(Koml_Drawing *drawing, const double *px, const double *py, double *dx,
                                  double *dy, int32_t n);
/* Dots per inch of the canvas (96 by 96 headless). */
void koml_DrawingGetDPI(Koml_Drawing *drawing, double *dpiX, double *dpiY);
/* +1 when drawing y grows with the pixel row, -1 when it falls. */
int32_t koml_DrawingGetYSign(Koml_Drawing *drawing);

#ifdef __cplusplus
}
#endif

#endif
