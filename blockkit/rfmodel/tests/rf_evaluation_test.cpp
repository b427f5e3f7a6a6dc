// Rational function record: creation, copy, freeing, evaluation of one
// point, and the term, derivative and nested-evaluation routines.
#include "blockkit/rfmodel/rfterms.h"
#include "blockkit/rfmodel/rfunctions.h"
#include "blockkit/rfmodel/tests/support/rf_fixtures.h"
#include "host/hostcore/kerr_testctl.h"
#include "host/hostcore/kmsc_testctl.h"

#include <gtest/gtest.h>

#include <cmath>
#include <random>
#include <string>

namespace {

// Text of a report for comparisons and failure messages. A null report gives "(no report)", so a
// check that expects some text fails with a readable message instead of handing a null pointer to
// the report accessor.
std::string reportText(const Kerr_ErrorReport *err)
{
    return err ? kerr_ErrorReportText(err) : std::string("(no report)");
}

// One creation call and its outcome. The first six fields follow the argument order of
// kpho_RationalFunctionCreate after the direction argument; the four want fields are the orders
// the record must end up with.
struct CreateCase {
    int32_t sampleOrder, rowOrder, sameForward, mapx, mapy, sameInverse;
    int32_t wantSample, wantRow, wantMapx, wantMapy;
};

TEST(RationalFunctionCreate, clampsAndEqualisesOrdersAndSizesArrays)
{
    // Orders are limited to -1 .. 3, so 5 becomes 3 and -2 becomes -1. A shared-denominator flag
    // then raises both orders of its pair to the larger one: 1 and 3 become 3 and 3, while -5 and
    // 2 become 2 and 2. Without the flag the two orders of a pair stay independent, as 7 and 2
    // giving 3 and 2 shows.
    const CreateCase cases[] = {
        {5, -2, 0, 0, 2, 0, 3, -1, 0, 2},
        {1, 3, 1, 1, 1, 0, 3, 3, 1, 1},
        {-5, 2, 1, 3, -1, 1, 2, 2, 3, 3},
        {0, 1, 0, 7, 2, 0, 0, 1, 3, 2},
    };
    for (const CreateCase &c : cases) {
        // Taken afresh for each case, so a leak is charged to the case that caused it.
        int64_t live = ktc_HeapLiveBlocks();
        Kerr_ErrorReport *err = nullptr;
        RFunctions *rf = kpho_RationalFunctionCreate(1, c.sampleOrder, c.rowOrder, c.sameForward, c.mapx, c.mapy,
                                                     c.sameInverse, &err);
        ASSERT_NE(rf, nullptr) << reportText(err);
        EXPECT_EQ(rf->SampleOrder, c.wantSample) << "sample order from " << c.sampleOrder;
        EXPECT_EQ(rf->RowOrder, c.wantRow) << "row order from " << c.rowOrder;
        EXPECT_EQ(rf->MapxOrder, c.wantMapx);
        EXPECT_EQ(rf->MapyOrder, c.wantMapy);
        const RFCoefficientArray *num[4] = {&rf->SampleNumerator, &rf->RowNumerator, &rf->xNumerator, &rf->yNumerator};
        const RFCoefficientArray *den[4] = {&rf->SampleDenominator, &rf->RowDenominator, &rf->xDenominator,
                                            &rf->yDenominator};
        // Same index order as num and den above, so orders[f] belongs to both arrays of function
        // f.
        int32_t orders[4] = {c.wantSample, c.wantRow, c.wantMapx, c.wantMapy};
        for (int f = 0; f < 4; f++) {
            // Array length follows from the order: order -1 has no terms, order 0 has 1, order 1
            // has 4, order 2 has 10 and order 3 has 20. Numerator and denominator of one function
            // have the same length.
            int want = rftest::termCount(orders[f]);
            EXPECT_EQ(num[f]->count, want) << "function " << f;
            EXPECT_EQ(den[f]->count, want) << "function " << f;
            // An absent function (order -1) holds null pointers with count 0, so code that walks
            // the arrays must go by count.
            if (want == 0) {
                EXPECT_TRUE(num[f]->values == nullptr);
                EXPECT_TRUE(den[f]->values == nullptr);
            }
            for (int k = 0; k < want; k++) {
                EXPECT_EQ(num[f]->values[k], 0.0);
                // The denominator starts as the constant 1 and the numerator as 0, which makes a
                // new function evaluate to 0 / 1 instead of dividing by zero.
                EXPECT_EQ(den[f]->values[k], k == 0 ? 1.0 : 0.0);
            }
        }
        for (int k = 0; k < 5; k++) {
            // Scale 1 and offset 0 are the identity, so switching UseNormalization on in a new
            // record would not change any value.
            EXPECT_EQ(double(rf->Scales[k]), 1.0);
            EXPECT_EQ(double(rf->Offsets[k]), 0.0);
        }
        EXPECT_EQ(rf->UseNormalization, 0);
        EXPECT_EQ(rf->SameForwardDenominator, c.sameForward);
        EXPECT_EQ(rf->SameInverseDenominator, c.sameInverse);
        // Both pairs start as not valid. Whoever fills in the coefficients has to set the flag
        // before kpho_RationalFunctionToXY accepts the pair.
        EXPECT_EQ(rf->validForward, 0);
        EXPECT_EQ(rf->validInverse, 0);
        kpho_RationalFunctionFree(rf, &err);
        EXPECT_EQ(ktc_HeapLiveBlocks(), live);
    }
}

TEST(RationalFunctionCreate, everyFailedAllocationReportsAndLeaksNothing)
{
    int64_t live = ktc_HeapLiveBlocks();
    // Nine allocations fit this record: the record itself plus a numerator and a denominator array
    // for each of four functions. All orders are 2 or 3, so none of the arrays is empty and every
    // n has an allocation to fail.
    for (int n = 1; n <= 9; n++) {
        ktc_HeapFailAt(n);
        Kerr_ErrorReport *err = nullptr;
        RFunctions *rf = kpho_RationalFunctionCreate(1, 3, 3, 0, 2, 2, 0, &err);
        // Disarmed straight after the call, before the checks, so that the injected failure cannot
        // hit anything else.
        ktc_HeapFailAt(0);
        EXPECT_EQ(rf, nullptr) << "allocation " << n;
        ASSERT_NE(err, nullptr) << "allocation " << n;
        EXPECT_EQ(reportText(err), "Couldn't allocate space.");
        EXPECT_EQ(kerr_ErrorReportSeverity(err), 2);
        kerr_DeleteErrorReportEx(&err);
        // Failing late is the interesting case: with n = 9 the record and the earlier arrays exist
        // already and have to be given back.
        EXPECT_EQ(ktc_HeapLiveBlocks(), live) << "allocation " << n;
    }
    // A caller may pass no report pointer at all; the failure then shows only in the null return
    // value.
    ktc_HeapFailAt(1);
    EXPECT_EQ(kpho_RationalFunctionCreate(1, 1, 1, 0, 1, 1, 0, nullptr), nullptr);
    EXPECT_EQ(ktc_HeapLiveBlocks(), live);
}

// Freeing null is allowed. It still resets the caller's report pointer, which is how the other
// entry points can be called in sequence with one report variable.
TEST(RationalFunctionFree, nullRecordOnlyClearsTheReport)
{
    Kerr_ErrorReport *err = nullptr;
    KERR_RAISE(&err, 2, nullptr, "stale");
    // A second pointer to the report, because the call sets err to null without deleting what it
    // pointed to. The delete at the end of the test is what releases it.
    Kerr_ErrorReport *stale = err;
    kpho_RationalFunctionFree(nullptr, &err);
    EXPECT_EQ(err, nullptr);
    kerr_DeleteErrorReportEx(&stale);
}

TEST(RationalFunctionDuplicate, isAnIndependentDeepCopy)
{
    std::mt19937 rng(11);
    // Orders 3, 2, 1 and -1 put a full array, two shorter ones and an empty one into the same
    // copy.
    RFunctions *rf = kpho_RationalFunctionCreate(1, 3, 2, 0, 1, -1, 0, nullptr);
    rftest::randomiseCoefficients(rf, rng);
    // Scale, offset and valid flag are set away from their creation defaults (1, 0 and 0), so a
    // copy that merely created a new record with the same orders would be noticed.
    rf->Scales[3] = 7.5;
    rf->Offsets[1] = -3.25;
    rf->validForward = 1;
    Kerr_ErrorReport *err = nullptr;
    RFunctions *copy = kpho_RationalFunctionDuplicate(rf, &err);
    ASSERT_NE(copy, nullptr);
    EXPECT_EQ(double(copy->Scales[3]), 7.5);
    EXPECT_EQ(double(copy->Offsets[1]), -3.25);
    EXPECT_EQ(copy->validForward, 1);
    EXPECT_EQ(copy->RowOrder, 2);
    EXPECT_EQ(copy->yNumerator.count, 0);
    EXPECT_TRUE(copy->yNumerator.values == nullptr);
    // Stops the test here if the length is wrong, since the loop below reads 20 entries. Order 3
    // has 20 terms.
    ASSERT_EQ(copy->SampleNumerator.count, 20);
    EXPECT_TRUE(copy->SampleNumerator.values != rf->SampleNumerator.values);
    for (int k = 0; k < 20; k++) EXPECT_EQ(copy->SampleNumerator.values[k], rf->SampleNumerator.values[k]);
    double before = copy->SampleNumerator.values[5];
    // Changing the source after the copy was made must not show in the copy, which proves the
    // values live in separate storage.
    rf->SampleNumerator.values[5] += 1.0;
    EXPECT_EQ(copy->SampleNumerator.values[5], before);
    // Each record owns its arrays, so both are freed, in either order.
    kpho_RationalFunctionFree(rf, nullptr);
    kpho_RationalFunctionFree(copy, nullptr);
}

TEST(RationalFunctionDuplicate, failedAllocationGivesNullWithoutReportOrLeak)
{
    RFunctions *rf = kpho_RationalFunctionCreate(1, 2, 2, 0, 2, 2, 0, nullptr);
    // The source record stays alive through the loop, so the baseline is taken after it was
    // created.
    int64_t live = ktc_HeapLiveBlocks();
    for (int n = 1; n <= 9; n++) {
        ktc_HeapFailAt(n);
        Kerr_ErrorReport *err = nullptr;
        RFunctions *copy = kpho_RationalFunctionDuplicate(rf, &err);
        ktc_HeapFailAt(0);
        EXPECT_EQ(copy, nullptr) << "allocation " << n;
        // Unlike creation, a failed duplication leaves the report null. Callers have to test the
        // returned pointer; an empty report does not mean success here.
        EXPECT_EQ(err, nullptr) << "allocation " << n;
        EXPECT_EQ(ktc_HeapLiveBlocks(), live) << "allocation " << n;
    }
    kpho_RationalFunctionFree(rf, nullptr);
}

/* ToXY of random records of every order agrees with the naive monomials. */
TEST(RationalFunctionToXY, agreesWithNaiveMonomialsAtEveryOrder)
{
    // A fixed seed repeats the same records and points on each run, so a failure can be
    // reproduced.
    std::mt19937 rng(2024);
    std::uniform_real_distribution<double> point(-1.2, 1.2);
    for (int order = 0; order <= 3; order++) {
        for (int forward = 0; forward <= 1; forward++) {
            for (int normalise = 0; normalise <= 1; normalise++) {
                RFunctions *rf = kpho_RationalFunctionCreate(forward, order, order, 0, order, order, 0, nullptr);
                rftest::randomiseCoefficients(rf, rng);
                // Both flags are set so that the same setup serves either direction; the first
                // argument of the creation call decides which pair is evaluated.
                rf->validForward = rf->validInverse = 1;
                rf->UseNormalization = normalise;
                // One offset and one scale per variable, all different, so using the wrong index
                // changes the result. Index 2 is the third input in both directions; 0 and 1 swap
                // roles with 3 and 4.
                double off[5] = {100.5, -40.25, 12.0, 3000.0, 2500.0}, sc[5] = {0.25, 0.5, 80.0, 3000.0, 2400.0};
                for (int k = 0; k < 5; k++) {
                    rf->Offsets[k] = off[k];
                    rf->Scales[k] = sc[k];
                }
                const RFCoefficientArray *n1 = forward ? &rf->SampleNumerator : &rf->xNumerator;
                const RFCoefficientArray *d1 = forward ? &rf->SampleDenominator : &rf->xDenominator;
                const RFCoefficientArray *n2 = forward ? &rf->RowNumerator : &rf->yNumerator;
                const RFCoefficientArray *d2 = forward ? &rf->RowDenominator : &rf->yDenominator;
                // Index map into off and sc. Forward reads inputs 0, 1, 2 and produces 3 and 4;
                // inverse reads 3, 4, 2 and produces 0 and 1.
                int in[3] = {forward ? 0 : 3, forward ? 1 : 4, 2}, out[2] = {forward ? 3 : 0, forward ? 4 : 1};
                for (int trial = 0; trial < 50; trial++) {
                    double a = point(rng), b = point(rng), c = point(rng);
                    if (normalise) {
                        // Turns the drawn value into a raw input of the size the record expects.
                        // For a forward record and a = 0.5 this gives 0.5 * 0.25 + 100.5 =
                        // 100.625.
                        a = a * sc[in[0]] + off[in[0]];
                        b = b * sc[in[1]] + off[in[1]];
                        c = c * sc[in[2]] + off[in[2]];
                    }
                    /* The polynomials see the normalised inputs. */
                    double an = normalise ? (a - off[in[0]]) / sc[in[0]] : a;
                    double bn = normalise ? (b - off[in[1]]) / sc[in[1]] : b;
                    double cn = normalise ? (c - off[in[2]]) / sc[in[2]] : c;
                    double wantX = rftest::naivePolynomial(n1->values, an, bn, cn, order) /
                                   rftest::naivePolynomial(d1->values, an, bn, cn, order);
                    double wantY = rftest::naivePolynomial(n2->values, an, bn, cn, order) /
                                   rftest::naivePolynomial(d2->values, an, bn, cn, order);
                    double x = 0, y = 0;
                    Kerr_ErrorReport *err = nullptr;
                    kpho_RationalFunctionToXY(rf, a, b, c, &x, &y, &err);
                    ASSERT_EQ(err, nullptr) << reportText(err);
                    /* Compared in the normalised output space, where the
                     * relative error of the rational value itself shows. */
                    if (normalise) {
                        // Undoes the output step value * scale + offset. Left in raw units, an
                        // offset such as 3000 would dominate the size of the result and the
                        // tolerance would no longer measure the rational value.
                        x = (x - off[out[0]]) / sc[out[0]];
                        y = (y - off[out[1]]) / sc[out[1]];
                    }
                    // Relative tolerance for values above 1 and absolute below, so a result near
                    // zero is not held to an impossible relative error.
                    EXPECT_LE(fabs(x - wantX), 1e-13 * fmax(1.0, fabs(wantX)))
                        << "order " << order << " forward " << forward << " normalise " << normalise << ": x " << x
                        << " naive " << wantX;
                    EXPECT_LE(fabs(y - wantY), 1e-13 * fmax(1.0, fabs(wantY)))
                        << "order " << order << " forward " << forward << " normalise " << normalise << ": y " << y
                        << " naive " << wantY;
                }
                kpho_RationalFunctionFree(rf, nullptr);
            }
        }
    }
}

TEST(RationalFunctionTerms, polyEvalDotAndHeightUpdateAgreeWithNaiveMonomials)
{
    std::mt19937 rng(7);
    std::uniform_real_distribution<double> u(-1.5, 1.5);
    for (int order = 0; order <= 3; order++) {
        for (int trial = 0; trial < 40; trial++) {
            // Twenty slots are enough for the largest order, 3; lower orders use only the leading
            // ones.
            double k[20];
            for (double &v : k) v = u(rng);
            double a = u(rng), b = u(rng), c = u(rng), c2 = u(rng);
            double m[20], t[20];
            rftest::naiveMonomials(a, b, c, m);
            // The term vector is the link between the routines: the terms routine fills it for a
            // point, and the dot product with the coefficients must then give the same value as
            // the direct evaluation.
            rationalFunctionTerms(a, b, c, t, order);
            int n = rftest::termCount(order);
            for (int i = 0; i < n; i++) EXPECT_DOUBLE_EQ(t[i], m[i]) << "order " << order << " term " << i;
            double want = rftest::naivePolynomial(k, a, b, c, order);
            EXPECT_NEAR(rationalFunctionPolyEval(k, a, b, c, order), want, 1e-13 * fmax(1.0, fabs(want)));
            // The dot product takes a number of terms, not an order: 10 for order 2.
            EXPECT_NEAR(rationalFunctionDot(k, t, n), want, 1e-13 * fmax(1.0, fabs(want)));
            // Works in place on t, which must already hold the terms of the same a and b. Only the
            // third value changes, and the outcome has to match terms built from scratch at (a, b,
            // c2).
            rationalFunctionUpdateHeightTerms(a, b, c2, t, order);
            rftest::naiveMonomials(a, b, c2, m);
            for (int i = 0; i < n; i++) EXPECT_DOUBLE_EQ(t[i], m[i]) << "height update, order " << order << " term " << i;
        }
    }
}

TEST(RationalFunctionTerms, unknownOrdersWriteNothingAndEmptyDotIsZero)
{
    double t[20];
    // A marker value that none of the calls below would produce, so any write shows.
    for (double &v : t) v = -99.0;
    rationalFunctionTerms(1, 2, 3, t, 4);
    rationalFunctionTerms(1, 2, 3, t, -1);
    // Order 0 has just the constant term, which does not depend on the third value, so there is
    // nothing to update.
    rationalFunctionUpdateHeightTerms(1, 2, 3, t, 0);
    for (double v : t) EXPECT_EQ(v, -99.0);
    // With a count of 0 neither array is read, so the null coefficient pointer of an absent
    // function is acceptable.
    EXPECT_EQ(rationalFunctionDot(nullptr, t, 0), 0.0);
}

TEST(RationalFunctionTerms, derivativesAgreeWithCentralDifferences)
{
    std::mt19937 rng(99);
    std::uniform_real_distribution<double> u(-1.0, 1.0);
    // Small enough for the formula error and large enough for rounding: a cubic term k * a^3 with
    // |k| <= 1 is off by at most h^2 = 1e-10, and rounding errors near 1e-16 are magnified to
    // about 1e-11. Both stay well under the 1e-8 tolerance.
    const double h = 1e-5;
    for (int order = 0; order <= 3; order++) {
        for (int trial = 0; trial < 30; trial++) {
            double k[20];
            for (double &v : k) v = u(rng);
            double a = u(rng), b = u(rng), c = u(rng), t[20];
            rationalFunctionTerms(a, b, c, t, order);
            double da = (rftest::naivePolynomial(k, a + h, b, c, order) - rftest::naivePolynomial(k, a - h, b, c, order)) / (2 * h);
            double db = (rftest::naivePolynomial(k, a, b + h, c, order) - rftest::naivePolynomial(k, a, b - h, c, order)) / (2 * h);
            double dc = (rftest::naivePolynomial(k, a, b, c + h, order) - rftest::naivePolynomial(k, a, b, c - h, order)) / (2 * h);
            // The derivative routines take the terms already computed for the point, not the point
            // itself, so t must come from the same order and the same a, b, c.
            EXPECT_NEAR(rationalFunctionDerivA(k, t, order), da, 1e-8) << "order " << order;
            EXPECT_NEAR(rationalFunctionDerivB(k, t, order), db, 1e-8) << "order " << order;
            EXPECT_NEAR(rationalFunctionDerivC(k, t, order), dc, 1e-8) << "order " << order;
            // A constant has derivative exactly 0, so no tolerance is allowed here.
            if (order == 0) {
                EXPECT_EQ(rationalFunctionDerivA(k, t, order), 0.0);
                EXPECT_EQ(rationalFunctionDerivC(k, t, order), 0.0);
            }
        }
    }
}

TEST(RationalFunctionToXY, freshRecordEvaluatesToZeroAndOrderZeroIsARatioOfConstants)
{
    RFunctions *rf = kpho_RationalFunctionCreate(1, 3, 3, 0, -1, -1, 0, nullptr);
    rf->validForward = 1;
    // Starts away from the expected 0, so outputs left unwritten would fail the checks.
    double x = 5, y = 5;
    Kerr_ErrorReport *err = nullptr;
    kpho_RationalFunctionToXY(rf, 12.0, -7.0, 300.0, &x, &y, &err);
    EXPECT_EQ(err, nullptr);
    EXPECT_EQ(x, 0.0);
    EXPECT_EQ(y, 0.0);
    kpho_RationalFunctionFree(rf, nullptr);

    // Now the inverse pair at order 0 with the forward pair absent. Each function is one constant
    // over another, so the large inputs must not matter: 3 / 4 = 0.75 and -1 / 8 = -0.125, both
    // exact in binary.
    rf = kpho_RationalFunctionCreate(0, -1, -1, 0, 0, 0, 0, nullptr);
    rf->validInverse = 1;
    rf->xNumerator.values[0] = 3.0;
    rf->xDenominator.values[0] = 4.0;
    rf->yNumerator.values[0] = -1.0;
    rf->yDenominator.values[0] = 8.0;
    kpho_RationalFunctionToXY(rf, 1e6, -2e5, 9.0, &x, &y, &err);
    EXPECT_EQ(err, nullptr);
    EXPECT_EQ(x, 0.75);
    EXPECT_EQ(y, -0.125);
    kpho_RationalFunctionFree(rf, nullptr);
}

TEST(RationalFunctionToXY, withoutNormalisationIgnoresScalesAndOffsets)
{
    RFunctions *rf = kpho_RationalFunctionCreate(1, 1, 1, 0, -1, -1, 0, nullptr);
    rf->validForward = 1;
    // Entry 0 is the constant term, entries 1 to 3 belong to the three inputs in order.
    rf->SampleNumerator.values[1] = 2.0; /* x = 2a */
    rf->RowNumerator.values[3] = 1.0;    /* y = c */
    // Values that would show if they were applied. For x, 1.5 would become 0.15, the function 0.3,
    // and the output 0.3 * 13 - 9 = -5.1 instead of 3.
    for (int k = 0; k < 5; k++) {
        rf->Scales[k] = 10.0 + k;
        rf->Offsets[k] = -3.0 * k;
    }
    double x = 0, y = 0;
    kpho_RationalFunctionToXY(rf, 1.5, 2.0, 4.0, &x, &y, nullptr);
    EXPECT_EQ(x, 3.0);
    EXPECT_EQ(y, 4.0);
    kpho_RationalFunctionFree(rf, nullptr);
}

TEST(RationalFunctionToXY, sharedDenominatorDividesByTheFirstDenominator)
{
    RFunctions *rf = kpho_RationalFunctionCreate(1, 1, 1, 1, -1, -1, 0, nullptr);
    rf->validForward = 1;
    rf->SampleNumerator.values[0] = 6.0;
    rf->RowNumerator.values[0] = 9.0;
    rf->SampleDenominator.values[0] = 3.0;
    rf->RowDenominator.values[0] = 100.0; /* not used under the shared flag */
    double x = 0, y = 0;
    // At the origin only the constant terms count: 6 / 3 = 2 and 9 / 3 = 3. Dividing y by its own
    // denominator would give 0.09.
    kpho_RationalFunctionToXY(rf, 0, 0, 0, &x, &y, nullptr);
    EXPECT_EQ(x, 2.0);
    EXPECT_EQ(y, 3.0);
    kpho_RationalFunctionFree(rf, nullptr);
}

// One evaluation that is refused or accepted. The valid field goes into the flag of the direction
// under test, a null text means success, and the last two fields tell whether each output was
// stored.
struct FailureCase {
    const char *name;
    int forward;
    int valid;
    double xDenominator, yDenominator;
    const char *text;
    bool xWritten, yWritten;
};

TEST(RationalFunctionToXY, failureTable)
{
    // The functions are handled one after the other: x is stored before the y denominator is
    // looked at, so a zero y denominator still leaves x = 1 / 2 behind. Only an exact zero is
    // refused; 1e-300 passes and gives about 1e300, still within double range.
    const FailureCase cases[] = {
        {"invalid forward pair", 1, 0, 1.0, 1.0, "Invalid forward form.", false, false},
        {"invalid inverse pair", 0, 0, 1.0, 1.0, "Invalid inverse form.", false, false},
        {"zero x denominator", 1, 1, 0.0, 1.0, "Invalid denominator.", false, false},
        {"zero y denominator", 1, 1, 2.0, 0.0, "Invalid denominator.", true, false},
        {"zero inverse y denominator", 0, 1, 2.0, 0.0, "Invalid denominator.", true, false},
        {"tiny denominators accepted", 1, 1, 1e-300, 1e-300, nullptr, true, true},
    };
    for (const FailureCase &c : cases) {
        RFunctions *rf = kpho_RationalFunctionCreate(c.forward, 1, 1, 0, 1, 1, 0, nullptr);
        RFCoefficientArray *n1 = c.forward ? &rf->SampleNumerator : &rf->xNumerator;
        RFCoefficientArray *d1 = c.forward ? &rf->SampleDenominator : &rf->xDenominator;
        RFCoefficientArray *n2 = c.forward ? &rf->RowNumerator : &rf->yNumerator;
        RFCoefficientArray *d2 = c.forward ? &rf->RowDenominator : &rf->yDenominator;
        n1->values[0] = 1.0;
        n2->values[0] = 1.0;
        d1->values[0] = c.xDenominator;
        d2->values[0] = c.yDenominator;
        // The flag of the opposite direction keeps its creation value 0, so the evaluation must
        // look at the flag of its own direction.
        if (c.forward) rf->validForward = c.valid;
        else rf->validInverse = c.valid;
        // Marks an output as not written; none of the cases can compute -77.
        double x = -77.0, y = -77.0;
        Kerr_ErrorReport *err = nullptr;
        kpho_RationalFunctionToXY(rf, 0.5, 0.5, 0.5, &x, &y, &err);
        if (c.text) {
            ASSERT_NE(err, nullptr) << c.name;
            EXPECT_EQ(reportText(err), c.text) << c.name;
            EXPECT_EQ(kerr_ErrorReportSeverity(err), 2) << c.name;
        } else {
            EXPECT_EQ(err, nullptr) << c.name << ": " << reportText(err);
        }
        if (c.xWritten) EXPECT_EQ(x, 1.0 / c.xDenominator) << c.name;
        else EXPECT_EQ(x, -77.0) << c.name << ": x written";
        if (c.yWritten) EXPECT_EQ(y, 1.0 / c.yDenominator) << c.name;
        else EXPECT_EQ(y, -77.0) << c.name << ": y written";
        kerr_DeleteErrorReportEx(&err);
        kpho_RationalFunctionFree(rf, nullptr);
    }
    double x = -77.0, y = -77.0;
    Kerr_ErrorReport *err = nullptr;
    // A missing record is reported before either output is touched.
    kpho_RationalFunctionToXY(nullptr, 0, 0, 0, &x, &y, &err);
    EXPECT_EQ(reportText(err), "Rational function not available.");
    EXPECT_EQ(x, -77.0);
    EXPECT_EQ(y, -77.0);
    kerr_DeleteErrorReportEx(&err);
}

/* With normalisation on, a failing y denominator leaves x as the first
 * function's value before denormalisation and y unwritten; a success
 * denormalises both. Offsets and scales are chosen so that a denormalised
 * x would be told apart from the raw one. */
TEST(RationalFunctionToXY, failingYDenominatorLeavesXUndenormalisedAndYUnwritten)
{
    struct Case {
        const char *name;
        int forward;
        double yDenominator;
        double wantX, wantY; /* -77 for unwritten */
    };
    /* numerators 3 and 5 (constants), x denominator 2: x = 1.5 normalised;
     * forward results use indices 3 and 4, inverse results 0 and 1 */
    const Case cases[] = {
        {"forward, y denominator 0", 1, 0.0, 1.5, -77.0},
        {"inverse, y denominator 0", 0, 0.0, 1.5, -77.0},
        {"forward, both valid", 1, 4.0, 1.5 * 10.0 + 100.0, 1.25 * 20.0 + 200.0},
        {"inverse, both valid", 0, 4.0, 1.5 * 1000.0 + 10000.0, 1.25 * 2000.0 + 20000.0},
    };
    for (const Case &c : cases) {
        RFunctions *rf = kpho_RationalFunctionCreate(c.forward, 1, 1, 0, 1, 1, 0, nullptr);
        ASSERT_NE(rf, nullptr);
        rf->UseNormalization = 1;
        // Each index has its own scale and offset. Forward gives 1.5 * 10 + 100 = 115 and 1.25 *
        // 20 + 200 = 225; inverse gives 11500 and 22500, so mixing up the directions cannot go
        // unnoticed.
        const double scales[5] = {1000.0, 2000.0, 3.0, 10.0, 20.0};
        const double offsets[5] = {10000.0, 20000.0, 7.0, 100.0, 200.0};
        for (int k = 0; k < 5; k++) {
            rf->Scales[k] = scales[k];
            rf->Offsets[k] = offsets[k];
        }
        (c.forward ? rf->SampleNumerator : rf->xNumerator).values[0] = 3.0;
        (c.forward ? rf->SampleDenominator : rf->xDenominator).values[0] = 2.0;
        (c.forward ? rf->RowNumerator : rf->yNumerator).values[0] = 5.0;
        (c.forward ? rf->RowDenominator : rf->yDenominator).values[0] = c.yDenominator;
        if (c.forward) rf->validForward = 1;
        else rf->validInverse = 1;
        double x = -77.0, y = -77.0;
        Kerr_ErrorReport *err = nullptr;
        // The input values have no influence, because every coefficient other than the constants
        // is still 0 from creation.
        kpho_RationalFunctionToXY(rf, 0.25, 0.5, 0.75, &x, &y, &err);
        if (c.yDenominator == 0.0) EXPECT_EQ(reportText(err), "Invalid denominator.") << c.name;
        else EXPECT_EQ(err, nullptr) << c.name << ": " << reportText(err);
        // Exact comparison is possible because all values involved are exactly representable in
        // binary.
        EXPECT_EQ(x, c.wantX) << c.name;
        EXPECT_EQ(y, c.wantY) << c.name;
        kerr_DeleteErrorReportEx(&err);
        kpho_RationalFunctionFree(rf, nullptr);
    }
}

/* A pair flagged valid that holds fewer coefficients than its order needs
 * (none at order -1) is refused instead of being read past its end. */
TEST(RationalFunctionToXY, refusesAValidFlaggedPairWithoutItsCoefficients)
{
    RFunctions *rf = kpho_RationalFunctionCreate(1, -1, -1, 0, -1, -1, 0, nullptr);
    // The flag alone claims a usable pair, although order -1 left all the arrays null.
    rf->validForward = 1;
    double x = -77.0, y = -77.0;
    Kerr_ErrorReport *err = nullptr;
    kpho_RationalFunctionToXY(rf, 0, 0, 0, &x, &y, &err);
    EXPECT_EQ(reportText(err), "Invalid forward form.");
    EXPECT_EQ(x, -77.0);
    kerr_DeleteErrorReportEx(&err);
    kpho_RationalFunctionFree(rf, nullptr);

    rf = kpho_RationalFunctionCreate(0, 1, 1, 0, 1, 1, 0, nullptr);
    rf->validInverse = 1;
    rf->MapyOrder = 3; /* claims 20 coefficients, holds 4 */
    kpho_RationalFunctionToXY(rf, 0, 0, 0, &x, &y, &err);
    EXPECT_EQ(reportText(err), "Invalid inverse form.");
    // The x function here is complete and would give 0 / 1 = 0. That x keeps its marker shows that
    // both functions are checked before the first one is evaluated.
    EXPECT_EQ(x, -77.0);
    kerr_DeleteErrorReportEx(&err);
    kpho_RationalFunctionFree(rf, nullptr);
}

} // namespace
