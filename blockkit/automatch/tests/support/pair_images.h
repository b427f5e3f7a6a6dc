// Image pairs for the tests of correlation and least-squares matching: a
// continuous value-noise texture (known everywhere, so a shifted copy is
// rendered, not resampled), written as 8-bit image files, and two images of
// the run with their features made by hand. Header-only; writes only in the
// test's temporary folder.
#ifndef BLOCKKIT_AUTOMATCH_TESTS_SUPPORT_PAIR_IMAGES_H
#define BLOCKKIT_AUTOMATCH_TESTS_SUPPORT_PAIR_IMAGES_H

#include "blockkit/automatch/stages.h"
#include "host/hostcore/kimg.h"
#include "host/hostcore/kimg_testctl.h"
#include "host/hostcore/kint.h"
#include "host/hostcore/kmsc.h"
#include "host/hostcore/tests/support/image_test_files.h"

#include <gtest/gtest.h>

#include <cmath>
#include <cstring>
#include <functional>
#include <string>
#include <vector>

/* A smooth random texture: lattice values every `spacing` pixels, blended
 * with a smoothstep, grey 20..235. */
struct Texture {
    uint32_t seed = 1;
    double spacing = 2.5;
    double at(double x, double y) const
    {
        double gx = x / spacing, gy = y / spacing;
        double i = std::floor(gx), j = std::floor(gy);
        double fx = gx - i, fy = gy - j;
        fx = fx * fx * (3 - 2 * fx);
        fy = fy * fy * (3 - 2 * fy);
        long a = (long)i, b = (long)j;
        double v00 = lattice(a, b), v10 = lattice(a + 1, b), v01 = lattice(a, b + 1), v11 = lattice(a + 1, b + 1);
        return (v00 * (1 - fx) + v10 * fx) * (1 - fy) + (v01 * (1 - fx) + v11 * fx) * fy;
    }
    double lattice(long i, long j) const
    {
        uint32_t h = (uint32_t)i * 73856093u ^ (uint32_t)j * 19349663u ^ seed * 83492791u;
        h ^= h >> 13;
        h *= 0x5bd1e995u;
        h ^= h >> 15;
        return 20.0 + 215.0 * (h % 10007) / 10006.0;
    }
};

/* Pixels of w x h, each the mean of 2 x 2 samples of `grey` over its area
 * (pixel (c, r) covers [c, c + 1) x [r, r + 1)). */
inline std::vector<uint8_t> renderPixels(int32_t w, int32_t h, const std::function<double(double, double)> &grey)
{
    std::vector<uint8_t> px((size_t)w * h);
    for (int32_t r = 0; r < h; r++)
        for (int32_t c = 0; c < w; c++) {
            double s = 0;
            for (int sy = 0; sy < 2; sy++)
                for (int sx = 0; sx < 2; sx++) s += grey(c + 0.25 + 0.5 * sx, r + 0.25 + 0.5 * sy);
            double v = std::lround(s / 4);
            px[(size_t)r * w + c] = (uint8_t)(v < 0 ? 0 : v > 255 ? 255 : v);
        }
    return px;
}

/* Writes an 8-bit one-layer image file of 64 x blockHeight blocks in the
 * test's temporary folder, named prefix + leaf (each test program its own
 * prefix, as they run side by side), and returns its name. */
inline std::string writeGreyImage(const std::string &leaf, int32_t w, int32_t h, const std::vector<uint8_t> &px,
                                  int32_t blockHeight = 64, const std::string &prefix = "automatch_pair_")
{
    std::string file = testTempPath(prefix, leaf);
    Ktc_ImageLayer l = {};
    l.name = "band";
    l.width = w;
    l.height = h;
    l.pixelType = KPIX_U8;
    l.layerType = 1;
    l.blockWidth = 64;
    l.blockHeight = blockHeight;
    l.pattern = KTC_IMAGE_CONSTANT;
    Kerr_ErrorReport *err = nullptr;
    ktc_ImageWrite(file.c_str(), &l, 1, nullptr, &err);
    EXPECT_EQ(err, nullptr) << reportText(err);
    Kstr_StringList *names = kimg_LayerGetNames(file.c_str(), kint_GetInit(), &err);
    EXPECT_EQ(err, nullptr) << reportText(err);
    Kimg_Layer *layer = kimg_LayerOpen(names->strings[0], kint_GetInit(), &err, KIMG_OPEN_ACCESS, 1, 0);
    EXPECT_EQ(err, nullptr) << reportText(err);
    Kimg_PixelRect *rect = kimg_PixelRectCreate(w, h, KPIX_U8, &err);
    std::copy(px.begin(), px.end(), rect->data);
    kimg_LayerWrite(layer, 0, 0, w, h, rect, &err);
    EXPECT_EQ(err, nullptr) << reportText(err);
    kimg_PixelRectDelete(rect, nullptr);
    kimg_LayerClose(layer, nullptr);
    kstr_StringListDelete(names);
    kerr_DeleteErrorReportEx(&err);
    return file;
}

