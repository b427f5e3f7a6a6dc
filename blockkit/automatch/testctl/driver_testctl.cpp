/*
 * Test control of the matching driver (driver_testctl.h): reading the
 * library's own stages and replacing the ones BaseComputation calls. Built
 * only into the library's test form, never into the production library.
 */
#include "blockkit/automatch/driver_testctl.h"

extern "C" void ktc_TieDriverStagesBuilt(TieDriverStages *out)
{
    if (out) *out = *TieDriverStagesBuiltGet();
}

extern "C" void ktc_TieDriverStagesSet(const TieDriverStages *replacement)
{
    *TieDriverStagesInUse() = replacement ? *replacement : *TieDriverStagesBuiltGet();
}
