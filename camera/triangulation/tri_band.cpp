/*
 * Banded and bordered-banded root-free Cholesky of the reduced normal
 * equations of the bundle adjustments, on the packed, row-indexed upper
 * triangle (see tri_band.h for the storage rules).
 *
 * The band routine is the bordered one with an empty border. Row k of the
 * factor is non-zero only in columns [k, bandEnd(k)) and [nb, n), with
 * bandEnd(k) = min(k + bw, nb) for a band row and n for a border row; the
 * factorisation and the solution visit exactly those columns, so the work
 * of a factorisation grows with n * bw^2 and that of a solution with
 * n * bw, and elements outside the band are never written before the
 * inverse fills them. The inverse, which is full, is the host's full
 * inverse of the same factor (kpho_Inverld1D).
 *
 * The factorisation is row oriented and left looking: row i receives
 * -d(k) U(k, i) times row k for every earlier row k that reaches it, as
 * contiguous row segments, and is then scaled by the reciprocal of its
 * pivot. Rows are treated in blocks, so that a row k is read once for all
 * rows of a block: the rows finished before a block go into it on the
 * solvers' pool of threads (tri_pool.h), a pair of the block's rows to a
 * task, each pair receiving them in the same order whatever the team; the
 * block within itself is one member's. This is the same elimination as the
 * textbook column sums, in another order of the additions, and the same at
 * every thread count. Nothing here allocates memory.
 */
#include "camera/triangulation/tri_band.h"
#include "camera/triangulation/tri_pool.h"
#include "host/sensorlib/kpho_band.h"

