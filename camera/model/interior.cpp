/*
 * Interior orientation of the current image: the fiducial rows rebuilt from
 * a camera (InitFiducials), the two order-1 affines of the image's
 * Camera_Frame solved from the measured rows with their RMSE texts and row
 * residuals (FiducialSolve, setmanualsolve), and the auto-move prediction
 * that tells the fiducial views where the next unmeasured mark should lie
 * (setAutoMoveCoeffs, updateAutoMoveCoeffs, computeAffineCoeffs,
 * scrollToPosition).
 *
 * Film coordinates are millimetres, image coordinates file pixels (column,
 * row). A solve never passes its failure up: it prints the report, deletes
 * it and shows the image as unsolved. The prediction is only ever replaced
 * by finite coefficients.
 */
#include "camera/model/interior.h"

#include "blockkit/core/accessors.h"
#include "blockkit/core/memory_guard.h"
#include "host/hostcore/kfga_matrix.h"
#include "host/hostcore/kmsc.h"
#include "host/hostcore/kxfr.h"
#include "host/scriptui/keui_cellarray.h"
#include "host/sensorlib/kpho_geometry.h"

#include <cmath>
#include <cstdio>
#include <cstring>

// Each flag must equal 1 exactly; other values count as undefined. The solve applies this same
// test when it counts rows, fills its matrices and hands residuals back, so matrix column k stands
// for the k-th complete row all the way through.
static int32_t rowIsComplete(const FiducialRow *row)
{
    return row->ImageXDefined == 1 && row->ImageYDefined == 1 && row->FilmXDefined == 1 && row->FilmYDefined == 1;
}

// Looks at the image side only, because InitFiducials has already filled the film side of the rows
// it builds. The auto-move prediction selects its points with this test, the solve with the
// stricter one above.
static int32_t rowIsMeasured(const FiducialRow *row) { return row->ImageXDefined == 1 && row->ImageYDefined == 1; }

extern "C" void InitFiducials(FrameModelInfo *model, int32_t camera, Kerr_ErrorReport **err)
{
    KERR_CLEAR(err);
    if (!model) return;
    // Markers go first, while the rows that refer to them still exist: the code below frees,
    // resizes or zeroes those rows. This happens before the camera is checked, so a bad index
    // still costs the markers, though the rows and their measurements stay.
    for (int32_t i = 0; i < model->FiducialCount; i++) FiducialMarkerDrop(model, &model->FiducialRows[i]);

    if (camera < 0 || camera >= model->CameraCount || !model->Cameras) {
        KERR_RAISE(err, 2, nullptr, "No camera %d in the camera list", (int)camera);
        return;
    }
    const Camera_Info *info = &model->Cameras[camera];
    // The camera stores x and y as separate doubles, so 8 values make 4 rows. An odd value at the
    // end is dropped by the integer division: 9 values also make 4. A null array or a count that
    // is not positive gives 0.
    int32_t count = info->Fiducials.values && info->Fiducials.count > 0 ? info->Fiducials.count / 2 : 0;

    if (count == 0) {
        kmsc_HeapFree(model->FiducialRows);
        model->FiducialRows = nullptr;
        model->FiducialCount = 0;
        return;
    }
    // With an unchanged count the existing block is reused, and the loop below rewrites it in
    // full.
    if (!model->FiducialRows || count != model->FiducialCount) {
        /* a failed reallocation keeps the old rows and their count */
        FiducialRow *rows = (FiducialRow *)kmsc_HeapRealloc(model->FiducialRows, sizeof(FiducialRow) * (size_t)count);
        if (!rows) {
            KERR_RAISE(err, 2, nullptr, "Out of memory for %d fiducial rows", (int)count);
            return;
        }
        model->FiducialRows = rows;
        model->FiducialCount = count;
    }
    for (int32_t i = 0; i < count; i++) {
        FiducialRow *row = &model->FiducialRows[i];
        // Wipes the old measurements, residuals and marker fields along with whatever a resized
        // block contained, so each row starts unmeasured. The film values, their flags and the
        // colour must therefore be set after this line.
        memset(row, 0, sizeof *row);
        // The pairs are interleaved: row 2 reads values[4] and values[5].
        row->FilmX = info->Fiducials.values[2 * i];
        row->FilmY = info->Fiducials.values[2 * i + 1];
        row->FilmXDefined = 1;
        row->FilmYDefined = 1;
        for (int k = 0; k < 3; k++) row->Color[k] = model->GcpColor[k];
    }
}

