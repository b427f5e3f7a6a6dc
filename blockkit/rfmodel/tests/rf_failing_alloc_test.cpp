// The rational function entry points with each operator new inside them
// failing in turn (their own code holds no standard container; the host
// calls they make do: designs): no exception leaves an entry
// point, and a failing run hands back every toolkit-heap block it took.
// One row per entry point on a model of a frame camera.
#include "blockkit/rfmodel/rfmodel.h"
#include "blockkit/rfmodel/tests/support/rf_fixtures.h"
#include "host/hostcore/kerr_testctl.h"
#include "host/hostcore/kmif.h"
#include "host/hostcore/kmsc.h"
#include "host/hostcore/tests/support/failing_new.h"

#include <gtest/gtest.h>

#include <functional>
#include <string>
#include <vector>

namespace {

/* A model with a forward pair of a frame camera. (No projection: the
 * projection library's own allocations are not swept, it does not survive
 * them.) */
RF_Model *cameraModel()
{
    RF_Model *m = kpho_RFCreate(nullptr);
    rftest::FrameCamera cam = rftest::frameCamera(900, 1100, 2500, 0.05, -0.08, 0.4, 9000, 4000, 4000);
    m->RFcoeffs = rftest::wobblyForwardRecord(cam, rftest::standardScene(), 2e-4, 5, 2, 2, 0);
    return m;
}

} // namespace

TEST(RFEntryPoints, everyFailingContainerAllocationIsContainedAndLeavesNothing)
{
    ktc_PrintedReportsQuiet(1);
    RFXform *xform = kpho_RFXformGetFromRFData(cameraModel(), nullptr);
    ASSERT_NE(xform, nullptr);
    void *object = nullptr;
    Kmif_Design *design = nullptr;
    kpho_RFXformConvertToMIFable(xform, &object, &design, nullptr);
    ASSERT_NE(object, nullptr);
    RFunctions *forward = rftest::forwardRecordFromCamera(
        rftest::frameCamera(900, 1100, 2500, 0.05, -0.08, 0.4, 9000, 4000, 4000), rftest::standardScene(), 2, 2, 1);
    struct Row {
        const char *name;
        std::function<void(Kerr_ErrorReport **)> call;
    };
    const std::vector<Row> rows = {
        {"kpho_RationalFunctionDesignDefine",
         [&](Kerr_ErrorReport **err) {
             Kmif_Dictionary *dict = kmif_DictionaryCreate(err);
             if (dict) kpho_RationalFunctionDesignDefine(dict, err);
             kmif_DictionaryDestroy(dict, nullptr);
         }},
        {"kpho_RationalFunctionDuplicate",
         [&](Kerr_ErrorReport **err) { kpho_RationalFunctionFree(kpho_RationalFunctionDuplicate(forward, err), nullptr); }},
        {"kpho_RationalFunctionDeriveInverseFromForward",
         [&](Kerr_ErrorReport **err) {
             RFunctions *rf = kpho_RationalFunctionDuplicate(forward, nullptr);
             double rms = 0, max = 0;
             kpho_RationalFunctionDeriveInverseFromForward(rf, 0, 2000, 0, 2000, 0, 200, &rms, &max, 0, 0, 0, 0, 0,
                                                           err);
             kpho_RationalFunctionFree(rf, nullptr);
         }},
        {"kpho_RFXformGetFromRFData",
         [&](Kerr_ErrorReport **err) { kpho_RFXformDelete(kpho_RFXformGetFromRFData(cameraModel(), err)); }},
        {"kpho_RFXformCopy", [&](Kerr_ErrorReport **err) { kpho_RFXformDelete(kpho_RFXformCopy(xform, err)); }},
        {"kpho_RFXformConvertToMIFable",
         [&](Kerr_ErrorReport **err) {
             void *o = nullptr;
             Kmif_Design *d = nullptr;
             kpho_RFXformConvertToMIFable(xform, &o, &d, err);
             if (o) kmif_ObjectFree(o, d, nullptr);
             kmif_DesignDestroy(d);
         }},
        {"kpho_RFXformConvertFromMIFable",
         [&](Kerr_ErrorReport **err) { kpho_RFXformDelete(kpho_RFXformConvertFromMIFable(object, design, err)); }},
        {"kpho_RFXformTransform",
         [&](Kerr_ErrorReport **err) {
             RFXform *x = kpho_RFXformCopy(xform, nullptr);
             double in[6] = {500, 600, 10, 1500, 1400, 150}, out[6] = {0};
             kpho_RFXformTransform(x, 2, in, out, err);
             kpho_RFXformDelete(x);
         }},
    };
    for (const Row &row : rows) {
        SCOPED_TRACE(row.name);
        failnew::Sweep s = failnew::sweep([] {}, row.call);
        EXPECT_EQ(s.escaped, 0) << "exceptions out of " << row.name;
        EXPECT_EQ(s.leaking, 0) << "runs of " << row.name << " that kept toolkit-heap blocks";
        printf("%s: %lld allocation points reached, %d exceptions escaped, %d runs left toolkit-heap blocks\n",
               row.name, (long long)s.reached, (int)s.escaped, (int)s.leaking);
    }
    kpho_RationalFunctionFree(forward, nullptr);
    kmif_ObjectFree(object, design, nullptr);
    kmif_DesignDestroy(design);
    kpho_RFXformDelete(xform);
}
