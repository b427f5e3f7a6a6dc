// Descriptor tables of layers (the "Histogram" column, added columns, their
// removal through the node path of the table), logarithmic bins against a
// reference computed here, node paths, the per-layer change time with its
// fallback for files written before it was kept, and one layer open twice.
#include "host/hostcore/kimg.h"
#include "host/hostcore/kfnp.h"
#include "host/hostcore/kimg_info.h"
#include "host/hostcore/kimg_testctl.h"
#include "host/hostcore/kmsc.h"
#include "host/hostcore/kmsc_testctl.h"
#include "host/hostcore/krga.h"
#include "host/hostcore/ksta.h"
#include "host/hostcore/kstr.h"
#include "host/hostcore/ktim_testctl.h"
#include "host/hostcore/tests/support/image_test_files.h"

#include <gtest/gtest.h>
#include <sys/stat.h>

#include <cmath>
#include <cstring>
#include <string>
#include <vector>

namespace {

std::string tempPath(const std::string &leaf)
{
    return testTempPath("kimg_table_", leaf);
}

/* A 70 x 50 continuous layer in 32 x 32 blocks. */
Ktc_ImageLayer layerOf(const char *name, int32_t type, int32_t pattern, double a, double b)
{
    // The values are given by position and must follow the order in which Ktc_ImageLayer declares
    // its fields. With 70 x 50 pixels in 32 x 32 blocks the layer has 3 x 2 blocks, the last
    // column and row of them partly filled.
    return Ktc_ImageLayer{name, 70, 50, type, KIMG_LAYER_CONTINUOUS, 32, 32, pattern, a, b, 0.0, 0, 11};
}

std::string writeFile(const std::string &leaf, const std::vector<Ktc_ImageLayer> &layers)
{
    // The path is returned even when writing fails. The failure is recorded, and the test meets it
    // again when it opens a layer of the file.
    std::string file = tempPath(leaf);
    Kerr_ErrorReport *err = nullptr;
    ktc_ImageWrite(file.c_str(), layers.data(), (int32_t)layers.size(), nullptr, &err);
    EXPECT_EQ(err, nullptr) << reportText(err);
    kerr_DeleteErrorReportEx(&err);
    return file;
}

Kimg_Layer *openLayer(const std::string &name)
{
    // The caller owns the handle and must close it. It can be null after a recorded failure, which
    // is why most tests assert on it before using it.
    Kerr_ErrorReport *err = nullptr;
    Kimg_Layer *layer = kimg_LayerOpen(name.c_str(), nullptr, &err, 0);
    EXPECT_NE(layer, nullptr) << reportText(err);
    kerr_DeleteErrorReportEx(&err);
    return layer;
}

std::vector<std::string> columnsOf(Kimg_Layer *layer)
{
    Kerr_ErrorReport *err = nullptr;
    Kstr_StringList *list = kimg_TableListColumns(layer, &err);
    EXPECT_EQ(err, nullptr) << reportText(err);
    kerr_DeleteErrorReportEx(&err);
    std::vector<std::string> names;
    // The names are copied because the list that holds them is deleted below. A null list gives an
    // empty result, so a layer without a table needs no special case in the tests.
    for (int32_t i = 0; list && i < list->count; i++) names.push_back(list->strings[i]);
    kstr_StringListDelete(list);
    return names;
}

void computeStatistics(Kimg_Layer *layer, const Kdsc_BinFunction *bins)
{
    // The bin function is set before the computation, which uses it, and must stay alive until
    // that is done. A null pointer is passed on as the option's value by tests that want no
    // particular bins.
    Kerr_ErrorReport *err = nullptr;
    kimg_LayerChangeOptions(layer, &err, KIMG_OPTION_BINFUNCTION, bins, 0);
    ASSERT_EQ(err, nullptr) << reportText(err);
    kimg_LayerComputeStatistics(layer, &err);
    ASSERT_EQ(err, nullptr) << reportText(err);
}

} // namespace

