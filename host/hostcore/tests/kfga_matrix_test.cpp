// Dense matrix calls on 2-D arrays of doubles: products, transposes and
// differences against hand-worked values, the solver against systems with a
// known solution, and size or type mismatches reported without writes.
#include "host/hostcore/kerr_testctl.h"
#include "host/hostcore/kfga_matrix.h"
#include "host/hostcore/kmsc_testctl.h"

#include <gtest/gtest.h>

#include <cmath>
#include <random>
#include <string>

namespace {

// Values go in row by row: value k lands at row k / columns, column k % columns, so matrix(2, 3,
// {1, 2, 3, 4, 5, 6}) has 4 at (1, 0). The list must not hold more than rows * columns values,
// since the fill is bounded only by the list. The caller owns the result.
Kgda_BaseData *matrix(int rows, int columns, std::initializer_list<double> values)
{
    Kgda_BaseData *m = kfga_MatrixCreate(rows, columns, nullptr);
    int i = 0;
    for (double v : values) ((double *)m->data)[i++] = v;
    return m;
}

// Takes null as well, so a report can be streamed into an assertion message without a check first.
std::string text(const Kerr_ErrorReport *err) { return err ? kerr_ErrorReportText(err) : "(no report)"; }

TEST(KfgaMatrix, productTransposeDifferenceAndMatrixTimesVector)
{
    // Counted before the first allocation, so the comparison at the end covers the eight matrices
    // and whatever the calls allocate themselves.
    int64_t live = ktc_HeapLiveBlocks();
    Kgda_BaseData *a = matrix(2, 3, {1, 2, 3, 4, 5, 6});
    Kgda_BaseData *b = matrix(3, 2, {7, 8, 9, 10, 11, 12});
    Kgda_BaseData *c = kfga_MatrixCreate(2, 2, nullptr);
    Kerr_ErrorReport *err = nullptr;
    kfga_MatrixMultiply(a, b, c, &err);
    EXPECT_EQ(err, nullptr);
    // Row 0 gives 1*7 + 2*9 + 3*11 = 58 and 1*8 + 2*10 + 3*12 = 64. Small integers are exact in a
    // double, so the entries can be compared without a tolerance.
    const double ab[4] = {58, 64, 139, 154};
    for (int i = 0; i < 4; i++) EXPECT_EQ(((double *)c->data)[i], ab[i]) << "product entry " << i;

    Kgda_BaseData *at = kfga_MatrixCreate(3, 2, nullptr);
    kfga_MatrixTranspose(a, at, &err);
    EXPECT_EQ(err, nullptr);
    // Entry (2, 1) comes from a(1, 2) and entry (0, 1) from a(1, 0).
    EXPECT_EQ(KGDA_F64(at, 2, 1), 6.0);
    EXPECT_EQ(KGDA_F64(at, 0, 1), 4.0);

    Kgda_BaseData *d = kfga_MatrixCreate(3, 2, nullptr);
    kfga_MatrixSubtract(b, at, d, &err);
    EXPECT_EQ(err, nullptr);
    // The transpose holds 1, 4, 2, 5, 3, 6 row by row, so the first entries are 7 - 1 = 6 and 8 -
    // 4 = 4.
    const double bd[6] = {6, 4, 7, 5, 8, 6};
    for (int i = 0; i < 6; i++) EXPECT_EQ(((double *)d->data)[i], bd[i]) << "difference entry " << i;
    kfga_MatrixSubtract(d, d, d, &err); /* in place */
    EXPECT_EQ(KGDA_F64(d, 2, 1), 0.0);

    Kgda_BaseData *v = matrix(3, 1, {1, -1, 2});
    Kgda_BaseData *r = kfga_MatrixCreate(2, 1, nullptr);
    kfga_VectorMultiplyMatrix(a, v, r, &err);
    EXPECT_EQ(err, nullptr);
    // Row 0 gives 1 - 2 + 6 = 5, row 1 gives 4 - 5 + 12 = 11.
    EXPECT_EQ(KGDA_F64(r, 0, 0), 5.0);
    EXPECT_EQ(KGDA_F64(r, 1, 0), 11.0);
    /* a row vector of the right length is taken as well */
    Kgda_BaseData *row = matrix(1, 3, {1, -1, 2});
    kfga_VectorMultiplyMatrix(a, row, r, &err);
    EXPECT_EQ(err, nullptr);
    EXPECT_EQ(KGDA_F64(r, 1, 0), 11.0);

    Kgda_BaseData *all[] = {a, b, c, at, d, v, r, row};
    for (Kgda_BaseData *m : all) kfga_MatrixDelete(m, &err);
    kfga_MatrixDelete(nullptr, &err);
    EXPECT_EQ(ktc_HeapLiveBlocks(), live);
}

TEST(KfgaMatrix, mismatchedSizesAndTypesAreReportedWithoutWrites)
{
    Kgda_BaseData *a = matrix(2, 3, {1, 2, 3, 4, 5, 6});
    // The -1 entries act as a marker: this matrix is the output of most failing calls below, and
    // the loop near the end checks that they survived.
    Kgda_BaseData *wrong = matrix(2, 2, {-1, -1, -1, -1});
    Kgda_BaseData *bytes = kgda_BaseDataCreate(3, 2, KPIX_U8, KGDA_KIND_MATRIX, 0, nullptr);
    Kerr_ErrorReport *err = nullptr;
    kfga_MatrixMultiply(a, a, wrong, &err);
    EXPECT_NE(err, nullptr);
    // The checks below depend on err being null again after this call, since each one only asks
    // for a non-null report.
    kerr_DeleteErrorReportEx(&err);
    kfga_MatrixTranspose(a, wrong, &err);
    EXPECT_NE(err, nullptr);
    kerr_DeleteErrorReportEx(&err);
    kfga_MatrixSubtract(a, wrong, wrong, &err);
    EXPECT_NE(err, nullptr);
    kerr_DeleteErrorReportEx(&err);
    kfga_VectorMultiplyMatrix(a, wrong, wrong, &err);
    EXPECT_NE(err, nullptr);
    kerr_DeleteErrorReportEx(&err);
    // A 3 x 2 factor and a 2 x 2 result fit a 2 x 3 matrix, so the byte element type is the only
    // thing wrong here.
    kfga_MatrixMultiply(a, bytes, wrong, &err);
    EXPECT_NE(err, nullptr);
    kerr_DeleteErrorReportEx(&err);
    // The transpose of a 2 x 3 matrix is 3 x 2, a shape that a itself does not have.
    kfga_MatrixTranspose(a, a, &err);
    EXPECT_NE(err, nullptr) << "transpose in place";
    kerr_DeleteErrorReportEx(&err);
    kfga_MatrixMultiply(nullptr, a, wrong, &err);
    EXPECT_NE(err, nullptr);
    kerr_DeleteErrorReportEx(&err);
    kfga_SolveLinearEqs(a, wrong, wrong, &err);
    EXPECT_NE(err, nullptr) << "non-square system";
    kerr_DeleteErrorReportEx(&err);
    for (int i = 0; i < 4; i++) EXPECT_EQ(((double *)wrong->data)[i], -1.0);
    kerr_DeleteErrorReportEx(&err);
    EXPECT_EQ(kfga_MatrixCreate(0, 3, &err), nullptr);
    EXPECT_NE(err, nullptr);
    kerr_DeleteErrorReportEx(&err);
    kfga_MatrixDelete(a, nullptr);
    kfga_MatrixDelete(wrong, nullptr);
    // Made by kgda_BaseDataCreate, so it goes back through the matching delete and not through
    // kfga_MatrixDelete.
    kgda_BaseDataDelete(bytes, nullptr);
}

TEST(KfgaSolveLinearEqs, recoversAKnownSolution)
{
    std::mt19937 rng(8);
    std::uniform_real_distribution<double> u(-1, 1);
    for (int n : {1, 3, 12, 59}) {
        Kgda_BaseData *a = kfga_MatrixCreate(n, n, nullptr);
        Kgda_BaseData *x = kfga_MatrixCreate(n, 1, nullptr);
        Kgda_BaseData *b = kfga_MatrixCreate(n, 1, nullptr);
        Kgda_BaseData *got = kfga_MatrixCreate(n, 1, nullptr);
        for (int i = 0; i < n; i++) {
            KGDA_F64(x, i, 0) = u(rng);
            // Diagonal entries lie between -0.5 and 1.5 and may be smaller than others in their
            // row, so the solver gets no guarantee of a dominant diagonal.
            for (int j = 0; j < n; j++) KGDA_F64(a, i, j) = u(rng) + (i == j ? 0.5 : 0.0);
        }
        // The right-hand side is computed from a chosen x, which makes x the expected answer;
        // rounding here and in the solve is why the comparison has a tolerance.
        kfga_VectorMultiplyMatrix(a, x, b, nullptr);
        Kerr_ErrorReport *err = nullptr;
        kfga_SolveLinearEqs(a, b, got, &err);
        ASSERT_EQ(err, nullptr) << text(err);
        for (int i = 0; i < n; i++) EXPECT_NEAR(KGDA_F64(got, i, 0), KGDA_F64(x, i, 0), 1e-9) << "n " << n << " x" << i;
        /* the right-hand side may also receive the solution */
        kfga_SolveLinearEqs(a, b, b, &err);
        // This second solve used a and b again, so it finds x only if the first one left both
        // intact. Afterwards b holds the solution and no longer the right-hand side.
        EXPECT_NEAR(KGDA_F64(b, n - 1, 0), KGDA_F64(x, n - 1, 0), 1e-9);
        Kgda_BaseData *all[] = {a, x, b, got};
        for (Kgda_BaseData *m : all) kfga_MatrixDelete(m, nullptr);
    }
}

TEST(KfgaSolveLinearEqs, singularMatrixIsReportedAndLeavesTheSolution)
{
    // Row 1 is twice row 0, and the right-hand side below keeps the same ratio (1 and 2). The
    // equations therefore have many solutions, and the solver must still report the matrix instead
    // of picking one.
    Kgda_BaseData *a = matrix(3, 3, {1, 2, 3, 2, 4, 6, 1, 0, 1});
    Kgda_BaseData *b = matrix(3, 1, {1, 2, 3});
    Kgda_BaseData *x = matrix(3, 1, {9, 9, 9});
    Kgda_BaseData *zero = kfga_MatrixCreate(3, 3, nullptr);
    Kerr_ErrorReport *err = nullptr;
    kfga_SolveLinearEqs(a, b, x, &err);
    ASSERT_NE(err, nullptr);
    EXPECT_NE(text(err).find("Singular"), std::string::npos) << text(err);
    for (int i = 0; i < 3; i++) EXPECT_EQ(KGDA_F64(x, i, 0), 9.0);
    kerr_DeleteErrorReportEx(&err);
    kfga_SolveLinearEqs(zero, b, x, &err);
    EXPECT_NE(err, nullptr);
    kerr_DeleteErrorReportEx(&err);
    Kgda_BaseData *all[] = {a, b, x, zero};
    for (Kgda_BaseData *m : all) kfga_MatrixDelete(m, nullptr);
}

} // namespace
