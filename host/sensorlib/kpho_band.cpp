/*
 * Full root-free Cholesky (A = U^T D U) of a packed, row-indexed symmetric
 * matrix: factorisation, solution and inverse in place (kpho_band.h). Row
 * oriented: every inner loop runs over a contiguous row segment. Allocates
 * nothing, validates nothing beyond the exact-zero pivot test.
 */
#include "host/sensorlib/kpho_band.h"

extern "C" int32_t kpho_Resolve1D(double *a, const int32_t *index, int32_t first, int32_t n)
{
    for (int32_t i = first; i < n; i++) {
        double *ri = a + index[i];
        /* Row i receives -d(k) U(k, i) times row k of every earlier row. */
        for (int32_t k = first; k < i; k++) {
            const double *rk = a + index[k];
            double w = rk[k] * rk[i];
            if (w == 0.0) continue;
            for (int32_t j = i; j < n; j++) ri[j] -= w * rk[j];
        }
        if (ri[i] == 0.0) return 1;
        double inv = 1.0 / ri[i];
        for (int32_t j = i + 1; j < n; j++) ri[j] *= inv;
    }
    return 0;
}

extern "C" int32_t kpho_Solution1D(const double *a, const int32_t *index, int32_t first, int32_t n, double *r)
{
    for (int32_t k = first; k < n; k++) {
        const double *rk = a + index[k];
        double v = r[k];
        if (v == 0.0) continue;
        for (int32_t j = k + 1; j < n; j++) r[j] -= rk[j] * v;
    }
    for (int32_t i = first; i < n; i++) {
        double d = a[index[i] + i];
        if (d == 0.0) return 1;
        r[i] = r[i] / d;
    }
    for (int32_t i = n - 2; i >= first; i--) {
        const double *ri = a + index[i];
        double sum = 0.0;
        for (int32_t j = i + 1; j < n; j++) sum += ri[j] * r[j];
        r[i] -= sum;
    }
    return 0;
}

extern "C" int32_t kpho_Inverld1D(double *a, const int32_t *index, int32_t first, int32_t n)
{
    /* V = U^-1, row by row; rows below i still hold U. */
    for (int32_t i = first; i < n - 1; i++) {
        double *ri = a + index[i];
        for (int32_t k = i + 1; k < n; k++) {
            double v = -ri[k];
            ri[k] = v;
            if (v == 0.0) continue;
            const double *rk = a + index[k];
            for (int32_t j = k + 1; j < n; j++) ri[j] += v * rk[j];
        }
    }
    for (int32_t i = first; i < n; i++) {
        double *d = a + index[i] + i;
        if (*d == 0.0) return 1;
        *d = 1.0 / *d;
    }
    /* V D^-1 V^T with row i first scaled to w(k) = V(i, k) / pivot(k). */
    for (int32_t i = first; i < n - 1; i++) {
        double *ri = a + index[i];
        double diag = ri[i];
        for (int32_t k = i + 1; k < n; k++) {
            double dk = a[index[k] + k];
            diag += dk * ri[k] * ri[k];
            ri[k] *= dk;
        }
        ri[i] = diag;
        for (int32_t j = i + 1; j < n; j++) {
            const double *rj = a + index[j];
            double sum = ri[j];
            for (int32_t k = j + 1; k < n; k++) sum += ri[k] * rj[k];
            ri[j] = sum;
        }
    }
    return 0;
}
