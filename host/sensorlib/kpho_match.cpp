/*
 * Image-matching services (kpho_match.h): bilinear grey and gradient,
 * correlation coefficients of plain and turned windows, one-point
 * least-squares matching, and the 8 x 8 Cholesky factor and inverse used by
 * the matcher's robust adjustments. Works only on the buffers it is given;
 * every sample of a window is clamped to its chip, and the gradient service
 * reads only the 4 x 4 footprint its header states.
 */
#include "host/sensorlib/kpho_match.h"

#include <cmath>
#include <vector>

static const double TWO_PI = 6.283185307179586;
static const double SQRT2 = 1.4142135623730951;

/* Relative size below which a Cholesky pivot counts as zero. */
static const double PIVOT_RELATIVE = 1e-13;

static inline double pixel(const uint8_t *b, int32_t w, int32_t c, int32_t r) { return b[(size_t)r * (size_t)w + c]; }

/* Bilinear grey at (x, y) with samples clamped to the chip. */
static double sampleClamped(const uint8_t *b, int32_t w, int32_t h, double x, double y)
{
    double u = x - 0.5, v = y - 0.5;
    if (!(u > 0.0)) u = 0.0;
    if (!(v > 0.0)) v = 0.0;
    if (u > w - 1) u = w - 1;
    if (v > h - 1) v = h - 1;
    int32_t i = (int32_t)u, j = (int32_t)v;
    int32_t i1 = i + 1 < w ? i + 1 : i, j1 = j + 1 < h ? j + 1 : j;
    double fu = u - i, fv = v - j;
    double top = pixel(b, w, i, j) * (1 - fu) + pixel(b, w, i1, j) * fu;
    double bottom = pixel(b, w, i, j1) * (1 - fu) + pixel(b, w, i1, j1) * fu;
    return top * (1 - fv) + bottom * fv;
}

/* Central-difference gradient at pixel (c, r), which has all four
 * neighbours inside the buffer. */
static inline void pixelGradient(const uint8_t *b, int32_t w, int32_t c, int32_t r, double *gx, double *gy)
{
    *gx = (pixel(b, w, c + 1, r) - pixel(b, w, c - 1, r)) / 2.0;
    *gy = (pixel(b, w, c, r + 1) - pixel(b, w, c, r - 1)) / 2.0;
}

/* Bilinear grey and gradient at (x, y) whose 4 x 4 footprint is inside. */
static void greyAndGradient(const uint8_t *b, int32_t w, double x, double y, double *grey, double *gx, double *gy)
{
    double u = x - 0.5, v = y - 0.5;
    int32_t i = (int32_t)std::floor(u), j = (int32_t)std::floor(v);
    double fu = u - i, fv = v - j;
    double wts[4] = {(1 - fu) * (1 - fv), fu * (1 - fv), (1 - fu) * fv, fu * fv};
    int32_t cs[4] = {i, i + 1, i, i + 1}, rs[4] = {j, j, j + 1, j + 1};
    *grey = *gx = *gy = 0.0;
    for (int k = 0; k < 4; k++) {
        double px, py;
        pixelGradient(b, w, cs[k], rs[k], &px, &py);
        *grey += wts[k] * pixel(b, w, cs[k], rs[k]);
        *gx += wts[k] * px;
        *gy += wts[k] * py;
    }
}

extern "C" double kpho_GradiAngleByte(const uint8_t *buffer, int32_t width, double x, double y, double *grey,
                                      double *gradient)
{
    if (grey) *grey = 0.0;
    if (gradient) *gradient = 0.0;
    if (!buffer || width < 4 || !std::isfinite(x) || !std::isfinite(y)) return -1.0;
    double i = std::floor(x - 0.5), j = std::floor(y - 0.5);
    if (i - 1 < 0 || i + 2 > width - 1 || j - 1 < 0) return -1.0;
    double g, gx, gy;
    greyAndGradient(buffer, width, x, y, &g, &gx, &gy);
    double magnitude = std::sqrt(gx * gx + gy * gy);
    if (grey) *grey = g;
    if (gradient) *gradient = std::fmin(255.0, magnitude * SQRT2);
    if (!(magnitude > 1e-9)) return -1.0;
    double direction = std::atan2(gy, gx);
    if (direction < 0.0) direction += TWO_PI;
    if (direction >= TWO_PI) direction = 0.0;
    return direction;
}

