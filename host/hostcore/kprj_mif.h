/*
 * Projections in MIF form: a prepared projection's parameters as a MIF
 * object of the design "Kprj_ProParameters" (with "Kprj_Spheroid" and
 * "Kprj_Datum"), laid out as Kprj_ProParameters, and back.
 */
#ifndef HOSTCORE_KPRJ_MIF_H
#define HOSTCORE_KPRJ_MIF_H

#include "host/hostcore/kerr.h"
#include "host/hostcore/kmif.h"
#include "host/hostcore/kprj.h"

#ifdef __cplusplus
extern "C" {
#endif

/* Stores in *design a free-standing copy of the design "Kprj_ProParameters"
 * (the caller destroys it with kmif_DesignDestroy) and in *object a MIF
 * object of the projection's parameters (kmif_ObjectFree with that design),
 * or null for a null projection. Both outputs null and a report on failure. */
void kprj_ProjectionConvertToMIFable(const Kprj_Projection *projection, void **object, Kmif_Design **design,
                                     Kerr_ErrorReport **err);
/* A prepared projection of the parameters held by a MIF object of the design
 * "Kprj_ProParameters"; null without a report for a null object; null and a
 * report for a design of other items or parameters that cannot be prepared. */
Kprj_Projection *kprj_ProjectionConvertFromMIFable(const void *object, const Kmif_Design *design,
                                                   Kerr_ErrorReport **err);

#ifdef __cplusplus
}
#endif

#endif
