// What the MIF and node-tree benchmarks share: the block file's
// image-measurement record that both convert, its design "ImagePoint" (both
// declared once, in blockkit/core/blockdesigns.h), and the wall clock the
// timings read. Header-only; each benchmark is its own executable.
#ifndef BENCH_MIF_RECORDS_H
#define BENCH_MIF_RECORDS_H

#include "blockkit/core/blockdesigns.h"
#include "host/hostcore/kmif.h"

#include <chrono>
#include <cstdint>

/* The measurement record of the block file, converted by its stored part. */
using Measurement = ImagePoint;

/* The block file's design of Measurement in `dict`; null when the dictionary
 * refuses it. */
inline Kmif_Design *defineMeasurement(Kmif_Dictionary *dict) { return blockImagePointDesign(dict, nullptr); }

using Clock = std::chrono::steady_clock;

/* Seconds from a to b. */
inline double seconds(Clock::time_point a, Clock::time_point b)
{
    return std::chrono::duration<double>(b - a).count();
}

#endif
