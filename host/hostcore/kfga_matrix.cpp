/*
 * Dense matrix calls on Kgda_BaseData arrays of doubles. Owns nothing beyond
 * the matrices kfga_MatrixCreate makes for its caller; the solver's working
 * copy is local. Never writes past an array: every size is checked first.
 */
#include "host/hostcore/kfga_matrix.h"

#include <cfloat>
#include <cmath>
#include <new>
#include <utility>
#include <vector>

// The gate in front of the arithmetic in this code. Passing it guarantees at least one row and one
// column, so the loops may take the address of element (i, 0) without a case for empty arrays. A
// null record or null data gives 0.
static int isDoubleArray(const Kgda_BaseData *m)
{
    return m && m->data && m->pixelType == KPIX_F64 && m->rows >= 1 && m->columns >= 1;
}

// The factors are widened before the product: 50000 x 50000 is 2500000000, which no longer fits in
// 32 bits.
static int64_t elementCount(const Kgda_BaseData *m) { return (int64_t)m->rows * (int64_t)m->columns; }

// Accepts a row or a column, and also a 1 x 1 array, so a system of one equation passes the
// solver's checks.
static int isVector(const Kgda_BaseData *m) { return m->rows == 1 || m->columns == 1; }

static double *elements(const Kgda_BaseData *m) { return (double *)m->data; }

extern "C" Kgda_BaseData *kfga_MatrixCreate(int32_t rows, int32_t columns, Kerr_ErrorReport **err)
{
    KERR_CLEAR(err);
    Kerr_ErrorReport *lerr = nullptr;
    Kgda_BaseData *m = kgda_BaseDataCreate(rows, columns, KPIX_F64, KGDA_KIND_MATRIX, 0, &lerr);
    if (lerr) {
        KERR_RAISE(err, 2, lerr, "Cannot create a %d x %d matrix", (int)rows, (int)columns);
        return nullptr;
    }
    return m;
}

extern "C" void kfga_MatrixDelete(Kgda_BaseData *matrix, Kerr_ErrorReport **err)
{
    KERR_CLEAR(err);
    kgda_BaseDataDelete(matrix, nullptr);
}

extern "C" void kfga_MatrixTranspose(const Kgda_BaseData *a, Kgda_BaseData *at, Kerr_ErrorReport **err)
{
    KERR_CLEAR(err);
    // Working in place would destroy input: for a 2 x 2 matrix, step (0, 1) writes element (1, 0),
    // which step (1, 0) has yet to read.
    if (!isDoubleArray(a) || !isDoubleArray(at) || a == at) {
        KERR_RAISE(err, 2, nullptr, "Transpose needs two distinct matrices of doubles");
        return;
    }
    if (at->rows != a->columns || at->columns != a->rows) {
        KERR_RAISE(err, 2, nullptr, "Transpose of a %d x %d matrix into a %d x %d matrix", (int)a->rows,
                   (int)a->columns, (int)at->rows, (int)at->columns);
        return;
    }
    for (int32_t i = 0; i < a->rows; i++)
        for (int32_t j = 0; j < a->columns; j++) KGDA_F64(at, j, i) = KGDA_F64(a, i, j);
}

