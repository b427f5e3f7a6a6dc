/*
 * Robust runs of the triangulation driver over generated blocks, and how
 * each ends: refused (an image left undetermined), failed with a report,
 * converged, which planted blunders it flagged and its check-point RMSE.
 * A refused run, and a run that listed observations and converged, is
 * judged by a least-squares adjustment of the same block without the
 * observations the run listed (the dense reference bundle, a-priori
 * accuracy): the run was right to refuse when that adjustment's normal
 * equations are singular or leave a projection centre with a standard
 * deviation above 100 m. The block table test and the table program in
 * bench/ both tally these runs.
 */
#ifndef CAMERA_TRIANGULATION_TESTS_SUPPORT_BLUNDER_TABLE_H
#define CAMERA_TRIANGULATION_TESTS_SUPPORT_BLUNDER_TABLE_H

#include <stdint.h>
#include <string>
#include <vector>
#include "demo/synthetic/block_generator.h"

/* The table's blocks, metric camera (153 mm, 230 mm film, 15 micron
 * pixels) at 0.3 pixel of noise, the robust check's iteration limit 10:
 *  - 2 strips of 5 images, 6 full control points on the long edges, 25 ties;
 *  - 3 strips of 6 images, 8 full control points on the long edges and a
 *    vertical one inside (9), 5 x 5 ties per image;
 *  - a sparse block: 3 strips of 6 images, 3 x 3 ties per image, the same
 *    control. */
enum TableBlockKind { TABLE_BLOCK_2X5 = 0, TABLE_BLOCK_3X6 = 1, TABLE_BLOCK_SPARSE = 2 };
BlockSpec tableBlockSpec(TableBlockKind kind, uint64_t seed);
const char *tableBlockName(TableBlockKind kind);

/* How one run ended. */
struct DrawOutcome {
    bool failed = false;         /* the driver raised a report */
    std::string error;           /* its text */
    bool refused = false;        /* the adjustment left an image undetermined */
    bool converged = false;      /* neither, and NotConverged 0 */
    int32_t listed = 0;          /* observations rejected or of excluded points */
    bool judged = false;         /* the reference judged the block without them */
    bool determined = true;      /* its verdict (true when nothing was listed) */
    double worstStationSd = 0.0; /* its largest projection-centre sd, m (inf: singular) */
    int32_t planted = 0, flagged = 0;
    int32_t pointsFlagged = 0;       /* planted blunders on a point with a listed ray */
    double checkRmse[3] = {0, 0, 0}; /* check points against the truth, m */
};

/* How the runs are made: the check (1 robust, -1 the fast one), the
 * iteration limit (0: the block's 10), and whether the initial exterior
 * values are given (status Init, as the dialogs leave them) or found by
 * resection and intersection from the control (status Unknown). */
struct TableOptions {
    int16_t blunderMode = 1;
    int16_t iterationLimit = 0;
    bool initialGiven = false;
    /* > 0: that many tie observations of one image (the first with
     * `imageObservations` observations, else the one nearest that count)
     * moved by `imageBlunderPx` pixels in seeded directions, on top of the
     * block's own blunders */
    int32_t imageBlunders = 0;
    int32_t imageObservations = 8;
    double imageBlunderPx = 40.0;
};

/* Runs the check on the block of `spec`; with `judge` a refused run, and a
 * converged one that listed observations, is judged by the reference. The
 * run's report is left in *report when it is given. */
DrawOutcome tableRun(const BlockSpec &spec, const TableOptions &options, bool judge, std::string *report = nullptr);

/* Tallies of draws of one block. */
struct TableTally {
    int32_t runs = 0, failed = 0, refused = 0, refusedRightly = 0, converged = 0;
    int32_t notConverged = 0;          /* neither: the iteration limit, a singular point block */
    int32_t refusedDetermined = 0;     /* refused while the reference determines every image */
    int32_t convergedUndetermined = 0; /* converged while the reference does not */
    int32_t planted = 0, flagged = 0, pointsFlagged = 0;
    double rmse[3] = {0, 0, 0};      /* summed check-point RMSE of the runs that converged */
    double cleanRmse[3] = {0, 0, 0}; /* the same of their clean twins */
    int32_t rmseRuns = 0;
    std::string firstError;
    std::vector<uint64_t> failedSeeds; /* seeds of the draws that failed or were refused (tableDraws) */
    void add(const DrawOutcome &o);
};

/* `draws` runs of block `kind` from seed `firstSeed` on: with `blunders` > 0
 * one or two (alternately, when `blunders` is 2) 30-pixel blunders on tie
 * observations, each run's check-point RMSE beside that of its clean twin
 * (same seed, no blunders). */
TableTally tableDraws(TableBlockKind kind, uint64_t firstSeed, int32_t draws, int32_t blunders,
                      const TableOptions &options = TableOptions());

/* One line of the table: the block, the draws and their tallies. */
std::string tableLine(const char *label, const TableTally &t);
std::string tableHeading();

#endif
