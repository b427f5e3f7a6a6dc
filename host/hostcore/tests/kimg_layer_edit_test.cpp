// Layer edits of image files: renaming keeps pixels, map info and the other
// layers; removal takes one layer with its blocks; type changes are written;
// reduced layers are removed; files this process may not write open for
// reading; the coverage preference sizes default skip factors; the history
// of a file takes events, and its removal never touches the image.
#include "host/hostcore/kimg.h"
#include "host/hostcore/kimg_info.h"
#include "host/hostcore/khis.h"
#include "host/hostcore/kfio.h"
#include "host/hostcore/kfio_testctl.h"
#include "host/hostcore/kmsc.h"
#include "host/hostcore/kmsc_testctl.h"
#include "host/hostcore/kpmg_testctl.h"
#include "host/hostcore/kstr.h"
#include "host/hostcore/ktim.h"
#include "host/hostcore/ktim_testctl.h"
#include "host/hostcore/kimg_testctl.h"
#include "host/hostcore/tests/support/image_test_files.h"

#include <gtest/gtest.h>
#include <cmath>
#include <cstdio>
#include <fstream>
#include <sstream>
#include <string>
#include <vector>

namespace {

// Checks edits made to whole layers and to the history file kept beside an image. The fixture
// writes a fresh three-layer file before a test body runs and keeps the pattern records, so the
// same formula that filled a layer can later say what it should hold. The tests edit by full layer
// name or through an open layer, reopen where the stored state matters, and then compare names,
// types or pixels. Write denial, preferences and the clock are switches outside the fixture's own
// data, so they are reset after the body. An error report stays in the caller's pointer until
// deleted, which is why expected failures are cleared before the next call is judged.
std::string tempPath(const std::string &leaf) { return testTempPath("kimg_edit_", leaf); }

// Builds a record that serves twice: ktc_ImageWrite fills the layer from it, and expectPixels
// later recomputes the same values from it. Only the start value `a` differs between layers, so a
// mix-up of two layers shows in the pixels and not just in the size. The name pointer is kept, not
// copied, so it must outlive the record.
Ktc_ImageLayer rampLayer(const char *name, int32_t w, int32_t h, int32_t layerType, double a)
{
    Ktc_ImageLayer l = {};
    l.name = name;
    l.width = w;
    l.height = h;
    l.pixelType = KPIX_U8;
    l.layerType = layerType;
    l.blockWidth = 16;
    l.blockHeight = 16;
    l.pattern = KTC_IMAGE_RAMP;
    l.a = a;
    l.b = 1;
    l.c = 2;
    return l;
}

std::vector<std::string> names(const std::string &file)
{
    Kerr_ErrorReport *err = nullptr;
    Kstr_StringList *list = kimg_LayerGetNames(file.c_str(), nullptr, &err);
    std::vector<std::string> out;
    EXPECT_EQ(err, nullptr) << reportText(err);
    kerr_DeleteErrorReportEx(&err);
    // The list is null when the read fails. The loop then adds nothing and the caller gets an
    // empty vector, so its comparison fails as well as the check above.
    for (int32_t i = 0; list && i < list->count; i++) out.push_back(list->strings[i]);
    kstr_StringListDelete(list);
    return out;
}

/* Every pixel of the layer equals the pattern. */
void expectPixels(const std::string &layerName, const Ktc_ImageLayer &pattern)
{
    Kerr_ErrorReport *err = nullptr;
    Kimg_Layer *layer = kimg_LayerOpen(layerName.c_str(), nullptr, &err, 0);
    ASSERT_NE(layer, nullptr) << reportText(err);
    // Reading into doubles keeps stored 8-bit values exact, so the comparison below needs no
    // tolerance. The expected value is capped at 255 because that is the largest value the layer's
    // type can hold.
    Kimg_PixelRect *rect = kimg_PixelRectCreate(pattern.width, pattern.height, KPIX_F64, &err);
    kimg_LayerRead(layer, 0, 0, pattern.width, pattern.height, rect, &err);
    ASSERT_EQ(err, nullptr) << reportText(err);
    const double *v = (const double *)rect->data;
    for (int32_t y = 0; y < pattern.height; y++)
        for (int32_t x = 0; x < pattern.width; x++)
            ASSERT_EQ(v[y * pattern.width + x], std::fmin(255.0, ktc_ImagePatternValue(&pattern, x, y)))
                << x << "," << y;
    kimg_PixelRectDelete(rect, nullptr);
    kimg_LayerClose(layer, nullptr);
}

class LayerEdit : public ::testing::Test {
protected:
    // A fatal failure in here makes gtest skip the test body, so the bodies may rely on the file
    // being complete.
    void SetUp() override
    {
        /* ctest runs each test in its own process at the same time as the
         * others, so every test writes its own file. */
        file = tempPath(std::string(::testing::UnitTest::GetInstance()->current_test_info()->name()) + ".img");
        // The sizes leave partial blocks at the edges: with 16 x 16 blocks, 33 x 17 pixels need 3
        // x 2 blocks and 5 x 140 need 1 x 9. The element at index i describes "Layer_" followed by
        // i + 1, and the 561 pixels of Layer_2 are what the coverage test counts on, so changing a
        // size here changes expectations there.
        layers = {rampLayer("Layer_1", 20, 10, 0, 1), rampLayer("Layer_2", 33, 17, 1, 5),
                  rampLayer("Layer_3", 5, 140, 1, 9)};
        Kprj_MapInfo map = {};
        static char proName[] = "UTM", units[] = "meters";
        map.proName.data = proName;
        // The counts include the terminating zero: three letters and a zero make 4, and six and a
        // zero make 7.
        map.proName.count = 4;
        map.units.data = units;
        map.units.count = 7;
        // Corner coordinates are pixel centres, so a width of 33 pixels spans 32 steps and a
        // height of 17 spans 16. The numbers therefore fit Layer_2, the layer whose map info is
        // read back after the rename.
        map.upperLeftCenter.x = 100;
        map.upperLeftCenter.y = 200;
        map.lowerRightCenter.x = 100 + 32;
        map.lowerRightCenter.y = 200 - 16;
        map.pixelSize.width = 1;
        map.pixelSize.height = 1;
        Kerr_ErrorReport *err = nullptr;
        ktc_ImageWrite(file.c_str(), layers.data(), 3, &map, &err);
        ASSERT_EQ(err, nullptr) << reportText(err);
    }
    // gtest runs this even after a fatal failure in the body, so a test that stops early cannot
    // leave writing denied, a preference set or the clock fixed.
    void TearDown() override
    {
        ktc_FileWriteDeny(nullptr, 0);
        ktc_PreferencesClear();
        ktc_TimeClockSet(0);
    }
    std::string layerName(const char *name) { return file + "(:" + name + ")"; }
    std::string file;
    // Patterns as written, in file order. Tests that rename or remove a layer still use the
    // original element, because only its size and pattern matter to expectPixels.
    std::vector<Ktc_ImageLayer> layers;
};

TEST_F(LayerEdit, renameKeepsPixelsMapInfoAndOrder)
{
    Kerr_ErrorReport *err = nullptr;
    // The count is taken just before the rename and compared before anything else allocates, so a
    // difference can only come from the rename itself.
    int64_t start = ktc_HeapLiveBlocks();
    kimg_LayerChangeName(layerName("Layer_2").c_str(), "Renamed_2", nullptr, &err);
    ASSERT_EQ(err, nullptr) << reportText(err);
    EXPECT_EQ(ktc_HeapLiveBlocks(), start);
    EXPECT_EQ(names(file), (std::vector<std::string>{layerName("Layer_1"), layerName("Renamed_2"),
                                                      layerName("Layer_3")}));
    expectPixels(layerName("Renamed_2"), layers[1]);
    expectPixels(layerName("Layer_1"), layers[0]);
    Kimg_Layer *layer = kimg_LayerOpen(layerName("Renamed_2").c_str(), nullptr, &err, 0);
    ASSERT_NE(layer, nullptr);
    Kprj_MapInfo *map = kimg_MapInfoRead(layer, &err);
    ASSERT_NE(map, nullptr) << reportText(err);
    double upperLeftX = map->upperLeftCenter.x; /* records are packed to 4 bytes */
    EXPECT_EQ(upperLeftX, 100);
    EXPECT_STREQ(map->proName.data, "UTM");
    kprj_MapInfoFree(&map);
    kimg_LayerClose(layer, nullptr);
    /* The old name is gone. */
    EXPECT_EQ(kimg_LayerOpen(layerName("Layer_2").c_str(), nullptr, &err, 0), nullptr);
    // The failed open above left a report that this test owns.
    kerr_DeleteErrorReportEx(&err);
}

TEST_F(LayerEdit, renameRefusesTakenAndInvalidNamesChangingNothing)
{
    // A name already in use, an empty name, two names holding characters that the form file(:Name)
    // uses as separators, and no name at all.
    const char *refused[] = {"Layer_3", "", "a:b", "a(b", nullptr};
    for (const char *name : refused) {
        // The pointer starts null on every pass, so a report from one refused name cannot count as
        // the refusal of the next.
        Kerr_ErrorReport *err = nullptr;
        kimg_LayerChangeName(layerName("Layer_1").c_str(), name, nullptr, &err);
        EXPECT_NE(err, nullptr) << (name ? name : "(null)");
        kerr_DeleteErrorReportEx(&err);
    }
    Kerr_ErrorReport *err = nullptr;
    kimg_LayerChangeName(layerName("Missing").c_str(), "Other", nullptr, &err);
    EXPECT_NE(err, nullptr);
    kerr_DeleteErrorReportEx(&err);
    // One comparison covers all the refusals above: had any of them altered a name or the order,
    // the list would differ.
    EXPECT_EQ(names(file), (std::vector<std::string>{layerName("Layer_1"), layerName("Layer_2"),
                                                      layerName("Layer_3")}));
    expectPixels(layerName("Layer_1"), layers[0]);
}

TEST_F(LayerEdit, removeTakesOneLayerAndLeavesTheOthers)
{
    Kerr_ErrorReport *err = nullptr;
    kimg_LayerRemove(layerName("Layer_1").c_str(), nullptr, &err);
    ASSERT_EQ(err, nullptr) << reportText(err);
    EXPECT_EQ(names(file), (std::vector<std::string>{layerName("Layer_2"), layerName("Layer_3")}));
    expectPixels(layerName("Layer_2"), layers[1]);
    expectPixels(layerName("Layer_3"), layers[2]);
    /* A new layer of the removed name would not see its old blocks. */
    kimg_LayerRemove(layerName("Layer_1").c_str(), nullptr, &err);
    // The second removal must fail, since the name no longer leads to a layer.
    EXPECT_NE(err, nullptr);
    kerr_DeleteErrorReportEx(&err);
}

TEST_F(LayerEdit, typeChangeIsWrittenBothWays)
{
    Kerr_ErrorReport *err = nullptr;
    Kimg_Layer *layer = kimg_LayerOpen(layerName("Layer_1").c_str(), nullptr, &err, 4, 1, 0);
    ASSERT_NE(layer, nullptr) << reportText(err);
    kimg_LayerLayerTypeChange(layer, KIMG_LAYER_CONTINUOUS, &err);
    ASSERT_EQ(err, nullptr) << reportText(err);
    EXPECT_EQ(layer->layerType, KIMG_LAYER_CONTINUOUS);
    kimg_LayerClose(layer, nullptr);
    // Closing and opening again makes the check depend on what the file holds and not on the field
    // that the change set in the first Kimg_Layer.
    layer = kimg_LayerOpen(layerName("Layer_1").c_str(), nullptr, &err, 4, 1, 0);
    ASSERT_NE(layer, nullptr);
    EXPECT_EQ(layer->layerType, KIMG_LAYER_CONTINUOUS);
    kimg_LayerLayerTypeChange(layer, KIMG_LAYER_THEMATIC, &err);
    EXPECT_EQ(err, nullptr) << reportText(err);
    // Only the continuous and thematic types are accepted here. The refused request must also
    // leave the type alone, which the thematic value found after the next open confirms.
    kimg_LayerLayerTypeChange(layer, KIMG_LAYER_FFT, &err);
    EXPECT_NE(err, nullptr);
    kerr_DeleteErrorReportEx(&err);
    kimg_LayerClose(layer, nullptr);
    layer = kimg_LayerOpen(layerName("Layer_1").c_str(), nullptr, &err, KIMG_OPEN_READONLY, 0);
    EXPECT_EQ(layer->layerType, KIMG_LAYER_THEMATIC);
    /* A layer open for reading refuses the change. */
    kimg_LayerLayerTypeChange(layer, KIMG_LAYER_CONTINUOUS, &err);
    EXPECT_NE(err, nullptr);
    kerr_DeleteErrorReportEx(&err);
    kimg_LayerClose(layer, nullptr);
}

TEST_F(LayerEdit, reducedLayersAreRemoved)
{
    Kerr_ErrorReport *err = nullptr;
    Kimg_Layer *layer = kimg_LayerOpen(layerName("Layer_3").c_str(), nullptr, &err, 4, 1, 0);
    ASSERT_NE(layer, nullptr);
    kimg_LayerChangeOptions(layer, &err, KIMG_OPTION_REDUCE, 0);
    kimg_LayerClose(layer, &err);
    // One check covers the open, the option and the close, because all three share err. The close
    // is given err too, so that a failure while finishing the reduced layers is not lost.
    ASSERT_EQ(err, nullptr) << reportText(err);
    layer = kimg_LayerOpen(layerName("Layer_3").c_str(), nullptr, &err, 0);
    EXPECT_EQ(kimg_SSLayerValid(layer, &err), 1);
    kimg_LayerClose(layer, nullptr);
    kimg_SSLayerRemove(layerName("Layer_3").c_str(), nullptr, &err);
    ASSERT_EQ(err, nullptr) << reportText(err);
    layer = kimg_LayerOpen(layerName("Layer_3").c_str(), nullptr, &err, 0);
    EXPECT_EQ(kimg_SSLayerValid(layer, &err), 0);
    // Clears whatever the query may have reported about the absent reduced layers, so the last
    // check below judges the second removal alone.
    kerr_DeleteErrorReportEx(&err);
    kimg_LayerClose(layer, nullptr);
    expectPixels(layerName("Layer_3"), layers[2]);
    /* None to remove is no failure. */
    kimg_SSLayerRemove(layerName("Layer_3").c_str(), nullptr, &err);
    EXPECT_EQ(err, nullptr);
}

TEST_F(LayerEdit, aFileRefusedForWritingOpensForReading)
{
    Kerr_ErrorReport *err = nullptr;
    ktc_FileWriteDeny(file.c_str(), 1);
    EXPECT_EQ(kfio_FileWritable(file.c_str()), 0);
    // Write access is asked for while the file is denied. The open still succeeds, and the layer
    // it returns reports itself as read-only.
    Kimg_Layer *layer = kimg_LayerOpen(layerName("Layer_1").c_str(), nullptr, &err, 4, 1, 25, 0);
    ASSERT_NE(layer, nullptr) << reportText(err);
    EXPECT_EQ(kimg_LayerReadOnlyQuery(layer, &err), 1);
    kimg_LayerClose(layer, nullptr);
    ktc_FileWriteDeny(file.c_str(), 0);
    EXPECT_EQ(kfio_FileWritable(file.c_str()), 1);
    // A new open is made after the denial is lifted, so the answer below comes from a layer opened
    // while the file was writable.
    layer = kimg_LayerOpen(layerName("Layer_1").c_str(), nullptr, &err, 4, 1, 25, 0);
    EXPECT_EQ(kimg_LayerReadOnlyQuery(layer, &err), 0);
    kimg_LayerClose(layer, nullptr);
}

TEST_F(LayerEdit, coveragePreferenceSizesDefaultSkipFactors)
{
    struct Case {
        const char *preference; /* null: none */
        int32_t skip;
    } cases[] = {{nullptr, 1}, {"100", 5}, {"561", 1}, {"560", 2}, {"0", 1}, {"many", 1}};
    /* Layer_2 is 33 x 17 = 561 pixels; skip 5 counts 7 x 4 = 28. */
    for (const Case &k : cases) {
        // The limit is inclusive: 561 keeps skip 1 because the whole layer has exactly 561 pixels,
        // while 560 forces skip 2, which counts 17 x 9 = 153. Zero and text that is not a number
        // behave as if no preference were set.
        ktc_PreferenceSet("image", "statistics_coverage", k.preference);
        Kerr_ErrorReport *err = nullptr;
        Kimg_Layer *layer = kimg_LayerOpen(layerName("Layer_2").c_str(), nullptr, &err, 0);
        int32_t x = 0, y = 0;
        kimg_LayerDetermineStatisticsSkip(layer, &x, &y, &err);
        EXPECT_EQ(err, nullptr);
        int32_t expected = k.skip;
        if (k.preference && std::string(k.preference) == "100") {
            // For "100" the smallest factor that fits is worked out here and replaces the table's
            // entry: skip 1 counts 561, skip 2 counts 17 x 9 = 153, skip 3 counts 11 x 6 = 66, so
            // 3 is expected. Counts round up because a partial step still samples a pixel.
            expected = 1;
            while (std::ceil(33.0 / expected) * std::ceil(17.0 / expected) > 100) expected++;
        }
        EXPECT_EQ(x, expected) << (k.preference ? k.preference : "none");
        EXPECT_EQ(y, expected);
        kimg_LayerClose(layer, nullptr);
    }
}

TEST_F(LayerEdit, historyTakesEventsAndItsRemovalLeavesTheImage)
{
    std::string name = file;
    // A history left by an earlier run would make the open below succeed, so it is removed first.
    remove((name + ".hist").c_str());
    // With the clock fixed, the time stamped on the event can be predicted and compared as text.
    ktc_TimeClockSet(86400 * 365);
    Kerr_ErrorReport *err = nullptr;
    EXPECT_EQ(khis_HistoryOpen(name.c_str(), &err), nullptr);
    EXPECT_EQ(err, nullptr);
    Khis_History *history = khis_HistoryCreate(name.c_str(), &err);
    ASSERT_NE(history, nullptr);
    Khis_Event *event = khis_EventCreate(0, 0, "first\nline", nullptr);
    char *when = ktim_TimeConvert(86400 * 365, nullptr);
    // Keeps the text up to its first line break, or all of it if there is none, since the event
    // report puts the time and the message on one line.
    std::string stamp = std::string(when).substr(0, std::string(when).find('\n'));
    kmsc_HeapFree(when);
    EXPECT_EQ(std::string(khis_EventReport(event)), stamp + ": first line");
    khis_HistoryEventAdd(history, event, &err);
    EXPECT_EQ(err, nullptr) << reportText(err);
    // The event is destroyed while the history is still open, so the history must not need it once
    // the add has returned.
    khis_EventDestroy(event);
    khis_HistoryClose(history, nullptr);
    history = khis_HistoryOpen(name.c_str(), &err);
    ASSERT_NE(history, nullptr);
    Kstr_StringList *lines = khis_HistoryReport(history, &err);
    ASSERT_EQ(lines->count, 1);
    EXPECT_EQ(std::string(lines->strings[0]), stamp + ": first line");
    kstr_StringListDelete(lines);
    khis_HistoryClose(history, nullptr);
    khis_HistoryDelete(name.c_str(), &err);
    EXPECT_EQ(err, nullptr);
    EXPECT_EQ(kfio_FileExists((name + ".hist").c_str(), nullptr), 0);
    EXPECT_EQ(kfio_FileExists(name.c_str(), nullptr), 1);
    expectPixels(layerName("Layer_1"), layers[0]);
    // Deleting a history that no longer exists is not a failure.
    khis_HistoryDelete(name.c_str(), &err);
    EXPECT_EQ(err, nullptr);
}

} // namespace
