/*
 * The matching driver of a tie-point run (BaseComputation): features and
 * correlation on the top pyramid level, a coarse-to-fine descent that stops
 * once the coarser level gave enough matches or the images are large,
 * back-matching of the levels left, least squares at full resolution,
 * block-wide point ids, the keep-points rule, selection and a last epipolar
 * check. After each image of a level it shows progress and polls the meter's
 * cancel button. Feature arrays of at most two adjacent levels are held at a
 * time; at the end only level 0 remains.
 *
 * Every failure ends the run at once under the name "BaseComputation",
 * chained to the stage's report; nothing is freed then, the caller frees the
 * records. Only a confirmed cancel frees: the file names and the features of
 * the levels in hand.
 */
#include "blockkit/automatch/driver_testctl.h"
#include "blockkit/automatch/matching.h"
#include "blockkit/automatch/stages.h"
#include "host/hostcore/kmsc.h"
#include "host/scriptui/koml_dialog.h"

static const char *driverName = "BaseComputation";

static const TieDriverStages builtStages = {
    PointParamByte, BasicMatch, EpipoLine,  RefinePers,  InterMatch,
    BackPoParam,    BackMatch,  LSTieMatch, SetPoNumber, SelectPoint,
};

static TieDriverStages stages = builtStages;

/* Where test control (testctl/driver_testctl.cpp, in the library's test
 * form only) reaches the stage table; not exported. */
extern "C" const TieDriverStages *TieDriverStagesBuiltGet(void) { return &builtStages; }
extern "C" TieDriverStages *TieDriverStagesInUse(void) { return &stages; }

/* One run: the block and where the driver stands. */
typedef struct DriverRun {
    TieMatchImage *images;
    TieMatchParameters *settings;
    Kmet_MeterInfo *meter;
    int32_t n;     /* images */
    int32_t L;     /* levels */
} DriverRun;

static const char *nameOf(const TieMatchImage *image)
{
    return image->FileName ? image->FileName : "";
}

/* The neighbour of image i in slot s, or -1 when the slot joins no pair. */
static int32_t pairNeighbour(const TieMatchImage *images, int32_t n, int32_t i, int32_t s)
{
    int32_t j = images[i].Neighbour[s];
    return j >= 0 && j < n ? j : -1;
}

static void freeLevel(DriverRun *run, int32_t level)
{
    if (level < 0 || level >= TIEMATCH_LEVELS) return;
    for (int32_t i = 0; i < run->n; i++) {
        kmsc_HeapFree(run->images[i].Features[level]);
        run->images[i].Features[level] = nullptr;
        run->images[i].FeatureCount[level] = 0;
    }
}

/* Progress and the cancel question after one image of a level. Returns 0 to
 * go on; -1 when the user confirmed the cancel (the file names and the
 * features of `level`, and of `upper` when it is a level, are freed and the
 * failure raised). */
static int32_t progressCheck(DriverRun *run, double percent, int32_t level, int32_t upper, Kerr_ErrorReport **err)
{
    Kerr_ErrorReport *lerr = nullptr;
    int32_t troubled = 0, cancel = 0, yes = 0;

    kmet_MeterInfoPrint(run->meter, percent, &lerr);
    if (lerr) troubled = 1;
    kerr_DeleteErrorReportEx(&lerr);
    cancel = kmet_MeterCancelQuery(run->meter, &lerr);
    if (lerr) troubled = 1;
    kerr_DeleteErrorReportEx(&lerr);
    if (cancel != 1 && !troubled) return 0;

    yes = koml_DialogYesNo(nullptr, "Do you really want to abort ?", &lerr);
    kerr_DeleteErrorReportEx(&lerr);
    if (yes != 1) {
        kmet_MeterCancelReset(run->meter, &lerr);
        kerr_DeleteErrorReportEx(&lerr);
        kmet_MeterInfoPrint(run->meter, percent, &lerr);
        kerr_DeleteErrorReportEx(&lerr);
        return 0;
    }
    for (int32_t i = 0; i < run->n; i++) {
        kmsc_HeapFree(run->images[i].FileName);
        run->images[i].FileName = nullptr;
    }
    freeLevel(run, level);
    if (upper >= 0) freeLevel(run, upper);
    KERR_RAISE_AS(driverName, err, 2, nullptr, "No points are generated from AutoTie !");
    return -1;
}

