// Feature extraction: blobs rendered at known sub-pixel positions are found
// there, whatever the layer's block height; the border, a uniform image,
// row order, array growth and untouched matches; back-propagation of matched
// coarse features entry for entry; a missing file is reported under the
// stage's name and leaves no heap block behind; each feature's grey,
// gradient and direction and the image's six statistics against the host's
// gradient worked out here; the shift window's closed left and open right
// end; the row swap of a point located above an earlier feature.
#include "host/hostcore/tests/support/failing_new.h"
#include "blockkit/automatch/matching.h"
#include "blockkit/automatch/tests/support/pair_images.h"
#include "host/hostcore/kerr_testctl.h"
#include "host/hostcore/kimg.h"
#include "host/hostcore/kimg_testctl.h"
#include "host/hostcore/kint.h"
#include "host/hostcore/kmsc.h"
#include "host/hostcore/kmsc_testctl.h"
#include "host/hostcore/tests/support/image_test_files.h"

#include <gtest/gtest.h>
#include <memory>

#include <cmath>
#include <string>
#include <vector>

namespace {

struct Blob {
    double x, y;
};

/* Grey of a dark background with bright Gaussian blobs, each pixel the mean
 * of 4 x 4 samples over its area. */
std::vector<uint8_t> renderBlobs(int32_t w, int32_t h, const std::vector<Blob> &blobs, double sigma)
{
    std::vector<uint8_t> px((size_t)w * h);
    for (int32_t r = 0; r < h; r++)
        for (int32_t c = 0; c < w; c++) {
            double sum = 0;
            for (int sy = 0; sy < 4; sy++)
                for (int sx = 0; sx < 4; sx++) {
                    double x = c + (sx + 0.5) / 4, y = r + (sy + 0.5) / 4, g = 30;
                    for (const Blob &b : blobs) {
                        double dx = x - b.x, dy = y - b.y;
                        if (dx * dx + dy * dy < 100) g += 200 * std::exp(-(dx * dx + dy * dy) / (2 * sigma * sigma));
                    }
                    sum += g;
                }
            double v = sum / 16;
            px[(size_t)r * w + c] = (uint8_t)std::lround(v > 255 ? 255 : v);
        }
    return px;
}

std::string writeGrey(const std::string &leaf, int32_t w, int32_t h, const std::vector<uint8_t> &px,
                      int32_t blockHeight)
{
    return writeGreyImage(leaf, w, h, px, blockHeight, "automatch_feat_");
}

struct Extraction {
    TieMatchParameters settings = {};
    TieMatchImage image = {};
    std::string file;
    explicit Extraction(const std::string &f) : file(f)
    {
        settings.ImageCount = 2;
        SetInitPa(&settings);
        image.FileName = (char *)file.c_str();
        image.LevelBorder[0] = 2;
        image.CandidateInterestThreshold = 50;
        image.InterestThreshold = 100;
        image.BackInterestThreshold = 60;
        image.StretchScale = 1;
    }
    ~Extraction()
    {
        for (int l = 0; l < TIEMATCH_LEVELS; l++) kmsc_HeapFree(image.Features[l]);
    }
};

/* Blobs on a grid with sub-pixel offsets that differ from blob to blob. */
std::vector<Blob> blobGrid(int32_t w, int32_t h, int32_t step)
{
    std::vector<Blob> blobs;
    int k = 0;
    for (int32_t y = 20; y < h - 20; y += step)
        for (int32_t x = 20; x < w - 20; x += step, k++)
            blobs.push_back({x + 0.13 + 0.07 * (k % 11), y + 0.71 - 0.06 * (k % 13)});
    return blobs;
}

/* The nearest blob's distance to a feature. */
double nearestError(const std::vector<Blob> &blobs, const TieFeature &f)
{
    double best = 1e9;
    for (const Blob &b : blobs) best = std::fmin(best, std::hypot(f.X - b.x, f.Y - b.y));
    return best;
}

} // namespace

