// Automatic tie points end to end: a block of two strips of three images
// rendered from a textured terrain by known cameras, started from the true
// exterior orientations or from measured tie points. Every generated point's
// rays, intersected with the true orientations, reproject within half a
// pixel; every image keeps at least 9 points; each point has one ray per
// image and the index ascends to the observation count. A run cancelled
// and confirmed leaves no result, also none of the run before.
#include "camera/model/autotie.h"
#include "blockkit/core/building.h"
#include "blockkit/core/dispatch.h"
#include "camera/model/tests/support/camera_fixture.h"
#include "demo/synthetic/scene_render.h"

#include "host/hostcore/kdlm.h"
#include "host/hostcore/kerr_testctl.h"
#include "host/hostcore/kmet_testctl.h"
#include "host/hostcore/kmsc_testctl.h"
#include "host/hostcore/ksmg_testctl.h"
#include "host/scriptui/koml_dialog.h"
#include "host/sensorlib/kpho_pyramid.h"
#include "host/scriptui/koml_dialog_testctl.h"

#include <cmath>
#include <cstdlib>
#include <algorithm>
#include <set>
#include <sstream>
#include <sys/stat.h>
#include <unistd.h>

using namespace camfix;

namespace {

const int32_t SIDE = 500;
const double PIXEL = 0.01; /* mm */

struct Setup : ::testing::Environment {
    void SetUp() override
    {
        setenv("TARVEX_OML_PATH", (std::string(KT_SOURCE_DIR) + "/camera/model").c_str(), 1);
        setenv("TARVEX_BLOCKMODEL_INTERFACES_PATH", (std::string(KT_BINARY_DIR) + "/BlockmodelInterfaces").c_str(), 1);
        ktc_PrintedReportsQuiet(1);
        ktc_LogQuiet(1);
    }
};
const ::testing::Environment *const setup = ::testing::AddGlobalTestEnvironment(new Setup);

struct Scene {
    SceneTerrain terrain;
    std::vector<SceneCamera> cameras;
};

Scene sceneMake()
{
    Scene s;
    s.terrain.seed = 11;
    s.terrain.relief = 60;
    s.terrain.finestTexture = 0.5;
    const double H = 1500, base = 0.4 * SIDE, spacing = 0.7 * SIDE;
    for (int st = 0; st < 2; st++)
        for (int k = 0; k < 3; k++) {
            SceneCamera c;
            c.columns = c.rows = SIDE;
            c.focal = H;
            c.X = k * base + 3.0 * std::sin(1.7 * k + st);
            c.Y = -st * spacing + 2.0 * std::cos(2.3 * k + st);
            c.Z = s.terrain.meanHeight + H;
            c.omega = 0.01 * std::sin(1.3 * k + st);
            c.phi = 0.01 * std::cos(0.7 * k + 3 * st);
            c.kappa = 0.02 * std::sin(k + st);
            s.cameras.push_back(c);
        }
    return s;
}

/* Rx(omega) Ry(phi) Rz(kappa): camera axes to ground axes. */
void rotation(const SceneCamera &c, double R[3][3])
{
    double co = cos(c.omega), so = sin(c.omega), cp = cos(c.phi), sp = sin(c.phi), ck = cos(c.kappa),
           sk = sin(c.kappa);
    double Rx[3][3] = {{1, 0, 0}, {0, co, -so}, {0, so, co}};
    double Ry[3][3] = {{cp, 0, sp}, {0, 1, 0}, {-sp, 0, cp}};
    double Rz[3][3] = {{ck, -sk, 0}, {sk, ck, 0}, {0, 0, 1}};
    double T[3][3];
    for (int r = 0; r < 3; r++)
        for (int k = 0; k < 3; k++) T[r][k] = Rx[r][0] * Ry[0][k] + Rx[r][1] * Ry[1][k] + Rx[r][2] * Ry[2][k];
    for (int r = 0; r < 3; r++)
        for (int k = 0; k < 3; k++) R[r][k] = T[r][0] * Rz[0][k] + T[r][1] * Rz[1][k] + T[r][2] * Rz[2][k];
}

/* Least-squares intersection of the rays of the observations of one point
 * (block image coordinates, matcher pixels are 0.5 more). */
bool intersect(const Scene &s, const std::vector<AutoTieCoord> &rays, double P[3])
{
    std::vector<double> centres, directions;
    for (const AutoTieCoord &o : rays) {
        const SceneCamera &c = s.cameras[(size_t)o.Image];
        double R[3][3];
        rotation(c, R);
        double v[3] = {o.X + 0.5 - SIDE / 2.0, SIDE / 2.0 - (o.Y + 0.5), -c.focal};
        for (int r = 0; r < 3; r++) directions.push_back(R[r][0] * v[0] + R[r][1] * v[1] + R[r][2] * v[2]);
        centres.insert(centres.end(), {c.X, c.Y, c.Z});
    }
    return sceneRaysMeet((int32_t)rays.size(), centres.data(), directions.data(), P);
}

struct Block {
    Scene scene = sceneMake();
    std::string dir;
    Warpinfo *w = nullptr;
    FrameModelInfo *m = nullptr;

