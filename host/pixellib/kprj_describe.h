/*
 * Projection texts for dialogs: a one-line description of projection
 * parameters and the conversion of the projection library's counted
 * strings to heap texts.
 */
#ifndef PIXELLIB_KPRJ_DESCRIBE_H
#define PIXELLIB_KPRJ_DESCRIBE_H

#include "host/hostcore/kprj.h"

#ifdef __cplusplus
extern "C" {
#endif

/* "name" or "name Zone n" (zone above 0) as a new heap text; null for null
 * parameters, a projection without a name, or no memory. */
char *kprj_ProjectionDescribe(const Kprj_ProParameters *parameters);
/* The counted string as a new heap text ("" for an empty one); null for a
 * null string or no memory. */
char *kprj_CharStrToString(const Kprj_CharStr *string);

#ifdef __cplusplus
}
#endif

#endif
