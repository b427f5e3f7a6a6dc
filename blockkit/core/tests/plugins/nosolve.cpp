// Test plug-in: lacks the required (never called) ModelSolve.
#define PLUGIN_TITLES {"No Solve Model"}
#define PLUGIN_PREFIX
#define OMIT_ModelSolve
#include "blockkit/core/tests/plugins/plugin_entries.h"
