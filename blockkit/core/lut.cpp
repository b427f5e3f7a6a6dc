/*
 * Viewer look-up tables. Owns each ImageLUT and the channel tables the
 * viewer handed over; the adjusted tables belong to the caller. Never hands
 * back a record whose tables were not filled by a successful viewer query.
 */
#include "blockkit/core/lut.h"
#include "host/hostcore/kmsc.h"

#include <cfloat>
#include <cstring>

extern "C" ImageLUT *kpho_SetupImageLUT(Kvue_Connection *viewer, int32_t layer, Kerr_ErrorReport **err)
{
    KERR_CLEAR(err);
    Kerr_ErrorReport *lerr = nullptr;
    ImageLUT *lut = (ImageLUT *)kmsc_HeapMalloc(sizeof *lut);
    if (!lut) {
        KERR_RAISE(err, 2, nullptr, "Out of memory for a look-up table");
        return nullptr;
    }
    memset(lut, 0, sizeof *lut);
    lut->Brightness = 50;
    lut->Contrast = 50;
    kvue_LayerGetLUT(viewer, layer, &lut->Tables[0], &lut->Tables[1], &lut->Tables[2], &lut->Tables[3],
                     lut->Counts, lut->ViewerInfo, &lerr);
    if (lerr) {
        /* After a failed query the outputs are not the viewer's tables: free
         * only the record, which still holds nulls from above. */
        kmsc_HeapFree(lut);
        KERR_RAISE(err, 2, lerr, "kvue_LayerGetLUT failed");
        return nullptr;
    }
    for (int c = 0; c < 4; c++) {
        if (lut->Counts[c] <= 0 || !lut->Tables[c]) continue;
        lut->Min[c] = lut->Max[c] = lut->Tables[c][0];
        for (int32_t i = 1; i < lut->Counts[c]; i++) {
            double v = lut->Tables[c][i];
            if (v < lut->Min[c]) lut->Min[c] = v;
            if (v > lut->Max[c]) lut->Max[c] = v;
        }
    }
    return lut;
}

extern "C" double *kpho_AdjustLut(const double *values, int32_t count, int32_t brightness, int32_t contrast,
                                  double min, double max, Kerr_ErrorReport **err)
{
    KERR_CLEAR(err);
    if (!values || count <= 0) return nullptr;
    double *out = (double *)kmsc_HeapMalloc(sizeof(double) * (size_t)count);
    if (!out) return nullptr;
    double mid = (min + max) * 0.5;
    double centre = mid + (brightness - 50) * 0.02 * max;
    double slope = contrast < 100 ? (double)contrast / (100 - contrast) : DBL_MAX;
    for (int32_t i = 0; i < count; i++) {
        double v = centre + (values[i] - mid) * slope;
        if (v < 0.0) v = 0.0;
        else if (v >= 255.0) v = 255.0;
        out[i] = v;
    }
    return out;
}

extern "C" void kpho_ImageLUTDelete(ImageLUT **lut)
{
    if (!lut || !*lut) return;
    for (int c = 0; c < 4; c++)
        if ((*lut)->Counts[c] > 0) kmsc_HeapFree((*lut)->Tables[c]);
    kmsc_HeapFree(*lut);
    *lut = nullptr;
}