TEST(PointParamByte, findsBlobsAtTheirSubPixelPositions)
{
    const int32_t w = 300, h = 260;
    std::vector<Blob> blobs = blobGrid(w, h, 19);
    std::vector<uint8_t> px = renderBlobs(w, h, blobs, 0.7);
    std::vector<std::vector<TieFeature>> found;
    for (int32_t blockHeight : {64, 256}) {
        Extraction run(writeGrey("blobs" + std::to_string(blockHeight) + ".img", w, h, px, blockHeight));
        Kerr_ErrorReport *err = nullptr;
        PointParamByte(0, &run.image, &run.settings, &err);
        ASSERT_EQ(err, nullptr) << reportText(err);
        const int32_t n = run.image.FeatureCount[0];
        EXPECT_EQ(n, (int32_t)blobs.size());
        std::vector<TieFeature> list(run.image.Features[0] + 1, run.image.Features[0] + 1 + n);
        for (int32_t k = 0; k < n; k++) {
            EXPECT_LE(nearestError(blobs, list[k]), 0.11) << k << " at " << list[k].X << ", " << list[k].Y;
            for (int s = 0; s < TIEMATCH_SLOTS; s++) EXPECT_EQ(list[k].Match[s], 0);
            EXPECT_GT(list[k].Roundness, 0);
            EXPECT_GT(list[k].Weight, 0);
            if (k) {
                EXPECT_LE((int32_t)list[k - 1].Y, (int32_t)list[k].Y) << "rows ascend";
            }
            /* the border: candidates in rows and columns 8 to size - 9 */
            EXPECT_GE(list[k].X, 8 - 1.0);
            EXPECT_LT(list[k].X, w - 9 + 2.0);
        }
        EXPECT_GT(run.image.GreyMean, 30);
        found.push_back(list);
    }
    ASSERT_EQ(found[0].size(), found[1].size());
    for (size_t k = 0; k < found[0].size(); k++) {
        EXPECT_EQ(found[0][k].X, found[1][k].X);
        EXPECT_EQ(found[0][k].Y, found[1][k].Y);
        EXPECT_EQ(found[0][k].Direction, found[1][k].Direction);
    }
}

TEST(PointParamByte, uniformImageHasNoFeature)
{
    std::vector<uint8_t> px((size_t)120 * 100, 128);
    Extraction run(writeGrey("uniform.img", 120, 100, px, 64));
    Kerr_ErrorReport *err = nullptr;
    PointParamByte(0, &run.image, &run.settings, &err);
    ASSERT_EQ(err, nullptr) << reportText(err);
    EXPECT_EQ(run.image.FeatureCount[0], 0);
    ASSERT_NE(run.image.Features[0], nullptr);
}

TEST(PointParamByte, missingFileIsReportedUnderTheStageAndLeaksNothing)
{
    std::string file = testTempPath("automatch_feat_", "missing.img");
    remove(file.c_str());
    int64_t live = ktc_HeapLiveBlocks();
    {
        Extraction run(file);
        Kerr_ErrorReport *err = nullptr;
        PointParamByte(0, &run.image, &run.settings, &err);
        ASSERT_NE(err, nullptr);
        EXPECT_STREQ(kerr_ErrorReportFunction(err), "PointParamByte");
        EXPECT_EQ(std::string(kerr_ErrorReportText(err)), "Can not get layer name " + file + "!");
        EXPECT_EQ(run.image.Features[0], nullptr);
        EXPECT_EQ(run.image.FeatureCount[0], 0);
        kerr_DeleteErrorReportEx(&err);
    }
    EXPECT_EQ(ktc_HeapLiveBlocks(), live);
}

