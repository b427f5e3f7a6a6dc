// The camera plug-in as blockkit's loader finds it in the build's
// BlockmodelInterfaces folder: its entries bound by plain name, its four
// titles, the model each title makes with the default camera of its type,
// the temporary report name, and the housekeeping and constant entries
// reached through the loaded interface, and the first load with each of its
// operator new failing in turn, each run in a child process. One process
// per file: the plug-in registry is built once, by the first test that
// needs it.
#include "camera/model/tests/support/camera_fixture.h"

#include "blockkit/core/dispatch.h"
#include "blockkit/core/loader.h"
#include "blockkit/core/internal_testctl.h"
#include "blockkit/core/tests/support/elf_exports.h"
#include "host/hostcore/kdll_testctl.h"
#include "host/hostcore/kfio.h"
#include "host/hostcore/kmsc_testctl.h"
#include "host/hostcore/tests/support/failing_new.h"
#include "host/scriptui/koml_editors_testctl.h"

#include <dlfcn.h>
#include <sys/stat.h>
#include <sys/wait.h>
#include <unistd.h>

using namespace camfix;

namespace {

// Namespace-scope objects in one file are initialised from top to bottom, so pluginPath below can
// build on this folder name.
const std::string pluginFolder = std::string(KT_BINARY_DIR) + "/BlockmodelInterfaces";
const std::string pluginPath = pluginFolder + "/camera.dll";

// googletest runs SetUp once, after main has started and before the first test, so the variables
// are in place before anything asks the loader for a model. The child processes forked later
// inherit them.
struct Setup : ::testing::Environment {
    void SetUp() override
    {
        // The last argument, 1, overwrites a value inherited from the shell, so the tests look in
        // this build's folder whatever the caller's environment holds.
        setenv("TARVEX_BLOCKMODEL_INTERFACES_PATH", pluginFolder.c_str(), 1);
        setenv("TARVEX_OML_PATH", (std::string(KT_SOURCE_DIR) + "/camera/model").c_str(), 1);
        /* the model's report files go to the toolkit's temporary folder:
         * the one the tests look in, also when run without ctest */
        setenv("TARVEX_TMPDIR", tempFolder().c_str(), 1);
        ktc_PrintedReportsQuiet(1);
    }
};
// Registration happens during static initialisation; the variable exists only so that the call is
// made. googletest takes ownership of the object and deletes it itself, so it must not be freed
// here.
const ::testing::Environment *const setup = ::testing::AddGlobalTestEnvironment(new Setup);

// The same table drives the exact export check and the name-by-name lookup. A new entry point has
// to be added here, and the counts of 42 in the binding test have to move with it.
const char *const entryNames[] = {
    "InstanceTitleListGet", "IsFileAppropriate", "ModelCreate", "ModelDestroy", "ModelPropertiesDisplay",
    "TriPropertiesDisplay", "BlockPropertiesDisplay", "ComputeAutoTie", "RunTriangulation",
    "ModelPropertiesRemove", "ModelReset", "ModelElevationUpdate", "ModelSolve", "ModelSolutionDelete",
    "ModelErrorDisplay", "ModelErrorRemove", "ModelXFormGet", "ModelExternalGet", "XFormIsEditable", "XFormEdit",
    "ModelSensorConvertToMIF", "ModelSensorConvertFromMIF", "ModelConvertToMIF", "ModelConvertFromMIF",
    "ModelSupportsAutoCompute", "ModelSupportsForwardPredict", "ModelSupportsReversePredict", "ModelIsInvertable",
    "ModelSupportsGCPs", "ModelNeedsElevation", "ModelNeedsReferenceProjection", "ModelExternalAssignParms",
    "FileToObject", "FileAndZToObjectXY", "ObjectToFile", "ModelAuxInfoUpdate", "PairOpenGLModelViewMatrixGet",
    "PairEpipolarMatrixGet", "MeanElevationGet", "EstimateFrameCenter", "ExternalSetup", "ExternalFrameAdd"};

/* The plug-in exports its entry points and the process-wide
 * CachedWindowsVersion, PendingReferenceProjection and ImportProjection,
 * nothing else (camera/camera.map). */
TEST(CameraPlugin, exportsItsEntryPointsAndNothingElse)
{
    // A set, so the order of the table does not matter: 42 entry points and 3 variables make 45
    // expected names.
    std::set<std::string> expected(std::begin(entryNames), std::end(entryNames));
    expected.insert("CachedWindowsVersion");
    expected.insert("PendingReferenceProjection");
    expected.insert("ImportProjection");
    expectExports(pluginPath, expected);
}

// The position matters as well as the text: the tests expect index i to be both the TitleIndex of
// the handle and the CameraType of the model made from titles[i].
const char *const titles[4] = {"Frame Camera", "Digital Camera", "Video Camera (Videography)", "Non-Metric Camera"};

// Finds the loader's record of camera.dll by its library path. The result belongs to the registry
// and must not be freed; null means that there is no registry or that the library was not kept in
// it.
const BlockModelInterface *cameraInterface()
{
    const InterfaceRegistry *r = ktc_InterfaceRegistryGet();
    for (int32_t i = 0; r && i < r->FileCount; i++) {
        const BlockModelInterface *bmi = r->Interfaces[i];
        // The path is tested for null first because building a std::string from a null pointer is
        // undefined.
        if (bmi && bmi->LibraryPath && std::string(bmi->LibraryPath).find("camera.dll") != std::string::npos)
            return bmi;
    }
    return nullptr;
}

// A block with one model on it, released on every way out of a test, including the early return of
// a failed ASSERT. When creation fails h and m stay null, so tests check m before they read
// through it.
struct Model {
    Warpinfo *w = nullptr;
    BlockModelHandle *h = nullptr;
    FrameModelInfo *m = nullptr;
    explicit Model(const char *title)
    {
        w = blockCreate();
        Kerr_ErrorReport *err = nullptr;
        h = kblk_ModelCreate(w, title, &err);
        // EXPECT rather than ASSERT: ASSERT returns from the function, which a constructor does
        // not allow. Going on also lets the report be deleted below.
        EXPECT_EQ(err, nullptr) << reportText(err);
        kerr_DeleteErrorReportEx(&err);
        m = h ? (FrameModelInfo *)h->ModelInfo : nullptr;
    }
    // The model goes before its block, because the model's record points back at the block (its
    // Block field).
    ~Model()
    {
        kblk_ModelDestroy(h);
        blockFree(w);
    }
};

/* The registry and the dialog root live for the process: both are made
 * before a test counts blocks. */
void processRecordsMake()
{
    // The title query builds the registry and the throwaway model below brings in the dialog root.
    // Without this, a test run on its own would count these lasting blocks as left behind by the
    // model it examines.
    kstr_StringListDelete(kblk_ModelTitlesGet(nullptr));
    Warpinfo *w = blockCreate();
    BlockModelHandle *h = kblk_ModelCreate(w, "Frame Camera", nullptr);
    kblk_ModelDestroy(h);
    blockFree(w);
}

/* How a run of the first load ended, as its process's exit code. */
enum FirstLoad { kLoadContained = 0, kLoadWhole = 3, kLoadEscaped = 4, kLoadDamaged = 5 };

/* The first title query of a process (which opens the plug-in and builds
 * the registry) with its n-th operator new failing, in a child process:
 * the registry is built once per process. */
int firstLoadRun(int64_t n)
{
    // The child gets a copy of any unwritten stdio text. Emptying the buffers first keeps a child
    // that ends through exit from printing the parent's text a second time.
    fflush(stdout);
    fflush(stderr);
    // The load happens only in the child's copy of the process, so the parent stays without a
    // registry and each n starts from the same state.
    pid_t pid = fork();
    if (pid < 0) return -1;
    if (pid == 0) {
        Kerr_ErrorReport *err = nullptr;
        Kstr_StringList *list = nullptr;
        // A registry inherited from the parent would leave no first load to test, and every n
        // would seem to pass. The run is reported as damaged instead.
        if (ktc_DllOpenCalls() != 0) _exit(kLoadDamaged); /* the registry was built before */
        // The list is assigned inside the lambda, so it stays null if an exception leaves the
        // call. fired tells whether the load got as far as its n-th operator new at all.
        const failnew::Once once = failnew::runFailingAt(n, [&] { list = kblk_ModelTitlesGet(&err); });
        const bool fired = once.fired;
        if (once.escaped) _exit(kLoadEscaped);
        const BlockModelInterface *bmi = cameraInterface();
        // Whole means four titles, in order, and no error report. The flag also guards the loop,
        // so a null or short list is never indexed.
        bool whole = list && list->count == 4 && !err;
        for (int32_t i = 0; whole && i < 4; i++) whole = strcmp(list->strings[i], titles[i]) == 0;
        /* the library is kept with all its titles, or closed with none */
        bool sound = bmi ? whole || (err && std::string(kerr_ErrorReportText(err)) == "Error in string list")
                         : ktc_DllOpenInstances() == 0 && !list;
        // A load in which nothing failed has no excuse to be partial. A kept library with the
        // report "Error in string list" is accepted when the failure fired, but counts as damaged
        // when it did not.
        if (!sound || (!fired && !whole)) {
            fprintf(stderr, "operator new %lld: %s, %d titles, %d open instances, report \"%s\"\n", (long long)n,
                    bmi ? "kept" : "not kept", list ? (int)list->count : 0, (int)ktc_DllOpenInstances(),
                    err ? kerr_ErrorReportText(err) : "");
            _exit(kLoadDamaged);
        }
        // _exit leaves without running exit handlers or static destructors, so the child does not
        // act as a second test program. A fired failure gives 0 even if the load still came out
        // whole; only a run past the last allocation gives 3.
        _exit(fired ? kLoadContained : kLoadWhole);
    }
    int status = 0;
    waitpid(pid, &status, 0);
    // A child killed by a signal, for instance by the abort that follows an uncaught exception,
    // has no exit code and comes back as -1, the same value as a failed fork.
    return WIFEXITED(status) ? WEXITSTATUS(status) : -1;
}

/* Runs before the first load of this process: each operator new of the
 * first load failing in turn (the plug-in's own initialisation, its title
 * list, the loader's binding), in a fresh process per run. None lets an
 * exception out, none ends the process, and the plug-in is kept whole or
 * not at all. */
TEST(CameraPlugin, everyFailingContainerAllocationOfTheFirstLoadIsContained)
{
    int64_t reached = 0;
    int32_t escaped = 0, ended = 0, damaged = 0;
    bool whole = false;
    // The number of allocations is not known beforehand, so n grows until a run finishes with
    // nothing left to fail. With three allocations, n = 1, 2 and 3 return 0 and n = 4 returns 3,
    // leaving reached at 3. The limit of 4000 ends the loop if no run ever comes out whole.
    for (int64_t n = 1; n <= 4000 && !whole; n++) {
        const int code = firstLoadRun(n);
        whole = code == kLoadWhole;
        // Leaves before the counters: in this last run no allocation failed, so it is not a point
        // reached.
        if (whole) break;
        reached++;
        escaped += code == kLoadEscaped;
        damaged += code == kLoadDamaged;
        // FirstLoad leaves 1 and 2 unused, so an exit with one of these common failure codes is
        // told apart from the child's own verdicts and counted as an ended process.
        ended += code < 0 || code == 1 || code == 2;
        EXPECT_EQ(code, kLoadContained) << "operator new " << n;
    }
    printf("first load of camera.dll: %lld allocation points reached, %d exceptions escaped, %d processes ended, "
           "%d left the registry damaged\n",
           (long long)reached, (int)escaped, (int)ended, (int)damaged);
    EXPECT_TRUE(whole) << "no run reached the end of the load";
    // Without this the test would pass on nothing if the very first run already met no operator
    // new.
    EXPECT_GT(reached, 0);
}

/* Runs first: no model has been made in this process yet. */
TEST(CameraPlugin, windowsVersionReadsOneBeforeTheFirstModel)
{
    // Opening a library that is already loaded yields the same image with one more reference. The
    // version pointer therefore watches the very variable that the loader's copy of ModelCreate
    // writes.
    void *lib = dlopen(pluginPath.c_str(), RTLD_NOW);
    ASSERT_NE(lib, nullptr) << dlerror();
    const int32_t *version = (const int32_t *)dlsym(lib, "CachedWindowsVersion");
    ASSERT_NE(version, nullptr);
    EXPECT_EQ(*version, 1);
    // 10 differs from the initial 1, so the later check can only succeed if making a model has
    // refreshed the cached value.
    ktc_WindowsVersionSet(10);
    {
        Model mod("Digital Camera");
        ASSERT_NE(mod.m, nullptr);
    }
    EXPECT_EQ(*version, 10) << "ModelCreate caches what the dialog runtime reports";
    // Puts the runtime's version back for the tests that follow in this process.
    ktc_WindowsVersionSet(1);
    dlclose(lib);
}

// Checks the binding from both sides: the library must export each name, and the loader's
// interface must hold those same addresses. The four slots compared by address include the first
// and the last; the loop further down only requires the rest to be non-null.
TEST(CameraPlugin, bindsFortyTwoEntriesByPlainNameAndNotModelIsFileBased)
{
    void *lib = dlopen(pluginPath.c_str(), RTLD_NOW);
    ASSERT_NE(lib, nullptr) << dlerror();
    EXPECT_EQ(sizeof entryNames / sizeof entryNames[0], 42u);
    for (const char *name : entryNames) EXPECT_NE(dlsym(lib, name), nullptr) << name;
    EXPECT_EQ(dlsym(lib, "ModelIsFileBased"), nullptr);
    EXPECT_EQ(dlsym(lib, "cameraInstanceTitleListGet"), nullptr); /* no prefixed names */

    const BlockModelInterface *bmi = cameraInterface();
    ASSERT_NE(bmi, nullptr) << "the loader did not keep camera.dll";
    EXPECT_EQ((void *)bmi->InstanceTitleListGet, dlsym(lib, "InstanceTitleListGet"));
    EXPECT_EQ((void *)bmi->ModelCreate, dlsym(lib, "ModelCreate"));
    EXPECT_EQ((void *)bmi->ModelConvertFromMIF, dlsym(lib, "ModelConvertFromMIF"));
    EXPECT_EQ((void *)bmi->ExternalFrameAdd, dlsym(lib, "ExternalFrameAdd"));
    EXPECT_EQ((void *)bmi->ModelIsFileBased, nullptr);
    /* every slot but ModelIsFileBased is bound */
    const void *const *first = (const void *const *)&bmi->InstanceTitleListGet;
    // Walks the function slots as an array of pointers, which relies on them lying next to each
    // other in the interface. First and last are 42 apart, so there are 43 slots; less
    // ModelIsFileBased that leaves the 42 entries of the table.
    const void *const *last = (const void *const *)&bmi->ExternalFrameAdd;
    const void *const *skip = (const void *const *)&bmi->ModelIsFileBased;
    EXPECT_EQ(last - first, 42);
    for (const void *const *slot = first; slot <= last; slot++)
        if (slot != skip) {
            EXPECT_NE(*slot, nullptr) << "slot " << (slot - first) + 1;
        }
    dlclose(lib);
}

TEST(CameraPlugin, offersItsFourTitlesInOrder)
{
    Kerr_ErrorReport *err = nullptr;
    Kstr_StringList *list = kblk_ModelTitlesGet(&err);
    ASSERT_EQ(err, nullptr) << reportText(err);
    ASSERT_NE(list, nullptr);
    ASSERT_EQ(list->count, 4);
    for (int32_t i = 0; i < 4; i++) EXPECT_STREQ(list->strings[i], titles[i]);
    kstr_StringListDelete(list);

    const BlockModelInterface *bmi = cameraInterface();
    ASSERT_NE(bmi, nullptr);
    // The second round shows that each call hands out a new list: the first round has already
    // freed every string and the array, as the caller must. The strings go first, since their
    // addresses are read from the array.
    for (int round = 0; round < 2; round++) {
        int32_t count = 0;
        char **names = nullptr;
        int64_t live = ktc_HeapLiveBlocks();
        EXPECT_EQ(bmi->InstanceTitleListGet(&count, &names), 0);
        ASSERT_EQ(count, 4);
        for (int32_t i = 0; i < 4; i++) {
            EXPECT_STREQ(names[i], titles[i]);
            kmsc_HeapFree(names[i]);
        }
        kmsc_HeapFree(names);
        EXPECT_EQ(ktc_HeapLiveBlocks(), live);
    }
}

// Expected values for one default camera. The fiducials are a flat run of x, y pairs: 16 numbers
// are 8 marks for the metric camera, 8 numbers are 4 marks for the non-metric one.
struct DefaultCamera {
    const char *name, *description;
    double focal;
    std::vector<double> fiducials;
};

const DefaultCamera metric = {"Default Tolvik", "Default Tolvik Camera", 153.23,
                              {106.004, -106.008, -105.999, -105.998, -106.004, 106.005, 106.002, 106.002, 0.003,
                               -109.992, -109.996, 0.003, -0.004, 109.997, 109.998, -0.002}};
const DefaultCamera nonMetric = {"Default Non-Metric", "Default Non-Metric Camera", 35.0, {5, -5, -5, -5, -5, 5, 5, 5}};

TEST(CameraPlugin, eachTitleMakesAModelWithTheDefaultCameraOfItsType)
{
    for (int32_t type = 0; type < 4; type++) {
        SCOPED_TRACE(titles[type]);
        Model mod(titles[type]);
        ASSERT_NE(mod.m, nullptr);
        const FrameModelInfo *m = mod.m;
        EXPECT_EQ(mod.h->TitleIndex, type);
        EXPECT_STREQ(m->Title, titles[type]);
        EXPECT_EQ(m->CameraType, type);
        EXPECT_EQ(m->Block, mod.w);
        // Only type 0, the frame camera, starts with the metric values; types 1, 2 and 3 share the
        // non-metric ones.
        const DefaultCamera &d = type == 0 ? metric : nonMetric;
        ASSERT_EQ(m->CameraCount, 1);
        const Camera_Info &c = m->Cameras[0];
        EXPECT_EQ(c.CameraIndex, 0);
        EXPECT_STREQ(c.CameraName.string, d.name);
        // The stored count includes the terminating null: "Default Tolvik" has 14 characters, so
        // 15 is expected.
        EXPECT_EQ(c.CameraName.count, (int32_t)strlen(d.name) + 1);
        EXPECT_STREQ(c.Description.string, d.description);
        EXPECT_EQ(c.Description.count, (int32_t)strlen(d.description) + 1);
        EXPECT_EQ(V(c.FocalLength), d.focal);
        EXPECT_EQ(V(c.XPrincipal), 0.0);
        EXPECT_EQ(V(c.YPrincipal), 0.0);
        // ASSERT, because the loop below indexes the values by the expected size and would read
        // past a shorter array.
        ASSERT_EQ(c.Fiducials.count, (int32_t)d.fiducials.size());
        for (size_t k = 0; k < d.fiducials.size(); k++) EXPECT_EQ(V(c.Fiducials.values[k]), d.fiducials[k]) << k;
        EXPECT_EQ(c.UseFieldAngle, 0);
        ASSERT_EQ(c.Distortions.count, 2);
        EXPECT_EQ(V(c.Distortions.values[0]), 0.0);
        EXPECT_EQ(V(c.Distortions.values[1]), 0.0);
        EXPECT_EQ(V(c.k0), 0.0);
        EXPECT_EQ(V(c.k1), 0.0);
        EXPECT_EQ(V(c.k2), 0.0);
    }
}

TEST(CameraPlugin, aNewModelCarriesTheDefaultSettings)
{
    Model mod("Digital Camera");
    const FrameModelInfo *m = mod.m;
    ASSERT_NE(m, nullptr);
    EXPECT_EQ(m->CurrentCamera, 0);
    /* the fiducial rows are rebuilt from camera 0 at creation */
    ASSERT_NE(m->Cameras, nullptr);
    // Two stored numbers make one row, so the 8 values of the non-metric default camera give 4
    // rows.
    EXPECT_EQ(m->FiducialCount, m->Cameras[0].Fiducials.count / 2);
    EXPECT_EQ(m->CurrentFiducialRow, -1);
    EXPECT_EQ(m->AutoMove, 1);
    EXPECT_EQ(m->SelectMode, 1);
    EXPECT_EQ(m->LastImportedFrame, -1);
    EXPECT_EQ(m->MetresToXYUnits, 1.0);
    EXPECT_EQ(m->MetresToZUnits, 1.0);
    EXPECT_EQ(m->GcpColor[0], 0.0);
    EXPECT_EQ(m->GcpColor[1], 255.0);
    EXPECT_EQ(m->GcpColor[2], 0.0);
    EXPECT_EQ(m->RotationType, 0);
    EXPECT_EQ(m->DirectionType, 0);
    EXPECT_EQ(m->FlyHeightValid, 0);
    EXPECT_EQ(m->MaximumInterations, 10);
    EXPECT_EQ(V(m->ConvergenceValue), 0.001);
    EXPECT_EQ(m->ExtraParameters, 0);
    EXPECT_EQ(m->BlunderCheck, 2);
    EXPECT_EQ(m->AccuracyIsComputed, 0);
    EXPECT_EQ(m->ImageCoordinatesAreUsed, 1);
    EXPECT_STREQ(m->ImageReportUnits, "pixels");
    EXPECT_EQ(m->EarthCurvatureIsApplied, 0);
    EXPECT_EQ(V(m->ImageStandardDeviation[0]), 0.33);
    EXPECT_EQ(V(m->ImageStandardDeviation[1]), 0.33);
    for (int k = 0; k < 3; k++) {
        EXPECT_EQ(V(m->GroundStandardDeviation[k]), 1.0);
        EXPECT_EQ(V(m->InteriorStandardDeviation[k]), 0.01);
    }
    const double exterior[6] = {10, 10, 10, 0.1, 0.1, 0.1};
    for (int k = 0; k < 6; k++) EXPECT_EQ(V(m->ExteriorStandardDeviation[k]), exterior[k]);
    EXPECT_EQ(m->Triangulation, nullptr);
}

TEST(CameraPlugin, aNewModelNamesAFreshPrivateReportFileInTheTemporaryFolder)
{
    Model mod("Frame Camera");
    ASSERT_NE(mod.w->Reportfile, nullptr);
    // Copied, because making the second model below could free or replace the block's string, and
    // the old name is needed for the comparison.
    std::string name = mod.w->Reportfile;
    std::string prefix = tempFolder() + "/Tri_Result_";
    EXPECT_EQ(name.compare(0, prefix.size(), prefix), 0) << name;
    struct stat st;
    // lstat does not follow a symbolic link, so a link planted under this name would fail the
    // regular-file check instead of passing as its target.
    ASSERT_EQ(lstat(name.c_str(), &st), 0) << name;
    EXPECT_TRUE(S_ISREG(st.st_mode));
    EXPECT_EQ(st.st_mode & 0777, 0600u);
    EXPECT_EQ(st.st_size, 0);

    /* a second model on the same block keeps the file that exists */
    Kerr_ErrorReport *err = nullptr;
    // Only the name matters here, so any report is dropped unread. The second model is destroyed
    // before mod goes out of scope and frees the block they share.
    BlockModelHandle *second = kblk_ModelCreate(mod.w, "Non-Metric Camera", &err);
    kerr_DeleteErrorReportEx(&err);
    EXPECT_EQ(name, mod.w->Reportfile);
    kblk_ModelDestroy(second);
}

TEST(CameraPlugin, aReportNameWhoseFileIsGoneIsReplacedAndFreed)
{
    processRecordsMake();
    Warpinfo *w = blockCreate();
    // Must come from the toolkit's heap: making the model frees this string, which a literal would
    // not survive.
    w->Reportfile = kstr_Duplicate((tempFolder() + "/no_such_report.txt").c_str());
    // Counted with the old name already in place. Replacing it takes one string away and adds one,
    // so the count comes out equal once the model is gone; a forgotten old name would show as one
    // block too many.
    int64_t live = ktc_HeapLiveBlocks();
    Kerr_ErrorReport *err = nullptr;
    BlockModelHandle *h = kblk_ModelCreate(w, "Frame Camera", &err);
    kerr_DeleteErrorReportEx(&err);
    ASSERT_NE(w->Reportfile, nullptr);
    EXPECT_EQ(std::string(w->Reportfile).find("no_such_report"), std::string::npos);
    EXPECT_EQ(access(w->Reportfile, F_OK), 0);
    // Copied before blockFree, which releases the block's own string, so that the file can still
    // be looked for afterwards.
    std::string made = w->Reportfile;
    kblk_ModelDestroy(h);
    EXPECT_EQ(ktc_HeapLiveBlocks(), live) << "the old name must go, the new one stays with the block";
    blockFree(w);
    EXPECT_NE(access(made.c_str(), F_OK), 0) << "the block removes its report file";
}

TEST(CameraPlugin, makingAndDestroyingModelsLeavesNoBlocks)
{
    processRecordsMake();
    int64_t live = ktc_HeapLiveBlocks();
    // Each pass ends with the destructor, which releases both model and block, so a single
    // comparison after the loop covers all four types.
    for (int32_t type = 0; type < 4; type++) {
        Model mod(titles[type]);
        ASSERT_NE(mod.m, nullptr);
        EXPECT_NE(mod.m->DialogScript, nullptr) << "the script was not found: frames go unchecked";
    }
    EXPECT_EQ(ktc_HeapLiveBlocks(), live);
}

TEST(CameraPlugin, constantEntriesAnswerForAnyModel)
{
    Model mod("Frame Camera");
    const BlockModelInterface *bmi = cameraInterface();
    ASSERT_NE(bmi, nullptr);
    struct Row {
        BlockModel_ModelQuery entry;
        const char *name;
        int32_t expected;
    };
    const Row rows[] = {{bmi->ModelSupportsAutoCompute, "ModelSupportsAutoCompute", 0},
                        {bmi->ModelSupportsForwardPredict, "ModelSupportsForwardPredict", 1},
                        {bmi->ModelSupportsReversePredict, "ModelSupportsReversePredict", 1},
                        {bmi->ModelIsInvertable, "ModelIsInvertable", 1},
                        {bmi->ModelSupportsGCPs, "ModelSupportsGCPs", 1},
                        {bmi->ModelNeedsElevation, "ModelNeedsElevation", 0},
                        {bmi->ModelNeedsReferenceProjection, "ModelNeedsReferenceProjection", 1}};
    for (const Row &r : rows) {
        EXPECT_EQ(r.entry(mod.m), r.expected) << r.name;
        // The same answer for a null model shows that these entries do not read their argument, so
        // a caller may ask before it has a model.
        EXPECT_EQ(r.entry(nullptr), r.expected) << r.name;
    }
    EXPECT_EQ(((int32_t(*)(void *))bmi->ModelSolve)(mod.m), 1);
    EXPECT_EQ(((int32_t(*)(void))bmi->IsFileAppropriate)(), 1);
}

TEST(CameraPlugin, resetRefreshesTheCountersWhileTheEditorIsNotShown)
{
    Model mod("Frame Camera");
    // A shallow copy: it keeps the address of the camera's name, not its text. The last check
    // compares addresses, so it fails if the reset rebuilds the camera record, even with equal
    // text.
    Camera_Info before = mod.m->Cameras[0];
    // The counters are changed on the block only; the reset has to carry them over into the
    // model's record.
    mod.w->ImageCount = 5;
    mod.w->CurrentImage = 3;
    kblk_ModelReset(mod.h, nullptr);
    EXPECT_EQ(mod.m->ImageCount, 5);
    EXPECT_EQ(mod.m->CurrentImage, 3);
    EXPECT_EQ(V(mod.m->Cameras[0].CameraName.string), V(before.CameraName.string));
}

TEST(CameraPlugin, solutionDeleteFreesTheFrameOfAListedImageOnly)
{
    Model mod("Frame Camera");
    fiducialRowsSet(mod.m, 4, 9);
    Camera_Frame *f = frameMake(mod.m, "/a.img", 0, 3);
    imageAdd(mod.w, "/a.img", 1, f, 1);
    imageAdd(mod.w, "/b.img", 2, nullptr, 2);
    mod.w->ImageCount = 2;
    // Taken with the frame already attached to its image, so a lower count afterwards can only
    // come from freeing it.
    int64_t live = ktc_HeapLiveBlocks();
    kblk_ModelSolutionDelete(mod.h, 0, nullptr);
    EXPECT_EQ(V(imageAt(mod.w, 0)->FrameInfo), nullptr);
    EXPECT_LT(ktc_HeapLiveBlocks(), live);
    kblk_ModelSolutionDelete(mod.h, 1, nullptr); /* no frame data: stays null */
    EXPECT_EQ(V(imageAt(mod.w, 1)->FrameInfo), nullptr);
    // The count now claims 7 images while the list holds 2. Index 2 lies within the count but
    // outside the list, so the call must go by the list. The model's own count still has to become
    // 7, which shows that the counters are refreshed even when no image is found.
    mod.w->ImageCount = 7;
    kblk_ModelSolutionDelete(mod.h, 2, nullptr); /* outside the list: counters only */
    kblk_ModelSolutionDelete(mod.h, -1, nullptr);
    EXPECT_EQ(mod.m->ImageCount, 7);
}

TEST(CameraPlugin, geometryEntriesOfABlockWithoutImagesGiveNoAnswer)
{
    Model mod("Frame Camera");
    const BlockModelInterface *bmi = cameraInterface();
    ASSERT_NE(bmi, nullptr);
    double pixels[2] = {10, 20}, z[1] = {100}, ground[3] = {0, 0, 0};
    EXPECT_EQ(bmi->FileAndZToObjectXY(mod.m, 0, 1, pixels, z, ground, 1), 0);
    EXPECT_EQ(bmi->ObjectToFile(mod.m, 0, 1, ground, pixels, 1), 0);
    // Serves only as a non-null address. The outputs start out pointing at it, with a count of 9,
    // so a null and a zero afterwards must have been written by the entry.
    double e = -1;
    double *values = (double *)&e;
    int32_t count = 9;
    bmi->ModelExternalGet(mod.m, 0, &values, &count);
    EXPECT_EQ(values, nullptr);
    EXPECT_EQ(count, 0);
    // Unlike ModelExternalGet, which clears its outputs, this entry returns 0 and leaves them
    // untouched. A caller must look at the return value before using either pointer.
    char **names = (char **)&e;
    void **xforms = (void **)&e;
    EXPECT_EQ(bmi->ModelXFormGet(mod.m, 0, &names, &xforms), 0);
    /* without a transform nothing is handed over */
    EXPECT_EQ(names, (char **)&e);
    EXPECT_EQ(xforms, (void **)&e);
}

} // namespace
