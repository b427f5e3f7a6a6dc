/*
 * Frame-camera numerics and the host's frame-camera record (kpho_camera.h):
 * projection matrices from interior and exterior orientation, image-ground
 * conversions through them, the displacement of lens distortion and
 * additional parameters, and the "FrameCamera" camera transform.
 *
 * Owns the camera records and camera transforms it makes. The numeric calls
 * never allocate, never report and leave their outputs untouched on failure.
 */
#include "host/sensorlib/kpho_camera.h"
#include "host/hostcore/kmsc.h"
#include "host/hostcore/kxfr.h"
#include "host/sensorlib/kpho_geometry.h"

#include <cmath>
#include <cstring>

/* ---- projection matrices ---- */

static int32_t rotationCode(int32_t rotationType)
{
    if (rotationType == 0) return 2;
    if (rotationType == 1) return 1;
    return 0;
}

static bool allFinite(const double *v, int n)
{
    for (int i = 0; i < n; i++)
        if (!std::isfinite(v[i])) return false;
    return true;
}

extern "C" char kpho_Get3x4ParFromInnerOuter(const double *affine, const double exterior[6], double focalLength,
                                             int32_t rotationType, int32_t directionType, double matrix[12])
{
    // A zero focal length would scale both film rows to zero and leave a matrix that cannot be
    // inverted, so it is refused together with values that are not finite.
    if (!exterior || !matrix || !allFinite(exterior, 6) || !std::isfinite(focalLength) || focalLength == 0.0)
        return 1;
    if (affine && !allFinite(affine, 6)) return 1;

    double R[3][3];
    kpho_RotateAll(exterior + 3, R, rotationCode(rotationType));
    /* A = R^T Q: the rows of R^T (columns of R) with Q applied on the right;
     * Q (X, Y, Z) = (X, Z, -Y) for Y-Axis blocks. */
    double A[3][3];
    // Row i of A comes from column i of R. For Y-Axis blocks r . Q P = r0 X + r1 Z - r2 Y, so in
    // the order X, Y, Z the coefficients are r0, -r2, r1.
    for (int i = 0; i < 3; i++) {
        double r0 = R[0][i], r1 = R[1][i], r2 = R[2][i];
        if (directionType == 1) {
            A[i][0] = r0;
            A[i][1] = -r2;
            A[i][2] = r1;
        } else {
            A[i][0] = r0;
            A[i][1] = r1;
            A[i][2] = r2;
        }
    }
    /* Film rows: diag(-f, -f, 1) [A | -A C]. */
    double film[3][4];
    // t is row i of A times the station, so the last column makes the station itself map to (0, 0,
    // 0). With f = 150, no rotation, a Z-Axis block and the station at (0, 0, 1000), ground (100,
    // 0, 0) gives (-15000, 0, -1000), which is film x = 15, y = 0. The third component is negative
    // for points in front of the camera.
    for (int i = 0; i < 3; i++) {
        double s = i < 2 ? -focalLength : 1.0;
        double t = 0.0;
        for (int j = 0; j < 3; j++) {
            film[i][j] = s * A[i][j];
            t += A[i][j] * exterior[j];
        }
        film[i][3] = -s * t;
    }
    double out[3][4];
    if (!affine) {
        memcpy(out, film, sizeof out);
    } else {
        /* pixel = H^-1 film, H = [c1 c2 c0; d1 d2 d0; 0 0 1] */
        double c0 = affine[0], c1 = affine[1], c2 = affine[2];
        double d0 = affine[3], d1 = affine[4], d2 = affine[5];
        double det = c1 * d2 - c2 * d1;
        double size = std::fabs(c1 * d2) + std::fabs(c2 * d1);
        // The determinant is judged against the size of its two products, so the test does not
        // depend on the pixel size. A difference this small beside them is little more than
        // rounding.
        if (det == 0.0 || std::fabs(det) <= 1e-14 * size) return 1;
        /* inverse of the linear part and the shift */
        double i11 = d2 / det, i12 = -c2 / det, i21 = -d1 / det, i22 = c1 / det;
        // The shift undoes c0 and d0 after the linear part is inverted. With c = (-115, 0.01, 0)
        // and d = (115, 0, -0.01), i11 is 100 and t1 is 11500, so film x = 15 becomes column
        // 13000. The shifts multiply the third row because the points are homogeneous.
        double t1 = -(i11 * c0 + i12 * d0), t2 = -(i21 * c0 + i22 * d0);
        for (int j = 0; j < 4; j++) {
            out[0][j] = i11 * film[0][j] + i12 * film[1][j] + t1 * film[2][j];
            out[1][j] = i21 * film[0][j] + i22 * film[1][j] + t2 * film[2][j];
            out[2][j] = film[2][j];
        }
    }
    // Finite inputs can still overflow in the products. The result is built in a local array and
    // checked before the copy, which keeps the caller's matrix untouched on failure.
    if (!allFinite(&out[0][0], 12)) return 1;
    memcpy(matrix, out, sizeof out);
    return 0;
}

