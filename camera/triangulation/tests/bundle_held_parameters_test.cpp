/*
 * Exterior parameters held fixed (status 0) stay where they are, and the
 * other unknowns are the least-squares solution with them held: compared
 * with the dense reference adjustment of the test support, which solves
 * the same problem with the held parameters as constants. Without this the
 * held unknowns would be solved beside the others and their corrections
 * dropped, which leaves every other unknown off the constrained optimum.
 */
#include "camera/triangulation/tri_selfbundle.h"
#include "camera/triangulation/tests/bundle_fixture.h"
#include "camera/triangulation/tests/support/reference_bundle.h"
#include "host/hostcore/kfio.h"

#include <gtest/gtest.h>

#include <cmath>
#include <cstdio>
#include <cstring>
#include <string>

namespace {

struct HeldCase {
    const char *name;
    int16_t exteriorMode;
    int32_t band;
};

class HeldParameters : public ::testing::TestWithParam<HeldCase> {};

TEST_P(HeldParameters, othersAreTheConstrainedOptimum)
{
    const HeldCase c = GetParam();
    FixtureOptions o;
    o.exteriorMode = c.exteriorMode;
    o.bandWidth = c.band;
    o.errorMm = 0.001; /* small residuals: linearising at the observed point costs little */
    TriangulationData *d = makeFixtureBlock(o);
    TriangulationHeader *h = d->Header;
    /* image 0 held entirely, image 3 its Zs, at their true values (the
     * fixture moved the initial values away from them) */
    const double back[6] = {-1.5, 1.0, -2.0, -0.001, 0.0015, -0.002};
    for (int a = 0; a < 6; a++) d->Images[0].Parameters[a] += back[a];
    d->Images[3].Parameters[2] += back[2];
    for (int i : {0, 3}) {
        memcpy(d->Images[i].Observed, d->Images[i].Parameters, sizeof d->Images[i].Observed);
        RotationMatrixFromAngles(d->Images[i].Parameters + 3, d->Images[i].Rotation, h->AngleCode);
    }
    for (int a = 0; a < 6; a++) d->Images[0].ParameterStatus[a] = 0;
    d->Images[0].Availability = 0;
    d->Images[3].ParameterStatus[2] = 0;
    d->Images[3].Availability = 3;
    for (int i = 0; i < h->ImageCount; i++)
        for (int a = 0; a < 6; a++) {
            float w = 0.0f;
            if (d->Images[i].ParameterStatus[a] == 0) w = 10000.0f;
            else if (c.exteriorMode != 0 && a < 3) w = 0.0004f;
            d->Images[i].Sigmas[a] = w;
        }
    double held[7];
    for (int a = 0; a < 6; a++) held[a] = d->Images[0].Parameters[a];
    held[6] = d->Images[3].Parameters[2];

    ReferenceOptions ro;
    ReferenceResult ref = referenceBundle(d, ro);
    ASSERT_FALSE(ref.images.empty()) << (ref.why ? ref.why : "");

    const char *dir = getenv("TARVEX_TMPDIR");
    std::string path = std::string(dir ? dir : "/tmp") + "/held_" + c.name + ".txt";
    (void)!system(("mkdir -p '" + std::string(dir ? dir : "/tmp") + "'").c_str());
    Kerr_ErrorReport *err = nullptr;
    Kfio_Stream *f = kfio_Open(path.c_str(), "w", &err);
    ASSERT_TRUE(f);
    h->ConvergenceLimit = 1e-7f;
    SelfBundle(d, f, &err);
    kfio_Close(f, nullptr);
    ASSERT_EQ(nullptr, err) << kerr_ErrorReportText(err);
    EXPECT_EQ(0, h->NotConverged);

    for (int a = 0; a < 6; a++) EXPECT_EQ(held[a], d->Images[0].Parameters[a]) << "held parameter " << a << " moved";
    EXPECT_EQ(held[6], d->Images[3].Parameters[2]);
    for (int i = 0; i < h->ImageCount; i++)
        for (int a = 0; a < 6; a++) {
            double tol = a < 3 ? 5e-6 : 5e-9;
            EXPECT_NEAR(ref.images[i * 9 + a], d->Images[i].Parameters[a], tol)
                << c.name << ": image " << i << " parameter " << a;
        }
    for (int j = h->VerticalControlEnd; j < h->PointCount; j++) {
        if (d->Points[j].State != POINT_ACTIVE) continue;
        EXPECT_NEAR(ref.points[3 * j], d->Points[j].X, 5e-6) << c.name << ": point " << j;
        EXPECT_NEAR(ref.points[3 * j + 2], d->Points[j].Z, 5e-6) << c.name << ": point " << j;
    }
    /* standard error in pixels with the held parameters out of the unknowns */
    EXPECT_NEAR(ref.sigma0Mm / h->PixelSize, h->StandardError, 1e-4 * h->StandardError) << c.name;
    TriangulationDataFree(d);
}

INSTANTIATE_TEST_SUITE_P(Modes, HeldParameters,
                         ::testing::Values(HeldCase{"unknown_full", 0, 4}, HeldCase{"unknown_banded", 0, 3},
                                           HeldCase{"weighted_banded", 2, 3}),
                         [](const ::testing::TestParamInfo<HeldCase> &i) { return std::string(i.param.name); });

/* The accuracy sections against the reference's covariance: exterior
 * orientation (section "accuracy of the exterior orientation parameters",
 * metres and degrees) and object points (metres), from the inverse of the
 * reduced normal matrix and the point blocks. */
TEST(BundleAccuracy, printedAccuraciesEqualTheReferenceCovariance)
{
    FixtureOptions o;
    o.reportUnits = 0;
    o.errorMm = 0.001;
    TriangulationData *d = makeFixtureBlock(o);
    TriangulationHeader *h = d->Header;
    ReferenceOptions ro;
    ro.computeCovariance = true;
    ReferenceResult ref = referenceBundle(d, ro);
    ASSERT_FALSE(ref.imageSigma.empty());

    const char *dir = getenv("TARVEX_TMPDIR");
    std::string path = std::string(dir ? dir : "/tmp") + "/accuracy.txt";
    Kerr_ErrorReport *err = nullptr;
    Kfio_Stream *f = kfio_Open(path.c_str(), "w", &err);
    ASSERT_TRUE(f);
    h->ConvergenceLimit = 1e-7f;
    SelfBundle(d, f, &err);
    kfio_Close(f, nullptr);
    ASSERT_EQ(nullptr, err);
    FILE *in = fopen(path.c_str(), "r");
    ASSERT_TRUE(in);
    char line[512];
    int section = 0, rowsExt = 0, rowsPts = 0;
    const double deg = 180.0 / M_PI;
    /* the reference scales by the a-priori sigma, the report by the
     * standard error of unit weight it found */
    const double scale = ref.sigma0Mm / (double)h->Sigma0;
    while (fgets(line, sizeof line, in)) {
        if (strstr(line, "The accuracy of the exterior orientation parameters")) section = 1;
        else if (strstr(line, "The accuracy of object points")) section = 2;
        else if (strstr(line, "The interior orientation parameters")) section = 0;
        else if (strstr(line, "amX")) section = 0;
        int id;
        double v[6];
        if (section == 1 && sscanf(line, "%d %lf %lf %lf %lf %lf %lf", &id, &v[0], &v[1], &v[2], &v[3], &v[4], &v[5]) == 7) {
            int i = id - 101;
            for (int a = 0; a < 6; a++) {
                double expect = scale * ref.imageSigma[9 * i + a] * (a < 3 ? 1.0 : deg);
                EXPECT_NEAR(expect, v[a], 6e-5 + 2e-3 * expect) << "image " << id << " parameter " << a;
            }
            rowsExt++;
        }
        int rays;
        if (section == 2 && sscanf(line, "%d %lf %lf %lf %lf %d", &id, &v[0], &v[1], &v[2], &v[3], &rays) == 6) {
            int j = -1;
            for (int k = 0; k < h->PointCount; k++)
                if (d->Points[k].PointId == id) j = k;
            ASSERT_GE(j, 0);
            for (int a = 0; a < 3; a++) {
                double expect = scale * ref.pointSigma[3 * j + a];
                EXPECT_NEAR(expect, v[a], 6e-5 + 2e-3 * expect) << "point " << id << " coordinate " << a;
            }
            rowsPts++;
        }
    }
    fclose(in);
    EXPECT_EQ(h->ImageCount, rowsExt);
    EXPECT_GT(rowsPts, 10);
    TriangulationDataFree(d);
}

/* Per-image interior orientation: the printed accuracies of f, xo, yo
 * against the reference covariance. */
TEST(BundleAccuracy, printedInteriorAccuraciesEqualTheReferenceCovariance)
{
    FixtureOptions o;
    o.reportUnits = 0;
    o.errorMm = 0.001;
    o.interiorMode = -2; /* per image, weighted */
    TriangulationData *d = makeFixtureBlock(o);
    TriangulationHeader *h = d->Header;
    for (int i = 0; i < h->ImageCount; i++)
        for (int a = 6; a < 9; a++) d->Images[i].Sigmas[a] = 1.0f; /* (0.01 mm / 0.01 mm)^2 */
    ReferenceOptions ro;
    ro.computeCovariance = true;
    ReferenceResult ref = referenceBundle(d, ro);
    ASSERT_FALSE(ref.imageSigma.empty());
    const char *dir = getenv("TARVEX_TMPDIR");
    std::string path = std::string(dir ? dir : "/tmp") + "/accuracy_interior.txt";
    Kerr_ErrorReport *err = nullptr;
    Kfio_Stream *f = kfio_Open(path.c_str(), "w", &err);
    ASSERT_TRUE(f);
    h->ConvergenceLimit = 1e-7f;
    SelfBundle(d, f, &err);
    kfio_Close(f, nullptr);
    ASSERT_EQ(nullptr, err);
    EXPECT_EQ(0, h->NotConverged);
    EXPECT_NEAR(ref.sigma0Mm, h->StandardError, 1e-4 * ref.sigma0Mm);
    const double scale = ref.sigma0Mm / (double)h->Sigma0;
    FILE *in = fopen(path.c_str(), "r");
    ASSERT_TRUE(in);
    char line[512];
    bool inSection = false;
    int rows = 0;
    while (fgets(line, sizeof line, in)) {
        if (strstr(line, "The accuracy of the interior")) inSection = true;
        else if (strstr(line, "The residuals of the control points")) inSection = false;
        int id;
        double v[3];
        if (inSection && sscanf(line, "%d %lf %lf %lf", &id, &v[0], &v[1], &v[2]) == 4) {
            int i = id - 101;
            for (int a = 0; a < 3; a++) {
                double expect = scale * ref.imageSigma[9 * i + 6 + a];
                EXPECT_NEAR(expect, v[a], 6e-5 + 2e-3 * expect) << "image " << id << " interior " << a;
            }
            rows++;
        }
    }
    fclose(in);
    EXPECT_EQ(h->ImageCount, rows);
    TriangulationDataFree(d);
}

} // namespace
