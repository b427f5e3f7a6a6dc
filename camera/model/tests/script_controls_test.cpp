/*
 * Every control of the camera model's dialog script, bi_camera.oml, pressed
 * through the dialog runtime as a person presses it. The test reads the
 * script itself and lists each frame's buttons, menu items and icons; a
 * table gives every one of them the state it needs (a block rendered from a
 * known scene with its images, the camera from its parameter file,
 * measured fiducials, tie points and a finished triangulation; choosers and
 * prompts answered) and the effect its command has (a file written, a record
 * changed, a frame opened or closed, the results accepted). A control the
 * table leaves out fails the test, and so does a press that shows a report
 * (an unknown command, an argument the command cannot use). The count of
 * controls pressed is printed beside the script's count.
 */
#include "blockkit/core/accessors.h"
#include "blockkit/core/building.h"
#include "blockkit/core/dispatch.h"
#include "blockkit/core/records.h"
#include "camera/model/editors.h"
#include "camera/model/entries.h"
#include "camera/model/frame_model.h"
#include "camera/model/tests/support/camera_fixture.h"
#include "camera/model/tests/support/rendered_strip.h"
#include "camera/triangulation/tests/support/driver_input.h"
#include "camera/triangulation/tri_integration.h"
#include "camera/model/tests/support/workflow_setup.h"
#include "demo/synthetic/scene_block.h"
#include "host/hostcore/kdlm.h"
#include "host/hostcore/ksmg_testctl.h"
#include "host/scriptui/keui_cellarray.h"
#include "host/scriptui/koml_answers_testctl.h"
#include "host/scriptui/koml_dialog_testctl.h"
#include "host/scriptui/koml_editors_testctl.h"
#include "host/scriptui/koml_testctl.h"
#include "host/scriptui/koml_text.h"

#include <gtest/gtest.h>

#include <dirent.h>
#include <cmath>
#include <cstdio>
#include <fstream>
#include <functional>
#include <set>
#include <sstream>
#include <string>
#include <sys/stat.h>
#include <unistd.h>
#include <utility>
#include <vector>

namespace {

const ::testing::Environment *const env = workflowsetup::environmentAdd();
const double kPi = 3.14159265358979323846;
const char *const kCamera = "Scene camera";

/* The script's controls in script order: (frame, control). */
std::vector<std::pair<std::string, std::string>> scriptControls(const std::string &file)
{
    std::vector<std::pair<std::string, std::string>> controls;
    std::ifstream in(file);
    std::string line, frame;
    while (std::getline(in, line)) {
        std::istringstream words(line);
        std::string kind, name;
        words >> kind >> name;
        if (kind == "frame") frame = name;
        else if (kind == "button" || kind == "item" || kind == "icon") controls.push_back({frame, name});
    }
    return controls;
}

int32_t filesStartingWith(const std::string &folder, const std::string &prefix)
{
    int32_t n = 0;
    DIR *d = opendir(folder.c_str());
    if (!d) return 0;
    while (dirent *e = readdir(d))
        if (std::string(e->d_name).compare(0, prefix.size(), prefix) == 0) n++;
    closedir(d);
    return n;
}

struct ScriptControls : ::testing::Test {
    std::string folder, cameraFile;
    SceneBlock scene;
    BlockData *b = nullptr;
    Warpinfo *w = nullptr;
    FrameModelInfo *m = nullptr;
    std::set<std::pair<std::string, std::string>> pressed;