namespace {

struct BandShape {
    int32_t bw, nb, n;
};

inline int32_t bandEnd(const BandShape &s, int32_t k)
{
    if (k >= s.nb) return s.n;
    int32_t e = k + s.bw;
    return e < s.nb ? e : s.nb;
}

/* Columns of row k that row i (i > k) must receive: [i, bandEnd(k)) and the
 * border from max(nb, i). */
inline void rowUpdate(double *__restrict ri, const double *__restrict rk, double w, int32_t i, int32_t bandEndK,
                      int32_t nb, int32_t n)
{
    int32_t be = bandEndK;
    if (be > nb) be = nb; /* a border row k has no band columns past nb */
    if (be >= nb && i < nb) {
        /* the band of row k runs into the border: one contiguous segment */
        for (int32_t j = i; j < n; j++) ri[j] -= w * rk[j];
        return;
    }
    for (int32_t j = i; j < be; j++) ri[j] -= w * rk[j];
    int32_t b0 = nb > i ? nb : i;
    for (int32_t j = b0; j < n; j++) ri[j] -= w * rk[j];
}

/* Does row k reach column i (i > k)? */
inline bool reaches(const BandShape &s, int32_t k, int32_t i) { return i < bandEnd(s, k) || i >= s.nb; }

inline void scaleRow(double *ri, int32_t i, const BandShape &s, double inv)
{
    int32_t be = bandEnd(s, i);
    if (i >= s.nb) be = s.n;
    for (int32_t j = i + 1; j < be; j++) ri[j] *= inv;
    if (i < s.nb)
        for (int32_t j = (be > s.nb ? be : s.nb); j < s.n; j++) ri[j] *= inv;
}

/* First row that can reach row i. */
inline int32_t lowRow(const BandShape &s, int32_t i, int32_t f)
{
    if (i >= s.nb) return f;
    int32_t lo = i + 1 - s.bw;
    return lo > f ? lo : f;
}

/* Rows k, k + 1 (finished) into rows i, i + 1 (all four band rows): each
 * target element receives both sources in one pass, so that every loaded
 * element is used twice. */
inline void twoByTwo(double *a, const int32_t *index, const BandShape &s, int32_t k, int32_t i)
{
    const double *__restrict r0 = a + index[k];
    const double *__restrict r1 = a + index[k + 1];
    double *__restrict t0 = a + index[i];
    double *__restrict t1 = a + index[i + 1];
    const int32_t e0 = bandEnd(s, k), e1 = bandEnd(s, k + 1);
    const double d0 = r0[k], d1 = r1[k + 1];
    const double w00 = i < e0 ? d0 * r0[i] : 0.0, w01 = i + 1 < e0 ? d0 * r0[i + 1] : 0.0;
    const double w10 = i < e1 ? d1 * r1[i] : 0.0, w11 = i + 1 < e1 ? d1 * r1[i + 1] : 0.0;
    if (w00 == 0.0 && w01 == 0.0 && w10 == 0.0 && w11 == 0.0) return;
    if (i < e0) t0[i] -= w00 * r0[i];
    if (i < e1) t0[i] -= w10 * r1[i];
    const int32_t j0 = i + 1;
    const int32_t ea = e0 > j0 ? e0 : j0, eb = e1 > ea ? e1 : ea;
    for (int32_t j = j0; j < ea; j++) {
        double x0 = r0[j], x1 = r1[j];
        t0[j] -= w00 * x0 + w10 * x1;
        t1[j] -= w01 * x0 + w11 * x1;
    }
    for (int32_t j = ea; j < eb; j++) {
        double x1 = r1[j];
        t0[j] -= w10 * x1;
        t1[j] -= w11 * x1;
    }
    for (int32_t j = s.nb; j < s.n; j++) {
        double x0 = r0[j], x1 = r1[j];
        t0[j] -= w00 * x0 + w10 * x1;
        t1[j] -= w01 * x0 + w11 * x1;
    }
}

/* Built for AVX2 with FMA as well as for the baseline; the loader picks the
 * one the processor runs. */
#if defined(__GNUC__) && defined(__x86_64__) && !defined(__clang__)
/* "arch=x86-64-v3" (AVX2, FMA and the rest of that level) is chosen by the
 * processor's features; "arch=haswell" would be chosen by its model name,
 * and so never on other makers' processors that have the same features. */
#define KT_BAND_CLONES __attribute__((target_clones("arch=x86-64-v3", "default")))
#else
#define KT_BAND_CLONES
#endif

constexpr int32_t BLOCK = 32;

/* What the team of a factorisation shares: the matrix and the block of
 * rows i0 .. i1 - 1 in hand. */
struct Factor {
    double *a;
    const int32_t *index;
    BandShape s;
    int32_t f;
    int32_t i0, i1, klo; /* the block, and the first row that reaches it */
    int32_t pending;     /* the block has received the rows before it */
    int32_t pairs;       /* tasks: pairs of the block's rows */
    int32_t rc, done;
};

/* Rows i, i + 1 of the block (as far as they belong to it) receive every
 * row finished before the block, in pairs of rows as far as both are band
 * rows. The same products in the same order as when the block's rows are
 * taken together, source pair by source pair. */
KT_BAND_CLONES void rowsBeforeBlock(const Factor &c, int32_t i)
{
    double *a = c.a;
    const int32_t *index = c.index;
    const BandShape &s = c.s;
    const int32_t i0 = c.i0, i1 = c.i1;
    for (int32_t k = c.klo; k < i0; k += 2) {
        const bool pairK = k + 1 < i0 && k + 1 < s.nb;
        if (pairK && i + 1 < i1 && i + 1 < s.nb) {
            twoByTwo(a, index, s, k, i);
            continue;
        }
        for (int32_t kk = k; kk < k + 2 && kk < i0; kk++) {
            const double *rk = a + index[kk];
            for (int32_t t = i; t < i + 2 && t < i1; t++) {
                if (!reaches(s, kk, t)) continue;
                double w = rk[kk] * rk[t];
                if (w == 0.0) continue;
                rowUpdate(a + index[t], rk, w, t, bandEnd(s, kk), s.nb, s.n);
            }
        }
    }
}

/* The block in hand within itself, row by row, then the next block set
 * up: run once, between the blocks, by one member. */
KT_BAND_CLONES void nextBlock(Factor &c)
{
    double *a = c.a;
    const int32_t *index = c.index;
    const BandShape &s = c.s;
    if (c.pending) {
        for (int32_t i = c.i0; i < c.i1; i++) {
            double *ri = a + index[i];
            int32_t l = lowRow(s, i, c.f);
            if (l < c.i0) l = c.i0;
            for (int32_t k = l; k < i; k++) {
                const double *rk = a + index[k];
                if (!reaches(s, k, i)) continue;
                double w = rk[k] * rk[i];
                if (w == 0.0) continue;
                rowUpdate(ri, rk, w, i, bandEnd(s, k), s.nb, s.n);
            }
            if (ri[i] == 0.0) {
                c.rc = 1;
                c.done = 1;
                return;
            }
            scaleRow(ri, i, s, 1.0 / ri[i]);
        }
        c.i0 = c.i1;
        c.pending = 0;
    }
    if (c.i0 >= s.n) {
        c.done = 1;
        return;
    }
    const int32_t i0 = c.i0, i1 = i0 + BLOCK < s.n ? i0 + BLOCK : s.n;
    int32_t klo = lowRow(s, i0, c.f);
    for (int32_t i = i0; i < i1; i++) {
        int32_t l = lowRow(s, i, c.f);
        if (l < klo) klo = l;
    }
    c.i1 = i1;
    c.klo = klo;
    c.pairs = (i1 - i0 + 1) / 2;
    c.pending = 1;
}

int32_t factorStep(void *context, int32_t *affinity)
{
    Factor &c = *(Factor *)context;
    nextBlock(c);
    return c.done ? 0 : c.pairs;
}

void factorTask(void *context, int32_t t)
{
    const Factor &c = *(const Factor *)context;
    rowsBeforeBlock(c, c.i0 + 2 * t);
}

/* Multiply-adds a member should have in each block for a team to pay. */
constexpr int64_t MEMBER_BLOCK_WORK = 65536;

/* Blocks of rows in turn; within a block, the rows before it are taken by
 * the team a pair of rows to a task, the block itself by one member. */
int32_t factor(double *a, const int32_t *index, const BandShape &s, int32_t f)
{
    if (a[index[f] + f] == 0.0) return 1;
    Factor c;
    c.a = a;
    c.index = index;
    c.s = s;
    c.f = f;
    c.i0 = c.i1 = c.klo = f;
    c.pending = c.pairs = c.rc = c.done = 0;
    const int64_t reach = s.bw < s.nb - f ? s.bw : s.nb - f;
    const int64_t blockWork = (int64_t)BLOCK * reach * (reach / 2 + (s.n - s.nb));
    const int32_t members = TriPoolMembers(blockWork, blockWork * ((s.n - f) / BLOCK), MEMBER_BLOCK_WORK);
    TriTeamRunPhases(members, factorStep, factorTask, &c);
    return c.rc;
}

KT_BAND_CLONES int32_t solve(const double *a, const int32_t *index, const BandShape &s, int32_t f, double *r)
{
    /* Forward with U^T, row by row of U. */
    for (int32_t k = f; k < s.n; k++) {
        double rk = r[k];
        if (rk == 0.0) continue;
        const double *row = a + index[k];
        int32_t be = bandEnd(s, k);
        if (k >= s.nb) be = s.n;
        for (int32_t j = k + 1; j < be; j++) r[j] -= row[j] * rk;
        if (k < s.nb)
            for (int32_t j = (be > s.nb ? be : s.nb); j < s.n; j++) r[j] -= row[j] * rk;
    }
    for (int32_t i = f; i < s.n; i++) {
        double d = a[index[i] + i];
        if (d == 0.0) return 1;
        r[i] = r[i] / d;
    }
    for (int32_t i = s.n - 2; i >= f; i--) {
        const double *row = a + index[i];
        int32_t be = bandEnd(s, i);
        if (i >= s.nb) be = s.n;
        double sum = 0.0;
        for (int32_t j = i + 1; j < be; j++) sum += row[j] * r[j];
        if (i < s.nb)
            for (int32_t j = (be > s.nb ? be : s.nb); j < s.n; j++) sum += row[j] * r[j];
        r[i] -= sum;
    }
    return 0;
}

} // namespace

