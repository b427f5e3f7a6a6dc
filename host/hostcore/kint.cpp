/*
 * The process's toolkit context. Static storage, so that it never counts as
 * a live heap block in leak checks.
 */
#include "host/hostcore/kint.h"

static Kint_Toolkit toolkit;

extern "C" Kint_Toolkit *kint_GetInit(void) { return &toolkit; }

extern "C" Kint_Toolkit *kint_InitToolkit(Kerr_ErrorReport **err)
{
    KERR_CLEAR(err);
    return &toolkit;
}
