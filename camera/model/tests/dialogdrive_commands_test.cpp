/*
 * The terminal driver's commands of the host's block tool and desk, as a
 * person types them (build/dialogdrive, host/README.md), on a rendered
 * strip of three images: ground points entered and measured, and what the
 * driver refuses; the projection chooser of the block frame and of the
 * information dialog answered, cancelled and left unanswered; the ASCII
 * import's choices; the block graphic window; the reports; a command run
 * with the client data its frame binds (the tie-point text frame's the
 * model record, the elevation-file frame's the file name, which is shown
 * only while a transform's elevation file is edited); a quoted word kept
 * whole; an answer no chooser took dropped when its action ends; labels in
 * the parts list; generated tie points the block holds already not added
 * again. Saved blocks and image files are read back in this process.
 */
#include "blockkit/core/accessors.h"
#include "blockkit/core/blockfile.h"
#include "blockkit/core/records.h"
#include "camera/model/frame_model.h"
#include "camera/model/tests/dialogdrive_terminal.h"
#include "camera/model/tests/support/camera_fixture.h"
#include "camera/model/tests/support/rendered_strip.h"
#include "camera/triangulation/tests/support/driver_input.h"
#include "demo/synthetic/scene_block.h"
#include "host/hostcore/kdlm.h"
#include "host/hostcore/kimg_testctl.h"
#include "host/hostcore/kprj.h"

#include <gtest/gtest.h>

#include <cmath>
#include <csignal>
#include <cstdio>
#include <string>
#include <sys/stat.h>
#include <unistd.h>
#include <vector>

