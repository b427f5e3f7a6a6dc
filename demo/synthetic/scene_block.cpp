/*
 * The rendered film-camera block: the layout of strips, control and check
 * points, the scanner affines, the rendering through distortion and affine,
 * the templates of a fiducial mark and a target, and the true projection.
 * See scene_block.h for the conventions.
 */
#include "demo/synthetic/scene_block.h"
#include "host/hostcore/kimg.h"

#include <cmath>
#include <random>
#include <thread>

/* Grey levels of the film border, the marks and the targets. */
static const double FILM_DARK = 20.0, MARK_BRIGHT = 230.0;
static const double TARGET_WHITE = 240.0, TARGET_DARK = 25.0, TEMPLATE_SURROUND = 128.0;

/* Mark centres and the image area's edge, in pixels in from the film's
 * nominal edge (the half side of the image). */
static double markInset(const SceneBlockOptions &o) { return 2 * o.fiducialRadius + 8; }
static double areaInset(const SceneBlockOptions &o) { return markInset(o) + 2 * o.fiducialRadius + 6; }

/* Half side of the film's image area, mm. */
static double areaHalf(const SceneBlockOptions &o) { return (o.side / 2.0 - areaInset(o)) * o.pixelSize; }

/* Rotation camera -> ground, row by row: Rx(omega) Ry(phi) Rz(kappa). */
static void rotationOf(double omega, double phi, double kappa, double m[9])
{
    const double so = std::sin(omega), co = std::cos(omega);
    const double sp = std::sin(phi), cp = std::cos(phi);
    const double sk = std::sin(kappa), ck = std::cos(kappa);
    m[0] = cp * ck;
    m[1] = -cp * sk;
    m[2] = sp;
    m[3] = co * sk + so * sp * ck;
    m[4] = co * ck - so * sp * sk;
    m[5] = -so * cp;
    m[6] = so * sk - co * sp * ck;
    m[7] = so * ck + co * sp * sk;
    m[8] = co * cp;
}

static void applyAffine(const double a[6], double x, double y, double *u, double *v)
{
    *u = a[0] + a[1] * x + a[2] * y;
    *v = a[3] + a[4] * x + a[5] * y;
}

static bool invertAffine(const double a[6], double out[6])
{
    const double det = a[1] * a[5] - a[2] * a[4];
    if (det == 0.0 || !std::isfinite(det)) return false;
    const double i11 = a[5] / det, i12 = -a[2] / det, i21 = -a[4] / det, i22 = a[1] / det;
    out[0] = -(i11 * a[0] + i12 * a[3]);
    out[1] = i11;
    out[2] = i12;
    out[3] = -(i21 * a[0] + i22 * a[3]);
    out[4] = i21;
    out[5] = i22;
    return true;
}

/* The ideal film point (relative to the principal point) of an observed
 * one: the displacement the coefficients give at the observed point taken
 * off, as the frame camera model and the triangulation correct a measured
 * point. */
static void undistort(const SceneBlockOptions &o, double x, double y, double *ix, double *iy)
{
    const double r2 = x * x + y * y, g = 1 - (o.k0 + r2 * (o.k1 + r2 * o.k2));
    *ix = g * x;
    *iy = g * y;
}

/* The observed film point (relative to the principal point) whose
 * correction is the ideal point (x, y): the observed radius solved by
 * Newton. */
static void distort(const SceneBlockOptions &o, double x, double y, double *ox, double *oy)
{
    const double ideal = std::hypot(x, y);
    if (ideal == 0.0) {
        *ox = x;
        *oy = y;
        return;
    }
    double r = ideal;
    for (int k = 0; k < 20; k++) {
        const double r2 = r * r;
        const double h = r * (1 - (o.k0 + r2 * (o.k1 + r2 * o.k2))) - ideal;
        const double dh = 1 - (o.k0 + r2 * (3 * o.k1 + 5 * o.k2 * r2));
        const double step = h / dh;
        r -= step;
        if (std::fabs(step) < 1e-13) break;
    }
    *ox = x * r / ideal;
    *oy = y * r / ideal;
}

