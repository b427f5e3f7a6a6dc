/*
 * Robust runs over generated blocks and their tallies (see blunder_table.h).
 */
#include "camera/triangulation/tests/support/blunder_table.h"

#include "camera/triangulation/tests/support/driver_input.h"
#include "camera/triangulation/tests/support/reference_bundle.h"
#include "camera/triangulation/tri_driver.h"
#include "demo/synthetic/driver_input.h"
#include "host/hostcore/kerr.h"

#include <math.h>
#include <stdio.h>
#include <unistd.h>
#include <algorithm>
#include <map>
#include <random>
#include <set>
#include <utility>
#include <vector>

namespace {

// Measures how the robust adjustment copes with planted gross errors. tableDraws steps through
// seeds, and for each one tableRun generates a block, runs Triangulate on an input derived from it
// and compares the rays the run listed with the planted ones. When rays were listed,
// determinedWithout rebuilds the block from its spec to decide whether the remaining rays still
// fix the images, which relies on equal specs giving equal blocks. TableTally::add sums the
// outcomes and tableLine prints them. Rays are matched by point id and image id, not by position
// in an array.
typedef std::set<std::pair<int32_t, int32_t>> RaySet; /* point id, image id */

/* Limit on a projection centre's standard deviation in the judging
 * adjustment: above it the image counts as not fixed. */
const double kStationSdLimit = 100.0;

// A rejected observation keeps its image as -(index + 1), so image 0 becomes -1 and image 3
// becomes -4. The shift by one lets image 0 be marked too.
int32_t imageOf(int32_t target) { return target >= 0 ? target : -target - 1; }

/* The rays a run listed: rejected observations and every ray of an
 * excluded point; `excluded` gets the excluded points. */
RaySet listedRays(const TriangulationData *d, std::set<int32_t> *excluded)
{
    RaySet out;
    const TriangulationHeader *h = d->Header;
    // The rays of point j end where those of point j + 1 begin, so the array needs an entry after
    // the last point. A run without points gives an empty set.
    for (int32_t j = 0; d->Points && j < h->PointCount; j++) {
        const TriPoint *p = &d->Points[j];
        if (p->State == POINT_BLUNDER) excluded->insert(p->PointId);
        for (int32_t o = p->FirstObservation; o < d->Points[j + 1].FirstObservation; o++) {
            const int32_t t = d->Observations[o].Target;
            // For an excluded point the rays that were not rejected one by one count as listed as
            // well, hence the decoding of either sign.
            if (t < 0 || p->State == POINT_BLUNDER) out.insert({p->PointId, d->Images[imageOf(t)].Id});
        }
    }
    return out;
}

/* The planted blunders of a generated block as rays. */
RaySet plantedRays(const TriangulationData *g, const BlockTruth &truth)
{
    RaySet out;
    const TriangulationHeader *h = g->Header;
    // The truth holds indices into the observations of g, so g must be the generated block and not
    // the run's. An observation planted twice counts once, because the result is a set.
    for (int32_t idx : truth.blunderObservations)
        for (int32_t j = 0; j < h->PointCount; j++)
            if (idx >= g->Points[j].FirstObservation && idx < g->Points[j + 1].FirstObservation)
                out.insert({g->Points[j].PointId, g->Images[imageOf(g->Observations[idx].Target)].Id});
    return out;
}

/* Check-point RMSE per axis of a run against the truth (block frame). */
void checkRmse(const TriangulationData *g, const TriangulationData *run, const DriverTruth &dt, double rmse[3])
{
    double sum[3] = {0, 0, 0};
    int32_t n = 0;
    std::map<int32_t, const TriPoint *> byId;
    // Points are looked up by id, so the run may hold them in another order than the generated
    // block.
    for (int32_t j = 0; j < run->Header->PointCount; j++) byId[run->Points[j].PointId] = &run->Points[j];
    // Check points are the control entries after the vertical control.
    for (int32_t j = g->Header->VerticalControlEnd; j < g->Header->ControlEntryCount; j++) {
        const int32_t id = g->Points[j].PointId;
        auto p = byId.find(id);
        auto t = dt.points.find(id);
        if (p == byId.end() || t == dt.points.end() || p->second->State == POINT_UNUSABLE) continue;
        const double a[3] = {p->second->X, p->second->Y, p->second->Z};
        for (int x = 0; x < 3; x++) sum[x] += (a[x] - t->second[x]) * (a[x] - t->second[x]);
        n++;
    }
    // Without a usable check point the result is infinite, so it cannot pass for a perfect fit of
    // 0.
    for (int x = 0; x < 3; x++) rmse[x] = n > 0 ? sqrt(sum[x] / n) : INFINITY;
}

/*
 * The verdict of a least-squares adjustment of the block without the
 * listed rays: the generated block again, those rays rejected, the
 * excluded points and every point but full control left with fewer than
 * two rays out. Largest projection-centre standard deviation in *sd
 * (infinite for singular normal equations).
 */
bool determinedWithout(const BlockSpec &spec, const RaySet &listed, const std::set<int32_t> &excluded, double *sd)
{
    // Works on a fresh block, so the caller's data stays untouched. It is made from the spec
    // alone: shifts added by plantOnOneImage are not repeated.
    BlockTruth truth;
    TriangulationData *g = generateBlock(spec, &truth, nullptr);
    *sd = INFINITY;
    if (!g) return false;
    TriangulationHeader *h = g->Header;
    for (int32_t j = 0; j < h->PointCount; j++) {
        TriPoint *p = &g->Points[j];
        int32_t left = 0;
        for (int32_t o = p->FirstObservation; o < g->Points[j + 1].FirstObservation; o++) {
            TriObservation *ob = &g->Observations[o];
            // The sign is tested first because a rejected target is no valid index into Images.
            if (ob->Target >= 0 && listed.count({p->PointId, g->Images[ob->Target].Id})) ob->Target = -(ob->Target + 1);
            if (ob->Target >= 0) left++;
        }
        // Full control may stay with fewer than two rays because its position is known. A tie with
        // three rays, two of them listed, has one left, which cannot fix it, so it goes out.
        if (excluded.count(p->PointId) || (j >= h->FullControlEnd && left < 2 && p->State == POINT_ACTIVE))
            p->State = POINT_BLUNDER;
    }
    ReferenceOptions o;
    o.computeCovariance = true;
    const ReferenceResult r = referenceBundle(g, o);
    bool determined = r.ok;
    if (r.ok) {
        double worst = 0.0;
        for (int32_t i = 0; i < h->ImageCount; i++) {
            // Each image has nine values, the first three belonging to the projection centre. They
            // are joined into one length: 60 on each axis gives about 103.9, which is above the
            // limit.
            const double *s = &r.imageSigma[9 * (size_t)i];
            const double c = sqrt(s[0] * s[0] + s[1] * s[1] + s[2] * s[2]);
            if (!(c <= worst)) worst = c; /* a NaN stays */
        }
        *sd = worst;
        determined = worst <= kStationSdLimit;
    }
    freeGeneratedBlock(g);
    return determined;
}

/*
 * Blunders on one image: `imageBlunders` of its tie observations (points
 * after the control entries) moved by `imageBlunderPx` pixels each, in
 * directions drawn from the block's seed. The image is the first with
 * `imageObservations` observations, else the first nearest that count.
 */
void plantOnOneImage(TriangulationData *g, const BlockSpec &spec, const TableOptions &options, BlockTruth *truth)
{
    const TriangulationHeader *h = g->Header;
    std::vector<int32_t> count((size_t)h->ImageCount, 0);
    // Rejected observations do not count towards the image's total.
    for (int32_t o = 0; o < h->ObservationCount; o++)
        if (g->Observations[o].Target >= 0) count[(size_t)g->Observations[o].Target]++;
    int32_t image = -1;
    for (int32_t i = 0; i < h->ImageCount; i++)
        if (image < 0 || abs(count[i] - options.imageObservations) < abs(count[image] - options.imageObservations))
            image = i;
    if (image < 0) return;
    // A generator of its own, seeded from the block's seed, makes the choice repeatable for each
    // draw.
    std::mt19937_64 rng(spec.seed * 7919u + 17u);
    std::vector<int32_t> ties;
    for (int32_t j = h->ControlEntryCount; j < h->PointCount; j++)
        for (int32_t o = g->Points[j].FirstObservation; o < g->Points[j + 1].FirstObservation; o++)
            if (g->Observations[o].Target == image) ties.push_back(o);
    // Taking the front of a shuffled list picks distinct observations. If the image has fewer ties
    // than requested, each of them is moved.
    std::shuffle(ties.begin(), ties.end(), rng);
    std::uniform_real_distribution<double> unif(0.0, 2.0 * M_PI);
    // Observations are in millimetres, so the pixel shift is scaled by the pixel size. The
    // direction varies but the length is the same for each blunder.
    const double mm = options.imageBlunderPx * spec.pixelSize;
    for (int32_t k = 0; k < options.imageBlunders && k < (int32_t)ties.size(); k++) {
        const double a = unif(rng);
        g->Observations[ties[(size_t)k]].X += mm * cos(a);
        g->Observations[ties[(size_t)k]].Y += mm * sin(a);
        // Recording the index makes plantedRays count this blunder among the planted ones.
        truth->blunderObservations.push_back(ties[(size_t)k]);
    }
}

} // namespace

