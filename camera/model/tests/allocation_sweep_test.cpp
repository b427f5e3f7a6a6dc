// Failed allocations of the standard containers and strings in the camera
// plug-in's entry points and dialog commands: each row prepares a block of
// the frame camera model (three images with frame records, two cameras),
// opens the dialog the row needs, and runs its entry
// point or command with the n-th operator new failing, n = 1, 2, ... until
// a run no longer reaches the failure. No exception may leave the call, a
// report raised or shown is the row's memory report (or one of the row's
// own failures), the images and cameras are whole (the block is written
// and freed), and after the block is freed the toolkit heap holds what it
// held before the row was prepared.
#include "host/hostcore/tests/support/failing_new.h"
#include "camera/model/tests/support/camera_fixture.h"

#include "camera/model/commands.h"
#include "camera/model/editors.h"
#include "camera/model/entries.h"
#include "camera/triangulation/tri_integration.h"
#include "host/hostcore/kmif.h"
#include "host/hostcore/kmsc_testctl.h"
#include "host/sensorlib/kpho_camera.h"
#include "host/scriptui/koml_dialog_testctl.h"
#include "host/scriptui/koml_editors_testctl.h"
#include "host/scriptui/koml_testctl.h"

#include <cstdio>
#include <functional>
#include <memory>
#include <unistd.h>

using namespace camfix;

namespace {

struct Setup : ::testing::Environment {
    void SetUp() override
    {
        setenv("TARVEX_OML_PATH",
               (std::string(KT_SOURCE_DIR) + "/camera/model;" + KT_SOURCE_DIR + "/host/displaylib").c_str(), 1);
        ktc_PrintedReportsQuiet(1);
    }
};
const ::testing::Environment *const setup = ::testing::AddGlobalTestEnvironment(new Setup);

/* What a row starts from. */
enum Opened {
    kNothing,
    kFrameEditor,
    kCameraEditor,
    kBlockFrame,
    kTriProperties,
    kExteriorTable,
    kCameraXform,  /* image 0's camera transform in `xform` */
    kSensorBuffer, /* the model's sensor record in MIF, in `mif` */
    kImageBuffer,  /* image 0 in MIF, in `mif` */
};

/* A block of the frame camera model with two cameras and three images
 * (images 0 and 1 of camera 0, image 2 of camera 1; image 2 current),
 * with the row's dialog open. */
struct Block {
    Warpinfo *w = nullptr;
    FrameModelInfo *m = nullptr;
    Kpho_CameraXform *xform = nullptr;
    MifBuffer mif; /* what a conversion from MIF reads, made before a run */
    explicit Block(Opened opened)
    {
        Kerr_ErrorReport *err = nullptr;
        w = blockCreate();
        w->RefUnits = (char *)"meters";
        w->RefZunits = (char *)"meters";
        w->AngUnits = (char *)"degrees";
        m = (FrameModelInfo *)ModelCreate(0, w);
        EXPECT_NE(m, nullptr);
        if (!m) return;
        modelFill(m, 7);
        /* a block in a plane: the geometry needs no projection */
        m->EarthCurvatureIsApplied = FALSE;
        const int32_t cams[3] = {0, 0, 1};
        for (int32_t i = 0; i < 3; i++) {
            std::string file = "/no/such/folder/img" + std::to_string(i) + ".img";
            Camera_Frame *f = frameMake(m, file.c_str(), cams[i], 10 + i);
            f->EarthCurvatureIsApplied = FALSE;
            imageAdd(w, file.c_str(), i + 1, f, 20 + i);
            imageAt(w, i)->ExteriorOrientationExist = TRUE;
        }
        w->CurrentImage = 2;
        m->ImageCount = w->ImageCount;
        m->CurrentImage = 2;
        m->CurrentCamera = 1;
        m->EditedCamera = 1;
        switch (opened) {
        case kNothing: break;
        case kFrameEditor: ModelPropertiesDisplay(m); break;
        case kCameraEditor:
            ModelPropertiesDisplay(m);
            kerr_DeleteErrorReportEx(&(err = command("editcurrentcamera", {"Small format"})));
            break;
        case kBlockFrame: BlockPropertiesDisplay(m); break;
        case kTriProperties: TriPropertiesDisplay(m); break;
        case kExteriorTable: kerr_DeleteErrorReportEx(&(err = command("editexterwithcellay"))); break;
        case kCameraXform: {
            char **names = nullptr;
            void **xforms = nullptr;
            EXPECT_EQ(ModelXFormGet(m, 0, &names, &xforms), 1);
            if (names) kmsc_HeapFree(names[0]);
            kmsc_HeapFree(names);
            if (xforms) xform = (Kpho_CameraXform *)xforms[0];
            kmsc_HeapFree(xforms);
            break;
        }
        case kSensorBuffer: mif.data = ModelSensorConvertToMIF(m, &mif.design, &mif.size); break;
        case kImageBuffer: mif.data = ModelConvertToMIF(m, 0, &mif.design, &mif.size); break;
        }
    }
    ~Block()
    {
        if (m && m->FrameEditorShown) {
            /* the person closes the frame editor before the block ends */
            Kerr_ErrorReport *err = command("closepropframe");
            kerr_DeleteErrorReportEx(&err);
        }
        kpho_CameraXformFree(xform);
        if (ktc_PrjEditorParameters()) ktc_PrjEditorClose(0);
        ModelDestroy(m);
        blockFree(w);
        kprj_ProParametersFree(&PendingReferenceProjection);
        kprj_ProParametersFree(&ImportProjection);
    }
    Block(const Block &) = delete;
    Block &operator=(const Block &) = delete;