/* ---- the solve ---- */

extern "C" void InteriorRmseText(char *buffer, size_t size, const char *prefix, double r, const char *unit)
{
    /* r rounded to 1e-9, then whole hundredths; kept in doubles so that no
     * value overflows an int on the way */
    double hundredths = 0.0;
    // Zero, negative and non-finite values skip the computation and print as 0.00.
    if (std::isfinite(r) && r > 0.0) {
        // Rounding to 1e-9 comes before the truncation so that binary noise cannot cost a digit.
        // 0.29 times 100 is slightly below 29 in doubles and would be cut to 0.28, whereas here it
        // becomes 290000000 billionths and then exactly 29 hundredths. A real 1.23999 is still
        // truncated, to 123 hundredths.
        double billionths = std::nearbyint(r * 1e9);
        hundredths = (billionths - std::fmod(billionths, 1e7)) / 1e7;
    }
    double whole = std::floor(hundredths / 100.0);
    // For 123 hundredths, whole is 1, this digit is 2 and the next is 3, giving "1.23".
    int d1 = (int)std::floor(std::fmod(hundredths, 100.0) / 10.0);
    int d2 = (int)std::fmod(hundredths, 10.0);
    snprintf(buffer, size, "%s%.0f.%d%d%s", prefix, whole, d1, d2, unit);
}

static void statusTextsShow(FrameModelInfo *model, const char *pixels, const char *microns)
{
    // Each text is set with its own report, deleted at once, so a failure on the first does not
    // keep the second from being set or reach the caller.
    Kerr_ErrorReport *lerr = nullptr;
    koml_StringPartValueSet(model->FrameEditor.fiducialstatus, pixels, &lerr);
    kerr_DeleteErrorReportEx(&lerr);
    koml_StringPartValueSet(model->FrameEditor.fiducialerror, microns, &lerr);
    kerr_DeleteErrorReportEx(&lerr);
}

static void unsolvedShow(FrameModelInfo *model, Camera_Frame *frame)
{
    // Only the flag and the residuals are reset. The frame's two polynomials stay as they are, so
    // their presence does not tell that the image is solved; InteriorSolution does.
    frame->InteriorSolution = FALSE;
    statusTextsShow(model, "   Unsolved", " ");
    for (int32_t i = 0; i < model->FiducialCount; i++) {
        model->FiducialRows[i].ResidualX = 0.0;
        model->FiducialRows[i].ResidualY = 0.0;
    }
}

/* A private copy of a working polynomial for the image's frame. */
static Kfga_Polynomial *polynomialCopy(const Kfga_Polynomial *polynomial, Kerr_ErrorReport **err)
{
    KERR_CLEAR(err);
    Kerr_ErrorReport *lerr = nullptr;
    Kfga_Polynomial *copy = kfga_PolynomialCopyToPrivate(polynomial, &lerr);
    if (lerr || !copy) {
        // A copy that came back together with a report is released here, so the caller receives
        // either a usable polynomial or null with a report, never both.
        kfga_PolynomialPrivateDelete(copy, nullptr);
        KERR_RAISE(err, 0, lerr, "Cannot copy the polynomial");
        return nullptr;
    }
    return copy;
}

/* Sum of squares of a 2 x n residual array. */
static double squareSum(const Kgda_BaseData *residuals)
{
    double s = 0.0;
    // Row 0 holds the x residuals and row 1 the y residuals; both go into the one sum, which is
    // why the RMSE formulas halve it.
    for (int32_t r = 0; r < 2; r++)
        for (int32_t c = 0; c < residuals->columns; c++) s += KGDA_F64(residuals, r, c) * KGDA_F64(residuals, r, c);
    return s;
}

