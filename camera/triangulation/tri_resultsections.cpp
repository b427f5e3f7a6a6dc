/*
 * The result sections that the self-calibrating bundle adjustment and the
 * blunder-checking adjustments share (tri_resultsections.h). They read the
 * adjustment only through its TriResultReport, write only through
 * kfio_Fprintf to its stream, and change the data only where the header
 * says: the observations' SigmaX, SigmaY and, between the two exchanges,
 * the control entries' Sigmas and the controlled point coordinates.
 */
#include "camera/triangulation/tri_resultsections.h"
#include "camera/triangulation/tri_bundle_internal.h"
#include "camera/triangulation/tri_pool.h"
#include "host/sensorlib/kpho_numeric.h"

#include <cmath>
#include <cstdarg>
#include <cstdio>
#include <cstring>

namespace {

/* Where a listing's lines go: the stream, or a slice of text. A line that
 * does not fit its slice marks it full (the slice is then written line by
 * line to the stream instead). */
struct TextOut {
    Kfio_Stream *stream;
    char *text;
    size_t size, used;
    bool full;
    TriAdditionalParameter *table; /* the rays' parameter table */
};

void textf(TextOut *o, const char *format, ...)
{
    va_list ap;
    va_start(ap, format);
    if (o->stream) {
        /* one line of at most a few numbers: a few hundred bytes at most */
        char line[4096];
        const int n = vsnprintf(line, sizeof line, format, ap);
        va_end(ap);
        if (n >= 0) kfio_Fprintf(o->stream, "%s", line);
        return;
    }
    if (!o->full) {
        const size_t room = o->size - o->used;
        const int n = vsnprintf(o->text + o->used, room, format, ap);
        if (n < 0 || (size_t)n >= room) o->full = true;
        else o->used += (size_t)n;
    }
    va_end(ap);
}

/* Item j of a listing into o. */
typedef void (*ListItem)(const TriResultReport *r, int32_t j, TextOut *o);

/* Points of a slice of a listing. */
const int32_t kSlicePoints = 256;

struct Listing {
    const TriResultReport *r;
    ListItem item;
    int32_t first, end;   /* the items */
    int32_t slice0;       /* the first slice of the round */
    int32_t slices;       /* slices of the round */
    int32_t phase;
};

struct ListingRound {
    Listing *l;
    TextOut *outs;
};

int32_t listingStep(void *context, int32_t *affinity)
{
    ListingRound *round = (ListingRound *)context;
    *affinity = 0;
    return round->l->phase++ == 0 ? round->l->slices : 0;
}

void listingTask(void *context, int32_t k)
{
    ListingRound *round = (ListingRound *)context;
    const Listing *l = round->l;
    const TriResultReport *r = l->r;
    TextOut *o = &round->outs[k];
    o->stream = nullptr;
    o->text = r->text + (size_t)k * r->textSliceBytes;
    o->size = (size_t)r->textSliceBytes;
    o->used = 0;
    o->full = false;
    o->table = r->textTables ? r->textTables + (size_t)k * r->p : r->table;
    if (r->textTables && r->p > 0) memcpy(o->table, r->table, (size_t)r->p * sizeof *o->table);
    const int64_t from = l->first + (int64_t)(l->slice0 + k) * kSlicePoints;
    const int64_t to = from + kSlicePoints < l->end ? from + kSlicePoints : l->end;
    for (int64_t j = from; j < to; j++) l->item(r, (int32_t)j, o);
}

/* Items first .. end - 1 of a listing, in their order: by a team into the
 * report's text slices where it has them (slices of a fixed number of
 * items, so the text is the same at every team size), else line by line. */
bool listingSliced(const TriResultReport *r, int32_t first, int32_t end)
{
    return r->text && r->textSlices > 0 && r->textSliceBytes > 0 && (int64_t)end - first > kSlicePoints &&
           (r->p == 0 || r->textTables);
}

void listItems(const TriResultReport *r, int32_t first, int32_t end, ListItem item)
{
    TextOut direct = {r->out, nullptr, 0, 0, false, r->table};
    const int64_t items = (int64_t)end - first;
    if (!listingSliced(r, first, end)) {
        for (int32_t j = first; j < end; j++) item(r, j, &direct);
        return;
    }
    TextOut outs[256];
    const int32_t slicesAtOnce = r->textSlices < 256 ? r->textSlices : 256;
    const int64_t slices = (items + kSlicePoints - 1) / kSlicePoints;
    Listing l;
    l.r = r;
    l.item = item;
    l.first = first;
    l.end = end;
    ListingRound round = {&l, outs};
    for (int64_t s0 = 0; s0 < slices; s0 += slicesAtOnce) {
        l.slice0 = (int32_t)s0;
        l.slices = (int32_t)(slices - s0 < slicesAtOnce ? slices - s0 : slicesAtOnce);
        l.phase = 0;
        const int64_t work = (int64_t)l.slices * kSlicePoints * 4096;
        const int32_t members = TriPoolMembers(work, work, (int64_t)kSlicePoints * 4096);
        TriTeamRunPhases(members < l.slices ? members : l.slices, listingStep, listingTask, &round);
        for (int32_t k = 0; k < l.slices; k++) {
            if (!outs[k].full) {
                Kerr_ErrorReport *local = nullptr;
                if (outs[k].used > 0) kfio_FileWriteSequential(r->out, outs[k].text, (int32_t)outs[k].used, 0, 0, &local);
                kerr_DeleteErrorReportEx(&local);
                continue;
            }
            const int64_t from = first + (s0 + k) * kSlicePoints;
            const int64_t to = from + kSlicePoints < end ? from + kSlicePoints : end;
            for (int64_t j = from; j < to; j++) item(r, (int32_t)j, &direct);
        }
    }
}

double toUnit(const TriangulationHeader *h, double radians)
{
    Kerr_ErrorReport *local = nullptr;
    double v = kpho_rad2input(radians, h->AngularUnits, &local);
    kerr_DeleteErrorReportEx(&local);
    return v;
}

/* Ground coordinates and residuals in the block's axes. */
void swapCoordinates(const TriangulationHeader *h, double v[3])
{
    if (!h->SwapYZ) return;
    double y = v[1];
    v[1] = -v[2];
    v[2] = y;
}

/* Accuracies in the block's axes: (X, Z, Y) for Y/Z-exchanged blocks. */
void swapAccuracies(const TriangulationHeader *h, double v[3])
{
    if (!h->SwapYZ) return;
    double y = v[1];
    v[1] = v[2];
    v[2] = y;
}

int32_t imageOf(int32_t target) { return target >= 0 ? target : -target - 1; }

double diagonalAt(const TriResultReport *r, int32_t q) { return r->diagonal(r->state, q); }

void angleHeads(const TriResultReport *r, const char *left, const char *omegaFirst, const char *phiFirst)
{
    kfio_Fprintf(r->out, "%s", left);
    kfio_Fprintf(r->out, "%s", r->data->Header->AngleCode == 2 ? omegaFirst : phiFirst);
}

} // namespace

