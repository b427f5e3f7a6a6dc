/*
 * Order-1 two-dimensional polynomials: creation, least-squares fit from point
 * pairs, inversion, private copies and deletion. Owns Kfga_Polynomial records
 * with their exponent lists and coefficient arrays. The fit solves its own
 * normal equations about the centroids; it never uses the toolkit's matrix
 * calls, and it never leaves a half-written polynomial behind on failure.
 */
#include "host/hostcore/kfga_poly.h"
#include "host/hostcore/kmsc.h"

#include <cfloat>
#include <cmath>

/* Relative size below which a 2 x 2 determinant counts as zero. */
static const double singularRatio = 1e-13;

// The order of the tests matters: the record and both array pointers are checked before they are
// followed. The exponent list is not consulted, because the affine code takes column 0 as x and
// column 1 as y by position.
static bool isValidAffine(const Kfga_Polynomial *p)
{
    return p && p->Order == 1 && p->InputDimensions == 2 && p->OutputDimensions == 2 && p->TermCount == 2 &&
           p->Coefficients && p->Constants && p->Coefficients->pixelType == KPIX_F64 &&
           p->Constants->pixelType == KPIX_F64 && p->Coefficients->rows == 2 && p->Coefficients->columns == 2 &&
           p->Constants->rows == 2 && p->Constants->columns == 1;
}

// Row 0 holds the x values and row 1 the y values, one point per column.
static bool isPointArray(const Kgda_BaseData *a)
{
    return a && a->pixelType == KPIX_F64 && a->rows == 2 && a->columns >= 1 && a->data;
}

// Checks nothing, so the record must already have passed isValidAffine or come fresh from
// kfga_BasePolynomialCreate. Callers use it as their last step, after everything that can fail.
// The map x' = 5 + 2x, y' = 7 + 3y is passed as 5, 2, 0, 7, 0, 3.
static void storeAffine(Kfga_Polynomial *p, const double c[6])
{
    KGDA_F64(p->Constants, 0, 0) = c[0];
    KGDA_F64(p->Coefficients, 0, 0) = c[1];
    KGDA_F64(p->Coefficients, 0, 1) = c[2];
    KGDA_F64(p->Constants, 1, 0) = c[3];
    KGDA_F64(p->Coefficients, 1, 0) = c[4];
    KGDA_F64(p->Coefficients, 1, 1) = c[5];
}

extern "C" int32_t kfga_PolynomialAffineGet(const Kfga_Polynomial *p, double c[6])
{
    // The other functions use this call both to validate a record and to read it. On failure c is
    // not written.
    if (!isValidAffine(p) || !c) return 1;
    c[0] = KGDA_F64(p->Constants, 0, 0);
    c[1] = KGDA_F64(p->Coefficients, 0, 0);
    c[2] = KGDA_F64(p->Coefficients, 0, 1);
    c[3] = KGDA_F64(p->Constants, 1, 0);
    c[4] = KGDA_F64(p->Coefficients, 1, 0);
    c[5] = KGDA_F64(p->Coefficients, 1, 1);
    return 0;
}

extern "C" void kfga_PolyExponentListDelete(Kfga_Polynomial *p, Kerr_ErrorReport **err)
{
    KERR_CLEAR(err);
    if (!p) return;
    kmsc_HeapFree(p->Exponents);
    // Order, the dimensions and TermCount keep their values, but the cleared array pointers make
    // isValidAffine refuse the emptied record.
    p->Exponents = nullptr;
    p->ExponentCount = 0;
    kgda_BaseDataDelete(p->Coefficients, nullptr);
    p->Coefficients = nullptr;
    kgda_BaseDataDelete(p->Constants, nullptr);
    p->Constants = nullptr;
}

extern "C" void kfga_PolynomialPrivateDelete(Kfga_Polynomial *p, Kerr_ErrorReport **err)
{
    KERR_CLEAR(err);
    if (!p) return;
    // The contents go first, since the record holds the only pointers to them that this function
    // has.
    kfga_PolyExponentListDelete(p, nullptr);
    kmsc_HeapFree(p);
}

