// Model dispatch: every forwarder passes its arguments through, returns the
// entry's result and clears the report; missing optional entries give 0
// without a call; the model transform, exterior parameters and the two
// transform-editing operations.
#include "blockkit/core/dispatch.h"
#include "blockkit/core/internal_testctl.h"
#include "blockkit/core/tests/support/harness.h"
#include "host/hostcore/kfga_poly.h"
#include "host/hostcore/kmsc_testctl.h"

#include <gtest/gtest.h>
#include <functional>

using harness::PluginCall;

namespace {
// Calls the dispatch functions on models from test plug-ins and reads in each plug-in's log which
// entry was reached and with what arguments. The handles and logs are built once and shared, so
// each test begins with fixture(), which empties the logs and withdraws the accepted transform
// names. A table drives the plain forwarders over a plug-in with every entry, one with few, and a
// null handle. The other tests follow transforms, parameter arrays and reports whose ownership
// changes hands, and most of them compare the number of live heap blocks before and after.
struct Fixture {
    std::string folder;
    // Both handles are created with this address, so it sits beside them in the static fixture and
    // lives as long as they do.
    Warpinfo warpinfo;
    BlockModelHandle *full = nullptr;    // recorder: every entry
    BlockModelHandle *minimal = nullptr; // required entries only (and ModelErrorDisplay)
    harness::PluginLog *fullLog = nullptr;
    harness::PluginLog *minimalLog = nullptr;
    // This plug-in gets a log but no handle: it takes part only in the search for transform
    // editors.
    harness::PluginLog *prefixedLog = nullptr;
};

// Builds everything on the first call and from then on only resets it. The handles and logs are
// kept until the process ends, so a heap count taken after this call already includes them.
Fixture &fixture()
{
    static Fixture f;
    if (!f.full) {
        f.folder = harness::pluginFolder("dispatch", {"recorder", "minimal", "prefixed"});
        // Set before the first kblk_ModelCreate so that the plug-in search finds this folder; the
        // last argument replaces a value already in the environment.
        setenv("TARVEX_BLOCKMODEL_INTERFACES_PATH", f.folder.c_str(), 1);
        ktc_PrintedReportsQuiet(1);
        memset(&f.warpinfo, 0, sizeof f.warpinfo);
        f.full = kblk_ModelCreate(&f.warpinfo, "Recorder Model", nullptr);
        f.minimal = kblk_ModelCreate(&f.warpinfo, "Minimal Model", nullptr);
        f.fullLog = new harness::PluginLog(f.folder + "/recorder.dll");
        f.minimalLog = new harness::PluginLog(f.folder + "/minimal.dll");
        f.prefixedLog = new harness::PluginLog(f.folder + "/prefixed.dll");
    }
    // Runs on every call, since the logs still hold what the previous test caused.
    f.fullLog->reset();
    f.minimalLog->reset();
    f.prefixedLog->reset();
    // With a null name the plug-in accepts no sub-transform. The editor test relies on this for
    // its first query.
    f.fullLog->acceptXForm(nullptr);
    f.prefixedLog->acceptXForm(nullptr);
    return f;
}

/* A report already in the out-parameter, to see that the forwarder clears it. */
struct StaleReport {
    // held keeps the address while slot is what the forwarder gets. Once the forwarder has set
    // slot to null, the destructor can still delete the report through held. This assumes that a
    // forwarder clears the pointer and leaves the report itself alone; deleting it there as well
    // would free it twice.
    Kerr_ErrorReport *held = nullptr;
    Kerr_ErrorReport *slot = nullptr;
    StaleReport()
    {
        KERR_RAISE(&held, 2, nullptr, "stale");
        slot = held;
    }
    ~StaleReport() { kerr_DeleteErrorReportEx(&held); }
};

// Used mainly for their addresses: a row passes them in and checks that the same pointers reached
// the entry. At file scope the lambdas can use them without a capture.
double pa[4], pb[4], out[16], out2[16], zs[2];
// Plain ints cast to the setup and frame types, so just the address may travel; reading them as
// those structures would run past their end.
int dummySetup, dummyFrame;

// One forwarder with its expectations. A function whose signature already fits is stored as it is;
// the others are wrapped in a lambda that fixes their extra arguments.
struct ForwarderRow {
    const char *op;
    const char *entry;
    // The plug-in may lack this entry; the forwarder then answers 0 and calls nothing.
    bool optional;
    // False where the function takes no report. The wrapper ignores its second argument in that
    // case, so the stale report stays and is not checked.
    bool hasErr;
    // The nonzero results differ from row to row, so a forwarder wired to the wrong entry shows
    // here too. Where 0 is expected, it cannot be told from a call that was not made, and the log
    // decides.
    int32_t result; // expected from the full plug-in
    std::function<int32_t(BlockModelHandle *, Kerr_ErrorReport **)> call;
    std::function<bool(const PluginCall &)> args; // the arguments reached the entry
};

// For entries that get nothing beyond the model record, which the loop checks for each row.
bool noArgs(const PluginCall &) { return true; }
} // namespace

