/*
 * A person's pointer and eyes at the terminal driver (build/dialogdrive),
 * on a block rendered from a known scene. The driver runs as a person
 * works it, one command after the other, each next command made from what
 * the last answer showed: the frame editor's fiducial views are opened,
 * the picture of the main view is taken, the bright fiducial mark nearest
 * its centre (where the views predict the current fiducial) is found in
 * the picture and clicked at, through the picture's own mapping of its
 * pixels to the image, with "Place fiducial" on; the interior orientation
 * that ends the placing is held against the rendering's film-to-pixel
 * affine. A placed marker is then picked up, carried and put down by
 * pointing, the popup menu zooms, and points the views do not show are
 * refused. The scan of an image is imported, and the pixel data follow
 * where the person points in the information dialog's table.
 */
#include "blockkit/core/accessors.h"
#include "blockkit/core/blockfile.h"
#include "blockkit/core/records.h"
#include "camera/model/frame_model.h"
#include "camera/model/tests/support/camera_fixture.h"
#include "camera/model/tests/dialogdrive_terminal.h"
#include "camera/model/tests/support/rendered_strip.h"
#include "camera/triangulation/tests/support/driver_input.h"
#include "demo/synthetic/scene_block.h"
#include "host/hostcore/kfga_poly.h"
#include "host/hostcore/kimg.h"

#include <gtest/gtest.h>

#include <algorithm>
#include <csignal>
#include <cmath>
#include <cstdio>
#include <cstring>
#include <string>
#include <sys/stat.h>
#include <sys/wait.h>
#include <unistd.h>
#include <vector>

namespace {

using namespace dialogdrive;

struct PointerTest : ::testing::Test {
    std::string folder;
    SceneBlock scene;
    void SetUp() override
    {
        folder = camfix::tempFolder() + "/dialogdrive_pointer_" + std::to_string(getpid());
        mkdir(folder.c_str(), 0755);
        std::string why;
        ASSERT_TRUE(renderedstrip::make(folder, &scene, &why)) << why;
        ASSERT_TRUE(renderedstrip::cameraFileWrite(scene, "Scene camera", folder + "/scene.cam"));
    }
    void TearDown() override
    {
        if (!getenv("KEEP_PICTURES")) camfix::folderRemove(folder);
    }
};

} // namespace