extern "C" Kfga_Polynomial *kfga_BasePolynomialCreate(int32_t order, int32_t inputDimensions,
                                                      int32_t outputDimensions, int32_t pixelType,
                                                      Kerr_ErrorReport **err)
{
    KERR_CLEAR(err);
    // These are declared ahead of the first goto because C++ does not allow a jump past an
    // initialised variable in the same scope.
    Kerr_ErrorReport *lerr = nullptr;
    Kfga_Polynomial *p = nullptr;
    if (order != 1 || inputDimensions != 2 || outputDimensions != 2 || pixelType != KPIX_F64) {
        KERR_RAISE(err, 2, nullptr,
                   "Unsupported polynomial: order %d, %d to %d dimensions, pixel type %d "
                   "(only order 1, 2 to 2, double)",
                   (int)order, (int)inputDimensions, (int)outputDimensions, (int)pixelType);
        return nullptr;
    }
    p = (Kfga_Polynomial *)kmsc_HeapMalloc(sizeof *p);
    if (!p) {
        KERR_RAISE(err, 2, nullptr, "Out of memory for a polynomial");
        return nullptr;
    }
    p->Order = 1;
    p->InputDimensions = 2;
    p->OutputDimensions = 2;
    p->TermCount = 2;
    p->ExponentCount = 4;
    p->Exponents = (int32_t *)kmsc_HeapMalloc(4 * sizeof(int32_t));
    // Both pointers are set before the first jump to the cleanup, which reads them. From here on
    // each one is either null or an array this record owns.
    p->Coefficients = nullptr;
    p->Constants = nullptr;
    if (!p->Exponents) {
        KERR_RAISE(err, 2, nullptr, "Out of memory for a polynomial");
        goto fail;
    }
    /* term 0 is x (exponents 1, 0), term 1 is y (0, 1) */
    p->Exponents[0] = 1;
    p->Exponents[1] = 0;
    p->Exponents[2] = 0;
    p->Exponents[3] = 1;
    p->Coefficients = kgda_BaseDataCreate(2, 2, KPIX_F64, KGDA_KIND_MATRIX, 0, &lerr);
    if (lerr) {
        KERR_RAISE(err, 2, lerr, "Cannot create the polynomial's coefficient matrix");
        goto fail;
    }
    p->Constants = kgda_BaseDataCreate(2, 1, KPIX_F64, KGDA_KIND_VECTOR, 0, &lerr);
    if (lerr) {
        KERR_RAISE(err, 2, lerr, "Cannot create the polynomial's constant vector");
        goto fail;
    }
    return p;

fail:
    // Passes null instead of err: the delete call clears the out-parameter it is given and would
    // wipe the report just raised.
    kfga_PolynomialPrivateDelete(p, nullptr);
    return nullptr;
}

extern "C" Kfga_Polynomial *kfga_PolynomialCopyToPrivate(const Kfga_Polynomial *p, Kerr_ErrorReport **err)
{
    KERR_CLEAR(err);
    Kerr_ErrorReport *lerr = nullptr;
    double c[6];
    // Only six numbers pass from the source to the copy, never a pointer, so the two records
    // cannot share storage. The exponent list is built anew by kfga_BasePolynomialCreate.
    if (kfga_PolynomialAffineGet(p, c) != 0) {
        KERR_RAISE(err, 2, nullptr, "Not an order-1 two-dimensional polynomial");
        return nullptr;
    }
    Kfga_Polynomial *copy = kfga_BasePolynomialCreate(1, 2, 2, KPIX_F64, &lerr);
    if (lerr) {
        KERR_RAISE(err, 2, lerr, "Cannot copy the polynomial");
        return nullptr;
    }
    storeAffine(copy, c);
    return copy;
}