/*
 * The solve shared by FiducialSolve (every row; an incomplete one leaves
 * the image unsolved) and setmanualsolve (the complete rows only, at least
 * three). Reports are raised under `name`, printed and deleted here.
 */
static void interiorSolve(FrameModelInfo *model, const char *name, int32_t completeOnly)
{
    // Everything that the cleanup at done releases is declared and nulled up here. C++ forbids a
    // goto that jumps over an initialisation, and the cleanup has to find null for objects that
    // were not reached.
    Kerr_ErrorReport *lerr = nullptr, *report = nullptr;
    Kgda_BaseData *imagePoints = nullptr, *filmPoints = nullptr, *residuals = nullptr, *transformed = nullptr;
    Kfga_Polynomial *toFilm = nullptr, *toImage = nullptr, *copy = nullptr;
    Kxfr_XForm *xform = nullptr;
    Camera_Frame *frame = (Camera_Frame *)kbgm_ModelGet(model->Block, model->CurrentImage);
    int32_t n = 0, solved = 0;
    double micronRmse = 0.0, pixelRmse = 0.0;
    // Without a frame there is nothing to mark as solved or unsolved, so the texts and the
    // residuals stay untouched. Nothing has been allocated yet, so a plain return is enough.
    if (!frame) return;

    for (int32_t i = 0; i < model->FiducialCount; i++) {
        // For FiducialSolve a single incomplete row ends the attempt. No report has been raised at
        // that point, so the image turns unsolved without printing anything.
        if (rowIsComplete(&model->FiducialRows[i])) n++;
        else if (!completeOnly) goto done;
    }
    // An affine has six coefficients and each mark gives two equations, so three marks are the
    // least that can determine it.
    if (completeOnly && n < 3) goto done;

    imagePoints = kgda_BaseDataCreate(2, n, KPIX_F64, KGDA_KIND_MATRIX, 0, &lerr);
    if (lerr || !imagePoints) {
        KERR_RAISE_AS(name, &report, 2, lerr, "Error creating image point matrix");
        goto done;
    }
    filmPoints = kgda_BaseDataCreate(2, n, KPIX_F64, KGDA_KIND_MATRIX, 0, &lerr);
    if (lerr || !filmPoints) {
        KERR_RAISE_AS(name, &report, 2, lerr, "Error creating film point matrix");
        goto done;
    }
    // i walks the table and k the matrix columns. With rows 0, 2 and 3 complete, they land in
    // columns 0, 1 and 2.
    for (int32_t i = 0, k = 0; i < model->FiducialCount; i++) {
        const FiducialRow *row = &model->FiducialRows[i];
        if (!rowIsComplete(row)) continue;
        KGDA_F64(imagePoints, 0, k) = row->ImageX;
        KGDA_F64(imagePoints, 1, k) = row->ImageY;
        KGDA_F64(filmPoints, 0, k) = row->FilmX;
        KGDA_F64(filmPoints, 1, k) = row->FilmY;
        k++;
    }

    /* a polynomial that cannot be made surfaces in its derivation */
    toFilm = kfga_BasePolynomialCreate(1, 2, 2, KPIX_F64, nullptr);
    // The two directions are fitted separately, each by its own least squares, so toImage is not
    // the exact inverse of toFilm once the marks carry measuring errors.
    toImage = kfga_BasePolynomialCreate(1, 2, 2, KPIX_F64, nullptr);
    // The points to be reached come first and the points to start from second: toFilm takes image
    // points to film. The second derivation below swaps the two arrays.
    kfga_DerivePolyCoefs(filmPoints, imagePoints, toFilm, &lerr);
    if (lerr || !toFilm) {
        KERR_RAISE_AS(name, &report, 2, lerr, "Error deriving destination to source polynomial");
        goto done;
    }
    kfga_DerivePolyCoefs(imagePoints, filmPoints, toImage, &lerr);
    if (lerr || !toImage) {
        KERR_RAISE_AS(name, &report, 2, lerr, "Error deriving source to destination polynomial");
        goto done;
    }
    /* the frame's polynomial is replaced only once its copy exists (the
     * record is packed: its pointer fields are read and written whole) */
    copy = polynomialCopy(toFilm, &lerr);
    if (lerr) {
        KERR_RAISE_AS(name, &report, 2, lerr, "Error copying image to film polynomial");
        goto done;
    }
    // From here on the frame changes. If the second copy fails, the frame holds a new ImageToFilm
    // beside its earlier FilmToImage, and the jump to done clears InteriorSolution.
    kfga_PolynomialPrivateDelete(frame->ImageToFilm, nullptr);
    frame->ImageToFilm = copy;
    // The first copy now belongs to the frame, so the variable can be reused without a release.
    // For the same reason copy is not among the objects freed at the end.
    copy = polynomialCopy(toImage, &lerr);
    if (lerr) {
        KERR_RAISE_AS(name, &report, 2, lerr, "Error copying film to image polynomial");
        goto done;
    }
    kfga_PolynomialPrivateDelete(frame->FilmToImage, nullptr);
    frame->FilmToImage = copy;

    /* film residuals: pixel-to-film affine of the image points minus film */
    xform = kxfr_XFormCreateFromAffinePoly(toFilm, &lerr);
    if (lerr || !xform) {
        KERR_RAISE_AS(name, &report, 2, lerr, "Error creating affine xform");
        goto done;
    }
    transformed = kxfr_Transform(xform, imagePoints, nullptr, &lerr);
    if (lerr || !transformed) {
        KERR_RAISE_AS(name, &report, 2, lerr, "Error transforming film points");
        goto done;
    }
    residuals = kgda_BaseDataCreate(2, n, KPIX_F64, KGDA_KIND_MATRIX, 0, &lerr);
    if (lerr || !residuals) {
        KERR_RAISE_AS(name, &report, 2, lerr, "Error creating residuals");
        goto done;
    }
    kfga_MatrixSubtract(transformed, filmPoints, residuals, &lerr);
    if (lerr) {
        KERR_RAISE_AS(name, &report, 2, lerr, "Error subtracting matrices");
        goto done;
    }
    // n marks give 2n observations against 6 coefficients, hence 2(n - 3) degrees of freedom: the
    // factor 0.5 and the n - 3. With n = 4 and a square sum of 0.0002, the root of 0.0001 is 0.01
    // mm, shown as 10 microns. Three marks fit exactly and would divide by zero, so they report 0.
    micronRmse = n > 3 ? 1000.0 * std::sqrt(squareSum(residuals) * 0.5 / (n - 3)) : 0.0;
    // Released here because the variable takes the second transform next; the cleanup frees only
    // the last one.
    kxfr_XFormFree(&xform, nullptr);

    /* pixel residuals: film-to-pixel affine of the film points minus image */
    xform = kxfr_XFormCreateFromAffinePoly(toImage, &lerr);
    if (lerr || !xform) {
        KERR_RAISE_AS(name, &report, 2, lerr, "Error creating affine xform");
        goto done;
    }
    // Writes into the array made by the first transform, which has the same 2 x n shape.
    if (!kxfr_Transform(xform, filmPoints, transformed, &lerr) || lerr) {
        KERR_RAISE_AS(name, &report, 2, lerr, "Error transforming film points");
        goto done;
    }
    // Overwrites the film residuals, so the micron RMSE has to be computed before this call. From
    // here the array holds pixels, and these are the values the table rows receive.
    kfga_MatrixSubtract(transformed, imagePoints, residuals, &lerr);
    if (lerr) {
        KERR_RAISE_AS(name, &report, 2, lerr, "Error subtracting matrices");
        goto done;
    }
    pixelRmse = n > 3 ? std::sqrt(squareSum(residuals) * 0.5 / (n - 3)) : 0.0;
    // Set only after the last step that can fail, so every earlier jump to done ends in the
    // unsolved state.
    solved = 1;

done:
    if (solved) {
        char pixels[64], microns[64];
        frame->InteriorSolution = TRUE;
        InteriorRmseText(pixels, sizeof pixels, "RMSE ", pixelRmse, "pixels");
        InteriorRmseText(microns, sizeof microns, "or ", micronRmse, "microns");
        statusTextsShow(model, pixels, microns);
        // Repeats the row order used to fill the matrices, so k finds the column of each complete
        // row again. Rows the manual solve left out show zero residuals.
        for (int32_t i = 0, k = 0; i < model->FiducialCount; i++) {
            FiducialRow *row = &model->FiducialRows[i];
            if (rowIsComplete(row)) {
                row->ResidualX = KGDA_F64(residuals, 0, k);
                row->ResidualY = KGDA_F64(residuals, 1, k);
                k++;
            } else {
                row->ResidualX = 0.0;
                row->ResidualY = 0.0;
            }
        }
    } else {
        unsolvedShow(model, frame);
    }
    // Printed after the display is updated. A report exists only when a library step failed; too
    // few or incomplete marks leave it null.
    if (report) {
        kerr_PrintErrorReport(report, 0, nullptr);
        kerr_DeleteErrorReportEx(&report);
    }
    kgda_BaseDataDelete(imagePoints, nullptr);
    kgda_BaseDataDelete(filmPoints, nullptr);
    kgda_BaseDataDelete(residuals, nullptr);
    kgda_BaseDataDelete(transformed, nullptr);
    kxfr_XFormFree(&xform, nullptr);
    // These are the working polynomials; the frame keeps its own private copies, so deleting them
    // does not affect it.
    kfga_PolynomialPrivateDelete(toFilm, nullptr);
    kfga_PolynomialPrivateDelete(toImage, nullptr);
}

