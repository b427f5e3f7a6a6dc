/*
 * Synthetic aerial scenes: terrain, texture, the camera's projection and its
 * inverse onto the terrain, rendering and the image file write. See
 * scene_render.h for the frames and units.
 */
#include "demo/synthetic/scene_render.h"
#include "host/hostcore/kimg.h"
#include "host/hostcore/kimg_testctl.h"
#include "host/hostcore/kint.h"
#include "host/hostcore/kstr.h"

#include <cmath>
#include <cstring>
#include <random>
#include <thread>

namespace {

/* Rotation camera -> ground, row by row. */
struct Rotation {
    double m[9];
};

// The columns of the result are the camera's axes in ground coordinates. The matrix is
// orthonormal, so sceneProject goes from ground to camera with its transpose, and no inverse is
// needed.
Rotation rotationOf(const SceneCamera &c)
{
    const double so = std::sin(c.omega), co = std::cos(c.omega);
    const double sp = std::sin(c.phi), cp = std::cos(c.phi);
    const double sk = std::sin(c.kappa), ck = std::cos(c.kappa);
    /* Rx(omega) Ry(phi) Rz(kappa) */
    Rotation r;
    r.m[0] = cp * ck;
    r.m[1] = -cp * sk;
    r.m[2] = sp;
    r.m[3] = co * sk + so * sp * ck;
    r.m[4] = co * ck - so * sp * sk;
    r.m[5] = -so * cp;
    r.m[6] = so * sk - co * sp * ck;
    r.m[7] = so * ck + co * sp * sk;
    r.m[8] = co * cp;
    return r;
}

// Zero stands for "not set", so a principal point exactly on the image edge cannot be given. For
// 1000 columns the default is 500.0, measured from the outer corner.
double principalColumn(const SceneCamera &c) { return c.principalColumn != 0 ? c.principalColumn : c.columns / 2.0; }
double principalRow(const SceneCamera &c) { return c.principalRow != 0 ? c.principalRow : c.rows / 2.0; }

/* A seeded hash of a lattice point to [0, 1). */
inline double lattice(uint64_t seed, int64_t i, int64_t j, int octave)
{
    // The casts keep the low 32 bits, so negative lattice indices wrap in a defined way, and seeds
    // that differ only in their upper half give the same texture.
    uint32_t h = (uint32_t)seed * 0x9E3779B9u ^ (uint32_t)i * 0x85EBCA6Bu ^ (uint32_t)j * 0xC2B2AE35u ^
                 (uint32_t)octave * 0x27D4EB2Fu;
    h ^= h >> 16;
    h *= 0x7FEB352Du;
    h ^= h >> 15;
    h *= 0x846CA68Bu;
    h ^= h >> 16;
    return (double)h * (1.0 / 4294967296.0);
}

/* Smoothly interpolated value noise of one octave, in [0, 1). */
inline double valueNoise(uint64_t seed, double x, double y, int octave)
{
    // The cast truncates towards zero, and the two lines after it turn that into a floor. For x =
    // -0.3, i goes from 0 to -1 and u becomes 0.7, so the cells stay continuous across zero.
    int64_t i = (int64_t)x, j = (int64_t)y;
    i -= x < (double)i;
    j -= y < (double)j;
    double u = x - (double)i, v = y - (double)j;
    // The cubic weight has zero slope at 0 and 1, so neighbouring cells join without a crease.
    u = u * u * (3 - 2 * u);
    v = v * v * (3 - 2 * v);
    const double a = lattice(seed, i, j, octave), b = lattice(seed, i + 1, j, octave);
    const double c = lattice(seed, i, j + 1, octave), d = lattice(seed, i + 1, j + 1, octave);
    return (a + (b - a) * u) * (1 - v) + (c + (d - c) * u) * v;
}

} // namespace

