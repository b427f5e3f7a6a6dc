/*
 * The block graphic status window: a block drawn on a canvas for the host's
 * block tool. In map space it shows the images' ground footprints with their
 * names and the reference points with their residual vectors; in image space
 * the measurements of the points on one chosen image. Points can be picked
 * with the pointer. The window is the dialog script bt_graphic.oml bound to
 * the command table of this file with the GraphicStatus as client data of
 * every command. It reads the Warpinfo at every redraw and keeps no copy of
 * the block, so the host destroys the window before it frees the block. The
 * picked point is kept by its id and looked up in the block when used.
 */
#ifndef BLOCKKIT_CORE_GRAPHIC_H
#define BLOCKKIT_CORE_GRAPHIC_H

#include <stdint.h>
#include "blockkit/core/records.h"
#include "host/canvaslib/koml_drawport.h"
#include "host/scriptui/koml.h"

#ifdef __cplusplus
extern "C" {
#endif

/* One window, with the values at creation. */
typedef struct GraphicStatus {
    Warpinfo *Warpinfo;         /* the block shown, not owned */
    void **Root;                /* address of the host's dialog-script root */
    Koml_ParseResult *Script;   /* bt_graphic.oml, owned */
    Koml_Part *Frame;           /* "bgsframe" */
    Koml_Part *Canvas;          /* "bgsframe:canvas" */
    Koml_Part *ImageNamePopup;  /* "bgsframe:optionsgroup:imagename" */
    Koml_Part *PointFrame;      /* "pointframe" */
    Koml_Part *PointText;       /* "pointframe:textgroup:pointtext" */
    Koml_DrawPort *DrawPort;    /* made on Canvas */
    double ResidualScale;       /* 1.0 */
    int32_t CurrentImage;       /* image index of image space, 0 */
    int32_t PickedPointId;      /* id of the point last picked, when PickedPointSet */
    int32_t PickedPointSet;     /* 0: nothing picked */
    int32_t Mode;               /* 0 map space, 1 image space */
    int32_t ShowFootprints;     /* 1 */
    int32_t ShowImageNames;     /* 1 */
    int32_t ShowControlPoints;  /* 1 */
    int32_t ShowTiePoints;      /* 1 */
    int32_t ShowCheckPoints;    /* 1 */
    int32_t ShowPointIds;       /* 0 */
    int32_t ShowResiduals;      /* 1 */
    int32_t Closed;             /* 1 once the script's "destroy" has removed the frames */
} GraphicStatus;

/* A new window on `warpinfo` with its frame shown, or null. `root` is the
 * address of the host's dialog-script root pointer (the root record's first
 * field is the handle the parse takes). Failures are printed as warnings,
 * not returned; a block whose extent is not finite gets no window. */
GraphicStatus *kbgs_CreateGraphic(Warpinfo *warpinfo, void **root);
/* Removes the frame, frees the script and the record; null accepted. The
 * script's "destroy" (File > Close, Close) only closes the frames and the
 * script: the record stays for this call, which frees it. A record that is
 * not a live window (already destroyed) is left alone. */
void kbgs_DestroyGraphic(GraphicStatus *status);

/* The 20 commands of bt_graphic.oml, closed by a null entry. */
extern const Koml_Command kbgs_CommandTable[];

#ifdef __cplusplus
}
#endif

#endif