static double percentOf(const DriverRun *run, int32_t done)
{
    return 100.0 * (double)done / ((double)run->n * (double)(run->L + 1));
}

extern "C" int32_t TieDescentStops(const TieMatchImage *images, const TieMatchParameters *settings, int32_t level)
{
    const int32_t n = settings->ImageCount;
    const int32_t k = 1 << (level + 1);
    const int32_t q = (int32_t)(k * settings->FeatureTarget * 0.2);
    const int32_t t = (int32_t)((double)k * settings->FeatureTarget);
    const int32_t u = (int32_t)(10.0 * k);
    int64_t sum = 0;
    int32_t count = 0, maximum = 0, weak = 0, smallOverlap = 0, smallest = 2 * q;

    for (int32_t i = 0; i < n; i++)
        for (int32_t s = 0; s < TIEMATCH_SLOTS; s++) {
            if (pairNeighbour(images, n, i, s) < 0) continue;
            const int32_t c = images[i].MatchCount[s];
            count++;
            sum += c;
            if (c > maximum) maximum = c;
            if (images[i].OverlapPercent[s] <= 40) {
                smallOverlap = 1;
                if (c < smallest) smallest = c;
            } else if (c < q) {
                weak = 1;
            }
        }
    if (count == 0) return 1;
    if (!smallOverlap) smallest = u + 1;
    const int64_t avg = sum / count;
    const int64_t size = (int64_t)images[0].Rows + images[0].Columns;
    const int64_t scaled = size / k;
    if (avg > t || maximum > 2 * (int64_t)t) return (!weak && smallest > u) || scaled > settings->SizeLimit;
    return level <= settings->DescentThreshold && size > settings->SizeLimit;
}

/* Correlation of every pair at `level` after its features are extracted:
 * the top level (`top` non-zero) by BasicMatch, a descent level by
 * InterMatch where the coarser level gave more than 5 matches. */
static int32_t correlateLevel(DriverRun *run, int32_t level, int32_t top, Kerr_ErrorReport **err)
{
    Kerr_ErrorReport *lerr = nullptr;
    TieMatchImage *images = run->images;
    const int16_t lv = (int16_t)level;

    for (int32_t i = 0; i < run->n; i++) {
        stages.pointParam(lv, &images[i], run->settings, &lerr);
        if (lerr) {
            KERR_RAISE_AS(driverName, err, 2, lerr, "PointParam failed with image %s!", nameOf(&images[i]));
            return -1;
        }
    }
    for (int32_t i = 0; i < run->n; i++) {
        for (int32_t s = 0; s < TIEMATCH_SLOTS; s++) {
            const int32_t j = pairNeighbour(images, run->n, i, s);
            if (j < 0) continue;
            const int16_t slot = (int16_t)s;
            if (top) {
                stages.basicMatch(&images[i], &images[j], slot, lv, run->settings, &lerr);
                if (lerr) {
                    KERR_RAISE_AS(driverName, err, 2, lerr, "BasicMatch failed with image %s and %s!",
                                  nameOf(&images[i]), nameOf(&images[j]));
                    return -1;
                }
            } else {
                if (images[i].MatchCount[s] > 5)
                    stages.interMatch(&images[i], &images[j], slot, lv, run->settings, &lerr);
                else
                    stages.basicMatch(&images[i], &images[j], slot, lv, run->settings, &lerr);
                if (lerr) {
                    KERR_RAISE_AS(driverName, err, 2, lerr, "InterMatch failed with image %s and %s!",
                                  nameOf(&images[i]), nameOf(&images[j]));
                    return -1;
                }
                images[i].PairOrientation[s].Mse = 0.0f;
            }
            stages.epipoLine(&images[i], &images[j], slot, lv, 0, 0, &lerr);
            if (lerr) {
                if (top)
                    KERR_RAISE_AS(driverName, err, 2, lerr, "EpipoLine failed (%d) with image %s and %s!", (int)level,
                                  nameOf(&images[i]), nameOf(&images[j]));
                else
                    KERR_RAISE_AS(driverName, err, 2, lerr, "EpipoLine failed (%d) with %s and %s!", (int)level,
                                  nameOf(&images[i]), nameOf(&images[j]));
                return -1;
            }
            if (run->settings->Refine) {
                stages.refinePers(&images[i], &images[j], slot, lv, 0, &lerr);
                if (lerr) {
                    KERR_RAISE_AS(driverName, err, 2, lerr, "Refining failed (%d) with %s and %s!", (int)level,
                                  nameOf(&images[i]), nameOf(&images[j]));
                    return -1;
                }
            }
        }
        const int32_t done = top ? i + 1 : (run->L - level - 1) * run->n + i + 1;
        if (progressCheck(run, percentOf(run, done), level, top ? -1 : level + 1, err)) return -1;
    }
    if (!top) freeLevel(run, level + 1);
    return 0;
}

