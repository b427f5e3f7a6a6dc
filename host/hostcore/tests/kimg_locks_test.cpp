// An image layer that stays open holds no lock on its file between reads,
// so that another program can still write the file (for example compute
// its statistics) while a viewer keeps the layer open.
#include "host/hostcore/kimg.h"
#include "host/hostcore/kimg_testctl.h"
#include "host/hostcore/ksta.h"
#include "host/hostcore/tests/support/file_lock.h"

#include <gtest/gtest.h>
#include <sqlite3.h>

#include <cstdio>
#include <string>
#include <unistd.h>

namespace {

std::string tempImage(const char *tag)
{
    const char *dir = getenv("TARVEX_TMPDIR");
    return std::string(dir && *dir ? dir : "/tmp") + "/kimg_locks_" + tag + "_" + std::to_string(getpid()) + ".img";
}

TEST(ImageFileLocks, openLayerHoldsNoLockBetweenReads)
{
    std::string path = tempImage("open");
    Kerr_ErrorReport *err = nullptr;
    Ktc_ImageLayer layer = {"Layer_1", 300, 200, KPIX_U8, 1, 0, 0, KTC_IMAGE_RAMP, 10.0, 0.5, 0.25, 0, 0};
    ktc_ImageWrite(path.c_str(), &layer, 1, nullptr, &err);
    ASSERT_EQ(err, nullptr);
    Kimg_Layer *writable = kimg_LayerOpen((path + "(:Layer_1)").c_str(), nullptr, &err, 4, 1, 0);
    ASSERT_NE(writable, nullptr) << (err ? kerr_ErrorReportText(err) : "");
    kimg_LayerComputeStatistics(writable, &err);
    ASSERT_EQ(err, nullptr);
    kimg_LayerClose(writable, &err);
    ASSERT_EQ(err, nullptr);

    Kimg_Layer *open = kimg_LayerOpen((path + "(:Layer_1)").c_str(), nullptr, &err, 3, 0);
    ASSERT_NE(open, nullptr) << (err ? kerr_ErrorReportText(err) : "");
    EXPECT_TRUE(otherConnectionCanWrite(path)) << "after opening the layer";
    Ksta_Statistics *stats = kimg_StatisticsRead(open, nullptr, &err);
    ASSERT_NE(stats, nullptr);
    ksta_StatisticsDelete(stats);
    EXPECT_TRUE(otherConnectionCanWrite(path)) << "after reading its statistics";
    kimg_LayerClose(open, &err);
    EXPECT_EQ(err, nullptr);
    remove(path.c_str());
}

} // namespace
