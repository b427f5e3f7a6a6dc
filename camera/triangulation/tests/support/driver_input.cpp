/*
 * Driver test helpers (see driver_input.h): whole-file reads and report
 * file names.
 */
#include "camera/triangulation/tests/support/driver_input.h"

#include <stdio.h>
#include <stdlib.h>
#include <unistd.h>
#include <cmath>
#include <string>

std::string readWholeFile(const char *path)
{
    std::string text;
    FILE *f = fopen(path, "rb");
    if (!f) return text;
    char buf[4096];
    size_t n;
    while ((n = fread(buf, 1, sizeof buf, f)) > 0) text.append(buf, n);
    fclose(f);
    return text;
}

std::string reportPathFor(const char *name)
{
    const char *dir = getenv("TARVEX_TMPDIR");
    std::string path = dir && *dir ? dir : "/tmp";
    path += "/tri_report_";
    path += name;
    path += "_";
    path += std::to_string((long)getpid());
    path += ".txt";
    return path;
}

double angleGap(double a, double b)
{
    double d = fmod(a - b, 2.0 * M_PI);
    if (d > M_PI) d -= 2.0 * M_PI;
    if (d <= -M_PI) d += 2.0 * M_PI;
    return d;
}
