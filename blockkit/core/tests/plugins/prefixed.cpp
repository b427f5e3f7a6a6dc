// Test plug-in: every entry exported with its base name as prefix.
#define PLUGIN_TITLES {"Prefixed Model", "Shared Title"}
#define PLUGIN_PREFIX prefixed_
#include "blockkit/core/tests/plugins/plugin_entries.h"
