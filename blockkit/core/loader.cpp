/*
 * The model plug-in loader: finds the BlockmodelInterfaces libraries, binds
 * their entry points into BlockModelInterface records, keeps them in the
 * process-wide InterfaceRegistry for the life of the process, answers the
 * title list and creates and destroys models by title.
 *
 * Owns the registry and every BlockModelInterface (titles, key, path,
 * prefix). Never closes a library that loaded, never retries a file that
 * failed, and never calls a plug-in entry other than InstanceTitleListGet,
 * ModelCreate and ModelDestroy here.
 */
#include "blockkit/core/loader.h"
#include "blockkit/core/internal.h"
#include "host/hostcore/kfio_search.h"
#include "host/hostcore/kfnp.h"
#include "host/hostcore/kmsc.h"

#include <cstring>

static const char *const kClassName = "BlockmodelInterfaces";
static const char *const kPathVariable = "TARVEX_BLOCKMODEL_INTERFACES_PATH";
static const char *const kDefaultSearchList =
    "./BlockmodelInterfaces;${PERSONAL}/BlockmodelInterfaces;${SOLVANE_HOME}/usr/lib/${ARCHM}/BlockmodelInterfaces";

// The one registry of the process. FileCount and Files are set by the search, and Interfaces runs
// parallel to Files. A null Interfaces means that no library was found or the array could not be
// allocated; a null element means that this file did not load. Readers therefore test the array
// first and then each element.
static InterfaceRegistry registry = {0, nullptr, nullptr};
static int registryBuilt = 0;

/* The binding order of the entries after InstanceTitleListGet: slot order,
 * but ModelExternalAssignParms directly after ModelXFormGet. */
struct EntrySlot {
    // The entry name doubles as the symbol looked up in the library and the field name in
    // BlockModelInterface. required decides what a missing symbol does: 1 rejects the whole
    // library, 0 leaves the field null, so a caller must test an optional entry before calling it.
    const char *name;
    int required;
    size_t offset;
};
// One field name yields both the lookup string and the offset, so the two cannot drift apart. A
// new entry needs a field of exactly the exported name.
#define SLOT(field, req) {#field, req, offsetof(BlockModelInterface, field)}
// The order decides which missing entry is reported, because binding stops at the first required
// one it cannot find: a library lacking both ModelCreate and ModelReset is reported for
// ModelCreate. InstanceTitleListGet is not listed, since it is bound beforehand to settle the
// prefix.
static const EntrySlot kEntryOrder[] = {
    SLOT(IsFileAppropriate, 1), SLOT(ModelCreate, 1), SLOT(ModelDestroy, 1),
    SLOT(ModelPropertiesDisplay, 1), SLOT(TriPropertiesDisplay, 1), SLOT(BlockPropertiesDisplay, 1),
    SLOT(ComputeAutoTie, 1), SLOT(RunTriangulation, 1), SLOT(ModelPropertiesRemove, 1),
    SLOT(ModelReset, 1), SLOT(ModelElevationUpdate, 0), SLOT(ModelSolve, 1),
    SLOT(ModelSolutionDelete, 1), SLOT(ModelErrorDisplay, 0), SLOT(ModelErrorRemove, 0),
    SLOT(ModelXFormGet, 1), SLOT(ModelExternalAssignParms, 1), SLOT(ModelExternalGet, 1),
    SLOT(XFormIsEditable, 0), SLOT(XFormEdit, 0), SLOT(ModelSensorConvertToMIF, 1),
    SLOT(ModelSensorConvertFromMIF, 1), SLOT(ModelConvertToMIF, 1), SLOT(ModelConvertFromMIF, 1),
    SLOT(ModelSupportsAutoCompute, 1), SLOT(ModelSupportsForwardPredict, 1),
    SLOT(ModelSupportsReversePredict, 1), SLOT(ModelIsInvertable, 1), SLOT(ModelSupportsGCPs, 1),
    SLOT(ModelNeedsElevation, 1), SLOT(ModelNeedsReferenceProjection, 1), SLOT(ModelIsFileBased, 0),
    SLOT(FileToObject, 0), SLOT(FileAndZToObjectXY, 0), SLOT(ObjectToFile, 0),
    SLOT(ModelAuxInfoUpdate, 0), SLOT(PairOpenGLModelViewMatrixGet, 0), SLOT(PairEpipolarMatrixGet, 0),
    SLOT(MeanElevationGet, 0), SLOT(EstimateFrameCenter, 0), SLOT(ExternalSetup, 0),
    SLOT(ExternalFrameAdd, 0),
};
#undef SLOT

