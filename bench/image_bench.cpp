// Statistics and pyramid computation of an 8192 x 8192 unsigned 8-bit layer
// stored in an image file (256 x 256 blocks), beside a plain pass doing the
// same arithmetic over the same 64 MiB held in memory. Reports MB/s of
// level-0 bytes for each and, at the end, the ratio file / plain, by wall
// time and by the CPU time of the calling thread (the wall time of the file
// side includes waiting for its commit's syncs, which a disk shared with
// other work stretches). A third reference writes only the reduced levels'
// blocks, as many bytes as they hold, over a file of that size beside the
// image, and syncs it: what the disk alone takes to store the levels
// durably, printed as a multiple of the plain pass.
#include "host/hostcore/kimg.h"
#include "host/hostcore/kimg_testctl.h"
#include "host/hostcore/ksta.h"
#include "host/sensorlib/kpho_pyramid.h"

#include <benchmark/benchmark.h>
#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cmath>
#include <cstdio>
#include <cstring>
#include <map>
#include <string>
#include <vector>

static const int32_t side = 8192;
static const double levelZeroBytes = (double)side * side;

static std::string benchFile()
{
    const char *dir = getenv("TARVEX_TMPDIR");
    std::string d = dir ? dir : "/tmp";
    mkdir(d.c_str(), 0700);
    return d + "/image_bench.img";
}

static std::string layerName()
{
    return benchFile() + "(:Layer_1)";
}

/* The file (made once) and the same pixels in memory. */
static const std::vector<uint8_t> &pixels()
{
    static std::vector<uint8_t> memory;
    if (!memory.empty()) return memory;
    Ktc_ImageLayer l = {};
    l.name = "Layer_1";
    l.width = side;
    l.height = side;
    l.pixelType = KPIX_U8;
    l.layerType = 1;
    l.pattern = KTC_IMAGE_NOISE;
    l.a = 0;
    l.b = 256;
    l.seed = 2024;
    Kerr_ErrorReport *err = nullptr;
    ktc_ImageWrite(benchFile().c_str(), &l, 1, nullptr, &err);
    Kimg_Layer *layer = kimg_LayerOpen(layerName().c_str(), nullptr, &err, 0);
    Kimg_PixelRect *rect = kimg_PixelRectCreate(side, side, KPIX_U8, &err);
    kimg_LayerRead(layer, 0, 0, side, side, rect, &err);
    if (err) {
        fprintf(stderr, "cannot make the benchmark image\n");
        exit(1);
    }
    memory.assign(rect->data, rect->data + (size_t)side * side);
    kimg_PixelRectDelete(rect, nullptr);
    kimg_LayerClose(layer, nullptr);
    return memory;
}

static void BM_StatisticsFile(benchmark::State &state)
{
    pixels();
    Kerr_ErrorReport *err = nullptr;
    for (auto _ : state) {
        Kimg_Layer *layer = kimg_LayerOpen(layerName().c_str(), nullptr, &err, 0);
        kimg_LayerComputeStatistics(layer, &err);
        kimg_LayerClose(layer, nullptr);
        if (err) state.SkipWithError("statistics failed");
    }
    state.SetBytesProcessed((int64_t)(state.iterations() * levelZeroBytes));
}

/* The reference: one histogram pass over the bytes, then the same statistics. */
static void BM_StatisticsPlain(benchmark::State &state)
{
    const std::vector<uint8_t> &p = pixels();
    for (auto _ : state) {
        uint64_t counts[256] = {0};
        for (uint8_t v : p) counts[v]++;
        double n = 0, sum = 0, ss = 0;
        int lo = -1, hi = 0;
        for (int b = 0; b < 256; b++)
            if (counts[b]) {
                if (lo < 0) lo = b;
                hi = b;
                n += (double)counts[b];
                sum += (double)counts[b] * b;
            }
        double mean = sum / n;
        for (int b = 0; b < 256; b++) ss += (double)counts[b] * (b - mean) * (b - mean);
        double stddev = std::sqrt(ss / n);
        benchmark::DoNotOptimize(stddev);
        benchmark::DoNotOptimize(lo + hi);
    }
    state.SetBytesProcessed((int64_t)(state.iterations() * levelZeroBytes));
}