    void SetUp() override
    {
        workflowsetup::processRecordsMake("script_controls_test");
        folder = camfix::tempFolder() + "/script_controls_" + std::to_string(getpid());
        mkdir(folder.c_str(), 0755);
        std::string why;
        ASSERT_TRUE(renderedstrip::make(folder, &scene, &why)) << why;
        Kerr_ErrorReport *err = nullptr;
        ExternalSetupData setup = {0, 0, 0.0, 0};
        b = kpho_BlockInit((folder + "/controls.blk").c_str(), "meters", "meters", "degrees", nullptr, "Frame Camera",
                           &setup, &err);
        ASSERT_EQ(err, nullptr) << camfix::reportText(err);
        ASSERT_NE(b, nullptr);
        w = b->Warpinfo;
        m = (FrameModelInfo *)b->Model->ModelInfo;
        camfix::reportNameReplace(w, folder + "/report.txt");
        for (size_t i = 0; i < scene.images.size(); i++) {
            Image_data *im = kbgm_BlockImageCreate(scene.images[i].file.c_str(), (int32_t)i + 1, &err);
            ASSERT_EQ(err, nullptr) << camfix::reportText(err);
            kbgm_ImageSet(w, im);
            w->ImageCount++;
        }
        b->ImageCount = w->ImageCount;
        cameraFile = folder + "/scene.cam";
        ASSERT_TRUE(renderedstrip::cameraFileWrite(scene, kCamera, cameraFile));
        ktc_AnswersClear();
        ktc_DialogAnswersClear();
        ktc_DialogShownClear();
        ktc_DialogUnexpectedHandlerSet([](const char *kind, const char *text) {
            ADD_FAILURE() << "unanswered " << kind << ": " << text;
        });
    }
    void TearDown() override
    {
        ktc_DialogUnexpectedHandlerSet(nullptr);
        ktc_OmlModalHandlerSet(nullptr, nullptr);
        if (b) kpho_BlockDataFree(b, nullptr);
        camfix::folderRemove(folder);
    }

    /* The frame of that name a person sees (the shown copy, else the
     * model's). */
    Koml_Part *frame(const std::string &name)
    {
        Koml_Part *found = nullptr;
        for (int32_t i = 0; Koml_Part *f = ktc_OmlFrameFind(name.c_str(), i); i++)
            if (!found || ktc_OmlFrameIsDisplayed(f)) found = f;
        return found;
    }
    Koml_Part *part(const std::string &frameName, const std::string &path)
    {
        Koml_Part *f = frame(frameName);
        Koml_Part *p = f ? koml_FrameFindPart(f, path.c_str(), nullptr) : nullptr;
        EXPECT_NE(p, nullptr) << frameName << ":" << path;
        return p;
    }
    bool shown(Koml_Part *f) { return f && ktc_OmlFrameIsDisplayed(f); }
    std::string value(const std::string &frameName, const std::string &path)
    {
        const char *v = ktc_OmlPartValue(part(frameName, path));
        return v ? v : "";
    }
    /* A person's action that must show nothing. */
    void act(const std::function<void(Kerr_ErrorReport **)> &action, const std::string &what)
    {
        ktc_PrintedReportsClear();
        Kerr_ErrorReport *err = nullptr;
        action(&err);
        EXPECT_EQ(err, nullptr) << what << ": " << camfix::reportText(err);
        kerr_DeleteErrorReportEx(&err);
        EXPECT_EQ(ktc_PrintedReportCount(), 0) << what << ": " << camfix::printed();
    }
    void press(const std::string &f, const std::string &c, bool counted = true)
    {
        Koml_Part *p = part(f, c);
        act([&](Kerr_ErrorReport **err) { ktc_OmlPress(p, err); }, f + ":" + c);
        if (counted) pressed.insert({f, c});
    }
    void type(const std::string &f, const std::string &path, const std::string &text)
    {
        Koml_Part *p = part(f, path);
        act([&](Kerr_ErrorReport **err) { ktc_OmlType(p, text.c_str(), err); }, f + ":" + path);
    }
    void choose(const std::string &f, const std::string &path, const std::string &item)
    {
        Koml_Part *p = part(f, path);
        int32_t index = -1;
        for (int32_t i = 0; i < ktc_OmlPartItemCount(p); i++)
            if (item == ktc_OmlPartItem(p, i)) index = i;
        ASSERT_GE(index, 0) << item;
        act([&](Kerr_ErrorReport **err) { ktc_OmlChoose(p, index, err); }, f + ":" + path);
    }
    void hostEntry(int32_t (*entry)(BlockModelHandle *, Kerr_ErrorReport **), const char *what)
    {
        act([&](Kerr_ErrorReport **err) { entry(b->Model, err); }, what);
    }
    Camera_Frame *frameRecord(int32_t i) { return (Camera_Frame *)kbgm_ModelGet(w, i); }

