// Test plug-in: a block model whose editor takes rotated affine models
// (a "Polynomial" with a rotation term) and moves them 10 units along the
// first output; north-up models it leaves to others.
#define PLUGIN_TITLES {"Rotated Model"}
#define PLUGIN_PREFIX
#define OMIT_XFormIsEditable
#define OMIT_XFormEdit
#include "blockkit/core/tests/plugins/plugin_entries.h"

static int32_t rotated(const char *name, void *data)
{
    if (!name || !data || strcmp(name, KXFR_POLYNOMIAL_NAME) != 0) return 0;
    const Kfga_Polynomial *p = (const Kfga_Polynomial *)data;
    if (p->Order != 1 || !p->Coefficients || p->Coefficients->columns < 2 || p->Coefficients->rows < 2) return 0;
    return KGDA_F64(p->Coefficients, 0, 1) != 0.0 || KGDA_F64(p->Coefficients, 1, 0) != 0.0;
}

EXPORT int32_t XFormIsEditable(const char *name, void *data)
{
    record("XFormIsEditable", nullptr);
    return rotated(name, data);
}

EXPORT int32_t XFormEdit(const char *name, void **data)
{
    record("XFormEdit", nullptr);
    if (!rotated(name, *data)) return 1;
    Kfga_Polynomial *p = (Kfga_Polynomial *)*data;
    KGDA_F64(p->Constants, 0, 0) += 10.0;
    return 0;
}