static bool optionsCheck(const SceneBlockOptions &o, std::string *why)
{
    const char *bad = nullptr;
    if (o.strips < 1 || o.imagesPerStrip < 1)
        bad = "at least one strip of one image is needed";
    else if (!(o.forwardOverlap >= 0 && o.forwardOverlap < 1) || !(o.sideOverlap >= 0 && o.sideOverlap < 1))
        bad = "overlaps must lie in [0, 1)";
    else if (!(o.pixelSize > 0) || !(o.focal > 0) || !(o.flyingHeight > 0))
        bad = "pixel size, focal length and flying height must be positive";
    else if (o.fiducialCount < 3 || o.fiducialCount > 8)
        bad = "between 3 and 8 fiducial marks";
    else if (!(o.fiducialRadius > 0) || !(o.targetRadius > 0))
        bad = "mark and target radii must be positive";
    else if (o.controlCount < 0 || o.checkCount < 0)
        bad = "point counts must not be negative";
    else if (o.samples < 1 || o.samples > 16)
        bad = "between 1 and 16 rays per pixel side";
    else if (!(o.noiseSigma >= 0))
        bad = "noise must not be negative";
    else if (o.side < 6 * areaInset(o))
        bad = "image side too small for the film border";
    else if (o.side > 16384)
        bad = "image side above 16384 pixels";
    if (!bad) {
        /* the corrected radius must grow with the observed one out to the
         * film's corners, or ground points cannot be projected through it */
        const double corner = std::sqrt(2.0) * (o.side / 2.0) * o.pixelSize + std::hypot(o.principalX, o.principalY);
        for (int32_t k = 0; k <= 64 && !bad; k++) {
            const double r2 = std::pow(corner * k / 64, 2);
            if (!(1 - (o.k0 + r2 * (3 * o.k1 + 5 * o.k2 * r2)) > 0.5)) bad = "distortion folds the film over";
        }
    }
    if (bad && why) *why = bad;
    return !bad;
}

/* The exterior orientations in flying order and the scanner affines. */
static void layoutImages(const SceneBlockOptions &o, SceneBlock *b, std::mt19937_64 &rng)
{
    std::uniform_real_distribution<double> unit(-1.0, 1.0);
    const double footprint = 2 * areaHalf(o) * o.flyingHeight / o.focal;
    const double base = (1 - o.forwardOverlap) * footprint, spacing = (1 - o.sideOverlap) * footprint;
    const double height = o.terrain.meanHeight + o.flyingHeight;
    for (int32_t s = 0; s < o.strips; s++)
        for (int32_t i = 0; i < o.imagesPerStrip; i++) {
            SceneBlockImage im;
            const bool reversed = s % 2 == 1;
            const int32_t place = reversed ? o.imagesPerStrip - 1 - i : i;
            im.strip = s;
            im.position = i;
            im.X = place * base + 0.02 * base * unit(rng);
            im.Y = s * spacing + 0.02 * base * unit(rng);
            im.Z = height + 0.005 * o.flyingHeight * unit(rng);
            im.omega = o.tilt * unit(rng);
            im.phi = o.tilt * unit(rng);
            im.kappa = (reversed ? M_PI : 0.0) + o.tilt * unit(rng);
            /* the scanner: a small turn, scales a little apart, an offset */
            const double turn = 0.005 * unit(rng);
            const double sx = (1 + 1e-3 * unit(rng)) / o.pixelSize, sy = (1 + 1e-3 * unit(rng)) / o.pixelSize;
            const double c0 = (o.side - 1) / 2.0 + 3 * unit(rng), r0 = (o.side - 1) / 2.0 + 3 * unit(rng);
            im.filmToPixel[0] = c0;
            im.filmToPixel[1] = sx * std::cos(turn);
            im.filmToPixel[2] = -sx * std::sin(turn);
            im.filmToPixel[3] = r0;
            im.filmToPixel[4] = -sy * std::sin(turn);
            im.filmToPixel[5] = -sy * std::cos(turn);
            invertAffine(im.filmToPixel, im.pixelToFilm);
            for (size_t k = 0; k < b->fiducialFilm.size(); k += 2) {
                double u, v;
                applyAffine(im.filmToPixel, b->fiducialFilm[k], b->fiducialFilm[k + 1], &u, &v);
                im.fiducialPixels.push_back(u);
                im.fiducialPixels.push_back(v);
            }
            b->images.push_back(im);
        }
}

