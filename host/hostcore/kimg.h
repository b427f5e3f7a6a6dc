/*
 * Image files: raster layers, pixel rectangles, reduced-resolution (pyramid)
 * layers, and the map information and projection of a layer. Image files
 * are node-tree files (host/hostcore/khfa.h) with the raster blocks beside
 * the tree.
 *
 * An image file holds named layers. A layer has a width and height in
 * pixels, a pixel type (Kpix_Type, host/hostcore/kgda.h; 1-, 2- and 4-bit
 * pixels are stored packed), a layer type (0 thematic, 1 continuous, 2 FFT)
 * and a block size; its pixels are stored block by block so that any
 * rectangle is read without reading the whole layer. A layer is named in full
 * as "file(:layer)"; a reduced-resolution layer of it as
 * "file(:layer:_ss_F)" with F the reduction factor (2, 4, 8, ...).
 *
 * Pixel rectangles hold their pixels unpacked, row by row, one element per
 * pixel (sub-byte types one byte each). Reading converts from the layer's
 * pixel type to the rectangle's, writing the other way, by the rules of
 * kimg_PixelConvert below.
 *
 * Records returned here are on the toolkit heap and belong to the caller.
 */
#ifndef HOSTCORE_KIMG_H
#define HOSTCORE_KIMG_H

#include <stddef.h>
#include <stdint.h>
#include "host/hostcore/kerr.h"
#include "host/hostcore/kgda.h"
#include "host/hostcore/kprj.h"
#include "host/hostcore/kstr.h"