TEST(ModelDispatch, forwardersPassArgumentsReturnResultsAndClearTheReport)
{
    const std::vector<ForwarderRow> rows = {
        {"kblk_ModelPropertiesDisplay", "ModelPropertiesDisplay", false, true, 0, kblk_ModelPropertiesDisplay, noArgs},
        {"kblk_TriPropertiesDisplay", "TriPropertiesDisplay", false, true, 0, kblk_TriPropertiesDisplay, noArgs},
        {"kblk_BlockPropertiesDisplay", "BlockPropertiesDisplay", false, true, 0, kblk_BlockPropertiesDisplay, noArgs},
        {"kblk_ComputeAutoTie", "ComputeAutoTie", false, true, 0, kblk_ComputeAutoTie, noArgs},
        {"kblk_RunTriangulation", "RunTriangulation", false, true, 0, kblk_RunTriangulation, noArgs},
        {"kblk_ModelPropertiesRemove", "ModelPropertiesRemove", false, true, 0, kblk_ModelPropertiesRemove, noArgs},
        {"kblk_ModelReset", "ModelReset", false, true, 0, kblk_ModelReset, noArgs},
        {"kblk_ModelElevationUpdate", "ModelElevationUpdate", true, true, 0, kblk_ModelElevationUpdate, noArgs},
        {"kblk_ModelSolutionDelete", "ModelSolutionDelete", false, true, 0,
         [](BlockModelHandle *h, Kerr_ErrorReport **e) { return kblk_ModelSolutionDelete(h, 7, e); },
         [](const PluginCall &c) { return c.ints[0] == 7; }},
        {"kblk_ModelErrorDisplay", "ModelErrorDisplay", true, true, 1015, kblk_ModelErrorDisplay, noArgs},
        {"kblk_ModelErrorRemove", "ModelErrorRemove", true, true, 1016, kblk_ModelErrorRemove, noArgs},
        {"kblk_ModelSupportsAutoCompute", "ModelSupportsAutoCompute", false, true, 1025, kblk_ModelSupportsAutoCompute, noArgs},
        {"kblk_ModelSupportsForwardPredict", "ModelSupportsForwardPredict", false, true, 1026, kblk_ModelSupportsForwardPredict, noArgs},
        {"kblk_ModelSupportsReversePredict", "ModelSupportsReversePredict", false, true, 1027, kblk_ModelSupportsReversePredict, noArgs},
        {"kblk_ModelIsInvertable", "ModelIsInvertable", false, true, 1028, kblk_ModelIsInvertable, noArgs},
        {"kblk_ModelSupportsGCPs", "ModelSupportsGCPs", false, true, 1029, kblk_ModelSupportsGCPs, noArgs},
        {"kblk_ModelNeedsElevation", "ModelNeedsElevation", false, true, 1030, kblk_ModelNeedsElevation, noArgs},
        {"kblk_ModelNeedsReferenceProjection", "ModelNeedsReferenceProjection", false, true, 1031,
         kblk_ModelNeedsReferenceProjection, noArgs},
        {"kblk_ModelIsFileBased", "ModelIsFileBased", true, true, 1032, kblk_ModelIsFileBased, noArgs},
        {"kblk_ModelExternalAssignParms", "ModelExternalAssignParms", false, false, 0,
         [](BlockModelHandle *h, Kerr_ErrorReport **) {
             return kblk_ModelExternalAssignParms(h, 2, 1, 1500.0, 153.1, 0.01, -0.02, 152.9, 0.03, -0.04, "left.img", 1, pa,
                                                  pb, "right.img", 0, out, out2, 1);
         },
         [](const PluginCall &c) {
             // Seven different values, so a swapped pair shows. memcmp asks for the exact bits, so
             // a detour through float would fail: 153.1 does not survive it.
             const double d[7] = {1500.0, 153.1, 0.01, -0.02, 152.9, 0.03, -0.04};
             // The image names are compared by content and the arrays by address. The integer
             // after the left name is 1 and the one after the right name 0, so exchanged sides are
             // noticed.
             return c.ints[0] == 2 && c.ints[1] == 1 && c.ints[2] == 1 && c.ints[3] == 0 && c.ints[4] == 1 &&
                    memcmp(c.doubles, d, sizeof d) == 0 && std::string((const char *)c.pointers[0]) == "left.img" &&
                    c.pointers[1] == pa && c.pointers[2] == pb && std::string((const char *)c.pointers[3]) == "right.img" &&
                    c.pointers[4] == out && c.pointers[5] == out2;
         }},
        {"kblk_FileToObject", "FileToObject", true, false, 1034,
         [](BlockModelHandle *h, Kerr_ErrorReport **) { return kblk_FileToObject(h, 3, 4, 2, pa, pb, out, 1); },
         [](const PluginCall &c) {
             // The integers 3, 4, 2 and 1 all differ, so any two exchanged on the way would be
             // noticed.
             return c.ints[0] == 3 && c.ints[1] == 4 && c.ints[2] == 2 && c.ints[3] == 1 && c.pointers[0] == pa &&
                    c.pointers[1] == pb && c.pointers[2] == out;
         }},
        {"kblk_FileAndZToObjectXY", "FileAndZToObjectXY", true, false, 1035,
         [](BlockModelHandle *h, Kerr_ErrorReport **) { return kblk_FileAndZToObjectXY(h, 5, 2, pa, zs, out, 0); },
         [](const PluginCall &c) {
             return c.ints[0] == 5 && c.ints[1] == 2 && c.ints[2] == 0 && c.pointers[0] == pa && c.pointers[1] == zs &&
                    c.pointers[2] == out;
         }},
        {"kblk_ObjectToFile", "ObjectToFile", true, false, 1036,
         [](BlockModelHandle *h, Kerr_ErrorReport **) { return kblk_ObjectToFile(h, 6, 1, pa, out, 1); },
         [](const PluginCall &c) {
             return c.ints[0] == 6 && c.ints[1] == 1 && c.ints[2] == 1 && c.pointers[0] == pa && c.pointers[1] == out;
         }},
        {"kblk_ModelAuxInfoUpdate", "ModelAuxInfoUpdate", true, false, 1037,
         [](BlockModelHandle *h, Kerr_ErrorReport **) { return kblk_ModelAuxInfoUpdate(h); }, noArgs},
        {"kblk_PairOpenGLModelViewMatrixGet", "PairOpenGLModelViewMatrixGet", true, false, 1038,
         [](BlockModelHandle *h, Kerr_ErrorReport **) { return kblk_PairOpenGLModelViewMatrixGet(h, 1, 2, out, out2); },
         [](const PluginCall &c) { return c.ints[0] == 1 && c.ints[1] == 2 && c.pointers[0] == out && c.pointers[1] == out2; }},
        {"kblk_PairEpipolarMatrixGet", "PairEpipolarMatrixGet", true, false, 1039,
         [](BlockModelHandle *h, Kerr_ErrorReport **) { return kblk_PairEpipolarMatrixGet(h, 2, 1, out); },
         [](const PluginCall &c) { return c.ints[0] == 2 && c.ints[1] == 1 && c.pointers[0] == out; }},
        {"kblk_MeanElevationGet", "MeanElevationGet", true, false, 1040,
         [](BlockModelHandle *h, Kerr_ErrorReport **) { return kblk_MeanElevationGet(h, 4, out); },
         [](const PluginCall &c) { return c.ints[0] == 4 && c.pointers[0] == out && out[0] == 123.5; }},
        {"kblk_EstimateFrameCenter", "EstimateFrameCenter", true, false, 1041,
         [](BlockModelHandle *h, Kerr_ErrorReport **) { return kblk_EstimateFrameCenter(h, 3, 0.25, -7.5, out, 1); },
         [](const PluginCall &c) {
             return c.ints[0] == 3 && c.ints[1] == 1 && c.doubles[0] == 0.25 && c.doubles[1] == -7.5 && c.pointers[0] == out;
         }},
        {"kblk_ExternalSetup", "ExternalSetup", true, false, 1042,
         [](BlockModelHandle *h, Kerr_ErrorReport **) { return ktc_ExternalSetup(h, (ExternalSetupData *)&dummySetup); },
         [](const PluginCall &c) { return c.pointers[0] == &dummySetup; }},
        {"kblk_ExternalFrameAdd", "ExternalFrameAdd", true, false, 1043,
         [](BlockModelHandle *h, Kerr_ErrorReport **) {
             return ktc_ExternalFrameAdd(h, (ExternalFrameData *)&dummyFrame, 17);
         },
         [](const PluginCall &c) { return c.pointers[0] == &dummyFrame && c.ints[0] == 17; }},
    };
    Fixture &f = fixture();
    ASSERT_TRUE(f.full && f.minimal);
    for (const ForwarderRow &r : rows) {
        // Emptied for each row, because the check below wants exactly one call.
        f.fullLog->reset();
        StaleReport stale;
        EXPECT_EQ(r.call(f.full, &stale.slot), r.result) << r.op;
        if (r.hasErr) {
            EXPECT_EQ(stale.slot, nullptr) << r.op << " left the report set";
        }
        std::vector<PluginCall> calls = f.fullLog->calls();
        // Has to be an ASSERT: calls[0] is read next, and an empty log would make that invalid.
        ASSERT_EQ(calls.size(), 1u) << r.op;
        EXPECT_STREQ(calls[0].entry, r.entry) << r.op;
        // The entry gets the plug-in's own record out of the handle, not the handle.
        EXPECT_EQ(calls[0].model, f.full->ModelInfo) << r.op << ": model record first";
        EXPECT_TRUE(r.args(calls[0])) << r.op << ": arguments changed on the way";

        f.minimalLog->reset();
        // Passing no report pointer also shows that the forwarder does not write through null.
        int32_t got = r.call(f.minimal, nullptr);
        std::vector<std::string> minimalCalls = f.minimalLog->entries();
        // ModelErrorDisplay is optional, but the minimal plug-in has it, so it belongs in the
        // other branch. ModelErrorRemove, for example, must give 0 with an empty log, while
        // ModelErrorDisplay must be logged once.
        if (r.optional && std::string(r.entry) != "ModelErrorDisplay") {
            EXPECT_EQ(got, 0) << r.op << " without its entry";
            EXPECT_TRUE(minimalCalls.empty()) << r.op << " called something";
        } else {
            // Only the call is checked here; the results in the table are those of the full
            // plug-in.
            EXPECT_EQ(minimalCalls, std::vector<std::string>{r.entry}) << r.op;
        }
        EXPECT_EQ(r.call(nullptr, nullptr), 0) << r.op << " with a null handle";
    }
}

