/*
 * Descriptor tables of layers and the per-layer change time. A layer's
 * descriptor table holds per-bin columns beside its pixels; its "Histogram"
 * column is the stored histogram, so a layer with statistics always has a
 * table. Owns the Kimg_Table record an open full-resolution layer carries
 * (made and dropped here as the table comes and goes). Reaches the file only
 * through the block store, inside the store's batches.
 */
#include "host/hostcore/kimg.h"
#include "host/hostcore/kimg_internal.h"
#include "host/hostcore/kmsc.h"
#include "host/hostcore/kstr.h"
#include "host/hostcore/ktim.h"

#include <cstring>

static const char tablePath[] = ":Descriptor_Table";

static int32_t layerUsable(Kimg_Layer *layer, const char *function, Kerr_ErrorReport **err)
{
    if (!layer || !layer->state || !layer->state->store) {
        KERR_RAISE_AS(function, err, 2, nullptr, "No open layer");
        return 0;
    }
    return 1;
}

static void tableFree(Kimg_Table *table)
{
    if (!table) return;
    kmsc_HeapFree(table->node);
    kmsc_HeapFree(table);
}

void kimg_LayerTableRefresh(Kimg_Layer *layer, Kerr_ErrorReport **err)
{
    KERR_CLEAR(err);
    Kerr_ErrorReport *local = nullptr;
    Kimg_LayerState *s = layer->state;
    int32_t columns = layer->level == 0 ? kimg_StoreTableColumns(s->store, &s->stored, nullptr, &local) : 0;
    if (columns < 0) {
        KERR_RAISE_AS("kimg_LayerOpen", err, 2, local, "Cannot read the descriptor table of %s", layer->name);
        return;
    }
    if (columns == 0) {
        tableFree(layer->table);
        layer->table = nullptr;
        return;
    }
    if (layer->table) return;
    Kimg_Table *table = (Kimg_Table *)kmsc_HeapMalloc(sizeof *table);
    char *node = kstr_Sprintf(":%s%s", s->stored.name, tablePath);
    if (!table || !node) {
        kmsc_HeapFree(table);
        kmsc_HeapFree(node);
        KERR_RAISE_AS("kimg_LayerOpen", err, 2, nullptr, "Out of memory reading the descriptor table of %s",
                      layer->name);
        return;
    }
    table->node = node;
    layer->table = table;
}

void kimg_LayerChanged(Kimg_Layer *layer, Kerr_ErrorReport **err)
{
    KERR_CLEAR(err);
    Kimg_LayerState *s = layer->state;
    kimg_StoreChangeTimePut(s->store, &s->stored, (double)ktim_Now(), err);
}

extern "C" Kstr_StringList *kimg_TableListColumns(Kimg_Layer *layer, Kerr_ErrorReport **err)
{
    KERR_CLEAR(err);
    Kerr_ErrorReport *local = nullptr;
    if (!layerUsable(layer, __func__, err)) return nullptr;
    Kstr_StringList *names = (Kstr_StringList *)kmsc_HeapMalloc(sizeof *names);
    if (!names) {
        KERR_RAISE(err, 2, nullptr, "Out of memory listing the descriptor table of %s", layer->name);
        return nullptr;
    }
    names->count = 0;
    names->strings = nullptr;
    /* Reduced layers carry no table of their own. */
    if (layer->level == 0) kimg_StoreTableColumns(layer->state->store, &layer->state->stored, names, &local);
    if (local) {
        kstr_StringListDelete(names);
        KERR_RAISE(err, 2, local, "Cannot list the descriptor table of %s", layer->name);
        return nullptr;
    }
    return names;
}

extern "C" void kimg_TableRemove(Kimg_Layer *layer, const char *path, Kerr_ErrorReport **err)
{
    KERR_CLEAR(err);
    Kerr_ErrorReport *local = nullptr;
    if (!layerUsable(layer, __func__, err)) return;
    Kimg_LayerState *s = layer->state;
    if (!path || strcmp(path, tablePath) != 0 || layer->level != 0) {
        KERR_RAISE(err, 2, nullptr, "Layer %s has no descriptor table \"%s\"", layer->name, path ? path : "(null)");
        return;
    }
    kimg_StoreBatchBegin(s->store, &local);
    if (local) {
        KERR_RAISE(err, 2, local, "Cannot remove the descriptor table of %s", layer->name);
        return;
    }
    kimg_StoreTableRemove(s->store, &s->stored, &local);
    if (!local) kimg_LayerChanged(layer, &local);
    if (!local) kimg_StoreBatchCommit(s->store, &local);
    else kimg_StoreBatchRollback(s->store);
    if (local) {
        KERR_RAISE(err, 2, local, "Cannot remove the descriptor table of %s", layer->name);
        return;
    }
    tableFree(layer->table);
    layer->table = nullptr;
}