// The kinds share noise, control spacing and blunder size. The sparse block is the 3 x 6 block
// with tieGrid 1 in place of 2, so those two differ in their ties alone.
BlockSpec tableBlockSpec(TableBlockKind kind, uint64_t seed)
{
    BlockSpec s;
    s.seed = seed;
    s.imageNoisePx = 0.3;
    s.maxIterations = 10;
    s.order = ORDER_INPUT;
    s.blunderPx = 30.0;
    s.junctionControl = false;
    s.controlSpacing = 2;
    s.checkPoints = 6;
    if (kind == TABLE_BLOCK_2X5) {
        s.strips = 2;
        s.imagesPerStrip = 5;
        s.tieGrid = 1;
    } else {
        s.strips = 3;
        s.imagesPerStrip = 6;
        s.tieGrid = kind == TABLE_BLOCK_SPARSE ? 1 : 2;
        s.verticalControl = 1;
    }
    return s;
}

const char *tableBlockName(TableBlockKind kind)
{
    return kind == TABLE_BLOCK_2X5 ? "2 x 5, 6 control" : kind == TABLE_BLOCK_3X6 ? "3 x 6, 9 control" : "sparse 3 x 6";
}

// One draw from generation to verdict. The outcome is at most one of failed, refused and
// converged; none of them means that the run ended without converging. Both the generated block
// and the run's data are released here.
DrawOutcome tableRun(const BlockSpec &spec, const TableOptions &options, bool judge, std::string *reportText)
{
    DrawOutcome out;
    BlockTruth truth;
    const char *why = nullptr;
    TriangulationData *g = generateBlock(spec, &truth, &why);
    if (!g) {
        out.failed = true;
        out.error = why ? why : "no block";
        return out;
    }
    // Has to come before driverInputFromBlock, which takes its measurements from g.
    if (options.imageBlunders > 0) plantOnOneImage(g, spec, options, &truth);
    const std::string report = reportPathFor("blunder_table");
    DriverInputOptions o;
    o.blunderMode = options.blunderMode;
    // Points into report, which must outlive the run.
    o.reportFileName = report.c_str();
    o.approximateGiven = options.initialGiven;
    DriverTruth dt;
    TriangulationData *d = driverInputFromBlock(g, truth, o, &dt);
    Kerr_ErrorReport *err = nullptr;
    Triangulate(d, &err);
    // Read before the file is removed, and also after a failed run, so that the caller can see how
    // far it got.
    if (reportText) *reportText = readWholeFile(report.c_str());
    unlink(report.c_str());
    if (err) {
        out.failed = true;
        out.error = kerr_ErrorReportText(err) ? kerr_ErrorReportText(err) : "(no text)";
        kerr_DeleteErrorReportEx(&err);
    }
    const TriangulationHeader *h = d->Header;
    out.refused = !out.failed && h->Undetermined != 0;
    out.converged = !out.failed && !out.refused && h->NotConverged == 0;
    if (!out.failed) {
        std::set<int32_t> excluded;
        const RaySet listed = listedRays(d, &excluded), planted = plantedRays(g, truth);
        out.listed = (int32_t)listed.size();
        out.planted = (int32_t)planted.size();
        std::set<int32_t> listedPoints;
        for (const auto &ray : listed) listedPoints.insert(ray.first);
        for (const auto &ray : planted) {
            // The first count needs the exact ray. The second accepts any listed ray of the same
            // point, so a blunder on one image that got another image's ray rejected counts there
            // alone.
            out.flagged += listed.count(ray) ? 1 : 0;
            out.pointsFlagged += listedPoints.count(ray.first) ? 1 : 0;
        }
        checkRmse(g, d, dt, out.checkRmse);
        // The second adjustment is spent only on runs that listed something and either refused or
        // converged.
        if (judge && !listed.empty() && (out.refused || out.converged)) {
            out.judged = true;
            out.determined = determinedWithout(spec, listed, excluded, &out.worstStationSd);
        }
    }
    TriangulationDataFree(d);
    freeGeneratedBlock(g);
    return out;
}

