// Automatic tie points on a rendered strip of three scanned film frames,
// each picture inside a plain dark border that carries the fiducial marks:
// the border's straight edge lies at the same place of every image. Every
// generated tie is held against the rendering: no observation lies in the
// band along that edge, and the true rays of every tie meet. The strip is
// run as the camera controls test sets it up, without the flying height
// (whose mean station height, 300 m above the ground, spoils the predicted
// overlaps: ties matched along the edge then missed by 5 to 187 m), and
// with it.
#include "camera/model/autotie.h"
#include "camera/model/entries.h"
#include "camera/model/tests/support/camera_fixture.h"
#include "camera/model/tests/support/rendered_strip.h"
#include "camera/model/tests/support/workflow_setup.h"
#include "demo/synthetic/scene_block.h"

#include "host/hostcore/kdlm.h"
#include "host/hostcore/kerr_testctl.h"
#include "host/hostcore/ksmg_testctl.h"

#include <gtest/gtest.h>

#include <algorithm>
#include <cmath>
#include <cstdio>
#include <sys/stat.h>
#include <unistd.h>

using namespace camfix;

namespace {

const ::testing::Environment *const setup = workflowsetup::environmentAdd();

/* Shortest distance between two lines. */
double linesApart(const double p[3], const double u[3], const double q[3], const double v[3])
{
    double n[3] = {u[1] * v[2] - u[2] * v[1], u[2] * v[0] - u[0] * v[2], u[0] * v[1] - u[1] * v[0]};
    double nn = std::sqrt(n[0] * n[0] + n[1] * n[1] + n[2] * n[2]);
    double d[3] = {q[0] - p[0], q[1] - p[1], q[2] - p[2]};
    return std::fabs(d[0] * n[0] + d[1] * n[1] + d[2] * n[2]) / nn;
}

/* The rendered strip of the camera controls test as the block's records
 * hold it: the scene camera, each image's scanner affine as its interior
 * orientation, the true exterior orientations as initial values (the middle
 * image's moved by `middleOffset` metres) and, when `heightGiven`, the
 * flying height above the mean terrain. */
struct Strip {
    SceneBlock scene;
    std::string dir;
    Warpinfo *w = nullptr;
    FrameModelInfo *m = nullptr;

    Strip(double middleOffset, bool heightGiven)
    {
        dir = ::testing::TempDir() + "autotie_edge_" + std::to_string(getpid());
        mkdir(dir.c_str(), 0700);
        std::string why;
        EXPECT_TRUE(renderedstrip::make(dir, &scene, &why)) << why;
        const SceneBlockOptions &o = scene.options;
        w = blockCreate();
        w->RefUnits = (char *)"meters";
        w->RefZunits = (char *)"meters";
        w->AngUnits = (char *)"radians";
        w->TieParameters = kpho_BlockInitTiePar(nullptr);
        w->TieParameters->InitType = 0;
        w->GroundPoints = kdlm_InitList(sizeof(void *), 4, nullptr);
        m = (FrameModelInfo *)ModelCreate(0, w);
        m->Cameras[0].FocalLength = o.focal;
        m->Cameras[0].XPrincipal = o.principalX;
        m->Cameras[0].YPrincipal = o.principalY;
        m->RotationType = 0;
        m->DirectionType = 0;
        if (heightGiven) {
            m->FlyHeightValid = TRUE;
            m->AverageFlyHeight = o.flyingHeight;
        }
        for (size_t i = 0; i < scene.images.size(); i++) {
            const SceneBlockImage &s = scene.images[i];
            Camera_Frame *f = frameMake(m, s.file.c_str(), 0, (uint32_t)i);
            kfga_PolynomialPrivateDelete(f->ImageToFilm, nullptr);
            const double *a = s.pixelToFilm;
            f->ImageToFilm = affine(a[0], a[1], a[2], a[3], a[4], a[5]);
            const double off = i == 1 ? middleOffset : 0.0;
            const double e[6] = {s.X + off, s.Y - off, s.Z + off, s.omega, s.phi, s.kappa};
            for (int k = 0; k < 6; k++) {
                f->InitExterior[k] = e[k];
                f->Status[k] = EXTERIOR_STATUS_INIT;
            }
            Image_data *im = imageAdd(w, s.file.c_str(), (int32_t)i + 1, f, (uint32_t)i);
            im->ImageIsOnline = TRUE;
            im->ImageActive = TRUE;
            im->PointIDList.count = 0;
        }
        m->ImageCount = w->ImageCount;
    }
    ~Strip()
    {
        ModelDestroy(m);
        tieBlockFree(w);
        folderRemove(dir);
    }

