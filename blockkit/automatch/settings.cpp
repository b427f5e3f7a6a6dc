/*
 * Working settings of a tie-point run: the user's strategy values brought into
 * range and the matcher's fixed constants. Touches only the settings record.
 */
#include "blockkit/automatch/tiematch.h"

/* An in-range window side made odd (an even side goes up by one), else the
 * fallback. */
static int16_t oddSide(int16_t value, int16_t low, int16_t high, int16_t fallback)
{
    if (value < low || value > high) return fallback;
    // Halving drops the lowest bit, so 20 and 21 both give 21; the upper limit itself, when even,
    // comes out one above it (200 gives 201).
    return (int16_t)((value / 2) * 2 + 1);
}

extern "C" void SetInitPa(TieMatchParameters *s)
{
    if (!s) return;
    s->SearchSize = oddSide(s->SearchSize, 3, 200, 21);
    s->CorrelationSize = oddSide(s->CorrelationSize, 3, 100, 7);
    s->LeastSquareSize = oddSide(s->LeastSquareSize, 3, 100, 21);
    // Written as a negated range test so that a NaN, which fails both comparisons, also takes the
    // default.
    if (!(s->CoefficientLimit >= 0.6f && s->CoefficientLimit <= 0.99f)) s->CoefficientLimit = 0.85f;
    if (!(s->ExteriorAccuracy >= 0.01f && s->ExteriorAccuracy <= 0.5f)) s->ExteriorAccuracy = 0.1f;
    if (s->TotalTiePoints < 9 || s->TotalTiePoints > 500) s->TotalTiePoints = 25;
    if (s->PointDensity < 10 || s->PointDensity > 900) s->PointDensity = 100;

    s->LeastSquareIterations = 15;
    s->TopLevelSize = 250;
    s->RoundnessTolerance = 0.3f;
    s->Refine = 1;

    // Read after the range check above, so the target stays between 100 and 750: 25 points give
    // 100, 60 give 120, 200 give 300.
    const int16_t t = s->TotalTiePoints;
    if (t <= 50)
        s->FeatureTarget = 100;
    else if (t < 100)
        s->FeatureTarget = (int16_t)(2 * t);
    else
        s->FeatureTarget = (int16_t)(t + t / 2);

    float roundness = s->PointDensity < 100 ? 0.11f : s->PointDensity == 100 ? 0.10f : 0.09f;
    s->RoundnessMinimum = roundness;
    s->CandidateRoundnessMinimum = roundness;
    s->BackRoundnessMinimum = roundness;

    s->SizeLimit = 5000;
    s->DescentThreshold = 1;
    s->DirectionLimit = 0.7854f;
    static const float weights[5] = {0.09f, 0.18f, 0.06f, 0.12f, 0.55f};
    for (int i = 0; i < 5; i++) s->ScoreWeights[i] = weights[i];
    s->OperatorWindow = 3;
    s->SuppressionWindow = 7;
    s->BackSearchWindow = 5;
    s->LocationWindow = 5;
    s->ShiftWindow = 3;

    // The density is already within 10 to 900 here, so the division cannot be by zero. The caps
    // shrink as density grows: 100 gives 600, 300 and 400, while 400 gives 150, 75 and 100.
    const float c = 100.0f / (float)s->PointDensity;
    s->InterestCap = 600.0f * c;
    s->CandidateInterestCap = 300.0f * c;
    s->BackInterestCap = 400.0f * c;

    // Needs the limit already brought into range; the default 0.85 gives about 0.65.
    s->ScoreLimit = s->CoefficientLimit * 0.764f;
}
