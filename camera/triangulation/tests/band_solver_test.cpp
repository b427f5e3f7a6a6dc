/*
 * Band, bordered-band and full root-free Cholesky solvers on the packed,
 * row-indexed upper triangle, against a dense reference (LU with partial
 * pivoting of the same matrix, computed independently in long double).
 */
#include "camera/triangulation/tri_band.h"
#include "camera/triangulation/tri_rotation.h"
#include "host/sensorlib/kpho_band.h"

#include <gtest/gtest.h>

#include <cmath>
#include <random>
#include <vector>

namespace {

// Holds both triangles of the symmetric matrix, so the dense reference can read any (i, j) while
// pack() and store() copy only j >= i. The extra digits of long double keep the reference's own
// rounding well below the 1e-10 that the solvers are held to.
struct Dense {
    int n;
    std::vector<long double> a; /* row-major n x n */
    long double &at(int i, int j) { return a[(size_t)i * n + j]; }
};

/* Random symmetric positive definite matrix of order n whose trailing
 * submatrix from `first` has band width bw in its band part (rows < nb) and
 * a full border of m; rows and columns below `first` hold noise that the
 * solvers must not touch. */
Dense randomBandSpd(int n, int bw, int m, int first, uint32_t seed)
{
    std::mt19937 rng(seed);
    std::uniform_real_distribution<double> U(-1.0, 1.0);
    Dense d{n, std::vector<long double>((size_t)n * n, 0.0L)};
    int nb = n - m;
    for (int i = 0; i < n; i++)
        for (int j = i; j < n; j++) {
            // The band width counts the diagonal: with bw = 6 row 0 holds columns 0 to 5, and bw =
            // 1 leaves the diagonal alone. Columns from nb on belong to the border and are filled
            // whatever their distance from the diagonal. Everything else stays zero.
            bool inBand = (j - i < bw) || j >= nb;
            if (i < first || !inBand) continue;
            double v = U(rng);
            d.at(i, j) = v;
            d.at(j, i) = v;
        }
    /* diagonal dominance keeps it definite */
    for (int i = first; i < n; i++) {
        // The sum leaves out the columns below first, because those rows and columns are no part
        // of the system to be solved. Each diagonal then exceeds the absolute sum of its row by 1,
        // 2 or 3, so every eigenvalue is at least 1 and no pivot can come near zero.
        long double s = 0;
        for (int j = first; j < n; j++)
            if (j != i) s += fabsl(d.at(i, j));
        d.at(i, i) = s + 1.0L + (i % 3);
    }
    // The pattern is nonzero and differs from place to place, for example 0.519 at (1, 9), so that
    // a solver which writes into these rows, or shifts them, is caught by the exact comparison. It
    // also fills places outside the band.
    for (int i = 0; i < first; i++)
        for (int j = i; j < n; j++) d.at(i, j) = d.at(j, i) = 0.5 + 0.01 * i + 0.001 * j; /* untouched rows */
    return d;
}

// Lays out the upper triangle row by row in n(n + 1)/2 doubles. The row index already has the
// column offset taken off, so element (i, j) is at index[i] + j, not index[i] + j - i. The
// reference is taken from d before this rounding to double, a difference far below the tolerances.
std::vector<double> pack(Dense &d, std::vector<int32_t> &index)
{
    int n = d.n;
    index.assign(n, 0);
    BandRowIndexFill(index.data(), n);
    std::vector<double> p((size_t)n * (n + 1) / 2);
    for (int i = 0; i < n; i++)
        for (int j = i; j < n; j++) p[index[i] + j] = (double)d.at(i, j);
    return p;
}

/* Dense inverse of the trailing submatrix from `first`, Gauss-Jordan with
 * partial pivoting in long double. */
std::vector<long double> denseInverse(Dense &d, int first)
{
    // Works on k rows of 2k columns, the submatrix on the left and the identity on the right; when
    // the left half has become the identity, the right half is the inverse. There is no test for a
    // zero pivot: the matrix must be regular, as the diagonal dominance of randomBandSpd()
    // ensures.
    int k = d.n - first;
    std::vector<long double> a((size_t)k * 2 * k, 0.0L);
    for (int i = 0; i < k; i++) {
        for (int j = 0; j < k; j++) a[(size_t)i * 2 * k + j] = d.at(first + i, first + j);
        a[(size_t)i * 2 * k + k + i] = 1.0L;
    }
    for (int c = 0; c < k; c++) {
        int piv = c;
        for (int r = c + 1; r < k; r++)
            if (fabsl(a[(size_t)r * 2 * k + c]) > fabsl(a[(size_t)piv * 2 * k + c])) piv = r;
        for (int j = 0; j < 2 * k; j++) std::swap(a[(size_t)c * 2 * k + j], a[(size_t)piv * 2 * k + j]);
        // The pivot has to be copied first, since the division also runs over column c and turns
        // the pivot itself into 1. The factor f below is copied for the same reason: its own
        // element becomes zero during the subtraction.
        long double p = a[(size_t)c * 2 * k + c];
        for (int j = 0; j < 2 * k; j++) a[(size_t)c * 2 * k + j] /= p;
        // Rows above the pivot are cleared as well as those below, so no back substitution is
        // needed afterwards.
        for (int r = 0; r < k; r++) {
            if (r == c) continue;
            long double f = a[(size_t)r * 2 * k + c];
            if (f == 0) continue;
            for (int j = 0; j < 2 * k; j++) a[(size_t)r * 2 * k + j] -= f * a[(size_t)c * 2 * k + j];
        }
    }
    std::vector<long double> inv((size_t)k * k);
    for (int i = 0; i < k; i++)
        for (int j = 0; j < k; j++) inv[(size_t)i * k + j] = a[(size_t)i * 2 * k + k + j];
    return inv;
}

enum Kind { BAND, BORDER, FULL };

// n is the whole order including the border of m and the leading rows below first, so n - first
// unknowns are solved for. For FULL the solver takes no bw, which then only enters the random
// seed. The name becomes part of the test's name and must be unique within its table.
struct Case {
    const char *name;
    Kind kind;
    int n, bw, m, first;
};

class BandSolverCases : public ::testing::TestWithParam<Case> {};

// The three dispatchers let one test body drive all packed solvers. Each works in place: the
// factor replaces the matrix, the solution replaces the right-hand side, and the inverse replaces
// the factor. A result of 0 is success, 1 a zero pivot, and 2 from the bordered factor a band that
// reaches into the border.
int32_t factorOf(const Case &c, double *a, const int32_t *ix)
{
    if (c.kind == BAND) return Resolve1DBand(a, ix, c.bw, c.first, c.n);
    if (c.kind == BORDER) return Resolve1DBandBorder(a, ix, c.bw, c.m, c.first, c.n);
    return kpho_Resolve1D(a, ix, c.first, c.n);
}
int32_t solveOf(const Case &c, const double *a, const int32_t *ix, double *r)
{
    if (c.kind == BAND) return Solution1DBand(a, ix, c.bw, c.first, c.n, r);
    if (c.kind == BORDER) return Solution1DBandBorder(a, ix, c.bw, c.m, c.first, c.n, r);
    return kpho_Solution1D(a, ix, c.first, c.n, r);
}
int32_t inverseOf(const Case &c, double *a, const int32_t *ix)
{
    if (c.kind == BAND) return Inverld1DBand(a, ix, c.bw, c.first, c.n);
    if (c.kind == BORDER) return Inverld1DBandBorder(a, ix, c.bw, c.m, c.first, c.n);
    return kpho_Inverld1D(a, ix, c.first, c.n);
}

TEST_P(BandSolverCases, solutionAndInverseEqualDenseReference)
{
    const Case c = GetParam();
    // A FULL case gets band width n, which puts every element inside the band and makes the matrix
    // dense. The seed depends on the case's sizes only, so a failure repeats exactly: full_first0
    // uses 1234 + 30 + 30 = 1294.
    Dense d = randomBandSpd(c.n, c.kind == FULL ? c.n : c.bw, c.kind == BORDER ? c.m : 0, c.first, 1234u + c.n + c.bw);
    std::vector<int32_t> ix;
    std::vector<double> a = pack(d, ix);
    const std::vector<double> original = a;

    std::mt19937 rng(99);
    std::uniform_real_distribution<double> U(-10.0, 10.0);
    std::vector<double> r(c.n);
    for (auto &v : r) v = U(rng);
    // The solver overwrites r, so the right-hand side is kept for the reference product and for
    // the check of the elements below first.
    std::vector<double> rhs = r;

    ASSERT_EQ(0, factorOf(c, a.data(), ix.data()));
    /* rows below first untouched */
    for (int i = 0; i < c.first; i++)
        for (int j = i; j < c.n; j++) ASSERT_EQ(original[ix[i] + j], a[ix[i] + j]) << "row " << i << " col " << j;
    // Must come before the inverse, which needs the same factor and destroys it.
    ASSERT_EQ(0, solveOf(c, a.data(), ix.data(), r.data()));

    std::vector<long double> inv = denseInverse(d, c.first);
    const int k = c.n - c.first;
    // The largest element of the inverse sets one absolute tolerance for all its elements. A
    // tolerance relative to each would ask too much of the very small ones far from the diagonal.
    double scale = 0.0;
    for (long double v : inv) scale = std::max(scale, (double)fabsl(v));
    for (int i = 0; i < k; i++) {
        long double x = 0;
        for (int j = 0; j < k; j++) x += inv[(size_t)i * k + j] * rhs[c.first + j];
        // The tolerance is relative for solutions above 1 in size and absolute below, so that an
        // element near zero is not held to an impossible relative accuracy.
        EXPECT_NEAR((double)x, r[c.first + i], 1e-10 * std::max(1.0, fabs((double)x)))
            << c.name << ": solution element " << c.first + i;
    }
    for (int i = 0; i < c.first; i++) EXPECT_EQ(rhs[i], r[i]) << "right-hand side below first changed";

    ASSERT_EQ(0, inverseOf(c, a.data(), ix.data()));
    // Runs over the whole upper triangle with no band test: the inverse of a band matrix is
    // generally full, and the packed routines deliver all of it.
    for (int i = 0; i < k; i++)
        for (int j = i; j < k; j++)
            EXPECT_NEAR((double)inv[(size_t)i * k + j], a[ix[c.first + i] + c.first + j], 1e-10 * scale)
                << c.name << ": inverse element (" << c.first + i << ", " << c.first + j << ")";
    for (int i = 0; i < c.first; i++)
        for (int j = i; j < c.n; j++) ASSERT_EQ(original[ix[i] + j], a[ix[i] + j]);
}

// Every BORDER case must keep first + bw <= n - m, or the factor returns 2; border_first7 has 19
// against 41. A plain band may run past the last column, as in band_bw_ge_n, where a width of 25
// meets 20 rows. In single_unknown only row 7 of 8 is solved.
INSTANTIATE_TEST_SUITE_P(
    PackedSolvers, BandSolverCases,
    ::testing::Values(Case{"band_first0", BAND, 40, 6, 0, 0}, Case{"band_first7", BAND, 43, 12, 0, 7},
                      Case{"band_bw1", BAND, 17, 1, 0, 0}, Case{"band_bw1_first7", BAND, 17, 1, 0, 7},
                      Case{"band_bw_ge_n", BAND, 20, 25, 0, 0}, Case{"band_first7_reaches_end", BAND, 12, 9, 0, 7},
                      Case{"band_blocks", BAND, 150, 37, 0, 3}, Case{"border_first0", BORDER, 48, 12, 5, 0},
                      Case{"border_first7", BORDER, 55, 12, 14, 7}, Case{"border_bw1", BORDER, 30, 1, 3, 0},
                      Case{"border_bw1_first7", BORDER, 30, 1, 3, 7}, Case{"border_large", BORDER, 140, 30, 17, 7},
                      Case{"full_first0", FULL, 30, 30, 0, 0}, Case{"full_first7", FULL, 37, 37, 0, 7},
                      Case{"single_unknown", BAND, 8, 3, 0, 7}),
    [](const ::testing::TestParamInfo<Case> &i) { return std::string(i.param.name); });

/* The profile of band storage: the band part and the border. */
bool inProfile(int i, int j, int bw, int m, int n)
{
    // Expects j >= i. With n = 48, bw = 12 and m = 5, row 0 holds columns 0 to 11 and the border
    // columns 43 to 47, while (0, 12) is outside.
    return i >= n - m || j >= n - m || j - i < bw;
}

std::vector<double> store(Dense &d, int bw, int m, std::vector<int32_t> &index)
{
    const int n = d.n;
    index.assign(n, 0);
    const int64_t size = BandStorageIndexFill(index.data(), bw, m, n);
    // Every row gets bw + m slots, also the last ones, which have fewer columns left; their spare
    // slots keep the NaN. The checks in this helper are EXPECT because ASSERT can only be used in
    // a function returning void.
    EXPECT_EQ((int64_t)n * (bw + m), size);
    /* NaN in every slot the profile does not use: a routine that reads one
     * spreads it into the result */
    std::vector<double> a((size_t)size, std::nan(""));
    for (int i = 0; i < n; i++)
        for (int j = i; j < n; j++) {
            int64_t off = BandStoredOffset(index.data(), bw, m, n, i, j);
            // The -1 has to be dealt with before the cast to size_t below, which would turn it
            // into a huge index.
            if (!inProfile(i, j, bw, m, n)) {
                EXPECT_EQ(-1, off) << "(" << i << ", " << j << ") outside the profile";
                continue;
            }
            a[(size_t)off] = (double)d.at(i, j);
        }
    return a;
}

class BandStorageCases : public ::testing::TestWithParam<Case> {};

/* Band storage: the factor solves like the dense inverse, the selected
 * inverse equals the dense inverse to 1e-10 relative within the profile, and
 * the packed routines give the same solution on the same matrix. */
TEST_P(BandStorageCases, solutionAndSelectedInverseEqualDenseReference)
{
    const Case c = GetParam();
    // The stored routines serve both kinds, a plain band being a border of zero columns. The
    // packed ones are separate functions, hence the choice by m further down.
    const int m = c.kind == BORDER ? c.m : 0;
    Dense d = randomBandSpd(c.n, c.bw, m, c.first, 4321u + c.n + c.bw);
    std::vector<int32_t> ix, px;
    std::vector<double> a = store(d, c.bw, m, ix);
    const std::vector<double> original = a;
    std::vector<double> packed = pack(d, px);

    std::mt19937 rng(7);
    std::uniform_real_distribution<double> U(-10.0, 10.0);
    std::vector<double> r(c.n);
    for (auto &v : r) v = U(rng);
    const std::vector<double> rhs = r;
    std::vector<double> rp = r;

    ASSERT_EQ(0, Resolve1DBandStored(a.data(), ix.data(), c.bw, m, c.first, c.n)) << c.name;
    for (int i = 0; i < c.first; i++)
        for (int j = i; j < c.n; j++)
            if (inProfile(i, j, c.bw, m, c.n)) {
                size_t off = (size_t)BandStoredOffset(ix.data(), c.bw, m, c.n, i, j);
                ASSERT_EQ(original[off], a[off]) << "row " << i << " below first changed";
            }
    ASSERT_EQ(0, Solution1DBandStored(a.data(), ix.data(), c.bw, m, c.first, c.n, r.data()));
    if (m > 0) {
        ASSERT_EQ(0, Resolve1DBandBorder(packed.data(), px.data(), c.bw, m, c.first, c.n));
        ASSERT_EQ(0, Solution1DBandBorder(packed.data(), px.data(), c.bw, m, c.first, c.n, rp.data()));
    } else {
        ASSERT_EQ(0, Resolve1DBand(packed.data(), px.data(), c.bw, c.first, c.n));
        ASSERT_EQ(0, Solution1DBand(packed.data(), px.data(), c.bw, c.first, c.n, rp.data()));
    }

    std::vector<long double> inv = denseInverse(d, c.first);
    const int k = c.n - c.first;
    for (int i = 0; i < k; i++) {
        long double x = 0;
        for (int j = 0; j < k; j++) x += inv[(size_t)i * k + j] * rhs[c.first + j];
        EXPECT_NEAR((double)x, r[c.first + i], 1e-10 * std::max(1.0, fabs((double)x)))
            << c.name << ": solution element " << c.first + i;
        // Tighter than the comparison with the reference, because both layouts factor the same
        // doubles and should differ by little more than the rounding of a different order of
        // operations.
        EXPECT_NEAR(rp[c.first + i], r[c.first + i], 1e-12 * std::max(1.0, fabs(rp[c.first + i])))
            << c.name << ": band storage and packed solutions differ at " << c.first + i;
    }
    for (int i = 0; i < c.first; i++) EXPECT_EQ(rhs[i], r[i]);

    // The workspace of bw + m + 1 doubles starts as NaN, so a value read from it before it is
    // written shows up in the inverse.
    std::vector<double> work((size_t)c.bw + m + 1, std::nan(""));
    ASSERT_EQ(0, Inverld1DBandStored(a.data(), ix.data(), c.bw, m, c.first, c.n, work.data()));
    int checked = 0;
    for (int i = c.first; i < c.n; i++)
        for (int j = i; j < c.n; j++) {
            if (!inProfile(i, j, c.bw, m, c.n)) continue;
            const double want = (double)inv[(size_t)(i - c.first) * k + (j - c.first)];
            // The step k + 1 walks the diagonal of the k x k inverse. In a positive definite
            // matrix no element exceeds the root of the product of its two diagonals, which makes
            // this a fair scale for each: diagonals 0.25 and 0.04 give 0.1 and a tolerance of
            // 1e-11.
            const double scale = sqrt((double)(inv[(size_t)(i - c.first) * (k + 1)] * inv[(size_t)(j - c.first) * (k + 1)]));
            const double got = a[(size_t)BandStoredOffset(ix.data(), c.bw, m, c.n, i, j)];
            EXPECT_NEAR(want, got, 1e-10 * scale) << c.name << ": inverse element (" << i << ", " << j << ")";
            checked++;
        }
    // Guards against a loop that compares nothing: each row has at least its diagonal in the
    // profile.
    EXPECT_GE(checked, c.n - c.first);
    for (int i = 0; i < c.first; i++)
        for (int j = i; j < c.n; j++)
            if (inProfile(i, j, c.bw, m, c.n)) {
                size_t off = (size_t)BandStoredOffset(ix.data(), c.bw, m, c.n, i, j);
                ASSERT_EQ(original[off], a[off]) << "row " << i << " below first changed by the inverse";
            }
}

// The sizes are chosen around the block lengths. With first = 7, n = 167 leaves 160 rows, five
// blocks of 32, and its neighbours leave 161 and 159. A width of 65 is sixteen tiles of four and
// one column over; a border of 40 is two tasks of sixteen and one of eight.
INSTANTIATE_TEST_SUITE_P(
    StoredSolvers, BandStorageCases,
    ::testing::Values(Case{"band_first0", BAND, 40, 6, 0, 0}, Case{"band_first7", BAND, 43, 12, 0, 7},
                      Case{"band_bw1", BAND, 17, 1, 0, 0}, Case{"band_bw3", BAND, 23, 3, 0, 2},
                      Case{"band_bw_ge_n", BAND, 20, 25, 0, 0}, Case{"band_first7_reaches_end", BAND, 12, 9, 0, 7},
                      Case{"band_blocks", BAND, 150, 37, 0, 3}, Case{"border_first0", BORDER, 48, 12, 5, 0},
                      Case{"border_first7", BORDER, 55, 12, 14, 7}, Case{"border_bw1", BORDER, 30, 1, 3, 0},
                      Case{"border_bw1_first7", BORDER, 30, 1, 3, 7}, Case{"border_large", BORDER, 140, 30, 17, 7},
                      Case{"border_bundle_like", BORDER, 7 + 6 * 40, 36, 15, 7},
                      Case{"border_one", BORDER, 33, 8, 1, 5}, Case{"single_unknown", BAND, 8, 3, 0, 7},
                      /* wide bands: the blocked factorisation, panels and their tail */
                      Case{"band_wide", BAND, 300, 64, 0, 0}, Case{"band_wide_first7", BAND, 401, 90, 0, 7},
                      Case{"border_wide", BORDER, 7 + 6 * 60, 72, 15, 7}, Case{"border_wide_one", BORDER, 263, 66, 1, 3},
                      Case{"band_wide_reaches_end", BAND, 150, 140, 0, 2},
                      /* the selected inverse's blocks of 32 rows: a whole number of them above first, one row
                       * more, one row less */
                      Case{"band_inverse_blocks_whole", BAND, 7 + 32 * 5, 64, 0, 7},
                      Case{"band_inverse_blocks_one_more", BAND, 8 + 32 * 5, 64, 0, 7},
                      Case{"band_inverse_blocks_one_less", BAND, 6 + 32 * 5, 64, 0, 7},
                      /* a border narrower than a tile of four columns, band columns not a whole number of
                       * tiles */
                      Case{"border_inverse_short_tiles", BORDER, 200, 65, 3, 2},
                      /* a border over several tasks of sixteen columns */
                      Case{"border_inverse_wide_border", BORDER, 230, 64, 40, 0},
                      /* nearly every row shorter than the band: its end is the last column */
                      Case{"band_inverse_short_rows", BAND, 120, 100, 0, 1}),
    [](const ::testing::TestParamInfo<Case> &i) { return std::string(i.param.name); });

TEST(BandStorage, zeroPivotsAndBandIntoBorderGiveTheirCodes)
{
    /* rows 1 and 2 equal: the third pivot becomes exactly zero */
    const int n = 6, bw = 3;
    Dense d{n, std::vector<long double>((size_t)n * n, 0.0L)};
    // Elimination by the first pivot 4 turns the elements 2 of rows 1 and 2 into 2 - 2 * 2 / 4 =
    // 1; the second pivot 1 then leaves 1 - 1 = 0. All steps are exact in binary, so the zero is
    // exact too.
    const double full[4][4] = {{4, 2, 2, 0}, {2, 2, 2, 0}, {2, 2, 2, 0}, {0, 0, 0, 1}};
    for (int i = 0; i < 4; i++)
        for (int j = 0; j < 4; j++) d.at(i, j) = full[i][j];
    d.at(4, 4) = d.at(5, 5) = 1.0;
    std::vector<int32_t> ix;
    std::vector<double> a = store(d, bw, 0, ix);
    EXPECT_EQ(1, Resolve1DBandStored(a.data(), ix.data(), bw, 0, 0, n)) << "singular band";
    // The border takes the unit rows 4 and 5, so the zero pivot still falls in the band part. The
    // matrix is stored anew before each factorisation because the routine works in place.
    a = store(d, bw, 2, ix);
    EXPECT_EQ(1, Resolve1DBandStored(a.data(), ix.data(), bw, 2, 0, n)) << "singular band with border";
    a = store(d, bw, 0, ix);
    a[0] = 0.0;
    EXPECT_EQ(1, Resolve1DBandStored(a.data(), ix.data(), bw, 0, 0, n)) << "zero first pivot";
    /* the solution and the inverse refuse a zero pivot as well */
    std::vector<double> r(n, 1.0), work(8);
    EXPECT_EQ(1, Solution1DBandStored(a.data(), ix.data(), bw, 0, 0, n, r.data()));
    EXPECT_EQ(1, Inverld1DBandStored(a.data(), ix.data(), bw, 0, 0, n, work.data()));
    /* a tiny pivot is no zero */
    Dense e{n, std::vector<long double>((size_t)n * n, 0.0L)};
    // The reciprocal 1e300 is still a finite double, so the factor must go through: only an exact
    // zero is refused, not a pivot below some threshold.
    for (int i = 0; i < n; i++) e.at(i, i) = i == 0 ? 1e-300L : 1.0L;
    a = store(e, bw, 0, ix);
    EXPECT_EQ(0, Resolve1DBandStored(a.data(), ix.data(), bw, 0, 0, n));

    /* first + bw > n - m: 2 and nothing changed */
    const int n2 = 20, m2 = 4, first = 7, bw2 = 10;
    Dense g = randomBandSpd(n2, bw2, m2, first, 7u);
    a = store(g, bw2, m2, ix);
    const std::vector<double> before = a;
    EXPECT_EQ(2, Resolve1DBandStored(a.data(), ix.data(), bw2, m2, first, n2));
    // Compared slot by slot, since unused slots hold NaN and comparing the whole vectors would
    // fail even when nothing changed.
    for (size_t q = 0; q < a.size(); q++)
        if (!std::isnan(before[q])) {
            ASSERT_EQ(before[q], a[q]) << "slot " << q << " changed with code 2";
        }
}

TEST(BandStorage, indexRefusesWhatA32BitIndexCannotAddress)
{
    std::vector<int32_t> ix(4);
    // A band width of zero would leave no room for the diagonal and is refused.
    EXPECT_EQ(-1, BandStorageIndexFill(ix.data(), 0, 0, 4));
    EXPECT_EQ(4 * 7, BandStorageIndexFill(ix.data(), 5, 2, 4));
    EXPECT_EQ(0, ix[0]);
    EXPECT_EQ(6, ix[1]); /* row 1 starts at its diagonal, slot 7 */
    std::vector<int32_t> big(70000);
    // 70000 rows of 40000 slots are 2.8e9, beyond the largest 32-bit integer, 2147483647.
    EXPECT_EQ(-1, BandStorageIndexFill(big.data(), 40000, 0, 70000));
}

TEST(BandSolvers, diagonalBandGivesReciprocalsAndKeepsZeros)
{
    const int n = 6;
    std::vector<int32_t> ix(n);
    BandRowIndexFill(ix.data(), n);
    std::vector<double> a((size_t)n * (n + 1) / 2, 0.0);
    for (int i = 0; i < n; i++) a[ix[i] + i] = 2.0 + i;
    std::vector<double> r = {1, 2, 3, 4, 5, 6};
    ASSERT_EQ(0, Resolve1DBand(a.data(), ix.data(), 1, 0, n));
    ASSERT_EQ(0, Solution1DBand(a.data(), ix.data(), 1, 0, n, r.data()));
    // The solution runs from 1/2 to 6/7. It is allowed a few units in the last place, as it may be
    // formed with a rounded reciprocal; the inverse below is a single division and must match
    // exactly, with exact zeros beside the diagonal.
    for (int i = 0; i < n; i++) EXPECT_DOUBLE_EQ((i + 1) / (2.0 + i), r[i]);
    ASSERT_EQ(0, Inverld1DBand(a.data(), ix.data(), 1, 0, n));
    for (int i = 0; i < n; i++)
        for (int j = i; j < n; j++) EXPECT_EQ(i == j ? 1.0 / (2.0 + i) : 0.0, a[ix[i] + j]);
}

TEST(BandSolvers, exactlySingularMatrixIsReported)
{
    /* rows 1 and 2 equal: the third pivot becomes exactly zero */
    const int n = 4;
    std::vector<int32_t> ix(n);
    BandRowIndexFill(ix.data(), n);
    double full[4][4] = {{4, 2, 2, 0}, {2, 2, 2, 0}, {2, 2, 2, 0}, {0, 0, 0, 1}};
    std::vector<double> a((size_t)n * (n + 1) / 2);
    // Captures full by reference, so the later change to a near-identity matrix reaches the same
    // refill. It is called before each factorisation because the previous one has worked on the
    // storage in place.
    auto fill = [&] {
        for (int i = 0; i < n; i++)
            for (int j = i; j < n; j++) a[ix[i] + j] = full[i][j];
    };
    fill();
    EXPECT_EQ(1, Resolve1DBand(a.data(), ix.data(), 3, 0, n));
    fill();
    // With a border of one, first + bw = 3 equals n - m = 3, which is still allowed, so the result
    // is the zero pivot's code and not 2.
    EXPECT_EQ(1, Resolve1DBandBorder(a.data(), ix.data(), 3, 1, 0, n));
    fill();
    EXPECT_EQ(1, kpho_Resolve1D(a.data(), ix.data(), 0, n));
    fill();
    a[0] = 0.0;
    EXPECT_EQ(1, Resolve1DBand(a.data(), ix.data(), 3, 0, n)) << "zero first pivot";
    /* a tiny pivot is no zero */
    for (int i = 0; i < n; i++)
        for (int j = 0; j < n; j++) full[i][j] = i == j ? 1.0 : 0.0;
    full[0][0] = 1e-300;
    fill();
    EXPECT_EQ(0, Resolve1DBand(a.data(), ix.data(), 3, 0, n));
}

TEST(BandSolvers, borderedFactorRefusesBandReachingIntoBorderUntouched)
{
    const int n = 20, m = 4, first = 7, bw = 10; /* first + bw = 17 > n - m = 16 */
    Dense d = randomBandSpd(n, bw, m, first, 7u);
    std::vector<int32_t> ix;
    std::vector<double> a = pack(d, ix);
    const std::vector<double> before = a;
    EXPECT_EQ(2, Resolve1DBandBorder(a.data(), ix.data(), bw, m, first, n));
    EXPECT_EQ(before, a) << "the matrix must stay unchanged with code 2";
    /* the full solver takes the same storage */
    EXPECT_EQ(0, kpho_Resolve1D(a.data(), ix.data(), first, n));
}

TEST(SmallInverse, invertSymmetric9MatchesDenseInverse)
{
    for (int n = 1; n <= 9; n++) {
        Dense d = randomBandSpd(n, n, 0, 0, 500u + n);
        // The row stride is 9 for every order n. Only the upper triangle is filled, so the zeros
        // below the diagonal would spoil the result of a routine that read them.
        double A[81] = {0};
        for (int i = 0; i < n; i++)
            for (int j = i; j < n; j++) A[i * 9 + j] = (double)d.at(i, j);
        ASSERT_EQ(0, InvertSymmetric9(A, n));
        std::vector<long double> inv = denseInverse(d, 0);
        for (int i = 0; i < n; i++)
            for (int j = i; j < n; j++)
                EXPECT_NEAR((double)inv[(size_t)i * n + j], A[i * 9 + j], 1e-12) << "n " << n << " (" << i << "," << j << ")";
    }
    double one[81] = {4.0};
    ASSERT_EQ(0, InvertSymmetric9(one, 1));
    EXPECT_DOUBLE_EQ(0.25, one[0]);
    double sing[81] = {0};
    sing[0] = 1;
    sing[1] = 2;
    sing[10] = 4; /* [1 2; 2 4] */
    // The second pivot is 4 - 2 * 2 / 1 = 0.
    EXPECT_EQ(1, InvertSymmetric9(sing, 2));
}

TEST(Rotation, bothSequencesAreOrthonormalWithThirdAngleTerms)
{
    const double ang[3] = {0.11, -0.07, 2.3};
    for (int16_t code : {0, 1, 2}) {
        // Nine matrix elements by rows, followed by the sine and cosine of the third angle in R[9]
        // and R[10].
        double R[11];
        RotationMatrixFromAngles(ang, R, code);
        for (int i = 0; i < 3; i++)
            for (int j = 0; j < 3; j++) {
                // The product of two rows is 1 for a row with itself and 0 otherwise. This holds
                // for either sense of rotation, so the signs and the order of the angles are
                // settled by the explicit products further down.
                double s = 0;
                for (int k = 0; k < 3; k++) s += R[i * 3 + k] * R[j * 3 + k];
                EXPECT_NEAR(i == j ? 1.0 : 0.0, s, 1e-15) << "code " << code;
            }
        EXPECT_DOUBLE_EQ(sin(2.3), R[9]);
        EXPECT_DOUBLE_EQ(cos(2.3), R[10]);
    }
    /* omega-phi-kappa is R1(w) R2(p) R3(k); phi-omega-kappa is R2(p) R1(w) R3(k)
     * with the y rotation of opposite sense */
    auto mul = [](const double *A, const double *B, double *C) {
        for (int i = 0; i < 3; i++)
            for (int j = 0; j < 3; j++) {
                C[i * 3 + j] = 0;
                for (int k = 0; k < 3; k++) C[i * 3 + j] += A[i * 3 + k] * B[k * 3 + j];
            }
    };
    double w = 0.11, p = -0.07, k = 2.3;
    double R1[9] = {1, 0, 0, 0, cos(w), -sin(w), 0, sin(w), cos(w)};
    double R2[9] = {cos(p), 0, sin(p), 0, 1, 0, -sin(p), 0, cos(p)};
    double R3[9] = {cos(k), -sin(k), 0, sin(k), cos(k), 0, 0, 0, 1};
    double T[9], E[9], R[11];
    mul(R1, R2, T);
    mul(T, R3, E);
    RotationMatrixFromAngles(ang, R, 2);
    for (int i = 0; i < 9; i++) EXPECT_NEAR(E[i], R[i], 1e-15) << "omega-phi-kappa element " << i;
    /* phi-omega-kappa: first angle phi (about y, negative sense), second omega */
    double pf = 0.11, wf = -0.07;
    // The sine signs are those of R2 exchanged, which is the opposite sense about y. The angles
    // come from the same array as before: under code 0 its first element turns about y and its
    // second about x.
    double Ry[9] = {cos(pf), 0, -sin(pf), 0, 1, 0, sin(pf), 0, cos(pf)};
    double Rx[9] = {1, 0, 0, 0, cos(wf), -sin(wf), 0, sin(wf), cos(wf)};
    mul(Ry, Rx, T);
    mul(T, R3, E);
    RotationMatrixFromAngles(ang, R, 0);
    for (int i = 0; i < 9; i++) EXPECT_NEAR(E[i], R[i], 1e-15) << "phi-omega-kappa element " << i;
}

} // namespace
