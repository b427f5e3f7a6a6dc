/*
 * Image preparation of a tie-point run: every image's layer size,
 * statistics, grey stretch to 0..255 and interest thresholds, its pyramid
 * layers, and the number of pyramid levels the run can use. The only step of
 * the matcher that changes image files: it stores missing pyramid layers and
 * the statistics of layers that have none.
 */
#include "blockkit/automatch/stages.h"
#include "host/hostcore/kimg.h"
#include "host/hostcore/kint.h"
#include "host/hostcore/kmsc.h"
#include "host/hostcore/ksta.h"
#include "host/sensorlib/kpho_pyramid.h"

#include <cmath>

/* Stretch of one layer to 0..255 by its pixel type; 0 for a type the
 * matcher cannot read as grey values (1-bit, 2-bit, complex). */
static int32_t greyStretch(int32_t pixelType, double minimum, double maximum, double *scale, double *offset)
{
    switch (pixelType) {
    case KPIX_U8:
        *scale = 1.0;
        *offset = 0.0;
        return 1;
    case KPIX_U4:
    case KPIX_S8:
    case KPIX_U16:
    case KPIX_S16:
    case KPIX_U32:
    case KPIX_S32:
    case KPIX_F32:
    case KPIX_F64:
        if (minimum == maximum) {
            *scale = 1.0;
            *offset = 0.0;
        } else {
            *scale = 255.0 / (maximum - minimum);
            *offset = -minimum * *scale;
        }
        return 1;
    default:
        return 0;
    }
}

extern "C" void ReadImageStatis(TieMatchImage *image, TieMatchParameters *settings, Kerr_ErrorReport **err)
{
    KERR_CLEAR(err);
    Kerr_ErrorReport *lerr = nullptr;
    Kimg_Layer *layer = nullptr;
    Ksta_Statistics *stats = nullptr;
    const char *layerName = nullptr;
    double v = 0.0, t = 0.0, candidate = 0.0;

    Kstr_StringList *names = kimg_LayerGetNames(image->FileName, kint_GetInit(), &lerr);
    if (lerr || !names || names->count < 1) {
        /* a file without layers names no layer to match either */
        KERR_RAISE(err, 2, lerr, "Can not get layer name from %s!", image->FileName);
        goto done;
    }
    /* A negative index names no layer: the first layer is read. */
    if (settings->LayerIndex < 0) settings->LayerIndex = 0;
    if (settings->LayerIndex > names->count - 1) settings->LayerIndex = (int8_t)(names->count - 1);
    layerName = names->strings[settings->LayerIndex];

    layer = kimg_LayerOpen(layerName, kint_GetInit(), &lerr, 0);
    if (lerr || !layer) {
        KERR_RAISE(err, 2, lerr, "Can not open image layer %s!", layerName);
        goto done;
    }
    image->Rows = layer->height;
    image->Columns = layer->width;

    stats = kimg_StatisticsRead(layer, nullptr, &lerr);
    if (lerr || !stats) {
        kerr_DeleteErrorReportEx(&lerr);
        kmsc_HeapFree(stats);
        stats = nullptr;
        kimg_LayerComputeStatistics(layer, &lerr);
        if (lerr) {
            KERR_RAISE(err, 2, lerr, "Can not compute statistics %s!", layerName);
            goto done;
        }
        stats = kimg_StatisticsRead(layer, nullptr, &lerr);
        if (lerr || !stats) {
            KERR_RAISE(err, 2, lerr, "kimg_StatisticsRead failed with %s!", layerName);
            goto done;
        }
    }

    if (!greyStretch(layer->pixelType, stats->minimum, stats->maximum, &image->StretchScale, &image->StretchOffset)) {
        KERR_RAISE(err, 2, nullptr, "Image layer %s has the unsupported image type!", layerName);
        goto done;
    }

    v = std::fabs(stats->stddev) * image->StretchScale;
    if (!(std::fabs(v) >= 10.0)) {
        Kerr_ErrorReport *warning = nullptr;
        KERR_RAISE(&warning, 1, nullptr, "The contrast of image %s is very low, it may cause undesirable results.",
                   image->FileName);
        kerr_PrintErrorReport(warning, 0, nullptr);
        kerr_DeleteErrorReportEx(&warning);
        if (!std::isfinite(v)) v = 0.0; /* a layer of no countable pixels has no contrast */
    }

    t = v + 4.0;
    candidate = t < 19.0 ? t * t : std::pow(t, 1.0 + std::pow(0.992, t - 19.0));
    image->CandidateInterestThreshold = (float)candidate;
    image->InterestThreshold = (float)(2.0 * candidate);
    image->BackInterestThreshold = (float)(1.25 * candidate);

done:
    kimg_LayerClose(layer, nullptr);
    kmsc_HeapFree(stats);
    kstr_StringListDelete(names);
}

/* Levels of one image: halvings of (rows + columns) / 2 while it stays at
 * least 2 x topLevelSize. */
static int32_t levelsOf(const TieMatchImage *image, int32_t topLevelSize)
{
    int64_t h = ((int64_t)image->Rows + image->Columns) / 2;
    int32_t count = 0;
    while (h >= 2 * (int64_t)topLevelSize && h > 0) {
        h /= 2;
        count++;
    }
    return count;
}

extern "C" void EnsurePyramidAndStatis(TieMatchImage *images, TieMatchParameters *settings, Kmet_MeterInfo *meter,
                                       Kerr_ErrorReport **err)
{
    static const char *const name = "EnsureImagePyramid";
    KERR_CLEAR(err);
    Kerr_ErrorReport *lerr = nullptr;
    int32_t smallest = -1;

    for (int32_t i = 0; i < settings->ImageCount; i++) {
        TieMatchImage *image = &images[i];
        ReadImageStatis(image, settings, &lerr);
        if (lerr) {
            KERR_RAISE_AS(name, err, 2, lerr, "ReadImageStatis failed with %s!", image->FileName);
            return;
        }
        int32_t missing = kpho_PyramidLayersCheck(image->FileName, &lerr);
        if (lerr) {
            KERR_RAISE_AS(name, err, 2, lerr, "kpho_PyramidLayersCheck failed with %s!", image->FileName);
            return;
        }
        if (missing) {
            kpho_ComputePyramidLayers3x3(image->FileName, meter, &lerr);
            if (lerr) {
                KERR_RAISE_AS(name, err, 2, lerr, "kpho_ComputePyramidLayers failed with %s!", image->FileName);
                return;
            }
        }
        int32_t count = levelsOf(image, settings->TopLevelSize);
        if (smallest < 0 || count < smallest) smallest = count;
    }
    if (smallest < 0) smallest = 0;
    /* The per-level arrays hold 8 levels: larger images use the finest 8. */
    settings->LevelCount = (uint8_t)(1 + smallest > TIEMATCH_LEVELS ? TIEMATCH_LEVELS : 1 + smallest);
}