/*
 * Solves the 2 x 2 system [sxx sxy; sxy syy] (u, v) = (r1, r2) for both
 * output rows at once. False when the matrix is singular relative to its
 * diagonal.
 */
static bool solveSymmetric2(double sxx, double sxy, double syy, const double rx[2], const double ry[2],
                            double u[2], double v[2])
{
    // For sums of squares and products this determinant is never negative apart from rounding, so
    // a one-sided test is enough. Source points (0, 0), (1, 1), (2, 2) give sxx = sxy = syy = 2
    // and a determinant of 0. The negated comparisons also refuse NaN.
    double det = sxx * syy - sxy * sxy;
    if (!(sxx > 0.0) || !(syy > 0.0) || !std::isfinite(det) || det <= singularRatio * sxx * syy) return false;
    // Cramer's rule. Both output rows share the matrix and so the determinant; k = 0 solves for x'
    // and k = 1 for y'.
    for (int k = 0; k < 2; k++) {
        u[k] = (syy * rx[k] - sxy * ry[k]) / det;
        v[k] = (sxx * ry[k] - sxy * rx[k]) / det;
    }
    return true;
}

extern "C" void kfga_DerivePolyCoefs(const Kgda_BaseData *to, const Kgda_BaseData *from, Kfga_Polynomial *p,
                                     Kerr_ErrorReport **err)
{
    KERR_CLEAR(err);
    double c[6];
    // Serves as the shape check of p; the values read are all replaced by the fit before c is
    // stored.
    if (kfga_PolynomialAffineGet(p, c) != 0) {
        KERR_RAISE(err, 2, nullptr, "Not an order-1 two-dimensional polynomial");
        return;
    }
    if (!isPointArray(to) || !isPointArray(from) || to->columns != from->columns) {
        KERR_RAISE(err, 2, nullptr, "Point arrays must be 2 x n doubles of the same n");
        return;
    }
    int32_t n = from->columns;
    // Each output row has three unknowns, so fewer than three pairs cannot determine it.
    if (n < 3) {
        KERR_RAISE(err, 2, nullptr, "At least 3 point pairs are needed to fit an affine, got %d", (int)n);
        return;
    }
    // The arrays are stored row by row, so the y values start n doubles after the x values: at
    // index 4 for four points.
    const double *fx = (const double *)from->data, *fy = fx + n;
    const double *tx = (const double *)to->data, *ty = tx + n;

    /* Centroids first: the fit about them is the same least-squares problem
     * with a well-conditioned 2 x 2 normal matrix. */
    double mfx = 0, mfy = 0, mtx = 0, mty = 0;
    for (int32_t i = 0; i < n; i++) {
        mfx += fx[i];
        mfy += fy[i];
        mtx += tx[i];
        mty += ty[i];
    }
    mfx /= n;
    mfy /= n;
    mtx /= n;
    mty /= n;
    double sxx = 0, sxy = 0, syy = 0, rx[2] = {0, 0}, ry[2] = {0, 0};
    // Sums the products of the deviations from the centroids. Sources (0, 0), (2, 0), (0, 2), (2,
    // 2) with targets x' = 1 + 3x and y' = 5 + y give sxx = syy = 4, sxy = 0, rx = (12, 0) and ry
    // = (0, 4), hence u = (3, 0) and v = (0, 1).
    for (int32_t i = 0; i < n; i++) {
        double dx = fx[i] - mfx, dy = fy[i] - mfy, ex = tx[i] - mtx, ey = ty[i] - mty;
        sxx += dx * dx;
        sxy += dx * dy;
        syy += dy * dy;
        rx[0] += dx * ex;
        rx[1] += dx * ey;
        ry[0] += dy * ex;
        ry[1] += dy * ey;
    }
    double u[2], v[2]; /* u = coefficients of x, v = of y, for output rows 0 and 1 */
    if (!solveSymmetric2(sxx, sxy, syy, rx, ry, u, v)) {
        KERR_RAISE(err, 2, nullptr, "Cannot fit an affine: the %d source points are collinear or coincide", (int)n);
        return;
    }
    c[1] = u[0];
    c[2] = v[0];
    c[4] = u[1];
    c[5] = v[1];
    // The best fit sends centroid to centroid, so the constants follow from the slopes and must
    // come after them. In the example above the centroids are (1, 1) and (4, 6), giving 4 - 3 = 1
    // and 6 - 1 = 5.
    c[0] = mtx - c[1] * mfx - c[2] * mfy;
    c[3] = mty - c[4] * mfx - c[5] * mfy;
    // Non-finite source points already fail in solveSymmetric2. Target points take no part in its
    // determinant, so an infinity or NaN among them is caught only here, before p is changed.
    for (double value : c) {
        if (!std::isfinite(value)) {
            KERR_RAISE(err, 2, nullptr, "Cannot fit an affine: the points are not finite");
            return;
        }
    }
    storeAffine(p, c);
}

