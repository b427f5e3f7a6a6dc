/*
 * Layer information beside the pixels: name parts, write permission, time
 * stamps, statistics skip factors, compression and the description of a
 * map model, read from what the open layer's store holds without changing
 * it; and the edits that do change the file: renaming and removing a
 * layer, removing its reduced layers (in the file and in the ".rrd" side
 * file), changing its layer type and writing its projection.
 */
#include "host/hostcore/kimg_info.h"
#include "host/hostcore/kimg_internal.h"
#include "host/hostcore/kmsc.h"
#include "host/hostcore/kpmg.h"
#include "host/hostcore/kstr.h"
#include "host/hostcore/kxfr.h"

#include <sys/stat.h>
#include <unistd.h>
#include <cmath>
#include <cstdio>
#include <cstring>
#include <new>
#include <string>

/* Pixels counted at most when the default skip factors are chosen, unless
 * the preference "image" / "statistics_coverage" says otherwise. */
static const double defaultStatisticsCoverage = 1048576.0;

// Copies `count` bytes and adds the terminator itself, so `from` may point into the middle of a
// longer text. A count of 0 gives a new empty text, which means a null result tells of a failed
// allocation and not of an empty part. The caller releases the copy with kmsc_HeapFree.
static char *copyRange(const char *from, size_t count)
{
    char *text = (char *)kmsc_HeapMalloc(count + 1);
    if (!text) return nullptr;
    memcpy(text, from, count);
    text[count] = 0;
    return text;
}

// Works backwards from the last '(' so that parentheses earlier in the path stay part of the file
// name: "/data/a(1).img(:b)" gives "/data/", "a(1).img" and ":b". Text after the last ')' is
// ignored. Each part handed out belongs to the caller.
extern "C" void kimg_LayerNameParse(const char *name, char **folder, char **file, char **layer,
                                    Kerr_ErrorReport **err)
{
    KERR_CLEAR(err);
    char *parts[3] = {nullptr, nullptr, nullptr};
    const char *open = name ? strrchr(name, '(') : nullptr;
    const char *close = open ? strchr(open, ')') : nullptr;
    const char *slash;
    size_t folderLength;
    if (folder) *folder = nullptr;
    if (file) *file = nullptr;
    if (layer) *layer = nullptr;
    // `open` must be tested before open[1] is read; if the '(' ends the name, open[1] is the
    // terminator and the name is refused.
    if (!open || open[1] != ':' || !close) {
        KERR_RAISE(err, 2, nullptr, "%s is not a layer name", name ? name : "(null)");
        return;
    }
    // The search for the folder starts at the '(' and not at the end of the name, so a '/' inside
    // the layer part does not count: "a.img(:x/y)" has the folder "" and the file "a.img".
    slash = open;
    while (slash > name && slash[-1] != '/') slash--;
    folderLength = (size_t)(slash - name);
    parts[0] = copyRange(name, folderLength);
    parts[1] = copyRange(slash, (size_t)(open - slash));
    parts[2] = copyRange(open + 1, (size_t)(close - open - 1));
    // All three copies exist before the first is handed out, so running out of memory leaves every
    // out-parameter null instead of a partly filled result.
    if (!parts[0] || !parts[1] || !parts[2]) {
        KERR_RAISE(err, 2, nullptr, "Out of memory parsing %s", name);
        for (char *p : parts) kmsc_HeapFree(p);
        return;
    }
    // A part the caller did not ask for has no owner, so it is freed here.
    if (folder) *folder = parts[0]; else kmsc_HeapFree(parts[0]);
    if (file) *file = parts[1]; else kmsc_HeapFree(parts[1]);
    if (layer) *layer = parts[2]; else kmsc_HeapFree(parts[2]);
}

// The functions below that take an open layer's store or state directly rely on this test first;
// each pointer on the way is checked before it is followed.
static int32_t layerOpen(const Kimg_Layer *layer)
{
    return layer && layer->state && layer->state->store;
}

extern "C" int32_t kimg_LayerReadOnlyQuery(Kimg_Layer *layer, Kerr_ErrorReport **err)
{
    KERR_CLEAR(err);
    if (!layerOpen(layer)) {
        KERR_RAISE(err, 2, nullptr, "No open layer");
        // The failure answer is 1, so a caller that looks only at the result treats the layer as
        // one it may not write.
        return 1;
    }
    return layer->level != 0 || !kimg_StoreWritable(layer->state->store);
}