/* Drops the stored reduced layers: a write into the full-resolution layer
 * does (here one pixel, rewritten with its own value). */
static void removeLevels()
{
    Kerr_ErrorReport *err = nullptr;
    Kimg_Layer *layer = kimg_LayerOpen(layerName().c_str(), nullptr, &err, 0);
    Kimg_PixelRect *rect = kimg_PixelRectCreate(1, 1, KPIX_U8, &err);
    kimg_LayerRead(layer, 0, 0, 1, 1, rect, &err);
    kimg_LayerWrite(layer, 0, 0, 1, 1, rect, &err);
    kimg_PixelRectDelete(rect, nullptr);
    kimg_LayerClose(layer, nullptr);
    if (err) {
        fprintf(stderr, "cannot drop the reduced layers of the benchmark image\n");
        exit(1);
    }
}

static void BM_PyramidFile(benchmark::State &state)
{
    pixels();
    Kerr_ErrorReport *err = nullptr;
    for (auto _ : state) {
        state.PauseTiming();
        removeLevels();
        state.ResumeTiming();
        kpho_ComputePyramidLayers3x3(benchFile().c_str(), nullptr, &err);
        if (err) state.SkipWithError("pyramid failed");
    }
    state.SetBytesProcessed((int64_t)(state.iterations() * levelZeroBytes));
}

/* The reference: the same 2 x 2 means level by level, in memory. The level
 * buffers are made once, outside the timing (first touches of fresh pages
 * are slow on some machines and are not arithmetic). */
static void BM_PyramidPlain(benchmark::State &state)
{
    const std::vector<uint8_t> &p = pixels();
    std::vector<uint8_t> even((size_t)side * side / 4 + side), odd((size_t)side * side / 16 + side);
    for (auto _ : state) {
        const uint8_t *in = p.data();
        int32_t w = side, h = side, level = 0;
        while (w >= 64 || h >= 64) {
            int32_t ow = (w + 1) / 2, oh = (h + 1) / 2;
            uint8_t *out = (level++ % 2 == 0) ? even.data() : odd.data();
            for (int32_t y = 0; y < oh; y++) {
                const uint8_t *a = in + (size_t)(2 * y) * w;
                const uint8_t *b = 2 * y + 1 < h ? a + w : a;
                uint8_t *o = out + (size_t)y * ow;
                const int32_t pairs = w / 2;
                for (int32_t x = 0; x < pairs; x++)
                    o[x] = (uint8_t)((a[2 * x] + a[2 * x + 1] + b[2 * x] + b[2 * x + 1] + 2) / 4);
                if (ow > pairs) o[pairs] = (uint8_t)((2 * a[w - 1] + 2 * b[w - 1] + 2) / 4);
            }
            in = out;
            w = ow;
            h = oh;
        }
        benchmark::DoNotOptimize(in);
    }
    state.SetBytesProcessed((int64_t)(state.iterations() * levelZeroBytes));
}

/* The bytes of the reduced levels' blocks: every level after the first,
 * each side halved rounding up, in whole 256 x 256 blocks of one byte per
 * pixel, down to the last level the layer has. */
static size_t levelBlockBytes()
{
    size_t bytes = 0;
    int32_t w = side, h = side;
    for (int32_t l = 1; l <= kimg_SSLevelCount(side, side); l++) {
        w = (w + 1) / 2;
        h = (h + 1) / 2;
        bytes += (size_t)((w + 255) / 256) * (size_t)((h + 255) / 256) * 256 * 256;
    }
    return bytes;
}

/* The disk's share: the levels' bytes written in blocks over a file that
 * already holds as many (the pyramid, too, writes into pages the file
 * has), then synced, as the pyramid's commit syncs its pages. */
