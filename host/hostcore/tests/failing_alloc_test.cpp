// The file, design and library calls of the toolkit with each operator new
// inside them failing in turn: opening and creating a node-tree file,
// opening a layer, listing a file's layers and a layer's reduced layers,
// making, copying, encoding and adding designs, loading a library and
// looking up its entries, and listing the files of a search list. Every
// failing run returns the call's failure report (no exception out of the
// toolkit), gives back every toolkit-heap block it took and leaves no
// hidden file of a create in the folder and no folder open, and a
// dictionary holds what it held before a failed change; after the sweep
// each call works whole again.
#include "host/hostcore/kerr.h"
#include "host/hostcore/kdll.h"
#include "host/hostcore/kdll_testctl.h"
#include "host/hostcore/kfio_search.h"
#include "host/hostcore/khfa.h"
#include "host/hostcore/kimg.h"
#include "host/hostcore/kimg_testctl.h"
#include "host/hostcore/kmif.h"
#include "host/hostcore/kmif_internal.h"
#include "host/hostcore/kmsc.h"
#include "host/hostcore/kstr.h"
#include "host/hostcore/tests/support/failing_new.h"
#include "host/hostcore/tests/support/file_lock.h"
#include "host/hostcore/tests/support/image_test_files.h"

#include <gtest/gtest.h>

#include <dirent.h>
#include <unistd.h>

#include <cstring>
#include <functional>
#include <string>
#include <vector>

/* The record of a library instance and its library (allocates nothing). */
static int32_t instanceRecord;
static Kdll_Library *instanceLibrary;
static void *instanceCreate(const char *, Kdll_Library *library, const char *, int32_t, Kerr_ErrorReport **)
{
    instanceLibrary = library;
    return &instanceRecord;
}

/* The entries of `folder` whose names start with ".khfa-": what a create
 * that did not finish would leave. */
static std::vector<std::string> hiddenEntries(const std::string &folder)
{
    std::vector<std::string> found;
    DIR *dir = opendir(folder.c_str());
    if (!dir) return found;
    while (struct dirent *e = readdir(dir))
        if (strncmp(e->d_name, ".khfa-", 6) == 0) found.push_back(e->d_name);
    closedir(dir);
    return found;
}

/* The descriptors the process holds open. */
static int32_t openDescriptors()
{
    int32_t count = 0;
    DIR *dir = opendir("/proc/self/fd");
    if (!dir) return -1;
    while (struct dirent *e = readdir(dir)) count += e->d_name[0] != '.';
    closedir(dir);
    return count - 1; /* the listing's own */
}

struct FileCalls : ::testing::Test {
    std::string folder, image, created;
    void SetUp() override
    {
        folder = testTempPath("failalloc_", std::to_string((long)getpid()));
        mkdir(folder.c_str(), 0700);
        image = folder + "/image.img";
        created = folder + "/created.nt";
        Ktc_ImageLayer l = {};
        l.name = "Layer_1";
        l.width = 300;
        l.height = 200;
        l.pixelType = KPIX_U8;
        l.layerType = 1;
        Kerr_ErrorReport *err = nullptr;
        ktc_ImageWrite(image.c_str(), &l, 1, nullptr, &err);
        ASSERT_EQ(err, nullptr) << reportText(err);
        /* reduced layers, for the list of them */
        Kimg_Layer *layer = kimg_LayerOpen((image + "(:Layer_1)").c_str(), nullptr, &err, 0);
        ASSERT_NE(layer, nullptr) << reportText(err);
        kimg_LayerComputeReducedLayers(layer, nullptr, 0, 100, &err);
        ASSERT_EQ(err, nullptr) << reportText(err);
        kimg_LayerClose(layer, &err);
    }
    void TearDown() override
    {
        unlink(image.c_str());
        unlink(created.c_str());
        rmdir(folder.c_str());
    }
};

