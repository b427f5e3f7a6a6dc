/*
 * The self-calibrating adjustment's iteration limit and report sections,
 * checked against values the test derives itself from the run's tables
 * (adjusted points and orientations, stored pixel residuals, given control)
 * and from a second run of the same block in other units or axes, never
 * against a text the code wrote before: the end after IterationLimit + 1
 * iterations with and without the warning, the report ended by a singular
 * pixel affine, the exchanged Y/Z axes of coordinates, residuals and
 * accuracies, the micron formats, and the check point sections.
 */
#include "camera/triangulation/tri_selfbundle.h"
#include "camera/triangulation/tests/support/report_compare.h"
#include "camera/triangulation/tests/bundle_fixture.h"
#include "host/hostcore/kfio.h"

#include <gtest/gtest.h>

#include <cmath>
#include <cstdlib>
#include <fstream>
#include <regex>
#include <sstream>
#include <string>
#include <vector>

namespace {

struct Outcome {
    std::string text;
    std::string error;    /* text of the raised report, empty when none */
    std::string function; /* its function name */
    int32_t severity = 0;
};

Outcome adjust(TriangulationData *d, const std::string &name)
{
    const char *dir = getenv("TARVEX_TMPDIR");
    const std::string path = std::string(dir ? dir : "/tmp") + "/sections_" + name + ".txt";
    Outcome run;
    Kerr_ErrorReport *err = nullptr;
    Kfio_Stream *f = kfio_Open(path.c_str(), "w", &err);
    EXPECT_TRUE(f) << path;
    SelfBundle(d, f, &err);
    if (err) {
        run.error = kerr_ErrorReportText(err) ? kerr_ErrorReportText(err) : "";
        run.function = kerr_ErrorReportFunction(err) ? kerr_ErrorReportFunction(err) : "";
        run.severity = kerr_ErrorReportSeverity(err);
    }
    kerr_DeleteErrorReportEx(&err);
    kfio_Close(f, nullptr);
    std::ifstream in(path);
    std::stringstream ss;
    ss << in.rdbuf();
    run.text = ss.str();
    return run;
}

int countOf(const std::string &text, const std::string &what)
{
    int n = 0;
    for (size_t p = text.find(what); p != std::string::npos; p = text.find(what, p + 1)) n++;
    return n;
}

/* Numbers of a line, with the number of decimals each was printed with. */
std::vector<double> numbers(const std::string &line, std::vector<int> *decimals = nullptr)
{
    static const std::regex number(R"([-+]?\d+(\.\d+)?)");
    std::vector<double> out;
    for (auto it = std::sregex_iterator(line.begin(), line.end(), number); it != std::sregex_iterator(); ++it) {
        const std::string s = it->str();
        out.push_back(strtod(s.c_str(), nullptr));
        if (decimals) {
            size_t dot = s.find('.');
            decimals->push_back(dot == std::string::npos ? 0 : (int)(s.size() - dot - 1));
        }
    }
    return out;
}

/* The lines after the first line containing `heading`, up to (not
 * including) the first empty line or `stop` lines, whichever comes first. */
std::vector<std::string> sectionRows(const std::string &text, const std::string &heading, int skip, int stop = 1 << 30)
{
    std::vector<std::string> all = reportLines(text), out;
    size_t i = 0;
    while (i < all.size() && all[i].find(heading) == std::string::npos) i++;
    if (i == all.size()) return out;
    for (i += 1 + skip; i < all.size() && (int)out.size() < stop; i++) {
        if (all[i].find_first_not_of(' ') == std::string::npos) break;
        out.push_back(all[i]);
    }
    return out;
}

double pointCoordOf(const TriPoint &p, int a) { return a == 0 ? p.X : a == 1 ? p.Y : p.Z; }
double controlCoordOf(const TriControlPoint &c, int a) { return a == 0 ? c.X : a == 1 ? c.Y : c.Z; }

/* Half a unit of the last printed decimal and a little for the float
 * tables. */
double halfUnit(int decimals) { return 0.5 * std::pow(10.0, -decimals) + 1e-9; }

/* ---- iteration limit ---- */

struct LimitCase {
    const char *name;
    int16_t maxIterations;
    float relativeChangeLimit;
    bool warned;
};

class IterationLimit : public ::testing::TestWithParam<LimitCase> {};

/* With a convergence value no correction can reach, the loop runs
 * IterationLimit + 1 iterations; then a relative change of sigma below the
 * limit ends silently as converged, any other with the warning and
 * NotConverged 1. Either way the report with accuracies follows. */
TEST_P(IterationLimit, endsAfterLimitPlusOneIterations)
{
    const LimitCase c = GetParam();
    TriangulationData *d = makeFixtureBlock();
    d->Header->MaxIterations = c.maxIterations;
    d->Header->ConvergenceLimit = -1.0f;
    d->Header->RelativeChangeLimit = c.relativeChangeLimit;
    Outcome run = adjust(d, c.name);
    EXPECT_EQ("", run.error);

    const int runs = countOf(run.text, "the no. of iteration =");
    EXPECT_EQ(c.maxIterations + 1, runs) << c.name << ": iterations run";
    const size_t last = run.text.rfind("the no. of iteration =");
    ASSERT_NE(std::string::npos, last);
    EXPECT_EQ(c.maxIterations + 1, atoi(run.text.c_str() + last + strlen("the no. of iteration =")));

    const std::string warning = "\n\n      Warning:  The iteration is not converged!";
    EXPECT_EQ(c.warned ? 1 : 0, countOf(run.text, warning)) << c.name;
    EXPECT_EQ(c.warned ? 1 : 0, d->Header->NotConverged) << c.name;
    if (c.warned) {
        /* right after the last iteration's correction line, before the results */
        const size_t w = run.text.find(warning);
        EXPECT_GT(w, run.text.rfind("the maximal correction of the object points ="));
        EXPECT_LT(w, run.text.find("The exterior orientation parameters"));
    }
    EXPECT_NE(std::string::npos, run.text.find("The accuracy of the exterior orientation parameters")) << c.name;
    EXPECT_NE(std::string::npos, run.text.find("The accuracy of object points")) << c.name;
    TriangulationDataFree(d);
}

INSTANTIATE_TEST_SUITE_P(Limits, IterationLimit,
                         ::testing::Values(LimitCase{"one_warned", 1, 0.0f, true},
                                           LimitCase{"three_warned", 3, 0.0f, true},
                                           LimitCase{"three_silent", 3, 1e30f, false},
                                           LimitCase{"zero_first_change_is_twice_the_limit", 0, 1e30f, true}),
                         [](const ::testing::TestParamInfo<LimitCase> &i) { return std::string(i.param.name); });

/* ---- affine inversion failure ---- */

/* A pixel affine without inverse on the last image ends the report in the
 * image residuals of the control points, right after that image's headings,
 * with the error; the check point sections are not written and the fixed
 * control keeps its given coordinates, the intersected ones staying in the
 * control entries' Sigmas. */
TEST(BundleReportAffine, singularAffineEndsReportAfterItsImageHeadings)
{
    TriangulationData *d = makeFixtureBlock();
    const int32_t last = d->Header->ImageCount - 1;
    const double singular[6] = {11500.0, 100.0, 0.5, 11500.0, 200.0, 1.0}; /* a1 b2 - a2 b1 = 0 */
    memcpy(d->Images[last].FilmAffine, singular, sizeof singular);
    Outcome run = adjust(d, "affine");
    EXPECT_EQ("Divided by zero with affine transformation", run.error);
    EXPECT_EQ("SelfBundle", run.function);
    EXPECT_EQ(2, run.severity);
    EXPECT_EQ(0, d->Header->NotConverged) << "the adjustment itself converged";

    const std::string head = "\n\n\n    The image residuals of the control points\n";
    const size_t h = run.text.find(head);
    ASSERT_NE(std::string::npos, h);
    /* every image before the last is complete */
    for (int32_t i = 0; i < last; i++) {
        const std::string id = "\n                The image ID = " + std::to_string(d->Images[i].Id);
        const size_t p = run.text.find(id, h);
        ASSERT_NE(std::string::npos, p) << "image " << d->Images[i].Id;
        const size_t next = run.text.find("The image ID", p + id.size());
        const std::string block = run.text.substr(p, next == std::string::npos ? std::string::npos : next - p);
        EXPECT_TRUE(block.find("RMSE of") != std::string::npos ||
                    block.find("There are no GCPs on this image.") != std::string::npos)
            << block;
    }
    const std::string tail = "\n                The image ID = " + std::to_string(d->Images[last].Id) +
                             "\n         Point ID       Vx          Vy";
    ASSERT_GE(run.text.size(), tail.size());
    EXPECT_EQ(tail, run.text.substr(run.text.size() - tail.size())) << "the report must end after the headings";
    EXPECT_EQ(std::string::npos, run.text.find("The image residuals of the check points"));

    /* no exchange undone */
    int differing = 0;
    for (int32_t j = 0; j < d->Header->VerticalControlEnd; j++) {
        const TriControlPoint &cp = d->ControlPoints[j];
        if (cp.Class <= 0) continue;
        int a0 = 0, a1 = 3;
        if (j >= d->Header->HorizontalControlEnd) a0 = 2;
        else if (j >= d->Header->FullControlEnd) a1 = 2;
        for (int a = a0; a < a1; a++) {
            EXPECT_EQ(controlCoordOf(cp, a), pointCoordOf(d->Points[j], a)) << "control " << j << " coordinate " << a;
            EXPECT_NEAR(controlCoordOf(cp, a), cp.Sigmas[a], 0.5) << "intersected value of control " << j;
            if (cp.Sigmas[a] != controlCoordOf(cp, a)) differing++;
        }
    }
    EXPECT_GT(differing, 0) << "the intersected coordinates must be left in Sigmas";
    TriangulationDataFree(d);
}

/* ---- exchanged axes ---- */

/* Same block with and without SwapYZ: the adjustment is the same, the
 * swapped report prints coordinates and residuals as (X, -Z, Y) and
 * accuracies as (X, Z, Y). Values from the tables and from the plain run. */
TEST(BundleReportAxes, swapYZPrintsCoordinatesResidualsAndAccuraciesExchanged)
{
    FixtureOptions o;
    o.reportUnits = 0;
    TriangulationData *plain = makeFixtureBlock(o);
    o.swapYZ = 1;
    TriangulationData *swapped = makeFixtureBlock(o);
    Outcome rp = adjust(plain, "plain_axes"), rs = adjust(swapped, "swapped_axes");
    ASSERT_EQ("", rp.error);
    ASSERT_EQ("", rs.error);
    const TriangulationHeader *h = swapped->Header;
    const double *c = h->ControlCentroid;
    for (int32_t j = 0; j < h->PointCount; j++) {
        ASSERT_EQ(plain->Points[j].X, swapped->Points[j].X);
        ASSERT_EQ(plain->Points[j].Z, swapped->Points[j].Z);
    }

    /* exterior orientation rows: Id, X, -Z, Y of the projection centre */
    std::vector<std::string> rows = sectionRows(rs.text, "The exterior orientation parameters", 1, h->ImageCount);
    ASSERT_EQ((size_t)h->ImageCount, rows.size());
    for (int32_t i = 0; i < h->ImageCount; i++) {
        const TriImage &img = swapped->Images[i];
        std::vector<double> v = numbers(rows[i]);
        ASSERT_EQ(7u, v.size()) << rows[i];
        EXPECT_EQ(img.Id, v[0]);
        EXPECT_NEAR(img.Parameters[0] + c[0], v[1], halfUnit(4)) << rows[i];
        EXPECT_NEAR(-(img.Parameters[2] + c[2]), v[2], halfUnit(4)) << rows[i];
        EXPECT_NEAR(img.Parameters[1] + c[1], v[3], halfUnit(4)) << rows[i];
    }

    /* object points: Id, X, -Z, Y, rays */
    rows = sectionRows(rs.text, "The coordinates of object points", 1, h->PointCount);
    ASSERT_EQ((size_t)h->PointCount, rows.size());
    for (int32_t j = 0; j < h->PointCount; j++) {
        const TriPoint &p = swapped->Points[j];
        std::vector<double> v = numbers(rows[j]);
        ASSERT_EQ(5u, v.size()) << rows[j];
        EXPECT_EQ(p.PointId, v[0]);
        /* fixed control prints its given coordinates (exchanged in for the listing) */
        double X = p.X, Y = p.Y, Z = p.Z;
        if (j < h->VerticalControlEnd && swapped->ControlPoints[j].Class > 0) {
            const TriControlPoint &cp = swapped->ControlPoints[j];
            if (j < h->HorizontalControlEnd) {
                X = cp.X;
                Y = cp.Y;
            }
            if (j < h->FullControlEnd || j >= h->HorizontalControlEnd) Z = cp.Z;
        }
        EXPECT_NEAR(X + c[0], v[1], halfUnit(4)) << rows[j];
        EXPECT_NEAR(-(Z + c[2]), v[2], halfUnit(4)) << rows[j];
        EXPECT_NEAR(Y + c[1], v[3], halfUnit(4)) << rows[j];
    }

    /* control residuals: full (rX, -rZ, rY); horizontal rX, rY with rY in
     * the third column; vertical -rZ in the second column */
    rows = sectionRows(rs.text, "The residuals of the control points", 1);
    ASSERT_EQ((size_t)h->VerticalControlEnd, rows.size());
    double sum[3] = {0, 0, 0}, sq[3] = {0, 0, 0};
    int cnt[3] = {0, 0, 0};
    for (int32_t j = 0; j < h->VerticalControlEnd; j++) {
        double r[3];
        for (int a = 0; a < 3; a++) r[a] = pointCoordOf(swapped->Points[j], a) - controlCoordOf(swapped->ControlPoints[j], a);
        std::vector<double> v = numbers(rows[j]);
        EXPECT_EQ(swapped->Points[j].PointId, v[0]);
        if (j < h->FullControlEnd) {
            ASSERT_EQ(4u, v.size()) << rows[j];
            EXPECT_NEAR(r[0], v[1], halfUnit(4));
            EXPECT_NEAR(-r[2], v[2], halfUnit(4));
            EXPECT_NEAR(r[1], v[3], halfUnit(4));
        } else if (j < h->HorizontalControlEnd) {
            ASSERT_EQ(3u, v.size()) << rows[j];
            EXPECT_EQ(44u, rows[j].size()) << "rY ends in the third column: " << rows[j];
            EXPECT_NEAR(r[0], v[1], halfUnit(4));
            EXPECT_NEAR(r[1], v[2], halfUnit(4));
        } else {
            ASSERT_EQ(2u, v.size()) << rows[j];
            EXPECT_EQ(32u, rows[j].size()) << "-rZ ends in the second column: " << rows[j];
            EXPECT_NEAR(-r[2], v[1], halfUnit(4));
        }
        const bool xy = j < h->HorizontalControlEnd, z = j < h->FullControlEnd || j >= h->HorizontalControlEnd;
        for (int a = 0; a < 3; a++)
            if ((a < 2 && xy) || (a == 2 && z)) {
                sum[a] += r[a];
                sq[a] += r[a] * r[a];
                cnt[a]++;
            }
    }
    std::vector<std::string> means = sectionRows(rs.text, "aX          aY          aZ", 0, 3);
    ASSERT_EQ(3u, means.size());
    std::vector<double> mean = numbers(means[0]), rms = numbers(means[2]);
    ASSERT_EQ(3u, mean.size());
    ASSERT_EQ(3u, rms.size());
    EXPECT_NEAR(sum[0] / cnt[0], mean[0], halfUnit(4));
    EXPECT_NEAR(-sum[2] / cnt[2], mean[1], halfUnit(4)) << "mean of Z, negated, in the Y column";
    EXPECT_NEAR(sum[1] / cnt[1], mean[2], halfUnit(4));
    EXPECT_NEAR(sqrt(sq[0] / cnt[0]), rms[0], halfUnit(4));
    EXPECT_NEAR(sqrt(sq[2] / cnt[2]), rms[1], halfUnit(4)) << "rms of Z in the Y column";
    EXPECT_NEAR(sqrt(sq[1] / cnt[1]), rms[2], halfUnit(4));

    /* accuracies: the plain run's (mX, mY, mZ) printed as (mX, mZ, mY) */
    const std::string heads[2] = {"The accuracy of the exterior orientation parameters", "The accuracy of object points"};
    for (const std::string &head : heads) {
        std::vector<std::string> a = sectionRows(rp.text, head, 1), b = sectionRows(rs.text, head, 1);
        ASSERT_EQ(a.size(), b.size()) << head;
        ASSERT_FALSE(a.empty()) << head;
        for (size_t k = 0; k < a.size(); k++) {
            std::vector<double> va = numbers(a[k]), vb = numbers(b[k]);
            ASSERT_EQ(va.size(), vb.size());
            ASSERT_GE(va.size(), 4u);
            EXPECT_EQ(va[0], vb[0]);
            EXPECT_EQ(va[1], vb[1]) << head << ": " << b[k];
            EXPECT_EQ(va[3], vb[2]) << head << ": mZ in the Y column: " << b[k];
            EXPECT_EQ(va[2], vb[3]) << head << ": mY in the Z column: " << b[k];
            for (size_t q = 4; q < va.size(); q++) EXPECT_EQ(va[q], vb[q]) << head << ": " << b[k];
        }
    }
    TriangulationDataFree(plain);
    TriangulationDataFree(swapped);
}

/* ---- micron formats ---- */

/* Microns print image residuals with two decimals, a thousand times the
 * millimetres of the same run in millimetres; the standard error likewise;
 * the control image residuals come from the stored pixel residuals through
 * the inverted affine, and their RMSE line from the printed rows. */
TEST(BundleReportUnits, micronsAreThousandTimesMillimetresWithTwoDecimals)
{
    FixtureOptions o;
    o.reportUnits = 0;
    TriangulationData *mm = makeFixtureBlock(o);
    o.reportUnits = 2;
    TriangulationData *um = makeFixtureBlock(o);
    Outcome rm = adjust(mm, "units_mm"), ru = adjust(um, "units_um");
    ASSERT_EQ("", rm.error);
    ASSERT_EQ("", ru.error);
    EXPECT_NEAR(1000.0 * mm->Header->StandardError, um->Header->StandardError, 1e-3);
    const size_t se = ru.text.rfind("the standard error =");
    ASSERT_NE(std::string::npos, se);
    EXPECT_NEAR(um->Header->StandardError, strtod(ru.text.c_str() + se + strlen("the standard error ="), nullptr),
                halfUnit(4));

    /* image residual rows */
    std::vector<std::string> lm = reportLines(rm.text), lu = reportLines(ru.text);
    static const std::regex row(R"(^ {0,7}\d+ {0,7}\d+ +-?\d+\.\d+ +-?\d+\.\d+$)");
    std::vector<std::string> am, au;
    for (auto &l : lm)
        if (std::regex_match(l, row) && l.size() == 40) am.push_back(l);
    for (auto &l : lu)
        if (std::regex_match(l, row) && l.size() == 40) au.push_back(l);
    ASSERT_EQ((size_t)mm->Header->ObservationCount, am.size());
    ASSERT_EQ(am.size(), au.size());
    for (size_t k = 0; k < am.size(); k++) {
        std::vector<int> dm, du;
        std::vector<double> vm = numbers(am[k], &dm), vu = numbers(au[k], &du);
        ASSERT_EQ(4u, vu.size());
        EXPECT_EQ(2, du[2]) << au[k];
        EXPECT_EQ(2, du[3]) << au[k];
        EXPECT_EQ(4, dm[2]) << am[k];
        EXPECT_NEAR(1000.0 * vm[2], vu[2], 1000.0 * halfUnit(4) + halfUnit(2)) << am[k] << " / " << au[k];
        EXPECT_NEAR(1000.0 * vm[3], vu[3], 1000.0 * halfUnit(4) + halfUnit(2)) << am[k] << " / " << au[k];
    }

    /* control image residuals of the first image: stored pixels through the
     * inverted affine, in microns */
    const TriangulationHeader *h = um->Header;
    const TriImage &img = um->Images[0];
    const double *A = img.FilmAffine;
    const double det = A[1] * A[5] - A[2] * A[4];
    const double i1 = A[5] / det, i2 = -A[2] / det, j1 = -A[4] / det, j2 = A[1] / det;
    std::vector<std::string> rows = sectionRows(ru.text, "The image ID = " + std::to_string(img.Id), 1);
    ASSERT_FALSE(rows.empty());
    double sx = 0, sy = 0;
    int listed = 0;
    for (int32_t j = 0; j < h->VerticalControlEnd; j++) {
        const TriObservation *ob = nullptr;
        for (int32_t q = um->Points[j].FirstObservation; q < um->Points[j + 1].FirstObservation; q++)
            if (um->Observations[q].Target == 0) ob = &um->Observations[q];
        if (!ob) continue;
        ASSERT_LT(listed, (int)rows.size());
        std::vector<int> dec;
        std::vector<double> v = numbers(rows[listed], &dec);
        ASSERT_EQ(3u, v.size()) << rows[listed];
        EXPECT_EQ(um->Points[j].PointId, v[0]);
        EXPECT_EQ(2, dec[1]);
        const double ux = 1000.0 * (i1 * ob->SigmaX + i2 * ob->SigmaY), uy = 1000.0 * (j1 * ob->SigmaX + j2 * ob->SigmaY);
        EXPECT_NEAR(ux, v[1], halfUnit(2)) << rows[listed];
        EXPECT_NEAR(uy, v[2], halfUnit(2)) << rows[listed];
        sx += ux * ux;
        sy += uy * uy;
        listed++;
    }
    ASSERT_GT(listed, 0);
    const std::string rmse = rows[listed];
    char expect[128];
    snprintf(expect, sizeof expect, "      RMSE of %d points: mx=", listed);
    ASSERT_EQ(0u, rmse.find(expect)) << rmse;
    std::vector<int> dec;
    std::vector<double> v = numbers(rmse, &dec);
    ASSERT_EQ(3u, v.size());
    EXPECT_EQ(2, dec[1]);
    EXPECT_EQ(2, dec[2]);
    EXPECT_NEAR(sqrt(sx / listed), v[1], 2 * halfUnit(2));
    EXPECT_NEAR(sqrt(sy / listed), v[2], 2 * halfUnit(2));
    TriangulationDataFree(mm);
    TriangulationDataFree(um);
}

/* ---- check points ---- */

/* The check point residuals (adjusted minus given, by the absolute class),
 * their means and root mean squares, and the image residuals of the check
 * points in pixels, all from the tables. */
TEST(BundleReportCheckPoints, residualSectionsFollowTheTables)
{
    TriangulationData *d = makeFixtureBlock(); /* pixels */
    Outcome run = adjust(d, "check");
    ASSERT_EQ("", run.error);
    const TriangulationHeader *h = d->Header;
    std::vector<std::string> rows = sectionRows(run.text, "The residuals of the check points", 1);
    const int32_t checks = h->ControlEntryCount - h->VerticalControlEnd;
    ASSERT_EQ((size_t)checks, rows.size());
    double sum[3] = {0, 0, 0}, sq[3] = {0, 0, 0};
    int cnt[3] = {0, 0, 0};
    for (int32_t k = 0; k < checks; k++) {
        const int32_t j = h->VerticalControlEnd + k;
        const TriControlPoint &cp = d->ControlPoints[j];
        double r[3];
        for (int a = 0; a < 3; a++) r[a] = pointCoordOf(d->Points[j], a) - controlCoordOf(cp, a);
        std::vector<double> v = numbers(rows[k]);
        EXPECT_EQ(d->Points[j].PointId, v[0]);
        const int cls = cp.Class < 0 ? -cp.Class : cp.Class;
        if (cls == 1) {
            ASSERT_EQ(2u, v.size()) << rows[k];
            EXPECT_EQ(44u, rows[k].size()) << "rZ in the third column: " << rows[k];
            EXPECT_NEAR(r[2], v[1], halfUnit(4));
        } else {
            ASSERT_EQ(4u, v.size()) << rows[k];
            for (int a = 0; a < 3; a++) EXPECT_NEAR(r[a], v[1 + a], halfUnit(4)) << rows[k];
        }
        for (int a = 0; a < 3; a++)
            if ((a < 2 && cls != 1) || (a == 2 && cls != 2)) {
                sum[a] += r[a];
                sq[a] += r[a] * r[a];
                cnt[a]++;
            }
        /* the check point was adjusted, not held at its given value */
        EXPECT_GT(fabs(r[0]) + fabs(r[1]) + fabs(r[2]), 0.0);
    }
    /* the means follow the check rows (the second aX block of the report) */
    const size_t at = run.text.find("The residuals of the check points");
    std::vector<std::string> means = sectionRows(run.text.substr(at), "aX          aY          aZ", 0, 3);
    ASSERT_EQ(3u, means.size());
    std::vector<double> mean = numbers(means[0]), rms = numbers(means[2]);
    for (int a = 0; a < 3; a++) {
        EXPECT_NEAR(cnt[a] ? sum[a] / cnt[a] : 0.0, mean[a], halfUnit(4)) << "mean " << a;
        EXPECT_NEAR(cnt[a] ? sqrt(sq[a] / cnt[a]) : 0.0, rms[a], halfUnit(4)) << "rms " << a;
    }

    /* image residuals of the check points: stored pixels, per image */
    const size_t sec = run.text.find("\n\n    The image residuals of the check points\n");
    ASSERT_NE(std::string::npos, sec);
    const std::string tail = run.text.substr(sec);
    for (int32_t i = 0; i < h->ImageCount; i++) {
        std::vector<std::string> lines = sectionRows(tail, "The image ID = " + std::to_string(d->Images[i].Id), 1);
        double sx = 0, sy = 0;
        int listed = 0;
        for (int32_t k = 0; k < checks; k++) {
            const int32_t j = h->VerticalControlEnd + k;
            const TriObservation *ob = nullptr;
            for (int32_t q = d->Points[j].FirstObservation; q < d->Points[j + 1].FirstObservation; q++)
                if (d->Observations[q].Target == i) ob = &d->Observations[q];
            if (!ob) continue;
            ASSERT_LT(listed, (int)lines.size()) << "image " << d->Images[i].Id;
            std::vector<int> dec;
            std::vector<double> v = numbers(lines[listed], &dec);
            ASSERT_EQ(3u, v.size()) << lines[listed];
            EXPECT_EQ(d->Points[j].PointId, v[0]);
            EXPECT_EQ(3, dec[1]);
            EXPECT_NEAR(ob->SigmaX, v[1], halfUnit(3));
            EXPECT_NEAR(ob->SigmaY, v[2], halfUnit(3));
            sx += (double)ob->SigmaX * ob->SigmaX;
            sy += (double)ob->SigmaY * ob->SigmaY;
            listed++;
        }
        if (listed == 0) {
            ASSERT_FALSE(lines.empty());
            EXPECT_EQ("    There are no check points on this image.", lines[0]) << "image " << d->Images[i].Id;
            continue;
        }
        ASSERT_LT(listed, (int)lines.size());
        std::vector<double> v = numbers(lines[listed]);
        ASSERT_EQ(3u, v.size()) << lines[listed];
        EXPECT_EQ(listed, v[0]);
        EXPECT_NEAR(sqrt(sx / listed), v[1], halfUnit(3));
        EXPECT_NEAR(sqrt(sy / listed), v[2], halfUnit(3));
    }
    TriangulationDataFree(d);
}

} // namespace
