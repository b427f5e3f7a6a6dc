/*
 * The main job end to end (see workflow.h): each step a function that
 * drives the plug-in as the host does and says what went wrong, the
 * correlation measurements of marks and targets on the rendered images,
 * and the comparisons with the rendered truth.
 */
#include "demo/workflow.h"

#include "blockkit/core/accessors.h"
#include "blockkit/core/blockfile.h"
#include "blockkit/core/building.h"
#include "blockkit/core/dispatch.h"
#include "blockkit/core/graphic.h"
#include "blockkit/core/loader.h"
#include "blockkit/core/records.h"
#include "camera/model/camera_file.h"
#include "camera/model/frame_model.h"
#include "camera/triangulation/tri_records.h"
#include "host/canvaslib/koml_drawport.h"
#include "host/canvaslib/koml_drawport_testctl.h"
#include "host/hostcore/kdlm.h"
#include "host/hostcore/kerr.h"
#include "host/hostcore/kerr_testctl.h"
#include "host/hostcore/kfga_poly.h"
#include "host/hostcore/kimg.h"
#include "host/hostcore/kmet.h"
#include "host/hostcore/kmet_testctl.h"
#include "host/hostcore/kmsc.h"
#include "host/hostcore/kstr.h"
#include "host/scriptui/keui_cellarray.h"
#include "host/scriptui/koml_testctl.h"

#include <algorithm>
#include <array>
#include <chrono>
#include <cmath>
#include <cstdio>
#include <cstring>
#include <fstream>
#include <map>
#include <random>
#include <set>
#include <sstream>
#include <sys/stat.h>
#include <sys/wait.h>
#include <unistd.h>

namespace {

const double kPi = 3.14159265358979323846;
// The camera is known by this name throughout: it goes into the parameter file, into the editor
// commands and into the search of the stored cameras. It contains spaces, which is why the
// commands put it between single quotes.
const char *const kCameraName = "Rendered film camera";
// Tie point u of the generated list gets the id 100000 + u, so the eighth one is 100007. Errors
// and left-out observations are looked up by point id alone, so the control and check points of
// the scene have to keep their ids below this number.
const int32_t kTieIdBase = 100000;

/* ---- reports and steps ---- */

std::string reportText(const Kerr_ErrorReport *r)
{
    // Follows the chain from the given report back through its predecessors, so the text starts
    // with the outermost report and ends with the earliest, joined by arrows. A null report gives
    // an empty string.
    std::string s;
    for (; r; r = kerr_ErrorReportPrevious(r)) {
        if (!s.empty()) s += " <- ";
        s += std::string(kerr_ErrorReportFunction(r)) + ": " + kerr_ErrorReportText(r);
    }
    return s;
}

/* Everything the plug-in printed since the last clear. */
std::string printedSince()
{
    std::string s;
    for (int32_t i = 0; i < ktc_PrintedReportCount(); i++) s += ktc_PrintedReportText(i);
    return s;
}

typedef WorkflowRay Ray;
typedef WorkflowPoint MeasuredPoint;

// The state one run hands from step to step. The options and the result are held by reference and
// have to outlive it. The block is a plain pointer that no destructor frees: workflowRun releases
// it after the last step, whether the steps succeeded or not.
struct Run {
    const WorkflowOptions &options;
    WorkflowResult &result;
    SceneBlock scene;
    BlockData *block = nullptr;
    std::string sceneFolder;
    std::vector<int32_t> imageIds;
    // Maps an image id to its place in scene.images, the reverse of imageIds. Ids start at 1 and
    // places at 0, so id 3 leads to 2. Measurements in the block carry ids, while the rays, the
    // true orientations and the accuracy computation use places.
    std::map<int32_t, int32_t> indexOfId;
    // Empty until triangulate fills it from the adjustment's results. Its rejected pairs hold a
    // point id and an image place, not an image id.
    WorkflowLeftOut leftOut; /* what the adjustment left out */
    // Below any percentage the meter can show, so that the first call prints even when it reports
    // 0 % under an empty task name, which equals the initial lastTask.
    int32_t lastPercent = -100;
    std::string lastTask;

    std::chrono::steady_clock::time_point start = std::chrono::steady_clock::now();

    Run(const WorkflowOptions &o, WorkflowResult &r) : options(o), result(r) {}
    // Both this and model() follow the block without a test. They may be used once blockCreate has
    // succeeded, which checks the block, its model and the model's information before it goes on.
    Warpinfo *w() const { return block->Warpinfo; }
    FrameModelInfo *model() const { return (FrameModelInfo *)block->Model->ModelInfo; }