namespace {

using namespace dialogdrive;

const double kPi = 3.14159265358979323846;

// gtest builds a new fixture for each test, so each has its own driver session and its own
// rendered strip. The folder name depends only on the process id, so tests run in one process
// reuse the same path one after the other, and TearDown has to remove it before the next SetUp
// fills it.
struct CommandsTest : ::testing::Test {
    std::string folder;
    SceneBlock scene;
    Terminal t;
    void SetUp() override
    {
        // Without this, writing to a driver that has already exited would kill the whole test
        // process with SIGPIPE; ignored, the write fails with an error and the test can report it.
        signal(SIGPIPE, SIG_IGN);
        folder = camfix::tempFolder() + "/dialogdrive_commands_" + std::to_string(getpid());
        mkdir(folder.c_str(), 0755);
        std::string why;
        ASSERT_TRUE(renderedstrip::make(folder, &scene, &why)) << why;
        ASSERT_TRUE(renderedstrip::cameraFileWrite(scene, "Scene camera", folder + "/scene.cam"));
        ASSERT_TRUE(terminalOpen(t));
    }
    void TearDown() override
    {
        // gtest runs TearDown even when a fatal assertion ended SetUp early, so there may be no
        // driver to close. A close that does not return 0 fails the test, even when all its
        // answers were right.
        if (t.pid > 0) {
            EXPECT_EQ(terminalClose(t), 0) << t.transcript;
        }
        printf("---- the session ----\n%s----\n", t.transcript.c_str());
        camfix::folderRemove(folder);
    }
    /* Each command answered as given: the first line, and when given the
     * further ones. */
    void expectAnswers(const std::vector<std::pair<std::string, std::vector<std::string>>> &cases)
    {
        for (const auto &c : cases) {
            // The whole answer is compared, so an extra or missing line fails as much as a wrong
            // one. A mismatch does not stop the loop: later commands still run in the same
            // session, on whatever state the earlier ones left.
            std::vector<std::string> a = ask(t, c.first);
            EXPECT_EQ(a, c.second) << c.first;
        }
    }
    // The images are added in scene order and get the numbers 1 to 3, which later commands use as
    // image ids; an image added after this helper becomes number 4. Only the first line of each
    // answer is compared.
    void blockOfThree()
    {
        EXPECT_EQ(askFirst(t, "model Frame Camera"), "ok new block, model Frame Camera");
        for (size_t i = 0; i < scene.images.size(); i++)
            EXPECT_EQ(askFirst(t, "image " + scene.images[i].file),
                      "ok image " + std::to_string(i + 1) + ", 600 x 600");
    }
    /* The camera, the fiducials typed where the rendering put them, the true
     * exterior orientations fixed, the flying height: what the automatic
     * tie points need. */
    void blockReadyForTiePoints()
    {
        blockOfThree();
        // The order follows what is open. The first command shows the frame editor, its newcamera
        // button opens the camera editor, and the file name is queued just before the press whose
        // file chooser takes it, since an action that asks for no file would drop it.
        std::vector<std::string> commands = {"run ModelPropertiesDisplay", "press warppropframe newcamera",
                                             "file " + folder + "/scene.cam", "press camerainfoframe retrieve",
                                             "press camerainfoframe camok"};
        // The scene keeps its angles in radians and the frame editor is given degrees: a kappa of
        // 0.1 is typed as 5.72957795.
        const double deg = 180.0 / kPi;
        for (size_t i = 0; i < scene.images.size(); i++) {
            const SceneBlockImage &im = scene.images[i];
            // The editor opens on the first image, so the button is pressed only between images:
            // twice for three images.
            if (i > 0) commands.push_back("press warppropframe nextimg");
            commands.push_back("choose warppropframe cameraoption Scene camera");
            // fiducialPixels is a flat list of column and row pairs, so k / 2 is the cell row, and
            // the cell columns 2 and 3 take the pixel's column and row. With 8 values k runs 0, 2,
            // 4, 6; at k = 4, values 4 and 5 go into cell row 2. The test on k + 1 keeps an odd
            // last value from being read as a pair.
            for (size_t k = 0; k + 1 < im.fiducialPixels.size(); k += 2) {
                commands.push_back("type warppropframe fiducialcel " + std::to_string(k / 2) + " 2 " +
                                   fixed(im.fiducialPixels[k], 4));
                commands.push_back("type warppropframe fiducialcel " + std::to_string(k / 2) + " 3 " +
                                   fixed(im.fiducialPixels[k + 1], 4));
            }
            // Pressed once per image, after its camera is chosen and its fiducial cells are typed,
            // and before the editor moves on to the next image.
            commands.push_back("press warppropframe manualsolve");
            const double e[6] = {im.X, im.Y, im.Z, im.omega * deg, im.phi * deg, im.kappa * deg};
            const char *initial[6] = {"initialx0",    "initialy0",  "initialz0",
                                      "initialomega", "initialphi", "initialkappa"};
            const char *status[6] = {"statusx0", "statusy0", "statusz0", "statusomega", "statusphi", "statuskappa"};
            for (int k = 0; k < 6; k++) {
                // e, initial and status run in the same order, so k ties a value to its entry
                // field and its status choice: k = 5 types kappa into initialkappa and sets
                // statuskappa to Fixed. The eight decimals keep the rounding of an angle below
                // 1e-8 degree.
                commands.push_back(std::string("type warppropframe ") + initial[k] + " " + fixed(e[k], 8));
                commands.push_back(std::string("choose warppropframe ") + status[k] + " Fixed");
            }
        }
        // The frame editor is confirmed before the block frame is opened, and the flying height is
        // typed before the presses that validate it and close the frame with OK.
        for (const std::string &c :
             {std::string("press warppropframe okpropframe"), std::string("run BlockPropertiesDisplay"),
              "type blockframe flyheight " + fixed(scene.options.flyingHeight),
              std::string("press blockframe validheight"), std::string("press blockframe blockok")})
            commands.push_back(c);
        for (const std::string &c : commands) {
            // The commands are all built first and sent here one by one. Only the leading "ok" is
            // tested, so further lines in an answer are allowed. A failed assertion leaves this
            // helper at the first refused command, since the ones after it build on its result,
            // but it does not leave the calling test.
            std::vector<std::string> a = ask(t, c);
            ASSERT_FALSE(a.empty());
            ASSERT_EQ(a[0].compare(0, 2, "ok"), 0) << c << "\n" << t.transcript;
        }
    }
};

// Looks a point up by its id, so the tests do not depend on the order in which the block stores
// its points. The result is null when no point has the id. The record belongs to the block and
// must not be used once the block is freed.
const GroundPoint *pointOf(Warpinfo *w, int32_t id)
{
    for (int32_t j = 0; j < w->GroundPointCount; j++) {
        const GroundPoint *gp = kbgm_GroundPointGet(w, j);
        if (gp && gp->id == id) return gp;
    }
    return nullptr;
}

} // namespace

