// What the MIF and node-tree benchmarks share: the image-measurement record
// both convert (packed to 4 bytes like every MIF-described record), its
// design "ImagePoint", and the wall clock the timings read. Header-only;
// each benchmark is its own executable.
#ifndef BENCH_MIF_RECORDS_H
#define BENCH_MIF_RECORDS_H

#include "host/hostcore/kmif.h"

#include <chrono>
#include <cstdint>

#pragma pack(push, 4)
struct Measurement {
    int32_t ImageIDNumber;
    double ImageX, ImageY;
    int32_t Xdefined, Ydefined, PointUsed;
    float color[3];
    double ResidualX, ResidualY;
    int32_t GrossError;
};
#pragma pack(pop)

/* The design of Measurement in `dict`; null when the dictionary refuses it. */
inline Kmif_Design *defineMeasurement(Kmif_Dictionary *dict)
{
    return kmif_DesignCreate(dict, "ImagePoint", nullptr, KMIF_INT32, "ImageIDNumber", KMIF_DOUBLE, "Image X",
                             KMIF_DOUBLE, "Image Y", KMIF_ENUM, "Xdefined", "FALSE", "TRUE", (char *)0, KMIF_ENUM,
                             "Ydefined", "FALSE", "TRUE", (char *)0, KMIF_ENUM, "PointUsed", "FALSE", "TRUE",
                             (char *)0, KMIF_FIXED_FLOAT, "color", 3, KMIF_DOUBLE, "Residual X", KMIF_DOUBLE,
                             "Residual Y", KMIF_ENUM, "GrossError", "FALSE", "TRUE", (char *)0, KMIF_END);
}

using Clock = std::chrono::steady_clock;

/* Seconds from a to b. */
inline double seconds(Clock::time_point a, Clock::time_point b)
{
    return std::chrono::duration<double>(b - a).count();
}

#endif
