/*
 * A person at the terminal driver (build/dialogdrive), for the tests that
 * run it: the driver talked to through two pipes, one command and its
 * answer at a time, the session kept as a transcript; what a person
 * reads off the driver's pictures: a picture read back, its mapping of
 * pixels to the image, a fiducial mark found in it; and a block the
 * session saved, read back in the test's process.
 */
#ifndef CAMERA_MODEL_TESTS_DIALOGDRIVE_TERMINAL_H
#define CAMERA_MODEL_TESTS_DIALOGDRIVE_TERMINAL_H

#include "blockkit/core/blockfile.h"
#include "blockkit/core/records.h"
#include "host/hostcore/kerr.h"
#include "host/hostcore/tests/support/png_read.h"


#include <algorithm>
#include <cmath>
#include <cstdio>
#include <cstring>
#include <string>
#include <sys/wait.h>
#include <unistd.h>
#include <utility>
#include <vector>

namespace dialogdrive {

/* The driver, talked to through two pipes as a person at its terminal. */
struct Terminal {
    pid_t pid = -1;
    FILE *to = nullptr, *from = nullptr;
    std::string transcript;
};

inline bool terminalOpen(Terminal &t)
{
    int in[2], out[2];
    if (pipe(in) != 0 || pipe(out) != 0) return false;
    t.pid = fork();
    if (t.pid == 0) {
        dup2(in[0], 0);
        dup2(out[1], 1);
        dup2(out[1], 2);
        close(in[1]);
        close(out[0]);
        execl(KT_BINARY_DIR "/dialogdrive", "dialogdrive", (char *)nullptr);
        _exit(127);
    }
    close(in[0]);
    close(out[1]);
    t.to = fdopen(in[1], "w");
    t.from = fdopen(out[0], "r");
    return t.pid > 0 && t.to && t.from;
}

/* One command and its answer (first line and the indented ones). An
 * unknown word sent after it, which the driver answers where it is typed
 * (a modal frame stays up), marks where the answer ends. */
inline std::vector<std::string> ask(Terminal &t, const std::string &command)
{
    fprintf(t.to, "%s\nendofanswer\n", command.c_str());
    fflush(t.to);
    t.transcript += "> " + command + "\n";
    std::vector<std::string> lines;
    char buffer[65536];
    while (fgets(buffer, sizeof buffer, t.from)) {
        std::string line(buffer);
        if (!line.empty() && line.back() == '\n') line.pop_back();
        if (line == "error: unknown command endofanswer") break;
        t.transcript += line + "\n";
        lines.push_back(line);
    }
    return lines;
}

/* The first line of the answer ("" when there is none). */
inline std::string askFirst(Terminal &t, const std::string &command)
{
    std::vector<std::string> a = ask(t, command);
    return a.empty() ? std::string() : a[0];
}

inline int terminalClose(Terminal &t)
{
    ask(t, "quit");
    fclose(t.to);
    fclose(t.from);
    int status = 0;
    waitpid(t.pid, &status, 0);
    return WIFEXITED(status) ? WEXITSTATUS(status) : -1;
}

/* "pixel (u, v) shows column a + b u, row c + d v" of a snapshot's answer. */
inline bool mappingRead(const std::string &answer, double m[4])
{
    size_t at = answer.find("shows column ");
    if (at == std::string::npos) return false;
    return sscanf(answer.c_str() + at, "shows column %lf + %lf u, row %lf + %lf v", &m[0], &m[1], &m[2], &m[3]) == 4;
}

/* A fiducial mark in a picture: a bright disc on the dark film border.
 * The bright pixel nearest the picture's centre whose surroundings at
 * `ring` pixels are dark all round; its centroid of grey above the
 * border's. False when there is none. */
inline bool markFind(const std::vector<uint8_t> &rgb, int32_t width, int32_t height, double ring, double *u, double *v)
{
    auto grey = [&](int32_t x, int32_t y) {
        return x < 0 || y < 0 || x >= width || y >= height ? 255 : rgb[((size_t)y * width + x) * 3];
    };
    std::vector<std::pair<double, int32_t>> bright;
    for (int32_t y = 0; y < height; y++)
        for (int32_t x = 0; x < width; x++)
            if (grey(x, y) > 160) bright.push_back({std::hypot(x - width / 2.0, y - height / 2.0), y * width + x});
    std::sort(bright.begin(), bright.end());
    for (const auto &b : bright) {
        const int32_t bx = b.second % width, by = b.second / width;
        bool dark = true;
        for (int32_t a = 0; a < 32 && dark; a++)
            dark = grey(bx + (int32_t)std::lround(ring * std::cos(a * M_PI / 16)),
                        by + (int32_t)std::lround(ring * std::sin(a * M_PI / 16))) < 80;
        if (!dark) continue;
        double sum = 0, su = 0, sv = 0;
        const int32_t r = (int32_t)ring;
        for (int32_t y = by - r; y <= by + r; y++)
            for (int32_t x = bx - r; x <= bx + r; x++) {
                const double g = grey(x, y) - 40.0;
                if (g <= 0 || std::hypot(x - bx, y - by) > ring) continue;
                sum += g;
                su += g * x;
                sv += g * y;
            }
        if (sum <= 0) return false;
        *u = su / sum;
        *v = sv / sum;
        return true;
    }
    return false;
}

/* The driver's way of writing a pointed position. */
inline std::string pointText(double x, double y)
{
    char text[96];
    snprintf(text, sizeof text, "(%.6g, %.6g)", x, y);
    return text;
}

inline std::string fixed(double v, int decimals = 3)
{
    char text[64];
    snprintf(text, sizeof text, "%.*f", decimals, v);
    return text;
}

/* A block file the session saved, read in this process; null with the
 * reports' texts in *why. */
inline BlockData *blockRead(const std::string &file, std::string *why)
{
    Kerr_ErrorReport *err = nullptr;
    BlockData *b = kpho_BlockDataCreate(&err);
    if (b) kpho_BlockDataRead(file.c_str(), b, &err);
    if (b && !err) return b;
    for (const Kerr_ErrorReport *r = err; r; r = kerr_ErrorReportPrevious(r))
        *why += std::string(kerr_ErrorReportText(r)) + "; ";
    kerr_DeleteErrorReportEx(&err);
    if (b) kpho_BlockDataFree(b, nullptr);
    return nullptr;
}

} // namespace dialogdrive

#endif