/* Marks at the film's corners, then at its edge middles. */
static void layoutFiducials(const SceneBlockOptions &o, SceneBlock *b)
{
    const double d = (o.side / 2.0 - markInset(o)) * o.pixelSize;
    const double at[8][2] = {{-d, d}, {d, d}, {d, -d}, {-d, -d}, {0, d}, {d, 0}, {0, -d}, {-d, 0}};
    for (int32_t k = 0; k < o.fiducialCount; k++) {
        b->fiducialFilm.push_back(at[k][0]);
        b->fiducialFilm.push_back(at[k][1]);
    }
}

/* Whether the film point lies in the image area at least `margin` mm in
 * from its edge. */
static bool inArea(const SceneBlockOptions &o, double x, double y, double margin)
{
    const double h = areaHalf(o) - margin;
    return std::fabs(x) <= h && std::fabs(y) <= h;
}

/* Control points around the edge of the block (its corners first, then
 * along the long sides), check points inside it; each with the images that
 * see its whole target. */
static void layoutPoints(const SceneBlockOptions &o, SceneBlock *b, std::mt19937_64 &rng)
{
    std::uniform_real_distribution<double> unit(-1.0, 1.0);
    const double footprint = 2 * areaHalf(o) * o.flyingHeight / o.focal;
    const double base = (1 - o.forwardOverlap) * footprint, spacing = (1 - o.sideOverlap) * footprint;
    /* along the strips midway between the first two and the last two
     * stations, so that each corner point shows in two images; with two
     * stations those are one place, and the points spread over half of
     * the pair's overlap instead, so that no two targets meet */
    const double overlapHalf = 0.5 * (footprint - base);
    double x0 = -0.25 * footprint, x1 = 0.25 * footprint;
    if (o.imagesPerStrip == 2) {
        x0 = 0.5 * base - 0.5 * overlapHalf;
        x1 = 0.5 * base + 0.5 * overlapHalf;
    } else if (o.imagesPerStrip > 2) {
        x0 = 0.5 * base;
        x1 = (o.imagesPerStrip - 1.5) * base;
    }
    const double y0 = -0.25 * footprint, y1 = (o.strips - 1) * spacing + 0.25 * footprint;
    const double jitter = 0.03 * footprint;
    std::vector<double> at;
    const double corners[4][2] = {{x0, y0}, {x1, y1}, {x1, y0}, {x0, y1}};
    for (int32_t k = 0; k < o.controlCount && k < 4; k++) {
        at.push_back(corners[k][0]);
        at.push_back(corners[k][1]);
    }
    const int32_t rest = o.controlCount - 4;
    for (int32_t k = 0; k < rest; k++) {
        /* alternately on the south and the north side, spread along them */
        const int32_t perSide = (rest + 1) / 2, onSide = k / 2;
        const double t = (onSide + 1.0) / (perSide + 1.0);
        at.push_back(x0 + t * (x1 - x0));
        at.push_back(k % 2 == 0 ? y0 : y1);
    }
    for (int32_t k = 0; k < o.checkCount; k++) {
        const double t = (k + 0.5) / o.checkCount;
        at.push_back(x0 + (0.15 + 0.7 * t) * (x1 - x0));
        at.push_back(0.5 * (y0 + y1) + (k % 2 == 0 ? -0.1 : 0.1) * (y1 - y0));
    }
    const double targetFilm = (2 * o.targetRadius + 2) * o.pixelSize;
    for (size_t k = 0; k < at.size(); k += 2) {
        SceneBlockPoint p;
        p.id = (int32_t)(k / 2) + 1;
        p.kind = p.id <= o.controlCount ? 1 : 2;
        p.X = at[k] + jitter * unit(rng);
        p.Y = at[k + 1] + jitter * unit(rng);
        p.Z = sceneHeight(o.terrain, p.X, p.Y);
        for (size_t i = 0; i < b->images.size(); i++) {
            double u, v, x, y;
            if (!sceneBlockProject(*b, (int32_t)i, p.X, p.Y, p.Z, &u, &v)) continue;
            applyAffine(b->images[i].pixelToFilm, u, v, &x, &y);
            if (!inArea(o, x, y, targetFilm)) continue;
            p.images.push_back((int32_t)i);
            p.pixels.push_back(u);
            p.pixels.push_back(v);
        }
        b->points.push_back(p);
    }
}