TEST(DescriptorTable, histogramIsItsColumnAndAddedColumnsFollow)
{
    std::string file = writeFile("columns.img", {layerOf("dem", KPIX_F32, KTC_IMAGE_NOISE, -5, 300)});
    std::string name = file + "(:dem)";
    Kimg_Layer *layer = openLayer(name);
    ASSERT_NE(layer, nullptr);
    // A table exists once there is something to put in it: a newly written layer has none, and the
    // statistics computed below create it together with the histogram.
    EXPECT_EQ(layer->table, nullptr);
    EXPECT_TRUE(columnsOf(layer).empty());
    computeStatistics(layer, nullptr);
    ASSERT_NE(layer->table, nullptr);
    EXPECT_STREQ(layer->table->node, ":dem:Descriptor_Table");
    EXPECT_EQ(columnsOf(layer), std::vector<std::string>{"Histogram"});
    // The handle is closed before columns are added, since the adding works by name on the file.
    // The layer opened afterwards must find them there.
    kimg_LayerClose(layer, nullptr);

    Kerr_ErrorReport *err = nullptr;
    const double names[] = {1, 2, 3};
    ktc_ImageTableColumnAdd(name.c_str(), "Class_Names", names, 3, &err);
    ASSERT_EQ(err, nullptr) << reportText(err);
    ktc_ImageTableColumnAdd(name.c_str(), "Red", names, 3, &err);
    ASSERT_EQ(err, nullptr) << reportText(err);
    layer = openLayer(name);
    ASSERT_NE(layer, nullptr);
    // The order matters as well: the histogram comes first, then the added columns in the order
    // they were added.
    EXPECT_EQ(columnsOf(layer), (std::vector<std::string>{"Histogram", "Class_Names", "Red"}));
    kimg_LayerClose(layer, nullptr);

    /* Columns without a histogram are a table too. */
    std::string bare = writeFile("bare.img", {layerOf("plain", KPIX_U8, KTC_IMAGE_RAMP, 0, 1)});
    ktc_ImageTableColumnAdd((bare + "(:plain)").c_str(), "Opacity", names, 3, &err);
    ASSERT_EQ(err, nullptr) << reportText(err);
    layer = openLayer(bare + "(:plain)");
    ASSERT_NE(layer, nullptr);
    EXPECT_NE(layer->table, nullptr);
    EXPECT_EQ(columnsOf(layer), std::vector<std::string>{"Opacity"});
    kimg_LayerClose(layer, nullptr);
}

