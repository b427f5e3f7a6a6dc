/*
 * Map information of image layers as a transform: the projection name, the
 * unit name and the map model, the affine transform from map coordinates to
 * pixel centres (column, row of level 0, rows downward); what is stored is
 * its inverse, from pixel centres to map coordinates. A north-up
 * model is the layer's map info (Kprj_MapInfo); any other affine model is
 * kept beside it as the layer's map model, so that what is written is read
 * back. Owns no records; what it returns belongs to the caller. It never
 * stores a model it cannot give back exactly (only affine models are
 * stored).
 */
#include "host/hostcore/kimg.h"
#include "host/hostcore/kimg_internal.h"
#include "host/hostcore/kfga_poly.h"
#include "host/hostcore/kmsc.h"
#include "host/hostcore/kstr.h"
#include "host/hostcore/kxfr.h"

#include <cstring>

/* A transform of the affine (a0, a1, a2, b0, b1, b2), or null with a report. */
static Kxfr_XForm *affineTransform(const double c[6], Kerr_ErrorReport **err)
{
    Kerr_ErrorReport *local = nullptr;
    Kxfr_XForm *xform = nullptr;
    Kfga_Polynomial *p = kfga_BasePolynomialCreate(1, 2, 2, KPIX_F64, &local);
    if (p) {
        KGDA_F64(p->Constants, 0, 0) = c[0];
        KGDA_F64(p->Coefficients, 0, 0) = c[1];
        KGDA_F64(p->Coefficients, 0, 1) = c[2];
        KGDA_F64(p->Constants, 1, 0) = c[3];
        KGDA_F64(p->Coefficients, 1, 0) = c[4];
        KGDA_F64(p->Coefficients, 1, 1) = c[5];
        xform = kxfr_XFormCreateFromAffinePoly(p, &local);
    }
    kfga_PolynomialPrivateDelete(p, nullptr);
    if (!xform) KERR_RAISE(err, 2, local, "Cannot make the map model");
    return xform;
}

/* The inverse of the affine (a0, a1, a2, b0, b1, b2) in the same order; 0
 * when it is singular. */
static int32_t invertAffine(const double c[6], double out[6])
{
    double det = c[1] * c[5] - c[2] * c[4];
    if (det == 0.0 || !(det == det)) return 0;
    out[1] = c[5] / det;
    out[2] = -c[2] / det;
    out[4] = -c[4] / det;
    out[5] = c[1] / det;
    out[0] = -(out[1] * c[0] + out[2] * c[3]);
    out[3] = -(out[4] * c[0] + out[5] * c[3]);
    return 1;
}

extern "C" void kimg_LayerMapInformationRead(Kimg_Layer *layer, char **proName, char **units, Kxfr_XForm **xform,
                                             Kerr_ErrorReport **err)
{
    KERR_CLEAR(err);
    Kerr_ErrorReport *local = nullptr;
    char *pro = nullptr, *unit = nullptr;
    double c[6];
    Kprj_MapInfo *m = nullptr;
    Kxfr_XForm *model = nullptr;
    int32_t found;
    if (proName) *proName = nullptr;
    if (units) *units = nullptr;
    if (xform) *xform = nullptr;
    double inverse[6];
    if (!layer || !layer->state || !layer->state->store || !xform) {
        KERR_RAISE(err, 2, nullptr, "No open layer, or no place for its map information");
        return;
    }
    Kimg_LayerState *s = layer->state;
    found = kimg_StoreMapModelGet(s->store, &s->stored, &pro, &unit, c, &local);
    if (found == 0) {
        m = kimg_StoreMapInfoGet(s->store, &s->stored, &local);
        if (m) {
            c[0] = m->upperLeftCenter.x;
            c[1] = m->pixelSize.width;
            c[2] = 0.0;
            c[3] = m->upperLeftCenter.y;
            c[4] = 0.0;
            c[5] = -m->pixelSize.height;
            /* The record's texts become the caller's. */
            pro = m->proName.data;
            unit = m->units.data;
            m->proName.data = m->units.data = nullptr;
            kprj_MapInfoFree(&m);
            found = 1;
        }
    }
    if (local) {
        KERR_RAISE(err, 2, local, "Cannot read the map information of %s", layer->name);
        goto failed;
    }
    if (!found) return;
    if (!invertAffine(c, inverse)) {
        KERR_RAISE(err, 2, nullptr, "The map model of %s is singular", layer->name);
        goto failed;
    }
    model = affineTransform(inverse, &local);
    if (!model) {
        KERR_RAISE(err, 2, local, "Cannot read the map information of %s", layer->name);
        goto failed;
    }
    if (proName) *proName = pro;
    else kmsc_HeapFree(pro);
    if (units) *units = unit;
    else kmsc_HeapFree(unit);
    *xform = model;
    return;
failed:
    kmsc_HeapFree(pro);
    kmsc_HeapFree(unit);
}

extern "C" void kimg_LayerMapInformationWrite(Kimg_Layer *layer, const char *proName, const char *units,
                                              const Kxfr_XForm *xform, Kerr_ErrorReport **err)
{
    KERR_CLEAR(err);
    Kerr_ErrorReport *local = nullptr;
    double e[6], given[6], c[6];
    Kprj_MapInfo m;
    int32_t northUp;
    if (!layer || !layer->state || !layer->state->store) {
        KERR_RAISE(err, 2, nullptr, "No open layer");
        return;
    }
    Kimg_LayerState *s = layer->state;
    if (xform) {
        if (!kxfr_XFormAffineExtractIfPresent(xform, e, &local)) {
            KERR_RAISE(err, 2, local, "Only an affine map model can be stored for %s", layer->name);
            return;
        }
        /* (a1, a2, a0, b1, b2, b0) into (a0, a1, a2, b0, b1, b2). */
        given[0] = e[2], given[1] = e[0], given[2] = e[1], given[3] = e[5], given[4] = e[3], given[5] = e[4];
        /* Stored from pixel centres to map coordinates. */
        if (!invertAffine(given, c)) {
            KERR_RAISE(err, 2, nullptr, "The map model given for %s is singular", layer->name);
            return;
        }
    }
    /* North up, x growing with the column and y falling with the row: what
     * map info describes. */
    northUp = xform && c[2] == 0.0 && c[4] == 0.0 && c[1] > 0.0 && c[5] < 0.0;
    memset(&m, 0, sizeof m);
    if (northUp) {
        m.proName.data = (char *)proName;
        m.proName.count = proName ? (int32_t)strlen(proName) + 1 : 0;
        m.units.data = (char *)units;
        m.units.count = units ? (int32_t)strlen(units) + 1 : 0;
        m.upperLeftCenter.x = c[0];
        m.upperLeftCenter.y = c[3];
        m.lowerRightCenter.x = c[0] + c[1] * (s->stored.width - 1);
        m.lowerRightCenter.y = c[3] + c[5] * (s->stored.height - 1);
        m.pixelSize.width = c[1];
        m.pixelSize.height = -c[5];
    }
    kimg_StoreBatchBegin(s->store, &local);
    if (!local) {
        kimg_StoreMapInfoPut(s->store, &s->stored, northUp ? &m : nullptr, &local);
        if (!local)
            kimg_StoreMapModelPut(s->store, &s->stored, proName, units, xform && !northUp ? c : nullptr, &local);
        if (!local) kimg_StoreBatchCommit(s->store, &local);
        else kimg_StoreBatchRollback(s->store);
    }
    if (local) KERR_RAISE(err, 2, local, "Cannot write the map information of %s", layer->name);
}