extern "C" double kimg_LayerGetTimeStamp(Kimg_Layer *layer, Kerr_ErrorReport **err)
{
    KERR_CLEAR(err);
    struct stat info;
    if (!layerOpen(layer)) {
        KERR_RAISE(err, 2, nullptr, "No open layer");
        return 0.0;
    }
    Kerr_ErrorReport *local = nullptr;
    double changed = 0.0;
    int32_t found = kimg_StoreChangeTimeGet(layer->state->store, &layer->state->stored, &changed, &local);
    // Only a negative result is a failure; 0 means no time is stored and goes on to the file's own
    // time below.
    if (found < 0) {
        KERR_RAISE(err, 2, local, "Cannot read the change time of %s", layer->name);
        return 0.0;
    }
    if (found) return changed;
    /* Files written before layers kept their change time: the file's. */
    const char *fileName = kimg_StoreFileName(layer->state->store);
    if (stat(fileName, &info) != 0) {
        KERR_RAISE(err, 2, nullptr, "Cannot read the time of %s", fileName);
        return 0.0;
    }
    // Seconds and nanoseconds become one number: 1700000000 s and 500000000 ns give 1700000000.5.
    // A double of that size resolves about a quarter of a microsecond, so the last digits of the
    // nanoseconds are rounded away.
    return (double)info.st_mtim.tv_sec + (double)info.st_mtim.tv_nsec * 1e-9;
}

/* The stored statistics of the layer: 1 read, 0 none (no report), -1 failed. */
static int32_t storedStatistics(Kimg_Layer *layer, Ksta_Statistics *statistics, Kerr_ErrorReport **err)
{
    Kerr_ErrorReport *local = nullptr;
    if (!layerOpen(layer)) {
        KERR_RAISE(err, 2, nullptr, "No open layer");
        return -1;
    }
    // The null histogram asks for the statistics alone, so no bins are allocated that would have
    // to be freed here.
    int32_t found = kimg_StoreStatisticsGet(layer->state->store, &layer->state->stored, statistics, nullptr, &local);
    // Failure is told by the report and not by the returned number, because 0 also stands for a
    // layer without statistics.
    if (local) {
        KERR_RAISE(err, 2, local, "Cannot read the statistics of %s", layer->name);
        return -1;
    }
    return found ? 1 : 0;
}

extern "C" double kimg_StatisticsGetTimeStamp(Kimg_Layer *layer, Kerr_ErrorReport **err)
{
    KERR_CLEAR(err);
    Kerr_ErrorReport *local = nullptr;
    Ksta_Statistics statistics;
    int32_t found = storedStatistics(layer, &statistics, &local);
    if (found == 1) return statistics.timeStamp;
    // A layer that is not open comes back with a report in `local`, so the branch that reads
    // layer->name is reached only for an open layer that has no statistics.
    if (local) KERR_RAISE(err, 2, local, "Cannot read the statistics time");
    else KERR_RAISE(err, 2, nullptr, "Layer %s has no statistics", layer->name);
    return 0.0;
}

extern "C" void kimg_StatisticsGetSkipFactors(Kimg_Layer *layer, int32_t *skipX, int32_t *skipY,
                                              Kerr_ErrorReport **err)
{
    KERR_CLEAR(err);
    Kerr_ErrorReport *local = nullptr;
    Ksta_Statistics statistics;
    int32_t found = storedStatistics(layer, &statistics, &local);
    // `statistics` is filled only when found is 1, so it is not read otherwise. Both factors are
    // -1 for missing statistics and for a failure alike; the report alone tells the two apart.
    if (skipX) *skipX = found == 1 ? statistics.skipX : -1;
    if (skipY) *skipY = found == 1 ? statistics.skipY : -1;
    if (local) KERR_RAISE(err, 2, local, "Cannot read the statistics skip factors");
}

// Finds the smallest skip, the same in both directions, that keeps the pixels counted within the
// coverage. With the default of 1048576, a 4096 x 4096 layer gets 4: skip 3 would count 1366 x
// 1366 = 1865956 pixels, skip 4 counts 1024 x 1024 = 1048576, which is no longer above the limit.
extern "C" void kimg_LayerDetermineStatisticsSkip(Kimg_Layer *layer, int32_t *skipX, int32_t *skipY,
                                                  Kerr_ErrorReport **err)
{
    KERR_CLEAR(err);
    int32_t skip = 1;
    if (skipX) *skipX = 1;
    if (skipY) *skipY = 1;
    if (!layerOpen(layer)) {
        KERR_RAISE(err, 2, nullptr, "No open layer");
        return;
    }
    double coverage = kpmg_GetNumberPreference("image", "statistics_coverage", defaultStatisticsCoverage);
    // Written as a negated comparison so that a preference that is not a number falls back to the
    // default too, as do values below 1.
    if (!(coverage >= 1.0)) coverage = defaultStatisticsCoverage;
    // Dividing as double lets ceil count the last, partial step. The skip also stops at the
    // shorter side, even if the coverage is still exceeded: a layer 3000000 wide and 1 high keeps
    // skip 1.
    while (std::ceil(layer->width / (double)skip) * std::ceil(layer->height / (double)skip) > coverage &&
           skip < layer->width && skip < layer->height)
        skip++;
    if (skipX) *skipX = skip;
    if (skipY) *skipY = skip;
}

