/*
 * The robust blunder check over generated blocks, as a table: for each
 * block of the table (2 x 5 images with 6 full control points and 25 ties,
 * 3 x 6 with 9 control points, a sparse 3 x 6), draws with one or two
 * 30-pixel blunders on tie observations and clean draws, each run through
 * the triangulation driver with the robust check (iteration limit 10), and
 * the clean 3 x 6 block at the iteration limits 1 to 10, its initial
 * exterior values found by resection and intersection from the control
 * ("found"), and at 2, 3 and 10 given as the dialogs leave them ("given"),
 * and the sparse block (ties 450 m apart) with two 40-pixel blunders on
 * one image of 8 observations (limit 10). Per line:
 * runs that failed with a report, runs refused because an image was left
 * undetermined, of those the ones a least-squares adjustment without the
 * listed observations confirms (singular normal equations or a projection
 * centre with a standard deviation above 100 m) and the ones it does not,
 * runs converged, converged runs that adjustment calls undetermined,
 * planted blunders flagged, and the mean check-point RMSE of the blunder
 * runs that converged beside that of their clean twins; under a line the
 * seeds of its draws that failed or were refused.
 *
 * Usage: tri_blunder_table_bench [blunder draws [clean draws [limit draws]]]
 * (default 50, 400 and 20). Prints the table; nothing is timed.
 */
#include "camera/triangulation/tests/support/blunder_table.h"

#include <stdio.h>
#include <stdlib.h>
#include <string>

/* The seeds of the draws that failed or were refused, and the first report. */
static void printFailures(const TableTally &t)
{
    if (!t.failedSeeds.empty()) {
        printf("    failed or refused, seeds:");
        for (uint64_t seed : t.failedSeeds) printf(" %llu", (unsigned long long)seed);
        printf("\n");
    }
    if (!t.firstError.empty()) printf("    first failure: %s\n", t.firstError.c_str());
    fflush(stdout);
}

int main(int argc, char **argv)
{
    const int32_t blunderDraws = argc > 1 ? atoi(argv[1]) : 50;
    const int32_t cleanDraws = argc > 2 ? atoi(argv[2]) : 400;
    const int32_t limitDraws = argc > 3 ? atoi(argv[3]) : 20;
    printf("%s\n", tableHeading().c_str());
    for (TableBlockKind kind : {TABLE_BLOCK_2X5, TABLE_BLOCK_3X6, TABLE_BLOCK_SPARSE}) {
        const std::string name = tableBlockName(kind);
        const TableTally blunders = tableDraws(kind, 1, blunderDraws, 2);
        printf("%s\n", tableLine((name + ", 1-2 bl").c_str(), blunders).c_str());
        if (!blunders.firstError.empty()) printf("    first failure: %s\n", blunders.firstError.c_str());
        const TableTally clean = tableDraws(kind, 1, cleanDraws, 0);
        printf("%s\n", tableLine((name + ", clean").c_str(), clean).c_str());
        if (!clean.firstError.empty()) printf("    first failure: %s\n", clean.firstError.c_str());
        fflush(stdout);
    }
    /* The clean 3 x 6 block at every iteration limit from 1 to 10 with
     * initial values found, at 2, 3 and 10 with given ones; then the sparse
     * block with two 40-pixel blunders on one image of 8 observations. */
    for (bool given : {false, true})
        for (int16_t limit = 1; limit <= 10; limit++) {
            if (given && limit != 2 && limit != 3 && limit != 10) continue;
            TableOptions o;
            o.iterationLimit = limit;
            o.initialGiven = given;
            const TableTally t = tableDraws(TABLE_BLOCK_3X6, 1, limitDraws, 0, o);
            char label[64];
            snprintf(label, sizeof label, "3 x 6 %s, limit %d", given ? "given" : "found", limit);
            printf("%s\n", tableLine(label, t).c_str());
            printFailures(t);
        }
    TableOptions o;
    o.imageBlunders = 2;
    const TableTally t = tableDraws(TABLE_BLOCK_SPARSE, 1, limitDraws, 0, o);
    printf("%s\n", tableLine("sparse, 2 bl 1 image", t).c_str());
    printFailures(t);
    return 0;
}