TEST(BackPoParam, relocatesMatchedCoarseFeaturesEntryForEntry)
{
    const int32_t w = 300, h = 260;
    std::vector<Blob> blobs = blobGrid(w, h, 19);
    std::vector<uint8_t> px = renderBlobs(w, h, blobs, 0.7);
    Extraction run(writeGrey("back.img", w, h, px, 64));
    const int32_t n = (int32_t)blobs.size();
    TieFeature *coarse = (TieFeature *)kmsc_HeapMalloc(sizeof(TieFeature) * (n + 1));
    memset(coarse, 0, sizeof(TieFeature) * (n + 1));
    for (int32_t k = 1; k <= n; k++) {
        /* the coarse level's estimate, off by up to a coarse half pixel */
        coarse[k].X = (float)(blobs[k - 1].x / 2 + 0.3 * ((k % 3) - 1));
        coarse[k].Y = (float)(blobs[k - 1].y / 2 - 0.3 * ((k % 5) % 3 - 1));
        coarse[k].Roundness = (int16_t)(k % 3 == 0 ? 2000 : -2000); /* two in three matched */
        coarse[k].Match[1] = k + 7;
    }
    run.image.Features[1] = coarse;
    run.image.FeatureCount[1] = n;
    int32_t matched = 0;
    Kerr_ErrorReport *err = nullptr;
    BackPoParam(0, &run.image, &run.settings, &err);
    ASSERT_EQ(err, nullptr) << reportText(err);
    ASSERT_EQ(run.image.FeatureCount[0], n);
    const TieFeature *f = run.image.Features[0];
    for (int32_t k = 1; k <= n; k++) {
        if (k % 3 == 0) {
            EXPECT_EQ(f[k].X, 0.0f);
            EXPECT_EQ(f[k].Match[1], 0);
            continue;
        }
        matched++;
        EXPECT_LE(std::hypot(f[k].X - blobs[k - 1].x, f[k].Y - blobs[k - 1].y), 0.11) << k;
        EXPECT_EQ(f[k].Match[1], k + 7);
        EXPECT_GT(f[k].Roundness, 0);
    }
    EXPECT_GT(matched, n / 2);
    EXPECT_EQ(run.image.Features[1], coarse) << "the coarse array is the driver's to free";
}

TEST(PointParamByte, missingReducedLayerIsReportedAndLeavesTheLevelAlone)
{
    std::vector<uint8_t> px((size_t)120 * 100, 90);
    Extraction run(writeGrey("noreduced.img", 120, 100, px, 64));
    run.image.LevelBorder[1] = 2;
    int64_t live = ktc_HeapLiveBlocks();
    Kerr_ErrorReport *err = nullptr;
    PointParamByte(1, &run.image, &run.settings, &err);
    ASSERT_NE(err, nullptr);
    EXPECT_STREQ(kerr_ErrorReportFunction(err), "PointParamByte");
    EXPECT_EQ(std::string(kerr_ErrorReportText(err)).rfind("Can not open pyramid layer ", 0), 0u)
        << reportText(err);
    EXPECT_EQ(run.image.Features[1], nullptr);
    EXPECT_EQ(run.image.FeatureCount[1], 0);
    kerr_DeleteErrorReportEx(&err);
    EXPECT_EQ(ktc_HeapLiveBlocks(), live);
}

namespace {

/* Features of an image of the given blobs, 0-based copies. */
std::vector<TieFeature> extract(const std::string &leaf, int32_t w, int32_t h, const std::vector<Blob> &blobs)
{
    Extraction run(writeGrey(leaf, w, h, renderBlobs(w, h, blobs, 0.7), 64));
    Kerr_ErrorReport *err = nullptr;
    PointParamByte(0, &run.image, &run.settings, &err);
    EXPECT_EQ(err, nullptr) << reportText(err);
    if (err || !run.image.Features[0]) {
        kerr_DeleteErrorReportEx(&err);
        return {};
    }
    return std::vector<TieFeature>(run.image.Features[0] + 1, run.image.Features[0] + 1 + run.image.FeatureCount[0]);
}

/* Whether a feature lies within 0.2 pixel of (x, y). */
bool foundAt(const std::vector<TieFeature> &f, double x, double y)
{
    for (const TieFeature &e : f)
        if (std::hypot(e.X - x, e.Y - y) < 0.2) return true;
    return false;
}

} // namespace

/* With the run's window settings and a level border of 2 the border is 5,
 * and with the suppression half window 3 candidates lie in rows and columns
 * 8 to size - 9. A blob near the centre of pixel (c, r) has its candidate
 * there (not on the centre itself, where the gradient vanishes). */