// Judges only the type and the pixels. Whether the file may be written is not considered, so
// kimg_LayerLayerTypeChange tests that on its own. A layer that already has the type asked for
// gets 0.
extern "C" int32_t kimg_LayerLayerTypeIsChangeable(Kimg_Layer *layer, int32_t toContinuous, Kerr_ErrorReport **err)
{
    KERR_CLEAR(err);
    if (!layerOpen(layer)) {
        KERR_RAISE(err, 2, nullptr, "No open layer");
        return 0;
    }
    if (layer->layerType == KIMG_LAYER_FFT) return 0;
    // The thematic direction below compares pixelType with KPIX_S32 by order, so it depends on the
    // numbering of the pixel types: a new type numbered at or below KPIX_S32 would be accepted as
    // an integer type.
    if (toContinuous) return layer->layerType == KIMG_LAYER_THEMATIC;
    /* Thematic layers hold class numbers: integer pixels only. */
    return layer->layerType == KIMG_LAYER_CONTINUOUS && layer->pixelType <= KPIX_S32;
}

extern "C" char *kimg_LayerCompressionTypeQuery(Kimg_Layer *layer, Kerr_ErrorReport **err)
{
    KERR_CLEAR(err);
    if (!layerOpen(layer)) {
        KERR_RAISE(err, 2, nullptr, "No open layer");
        return nullptr;
    }
    // The answer is the same for every open layer, but it is duplicated because the caller owns
    // and frees the text.
    char *text = kstr_Duplicate("None");
    if (!text) KERR_RAISE(err, 2, nullptr, "Out of memory");
    return text;
}

// Builds one line such as "Affine (north up) in unknown projection, unknown units", where null or
// empty names take the "unknown" wording. A transform without an affine is described by the names
// of its parts, joined with ", ".
extern "C" void kimg_MapInformationDescribe(const Kxfr_XForm *xform, const char *proName, const char *units,
                                            char **text, Kerr_ErrorReport **err)
{
    KERR_CLEAR(err);
    Kerr_ErrorReport *local = nullptr;
    double affine[6];
    std::string description;
    if (text) *text = nullptr;
    if (!text) {
        KERR_RAISE(err, 2, nullptr, "No place for the map model text");
        return;
    }
    if (!xform) return;
    // The string may throw when it grows; the exception is turned into a report here so that it
    // does not leave a function with C linkage.
    try {
        if (kxfr_XFormAffineExtractIfPresent(xform, affine, &local)) {
            // The comparison with zero is exact, so even a tiny value in either of the two terms
            // makes the text say rotated.
            description = affine[1] == 0.0 && affine[3] == 0.0 ? "Affine (north up)" : "Affine (rotated)";
        } else {
            int32_t count = 0;
            char **names = nullptr;
            void **datas = nullptr;
            kxfr_XFormDataGet((Kxfr_XForm *)xform, &count, &names, &datas, &local);
            if (local) {
                KERR_RAISE(err, 2, local, "Cannot describe the map model");
                return;
            }
            for (int32_t i = 0; i < count; i++) {
                if (i) description += ", ";
                description += names[i];
            }
        }
        description += " in ";
        description += proName && *proName ? proName : "unknown projection";
        description += ", ";
        description += units && *units ? units : "unknown units";
    } catch (const std::bad_alloc &) {
        KERR_RAISE(err, 2, nullptr, "Out of memory");
        return;
    }
    *text = kstr_Duplicate(description.c_str());
    if (!*text) KERR_RAISE(err, 2, nullptr, "Out of memory");
}

/* Opens the store of a layer name's file for writing; the layer part
 * (without its ':') in *part. Null with a report. */