TEST(DescriptorTable, removalTakesColumnsHistogramAndStatisticsInOneWrite)
{
    std::string file = writeFile("remove.img", {layerOf("a", KPIX_F32, KTC_IMAGE_NOISE, 0, 10),
                                               layerOf("b", KPIX_F32, KTC_IMAGE_NOISE, 0, 10)});
    Kerr_ErrorReport *err = nullptr;
    // Layer b gets the same statistics as a but is never removed from, so it shows at the end that
    // the removal stays within one layer.
    for (const char *l : {"(:a)", "(:b)"}) {
        Kimg_Layer *layer = openLayer(file + l);
        ASSERT_NE(layer, nullptr);
        computeStatistics(layer, nullptr);
        kimg_LayerClose(layer, nullptr);
    }
    const double values[] = {7};
    ktc_ImageTableColumnAdd((file + "(:a)").c_str(), "Class_Names", values, 1, &err);
    ASSERT_EQ(err, nullptr) << reportText(err);

    Kimg_Layer *layer = openLayer(file + "(:a)");
    ASSERT_NE(layer, nullptr);
    // Taken while the handle is open and its table is loaded, so that the removal can be seen to
    // release exactly what the handle held for it.
    int64_t live = ktc_HeapLiveBlocks();
    /* Only the table's own path below the layer names it. */
    for (const char *wrong : {"Descriptor_Table", ":dem:Descriptor_Table", ":Histogram", ""}) {
        // The names fail for different reasons: no leading colon, a full path that includes a
        // layer, a column instead of the table, and an empty string. After all four both columns
        // must still be there.
        kimg_TableRemove(layer, wrong, &err);
        EXPECT_NE(err, nullptr) << wrong;
        kerr_DeleteErrorReportEx(&err);
    }
    EXPECT_EQ(columnsOf(layer).size(), 2u);
    kimg_TableRemove(layer, ":Descriptor_Table", &err);
    ASSERT_EQ(err, nullptr) << reportText(err);
    EXPECT_EQ(layer->table, nullptr);
    // The difference is exact, so this also shows that the refused removals and the column
    // listings kept no blocks.
    EXPECT_EQ(ktc_HeapLiveBlocks(), live - 2); /* the table record and its node path */
    EXPECT_TRUE(columnsOf(layer).empty());
    // The statistics go with the table although the removal names the table alone, so a caller
    // that still needs them must read them first.
    EXPECT_EQ(kimg_StatisticsRead(layer, nullptr, &err), nullptr);
    kerr_DeleteErrorReportEx(&err);
    kimg_LayerClose(layer, nullptr);

    /* Reopened: nothing of the table is left; the other layer keeps its own. */
    layer = openLayer(file + "(:a)");
    ASSERT_NE(layer, nullptr);
    EXPECT_EQ(layer->table, nullptr);
    EXPECT_EQ(kimg_HistogramRead(layer, nullptr, nullptr, -1, &err), nullptr);
    kerr_DeleteErrorReportEx(&err);
    // The layer stays usable after the removal. New statistics bring back the histogram, but the
    // added Class_Names column does not return.
    computeStatistics(layer, nullptr);
    EXPECT_EQ(columnsOf(layer), std::vector<std::string>{"Histogram"});
    kimg_LayerClose(layer, nullptr);
    layer = openLayer(file + "(:b)");
    ASSERT_NE(layer, nullptr);
    EXPECT_EQ(columnsOf(layer), std::vector<std::string>{"Histogram"});
    Ksta_Statistics s;
    EXPECT_NE(kimg_StatisticsRead(layer, &s, &err), nullptr);
    kimg_LayerClose(layer, nullptr);
}

TEST(DescriptorTable, reducedLayersAndClosedLayersHaveNone)
{
    Ktc_ImageLayer big = layerOf("big", KPIX_U8, KTC_IMAGE_RAMP, 0, 1);
    // The usual 70 x 50 pixels are replaced before the file is written, so that the layer has a
    // level of factor 2 to open below.
    big.width = 130;
    big.height = 130;
    std::string file = writeFile("reduced.img", {big});
    Kerr_ErrorReport *err = nullptr;
    Kimg_Layer *layer = openLayer(file + "(:big)");
    ASSERT_NE(layer, nullptr);
    computeStatistics(layer, nullptr);
    kimg_LayerComputeReducedLayers(layer, nullptr, 0, 100, &err);
    ASSERT_EQ(err, nullptr) << reportText(err);
    kimg_LayerClose(layer, nullptr);
    layer = openLayer(file + "(:big:_ss_2)");
    ASSERT_NE(layer, nullptr);
    // The layer itself has a histogram at this point, but its reduced level does not show it, and
    // removing the table through the level is refused.
    EXPECT_EQ(layer->table, nullptr);
    EXPECT_TRUE(columnsOf(layer).empty());
    kimg_TableRemove(layer, ":Descriptor_Table", &err);
    EXPECT_NE(err, nullptr);
    kerr_DeleteErrorReportEx(&err);
    kimg_LayerClose(layer, nullptr);
    // A null layer has to be answered with a null result and an error report, not with a crash.
    EXPECT_EQ(kimg_TableListColumns(nullptr, &err), nullptr);
    EXPECT_NE(err, nullptr);
    kerr_DeleteErrorReportEx(&err);
    kimg_TableRemove(nullptr, ":Descriptor_Table", &err);
    EXPECT_NE(err, nullptr);
    kerr_DeleteErrorReportEx(&err);
}