TEST(PointParamByte, candidatesLieInRowsAndColumnsEightToSizeMinusNine)
{
    const int32_t w = 120, h = 100;
    struct Place {
        double x, y;
        bool found;
    };
    const Place places[] = {
        {8.3, 30.6, true},  {111.3, 30.6, true},  {40.6, 8.3, true},  {40.6, 91.3, true},
        {7.7, 60.6, false}, {112.3, 60.6, false}, {80.6, 7.7, false}, {80.6, 92.3, false},
    };
    std::vector<Blob> blobs;
    for (const Place &p : places) blobs.push_back({p.x, p.y});
    std::vector<TieFeature> f = extract("border.img", w, h, blobs);
    for (const Place &p : places) EXPECT_EQ(foundAt(f, p.x, p.y), p.found) << p.x << ", " << p.y;
    EXPECT_EQ((int32_t)f.size(), 4);
}

TEST(PointParamByte, equalNeighbouringMaximaSuppressEachOther)
{
    /* a blob centred on the corner between two pixels of a row has the same
     * interest in both (the gradient sums mirror); one near a pixel centre
     * is found */
    std::vector<TieFeature> f = extract("equal.img", 120, 80, {{40.3, 40.8}, {81.0, 40.8}});
    EXPECT_TRUE(foundAt(f, 40.3, 40.8));
    for (const TieFeature &e : f) EXPECT_GT(std::fabs(e.X - 81.0), 3.0) << "a feature at " << e.X << ", " << e.Y;
    EXPECT_EQ((int32_t)f.size(), 1);
}

TEST(PointParamByte, arrayGrowsPastItsFirstRoomsForOneHundredTwentyFeatures)
{
    std::vector<Blob> blobs;
    for (int32_t k = 0; k < 120; k++) blobs.push_back({20.3 + 12 * (k % 12), 20.6 + 12 * (k / 12)});
    const int32_t w = 180, h = 160;
    Extraction run(writeGrey("grow.img", w, h, renderBlobs(w, h, blobs, 0.7), 64));
    Kerr_ErrorReport *err = nullptr;
    PointParamByte(0, &run.image, &run.settings, &err);
    ASSERT_EQ(err, nullptr) << reportText(err);
    ASSERT_EQ(run.image.FeatureCount[0], 120);
    const TieFeature *f = run.image.Features[0];
    /* entries 1 to 120 hold the features (each blob once); entry 0 nothing */
    std::vector<int> seen(120, 0);
    for (int32_t k = 1; k <= 120; k++) {
        for (int s = 0; s < TIEMATCH_SLOTS; s++) EXPECT_EQ(f[k].Match[s], 0);
        int32_t col = (int32_t)std::lround((f[k].X - 20.3) / 12), row = (int32_t)std::lround((f[k].Y - 20.6) / 12);
        ASSERT_TRUE(col >= 0 && col < 12 && row >= 0 && row < 10) << f[k].X << ", " << f[k].Y;
        seen[(size_t)(row * 12 + col)]++;
    }
    for (int k = 0; k < 120; k++) EXPECT_EQ(seen[(size_t)k], 1) << "blob " << k;
    TieFeature zero = {};
    EXPECT_EQ(memcmp(&f[0], &zero, sizeof zero), 0);
}

