/*
 * Pyramid layers of image files, layer by layer through the image-file
 * calls. Owns no records; never keeps a layer open past a call.
 */
#include "host/sensorlib/kpho_pyramid.h"
#include "host/hostcore/kimg.h"
#include "host/hostcore/kstr.h"

// The scan stops at the first layer found without its reduced layers, so later layers are not
// opened and an error in one of them goes unreported.
extern "C" int32_t kpho_PyramidLayersCheck(const char *fileName, Kerr_ErrorReport **err)
{
    KERR_CLEAR(err);
    Kerr_ErrorReport *local = nullptr;
    int32_t missing = 0;
    Kstr_StringList *names = kimg_LayerGetNames(fileName, nullptr, &local);
    if (local) {
        KERR_RAISE(err, 2, local, "Cannot check the pyramid layers of %s", fileName ? fileName : "(null)");
        return 0;
    }
    for (int32_t i = 0; i < names->count && !missing; i++) {
        Kimg_Layer *layer = kimg_LayerOpen(names->strings[i], nullptr, &local, KIMG_OPEN_READONLY, 0);
        // A failed open gives valid 0 without asking about the layer. The error branch below
        // leaves the loop before that 0 can be taken for a missing pyramid.
        int32_t valid = local ? 0 : kimg_SSLayerValid(layer, &local);
        // Closing reports into its own variable, so it cannot disturb an error already held in
        // local. The layer was only read, so a failure to close it is dropped.
        Kerr_ErrorReport *closing = nullptr;
        kimg_LayerClose(layer, &closing);
        kerr_DeleteErrorReportEx(&closing);
        if (local) {
            KERR_RAISE(err, 2, local, "Cannot check the pyramid layers of %s", fileName);
            break;
        }
        missing = !valid;
    }
    kstr_StringListDelete(names);
    return local ? 0 : missing;
}

extern "C" void kpho_ComputePyramidLayers3x3(const char *fileName, Kmet_MeterInfo *meter, Kerr_ErrorReport **err)
{
    KERR_CLEAR(err);
    Kerr_ErrorReport *local = nullptr;
    Kstr_StringList *names = kimg_LayerGetNames(fileName, nullptr, &local);
    if (local) {
        KERR_RAISE(err, 2, local, "Cannot compute the pyramid layers of %s", fileName ? fileName : "(null)");
        return;
    }
    for (int32_t i = 0; i < names->count; i++) {
        Kimg_Layer *layer = kimg_LayerOpen(names->strings[i], nullptr, &local, KIMG_OPEN_ACCESS, 1, 0);
        if (!local) {
            // Each layer gets an equal share of the meter whatever its size: with 4 layers, the
            // one at i = 1 runs from 25 to 50 percent.
            double from = 100.0 * i / names->count, to = 100.0 * (i + 1) / names->count;
            kimg_LayerComputeReducedLayers(layer, meter, from, to, &local);
        }
        Kerr_ErrorReport *closing = nullptr;
        kimg_LayerClose(layer, &closing);
        // A close that fails after a successful computation counts as a failure of the layer. When
        // an earlier error exists, that one is kept as the cause and the closing report is
        // deleted.
        if (!local) local = closing;
        else kerr_DeleteErrorReportEx(&closing);
        if (local) {
            KERR_RAISE(err, 2, local, "Cannot compute the pyramid layers of %s", fileName);
            break;
        }
    }
    if (!local && meter) kmet_MeterInfoPrint(meter, 100.0, nullptr);
    kstr_StringListDelete(names);
}