/* Correlation coefficient of two windows sampled through their own turns
 * (cos, sin pairs). */
static double crossCoefficient(const uint8_t *a, const uint8_t *b, int32_t w, int32_t h, double ca, double sa,
                               double cb, double sb, double xA, double yA, double xB, double yB, int32_t ww,
                               int32_t wh)
{
    if (!a || !b || w < 1 || h < 1 || ww < 1 || wh < 1) return 0.0;
    if (!std::isfinite(xA) || !std::isfinite(yA) || !std::isfinite(xB) || !std::isfinite(yB)) return 0.0;
    double sA = 0, sB = 0, sAA = 0, sBB = 0, sAB = 0;
    const double hw = (ww - 1) / 2.0, hh = (wh - 1) / 2.0;
    for (int32_t r = 0; r < wh; r++)
        for (int32_t c = 0; c < ww; c++) {
            double u = c - hw, v = r - hh;
            double ga = sampleClamped(a, w, h, xA + u * ca - v * sa, yA + u * sa + v * ca);
            double gb = sampleClamped(b, w, h, xB + u * cb - v * sb, yB + u * sb + v * cb);
            sA += ga;
            sB += gb;
            sAA += ga * ga;
            sBB += gb * gb;
            sAB += ga * gb;
        }
    const double n = (double)ww * wh;
    double vA = sAA - sA * sA / n, vB = sBB - sB * sB / n, cov = sAB - sA * sB / n;
    /* a window of one grey value has no correlation with anything */
    if (!(vA > 1e-9 * n) || !(vB > 1e-9 * n)) return 0.0;
    double rho = cov / std::sqrt(vA * vB);
    return rho > 1.0 ? 1.0 : rho < -1.0 ? -1.0 : rho;
}

extern "C" double kpho_CrossCoefByteNoRotation(const uint8_t *chipA, const uint8_t *chipB, int32_t width,
                                               int32_t height, double xA, double yA, double xB, double yB,
                                               int16_t windowWidth, int16_t windowHeight)
{
    return crossCoefficient(chipA, chipB, width, height, 1, 0, 1, 0, xA, yA, xB, yB, windowWidth, windowHeight);
}

extern "C" double kpho_CrossCoefByteBothResample(const uint8_t *chipA, const uint8_t *chipB, int32_t width,
                                                 int32_t height, double directionA, double directionB, double xA,
                                                 double yA, double xB, double yB, int16_t windowWidth,
                                                 int16_t windowHeight)
{
    if (!std::isfinite(directionA) || !std::isfinite(directionB)) return 0.0;
    return crossCoefficient(chipA, chipB, width, height, std::cos(directionA), std::sin(directionA),
                            std::cos(directionB), std::sin(directionB), xA, yA, xB, yB, windowWidth, windowHeight);
}

extern "C" uint8_t kpho_Resolve8(double N[64])
{
    for (int k = 0; k < 8; k++) {
        const double diagonal = N[k * 8 + k];
        double p = diagonal;
        for (int i = 0; i < k; i++) p -= N[i * 8 + k] * N[i * 8 + k];
        if (!std::isfinite(p) || !(diagonal > 0.0) || !(p > PIVOT_RELATIVE * diagonal)) return 1;
        const double root = std::sqrt(p);
        N[k * 8 + k] = root;
        for (int j = k + 1; j < 8; j++) {
            double s = N[k * 8 + j];
            for (int i = 0; i < k; i++) s -= N[i * 8 + k] * N[i * 8 + j];
            N[k * 8 + j] = s / root;
        }
    }
    return 0;
}