/* The destroy callback: frees what the record owns and the record. */
static void GIInstanceDestroy(void *instance)
{
    BlockModelInterface *bmi = (BlockModelInterface *)instance;
    if (!bmi) return;
    // The strings and the array come from the plug-in's InstanceTitleListGet but are released here
    // with the host's kmsc_HeapFree, so a plug-in has to allocate them from that same heap.
    if (bmi->Titles) {
        for (int32_t i = 0; i < bmi->TitleCount; i++) kmsc_HeapFree(bmi->Titles[i]);
        kmsc_HeapFree(bmi->Titles);
    }
    kmsc_HeapFree(bmi->InstanceKey);
    kmsc_HeapFree(bmi->LibraryPath);
    kmsc_HeapFree(bmi->Prefix);
    kmsc_HeapFree(bmi);
}

/* The create callback: binds the entries of a freshly loaded library. */
static void *GIInstanceCreate(const char *instanceKey, Kdll_Library *library, const char *prefix, int32_t flag,
                              Kerr_ErrorReport **err)
{
    static const char *const fn = "GIInstanceCreate";
    KERR_CLEAR(err);
    Kerr_ErrorReport *lerr = nullptr;
    // Declared before the first goto, because C++ does not let a jump to the failed label pass
    // over an initialised declaration in the same scope.
    void *entry = nullptr;
    int32_t status = 0;

    BlockModelInterface *bmi = (BlockModelInterface *)kmsc_HeapMalloc(sizeof *bmi);
    if (!bmi) {
        KERR_RAISE_AS(fn, err, 2, nullptr, "No memory");
        return nullptr;
    }
    // Zeroing makes a half-built record fit for GIInstanceDestroy, which the failed path calls at
    // any stage: fields not yet reached are null and the title count is 0.
    memset(bmi, 0, sizeof *bmi);
    bmi->Library = library;
    bmi->InstanceKey = kstr_Duplicate(instanceKey);
    bmi->Prefix = prefix ? kstr_Duplicate(prefix) : nullptr;
    if (!bmi->InstanceKey || (prefix && !bmi->Prefix)) {
        KERR_RAISE_AS(fn, err, 2, nullptr, "No memory");
        goto failed;
    }

    entry = kdll_FindIfPresent(library, "InstanceTitleListGet", bmi->Prefix, &lerr);
    if (lerr) {
        KERR_RAISE_AS(fn, err, 2, lerr, "kdll_FindIfPresent failed");
        goto failed;
    }
    // With flag set, a library that exports plain names is accepted as well. Dropping the prefix
    // from the record, not just from this lookup, makes the loop below search for the other
    // entries without it too, so one library is bound either wholly with the prefix or wholly
    // without.
    if (!entry && flag) {
        kmsc_HeapFree(bmi->Prefix);
        bmi->Prefix = nullptr;
        entry = kdll_FindIfPresent(library, "InstanceTitleListGet", nullptr, &lerr);
        if (lerr) {
            KERR_RAISE_AS(fn, err, 2, lerr, "kdll_FindIfPresent failed");
            goto failed;
        }
    }
    if (!entry) {
        KERR_RAISE_AS(fn, err, 2, nullptr, "InstanceTitleListGet missing from %s:  DLL ignored", instanceKey);
        goto failed;
    }
    bmi->InstanceTitleListGet = (BlockModel_InstanceTitleListGet)entry;

    // The titles are fetched once, at load time, and every later lookup uses this copy. A title's
    // position in the array is the index later passed to ModelCreate, so the order the plug-in
    // returns matters. A library without at least one title is rejected.
    status = bmi->InstanceTitleListGet(&bmi->TitleCount, &bmi->Titles);
    if (status < 0 || bmi->TitleCount <= 0 || !bmi->Titles) {
        KERR_RAISE_AS(fn, err, 2, nullptr, "InstanceTitleListGet returning garbage from %s:  DLL ignored", instanceKey);
        goto failed;
    }

    for (const EntrySlot &slot : kEntryOrder) {
        entry = kdll_FindIfPresent(library, slot.name, bmi->Prefix, &lerr);
        if (lerr) {
            KERR_RAISE_AS(fn, err, 2, lerr, "kdll_FindIfPresent failed");
            goto failed;
        }
        if (!entry && slot.required) {
            KERR_RAISE_AS(fn, err, 2, nullptr, "%s missing from %s:  DLL ignored", slot.name, instanceKey);
            goto failed;
        }
        // The entry's address is copied as bytes into the field at the slot's offset, which lets
        // one loop fill function pointers of different types. A missing optional entry stores null
        // here.
        memcpy((char *)bmi + slot.offset, &entry, sizeof entry);
    }
    return bmi;

failed:
    GIInstanceDestroy(bmi);
    return nullptr;
}

