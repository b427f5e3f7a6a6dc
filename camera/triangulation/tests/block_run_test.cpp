// Triangulation of whole blocks through the block file and the real
// plug-in: a seeded scene in metres and radians, in feet and degrees, in UTM
// and in geographic coordinates (the last two laid out in the tangent plane
// of the block's topocentre) is written, read in a fresh process, run,
// its summary closed, its results accepted and saved; the saved block is
// read again and its orientations and points compared with the truth.
#include "camera/triangulation/tests/support/block_scene.h"

#include "blockkit/core/accessors.h"
#include "blockkit/core/blockfile.h"
#include "blockkit/core/building.h"
#include "blockkit/core/dispatch.h"
#include "blockkit/core/loader.h"
#include "camera/model/entries.h"
#include "camera/model/tests/support/camera_fixture.h"
#include "host/hostcore/kdlm.h"
#include "host/hostcore/kerr_testctl.h"
#include "host/hostcore/kmet.h"
#include "host/hostcore/kmet_testctl.h"
#include "host/hostcore/kmsc.h"
#include "host/scriptui/koml_dialog_testctl.h"
#include "host/hostcore/kmsc_testctl.h"
#include "host/hostcore/kstr.h"
#include "camera/triangulation/tri_integration.h"
#include "host/scriptui/koml_testctl.h"

#include <gtest/gtest.h>

#include <algorithm>
#include <cmath>
#include <cstring>
#include <string>
#include <vector>
#include <sys/wait.h>
#include <unistd.h>

