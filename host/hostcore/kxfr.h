/*
 * Geometric transforms made of named sub-transforms, applied in order
 * (sub-transform 0 first) to 2-D points.
 *
 * A sub-transform is a name and a data pointer. The name selects its kind,
 * which says how its data is copied, freed, applied, inverted and compared.
 * One kind is built in: "Polynomial", whose data is a Kfga_Polynomial of
 * order 1. Data that only another library understands (a camera transform,
 * say) travels under a kind that library defines once with
 * kxfr_SubXFormKindDefine before it hands such data over.
 *
 * Ownership, one rule for splitting and rebuilding:
 *   A transform owns its name array, its data array, the names and the data.
 *   kxfr_XFormDataGet LENDS the transform's own arrays: the caller may read
 *   them and change data in place (or replace a data pointer in the lent
 *   array, freeing the one it replaces), but never frees them; they stay
 *   valid until the transform is freed or rebuilt.
 *   kxfr_XFormDataSet TAKES what it is given, whether it succeeds or fails:
 *   fresh arrays (made by the caller on the toolkit heap) are adopted as they
 *   are, with their names and data; arrays on loan from a live transform are
 *   copied and the lender keeps its own. Either way the caller frees nothing
 *   it passed to kxfr_XFormDataSet.
 */
#ifndef HOSTCORE_KXFR_H
#define HOSTCORE_KXFR_H

#include <stdint.h>
#include "host/hostcore/kerr.h"
#include "host/hostcore/kgda.h"
#include "host/hostcore/kfga_poly.h"

#ifdef __cplusplus
extern "C" {
#endif

typedef struct Kxfr_XForm Kxfr_XForm;

/* The name of the built-in order-1 polynomial sub-transform. */
#define KXFR_POLYNOMIAL_NAME "Polynomial"

/*
 * How the data of one sub-transform kind is handled. `copyData` and
 * `freeData` are required; the others may be null, which makes transforms
 * holding this kind unusable for points, not invertible, or equal only to
 * themselves (same data pointer), respectively.
 */
typedef struct Kxfr_SubXFormKind {
    /* A deep copy of the data, or null with a report. */
    void *(*copyData)(const void *data, Kerr_ErrorReport **err);
    /* Frees the data and all it owns. */
    void (*freeData)(void *data);
    /* Maps n points in place (x[i], y[i]); fails with a report. */
    void (*transformPoints)(const void *data, int32_t n, double *x, double *y, Kerr_ErrorReport **err);
    /* New data of the same kind for the inverse mapping, or null with a report. */
    void *(*invertData)(const void *data, Kerr_ErrorReport **err);
    /* Non-zero when the two data describe the same mapping. */
    int32_t (*sameData)(const void *a, const void *b);
} Kxfr_SubXFormKind;

/*
 * Makes `name` a sub-transform kind (the record is copied). Defining a name
 * again with the same functions is accepted; with other functions, or
 * redefining "Polynomial", is reported.
 */
void kxfr_SubXFormKindDefine(const char *name, const Kxfr_SubXFormKind *kind, Kerr_ErrorReport **err);

/*
 * A new transform of `count` sub-transforms from a name array and a data
 * array; takes both arrays and their contents (see the ownership rule).
 * `flags` is reserved: 0. Fails when count is below 1, an array, name or
 * data is null, or a name has no kind; on failure what it took is freed
 * (data of a name without a kind cannot be freed here and is left alone).
 */
Kxfr_XForm *kxfr_XFormDataSet(int32_t flags, int32_t count, char **names, void **datas, Kerr_ErrorReport **err);

/* Lends the transform's sub-transform count, name array and data array. */
void kxfr_XFormDataGet(Kxfr_XForm *xform, int32_t *count, char ***names, void ***datas, Kerr_ErrorReport **err);

/* A deep copy; `flags` reserved: 0. */
Kxfr_XForm *kxfr_XFormCopy(const Kxfr_XForm *xform, int32_t flags, Kerr_ErrorReport **err);

/* Frees *xform and all it owns and clears the pointer; null accepted. */
void kxfr_XFormFree(Kxfr_XForm **xform, Kerr_ErrorReport **err);

/*
 * Maps the points of `input` (2 x n doubles, points as columns) through the
 * transform. With `output` null a new 2 x n array is made and returned (the
 * caller owns it); otherwise `output` (2 x n doubles, may be `input`) is
 * written and returned. On failure null is returned and `output` is left
 * unchanged.
 */
Kgda_BaseData *kxfr_Transform(const Kxfr_XForm *xform, const Kgda_BaseData *input, Kgda_BaseData *output,
                              Kerr_ErrorReport **err);

/* A new transform mapping the other way: each sub-transform inverted, in
 * reverse order. `reserved` must be null. */
Kxfr_XForm *kxfr_XFormInvert(const Kxfr_XForm *xform, const void *reserved, Kerr_ErrorReport **err);

/* 1 when the transform can map points (every sub-transform's kind can);
 * 0 otherwise, also for null. Never reports. */
int32_t kxfr_XFormIsUsable(const Kxfr_XForm *xform, Kerr_ErrorReport **err);

/* Non-zero when both are null, or both have the same names in the same
 * order and each pair of data is the same mapping. Never reports. */
int32_t kxfr_XFormIsSame(const Kxfr_XForm *a, const Kxfr_XForm *b, Kerr_ErrorReport **err);

/* A transform of one "Polynomial" sub-transform holding a private copy of
 * `polynomial` (order 1). */
Kxfr_XForm *kxfr_XFormCreateFromAffinePoly(const Kfga_Polynomial *polynomial, Kerr_ErrorReport **err);

/*
 * When every sub-transform is a "Polynomial", writes their composition
 * x' = a0 + a1 x + a2 y, y' = b0 + b1 x + b2 y into `buffer` row by row as
 * (a1, a2, a0, b1, b2, b0), coefficient of x, of y, then the constant, and
 * returns `buffer`; otherwise (or for null) returns null without a report.
 * In this order a map model without rotation has buffer[1] = buffer[3] = 0.
 */
double *kxfr_XFormAffineExtractIfPresent(const Kxfr_XForm *xform, double buffer[6], Kerr_ErrorReport **err);

#ifdef __cplusplus
}
#endif

#endif