TEST(BackPoParam, threeHundredCoarseEntriesOfWhichOneHundredTwentyMatched)
{
    /* 300 coarse entries on blobs of a 20 x 15 grid; 120 matched, of which
     * 20 point at a flat corner where nothing can be located */
    std::vector<Blob> blobs;
    for (int32_t k = 0; k < 300; k++) blobs.push_back({20.3 + 12 * (k % 20), 20.6 + 12 * (k / 20)});
    const int32_t w = 290, h = 250;
    std::vector<uint8_t> px = renderBlobs(w, h, blobs, 0.7);
    Extraction run(writeGrey("back300.img", w, h, px, 64));
    TieFeature *coarse = (TieFeature *)kmsc_HeapMalloc(sizeof(TieFeature) * 301);
    memset(coarse, 0, sizeof(TieFeature) * 301);
    for (int32_t k = 1; k <= 300; k++) {
        const Blob &b = blobs[(size_t)k - 1];
        const bool matched = k % 5 < 2;                               /* 120 of 300 */
        const bool flat = matched && (k % 30 == 1 || k % 30 == 15); /* 20 of them */
        coarse[k].X = (float)(flat ? 5.6 : b.x / 2);
        coarse[k].Y = (float)(flat ? 120.3 : b.y / 2);
        coarse[k].Roundness = (int16_t)(matched ? -3000 : 3000);
        coarse[k].Match[2] = matched ? k + 1000 : 0;
    }
    /* the flat place: no blob comes near column 11 of row 240 */
    int32_t matched = 0, failed = 0;
    for (int32_t k = 1; k <= 300; k++)
        if (coarse[k].Roundness < 0) (coarse[k].X < 6 ? failed : matched)++;
    ASSERT_EQ(matched + failed, 120);
    ASSERT_EQ(failed, 20);
    run.image.Features[1] = coarse;
    run.image.FeatureCount[1] = 300;
    Kerr_ErrorReport *err = nullptr;
    BackPoParam(0, &run.image, &run.settings, &err);
    ASSERT_EQ(err, nullptr) << reportText(err);
    ASSERT_EQ(run.image.FeatureCount[0], 300);
    const TieFeature *f = run.image.Features[0];
    TieFeature zero = {};
    for (int32_t k = 1; k <= 300; k++) {
        const bool relocated = coarse[k].Roundness < 0 && coarse[k].X > 6;
        if (!relocated) {
            EXPECT_EQ(memcmp(&f[k], &zero, sizeof zero), 0) << "entry " << k << " is all zero";
            continue;
        }
        const Blob &b = blobs[(size_t)k - 1];
        EXPECT_LE(std::hypot(f[k].X - b.x, f[k].Y - b.y), 0.11) << k;
        EXPECT_EQ(f[k].Match[2], k + 1000);
        EXPECT_EQ(f[k].Match[0], 0);
    }
}

namespace {

/* Extracts the run's level 0; its feature count, 0 after a report. */
int32_t extractLevelZero(Extraction &run)
{
    Kerr_ErrorReport *err = nullptr;
    PointParamByte(0, &run.image, &run.settings, &err);
    EXPECT_EQ(err, nullptr) << reportText(err);
    kerr_DeleteErrorReportEx(&err);
    return run.image.FeatureCount[0];
}

} // namespace

/* On a smooth random texture many located points lie a row away from the
 * pixel where they were found; the local swaps still leave the features in
 * ascending order of integer row, which the correlation search's bisection
 * needs. */
TEST(PointParamByte, featuresOfATextureAscendByIntegerRow)
{
    const int32_t w = 160, h = 140;
    std::vector<uint8_t> px((size_t)w * h);
    uint32_t s = 12345;
    std::vector<double> lattice(64 * 64);
    for (double &v : lattice) {
        s = s * 1664525u + 1013904223u;
        v = 20 + 215.0 * ((s >> 8) % 1000) / 999.0;
    }
    for (int32_t r = 0; r < h; r++)
        for (int32_t c = 0; c < w; c++) {
            double gx = (c + 0.5) / 3.0, gy = (r + 0.5) / 3.0;
            int32_t i = (int32_t)gx, j = (int32_t)gy;
            double fx = gx - i, fy = gy - j;
            auto at = [&](int32_t a, int32_t b) { return lattice[(size_t)(b % 64) * 64 + (size_t)(a % 64)]; };
            double v = (at(i, j) * (1 - fx) + at(i + 1, j) * fx) * (1 - fy) + (at(i, j + 1) * (1 - fx) + at(i + 1, j + 1) * fx) * fy;
            px[(size_t)r * w + c] = (uint8_t)std::lround(v);
        }
    Extraction run(writeGrey("texture.img", w, h, px, 64));
    const int32_t n = extractLevelZero(run);
    ASSERT_GE(n, 50);
    const TieFeature *f = run.image.Features[0];
    for (int32_t k = 2; k <= n; k++)
        EXPECT_LE((int32_t)f[k - 1].Y, (int32_t)f[k].Y) << "features " << k - 1 << " and " << k;
}

/* Every allocation of the extraction's containers fails in turn: each
 * failure is "Not enough memory for point extraction" (or the report of the
 * level read that met it), none an exception out of the stage, and the
 * level keeps its features. */