/* Back-matching of one level from the matched features of level + 1. */
static int32_t backMatchLevel(DriverRun *run, int32_t level, Kerr_ErrorReport **err)
{
    Kerr_ErrorReport *lerr = nullptr;
    TieMatchImage *images = run->images;
    const int16_t lv = (int16_t)level;

    for (int32_t i = 0; i < run->n; i++) {
        stages.backPoParam(lv, &images[i], run->settings, &lerr);
        if (level + 1 < TIEMATCH_LEVELS) {
            kmsc_HeapFree(images[i].Features[level + 1]);
            images[i].Features[level + 1] = nullptr;
            images[i].FeatureCount[level + 1] = 0;
        }
        if (lerr) {
            KERR_RAISE_AS(driverName, err, 2, lerr, "BackPoParam failed with %s!", nameOf(&images[i]));
            return -1;
        }
    }
    for (int32_t i = 0; i < run->n; i++) {
        for (int32_t s = 0; s < TIEMATCH_SLOTS; s++) {
            const int32_t j = pairNeighbour(images, run->n, i, s);
            if (j < 0) continue;
            stages.backMatch(&images[i], &images[j], (int16_t)s, lv, run->settings, &lerr);
            if (lerr) {
                KERR_RAISE_AS(driverName, err, 2, lerr, "BackMatch failed with %s and %s!", nameOf(&images[i]),
                              nameOf(&images[j]));
                return -1;
            }
            images[i].PairOrientation[s].Mse = 0.0f;
            stages.epipoLine(&images[i], &images[j], (int16_t)s, lv, 0, 0, &lerr);
            if (lerr) {
                KERR_RAISE_AS(driverName, err, 2, lerr, "EpipoLine failed (%d) with %s and %s!", (int)level,
                              nameOf(&images[i]), nameOf(&images[j]));
                return -1;
            }
        }
        if (progressCheck(run, percentOf(run, (run->L - level - 1) * run->n + i + 1), level, -1, err)) return -1;
    }
    return 0;
}

/* Least-squares matching at full resolution with its epipolar filter. */
static int32_t leastSquaresLevel(DriverRun *run, Kerr_ErrorReport **err)
{
    Kerr_ErrorReport *lerr = nullptr;
    TieMatchImage *images = run->images;

    for (int32_t i = 0; i < run->n; i++) {
        for (int32_t s = 0; s < TIEMATCH_SLOTS; s++) {
            const int32_t j = pairNeighbour(images, run->n, i, s);
            if (j < 0) continue;
            stages.lsTieMatch(&images[i], &images[j], (int16_t)s, 0, run->settings, &lerr);
            if (lerr) {
                KERR_RAISE_AS(driverName, err, 2, lerr, "Least Square Match failed with %s and %s!",
                              nameOf(&images[i]), nameOf(&images[j]));
                return -1;
            }
            stages.epipoLine(&images[i], &images[j], (int16_t)s, 0, 0, 0, &lerr);
            if (lerr) {
                KERR_RAISE_AS(driverName, err, 2, lerr, "EpipoLine failed with original %s and %s!",
                              nameOf(&images[i]), nameOf(&images[j]));
                return -1;
            }
        }
        if (progressCheck(run, percentOf(run, run->L * run->n + i + 1), 0, -1, err)) return -1;
    }
    kmet_MeterInfoPrint(run->meter, 100.0, &lerr);
    kerr_DeleteErrorReportEx(&lerr);
    return 0;
}