extern "C" void BandRowIndexFill(int32_t *index, int32_t n)
{
    for (int32_t i = 0; i < n; i++) index[i] = (int32_t)(((int64_t)2 * n - i - 1) * i / 2);
}

extern "C" int32_t Resolve1DBand(double *a, const int32_t *index, int32_t bw, int32_t first, int32_t n)
{
    BandShape s = {bw, n, n};
    return factor(a, index, s, first);
}

extern "C" int32_t Solution1DBand(const double *a, const int32_t *index, int32_t bw, int32_t first, int32_t n,
                                  double *r)
{
    BandShape s = {bw, n, n};
    return solve(a, index, s, first, r);
}

/* The inverse of a band is full. The factor left in the packed triangle,
 * zero outside the band and the border, is a full factor as the host's
 * full inverse takes it, and the elements outside the band add nothing but
 * zeros to its products; so the band routines hand it over rather than
 * keep a second copy of it. */
extern "C" int32_t Inverld1DBand(double *a, const int32_t *index, int32_t bw, int32_t first, int32_t n)
{
    return kpho_Inverld1D(a, index, first, n);
}

extern "C" int32_t Resolve1DBandBorder(double *a, const int32_t *index, int32_t bw, int32_t m, int32_t first, int32_t n)
{
    if (a[index[first] + first] == 0.0) return 1;
    /* The band of the first row must end before the border. */
    if (first + bw > n - m) return 2;
    BandShape s = {bw, n - m, n};
    return factor(a, index, s, first);
}

extern "C" int32_t Solution1DBandBorder(const double *a, const int32_t *index, int32_t bw, int32_t m, int32_t first,
                                        int32_t n, double *r)
{
    BandShape s = {bw, n - m, n};
    return solve(a, index, s, first, r);
}

extern "C" int32_t Inverld1DBandBorder(double *a, const int32_t *index, int32_t bw, int32_t m, int32_t first, int32_t n)
{
    return kpho_Inverld1D(a, index, first, n);
}