TEST(ModelDispatch, errorDisplayAndRemoveExistNeedsBothEntries)
{
    Fixture &f = fixture();
    StaleReport stale;
    EXPECT_EQ(kblk_ModelErrorDisplayAndRemoveExist(f.full, &stale.slot), 1);
    EXPECT_EQ(stale.slot, nullptr);
    EXPECT_EQ(kblk_ModelErrorDisplayAndRemoveExist(f.minimal, nullptr), 0) << "only ModelErrorDisplay exists";
    // The answer comes from which entries exist. Asking must not run the display entry that this
    // plug-in does have.
    EXPECT_TRUE(f.minimalLog->entries().empty());
}

TEST(ModelDispatch, modelTransformOfAnImage)
{
    Fixture &f = fixture();
    // Taken after fixture(), so the lasting handles and logs do not count as a leak.
    int64_t live = ktc_HeapLiveBlocks();
    Kerr_ErrorReport *err = nullptr;
    Kxfr_XForm *x = kblk_ModelXFormGet(f.full, 0, &err);
    ASSERT_NE(x, nullptr);
    EXPECT_EQ(err, nullptr);
    harness::XFormParts parts = harness::xformParts(x);
    ASSERT_EQ(parts.count, 2);
    EXPECT_EQ(parts.nameList(), (std::vector<std::string>{"Polynomial", f.fullLog->sensorKindName()}));
    std::vector<PluginCall> calls = f.fullLog->calls();
    ASSERT_EQ(calls.size(), 1u);
    EXPECT_EQ(calls[0].model, f.full->ModelInfo);
    EXPECT_EQ(calls[0].ints[0], 0);
    // The first two logged pointers are what the plug-in found in its output arguments on entry,
    // the next two the arrays it put there.
    EXPECT_EQ(calls[0].pointers[0], nullptr) << "name array preset to null";
    EXPECT_EQ(calls[0].pointers[1], nullptr) << "transform array preset to null";
    // Equal addresses mean that the transform took the arrays over without copying, so freeing the
    // transform is what releases them.
    EXPECT_EQ((const void *)parts.names, calls[0].pointers[2]) << "the model's name array is handed over as it is";
    EXPECT_EQ((const void *)parts.datas, calls[0].pointers[3]) << "the model's data array is handed over as it is";
    double affine[6];
    // A return of 0 is success here, and the six coefficients are then compared exactly.
    ASSERT_EQ(kfga_PolynomialAffineGet((const Kfga_Polynomial *)parts.datas[0], affine), 0);
    const double expected[6] = {5.0, 2.0, 0.5, -3.0, 0.25, 1.5};
    for (int k = 0; k < 6; k++) EXPECT_EQ(affine[k], expected[k]) << "affine coefficient " << k;
    EXPECT_EQ(*(const int32_t *)parts.datas[1], 7) << "the plug-in's own sub-transform data";

    // The plug-in's kind lets the host copy and free its data.
    Kxfr_XForm *copy = kxfr_XFormCopy(x, 0, &err);
    ASSERT_NE(copy, nullptr);
    EXPECT_EQ(err, nullptr);
    EXPECT_EQ(kxfr_XFormIsSame(copy, x, nullptr), 1);
    // The copy goes first while the original is still in use, so the two must not share data.
    harness::freeXForm(copy);
    harness::freeXForm(x);
    EXPECT_EQ(ktc_HeapLiveBlocks(), live) << "the transform owned the model's arrays and data";

    // An image without a transform is no error: the result is null and no report is raised.
    // Callers need err to tell this from a failure.
    EXPECT_EQ(kblk_ModelXFormGet(f.full, 1, &err), nullptr) << "image without a model transform";
    EXPECT_EQ(err, nullptr);
    EXPECT_EQ(ktc_HeapLiveBlocks(), live);
}