// Accepted and refused commands share one session, so the listing and the saved file also show
// that the refused ones left nothing behind.
TEST_F(CommandsTest, groundPointsAreEnteredAndMeasuredAsTheBlockToolAddsThemAndBadOnesAreRefused)
{
    // Has to come before blockOfThree, while the session has no block yet.
    EXPECT_NE(askFirst(t, "point 7 control 1 2 3").find("error: no block"), std::string::npos);
    blockOfThree();
    const std::string usage =
        "error: a point is given as: point <id> <control|check|tie> <X> <Y> <Z> [full|horizontal|vertical]";
    // The refused lines for point 11 leave that id unused, and the second entry of point 7 leaves
    // it a control point, so the listing counts 4 points. Pixel positions run from 0 to below the
    // image size: on 600 x 600 pixels, 599.4 and 0 are taken, while 600 and -1 are refused.
    expectAnswers({
        {"point 7 control 512.25 -40.5 300.125", {"ok point 7, control full at (512.250, -40.500, 300.125)"}},
        {"point 8 check 10 20 30 horizontal", {"ok point 8, check horizontal at (10.000, 20.000, -)"}},
        {"point 9 control 1 2 305.5 vertical", {"ok point 9, control vertical at (-, -, 305.500)"}},
        {"point 10 tie", {"ok point 10, tie (its ground position is the triangulation's)"}},
        {"point 7 check 1 2 3", {"error: point 7 exists already"}},
        {"point 11 control 1 2", {usage}},
        {"point 11 control 1 2 3 oblique",
         {"error: a control or check point is full, horizontal or vertical, not oblique"}},
        {"point 11 ground 1 2 3", {"error: a point is control, check or tie, not ground"}},
        {"point eleven control 1 2 3", {usage}},
        {"point 11 control 1 2 nan", {usage}},
        {"point 11 tie 1 2 3 full", {"error: a tie point has no control type"}},
        {"measure 7 1 100.5 200.25", {"ok point 7 measured on image 1 at (100.500, 200.250)"}},
        {"measure 7 2 300 12", {"ok point 7 measured on image 2 at (300.000, 12.000)"}},
        {"measure 7 1 101 201", {"ok point 7 measured anew on image 1 at (101.000, 201.000)"}},
        {"measure 10 3 599.4 0", {"ok point 10 measured on image 3 at (599.400, 0.000)"}},
        {"measure 7 4 1 1", {"error: no image 4 in the block"}},
        {"measure 12 1 1 1", {"error: no point 12: enter it with point first"}},
        {"measure 7 1 600 5", {"error: (600.000, 5.000) is not on image 1 (600 x 600 pixels)"}},
        {"measure 7 1 5 -1", {"error: (5.000, -1.000) is not on image 1 (600 x 600 pixels)"}},
        {"measure 7 1 5", {"error: a measurement is given as: measure <point id> <image id> <column> <row>"}},
        {"points",
         {"ok 4 points",
          "  7 control full (512.250, -40.500, 300.125); image 1 (101.000, 201.000), image 2 (300.000, 12.000)",
          "  8 check horizontal (10.000, 20.000, -); not measured",
          "  9 control vertical (-, -, 305.500); not measured", "  10 tie (-, -, -); image 3 (599.400, 0.000)"}},
        {"points check", {"ok 1 check point", "  8 check horizontal (10.000, 20.000, -); not measured"}},
        {"points ground", {"error: points lists control, check or tie points, or all"}},
    });
    const std::string file = folder + "/points.blk";
    EXPECT_EQ(askFirst(t, "save " + file), "ok saved " + file);

    std::string why;
    BlockData *b = blockRead(file, &why);
    ASSERT_NE(b, nullptr) << why;
    Warpinfo *w = b->Warpinfo;
    ASSERT_EQ(w->GroundPointCount, 4);
    struct Expected {
        int32_t id, usage, type, x, y, z, measurements;
    };
    // The x, y and z columns say which coordinates count as defined. A horizontal point has X and
    // Y only, a vertical one Z only, although three numbers were typed for both, and a tie point
    // has none. Point 7 was measured three times but has 2 measurements, because the second one on
    // image 1 replaced the first.
    const Expected expected[] = {{7, GCP_CONTROL, GCP_FULL, 1, 1, 1, 2},
                                 {8, GCP_CHECK, GCP_HORIZ, 1, 1, 0, 0},
                                 {9, GCP_CONTROL, GCP_VERT, 0, 0, 1, 0},
                                 {10, GCP_TIE, GCP_NONE, 0, 0, 0, 1}};
    for (const Expected &e : expected) {
        const GroundPoint *gp = pointOf(w, e.id);
        ASSERT_NE(gp, nullptr) << e.id;
        EXPECT_EQ(gp->PointUsage, e.usage) << e.id;
        EXPECT_EQ(gp->PointType, e.type) << e.id;
        EXPECT_EQ(gp->Xdefined, e.x) << e.id;
        EXPECT_EQ(gp->Ydefined, e.y) << e.id;
        EXPECT_EQ(gp->Zdefined, e.z) << e.id;
        EXPECT_EQ(kdlm_Count(gp->ImagePoints), e.measurements) << e.id;
    }
    /* the records are packed: their fields are read by value */
    const GroundPoint *seven = pointOf(w, 7);
    const double X = seven->GroundX, Z = seven->GroundZ;
    // Exact comparison works because 512.25 and 300.125 are exact binary fractions, so reading the
    // typed text loses nothing.
    EXPECT_EQ(X, 512.25);
    EXPECT_EQ(Z, 300.125);
    // The cast is needed because the accessor is called with a non-const point; the test only
    // reads through it. Entry 0 is the measurement on image 1 and must hold the later position
    // (101, 201), not the first one (100.5, 200.25).
    const ImagePoint *first = kbgm_ImagePointGet(const_cast<GroundPoint *>(seven), 0);
    const int32_t image = first->ImageIDNumber;
    const double column = first->ImageX, row = first->ImageY;
    EXPECT_EQ(image, 1);
    EXPECT_EQ(column, 101.0);
    EXPECT_EQ(row, 201.0);
    EXPECT_TRUE(first->PointUsed && first->Xdefined && first->Ydefined);
    // Frees the block with the point and measurement records reached through it, so this comes
    // after the last read of them.
    kpho_BlockDataFree(b, nullptr);
}