    // Returns false in every case, so a step can record its failure and leave in one statement. A
    // later call overwrites the step and the reason of an earlier one.
    bool fail(const char *step, const std::string &why)
    {
        result.failedStep = step;
        result.why = why;
        return false;
    }
    /* A report or anything printed makes the step fail. */
    bool check(const char *step, Kerr_ErrorReport **err)
    {
        if (err && *err) {
            // The text is copied out before the report is deleted. The deletion takes the address
            // of the caller's pointer, so the report belongs to this function from here on and the
            // caller must not read it again.
            std::string why = reportText(*err);
            kerr_DeleteErrorReportEx(err);
            return fail(step, why);
        }
        return true;
    }
    // Records the step as passed. The time printed runs from the construction of the Run, so it is
    // the total so far and not the duration of this step.
    void done(const char *step)
    {
        result.steps.push_back(step);
        if (options.progress) {
            double t = std::chrono::duration<double>(std::chrono::steady_clock::now() - start).count();
            printf("  %s (%.1f s)\n", step, t);
            fflush(stdout);
        }
    }
    /* A dialog command on a frame, as its button runs it. */
    bool invoke(const char *step, Koml_Part *frame, const std::string &command)
    {
        Kerr_ErrorReport *err = nullptr;
        // The string list a command returns is released unread. Whether the command worked is
        // judged by its report alone, so steps that depend on an effect look at the model
        // afterwards.
        kstr_StringListDelete(ktc_OmlInvoke(frame, command.c_str(), &err));
        return check(step, &err);
    }
    // Types into a field as a user would, so the dialog's own reaction to the input runs too. A
    // part that is null, as when its dialog was not built, fails the step here before the host is
    // called.
    bool type(const char *step, Koml_Part *part, const std::string &text)
    {
        Kerr_ErrorReport *err = nullptr;
        if (!part) return fail(step, "a dialog part is missing");
        ktc_OmlType(part, text.c_str(), &err);
        return check(step, &err);
    }
    bool choose(const char *step, Koml_Part *part, int32_t index)
    {
        Kerr_ErrorReport *err = nullptr;
        if (!part) return fail(step, "a dialog part is missing");
        ktc_OmlChoose(part, index, &err);
        return check(step, &err);
    }
    bool toggleTo(const char *step, Koml_Part *part, bool on)
    {
        Kerr_ErrorReport *err = nullptr;
        if (!part) return fail(step, "a dialog part is missing");
        // A toggle can only be flipped, not set, so its present value is read first and it is
        // flipped just when it differs from the wanted one. With the value "1" and on = true
        // nothing happens; with on = false it is flipped once. A missing value counts as off.
        const char *v = ktc_OmlPartValue(part);
        bool now = v && atof(v) != 0.0;
        if (now != on) ktc_OmlToggle(part, &err);
        return check(step, &err);
    }
};

void meterPrint(const char *task, double percent, void *clientData)
{
    // The pointer registered with the hook has to be the Run. Both steps that set this hook take
    // it away again right after the call they watch.
    Run *run = (Run *)clientData;
    std::string t = task ? task : "";
    // Rounds down to a multiple of 25, so 37.5 becomes 25 and 99 becomes 75. Within one task a
    // line is printed only when this value rises, which limits a task to a few lines; a change of
    // task name prints again even at a lower percentage.
    int32_t p = (int32_t)std::floor(percent / 25.0) * 25;
    if (t == run->lastTask && p <= run->lastPercent) return;
    run->lastTask = t;
    run->lastPercent = p;
    printf("    %s %3d %%\n", t.empty() ? "preparing the images" : t.c_str(), (int)p);
    fflush(stdout);
}

/* ---- images and correlation ---- */

struct Picture {
    int32_t width = 0, height = 0;
    std::vector<double> grey;
    double at(int32_t c, int32_t r) const
    {
        // Positions outside the image take the nearest edge pixel, so column -3 reads column 0.
        // Templates and interpolation may therefore reach over the border without tests of their
        // own. The picture has to be loaded first: with a width or height of 0 there is no pixel
        // to clamp to.
        c = std::min(std::max(c, 0), width - 1);
        r = std::min(std::max(r, 0), height - 1);
        return grey[(size_t)r * (size_t)width + (size_t)c];
    }
};

bool pictureRead(const std::string &file, Picture *p, std::string *why)
{
    Kerr_ErrorReport *err = nullptr;
    Kstr_StringList *names = kimg_LayerGetNames(file.c_str(), nullptr, &err);
    // Each stage runs only if the one before gave something, so a failure leaves the later
    // pointers null and falls through to the common release below. The first layer in the file is
    // the one read, whatever others there are.
    Kimg_Layer *layer = names && names->count > 0 ? kimg_LayerOpen(names->strings[0], nullptr, &err, 0) : nullptr;
    Kimg_PixelRect *rect = layer ? kimg_PixelRectCreate(layer->width, layer->height, KPIX_F64, &err) : nullptr;
    if (rect) kimg_LayerRead(layer, 0, 0, layer->width, layer->height, rect, &err);
    bool ok = rect && !err;
    // The pixels are copied, since the rectangle is released on the way out. They are taken as
    // width times height doubles, row after row, which is the layout Picture::at indexes. On
    // failure the picture stays as it was and the reason is set.
    if (ok) {
        p->width = layer->width;
        p->height = layer->height;
        const double *d = (const double *)rect->data;
        p->grey.assign(d, d + (size_t)p->width * (size_t)p->height);
    } else {
        *why = err ? reportText(err) : "the image cannot be read";
    }
    kerr_DeleteErrorReportEx(&err);
    kimg_PixelRectDelete(rect, nullptr);
    kimg_LayerClose(layer, nullptr);
    kstr_StringListDelete(names);
    return ok;
}

/* Normalised cross-correlation of the template centred on pixel (c, r). */
double correlation(const Picture &p, const std::vector<double> &t, int32_t side, int32_t c, int32_t r)
{
    // Template pixel (h, h) comes to lie on (c, r). For a side of 21, h is 10 and the template
    // reaches 10 pixels to each side.
    const int32_t h = side / 2;
    double st = 0, si = 0, stt = 0, sii = 0, sti = 0;
    const double n = (double)side * side;
    for (int32_t y = 0; y < side; y++)
        for (int32_t x = 0; x < side; x++) {
            double a = t[(size_t)y * (size_t)side + (size_t)x], b = p.at(c - h + x, r - h + y);
            st += a;
            si += b;
            stt += a * a;
            sii += b * b;
            sti += a * b;
        }
    // These are the sums of squared deviations from the mean, n times the variances. Taking the
    // means out makes the score independent of brightness, and dividing by both deviations makes
    // it independent of contrast, so it lies between -1 and 1.
    double vt = stt - st * st / n, vi = sii - si * si / n;
    // A patch or template of uniform grey has no variance and would lead to a division by zero. It
    // gets the lowest score a correlation can have, so it cannot win against a patch with
    // structure that matches.
    if (vt <= 0 || vi <= 0) return -1.0;
    return (sti - st * si / n) / std::sqrt(vt * vi);
}

/* Solves the normal equations N x = b (n x n, n at most 8, row after row)
 * for the unknowns first..n-1, the others held at 0, by Gauss-Jordan with
 * partial pivoting; false when a pivot falls below 1e-12. */
bool normalSolve(int n, int first, const double *N, const double *b, double *x)
{
    // Works on a copy with b as an extra column, so the caller's N and b stay unchanged. The fixed
    // size is what limits n to 8; nothing checks it here.
    double A[8][9];
    for (int i = 0; i < n; i++) {
        for (int j = 0; j < n; j++) A[i][j] = N[i * n + j];
        A[i][n] = b[i];
    }
    for (int k = first; k < n; k++) {
        int piv = k;
        for (int i = k + 1; i < n; i++)
            if (std::fabs(A[i][k]) > std::fabs(A[piv][k])) piv = i;
        if (std::fabs(A[piv][k]) < 1e-12) return false;
        // Starting at column `first` leaves out the unknowns held at 0: their columns would be
        // multiplied by zero, and their rows are not used either.
        for (int j = first; j <= n; j++) std::swap(A[k][j], A[piv][j]);
        // Rows above the pivot are cleared as well as those below, so that no back substitution is
        // needed and each unknown is its right side over its pivot. Columns left of k are already
        // zero in the pivot row, so the inner loop can begin at k.
        for (int i = first; i < n; i++)
            if (i != k) {
                const double f = A[i][k] / A[k][k];
                for (int j = k; j <= n; j++) A[i][j] -= f * A[k][j];
            }
    }
    for (int k = 0; k < n; k++) x[k] = k < first ? 0.0 : A[k][n] / A[k][k];
    return true;
}

/* The best match of the template within `radius` pixels of (c0, r0),
 * refined to a fraction of a pixel by a parabola through the peak along
 * each axis. False when nothing correlates. */
bool templateFind(const Picture &p, const std::vector<double> &t, int32_t side, double c0, double r0, int32_t radius,
                  double *column, double *row)
{
    const int32_t ci = (int32_t)std::lround(c0), ri = (int32_t)std::lround(r0);
    // Lower than the -1 that correlation gives for a flat patch, so the first position tried is
    // always taken as a start.
    double best = -2.0;
    int32_t bc = ci, br = ri;
    // Tries every whole pixel of a square of 2 radius + 1 on a side: 289 positions for a radius of
    // 8 and 1681 for 20, each a full correlation. Of equal scores the first in row order is kept.
    for (int32_t r = ri - radius; r <= ri + radius; r++)
        for (int32_t c = ci - radius; c <= ci + radius; c++) {
            double v = correlation(p, t, side, c, r);
            if (v > best) {
                best = v;
                bc = c;
                br = r;
            }
        }
    // A best score under one half is taken as no match. Callers treat this differently: a missing
    // fiducial fails the step, a missing target measurement is passed over.
    if (best < 0.5) return false;
    double l = correlation(p, t, side, bc - 1, br), rr = correlation(p, t, side, bc + 1, br);
    double u = correlation(p, t, side, bc, br - 1), d = correlation(p, t, side, bc, br + 1);
    // The offset of the top of the parabola through three scores. With 0.80 on the left, 0.90 at
    // the peak and 0.86 on the right, ax is -0.14 and dx is 0.5 * (-0.06) / (-0.14), about 0.21 to
    // the right.
    double dx = 0, dy = 0, ax = l - 2 * best + rr, ay = u - 2 * best + d;
    // A second difference that is not negative means no maximum along this axis, and the offset
    // stays 0. This can happen when the best position lies on the edge of the search square, where
    // a neighbour outside it may score higher; the limit of half a pixel below guards the same
    // case.
    if (ax < 0) dx = 0.5 * (l - rr) / ax;
    if (ay < 0) dy = 0.5 * (u - d) / ay;
    double x = bc + std::max(-0.5, std::min(0.5, dx)), y = br + std::max(-0.5, std::min(0.5, dy));
    /* least-squares matching of the template: shift, brightness and contrast */
    const int32_t h = side / 2;
    // The parabola gives the start; each pass then resamples the picture at the current position
    // and solves for a further shift. Leaving the loop early by any of its breaks keeps the
    // position reached so far, which is still tested against the whole-pixel peak afterwards.
    for (int it = 0; it < 10; it++) {
        double N[4][4] = {{0}}, b[4] = {0};
        // The outermost ring of template pixels takes no part in the matching, though it did in
        // the correlation.
        for (int32_t ty = 1; ty < side - 1; ty++)
            for (int32_t tx = 1; tx < side - 1; tx++) {
                double px = x - h + tx, py = y - h + ty;
                int32_t ix = (int32_t)std::floor(px), iy = (int32_t)std::floor(py);
                double fx = px - ix, fy = py - iy;
                double g00 = p.at(ix, iy), g10 = p.at(ix + 1, iy), g01 = p.at(ix, iy + 1), g11 = p.at(ix + 1, iy + 1);
                double g = g00 * (1 - fx) * (1 - fy) + g10 * fx * (1 - fy) + g01 * (1 - fx) * fy + g11 * fx * fy;
                // The slopes of the same bilinear surface that gives g, within the cell of four
                // pixels around (px, py). Grey values and derivatives thus belong to one model.
                double gx = (g10 - g00) * (1 - fy) + (g11 - g01) * fy, gy = (g01 - g00) * (1 - fx) + (g11 - g10) * fx;
                double tv = t[(size_t)ty * (size_t)side + (size_t)tx];
                /* g(x + d) ~ a + c t: unknowns d = (dx, dy), a, c */
                double row[4] = {gx, gy, -1.0, -tv};
                // Written out, the equation is gx dx + gy dy - a - c t = -g. The shift is an
                // addition to the current position, whereas a and c are found in full on each pass
                // and need not be carried along.
                double r = -g;
                for (int i = 0; i < 4; i++) {
                    b[i] += row[i] * r;
                    for (int j = 0; j < 4; j++) N[i][j] += row[i] * row[j];
                }
            }
        double step[4];
        if (!normalSolve(4, 0, &N[0][0], b, step)) break;
        double ddx = step[0], ddy = step[1];
        // A shift of more than a pixel, or one that is not a number, shows that the linearised
        // equations no longer hold near this position. It is dropped, not applied.
        if (!std::isfinite(ddx) || !std::isfinite(ddy) || std::fabs(ddx) > 1 || std::fabs(ddy) > 1) break;
        x += ddx;
        y += ddy;
        if (std::fabs(ddx) < 1e-4 && std::fabs(ddy) < 1e-4) break;
    }
    // The refinement may correct the whole-pixel peak but not wander to another feature. The half
    // pixel per axis allowed to the parabola, up to about 0.71 along the diagonal, counts towards
    // this limit.
    if (std::hypot(x - bc, y - br) > 1.5) return false;
    *column = x;
    *row = y;
    return true;
}

/* A target's centre fitted to the pixels of its bright disc: the disc a
 * circle of unknown centre and radius, each pixel covered as far as the
 * circle's edge passes it (a smooth step about a pixel wide across the
 * edge), its grey a + b x cover; Gauss-Newton from the correlation match
 * (column, row). Only pixels within 1.7 nominal radii of the centre take
 * part, all on the disc or its dark ring, so neither the ground texture
 * beyond the ring nor the interpolation of the image that a template shift
 * needs enters. Taken when it settles within a pixel of the match with a
 * plausible radius; false, (column, row) untouched, otherwise. */
bool targetFit(const Picture &p, double radius, double *column, double *row)
{
    // The contrast b begins at 0, which matters for the first pass: the derivatives for centre and
    // radius are all multiplied by b.
    double c = *column, r = *row, R = radius, a = 0, b = 0;
    const double window = 1.7 * radius; /* fixed, so that no pixel enters or leaves it as R changes */
    for (int it = 0; it < 20; it++) {
        const int32_t c0 = (int32_t)std::floor(c - window), c1 = (int32_t)std::ceil(c + window);
        const int32_t r0 = (int32_t)std::floor(r - window), r1 = (int32_t)std::ceil(r + window);
        /* unknowns: centre column and row, radius, brightness a, contrast b */
        double N[5][5] = {{0}}, g[5] = {0};
        for (int32_t y = r0; y <= r1; y++)
            for (int32_t x = c0; x <= c1; x++) {
                const double dx = x - c, dy = y - r, d = std::hypot(dx, dy);
                // The direction from the centre to the pixel, dx / d and dy / d, has no meaning at
                // the centre itself, so a pixel that falls exactly there is left out.
                if (d > window || d == 0) continue;
                // The share of the pixel the disc covers: 0.5 on the edge, about 0.88 half a pixel
                // inside it and 0.12 half a pixel outside. `slope` is its derivative with respect
                // to R, which is 1 on the edge and fades quickly away from it, so the edge pixels
                // decide the geometry.
                const double cover = 1.0 / (1.0 + std::exp(-4.0 * (R - d))), slope = 4.0 * cover * (1.0 - cover);
                // Moving the centre towards a pixel shortens d just as a larger R would, hence the
                // same slope times the direction. The last two entries are the derivatives with
                // respect to a and b.
                const double row5[5] = {b * slope * dx / d, b * slope * dy / d, b * slope, 1.0, cover};
                const double v = p.at(x, y) - (a + b * cover);
                for (int i = 0; i < 5; i++) {
                    g[i] += row5[i] * v;
                    for (int j = 0; j < 5; j++) N[i][j] += row5[i] * row5[j];
                }
            }
        /* the first pass only fits a and b: the geometry waits for them */
        const int first = it == 0 ? 3 : 0;
        double step[5];
        if (!normalSolve(5, first, &N[0][0], g, step)) return false;
        if (!std::isfinite(step[0]) || !std::isfinite(step[1]) || !std::isfinite(step[2])) return false;
        // Geometry moves at most half a pixel per pass, which keeps a poor early estimate from
        // throwing the circle off the target. The test for settling below looks at the unlimited
        // steps, so a step that was cut cannot pass for a small one.
        c += std::max(-0.5, std::min(0.5, step[0]));
        r += std::max(-0.5, std::min(0.5, step[1]));
        R += std::max(-0.5, std::min(0.5, step[2]));
        a += step[3];
        b += step[4];
        if (first == 0 && std::fabs(step[0]) < 1e-4 && std::fabs(step[1]) < 1e-4 && std::fabs(step[2]) < 1e-4) {
            // A settled solution still has to look like the target: brighter than its
            // surroundings, a radius from 0.6 to 1.4 of the nominal one (3 to 7 pixels for 5) and
            // a centre within one pixel of the start. The caller's values are written only after
            // this.
            if (b <= 0 || R < 0.6 * radius || R > 1.4 * radius || std::hypot(c - *column, r - *row) > 1.0) return false;
            *column = c;
            *row = r;
            return true;
        }
    }
    return false;
}

/* ---- true geometry of the rendering ---- */

void rotation(double omega, double phi, double kappa, double R[3][3])
{
    double co = cos(omega), so = sin(omega), cp = cos(phi), sp = sin(phi), ck = cos(kappa), sk = sin(kappa);
    double Rx[3][3] = {{1, 0, 0}, {0, co, -so}, {0, so, co}};
    double Ry[3][3] = {{cp, 0, sp}, {0, 1, 0}, {-sp, 0, cp}};
    double Rz[3][3] = {{ck, -sk, 0}, {sk, ck, 0}, {0, 0, 1}};
    double T[3][3];
    for (int a = 0; a < 3; a++)
        for (int b = 0; b < 3; b++) T[a][b] = Rx[a][0] * Ry[0][b] + Rx[a][1] * Ry[1][b] + Rx[a][2] * Ry[2][b];
    for (int a = 0; a < 3; a++)
        for (int b = 0; b < 3; b++) R[a][b] = T[a][0] * Rz[0][b] + T[a][1] * Rz[1][b] + T[a][2] * Rz[2][b];
}

/* Least-squares intersection of rays (image, column, row) of the truth. */
bool trueIntersect(const SceneBlock &s, const std::vector<std::array<double, 3>> &rays, double P[3])
{
    std::vector<double> centres, directions;
    for (const auto &ray : rays) {
        // The image place travels as a double beside column and row; a double holds every 32-bit
        // integer exactly, so the cast back loses nothing. One ray that cannot be formed fails the
        // whole intersection.
        const SceneBlockImage &im = s.images[(size_t)ray[0]];
        double d[3];
        if (!sceneBlockRay(s, (int32_t)ray[0], ray[1], ray[2], d)) return false;
        centres.insert(centres.end(), {im.X, im.Y, im.Z});
        directions.insert(directions.end(), {d[0], d[1], d[2]});
    }
    return sceneRaysMeet((int32_t)rays.size(), centres.data(), directions.data(), P);
}

// Takes the value at the nearest rank without interpolating. Of five values, q = 0.5 gives rank 2,
// the middle one, and q = 0.95 gives floor(3.8 + 0.5) = 4, the largest. An empty list gives 0. The
// vector comes by value because it is sorted here.
double quantile(std::vector<double> v, double q)
{
    if (v.empty()) return 0.0;
    std::sort(v.begin(), v.end());
    size_t k = (size_t)std::floor(q * (double)(v.size() - 1) + 0.5);
    return v[std::min(k, v.size() - 1)];
}

/* The terrain point whose projections come nearest to the measured rays of
 * a tie point, by Gauss-Newton in X and Y with Z on the terrain. A tie is a
 * point of the ground texture, so this shows its error along the base too,
 * which a free intersection of two rays would take into its height. */
bool terrainFit(const SceneBlock &s, const std::vector<Ray> &rays, double P[3])
{
    std::vector<std::array<double, 3>> given;
    for (const Ray &ray : rays) given.push_back({(double)ray.image, ray.column, ray.row});
    // The free intersection serves as the start; its height is then dropped and replaced by the
    // terrain's at each position. It needs at least two rays, and so does this function.
    if (rays.size() < 2 || !trueIntersect(s, given, P)) return false;
    const SceneTerrain &t = s.options.terrain;
    double X = P[0], Y = P[1];
    const double h = 0.01; /* m, difference step */
    for (int it = 0; it < 10; it++) {
        double N[3] = {0, 0, 0}, b[2] = {0, 0}; /* N00, N01, N11 */
        for (const Ray &ray : rays) {
            double c0, r0, cx, rx, cy, ry;
            // The neighbouring points are lifted to the terrain height at their own place. The
            // derivatives therefore contain the slope of the ground, and a step in X or Y moves
            // the point along the surface instead of along a level plane.
            if (!sceneBlockProject(s, ray.image, X, Y, sceneHeight(t, X, Y), &c0, &r0) ||
                !sceneBlockProject(s, ray.image, X + h, Y, sceneHeight(t, X + h, Y), &cx, &rx) ||
                !sceneBlockProject(s, ray.image, X, Y + h, sceneHeight(t, X, Y + h), &cy, &ry))
                return false;
            const double jc[2] = {(cx - c0) / h, (cy - c0) / h}, jr[2] = {(rx - r0) / h, (ry - r0) / h};
            const double ec = ray.column - c0, er = ray.row - r0;
            N[0] += jc[0] * jc[0] + jr[0] * jr[0];
            N[1] += jc[0] * jc[1] + jr[0] * jr[1];
            N[2] += jc[1] * jc[1] + jr[1] * jr[1];
            b[0] += jc[0] * ec + jr[0] * er;
            b[1] += jc[1] * ec + jr[1] * er;
        }
        // The 2 x 2 system is solved by its determinant. The test is written as a negated
        // comparison so that a determinant that is not a number fails too.
        const double det = N[0] * N[2] - N[1] * N[1];
        if (!(std::fabs(det) > 0)) return false;
        const double dx = (N[2] * b[0] - N[1] * b[1]) / det, dy = (N[0] * b[1] - N[1] * b[0]) / det;
        X += dx;
        Y += dy;
        // Stops when a pass moves the point by less than a thousandth of a millimetre. If ten
        // passes do not get there, the last position is used all the same.
        if (std::fabs(dx) + std::fabs(dy) < 1e-6) break;
    }
    P[0] = X;
    P[1] = Y;
    P[2] = sceneHeight(t, X, Y);
    return std::isfinite(P[0]) && std::isfinite(P[1]);
}

/* Errors against the truth, summed: squares per coordinate over the
 * degrees of freedom left (two per tie for its place on the terrain), and
 * the size of each error. */
struct NoiseSum {
    double squares = 0, freedom = 0;
    // Length of the error in the image plane, per ray. These values give the quantiles and are
    // larger than the per-coordinate noise, with which they should not be mixed.
    std::vector<double> sizes;
    double noise() const { return freedom > 0 ? std::sqrt(squares / freedom) : 0.0; }
};

/* Adds the errors of one measured point, of its rays the adjustment kept
 * when `keptOnly`. A tie is placed on the terrain, or with `free` where
 * its rays meet through the true orientations (three degrees of freedom,
 * as the adjustment has it). */
void noiseAdd(const SceneBlock &scene, const WorkflowLeftOut &left, const MeasuredPoint &mp, bool keptOnly, bool free,
              NoiseSum *sum)
{
    // Points excluded as a whole are passed over first; rays rejected one by one are dropped
    // before the point is placed, so that a blunder neither counts as an error nor shifts the
    // place it is measured from.
    if (keptOnly && left.excluded.count(mp.id)) return;
    std::vector<Ray> rays;
    for (const Ray &ray : mp.rays)
        if (!keptOnly || !left.rejected.count({mp.id, ray.image})) rays.push_back(ray);
    double P[3];
    if (mp.kind == 0 && free) {
        std::vector<std::array<double, 3>> given;
        for (const Ray &ray : rays) given.push_back({(double)ray.image, ray.column, ray.row});
        if (rays.size() < 2 || !trueIntersect(scene, given, P)) return;
        // Taken off after the point has been placed successfully. A tie whose rays do not meet
        // leaves the sum untouched.
        sum->freedom -= 3;
    } else if (mp.kind == 0) {
        if (!terrainFit(scene, rays, P)) return;
        sum->freedom -= 2;
    } else {
        // Control and check points are known from the rendering, so no freedom is spent on them,
        // and a single ray is enough to contribute. A point id the scene does not have adds
        // nothing.
        const SceneBlockPoint *truth = nullptr;
        for (const SceneBlockPoint &pt : scene.points)
            if (pt.id == mp.id) truth = &pt;
        if (!truth) return;
        P[0] = truth->X, P[1] = truth->Y, P[2] = truth->Z;
    }
    for (const Ray &ray : rays) {
        double c, r;
        // A ray whose projection fails adds neither to the squares nor to the freedom, so the two
        // stay in step.
        if (!sceneBlockProject(scene, ray.image, P[0], P[1], P[2], &c, &r)) continue;
        const double dx = ray.column - c, dy = ray.row - r;
        sum->squares += dx * dx + dy * dy;
        sum->freedom += 2;
        sum->sizes.push_back(std::hypot(dx, dy));
    }
}

/* The block's points as they stand now, with their image measurements. */
std::vector<MeasuredPoint> measuredPoints(Run &run) { return workflowPointsOf(run.w(), run.indexOfId); }

/* ---- the accuracy the block's geometry gives ---- */

/* Film partials (mm) of the ray from ground point P into image i at the
 * true orientation: against the exterior (X, Y, Z in metres, omega, phi,
 * kappa in radians) and against the point. */
void rayPartials(const SceneBlock &s, int32_t i, const double P[3], double Ae[2][6], double Ap[2][3])
{
    const SceneBlockImage &im = s.images[(size_t)i];
    const double f = s.options.focal;
    // Projects P with the given angles: u is the ray in camera axes, by the transpose of R, and x
    // = -f u0 / u2. Looking down, u2 is negative, so the minus sign keeps the picture the right
    // way round. Principal point and lens distortion are not part of this model.
    auto film = [&](double omega, double phi, double kappa, double xy[2], double u[3], double R[3][3]) {
        rotation(omega, phi, kappa, R);
        const double d[3] = {P[0] - im.X, P[1] - im.Y, P[2] - im.Z};
        for (int k = 0; k < 3; k++) u[k] = R[0][k] * d[0] + R[1][k] * d[1] + R[2][k] * d[2];
        xy[0] = -f * u[0] / u[2];
        xy[1] = -f * u[1] / u[2];
    };
    double xy[2], u[3], R[3][3];
    film(im.omega, im.phi, im.kappa, xy, u, R);
    // Derivatives of x and y with respect to u, which the chain rule below joins with du/dP, the
    // transpose of R.
    const double du[2][3] = {{-f / u[2], 0, f * u[0] / (u[2] * u[2])}, {0, -f / u[2], f * u[1] / (u[2] * u[2])}};
    for (int r = 0; r < 2; r++)
        for (int m = 0; m < 3; m++) {
            Ap[r][m] = du[r][0] * R[m][0] + du[r][1] * R[m][1] + du[r][2] * R[m][2];
            // The projection depends on the difference between point and camera position alone, so
            // moving the camera has the opposite effect of moving the point.
            Ae[r][m] = -Ap[r][m];
        }
    // The angle columns are found numerically, by central differences a ten-millionth of a radian
    // to each side. Going both ways cancels the error of first order in the step.
    const double h = 1e-7;
    for (int a = 0; a < 3; a++) {
        double plus[3] = {im.omega, im.phi, im.kappa}, minus[3] = {im.omega, im.phi, im.kappa};
        plus[a] += h;
        minus[a] -= h;
        double xp[2], xm[2], uu[3], RR[3][3];
        film(plus[0], plus[1], plus[2], xp, uu, RR);
        film(minus[0], minus[1], minus[2], xm, uu, RR);
        for (int r = 0; r < 2; r++) Ae[r][3 + a] = (xp[r] - xm[r]) / (2 * h);
    }
}

// Inverse by cofactors. False, with B untouched, when the determinant is zero or not a number. A
// and B must be different arrays, since A is read while B is being written.
bool inverse3(const double A[3][3], double B[3][3])
{
    const double det = A[0][0] * (A[1][1] * A[2][2] - A[1][2] * A[2][1]) -
                       A[0][1] * (A[1][0] * A[2][2] - A[1][2] * A[2][0]) +
                       A[0][2] * (A[1][0] * A[2][1] - A[1][1] * A[2][0]);
    if (!(std::fabs(det) > 0)) return false;
    for (int r = 0; r < 3; r++)
        for (int c = 0; c < 3; c++) {
            // Counting the other two rows and columns cyclically brings the sign of the cofactor
            // with it. For B[0][1] this gives A[2][1] A[0][2] - A[2][2] A[0][1], already with the
            // minus sign of the usual rule. The swapped roles of r and c make the transpose.
            const int r1 = (c + 1) % 3, r2 = (c + 2) % 3, c1 = (r + 1) % 3, c2 = (r + 2) % 3;
            B[r][c] = (A[r1][c1] * A[r2][c2] - A[r1][c2] * A[r2][c1]) / det;
        }
    return true;
}

/* The standard deviations of the check points' X, Y and Z (root mean
 * square over the check points, metres) that the block's geometry gives
 * for measurements of the given noise (pixels per coordinate): the
 * exterior orientations of the images from the ties and the fixed control
 * the adjustment kept, at equal weights, the tie points eliminated; each
 * check point intersected afterwards from its own measurements (noise
 * `checkNoise`) with the orientations' covariance carried into it. The
 * normal equations are formed at the true orientations and points,
 * independently of the plug-in; self-calibration and the interior
 * orientation's own error are left out, so this is what an ideal
 * adjustment of these measurements reaches. False when the block has no
 * check point on two images or its normal matrix is singular. */
bool checkAccuracy(const SceneBlock &s, const WorkflowLeftOut &left, const std::vector<MeasuredPoint> &points,
                   double tieNoise, double checkNoise, double out[3])
{
    // Six unknowns per image in the order X, Y, Z, omega, phi, kappa; those of image 2 start at
    // row 12. The matrix is kept dense, so memory grows with the square of the number of images
    // and the factorisation below with the cube.
    const int32_t m = (int32_t)s.images.size(), n = 6 * m;
    std::vector<double> N((size_t)n * (size_t)n, 0.0);
    auto at = [&](int32_t r, int32_t c) -> double & { return N[(size_t)r * (size_t)n + (size_t)c]; };
    for (const MeasuredPoint &mp : points) {
        // Check points have no influence on the orientations here. They are used afterwards, to be
        // intersected with the orientations the other points give.
        if (mp.kind == 2 || left.excluded.count(mp.id)) continue;
        std::vector<Ray> rays;
        for (const Ray &ray : mp.rays)
            if (!left.rejected.count({mp.id, ray.image})) rays.push_back(ray);
        double P[3];
        if (mp.kind == 0 && !terrainFit(s, rays, P)) continue;
        if (mp.kind == 1) {
            const SceneBlockPoint *truth = nullptr;
            for (const SceneBlockPoint &pt : s.points)
                if (pt.id == mp.id) truth = &pt;
            if (!truth) continue;
            P[0] = truth->X, P[1] = truth->Y, P[2] = truth->Z;
        }
        // For each ray the mixed part of the normal equations, point coordinate a against
        // orientation unknown b, stored at 6a + b. It is kept per ray because the elimination has
        // to combine every ray of the point with every other.
        std::vector<std::array<double, 18>> Npe; /* 3 x 6 per ray */
        double Npp[3][3] = {{0}};
        for (const Ray &ray : rays) {
            double Ae[2][6], Ap[2][3];
            rayPartials(s, ray.image, P, Ae, Ap);
            // A ray touches the unknowns of its own image alone, so it adds to one 6 x 6 block on
            // the diagonal. Different images become linked only when a shared tie point is
            // eliminated.
            const int32_t o = 6 * ray.image;
            for (int a = 0; a < 6; a++)
                for (int b = 0; b < 6; b++) at(o + a, o + b) += Ae[0][a] * Ae[0][b] + Ae[1][a] * Ae[1][b];
            std::array<double, 18> pe;
            for (int a = 0; a < 3; a++) {
                for (int b = 0; b < 3; b++) Npp[a][b] += Ap[0][a] * Ap[0][b] + Ap[1][a] * Ap[1][b];
                for (int b = 0; b < 6; b++) pe[(size_t)(6 * a + b)] = Ap[0][a] * Ae[0][b] + Ap[1][a] * Ae[1][b];
            }
            Npe.push_back(pe);
        }
        // A control point's coordinates are fixed, so its rays act on the orientations directly
        // and there is nothing to eliminate. These points tie the block to the ground.
        if (mp.kind == 1) continue; /* fixed control: no point unknowns */
        double Q[3][3];
        if (!inverse3(Npp, Q)) continue;
        /* the point eliminated: N_ee -= N_ep N_pp^-1 N_pe */
        for (size_t i = 0; i < rays.size(); i++) {
            double QNi[3][6];
            for (int a = 0; a < 3; a++)
                for (int b = 0; b < 6; b++)
                    QNi[a][b] = Q[a][0] * Npe[i][(size_t)b] + Q[a][1] * Npe[i][(size_t)(6 + b)] +
                                Q[a][2] * Npe[i][(size_t)(12 + b)];
            // Image pairs include a ray with itself, which lowers the diagonal block by what its
            // tie point costs, and pairs of different images, which fill the blocks off the
            // diagonal. A tie on three images changes nine blocks.
            for (size_t k = 0; k < rays.size(); k++) {
                const int32_t oi = 6 * rays[i].image, ok = 6 * rays[k].image;
                for (int a = 0; a < 6; a++)
                    for (int b = 0; b < 6; b++)
                        at(ok + a, oi + b) -= Npe[k][(size_t)a] * QNi[0][b] + Npe[k][(size_t)(6 + a)] * QNi[1][b] +
                                              Npe[k][(size_t)(12 + a)] * QNi[2][b];
            }
        }
    }
    /* Cholesky, lower triangle */
    for (int32_t j = 0; j < n; j++) {
        double d = at(j, j);
        for (int32_t k = 0; k < j; k++) d -= at(j, k) * at(j, k);
        // A pivot that is not positive means the orientations are not determined, for instance
        // when too little control is left to fix position, scale and rotation of the block. The
        // factor is written over N; from here on `at` reads the factor, and only its lower
        // triangle counts.
        if (!(d > 0)) return false;
        at(j, j) = std::sqrt(d);
        for (int32_t i = j + 1; i < n; i++) {
            double v = at(i, j);
            for (int32_t k = 0; k < j; k++) v -= at(i, k) * at(j, k);
            at(i, j) = v / at(j, j);
        }
    }
    std::map<int32_t, std::vector<double>> columns; /* column q of the inverse */
    // Column q of the inverse, found by a forward and a backward substitution with the factor.
    // Check points share images, so each column is solved when first asked for and kept. The
    // references handed out stay valid, since a std::map does not move its entries when others are
    // added.
    auto inverseColumn = [&](int32_t q) -> const std::vector<double> & {
        auto found = columns.find(q);
        if (found != columns.end()) return found->second;
        std::vector<double> x((size_t)n, 0.0);
        x[(size_t)q] = 1.0;
        for (int32_t i = 0; i < n; i++) {
            double v = x[(size_t)i];
            for (int32_t k = 0; k < i; k++) v -= at(i, k) * x[(size_t)k];
            x[(size_t)i] = v / at(i, i);
        }
        for (int32_t i = n - 1; i >= 0; i--) {
            double v = x[(size_t)i];
            for (int32_t k = i + 1; k < n; k++) v -= at(k, i) * x[(size_t)k];
            x[(size_t)i] = v / at(i, i);
        }
        return columns[q] = x;
    };
    // The partials are in millimetres on the film, so the noise in pixels is multiplied by the
    // pixel size. The inverse matrices carry no noise themselves; it enters as a squared factor at
    // the end.
    const double tieMm = tieNoise * s.options.pixelSize, checkMm = checkNoise * s.options.pixelSize;
    double sum[3] = {0, 0, 0};
    int32_t count = 0;
    for (const MeasuredPoint &mp : points) {
        // One ray cannot fix a point in space. Points seen on fewer than two images are left out
        // of the mean and do not make the function fail by themselves.
        if (mp.kind != 2 || mp.rays.size() < 2) continue;
        const SceneBlockPoint *truth = nullptr;
        for (const SceneBlockPoint &pt : s.points)
            if (pt.id == mp.id) truth = &pt;
        if (!truth) continue;
        const double P[3] = {truth->X, truth->Y, truth->Z};
        // Normal matrix of the check point's own intersection with the orientations taken as
        // known. Its inverse is the covariance for unit noise, the first of the two shares added
        // up below.
        double M[3][3] = {{0}};
        std::vector<std::array<double, 18>> B; /* 3 x 6 per ray */
        for (const Ray &ray : mp.rays) {
            double Ae[2][6], Ap[2][3];
            rayPartials(s, ray.image, P, Ae, Ap);
            std::array<double, 18> pe;
            for (int a = 0; a < 3; a++) {
                for (int b = 0; b < 3; b++) M[a][b] += Ap[0][a] * Ap[0][b] + Ap[1][a] * Ap[1][b];
                for (int b = 0; b < 6; b++) pe[(size_t)(6 * a + b)] = Ap[0][a] * Ae[0][b] + Ap[1][a] * Ae[1][b];
            }
            B.push_back(pe);
        }
        double Mi[3][3];
        if (!inverse3(M, Mi)) continue;
        /* T = sum over ray pairs of B_i Q_ik B_k^T */
        double T[3][3] = {{0}};
        for (size_t i = 0; i < mp.rays.size(); i++)
            for (size_t k = 0; k < mp.rays.size(); k++) {
                const int32_t oi = 6 * mp.rays[i].image, ok = 6 * mp.rays[k].image;
                double QB[6][3] = {{0}}; /* Q_ik B_k^T */
                // Only the 6 x 6 block of the inverse between the two images is needed. Column ok
                // + b supplies it and the rows from oi pick out the first image. Errors of
                // different images are correlated through their common ties, so pairs i and k that
                // differ count as well.
                for (int b = 0; b < 6; b++) {
                    const std::vector<double> &col = inverseColumn(ok + b);
                    for (int a = 0; a < 6; a++)
                        for (int c = 0; c < 3; c++) QB[a][c] += col[(size_t)(oi + a)] * B[k][(size_t)(6 * c + b)];
                }
                for (int r = 0; r < 3; r++)
                    for (int c = 0; c < 3; c++)
                        for (int a = 0; a < 6; a++) T[r][c] += B[i][(size_t)(6 * r + a)] * QB[a][c];
            }
        double C[3][3];
        for (int r = 0; r < 3; r++)
            for (int c = 0; c < 3; c++) {
                double v = 0;
                for (int a = 0; a < 3; a++)
                    for (int b = 0; b < 3; b++) v += Mi[r][a] * T[a][b] * Mi[b][c];
                // Two independent sources are added: the check point's own measuring errors, and
                // the errors of the orientations carried over by M^-1 T M^-1. The first is scaled
                // with the check noise, the second with the noise of ties and control.
                C[r][c] = checkMm * checkMm * Mi[r][c] + tieMm * tieMm * v;
            }
        // The diagonal holds the variances of X, Y and Z. They are averaged before the root is
        // taken, which makes the result comparable with an RMSE over the same points.
        for (int k = 0; k < 3; k++) sum[k] += C[k][k];
        count++;
    }
    if (count == 0) return false;
    for (int k = 0; k < 3; k++) out[k] = std::sqrt(sum[k] / count);
    return true;
}

/* ---- the steps ---- */

bool sceneRender(Run &run)
{
    const char *step = "render the block";
    run.sceneFolder = run.options.folder + "/images";
    // The outcome of mkdir is not looked at, because a folder left from an earlier run is fine.
    // Each call makes one level only, so the parent of the chosen folder has to exist.
    mkdir(run.options.folder.c_str(), 0755);
    mkdir(run.sceneFolder.c_str(), 0755);
    std::string why;
    if (!sceneBlockMake(run.options.scene, run.sceneFolder, &run.scene, &why)) return run.fail(step, why);
    if (run.scene.images.empty()) return run.fail(step, "the block has no images");
    run.done(step);
    return true;
}

bool blockCreate(Run &run)
{
    const char *step = "create the block (Frame Camera)";
    Kerr_ErrorReport *err = nullptr;
    run.result.blockFile = run.options.folder + "/blockdemo_block.blk";
    // Removes the block file of an earlier run, so that a file found there later comes from this
    // one.
    unlink(run.result.blockFile.c_str());
    const SceneBlockOptions &o = run.scene.options;
    ExternalSetupData setup = {0, 0, o.flyingHeight, TRUE};
    run.block = kpho_BlockInit(run.result.blockFile.c_str(), "meters", "meters", "degrees", nullptr, "Frame Camera",
                               &setup, &err);
    if (!run.check(step, &err)) return false;
    // The later steps reach the model through w() and model(), which do not test. This is the
    // place where these pointers are established.
    if (!run.block || !run.block->Model || !run.block->Model->ModelInfo) return run.fail(step, "no frame camera model");
    FrameModelInfo *m = run.model();
    m->AverageFlyHeight = o.flyingHeight;
    m->FlyHeightValid = TRUE;
    run.result.reportFile = run.options.folder + "/blockdemo_triangulation_report.txt";
    /* the new block's report name is the empty temporary file the camera
     * model made for it: removed here, since the block forgets it */
    if (run.w()->Reportfile) unlink(run.w()->Reportfile);
    // The block owns its report name as heap memory, so the old string is freed and a duplicate
    // put in its place. The file has to be unlinked before this, while its name can still be read.
    kmsc_HeapFree(run.w()->Reportfile);
    run.w()->Reportfile = kstr_Duplicate(run.result.reportFile.c_str());
    run.done(step);
    return true;
}

bool imagesAdd(Run &run)
{
    const char *step = "add the images";
    Kerr_ErrorReport *err = nullptr;
    Warpinfo *w = run.w();
    for (size_t i = 0; i < run.scene.images.size(); i++) {
        const SceneBlockImage &si = run.scene.images[i];
        // The id is one more than the image's place in the scene. Both directions are recorded at
        // the end of the loop, after the image has joined the block.
        int32_t id = (int32_t)i + 1;
        Image_data *im = kbgm_BlockImageCreate(si.file.c_str(), id, &err);
        if (!run.check(step, &err)) return false;
        if (!im) return run.fail(step, "an image record cannot be made");
        im->ImageColumns = run.scene.options.side;
        im->ImageRows = run.scene.options.side;
        im->ImageIsOnline = TRUE;
        im->PyramidExist = FALSE;
        kbgm_ImageSet(w, im);
        w->ImageCount++;
        run.imageIds.push_back(id);
        run.indexOfId[id] = (int32_t)i;
    }
    // Block and Warpinfo each keep an image count. The loop raises the one in the Warpinfo; the
    // block's is brought level here, before any dialog works with it.
    run.block->ImageCount = w->ImageCount;
    run.block->CurrentImage = w->CurrentImage = 0;
    run.done(step);
    return true;
}

/* The camera parameter file of the rendered camera. */
bool cameraFileWrite(Run &run, const std::string &file)
{
    const SceneBlockOptions &o = run.scene.options;
    Camera_Info c;
    memset(&c, 0, sizeof c);
    c.CameraName.string = kstr_Duplicate(kCameraName);
    // The count includes the terminating zero.
    c.CameraName.count = (int32_t)strlen(kCameraName) + 1;
    c.FocalLength = o.focal;
    c.XPrincipal = o.principalX;
    c.YPrincipal = o.principalY;
    // Counts numbers and not marks: the film positions lie one after another as x, y pairs, so
    // eight marks make sixteen values.
    c.Fiducials.count = (int32_t)run.scene.fiducialFilm.size();
    c.Fiducials.values = (double *)kmsc_HeapMalloc(sizeof(double) * run.scene.fiducialFilm.size());
    if (c.Fiducials.values)
        memcpy(c.Fiducials.values, run.scene.fiducialFilm.data(), sizeof(double) * run.scene.fiducialFilm.size());
    /* the radial distortion table the coefficients give, microns */
    const int32_t rows = 8;
    c.Distortions.count = 2 * rows;
    c.Distortions.values = (double *)kmsc_HeapMalloc(sizeof(double) * 2 * rows);
    // Half the diagonal of the square image on the film, the largest radius a pixel can have from
    // the centre. The table covers it in eight equal steps and leaves out radius 0, where the
    // distortion is zero.
    double half = 0.5 * o.side * o.pixelSize * std::sqrt(2.0);
    for (int32_t k = 0; c.Distortions.values && k < rows; k++) {
        double r = half * (k + 1) / rows;
        c.Distortions.values[2 * k] = r;
        // The polynomial gives millimetres and the factor 1000 turns them into microns. With r =
        // 100 mm and k1 = 1e-8 alone, the distortion is 100 * 1e-8 * 10000 = 0.01 mm, entered as
        // 10.
        c.Distortions.values[2 * k + 1] = 1000.0 * r * (o.k0 + o.k1 * r * r + o.k2 * r * r * r * r);
    }
    c.k0 = o.k0;
    c.k1 = o.k1;
    c.k2 = o.k2;
    Kerr_ErrorReport *err = nullptr;
    bool ok = c.Fiducials.values && c.Distortions.values;
    if (ok) CameraInfoFileWrite(file.c_str(), &c, &err);
    // The camera record was put together by hand, so its three buffers are freed one by one,
    // before either return and whether or not the file was written.
    kmsc_HeapFree(c.CameraName.string);
    kmsc_HeapFree(c.Fiducials.values);
    kmsc_HeapFree(c.Distortions.values);
    if (!ok) return run.fail("write the camera parameter file", "out of memory");
    return run.check("write the camera parameter file", &err);
}

/* The camera defined in the camera editor from its parameter file, made
 * the camera of the first image. */
bool cameraDefine(Run &run)
{
    const char *step = "define the camera (camera editor, camera parameter file)";
    std::string file = run.options.folder + "/blockdemo_camera.cam";
    if (!cameraFileWrite(run, file)) return false;
    Kerr_ErrorReport *err = nullptr;
    kblk_ModelPropertiesDisplay(run.block->Model, &err);
    if (!run.check(step, &err)) return false;
    FrameModelInfo *m = run.model();
    Koml_Part *editor = m->FrameEditor.frame;
    if (!editor) return run.fail(step, "the frame editor did not open");
    // The commands build on each other: the frame editor leads to the camera editor, whose frame
    // the next two commands use, the first reading the file and the second storing the camera
    // under its name. fiducialsMeasure later relies on the fiducial table this camera provides.
    if (!run.invoke(step, editor, "setdefaultcamera")) return false;
    if (!run.invoke(step, m->CameraEditor.frame, "retrievecamerainfo " + file)) return false;
    if (!run.invoke(step, m->CameraEditor.frame, std::string("getcamerainfo '") + kCameraName + "'")) return false;
    int32_t k = -1;
    for (int32_t i = 0; i < m->CameraCount; i++)
        if (m->Cameras[i].CameraName.string && strcmp(m->Cameras[i].CameraName.string, kCameraName) == 0) k = i;
    if (k < 0) return run.fail(step, "the camera was not stored");
    const Camera_Info &c = m->Cameras[k];
    const SceneBlockOptions &o = run.scene.options;
    // Compares a few values of the stored camera with those the scene was rendered with. The
    // tolerances allow for the rounding of numbers that went through a text file; k1 is so small
    // in itself that it needs a much tighter one.
    if (std::fabs(c.FocalLength - o.focal) > 1e-9 || c.Fiducials.count != (int32_t)run.scene.fiducialFilm.size() ||
        std::fabs(c.k1 - o.k1) > 1e-15)
        return run.fail(step, "the stored camera differs from its parameter file");
    run.done(step);
    return true;
}

/* Fiducials of the current image: every mark found by correlation near
 * where the nominal scanner puts it, pasted into the fiducial table. */
bool fiducialsMeasure(Run &run, int32_t image)
{
    const char *step = "measure the fiducials";
    FrameModelInfo *m = run.model();
    const SceneBlock &s = run.scene;
    const SceneBlockImage &si = s.images[(size_t)image];
    Picture p;
    std::string why;
    if (!pictureRead(si.file, &p, &why)) return run.fail(step, why);
    // The table has to have one row per rendered mark, two film values each, before its rows are
    // used as search positions.
    if (m->FiducialCount != (int32_t)s.fiducialFilm.size() / 2)
        return run.fail(step, "the fiducial table has " + std::to_string(m->FiducialCount) + " rows");
    std::vector<std::string> cells;
    // Pixel centres have whole numbers, so the middle of an image with 1001 columns is 500. The
    // scale turns film millimetres into pixels.
    const double centre = 0.5 * (s.options.side - 1), scale = 1.0 / s.options.pixelSize;
    for (int32_t k = 0; k < m->FiducialCount; k++) {
        double x = m->FiducialRows[k].FilmX, y = m->FiducialRows[k].FilmY;
        // Film y points up and rows count down, hence the minus sign. With pixels of 0.02 mm the
        // scale is 50, and a mark at x = 10, y = 10 is looked for 500 columns right of the middle
        // and 500 rows above it.
        double c0 = centre + scale * x, r0 = centre - scale * y, c, r;
        if (!templateFind(p, s.fiducialTemplate, s.fiducialTemplateSide, c0, r0, 20, &c, &r))
            return run.fail(step, "fiducial mark " + std::to_string(k + 1) + " not found on image " +
                                      std::to_string(image + 1));
        char text[2][32];
        snprintf(text[0], sizeof text[0], "%.4f", c);
        snprintf(text[1], sizeof text[1], "%.4f", r);
        cells.push_back(text[0]);
        cells.push_back(text[1]);
    }
    // Pointers into the strings of `cells`, collected after the last one was added: growing that
    // vector could move the strings and leave earlier pointers dangling.
    std::vector<const char *> texts;
    for (const std::string &t : cells) texts.push_back(t.c_str());
    Kerr_ErrorReport *err = nullptr;
    // The texts run row by row, column position before row position, in the order they were
    // pushed. Pasting them in one go fills the measured positions of all marks before the solve
    // command is given.
    ktc_CAPaste(m->FrameEditor.fiducialcel, 0, 2, m->FiducialCount, 2, texts.data(), &err);
    if (!run.check(step, &err)) return false;
    if (!run.invoke(step, m->FrameEditor.frame, "setmanualsolve")) return false;
    const Camera_Frame *f = (const Camera_Frame *)kbgm_ModelGet(run.w(), image);
    if (!f || f->InteriorSolution != TRUE) return run.fail(step, "the interior orientation is unsolved");
    double sum = 0;
    for (int32_t k = 0; k < m->FiducialCount; k++) {
        double rx = m->FiducialRows[k].ResidualX, ry = m->FiducialRows[k].ResidualY;
        sum += rx * rx + ry * ry;
    }
    int32_t n = m->FiducialCount;
    // The affine transformation has six parameters and n marks give 2n coordinates, so 2(n - 3)
    // are left over: ten for eight marks. Three marks fit exactly and leave no residual to judge,
    // so 0 is recorded.
    run.result.interiorRmse.push_back(n > 3 ? std::sqrt(sum * 0.5 / (n - 3)) : 0.0);
    return true;
}

/* Exterior approximations of the current image: the truth moved by a few
 * metres and a fraction of a degree, typed into the frame editor as
 * initial values. */
bool exteriorType(Run &run, int32_t image, std::mt19937_64 &gen)
{
    const char *step = "set the exterior approximations";
    std::normal_distribution<double> n(0.0, 1.0);
    FrameEditorParts &p = run.model()->FrameEditor;
    const SceneBlockImage &si = run.scene.images[(size_t)image];
    const double deg = 180.0 / kPi;
    // The elements of a braced list are evaluated from left to right, so the random numbers are
    // drawn in a fixed order and a given seed gives the same approximations again. Positions are
    // in metres; the true angles are turned from radians into the degrees the editor expects.
    double v[6] = {
        si.X + run.options.initialPosition * n(gen),      si.Y + run.options.initialPosition * n(gen),
        si.Z + run.options.initialPosition * n(gen),      si.omega * deg + run.options.initialAngle * n(gen),
        si.phi * deg + run.options.initialAngle * n(gen), si.kappa * deg + run.options.initialAngle * n(gen)};
    // Has to follow the order of v, as does the list of status menus: the three are walked with
    // one index.
    Koml_Part *initial[6] = {p.initialx0, p.initialy0, p.initialz0, p.initialomega, p.initialphi, p.initialkappa};
    Koml_Part *status[6] = {p.statusx0, p.statusy0, p.statusz0, p.statusomega, p.statusphi, p.statuskappa};
    for (int k = 0; k < 6; k++) {
        char text[64];
        snprintf(text, sizeof text, "%.6f", v[k]);
        if (!run.type(step, initial[k], text)) return false;
        // The value alone does not say how it is to be used. The status marks it as an initial
        // value that the adjustment may change, and framesEdit checks that it survived.
        if (!run.choose(step, status[k], EXTERIOR_STATUS_INIT)) return false;
    }
    return true;
}

/* Every image in the frame editor: its camera, fiducials and exterior
 * approximations; OK applies the last. */
bool framesEdit(Run &run)
{
    // Derived from the scene's seed by a factor and an offset of its own. Each random step does
    // this, so a change in how many numbers one step draws leaves the others as they were.
    std::mt19937_64 gen(run.scene.options.seed * 7919 + 3);
    FrameModelInfo *m = run.model();
    for (int32_t i = 0; i < (int32_t)run.scene.images.size(); i++) {
        // The editor already shows the first image, so it moves on only from the second. The
        // current image is compared with the loop's index right after, since everything typed next
        // would otherwise land on another image.
        if (i > 0 && !run.invoke("open the next image", m->FrameEditor.frame, "nextpropframe")) return false;
        if (m->CurrentImage != i) return run.fail("open the next image", "the frame editor did not move on");
        if (!run.invoke("choose the camera", m->FrameEditor.frame, std::string("changecamera '") + kCameraName + "'"))
            return false;
        if (!fiducialsMeasure(run, i) || !exteriorType(run, i, gen)) return false;
    }
    if (!run.invoke("apply the frame editor", m->FrameEditor.frame, "okpropframe")) return false;
    // Checked again for all images after OK, because leaving the editor is what writes its last
    // values back. The first of the six status values stands for the rest.
    for (int32_t i = 0; i < (int32_t)run.scene.images.size(); i++) {
        const Camera_Frame *f = (const Camera_Frame *)kbgm_ModelGet(run.w(), i);
        if (!f || f->InteriorSolution != TRUE || f->Status[0] != EXTERIOR_STATUS_INIT)
            return run.fail("apply the frame editor", "image " + std::to_string(i + 1) + " lost its values");
    }
    run.done("measure fiducials and solve the interior orientation of every image");
    run.done("set the exterior approximations");
    return true;
}

/* Control and check points: each target found by correlation near where
 * an operator would click (a few pixels off), measured on every image that
 * sees it. */
bool pointsMeasure(Run &run)
{
    const char *step = "measure control and check points";
    Kerr_ErrorReport *err = nullptr;
    const SceneBlock &s = run.scene;
    std::mt19937_64 gen(s.options.seed * 104729 + 11);
    std::uniform_real_distribution<double> click(-4.0, 4.0);
    // Pictures are read when a point first needs them and kept until the step ends, since the
    // points of the scene share images. This holds all pictures used in memory at once, eight
    // bytes per pixel.
    std::map<int32_t, Picture> pictures;
    double squares = 0;
    int32_t measured = 0;
    for (const SceneBlockPoint &pt : s.points) {
        const int32_t usage = pt.kind == 1 ? GCP_CONTROL : GCP_CHECK;
        GroundPoint *gp = kpho_ReferencePointNew(pt.id, pt.X, pt.Y, pt.Z, 1, 1, 1, GCP_FULL, usage,
                                                 pt.kind == 1 ? "control target" : "check target", &err);
        if (!run.check(step, &err)) return false;
        // The point goes into the block before its measurements, which are attached by index:
        // PointCount - 1 is the point just added. Adding another point in between would give the
        // measurements to the wrong one.
        kpho_BlockAddReferencePoint(run.block, gp, &err);
        if (!run.check(step, &err)) return false;
        for (size_t k = 0; k < pt.images.size(); k++) {
            int32_t image = pt.images[k];
            if (!pictures.count(image)) {
                std::string why;
                if (!pictureRead(s.images[(size_t)image].file, &pictures[image], &why)) return run.fail(step, why);
            }
            double c, r;
            if (!templateFind(pictures[image], s.targetTemplate, s.targetTemplateSide, pt.pixels[2 * k] + click(gen),
                              pt.pixels[2 * k + 1] + click(gen), 8, &c, &r))
                continue;
            /* the match refined on the target's disc (as it is when the fit does not settle) */
            targetFit(pictures[image], s.options.targetRadius, &c, &r);
            // The error is taken against the exact rendered position, not against the displaced
            // click that started the search. The click therefore influences the result only
            // through which match is found.
            double ex = c - pt.pixels[2 * k], ey = r - pt.pixels[2 * k + 1];
            squares += ex * ex + ey * ey;
            measured++;
            ImagePoint *ip = kpho_ImgPointCreate(&err);
            if (!run.check(step, &err)) return false;
            ip->ImageIDNumber = run.imageIds[(size_t)image];
            ip->ImageX = c;
            ip->ImageY = r;
            ip->Xdefined = ip->Ydefined = ip->PointUsed = TRUE;
            kpho_ImgPointAddToBlock(run.block, ip, run.block->PointCount - 1, &err);
            if (!run.check(step, &err)) return false;
        }
    }
    // The Warpinfo has its own pointer to the points and its own count. They are renewed once all
    // points are in, because the steps that follow read the points through the Warpinfo.
    run.w()->GroundPoints = run.block->GroundPoints;
    run.w()->GroundPointCount = run.block->PointCount;
    run.result.targetMeasurements = measured;
    // Each measurement has two coordinates, hence the factor 2: this is a noise per coordinate,
    // comparable with the noise of the ties.
    run.result.targetNoise = measured ? std::sqrt(squares / (2.0 * measured)) : 0.0;
    run.done(step);
    return true;
}

/* The generated observations become tie points of the block, as the
 * host's block tool keeps them; their error against the truth is measured
 * on the way. */
bool tiesGenerate(Run &run)
{
    const char *step = "generate tie points automatically";
    Kerr_ErrorReport *err = nullptr;
    // Cleared first, so that what is counted after the call was printed by it. Printed text fails
    // this step only when no tie points came out.
    ktc_PrintedReportsClear();
    if (run.options.progress) ktc_MeterPrintHookSet(meterPrint, &run);
    kblk_ComputeAutoTie(run.block->Model, &err);
    ktc_MeterPrintHookSet(nullptr, nullptr);
    if (!run.check(step, &err)) return false;
    FrameModelInfo *m = run.model();
    if (ktc_PrintedReportCount() != 0 && m->UniqueTiePts <= 0) return run.fail(step, printedSince());
    if (m->UniqueTiePts <= 0 || !m->AutoTieCoords) return run.fail(step, "no tie points were generated");
    run.result.tiePoints = m->UniqueTiePts;
    run.result.tieObservations = m->AutoTiePts;

    // Entry u of the index is the first observation of tie u and entry u + 1 is the end, so there
    // is one entry more than there are ties. With 0, 2, 5 the first tie has observations 0 and 1,
    // the second 2 to 4.
    for (int32_t u = 0; u < m->UniqueTiePts; u++) {
        int32_t first = m->UniqueTieIndex[u], end = m->UniqueTieIndex[u + 1];
        // A tie has no known ground position, so its coordinates and their deviations are zero and
        // its type says that none of them is given.
        GroundPoint *gp = kpho_ReferencePointNew(kTieIdBase + u, 0, 0, 0, 0, 0, 0, GCP_NONE, GCP_TIE, nullptr, &err);
        if (!run.check(step, &err)) return false;
        kpho_BlockAddReferencePoint(run.block, gp, &err);
        if (!run.check(step, &err)) return false;
        for (int32_t o = first; o < end; o++) {
            const AutoTieCoord &a = m->AutoTieCoords[o];
            ImagePoint *ip = kpho_ImgPointCreate(&err);
            if (!run.check(step, &err)) return false;
            // The generator names images by their place in the block, which is translated into the
            // id the block's measurements carry.
            ip->ImageIDNumber = run.imageIds[(size_t)a.Image];
            ip->ImageX = a.X;
            ip->ImageY = a.Y;
            ip->Xdefined = ip->Ydefined = ip->PointUsed = TRUE;
            kpho_ImgPointAddToBlock(run.block, ip, run.block->PointCount - 1, &err);
            if (!run.check(step, &err)) return false;
        }
    }
    run.w()->GroundPoints = run.block->GroundPoints;
    run.w()->GroundPointCount = run.block->PointCount;
    NoiseSum ties;
    // Measured before any blunder is put in, so the figures show the matching alone. The ties are
    // placed on the terrain here, and the resulting noise becomes the standard deviation typed
    // into the triangulation dialog.
    for (const MeasuredPoint &mp : measuredPoints(run))
        if (mp.kind == 0) noiseAdd(run.scene, run.leftOut, mp, false, false, &ties);
    run.result.tieMedian = quantile(ties.sizes, 0.5);
    run.result.tie95 = quantile(ties.sizes, 0.95);
    run.result.tieWorst = quantile(ties.sizes, 1.0);
    run.result.measurementNoise = ties.noise();
    run.done(step);

    /* the tie-point report, as its Save button writes it */
    run.result.tieReportFile = run.options.folder + "/blockdemo_tiepoint_report.txt";
    if (m->TextReport.frame &&
        !run.invoke("save the tie-point report", m->TextReport.frame, "savetext " + run.result.tieReportFile))
        return false;
    if (access(run.result.tieReportFile.c_str(), R_OK) != 0)
        return run.fail("save the tie-point report", "the report was not written");
    return true;
}

/* Blunders: measured observations moved by 40 pixels in a random
 * direction, one per point, control measurements first (full control is
 * checked through each image's own orientation, so a point on two images
 * will do), then, when there are not enough of them, ties on three or more
 * images; check points stay clean, they judge the result. */
bool blundersInject(Run &run)
{
    const double kBlunderPx = 40.0;
    if (run.options.blunders <= 0) return true;
    std::mt19937_64 gen(run.scene.options.seed * 15485863 + 5);
    std::uniform_real_distribution<double> angle(0.0, 2.0 * kPi);
    std::vector<std::pair<int32_t, int32_t>> candidates; /* ground point index, measurement index */
    std::vector<std::pair<int32_t, int32_t>> ties;
    Warpinfo *w = run.w();
    std::set<int32_t> usedPoints;
    // Collects every measurement that could be spoiled as a pair of indexes. A point on several
    // images appears several times, which is why the loop further down has to watch for points
    // already used.
    for (int32_t g = 0; g < w->GroundPointCount; g++) {
        GroundPoint *gp = kbgm_GroundPointGet(w, g);
        int32_t n = kdlm_Count(gp->ImagePoints);
        for (int32_t k = 0; k < n; k++)
            if (gp->PointUsage == GCP_CONTROL && n >= 2)
                candidates.push_back({g, k});
            else if (gp->PointUsage == GCP_TIE && n >= 3)
                ties.push_back({g, k});
    }
    // Each group is shuffled by itself and the ties are appended afterwards, which keeps control
    // ahead of ties while the choice within each group is random.
    std::shuffle(candidates.begin(), candidates.end(), gen);
    std::shuffle(ties.begin(), ties.end(), gen);
    candidates.insert(candidates.end(), ties.begin(), ties.end());
    // Ends early when the wished number is reached. If the candidates run out first, fewer
    // blunders are injected, and the result lists those actually made.
    for (const auto &c : candidates) {
        if ((int32_t)run.result.injected.size() >= run.options.blunders) break;
        GroundPoint *gp = kbgm_GroundPointGet(w, c.first);
        if (usedPoints.count(gp->id)) continue; /* one blunder per point */
        // The list stores pointers, so the address of an element is the address of a pointer to
        // the measurement. Changing the record behind it changes the block itself.
        ImagePoint **slot = (ImagePoint **)kdlm_GetAddr(gp->ImagePoints, c.second, nullptr);
        ImagePoint *ip = slot ? *slot : nullptr;
        if (!ip) continue;
        usedPoints.insert(gp->id);
        double a = angle(gen);
        ip->ImageX = ip->ImageX + kBlunderPx * std::cos(a);
        ip->ImageY = ip->ImageY + kBlunderPx * std::sin(a);
        // Noted with the image's id, the form in which triangulate later collects what the
        // adjustment flagged. `flagged` is settled there.
        run.result.injected.push_back({gp->id, ip->ImageIDNumber, kBlunderPx, false});
    }
    run.done("inject blunders");
    return true;
}

// Stands in for the user at the summary window. It runs while kblk_RunTriangulation is still under
// way and has no way to return a failure, so it leaves the text in result.why, where resultsAccept
// finds it.
void summaryAccept(Koml_Part *frame, void *clientData)
{
    Run *run = (Run *)clientData;
    Kerr_ErrorReport *err = nullptr;
    kstr_StringListDelete(ktc_OmlInvoke(frame, "gettrianguresults", &err));
    if (err) run->result.why = reportText(err);
    kerr_DeleteErrorReportEx(&err);
}

bool triangulate(Run &run)
{
    const char *step = "triangulate with self-calibration and the robust blunder check";
    Kerr_ErrorReport *err = nullptr;
    kblk_TriPropertiesDisplay(run.block->Model, &err);
    if (!run.check(step, &err)) return false;
    FrameModelInfo *m = run.model();
    TriangulationDialogParts &p = m->TriangulationDialog;
    if (!p.frame) return run.fail(step, "the triangulation dialog did not open");
    char sigma[32];
    // The measured noise is used as the standard deviation of the image coordinates, but not less
    // than 0.1 pixel: 0.037 is typed as "0.100" and 0.2346 as "0.235". A value near zero would
    // give the observations an extreme weight.
    snprintf(sigma, sizeof sigma, "%.3f", std::max(0.1, run.result.measurementNoise));
    // The parts are set one after another and the first failure ends the chain with its reason
    // already recorded. Image x and y get the same sigma, which the later comparison of sigma0
    // with the noise depends on.
    if (!run.type(step, p.maxiteration, "30") || !run.type(step, p.maxdeltaxyz, "0.0001") ||
        !run.choose(step, p.addpagroup, 3) || !run.toggleTo(step, p.addcheck, true) ||
        !run.choose(step, p.blunder, BLUNDER_ADVANCED) || !run.toggleTo(step, p.acc, true) ||
        !run.toggleTo(step, p.usecheck, false) || !run.choose(step, p.imgunits, 0) ||
        !run.type(step, p.imagestdx, sigma) || !run.type(step, p.imagestdy, sigma) ||
        !run.choose(step, p.gcp_pttype, 0) || !run.choose(step, p.intertype, 0) || !run.choose(step, p.extertype, 0))
        return false;
    // Moves the settings from the dialog into the model. Two of them are read back, since a run
    // with other settings would finish but answer a different question.
    if (!run.invoke(step, p.frame, "gettriparameters")) return false;
    if (m->ExtraParameters != 3 || m->BlunderCheck != BLUNDER_ADVANCED)
        return run.fail(step, "the triangulation settings were not taken");

    ktc_PrintedReportsClear();
    ktc_OmlModalHandlerSet(summaryAccept, &run);
    if (run.options.progress) ktc_MeterPrintHookSet(meterPrint, &run);
    /* the block's busy meter, as the host's block tool gives one to a run;
     * the run closes it */
    Kerr_ErrorReport *meterErr = nullptr;
    run.w()->Meter = kmet_MeterInfoCreate("Aerial triangulation", "Aerial Triangulation", 0, &meterErr);
    // Without a meter the run can still go ahead, so a report about it is dropped.
    kerr_DeleteErrorReportEx(&meterErr);
    kblk_RunTriangulation(run.block->Model, &err);
    if (run.w()->Meter) {
        kmet_MeterInfoDestroy(run.w()->Meter, nullptr);
        run.w()->Meter = nullptr;
    }
    // Both hooks hold a pointer to this Run, and so they are removed before any return that
    // follows the call.
    ktc_MeterPrintHookSet(nullptr, nullptr);
    ktc_OmlModalHandlerSet(nullptr, nullptr);
    if (!run.check(step, &err)) return false;
    // A printed message fails this step even when the call itself returned no report.
    if (ktc_PrintedReportCount() != 0) return run.fail(step, printedSince());
    const TriangulationData *d = m->Triangulation;
    if (!d || !d->Header) return run.fail(step, "the run left no results");
    const TriangulationHeader *h = d->Header;
    run.result.sigma0 = h->StandardError;
    run.result.converged = h->NotConverged == 0;
    if (!run.result.converged) return run.fail(step, "the adjustment did not converge");

    /* what the robust check flagged */
    std::set<std::pair<int32_t, int32_t>> flagged; /* point id, image id */
    for (int32_t j = 0; j < h->PointCount; j++) {
        const TriPoint &pt = d->Points[j];
        // Observations are stored point after point, so the next point's first one ends this
        // point's range; the last point runs to the end of the list.
        int32_t end = j + 1 < h->PointCount ? d->Points[j + 1].FirstObservation : h->ObservationCount;
        if (pt.State == POINT_BLUNDER) {
            run.result.blunderPoints++;
            run.leftOut.excluded.insert(pt.PointId);
        }
        for (int32_t o = pt.FirstObservation; o < end && o < h->ObservationCount; o++) {
            // The sign carries the rejection: a kept observation holds the image's index, a
            // rejected one holds -(index + 1). So -1 is a rejected observation on image 0 and -4
            // one on image 3. The extra 1 is needed because 0 has no negative.
            int32_t t = d->Observations[o].Target;
            bool rejected = t < 0;
            int32_t index = rejected ? -(t + 1) : t;
            if (rejected) run.result.rejectedObservations++;
            // When a whole point is excluded, all its observations count as flagged, including
            // those not rejected one by one. A blunder is thus recognised in either way.
            if ((rejected || pt.State == POINT_BLUNDER) && index >= 0 && index < h->ImageCount)
                flagged.insert({pt.PointId, d->Images[index].Id});
            // The same rejection in the form the accuracy functions read, with the image's place
            // in the scene instead of its id. It goes by way of the id and so does not assume that
            // the results list the images in the scene's order.
            if (rejected && index >= 0 && index < h->ImageCount && run.indexOfId.count(d->Images[index].Id))
                run.leftOut.rejected.insert({pt.PointId, run.indexOfId[d->Images[index].Id]});
        }
    }
    for (WorkflowBlunder &b : run.result.injected) b.flagged = flagged.count({b.point, b.image}) != 0;

    /* The standard error estimates the noise of unit weight: the square sum
     * of the image residuals over the redundancy. With the equal weights
     * of this run it should come out at the noise, against the rendering,
     * of the tie and control observations the adjustment kept, as the
     * adjustment sees it: each tie free in space where its rays meet
     * through the true orientations. (An error along the base of a tie of
     * two rays moves only its height; the adjustment cannot see it, and it
     * does not move the orientations.) */
    NoiseSum kept;
    for (const MeasuredPoint &mp : measuredPoints(run))
        if (mp.kind != 2) noiseAdd(run.scene, run.leftOut, mp, true, true, &kept);
    run.result.keptNoise = kept.noise();
    run.result.expectedSigma0 = run.result.keptNoise;
    run.done(step);
    return true;
}

bool resultsAccept(Run &run)
{
    const char *step = "accept the results";
    FrameModelInfo *m = run.model();
    // The reason is filled by the summary handler when accepting failed during the run, since none
    // of the steps that succeeded before this one writes to it.
    if (!run.result.why.empty()) return run.fail(step, run.result.why);
    /* the summary was not modal: its button */
    if (!run.invoke(step, m->Summary.frame, "gettrianguresults")) return false;
    Warpinfo *w = run.w();
    for (int32_t i = 0; i < w->ImageCount; i++) {
        const Camera_Frame *f = (const Camera_Frame *)kbgm_ModelGet(w, i);
        if (!f || f->ExteriorSolution != TRUE) return run.fail(step, "image " + std::to_string(i + 1) + " unsolved");
    }
    /* check points against the truth */
    std::map<int32_t, const SceneBlockPoint *> truth;
    for (const SceneBlockPoint &pt : run.scene.points) truth[pt.id] = &pt;
    double s[3] = {0, 0, 0};
    int32_t n = 0;
    for (int32_t g = 0; g < w->GroundPointCount; g++) {
        const GroundPoint *gp = kbgm_GroundPointGet(w, g);
        // The coordinates given for a check point are the rendered ones, so the residual stored
        // with it is its error against the truth. The map is used merely to leave out ids the
        // scene does not know.
        if (!gp || gp->PointUsage != GCP_CHECK || !truth.count(gp->id)) continue;
        double r[3] = {gp->ResidualX, gp->ResidualY, gp->ResidualZ};
        for (int k = 0; k < 3; k++) s[k] += r[k] * r[k];
        n++;
    }
    run.result.checkPoints = n;
    for (int k = 0; k < 3; k++) run.result.checkRmse[k] = n ? std::sqrt(s[k] / n) : 0.0;
    /* what the block's geometry gives for the noise of the measurements */
    WorkflowAccuracy accuracy;
    // Uses the measurements and left-out observations of this very run, so theory and RMSE refer
    // to the same data. It has to come after triangulate, which fills leftOut.
    if (!workflowCheckAccuracy(run.scene, measuredPoints(run), run.leftOut, &accuracy))
        return run.fail(step, "the block's geometry gives no accuracy for its check points");
    for (int k = 0; k < 3; k++) run.result.checkTheory[k] = accuracy.check[k];
    run.done(step);
    return true;
}

bool blockWrite(Run &run)
{
    Kerr_ErrorReport *err = nullptr;
    // The block stays in memory unchanged after this, because blockReopen compares its dump with
    // that of the file written here.
    kpho_BlockDataWrite(run.result.blockFile.c_str(), run.block, &err);
    if (!run.check("write the block file", &err)) return false;
    run.done("write the block file");
    return true;
}

/* ---- the block as text, for the comparison across processes ---- */

std::string number(double v)
{
    char t[40];
    snprintf(t, sizeof t, "%.17g", v);
    return t;
}

// Both processes build their text with this one function, and the comparison is character by
// character. Anything added here has to survive writing and reading the block file; pointers or
// other values that belong to one process would make every comparison fail.
std::string blockDump(BlockData *b)
{
    std::ostringstream s;
    Warpinfo *w = b->Warpinfo;
    FrameModelInfo *m = b->Model ? (FrameModelInfo *)b->Model->ModelInfo : nullptr;
    s << "model " << (m && m->Title ? m->Title : "(none)") << "\n";
    for (int32_t c = 0; m && c < m->CameraCount; c++) {
        const Camera_Info &ci = m->Cameras[c];
        s << "camera " << (ci.CameraName.string ? ci.CameraName.string : "") << " " << number(ci.FocalLength) << " "
          << number(ci.XPrincipal) << " " << number(ci.YPrincipal) << " " << number(ci.k0) << " " << number(ci.k1)
          << " " << number(ci.k2);
        for (int32_t k = 0; k < ci.Fiducials.count; k++) s << " " << number(ci.Fiducials.values[k]);
        s << "\n";
    }
    for (int32_t i = 0; i < w->ImageCount; i++) {
        const Image_data *im = kbgm_ImageGet(w, i);
        const Camera_Frame *f = (const Camera_Frame *)kbgm_ModelGet(w, i);
        s << "image " << im->id << " " << (im->ImageName.string ? im->ImageName.string : "") << " "
          << im->ExteriorOrientationExist << " " << im->ValidCorners;
        for (int k = 0; k < 8; k++) s << " " << number(im->ImageCorners[k]);
        if (f) {
            s << " camera " << f->CameraIndex << " interior " << f->InteriorSolution << " exterior "
              << f->ExteriorSolution;
            double c[6];
            // The transformation of the interior orientation is reduced to its six coefficients,
            // since the object behind the pointer cannot be printed. They are left out when there
            // is none or it is not affine.
            if (f->ImageToFilm && kfga_PolynomialAffineGet(f->ImageToFilm, c) == 0)
                for (double v : c) s << " " << number(v);
            for (int k = 0; k < 6; k++) s << " " << number(f->InitExterior[k]) << " " << f->Status[k];
            for (int k = 0; k < 6; k++) s << " " << number(f->FinalExterior[k]);
            for (int k = 0; k < 3; k++) s << " " << number(f->FinalInteriorParameters[k]);
            for (int32_t k = 0; k < f->AdditionalParameters.count; k++)
                s << " " << number(f->AdditionalParameters.values[k]);
        }
        s << "\n";
    }
    for (int32_t g = 0; g < w->GroundPointCount; g++) {
        const GroundPoint *gp = kbgm_GroundPointGet(w, g);
        s << "point " << gp->id << " " << gp->PointType << " " << gp->PointUsage << " " << gp->PointUsed << " "
          << number(gp->GroundX) << " " << number(gp->GroundY) << " " << number(gp->GroundZ) << " "
          << number(gp->ResidualX) << " " << number(gp->ResidualY) << " " << number(gp->ResidualZ);
        for (int32_t k = 0; k < kdlm_Count(gp->ImagePoints); k++) {
            ImagePoint **slot = (ImagePoint **)kdlm_GetAddr(gp->ImagePoints, k, nullptr);
            const ImagePoint *ip = slot ? *slot : nullptr;
            if (ip)
                s << " [" << ip->ImageIDNumber << " " << number(ip->ImageX) << " " << number(ip->ImageY) << " "
                  << number(ip->ResidualX) << " " << number(ip->ResidualY) << "]";
        }
        s << "\n";
    }
    return s.str();
}

/* In the fresh process: the block file read, dumped, and every check
 * point taken ground -> image on each image that measured it and back to
 * the ground from its first two; the worst difference on the last line. */
int reopenChild(const std::string &blockFile, const std::string &dumpFile)
{
    Kerr_ErrorReport *err = nullptr;
    BlockData *b = kpho_BlockDataCreate(&err);
    // Each way to fail has an exit code of its own, which the parent puts into its message as part
    // of the status: 3 for no block, 4 for reading, 5 and 6 for the two transformations and 7 for
    // writing the dump.
    if (!b) return 3;
    kpho_BlockDataRead(blockFile.c_str(), b, &err);
    if (err || !b->Model) return 4;
    std::ofstream out(dumpFile);
    out << blockDump(b);
    Warpinfo *w = b->Warpinfo;
    std::map<int32_t, int32_t> indexOf;
    for (int32_t i = 0; i < w->ImageCount; i++) indexOf[kbgm_ImageGet(w, i)->id] = i;
    double worst = 0;
    int32_t trips = 0;
    for (int32_t g = 0; g < w->GroundPointCount; g++) {
        const GroundPoint *gp = kbgm_GroundPointGet(w, g);
        if (gp->PointUsage != GCP_CHECK) continue;
        double ground[3] = {gp->GroundX, gp->GroundY, gp->GroundZ};
        std::vector<int32_t> images;
        std::vector<std::array<double, 2>> pixels;
        for (int32_t k = 0; k < kdlm_Count(gp->ImagePoints); k++) {
            ImagePoint **slot = (ImagePoint **)kdlm_GetAddr(gp->ImagePoints, k, nullptr);
            if (!slot || !*slot || !indexOf.count((*slot)->ImageIDNumber)) continue;
            int32_t index = indexOf[(*slot)->ImageIDNumber];
            double px[2] = {0, 0};
            // One point is passed and 1 is expected back. The pixel comes from the projection and
            // not from the measurement, so the way back tests that the two transformations are
            // inverse to each other, free of measuring error.
            if (kblk_ObjectToFile(b->Model, index, 1, ground, px, 0) != 1) return 5;
            images.push_back(index);
            pixels.push_back({px[0], px[1]});
        }
        // Getting back to the ground takes two rays. A point on fewer images is projected but not
        // counted as a round trip.
        if (images.size() < 2) continue;
        double back[3] = {0, 0, 0};
        if (kblk_FileToObject(b->Model, images[0], images[1], 1, pixels[0].data(), pixels[1].data(), back, 0) != 1)
            return 6;
        for (int k = 0; k < 3; k++) worst = std::max(worst, std::fabs(back[k] - ground[k]));
        trips++;
    }
    out << "roundtrips " << trips << " " << number(worst) << "\n";
    // Closed before the state is tested, so that an error in writing out the last buffered text is
    // noticed as well.
    out.close();
    kpho_BlockDataFree(b, nullptr);
    return out ? 0 : 7;
}

bool blockReopen(Run &run)
{
    const char *step = "reopen the block in a fresh process";
    std::string dumpFile = run.options.folder + "/blockdemo_reopened.txt";
    // A dump left by an earlier run must not be taken for the child's answer.
    unlink(dumpFile.c_str());
    // Text still in the buffers would be copied into the child by fork and could then appear
    // twice.
    fflush(stdout);
    fflush(stderr);
    pid_t pid = fork();
    if (pid < 0) return run.fail(step, "fork failed");
    // Leaves without running exit handlers or the destructors of static objects, which belong to
    // the parent's copy of the program state.
    if (pid == 0) _exit(reopenChild(run.result.blockFile, dumpFile));
    int status = 0;
    waitpid(pid, &status, 0);
    if (!WIFEXITED(status) || WEXITSTATUS(status) != 0)
        return run.fail(step, "the fresh process failed (status " + std::to_string(status) + ")");
    std::ifstream in(dumpFile);
    std::stringstream text;
    text << in.rdbuf();
    std::string got = text.str(), want = blockDump(run.block);
    // The round-trip line is the last one, so the search goes from the end. It is cut off before
    // the comparison because the parent's dump has no such line; 11 is the length of the word with
    // its blank.
    size_t cut = got.rfind("roundtrips ");
    if (cut == std::string::npos) return run.fail(step, "the fresh process wrote no round trips");
    std::istringstream trips(got.substr(cut + 11));
    trips >> run.result.roundTrips >> run.result.roundTripWorst;
    got.resize(cut);
    // A difference does not fail the step; it is recorded with the place where the texts part, and
    // the caller has to look at this flag.
    run.result.reopenedEqual = got == want;
    if (!run.result.reopenedEqual) {
        // Runs to the first differing character or to the end of the shorter text. What is
        // reported is taken from the block in memory, not from the reopened one.
        size_t k = 0;
        while (k < got.size() && k < want.size() && got[k] == want[k]) k++;
        size_t line = want.rfind('\n', k);
        line = line == std::string::npos ? 0 : line + 1;
        run.result.reopenedDifference = want.substr(line, want.find('\n', k) - line);
    }
    unlink(dumpFile.c_str());
    run.done(step);
    run.done("transform every check point ObjectToFile and FileToObject");
    return true;
}

/* The block graphic status window drawn and saved as SVG; its polygons are
 * matched with the images' footprints and the true image centres. */
bool pictureSave(Run &run)
{
    const char *step = "draw the block graphic as SVG";
    Warpinfo *w = run.w();
    GraphicStatus *g = kbgs_CreateGraphic(w, nullptr);
    if (!g || !g->DrawPort) {
        kbgs_DestroyGraphic(g);
        return run.fail(step, "the block graphic status window did not open");
    }
    run.result.pictureFile = run.options.folder + "/blockdemo_block.svg";
    unlink(run.result.pictureFile.c_str());
    Kerr_ErrorReport *err = nullptr;
    /* fit and draw, then File > Save Drawing... with the file chooser's answer */
    kstr_StringListDelete(ktc_OmlInvoke(g->Frame, "fitdrawing; update", &err));
    if (!err) {
        // Gives the answer the file chooser would return, so the save command runs without a user.
        // It is withdrawn directly after, so that later saves are not affected.
        ktc_DrawPortSaveNameSet(run.result.pictureFile.c_str());
        kstr_StringListDelete(ktc_OmlInvoke(g->Frame, "graphicsave", &err));
        ktc_DrawPortSaveNameSet(nullptr);
    }
    // The corners are converted by the draw port that made the drawing, after it was fitted and
    // before the window is destroyed; the conversion depends on the scale the fitting chose.
    std::vector<std::array<double, 8>> expected;
    for (int32_t i = 0; i < w->ImageCount; i++) {
        const Image_data *im = kbgm_ImageGet(w, i);
        std::array<double, 8> px;
        for (int k = 0; k < 4; k++)
            ktc_DrawPortToPixel(g->DrawPort, im->ImageCorners[2 * k], im->ImageCorners[2 * k + 1], &px[(size_t)(2 * k)],
                                &px[(size_t)(2 * k + 1)]);
        expected.push_back(px);
    }
    kbgs_DestroyGraphic(g);
    if (!run.check(step, &err)) return false;
    std::ifstream in(run.result.pictureFile);
    std::string line;
    std::vector<bool> seen(expected.size(), false);
    while (std::getline(in, line)) {
        size_t at = line.find("<polygon points=\"");
        if (at == std::string::npos) continue;
        // The 17 is the length of the searched text up to and including the opening quote, so the
        // cut holds just the coordinate list. Commas become blanks so that the stream can read
        // plain numbers.
        std::string pts = line.substr(at + 17, line.find('"', at + 17) - at - 17);
        for (char &c : pts)
            if (c == ',') c = ' ';
        std::istringstream ps(pts);
        std::vector<double> v;
        double x;
        while (ps >> x) v.push_back(x);
        // Four corners need eight numbers; shorter polygons are not footprints. Any polygon with
        // at least four corners counts as drawn, also when it matches no image.
        if (v.size() < 8) continue;
        run.result.footprintsDrawn++;
        for (size_t i = 0; i < expected.size(); i++) {
            bool same = true;
            // Corners are compared in order, each coordinate within 0.02 pixel, which leaves room
            // for rounding in the SVG text. An image already matched is passed over, so two
            // identical footprints are credited to two images.
            for (int k = 0; k < 8; k++) same = same && std::fabs(v[(size_t)k] - expected[i][(size_t)k]) < 0.02;
            if (same && !seen[i]) {
                seen[i] = true;
                break;
            }
        }
    }
    /* in place: the footprint's centre lies within a tenth of the image's
     * ground size of where the true camera looks */
    const SceneBlockOptions &o = run.scene.options;
    // The side on the film enlarged by flying height over focal length. With 1000 pixels of 0.1
    // mm, 1500 m and 150 mm the image covers 1000 m, and the centre may be off by less than 100 m.
    const double size = o.side * o.pixelSize * o.flyingHeight / o.focal;
    for (int32_t i = 0; i < w->ImageCount; i++) {
        if (!seen[(size_t)i]) continue;
        const Image_data *im = kbgm_ImageGet(w, i);
        double cx = 0, cy = 0;
        for (int k = 0; k < 4; k++) {
            cx += im->ImageCorners[2 * k] / 4;
            cy += im->ImageCorners[2 * k + 1] / 4;
        }
        const SceneBlockImage &si = run.scene.images[(size_t)i];
        double R[3][3];
        rotation(si.omega, si.phi, si.kappa, R);
        // Multiplied by the flying height again below, this leaves the camera's height above the
        // mean terrain. The nadir point is shifted by that height times the horizontal part of the
        // viewing axis; the division by the axis' vertical part is left out, which is close enough
        // for small tilts.
        double t = (si.Z - o.terrain.meanHeight) / o.flyingHeight; /* nadir moved by the tilt */
        double gx = si.X - R[0][2] * o.flyingHeight * t, gy = si.Y - R[1][2] * o.flyingHeight * t;
        if (std::hypot(cx - gx, cy - gy) < 0.1 * size) run.result.footprintsInPlace++;
    }
    run.done(step);
    return true;
}

} // namespace

