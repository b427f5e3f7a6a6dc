/*
 * Busy meters of dialog frames over the toolkit's progress meters.
 */
#include "host/scriptui/koml_busymeter.h"

extern "C" void koml_FrameBusyMeterDestroy(Kmet_MeterInfo *meter)
{
    Kerr_ErrorReport *lerr = nullptr;
    kmet_MeterInfoDestroy(meter, &lerr);
    kerr_DeleteErrorReportEx(&lerr);
}
