/*
 * The toolkit context: one per process, made on first use and never freed.
 * It carries the projection package once kprj_Init has made it.
 */
#ifndef HOSTCORE_KINT_H
#define HOSTCORE_KINT_H

#include <stdint.h>
#include "host/hostcore/kerr.h"

#ifdef __cplusplus
extern "C" {
#endif

struct Kprj_Package;

typedef struct Kint_Toolkit {
    struct Kprj_Package *projectionPackage; /* null until kprj_Init */
} Kint_Toolkit;

/* The process's toolkit context (never null). */
Kint_Toolkit *kint_GetInit(void);
/* Readies the toolkit and returns its context; the same context as
 * kint_GetInit. Cannot fail here; `err` is cleared. */
Kint_Toolkit *kint_InitToolkit(Kerr_ErrorReport **err);

#ifdef __cplusplus
}
#endif

#endif