TEST(PointParamByte, everyFailingContainerAllocationIsReported)
{
    const int32_t w = 120, h = 100;
    std::vector<Blob> blobs = blobGrid(w, h, 19);
    std::vector<uint8_t> px = renderBlobs(w, h, blobs, 0.7);
    Extraction run(writeGrey("newfail.img", w, h, px, 64));
    auto reset = [&] {
        kmsc_HeapFree(run.image.Features[0]);
        run.image.Features[0] = nullptr;
        run.image.FeatureCount[0] = 0;
    };
    failnew::Sweep s = failnew::sweep(reset, [&](Kerr_ErrorReport **err) {
        PointParamByte(0, &run.image, &run.settings, err);
        if (*err) {
            EXPECT_EQ(run.image.FeatureCount[0], 0);
        }
    });
    failnew::expectContained(s, "PointParamByte",
                             {"Not enough memory for point extraction", "kimg_LayerRead failed",
                              "kimg_PixelRectCreate failed", "Can not get layer name " + run.file + "!",
                              "Can not open image layer " + run.file + "(:band)!"});
    EXPECT_EQ(s.leaking, 0) << "the level, the strip and the features are released however the stage ends";
}

namespace {

/* What the host's gradient service gives at (x, y) of a w-wide pixel array,
 * worked out here from its contract: the grey and the central-difference
 * gradient of the four pixels round (x, y) blended bilinearly; the grey, the
 * gradient magnitude times the square root of 2 capped at 255, and the
 * direction atan2(gy, gx) in [0, 2 pi). */
struct HostGradient {
    double grey, gradient, direction;
};

HostGradient hostGradient(const std::vector<uint8_t> &px, int32_t w, double x, double y)
{
    auto g = [&](int32_t c, int32_t r) { return (double)px[(size_t)r * w + c]; };
    const int32_t i = (int32_t)std::floor(x - 0.5), j = (int32_t)std::floor(y - 0.5);
    const double fu = x - 0.5 - i, fv = y - 0.5 - j;
    double grey = 0, gx = 0, gy = 0;
    for (int32_t dj = 0; dj < 2; dj++)
        for (int32_t di = 0; di < 2; di++) {
            const double weight = (di ? fu : 1 - fu) * (dj ? fv : 1 - fv);
            const int32_t c = i + di, r = j + dj;
            grey += weight * g(c, r);
            gx += weight * (g(c + 1, r) - g(c - 1, r)) / 2;
            gy += weight * (g(c, r + 1) - g(c, r - 1)) / 2;
        }
    double direction = std::atan2(gy, gx);
    if (direction < 0) direction += 2 * M_PI;
    return {grey, std::fmin(255.0, std::sqrt(2.0) * std::hypot(gx, gy)), direction};
}

/* The stored integer part of a value, unless the value lies so near an
 * integer that the stage's single-precision sums may fall on either side. */
void expectIntegerPart(int64_t stored, double value, double slack, const std::string &what)
{
    const double nearest = std::round(value);
    if (std::fabs(value - nearest) < slack) {
        EXPECT_TRUE(stored == (int64_t)nearest || stored == (int64_t)nearest - 1) << what << ": " << value;
    } else {
        EXPECT_EQ(stored, (int64_t)std::floor(value)) << what << ": " << value;
    }
}

/* Mean and spread (the square root of |mean of squares - square of mean|). */
void meanAndSpread(const std::vector<double> &v, double *mean, double *spread)
{
    double s = 0, ss = 0;
    for (double x : v) {
        s += x;
        ss += x * x;
    }
    *mean = s / (double)v.size();
    *spread = std::sqrt(std::fabs(ss / (double)v.size() - *mean * *mean));
}

} // namespace

/* Every feature of a textured image carries the host's grey, gradient and
 * direction at its own position (grey and gradient rounded to the nearest
 * integer); the image's six statistics are those of the stored weights and
 * of the unrounded grey and gradient values. The back-propagated features
 * carry the same attributes truncated, and leave the statistics alone. */