extern "C" void kfga_PolynomialInvert(const Kfga_Polynomial *p, Kfga_Polynomial *inverse, Kerr_ErrorReport **err)
{
    KERR_CLEAR(err);
    double c[6], unused[6];
    // The old values of the target are read only to prove its shape. All six source values are
    // held locally before anything is written, which is why both arguments may be one record.
    if (kfga_PolynomialAffineGet(p, c) != 0 || kfga_PolynomialAffineGet(inverse, unused) != 0) {
        KERR_RAISE(err, 2, nullptr, "Not an order-1 two-dimensional polynomial");
        return;
    }
    double det = c[1] * c[5] - c[2] * c[4];
    // The determinant is judged against the size of its own two products, so a map that merely
    // scales by 1e-6 is still invertible, while coefficients 1, 2, 2, 4 give 4 - 4 = 0 against a
    // scale of 8 and are refused.
    double scale = std::fabs(c[1] * c[5]) + std::fabs(c[2] * c[4]);
    if (!std::isfinite(det) || !(scale > 0.0) || std::fabs(det) <= singularRatio * scale) {
        KERR_RAISE(err, 2, nullptr, "Cannot invert the polynomial: its affine is singular");
        return;
    }
    double r[6];
    r[1] = c[5] / det;
    r[2] = -c[2] / det;
    r[4] = -c[4] / det;
    r[5] = c[1] / det;
    // The inverse constants are minus the inverse matrix times the old constants, so they need the
    // four values above. For x' = 5 + 2x, y' = 7 + 4y the determinant is 8, the slopes are 0.5 and
    // 0.25, and the constants are -2.5 and -1.75; x' = 9 then maps back to 2.
    r[0] = -(r[1] * c[0] + r[2] * c[3]);
    r[3] = -(r[4] * c[0] + r[5] * c[3]);
    storeAffine(inverse, r);
}

/* The design follows the record field by field; the exponent list is one
 * counted item, so its count field has no item of its own. */
extern "C" Kmif_Design *kfga_PolynomialDesignDefine(Kmif_Dictionary *dictionary, Kerr_ErrorReport **err)
{
    KERR_CLEAR(err);
    Kerr_ErrorReport *lerr = nullptr;
    // The list consists of type and name pairs closed by KMIF_END. A field added to or moved in
    // the record needs the same change here, or the design no longer describes the record's
    // layout.
    Kmif_Design *design = kmif_DesignCreate(dictionary, "Kfga_Polynomial", &lerr,
                                            KMIF_INT32, "Order",
                                            KMIF_INT32, "InputDimensions",
                                            KMIF_INT32, "OutputDimensions",
                                            KMIF_INT32, "TermCount",
                                            KMIF_COUNTED_INT32, "Exponents",
                                            KMIF_BASEDATA_POINTER, "Coefficients",
                                            KMIF_BASEDATA_POINTER, "Constants",
                                            KMIF_END);
    if (lerr) {
        KERR_RAISE(err, 2, lerr, "Cannot define the design Kfga_Polynomial");
        return nullptr;
    }
    return design;
}