/* ---- image and ground points ---- */

extern "C" int32_t kpho_CameraObjectToImage(const double m[12], double X, double Y, double Z, double *x, double *y)
{
    if (!m || !x || !y) return 1;
    double u = m[0] * X + m[1] * Y + m[2] * Z + m[3];
    double v = m[4] * X + m[5] * Y + m[6] * Z + m[7];
    double w = m[8] * X + m[9] * Y + m[10] * Z + m[11];
    // The zero test comes first so that the divisions are never made with w = 0; a NaN in any term
    // fails the finite tests. The sign of w is not examined, so a point behind the projection
    // centre also gets an image position.
    if (w == 0.0 || !std::isfinite(u / w) || !std::isfinite(v / w)) return 1;
    *x = u / w;
    *y = v / w;
    return 0;
}

extern "C" int32_t kpho_CameraImageAndZToXY(const double m[12], int32_t directionType, double x, double y,
                                            double height, double *X, double *Y)
{
    if (!m || !X || !Y) return 1;
    /* The two planes through the ray: (row0 - x row2) . P = 0 and
     * (row1 - y row2) . P = 0, with one ground coordinate fixed. */
    double a[4], b[4];
    for (int j = 0; j < 4; j++) {
        a[j] = m[j] - x * m[8 + j];
        b[j] = m[4 + j] - y * m[8 + j];
    }
    // The fixed coordinate is index 1 (Y) for Y-Axis blocks and index 2 (Z) otherwise; u and v are
    // the indices of the two coordinates solved for.
    int fixed = directionType == 1 ? 1 : 2;
    int u = 0, v = directionType == 1 ? 2 : 1;
    // The known height and the constants go to the right-hand side, leaving a 2 x 2 system that is
    // solved by Cramer's rule. For rows (-150, 0, 0, 0), (0, -150, 0, 0), (0, 0, 1, -1000), image
    // point (15, 0) and height 0, a is (-150, 0, -15, 15000), ra is -15000, det is 22500 and p is
    // 100.
    double ra = -(a[fixed] * height + a[3]);
    double rb = -(b[fixed] * height + b[3]);
    /* Singular against the planes' normals: the ray (almost) parallel to the
     * plane of the fixed coordinate. */
    double det = a[u] * b[v] - a[v] * b[u];
    double size = std::sqrt(a[0] * a[0] + a[1] * a[1] + a[2] * a[2]) * std::sqrt(b[0] * b[0] + b[1] * b[1] + b[2] * b[2]);
    // The comparison is negated so that a NaN determinant also counts as failure.
    if (det == 0.0 || !(std::fabs(det) > 1e-12 * size)) return 1;
    double p = (ra * b[v] - a[v] * rb) / det;
    double q = (a[u] * rb - ra * b[u]) / det;
    if (!std::isfinite(p) || !std::isfinite(q)) return 1;
    *X = p;
    *Y = q;
    return 0;
}

/* The projection centre and the direction of the ray of (x, y). */
static int32_t imageRay(const double m[12], double x, double y, double centre[3], double direction[3])
{
    double M[3][3] = {{m[0], m[1], m[2]}, {m[4], m[5], m[6]}, {m[8], m[9], m[10]}};
    // The inversion replaces M in place, so the constants below are read from m and not from M.
    if (kpho_Com_Reverse3(M) != 0) return 1;
    const double t[3] = {m[3], m[7], m[11]};
    const double p[3] = {x, y, 1.0};
    for (int i = 0; i < 3; i++) {
        // The centre is the ground point that maps to (0, 0, 0), hence -M^-1 t. The direction M^-1
        // (x, y, 1) is neither normalised nor turned towards the scene; callers must treat the ray
        // as a full line.
        centre[i] = -(M[i][0] * t[0] + M[i][1] * t[1] + M[i][2] * t[2]);
        direction[i] = M[i][0] * p[0] + M[i][1] * p[1] + M[i][2] * p[2];
    }
    return 0;
}

static double dot3(const double *a, const double *b) { return a[0] * b[0] + a[1] * b[1] + a[2] * b[2]; }

