/*
 * Root-free Cholesky of the reduced normal equations in band storage (see
 * tri_band.h): factorisation, solution and the selected inverse within the
 * band profile and the border. Memory grows with n (bw + m), not n^2: the
 * adjustments keep their normal equations this way.
 *
 * The factorisation is right looking. Wide bands go in panels of 32 pivot
 * rows (factorBlocked): the panel's triangle is eliminated within itself,
 * its columns right of the triangle receive the same updates a group of
 * columns at a time in a dense buffer on the stack (about 330 KB), and
 * every later row it reaches receives its rank-32 update from the buffer in
 * register tiles of four rows by twenty-four columns in 512-bit registers
 * where the processor has them, else by twelve (then eight) columns, AVX2
 * with FMA where the processor has it (both form each element by the same
 * fused products in the same order, so they give the same results); narrow
 * bands, and the rows left after the last whole panel, go in panels of four
 * rows received in one pass. Either is the elimination of the packed band
 * routines in another order of the additions, with the same codes and the
 * same test of each pivot against exactly zero. The selected inverse runs
 * the recurrence Z(i, j) = -sum_k U(i, k) Z(k, j) from the last row up,
 * over the columns row i of the factor reaches; those are exactly the
 * profile, so nothing outside it is ever needed. Bands of 64 and more go in
 * blocks of thirty-two rows, the inverse below a block read once for all of
 * them (blockedInverse); narrower ones row by row.
 *
 * The panels' groups of columns and of rows, the ranges of columns of a
 * block's inverse and of a row's, are tasks on the solvers' pool of
 * threads (tri_pool.h). Each is
 * fixed by the matrix alone and formed by one member in one order, so that
 * the factor and the inverse are the same, bit for bit, at every thread
 * count. The solution of wide bands goes in blocks of rows on the team,
 * each block's sums in an order fixed by the matrix alone. The only heap
 * memory is the ring of panel buffers of a
 * factorisation on a team and the block states of a solution on a team,
 * taken on the caller's thread before the team starts; without them the
 * factorisation runs in phases and the solution on the caller's thread,
 * with the same results.
 */
#include "camera/triangulation/tri_band.h"
#include "camera/triangulation/tri_pool.h"

#include <atomic>
#include <chrono>
#include <condition_variable>
#include <mutex>
#include <cstddef>
#include <cstdint>
#include <cstdlib>
#include <new>
#include <thread>
#if defined(__GNUC__) && defined(__x86_64__)
#include <immintrin.h>
#endif

/* The row loops below (updates, scaling, copies, the solution) vectorise
 * only with the vectoriser's full cost model, which -O2 does not use: it
 * would leave them scalar for the sake of a short remainder. */
#if defined(__GNUC__) && !defined(__clang__)
#pragma GCC optimize("tree-vectorize", "vect-cost-model=dynamic")
#endif

