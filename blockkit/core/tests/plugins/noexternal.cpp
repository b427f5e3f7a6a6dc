// Test plug-in: lacks ModelExternalGet and ModelExternalAssignParms, which is bound out of slot order.
#define PLUGIN_TITLES {"No External Model"}
#define PLUGIN_PREFIX
#define OMIT_ModelExternalGet
#define OMIT_ModelExternalAssignParms
#include "blockkit/core/tests/plugins/plugin_entries.h"