TEST(PointParamByte, attributesAndStatisticsAreTheHostGradientAtEachFeature)
{
    const int32_t w = 180, h = 150;
    Texture texture;
    texture.seed = 7;
    texture.spacing = 3.0;
    std::vector<uint8_t> px = renderPixels(w, h, [&](double x, double y) { return texture.at(x, y); });
    Extraction run(writeGrey("attributes.img", w, h, px, 64));
    const int32_t n = extractLevelZero(run);
    ASSERT_GE(n, 40);
    Kerr_ErrorReport *err = nullptr;
    const TieFeature *f = run.image.Features[0];
    std::vector<double> weights, greys, gradients;
    for (int32_t k = 1; k <= n; k++) {
        const HostGradient truth = hostGradient(px, w, f[k].X, f[k].Y);
        const std::string at = "feature " + std::to_string(k);
        EXPECT_NEAR(f[k].Direction, truth.direction, 1e-4) << at;
        expectIntegerPart(f[k].Grey, truth.grey + 0.5, 1e-3, at + " grey");
        expectIntegerPart(f[k].Gradient, truth.gradient + 0.5, 1e-3, at + " gradient");
        weights.push_back(f[k].Weight);
        greys.push_back(truth.grey);
        gradients.push_back(truth.gradient);
    }
    double mean, spread;
    meanAndSpread(weights, &mean, &spread);
    expectIntegerPart(run.image.WeightMean, mean, 1e-2, "WeightMean");
    expectIntegerPart(run.image.WeightSpread, spread, 1e-2, "WeightSpread");
    meanAndSpread(greys, &mean, &spread);
    expectIntegerPart(run.image.GreyMean, mean, 1e-3, "GreyMean");
    expectIntegerPart(run.image.GreySpread, spread, 1e-3, "GreySpread");
    meanAndSpread(gradients, &mean, &spread);
    expectIntegerPart(run.image.GradientMean, mean, 1e-3, "GradientMean");
    expectIntegerPart(run.image.GradientSpread, spread, 1e-3, "GradientSpread");
    EXPECT_GT(run.image.GreySpread, 5);
    EXPECT_GT(run.image.GradientSpread, 5);

    /* back-propagation: the coarse array points at the found features, all
     * matched; the statistics stay as they are */
    TieFeature *coarse = (TieFeature *)kmsc_HeapMalloc(sizeof(TieFeature) * (size_t)(n + 1));
    memset(coarse, 0, sizeof(TieFeature) * (size_t)(n + 1));
    for (int32_t k = 1; k <= n; k++) {
        coarse[k].X = f[k].X / 2;
        coarse[k].Y = f[k].Y / 2;
        coarse[k].Roundness = -1000;
    }
    run.image.Features[1] = coarse;
    run.image.FeatureCount[1] = n;
    TieMatchImage before = run.image;
    BackPoParam(0, &run.image, &run.settings, &err);
    ASSERT_EQ(err, nullptr) << reportText(err);
    const TieFeature *back = run.image.Features[0];
    int32_t located = 0;
    for (int32_t k = 1; k <= n; k++) {
        if (back[k].Direction == 0 && back[k].Grey == 0) continue;
        located++;
        const HostGradient truth = hostGradient(px, w, back[k].X, back[k].Y);
        const std::string at = "back feature " + std::to_string(k);
        EXPECT_NEAR(back[k].Direction, truth.direction, 1e-4) << at;
        expectIntegerPart(back[k].Grey, truth.grey, 1e-3, at + " grey");
        expectIntegerPart(back[k].Gradient, truth.gradient, 1e-3, at + " gradient");
    }
    EXPECT_GT(located, n / 2);
    EXPECT_EQ(run.image.GreyMean, before.GreyMean);
    EXPECT_EQ(run.image.GreySpread, before.GreySpread);
    EXPECT_EQ(run.image.GradientMean, before.GradientMean);
    EXPECT_EQ(run.image.GradientSpread, before.GradientSpread);
    EXPECT_EQ(run.image.WeightMean, before.WeightMean);
    EXPECT_EQ(run.image.WeightSpread, before.WeightSpread);
}