std::vector<WorkflowPoint> workflowPointsOf(Warpinfo *w, const std::map<int32_t, int32_t> &imageOfId)
{
    std::vector<WorkflowPoint> points;
    for (int32_t g = 0; w && g < w->GroundPointCount; g++) {
        const GroundPoint *gp = kbgm_GroundPointGet(w, g);
        if (!gp) continue;
        // Kinds are 0 for ties, 1 for control and 2 for check points, the numbers the noise and
        // accuracy functions test. Any usage other than control or check counts as a tie.
        const int32_t kind = gp->PointUsage == GCP_CONTROL ? 1 : gp->PointUsage == GCP_CHECK ? 2 : 0;
        WorkflowPoint mp = {gp->id, kind, {}};
        for (int32_t k = 0; k < kdlm_Count(gp->ImagePoints); k++) {
            ImagePoint **slot = (ImagePoint **)kdlm_GetAddr(gp->ImagePoints, k, nullptr);
            if (!slot || !*slot) continue;
            // Measurements on images the map does not know are dropped. The point itself stays in
            // the list even with no ray left, so users have to test the number of rays.
            auto found = imageOfId.find((*slot)->ImageIDNumber);
            if (found != imageOfId.end()) mp.rays.push_back({found->second, (*slot)->ImageX, (*slot)->ImageY});
        }
        points.push_back(mp);
    }
    return points;
}

