/*
 * Fixtures of the interior orientation, fiducial table and fiducial viewer
 * tests: a frame-camera model bound to its dialog script over a block of
 * one image that carries a Camera_Frame, fiducial rows set from given film
 * and image positions, a seeded film-to-pixel affine, and an independent
 * least-squares affine fit (Householder QR in long double).
 */
#ifndef CAMERA_MODEL_TESTS_SUPPORT_FIDUCIAL_BENCH_H
#define CAMERA_MODEL_TESTS_SUPPORT_FIDUCIAL_BENCH_H

#include "camera/model/tests/support/camera_fixture.h"

#include "camera/model/entries.h"
#include "camera/model/interior.h"
#include "host/hostcore/kmsc_testctl.h"
#include "host/scriptui/koml_testctl.h"

#include "host/hostcore/kvue_testctl.h"
#include "host/scriptui/keui_cellarray.h"

#include <cmath>
#include <cstdio>
#include <cstdlib>
#include <string>
#include <vector>

namespace fidbench {

using namespace camfix;

/* A model of camera type `type` (default camera) over a block of one image
 * of columns x rows pixels named `file`, its Camera_Frame made as the model
 * makes one. */
struct Bench {
    Warpinfo *w = nullptr;
    FrameModelInfo *m = nullptr;
    Image_data *image = nullptr;
    Camera_Frame *frame = nullptr;

    explicit Bench(int32_t type = 0, const char *file = "fiducial_photo.img", int32_t columns = 1000,
                   int32_t rows = 800)
    {
        w = blockCreate();
        m = (FrameModelInfo *)ModelCreate(type, w);
        frame = (Camera_Frame *)kmsc_HeapMalloc(sizeof *frame);
        memset(frame, 0, sizeof *frame);
        InitializeParameters(frame, m, nullptr);
        frame->CameraIndex = 0;
        image = imageAdd(w, file, 1, frame, 0);
        image->ImageColumns = columns;
        image->ImageRows = rows;
        m->ImageCount = 1;
        m->CurrentImage = 0;
    }
    ~Bench()
    {
        ModelDestroy(m);
        blockFree(w);
    }
    Bench(const Bench &) = delete;
    Bench &operator=(const Bench &) = delete;