/* Logarithmic bins of a noise layer against bins, median and mode computed
 * here from the stored pixels: value v goes to bin floor(ln(1 + v - min) /
 * ln(1 + max - min) n); a bin stands for min + exp((b + 1/2) L / n) - 1. */
TEST(LogarithmicBins, equalTheReference)
{
    Ktc_ImageLayer l = layerOf("noise", KPIX_F64, KTC_IMAGE_NOISE, 2.0, 5000.0);
    std::string file = writeFile("log.img", {l});
    Kimg_Layer *layer = openLayer(file + "(:noise)");
    ASSERT_NE(layer, nullptr);
    const int32_t n = 40;
    Kerr_ErrorReport *err = nullptr;
    // Kind 2 takes a bin count and a type, here 2 for logarithmic bins; the list ends with 0.
    Kdsc_BinFunction *bins = krga_CreateDefaultBinfStruct(2, &err, n, 2, 0);
    ASSERT_NE(bins, nullptr) << reportText(err);
    EXPECT_EQ(kdsc_BinFunctionType(bins), KSTA_BIN_LOG);
    computeStatistics(layer, bins);
    // The function can go once the statistics are computed, because the checks below use the
    // histogram and statistics read back from the layer.
    krga_DeleteDefaultBinfStruct(bins);

    std::vector<double> values;
    // The values come from the pattern function that describes the layer, not from a read. The
    // layer stores doubles, so no conversion stands between the two and the extremes can be
    // compared closely.
    for (int32_t y = 0; y < l.height; y++)
        for (int32_t x = 0; x < l.width; x++) values.push_back(ktc_ImagePatternValue(&l, x, y));
    double lo = values[0], hi = values[0];
    for (double v : values) {
        lo = std::fmin(lo, v);
        hi = std::fmax(hi, v);
    }
    const double span = std::log(1.0 + hi - lo);
    std::vector<double> expected(n, 0.0);
    // The largest value gives a ratio of 1 and so bin 40, which does not exist; the clamp puts it
    // into bin 39. With extremes of 2 and 5000 the span is ln(4999) = 8.517, and a value of 102
    // falls at ln(101) / 8.517 * 40 = 21.67, bin 21.
    for (double v : values) expected[std::min(n - 1, (int32_t)(std::log(1.0 + v - lo) / span * n))] += 1;
    // The inverse of the binning, taken at the middle of the bin. expm1 keeps its precision for
    // the small arguments of the first bins, where exp(x) - 1 would lose digits.
    auto binValue = [&](int32_t b) { return lo + std::expm1((b + 0.5) * span / n); };
    int32_t modeBin = 0, medianBin = -1;
    double cumulative = 0;
    for (int32_t b = 0; b < n; b++) {
        // The strict comparison keeps the lowest bin when several share the highest count.
        if (expected[b] > expected[modeBin]) modeBin = b;
        cumulative += expected[b];
        // The median bin is the first at which the running count reaches half of the 3500 values,
        // 1750. The -1 marks that none has been found yet, so later bins do not replace it.
        if (medianBin < 0 && cumulative >= values.size() / 2.0) medianBin = b;
    }

    Ksta_Histogram *h = kimg_HistogramRead(layer, nullptr, nullptr, -1, &err);
    ASSERT_NE(h, nullptr) << reportText(err);
    EXPECT_EQ(h->binFunctionType, KSTA_BIN_LOG);
    ASSERT_EQ(h->binCount, n);
    EXPECT_DOUBLE_EQ(h->minLimit, lo);
    EXPECT_DOUBLE_EQ(h->maxLimit, hi);
    // Bins are whole counts, so they are compared exactly. The data values derived from them below
    // are allowed an error that scales with the maximum.
    for (int32_t b = 0; b < n; b++) EXPECT_EQ(h->bins[b], expected[b]) << "bin " << b;
    /* The bins are narrow near the minimum: the first holds few values. */
    EXPECT_LT(expected[0], expected[n - 1]);
    for (int32_t b : {0, 7, n - 1}) EXPECT_NEAR(krga_BinToData(h, b, &err), binValue(b), 1e-9 * hi) << "bin " << b;
    Ksta_Statistics s;
    ASSERT_NE(kimg_StatisticsRead(layer, &s, &err), nullptr);
    EXPECT_NEAR(s.mode, binValue(modeBin), 1e-9 * hi);
    EXPECT_NEAR(s.median, binValue(medianBin), 1e-9 * hi);
    EXPECT_DOUBLE_EQ(s.minimum, lo);
    EXPECT_DOUBLE_EQ(s.maximum, hi);
    ksta_HistogramDelete(h);
    kimg_LayerClose(layer, nullptr);
}