/* Ground grey value with the targets painted in. */
static double groundValue(const SceneBlock &b, double X, double Y)
{
    const double r = b.options.targetRadius * b.groundPixel;
    for (const SceneBlockPoint &p : b.points) {
        const double dx = X - p.X, dy = Y - p.Y;
        if (std::fabs(dx) > 2 * r || std::fabs(dy) > 2 * r) continue;
        const double d2 = dx * dx + dy * dy;
        if (d2 <= r * r) return TARGET_WHITE;
        if (d2 <= 4 * r * r) return TARGET_DARK;
    }
    return sceneTexture(b.options.terrain, X, Y);
}

/* Grey value of the film border at an (absolute) film point: dark, bright
 * on the marks. */
static double borderValue(const SceneBlock &b, double x, double y)
{
    const double r = b.options.fiducialRadius * b.options.pixelSize;
    for (size_t k = 0; k < b.fiducialFilm.size(); k += 2) {
        const double dx = x - b.fiducialFilm[k], dy = y - b.fiducialFilm[k + 1];
        if (dx * dx + dy * dy <= r * r) return MARK_BRIGHT;
    }
    return FILM_DARK;
}

static std::vector<double> renderImage(const SceneBlock &b, int32_t index)
{
    const SceneBlockOptions &o = b.options;
    const SceneBlockImage &im = b.images[(size_t)index];
    const int32_t side = o.side, n = o.samples;
    std::vector<double> px((size_t)side * (size_t)side);
    SceneCamera cam;
    cam.X = im.X;
    cam.Y = im.Y;
    cam.Z = im.Z;
    double R[9];
    rotationOf(im.omega, im.phi, im.kappa, R);
    auto renderRows = [&](int32_t first, int32_t step) {
        for (int32_t row = first; row < side; row += step) {
            /* per sample row: the last ray parameter met, to start from */
            std::vector<double> last((size_t)n, -1.0);
            for (int32_t col = 0; col < side; col++) {
                double sum = 0;
                for (int32_t sy = 0; sy < n; sy++)
                    for (int32_t sx = 0; sx < n; sx++) {
                        const double u = col + (sx + 0.5) / n - 0.5, v = row + (sy + 0.5) / n - 0.5;
                        double fx, fy;
                        applyAffine(im.pixelToFilm, u, v, &fx, &fy);
                        if (!inArea(o, fx, fy, 0.0)) {
                            sum += borderValue(b, fx, fy);
                            continue;
                        }
                        double x, y;
                        undistort(o, fx - o.principalX, fy - o.principalY, &x, &y);
                        const double d[3] = {R[0] * x + R[1] * y - R[2] * o.focal, R[3] * x + R[4] * y - R[5] * o.focal,
                                             R[6] * x + R[7] * y - R[8] * o.focal};
                        double s = last[(size_t)sy] > 0 ? last[(size_t)sy] : (o.terrain.meanHeight - im.Z) / d[2];
                        double X, Y, Z;
                        if (d[2] >= 0 || !sceneRayMeet(cam, o.terrain, d, &s, &X, &Y, &Z)) {
                            last[(size_t)sy] = -1;
                            sum += FILM_DARK;
                            continue;
                        }
                        last[(size_t)sy] = s;
                        sum += groundValue(b, X, Y);
                    }
                px[(size_t)row * side + col] = sum / (n * n);
            }
        }
    };
    const int32_t threads = 4;
    std::vector<std::thread> pool;
    for (int32_t k = 1; k < threads; k++) pool.emplace_back(renderRows, k, threads);
    renderRows(0, threads);
    for (std::thread &th : pool) th.join();
    if (o.noiseSigma > 0) {
        std::mt19937_64 rng(o.seed * 0x9E3779B97F4A7C15ull + (uint64_t)index + 1);
        std::normal_distribution<double> noise(0.0, o.noiseSigma);
        for (double &v : px) v += noise(rng);
    }
    return px;
}

/* A disc of `radius` pixels at the centre of a side x side patch, the
 * coverage of each pixel sampled n x n: `inside` on the disc, `ring` out to
 * `ringRadius`, `outside` beyond. */
