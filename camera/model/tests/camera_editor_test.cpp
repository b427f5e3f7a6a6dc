/*
 * Camera editor tests through the dialog runtime's test control: the
 * defaults of a new camera, the field and table commands on the working
 * camera, the change levels of a stored camera and their effect on the
 * images of that camera only, OK and Save with new and existing names,
 * blank names, failures of the heap and the heap's live count after Cancel;
 * and, through the script's controls as a person uses them, a count of
 * fiducials out of range, a focal length not above 0 or an unknown
 * distortion key refused with nothing lost, files of an unusable camera or
 * that are no regular file refused by Load..., and a name no camera file
 * can hold refused by Save....
 */
#include "camera/model/camera_editor.h"
#include "support/camera_fixture.h"
#include "support/test_setup.h"

#include "camera/model/commands.h"
#include "host/hostcore/kerr_testctl.h"
#include "host/hostcore/tests/support/fifo_peer.h"
#include "host/hostcore/kmsc_testctl.h"
#include "host/scriptui/keui_cellarray.h"
#include "host/scriptui/koml.h"
#include "host/scriptui/koml_answers_testctl.h"
#include "host/scriptui/koml_dialog_testctl.h"
#include "host/scriptui/koml_testctl.h"

#include <cmath>
#include <cstdio>
#include <sys/stat.h>
#include <unistd.h>

using namespace camfix;

namespace {

// The initialiser runs before main, so the environment is registered before gtest starts the first
// test. The pointer itself is not used again; it gives the registering call a place at namespace
// scope.
const ::testing::Environment *const setup = camsetup::scriptEnvironmentAdd(camsetup::modelScripts());

// Finds a command by a linear walk of the command table, which ends at an entry with a null name.
// An unknown name gives null, and Editor::run then reports the command by its name.
Koml_CommandHandler commandHandler(const char *name)
{
    for (int i = 0; CameraCommandTable[i].name; i++)
        if (strcmp(CameraCommandTable[i].name, name) == 0) return CameraCommandTable[i].handler;
    return nullptr;
}

/* A model with two cameras and three images: images 0 and 1 use camera 0,
 * image 2 camera 1; the current image is image 2. */
struct Editor {
    Warpinfo *w = nullptr;
    FrameModelInfo *m = nullptr;
    // The seeds are fixed (7 for the model, 10 + i and 20 + i for the frames and images), so two
    // Editors of one type start with equal contents. The tests with a `twin` rest on this:
    // whatever differs afterwards was done by the commands run on the other one.
    explicit Editor(int32_t type = 0)
    {
        w = blockCreate();
        m = (FrameModelInfo *)ModelCreate(type, w);
        EXPECT_NE(m, nullptr);
        modelFill(m, 7);
        const int32_t cams[3] = {0, 0, 1};
        for (int32_t i = 0; i < 3; i++) {
            std::string file = "img" + std::to_string(i) + ".img";
            imageAdd(w, file.c_str(), i + 1, frameMake(m, file.c_str(), cams[i], 10 + i), 20 + i);
            // Set by hand so that a test can see the flag being cleared: a stored change of a
            // camera has to drop it on the images of that camera and leave it on the rest.
            imageAt(w, i)->ExteriorOrientationExist = TRUE;
        }
        // The block and the model each hold a current image, and a test that moves one moves the
        // other too. Camera 1 is the camera of image 2, so the current and the edited camera agree
        // with the current image from the start.
        w->CurrentImage = 2;
        m->CurrentImage = 2;
        m->CurrentCamera = 1;
        m->EditedCamera = 1;
        // Dialogs shown before this point are forgotten, so a count of shown dialogs begins at 0
        // for each Editor.
        ktc_DialogShownClear();
    }
    ~Editor()
    {
        // The model was made on the block, so it is ended first, while that block still exists.
        ModelDestroy(m);
        blockFree(w);
    }
    // Calls a command's handler directly, without a control or a press. The arguments do not
    // include the command's name. The report comes back to the caller, who must delete it; a
    // returned value list counts as a failure, since the camera commands used here give none.
    Kerr_ErrorReport *run(const char *command, std::vector<std::string> args = {})
    {
        // The pointers lead into the strings of `args`, which is a copy owned by this call, so
        // they hold until the handler returns and the handler may write to them. An empty string
        // still gives a valid pointer, to its terminator; without arguments the count is 0.
        std::vector<char *> argv;
        for (std::string &a : args) argv.push_back(&a[0]);
        Kerr_ErrorReport *err = nullptr;
        Koml_CommandHandler h = commandHandler(command);
        EXPECT_NE(h, nullptr) << command;
        Kstr_StringList *value = h(nullptr, w, (int32_t)argv.size(), argv.data(), &err);
        EXPECT_EQ(value, nullptr);
        return err;
    }
    // For steps that must succeed. A report is a test failure but does not stop the test, and it
    // is deleted here, so the caller has nothing to free.
    void ok(const char *command, std::vector<std::string> args = {})
    {
        Kerr_ErrorReport *err = run(command, args);
        EXPECT_EQ(err, nullptr) << command << ": " << reportText(err);
        kerr_DeleteErrorReportEx(&err);
    }
    // Puts a number in a field as a program does. The tests follow it with the field's own
    // command, which carries the value into the working camera.
    void number(Koml_Part *part, double v) { koml_NumberPartValueSet(part, v, nullptr); }
    // The working camera is entry 0 of the edit list. The reference holds only while that list
    // lives: OK and Cancel end the list, so a test that needs the values afterwards takes a copy
    // with CameraInfoCopy first.
    Camera_Info &working() { return m->EditCameras[0]; }
    Camera_Frame *frame(int32_t i) { return (Camera_Frame *)kbgm_ModelGet(w, i); }
};

// Starts from -1, so a query that fills in nothing cannot pass for an empty table. The closing
// null is cast to a pointer because the names and values are variable arguments, where a bare 0
// would be passed as an int.
int32_t rowCount(Koml_Part *table)
{
    int32_t rows = -1;
    koml_GetValues(table, nullptr, "rowcount", &rows, (void *)0);
    return rows;
}

}

// The defaults are compared exactly with the doubles that single-precision numbers widen to:
// 152.704 as a float is 152.70399475097656. Defaults held in double precision from the start would
// fail here.
TEST(CameraEditor, NewCameraHasTheDefaultsInSinglePrecision)
{
    Editor e;
    e.ok("setdefaultcamera");
    // Two entries in the edit list mean that the editor is open, and 0 that it is closed; the
    // other tests read the count the same way.
    ASSERT_EQ(e.m->EditCameraCount, 2);
    const Camera_Info &c = e.working();
    EXPECT_EQ(c.CameraIndex, 0);
    EXPECT_EQ(c.CameraName.count, 0);
    EXPECT_EQ(c.Description.count, 0);
    EXPECT_EQ(V(c.FocalLength), 152.70399475097656);
    // Marks are stored flat as x, y pairs, so these eight values are four marks, the first at
    // about (113.014, 0.023). That is why the count of marks shown further down is 4 while the
    // array's count is 8.
    const double marks[8] = {113.01399993896484,  0.023000000044703484, -112.98600006103516, 0.023000000044703484,
                             0.014000000432133675, 113.02300262451172,  0.014000000432133675, -112.98400115966797};
    ASSERT_EQ(c.Fiducials.count, 8);
    for (int i = 0; i < 8; i++) EXPECT_EQ(c.Fiducials.values[i], marks[i]) << i;
    ASSERT_EQ(c.Distortions.count, 2);
    EXPECT_EQ(c.Distortions.values[0], 0.0);
    EXPECT_EQ(c.UseFieldAngle, 0);
    EXPECT_EQ(c.k0 + c.k1 + c.k2 + c.XPrincipal + c.YPrincipal, 0.0);
    EXPECT_EQ(e.m->EditedCamera, 1);
    EXPECT_TRUE(ktc_OmlFrameIsDisplayed(e.m->CameraEditor.frame));
    // Load... is open to a new camera. For a stored camera the same button is disabled, which
    // EditingShowsTheNamedCameraOrCameraZero checks, so tests that press it open the editor with
    // setdefaultcamera.
    EXPECT_TRUE(ktc_OmlPartIsEnabled(e.m->CameraEditor.retrieve));
    EXPECT_TRUE(ktc_OmlPartIsHidden(e.m->CameraEditor.nofidinfo));
    EXPECT_STREQ(ktc_OmlPartValue(e.m->CameraEditor.fidnumber), "4");
    EXPECT_STREQ(ktc_CAColumnSetting(e.m->CameraEditor.distcellarray, 0, "title"), "Radial Distance");
    EXPECT_STREQ(ktc_CAColumnSetting(e.m->CameraEditor.fidcellarray, 1, "title"), "Film Y (mm)");
}