/* Height and its slopes dh/dX, dh/dY. */
static double heightAndSlope(const SceneTerrain &t, double X, double Y, double *hx, double *hy)
{
    // The wave weights below add up to 1 (0.5 + 0.3 + 0.2), so half the relief as factor keeps the
    // height within meanHeight plus or minus relief / 2: 270 to 330 m with the defaults.
    const double w = 2 * M_PI / t.reliefWave, k = 0.5 * t.relief;
    const double a1 = w * X + 0.3, b1 = 0.8 * w * Y + 1.1;
    // (0.6, 0.8) and (0.8, -0.6) are perpendicular unit vectors, so the factors 1.9 and 3.7 alone
    // set the wavelengths: about 474 and 243 m for a reliefWave of 900 m.
    const double a2 = 1.9 * w * (0.6 * X + 0.8 * Y) + 0.7;
    const double a3 = 3.7 * w * (0.8 * X - 0.6 * Y) + 2.0;
    const double s1 = std::sin(a1), c1 = std::cos(a1), s2 = std::sin(b1), c2 = std::cos(b1);
    const double s3 = std::sin(a2), c3 = std::cos(a2), s4 = std::sin(a3), c4 = std::cos(a3);
    // The slopes after this are the exact derivatives of this sum, and meetTerrain's Newton steps
    // rely on them; change them together. s3 and c3 belong to a2, s4 and c4 to a3.
    const double h = 0.5 * s1 * c2 + 0.3 * s3 + 0.2 * c4;
    *hx = k * (0.5 * w * c1 * c2 + 0.3 * 1.9 * w * 0.6 * c3 - 0.2 * 3.7 * w * 0.8 * s4);
    *hy = k * (-0.5 * 0.8 * w * s1 * s2 + 0.3 * 1.9 * w * 0.8 * c3 + 0.2 * 3.7 * w * 0.6 * s4);
    return t.meanHeight + k * h;
}

double sceneHeight(const SceneTerrain &t, double X, double Y)
{
    double hx, hy;
    return heightAndSlope(t, X, Y, &hx, &hy);
}

double sceneTexture(const SceneTerrain &t, double X, double Y)
{
    /* Octaves halve the wavelength; each keeps the same weight, so that
     * every scale carries contrast. Turning each octave a little keeps the
     * lattices from lining up. */
    static const struct Turns {
        double c[24], s[24];
        Turns()
        {
            for (int o = 0; o < 24; o++) c[o] = std::cos(0.37 * o), s[o] = std::sin(0.37 * o);
        }
    } turns;
    double sum = 0, weight = 0, wave = t.coarsestTexture;
    // With the defaults the wavelengths run 400, 200, ... 0.39 m, which is 11 octaves. The limit
    // of 24 also keeps o inside the tables of turns.
    for (int o = 0; wave >= t.finestTexture && o < 24; o++, wave *= 0.5) {
        const double f = 1.0 / wave;
        const double x = (turns.c[o] * X - turns.s[o] * Y) * f, y = (turns.s[o] * X + turns.c[o] * Y) * f;
        sum += valueNoise(t.seed, x, y, o) - 0.5;
        weight += 1;
    }
    // No octave runs when coarsestTexture is below finestTexture; mid grey is returned and the
    // division by sqrt(weight) avoided.
    if (weight == 0) return 128;
    /* sum of independent octaves: spread about sqrt(octaves / 12) */
    double g = 128 + 255 * sum / std::sqrt(weight) * 0.9;
    // The clamp is needed: 11 octaves all at their extreme sum to 5.5, which would put g about 381
    // grey levels away from 128.
    return g < 0 ? 0 : g > 255 ? 255 : g;
}