/* Two images of a run joined by slot 0 (left's neighbour 0 is image 1),
 * with the settings SetInitPa gives, the whole left image as the overlap
 * window and an identity pair affine. */
struct ImagePair {
    TieMatchParameters settings = {};
    TieMatchImage image[2] = {};
    std::string files[2];
    ImagePair(const std::string &leftFile, const std::string &rightFile, int32_t rows, int32_t columns)
    {
        files[0] = leftFile;
        files[1] = rightFile;
        settings.ImageCount = 2;
        SetInitPa(&settings);
        for (int i = 0; i < 2; i++) {
            TieMatchImage &m = image[i];
            m.FileName = (char *)files[i].c_str();
            for (int l = 0; l < TIEMATCH_LEVELS; l++) m.LevelBorder[l] = 2;
            for (int s = 0; s < TIEMATCH_SLOTS; s++) m.Neighbour[s] = -1;
            m.Rows = rows;
            m.Columns = columns;
            m.StretchScale = 1;
            m.CandidateInterestThreshold = 50;
            m.InterestThreshold = 100;
            m.BackInterestThreshold = 60;
        }
        image[0].Neighbour[0] = 1;
        image[0].Window[0][0] = 0;
        image[0].Window[0][1] = rows;
        image[0].Window[0][2] = 0;
        image[0].Window[0][3] = columns;
        image[0].PairAffine[0][1] = 1;
        image[0].PairAffine[0][5] = 1;
    }
    ~ImagePair()
    {
        for (TieMatchImage &m : image)
            for (int l = 0; l < TIEMATCH_LEVELS; l++) kmsc_HeapFree(m.Features[l]);
    }
    TieMatchImage &left() { return image[0]; }
    TieMatchImage &right() { return image[1]; }
};

/* A feature with the attributes the tests keep equal unless they say
 * otherwise. */
inline TieFeature handFeature(double x, double y)
{
    TieFeature f = {};
    f.X = (float)x;
    f.Y = (float)y;
    f.Direction = 1.0f;
    f.Weight = 400;
    f.Roundness = 5000;
    f.Gradient = 60;
    f.Grey = 120;
    return f;
}

/* Installs the features (1-based copies) at a level of the image. */
inline void setFeatures(TieMatchImage &image, int32_t level, const std::vector<TieFeature> &features)
{
    kmsc_HeapFree(image.Features[level]);
    const size_t n = features.size();
    TieFeature *a = (TieFeature *)kmsc_HeapMalloc(sizeof(TieFeature) * (n + 1));
    std::memset(a, 0, sizeof(TieFeature) * (n + 1));
    for (size_t k = 0; k < n; k++) a[k + 1] = features[k];
    image.Features[level] = a;
    image.FeatureCount[level] = (int32_t)n;
}

/* Statistics that make every tolerance wide (grey 60, gradient 60, weight
 * 400) for hand-made features. */
inline void wideStatistics(TieMatchImage &image)
{
    image.GreyMean = 120;
    image.GreySpread = 30;
    image.GradientMean = 60;
    image.GradientSpread = 30;
    image.WeightMean = 400;
    image.WeightSpread = 200;
}

/* Left features whose Match of the slot is set. */
inline int32_t matchedCount(const TieMatchImage &image, int32_t level, int32_t slot)
{
    int32_t n = 0;
    for (int32_t k = 1; k <= image.FeatureCount[level]; k++) n += image.Features[level][k].Match[slot] != 0;
    return n;
}

#endif
