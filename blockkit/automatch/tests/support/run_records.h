// The records of a tie-point run as the matcher's tests and benchmarks
// make them: the settings before SetInitPa and the release of what a run
// leaves in the image records. Header-only.
#ifndef BLOCKKIT_AUTOMATCH_TESTS_SUPPORT_RUN_RECORDS_H
#define BLOCKKIT_AUTOMATCH_TESTS_SUPPORT_RUN_RECORDS_H

#include "blockkit/automatch/tiematch.h"
#include "host/hostcore/kmsc.h"

#include <vector>

/* The settings of a test or benchmark run before SetInitPa: n images,
 * `points` tie points wanted per image, windows of 7 (correlation), 21
 * (search) and 21 (least squares) pixels, coefficient limit 0.85, point
 * density 100, exterior accuracy 0.1. */
inline void tieRunSettings(TieMatchParameters &settings, int32_t n, int16_t points)
{
    settings = TieMatchParameters{};
    settings.ImageCount = (int16_t)n;
    settings.TotalTiePoints = points;
    settings.CorrelationSize = 7;
    settings.SearchSize = 21;
    settings.LeastSquareSize = 21;
    settings.PointDensity = 100;
    settings.CoefficientLimit = 0.85f;
    settings.ExteriorAccuracy = 0.1f;
}

/* Frees what a run leaves in the records: file names, measured ties, point
 * ids and the features of every level. */
inline void tieImagesFree(std::vector<TieMatchImage> &images)
{
    for (TieMatchImage &m : images) {
        kmsc_HeapFree(m.FileName);
        kmsc_HeapFree(m.PointIds);
        kmsc_HeapFree(m.TieCoordinates);
        kmsc_HeapFree(m.MeasuredTies);
        for (int l = 0; l < TIEMATCH_LEVELS; l++) kmsc_HeapFree(m.Features[l]);
    }
    images.clear();
}

#endif
