// Test plug-in: its title list gives a count but no array.
#define PLUGIN_TITLES {"Null Model"}
#define PLUGIN_PREFIX
#define PLUGIN_TITLE_MODE 3
#include "blockkit/core/tests/plugins/plugin_entries.h"