/* The line of image i's orientation. */
static void exteriorLine(const TriResultReport *r, int32_t i, TextOut *o)
{
    const TriangulationHeader *h = r->data->Header;
    const TriImage *img = &r->data->Images[i];
    double g[3] = {img->Parameters[0] + h->ControlCentroid[0], img->Parameters[1] + h->ControlCentroid[1],
                   img->Parameters[2] + h->ControlCentroid[2]};
    swapCoordinates(h, g);
    double a0 = img->Parameters[3];
    if (h->AngleCode == 1) a0 = -a0;
    textf(o, "%8d%14.4f%14.4f%13.4f", img->Id, g[0], g[1], g[2]);
    textf(o, "%10.4f%10.4f%10.4f\n", toUnit(h, a0), toUnit(h, img->Parameters[4]), toUnit(h, img->Parameters[5]));
}

/* The line of image i's residuals against its observed orientation. */
static void exteriorResidualLine(const TriResultReport *r, int32_t i, TextOut *o)
{
    const TriangulationHeader *h = r->data->Header;
    const TriImage *img = &r->data->Images[i];
    double d[3] = {img->Parameters[0] - img->Observed[0], img->Parameters[1] - img->Observed[1],
                   img->Parameters[2] - img->Observed[2]};
    swapCoordinates(h, d);
    double a0 = img->Parameters[3] - img->Observed[3];
    if (h->AngleCode == 1) a0 = -a0;
    textf(o, "%8d%13.4f%14.4f%13.4f", img->Id, d[0], d[1], d[2]);
    textf(o, "%11.4f%10.4f%10.4f\n", toUnit(h, a0), toUnit(h, img->Parameters[4] - img->Observed[4]),
          toUnit(h, img->Parameters[5] - img->Observed[5]));
}