static Kimg_Store *storeOfName(const char *layerName, std::string *part, Kerr_ErrorReport **err)
{
    Kerr_ErrorReport *local = nullptr;
    char *folder = nullptr, *file = nullptr, *layer = nullptr;
    Kimg_Store *store = nullptr;
    kimg_LayerNameParse(layerName, &folder, &file, &layer, &local);
    if (local) {
        KERR_RAISE(err, 2, local, "Cannot open the file of %s", layerName ? layerName : "(null)");
        return nullptr;
    }
    // The folder keeps its final '/', so joining the two texts gives the path; without a folder
    // the path is the bare file name.
    std::string path = std::string(folder) + file;
    *part = layer + (layer[0] == ':' ? 1 : 0);
    // `path` and `*part` hold their own copies by now, so the parsed texts can go before the store
    // is opened.
    kmsc_HeapFree(folder);
    kmsc_HeapFree(file);
    kmsc_HeapFree(layer);
    store = kimg_StoreOpen(path.c_str(), KIMG_STORE_WRITE, &local);
    if (local) {
        KERR_RAISE(err, 2, local, "Cannot open the file of %s", layerName);
        kimg_StoreClose(store);
        return nullptr;
    }
    return store;
}

/* Closes a store that was written, reporting a failed close. */
static void storeDone(Kimg_Store *store, const char *layerName, Kerr_ErrorReport **err)
{
    Kerr_ErrorReport *local = nullptr;
    kimg_StoreFinish(store, &local);
    // The first failure wins: when `*err` already holds a report from the edit, a failed close is
    // dropped instead of replacing it.
    if (local && err && !*err) KERR_RAISE(err, 2, local, "Cannot close the file of %s", layerName);
    else kerr_DeleteErrorReportEx(&local);
}

extern "C" void kimg_LayerChangeName(const char *layerName, const char *newName, Kint_Toolkit *toolkit,
                                     Kerr_ErrorReport **err)
{
    KERR_CLEAR(err);
    Kerr_ErrorReport *local = nullptr;
    std::string part;
    Kimg_Store *store = storeOfName(layerName, &part, err);
    if (!store) return;
    // A leading ':' is taken off the new name, as storeOfName does for the old one, so ":b" and
    // "b" name the same layer. A null name is passed on as it is.
    kimg_StoreLayerRename(store, part.c_str(), newName && newName[0] == ':' ? newName + 1 : newName, &local);
    if (local) KERR_RAISE(err, 2, local, "Layer %s cannot be renamed to %s", layerName, newName ? newName : "(null)");
    // Runs after a failed rename as well, because the store opened by storeOfName has to be closed
    // on each path.
    storeDone(store, layerName, err);
}

extern "C" void kimg_LayerRemove(const char *layerName, Kint_Toolkit *toolkit, Kerr_ErrorReport **err)
{
    KERR_CLEAR(err);
    Kerr_ErrorReport *local = nullptr;
    std::string part;
    Kimg_Store *store = storeOfName(layerName, &part, err);
    if (!store) return;
    kimg_StoreLayerRemove(store, part.c_str(), &local);
    // Raised before storeDone, so that the reason for the failed removal is the one the caller
    // sees.
    if (local) KERR_RAISE(err, 2, local, "Layer %s cannot be removed", layerName);
    storeDone(store, layerName, err);
}

/* Removes the layer's reduced layers from the side file of the image, and
 * the side file once it holds no layer. None there: nothing to do. */
static void sideLayerRemove(const char *imageName, const char *part, const char *layerName, Kerr_ErrorReport **err)
{
    Kerr_ErrorReport *local = nullptr;
    Kimg_StoreLayer stored;
    Kstr_StringList *left = nullptr;
    struct stat sb;
    char *name = kimg_SideFileName(imageName, ".rrd");
    if (!name) {
        KERR_RAISE(err, 2, nullptr, "Out of memory removing the reduced layers of %s", layerName);
        return;
    }
    if (stat(name, &sb) != 0) {
        kmsc_HeapFree(name);
        return;
    }
    Kimg_Store *side = kimg_StoreOpen(name, KIMG_STORE_WRITE, &local);
    // A side file without this layer is no failure; the steps below still run and can delete a
    // side file that is already empty.
    if (side && kimg_StoreLayerFind(side, part, &stored, &local) == 1) kimg_StoreLayerRemove(side, part, &local);
    if (side && !local) left = kimg_StoreLayerNames(side, &local);
    if (side) {
        // With a failure already in `local` the store is closed without asking for another report;
        // otherwise kimg_StoreFinish may put a failed close in `local`, which then stops the
        // unlink below.
        if (local) kimg_StoreClose(side);
        else kimg_StoreFinish(side, &local);
    }
    // The names were listed after the removal and the store is closed by now. If the side file
    // held "a" and "b", removing "a" leaves a count of 1 and the file stays; removing "b" then
    // leaves 0 and the file goes.
    if (!local && left && left->count == 0 && unlink(name) != 0)
        KERR_RAISE(&local, 2, nullptr, "Cannot remove %s", name);
    kstr_StringListDelete(left);
    if (local) KERR_RAISE(err, 2, local, "The reduced layers of %s in %s cannot be removed", layerName, name);
    // `name` is freed last because the report above still prints it.
    kmsc_HeapFree(name);
}

