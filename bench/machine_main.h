/*
 * The main of a benchmark whose figures depend on the machine's cores and
 * on what else it runs: prints the core count and the load average before
 * the benchmarks run, so that a figure is read beside them.
 */
#ifndef BENCH_MACHINE_MAIN_H
#define BENCH_MACHINE_MAIN_H

#include <benchmark/benchmark.h>

#include <stdio.h>
#include <stdlib.h>
#include <thread>

inline int benchMachineMain(int argc, char **argv)
{
    const unsigned cores = std::thread::hardware_concurrency();
    double load[3] = {0, 0, 0};
    if (getloadavg(load, 3) < 0) load[0] = load[1] = load[2] = -1;
    printf("cores: %u, load average: %.2f %.2f %.2f\n", cores, load[0], load[1], load[2]);
    fflush(stdout);
    benchmark::Initialize(&argc, argv);
    if (benchmark::ReportUnrecognizedArguments(argc, argv)) return 1;
    benchmark::RunSpecifiedBenchmarks();
    benchmark::Shutdown();
    return 0;
}

#endif
