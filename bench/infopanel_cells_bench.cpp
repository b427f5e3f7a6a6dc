/*
 * Pixel cells of the image information dialog: a 20 x 10 screen of cells
 * fetched one by one through getCellValueCB (one 1 x 1 layer read each),
 * beside the reference, one kimg_LayerRead of the same 20 x 10 rectangle.
 * Input: a 512 x 512 float layer in 64 x 64 blocks; the screen starts at
 * (100, 200). Both report cells per iteration and cells per second side by
 * side.
 */
#include "infopanel/internal.h"
#include "host/hostcore/kimg.h"
#include "host/hostcore/kimg_testctl.h"

#include <benchmark/benchmark.h>
#include <cstdlib>
#include <cstring>
#include <string>
#include <unistd.h>

namespace {

const int32_t screenColumns = 20, screenRows = 10, startColumn = 100, startRow = 200;

struct Fixture {
    std::string file;
    Kimg_Layer *layer = nullptr;
    InfoPanelView view;
    Fixture()
    {
        const char *dir = getenv("TARVEX_TMPDIR");
        file = std::string(dir ? dir : "/tmp") + "/infopanel_cells_bench_" + std::to_string(getpid()) + ".img";
        Ktc_ImageLayer l = {"cells", 512, 512, KPIX_F32, KIMG_LAYER_CONTINUOUS, 64, 64, KTC_IMAGE_RAMP, 0.5, 0.25, 1.5,
                            0, 0};
        ktc_ImageWrite(file.c_str(), &l, 1, nullptr, nullptr);
        layer = kimg_LayerOpen((file + "(:cells)").c_str(), nullptr, nullptr, 4, 0, 0);
        memset(&view, 0, sizeof view);
        view.self = &view;
        view.layer = layer;
        view.cellRect = kimg_PixelRectCreate(1, 1, KPIX_F64, nullptr);
    }
    ~Fixture()
    {
        kimg_PixelRectDelete(view.cellRect, nullptr);
        kimg_LayerClose(layer, nullptr);
        unlink(file.c_str());
    }
};

Fixture &fixture()
{
    static Fixture f;
    return f;
}

void cellsThroughCallback(benchmark::State &state)
{
    Fixture &f = fixture();
    double sum = 0.0;
    for (auto _ : state) {
        for (int32_t r = 0; r < screenRows; r++)
            for (int32_t c = 0; c < screenColumns; c++) {
                double v = 0.0;
                getCellValueCB(&f.view, startRow + r, startColumn + c, &v);
                sum += v;
            }
        benchmark::DoNotOptimize(sum);
    }
    state.counters["cells"] = screenRows * screenColumns;
    state.SetItemsProcessed(state.iterations() * screenRows * screenColumns);
}

void rectangleReadReference(benchmark::State &state)
{
    Fixture &f = fixture();
    Kimg_PixelRect *rect = kimg_PixelRectCreate(screenColumns, screenRows, KPIX_F64, nullptr);
    double sum = 0.0;
    for (auto _ : state) {
        kimg_LayerRead(f.layer, startColumn, startRow, screenColumns, screenRows, rect, nullptr);
        const double *d = (const double *)rect->data;
        for (int32_t i = 0; i < screenRows * screenColumns; i++) sum += d[i];
        benchmark::DoNotOptimize(sum);
    }
    kimg_PixelRectDelete(rect, nullptr);
    state.counters["cells"] = screenRows * screenColumns;
    state.SetItemsProcessed(state.iterations() * screenRows * screenColumns);
}

BENCHMARK(cellsThroughCallback);
BENCHMARK(rectangleReadReference);

} // namespace

BENCHMARK_MAIN();