TEST(LogarithmicBins, bitsOfEightBinAndDirectRestoresTheDefault)
{
    std::string file = writeFile("log8.img", {layerOf("ramp", KPIX_U8, KTC_IMAGE_RAMP, 0, 3)});
    Kimg_Layer *layer = openLayer(file + "(:ramp)");
    ASSERT_NE(layer, nullptr);
    Kerr_ErrorReport *err = nullptr;
    Kdsc_BinFunction *log = krga_CreateDefaultBinfStruct(2, &err, 16, 2, 0);
    // Kind 0 needs no count or type, so its list ends at once.
    Kdsc_BinFunction *direct = krga_CreateDefaultBinfStruct(0, &err, 0);
    ASSERT_NE(log, nullptr);
    ASSERT_NE(direct, nullptr);
    computeStatistics(layer, log);
    Ksta_Histogram *h = kimg_HistogramRead(layer, nullptr, nullptr, -1, &err);
    ASSERT_NE(h, nullptr);
    EXPECT_EQ(h->binFunctionType, KSTA_BIN_LOG);
    EXPECT_EQ(h->binCount, 16);
    ksta_HistogramDelete(h);
    // Computing again with another function must replace the stored histogram, not add to it or
    // keep the old bins. The 256 bins checked below give each 8-bit value a bin of its own.
    computeStatistics(layer, direct);
    h = kimg_HistogramRead(layer, nullptr, nullptr, -1, &err);
    ASSERT_NE(h, nullptr);
    EXPECT_EQ(h->binFunctionType, KSTA_BIN_DIRECT);
    EXPECT_EQ(h->binCount, 256);
    ksta_HistogramDelete(h);
    krga_DeleteDefaultBinfStruct(log);
    krga_DeleteDefaultBinfStruct(direct);
    kimg_LayerClose(layer, nullptr);
}