/* The line of image i's orientation accuracy. */
static void exteriorAccuracyLine(const TriResultReport *r, int32_t i, TextOut *o)
{
    const TriangulationHeader *h = r->data->Header;
    const TriImage *img = &r->data->Images[i];
    double acc[6];
    for (int k = 0; k < 6; k++) {
        int32_t q = i * r->u + k;
        acc[k] = img->ParameterStatus[k] == 0 ? 0.0 : triResultRoot(diagonalAt(r, q));
    }
    double pos[3] = {acc[0] * r->H * r->sigma0, acc[1] * r->H * r->sigma0, acc[2] * r->H * r->sigma0};
    swapAccuracies(h, pos);
    textf(o, "%8d%12.4f%12.4f%12.4f", img->Id, pos[0], pos[1], pos[2]);
    textf(o, "%11.4f%11.4f%11.4f\n", toUnit(h, r->S * r->sigma0 * acc[3]), toUnit(h, r->S * r->sigma0 * acc[4]),
          toUnit(h, r->S * r->sigma0 * acc[5]));
}

/* Orientations, their residuals against the observed ones, their accuracies. */
static void exteriorSections(const TriResultReport *r)
{
    const TriangulationHeader *h = r->data->Header;
    kfio_Fprintf(r->out, "%s", r->wording->exteriorTitle);
    angleHeads(r, "\n image ID       Xs            Ys           Zs", "        OMEGA      PHI      KAPPA\n",
               r->wording->exteriorPhiFirst);
    listItems(r, 0, h->ImageCount, exteriorLine);

    if (h->ExteriorMode == 1 || h->ExteriorMode == 2) {
        kfio_Fprintf(r->out, "\n\n               The residuals of exterior orientation parameters");
        angleHeads(r, "\n image ID       rXs           rYs          rZs", "       rOMEGA     rPHI     rKAPPA\n",
                   "        rPHI     rOMEGA    rKAPPA\n");
        listItems(r, 0, h->ImageCount, exteriorResidualLine);
    }

    if (r->haveInverse && h->ExteriorMode != 3) {
        kfio_Fprintf(r->out, "%s", r->wording->exteriorAccuracyTitle);
        angleHeads(r, "\n image ID      mXs         mYs         mZs", "       mOMEGA      mPHI      mKAPPA\n",
                   "        mPHI      mOMEGA     mKAPPA\n");
        listItems(r, 0, h->ImageCount, exteriorAccuracyLine);
    }
}

/* Interior orientation of the photos and, with an inverse, its accuracy. */
static void interiorSections(const TriResultReport *r)
{
    const TriangulationHeader *h = r->data->Header;
    kfio_Fprintf(r->out, "\n       The interior orientation parameters");
    kfio_Fprintf(r->out, " of photos");
    kfio_Fprintf(r->out, "\n       image ID     f(mm)        xo(mm)       yo(mm)\n");
    for (int32_t i = 0; i < h->ImageCount; i++) {
        const TriImage *img = &r->data->Images[i];
        kfio_Fprintf(r->out, "%13d%13.4f%13.4f%13.4f\n", img->Id, img->Parameters[6], img->Parameters[7],
                     img->Parameters[8]);
    }
    if (!r->haveInverse || !(r->c == 3 || r->u == 9)) return;
    kfio_Fprintf(r->out, "%s", r->wording->interiorAccuracyTitle);
    kfio_Fprintf(r->out, "orientation parameters");
    kfio_Fprintf(r->out, "%s", r->wording->interiorAccuracyHeads);
    if (r->u == 9) {
        for (int32_t i = 0; i < h->ImageCount; i++) {
            kfio_Fprintf(r->out, "%13d", r->data->Images[i].Id);
            for (int k = 6; k < 9; k++) {
                int32_t q = i * r->u + k;
                kfio_Fprintf(r->out, "%13.4f", triResultRoot(diagonalAt(r, q)) * r->sigma0);
            }
            kfio_Fprintf(r->out, "\n");
        }
    } else {
        kfio_Fprintf(r->out, "          all");
        for (int k = 0; k < 3; k++) {
            int32_t q = r->interiorFirst + k;
            kfio_Fprintf(r->out, "%13.4f", triResultRoot(diagonalAt(r, q)) * r->sigma0);
        }
        kfio_Fprintf(r->out, "\n");
    }
}

