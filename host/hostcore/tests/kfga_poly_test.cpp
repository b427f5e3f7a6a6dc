// Order-1 polynomials: record layout, fit of one point set onto another,
// inversion, private copies, deletion and out-of-memory paths.
#include "host/hostcore/kfga_poly.h"
#include "host/hostcore/kerr_testctl.h"
#include "host/hostcore/kmsc.h"
#include "host/hostcore/kmsc_testctl.h"

#include <gtest/gtest.h>
#include <cmath>
#include <cstddef>
#include <random>
#include <string>
#include <vector>

namespace {

// Builds the 2 x n layout the fit expects: row 0 holds x, row 1 holds y, and each column is one
// point. The count comes from x, so y must be at least as long. The caller deletes the array.
Kgda_BaseData *pointArray(const std::vector<double> &x, const std::vector<double> &y)
{
    Kgda_BaseData *a = kgda_BaseDataCreate(2, (int32_t)x.size(), KPIX_F64, KGDA_KIND_MATRIX, 0, nullptr);
    for (size_t i = 0; i < x.size(); i++) {
        KGDA_F64(a, 0, i) = x[i];
        KGDA_F64(a, 1, i) = y[i];
    }
    return a;
}

// The six values follow x' = c[0] + c[1] x + c[2] y and y' = c[3] + c[4] x + c[5] y. The record
// keeps the two offsets in Constants and the four factors in Coefficients, one row per output,
// hence the interleaved indices.
void setAffine(Kfga_Polynomial *p, const double c[6])
{
    KGDA_F64(p->Constants, 0, 0) = c[0];
    KGDA_F64(p->Coefficients, 0, 0) = c[1];
    KGDA_F64(p->Coefficients, 0, 1) = c[2];
    KGDA_F64(p->Constants, 1, 0) = c[3];
    KGDA_F64(p->Coefficients, 1, 0) = c[4];
    KGDA_F64(p->Coefficients, 1, 1) = c[5];
}

// Returns the six values in the order setAffine takes them, so a set and a get can be compared
// index by index. The check is an EXPECT because the fatal ASSERT macros work only in functions
// that return void.
std::vector<double> affineOf(const Kfga_Polynomial *p)
{
    std::vector<double> c(6);
    EXPECT_EQ(kfga_PolynomialAffineGet(p, c.data()), 0);
    return c;
}

std::string reportText(const Kerr_ErrorReport *r)
{
    return r ? kerr_ErrorReportText(r) : "";
}

// Dense normal equations of x' = a0 + a1 x + a2 y over the raw coordinates
// (no centring), solved by Cramer's rule in long double.
void referenceFit(const std::vector<double> &x, const std::vector<double> &y, const std::vector<double> &t,
                  double out[3])
{
    // n collects the sums of row[r] * row[c] and b the sums of row[r] * t, which together form the
    // 3 x 3 system for one output coordinate.
    long double n[3][3] = {{0}}, b[3] = {0};
    for (size_t i = 0; i < x.size(); i++) {
        long double row[3] = {1.0L, x[i], y[i]};
        for (int r = 0; r < 3; r++) {
            b[r] += row[r] * t[i];
            for (int c = 0; c < 3; c++) n[r][c] += row[r] * row[c];
        }
    }
    // Expands along the first row.
    auto det3 = [](long double m[3][3]) {
        return m[0][0] * (m[1][1] * m[2][2] - m[1][2] * m[2][1]) - m[0][1] * (m[1][0] * m[2][2] - m[1][2] * m[2][0]) +
               m[0][2] * (m[1][0] * m[2][1] - m[1][1] * m[2][0]);
    };
    // Must not be zero, so the caller has to pass at least three points that are not all on one
    // line.
    long double d = det3(n);
    for (int k = 0; k < 3; k++) {
        // m is n with column k replaced by b, so det3(m) / d is unknown k: 0 for the offset, 1 for
        // the x factor, 2 for the y factor.
        long double m[3][3];
        for (int r = 0; r < 3; r++)
            for (int c = 0; c < 3; c++) m[r][c] = c == k ? b[r] : n[r][c];
        out[k] = (double)(det3(m) / d);
    }
}

}  // namespace