extern "C" int32_t kpho_ImageToObject(const double matrixA[12], const double matrixB[12], double xA, double yA,
                                      double xB, double yB, double out[3])
{
    if (!matrixA || !matrixB || !out) return 1;
    double ca[3], da[3], cb[3], db[3];
    if (imageRay(matrixA, xA, yA, ca, da) || imageRay(matrixB, xB, yB, cb, db)) return 1;
    /* closest points ca + s da and cb + t db */
    double w[3] = {ca[0] - cb[0], ca[1] - cb[1], ca[2] - cb[2]};
    double a = dot3(da, da), b = dot3(da, db), c = dot3(db, db);
    double d = dot3(da, w), e = dot3(db, w);
    // By Lagrange's identity den equals a c sin^2 of the angle between the rays, so the limit
    // below is relative and independent of the lengths of the directions.
    double den = a * c - b * b;
    if (!(den > 1e-24 * a * c)) return 1; /* parallel rays (also catches NaN) */
    // s and t may have either sign, so the lines may also meet behind a camera. Example: ca = (0,
    // 0, 0), da = (1, 0, 0), cb = (3, 0, 2), db = (0, 1, 0) give d = -3, e = 0, s = 3, t = 0 and
    // the midpoint (3, 0, 1).
    double s = (b * e - c * d) / den;
    double t = (a * e - b * d) / den;
    double p[3];
    for (int i = 0; i < 3; i++) p[i] = 0.5 * (ca[i] + s * da[i] + cb[i] + t * db[i]);
    if (!allFinite(p, 3)) return 1;
    memcpy(out, p, sizeof p);
    return 0;
}

/* ---- lens distortion and additional parameters ---- */

/* Parameters of each additional-parameter set, by absolute code. */
static int32_t setSize(int32_t code)
{
    // These sizes must agree with the highest index of a that additionalDeformation reads for the
    // same code, since the count check in kpho_CameraAwayDistortion is what keeps those reads
    // inside the array. 0 marks an unknown set.
    switch (code) {
    case 1: return 3;
    case 2: return 4;
    case 3: return 12;
    case 4: return 14;
    default: return 0;
    }
}

/* The deformation sum of coefficients times terms at (x, y). */
static void additionalDeformation(int32_t code, const double *header, const double *a, double x, double y,
                                  double *dx, double *dy)
{
    // Only the spacing and the squared reference radius are used from the header; the angle scale
    // in header[2] has no part in the sum.
    const double b = header[1], r0sq = header[3];
    const double r2 = x * x + y * y;
    double sx = 0.0, sy = 0.0;
    switch (code) {
    case 1: /* 3 parameters */
        // The a[0] term vanishes where r2 equals r0sq and changes sign across that circle.
        sx = a[0] * x * (r2 - r0sq) + a[1] * x;
        sy = a[0] * y * (r2 - r0sq) - a[1] * y + a[2] * x;
        break;
    case 2: /* 4 parameters */
        sx = a[0] * x * (r2 - r0sq) + a[1] * x + a[2] * y;
        sy = a[0] * y * (r2 - r0sq) - a[1] * y + a[2] * x + a[3] * x * x;
        break;
    case 3: { /* 12 parameters on a grid of spacing b */
        // q is the mean of x^2 over the grid positions -b, 0 and b, so X and Y each average to
        // zero there. For b = 90, q is 5400 and X is 2700, -5400 and 2700. X and Y here are film
        // terms, not ground coordinates.
        const double q = 2.0 * (b * b) / 3.0;
        const double X = x * x - q, Y = y * y - q;
        sx = a[0] * x + a[1] * y - 2.0 * a[2] * X + a[3] * x * y + a[4] * Y + a[6] * x * Y + a[8] * y * X +
             a[10] * X * Y;
        sy = -a[0] * y + a[1] * x + a[2] * x * y - 2.0 * a[3] * Y + a[5] * X + a[7] * y * X + a[9] * x * Y +
             a[11] * X * Y;
        break;
    }
    case 4: { /* 14 parameters */
        const double x2y2 = x * x * y * y;
        // The last two coefficients, a[12] and a[13], are shared by both axes and act along the
        // radius; the others belong to one axis each.
        sx = a[0] * x + a[1] * y + a[2] * x * y + a[3] * y * y + a[4] * x * x * y + a[5] * x * y * y +
             a[6] * x2y2 + a[12] * x * x2y2 + a[13] * x * r2;
        sy = a[7] * x * y + a[8] * x * x + a[9] * x * x * y + a[10] * x * y * y + a[11] * x2y2 +
             a[12] * y * x2y2 + a[13] * y * r2;
        break;
    }
    default:
        break;
    }
    *dx = sx;
    *dy = sy;
}

