/*
 * The four additional-parameter sets of the self-calibration: Bauer (3),
 * Jacobsen (4), Ebner (12) and Brown (14). Each parameter k contributes
 * Value_k * Scale_k * term_k(x, y) to the film coordinates (mm); Scale_k is a
 * power of S, the inverse mean focal length (1/mm), so that the unknowns are
 * of comparable size. Owns no records; fills the table it is given.
 */
#include "camera/triangulation/tri_apmodel.h"

// Works in three steps over one table: the model code becomes a parameter count p, the first p
// entries get their start values and scales, and their partials are then formed at a film point.
// After the first step the sets are told apart by p alone, not by the code. Scales must be set
// before partials are taken, because the partials multiply by the stored Scale.
extern "C" int32_t AdditionalParameterCount(int16_t apModel)
{
    // The sign is ignored, so -3 gives 12 like 3; the negation is done in int, so even -32768 does
    // not overflow.
    switch (apModel < 0 ? -apModel : apModel) {
    case 1: return 3;
    case 2: return 4;
    case 3: return 12;
    case 4: return 14;
    default: return 0;
    }
}

extern "C" void AdditionalParametersInit(TriAdditionalParameter *table, double S, int32_t p)
{
    // Each exponent is the degree in x and y of the term at the same index in
    // AdditionalParametersPartials, so both orders must change together.
    static const int bauer[3] = {3, 1, 1};
    static const int jacobsen[4] = {3, 1, 1, 2};
    static const int ebner[12] = {1, 1, 2, 2, 2, 2, 3, 3, 3, 3, 4, 4};
    static const int brown[14] = {1, 1, 2, 2, 3, 3, 4, 2, 2, 3, 3, 4, 5, 3};
    for (int32_t k = 0; k < p; k++) {
        table[k].Value = 0.0;
        table[k].Weight = 0.5f;
    }
    const int *powers = nullptr;
    if (p == 3) powers = bauer;
    else if (p == 4) powers = jacobsen;
    else if (p == 12) powers = ebner;
    else if (p == 14) powers = brown;
    // For another p, Value and Weight are already set but Scale keeps its old content.
    if (!powers) return;
    for (int32_t k = 0; k < p; k++) {
        double s = 1.0;
        for (int e = 0; e < powers[k]; e++) s *= S;
        table[k].Scale = (float)s;
    }
}

extern "C" void AdditionalParametersPartials(const TriangulationHeader *header, TriAdditionalParameter *t, int32_t p,
                                             double x, double y)
{
    double tx[14] = {0}, ty[14] = {0};
    double r2 = x * x + y * y;
    // Zero on the circle r = r0: with RadialReference 100, the point (6, 8) gives 100 - 100 = 0.
    double rr = r2 - (double)header->RadialReference;
    switch (p) {
    case 3:
        tx[0] = x * rr; ty[0] = y * rr;
        tx[1] = x;      ty[1] = -y;
        tx[2] = 0.0;    ty[2] = x;
        break;
    case 4:
        tx[0] = x * rr; ty[0] = y * rr;
        tx[1] = x;      ty[1] = -y;
        tx[2] = y;      ty[2] = x;
        tx[3] = 0.0;    ty[3] = x * x;
        break;
    case 12: {
        double b = (double)header->GridSpacing;
        // Mean of the squares of -b, 0 and b; for b = 3, q = 6 and X takes 3, -6, 3, which sum to
        // zero.
        double q = b * b * 2.0 / 3.0;
        double X = x * x - q, Y = y * y - q;
        tx[0] = x;         ty[0] = -y;
        tx[1] = y;         ty[1] = x;
        tx[2] = -2.0 * X;  ty[2] = x * y;
        tx[3] = x * y;     ty[3] = -2.0 * Y;
        tx[4] = Y;         ty[4] = 0.0;
        tx[5] = 0.0;       ty[5] = X;
        tx[6] = x * Y;     ty[6] = 0.0;
        tx[7] = 0.0;       ty[7] = y * X;
        tx[8] = y * X;     ty[8] = 0.0;
        tx[9] = 0.0;       ty[9] = x * Y;
        tx[10] = X * Y;    ty[10] = 0.0;
        tx[11] = 0.0;      ty[11] = X * Y;
        break;
    }
    case 14: {
        // Entries 0 to 6 act on x only and 7 to 11 on y only; their other halves rely on the
        // zeroed arrays.
        double x2y2 = x * x * y * y;
        tx[0] = x;
        tx[1] = y;
        tx[2] = x * y;
        tx[3] = y * y;
        tx[4] = x * x * y;
        tx[5] = x * y * y;
        tx[6] = x2y2;
        ty[7] = x * y;
        ty[8] = x * x;
        ty[9] = x * x * y;
        ty[10] = x * y * y;
        ty[11] = x2y2;
        tx[12] = x * x2y2; ty[12] = y * x2y2;
        tx[13] = x * r2;   ty[13] = y * r2;
        break;
    }
    default:
        // Dx and Dy keep their earlier values here.
        return;
    }
    for (int32_t k = 0; k < p; k++) {
        t[k].Dx = (double)t[k].Scale * tx[k];
        t[k].Dy = (double)t[k].Scale * ty[k];
    }
}