// Five 4-byte fields fill bytes 0 to 19 and three 8-byte pointers follow directly at 20, 28 and
// 36, giving 44 bytes. With natural alignment the first pointer would move to 24 and the size to
// 48, so this test fails if the packing is lost or a field is added or moved.
TEST(PolynomialRecord, hasItsFileLayout)
{
    EXPECT_EQ(offsetof(Kfga_Polynomial, Order), 0u);
    EXPECT_EQ(offsetof(Kfga_Polynomial, InputDimensions), 4u);
    EXPECT_EQ(offsetof(Kfga_Polynomial, OutputDimensions), 8u);
    EXPECT_EQ(offsetof(Kfga_Polynomial, TermCount), 12u);
    EXPECT_EQ(offsetof(Kfga_Polynomial, ExponentCount), 16u);
    EXPECT_EQ(offsetof(Kfga_Polynomial, Exponents), 20u);
    EXPECT_EQ(offsetof(Kfga_Polynomial, Coefficients), 28u);
    EXPECT_EQ(offsetof(Kfga_Polynomial, Constants), 36u);
    EXPECT_EQ(sizeof(Kfga_Polynomial), 44u);
}

TEST(PolynomialRecord, createMakesAZeroOrderOneAffine)
{
    int64_t live = ktc_HeapLiveBlocks();
    Kerr_ErrorReport *err = nullptr;
    Kfga_Polynomial *p = kfga_BasePolynomialCreate(1, 2, 2, KPIX_F64, &err);
    ASSERT_NE(p, nullptr);
    EXPECT_EQ(err, nullptr);
    // Packed pointer fields are read into locals (they are not 8-byte aligned).
    int32_t order = p->Order, terms = p->TermCount, exponentCount = p->ExponentCount;
    // EXPECT_EQ binds its arguments by reference, which a packed field does not allow; that is a
    // second reason for the locals.
    const int32_t *exponents = p->Exponents;
    const Kgda_BaseData *coefficients = p->Coefficients, *constants = p->Constants;
    EXPECT_EQ(order, 1);
    // The offset is not counted as a term, since it lives in Constants. Two terms with one
    // exponent per input give the four exponents checked next.
    EXPECT_EQ(terms, 2);
    // Fatal on a mismatch, because entries 0 to 3 are read right after it.
    ASSERT_EQ(exponentCount, 4);
    EXPECT_EQ(exponents[0], 1);  // term x
    EXPECT_EQ(exponents[1], 0);
    EXPECT_EQ(exponents[2], 0);  // term y
    EXPECT_EQ(exponents[3], 1);
    // One row per output and one column per term, the same indexing that setAffine uses.
    EXPECT_EQ(coefficients->rows, 2);
    EXPECT_EQ(coefficients->columns, 2);
    EXPECT_EQ(constants->rows, 2);
    EXPECT_EQ(constants->columns, 1);
    for (double v : affineOf(p)) EXPECT_EQ(v, 0.0);
    // Freed the two-step way: contents, then the record.
    kfga_PolyExponentListDelete(p, &err);
    // The locals still hold the old addresses, so the fields are read again to see that the delete
    // cleared them. Despite its name the call releases coefficients and constants too, but not the
    // record.
    exponents = p->Exponents;
    coefficients = p->Coefficients;
    constants = p->Constants;
    EXPECT_EQ(exponents, nullptr);
    EXPECT_EQ(coefficients, nullptr);
    EXPECT_EQ(constants, nullptr);
    kmsc_HeapFree(p);
    EXPECT_EQ(ktc_HeapLiveBlocks(), live);
}

TEST(PolynomialRecord, unsupportedShapesAreReported)
{
    // The supported shape is 1, 2, 2, KPIX_F64. Each row departs from it in exactly one value: the
    // order, the inputs, the outputs or the element type.
    const int32_t shapes[][4] = {{2, 2, 2, KPIX_F64}, {1, 3, 2, KPIX_F64}, {1, 2, 1, KPIX_F64}, {1, 2, 2, KPIX_F32}};
    for (const auto &s : shapes) {
        Kerr_ErrorReport *err = nullptr;
        EXPECT_EQ(kfga_BasePolynomialCreate(s[0], s[1], s[2], s[3], &err), nullptr);
        ASSERT_NE(err, nullptr);
        EXPECT_NE(reportText(err).find("Unsupported polynomial"), std::string::npos) << reportText(err);
        kerr_DeleteErrorReportEx(&err);
    }
}