bool sceneProject(const SceneCamera &c, double X, double Y, double Z, double *column, double *row)
{
    const Rotation r = rotationOf(c);
    const double dx = X - c.X, dy = Y - c.Y, dz = Z - c.Z;
    /* camera coordinates: R^T (P - C) */
    const double x = r.m[0] * dx + r.m[3] * dy + r.m[6] * dz;
    const double y = r.m[1] * dx + r.m[4] * dy + r.m[7] * dz;
    const double z = r.m[2] * dx + r.m[5] * dy + r.m[8] * dz;
    // This also keeps the divisor -z positive. The image bounds are not tested, so a true result
    // may lie outside the image. For a level camera at 1500 m with focal 10000, a point 30 m east
    // at height 300 falls 10000 * 30 / 1200 = 250 columns right of the principal point.
    if (z >= 0) return false;
    *column = principalColumn(c) + c.focal * x / -z;
    *row = principalRow(c) - c.focal * y / -z;
    return true;
}

/* Ray direction in ground axes through an image position. */
static bool rayOf(const SceneCamera &c, const Rotation &r, double column, double row, double d[3])
{
    // Undoes sceneProject's scaling: the row is subtracted because y runs against the rows. The
    // direction keeps its length in pixels, so ray parameters are small, for example 0.12 for 1200
    // m of height at focal 10000.
    const double x = column - principalColumn(c), y = principalRow(c) - row, z = -c.focal;
    d[0] = r.m[0] * x + r.m[1] * y + r.m[2] * z;
    d[1] = r.m[3] * x + r.m[4] * y + r.m[5] * z;
    d[2] = r.m[6] * x + r.m[7] * y + r.m[8] * z;
    // A level or rising ray is refused, so callers may divide by d[2].
    return d[2] < 0;
}

/* Newton on g(s) = Z(s) - h(X(s), Y(s)) along the ray C + s d from s,
 * to a millionth of a metre; false when it does not settle. */
static bool meetTerrain(const SceneCamera &c, const SceneTerrain &t, const double d[3], double *s, double *X,
                        double *Y, double *Z)
{
    double v = *s;
    for (int k = 0; k < 40; k++) {
        double hx, hy;
        const double gx = c.X + v * d[0], gy = c.Y + v * d[1], gz = c.Z + v * d[2];
        const double h = heightAndSlope(t, gx, gy, &hx, &hy);
        // dg is the rate at which the ray's height above the terrain changes with s. It must be
        // negative for the ray to be coming down onto the surface.
        const double g = gz - h, dg = d[2] - hx * d[0] - hy * d[1];
        if (dg >= 0) return false; /* the ray grazes the terrain */
        double step = g / dg;
        v -= step;
        // Multiplying by d[2] turns the parameter step into metres of height, so the tolerance
        // does not depend on the length of d.
        if (std::fabs(step * d[2]) < 1e-6) {
            /* the last step was below a millionth of a metre: the point
             * before it is on the terrain to far better than that */
            *s = v;
            *X = c.X + v * d[0];
            *Y = c.Y + v * d[1];
            *Z = c.Z + v * d[2];
            return true;
        }
    }
    // As with a grazing ray, *s and the coordinates are left as they were.
    return false;
}

// Only the perspective centre of the camera is used; its angles, focal length and principal point
// play no part, so the caller can supply directions from a lens model of its own.
bool sceneRayMeet(const SceneCamera &c, const SceneTerrain &t, const double d[3], double *s, double *X, double *Y,
                  double *Z)
{
    return meetTerrain(c, t, d, s, X, Y, Z);
}

bool sceneGroundOf(const SceneCamera &c, const SceneTerrain &t, double column, double row, double *X, double *Y,
                   double *Z)
{
    const Rotation r = rotationOf(c);
    double d[3];
    if (!rayOf(c, r, column, row, d)) return false;
    // Starts where the ray crosses the mean height plane: (300 - 1500) / -10000 = 0.12 for a
    // vertical view with the default camera and terrain.
    double s = (t.meanHeight - c.Z) / d[2];
    return meetTerrain(c, t, d, &s, X, Y, Z);
}