/* Residual rows of control (check == 0) or check points, with their means
 * and root mean squares. */
static void groundResiduals(const TriResultReport *r, int32_t check)
{
    const TriangulationHeader *h = r->data->Header;
    const TriPoint *points = r->data->Points;
    const TriControlPoint *control = r->data->ControlPoints;
    const int32_t from = check ? h->VerticalControlEnd : 0;
    const int32_t to = check ? h->ControlEntryCount : h->VerticalControlEnd;
    if (from >= to) return;
    kfio_Fprintf(r->out, check ? "\n       The residuals of the check points\n" : "\n      The residuals of the control points\n");
    kfio_Fprintf(r->out, "  Point ID      rX          rY          rZ\n");
    double sum[3] = {0, 0, 0}, sq[3] = {0, 0, 0};
    int32_t cnt[3] = {0, 0, 0};
    int32_t listed = 0;
    for (int32_t j = from; j < to; j++) {
        const TriPoint *pt = &points[j];
        if (check ? (pt->State != POINT_ACTIVE && pt->State != POINT_CHECK) : pt->State != POINT_ACTIVE) continue;
        double d[3];
        for (int a = 0; a < 3; a++) d[a] = pointCoord(pt, a) - controlCoord(&control[j], a);
        int kind; /* 3 full, 2 horizontal, 1 vertical */
        if (check) {
            int cl = control[j].Class < 0 ? -control[j].Class : control[j].Class;
            kind = cl == 1 ? 1 : cl == 2 ? 2 : 3;
        } else
            kind = j < h->FullControlEnd ? 3 : j < h->HorizontalControlEnd ? 2 : 1;
        if (kind == 3) {
            double v[3] = {d[0], d[1], d[2]};
            swapCoordinates(h, v);
            kfio_Fprintf(r->out, "%8d%12.4f%12.4f%12.4f\n", pt->PointId, v[0], v[1], v[2]);
        } else if (kind == 2) {
            kfio_Fprintf(r->out, h->SwapYZ ? "%8d%12.4f%24.4f\n" : "%8d%12.4f%12.4f\n", pt->PointId, d[0], d[1]);
        } else {
            if (h->SwapYZ) kfio_Fprintf(r->out, "%8d%24.4f\n", pt->PointId, -d[2]);
            else kfio_Fprintf(r->out, "%8d%36.4f\n", pt->PointId, d[2]);
        }
        listed++;
        if (kind >= 2)
            for (int a = 0; a < 2; a++) {
                sum[a] += d[a];
                sq[a] += d[a] * d[a];
                cnt[a]++;
            }
        if (kind != 2) {
            sum[2] += d[2];
            sq[2] += d[2] * d[2];
            cnt[2]++;
        }
    }
    if (check && listed == 0) return;
    double mean[3], rms[3];
    for (int a = 0; a < 3; a++) {
        mean[a] = cnt[a] ? sum[a] / cnt[a] : 0.0;
        rms[a] = cnt[a] ? sqrt(sq[a] / cnt[a]) : 0.0;
    }
    swapCoordinates(h, mean);
    swapAccuracies(h, rms);
    kfio_Fprintf(r->out, "\n                aX          aY          aZ\n");
    kfio_Fprintf(r->out, "%20.4f%12.4f%12.4f\n", mean[0], mean[1], mean[2]);
    kfio_Fprintf(r->out, "                mX          mY          mZ\n");
    kfio_Fprintf(r->out, "%20.4f%12.4f%12.4f\n", rms[0], rms[1], rms[2]);
}