TEST(BinFunctions, createOnlyWhatTheStatisticsCanBin)
{
    struct Case {
        int32_t kind, count, type;
        int32_t expected; /* -1 refused */
    } cases[] = {{0, 0, 0, KSTA_BIN_DIRECT}, {2, 64, 1, KSTA_BIN_LINEAR}, {2, 64, 2, KSTA_BIN_LOG},
                 {2, 0, 2, -1},              {2, 65537, 1, -1},          {2, 8, 3, -1},
                 {1, 8, 1, -1}};
    // Of the kinds tried, 0 and 2 are accepted and 1 is refused. For kind 2 a count of 64 passes,
    // while 0 and 65537 do not, and type 3 is refused even with a usable count.
    for (const Case &c : cases) {
        Kerr_ErrorReport *err = nullptr;
        Kdsc_BinFunction *f = krga_CreateDefaultBinfStruct(c.kind, &err, c.count, c.type, 0);
        SCOPED_TRACE(std::to_string(c.kind) + " " + std::to_string(c.count) + " " + std::to_string(c.type));
        if (c.expected < 0) {
            EXPECT_EQ(f, nullptr);
            EXPECT_NE(err, nullptr);
        } else {
            ASSERT_NE(f, nullptr) << reportText(err);
            EXPECT_EQ(f->binFunctionType, c.expected);
        }
        kerr_DeleteErrorReportEx(&err);
        // This runs for the refused cases too, so the delete function has to accept a null
        // pointer.
        krga_DeleteDefaultBinfStruct(f);
    }
    /* A logarithmic function over [10, 10 + e^4 - 1] in 4 bins: centres at e^(b + 1/2) - 1 above 10. */
    Ksta_Histogram h = {4, KSTA_BIN_LOG, 10.0, 10.0 + std::expm1(4.0), nullptr};
    Kerr_ErrorReport *err = nullptr;
    // The logarithmic span is ln(1 + e^4 - 1) = 4, so each of the 4 bins is one unit wide and bin
    // 0 stands for 10 + e^0.5 - 1, about 10.65. The histogram has no bin array, so the conversion
    // must work from the limits and the count alone.
    for (int32_t b = 0; b < 4; b++) EXPECT_NEAR(krga_BinToData(&h, b, &err), 10.0 + std::expm1(b + 0.5), 1e-12);
    EXPECT_EQ(err, nullptr);
}

TEST(NodePaths, lengthAndTheRestBelowANode)
{
    // The length is the number of nodes: a lone colon is the root with none. A missing leading
    // colon, an empty node, a trailing colon and an empty string are all refused with -1.
    struct Case {
        const char *path;
        int32_t length;
    } lengths[] = {{":", 0}, {":dem", 1}, {":dem:Descriptor_Table", 2}, {":a:b:c", 3},
                   {"dem", -1}, {":a::b", -1}, {":a:", -1}, {"", -1}};
    for (const Case &c : lengths) {
        Kerr_ErrorReport *err = nullptr;
        EXPECT_EQ(kfnp_NodePathLength(c.path, &err), c.length) << c.path;
        // An error report must come with -1 and with nothing else, so callers may test either one.
        EXPECT_EQ(err != nullptr, c.length < 0) << c.path;
        kerr_DeleteErrorReportEx(&err);
    }
    Kerr_ErrorReport *err = nullptr;
    EXPECT_EQ(kfnp_NodePathLength(nullptr, &err), -1);
    kerr_DeleteErrorReportEx(&err);

    // The size is the room for the result and its closing zero, not for the path: ":c" fits in 3
    // bytes but not in 2, although the path is longer than both. Skipping all three nodes leaves
    // ":", and skipping a fourth is refused.
    struct Get {
        const char *path;
        int32_t size, skip;
        const char *expected; /* null: refused */
    } gets[] = {{":dem:Descriptor_Table", 384, 1, ":Descriptor_Table"},
                {":a:b:c", 384, 0, ":a:b:c"},
                {":a:b:c", 384, 2, ":c"},
                {":a:b:c", 384, 3, ":"},
                {":a:b:c", 384, 4, nullptr},
                {":a:b:c", 384, -1, nullptr},
                {":a:b:c", 3, 2, ":c"},
                {":a:b:c", 2, 2, nullptr},
                {"a:b", 384, 0, nullptr}};
    int64_t live = ktc_HeapLiveBlocks();
    for (const Get &g : gets) {
        char *rest = kfnp_NodePathGet(g.path, g.size, g.skip, &err);
        SCOPED_TRACE(std::string(g.path) + " " + std::to_string(g.size) + " " + std::to_string(g.skip));
        if (g.expected) {
            ASSERT_NE(rest, nullptr) << reportText(err);
            EXPECT_STREQ(rest, g.expected);
        } else {
            EXPECT_EQ(rest, nullptr);
            EXPECT_NE(err, nullptr);
        }
        // The returned string belongs to the caller. Refused cases pass a null pointer here, and
        // the count after the loop shows that they left nothing allocated.
        kmsc_HeapFree(rest);
        kerr_DeleteErrorReportEx(&err);
    }
    EXPECT_EQ(ktc_HeapLiveBlocks(), live);
}

