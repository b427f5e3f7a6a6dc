/*
 * The result sections of the self-calibrating adjustment against two small
 * golden reports of the fixed fixture block (pixels with additional
 * parameters and weighted exterior orientation; microns with a common
 * interior orientation and exchanged Y/Z axes). Lines are compared one by
 * one: the text between numbers exactly (runs of spaces collapsed), the
 * numbers as numbers, to within one unit of their last printed decimal.
 * Also the values the report leaves in the tables.
 *
 * Set KT_WRITE_GOLDEN=1 to rewrite the golden files from the current code.
 */
#include "camera/triangulation/tri_selfbundle.h"
#include "camera/triangulation/tri_rotation.h"
#include "camera/triangulation/tests/bundle_fixture.h"
#include "camera/triangulation/tests/support/report_compare.h"
#include "host/hostcore/kfio.h"

#include <gtest/gtest.h>

#include <algorithm>
#include <cmath>
#include <cstdlib>
#include <fstream>
#include <sstream>
#include <string>
#include <vector>

namespace {

// Slurps the whole file through its stream buffer. A file that cannot be opened gives an empty
// string, not an error, so the failure shows up only in the checks made on the text.
std::string readFile(const std::string &path)
{
    std::ifstream in(path);
    std::stringstream ss;
    ss << in.rdbuf();
    return ss.str();
}

// Must return void, because GTEST_SKIP and ASSERT_EQ both leave the function with a plain return.
// They leave only this helper: the calling test runs on and still frees its block.
void compareWithGolden(const std::string &actual, const std::string &goldenName)
{
    const std::string path = std::string(KT_SOURCE_DIR) + "/camera/triangulation/tests/golden/" + goldenName;
    bool written = false;
    const std::string diff = compareReportWithGolden(actual, path, &written);
    // A run that has just rewritten the golden file would compare the report with itself, so it is
    // marked as skipped and not as passed.
    if (written) GTEST_SKIP() << "golden written: " << path;
    ASSERT_EQ(diff, "") << goldenName;
}

// Runs the adjustment on d with the report going to a scratch file, then returns that file's text.
// The block is changed in place, and the tests read their results from it afterwards. Each test
// passes its own file name so that reports do not overwrite one another. The checks are EXPECT and
// not ASSERT because the function returns a value.
std::string runToText(TriangulationData *d, const char *name)
{
    const char *dir = getenv("TARVEX_TMPDIR");
    std::string path = std::string(dir ? dir : "/tmp") + "/" + name;
    (void)!system(("mkdir -p '" + std::string(dir ? dir : "/tmp") + "'").c_str());
    Kerr_ErrorReport *err = nullptr;
    Kfio_Stream *f = kfio_Open(path.c_str(), "w", &err);
    EXPECT_TRUE(f);
    SelfBundle(d, f, &err);
    EXPECT_EQ(nullptr, err) << (err ? kerr_ErrorReportText(err) : "");
    kerr_DeleteErrorReportEx(&err);
    // The stream has to be closed before the file is read back, so that the text is complete.
    kfio_Close(f, nullptr);
    return readFile(path);
}

// Starts from the fixture with additional-parameter set 2, whose four terms the table test below
// evaluates by hand. The caller owns the block and releases it with TriangulationDataFree.
TriangulationData *pixelsBlock()
{
    FixtureOptions o;
    o.apModel = 2;
    o.reportUnits = 1;
    o.exteriorMode = 1;
    TriangulationData *d = makeFixtureBlock(o);
    for (int i = 0; i < d->Header->ImageCount; i++) {
        for (int a = 0; a < 3; a++) d->Images[i].Sigmas[a] = 0.0004f; /* (0.01 mm / 0.5 m)^2 */
        for (int a = 3; a < 6; a++) d->Images[i].Sigmas[a] = 0.0f;
        // Moves the first observed orientation value of each image by 0.3 away from what the
        // fixture gave, so that observation and adjusted value do not simply coincide.
        d->Images[i].Observed[0] += 0.3;
        d->Images[i].ParameterStatus[0] = d->Images[i].ParameterStatus[1] = d->Images[i].ParameterStatus[2] = 1;
    }
    return d;
}

TriangulationData *micronsBlock()
{
    FixtureOptions o;
    o.reportUnits = 2;
    o.interiorMode = 1;
    o.swapYZ = 1;
    return makeFixtureBlock(o);
}

TEST(BundleReport, pixelsReportMatchesGolden)
{
    TriangulationData *d = pixelsBlock();
    std::string text = runToText(d, "golden_pixels.txt");
    // Convergence is checked on its own, so a failed adjustment is recognisable as such and not
    // only as a text difference.
    EXPECT_EQ(0, d->Header->NotConverged);
    compareWithGolden(text, "bundle_report_pixels.txt");
    TriangulationDataFree(d);
}

TEST(BundleReport, micronsReportMatchesGolden)
{
    TriangulationData *d = micronsBlock();
    std::string text = runToText(d, "golden_microns.txt");
    EXPECT_EQ(0, d->Header->NotConverged);
    compareWithGolden(text, "bundle_report_microns.txt");
    TriangulationDataFree(d);
}

// Recomputes every image residual from the adjusted tables with the collinearity equations written
// out here, and compares it with what the adjustment left in SigmaX and SigmaY. After the run
// those two fields hold residuals in pixels.
TEST(BundleReport, tablesHoldPixelResidualsAndIntersectedControl)
{
    TriangulationData *d = pixelsBlock();
    runToText(d, "tables_pixels.txt");
    const TriangulationHeader *h = d->Header;
    ASSERT_EQ(0, h->NotConverged);
    /* residuals: computed minus observed, through the film-to-pixel affine */
    const TriAdditionalParameter *t = d->AdditionalParameterTable;
    const double r0 = h->RadialReference;
    for (int32_t j = 0; j < h->PointCount; j++) {
        const TriPoint *pt = &d->Points[j];
        /* the residuals of fixed control use its given coordinates */
        double P[3] = {pt->X, pt->Y, pt->Z};
        // Control entries share their index with the points and come first, ordered as full,
        // horizontal, then vertical control. Below HorizontalControlEnd the given X and Y apply.
        // The given Z applies below FullControlEnd and again from HorizontalControlEnd on, so
        // horizontal control keeps its adjusted height and vertical control its adjusted plan
        // position.
        if (j < h->VerticalControlEnd && d->ControlPoints[j].Class > 0) {
            const TriControlPoint *cp = &d->ControlPoints[j];
            if (j < h->HorizontalControlEnd) P[0] = cp->X, P[1] = cp->Y;
            if (j < h->FullControlEnd || j >= h->HorizontalControlEnd) P[2] = cp->Z;
        }
        // A point's observations end where those of the next point begin. For the last point this
        // reads entry PointCount, so the table needs one closing entry beyond the real points.
        for (int32_t o = pt->FirstObservation; o < d->Points[j + 1].FirstObservation; o++) {
            const TriObservation *ob = &d->Observations[o];
            const TriImage *img = &d->Images[ob->Target];
            double R[11];
            RotationMatrixFromAngles(img->Parameters + 3, R, h->AngleCode);
            double D[3] = {P[0] - img->Parameters[0], P[1] - img->Parameters[1], P[2] - img->Parameters[2]};
            // The columns of R are multiplied with D, which applies the transposed matrix and
            // turns the ground difference into the image system.
            double U = R[0] * D[0] + R[3] * D[1] + R[6] * D[2];
            double V = R[1] * D[0] + R[4] * D[1] + R[7] * D[2];
            double W = R[2] * D[0] + R[5] * D[1] + R[8] * D[2];
            // Parameters 6, 7 and 8 are the focal length and the principal point. The deformation
            // terms take the observed point reduced to that principal point.
            double x = ob->X - img->Parameters[7], y = ob->Y - img->Parameters[8];
            /* Jacobsen set: radial, affinity, shear, x^2 in y */
            double r2 = x * x + y * y;
            // RadialReference is a squared radius: the radial term is zero where r2 equals r0 and
            // changes sign there. Each stored Value is a scaled unknown and must be multiplied by
            // its Scale before use.
            double dx = t[0].Value * t[0].Scale * x * (r2 - r0) + t[1].Value * t[1].Scale * x + t[2].Value * t[2].Scale * y;
            double dy = t[0].Value * t[0].Scale * y * (r2 - r0) - t[1].Value * t[1].Scale * y + t[2].Value * t[2].Scale * x +
                        t[3].Value * t[3].Scale * x * x;
            double cx = img->Parameters[7] - img->Parameters[6] * U / W + dx;
            double cy = img->Parameters[8] - img->Parameters[6] * V / W + dy;
            double ex = cx - ob->X, ey = cy - ob->Y;
            const double *A = img->FilmAffine;
            // Only the four linear coefficients of the affine are needed, since a constant shift
            // cancels in a difference of two positions.
            EXPECT_NEAR(A[1] * ex + A[2] * ey, ob->SigmaX, 1e-4) << "point " << pt->PointId << " image " << img->Id;
            EXPECT_NEAR(A[4] * ex + A[5] * ey, ob->SigmaY, 1e-4) << "point " << pt->PointId << " image " << img->Id;
        }
    }
    /* fixed full control: points and the control weights hold the intersection */
    for (int32_t j = 0; j < h->FullControlEnd; j++) {
        // Compared exactly, because both tables must hold the very same intersected coordinates
        // and not two separately computed ones.
        EXPECT_EQ(d->Points[j].X, d->ControlPoints[j].Sigmas[0]);
        EXPECT_EQ(d->Points[j].Y, d->ControlPoints[j].Sigmas[1]);
        EXPECT_EQ(d->Points[j].Z, d->ControlPoints[j].Sigmas[2]);
        // The intersection has to differ from the given coordinates in X or Z; otherwise the
        // equalities above would also hold if the given values had merely been copied into both
        // tables.
        EXPECT_GT(fabs(d->Points[j].X - d->ControlPoints[j].X) + fabs(d->Points[j].Z - d->ControlPoints[j].Z), 0.0);
    }
    /* horizontal control keeps its given height slot, vertical its plan slots */
    EXPECT_EQ(0.0, d->ControlPoints[4].Sigmas[2]);
    EXPECT_EQ(0.0, d->ControlPoints[5].Sigmas[0]);
    EXPECT_EQ(4, h->ApCount);
    TriangulationDataFree(d);
}

// Adds up the printed residual rows image by image and checks each RMSE line against them. The
// mean is taken over n, not n - 1: rows of 0.003 and 0.004 give sqrt(0.000025 / 2), about 0.0035.
TEST(BundleReport, rmseLinesAgreeWithTheirRows)
{
    TriangulationData *d = pixelsBlock();
    std::vector<std::string> text = reportLines(runToText(d, "rmse_pixels.txt"));
    double sx = 0, sy = 0;
    int n = 0, checked = 0;
    bool inSection = false;
    for (const std::string &l : text) {
        if (l.find("The image residuals of the") != std::string::npos) inSection = true;
        if (!inSection) continue;
        // The sums restart with each image, so an RMSE line covers just the rows printed since the
        // last image heading.
        if (l.find("The image ID =") != std::string::npos) sx = sy = 0, n = 0;
        ReportTokens t = reportTokens(l);
        // A residual row is a line of three numbers and no other text; the second and third are
        // the x and y residuals.
        if (t.skeleton == " # # #" && t.values.size() == 3) {
            sx += t.values[1] * t.values[1];
            sy += t.values[2] * t.values[2];
            n++;
        }
        if (l.find("RMSE of") != std::string::npos) {
            ASSERT_EQ(3u, t.values.size()) << l;
            EXPECT_EQ(n, (int)t.values[0]) << l;
            // The rows are already rounded in print, so the recomputed value can match only within
            // a tolerance.
            EXPECT_NEAR(sqrt(sx / n), t.values[1], 1.5e-3) << l;
            EXPECT_NEAR(sqrt(sy / n), t.values[2], 1.5e-3) << l;
            checked++;
        }
    }
    // Without this count the test would also pass if a changed heading kept the loop from finding
    // any RMSE line.
    EXPECT_EQ(7, checked);
    TriangulationDataFree(d);
}

/* Lines of the section that starts at the line containing `heading`, up to
 * the next empty line after its rows. */
std::vector<std::string> sectionRows(const std::vector<std::string> &text, const char *heading, size_t heads)
{
    std::vector<std::string> rows;
    for (size_t i = 0; i < text.size(); i++) {
        if (text[i].find(heading) == std::string::npos) continue;
        for (size_t k = i + 1 + heads; k < text.size() && !text[k].empty(); k++) rows.push_back(text[k]);
        break;
    }
    return rows;
}

// With angle code 1 the sign change applies to the first angle and to its residual, while the
// accuracy is a magnitude and stays positive. The report rows are compared with the adjusted image
// table.
TEST(BundleReport, angleCodeOnePrintsFirstAngleNegatedAndItsAccuracyNot)
{
    FixtureOptions o;
    o.angleCode = 1;
    o.exteriorMode = 2;
    TriangulationData *d = makeFixtureBlock(o);
    for (int i = 0; i < d->Header->ImageCount; i++)
        for (int a = 0; a < 3; a++) d->Images[i].Sigmas[a] = 0.0004f;
    std::vector<std::string> text = reportLines(runToText(d, "anglecode1.txt"));
    ASSERT_EQ(0, d->Header->NotConverged);
    // The search is case sensitive and takes the first match. The capital "The" keeps this heading
    // from matching the accuracy section, where "the exterior orientation parameters" stands in
    // mid-sentence.
    std::vector<std::string> ext = sectionRows(text, "The exterior orientation parameters", 1);
    std::vector<std::string> res = sectionRows(text, "The residuals of exterior orientation parameters", 1);
    std::vector<std::string> acc = sectionRows(text, "The accuracy of the exterior orientation parameters", 1);
    // The loop below indexes all three lists by image, so a missing row has to stop the test here.
    ASSERT_EQ((size_t)d->Header->ImageCount, ext.size());
    ASSERT_EQ((size_t)d->Header->ImageCount, res.size());
    ASSERT_EQ((size_t)d->Header->ImageCount, acc.size());
    EXPECT_NE(std::string::npos, text[std::find_if(text.begin(), text.end(), [](const std::string &l) {
                                          return l.find("The exterior orientation parameters") != std::string::npos;
                                      }) - text.begin() + 1].find("PHI      OMEGA     KAPPA"));
    const double deg = 180.0 / M_PI;
    for (int i = 0; i < d->Header->ImageCount; i++) {
        const TriImage *img = &d->Images[i];
        ReportTokens e = reportTokens(ext[i]), r = reportTokens(res[i]), a = reportTokens(acc[i]);
        ASSERT_EQ(7u, e.values.size()) << ext[i];
        // In a row, value 0 comes before the three position values, and the angles follow at 4 to
        // 6. Angles are stored in radians and printed in degrees.
        EXPECT_NEAR(-img->Parameters[3] * deg, e.values[4], 6e-5) << ext[i];
        EXPECT_NEAR(img->Parameters[4] * deg, e.values[5], 6e-5) << ext[i];
        // Positions are stored relative to the control centroid, and the report adds it back: 120
        // with a centroid of 5000 prints as 5120.
        EXPECT_NEAR(img->Parameters[0] + d->Header->ControlCentroid[0], e.values[1], 6e-5) << ext[i];
        // The residual is adjusted minus observed, then negated like the angle: 0.001 rad prints
        // as about -0.0573 degrees.
        EXPECT_NEAR(-(img->Parameters[3] - img->Observed[3]) * deg, r.values[4], 6e-5) << res[i];
        for (int k = 1; k < 7; k++) EXPECT_GT(a.values[k], 0.0) << "accuracies are not negated: " << acc[i];
    }
    TriangulationDataFree(d);
}

// Turns the fixture's control into tie points and checks that the sections about control and check
// points disappear as a whole, headings included.
TEST(BundleReport, blockWithoutControlWritesNoControlSections)
{
    FixtureOptions o;
    o.exteriorMode = 1;
    TriangulationData *d = makeFixtureBlock(o);
    TriangulationHeader *h = d->Header;
    // With no control left, the observed projection centres have to hold the block in the ground
    // system, so they get the small value and the angles the large one.
    for (int i = 0; i < h->ImageCount; i++)
        for (int a = 0; a < 6; a++) d->Images[i].Sigmas[a] = a < 3 ? 0.0004f : 100.0f;
    /* every entry becomes a tie point */
    h->FullControlEnd = h->HorizontalControlEnd = h->VerticalControlEnd = h->ControlCount = h->ControlEntryCount = 0;
    h->RemovedObservations = h->PointUnknowns = 0;
    // The former control entries need the active state too; clearing the range ends alone would
    // not change it.
    for (int j = 0; j < h->PointCount; j++) d->Points[j].State = POINT_ACTIVE;
    std::string text = runToText(d, "nocontrol.txt");
    EXPECT_EQ(0, h->NotConverged);
    EXPECT_EQ(std::string::npos, text.find("The residuals of the control points"));
    EXPECT_EQ(std::string::npos, text.find("The image residuals of the control points"));
    EXPECT_EQ(std::string::npos, text.find("The residuals of the check points"));
    EXPECT_EQ(std::string::npos, text.find("The image residuals of the check points"));
    // These two sections must be present, which shows that the headings above are absent by choice
    // and not because the report is empty.
    EXPECT_NE(std::string::npos, text.find("The accuracy of object points"));
    EXPECT_NE(std::string::npos, text.find("The residuals of exterior orientation parameters"));
    TriangulationDataFree(d);
}

} // namespace
