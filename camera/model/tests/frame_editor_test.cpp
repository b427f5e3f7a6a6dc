// The frame editor driven through the real plug-in and the dialog runtime's
// test control: the first showing makes the image's record, fills the camera
// popup and titles the angle and unit parts (once), the navigation buttons
// for one and three images, values typed and applied by next, previous and
// OK read back from the block file, choices of camera, fiducial orientation
// and status made as a person makes them, the automatic move switch, the
// pixel-size interior orientation with its corner pseudo-fiducials, and the
// heap balance of whole sessions and of a re-attachment.
#include "camera/model/editors.h"
#include "camera/model/tests/support/camera_fixture.h"

#include "blockkit/core/blockfile.h"
#include "blockkit/core/building.h"
#include "blockkit/core/dispatch.h"
#include "blockkit/core/loader.h"
#include "host/hostcore/kerr_testctl.h"
#include "host/hostcore/kmsc_testctl.h"
#include "host/scriptui/keui_cellarray.h"
#include "host/scriptui/koml_dialog_testctl.h"
#include "host/scriptui/koml_testctl.h"

#include <sys/stat.h>
#include <cstdio>
#include <cstring>
#include <string>
#include <utility>
#include <vector>

#include <unistd.h>

using namespace camfix;

namespace {

// Registered as a global environment, so SetUp runs once before the first test. Both paths are in
// place before a block is made or the editor's dialog is opened.
struct Setup : ::testing::Environment {
    void SetUp() override
    {
        // The last argument 1 overwrites a value inherited from the shell, so the tests use the
        // interfaces of this build and not those of an installed copy.
        setenv("TARVEX_BLOCKMODEL_INTERFACES_PATH", (std::string(KT_BINARY_DIR) + "/BlockmodelInterfaces").c_str(), 1);
        // Two folders in one value, separated by a semicolon: the editor's own dialog folder
        // first, then the display library's.
        setenv("TARVEX_OML_PATH",
               (std::string(KT_SOURCE_DIR) + "/camera/model;" + KT_SOURCE_DIR + "/host/displaylib").c_str(), 1);
        ktc_PrintedReportsQuiet(1);
    }
};
// GoogleTest takes ownership of the environment and deletes it itself, so it must not be deleted
// here. The variable exists only to have the registration run during static initialisation, ahead
// of the test run.
const ::testing::Environment *const setup = ::testing::AddGlobalTestEnvironment(new Setup);

// The process id keeps test processes running side by side apart. Within one process the same name
// gives the same path, so two users of one name must not be alive together.
std::string scratch(const std::string &name)
{
    const char *tmp = getenv("TARVEX_TMPDIR");
    return std::string(tmp ? tmp : "/tmp") + "/frameed_" + std::to_string(getpid()) + "_" + name;
}

// Gives null for a missing block or a block without a model, so a test can check the whole chain
// with one ASSERT before it uses the editor.
FrameModelInfo *modelOf(BlockData *b) { return b && b->Model ? (FrameModelInfo *)b->Model->ModelInfo : nullptr; }

/* A block of `count` images without records in camera title `title`. */
struct Block {
    // Owned by this object, and null when the block could not be made.
    BlockData *b = nullptr;
    std::string file;

    // The defaults give a 1001 x 801 image, whose last column is 1000 and last row 800, so the
    // corner positions expected below are round numbers. The vertical unit is separate because the
    // editor's centre label depends on it.
    Block(int32_t count, const char *title = "Frame Camera", int32_t columns = 1001, int32_t rows = 801,
          const char *zUnits = "meters")
    {
        // The file name is the same for each Block, so one Block has to be destroyed before the
        // next is made. The tests keep to this by scoping.
        file = scratch("editor.blk");
        Kerr_ErrorReport *err = nullptr;
        ExternalSetupData setup = {0, 0, 0.0, FALSE};
        b = kpho_BlockInit(file.c_str(), "meters", zUnits, "degrees", nullptr, title, &setup, &err);
        EXPECT_NE(b, nullptr) << reportText(err);
        kerr_DeleteErrorReportEx(&err);
        // A constructor cannot use the ASSERT macros, which return from the function. It leaves b
        // null instead, and the test stops at its own check of m().
        if (!b) return;
        for (int32_t i = 0; i < count; i++) {
            // The folder does not exist, so the images start offline with their attach button
            // enabled. The names shot0, shot1 and so on are the root names that the attach tests
            // look for.
            std::string image = "/no/such/folder/shot" + std::to_string(i) + ".img";
            // The ids start at 70 so that they differ from the image indices; code that mixed up
            // the two would not pass by luck.
            Image_data *im = imageAdd(b->Warpinfo, image.c_str(), 70 + i, nullptr, (uint32_t)i);
            // The size is set by hand because there is no file to read it from. The pixel-size and
            // automatic-move results are computed from it.
            im->ImageColumns = columns;
            im->ImageRows = rows;
        }
        // The block and its Warpinfo each hold an image count and a current image. They are set
        // together here so that the two agree before the editor opens.
        b->ImageCount = b->Warpinfo->ImageCount;
        b->CurrentImage = b->Warpinfo->CurrentImage = 0;
    }
    ~Block()
    {
        // The block goes first, then its file. A test that never wrote the file loses nothing, as
        // the result of unlink is ignored.
        if (b) kpho_BlockDataFree(b, nullptr);
        unlink(file.c_str());
    }
    // A copy would hold the same b and free it a second time.
    Block(const Block &) = delete;
    Block &operator=(const Block &) = delete;

