/*
 * Busy meters of dialog frames: the progress meter a frame shows while a long
 * run works. Headless, a busy meter is a plain progress meter (kmet.h), so
 * the cancel button is pressed through kmet_testctl.h.
 */
#ifndef SCRIPTUI_KOML_BUSYMETER_H
#define SCRIPTUI_KOML_BUSYMETER_H

#include "host/hostcore/kmet.h"

#ifdef __cplusplus
extern "C" {
#endif

/* Closes a frame's busy meter; null accepted. */
void koml_FrameBusyMeterDestroy(Kmet_MeterInfo *meter);

#ifdef __cplusplus
}
#endif

#endif
