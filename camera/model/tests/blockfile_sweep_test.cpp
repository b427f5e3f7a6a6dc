// A block write that fails part-way leaves the old block file whole: one
// whole write of a frame camera block over an older block file, with each
// toolkit-heap allocation failing in turn, then each operator new, then
// the plug-in's sensor conversion and each frame conversion returning
// nothing. After every run the file is the old block's or the new one's,
// row for row, never a third; a run that keeps the old file reports why;
// no exception leaves the write. The counts are printed as a table.
#include "host/hostcore/tests/support/failing_new.h"
#include "blockkit/core/tests/support/stored_rows.h"
#include "camera/model/tests/support/camera_block.h"

#include "host/hostcore/kmsc_testctl.h"

#include <cstdio>
#include <fstream>

using namespace camfix;

namespace {

const ::testing::Environment *const setup = ::testing::AddGlobalTestEnvironment(new BlockFileSetup);

void fileBytesPut(const std::string &path, const std::string &bytes)
{
    std::ofstream out(path, std::ios::binary | std::ios::trunc);
    out << bytes;
}

/* What one sweep found. */
struct Tally {
    const char *what;
    int64_t points = 0;  /* failing runs */
    int64_t oldKept = 0; /* runs after which the file is the old block */
    int64_t newWritten = 0;
    int64_t neither = 0;
    int64_t oldUnreported = 0; /* old file kept without a report */
    int64_t escaped = 0;
};

/* The block writes of one sweep: over `file`, first restored to the old
 * block's bytes, the new block is written; the result is classified. */
struct Writes {
    std::string file;
    std::string oldBytes;
    std::vector<std::string> oldRows, newRows;
    BlockData *block = nullptr;