    /* Runs a command as its control would, with the given arguments (at
     * most four; nothing is allocated here, so that a failing allocation
     * is the command's). */
    Kerr_ErrorReport *command(const char *name, const std::vector<std::string> &args = {}, void *client = nullptr)
    {
        char *argv[4] = {nullptr, nullptr, nullptr, nullptr};
        int32_t argc = 0;
        for (const std::string &a : args)
            if (argc < 4) argv[argc++] = const_cast<char *>(a.c_str());
        Kerr_ErrorReport *err = nullptr;
        Koml_CommandHandler h = camfix::commandOf(name);
        EXPECT_NE(h, nullptr) << name;
        if (!h) return nullptr;
        kstr_StringListDelete(h(nullptr, client ? client : w, argc, argc ? argv : nullptr, &err));
        return err;
    }
};

/* The cameras and images of a block, checked whole after a run: every
 * image listed has a name and, when it has a frame record, a camera the
 * model holds; every camera's counted arrays match their counts. */
void expectWhole(const Block &k, const std::string &row, int64_t n)
{
    ASSERT_NE(k.m, nullptr);
    EXPECT_EQ(kdlm_Count(k.w->ImageList), k.w->ImageCount) << row << " run " << n;
    for (int32_t c = 0; c < k.m->CameraCount; c++) {
        const Camera_Info &cam = k.m->Cameras[c];
        EXPECT_EQ(cam.Fiducials.count > 0, cam.Fiducials.values != nullptr) << row << " run " << n;
        EXPECT_EQ(cam.Distortions.count > 0, cam.Distortions.values != nullptr) << row << " run " << n;
    }
    for (int32_t i = 0; i < k.w->ImageCount; i++) {
        Image_data *im = kbgm_ImageGet(k.w, i);
        ASSERT_NE(im, nullptr) << row << " run " << n;
        EXPECT_NE(V(im->ImageName.string), nullptr) << row << " run " << n;
        const Camera_Frame *f = (const Camera_Frame *)im->FrameInfo;
        if (f) {
            EXPECT_LT(V(f->CameraIndex), k.m->CameraCount) << row << " run " << n;
        }
    }
}

struct Row {
    const char *name;
    Opened opened;
    /* runs the row; a report it raises is returned, a report it shows is
     * read from the printed reports */
    std::function<Kerr_ErrorReport *(Block &)> call;
    std::vector<std::string> allowed; /* reports a failing run may give */
    /* runs that fail inside the host's own calls leave its blocks behind
     * (its script parser, its MIF designs): counted, not asserted */
    bool hostLeaks = false;
};

/* The sweep of one row: a fresh block for every run, freed after it. */
failnew::Sweep sweepRow(const Row &r, int64_t limit = 4000)
{
    /* FAILNEW_ROWS=name|name|... sweeps those rows alone */
    const char *only = getenv("FAILNEW_ROWS");
    if (only && !strstr(("|" + std::string(only) + "|").c_str(), ("|" + std::string(r.name) + "|").c_str()))
        return failnew::Sweep();
    std::unique_ptr<Block> k;
    auto reset = [&] {
        k.reset(new Block(r.opened));
        ktc_PrintedReportsClear();
    };
    auto check = [&](const failnew::Run &run) {
        if (run.fired) {
            std::string text = run.text;
            for (int32_t i = 0; text.empty() && i < ktc_PrintedReportCount(); i++) text = ktc_PrintedReportText(i);
            /* the runtime's own "Out of memory", shown by a cell-array
             * update that has no report slot, is always allowed */
            bool known = text.empty() || text.find("Out of memory") != std::string::npos;
            for (const std::string &a : r.allowed) known = known || text.find(a) != std::string::npos;
            EXPECT_TRUE(known) << r.name << " run " << run.n << ": " << text;
            expectWhole(*k, r.name, run.n);
        }
        k.reset();
    };
    failnew::Sweep o = failnew::sweep(
        reset, [&](Kerr_ErrorReport **err) { *err = r.call(*k); }, check, failnew::kWholeRun, limit);
    EXPECT_EQ(o.cleanLeft, 0) << r.name << ": the run without a failure left blocks behind";
    failnew::printCounts(o, r.name);
    EXPECT_EQ(o.escaped, 0) << "exceptions out of " << r.name;
    if (!r.hostLeaks) {
        EXPECT_EQ(o.leaking, 0) << "runs of " << r.name << " that left toolkit-heap blocks";
    }
    return o;
}

/* A row of a command of the tie-point text frame, whose client data is the
 * model. */
Row textCommandRow(const char *name, std::vector<std::string> args)
{
    return {name, kNothing, [name, args](Block &k) { return k.command(name, args, k.m); }, {"Out of memory"}};
}

/* A row of a command run with arguments. */
Row commandRow(const char *name, Opened opened, std::vector<std::string> args, std::vector<std::string> allowed)
{
    return {name, opened, [name, args](Block &k) { return k.command(name, args); }, std::move(allowed)};
}

const std::string kOut = "Out of memory";

/* The person types a new elevation file into the modal frame. */
void demNameTyped(Koml_Part *frame, void *)
{
    Kerr_ErrorReport *err = nullptr;
    ktc_OmlType(koml_FrameFindPart(frame, "demname", nullptr), "/dem/new_dem.img", &err);
    kerr_DeleteErrorReportEx(&err);
}

} // namespace