extern "C" void kimg_SSLayerRemove(const char *layerName, Kint_Toolkit *toolkit, Kerr_ErrorReport **err)
{
    KERR_CLEAR(err);
    Kerr_ErrorReport *local = nullptr;
    std::string part;
    Kimg_StoreLayer stored;
    Kimg_Store *store = storeOfName(layerName, &part, err);
    if (!store) return;
    // Covers both a layer that is not there (0) and a failed search, whose report is then passed
    // along in `local`.
    if (kimg_StoreLayerFind(store, part.c_str(), &stored, &local) != 1) {
        KERR_RAISE(err, 2, local, "There is no layer %s", layerName);
    } else if (stored.levels > 0) {
        // Deleting the blocks and setting the level count to 0 form one batch; done separately, a
        // failure between them could leave a layer that claims levels whose blocks are gone.
        // Deleting starts at level 1, so the full-size pixels of level 0 stay.
        kimg_StoreBatchBegin(store, &local);
        if (!local) kimg_StoreLevelsDelete(store, stored.id, 1, &local);
        if (!local) kimg_StoreLayerSetLevels(store, &stored, 0, &local);
        if (!local) {
            kimg_StoreBatchCommit(store, &local);
        } else {
            kimg_StoreBatchRollback(store);
        }
        if (local) KERR_RAISE(err, 2, local, "The reduced layers of %s cannot be removed", layerName);
    }
    // Also reached when the file itself holds no reduced layers, since they may be in the side
    // file alone. If `err` already has a report, the side file is left as it is. The file name is
    // asked from the store, so this must come before storeDone.
    if (!err || !*err) sideLayerRemove(kimg_StoreFileName(store), part.c_str(), layerName, err);
    storeDone(store, layerName, err);
}

extern "C" void kimg_LayerLayerTypeChange(Kimg_Layer *layer, int32_t layerType, Kerr_ErrorReport **err)
{
    KERR_CLEAR(err);
    Kerr_ErrorReport *local = nullptr;
    if (!layerOpen(layer)) {
        KERR_RAISE(err, 2, nullptr, "No open layer");
        return;
    }
    // Comes before the test for writing, so asking for the type the layer already has succeeds
    // without a report even on a read-only layer.
    if (layer->layerType == layerType) return;
    if (layer->level != 0 || !kimg_StoreWritable(layer->state->store)) {
        KERR_RAISE(err, 2, nullptr, "Layer %s is open for reading only", layer->name);
        return;
    }
    // Only the two types can be a target. The comparison turns the target into the direction flag:
    // continuous asks with 1, thematic with 0.
    if ((layerType != KIMG_LAYER_THEMATIC && layerType != KIMG_LAYER_CONTINUOUS) ||
        !kimg_LayerLayerTypeIsChangeable(layer, layerType == KIMG_LAYER_CONTINUOUS, &local)) {
        kerr_DeleteErrorReportEx(&local);
        KERR_RAISE(err, 2, nullptr, "The type of layer %s cannot be changed to %d", layer->name, (int)layerType);
        return;
    }
    kimg_StoreLayerSetType(layer->state->store, &layer->state->stored, layerType, &local);
    if (local) {
        KERR_RAISE(err, 2, local, "Cannot change the type of layer %s", layer->name);
        return;
    }
    // The open layer keeps its type in two places; both change, and only after the store has
    // accepted the new type, so a failed write leaves memory and file in agreement.
    layer->state->stored.layerType = layerType;
    layer->layerType = layerType;
}

extern "C" void kimg_ProParametersWrite(Kimg_Layer *layer, const Kprj_ProParameters *parameters,
                                        Kerr_ErrorReport **err)
{
    KERR_CLEAR(err);
    Kerr_ErrorReport *local = nullptr;
    if (!parameters) {
        KERR_RAISE(err, 2, nullptr, "No projection parameters to write");
        return;
    }
    kimg_LayerMapProjectionWrite(layer, parameters, &local);
    // The layer is not tested in this function, so the message must cope with a null layer or a
    // null name.
    if (local) KERR_RAISE(err, 2, local, "Cannot write the projection of %s", layer && layer->name ? layer->name : "");
}