    /* Counts the file as it stands after run `n` of `t`. */
    void classify(Tally &t, const Kerr_ErrorReport *err, int64_t n)
    {
        std::vector<std::string> rows = storedRows(file);
        if (rows == oldRows) {
            t.oldKept++;
            if (!err) {
                t.oldUnreported++;
                ADD_FAILURE() << t.what << " run " << n << ": the old file stayed without a report";
            }
        } else if (rows == newRows) {
            t.newWritten++;
        } else {
            t.neither++;
            ADD_FAILURE() << t.what << " run " << n << ": the file is neither the old block nor the new one ("
                          << rows.size() << " rows; " << (err ? kerr_ErrorReportText(err) : std::string("no report"))
                          << ")";
        }
    }
};

void print(const std::vector<Tally> &rows)
{
    printf("\nblock write over an older file, one failure a run:\n");
    printf("%-34s %18s %9s %12s %8s\n", "failing", "allocation points", "old kept", "new written", "neither");
    for (const Tally &t : rows)
        printf("%-34s %18lld %9lld %12lld %8lld\n", t.what, (long long)t.points, (long long)t.oldKept,
               (long long)t.newWritten, (long long)t.neither);
    fflush(stdout);
}

/* The plug-in's conversions made to fail: the block's handle is pointed at
 * a copy of the plug-in's entry table whose conversion returns nothing
 * (for the frame of index `failingFrame`, or the sensor object). */
int32_t failingFrame = -1;
BlockModel_ModelConvertToMIF realFrameToMIF = nullptr;
void *frameToMIFFailing(void *model, int32_t index, Kmif_Design **design, int32_t *size)
{
    if (index == failingFrame) {
        *design = nullptr;
        *size = 0;
        return nullptr;
    }
    return realFrameToMIF(model, index, design, size);
}
void *sensorToMIFFailing(void *, Kmif_Design **design, int32_t *size)
{
    *design = nullptr;
    *size = 0;
    return nullptr;
}

TEST(BlockFileWriteSweep, everyFailureLeavesTheOldFileOrTheNewOneAndReportsKeepingTheOld)
{
    processRecordsMake();
    Writes w;
    w.file = scratch("sweep.blk");
    const std::string reference = scratch("sweep_reference.blk");
    BlockData *old = cameraBlock(w.file, "Frame Camera", 5);
    Kerr_ErrorReport *err = nullptr;
    kpho_BlockDataWrite(w.file.c_str(), old, &err);
    ASSERT_EQ(err, nullptr) << reportText(err);
    kpho_BlockDataFree(old, nullptr);
    w.oldBytes = fileBytes(w.file);
    w.oldRows = storedRows(w.file);

    w.block = cameraBlock(w.file, "Frame Camera", 17);
    kpho_BlockDataWrite(reference.c_str(), w.block, &err);
    ASSERT_EQ(err, nullptr) << reportText(err);
    w.newRows = storedRows(reference);
    ASSERT_GT(w.oldRows.size(), 10u);
    ASSERT_NE(w.oldRows, w.newRows) << "the two blocks must differ";
    /* the reference is written under another name: the rows hold no file name */
    kpho_BlockDataWrite(w.file.c_str(), w.block, &err);
    ASSERT_EQ(err, nullptr) << reportText(err);
    ASSERT_EQ(storedRows(w.file), w.newRows);

    std::vector<Tally> table;

    /* each toolkit-heap allocation of the write */
    {
        Tally t;
        t.what = "toolkit heap (kmsc)";
        for (int64_t n = 1; n < 100000; n++) {
            fileBytesPut(w.file, w.oldBytes);
            Kerr_ErrorReport *e = nullptr;
            ktc_HeapFailAt(n);
            kpho_BlockDataWrite(w.file.c_str(), w.block, &e);
            const bool fired = !ktc_HeapFailPending();
            ktc_HeapFailAt(0);
            if (!fired) {
                EXPECT_EQ(e, nullptr) << "the write with no failure: " << reportText(e);
                EXPECT_EQ(storedRows(w.file), w.newRows) << "the write with no failure";
                kerr_DeleteErrorReportEx(&e);
                break;
            }
            t.points++;
            w.classify(t, e, n);
            kerr_DeleteErrorReportEx(&e);
        }
        table.push_back(t);
    }

    /* each operator new of the write */
    {
        Tally t;
        t.what = "operator new";
        auto reset = [&] { fileBytesPut(w.file, w.oldBytes); };
        auto call = [&](Kerr_ErrorReport **e) { kpho_BlockDataWrite(w.file.c_str(), w.block, e); };
        auto check = [&](const failnew::Run &run) {
            if (!run.fired) {
                EXPECT_EQ(run.err, nullptr) << "the write with no failure: " << run.text;
                EXPECT_EQ(storedRows(w.file), w.newRows) << "the write with no failure";
                return;
            }
            failnew::Paused paused; /* the check's own allocations */
            w.classify(t, run.escaped ? nullptr : run.err, run.n);
        };
        failnew::Sweep s = failnew::sweep(reset, call, check, failnew::kCall);
        t.points = s.reached;
        t.escaped = s.escaped;
        EXPECT_EQ(s.escaped, 0) << "exceptions out of kpho_BlockDataWrite";
        table.push_back(t);
    }

    /* the plug-in's conversions */
    {
        Tally t;
        t.what = "plug-in conversion to MIF";
        BlockModelInterface *real = w.block->Model->Interface;
        BlockModelInterface failing = *real;
        realFrameToMIF = real->ModelConvertToMIF;
        for (int32_t which = -1; which < w.block->ImageCount; which++) {
            fileBytesPut(w.file, w.oldBytes);
            failing.ModelSensorConvertToMIF = which < 0 ? sensorToMIFFailing : real->ModelSensorConvertToMIF;
            failing.ModelConvertToMIF = which < 0 ? real->ModelConvertToMIF : frameToMIFFailing;
            failingFrame = which;
            w.block->Model->Interface = &failing;
            Kerr_ErrorReport *e = nullptr;
            kpho_BlockDataWrite(w.file.c_str(), w.block, &e);
            w.block->Model->Interface = real;
            t.points++;
            EXPECT_NE(e, nullptr) << "a failed conversion " << which << " was not reported";
            if (e) {
                EXPECT_STREQ(kerr_ErrorReportText(e), which < 0 ? "Failed to write the block sensor data"
                                                                : "Failed to write the block frame data");
            }
            w.classify(t, e, which);
            EXPECT_EQ(storedRows(w.file), w.oldRows) << "conversion " << which;
            kerr_DeleteErrorReportEx(&e);
        }
        table.push_back(t);
    }

    print(table);
    for (const Tally &t : table) {
        SCOPED_TRACE(t.what);
        EXPECT_GT(t.points, 0);
        EXPECT_EQ(t.neither, 0);
        EXPECT_EQ(t.oldUnreported, 0);
        EXPECT_EQ(t.points, t.oldKept + t.newWritten + t.neither);
    }
    kpho_BlockDataFree(w.block, nullptr);
    unlink(w.file.c_str());
    unlink(reference.c_str());
}

} // namespace