static void BM_LevelsDurableWrite(benchmark::State &state)
{
    const std::string path = benchFile() + ".levels";
    const size_t bytes = levelBlockBytes(), chunk = 256 * 256;
    std::vector<uint8_t> block(chunk, 0x5a);
    int fd = open(path.c_str(), O_RDWR | O_CREAT | O_TRUNC, 0600);
    bool ok = fd >= 0;
    for (size_t at = 0; ok && at < bytes; at += chunk) ok = pwrite(fd, block.data(), chunk, (off_t)at) == (ssize_t)chunk;
    ok = ok && fsync(fd) == 0;
    for (auto _ : state) {
        for (size_t at = 0; ok && at < bytes; at += chunk) {
            block[0] = (uint8_t)at;
            ok = pwrite(fd, block.data(), chunk, (off_t)at) == (ssize_t)chunk;
        }
        ok = ok && fdatasync(fd) == 0;
        if (!ok) state.SkipWithError("cannot write the levels' bytes");
    }
    if (fd >= 0) close(fd);
    unlink(path.c_str());
    state.SetBytesProcessed((int64_t)(state.iterations() * levelZeroBytes));
    state.counters["level_MB"] = (double)bytes / 1e6;
}

BENCHMARK(BM_StatisticsFile)->Unit(benchmark::kMillisecond)->UseRealTime();
BENCHMARK(BM_StatisticsPlain)->Unit(benchmark::kMillisecond)->UseRealTime();
BENCHMARK(BM_PyramidFile)->Unit(benchmark::kMillisecond)->UseRealTime();
BENCHMARK(BM_PyramidPlain)->Unit(benchmark::kMillisecond)->UseRealTime();
BENCHMARK(BM_LevelsDurableWrite)->Unit(benchmark::kMillisecond)->UseRealTime();

/* Keeps MB/s per benchmark, by wall and by CPU time, to print the ratios
 * after the runs. */
class RatioReporter : public benchmark::ConsoleReporter {
public:
    std::map<std::string, double> mbPerSecond, mbPerCpuSecond;
    void ReportRuns(const std::vector<Run> &reports) override
    {
        for (const Run &r : reports)
            if (!r.error_occurred && r.iterations > 0 && r.real_accumulated_time > 0 &&
                r.cpu_accumulated_time > 0) {
                const double bytes = levelZeroBytes * (double)r.iterations / 1e6;
                mbPerSecond[r.benchmark_name()] = bytes / r.real_accumulated_time;
                mbPerCpuSecond[r.benchmark_name()] = bytes / r.cpu_accumulated_time;
            }
        ConsoleReporter::ReportRuns(reports);
    }
};

int main(int argc, char **argv)
{
    benchmark::Initialize(&argc, argv);
    RatioReporter reporter;
    benchmark::RunSpecifiedBenchmarks(&reporter);
    auto show = [&](const char *what, const char *file, const char *plain) {
        auto f = reporter.mbPerSecond.find(file), p = reporter.mbPerSecond.find(plain);
        if (f == reporter.mbPerSecond.end() || p == reporter.mbPerSecond.end()) return;
        const double cpu = reporter.mbPerCpuSecond[file] / reporter.mbPerCpuSecond[plain];
        printf("%s of %d x %d unsigned 8-bit (%.0f MB): file %.0f MB/s, plain %.0f MB/s, ratio %.2f (by CPU time %.2f)\n",
               what, side, side, levelZeroBytes / 1e6, f->second, p->second, f->second / p->second, cpu);
    };
    show("statistics", "BM_StatisticsFile/real_time", "BM_StatisticsPlain/real_time");
    show("pyramid", "BM_PyramidFile/real_time", "BM_PyramidPlain/real_time");
    auto d = reporter.mbPerSecond.find("BM_LevelsDurableWrite/real_time"),
         p = reporter.mbPerSecond.find("BM_PyramidPlain/real_time");
    if (d != reporter.mbPerSecond.end() && p != reporter.mbPerSecond.end())
        printf("durable write of the reduced levels' %.0f MB alone: %.1f times the plain pyramid pass (a pyramid "
               "at 1/3 of the plain pass has 3 times for everything)\n",
               (double)levelBlockBytes() / 1e6, p->second / d->second);
    remove(benchFile().c_str());
    benchmark::Shutdown();
    return 0;
}
