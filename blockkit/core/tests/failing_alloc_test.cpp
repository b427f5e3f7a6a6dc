// The block entry points with each operator new inside them failing in turn
// (the standard containers and strings of this library, of the host calls
// they make and of the model plug-in they dispatch to): no exception leaves
// an entry point, a failing run raises its report (or absorbs the failure
// and completes), and the toolkit heap holds afterwards what it held
// before. One row per entry point, each with the block it needs.
#include "blockkit/core/tests/support/blockfixture.h"
#include "host/hostcore/tests/support/failing_new.h"

#include <gtest/gtest.h>

#include <functional>
#include <string>
#include <vector>

using namespace blockfixture;

namespace {

struct Row {
    const char *name;
    /* the call on the prepared block; it frees what it made */
    std::function<void(BlockData *&, Kerr_ErrorReport **)> call;
    std::vector<std::string> reports; /* the report of a failing run */
    bool allocates = true;            /* false: reaches no operator new, so it cannot throw */
};

} // namespace

TEST(BlockEntryPoints, everyFailingContainerAllocationIsReportedAndLeavesNothing)
{
    const std::string file = scratch("failnew.blk"), written = scratch("failnew_written.blk");
    BlockShape shape;
    shape.images = 2;
    shape.points = 2;
    shape.imageFolder = harness::scratchRoot(); /* the block file's folder: relative paths find nothing */
    {
        BlockData *b = makeBlock(file, shape);
        ASSERT_NE(b, nullptr);
        writeOrFail(file, b);
        kpho_BlockDataFree(b, nullptr);
    }
    kstr_StringListDelete(kblk_ModelTitlesGet(nullptr)); /* the registry lives for the process */

    /* the block file's own reports (the host's report of the failed
     * allocation chained behind) */
    const std::vector<std::string> writeReports = {"khfa_FileCreate failed", "DesignCreate failed",
                                                   "khfa_ObjectWrite failed", "kprj_ProParametersWrite failed",
                                                   "Failed to write the block sensor data",
                                                   "Failed to write the block frame data"};
    /* an availability check of image `index`, the found path freed */
    auto availability = [](int32_t (*check)(BlockData *, int32_t, char **, Kerr_ErrorReport **), int32_t index) {
        return [check, index](BlockData *&b, Kerr_ErrorReport **err) {
            char *found = nullptr;
            check(b, index, &found, err);
            kmsc_HeapFree(found);
        };
    };
    const std::vector<Row> rows = {
        {"kpho_BlockInit",
         [&](BlockData *&, Kerr_ErrorReport **err) {
             ExternalSetupData setup = {1, 0, 1520.25, TRUE};
             BlockData *n = kpho_BlockInit(written.c_str(), "meters", "feet", "degrees", nullptr, "File Model",
                                           &setup, err);
             kpho_BlockDataFree(n, nullptr);
         },
         {}},
        {"kpho_BlockImageAdd",
         [&](BlockData *&b, Kerr_ErrorReport **err) {
             ExternalFrameData f = frame("/no/such/image9.img", 100, 200, 0.5, 10, 0, 0, 64, 48);
             kpho_BlockImageAdd(b, &f, 109, 0, err);
         },
         {}, false},
        {"kpho_ReferencePointNew",
         [&](BlockData *&b, Kerr_ErrorReport **err) {
             GroundPoint *p = kpho_ReferencePointNew(900, 1, 2, 3, TRUE, TRUE, TRUE, 0, 0, "new point", err);
             if (!p) return;
             kpho_ReferencePointAddImageCoords(p, 10, 20, 100, err);
             kpho_BlockAddReferencePoint(b, p, err);
         },
         {}, false},
        {"kpho_BlockDataWrite", [&](BlockData *&b, Kerr_ErrorReport **err) { kpho_BlockDataWrite(written.c_str(), b, err); },
         writeReports},
        {"kpho_BlockWrite", [&](BlockData *&b, Kerr_ErrorReport **err) { kpho_BlockWrite(written.c_str(), b, err); },
         writeReports},
        {"kpho_BlockDataRead",
         [&](BlockData *&, Kerr_ErrorReport **err) {
             BlockData *n = kpho_BlockDataCreate(err);
             if (!n) return;
             kpho_BlockDataRead(file.c_str(), n, err);
             kpho_BlockDataFree(n, nullptr);
         },
         {"FileOpen failed", "DictionarySearchByName failed", "kprj_ProParametersRead failed",
          "Failed to read the block sensor data", "Failed to read the block frame data"}},
        {"kpho_BlockDataSimpleCheckImageAvailability", availability(kpho_BlockDataSimpleCheckImageAvailability, 0), {},
         false},
        {"kpho_BlockDataCheckImageAvailability", availability(kpho_BlockDataCheckImageAvailability, 1), {}, false},
        {"kpho_BlockDataCheckImageOnlineOnly",
         [&](BlockData *&b, Kerr_ErrorReport **err) { kpho_BlockDataCheckImageOnlineOnly(b, 0, err); }, {}, false},
        {"kblk_ModelTitlesGet",
         [&](BlockData *&, Kerr_ErrorReport **err) { kstr_StringListDelete(kblk_ModelTitlesGet(err)); }, {}, false},
        {"kblk_ModelXFormGet",
         [&](BlockData *&b, Kerr_ErrorReport **err) {
             Kxfr_XForm *x = kblk_ModelXFormGet(b->Model, 0, err);
             harness::freeXForm(x);
         },
         {}},
        {"kpho_BlockSystemSolve", [&](BlockData *&b, Kerr_ErrorReport **err) { kpho_BlockSystemSolve(b, err); },
         {"Out of memory"}},
        {"kpho_BlockDataFree",
         [&](BlockData *&b, Kerr_ErrorReport **err) {
             kpho_BlockDataFree(b, err);
             b = nullptr;
         },
         {}, false},
    };

    BlockData *block = nullptr;
    for (const Row &row : rows) {
        SCOPED_TRACE(row.name);
        auto reset = [&] {
            kpho_BlockDataFree(block, nullptr);
            block = kpho_BlockDataCreate(nullptr);
            kpho_BlockDataRead(file.c_str(), block, nullptr);
            kpho_BlockDataAllowRelativeImageFilePaths(block, 1);
        };
        failnew::Sweep s = failnew::sweep(reset, [&](Kerr_ErrorReport **err) { row.call(block, err); });
        if (row.allocates)
            failnew::expectContained(s, row.name, row.reports);
        else
            EXPECT_EQ(s.reached, 0) << row.name << " reaches an operator new";
        EXPECT_EQ(s.leaking, 0) << "runs of " << row.name << " that kept toolkit-heap blocks";
    }
    kpho_BlockDataFree(block, nullptr);
    unlink(file.c_str());
    unlink(written.c_str());
}