    /* The exterior table is off the screen and takes no typing. */
    void tableClosedCheck()
    {
        EXPECT_FALSE(shown(m->ExteriorTable.frame)) << "the table closed";
        Kerr_ErrorReport *err = nullptr;
        ktc_CAPut(m->ExteriorTable.extparamcell, 0, 2, "99", &err);
        EXPECT_NE(err, nullptr) << "a closed table took typing";
        kerr_DeleteErrorReportEx(&err);
    }
    /* Every cell of the camera editor's distortion table shows its value:
     * key and distortion as the working copy holds them, the residual of
     * the coefficients at the key (an angle in degrees when the table is
     * keyed by field angle). */
    void distortionTableCheck()
    {
        const Camera_Info &c = m->EditCameras[0];
        Koml_Part *table = m->CameraEditor.distcellarray;
        const bool angle = c.UseFieldAngle != 0;
        EXPECT_EQ(value("camerainfoframe", "distvaluetype"), angle ? "Field Angle" : "Radial Distance");
        for (int32_t row = 0; row < c.Distortions.count / 2; row++) {
            const double key = camfix::V(c.Distortions.values[2 * row]),
                         d = camfix::V(c.Distortions.values[2 * row + 1]);
            const double r = angle ? tan(key * kPi / 180.0) * camfix::V(c.FocalLength) : key;
            const double residual =
                1000 * (camfix::V(c.k0) * r + camfix::V(c.k1) * pow(r, 3) + camfix::V(c.k2) * pow(r, 5)) - d;
            const double expected[3] = {key, d, residual};
            for (int32_t column = 0; column < 3; column++) {
                const char *text = ktc_CACellText(table, row, column);
                ASSERT_NE(text, nullptr) << "row " << row << " column " << column << " is blank";
                char shown[64];
                snprintf(shown, sizeof shown, "%.2f", expected[column]);
                EXPECT_STREQ(text, shown) << "row " << row << " column " << column;
            }
        }
    }

    /* The current image of the frame editor: the scene camera, its fiducials
     * as the marks are imaged, solved. */
    void fiducialsMeasure(int32_t image)
    {
        std::vector<std::string> cells;
        const std::vector<double> &px = scene.images[(size_t)image].fiducialPixels;
        ASSERT_EQ(m->FiducialCount, (int32_t)px.size() / 2);
        for (double v : px) cells.push_back(std::to_string(v));
        std::vector<const char *> texts;
        for (const std::string &t : cells) texts.push_back(t.c_str());
        Kerr_ErrorReport *err = nullptr;
        ktc_CAPaste(m->FrameEditor.fiducialcel, 0, 2, m->FiducialCount, 2, texts.data(), &err);
        ASSERT_EQ(err, nullptr) << camfix::reportText(err);
    }
    /* The true exterior orientation, or moved by `offset` metres, typed
     * in with the status chosen. */
    void exteriorType(int32_t image, double offset, const char *status)
    {
        const SceneBlockImage &im = scene.images[(size_t)image];
        const double deg = 180.0 / kPi;
        const double e[6] = {im.X + offset, im.Y - offset, im.Z + offset, im.omega * deg, im.phi * deg, im.kappa * deg};
        const char *initial[6] = {"initialx0", "initialy0", "initialz0", "initialomega", "initialphi", "initialkappa"};
        const char *statusPart[6] = {"statusx0", "statusy0", "statusz0", "statusomega", "statusphi", "statuskappa"};
        for (int k = 0; k < 6; k++) {
            type("warppropframe", initial[k], std::to_string(e[k]));
            choose("warppropframe", statusPart[k], status);
        }
    }
};

} // namespace