extern "C" void FiducialSolve(FrameModelInfo *model, Kerr_ErrorReport **err)
{
    KERR_CLEAR(err);
    if (!model) return;
    interiorSolve(model, "FiducialSolve", 0);
}

extern "C" Kstr_StringList *setmanualsolve(void *caller, void *clientData, int32_t argc, char **argv,
                                           Kerr_ErrorReport **err)
{
    KERR_CLEAR(err);
    try {
        FrameModelInfo *model = (FrameModelInfo *)kbgm_ModelInfoGet((Warpinfo *)clientData);
        if (!model) return nullptr;
        interiorSolve(model, "setmanualsolve", 1);
        // The table is redrawn after a failed solve too, since the residuals were then reset to
        // zero. Without a frame the solve changed nothing, and no redraw is needed.
        if (kbgm_ModelGet(model->Block, model->CurrentImage)) keui_CAUpdateAll(model->FrameEditor.fiducialcel);
    } MEMORY_FAILURE_CATCH(err, "Out of memory")
    return nullptr;
}

/* ---- the auto-move prediction ---- */

extern "C" int32_t computeAffineCoeffs(const double *X, const double *Y, const double *u, const double *v, int32_t n,
                                       double a[6])
{
    // Guards the divisions by n below.
    if (n <= 0) return 1;
    double mX = 0, mY = 0, mu = 0, mv = 0, sXX = 0, sXY = 0, sYY = 0, suX = 0, suY = 0, svX = 0, svY = 0;
    for (int32_t i = 0; i < n; i++) {
        mX += X[i];
        mY += Y[i];
        mu += u[i];
        mv += v[i];
        sXX += X[i] * X[i];
        sXY += X[i] * Y[i];
        sYY += Y[i] * Y[i];
        suX += u[i] * X[i];
        suY += u[i] * Y[i];
        svX += v[i] * X[i];
        svY += v[i] * Y[i];
    }
    // From here on the sums are means, which makes the terms below negated variances and
    // covariances.
    mX /= n, mY /= n, mu /= n, mv /= n;
    sXX /= n, sXY /= n, sYY /= n, suX /= n, suY /= n, svX /= n, svY /= n;
    // p and t are minus the variances of X and Y, and q is minus their covariance. The signs
    // cancel in the quotients. For the points (0,0), (2,0), (0,2) this gives p = t = -8/9, q = 4/9
    // and det = -48/81.
    double p = mX * mX - sXX, q = mX * mY - sXY, t = mY * mY - sYY;
    double det = q * q - t * p;
    /* film x all equal (p = 0) or collinear points (det = 0): no fit */
    if (p == 0.0 || det == 0.0) return 1;
    // Solves p ax + q ay = r together with q ax + t ay = mY mu - suY by eliminating ax. Continuing
    // the example with u = 3X + 1, so u = 1, 7, 1: r = -8/3 and the other right side is 4/3, which
    // gives ay = 0, ax = 3 and a0 = 3 - 2 = 1.
    double r = mX * mu - suX;
    double ay = (q * r - (mY * mu - suY) * p) / det;
    double ax = (r - q * ay) / p;
    // The constant makes the fit pass through the mean point.
    double a0 = mu - mX * ax - mY * ay;
    // v has the same left sides as u, so p, q and det are reused and only the right sides change.
    double r2 = mX * mv - svX;
    double by = (q * r2 - (mY * mv - svY) * p) / det;
    double bx = (r2 - q * by) / p;
    double b0 = mv - mX * bx - mY * by;
    double out[6] = {ax, ay, a0, bx, by, b0};
    // Nearly collinear points can pass the zero test and still overflow. The caller's array is
    // written only once all six values are known to be finite, so a failed fit keeps the earlier
    // prediction.
    for (double value : out)
        if (!std::isfinite(value)) return 1;
    memcpy(a, out, sizeof out);
    return 0;
}