TEST(ModelDispatch, modelTransformTheHostCannotBuildReportsAndLeavesNothing)
{
    Fixture &f = fixture();
    int64_t live = ktc_HeapLiveBlocks();
    f.fullLog->undefinedKindXForm(1); // the second sub-transform names no kind
    Kerr_ErrorReport *err = nullptr;
    EXPECT_EQ(kblk_ModelXFormGet(f.full, 0, &err), nullptr);
    // Switched back before the first ASSERT, which could otherwise leave the test with the plug-in
    // still in this state.
    f.fullLog->undefinedKindXForm(0);
    ASSERT_NE(err, nullptr);
    EXPECT_STREQ(kerr_ErrorReportText(err), "Error setting xform");
    EXPECT_STREQ(kerr_ErrorReportFunction(err), "kblk_ModelXFormGet");
    EXPECT_EQ(kerr_ErrorReportSeverity(err), 2);
    EXPECT_GE(ktc_ErrorReportLength(err), 2) << "the host's report is the previous link";
    kerr_DeleteErrorReportEx(&err);
    // No transform came out of it, yet the plug-in's arrays have to be gone: ownership passes to
    // the host even when the build fails.
    EXPECT_EQ(ktc_HeapLiveBlocks(), live) << "the host freed the arrays it was given";
}