/* What a layer shows as its last change: set by its own pixel writes and
 * statistics, not by those of another layer of the file. */
TEST(LayerChangeTime, followsTheLayersOwnPixelsAndStatistics)
{
    // A clock set by hand makes the stored times exact, so they can be compared with == and
    // without waiting between the steps.
    ktc_TimeClockSet(1000000);
    std::string file = writeFile("times.img", {layerOf("a", KPIX_U8, KTC_IMAGE_RAMP, 0, 1),
                                              layerOf("b", KPIX_U8, KTC_IMAGE_RAMP, 0, 1)});
    Kerr_ErrorReport *err = nullptr;
    // Opens the layer anew for each question, so the answer comes from the file and not from what
    // an open handle remembers.
    auto timeOf = [&](const char *layerPart) {
        Kimg_Layer *layer = openLayer(file + layerPart);
        double t = kimg_LayerGetTimeStamp(layer, &err);
        EXPECT_EQ(err, nullptr) << reportText(err);
        kimg_LayerClose(layer, nullptr);
        return t;
    };
    EXPECT_EQ(timeOf("(:a)"), 1000000.0);
    EXPECT_EQ(timeOf("(:b)"), 1000000.0);

    ktc_TimeClockSet(1000500);
    Kimg_Layer *b = openLayer(file + "(:b)");
    Kimg_PixelRect *rect = kimg_PixelRectCreate(3, 3, KPIX_U8, &err);
    kimg_LayerWrite(b, 5, 5, 3, 3, rect, &err);
    ASSERT_EQ(err, nullptr) << reportText(err);
    // The handle that wrote the pixels must show the new time at once, before it is closed.
    EXPECT_EQ(kimg_LayerGetTimeStamp(b, &err), 1000500.0);
    ktc_TimeClockSet(1000900);
    kimg_LayerComputeStatistics(b, &err);
    ASSERT_EQ(err, nullptr) << reportText(err);
    kimg_LayerClose(b, nullptr);
    kimg_PixelRectDelete(rect, nullptr);
    // Layer a still shows its first time although its file has been written twice since. A time
    // taken from the file as a whole would fail here.
    EXPECT_EQ(timeOf("(:a)"), 1000000.0);
    EXPECT_EQ(timeOf("(:b)"), 1000900.0);
    // The clock setting is shared by the tests of the program, so the fixed time must not stay in
    // force for the ones that run later.
    ktc_TimeClockSet(0);
}

/* A layer stored without a change time, as files written before it was
 * kept are: its file's modification time stands for it. */
TEST(LayerChangeTime, aLayerWithoutOneTakesTheFileTime)
{
    std::string file = writeFile("old.img", {layerOf("a", KPIX_U8, KTC_IMAGE_RAMP, 0, 1)});
    Kerr_ErrorReport *err = nullptr;
    Ktc_ImageLayer old = layerOf("old", KPIX_U8, KTC_IMAGE_CONSTANT, 0, 0);
    // The record is added to a finished file that already holds a layer with a time, so the
    // missing time belongs to the one layer and not to the file.
    ktc_ImageLayerRecordAdd(file.c_str(), &old, &err);
    ASSERT_EQ(err, nullptr) << reportText(err);
    struct stat info;
    // The file's time is taken after the last write. From here on the layer is just opened and
    // asked, so the time should not move before the comparison.
    ASSERT_EQ(stat(file.c_str(), &info), 0);
    Kimg_Layer *layer = openLayer(file + "(:old)");
    ASSERT_NE(layer, nullptr);
    EXPECT_DOUBLE_EQ(kimg_LayerGetTimeStamp(layer, &err), info.st_mtim.tv_sec + info.st_mtim.tv_nsec * 1e-9);
    EXPECT_EQ(err, nullptr) << reportText(err);
    kimg_LayerClose(layer, nullptr);
}