TEST_F(PointerTest, fiducialsPlacedByPointingWhereThePictureShowsTheMarksGiveTheRenderedInteriorOrientation)
{
    signal(SIGPIPE, SIG_IGN);
    Terminal t;
    ASSERT_TRUE(terminalOpen(t));
    const SceneBlockImage &im = scene.images[0];
    const std::string blockFile = folder + "/pointed.blk";
    for (const std::string &c :
         {std::string("model Frame Camera"), "image " + im.file, std::string("run ModelPropertiesDisplay"),
          std::string("press warppropframe newcamera"), "file " + folder + "/scene.cam",
          std::string("press camerainfoframe retrieve"), std::string("press camerainfoframe camok"),
          std::string("choose warppropframe cameraoption Scene camera"),
          std::string("press warppropframe viewerselect"), std::string("press warppropframe retaintool"),
          std::string("press warppropframe fidcreate")}) {
        std::vector<std::string> a = ask(t, c);
        ASSERT_FALSE(a.empty()) << t.transcript;
        ASSERT_EQ(a[0].compare(0, 2, "ok"), 0) << t.transcript;
    }
    /* zoomed in twice, the main view shows a mark's disc some 16 pixels across */
    EXPECT_EQ(ask(t, "popup warppropframe viewmain Zoom In")[0], "ok Zoom In");
    EXPECT_EQ(ask(t, "popup warppropframe viewmain zoomin")[0], "ok zoomin");
    /* each mark where the picture shows it, the views moving on to the next */
    const size_t marks = im.fiducialPixels.size() / 2;
    std::vector<double> placed;
    for (size_t k = 0; k < marks; k++) {
        const std::string picture = folder + "/main_" + std::to_string(k) + ".png";
        std::vector<std::string> a = ask(t, "snapshot warppropframe viewmain " + picture);
        ASSERT_FALSE(a.empty());
        double m[4];
        ASSERT_TRUE(mappingRead(a[0], m)) << t.transcript;
        int32_t width = 0, height = 0;
        std::vector<uint8_t> rgb;
        ASSERT_TRUE(pngRead(picture, &width, &height, &rgb)) << picture;
        EXPECT_EQ(width, 499);
        EXPECT_EQ(height, 400);
        double u, v;
        const double ring = 2.5 * scene.options.fiducialRadius / m[1];
        ASSERT_TRUE(markFind(rgb, width, height, ring, &u, &v)) << "no mark in " << picture;
        const double column = m[0] + m[1] * u, row = m[2] + m[3] * v;
        /* the mark found is the one the views predicted: the current row's */
        EXPECT_LT(std::hypot(column - im.fiducialPixels[2 * k], row - im.fiducialPixels[2 * k + 1]), 0.3)
            << "mark " << k + 1 << " found at (" << column << ", " << row << ")";
        a = ask(t, "click warppropframe viewmain " + fixed(column) + " " + fixed(row));
        ASSERT_FALSE(a.empty());
        EXPECT_EQ(a[0], "ok picked " + pointText(std::stod(fixed(column)), std::stod(fixed(row)))) << t.transcript;
        placed.push_back(column);
        placed.push_back(row);
    }
    std::vector<std::string> status = ask(t, "show warppropframe fiducialstatus");
    ASSERT_FALSE(status.empty());
    EXPECT_NE(status[0].find("RMSE "), std::string::npos) << t.transcript;
    ask(t, "snapshot warppropframe viewmain " + folder + "/placed.png");
    ask(t, "snapshot warppropframe viewover " + folder + "/overview.png");

    /* the first marker picked up, carried three pixels right, put down: its
     * row follows; then carried back */
    EXPECT_EQ(ask(t, "press warppropframe fidselect")[0], "ok");
    const double x0 = placed[0], y0 = placed[1];
    std::vector<std::string> a = ask(t, "click warppropframe viewmain " + fixed(x0 + 1) + " " + fixed(y0));
    EXPECT_EQ(a[0], "ok marker #1 picked up") << t.transcript;
    a = ask(t, "move warppropframe viewmain " + fixed(x0 + 3) + " " + fixed(y0));
    EXPECT_EQ(a[0], "ok marker #1 carried to " + pointText(std::stod(fixed(x0 + 3)), std::stod(fixed(y0))))
        << t.transcript;
    a = ask(t, "click warppropframe viewmain " + fixed(x0 + 3) + " " + fixed(y0));
    EXPECT_EQ(a[0], "ok marker #1 put down at " + pointText(std::stod(fixed(x0 + 3)), std::stod(fixed(y0))))
        << t.transcript;
    a = ask(t, "show warppropframe fiducialcel");
    ASSERT_GE(a.size(), 2u);
    EXPECT_EQ(a[1].find("  > | "), 0u) << a[1];
    EXPECT_NE(a[1].find(fixed(x0 + 3)), std::string::npos) << t.transcript;
    ask(t, "click warppropframe viewmain " + fixed(x0 + 3) + " " + fixed(y0));
    a = ask(t, "click warppropframe viewmain " + fixed(x0) + " " + fixed(y0));
    EXPECT_EQ(a[0], "ok marker #1 put down at " + pointText(std::stod(fixed(x0)), std::stod(fixed(y0))))
        << t.transcript;

    /* away from any marker a click in select mode finds nothing; a point the
     * main view does not show is refused with what it shows */
    EXPECT_EQ(ask(t, "click warppropframe viewmain " + fixed(x0 + 20) + " " + fixed(y0 + 20))[0],
              "ok nothing there takes the pointer");
    a = ask(t, "click warppropframe viewmain 5000 300");
    EXPECT_EQ(a[0].find("error: "), 0u);
    EXPECT_NE(a[0].find("is not in view"), std::string::npos) << a[0];
    /* fitted to the frame again, the main view shows the whole image: 600
     * rows over its 400 */
    EXPECT_EQ(ask(t, "popup warppropframe viewmain Fit to Frame")[0], "ok Fit to Frame");
    a = ask(t, "snapshot warppropframe viewmain " + folder + "/fitted.png");
    double m[4];
    ASSERT_TRUE(mappingRead(a[0], m)) << a[0];
    EXPECT_NEAR(m[1], 600.0 / 400.0, 1e-9);
    EXPECT_NE(ask(t, "popup warppropframe viewmain No Such Item")[0].find("error: "), std::string::npos);
    EXPECT_EQ(ask(t, "press warppropframe okpropframe")[0], "ok");
    /* the views are closed with the editor: nothing to point at */
    EXPECT_EQ(ask(t, "click warppropframe viewmain 10 10")[0].find("error: "), 0u);
    EXPECT_EQ(ask(t, "save " + blockFile)[0], "ok saved " + blockFile);
    EXPECT_EQ(terminalClose(t), 0);
    printf("---- the session ----\n%s----\n", t.transcript.c_str());

    Kerr_ErrorReport *err = nullptr;
    BlockData *b = kpho_BlockDataCreate(&err);
    kpho_BlockDataRead(blockFile.c_str(), b, &err);
    ASSERT_EQ(err, nullptr) << camfix::reportText(err);
    const Camera_Frame *f = (const Camera_Frame *)kbgm_ModelGet(b->Warpinfo, 0);
    ASSERT_NE(f, nullptr);
    EXPECT_EQ(f->InteriorSolution, 1);
    double affine[6];
    ASSERT_EQ(kfga_PolynomialAffineGet(f->ImageToFilm, affine), 0);
    /* film mm of pixel positions across the image against the rendering's */
    double worst = 0;
    for (double c : {0.0, 300.0, 599.0})
        for (double r : {0.0, 300.0, 599.0}) {
            const double *p = im.pixelToFilm;
            const double x = p[0] + p[1] * c + p[2] * r, y = p[3] + p[4] * c + p[5] * r;
            const double fx = affine[0] + affine[1] * c + affine[2] * r, fy = affine[3] + affine[4] * c + affine[5] * r;
            worst = std::fmax(worst, std::hypot(fx - x, fy - y));
        }
    printf("interior orientation from the pointed marks: worst film gap %.4f mm (%.2f pixels)\n", worst,
           worst / scene.options.pixelSize);
    EXPECT_LT(worst, 0.3 * scene.options.pixelSize);
    kpho_BlockDataFree(b, nullptr);
}

