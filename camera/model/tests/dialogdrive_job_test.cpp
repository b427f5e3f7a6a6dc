/*
 * The whole job as a person does it at the terminal driver
 * (build/dialogdrive), from their own scans to a triangulated, accepted,
 * saved and reopened block. A small block (two strips of four film-camera
 * images, with fiducial marks and control and check targets) is rendered
 * and handed over as a scanner delivers it: PNG and TIFF files of 8-bit
 * grey, nothing else. The driver runs as a person works it, each next
 * command made from what the last answer showed:
 *   - the scans are imported and added to a new block; its flying height is
 *     typed into the block properties and its projection chosen through the
 *     host's projection chooser (UTM zone 32);
 *   - the camera is loaded from its parameter file in the camera editor;
 *   - on every image the fiducial views are opened, the picture of the
 *     main view is taken, the mark it shows is found in the picture and
 *     clicked at with "Place fiducial" on, mark after mark; approximate
 *     exterior orientations (a few metres and half a degree off) are typed;
 *   - the control and check points are entered with their surveyed
 *     coordinates and measured on every image that shows their target, at
 *     the target's centre as the rendering put it (what a person reads off
 *     the image, to the thousandth of a pixel the command takes);
 *   - tie points are generated, the triangulation is set to self-calibrate
 *     with the robust blunder check and run; the summary is read, and the
 *     report, where the person counts the blunders found; Accept, save,
 *     reopen.
 * The saved block is then held against the truth: its check points' RMSE
 * within 1.5 times what the block's geometry gives for the noise of its
 * measurements (the demonstration job's own figure). The session is
 * printed.
 */
#include "blockkit/core/accessors.h"
#include "blockkit/core/blockfile.h"
#include "blockkit/core/records.h"
#include "camera/model/tests/dialogdrive_terminal.h"
#include "camera/model/tests/support/camera_fixture.h"
#include "camera/model/tests/support/rendered_strip.h"
#include "camera/triangulation/tests/support/driver_input.h"
#include "demo/synthetic/scene_block.h"
#include "demo/workflow.h"
#include "host/hostcore/kimg.h"
#include "host/hostcore/kstr.h"

#include <gtest/gtest.h>
#include <png.h>
#include <tiffio.h>

#include <algorithm>
#include <cmath>
#include <csignal>
#include <cstdio>
#include <map>
#include <random>
#include <set>
#include <string>
#include <sys/stat.h>
#include <unistd.h>
#include <vector>