TEST(EntryPointSweep, NoExceptionLeavesAnEntryPointOfTheModel)
{
    static const double kAffine[6] = {-115.0, 0.021, 0.0, 115.0, 0.0, -0.021};
    static const double kInterior[3] = {152.7, 0.01, -0.02};
    static const double kExterior[6] = {5000.0, 6000.0, 1500.0, 0.01, -0.02, 0.3};
    const Row rows[] = {
        {"InstanceTitleListGet", kNothing, [](Block &) {
             int32_t count = 0;
             char **titles = nullptr;
             if (InstanceTitleListGet(&count, &titles) == 0) {
                 for (int32_t i = 0; i < count; i++) kmsc_HeapFree(titles[i]);
                 kmsc_HeapFree(titles);
             }
             return (Kerr_ErrorReport *)nullptr;
         }, {}},
        {"ModelCreate and ModelDestroy", kNothing, [](Block &k) {
             /* a second model of the block's Warpinfo, as the host makes one */
             void *m = ModelCreate(1, k.w);
             ModelDestroy(m);
             return (Kerr_ErrorReport *)nullptr;
         }, {kOut}, true},
        {"ModelPropertiesDisplay", kNothing, [](Block &k) { ModelPropertiesDisplay(k.m); return (Kerr_ErrorReport *)nullptr; }, {kOut}},
        {"ModelPropertiesRemove", kFrameEditor, [](Block &k) { ModelPropertiesRemove(k.m); return (Kerr_ErrorReport *)nullptr; }, {kOut}},
        {"ModelReset", kFrameEditor, [](Block &k) { ModelReset(k.m); return (Kerr_ErrorReport *)nullptr; }, {kOut}},
        {"BlockPropertiesDisplay", kNothing, [](Block &k) { BlockPropertiesDisplay(k.m); return (Kerr_ErrorReport *)nullptr; }, {kOut}},
        {"TriPropertiesDisplay", kNothing, [](Block &k) { TriPropertiesDisplay(k.m); return (Kerr_ErrorReport *)nullptr; }, {kOut}},
        {"ModelSolutionDelete", kNothing, [](Block &k) { ModelSolutionDelete(k.m, 0); return (Kerr_ErrorReport *)nullptr; }, {}},
        {"ModelXFormGet", kNothing, [](Block &k) {
             char **names = nullptr;
             void **xforms = nullptr;
             if (ModelXFormGet(k.m, 0, &names, &xforms) == 1) {
                 kmsc_HeapFree(names[0]);
                 kmsc_HeapFree(names);
                 kpho_CameraXformFree((Kpho_CameraXform *)xforms[0]);
                 kmsc_HeapFree(xforms);
             }
             return (Kerr_ErrorReport *)nullptr;
         }, {kOut}},
        {"ModelExternalGet", kNothing, [](Block &k) {
             double *values = nullptr;
             int32_t count = 0;
             ModelExternalGet(k.m, 0, &values, &count);
             kmsc_HeapFree(values);
             return (Kerr_ErrorReport *)nullptr;
         }, {kOut}},
        {"FileToObject", kNothing, [](Block &k) {
             const double a[2] = {5000.0, 5100.0}, b[2] = {5200.0, 5100.0};
             double ground[3];
             FileToObject(k.m, 0, 1, 1, a, b, ground, 1);
             return (Kerr_ErrorReport *)nullptr;
         }, {kOut}},
        {"FileAndZToObjectXY", kNothing, [](Block &k) {
             const double pixel[2] = {5000.0, 5100.0};
             double z = 100.0, xy[2]; /* the height is in and out */
             FileAndZToObjectXY(k.m, 0, 1, pixel, &z, xy, 1);
             return (Kerr_ErrorReport *)nullptr;
         }, {kOut}},
        {"ObjectToFile", kNothing, [](Block &k) {
             double ground[3] = {900.0, 1800.0, 100.0}; /* in and out */
             double pixel[2];
             ObjectToFile(k.m, 0, 1, ground, pixel, 1);
             return (Kerr_ErrorReport *)nullptr;
         }, {kOut}},
        {"ModelAuxInfoUpdate", kNothing, [](Block &k) { ModelAuxInfoUpdate(k.m); return (Kerr_ErrorReport *)nullptr; }, {kOut}},
        {"PairOpenGLModelViewMatrixGet", kNothing, [](Block &k) {
             double left[16], right[16];
             PairOpenGLModelViewMatrixGet(k.m, 0, 1, left, right);
             return (Kerr_ErrorReport *)nullptr;
         }, {kOut}},
        {"PairEpipolarMatrixGet", kNothing, [](Block &k) {
             double out[10];
             PairEpipolarMatrixGet(k.m, 0, 1, out);
             return (Kerr_ErrorReport *)nullptr;
         }, {kOut}},
        {"EstimateFrameCenter", kNothing, [](Block &k) {
             double center[3];
             EstimateFrameCenter(k.m, 0, 0.0, 0.0, center, 1);
             return (Kerr_ErrorReport *)nullptr;
         }, {kOut}},
        {"ExternalSetup and ExternalFrameAdd", kNothing, [](Block &k) {
             ExternalSetupData setup = {0, 0, 1500.0, TRUE};
             ExternalSetup(k.m, &setup);
             ExternalFrameData f = externalFrame("/no/such/folder/added.img", kAffine, kInterior, kExterior);
             ExternalFrameAdd(k.m, &f, 40);
             return (Kerr_ErrorReport *)nullptr;
         }, {kOut}},
        {"ModelExternalAssignParms", kNothing, [](Block &k) {
             ModelExternalAssignParms(k.m, 0, 0, 1500.0, 152.7, 0.0, 0.0, 152.7, 0.0, 0.0, "/no/such/left.img", 1,
                                      kAffine, kExterior, "/no/such/right.img", 1, kAffine, kExterior, TRUE);
             return (Kerr_ErrorReport *)nullptr;
         }, {kOut}},
        {"ModelSensorConvertToMIF", kNothing, [](Block &k) {
             MifBuffer e;
             e.data = ModelSensorConvertToMIF(k.m, &e.design, &e.size);
             return (Kerr_ErrorReport *)nullptr;
         }, {kOut}, true},
        {"ModelConvertToMIF", kNothing, [](Block &k) {
             MifBuffer e;
             e.data = ModelConvertToMIF(k.m, 0, &e.design, &e.size);
             return (Kerr_ErrorReport *)nullptr;
         }, {kOut}, true},
    };
    for (const Row &r : rows) sweepRow(r);
}