TEST_F(FileCalls, everyFailingAllocationIsTheCallsReportAndReleasesWhatItTook)
{
    const std::string layerName = image + "(:Layer_1)";
    struct Case {
        const char *name;
        /* the call; true when it gave its result, false when it failed */
        std::function<bool(Kerr_ErrorReport **)> call;
        std::vector<std::string> reports; /* a failing run's report */
    };
    Kimg_Layer *open = nullptr;
    /* dictionaries (or the open libraries) left with a part of what a failed
     * call added, or a folder it left open */
    int32_t damaged = 0;
    const std::string library = std::string(KT_PLUGIN_DIR) + "/kdlltarget.dll";
    /* a variable to expand, a folder that is not there, and the image's */
    const std::string searchList = "${FAILALLOC_UNSET}" + folder + "/none;" + folder;
    Kmif_Dictionary *designs = kmif_DictionaryCreate(nullptr);
    kmif_DesignCreate(designs, "Inner", nullptr, KMIF_INT32, "count", KMIF_END);
    Kmif_Design *outer = kmif_DesignCreate(designs, "Outer", nullptr, KMIF_STRING, "name", KMIF_RECORD_POINTER, "inner",
                                           "Inner", KMIF_END);
    ASSERT_NE(outer, nullptr);
    const std::vector<Case> cases = {
        {"khfa_FileOpen",
         [&](Kerr_ErrorReport **err) {
             Khfa_File *f = khfa_FileOpen(image.c_str(), "rb", nullptr, err, 0);
             khfa_FileClose(f, nullptr);
             return f != nullptr;
         },
         {"Out of memory opening " + image}},
        {"khfa_FileCreate",
         [&](Kerr_ErrorReport **err) {
             Khfa_File *f = khfa_FileCreate(created.c_str(), nullptr, err, 0);
             khfa_FileClose(f, nullptr);
             return f != nullptr;
         },
         {"Out of memory creating " + created, "Cannot create " + created}},
        {"kimg_LayerOpen",
         [&](Kerr_ErrorReport **err) {
             Kimg_Layer *l = kimg_LayerOpen(layerName.c_str(), nullptr, err, 0);
             kimg_LayerClose(l, nullptr);
             return l != nullptr;
         },
         {"Out of memory opening layer " + layerName, "Cannot open layer " + layerName}},
        {"kimg_LayerGetNames",
         [&](Kerr_ErrorReport **err) {
             Kstr_StringList *names = kimg_LayerGetNames(image.c_str(), nullptr, err);
             bool got = names && names->count == 1;
             kstr_StringListDelete(names);
             return got;
         },
         {"Out of memory listing the layers of " + image, "Cannot list the layers of " + image}},
        {"kmif_DesignCreate",
         [&](Kerr_ErrorReport **err) {
             Kmif_Dictionary *dict = kmif_DictionaryCreate(err);
             Kmif_Design *inner = dict ? kmif_DesignCreate(dict, "Inner", err, KMIF_INT32, "count", KMIF_END) : nullptr;
             Kmif_Design *d = inner ? kmif_DesignCreate(dict, "Outer", err, KMIF_ENUM, "flag", "No", "Yes",
                                                        (const char *)nullptr, KMIF_STRING, "name", KMIF_DOUBLE,
                                                        "value", KMIF_RECORD_POINTER, "inner", "Inner", KMIF_END)
                                    : nullptr;
             damaged += dict && kmif_DictionaryDesignCount(dict) != (d ? 2 : inner ? 1 : 0);
             kmif_DictionaryDestroy(dict, nullptr);
             return d != nullptr;
         },
         {"Cannot create design Inner", "Cannot create design Outer"}},
        {"kmif_DesignCopy",
         [&](Kerr_ErrorReport **err) {
             Kmif_Design *copy = kmif_DesignCopy(outer, err);
             bool got = copy && kmif_DesignItemDesign(copy, 1) != nullptr;
             kmif_DesignDestroy(copy);
             return got;
         },
         {"Cannot copy design Outer"}},
        {"kmif_DictionaryAddDesign",
         [&](Kerr_ErrorReport **err) {
             Kmif_Dictionary *dict = kmif_DictionaryCreate(err);
             Kmif_Design *d = dict ? kmif_DictionaryAddDesign(dict, outer, err) : nullptr;
             damaged += dict && kmif_DictionaryDesignCount(dict) != (d ? 2 : 0);
             kmif_DictionaryDestroy(dict, nullptr);
             return d != nullptr;
         },
         {"Cannot add design Outer to the dictionary"}},
        {"kmif_DesignEncode, kmif_DictionaryAddEncoded",
         [&](Kerr_ErrorReport **err) {
             const char *names[2] = {"Outer", "Inner"};
             const void *forms[2] = {nullptr, nullptr};
             int32_t sizes[2] = {0, 0};
             forms[0] = kmif_DesignEncode(outer, &sizes[0], err);
             forms[1] = forms[0] ? kmif_DesignEncode(kmif_DesignItemDesign(outer, 1), &sizes[1], err) : nullptr;
             Kmif_Dictionary *dict = forms[1] ? kmif_DictionaryCreate(err) : nullptr;
             bool got = dict && kmif_DictionaryAddEncoded(dict, 2, names, forms, sizes, err);
             damaged += dict && kmif_DictionaryDesignCount(dict) != (got ? 2 : 0);
             kmif_DictionaryDestroy(dict, nullptr);
             kmsc_HeapFree((void *)forms[0]);
             kmsc_HeapFree((void *)forms[1]);
             return got;
         },
         {"Out of memory encoding design Outer", "Out of memory encoding design Inner",
          "Out of memory adding 2 designs to the dictionary", "The stored design Outer cannot be rebuilt",
          "The stored design Inner cannot be rebuilt"}},
        {"kdll_InstanceOpenByClassName, kdll_FindIfPresent, kdll_InstanceClose",
         [&](Kerr_ErrorReport **err) {
             void *r = kdll_InstanceOpenByClassName("TestClass", library.c_str(), "kdlltarget", 0, instanceCreate,
                                                    nullptr, err);
             void *entry = r ? kdll_FindIfPresent(instanceLibrary, "plainEntry", "kdlltarget", err) : nullptr;
             if (r) kdll_InstanceClose(library.c_str());
             damaged += ktc_DllOpenInstances() != 0;
             return entry != nullptr;
         },
         {"Out of memory loading " + library}},
        {"kfio_SearchListGenerateAndIdentifyFiles",
         [&](Kerr_ErrorReport **err) {
             const int32_t descriptors = openDescriptors();
             Kstr_StringList *found = kfio_SearchListGenerateAndIdentifyFiles(searchList.c_str(), "*.img", err);
             bool got = found && found->count == 1 && found->strings[0] == image;
             kstr_StringListDelete(found);
             damaged += openDescriptors() != descriptors; /* a folder left open */
             return got;
         },
         {"Out of memory listing the files of " + searchList}},
        {"kimg_SSLayerNamesGet",
         [&](Kerr_ErrorReport **err) {
             Kstr_StringList *names = nullptr;
             int32_t *factors = nullptr;
             kimg_SSLayerNamesGet(open, &names, &factors, err);
             bool got = names && names->count > 0 && factors;
             kstr_StringListDelete(names);
             kmsc_HeapFree(factors);
             return got;
         },
         {"Out of memory listing the reduced layers of " + layerName,
          "Cannot list the reduced layers of " + layerName}},
    };
    Kerr_ErrorReport *err = nullptr;
    open = kimg_LayerOpen(layerName.c_str(), nullptr, &err, 0);
    ASSERT_NE(open, nullptr) << reportText(err);
    for (const Case &c : cases) {
        SCOPED_TRACE(c.name);
        int32_t silent = 0; /* failures with no report (counted: a check here could meet the failure) */
        failnew::Sweep s = failnew::sweep([] {}, [&](Kerr_ErrorReport **e) { silent += !c.call(e) && !*e; });
        failnew::expectContained(s, c.name, c.reports);
        EXPECT_EQ(silent, 0) << "failures of " << c.name << " reported as success";
        EXPECT_EQ(damaged, 0) << "dictionaries, libraries or folders " << c.name << " left half changed";
        EXPECT_EQ(s.leaking, 0) << "runs of " << c.name << " that kept toolkit-heap blocks";
        EXPECT_EQ(hiddenEntries(folder), std::vector<std::string>()) << "left by " << c.name;
        /* and the call still works whole */
        Kerr_ErrorReport *after = nullptr;
        EXPECT_TRUE(c.call(&after)) << reportText(after);
        kerr_DeleteErrorReportEx(&after);
    }
    kimg_LayerClose(open, nullptr);
    kmif_DictionaryDestroy(designs, nullptr);
}

