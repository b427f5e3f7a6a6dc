// Test plug-in: its title list succeeds with a count of 0.
#define PLUGIN_TITLES {"Zero Model"}
#define PLUGIN_PREFIX
#define PLUGIN_TITLE_MODE 2
#include "blockkit/core/tests/plugins/plugin_entries.h"
