// Rational function model and transform records: comparison of two models
// field by field, copies, the MIF form (also through a node-tree file), the
// text encoding through a recording output function, and the one-time
// run-time fill.
#include "blockkit/rfmodel/rfmodel.h"
#include "blockkit/rfmodel/tests/support/rf_fixtures.h"
#include "host/hostcore/kerr_testctl.h"
#include "host/hostcore/khfa.h"
#include "host/hostcore/kimg_testctl.h"
#include "host/hostcore/kmsc.h"
#include "host/hostcore/kmsc_testctl.h"
#include "host/hostcore/kstr.h"

#include <gtest/gtest.h>

#include <sys/stat.h>
#include <unistd.h>

#include <cstdarg>
#include <cstdio>
#include <cstring>
#include <functional>
#include <string>
#include <vector>

namespace {

// Accepts a null report, because the assertions below stream it into their messages also when no
// report was made.
std::string reportText(const Kerr_ErrorReport *err)
{
    return err ? kerr_ErrorReportText(err) : std::string("(no report)");
}

/* A field of a packed record as a value (never bound by reference). */
template <class T>
T byValue(T value)
{
    // The test macros take their arguments by reference, and a reference must not be bound to a
    // field of a packed record, which may be misaligned. Passing by value makes an aligned copy
    // first.
    return value;
}

// The process id in the name keeps test processes that run side by side from writing to the same
// file. The result of mkdir is ignored because the directory usually exists already; only its last
// level is created.
std::string tmpPath(const std::string &name)
{
    std::string dir = std::string(KT_BINARY_DIR) + "/tmp";
    mkdir(dir.c_str(), 0700);
    return dir + "/" + name + "_" + std::to_string(getpid());
}

// The count includes the terminating zero: "meters" is stored with count 7, and a null text with a
// null pointer and count 0. The old text is freed before the new one is copied, so the argument
// must not point into the field itself.
void setText(Kprj_CharStr *s, const char *text)
{
    kmsc_HeapFree(s->data);
    s->data = text ? kstr_Duplicate(text) : nullptr;
    s->count = text ? (int32_t)strlen(text) + 1 : 0;
}

// Replaces the whole array and takes the count from the vector; an empty vector leaves a null
// pointer with count 0. The block comes from the kmsc heap, because the field's values are
// released with kmsc_HeapFree.
void setArray(RFCoefficientArray *a, const std::vector<double> &values)
{
    kmsc_HeapFree(a->values);
    a->values = nullptr;
    a->count = (int32_t)values.size();
    if (values.empty()) return;
    a->values = (double *)kmsc_HeapMalloc(sizeof(double) * values.size());
    for (size_t i = 0; i < values.size(); i++) a->values[i] = values[i];
}

/* A model with every field away from its default: an order-3 forward pair
 * with an order-2 inverse, names, affines, seeds, calibration and a UTM
 * reference projection. */
RF_Model *fullModel(bool withProjection = true)
{
    RF_Model *m = kpho_RFCreate(nullptr);
    rftest::FrameCamera cam = rftest::frameCamera(900, 1100, 2500, 0.05, -0.08, 0.4, 9000, 4000, 4000);
    m->RFcoeffs = rftest::wobblyForwardRecord(cam, rftest::standardScene(), 2e-4, 5, 2, 2, 0);
    // The fixed seed makes two calls build equal models, which the test with two separately built
    // models relies on.
    std::mt19937 rng(3);
    std::uniform_real_distribution<double> u(-1, 1);
    for (RFCoefficientArray *a : {&m->RFcoeffs->xNumerator, &m->RFcoeffs->yNumerator})
        for (int k = 0; k < a->count; k++) a->values[k] = u(rng);
    // The numerators filled above are arbitrary numbers and do not invert the forward pair. That
    // is enough for comparing, copying and encoding, which is what these tests do with the inverse
    // part.
    m->RFcoeffs->validInverse = 1;
    m->demsource = KMOD_DEM_FILE;
    setText(&m->demfilename, "/data/dem/Site.img");
    setText(&m->demzunits, "meters");
    const double a[4][6] = {{1.01, 0.02, 3, -0.01, 0.99, -4},
                            {0.98, -0.01, 12, 0.015, 1.02, 7},
                            {1.0, 0.003, -2, 0.002, 1.0, 1},
                            {0.97, 0.0, 5, 0.0, 1.03, -6}};
    // Each row holds six doubles. The rows go to forward source, forward target, inverse source
    // and inverse target, in this order, and no two are alike, so a mix-up of two affines shows.
    memcpy(m->forSrcAffine, a[0], sizeof a[0]);
    memcpy(m->forDstAffine, a[1], sizeof a[1]);
    memcpy(m->invSrcAffine, a[2], sizeof a[2]);
    memcpy(m->invDstAffine, a[3], sizeof a[3]);
    m->z_mean = 123.25;
    // Tests below index into these two arrays: seed 4, calibration value 12, and calibration value
    // 3, which one test expects to be 0. Shortening or reordering them breaks those tests.
    setArray(&m->pix2obj, {10, 0.25, 0.01, 20, -0.02, 0.25});
    setArray(&m->calibdata, {1, 0.5, 1, 0, 0.25, 0, 1, -0.5, 1, 0, 0.75, 0, 1});
    if (withProjection) {
        m->refParms = kprj_ProParametersCreateByName("UTM", nullptr);
        m->refParms->proZone = 33;
    }
    return m;
}

/* ---- comparison ---- */

struct SameCase {
    const char *name;
    // Runs on a private copy of the base model, so it may free or replace anything that the copy
    // owns.
    std::function<void(RF_Model *)> change;
    // The expected result, required with the two models in either order.
    int32_t same;
};

// Pairs of small and larger changes bracket the tolerances: coefficients 1e-11 apart still count
// as equal and 1e-9 apart do not, while for z_mean the limit lies between 5e-8 and 1e-6. File
// names are compared with letter case, height units without it.
TEST(RFsAreSame, tableOfPerturbationsOfEveryField)
{
    const SameCase cases[] = {
        {"unchanged copy", [](RF_Model *) {}, 1},
        {"height source", [](RF_Model *m) { m->demsource = KMOD_DEM_CONSTANT; }, 0},
        {"file name text, heights from the file", [](RF_Model *m) { m->demfilename.data[7] = 'X'; }, 0},
        {"file name only in letter case", [](RF_Model *m) { m->demfilename.data[10] = 's'; }, 0},
        {"file name count", [](RF_Model *m) { setText(&m->demfilename, "/data/dem/Site2.img"); }, 0},
        {"height unit only in letter case", [](RF_Model *m) { setText(&m->demzunits, "METERS"); }, 1},
        {"height unit text", [](RF_Model *m) { setText(&m->demzunits, "meterz"); }, 0},
        {"height unit count", [](RF_Model *m) { setText(&m->demzunits, "feet"); }, 0},
        {"forward source affine by 1e-11", [](RF_Model *m) { m->forSrcAffine[2] += 1e-11; }, 1},
        {"forward source affine by 1e-9", [](RF_Model *m) { m->forSrcAffine[4] += 1e-9; }, 0},
        {"forward target affine by 1e-9", [](RF_Model *m) { m->forDstAffine[5] += 1e-9; }, 0},
        {"inverse affines, far apart",
         [](RF_Model *m) {
             // The inverse affines take no part in the comparison, so even a change from 1 to 7
             // leaves the models the same. Tests that care about these fields must compare them on
             // their own.
             m->invSrcAffine[0] = 7;
             m->invDstAffine[5] = -70;
         },
         1},
        {"z_mean by 5e-8", [](RF_Model *m) { m->z_mean += 5e-8; }, 1},
        {"z_mean by 1e-6", [](RF_Model *m) { m->z_mean += 1e-6; }, 0},
        {"direction", [](RF_Model *m) { m->RFcoeffs->ForwardTransform = 0; }, 0},
        {"a scale by 1e-9", [](RF_Model *m) { m->RFcoeffs->Scales[2] += 1e-9; }, 0},
        {"an offset by 1e-11", [](RF_Model *m) { m->RFcoeffs->Offsets[3] += 1e-11; }, 1},
        {"normalisation flag", [](RF_Model *m) { m->RFcoeffs->UseNormalization = 0; }, 0},
        {"sample numerator by 1e-9", [](RF_Model *m) { m->RFcoeffs->SampleNumerator.values[13] += 1e-9; }, 0},
        {"row denominator by 1e-11", [](RF_Model *m) { m->RFcoeffs->RowDenominator.values[19] += 1e-11; }, 1},
        {"shared forward denominator flag", [](RF_Model *m) { m->RFcoeffs->SameForwardDenominator = 1; }, 0},
        {"inverse x numerator by 1e-9", [](RF_Model *m) { m->RFcoeffs->xNumerator.values[9] += 1e-9; }, 0},
        {"inverse y denominator count", [](RF_Model *m) { m->RFcoeffs->yDenominator.count = 4; }, 0},
        {"validForward", [](RF_Model *m) { m->RFcoeffs->validForward = 0; }, 0},
        {"validInverse", [](RF_Model *m) { m->RFcoeffs->validInverse = 0; }, 0},
        {"a seed by 1e-9", [](RF_Model *m) { m->pix2obj.values[4] += 1e-9; }, 0},
        {"seed count",
         [](RF_Model *m) {
             // The five remaining seeds equal the first five of the base model, so only the count
             // can tell the two apart.
             setArray(&m->pix2obj, {10, 0.25, 0.01, 20, -0.02});
         },
         0},
        {"a calibration value by 1e-9", [](RF_Model *m) { m->calibdata.values[12] += 1e-9; }, 0},
        {"projection of one model absent",
         [](RF_Model *m) {
             // The free function takes the address of a pointer. A local copy supplies an aligned
             // one, and the field is then cleared by hand so that deleting the model does not free
             // the projection a second time.
             Kprj_ProParameters *p = m->refParms;
             kprj_ProParametersFree(&p);
             m->refParms = nullptr;
         },
         1},
        {"projection zone", [](RF_Model *m) { m->refParms->proZone = 34; }, 0},
        {"rational functions of one model absent",
         [](RF_Model *m) {
             // The field is cleared after the free because the model is still compared and then
             // deleted with everything it holds.
             kpho_RationalFunctionFree(m->RFcoeffs, nullptr);
             m->RFcoeffs = nullptr;
         },
         0},
    };
    ktc_PrintedReportsQuiet(1);
    RF_Model *base = fullModel();
    for (const SameCase &c : cases) {
        // A fresh copy for every case keeps the changes from adding up. The first case, without
        // any change, shows that a copy by itself compares as equal, which the other rows depend
        // on.
        RF_Model *other = kpho_RFCopy(base, nullptr);
        ASSERT_NE(other, nullptr) << c.name;
        c.change(other);
        EXPECT_EQ(kpho_RFsAreSame(base, other), c.same) << c.name;
        EXPECT_EQ(kpho_RFsAreSame(other, base), c.same) << c.name << " (swapped)";
        // Functions absent on both sides count as equal, absent on one side as different. Only
        // this case has a model without functions, so the first half is checked here.
        if (c.name == std::string("rational functions of one model absent")) {
            EXPECT_EQ(kpho_RFsAreSame(other, other), 1);
        }
        kpho_RFDelete(other);
    }
    EXPECT_EQ(kpho_RFsAreSame(nullptr, nullptr), 1);
    EXPECT_EQ(kpho_RFsAreSame(base, nullptr), 0);
    kpho_RFDelete(base);
    ktc_PrintedReportsQuiet(0);
}

// The same two models are compared twice and only the height source changes in between, so the
// change from same to different can come only from the file name.
TEST(RFsAreSame, fileNamesDoNotCountWithAConstantHeight)
{
    RF_Model *a = fullModel(), *b = fullModel();
    a->demsource = b->demsource = KMOD_DEM_CONSTANT;
    setText(&b->demfilename, "/elsewhere/other_name.img");
    EXPECT_EQ(kpho_RFsAreSame(a, b), 1);
    a->demsource = b->demsource = KMOD_DEM_FILE;
    EXPECT_EQ(kpho_RFsAreSame(a, b), 0);
    kpho_RFDelete(a);
    kpho_RFDelete(b);
}

/* ---- copies ---- */

TEST(RFCopy, equalsTheSourceAndIsIndependentOfIt)
{
    // Counted before the first allocation and again after the last delete; an equal count means
    // that both models released all their blocks.
    int64_t live = ktc_HeapLiveBlocks();
    RF_Model *source = fullModel();
    RF_Model *copy = kpho_RFCopy(source, nullptr);
    ASSERT_NE(copy, nullptr);
    EXPECT_EQ(kpho_RFsAreSame(source, copy), 1);
    /* pointer fields of the packed records are compared by value */
    EXPECT_NE(byValue(copy->RFcoeffs), byValue(source->RFcoeffs));
    // A pointer shared between source and copy would be released by both deletes at the end, so
    // every owned block has to be a block of its own.
    EXPECT_NE(byValue(copy->RFcoeffs->SampleNumerator.values), byValue(source->RFcoeffs->SampleNumerator.values));
    EXPECT_NE(byValue(copy->demfilename.data), byValue(source->demfilename.data));
    EXPECT_NE(byValue(copy->pix2obj.values), byValue(source->pix2obj.values));
    EXPECT_NE(byValue(copy->refParms), byValue(source->refParms));
    // The model comparison also passes when one projection is absent, so the copied projection is
    // compared directly.
    EXPECT_EQ(kprj_ProParametersEqual(copy->refParms, source->refParms, nullptr), 1);
    /* the inverse affines are copied though the comparison ignores them */
    for (int k = 0; k < 6; k++) EXPECT_EQ(byValue(copy->invDstAffine[k]), byValue(source->invDstAffine[k]));
    /* changing the source leaves the copy as it was */
    double before = copy->RFcoeffs->RowNumerator.values[5];
    source->RFcoeffs->RowNumerator.values[5] += 1.0;
    // Value 3 was 0 and character 1 was the 'd' of "/data", as the checks on the copy below
    // expect.
    source->calibdata.values[3] = 99;
    source->demfilename.data[1] = 'Q';
    EXPECT_EQ(copy->RFcoeffs->RowNumerator.values[5], before);
    EXPECT_EQ(copy->calibdata.values[3], 0.0);
    EXPECT_EQ(copy->demfilename.data[1], 'd');
    kpho_RFDelete(source);
    kpho_RFDelete(copy);
    EXPECT_EQ(ktc_HeapLiveBlocks(), live);
}

TEST(RFXformCopy, copiesTheModelAndLeavesTheRunTimePartEmpty)
{
    int64_t live = ktc_HeapLiveBlocks();
    Kerr_ErrorReport *err = nullptr;
    // The transform takes the model over: the model is not deleted here, yet the block count at
    // the end must return to its start.
    RFXform *xform = kpho_RFXformGetFromRFData(fullModel(), &err);
    ASSERT_NE(xform, nullptr);
    EXPECT_EQ(err, nullptr);
    // The flag is set by hand without a real fill. A copy that merely duplicated it would claim a
    // prepared run-time part while its pointers are null, and a later fill would then be skipped.
    xform->filled = 1;
    RFXform *copy = kpho_RFXformCopy(xform, &err);
    ASSERT_NE(copy, nullptr);
    EXPECT_EQ(err, nullptr);
    EXPECT_NE(copy->model, xform->model);
    EXPECT_EQ(kpho_RFsAreSame(copy->model, xform->model), 1);
    EXPECT_EQ(copy->filled, 0);
    EXPECT_EQ(copy->projection, nullptr);
    EXPECT_EQ(copy->elevationLayer, nullptr);
    EXPECT_EQ(copy->mapToElevationXform, nullptr);
    kpho_RFXformDelete(copy);
    kpho_RFXformDelete(xform);
    EXPECT_EQ(ktc_HeapLiveBlocks(), live);
}

/* A record whose pair (forward or inverse) shares one denominator between
 * functions of two orders, with coefficients of its own: the first
 * function's denominator serves both, as the evaluation takes it. */
RFunctions *sharedDenominatorRecord(bool forward, int32_t first, int32_t second)
{
    // Both orders and the shared flag go to the pair under test. The other pair is created with
    // order 1 and its own denominators, and is not marked valid here.
    RFunctions *rf = kpho_RationalFunctionCreate(forward, forward ? first : 1, forward ? second : 1, forward,
                                                 forward ? 1 : first, forward ? 1 : second, !forward, nullptr);
    if (forward) {
        // The orders are written again after creation, so the record holds exactly these two,
        // whatever creation makes of differing orders with a shared denominator.
        rf->SampleOrder = first;
        rf->RowOrder = second;
    } else {
        rf->MapxOrder = first;
        rf->MapyOrder = second;
    }
    RFCoefficientArray *n1 = forward ? &rf->SampleNumerator : &rf->xNumerator;
    RFCoefficientArray *d1 = forward ? &rf->SampleDenominator : &rf->xDenominator;
    RFCoefficientArray *n2 = forward ? &rf->RowNumerator : &rf->yNumerator;
    RFCoefficientArray *d2 = forward ? &rf->RowDenominator : &rf->yDenominator;
    // A polynomial in three variables of order n has (n+1)(n+2)(n+3)/6 terms: 1, 4, 10 and 20 for
    // orders 0 to 3. Any other order would be treated here as 3.
    const int32_t count1 = first == 0 ? 1 : first == 1 ? 4 : first == 2 ? 10 : 20;
    const int32_t count2 = second == 0 ? 1 : second == 1 ? 4 : second == 2 ? 10 : 20;
    std::vector<double> a, b, c, d;
    for (int32_t k = 0; k < count1; k++) {
        a.push_back(0.3 + 0.1 * k);
        b.push_back(k == 0 ? 1.0 : 0.01 * k);
    }
    // The second denominator gets coefficients unlike the first (-0.02 k against 0.01 k), so an
    // evaluation or copy that confuses the two gives other numbers.
    for (int32_t k = 0; k < count2; k++) {
        c.push_back(-0.2 + 0.05 * k);
        d.push_back(k == 0 ? 1.0 : -0.02 * k);
    }
    // Each array takes the count of its own function: with orders 1 and 3 the first pair of arrays
    // has 4 values and the second 20, although one denominator serves both.
    setArray(n1, a);
    setArray(d1, b);
    setArray(n2, c);
    setArray(d2, d);
    (forward ? rf->validForward : rf->validInverse) = 1;
    return rf;
}

/* A model whose pair shares a denominator between functions of two orders
 * is valid (it evaluates) and is copied as it is, orders and coefficients,
 * where the copy was refused as "No memory". */
TEST(RFXformCopy, aSharedDenominatorOfFunctionsOfTwoOrdersIsCopiedAsItIs)
{
    struct SharedCase {
        const char *name;
        bool forward;
        int32_t first, second;
    } cases[] = {{"forward, sample order 1, row order 3", true, 1, 3},
                 {"forward, sample order 3, row order 1", true, 3, 1},
                 {"inverse, x order 0, y order 2", false, 0, 2}};
    ktc_PrintedReportsQuiet(1);
    for (const SharedCase &c : cases) {
        SCOPED_TRACE(c.name);
        const int64_t live = ktc_HeapLiveBlocks();
        RF_Model *m = kpho_RFCreate(nullptr);
        m->RFcoeffs = sharedDenominatorRecord(c.forward, c.first, c.second);
        RFXform *xform = kpho_RFXformGetFromRFData(m, nullptr);
        ASSERT_NE(xform, nullptr);
        // Evaluates the points (-0.5, 0.8), (0.1, 0.2) and (0.7, -0.4) at height 0.2 and returns
        // the six results in a fixed order, so that source and copy can be compared as whole
        // vectors.
        auto evaluate = [](const RF_Model *model) {
            std::vector<double> out;
            for (double a : {-0.5, 0.1, 0.7}) {
                double x = 0, y = 0;
                Kerr_ErrorReport *err = nullptr;
                kpho_RationalFunctionToXY(model->RFcoeffs, a, 0.3 - a, 0.2, &x, &y, &err);
                EXPECT_EQ(err, nullptr) << reportText(err);
                kerr_DeleteErrorReportEx(&err);
                out.insert(out.end(), {x, y});
            }
            return out;
        };
        const std::vector<double> source = evaluate(m);
        // Cleared after the source was evaluated, so the count below covers the copy alone. The
        // count matters because the model copy shows and deletes its reports instead of passing
        // them on; a null report alone would not prove success.
        ktc_PrintedReportsClear();
        Kerr_ErrorReport *err = nullptr;
        RFXform *copy = kpho_RFXformCopy(xform, &err);
        EXPECT_EQ(err, nullptr) << reportText(err);
        EXPECT_EQ(ktc_PrintedReportCount(), 0) << ktc_PrintedReportText(0);
        ASSERT_NE(copy, nullptr);
        EXPECT_EQ(kpho_RFsAreSame(copy->model, m), 1);
        const RFunctions *to = copy->model->RFcoeffs;
        EXPECT_EQ(c.forward ? to->SampleOrder : to->MapxOrder, c.first);
        EXPECT_EQ(c.forward ? to->RowOrder : to->MapyOrder, c.second);
        // Exact equality is intended: equal coefficients sent through the same evaluation must
        // give identical doubles, without any tolerance.
        EXPECT_EQ(evaluate(copy->model), source);
        kpho_RFXformDelete(copy);
        kpho_RFXformDelete(xform);
        EXPECT_EQ(ktc_HeapLiveBlocks(), live);
    }
    ktc_PrintedReportsClear();
}

/* ---- MIF form ---- */

/* Takes the model over (it goes with its transform). */
void expectRoundTrip(RF_Model *model, const char *what)
{
    // The assertions that stop need a function returning void and leave only this function, not
    // the calling test. After such a stop the cleanup below is skipped, so the caller's block
    // count fails as well.
    Kerr_ErrorReport *err = nullptr;
    RFXform *xform = kpho_RFXformGetFromRFData(model, &err);
    void *object = nullptr;
    Kmif_Design *design = nullptr;
    kpho_RFXformConvertToMIFable(xform, &object, &design, &err);
    ASSERT_EQ(err, nullptr) << what << ": " << reportText(err);
    ASSERT_NE(object, nullptr) << what;
    ASSERT_NE(design, nullptr) << what;
    EXPECT_STREQ(kmif_DesignName(design), "RF_Model");
    // The MIF object has the layout of RF_Model itself, so the size stated by the design must
    // follow every change of that struct.
    EXPECT_EQ(kmif_DesignObjectBytes(design), (int32_t)sizeof(RF_Model));

    RFXform *back = kpho_RFXformConvertFromMIFable(object, design, &err);
    ASSERT_NE(back, nullptr) << what << ": " << reportText(err);
    EXPECT_EQ(kpho_RFsAreSame(model, back->model), 1) << what;
    // The model comparison ignores a projection that only one side has, so its presence is checked
    // separately before its content.
    EXPECT_EQ(back->model->refParms != nullptr, model->refParms != nullptr) << what;
    if (model->refParms) {
        EXPECT_EQ(kprj_ProParametersEqual(model->refParms, back->model->refParms, nullptr), 1);
    }
    for (int k = 0; k < 6; k++)
        EXPECT_EQ(byValue(back->model->invSrcAffine[k]), byValue(model->invSrcAffine[k])) << what;
    // Deleted before the object is written to the file, so the object must not share blocks with
    // the transform made from it.
    kpho_RFXformDelete(back);

    /* The same object through a node-tree file. */
    std::string path = tmpPath("rfmodel_mif");
    // The file is closed after writing and opened again for reading, so the object read below
    // comes from the stored file and not from the state of the writing handle.
    Khfa_File *file = khfa_FileCreate(path.c_str(), nullptr, &err, 0);
    ASSERT_NE(file, nullptr) << reportText(err);
    ASSERT_EQ(khfa_ObjectWrite(file, nullptr, "RFModel", "RF_Model", KHFA_PLACE_FIRST_CHILD, object, design, &err), 1)
        << reportText(err);
    ASSERT_EQ(khfa_FileClose(file, &err), 1) << reportText(err);
    file = khfa_FileOpen(path.c_str(), "rb", nullptr, &err, 0);
    ASSERT_NE(file, nullptr) << reportText(err);
    // The design describes the memory to allocate as well as the file content, so the design of
    // the written object is used for reading too.
    void *stored = kmif_ObjectAllocate(design, &err);
    ASSERT_EQ(khfa_ObjectRead(file, ":", "RFModel", 12, stored, design, &err), 1) << reportText(err);
    khfa_FileClose(file, nullptr);
    RFXform *read = kpho_RFXformConvertFromMIFable(stored, design, &err);
    ASSERT_NE(read, nullptr) << what << ": " << reportText(err);
    EXPECT_EQ(kpho_RFsAreSame(model, read->model), 1) << what << " through a file";
    if (model->refParms) {
        EXPECT_EQ(kprj_ProParametersEqual(model->refParms, read->model->refParms, nullptr), 1);
    } else {
        EXPECT_EQ(byValue(read->model->refParms), nullptr);
    }
    kpho_RFXformDelete(read);
    // Both objects are freed before the design is destroyed, because freeing them needs its
    // description of their parts.
    kmif_ObjectFree(stored, design, nullptr);
    kmif_ObjectFree(object, design, nullptr);
    kmif_DesignDestroy(design);
    unlink(path.c_str());
    // Deleted last, because the model it owns is the reference for every comparison above.
    kpho_RFXformDelete(xform);
}

TEST(RFXformMIF, roundTripWithAndWithoutProjectionAlsoThroughANodeTreeFile)
{
    int64_t live = ktc_HeapLiveBlocks();
    expectRoundTrip(fullModel(true), "with a projection");
    expectRoundTrip(fullModel(false), "without a projection");
    RF_Model *plain = kpho_RFCreate(nullptr);
    // Apart from this order 1 forward pair the model keeps its defaults. Its inverse arrays have
    // count 0, so the conversion and the file must carry empty arrays as well.
    plain->RFcoeffs = kpho_RationalFunctionCreate(1, 1, 1, 0, -1, -1, 0, nullptr);
    expectRoundTrip(plain, "defaults");
    EXPECT_EQ(ktc_HeapLiveBlocks(), live);
}

TEST(RFXformMIF, conversionEdgeCases)
{
    Kerr_ErrorReport *err = nullptr;
    // The outputs start as non-null markers that are never dereferenced, so the checks for null
    // prove that the conversion clears them itself.
    void *object = (void *)1;
    Kmif_Design *design = (Kmif_Design *)1;
    RFXform *empty = kpho_RFXformCreate(nullptr);
    kpho_RFXformConvertToMIFable(empty, &object, &design, &err);
    EXPECT_EQ(err, nullptr) << "a transform without a model succeeds";
    EXPECT_EQ(object, nullptr);
    EXPECT_EQ(design, nullptr);
    kpho_RFXformConvertToMIFable(empty, nullptr, &design, &err);
    EXPECT_EQ(reportText(err), "Args");
    kerr_DeleteErrorReportEx(&err);
    kpho_RFXformDelete(empty);

    EXPECT_EQ(kpho_RFXformConvertFromMIFable(nullptr, nullptr, &err), nullptr);
    EXPECT_EQ(err, nullptr) << "a null object is no failure";
    RF_Model *m = kpho_RFCreate(nullptr);
    // A refused conversion leaves the object with the caller: the same model is passed again below
    // and deleted at the end.
    EXPECT_EQ(kpho_RFXformConvertFromMIFable(m, nullptr, &err), nullptr);
    EXPECT_EQ(reportText(err), "NULL xFormDesign");
    kerr_DeleteErrorReportEx(&err);
    /* a design without the refParms item */
    Kmif_Dictionary *d = kmif_DictionaryCreate(nullptr);
    // The design knows only the item demsource. The conversion looks for the projection item in
    // the design it is given, so the refusal depends on this design and not on the model.
    Kmif_Design *other = kmif_DesignCreate(d, "Other", nullptr, KMIF_INT32, "demsource", KMIF_END);
    EXPECT_EQ(kpho_RFXformConvertFromMIFable(m, other, &err), nullptr);
    EXPECT_EQ(reportText(err), "Cannot find refParms item");
    kerr_DeleteErrorReportEx(&err);
    kmif_DictionaryDestroy(d, nullptr);
    kpho_RFDelete(m);
}

/* ---- text encoding ---- */

struct Recorder {
    // The two lists run in parallel: entry i of each belongs to call i, with the format as passed
    // and the text it produced.
    std::vector<std::string> formats, texts;
    // Call indexes start at 0, so the default of -1 never matches and no call fails.
    int failAt = -1; /* call index that returns a negative result */
};

// Stands in for the output function of the encoder. The encoder passes the address of its context
// pointer, hence the double indirection before the cast. The result is the length of the text, as
// with printf, which lets the encoder add up a total.
int32_t record(void **context, const char *format, ...)
{
    Recorder *r = (Recorder *)*context;
    char text[4096];
    va_list ap;
    va_start(ap, format);
    vsnprintf(text, sizeof text, format, ap);
    va_end(ap);
    r->formats.push_back(format);
    r->texts.push_back(text);
    // The call is recorded before it fails, so a failure at index 7 leaves 8 entries. The test of
    // the negative result counts on this.
    if ((int)r->formats.size() - 1 == r->failAt) return -5;
    return (int32_t)strlen(text);
}

// Expected texts go through the same formatting as the recorded ones, so padding and exponent
// style need not be written out by hand.
std::string fmt(const char *format, ...)
{
    char text[4096];
    va_list ap;
    va_start(ap, format);
    vsnprintf(text, sizeof text, format, ap);
    va_end(ap);
    return text;
}

TEST(RFEncode, exactCallSequenceOfADefaultModel)
{
    RF_Model *m = kpho_RFCreate(nullptr);
    m->RFcoeffs = kpho_RationalFunctionCreate(1, 1, 1, 0, -1, -1, 0, nullptr);
    // The format pads each number on the right to at least 25 characters, so blanks belong to the
    // text and to the total length.
    const char *six = ";%-25.15le %-25.15le %-25.15le %-25.15le %-25.15le %-25.15le";
    const char *five = ";%-25.15le %-25.15le %-25.15le %-25.15le %-25.15le";
    const char *value = " %-25.15le";
    std::vector<std::pair<std::string, std::string>> want = {
        {"%d", "1"},
        {";%d", ";0"},
        {";%d", ";0"},
    };
    // Each of the four affines starts as the identity, written as 1 0 0 0 1 0.
    for (int k = 0; k < 4; k++) want.push_back({six, fmt(six, 1.0, 0.0, 0.0, 0.0, 1.0, 0.0)});
    want.push_back({";%-25.15le", fmt(";%-25.15le", 0.0)});
    want.push_back({";%d", ";1"});
    // Five scales of one and five offsets of zero: a new record normalises to unchanged values.
    want.push_back({five, fmt(five, 1.0, 1.0, 1.0, 1.0, 1.0)});
    want.push_back({five, fmt(five, 0.0, 0.0, 0.0, 0.0, 0.0)});
    want.push_back({";%d %d %d", ";0 1 1"});
    // Four arrays for the forward pair, numerator and denominator in turn. Each is written as its
    // count, 4 at order 1, followed by one call per value; the odd ones are denominators and start
    // with 1.
    for (int f = 0; f < 4; f++) {
        want.push_back({";%d", ";4"});
        bool denominator = f % 2 == 1;
        for (int k = 0; k < 4; k++) want.push_back({value, fmt(value, denominator && k == 0 ? 1.0 : 0.0)});
    }
    // Orders of -1 mark the inverse pair as absent. Its four arrays are still written, each as a
    // count of 0 without values.
    want.push_back({";%d %d %d", ";0 -1 -1"});
    for (int f = 0; f < 4; f++) want.push_back({";%d", ";0"});
    want.push_back({";%d", ";0"});
    want.push_back({";%d %d", ";0 0"});
    want.push_back({";%d", ";0"});
    want.push_back({";%d", ";0"});
    want.push_back({";%d", ";0"}); /* no projection: the encoding ends */
    Recorder r;
    int32_t total = kpho_RFEncode(m, record, &r);
    // This must stop the test on a mismatch, because the loop below indexes the recorded lists by
    // the expected size.
    ASSERT_EQ(r.formats.size(), want.size());
    int32_t sum = 0;
    for (size_t i = 0; i < want.size(); i++) {
        EXPECT_EQ(r.formats[i], want[i].first) << "call " << i + 1;
        EXPECT_EQ(r.texts[i], want[i].second) << "call " << i + 1;
        sum += (int32_t)want[i].second.size();
    }
    // The encoder returns the sum of what its output function returned; the first three calls, for
    // example, add 1 + 2 + 2 = 5.
    EXPECT_EQ(total, sum);
    kpho_RFDelete(m);
}

TEST(RFEncode, stopsWithMinusOneAfterTheFirstNegativeResult)
{
    RF_Model *m = fullModel();
    Recorder all;
    int32_t total = kpho_RFEncode(m, record, &all);
    ASSERT_GT(total, 0);
    /* the projection's fields close the text: zone and names */
    EXPECT_EQ(all.texts[all.texts.size() - 2], ";WGS 84");
    // The failing calls cover the start, the middle and the very last call. The last index comes
    // from the complete recording above, so it follows the encoding when fields are added.
    for (int failAt : {0, 1, 7, 40, (int)all.formats.size() - 1}) {
        Recorder r;
        r.failAt = failAt;
        EXPECT_EQ(kpho_RFEncode(m, record, &r), -1) << "failing call " << failAt;
        EXPECT_EQ((int)r.formats.size(), failAt + 1) << "no call after the failing one";
    }
    kpho_RFDelete(m);
}

/* ---- run-time fill ---- */

TEST(RFXformFill, preparesOnceAndNotAgainAfterTheModelChanged)
{
    ktc_PrintedReportsQuiet(1);
    ktc_PrintedReportsClear();
    RF_Model *m = fullModel();
    // With a constant height the fill needs no elevation file, so it can succeed here with only
    // the projection to prepare.
    m->demsource = KMOD_DEM_CONSTANT;
    RFXform *xform = kpho_RFXformGetFromRFData(m, nullptr);
    Kerr_ErrorReport *err = nullptr;
    kpho_RFXformFillNoMIFData(xform, &err);
    EXPECT_EQ(err, nullptr);
    EXPECT_EQ(xform->filled, 1);
    EXPECT_NE(xform->projection, nullptr);
    EXPECT_EQ(byValue(xform->model->z_mean), 123.25);
    // Had the second fill looked at the model again, it would have tried to get this file and
    // shown a report. The count of 0 below shows that it stopped at the filled flag. A model
    // changed after the fill therefore does not update the run-time part.
    xform->model->demsource = KMOD_DEM_FILE; /* a file that does not exist */
    kpho_RFXformFillNoMIFData(xform, &err);
    EXPECT_EQ(err, nullptr);
    EXPECT_EQ(xform->filled, 1);
    EXPECT_EQ(xform->elevationLayer, nullptr);
    EXPECT_EQ(ktc_PrintedReportCount(), 0);
    kpho_RFXformDelete(xform);
    ktc_PrintedReportsQuiet(0);
}

struct FillFailure {
    const char *name;
    // Spoils one thing in an otherwise full model. The second argument is the path of the image
    // without layers, which only one case uses.
    std::function<void(RF_Model *, const std::string &)> setup;
    // Searched for within the shown report, which may hold more text around it.
    const char *text;
};

/* Each failure is shown (mode 0) and deleted; the out-parameter stays clear
 * and the transform is not marked prepared. */
TEST(RFXformFill, failuresAreShownAndLeaveTheTransformUnprepared)
{
    std::string empty = tmpPath("rf_dem_without_layers.img");
    Kerr_ErrorReport *err = nullptr;
    // Writes an image with no layers. The file can be found, so its case gets past the
    // missing-file check and fails at the next step.
    ktc_ImageWrite(empty.c_str(), nullptr, 0, nullptr, &err);
    ASSERT_EQ(err, nullptr) << reportText(err);
    const FillFailure cases[] = {
        {"no file name", [](RF_Model *m, const std::string &) { setText(&m->demfilename, nullptr); },
         "DEM file not available."},
        {"missing file", [](RF_Model *m, const std::string &) { setText(&m->demfilename, "/nonexistent/dem.img"); },
         "Cannot get DEM file."},
        {"file without layers", [](RF_Model *m, const std::string &f) { setText(&m->demfilename, f.c_str()); },
         "Cannot open DEM file."},
        {"projection that cannot be prepared", [](RF_Model *m, const std::string &) { m->refParms->proZone = 99; },
         "kprj_ProjectionInit failed"},
    };
    ktc_PrintedReportsQuiet(1);
    for (const FillFailure &c : cases) {
        ktc_PrintedReportsClear();
        // The full model takes its heights from a file, so the elevation steps run in the first
        // three cases. The last case keeps that setting but expects only the projection's report,
        // so the projection has to be prepared first and its failure has to end the fill.
        RF_Model *m = fullModel();
        c.setup(m, empty);
        RFXform *xform = kpho_RFXformGetFromRFData(m, nullptr);
        kpho_RFXformFillNoMIFData(xform, &err);
        EXPECT_EQ(err, nullptr) << c.name;
        EXPECT_EQ(xform->filled, 0) << c.name;
        // Stops the test unless there is exactly one report, because the checks below read report
        // 0.
        ASSERT_EQ(ktc_PrintedReportCount(), 1) << c.name;
        EXPECT_EQ(ktc_PrintedReportMode(0), 0) << c.name;
        EXPECT_NE(std::string(ktc_PrintedReportText(0)).find(c.text), std::string::npos)
            << c.name << ": " << ktc_PrintedReportText(0);
        kpho_RFXformDelete(xform);
    }
    ktc_PrintedReportsClear();
    // Even a null transform is answered with a shown report and not through the out-parameter.
    kpho_RFXformFillNoMIFData(nullptr, &err);
    EXPECT_EQ(err, nullptr);
    ASSERT_EQ(ktc_PrintedReportCount(), 1);
    EXPECT_NE(std::string(ktc_PrintedReportText(0)).find("Invalid input RF xform data."), std::string::npos);
    ktc_PrintedReportsQuiet(0);
    unlink(empty.c_str());
}

/* Runs `op` with the n-th allocation failing, for every n until one run
 * meets no failure; `op` frees what it got. The heap must hold as many
 * blocks afterwards as before each run. Returns how many runs failed one. */
int sweepFailedAllocations(const char *what, const std::function<void()> &op)
{
    int failed = 0;
    // The upper bound ends the sweep even if the operation should meet the failure in every run.
    for (int64_t n = 1; n < 5000; n++) {
        int64_t live = ktc_HeapLiveBlocks();
        // Arms the failure for the n-th allocation from here. An operation making 12 allocations
        // fails in runs 1 to 12, run 13 ends the loop and 12 is returned, provided that a failure
        // does not lead to extra allocations.
        ktc_HeapFailAt(n);
        op();
        // A failure still pending means that the operation finished with fewer than n allocations.
        // This has to be read before the next line disarms it.
        bool fired = !ktc_HeapFailPending();
        ktc_HeapFailAt(0);
        EXPECT_EQ(ktc_HeapLiveBlocks(), live) << what << ": allocation " << n << " failed and blocks leaked";
        if (!fired) break;
        failed++;
    }
    return failed;
}

TEST(RFModelAllocations, everyFailedAllocationOfCopiesAndMIFConversionsLeaksNothing)
{
    ktc_PrintedReportsQuiet(1);
    RF_Model *source = fullModel();
    RFXform *xform = kpho_RFXformGetFromRFData(source, nullptr);
    void *object = nullptr;
    Kmif_Design *design = nullptr;
    // Source, object and design are built before the sweeps start, so their blocks are part of the
    // count taken at the start of each run and do not look like leaks.
    kpho_RFXformConvertToMIFable(xform, &object, &design, nullptr);
    ASSERT_NE(object, nullptr);

    int runs = sweepFailedAllocations("kpho_RFCopy", [&] {
        Kerr_ErrorReport *err = nullptr;
        RF_Model *copy = kpho_RFCopy(source, &err);
        EXPECT_EQ(err, nullptr) << "shown and deleted, never passed on";
        // A failed allocation may or may not end in a null copy, but a copy that is handed out
        // must be complete.
        if (copy) {
            EXPECT_EQ(kpho_RFsAreSame(copy, source), 1);
        }
        kpho_RFDelete(copy);
    });
    // Guards against an empty sweep: if the failure never fired, no leak could be found and the
    // test would pass without checking anything.
    EXPECT_GT(runs, 10);
    runs = sweepFailedAllocations("kpho_RFXformCopy", [&] {
        RFXform *copy = kpho_RFXformCopy(xform, nullptr);
        kpho_RFXformDelete(copy);
    });
    EXPECT_GT(runs, 10);
    runs = sweepFailedAllocations("kpho_RFXformConvertToMIFable", [&] {
        void *o = nullptr;
        Kmif_Design *d = nullptr;
        Kerr_ErrorReport *err = nullptr;
        kpho_RFXformConvertToMIFable(xform, &o, &d, &err);
        // Only the report tells success from failure here. The cleanup below is the same for both,
        // so after a failure it runs with a null design.
        if (err) {
            EXPECT_EQ(d, nullptr) << "a failed conversion hands out no design";
        } else {
            EXPECT_NE(o, nullptr);
            EXPECT_NE(d, nullptr);
        }
        kerr_DeleteErrorReportEx(&err);
        kmif_ObjectFree(o, d, nullptr);
        kmif_DesignDestroy(d);
    });
    EXPECT_GT(runs, 10);
    runs = sweepFailedAllocations("kpho_RFXformConvertFromMIFable", [&] {
        Kerr_ErrorReport *err = nullptr;
        RFXform *back = kpho_RFXformConvertFromMIFable(object, design, &err);
        // Object and design are reused in every run, so a failed conversion must neither free nor
        // alter them; a damaged object would show up in the comparison of a later run.
        if (back)
            EXPECT_EQ(kpho_RFsAreSame(back->model, source), 1);
        else
            EXPECT_NE(err, nullptr) << "a failed conversion reports";
        kerr_DeleteErrorReportEx(&err);
        kpho_RFXformDelete(back);
    });
    EXPECT_GT(runs, 10);
    kmif_ObjectFree(object, design, nullptr);
    kmif_DesignDestroy(design);
    // Also deletes the source model, which the transform took over, so the source has no delete of
    // its own.
    kpho_RFXformDelete(xform);
    ktc_PrintedReportsQuiet(0);
}

} // namespace