namespace {

/* Packed record fields are compared by value. */
template <class T> T V(T value) { return value; }

struct Setup : ::testing::Environment {
    void SetUp() override
    {
        setenv("TARVEX_BLOCKMODEL_INTERFACES_PATH", (std::string(KT_BINARY_DIR) + "/BlockmodelInterfaces").c_str(), 1);
        setenv("TARVEX_OML_PATH", (std::string(KT_SOURCE_DIR) + "/camera/model").c_str(), 1);
        ktc_PrintedReportsQuiet(1);
    }
};
const ::testing::Environment *const setup = ::testing::AddGlobalTestEnvironment(new Setup);

const double kPi = 3.14159265358979323846;

std::string scratch(const std::string &name)
{
    const char *tmp = getenv("TARVEX_TMPDIR");
    return std::string(tmp ? tmp : "/tmp") + "/blockrun_" + std::to_string(getpid()) + "_" + name;
}

double angleDifference(double a, double b)
{
    double d = fmod(a - b, 2.0 * kPi);
    if (d > kPi) d -= 2.0 * kPi;
    if (d < -kPi) d += 2.0 * kPi;
    return d;
}

BlockData *readBlock(const std::string &file)
{
    Kerr_ErrorReport *err = nullptr;
    BlockData *b = kpho_BlockDataCreate(&err);
    if (!b) return nullptr;
    kpho_BlockDataRead(file.c_str(), b, &err);
    if (err) {
        kerr_DeleteErrorReportEx(&err);
        kpho_BlockDataFree(b, nullptr);
        return nullptr;
    }
    return b;
}

/* The run in a process of its own: read, run (the summary is shown modal
 * and closed), accept, save. Exit status 0 when nothing was reported. */
int runInFreshProcess(const std::string &in, const std::string &out)
{
    pid_t pid = fork();
    if (pid == 0) {
        ktc_PrintedReportsClear();
        BlockData *b = readBlock(in);
        if (!b) _exit(3);
        std::string report = out + ".report";
        camfix::reportNameReplace(b->Warpinfo, report);
        Kerr_ErrorReport *err = nullptr;
        kpho_BlockSystemSolve(b, &err);
        if (err || ktc_PrintedReportCount() != 0) {
            for (int32_t i = 0; i < ktc_PrintedReportCount(); i++) fprintf(stderr, "%s\n", ktc_PrintedReportText(i));
            _exit(4);
        }
        /* The summary's Accept button, as the plug-in's script binds it. */
        FrameModelInfo *m = sceneModel(b);
        if (!m) _exit(6);
        kstr_StringListDelete(ktc_OmlInvoke(m->Summary.frame, "gettrianguresults", &err));
        if (err) _exit(7);
        kpho_BlockDataWrite(out.c_str(), b, &err);
        if (err) _exit(5);
        kpho_BlockDataFree(b, nullptr);
        _exit(0);
    }
    int status = 0;
    waitpid(pid, &status, 0);
    return WIFEXITED(status) ? WEXITSTATUS(status) : 100;
}

/* Station of an image in the internal form the run accepts: metres about
 * the block's origin, or the tangent plane of the topocentre. */
std::array<double, 3> internalStation(const SceneSpec &spec, const std::array<double, 6> &e)
{
    if (spec.units == SCENE_METRES || spec.units == SCENE_FEET) return {e[0] + 500000.0, e[1] + 4000000.0, e[2]};
    return {e[0], e[1], e[2]};
}

/* The solved orientation of image `id` against the truth: positions within
 * `position` (internal metres), angles within `angle` (radians). */
void expectOrientation(const SceneSpec &spec, const SceneTruth &truth, int32_t id, const Camera_Frame *frame,
                       double position, double angle)
{
    const std::array<double, 6> &e = truth.stations.at(id);
    const std::array<double, 3> s = internalStation(spec, e);
    for (int a = 0; a < 3; a++) EXPECT_NEAR(V(frame->FinalExterior[a]), s[a], position) << "position " << a;
    for (int a = 3; a < 6; a++)
        EXPECT_NEAR(angleDifference(V(frame->FinalExterior[a]), e[a]), 0.0, angle) << "angle " << a;
}

/* The set-up of every test: the plug-in registry and the dialog root (which
 * live for the process) are up, a scene block of `spec` is built with its
 * frame model, and the block is freed when the test ends. */
template <class Base> struct SceneTest : Base {
    SceneSpec spec;
    SceneTruth truth;
    BlockData *b = nullptr;
    FrameModelInfo *m = nullptr;

    void SetUp() override { kstr_StringListDelete(kblk_ModelTitlesGet(nullptr)); }
    void TearDown() override
    {
        if (b) kpho_BlockDataFree(b, nullptr);
    }

    /* Builds the block of `spec` in the scratch file `file`. */
    void build(const std::string &file)
    {
        std::string why;
        b = sceneBlock(spec, file, &truth, &why);
        ASSERT_NE(b, nullptr) << why;
        m = sceneModel(b);
    }

    /* Runs the triangulation in this process; it must show no report. */
    void runShowingNothing()
    {
        ktc_PrintedReportsClear();
        RunTriangulation(m);
        ASSERT_EQ(ktc_PrintedReportCount(), 0) << ktc_PrintedReportText(0);
    }
};

struct Case {
    const char *name;
    SceneUnits units;
};

struct BlockRun : SceneTest<::testing::TestWithParam<Case>> {};

TEST_P(BlockRun, aNoiseFreeBlockIsRecoveredThroughTheBlockFile)
{
    spec.units = GetParam().units;
    const std::string in = scratch(std::string(GetParam().name) + "_in.blk");
    const std::string out = scratch(std::string(GetParam().name) + "_out.blk");
    ASSERT_NO_FATAL_FAILURE(build(in));
    Kerr_ErrorReport *err = nullptr;
    kpho_BlockDataWrite(in.c_str(), b, &err);
    ASSERT_EQ(err, nullptr);
    kpho_BlockDataFree(b, nullptr);
    b = nullptr;

    ASSERT_EQ(runInFreshProcess(in, out), 0) << "the run in its own process failed";

    BlockData *again = readBlock(out);
    ASSERT_NE(again, nullptr);
    Warpinfo *w = again->Warpinfo;
    ASSERT_EQ(V(w->ImageCount), (int32_t)truth.stations.size());
    for (int32_t i = 0; i < w->ImageCount; i++) {
        const Image_data *image = kbgm_ImageGet(w, i);
        const Camera_Frame *frame = (const Camera_Frame *)kbgm_ModelGet(w, i);
        ASSERT_NE(frame, nullptr);
        SCOPED_TRACE("image " + std::to_string(image->id));
        EXPECT_EQ(V(frame->ExteriorSolution), 1);
        EXPECT_EQ(V(image->ExteriorOrientationExist), 1);
        EXPECT_EQ(V(frame->EarthCurvatureIsApplied), spec.units >= SCENE_UTM ? 1 : 0);
        expectOrientation(spec, truth, image->id, frame, 1e-5, 1e-8);
    }

    /* True ground points, given in the block's units, fall on their
     * measured pixels; adjusted tie points sit on the truth. */
    void *model = kbgm_ModelInfoGet(w);
    ASSERT_NE(model, nullptr);
    int32_t compared = 0;
    for (auto &px : truth.pixels) {
        int32_t index = -1;
        for (int32_t i = 0; i < w->ImageCount; i++)
            if (kbgm_ImageGet(w, i)->id == px.first.first) index = i;
        ASSERT_GE(index, 0);
        double g[3];
        memcpy(g, truth.block.at(px.first.second).data(), sizeof g);
        double pixel[2] = {0, 0};
        ASSERT_EQ(ObjectToFile(model, index, 1, g, pixel, 1), 1);
        EXPECT_NEAR(pixel[0], px.second[0], 1e-4);
        EXPECT_NEAR(pixel[1], px.second[1], 1e-4);
        compared++;
    }
    EXPECT_GT(compared, 200);
    int32_t ties = 0;
    for (int32_t j = 0; j < w->GroundPointCount; j++) {
        const GroundPoint *gp = kbgm_GroundPointGet(w, j);
        if (gp->PointUsage != GCP_TIE) continue;
        SCOPED_TRACE("tie " + std::to_string(gp->id));
        const std::array<double, 3> local = sceneLocalOf(spec, truth, {gp->GroundX, gp->GroundY, gp->GroundZ});
        const std::array<double, 3> &t = truth.local.at(gp->id);
        for (int a = 0; a < 3; a++) EXPECT_NEAR(local[a], t[a], 1e-4);
        ties++;
    }
    EXPECT_GT(ties, 50);
    kpho_BlockDataFree(again, nullptr);
    unlink(in.c_str());
    unlink(out.c_str());
}

INSTANTIATE_TEST_SUITE_P(Units, BlockRun,
                         ::testing::Values(Case{"metres", SCENE_METRES}, Case{"feet", SCENE_FEET},
                                           Case{"utm", SCENE_UTM}, Case{"geographic", SCENE_GEOGRAPHIC}),
                         [](const ::testing::TestParamInfo<Case> &info) { return std::string(info.param.name); });

/* ---- runs inside this process ---- */

struct InProcess : SceneTest<::testing::TestWithParam<Case>> {};

TEST_P(InProcess, withEveryImageFixedTheRunAcceptsTheConvertedOrientations)
{
    spec.units = GetParam().units;
    spec.exteriorFixed = true;
    ASSERT_NO_FATAL_FAILURE(build(scratch(std::string("fixed_") + GetParam().name + ".blk")));
    Warpinfo *w = b->Warpinfo;
    /* Without full control the run centres its topocentric similarity on
     * the stations, as the conversion does. */
    for (int32_t j = 0; j < w->GroundPointCount; j++)
        if (kbgm_GroundPointGet(w, j)->PointUsage == GCP_CONTROL) kbgm_GroundPointGet(w, j)->PointUsage = GCP_CHECK;
    Kerr_ErrorReport *err = nullptr;
    ConvertExt2Internal(m, &err);
    ASSERT_EQ(err, nullptr) << kerr_ErrorReportText(err);
    std::vector<std::array<double, 6>> converted;
    for (int32_t i = 0; i < w->ImageCount; i++) {
        std::array<double, 6> e;
        memcpy(e.data(), ((Camera_Frame *)kbgm_ModelGet(w, i))->FinalExterior, sizeof(double) * 6);
        converted.push_back(e);
        ((Camera_Frame *)kbgm_ModelGet(w, i))->ExteriorSolution = 0;
    }
    ASSERT_NO_FATAL_FAILURE(runShowingNothing());
    TriResultsAccept(m);
    for (int32_t i = 0; i < w->ImageCount; i++) {
        const Camera_Frame *f = (const Camera_Frame *)kbgm_ModelGet(w, i);
        EXPECT_EQ(V(f->ExteriorSolution), 1);
        for (int a = 0; a < 3; a++) EXPECT_NEAR(V(f->FinalExterior[a]), converted[(size_t)i][(size_t)a], 1e-8);
        for (int a = 3; a < 6; a++)
            EXPECT_NEAR(angleDifference(V(f->FinalExterior[a]), converted[(size_t)i][(size_t)a]), 0.0, 1e-8);
    }
}

INSTANTIATE_TEST_SUITE_P(Units, InProcess,
                         ::testing::Values(Case{"metres", SCENE_METRES}, Case{"utm", SCENE_UTM},
                                           Case{"geographic", SCENE_GEOGRAPHIC}),
                         [](const ::testing::TestParamInfo<Case> &info) { return std::string(info.param.name); });

struct SelfCalibration : SceneTest<::testing::Test> {};

TEST_F(SelfCalibration, acceptedEbnerParametersCarryTheirSetScalesAndValues)
{
    ASSERT_NO_FATAL_FAILURE(build(scratch("ebner.blk")));
    m->ExtraParameters = 3;
    m->ParametersAreWeighted = TRUE;
    ASSERT_NO_FATAL_FAILURE(runShowingNothing());
    const TriangulationData *d = m->Triangulation;
    ASSERT_NE(d, nullptr);
    ASSERT_EQ(d->Header->ApCount, 12);
    ASSERT_NE(d->AdditionalParameterTable, nullptr);
    TriResultsAccept(m);
    for (int32_t i = 0; i < b->Warpinfo->ImageCount; i++) {
        const Camera_Frame *f = (const Camera_Frame *)kbgm_ModelGet(b->Warpinfo, i);
        ASSERT_EQ(V(f->AdditionalParameters.count), 16);
        const double *v = f->AdditionalParameters.values;
        EXPECT_EQ(v[0], 3.0);
        EXPECT_EQ(v[1], (double)d->Header->GridSpacing);
        EXPECT_EQ(v[2], (double)d->Header->InverseFocal);
        EXPECT_EQ(v[3], (double)d->Header->RadialReference);
        for (int32_t k = 0; k < 12; k++)
            EXPECT_EQ(v[4 + k], (double)d->AdditionalParameterTable[k].Scale * d->AdditionalParameterTable[k].Value);
        /* a lens without deformation: the parameters stay near zero */
        for (int32_t k = 0; k < 12; k++) EXPECT_LT(fabs(v[4 + k]), 1e-4) << k;
    }
    /* The run without self-calibration empties them again. */
    m->ExtraParameters = 0;
    RunTriangulation(m);
    TriResultsAccept(m);
    EXPECT_EQ(((const Camera_Frame *)kbgm_ModelGet(b->Warpinfo, 0))->AdditionalParameters.count, 0);
}

struct TopocentricStatistics : SceneTest<::testing::Test> {};

TEST_F(TopocentricStatistics, leftOutEntriesAreScoredAsCheckPointsByTheirClass)
{
    spec.units = SCENE_UTM;
    ASSERT_NO_FATAL_FAILURE(build(scratch("topostats.blk")));
    int32_t horizontal = 0, vertical = 0, check = 0, full = 0;
    for (auto &t : truth.type) {
        if (truth.usage.at(t.first) == GCP_TIE) continue;
        if (truth.usage.at(t.first) == GCP_CHECK) check++;
        else if (t.second == GCP_HORIZ) horizontal++;
        else if (t.second == GCP_VERT) vertical++;
        else full++;
    }
    ASSERT_NO_FATAL_FAILURE(runShowingNothing());
    const TriangulationHeader *h = m->Triangulation->Header;
    EXPECT_EQ(h->FullControlEnd, full);
    EXPECT_EQ(h->ControlEntryCount, full + horizontal + vertical + check) << "entries restored after the run";
    EXPECT_EQ(h->ControlGroundCount[0], full);
    EXPECT_EQ(h->ControlGroundCount[2], full);
    EXPECT_EQ(h->CheckGroundCount[0], horizontal + check);
    EXPECT_EQ(h->CheckGroundCount[2], vertical + check);
    for (int k = 0; k < 3; k++) {
        EXPECT_LT(h->ControlGroundRms[k], 1e-4f);
        EXPECT_LT(h->CheckGroundRms[k], 1e-4f) << "noise-free: left-out points land on their coordinates";
    }
    EXPECT_GT(h->CheckImageCount[0], 2 * (horizontal + vertical + check) - 1);
    EXPECT_LT(h->CheckImageRms[0], 1e-3f);
}

/* The plain adjustment and the two blunder checks. */
struct AbortedRun : SceneTest<::testing::TestWithParam<int32_t>> {};

TEST_P(AbortedRun, theResidualsReachedReplaceTheWeights)
{
    spec.initialPosError = 20.0;
    ASSERT_NO_FATAL_FAILURE(build(scratch("abort.blk")));
    m->BlunderCheck = GetParam();
    b->Warpinfo->Meter = kmet_MeterInfoCreate("Triangulation", "Triangulation", 0, nullptr);
    const int32_t meters = ktc_MeterOpenCount();
    ktc_MeterPressCancelAtPoll(1);
    ktc_DialogAnswersClear();
    ktc_DialogAnswerPush(1);
    ktc_PrintedReportsClear();
    RunTriangulation(m);
    ktc_MeterPressCancelAtPoll(0);
    ktc_DialogAnswersClear();
    EXPECT_EQ(ktc_PrintedReportCount(), 0) << "an abort is no failure";
    EXPECT_EQ(ktc_MeterOpenCount(), meters - 1) << "the meter is gone";
    EXPECT_EQ(b->Warpinfo->Meter, nullptr);
    const TriangulationData *d = m->Triangulation;
    ASSERT_NE(d, nullptr);
    EXPECT_EQ(d->Header->NotConverged, 1);
    ASSERT_NE(d->Points, nullptr);
    int32_t weights = 0, rays = 0;
    double largest = 0.0;
    for (int32_t o = 0; o < d->Points[d->Header->PointCount].FirstObservation; o++) {
        const TriObservation *ob = &d->Observations[o];
        weights += ob->SigmaX == 1.0f && ob->SigmaY == 1.0f;
        largest = std::max(largest, (double)fabs(ob->SigmaX));
        rays++;
    }
    EXPECT_GT(rays, 200);
    EXPECT_EQ(weights, 0) << "no sigma slot still holds its weight";
    EXPECT_GT(largest, 0.0);
    EXPECT_LT(largest, 1000.0);
}

INSTANTIATE_TEST_SUITE_P(Adjustments, AbortedRun, ::testing::Values(BLUNDER_NONE, BLUNDER_SIMPLE, BLUNDER_ADVANCED),
                         [](const ::testing::TestParamInfo<int32_t> &info) {
                             return std::string(info.param == BLUNDER_NONE ? "plain"
                                                : info.param == BLUNDER_SIMPLE ? "simple" : "advanced");
                         });

struct RunChain : SceneTest<::testing::Test> {};

TEST_F(RunChain, aSummaryThatCannotBeFilledIsShownOnceAndTheResultsStayAcceptable)
{
    ASSERT_NO_FATAL_FAILURE(build(scratch("summary.blk")));
    Koml_Part *part = m->Summary.totalrmse;
    m->Summary.totalrmse = nullptr;
    ktc_PrintedReportsClear();
    RunTriangulation(m);
    m->Summary.totalrmse = part;
    ASSERT_EQ(ktc_PrintedReportCount(), 1);
    const std::string shown = ktc_PrintedReportText(0);
    EXPECT_NE(shown.find("Error with DisplayTriSummary."), std::string::npos) << shown;
    EXPECT_TRUE(TriResultsReady(m));
    TriResultsAccept(m);
    EXPECT_EQ(((const Camera_Frame *)kbgm_ModelGet(b->Warpinfo, 0))->ExteriorSolution, 1);
}

TEST_F(RunChain, theResultsOfOneBlockAreAcceptedAfterAnotherBlockWasRun)
{
    ASSERT_NO_FATAL_FAILURE(build(scratch("first.blk")));
    ASSERT_NO_FATAL_FAILURE(runShowingNothing());
    SceneTruth otherTruth;
    std::string why;
    BlockData *other = sceneBlock(spec, scratch("second.blk"), &otherTruth, &why);
    ASSERT_NE(other, nullptr) << why;
    FrameModelInfo *otherModel = sceneModel(other);
    ktc_PrintedReportsClear();
    RunTriangulation(otherModel);
    EXPECT_EQ(ktc_PrintedReportCount(), 0);
    EXPECT_TRUE(TriResultsReady(otherModel));

    /* The first block's results are still its own to accept. */
    EXPECT_TRUE(TriResultsReady(m));
    Kerr_ErrorReport *err = nullptr;
    kstr_StringListDelete(ktc_OmlInvoke(m->Summary.frame, "gettrianguresults", &err));
    EXPECT_EQ(err, nullptr);
    EXPECT_EQ(((const Camera_Frame *)kbgm_ModelGet(b->Warpinfo, 0))->ExteriorSolution, 1);
    EXPECT_EQ(((const Camera_Frame *)kbgm_ModelGet(other->Warpinfo, 0))->ExteriorSolution, 0)
        << "accepting one block leaves the other as it was";
    TriResultsAccept(otherModel);
    EXPECT_EQ(((const Camera_Frame *)kbgm_ModelGet(other->Warpinfo, 0))->ExteriorSolution, 1);
    kpho_BlockDataFree(other, nullptr);
}

struct InCode : SceneTest<::testing::Test> {};

TEST_F(InCode, aBlockMeasuredInCodeTriangulatesExactlyAsOneMeasuredThroughTheDialogs)
{
    spec.noisePx = 0.25;
    ASSERT_NO_FATAL_FAILURE(build(scratch("dialogs.blk")));
    ktc_PrintedReportsClear();
    Kerr_ErrorReport *err = nullptr;
    kpho_BlockSystemSolve(b, &err);
    ASSERT_EQ(err, nullptr) << kerr_ErrorReportText(err);
    ASSERT_EQ(ktc_PrintedReportCount(), 0);

    SceneSpec inCode = spec;
    inCode.measuredInCode = true;
    SceneTruth codeTruth;
    std::string why;
    BlockData *code = sceneBlock(inCode, scratch("code.blk"), &codeTruth, &why);
    ASSERT_NE(code, nullptr) << why;
    kpho_BlockSystemSolve(code, &err);
    EXPECT_EQ(err, nullptr) << (err ? kerr_ErrorReportText(err) : "");
    kerr_DeleteErrorReportEx(&err);
    EXPECT_EQ(ktc_PrintedReportCount(), 0) << ktc_PrintedReportText(0);

    FrameModelInfo *cm = sceneModel(code);
    ASSERT_TRUE(TriResultsReady(m));
    ASSERT_TRUE(TriResultsReady(cm));
    const TriangulationData *d = m->Triangulation, *c = cm->Triangulation;
    ASSERT_EQ(c->Header->ImageCount, d->Header->ImageCount);
    ASSERT_EQ(c->Header->ObservationCount, d->Header->ObservationCount);
    EXPECT_EQ(c->Header->NotConverged, 0);
    EXPECT_EQ(c->Header->StandardError, d->Header->StandardError);
    for (int32_t i = 0; i < d->Header->ImageCount; i++)
        for (int a = 0; a < 9; a++) EXPECT_EQ(c->Images[i].Parameters[a], d->Images[i].Parameters[a]) << i << " " << a;
    for (int32_t j = 0; j < d->Header->PointCount; j++) {
        EXPECT_EQ(c->Points[j].PointId, d->Points[j].PointId);
        EXPECT_EQ(c->Points[j].X, d->Points[j].X);
        EXPECT_EQ(c->Points[j].Z, d->Points[j].Z);
    }
    /* Solving again adds nothing to the lists. */
    const int32_t listed = kbgm_ImageGet(code->Warpinfo, 0)->PointIDList.count;
    kpho_BlockSystemSolve(code, &err);
    EXPECT_EQ(kbgm_ImageGet(code->Warpinfo, 0)->PointIDList.count, listed);
    kpho_BlockDataFree(code, nullptr);
}

/* Every measurement of the block: (point, measurement) pairs. */
std::vector<std::pair<GroundPoint *, ImagePoint *>> measurements(Warpinfo *w)
{
    std::vector<std::pair<GroundPoint *, ImagePoint *>> all;
    for (int32_t j = 0; j < w->GroundPointCount; j++) {
        GroundPoint *p = kbgm_GroundPointGet(w, j);
        for (int32_t q = 0; p && q < p->ImagePointCount; q++) all.push_back({p, kbgm_ImagePointGet(p, q)});
    }
    return all;
}

/* Image ids a point is measured on. */
std::vector<int32_t> raysOf(GroundPoint *p)
{
    std::vector<int32_t> ids;
    for (int32_t q = 0; q < p->ImagePointCount; q++) ids.push_back(kbgm_ImagePointGet(p, q)->ImageIDNumber);
    return ids;
}

/* How a block measured in code is spoilt before it is solved, and what the
 * report that comes back says; a null text: the block solves. */
struct Spoil {
    const char *name;
    void (*apply)(BlockData *b);
    const char *said;
    bool shown;                                      /* the run showed that report itself */
    void (*mend)(BlockData *b, const SceneTruth &t); /* undoes the spoiling, or null */
};

void PrintTo(const Spoil &s, std::ostream *os) { *os << s.name; }

void untouched(BlockData *) {}

/* Image 11 keeps two of its measurements. */
void tooFewPoints(BlockData *b)
{
    int32_t kept = 0;
    for (auto &pm : measurements(b->Warpinfo))
        if (pm.second->ImageIDNumber == 11 && kept++ >= 2) pm.second->PointUsed = FALSE;
}

/* One measurement on image 12 is not a number. */
void notANumber(BlockData *b)
{
    for (auto &pm : measurements(b->Warpinfo))
        if (pm.second->ImageIDNumber == 12) {
            pm.second->ImageX = std::nan("");
            return;
        }
}

void measuredAgain(BlockData *b, const SceneTruth &t)
{
    for (auto &pm : measurements(b->Warpinfo))
        if (std::isnan(pm.second->ImageX)) pm.second->ImageX = t.pixels.at({12, pm.first->id})[0];
}

/* The film affine of image 13 (its x constant) is not a number: the run
 * read it unchecked and indexed the block's ordering grid with it. */
void affineNotANumber(BlockData *b)
{
    Warpinfo *w = b->Warpinfo;
    for (int32_t i = 0; i < w->ImageCount; i++)
        if (kbgm_ImageGet(w, i)->id == 13) {
            Camera_Frame *frame = (Camera_Frame *)kbgm_ModelGet(w, i);
            ((double *)frame->ImageToFilm->Constants->data)[0] = std::nan("");
        }
}

void affineMended(BlockData *b, const SceneTruth &)
{
    Warpinfo *w = b->Warpinfo;
    for (int32_t i = 0; i < w->ImageCount; i++)
        if (kbgm_ImageGet(w, i)->id == 13) {
            Camera_Frame *frame = (Camera_Frame *)kbgm_ModelGet(w, i);
            double *constants = (double *)frame->ImageToFilm->Constants->data;
            if (std::isnan(constants[0])) constants[0] = -114.0;
        }
}

/* The block's camera has an infinite distortion coefficient. */
void distortionInfinite(BlockData *b) { sceneModel(b)->Cameras[0].k1 = INFINITY; }

void distortionMended(BlockData *b, const SceneTruth &) { sceneModel(b)->Cameras[0].k1 = 3.0e-10; }

/* Image 14, the end of the first strip, keeps only the ties it shares with
 * image 13 alone: nothing fixes its distance from 13. */
void loosenedImage(BlockData *b)
{
    for (auto &pm : measurements(b->Warpinfo)) {
        if (pm.second->ImageIDNumber != 14) continue;
        const std::vector<int32_t> rays = raysOf(pm.first);
        const bool pairTie =
            pm.first->PointUsage == GCP_TIE && rays.size() == 2 && std::count(rays.begin(), rays.end(), 13) == 1;
        if (!pairTie) pm.second->PointUsed = FALSE;
    }
}

/* The only control left is three full points moved onto one line along
 * the strips (the others become tie points): the block may turn about
 * that line, so its normal equations are singular. Their pivots stay above
 * the weak-pivot limit; the iterations swing between two standard errors
 * (16.7 and 21.5 pixels) until the iteration limit. */
void controlOnALine(BlockData *b)
{
    Warpinfo *w = b->Warpinfo;
    int32_t kept = 0;
    for (int32_t j = 0; j < w->GroundPointCount; j++) {
        GroundPoint *p = kbgm_GroundPointGet(w, j);
        if (p->PointUsage != GCP_CONTROL) continue;
        if (p->PointType == GCP_FULL && fabs(p->GroundY - 4000000.0) < 100.0 && kept < 3) {
            p->GroundY = 4000000.0;
            p->GroundZ = 200.0;
            kept++;
            continue;
        }
        p->PointUsage = GCP_TIE;
        p->PointType = GCP_NONE;
    }
    EXPECT_EQ(kept, 3);
}

std::string chainText(const Kerr_ErrorReport *r)
{
    std::string text;
    for (; r; r = kerr_ErrorReportPrevious(r)) text += std::string(kerr_ErrorReportText(r)) + "\n";
    return text;
}

struct FailingBlock : SceneTest<::testing::TestWithParam<Spoil>> {};

TEST_P(FailingBlock, comesBackFromTheSolveAsAReport)
{
    const Spoil &c = GetParam();
    spec.measuredInCode = true;
    ASSERT_NO_FATAL_FAILURE(build(scratch(std::string("failing_") + c.name + ".blk")));
    c.apply(b);
    ktc_PrintedReportsClear();
    Kerr_ErrorReport *err = nullptr;
    kpho_BlockSystemSolve(b, &err);
    const std::string said = chainText(err);
    const std::string shown = ktc_PrintedReportCount() ? ktc_PrintedReportText(0) : "";
    kerr_DeleteErrorReportEx(&err);
    EXPECT_EQ(b->Warpinfo->RunFailure, nullptr) << "taken over by the caller";
    if (!c.said) {
        EXPECT_EQ(said, "");
        EXPECT_EQ(shown, "");
        ASSERT_TRUE(TriResultsReady(m));
        const TriangulationData *d = m->Triangulation;
        EXPECT_EQ(d->Header->NotConverged, 0);
        for (int32_t i = 0; i < d->Header->ImageCount; i++) {
            SCOPED_TRACE("image " + std::to_string(d->Images[i].Id));
            const std::array<double, 6> &e = truth.stations.at(d->Images[i].Id);
            const std::array<double, 3> s = internalStation(spec, e);
            for (int a = 0; a < 3; a++) EXPECT_NEAR(d->Images[i].Parameters[a], s[a], 1e-5);
            for (int a = 3; a < 6; a++) EXPECT_NEAR(angleDifference(d->Images[i].Parameters[a], e[a]), 0.0, 1e-8);
        }
        return;
    }
    EXPECT_EQ(said.rfind("Error with kblk_RunTriangulation.\n", 0), 0u) << said;
    EXPECT_NE(said.find(c.said), std::string::npos) << said;
    EXPECT_EQ(ktc_PrintedReportCount(), c.shown ? 1 : 0) << shown;
    if (c.shown) {
        EXPECT_NE(shown.find(c.said), std::string::npos) << "the user saw the same failure: " << shown;
    }
    if (!c.mend) return;

    /* Mended, the same block solves without a report: nothing of the failed
     * run is left to come back. */
    c.mend(b, truth);
    kpho_BlockSystemSolve(b, &err);
    EXPECT_EQ(err, nullptr) << chainText(err);
    kerr_DeleteErrorReportEx(&err);
}

INSTANTIATE_TEST_SUITE_P(
    Blocks, FailingBlock,
    ::testing::Values(Spoil{"untouched", untouched, nullptr, false, nullptr},
                      Spoil{"tooFewPoints", tooFewPoints, "Not enough points on image 11", true, nullptr},
                      Spoil{"notANumber", notANumber, "The measurement of point 104 on image 12 is not a number", true,
                            measuredAgain},
                      Spoil{"affineNotANumber", affineNotANumber,
                            "Image 13 has a film affine (interior orientation) that is not a number", true,
                            affineMended},
                      Spoil{"distortionInfinite", distortionInfinite,
                            "of image 11 has a lens distortion coefficient that is not a number", true,
                            distortionMended},
                      Spoil{"loosenedImage", loosenedImage, "Image 14 is not determined", true, nullptr},
                      Spoil{"controlOnALine", controlOnALine, "The iteration is not converged!", false, nullptr}),
    [](const ::testing::TestParamInfo<Spoil> &info) { return std::string(info.param.name); });

struct LastRun : SceneTest<::testing::Test> {};

/* The host starts the run itself: the failure stays with the block until
 * the next run, which replaces it, and a run that succeeds leaves none. */
TEST_F(LastRun, itsFailureStaysWithTheBlockUntilTheNextRun)
{
    ASSERT_NO_FATAL_FAILURE(build(scratch("lastrun.blk")));
    Warpinfo *w = b->Warpinfo;
    notANumber(b);
    ktc_PrintedReportsClear();
    Kerr_ErrorReport *err = nullptr;
    kblk_RunTriangulation(b->Model, &err);
    EXPECT_EQ(err, nullptr) << "the dispatch itself reports nothing";
    ASSERT_EQ(ktc_PrintedReportCount(), 1);
    ASSERT_NE(w->RunFailure, nullptr);
    EXPECT_EQ(chainText(w->RunFailure),
              "Error with GetTriangulationData.\nThe measurement of point 104 on image 12 is not a number\n");
    EXPECT_NE(std::string(ktc_PrintedReportText(0)).find("point 104 on image 12"), std::string::npos);

    measuredAgain(b, truth);
    ASSERT_NO_FATAL_FAILURE(runShowingNothing());
    EXPECT_EQ(w->RunFailure, nullptr);
}

/* The ground points and their measurements of two blocks, field by field
 * (the records are packed: fields are compared by value). */
void expectGroundEq(Warpinfo *a, Warpinfo *b)
{
    ASSERT_EQ(a->GroundPointCount, b->GroundPointCount);
    for (int32_t j = 0; j < a->GroundPointCount; j++) {
        SCOPED_TRACE("ground point " + std::to_string(j));
        const GroundPoint *p = kbgm_GroundPointGet(a, j), *q = kbgm_GroundPointGet(b, j);
        ASSERT_NE(p, nullptr);
        ASSERT_NE(q, nullptr);
        EXPECT_EQ(V(p->id), V(q->id));
        EXPECT_EQ(V(p->GroundX), V(q->GroundX));
        EXPECT_EQ(V(p->GroundY), V(q->GroundY));
        EXPECT_EQ(V(p->GroundZ), V(q->GroundZ));
        EXPECT_EQ(V(p->PointType), V(q->PointType));
        EXPECT_EQ(V(p->PointUsage), V(q->PointUsage));
        EXPECT_EQ(V(p->PointUsed), V(q->PointUsed));
        EXPECT_EQ(V(p->ResidualX), V(q->ResidualX));
        EXPECT_EQ(V(p->ResidualY), V(q->ResidualY));
        EXPECT_EQ(V(p->ResidualZ), V(q->ResidualZ));
        ASSERT_EQ(p->ImagePointCount, q->ImagePointCount);
        for (int32_t k = 0; k < p->ImagePointCount; k++) {
            const ImagePoint *r = kbgm_ImagePointGet(const_cast<GroundPoint *>(p), k),
                             *t = kbgm_ImagePointGet(const_cast<GroundPoint *>(q), k);
            ASSERT_NE(r, nullptr);
            ASSERT_NE(t, nullptr);
            EXPECT_EQ(V(r->ImageIDNumber), V(t->ImageIDNumber)) << k;
            EXPECT_EQ(V(r->ImageX), V(t->ImageX)) << k;
            EXPECT_EQ(V(r->ImageY), V(t->ImageY)) << k;
            EXPECT_EQ(V(r->PointUsed), V(t->PointUsed)) << k;
        }
    }
    EXPECT_EQ(V(a->TopocenterDefined), V(b->TopocenterDefined));
    EXPECT_EQ(V(a->CenterLon), V(b->CenterLon));
    EXPECT_EQ(V(a->CenterLat), V(b->CenterLat));
}

struct IterationLimit : SceneTest<::testing::TestWithParam<int32_t>> {};

/* A block file holds the iteration limit in 32 bits, the run in 16: a limit
 * the run cannot hold (cut short to 4464, wrapped to 0, turned negative) is
 * refused with the report the properties dialog gives, and the block read
 * from the file stays exactly as a second reading of the same file; the
 * limit mended, the same block runs. */
TEST_P(IterationLimit, aLimitTheRunCannotHoldIsRefusedThroughTheBlockFile)
{
    const int32_t limit = GetParam();
    const std::string file = scratch("limit.blk");
    ASSERT_NO_FATAL_FAILURE(build(file));
    m->MaximumInterations = limit;
    Kerr_ErrorReport *err = nullptr;
    kpho_BlockDataWrite(file.c_str(), b, &err);
    ASSERT_EQ(err, nullptr) << chainText(err);
    kpho_BlockDataFree(b, nullptr);
    b = readBlock(file);
    BlockData *twin = readBlock(file);
    unlink(file.c_str());
    ASSERT_NE(b, nullptr);
    ASSERT_NE(twin, nullptr);
    m = sceneModel(b);
    ASSERT_NE(m, nullptr);
    ASSERT_EQ(m->MaximumInterations, limit) << "the file keeps the limit whole";
    camfix::reportNameReplace(b->Warpinfo, file + ".report");

    ktc_PrintedReportsClear();
    kblk_RunTriangulation(b->Model, &err);
    EXPECT_EQ(err, nullptr) << chainText(err);
    ASSERT_EQ(ktc_PrintedReportCount(), 1) << "the refusal is shown";
    const std::string shown = ktc_PrintedReportText(0);
    EXPECT_NE(shown.find("The number of iterations " + std::to_string(limit) + " is out of range"), std::string::npos)
        << shown;
    ASSERT_NE(b->Warpinfo->RunFailure, nullptr);
    EXPECT_EQ(chainText(b->Warpinfo->RunFailure), "Error with GetTriangulationData.\nThe number of iterations " +
                                                     std::to_string(limit) + " is out of range\n");
    EXPECT_FALSE(TriResultsReady(m));
    FrameModelInfo *same = sceneModel(twin);
    camfix::expectSensorEq(m, same);
    ASSERT_EQ(b->Warpinfo->ImageCount, twin->Warpinfo->ImageCount);
    for (int32_t i = 0; i < b->Warpinfo->ImageCount; i++) {
        SCOPED_TRACE("image " + std::to_string(i));
        camfix::expectImageEq(kbgm_ImageGet(b->Warpinfo, i), kbgm_ImageGet(twin->Warpinfo, i));
    }
    expectGroundEq(b->Warpinfo, twin->Warpinfo);
    kpho_BlockDataFree(twin, nullptr);

    m->MaximumInterations = 10;
    ASSERT_NO_FATAL_FAILURE(runShowingNothing());
    EXPECT_TRUE(TriResultsReady(m));
    EXPECT_EQ(b->Warpinfo->RunFailure, nullptr);
    unlink((file + ".report").c_str());
}

INSTANTIATE_TEST_SUITE_P(Limits, IterationLimit,
                         ::testing::Values(70000, 65536, 32768, -32769, INT32_MAX, INT32_MIN));

TEST(BlockSystemSolve, aBlockWithoutAModelIsReported)
{
    Kerr_ErrorReport *err = nullptr;
    kpho_BlockSystemSolve(nullptr, &err);
    ASSERT_NE(err, nullptr);
    kerr_DeleteErrorReportEx(&err);
    BlockData *b = kpho_BlockDataCreate(&err);
    ASSERT_NE(b, nullptr);
    kpho_BlockSystemSolve(b, &err);
    ASSERT_NE(err, nullptr);
    EXPECT_STREQ(kerr_ErrorReportText(err), "The block has no model to triangulate with.");
    kerr_DeleteErrorReportEx(&err);
    kpho_BlockDataFree(b, nullptr);
}

struct NoisyRun : SceneTest<::testing::Test> {};

TEST_F(NoisyRun, orientationsStayWithinWhatTheImageNoiseAllows)
{
    spec.noisePx = 0.25;
    spec.seed = 31;
    ASSERT_NO_FATAL_FAILURE(build(scratch("noisy.blk")));
    ASSERT_NO_FATAL_FAILURE(runShowingNothing());
    const TriangulationHeader *h = m->Triangulation->Header;
    EXPECT_EQ(h->NotConverged, 0);
    /* a quarter pixel of noise: the standard error of unit weight and the
     * image RMS of the control points are of that size, in pixels */
    EXPECT_GT(h->StandardError, 0.15f);
    EXPECT_LT(h->StandardError, 0.35f);
    EXPECT_GT(h->ControlImageRms[0], 0.1f);
    EXPECT_LT(h->ControlImageRms[0], 0.4f);
    TriResultsAccept(m);
    Warpinfo *w = b->Warpinfo;
    for (int32_t i = 0; i < w->ImageCount; i++)
        expectOrientation(spec, truth, kbgm_ImageGet(w, i)->id, (const Camera_Frame *)kbgm_ModelGet(w, i), 0.3, 2e-4);
}

} // namespace