extern "C" void updateAutoMoveCoeffs(FrameModelInfo *model, Kerr_ErrorReport **err)
{
    KERR_CLEAR(err);
    if (!model) return;
    int32_t m = 0;
    for (int32_t i = 0; i < model->FiducialCount; i++) m += rowIsMeasured(&model->FiducialRows[i]);
    // Below two marks the present coefficients stay; setAutoMoveCoeffs covers that case with the
    // film and image corners.
    if (m < 2) return;
    // kpho_Affine is given interleaved x, y pairs, so the separate working arrays of the model
    // cannot be passed to it.
    double *film = (double *)kmsc_HeapMalloc(sizeof(double) * 2 * (size_t)m);
    double *image = (double *)kmsc_HeapMalloc(sizeof(double) * 2 * (size_t)m);
    double c[6];
    if (!film || !image) goto done;
    for (int32_t i = 0, k = 0; i < model->FiducialCount; i++) {
        const FiducialRow *row = &model->FiducialRows[i];
        if (!rowIsMeasured(row)) continue;
        film[2 * k] = row->FilmX;
        film[2 * k + 1] = row->FilmY;
        image[2 * k] = row->ImageX;
        /* two marks give a similarity, which cannot reflect: fit against the
         * rows flipped, then flip the row equation back */
        image[2 * k + 1] = m == 2 ? -row->ImageY : row->ImageY;
        k++;
    }
    /* a failed fit leaves its output untouched, which must not be reordered */
    if (kpho_Affine(m, film, image, c) != 0) goto done;
    // Negating the row turns its whole equation around, constant included. If the row is 50 - 10y,
    // the flipped fit yields -50, 0, 10 and this restores 50, 0, -10.
    if (m == 2) {
        c[3] = -c[3];
        c[4] = -c[4];
        c[5] = -c[5];
    }
    // All six are tested before the first is stored, so the prediction is never a mixture of old
    // and new coefficients.
    for (double value : c)
        if (!std::isfinite(value)) goto done;
    // c holds the constant first, then the x and y factors. AutoMoveCoeffs wants x, y, constant,
    // the order computeAffineCoeffs writes and scrollToPosition evaluates.
    model->AutoMoveCoeffs[0] = c[1];
    model->AutoMoveCoeffs[1] = c[2];
    model->AutoMoveCoeffs[2] = c[0];
    model->AutoMoveCoeffs[3] = c[4];
    model->AutoMoveCoeffs[4] = c[5];
    model->AutoMoveCoeffs[5] = c[3];
done:
    kmsc_HeapFree(film);
    kmsc_HeapFree(image);
}