// The marks still exist in the record for this type, but their table is hidden and the note in its
// place is shown, the reverse of type 0. The defaults are whole numbers, so single precision
// leaves no trace in them.
TEST(CameraEditor, OtherCameraTypesHaveTheirDefaultsAndNoMarkTable)
{
    Editor e(1);
    e.ok("setdefaultcamera");
    const Camera_Info &c = e.working();
    EXPECT_EQ(V(c.FocalLength), 35.0);
    const double marks[8] = {30, 0, -30, 0, 0, 30, 0, -30};
    for (int i = 0; i < 8; i++) EXPECT_EQ(c.Fiducials.values[i], marks[i]) << i;
    EXPECT_FALSE(ktc_OmlPartIsHidden(e.m->CameraEditor.nofidinfo));
    EXPECT_TRUE(ktc_OmlPartIsHidden(e.m->CameraEditor.fidcellgroup));
}

TEST(CameraEditor, EditingShowsTheNamedCameraOrCameraZero)
{
    struct Case {
        const char *what;
        std::vector<std::string> args;
        int32_t camera;
    };
    // An unknown name and a missing name both fall back to camera 0. The fixture starts with
    // EditedCamera at 1, so the 0 expected in those two cases has to come from the command.
    const Case cases[] = {{"second camera", {"Small format"}, 1},
                          {"unknown name", {"nobody"}, 0},
                          {"no argument", {}, 0}};
    for (const Case &c : cases) {
        SCOPED_TRACE(c.what);
        Editor e;
        e.ok("editcurrentcamera", c.args);
        EXPECT_EQ(e.m->EditedCamera, c.camera);
        expectCameraEq(e.working(), e.m->Cameras[c.camera]);
        EXPECT_FALSE(ktc_OmlPartIsEnabled(e.m->CameraEditor.retrieve));
        char shown[32];
        // The array counts numbers, the field counts marks: 8 values for "Small format" are shown
        // as 4.
        snprintf(shown, sizeof shown, "%d", (int)(e.m->Cameras[c.camera].Fiducials.count / 2));
        EXPECT_STREQ(ktc_OmlPartValue(e.m->CameraEditor.fidnumber), shown);
        EXPECT_NE(ktc_CACellText(e.m->CameraEditor.fidcellarray, 0, 1), nullptr);
    }
}

TEST(CameraEditor, FieldAndTableCommands)
{
    Editor e;
    e.ok("editcurrentcamera", {"Small format"});
    CameraEditorParts &p = e.m->CameraEditor;
    Camera_Info &c = e.working();
    // Taken by value before the count changes, because the command may replace the array these
    // numbers are in.
    const double old[8] = {c.Fiducials.values[0], c.Fiducials.values[1], c.Fiducials.values[2],
                           c.Fiducials.values[3], c.Fiducials.values[4], c.Fiducials.values[5],
                           c.Fiducials.values[6], c.Fiducials.values[7]};

    /* 4 -> 6 marks keeps the first four and adds two at (0, 0) */
    e.number(p.fidnumber, 6.7);
    // The field holds 6.7 and the count becomes 6: the fraction is cut off, giving 12 values.
    // Rounding would give 7 marks and 14 values.
    e.ok("setnewfiducialcellrow");
    ASSERT_EQ(c.Fiducials.count, 12);
    for (int i = 0; i < 8; i++) EXPECT_EQ(c.Fiducials.values[i], old[i]);
    for (int i = 8; i < 12; i++) EXPECT_EQ(c.Fiducials.values[i], 0.0);
    /* 0 marks is a count like any other */
    e.number(p.fidnumber, 0);
    e.ok("setnewfiducialcellrow");
    EXPECT_EQ(c.Fiducials.count, 0);

    /* number fields */
    const char *commands[6] = {"readfocal", "readppx", "readppy", "readk0", "readk1", "readk2"};
    // Runs parallel to `commands`: the command at index i reads the part at index i, so the two
    // lists must keep the same order.
    Koml_Part *parts[6] = {p.focallength, p.ppx, p.ppy, p.k0, p.k1, p.k2};
    double v = 1.25;
    for (int i = 0; i < 6; i++) {
        // Six different values, 1.25 to 7.5 in steps of 1.25, so a command that reads the wrong
        // part or writes the wrong member is caught. They are exact in binary, which allows the
        // comparisons below to be exact.
        e.number(parts[i], v * (i + 1));
        e.ok(commands[i]);
    }
    EXPECT_EQ(V(c.FocalLength), v);
    EXPECT_EQ(V(c.XPrincipal), 2 * v);
    EXPECT_EQ(V(c.YPrincipal), 3 * v);
    EXPECT_EQ(V(c.k0), 4 * v);
    EXPECT_EQ(V(c.k1), 5 * v);
    EXPECT_EQ(V(c.k2), 6 * v);

    /* rows: two rows, add one, delete down to one and no further */
    ASSERT_EQ(c.Distortions.count, 4);
    // A row is two numbers, a key and its distortion, so one more row takes the count from 4 to 6,
    // with zeros in the new pair.
    e.ok("addnewdistrow");
    ASSERT_EQ(c.Distortions.count, 6);
    EXPECT_EQ(c.Distortions.values[4], 0.0);
    EXPECT_EQ(c.Distortions.values[5], 0.0);
    // Three rows and four deletions: the first two leave one row, the other two change nothing.
    // The last row stays, so the count ends at 2 and not at 0.
    for (int i = 0; i < 4; i++) e.ok("dellastdistrow");
    EXPECT_EQ(c.Distortions.count, 2);
    int32_t rows = 0;
    koml_GetValues(p.distcellarray, nullptr, "rowcount", &rows, (void *)0);
    EXPECT_EQ(rows, 1);

    /* the column title follows the key type */
    koml_StringPartValueSet(p.distvaluetype, "1", nullptr);
    // The kind was put in the field as the text "1" by the program; the command has to carry it to
    // the record as well as to the column title. A person's choice of an item by its text is
    // tested in TheDistortionKindIsShownAndChosenAsItsItem.
    e.ok("changedistcolumntitle");
    EXPECT_EQ(c.UseFieldAngle, 1);
    EXPECT_STREQ(ktc_CAColumnSetting(p.distcellarray, 0, "title"), "Field Angle");
    koml_StringPartValueSet(p.distvaluetype, "0", nullptr);
    e.ok("changedistcolumntitle");
    EXPECT_STREQ(ktc_CAColumnSetting(p.distcellarray, 0, "title"), "Radial Distance");
    e.ok("displaycamerainfo");
}

// Builds tables from a known k0 and expects the fit to return it, with k1 and k2 near 0. The
// two-row case has to leave the zero coefficients alone: there are three of them to find, and the
// fit starts at three rows.
TEST(CameraEditor, FitFromTheTable)
{
    struct Case {
        const char *what;
        int32_t fieldAngle;
        double focal;
        std::vector<double> table;
        int32_t fitted;
        double k0;
    };
    // The tables hold 1000 times the distortion k * r. At r = 100 that is -2.5e-5 * 100 = -0.0025,
    // entered as -2.5. With field angles as keys, r is the focal length times the tangent: 20
    // degrees at focal length 100 is r = 36.4, entered as about -0.91.
    const double k = -2.5e-5;
    const Case cases[] = {
        {"two rows change nothing", 0, 150.0, {10, 1, 20, 2}, 0, 0.0},
        {"three rows of k r", 0, 150.0, {10, 1000 * k * 10, 50, 1000 * k * 50, 120, 1000 * k * 120}, 1, k},
        {"45 degrees at focal length 100 is r = 100",
         1,
         100.0,
         {45, 1000 * k * 100, 20, 1000 * k * 100 * tan(20 * M_PI / 180), 60, 1000 * k * 100 * tan(60 * M_PI / 180)},
         1,
         k},
    };
    for (const Case &c : cases) {
        SCOPED_TRACE(c.what);
        Editor e;
        e.ok("setdefaultcamera");
        Camera_Info &w = e.working();
        w.FocalLength = c.focal;
        w.UseFieldAngle = c.fieldAngle;
        // Cleared so that a coefficient found afterwards comes from the fit, and so that the
        // two-row case has a known value to keep.
        w.k0 = w.k1 = w.k2 = 0.0;
        // The replacement comes from the toolkit heap like the array it replaces, because the
        // editor frees the working camera's arrays there.
        kmsc_HeapFree(w.Distortions.values);
        w.Distortions.count = (int32_t)c.table.size();
        w.Distortions.values = (double *)kmsc_HeapMalloc(sizeof(double) * c.table.size());
        for (size_t i = 0; i < c.table.size(); i++) w.Distortions.values[i] = c.table[i];
        // The field is brought in step with the record's UseFieldAngle, so that the command finds
        // the same kind of key in whichever of the two it reads.
        koml_StringPartValueSet(e.m->CameraEditor.distvaluetype, c.fieldAngle ? "1" : "0", nullptr);
        e.ok("computecoeffandshow");
        if (!c.fitted) {
            EXPECT_EQ(V(w.k0), 0.0);
            continue;
        }
        // k0 is held to a relative bound. The other two are expected at 0, where a relative bound
        // would have no width, so theirs are absolute.
        EXPECT_NEAR(w.k0, c.k0, 1e-9 * fabs(c.k0));
        EXPECT_NEAR(w.k1, 0.0, 1e-15);
        EXPECT_NEAR(w.k2, 0.0, 1e-19);
        // The field shows a rounded text, so it is compared much more loosely than the record: one
        // part in 10,000 instead of one in a billion.
        EXPECT_NEAR(strtod(ktc_OmlPartValue(e.m->CameraEditor.k0), nullptr), w.k0, 1e-4 * fabs(w.k0));
        /* residual column: modelled minus measured, near 0 */
        const char *r = ktc_CACellText(e.m->CameraEditor.distcellarray, 0, 2);
        // Stops here on a missing cell, since strtod must not be given a null pointer.
        ASSERT_NE(r, nullptr);
        EXPECT_NEAR(strtod(r, nullptr), 0.0, 0.01);
    }
}