    /* pixels inside the image area's edge (negative outside) */
    double edgeDistance(const AutoTieCoord &c) const
    {
        const double *a = scene.images[(size_t)c.Image].pixelToFilm;
        double x = a[0] + a[1] * c.X + a[2] * c.Y, y = a[3] + a[4] * c.X + a[5] * c.Y;
        return (scene.imageAreaHalf - std::max(std::fabs(x), std::fabs(y))) / scene.options.pixelSize;
    }
    /* the largest distance between two true rays of tie u */
    double miss(int32_t u) const
    {
        double worst = 0;
        for (int32_t a = m->UniqueTieIndex[u]; a < m->UniqueTieIndex[u + 1]; a++)
            for (int32_t b = a + 1; b < m->UniqueTieIndex[u + 1]; b++) {
                const AutoTieCoord &p = m->AutoTieCoords[a], &q = m->AutoTieCoords[b];
                double dp[3], dq[3];
                sceneBlockRay(scene, p.Image, p.X, p.Y, dp);
                sceneBlockRay(scene, q.Image, q.X, q.Y, dq);
                const SceneBlockImage &ip = scene.images[(size_t)p.Image], &iq = scene.images[(size_t)q.Image];
                double cp[3] = {ip.X, ip.Y, ip.Z}, cq[3] = {iq.X, iq.Y, iq.Z};
                worst = std::max(worst, linesApart(cp, dp, cq, dq));
            }
        return worst;
    }
};

/* Observations closer to the edge of the image area than this (pixels)
 * straddle it with the matcher's smallest chip. */
const double kEdgeBand = 5.0;
/* Rays of good ties meet within centimetres on this block; the ties
 * matched along the edge missed by metres. */
const double kMissBound = 0.5;

void expectTiesOnTheGround(bool heightGiven, int32_t atLeast)
{
    Strip s(heightGiven ? 0.0 : 3.0, heightGiven);
    ktc_PrintedReportsClear();
    ComputeAutoTie(s.m);
    EXPECT_EQ(ktc_PrintedReportCount(), 0) << printed();
    ASSERT_GE(s.m->UniqueTiePts, atLeast);
    double closest = 1e9, worst = 0;
    for (int32_t u = 0; u < s.m->UniqueTiePts; u++) {
        for (int32_t o = s.m->UniqueTieIndex[u]; o < s.m->UniqueTieIndex[u + 1]; o++) {
            const AutoTieCoord &c = s.m->AutoTieCoords[o];
            EXPECT_GE(s.edgeDistance(c), kEdgeBand) << "tie " << u << " on image " << c.Image << " at (" << c.X
                                                    << ", " << c.Y << ") lies on the edge of the image area";
            closest = std::min(closest, s.edgeDistance(c));
        }
        EXPECT_LT(s.miss(u), kMissBound) << "tie " << u << " is matched wrongly";
        worst = std::max(worst, s.miss(u));
    }
    printf("%d ties, closest to the edge %.1f pixels, largest ray miss %.3f m\n", s.m->UniqueTiePts, closest, worst);
}

/* the camera controls test's set-up: the middle image 3 m off, the flying
 * height from the stations */
TEST(AutoTieFilmEdge, noTieIsMatchedAlongTheEdgeOfTheImageArea) { expectTiesOnTheGround(false, 1); }

/* with the flying height given, the ties cover the overlaps */
TEST(AutoTieFilmEdge, withTheFlyingHeightTheTiesCoverTheOverlaps) { expectTiesOnTheGround(true, 30); }

} // namespace
