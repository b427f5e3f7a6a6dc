// Interior orientation of a frame-camera image: the default camera's eight
// marks through a known film-to-pixel affine, solved and held against an
// independent least-squares fit (coefficients, residuals, both RMSE values
// and their texts); the complete-rows solve; the unsolved outcomes; every
// failing heap allocation of a solve; the RMSE digits; the auto-move
// prediction from margins, orientations and measured rows; and the
// rebuild of the rows from a camera.
#include "camera/model/tests/support/fiducial_bench.h"
#include "camera/model/tests/support/test_setup.h"

#include "host/hostcore/kerr_testctl.h"

#include <random>
#include <set>

using namespace fidbench;

namespace {

const ::testing::Environment *const setup = camsetup::scriptEnvironmentAdd(camsetup::modelAndDisplayScripts());

/* The default frame camera's marks, as the model rebuilt them. */
void defaultMarks(Bench &b, std::vector<double> &fx, std::vector<double> &fy)
{
    fx.clear();
    fy.clear();
    for (int32_t i = 0; i < b.m->FiducialCount; i++) {
        fx.push_back(b.row(i).FilmX);
        fy.push_back(b.row(i).FilmY);
    }
}

/* Measures every row at the truth's image of its film position plus noise
 * of the given deviation (pixels). */
void measure(Bench &b, const double truth[6], double noise, uint32_t seed)
{
    // A fixed seed makes the noise the same on each run with the same standard library, so a
    // failing case can be repeated.
    std::mt19937 gen(seed);
    std::normal_distribution<double> n(0.0, noise);
    for (int32_t i = 0; i < b.m->FiducialCount; i++) {
        FiducialRow &r = b.row(i);
        affineApply(truth, r.FilmX, r.FilmY, &r.ImageX, &r.ImageY);
        if (noise > 0) {
            r.ImageX += n(gen);
            r.ImageY += n(gen);
        }
        // A row counts as measured when both flags are set; tests that need an incomplete row
        // clear one of them afterwards.
        r.ImageXDefined = r.ImageYDefined = 1;
    }
}

void polynomialGet(const Kfga_Polynomial *p, double c[6])
{
    // The ASSERT macros need a function returning void, so the coefficients come back through c.
    // Their order is constant, x, y for the first output, then the same three for the second.
    ASSERT_NE(p, nullptr);
    ASSERT_EQ(kfga_PolynomialAffineGet(p, c), 0);
}

/* Each coefficient against its reference, relative to the coefficient
 * (constants and linear terms alike). */
void expectAffineNear(const double got[6], const long double want[6], double relative, const char *what)
{
    for (int k = 0; k < 6; k++) {
        double w = (double)want[k];
        // The tolerance scales with the reference, so a large constant and a small linear term are
        // held to the same number of digits. A reference of exactly zero would demand an exact
        // zero.
        EXPECT_NEAR(got[k], w, relative * std::fabs(w)) << what << " coefficient " << k;
    }
}

/* What the reference gives for the rows that take part: coefficients of
 * both affines, residuals, both RMSE values. */
struct Reference {
    long double toImage[6], toFilm[6];
    // Indexed by position among the rows taking part, not by row number: with row 3 left out,
    // entry 3 belongs to row 4.
    std::vector<long double> residualX, residualY; /* pixels, per row taking part */
    long double pixelRmse = 0, micronRmse = 0;
};

Reference referenceSolve(Bench &b, const std::vector<int> &rows)
{
    Reference ref;
    std::vector<double> fx, fy, ix, iy;
    for (int i : rows) {
        fx.push_back(b.row(i).FilmX);
        fy.push_back(b.row(i).FilmY);
        ix.push_back(b.row(i).ImageX);
        iy.push_back(b.row(i).ImageY);
    }
    // Each direction is fitted separately, with its own least squares. With noisy marks the
    // film-to-image fit and the image-to-film fit are not exact inverses, so neither may be
    // derived from the other.
    EXPECT_TRUE(referenceAffine(fx, fy, ix, iy, ref.toImage));
    EXPECT_TRUE(referenceAffine(ix, iy, fx, fy, ref.toFilm));
    long double sPixel = 0, sFilm = 0;
    size_t n = rows.size();
    for (size_t k = 0; k < n; k++) {
        // Residuals are fitted minus measured, in pixels for u and v and in film units for p and
        // q. The solver's signs are compared with these, so swapping the operands would break the
        // comparison.
        long double u = ref.toImage[0] + ref.toImage[1] * fx[k] + ref.toImage[2] * fy[k] - ix[k];
        long double v = ref.toImage[3] + ref.toImage[4] * fx[k] + ref.toImage[5] * fy[k] - iy[k];
        long double p = ref.toFilm[0] + ref.toFilm[1] * ix[k] + ref.toFilm[2] * iy[k] - fx[k];
        long double q = ref.toFilm[3] + ref.toFilm[4] * ix[k] + ref.toFilm[5] * iy[k] - fy[k];
        ref.residualX.push_back(u);
        ref.residualY.push_back(v);
        sPixel += u * u + v * v;
        sFilm += p * p + q * q;
    }
    // n marks give 2n equations for six coefficients, which leaves 2(n - 3) redundant ones: eight
    // marks divide by 10. With three marks the fit is exact and the divisor would be zero, so both
    // RMSE values stay 0.
    if (n > 3) {
        ref.pixelRmse = std::sqrt(sPixel / (2.0L * (n - 3)));
        // Film positions are in millimetres, so the factor 1000 gives microns.
        ref.micronRmse = 1000.0L * std::sqrt(sFilm / (2.0L * (n - 3)));
    }
    return ref;
}

void expectSolvedAs(Bench &b, const Reference &ref, const std::vector<int> &rows)
{
    double toImage[6], toFilm[6];
    EXPECT_EQ(b.frame->InteriorSolution, TRUE);
    polynomialGet(b.frame->FilmToImage, toImage);
    polynomialGet(b.frame->ImageToFilm, toFilm);
    expectAffineNear(toImage, ref.toImage, 1e-9, "film to image");
    expectAffineNear(toFilm, ref.toFilm, 1e-9, "image to film");
    std::set<int> taking(rows.begin(), rows.end());
    // i walks all the rows while k advances on the rows taking part, which keeps k in step with
    // the reference's residual lists. Rows left out must show zero residuals.
    for (int32_t i = 0, k = 0; i < b.m->FiducialCount; i++) {
        if (!taking.count(i)) {
            EXPECT_EQ(V(b.row(i).ResidualX), 0.0) << "row " << i;
            EXPECT_EQ(V(b.row(i).ResidualY), 0.0) << "row " << i;
            continue;
        }
        double rx = (double)ref.residualX[(size_t)k], ry = (double)ref.residualY[(size_t)k];
        // The tolerance is absolute, 1e-9, for residuals below one pixel and relative above that.
        // A purely relative one would be too strict for residuals close to zero.
        EXPECT_NEAR(V(b.row(i).ResidualX), rx, 1e-9 * std::max(1.0, std::fabs(rx))) << "row " << i;
        EXPECT_NEAR(V(b.row(i).ResidualY), ry, 1e-9 * std::max(1.0, std::fabs(ry))) << "row " << i;
        k++;
    }
    // The texts are compared character by character, including the missing space between the
    // number and its unit.
    EXPECT_EQ(b.status(), "RMSE " + rmseDigits(ref.pixelRmse) + "pixels");
    EXPECT_EQ(b.error(), "or " + rmseDigits(ref.micronRmse) + "microns");
}

// The unsolved state has to be complete: the flag, both texts and the residuals of all rows. The
// error text is then a single space, not an empty string.
void expectUnsolved(Bench &b)
{
    EXPECT_EQ(b.frame->InteriorSolution, FALSE);
    EXPECT_EQ(b.status(), "   Unsolved");
    EXPECT_EQ(b.error(), " ");
    for (int32_t i = 0; i < b.m->FiducialCount; i++) {
        EXPECT_EQ(V(b.row(i).ResidualX), 0.0) << "row " << i;
        EXPECT_EQ(V(b.row(i).ResidualY), 0.0) << "row " << i;
    }
}

std::vector<int> allRows(int n)
{
    std::vector<int> r;
    for (int i = 0; i < n; i++) r.push_back(i);
    return r;
}

TEST(InteriorSolve, noisyMarksSolveAsTheDenseLeastSquaresReference)
{
    Bench b;
    ASSERT_EQ(b.m->FiducialCount, 8);
    double truth[6];
    filmToPixelTruth(5512.25, 5488.5, truth);
    measure(b, truth, 0.5, 20261215);
    Reference ref = referenceSolve(b, allRows(8));
    // The pointer starts with a non-null value that is no report. Finding null afterwards proves
    // that the solver cleared it, which a start at null could not show.
    Kerr_ErrorReport *err = (Kerr_ErrorReport *)&err;
    FiducialSolve(b.m, &err);
    EXPECT_EQ(err, nullptr);
    expectSolvedAs(b, ref, allRows(8));
    // Guards the test itself: if the noise were lost, the fit would be exact and the RMSE checks
    // would prove little.
    EXPECT_GT((double)ref.pixelRmse, 0.1) << "the noise must show in the RMSE";
}

TEST(InteriorSolve, noiseFreeMarksRecoverTheTruth)
{
    Bench b;
    double truth[6], got[6];
    filmToPixelTruth(5512.25, 5488.5, truth);
    measure(b, truth, 0.0, 1);
    FiducialSolve(b.m, nullptr);
    ASSERT_EQ(b.frame->InteriorSolution, TRUE);
    polynomialGet(b.frame->FilmToImage, got);
    for (int k = 0; k < 6; k++) EXPECT_NEAR(got[k], truth[k], 1e-10 * std::fabs(truth[k])) << "coefficient " << k;
    /* the pixel-to-film affine is the truth's inverse */
    double toFilm[6], x, y;
    polynomialGet(b.frame->ImageToFilm, toFilm);
    // The inverse is checked through the marks: mapping each image position back must land on the
    // film position it was made from.
    for (int32_t i = 0; i < 8; i++) {
        affineApply(toFilm, b.row(i).ImageX, b.row(i).ImageY, &x, &y);
        EXPECT_NEAR(x, V(b.row(i).FilmX), 1e-9) << "row " << i;
        EXPECT_NEAR(y, V(b.row(i).FilmY), 1e-9) << "row " << i;
    }
    EXPECT_EQ(b.status(), "RMSE 0.00pixels");
    EXPECT_EQ(b.error(), "or 0.00microns");
}

TEST(InteriorSolve, manualSolveTakesTheCompleteRowsOnly)
{
    Bench b;
    double truth[6];
    filmToPixelTruth(5400.0, 5600.0, truth);
    measure(b, truth, 0.5, 77);
    // Clearing one of the two flags is enough to make the row incomplete. The numbers of row 3
    // stay in place, so a solver that ignored the flag would give different coefficients.
    b.row(3).ImageXDefined = 0;
    b.row(3).ResidualX = 9.0; /* must be cleared */
    std::vector<int> rows = {0, 1, 2, 4, 5, 6, 7};
    Reference ref = referenceSolve(b, rows);
    Kerr_ErrorReport *err = (Kerr_ErrorReport *)&err;
    EXPECT_EQ(setmanualsolve(nullptr, b.w, 0, nullptr, &err), nullptr);
    EXPECT_EQ(err, nullptr);
    expectSolvedAs(b, ref, rows);
}

TEST(InteriorSolve, anIncompleteRowLeavesTheFullSolveUnsolved)
{
    Bench b;
    double truth[6];
    filmToPixelTruth(5400.0, 5600.0, truth);
    measure(b, truth, 0.5, 78);
    FiducialSolve(b.m, nullptr);
    // Starts from a solved image, so that the unsolved state checked below must come from the
    // second call and not from the initial state.
    ASSERT_EQ(b.frame->InteriorSolution, TRUE);
    ktc_PrintedReportsClear();
    b.row(3).ImageYDefined = 0;
    FiducialSolve(b.m, nullptr);
    expectUnsolved(b);
    EXPECT_EQ(ktc_PrintedReportCount(), 0) << "an incomplete row is no failure";
}

TEST(InteriorSolve, threeRowsSolveWithZeroRmseAndTwoAreUnsolvedWithTheDerivationReport)
{
    Bench b;
    double truth[6];
    filmToPixelTruth(5000.0, 5000.0, truth);
    // Three corners that do not lie on one line, the least that fixes an affine: six equations for
    // six coefficients.
    std::vector<double> fx = {106.0, -106.0, -106.0}, fy = {-106.0, -106.0, 106.0}, ix(3), iy(3);
    for (int i = 0; i < 3; i++) affineApply(truth, fx[(size_t)i], fy[(size_t)i], &ix[(size_t)i], &iy[(size_t)i]);
    ix[0] += 0.7; /* three pairs fit exactly whatever the noise */
    rowsSet(b.m, fx, fy, ix, iy);
    FiducialSolve(b.m, nullptr);
    EXPECT_EQ(b.frame->InteriorSolution, TRUE);
    EXPECT_EQ(b.status(), "RMSE 0.00pixels");
    EXPECT_EQ(b.error(), "or 0.00microns");

    ktc_PrintedReportsClear();
    // Two rows give four equations for six coefficients. FiducialSolve still attempts the fit, so
    // the failure is printed under its name, while the caller's err comes back null.
    rowsSet(b.m, {106.0, -106.0}, {-106.0, -106.0}, {ix[0], ix[1]}, {iy[0], iy[1]});
    Kerr_ErrorReport *err = (Kerr_ErrorReport *)&err;
    FiducialSolve(b.m, &err);
    EXPECT_EQ(err, nullptr);
    expectUnsolved(b);
    ASSERT_EQ(ktc_PrintedReportCount(), 1);
    EXPECT_EQ(ktc_PrintedReportMode(0), 0);
    std::string function;
    EXPECT_EQ(printedHead(0, &function), "Error deriving destination to source polynomial");
    EXPECT_EQ(function, "FiducialSolve");

    /* the complete-rows solve needs three and reports nothing */
    ktc_PrintedReportsClear();
    setmanualsolve(nullptr, b.w, 0, nullptr, nullptr);
    expectUnsolved(b);
    EXPECT_EQ(ktc_PrintedReportCount(), 0);
}

TEST(InteriorSolve, anImageWithoutFrameRecordChangesNothing)
{
    Bench b;
    double truth[6];
    filmToPixelTruth(5000.0, 5000.0, truth);
    measure(b, truth, 0.5, 3);
    b.image->FrameInfo = nullptr;
    // A marker text: if either solve wrote a status without a frame record, it would be
    // overwritten.
    koml_StringPartValueSet(b.m->FrameEditor.fiducialstatus, "untouched", nullptr);
    FiducialSolve(b.m, nullptr);
    setmanualsolve(nullptr, b.w, 0, nullptr, nullptr);
    EXPECT_EQ(b.status(), "untouched");
    // Attached again before the Bench ends, so that its teardown meets the image as it was set up.
    b.image->FrameInfo = b.frame;
}

TEST(InteriorSolve, everyFailingAllocationIsPrintedLeavesTheImageUnsolvedAndLeaksNothing)
{
    // The messages a failure may show. The shorter list after the loop holds the eight that must
    // each have appeared; deriving the source to destination polynomial and subtracting the
    // matrices are allowed but not required.
    const std::set<std::string> texts = {
        "Error creating image point matrix", "Error creating film point matrix",
        "Error deriving destination to source polynomial", "Error deriving source to destination polynomial",
        "Error copying image to film polynomial", "Error copying film to image polynomial",
        "Error creating affine xform", "Error transforming film points", "Error creating residuals",
        "Error subtracting matrices"};
    for (const char *name : {"FiducialSolve", "setmanualsolve"}) {
        SCOPED_TRACE(name);
        bool manual = std::string(name) == "setmanualsolve";
        Bench b;
        double truth[6];
        filmToPixelTruth(5000.0, 5000.0, truth);
        measure(b, truth, 0.5, 11);
        std::set<std::string> seen;
        int64_t step = 1;
        // Fails the first allocation of a solve, then the second, and so on, until a solve
        // finishes without reaching the chosen one. That run ends the loop, and the limit of 400
        // keeps a solve that never gets there from looping on.
        for (; step < 400; step++) {
            FiducialSolve(b.m, nullptr); /* a solved start: the failure must undo it */
            ASSERT_EQ(b.frame->InteriorSolution, TRUE);
            ktc_PrintedReportsClear();
            // Counted after the solved start and before the failure is armed, so blocks held by
            // the earlier solution are part of the baseline. The failed solve must end with the
            // same number.
            int64_t live = ktc_HeapLiveBlocks();
            Kerr_ErrorReport *err = (Kerr_ErrorReport *)&err;
            ktc_HeapFailAt(step);
            if (manual) setmanualsolve(nullptr, b.w, 0, nullptr, &err);
            else FiducialSolve(b.m, &err);
            // Asks whether the armed failure was used up, then disarms it at once, so that the
            // checks and the next round's solve do not run into it.
            bool fired = !ktc_HeapFailPending();
            ktc_HeapFailAt(0);
            if (!fired) break;
            EXPECT_EQ(err, nullptr) << "allocation " << step;
            EXPECT_EQ(ktc_HeapLiveBlocks(), live) << "allocation " << step;
            // No printed report means the solve got by without that allocation, so the image must
            // then be solved. Any other outcome must print exactly one report and leave the image
            // unsolved.
            if (ktc_PrintedReportCount() == 0) {
                /* an allocation whose failure the solve survives */
                EXPECT_EQ(b.frame->InteriorSolution, TRUE) << "allocation " << step;
                continue;
            }
            ASSERT_EQ(ktc_PrintedReportCount(), 1) << "allocation " << step;
            std::string function, head = printedHead(0, &function);
            EXPECT_TRUE(texts.count(head)) << "allocation " << step << ": " << head;
            EXPECT_EQ(function, name) << "allocation " << step;
            seen.insert(head);
            expectUnsolved(b);
        }
        EXPECT_LT(step, 400) << "the solve never ran out of allocations";
        for (const char *t : {"Error creating image point matrix", "Error creating film point matrix",
                              "Error deriving destination to source polynomial", "Error copying image to film polynomial",
                              "Error copying film to image polynomial", "Error creating affine xform",
                              "Error transforming film points", "Error creating residuals"})
            EXPECT_TRUE(seen.count(t)) << t << " never shown";
        /* and the solve still works afterwards */
        FiducialSolve(b.m, nullptr);
        EXPECT_EQ(b.frame->InteriorSolution, TRUE);
    }
}

struct RmseCase {
    double value;
    const char *text;
};

TEST(InteriorSolve, rmseTextsTruncateAtTheSecondDecimalAfterRoundingToANanoUnit)
{
    // The value is first rounded to nine decimals, then cut at two. As a double 0.29 times 100
    // falls just below 29, so cutting alone would show 0.28. 0.9999999999 rounds up to 1.00,
    // 0.9999999 stays below and shows 0.99, 12.345 is cut to 12.34, and a negative value shows
    // 0.00.
    const RmseCase cases[] = {{0.0, "0.00"},        {0.29, "0.29"},          {0.299, "0.29"},
                              {2.5, "2.50"},        {12.345, "12.34"},       {1.005, "1.00"},
                              {0.9999999999, "1.00"}, {0.9999999, "0.99"},   {123456.789, "123456.78"},
                              {0.07, "0.07"},       {3e9, "3000000000.00"}, {-1.0, "0.00"}};
    for (const RmseCase &c : cases) {
        char buffer[64];
        InteriorRmseText(buffer, sizeof buffer, "RMSE ", c.value, "pixels");
        EXPECT_EQ(std::string(buffer), std::string("RMSE ") + c.text + "pixels") << c.value;
        InteriorRmseText(buffer, sizeof buffer, "or ", c.value, "microns");
        EXPECT_EQ(std::string(buffer), std::string("or ") + c.text + "microns") << c.value;
    }
}

/* ---- the auto-move prediction ---- */

/* The margin of a film extent: 3 % outside 200 .. 228.6 mm, else what
 * brings the box to 228.6 mm (the default camera's 220 mm marks). */
double marginOf(double extent)
{
    // Both limits are exclusive. An extent of 210 gets (228.6 - 210) / 2 = 9.3 on each side, 220
    // gets 4.3, while exactly 200 still takes three percent, 6.0.
    return extent > 200.0 && extent < 228.6 ? (228.6 - extent) / 2.0 : 0.03 * extent;
}

/* Where the prediction puts film point (X, Y). */
void predict(const FrameModelInfo *m, double X, double Y, double *u, double *v)
{
    // The constant comes last in each triple here, unlike the polynomials above, where it comes
    // first. Comparisons with a reference fit have to reorder the coefficients.
    const double *a = m->AutoMoveCoeffs;
    *u = a[0] * X + a[1] * Y + a[2];
    *v = a[3] * X + a[4] * Y + a[5];
}

TEST(AutoMove, startsAtZeroAndTheFilmBoxGrowsByItsMargin)
{
    {
        Bench b(0, "p.img", 0, 0); /* no prediction possible: the start value shows */
        for (int k = 0; k < 6; k++) EXPECT_EQ(V(b.m->AutoMoveCoeffs[k]), 0.0);
    }
    // Film extent and expected margin, one pair on each side of the limits, one on the lower limit
    // and one between them. The margins are written out so that they do not depend on marginOf.
    const double extents[][2] = {{190, 5.7}, {200, 6.0}, {210, 9.3}, {230, 6.9}};
    for (const auto &e : extents) {
        SCOPED_TRACE(e[0]);
        Bench b;
        double h = e[0] / 2;
        // Four film corners centred on the origin and no image positions, so the prediction has
        // nothing but the grown box and the image corners to go by.
        rowsSet(b.m, {-h, h, h, -h}, {-h, -h, h, h}, {}, {});
        setAutoMoveCoeffs(b.m, nullptr);
        /* orientation Right: (minX, maxY) of the grown box at (0, 0) and
         * (maxX, minY) at (999, 799) */
        double u, v, margin = e[1];
        predict(b.m, -h - margin, h + margin, &u, &v);
        EXPECT_NEAR(u, 0.0, 1e-9);
        EXPECT_NEAR(v, 0.0, 1e-9);
        predict(b.m, h + margin, -h - margin, &u, &v);
        EXPECT_NEAR(u, 999.0, 1e-9);
        EXPECT_NEAR(v, 799.0, 1e-9);
        // The fit may take the measured rows together with the four corners, so the work space
        // must have room for four points more than there are rows.
        EXPECT_GE(b.m->AutoMoveCapacity, b.m->FiducialCount + 4);
    }
}

TEST(AutoMove, eachOrientationPairsTheFilmCornersWithTheImageCorners)
{
    /* film corners paired with image corners (0,0), (999,0), (999,799), (0,799) */
    const char *const names[] = {"Right", "Down", "Left", "Up", "Up (any other value)"};
    const int32_t values[] = {0, 1, 2, 3, 7};
    // Signs of film x and y for each image corner, '-' for the minimum and '+' for the maximum.
    // The rows are one and the same cycle of corners started at different places: Right starts at
    // (min x, max y), Left at (max x, min y). The value 7 stands for any unlisted one and behaves
    // like Up.
    const char corners[5][4][2] = {{{'-', '+'}, {'+', '+'}, {'+', '-'}, {'-', '-'}},
                                   {{'-', '-'}, {'-', '+'}, {'+', '+'}, {'+', '-'}},
                                   {{'+', '-'}, {'-', '-'}, {'-', '+'}, {'+', '+'}},
                                   {{'+', '+'}, {'+', '-'}, {'-', '-'}, {'-', '+'}},
                                   {{'+', '+'}, {'+', '-'}, {'-', '-'}, {'-', '+'}}};
    const double image[4][2] = {{0, 0}, {999, 0}, {999, 799}, {0, 799}};
    for (int o = 0; o < 5; o++) {
        SCOPED_TRACE(names[o]);
        Bench b;
        b.frame->FiducialOrientation = values[o];
        std::vector<double> fx, fy;
        defaultMarks(b, fx, fy);
        double minX = *std::min_element(fx.begin(), fx.end()), maxX = *std::max_element(fx.begin(), fx.end());
        double minY = *std::min_element(fy.begin(), fy.end()), maxY = *std::max_element(fy.begin(), fy.end());
        double mx = marginOf(maxX - minX), my = marginOf(maxY - minY);
        setAutoMoveCoeffs(b.m, nullptr);
        for (int k = 0; k < 4; k++) {
            double X = corners[o][k][0] == '-' ? minX - mx : maxX + mx;
            double Y = corners[o][k][1] == '-' ? minY - my : maxY + my;
            double u, v;
            predict(b.m, X, Y, &u, &v);
            // Four pairs give eight equations for six coefficients, yet the fit is exact because a
            // rectangle is mapped onto a rectangle. Hence each corner must be met, not just
            // approximated.
            EXPECT_NEAR(u, image[k][0], 1e-8) << "corner " << k;
            EXPECT_NEAR(v, image[k][1], 1e-8) << "corner " << k;
        }
    }
}

TEST(AutoMove, oneMeasuredRowIsFittedWithTheFourCorners)
{
    Bench b;
    std::vector<double> fx, fy;
    defaultMarks(b, fx, fy);
    b.row(2).ImageX = 120.5;
    b.row(2).ImageY = 640.25;
    b.row(2).ImageXDefined = b.row(2).ImageYDefined = 1;
    setAutoMoveCoeffs(b.m, nullptr);
    double minX = *std::min_element(fx.begin(), fx.end()), maxX = *std::max_element(fx.begin(), fx.end());
    double minY = *std::min_element(fy.begin(), fy.end()), maxY = *std::max_element(fy.begin(), fy.end());
    double mx = marginOf(maxX - minX), my = marginOf(maxY - minY);
    // The measured mark first, then the corners of the grown box in the order of the image corners
    // for orientation Right. All five weigh the same in the reference fit, and their order does
    // not matter to it.
    std::vector<double> X = {fx[2], minX - mx, maxX + mx, maxX + mx, minX - mx};
    std::vector<double> Y = {fy[2], maxY + my, maxY + my, minY - my, minY - my};
    std::vector<double> U = {120.5, 0, 999, 999, 0}, W = {640.25, 0, 0, 799, 799};
    long double ref[6];
    ASSERT_TRUE(referenceAffine(X, Y, U, W, ref));
    const double *a = b.m->AutoMoveCoeffs;
    /* (ax, ay, a0, bx, by, b0) against (a0, a1, a2, b0, b1, b2) */
    const double got[6] = {a[2], a[0], a[1], a[5], a[3], a[4]};
    for (int k = 0; k < 6; k++)
        EXPECT_NEAR(got[k], (double)ref[k], 1e-9 * std::max(1.0, std::fabs((double)ref[k]))) << k;
}

TEST(AutoMove, twoMeasuredRowsRecoverAReflectingSimilarityAtAThirdMark)
{
    Bench b;
    const double pi = 3.14159265358979323846;
    double angle = 1.7 * pi / 180.0, s = 41.3;
    /* rows run against film y: a similarity with a reflection */
    auto image = [&](double X, double Y, double *u, double *v) {
        *u = 512.0 + s * (std::cos(angle) * X - std::sin(angle) * Y);
        *v = 384.0 - s * (std::sin(angle) * X + std::cos(angle) * Y);
    };
    for (int i : {0, 4}) {
        image(b.row(i).FilmX, b.row(i).FilmY, &b.row(i).ImageX, &b.row(i).ImageY);
        b.row(i).ImageXDefined = b.row(i).ImageYDefined = 1;
    }
    setAutoMoveCoeffs(b.m, nullptr);
    // Marks 2 and 6 were not measured, so they test the prediction where it was not fitted.
    for (int i : {2, 6}) {
        double u, v, tu, tv;
        predict(b.m, b.row(i).FilmX, b.row(i).FilmY, &u, &v);
        image(b.row(i).FilmX, b.row(i).FilmY, &tu, &tv);
        EXPECT_NEAR(u, tu, 1e-9) << "mark " << i;
        EXPECT_NEAR(v, tv, 1e-9) << "mark " << i;
    }
}

TEST(AutoMove, threeOrMoreMeasuredRowsAreTheLeastSquaresFit)
{
    Bench b;
    double truth[6];
    filmToPixelTruth(5000.0, 5000.0, truth);
    measure(b, truth, 0.5, 5);
    for (int measured : {3, 5, 8}) {
        SCOPED_TRACE(measured);
        std::vector<double> X, Y, U, W;
        for (int32_t i = 0; i < 8; i++) {
            // All eight rows keep their image positions, but just the first ones are flagged as
            // measured. An unflagged row, or an image corner, slipping into the fit would move the
            // coefficients away from the reference.
            b.row(i).ImageXDefined = b.row(i).ImageYDefined = i < measured;
            if (i >= measured) continue;
            X.push_back(b.row(i).FilmX);
            Y.push_back(b.row(i).FilmY);
            U.push_back(b.row(i).ImageX);
            W.push_back(b.row(i).ImageY);
        }
        long double ref[6];
        ASSERT_TRUE(referenceAffine(X, Y, U, W, ref));
        setAutoMoveCoeffs(b.m, nullptr);
        const double *a = b.m->AutoMoveCoeffs;
        const double got[6] = {a[2], a[0], a[1], a[5], a[3], a[4]};
        for (int k = 0; k < 6; k++) EXPECT_NEAR(got[k], (double)ref[k], 1e-9 * std::fabs((double)ref[k])) << k;
    }
}

TEST(AutoMove, aZeroSizeImageOrNoFilmMarksKeepThePrediction)
{
    const double kept[6] = {1.5, -0.25, 7.0, 0.125, 2.0, -3.0};
    for (int c = 0; c < 3; c++) {
        SCOPED_TRACE(c);
        // Case 0 has zero width, case 1 zero height, and case 2 a normal image whose film x flags
        // are cleared below.
        Bench b(0, "p.img", c == 0 ? 0 : 1000, c == 1 ? 0 : 800);
        if (c == 2)
            for (int32_t i = 0; i < b.m->FiducialCount; i++) b.row(i).FilmXDefined = 0;
        memcpy(b.m->AutoMoveCoeffs, kept, sizeof kept);
        // A measured row is present in all three cases, to show that it does not lead to a new
        // prediction on its own.
        b.row(1).ImageX = 10;
        b.row(1).ImageY = 10;
        b.row(1).ImageXDefined = b.row(1).ImageYDefined = 1;
        setAutoMoveCoeffs(b.m, nullptr);
        for (int k = 0; k < 6; k++) EXPECT_EQ(V(b.m->AutoMoveCoeffs[k]), kept[k]) << k;
    }
}

TEST(AutoMove, degenerateFitsLeaveThePredictionAsItWas)
{
    const double kept[6] = {1.5, -0.25, 7.0, 0.125, 2.0, -3.0};
    double a[6];
    memcpy(a, kept, sizeof a);
    // Each input leaves the affine undetermined: film x all equal, then y = 2x on one line, then
    // no points. The function must return nonzero and write nothing to a, which the loop checks
    // once for all three calls.
    const double same[3] = {4, 4, 4}, y[3] = {1, 2, 3}, u[3] = {5, 6, 7};
    EXPECT_NE(computeAffineCoeffs(same, y, u, u, 3, a), 0) << "film x all equal";
    const double x[3] = {1, 2, 3}, y2[3] = {2, 4, 6};
    EXPECT_NE(computeAffineCoeffs(x, y2, u, u, 3, a), 0) << "collinear";
    EXPECT_NE(computeAffineCoeffs(x, y2, u, u, 0, a), 0) << "no points";
    for (int k = 0; k < 6; k++) EXPECT_EQ(a[k], kept[k]) << k;

    /* three collinear measured marks: the host fit fails and is not used */
    Bench b;
    rowsSet(b.m, {-100, 0, 100}, {-100, 0, 100}, {10, 20, 30}, {10, 20, 30});
    memcpy(b.m->AutoMoveCoeffs, kept, sizeof kept);
    // Both entry points are run on the collinear marks, and neither may replace the stored
    // prediction.
    updateAutoMoveCoeffs(b.m, nullptr);
    setAutoMoveCoeffs(b.m, nullptr);
    for (int k = 0; k < 6; k++) EXPECT_EQ(V(b.m->AutoMoveCoeffs[k]), kept[k]) << k;
}

/* ---- rebuilding the rows ---- */

TEST(FiducialRows, rebuiltFromACameraWithFilmValuesAndTheGcpColour)
{
    Bench b;
    std::mt19937 gen(9);
    Camera_Info extra = cameraMake(gen, 1, "Second", "six marks", 6, 1, 0);
    // The model owns its camera list, so the list is grown with the host heap's own call, and
    // pointer and count are then updated together.
    Camera_Info *cams = (Camera_Info *)kmsc_HeapRealloc(b.m->Cameras, 2 * sizeof(Camera_Info));
    ASSERT_NE(cams, nullptr);
    cams[1] = extra;
    b.m->Cameras = cams;
    b.m->CameraCount = 2;
    // Leaves old state in row 0, so the zero checks below prove a reset and not just fresh memory.
    b.row(0).ImageXDefined = 1;
    b.row(0).ResidualX = 4;
    Kerr_ErrorReport *err = nullptr;
    InitFiducials(b.m, 1, &err);
    EXPECT_EQ(err, nullptr) << reportText(err);
    ASSERT_EQ(b.m->FiducialCount, 6);
    for (int32_t i = 0; i < 6; i++) {
        const FiducialRow &r = b.row(i);
        // Film positions are stored as alternating x and y: mark 2 is found at entries 4 and 5.
        EXPECT_EQ(V(r.FilmX), V(extra.Fiducials.values[2 * i]));
        EXPECT_EQ(V(r.FilmY), V(extra.Fiducials.values[2 * i + 1]));
        EXPECT_EQ(r.FilmXDefined, 1);
        EXPECT_EQ(r.FilmYDefined, 1);
        EXPECT_EQ(r.ImageXDefined, 0);
        EXPECT_EQ(r.ImageYDefined, 0);
        EXPECT_EQ(V(r.ResidualX), 0.0);
        EXPECT_EQ(r.Marker, 0);
        for (int k = 0; k < 3; k++) EXPECT_EQ(V(r.Color[k]), V(b.m->GcpColor[k]));
    }
}

TEST(FiducialRows, aCameraOutsideTheListOrAFailedGrowthKeepsTheRows)
{
    Bench b;
    std::mt19937 gen(10);
    Camera_Info *cams = (Camera_Info *)kmsc_HeapRealloc(b.m->Cameras, 2 * sizeof(Camera_Info));
    ASSERT_NE(cams, nullptr);
    // Twelve marks do not fit into the eight rows, so the rebuild has to allocate, which is what
    // the forced failure below needs.
    cams[1] = cameraMake(gen, 1, "Twelve", "twelve marks", 12, 1, 0);
    b.m->Cameras = cams;
    b.m->CameraCount = 2;
    b.row(5).ImageX = 77;
    b.row(5).ImageXDefined = 1;
    FiducialRow *before = b.m->FiducialRows;
    // One index below the list, the first one past its two cameras, and one far outside. Unlike
    // the solves, a refused rebuild hands its report to the caller, who must delete it.
    for (int32_t camera : {-1, 2, 1000}) {
        Kerr_ErrorReport *err = nullptr;
        InitFiducials(b.m, camera, &err);
        EXPECT_NE(err, nullptr) << camera;
        kerr_DeleteErrorReportEx(&err);
        EXPECT_EQ(b.m->FiducialCount, 8);
        EXPECT_EQ(V(b.row(5).ImageX), 77.0);
    }
    ktc_HeapFailAt(1);
    Kerr_ErrorReport *err = nullptr;
    InitFiducials(b.m, 1, &err);
    ktc_HeapFailAt(0);
    EXPECT_NE(err, nullptr);
    kerr_DeleteErrorReportEx(&err);
    EXPECT_EQ(b.m->FiducialCount, 8);
    // The same address as before: the old rows may not be given up until the larger block has been
    // obtained.
    EXPECT_EQ(b.m->FiducialRows, before);
    EXPECT_EQ(V(b.row(5).ImageX), 77.0);
    // The same rebuild without the forced failure succeeds, so the failed attempt left the model
    // usable.
    InitFiducials(b.m, 1, nullptr);
    EXPECT_EQ(b.m->FiducialCount, 12);
}

TEST(FiducialRows, modelLifeWithSolvesAndPredictionsLeaksNothing)
{
    { Bench warm; }
    // Counted after a first Bench has come and gone, so that allocations made once per process are
    // not taken for leaks.
    int64_t live = ktc_HeapLiveBlocks();
    {
        Bench b;
        double truth[6];
        filmToPixelTruth(5000.0, 5000.0, truth);
        measure(b, truth, 0.5, 5);
        FiducialSolve(b.m, nullptr);
        setmanualsolve(nullptr, b.w, 0, nullptr, nullptr);
        setAutoMoveCoeffs(b.m, nullptr);
        // The rebuild clears the measurements, so the prediction after it works from the film box,
        // while the one before it was fitted to the measured rows. Both paths are thus covered by
        // the leak check.
        InitFiducials(b.m, 0, nullptr);
        setAutoMoveCoeffs(b.m, nullptr);
    }
    EXPECT_EQ(ktc_HeapLiveBlocks(), live);
}

} // namespace