// Each case makes one edit, checks the level CompareIfChanged gives it, stores the camera under
// its own name and looks at the three images. Images 0 and 1 use the edited camera; image 2 uses
// the other one and must come through untouched.
TEST(CameraEditor, ChangeLevelsReachTheImagesOfThatCameraOnly)
{
    // Levels as the checks below show them: 0 leaves the images alone; 1, a change of the marks,
    // drops the interior and the exterior solution; 2, focal length or principal point, and 3,
    // description or distortion, drop the exterior solution and keep the interior one flagged as
    // solved.
    struct Case {
        const char *what;
        void (*edit)(Editor &);
        int32_t level;
    };
    const Case cases[] = {
        {"nothing", [](Editor &) {}, 0},
        {"mark count",
         [](Editor &e) {
             e.number(e.m->CameraEditor.fidnumber, 10);
             e.ok("setnewfiducialcellrow");
         },
         1},
        {"one mark value", [](Editor &e) { e.working().Fiducials.values[3] += 0.5; }, 1},
        {"focal length", [](Editor &e) { e.working().FocalLength += 1.0; }, 2},
        {"principal point", [](Editor &e) { e.working().YPrincipal += 0.01; }, 2},
        {"description",
         [](Editor &e) { koml_StringPartValueSet(e.m->CameraEditor.cameradesc, "recalibrated", nullptr); }, 3},
        {"k1", [](Editor &e) { e.working().k1 *= 2; }, 3},
        {"distortion rows", [](Editor &e) { e.ok("addnewdistrow"); }, 3},
        {"distortion value", [](Editor &e) { e.working().Distortions.values[1] += 1; }, 3},
    };
    for (const Case &c : cases) {
        SCOPED_TRACE(c.what);
        Editor e;
        const char *name = "RC30 15/4 UAG-S";
        e.ok("editcurrentcamera", {name});
        c.edit(e);
        Kerr_ErrorReport *err = nullptr;
        // Compares the working camera with stored camera 0 while both still exist; after OK the
        // working list is gone. The description case has changed only the field, so its level 3
        // shows that the field's text takes part in the comparison.
        EXPECT_EQ(CompareIfChanged(e.m, 0, &err), c.level);
        // Read before the store, which may replace the frame's arrays. A frame without a film
        // array counts as 0 columns, so later its marks are checked from the first one on.
        const int32_t oldColumns = e.frame(0)->FilmFiducials ? e.frame(0)->FilmFiducials->columns : 0;
        Camera_Frame *other = e.frame(2);
        const int32_t otherColumns = other->FilmFiducials ? other->FilmFiducials->columns : 0;
        int32_t zero = 0;
        Camera_Info *copy = nullptr;
        // Keeps the edited values beyond OK, which ends the working list. The count and list are
        // the test's own and go back through CameraInfoListFree.
        CameraInfoCopy(&zero, &copy, 0, 2, e.m->EditCameras, 0, nullptr);
        e.ok("getcamerainfo", {name});
        EXPECT_EQ(e.m->EditCameraCount, 0);
        EXPECT_FALSE(ktc_OmlFrameIsDisplayed(e.m->CameraEditor.frame));
        EXPECT_EQ(e.m->CameraCount, 2);
        EXPECT_STREQ(e.m->Cameras[0].CameraName.string, name);
        // At level 0 there is no edit to look for. Otherwise the stored camera must hold what the
        // working camera held at the moment of OK.
        if (c.level) {
            EXPECT_EQ(V(e.m->Cameras[0].FocalLength), V(copy[0].FocalLength));
            EXPECT_EQ(e.m->Cameras[0].Fiducials.count, copy[0].Fiducials.count);
        }
        CameraInfoListFree(&zero, &copy);
        for (int32_t i = 0; i < 2; i++) {
            Camera_Frame *f = e.frame(i);
            Image_data *im = imageAt(e.w, i);
            EXPECT_EQ(f->ExteriorSolution, c.level ? FALSE : TRUE) << i;
            EXPECT_EQ(im->ExteriorOrientationExist, c.level ? 0 : 1) << i;
            EXPECT_EQ(f->InteriorSolution, c.level == 1 ? FALSE : TRUE) << i;
            EXPECT_EQ(im->InteriorOrientationExist, c.level == 1 ? 0 : 1) << i;
            // Holds in both directions: the first interior parameter is 0 exactly when something
            // changed. At levels 2 and 3 it is cleared even though InteriorSolution stays TRUE.
            EXPECT_EQ(f->FinalInteriorParameters[0] == 0.0, c.level != 0) << i;
            if (c.level == 1) {
                const Camera_Info &cam = e.m->Cameras[0];
                // Stops on a wrong column count, because the loop below indexes the film array up
                // to the camera's number of marks.
                ASSERT_EQ(f->FilmFiducials->columns, cam.Fiducials.count / 2);
                /* with an unchanged count every mark takes the camera's film
                 * position; with more marks the added ones do */
                const int32_t first = cam.Fiducials.count / 2 == oldColumns ? 0 : oldColumns;
                // For a frame that had 8 columns, a camera of 10 marks checks marks 8 and 9, and a
                // camera still of 8 marks checks 0 to 7. Row 0 of the film array is x and row 1 is
                // y, against the camera's flat pairs 2j and 2j + 1.
                for (int32_t j = first; j < cam.Fiducials.count / 2; j++) {
                    EXPECT_EQ(KGDA_F64(f->FilmFiducials, 0, j), cam.Fiducials.values[2 * j]) << j;
                    EXPECT_EQ(KGDA_F64(f->FilmFiducials, 1, j), cam.Fiducials.values[2 * j + 1]) << j;
                }
            }
        }
        /* the image of the other camera keeps everything */
        EXPECT_EQ(other->ExteriorSolution, TRUE);
        EXPECT_EQ(other->InteriorSolution, TRUE);
        EXPECT_NE(V(other->FinalInteriorParameters[0]), 0.0);
        EXPECT_EQ(imageAt(e.w, 2)->ExteriorOrientationExist, 1);
        EXPECT_EQ(other->FilmFiducials ? other->FilmFiducials->columns : 0, otherColumns);
        EXPECT_STREQ(ktc_OmlPartValue(e.m->FrameEditor.cameraoption), name);
    }
}

