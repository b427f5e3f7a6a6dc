/*
 * The windowing system's version as the dialog runtime reports it. The
 * stand-in runs headless and reports a fixed version, 6, unless test
 * control sets another.
 */
#include "host/scriptui/koml_version.h"
#include "host/scriptui/koml_version_testctl.h"

static int32_t reportedVersion = 6;

extern "C" int32_t koml_WindowsVersionGet(void) { return reportedVersion; }

extern "C" void ktc_OmlWindowsVersionSet(int32_t version) { reportedVersion = version; }