extern "C" int32_t kpho_CameraAwayDistortion(const Kpho_CountedDoubles *distortion,
                                             const Kpho_CountedDoubles *additional, double x, double y, double *dx,
                                             double *dy)
{
    int32_t status = 0;
    double sx = 0.0, sy = 0.0;
    if (distortion && distortion->count != 0) {
        if (distortion->count == 3 && distortion->values) {
            const double *k = distortion->values;
            const double r2 = x * x + y * y;
            /* k0 r + k1 r^3 + k2 r^5 along the radius: x (k0 + k1 r^2 + k2 r^4) */
            const double f = k[0] + r2 * (k[1] + r2 * k[2]);
            sx += x * f;
            sy += y * f;
        } else {
            status = 1;
        }
    }
    if (additional && additional->count != 0) {
        int32_t code = 0;
        // Four values must exist before the header is read, and the finite test precedes the cast
        // because converting NaN or infinity to an integer is undefined. The sign is dropped and a
        // fraction is cut off.
        if (additional->count >= 4 && additional->values && std::isfinite(additional->values[0]))
            code = (int32_t)std::fabs(additional->values[0]);
        int32_t p = setSize(code);
        // The count must match exactly: set 1 needs 3 + 4 = 7 values, set 4 needs 18.
        if (p > 0 && additional->count == p + 4) {
            double ax = 0.0, ay = 0.0;
            additionalDeformation(code, additional->values, additional->values + 4, x, y, &ax, &ay);
            sx += ax;
            sy += ay;
        } else {
            status = 1;
        }
    }
    // A malformed pair does not discard the contribution of the other one, so the sums are written
    // whatever the status. Either output pointer may be null.
    if (dx) *dx = sx;
    if (dy) *dy = sy;
    return status;
}

/* ---- the camera record and the camera transform ---- */

static const double kIdentity[6] = {1.0, 0.0, 0.0, 0.0, 1.0, 0.0}; /* per row: x, y, constant */

extern "C" Kpho_Camera *kpho_CameraCreate(Kerr_ErrorReport **err)
{
    KERR_CLEAR(err);
    Kpho_Camera *camera = (Kpho_Camera *)kmsc_HeapMalloc(sizeof *camera);
    if (!camera) {
        KERR_RAISE(err, 2, nullptr, "Out of memory making a camera record");
        return nullptr;
    }
    // Zeroing first gives empty counts and null pointers, so the record can go to kpho_CameraFree
    // at once, before any of its fields are filled.
    memset(camera, 0, sizeof *camera);
    memcpy(camera->PixelToFilm, kIdentity, sizeof kIdentity);
    memcpy(camera->MapToInternal, kIdentity, sizeof kIdentity);
    memcpy(camera->FilmToPixel, kIdentity, sizeof kIdentity);
    memcpy(camera->InternalToMap, kIdentity, sizeof kIdentity);
    return camera;
}

extern "C" void kpho_CameraFree(Kpho_Camera *camera)
{
    if (!camera) return;
    kmsc_HeapFree(camera->ElevationFile.string);
    kmsc_HeapFree(camera->VerticalUnits.string);
    kmsc_HeapFree(camera->Distortion.values);
    kmsc_HeapFree(camera->Additional.values);
    kprj_ProParametersFree(&camera->Projection);
    kmsc_HeapFree(camera);
}

static bool copyText(Kpho_CountedText *to, const Kpho_CountedText *from)
{
    // The record was copied by assignment, so this pointer still refers to the source's text. It
    // is cleared before anything can fail; otherwise freeing the half-made copy would free the
    // source's memory.
    to->string = nullptr;
    if (!from->string) return true;
    // The length comes from the terminator and not from the count, which the caller's assignment
    // has already carried over.
    size_t n = strlen(from->string) + 1;
    to->string = (char *)kmsc_HeapMalloc(n);
    if (!to->string) return false;
    memcpy(to->string, from->string, n);
    return true;
}

static bool copyDoubles(Kpho_CountedDoubles *to, const Kpho_CountedDoubles *from)
{
    // Cleared first for the same reason as in copyText. A null array or a count of 0 or less is a
    // successful copy with no array.
    to->values = nullptr;
    if (!from->values || from->count <= 0) return true;
    to->values = (double *)kmsc_HeapMalloc(sizeof(double) * (size_t)from->count);
    if (!to->values) return false;
    memcpy(to->values, from->values, sizeof(double) * (size_t)from->count);
    return true;
}