// Follows the measured marks of one image through a growth from 4 to 6 marks: the old ones keep
// their positions and flags, the added ones take the camera's film positions and are flagged as
// not yet measured.
TEST(CameraEditor, MoreMarksKeepTheOldAndAddFlaggedMarks)
{
    Editor e;
    const char *name = "Small format";
    /* image 0 uses the 4-mark camera; give it measured marks */
    Camera_Frame *f = e.frame(0);
    // Moves image 0 to the four-mark camera. The two calls after it, for the editor's rows and for
    // the frame's own arrays, bring both to that camera's marks before any are filled in.
    f->CameraIndex = 1;
    Kerr_ErrorReport *err = nullptr;
    InitFiducials(e.m, 1, &err);
    ASSERT_EQ(err, nullptr) << reportText(err);
    resetInitializeParameters(f, e.m, &err);
    ASSERT_EQ(err, nullptr) << reportText(err);
    ASSERT_EQ(f->FilmFiducials->columns, 4);
    for (int j = 0; j < 4; j++) {
        // Recognisable positions, different for each mark and axis, so a lost or exchanged mark
        // shows up after the arrays have grown.
        KGDA_F64(f->ImageFiducials, 0, j) = 100.0 + j;
        KGDA_F64(f->ImageFiducials, 1, j) = 200.0 + j;
        // The flags lie row by row, four rows with one column per mark, so the place of a flag
        // depends on the number of columns. Row 1 of mark 0 is at index 4 here and at index 6
        // after the growth to six marks; keeping the bytes in their old order would mix the rows
        // up.
        for (int r = 0; r < 4; r++) f->FiducialDefined->data[r * 4 + j] = 1;
    }
    e.ok("editcurrentcamera", {name});
    e.number(e.m->CameraEditor.fidnumber, 6);
    e.ok("setnewfiducialcellrow");
    // Value 8 is the x of mark 4 and value 11 the y of mark 5, the two added marks. They come back
    // below as film row 0 column 4 and film row 1 column 5.
    e.working().Fiducials.values[8] = 7.0;
    e.working().Fiducials.values[11] = -9.0;
    // Save is used instead of OK because it stores and leaves the editor open.
    e.ok("savenewcamerainfo", {name});
    EXPECT_TRUE(ktc_OmlFrameIsDisplayed(e.m->CameraEditor.frame));
    ASSERT_EQ(f->FilmFiducials->columns, 6);
    ASSERT_EQ(f->FiducialDefined->columns, 6);
    for (int j = 0; j < 4; j++) {
        EXPECT_EQ(KGDA_F64(f->ImageFiducials, 0, j), 100.0 + j);
        for (int r = 0; r < 4; r++) EXPECT_EQ(f->FiducialDefined->data[r * 6 + j], 1);
    }
    // One flag per row for an added mark: the two image coordinates are not defined, the two film
    // coordinates are. The editor's row 4 must say the same at the end of the test.
    const uint8_t added[4] = {0, 0, 1, 1};
    for (int j = 4; j < 6; j++) {
        EXPECT_EQ(KGDA_F64(f->ImageFiducials, 0, j), 0.0);
        for (int r = 0; r < 4; r++) EXPECT_EQ(f->FiducialDefined->data[r * 6 + j], added[r]);
        for (int r = 0; r < 3; r++) EXPECT_EQ(KGDA_F64(f->FiducialColors, r, j), e.m->GcpColor[r]);
    }
    EXPECT_EQ(KGDA_F64(f->FilmFiducials, 0, 4), 7.0);
    EXPECT_EQ(KGDA_F64(f->FilmFiducials, 1, 5), -9.0);
    /* the current image uses that camera: the editor's rows follow */
    EXPECT_EQ(e.m->FiducialCount, 6);
    EXPECT_EQ(e.m->FiducialRows[4].FilmX, 7.0);
    EXPECT_EQ(e.m->FiducialRows[4].ImageXDefined, 0);
    EXPECT_EQ(e.m->FiducialRows[4].FilmXDefined, 1);
}

// Both commands append a third camera and set EditedCamera to its index 2. They part after that:
// OK closes the editor and gives the current image the new camera, while Save leaves the editor
// open and the image with its old camera.
TEST(CameraEditor, OkAndSaveWithANewName)
{
    for (int ok = 0; ok < 2; ok++) {
        SCOPED_TRACE(ok ? "OK" : "Save");
        Editor e;
        e.ok("setdefaultcamera");
        // The description is only put in the field, and the stored camera has to have it, so
        // storing must read the field.
        koml_StringPartValueSet(e.m->CameraEditor.cameradesc, "new one", nullptr);
        e.ok(ok ? "getcamerainfo" : "savenewcamerainfo", {"Brand New"});
        ASSERT_EQ(e.m->CameraCount, 3);
        const Camera_Info &c = e.m->Cameras[2];
        EXPECT_STREQ(c.CameraName.string, "Brand New");
        // The count includes the terminator: nine characters and one more.
        EXPECT_EQ(c.CameraName.count, 10);
        EXPECT_STREQ(c.Description.string, "new one");
        EXPECT_EQ(V(c.FocalLength), 152.70399475097656);
        EXPECT_EQ(e.m->EditedCamera, 2);
        ASSERT_EQ(ktc_OmlPartItemCount(e.m->FrameEditor.cameraoption), 3);
        EXPECT_STREQ(ktc_OmlPartItem(e.m->FrameEditor.cameraoption, 2), "Brand New");
        EXPECT_STREQ(ktc_OmlPartItem(e.m->FrameEditor.cameraoption, 0), "RC30 15/4 UAG-S");
        if (ok) {
            EXPECT_EQ(e.m->EditCameraCount, 0);
            EXPECT_FALSE(ktc_OmlFrameIsDisplayed(e.m->CameraEditor.frame));
            EXPECT_EQ(e.m->CurrentCamera, 2);
            EXPECT_EQ(e.frame(2)->CameraIndex, 2);
            // The default camera has four marks, and the current image's rows now follow it.
            // Nothing is measured for the new camera yet, hence the unsolved state shown below.
            EXPECT_EQ(e.m->FiducialCount, 4);
            EXPECT_STREQ(ktc_OmlPartValue(e.m->FrameEditor.cameraoption), "Brand New");
            EXPECT_STREQ(ktc_OmlPartValue(e.m->FrameEditor.fiducialstatus), "   Unsolved");
        } else {
            EXPECT_EQ(e.m->EditCameraCount, 2);
            EXPECT_TRUE(ktc_OmlFrameIsDisplayed(e.m->CameraEditor.frame));
            EXPECT_EQ(e.m->CurrentCamera, 1);
            EXPECT_EQ(e.frame(2)->CameraIndex, 1);
            EXPECT_STREQ(ktc_OmlPartValue(e.m->CameraEditor.cameraname), "Brand New");
        }
    }
}

/* Without a frame record of the current image the new camera still
 * becomes the current camera; no frame is touched. */
TEST(CameraEditor, OkWithANewNameWithoutACurrentFrameSkipsTheFrameSteps)
{
    // Image 17 does not exist among the three, so there is no frame to give the new camera to. The
    // model and the block are both moved, since each holds a current image.
    Editor e;
    e.m->CurrentImage = 17;
    e.w->CurrentImage = 17;
    e.ok("setdefaultcamera");
    e.ok("getcamerainfo", {"Lonely"});
    EXPECT_EQ(e.m->CameraCount, 3);
    EXPECT_EQ(e.m->CurrentCamera, 2);
    for (int32_t i = 0; i < 3; i++) EXPECT_NE(e.frame(i)->CameraIndex, 2) << i;
}

/* Deleting the last row of an empty distortion table leaves it empty. */
TEST(CameraEditor, DeletingFromAnEmptyDistortionTableMakesNoRow)
{
    Editor e;
    e.ok("editcurrentcamera", {"RC30 15/4 UAG-S"});
    Camera_Info &c = e.working();
    // The record and the shown table are emptied together, so the command starts from a state in
    // which both agree. The null pointer goes with the count of 0, and the command must leave it
    // null.
    kmsc_HeapFree(c.Distortions.values);
    c.Distortions.values = nullptr;
    c.Distortions.count = 0;
    koml_SetValues(e.m->CameraEditor.distcellarray, nullptr, "rowcount", 0, (void *)0);
    e.ok("dellastdistrow");
    EXPECT_EQ(c.Distortions.count, 0);
    EXPECT_EQ(V(c.Distortions.values), nullptr);
    int32_t rows = -1;
    koml_GetValues(e.m->CameraEditor.distcellarray, nullptr, "rowcount", &rows, (void *)0);
    EXPECT_EQ(rows, 0);
    /* one row more, then gone again down to one */
    e.ok("addnewdistrow");
    // The first row is made from the empty table; deleting then stops at that one row. So a
    // deletion takes nothing away at one row and adds nothing at none.
    EXPECT_EQ(c.Distortions.count, 2);
    e.ok("dellastdistrow");
    EXPECT_EQ(c.Distortions.count, 2);
}

// The name typed decides which camera is overwritten, not the camera the editor was opened on.
// Camera 0's values go into camera 1, which keeps its own index and name, and the number of
// cameras stays 2.
TEST(CameraEditor, OkWithAnotherCamerasNameReplacesItsValues)
{
    Editor e;
    e.ok("editcurrentcamera", {"RC30 15/4 UAG-S"});
    e.ok("getcamerainfo", {"Small format"});
    EXPECT_EQ(e.m->CameraCount, 2);
    EXPECT_STREQ(e.m->Cameras[1].CameraName.string, "Small format");
    EXPECT_EQ(e.m->Cameras[1].Fiducials.count, e.m->Cameras[0].Fiducials.count);
    EXPECT_EQ(V(e.m->Cameras[1].FocalLength), V(e.m->Cameras[0].FocalLength));
    EXPECT_EQ(e.m->Cameras[1].CameraIndex, 1);
    // Image 2 uses the overwritten camera, whose marks went from 4 to 8. That is a change of the
    // marks, so its interior solution is dropped.
    EXPECT_EQ(e.frame(2)->InteriorSolution, FALSE);
}