/* Opening the file when no handle of it is open (so that the open reads
 * its schema and designs), listing its layers and opening a layer, with
 * each operator new failing in turn: a failed open leaves no connection
 * reading the file, so that another connection takes the file's write lock
 * at once after every run. */
TEST_F(FileCalls, aFailedOpenLeavesNoConnectionHoldingTheFile)
{
    const std::string layerName = image + "(:Layer_1)";
    struct Case {
        const char *name;
        std::function<void(Kerr_ErrorReport **)> call;
    };
    const std::vector<Case> cases = {
        {"khfa_FileOpen",
         [&](Kerr_ErrorReport **err) { khfa_FileClose(khfa_FileOpen(image.c_str(), "rb", nullptr, err, 0), nullptr); }},
        {"kimg_LayerOpen",
         [&](Kerr_ErrorReport **err) { kimg_LayerClose(kimg_LayerOpen(layerName.c_str(), nullptr, err, 0), nullptr); }},
        {"kimg_LayerGetNames",
         [&](Kerr_ErrorReport **err) { kstr_StringListDelete(kimg_LayerGetNames(image.c_str(), nullptr, err)); }},
    };
    for (const Case &c : cases) {
        SCOPED_TRACE(c.name);
        int32_t locked = 0;
        failnew::Sweep s = failnew::sweep([] {}, [&](Kerr_ErrorReport **err) {
            c.call(err);
            failnew::Paused paused;
            locked += !otherConnectionCanWrite(image);
        });
        EXPECT_GT(s.reached, 0);
        EXPECT_EQ(s.escaped, 0);
        EXPECT_EQ(locked, 0) << "runs of " << c.name << " after which the file stayed locked";
    }
}