/* Grows the four working arrays to at least `needed` entries each. */
static int32_t workingArraysEnsure(FrameModelInfo *model, int32_t needed)
{
    // The pointers are tested as well as the capacity, so a missing array forces the growth below
    // whatever the capacity says.
    if (model->AutoMoveCapacity >= needed && model->AutoMoveFilmX && model->AutoMoveFilmY && model->AutoMoveImageX &&
        model->AutoMoveImageY)
        return 1;
    double **arrays[4] = {&model->AutoMoveFilmX, &model->AutoMoveFilmY, &model->AutoMoveImageX,
                          &model->AutoMoveImageY};
    /* each array keeps its old block until its own growth succeeds; the
     * capacity is raised only when all four have grown */
    for (double **array : arrays) {
        double *grown = (double *)kmsc_HeapRealloc(*array, sizeof(double) * (size_t)needed);
        if (!grown) return 0;
        *array = grown;
    }
    model->AutoMoveCapacity = needed;
    return 1;
}

/* The extended film box's margin on one axis of extent E millimetres. */
static double filmMargin(double extent)
{
    // Between 200 and 228.6 mm the box is widened to exactly 228.6: an extent of 212 gets 8.3 on
    // each side. Outside that range each side gets 3 percent, so 100 becomes 106. An extent of 0,
    // as with a single mark, stays 0.
    if (extent <= 200.0 || extent >= 228.6) return 0.03 * extent;
    return (228.6 - extent) / 2.0;
}

