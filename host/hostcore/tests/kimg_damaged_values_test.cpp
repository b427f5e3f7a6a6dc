// Values read from image files are checked: statistics, map info and map
// models whose stored numbers no write could have made (a damaged file) are
// reported, naming the file and the layer. The stored objects are damaged
// through SQLite directly: a node's blob is decoded, one value changed, and
// the blob encoded and stored again.
#include "host/hostcore/kimg.h"
#include "host/hostcore/kimg_testctl.h"
#include "host/hostcore/khfa.h"
#include "host/hostcore/kmif.h"
#include "host/hostcore/kmif_internal.h"
#include "host/hostcore/kmsc.h"
#include "host/hostcore/kprj.h"
#include "host/hostcore/ksta.h"
#include "host/hostcore/kxfr.h"
#include "host/hostcore/kfga_poly.h"
#include "host/hostcore/tests/support/image_test_files.h"

#include <gtest/gtest.h>
#include <sqlite3.h>

#include <cmath>
#include <cstring>
#include <functional>
#include <limits>
#include <string>
#include <unistd.h>

namespace {

// NaN fails every ordered comparison, so a check such as x < 0 lets it pass, while infinity
// satisfies x >= 0. The cases below therefore try both kinds.
const double nan = std::numeric_limits<double>::quiet_NaN();
const double inf = std::numeric_limits<double>::infinity();

#pragma pack(push, 4)
// Laid over the object that damage() decodes, so the order, types and packing of the fields must
// match the design "Kimg_Statistics". The fields take 48 + 8 + 16 = 72 bytes; a field moved or
// resized here would make the tests change some other value.
struct StoredStatistics {
    double minimum, maximum, mean, median, mode, stddev;
    int32_t skipX, skipY;
    double pixelCount, timeStamp;
};
// The decoded object holds only a pointer, so a test changes the map info behind it and must first
// check that it is not null.
struct StoredMapInfo {
    Kprj_MapInfo *mapInfo;
};
struct MapModel {
    Kprj_CharStr proName, units;
    double affine[6];
};
struct StoredMapModel {
    MapModel *model;
};
#pragma pack(pop)

// Decodes node `child` of layer `layer` in `file` as `design` into a new
// object, lets `change` alter it, and stores it back with SQLite.
void damage(const std::string &file, const char *layer, const char *child, const char *designName,
            const std::function<void(void *)> &change)
{
    // The file is opened here for its dictionary, which supplies the design. It stays open to the
    // end because the design is still needed to encode and free the object.
    Khfa_File *f = khfa_FileOpen(file.c_str(), "rb", nullptr, nullptr, 0);
    ASSERT_NE(f, nullptr);
    const Kmif_Design *design = kmif_FindDesignByName(khfa_FileDictionary(f), designName, nullptr);
    ASSERT_NE(design, nullptr) << designName;
    sqlite3 *db = nullptr;
    ASSERT_EQ(sqlite3_open_v2(file.c_str(), &db, SQLITE_OPEN_READWRITE, nullptr), SQLITE_OK);
    // Nodes form a tree through their parent ids. The inner query finds the layer below node 1 and
    // the outer one its child, so a "Statistics" node of another layer is not picked up.
    const char *select = "SELECT id, data FROM khfa_node WHERE name = ?2 AND parent = "
                         "(SELECT id FROM khfa_node WHERE name = ?1 AND parent = 1)";
    sqlite3_stmt *s = nullptr;
    ASSERT_EQ(sqlite3_prepare_v2(db, select, -1, &s, nullptr), SQLITE_OK);
    sqlite3_bind_text(s, 1, layer, -1, SQLITE_STATIC);
    sqlite3_bind_text(s, 2, child, -1, SQLITE_STATIC);
    ASSERT_EQ(sqlite3_step(s), SQLITE_ROW) << "no node " << child << " below " << layer;
    sqlite3_int64 id = sqlite3_column_int64(s, 0);
    void *object = kmif_ObjectAllocate(design, nullptr);
    ASSERT_NE(object, nullptr);
    // The blob's memory belongs to the statement, so it has to be decoded before sqlite3_finalize
    // releases it.
    ASSERT_EQ(kmif_ConvertToHost(sqlite3_column_bytes(s, 1), sqlite3_column_blob(s, 1), design, object, nullptr), 1);
    sqlite3_finalize(s);
    change(object);
    // The changed object goes into a buffer of its own, whose length comes back in size; the
    // stored blob's old length is not relied on.
    int32_t size = 0;
    void *buffer = kmif_EncodeToNewBuffer(object, design, &size, nullptr);
    ASSERT_NE(buffer, nullptr);
    ASSERT_EQ(sqlite3_prepare_v2(db, "UPDATE khfa_node SET data = ?2 WHERE id = ?1", -1, &s, nullptr), SQLITE_OK);
    sqlite3_bind_int64(s, 1, id);
    // SQLITE_STATIC means SQLite keeps the pointer and makes no copy, so buffer may be freed only
    // after the statement is finalized.
    sqlite3_bind_blob(s, 2, buffer, size, SQLITE_STATIC);
    EXPECT_EQ(sqlite3_step(s), SQLITE_DONE);
    sqlite3_finalize(s);
    // No transaction is opened, so the update is committed by its own step; once the connection is
    // closed, a layer opened later reads the changed blob.
    sqlite3_close(db);
    kmsc_HeapFree(buffer);
    kmif_ObjectFree(object, design, nullptr);
    khfa_FileClose(f, nullptr);
}

// A sound image with map info and statistics, made by the constructor and removed by the
// destructor. The path depends only on the process id, so two objects alive at once would share
// one file; the loops below end each one before they make the next.
struct ImageFile {
    std::string path = testTempPath("kimg_damaged_", std::to_string(getpid()) + ".img");
    // Built from path, which must therefore stay declared before it: members are initialized in
    // the order of their declaration.
    std::string layer = path + "(:Layer_1)";
    ImageFile()
    {
        Ktc_ImageLayer l = {};
        l.name = "Layer_1";
        l.width = 100;
        l.height = 80;
        l.pixelType = KPIX_U8;
        l.layerType = 1;
        // The tests count on the value column + row, with b and c both 1. The largest is 99 + 79 =
        // 178, which fits in 8 bits without wrapping.
        l.pattern = KTC_IMAGE_RAMP;
        l.b = 1;
        l.c = 1;
        Kprj_MapInfo *m = kprj_MapInfoCreate(nullptr);
        m->upperLeftCenter.x = 500000.5;
        m->upperLeftCenter.y = 4200000.5;
        // Corners are pixel centres, so 100 columns span 99 steps: 500000.5 + 198 = 500198.5. The
        // y value falls down the image by 79 steps of 3, to 4199763.5.
        m->lowerRightCenter.x = 500000.5 + 99 * 2;
        m->lowerRightCenter.y = 4200000.5 - 79 * 3;
        m->pixelSize.width = 2;
        m->pixelSize.height = 3;
        Kerr_ErrorReport *err = nullptr;
        ktc_ImageWrite(path.c_str(), &l, 1, m, &err);
        kprj_MapInfoFree(&m);
        EXPECT_EQ(err, nullptr) << reportText(err);
        Kimg_Layer *open = kimg_LayerOpen(layer.c_str(), nullptr, &err, 4, 1, 0);
        // This leaves the "Statistics" node that damage() looks up; without it there would be
        // nothing to decode and change.
        kimg_LayerComputeStatistics(open, &err);
        EXPECT_EQ(err, nullptr) << reportText(err);
        kimg_LayerClose(open, nullptr);
    }
    ~ImageFile() { unlink(path.c_str()); }
};

// Called after the damage, so that the values come from the file and not from a layer opened
// earlier. Damaged values must not keep the layer itself from opening; they are to be reported
// when they are read.
Kimg_Layer *openLayer(const ImageFile &f)
{
    Kerr_ErrorReport *err = nullptr;
    Kimg_Layer *layer = kimg_LayerOpen(f.layer.c_str(), nullptr, &err, 3, 0);
    EXPECT_NE(layer, nullptr) << reportText(err);
    kerr_DeleteErrorReportEx(&err);
    return layer;
}

// Looks for three pieces in the report's text, so its wording may change as long as "damaged", the
// file's path and the layer's name remain.
void expectDamageReport(const Kerr_ErrorReport *err, const ImageFile &f, const std::string &what)
{
    std::string text = reportText(err);
    EXPECT_NE(text.find("damaged"), std::string::npos) << what << ": " << text;
    EXPECT_NE(text.find(f.path), std::string::npos) << what << " names no file: " << text;
    EXPECT_NE(text.find("Layer_1"), std::string::npos) << what << " names no layer: " << text;
}

TEST(ImageDamagedValues, statisticsNoWriteCouldHaveStoredAreReported)
{
    struct Case {
        const char *what;
        double pixelCount, mean;
        int32_t skipX, skipY;
    };
    // A sound count is 100 x 80 = 8000. Each row spoils one value and leaves the others plausible,
    // so the report can only come from that value; 7999.5, for example, is finite and positive but
    // no number of pixels.
    const Case cases[] = {
        {"NaN pixel count", nan, 10, 1, 1},      {"negative pixel count", -8000, 10, 1, 1},
        {"infinite pixel count", inf, 10, 1, 1}, {"fractional pixel count", 7999.5, 10, 1, 1},
        {"NaN mean of counted pixels", 8000, nan, 1, 1},
        {"skip factor 0", 8000, 10, 0, 1},       {"skip factor -1", 8000, 10, 1, -1},
    };
    for (const Case &k : cases) {
        // A new image for each case keeps the damage of one from reaching the next.
        ImageFile f;
        damage(f.path, "Layer_1", "Statistics", "Kimg_Statistics", [&](void *o) {
            StoredStatistics &s = *(StoredStatistics *)o;
            s.pixelCount = k.pixelCount;
            s.mean = k.mean;
            s.skipX = k.skipX;
            s.skipY = k.skipY;
        });
        Kimg_Layer *layer = openLayer(f);
        Kerr_ErrorReport *err = nullptr;
        Ksta_Statistics into;
        // The fill pattern makes a partly written record visible: a failed read must return null
        // and leave these bytes as they were.
        memset(&into, 0x5a, sizeof into);
        Ksta_Statistics before = into;
        EXPECT_EQ(kimg_StatisticsRead(layer, &into, &err), nullptr) << k.what;
        expectDamageReport(err, f, k.what);
        EXPECT_EQ(memcmp(&into, &before, sizeof into), 0) << k.what << ": the record was changed";
        kerr_DeleteErrorReportEx(&err);
        // The histogram read has to refuse the same damage, even though its caller never asks for
        // the statistics.
        EXPECT_EQ(kimg_HistogramRead(layer, 0, 0, -1, &err), nullptr) << k.what;
        expectDamageReport(err, f, k.what + std::string(" (histogram)"));
        kerr_DeleteErrorReportEx(&err);
        kimg_LayerClose(layer, nullptr);
    }
}

TEST(ImageDamagedValues, soundStatisticsReadAsStoredAndNothingCountedHasAnUnknownMean)
{
    ImageFile f;
    Kimg_Layer *layer = openLayer(f);
    Kerr_ErrorReport *err = nullptr;
    Ksta_Statistics *s = kimg_StatisticsRead(layer, nullptr, &err);
    ASSERT_NE(s, nullptr) << reportText(err);
    // the ramp column + row over 100 x 80 pixels
    EXPECT_EQ(s->pixelCount, 8000.0);
    // Columns 0 to 99 average 49.5 and rows 0 to 79 average 39.5, so the mean of their sum is 89.
    EXPECT_DOUBLE_EQ(s->mean, 49.5 + 39.5);
    EXPECT_EQ(s->skipX, 1);
    EXPECT_EQ(s->skipY, 1);
    ksta_StatisticsDelete(s);
    kimg_LayerClose(layer, nullptr);
    damage(f.path, "Layer_1", "Statistics", "Kimg_Statistics", [&](void *o) {
        StoredStatistics &stored = *(StoredStatistics *)o;
        // With no pixel counted there is no mean, so NaN is valid here, while the test above has
        // it refused for a count of 8000. Skip factors 3 and 5 differ from the 1 and 1 stored
        // before, which shows that they are read back.
        stored.pixelCount = 0;
        stored.mean = stored.minimum = stored.maximum = stored.stddev = nan;
        stored.skipX = 3;
        stored.skipY = 5;
    });
    layer = openLayer(f);
    s = kimg_StatisticsRead(layer, nullptr, &err);
    ASSERT_NE(s, nullptr) << reportText(err);
    EXPECT_EQ(s->pixelCount, 0.0);
    // NaN is unequal even to itself, so an equality check could not confirm it.
    EXPECT_TRUE(std::isnan(s->mean));
    EXPECT_EQ(s->skipX, 3);
    EXPECT_EQ(s->skipY, 5);
    ksta_StatisticsDelete(s);
    kimg_LayerClose(layer, nullptr);
}

TEST(ImageDamagedValues, mapInfoWithPixelSizesNoWriteCouldHaveStoredIsReported)
{
    struct Case {
        const char *what;
        double width, height;
    };
    // The undamaged size keeps its written value, 2 or 3, so each case rests on one bad number.
    // Negative infinity stands in for one of them to try that sign too.
    const Case cases[] = {{"NaN pixel width", nan, 3}, {"NaN pixel height", 2, nan},
                          {"infinite pixel width", inf, 3}, {"infinite pixel height", 2, -inf}};
    for (const Case &k : cases) {
        ImageFile f;
        damage(f.path, "Layer_1", "MapInfo", "Kimg_LayerMapInfo", [&](void *o) {
            StoredMapInfo &stored = *(StoredMapInfo *)o;
            ASSERT_NE(stored.mapInfo, nullptr);
            stored.mapInfo->pixelSize.width = k.width;
            stored.mapInfo->pixelSize.height = k.height;
        });
        Kimg_Layer *layer = openLayer(f);
        Kerr_ErrorReport *err = nullptr;
        // The same stored map info is reached through three readers, and each must refuse it by
        // itself; the report is deleted in between so that none passes on the report of another.
        EXPECT_EQ(kimg_LayerMapInfoGet(layer, &err), nullptr) << k.what;
        expectDamageReport(err, f, k.what + std::string(" (kimg_LayerMapInfoGet)"));
        kerr_DeleteErrorReportEx(&err);
        EXPECT_EQ(kimg_MapInfoRead(layer, &err), nullptr) << k.what;
        expectDamageReport(err, f, k.what + std::string(" (kimg_MapInfoRead)"));
        kerr_DeleteErrorReportEx(&err);
        char *pro = nullptr, *units = nullptr;
        Kxfr_XForm *model = nullptr;
        kimg_LayerMapInformationRead(layer, &pro, &units, &model, &err);
        // Nothing may be handed out in part: names without a model would look like a usable
        // result.
        EXPECT_TRUE(!pro && !units && !model) << k.what;
        expectDamageReport(err, f, k.what + std::string(" (kimg_LayerMapInformationRead)"));
        kerr_DeleteErrorReportEx(&err);
        kimg_LayerClose(layer, nullptr);
    }
}

TEST(ImageDamagedValues, aMapModelWithACoefficientNoWriteCouldHaveStoredIsReported)
{
    // Each round spoils one of the six numbers in a new file, so a check that leaves out a single
    // coefficient fails in the round of that number.
    for (int coefficient = 0; coefficient < 6; coefficient++) {
        ImageFile f;
        // a rotated model is stored as the layer's map model
        Kerr_ErrorReport *err = nullptr;
        Kimg_Layer *layer = kimg_LayerOpen(f.layer.c_str(), nullptr, &err, 4, 1, 0);
        Kfga_Polynomial *p = kfga_BasePolynomialCreate(1, 2, 2, KPIX_F64, &err);
        ASSERT_NE(p, nullptr);
        // The order is constant, x factor, y factor for each output. The point (10, 0) goes to
        // (100 + 8, 200 + 6) = (108, 206). The factors 0.6 off the diagonal are what a pixel size
        // and a corner alone cannot express.
        const double c[6] = {100.0, 0.8, 0.6, 200.0, 0.6, -0.8};
        KGDA_F64(p->Constants, 0, 0) = c[0];
        KGDA_F64(p->Coefficients, 0, 0) = c[1];
        KGDA_F64(p->Coefficients, 0, 1) = c[2];
        KGDA_F64(p->Constants, 1, 0) = c[3];
        KGDA_F64(p->Coefficients, 1, 0) = c[4];
        KGDA_F64(p->Coefficients, 1, 1) = c[5];
        Kxfr_XForm *written = kxfr_XFormCreateFromAffinePoly(p, &err);
        kfga_PolynomialPrivateDelete(p, nullptr);
        kimg_LayerMapInformationWrite(layer, "UTM", "meters", written, &err);
        ASSERT_EQ(err, nullptr) << reportText(err);
        kxfr_XFormFree(&written, nullptr);
        // The layer is closed before damage() opens the same file through SQLite and rewrites the
        // node just stored.
        kimg_LayerClose(layer, nullptr);
        damage(f.path, "Layer_1", "MapModel", "Kimg_LayerMapModel", [&](void *o) {
            StoredMapModel &stored = *(StoredMapModel *)o;
            ASSERT_NE(stored.model, nullptr);
            // Even indexes get infinity and odd ones NaN, so both the constants (0 and 3) and the
            // factors meet each kind of value.
            stored.model->affine[coefficient] = coefficient % 2 ? nan : inf;
        });
        layer = openLayer(f);
        char *pro = nullptr, *units = nullptr;
        Kxfr_XForm *model = nullptr;
        kimg_LayerMapInformationRead(layer, &pro, &units, &model, &err);
        EXPECT_TRUE(!pro && !units && !model) << "coefficient " << coefficient;
        expectDamageReport(err, f, "coefficient " + std::to_string(coefficient));
        kerr_DeleteErrorReportEx(&err);
        kimg_LayerClose(layer, nullptr);
    }
}

} // namespace