    FiducialRow &row(int32_t i) { return m->FiducialRows[i]; }
    std::string status() const { return nz(ktc_OmlPartValue(m->FrameEditor.fiducialstatus)); }
    std::string error() const { return nz(ktc_OmlPartValue(m->FrameEditor.fiducialerror)); }
    static std::string nz(const char *s) { return s ? s : "(null)"; }
};

/* An image file for the views (the headless viewer only opens it). */
inline std::string viewImageFile(const char *name = "fiducial_view.img")
{
    std::string path = std::string(KT_BINARY_DIR) + "/tmp/" + name;
    if (FILE *f = fopen(path.c_str(), "ab")) fclose(f);
    return path;
}

/* A bench whose frame editor is on screen with its fiducial table
 * installed, row 0 current, and (unless told otherwise) the views on. */
struct ViewBench : Bench {
    explicit ViewBench(bool viewsOn = true, const char *name = "fiducial_view.img")
        : Bench(0, viewImageFile(name).c_str())
    {
        SetUpCellArray(m, nullptr);
        koml_FrameDisplay(m->FrameEditor.frame, nullptr);
        keui_CASetExclusiveRow(table(), 0, 0, nullptr);
        m->CurrentFiducialRow = 0;
        if (viewsOn) viewer(true);
    }
    Koml_Part *table() const { return m->FrameEditor.fiducialcel; }
    Kvue_Connection *vc() const { return m->ViewerConnection; }
    /* The dialog command as the toggle runs it. */
    void viewer(bool on)
    {
        char word[2] = {on ? '1' : '0', 0};
        char *argv[] = {word};
        setviewer(nullptr, w, 1, argv, nullptr);
    }
    /* Where a display was last scrolled to; false when never. */
    bool scrolled(int32_t display, double *x, double *y) const
    {
        return ktc_VueDisplayScroll(vc(), display, x, y) != 0;
    }
};

/* Gives the model n rows: film positions, and image positions where
 * `measured` (empty: every row) says so. */
inline void rowsSet(FrameModelInfo *m, const std::vector<double> &filmX, const std::vector<double> &filmY,
                    const std::vector<double> &imageX, const std::vector<double> &imageY,
                    const std::vector<int> &measured = {})
{
    size_t n = filmX.size();
    for (int32_t i = 0; i < m->FiducialCount; i++) {
        if (m->FiducialRows[i].Marker) kvue_SelectorDestroy(m->ViewerConnection, m->FiducialRows[i].Marker, nullptr);
        kmsc_HeapFree(m->FiducialRows[i].MarkerClientData);
    }
    kmsc_HeapFree(m->FiducialRows);
    m->FiducialRows = n ? (FiducialRow *)kmsc_HeapMalloc(sizeof(FiducialRow) * n) : nullptr;
    if (n) memset(m->FiducialRows, 0, sizeof(FiducialRow) * n);
    m->FiducialCount = (int32_t)n;
    for (size_t i = 0; i < n; i++) {
        FiducialRow &r = m->FiducialRows[i];
        r.FilmX = filmX[i];
        r.FilmY = filmY[i];
        r.FilmXDefined = r.FilmYDefined = 1;
        bool on = measured.empty() || measured[i];
        if (on && i < imageX.size()) {
            r.ImageX = imageX[i];
            r.ImageY = imageY[i];
            r.ImageXDefined = r.ImageYDefined = 1;
        }
        for (int k = 0; k < 3; k++) r.Color[k] = m->GcpColor[k];
    }
}

/* Film-to-pixel affine (a0, a1, a2, b0, b1, b2): 12.5 micron pixels
 * (80 per millimetre) with scales unequal by 1e-3, rotated 0.3 degrees,
 * rows running against film y, centred at (cx, cy). */
inline void filmToPixelTruth(double cx, double cy, double t[6])
{
    const double pi = 3.14159265358979323846;
    double angle = 0.3 * pi / 180.0, c = std::cos(angle), s = std::sin(angle);
    double sx = 80.0 * (1.0 + 0.5e-3), sy = 80.0 * (1.0 - 0.5e-3);
    t[0] = cx;
    t[1] = sx * c;
    t[2] = -sx * s;
    t[3] = cy;
    t[4] = -sy * s;
    t[5] = -sy * c;
}

inline void affineApply(const double t[6], double x, double y, double *u, double *v)
{
    *u = t[0] + t[1] * x + t[2] * y;
    *v = t[3] + t[4] * x + t[5] * y;
}

/*
 * Least squares target = c0 + c1 x + c2 y over the points, by Householder
 * QR of the n x 3 design in long double (independent of the toolkit's
 * normal equations). Returns false for fewer than 3 points.
 */
inline bool leastSquaresAffine(const std::vector<long double> &x, const std::vector<long double> &y,
                               const std::vector<long double> &target, long double c[3])
{
    size_t n = x.size();
    if (n < 3) return false;
    std::vector<std::vector<long double>> a(n, std::vector<long double>(3));
    std::vector<long double> b(target);
    for (size_t i = 0; i < n; i++) {
        a[i][0] = 1.0L;
        a[i][1] = x[i];
        a[i][2] = y[i];
    }
    for (size_t k = 0; k < 3; k++) {
        long double norm = 0;
        for (size_t i = k; i < n; i++) norm += a[i][k] * a[i][k];
        norm = std::sqrt(norm);
        if (norm == 0) return false;
        long double alpha = a[k][k] > 0 ? -norm : norm;
        std::vector<long double> v(n, 0.0L);
        for (size_t i = k; i < n; i++) v[i] = a[i][k];
        v[k] -= alpha;
        long double vv = 0;
        for (size_t i = k; i < n; i++) vv += v[i] * v[i];
        if (vv == 0) continue;
        for (size_t j = k; j < 3; j++) {
            long double d = 0;
            for (size_t i = k; i < n; i++) d += v[i] * a[i][j];
            for (size_t i = k; i < n; i++) a[i][j] -= 2 * d / vv * v[i];
        }
        long double d = 0;
        for (size_t i = k; i < n; i++) d += v[i] * b[i];
        for (size_t i = k; i < n; i++) b[i] -= 2 * d / vv * v[i];
    }
    for (int k = 2; k >= 0; k--) {
        long double s = b[(size_t)k];
        for (int j = k + 1; j < 3; j++) s -= a[(size_t)k][(size_t)j] * c[j];
        if (a[(size_t)k][(size_t)k] == 0) return false;
        c[k] = s / a[(size_t)k][(size_t)k];
    }
    return true;
}

/* Both affines of a point set as (a0, a1, a2, b0, b1, b2): from (x, y) to
 * (u, v). */
inline bool referenceAffine(const std::vector<double> &x, const std::vector<double> &y, const std::vector<double> &u,
                            const std::vector<double> &v, long double out[6])
{
    std::vector<long double> X(x.begin(), x.end()), Y(y.begin(), y.end()), U(u.begin(), u.end()),
        V(v.begin(), v.end());
    return leastSquaresAffine(X, Y, U, out) && leastSquaresAffine(X, Y, V, out + 3);
}

/* The digits of an RMSE text as a person reads them off the value printed
 * to nine decimals: the whole part and the first two decimals. */
inline std::string rmseDigits(long double r)
{
    char text[128];
    snprintf(text, sizeof text, "%.9Lf", r);
    std::string s(text);
    size_t dot = s.find('.');
    return s.substr(0, dot + 3);
}

/* First line's text of printed report i ("name:line [severity] text"). */
inline std::string printedHead(int32_t i, std::string *function = nullptr)
{
    std::string s = ktc_PrintedReportText(i);
    std::string line = s.substr(0, s.find('\n'));
    if (function) *function = line.substr(0, line.find(':'));
    size_t close = line.find("] ");
    return close == std::string::npos ? line : line.substr(close + 2);
}

} // namespace fidbench

#endif
