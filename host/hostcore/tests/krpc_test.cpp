// The host's RPC coefficient records made from files: the whole text is
// kept with its length, numbers start at 0, and unreadable or oversized
// files are reported without leaks.
#include "host/hostcore/kerr_testctl.h"
#include "host/hostcore/kmsc_testctl.h"
#include "host/hostcore/krpc.h"

#include <gtest/gtest.h>

#include <sys/stat.h>
#include <unistd.h>

#include <fstream>
#include <string>

namespace {

std::string tmpPath(const std::string &name)
{
    // The result of mkdir is ignored because the directory may already be there from an earlier
    // call. The process id in the file name keeps runs at the same time from sharing a file.
    std::string dir = std::string(KT_BINARY_DIR) + "/tmp";
    mkdir(dir.c_str(), 0700);
    return dir + "/" + name + "_" + std::to_string(getpid());
}

// Accepts null, so a check can print or search the text even when the expected report is absent.
std::string text(const Kerr_ErrorReport *err) { return err ? kerr_ErrorReportText(err) : "(no report)"; }

TEST(RpcRecord, keepsTheWholeTextWithItsLength)
{
    std::string path = tmpPath("krpc_text");
    // 12 characters, CR, LF, a zero byte and "tail" make 19. The length must be passed, or the
    // string would end at the zero byte.
    std::string content("LINE_OFF: +1\r\n\0tail", 19);
    // The temporary stream is closed at the end of this statement, so the file is complete before
    // it is read.
    std::ofstream(path, std::ios::binary) << content;
    int64_t live = ktc_HeapLiveBlocks();
    Kerr_ErrorReport *err = nullptr;
    RPCCoefficients *r = krpc_CoefficientsCreateFromFile(path.c_str(), &err);
    ASSERT_NE(r, nullptr) << text(err);
    ASSERT_EQ(r->input.length, 19);
    EXPECT_EQ(std::string(r->input.text, 19), content);
    // One zero byte follows the text and is not counted in its length.
    EXPECT_EQ(r->input.text[19], '\0');
    EXPECT_EQ(r->offsets[0], 0.0);
    EXPECT_EQ(r->lineDenominator[19], 0.0);
    krpc_CoefficientsDelete(r, &err);
    krpc_CoefficientsDelete(nullptr, &err);
    EXPECT_EQ(ktc_HeapLiveBlocks(), live);
    unlink(path.c_str());
}

TEST(RpcRecord, unreadableOversizedAndOutOfMemoryAreReported)
{
    int64_t live = ktc_HeapLiveBlocks();
    Kerr_ErrorReport *err = nullptr;
    std::string missing = tmpPath("krpc_missing");
    EXPECT_EQ(krpc_CoefficientsCreateFromFile(missing.c_str(), &err), nullptr);
    // Searching backwards from position 0 can match only at the start, so this is a prefix test.
    EXPECT_EQ(text(err).rfind("Cannot open " + missing, 0), 0u) << text(err);
    kerr_DeleteErrorReportEx(&err);
    EXPECT_EQ(krpc_CoefficientsCreateFromFile(nullptr, &err), nullptr);
    EXPECT_NE(err, nullptr);
    kerr_DeleteErrorReportEx(&err);

    std::string big = tmpPath("krpc_big");
    {
        std::ofstream out(big, std::ios::binary);
        std::string chunk(4096, ' ');
        // The loop includes its bound and so writes one chunk more than the limit divided by 4096,
        // which exceeds the limit even when the division leaves a remainder.
        for (int i = 0; i <= KRPC_FILE_MAX_BYTES / 4096; i++) out << chunk;
    }
    EXPECT_EQ(krpc_CoefficientsCreateFromFile(big.c_str(), &err), nullptr);
    EXPECT_NE(text(err).find("is larger than"), std::string::npos) << text(err);
    kerr_DeleteErrorReportEx(&err);
    unlink(big.c_str());

    std::string small = tmpPath("krpc_small");
    std::ofstream(small) << "LINE_OFF: +1\n";
    // Fails the first and then the second allocation of the load; both must give null and the same
    // kind of report.
    for (int n = 1; n <= 2; n++) {
        ktc_HeapFailAt(n);
        RPCCoefficients *r = krpc_CoefficientsCreateFromFile(small.c_str(), &err);
        ktc_HeapFailAt(0);
        EXPECT_EQ(r, nullptr) << "allocation " << n;
        EXPECT_NE(text(err).find("Out of memory"), std::string::npos) << text(err);
        kerr_DeleteErrorReportEx(&err);
    }
    unlink(small.c_str());
    kerr_DeleteErrorReportEx(&err);
    EXPECT_EQ(ktc_HeapLiveBlocks(), live);
}

} // namespace