TEST(PolynomialRecord, outOfMemoryAtEachAllocationIsReportedWithoutALeak)
{
    int64_t live = ktc_HeapLiveBlocks();
    // Round k makes the k-th allocation fail, and the first k that is never reached ends the loop.
    // If a create took four allocations, rounds 1 to 4 would fail and round 5 would succeed. The
    // limit must stay above the real number, or the success branch is never run.
    for (int64_t k = 1; k <= 8; k++) {
        ktc_HeapFailAt(k);
        Kerr_ErrorReport *err = nullptr;
        Kfga_Polynomial *p = kfga_BasePolynomialCreate(1, 2, 2, KPIX_F64, &err);
        // A failure still pending means the create made fewer than k allocations. This has to be
        // read before the hook is reset on the next line.
        bool fired = !ktc_HeapFailPending();
        ktc_HeapFailAt(0);
        if (!fired) {  // every allocation passed: the record is whole
            ASSERT_NE(p, nullptr);
            kfga_PolynomialPrivateDelete(p, nullptr);
            break;
        }
        EXPECT_EQ(p, nullptr) << "allocation " << k;
        EXPECT_NE(err, nullptr) << "allocation " << k;
        // The report goes before the live blocks are counted, so its own storage cannot pass for a
        // leak.
        kerr_DeleteErrorReportEx(&err);
        EXPECT_EQ(ktc_HeapLiveBlocks(), live) << "allocation " << k;
    }
    EXPECT_EQ(ktc_HeapLiveBlocks(), live);
}

TEST(PolynomialFit, mapsTheSecondPointSetOntoTheFirst)
{
    // Film millimetres (first) from pixels (second), as an interior orientation does.
    const double truth[6] = {-113.2, 0.021, 0.0003, 114.7, 0.0002, -0.021};
    // Four points lie near the corners and two near the middle of opposite edges. The first one,
    // (100, 120), maps to x = -113.2 + 2.1 + 0.036 = -111.064 and y = 114.7 + 0.02 - 2.52 = 112.2.
    std::vector<double> px = {100, 10950, 10900, 80, 5500, 5480}, py = {120, 90, 10960, 10940, 60, 10980};
    std::vector<double> fx, fy;
    for (size_t i = 0; i < px.size(); i++) {
        fx.push_back(truth[0] + truth[1] * px[i] + truth[2] * py[i]);
        fy.push_back(truth[3] + truth[4] * px[i] + truth[5] * py[i]);
    }
    Kgda_BaseData *film = pointArray(fx, fy), *image = pointArray(px, py);
    Kerr_ErrorReport *err = nullptr;
    Kfga_Polynomial *p = kfga_BasePolynomialCreate(1, 2, 2, KPIX_F64, nullptr);
    // The target set comes first and the source set second; swapping them would derive the inverse
    // mapping.
    kfga_DerivePolyCoefs(film, image, p, &err);
    ASSERT_EQ(err, nullptr) << reportText(err);
    std::vector<double> c = affineOf(p);
    // The pairs are exact, so only rounding separates the result from the truth. The tolerance
    // grows with the coefficient: about 1.1e-10 for -113.2, but about 1e-12 for 0.0003.
    for (int k = 0; k < 6; k++) EXPECT_NEAR(c[k], truth[k], 1e-12 * (1 + std::fabs(truth[k]))) << "coefficient " << k;
    kfga_PolynomialPrivateDelete(p, nullptr);
    kgda_BaseDataDelete(film, nullptr);
    kgda_BaseDataDelete(image, nullptr);
}

TEST(PolynomialFit, noisyPairsGiveTheLeastSquaresSolution)
{
    const int n = 30;
    std::mt19937 rng(23);
    std::uniform_real_distribution<double> coordinate(-120, 120);
    std::normal_distribution<double> noise(0, 0.05);
    std::vector<double> sx, sy, tx, ty;
    for (int i = 0; i < n; i++) {
        double x = coordinate(rng), y = coordinate(rng);
        sx.push_back(x);
        sy.push_back(y);
        // Noise is added to the targets only, and the source coordinates stay exact. It shifts the
        // best fit away from 3.0, 0.99 and -0.02, so the result is compared with an independent
        // least-squares solution and not with these numbers.
        tx.push_back(3.0 + 0.99 * x - 0.02 * y + noise(rng));
        ty.push_back(-1.5 + 0.01 * x + 1.01 * y + noise(rng));
    }
    double rx[3], ry[3];
    // The two output rows share no unknowns, so each can be fitted on its own from the same source
    // points.
    referenceFit(sx, sy, tx, rx);
    referenceFit(sx, sy, ty, ry);
    Kgda_BaseData *to = pointArray(tx, ty), *from = pointArray(sx, sy);
    Kerr_ErrorReport *err = nullptr;
    Kfga_Polynomial *p = kfga_BasePolynomialCreate(1, 2, 2, KPIX_F64, nullptr);
    kfga_DerivePolyCoefs(to, from, p, &err);
    ASSERT_EQ(err, nullptr);
    std::vector<double> c = affineOf(p);
    for (int k = 0; k < 3; k++) {
        EXPECT_NEAR(c[k], rx[k], 1e-12) << "x row " << k;
        EXPECT_NEAR(c[3 + k], ry[k], 1e-12) << "y row " << k;
    }
    kfga_PolynomialPrivateDelete(p, nullptr);
    kgda_BaseDataDelete(to, nullptr);
    kgda_BaseDataDelete(from, nullptr);
}

