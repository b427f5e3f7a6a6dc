// Failed allocations of the standard containers in the blunder-checking
// adjustments called directly: a generated block of two strips of three
// images with one 40-pixel blunder on a tie point (so that the ordinary
// phase, the re-weightings, the step control and the listing all run) is
// adjusted by RobustBundle and by DenmarkBundle with the n-th operator new
// failing, n = 1, 2, ... until a run no longer reaches the failure. No
// exception leaves either function; a failing run returns 0 with "Out of
// memory" under the function's own name and frees its working storage.
#include "host/hostcore/tests/support/failing_new.h"
#include "camera/triangulation/tri_robust.h"
#include "demo/synthetic/block_generator.h"

#include <string>

namespace {

BlockSpec sweepSpec()
{
    BlockSpec s;
    s.seed = 7;
    s.strips = 2;
    s.imagesPerStrip = 3;
    s.imageNoisePx = 0.25;
    s.checkPoints = 2;
    s.convergenceLimit = 1e-4f;
    return s;
}

/* The block with one tie observation moved by 40 pixels. */
TriangulationData *sweepBlock()
{
    const BlockSpec s = sweepSpec();
    TriangulationData *d = generateBlock(s, nullptr, nullptr);
    if (!d) return nullptr;
    const TriangulationHeader *h = d->Header;
    for (int32_t j = h->ControlEntryCount; j < h->PointCount; j++) {
        const TriPoint *p = &d->Points[j];
        if (p[1].FirstObservation - p->FirstObservation < 3) continue;
        d->Observations[p->FirstObservation + 1].X += 40.0 * s.pixelSize;
        break;
    }
    return d;
}

void sweepOf(uint8_t (*adjust)(TriangulationData *, Kfio_Stream *, Kerr_ErrorReport **), const std::string &name)
{
    TriangulationData *d = nullptr;
    uint8_t result = 0;
    {
        /* the run without a failure finds the blunder and hands over */
        TriangulationData *whole = sweepBlock();
        ASSERT_NE(whole, nullptr);
        Kerr_ErrorReport *err = nullptr;
        EXPECT_EQ(adjust(whole, nullptr, &err), 1) << name;
        EXPECT_EQ(err, nullptr) << kerr_ErrorReportText(err);
        kerr_DeleteErrorReportEx(&err);
        freeGeneratedBlock(whole);
    }
    auto reset = [&] {
        freeGeneratedBlock(d);
        d = sweepBlock();
        ASSERT_NE(d, nullptr);
    };
    auto check = [&](const failnew::Run &r) {
        if (!r.fired) return;
        EXPECT_EQ(result, 0) << name << " run " << r.n << ": the failure value";
        ASSERT_NE(r.err, nullptr) << name << " run " << r.n << ": no report";
        EXPECT_EQ(std::string(kerr_ErrorReportFunction(r.err)), name) << "run " << r.n;
    };
    failnew::Sweep s = failnew::sweep(
        reset, [&](Kerr_ErrorReport **err) { result = adjust(d, nullptr, err); }, check, failnew::kCall);
    failnew::expectContained(s, name.c_str(), {"Out of memory"});
    EXPECT_EQ(s.leaking, 0) << name << ": runs that left toolkit-heap blocks";
    EXPECT_EQ(s.leakingNew, 0) << name << ": runs that left operator new blocks";
    EXPECT_EQ(s.cleanLeft, 0) << name << ": the run without a failure leaves nothing";
    freeGeneratedBlock(d);
}

TEST(BlunderCheckingSweep, RobustBundleTurnsAFailedAllocationIntoItsReport)
{
    sweepOf(RobustBundle, "RobustBundle");
}

TEST(BlunderCheckingSweep, DenmarkBundleTurnsAFailedAllocationIntoItsReport)
{
    sweepOf(DenmarkBundle, "DenmarkBundle");
}

} // namespace
