/*
 * Headless viewer connection. Owns the connection records that test control
 * makes (markers by id, per-layer look-up tables); hands out only heap copies
 * of tables, never its own storage.
 */
#include "host/hostcore/kvue.h"
#include "host/hostcore/kvue_testctl.h"
#include "host/hostcore/kmsc.h"

#include <cstring>
#include <map>
#include <set>
#include <vector>

namespace {
struct LayerLUT {
    int32_t counts[4];
    std::vector<double> tables[4];
    unsigned char info[16];
};
}

struct Kvue_Connection {
    int32_t nextSelector;
    std::set<int32_t> selectors;
    std::map<int32_t, LayerLUT> layers;
    bool failNextLUT;
};

extern "C" void kvue_SelectorDestroy(Kvue_Connection *connection, int32_t selector, Kerr_ErrorReport **err)
{
    KERR_CLEAR(err);
    if (!connection) {
        KERR_RAISE(err, 2, nullptr, "No viewer connection");
        return;
    }
    if (connection->selectors.erase(selector) == 0) KERR_RAISE(err, 2, nullptr, "No selector %d in the viewer", (int)selector);
}

extern "C" void kvue_LayerGetLUT(Kvue_Connection *connection, int32_t layer, double **table0, double **table1,
                                 double **table2, double **table3, int32_t counts[4], void *viewerInfo,
                                 Kerr_ErrorReport **err)
{
    KERR_CLEAR(err);
    if (!connection) {
        KERR_RAISE(err, 2, nullptr, "No viewer connection");
        return;
    }
    if (connection->failNextLUT) {
        connection->failNextLUT = false;
        KERR_RAISE(err, 2, nullptr, "The viewer did not answer the table query of layer %d", (int)layer);
        return;
    }
    auto found = connection->layers.find(layer);
    if (found == connection->layers.end()) {
        KERR_RAISE(err, 2, nullptr, "No layer %d in the viewer", (int)layer);
        return;
    }
    const LayerLUT &lut = found->second;
    double *made[4] = {nullptr, nullptr, nullptr, nullptr};
    for (int c = 0; c < 4; c++) {
        if (lut.counts[c] <= 0) continue;
        made[c] = (double *)kmsc_HeapMalloc(sizeof(double) * (size_t)lut.counts[c]);
        if (!made[c]) {
            for (int k = 0; k < c; k++) kmsc_HeapFree(made[k]);
            KERR_RAISE(err, 2, nullptr, "Out of memory for the look-up table of layer %d", (int)layer);
            return;
        }
        memcpy(made[c], lut.tables[c].data(), sizeof(double) * (size_t)lut.counts[c]);
    }
    double **outs[4] = {table0, table1, table2, table3};
    for (int c = 0; c < 4; c++) {
        if (outs[c]) *outs[c] = made[c];
        else kmsc_HeapFree(made[c]);
        if (counts) counts[c] = lut.counts[c];
    }
    if (viewerInfo) memcpy(viewerInfo, lut.info, sizeof lut.info);
}

extern "C" Kvue_Connection *ktc_VueConnectionCreate(void)
{
    Kvue_Connection *c = new Kvue_Connection;
    c->nextSelector = 1;
    c->failNextLUT = false;
    return c;
}

extern "C" void ktc_VueConnectionDestroy(Kvue_Connection *connection) { delete connection; }

extern "C" int32_t ktc_VueSelectorCreate(Kvue_Connection *connection)
{
    if (!connection) return 0;
    int32_t id = connection->nextSelector++;
    connection->selectors.insert(id);
    return id;
}

extern "C" int32_t ktc_VueSelectorExists(Kvue_Connection *connection, int32_t selector)
{
    return connection && connection->selectors.count(selector) ? 1 : 0;
}

extern "C" void ktc_VueLayerLUTSet(Kvue_Connection *connection, int32_t layer, const int32_t counts[4],
                                   const double *const tables[4], const unsigned char *viewerInfo)
{
    if (!connection) return;
    LayerLUT lut;
    for (int c = 0; c < 4; c++) {
        lut.counts[c] = counts[c];
        if (counts[c] > 0 && tables[c]) lut.tables[c].assign(tables[c], tables[c] + counts[c]);
        else lut.tables[c].assign(counts[c] > 0 ? (size_t)counts[c] : 0, 0.0);
    }
    if (viewerInfo) memcpy(lut.info, viewerInfo, sizeof lut.info);
    else memset(lut.info, 0, sizeof lut.info);
    connection->layers[layer] = lut;
}

extern "C" void ktc_VueLayerLUTFailNext(Kvue_Connection *connection)
{
    if (connection) connection->failNextLUT = true;
}