/* The map information of the layer as read back (whole or none), as text. */
static std::string mapInfoText(Kimg_Layer *layer)
{
    Kerr_ErrorReport *err = nullptr;
    Kprj_MapInfo *m = kimg_LayerMapInfoGet(layer, &err);
    std::string text = err ? "error: " + reportText(err) : "none";
    kerr_DeleteErrorReportEx(&err);
    if (m) {
        char buffer[256];
        snprintf(buffer, sizeof buffer, "%s %g %g %g %g %g %g %s", m->proName.data ? m->proName.data : "",
                 m->upperLeftCenter.x, m->upperLeftCenter.y, m->lowerRightCenter.x, m->lowerRightCenter.y,
                 m->pixelSize.width, m->pixelSize.height, m->units.data ? m->units.data : "");
        text = buffer;
    }
    kprj_MapInfoFree(&m);
    return text;
}

/* A map information or projection write with each operator new inside it
 * failing in turn, on a layer open for writing as the information dialog
 * holds it: the write is its own report, the file's write lock is free
 * again at once (another connection takes it without waiting), and the
 * layer reads back the value from before the write or the whole new one. */
TEST_F(FileCalls, aFailedMapWriteReleasesTheFileAndKeepsTheValueWhole)
{
    const std::string layerName = image + "(:Layer_1)";
    Kerr_ErrorReport *err = nullptr;
    Kimg_Layer *layer = kimg_LayerOpen(layerName.c_str(), nullptr, &err, KIMG_OPEN_ACCESS, 1, 0);
    ASSERT_NE(layer, nullptr) << reportText(err);
    char oldPro[] = "UTM", oldUnits[] = "meters", newPro[] = "State Plane", newUnits[] = "feet";
    auto mapInfoOf = [](char *pro, char *units, double x, double y, double size) {
        Kprj_MapInfo m = {};
        m.proName.data = pro;
        m.proName.count = (int32_t)strlen(pro) + 1;
        m.units.data = units;
        m.units.count = (int32_t)strlen(units) + 1;
        m.upperLeftCenter = {x, y};
        m.lowerRightCenter = {x + 299 * size, y - 199 * size};
        m.pixelSize = {size, size};
        return m;
    };
    const Kprj_MapInfo before = mapInfoOf(oldPro, oldUnits, 1000, 2000, 2), after = mapInfoOf(newPro, newUnits, 50, 90, 0.5);
    kimg_MapInfoWrite(layer, &before, &err);
    ASSERT_EQ(err, nullptr) << reportText(err);
    const std::string beforeText = mapInfoText(layer);
    kimg_MapInfoWrite(layer, &after, &err);
    ASSERT_EQ(err, nullptr) << reportText(err);
    const std::string afterText = mapInfoText(layer);
    ASSERT_NE(beforeText, afterText);
    int32_t locked = 0, half = 0, silent = 0;
    failnew::Sweep s = failnew::sweep(
        [&] {
            Kerr_ErrorReport *e = nullptr;
            kimg_MapInfoWrite(layer, &before, &e);
            EXPECT_EQ(e, nullptr) << reportText(e);
            kerr_DeleteErrorReportEx(&e);
        },
        [&](Kerr_ErrorReport **e) {
            /* the dialog opens each other layer for the write while its own stays open */
            Kimg_Layer *other = kimg_LayerOpen(layerName.c_str(), nullptr, e, KIMG_OPEN_ACCESS, 1, 0);
            if (other) kimg_MapInfoWrite(other, &after, e);
            kimg_LayerClose(other, nullptr);
            failnew::Paused paused;
            bool free = otherConnectionCanWrite(image);
            locked += !free;
            const std::string now = mapInfoText(layer);
            if (!free || (now != beforeText && now != afterText)) {
                if (getenv("FAILNEW_TRACE")) fprintf(stderr, "run: lock %s, reads %s\n", free ? "free" : "held", now.c_str());
            }
            half += now != beforeText && now != afterText;
            silent += !*e && now != afterText;
        });
    failnew::expectContained(s, "kimg_MapInfoWrite", {"Cannot write the map information of " + layerName, "Cannot open layer " + layerName,
                              "Out of memory opening layer " + layerName});
    EXPECT_EQ(locked, 0) << "failed writes that left the file's write lock taken";
    EXPECT_EQ(half, 0) << "failed writes that left the map information half written";
    EXPECT_EQ(silent, 0) << "writes that reported success and did not write";
    EXPECT_EQ(s.leaking, 0);
    /* the same with each toolkit-heap allocation of the write failing in
     * turn (the write's own records and the stored form of the value) */
    int32_t heapRuns = 0, heapLocked = 0, heapHalf = 0, heapSilent = 0;
    for (int64_t n = 1; n < 1000; n++) {
        kimg_MapInfoWrite(layer, &before, &err);
        ASSERT_EQ(err, nullptr) << reportText(err);
        const int64_t live = ktc_HeapLiveBlocks();
        ktc_HeapFailAt(n);
        kimg_MapInfoWrite(layer, &after, &err);
        const bool fired = !ktc_HeapFailPending();
        ktc_HeapFailAt(0);
        const bool free = otherConnectionCanWrite(image);
        const std::string now = mapInfoText(layer);
        if (!fired) {
            EXPECT_EQ(err, nullptr) << reportText(err);
            EXPECT_EQ(now, afterText);
            kerr_DeleteErrorReportEx(&err);
            break;
        }
        ++heapRuns;
        heapLocked += !free;
        heapHalf += now != beforeText && now != afterText;
        heapSilent += !err && now != afterText;
        kerr_DeleteErrorReportEx(&err);
        EXPECT_EQ(ktc_HeapLiveBlocks(), live) << "toolkit-heap allocation " << n << " failed";
    }
    EXPECT_GT(heapRuns, 0);
    EXPECT_EQ(heapLocked, 0) << "failed writes that left the file's write lock taken";
    EXPECT_EQ(heapHalf, 0) << "failed writes that left the map information half written";
    EXPECT_EQ(heapSilent, 0) << "writes that reported success and did not write";
    /* and the write still works whole */
    kimg_MapInfoWrite(layer, &after, &err);
    EXPECT_EQ(err, nullptr) << reportText(err);
    EXPECT_EQ(mapInfoText(layer), afterText);
    EXPECT_TRUE(otherConnectionCanWrite(image));
    kimg_LayerClose(layer, nullptr);
}