extern "C" void kfga_MatrixMultiply(const Kgda_BaseData *a, const Kgda_BaseData *b, Kgda_BaseData *c,
                                    Kerr_ErrorReport **err)
{
    KERR_CLEAR(err);
    // The result must be distinct because each of its rows is zeroed and built up while a and b
    // are still being read. a and b may be the same matrix, which gives its square.
    if (!isDoubleArray(a) || !isDoubleArray(b) || !isDoubleArray(c) || c == a || c == b) {
        KERR_RAISE(err, 2, nullptr, "Multiply needs matrices of doubles and a distinct result");
        return;
    }
    if (a->columns != b->rows || c->rows != a->rows || c->columns != b->columns) {
        KERR_RAISE(err, 2, nullptr, "Cannot multiply %d x %d by %d x %d into %d x %d", (int)a->rows,
                   (int)a->columns, (int)b->rows, (int)b->columns, (int)c->rows, (int)c->columns);
        return;
    }
    // Each result row is built as a sum of rows of b weighted by row i of a, so the inner loop
    // runs along rows. With row (2, 3) of a and rows (1, 4) and (5, 6) of b, it goes from (0, 0)
    // to (2, 8) to (17, 26).
    for (int32_t i = 0; i < c->rows; i++) {
        double *ci = &KGDA_F64(c, i, 0);
        for (int32_t j = 0; j < c->columns; j++) ci[j] = 0.0;
        for (int32_t k = 0; k < a->columns; k++) {
            double aik = KGDA_F64(a, i, k);
            // A zero factor skips its whole row of b. An infinity or NaN in that row therefore
            // leaves the result alone, where 0 times it would have given NaN.
            if (aik == 0.0) continue;
            const double *bk = &KGDA_F64(b, k, 0);
            for (int32_t j = 0; j < c->columns; j++) ci[j] += aik * bk[j];
        }
    }
}

extern "C" void kfga_MatrixSubtract(const Kgda_BaseData *a, const Kgda_BaseData *b, Kgda_BaseData *c,
                                    Kerr_ErrorReport **err)
{
    KERR_CLEAR(err);
    if (!isDoubleArray(a) || !isDoubleArray(b) || !isDoubleArray(c)) {
        KERR_RAISE(err, 2, nullptr, "Subtract needs matrices of doubles");
        return;
    }
    if (a->rows != b->rows || a->columns != b->columns || c->rows != a->rows || c->columns != a->columns) {
        KERR_RAISE(err, 2, nullptr, "Cannot subtract %d x %d from %d x %d into %d x %d", (int)b->rows,
                   (int)b->columns, (int)a->rows, (int)a->columns, (int)c->rows, (int)c->columns);
        return;
    }
    // With equal shapes, equal flat indices mean equal positions. Each result depends only on the
    // two inputs at its own index, which is what lets c be a or b.
    int64_t n = elementCount(a);
    const double *x = elements(a), *y = elements(b);
    double *z = elements(c);
    for (int64_t i = 0; i < n; i++) z[i] = x[i] - y[i];
}

extern "C" void kfga_VectorMultiplyMatrix(const Kgda_BaseData *a, const Kgda_BaseData *v, Kgda_BaseData *r,
                                          Kerr_ErrorReport **err)
{
    KERR_CLEAR(err);
    // r is written while later rows still need all of v and a, so it may be neither. Rows and
    // columns both count as vectors, and only the element counts are compared below.
    if (!isDoubleArray(a) || !isDoubleArray(v) || !isDoubleArray(r) || r == v || r == a || !isVector(v) ||
        !isVector(r)) {
        KERR_RAISE(err, 2, nullptr, "Matrix times vector needs a matrix, a vector and a distinct result vector");
        return;
    }
    if (elementCount(v) != a->columns || elementCount(r) != a->rows) {
        KERR_RAISE(err, 2, nullptr, "Cannot multiply a %d x %d matrix by %lld elements into %lld",
                   (int)a->rows, (int)a->columns, (long long)elementCount(v), (long long)elementCount(r));
        return;
    }
    const double *x = elements(v);
    double *y = elements(r);
    for (int32_t i = 0; i < a->rows; i++) {
        const double *ai = &KGDA_F64(a, i, 0);
        double sum = 0.0;
        for (int32_t j = 0; j < a->columns; j++) sum += ai[j] * x[j];
        y[i] = sum;
    }
}

