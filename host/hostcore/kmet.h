/*
 * Progress meters: a task name, a percentage done and a cancel button that
 * long loops poll. Headless: on a terminal the progress goes to stderr; a
 * test presses the cancel button through kmet_testctl.h.
 */
#ifndef HOSTCORE_KMET_H
#define HOSTCORE_KMET_H

#include <stdint.h>
#include "host/hostcore/kerr.h"

#ifdef __cplusplus
extern "C" {
#endif

typedef struct Kmet_MeterInfo Kmet_MeterInfo;

/* A new meter showing `task` (may be null) under `title`; `flags` reserved. */
Kmet_MeterInfo *kmet_MeterInfoCreate(const char *task, const char *title, int32_t flags, Kerr_ErrorReport **err);
/* Closes the meter; null accepted. */
void kmet_MeterInfoDestroy(Kmet_MeterInfo *meter, Kerr_ErrorReport **err);
void kmet_MeterInfoChangeTaskName(Kmet_MeterInfo *meter, const char *task, Kerr_ErrorReport **err);
/* Shows `percent` done (0..100). */
void kmet_MeterInfoPrint(Kmet_MeterInfo *meter, double percent, Kerr_ErrorReport **err);
/* Non-zero once the cancel button has been pressed (it stays pressed until
 * reset). A null meter asks the most recently created meter that is still open. */
int32_t kmet_MeterCancelQuery(Kmet_MeterInfo *meter, Kerr_ErrorReport **err);
/* Releases the cancel button; a null meter means the most recent open meter. */
void kmet_MeterCancelReset(Kmet_MeterInfo *meter, Kerr_ErrorReport **err);

#ifdef __cplusplus
}
#endif

#endif