namespace {

/* A grey background of 120 with 4 x 4 patches stamped at their top-left
 * pixels; a patch row given as four values. */
struct Patch {
    int32_t column, row;
    uint8_t grey[4][4];
};

std::vector<uint8_t> stampPatches(int32_t w, int32_t h, const std::vector<Patch> &patches)
{
    std::vector<uint8_t> px((size_t)w * h, 120);
    for (const Patch &p : patches)
        for (int32_t j = 0; j < 4; j++)
            for (int32_t i = 0; i < 4; i++) px[(size_t)(p.row + j) * w + p.column + i] = p.grey[j][i];
    return px;
}

Patch mirrored(const Patch &p, int32_t column, int32_t row)
{
    Patch m = {column, row, {}};
    for (int32_t j = 0; j < 4; j++)
        for (int32_t i = 0; i < 4; i++) m.grey[j][i] = p.grey[j][3 - i];
    return m;
}

std::vector<TieFeature> extractPixels(const std::string &leaf, int32_t w, int32_t h, const std::vector<uint8_t> &px)
{
    Extraction run(writeGrey(leaf, w, h, px, 64));
    Kerr_ErrorReport *err = nullptr;
    PointParamByte(0, &run.image, &run.settings, &err);
    EXPECT_EQ(err, nullptr) << reportText(err);
    kerr_DeleteErrorReportEx(&err);
    if (!run.image.Features[0]) return {};
    return std::vector<TieFeature>(run.image.Features[0] + 1, run.image.Features[0] + 1 + run.image.FeatureCount[0]);
}

} // namespace

/* The shift window of the location is closed on the left and open on the
 * right: c - 1 <= X < c + 2 with the run's settings. The patch below has a
 * single candidate, at its pixel (3, 2); its location window's sums give
 * x0 = -2 exactly, so its point lies at X = c - 1, Y = r + 1, and it is the
 * one feature of the patch. Mirrored left to right the patch has the same
 * candidate interest, roundness and weight at its pixel (0, 2), but the
 * mirrored offset is -1 - x0 = 1: the point lies at X = c + 2 and is
 * rejected, leaving no feature. */
TEST(PointParamByte, aPointOnePixelLeftOfItsCandidateIsKeptAndOneTwoPixelsRightRejected)
{
    const Patch left = {18, 18, {{120, 0, 180, 180}, {0, 120, 240, 60}, {120, 240, 120, 60}, {180, 120, 240, 240}}};
    const Patch right = mirrored(left, 50, 18);
    std::vector<TieFeature> f = extractPixels("shiftwindow.img", 80, 44, stampPatches(80, 44, {left, right}));
    ASSERT_EQ(f.size(), 1u);
    EXPECT_EQ(f[0].X, 18.0f + 3 - 1) << "X = c - 1 of the candidate at column 21";
    EXPECT_EQ(f[0].Y, 18.0f + 2 + 1);
    std::vector<TieFeature> alone = extractPixels("shiftwindowleft.img", 80, 44, stampPatches(80, 44, {left}));
    ASSERT_EQ(alone.size(), 1u);
    EXPECT_EQ(alone[0].X, f[0].X);
}

/* Two features whose candidates lie in rows 40 and 41, found in that
 * order, but whose located rows are 41.19 and 40.72: the ordering swaps
 * them, so the one at 40.72 comes first. */
TEST(PointParamByte, aPointLocatedAboveAnEarlierFeatureComesFirst)
{
    /* candidate at the patch's pixel (1, 0), located 1.19 rows below it */
    const Patch below = {20, 40, {{120, 0, 120, 120}, {180, 120, 240, 240}, {60, 120, 120, 180}, {240, 120, 120, 120}}};
    /* candidate at the patch's pixel (1, 2), located 0.28 rows above it */
    const Patch above = {40, 39, {{240, 120, 120, 120}, {0, 120, 120, 180}, {240, 120, 0, 120}, {120, 120, 120, 0}}};
    std::vector<TieFeature> f = extractPixels("rowswap.img", 70, 70, stampPatches(70, 70, {below, above}));
    ASSERT_EQ(f.size(), 2u);
    EXPECT_NEAR(f[0].Y, 40.715, 0.005);
    EXPECT_NEAR(f[0].X, 41.52, 0.01);
    EXPECT_NEAR(f[1].Y, 41.19, 0.005);
    EXPECT_NEAR(f[1].X, 21.46, 0.01);
}