TEST_F(PointerTest, aScanImportedIsAddedAndItsPixelDataFollowWhereThePersonPoints)
{
    /* the rendered image written out as a PGM scan, as a scanner gives it */
    const std::string scan = folder + "/scan.pgm", image = folder + "/scan.img";
    Kerr_ErrorReport *err = nullptr;
    Kstr_StringList *names = kimg_LayerGetNames(scene.images[0].file.c_str(), nullptr, &err);
    Kimg_Layer *layer = kimg_LayerOpen(names->strings[0], nullptr, &err, KIMG_OPEN_READONLY, 0);
    ASSERT_EQ(err, nullptr) << camfix::reportText(err);
    const int32_t w = layer->width, h = layer->height;
    Kimg_PixelRect *rect = kimg_PixelRectCreate(w, h, KPIX_U8, &err);
    kimg_LayerRead(layer, 0, 0, w, h, rect, &err);
    std::vector<uint8_t> pixels(rect->data, rect->data + (size_t)w * h);
    kimg_PixelRectDelete(rect, nullptr);
    kimg_LayerClose(layer, nullptr);
    kstr_StringListDelete(names);
    FILE *f = fopen(scan.c_str(), "wb");
    fprintf(f, "P5\n%d %d\n255\n", (int)w, (int)h);
    fwrite(pixels.data(), 1, pixels.size(), f);
    fclose(f);

    Terminal t;
    ASSERT_TRUE(terminalOpen(t));
    EXPECT_EQ(ask(t, "model Frame Camera")[0], "ok new block, model Frame Camera");
    std::vector<std::string> a = ask(t, "image " + scan);
    EXPECT_EQ(a[0].find("error: "), 0u);
    EXPECT_NE(a[0].find("import <scan> <image file>"), std::string::npos) << a[0];
    a = ask(t, "image " + folder + "/nothing.img");
    EXPECT_EQ(a[0].find("error: "), 0u);
    EXPECT_NE(a[0].find("no such file"), std::string::npos) << a[0];
    EXPECT_EQ(ask(t, "import " + scan + " " + image)[0],
              "ok imported " + scan + " into " + image + ": 1 layer of 600 x 600 pixels, 8-bit");
    EXPECT_NE(ask(t, "import " + scan + " " + image)[0].find("exists already"), std::string::npos);
    EXPECT_EQ(ask(t, "image " + image)[0], "ok image 1, 600 x 600");
    /* the information dialog's pixel data, the table pointed at pixel (300, 200) */
    EXPECT_EQ(ask(t, "run ivDisplayPixels")[0], "ok ivDisplayPixels");
    a = ask(t, "show image_pixels pixels");
    EXPECT_EQ(a[0], "ok 600 rows, 600 columns; rows 0 to 9, columns 0 to 7 shown") << t.transcript;
    EXPECT_EQ(ask(t, "click image_pixels pixels 300 200")[0], "ok rows 200 to 209, columns 300 to 307 shown");
    a = ask(t, "show image_pixels pixels");
    ASSERT_EQ(a.size(), 12u) << t.transcript;
    EXPECT_EQ(a[0], "ok 600 rows, 600 columns; rows 200 to 209, columns 300 to 307 shown");
    EXPECT_EQ(a[1], "  row | 300 | 301 | 302 | 303 | 304 | 305 | 306 | 307");
    for (int32_t r = 0; r < 10; r++) {
        std::string expected = "  " + std::to_string(200 + r);
        for (int32_t c = 0; c < 8; c++) expected += " | " + std::to_string(pixels[(size_t)(200 + r) * w + 300 + c]);
        EXPECT_EQ(a[2 + r], expected);
    }
    /* the scroll bars stop where the last pixels fill the table */
    EXPECT_EQ(ask(t, "click image_pixels pixels 599 599")[0], "ok rows 590 to 599, columns 592 to 599 shown");
    EXPECT_EQ(ask(t, "click image_pixels pixels 600 3")[0].find("error: "), 0u);
    EXPECT_EQ(ask(t, "click image_pixels pixels 3.5 3")[0].find("error: "), 0u);
    EXPECT_EQ(terminalClose(t), 0);
    printf("---- the session ----\n%s----\n", t.transcript.c_str());
}