    explicit Block(int32_t initType)
    {
        dir = ::testing::TempDir() + "autotie_block_" + std::to_string(getpid()) + "_" + std::to_string(initType);
        mkdir(dir.c_str(), 0700);
        w = blockCreate();
        w->RefUnits = (char *)"meters";
        w->RefZunits = (char *)"meters";
        w->AngUnits = (char *)"radians";
        w->TieParameters = kpho_BlockInitTiePar(nullptr);
        w->TieParameters->InitType = initType;
        w->GroundPoints = kdlm_InitList(sizeof(void *), 4, nullptr);
        m = (FrameModelInfo *)ModelCreate(0, w);
        m->Cameras[0].FocalLength = scene.cameras[0].focal * PIXEL;
        m->Cameras[0].XPrincipal = 0.0;
        m->Cameras[0].YPrincipal = 0.0;
        m->RotationType = 0;
        m->DirectionType = 0;
        /* the height above the mean ground: the overlap prediction assumes
         * flat ground at height 0 of the scaled stations */
        m->FlyHeightValid = TRUE;
        m->AverageFlyHeight = scene.cameras[0].Z - scene.terrain.meanHeight;
        for (size_t i = 0; i < scene.cameras.size(); i++) {
            const SceneCamera &c = scene.cameras[i];
            std::string file = dir + "/" + std::to_string(i) + ".img", why;
            std::vector<double> px = sceneRender(c, scene.terrain, 0.0, 0, 1.0);
            EXPECT_TRUE(sceneWriteImage(file, px, SIDE, SIDE, KPIX_U8, &why)) << why;
            Camera_Frame *f = frameMake(m, file.c_str(), 0, (uint32_t)i);
            kfga_PolynomialPrivateDelete(f->ImageToFilm, nullptr);
            f->ImageToFilm = affine((0.5 - SIDE / 2.0) * PIXEL, PIXEL, 0.0, (SIDE / 2.0 - 0.5) * PIXEL, 0.0, -PIXEL);
            const double e[6] = {c.X, c.Y, c.Z, c.omega, c.phi, c.kappa};
            for (int k = 0; k < 6; k++) {
                f->InitExterior[k] = e[k];
                f->Status[k] = EXTERIOR_STATUS_INIT;
            }
            Image_data *im = imageAdd(w, file.c_str(), (int32_t)i + 1, f, (uint32_t)i);
            im->ImageIsOnline = TRUE;
            im->ImageActive = TRUE;
            im->PointIDList.count = 0;
        }
        m->ImageCount = w->ImageCount;
        if (initType != 0) measuredTies();
    }