bool workflowCheckAccuracy(const SceneBlock &scene, const std::vector<WorkflowPoint> &points,
                           const WorkflowLeftOut &leftOut, WorkflowAccuracy *accuracy)
{
    // Two separate sums, because the two noises enter the prediction in different places. Ties and
    // control count as far as the adjustment kept them, with ties free in space; check points
    // count with all their rays against their known position.
    NoiseSum kept, checks;
    for (const WorkflowPoint &mp : points) {
        if (mp.kind != 2)
            noiseAdd(scene, leftOut, mp, true, true, &kept);
        else
            noiseAdd(scene, leftOut, mp, false, false, &checks);
    }
    accuracy->keptNoise = kept.noise();
    accuracy->checkNoise = checks.noise();
    return checkAccuracy(scene, leftOut, points, accuracy->keptNoise, accuracy->checkNoise, accuracy->check);
}

bool workflowRun(const WorkflowOptions &options, WorkflowResult *result)
{
    *result = WorkflowResult();
    // The result is reset before the Run takes its reference, so values of an earlier call cannot
    // show through.
    Run run(options, *result);
    auto start = std::chrono::steady_clock::now();
    // The order is fixed: each step uses what the ones before left in the Run, and the first that
    // fails keeps the rest from running. Blunders come after the noise was measured and before the
    // adjustment, and the block is written before it is reopened.
    bool ok = sceneRender(run) && blockCreate(run) && imagesAdd(run) && cameraDefine(run) && framesEdit(run) &&
              pointsMeasure(run) && tiesGenerate(run) && blundersInject(run) && triangulate(run) &&
              resultsAccept(run) && blockWrite(run) && blockReopen(run) && pictureSave(run);
    // Cleans up after success and failure alike, as far as a block exists. An editor still open is
    // closed first, since its window works on the model that is freed with the block; a report
    // from closing it is discarded and does not change the outcome.
    if (run.block) {
        Kerr_ErrorReport *err = nullptr;
        FrameModelInfo *m = run.model();
        if (m && m->FrameEditor.frame && ktc_OmlFrameIsDisplayed(m->FrameEditor.frame))
            kstr_StringListDelete(ktc_OmlInvoke(m->FrameEditor.frame, "closepropframe", &err));
        kerr_DeleteErrorReportEx(&err);
        /* the block owns its report name: keep the report, it is ours */
        kmsc_HeapFree(run.w()->Reportfile);
        run.w()->Reportfile = nullptr;
        kpho_BlockDataFree(run.block, nullptr);
    }
    result->seconds = std::chrono::duration<double>(std::chrono::steady_clock::now() - start).count();
    result->ok = ok;
    return ok;
}