TEST(ModelDispatch, exteriorParametersOrWarningNamingTheIndex)
{
    Fixture &f = fixture();
    int64_t live = ktc_HeapLiveBlocks();
    Kerr_ErrorReport *err = nullptr;
    ExternalParms *p = kblk_ModelExternalGet(f.full, 0, &err);
    ASSERT_NE(p, nullptr);
    EXPECT_EQ(err, nullptr);
    ASSERT_EQ(p->Count, 6);
    for (int i = 0; i < 6; i++) EXPECT_EQ(p->Values[i], i + 1.0);
    // The caller owns two blocks, the array and the record. The array goes first because its
    // address is held in the record.
    kmsc_HeapFree(p->Values);
    kmsc_HeapFree(p);

    EXPECT_EQ(kblk_ModelExternalGet(f.full, 3, &err), nullptr);
    ASSERT_EQ(ktc_ErrorReportLength(err), 1);
    // Severity 1, a warning, where the failed transform build above gives 2. The chain has a
    // single link, as there is no deeper cause.
    EXPECT_EQ(kerr_ErrorReportSeverity(err), 1);
    EXPECT_STREQ(kerr_ErrorReportFunction(err), "kblk_ModelExternalGet");
    EXPECT_STREQ(kerr_ErrorReportText(err), "Could not get external parameters for index 3");
    kerr_DeleteErrorReportEx(&err);
    // With nowhere to put the warning, the function has to free it itself; the heap count below
    // would show one left behind.
    EXPECT_EQ(kblk_ModelExternalGet(f.full, 3, nullptr), nullptr) << "warning dropped without out-parameter";
    EXPECT_EQ(ktc_HeapLiveBlocks(), live);
}

