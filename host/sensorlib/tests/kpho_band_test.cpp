/*
 * sensorlib's full packed solvers: factor, solve and invert a symmetric
 * positive definite matrix on the row-indexed upper triangle, leaving the
 * leading rows untouched; an exactly singular matrix is reported.
 */
#include "host/sensorlib/kpho_band.h"

#include <gtest/gtest.h>

#include <cmath>
#include <random>
#include <vector>

namespace {

// The offsets are shifted so that element (i, j) with j >= i is at ix[i] + j, without subtracting
// i. For n = 3 they are 0, 2, 3, which puts (1, 1) at 3 and (2, 2) at 5.
std::vector<int32_t> rowIndex(int n)
{
    std::vector<int32_t> ix(n);
    for (int i = 0; i < n; i++) ix[i] = (2 * n - i - 1) * i / 2;
    return ix;
}

TEST(FullPackedSolver, solvesAndInvertsTrailingSubmatrix)
{
    // Starting at 0 uses the whole matrix; starting at 7 leaves 18 unknowns and seven leading rows
    // that must stay as they were.
    for (int first : {0, 7}) {
        const int n = 25;
        std::mt19937 rng(5 + first);
        std::uniform_real_distribution<double> U(-1, 1);
        /* A = B B^T + n I over the trailing block */
        std::vector<double> B((size_t)n * n), A((size_t)n * n, 0.0);
        for (auto &v : B) v = U(rng);
        for (int i = first; i < n; i++)
            for (int j = first; j < n; j++) {
                // B B^T alone could be close to singular. Adding 25 to the diagonal keeps every
                // eigenvalue at 25 or more, which makes the 1e-12 tolerances below reasonable.
                double s = i == j ? n : 0.0;
                for (int k = 0; k < n; k++) s += B[i * n + k] * B[j * n + k];
                A[i * n + j] = s;
            }
        std::vector<int32_t> ix = rowIndex(n);
        // The filler 0.25 marks the leading rows, and the 3.0 in r marks the leading unknowns;
        // both are later compared exactly to show that nothing was written there.
        std::vector<double> a((size_t)n * (n + 1) / 2, 0.25);
        for (int i = first; i < n; i++)
            for (int j = i; j < n; j++) a[ix[i] + j] = A[i * n + j];
        const std::vector<double> before = a;
        std::vector<double> x(n), r(n, 3.0);
        for (int i = first; i < n; i++) x[i] = U(rng);
        for (int i = first; i < n; i++) {
            r[i] = 0;
            for (int j = first; j < n; j++) r[i] += A[i * n + j] * x[j];
        }
        // The solution uses the factor left in a, so it has to come before the inversion, which
        // replaces that factor.
        ASSERT_EQ(0, kpho_Resolve1D(a.data(), ix.data(), first, n));
        ASSERT_EQ(0, kpho_Solution1D(a.data(), ix.data(), first, n, r.data()));
        for (int i = 0; i < first; i++) EXPECT_EQ(3.0, r[i]);
        for (int i = first; i < n; i++) EXPECT_NEAR(x[i], r[i], 1e-12) << "first " << first << " unknown " << i;
        ASSERT_EQ(0, kpho_Inverld1D(a.data(), ix.data(), first, n));
        for (int i = 0; i < first; i++)
            for (int j = i; j < n; j++) EXPECT_EQ(before[ix[i] + j], a[ix[i] + j]);
        /* A * inverse = I */
        for (int i = first; i < n; i++)
            for (int j = first; j < n; j++) {
                double s = 0;
                // Only the upper triangle is stored, so for k > j the element is read from its
                // mirror position, row j and column k.
                for (int k = first; k < n; k++) s += A[i * n + k] * a[k <= j ? ix[k] + j : ix[j] + k];
                EXPECT_NEAR(i == j ? 1.0 : 0.0, s, 1e-12) << i << "," << j;
            }
    }
}

TEST(FullPackedSolver, exactlySingularIsReported)
{
    const int n = 3;
    std::vector<int32_t> ix = rowIndex(n);
    // Eliminating row 0 leaves the second pivot as 1 - 1 * 1 / 1 = 0, exact in floating point, so
    // the result does not hang on rounding.
    std::vector<double> a = {1, 1, 0, 1, 0, 1}; /* rows 0 and 1 equal */
    EXPECT_EQ(1, kpho_Resolve1D(a.data(), ix.data(), 0, n));
    // Packed by rows this is the diagonal matrix 2, 5, 0, whose first two pivots are good, so the
    // failure comes only at the final one.
    std::vector<double> d = {2, 0, 0, 5, 0, 0}; /* last pivot zero */
    EXPECT_EQ(1, kpho_Resolve1D(d.data(), ix.data(), 0, n));
    std::vector<double> r = {1, 1, 1};
    // Solving and inverting are given the array as the failed factorisation left it, and each must
    // report the zero pivot itself.
    EXPECT_EQ(1, kpho_Solution1D(d.data(), ix.data(), 0, n, r.data()));
    EXPECT_EQ(1, kpho_Inverld1D(d.data(), ix.data(), 0, n));
}

} // namespace