TEST(CameraEditor, BlankNamesAreRefused)
{
    // An empty name, one of spaces, and no argument at all must be treated alike.
    const std::vector<std::vector<std::string>> names = {{""}, {"   "}, {}};
    for (const char *command : {"getcamerainfo", "savenewcamerainfo"}) {
        for (const auto &args : names) {
            SCOPED_TRACE(command);
            Editor e;
            e.ok("setdefaultcamera");
            ktc_DialogShownClear();
            // The refusal is a dialog and not an error report, so the command itself ends without
            // one. The dialogs were cleared just before, which makes the count of 1 this command's
            // own.
            e.ok(command, args);
            EXPECT_EQ(e.m->CameraCount, 2);
            EXPECT_EQ(e.m->EditCameraCount, 2);
            ASSERT_EQ(ktc_DialogShownCount(), 1);
            EXPECT_STREQ(ktc_DialogShownText(0), "The camera name is invalid!");
        }
    }
}

TEST(CameraEditor, HeapFailuresAreReportedAndChangeNothing)
{
    struct Case {
        const char *what, *command;
        std::vector<std::string> args;
        const char *text;
    };
    const Case cases[] = {
        {"open on a camera", "editcurrentcamera", {"Small format"}, "Not enough memory for camera info setup"},
        {"open on a new camera", "setdefaultcamera", {}, "Not enough memory for camera info setup"},
        {"add a row", "addnewdistrow", {}, "Not enough memory for camera info setup"},
        {"more marks", "setnewfiducialcellrow", {}, "Not enough memory for camera info setup"},
    };
    for (const Case &c : cases) {
        SCOPED_TRACE(c.what);
        Editor e;
        // The editor is open before each failing command, so the row and mark commands have a
        // working camera to keep, and the two opening commands run over an editor that is already
        // open.
        e.ok("editcurrentcamera", {"RC30 15/4 UAG-S"});
        // More than the 8 marks the camera has, so setnewfiducialcellrow has to allocate. The
        // other commands do not depend on this field.
        e.number(e.m->CameraEditor.fidnumber, 40);
        const int32_t marks = e.working().Fiducials.count, rows = e.working().Distortions.count;
        // Armed right before the command, so the failing allocation is the command's first one. It
        // is disarmed right after, before the checks do any work of their own.
        ktc_HeapFailAt(1);
        Kerr_ErrorReport *err = e.run(c.command, c.args);
        ktc_HeapFailAt(0);
        ASSERT_NE(err, nullptr);
        EXPECT_EQ(kerr_ErrorReportSeverity(err), 2);
        EXPECT_STREQ(kerr_ErrorReportText(err), c.text);
        EXPECT_STREQ(kerr_ErrorReportFunction(err), c.command);
        kerr_DeleteErrorReportEx(&err);
        // A failed reopening may have dropped the working list, so the counts are compared only
        // while there is one. If the list is still there, it has to be as it was.
        if (e.m->EditCameraCount) {
            EXPECT_EQ(e.working().Fiducials.count, marks);
            EXPECT_EQ(e.working().Distortions.count, rows);
        }
    }
}

TEST(CameraEditor, CancelFreesTheWorkingListAndShowsTheCurrentCamera)
{
    Editor e;
    // Counted before the editor opens, so that the equal count at the end covers the working list
    // and what the edits allocated in between.
    const int64_t before = ktc_HeapLiveBlocks();
    e.ok("editcurrentcamera", {"RC30 15/4 UAG-S"});
    e.ok("addnewdistrow");
    e.number(e.m->CameraEditor.fidnumber, 9);
    e.ok("setnewfiducialcellrow");
    e.ok("cancelcamerainfo");
    EXPECT_EQ(e.m->EditCameraCount, 0);
    EXPECT_EQ(e.m->EditCameras, nullptr);
    // Opening moved EditedCamera to 0; Cancel brings it back to the current camera, 1.
    EXPECT_EQ(e.m->EditedCamera, 1);
    EXPECT_FALSE(ktc_OmlFrameIsDisplayed(e.m->CameraEditor.frame));
    EXPECT_STREQ(ktc_OmlPartValue(e.m->FrameEditor.cameraoption), "Small format");
    // 16 values are the stored camera's 8 marks. The 9 marks of the working camera went away with
    // it.
    EXPECT_EQ(e.m->Cameras[0].Fiducials.count, 16);
    EXPECT_EQ(ktc_HeapLiveBlocks(), before);
}

// Makes the 1st, 2nd, 3rd and later allocation of a store fail in turn, until a run ends without
// reaching its failure. That run is the complete store, and there the number of cameras must be
// the expected one.
TEST(CameraEditor, StoringUnderEveryHeapFailureReportsOrSucceedsWhole)
{
    struct Case {
        const char *what, *command, *name;
        void (*edit)(Editor &);
        int32_t count; /* cameras after success */
    };
    const Case cases[] = {
        {"OK with a new name", "getcamerainfo", "Fresh", [](Editor &) {}, 3},
        {"Save with a new name", "savenewcamerainfo", "Fresh", [](Editor &) {}, 3},
        {"Save of more marks on an existing camera", "savenewcamerainfo", "RC30 15/4 UAG-S",
         [](Editor &e) {
             e.number(e.m->CameraEditor.fidnumber, 11);
             e.ok("setnewfiducialcellrow");
         },
         2},
    };
    for (const Case &c : cases) {
        SCOPED_TRACE(c.what);
        int32_t succeeded = 0;
        for (int64_t n = 1; n < 400 && !succeeded; n++) {
            // A new Editor for each n, because a store that failed part-way may leave its model
            // different from the starting state. The edit is made before the failure is armed, so
            // its allocations are not counted.
            Editor e;
            e.ok("editcurrentcamera", {"RC30 15/4 UAG-S"});
            c.edit(e);
            ktc_HeapFailAt(n);
            Kerr_ErrorReport *err = e.run(c.command, {c.name});
            // Still pending means that the command made fewer than n allocations, so nothing
            // failed in this run. It has to be read before the line that disarms the failure.
            const int32_t pending = ktc_HeapFailPending();
            ktc_HeapFailAt(0);
            if (pending) {
                EXPECT_EQ(err, nullptr);
                EXPECT_EQ(e.m->CameraCount, c.count);
                succeeded = 1;
            } else if (err) {
                EXPECT_EQ(kerr_ErrorReportSeverity(err), 2) << n;
                const std::string text = kerr_ErrorReportText(err);
                EXPECT_TRUE(text == "Not enough memory for camera info setup" ||
                            text == "Not enough memory for setting camera infomation.")
                    << text;
                EXPECT_STREQ(kerr_ErrorReportFunction(err), c.command);
                // A failed store may already have added the new camera, so the count may be above
                // 2, but it must not have lost a stored one.
                EXPECT_GE(e.m->CameraCount, 2);
            }
            kerr_DeleteErrorReportEx(&err);
        }
        // Fails if none of the 399 runs got through without reaching its failure, in which case
        // the sweep has not covered the whole store.
        EXPECT_TRUE(succeeded);
    }
}

// The stored camera has a null description, while the field holds an empty text. The two must
// compare as equal: taken as a change they would be level 3, and OK would clear the exterior
// orientation of image 2.
TEST(CameraEditor, ACameraWithoutDescriptionIsUnchangedByAnEmptyDescriptionField)
{
    Editor e;
    ASSERT_EQ(V(e.m->Cameras[1].Description.string), nullptr);
    e.ok("editcurrentcamera", {"Small format"});
    EXPECT_EQ(CompareIfChanged(e.m, 1, nullptr), 0);
    e.ok("getcamerainfo", {"Small format"});
    EXPECT_EQ(e.frame(2)->ExteriorSolution, TRUE);
    EXPECT_EQ(imageAt(e.w, 2)->ExteriorOrientationExist, 1);
}

// Storing camera 0 with 12 marks resizes the frames that use it. The current image uses camera 1,
// so the editor's rows, which belong to that image, must keep their number and values.
TEST(CameraEditor, MarksOfAnotherCameraLeaveTheCurrentImagesRowsAlone)
{
    Editor e;
    Kerr_ErrorReport *err = nullptr;
    InitFiducials(e.m, 1, &err);
    ASSERT_EQ(err, nullptr) << reportText(err);
    ASSERT_EQ(e.m->FiducialCount, 4);
    const double filmX = e.m->FiducialRows[0].FilmX;
    const int32_t otherColumns = e.frame(2)->FilmFiducials->columns;
    e.ok("editcurrentcamera", {"RC30 15/4 UAG-S"});
    e.number(e.m->CameraEditor.fidnumber, 12);
    e.ok("setnewfiducialcellrow");
    e.ok("getcamerainfo", {"RC30 15/4 UAG-S"});
    EXPECT_EQ(e.m->Cameras[0].Fiducials.count, 24);
    EXPECT_EQ(e.m->FiducialCount, 4);
    EXPECT_EQ(e.m->FiducialRows[0].FilmX, filmX);
    EXPECT_EQ(e.frame(0)->FilmFiducials->columns, 12);
    EXPECT_EQ(e.frame(2)->FilmFiducials->columns, otherColumns);
}