extern "C" uint8_t kpho_Inverld8(double N[64])
{
    double W[8][8] = {{0}}; /* the inverse of the factor, upper triangular */
    for (int k = 0; k < 8; k++)
        if (!std::isfinite(N[k * 8 + k]) || N[k * 8 + k] == 0.0) return 1;
    for (int j = 0; j < 8; j++) {
        W[j][j] = 1.0 / N[j * 8 + j];
        for (int i = j - 1; i >= 0; i--) {
            double s = 0.0;
            for (int k = i + 1; k <= j; k++) s += N[i * 8 + k] * W[k][j];
            W[i][j] = -s / N[i * 8 + i];
        }
    }
    for (int i = 0; i < 8; i++)
        for (int j = i; j < 8; j++) {
            double s = 0.0;
            for (int k = j; k < 8; k++) s += W[i][k] * W[j][k];
            N[i * 8 + j] = s;
        }
    return 0;
}

/* A failed match: its code, and a report in the caller's slot. */
static int16_t lscFailure(int16_t code, Kerr_ErrorReport **err)
{
    static const char *const texts[] = {"", "Least-squares matching did not converge",
                                        "Least-squares matching has singular normal equations",
                                        "Least-squares matching left the chip"};
    KERR_RAISE_AS("kpho_OnePtLSCByte", err, 1, nullptr, "%s", texts[code]);
    return code;
}