/* Control coordinates into the point table for the listing, the adjusted
 * ones kept in the control entries' Sigmas (undo == 0); undo == 1 puts the
 * adjusted ones back. */
static void exchangeControl(const TriResultReport *r, int32_t undo)
{
    const TriangulationHeader *h = r->data->Header;
    for (int32_t j = 0; j < h->VerticalControlEnd; j++) {
        TriControlPoint *cp = &r->data->ControlPoints[j];
        if (r->fixedControlOnly && cp->Class <= 0) continue;
        TriPoint *pt = &r->data->Points[j];
        int a0, a1;
        controlledRange(h, j, &a0, &a1);
        for (int a = a0; a < a1; a++) {
            if (undo) setPointCoord(pt, a, cp->Sigmas[a]);
            else {
                cp->Sigmas[a] = pointCoord(pt, a);
                setPointCoord(pt, a, controlCoord(cp, a));
            }
        }
    }
}

void objectPointLine(const TriResultReport *r, int32_t j, TextOut *o)
{
    const TriangulationHeader *h = r->data->Header;
    const TriPoint *points = r->data->Points;
    const TriPoint *pt = &points[j];
    double g[3] = {pt->X + h->ControlCentroid[0], pt->Y + h->ControlCentroid[1], pt->Z + h->ControlCentroid[2]};
    swapCoordinates(h, g);
    textf(o, "%8d%16.4f%16.4f%14.4f%6d\n", pt->PointId, g[0], g[1], g[2],
          points[j + 1].FirstObservation - pt->FirstObservation);
}

/* The coordinates of every object point with its overlap, and their count. */
static void objectPoints(const TriResultReport *r)
{
    const TriangulationHeader *h = r->data->Header;
    kfio_Fprintf(r->out, "%s", r->wording->objectPointsTitle);
    kfio_Fprintf(r->out, "%s", r->wording->objectPointsHeads);
    kfio_Fprintf(r->out, "Overlap\n");
    listItems(r, 0, h->PointCount, objectPointLine);
    kfio_Fprintf(r->out, r->wording->objectPointsTotal, h->PointCount);
}

/* The accuracy of point j (mm, its chosen unknowns' count; <= 0 for none),
 * its line written to o when o is given. */
int32_t pointAccuracy(const TriResultReport *r, int32_t j, double mm[3], double *mpOut, TextOut *o)
{
    const TriangulationHeader *h = r->data->Header;
    const TriPoint *pt = &r->data->Points[j];
    if (pt->State != POINT_ACTIVE) return 0;
    int32_t sel[3];
    double var[3] = {0, 0, 0}, total = 0.0;
    const int32_t cnt = r->variances(r, j, sel, var, &total);
    if (cnt <= 0) return cnt; /* fixed full control, or a singular block */
    const double scale = r->H * r->sigma0;
    mm[0] = mm[1] = mm[2] = 0.0;
    for (int32_t k = 0; k < cnt; k++) mm[sel[k]] = triResultRoot(var[sel[k]]) * scale;
    const double mp = triResultRoot(total) * scale;
    swapAccuracies(h, mm);
    if (mpOut) *mpOut = mp;
    if (o) {
        textf(o, "%8d%12.4f", pt->PointId, mm[0]);
        textf(o, "%12.4f%12.4f%12.4f%5d\n", mm[1], mm[2], mp,
              r->data->Points[j + 1].FirstObservation - pt->FirstObservation);
    }
    return cnt;
}

void pointAccuracyLine(const TriResultReport *r, int32_t j, TextOut *o)
{
    double mm[3];
    pointAccuracy(r, j, mm, nullptr, o);
}

/* With an inverse, the accuracy of every active point from accuracyFirst
 * on that `variances` gives, and their means (X and Y averaged over the
 * points with two or three unknowns, Z over those with one or three). */
