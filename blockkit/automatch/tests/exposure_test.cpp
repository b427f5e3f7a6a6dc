// The exposed area of a level, on levels made pixel by pixel: a textured
// picture inside a plain border of given depths per side (with a bright
// mark standing on it, and a little noise) is found to the row and column;
// a picture without a border, a plain level, and a plain run deeper than an
// eighth of the level keep the whole level; a level read that fails is
// reported with the whole level given. The run's level store finds each
// image's area once, held or read from the host layer, and every opening of
// that level carries it.
#include "blockkit/automatch/pairmatch.h"
#include "blockkit/automatch/tests/support/pair_images.h"
#include "host/hostcore/kerr.h"

#include <gtest/gtest.h>

#include <random>
#include <string>
#include <vector>

namespace {

/* A level of `columns` x `rows`: uniform random texture inside the border
 * depths (top, bottom, left, right), the border grey 20 with noise of one
 * grey level and a mark of grey 230 on it near the top left corner. */
std::vector<uint8_t> framed(int32_t columns, int32_t rows, const int32_t depth[4], uint32_t seed)
{
    std::mt19937 gen(seed);
    std::uniform_int_distribution<int> texture(0, 255), noise(-1, 1);
    std::vector<uint8_t> px((size_t)columns * rows);
    for (int32_t r = 0; r < rows; r++)
        for (int32_t c = 0; c < columns; c++) {
            const bool inside = r >= depth[0] && r < rows - depth[1] && c >= depth[2] && c < columns - depth[3];
            const bool mark = (r - depth[0] / 2) * (r - depth[0] / 2) + (c - 30) * (c - 30) <= 9;
            px[(size_t)r * columns + c] = (uint8_t)(inside ? texture(gen) : mark ? 230 : 20 + noise(gen));
        }
    return px;
}

TiePixelArea exposedOf(const std::vector<uint8_t> &px, int32_t columns, int32_t rows)
{
    TieLevel level = {columns, rows, 64, px.data(), nullptr, nullptr};
    TiePixelArea area = {-1, -1, -1, -1};
    Kerr_ErrorReport *err = nullptr;
    EXPECT_EQ(TieExposedArea("Stage", &level, &area, &err), 0);
    EXPECT_EQ(err, nullptr);
    kerr_DeleteErrorReportEx(&err);
    return area;
}

TEST(ExposedArea, theBorderOfEachSideIsFoundToTheLine)
{
    struct Case {
        int32_t columns, rows;
        int32_t depth[4]; /* top, bottom, left, right */
    } cases[] = {
        {200, 160, {9, 5, 7, 11}},
        {160, 200, {1, 0, 0, 19}},
        {300, 300, {0, 0, 0, 0}},  /* no border: the picture reaches the edge */
        {120, 120, {14, 14, 14, 14}}, /* one line short of an eighth */
    };
    for (const Case &k : cases) {
        SCOPED_TRACE(std::to_string(k.columns) + " x " + std::to_string(k.rows) + ", top " + std::to_string(k.depth[0]));
        const std::vector<uint8_t> px = framed(k.columns, k.rows, k.depth, 7);
        const TiePixelArea a = exposedOf(px, k.columns, k.rows);
        EXPECT_EQ(a.row0, k.depth[0]);
        EXPECT_EQ(a.row1, k.rows - k.depth[1]);
        EXPECT_EQ(a.col0, k.depth[2]);
        EXPECT_EQ(a.col1, k.columns - k.depth[3]);
    }
}

/* A plain run of at least an eighth of the level is no film border (a lake,
 * a field): that side keeps the level's edge. A plain level, whose middle
 * lines have no more spread than the noise, tells no border at all. */
TEST(ExposedArea, plainGroundIsNoBorder)
{
    const int32_t deep[4] = {25, 3, 0, 0};
    const std::vector<uint8_t> px = framed(160, 160, deep, 3);
    const TiePixelArea a = exposedOf(px, 160, 160);
    EXPECT_EQ(a.row0, 0) << "20 rows is the eighth of 160: too deep for a border";
    EXPECT_EQ(a.row1, 157);

    const int32_t all[4] = {80, 80, 80, 80};
    const std::vector<uint8_t> plain = framed(160, 160, all, 5);
    const TiePixelArea p = exposedOf(plain, 160, 160);
    EXPECT_EQ(p.row0, 0);
    EXPECT_EQ(p.row1, 160);
    EXPECT_EQ(p.col0, 0);
    EXPECT_EQ(p.col1, 160);
}

/* A level with no pixels to read: the read's report comes back under the
 * stage's name and the whole level is given. */
TEST(ExposedArea, aFailedReadIsReportedUnderTheStage)
{
    TieLevel level = {64, 64, 64, nullptr, nullptr, nullptr};
    TiePixelArea area = {-1, -1, -1, -1};
    Kerr_ErrorReport *err = nullptr;
    EXPECT_EQ(TieExposedArea("BasicMatch", &level, &area, &err), -1);
    ASSERT_NE(err, nullptr);
    EXPECT_STREQ(kerr_ErrorReportFunction(err), "BasicMatch");
    EXPECT_STREQ(kerr_ErrorReportText(err), "kimg_LayerRead failed");
    EXPECT_EQ(area.row0, 0);
    EXPECT_EQ(area.row1, 64);
    EXPECT_EQ(area.col0, 0);
    EXPECT_EQ(area.col1, 64);
    kerr_DeleteErrorReportEx(&err);
}

/* A level that carries its exposed area gives it without a read: this one
 * has no pixels, and its read would fail. */
TEST(ExposedArea, aLevelCarryingItsAreaGivesItUnread)
{
    const TiePixelArea known = {3, 60, 5, 58};
    TieLevel level = {64, 64, 64, nullptr, nullptr, &known};
    TiePixelArea area = {-1, -1, -1, -1};
    Kerr_ErrorReport *err = nullptr;
    EXPECT_EQ(TieExposedArea("BasicMatch", &level, &area, &err), 0);
    EXPECT_EQ(err, nullptr);
    EXPECT_EQ(area.row0, 3);
    EXPECT_EQ(area.row1, 60);
    EXPECT_EQ(area.col0, 5);
    EXPECT_EQ(area.col1, 58);
    kerr_DeleteErrorReportEx(&err);
}

/* TieExposedArea gives the level the area inside the border depths (top,
 * bottom, left, right) of a columns x rows level. */
void expectBorderArea(TieLevel *level, const int32_t depth[4], int32_t columns, int32_t rows)
{
    TiePixelArea area = {-1, -1, -1, -1};
    Kerr_ErrorReport *err = nullptr;
    EXPECT_EQ(TieExposedArea("BasicMatch", level, &area, &err), 0);
    EXPECT_EQ(err, nullptr);
    kerr_DeleteErrorReportEx(&err);
    EXPECT_EQ(area.row0, depth[0]);
    EXPECT_EQ(area.row1, rows - depth[1]);
    EXPECT_EQ(area.col0, depth[2]);
    EXPECT_EQ(area.col1, columns - depth[3]);
}

/* With the store emptied, image 0's level opens from its host layer
 * carrying no area, and is searched to the border's. */
void expectNoAreaCarried(ImagePair &run, const int32_t depth[4], int32_t columns, int32_t rows)
{
    Kerr_ErrorReport *err = nullptr;
    TieLevel *host = TieLevelOpen("BasicMatch", &run.image[0], &run.settings, 0, &err);
    ASSERT_NE(host, nullptr);
    EXPECT_EQ(host->pixels, nullptr);
    EXPECT_EQ(host->exposed, nullptr);
    expectBorderArea(host, depth, columns, rows);
    TieLevelClose(host);
    EXPECT_EQ(err, nullptr);
    kerr_DeleteErrorReportEx(&err);
}

/* Two openings of image i's level (held, or read from the host layer)
 * carry one and the same area, the border's, and TieExposedArea gives it. */
void expectOneAreaPerLevel(ImagePair &run, int i, const int32_t depth[4], int32_t columns, int32_t rows, bool held)
{
    SCOPED_TRACE("image " + std::to_string(i));
    Kerr_ErrorReport *err = nullptr;
    TieLevel *first = TieLevelOpen("BasicMatch", &run.image[i], &run.settings, 0, &err);
    TieLevel *second = TieLevelOpen("LSTieMatch", &run.image[i], &run.settings, 0, &err);
    ASSERT_NE(first, nullptr);
    ASSERT_NE(second, nullptr);
    EXPECT_EQ(first->pixels != nullptr, held);
    EXPECT_NE(first->exposed, nullptr);
    EXPECT_EQ(first->exposed, second->exposed) << "one area for every opening of the level";
    expectBorderArea(second, depth, columns, rows);
    TieLevelClose(second);
    TieLevelClose(first);
    EXPECT_EQ(err, nullptr);
    kerr_DeleteErrorReportEx(&err);
}

/* Two framed images in the run's level store, held, or read from their
 * host layers where the level passes the store's byte limit (the second
 * image does): each opening of an image's level carries the one area the
 * store found for it (as it read the level, or at the first opening), the
 * same record for every pair, and that area is the border's. Emptied, the
 * store keeps none. */
TEST(ExposedArea, theLevelStoreFindsEachImagesAreaOnce)
{
    const int32_t columns = 200, rows = 160;
    struct Case {
        const char *name;
        int64_t limit;
        int32_t depth[2][4];
    } cases[] = {
        {"held", (int64_t)1 << 30, {{9, 5, 7, 11}, {0, 0, 0, 0}}},
        {"host", (int64_t)columns * rows, {{6, 10, 12, 4}, {9, 5, 7, 11}}},
    };
    for (const Case &k : cases) {
        SCOPED_TRACE(k.name);
        const bool held = k.limit > (int64_t)2 * columns * rows;
        std::string files[2];
        for (int i = 0; i < 2; i++)
            files[i] = writeGreyImage(std::string(k.name) + "_" + std::to_string(i) + ".img", columns, rows,
                                      framed(columns, rows, k.depth[i], 11 + i), 64, "automatch_exposure_");
        ImagePair run(files[0], files[1], rows, columns);
        ASSERT_EQ(TieLevelsHold(run.image, &run.settings, 2, 0, k.limit), held ? 1 : 0);
        for (int i = 0; i < 2; i++) expectOneAreaPerLevel(run, i, k.depth[i], columns, rows, held);
        TieLevelsRelease();
        expectNoAreaCarried(run, k.depth[0], columns, rows);
    }
}

} // namespace
