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
 * A phase may run on worker threads; the reports a stage shows there (its
 * warnings) are held and shown on the caller's thread once the phase is
 * through, in the driver's order of the steps: the texts and the order of
 * a run on one thread, never a report or a message box on a worker.
 *
 * Every failure ends the run at once under the name "BaseComputation",
 * chained to the stage's report; nothing is freed then, the caller frees the
 * records. Only a confirmed cancel frees: the file names and the features of
 * the levels in hand.
 */
#include "blockkit/automatch/driver_testctl.h"
#include "blockkit/automatch/matching.h"
#include "blockkit/automatch/pairmatch.h"
#include "blockkit/automatch/stages.h"
#include "host/hostcore/kmsc.h"
#include "host/scriptui/koml_dialog.h"

#include <algorithm>
#include <condition_variable>
#include <cstdlib>
#include <cstring>
#include <functional>
#include <mutex>
#include <thread>
#include <utility>
#include <vector>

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
    int32_t n;       /* images */
    int32_t L;       /* levels */
    int32_t threads; /* workers of a phase; 1: every step on the caller's thread */
} DriverRun;

/* The most bytes the run's level store may hold for one level of all
 * images; a larger level is read from the image files, on one thread. */
static const int64_t kHeldLevelLimit = (int64_t)1 << 30;

static const char *nameOf(const TieMatchImage *image) { return image->FileName ? image->FileName : ""; }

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

/* The reports the stages of the step at work on this thread show, while a
 * worker of a phase runs it; null on the caller's thread, which shows them
 * at once. */
static thread_local std::vector<Kerr_ErrorReport *> *stepShows = nullptr;

extern "C" void TieReportShow(Kerr_ErrorReport **report)
{
    if (!report || !*report) return;
    if (stepShows) {
        try {
            stepShows->push_back(*report);
            *report = nullptr;
        } catch (...) {
            /* no room to hold it, and a worker shows nothing: it goes */
            kerr_DeleteErrorReportEx(report);
        }
        return;
    }
    kerr_PrintErrorReport(*report, 0, nullptr);
    kerr_DeleteErrorReportEx(report);
}

/* Reports held from the workers of a phase, each with the place of its
 * step in the driver's order. */
typedef std::vector<std::pair<int64_t, Kerr_ErrorReport *>> HeldShows;

/* Takes the reports one step showed into the phase's, under the phase's
 * lock; a report that finds no room there goes. */
static void holdShows(HeldShows &held, int64_t place, std::vector<Kerr_ErrorReport *> &step)
{
    for (Kerr_ErrorReport *&r : step) {
        try {
            held.emplace_back(place, r);
        } catch (...) {
            kerr_DeleteErrorReportEx(&r);
        }
        r = nullptr;
    }
    step.clear();
}

/* After the phase, on the caller's thread: shows the held reports of the
 * steps before `end` in the driver's order (the steps a run on one thread
 * had made) and deletes them all. */
static void showHeld(HeldShows &held, int64_t end)
{
    std::stable_sort(held.begin(), held.end(),
                     [](const std::pair<int64_t, Kerr_ErrorReport *> &a,
                        const std::pair<int64_t, Kerr_ErrorReport *> &b) { return a.first < b.first; });
    for (std::pair<int64_t, Kerr_ErrorReport *> &h : held) {
        if (h.first < end) kerr_PrintErrorReport(h.second, 0, nullptr);
        kerr_DeleteErrorReportEx(&h.second);
    }
    held.clear();
}

/* Progress and the cancel question after one image of a level. Returns 0 to
 * go on, 1 when the user confirmed the cancel. */
static int32_t progressAsk(DriverRun *run, double percent)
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
    return 1;
}

/* A confirmed cancel: the file names and the features of `level`, and of
 * `upper` when it is a level, are freed and the failure raised. */
