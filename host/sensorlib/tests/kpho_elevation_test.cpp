// Elevation layers for the sensor models and the 2-D projective fit: the
// map-to-layer transform against the layer's own map information, height
// units, and the DLT fit recovering a known projective transform.
#include "host/sensorlib/kpho_elevation.h"
#include "host/hostcore/kerr_testctl.h"
#include "host/hostcore/kgda.h"
#include "host/hostcore/kimg_raster.h"
#include "host/hostcore/kimg_testctl.h"
#include "host/hostcore/kmsc.h"
#include "host/hostcore/kmsc_testctl.h"

#include <gtest/gtest.h>

#include <sys/stat.h>
#include <unistd.h>

#include <cmath>
#include <random>
#include <string>

namespace {

std::string reportText(const Kerr_ErrorReport *err)
{
    return err ? kerr_ErrorReportText(err) : std::string("(no report)");
}

std::string tmpPath(const std::string &name)
{
    std::string dir = std::string(KT_BINARY_DIR) + "/tmp";
    // The result is ignored because the directory usually exists already; a real failure shows
    // when the layer is written.
    mkdir(dir.c_str(), 0700);
    // The process id keeps test processes that run at the same time from using one file.
    return dir + "/" + name + "_" + std::to_string(getpid());
}

/* A 40 x 30 ramp layer (value = 5 + column + 100 row), pixel centres 2.5 m
 * apart, the upper-left centre at (1000, 5000) metres. */
std::string writeLayer(const char *name, bool withMapInfo)
{
    std::string file = tmpPath(name);
    Ktc_ImageLayer layer = {};
    layer.name = "Z";
    layer.width = 40;
    layer.height = 30;
    layer.pixelType = KPIX_F64;
    layer.layerType = 1;
    layer.pattern = KTC_IMAGE_RAMP;
    layer.a = 5;
    layer.b = 1;
    layer.c = 100;
    Kprj_MapInfo *info = kprj_MapInfoCreate(nullptr);
    kprj_MapInfoUpperLeftCenterSet(info, 1000, 5000, nullptr);
    kprj_MapInfoPixelSizeSet(info, 2.5, 2.5, nullptr);
    kprj_MapInfoUnitsSet(info, "meters", nullptr);
    // Between 40 centres lie 39 steps, so the lower-right centre is (1000 + 97.5, 5000 - 72.5) =
    // (1097.5, 4927.5). Y falls as rows grow.
    info->lowerRightCenter.x = 1000 + 39 * 2.5;
    info->lowerRightCenter.y = 5000 - 29 * 2.5;
    Kerr_ErrorReport *err = nullptr;
    ktc_ImageWrite(file.c_str(), &layer, 1, withMapInfo ? info : nullptr, &err);
    EXPECT_EQ(err, nullptr) << reportText(err);
    kprj_MapInfoFree(&info);
    return file;
}

struct MapCase {
    const char *units;
    double factor; /* map units per metre */
};

TEST(DeriveMapToLayerXform, mapsMapCoordinatesOntoLayerPositionsInTheGivenUnits)
{
    int64_t live = ktc_HeapLiveBlocks();
    std::string file = writeLayer("elev_map", true);
    Kerr_ErrorReport *err = nullptr;
    Kimg_Layer *layer = kimg_LayerOpen((file + "(:Z)").c_str(), nullptr, &err, 0);
    ASSERT_NE(layer, nullptr) << reportText(err);
    // Without a unit name the coordinates count as metres, the unit of the layer, so the last case
    // expects the same factor as the first.
    const MapCase cases[] = {{"meters", 1.0}, {"feet", 1.0 / 0.3048}, {nullptr, 1.0}};
    for (const MapCase &c : cases) {
        Kpho_HeightUnitData units = {0, nullptr};
        Kxfr_XForm *x = kpho_DeriveMapToLayerXform(layer, nullptr, c.units, 1, "feet", 0.0, "meters", &units, &err);
        ASSERT_NE(x, nullptr) << reportText(err);
        Kgda_BaseData *p = kgda_BaseDataCreate(2, 3, KPIX_F64, 2, 0, nullptr);
        // The third position lies outside the 40 x 30 layer and the second between pixels: the
        // transform must neither clip nor round.
        const double columns[3] = {0, 12.5, -3}, rows[3] = {0, 7.25, 40};
        for (int i = 0; i < 3; i++) {
            // Applies the map information of the layer forwards, so the transform has to undo it.
            // Column 12.5 is X = 1000 + 31.25 = 1031.25 m, passed as about 3383.37 in the case of
            // feet.
            KGDA_F64(p, 0, i) = (1000 + 2.5 * columns[i]) * c.factor;
            KGDA_F64(p, 1, i) = (5000 - 2.5 * rows[i]) * c.factor;
        }
        // Input and output are the same array, so this also covers a transform in place.
        ASSERT_NE(kxfr_Transform(x, p, p, &err), nullptr) << reportText(err);
        for (int i = 0; i < 3; i++) {
            EXPECT_NEAR(KGDA_F64(p, 0, i), columns[i], 1e-9) << (c.units ? c.units : "no unit name");
            EXPECT_NEAR(KGDA_F64(p, 1, i), rows[i], 1e-9) << (c.units ? c.units : "no unit name");
        }
        ASSERT_EQ(units.count, 2);
        EXPECT_NEAR(kpho_CalcZ(0, 0, 100.0, units), 30.48, 1e-12) << "feet to metres";
        kgda_BaseDataDelete(p, nullptr);
        kxfr_XFormFree(&x, nullptr);
        // The unit data is allocated anew in each call and belongs to the caller, separately from
        // the transform.
        kmsc_HeapFree(units.data);
    }
    /* an angle unit for a layer in metres is refused */
    Kpho_HeightUnitData units = {0, nullptr};
    EXPECT_EQ(kpho_DeriveMapToLayerXform(layer, nullptr, "degrees", 1, nullptr, 0.0, "meters", &units, &err), nullptr);
    EXPECT_NE(err, nullptr);
    // A refused call leaves the unit data empty, so there is nothing to free here.
    EXPECT_EQ(units.count, 0);
    kerr_DeleteErrorReportEx(&err);
    /* raster reads at a position, with the layer's own setting or none */
    Kimg_PixelRect *one = kimg_PixelRectCreate(1, 1, KPIX_F64, nullptr);
    // Column 3, row 2 of the ramp: 5 + 3 + 2 * 100 = 208.
    kimg_LayerRasterPixelRectGet(layer, 3, 2, 1, 1, kimg_LayerRasterReadSetting(layer), one, &err);
    ASSERT_EQ(err, nullptr) << reportText(err);
    EXPECT_EQ(((double *)one->data)[0], 5 + 3 + 200);
    // Column -1 is moved to 0 and row 35 to 29, the last of 30 rows, so the value is 5 + 0 + 2900
    // = 2905.
    kimg_LayerRasterPixelRectGet(layer, -1, 35, 1, 1, nullptr, one, &err);
    ASSERT_EQ(err, nullptr);
    EXPECT_EQ(((double *)one->data)[0], 5 + 0 + 2900) << "outside: the nearest edge pixel";
    // Any address other than the one the layer hands out must be refused, even when it is not
    // null.
    int unrelated = 0;
    kimg_LayerRasterPixelRectGet(layer, 0, 0, 1, 1, &unrelated, one, &err);
    EXPECT_NE(err, nullptr) << "a setting that is not the layer's";
    kerr_DeleteErrorReportEx(&err);
    kimg_PixelRectDelete(one, nullptr);
    kimg_LayerClose(layer, nullptr);
    unlink(file.c_str());
    EXPECT_EQ(ktc_HeapLiveBlocks(), live);
}

TEST(DeriveMapToLayerXform, aLayerWithoutMapInformationIsReported)
{
    std::string file = writeLayer("elev_nomap", false);
    Kerr_ErrorReport *err = nullptr;
    Kimg_Layer *layer = kimg_LayerOpen((file + "(:Z)").c_str(), nullptr, &err, 0);
    ASSERT_NE(layer, nullptr);
    Kpho_HeightUnitData units = {0, nullptr};
    EXPECT_EQ(kpho_DeriveMapToLayerXform(layer, nullptr, "meters", 1, nullptr, 0.0, "meters", &units, &err), nullptr);
    EXPECT_NE(reportText(err).find("has no map information"), std::string::npos) << reportText(err);
    kerr_DeleteErrorReportEx(&err);
    kimg_LayerClose(layer, nullptr);
    unlink(file.c_str());
}

TEST(DeriveDLT2D, recoversAProjectiveTransformFromFiveExactPairs)
{
    // Constant, x and y term of u, the same for v, then the two terms of the common denominator.
    // For coordinates within 128 the denominator stays between 0.936 and 1.064, so no point comes
    // near the line where it is 0.
    const double c[8] = {3.0, 1.2, -0.3, -7.0, 0.25, 0.9, 2e-4, -3e-4};
    std::mt19937 rng(2);
    std::uniform_real_distribution<double> g(-128, 128);
    double x[5], y[5], u[5], v[5];
    for (int i = 0; i < 5; i++) {
        x[i] = g(rng);
        y[i] = g(rng);
        double d = 1 + c[6] * x[i] + c[7] * y[i];
        u[i] = (c[0] + c[1] * x[i] + c[2] * y[i]) / d;
        v[i] = (c[3] + c[4] * x[i] + c[5] * y[i]) / d;
    }
    double got[8];
    Kerr_ErrorReport *err = nullptr;
    // The targets come first and the sources second. Five pairs give 10 equations for 8 unknowns,
    // and as they are exact the solution must meet all of them.
    ASSERT_EQ(kpho_DeriveDLT2D(u, v, x, y, 5, got, &err), 0) << reportText(err);
    for (int k = 0; k < 8; k++) EXPECT_NEAR(got[k], c[k], 1e-9 * (1 + std::fabs(c[k]))) << "coefficient " << k;
    double same[8] = {9, 9, 9, 9, 9, 9, 9, 9};
    // Three pairs give 6 equations, too few for 8 unknowns. The nines in the output must survive
    // this failure and the next.
    EXPECT_EQ(kpho_DeriveDLT2D(u, v, x, y, 3, same, &err), -1);
    EXPECT_NE(err, nullptr);
    kerr_DeleteErrorReportEx(&err);
    double line[5] = {0, 1, 2, 3, 4}; /* collinear points cannot fix a projective transform */
    EXPECT_EQ(kpho_DeriveDLT2D(line, line, line, line, 5, same, &err), -1);
    EXPECT_NE(err, nullptr);
    for (double s : same) EXPECT_EQ(s, 9.0);
    kerr_DeleteErrorReportEx(&err);
}

} // namespace
