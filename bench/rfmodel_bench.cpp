// Rational function throughput: ground-to-image evaluation of an order-3
// record and image-and-height-to-ground inversion of its forward pair, each
// beside a plain direct evaluation of the same polynomials written here.
// Each benchmark times both on the same 4096 points inside one run and
// reports points per second of each and their ratio (ours / plain).
#include "blockkit/rfmodel/rfunctions.h"

#include <benchmark/benchmark.h>

#include <chrono>
#include <cmath>
#include <random>
#include <vector>

namespace {

// Length of the vectors in Setup and of the timed loops, so one pass over a batch touches each
// stored point once.
const int kPoints = 4096;

/* Plain monomials, each written out, and a plain sum over 20 of them. */
inline void plainMonomials(double a, double b, double c, double m[20])
{
    // The order of the terms is a contract: m[i] is multiplied by values[i] of the record, so
    // swapping two entries silently changes the polynomial. makeSetup relies on it too when it
    // sets values[1] and values[2] as the linear terms in a and b.
    m[0] = 1; m[1] = a; m[2] = b; m[3] = c;
    m[4] = a * a; m[5] = a * b; m[6] = a * c; m[7] = b * b; m[8] = b * c; m[9] = c * c;
    m[10] = a * a * a; m[11] = a * a * b; m[12] = a * a * c; m[13] = a * b * b; m[14] = a * b * c;
    m[15] = a * c * c; m[16] = b * b * b; m[17] = b * b * c; m[18] = b * c * c; m[19] = c * c * c;
}

inline double plainSum(const double *k, const double *m)
{
    double s = 0;
    for (int i = 0; i < 20; i++) s += k[i] * m[i];
    return s;
}

// The five vectors run in parallel: index i holds one ground point with its height and the image
// position the record gives for it.
struct Setup {
    RFunctions *rf;
    std::vector<double> X, Y, Z, s, l;
};

/* A normalised order-3 record: a dominant linear part and small higher terms. */
Setup makeSetup()
{
    Setup st;
    st.rf = kpho_RationalFunctionCreate(1, 3, 3, 0, -1, -1, 0, nullptr);
    RFunctions *rf = st.rf;
    rf->UseNormalization = 1;
    // Both arrays are ordered X, Y, Z, s, l; the plain versions index them the same way.
    double off[5] = {500000, 4000000, 100, 5000, 5000}, sc[5] = {5000, 5000, 200, 5000, 5000};
    for (int k = 0; k < 5; k++) {
        rf->Offsets[k] = off[k];
        rf->Scales[k] = sc[k];
    }
    // The fixed seed gives both benchmarks the same record and the same points.
    std::mt19937 rng(1);
    std::uniform_real_distribution<double> small(-1e-3, 1e-3);
    RFCoefficientArray *f[4] = {&rf->SampleNumerator, &rf->SampleDenominator, &rf->RowNumerator, &rf->RowDenominator};
    // Fills all 80 coefficients first; the dominant terms below must be set after this loop or
    // they would be overwritten.
    for (int i = 0; i < 4; i++)
        for (int k = 0; k < 20; k++) f[i]->values[k] = small(rng);
    // To first order s = a + 0.05 b and l = 0.03 a - b, whose determinant is about -1.0015. That
    // is far from zero, so the Newton steps of the inversion are well conditioned.
    rf->SampleNumerator.values[1] = 1.0;
    rf->SampleNumerator.values[2] = 0.05;
    rf->RowNumerator.values[2] = -1.0;
    rf->RowNumerator.values[1] = 0.03;
    // With coordinates within 0.9, the other 19 terms add up to less than 0.02, so both
    // denominators stay near 1 and cannot reach zero.
    rf->SampleDenominator.values[0] = rf->RowDenominator.values[0] = 1.0;
    rf->validForward = 1;
    // Keeps the points inside the normalised range: X runs from 495500 to 504500 and Z from -80 to
    // 280.
    std::uniform_real_distribution<double> u(-0.9, 0.9);
    for (int i = 0; i < kPoints; i++) {
        st.X.push_back(off[0] + sc[0] * u(rng));
        st.Y.push_back(off[1] + sc[1] * u(rng));
        st.Z.push_back(off[2] + sc[2] * u(rng));
        double s, l;
        // The image positions come from the record itself, so each inversion has a known answer:
        // the X and Y stored at the same index.
        kpho_RationalFunctionToXY(rf, st.X.back(), st.Y.back(), st.Z.back(), &s, &l, nullptr);
        st.s.push_back(s);
        st.l.push_back(l);
    }
    return st;
}

/* Ground to image, written out plainly. */
inline void plainGroundToImage(const RFunctions *rf, double X, double Y, double Z, double *s, double *l)
{
    double a = (X - rf->Offsets[0]) / rf->Scales[0], b = (Y - rf->Offsets[1]) / rf->Scales[1],
           c = (Z - rf->Offsets[2]) / rf->Scales[2];
    double m[20];
    plainMonomials(a, b, c, m);
    *s = plainSum(rf->SampleNumerator.values, m) / plainSum(rf->SampleDenominator.values, m) * rf->Scales[3] +
         rf->Offsets[3];
    *l = plainSum(rf->RowNumerator.values, m) / plainSum(rf->RowDenominator.values, m) * rf->Scales[4] +
         rf->Offsets[4];
}

/* Image and height to ground, written out plainly: Newton in normalised
 * ground with a forward-difference Jacobian, at most 5 steps. */
inline void plainImageToGround(const RFunctions *rf, double s, double l, double Z, double *X, double *Y)
{
    double sn = (s - rf->Offsets[3]) / rf->Scales[3], ln = (l - rf->Offsets[4]) / rf->Scales[4];
    // The height stays fixed, leaving two unknowns. Starting at a = b = 0 means starting at the
    // ground offsets, the same start the timed library call is given.
    double c = (Z - rf->Offsets[2]) / rf->Scales[2], a = 0, b = 0;
    auto f = [&](double x, double y, double *fs, double *fl) {
        double m[20];
        plainMonomials(x, y, c, m);
        *fs = plainSum(rf->SampleNumerator.values, m) / plainSum(rf->SampleDenominator.values, m);
        *fl = plainSum(rf->RowNumerator.values, m) / plainSum(rf->RowDenominator.values, m);
    };
    // In normalised units, so 0.0005 on the ground with a scale of 5000.
    const double h = 1e-7;
    for (int it = 0; it < 5; it++) {
        double fs, fl, fsa, fla, fsb, flb;
        // Each step costs three evaluations, that is twelve sums over 20 terms.
        f(a, b, &fs, &fl);
        f(a + h, b, &fsa, &fla);
        f(a, b + h, &fsb, &flb);
        double j11 = (fsa - fs) / h, j12 = (fsb - fs) / h, j21 = (fla - fl) / h, j22 = (flb - fl) / h;
        double es = sn - fs, el = ln - fl, det = j11 * j22 - j12 * j21;
        // Cramer's rule for the 2 x 2 system. With the linear terms alone, sn = 0.51 and ln =
        // -0.185 give det = -1.0015, da = 0.5 and db = 0.2 in one step.
        double da = (es * j22 - el * j12) / det, db = (el * j11 - es * j21) / det;
        a += da;
        b += db;
        // Tested after the update, so the last correction is kept. 1e-9 corresponds to 0.000005 on
        // the ground.
        if (fmax(fabs(da), fabs(db)) < 1e-9) break;
    }
    *X = a * rf->Scales[0] + rf->Offsets[0];
    *Y = b * rf->Scales[1] + rf->Offsets[1];
}

using Clock = std::chrono::steady_clock;

void reportBoth(benchmark::State &state, double oursSeconds, double plainSeconds, int64_t points)
{
    state.counters["ours_points_per_s"] = points / oursSeconds;
    state.counters["plain_points_per_s"] = points / plainSeconds;
    // A ratio of times, not of rates: below 1 means the library call is faster.
    state.counters["ratio_ours_over_plain_time"] = oursSeconds / plainSeconds;
    state.counters["points_per_batch"] = kPoints;
}

void BM_GroundToImageOrder3(benchmark::State &state)
{
    Setup st = makeSetup();
    double ours = 0, plain = 0, sink = 0;
    int64_t points = 0;
    for (auto _ : state) {
        auto t0 = Clock::now();
        for (int i = 0; i < kPoints; i++) {
            double s, l;
            kpho_RationalFunctionToXY(st.rf, st.X[i], st.Y[i], st.Z[i], &s, &l, nullptr);
            // Added here and subtracted in the plain loop, so every result of both loops is used
            // and the compiler cannot drop either.
            sink += s + l;
        }
        // Ends the first interval and starts the second, so the two times share no work.
        auto t1 = Clock::now();
        for (int i = 0; i < kPoints; i++) {
            double s, l;
            plainGroundToImage(st.rf, st.X[i], st.Y[i], st.Z[i], &s, &l);
            sink -= s + l;
        }
        auto t2 = Clock::now();
        // The framework's own time covers both loops together; only these sums separate them.
        ours += std::chrono::duration<double>(t1 - t0).count();
        plain += std::chrono::duration<double>(t2 - t1).count();
        points += kPoints;
    }
    benchmark::DoNotOptimize(sink);
    reportBoth(state, ours, plain, points);
}
BENCHMARK(BM_GroundToImageOrder3);

void BM_ImageAndHeightToGroundOrder3(benchmark::State &state)
{
    Setup st = makeSetup();
    double ours = 0, plain = 0, sink = 0;
    int64_t points = 0;
    for (auto _ : state) {
        auto t0 = Clock::now();
        for (int i = 0; i < kPoints; i++) {
            double X, Y;
            kpho_RationalFunctionForwardToMapXY(st.rf, st.s[i], st.l[i], st.Z[i], st.rf->Offsets[0], st.rf->Offsets[1],
                                                &X, &Y, 1e-9, nullptr);
            // Uses both outputs, as in the other benchmark, so the inversion cannot be optimised
            // away.
            sink += X + Y;
        }
        auto t1 = Clock::now();
        for (int i = 0; i < kPoints; i++) {
            double X, Y;
            plainImageToGround(st.rf, st.s[i], st.l[i], st.Z[i], &X, &Y);
            sink -= X + Y;
        }
        auto t2 = Clock::now();
        ours += std::chrono::duration<double>(t1 - t0).count();
        plain += std::chrono::duration<double>(t2 - t1).count();
        points += kPoints;
    }
    benchmark::DoNotOptimize(sink);
    reportBoth(state, ours, plain, points);
}
BENCHMARK(BM_ImageAndHeightToGroundOrder3);

} // namespace

BENCHMARK_MAIN();