// The steps build on one another: zone -33 set by the queued answer has to survive the cancel
// after it, and the projection must still be UTM after the dropped Mercator answer and the last
// cancel. A queued answer lives only until the next action ends, while an answer typed with the
// chooser open is taken at once.
TEST_F(CommandsTest, theProjectionChooserIsAnsweredQueuedOrOpenCancelledAndAnAnswerNoChooserTookIsDropped)
{
    blockOfThree();
    EXPECT_EQ(askFirst(t, "run BlockPropertiesDisplay"), "ok BlockPropertiesDisplay");
    /* opened with nothing queued: it stays open and says so; typed then */
    expectAnswers({
        {"press blockframe setproj",
         {"ok", "  the projection chooser is open: answer it with projection <name> [zone] [spheroid], or projection "
                "alone to cancel"}},
        {"projection transverse mercator GRS 1980", {"ok projection chooser: Transverse Mercator, GRS 1980"}},
        {"show blockframe projname", {"ok \"Transverse Mercator\""}},
        {"show blockframe spheroidname", {"ok \"GRS 1980\""}},
        /* queued before the press that opens it */
        {"projection UTM -33 WGS 84", {"ok queued projection UTM, zone -33, WGS 84"}},
        {"press blockframe setproj", {"ok", "  projection chooser: UTM, zone -33, WGS 84"}},
        {"show blockframe projname", {"ok \"UTM\""}},
        {"show blockframe zonename", {"ok \"-33\""}},
        /* cancelled: the block keeps its projection */
        {"projection", {"ok queued projection cancel"}},
        {"press blockframe setproj", {"ok", "  projection chooser: cancel"}},
        {"show blockframe zonename", {"ok \"-33\""}},
        /* a projection the chooser does not offer is refused before it is queued */
        {"projection UTM", {"error: a UTM projection needs its zone (1 to 60, negative south)"}},
        {"projection UTM 61", {"error: a UTM zone is 1 to 60, negative south"}},
        {"projection Mercator 3", {"error: only a UTM projection takes a zone"}},
        /* queued, and the next action opens no chooser: dropped and said */
        {"projection Mercator", {"ok queued projection Mercator, WGS 84"}},
        {"press blockframe validheight",
         {"ok", "  dropped the projection answer Mercator, WGS 84: no projection chooser asked"}},
        {"press blockframe setproj",
         {"ok", "  the projection chooser is open: answer it with projection <name> [zone] [spheroid], or projection "
                "alone to cancel"}},
        {"projection", {"ok projection chooser: cancel"}},
        {"show blockframe projname", {"ok \"UTM\""}},
    });
    std::vector<std::string> a = ask(t, "projection Polar Stereographic");
    ASSERT_FALSE(a.empty());
    // Position 0 means the answer starts with this text; what follows the usage form is left open.
    // The spheroid refusal below is compared in the same way.
    EXPECT_EQ(a[0].find("error: a projection is given as: projection <name> [zone] [spheroid]"), 0u) << a[0];
    a = ask(t, "projection UTM 32 Airy 1830");
    EXPECT_EQ(a[0].find("error: no spheroid Airy 1830: "), 0u) << a[0];

    /* the information dialog's Add/Change Projection... on an image of UTM
     * map information */
    const std::string image = folder + "/mapped.img";
    Kerr_ErrorReport *err = nullptr;
    Ktc_ImageLayer layer = {"band", 20, 10, KPIX_U8, KIMG_LAYER_CONTINUOUS, 0, 0, KTC_IMAGE_RAMP, 0.0, 1.0, 0.0, 0, 0};
    Kprj_MapInfo *map = kprj_MapInfoCreate(&err);
    kprj_MapInfoProjectionNameSet(map, "UTM", &err);
    kprj_MapInfoUnitsSet(map, "meters", &err);
    // Both corners are pixel centres, one metre per pixel. For 20 columns the last centre is
    // 500000.5 + 19 = 500019.5, and for 10 rows it is 5000000.5 - 9 = 4999991.5. Changing the
    // layer's size means changing the lower right corner with it.
    kprj_MapInfoUpperLeftCenterSet(map, 500000.5, 5000000.5, &err);
    kprj_MapInfoLowerRightCenterSet(map, 500019.5, 4999991.5, &err);
    kprj_MapInfoPixelSizeSet(map, 1.0, 1.0, &err);
    Kprj_ProParameters *utm = kprj_ProParametersCreateByName("UTM", &err);
    // The file starts in zone 32, so the zone 33 read back at the end can only come from the
    // dialog's change.
    utm->proZone = 32;
    ktc_ImageWriteWithProjection(image.c_str(), &layer, 1, map, utm, &err);
    ASSERT_EQ(err, nullptr) << camfix::reportText(err);
    kprj_ProParametersFree(&utm);
    kprj_MapInfoFree(&map);
    EXPECT_EQ(askFirst(t, "image " + image), "ok image 4, 20 x 10");
    // Both answers are queued before the single run that needs them: the projection chooser takes
    // the first and the yes/no question the second. They are of different kinds, so neither is
    // dropped as long as both are asked for within that run.
    expectAnswers({
        {"projection UTM 33", {"ok queued projection UTM, zone 33, WGS 84"}},
        {"answer yes", {"ok queued yes"}},
        {"run ivChangePrj",
         {"ok ivChangePrj", "  projection chooser: UTM, zone 33, WGS 84",
          "  yesno: Add projection information to this layer?"}},
    });
    /* the image file's projection is the one chosen */
    Kstr_StringList *names = kimg_LayerGetNames(image.c_str(), nullptr, &err);
    // Exactly one layer is expected, and the assertion also guards strings[0] below. The layer is
    // opened by the name listed here, not by the name of the image file.
    ASSERT_TRUE(names && names->count == 1) << camfix::reportText(err);
    Kimg_Layer *opened = kimg_LayerOpen(names->strings[0], nullptr, &err, KIMG_OPEN_READONLY, 0);
    ASSERT_NE(opened, nullptr) << camfix::reportText(err);
    Kprj_Projection *read = nullptr;
    kimg_LayerMapProjectionRead(opened, &read, &err);
    ASSERT_NE(read, nullptr) << camfix::reportText(err);
    // Read from the reopened file, so it proves that the change was written and not just shown in
    // the dialog.
    EXPECT_EQ(read->parameters->proZone, 33);
    kprj_ProjectionFree(&read);
    kimg_LayerClose(opened, nullptr);
    kstr_StringListDelete(names);
}