    FrameModelInfo *m() const { return modelOf(b); }
    // Reaches through m() without a check, so the test must have asserted that m() is not null.
    // The result refers into the model itself and shows later changes.
    FrameEditorParts &parts() const { return m()->FrameEditor; }
    // Null until the image's record has been made, which the editor does when it first shows the
    // image. Tests use this to tell visited images from unvisited ones.
    Camera_Frame *frame(int32_t i) const { return (Camera_Frame *)kbgm_ModelGet(b->Warpinfo, i); }
    // Opens the editor by the block kit's general call for a model's properties, not by calling
    // the editor directly. A report is discarded here, unlike in run, type and choose, so a
    // failure appears only through the checks that follow.
    void show()
    {
        Kerr_ErrorReport *err = nullptr;
        kblk_ModelPropertiesDisplay(b->Model, &err);
        kerr_DeleteErrorReportEx(&err);
    }
    // Sends a command line to the editor's frame as its buttons do. The returned list is the
    // caller's and is freed at once, which the heap counts below rely on. A report fails the test,
    // so commands meant to be refused go through a pressed button instead.
    void run(const char *command)
    {
        Kerr_ErrorReport *err = nullptr;
        kstr_StringListDelete(ktc_OmlInvoke(parts().frame, command, &err));
        EXPECT_EQ(err, nullptr) << command << ": " << reportText(err);
        kerr_DeleteErrorReportEx(&err);
    }
    void type(Koml_Part *part, const char *text)
    {
        Kerr_ErrorReport *err = nullptr;
        ktc_OmlType(part, text, &err);
        EXPECT_EQ(err, nullptr) << reportText(err);
        kerr_DeleteErrorReportEx(&err);
    }
    // The index counts from 0. For the status parts it is also the number stored in the record: 0
    // is Init, 1 is Fixed and 2 is Unknown.
    void choose(Koml_Part *part, int32_t index)
    {
        Kerr_ErrorReport *err = nullptr;
        ktc_OmlChoose(part, index, &err);
        EXPECT_EQ(err, nullptr) << reportText(err);
        kerr_DeleteErrorReportEx(&err);
    }
    bool enabled(Koml_Part *part) const { return ktc_OmlPartIsEnabled(part) != 0; }
};

TEST(FrameEditor, firstShowingMakesAnAllUnknownRecordAndTitlesTheFrame)
{
    Block k(1);
    ASSERT_NE(k.m(), nullptr);
    // Checked before the showing, so that the record found afterwards must come from the editor.
    ASSERT_EQ(k.frame(0), nullptr);
    k.show();
    Camera_Frame *f = k.frame(0);
    ASSERT_NE(f, nullptr) << "showing an image makes its record";
    for (int j = 0; j < 6; j++) EXPECT_EQ(f->Status[j], 2) << "parameter " << j;
    EXPECT_EQ(f->CameraIndex, 0);
    EXPECT_STREQ(f->FrameName.string, "/no/such/folder/shot0.img");
    // The title and the file name part carry the name without its folder, while the record keeps
    // the full path.
    EXPECT_STREQ(ktc_OmlFrameTitle(k.parts().frame), "Frame Editor (shot0.img)");
    EXPECT_STREQ(ktc_OmlPartValue(k.parts().sourcefilename), "shot0.img");
    EXPECT_EQ(k.m()->FrameEditorPrepared, 1);
    EXPECT_EQ(k.m()->FrameEditorShown, 1);
    EXPECT_TRUE(ktc_OmlFrameIsDisplayed(k.parts().frame));
    EXPECT_STREQ(ktc_OmlPartValue(k.parts().statusx0), "Unknown");
    /* the file is missing: offline, attach offered */
    EXPECT_EQ(kbgm_ImageGet(k.b->Warpinfo, 0)->ImageIsOnline, FALSE);
    EXPECT_EQ(kbgm_ImageGet(k.b->Warpinfo, 0)->PyramidExist, FALSE);
    EXPECT_TRUE(k.enabled(k.parts().attachb));
    /* one image: no navigation */
    EXPECT_FALSE(k.enabled(k.parts().previmg));
    EXPECT_FALSE(k.enabled(k.parts().nextimg));
    k.run("closepropframe");
    EXPECT_EQ(k.m()->FrameEditorShown, 0);
}

TEST(FrameEditor, aBlockWithoutImagesOpensButMakesNothing)
{
    Block k(0);
    ASSERT_NE(k.m(), nullptr);
    k.show();
    // With no image there is nothing to make a record for, yet the frame must open and accept its
    // close command without a report.
    EXPECT_EQ(k.m()->ImageCount, 0);
    EXPECT_EQ(k.m()->FrameEditorShown, 1);
    k.run("closepropframe");
}

TEST(FrameEditor, navigationFollowsTheCurrentImageOfThree)
{
    Block k(3);
    ASSERT_NE(k.m(), nullptr);
    k.show();
    // One command with the state expected after it: the image shown, and whether the previous and
    // next buttons are enabled.
    struct Step {
        const char *command;
        int32_t current;
        bool prev, next;
    };
    // The null command checks the state right after opening. The third next at image 2 and the
    // third previous at image 0 try to go past an end and must leave image and buttons as they
    // were.
    const Step steps[] = {
        {nullptr, 0, false, true},        {"nextpropframe", 1, true, true}, {"nextpropframe", 2, true, false},
        {"nextpropframe", 2, true, false}, {"prevpropframe", 1, true, true}, {"prevpropframe", 0, false, true},
        {"prevpropframe", 0, false, true},
    };
    for (const Step &s : steps) {
        SCOPED_TRACE(s.command ? s.command : "first");
        if (s.command) k.run(s.command);
        EXPECT_EQ(k.m()->CurrentImage, s.current);
        EXPECT_EQ(k.enabled(k.parts().previmg), s.prev);
        EXPECT_EQ(k.enabled(k.parts().nextimg), s.next);
        EXPECT_NE(k.frame(s.current), nullptr);
    }
    // Navigation moves the model's own CurrentImage. The block's stays at 0, so opening the editor
    // again starts from the block's image and not from the last one visited.
    EXPECT_EQ(k.b->Warpinfo->CurrentImage, 0) << "the block's current image stays";
    k.run("closepropframe");
}

TEST(FrameEditor, valuesAppliedByNextPreviousAndOkReadBackFromTheBlockFile)
{
    Block k(3);
    ASSERT_NE(k.m(), nullptr);
    k.show();
    // Values are typed on image 0, then image 1, then image 2, and each set is applied by a
    // different way of leaving the image.
    k.type(k.parts().initialx0, "1000.5");
    k.type(k.parts().weightz0, "7.25");
    k.choose(k.parts().statusx0, 1);
    // Next first stores the shown values in image 0's record and then shows image 1, so what is
    // typed from here on belongs to image 1.
    k.run("nextpropframe");
    k.type(k.parts().initialy0, "2000.25");
    k.choose(k.parts().statuskappa, 0);
    k.run("prevpropframe");
    EXPECT_STREQ(ktc_OmlPartValue(k.parts().statusx0), "Fixed") << "image 0 shows what was applied";
    // Two steps lead from image 0 to image 2. Passing image 1 applies its shown values again,
    // which must leave them as they were.
    k.run("nextpropframe");
    k.run("nextpropframe");
    k.type(k.parts().initialkappa, "0.125");
    // OK applies the values of the image shown, here image 2, before it closes the editor.
    k.run("okpropframe");
    EXPECT_EQ(k.m()->FrameEditorShown, 0);

    Kerr_ErrorReport *err = nullptr;
    kpho_BlockDataWrite(k.file.c_str(), k.b, &err);
    ASSERT_EQ(err, nullptr) << reportText(err);
    // The file is read into a second, fresh block, so the checks below see what was written and
    // not what is still in memory.
    BlockData *again = kpho_BlockDataCreate(&err);
    ASSERT_NE(again, nullptr);
    kpho_BlockDataRead(k.file.c_str(), again, &err);
    EXPECT_EQ(err, nullptr) << reportText(err);
    kerr_DeleteErrorReportEx(&err);
    const Camera_Frame *f[3];
    for (int32_t i = 0; i < 3; i++) {
        f[i] = (const Camera_Frame *)kbgm_ModelGet(again->Warpinfo, i);
        ASSERT_NE(f[i], nullptr) << "image " << i;
    }
    // The arrays run X, Y, Z, omega, phi, kappa: initialx0 lands in element 0, weightz0 in
    // StandardDeviation element 2 and initialkappa in element 5.
    EXPECT_DOUBLE_EQ(f[0]->InitExterior[0], 1000.5);
    EXPECT_DOUBLE_EQ(f[0]->StandardDeviation[2], 7.25);
    EXPECT_EQ(f[0]->Status[0], 1);
    // A status nobody touched keeps its initial Unknown, which shows that applying one choice does
    // not spread to its neighbours.
    EXPECT_EQ(f[0]->Status[1], 2);
    EXPECT_DOUBLE_EQ(f[1]->InitExterior[1], 2000.25);
    EXPECT_EQ(f[1]->Status[5], 0);
    EXPECT_DOUBLE_EQ(f[2]->InitExterior[5], 0.125);
    // The second block is freed by hand; the first is freed by its Block.
    kpho_BlockDataFree(again, nullptr);
}

TEST(FrameEditor, allFixedLosesItsSolutionOnlyWhenOneTurnsUnknown)
{
    Block k(2);
    ASSERT_NE(k.m(), nullptr);
    k.show();
    k.run("nextpropframe");
    k.run("prevpropframe");
    Camera_Frame *f = k.frame(0);
    ASSERT_NE(f, nullptr);
    for (int j = 0; j < 6; j++) f->Status[j] = 1;
    f->ExteriorSolution = TRUE;
    k.run("nextpropframe"); /* shows image 1 */
    k.run("prevpropframe");
    for (int j = 0; j < 6; j++) k.choose(k.m()->FrameEditor.statusx0, 1);
    const int32_t parts[6] = {1, 1, 1, 1, 1, 2};
    Koml_Part *status[6] = {k.parts().statusx0, k.parts().statusy0, k.parts().statusz0,
                            k.parts().statusomega, k.parts().statusphi, k.parts().statuskappa};
    for (int j = 0; j < 6; j++) k.choose(status[j], parts[j]);
    k.run("nextpropframe");
    EXPECT_EQ(f->ExteriorSolution, FALSE) << "all Fixed, then one Unknown";

    Camera_Frame *g = k.frame(1);
    ASSERT_NE(g, nullptr);
    g->Status[0] = 0;
    g->ExteriorSolution = TRUE;
    k.run("prevpropframe");
    k.run("nextpropframe");
    k.choose(k.parts().statusx0, 2);
    k.run("prevpropframe");
    EXPECT_EQ(g->ExteriorSolution, TRUE) << "Init to Unknown keeps the solution";
    k.run("closepropframe");
}

TEST(FrameEditor, pixelSizeBuildsCornerFiducialsAndTheImageToFilmScale)
{
    Block k(1, "Digital Camera", 1001, 801);
    ASSERT_NE(k.m(), nullptr);
    k.show();
    k.type(k.parts().cellsizex, "10");
    k.type(k.parts().cellsizey, "10");
    k.run("okpropframe");
    FrameModelInfo *m = k.m();
    Camera_Frame *f = k.frame(0);
    ASSERT_NE(f, nullptr);
    // The corner checks need at least three rows, the fewest points that fix an affine
    // transformation.
    ASSERT_GE(m->FiducialCount, 3);
    // Image column, image row, film x, film y of the corners, clockwise from the top left. With 10
    // micron pixels, 1000 steps across are 10 mm of film and 800 steps down are 8 mm. The film
    // origin is at the centre, so x runs from -5 to 5 and y from 4 down to -4.
    const double expect[4][4] = {{0, 0, -5, 4}, {1000, 0, 5, 4}, {1000, 800, 5, -4}, {0, 800, -5, -4}};
    // A camera with three marks gets the first three corners, one with four or more gets all four.
    // Rows after the fourth are not checked.
    int32_t n = m->FiducialCount >= 4 ? 4 : 3;
    for (int32_t i = 0; i < n; i++) {
        SCOPED_TRACE("row " + std::to_string(i));
        EXPECT_DOUBLE_EQ(m->FiducialRows[i].ImageX, expect[i][0]);
        EXPECT_DOUBLE_EQ(m->FiducialRows[i].ImageY, expect[i][1]);
        EXPECT_NEAR(m->FiducialRows[i].FilmX, expect[i][2], 1e-12);
        EXPECT_NEAR(m->FiducialRows[i].FilmY, expect[i][3], 1e-12);
        // In the record's matrices row 0 holds x, row 1 holds y, and each fiducial has a column.
        // The record must agree with the rows of the table, since the solution is kept with the
        // record.
        EXPECT_NEAR(KGDA_F64(f->FilmFiducials, 0, i), expect[i][2], 1e-12);
        EXPECT_NEAR(KGDA_F64(f->ImageFiducials, 1, i), expect[i][1], 1e-12);
    }
    ASSERT_EQ(f->InteriorSolution, TRUE);
    Kfga_Polynomial *toFilm = f->ImageToFilm; /* read whole: the record is packed */
    ASSERT_NE(toFilm, nullptr);
    // One column to the right adds 0.01 mm of film x, and one row down takes 0.01 mm from film y,
    // because rows count downwards while film y points up. Check: 1000 columns give 10 mm, from -5
    // to 5.
    EXPECT_NEAR(KGDA_F64(toFilm->Coefficients, 0, 0), 0.01, 1e-9);
    EXPECT_NEAR(KGDA_F64(toFilm->Coefficients, 1, 1), -0.01, 1e-9);
    EXPECT_DOUBLE_EQ(m->PixelSizeX, 10.0);
    EXPECT_DOUBLE_EQ(m->PixelSizeY, 10.0);

    /* the same size again: the rows are not rebuilt */
    k.show();
    // Compared as a number, so the test does not depend on how many decimals the field shows.
    EXPECT_NEAR(atof(ktc_OmlPartValue(k.parts().cellsizex)), 10.0, 1e-6);
    // A marker that a rebuild would overwrite with 0, the column of the top left corner. Finding
    // 123 after OK proves that the rows were left alone.
    m->FiducialRows[0].ImageX = 123.0;
    k.run("okpropframe");
    EXPECT_DOUBLE_EQ(m->FiducialRows[0].ImageX, 123.0);
}

TEST(FrameEditor, attachRefusesATakenNameAndPlusFindsOfflineImagesByRootName)
{
    Block k(3);
    ASSERT_NE(k.m(), nullptr);
    k.show();
    std::string dir = scratch("attach");
    mkdir(dir.c_str(), 0700);
    // The file for image 0 has a new root name, as a file named outright may have. The other two
    // match the root names of images 1 and 2.
    const char *names[] = {"new0.img", "shot1.img", "shot2.img"};
    for (const char *n : names) fclose(fopen((dir + "/" + n).c_str(), "w"));
    kbgm_ImageGet(k.b->Warpinfo, 2)->ImageIsOnline = TRUE; /* never changed */

    // The count taken before the command is also the index of the next dialog, so the text asked
    // for below is that of the new message.
    int32_t shown = ktc_DialogShownCount();
    // This is the name image 1 already has. Image 0 must keep its old name after the refusal.
    k.run("attach_image /no/such/folder/shot1.img");
    EXPECT_EQ(ktc_DialogShownCount(), shown + 1);
    EXPECT_STREQ(ktc_DialogShownText(shown), "Re-attached file should be unique!");
    EXPECT_STREQ(kbgm_ImageGet(k.b->Warpinfo, 0)->ImageName.string, "/no/such/folder/shot0.img");

    // The word plus with a filter also looks in the new file's folder for the other offline
    // images. Image 1 is found there by its root name; image 2 has a matching file too but is
    // online and must stay.
    std::string cmd = "attach_image " + dir + "/new0.img plus *.img";
    k.run(cmd.c_str());
    EXPECT_EQ(std::string(kbgm_ImageGet(k.b->Warpinfo, 0)->ImageName.string), dir + "/new0.img");
    EXPECT_STREQ(k.frame(0)->FrameName.string, (dir + "/new0.img").c_str());
    EXPECT_FALSE(k.enabled(k.parts().attachb));
    EXPECT_EQ(std::string(kbgm_ImageGet(k.b->Warpinfo, 1)->ImageName.string), dir + "/shot1.img") << "offline, same root";
    EXPECT_STREQ(kbgm_ImageGet(k.b->Warpinfo, 2)->ImageName.string, "/no/such/folder/shot2.img") << "online";
    k.run("closepropframe");
    // The files go first, as rmdir removes only an empty folder.
    for (const char *n : names) unlink((dir + "/" + n).c_str());
    rmdir(dir.c_str());
}

int32_t rowCountOf(Koml_Part *table)
{
    // Starts at -1 so that a query that fails cannot be taken for a table with no rows.
    int32_t rows = -1;
    Kerr_ErrorReport *err = nullptr;
    // The argument list ends with a null of pointer type. A plain 0 would be passed as an int,
    // which may be narrower than the pointer the callee reads.
    koml_GetValues(table, &err, "rowcount", &rows, (void *)0);
    kerr_DeleteErrorReportEx(&err);
    return rows;
}

// A missing matrix gives -1, which no expected count equals, so the comparison fails with a
// message where reading the field through null would crash.
int32_t columnsOf(const Kgda_BaseData *a) { return a ? a->columns : -1; }

void textShowFor(Koml_Part *part, const char *text) { koml_StringPartValueSet(part, text, nullptr); }

void cameraRename(FrameModelInfo *m, int32_t camera, const char *name)
{
    // The old string is freed and replaced by a heap copy, never by the caller's literal, because
    // the model's strings are heap blocks that get freed. The count includes the closing zero
    // byte.
    kmsc_HeapFree(m->Cameras[camera].CameraName.string);
    m->Cameras[camera].CameraName.string = kstr_Duplicate(name);
    m->Cameras[camera].CameraName.count = (int32_t)strlen(name) + 1;
}

TEST(FrameEditor, theFirstShowingOffersEveryCameraAndTitlesAnglesAndUnitsOnce)
{
    struct Case {
        int32_t rotation;
        const char *zUnits, *first, *second, *centre;
    };
    // One row for each rotation type, which decides the titles of the first two angles. Equal
    // units give one word; a vertical unit of its own makes the centre label name both, as in the
    // feet case.
    const Case cases[] = {
        {0, "meters", "Omega", "Phi", "(meters)"},
        {1, "feet", "Phi+", "Omega", "(Xo,Yo:meters, Zo:feet)"},
        {2, "meters", "Phi-", "Omega", "(meters)"},
    };
    for (const Case &c : cases) {
        SCOPED_TRACE(c.rotation);
        Block k(2, "Frame Camera", 1001, 801, c.zUnits);
        ASSERT_NE(k.m(), nullptr);
        // The cameras and the rotation type must be set before the first showing, as the popup and
        // the titles are made then and not again.
        modelFill(k.m(), 5);
        k.m()->RotationType = c.rotation;
        k.show();
        Koml_Part *popup = k.parts().cameraoption;
        ASSERT_EQ(ktc_OmlPartItemCount(popup), 2);
        EXPECT_STREQ(ktc_OmlPartItem(popup, 0), "RC30 15/4 UAG-S");
        EXPECT_STREQ(ktc_OmlPartItem(popup, 1), "Small format");
        EXPECT_STREQ(ktc_OmlPartValue(popup), "RC30 15/4 UAG-S") << "the shown image's camera";
        EXPECT_STREQ(ktc_OmlPartTitle(k.parts().initialomega), c.first);
        EXPECT_STREQ(ktc_OmlPartTitle(k.parts().initialphi), c.second);
        EXPECT_STREQ(ktc_OmlPartTitle(k.parts().angleunitlabel), "(degrees)");
        EXPECT_STREQ(ktc_OmlPartTitle(k.parts().centerunitlabel), c.centre);
        k.run("closepropframe");

        /* a later showing rebuilds neither the popup nor the titles */
        cameraRename(k.m(), 1, "Renamed");
        // The next type, going round from 2 to 0, has a different first title in all three cases:
        // Omega, Phi+, Phi-. Titles rebuilt by mistake would therefore show.
        k.m()->RotationType = (c.rotation + 1) % 3;
        k.show();
        ASSERT_EQ(ktc_OmlPartItemCount(popup), 2);
        EXPECT_STREQ(ktc_OmlPartItem(popup, 1), "Small format");
        EXPECT_STREQ(ktc_OmlPartTitle(k.parts().initialomega), c.first);
        k.run("closepropframe");
    }
}

TEST(FrameEditor, choosingAnotherCameraRestartsTheImagesInteriorOrientation)
{
    Block k(2);
    ASSERT_NE(k.m(), nullptr);
    FrameModelInfo *m = k.m();
    modelFill(m, 5); /* camera 0 has 8 fiducial marks, camera 1 has 4 */
    k.show();
    Camera_Frame *f = k.frame(0);
    ASSERT_NE(f, nullptr);
    ASSERT_EQ(m->FiducialCount, 8);
    EXPECT_EQ(columnsOf(V(f->ImageFiducials)), 8);
    // A solved state is put in place by hand: the flag, a residual text and a selected row other
    // than the first. Without it the resets checked after the choice could not be told from
    // initial values.
    f->InteriorSolution = TRUE;
    textShowFor(k.parts().fiducialstatus, "   0.25");
    keui_CASetExclusiveRow(k.parts().fiducialcel, 0, 3, nullptr);

    // The choice changes the model's current camera, the image's record, the table and the status
    // texts. They have to change together, since a table of 8 rows over matrices of 4 columns
    // would not match.
    k.choose(k.parts().cameraoption, 1);
    EXPECT_EQ(m->CurrentCamera, 1);
    EXPECT_EQ(f->CameraIndex, 1);
    EXPECT_EQ(m->FiducialCount, 4);
    EXPECT_EQ(rowCountOf(k.parts().fiducialcel), 4);
    EXPECT_EQ(columnsOf(V(f->ImageFiducials)), 4) << "the record's matrices are rebuilt for the new camera";
    EXPECT_EQ(columnsOf(V(f->FilmFiducials)), 4);
    EXPECT_EQ(f->InteriorSolution, FALSE) << "the solution is cleared";
    EXPECT_EQ(keui_CAGetExclusiveRow(k.parts().fiducialcel, 0, nullptr), 0);
    EXPECT_EQ(m->CurrentFiducialRow, 0);
    EXPECT_STREQ(ktc_OmlPartValue(k.parts().fiducialstatus), "   Unsolved");
    EXPECT_STREQ(ktc_OmlPartValue(k.parts().fiducialerror), " ");

    /* the image keeps its camera; the other image starts from it */
    k.run("nextpropframe");
    // Image 1 had no record until now, so the new one takes the camera that is current at this
    // moment.
    EXPECT_EQ(k.frame(1)->CameraIndex, 1);
    k.run("prevpropframe");
    EXPECT_EQ(m->CurrentCamera, 1);
    EXPECT_EQ(m->FiducialCount, 4);
    EXPECT_STREQ(ktc_OmlPartValue(k.parts().cameraoption), "Small format");

    /* the current camera again, or a name no camera has: nothing changes */
    m->FiducialRows[0].ImageX = 77.0;
    f->InteriorSolution = TRUE;
    k.run("changecamera 'Small format'");
    k.run("changecamera 'No such camera'");
    k.run("changecamera");
    EXPECT_EQ(m->CurrentCamera, 1);
    EXPECT_EQ(f->CameraIndex, 1);
    EXPECT_DOUBLE_EQ(m->FiducialRows[0].ImageX, 77.0);
    EXPECT_EQ(f->InteriorSolution, TRUE);

    /* by name, first match: a second camera of the first one's name is
     * never chosen */
    cameraRename(m, 1, "RC30 15/4 UAG-S");
    k.run("changecamera 'RC30 15/4 UAG-S'");
    EXPECT_EQ(m->CurrentCamera, 0);
    EXPECT_EQ(m->FiducialCount, 8);
    k.run("closepropframe");
}

/* The prediction of the automatic move for a film point under each
 * fiducial orientation. */
std::pair<double, double> predicted(const FrameModelInfo *m, double fx, double fy)
{
    // The first three coefficients give the image column, the last three the row. Elements 2 and 5
    // are the offsets, that is the position predicted for film point 0, 0.
    const double *a = m->AutoMoveCoeffs;
    return {a[0] * fx + a[1] * fy + a[2], a[3] * fx + a[4] * fy + a[5]};
}

TEST(FrameEditor, choosingAFiducialOrientationTurnsTheAutoMovePrediction)
{
    Block k(2);
    ASSERT_NE(k.m(), nullptr);
    FrameModelInfo *m = k.m();
    modelFill(m, 5);
    k.show();
    Camera_Frame *f = k.frame(0);
    ASSERT_NE(f, nullptr);
    const char *items[4] = {"Right", "Down", "Left", "Up"};
    // Three points that do not lie on one line, which is enough to tell any two affine
    // transformations apart.
    const double film[3][2] = {{10.0, 20.0}, {-40.0, 5.0}, {0.0, -70.0}};
    double coeffs[4][6];
    std::pair<double, double> at[4][3];
    // Right comes last so that it is reached by a real change from Up. The item's index is the
    // number stored as the orientation.
    for (int32_t o : {1, 2, 3, 0}) {
        SCOPED_TRACE(items[o]);
        k.choose(k.parts().fiducialtype, o);
        EXPECT_STREQ(ktc_OmlPartValue(k.parts().fiducialtype), items[o]);
        EXPECT_EQ(f->FiducialOrientation, o);
        // Copied at once, because the next choice overwrites the model's coefficients.
        memcpy(coeffs[o], m->AutoMoveCoeffs, sizeof coeffs[o]);
        for (int p = 0; p < 3; p++) at[o][p] = predicted(m, film[p][0], film[p][1]);
    }
    /* with no fiducial measured, the film box is laid over the image
     * corners: film x runs along the columns (Right), the rows (Down),
     * against the columns (Left) or against the rows (Up); the sign of
     * column by film x, column by film y, row by film x, row by film y */
    const int signs[4][4] = {{1, 0, 0, -1}, {0, 1, 1, 0}, {-1, 0, 0, 1}, {0, -1, -1, 0}};
    // Picks the four scale and rotation coefficients out of the six and skips the offsets at 2 and
    // 5, whose signs say nothing about the direction.
    const int slot[4] = {0, 1, 3, 4};
    for (int o = 0; o < 4; o++)
        for (int c = 0; c < 4; c++) {
            double v = coeffs[o][slot[c]];
            if (signs[o][c] == 0) EXPECT_NEAR(v, 0.0, 1e-9) << items[o] << " " << c;
            else EXPECT_GT(v * signs[o][c], 1e-6) << items[o] << " " << c;
        }
    /* opposite orientations put a film point at mirrored image positions
     * of the 1001 x 801 image */
    for (int p = 0; p < 3; p++) {
        // The two orientations differ by half a turn about the image centre, so the columns add up
        // to 1000 and the rows to 800. A point predicted at column 300 under Right is at 700 under
        // Left.
        EXPECT_NEAR(at[0][p].first + at[2][p].first, 1000.0, 1e-6) << p;
        EXPECT_NEAR(at[0][p].second + at[2][p].second, 800.0, 1e-6) << p;
        EXPECT_NEAR(at[1][p].first + at[3][p].first, 1000.0, 1e-6) << p;
        EXPECT_NEAR(at[1][p].second + at[3][p].second, 800.0, 1e-6) << p;
    }

    /* the choice is applied with the other values and shown as its item */
    k.choose(k.parts().fiducialtype, 2);
    k.run("nextpropframe");
    k.run("prevpropframe");
    EXPECT_EQ(f->FiducialOrientation, 2);
    EXPECT_STREQ(ktc_OmlPartValue(k.parts().fiducialtype), "Left");
    k.run("closepropframe");
}

TEST(FrameEditor, statusChoicesAreAppliedAsTheirNumbers)
{
    Block k(2);
    ASSERT_NE(k.m(), nullptr);
    k.show();
    Koml_Part *status[6] = {k.parts().statusx0,    k.parts().statusy0,  k.parts().statusz0,
                            k.parts().statusomega, k.parts().statusphi, k.parts().statuskappa};
    // The pattern mixes all three numbers and gives neighbours different values where it can, so
    // that a shifted or swapped part shows up.
    const int32_t chosen[6] = {1, 0, 2, 1, 1, 0};
    for (int j = 0; j < 6; j++) k.choose(status[j], chosen[j]);
    k.run("nextpropframe");
    Camera_Frame *f = k.frame(0);
    ASSERT_NE(f, nullptr);
    for (int j = 0; j < 6; j++) EXPECT_EQ(f->Status[j], chosen[j]) << "parameter " << j;
    k.run("prevpropframe");
    EXPECT_STREQ(ktc_OmlPartValue(k.parts().statusx0), "Fixed");
    k.run("closepropframe");
}

TEST(FrameEditor, setAutoMoveReadsItsArgumentAsABoolean)
{
    Block k(1);
    ASSERT_NE(k.m(), nullptr);
    k.show();
    // The lines run one after another on the same model, so their order matters. The word maybe
    // follows a 1 and must turn the switch off, and the line without an argument keeps the 1 set
    // by the line before it.
    const struct {
        const char *line;
        int32_t autoMove;
    } table[] = {
        {"setautomove 0", 0}, {"setautomove 1", 1},    {"setautomove off", 0}, {"setautomove yes", 1},
        {"setautomove no", 0}, {"setautomove ' TRUE '", 1}, {"setautomove 7", 1}, {"setautomove maybe", 0},
        {"setautomove on", 1}, {"setautomove", 1}, /* no argument: unchanged */
    };
    for (const auto &c : table) {
        k.run(c.line);
        EXPECT_EQ(k.m()->AutoMove, c.autoMove) << c.line;
    }
    k.run("closepropframe");
}

/* Opens the editor, types, walks through the images applying what was
 * typed, switches camera there and back, closes with OK, opens again and
 * cancels. */
void session(Block &k, int32_t pass)
{
    // The walk assumes three images and starts at image 0, where the block's current image stays
    // however far the editor goes.
    k.show();
    // Each pass types another value, so the second session really stores something and the caller
    // can tell whose value is in the record.
    k.type(k.parts().initialx0, pass ? "1500.5" : "1200.25");
    k.choose(k.parts().statusy0, 1);
    if (k.m()->CameraType == 0) {
        // Switching there and back rebuilds the image's fiducial matrices twice, which would show
        // in the heap count if the old ones were not freed.
        k.choose(k.parts().cameraoption, 1);
        k.choose(k.parts().cameraoption, 0);
        k.choose(k.parts().fiducialtype, 3);
    } else {
        // The size differs between the passes because an unchanged size leaves the corner rows
        // alone, and the second session has to go through the rebuild as well.
        k.type(k.parts().cellsizex, pass ? "9" : "10");
        k.type(k.parts().cellsizey, pass ? "9" : "10");
    }
    k.run("nextpropframe");
    k.type(k.parts().weightz0, "2.5");
    // The first next stores 2.5 for image 1 and shows image 2. The second has nowhere to go,
    // previous returns to image 1, and OK closes from there.
    k.run("nextpropframe");
    k.run("nextpropframe");
    k.run("prevpropframe");
    k.run("okpropframe");
    k.show();
    k.run("nextpropframe");
    // Typed on image 1 and then dropped by closing without OK. The caller checks that this 999 is
    // not in the record.
    k.type(k.parts().initialz0, "999");
    k.run("closepropframe");
}

TEST(FrameEditor, aWholeSessionLeavesTheHeapAsItFoundIt)
{
    for (const char *title : {"Frame Camera", "Digital Camera"}) {
        SCOPED_TRACE(title);
        {
            /* what a process makes once (the loaded plug-in, the dialog
             * root) is made before the count is taken */
            {
                Block warm(1, title);
                warm.show();
                warm.run("closepropframe");
            }
            int64_t life = ktc_HeapLiveBlocks();
            {
                Block k(3, title);
                ASSERT_NE(k.m(), nullptr);
                modelFill(k.m(), 5);
                /* the first session makes the records and keeps the page */
                session(k, 0);
                for (int32_t i = 0; i < 3; i++) EXPECT_NE(k.frame(i), nullptr) << i;
                // Taken after a full session, when the records and the dialog exist. From here a
                // session may replace blocks but must not add any.
                int64_t before = ktc_HeapLiveBlocks();
                session(k, 1);
                EXPECT_EQ(ktc_HeapLiveBlocks(), before) << "a second session";
                EXPECT_DOUBLE_EQ(k.frame(0)->InitExterior[0], 1500.5);
                EXPECT_DOUBLE_EQ(k.frame(1)->InitExterior[2], 0.0) << "cancelled";
            }
            EXPECT_EQ(ktc_HeapLiveBlocks(), life) << "the block and its model with the editor's records";
        }
    }
}

TEST(FrameEditor, reattachingWithPlusLeavesTheHeapAsItFoundIt)
{
    Block k(3);
    ASSERT_NE(k.m(), nullptr);
    k.show();
    std::string dir = scratch("reattach");
    mkdir(dir.c_str(), 0700);
    const char *names[] = {"shot0.img", "shot1.img", "shot2.img"};
    for (const char *n : names) fclose(fopen((dir + "/" + n).c_str(), "w"));
    // Visiting image 1 makes its record, so its name can be checked after the attach. It also
    // happens before the count, as a record made later would look like a leak.
    k.run("nextpropframe");
    k.run("prevpropframe");
    int64_t before = ktc_HeapLiveBlocks();
    // The first file is named outright, and the filter finds the files for images 1 and 2, which
    // are both offline.
    std::string cmd = "attach_image " + dir + "/shot0.img plus *.img";
    k.run(cmd.c_str());
    for (int32_t i = 0; i < 3; i++)
        EXPECT_EQ(std::string(kbgm_ImageGet(k.b->Warpinfo, i)->ImageName.string), dir + "/" + names[i]) << i;
    EXPECT_STREQ(k.frame(1)->FrameName.string, (dir + "/shot1.img").c_str()) << "a shown image's record follows";
    EXPECT_EQ(ktc_HeapLiveBlocks(), before) << "the names were replaced, the list and the meter freed";
    k.run("closepropframe");
    for (const char *n : names) unlink((dir + "/" + n).c_str());
    rmdir(dir.c_str());
}

TEST(FrameEditor, aCameraWithoutMarksGetsFourCornerRowsAndATinyPixelSizeNoneAtAll)
{
    Block k(1, "Digital Camera", 1001, 801);
    ASSERT_NE(k.m(), nullptr);
    FrameModelInfo *m = k.m();
    kmsc_HeapFree(m->Cameras[0].Fiducials.values);
    // The pointer is cleared together with the count, so that releasing the model later does not
    // free the marks twice.
    m->Cameras[0].Fiducials.values = nullptr;
    m->Cameras[0].Fiducials.count = 0;
    k.show();
    ASSERT_EQ(m->FiducialCount, 0);
    Camera_Frame *f = k.frame(0);
    ASSERT_NE(f, nullptr);

    /* 1e-5 micron or less in either direction: nothing is rebuilt */
    for (const char *size : {"0.00001", "-0.000005"}) {
        k.type(k.parts().cellsizex, "10");
        k.type(k.parts().cellsizey, size);
        k.run("nextpropframe"); /* one image: nothing, not even applied */
        k.run("okpropframe");
        EXPECT_EQ(m->FiducialCount, 0) << size;
        EXPECT_EQ(f->InteriorSolution, FALSE) << size;
        // OK has closed the editor, so it is opened again for the next size.
        k.show();
    }

    k.type(k.parts().cellsizex, "10");
    k.type(k.parts().cellsizey, "10");
    k.run("okpropframe");
    ASSERT_EQ(m->FiducialCount, 4) << "fewer than three rows become four";
    const double expect[4][4] = {{0, 0, -5, 4}, {1000, 0, 5, 4}, {1000, 800, 5, -4}, {0, 800, -5, -4}};
    for (int32_t i = 0; i < 4; i++) {
        EXPECT_DOUBLE_EQ(m->FiducialRows[i].ImageX, expect[i][0]) << i;
        EXPECT_DOUBLE_EQ(m->FiducialRows[i].ImageY, expect[i][1]) << i;
        EXPECT_NEAR(m->FiducialRows[i].FilmX, expect[i][2], 1e-12) << i;
        EXPECT_NEAR(m->FiducialRows[i].FilmY, expect[i][3], 1e-12) << i;
    }
    ASSERT_EQ(f->InteriorSolution, TRUE);
    Kfga_Polynomial *toFilm = f->ImageToFilm;
    ASSERT_NE(toFilm, nullptr);
    EXPECT_NEAR(KGDA_F64(toFilm->Coefficients, 0, 0), 0.01, 1e-9);
    EXPECT_NEAR(KGDA_F64(toFilm->Coefficients, 1, 1), -0.01, 1e-9);
}

TEST(FrameEditor, attachWithoutArgumentsOrWithoutAFilterSearchesNothing)
{
    std::string dir = scratch("attachargs");
    mkdir(dir.c_str(), 0700);
    const char *names[] = {"new0.img", "shot1.img"};
    for (const char *n : names) fclose(fopen((dir + "/" + n).c_str(), "w"));
    // The flag tells whether image 0 is expected to take the new file. The folder also holds
    // shot1.img, so a search made by mistake would find image 1's file and move it.
    const struct {
        const char *what;
        std::string line;
        bool current;
    } cases[] = {
        {"no argument", "attach_image", false},
        {"plus without a filter", "attach_image " + dir + "/new0.img plus", true},
        {"another word than plus", "attach_image " + dir + "/new0.img more *.img", true},
    };
    for (const auto &c : cases) {
        SCOPED_TRACE(c.what);
        // A fresh block for each case, because an attach that succeeds leaves image 0 online. It
        // is destroyed at the end of the turn, before the next one uses the same file name.
        Block k(2);
        ASSERT_NE(k.m(), nullptr);
        k.show();
        int32_t shown = ktc_DialogShownCount();
        k.run(c.line.c_str());
        EXPECT_EQ(ktc_DialogShownCount(), shown);
        EXPECT_EQ(std::string(kbgm_ImageGet(k.b->Warpinfo, 0)->ImageName.string),
                  c.current ? dir + "/new0.img" : "/no/such/folder/shot0.img");
        EXPECT_EQ(k.enabled(k.parts().attachb), !c.current);
        EXPECT_STREQ(kbgm_ImageGet(k.b->Warpinfo, 1)->ImageName.string, "/no/such/folder/shot1.img")
            << "the offline image of the same root stays";
        k.run("closepropframe");
    }
    for (const char *n : names) unlink((dir + "/" + n).c_str());
    rmdir(dir.c_str());
}

TEST(FrameEditor, applyingWithoutARecordDoesNothingAndAnIndexOutsideTheBlockIsTheFirst)
{
    Block k(2);
    ASSERT_NE(k.m(), nullptr);
    FrameModelInfo *m = k.m();
    k.show();
    ASSERT_NE(k.frame(0), nullptr);
    ASSERT_EQ(k.frame(1), nullptr);
    k.type(k.parts().initialx0, "321.5");

    /* image 1 has no record yet: nothing is made or written */
    m->CurrentImage = 1;
    // A non-null value that points to nothing shows that the function sets the report to null
    // itself. It must not be read or freed before that.
    Kerr_ErrorReport *err = (Kerr_ErrorReport *)1;
    GetPropertyPartValues(m, &err);
    EXPECT_EQ(err, nullptr);
    EXPECT_EQ(k.frame(1), nullptr);
    // The typed 321.5 must not end up in image 0 instead. It stays in the field and is used by the
    // second call.
    EXPECT_DOUBLE_EQ(k.frame(0)->InitExterior[0], 0.0);

    /* an index outside the block applies to the first image */
    m->CurrentImage = 7;
    GetPropertyPartValues(m, &err);
    EXPECT_EQ(err, nullptr);
    EXPECT_DOUBLE_EQ(k.frame(0)->InitExterior[0], 321.5);
    // Put back inside the block before the close command runs.
    m->CurrentImage = 0;
    k.run("closepropframe");
}

/* Every value of an image's record and orientation flags that the editor
 * writes, by name, and the model's pixel size: a copy taken before a
 * command is compared with the values after it, field by field. */
typedef std::vector<std::pair<std::string, double>> Snapshot;

void matrixTake(Snapshot &s, const char *name, const Kgda_BaseData *a)
{
    // A missing matrix adds no entries. If a command makes or drops one, the two snapshots differ
    // in length and the comparison fails on that.
    if (!a) return;
    for (int32_t r = 0; r < a->rows; r++)
        for (int32_t c = 0; c < a->columns; c++) {
            const std::string at = std::string(name) + "(" + std::to_string(r) + "," + std::to_string(c) + ")";
            // Byte matrices are read row by row from the raw data, and others as doubles. The cast
            // to size_t comes before the multiplication so that the offset is computed in the wide
            // type.
            const double v = a->pixelType == KPIX_U8 ? (double)a->data[(size_t)r * a->columns + c] : KGDA_F64(a, r, c);
            s.push_back({at, v});
        }
}

Snapshot recordTake(const Block &k, int32_t image)
{
    Snapshot s;
    const Camera_Frame *f = k.frame(image);
    const Image_data *im = kbgm_ImageGet(k.b->Warpinfo, image);
    // An image without a record gives an empty snapshot. Two empty ones would compare equal, so
    // the caller must check that the first is not empty.
    if (!f || !im) return s;
    for (int j = 0; j < 6; j++) {
        /* the record is packed: its fields are copied, never bound */
        s.push_back({"InitExterior[" + std::to_string(j) + "]", (double)f->InitExterior[j]});
        s.push_back({"StandardDeviation[" + std::to_string(j) + "]", (double)f->StandardDeviation[j]});
        s.push_back({"Status[" + std::to_string(j) + "]", (double)f->Status[j]});
    }
    s.push_back({"FiducialOrientation", (double)f->FiducialOrientation});
    s.push_back({"InteriorSolution", (double)f->InteriorSolution});
    s.push_back({"ExteriorSolution", (double)f->ExteriorSolution});
    s.push_back({"CameraIndex", (double)f->CameraIndex});
    s.push_back({"InteriorOrientationExist", (double)im->InteriorOrientationExist});
    s.push_back({"ExteriorOrientationExist", (double)im->ExteriorOrientationExist});
    matrixTake(s, "ImageFiducials", f->ImageFiducials);
    matrixTake(s, "FilmFiducials", f->FilmFiducials);
    matrixTake(s, "FiducialDefined", f->FiducialDefined);
    // The pixel size belongs to the model and not to the image, but it is applied by the same
    // commands and must be left alone by a refused one.
    s.push_back({"PixelSizeX", (double)k.m()->PixelSizeX});
    s.push_back({"PixelSizeY", (double)k.m()->PixelSizeY});
    return s;
}

void expectSame(const Snapshot &before, const Snapshot &after)
{
    // Returns from this helper when the lengths differ, so the loop cannot read past the shorter
    // list.
    ASSERT_EQ(before.size(), after.size());
    /* a NaN the record held is the same NaN after */
    for (size_t i = 0; i < before.size(); i++)
        if (!(std::isnan(before[i].second) && std::isnan(after[i].second))) {
            EXPECT_EQ(before[i].second, after[i].second) << before[i].first;
        }
}

/* A number part holds a text: here one that is no number. */
void textPut(Koml_Part *part, const char *text)
{
    Kerr_ErrorReport *err = nullptr;
    koml_StringPartValueSet(part, text, &err);
    EXPECT_EQ(err, nullptr) << reportText(err);
    kerr_DeleteErrorReportEx(&err);
}

// Looks a part up by its name in the frame, so it serves for number fields as well as for buttons.
Koml_Part *button(Koml_Part *frame, const char *name)
{
    Kerr_ErrorReport *err = nullptr;
    Koml_Part *part = koml_FrameFindPart(frame, name, &err);
    EXPECT_EQ(err, nullptr) << reportText(err);
    kerr_DeleteErrorReportEx(&err);
    return part;
}

/* A number field holding a text that is no number (left there by a
 * program: a person's typing of it is refused), and the button that
 * applies it, pressed as a person presses it: the failure is shown naming the field, the editor stays on
 * its image with what was typed, and nothing of the image's record
 * changes, not even the values typed into good fields or the status
 * chosen. A good value then applies. */
TEST(FrameEditor, aNumberFieldHoldingNoNumberRefusesTheCommandAndStoresNothing)
{
    struct Case {
        const char *title, *field, *button, *typed;
        int32_t start, after; /* image shown before, and after the good press */
    };
    // The field under test is paired with OK, next or previous, and -1 means that the good press
    // closes the editor. The text 12abc begins with digits, so a reader that stops at the first
    // odd character would wrongly accept it as 12.
    const Case cases[] = {
        {"Frame Camera", "initialx0", "okpropframe", "abc", 0, -1},
        {"Frame Camera", "weightz0", "nextimg", "12abc", 0, 1},
        {"Frame Camera", "initialkappa", "previmg", "abc", 1, 0},
        {"Digital Camera", "cellsizex", "okpropframe", "abc", 0, -1},
        {"Digital Camera", "cellsizey", "nextimg", "12abc", 0, 1},
    };
    for (const Case &c : cases) {
        SCOPED_TRACE(std::string(c.title) + " " + c.field + " " + c.button);
        Block k(2, c.title);
        ASSERT_NE(k.m(), nullptr);
        /* good data in both records, shown when the editor opens */
        k.show();
        // Shows image 1 as well, so that both records exist before they are filled below.
        k.run("nextpropframe");
        k.run("closepropframe");
        for (int32_t i = 0; i < 2; i++) {
            Camera_Frame *f = k.frame(i);
            ASSERT_NE(f, nullptr);
            for (int j = 0; j < 6; j++) {
                // Written while the editor is closed, so the next showing puts these values in the
                // fields. Each image and parameter has its own: image 1, parameter 2 gets 202.5.
                f->InitExterior[j] = 100.0 * (i + 1) + j + 0.5;
                f->StandardDeviation[j] = j + 1.25;
            }
        }
        // The editor opens on the block's current image, so this chooses where the case starts.
        // The previous button needs a start at image 1.
        k.b->Warpinfo->CurrentImage = c.start;
        k.show();
        if (strcmp(c.title, "Frame Camera") != 0) {
            // A good pixel size is applied first, so the snapshot holds a built interior
            // orientation that a refused command could damage. OK closes the editor, hence the
            // second showing.
            k.type(k.parts().cellsizex, "10");
            k.type(k.parts().cellsizey, "10");
            k.run("okpropframe");
            k.show();
        }
        ASSERT_EQ(k.m()->CurrentImage, c.start);
        // Taken before any field is touched, so it is what the record must still hold after the
        // refusal.
        const Snapshot before = recordTake(k, c.start);
        ASSERT_FALSE(before.empty());

        Koml_Part *field = button(k.parts().frame, c.field), *press = button(k.parts().frame, c.button);
        ASSERT_NE(field, nullptr);
        ASSERT_NE(press, nullptr);
        /* good values elsewhere: they are not stored either */
        if (strcmp(c.field, "initialy0") != 0) k.type(k.parts().initialy0, "7777.25");
        if (strcmp(c.field, "cellsizex") != 0 && strcmp(c.title, "Frame Camera") != 0)
            k.type(k.parts().cellsizex, "12");
        k.choose(k.parts().statusx0, 1);
        /* the runtime refuses such typing from a person; a text the
         * program left in the field is read the same way */
        textPut(field, c.typed);

        pressed(press);
        const std::string shown = shownRefusal();
        EXPECT_NE(shown.find(c.field), std::string::npos) << shown;
        EXPECT_TRUE(ktc_OmlFrameIsDisplayed(k.parts().frame)) << "the editor stays open";
        EXPECT_EQ(k.m()->FrameEditorShown, 1);
        EXPECT_EQ(k.m()->CurrentImage, c.start) << "the editor stays on its image";
        EXPECT_STREQ(ktc_OmlPartValue(field), c.typed) << "what was typed is still shown";
        EXPECT_STREQ(ktc_OmlPartValue(k.parts().initialy0), "7777.25");
        expectSame(before, recordTake(k, c.start));

        /* a good value: the command goes through and stores it */
        k.type(field, "3.5");
        pressed(press);
        EXPECT_EQ(ktc_PrintedReportCount(), 0) << (ktc_PrintedReportCount() ? ktc_PrintedReportText(0) : "");
        const Camera_Frame *f = k.frame(c.start);
        // The 7777.25 and the Fixed status were entered before the refusal and not typed again.
        // Storing them now shows that the editor kept them in its fields.
        EXPECT_DOUBLE_EQ((double)f->InitExterior[1], 7777.25);
        EXPECT_EQ((int32_t)f->Status[0], 1);
        const std::string name = c.field;
        // Finds where the field under test is stored; the last branch stands for cellsizey.
        const double stored = name == "initialx0"      ? (double)f->InitExterior[0]
                              : name == "weightz0"     ? (double)f->StandardDeviation[2]
                              : name == "initialkappa" ? (double)f->InitExterior[5]
                              : name == "cellsizex"    ? (double)k.m()->PixelSizeX
                                                       : (double)k.m()->PixelSizeY;
        EXPECT_DOUBLE_EQ(stored, 3.5);
        if (name == "cellsizey") {
            // The 12 typed into cellsizex before the refusal is applied together with the
            // corrected cellsizey.
            EXPECT_DOUBLE_EQ((double)k.m()->PixelSizeX, 12.0);
        }
        if (c.after < 0) {
            EXPECT_FALSE(ktc_OmlFrameIsDisplayed(k.parts().frame)) << "OK closes";
        } else {
            EXPECT_EQ(k.m()->CurrentImage, c.after);
            k.run("closepropframe");
        }
    }
}

/* A damaged record (its X approximation NaN, as a damaged block file can
 * hold it) shows "nan" in the editor. OK is refused with the field's
 * report and stores nothing, where it stored 0 in its place; a number
 * typed over it is then stored. */
TEST(FrameEditor, aDamagedValueShownInTheEditorIsRefusedNotStoredAsZero)
{
    Block k(2, "Frame Camera");
    ASSERT_NE(k.m(), nullptr);
    k.show();
    k.run("closepropframe");
    Camera_Frame *f = k.frame(0);
    ASSERT_NE(f, nullptr);
    for (int j = 0; j < 6; j++) f->InitExterior[j] = 100.0 + j + 0.5;
    // Only the first value is damaged. The others stay good, so the refusal can be due to this
    // field alone.
    f->InitExterior[0] = std::nan("");
    k.b->Warpinfo->CurrentImage = 0;
    k.show();
    Koml_Part *x0 = button(k.parts().frame, "initialx0"), *ok = button(k.parts().frame, "okpropframe");
    ASSERT_NE(x0, nullptr);
    ASSERT_NE(ok, nullptr);
    // Stops the test if the field shows anything else, as the refusal below depends on this text.
    ASSERT_STREQ(ktc_OmlPartValue(x0), "nan") << "the editor shows what the record holds";
    const Snapshot before = recordTake(k, 0);

    pressed(ok);
    const std::string shown = shownRefusal();
    // The report gives both the part's name and the text it holds, so a person can find the field.
    EXPECT_NE(shown.find("initialx0 holds no number (\"nan\")"), std::string::npos) << shown;
    EXPECT_TRUE(ktc_OmlFrameIsDisplayed(k.parts().frame)) << "the editor stays open";
    // The record still holds its NaN, which expectSame accepts as unchanged; a stored 0 would fail
    // here.
    expectSame(before, recordTake(k, 0));

    k.type(x0, "2500.5");
    pressed(ok);
    EXPECT_EQ(ktc_PrintedReportCount(), 0) << (ktc_PrintedReportCount() ? ktc_PrintedReportText(0) : "");
    EXPECT_FALSE(ktc_OmlFrameIsDisplayed(k.parts().frame)) << "OK closes";
    EXPECT_DOUBLE_EQ((double)k.frame(0)->InitExterior[0], 2500.5);
    // The undamaged neighbour, 100 + 1 + 0.5, comes through the refusal and the later OK
    // unchanged.
    EXPECT_DOUBLE_EQ((double)k.frame(0)->InitExterior[1], 101.5);
}

} // namespace
