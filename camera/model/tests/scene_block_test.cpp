// The rendered film-camera block of demo/synthetic against the frame camera
// model: a block built in the model from the block's true camera, scanner
// affines and exterior orientations intersects every control and check
// point exactly from the block's own projection (both correct a pixel's
// distortion at the observed point) and projects it back to within its one
// evaluation of the distortion at the ideal point; the rendered images
// show the fiducial marks and the targets at their true positions (noise
// free) and carry the lens distortion; bad options and an unwritable folder
// are reported.
#include "camera/model/entries.h"
#include "camera/model/geometry.h"
#include "camera/model/tests/support/camera_fixture.h"
#include "demo/synthetic/scene_block.h"

#include "host/hostcore/kimg.h"
#include "host/hostcore/kint.h"
#include "host/hostcore/kmsc_testctl.h"
#include "host/hostcore/kstr.h"

#include <cmath>
#include <algorithm>
#include <sys/stat.h>
#include <unistd.h>

using namespace camfix;

namespace {

struct Quiet : ::testing::Environment {
    void SetUp() override { ktc_PrintedReportsQuiet(1); }
};
const ::testing::Environment *const quiet = ::testing::AddGlobalTestEnvironment(new Quiet);

std::string folder() { return ::testing::TempDir() + "scene_block_" + std::to_string(getpid()); }

/* The blocks the tests share, each made once per process: a noise-free
 * block of 2 strips of 3 images (rendered with one ray per pixel where only
 * its geometry is looked at, which is the same), and a small film of two
 * images for the fiducial marks. */
enum { GEOMETRY, RENDERED, FILM, BLOCKS };

SceneBlock &sharedBlock(int kind)
{
    static SceneBlock blocks[BLOCKS];
    return blocks[kind];
}

struct Cleanup : ::testing::Environment {
    void TearDown() override
    {
        for (int k = 0; k < BLOCKS; k++) {
            for (const SceneBlockImage &im : sharedBlock(k).images) unlink(im.file.c_str());
            rmdir((folder() + "_" + std::to_string(k)).c_str());
        }
    }
};
const ::testing::Environment *const cleanup = ::testing::AddGlobalTestEnvironment(new Cleanup);

const SceneBlock &made(int kind)
{
    static bool done[BLOCKS] = {};
    SceneBlock &block = sharedBlock(kind);
    if (!done[kind]) {
        done[kind] = true;
        std::string dir = folder() + "_" + std::to_string(kind);
        mkdir(dir.c_str(), 0700);
        SceneBlockOptions o;
        o.strips = kind == FILM ? 1 : 2;
        o.imagesPerStrip = kind == FILM ? 2 : 3;
        o.side = kind == FILM ? 256 : o.side;
        o.samples = kind == GEOMETRY ? 1 : o.samples;
        o.noiseSigma = 0.0;
        o.seed = 7;
        std::string why;
        EXPECT_TRUE(sceneBlockMake(o, dir, &block, &why)) << why;
    }
    return block;
}

/* The image's pixels, row after row. */
std::vector<double> pixelsOf(const std::string &file, int32_t side)
{
    std::vector<double> px;
    Kerr_ErrorReport *err = nullptr;
    Kstr_StringList *names = kimg_LayerGetNames(file.c_str(), kint_GetInit(), &err);
    Kimg_Layer *layer = nullptr;
    Kimg_PixelRect *rect = nullptr;
    if (!err) layer = kimg_LayerOpen(names->strings[0], kint_GetInit(), &err, KIMG_OPEN_READONLY, 0);
    if (!err) rect = kimg_PixelRectCreate(side, side, KPIX_U8, &err);
    if (!err) kimg_LayerRead(layer, 0, 0, side, side, rect, &err);
    if (!err)
        for (int32_t k = 0; k < side * side; k++) px.push_back(rect->data[k]);
    EXPECT_EQ(err, nullptr) << reportText(err);
    kerr_DeleteErrorReportEx(&err);
    kimg_PixelRectDelete(rect, nullptr);
    kimg_LayerClose(layer, nullptr);
    kstr_StringListDelete(names);
    return px;
}

/* Intensity centroid of the grey above `floor` within `radius` of (c, r). */
bool centroid(const std::vector<double> &px, int32_t side, double c, double r, double radius, double floor, double *cc,
              double *cr)
{
    double sw = 0, sc = 0, sr = 0;
    for (int32_t y = (int32_t)std::floor(r - radius); y <= (int32_t)std::ceil(r + radius); y++)
        for (int32_t x = (int32_t)std::floor(c - radius); x <= (int32_t)std::ceil(c + radius); x++) {
            if (x < 0 || y < 0 || x >= side || y >= side) return false;
            if (std::hypot(x - c, y - r) > radius) continue;
            const double w = std::max(0.0, px[(size_t)y * side + x] - floor);
            sw += w;
            sc += w * x;
            sr += w * y;
        }
    if (sw <= 0) return false;
    *cc = sc / sw;
    *cr = sr / sw;
    return true;
}

/* Normalised correlation of a template with the image patch centred on
 * pixel (c, r). */
double correlation(const std::vector<double> &px, int32_t side, const std::vector<double> &t, int32_t ts, int32_t c,
                   int32_t r)
{
    const int32_t h = ts / 2;
    double sa = 0, sb = 0, saa = 0, sbb = 0, sab = 0;
    const double n = (double)ts * ts;
    for (int32_t y = 0; y < ts; y++)
        for (int32_t x = 0; x < ts; x++) {
            const int32_t ix = c - h + x, iy = r - h + y;
            if (ix < 0 || iy < 0 || ix >= side || iy >= side) return -1;
            const double a = t[(size_t)y * ts + x], b = px[(size_t)iy * side + ix];
            sa += a, sb += b, saa += a * a, sbb += b * b, sab += a * b;
        }
    const double va = saa - sa * sa / n, vb = sbb - sb * sb / n;
    return va > 0 && vb > 0 ? (sab - sa * sb / n) / std::sqrt(va * vb) : -1;
}

/* The block in the frame camera model: one camera with the true focal
 * length, principal point and distortion, each image with its scanner
 * affine and true exterior orientation. */
struct ModelBlock {
    Warpinfo *w = nullptr;
    FrameModelInfo *m = nullptr;
    explicit ModelBlock(const SceneBlock &b)
    {
        const SceneBlockOptions &o = b.options;
        w = blockCreate();
        w->RefUnits = kstr_Duplicate("meters");
        w->RefZunits = kstr_Duplicate("meters");
        m = ModelInfoCreate(0, w, nullptr);
        ExternalSetupData setup = {0, 0, o.flyingHeight, 1};
        EXPECT_EQ(ExternalSetup(m, &setup), 1);
        for (size_t i = 0; i < b.images.size(); i++) {
            const SceneBlockImage &im = b.images[i];
            ExternalFrameData f;
            memset(&f, 0, sizeof f);
            f.FocalLength = o.focal;
            f.XPrincipal = o.principalX;
            f.YPrincipal = o.principalY;
            f.ImageFileName = im.file.c_str();
            f.AffineIsPixelToFilm = 1;
            memcpy(f.Affine, im.pixelToFilm, sizeof f.Affine);
            const double e[6] = {im.X, im.Y, im.Z, im.omega, im.phi, im.kappa};
            memcpy(f.Exterior, e, sizeof f.Exterior);
            EXPECT_EQ(ExternalFrameAdd(m, &f, (int32_t)i + 1), 1);
        }
        m->Cameras[0].k0 = o.k0;
        m->Cameras[0].k1 = o.k1;
        m->Cameras[0].k2 = o.k2;
        EXPECT_EQ(ModelAuxInfoUpdate(m), 1);
    }
    ~ModelBlock()
    {
        ModelInfoFree(m);
        kmsc_HeapFree(w->RefUnits);
        kmsc_HeapFree(w->RefZunits);
        w->RefUnits = w->RefZunits = nullptr;
        blockFree(w);
    }
};

/* Film radius (mm, from the principal point) of a pixel of an image. */
double filmRadius(const SceneBlock &b, int32_t image, double c, double r)
{
    const double *a = b.images[(size_t)image].pixelToFilm;
    return std::hypot(a[0] + a[1] * c + a[2] * r - b.options.principalX,
                      a[3] + a[4] * c + a[5] * r - b.options.principalY);
}

TEST(SceneBlock, LayoutFliesStripsAlternatelyAndEveryPointShowsTwice)
{
    const SceneBlock &b = made(GEOMETRY);
    ASSERT_EQ(b.images.size(), 6u);
    for (const SceneBlockImage &im : b.images) {
        EXPECT_NEAR(std::remainder(im.kappa - (im.strip % 2 ? M_PI : 0.0), 2 * M_PI), 0.0, 0.011);
        if (im.position > 0) {
            const SceneBlockImage &before = b.images[(size_t)(&im - &b.images[0]) - 1];
            /* each step of the strip moves on by 40 % of a footprint, eastward
             * on the first strip and back westward on the second */
            const double footprint = 2 * b.imageAreaHalf * b.options.flyingHeight / b.options.focal;
            EXPECT_NEAR((im.X - before.X) * (im.strip % 2 ? -1 : 1), 0.4 * footprint, 0.03 * footprint);
        }
    }
    /* the strips lie 70 % of a footprint apart */
    const double footprint = 2 * b.imageAreaHalf * b.options.flyingHeight / b.options.focal;
    EXPECT_NEAR(b.images[3].Y - b.images[0].Y, 0.7 * footprint, 0.03 * footprint);
    EXPECT_GT(b.imageAreaHalf, 0.4 * b.options.side * b.options.pixelSize);
    EXPECT_LT(b.imageAreaHalf, 0.5 * b.options.side * b.options.pixelSize);
    EXPECT_EQ(sceneBlockImageAreaHalf(b.options), b.imageAreaHalf);
    ASSERT_EQ(b.points.size(), 10u);
    for (const SceneBlockPoint &p : b.points) {
        EXPECT_EQ(p.kind, p.id <= 6 ? 1 : 2);
        EXPECT_GE(p.images.size(), 2u) << "point " << p.id;
        EXPECT_EQ(p.pixels.size(), 2 * p.images.size());
        EXPECT_NEAR(p.Z, sceneHeight(b.options.terrain, p.X, p.Y), 1e-9);
    }
}

TEST(SceneBlock, ModelIntersectsEveryPointExactlyAndProjectsItToWithinTheSingleEvaluation)
{
    const SceneBlock &b = made(GEOMETRY);
    ModelBlock mb(b);
    const SceneBlockOptions &o = b.options;
    int32_t checked = 0;
    for (const SceneBlockPoint &p : b.points) {
        for (size_t k = 0; k < p.images.size(); k++) {
            double xyz[3] = {p.X, p.Y, p.Z}, pix[2], c, r;
            ASSERT_TRUE(sceneBlockProject(b, p.images[k], p.X, p.Y, p.Z, &c, &r));
            EXPECT_EQ(c, p.pixels[2 * k]);
            EXPECT_EQ(r, p.pixels[2 * k + 1]);
            /* the true ray through the projection passes through the point */
            const SceneBlockImage &im = b.images[(size_t)p.images[k]];
            double d[3];
            ASSERT_TRUE(sceneBlockRay(b, p.images[k], c, r, d));
            const double v[3] = {p.X - im.X, p.Y - im.Y, p.Z - im.Z};
            const double cross = std::hypot(std::hypot(d[1] * v[2] - d[2] * v[1], d[2] * v[0] - d[0] * v[2]),
                                            d[0] * v[1] - d[1] * v[0]);
            EXPECT_LT(cross / std::hypot(std::hypot(d[0], d[1]), d[2]), 1e-6) << "point " << p.id;
            /* The model adds the distortion at the ideal point when it goes
             * from the ground to the image, where the camera's coefficients
             * correct an observed point: that leaves about the displacement
             * times its radial derivative. */
            const double rho = filmRadius(b, p.images[k], c, r);
            const double shift = rho * (o.k1 * rho * rho + o.k2 * std::pow(rho, 4));
            const double slope = 3 * o.k1 * rho * rho + 5 * o.k2 * std::pow(rho, 4);
            const double bound = 2 * std::fabs(shift * slope) / o.pixelSize + 1e-6;
            ASSERT_EQ(ObjectToFile(mb.m, p.images[k], 1, xyz, pix, 0), 1);
            EXPECT_LE(std::hypot(pix[0] - c, pix[1] - r), bound) << "point " << p.id << " image " << p.images[k];
            checked++;
        }
        /* back to the ground from the first two images: the model corrects
         * each pixel at its observed film point as the rendering distorts
         * it, so the rays meet at the point */
        ASSERT_GE(p.images.size(), 2u);
        double g[3];
        ASSERT_EQ(FileToObject(mb.m, p.images[0], p.images[1], 1, &p.pixels[0], &p.pixels[2], g, 0), 1);
        EXPECT_NEAR(g[0], p.X, 1e-6) << "point " << p.id;
        EXPECT_NEAR(g[1], p.Y, 1e-6) << "point " << p.id;
        EXPECT_NEAR(g[2], p.Z, 1e-6) << "point " << p.id;
    }
    EXPECT_GE(checked, 20);
}

TEST(SceneBlock, WithoutDistortionModelIntersectsExactly)
{
    SceneBlock b = made(GEOMETRY);
    b.options.k1 = b.options.k2 = 0;
    ModelBlock mb(b);
    for (const SceneBlockPoint &p : b.points) {
        double pa[2], pb[2], g[3];
        ASSERT_TRUE(sceneBlockProject(b, p.images[0], p.X, p.Y, p.Z, &pa[0], &pa[1]));
        ASSERT_TRUE(sceneBlockProject(b, p.images[1], p.X, p.Y, p.Z, &pb[0], &pb[1]));
        ASSERT_EQ(FileToObject(mb.m, p.images[0], p.images[1], 1, pa, pb, g, 0), 1);
        EXPECT_NEAR(g[0], p.X, 1e-6);
        EXPECT_NEAR(g[1], p.Y, 1e-6);
        EXPECT_NEAR(g[2], p.Z, 1e-6);
    }
}

TEST(SceneBlock, FiducialMarksAreImagedAtTheirFilmPositions)
{
    const SceneBlock &b = made(FILM);
    const int32_t side = b.options.side;
    ASSERT_EQ(b.fiducialFilm.size(), 16u);
    for (size_t i = 0; i < b.images.size(); i++) {
        const SceneBlockImage &im = b.images[i];
        std::vector<double> px = pixelsOf(im.file, side);
        ASSERT_EQ(px.size(), (size_t)side * side);
        ASSERT_EQ(im.fiducialPixels.size(), b.fiducialFilm.size());
        for (size_t k = 0; k < im.fiducialPixels.size(); k += 2) {
            const double *a = im.filmToPixel;
            const double x = b.fiducialFilm[k], y = b.fiducialFilm[k + 1];
            EXPECT_NEAR(im.fiducialPixels[k], a[0] + a[1] * x + a[2] * y, 1e-9);
            EXPECT_NEAR(im.fiducialPixels[k + 1], a[3] + a[4] * x + a[5] * y, 1e-9);
            double c, r;
            ASSERT_TRUE(centroid(px, side, im.fiducialPixels[k], im.fiducialPixels[k + 1], 2 * b.options.fiducialRadius,
                                 20.0, &c, &r));
            EXPECT_NEAR(c, im.fiducialPixels[k], 0.1) << "image " << i << " mark " << k / 2;
            EXPECT_NEAR(r, im.fiducialPixels[k + 1], 0.1) << "image " << i << " mark " << k / 2;
            /* the template's correlation peaks at the pixel of the mark */
            const int32_t pc = (int32_t)std::lround(im.fiducialPixels[k]);
            const int32_t pr = (int32_t)std::lround(im.fiducialPixels[k + 1]);
            const double here = correlation(px, side, b.fiducialTemplate, b.fiducialTemplateSide, pc, pr);
            EXPECT_GT(here, 0.9);
            for (int dy = -2; dy <= 2; dy++)
                for (int dx = -2; dx <= 2; dx++) {
                    if (!dx && !dy) continue;
                    EXPECT_LE(correlation(px, side, b.fiducialTemplate, b.fiducialTemplateSide, pc + dx, pr + dy),
                              here + 1e-12);
                }
        }
    }
}

TEST(SceneBlock, TargetsAreImagedAtTheTrueProjectionWithDistortion)
{
    const SceneBlock &b = made(RENDERED);
    const SceneBlockOptions &o = b.options;
    const int32_t side = o.side;
    std::vector<std::vector<double>> images;
    for (const SceneBlockImage &im : b.images) images.push_back(pixelsOf(im.file, side));
    double widest = 0, widestShift = 0, widestMiss = 0;
    SceneBlock flat = b;
    flat.options.k0 = flat.options.k1 = flat.options.k2 = 0;
    for (const SceneBlockPoint &p : b.points)
        for (size_t k = 0; k < p.images.size(); k++) {
            const double tc = p.pixels[2 * k], tr = p.pixels[2 * k + 1];
            double c, r;
            ASSERT_TRUE(centroid(images[(size_t)p.images[k]], side, tc, tr, 1.5 * o.targetRadius, 25.0, &c, &r));
            EXPECT_NEAR(c, tc, 0.1) << "point " << p.id << " image " << p.images[k];
            EXPECT_NEAR(r, tr, 0.1) << "point " << p.id << " image " << p.images[k];
            /* the template's correlation peaks next to the true position */
            const int32_t pc = (int32_t)std::lround(tc), pr = (int32_t)std::lround(tr);
            double peak = -1, peakC = 0, peakR = 0;
            for (int dy = -3; dy <= 3; dy++)
                for (int dx = -3; dx <= 3; dx++) {
                    const double v = correlation(images[(size_t)p.images[k]], side, b.targetTemplate,
                                                 b.targetTemplateSide, pc + dx, pr + dy);
                    if (v > peak) peak = v, peakC = pc + dx, peakR = pr + dy;
                }
            /* the wide-angle lens sees a target on a slope obliquely, so
             * that it images foreshortened (0.69 at worst here; 0.83 with
             * the relief flattened) */
            EXPECT_GT(peak, 0.65) << "point " << p.id << " image " << p.images[k];
            EXPECT_LE(std::fabs(peakC - tc), 1.0) << "point " << p.id << " image " << p.images[k];
            EXPECT_LE(std::fabs(peakR - tr), 1.0) << "point " << p.id << " image " << p.images[k];
            /* the same point without distortion */
            double uc, ur;
            ASSERT_TRUE(sceneBlockProject(flat, p.images[k], p.X, p.Y, p.Z, &uc, &ur));
            const double rho = filmRadius(b, p.images[k], tc, tr);
            if (rho > widest) {
                widest = rho;
                widestShift = std::hypot(uc - tc, ur - tr);
                widestMiss = std::hypot(uc - c, ur - r);
            }
        }
    /* the widest target is displaced by a pixel or more, and the image
     * shows it where the distortion puts it */
    EXPECT_GT(widestShift, 1.0) << "film radius " << widest;
    EXPECT_GT(widestMiss, 0.9);
}

TEST(SceneBlock, DistortionReachesAFewPixelsAtTheImageCorners)
{
    const SceneBlock &b = made(GEOMETRY);
    const SceneBlockOptions &o = b.options;
    ModelBlock mb(b);
    SceneBlock flat = b;
    flat.options.k0 = flat.options.k1 = flat.options.k2 = 0;
    /* the ground points at the mean terrain height that show at the four
     * corners of the image area: the undistorted projection misses them by a
     * few pixels */
    const double inset = 20.5 + 2 * o.fiducialRadius;
    for (size_t i = 0; i < b.images.size(); i++)
        for (int corner = 0; corner < 4; corner++) {
            const double pix[2] = {corner % 2 ? o.side - 1 - inset : inset, corner / 2 ? o.side - 1 - inset : inset};
            double z = o.terrain.meanHeight, xy[2], c, r, uc, ur;
            ASSERT_EQ(FileAndZToObjectXY(mb.m, (int32_t)i, 1, pix, &z, xy, 0), 1);
            ASSERT_TRUE(sceneBlockProject(b, (int32_t)i, xy[0], xy[1], z, &c, &r));
            ASSERT_TRUE(sceneBlockProject(flat, (int32_t)i, xy[0], xy[1], z, &uc, &ur));
            EXPECT_LT(std::hypot(c - pix[0], r - pix[1]), 1e-6) << "image " << i << " corner " << corner;
            const double miss = std::hypot(uc - pix[0], ur - pix[1]);
            EXPECT_GT(miss, 2.0) << "image " << i << " corner " << corner;
            EXPECT_LT(miss, 5.0) << "image " << i << " corner " << corner;
        }
}

TEST(SceneBlock, MakingABlockLeavesNoHeapBlockBehind)
{
    /* the host's records of the first image write stay: write once before */
    ASSERT_FALSE(made(FILM).images.empty());
    const int64_t live = ktc_HeapLiveBlocks();
    SceneBlockOptions o;
    o.strips = 1;
    o.imagesPerStrip = 2;
    o.side = 256;
    SceneBlock b;
    std::string why;
    const std::string dir = folder() + "_small";
    mkdir(dir.c_str(), 0700);
    ASSERT_TRUE(sceneBlockMake(o, dir, &b, &why)) << why;
    EXPECT_EQ(ktc_HeapLiveBlocks(), live);
    ASSERT_EQ(b.images.size(), 2u);
    for (const SceneBlockImage &im : b.images) {
        EXPECT_EQ(pixelsOf(im.file, 256).size(), 256u * 256u);
        unlink(im.file.c_str());
    }
    rmdir(dir.c_str());
}

TEST(SceneBlock, NoiseHasTheAskedSpreadAndTheSameSeedTheSameImage)
{
    SceneBlockOptions o;
    o.strips = o.imagesPerStrip = 1;
    o.side = 256;
    const std::string dir = folder() + "_noise";
    mkdir(dir.c_str(), 0700);
    std::vector<double> px[3];
    const double sigma[3] = {0.0, 2.0, 2.0};
    for (int k = 0; k < 3; k++) {
        o.noiseSigma = sigma[k];
        SceneBlock b;
        std::string why;
        ASSERT_TRUE(sceneBlockMake(o, dir, &b, &why)) << why;
        px[k] = pixelsOf(b.images[0].file, o.side);
        unlink(b.images[0].file.c_str());
    }
    rmdir(dir.c_str());
    ASSERT_EQ(px[0].size(), 256u * 256u);
    EXPECT_EQ(px[1], px[2]);
    double sum = 0, sum2 = 0;
    size_t n = 0;
    for (size_t i = 0; i < px[0].size(); i++) {
        if (px[0][i] < 5 || px[0][i] > 250) continue; /* clipped */
        const double d = px[1][i] - px[0][i];
        sum += d;
        sum2 += d * d;
        n++;
    }
    ASSERT_GT(n, 50000u);
    const double mean = sum / n, spread = std::sqrt(sum2 / n - mean * mean);
    EXPECT_NEAR(mean, 0.0, 0.05);
    /* rounding both images to whole grey levels adds about 1/6 to the variance */
    EXPECT_NEAR(spread, std::sqrt(4.0 + 1.0 / 6), 0.1);
}

TEST(SceneBlock, BadOptionsAndUnwritableFolderAreReported)
{
    struct Case {
        const char *what;
        void (*set)(SceneBlockOptions &);
    } cases[] = {
        {"too many marks", [](SceneBlockOptions &o) { o.fiducialCount = 9; }},
        {"no strips", [](SceneBlockOptions &o) { o.strips = 0; }},
        {"full overlap", [](SceneBlockOptions &o) { o.forwardOverlap = 1.0; }},
        {"zero pixel", [](SceneBlockOptions &o) { o.pixelSize = 0.0; }},
        {"tiny image", [](SceneBlockOptions &o) { o.side = 40; }},
        {"no rays", [](SceneBlockOptions &o) { o.samples = 0; }},
        {"folding distortion", [](SceneBlockOptions &o) { o.k1 = 1e-3; }},
        {"huge image", [](SceneBlockOptions &o) { o.side = 100000; }},
    };
    for (const Case &c : cases) {
        SceneBlockOptions o;
        c.set(o);
        SceneBlock b;
        std::string why;
        EXPECT_FALSE(sceneBlockMake(o, ::testing::TempDir(), &b, &why)) << c.what;
        EXPECT_FALSE(why.empty()) << c.what;
        EXPECT_TRUE(b.images.empty()) << c.what;
    }
    SceneBlockOptions o;
    o.strips = o.imagesPerStrip = 1;
    o.side = 256;
    SceneBlock b;
    std::string why;
    EXPECT_FALSE(sceneBlockMake(o, "/nonexistent/folder", &b, &why));
    EXPECT_NE(why.find("/nonexistent/folder"), std::string::npos) << why;
    double c, r;
    EXPECT_FALSE(sceneBlockProject(made(GEOMETRY), -1, 0, 0, 0, &c, &r));
    EXPECT_FALSE(sceneBlockProject(made(GEOMETRY), 6, 0, 0, 0, &c, &r));
    double d[3];
    EXPECT_FALSE(sceneBlockRay(made(GEOMETRY), 6, 0, 0, d));
}

} // namespace