static void objectPointAccuracy(const TriResultReport *r)
{
    const TriangulationHeader *h = r->data->Header;
    if (!r->haveInverse) return;
    if (!(h->FullControlEnd < h->PointCount || h->GroundMode != 0)) return;
    if (r->beforePointAccuracy) r->beforePointAccuracy(r);
    kfio_Fprintf(r->out, "%s", r->wording->objectAccuracyTitle);
    kfio_Fprintf(r->out, "  Point ID      mX          mY          mZ          mP   Overlap\n");
    double sum[3] = {0, 0, 0};
    int32_t countXY = 0, countZ = 0;
    /* with the variances found ahead, a team lists the points; the means
     * are then summed here in the points' order */
    const bool sliced = r->variancesAhead && *r->variancesAhead && listingSliced(r, r->accuracyFirst, h->PointCount);
    if (sliced) listItems(r, r->accuracyFirst, h->PointCount, pointAccuracyLine);
    TextOut direct = {r->out, nullptr, 0, 0, false, r->table};
    for (int32_t j = r->accuracyFirst; j < h->PointCount; j++) {
        double mm[3];
        const int32_t cnt = pointAccuracy(r, j, mm, nullptr, sliced ? nullptr : &direct);
        if (cnt <= 0) continue;
        if (r->meanOfEveryColumn) {
            for (int a = 0; a < 3; a++) sum[a] += mm[a];
        } else {
            if (cnt >= 2) {
                sum[0] += mm[0];
                sum[1] += mm[1];
            }
            if (cnt != 2) sum[2] += mm[2];
        }
        if (cnt >= 2) countXY++;
        if (cnt != 2) countZ++;
    }
    if (countXY) {
        sum[0] /= countXY;
        sum[1] /= countXY;
    }
    if (countZ) sum[2] /= countZ;
    kfio_Fprintf(r->out, "\n                amX         amY         amZ\n");
    kfio_Fprintf(r->out, "%20.4f%12.4f%12.4f\n", sum[0], sum[1], sum[2]);
}

/* The image residual rows of point j when it is below excludedState. */
void pointResiduals(const TriResultReport *r, int32_t j, TextOut *o)
{
    const TriangulationHeader *h = r->data->Header;
    TriangulationData *d = r->data;
    const TriPoint *pt = &d->Points[j];
    if (pt->State >= r->excludedState) return;
    textf(o, "\n\n    Point   Image       Vx          Vy");
    const double P[3] = {pt->X, pt->Y, pt->Z};
    for (int32_t ob0 = pt->FirstObservation; ob0 < d->Points[j + 1].FirstObservation; ob0++) {
        TriObservation *ob = &d->Observations[ob0];
        const TriImage *img = &d->Images[imageOf(ob->Target)];
        TriRay ray;
        TriRayLinearise(h, img, P, ob->X, ob->Y, o->table, r->p, 0, &ray);
        double ex = ray.lx, ey = ray.ly;
        const double *A = img->FilmAffine;
        double px = A[1] * ex + A[2] * ey, py = A[4] * ex + A[5] * ey;
        ob->SigmaX = (float)-px;
        ob->SigmaY = (float)-py;
        if (h->ReportUnits == 1)
            textf(o, "\n%8d%8d%12.3f%12.3f", pt->PointId, img->Id, -px, -py);
        else if (h->ReportUnits == 2)
            textf(o, "\n%8d%8d%12.2f%12.2f", pt->PointId, img->Id, -ex * 1000.0, -ey * 1000.0);
        else
            textf(o, "\n%8d%8d%12.4f%12.4f", pt->PointId, img->Id, -ex, -ey);
    }
}

/* Image residual rows of every point below excludedState; leaves them
 * (pixels, computed minus observed) in the observations' SigmaX, SigmaY. */
static void imageResiduals(const TriResultReport *r)
{
    const TriangulationHeader *h = r->data->Header;
    TriangulationData *d = r->data;
    kfio_Fprintf(r->out, "%s", r->wording->imageResidualsTitle);
    const bool sliced = listingSliced(r, 0, h->PointCount);
    listItems(r, 0, h->PointCount, pointResiduals);
    if (!sliced || r->p <= 0) return;
    /* the table's partials as the last ray listed leaves them */
    for (int32_t j = h->PointCount - 1; j >= 0; j--) {
        const TriPoint *pt = &d->Points[j];
        const int32_t last = d->Points[j + 1].FirstObservation - 1;
        if (pt->State >= r->excludedState || last < pt->FirstObservation) continue;
        const TriObservation *ob = &d->Observations[last];
        const double P[3] = {pt->X, pt->Y, pt->Z};
        TriRay ray;
        TriRayLinearise(h, &d->Images[imageOf(ob->Target)], P, ob->X, ob->Y, r->table, r->p, 0, &ray);
        break;
    }
}