namespace {

struct Store {
    double *a;
    const int32_t *index;
    int32_t bw, m, nb, n;
};

/* Row i from its diagonal: slot s is column i + s (band part; for a border
 * row every column). */
inline double *row(const Store &s, int32_t i) { return s.a + s.index[i] + i; }
/* Border columns of row i: [k] is column nb + k (for a border row only
 * k >= i - nb is stored). */
inline double *border(const Store &s, int32_t i)
{
    return i < s.nb ? s.a + s.index[i] + i + s.bw : s.a + s.index[i] + s.nb;
}
/* End of the band columns of band row i. */
inline int32_t bandEnd(const Store &s, int32_t i)
{
    int32_t e = i + s.bw;
    return e < s.nb ? e : s.nb;
}
/* Element (k, t), t > k, of the stored profile (0 outside). */
inline double at(const Store &s, int32_t k, int32_t t)
{
    if (t >= s.nb) return border(s, k)[t - s.nb];
    return t < bandEnd(s, k) ? row(s, k)[t - k] : 0.0;
}

#if defined(__GNUC__) && defined(__x86_64__) && !defined(__clang__)
/* "arch=x86-64-v3" (AVX2, FMA and the rest of that level) is chosen by the
 * processor's features; "arch=haswell" would be chosen by its model name,
 * and so never on other makers' processors that have the same features. */
#define KT_BAND_CLONES __attribute__((target_clones("arch=x86-64-v3", "default")))
/* The same, and with 512-bit registers where the processor has them, for
 * code that works on eight columns at a time; an element's fused products
 * are the same in either width. */
#define KT_BAND_CLONES_WIDE __attribute__((target_clones("arch=x86-64-v4", "arch=x86-64-v3", "default")))
#else
#define KT_BAND_CLONES
#define KT_BAND_CLONES_WIDE
#endif

/* Row t (t > k) receives -(a(k, t) / d(k)) row k over the columns of row k
 * at or right of t. */
inline void updateOne(const Store &s, int32_t k, int32_t t, double u)
{
    const int32_t m = s.m, nb = s.nb;
    if (t < nb) {
        const double *__restrict rk = row(s, k) - k;
        double *__restrict rt = row(s, t) - t;
        const int32_t be = bandEnd(s, k);
        for (int32_t j = t; j < be; j++) rt[j] -= u * rk[j];
        const double *__restrict bk = border(s, k);
        double *__restrict bt = border(s, t);
        for (int32_t q = 0; q < m; q++) bt[q] -= u * bk[q];
    } else {
        const double *__restrict bk = border(s, k);
        double *__restrict bt = border(s, t);
        for (int32_t q = t - nb; q < m; q++) bt[q] -= u * bk[q];
    }
}

/* Band row t (t >= k + 4, t < nb) receives the four panel rows k..k+3 with
 * multipliers u[0..3] (zero where a panel row does not reach t). */
KT_BAND_CLONES void updateFour(const Store &s, int32_t k, int32_t t, const double u[4])
{
    const double *__restrict r0 = row(s, k) - k;
    const double *__restrict r1 = row(s, k + 1) - (k + 1);
    const double *__restrict r2 = row(s, k + 2) - (k + 2);
    const double *__restrict r3 = row(s, k + 3) - (k + 3);
    double *__restrict rt = row(s, t) - t;
    const double u0 = u[0], u1 = u[1], u2 = u[2], u3 = u[3];
    const int32_t e0 = bandEnd(s, k), e1 = bandEnd(s, k + 1), e2 = bandEnd(s, k + 2), e3 = bandEnd(s, k + 3);
    int32_t j = t;
    for (; j < e0; j++) rt[j] -= u0 * r0[j] + u1 * r1[j] + u2 * r2[j] + u3 * r3[j];
    for (; j < e1; j++) rt[j] -= u1 * r1[j] + u2 * r2[j] + u3 * r3[j];
    for (; j < e2; j++) rt[j] -= u2 * r2[j] + u3 * r3[j];
    for (; j < e3; j++) rt[j] -= u3 * r3[j];
    const double *__restrict b0 = border(s, k);
    const double *__restrict b1 = border(s, k + 1);
    const double *__restrict b2 = border(s, k + 2);
    const double *__restrict b3 = border(s, k + 3);
    double *__restrict bt = border(s, t);
    for (int32_t q = 0; q < s.m; q++) bt[q] -= u0 * b0[q] + u1 * b1[q] + u2 * b2[q] + u3 * b3[q];
}

inline void scaleRow(const Store &s, int32_t k, double inv)
{
    if (k < s.nb) {
        double *rk = row(s, k);
        const int32_t be = bandEnd(s, k);
        for (int32_t j = 1; j < be - k; j++) rk[j] *= inv;
        double *bk = border(s, k);
        for (int32_t q = 0; q < s.m; q++) bk[q] *= inv;
    } else {
        double *bk = border(s, k);
        for (int32_t q = k - s.nb + 1; q < s.m; q++) bk[q] *= inv;
    }
}

/* Rows reached by row k: band rows k+1 .. bandEnd(k)-1, then the border. */
inline int32_t lastBandTarget(const Store &s, int32_t k) { return k < s.nb ? bandEnd(s, k) : s.nb; }

KT_BAND_CLONES int32_t factor(const Store &s, int32_t f)
{
    const int32_t n = s.n, nb = s.nb;
    int32_t k = f;
    /* Panels of four band rows whose band reaches at least the panel. */
    while (k + 4 <= nb && s.bw >= 4) {
        /* Within the panel, one row at a time. */
        for (int32_t q = 0; q < 4; q++) {
            const int32_t kk = k + q;
            const double d = row(s, kk)[0];
            if (d == 0.0) return 1;
            const double inv = 1.0 / d;
            for (int32_t t = kk + 1; t < k + 4; t++) {
                const double c = at(s, kk, t);
                if (c != 0.0) updateOne(s, kk, t, c * inv);
            }
        }
        double inv[4];
        for (int32_t q = 0; q < 4; q++) inv[q] = 1.0 / row(s, k + q)[0];
        /* Band rows below the panel. */
        const int32_t tEnd = bandEnd(s, k + 3);
        for (int32_t t = k + 4; t < tEnd; t++) {
            double u[4];
            for (int32_t q = 0; q < 4; q++) u[q] = at(s, k + q, t) * inv[q];
            if (u[0] == 0.0 && u[1] == 0.0 && u[2] == 0.0 && u[3] == 0.0) continue;
            updateFour(s, k, t, u);
        }
        /* Border rows. */
        for (int32_t q = 0; q < 4; q++)
            for (int32_t t = nb; t < n; t++) {
                const double c = border(s, k + q)[t - nb];
                if (c != 0.0) updateOne(s, k + q, t, c * inv[q]);
            }
        for (int32_t q = 0; q < 4; q++) scaleRow(s, k + q, inv[q]);
        k += 4;
    }
    /* The rest one row at a time. */
    for (; k < n; k++) {
        const double d = row(s, k)[0];
        if (d == 0.0) return 1;
        const double inv = 1.0 / d;
        const int32_t tb = lastBandTarget(s, k);
        for (int32_t t = k + 1; t < tb; t++) {
            const double c = row(s, k)[t - k];
            if (c != 0.0) updateOne(s, k, t, c * inv);
        }
        for (int32_t t = (k + 1 > nb ? k + 1 : nb); t < n; t++) {
            const double c = border(s, k)[t - nb];
            if (c != 0.0) updateOne(s, k, t, c * inv);
        }
        scaleRow(s, k, inv);
    }
    return 0;
}

/* ---- blocked factorisation for wide bands ----
 *
 * Panels of PANEL band rows. A panel is first eliminated within itself (its
 * rows then hold their final, unscaled values a(q, .) = d(q) U(q, .)); its
 * columns right of it, the band part with the zeros of each row's band end
 * filled in and then the border, are copied into a dense buffer; every later
 * row t it reaches then receives sum over q of (a(q, t) / d(q)) a(q, .), a
 * rank-PANEL update done four target rows by eight columns at a time in
 * registers. The copy keeps the storage's slots past a row's band end (which
 * hold other elements) out of the products. */
constexpr int32_t PANEL = 32;
constexpr int32_t PANEL_COLUMNS = 1280; /* band + border columns the buffer takes */

/* The panel buffer holds column c of panel row q at P[(c / 8) * PANEL * 8 +
 * q * 8 + c % 8]: eight columns of all panel rows lie together, so that a
 * tile reads each group of four (or eight) columns as one stream with a
 * stride of GROUP. */
constexpr int32_t GROUP = 8;
inline size_t pAt(int32_t q, int32_t c) { return (size_t)(c >> 3) * PANEL * GROUP + (size_t)q * GROUP + (c & 7); }

/* c_r[0..7] -= sum over q < PANEL of W[q*4 + r] (A[q*GROUP + 0..3], B[q*GROUP + 0..3]),
 * r = 0..3: A and B the groups of the tile's two halves. */
typedef void (*TileFn)(const double *W, const double *A, const double *B, double *c0, double *c1, double *c2,
                       double *c3);

void tileGeneric(const double *W, const double *A, const double *B, double *c0, double *c1, double *c2, double *c3)
{
    double acc[4][8] = {{0}};
    for (int32_t q = 0; q < PANEL; q++) {
        const double *a = A + q * GROUP, *b = B + q * GROUP;
        for (int r = 0; r < 4; r++) {
            const double w = W[q * 4 + r];
            for (int j = 0; j < 4; j++) {
                acc[r][j] += w * a[j];
                acc[r][4 + j] += w * b[j];
            }
        }
    }
    double *c[4] = {c0, c1, c2, c3};
    for (int r = 0; r < 4; r++)
        for (int j = 0; j < 8; j++) c[r][j] -= acc[r][j];
}

#if defined(__GNUC__) && defined(__x86_64__)
/* The sums of a tile of four rows by V vectors of columns in registers:
 * acc[r][v] = sum over q < PANEL of W[q*4 + r] G[v][q*GROUP ..], one fused
 * product after the other in the order of q, from zero. Every tile below
 * forms its elements so, whatever its width and register size, so that
 * the result does not depend on the tile that formed an element. V 2 or
 * 3 keeps the accumulators, the column vectors and the multiplier within
 * the sixteen AVX2 registers. */
template <int V>
__attribute__((target("avx2,fma"), always_inline)) inline void sumsAvx2(const double *W, const double *const G[V],
                                                                        __m256d acc[4][V])
{
    for (int r = 0; r < 4; r++)
        for (int v = 0; v < V; v++) acc[r][v] = _mm256_setzero_pd();
    for (int32_t q = 0; q < PANEL; q++) {
        __m256d p[V];
        for (int v = 0; v < V; v++) p[v] = _mm256_load_pd(G[v] + q * GROUP);
        for (int r = 0; r < 4; r++) {
            const __m256d w = _mm256_broadcast_sd(W + q * 4 + r);
            for (int v = 0; v < V; v++) acc[r][v] = _mm256_fmadd_pd(w, p[v], acc[r][v]);
        }
    }
}

/* c_r[0 .. 4V) -= the sums, r = 0..3. */
template <int V>
__attribute__((target("avx2,fma"), always_inline)) inline void subtractAvx2(double *const c[4], const __m256d acc[4][V])
{
    for (int r = 0; r < 4; r++)
        for (int v = 0; v < V; v++)
            _mm256_storeu_pd(c[r] + 4 * v, _mm256_sub_pd(_mm256_loadu_pd(c[r] + 4 * v), acc[r][v]));
}

__attribute__((target("avx2,fma"))) void tileAvx2(const double *W, const double *A, const double *B, double *c0,
                                                  double *c1, double *c2, double *c3)
{
    const double *const G[2] = {A, B};
    double *const c[4] = {c0, c1, c2, c3};
    __m256d acc[4][2];
    sumsAvx2<2>(W, G, acc);
    subtractAvx2<2>(c, acc);
}

/* Twelve columns, A, B and C the groups of its three thirds: twelve
 * accumulators keep both FMA units busy through the latency of each. */
__attribute__((target("avx2,fma"))) void tile12Avx2(const double *W, const double *A, const double *B, const double *C,
                                                    double *c0, double *c1, double *c2, double *c3)
{
    const double *const G[3] = {A, B, C};
    double *const c[4] = {c0, c1, c2, c3};
    __m256d acc[4][3];
    sumsAvx2<3>(W, G, acc);
    subtractAvx2<3>(c, acc);
}

/* The same over part of the tile: row r only in columns [lo[r], cnt). The
 * sums go through a buffer: masked stores are slow on some processors that
 * have them. */
__attribute__((target("avx2,fma"))) void tilePartAvx2(const double *W, const double *A, const double *B,
                                                      double *const c[4], const int32_t lo[4], int32_t cnt)
{
    const double *const G[2] = {A, B};
    __m256d acc[4][2];
    sumsAvx2<2>(W, G, acc);
    alignas(32) double sums[4][8];
    for (int r = 0; r < 4; r++) {
        _mm256_store_pd(sums[r], acc[r][0]);
        _mm256_store_pd(sums[r] + 4, acc[r][1]);
    }
    for (int r = 0; r < 4; r++)
        for (int32_t j = lo[r]; j < cnt; j++) c[r][j] -= sums[r][j];
}

/* Twenty-four columns in 512-bit registers, three whole groups of eight
 * from G (column c at G + (c / 8) * PANEL * GROUP + c % 8), the sums formed
 * as in the AVX2 tiles. */
__attribute__((target("avx512f"))) void tile24Avx512(const double *W, const double *G, double *c0, double *c1,
                                                     double *c2, double *c3)
{
    double *const c[4] = {c0, c1, c2, c3};
    __m512d acc[4][3];
    for (int r = 0; r < 4; r++)
        for (int v = 0; v < 3; v++) acc[r][v] = _mm512_setzero_pd();
    for (int32_t q = 0; q < PANEL; q++) {
        __m512d p[3];
        for (int v = 0; v < 3; v++) p[v] = _mm512_load_pd(G + v * PANEL * GROUP + q * GROUP);
        for (int r = 0; r < 4; r++) {
            const __m512d w = _mm512_set1_pd(W[q * 4 + r]);
            for (int v = 0; v < 3; v++) acc[r][v] = _mm512_fmadd_pd(w, p[v], acc[r][v]);
        }
    }
    for (int r = 0; r < 4; r++)
        for (int v = 0; v < 3; v++)
            _mm512_storeu_pd(c[r] + 8 * v, _mm512_sub_pd(_mm512_loadu_pd(c[r] + 8 * v), acc[r][v]));
}
#endif

void tilePartGeneric(const double *W, const double *A, const double *B, double *const c[4], const int32_t lo[4],
                     int32_t cnt)
{
    for (int r = 0; r < 4; r++)
        for (int32_t j = lo[r]; j < cnt; j++) {
            const double *g = j < 4 ? A + j : B + (j - 4);
            double sum = 0.0;
            for (int32_t q = 0; q < PANEL; q++) sum += W[q * 4 + r] * g[q * GROUP];
            c[r][j] -= sum;
        }
}

typedef void (*TilePartFn)(const double *W, const double *A, const double *B, double *const c[4], const int32_t lo[4],
                           int32_t cnt);
typedef void (*Tile12Fn)(const double *W, const double *A, const double *B, const double *C, double *c0, double *c1,
                         double *c2, double *c3);

typedef void (*Tile24Fn)(const double *W, const double *G, double *c0, double *c1, double *c2, double *c3);

struct Tiles {
    TileFn whole;
    TilePartFn part;
    Tile12Fn wide;  /* null: whole tiles of eight only */
    Tile24Fn wider; /* null: no 512-bit registers */
};

Tiles chooseTiles()
{
#if defined(__GNUC__) && defined(__x86_64__)
    __builtin_cpu_init();
    if (__builtin_cpu_supports("avx2") && __builtin_cpu_supports("fma"))
        return Tiles{tileAvx2, tilePartAvx2, tile12Avx2, __builtin_cpu_supports("avx512f") ? tile24Avx512 : nullptr};
#endif
    return Tiles{tileGeneric, tilePartGeneric, nullptr, nullptr};
}

/* Row r of the update block: c[j] -= sum_q W[q*4 + r] P(q, from + j) for j
 * in [0, cnt), one column at a time. */
inline void updateColumns(const double *W, int32_t r, const double *P, int32_t from, double *c, int32_t cnt)
{
    for (int32_t j = 0; j < cnt; j++) {
        double sum = 0.0;
        for (int32_t q = 0; q < PANEL; q++) sum += W[q * 4 + r] * P[pAt(q, from + j)];
        c[j] -= sum;
    }
}

/* Up to four target rows over the buffer columns [from, to) (from a
 * multiple of four); cr[r] + c is the target row's element of buffer
 * column c. */
void updateBlock(const Tiles &tiles, const double *W, const double *P, int32_t rows, double *const cr[4], int32_t from,
                 int32_t to)
{
    if (rows == 4) {
        int32_t c = from;
        if (tiles.wider) {
            /* twelve columns bring c to a whole group of eight */
            if ((c & 7) && c + 12 <= to) {
                tiles.wide(W, P + pAt(0, c), P + pAt(0, c + 4), P + pAt(0, c + 8), cr[0] + c, cr[1] + c, cr[2] + c,
                           cr[3] + c);
                c += 12;
            }
            if ((c & 7) == 0)
                for (; c + 24 <= to; c += 24) tiles.wider(W, P + pAt(0, c), cr[0] + c, cr[1] + c, cr[2] + c, cr[3] + c);
        }
        if (tiles.wide)
            for (; c + 12 <= to; c += 12)
                tiles.wide(W, P + pAt(0, c), P + pAt(0, c + 4), P + pAt(0, c + 8), cr[0] + c, cr[1] + c, cr[2] + c,
                           cr[3] + c);
        for (; c + 8 <= to; c += 8)
            tiles.whole(W, P + pAt(0, c), P + pAt(0, c + 4), cr[0] + c, cr[1] + c, cr[2] + c, cr[3] + c);
        if (c < to) {
            /* the buffer holds zeros up to the next multiple of eight */
            double *const cc[4] = {cr[0] + c, cr[1] + c, cr[2] + c, cr[3] + c};
            const int32_t lo[4] = {0, 0, 0, 0};
            tiles.part(W, P + pAt(0, c), P + pAt(0, c + 4), cc, lo, to - c);
        }
        return;
    }
    for (int32_t r = 0; r < rows; r++) updateColumns(W, r, P, from, cr[r] + from, to - from);
}

/* What the team of a blocked factorisation shares: the matrix, the panel
 * in hand, its pivots' reciprocals and its buffer.
 *
 * A panel k0 .. k1 - 1 goes in three steps. Its triangle (the columns
 * k0 .. k1 - 1 of its rows) is eliminated by one member; every element
 * right of it, band columns and border, then receives the same updates in
 * the same order, a group of columns to a task, in the buffer, with the
 * multipliers formed again from the triangle's rows; last, every row
 * the panel reaches receives its rank-PANEL update from the buffer, a
 * group of four rows to a task, and the rows of the panel, scaled, get
 * back their columns from the buffer, four rows to a task. */
constexpr int32_t CHUNK = 32; /* panel columns to a task, a multiple of GROUP */

/* mul[q][t]: the multiplier with which panel row q updated panel row t
 * (t > q) in the triangle; within a group of four rows only where `once`
 * says so, after it the four rows of a group together unless all four are
 * zero. */
struct Multipliers {
    double mul[PANEL][PANEL];
    uint8_t once[PANEL][4];
};

struct Blocked {
    Store s;
    Tiles tiles;
    double *P;
    double dinv[PANEL];
    Multipliers *mult;    /* in phases, the panel's (each member of a flow forms its own) */
    int32_t k0, k1;       /* k1 > k0 while a panel is in hand */
    int32_t jEnd, Lc, Lb; /* the panel's band reach, band columns, border start */
    int32_t chunks;       /* tasks of the columns right of the triangle */
    int32_t groups;       /* groups of four band rows the panel reaches */
    int32_t first;        /* the first row solved */
    int32_t stage;        /* the phase in hand: PANEL_COLUMNS_STAGE or PANEL_ROWS_STAGE */
    int32_t rc, done;
};

enum { PANEL_COLUMNS_STAGE, PANEL_ROWS_STAGE };

/* Begins the panel after the one in hand by eliminating its triangle:
 * run once, between the panels, by one member. Its rows were last written
 * by other members; they are asked for all at once rather than one by one
 * as the elimination reaches them. */
KT_BAND_CLONES void nextPanel(Blocked &b)
{
    const Store &s = b.s;
    const int32_t nb = s.nb, m = s.m;
    if (b.k1 > b.k0) b.k0 = b.k1;
    if (b.k0 + PANEL > nb) {
        b.done = 1;
        return;
    }
    const int32_t k0 = b.k0, k1 = k0 + PANEL;
    double *dinv = b.dinv;
#if defined(__GNUC__)
    for (int32_t q = 0; q < PANEL; q++)
        for (int32_t j = 0; j < PANEL - q; j += 8) __builtin_prefetch(row(s, k0 + q) + j, 1);
#endif
    /* Groups of four rows; every band end of the panel lies at or past
     * k1, since the band is wider than the panel. */
    for (int32_t g = 0; g < PANEL; g += 4) {
        const int32_t kg = k0 + g;
        for (int32_t q = g; q < g + 4; q++) {
            const int32_t kk = k0 + q;
            const double d = row(s, kk)[0];
            if (d == 0.0) {
                b.rc = 1;
                b.done = 1;
                return;
            }
            dinv[q] = 1.0 / d;
            const double *__restrict rk = row(s, kk) - kk;
            for (int32_t t = kk + 1; t < kg + 4; t++) {
                const double c = at(s, kk, t);
                if (c == 0.0) continue;
                const double u = c * dinv[q];
                double *__restrict rt = row(s, t) - t;
                for (int32_t j = t; j < k1; j++) rt[j] -= u * rk[j];
            }
        }
        const double *__restrict r0 = row(s, kg) - kg;
        const double *__restrict r1 = row(s, kg + 1) - (kg + 1);
        const double *__restrict r2 = row(s, kg + 2) - (kg + 2);
        const double *__restrict r3 = row(s, kg + 3) - (kg + 3);
        for (int32_t t = kg + 4; t < k1; t++) {
            double u[4];
            for (int32_t q = 0; q < 4; q++) u[q] = at(s, kg + q, t) * dinv[g + q];
            if (u[0] == 0.0 && u[1] == 0.0 && u[2] == 0.0 && u[3] == 0.0) continue;
            double *__restrict rt = row(s, t) - t;
            for (int32_t j = t; j < k1; j++) rt[j] -= u[0] * r0[j] + u[1] * r1[j] + u[2] * r2[j] + u[3] * r3[j];
        }
    }
    const int32_t jEnd = bandEnd(s, k1 - 1);
    b.k1 = k1;
    b.jEnd = jEnd;
    b.Lc = jEnd - k1;
    b.Lb = (b.Lc + 7) & ~7;
    b.chunks = (b.Lb + CHUNK - 1) / CHUNK + (m > 0 ? 1 : 0);
    b.groups = (b.Lc + 3) / 4;
}

/* Eight columns of a buffer row, as one value. */
typedef double Column8 __attribute__((vector_size(8 * sizeof(double)), may_alias));

/* The triangle's multipliers, as its elimination formed them: each is the
 * element of the pivot's row, final once that row is the pivot, times the
 * pivot's reciprocal. The rows are scaled only after every column task.
 * Whoever takes the panel's column tasks forms them again, once a panel,
 * rather than the triangle's member storing them, whose stores would each
 * have to take the line back from the members that read it a ring of
 * panels before. */
void panelMultipliers(const Blocked &b, Multipliers &m)
{
    for (int32_t q = 0; q < PANEL; q++) {
        const int32_t kk = b.k0 + q, g = q & ~3;
        const double *__restrict a = row(b.s, kk) - kk + b.k0;
        const double inv = b.dinv[q];
        double *__restrict u = m.mul[q];
        for (int32_t t = q + 1; t < PANEL; t++) u[t] = a[t] * inv;
        for (int32_t t = q + 1; t < g + 4; t++) m.once[q][t - g] = a[t] != 0.0;
    }
}

/* The panel's rows over one group of buffer columns [c, c + GROUP), c a
 * multiple of GROUP, already in the buffer: the triangle's updates with
 * its multipliers, in its order. Where the group reaches past the band end
 * of a row (ends[q], buffer columns, non-decreasing in q) that row's
 * updates stop there, as they do in the rows, and the four-row updates
 * leave it out column by column; past its end the buffer holds zeros that
 * no update reaches. Built as the row updates are, so that an element
 * receives the same fused products here as there. */
KT_BAND_CLONES_WIDE void panelBufferGroup(const Multipliers &m, double *__restrict G, int32_t c,
                                          const int32_t ends[PANEL])
{
    /* row q of the group at G + q * GROUP */
    if (c + GROUP <= ends[0]) {
        /* the whole group, each row one vector of GROUP columns */
        Column8 *R = (Column8 *)G;
        for (int32_t g = 0; g < PANEL; g += 4) {
            for (int32_t q = g; q < g + 4; q++)
                for (int32_t t = q + 1; t < g + 4; t++) {
                    if (!m.once[q][t - g]) continue;
                    const double u = m.mul[q][t];
                    R[t] -= u * R[q];
                }
            const Column8 x0 = R[g], x1 = R[g + 1], x2 = R[g + 2], x3 = R[g + 3];
            for (int32_t t = g + 4; t < PANEL; t++) {
                const double u0 = m.mul[g][t], u1 = m.mul[g + 1][t], u2 = m.mul[g + 2][t], u3 = m.mul[g + 3][t];
                if (u0 == 0.0 && u1 == 0.0 && u2 == 0.0 && u3 == 0.0) continue;
                R[t] -= u0 * x0 + u1 * x1 + u2 * x2 + u3 * x3;
            }
        }
        return;
    }
    for (int32_t g = 0; g < PANEL; g += 4) {
        for (int32_t q = g; q < g + 4; q++) {
            const int32_t be = ends[q] - c < GROUP ? ends[q] - c : GROUP;
            for (int32_t t = q + 1; t < g + 4; t++) {
                if (!m.once[q][t - g]) continue;
                const double u = m.mul[q][t];
                for (int32_t j = 0; j < be; j++) G[t * GROUP + j] -= u * G[q * GROUP + j];
            }
        }
        int32_t e[4];
        for (int32_t q = 0; q < 4; q++) {
            const int32_t x = ends[g + q] - c;
            e[q] = x < 0 ? 0 : x < GROUP ? x : GROUP;
        }
        const double *r0 = G + g * GROUP, *r1 = r0 + GROUP, *r2 = r1 + GROUP, *r3 = r2 + GROUP;
        for (int32_t t = g + 4; t < PANEL; t++) {
            const double u0 = m.mul[g][t], u1 = m.mul[g + 1][t], u2 = m.mul[g + 2][t], u3 = m.mul[g + 3][t];
            if (u0 == 0.0 && u1 == 0.0 && u2 == 0.0 && u3 == 0.0) continue;
            double *dt = G + t * GROUP;
            int32_t j = 0;
            for (; j < e[0]; j++) dt[j] -= u0 * r0[j] + u1 * r1[j] + u2 * r2[j] + u3 * r3[j];
            for (; j < e[1]; j++) dt[j] -= u1 * r1[j] + u2 * r2[j] + u3 * r3[j];
            for (; j < e[2]; j++) dt[j] -= u2 * r2[j] + u3 * r3[j];
            for (; j < e[3]; j++) dt[j] -= u3 * r3[j];
        }
    }
}

void panelBufferColumns(const Blocked &b, const Multipliers &m, int32_t c0, int32_t c1, const int32_t ends[PANEL])
{
    for (int32_t c = c0; c < c1; c += GROUP) panelBufferGroup(m, b.P + pAt(0, c), c, ends);
}

/* Task `chunk` of the columns right of the triangle: copied into the
 * buffer (buffer column c is matrix column k1 + c of the band, Lb + p
 * border column p; zeros past a row's band end and up to the next whole
 * group) and eliminated there; the rows get them back, scaled, while
 * the panel goes into the rows it reaches (panelRowsScaled). */
void panelColumns(Blocked &b, const Multipliers &mult, int32_t chunk)
{
    const Store &s = b.s;
    const int32_t k0 = b.k0, k1 = b.k1, m = s.m, Lb = b.Lb;
    double *P = b.P;
    int32_t ends[PANEL];
    const int32_t bandChunks = (Lb + CHUNK - 1) / CHUNK;
    if (chunk < bandChunks) {
        const int32_t c0 = chunk * CHUNK, c1 = c0 + CHUNK < Lb ? c0 + CHUNK : Lb;
        for (int32_t q = 0; q < PANEL; q++) {
            const int32_t kk = k0 + q;
            const double *band = row(s, kk) - kk + k1;
            const int32_t valid = bandEnd(s, kk) - k1;
            ends[q] = valid;
            for (int32_t c = c0; c < c1; c += 4) {
                double *g = P + pAt(q, c);
                if (c + 4 <= valid) {
                    for (int32_t j = 0; j < 4; j++) g[j] = band[c + j];
                } else {
                    for (int32_t j = 0; j < 4; j++) g[j] = c + j < valid ? band[c + j] : 0.0;
                }
            }
        }
        panelBufferColumns(b, mult, c0, c1, ends);
        return;
    }
    const int32_t Le = (Lb + m + 7) & ~7;
    for (int32_t q = 0; q < PANEL; q++) {
        const double *bq = border(s, k0 + q);
        ends[q] = Lb + m;
        for (int32_t p = 0; p < Le - Lb; p += 4) {
            double *g = P + pAt(q, Lb + p);
            if (p + 4 <= m) {
                for (int32_t j = 0; j < 4; j++) g[j] = bq[p + j];
            } else {
                for (int32_t j = 0; j < 4; j++) g[j] = p + j < m ? bq[p + j] : 0.0;
            }
        }
    }
    panelBufferColumns(b, mult, Lb, Lb + m, ends);
}

/* Panel rows q0 .. q0 + 3 scaled by their pivots' reciprocals, as the
 * factor holds them: the triangle in place, the columns right of it from
 * the buffer, which holds their values after the elimination. */
void panelRowsScaled(const Blocked &b, int32_t q0)
{
    const Store &s = b.s;
    const int32_t k0 = b.k0, k1 = b.k1, m = s.m, Lb = b.Lb;
    const double *P = b.P;
    for (int32_t q = q0; q < q0 + 4; q++) {
        const int32_t kk = k0 + q;
        const double inv = b.dinv[q];
        double *rk = row(s, kk) - kk;
        for (int32_t j = kk + 1; j < k1; j++) rk[j] *= inv;
        double *band = rk + k1;
        const int32_t valid = bandEnd(s, kk) - k1;
        int32_t c = 0;
        for (; c + 4 <= valid; c += 4) {
            const double *g = P + pAt(q, c);
            for (int32_t j = 0; j < 4; j++) band[c + j] = g[j] * inv;
        }
        for (; c < valid; c++) band[c] = P[pAt(q, c)] * inv;
        double *bq = border(s, kk);
        for (int32_t p = 0; p < m; p++) bq[p] = P[pAt(q, Lb + p)] * inv;
    }
}

/* Band rows t0 .. t0 + 3 (those below jEnd) receive the panel: their band
 * columns from the diagonal and their border columns. W: PANEL * 4
 * doubles of the member's own. */
KT_BAND_CLONES void panelIntoRows(const Blocked &b, int32_t t0, double *W)
{
    const Store &s = b.s;
    const Tiles &tiles = b.tiles;
    const double *P = b.P, *dinv = b.dinv;
    const int32_t m = s.m, k1 = b.k1, jEnd = b.jEnd, Lc = b.Lc, Lb = b.Lb;
    const int32_t rows = jEnd - t0 < 4 ? jEnd - t0 : 4;
    if (rows == 4) {
        /* columns t0 - k1 .. + 3 of every panel row lie together */
        const double *__restrict g = P + pAt(0, t0 - k1);
        for (int32_t q = 0; q < PANEL; q++)
            for (int32_t r = 0; r < 4; r++) W[q * 4 + r] = g[q * GROUP + r] * dinv[q];
    } else {
        for (int32_t q = 0; q < PANEL; q++)
            for (int32_t r = 0; r < 4; r++) W[q * 4 + r] = r < rows ? P[pAt(q, t0 + r - k1)] * dinv[q] : 0.0;
    }
    double *band[4], *brd[4];
    for (int32_t r = 0; r < 4; r++) {
        const int32_t t = t0 + (r < rows ? r : 0);
        /* buffer column c of the band is matrix column k1 + c */
        band[r] = row(s, t) - t + k1;
        brd[r] = border(s, t) - Lb;
    }
    /* the triangle of the first four columns, then whole tiles */
    const int32_t c0 = t0 - k1, cTri = c0 + 4 < Lc ? c0 + 4 : Lc;
    if (rows == 4) {
        /* triangle and the next four columns in one masked tile */
        double *const cc[4] = {band[0] + c0, band[1] + c0, band[2] + c0, band[3] + c0};
        const int32_t lo[4] = {0, 1, 2, 3};
        tiles.part(W, P + pAt(0, c0), P + pAt(0, c0 + 4), cc, lo, Lc - c0 < 8 ? Lc - c0 : 8);
        if (c0 + 8 < Lc) updateBlock(tiles, W, P, rows, band, c0 + 8, Lc);
    } else {
        for (int32_t r = 0; r < rows; r++) updateColumns(W, r, P, c0 + r, band[r] + c0 + r, cTri - (c0 + r));
        if (cTri < Lc) updateBlock(tiles, W, P, rows, band, cTri, Lc);
    }
    if (m > 0) updateBlock(tiles, W, P, rows, brd, Lb, Lb + m);
}

/* The border rows receive the panel. */
KT_BAND_CLONES void panelIntoBorder(const Blocked &b)
{
    const Store &s = b.s;
    const double *P = b.P, *dinv = b.dinv;
    const int32_t m = s.m, nb = s.nb, Lb = b.Lb;
    for (int32_t p = 0; p < m; p++) {
        double *bt = border(s, nb + p);
        for (int32_t p2 = p; p2 < m; p2++) {
            double sum = 0.0;
            for (int32_t q = 0; q < PANEL; q++) sum += P[pAt(q, Lb + p)] * dinv[q] * P[pAt(q, Lb + p2)];
            bt[p2] -= sum;
        }
    }
}

/* The phases of a panel: its columns right of the triangle, then the rows
 * it reaches; the step between the rows of one panel and the columns of the
 * next ends the one and eliminates the other's triangle. */
int32_t blockedStep(void *context, int32_t *affinity)
{
    Blocked &b = *(Blocked *)context;
    /* a panel that ends at the last row has nothing right of it: its phase
     * of columns is empty and is passed over, since an empty phase would
     * end the computation; its rows are scaled in the phase after */
    for (;;) {
        if (b.stage == PANEL_COLUMNS_STAGE && b.k1 > b.k0) {
            b.stage = PANEL_ROWS_STAGE;
            /* a group goes first to the member by its place in the matrix,
             * so that a member updates the same rows panel after panel */
            *affinity = (b.k1 - b.first) / 4;
            return b.groups + (b.s.m > 0 ? 1 : 0) + PANEL / 4;
        }
        nextPanel(b);
        if (b.done) return 0;
        b.stage = PANEL_COLUMNS_STAGE;
        if (b.chunks > 0) {
            panelMultipliers(b, *b.mult);
            return b.chunks;
        }
    }
}

void blockedTask(void *context, int32_t t)
{
    Blocked &b = *(Blocked *)context;
    if (b.stage == PANEL_COLUMNS_STAGE) {
        panelColumns(b, *b.mult, t);
    } else if (t < b.groups) {
        alignas(64) double W[PANEL * 4];
        panelIntoRows(b, b.k1 + 4 * t, W);
    } else if (t == b.groups && b.s.m > 0) {
        panelIntoBorder(b);
    } else {
        panelRowsScaled(b, 4 * (t - b.groups - (b.s.m > 0 ? 1 : 0)));
    }
}

/* ---- the panels as a flow on the team ----
 *
 * The phases above wait, twice a panel, for the slowest member, and run a
 * panel's triangle and the copy of its rows on one member while the others
 * wait. Here the team works without phases. The band rows go in groups of
 * four, group g (rows first + 4g ..) first offered to member g mod size,
 * as the rows phases offer them; a group receives the panels in their
 * order, each as soon as it is ready, the lowest groups first, and any
 * member that has nothing of its own takes a group another has left (one
 * held back by the system delays no one). A member helps at once with the
 * groups of the panel next to be eliminated and with any group two panels
 * behind, and with the rest after a while: the triangles fall to whichever
 * member finishes a panel's groups last, and without help that member
 * falls further behind with every triangle it takes, its groups then the
 * last to be ready for the next. The member whose group is the
 * last of a panel's eight to receive every panel before it eliminates the
 * panel's triangle; the panel's columns right of it are then tasks that
 * every member takes first, and the member that finishes the last
 * publishes the panel. The border rows receive the panels in order, on any
 * member. Every element thus receives the same products in the same order
 * as in the phases, the same code forming them, whoever runs it.
 *
 * A panel's buffer, in a ring, is taken again by the panel `ring` later
 * only when every row it reaches has received it: those rows lie in
 * earlier panels, eliminated before, as the ring spans the band. The
 * border's progress and the scaled copy of each panel's rows out of its
 * buffer are waited for explicitly. */
constexpr int32_t FLOW_FAILED = INT32_MAX;

struct alignas(64) FlowCount {
    std::atomic<int32_t> v;
};

/* A word that members of a team wait on to change, with what a member that
 * sleeps for it needs to be woken. */
struct TeamNews {
    FlowCount count;
    FlowCount sleepers;
    std::mutex lock;
    std::condition_variable wake;
};

inline int32_t newsSeen(TeamNews &t) { return t.count.v.load(std::memory_order_acquire); }

/* After news that others may be waiting for. The sleeper counts itself
 * before it reads the word and the announcer changes the word before it
 * reads the count (both sequentially consistent): no wake-up is lost. */
void newsAnnounce(TeamNews &t)
{
    t.count.v.fetch_add(1);
    if (t.sleepers.v.load() > 0) {
        std::lock_guard<std::mutex> hold(t.lock);
        t.wake.notify_all();
    }
}

/* Sleeps until the word is no longer `seen`, at most a fifth of a
 * millisecond, so that a sleeper still comes to take over what a member
 * held back by the system has left. */
void newsSleep(TeamNews &t, int32_t seen)
{
    std::unique_lock<std::mutex> hold(t.lock);
    t.sleepers.v.fetch_add(1);
    if (t.count.v.load() == seen) t.wake.wait_for(hold, std::chrono::microseconds(200));
    t.sleepers.v.fetch_sub(1);
}

void newsReset(TeamNews &t)
{
    t.count.v.store(0, std::memory_order_relaxed);
    t.sleepers.v.store(0, std::memory_order_relaxed);
}

struct Flow {
    Store s;
    int32_t first, panels, groups, ring;
    Blocked *slot;      /* ring entries, each with its buffer */
    FlowCount *arrived; /* per ring entry: groups of that panel that have received every panel before it */
    FlowCount *busy;    /* per ring entry: 1 while its rows are still to be copied out of the buffer */
    FlowCount *group;   /* per group: its next panel times 2, plus 1 while a member has it */
    int32_t rc;
    FlowCount ready;    /* panels published, FLOW_FAILED after a zero pivot */
    FlowCount border;   /* as a group's, for the border rows */
    alignas(64) std::atomic<uint64_t> columns; /* (panel + 1) << 32 | its next column task */
    FlowCount columnsDone;
    /* Changed whenever a panel or its columns come out. */
    TeamNews news;
};

/* An idle member's wait: spins, then yields, then sleeps until there is
 * news, at most a fifth of a millisecond, so that it still comes to take
 * over what a member held back by the system has left. */
constexpr int32_t FLOW_SPINS = 4096, FLOW_YIELDS = 64;

void flowIdle(Flow &f, int32_t seen, int32_t idle)
{
    if (newsSeen(f.news) != seen) return;
    if (idle < FLOW_SPINS) {
#if defined(__GNUC__) && defined(__x86_64__)
        _mm_pause();
#endif
        return;
    }
    if (idle < FLOW_SPINS + FLOW_YIELDS) {
        std::this_thread::yield();
        return;
    }
    newsSleep(f.news, seen);
}

inline void flowPause(int32_t &spins)
{
    if (++spins < (1 << 14)) {
#if defined(__GNUC__) && defined(__x86_64__)
        _mm_pause();
#endif
    } else {
        std::this_thread::yield();
    }
}

/* The first panel that reaches group g, and the panel the group waits for
 * (its own, or the number of panels for the rows after the last one). */
inline int32_t flowFrom(const Flow &f, int32_t g)
{
    const int32_t x = 4 * g - (PANEL - 1) - f.s.bw;
    return x < 0 ? 0 : x / PANEL + 1;
}
inline int32_t flowTo(const Flow &f, int32_t g)
{
    const int32_t j = g / (PANEL / 4);
    return j < f.panels ? j : f.panels;
}
/* The groups after the last that the first r panels reach. */
inline int32_t flowReach(const Flow &f, int32_t r)
{
    if (r <= 0) return 0;
    const int32_t end = bandEnd(f.s, f.first + PANEL * r - 1);
    const int32_t g = (end - f.first + 3) / 4;
    return g < f.groups ? g : f.groups;
}

/* Takes the next panel of a state word (a group's or the border's) when
 * it is below `below`; returns it, or -1. */
inline int32_t flowTake(std::atomic<int32_t> &state, int32_t below)
{
    int32_t w = state.load(std::memory_order_acquire);
    if ((w & 1) || (w >> 1) >= below) return -1;
    if (!state.compare_exchange_strong(w, w | 1, std::memory_order_acq_rel)) return -1;
    return w >> 1;
}

void flowBorder(Flow &f, int32_t p)
{
    panelIntoBorder(f.slot[p % f.ring]);
    f.border.v.store(2 * (p + 1), std::memory_order_release);
}

/* Panel q, its columns done, goes to the rows. */
void flowPublish(Flow &f, int32_t q)
{
    Blocked &b = f.slot[q % f.ring];
    f.arrived[q % f.ring].v.store(0, std::memory_order_relaxed);
    f.busy[q % f.ring].v.store(1, std::memory_order_relaxed);
    f.ready.v.store(q + 1, std::memory_order_release);
    newsAnnounce(f.news);
    for (int32_t q0 = 0; q0 < PANEL; q0 += 4) panelRowsScaled(b, q0);
    f.busy[q % f.ring].v.store(0, std::memory_order_release);
}

/* Panel q's triangle, its columns then handed out, or the panel published
 * at once when nothing lies right of its triangle; false on a zero pivot,
 * which ends the flow. Whether there are columns is read here, before
 * anyone else may take the panel further: once its columns are handed out
 * the panel can be published and its ring entry taken by a later panel,
 * so a caller that looked at the entry afterwards could see that later
 * panel's columns, and publish this one a second time. */
bool flowTriangle(Flow &f, int32_t q)
{
    Blocked &b = f.slot[q % f.ring];
    if (q >= f.ring) {
        int32_t spins = 0;
        for (;;) {
            const int32_t w = f.border.v.load(std::memory_order_acquire);
            if (f.s.m == 0 || (w >> 1) >= q - f.ring + 1) break;
            const int32_t p = flowTake(f.border.v, q - f.ring + 1);
            if (p >= 0)
                flowBorder(f, p);
            else
                flowPause(spins);
        }
        while (f.busy[q % f.ring].v.load(std::memory_order_acquire) != 0) flowPause(spins);
    }
    b.k0 = b.k1 = f.first + q * PANEL;
    nextPanel(b);
    if (b.rc != 0) {
        f.rc = b.rc;
        f.ready.v.store(FLOW_FAILED, std::memory_order_release);
        newsAnnounce(f.news);
        return false;
    }
    if (b.chunks == 0) {
        flowPublish(f, q);
        return true;
    }
    f.columnsDone.v.store(0, std::memory_order_relaxed);
    f.columns.store((uint64_t)(q + 1) << 32, std::memory_order_release);
    newsAnnounce(f.news);
    return true;
}

/* A member's multipliers of the panel whose column tasks it took last. */
struct OwnMultipliers {
    Multipliers m;
    int32_t panel;
};

/* A column task of panel r (the panel after those published) if one is
 * left: done, and the panel published after the last. */
bool flowColumns(Flow &f, int32_t r, OwnMultipliers &own)
{
    uint64_t w = f.columns.load(std::memory_order_acquire);
    if ((int32_t)(w >> 32) != r + 1) return false;
    Blocked &b = f.slot[r % f.ring];
    const int32_t chunks = b.chunks;
    for (;;) {
        const int32_t c = (int32_t)(w & 0xffffffffu);
        if ((int32_t)(w >> 32) != r + 1 || c >= chunks) return false;
        if (f.columns.compare_exchange_weak(w, w + 1, std::memory_order_acq_rel)) {
            if (own.panel != r) {
                panelMultipliers(b, own.m);
                own.panel = r;
            }
            panelColumns(b, own.m, c);
            if (f.columnsDone.v.fetch_add(1, std::memory_order_acq_rel) == chunks - 1) flowPublish(f, r);
            return true;
        }
    }
}

/* Group g, taken with its next panel p: receives it; false when that ends
 * the flow. */
bool flowGroup(Flow &f, int32_t g, int32_t p, double *W)
{
    panelIntoRows(f.slot[p % f.ring], f.first + 4 * g, W);
    f.group[g].v.store(2 * (p + 1), std::memory_order_release);
    const int32_t to = flowTo(f, g);
    if (p + 1 < to || to >= f.panels) return true;
    if (f.arrived[to % f.ring].v.fetch_add(1, std::memory_order_acq_rel) != PANEL / 4 - 1) return true;
    return flowTriangle(f, to);
}

/* Tries the groups g0, g0 + step, .. below g1 in turn; true when one was
 * taken (*go false if that ended the flow). */
bool flowGroups(Flow &f, int32_t g0, int32_t g1, int32_t step, int32_t r, double *W, bool *go)
{
    for (int32_t g = g0; g < g1; g += step) {
        const int32_t to = flowTo(f, g);
        const int32_t p = flowTake(f.group[g].v, r < to ? r : to);
        if (p < 0) continue;
        *go = flowGroup(f, g, p, W);
        return true;
    }
    return false;
}

void flowMember(void *context, int32_t member, int32_t size)
{
    Flow &f = *(Flow *)context;
    alignas(64) double W[PANEL * 4];
    OwnMultipliers own;
    own.panel = -1;
    if (member == 0) {
        if (!flowTriangle(f, 0)) return;
    }
    int32_t idle = 0;
    for (;;) {
        const int32_t seen = newsSeen(f.news);
        const int32_t r = f.ready.v.load(std::memory_order_acquire);
        if (r == FLOW_FAILED) return;
        if (r < f.panels && flowColumns(f, r, own)) {
            idle = 0;
            continue;
        }
        /* groups of the panels published are done */
        const int32_t lo = PANEL / 4 * r, hi = flowReach(f, r);
        const int32_t mine = lo + ((member - lo) % size + size) % size;
        /* the groups of the panel next to be eliminated hold up everyone:
         * a member takes its own, then any left, before its others */
        const int32_t next = lo + PANEL / 4 < hi ? lo + PANEL / 4 : hi;
        bool go = true;
        if (flowGroups(f, mine, next, size, r, W, &go) || (size > 1 && flowGroups(f, lo, next, 1, r, W, &go)) ||
            flowGroups(f, mine, hi, size, r, W, &go)) {
            if (!go) return;
            idle = 0;
            continue;
        }
        /* a group two panels or more behind: its member has more than its
         * share, so any member helps at once */
        if (size > 1 && r > 1 && flowGroups(f, lo, hi, 1, r - 1, W, &go)) {
            if (!go) return;
            idle = 0;
            continue;
        }
        const int32_t borderNext = f.border.v.load(std::memory_order_acquire) >> 1;
        if (f.s.m > 0 && borderNext < r) {
            const int32_t p = flowTake(f.border.v, r);
            if (p >= 0) {
                flowBorder(f, p);
                idle = 0;
                continue;
            }
        }
        /* nothing of its own: done when every own group is */
        if (r == f.panels && (f.s.m == 0 || borderNext == f.panels)) {
            bool left = false;
            for (int32_t g = mine; g < f.groups && !left; g += size)
                left = f.group[g].v.load(std::memory_order_acquire) != 2 * flowTo(f, g);
            if (!left) return;
        }
        /* then what others have left, after a while */
        if (++idle > FLOW_SPINS && size > 1) {
            if (flowGroups(f, lo, hi, 1, r, W, &go)) {
                if (!go) return;
                idle = 0;
                continue;
            }
        }
        flowIdle(f, seen, idle);
    }
}

/* The flow on `members` threads; false when its ring cannot be had (then
 * nothing has been done). */
bool factorFlow(const Store &s, int32_t f0, const Tiles &tiles, int32_t members, int32_t *rc)
{
    Flow f;
    f.s = s;
    f.first = f0;
    f.panels = (s.nb - f0) / PANEL;
    f.groups = (s.nb - f0 + 3) / 4;
    f.ring = (s.bw + PANEL - 1) / PANEL + 2;
    f.rc = 0;
    const size_t columns = (size_t)((s.bw + 14) & ~7) + ((s.m + 7) & ~7) + 16;
    const size_t buffer = (size_t)PANEL * columns * sizeof(double);
    const size_t records = (sizeof(Blocked) * f.ring + 63) & ~(size_t)63;
    const size_t counts = (size_t)2 * f.ring + f.groups;
    const size_t bytes = buffer * f.ring + records + sizeof(FlowCount) * counts + 64;
    void *memory = std::malloc(bytes);
    if (!memory) return false;
    char *at = (char *)(((uintptr_t)memory + 63) & ~(uintptr_t)63);
    double *buffers = (double *)at;
    f.slot = (Blocked *)(at + buffer * f.ring);
    f.arrived = (FlowCount *)(at + buffer * f.ring + records);
    f.busy = f.arrived + f.ring;
    f.group = f.busy + f.ring;
    for (int32_t i = 0; i < f.ring; i++) {
        Blocked *b = new (&f.slot[i]) Blocked;
        b->s = s;
        b->tiles = tiles;
        b->P = buffers + (size_t)PANEL * columns * i;
        b->mult = nullptr;
        b->first = f0;
        b->rc = b->done = 0;
        b->stage = PANEL_ROWS_STAGE;
    }
    for (size_t i = 0; i < counts; i++) new (&f.arrived[i]) FlowCount;
    for (int32_t i = 0; i < f.ring; i++) {
        f.arrived[i].v.store(0, std::memory_order_relaxed);
        f.busy[i].v.store(0, std::memory_order_relaxed);
    }
    for (int32_t g = 0; g < f.groups; g++) f.group[g].v.store(2 * flowFrom(f, g), std::memory_order_relaxed);
    f.ready.v.store(0, std::memory_order_relaxed);
    f.border.v.store(0, std::memory_order_relaxed);
    f.columns.store(0, std::memory_order_relaxed);
    f.columnsDone.v.store(0, std::memory_order_relaxed);
    newsReset(f.news);
    TriTeamRun(members, flowMember, &f);
    std::free(memory);
    *rc = f.rc;
    return true;
}

/* Multiply-adds a member should have in each panel for a team to pay. */
constexpr int64_t MEMBER_PANEL_WORK = 65536;

/* Each element receives the same products in the same order whatever the
 * team: a panel's rows are the same tasks, each formed by one member. */
int32_t factorBlocked(const Store &s, int32_t f)
{
    static const Tiles tiles = chooseTiles();
    const int64_t panelWork = (int64_t)PANEL * s.bw * (s.bw / 2 + s.m);
    const int32_t panels = (s.nb - f) / PANEL;
    const int32_t members = TriPoolMembers(panelWork, panelWork * panels, MEMBER_PANEL_WORK);
    if (members > 1 && panels > 0) {
        int32_t rc = 0;
        if (factorFlow(s, f, tiles, members, &rc)) return rc != 0 ? rc : factor(s, f + panels * PANEL);
    }
    alignas(64) double P[PANEL * (PANEL_COLUMNS + 16)];
    Multipliers mult;
    Blocked b;
    b.s = s;
    b.tiles = tiles;
    b.P = P;
    b.mult = &mult;
    b.k0 = b.k1 = b.first = f;
    b.stage = PANEL_ROWS_STAGE;
    b.rc = b.done = 0;
    TriTeamRunPhases(members, blockedStep, blockedTask, &b);
    if (b.rc != 0) return b.rc;
    return factor(s, b.k0);
}

/* Sum of x[j] y[j], j < cnt, in eight independent partial sums, so that
 * the additions do not wait on one another. */
inline double dot(const double *__restrict x, const double *__restrict y, int32_t cnt)
{
    double p[8] = {0.0, 0.0, 0.0, 0.0, 0.0, 0.0, 0.0, 0.0};
    int32_t j = 0;
    for (; j + 8 <= cnt; j += 8)
        for (int32_t t = 0; t < 8; t++) p[t] += x[j + t] * y[j + t];
    double sum = ((p[0] + p[4]) + (p[1] + p[5])) + ((p[2] + p[6]) + (p[3] + p[7]));
    for (; j < cnt; j++) sum += x[j] * y[j];
    return sum;
}

/* The forward pass with U^T over the band rows from f on, row by row of U;
 * returns the first of them with a zero diagonal, n when none has one. */
KT_BAND_CLONES int32_t forwardBandRows(const Store &s, int32_t f, double *r)
{
    const int32_t nb = s.nb, m = s.m;
    int32_t z = s.n;
    for (int32_t k = f; k < nb; k++) {
        const double *uk = row(s, k) - k;
        if (uk[k] == 0.0 && z == s.n) z = k;
        const double rk = r[k];
        if (rk == 0.0) continue;
        const int32_t be = bandEnd(s, k);
        for (int32_t j = k + 1; j < be; j++) r[j] -= uk[j] * rk;
        const double *bk = border(s, k);
        for (int32_t q = 0; q < m; q++) r[nb + q] -= bk[q] * rk;
    }
    return z;
}

/* The forward pass with U^T over the border rows from k0 (k0 >= nb) on. */
KT_BAND_CLONES void forwardBorderRows(const Store &s, int32_t k0, double *r)
{
    const int32_t n = s.n, nb = s.nb, m = s.m;
    for (int32_t k = k0; k < n; k++) {
        const double rk = r[k];
        if (rk == 0.0) continue;
        const double *bk = border(s, k);
        for (int32_t q = k - nb + 1; q < m; q++) r[nb + q] -= bk[q] * rk;
    }
}

/* Border row i's sum of U(i, j) x(j) over the border columns after it. */
KT_BAND_CLONES double borderRowSum(const Store &s, int32_t i, const double *x)
{
    const int32_t nb = s.nb, m = s.m;
    const double *bi = border(s, i);
    double sum = 0.0;
    for (int32_t q = i - nb + 1; q < m; q++) sum += bi[q] * x[nb + q];
    return sum;
}

/* The solution of narrow bands, row by row. */
KT_BAND_CLONES int32_t solve(const Store &s, int32_t f, double *r)
{
    const int32_t n = s.n, nb = s.nb, m = s.m;
    /* Forward with U^T, row by row of U: the band rows, then the border's. */
    (void)forwardBandRows(s, f, r);
    forwardBorderRows(s, f > nb ? f : nb, r);
    for (int32_t i = f; i < n; i++) {
        const double d = row(s, i)[0];
        if (d == 0.0) return 1;
        r[i] = r[i] / d;
    }
    for (int32_t i = n - 2; i >= f; i--) {
        double sum = 0.0;
        if (i < nb) {
            const double *ui = row(s, i) - i;
            const int32_t be = bandEnd(s, i);
            sum = dot(ui + i + 1, r + i + 1, be - i - 1);
            const double *bi = border(s, i);
            for (int32_t q = 0; q < m; q++) sum += bi[q] * r[nb + q];
        } else {
            sum = borderRowSum(s, i, r);
        }
        r[i] -= sum;
    }
    return 0;
}

/* ---- the solution of wide bands in blocks of rows ----
 *
 * The band rows from first on go in blocks of SOLVE_BLOCK rows. Forward,
 * every entry r(j) receives -U(k, j) r(k) from the rows k before it that
 * reach it, k ascending, exactly as row by row above: a block's entries
 * receive the blocks before them that reach them, one step per block in
 * order, each once that block is finished, then, in the last step, the
 * block's own rows. The border entries receive the band rows block by
 * block in order, and the border rows' own on the caller's thread. On one
 * thread the forward pass is the one above: the results do not depend on
 * the blocks.
 *
 * Back, from the last block up, row i of block J sums U(i, j) x(j) in
 * eight partial sums by column (j - first) mod 8: one step per block after
 * J that it reaches, from the farthest in to J + 1, then its own block from
 * the row after i on; that sum and the border's, taken as row by row, come
 * off r(i) / d(i). The order is fixed by the matrix and first alone.
 *
 * On a team every step is a task that any member may take once the step
 * before it in its block is done (a member first takes the blocks of its
 * own, then the one that holds up the rest, then, after a while, any), so
 * that a member the system holds back holds up at most one step; each step
 * is formed in one order whoever forms it, and the solution is the same at
 * every team size. */
constexpr int32_t SOLVE_BLOCK = 32;
/* Narrower bands go row by row: too few blocks reach a row for a team. */
constexpr int32_t SOLVE_MIN_BAND = 4 * SOLVE_BLOCK;
/* Multiply-adds a member should have for a team to pay. Reading the band
 * is most of the time, so the work is counted four times. */
constexpr int64_t SOLVE_MEMBER_WORK = (int64_t)1 << 17;
/* An idle member's spins before it sleeps, and the spins after which it
 * takes other members' blocks. */
constexpr int32_t SOLVE_SPINS = 16384, SOLVE_OTHERS = 4096;

struct Solution {
    Store s;
    int32_t f, blocks, window;
    bool back;
    double *r;
    FlowCount *state;     /* per block, the pass's order: its next step times 2, plus 1 while a member has it */
    double (*P)[SOLVE_BLOCK][8]; /* back: the partial sums of the blocks in the window, by block mod window */
    FlowCount borderNext; /* blocks whose products the border entries have, times 2, plus 1 while a member has it */
    FlowCount zero;       /* the first band row with a zero diagonal, n when none */
    TeamNews news;        /* blocks finished */
};

inline void solvePrefetch(const double *p, int32_t cnt)
{
#if defined(__GNUC__)
    for (int32_t q = 0; q < cnt; q += 8) __builtin_prefetch(p + q);
#endif
}

inline void noteZero(Solution &v, int32_t k)
{
    int32_t z = v.zero.v.load(std::memory_order_relaxed);
    while (k < z && !v.zero.v.compare_exchange_weak(z, k, std::memory_order_relaxed)) {
    }
}

/* The band rows of block J (the blocks in row order). */
inline int32_t blockRow(const Solution &v, int32_t J) { return v.f + J * SOLVE_BLOCK; }
inline int32_t blockEnd(const Solution &v, int32_t J)
{
    const int32_t e = v.f + (J + 1) * SOLVE_BLOCK;
    return e < v.s.nb ? e : v.s.nb;
}
/* Forward: the first block that reaches block J. Back: the last block that
 * block J reaches. */
inline int32_t firstSource(const Solution &v, int32_t J)
{
    const int32_t k = blockRow(v, J) - v.s.bw + 1;
    return k > v.f ? (k - v.f) / SOLVE_BLOCK : 0;
}
inline int32_t lastSource(const Solution &v, int32_t J)
{
    return (bandEnd(v.s, blockEnd(v, J) - 1) - 1 - v.f) / SOLVE_BLOCK;
}
/* Block J's steps, the last forming its own rows. */
inline int32_t blockSteps(const Solution &v, int32_t J)
{
    return v.back ? lastSource(v, J) - J + 1 : J - firstSource(v, J) + 1;
}
/* Block t of the pass's order. */
inline int32_t passBlock(const Solution &v, int32_t t) { return v.back ? v.blocks - 1 - t : t; }
inline bool finished(const Solution &v, int32_t t)
{
    return (v.state[t].v.load(std::memory_order_acquire) >> 1) >= blockSteps(v, passBlock(v, t));
}

/* Forward step: block J's entries, r(j0 .. j1 - 1), receive the rows of
 * block S before it from row k0 on, or, S = J, its own rows. */
KT_BAND_CLONES_WIDE void forwardStep(Solution &v, int32_t J, int32_t S)
{
    const Store &s = v.s;
    const int32_t j0 = blockRow(v, J), j1 = blockEnd(v, J);
    double *r = v.r;
    /* the entries in hand, so that no line of another block's is written
     * for long */
    alignas(64) double x[SOLVE_BLOCK];
    for (int32_t j = j0; j < j1; j++) x[j - j0] = r[j];
    if (S < J) {
        const int32_t first = j0 - s.bw + 1;
        const int32_t k0 = blockRow(v, S) > first ? blockRow(v, S) : first, k1 = blockEnd(v, S);
        const bool whole = j1 - j0 == SOLVE_BLOCK;
        for (int32_t k = k0; k < k1; k++) {
            const double rk = r[k];
            if (rk == 0.0) continue;
            const double *__restrict uk = row(s, k) - k + j0;
            const int32_t be = bandEnd(s, k);
            if (whole && be >= j1) {
                for (int32_t t = 0; t < SOLVE_BLOCK; t++) x[t] -= uk[t] * rk;
            } else {
                const int32_t hi = (be < j1 ? be : j1) - j0;
                for (int32_t t = 0; t < hi; t++) x[t] -= uk[t] * rk;
            }
        }
        /* the next step's rows, ahead */
        if (S + 1 < J) {
            for (int32_t k = blockRow(v, S + 1); k < blockEnd(v, S + 1); k++) solvePrefetch(row(s, k) - k + j0, j1 - j0);
        } else {
            for (int32_t k = j0; k < j1; k++) solvePrefetch(row(s, k), j1 - k);
        }
    } else {
        for (int32_t k = j0; k < j1; k++) {
            const double *uk = row(s, k) - k;
            if (uk[k] == 0.0) noteZero(v, k);
            const double rk = x[k - j0];
            if (rk == 0.0) continue;
            const int32_t be = bandEnd(s, k);
            const int32_t hi = be < j1 ? be : j1;
            for (int32_t j = k + 1; j < hi; j++) x[j - j0] -= uk[j] * rk;
        }
    }
    for (int32_t j = j0; j < j1; j++) r[j] = x[j - j0];
}

/* P[t] += u[j] x[j] over j in [c0, c1), t = (j - base) mod 8. */
inline void laneDot(double *__restrict P, const double *__restrict u, const double *__restrict x, int32_t c0, int32_t c1,
                    int32_t base)
{
    int32_t j = c0;
    for (; j < c1 && ((j - base) & 7); j++) P[(j - base) & 7] += u[j] * x[j];
    for (; j + 8 <= c1; j += 8)
        for (int32_t t = 0; t < 8; t++) P[t] += u[j + t] * x[j + t];
    for (; j < c1; j++) P[(j - base) & 7] += u[j] * x[j];
}

/* Back step: the partial sums P of block J's rows receive the columns of
 * block S after it (its unknowns x), or, S = J, the block's own, which then
 * gives its unknowns. */
KT_BAND_CLONES_WIDE void backStep(Solution &v, int32_t J, int32_t S, double (*__restrict P)[8])
{
    const Store &s = v.s;
    const int32_t f = v.f, nb = s.nb, m = s.m;
    const int32_t i0 = blockRow(v, J), i1 = blockEnd(v, J);
    double *r = v.r;
    if (S > J) {
        const int32_t c0 = blockRow(v, S), c1 = blockEnd(v, S);
        const bool whole = c1 - c0 == SOLVE_BLOCK;
        const double *__restrict xc = r + c0;
        for (int32_t i = i0; i < i1; i++) {
            const int32_t be = bandEnd(s, i);
            if (be <= c0) continue;
            const double *__restrict u = row(s, i) - i + c0;
            double *__restrict p = P[i - i0];
            if (whole && be >= c1) {
                for (int32_t j = 0; j < SOLVE_BLOCK; j += 8)
                    for (int32_t t = 0; t < 8; t++) p[t] += u[j + t] * xc[j + t];
            } else {
                laneDot(p, u, xc, 0, (be < c1 ? be : c1) - c0, f - c0);
            }
            /* the next step's columns, ahead */
            solvePrefetch(u - SOLVE_BLOCK, SOLVE_BLOCK);
        }
        return;
    }
    /* the block's unknowns in hand, x[i - i0] for x(i), out at the end */
    alignas(64) double x[SOLVE_BLOCK];
    for (int32_t i = i1 - 1; i >= i0; i--) {
        const double *ui = row(s, i) - i;
        double *p = P[i - i0];
        laneDot(p, ui + i0, x, i + 1 - i0, i1 - i0, f - i0);
        const double *bi = border(s, i);
        double bsum = 0.0;
        for (int32_t q = 0; q < m; q++) bsum += bi[q] * r[nb + q];
        const double sum = ((p[0] + p[4]) + (p[1] + p[5])) + ((p[2] + p[6]) + (p[3] + p[7]));
        x[i - i0] = r[i] / ui[i] - (sum + bsum);
    }
    for (int32_t i = i0; i < i1; i++) r[i] = x[i - i0];
}

/* Block t of the pass's order, all its steps, on one thread. */
void blockAlone(Solution &v, int32_t t, double (*P)[8])
{
    const int32_t J = passBlock(v, t);
    if (v.back) {
        for (int32_t i = 0; i < SOLVE_BLOCK; i++)
            for (int32_t q = 0; q < 8; q++) P[i][q] = 0.0;
        for (int32_t S = lastSource(v, J); S >= J; S--) backStep(v, J, S, P);
    } else {
        for (int32_t S = firstSource(v, J); S <= J; S++) forwardStep(v, J, S);
    }
}

/* The border entries receive the band rows of the finished blocks from the
 * next on, when no other member has them; true when it did any. (Compiled
 * as the row-by-row pass, so that its products are fused, or not, in the
 * same way.) */
KT_BAND_CLONES bool forwardBorder(Solution &v)
{
    const Store &s = v.s;
    const int32_t m = s.m, nb = s.nb;
    int32_t w = v.borderNext.v.load(std::memory_order_acquire);
    if ((w & 1) || (w >> 1) >= v.blocks || !finished(v, w >> 1)) return false;
    if (!v.borderNext.v.compare_exchange_strong(w, w | 1, std::memory_order_acq_rel)) return false;
    int32_t J = w >> 1;
    double *__restrict rb = v.r + nb;
    do {
        for (int32_t k = blockRow(v, J); k < blockEnd(v, J); k++) {
            const double rk = v.r[k];
            if (rk == 0.0) continue;
            const double *__restrict bk = border(s, k);
            for (int32_t q = 0; q < m; q++) rb[q] -= bk[q] * rk;
        }
        J++;
    } while (J < v.blocks && finished(v, J));
    v.borderNext.v.store(2 * J, std::memory_order_release);
    return true;
}

/* The source block of step `step` of block J, and whether that block is
 * finished (the block itself always is). */
inline int32_t stepSource(const Solution &v, int32_t J, int32_t step)
{
    return v.back ? lastSource(v, J) - step : firstSource(v, J) + step;
}
inline bool sourceReady(const Solution &v, int32_t J, int32_t S)
{
    return S == J || finished(v, v.back ? v.blocks - 1 - S : S);
}

/* Takes block t (the pass's order) when no member has it and its next step
 * may be done, and does its steps as far as the blocks they need are
 * finished. True when it did any. */
bool takeSteps(Solution &v, int32_t t)
{
    std::atomic<int32_t> &word = v.state[t].v;
    int32_t w = word.load(std::memory_order_acquire);
    if (w & 1) return false;
    const int32_t J = passBlock(v, t), steps = blockSteps(v, J);
    int32_t step = w >> 1;
    if (step >= steps || !sourceReady(v, J, stepSource(v, J, step))) return false;
    if (!word.compare_exchange_strong(w, w | 1, std::memory_order_acq_rel)) return false;
    double(*P)[8] = v.back ? v.P[t % v.window] : nullptr;
    if (v.back && step == 0)
        for (int32_t i = 0; i < SOLVE_BLOCK; i++)
            for (int32_t q = 0; q < 8; q++) P[i][q] = 0.0;
    do {
        const int32_t S = stepSource(v, J, step);
        if (v.back)
            backStep(v, J, S, P);
        else
            forwardStep(v, J, S);
        step++;
    } while (step < steps && sourceReady(v, J, stepSource(v, J, step)));
    word.store(2 * step);
    if (step == steps) {
        newsAnnounce(v.news);
    }
    return true;
}

/* Waits for news (a block finished) that the member has not seen: spins,
 * returning now and then so that the member may look at others' blocks,
 * then sleeps (newsSleep). */
void solveIdle(Solution &v, int32_t seen, int32_t &idle)
{
    while (newsSeen(v.news) == seen) {
        if (++idle >= SOLVE_SPINS) {
            newsSleep(v.news, seen);
            return;
        }
        if (idle % SOLVE_OTHERS == 0) return;
#if defined(__GNUC__) && defined(__x86_64__)
        _mm_pause();
#endif
    }
}

void solutionMember(void *context, int32_t member, int32_t size)
{
    Solution &v = *(Solution *)context;
    const bool border = !v.back && v.s.m > 0;
    int32_t lo = 0, idle = 0;
    for (;;) {
        const int32_t seen = newsSeen(v.news);
        while (lo < v.blocks && finished(v, lo)) lo++;
        if (lo == v.blocks && (!border || (v.borderNext.v.load(std::memory_order_acquire) >> 1) == v.blocks)) return;
        const int32_t hi = lo + v.window < v.blocks ? lo + v.window : v.blocks;
        bool any = false;
        /* its own blocks, then the one holding up the rest, then any */
        for (int32_t t = lo + ((member - lo) % size + size) % size; t < hi && !any; t += size) any = takeSteps(v, t);
        if (!any && lo < hi) any = takeSteps(v, lo);
        if (!any && border) any = forwardBorder(v);
        if (!any && idle >= SOLVE_OTHERS)
            for (int32_t t = lo + 1; t < hi && !any; t++) any = takeSteps(v, t);
        if (any) {
            idle = 0;
            continue;
        }
        solveIdle(v, seen, idle);
    }
}

/* Sets up a pass; on a team of one, runs it. */
void solutionPass(Solution &v, bool back, int32_t members)
{
    v.back = back;
    v.borderNext.v.store(0, std::memory_order_relaxed);
    if (members > 1) {
        for (int32_t t = 0; t < v.blocks; t++) v.state[t].v.store(0, std::memory_order_relaxed);
        TriTeamRun(members, solutionMember, &v);
        return;
    }
    if (!back) {
        noteZero(v, forwardBandRows(v.s, v.f, v.r));
        return;
    }
    alignas(64) double P[SOLVE_BLOCK][8];
    for (int32_t t = 0; t < v.blocks; t++) blockAlone(v, t, P);
}

/* Between the passes, as row by row: the border rows forward; 1 at the
 * first zero diagonal (z when a band row has it, n when none does), the
 * rows before it divided; else the border rows' unknowns. */
KT_BAND_CLONES int32_t borderRows(const Store &s, int32_t f, int32_t z, double *r)
{
    const int32_t n = s.n, nb = s.nb;
    forwardBorderRows(s, nb, r);
    for (int32_t i = nb; i < n && z == n; i++)
        if (row(s, i)[0] == 0.0) z = i;
    if (z < n) {
        for (int32_t i = f; i < z; i++) r[i] = r[i] / row(s, i)[0];
        return 1;
    }
    for (int32_t i = nb; i < n; i++) r[i] = r[i] / row(s, i)[0];
    for (int32_t i = n - 2; i >= nb; i--) r[i] -= borderRowSum(s, i, r);
    return 0;
}

int32_t solveBlocked(const Store &s, int32_t f, double *r)
{
    const int32_t n = s.n, nb = s.nb, m = s.m;
    Solution v;
    v.s = s;
    v.f = f;
    v.r = r;
    v.blocks = (nb - f + SOLVE_BLOCK - 1) / SOLVE_BLOCK;
    v.window = (s.bw + SOLVE_BLOCK - 1) / SOLVE_BLOCK + 2;
    const int64_t work = (int64_t)(n - f) * (s.bw + m);
    int32_t members = TriPoolMembers(work, 4 * work, SOLVE_MEMBER_WORK);
    const size_t sums = sizeof(double) * SOLVE_BLOCK * 8 * (size_t)v.window;
    void *memory = members > 1 ? std::malloc(sums + sizeof(FlowCount) * (size_t)v.blocks + 64) : nullptr;
    if (!memory) members = 1;
    char *at = (char *)(((uintptr_t)memory + 63) & ~(uintptr_t)63);
    v.P = memory ? (double(*)[SOLVE_BLOCK][8])at : nullptr;
    v.state = memory ? (FlowCount *)(at + sums) : nullptr;
    for (int32_t t = 0; memory && t < v.blocks; t++) new (&v.state[t]) FlowCount;
    v.zero.v.store(n, std::memory_order_relaxed);
    newsReset(v.news);
    solutionPass(v, false, members);
    const int32_t rc = borderRows(s, f, v.zero.v.load(std::memory_order_relaxed), r);
    if (rc == 0) solutionPass(v, true, members);
    std::free(memory);
    return rc;
}

/* Solution with the factor in s, rows from f on. */
int32_t solution(const Store &s, int32_t f, double *r)
{
    if (s.bw < SOLVE_MIN_BAND || s.nb - f < SOLVE_MIN_BAND) return solve(s, f, r);
    return solveBlocked(s, f, r);
}

/*
 * Selected inverse. Row i of the factor reaches the columns S(i) (band
 * i+1 .. bandEnd(i)-1, then the border). With u = U(i, S) and Z the inverse
 * rows below i (already formed), z = -Z(S, S) u and Z(i, i) = 1/d(i) - u.z.
 * Z(S, S) is read from the stored upper rows of S, each row once, as a
 * symmetric product: element l of z receives -Z(k, l) u(k) from every row k
 * of S before l (its column l, read as row k), then the product of row l
 * with u from l on. z goes to `work`, then over row i.
 *
 * The elements of z are independent of one another, so a band row's z is
 * formed by the team in ranges of its elements, each element by one member
 * in the order above; the member that finishes last forms Z(i, i) and
 * writes the row.
 */
struct Inverse {
    Store s;
    int32_t f;
    double *z;      /* the work row: z over the band columns, then the border */
    int32_t i;      /* the band row in hand, f - 1 when none is left */
    int32_t L;      /* its band columns */
    int32_t ranges; /* tasks of a row */
};

/* Row k's product with u from its diagonal on: cnt band elements (ut[0]
 * pairs with zk[0]), then the border; four independent sums. */
inline double rowTimesU(const double *zk, const double *ut, double uk, int32_t cnt, const double *zkB, const double *uB,
                        int32_t m)
{
    double s0 = zk[0] * uk, s1 = 0.0, s2 = 0.0, s3 = 0.0;
    int32_t t = 1;
    for (; t + 4 <= cnt; t += 4) {
        s0 += zk[t] * ut[t];
        s1 += zk[t + 1] * ut[t + 1];
        s2 += zk[t + 2] * ut[t + 2];
        s3 += zk[t + 3] * ut[t + 3];
    }
    for (; t < cnt; t++) s0 += zk[t] * ut[t];
    double acc = (s0 + s1) + (s2 + s3);
    for (int32_t q = 0; q < m; q++) acc += zkB[q] * uB[q];
    return acc;
}

/* Elements [e0, e1) of z for band row i: band elements below L, border
 * elements L + q. */
KT_BAND_CLONES void bandRowElements(const Inverse &v, int32_t e0, int32_t e1)
{
    const Store &s = v.s;
    const int32_t i = v.i, L = v.L, m = s.m, nb = s.nb;
    const double *ui = row(s, i) + 1; /* [l] is column i + 1 + l */
    const double *uB = border(s, i);  /* [q] is column nb + q */
    double *zb = v.z, *zB = v.z + L;
    const int32_t b0 = e0 < L ? e0 : L, b1 = e1 < L ? e1 : L;
    const int32_t q0 = e0 > L ? e0 - L : 0, q1 = e1 > L ? e1 - L : 0;
    for (int32_t c = b0; c < b1; c++) zb[c] = 0.0;
    for (int32_t q = q0; q < q1; q++) zB[q] = 0.0;
    for (int32_t l = 0; l < b1; l++) {
        const int32_t k = i + 1 + l;
        const double *__restrict zk = row(s, k) - l; /* [c] is column i + 1 + c */
        const double uk = ui[l];
        const int32_t from = b0 > l + 1 ? b0 : l + 1;
        double *__restrict zt = zb;
        for (int32_t c = from; c < b1; c++) zt[c] -= zk[c] * uk;
        if (l >= b0) zb[l] -= rowTimesU(zk + l, ui + l, uk, L - l, border(s, k), uB, m);
    }
    if (q1 <= q0) return;
    for (int32_t l = 0; l < L; l++) {
        const double *__restrict zkB = border(s, i + 1 + l);
        const double uk = ui[l];
        double *__restrict zt = zB;
        for (int32_t q = q0; q < q1; q++) zt[q] -= zkB[q] * uk;
    }
    for (int32_t p = 0; p < q1; p++) {
        const double *__restrict zk = border(s, nb + p);
        const double up = uB[p];
        const int32_t from = q0 > p + 1 ? q0 : p + 1;
        double *__restrict zt = zB;
        for (int32_t q = from; q < q1; q++) zt[q] -= zk[q] * up;
        if (p >= q0) {
            double acc = zk[p] * up;
            for (int32_t q = p + 1; q < m; q++) acc += zk[q] * uB[q];
            zB[p] -= acc;
        }
    }
}

/* Border row i: its columns i+1 .. n-1 are all border. */
KT_BAND_CLONES void borderRowInverse(const Store &s, int32_t i, double *z)
{
    const int32_t nb = s.nb, m = s.m, p0 = i - nb + 1;
    const double *ui = border(s, i);
    for (int32_t q = p0; q < m; q++) z[q] = 0.0;
    for (int32_t p = p0; p < m; p++) {
        const double *zk = border(s, nb + p);
        const double up = ui[p];
        double acc = zk[p] * up;
        for (int32_t q = p + 1; q < m; q++) {
            z[q] -= zk[q] * up;
            acc += zk[q] * ui[q];
        }
        z[p] -= acc;
    }
    double diag = 1.0 / row(s, i)[0];
    for (int32_t q = p0; q < m; q++) diag -= ui[q] * z[q];
    double *bi = border(s, i);
    for (int32_t q = p0; q < m; q++) bi[q] = z[q];
    row(s, i)[0] = diag;
}

/* The band row in hand finished from its z, then the next set up: run
 * once, between the rows, by one member. */
KT_BAND_CLONES void nextInverseRow(Inverse &v)
{
    const Store &s = v.s;
    const int32_t m = s.m;
    if (v.i < s.nb) {
        const int32_t i = v.i, L = v.L;
        const double *ui = row(s, i) + 1, *uB = border(s, i);
        const double *zb = v.z, *zB = v.z + L;
        double diag = 1.0 / row(s, i)[0];
        for (int32_t l = 0; l < L; l++) diag -= ui[l] * zb[l];
        for (int32_t q = 0; q < m; q++) diag -= uB[q] * zB[q];
        double *ri = row(s, i);
        for (int32_t l = 0; l < L; l++) ri[1 + l] = zb[l];
        double *bi = border(s, i);
        for (int32_t q = 0; q < m; q++) bi[q] = zB[q];
        ri[0] = diag;
    } else {
        /* the border rows, from the last up, before the first band row */
        for (int32_t i = s.n - 1; i >= s.nb && i >= v.f; i--) borderRowInverse(s, i, v.z);
    }
    v.i = (v.i < s.nb ? v.i : s.nb) - 1;
    if (v.i >= v.f) v.L = bandEnd(s, v.i) - v.i - 1;
}

/* A band row's phase: its z in `ranges` ranges of elements. */
int32_t inverseStep(void *context, int32_t *affinity)
{
    Inverse &v = *(Inverse *)context;
    nextInverseRow(v);
    return v.i < v.f ? 0 : v.ranges;
}

void inverseTask(void *context, int32_t t)
{
    Inverse &v = *(Inverse *)context;
    const int64_t count = (int64_t)v.L + v.s.m;
    bandRowElements(v, (int32_t)(count * t / v.ranges), (int32_t)(count * (t + 1) / v.ranges));
}

/* Multiply-adds of a row a member should have for a team to pay: a row
 * is one phase, and below this the waits between the rows cost more than
 * the team saves (bands with their border narrower than about 360 run on
 * the caller alone). */
constexpr int64_t MEMBER_ROW_WORK = 65536;

/*
 * Blocked selected inverse for wide bands: the band rows in blocks of
 * INV_BLOCK, I = [i0, i1), from the last up, so that Z(S, S) below a block
 * is read once for all its rows instead of once a row. S is the columns
 * right of the block that its rows reach: band i1 .. E - 1 (E the band
 * end of row i1 - 1), then the border. With U(I, I) the block's own unit
 * triangle,
 *   W = -U(I, S) Z(S, S),   Z(I, S) = U(I, I)^-1 W,
 *   Z(i, j) = -sum_{k in I, k > i} U(i, k) Z(k, j) - G(i, j),   G = U(I, S) Z(I, S)^T,
 *   Z(i, i) = 1/d(i) - sum_{k in I, k > i} U(i, k) Z(i, k) - G(i, i),
 * so every column of Z(I, S) is formed apart from the others: its W from
 * the column of Z(S, S), then the back substitution with the block's
 * triangle. U(I, S) is copied by columns to a dense buffer with zeros past
 * each row's band end; every element of Z(S, S) lies in the stored band (S
 * spans less than bw columns). Columns of Z(I, S) outside a row's profile
 * are not kept.
 *
 * The columns of S are the tasks of a block's phase, INV_RANGE at a time:
 * each forms its columns of Z(I, S) in tiles of INV_TILE columns by the
 * block's rows in registers, writes them to the rows and sums its share of
 * G. The first 32 columns of S are the rows of the block before, and only
 * they need its triangle: so the block's first task adds the shares of the
 * block before in the order of its tasks and forms that block's triangle
 * and diagonal before its own two ranges of columns, while the other tasks
 * already form theirs from the rows right of that triangle (the shares and
 * the block's triangle of U are kept for two blocks). Between the phases
 * one member only sets up the next block. An element of W is the sum of
 * U(r, t) Z(t, c) over t in S from the first on, fused products one after
 * the other (AVX-512 or AVX2 with FMA, the same products in either),
 * whatever its tile or task; the tasks are fixed by the block alone, so
 * nothing depends on the team. The tasks also copy the next block's U,
 * whose rows no task of this block touches. The buffers take about 1.3 MB
 * of the caller's stack.
 */
constexpr int32_t INV_BLOCK = 32;
constexpr int32_t INV_TILE = 4;       /* columns of a tile */
constexpr int32_t INV_COLUMNS = 1280; /* columns of S the buffers take */
/* Columns of S a task forms, a divisor of the block's height: the next
 * block's task t + INV_BLOCK / INV_RANGE has the columns of this one's task
 * t. */
constexpr int32_t INV_RANGE = 16;
constexpr int32_t INV_TASKS = INV_COLUMNS / INV_RANGE;
constexpr int32_t INV_BLOCK_MIN_BW = 64; /* narrower bands go row by row */
constexpr int32_t INV_G = INV_BLOCK * (INV_BLOCK + 1) / 2; /* a share of G: its upper triangle by rows */

/* Where element (r, j), r <= j, of a share of G lies. */
inline int32_t gAt(int32_t r, int32_t j) { return r * INV_BLOCK - r * (r - 1) / 2 + (j - r); }

/* What a block's triangle and diagonal are formed from once its columns
 * are done. */
struct BlockEnd {
    int32_t i0, i1, tasks;
    const double (*UIc)[INV_BLOCK];
    const double *G;
};

struct BlockInverse {
    Store s;
    int32_t f;
    double *UT; /* U(I, S) by columns: U(i0 + r, S column c) at [c * INV_BLOCK + r], rows past the block zero */
    double *UTn; /* the next block's, copied by this block's tasks when nextC > 0 */
    int32_t nextI0, nextI1, nextL, nextC;
    double *G;  /* each task's share of G: [t * INV_G + gAt(r, j)] */
    double *Gn; /* the other block's */
    double *z;  /* the work row, for the border rows */
    double (*UIc)[INV_BLOCK]; /* [k][r] U(i0 + r, i0 + k) for r < k < R, zero elsewhere */
    double (*UIcn)[INV_BLOCK];
    BlockEnd last;  /* the block before, its triangle still to be formed when `pending` */
    bool pending;
    int32_t colEnd[INV_BLOCK]; /* row i0 + r's band columns of S, zero past the block */
    int32_t i0, i1; /* the block in hand; i1 == f when none is left */
    int32_t L, C;   /* band columns of S, and with the border */
    int32_t tasks;
    bool started;
};

/* Sums of a tile over a run of `count` indices t of S: acc[c][r] +=
 * U(r, t) Z(t, c) for the block's rows r (U: the buffer from the run's
 * first column) and the tile's columns c. The rows form reads Z(t, c) at
 * base[idx[t] + tstride t + co[c]] (a row of Z across the tile), the
 * columns form at p[c][t] (the tile's columns along the run). */
typedef void (*InvRowsFn)(const double *U, const double *base, const int32_t *idx, int32_t tstride, int32_t count,
                          const int32_t co[INV_TILE], double acc[INV_TILE][INV_BLOCK]);
typedef void (*InvColsFn)(const double *U, const double *const p[INV_TILE], int32_t count,
                          double acc[INV_TILE][INV_BLOCK]);

void invRowsGeneric(const double *U, const double *base, const int32_t *idx, int32_t tstride, int32_t count,
                    const int32_t co[INV_TILE], double acc[INV_TILE][INV_BLOCK])
{
    for (int32_t t = 0; t < count; t++) {
        const double *zt = base + idx[t] + (ptrdiff_t)tstride * t;
        const double *u = U + (size_t)t * INV_BLOCK;
        for (int32_t c = 0; c < INV_TILE; c++) {
            const double z = zt[co[c]];
            for (int32_t r = 0; r < INV_BLOCK; r++) acc[c][r] += u[r] * z;
        }
    }
}

void invColsGeneric(const double *U, const double *const p[INV_TILE], int32_t count, double acc[INV_TILE][INV_BLOCK])
{
    for (int32_t t = 0; t < count; t++) {
        const double *u = U + (size_t)t * INV_BLOCK;
        for (int32_t c = 0; c < INV_TILE; c++) {
            const double z = p[c][t];
            for (int32_t r = 0; r < INV_BLOCK; r++) acc[c][r] += u[r] * z;
        }
    }
}

#if defined(__GNUC__) && defined(__x86_64__)
/* Four columns by thirty-two rows in sixteen registers. */
__attribute__((target("avx512f"))) void invRowsAvx512(const double *U, const double *base, const int32_t *idx,
                                                     int32_t tstride, int32_t count, const int32_t co[INV_TILE],
                                                     double acc[INV_TILE][INV_BLOCK])
{
    __m512d a[4][4];
    for (int c = 0; c < 4; c++)
        for (int h = 0; h < 4; h++) a[c][h] = _mm512_loadu_pd(acc[c] + 8 * h);
    const ptrdiff_t o0 = co[0], o1 = co[1], o2 = co[2], o3 = co[3];
    for (int32_t t = 0; t < count; t++) {
        const double *zt = base + idx[t] + (ptrdiff_t)tstride * t;
        const double *u = U + (size_t)t * INV_BLOCK;
        const __m512d u0 = _mm512_load_pd(u), u1 = _mm512_load_pd(u + 8), u2 = _mm512_load_pd(u + 16),
                      u3 = _mm512_load_pd(u + 24);
        const ptrdiff_t o[4] = {o0, o1, o2, o3};
        for (int c = 0; c < 4; c++) {
            const __m512d b = _mm512_set1_pd(zt[o[c]]);
            a[c][0] = _mm512_fmadd_pd(u0, b, a[c][0]);
            a[c][1] = _mm512_fmadd_pd(u1, b, a[c][1]);
            a[c][2] = _mm512_fmadd_pd(u2, b, a[c][2]);
            a[c][3] = _mm512_fmadd_pd(u3, b, a[c][3]);
        }
    }
    for (int c = 0; c < 4; c++)
        for (int h = 0; h < 4; h++) _mm512_storeu_pd(acc[c] + 8 * h, a[c][h]);
}

__attribute__((target("avx512f"))) void invColsAvx512(const double *U, const double *const p[INV_TILE],
                                                     int32_t count, double acc[INV_TILE][INV_BLOCK])
{
    __m512d a[4][4];
    for (int c = 0; c < 4; c++)
        for (int h = 0; h < 4; h++) a[c][h] = _mm512_loadu_pd(acc[c] + 8 * h);
    const double *p0 = p[0], *p1 = p[1], *p2 = p[2], *p3 = p[3];
    for (int32_t t = 0; t < count; t++) {
        const double *u = U + (size_t)t * INV_BLOCK;
        const __m512d u0 = _mm512_load_pd(u), u1 = _mm512_load_pd(u + 8), u2 = _mm512_load_pd(u + 16),
                      u3 = _mm512_load_pd(u + 24);
        const double *q[4] = {p0, p1, p2, p3};
        for (int c = 0; c < 4; c++) {
            const __m512d b = _mm512_set1_pd(q[c][t]);
            a[c][0] = _mm512_fmadd_pd(u0, b, a[c][0]);
            a[c][1] = _mm512_fmadd_pd(u1, b, a[c][1]);
            a[c][2] = _mm512_fmadd_pd(u2, b, a[c][2]);
            a[c][3] = _mm512_fmadd_pd(u3, b, a[c][3]);
        }
    }
    for (int c = 0; c < 4; c++)
        for (int h = 0; h < 4; h++) _mm512_storeu_pd(acc[c] + 8 * h, a[c][h]);
}

/* Four passes of four columns by eight rows: the same fused products in the
 * same order as the 512-bit form. */
__attribute__((target("avx2,fma"))) void invRowsAvx2(const double *U, const double *base, const int32_t *idx,
                                                     int32_t tstride, int32_t count, const int32_t co[INV_TILE],
                                                     double acc[INV_TILE][INV_BLOCK])
{
    const ptrdiff_t o0 = co[0], o1 = co[1], o2 = co[2], o3 = co[3];
    for (int r0 = 0; r0 < INV_BLOCK; r0 += 8) {
        __m256d a[4][2];
        for (int c = 0; c < 4; c++) {
            a[c][0] = _mm256_loadu_pd(acc[c] + r0);
            a[c][1] = _mm256_loadu_pd(acc[c] + r0 + 4);
        }
        for (int32_t t = 0; t < count; t++) {
            const double *zt = base + idx[t] + (ptrdiff_t)tstride * t;
            const double *u = U + (size_t)t * INV_BLOCK + r0;
            const __m256d u0 = _mm256_load_pd(u), u1 = _mm256_load_pd(u + 4);
            const ptrdiff_t o[4] = {o0, o1, o2, o3};
            for (int c = 0; c < 4; c++) {
                const __m256d b = _mm256_broadcast_sd(zt + o[c]);
                a[c][0] = _mm256_fmadd_pd(u0, b, a[c][0]);
                a[c][1] = _mm256_fmadd_pd(u1, b, a[c][1]);
            }
        }
        for (int c = 0; c < 4; c++) {
            _mm256_storeu_pd(acc[c] + r0, a[c][0]);
            _mm256_storeu_pd(acc[c] + r0 + 4, a[c][1]);
        }
    }
}

__attribute__((target("avx2,fma"))) void invColsAvx2(const double *U, const double *const p[INV_TILE], int32_t count,
                                                     double acc[INV_TILE][INV_BLOCK])
{
    const double *p0 = p[0], *p1 = p[1], *p2 = p[2], *p3 = p[3];
    for (int r0 = 0; r0 < INV_BLOCK; r0 += 8) {
        __m256d a[4][2];
        for (int c = 0; c < 4; c++) {
            a[c][0] = _mm256_loadu_pd(acc[c] + r0);
            a[c][1] = _mm256_loadu_pd(acc[c] + r0 + 4);
        }
        for (int32_t t = 0; t < count; t++) {
            const double *u = U + (size_t)t * INV_BLOCK + r0;
            const __m256d u0 = _mm256_load_pd(u), u1 = _mm256_load_pd(u + 4);
            const double *q[4] = {p0, p1, p2, p3};
            for (int c = 0; c < 4; c++) {
                const __m256d b = _mm256_broadcast_sd(q[c] + t);
                a[c][0] = _mm256_fmadd_pd(u0, b, a[c][0]);
                a[c][1] = _mm256_fmadd_pd(u1, b, a[c][1]);
            }
        }
        for (int c = 0; c < 4; c++) {
            _mm256_storeu_pd(acc[c] + r0, a[c][0]);
            _mm256_storeu_pd(acc[c] + r0 + 4, a[c][1]);
        }
    }
}
#endif

struct InvSums {
    InvRowsFn rows;
    InvColsFn cols;
};

InvSums chooseInvSums()
{
#if defined(__GNUC__) && defined(__x86_64__)
    __builtin_cpu_init();
    if (__builtin_cpu_supports("avx512f")) return InvSums{invRowsAvx512, invColsAvx512};
    if (__builtin_cpu_supports("avx2") && __builtin_cpu_supports("fma")) return InvSums{invRowsAvx2, invColsAvx2};
#endif
    return InvSums{invRowsGeneric, invColsGeneric};
}

const InvSums invSums = chooseInvSums();

/* Z(S x, S y) of the inverse below the block (x, y indices of S). */
inline double zOfS(const BlockInverse &v, int32_t x, int32_t y)
{
    if (x > y) {
        const int32_t t = x;
        x = y;
        y = t;
    }
    const Store &s = v.s;
    if (x >= v.L) return border(s, s.nb + x - v.L)[y - v.L];
    return y < v.L ? row(s, v.i1 + x)[y - x] : border(s, v.i1 + x)[y - v.L];
}

/* The tile of columns ct .. ct + cw - 1 of S (cw <= INV_TILE, all band or
 * all border): acc[c][r] = sum over t of S of U(r, t) Z(t, ct + c), t from
 * the first on. Z(t, c) is read from row t for t before the tile, from a
 * copy of the tile's own square within it, and from row c after it.
 * Columns past cw repeat the last. */
void tileSums(const BlockInverse &v, int32_t ct, int32_t cw, double acc[INV_TILE][INV_BLOCK])
{
    const Store &s = v.s;
    const int32_t L = v.L, C = v.C, i1 = v.i1, nb = s.nb;
    const double *UT = v.UT;
    int32_t co[INV_TILE];
    for (int32_t c = 0; c < INV_TILE; c++) co[c] = c < cw ? c : cw - 1;
    if (ct < L) {
        /* Z(i1 + t, i1 + ct + c) at a[index[i1 + t] + i1 + ct + c] */
        if (ct > 0) invSums.rows(UT, s.a + i1 + ct, s.index + i1, 0, ct, co, acc);
    } else {
        const int32_t q0 = ct - L;
        /* band rows: border(i1 + t)[q0 + c] at a[index[i1 + t] + i1 + t + bw + q0 + c] */
        if (L > 0) invSums.rows(UT, s.a + i1 + s.bw + q0, s.index + i1, 1, L, co, acc);
        /* border rows nb + p, p < q0: border(nb + p)[q0 + c] at a[index[nb + p] + nb + q0 + c] */
        if (q0 > 0) invSums.rows(UT + (size_t)L * INV_BLOCK, s.a + nb + q0, s.index + nb, 0, q0, co, acc);
    }
    double T[INV_TILE][INV_TILE];
    const double *p[INV_TILE];
    for (int32_t c = 0; c < INV_TILE; c++) {
        for (int32_t t = 0; t < cw; t++) T[c][t] = zOfS(v, ct + t, ct + co[c]);
        p[c] = T[c];
    }
    invSums.cols(UT + (size_t)ct * INV_BLOCK, p, cw, acc);
    const int32_t t0 = ct + cw;
    if (ct < L) {
        if (t0 < L) {
            for (int32_t c = 0; c < INV_TILE; c++) p[c] = s.a + s.index[i1 + ct + co[c]] + i1 + t0;
            invSums.cols(UT + (size_t)t0 * INV_BLOCK, p, L - t0, acc);
        }
        if (s.m > 0) {
            for (int32_t c = 0; c < INV_TILE; c++) p[c] = border(s, i1 + ct + co[c]);
            invSums.cols(UT + (size_t)L * INV_BLOCK, p, s.m, acc);
        }
    } else if (t0 < C) {
        for (int32_t c = 0; c < INV_TILE; c++) p[c] = border(s, nb + ct - L + co[c]) + (t0 - L);
        invSums.cols(UT + (size_t)t0 * INV_BLOCK, p, C - t0, acc);
    }
}

/* The back substitution of the columns of a tile: y[c] holds the sums of
 * W negated, -W(r, c); Z(r, c) = -(y(r, c) + sum over k > r of U(r, k)
 * Z(k, c)), the products from the last k up, goes over it. */
typedef void (*InvBackFn)(const double UIc[INV_BLOCK][INV_BLOCK], int32_t R, double y[INV_TILE][INV_BLOCK]);

KT_BAND_CLONES void invBackRows(const double UIc[INV_BLOCK][INV_BLOCK], int32_t R, double y[INV_TILE][INV_BLOCK])
{
    for (int32_t c = 0; c < INV_TILE; c++)
        for (int32_t r = R - 1; r >= 0; r--) {
            double x = y[c][r];
            for (int32_t k = R - 1; k > r; k--) x += UIc[k][r] * y[c][k];
            y[c][r] = -x;
        }
}

#if defined(__GNUC__) && defined(__x86_64__)
/* The same products in the same order, the column held in registers: row
 * k's Z, once formed, goes into every row above it. */
#pragma GCC diagnostic push
#pragma GCC diagnostic ignored "-Wmaybe-uninitialized" /* the permutation's unused pass-through operand */
__attribute__((target("avx512f"))) void invBackAvx512(const double UIc[INV_BLOCK][INV_BLOCK], int32_t R,
                                                     double y[INV_TILE][INV_BLOCK])
{
    __m512d a[4][4];
    for (int c = 0; c < 4; c++)
        for (int h = 0; h < 4; h++) a[c][h] = _mm512_loadu_pd(y[c] + 8 * h);
    const __m512i sign = _mm512_set1_epi64((long long)0x8000000000000000ULL);
#pragma GCC unroll 32
    for (int k = INV_BLOCK - 1; k >= 0; k--) {
        if (k >= R) continue;
        const int h = k >> 3;
        const __m512i lane = _mm512_set1_epi64(k & 7);
        for (int c = 0; c < 4; c++) {
            const __m512d xk = _mm512_castsi512_pd(
                _mm512_xor_si512(_mm512_castpd_si512(_mm512_permutexvar_pd(lane, a[c][h])), sign));
            for (int q = 0; q <= h; q++) a[c][q] = _mm512_fmadd_pd(_mm512_load_pd(UIc[k] + 8 * q), xk, a[c][q]);
        }
    }
    for (int c = 0; c < 4; c++)
        for (int h = 0; h < 4; h++)
            _mm512_storeu_pd(y[c] + 8 * h, _mm512_castsi512_pd(_mm512_xor_si512(_mm512_castpd_si512(a[c][h]), sign)));
}
#pragma GCC diagnostic pop
#endif

InvBackFn chooseInvBack()
{
#if defined(__GNUC__) && defined(__x86_64__)
    __builtin_cpu_init();
    if (__builtin_cpu_supports("avx512f")) return invBackAvx512;
#endif
    return invBackRows;
}

const InvBackFn invBack = chooseInvBack();

/* Task `task` of a block: columns [c0, c1) of Z(I, S), tile by tile, from
 * W by the back substitution with the block's triangle, into the rows;
 * then their share of G. */
KT_BAND_CLONES_WIDE void blockColumns(const BlockInverse &v, int32_t task)
{
    const Store &s = v.s;
    const int32_t L = v.L, i0 = v.i0, i1 = v.i1, R = i1 - i0;
    const int32_t c0 = task * INV_RANGE, c1 = c0 + INV_RANGE < v.C ? c0 + INV_RANGE : v.C;
    /* the task's share of G in whole rows, its upper triangle formed (from
     * the diagonal's run of eight on) and kept */
    alignas(64) double g[INV_BLOCK][INV_BLOCK];
    for (int32_t r = 0; r < INV_BLOCK; r++)
        for (int32_t j = r & -8; j < INV_BLOCK; j++) g[r][j] = 0.0;
    for (int32_t ct = c0; ct < c1;) {
        const int32_t lim = ct < L && c1 > L ? L : c1;
        const int32_t cw = lim - ct < INV_TILE ? lim - ct : INV_TILE;
        alignas(64) double acc[INV_TILE][INV_BLOCK] = {{0.0}};
        tileSums(v, ct, cw, acc);
        invBack(v.UIc, R, acc);
        if (ct < L)
            for (int32_t c = 0; c < cw; c++)
                for (int32_t r = 0; r < INV_BLOCK; r++)
                    if (ct + c >= v.colEnd[r]) acc[c][r] = 0.0;
        for (int32_t r = 0; r < R; r++) {
            const int32_t i = i0 + r;
            double *dst = ct < L ? row(s, i) + (i1 + ct - i) : border(s, i) + (ct - L);
            const int32_t e = ct < L ? (v.colEnd[r] - ct < cw ? v.colEnd[r] - ct : cw) : cw;
            for (int32_t c = 0; c < e; c++) dst[c] = acc[c][r];
        }
        const double *u = v.UT + (size_t)ct * INV_BLOCK;
        if (cw == 4) {
            const double *__restrict z0 = acc[0], *__restrict z1 = acc[1], *__restrict z2 = acc[2],
                                     *__restrict z3 = acc[3];
            for (int32_t r = 0; r < R; r++) {
                const double u0 = u[r], u1 = u[INV_BLOCK + r], u2 = u[2 * INV_BLOCK + r], u3 = u[3 * INV_BLOCK + r];
                double *__restrict gr = g[r];
                for (int32_t j = r & -8; j < INV_BLOCK; j++) {
                    double x = gr[j];
                    x += u0 * z0[j];
                    x += u1 * z1[j];
                    x += u2 * z2[j];
                    x += u3 * z3[j];
                    gr[j] = x;
                }
            }
        } else {
            for (int32_t r = 0; r < R; r++) {
                double *__restrict gr = g[r];
                for (int32_t j = r & -8; j < INV_BLOCK; j++) {
                    double x = gr[j];
                    for (int32_t c = 0; c < cw; c++) x += u[c * INV_BLOCK + r] * acc[c][j];
                    gr[j] = x;
                }
            }
        }
        ct += cw;
    }
    double *__restrict G = v.G + (size_t)task * INV_G;
    for (int32_t r = 0; r < INV_BLOCK; r++)
        for (int32_t j = r; j < INV_BLOCK; j++) G[gAt(r, j)] = g[r][j];
}

/* The block's triangle and diagonal, from the tasks' shares of G (added in
 * the tasks' order), from its last row up. */
KT_BAND_CLONES_WIDE void finishBlock(const Store &s, const BlockEnd &v)
{
    const int32_t i0 = v.i0, R = v.i1 - i0;
    alignas(64) double g[INV_G];
    for (int32_t x = 0; x < INV_G; x++) g[x] = 0.0;
    for (int32_t t = 0; t < v.tasks; t++) {
        const double *__restrict Gt = v.G + (size_t)t * INV_G;
        for (int32_t x = 0; x < INV_G; x++) g[x] += Gt[x];
    }
    /* the block's inverse as it forms, both triangles: [k][j] */
    alignas(64) double zi[INV_BLOCK][INV_BLOCK];
    for (int32_t k = 0; k < INV_BLOCK; k++)
        for (int32_t j = 0; j < INV_BLOCK; j++) zi[k][j] = 0.0;
    for (int32_t r = R - 1; r >= 0; r--) {
        /* y(j) = G(r, j) + sum over k > r of U(r, k) Z(k, j) */
        alignas(64) double y[INV_BLOCK];
        const double *gr = g + gAt(r, r) - r;
        for (int32_t j = 0; j < INV_BLOCK; j++) y[j] = j >= r && j < R ? gr[j] : 0.0;
        for (int32_t k = r + 1; k < R; k++) {
            const double u = v.UIc[k][r];
            const double *__restrict zk = zi[k];
            for (int32_t j = 0; j < INV_BLOCK; j++) y[j] += u * zk[j];
        }
        double *ri = row(s, i0 + r);
        double diag = gr[r];
        for (int32_t k = r + 1; k < R; k++) {
            const double z = -y[k];
            diag += v.UIc[k][r] * z;
            zi[r][k] = zi[k][r] = z;
            ri[k - r] = z;
        }
        ri[0] = 1.0 / ri[0] - diag;
        zi[r][r] = ri[0];
    }
}

/* Columns [c0, c1) of U(I, S) for the block [i0, i1) with L band columns
 * of S, into UT. */
void copyU(const Store &s, int32_t i0, int32_t i1, int32_t L, int32_t c0, int32_t c1, double *UT)
{
    const int32_t R = i1 - i0;
    const int32_t b1 = c1 < L ? c1 : L, q0 = c0 > L ? c0 : L;
    for (int32_t r = 0; r < INV_BLOCK; r++) {
        double *__restrict u = UT + r;
        if (r >= R) {
            for (int32_t c = c0; c < c1; c++) u[(size_t)c * INV_BLOCK] = 0.0;
            continue;
        }
        const int32_t i = i0 + r, be = bandEnd(s, i) - i1;
        const double *__restrict ri = row(s, i) + (i1 - i); /* [c] is column i1 + c */
        for (int32_t c = c0; c < b1; c++) u[(size_t)c * INV_BLOCK] = c < be ? ri[c] : 0.0;
        const double *__restrict bi = border(s, i) - L;
        for (int32_t c = q0; c < c1; c++) u[(size_t)c * INV_BLOCK] = bi[c];
    }
}

/* The next block set up: U copied (unless the tasks of the block before
 * have), the tasks counted, the block after it named for them. */
void setUpBlock(BlockInverse &v)
{
    const Store &s = v.s;
    const int32_t i1 = v.i1, i0 = i1 - INV_BLOCK > v.f ? i1 - INV_BLOCK : v.f, m = s.m, R = i1 - i0;
    v.i0 = i0;
    const int32_t E = bandEnd(s, i1 - 1);
    v.L = E - i1;
    v.C = v.L + m;
    if (v.nextC > 0 && v.nextI1 == i1) {
        double *t = v.UT;
        v.UT = v.UTn;
        v.UTn = t;
    } else {
        copyU(s, i0, i1, v.L, 0, v.C, v.UT);
    }
    for (int32_t k = 0; k < INV_BLOCK; k++)
        for (int32_t r = 0; r < INV_BLOCK; r++) v.UIc[k][r] = r < k && k < R ? row(s, i0 + r)[k - r] : 0.0;
    for (int32_t r = 0; r < INV_BLOCK; r++) v.colEnd[r] = r < R ? bandEnd(s, i0 + r) - i1 : 0;
    v.tasks = (v.C + INV_RANGE - 1) / INV_RANGE;
    v.nextC = 0;
    if (v.tasks > 0 && i0 > v.f) {
        v.nextI1 = i0;
        v.nextI0 = i0 - INV_BLOCK > v.f ? i0 - INV_BLOCK : v.f;
        v.nextL = bandEnd(s, i0 - 1) - i0;
        v.nextC = v.nextL + m;
    }
}

static_assert(INV_BLOCK == 2 * INV_RANGE, "a block's triangle is read by the first two ranges of the next");

inline BlockEnd endOf(const BlockInverse &v) { return BlockEnd{v.i0, v.i1, v.tasks, v.UIc, v.G}; }

/* A block's phase: its columns, the first two ranges after the triangle of
 * the block before (task 0), the others each a task of its own. */
int32_t blockInverseStep(void *context, int32_t *affinity)
{
    BlockInverse &v = *(BlockInverse *)context;
    if (!v.started) {
        /* the border rows, from the last up, before the first band row */
        v.started = true;
        for (int32_t i = v.s.n - 1; i >= v.s.nb && i >= v.f; i--) borderRowInverse(v.s, i, v.z);
    } else {
        /* the block's triangle waits for the next block's first task */
        v.last = endOf(v);
        v.pending = true;
        double(*const u)[INV_BLOCK] = v.UIc;
        v.UIc = v.UIcn;
        v.UIcn = u;
        double *const g = v.G;
        v.G = v.Gn;
        v.Gn = g;
        v.i1 = v.i0;
    }
    for (;;) {
        if (v.i1 <= v.f) {
            if (v.pending) finishBlock(v.s, v.last);
            v.pending = false;
            return 0;
        }
        setUpBlock(v);
        /* a member keeps its columns from block to block (task k > 0 has
         * the columns of range k + 1) */
        *affinity = (v.i1 - v.f) / INV_RANGE + 1;
        if (v.tasks > 0) return v.tasks > 1 ? v.tasks - 1 : 1;
        /* no columns right of the block (nothing but the block itself) */
        if (v.pending) finishBlock(v.s, v.last);
        v.pending = false;
        finishBlock(v.s, endOf(v));
        v.i1 = v.i0;
    }
}

/* Range `range` of the block's columns, and its share of the next block's
 * U: those rows are not touched before that block. */
void blockRange(const BlockInverse &v, int32_t range)
{
    blockColumns(v, range);
    if (v.nextC > 0) {
        const int64_t C = v.nextC;
        copyU(v.s, v.nextI0, v.nextI1, v.nextL, (int32_t)(C * range / v.tasks), (int32_t)(C * (range + 1) / v.tasks),
              v.UTn);
    }
}

/* Only the first two ranges read the triangle of the block before (the
 * first 32 columns of S are its rows); the others read its rows right of
 * it, written in the phase before. */
void blockInverseTask(void *context, int32_t t)
{
    const BlockInverse &v = *(const BlockInverse *)context;
    if (t > 0) {
        blockRange(v, t + 1);
        return;
    }
    if (v.pending) finishBlock(v.s, v.last);
    blockRange(v, 0);
    if (v.tasks > 1) blockRange(v, 1);
}

/* Multiply-adds of a block's product a member should have for a team to
 * pay. */
constexpr int64_t MEMBER_BLOCK_WORK = 262144;

int32_t blockedInverse(const Store &s, int32_t f, double *work)
{
    alignas(64) double UT[2][INV_BLOCK * INV_COLUMNS];
    alignas(64) double G[2][INV_TASKS * INV_G];
    alignas(64) double UIc[2][INV_BLOCK][INV_BLOCK];
    BlockInverse v;
    v.s = s;
    v.f = f;
    v.UT = UT[0];
    v.UTn = UT[1];
    v.nextI0 = v.nextI1 = v.nextL = v.nextC = 0;
    v.G = G[0];
    v.Gn = G[1];
    v.UIc = UIc[0];
    v.UIcn = UIc[1];
    v.last = BlockEnd{0, 0, 0, nullptr, nullptr};
    v.pending = false;
    v.z = work;
    v.i0 = v.i1 = s.nb > f ? s.nb : f;
    v.L = v.C = v.tasks = 0;
    v.started = false;
    const int64_t width = (int64_t)s.bw + s.m;
    const int64_t blockWork = (int64_t)INV_BLOCK * width * width;
    const int32_t members = TriPoolMembers(blockWork, blockWork * ((s.nb - f) / INV_BLOCK + 1), MEMBER_BLOCK_WORK);
    TriTeamRunPhases(members, blockInverseStep, blockInverseTask, &v);
    return 0;
}

int32_t selectedInverse(const Store &s, int32_t f, double *work)
{
    const int32_t n = s.n;
    for (int32_t i = f; i < n; i++)
        if (row(s, i)[0] == 0.0) return 1;
    if (s.bw >= INV_BLOCK_MIN_BW && (int64_t)s.bw + s.m <= INV_COLUMNS) return blockedInverse(s, f, work);
    Inverse v;
    v.s = s;
    v.f = f;
    v.z = work;
    v.i = s.nb; /* the border rows come first */
    v.L = 0;
    const int64_t width = (int64_t)s.bw + s.m;
    const int32_t members = TriPoolMembers(width * width, width * width * (n - f), MEMBER_ROW_WORK);
    v.ranges = 2 * members;
    TriTeamRunPhases(members, inverseStep, inverseTask, &v);
    return 0;
}

Store storeOf(const double *a, const int32_t *index, int32_t bw, int32_t m, int32_t n)
{
    Store s = {const_cast<double *>(a), index, bw, m, n - m, n};
    return s;
}

} // namespace