// Answers are dropped by kind when an action ends, even when the action itself was refused. Each
// dropped kind gets its own line after the action's answer, the text prompt's before the
// question's.
TEST_F(CommandsTest, answersNoChooserTookAreDroppedWhenTheActionEnds)
{
    blockOfThree();
    EXPECT_EQ(askFirst(t, "run ModelPropertiesDisplay"), "ok ModelPropertiesDisplay");
    const std::string camera = folder + "/scene.cam";
    /* the camera file queued for a press that is refused (the camera
     * editor is not open yet): dropped, so that the camera editor's
     * Save... below does not write over the camera file */
    std::string before = readWholeFile(camera.c_str());
    expectAnswers({
        {"file " + camera, {"ok queued " + camera}},
        {"press camerainfoframe retrieve",
         {"error: Frame camerainfoframe is not shown",
          "  dropped the file answer " + camera + ": no file chooser asked"}},
        {"text renamed", {"ok queued renamed"}},
        {"answer yes", {"ok queued yes"}},
        {"press warppropframe nextimg",
         {"ok", "  dropped the text answer renamed: no text prompt asked",
          "  dropped the answer answer yes: no question asked"}},
        {"press warppropframe newcamera", {"ok"}},
    });
    // The camera editor is open by now, so the press gets as far as its file chooser and finds the
    // queue empty. Had the earlier file answer stayed queued, the save would have taken it and
    // written to scene.cam; the comparison of the file's content below would show that.
    std::vector<std::string> a = ask(t, "press camerainfoframe savecamera");
    ASSERT_FALSE(a.empty());
    EXPECT_EQ(a[0], "error: No answer was given to the file chooser \"Camera parameter file\"") << t.transcript;
    EXPECT_EQ(readWholeFile(camera.c_str()), before);
    /* an answer taken is not dropped; reading commands leave the queue */
    expectAnswers({
        {"file " + camera, {"ok queued " + camera}},
        {"frames",
         {"ok 2 shown", "  warppropframe \"Frame Editor (scene_1_2.img)\"",
          "  camerainfoframe \"Camera Information\""}},
        {"press camerainfoframe retrieve", {"ok", "  file: Camera parameter file"}},
        {"show camerainfoframe cameraname", {"ok \"Scene camera\""}},
    });
}