namespace {

/* The points from .. to - 1 below POINT_BLUNDER by the images they are
 * seen in (a look through every point for every image is too slow for a
 * block of thousands of images): image i's in start[i] .. start[i + 1] - 1
 * of point (the point) and observation (its first on the image), in the
 * points' order. */
struct ImagePoints {
    int32_t *start;
    int32_t *point;
    int32_t *observation;
};

/* Builds the listing in the report's text slices (free between the
 * listings); false when it does not fit them. */
bool imagePointsBuild(const TriResultReport *r, int32_t from, int32_t to, ImagePoints *l)
{
    const TriangulationData *d = r->data;
    const int32_t images = d->Header->ImageCount;
    const int64_t entries = (int64_t)d->Points[to].FirstObservation - d->Points[from].FirstObservation;
    const int64_t room = r->text && r->textSlices > 0 && r->textSliceBytes > 0
                             ? (int64_t)r->textSlices * r->textSliceBytes / (int64_t)sizeof(int32_t)
                             : 0;
    if (images < 1 || (int64_t)images + 1 + 2 * entries > room) return false;
    l->start = (int32_t *)(void *)r->text;
    l->point = l->start + images + 1;
    l->observation = l->point + entries;
    for (int32_t i = 0; i <= images; i++) l->start[i] = 0;
    for (int32_t pass = 0; pass < 2; pass++) {
        for (int32_t j = from; j < to; j++) {
            const TriPoint *pt = &d->Points[j];
            if (pt->State >= POINT_BLUNDER) continue;
            const int32_t o1 = d->Points[j + 1].FirstObservation;
            for (int32_t o = pt->FirstObservation; o < o1; o++) {
                const int32_t i = imageOf(d->Observations[o].Target);
                if (i < 0 || i >= images) continue;
                bool again = false;
                for (int32_t e = pt->FirstObservation; e < o && !again; e++)
                    again = imageOf(d->Observations[e].Target) == i;
                if (again) continue;
                if (pass == 0) {
                    l->start[i + 1]++;
                } else {
                    const int32_t k = l->start[i]++;
                    l->point[k] = j;
                    l->observation[k] = o;
                }
            }
        }
        if (pass == 0)
            for (int32_t i = 0; i < images; i++) l->start[i + 1] += l->start[i];
        else
            /* start[i] has moved to image i's end: back to its beginning */
            for (int32_t i = images; i > 0; i--) l->start[i] = l->start[i - 1];
    }
    l->start[0] = 0;
    return true;
}

} // namespace

/* Per-image residuals of the control (check == 0) or check points, from the
 * observations' SigmaX, SigmaY. 0, or 1 after a failed affine inversion
 * (report raised as r->name). */
