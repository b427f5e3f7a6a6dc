/*
 * The host's session log and the process exit. Headless, log lines are kept
 * for test control and written to stderr; the process exit goes to a hook
 * when a test has set one (ksmg_testctl.h).
 */
#ifndef HOSTCORE_KSMG_H
#define HOSTCORE_KSMG_H

#include <stdint.h>
#include "host/hostcore/kerr.h"

#ifdef __cplusplus
extern "C" {
#endif

/* Writes one line, formatted as printf would, at `level` (0 or 1: the
 * system's two levels; any value is kept as given). A null format or a line
 * that cannot be formatted is a report and nothing is logged. */
void ksmg_LogMessage(int32_t level, Kerr_ErrorReport **err, const char *format, ...);

/* Ends the process with `code`. With a test hook set, the hook is called
 * instead and this call returns to its caller. */
void ksmg_ProcessExit(int32_t code);

#ifdef __cplusplus
}
#endif

#endif