TEST_F(CommandsTest, partsAreListedWithTheirLabels)
{
    blockOfThree();
    EXPECT_EQ(askFirst(t, "run BlockPropertiesDisplay"), "ok BlockPropertiesDisplay");
    std::vector<std::string> a = ask(t, "parts blockframe");
    ASSERT_FALSE(a.empty());
    EXPECT_EQ(a[0], "ok blockframe");
    // Three parts are looked up among all those listed, so other parts and their order do not
    // matter. Each line must match whole, with its two leading blanks: kind, label, value and
    // state. The height still has the value "0", since nothing has been typed.
    for (const char *line :
         {"  flyheight number \"Average Flying Height\" = \"0\" enabled",
          "  setproj button \"Set Projection...\" = \"\" enabled", "  blockok button \"OK\" = \"\" enabled"})
        EXPECT_NE(std::find(a.begin(), a.end(), line), a.end()) << line << "\n" << t.transcript;
}

TEST_F(CommandsTest, theImportsChoicesAreSetBeforeItReadsAFile)
{
    // The block starts without images here, because the import itself is to supply them.
    EXPECT_EQ(askFirst(t, "model Frame Camera"), "ok new block, model Frame Camera");
    /* the block's images and their exterior orientations from a file of two
     * head lines, fields separated by ";" and an unused field before the
     * angles */
    const std::string file = folder + "/exterior.txt";
    FILE *f = fopen(file.c_str(), "w");
    ASSERT_NE(f, nullptr);
    fprintf(f, "exterior orientation\nid;name;X;Y;Z;note;omega;phi;kappa\n");
    for (int i = 0; i < 3; i++)
        fprintf(f, "%d;%s;%d.5;%d.25;400;flown;0.%d;-0.%d;%d.5\n", i + 1, scene.images[(size_t)i].file.c_str(), 100 * i,
                50 + i, i, i, i);
    // Closing writes out the buffered text, which must be on disk before the driver, another
    // process, reads the file.
    fclose(f);
    // The refused choices come after the accepted ones, and the import that follows still reads
    // the file by the accepted ones. The file name is queued last, right before the press on
    // importok, as any other action in between would drop it.
    expectAnswers({
        {"importchoices", {"ok import: skip 0 lines, separator blanks, fields in order"}},
        {"importchoices skip 2 separator ; fields 0 1 2 3 4 6 7 8",
         {"ok import: skip 2 lines, separator ';', fields 0 1 2 3 4 6 7 8"}},
        {"importchoices skip -1", {"error: skip takes a count of lines"}},
        {"importchoices separator ;;", {"error: a separator is one character, or blanks"}},
        {"importchoices fields 0 x", {"error: a field is a number from 0, or -"}},
        {"importchoices lines 3",
         {"error: the import's choices are skip <n>, separator <character>|blanks, fields <i>...|in order"}},
        {"run BlockPropertiesDisplay", {"ok BlockPropertiesDisplay"}},
        {"press blockframe importexterior", {"ok"}},
        {"file " + file, {"ok queued " + file}},
    });
    std::vector<std::string> a = ask(t, "press importframe importok");
    ASSERT_FALSE(a.empty());
    EXPECT_EQ(a[0], "ok") << t.transcript;
    /* the block frame's OK takes the rows read into the images' exterior
     * orientations */
    EXPECT_EQ(askFirst(t, "press blockframe blockok"), "ok") << t.transcript;
    const std::string block = folder + "/imported.blk";
    EXPECT_EQ(askFirst(t, "save " + block), "ok saved " + block);
    // Reopening the saved block makes the values shown below come from the file and not from what
    // the dialogs still held.
    EXPECT_EQ(askFirst(t, "open " + block), "ok 3 images, 0 points, model Frame Camera");
    EXPECT_EQ(askFirst(t, "run ModelPropertiesDisplay"), "ok ModelPropertiesDisplay");
    // Moves from the first image to the second, so the values expected are those of the row for i
    // = 1: X 100.5, Y 51.25 and kappa 1.5.
    expectAnswers({{"press warppropframe nextimg", {"ok"}}});
    EXPECT_EQ(askFirst(t, "show warppropframe initialx0"), "ok \"100.5\"") << t.transcript;
    EXPECT_EQ(askFirst(t, "show warppropframe initialy0"), "ok \"51.25\"") << t.transcript;
    EXPECT_EQ(askFirst(t, "show warppropframe initialkappa"), "ok \"1.5\"") << t.transcript;
}

