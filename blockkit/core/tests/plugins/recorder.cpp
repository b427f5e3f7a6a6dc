// Test plug-in: every entry, plain names; records every call.
#define PLUGIN_TITLES {"Recorder Model", "Shared Title", "Failing Model"}
#define PLUGIN_PREFIX
#include "blockkit/core/tests/plugins/plugin_entries.h"