extern "C" int64_t BandStorageIndexFill(int32_t *index, int32_t bw, int32_t m, int32_t n)
{
    const int64_t w = (int64_t)bw + m;
    const int64_t total = (int64_t)n * w;
    if (n < 1 || bw < 1 || m < 0 || total >= (int64_t)INT32_MAX) return -1;
    for (int32_t i = 0; i < n; i++) index[i] = (int32_t)((int64_t)i * w - i);
    return total;
}

extern "C" int32_t Resolve1DBandStored(double *a, const int32_t *index, int32_t bw, int32_t m, int32_t first, int32_t n)
{
    Store s = storeOf(a, index, bw, m, n);
    if (row(s, first)[0] == 0.0) return 1;
    if (m > 0 && first + bw > n - m) return 2;
    if (bw >= PANEL + 16 && (int64_t)bw + 7 + m <= PANEL_COLUMNS) return factorBlocked(s, first);
    return factor(s, first);
}

extern "C" int32_t Solution1DBandStored(const double *a, const int32_t *index, int32_t bw, int32_t m, int32_t first,
                                        int32_t n, double *r)
{
    return solution(storeOf(a, index, bw, m, n), first, r);
}

extern "C" int32_t Inverld1DBandStored(double *a, const int32_t *index, int32_t bw, int32_t m, int32_t first, int32_t n,
                                       double *work)
{
    return selectedInverse(storeOf(a, index, bw, m, n), first, work);
}
