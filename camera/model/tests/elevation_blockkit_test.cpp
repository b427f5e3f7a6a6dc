// Elevation-file editing as the host asks for it: blockkit's transform
// editing finds the loaded camera plug-in as the editor of a
// "FrameCamera" sub-transform, and the edit, driven in the plug-in's modal
// frame, reaches the new transform while the caller's stays as it was.
// Own process: the plug-in registry is built once.
#include "camera/model/tests/support/camera_fixture.h"

#include "blockkit/core/dispatch.h"
#include "host/hostcore/kxfr.h"
#include "host/scriptui/koml_testctl.h"
#include "host/sensorlib/kpho_camera.h"

using namespace camfix;

namespace {

// Sets the process up before the first test: both paths must be in the environment before anything
// builds the plug-in registry, since a registry built earlier would not be built again from them.
struct Setup : ::testing::Environment {
    void SetUp() override
    {
        setenv("TARVEX_BLOCKMODEL_INTERFACES_PATH", (std::string(KT_BINARY_DIR) + "/BlockmodelInterfaces").c_str(),
               1);
        setenv("TARVEX_OML_PATH", (std::string(KT_SOURCE_DIR) + "/camera/model").c_str(), 1);
        ktc_PrintedReportsQuiet(1);
    }
};
// Registered during static initialisation, so SetUp runs ahead of every test; googletest takes
// ownership of the object.
const ::testing::Environment *const setup = ::testing::AddGlobalTestEnvironment(new Setup);

// Plays the user while kblk_XFormEdit has the modal frame up: it types the path into the frame's
// demname part.
void chooseFile(Koml_Part *frame, void *)
{
    ktc_OmlType(koml_FrameFindPart(frame, "demname", nullptr), "/dem/chosen.img", nullptr);
}

// Gives null unless the transform holds exactly one sub-transform with data. The name is not
// checked, so the cast holds only for a frame camera transform.
Kpho_Camera *cameraOf(Kxfr_XForm *x)
{
    int32_t count = 0;
    char **names = nullptr;
    void **datas = nullptr;
    kxfr_XFormDataGet(x, &count, &names, &datas, nullptr);
    if (count != 1 || !datas || !datas[0]) return nullptr;
    return ((Kpho_CameraXform *)datas[0])->Camera;
}

TEST(ElevationThroughBlockkit, theCameraPluginEditsAFrameCameraTransform)
{
    Kpho_Camera *c = kpho_CameraCreate(nullptr);
    ASSERT_NE(c, nullptr);
    // Starts from source 1 with no file, so that the edit has to change both the source and the
    // file name to pass.
    c->ElevationSource = 1;
    c->ConstantElevation = 250.0;
    Kpho_CameraXform *cx = kpho_CameraXformCreate(c, nullptr);
    ASSERT_NE(cx, nullptr);
    char **names = (char **)kmsc_HeapMalloc(sizeof(char *));
    void **datas = (void **)kmsc_HeapMalloc(sizeof(void *));
    names[0] = kstr_Duplicate(KPHO_FRAME_CAMERA_NAME);
    datas[0] = cx;
    Kerr_ErrorReport *err = nullptr;
    Kxfr_XForm *x = kxfr_XFormDataSet(0, 1, names, datas, &err);
    ASSERT_NE(x, nullptr) << reportText(err);

    void **editors = kblk_XFormIsEditable(x, &err);
    ASSERT_EQ(err, nullptr) << reportText(err);
    ASSERT_NE(editors, nullptr) << "the camera plug-in answers for FrameCamera";
    EXPECT_NE(editors[0], nullptr);

    // Set before the edit, which runs the modal frame, and cleared before the assertions, since a
    // failing ASSERT returns at once and would leave it installed.
    ktc_OmlModalHandlerSet(chooseFile, nullptr);
    Kxfr_XForm *edited = kblk_XFormEdit(x, editors, &err);
    ktc_OmlModalHandlerSet(nullptr, nullptr);
    ASSERT_EQ(err, nullptr) << reportText(err);
    ASSERT_NE(edited, nullptr);
    Kpho_Camera *e = cameraOf(edited);
    ASSERT_NE(e, nullptr);
    ASSERT_NE(e->ElevationFile.string, nullptr);
    EXPECT_STREQ(e->ElevationFile.string, "/dem/chosen.img");
    // The count includes the terminating null: 15 characters give 16.
    EXPECT_EQ(e->ElevationFile.count, (int32_t)strlen("/dem/chosen.img") + 1);
    EXPECT_EQ(e->ElevationSource, 0);

    // Read after the edit, so a camera shared between the two transforms would show here as source
    // 0 and a file name.
    Kpho_Camera *o = cameraOf(x);
    ASSERT_NE(o, nullptr);
    EXPECT_EQ(o->ElevationFile.string, nullptr) << "the caller's transform is unchanged";
    EXPECT_EQ(o->ElevationSource, 1);

    kxfr_XFormFree(&edited, nullptr);
    kmsc_HeapFree(editors);
    kxfr_XFormFree(&x, nullptr);
}

} // namespace
