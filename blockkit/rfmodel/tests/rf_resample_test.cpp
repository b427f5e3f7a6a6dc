// Resampling approximation: tiles of output pixels filled from a projective
// fit at the tile's extreme heights, checked against an exact per-pixel
// evaluation written here from the naive polynomial; the edge cases of the
// height range; the exact image-to-ground tile and its extent, at a
// constant height and over an elevation file with no-data squares.
#include "blockkit/rfmodel/rfmodel.h"
#include "blockkit/rfmodel/tests/support/rf_fixtures.h"
#include "host/hostcore/kerr_testctl.h"
#include "host/hostcore/kmsc.h"
#include "host/hostcore/kmsc_testctl.h"
#include "host/hostcore/krpc.h"
#include "host/hostcore/kstr.h"
#include "host/xformlib/kmod_testctl.h"

#include <gtest/gtest.h>

#include <unistd.h>

#include <cmath>
#include <cstring>
#include <fstream>
#include <functional>
#include <sstream>
#include <string>
#include <vector>

namespace {

std::string reportText(const Kerr_ErrorReport *err)
{
    return err ? kerr_ErrorReportText(err) : std::string("(no report)");
}

/* Output pixels of 0.5 m: column c, row r is ground (X, Y) = (0.5 c,
 * 2000 - 0.5 r). */
const double kOutputToGround[6] = {0.5, 0.0, 0.0, 0.0, -0.5, 2000.0};

/* A satellite-like view: a frame camera 600 km up, 0.5 m per pixel, with
 * small second and third order terms: an order-3 model of the kind RPC
 * files deliver. As in delivered models, the height enters almost
 * linearly: terms of second and third order in the height are 0, and the
 * planimetric terms that carry the height once are a tenth of the others. */
RFunctions *satelliteFunctions(double wobble)
{
    rftest::FrameCamera cam = rftest::frameCamera(1000, 1000, 600000, 0.02, -0.03, 0.3, 1.2e6, 4000, 4000);
    RFunctions *rf = rftest::wobblyForwardRecord(cam, rftest::standardScene(), wobble, 17, -1, -1, 0);
    const int heightSquared[4] = {9, 15, 18, 19}; /* c2, ac2, bc2, c3 */
    const int heightOnce[5] = {6, 8, 12, 14, 17}; /* ac, bc, a2c, abc, b2c */
    for (RFCoefficientArray *a :
         {&rf->SampleNumerator, &rf->SampleDenominator, &rf->RowNumerator, &rf->RowDenominator}) {
        for (int k : heightSquared) a->values[k] = 0.0;
        for (int k : heightOnce) a->values[k] *= 0.1;
    }
    return rf;
}

/* The delivered IKONOS coefficient file (its coefficient lines; the two
 * closing error lines are not part of the grammar) as a ground-to-image
 * model whose output pixels are about 1 m: column c, row r is longitude
 * lon0 - 0.05 + 1e-5 c, latitude lat0 + 0.05 - 1e-5 r (degrees). */
RFXform *deliveredModel()
{
    std::ifstream in(std::string(KT_TESTDATA_DIR) + "/rpc/ikonos_rpc.txt", std::ios::binary);
    std::stringstream text;
    text << in.rdbuf();
    std::string t = text.str();
    size_t cut = t.find("ERR_BIAS");
    if (cut != std::string::npos) t.resize(cut);
    RPCCoefficients record;
    memset(&record, 0, sizeof record);
    record.input.text = t.data();
    record.input.length = (int64_t)t.size();
    RPCCoefficients *io = &record;
    kpho_ParseRPCFile(&io, nullptr);
    EXPECT_EQ(io, &record) << "the delivered coefficient lines parse";
    RF_Model *m = kpho_RFCreate(nullptr);
    RFunctions *rf = kpho_RationalFunctionCreate(1, 3, 3, 0, -1, -1, 0, nullptr);
    rf->UseNormalization = 1;
    for (int k = 0; k < 5; k++) {
        rf->Offsets[k] = record.offsets[k];
        rf->Scales[k] = record.scales[k];
    }
    kpho_AssignCoeffsToRationalFunction(record.sampleNumerator, &rf->SampleNumerator);
    kpho_AssignCoeffsToRationalFunction(record.sampleDenominator, &rf->SampleDenominator);
    kpho_AssignCoeffsToRationalFunction(record.lineNumerator, &rf->RowNumerator);
    kpho_AssignCoeffsToRationalFunction(record.lineDenominator, &rf->RowDenominator);
    rf->validForward = 1;
    m->RFcoeffs = rf;
    const double toGround[6] = {1e-5, 0.0, record.offsets[0] - 0.05, 0.0, -1e-5, record.offsets[1] + 0.05};
    memcpy(m->forDstAffine, toGround, sizeof toGround);
    m->z_mean = record.offsets[2];
    return kpho_RFXformGetFromRFData(m, nullptr);
}

RFXform *groundToImage(double wobble, double zMean)
{
    RF_Model *m = kpho_RFCreate(nullptr);
    m->RFcoeffs = satelliteFunctions(wobble);
    memcpy(m->forDstAffine, kOutputToGround, sizeof kOutputToGround);
    const double b[6] = {1.0, 0.0005, -3.0, -0.0004, 1.0, 2.0};
    memcpy(m->invSrcAffine, b, sizeof b);
    m->z_mean = zMean;
    return kpho_RFXformGetFromRFData(m, nullptr);
}

/* The exact position of output pixel (column, row) at height z, from the
 * naive polynomial: affine, normalisation, the forward pair, calibration
 * set 1 (an order-1 set written out here), output affine. */
void exactPosition(const RF_Model *m, double column, double row, double z, double *x, double *y)
{
    const RFunctions *rf = m->RFcoeffs;
    double a[6], b[6]; /* the packed record's affines, by value */
    memcpy(a, m->forDstAffine, sizeof a);
    memcpy(b, m->invSrcAffine, sizeof b);
    double X = a[0] * column + a[1] * row + a[2], Y = a[3] * column + a[4] * row + a[5];
    double u = (X - rf->Offsets[0]) / rf->Scales[0], v = (Y - rf->Offsets[1]) / rf->Scales[1];
    double w = (z - rf->Offsets[2]) / rf->Scales[2];
    double s = rftest::naivePolynomial(rf->SampleNumerator.values, u, v, w, rf->SampleOrder) /
               rftest::naivePolynomial(rf->SampleDenominator.values, u, v, w, rf->SampleOrder);
    double l = rftest::naivePolynomial(rf->RowNumerator.values, u, v, w, rf->RowOrder) /
               rftest::naivePolynomial(rf->RowDenominator.values, u, v, w, rf->RowOrder);
    s = s * rf->Scales[3] + rf->Offsets[3];
    l = l * rf->Scales[4] + rf->Offsets[4];
    if (m->calibdata.count == 13) {
        const double *c = m->calibdata.values + 7; /* set 1: x then y, terms 1, u, v */
        double cs = c[0] + c[1] * s + c[2] * l, cl = c[3] + c[4] * s + c[5] * l;
        s = cs;
        l = cl;
    }
    *x = b[0] * s + b[1] * l + b[2];
    *y = b[3] * s + b[4] * l + b[5];
}

/* A tile and its row buffers. */
struct Tile {
    std::vector<std::vector<double>> rows;
    std::vector<double *> pointers;
    Kmod_CoordTile tile;
    Tile(int columns, int nrows) : rows(nrows, std::vector<double>(2 * columns, 12345.0)), pointers(nrows)
    {
        for (int r = 0; r < nrows; r++) pointers[r] = rows[r].data();
        tile = {nrows, columns, pointers.data()};
    }
    double x(int r, int c) const { return rows[r][2 * c]; }
    double y(int r, int c) const { return rows[r][2 * c + 1]; }
};

Kimg_PixelRect *elevationTile(int columns, int rows, const std::function<double(int, int)> &z)
{
    Kimg_PixelRect *e = kimg_PixelRectCreate(columns, rows, KPIX_F64, nullptr);
    double *d = (double *)e->data;
    for (int r = 0; r < rows; r++)
        for (int c = 0; c < columns; c++) d[r * columns + c] = z(c, r);
    return e;
}

/* Largest distance of the tile's positions from the exact ones. */
double worstError(const RF_Model *m, const Tile &t, const int32_t region[4], const Kimg_PixelRect *e)
{
    double worst = 0.0;
    for (int r = 0; r < region[1]; r++) {
        for (int c = 0; c < region[0]; c++) {
            double z = e ? ((const double *)e->data)[r * e->width + c] : m->z_mean, x, y;
            exactPosition(m, region[2] + c, region[3] + r, z, &x, &y);
            worst = std::fmax(worst, std::hypot(t.x(r, c) - x, t.y(r, c) - y));
        }
    }
    return worst;
}

struct TileCase {
    const char *name;
    int size;
    bool calibrated;
};

/* The delivered order-3 model over tiles of 64 and 256 output pixels with
 * heights from 0 to 110 m. */
TEST(GetImageCoordRFApx, dltFillMatchesExactEvaluationOfAnOrder3ModelWithinAHundredthOfAPixel)
{
    const TileCase cases[] = {
        {"64-pixel tile", 64, false}, {"256-pixel tile", 256, false}, {"256-pixel tile, calibrated", 256, true}};
    for (const TileCase &c : cases) {
        RFXform *xform = deliveredModel();
        if (c.calibrated) {
            RFCoefficientArray *k = &xform->model->calibdata;
            k->count = 13;
            k->values = (double *)kmsc_HeapMalloc(13 * sizeof(double));
            const double v[13] = {1, 0, 1, 0, 0, 0, 1, 2.5, 1.0002, 0.0001, -1.5, -0.0002, 0.9997};
            memcpy(k->values, v, sizeof v);
        }
        const int32_t region[4] = {c.size, c.size, 4200, 6100};
        /* heights 0 .. 110 m over the tile, smooth */
        Kimg_PixelRect *e = elevationTile(c.size, c.size, [&](int col, int row) {
            return 55.0 + 55.0 * std::sin(col * 3.0 / c.size) * std::cos(row * 2.0 / c.size);
        });
        Tile t(c.size, c.size);
        Kmod_Extent extent = {};
        Kerr_ErrorReport *report = kpho_GetImageCoordRFApx(e, &t.tile, region, nullptr, -9999.0, &extent, xform);
        ASSERT_EQ(report, nullptr) << c.name << ": " << reportText(report);
        double worst = worstError(xform->model, t, region, e);
        EXPECT_LT(worst, 0.01) << c.name << ": worst distance from the exact positions, pixels";
        /* the extent is that of the positions written */
        double minX = 1e300, maxX = -1e300, minY = 1e300, maxY = -1e300;
        for (int r = 0; r < c.size; r++)
            for (int col = 0; col < c.size; col++) {
                minX = std::fmin(minX, t.x(r, col));
                maxX = std::fmax(maxX, t.x(r, col));
                minY = std::fmin(minY, t.y(r, col));
                maxY = std::fmax(maxY, t.y(r, col));
            }
        EXPECT_EQ(extent.calls, 1);
        EXPECT_EQ(extent.minX, minX);
        EXPECT_EQ(extent.maxX, maxX);
        EXPECT_EQ(extent.minY, minY);
        EXPECT_EQ(extent.maxY, maxY);
        kimg_PixelRectDelete(e, nullptr);
        kpho_RFXformDelete(xform);
    }
}

struct EdgeCase {
    const char *name;
    std::function<double(int, int)> z; /* null: no elevation tile */
    bool heightIndependentModel;
    /* the positions must equal those of a constant tile at this height, bit
     * for bit (one DLT, pixel heights ignored), or NaN to compare with the
     * exact positions instead */
    double sameAsConstant;
};

TEST(GetImageCoordRFApx, edgeCasesOfTheHeightRange)
{
    const double noData = -32767.0;
    const int n = 48;
    const EdgeCase cases[] = {
        {"flat tile", [](int, int) { return 75.0; }, false, 75.0},
        {"nearly flat: heights within 0.1", [](int c, int r) { return 75.0 + 0.1 * ((c + r) % 2); }, false, 75.0},
        {"positions that do not move with height", [](int c, int) { return 20.0 + c; }, true, 20.0},
        {"strictly decreasing in row order", [](int c, int r) { return 190.0 - 3.0 * r - 0.01 * c; }, false, NAN},
        {"one valid value", [](int c, int r) { return c == 5 && r == 7 ? 77.0 : -32767.0; }, false, NAN},
        {"no elevation tile: z_mean", nullptr, false, NAN},
    };
    for (const EdgeCase &c : cases) {
        RFXform *xform = groundToImage(2e-4, 64.0);
        if (c.heightIndependentModel) {
            /* every term holding the height removed: c, ac, bc, c2, a2c, abc, ac2, b2c, bc2, c3 */
            const int withC[10] = {3, 6, 8, 9, 12, 14, 15, 17, 18, 19};
            RFunctions *rf = xform->model->RFcoeffs;
            for (RFCoefficientArray *a :
                 {&rf->SampleNumerator, &rf->SampleDenominator, &rf->RowNumerator, &rf->RowDenominator})
                for (int k : withC) a->values[k] = 0.0;
        }
        const int32_t region[4] = {n, n, 300, 4000};
        Kimg_PixelRect *e = c.z ? elevationTile(n, n, c.z) : nullptr;
        Tile t(n, n);
        Kmod_Extent extent = {};
        Kerr_ErrorReport *report = kpho_GetImageCoordRFApx(e, &t.tile, region, nullptr, noData, &extent, xform);
        ASSERT_EQ(report, nullptr) << c.name << ": " << reportText(report);
        if (!std::isnan(c.sameAsConstant)) {
            Kimg_PixelRect *flat = elevationTile(n, n, [&](int, int) { return c.sameAsConstant; });
            Tile reference(n, n);
            kpho_GetImageCoordRFApx(flat, &reference.tile, region, nullptr, noData, nullptr, xform);
            for (int r = 0; r < n; r++)
                for (int col = 0; col < n; col++) {
                    ASSERT_EQ(t.x(r, col), reference.x(r, col)) << c.name << " at " << col << ", " << r;
                    ASSERT_EQ(t.y(r, col), reference.y(r, col)) << c.name << " at " << col << ", " << r;
                }
            EXPECT_LT(worstError(xform->model, reference, region, flat), 0.01) << c.name;
            kimg_PixelRectDelete(flat, nullptr);
        } else if (c.name == std::string("one valid value")) {
            double x, y;
            exactPosition(xform->model, 305, 4007, 77.0, &x, &y);
            EXPECT_NEAR(t.x(7, 5), x, 0.01);
            EXPECT_NEAR(t.y(7, 5), y, 0.01);
            int invalid = 0;
            for (int r = 0; r < n; r++)
                for (int col = 0; col < n; col++) invalid += t.x(r, col) == -999.0 && t.y(r, col) == -999.0;
            EXPECT_EQ(invalid, n * n - 1) << c.name;
            EXPECT_EQ(extent.minX, x < 1e30 ? t.x(7, 5) : 0) << "the extent is the one position";
            EXPECT_EQ(extent.maxY, t.y(7, 5));
        } else {
            EXPECT_LT(worstError(xform->model, t, region, e), 0.01) << c.name;
        }
        kimg_PixelRectDelete(e, nullptr);
        kpho_RFXformDelete(xform);
    }
}

TEST(GetImageCoordRFApx, aTileOfOnlyNoDataIsInvalidWithTheEmptyExtent)
{
    RFXform *xform = groundToImage(2e-4, 64.0);
    const int32_t region[4] = {16, 8, 0, 0};
    Kimg_PixelRect *e = elevationTile(16, 8, [](int, int) { return -32767.0 + 5e-8; });
    Tile t(16, 8);
    Kmod_Extent extent = {};
    EXPECT_EQ(kpho_GetImageCoordRFApx(e, &t.tile, region, nullptr, -32767.0, &extent, xform), nullptr);
    for (int r = 0; r < 8; r++)
        for (int c = 0; c < 16; c++) {
            EXPECT_EQ(t.x(r, c), -999.0);
            EXPECT_EQ(t.y(r, c), -999.0);
        }
    EXPECT_EQ(extent.calls, 1);
    EXPECT_EQ(extent.minX, 1e30);
    EXPECT_EQ(extent.minY, 1e30);
    EXPECT_EQ(extent.maxX, -998.0);
    EXPECT_EQ(extent.maxY, -998.0);
    kimg_PixelRectDelete(e, nullptr);
    kpho_RFXformDelete(xform);
}

TEST(GetImageCoordRFApx, aZeroDenominatorAtAControlPointIsReported)
{
    RFXform *xform = groundToImage(0.0, 64.0);
    RFunctions *rf = xform->model->RFcoeffs;
    for (int k = 0; k < 20; k++) rf->RowDenominator.values[k] = 0.0;
    const int32_t region[4] = {8, 8, 0, 0};
    Tile t(8, 8);
    Kerr_ErrorReport *report = kpho_GetImageCoordRFApx(nullptr, &t.tile, region, nullptr, 0.0, nullptr, xform);
    EXPECT_EQ(reportText(report), "Invalid denominator.");
    kerr_DeleteErrorReportEx(&report);
    kpho_RFXformDelete(xform);
}

/* The camera of the image-to-ground tiles. */
rftest::FrameCamera inverseTileCamera()
{
    return rftest::frameCamera(900, 1100, 2500, 0.05, -0.08, 0.4, 9000, 4000, 4000);
}

/* An image-to-ground model of the camera: its exact forward pair and the
 * inverse pair fitted to it, at the mean height zMean. */
RF_Model *inverseModel(const rftest::FrameCamera &cam, double zMean)
{
    RF_Model *m = kpho_RFCreate(nullptr);
    m->RFcoeffs = rftest::forwardRecordFromCamera(cam, rftest::standardScene(), 2, 2, 1);
    double rms, max;
    kpho_RationalFunctionDeriveInverseFromForward(m->RFcoeffs, 0, 2000, 0, 2000, 0, 200, &rms, &max, 0, 0, 0, 0, 0,
                                                  nullptr);
    m->RFcoeffs->validInverse = 1;
    m->RFcoeffs->ForwardTransform = 0;
    m->z_mean = zMean;
    return m;
}

/* An image-to-ground model transforms every pixel exactly; its extent
 * covers positions below -998 too (ground coordinates of a western or
 * southern map are negative), and a tile whose every position lies there
 * reports its true extent rather than a maximum of -998. */
TEST(GetImageCoordRFApxInv, exactTileAndAnExtentBelowMinus998)
{
    rftest::FrameCamera cam = inverseTileCamera();
    RF_Model *m = inverseModel(cam, 90.0);
    const double shift[6] = {1, 0, -500000.0, 0, 1, -7000000.0};
    memcpy(m->invDstAffine, shift, sizeof shift);
    RFXform *xform = kpho_RFXformGetFromRFData(m, nullptr);
    const int32_t region[4] = {20, 10, 3000, 2500};
    Tile t(20, 10);
    Kmod_Extent extent = {};
    Kerr_ErrorReport *report = kpho_GetImageCoordRFApx(nullptr, &t.tile, region, nullptr, -1.0, &extent, xform);
    ASSERT_EQ(report, nullptr) << reportText(report);
    double minX = 1e300, maxX = -1e300, minY = 1e300, maxY = -1e300;
    for (int r = 0; r < 10; r++) {
        for (int c = 0; c < 20; c++) {
            double s = 3000 + c, l = 2500 + r, X, Y, u, v;
            /* truth: the ground point the camera sees at (s, l) at 90 m */
            X = t.x(r, c) + 500000.0;
            Y = t.y(r, c) + 7000000.0;
            rftest::project(cam, X, Y, 90.0, &u, &v);
            EXPECT_NEAR(u, s, 1e-4);
            EXPECT_NEAR(v, l, 1e-4);
            minX = std::fmin(minX, t.x(r, c));
            maxX = std::fmax(maxX, t.x(r, c));
            minY = std::fmin(minY, t.y(r, c));
            maxY = std::fmax(maxY, t.y(r, c));
        }
    }
    EXPECT_LT(maxX, -998.0);
    EXPECT_EQ(extent.minX, minX);
    EXPECT_EQ(extent.maxX, maxX);
    EXPECT_EQ(extent.minY, minY);
    EXPECT_EQ(extent.maxY, maxY);

    /* the framework's answer to the extent is what the call returns */
    ktc_BoundingAreaRefuse(1);
    report = kpho_GetImageCoordRFApx(nullptr, &t.tile, region, nullptr, -1.0, &extent, xform);
    ktc_BoundingAreaRefuse(0);
    EXPECT_EQ(reportText(report), "Tile refused");
    EXPECT_EQ(extent.calls, 2);
    kerr_DeleteErrorReportEx(&report);
    kpho_RFXformDelete(xform);
}

/* An image-to-ground tile over an elevation file: a checkerboard of
 * no-data (-9999) and 140 m squares of 135 pixels, the tile's output pixels
 * 40 image pixels apart round the corner where the squares meet. Every
 * pixel lands where the iterative inverse worked out here (on the model's
 * own ray and the layer's pixels) lands, starting from the height of the
 * previous valid pixel; a pixel whose height is no data gets the invalid
 * pair, takes no part in the extent and leaves the starting height as it
 * was. A wrong start would show: after a no-data pixel, a ray started at
 * -9999 m meets no data again. */
TEST(GetImageCoordRFApxInv, anElevationFileTileTakesNoDataAsInvalidAndStartsFromTheLastValidHeight)
{
    rftest::FrameCamera cam = inverseTileCamera();
    rftest::ElevationLayer dem =
        rftest::writeElevationLayer("rf_nodata_dem.img", KTC_IMAGE_CHECKERBOARD, -9999.0, 140.0, 0.0, 135);
    RF_Model *m = inverseModel(cam, 100.0);
    /* output pixel (column, row) is image point (s0 + 40 (column - 12),
     * l0 + 40 (row - 8)), (s0, l0) the image of the squares' corner */
    double s0, l0;
    rftest::project(cam, -96 + 8 * 134.5, 2096 - 8 * 134.5, 140.0, &s0, &l0);
    const double toImage[6] = {40, 0, s0 - 40 * 12, 0, 40, l0 - 40 * 8};
    memcpy(m->forSrcAffine, toImage, sizeof toImage);
    m->demsource = KMOD_DEM_FILE;
    m->demfilename.data = kstr_Duplicate(dem.file.c_str());
    m->demfilename.count = (int32_t)dem.file.size() + 1;
    m->demzunits.data = kstr_Duplicate("meters");
    m->demzunits.count = 7;
    RFXform *xform = kpho_RFXformGetFromRFData(m, nullptr);
    Kerr_ErrorReport *err = nullptr;
    kpho_RFXformFillNoMIFData(xform, &err);
    ASSERT_EQ(err, nullptr) << reportText(err);

    const int32_t region[4] = {24, 16, 0, 0};
    Tile t(24, 16);
    Kmod_Extent extent = {};
    Kerr_ErrorReport *report = kpho_GetImageCoordRFApx(nullptr, &t.tile, region, nullptr, -9999.0, &extent, xform);
    ASSERT_EQ(report, nullptr) << reportText(report);
    double start = 100.0, minX = 1e30, minY = 1e30, maxX = -998.0, maxY = -998.0;
    int invalid = 0, validAfterInvalid = 0;
    bool lastInvalid = false;
    for (int r = 0; r < 16; r++)
        for (int c = 0; c < 24; c++) {
            auto ray = [&](double Z, double *X, double *Y) {
                double in[3] = {(double)c, (double)r, Z}, out[2];
                kpho_RFXformTransform3DTo2D(xform, 1, in, out, nullptr);
                *X = out[0];
                *Y = out[1];
            };
            rftest::SurfacePoint p =
                rftest::iterativeInverse(ray, [&](double X, double Y) { return dem.height(X, Y); }, start);
            const std::string at = "pixel " + std::to_string(c) + ", " + std::to_string(r);
            if (p.Z == -9999.0) {
                EXPECT_EQ(t.x(r, c), -999.0) << at;
                EXPECT_EQ(t.y(r, c), -999.0) << at;
                invalid++;
                lastInvalid = true;
                continue;
            }
            EXPECT_NEAR(t.x(r, c), p.X, 1e-9) << at;
            EXPECT_NEAR(t.y(r, c), p.Y, 1e-9) << at;
            EXPECT_EQ(p.Z, 140.0) << at;
            validAfterInvalid += lastInvalid;
            lastInvalid = false;
            start = p.Z;
            minX = std::fmin(minX, p.X);
            minY = std::fmin(minY, p.Y);
            maxX = std::fmax(maxX, p.X);
            maxY = std::fmax(maxY, p.Y);
        }
    EXPECT_GT(invalid, 24 * 16 / 4);
    EXPECT_LT(invalid, 24 * 16 * 3 / 4);
    EXPECT_GT(validAfterInvalid, 4);
    EXPECT_NEAR(extent.minX, minX, 1e-9);
    EXPECT_NEAR(extent.minY, minY, 1e-9);
    EXPECT_NEAR(extent.maxX, maxX, 1e-9);
    EXPECT_NEAR(extent.maxY, maxY, 1e-9);
    kpho_RFXformDelete(xform);
    unlink(dem.file.c_str());
}

} // namespace
