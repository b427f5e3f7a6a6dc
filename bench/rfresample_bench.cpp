// Resampling approximation of one 256 x 256 output tile through an order-3
// ground-to-image rational function model with an elevation tile (heights
// over 100 m, so both projective fits and the height blend are used),
// beside exact evaluation of every pixel of the same tile
// (kpho_RationalFunctionToXY per pixel) in the same run. Reports pixels per
// second of each, their time ratio and the largest distance (pixels)
// between the two tiles.
#include "blockkit/rfmodel/rfmodel.h"
#include "host/hostcore/kmsc.h"

#include <benchmark/benchmark.h>

#include <chrono>
#include <cmath>
#include <cstring>
#include <random>
#include <vector>

namespace {

const int kSide = 256;

/* A normalised order-3 model of a pushbroom-like view at about 1 m per
 * output pixel: a dominant linear part, small planimetric higher terms and
 * a height that enters nearly linearly. */
RFXform *makeModel()
{
    RF_Model *m = kpho_RFCreate(nullptr);
    RFunctions *rf = kpho_RationalFunctionCreate(1, 3, 3, 0, -1, -1, 0, nullptr);
    rf->UseNormalization = 1;
    const double off[5] = {500000, 4000000, 100, 6000, 6000}, sc[5] = {6000, 6000, 200, 6000, 6000};
    for (int k = 0; k < 5; k++) {
        rf->Offsets[k] = off[k];
        rf->Scales[k] = sc[k];
    }
    std::mt19937 rng(5);
    std::uniform_real_distribution<double> small(-2e-5, 2e-5);
    RFCoefficientArray *f[4] = {&rf->SampleNumerator, &rf->SampleDenominator, &rf->RowNumerator, &rf->RowDenominator};
    const int heightSquared[4] = {9, 15, 18, 19};
    for (int i = 0; i < 4; i++) {
        for (int k = 0; k < 20; k++) f[i]->values[k] = small(rng);
        for (int k : heightSquared) f[i]->values[k] = 0.0;
    }
    rf->SampleNumerator.values[1] = 1.0;
    rf->SampleNumerator.values[3] = 0.01;
    rf->RowNumerator.values[2] = -1.0;
    rf->RowNumerator.values[3] = 0.02;
    rf->SampleDenominator.values[0] = rf->RowDenominator.values[0] = 1.0;
    rf->validForward = 1;
    m->RFcoeffs = rf;
    const double toGround[6] = {1.0, 0.0, 496000.0, 0.0, -1.0, 4004000.0};
    memcpy(m->forDstAffine, toGround, sizeof toGround);
    return kpho_RFXformGetFromRFData(m, nullptr);
}

struct Tile {
    std::vector<std::vector<double>> rows;
    std::vector<double *> pointers;
    Kmod_CoordTile tile;
    Tile() : rows(kSide, std::vector<double>(2 * kSide)), pointers(kSide)
    {
        for (int r = 0; r < kSide; r++) pointers[r] = rows[r].data();
        tile = {kSide, kSide, pointers.data()};
    }
};

/* Every pixel exactly: the input affine, then the record's own evaluation. */
void exactTile(const RFXform *xform, const int32_t region[4], const Kimg_PixelRect *e, Tile &t)
{
    const RF_Model *m = xform->model;
    double a[6]; /* the packed record's affine, by value */
    memcpy(a, m->forDstAffine, sizeof a);
    const double *z = (const double *)e->data;
    for (int r = 0; r < kSide; r++) {
        for (int c = 0; c < kSide; c++) {
            double col = region[2] + c, row = region[3] + r;
            double X = a[0] * col + a[1] * row + a[2], Y = a[3] * col + a[4] * row + a[5];
            kpho_RationalFunctionToXY(m->RFcoeffs, X, Y, z[r * kSide + c], &t.rows[r][2 * c], &t.rows[r][2 * c + 1],
                                      nullptr);
        }
    }
}

using Clock = std::chrono::steady_clock;

void BM_ResampleTile256ApproximationVersusExact(benchmark::State &state)
{
    RFXform *xform = makeModel();
    Kimg_PixelRect *e = kimg_PixelRectCreate(kSide, kSide, KPIX_F64, nullptr);
    double *z = (double *)e->data;
    for (int r = 0; r < kSide; r++)
        for (int c = 0; c < kSide; c++) z[r * kSide + c] = 60.0 + 50.0 * std::sin(c * 0.02) * std::cos(r * 0.015);
    const int32_t region[4] = {kSide, kSide, 1000, 1500};
    Tile approx, exact;
    double ours = 0, plain = 0;
    int64_t pixels = 0;
    for (auto _ : state) {
        auto t0 = Clock::now();
        Kerr_ErrorReport *report = kpho_GetImageCoordRFApx(e, &approx.tile, region, nullptr, -9999.0, nullptr, xform);
        auto t1 = Clock::now();
        exactTile(xform, region, e, exact);
        auto t2 = Clock::now();
        if (report) {
            state.SkipWithError("the approximation failed");
            kerr_DeleteErrorReportEx(&report);
            break;
        }
        ours += std::chrono::duration<double>(t1 - t0).count();
        plain += std::chrono::duration<double>(t2 - t1).count();
        pixels += (int64_t)kSide * kSide;
        benchmark::DoNotOptimize(approx.rows[kSide / 2][kSide]);
        benchmark::DoNotOptimize(exact.rows[kSide / 2][kSide]);
    }
    double worst = 0;
    for (int r = 0; r < kSide; r++)
        for (int c = 0; c < kSide; c++)
            worst = std::fmax(worst, std::hypot(approx.rows[r][2 * c] - exact.rows[r][2 * c],
                                                approx.rows[r][2 * c + 1] - exact.rows[r][2 * c + 1]));
    state.counters["ours_pixels_per_s"] = pixels / ours;
    state.counters["exact_pixels_per_s"] = pixels / plain;
    state.counters["ratio_ours_over_exact_time"] = ours / plain;
    state.counters["largest_difference_px"] = worst;
    state.counters["tile_pixels"] = (double)kSide * kSide;
    state.counters["exact_evaluations_ours"] = 10;
    kimg_PixelRectDelete(e, nullptr);
    kpho_RFXformDelete(xform);
}
BENCHMARK(BM_ResampleTile256ApproximationVersusExact)->Unit(benchmark::kMicrosecond);

} // namespace

BENCHMARK_MAIN();