// Each part is printed only if the run got far enough to fill it, so after a failure the output
// still shows the figures reached until then. The zeros of a fresh result stand for parts not
// reached.
void workflowPrint(const WorkflowResult &r, FILE *out)
{
    if (!r.ok) fprintf(out, "  FAILED at \"%s\": %s\n", r.failedStep.c_str(), r.why.c_str());
    if (!r.interiorRmse.empty()) {
        fprintf(out, "  interior orientation RMSE per image (pixels):");
        // A new line begins before every tenth value, including the first.
        for (size_t i = 0; i < r.interiorRmse.size(); i++)
            fprintf(out, "%s %.3f", i % 10 ? "" : "\n   ", r.interiorRmse[i]);
        fprintf(out, "\n");
    }
    if (r.tiePoints)
        fprintf(out,
                "  tie points found: %d (%d observations); error against the rendering: median %.3f, 95 %% %.3f, "
                "largest %.3f pixels\n",
                (int)r.tiePoints, (int)r.tieObservations, r.tieMedian, r.tie95, r.tieWorst);
    if (r.targetMeasurements)
        fprintf(
            out,
            "  control and check targets: %d measurements, error against the rendering %.3f pixels per coordinate\n",
            (int)r.targetMeasurements, r.targetNoise);
    if (r.tiePoints)
        fprintf(out, "  measurement noise against the rendering: %.3f pixels per coordinate\n", r.measurementNoise);
    if (!r.injected.empty()) {
        int32_t flagged = 0;
        for (const WorkflowBlunder &b : r.injected) flagged += b.flagged ? 1 : 0;
        fprintf(out, "  blunders injected: %d, flagged by the robust check: %d\n", (int)r.injected.size(),
                (int)flagged);
        for (const WorkflowBlunder &b : r.injected)
            fprintf(out, "    point %d on image %d moved by %.1f pixels: %s\n", (int)b.point, (int)b.image, b.shift,
                    b.flagged ? "flagged" : "not flagged");
    }
    if (r.sigma0 > 0)
        fprintf(out,
                "  blunders found: %d rejected observations, %d points excluded; sigma0 %.3f pixels (%.3f expected "
                "from the noise of the observations kept; %s)\n",
                (int)r.rejectedObservations, (int)r.blunderPoints, r.sigma0, r.expectedSigma0,
                r.converged ? "converged" : "not converged");
    if (r.checkPoints) {
        fprintf(out, "  check points: %d, RMSE X %.3f Y %.3f Z %.3f m (expected about %.3f %.3f %.3f m)\n",
                (int)r.checkPoints, r.checkRmse[0], r.checkRmse[1], r.checkRmse[2], r.checkTheory[0], r.checkTheory[1],
                r.checkTheory[2]);
        double ratio[3];
        // About 1 means that the plug-in reaches what the geometry allows; 2 would mean errors
        // twice as large. Where no theory value is available the ratio is shown as 0.
        for (int k = 0; k < 3; k++) ratio[k] = r.checkTheory[k] > 0 ? r.checkRmse[k] / r.checkTheory[k] : 0.0;
        fprintf(out, "    (the block's geometry at the measurement noise; RMSE over it: X %.2f Y %.2f Z %.2f)\n",
                ratio[0], ratio[1], ratio[2]);
    }
    if (r.roundTrips)
        fprintf(out, "  reopened in a fresh process: %s; %d check points ground -> image -> ground, worst %.2e m\n",
                r.reopenedEqual ? "equal to the block saved" : ("differs: " + r.reopenedDifference).c_str(),
                (int)r.roundTrips, r.roundTripWorst);
    if (r.footprintsDrawn)
        fprintf(out, "  block graphic: %d footprints drawn, %d where the images are\n", (int)r.footprintsDrawn,
                (int)r.footprintsInPlace);
    if (!r.blockFile.empty()) fprintf(out, "  block file: %s\n", r.blockFile.c_str());
    if (!r.reportFile.empty()) fprintf(out, "  triangulation report: %s\n", r.reportFile.c_str());
    if (!r.tieReportFile.empty()) {
        struct stat st;
        // The remark is added only when the file can be examined and has no content. A file that
        // is missing is listed without it.
        bool empty = stat(r.tieReportFile.c_str(), &st) == 0 && st.st_size == 0;
        fprintf(out, "  tie-point report: %s%s\n", r.tieReportFile.c_str(),
                empty ? " (empty: no weak image pair)" : "");
    }
    if (!r.pictureFile.empty()) fprintf(out, "  picture: %s\n", r.pictureFile.c_str());
    fprintf(out, "  %.1f s\n", r.seconds);
}