namespace {

using namespace dialogdrive;

const double kPi = 3.14159265358979323846;

/* The grey pixels of a rendered image, row after row. */
bool layerRead(const std::string &file, int32_t *width, int32_t *height, std::vector<uint8_t> *grey)
{
    Kerr_ErrorReport *err = nullptr;
    Kstr_StringList *names = kimg_LayerGetNames(file.c_str(), nullptr, &err);
    Kimg_Layer *layer =
        names && names->count > 0 ? kimg_LayerOpen(names->strings[0], nullptr, &err, KIMG_OPEN_READONLY, 0) : nullptr;
    Kimg_PixelRect *rect = layer ? kimg_PixelRectCreate(layer->width, layer->height, KPIX_U8, &err) : nullptr;
    if (rect) kimg_LayerRead(layer, 0, 0, layer->width, layer->height, rect, &err);
    const bool ok = rect && !err;
    if (ok) {
        *width = layer->width;
        *height = layer->height;
        grey->assign(rect->data, rect->data + (size_t)layer->width * layer->height);
    }
    kerr_DeleteErrorReportEx(&err);
    kimg_PixelRectDelete(rect, nullptr);
    kimg_LayerClose(layer, nullptr);
    kstr_StringListDelete(names);
    return ok;
}

bool pngWrite(const std::string &file, int32_t width, int32_t height, const std::vector<uint8_t> &grey)
{
    png_image image;
    memset(&image, 0, sizeof image);
    image.version = PNG_IMAGE_VERSION;
    image.width = (png_uint_32)width;
    image.height = (png_uint_32)height;
    image.format = PNG_FORMAT_GRAY;
    return png_image_write_to_file(&image, file.c_str(), 0, grey.data(), 0, nullptr) != 0;
}

bool tiffWrite(const std::string &file, int32_t width, int32_t height, const std::vector<uint8_t> &grey)
{
    TIFF *t = TIFFOpen(file.c_str(), "w");
    if (!t) return false;
    TIFFSetField(t, TIFFTAG_IMAGEWIDTH, (uint32_t)width);
    TIFFSetField(t, TIFFTAG_IMAGELENGTH, (uint32_t)height);
    TIFFSetField(t, TIFFTAG_BITSPERSAMPLE, 8);
    TIFFSetField(t, TIFFTAG_SAMPLESPERPIXEL, 1);
    TIFFSetField(t, TIFFTAG_PHOTOMETRIC, PHOTOMETRIC_MINISBLACK);
    TIFFSetField(t, TIFFTAG_PLANARCONFIG, PLANARCONFIG_CONTIG);
    TIFFSetField(t, TIFFTAG_ROWSPERSTRIP, 16);
    bool ok = true;
    for (int32_t r = 0; r < height && ok; r++)
        ok = TIFFWriteScanline(t, const_cast<uint8_t *>(grey.data() + (size_t)r * width), (uint32_t)r, 0) == 1;
    TIFFClose(t);
    return ok;
}

/* The number after `key` in a line; NAN when absent. */
double numberAfter(const std::string &line, const std::string &key)
{
    const size_t at = line.find(key);
    return at == std::string::npos ? NAN : atof(line.c_str() + at + key.size());
}

bool startsOk(const std::vector<std::string> &a) { return !a.empty() && a[0].compare(0, 2, "ok") == 0; }

struct JobTest : ::testing::Test {
    std::string folder;
    void SetUp() override
    {
        folder = camfix::tempFolder() + "/dialogdrive_job_" + std::to_string(getpid());
        mkdir(folder.c_str(), 0755);
    }
    void TearDown() override
    {
        if (!getenv("KEEP_PICTURES")) camfix::folderRemove(folder);
    }
};

} // namespace