/* The keep-points rule: 1 when selection goes on (TotalTiePoints raised),
 * 0 when every numbered point is kept. */
static int32_t keepPointsGoOn(DriverRun *run)
{
    TieMatchParameters *settings = run->settings;
    const int32_t T = settings->TotalTiePoints;
    const int32_t avg = settings->ObservationCount / run->n;
    const int32_t f = T > 200 ? 3 : T > 100 ? 4 : T > 50 ? 6 : T > 20 ? 8 : 10;
    if (avg > f * T) {
        settings->TotalTiePoints = (int16_t)(f * T);
        return 1;
    }
    return 0;
}

extern "C" void BaseComputation(TieMatchImage *images, TieMatchParameters *settings, Kmet_MeterInfo *meter,
                                Kerr_ErrorReport **err)
{
    KERR_CLEAR(err);
    Kerr_ErrorReport *lerr = nullptr;
    DriverRun run = {images, settings, meter, 0, 0};
    int32_t S = 0, stopped = -1;

    if (!images || !settings || settings->ImageCount < 1 || settings->LevelCount < 1 ||
        settings->LevelCount > TIEMATCH_LEVELS) {
        KERR_RAISE_AS(driverName, err, 2, nullptr, "No images or no pyramid levels to match!");
        return;
    }
    run.n = settings->ImageCount;
    run.L = settings->LevelCount;
    S = run.L - 1;

    for (int32_t i = 0; i < run.n; i++) {
        images[i].LevelBorder[S] = 2;
        for (int32_t l = S - 1; l >= 0; l--) images[i].LevelBorder[l] = (int16_t)(2 * images[i].LevelBorder[l + 1]);
    }
    kmet_MeterInfoChangeTaskName(meter, "AutoTie is in progress ...", &lerr);
    kerr_DeleteErrorReportEx(&lerr);
    kmet_MeterInfoPrint(meter, 0.0, &lerr);
    kerr_DeleteErrorReportEx(&lerr);

    if (correlateLevel(&run, S, 1, err)) return;
    for (int32_t X = S - 1; X >= 0; X--) {
        if (TieDescentStops(images, settings, X)) {
            stopped = X;
            break;
        }
        if (correlateLevel(&run, X, 0, err)) return;
    }
    for (int32_t X = stopped; X >= 0; X--)
        if (backMatchLevel(&run, X, err)) return;
    if (leastSquaresLevel(&run, err)) return;

    stages.setPoNumber(images, settings, &lerr);
    if (lerr) {
        KERR_RAISE_AS(driverName, err, 2, lerr, "SetPoNumber failed!");
        return;
    }
    if (settings->KeepPointsFlag && !keepPointsGoOn(&run)) return;
    stages.selectPoint(images, settings, &lerr);
    if (lerr) {
        KERR_RAISE_AS(driverName, err, 2, lerr, "SelectPoint failed!");
        return;
    }
    for (int32_t i = 0; i < run.n; i++)
        for (int32_t s = 0; s < TIEMATCH_SLOTS; s++) {
            const int32_t j = pairNeighbour(images, run.n, i, s);
            if (j < 0) continue;
            stages.epipoLine(&images[i], &images[j], (int16_t)s, 0, 0, 1, &lerr);
            if (lerr) {
                KERR_RAISE_AS(driverName, err, 2, lerr, "EpipoLine failed with original %s and %s!",
                              nameOf(&images[i]), nameOf(&images[j]));
                return;
            }
        }
}
