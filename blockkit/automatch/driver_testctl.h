/*
 * Test control of the matching driver: the stages BaseComputation calls can
 * be replaced, one by one, so that tests drive the descent, the keep-points
 * rule, the cancel question and every failure text with stages whose results
 * they choose. For tests and tools only.
 */
#ifndef BLOCKKIT_AUTOMATCH_DRIVER_TESTCTL_H
#define BLOCKKIT_AUTOMATCH_DRIVER_TESTCTL_H

#include "blockkit/automatch/tiematch.h"

#ifdef __cplusplus
extern "C" {
#endif

typedef void (*TieExtractStage)(int16_t level, TieMatchImage *image, TieMatchParameters *settings,
                                Kerr_ErrorReport **err);
typedef void (*TiePairStage)(TieMatchImage *image, TieMatchImage *neighbour, int16_t slot, int16_t level,
                             TieMatchParameters *settings, Kerr_ErrorReport **err);
typedef void (*TieEpipolarStage)(TieMatchImage *left, TieMatchImage *right, int16_t slot, int16_t level,
                                 int16_t direction, int16_t final, Kerr_ErrorReport **err);
typedef void (*TieRefineStage)(TieMatchImage *left, TieMatchImage *right, int16_t slot, int16_t level,
                               int16_t unused, Kerr_ErrorReport **err);
typedef void (*TieBlockStage)(TieMatchImage *images, TieMatchParameters *settings, Kerr_ErrorReport **err);

/* The stages of one run, in the order the driver first calls them. */
typedef struct TieDriverStages {
    TieExtractStage pointParam;
    TiePairStage basicMatch;
    TieEpipolarStage epipoLine;
    TieRefineStage refinePers;
    TiePairStage interMatch;
    TieExtractStage backPoParam;
    TiePairStage backMatch;
    TiePairStage lsTieMatch;
    TieBlockStage setPoNumber;
    TieBlockStage selectPoint;
} TieDriverStages;

/* The driver's stage tables, for the test control below (not exported): the
 * library's own stages and the ones the driver calls. */
const TieDriverStages *TieDriverStagesBuiltGet(void);
TieDriverStages *TieDriverStagesInUse(void);

/* The library's own stages. */
void ktc_TieDriverStagesBuilt(TieDriverStages *stages);
/* Stages the driver calls from now on; null goes back to the built ones. */
void ktc_TieDriverStagesSet(const TieDriverStages *stages);

#ifdef __cplusplus
}
#endif

#endif