TEST_F(CommandsTest, theGraphicWindowOpensOnTheBlockAndTheReportsAreRead)
{
    // Asked before any block exists; from blockOfThree on the same command succeeds.
    EXPECT_NE(askFirst(t, "graphic").find("error: no block"), std::string::npos);
    blockOfThree();
    expectAnswers({
        {"report", {"error: the block has no triangulation report yet: run RunTriangulation"}},
        {"point 7 control 100 200 300", {"ok point 7, control full at (100.000, 200.000, 300.000)"}},
        {"graphic", {"ok bgsframe shown"}},
        {"frames", {"ok 1 shown", "  bgsframe \"Block Graphic Status\""}},
        /* opened again on the block: one window */
        {"graphic", {"ok bgsframe shown"}},
        {"frames", {"ok 1 shown", "  bgsframe \"Block Graphic Status\""}},
    });
    std::vector<std::string> a = ask(t, "snapshot bgsframe canvas " + folder + "/graphic.png");
    ASSERT_FALSE(a.empty());
    // Only the start is compared, so the details that the driver adds after the file name are left
    // open. The window must be shown for the snapshot, so this comes before the new block that
    // closes it.
    EXPECT_EQ(a[0].find("ok " + folder + "/graphic.png: "), 0u) << a[0];
    /* a new block closes the window on the old one */
    expectAnswers({{"model Frame Camera", {"ok new block, model Frame Camera"}}, {"frames", {"ok 0 shown"}}});
}

TEST_F(CommandsTest, theElevationFramesCommandsAreRefusedWhileNoTransformIsEditedAndTheBlockIsLeftWhole)
{
    blockOfThree();
    /* they edit the file name of a transform's elevation edit, whose frame
     * is shown only during the edit */
    expectAnswers({
        {"run setnewdemname " + folder + "/terrain.img",
         {"error: setnewdemname is a command of demeditframe, which is not shown"}},
        {"run getolddemname", {"error: getolddemname is a command of demeditframe, which is not shown"}},
    });
    // Saving, reopening and then reading the first image's name shows that the two refused
    // commands changed nothing in the block, neither its counts nor its records.
    const std::string file = folder + "/whole.blk";
    EXPECT_EQ(askFirst(t, "save " + file), "ok saved " + file);
    EXPECT_EQ(askFirst(t, "open " + file), "ok 3 images, 0 points, model Frame Camera") << t.transcript;
    EXPECT_EQ(askFirst(t, "run ModelPropertiesDisplay"), "ok ModelPropertiesDisplay");
    EXPECT_EQ(askFirst(t, "show warppropframe sourcefilename"), "ok \"scene_1_1.img\"") << t.transcript;
}