std::vector<double> sceneRender(const SceneCamera &c, const SceneTerrain &t, double noiseSigma, uint64_t noiseSeed,
                                double scale)
{
    std::vector<double> px((size_t)c.columns * (size_t)c.rows);
    const Rotation rot = rotationOf(c);
    /* Rows are shared out to a few threads; each sample starts its search
     * where the sample before it met the terrain. */
    auto renderRows = [&](int32_t first, int32_t step) {
        // Each thread takes every fourth row, so no two write the same element of px and no lock
        // is needed.
        for (int32_t r = first; r < c.rows; r += step) {
            /* per sample row: the last two ray parameters, extrapolated */
            double last[2] = {-1, -1}, before[2] = {-1, -1};
            for (int32_t col = 0; col < c.columns; col++) {
                double sum = 0;
                // The samples sit at the centres of the pixel's four quarters. Along a sample row
                // they are evenly half a pixel apart, also across pixel borders, which is what
                // makes the linear extrapolation of s fit; each sy keeps its own history.
                for (int sy = 0; sy < 2; sy++)
                    for (int sx = 0; sx < 2; sx++) {
                        double d[3], X, Y, Z;
                        // A ray that is skipped here or misses the terrain adds nothing, yet the
                        // sum is still divided by 4, so such pixels turn darker.
                        if (!rayOf(c, rot, col + 0.25 + 0.5 * sx, r + 0.25 + 0.5 * sy, d)) continue;
                        // Parameters 0.120 and then 0.121 give a start of 0.122, close enough for
                        // few Newton steps. Without history the search starts at the mean height
                        // plane.
                        double s = last[sy] > 0 ? (before[sy] > 0 ? 2 * last[sy] - before[sy] : last[sy])
                                                : (t.meanHeight - c.Z) / d[2];
                        if (!meetTerrain(c, t, d, &s, &X, &Y, &Z)) {
                            // Forgets the history, so the next sample starts afresh and not from a
                            // stale extrapolation.
                            last[sy] = before[sy] = -1;
                            continue;
                        }
                        before[sy] = last[sy];
                        last[sy] = s;
                        sum += sceneTexture(t, X, Y);
                    }
                px[(size_t)r * c.columns + col] = sum / 4 * scale;
            }
        }
    };
    const int32_t threads = 4;
    std::vector<std::thread> pool;
    for (int32_t k = 1; k < threads; k++) pool.emplace_back(renderRows, k, threads);
    renderRows(0, threads);
    // All rows must be finished before the noise pass reads px, and the threads use this
    // function's locals by reference.
    for (std::thread &th : pool) th.join();
    // Noise is drawn in one thread and in pixel order, so the result does not depend on how the
    // threads ran. It comes after `scale`, so noiseSigma counts in output grey levels.
    if (noiseSigma > 0) {
        std::mt19937_64 rng(noiseSeed);
        std::normal_distribution<double> noise(0.0, noiseSigma);
        for (double &v : px) v += noise(rng);
    }
    return px;
}