/* A deep copy of a camera record, or null with a report. */
static Kpho_Camera *copyCamera(const Kpho_Camera *from, Kerr_ErrorReport **err)
{
    KERR_CLEAR(err);
    Kerr_ErrorReport *lerr = nullptr;
    Kpho_Camera *to = (Kpho_Camera *)kmsc_HeapMalloc(sizeof *to);
    if (!to) {
        KERR_RAISE(err, 2, nullptr, "Out of memory copying a camera record");
        return nullptr;
    }
    *to = *from;
    // The assignment above shares every pointer with the source. The projection is detached here,
    // and each copy call below detaches its own field.
    to->Projection = nullptr;
    bool ok = copyText(&to->ElevationFile, &from->ElevationFile);
    // All four copies run even after one has failed, because each also clears a pointer still
    // shared with the source. Stopping early would let kpho_CameraFree release the source's
    // arrays.
    if (!copyText(&to->VerticalUnits, &from->VerticalUnits)) ok = false;
    if (!copyDoubles(&to->Distortion, &from->Distortion)) ok = false;
    if (!copyDoubles(&to->Additional, &from->Additional)) ok = false;
    if (ok && from->Projection) {
        to->Projection = kprj_ProParametersCopy(from->Projection, nullptr, &lerr);
        if (!to->Projection) {
            kpho_CameraFree(to);
            KERR_RAISE(err, 2, lerr, "Cannot copy the camera's projection");
            return nullptr;
        }
    }
    if (!ok) {
        kpho_CameraFree(to);
        KERR_RAISE(err, 2, nullptr, "Out of memory copying a camera record");
        return nullptr;
    }
    return to;
}

static void *copyCameraXform(const void *data, Kerr_ErrorReport **err)
{
    KERR_CLEAR(err);
    Kerr_ErrorReport *lerr = nullptr;
    const Kpho_CameraXform *from = (const Kpho_CameraXform *)data;
    if (!from || !from->Camera) {
        KERR_RAISE(err, 2, nullptr, "No camera transform to copy");
        return nullptr;
    }
    Kpho_Camera *camera = copyCamera(from->Camera, &lerr);
    if (!camera) {
        KERR_RAISE(err, 2, lerr, "Cannot copy the camera transform");
        return nullptr;
    }
    // Ownership of the copied record passes to this call, which frees it on failure, so it must
    // not be freed here again.
    Kpho_CameraXform *to = kpho_CameraXformCreate(camera, &lerr);
    if (!to) KERR_RAISE(err, 2, lerr, "Cannot copy the camera transform");
    return to;
}

static void freeCameraXform(void *data) { kpho_CameraXformFree((Kpho_CameraXform *)data); }

extern "C" Kpho_CameraXform *kpho_CameraXformCreate(Kpho_Camera *camera, Kerr_ErrorReport **err)
{
    KERR_CLEAR(err);
    Kerr_ErrorReport *lerr = nullptr;
    if (!camera) {
        KERR_RAISE(err, 2, nullptr, "No camera record for the camera transform");
        return nullptr;
    }
    Kxfr_SubXFormKind kind;
    // Zeroing leaves every other member of the kind empty; only the copy and free callbacks are
    // supplied.
    memset(&kind, 0, sizeof kind);
    kind.copyData = copyCameraXform;
    kind.freeData = freeCameraXform;
    // Success is judged by the report and not by a return value. The definition is requested on
    // every creation, including those made through copyCameraXform.
    kxfr_SubXFormKindDefine(KPHO_FRAME_CAMERA_NAME, &kind, &lerr);
    if (lerr) {
        kpho_CameraFree(camera);
        KERR_RAISE(err, 2, lerr, "Cannot define the %s transform", KPHO_FRAME_CAMERA_NAME);
        return nullptr;
    }
    Kpho_CameraXform *xform = (Kpho_CameraXform *)kmsc_HeapMalloc(sizeof *xform);
    if (!xform) {
        // From here back to the null check, each failure path frees the record, so a caller must
        // not touch its camera pointer after a null result.
        kpho_CameraFree(camera);
        KERR_RAISE(err, 2, nullptr, "Out of memory making a camera transform");
        return nullptr;
    }
    xform->Camera = camera;
    return xform;
}

extern "C" void kpho_CameraXformFree(Kpho_CameraXform *xform)
{
    if (!xform) return;
    // The record goes first because its pointer is stored in the wrapper freed next.
    kpho_CameraFree(xform->Camera);
    kmsc_HeapFree(xform);
}
