/*
 * Test control of canvases as a person uses them: the pointer on a canvas
 * in drawing units, delivered to its draw port as the host delivers it,
 * and a picture of what the canvas shows. For tests and tools only.
 */
#ifndef CANVASLIB_KOML_CANVAS_TESTCTL_H
#define CANVASLIB_KOML_CANVAS_TESTCTL_H

#include "host/hostcore/kerr.h"
#include "host/scriptui/koml.h"

#ifdef __cplusplus
extern "C" {
#endif

/* A click at (x, y) in drawing units: the pointer moves there (a pointer
 * motion event) and the button is released there (a button release, which
 * the port's pointer mode may take for itself). Refused with a report,
 * nothing sent: a canvas a person cannot use now (its frame not shown, it
 * or a part above it hidden or disabled, a modal frame of another up), a
 * part that is no canvas, a canvas without a draw port, a point outside
 * the canvas. */
void ktc_CanvasClick(Koml_Part *canvas, double x, double y, Kerr_ErrorReport **err);
/* The pointer moved to (x, y): a pointer motion event; refused as a click. */
void ktc_CanvasMove(Koml_Part *canvas, double x, double y, Kerr_ErrorReport **err);
/* Writes what the canvas shows (the last pass of its draw port, on white)
 * as an RGB PNG of the canvas's size: lines one pixel wide, polygons
 * filled, circles outlined, texts in the host's 5 x 7 face from their
 * baseline's left end. The canvas's frame must be shown and the canvas not
 * hidden; the file appears whole or not at all. */
void ktc_CanvasSnapshot(Koml_Part *canvas, const char *fileName, Kerr_ErrorReport **err);

#ifdef __cplusplus
}
#endif

#endif