static int32_t imageResidualsOfControl(const TriResultReport *r, int32_t check, Kerr_ErrorReport **err)
{
    const TriangulationHeader *h = r->data->Header;
    const int32_t from = check ? h->VerticalControlEnd : 0;
    const int32_t to = check ? h->ControlEntryCount : h->VerticalControlEnd;
    if (from >= to) return 0;
    /* the points by image, or (without the room for it, byImage null)
     * every point looked through for every image */
    ImagePoints listing;
    const ImagePoints *byImage = imagePointsBuild(r, from, to, &listing) ? &listing : nullptr;
    const TriangulationData *d = r->data;
    kfio_Fprintf(r->out, check ? "\n\n    The image residuals of the check points\n"
                               : "\n\n\n    The image residuals of the control points\n");
    for (int32_t i = 0; i < h->ImageCount; i++) {
        const TriImage *img = &d->Images[i];
        kfio_Fprintf(r->out, "\n                The image ID = %d", img->Id);
        kfio_Fprintf(r->out, "\n         Point ID       Vx          Vy");
        double inv[6];
        memcpy(inv, img->FilmAffine, sizeof inv);
        if (kpho_ReverseAffine(inv) != 0) {
            KERR_RAISE_AS(r->name, err, 2, nullptr, "Divided by zero with affine transformation");
            return 1;
        }
        int32_t listed = 0;
        double sx = 0.0, sy = 0.0;
        const int32_t e0 = byImage ? byImage->start[i] : from, e1 = byImage ? byImage->start[i + 1] : to;
        for (int32_t e = e0; e < e1; e++) {
            const int32_t j = byImage ? byImage->point[e] : e;
            const TriPoint *pt = &d->Points[j];
            const TriObservation *ob = nullptr;
            if (byImage) {
                ob = &d->Observations[byImage->observation[e]];
            } else {
                if (pt->State >= POINT_BLUNDER) continue;
                for (int32_t o = pt->FirstObservation; o < d->Points[j + 1].FirstObservation; o++)
                    if (imageOf(d->Observations[o].Target) == i) {
                        ob = &d->Observations[o];
                        break;
                    }
            }
            if (!ob) continue;
            double vx = ob->SigmaX, vy = ob->SigmaY;
            if (h->ReportUnits == 1) {
                kfio_Fprintf(r->out, "\n%16d%12.3f%12.3f", pt->PointId, vx, vy);
            } else {
                double mx = inv[1] * vx + inv[2] * vy, my = inv[4] * vx + inv[5] * vy;
                if (h->ReportUnits == 2) {
                    vx = mx * 1000.0;
                    vy = my * 1000.0;
                    kfio_Fprintf(r->out, "\n%16d%12.2f%12.2f", pt->PointId, vx, vy);
                } else {
                    vx = mx;
                    vy = my;
                    kfio_Fprintf(r->out, "\n%16d%12.4f%12.4f", pt->PointId, vx, vy);
                }
            }
            sx += vx * vx;
            sy += vy * vy;
            listed++;
        }
        if (listed == 0) {
            kfio_Fprintf(r->out, check ? "\n    There are no check points on this image." : "\n       There are no GCPs on this image.");
            continue;
        }
        double mx = sqrt(sx / listed), my = sqrt(sy / listed);
        if (h->ReportUnits == 1) kfio_Fprintf(r->out, "\n      RMSE of %d points: mx=%.3f, my=%.3f\n", listed, mx, my);
        else if (h->ReportUnits == 2) kfio_Fprintf(r->out, "\n      RMSE of %d points: mx=%.2f, my=%.2f\n", listed, mx, my);
        else kfio_Fprintf(r->out, "\n      RMSE of %d points: mx=%.4f, my=%.4f\n", listed, mx, my);
    }
    return 0;
}

extern "C" void TriResultReportWrite(const TriResultReport *r, Kerr_ErrorReport **err)
{
    KERR_CLEAR(err);
    exteriorSections(r);
    interiorSections(r);
    if (r->additionalParameters) r->additionalParameters(r);
    groundResiduals(r, 0);
    groundResiduals(r, 1);
    exchangeControl(r, 0);
    objectPoints(r);
    objectPointAccuracy(r);
    imageResiduals(r);
    if (imageResidualsOfControl(r, 0, err)) return;
    if (imageResidualsOfControl(r, 1, err)) return;
    exchangeControl(r, 1);
}

extern "C" void TriResultImageResidualsFill(TriangulationData *d, TriAdditionalParameter *table, int32_t p,
                                            int32_t firstState, int32_t excludedState)
{
    TriangulationHeader *h = d->Header;
    for (int32_t j = 0; j < h->PointCount; j++) {
        const TriPoint *pt = &d->Points[j];
        if (pt->State < firstState || pt->State >= excludedState) continue;
        const double P[3] = {pt->X, pt->Y, pt->Z};
        for (int32_t o = pt->FirstObservation; o < d->Points[j + 1].FirstObservation; o++) {
            TriObservation *ob = &d->Observations[o];
            const TriImage *img = &d->Images[imageOf(ob->Target)];
            TriRay ray;
            TriRayLinearise(h, img, P, ob->X, ob->Y, table, p, 0, &ray);
            const double *A = img->FilmAffine;
            ob->SigmaX = (float)-(A[1] * ray.lx + A[2] * ray.ly);
            ob->SigmaY = (float)-(A[4] * ray.lx + A[5] * ray.ly);
        }
    }
}
