// Test plug-in: its title list answers with a negative result.
#define PLUGIN_TITLES {"Negative Model"}
#define PLUGIN_PREFIX
#define PLUGIN_TITLE_MODE 1
#include "blockkit/core/tests/plugins/plugin_entries.h"