void TableTally::add(const DrawOutcome &o)
{
    runs++;
    // A failed draw adds to the number of runs and failures but not to the blunder counts, so the
    // flagged ratio covers completed runs. The first error text is kept as a sample.
    if (o.failed) {
        failed++;
        if (firstError.empty()) firstError = o.error;
        return;
    }
    if (o.refused) {
        refused++;
        if (o.determined)
            refusedDetermined++;
        else
            refusedRightly++;
    }
    if (o.converged) {
        converged++;
        if (!o.determined) convergedUndetermined++;
    }
    if (!o.refused && !o.converged) notConverged++;
    planted += o.planted;
    flagged += o.flagged;
    pointsFlagged += o.pointsFlagged;
}

TableTally tableDraws(TableBlockKind kind, uint64_t firstSeed, int32_t draws, int32_t blunders,
                      const TableOptions &options)
{
    TableTally t;
    for (int32_t k = 0; k < draws; k++) {
        BlockSpec s = tableBlockSpec(kind, firstSeed + (uint64_t)k);
        if (options.iterationLimit > 0) s.maxIterations = options.iterationLimit;
        // A request for 2 blunders alternates between one and two: draw 0 gets one, draw 1 gets
        // two.
        s.blunders = blunders == 2 ? 1 + k % 2 : blunders;
        const DrawOutcome o = tableRun(s, options, true);
        t.add(o);
        // Refused draws are kept here as well as failed ones, so that they can be repeated by
        // seed.
        if (o.failed || o.refused) t.failedSeeds.push_back(s.seed);
        if (blunders > 0 && o.converged) {
            // The twin has the same seed with the spec's blunders set to none. It needs no
            // verdict, since its check RMSE is all that is used.
            s.blunders = 0;
            const DrawOutcome clean = tableRun(s, options, false);
            // Without a converged twin neither sum is touched, so both averages cover the same
            // draws.
            if (!clean.converged) continue;
            for (int x = 0; x < 3; x++) {
                t.rmse[x] += o.checkRmse[x];
                t.cleanRmse[x] += clean.checkRmse[x];
            }
            t.rmseRuns++;
        }
    }
    return t;
}