/* One layer open twice: each handle sees what the other wrote, both ways,
 * after both have read (and cached) the blocks. */
TEST(LayerOpenTwice, eachHandleSeesTheOthersWrites)
{
    std::string file = writeFile("twice.img", {layerOf("a", KPIX_U16, KTC_IMAGE_RAMP, 100, 1)});
    Kimg_Layer *first = openLayer(file + "(:a)");
    Kimg_Layer *second = openLayer(file + "(:a)");
    ASSERT_NE(first, nullptr);
    ASSERT_NE(second, nullptr);
    Kerr_ErrorReport *err = nullptr;
    Kimg_PixelRect *rect = kimg_PixelRectCreate(70, 50, KPIX_U16, &err);
    // Reads the whole layer for one pixel, so that the handle has been through all 3 x 2 blocks
    // and may hold old copies of them. The rectangle is captured by reference, which lets the same
    // function work with the new one made after reopening.
    auto pixel = [&](Kimg_Layer *layer, int32_t x, int32_t y) {
        kimg_LayerRead(layer, 0, 0, 70, 50, rect, &err);
        EXPECT_EQ(err, nullptr) << reportText(err);
        return ((uint16_t *)rect->data)[y * 70 + x];
    };
    auto put = [&](Kimg_Layer *layer, int32_t x, int32_t y, uint16_t value) {
        Kimg_PixelRect *one = kimg_PixelRectCreate(1, 1, KPIX_U16, &err);
        *(uint16_t *)one->data = value;
        kimg_LayerWrite(layer, x, y, 1, 1, one, &err);
        EXPECT_EQ(err, nullptr) << reportText(err);
        kimg_PixelRectDelete(one, nullptr);
    };
    // Both handles read before anything is written, because a handle that had cached nothing would
    // see the new values in any case. The ramp starts at 100 and gives 140 here.
    EXPECT_EQ(pixel(first, 40, 40), 140);
    EXPECT_EQ(pixel(second, 40, 40), 140);
    put(first, 40, 40, 9001);
    EXPECT_EQ(pixel(second, 40, 40), 9001);
    // This pixel is in block column 0 and the earlier one in block column 1, both in block row 1,
    // so the two handles have each changed a different block.
    put(second, 3, 35, 4242);
    EXPECT_EQ(pixel(first, 3, 35), 4242);
    // The second handle's write must not bring back the older pixels that it had read before the
    // first one wrote.
    EXPECT_EQ(pixel(first, 40, 40), 9001);
    /* Statistics computed through one are read through the other. */
    kimg_LayerComputeStatistics(second, &err);
    ASSERT_EQ(err, nullptr) << reportText(err);
    Ksta_Statistics s;
    ASSERT_NE(kimg_StatisticsRead(first, &s, &err), nullptr) << reportText(err);
    // The value 9001 was written through the first handle but the statistics were computed through
    // the second, so this maximum shows that the computation used the other handle's pixels.
    EXPECT_EQ(s.maximum, 9001);
    kimg_PixelRectDelete(rect, nullptr);
    kimg_LayerClose(first, nullptr);
    kimg_LayerClose(second, nullptr);
    /* Reopened, the file holds both writes. */
    Kimg_Layer *again = openLayer(file + "(:a)");
    rect = kimg_PixelRectCreate(70, 50, KPIX_U16, &err);
    EXPECT_EQ(pixel(again, 40, 40), 9001);
    EXPECT_EQ(pixel(again, 3, 35), 4242);
    kimg_PixelRectDelete(rect, nullptr);
    kimg_LayerClose(again, nullptr);
}