TEST(PolynomialFit, badInputIsReportedAndLeavesThePolynomial)
{
    // The text tells the two kinds of failure apart. The collinear points lie on y = 2x + 1, and
    // the three coincident ones pass the count check but have no spread, so both must be caught by
    // a later test than the number of pairs.
    struct Case {
        const char *what;
        std::vector<double> x, y;
        const char *text;
    } cases[] = {
        {"two pairs", {0, 1}, {0, 1}, "At least 3 point pairs"},
        {"one pair", {0}, {0}, "At least 3 point pairs"},
        {"collinear", {0, 1, 2, 3}, {1, 3, 5, 7}, "collinear"},
        {"coincident", {2, 2, 2}, {5, 5, 5}, "collinear"},
    };
    const double before[6] = {1, 2, 3, 4, 5, 6};
    for (const Case &c : cases) {
        Kgda_BaseData *pts = pointArray(c.x, c.y);
        Kfga_Polynomial *p = kfga_BasePolynomialCreate(1, 2, 2, KPIX_F64, nullptr);
        // A new polynomial is all zeros, so distinct nonzero values are needed to show that a
        // failed fit wrote nothing.
        setAffine(p, before);
        Kerr_ErrorReport *err = nullptr;
        // Using the same points as target and source makes the pairs agree perfectly, which leaves
        // their number or geometry as the only reason to fail.
        kfga_DerivePolyCoefs(pts, pts, p, &err);
        ASSERT_NE(err, nullptr) << c.what;
        EXPECT_NE(reportText(err).find(c.text), std::string::npos) << c.what << ": " << reportText(err);
        std::vector<double> after = affineOf(p);
        for (int k = 0; k < 6; k++) EXPECT_EQ(after[k], before[k]) << c.what;
        kerr_DeleteErrorReportEx(&err);
        kfga_PolynomialPrivateDelete(p, nullptr);
        kgda_BaseDataDelete(pts, nullptr);
    }
    // Point sets of different sizes, and a 3-row array.
    Kgda_BaseData *three = pointArray({0, 1, 0}, {0, 0, 1}), *four = pointArray({0, 1, 0, 1}, {0, 0, 1, 1});
    Kgda_BaseData *tall = kgda_BaseDataCreate(3, 3, KPIX_F64, KGDA_KIND_MATRIX, 0, nullptr);
    Kfga_Polynomial *p = kfga_BasePolynomialCreate(1, 2, 2, KPIX_F64, nullptr);
    Kerr_ErrorReport *err = nullptr;
    kfga_DerivePolyCoefs(three, four, p, &err);
    EXPECT_NE(err, nullptr);
    kerr_DeleteErrorReportEx(&err);
    // The 3 x 3 array has as many columns as the other set has points, so the extra row is the
    // only mismatch.
    kfga_DerivePolyCoefs(tall, three, p, &err);
    EXPECT_NE(err, nullptr);
    kerr_DeleteErrorReportEx(&err);
    kfga_DerivePolyCoefs(three, three, nullptr, &err);
    EXPECT_NE(err, nullptr);
    kerr_DeleteErrorReportEx(&err);
    kfga_PolynomialPrivateDelete(p, nullptr);
    kgda_BaseDataDelete(three, nullptr);
    kgda_BaseDataDelete(four, nullptr);
    kgda_BaseDataDelete(tall, nullptr);
}

