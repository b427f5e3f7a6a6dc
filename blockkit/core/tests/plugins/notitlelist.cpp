// Test plug-in: lacks InstanceTitleListGet.
#define PLUGIN_TITLES {"Unlisted Model"}
#define PLUGIN_PREFIX
#define OMIT_InstanceTitleListGet
#include "blockkit/core/tests/plugins/plugin_entries.h"
