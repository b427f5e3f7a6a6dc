// MIF encoding and decoding throughput beside memcpy of the same bytes.
//
// Each benchmark times our call and the reference on the same input in the
// same iteration: the reported time is ours, the counters give both times per
// iteration, the ratio ours / reference and the bytes of MIF form handled.
// Inputs: a small flat record (a measurement: 64 bytes in memory, 76 in MIF
// form) converted 10,000 times per iteration, and one record holding a
// counted array of 1,000,000 doubles (8 MB).
#include "host/hostcore/kmif.h"
#include "host/hostcore/kmsc.h"
#include "bench/mif_records.h"

#include <benchmark/benchmark.h>

#include <chrono>
#include <cstring>
#include <vector>

namespace {

#pragma pack(push, 4)
// The design made in Designs has two entries for these three members: the counted entry "values"
// covers count and the pointer together. Keep count directly before values and equal to the number
// of doubles behind it.
struct Series {
    int32_t id;
    int32_t count;
    double *values;
};
#pragma pack(pop)

// Members initialise in declaration order, so dict has to stay first: both designs are made in it.
// The designs are not freed one by one; only the dictionary is destroyed.
struct Designs {
    Kmif_Dictionary *dict = kmif_DictionaryCreate(nullptr);
    Kmif_Design *measurement = defineMeasurement(dict);
    Kmif_Design *series =
        kmif_DesignCreate(dict, "Series", nullptr, KMIF_INT32, "id", KMIF_COUNTED_DOUBLE, "values", KMIF_END);
    ~Designs() { kmif_DictionaryDestroy(dict, nullptr); }
};

// Takes times summed in seconds over the whole run, but bytes for a single iteration. With 0.5 s
// over 100 iterations, ours_us is 1e6 * 0.5 / 100 = 5000. A reference time of zero gives a ratio
// of 0 instead of a division by zero.
void report(benchmark::State &state, double ours, double reference, int64_t bytes)
{
    double n = (double)state.iterations();
    state.counters["ours_us"] = 1e6 * ours / n;
    state.counters["memcpy_us"] = 1e6 * reference / n;
    state.counters["ratio"] = reference > 0 ? ours / reference : 0;
    state.SetBytesProcessed(bytes * state.iterations());
}

const int kSmallCount = 10000;

void BM_MifEncodeSmall(benchmark::State &state)
{
    Designs d;
    Measurement m = {7, 512.25, 1024.5, 1, 1, 1, {0.5f, 0.25f, 1.0f}, 1e-3, -2e-3, 0, 0, nullptr};
    // The encoded size is also the stride between records in out: at 76 bytes, record 2 starts at
    // byte 152 and the buffer takes 760,000 bytes.
    int32_t size = kmif_ObjectSize(&m, d.measurement, nullptr);
    std::vector<uint8_t> out((size_t)size * kSmallCount), copy(out.size());
    double ours = 0, reference = 0;
    for (auto _ : state) {
        auto t0 = Clock::now();
        for (int i = 0; i < kSmallCount; i++)
            kmif_ConvertToMIF(size, &m, d.measurement, out.data() + (size_t)i * size, nullptr);
        auto t1 = Clock::now();
        // Copies record by record, so the reference has the same number of calls and the same
        // sizes as the encoding. Its source is the output just written, so this loop must come
        // second.
        for (int i = 0; i < kSmallCount; i++) memcpy(copy.data() + (size_t)i * size, out.data() + (size_t)i * size, (size_t)size);
        auto t2 = Clock::now();
        benchmark::DoNotOptimize(copy.data());
        // Only the encoding interval goes to the library; the memcpy time reaches the counters
        // alone.
        state.SetIterationTime(seconds(t0, t1));
        ours += seconds(t0, t1);
        reference += seconds(t1, t2);
    }
    state.counters["objects"] = kSmallCount;
    report(state, ours, reference, (int64_t)out.size());
}

void BM_MifDecodeSmall(benchmark::State &state)
{
    Designs d;
    Measurement m = {7, 512.25, 1024.5, 1, 1, 1, {0.5f, 0.25f, 1.0f}, 1e-3, -2e-3, 0, 0, nullptr};
    int32_t size = kmif_ObjectSize(&m, d.measurement, nullptr);
    std::vector<uint8_t> buffer((size_t)size), copy((size_t)size * kSmallCount);
    // Encoded once before timing starts; every decode below reads this one buffer.
    kmif_ConvertToMIF(0, &m, d.measurement, buffer.data(), nullptr);
    std::vector<Measurement> back(kSmallCount);
    double ours = 0, reference = 0;
    for (auto _ : state) {
        auto t0 = Clock::now();
        // Each decode writes its own element of back, so the destination moves through memory
        // while the source stays the same.
        for (int i = 0; i < kSmallCount; i++) kmif_ConvertToHost(size, buffer.data(), d.measurement, &back[(size_t)i], nullptr);
        auto t1 = Clock::now();
        for (int i = 0; i < kSmallCount; i++) memcpy(copy.data() + (size_t)i * size, buffer.data(), (size_t)size);
        auto t2 = Clock::now();
        benchmark::DoNotOptimize(back.data());
        benchmark::DoNotOptimize(copy.data());
        state.SetIterationTime(seconds(t0, t1));
        ours += seconds(t0, t1);
        reference += seconds(t1, t2);
    }
    state.counters["objects"] = kSmallCount;
    // The buffer holds one record, so the bytes per iteration are its size times the number of
    // decodes.
    report(state, ours, reference, (int64_t)size * kSmallCount);
}

const int32_t kSeriesValues = 1000000;

void BM_MifEncodeLargeArray(benchmark::State &state)
{
    Designs d;
    std::vector<double> values((size_t)kSeriesValues);
    for (int32_t i = 0; i < kSeriesValues; i++) values[(size_t)i] = 0.5 * i;
    Series s = {1, kSeriesValues, values.data()};
    int32_t size = kmif_ObjectSize(&s, d.series, nullptr);
    std::vector<uint8_t> out((size_t)size), copy((size_t)size);
    double ours = 0, reference = 0;
    for (auto _ : state) {
        auto t0 = Clock::now();
        kmif_ConvertToMIF(size, &s, d.series, out.data(), nullptr);
        auto t1 = Clock::now();
        // Copies the 8,000,000 bytes of the values only, whereas the reported bytes are the full
        // encoded size.
        memcpy(copy.data(), values.data(), values.size() * sizeof(double));
        auto t2 = Clock::now();
        benchmark::DoNotOptimize(copy.data());
        state.SetIterationTime(seconds(t0, t1));
        ours += seconds(t0, t1);
        reference += seconds(t1, t2);
    }
    report(state, ours, reference, size);
}

void BM_MifDecodeLargeArray(benchmark::State &state)
{
    Designs d;
    std::vector<double> values((size_t)kSeriesValues, 0.25);
    Series s = {1, kSeriesValues, values.data()};
    int32_t size = kmif_ObjectSize(&s, d.series, nullptr);
    std::vector<uint8_t> buffer((size_t)size), copy((size_t)size);
    kmif_ConvertToMIF(0, &s, d.series, buffer.data(), nullptr);
    double ours = 0, reference = 0;
    for (auto _ : state) {
        // Starts empty in each iteration because the array the last decode stored here has already
        // been freed.
        Series back = {0, 0, nullptr};
        auto t0 = Clock::now();
        kmif_ConvertToHost(size, buffer.data(), d.series, &back, nullptr);
        auto t1 = Clock::now();
        memcpy(copy.data(), buffer.data(), (size_t)size);
        auto t2 = Clock::now();
        benchmark::DoNotOptimize(copy.data());
        // The decoded array belongs to the caller. It is released after t2, so freeing counts in
        // neither time.
        kmsc_HeapFree(back.values);
        state.SetIterationTime(seconds(t0, t1));
        ours += seconds(t0, t1);
        reference += seconds(t1, t2);
    }
    report(state, ours, reference, size);
}

// Manual time makes the library use the SetIterationTime values; otherwise the reported time would
// include the memcpy reference too.
BENCHMARK(BM_MifEncodeSmall)->UseManualTime()->Unit(benchmark::kMicrosecond);
BENCHMARK(BM_MifDecodeSmall)->UseManualTime()->Unit(benchmark::kMicrosecond);
BENCHMARK(BM_MifEncodeLargeArray)->UseManualTime()->Unit(benchmark::kMicrosecond);
BENCHMARK(BM_MifDecodeLargeArray)->UseManualTime()->Unit(benchmark::kMicrosecond);

}  // namespace

BENCHMARK_MAIN();