static std::vector<double> discTemplate(int32_t side, int32_t n, double radius, double ringRadius, double inside,
                                        double ring, double outside)
{
    std::vector<double> t((size_t)side * side);
    const double h = (side - 1) / 2.0;
    for (int32_t r = 0; r < side; r++)
        for (int32_t c = 0; c < side; c++) {
            double sum = 0;
            for (int32_t sy = 0; sy < n; sy++)
                for (int32_t sx = 0; sx < n; sx++) {
                    const double dx = c - h + (sx + 0.5) / n - 0.5, dy = r - h + (sy + 0.5) / n - 0.5;
                    const double d2 = dx * dx + dy * dy;
                    sum += d2 <= radius * radius ? inside : d2 <= ringRadius * ringRadius ? ring : outside;
                }
            t[(size_t)r * side + c] = sum / (n * n);
        }
    return t;
}

bool sceneBlockMake(const SceneBlockOptions &options, const std::string &folder, SceneBlock *block, std::string *why)
{
    if (!block) {
        if (why) *why = "no block to fill";
        return false;
    }
    *block = SceneBlock();
    if (!optionsCheck(options, why)) return false;
    SceneBlock &b = *block;
    b.options = options;
    b.groundPixel = options.flyingHeight * options.pixelSize / options.focal;
    b.imageAreaHalf = areaHalf(options);
    std::mt19937_64 rng(options.seed);
    layoutFiducials(options, &b);
    layoutImages(options, &b, rng);
    layoutPoints(options, &b, rng);

    const int32_t n = options.samples;
    b.fiducialTemplateSide = 2 * (int32_t)std::ceil(2 * options.fiducialRadius) + 1;
    b.fiducialTemplate =
        discTemplate(b.fiducialTemplateSide, n, options.fiducialRadius, 0.0, MARK_BRIGHT, FILM_DARK, FILM_DARK);
    b.targetTemplateSide = 2 * (int32_t)std::ceil(2 * options.targetRadius) + 1;
    b.targetTemplate = discTemplate(b.targetTemplateSide, n, options.targetRadius, 2 * options.targetRadius,
                                    TARGET_WHITE, TARGET_DARK, TEMPLATE_SURROUND);

    for (size_t i = 0; i < b.images.size(); i++) {
        SceneBlockImage &im = b.images[i];
        im.file = folder + "/scene_" + std::to_string(im.strip + 1) + "_" + std::to_string(im.position + 1) + ".img";
        std::vector<double> px = renderImage(b, (int32_t)i);
        std::string reason;
        if (!sceneWriteImage(im.file, px, options.side, options.side, KPIX_U8, &reason)) {
            if (why) *why = "cannot write " + im.file + ": " + reason;
            return false;
        }
    }
    return true;
}

double sceneBlockImageAreaHalf(const SceneBlockOptions &options) { return areaHalf(options); }

bool sceneBlockProject(const SceneBlock &block, int32_t image, double X, double Y, double Z, double *column,
                       double *row)
{
    if (image < 0 || (size_t)image >= block.images.size() || !column || !row) return false;
    const SceneBlockOptions &o = block.options;
    const SceneBlockImage &im = block.images[(size_t)image];
    double R[9];
    rotationOf(im.omega, im.phi, im.kappa, R);
    const double dx = X - im.X, dy = Y - im.Y, dz = Z - im.Z;
    /* camera axes: R^T (P - C) */
    const double cx = R[0] * dx + R[3] * dy + R[6] * dz;
    const double cy = R[1] * dx + R[4] * dy + R[7] * dz;
    const double cz = R[2] * dx + R[5] * dy + R[8] * dz;
    if (!(cz < 0)) return false;
    double x, y;
    distort(o, -o.focal * cx / cz, -o.focal * cy / cz, &x, &y);
    applyAffine(im.filmToPixel, x + o.principalX, y + o.principalY, column, row);
    return true;
}

bool sceneBlockRay(const SceneBlock &block, int32_t image, double column, double row, double d[3])
{
    if (image < 0 || (size_t)image >= block.images.size() || !d) return false;
    const SceneBlockOptions &o = block.options;
    const SceneBlockImage &im = block.images[(size_t)image];
    double R[9], fx, fy, x, y;
    rotationOf(im.omega, im.phi, im.kappa, R);
    applyAffine(im.pixelToFilm, column, row, &fx, &fy);
    undistort(o, fx - o.principalX, fy - o.principalY, &x, &y);
    d[0] = R[0] * x + R[1] * y - R[2] * o.focal;
    d[1] = R[3] * x + R[4] * y - R[5] * o.focal;
    d[2] = R[6] * x + R[7] * y - R[8] * o.focal;
    return true;
}