TEST(ModelDispatch, editorsPerSubTransformEarlierPluginWins)
{
    Fixture &f = fixture();
    int64_t live = ktc_HeapLiveBlocks();
    Kxfr_XForm *x = harness::makeXForm({"first", "second", "third"}, {10, 20, 30});
    ASSERT_NE(x, nullptr);
    harness::XFormParts original = harness::xformParts(x);
    // The editors come back as interface pointers, so the two expected ones are first looked up
    // here by library path.
    const InterfaceRegistry *reg = ktc_InterfaceRegistryGet();
    const BlockModelInterface *prefixed = nullptr, *recorder = nullptr;
    for (int32_t i = 0; i < reg->FileCount; i++) {
        // A registry slot can be null and must be skipped before its path is read.
        if (!reg->Interfaces[i]) continue;
        std::string path = reg->Interfaces[i]->LibraryPath;
        if (path.find("prefixed") != std::string::npos) prefixed = reg->Interfaces[i];
        if (path.find("recorder") != std::string::npos) recorder = reg->Interfaces[i];
    }
    ASSERT_TRUE(prefixed && recorder);

    Kerr_ErrorReport *err = nullptr;
    // Null without a report means that nothing is editable. A failed query also gives null but
    // sets err, as the next test shows.
    EXPECT_EQ(kblk_XFormIsEditable(x, &err), nullptr) << "no plug-in accepts anything";
    EXPECT_EQ(err, nullptr);
    std::vector<PluginCall> asked = f.fullLog->calls();
    ASSERT_EQ(asked.size(), 3u) << "the recorder is asked once per sub-transform";
    for (int i = 0; i < 3; i++) {
        EXPECT_EQ(asked[i].pointers[0], (const void *)original.names[i]) << "the query sees the transform's own name";
        EXPECT_STREQ(asked[i].name, original.names[i]) << "sub-transform " << i;
        EXPECT_EQ(asked[i].pointers[1], original.datas[i]) << "the query sees the transform's own data";
    }

    f.fullLog->acceptXForm("second");
    // The result has one slot per sub-transform, holding the interface that edits it or null. The
    // caller frees the array with kmsc_HeapFree.
    void **editors = kblk_XFormIsEditable(x, &err);
    ASSERT_NE(editors, nullptr);
    EXPECT_EQ(editors[0], nullptr);
    EXPECT_EQ(editors[1], recorder);
    EXPECT_EQ(editors[2], nullptr);
    EXPECT_EQ(harness::xformParts(x).values(), (std::vector<int32_t>{10, 20, 30})) << "the query changes nothing";

    f.fullLog->reset();
    // Sub-transforms with a null slot are carried over unedited, so only the middle one reaches a
    // plug-in.
    Kxfr_XForm *edited = kblk_XFormEdit(x, editors, &err);
    ASSERT_NE(edited, nullptr);
    EXPECT_EQ(err, nullptr);
    std::vector<PluginCall> calls = f.fullLog->calls();
    ASSERT_EQ(calls.size(), 1u) << "one edit, on the accepted sub-transform";
    EXPECT_STREQ(calls[0].entry, "XFormEdit");
    EXPECT_STREQ(calls[0].name, "second");
    EXPECT_EQ(calls[0].ints[0], 20) << "the editor saw the sub-transform's value";
    EXPECT_NE(calls[0].pointers[1], original.datas[1]) << "the editor works on a copy, not on the caller's data";
    EXPECT_NE((const void *)edited, (const void *)x) << "a new transform";
    harness::XFormParts result = harness::xformParts(edited);
    EXPECT_EQ(result.nameList(), (std::vector<std::string>{"first", "second", "third"}));
    // The recorder's edit adds 100: it saw 20 and the result holds 120, while 10 and 30 pass
    // through untouched.
    EXPECT_EQ(result.values(), (std::vector<int32_t>{10, 120, 30})) << "the edit reached the result";
    EXPECT_EQ(harness::xformParts(x).values(), (std::vector<int32_t>{10, 20, 30})) << "the caller's transform is unchanged";
    harness::freeXForm(edited);

    // An editor may replace the data (freeing the old): the replacement is what the result holds.
    f.fullLog->reset();
    // The plug-in now swaps in a new data block instead of changing the old one. The result must
    // follow the new pointer; keeping the old one would mean using freed memory.
    f.fullLog->replaceOnEdit(1);
    edited = kblk_XFormEdit(x, editors, &err);
    f.fullLog->replaceOnEdit(0);
    ASSERT_NE(edited, nullptr);
    EXPECT_EQ(err, nullptr);
    calls = f.fullLog->calls();
    ASSERT_EQ(calls.size(), 1u);
    EXPECT_NE(calls[0].pointers[2], nullptr) << "the editor replaced the data";
    EXPECT_EQ(harness::xformParts(edited).values(), (std::vector<int32_t>{10, 120, 30}));
    EXPECT_EQ(harness::xformParts(x).values(), (std::vector<int32_t>{10, 20, 30}));
    harness::freeXForm(edited);
    // The array served two edits and is still the caller's to free: kblk_XFormEdit does not take
    // it over.
    kmsc_HeapFree(editors);

    // The recorder was told to accept this same name earlier in the test, so the order of the
    // search now has to settle which plug-in gets slot 1.
    f.prefixedLog->acceptXForm("second"); // earlier in the search result than recorder
    editors = kblk_XFormIsEditable(x, &err);
    ASSERT_NE(editors, nullptr);
    EXPECT_EQ(editors[1], prefixed);
    kmsc_HeapFree(editors);

    harness::freeXForm(x);
    EXPECT_EQ(ktc_HeapLiveBlocks(), live);
}