TEST_F(ScriptControls, everyControlOfTheCameraScriptDoesWhatItsPartNames)
{
    const std::string script = std::string(KT_SOURCE_DIR) + "/camera/model/bi_camera.oml";
    const auto controls = scriptControls(script);
    ASSERT_FALSE(controls.empty());
    /* the runtime holds the same controls as the script lists */
    int32_t runtimeCount = 0;
    std::set<std::string> frames;
    for (const auto &c : controls) frames.insert(c.first);
    for (const std::string &f : frames) {
        Kerr_ErrorReport *err = nullptr;
        Koml_Part *fp = koml_PartFind(m->DialogScript, f.c_str(), &err);
        ASSERT_NE(fp, nullptr) << f << ": " << camfix::reportText(err);
        runtimeCount += ktc_OmlControlCount(fp);
    }
    EXPECT_EQ(runtimeCount, (int32_t)controls.size());

    struct Row {
        const char *frame, *control;
        std::function<void()> before, after;
    };
    const std::string saved = folder + "/saved.cam", attached = folder + "/attached.img", tieReport = folder + "/tie.txt";
    int32_t camerasBefore = 0;
    const std::string reportText = "The common points on image a.img and b.img might have gross errors! 100%\n";
    /* the text part keeps the host control's line breaks */
    const std::string shownText = "The common points on image a.img and b.img might have gross errors! 100%\r\n";
    const std::vector<Row> table = {
        /* the frame editor and the camera editor it opens */
        {"warppropframe", "newcamera", [&] { hostEntry(kblk_ModelPropertiesDisplay, "ModelPropertiesDisplay"); },
         [&] {
             EXPECT_TRUE(shown(m->CameraEditor.frame));
             EXPECT_EQ(value("camerainfoframe", "cameraname"), "");
         }},
        {"camerainfoframe", "retrieve", [&] { ktc_FileAnswerPush(cameraFile.c_str()); },
         [&] {
             EXPECT_EQ(value("camerainfoframe", "cameraname"), kCamera);
             EXPECT_EQ(camfix::V(m->EditCameras[0].FocalLength), scene.options.focal);
             EXPECT_EQ(m->EditCameras[0].Fiducials.count, (int32_t)scene.fiducialFilm.size());
         }},
        {"camerainfoframe", "adddist", nullptr, [&] { EXPECT_EQ(m->EditCameras[0].Distortions.count, 4); }},
        {"camerainfoframe", "computecoeff",
         [&] {
             press("camerainfoframe", "adddist", false);
             for (int32_t r = 0; r < 3; r++) {
                 ktc_CAPut(m->CameraEditor.distcellarray, r, 0, std::to_string(10.0 * (r + 1)).c_str(), nullptr);
                 ktc_CAPut(m->CameraEditor.distcellarray, r, 1, std::to_string(1000 * 2e-4 * 10.0 * (r + 1)).c_str(),
                           nullptr);
             }
         },
         [&] {
             EXPECT_NEAR(camfix::V(m->EditCameras[0].k0), 2e-4, 1e-12);
             EXPECT_NEAR(camfix::V(m->EditCameras[0].k1), 0.0, 1e-12);
             /* the table keyed by field angle shows every column, the
              * residuals of the keys read as angles; and back */
             for (const char *kind : {"Field Angle", "Radial Distance"}) {
                 SCOPED_TRACE(kind);
                 choose("camerainfoframe", "distvaluetype", kind);
                 distortionTableCheck();
             }
         }},
        {"camerainfoframe", "deldist", nullptr, [&] { EXPECT_EQ(m->EditCameras[0].Distortions.count, 4); }},
        {"camerainfoframe", "savecamera", [&] { ktc_FileAnswerPush(saved.c_str()); },
         [&] { EXPECT_EQ(readWholeFile(saved.c_str()).substr(0, strlen(kCamera) + 1), std::string(kCamera) + "\n"); }},
        {"camerainfoframe", "storecamera", [&] { camerasBefore = m->CameraCount; },
         [&] {
             ASSERT_EQ(m->CameraCount, camerasBefore + 1);
             EXPECT_STREQ(m->Cameras[m->CameraCount - 1].CameraName.string, kCamera);
             EXPECT_TRUE(shown(m->CameraEditor.frame)) << "Save keeps the editor open";
         }},
        {"camerainfoframe", "camok", nullptr,
         [&] {
             EXPECT_FALSE(shown(m->CameraEditor.frame));
             EXPECT_EQ(value("warppropframe", "cameraoption"), kCamera);
         }},
        {"warppropframe", "editcamera", [&] { choose("warppropframe", "cameraoption", kCamera); },
         [&] {
             EXPECT_TRUE(shown(m->CameraEditor.frame));
             EXPECT_EQ(value("camerainfoframe", "cameraname"), kCamera);
             EXPECT_FALSE(ktc_OmlPartIsEnabled(m->CameraEditor.retrieve));
         }},
        {"camerainfoframe", "camcancel", nullptr,
         [&] {
             EXPECT_FALSE(shown(m->CameraEditor.frame));
             EXPECT_EQ(m->EditCameraCount, 0);
         }},
        {"warppropframe", "manualsolve", [&] { fiducialsMeasure(0); },
         [&] {
             EXPECT_EQ(frameRecord(0)->InteriorSolution, 1);
             EXPECT_NE(value("warppropframe", "fiducialstatus").find("RMSE"), std::string::npos);
         }},
        {"warppropframe", "nextimg", nullptr, [&] { EXPECT_EQ(m->CurrentImage, 1); }},
        {"warppropframe", "previmg", nullptr, [&] { EXPECT_EQ(m->CurrentImage, 0); }},
        {"warppropframe", "attachb",
         [&] {
             /* the first image's file has moved: shown again, the frame
              * editor offers to attach it */
             ASSERT_EQ(rename(scene.images[0].file.c_str(), attached.c_str()), 0);
             press("warppropframe", "nextimg", false);
             press("warppropframe", "previmg", false);
             ktc_FileAnswerPush(attached.c_str());
         },
         [&] {
             EXPECT_STREQ(kbgm_ImageGet(w, 0)->ImageName.string, attached.c_str());
             EXPECT_FALSE(ktc_OmlPartIsEnabled(m->FrameEditor.attachb));
         }},
        {"warppropframe", "view_image", nullptr, [&] { EXPECT_NE(m->ImageViewer, nullptr); }},
        {"warppropframe", "fidcreate",
         [&] {
             Kerr_ErrorReport *err = nullptr;
             ktc_OmlToggle(m->FrameEditor.viewerselect, &err);
             EXPECT_EQ(err, nullptr) << camfix::reportText(err);
             kerr_DeleteErrorReportEx(&err);
         },
         [&] {
             EXPECT_TRUE(ktc_OmlPartIsArmed(m->FrameEditor.fidcreate));
             EXPECT_FALSE(ktc_OmlPartIsArmed(m->FrameEditor.fidselect));
         }},
        {"warppropframe", "fidselect", nullptr,
         [&] {
             EXPECT_TRUE(ktc_OmlPartIsArmed(m->FrameEditor.fidselect));
             EXPECT_FALSE(ktc_OmlPartIsArmed(m->FrameEditor.fidcreate));
         }},
        {"warppropframe", "contrasttool1", [&] { type("warppropframe", "brightness1", "70"); },
         [&] { EXPECT_EQ(atof(value("warppropframe", "brightness1").c_str()), 50.0); }},
        {"warppropframe", "resizeviews",
         [&] { koml_PartGeometrySet(m->FrameEditor.views, 0, 640, 700, 401, nullptr); },
         [&] {
             int32_t x, y, width, height;
             koml_PartGeometryGet(m->FrameEditor.viewmain, &x, &y, &width, &height, nullptr);
             EXPECT_EQ(width, 499);
             EXPECT_EQ(height, 400);
         }},
        {"warppropframe", "exteriortable", nullptr,
         [&] {
             EXPECT_TRUE(shown(m->ExteriorTable.frame));
             int32_t rows = 0;
             koml_GetValues(m->ExteriorTable.extparamcell, nullptr, "rowcount", &rows, nullptr);
             EXPECT_EQ(rows, w->ImageCount);
         }},
        /* OK writes the table into the records, the frame editor's status
         * menus show the statuses as their items, and the table closes */
        {"exteriorcellay", "extok",
         [&] {
             ktc_CAPut(m->ExteriorTable.extparamcell, 1, 2, "1234.5", nullptr);
             ktc_CAPut(m->ExteriorTable.extparamcell, 0, 15, "Fixed", nullptr);
         },
         [&] {
             EXPECT_EQ(camfix::V(frameRecord(1)->InitExterior[0]), 1234.5);
             EXPECT_EQ(frameRecord(0)->Status[1], EXTERIOR_STATUS_FIXED);
             EXPECT_EQ(value("warppropframe", "statusy0"), "Fixed");
             EXPECT_EQ(ktc_OmlPartChosen(part("warppropframe", "statusy0")), EXTERIOR_STATUS_FIXED);
             tableClosedCheck();
         }},
        /* Close drops what was typed since the table was opened */
        {"exteriorcellay", "extclose",
         [&] {
             press("warppropframe", "exteriortable", false);
             ktc_CAPut(m->ExteriorTable.extparamcell, 1, 2, "4321.5", nullptr);
         },
         [&] {
             EXPECT_EQ(camfix::V(frameRecord(1)->InitExterior[0]), 1234.5);
             Kerr_ErrorReport *err = nullptr;
             kstr_StringListDelete(ktc_OmlInvoke(m->ExteriorTable.frame, "getnewexterior", &err));
             kerr_DeleteErrorReportEx(&err);
             EXPECT_EQ(camfix::V(frameRecord(1)->InitExterior[0]), 1234.5) << "the closed table still held its values";
             tableClosedCheck();
         }},
        {"warppropframe", "closepropframe", nullptr,
         [&] {
             EXPECT_FALSE(shown(m->FrameEditor.frame));
             EXPECT_EQ(m->FrameEditorShown, 0);
         }},
        /* Set Status gives all six parameters the status chosen, OK
         * applies them */
        {"warppropframe", "okpropframe",
         [&] {
             hostEntry(kblk_ModelPropertiesDisplay, "ModelPropertiesDisplay");
             for (const char *status : {"Fixed", "Initial", "Initial", "Unknown", "Fixed"}) {
                 choose("warppropframe", "statusall", status);
                 for (const char *p : {"statusx0", "statusy0", "statusz0", "statusomega", "statusphi", "statuskappa"})
                     EXPECT_EQ(value("warppropframe", p), status) << p;
             }
         },
         [&] {
             EXPECT_FALSE(shown(m->FrameEditor.frame));
             ASSERT_NE(m->FramePageName, nullptr);
             for (int k = 0; k < 6; k++) EXPECT_EQ(frameRecord(m->CurrentImage)->Status[k], EXTERIOR_STATUS_FIXED) << k;
         }},

        /* the triangulation properties */
        {"triframe", "triok",
         [&] {
             hostEntry(kblk_TriPropertiesDisplay, "TriPropertiesDisplay");
             type("triframe", "maxiteration", "7");
         },
         [&] {
             EXPECT_EQ(m->MaximumInterations, 7);
             EXPECT_FALSE(shown(m->TriangulationDialog.frame)) << "OK applies and closes";
             EXPECT_EQ(TriFrameShown, 0);
         }},
        {"triframe", "tricancel", [&] { hostEntry(kblk_TriPropertiesDisplay, "TriPropertiesDisplay"); },
         [&] { EXPECT_FALSE(shown(m->TriangulationDialog.frame)); }},

        /* the tie-point report */
        {"tedit", "printreport",
         [&] {
             koml_TextSetString(m->TextReport.textarea, reportText.c_str(), nullptr);
             koml_FrameDisplay(m->TextReport.frame, nullptr);
         },
         [&] {
             EXPECT_EQ(filesStartingWith(camfix::tempFolder(), "AUTOTIETEXTPRINT"), 0);
             EXPECT_EQ(filesStartingWith("/tmp", "AUTOTIETEXTPRINT"), 0);
         }},
        {"tedit", "savereport", [&] { ktc_FileAnswerPush(tieReport.c_str()); },
         [&] { EXPECT_EQ(readWholeFile(tieReport.c_str()), shownText); }},
        {"tedit", "closereport", [&] { ktc_LogClear(); },
         [&] {
             EXPECT_FALSE(shown(m->TextReport.frame));
             ASSERT_EQ(ktc_LogCount(), 1);
             EXPECT_STREQ(ktc_LogText(0), shownText.c_str());
         }},

        /* the summary of a finished triangulation: the outer images fixed at
         * their truth, the middle one from initial values 3 m off, the
         * block's flying height typed, tie points generated. Without the
         * height the matcher takes the stations' mean height (692 m, the
         * terrain lies 300 m above the datum) for the height above ground
         * (392 m): its predicted overlaps then leave a single good tie
         * between the first two images, too few to place the middle image.
         * With it, 38 ties; the middle image comes within a metre of the
         * truth (before the matcher kept its chips off the edge of the
         * film's image area, ties matched along that edge put it 218 m off
         * when the height was not given). */
        {"shortreport", "accept",
         [&] {
             hostEntry(kblk_ModelPropertiesDisplay, "ModelPropertiesDisplay");
             for (int32_t i = 0; i < (int32_t)scene.images.size(); i++) {
                 if (i > 0) press("warppropframe", "nextimg", false);
                 choose("warppropframe", "cameraoption", kCamera);
                 fiducialsMeasure(i);
                 press("warppropframe", "manualsolve", false);
                 ASSERT_EQ(frameRecord(i)->InteriorSolution, 1);
                 exteriorType(i, i != 1 ? 0.0 : 3.0, i != 1 ? "Fixed" : "Initial");
             }
             press("warppropframe", "okpropframe", false);
             /* the flying height above the ground, typed as the block's */
             hostEntry(kblk_BlockPropertiesDisplay, "BlockPropertiesDisplay");
             type("blockframe", "flyheight", std::to_string(scene.options.flyingHeight));
             {
                 Kerr_ErrorReport *toggleErr = nullptr;
                 ktc_OmlToggle(part("blockframe", "validheight"), &toggleErr);
                 EXPECT_EQ(toggleErr, nullptr) << camfix::reportText(toggleErr);
                 kerr_DeleteErrorReportEx(&toggleErr);
             }
             press("blockframe", "blockok", false);
             ASSERT_EQ(m->FlyHeightValid, TRUE);
             hostEntry(kblk_ComputeAutoTie, "ComputeAutoTie");
             ASSERT_GT(m->UniqueTiePts, 5);
             Kerr_ErrorReport *err = nullptr;
             for (int32_t u = 0; u < m->UniqueTiePts; u++) {
                 GroundPoint *gp = kpho_ReferencePointNew(1000 + u, 0, 0, 0, 0, 0, 0, GCP_NONE, GCP_TIE, nullptr, &err);
                 kpho_BlockAddReferencePoint(b, gp, &err);
                 for (int32_t o = m->UniqueTieIndex[u]; o < m->UniqueTieIndex[u + 1]; o++) {
                     ImagePoint *ip = kpho_ImgPointCreate(&err);
                     ip->ImageIDNumber = m->AutoTieCoords[o].Image + 1;
                     ip->ImageX = m->AutoTieCoords[o].X;
                     ip->ImageY = m->AutoTieCoords[o].Y;
                     ip->Xdefined = ip->Ydefined = ip->PointUsed = TRUE;
                     kpho_ImgPointAddToBlock(b, ip, b->PointCount - 1, &err);
                 }
             }
             ASSERT_EQ(err, nullptr) << camfix::reportText(err);
             w->GroundPoints = b->GroundPoints;
             w->GroundPointCount = b->PointCount;
             /* with the properties shown the summary comes up beside them */
             hostEntry(kblk_TriPropertiesDisplay, "TriPropertiesDisplay");
             hostEntry(kblk_RunTriangulation, "RunTriangulation");
             ASSERT_TRUE(shown(m->Summary.frame));
         },
         [&] {
             int32_t placed = 0;
             for (int32_t j = 0; j < w->GroundPointCount; j++) placed += kbgm_GroundPointGet(w, j)->Zdefined ? 1 : 0;
             EXPECT_EQ(placed, w->GroundPointCount) << "the adjusted tie points were not accepted";
             EXPECT_EQ(frameRecord(1)->ExteriorSolution, 1);
             /* the middle image where the rendering put it: the ties to each
              * neighbour hold it along and across the strip */
             const Camera_Frame *f = frameRecord(1);
             const double truth[3] = {scene.images[1].X, scene.images[1].Y, scene.images[1].Z};
             for (int k = 0; k < 3; k++) EXPECT_NEAR(camfix::V(f->FinalExterior[k]), truth[k], 1.5) << "axis " << k;
         }},
        {"shortreport", "update", nullptr,
         [&] {
             const Camera_Frame *f = frameRecord(1);
             /* the adjusted values, in the block's units (metres, degrees),
              * became the initial ones: they left the values typed 3 m off */
             const double deg = 180.0 / kPi;
             for (int k = 0; k < 6; k++)
                 EXPECT_NEAR(camfix::V(f->InitExterior[k]), camfix::V(f->FinalExterior[k]) * (k < 3 ? 1.0 : deg), 1e-9)
                     << "the initial values were not updated, value " << k;
             EXPECT_GT(std::fabs(camfix::V(f->InitExterior[0]) - (scene.images[1].X + 3.0)), 1e-6);
             for (int k = 0; k < 6; k++) EXPECT_EQ(camfix::V(f->Status[k]), EXTERIOR_STATUS_INIT) << k;
         }},

        /* the block properties and the exterior import */
        {"blockframe", "setproj",
         [&] {
             hostEntry(kblk_BlockPropertiesDisplay, "BlockPropertiesDisplay");
             camerasBefore = ktc_PrjEditorOpenCount();
         },
         [&] {
             EXPECT_EQ(ktc_PrjEditorOpenCount(), camerasBefore + 1);
             EXPECT_EQ(ktc_PrjEditorIsOld(), 0) << "a new reference projection";
             ktc_PrjEditorClose(1);
         }},
        {"blockframe", "importexterior", nullptr, [&] { EXPECT_TRUE(shown(m->ImportFrame)); }},
        {"importframe", "importproj", [&] { camerasBefore = ktc_PrjEditorOpenCount(); },
         [&] {
             EXPECT_EQ(ktc_PrjEditorOpenCount(), camerasBefore + 1);
             ktc_PrjEditorClose(0);
         }},
        {"importframe", "importok",
         [&] {
             std::ofstream(folder + "/exterior.txt") << "9 imported.img 1 2 3 4 5 6\n";
             ktc_FileAnswerPush((folder + "/exterior.txt").c_str());
         },
         [&] {
             EXPECT_STREQ(m->ImportFileName, (folder + "/exterior.txt").c_str());
             EXPECT_EQ(m->LastImportedFrame, 0);
         }},
        {"blockframe", "blockok", [&] { type("blockframe", "flyheight", "555"); },
         [&] {
             EXPECT_EQ(camfix::V(m->AverageFlyHeight), 555.0);
             ASSERT_EQ(w->ImageCount, 4) << "the imported row became an image";
             EXPECT_EQ(kbgm_ImageGet(w, 3)->id, 9);
             EXPECT_FALSE(shown(m->BlockFrame.frame)) << "OK applies and closes";
         }},

        /* the elevation file of a transform, shown modally */
        {"demeditframe", "demcurrent", nullptr, nullptr},
    };

    /* a control the table leaves out, or a row for none, fails */
    std::set<std::pair<std::string, std::string>> rows;
    for (const Row &r : table) rows.insert({r.frame, r.control});
    for (const auto &c : controls) EXPECT_TRUE(rows.count(c)) << c.first << ":" << c.second << " has no row";
    for (const auto &r : rows)
        EXPECT_NE(std::find(controls.begin(), controls.end(), r), controls.end()) << r.first << ":" << r.second
                                                                                 << " is no control of the script";

    for (const Row &r : table) {
        SCOPED_TRACE(std::string(r.frame) + ":" + r.control);
        if (std::string(r.frame) == "demeditframe") {
            /* the editor of a transform's elevation file shows its frame
             * modally; the person presses Current and types a file */
            static ScriptControls *self;
            self = this;
            ktc_OmlModalHandlerSet(
                [](Koml_Part *f, void *) {
                    self->press("demeditframe", "demcurrent");
                    EXPECT_STREQ(ktc_OmlPartValue(self->part("demeditframe", "demname")), "old.dem")
                        << "Current shows the name being edited";
                    self->type("demeditframe", "demname", "new.dem");
                },
                nullptr);
            Kerr_ErrorReport *err = nullptr;
            char *name = getNewDemName("old.dem", &err);
            ktc_OmlModalHandlerSet(nullptr, nullptr);
            EXPECT_EQ(err, nullptr) << camfix::reportText(err);
            kerr_DeleteErrorReportEx(&err);
            ASSERT_NE(name, nullptr);
            EXPECT_STREQ(name, "new.dem");
            kmsc_HeapFree(name);
            continue;
        }
        if (r.before) r.before();
        if (::testing::Test::HasFatalFailure()) return;
        press(r.frame, r.control);
        if (r.after) r.after();
        if (::testing::Test::HasFatalFailure()) return;
    }
    EXPECT_EQ(ktc_AnswersPending(), 0);
    printf("bi_camera.oml: %zu controls pressed of the script's %zu\n", pressed.size(), controls.size());
    EXPECT_EQ(pressed.size(), controls.size());
}