TEST_F(JobTest, aPersonTakesTheirOwnScansThroughTheWholeJobAtTheTerminal)
{
    signal(SIGPIPE, SIG_IGN);
    /* the block, rendered and handed over as scans */
    SceneBlockOptions o;
    o.strips = 2;
    o.imagesPerStrip = 4;
    o.fiducialCount = 4;
    o.controlCount = 6;
    o.checkCount = 6;
    SceneBlock scene;
    std::string why;
    const std::string renders = folder + "/renders";
    mkdir(renders.c_str(), 0755);
    ASSERT_TRUE(sceneBlockMake(o, renders, &scene, &why)) << why;
    const size_t n = scene.images.size();
    std::vector<std::string> scans(n), images(n);
    for (size_t i = 0; i < n; i++) {
        int32_t width = 0, height = 0;
        std::vector<uint8_t> pixels;
        ASSERT_TRUE(layerRead(scene.images[i].file, &width, &height, &pixels)) << scene.images[i].file;
        scans[i] = folder + "/scan_" + std::to_string(i + 1) + (i % 2 ? ".tif" : ".png");
        images[i] = folder + "/image_" + std::to_string(i + 1) + ".img";
        ASSERT_TRUE(i % 2 ? tiffWrite(scans[i], width, height, pixels) : pngWrite(scans[i], width, height, pixels));
    }
    camfix::folderRemove(renders);
    const std::string camera = folder + "/scene.cam", blockFile = folder + "/job.blk";
    ASSERT_TRUE(renderedstrip::cameraFileWrite(scene, "Scene camera", camera));

    Terminal t;
    ASSERT_TRUE(terminalOpen(t));
    /* every step a person takes must be answered ok */
    auto step = [&](const std::string &command) {
        std::vector<std::string> a = ask(t, command);
        EXPECT_TRUE(startsOk(a)) << command << "\n" << t.transcript;
        return a;
    };

    /* the scans brought in and added to a new block */
    step("model Frame Camera");
    for (size_t i = 0; i < n; i++) {
        EXPECT_EQ(step("import " + scans[i] + " " + images[i])[0],
                  "ok imported " + scans[i] + " into " + images[i] + ": 1 layer of 600 x 600 pixels, 8-bit");
        EXPECT_EQ(step("image " + images[i])[0], "ok image " + std::to_string(i + 1) + ", 600 x 600");
    }
    /* the block's flying height and its projection, through the chooser */
    step("run BlockPropertiesDisplay");
    step("type blockframe flyheight " + fixed(o.flyingHeight));
    step("press blockframe validheight");
    EXPECT_EQ(step("projection UTM 32")[0], "ok queued projection UTM, zone 32, WGS 84");
    std::vector<std::string> a = step("press blockframe setproj");
    ASSERT_GE(a.size(), 2u) << t.transcript;
    EXPECT_EQ(a[1], "  projection chooser: UTM, zone 32, WGS 84");
    EXPECT_EQ(step("show blockframe projname")[0], "ok \"UTM\"");
    EXPECT_EQ(step("show blockframe zonename")[0], "ok \"32\"");
    step("press blockframe blockok");

    /* the camera from its parameter file */
    step("run ModelPropertiesDisplay");
    step("press warppropframe newcamera");
    step("file " + camera);
    step("press camerainfoframe retrieve");
    EXPECT_EQ(step("show camerainfoframe cameraname")[0], "ok \"Scene camera\"");
    step("press camerainfoframe camok");

    /* the fiducial views, zoomed in three times: a mark's disc some 32
     * pixels across the main view */
    step("press warppropframe viewerselect");
    step("press warppropframe retaintool");
    for (int k = 0; k < 3; k++) step("popup warppropframe viewmain Zoom In");
    std::mt19937_64 gen(17);
    std::normal_distribution<double> off(0.0, 1.0);
    const double deg = 180.0 / kPi;
    std::vector<double> fiducialRmse;
    for (size_t i = 0; i < n; i++) {
        const SceneBlockImage &im = scene.images[i];
        if (i > 0) step("press warppropframe nextimg");
        step("choose warppropframe cameraoption Scene camera");
        step("press warppropframe fidcreate");
        const size_t marks = im.fiducialPixels.size() / 2;
        for (size_t k = 0; k < marks; k++) {
            const std::string picture =
                folder + "/main_" + std::to_string(i + 1) + "_" + std::to_string(k + 1) + ".png";
            a = step("snapshot warppropframe viewmain " + picture);
            double m[4];
            ASSERT_TRUE(mappingRead(a[0], m)) << t.transcript;
            int32_t w = 0, h = 0;
            std::vector<uint8_t> rgb;
            ASSERT_TRUE(pngRead(picture, &w, &h, &rgb)) << picture;
            double u, v;
            ASSERT_TRUE(markFind(rgb, w, h, 2.5 * o.fiducialRadius / m[1], &u, &v)) << "no mark in " << picture;
            const double column = m[0] + m[1] * u, row = m[2] + m[3] * v;
            a = step("click warppropframe viewmain " + fixed(column) + " " + fixed(row));
            EXPECT_EQ(a[0].find("ok picked "), 0u) << t.transcript;
        }
        a = step("show warppropframe fiducialstatus");
        fiducialRmse.push_back(numberAfter(a[0], "RMSE "));
        /* the exterior orientation as the flight plan gives it */
        const double e[6] = {im.X + 5 * off(gen),           im.Y + 5 * off(gen),
                             im.Z + 5 * off(gen),           im.omega * deg + 0.5 * off(gen),
                             im.phi * deg + 0.5 * off(gen), im.kappa * deg + 0.5 * off(gen)};
        const char *initial[6] = {"initialx0", "initialy0", "initialz0", "initialomega", "initialphi", "initialkappa"};
        const char *status[6] = {"statusx0", "statusy0", "statusz0", "statusomega", "statusphi", "statuskappa"};
        for (int k = 0; k < 6; k++) {
            step(std::string("type warppropframe ") + initial[k] + " " + fixed(e[k], 6));
            step(std::string("choose warppropframe ") + status[k] + " Initial");
        }
    }
    step("press warppropframe okpropframe");
    for (size_t i = 0; i < n; i++) EXPECT_LT(fiducialRmse[i], 0.1) << "image " << i + 1;

    /* the control and check points: surveyed coordinates typed, each
     * target measured where the rendering put its centre, as the person
     * reads it off the image */
    for (const SceneBlockPoint &p : scene.points) {
        step("point " + std::to_string(p.id) + (p.kind == 1 ? " control " : " check ") + fixed(p.X) + " " + fixed(p.Y) +
             " " + fixed(p.Z));
        for (size_t k = 0; k < p.images.size(); k++)
            step("measure " + std::to_string(p.id) + " " + std::to_string(p.images[k] + 1) + " " +
                 fixed(p.pixels[2 * k]) + " " + fixed(p.pixels[2 * k + 1]));
    }
    a = step("points control");
    EXPECT_EQ(a[0], "ok " + std::to_string(o.controlCount) + " control points");
    step("points check");

    /* tie points */
    a = step("run ComputeAutoTie");
    int32_t ties = 0;
    for (const std::string &l : a)
        if (l.find(" tie points added to the block") != std::string::npos) ties = atoi(l.c_str());
    EXPECT_GE(ties, 30) << t.transcript;
    /* the tie-point report read, and saved through its frame's Save
     * (which gets the model record as its client data) */
    std::vector<std::string> tieReport = step("tiereport");
    EXPECT_GE(tieReport.size(), 2u) << t.transcript;
    const std::string tieFile = folder + "/tie report.txt";
    step("run savetext \"" + tieFile + "\"");
    std::string expected;
    for (size_t k = 1; k < tieReport.size(); k++) expected += tieReport[k].substr(2) + "\n";
    std::string tieSaved = readWholeFile(tieFile.c_str());
    tieSaved.erase(std::remove(tieSaved.begin(), tieSaved.end(), '\r'), tieSaved.end());
    EXPECT_EQ(tieSaved, expected);

    /* the triangulation: self-calibration, the robust blunder check */
    step("run TriPropertiesDisplay");
    for (const char *c :
         {"type triframe maxiteration 30", "type triframe maxdeltaxyz 0.0001", "choose triframe addpagroup Ebner",
          "choose triframe blunder Advanced", "choose triframe imgunits pixels", "type triframe imagestdx 0.3",
          "type triframe imagestdy 0.3", "choose triframe gcp_pttype Fixed", "choose triframe intertype Fixed",
          "choose triframe extertype Unknown"})
        step(c);
    for (const char *toggle : {"addcheck", "acc", "usecheck"}) {
        a = step(std::string("show triframe ") + toggle);
        const bool on = a[0] == "ok \"1\"";
        if (on != (std::string(toggle) != "usecheck")) step(std::string("press triframe ") + toggle);
    }
    /* OK closes the properties: the summary comes up on its own */
    step("press triframe triok");
    a = step("run RunTriangulation");
    EXPECT_EQ(a[0], "ok shortreport shown modally") << t.transcript;
    EXPECT_EQ(step("show shortreport ifconverge")[0], "ok \"  Yes\"");
    const double rmse = numberAfter(step("show shortreport totalrmse")[0], "ok \"");
    EXPECT_GT(rmse, 0.0);
    EXPECT_LT(rmse, 1.0);
    for (const char *part : {"groundxc", "groundyc", "groundzc"}) step(std::string("show shortreport ") + part);

    /* the report: the blunders the robust check found */
    a = step("report");
    ASSERT_GE(a.size(), 3u) << t.transcript;
    EXPECT_EQ(a[1], "           The Triangulation Report With Rectora");
    WorkflowLeftOut leftOut;
    int32_t rejected = 0;
    for (const std::string &l : a) {
        /* "  point  image  vx  vy  x wrong" lines, then "Point n will excluded ..." */
        int32_t point = 0, image = 0;
        double vx, vy;
        char axis[8];
        if (l.find(" wrong") != std::string::npos &&
            sscanf(l.c_str(), "%d%d%lf%lf %7s", &point, &image, &vx, &vy, axis) == 5) {
            leftOut.rejected.insert({point, image - 1});
            rejected++;
        }
        if (l.find("will excluded in the further adjustment") != std::string::npos &&
            sscanf(l.c_str(), " Point %d", &point) == 1)
            leftOut.excluded.insert(point);
    }
    printf("the report lists %d rejected observations and %zu excluded points\n", (int)rejected,
           leftOut.excluded.size());

    /* Accept, save, reopen */
    step("press shortreport accept");
    a = ask(t, "save " + blockFile);
    bool saved = false;
    for (const std::string &l : a) saved = saved || l == "ok saved " + blockFile;
    EXPECT_TRUE(saved) << t.transcript;
    /* the save closed the summary: the run's own answer follows */
    EXPECT_NE(t.transcript.find("  then ok RunTriangulation"), std::string::npos);
    a = step("open " + blockFile);
    EXPECT_EQ(a[0].find("ok " + std::to_string(n) + " images, "), 0u) << a[0];
    step("points check");
    step("messages");
    EXPECT_EQ(terminalClose(t), 0);
    printf("---- the session ----\n%s----\n", t.transcript.c_str());

    /* the saved block against the truth */
    BlockData *b = blockRead(blockFile, &why);
    ASSERT_NE(b, nullptr) << why;
    Warpinfo *w = b->Warpinfo;
    ASSERT_EQ(w->ImageCount, (int32_t)n);
    std::map<int32_t, int32_t> imageOfId;
    for (int32_t i = 0; i < w->ImageCount; i++) imageOfId[kbgm_ImageGet(w, i)->id] = i;
    std::map<int32_t, const SceneBlockPoint *> truth;
    for (const SceneBlockPoint &p : scene.points) truth[p.id] = &p;
    double squares[3] = {0, 0, 0};
    int32_t checks = 0;
    for (int32_t g = 0; g < w->GroundPointCount; g++) {
        const GroundPoint *gp = kbgm_GroundPointGet(w, g);
        if (!gp || gp->PointUsage != GCP_CHECK || !truth.count(gp->id)) continue;
        /* the accepted residual is the check point's error against its surveyed (true) position */
        const double r[3] = {gp->ResidualX, gp->ResidualY, gp->ResidualZ};
        for (int k = 0; k < 3; k++) squares[k] += r[k] * r[k];
        checks++;
    }
    ASSERT_EQ(checks, o.checkCount);
    WorkflowAccuracy accuracy;
    ASSERT_TRUE(workflowCheckAccuracy(scene, workflowPointsOf(w, imageOfId), leftOut, &accuracy));
    printf("check points %d: RMSE X %.4f Y %.4f Z %.4f m; the block's geometry gives %.4f %.4f %.4f m at the "
           "measurement noise (kept %.3f, check targets %.3f pixels)\n",
           (int)checks, std::sqrt(squares[0] / checks), std::sqrt(squares[1] / checks), std::sqrt(squares[2] / checks),
           accuracy.check[0], accuracy.check[1], accuracy.check[2], accuracy.keptNoise, accuracy.checkNoise);
    for (int k = 0; k < 3; k++) {
        EXPECT_GT(accuracy.check[k], 0.0);
        EXPECT_LT(std::sqrt(squares[k] / checks), 1.5 * accuracy.check[k]) << "axis " << k;
    }
    kpho_BlockDataFree(b, nullptr);
}