/* Load of a file that is no camera file, then OK: the editor still shows
 * the camera, and the stored cameras and every image of the block stay
 * exactly as in an untouched twin of the block. */
TEST(CameraEditor, ARefusedLoadThenOkChangesNoCameraAndNoImage)
{
    // The process number keeps test processes that run side by side from writing to the same file.
    const std::string path = tempFolder() + "/refused_load_" + std::to_string(getpid()) + ".cam";
    // An empty file, a text of words, a focal length that is not a number, and a table whose three
    // numbers cannot form whole pairs.
    for (const char *bytes : {"", "a note\nnot a camera\nat all\n", "Cam\nDesc\nnan\n0\n0\n0\n0\n0\n0\n0\n0\n",
                              "Cam\nDesc\n150\n0\n0\n0\n0\n0\n0\n3\n1 2 3\n0\n"}) {
        SCOPED_TRACE(bytes);
        FILE *f = fopen(path.c_str(), "wb");
        ASSERT_NE(f, nullptr);
        fputs(bytes, f);
        fclose(f);
        Editor e, twin;
        const char *name = "RC30 15/4 UAG-S";
        e.ok("editcurrentcamera", {name});
        Camera_Info shown;
        int32_t zero = 0;
        Camera_Info *copy = nullptr;
        // Copied before the load, to show that the refused file left no part of itself in the
        // working camera.
        CameraInfoCopy(&zero, &copy, 0, 1, e.m->EditCameras, 0, nullptr);
        const std::string focal = ktc_OmlPartValue(e.m->CameraEditor.focallength);
        // The command is run directly, because for a stored camera the Load... button is disabled
        // and could not be pressed.
        Kerr_ErrorReport *err = e.run("retrievecamerainfo", {path});
        ASSERT_NE(err, nullptr);
        EXPECT_STREQ(kerr_ErrorReportText(err), "Error loading camera parameters");
        kerr_DeleteErrorReportEx(&err);
        shown = e.working();
        expectCameraEq(shown, copy[0]);
        CameraInfoListFree(&zero, &copy);
        EXPECT_EQ(std::string(ktc_OmlPartValue(e.m->CameraEditor.focallength)), focal);
        EXPECT_STREQ(ktc_OmlPartValue(e.m->CameraEditor.cameraname), name);
        // OK would store whatever the refused load had left in the working camera and reset the
        // images of that camera. Ending equal to the twin means that the store saw no change.
        e.ok("getcamerainfo", {name});
        expectSensorEq(e.m, twin.m);
        for (int32_t i = 0; i < 3; i++) {
            SCOPED_TRACE(i);
            expectImageEq(imageAt(e.w, i), imageAt(twin.w, i));
        }
    }
    unlink(path.c_str());
}

TEST(CameraEditor, TheDistortionKindIsShownAndChosenAsItsItem)
{
    Editor e;
    e.ok("editcurrentcamera", {"Small format"});
    CameraEditorParts &p = e.m->CameraEditor;
    Camera_Info &c = e.working();
    // Set in the record only, so the item shown afterwards must have been chosen by
    // displaycamerainfo from the record.
    c.UseFieldAngle = 1;
    e.ok("displaycamerainfo");
    EXPECT_STREQ(ktc_OmlPartValue(p.distvaluetype), "Field Angle");
    EXPECT_EQ(ktc_OmlPartChosen(p.distvaluetype), 1);
    /* a person choosing the item reaches the camera record */
    koml_FrameDisplay(koml_PartFrameGet(p.distvaluetype), nullptr);
    Kerr_ErrorReport *err = nullptr;
    ktc_OmlChoose(p.distvaluetype, 0, &err);
    EXPECT_EQ(err, nullptr) << reportText(err);
    EXPECT_EQ(c.UseFieldAngle, 0);
    EXPECT_STREQ(ktc_CAColumnSetting(p.distcellarray, 0, "title"), "Radial Distance");
    // Going to item 0 first and back to item 1 makes both directions a real change. "Field Angle"
    // read as a number would give 0, so the 1 expected below needs the item to be recognised by
    // its text.
    ktc_OmlChoose(p.distvaluetype, 1, &err);
    EXPECT_EQ(err, nullptr) << reportText(err);
    EXPECT_EQ(c.UseFieldAngle, 1) << "the item text, not its leading number, is the kind";
    EXPECT_STREQ(ktc_CAColumnSetting(p.distcellarray, 0, "title"), "Field Angle");
}

/* A number of fiducials holding a text that is no number (left there by a
 * program: a person's typing of it is refused): its own command line, and
 * OK or Save pressed as a person presses them, are refused naming the
 * field, the press's failure shown; the editor stays open showing what
 * was typed, the working camera keeps its marks, and the cameras and every
 * image stay as in an untouched twin of the block. A good count is then
 * stored. */
static std::string chainText(const Kerr_ErrorReport *r)
{
    // Joins the texts from the outermost report to the innermost, one on a line, so a field named
    // only by an inner report is still found. A null report gives an empty text.
    std::string text;
    for (; r; r = kerr_ErrorReportPrevious(r)) text += std::string(kerr_ErrorReportText(r)) + "\n";
    return text;
}

TEST(CameraEditor, AMarkCountHoldingNoNumberIsRefusedAndStoresNothing)
{
    // `closes` tells what the button does after the good count at the end: OK closes the editor,
    // Save does not. "12abc" is among the texts so that a leading number does not pass for a
    // count.
    struct Case {
        const char *typed, *button, *name; /* the name typed before OK or Save */
        bool closes;
    };
    const Case cases[] = {
        {"abc", "camok", "RC30 15/4 UAG-S", true},
        {"12abc", "storecamera", "RC30 15/4 UAG-S", false},
        {"abc", "camok", "Another camera", true},
        {"abc", "storecamera", "Another camera", false},
    };
    for (const Case &c : cases) {
        SCOPED_TRACE(std::string(c.typed) + " " + c.button + " " + c.name);
        Editor e, twin;
        CameraEditorParts &p = e.m->CameraEditor;
        e.ok("editcurrentcamera", {"RC30 15/4 UAG-S"});
        ASSERT_TRUE(ktc_OmlFrameIsDisplayed(p.frame));
        const int32_t marks = e.working().Fiducials.count / 2, edited = e.m->EditedCamera;
        ASSERT_GT(marks, 0);
        int32_t zero = 0;
        Camera_Info *copy = nullptr;
        CameraInfoCopy(&zero, &copy, 0, 1, e.m->EditCameras, 0, nullptr);
        ASSERT_NE(copy, nullptr);
        Kerr_ErrorReport *err = nullptr;
        ktc_OmlType(p.cameraname, c.name, &err);
        ASSERT_EQ(err, nullptr) << reportText(err);

        /* the runtime refuses such typing from a person; a text the
         * program left in the field is read the same way, by the field's
         * own command line too */
        koml_StringPartValueSet(p.fidnumber, c.typed, &err);
        ASSERT_EQ(err, nullptr) << reportText(err);
        ASSERT_NE(ktc_OmlPartCommand(p.fidnumber), nullptr);
        // Runs the command line attached to the field itself, so the refusal is tested for the
        // field alone before a button is pressed. The command's result is deleted at once, as only
        // the report matters here.
        kstr_StringListDelete(ktc_OmlInvoke(p.fidnumber, ktc_OmlPartCommand(p.fidnumber), &err));
        EXPECT_NE(err, nullptr) << "the count's command is refused";
        EXPECT_NE(chainText(err).find("fidnumber"), std::string::npos) << chainText(err);
        kerr_DeleteErrorReportEx(&err);
        EXPECT_EQ(e.working().Fiducials.count, 2 * marks) << "the working camera keeps its marks";
        int32_t rows = -1;
        koml_GetValues(p.fidcellarray, &err, "rowcount", &rows, (void *)0);
        EXPECT_EQ(err, nullptr) << reportText(err);
        kerr_DeleteErrorReportEx(&err);
        EXPECT_EQ(rows, marks) << "the table keeps its rows";

        Koml_Part *press = koml_FrameFindPart(p.frame, c.button, nullptr);
        ASSERT_NE(press, nullptr);
        pressed(press);
        const std::string shown = shownRefusal();
        EXPECT_NE(shown.find("fidnumber"), std::string::npos) << shown;
        EXPECT_TRUE(ktc_OmlFrameIsDisplayed(p.frame)) << "the editor stays open";
        EXPECT_STREQ(ktc_OmlPartValue(p.fidnumber), c.typed) << "what was typed is still shown";
        EXPECT_EQ(e.m->EditCameraCount, 2) << "the working camera stays";
        // Compared only while the list is there: if OK had closed the editor, working() would
        // point into a list that is gone. The check before it has then already failed.
        if (e.m->EditCameraCount == 2) expectCameraEq(e.working(), copy[0]);
        EXPECT_EQ(e.m->EditedCamera, edited);
        EXPECT_EQ(e.m->CurrentCamera, twin.m->CurrentCamera);
        expectSensorEq(e.m, twin.m);
        for (int32_t i = 0; i < 3; i++) {
            SCOPED_TRACE(i);
            expectImageEq(imageAt(e.w, i), imageAt(twin.w, i));
        }
        CameraInfoListFree(&zero, &copy);
        // With the editor closed the rest cannot be typed or pressed, so the case ends here after
        // the failure recorded above.
        if (!ktc_OmlFrameIsDisplayed(p.frame)) continue;

        /* a good count is taken and stored */
        const std::string more = std::to_string(marks + 2);
        ktc_PrintedReportsClear();
        ktc_OmlType(p.fidnumber, more.c_str(), &err);
        ASSERT_EQ(err, nullptr) << reportText(err);
        ktc_OmlPress(press, &err);
        EXPECT_EQ(err, nullptr) << reportText(err);
        kerr_DeleteErrorReportEx(&err);
        EXPECT_EQ(ktc_PrintedReportCount(), 0) << (ktc_PrintedReportCount() ? ktc_PrintedReportText(0) : "");
        // The camera's own name overwrites camera 0 and leaves two cameras; "Another camera" is
        // appended as the third, at index 2. The next line picks the stored camera by the same
        // rule.
        ASSERT_EQ(e.m->CameraCount, strcmp(c.name, "RC30 15/4 UAG-S") == 0 ? 2 : 3);
        const Camera_Info &stored = e.m->Cameras[e.m->CameraCount == 2 ? 0 : 2];
        EXPECT_STREQ(stored.CameraName.string, c.name);
        EXPECT_EQ(stored.Fiducials.count, 2 * (marks + 2));
        // The two added marks come after the old ones, so the first 2 * marks values must still be
        // those of camera 0 in the twin, which no command has touched.
        for (int32_t k = 0; k < 2 * marks && k < stored.Fiducials.count; k++)
            EXPECT_EQ(stored.Fiducials.values[k], twin.m->Cameras[0].Fiducials.values[k]) << k;
        EXPECT_EQ(ktc_OmlFrameIsDisplayed(p.frame) != 0, !c.closes);
    }
}