extern "C" int16_t kpho_OnePtLSCByte(const uint8_t *referenceChip, int32_t referenceWidth,
                                     double referenceDirection, double referenceX, double referenceY,
                                     const uint8_t *chip, int32_t width, double direction, double *x, double *y,
                                     int16_t windowWidth, int16_t windowHeight, int16_t iterations, float limit,
                                     float largestShift, Kerr_ErrorReport **err)
{
    KERR_CLEAR(err);
    if (!referenceChip || !chip || !x || !y || referenceWidth < 4 || width < 4 || windowWidth < 1 ||
        windowHeight < 1 || !std::isfinite(*x) || !std::isfinite(*y) || !std::isfinite(referenceX) ||
        !std::isfinite(referenceY))
        return lscFailure(KPHO_LSC_LEFT_CHIP, err);
    const double hw = (windowWidth - 1) / 2.0, hh = (windowHeight - 1) / 2.0;
    /* the reference window, sampled once */
    if (referenceX - hw < 0.5 || referenceX + hw > referenceWidth - 0.5 || referenceY - hh < 0.5 ||
        referenceY + hh > referenceWidth - 0.5)
        return lscFailure(KPHO_LSC_LEFT_CHIP, err);
    const size_t count = (size_t)windowWidth * (size_t)windowHeight;
    std::vector<double> reference(count), us(count), vs(count);
    double mean1 = 0, square1 = 0;
    for (int32_t r = 0, k = 0; r < windowHeight; r++)
        for (int32_t c = 0; c < windowWidth; c++, k++) {
            us[(size_t)k] = c - hw;
            vs[(size_t)k] = r - hh;
            double g = sampleClamped(referenceChip, referenceWidth, referenceWidth, referenceX + us[(size_t)k],
                                     referenceY + vs[(size_t)k]);
            reference[(size_t)k] = g;
            mean1 += g;
            square1 += g * g;
        }
    mean1 /= (double)count;
    const double spread1 = std::sqrt(std::fabs(square1 / (double)count - mean1 * mean1));

    const double delta = std::isfinite(direction - referenceDirection) ? direction - referenceDirection : 0.0;
    /* parameters: x, y, a11, a12, a21, a22, r0, r1 */
    double p[8] = {*x, *y, std::cos(delta), -std::sin(delta), std::sin(delta), std::cos(delta), 0.0, 1.0};
    const double x0 = *x, y0 = *y;
    const double low = 1.5, high = width - 1.5;

    /* Once the shift update has fallen below `limit` the match is taken;
     * a Gauss-Newton step of a sloping, turned or noisy window shrinks
     * only by a factor per iteration, and the position there still holds
     * about the size of that last step. So the match is carried on by up
     * to `refinements` more iterations, until the update is below a
     * thousandth of a pixel; an iteration that would fail (a window
     * leaving its chip, singular equations, a shift beyond the largest)
     * ends the refinement at the position before it. */
    const int32_t refinements = 5;
    const double settled = 1e-3;
    bool matched = false;
    int32_t refined = 0;
    double mx = 0, my = 0;
    for (int32_t it = 0; matched ? refined++ < refinements : it < iterations; it++) {
        double N[64] = {0}, b[8] = {0};
        double mean2 = 0, square2 = 0;
        std::vector<double> g2(count), gxs(count), gys(count);
        bool outside = false;
        for (size_t k = 0; k < count; k++) {
            double X = p[0] + p[2] * us[k] + p[3] * vs[k], Y = p[1] + p[4] * us[k] + p[5] * vs[k];
            outside = !(X >= low && X < high && Y >= low && Y < high);
            if (outside) break;
            greyAndGradient(chip, width, X, Y, &g2[k], &gxs[k], &gys[k]);
            mean2 += g2[k];
            square2 += g2[k] * g2[k];
        }
        if (outside) {
            if (matched) break;
            return lscFailure(KPHO_LSC_LEFT_CHIP, err);
        }
        if (it == 0) {
            /* radiometry from the two windows' means and spreads */
            mean2 /= (double)count;
            double spread2 = std::sqrt(std::fabs(square2 / (double)count - mean2 * mean2));
            if (!(spread2 > 1e-9) || !(spread1 > 1e-9)) return lscFailure(KPHO_LSC_SINGULAR, err);
            p[7] = spread1 / spread2;
            p[6] = mean1 - p[7] * mean2;
        }
        for (size_t k = 0; k < count; k++) {
            const double r1 = p[7];
            double a[8] = {r1 * gxs[k],         r1 * gys[k],         r1 * gxs[k] * us[k], r1 * gxs[k] * vs[k],
                           r1 * gys[k] * us[k], r1 * gys[k] * vs[k], 1.0,                 g2[k]};
            double l = reference[k] - (p[6] + r1 * g2[k]);
            for (int i = 0; i < 8; i++) {
                b[i] += a[i] * l;
                for (int j = i; j < 8; j++) N[i * 8 + j] += a[i] * a[j];
            }
        }
        if (kpho_Resolve8(N) != 0 || kpho_Inverld8(N) != 0) {
            if (matched) break;
            return lscFailure(KPHO_LSC_SINGULAR, err);
        }
        for (int i = 0; i < 8; i++)
            for (int j = 0; j < i; j++) N[i * 8 + j] = N[j * 8 + i];
        double d[8];
        for (int i = 0; i < 8; i++) {
            d[i] = 0.0;
            for (int j = 0; j < 8; j++) d[i] += N[i * 8 + j] * b[j];
            p[i] += d[i];
        }
        if (!(std::fabs(p[0] - x0) <= largestShift && std::fabs(p[1] - y0) <= largestShift)) {
            if (matched) break;
            return lscFailure(KPHO_LSC_NOT_CONVERGED, err);
        }
        if (matched || (std::fabs(d[0]) < limit && std::fabs(d[1]) < limit)) {
            matched = true;
            mx = p[0];
            my = p[1];
            if (std::fabs(d[0]) < settled && std::fabs(d[1]) < settled) break;
        }
    }
    if (!matched) return lscFailure(KPHO_LSC_NOT_CONVERGED, err);
    *x = mx;
    *y = my;
    return KPHO_LSC_MATCHED;
}