/* Opens one library; with no prefix given its base name is the prefix. */
static BlockModelInterface *GIInstanceOpen(const char *path, const char *prefix, int32_t flag, Kerr_ErrorReport **err)
{
    static const char *const fn = "GIInstanceOpen";
    KERR_CLEAR(err);
    Kerr_ErrorReport *lerr = nullptr;
    char *baseName = nullptr;
    BlockModelInterface *bmi = nullptr;

    if (!prefix) {
        baseName = kfnp_FileNameGet(path, KFNP_BASENAME, -1, &lerr);
        if (lerr) {
            KERR_RAISE_AS(fn, err, 2, lerr, "kfnp_FileNameGet fail");
            goto done;
        }
        prefix = baseName;
    }
    // The loader library calls GIInstanceCreate once the file is loaded; the prefix and flag given
    // here arrive there unchanged.
    bmi = (BlockModelInterface *)kdll_InstanceOpenByClassName(kClassName, path, prefix, flag, GIInstanceCreate,
                                                               GIInstanceDestroy, &lerr);
    if (lerr) {
        KERR_RAISE_AS(fn, err, 2, lerr, "kdll_InstanceOpenByClassName failed");
        bmi = nullptr;
        goto done;
    }
    if (bmi) {
        // The path is added after the open because the create callback receives the instance key
        // but not the path.
        bmi->LibraryPath = kstr_Duplicate(path);
        if (!bmi->LibraryPath) {
            KERR_RAISE_AS(fn, err, 2, nullptr, "No memory");
            kdll_InstanceClose(bmi->InstanceKey); /* the destroy callback frees the record */
            bmi = nullptr;
        }
    }
done:
    kmsc_HeapFree(baseName);
    return bmi;
}

// A set environment variable replaces the default search list entirely; it is not added to it. A
// search error is discarded, and only a null result counts as failure, which leaves the registry
// empty.
static void InterfaceFilesFind(void)
{
    Kerr_ErrorReport *lerr = nullptr;
    char *list = kstr_GetEnv(kPathVariable);
    Kstr_StringList *files = kfio_SearchListGenerateAndIdentifyFiles(list ? list : kDefaultSearchList, "*.dll", &lerr);
    kmsc_HeapFree(list);
    kerr_DeleteErrorReportEx(&lerr);
    if (!files) return;
    // The registry takes over the string array and its strings for the life of the process, so
    // only the list record around them is freed.
    registry.FileCount = files->count;
    registry.Files = files->strings;
    kmsc_HeapFree(files);
    if (registry.FileCount >= 1) {
        registry.Interfaces = (BlockModelInterface **)kmsc_HeapMalloc(sizeof(BlockModelInterface *) * (size_t)registry.FileCount);
        if (registry.Interfaces) memset(registry.Interfaces, 0, sizeof(BlockModelInterface *) * (size_t)registry.FileCount);
    }
}

static void ClassInit(void)
{
    if (registryBuilt) return;
    // Set before the search, so a build that finds nothing is not tried again: later calls return
    // at once and see the same empty registry.
    registryBuilt = 1;
    InterfaceFilesFind();
    if (!registry.Interfaces) {
        Kerr_ErrorReport *report = nullptr;
        KERR_RAISE_AS("ClassInit", &report, 2, nullptr, "No BlockmodelInterfaces DLLs or out of memory");
        kerr_PrintErrorReport(report, 0, 0);
        kerr_DeleteErrorReportEx(&report);
        return;
    }
    // A library that fails to open costs only its own slot: the warning is printed, null is stored
    // and the loop goes on. Indices thus stay aligned with Files.
    for (int32_t i = 0; i < registry.FileCount; i++) {
        Kerr_ErrorReport *lerr = nullptr;
        BlockModelInterface *bmi = GIInstanceOpen(registry.Files[i], nullptr, 1, &lerr);
        if (lerr) {
            Kerr_ErrorReport *report = nullptr;
            KERR_RAISE_AS("ClassInit", &report, 0, lerr, "GIInstanceOpen failed");
            kerr_PrintErrorReport(report, 0, 0);
            kerr_DeleteErrorReportEx(&report);
            bmi = nullptr;
        }
        registry.Interfaces[i] = bmi;
    }
}

// Returns the address of the static registry and so is never null, even without plug-ins; callers
// have to look at Interfaces.
extern "C" KBLK_INTERNAL const InterfaceRegistry *kblk_InterfaceRegistryGet(void)
{
    ClassInit();
    return &registry;
}