/* The cameras and every image of the editor's block are as in its
 * untouched twin. */
static void expectAsTwin(Editor &e, Editor &twin)
{
    // Usable only for two Editors made with the same type, since it relies on their equal starting
    // contents. A test that changes one by hand makes the same change in the other.
    expectSensorEq(e.m, twin.m);
    for (int32_t i = 0; i < 3; i++) {
        SCOPED_TRACE(i);
        expectImageEq(imageAt(e.w, i), imageAt(twin.w, i));
    }
}

static Koml_Part *control(Editor &e, const char *name)
{
    Koml_Part *part = koml_FrameFindPart(e.m->CameraEditor.frame, name, nullptr);
    EXPECT_NE(part, nullptr) << name;
    return part;
}

/* A person types it; the runtime runs the field's command and shows what
 * it refuses. */
static void typed(Koml_Part *field, const char *text)
{
    // Earlier printed reports are dropped, so what a caller reads afterwards comes from this
    // typing. A refusal by the field's command is shown and not returned, which is why the report
    // here must be null even when the typed value is refused.
    ktc_PrintedReportsClear();
    Kerr_ErrorReport *err = nullptr;
    ktc_OmlType(field, text, &err);
    EXPECT_EQ(err, nullptr) << reportText(err);
    kerr_DeleteErrorReportEx(&err);
}

/* A Number of Fiducials below 0 or above what a camera holds, typed as a
 * person types it: the count is refused with a shown report naming the
 * field, the working camera keeps its marks and the table its rows; OK and
 * Save are refused the same way, and the cameras and the images with their
 * measured marks stay as in an untouched twin of the block. The largest
 * count is taken, keeping the marks there were. */
TEST(CameraEditor, AFiducialCountOutOfRangeIsRefusedAndKeepsTheMarks)
{
    // 10001 is the first count above the range. -0.5 cut to a whole number would be 0, an allowed
    // count, so the range has to be checked on the number as it was typed.
    for (const char *count : {"1000000", "10001", "-3", "-0.5"}) {
        for (const char *button : {"camok", "storecamera"}) {
            SCOPED_TRACE(std::string(count) + " " + button);
            Editor e, twin;
            CameraEditorParts &p = e.m->CameraEditor;
            e.ok("editcurrentcamera", {"RC30 15/4 UAG-S"});
            const int32_t marks = e.working().Fiducials.count / 2;
            ASSERT_EQ(marks, 8);
            int32_t zero = 0;
            Camera_Info *copy = nullptr;
            CameraInfoCopy(&zero, &copy, 0, 1, e.m->EditCameras, 0, nullptr);
            ASSERT_NE(copy, nullptr);

            typed(p.fidnumber, count);
            std::string shown = shownRefusal();
            EXPECT_NE(shown.find("Number of Fiducials must be from 0 to 10000"), std::string::npos) << shown;
            EXPECT_NE(shown.find(count), std::string::npos) << shown;
            expectCameraEq(e.working(), copy[0]);
            EXPECT_EQ(rowCount(p.fidcellarray), marks) << "the table keeps its rows";

            pressed(control(e, button));
            shown = shownRefusal();
            // OK and Save check the field again instead of relying on the earlier refusal, because
            // the refused text is still in it. Their own message comes with the reason that names
            // the field.
            EXPECT_NE(shown.find("The camera was not stored"), std::string::npos) << shown;
            EXPECT_NE(shown.find("Number of Fiducials"), std::string::npos) << shown;
            EXPECT_TRUE(ktc_OmlFrameIsDisplayed(p.frame)) << "the editor stays open";
            ASSERT_EQ(e.m->EditCameraCount, 2);
            expectCameraEq(e.working(), copy[0]);
            expectAsTwin(e, twin);
            CameraInfoListFree(&zero, &copy);
        }
    }

    /* the largest count is a count like any other */
    Editor e;
    CameraEditorParts &p = e.m->CameraEditor;
    e.ok("editcurrentcamera", {"RC30 15/4 UAG-S"});
    // Copies the count and the pointer, not the numbers: the values still belong to stored camera
    // 0. That is enough here, as typing a count changes the working camera and nothing is stored.
    const Camera_DoubleArray before = e.m->Cameras[0].Fiducials;
    typed(p.fidnumber, "10000");
    EXPECT_EQ(ktc_PrintedReportCount(), 0) << (ktc_PrintedReportCount() ? ktc_PrintedReportText(0) : "");
    // 10,000 marks of two values each. The 16 values compared below are the 8 marks that were
    // there before.
    ASSERT_EQ(e.working().Fiducials.count, 20000);
    for (int32_t k = 0; k < 16; k++) EXPECT_EQ(e.working().Fiducials.values[k], before.values[k]) << k;
    EXPECT_EQ(rowCount(p.fidcellarray), 10000);
}

/* OK and Save, pressed as a person presses them, refuse a camera whose
 * focal length is not above 0 (typed into its field) or whose distortion
 * table is keyed by neither radial distance nor field angle (a camera that
 * came so with its block): the refusal is shown naming the value, the
 * editor stays open with its working camera, the cameras and images stay
 * as in an untouched twin. A good focal length is then stored. */