TEST(EntryPointSweep, NoExceptionLeavesAConversionFromMIF)
{
    const Row rows[] = {
        {"ModelSensorConvertFromMIF", kSensorBuffer, [](Block &k) {
             ModelSensorConvertFromMIF(0, k.m, k.w, k.mif.design, k.mif.data);
             return (Kerr_ErrorReport *)nullptr;
         }, {kOut}},
        {"ModelSensorConvertFromMIF without a model", kSensorBuffer, [](Block &k) {
             void *made = ModelSensorConvertFromMIF(0, nullptr, k.w, k.mif.design, k.mif.data);
             if (made) ModelInfoFree((FrameModelInfo *)made);
             return (Kerr_ErrorReport *)nullptr;
         }, {kOut}},
        {"ModelConvertFromMIF", kImageBuffer, [](Block &k) {
             ModelConvertFromMIF(0, k.m, k.w, k.mif.design, k.mif.data);
             k.w->ImageCount = kdlm_Count(k.w->ImageList);
             return (Kerr_ErrorReport *)nullptr;
         }, {kOut}},
    };
    for (const Row &r : rows) sweepRow(r);
}

TEST(CommandSweep, NoExceptionLeavesACommand)
{
    const Row rows[] = {
        commandRow("okpropframe", kFrameEditor, {}, {kOut}),
        commandRow("closepropframe", kFrameEditor, {}, {kOut}),
        commandRow("setautomove", kFrameEditor, {"0"}, {kOut}),
        commandRow("setmanualsolve", kFrameEditor, {}, {kOut}),
        commandRow("setviewer", kFrameEditor, {"1"}, {kOut}),
        commandRow("attach_image", kFrameEditor, {}, {kOut}),
        commandRow("view_image", kFrameEditor, {}, {kOut}),
        commandRow("nextpropframe", kFrameEditor, {}, {kOut}),
        commandRow("prevpropframe", kFrameEditor, {}, {kOut}),
        commandRow("setfiducialtype", kFrameEditor, {"1"}, {kOut}),
        commandRow("changecamera", kFrameEditor, {"RC30 15/4 UAG-S"}, {kOut}),
        commandRow("leftcontrast", kFrameEditor, {}, {kOut}),
        commandRow("leftcontrastreset", kFrameEditor, {}, {kOut}),
        commandRow("resizeviews", kFrameEditor, {}, {kOut}),
        commandRow("editexterwithcellay", kNothing, {}, {"Not enough memory for editing exterior parameters !"}),
        commandRow("getnewexterior", kExteriorTable, {}, {kOut}),
        commandRow("freetmpextmemery", kExteriorTable, {}, {kOut}),
        commandRow("setdefaultcamera", kFrameEditor, {}, {"Not enough memory for camera info setup"}),
        commandRow("editcurrentcamera", kFrameEditor, {"Small format"}, {"Not enough memory for camera info setup"}),
        commandRow("displaycamerainfo", kCameraEditor, {}, {"Not enough memory for camera info setup"}),
        commandRow("setnewfiducialcellrow", kCameraEditor, {}, {"Not enough memory for camera info setup"}),
        commandRow("readfocal", kCameraEditor, {}, {"Not enough memory for camera info setup"}),
        commandRow("readk1", kCameraEditor, {}, {"Not enough memory for camera info setup"}),
        commandRow("changedistcolumntitle", kCameraEditor, {}, {"Not enough memory for camera info setup"}),
        commandRow("addnewdistrow", kCameraEditor, {}, {"Not enough memory for camera info setup"}),
        commandRow("dellastdistrow", kCameraEditor, {}, {"Not enough memory for camera info setup"}),
        commandRow("computecoeffandshow", kCameraEditor, {}, {"Not enough memory for camera info setup"}),
        commandRow("getcamerainfo", kCameraEditor, {"Small format"}, {"Not enough memory for camera info setup"}),
        commandRow("savenewcamerainfo", kCameraEditor, {"A new camera"}, {"Not enough memory for camera info setup"}),
        commandRow("cancelcamerainfo", kCameraEditor, {}, {"Not enough memory for camera info setup"}),
        commandRow("gettrianguresults", kNothing, {}, {kOut}),
        commandRow("updatetriresults", kNothing, {}, {kOut}),
        commandRow("setreferenceproj", kBlockFrame, {}, {kOut}),
        commandRow("setimportproj", kBlockFrame, {}, {kOut}),
        commandRow("displayimportframe", kBlockFrame, {}, {kOut}),
        textCommandRow("printtext", {}),
        textCommandRow("savetext", {"/no/such/folder/tie.txt"}),
        textCommandRow("closetext", {}),
        commandRow("gettriparameters", kTriProperties, {}, {kOut}),
        commandRow("closetri", kTriProperties, {}, {kOut}),
    };
    for (const Row &r : rows) sweepRow(r);
}

/* Last: a failed parse of the dialog script inside the host's runtime
 * leaves it in a state where later frame editors leave blocks behind. */
TEST(ElevationEditorSweep, NoExceptionLeavesTheElevationFileEditor)
{
    const Row rows[] = {
        {"XFormEdit", kCameraXform, [](Block &k) {
             void *data = k.xform;
             ktc_OmlModalHandlerSet(demNameTyped, nullptr);
             XFormEdit(KPHO_FRAME_CAMERA_NAME, &data);
             ktc_OmlModalHandlerSet(nullptr, nullptr);
             return (Kerr_ErrorReport *)nullptr;
         }, {kOut, "Error getting DEM name"}, true},
    };
    for (const Row &r : rows) sweepRow(r);
}