// Expects ClassInit to have run. The first match wins, in file order and then title order: if file
// 0 offers A and B and file 1 offers B, asking for B gives file 0 with index 1. An unknown title
// returns null with index -1 and no error raised, unlike a missing title or an empty registry.
static BlockModelInterface *InterfaceFindByTitle(const char *title, int32_t *index, Kerr_ErrorReport **err)
{
    KERR_CLEAR(err);
    *index = -1;
    if (!registry.Interfaces) {
        KERR_RAISE_AS("ClassInit", err, 2, nullptr, "No GeomodelInterfaces DLLs or no memory for DLLs");
        return nullptr;
    }
    if (!title || !*title) {
        KERR_RAISE_AS("ClassInit", err, 2, nullptr, "Missing geomodel interface name");
        return nullptr;
    }
    for (int32_t i = 0; i < registry.FileCount; i++) {
        BlockModelInterface *bmi = registry.Interfaces[i];
        if (!bmi) continue;
        for (int32_t t = 0; t < bmi->TitleCount; t++) {
            const char *candidate = bmi->Titles[t];
            if (candidate == title || (candidate && ktxt_Text_strcmp(candidate, title) == 0)) {
                *index = t;
                return bmi;
            }
        }
    }
    return nullptr;
}

// Lists titles in the order the lookup searches them, so a title offered by two libraries appears
// twice although only the first can be created. Null without an error means that no library offers
// a title. The caller owns the list.
extern "C" Kstr_StringList *kblk_ModelTitlesGet(Kerr_ErrorReport **err)
{
    KERR_CLEAR(err);
    ClassInit();
    Kstr_StringList *list = nullptr;
    if (!registry.Interfaces) return nullptr;
    for (int32_t i = 0; i < registry.FileCount; i++) {
        BlockModelInterface *bmi = registry.Interfaces[i];
        if (!bmi || !bmi->Titles) continue;
        for (int32_t t = 0; t < bmi->TitleCount; t++) {
            Kerr_ErrorReport *lerr = nullptr;
            Kstr_StringList *grown = kstr_StringListAppend(list, bmi->Titles[t], &lerr);
            if (lerr || !grown) {
                // A list returned by the append takes the place of the old one, so exactly one of
                // the two is deleted.
                kstr_StringListDelete(grown ? grown : list);
                KERR_RAISE(err, 2, lerr, "Error in string list");
                return nullptr;
            }
            list = grown;
        }
    }
    return list;
}

extern "C" BlockModelHandle *kblk_ModelCreate(Warpinfo *warpinfo, const char *title, Kerr_ErrorReport **err)
{
    KERR_CLEAR(err);
    Kerr_ErrorReport *lerr = nullptr;
    BlockModelInterface *bmi = nullptr;
    void *model = nullptr;
    int32_t index = -1;

    ClassInit();
    BlockModelHandle *handle = (BlockModelHandle *)kmsc_HeapMalloc(sizeof *handle);
    if (!handle) {
        KERR_RAISE(err, 2, nullptr, "No memory");
        return nullptr;
    }
    memset(handle, 0, sizeof *handle);
    bmi = InterfaceFindByTitle(title, &index, &lerr);
    // Both results are tested because an unknown title comes back as null without an error.
    if (!bmi || lerr) {
        KERR_RAISE(err, 2, lerr, "Unable to identify DLL instance");
        goto failed;
    }
    handle->Interface = bmi;
    handle->TitleIndex = index;
    // The index tells the plug-in which of its titles to build, as one library can serve several.
    model = bmi->ModelCreate(index, warpinfo);
    if (!model) {
        KERR_RAISE(err, 2, nullptr, "DLL was unable to create model info");
        goto failed;
    }
    handle->ModelInfo = model;
    handle->Warpinfo = warpinfo;
    // The caller's pointer is stored, not a copy, so the string must stay valid as long as the
    // handle's Title is read.
    handle->Title = title;
    return handle;

failed:
    kmsc_HeapFree(handle);
    return nullptr;
}

extern "C" void kblk_ModelDestroy(BlockModelHandle *handle)
{
    if (!handle) return;
    /* The tie-point results the Warpinfo shows are the arrays of the model
     * that stored its record there (or of a model that stored none): they
     * go with it. A Warpinfo that shows another model's record keeps it. */
    Warpinfo *w = handle->Warpinfo;
    // Runs before the plug-in frees the model, so that the Warpinfo is never left pointing into
    // released arrays. The Warpinfo is read here and must therefore still exist when the handle is
    // destroyed.
    if (w && (w->ModelInfo == handle->ModelInfo || !w->ModelInfo)) kblk_WarpinfoModelForget(w);
    if (handle->ModelInfo && handle->Interface && handle->Interface->ModelDestroy)
        handle->Interface->ModelDestroy(handle->ModelInfo);
    kmsc_HeapFree(handle);
}