TEST(PolynomialInverse, composesToTheIdentity)
{
    // The determinant is 47.6 * -47.7 - 0.3 * -0.25 = -2270.445, well away from zero, so an
    // inverse exists.
    const double c[6] = {4000.5, 47.6, 0.3, 4001.2, -0.25, -47.7};
    Kfga_Polynomial *p = kfga_BasePolynomialCreate(1, 2, 2, KPIX_F64, nullptr);
    Kfga_Polynomial *q = kfga_BasePolynomialCreate(1, 2, 2, KPIX_F64, nullptr);
    setAffine(p, c);
    Kerr_ErrorReport *err = nullptr;
    kfga_PolynomialInvert(p, q, &err);
    ASSERT_EQ(err, nullptr);
    std::vector<double> r = affineOf(q);
    for (double x : {-110.0, 0.0, 37.5})
        for (double y : {-110.0, 12.0, 110.0}) {
            // The forward mapping is worked out here from c, independently of the library. For (0,
            // 12) it gives u = 4004.1 and v = 3428.8, and the inverse has to bring these back to
            // (0, 12).
            double u = c[0] + c[1] * x + c[2] * y, v = c[3] + c[4] * x + c[5] * y;
            EXPECT_NEAR(r[0] + r[1] * u + r[2] * v, x, 1e-11);
            EXPECT_NEAR(r[3] + r[4] * u + r[5] * v, y, 1e-11);
        }
    // In place: the record becomes its own inverse.
    kfga_PolynomialInvert(q, q, &err);
    // q already was the inverse of p, so inverting it again must give p. With one record as source
    // and target, no input may be overwritten while it is still needed.
    ASSERT_EQ(err, nullptr);
    std::vector<double> back = affineOf(q);
    // Two inversions add up their rounding, so the tolerance is wider than above: about 4e-6 for
    // the offsets near 4000.
    for (int k = 0; k < 6; k++) EXPECT_NEAR(back[k], c[k], 1e-9 * (1 + std::fabs(c[k]))) << "coefficient " << k;
    kfga_PolynomialPrivateDelete(p, nullptr);
    kfga_PolynomialPrivateDelete(q, nullptr);
}

TEST(PolynomialInverse, singularAffineIsReportedAndLeavesTheTarget)
{
    // The determinant is 2 * 2 - 4 * 1 = 0, exactly and without rounding.
    const double singular[6] = {1, 2, 4, 3, 1, 2};  // rows (2, 4) and (1, 2) are parallel
    const double before[6] = {9, 9, 9, 9, 9, 9};
    Kfga_Polynomial *p = kfga_BasePolynomialCreate(1, 2, 2, KPIX_F64, nullptr);
    Kfga_Polynomial *q = kfga_BasePolynomialCreate(1, 2, 2, KPIX_F64, nullptr);
    setAffine(p, singular);
    setAffine(q, before);
    Kerr_ErrorReport *err = nullptr;
    kfga_PolynomialInvert(p, q, &err);
    ASSERT_NE(err, nullptr);
    EXPECT_NE(reportText(err).find("singular"), std::string::npos);
    kerr_DeleteErrorReportEx(&err);
    for (double v : affineOf(q)) EXPECT_EQ(v, 9.0);
    kfga_PolynomialPrivateDelete(p, nullptr);
    kfga_PolynomialPrivateDelete(q, nullptr);
}

TEST(PolynomialCopy, privateCopySharesNothing)
{
    int64_t live = ktc_HeapLiveBlocks();
    const double c[6] = {1, 2, 3, 4, 5, 6};
    Kfga_Polynomial *p = kfga_BasePolynomialCreate(1, 2, 2, KPIX_F64, nullptr);
    setAffine(p, c);
    Kerr_ErrorReport *err = nullptr;
    Kfga_Polynomial *copy = kfga_PolynomialCopyToPrivate(p, &err);
    ASSERT_NE(copy, nullptr);
    // The addresses are taken while both records exist; after p is deleted its fields can no
    // longer be read.
    const void *copied[3] = {copy->Coefficients, copy->Constants, copy->Exponents};
    const void *source[3] = {p->Coefficients, p->Constants, p->Exponents};
    for (int k = 0; k < 3; k++) EXPECT_NE(copied[k], source[k]) << "field " << k << " shared";
    kfga_PolynomialPrivateDelete(p, nullptr);  // the copy outlives its source
    std::vector<double> got = affineOf(copy);
    for (int k = 0; k < 6; k++) EXPECT_EQ(got[k], c[k]);
    kfga_PolynomialPrivateDelete(copy, nullptr);
    // Both deletes must take null, and the count below shows that this leaves the heap balance
    // unchanged.
    kfga_PolynomialPrivateDelete(nullptr, nullptr);
    kfga_PolyExponentListDelete(nullptr, nullptr);
    EXPECT_EQ(ktc_HeapLiveBlocks(), live);

    // Unlike the deletes, a copy of null counts as an error: no record comes back and a report is
    // set.
    EXPECT_EQ(kfga_PolynomialCopyToPrivate(nullptr, &err), nullptr);
    EXPECT_NE(err, nullptr);
    kerr_DeleteErrorReportEx(&err);
}