bool sceneWriteImage(const std::string &fileName, const std::vector<double> &pixels, int32_t columns, int32_t rows,
                     int32_t pixelType, std::string *why)
{
    Kerr_ErrorReport *err = nullptr;
    Kstr_StringList *names = nullptr;
    Kimg_Layer *layer = nullptr;
    Kimg_PixelRect *rect = nullptr;
    bool ok = false;
    const double top = pixelType == KPIX_U16 ? 65535.0 : 255.0;
    Ktc_ImageLayer l = {};
    l.name = "band";
    l.width = columns;
    l.height = rows;
    l.pixelType = pixelType;
    l.layerType = 1;
    l.pattern = KTC_IMAGE_CONSTANT;
    // From here each step runs only while err is null, so the first failure skips the rest and
    // falls through to the report and the cleanup.
    ktc_ImageWrite(fileName.c_str(), &l, 1, nullptr, &err);
    if (!err) names = kimg_LayerGetNames(fileName.c_str(), kint_GetInit(), &err);
    if (!err) layer = kimg_LayerOpen(names->strings[0], kint_GetInit(), &err, KIMG_OPEN_ACCESS, 1, 0);
    if (!err) rect = kimg_PixelRectCreate(columns, rows, pixelType, &err);
    if (!err) {
        // The loop runs over the vector's size while rect was made for columns by rows, so pixels
        // must hold exactly columns * rows values.
        for (size_t k = 0; k < pixels.size(); k++) {
            double v = std::round(pixels[k]);
            // Noise can push values out of range, and converting such a double to the integer type
            // would be undefined.
            v = v < 0 ? 0 : v > top ? top : v;
            if (pixelType == KPIX_U16) {
                uint16_t u = (uint16_t)v;
                std::memcpy(rect->data + 2 * k, &u, 2);
            } else {
                rect->data[k] = (uint8_t)v;
            }
        }
        kimg_LayerWrite(layer, 0, 0, columns, rows, rect, &err);
    }
    if (!err) {
        // Closed here with &err so that an error on closing counts as a failed write; the null
        // then keeps the cleanup from closing the layer twice.
        kimg_LayerClose(layer, &err);
        layer = nullptr;
    }
    if (err) {
        if (why) {
            why->clear();
            for (const Kerr_ErrorReport *e = err; e; e = kerr_ErrorReportPrevious(e))
                *why += std::string(kerr_ErrorReportText(e)) + "; ";
        }
    } else {
        ok = true;
    }
    // The reports may be deleted only after their texts have been copied into *why.
    kerr_DeleteErrorReportEx(&err);
    kimg_PixelRectDelete(rect, nullptr);
    kimg_LayerClose(layer, nullptr);
    kstr_StringListDelete(names);
    return ok;
}

bool sceneRaysMeet(int32_t count, const double *centre, const double *direction, double P[3])
{
    if (count < 2) return false;
    double A[3][3] = {{0}}, b[3] = {0};
    for (int32_t i = 0; i < count; i++) {
        const double *C = &centre[3 * i], *v = &direction[3 * i];
        // Unit length gives each ray the same weight and makes I - d d^T a projection.
        double n = std::sqrt(v[0] * v[0] + v[1] * v[1] + v[2] * v[2]);
        if (!(n > 0.0)) return false;
        double d[3] = {v[0] / n, v[1] / n, v[2] / n};
        for (int r = 0; r < 3; r++)
            for (int k = 0; k < 3; k++) {
                // This matrix removes the part along the ray, leaving the offset across it. A
                // vertical ray gives diag(1, 1, 0): it fixes X and Y but says nothing about Z.
                double m = (r == k ? 1.0 : 0.0) - d[r] * d[k];
                A[r][k] += m;
                b[r] += m * C[k];
            }
    }
    double det = A[0][0] * (A[1][1] * A[2][2] - A[1][2] * A[2][1]) - A[0][1] * (A[1][0] * A[2][2] - A[1][2] * A[2][0]) +
                 A[0][2] * (A[1][0] * A[2][1] - A[1][1] * A[2][0]);
    // Two rays at angle a give a determinant of 2 sin^2 a: 2 when perpendicular, and below the
    // limit under about 7e-7 rad.
    if (std::fabs(det) < 1e-12) return false;
    for (int k = 0; k < 3; k++) {
        double M[3][3];
        memcpy(M, A, sizeof M);
        // Cramer's rule: column k of a fresh copy of A is replaced by b, and the ratio of
        // determinants is coordinate k.
        for (int r = 0; r < 3; r++) M[r][k] = b[r];
        P[k] = (M[0][0] * (M[1][1] * M[2][2] - M[1][2] * M[2][1]) - M[0][1] * (M[1][0] * M[2][2] - M[1][2] * M[2][0]) +
                M[0][2] * (M[1][0] * M[2][1] - M[1][1] * M[2][0])) /
               det;
    }
    return true;
}