extern "C" void kfga_SolveLinearEqs(const Kgda_BaseData *a, const Kgda_BaseData *b, Kgda_BaseData *x,
                                    Kerr_ErrorReport **err)
{
    KERR_CLEAR(err);
    // x is compared with neither a nor b: both are copied before the elimination starts, and x is
    // written only after the last step that can fail.
    if (!isDoubleArray(a) || !isDoubleArray(b) || !isDoubleArray(x) || !isVector(b) || !isVector(x)) {
        KERR_RAISE(err, 2, nullptr, "Solve needs a matrix and two vectors of doubles");
        return;
    }
    int32_t n = a->rows;
    if (a->columns != n || elementCount(b) != n || elementCount(x) != n) {
        KERR_RAISE(err, 2, nullptr, "Cannot solve a %d x %d system with %lld and %lld elements", (int)a->rows,
                   (int)a->columns, (long long)elementCount(b), (long long)elementCount(x));
        return;
    }
    std::vector<double> m, rhs;
    // An allocation failure becomes a report here, so that std::bad_alloc does not leave a
    // function with C linkage.
    try {
        m.assign(elements(a), elements(a) + (size_t)n * (size_t)n);
        rhs.assign(elements(b), elements(b) + n);
    } catch (const std::bad_alloc &) {
        KERR_RAISE(err, 2, nullptr, "Out of memory solving a %d x %d system", (int)n, (int)n);
        return;
    }
    // An all-zero matrix leaves this at 0 and an infinite entry makes it infinite. Both are
    // refused, since the pivot threshold needs a positive, finite scale. fmax passes over NaN
    // entries.
    double largest = 0.0;
    for (double e : m) largest = fmax(largest, fabs(e));
    if (!(largest > 0.0) || !std::isfinite(largest)) {
        KERR_RAISE(err, 2, nullptr, "Singular matrix (%d x %d)", (int)n, (int)n);
        return;
    }
    // The threshold grows with the matrix, so multiplying all of a by 1000 does not change the
    // verdict. For n = 3 and a largest element of 100 it is about 6.7e-14.
    double tiny = (double)n * DBL_EPSILON * largest;
    // Reduces the copy to upper triangular form. For rows (1, 2 | 5) and (4, 2 | 8), the rows
    // swap, f is 0.25 and the second becomes (0, 1.5 | 3). Back substitution then gives 2 and (8 -
    // 2 * 2) / 4 = 1.
    for (int32_t k = 0; k < n; k++) {
        // Taking the largest entry at or below the diagonal keeps every factor f at magnitude 1 or
        // less, which limits the growth of rounding errors.
        int32_t pivot = k;
        for (int32_t i = k + 1; i < n; i++)
            if (fabs(m[(size_t)i * n + k]) > fabs(m[(size_t)pivot * n + k])) pivot = i;
        // Written as a negated comparison so that a NaN pivot is refused as well.
        if (!(fabs(m[(size_t)pivot * n + k]) > tiny)) {
            KERR_RAISE(err, 2, nullptr, "Singular matrix (%d x %d) at column %d", (int)n, (int)n, (int)k);
            return;
        }
        if (pivot != k) {
            for (int32_t j = 0; j < n; j++) std::swap(m[(size_t)k * n + j], m[(size_t)pivot * n + j]);
            // The right side moves with its row, otherwise the equations would be paired with the
            // wrong values.
            std::swap(rhs[k], rhs[pivot]);
        }
        double diag = m[(size_t)k * n + k];
        for (int32_t i = k + 1; i < n; i++) {
            double f = m[(size_t)i * n + k] / diag;
            if (f == 0.0) continue;
            for (int32_t j = k; j < n; j++) m[(size_t)i * n + j] -= f * m[(size_t)k * n + j];
            rhs[i] -= f * rhs[k];
        }
    }
    // Runs from the last row up, because row i needs the unknowns after it. rhs turns into the
    // solution in place: entries beyond i are already solved. Each divisor has passed the pivot
    // test, so none is zero.
    for (int32_t i = n - 1; i >= 0; i--) {
        double sum = rhs[i];
        for (int32_t j = i + 1; j < n; j++) sum -= m[(size_t)i * n + j] * rhs[j];
        rhs[i] = sum / m[(size_t)i * n + i];
    }
    double *out = elements(x);
    for (int32_t i = 0; i < n; i++) out[i] = rhs[i];
}
