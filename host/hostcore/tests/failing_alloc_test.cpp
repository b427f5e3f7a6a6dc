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