TEST(CameraEditor, OkAndSaveRefuseACameraWithoutAPositiveFocalLengthOrAKnownDistortionKey)
{
    // `says` is the part of the refusal that gives the bad value. A null `focal` leaves the focal
    // length alone, and the bad value is then the distortion key that came with the stored camera.
    struct Case {
        const char *focal; /* typed, or null */
        int32_t fieldAngle; /* the stored camera's UseFieldAngle */
        const char *says;
    } cases[] = {
        {"0", 0, "focal length must be a number of millimetres above 0, not 0"},
        {"-152.4", 0, "not -152.4"},
        {nullptr, 7, "keyed by 0 (Radial Distance) or 1 (Field Angle), not 7"},
        {nullptr, -1, "not -1"},
    };
    for (const Case &c : cases) {
        for (const char *button : {"camok", "storecamera"}) {
            SCOPED_TRACE(std::string(c.focal ? c.focal : "") + " " + std::to_string(c.fieldAngle) + " " + button);
            Editor e, twin;
            // Set in the twin as well, so that the comparison with it still holds, and before the
            // editor opens, so that the working camera takes the key over.
            for (Editor *x : {&e, &twin}) x->m->Cameras[0].UseFieldAngle = c.fieldAngle;
            CameraEditorParts &p = e.m->CameraEditor;
            e.ok("editcurrentcamera", {"RC30 15/4 UAG-S"});
            if (c.focal) {
                typed(p.focallength, c.focal);
                // The field accepts 0 and negative numbers; that a focal length is above 0 is
                // checked when the camera is stored.
                EXPECT_EQ(ktc_PrintedReportCount(), 0) << "the field takes the number";
            }
            int32_t zero = 0;
            Camera_Info *copy = nullptr;
            // Copied after the typing, so the working camera is expected to keep the bad focal
            // length, for the person to correct.
            CameraInfoCopy(&zero, &copy, 0, 1, e.m->EditCameras, 0, nullptr);
            ASSERT_NE(copy, nullptr);

            pressed(control(e, button));
            const std::string shown = shownRefusal();
            EXPECT_NE(shown.find("The camera was not stored"), std::string::npos) << shown;
            EXPECT_NE(shown.find(c.says), std::string::npos) << shown;
            EXPECT_TRUE(ktc_OmlFrameIsDisplayed(p.frame)) << "the editor stays open";
            ASSERT_EQ(e.m->EditCameraCount, 2);
            expectCameraEq(e.working(), copy[0]);
            expectAsTwin(e, twin);
            CameraInfoListFree(&zero, &copy);
            // The cases with a bad key end here: a good focal length would not make such a camera
            // storable.
            if (!c.focal) continue;

            /* a good focal length is stored */
            typed(p.focallength, "152.4");
            pressed(control(e, button));
            EXPECT_EQ(ktc_PrintedReportCount(), 0) << (ktc_PrintedReportCount() ? ktc_PrintedReportText(0) : "");
            EXPECT_EQ(V(e.m->Cameras[0].FocalLength), 152.4);
        }
    }
}

/* A camera parameter file loaded through the editor's Load... button whose
 * camera cannot be used (a focal length not above 0, a distortion key other
 * than 0 or 1), or a chosen file that is no regular file (a named pipe with
 * nobody writing, never opened; a folder; a device): the refusal is shown
 * naming the file, and the editor and its working camera stay as they
 * were. */
TEST(CameraEditor, LoadingAFileOfAnUnusableCameraOrNoRegularFileIsRefused)
{
    const std::string folder = tempFolder() + "/load_refused_" + std::to_string(getpid());
    mkdir(folder.c_str(), 0700);
    const std::string fifo = folder + "/camera.pipe";
    // With bytes given, the file `chosen` is written first and removed after the case. Without
    // them `chosen` is the pipe, the folder or the device, used as it is.
    struct Case {
        const char *what;
        std::string bytes; /* the file's bytes; empty: `chosen` as it is */
        std::string chosen;
        const char *says;
    };
    const std::string fileOf = folder + "/camera.cam";
    const Case cases[] = {
        {"a focal length of 0", "Cam\nDesc\n0\n0\n0\n0\n0\n0\n0\n0\n0\n", fileOf, "focal length"},
        {"a negative focal length", "Cam\nDesc\n-150\n0\n0\n0\n0\n0\n0\n0\n0\n", fileOf, "focal length"},
        {"UseFieldAngle 7", "Cam\nDesc\n150\n0\n0\n0\n0\n0\n7\n0\n0\n", fileOf, "not 7"},
        {"a named pipe", "", fifo, "it is not a regular file"},
        {"a folder", "", folder, "it is not a regular file"},
        {"a device", "", "/dev/zero", "it is not a regular file"},
    };
    for (const Case &c : cases) {
        SCOPED_TRACE(c.what);
        if (!c.bytes.empty()) {
            FILE *f = fopen(c.chosen.c_str(), "wb");
            ASSERT_NE(f, nullptr);
            fputs(c.bytes.c_str(), f);
            fclose(f);
        }
        // The pipe is there in each case and its peer is given a well-formed camera text, so a
        // refusal of the pipe cannot be put down to its contents. The peer also tells whether the
        // pipe was opened.
        FifoPeer peer(fifo, true, "Cam\nDesc\n150\n0\n0\n0\n0\n0\n0\n0\n0\n");
        ASSERT_TRUE(peer.made);
        Editor e;
        CameraEditorParts &p = e.m->CameraEditor;
        // A new camera, because the Load... button that is pressed below is disabled for a stored
        // one.
        e.ok("setdefaultcamera");
        const std::string focal = ktc_OmlPartValue(p.focallength);
        int32_t zero = 0;
        Camera_Info *copy = nullptr;
        CameraInfoCopy(&zero, &copy, 0, 1, e.m->EditCameras, 0, nullptr);
        ASSERT_NE(copy, nullptr);
        ktc_AnswersClear();
        // The answer has to be waiting before the press, since the file chooser asks for it during
        // the press. No answer pending afterwards shows that the chooser was reached.
        ktc_FileAnswerPush(c.chosen.c_str());
        pressed(control(e, "retrieve"));
        EXPECT_EQ(ktc_AnswersPending(), 0) << "the chooser was asked";
        ASSERT_GE(ktc_PrintedReportCount(), 1) << "the refusal is shown";
        const std::string shown = printed();
        EXPECT_NE(shown.find("Error loading camera parameters"), std::string::npos) << shown;
        EXPECT_NE(shown.find(c.chosen), std::string::npos) << shown;
        EXPECT_NE(shown.find(c.says), std::string::npos) << shown;
        EXPECT_FALSE(peer.opened()) << "the pipe was opened";
        expectCameraEq(e.working(), copy[0]);
        EXPECT_EQ(std::string(ktc_OmlPartValue(p.focallength)), focal);
        CameraInfoListFree(&zero, &copy);
        if (!c.bytes.empty()) unlink(c.chosen.c_str());
    }
    rmdir(folder.c_str());
}

/* Save... with a camera name over the 4,095 bytes a camera parameter file
 * holds: refused when saved, with the report shown, and the file chosen
 * keeps what it held. A name at the bound is saved and loaded back. */
TEST(CameraEditor, SavingUnderANameTheFileCannotHoldIsRefusedWhenSaved)
{
    const std::string path = tempFolder() + "/save_refused_" + std::to_string(getpid()) + ".cam";
    // 4096 is one byte over the bound, and 100000 is far beyond it.
    for (size_t length : {4096, 100000}) {
        SCOPED_TRACE(length);
        FILE *f = fopen(path.c_str(), "wb");
        ASSERT_NE(f, nullptr);
        // A known content, to show that the refusal comes before the chosen file is opened for
        // writing, which would have emptied it.
        fputs("kept\n", f);
        fclose(f);
        Editor e;
        e.ok("editcurrentcamera", {"RC30 15/4 UAG-S"});
        Kerr_ErrorReport *err = nullptr;
        ktc_OmlType(e.m->CameraEditor.cameraname, std::string(length, 'n').c_str(), &err);
        ASSERT_EQ(err, nullptr) << reportText(err);
        ktc_AnswersClear();
        ktc_FileAnswerPush(path.c_str());
        pressed(control(e, "savecamera"));
        const std::string shown = printed();
        EXPECT_NE(shown.find("Error saving camera parameters"), std::string::npos) << shown;
        EXPECT_NE(shown.find("camera name is " + std::to_string(length) + " bytes long"), std::string::npos)
            << shown;
        FILE *in = fopen(path.c_str(), "rb");
        ASSERT_NE(in, nullptr);
        char held[16] = {0};
        // Reads up to 15 bytes, more than the five written, so an addition to the file is noticed
        // as well as a loss.
        size_t n = fread(held, 1, sizeof held - 1, in);
        fclose(in);
        EXPECT_EQ(std::string(held, n), "kept\n") << "the file was touched";
    }

    // The longest name the file can hold. It is saved from one Editor and loaded into another, so
    // the name read back can only have come through the file.
    const std::string name(4095, 'n');
    Editor e, other;
    e.ok("editcurrentcamera", {"RC30 15/4 UAG-S"});
    Kerr_ErrorReport *err = nullptr;
    ktc_OmlType(e.m->CameraEditor.cameraname, name.c_str(), &err);
    ASSERT_EQ(err, nullptr) << reportText(err);
    ktc_FileAnswerPush(path.c_str());
    pressed(control(e, "savecamera"));
    EXPECT_EQ(ktc_PrintedReportCount(), 0) << printed();
    // Opened on a new camera, so that the Load... button is enabled.
    other.ok("setdefaultcamera");
    ktc_FileAnswerPush(path.c_str());
    pressed(control(other, "retrieve"));
    EXPECT_EQ(ktc_PrintedReportCount(), 0) << printed();
    EXPECT_EQ(std::string(other.working().CameraName.string), name);
    EXPECT_EQ(std::string(ktc_OmlPartValue(other.m->CameraEditor.cameraname)), name);
    unlink(path.c_str());
}
