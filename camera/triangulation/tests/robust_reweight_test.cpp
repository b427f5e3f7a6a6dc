/*
 * The robust adjustment's re-weighting with gross control blunders: a
 * wide-angle block of two strips of four images (60 mm film, 40 mm focal
 * length, 0.1 mm pixels, 0.03-pixel measurements as targets give) with
 * three control measurements moved by 40 pixels in random directions, run
 * through the triangulation driver with the robust check. The ordinary
 * phase settles where the blunders bend the block; the first re-weighting
 * catches them and its step moves points by metres to tens of metres. Test
 * values taken right after such a step condemned good observations one
 * after another (tens of them) and ended unconverged or hundreds of metres
 * off; and a good ray of a two-ray control point, condemned in the bent
 * first solution, never came back, so that the point left the block.
 * Truth: the same block without the blunders, run the same way, and
 * the generated true orientations. The robust phase's own convergence is
 * read from the report: it ends only on a settled solution.
 */
#include "camera/triangulation/tri_bundle_internal.h"
#include "camera/triangulation/tri_driver.h"
#include "camera/triangulation/tri_robust_internal.h"
#include "camera/triangulation/tri_rotation.h"
#include "camera/triangulation/tests/support/driver_input.h"
#include "demo/synthetic/block_generator.h"
#include "host/hostcore/kmsc.h"
#include "host/hostcore/kmsc_testctl.h"

#include <gtest/gtest.h>

#include <algorithm>
#include <cmath>
#include <cstdio>
#include <cstring>
#include <set>
#include <string>
#include <vector>

namespace {

BlockSpec wideBlock(uint64_t seed)
{
    BlockSpec s;
    s.seed = seed;
    s.strips = 2;
    s.imagesPerStrip = 4;
    s.tieGrid = 2;
    s.format = 60.0;
    s.focal = 40.0;
    s.pixelSize = 0.1;
    s.flyingHeight = 392.0;
    s.relief = 40.0;
    s.imageNoisePx = 0.03;
    s.order = ORDER_INPUT;
    s.fullBand = true;
    s.maxIterations = 30;
    s.convergenceLimit = 1e-4f;
    return s;
}

/* One run of the driver on a generated block, with `blunders` control
 * measurements moved by 40 pixels (one per control point, on a ray and in
 * a direction drawn from the seed). */
struct ControlBlunderRun {
    BlockTruth truth;
    DriverTruth dt;
    TriangulationData *generated = nullptr, *input = nullptr;
    std::string report;
    std::set<std::pair<int32_t, int32_t>> moved; /* point id, image id */