extern "C" void setAutoMoveCoeffs(FrameModelInfo *model, Kerr_ErrorReport **err)
{
    KERR_CLEAR(err);
    Kerr_ErrorReport *lerr = nullptr;
    if (!model) return;
    // At most FiducialCount measured rows and four corners are stored, so the indices m + k below
    // stay within this size.
    if (!workingArraysEnsure(model, model->FiducialCount + 4)) return;

    int32_t m = 0;
    for (int32_t i = 0; i < model->FiducialCount; i++) {
        const FiducialRow *row = &model->FiducialRows[i];
        if (!rowIsMeasured(row)) continue;
        model->AutoMoveFilmX[m] = row->FilmX;
        model->AutoMoveFilmY[m] = row->FilmY;
        model->AutoMoveImageX[m] = row->ImageX;
        model->AutoMoveImageY[m] = row->ImageY;
        m++;
    }
    // Two or more marks are fitted by themselves, without the corners. updateAutoMoveCoeffs reads
    // the rows afresh and does not use the arrays just filled.
    if (m >= 2) {
        updateAutoMoveCoeffs(model, &lerr);
        kerr_DeleteErrorReportEx(&lerr);
        return;
    }

    Image_data *image = kbgm_ImageGet(model->Block, model->CurrentImage);
    if (!image || image->ImageColumns == 0 || image->ImageRows == 0) return;

    int32_t filmRows = 0;
    double minX = 0, maxX = 0, minY = 0, maxY = 0;
    for (int32_t i = 0; i < model->FiducialCount; i++) {
        const FiducialRow *row = &model->FiducialRows[i];
        if (row->FilmXDefined != 1 || row->FilmYDefined != 1) continue;
        // The first row with film coordinates sets all four limits, so the initial zeros never
        // enter the box.
        if (filmRows++ == 0) {
            minX = maxX = row->FilmX;
            minY = maxY = row->FilmY;
            continue;
        }
        minX = fmin(minX, row->FilmX);
        maxX = fmax(maxX, row->FilmX);
        minY = fmin(minY, row->FilmY);
        maxY = fmax(maxY, row->FilmY);
    }
    /* a camera without marks gives no film box: the prediction stays */
    if (filmRows == 0) return;
    // Both margins are taken from the bare extents, before the limits are moved.
    double marginX = filmMargin(maxX - minX), marginY = filmMargin(maxY - minY);
    minX -= marginX;
    maxX += marginX;
    minY -= marginY;
    maxY += marginY;

    const Camera_Frame *frame = (const Camera_Frame *)kbgm_ModelGet(model->Block, model->CurrentImage);
    // An image without a frame is treated as orientation 0. Values other than 0, 1 and 2 select
    // the last pairing below.
    int32_t orientation = frame ? frame->FiducialOrientation : 0;
    double w = image->ImageColumns, h = image->ImageRows;
    // Runs from the first pixel along the top edge and round to the lower left. The last column is
    // w - 1, so an image 1000 wide ends at 999.
    const double imageCorners[4][2] = {{0, 0}, {w - 1, 0}, {w - 1, h - 1}, {0, h - 1}};
    /* film corners paired with the image corners, by how the film lies */
    const double right[4][2] = {{minX, maxY}, {maxX, maxY}, {maxX, minY}, {minX, minY}};
    // The four pairings are quarter turns without mirroring. For orientation 0 the image's top
    // edge runs along film +X and its rows go down along -Y; here the top edge follows +Y and the
    // rows +X. The next two follow -X with +Y, then -Y with -X.
    const double down[4][2] = {{minX, minY}, {minX, maxY}, {maxX, maxY}, {maxX, minY}};
    const double left[4][2] = {{maxX, minY}, {minX, minY}, {minX, maxY}, {maxX, maxY}};
    const double up[4][2] = {{maxX, maxY}, {maxX, minY}, {minX, minY}, {minX, maxY}};
    const double(*film)[2] = orientation == 0 ? right : orientation == 1 ? down : orientation == 2 ? left : up;
    for (int k = 0; k < 4; k++) {
        // m is 0 or 1 here. A single measured mark joins the four corners with equal weight, so it
        // pulls the fit toward itself but need not be met exactly.
        model->AutoMoveFilmX[m + k] = film[k][0];
        model->AutoMoveFilmY[m + k] = film[k][1];
        model->AutoMoveImageX[m + k] = imageCorners[k][0];
        model->AutoMoveImageY[m + k] = imageCorners[k][1];
    }
    // The result can be ignored because a failed fit leaves AutoMoveCoeffs as it was. That
    // happens, for example, when all marks share one film x and the box has no width.
    computeAffineCoeffs(model->AutoMoveFilmX, model->AutoMoveFilmY, model->AutoMoveImageX, model->AutoMoveImageY,
                        m + 4, model->AutoMoveCoeffs);
}

