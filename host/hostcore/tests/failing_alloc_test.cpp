// The file calls of the toolkit with each operator new inside them failing
// in turn: opening and creating a node-tree file, opening a layer, listing
// a file's layers and a layer's reduced layers. Every failing run returns
// the call's failure report (no exception out of the toolkit), gives back
// every toolkit-heap block it took and leaves no hidden file of a create in
// the folder; after the sweep the file opens and reads as before.
#include "host/hostcore/kerr.h"
#include "host/hostcore/khfa.h"
#include "host/hostcore/kimg.h"
#include "host/hostcore/kimg_testctl.h"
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
        EXPECT_EQ(s.leaking, 0) << "runs of " << c.name << " that kept toolkit-heap blocks";
        EXPECT_EQ(hiddenEntries(folder), std::vector<std::string>()) << "left by " << c.name;
        /* and the call still works whole */
        Kerr_ErrorReport *after = nullptr;
        EXPECT_TRUE(c.call(&after)) << reportText(after);
        kerr_DeleteErrorReportEx(&after);
    }
    kimg_LayerClose(open, nullptr);
}