    ~ControlBlunderRun()
    {
        TriangulationDataFree(input);
        freeGeneratedBlock(generated);
        if (!report.empty()) remove(report.c_str());
    }
    bool build(uint64_t seed, int32_t blunders, BlockSpec (*spec)(uint64_t) = wideBlock)
    {
        const char *why = nullptr;
        const BlockSpec s = spec(seed);
        generated = generateBlock(s, &truth, &why);
        if (!generated) return false;
        const TriangulationHeader *h = generated->Header;
        uint64_t state = seed * 2654435761u + 17;
        const auto next = [&state]() {
            state = state * 6364136223846793005ull + 1442695040888963407ull;
            return (double)(state >> 11) / 9007199254740992.0;
        };
        for (int32_t j = 0; j < h->FullControlEnd && (int32_t)moved.size() < blunders; j++) {
            const TriPoint *p = &generated->Points[j];
            const int32_t rays = p[1].FirstObservation - p->FirstObservation;
            if (rays < 2) continue;
            TriObservation *ob = &generated->Observations[p->FirstObservation + (int32_t)(next() * rays) % rays];
            const double a = 2.0 * M_PI * next();
            ob->X += 40.0 * s.pixelSize * cos(a);
            ob->Y += 40.0 * s.pixelSize * sin(a);
            moved.insert({p->PointId, generated->Images[ob->Target].Id});
        }
        if ((int32_t)moved.size() < blunders) return false;
        report = reportPathFor("robustreweight");
        DriverInputOptions o;
        o.blunderMode = 1;
        o.reportFileName = report.c_str();
        input = driverInputFromBlock(generated, truth, o, &dt);
        return input != nullptr;
    }
    /* (point id, image id) of every observation the check rejected or
     * whose point it excluded. */
    std::set<std::pair<int32_t, int32_t>> flagged() const
    {
        std::set<std::pair<int32_t, int32_t>> out;
        const TriangulationHeader *h = input->Header;
        for (int32_t j = 0; j < h->PointCount; j++) {
            const TriPoint *p = &input->Points[j];
            for (int32_t o = p->FirstObservation; o < input->Points[j + 1].FirstObservation; o++) {
                const int32_t t = input->Observations[o].Target;
                const int32_t i = t < 0 ? -t - 1 : t;
                if (t < 0 || p->State == POINT_BLUNDER) out.insert({p->PointId, input->Images[i].Id});
            }
        }
        return out;
    }
    bool excluded(int32_t pointId) const
    {
        for (int32_t j = 0; j < input->Header->PointCount; j++)
            if (input->Points[j].PointId == pointId) return input->Points[j].State == POINT_BLUNDER;
        return false;
    }
    const TriImage *image(int32_t id) const
    {
        for (int32_t i = 0; i < input->Header->ImageCount; i++)
            if (input->Images[i].Id == id) return &input->Images[i];
        return nullptr;
    }
};

const char *errText(const Kerr_ErrorReport *e) { return e ? kerr_ErrorReportText(e) : "(none)"; }

/* Each moved measurement flagged, few good ones beyond those the clean run
 * flags, the run converged, and orientations and points where the clean
 * run leaves them: within twice the clean run's own distance from the
 * truth (and a few centimetres). */
void blundersRejectedAsTheCleanRun(uint64_t seed, BlockSpec (*spec)(uint64_t))
{
    ControlBlunderRun clean, r;
    ASSERT_TRUE(clean.build(seed, 0, spec));
    ASSERT_TRUE(r.build(seed, 3, spec));
    Kerr_ErrorReport *err = nullptr;
    Triangulate(clean.input, &err);
    ASSERT_EQ(err, nullptr) << errText(err);
    ASSERT_EQ(clean.input->Header->NotConverged, 0) << "the clean run";
    Triangulate(r.input, &err);
    ASSERT_EQ(err, nullptr) << errText(err);
    EXPECT_EQ(r.input->Header->NotConverged, 0);

    const std::set<std::pair<int32_t, int32_t>> flagged = r.flagged(), cleanFlagged = clean.flagged();
    for (const auto &m : r.moved) EXPECT_TRUE(flagged.count(m)) << "point " << m.first << " on image " << m.second;
    size_t wrongly = 0;
    for (const auto &f : flagged)
        if (!r.moved.count(f) && !cleanFlagged.count(f)) wrongly++;
    EXPECT_LE(wrongly, 3u) << "good observations flagged beyond the clean run's " << cleanFlagged.size();
    /* A control point keeps its good rays: the blunder on one ray of a
     * two-ray point once took the other with it, and the point out of the
     * block. */
    const TriangulationHeader *g = r.generated->Header;
    for (int32_t j = 0; j < g->FullControlEnd; j++) {
        const int32_t id = r.generated->Points[j].PointId;
        EXPECT_EQ(r.excluded(id), clean.excluded(id)) << "control point " << id;
    }

    double cleanPos = 0.0, pos = 0.0, cleanAng = 0.0, ang = 0.0;
    const TriangulationHeader *h = r.input->Header;
    for (int32_t i = 0; i < h->ImageCount; i++) {
        const TriImage *img = &r.input->Images[i];
        const std::vector<double> &t = r.dt.images[img->Id];
        const TriImage *c = clean.image(img->Id);
        ASSERT_NE(c, nullptr);
        for (int a = 0; a < 3; a++) {
            pos = std::max(pos, fabs(img->Parameters[a] - t[a]));
            cleanPos = std::max(cleanPos, fabs(c->Parameters[a] - t[a]));
        }
        for (int a = 3; a < 6; a++) {
            ang = std::max(ang, fabs(angleGap(img->Parameters[a] * M_PI / 180.0, t[a])));
            cleanAng = std::max(cleanAng, fabs(angleGap(c->Parameters[a] * M_PI / 180.0, t[a])));
        }
    }
    EXPECT_LT(pos, 2.0 * cleanPos + 0.05) << "clean run " << cleanPos << " m from the truth";
    EXPECT_LT(ang, 2.0 * cleanAng + 1e-4) << "clean run " << cleanAng << " rad from the truth";

    double cleanPt = 0.0, pt = 0.0;
    for (int32_t j = 0; j < h->PointCount; j++) {
        const TriPoint *p = &r.input->Points[j];
        if (p->State != POINT_ACTIVE || !r.dt.points.count(p->PointId)) continue;
        const std::vector<double> &t = r.dt.points[p->PointId];
        for (int32_t jc = 0; jc < clean.input->Header->PointCount; jc++) {
            const TriPoint *q = &clean.input->Points[jc];
            if (q->PointId != p->PointId || q->State != POINT_ACTIVE) continue;
            const double a[3] = {p->X, p->Y, p->Z}, b[3] = {q->X, q->Y, q->Z};
            for (int x = 0; x < 3; x++) {
                pt = std::max(pt, fabs(a[x] - t[x]));
                cleanPt = std::max(cleanPt, fabs(b[x] - t[x]));
            }
        }
    }
    EXPECT_LT(pt, 2.0 * cleanPt + 0.05) << "clean run " << cleanPt << " m from the truth";
}

class ControlBlunders : public ::testing::TestWithParam<uint64_t> {};

TEST_P(ControlBlunders, robustCheckRejectsEachAndEndsAsTheCleanRun)
{
    const int64_t live = ktc_HeapLiveBlocks();
    blundersRejectedAsTheCleanRun(GetParam(), wideBlock);
    EXPECT_EQ(ktc_HeapLiveBlocks(), live) << "the runs leak toolkit heap blocks";
}

INSTANTIATE_TEST_SUITE_P(Wide, ControlBlunders, ::testing::Range<uint64_t>(1, 21));

/* Thin control: six strips of twenty images with six full control points
 * (the block's corners and the middles of its long edges, each on two
 * images). Three of them with a blunder bend the block so that most of the
 * good control fails the first test too; condemned together, the control
 * left no longer held the block, which slid kilometres and ended with an
 * error (seeds 8 and 16), or the bent block condemned seven to ten good
 * observations more than the clean run (19 and 22). */
BlockSpec thinControlBlock(uint64_t seed)
{
    BlockSpec s = wideBlock(seed);
    s.strips = 6;
    s.imagesPerStrip = 20;
    s.controlSpacing = 10;
    s.junctionControl = false;
    return s;
}

class ThinControlBlunders : public ::testing::TestWithParam<uint64_t> {};

TEST_P(ThinControlBlunders, controlTestedOneMeasurementAtATimeEndsAsTheCleanRun)
{
    const int64_t live = ktc_HeapLiveBlocks();
    blundersRejectedAsTheCleanRun(GetParam(), thinControlBlock);
    EXPECT_EQ(ktc_HeapLiveBlocks(), live) << "the runs leak toolkit heap blocks";
}

INSTANTIATE_TEST_SUITE_P(SixControlPoints, ThinControlBlunders, ::testing::Values<uint64_t>(8, 16, 19, 22));

/* The robust phase of a run's report: its largest point correction of
 * each iteration (metres), and whether it says it did not converge. */
struct RobustPhase {
    std::vector<double> corrections;
    bool notConverged = false;
};

RobustPhase robustPhaseOf(const std::string &text)
{
    RobustPhase p;
    const size_t at = text.find("WITH ROBUST");
    if (at == std::string::npos) return p;
    size_t end = std::min(text.find("THE OUTPUT OF", at), text.find("residuals of blunder points", at));
    if (end == std::string::npos) end = text.size();
    const std::string section = text.substr(at, end - at);
    const char *const line = "the maximal correction of the object points =";
    for (size_t c = section.find(line); c != std::string::npos; c = section.find(line, c + 1))
        p.corrections.push_back(atof(section.c_str() + c + strlen(line)));
    p.notConverged = section.find("iteration is not converged") != std::string::npos;
    return p;
}

/* A block of the convergence table: generator, seed, control blunders. */
struct ConvergenceCase {
    BlockSpec (*spec)(uint64_t);
    uint64_t seed;
    int32_t blunders;
};

/* The robust phase converges only a settled solution: its last iteration
 * moves no point by more than 0.01 mm in the image (0.1 m at these
 * blocks' scale of 1 : 9800). A re-weighted step can hold the standard
 * error steady while points still move by metres, and a steady standard
 * error alone ended the phase there: the thin block of seed 21 with three
 * control blunders on a step of 2.3 m (the weights it ended with then
 * condemned a good control point more and left too little control for the
 * final adjustment), the clean thin block of seed 6 on one of 6.6 m, the
 * clean wide block of seed 17 on one of 10.6 m. */
class RobustConvergence : public ::testing::TestWithParam<ConvergenceCase> {};

TEST_P(RobustConvergence, endsOnlyOnASettledSolution)
{
    ControlBlunderRun r;
    ASSERT_TRUE(r.build(GetParam().seed, GetParam().blunders, GetParam().spec));
    Kerr_ErrorReport *err = nullptr;
    Triangulate(r.input, &err);
    kerr_DeleteErrorReportEx(&err);
    const RobustPhase p = robustPhaseOf(readWholeFile(r.report.c_str()));
    ASSERT_FALSE(p.corrections.empty()) << "the robust phase ran";
    EXPECT_FALSE(p.notConverged);
    const double still = 0.01 * r.input->Header->ImageScale;
    EXPECT_LE(p.corrections.back(), still) << "the last of " << p.corrections.size() << " iterations";
}

INSTANTIATE_TEST_SUITE_P(GeneratedBlocks, RobustConvergence,
                         ::testing::Values(ConvergenceCase{thinControlBlock, 21, 3}, ConvergenceCase{thinControlBlock, 6, 0},
                                           ConvergenceCase{wideBlock, 17, 0}));

/* The blunder listing of a run: per listed observation its residual (in
 * the report's pixels) and the coordinates it names wrong. */
struct ListedObservation {
    int32_t point, image;
    double v[2];
    bool named[2];
};

std::vector<ListedObservation> blunderListing(const std::string &text)
{
    std::vector<ListedObservation> out;
    const size_t at = text.find("The residuals of blunder points");
    if (at == std::string::npos) return out;
    const size_t end = text.find("THE OUTPUT OF", at);
    size_t line = at;
    while ((line = text.find('\n', line)) != std::string::npos && line < end) {
        const size_t next = text.find('\n', line + 1);
        const std::string s = text.substr(line + 1, next == std::string::npos ? std::string::npos : next - line - 1);
        line++;
        ListedObservation l;
        if (sscanf(s.c_str(), "%d %d %lf %lf", &l.point, &l.image, &l.v[0], &l.v[1]) != 4) continue;
        l.named[0] = s.find("x wrong") != std::string::npos;
        l.named[1] = s.find("y wrong") != std::string::npos;
        out.push_back(l);
    }
    return out;
}

/* Check-point RMSE of a run per axis, against the generated truth. */
void checkPointRmse(const ControlBlunderRun &r, double rmse[3])
{
    double sum[3] = {0, 0, 0};
    int32_t n = 0;
    const TriangulationHeader *g = r.generated->Header;
    for (int32_t j = g->VerticalControlEnd; j < g->ControlEntryCount; j++) {
        const int32_t id = r.generated->Points[j].PointId;
        for (int32_t i = 0; i < r.input->Header->PointCount; i++) {
            const TriPoint *p = &r.input->Points[i];
            if (p->PointId != id || !r.dt.points.count(id)) continue;
            const std::vector<double> &t = r.dt.points.at(id);
            const double a[3] = {p->X, p->Y, p->Z};
            for (int x = 0; x < 3; x++) sum[x] += (a[x] - t[x]) * (a[x] - t[x]);
            n++;
        }
    }
    for (int x = 0; x < 3; x++) rmse[x] = n > 0 ? sqrt(sum[x] / n) : INFINITY;
}

/* A block of the listing's table: its generator and seed, and the factor
 * of the clean run's check-point RMSE within which the run ends. */
struct ListingCase {
    BlockSpec (*spec)(uint64_t);
    uint64_t seed;
    double rmseFactor;
};

/* The listing never names a residual of a few thousandths of a pixel
 * wrong. Two ways led there, on blocks with three control blunders:
 *  - the x of a point seen on two images has almost no redundancy of its
 *    own: its residual stays at a few thousandths of a pixel whatever the
 *    point's error, and its test value is that of the point's one
 *    condition, which the y coordinates carry. Named wrong with the y, the
 *    listing of the thin block (seeds 1 and 24) called x residuals of
 *    0.0001 to 0.0071 pixel wrong;
 *  - a point of which the bent first solution condemned every x (or every
 *    y) is free along that axis, and the tests of those coordinates
 *    followed the ratios of their weights: the one with the largest weight
 *    failed whatever its residual, and none came back. The wide block of
 *    seed 17 listed x residuals of -0.0094 and -0.0132 pixel of a tie
 *    point wrong, the thin block of seed 5 a y of 0.0091 pixel (the block
 *    then ended 0.12 m off in height against the clean run's 0.06), and
 *    the thin block of seed 6 ended unconverged, 58 m off in height.
 * The thin block of seed 21 lost a good control point to weights whose
 * step had moved the block by 2.3 m and ended with "There is not enough
 * control!"; its control is now tested again at the settled solution.
 * The listing names the coordinate the test blames; every planted blunder
 * is listed, and the check points stay within twice the clean run's RMSE
 * (and 2 cm; seed 6 within three times: 0.085 m in X against 0.030).
 * Residuals of a few hundredths of a pixel may still be named:
 * those of a point whose one condition fails, which no test can lay on one
 * coordinate. */
class ListingOfControlBlunders : public ::testing::TestWithParam<ListingCase> {};

TEST_P(ListingOfControlBlunders, namesNoResidualOfAFewThousandthsOfAPixelWrong)
{
    ControlBlunderRun clean, r;
    ASSERT_TRUE(clean.build(GetParam().seed, 0, GetParam().spec));
    ASSERT_TRUE(r.build(GetParam().seed, 3, GetParam().spec));
    Kerr_ErrorReport *err = nullptr;
    Triangulate(clean.input, &err);
    ASSERT_EQ(err, nullptr) << errText(err);
    Triangulate(r.input, &err);
    ASSERT_EQ(err, nullptr) << errText(err);
    EXPECT_EQ(r.input->Header->NotConverged, 0);
    const std::vector<ListedObservation> listed = blunderListing(readWholeFile(r.report.c_str()));
    ASSERT_FALSE(listed.empty()) << "the control blunders are listed";
    std::set<std::pair<int32_t, int32_t>> lines;
    for (const ListedObservation &l : listed) {
        lines.insert({l.point, l.image});
        EXPECT_TRUE(l.named[0] || l.named[1]) << "point " << l.point << " on image " << l.image << " names nothing";
        for (int xy = 0; xy < 2; xy++)
            EXPECT_FALSE(l.named[xy] && fabs(l.v[xy]) < 0.01)
                << "point " << l.point << " on image " << l.image << ": " << (xy ? "y" : "x") << " residual " << l.v[xy]
                << " pixel named wrong";
    }
    for (const auto &m : r.moved) EXPECT_TRUE(lines.count(m)) << "point " << m.first << " on image " << m.second;
    double cleanRmse[3], rmse[3];
    checkPointRmse(clean, cleanRmse);
    checkPointRmse(r, rmse);
    for (int x = 0; x < 3; x++)
        EXPECT_LE(rmse[x], GetParam().rmseFactor * cleanRmse[x] + 0.02)
            << "axis " << x << ", clean run " << cleanRmse[x] << " m";
}

INSTANTIATE_TEST_SUITE_P(ThreeControlBlunders, ListingOfControlBlunders,
                         ::testing::Values(ListingCase{thinControlBlock, 1, 2.0}, ListingCase{thinControlBlock, 5, 2.0},
                                           ListingCase{thinControlBlock, 6, 3.0}, ListingCase{thinControlBlock, 16, 2.0},
                                           ListingCase{thinControlBlock, 19, 2.0}, ListingCase{thinControlBlock, 21, 2.0},
                                           ListingCase{thinControlBlock, 24, 2.0},
                                           ListingCase{wideBlock, 17, 2.0}));

} // namespace