    /* Ground points on a grid over the block, measured where they show. */
    void measuredTies()
    {
        int32_t id = 1000;
        for (double X = -150; X <= 550; X += 70)
            for (double Y = -500; Y <= 200; Y += 70) {
                double Z = sceneHeight(scene.terrain, X, Y);
                GroundPoint *gp = kpho_RefPointCreate(nullptr);
                gp->id = ++id;
                gp->PointUsed = TRUE;
                int32_t seen = 0;
                for (size_t i = 0; i < scene.cameras.size(); i++) {
                    double col, row;
                    if (!sceneProject(scene.cameras[i], X, Y, Z, &col, &row)) continue;
                    if (col < 20 || row < 20 || col > SIDE - 20 || row > SIDE - 20) continue;
                    ImagePoint *ip = kpho_ImgPointCreate(nullptr);
                    Image_data *im = imageAt(w, (int32_t)i);
                    ip->ImageIDNumber = im->id;
                    ip->ImageX = col - 0.5;
                    ip->ImageY = row - 0.5;
                    ip->PointUsed = 1;
                    kdlm_Add(gp->ImagePoints, &ip, nullptr);
                    kpho_AddToIdlist(&im->PointIDList, gp->id);
                    seen++;
                }
                kdlm_Add(w->GroundPoints, &gp, nullptr);
            }
    }