TEST(ModelDispatch, editWithoutEditorsReturnsAnUnchangedCopy)
{
    Fixture &f = fixture();
    int64_t live = ktc_HeapLiveBlocks();
    Kxfr_XForm *x = harness::makeXForm({"a", "b"}, {1, 2});
    ASSERT_NE(x, nullptr);
    Kerr_ErrorReport *err = nullptr;
    // A null editor array is valid input and asks for a plain copy.
    Kxfr_XForm *copy = kblk_XFormEdit(x, nullptr, &err);
    ASSERT_NE(copy, nullptr);
    EXPECT_EQ(err, nullptr);
    EXPECT_NE((const void *)copy, (const void *)x);
    harness::XFormParts c = harness::xformParts(copy);
    harness::XFormParts o = harness::xformParts(x);
    EXPECT_EQ(c.nameList(), (std::vector<std::string>{"a", "b"}));
    EXPECT_EQ(c.values(), (std::vector<int32_t>{1, 2}));
    EXPECT_NE(c.datas[0], o.datas[0]) << "the copy holds data of its own";
    EXPECT_EQ(kxfr_XFormIsSame(copy, x, nullptr), 1);
    EXPECT_TRUE(f.fullLog->entries().empty()) << "no plug-in is called without editors";
    harness::freeXForm(copy);
    // o still refers to the arrays inside x, so this reads the original after the copy has been
    // freed.
    EXPECT_EQ(o.values(), (std::vector<int32_t>{1, 2})) << "freeing the copy leaves the original";

    // A null transform fails at the copy step and sets a report, unlike null editors, which are
    // accepted.
    EXPECT_EQ(kblk_XFormEdit(nullptr, nullptr, &err), nullptr);
    ASSERT_NE(err, nullptr);
    EXPECT_STREQ(kerr_ErrorReportText(err), "Error copying xform");
    EXPECT_STREQ(kerr_ErrorReportFunction(err), "kblk_XFormEdit");
    EXPECT_EQ(kerr_ErrorReportSeverity(err), 2);
    kerr_DeleteErrorReportEx(&err);
    EXPECT_EQ(kblk_XFormIsEditable(nullptr, &err), nullptr);
    ASSERT_NE(err, nullptr);
    EXPECT_STREQ(kerr_ErrorReportText(err), "Error getting xform data");
    EXPECT_STREQ(kerr_ErrorReportFunction(err), "kblk_XFormIsEditable");
    EXPECT_EQ(kerr_ErrorReportSeverity(err), 2);
    kerr_DeleteErrorReportEx(&err);
    harness::freeXForm(x);
    EXPECT_EQ(ktc_HeapLiveBlocks(), live);
}

TEST(ModelDispatch, handleWithoutModelForwardsNothingAndDestroysQuietly)
{
    fixture();
    // Allocated on the host heap because kblk_ModelDestroy frees the handle itself.
    BlockModelHandle *h = (BlockModelHandle *)kmsc_HeapMalloc(sizeof *h);
    // All zero means no model and no plug-in record, so a forwarder has to check the handle's
    // contents as well as the handle.
    memset(h, 0, sizeof *h);
    EXPECT_EQ(kblk_ModelSupportsGCPs(h, nullptr), 0);
    EXPECT_EQ(kblk_ModelExternalGet(h, 0, nullptr), nullptr);
    EXPECT_EQ(kblk_ModelXFormGet(h, 0, nullptr), nullptr);
    // The count still includes h, so exactly one block fewer afterwards means that the handle was
    // freed and nothing else was.
    int64_t live = ktc_HeapLiveBlocks();
    kblk_ModelDestroy(h);
    EXPECT_EQ(ktc_HeapLiveBlocks(), live - 1);
    kblk_ModelDestroy(nullptr);
}
