/*
 * Stereo-pair matrices of the frame camera model against a pair whose
 * truth the test builds: two images added from outside with known
 * orientation, for every rotation type and direction type. Ground points
 * are projected into both images; the epipolar matrix must hold their
 * pixels coplanar with the base and the model-view matrices must leave
 * them without y-parallax. Also the closed forms of an unrotated pair, the
 * mean rotation across the half-turn seam, and the pairs that have no
 * answer (zero base, invalid image, no frame).
 */
#include "camera/model/geometry.h"
#include "support/camera_fixture.h"

#include "host/hostcore/kerr_testctl.h"
#include "host/sensorlib/kpho_geometry.h"

#include <cmath>

using namespace camfix;

namespace {

struct Quiet : ::testing::Environment {
    void SetUp() override { ktc_PrintedReportsQuiet(1); }
};
const ::testing::Environment *const quiet = ::testing::AddGlobalTestEnvironment(new Quiet);

const double kFocal = 152.4;
const double kAffine[6] = {-115.0, 0.012, 0.00001, 115.0, -0.000015, -0.012};

/* A block of images added from outside; stations and ground points are
 * given in a Z-up frame and turned into the block's frame for Y-Axis
 * blocks (ground (x, y, z) becomes (x, -z, y): height is then Y). */
struct Pair {
    Warpinfo *w = nullptr;
    FrameModelInfo *m = nullptr;
    int directionType;
    Pair(int rotationType, int directionType, const double (*stations)[6], int count, const double *affine = kAffine,
         const double *rightAffine = nullptr)
        : directionType(directionType)
    {
        w = blockCreate();
        w->RefUnits = kstr_Duplicate("meters");
        w->RefZunits = kstr_Duplicate("meters");
        m = ModelInfoCreate(0, w, nullptr);
        ExternalSetupData setup = {rotationType, directionType, 1500.0, 1};
        ExternalSetup(m, &setup);
        for (int k = 0; k < count; k++) {
            ExternalFrameData f;
            memset(&f, 0, sizeof f);
            f.FocalLength = kFocal + k * 0.5;
            f.XPrincipal = 0.011;
            f.YPrincipal = -0.017;
            f.ImageFileName = k == 0 ? "/nonexistent/l.img" : "/nonexistent/r.img";
            f.AffineIsPixelToFilm = 1;
            memcpy(f.Affine, k == 1 && rightAffine ? rightAffine : affine, sizeof f.Affine);
            memcpy(f.Exterior, stations[k], sizeof f.Exterior);
            toBlock(f.Exterior);
            ExternalFrameAdd(m, &f, k + 1);
        }
    }
    ~Pair()
    {
        ModelInfoFree(m);
        kmsc_HeapFree(w->RefUnits);
        kmsc_HeapFree(w->RefZunits);
        w->RefUnits = w->RefZunits = nullptr;
        blockFree(w);
    }
    void toBlock(double *p) const
    {
        if (directionType != 1) return;
        double y = p[1];
        p[1] = -p[2];
        p[2] = y;
    }
};

const double kStations[2][6] = {{1000.0, 2000.0, 1800.0, 0.010, -0.020, 0.30},
                                {1610.0, 2040.0, 1830.0, -0.015, 0.012, 0.28}};

/* Relative size of pL^T E pR against the sum of the sizes of its terms. */
double coplanarity(const double *e, const double pl[2], const double pr[2])
{
    const double a[3] = {pl[0], pl[1], 1.0}, b[3] = {pr[0], pr[1], 1.0};
    double sum = 0.0, size = 0.0;
    for (int i = 0; i < 3; i++)
        for (int j = 0; j < 3; j++) {
            sum += a[i] * e[3 * i + j] * b[j];
            size += fabs(a[i] * e[3 * i + j] * b[j]);
        }
    return fabs(sum) / size;
}

/* The model-view matrix (column-major 4 x 4) applied to a pixel. */
void apply(const double *m, const double p[2], double out[3])
{
    const double h[4] = {p[0], p[1], 1.0, 1.0};
    for (int i = 0; i < 3; i++) out[i] = m[i] * h[0] + m[4 + i] * h[1] + m[8 + i] * h[2] + m[12 + i] * h[3];
}

struct Types {
    int rotationType, directionType;
};

class PairTypes : public ::testing::TestWithParam<Types> {};

TEST_P(PairTypes, ConjugatePixelsAreCoplanarAndWithoutYParallax)
{
    const Types t = GetParam();
    Pair p(t.rotationType, t.directionType, kStations, 2);
    ASSERT_EQ(ModelAuxInfoUpdate(p.m), 1);
    double e[10], ml[16], mr[16];
    ASSERT_EQ(PairEpipolarMatrixGet(p.m, 0, 1, e), 1);
    ASSERT_EQ(PairOpenGLModelViewMatrixGet(p.m, 0, 1, ml, mr), 1);
    EXPECT_EQ(ml[3], 0.0);
    EXPECT_EQ(ml[15], 1.0);
    EXPECT_EQ(mr[12], 0.0);
    int checked = 0;
    for (double gx = 1150.0; gx <= 1450.0; gx += 150.0)
        for (double gy = 1850.0; gy <= 2150.0; gy += 150.0) {
            double g[3] = {gx, gy, 280.0 + 0.1 * (gx - 1150.0)}, gr[3];
            p.toBlock(g);
            memcpy(gr, g, sizeof g);
            double pl[2], pr[2];
            ASSERT_EQ(ObjectToFile(p.m, 0, 1, g, pl, 0), 1);
            ASSERT_EQ(ObjectToFile(p.m, 1, 1, gr, pr, 0), 1);
            EXPECT_LT(coplanarity(e, pl, pr), 1e-9) << gx << " " << gy;
            /* a pixel off the epipolar line is seen as one */
            double off[2] = {pr[0] + 3.0, pr[1] - 7.0};
            EXPECT_GT(coplanarity(e, pl, off), 1e-6);

            double vl[3], vr[3];
            apply(ml, pl, vl);
            apply(mr, pr, vr);
            EXPECT_NEAR(vl[1] / vl[2], vr[1] / vr[2], 1e-9 * (1.0 + fabs(vl[1] / vl[2])));
            /* the parallax is all along x */
            EXPECT_GT(fabs(vl[0] / vl[2] - vr[0] / vr[2]), 1e-3);
            checked++;
        }
    EXPECT_EQ(checked, 9);
}

INSTANTIATE_TEST_SUITE_P(AllTypes, PairTypes,
                         ::testing::Values(Types{0, 0}, Types{1, 0}, Types{2, 0}, Types{0, 1}, Types{1, 1},
                                           Types{2, 1}),
                         [](const ::testing::TestParamInfo<Types> &i) {
                             return "rotation" + std::to_string(i.param.rotationType) + "_direction" +
                                    std::to_string(i.param.directionType);
                         });

/* Two bases, one mainly along X and one mainly along Y (and one exactly on
 * the diagonal, which takes the X branch): the base direction maps onto the
 * x axis of the common frame, for every rotation type. */
TEST(ModelView, BaseDirectionBecomesTheXAxis)
{
    const double bases[][3] = {{600.0, 40.0, 30.0},  {-600.0, 40.0, -30.0}, {50.0, 700.0, 20.0},
                               {50.0, -700.0, 20.0}, {300.0, 300.0, 10.0},  {0.0, 0.0, 90.0}};
    for (int rotationType = 0; rotationType < 3; rotationType++)
        for (const auto &b : bases) {
            SCOPED_TRACE(::testing::Message()
                         << "rotation " << rotationType << " base " << b[0] << " " << b[1] << " " << b[2]);
            double st[2][6] = {{1000.0, 2000.0, 1800.0, 0.0, 0.0, 0.0}, {0, 0, 0, 0.0, 0.0, 0.0}};
            for (int j = 0; j < 3; j++) st[1][j] = st[0][j] + b[j];
            Pair p(rotationType, 0, st, 2);
            double ml[16], mr[16];
            ASSERT_EQ(PairOpenGLModelViewMatrixGet(p.m, 0, 1, ml, mr), 1);
            /* unrotated images: M K = Rb^T K, so Rb^T = M K K^-1 with
             * K^-1 of the cache's affine; check Rb^T B = |B| e_x through
             * the ray of a pixel: the left matrix's rows scaled back */
            const FrameAuxInfo &a = p.m->AuxInfo[0];
            double k[3][3] = {{a.PixelToFilm[1], a.PixelToFilm[2], a.PixelToFilm[0]},
                              {a.PixelToFilm[4], a.PixelToFilm[5], a.PixelToFilm[3]},
                              {0.0, 0.0, -kFocal}};
            ASSERT_EQ(kpho_Com_Reverse3(k), 0);
            double n[3][3];
            for (int i = 0; i < 3; i++)
                for (int j = 0; j < 3; j++) n[i][j] = ml[4 * j + i];
            double rbt[3][3];
            for (int i = 0; i < 3; i++)
                for (int j = 0; j < 3; j++) rbt[i][j] = n[i][0] * k[0][j] + n[i][1] * k[1][j] + n[i][2] * k[2][j];
            double v[3];
            for (int i = 0; i < 3; i++) v[i] = rbt[i][0] * b[0] + rbt[i][1] * b[1] + rbt[i][2] * b[2];
            /* rows 0 and 1 carry dxy, row 2 dz: the direction is what counts */
            EXPECT_GT(v[0], 0.0);
            EXPECT_NEAR(v[1] / v[0], 0.0, 1e-12);
            EXPECT_NEAR(v[2] / v[0], 0.0, 1e-12);
        }
}

TEST(ModelView, UnrotatedPairAlongXIsTheScaledCameraMatrix)
{
    const double st[2][6] = {{1000.0, 2000.0, 1800.0, 0, 0, 0}, {1600.0, 2000.0, 1800.0, 0, 0, 0}};
    const double flipped[2][6] = {{1600.0, 2000.0, 1800.0, 0, 0, 0}, {1000.0, 2000.0, 1800.0, 0, 0, 0}};
    for (int sense = 0; sense < 2; sense++) {
        SCOPED_TRACE(sense ? "base along -X" : "base along +X");
        Pair p(0, 0, sense ? flipped : st, 2);
        double ml[16], mr[16];
        ASSERT_EQ(PairOpenGLModelViewMatrixGet(p.m, 0, 1, ml, mr), 1);
        const double *a = p.m->AuxInfo[0].PixelToFilm;
        double s = sqrt(a[1] * a[1] + a[4] * a[4]) + sqrt(a[1] * a[1] + a[2] * a[2]);
        double dxy = 2.0 / s, dz = 2.0 / (kFocal + kFocal + 0.5);
        /* kappa of the base is pi for the base along -X: x and y turn over */
        double turn = sense ? -1.0 : 1.0;
        const double expect[16] = {turn * dxy * a[1],
                                   turn * dxy * a[4],
                                   0.0,
                                   0.0,
                                   turn * dxy * a[2],
                                   turn * dxy * a[5],
                                   0.0,
                                   0.0,
                                   turn * dxy * a[0],
                                   turn * dxy * a[3],
                                   -dz * kFocal,
                                   0.0,
                                   0.0,
                                   0.0,
                                   0.0,
                                   1.0};
        for (int i = 0; i < 16; i++) EXPECT_NEAR(ml[i], expect[i], 1e-14 * (1.0 + fabs(expect[i]))) << i;
        EXPECT_NEAR(mr[10], -dz * (kFocal + 0.5), 1e-15);
    }
}

TEST(Epipolar, MeanRotationAcrossTheHalfTurnSeam)
{
    const double square[6] = {-115.0, 0.012, 0.0, 115.0, 0.0, -0.012};
    const double sheared[6] = {-115.0, 0.012, 0.00004, 115.0, 0.0, -0.012};
    struct Case {
        double left[3], right[3];
        const double *rightAffine;
        double expect, tolerance;
    };
    /* Square pixels without shear: the angle between the two images' axes
     * is the difference of their kappas (its sign depends on the film's row
     * axis pointing down, so its size is compared). Near a half turn a
     * shear of one image only puts the column and row estimates on either
     * side of the seam (about +3.1389 and -3.1411): their mean is near pi,
     * not near 0. */
    const Case cases[] = {{{0, 0, 0.0}, {0, 0, 0.3}, square, 0.3, 1e-9},
                          {{0, 0, 0.0}, {0, 0, -0.3}, square, 0.3, 1e-9},
                          {{0, 0, 0.0}, {0, 0, M_PI - 0.01}, square, M_PI - 0.01, 1e-9},
                          {{0, 0, 0.0}, {0, 0, -(M_PI - 0.01)}, square, M_PI - 0.01, 1e-9},
                          {{0.03, -0.02, 0.0}, {-0.02, 0.03, M_PI}, square, M_PI, 0.05},
                          {{0, 0, 0.0}, {0, 0, M_PI - 0.0005}, sheared, M_PI - 0.0005 - 0.0012, 1e-4}};
    for (const Case &c : cases) {
        SCOPED_TRACE(c.right[2]);
        const double st[2][6] = {{1000.0, 2000.0, 1800.0, c.left[0], c.left[1], c.left[2]},
                                 {1600.0, 2000.0, 1800.0, c.right[0], c.right[1], c.right[2]}};
        Pair p(0, 0, st, 2, square, c.rightAffine);
        double e[10];
        ASSERT_EQ(PairEpipolarMatrixGet(p.m, 0, 1, e), 1);
        EXPECT_NEAR(fabs(e[9]), c.expect, c.tolerance);
    }
}

TEST(Epipolar, SingularRightCameraKeepsTheMatrixAndGivesNoRotation)
{
    Pair p(0, 0, kStations, 2);
    ASSERT_EQ(ModelAuxInfoUpdate(p.m), 1);
    double before[10];
    ASSERT_EQ(PairEpipolarMatrixGet(p.m, 0, 1, before), 1);
    /* a right camera matrix whose first two columns are parallel */
    double *a = p.m->AuxInfo[1].PixelToFilm;
    a[2] = 2.0 * a[1];
    a[5] = 2.0 * a[4];
    double e[10];
    ASSERT_EQ(PairEpipolarMatrixGet(p.m, 0, 1, e), 1);
    EXPECT_EQ(e[9], 0.0);
    for (int i = 0; i < 9; i++) EXPECT_TRUE(std::isfinite(e[i])) << i;
    /* the first column of E still pairs with the unchanged first column of K */
    EXPECT_NEAR(e[0], before[0], 1e-12 * fabs(before[0]));
}

/* Pairs without an answer: 0, and nothing written. */
TEST(PairMatrices, PairsWithoutAnAnswerWriteNothing)
{
    struct Case {
        const char *what;
        int left, right;
        bool sameStation;
        void (*spoil)(Pair &);
    };
    const Case cases[] = {
        {"zero base", 0, 1, true, [](Pair &) {}},
        {"left image invalid", 0, 1, false, [](Pair &p) { kbgm_ImageGet(p.w, 0)->ExteriorOrientationExist = 0; }},
        {"right image past the cache", 0, 2, false, [](Pair &) {}},
        {"negative image", -1, 1, false, [](Pair &) {}},
        {"right frame gone after the cache", 0, 1, false,
         [](Pair &p) {
             ASSERT_EQ(ModelAuxInfoUpdate(p.m), 1);
             Image_data *im = kbgm_ImageGet(p.w, 1);
             localCameraFrameInfoDelete((Camera_Frame *)im->FrameInfo);
             im->FrameInfo = nullptr;
         }},
        {"camera index out of range", 0, 1, false,
         [](Pair &p) { ((Camera_Frame *)kbgm_ModelGet(p.w, 1))->CameraIndex = 4; }},
    };
    for (const Case &c : cases) {
        SCOPED_TRACE(c.what);
        double st[2][6];
        memcpy(st, kStations, sizeof st);
        if (c.sameStation) memcpy(st[1], st[0], 3 * sizeof(double));
        Pair p(0, 0, st, 2);
        c.spoil(p);
        double ml[16], mr[16], e[10];
        for (double &v : ml) v = -7.0;
        for (double &v : mr) v = -7.0;
        for (double &v : e) v = -7.0;
        EXPECT_EQ(PairOpenGLModelViewMatrixGet(p.m, c.left, c.right, ml, mr), 0);
        EXPECT_EQ(PairEpipolarMatrixGet(p.m, c.left, c.right, e), 0);
        for (double v : ml) EXPECT_EQ(v, -7.0);
        for (double v : mr) EXPECT_EQ(v, -7.0);
        for (double v : e) EXPECT_EQ(v, -7.0);
    }
}

} // namespace
