// Image files written by processes killed part way: a pixel write of a whole
// layer leaves every pixel old or every pixel new.
#include "host/hostcore/kimg.h"
#include "host/hostcore/kimg_testctl.h"
#include "host/hostcore/tests/support/image_test_files.h"

#include <gtest/gtest.h>

#include <chrono>
#include <csignal>
#include <cstdio>
#include <cstring>
#include <dirent.h>
#include <string>
#include <sys/stat.h>
#include <sys/wait.h>
#include <unistd.h>
#include <vector>

namespace {

using Clock = std::chrono::steady_clock;

const int32_t kSide = 1024;

std::string scratchFolder(const std::string &stem)
{
    std::string folder = testTempPath("kimg_killed_", stem + "_" + std::to_string(getpid()));
    mkdir(folder.c_str(), 0700);
    return folder;
}

size_t entryCount(const std::string &folder)
{
    size_t n = 0;
    DIR *d = opendir(folder.c_str());
    while (d) {
        struct dirent *e = readdir(d);
        if (!e) break;
        if (strcmp(e->d_name, ".") != 0 && strcmp(e->d_name, "..") != 0) n++;
    }
    if (d) closedir(d);
    return n;
}

Ktc_ImageLayer constantLayer(double value)
{
    Ktc_ImageLayer l = {};
    l.name = "Layer_1";
    l.width = kSide;
    l.height = kSide;
    l.pixelType = KPIX_F32;
    l.layerType = 1;
    l.pattern = KTC_IMAGE_CONSTANT;
    l.a = value;
    return l;
}

// How many pixels of the layer hold `a` and how many `b` (the rest hold
// neither); the read's report text when it fails.
bool countPixels(const std::string &file, double a, double b, size_t *countA, size_t *countB, std::string *report)
{
    Kerr_ErrorReport *err = nullptr;
    std::string name = file + "(:Layer_1)";
    Kimg_Layer *layer = kimg_LayerOpen(name.c_str(), nullptr, &err, 3, 0);
    Kimg_PixelRect *rect = layer ? kimg_PixelRectCreate(kSide, kSide, KPIX_F32, &err) : nullptr;
    if (rect) kimg_LayerRead(layer, 0, 0, kSide, kSide, rect, &err);
    bool ok = err == nullptr;
    *report = reportText(err);
    kerr_DeleteErrorReportEx(&err);
    *countA = *countB = 0;
    if (ok) {
        const float *v = (const float *)rect->data;
        for (size_t i = 0; i < (size_t)kSide * kSide; i++) {
            *countA += v[i] == (float)a;
            *countB += v[i] == (float)b;
        }
    }
    kimg_PixelRectDelete(rect, nullptr);
    kimg_LayerClose(layer, nullptr);
    return ok;
}

// Writes the whole layer with `value` in one kimg_LayerWrite.
void writeWholeLayer(const std::string &file, double value)
{
    std::string name = file + "(:Layer_1)";
    Kimg_Layer *layer = kimg_LayerOpen(name.c_str(), nullptr, nullptr, 4, 1, 0);
    Kimg_PixelRect *rect = kimg_PixelRectCreate(kSide, kSide, KPIX_F32, nullptr);
    if (!layer || !rect) _exit(4);
    float *v = (float *)rect->data;
    for (size_t i = 0; i < (size_t)kSide * kSide; i++) v[i] = (float)value;
    Kerr_ErrorReport *err = nullptr;
    kimg_LayerWrite(layer, 0, 0, kSide, kSide, rect, &err);
    kimg_LayerClose(layer, err ? nullptr : &err);
    _exit(err ? 3 : 0);
}

// Runs `body` in a child, killed after `delay` seconds (negative: let it
// finish); returns the child's run time.
template <typename F> double inChild(double delay, F body, int *status)
{
    auto t0 = Clock::now();
    pid_t child = fork();
    if (child == 0) body();
    if (delay >= 0) {
        usleep((useconds_t)(delay * 1e6));
        kill(child, SIGKILL);
    }
    waitpid(child, status, 0);
    return std::chrono::duration<double>(Clock::now() - t0).count();
}

const size_t kAll = (size_t)kSide * kSide;

TEST(ImageKilledWrite, aPixelWriteKilledPartWayLeavesEveryPixelOldOrEveryPixelNew)
{
    std::string folder = scratchFolder("pixels");
    std::string file = folder + "/image.img";
    Ktc_ImageLayer old = constantLayer(1.0);
    Kerr_ErrorReport *err = nullptr;
    ktc_ImageWrite(file.c_str(), &old, 1, nullptr, &err);
    ASSERT_EQ(err, nullptr) << reportText(err);
    int status = 0;
    double length = inChild(-1, [&] { writeWholeLayer(file, 2.0); }, &status);
    ASSERT_TRUE(WIFEXITED(status) && WEXITSTATUS(status) == 0) << "the whole write did not finish";
    size_t ones = 0, twos = 0;
    std::string report;
    ASSERT_TRUE(countPixels(file, 1.0, 2.0, &ones, &twos, &report)) << report;
    ASSERT_EQ(twos, kAll);
    double value = 2.0; // what the layer holds now
    const int moments = 20;
    int oldSeen = 0, newSeen = 0;
    for (int i = 0; i < moments; i++) {
        double next = value + 1.0;
        double delay = length * 1.1 * i / (moments - 1);
        inChild(delay, [&] { writeWholeLayer(file, next); }, &status);
        size_t before = 0, after = 0;
        ASSERT_TRUE(countPixels(file, value, next, &before, &after, &report))
            << "moment " << i << " (" << delay << " s): " << report;
        ASSERT_TRUE(before == kAll || after == kAll)
            << "moment " << i << " (" << delay << " s): " << before << " pixels old, " << after << " new of " << kAll;
        if (after == kAll) {
            newSeen++;
            value = next;
        } else {
            oldSeen++;
        }
        // a write killed before its journal holds anything may leave the
        // empty journal, which SQLite ignores and removes at the next write
        EXPECT_LE(entryCount(folder), 2u) << "moment " << i;
    }
    printf("a pixel write of %.3f s killed at %d moments: all old %d times, all new %d times\n", length, moments,
           oldSeen, newSeen);
    EXPECT_GT(oldSeen, 0);
    unlink(file.c_str());
    rmdir(folder.c_str());
}

} // namespace