TEST_F(CommandsTest, runGivesEachCommandTheClientDataOfItsFrameAndKeepsAQuotedWordWhole)
{
    blockReadyForTiePoints();
    /* the tie points, twice: the second run's points the block holds already */
    std::vector<std::string> a = ask(t, "run ComputeAutoTie");
    // The second line is read below, so an answer without it has to end the test here.
    ASSERT_GE(a.size(), 2u) << t.transcript;
    EXPECT_EQ(a[0], "ok ComputeAutoTie");
    // Skips the two leading blanks; atoi then stops at the blank after the number, so "  57 tie
    // points added to the block" gives 57. The line is rebuilt from that number and compared
    // whole, which catches any other wording.
    const int32_t added = atoi(a[1].c_str() + 2);
    EXPECT_EQ(a[1], "  " + std::to_string(added) + " tie points added to the block");
    // The exact number depends on the matching, so the test sets only a lower bound. It also rules
    // out a first run that adds nothing, with which the second run's answer would prove little.
    EXPECT_GT(added, 10);
    expectAnswers({
        {"run ComputeAutoTie",
         {"ok ComputeAutoTie", "  0 tie points added to the block",
          "  " + std::to_string(added) + " generated tie points the block holds already"}},
    });
    EXPECT_EQ(askFirst(t, "points tie"), "ok " + std::to_string(added) + " tie points");

    /* the tie-point text frame's Save gets the model record: it writes the
     * frame's text */
    std::vector<std::string> report = ask(t, "tiereport");
    ASSERT_FALSE(report.empty());
    // The blank in the file name is deliberate: the command gets the right path only if the quoted
    // word stays in one piece.
    const std::string saved = folder + "/tie report.txt";
    expectAnswers({{"run savetext \"" + saved + "\"", {"ok savetext"}}});
    FILE *f = fopen(saved.c_str(), "r");
    ASSERT_NE(f, nullptr) << saved;
    std::vector<std::string> lines;
    char line[1024];
    while (fgets(line, sizeof line, f)) {
        // fgets keeps the newline, while the driver prints each report line without it and with
        // two blanks in front. Dropping the one and adding the other makes both lists comparable.
        std::string l(line);
        if (!l.empty() && l.back() == '\n') l.pop_back();
        lines.push_back("  " + l);
    }
    fclose(f);
    // The first element of the answer is the driver's status line and not report text, so the
    // comparison starts one further on. The check above for an empty answer keeps begin() + 1
    // valid.
    EXPECT_EQ(std::vector<std::string>(report.begin() + 1, report.end()), lines);

    expectAnswers({
        {"run gettriparameters", {"ok gettriparameters"}},
        {"run savetext 'unclosed", {"error: the command line has an unclosed single quote"}},
    });
    const std::string file = folder + "/ties.blk";
    EXPECT_EQ(askFirst(t, "save " + file), "ok saved " + file);
    // No ground points were entered by hand in this session, so the reopened block's point count
    // equals the number of tie points added.
    EXPECT_EQ(askFirst(t, "open " + file).find("ok 3 images, " + std::to_string(added) + " points"), 0u)
        << t.transcript;

    /* the information dialog's history comment, a quoted word whole */
    const std::string image = folder + "/noted.img";
    Kerr_ErrorReport *err = nullptr;
    Ktc_ImageLayer layer = {"band", 20, 10, KPIX_U8, KIMG_LAYER_CONTINUOUS, 0, 0, KTC_IMAGE_RAMP, 0.0, 1.0, 0.0, 0, 0};
    ktc_ImageWrite(image.c_str(), &layer, 1, nullptr, &err);
    ASSERT_EQ(err, nullptr) << camfix::reportText(err);
    EXPECT_EQ(askFirst(t, "image " + image), "ok image 4, 20 x 10");
    // The comment holds blanks and a semicolon, so it reaches the history unchanged only if the
    // quotes keep it one argument and the semicolon does not end the command.
    EXPECT_EQ(askFirst(t, "run ivHistoryCommentAdd \"first note; no command\""), "ok ivHistoryCommentAdd");
    a = ask(t, "show infopanel_frame history_list");
    ASSERT_GE(a.size(), 2u) << t.transcript;
    EXPECT_NE(a.back().find(": first note; no command"), std::string::npos) << a.back();
    // 24 is the length of ": first note; no command", so this compares the very end of the last
    // history line and shows that nothing follows the comment. Changing the text means changing
    // the number.
    EXPECT_EQ(a.back().substr(a.back().size() - 24), ": first note; no command") << a.back();
}