#ifdef __cplusplus
extern "C" {
#endif

typedef struct Kint_Toolkit Kint_Toolkit;
typedef struct Kxfr_XForm Kxfr_XForm;
typedef struct Kmet_MeterInfo Kmet_MeterInfo;

/* Layer types. */
enum { KIMG_LAYER_THEMATIC = 0, KIMG_LAYER_CONTINUOUS = 1, KIMG_LAYER_FFT = 2 };

/* Layer-open options (kimg_LayerOpen's list, closed by 0). */
enum {
    KIMG_OPEN_READONLY = 3,        /* no value: open for reading only */
    KIMG_OPEN_ACCESS = 4,          /* one int value: 1 read and write, 0 read only */
    KIMG_OPEN_ACCESS_PIXELS = 4097,/* one int value: as 4; the layer is read pixel by pixel */
    KIMG_OPEN_REDUCED = 25         /* no value: the reduced layers are to be known (always are) */
};

/* Layer options (kimg_LayerChangeOptions' list, closed by 0). */
enum {
    KIMG_OPTION_STRETCH = 13,      /* double scale, double offset: 8-bit reads return clamp(v*scale+offset) */
    KIMG_OPTION_METER = 14,        /* Kmet_MeterInfo *: meter of computations on this layer */
    KIMG_OPTION_BINFUNCTION = 15,  /* Kdsc_BinFunction * or null: direct, linear or logarithmic bins of new statistics */
    KIMG_OPTION_REDUCE = 18,       /* no value: compute reduced layers when the layer is closed */
    KIMG_OPTION_IGNORE = 22,       /* Kgda_BaseData * (1 x 1) or null: value left out of statistics */
    KIMG_OPTION_AOI = 27,          /* Kaoi_AreaOfInterest * or null (borrowed): statistics count pixels inside only */
    KIMG_OPTION_REDUCE2X2 = 33,    /* int: 1 two by two reduction, 0 four by four */
    KIMG_OPTION_REDUCEFILE = 39,   /* const char *: null for reduced layers inside the file, ".rrd" a side file */
    KIMG_OPTION_SKIP = 34          /* int skip x, int skip y: statistics skip factors (at least 1) */
};

/* The descriptor table of a layer: the per-bin columns beside its pixels.
 * Its "Histogram" column is the stored histogram; other columns (class
 * names, colours and the like) come from elsewhere. */
typedef struct Kimg_Table {
    char *node; /* the table's node path in the file, ":<layer>:Descriptor_Table" */
} Kimg_Table;

/* An open layer. The fields are read by callers; `state` is the host's. */
typedef struct Kimg_Layer {
    char *name;          /* full name, "file(:layer)" or "file(:layer:_ss_F)" */
    int32_t width;       /* pixels */
    int32_t height;      /* pixels */
    int32_t layerType;   /* KIMG_LAYER_* */
    int32_t pixelType;   /* Kpix_Type */
    int32_t blockWidth;  /* pixels */
    int32_t blockHeight; /* pixels */
    int32_t level;       /* 0 full resolution; l: reduced by 2^l */
    Kimg_Table *table;   /* descriptor table of a full-resolution layer that has one, else null */
    struct Kimg_LayerState *state;
} Kimg_Layer;

/* A rectangle of pixels: width x height elements of pixelType, row by row. */
typedef struct Kimg_PixelRect {
    int32_t width;
    int32_t height;
    int32_t pixelType;
    int32_t elementSize; /* bytes per element (sub-byte types: 1) */
    uint8_t *data;
} Kimg_PixelRect;

/* Pixel rectangles. Width and height at least 1; zero-filled. */
Kimg_PixelRect *kimg_PixelRectCreate(int32_t width, int32_t height, int32_t pixelType, Kerr_ErrorReport **err);
void kimg_PixelRectDelete(Kimg_PixelRect *rect, Kerr_ErrorReport **err);

/*
 * Converts `count` unpacked elements from one pixel type to another (see the
 * contract for the rules: integers round half away from zero and clamp to
 * their range, NaN becomes 0, complex to real keeps the real part, real to
 * complex sets the imaginary part 0). Returns 0, or -1 for an unknown type.
 */
int32_t kimg_PixelConvert(const void *src, int32_t srcType, void *dst, int32_t dstType, size_t count);
/* Bits per pixel of a type as stored in a file (1, 2, 4, 8, ... 128); 0 when unknown. */
int32_t kimg_PixelTypeBits(int32_t pixelType);

/* Full names of the file's layers in file order ("file(:layer)"); reduced
 * layers are not listed. Fails for a missing file or one that is not an
 * image file. */
Kstr_StringList *kimg_LayerGetNames(const char *fileName, Kint_Toolkit *toolkit, Kerr_ErrorReport **err);

/* Opens a layer by its full name; the option list (codes above, with their
 * values) is closed by 0. */
Kimg_Layer *kimg_LayerOpen(const char *layerName, Kint_Toolkit *toolkit, Kerr_ErrorReport **err, ...);
/* Closes the layer (null accepted); runs a pending reduction (option 18). */
void kimg_LayerClose(Kimg_Layer *layer, Kerr_ErrorReport **err);
/* Sets layer options; the list of codes with their values is closed by 0. */
void kimg_LayerChangeOptions(Kimg_Layer *layer, Kerr_ErrorReport **err, ...);

/* Reads the width x height rectangle at (column, row) into the upper-left of
 * `rect` (at least that large), converting to the rectangle's pixel type;
 * pixels past the layer's edge repeat the nearest edge pixel. */
void kimg_LayerRead(Kimg_Layer *layer, int32_t column, int32_t row, int32_t width, int32_t height,
                    Kimg_PixelRect *rect, Kerr_ErrorReport **err);
/* Writes the upper-left width x height pixels of `rect` at (column, row),
 * converting to the layer's pixel type; pixels past the layer's edge are
 * dropped. One write is one transaction of the file. */
void kimg_LayerWrite(Kimg_Layer *layer, int32_t column, int32_t row, int32_t width, int32_t height,
                     const Kimg_PixelRect *rect, Kerr_ErrorReport **err);

/* Names of the layer's reduced layers, finest first, and (in *factors, an
 * int32 array on the heap, may be null) their reduction factors. Both are the
 * caller's. A layer without reduced layers gives an empty list. */
void kimg_SSLayerNamesGet(Kimg_Layer *layer, Kstr_StringList **names, int32_t **factors, Kerr_ErrorReport **err);
/* 1 when the layer has all its reduced layers (or needs none), else 0. */
int32_t kimg_SSLayerValid(Kimg_Layer *layer, Kerr_ErrorReport **err);
/* Number of reduced levels a width x height layer has: each level halves the
 * size rounding up, until both sides are below 64 pixels. */
int32_t kimg_SSLevelCount(int32_t width, int32_t height);
/* Computes and stores the missing reduced layers of the layer now, showing
 * progress on `meter` (may be null) from `percentFrom` to `percentTo` and
 * polling its cancel button; a cancel fails with a report and keeps the
 * levels finished before it. */
void kimg_LayerComputeReducedLayers(Kimg_Layer *layer, Kmet_MeterInfo *meter, double percentFrom, double percentTo,
                                    Kerr_ErrorReport **err);

/* The names of the columns of the layer's descriptor table, "Histogram"
 * first when a histogram is stored (a new list, empty without a table). */
Kstr_StringList *kimg_TableListColumns(Kimg_Layer *layer, Kerr_ErrorReport **err);
/* Removes the layer's descriptor table, named by its node path below the
 * layer's node (":Descriptor_Table"): every column, the histogram and the
 * statistics derived from it, in one write; layer->table becomes null. */
void kimg_TableRemove(Kimg_Layer *layer, const char *path, Kerr_ErrorReport **err);

/* Map information (Kprj_MapInfo, freed with kprj_MapInfoFree): a new record,
 * or null with a report when the layer has none. */
Kprj_MapInfo *kimg_MapInfoRead(Kimg_Layer *layer, Kerr_ErrorReport **err);
/* As kimg_MapInfoRead, but a layer without map information gives null
 * without a report. */
Kprj_MapInfo *kimg_LayerMapInfoGet(Kimg_Layer *layer, Kerr_ErrorReport **err);
/* Stores (replaces) the layer's map information, and with it the map model
 * of kimg_LayerMapInformationWrite; null removes both. */
void kimg_MapInfoWrite(Kimg_Layer *layer, const Kprj_MapInfo *mapInfo, Kerr_ErrorReport **err);

/* Map information as a transform: new heap texts of the projection and unit
 * names (either may be null, and either out-parameter may be null;
 * kmsc_HeapFree) and the map model, a transform from map coordinates to
 * pixel centres (column, row of the full-resolution layer) (kxfr_XFormFree). A layer without map information gives three
 * nulls without a report. */
void kimg_LayerMapInformationRead(Kimg_Layer *layer, char **proName, char **units, Kxfr_XForm **xform,
                                  Kerr_ErrorReport **err);
/* Stores the names and an affine map model (other transforms are refused);
 * a north-up model becomes the layer's map info. A null transform removes
 * the map information. */
void kimg_LayerMapInformationWrite(Kimg_Layer *layer, const char *proName, const char *units, const Kxfr_XForm *xform,
                                   Kerr_ErrorReport **err);

/* The layer's projection as a prepared projection (kprj_ProjectionFree frees
 * it; kprj_MapProjectionCSRGet(projection, "Kprj_ProParameters") gives its
 * parameters), or *projection null without a report when the layer has none.
 * A stored record that cannot be prepared comes back with its parameters and
 * without conversions (forward and inverse null). */
void kimg_LayerMapProjectionRead(Kimg_Layer *layer, Kprj_Projection **projection, Kerr_ErrorReport **err);
/* Stores (replaces) the layer's projection parameters; null removes them. */
void kimg_LayerMapProjectionWrite(Kimg_Layer *layer, const Kprj_ProParameters *parameters, Kerr_ErrorReport **err);

#ifdef __cplusplus
}
#endif

#endif