extern "C" void scrollToPosition(FrameModelInfo *model, Kerr_ErrorReport **err)
{
    KERR_CLEAR(err);
    Kerr_ErrorReport *lerr = nullptr;
    if (!model) return;
    int32_t current = keui_CAGetExclusiveRow(model->FrameEditor.fiducialcel, 0, &lerr);
    kerr_DeleteErrorReportEx(&lerr);
    // Stored before the range check, so a row number outside the table is remembered as current
    // while the views stay where they are.
    model->CurrentFiducialRow = current;
    if (current < 0 || current >= model->FiducialCount) return;
    const FiducialRow *row = &model->FiducialRows[current];
    const double *a = model->AutoMoveCoeffs;
    // A measured mark takes precedence over the prediction, whether or not auto-move is on.
    if (rowIsMeasured(row)) {
        viewerToPoint(model, row->ImageX, row->ImageY, "file");
    } else if (!model->AutoMove) {
        viewerToPoint(model, 0.0, 0.0, "file");
    } else if (row->FilmXDefined == 1 && row->FilmYDefined == 1) {
        // With coefficients 10, 0, 1000, 0, -10, 1000, a mark at film (-50, 50) is looked for at
        // pixel (500, 500). With auto-move on, an unmeasured row lacking film coordinates does not
        // move the views.
        viewerToPoint(model, a[0] * row->FilmX + a[1] * row->FilmY + a[2], a[3] * row->FilmX + a[4] * row->FilmY + a[5],
                      "file");
    }
}