    ~Block()
    {
        ModelDestroy(m);
        tieBlockFree(w);
        folderRemove(dir);
    }
};

void expectGoodResult(Block &b)
{
    FrameModelInfo *m = b.m;
    ASSERT_GT(m->UniqueTiePts, 0);
    ASSERT_NE(m->AutoTieCoords, nullptr);
    EXPECT_EQ(b.w->AutoTieCoords, (void *)m->AutoTieCoords);
    EXPECT_EQ(b.w->UniqueTieIndex, m->UniqueTieIndex);
    EXPECT_EQ(b.w->AutoTiePts, m->AutoTiePts);
    EXPECT_EQ(m->UniqueTieIndex[0], 0);
    EXPECT_EQ(m->UniqueTieIndex[m->UniqueTiePts], m->AutoTiePts);
    std::vector<int32_t> perImage(b.scene.cameras.size(), 0);
    double worst = 0.0;
    for (int32_t u = 0; u < m->UniqueTiePts; u++) {
        int32_t first = m->UniqueTieIndex[u], end = m->UniqueTieIndex[u + 1];
        ASSERT_LT(first, end) << u;
        std::vector<AutoTieCoord> rays(m->AutoTieCoords + first, m->AutoTieCoords + end);
        std::set<int32_t> images;
        for (const AutoTieCoord &o : rays) {
            EXPECT_TRUE(images.insert(o.Image).second) << "one ray per image, point " << u;
            perImage[(size_t)o.Image]++;
        }
        if (rays.size() < 2) continue;
        double P[3];
        ASSERT_TRUE(intersect(b.scene, rays, P)) << u;
        for (const AutoTieCoord &o : rays) {
            double col, row;
            ASSERT_TRUE(sceneProject(b.scene.cameras[(size_t)o.Image], P[0], P[1], P[2], &col, &row));
            worst = std::max(worst, std::hypot(col - 0.5 - o.X, row - 0.5 - o.Y));
        }
    }
    EXPECT_LT(worst, 0.5);
    for (size_t i = 0; i < perImage.size(); i++) EXPECT_GE(perImage[i], 9) << "image " << i;
}

TEST(ComputeAutoTieBlock, fromExteriorOrientations)
{
    Block b(0);
    ktc_PrintedReportsClear();
    ComputeAutoTie(b.m);
    for (int32_t i = 0; i < ktc_PrintedReportCount(); i++)
        EXPECT_EQ(std::string(ktc_PrintedReportText(i)).find("ComputeAutoTie"), std::string::npos)
            << ktc_PrintedReportText(i);
    expectGoodResult(b);
}

/* The grid of measured ties leaves only one row of points, nearly along a
 * line, between images 0 and 2 at the ends of the strip: the orientation
 * chain must not tilt image 2 from them. */
TEST(ComputeAutoTieBlock, fromMeasuredTiePoints)
{
    Block b(1);
    ktc_PrintedReportsClear();
    ComputeAutoTie(b.m);
    for (int32_t i = 0; i < ktc_PrintedReportCount(); i++)
        EXPECT_EQ(std::string(ktc_PrintedReportText(i)).find("ComputeAutoTie"), std::string::npos)
            << ktc_PrintedReportText(i);
    expectGoodResult(b);
}

/* The lines of a printed chain, newest link first. */
std::vector<std::string> chainLines(const std::string &printed)
{
    std::vector<std::string> lines;
    std::istringstream in(printed);
    for (std::string line; std::getline(in, line);)
        if (!line.empty()) lines.push_back(line);
    return lines;
}

/* Cancel pressed at the first poll of the matching and the question
 * answered yes: the chain names the step above the matcher's cause, and
 * the previous run's result is gone from the model and the block. */
TEST(ComputeAutoTieBlock, anAbortAnsweredYesLeavesNoResult)
{
    Block b(0);
    /* the pyramids made beforehand, without a meter: the first poll of the
     * run is the matching's */
    for (int32_t i = 0; i < b.w->ImageCount; i++) {
        Kerr_ErrorReport *err = nullptr;
        kpho_ComputePyramidLayers3x3(imageAt(b.w, i)->ImageName.string, nullptr, &err);
        ASSERT_EQ(err, nullptr) << reportText(err);
    }
    /* the result of an earlier run */
    b.m->AutoTiePts = 3;
    b.m->AutoTieCoords = (AutoTieCoord *)kmsc_HeapMalloc(3 * sizeof(AutoTieCoord));
    b.m->UniqueTiePts = 1;
    b.m->UniqueTieIndex = (int32_t *)kmsc_HeapMalloc(2 * sizeof(int32_t));
    b.w->AutoTiePts = 3;
    b.w->AutoTieCoords = b.m->AutoTieCoords;
    b.w->UniqueTiePts = 1;
    b.w->UniqueTieIndex = b.m->UniqueTieIndex;

    ktc_DialogShownClear();
    ktc_DialogAnswerPush(KOML_ANSWER_YES);
    ktc_PrintedReportsClear();
    int64_t polls = ktc_MeterPollCount();
    ktc_MeterPressCancelAtPoll(1);
    int64_t live = ktc_HeapLiveBlocks();
    ComputeAutoTie(b.m);
    ktc_MeterPressCancelAtPoll(0);
    EXPECT_EQ(ktc_MeterPollCount(), polls + 1) << "the run stopped at the poll that was answered";

    ASSERT_GE(ktc_DialogShownCount(), 1);
    EXPECT_STREQ(ktc_DialogShownText(0), "Do you really want to abort ?");
    EXPECT_EQ(ktc_DialogUnexpectedCount(), 0);
    ASSERT_EQ(ktc_PrintedReportCount(), 1);
    EXPECT_EQ(ktc_PrintedReportMode(0), 0) << "shown in a message box";
    std::vector<std::string> lines = chainLines(ktc_PrintedReportText(0));
    ASSERT_EQ(lines.size(), 2u) << ktc_PrintedReportText(0);
    EXPECT_EQ(lines[0].rfind("ComputeAutoTie:", 0), 0u) << lines[0];
    EXPECT_NE(lines[0].find("[2] Error with computation of tie points!"), std::string::npos) << lines[0];
    EXPECT_NE(lines[1].find("[2] No points are generated from AutoTie !"), std::string::npos) << lines[1];

    EXPECT_EQ(b.m->AutoTiePts, 0);
    EXPECT_EQ(b.m->UniqueTiePts, 0);
    EXPECT_EQ(b.m->AutoTieCoords, nullptr);
    EXPECT_EQ(b.m->UniqueTieIndex, nullptr);
    EXPECT_EQ(b.w->AutoTiePts, 0);
    EXPECT_EQ(b.w->UniqueTiePts, 0);
    EXPECT_EQ(b.w->AutoTieCoords, nullptr);
    EXPECT_EQ(b.w->UniqueTieIndex, nullptr);
    EXPECT_EQ(ktc_MeterOpenCount(), 0);
    EXPECT_EQ(ktc_HeapLiveBlocks(), live - 2) << "the previous result's two arrays went, nothing of the run stayed";
}

/* A block built in code, as an outside caller builds one: the block and its
 * model from kpho_BlockInit, two overlapping rendered images of the first
 * strip added with their true orientations through kpho_BlockImageAdd, the
 * block's tie-point strategy handed to its Warpinfo. The tie-point run
 * through the dispatch sees both images and matches them. */
TEST(ComputeAutoTieBlock, aBlockBuiltInCodeGetsTiePointsOnItsTwoImages)
{
    Scene scene = sceneMake();
    std::string dir = ::testing::TempDir() + "autotie_built_" + std::to_string(getpid());
    mkdir(dir.c_str(), 0700);
    const SceneCamera &c0 = scene.cameras[0];
    ExternalSetupData setup = {0, 0, c0.Z - scene.terrain.meanHeight, TRUE};
    Kerr_ErrorReport *err = nullptr;
    BlockData *b = kpho_BlockInit((dir + "/built.blk").c_str(), "meters", "meters", "radians", nullptr, "Frame Camera",
                                  &setup, &err);
    ASSERT_NE(b, nullptr) << reportText(err);
    b->Warpinfo->TieParameters = b->TieParameters;
    b->TieParameters->InitType = 0;
    for (int32_t i = 0; i < 2; i++) {
        const SceneCamera &c = scene.cameras[(size_t)i];
        std::string file = dir + "/" + std::to_string(i) + ".img", why;
        std::vector<double> px = sceneRender(c, scene.terrain, 0.0, 0, 1.0);
        ASSERT_TRUE(sceneWriteImage(file, px, SIDE, SIDE, KPIX_U8, &why)) << why;
        ExternalFrameData f;
        memset(&f, 0, sizeof f);
        f.FocalLength = c.focal * PIXEL;
        f.ImageFileName = file.c_str();
        f.AffineIsPixelToFilm = 1;
        const double a[6] = {(0.5 - SIDE / 2.0) * PIXEL, PIXEL, 0.0, (SIDE / 2.0 - 0.5) * PIXEL, 0.0, -PIXEL};
        memcpy(f.Affine, a, sizeof a);
        const double e[6] = {c.X, c.Y, c.Z, c.omega, c.phi, c.kappa};
        memcpy(f.Exterior, e, sizeof e);
        kpho_BlockImageAdd(b, &f, 10 + i, 0, &err);
        ASSERT_EQ(err, nullptr) << reportText(err);
    }
    ASSERT_EQ(b->ImageCount, 2);
    FrameModelInfo *m = (FrameModelInfo *)b->Model->ModelInfo;
    EXPECT_EQ(m->ImageCount, 2) << "the model does not count the images added to its block";
    for (int32_t i = 0; i < 2; i++) EXPECT_TRUE(kbgm_ImageGet(b->Warpinfo, i)->ImageIsOnline) << "image " << i;

    ktc_PrintedReportsClear();
    kblk_ComputeAutoTie(b->Model, &err);
    EXPECT_EQ(err, nullptr) << reportText(err);
    kerr_DeleteErrorReportEx(&err);
    for (int32_t i = 0; i < ktc_PrintedReportCount(); i++) ADD_FAILURE() << ktc_PrintedReportText(i);
    EXPECT_GE(m->UniqueTiePts, 9) << "tie points between the two images";
    std::set<int32_t> images;
    for (int32_t k = 0; k < m->AutoTiePts; k++) images.insert(m->AutoTieCoords[k].Image);
    EXPECT_EQ(images, (std::set<int32_t>{0, 1}));
    EXPECT_EQ(b->Warpinfo->AutoTieCoords, (void *)m->AutoTieCoords);

    b->Warpinfo->TieParameters = nullptr; /* the block's own */
    kpho_BlockDataFree(b, nullptr);
    folderRemove(dir);
}

} // namespace