std::string tableHeading()
{
    return "block                 draws  failed  refused  rightly  wrongly  converged  undet.conv  not conv  "
           "flagged  check RMSE X Y Z (m), clean twin";
}

// The widths follow the columns of tableHeading and must change together with them. Refusals of a
// block that was still determined stand under "wrongly".
std::string tableLine(const char *label, const TableTally &t)
{
    char line[512];
    char flagged[32] = "      -";
    // Fills the seven-character column around the slash; without planted blunders the dash stays.
    if (t.planted > 0) snprintf(flagged, sizeof flagged, "%3d/%-3d", t.flagged, t.planted);
    char rmse[160] = "";
    if (t.rmseRuns > 0) {
        // Prints the mean of the RMSE values of the single draws, not one RMSE pooled over their
        // points.
        const double n = t.rmseRuns;
        snprintf(rmse, sizeof rmse, "%.3f %.3f %.3f  /  %.3f %.3f %.3f", t.rmse[0] / n, t.rmse[1] / n, t.rmse[2] / n,
                 t.cleanRmse[0] / n, t.cleanRmse[1] / n, t.cleanRmse[2] / n);
    }
    snprintf(line, sizeof line, "%-21s %6d  %6d  %7d  %7d  %7d  %9d  %10d  %8d  %7s  %s", label, t.runs, t.failed,
             t.refused, t.refusedRightly, t.refusedDetermined, t.converged, t.convergedUndetermined, t.notConverged,
             flagged, rmse);
    return line;
}
