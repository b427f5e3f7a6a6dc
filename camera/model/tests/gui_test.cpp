// The camera dialog script bound to a model: bi_camera.oml parses, every
// frame and part path the model uses is found and stored, frames get their
// context, the fiducial tools their callbacks, the camera type shows its
// parts; a block without a dialog root gets one, two blocks get separate
// frames, a script that cannot be parsed still leaves a working model, and
// the model's end takes its frames with it.
#include "camera/model/tests/support/camera_fixture.h"

#include "camera/model/entries.h"
#include "host/hostcore/kmsc_testctl.h"
#include "host/scriptui/koml_testctl.h"
#include "host/scriptui/koml_editors_testctl.h"

#include <cstdlib>
#include <utility>

using namespace camfix;

namespace {

const std::string scriptFolder = std::string(KT_SOURCE_DIR) + "/camera/model";

// Runs once before the first test. The script path has to be in the environment before a model is
// created, because the tests here name bi_camera.oml without a folder.
struct Setup : ::testing::Environment {
    void SetUp() override
    {
        setenv("TARVEX_OML_PATH", scriptFolder.c_str(), 1);
        ktc_PrintedReportsQuiet(1);
    }
};
// googletest takes ownership of the environment and deletes it, so nothing here frees it. The
// variable exists so that the registration runs during static initialization, before the tests
// start.
const ::testing::Environment *const setup = ::testing::AddGlobalTestEnvironment(new Setup);

/* The frames and part paths the model looks up, as the dialogs need them. */
const std::vector<std::pair<std::string, std::vector<std::string>>> framesAndParts = {
    {"warppropframe",
     {"views", "viewmain", "viewover", "viewdetail", "nextimg", "previmg", "sourcefilename", "attachb",
      "sensortypename", "cameraoption", "fiducialstatus", "fiducialerror", "fiducialtype", "fiducialcel",
      "fidcelgroup", "viewerselect", "fidselect", "fidcreate", "retaintool", "automove", "manualsolve",
      "initialomega", "initialphi", "initialkappa", "statusomega", "statusphi", "statuskappa", "weightomega",
      "weightphi", "weightkappa", "initialx0", "initialy0", "initialz0", "statusx0", "statusy0", "statusz0",
      "weightx0", "weighty0", "weightz0", "statusall", "angleunitlabel", "centerunitlabel", "brightness1",
      "contrast1", "contrasttool1", "fiducialtypegroup", "viewergroup", "statusgroup", "cellsizex", "cellsizey",
      "propsheet"}},
    {"triframe",
     {"maxiteration", "maxdeltaxyz", "addpagroup", "addcheck", "blunder", "acc", "usecheck", "imgunits",
      "earthcurv", "imagestdx", "imagestdy", "gcp_pttype", "gcpstdx", "gcpstdy", "gcpstdz", "intertype", "instdx",
      "instdy", "instdz", "extertype", "exstdx", "exstdy", "exstdz", "exstdo", "exstdp", "exstdk", "definetopo",
      "centerlon", "centerlat", "exterlabel", "groundlabel"}},
    {"blockframe",
     {"rotationsystem", "photodirection", "flyheight", "validheight", "projname", "spheroidname", "zonename",
      "datumname", "xyunits", "xyunits_ang", "zunits", "angleunits"}},
    {"camerainfoframe",
     {"cameraname", "fidgroup", "cameradesc", "focallength", "retrieve", "ppx", "ppy", "k0", "k1", "k2",
      "fidnumber", "nofidinfo", "fidcellgroup", "fidcellarray", "distvaluetype", "distcellarray"}},
    {"exteriorcellay", {"extparamcell", "extxy_units", "extz_units", "exta_units"}},
    {"importframe",
     {"projname", "spheroidname", "zonename", "datumname", "xyunits", "xyunits_ang", "zunits", "angleunits"}},
    {"tedit", {"textarea"}},
    {"shortreport",
     {"groundx", "groundy", "groundz", "imagex", "imagey", "groundxc", "groundyc", "groundzc", "imagexc", "imageyc",
      "totalrmse", "ifconverge"}},
};

/* The handle groups of the model, each as its frame and parts in order. */
std::vector<Koml_Part *> handles(Koml_Part *const *first, size_t count)
{
    return std::vector<Koml_Part *>(first, first + count);
}

// Flattens one frame's handles into a list with the frame itself first and its parts after it, in
// the order framesAndParts names them. An unknown frame name gives an empty list, which fails the
// caller's size check.
std::vector<Koml_Part *> frameHandles(const FrameModelInfo *m, const std::string &frame)
{
    // Reads a handle group as a plain array of part pointers, with the count taken from its size.
    // This holds as long as a group consists of nothing but Koml_Part pointers; any other member
    // would be read as a part and shift the ones behind it.
    auto group = [](const auto &g) { return handles((Koml_Part *const *)&g, sizeof g / sizeof(Koml_Part *)); };
    std::vector<Koml_Part *> h;
    if (frame == "warppropframe") return group(m->FrameEditor);
    if (frame == "triframe") return group(m->TriangulationDialog);
    if (frame == "camerainfoframe") return group(m->CameraEditor);
    if (frame == "exteriorcellay") return group(m->ExteriorTable);
    if (frame == "tedit") return group(m->TextReport);
    if (frame == "shortreport") return group(m->Summary);
    if (frame == "blockframe") {
        h = group(m->BlockFrame);
        // The projection parts hang off a pointer and follow the frame's own handles. When the
        // pointer is null they are left out, so the list comes up short and the test fails on its
        // size instead of dereferencing null.
        if (m->BlockProjectionParts) {
            std::vector<Koml_Part *> p = group(*m->BlockProjectionParts);
            h.insert(h.end(), p.begin(), p.end());
        }
        return h;
    }
    if (frame == "importframe") {
        // The import frame is a single handle, so the eight names listed for it must all come from
        // the projection parts: 1 + 8 = 9 entries.
        h.push_back(m->ImportFrame);
        if (m->ImportProjectionParts) {
            std::vector<Koml_Part *> p = group(*m->ImportProjectionParts);
            h.insert(h.end(), p.begin(), p.end());
        }
        return h;
    }
    return h;
}

// Owns a block and the model made on it for the length of a scope. A block passed in is taken over
// as well: the destructor frees it just like one made here, so the caller must not free it again.
struct Bound {
    Warpinfo *w = nullptr;
    FrameModelInfo *m = nullptr;
    explicit Bound(int32_t type, Warpinfo *block = nullptr)
    {
        w = block ? block : blockCreate();
        m = (FrameModelInfo *)ModelCreate(type, w);
    }
    ~Bound()
    {
        // The model goes first: its frames carry the block as their context and the block refers
        // to the model, so the block has to outlive it.
        ModelDestroy(m);
        blockFree(w);
    }
};

TEST(CameraScript, everyFramePathTheDialogsNeedIsInTheScript)
{
    Kerr_ErrorReport *err = nullptr;
    // Parses the script on its own, without a model and with an empty binding list, so a missing
    // name shows up here as a script fault and not as a fault in the model's lookup.
    Koml_ParseResult *r = koml_ParseVa(0, "bi_camera.oml", nullptr, &err, KOML_BIND_END);
    ASSERT_NE(r, nullptr) << reportText(err);
    for (const auto &fp : framesAndParts) {
        EXPECT_NE(koml_PartFind(r, fp.first.c_str(), nullptr), nullptr) << fp.first;
        for (const std::string &p : fp.second) {
            // Parts are addressed as frame:part, for example "triframe:acc". The report is deleted
            // after each lookup so that one missing part does not leave its report behind for the
            // next.
            std::string path = fp.first + ":" + p;
            EXPECT_NE(koml_PartFind(r, path.c_str(), &err), nullptr) << path;
            kerr_DeleteErrorReportEx(&err);
        }
    }
    // This frame has no entry in framesAndParts, whose frames are also compared with the model's
    // handles, so its presence is checked separately.
    EXPECT_NE(koml_PartFind(r, "demeditframe", nullptr), nullptr);
    koml_ParseResultFree(r);
}

TEST(CameraScript, aModelStoresEveryFrameAndPartInItsGroupOrder)
{
    Bound b(0);
    ASSERT_NE(b.m, nullptr);
    ASSERT_NE(b.m->DialogScript, nullptr);
    EXPECT_EQ(kbgm_ModelInfoGet(b.w), b.m);
    for (const auto &fp : framesAndParts) {
        SCOPED_TRACE(fp.first);
        std::vector<Koml_Part *> h = frameHandles(b.m, fp.first);
        // One more than the names, for the frame at index 0; part i is therefore at h[i + 1]. The
        // check must stop the test on a mismatch, since the loop below indexes by the name list.
        ASSERT_EQ(h.size(), fp.second.size() + 1);
        ASSERT_NE(h[0], nullptr);
        EXPECT_STREQ(ktc_OmlPartName(h[0]), fp.first.c_str());
        for (size_t i = 0; i < fp.second.size(); i++) {
            ASSERT_NE(h[i + 1], nullptr) << fp.second[i];
            EXPECT_STREQ(ktc_OmlPartName(h[i + 1]), fp.second[i].c_str());
            EXPECT_EQ(koml_PartFrameGet(h[i + 1]), h[0]) << fp.second[i];
        }
        // The text report frame gets the model as its context, the other listed frames get the
        // block. Code that casts a frame's context has to keep to this split.
        EXPECT_EQ(ktc_OmlFrameContext(h[0]), fp.first == "tedit" ? (void *)b.m : (void *)b.w);
    }
    EXPECT_EQ(b.m->FramePageName, nullptr);
    EXPECT_EQ(b.m->FrameEditorPrepared, 0);
    EXPECT_EQ(b.m->FrameEditorShown, 0);
    // Exactly one callback per tool: zero would leave the tool dead, and two would run its action
    // twice on one click.
    EXPECT_EQ(ktc_OmlPartCallbackCount(b.m->FrameEditor.retaintool, "mousedown"), 1);
    EXPECT_EQ(ktc_OmlPartCallbackCount(b.m->FrameEditor.fidselect, "mousedown"), 1);
    EXPECT_EQ(ktc_OmlPartCallbackCount(b.m->FrameEditor.fidcreate, "mousedown"), 1);
}

TEST(CameraScript, theCameraTypeShowsItsOwnParts)
{
    for (int32_t type = 0; type < 4; type++) {
        SCOPED_TRACE(type);
        Warpinfo *w = blockCreate();
        FrameModelInfo *m = ModelInfoCreate(type, w, nullptr);
        ASSERT_NE(m->FrameEditor.frame, nullptr);
        const FrameEditorParts &e = m->FrameEditor;
        // Type 0 is the odd one out: it shows the fiducial, viewer, contrast and status groups and
        // hides the two cell sizes. Types 1 to 3 do the reverse.
        int32_t film = type == 0;
        for (Koml_Part *p : {e.fiducialtypegroup, e.viewergroup, e.contrasttool1, e.statusgroup, e.fidcelgroup})
            EXPECT_EQ(ktc_OmlPartIsHidden(p), film ? 0 : 1) << ktc_OmlPartName(p);
        for (Koml_Part *p : {e.cellsizex, e.cellsizey}) EXPECT_EQ(ktc_OmlPartIsHidden(p), film ? 1 : 0);
        EXPECT_EQ(m->PixelSizeX, 0.0);
        EXPECT_EQ(m->PixelSizeY, 0.0);
        ModelInfoFree(m);
        blockFree(w);
    }
}

TEST(CameraScript, aBlockWithoutADialogRootGetsOneAndASecondModelReusesIt)
{
    Warpinfo *w = blockCreate();
    ASSERT_EQ(kbgm_OmlRootGet(w), nullptr);
    FrameModelInfo *first = ModelInfoCreate(0, w, nullptr);
    Koml_Root *root = (Koml_Root *)kbgm_OmlRootGet(w);
    ASSERT_NE(root, nullptr);
    // The root made for the block is the process-wide one, so the second model must find it
    // through the block and leave it in place.
    EXPECT_EQ(root, koml_GetTheRoot());
    EXPECT_STREQ(root->application, "Camera DLL");
    FrameModelInfo *second = ModelInfoCreate(1, w, nullptr);
    EXPECT_EQ(kbgm_OmlRootGet(w), root);
    // The block refers to one model at a time, and the latest one created replaces the earlier.
    // Both still have to be freed separately.
    EXPECT_EQ(kbgm_ModelInfoGet(w), second);
    ModelInfoFree(second);
    ModelInfoFree(first);
    blockFree(w);
}

TEST(CameraScript, twoBlocksGetIndependentFramesWithTheirOwnContext)
{
    Bound a(0), b(0);
    ASSERT_NE(a.m->FrameEditor.frame, nullptr);
    ASSERT_NE(b.m->FrameEditor.frame, nullptr);
    EXPECT_NE(a.m->FrameEditor.frame, b.m->FrameEditor.frame);
    EXPECT_NE(a.m->TriangulationDialog.frame, b.m->TriangulationDialog.frame);
    EXPECT_EQ(ktc_OmlFrameContext(a.m->FrameEditor.frame), a.w);
    EXPECT_EQ(ktc_OmlFrameContext(b.m->FrameEditor.frame), b.w);
    EXPECT_EQ(ktc_OmlFrameContext(b.m->TriangulationDialog.frame), b.w);
    EXPECT_EQ(kbgm_ModelInfoGet(a.w), a.m);
    EXPECT_EQ(kbgm_ModelInfoGet(b.w), b.m);
}

TEST(CameraScript, aScriptThatCannotBeFoundStillLeavesAWorkingModel)
{
    setenv("TARVEX_OML_PATH", (std::string(KT_SOURCE_DIR) + "/no/such/folder").c_str(), 1);
    Warpinfo *w = blockCreate();
    FrameModelInfo *m = (FrameModelInfo *)ModelCreate(0, w);
    // The good path is restored before the first assertion, so a failure that ends this test early
    // cannot leave later tests without their script.
    setenv("TARVEX_OML_PATH", scriptFolder.c_str(), 1);
    ASSERT_NE(m, nullptr);
    EXPECT_EQ(m->DialogScript, nullptr);
    EXPECT_EQ(m->FrameEditor.frame, nullptr);
    EXPECT_EQ(m->TriangulationDialog.maxiteration, nullptr);
    EXPECT_EQ(kbgm_ModelInfoGet(w), nullptr) << "without its dialogs the model is not stored in the block";
    ASSERT_EQ(m->CameraCount, 1);
    EXPECT_STREQ(m->Cameras[0].CameraName.string, "Default Tolvik");
    // With no script all the handles are null, so removal, reset and destruction are run here to
    // show that they cope with a model that has no dialogs.
    ModelPropertiesRemove(m);
    ModelReset(m);
    ModelDestroy(m);
    blockFree(w);
}

TEST(CameraScript, theModelsEndTakesItsFramesAndLeavesNoBlocks)
{
    { Bound warm(0); } /* the process's dialog root is made once */
    int32_t frames = ktc_OmlLiveFrameCount();
    int64_t live = ktc_HeapLiveBlocks();
    {
        Bound b(2);
        ASSERT_NE(b.m->FrameEditor.frame, nullptr);
        // The eight frames of framesAndParts and demeditframe add up to nine. A frame added to the
        // script changes this number.
        EXPECT_EQ(ktc_OmlLiveFrameCount(), frames + 9);
        // The editor is left open on purpose: destroying the model must also take away a frame
        // that is on display.
        koml_FrameDisplay(b.m->FrameEditor.frame, nullptr);
        EXPECT_EQ(ktc_OmlFrameIsDisplayed(b.m->FrameEditor.frame), 1);
    }
    EXPECT_EQ(ktc_OmlLiveFrameCount(), frames);
    EXPECT_EQ(ktc_HeapLiveBlocks(), live);
}

TEST(CameraScript, propertiesRemovalClosesTheEditorAndKeepsItsPage)
{
    Bound b(0);
    const FrameEditorParts &e = b.m->FrameEditor;
    koml_FrameDisplay(e.frame, nullptr);
    // The frame was displayed directly through the dialog library, so the model's own flag has to
    // be set by hand to match an open editor.
    b.m->FrameEditorShown = 1;
    ktc_OmlChoose(e.propsheet, 2, nullptr); /* the exterior page */
    koml_StringPartValueSet(e.viewerselect, "1", nullptr);
    ModelPropertiesRemove(b.m);
    EXPECT_EQ(ktc_OmlFrameIsDisplayed(e.frame), 0);
    EXPECT_EQ(b.m->FrameEditorShown, 0);
    ASSERT_NE(b.m->FramePageName, nullptr);
    EXPECT_STREQ(b.m->FramePageName, "exterior");
    EXPECT_STREQ(ktc_OmlPartValue(e.viewerselect), "0");
    ModelPropertiesRemove(b.m); /* again, with the page replaced, not leaked */
    EXPECT_STREQ(b.m->FramePageName, "exterior");
}

TEST(CameraScript, creatingAModelCachesTheWindowsVersion)
{
    ktc_WindowsVersionSet(10);
    Bound b(0);
    EXPECT_EQ(CachedWindowsVersion, 10);
    // The version changes while the first model is still alive. The second creation must read it
    // again, so the cached value follows the latest model and is not fixed at the first one.
    ktc_WindowsVersionSet(1);
    Bound c(1);
    EXPECT_EQ(CachedWindowsVersion, 1);
}

} // namespace