static void cancelRun(DriverRun *run, int32_t level, int32_t upper, Kerr_ErrorReport **err)
{
    for (int32_t i = 0; i < run->n; i++) {
        kmsc_HeapFree(run->images[i].FileName);
        run->images[i].FileName = nullptr;
    }
    freeLevel(run, level);
    if (upper >= 0) freeLevel(run, upper);
    KERR_RAISE_AS(driverName, err, 2, nullptr, "No points are generated from AutoTie !");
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

/* The work of one phase of the run: per image, or per pair of an image and
 * its neighbour in a slot. */
enum PhaseKind {
    PHASE_POINTS,  /* features of a level (PointParam) */
    PHASE_BACK,    /* features re-located from level + 1 (BackPoParam) */
    PHASE_TOP,     /* correlation of the top level */
    PHASE_DESCENT, /* correlation of a level of the descent */
    PHASE_MATCHED, /* back-matching of a level */
    PHASE_LEAST    /* least squares at full resolution */
};

/* The step of one image: its features at the level. Touches that image
 * alone. */
static int32_t imageStep(DriverRun *run, int32_t kind, int32_t level, int32_t i, Kerr_ErrorReport **err)
{
    Kerr_ErrorReport *lerr = nullptr;
    TieMatchImage *image = &run->images[i];
    const int16_t lv = (int16_t)level;
    if (kind == PHASE_POINTS) {
        stages.pointParam(lv, image, run->settings, &lerr);
        if (lerr) {
            KERR_RAISE_AS(driverName, err, 2, lerr, "PointParam failed with image %s!", nameOf(image));
            return -1;
        }
        return 0;
    }
    stages.backPoParam(lv, image, run->settings, &lerr);
    if (level + 1 < TIEMATCH_LEVELS) {
        kmsc_HeapFree(image->Features[level + 1]);
        image->Features[level + 1] = nullptr;
        image->FeatureCount[level + 1] = 0;
    }
    if (lerr) {
        KERR_RAISE_AS(driverName, err, 2, lerr, "BackPoParam failed with %s!", nameOf(image));
        return -1;
    }
    return 0;
}

/* The steps of one pair (image i and its neighbour in slot s) in a phase.
 * They read and write the features of the two images and the slot's
 * records of image i, nothing of any other image. */
static int32_t pairStep(DriverRun *run, int32_t kind, int32_t level, int32_t i, int32_t s, Kerr_ErrorReport **err)
{
    Kerr_ErrorReport *lerr = nullptr;
    TieMatchImage *images = run->images;
    const int32_t j = pairNeighbour(images, run->n, i, s);
    const int16_t lv = (int16_t)level, slot = (int16_t)s;
    TieMatchImage *left = &images[i], *right = &images[j];

    if (kind == PHASE_TOP || kind == PHASE_DESCENT) {
        if (kind == PHASE_TOP) {
            stages.basicMatch(left, right, slot, lv, run->settings, &lerr);
            if (lerr) {
                KERR_RAISE_AS(driverName, err, 2, lerr, "BasicMatch failed with image %s and %s!", nameOf(left),
                              nameOf(right));
                return -1;
            }
        } else {
            if (left->MatchCount[s] > 5)
                stages.interMatch(left, right, slot, lv, run->settings, &lerr);
            else
                stages.basicMatch(left, right, slot, lv, run->settings, &lerr);
            if (lerr) {
                KERR_RAISE_AS(driverName, err, 2, lerr, "InterMatch failed with image %s and %s!", nameOf(left),
                              nameOf(right));
                return -1;
            }
            left->PairOrientation[s].Mse = 0.0f;
        }
        stages.epipoLine(left, right, slot, lv, 0, 0, &lerr);
        if (lerr) {
            if (kind == PHASE_TOP)
                KERR_RAISE_AS(driverName, err, 2, lerr, "EpipoLine failed (%d) with image %s and %s!", (int)level,
                              nameOf(left), nameOf(right));
            else
                KERR_RAISE_AS(driverName, err, 2, lerr, "EpipoLine failed (%d) with %s and %s!", (int)level,
                              nameOf(left), nameOf(right));
            return -1;
        }
        if (run->settings->Refine) {
            stages.refinePers(left, right, slot, lv, 0, &lerr);
            if (lerr) {
                KERR_RAISE_AS(driverName, err, 2, lerr, "Refining failed (%d) with %s and %s!", (int)level,
                              nameOf(left), nameOf(right));
                return -1;
            }
        }
        return 0;
    }
    if (kind == PHASE_MATCHED) {
        stages.backMatch(left, right, slot, lv, run->settings, &lerr);
        if (lerr) {
            KERR_RAISE_AS(driverName, err, 2, lerr, "BackMatch failed with %s and %s!", nameOf(left), nameOf(right));
            return -1;
        }
        left->PairOrientation[s].Mse = 0.0f;
        stages.epipoLine(left, right, slot, lv, 0, 0, &lerr);
        if (lerr) {
            KERR_RAISE_AS(driverName, err, 2, lerr, "EpipoLine failed (%d) with %s and %s!", (int)level, nameOf(left),
                          nameOf(right));
            return -1;
        }
        return 0;
    }
    stages.lsTieMatch(left, right, slot, 0, run->settings, &lerr);
    if (lerr) {
        KERR_RAISE_AS(driverName, err, 2, lerr, "Least Square Match failed with %s and %s!", nameOf(left),
                      nameOf(right));
        return -1;
    }
    stages.epipoLine(left, right, slot, 0, 0, 0, &lerr);
    if (lerr) {
        KERR_RAISE_AS(driverName, err, 2, lerr, "EpipoLine failed with original %s and %s!", nameOf(left),
                      nameOf(right));
        return -1;
    }
    return 0;
}

/* One step of a phase on the pool: an image's (image == neighbour) or a
 * pair's. */
typedef struct PhaseTask {
    int32_t image, slot, neighbour;
} PhaseTask;

/* A phase on a pool of worker threads. Tasks are taken in the driver's
 * order, each only while no running task touches one of its two images,
 * so that no image is written by two threads at once. A phase whose tasks
 * depend on the order of the pairs before them (`ordered`: least squares
 * moves features and fixes them for the pairs that follow) also waits for
 * every earlier task that shares an image; the correlation phases only
 * mark matched features, which no pair of the phase reads, so their pairs
 * go in any order. Either way every task sees the images as the
 * single-threaded run leaves them for it. The caller's thread shows
 * progress and asks about a cancel; after a failure no later task starts
 * and the earliest failure in the driver's order is the phase's. */
typedef struct PhasePool {
    std::mutex lock;
    std::condition_variable changed;
    const PhaseTask *tasks;
    int32_t count;
    std::vector<uint8_t> state; /* 0 waiting, 1 running, 2 done */
    std::vector<uint8_t> busy;  /* per image: a running task touches it */
    std::vector<Kerr_ErrorReport *> reports;
    HeldShows shown; /* by task */
    int32_t limit;   /* tasks from here on do not start */
    int32_t first;   /* tasks before it are running or done */
    int32_t ordered;
    std::vector<std::vector<uint32_t>> claims; /* per worker: images an earlier waiting task claims */
} PhasePool;

static int32_t poolStep(DriverRun *run, int32_t kind, int32_t level, const PhaseTask &t, Kerr_ErrorReport **err)
{
    if (t.slot < 0) return imageStep(run, kind, level, t.image, err);
    return pairStep(run, kind, level, t.image, t.slot, err);
}

/* The next task a worker may take, -1 when none may start now; 1 in *left
 * when some task below the limit still waits. Called with the lock held. */
static int32_t poolPick(PhasePool *pool, std::vector<uint32_t> &claimed, uint32_t *generation, int32_t *left)
{
    while (pool->first < pool->count && pool->state[(size_t)pool->first] != 0) pool->first++;
    *left = 0;
    (*generation)++;
    for (int32_t k = pool->first; k < pool->limit && k < pool->count; k++) {
        if (pool->state[(size_t)k] != 0) continue;
        *left = 1;
        const PhaseTask &t = pool->tasks[k];
        const size_t a = (size_t)t.image, b = (size_t)t.neighbour;
        const bool free = !pool->busy[a] && !pool->busy[b];
        const bool first = !pool->ordered || (claimed[a] != *generation && claimed[b] != *generation);
        if (free && first) return k;
        claimed[a] = claimed[b] = *generation;
    }
    return -1;
}

static void poolWorker(PhasePool *pool, DriverRun *run, int32_t kind, int32_t level, int32_t worker)
{
    std::vector<uint32_t> &claimed = pool->claims[(size_t)worker];
    uint32_t generation = 0;
    std::vector<Kerr_ErrorReport *> shows;
    stepShows = &shows;
    std::unique_lock<std::mutex> hold(pool->lock);
    for (;;) {
        int32_t left = 0;
        const int32_t k = poolPick(pool, claimed, &generation, &left);
        if (k < 0) {
            if (!left) break;
            pool->changed.wait(hold);
            continue;
        }
        const PhaseTask &t = pool->tasks[k];
        pool->state[(size_t)k] = 1;
        pool->busy[(size_t)t.image] = pool->busy[(size_t)t.neighbour] = 1;
        hold.unlock();
        Kerr_ErrorReport *report = nullptr;
        poolStep(run, kind, level, t, &report);
        hold.lock();
        pool->state[(size_t)k] = 2;
        pool->busy[(size_t)t.image] = pool->busy[(size_t)t.neighbour] = 0;
        pool->reports[(size_t)k] = report;
        holdShows(pool->shown, k, shows);
        if (report && k < pool->limit) pool->limit = k;
        pool->changed.notify_all();
    }
    stepShows = nullptr;
    pool->changed.notify_all();
}

/* The caller's thread while the workers of a phase run: waits until the
 * units of image 0 (units [0, ends[0])), then of image 1, ... have
 * done[unit] == finished, showing progress and asking about a cancel after
 * each image from `base` steps on (-1: nothing shown). Stops when a failure
 * lies among the image's units (*limit below their end: -1) or the cancel
 * is confirmed (*limit set to 0: 1); 0 once every image is through. Joins
 * the workers before returning. *made gets the units a run on one thread
 * would have made: those of the images through, and on a failure the
 * units up to the failed one. */
static int32_t followPhase(DriverRun *run, std::mutex &lock, std::condition_variable &changed,
                           const std::vector<int32_t> &ends, const uint8_t *done, uint8_t finished, int32_t *limit,
                           int32_t base, std::vector<std::thread> &workers, int32_t *made)
{
    int32_t outcome = 0;
    {
        std::unique_lock<std::mutex> hold(lock);
        int32_t through = 0; /* the units before it are done */
        for (int32_t i = 0; i < run->n && outcome == 0; i++) {
            const int32_t end = ends[(size_t)i];
            for (;;) {
                while (through < end && through < *limit && done[through] == finished) through++;
                if (through >= end || through >= *limit) break;
                changed.wait(hold);
            }
            if (*limit < end) {
                outcome = -1;
                through = *limit + 1;
                break;
            }
            if (base < 0) continue;
            hold.unlock();
            const int32_t cancel = progressAsk(run, percentOf(run, base + i + 1));
            hold.lock();
            if (cancel) {
                *limit = 0;
                outcome = 1;
            }
        }
        *made = through;
    }
    for (std::thread &w : workers) w.join();
    return outcome;
}

/* After a failed phase (-1) the report of its earliest failure, the unit
 * at `limit`, becomes the phase's; the others are deleted. */
static void passFirstFailure(int32_t outcome, std::vector<Kerr_ErrorReport *> &reports, int32_t limit,
                             Kerr_ErrorReport **err)
{
    if (outcome == -1) {
        Kerr_ErrorReport *first = reports[(size_t)limit];
        reports[(size_t)limit] = nullptr;
        if (err)
            *err = first;
        else
            kerr_DeleteErrorReportEx(&first);
    }
    for (Kerr_ErrorReport *&r : reports) kerr_DeleteErrorReportEx(&r);
}

/* The tasks of a phase in the driver's order: the images, or every pair of
 * image 0, then of image 1, ...; ends[i] is the end of image i's tasks. */
static void phaseTasks(const DriverRun *run, int32_t kind, std::vector<PhaseTask> &tasks, std::vector<int32_t> &ends)
{
    for (int32_t i = 0; i < run->n; i++) {
        if (kind == PHASE_POINTS || kind == PHASE_BACK) {
            tasks.push_back(PhaseTask{i, -1, i});
        } else {
            for (int32_t s = 0; s < TIEMATCH_SLOTS; s++) {
                const int32_t j = pairNeighbour(run->images, run->n, i, s);
                if (j >= 0) tasks.push_back(PhaseTask{i, s, j});
            }
        }
        ends.push_back((int32_t)tasks.size());
    }
}

/* Runs a phase on the pool. 0 when every task ran; -1 with *err raised: the
 * earliest failure (the workers have stopped); 1 on a confirmed cancel (the
 * workers have stopped, nothing raised). -2 when the pool could not be set
 * up: nothing ran. */
static int32_t poolRun(DriverRun *run, int32_t kind, int32_t level, int32_t base, Kerr_ErrorReport **err)
{
    PhasePool pool;
    std::vector<PhaseTask> tasks;
    std::vector<int32_t> ends;
    std::vector<std::thread> workers;
    try {
        phaseTasks(run, kind, tasks, ends);
        pool.tasks = tasks.data();
        pool.count = (int32_t)tasks.size();
        pool.state.assign(tasks.size(), 0);
        pool.busy.assign((size_t)run->n, 0);
        pool.reports.assign(tasks.size(), nullptr);
        pool.limit = pool.count;
        pool.first = 0;
        pool.ordered = kind == PHASE_LEAST;
        const int32_t wanted = std::min<int32_t>(run->threads, std::max<int32_t>(pool.count, 1));
        pool.claims.assign((size_t)wanted, std::vector<uint32_t>((size_t)run->n, 0));
        for (int32_t w = 0; w < wanted; w++) workers.emplace_back(poolWorker, &pool, run, kind, level, w);
    } catch (...) {
        /* the workers started take every task */
        if (workers.empty()) return -2;
    }
    int32_t made = 0;
    const int32_t outcome =
        followPhase(run, pool.lock, pool.changed, ends, pool.state.data(), 2, &pool.limit, base, workers, &made);
    showHeld(pool.shown, made);
    passFirstFailure(outcome, pool.reports, pool.limit, err);
    for (Kerr_ErrorReport *&r : pool.reports) kerr_DeleteErrorReportEx(&r);
    return outcome;
}

/* Least squares on the pool, match by match. A match reads and writes
 * its two features alone (the left feature's Match of the slot is cleared
 * only when its pair ends), so each match waits just for the earlier
 * matches, in the driver's order, that share one of its features: it then
 * finds both as the single-threaded run does. A pair ends once its matches
 * are refined: its rejected matches are cleared, its count set and its
 * epipolar filter run; that filter reads only the pair's kept features,
 * which least squares has fixed, so no later match moves them. */
typedef struct LeastSquaresMatch {
    int32_t pair, index; /* the pair and its left feature */
    int32_t waiting;     /* earlier matches sharing a feature, not yet refined */
    int32_t next[2];     /* the later matches that wait for this one, -1 none */
    int32_t keep;
} LeastSquaresMatch;

typedef struct LeastSquaresPool {
    std::mutex lock;
    std::condition_variable changed;
    DriverRun *run;
    std::vector<PhaseTask> pairs;
    std::vector<int32_t> ends; /* per image: the end of its pairs */
    std::vector<TieLeastSquaresPair> opened;
    std::vector<int32_t> firstMatch; /* per pair, and one past the last */
    std::vector<LeastSquaresMatch> matches;
    std::vector<int32_t> remaining; /* per pair: matches not yet refined */
    std::vector<uint8_t> pairDone;
    std::vector<Kerr_ErrorReport *> reports; /* per pair */
    HeldShows shown;                         /* by work key */
    std::vector<Kimg_PixelRect *> chips;     /* two per worker */
    std::vector<int64_t> ready;              /* a min-heap of work by pair, then match; see workKey */
    int32_t running;
    int32_t limit; /* pairs from here on are not worked on */
} LeastSquaresPool;

/* The order of the ready work: by pair, a pair's matches in its order,
 * its end after them. */
static const int64_t kPairEnd = 0xffffffffLL;

static int64_t workKey(const LeastSquaresPool *pool, int32_t pair, int32_t match)
{
    return ((int64_t)pair << 32) | (match < 0 ? kPairEnd : (int64_t)(match - pool->firstMatch[(size_t)pair]));
}

static void readyPush(LeastSquaresPool *pool, int64_t item)
{
    pool->ready.push_back(item);
    std::push_heap(pool->ready.begin(), pool->ready.end(), std::greater<int64_t>());
}

/* The end of pair p: clears its rejected matches, sets its count, runs its
 * epipolar filter. */
static void leastSquaresPairEnd(LeastSquaresPool *pool, int32_t p, Kerr_ErrorReport **err)
{
    Kerr_ErrorReport *lerr = nullptr;
    const PhaseTask &t = pool->pairs[(size_t)p];
    TieMatchImage *left = &pool->run->images[t.image], *right = &pool->run->images[t.neighbour];
    int32_t kept = 0;
    for (int32_t m = pool->firstMatch[(size_t)p]; m < pool->firstMatch[(size_t)p + 1]; m++) {
        const LeastSquaresMatch &match = pool->matches[(size_t)m];
        if (match.keep)
            kept++;
        else
            left->Features[0][match.index].Match[t.slot] = 0;
    }
    left->MatchCount[t.slot] = kept;
    stages.epipoLine(left, right, (int16_t)t.slot, 0, 0, 0, &lerr);
    if (lerr)
        KERR_RAISE_AS(driverName, err, 2, lerr, "EpipoLine failed with original %s and %s!", nameOf(left),
                      nameOf(right));
}

static void leastSquaresWorker(LeastSquaresPool *pool, int32_t worker)
{
    Kimg_PixelRect *leftChip = pool->chips[(size_t)(2 * worker)], *rightChip = pool->chips[(size_t)(2 * worker + 1)];
    std::vector<Kerr_ErrorReport *> shows;
    stepShows = &shows;
    std::unique_lock<std::mutex> hold(pool->lock);
    for (;;) {
        if (pool->ready.empty()) {
            if (pool->running == 0) break;
            pool->changed.wait(hold);
            continue;
        }
        std::pop_heap(pool->ready.begin(), pool->ready.end(), std::greater<int64_t>());
        const int64_t item = pool->ready.back();
        pool->ready.pop_back();
        const int32_t p = (int32_t)(item >> 32);
        const bool isMatch = (item & kPairEnd) != kPairEnd;
        const int32_t m = isMatch ? pool->firstMatch[(size_t)p] + (int32_t)(item & kPairEnd) : -1;
        if (p >= pool->limit) continue;
        pool->running++;
        hold.unlock();
        Kerr_ErrorReport *report = nullptr;
        if (isMatch) {
            LeastSquaresMatch &match = pool->matches[(size_t)m];
            const int32_t keep = TieLeastSquaresMatch(&pool->opened[(size_t)p], match.index, leftChip, rightChip,
                                                      pool->run->settings, &report);
            match.keep = keep > 0;
            if (keep < 0) {
                const PhaseTask &t = pool->pairs[(size_t)p];
                Kerr_ErrorReport *lerr = report;
                report = nullptr;
                KERR_RAISE_AS(driverName, &report, 2, lerr, "Least Square Match failed with %s and %s!",
                              nameOf(&pool->run->images[t.image]), nameOf(&pool->run->images[t.neighbour]));
            }
        } else {
            leastSquaresPairEnd(pool, p, &report);
        }
        hold.lock();
        pool->running--;
        holdShows(pool->shown, item, shows);
        if (report) {
            kerr_DeleteErrorReportEx(&pool->reports[(size_t)p]);
            pool->reports[(size_t)p] = report;
            if (p < pool->limit) pool->limit = p;
            pool->pairDone[(size_t)p] = 1;
        } else if (isMatch) {
            const LeastSquaresMatch &match = pool->matches[(size_t)m];
            for (int32_t c : match.next)
                if (c >= 0 && --pool->matches[(size_t)c].waiting == 0)
                    readyPush(pool, workKey(pool, pool->matches[(size_t)c].pair, c));
            if (--pool->remaining[(size_t)p] == 0) readyPush(pool, workKey(pool, p, -1));
        } else {
            pool->pairDone[(size_t)p] = 1;
        }
        pool->changed.notify_all();
    }
    stepShows = nullptr;
    pool->changed.notify_all();
}

/* Sets up the matches, their order and the workers' chips on the caller's
 * thread; false when something could not be had (nothing has changed
 * then). */
static bool leastSquaresSetUp(LeastSquaresPool *pool, DriverRun *run, int32_t workers)
{
    Kerr_ErrorReport *lerr = nullptr;
    pool->run = run;
    phaseTasks(run, PHASE_LEAST, pool->pairs, pool->ends);
    const size_t P = pool->pairs.size();
    pool->opened.assign(P, TieLeastSquaresPair{});
    pool->firstMatch.assign(P + 1, 0);
    pool->remaining.assign(P, 0);
    pool->pairDone.assign(P, 0);
    pool->reports.assign(P, nullptr);
    pool->running = 0;
    pool->limit = (int32_t)P;
    for (size_t p = 0; p < P; p++) {
        const PhaseTask &t = pool->pairs[p];
        if (t.image == t.neighbour) return false;
        if (TieLeastSquaresOpen(&run->images[t.image], &run->images[t.neighbour], (int16_t)t.slot, 0, run->settings,
                                &pool->opened[p], &lerr)) {
            kerr_DeleteErrorReportEx(&lerr);
            return false;
        }
    }
    for (int32_t w = 0; w < 2 * workers; w++) {
        pool->chips.push_back(nullptr);
        pool->chips.back() = TieBufferCreate(driverName, pool->opened.empty() ? 1 : pool->opened[0].side,
                                             pool->opened.empty() ? 1 : pool->opened[0].side, &lerr);
        if (lerr) {
            kerr_DeleteErrorReportEx(&lerr);
            return false;
        }
    }
    /* the last match that touched each feature of each image */
    std::vector<std::vector<int32_t>> last((size_t)run->n);
    for (int32_t i = 0; i < run->n; i++) last[(size_t)i].assign((size_t)tieFeatureCount(&run->images[i], 0) + 1, -1);
    for (size_t p = 0; p < P; p++) {
        const PhaseTask &t = pool->pairs[p];
        const TieMatchImage *left = &run->images[t.image], *right = &run->images[t.neighbour];
        const int32_t ln = tieFeatureCount(left, 0), rn = tieFeatureCount(right, 0);
        pool->firstMatch[p] = (int32_t)pool->matches.size();
        for (int32_t i = 1; i <= ln; i++) {
            const int32_t j = tieMatchOf(left->Features[0][i], t.slot, rn);
            if (!j) continue;
            const int32_t m = (int32_t)pool->matches.size();
            LeastSquaresMatch match = {(int32_t)p, i, 0, {-1, -1}, 0};
            int32_t *touched[2] = {&last[(size_t)t.image][(size_t)i], &last[(size_t)t.neighbour][(size_t)j]};
            for (int32_t k = 0; k < 2; k++) {
                const int32_t before = *touched[k];
                if (before >= 0) {
                    LeastSquaresMatch &b = pool->matches[(size_t)before];
                    b.next[b.next[0] < 0 ? 0 : 1] = m;
                    match.waiting++;
                }
                *touched[k] = m;
            }
            pool->matches.push_back(match);
        }
        pool->remaining[p] = (int32_t)pool->matches.size() - pool->firstMatch[p];
    }
    pool->firstMatch[P] = (int32_t)pool->matches.size();
    /* every match and pair end enters the heap once: the workers never
     * grow it */
    pool->ready.reserve(pool->matches.size() + P);
    for (size_t m = 0; m < pool->matches.size(); m++)
        if (pool->matches[m].waiting == 0) readyPush(pool, workKey(pool, pool->matches[m].pair, (int32_t)m));
    for (size_t p = 0; p < P; p++)
        if (pool->remaining[p] == 0) readyPush(pool, workKey(pool, (int32_t)p, -1));
    return true;
}

static void leastSquaresTearDown(LeastSquaresPool *pool)
{
    for (TieLeastSquaresPair &pair : pool->opened) TieLeastSquaresClose(&pair);
    for (Kimg_PixelRect *chip : pool->chips) kimg_PixelRectDelete(chip, nullptr);
    for (Kerr_ErrorReport *&r : pool->reports) kerr_DeleteErrorReportEx(&r);
}

/* The least-squares phase on the pool, with the outcomes of poolRun. */
static int32_t leastSquaresOnPool(DriverRun *run, int32_t base, Kerr_ErrorReport **err)
{
    LeastSquaresPool pool;
    std::vector<std::thread> workers;
    try {
        if (!leastSquaresSetUp(&pool, run, run->threads)) {
            leastSquaresTearDown(&pool);
            return -2;
        }
        for (int32_t w = 0; w < run->threads; w++) workers.emplace_back(leastSquaresWorker, &pool, w);
    } catch (...) {
        if (workers.empty()) {
            leastSquaresTearDown(&pool);
            return -2;
        }
    }
    int32_t made = 0;
    const int32_t outcome = followPhase(run, pool.lock, pool.changed, pool.ends, pool.pairDone.data(), 1, &pool.limit,
                                        base, workers, &made);
    showHeld(pool.shown, (int64_t)made << 32);
    passFirstFailure(outcome, pool.reports, pool.limit, err);
    leastSquaresTearDown(&pool);
    return outcome;
}

/* A phase on the caller's thread alone, in the driver's order: 0, -1 with
 * *err raised, 1 on a confirmed cancel. */
static int32_t phaseInOrder(DriverRun *run, int32_t kind, int32_t level, int32_t base, Kerr_ErrorReport **err)
{
    for (int32_t i = 0; i < run->n; i++) {
        if (kind == PHASE_POINTS || kind == PHASE_BACK) {
            if (imageStep(run, kind, level, i, err)) return -1;
            continue;
        }
        for (int32_t s = 0; s < TIEMATCH_SLOTS; s++) {
            if (pairNeighbour(run->images, run->n, i, s) < 0) continue;
            if (pairStep(run, kind, level, i, s, err)) return -1;
        }
        if (base >= 0 && progressAsk(run, percentOf(run, base + i + 1))) return 1;
    }
    return 0;
}

/* One phase of the run at a level, on the pool when the run has several
 * threads and the level is held in memory; progress after each image from
 * `base` steps on (base -1: none). */
static int32_t phaseRun(DriverRun *run, int32_t kind, int32_t level, int32_t base, Kerr_ErrorReport **err)
{
    KERR_CLEAR(err);
    const int32_t held = TieLevelsHold(run->images, run->settings, run->n, (int16_t)level, kHeldLevelLimit);
    if (run->threads > 1 && held) {
        const bool byMatch = kind == PHASE_LEAST && stages.lsTieMatch == LSTieMatch;
        const int32_t outcome = byMatch ? leastSquaresOnPool(run, base, err) : poolRun(run, kind, level, base, err);
        if (outcome != -2) return outcome;
    }
    return phaseInOrder(run, kind, level, base, err);
}

/* Correlation of every pair at `level` after its features are extracted:
 * the top level (`top` non-zero) by BasicMatch, a descent level by
 * InterMatch where the coarser level gave more than 5 matches. */
static int32_t correlateLevel(DriverRun *run, int32_t level, int32_t top, Kerr_ErrorReport **err)
{
    if (phaseRun(run, PHASE_POINTS, level, -1, err)) return -1;
    const int32_t base = top ? 0 : (run->L - level - 1) * run->n;
    const int32_t outcome = phaseRun(run, top ? PHASE_TOP : PHASE_DESCENT, level, base, err);
    if (outcome == 1) cancelRun(run, level, top ? -1 : level + 1, err);
    if (outcome) return -1;
    if (!top) freeLevel(run, level + 1);
    return 0;
}

/* Back-matching of one level from the matched features of level + 1. */
static int32_t backMatchLevel(DriverRun *run, int32_t level, Kerr_ErrorReport **err)
{
    if (phaseRun(run, PHASE_BACK, level, -1, err)) return -1;
    const int32_t outcome = phaseRun(run, PHASE_MATCHED, level, (run->L - level - 1) * run->n, err);
    if (outcome == 1) cancelRun(run, level, -1, err);
    return outcome ? -1 : 0;
}

/* Least-squares matching at full resolution with its epipolar filter. */
static int32_t leastSquaresLevel(DriverRun *run, Kerr_ErrorReport **err)
{
    Kerr_ErrorReport *lerr = nullptr;
    const int32_t outcome = phaseRun(run, PHASE_LEAST, 0, run->L * run->n, err);
    if (outcome == 1) cancelRun(run, 0, -1, err);
    if (outcome) return -1;
    kmet_MeterInfoPrint(run->meter, 100.0, &lerr);
    kerr_DeleteErrorReportEx(&lerr);
    return 0;
}

/* Worker threads of a run: TARVEX_THREADS when it is a count from 1, else
 * the machine's cores; replaced stages (tests and tools) run on the
 * caller's thread unless TARVEX_THREADS asks otherwise. */
static int32_t runThreads(void)
{
    const char *text = getenv("TARVEX_THREADS");
    if (text && *text) {
        char *end = nullptr;
        const long n = strtol(text, &end, 10);
        if (end && *end == '\0' && n >= 1) return (int32_t)std::min<long>(n, 256);
    }
    if (std::memcmp(&stages, &builtStages, sizeof stages) != 0) return 1;
    const unsigned cores = std::thread::hardware_concurrency();
    return cores ? (int32_t)std::min<unsigned>(cores, 256) : 1;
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

static void baseComputation(TieMatchImage *images, TieMatchParameters *settings, Kmet_MeterInfo *meter,
                            Kerr_ErrorReport **err)
{
    Kerr_ErrorReport *lerr = nullptr;
    DriverRun run = {images, settings, meter, 0, 0, runThreads()};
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
                KERR_RAISE_AS(driverName, err, 2, lerr, "EpipoLine failed with original %s and %s!", nameOf(&images[i]),
                              nameOf(&images[j]));
                return;
            }
        }
}

extern "C" void BaseComputation(TieMatchImage *images, TieMatchParameters *settings, Kmet_MeterInfo *meter,
                                Kerr_ErrorReport **err)
{
    KERR_CLEAR(err);
    Kerr_ErrorReport *lerr = nullptr;
    baseComputation(images, settings, meter, &lerr);
    TieLevelsRelease();
    if (err)
        *err = lerr;
    else
        kerr_DeleteErrorReportEx(&lerr);
}
