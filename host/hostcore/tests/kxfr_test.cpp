// Transforms of named sub-transforms: point mapping, inversion, comparison,
// and the ownership rule under the split-edit-rebuild sequences of the
// transform editors (checked with the heap's live-block count; ASan catches
// any use of freed memory).
#include "host/hostcore/kxfr.h"
#include "host/hostcore/kerr_testctl.h"
#include "host/hostcore/kmsc.h"
#include "host/hostcore/kmsc_testctl.h"
#include "host/hostcore/kstr.h"

#include <gtest/gtest.h>
#include <cmath>
#include <cstring>
#include <string>

namespace {

// ---- a plug-in's sub-transform: a camera transform whose first word points
// to a camera record naming its elevation file (counted string) ----

struct TestCameraRecord {
    int32_t elevationSource;  // 0 file, 1 constant
    int32_t nameCount;        // length + 1, 0 for none
    // Heap string owned by the record and released by freeCamera. It is null when the camera was
    // made without a file, so readers must allow for that.
    char *elevationFile;
};

// Owns its camera record, which in turn owns the file name. Copying the struct bytes would give
// two owners of one record, so copies are made through makeCamera.
struct TestCameraXform {
    TestCameraRecord *camera;
    double focal;
};

// Releases from the inside out, since the name is reached through the record and the record
// through the transform. It also serves makeCamera's failure paths, where the record or its name
// may still be null; a null transform is ignored.
void freeCamera(void *data)
{
    TestCameraXform *x = (TestCameraXform *)data;
    if (!x) return;
    if (x->camera) kmsc_HeapFree(x->camera->elevationFile);
    kmsc_HeapFree(x->camera);
    kmsc_HeapFree(x);
}

// Null when memory runs out (nothing left allocated).
TestCameraXform *makeCamera(const char *file, double focal)
{
    TestCameraXform *x = (TestCameraXform *)kmsc_HeapMalloc(sizeof *x);
    if (!x) return nullptr;
    x->camera = (TestCameraRecord *)kmsc_HeapMalloc(sizeof *x->camera);
    // From here a failure can be cleaned up by freeCamera, because x->camera has been assigned,
    // even if only to null.
    if (!x->camera) {
        freeCamera(x);
        return nullptr;
    }
    x->camera->elevationSource = file ? 0 : 1;
    // Assigned before any failure exit that follows, because freeCamera reads this pointer from
    // the freshly allocated record.
    x->camera->elevationFile = kstr_Duplicate(file);
    // A null name is a failure only when a file was asked for; without one, null is the normal
    // value and the camera has constant elevation.
    if (file && !x->camera->elevationFile) {
        freeCamera(x);
        return nullptr;
    }
    // Counts the terminating zero: "dem.img" has 7 characters and gives 8.
    x->camera->nameCount = file ? (int32_t)strlen(file) + 1 : 0;
    x->focal = focal;
    return x;
}

// Makes a deep copy, so the copy can be edited or freed without touching the source. Running out
// of memory raises a report and returns null, with the partly made camera already freed by
// makeCamera.
void *copyCamera(const void *data, Kerr_ErrorReport **err)
{
    KERR_CLEAR(err);
    const TestCameraXform *x = (const TestCameraXform *)data;
    TestCameraXform *c = makeCamera(x->camera->elevationFile, x->focal);
    if (!c) {
        KERR_RAISE(err, 2, nullptr, "Out of memory for a camera transform");
        return nullptr;
    }
    // makeCamera derives the source from whether a file is present. The original value is carried
    // over so that a record where the two disagree still compares equal to its copy.
    c->camera->elevationSource = x->camera->elevationSource;
    return c;
}

// Compares by content, not by address, so a deep copy counts as the same. A missing file compares
// like an empty name; nameCount is left out because it follows from the name.
int32_t sameCamera(const void *a, const void *b)
{
    const TestCameraXform *x = (const TestCameraXform *)a, *y = (const TestCameraXform *)b;
    const char *fx = x->camera->elevationFile ? x->camera->elevationFile : "";
    const char *fy = y->camera->elevationFile ? y->camera->elevationFile : "";
    return x->focal == y->focal && x->camera->elevationSource == y->camera->elevationSource && strcmp(fx, fy) == 0;
}

// Copying, freeing and comparing are provided and two entries stay null. The tests below expect a
// transform of this kind to be carried and copied, but not to map points or be inverted.
const Kxfr_SubXFormKind cameraKind = {copyCamera, freeCamera, nullptr, nullptr, sameCamera};

// Runs before every test of the fixture, so it relies on a repeated definition with the same
// functions being accepted, which kindDefinitionsDoNotChangeUnderLiveTransforms checks.
void defineCameraKind()
{
    Kerr_ErrorReport *err = nullptr;
    kxfr_SubXFormKindDefine("TestCamera", &cameraKind, &err);
    ASSERT_EQ(err, nullptr);
}

// What a plug-in's ModelXFormGet hands over: fresh arrays it made.
void pluginXFormGet(char ***names, void ***transforms, const char *file)
{
    *names = (char **)kmsc_HeapMalloc(sizeof(char *));
    *transforms = (void **)kmsc_HeapMalloc(sizeof(void *));
    (*names)[0] = kstr_Duplicate("TestCamera");
    (*transforms)[0] = makeCamera(file, 153.2);
}

// What a plug-in's XFormEdit does: changes the record behind *data in place.
void pluginEditInPlace(void **data, const char *newFile)
{
    // Only the record's contents change; the pointer in *data stays the same, so whoever owns the
    // transform sees the edit. newFile must not be null, because its length is taken below.
    TestCameraRecord *cam = ((TestCameraXform *)*data)->camera;
    kmsc_HeapFree(cam->elevationFile);
    cam->elevationFile = kstr_Duplicate(newFile);
    cam->nameCount = (int32_t)strlen(newFile) + 1;
    cam->elevationSource = 0;
}

// The other kind of edit: a new data record replaces the old, which the
// editor frees itself.
void pluginEditByReplacing(void **data, const char *newFile)
{
    // Kept so that its focal length can be read for the new camera before the old one is freed.
    TestCameraXform *old = (TestCameraXform *)*data;
    *data = makeCamera(newFile, old->focal);
    // The caller passes the address of a slot in the lent array, so that slot already holds the
    // new camera. The lender will later free the new one, and the old one has to be freed here,
    // exactly once.
    freeCamera(old);
}

// Builds a polynomial with two inputs and two outputs from c, ordered constant, x factor, y factor
// for the first output and then for the second. With affineA the first output is 500000 + 0.5x +
// 0.1y. The caller owns the result.
Kfga_Polynomial *affinePoly(const double c[6])
{
    Kfga_Polynomial *p = kfga_BasePolynomialCreate(1, 2, 2, KPIX_F64, nullptr);
    KGDA_F64(p->Constants, 0, 0) = c[0];
    KGDA_F64(p->Coefficients, 0, 0) = c[1];
    KGDA_F64(p->Coefficients, 0, 1) = c[2];
    KGDA_F64(p->Constants, 1, 0) = c[3];
    KGDA_F64(p->Coefficients, 1, 0) = c[4];
    KGDA_F64(p->Coefficients, 1, 1) = c[5];
    return p;
}

// Wraps the coefficients in a transform with one polynomial. The polynomial is deleted right
// after, so the transform must not depend on it; the caller frees the transform.
Kxfr_XForm *affineXform(const double c[6])
{
    Kfga_Polynomial *p = affinePoly(c);
    Kerr_ErrorReport *err = nullptr;
    Kxfr_XForm *x = kxfr_XFormCreateFromAffinePoly(p, &err);
    EXPECT_EQ(err, nullptr);
    kfga_PolynomialPrivateDelete(p, nullptr);
    return x;
}

// Turns a flat list of x, y pairs into a matrix with x in row 0, y in row 1 and one column per
// point: six numbers give three columns. The list must have an even length, as the loop steps by
// two and stops only on the exact end.
Kgda_BaseData *points(std::initializer_list<double> xy)
{
    int32_t n = (int32_t)xy.size() / 2;
    Kgda_BaseData *a = kgda_BaseDataCreate(2, n, KPIX_F64, KGDA_KIND_MATRIX, 0, nullptr);
    int32_t i = 0;
    for (auto it = xy.begin(); it != xy.end(); it += 2, i++) {
        KGDA_F64(a, 0, i) = it[0];
        KGDA_F64(a, 1, i) = it[1];
    }
    return a;
}

// Gives an empty text for a missing report, so a search in it fails as an ordinary expectation
// instead of reading through null.
std::string reportText(const Kerr_ErrorReport *r)
{
    return r ? kerr_ErrorReportText(r) : "";
}

// Returns the name held by the first sub-transform, which must be a TestCamera. The pointer is
// borrowed: it ends with the transform or with the next edit of that camera.
const char *cameraFile(Kxfr_XForm *x)
{
    int32_t count = 0;
    char **names = nullptr;
    void **datas = nullptr;
    kxfr_XFormDataGet(x, &count, &names, &datas, nullptr);
    return ((TestCameraXform *)datas[0])->camera->elevationFile;
}

// Takes the heap's live-block count before each test and expects the same count afterwards.
// Ownership mistakes that leave blocks behind therefore fail a test even if its body checks
// nothing about memory.
class Transforms : public ::testing::Test {
protected:
    void SetUp() override
    {
        // Defined before the count is taken, so that blocks the definition may keep belong to the
        // baseline and are not mistaken for a leak.
        defineCameraKind();
        live = ktc_HeapLiveBlocks();
    }
    // Also runs when an ASSERT has left the test body early; blocks the body had not yet freed
    // then show up here as a second failure.
    void TearDown() override { EXPECT_EQ(ktc_HeapLiveBlocks(), live) << "heap blocks leaked"; }
    int64_t live = 0;
};

// Mixes x and y in both outputs and has determinant 0.5 * -0.5 - 0.1 * 0.1 = -0.26, so it can be
// inverted. The point (100, 200) maps to (500070, 3999910).
const double affineA[6] = {500000.0, 0.5, 0.1, 4000000.0, 0.1, -0.5};
// Has no cross terms: x becomes 2x - 3 and y becomes 3y + 7. It serves as the model without
// rotation and as a clearly different partner for affineA.
const double affineB[6] = {-3.0, 2.0, 0.0, 7.0, 0.0, 3.0};

}  // namespace

// ---- mapping points ----

TEST_F(Transforms, mapsPointsIntoANewArrayAGivenArrayOrInPlace)
{
    Kxfr_XForm *x = affineXform(affineA);
    Kgda_BaseData *in = points({0, 0, 100, 200, -10, 4});
    Kerr_ErrorReport *err = nullptr;

    Kgda_BaseData *made = kxfr_Transform(x, in, nullptr, &err);
    ASSERT_NE(made, nullptr) << reportText(err);
    ASSERT_EQ(made->columns, 3);
    for (int i = 0; i < 3; i++) {
        double px = KGDA_F64(in, 0, i), py = KGDA_F64(in, 1, i);
        EXPECT_DOUBLE_EQ(KGDA_F64(made, 0, i), affineA[0] + affineA[1] * px + affineA[2] * py);
        EXPECT_DOUBLE_EQ(KGDA_F64(made, 1, i), affineA[3] + affineA[4] * px + affineA[5] * py);
    }
    Kgda_BaseData *given = kgda_BaseDataCreate(2, 3, KPIX_F64, KGDA_KIND_MATRIX, 0, nullptr);
    EXPECT_EQ(kxfr_Transform(x, in, given, &err), given);
    EXPECT_EQ(memcmp(given->data, made->data, 6 * sizeof(double)), 0);
    // In place is the delicate case: both outputs need the old x and the old y, so storing the new
    // x too early would spoil y. From here on the input array holds mapped points.
    EXPECT_EQ(kxfr_Transform(x, in, in, &err), in);
    EXPECT_EQ(memcmp(in->data, made->data, 6 * sizeof(double)), 0);

    kgda_BaseDataDelete(made, nullptr);
    kgda_BaseDataDelete(given, nullptr);
    kgda_BaseDataDelete(in, nullptr);
    kxfr_XFormFree(&x, &err);
    EXPECT_EQ(x, nullptr);
}

TEST_F(Transforms, subTransformsApplyInOrderAndInvertInReverse)
{
    char **names = (char **)kmsc_HeapMalloc(2 * sizeof(char *));
    void **datas = (void **)kmsc_HeapMalloc(2 * sizeof(void *));
    names[0] = kstr_Duplicate(KXFR_POLYNOMIAL_NAME);
    names[1] = kstr_Duplicate(KXFR_POLYNOMIAL_NAME);
    // The first entry is applied first. The point (1, 2) becomes (-1, 13) through affineB and then
    // (500000.8, 3999993.4) through affineA; the opposite order would give other values.
    datas[0] = affinePoly(affineB);
    datas[1] = affinePoly(affineA);
    Kerr_ErrorReport *err = nullptr;
    Kxfr_XForm *x = kxfr_XFormDataSet(0, 2, names, datas, &err);
    ASSERT_NE(x, nullptr) << reportText(err);

    Kgda_BaseData *in = points({1, 2, -50, 30});
    Kgda_BaseData *out = kxfr_Transform(x, in, nullptr, &err);
    ASSERT_NE(out, nullptr);
    for (int i = 0; i < 2; i++) {
        double u = affineB[0] + affineB[1] * KGDA_F64(in, 0, i) + affineB[2] * KGDA_F64(in, 1, i);
        double v = affineB[3] + affineB[4] * KGDA_F64(in, 0, i) + affineB[5] * KGDA_F64(in, 1, i);
        EXPECT_DOUBLE_EQ(KGDA_F64(out, 0, i), affineA[0] + affineA[1] * u + affineA[2] * v);
        EXPECT_DOUBLE_EQ(KGDA_F64(out, 1, i), affineA[3] + affineA[4] * u + affineA[5] * v);
    }
    // The composition as one affine, A after B, each row as coefficient of x,
    // coefficient of y, constant.
    double c[6];
    ASSERT_EQ(kxfr_XFormAffineExtractIfPresent(x, c, &err), c);
    // For the first row this gives 0.5 * 2 = 1 for x, 0.1 * 3 = 0.3 for y and 500000 - 1.5 + 0.7 =
    // 499999.2 as constant. The point (1, 2) again yields 500000.8, matching the step-by-step
    // result.
    const double expected[6] = {affineA[1] * affineB[1] + affineA[2] * affineB[4],
                                affineA[1] * affineB[2] + affineA[2] * affineB[5],
                                affineA[0] + affineA[1] * affineB[0] + affineA[2] * affineB[3],
                                affineA[4] * affineB[1] + affineA[5] * affineB[4],
                                affineA[4] * affineB[2] + affineA[5] * affineB[5],
                                affineA[3] + affineA[4] * affineB[0] + affineA[5] * affineB[3]};
    for (int k = 0; k < 6; k++) EXPECT_DOUBLE_EQ(c[k], expected[k]) << "coefficient " << k;

    // The inverse takes the mapped points back.
    Kxfr_XForm *inverse = kxfr_XFormInvert(x, nullptr, &err);
    ASSERT_NE(inverse, nullptr) << reportText(err);
    ASSERT_EQ(kxfr_Transform(inverse, out, out, &err), out);
    for (int i = 0; i < 2; i++) {
        // A tolerance is needed because the points went through coordinates near 4,000,000, where
        // neighbouring doubles are already about 5e-10 apart.
        EXPECT_NEAR(KGDA_F64(out, 0, i), KGDA_F64(in, 0, i), 1e-9);
        EXPECT_NEAR(KGDA_F64(out, 1, i), KGDA_F64(in, 1, i), 1e-9);
    }
    kgda_BaseDataDelete(in, nullptr);
    kgda_BaseDataDelete(out, nullptr);
    kxfr_XFormFree(&inverse, nullptr);
    kxfr_XFormFree(&x, nullptr);
}

TEST_F(Transforms, badPointArraysAreReportedAndTheOutputIsLeftAlone)
{
    Kxfr_XForm *x = affineXform(affineA);
    Kgda_BaseData *in = points({1, 2, 3, 4});
    // Three points against the two of the input. The value 7 is a marker that shows whether a
    // refused call wrote into the output.
    Kgda_BaseData *wrongCount = points({7, 7, 7, 7, 7, 7});
    Kgda_BaseData *threeRows = kgda_BaseDataCreate(3, 2, KPIX_F64, KGDA_KIND_MATRIX, 0, nullptr);
    Kgda_BaseData *floats = kgda_BaseDataCreate(2, 2, KPIX_F32, KGDA_KIND_MATRIX, 0, nullptr);
    Kerr_ErrorReport *err = nullptr;
    EXPECT_EQ(kxfr_Transform(x, in, wrongCount, &err), nullptr);
    EXPECT_NE(err, nullptr);
    kerr_DeleteErrorReportEx(&err);
    for (int i = 0; i < 3; i++) EXPECT_EQ(KGDA_F64(wrongCount, 0, i), 7.0);
    EXPECT_EQ(kxfr_Transform(x, threeRows, nullptr, &err), nullptr);
    EXPECT_NE(err, nullptr);
    kerr_DeleteErrorReportEx(&err);
    EXPECT_EQ(kxfr_Transform(x, floats, nullptr, &err), nullptr);
    EXPECT_NE(err, nullptr);
    kerr_DeleteErrorReportEx(&err);
    EXPECT_EQ(kxfr_Transform(nullptr, in, nullptr, &err), nullptr);
    EXPECT_NE(err, nullptr);
    kerr_DeleteErrorReportEx(&err);
    EXPECT_EQ(kxfr_Transform(x, nullptr, nullptr, &err), nullptr);
    EXPECT_NE(err, nullptr);
    kerr_DeleteErrorReportEx(&err);
    kgda_BaseDataDelete(in, nullptr);
    kgda_BaseDataDelete(wrongCount, nullptr);
    kgda_BaseDataDelete(threeRows, nullptr);
    kgda_BaseDataDelete(floats, nullptr);
    kxfr_XFormFree(&x, nullptr);
}

TEST_F(Transforms, singularAffineCannotBeInverted)
{
    // The second row's factors (2, 4) are twice the first row's (1, 2), so the determinant is 1 *
    // 4 - 2 * 2 = 0.
    const double singular[6] = {1, 1, 2, 0, 2, 4};
    Kxfr_XForm *x = affineXform(singular);
    Kerr_ErrorReport *err = nullptr;
    EXPECT_EQ(kxfr_XFormInvert(x, nullptr, &err), nullptr);
    ASSERT_NE(err, nullptr);
    EXPECT_EQ(ktc_ErrorReportLength(err), 4) << "invert > sub-transform > polynomial copy-invert > singular";
    // Links count from 0, so link 3 is the last of the four, the one that names the actual cause.
    EXPECT_NE(reportText(ktc_ErrorReportLink(err, 3)).find("singular"), std::string::npos);
    kerr_DeleteErrorReportEx(&err);
    kxfr_XFormFree(&x, nullptr);
}

// ---- a plug-in's sub-transform ----

TEST_F(Transforms, pluginSubTransformIsCarriedButCannotMapPoints)
{
    char **names;
    void **datas;
    pluginXFormGet(&names, &datas, "dem.img");
    Kerr_ErrorReport *err = nullptr;
    Kxfr_XForm *x = kxfr_XFormDataSet(0, 1, names, datas, &err);
    ASSERT_NE(x, nullptr) << reportText(err);
    EXPECT_EQ(kxfr_XFormIsUsable(x, &err), 0);
    double buffer[6];
    EXPECT_EQ(kxfr_XFormAffineExtractIfPresent(x, buffer, &err), nullptr);
    // Having no affine form, or not being usable, is an answer and not an error: neither query may
    // raise a report.
    EXPECT_EQ(err, nullptr);
    Kgda_BaseData *in = points({5, 6});
    EXPECT_EQ(kxfr_Transform(x, in, in, &err), nullptr);
    EXPECT_NE(err, nullptr);
    kerr_DeleteErrorReportEx(&err);
    // Input and output were the same array, so a refusal that came after writing had begun would
    // have destroyed the caller's points.
    EXPECT_EQ(KGDA_F64(in, 0, 0), 5.0);
    EXPECT_EQ(kxfr_XFormInvert(x, nullptr, &err), nullptr);
    EXPECT_NE(reportText(ktc_ErrorReportLink(err, 1)).find("cannot be inverted"), std::string::npos);
    kerr_DeleteErrorReportEx(&err);
    kgda_BaseDataDelete(in, nullptr);
    kxfr_XFormFree(&x, nullptr);
}

TEST_F(Transforms, kindDefinitionsDoNotChangeUnderLiveTransforms)
{
    Kerr_ErrorReport *err = nullptr;
    kxfr_SubXFormKindDefine("TestCamera", &cameraKind, &err);  // same functions: accepted
    EXPECT_EQ(err, nullptr);
    Kxfr_SubXFormKind other = cameraKind;
    // One differing function is enough to refuse the name. Existing transforms hold data that the
    // earlier set of functions must copy, compare and free.
    other.sameData = nullptr;
    kxfr_SubXFormKindDefine("TestCamera", &other, &err);
    EXPECT_NE(err, nullptr);
    kerr_DeleteErrorReportEx(&err);
    kxfr_SubXFormKindDefine(KXFR_POLYNOMIAL_NAME, &cameraKind, &err);
    EXPECT_NE(err, nullptr);
    kerr_DeleteErrorReportEx(&err);
    Kxfr_SubXFormKind noFree = cameraKind;
    // A transform owns its data, so a kind without a free function would leave that data with no
    // way to be released.
    noFree.freeData = nullptr;
    kxfr_SubXFormKindDefine("Broken", &noFree, &err);
    EXPECT_NE(err, nullptr);
    kerr_DeleteErrorReportEx(&err);
}

// ---- ownership under the editor sequences ----

TEST_F(Transforms, modelTransformHandedOverIsOwnedByTheTransform)
{
    // A model plug-in's arrays go to DataSet as they are; nobody frees them.
    char **names;
    void **datas;
    pluginXFormGet(&names, &datas, "dem.img");
    Kerr_ErrorReport *err = nullptr;
    Kxfr_XForm *x = kxfr_XFormDataSet(0, 1, names, datas, &err);
    ASSERT_NE(x, nullptr);
    int32_t count = 0;
    char **gotNames = nullptr;
    void **gotDatas = nullptr;
    // Lends the transform's own arrays. The pointer comparisons below prove that DataSet kept the
    // very arrays it was given, so the single free at the end must release arrays, name and camera
    // together.
    kxfr_XFormDataGet(x, &count, &gotNames, &gotDatas, &err);
    EXPECT_EQ(count, 1);
    EXPECT_EQ(gotNames, names) << "fresh arrays are adopted, not copied";
    EXPECT_EQ(gotDatas, datas);
    kxfr_XFormFree(&x, &err);
}

TEST_F(Transforms, editabilityQueryLendsWithoutTakingAnything)
{
    char **names;
    void **datas;
    pluginXFormGet(&names, &datas, "dem.img");
    Kxfr_XForm *x = kxfr_XFormDataSet(0, 1, names, datas, nullptr);
    // Split, look, keep nothing: the transform stays whole and the caller's.
    for (int round = 0; round < 3; round++) {
        int32_t count = 0;
        char **n = nullptr;
        void **d = nullptr;
        Kerr_ErrorReport *err = nullptr;
        // Each round borrows again and frees nothing. If the call handed out copies, the
        // live-block count would grow and TearDown would fail.
        kxfr_XFormDataGet(x, &count, &n, &d, &err);
        ASSERT_EQ(err, nullptr);
        ASSERT_EQ(count, 1);
        EXPECT_STREQ(n[0], "TestCamera");
        EXPECT_STREQ(((TestCameraXform *)d[0])->camera->elevationFile, "dem.img");
    }
    EXPECT_STREQ(cameraFile(x), "dem.img");
    kxfr_XFormFree(&x, nullptr);
}

TEST_F(Transforms, editSequenceLeavesTheOriginalAndReturnsTheEditedCopy)
{
    // Runs the sequence once with the in-place edit and once with the replacing edit, as the two
    // leave ownership of the camera in different states.
    for (int replace = 0; replace <= 1; replace++) {
        char **names;
        void **datas;
        pluginXFormGet(&names, &datas, "old.img");
        Kxfr_XForm *original = kxfr_XFormDataSet(0, 1, names, datas, nullptr);

        // copy, split the copy, edit its data, rebuild, free the copy
        Kerr_ErrorReport *err = nullptr;
        // The editor works on a copy because DataGet lends the transform's real data; editing a
        // split of the original would change the original itself.
        Kxfr_XForm *copy = kxfr_XFormCopy(original, 0, &err);
        ASSERT_NE(copy, nullptr) << reportText(err);
        int32_t count = 0;
        char **n = nullptr;
        void **d = nullptr;
        kxfr_XFormDataGet(copy, &count, &n, &d, &err);
        ASSERT_EQ(err, nullptr);
        // The address of the lent slot is passed, not a local copy of the pointer. Otherwise a
        // replacing editor would free the old camera while the transform still pointed to it.
        if (replace) pluginEditByReplacing(&d[0], "new.img");
        else pluginEditInPlace(&d[0], "new.img");
        // The arrays are still owned by the copy, so the result has to be built from duplicates of
        // them and not by adopting them.
        Kxfr_XForm *result = kxfr_XFormDataSet(0, count, n, d, &err);
        ASSERT_NE(result, nullptr) << reportText(err);
        Kerr_ErrorReport *freeErr = nullptr;
        // Freed before the result is examined, so a result that still shared a name or camera with
        // the copy would be caught reading freed memory.
        kxfr_XFormFree(&copy, &freeErr);
        EXPECT_EQ(freeErr, nullptr);

        EXPECT_STREQ(cameraFile(result), "new.img") << (replace ? "replaced" : "in place");
        EXPECT_STREQ(cameraFile(original), "old.img") << "the edit reached the original";
        EXPECT_EQ(kxfr_XFormIsSame(original, result, nullptr), 0);
        kxfr_XFormFree(&result, nullptr);
        kxfr_XFormFree(&original, nullptr);
    }
}

TEST_F(Transforms, editSequenceOverThreeSubTransformsTouchesOnlyTheEditedOne)
{
    // (polynomial, camera, polynomial), only the second has an editor.
    char **names = (char **)kmsc_HeapMalloc(3 * sizeof(char *));
    void **datas = (void **)kmsc_HeapMalloc(3 * sizeof(void *));
    names[0] = kstr_Duplicate(KXFR_POLYNOMIAL_NAME);
    datas[0] = affinePoly(affineB);
    names[1] = kstr_Duplicate("TestCamera");
    // Starts without a file, so its source is 1. The edit must both set the name and turn the
    // source to 0, and both are checked in the result.
    datas[1] = makeCamera(nullptr, 88.0);
    names[2] = kstr_Duplicate(KXFR_POLYNOMIAL_NAME);
    datas[2] = affinePoly(affineA);
    Kxfr_XForm *original = kxfr_XFormDataSet(0, 3, names, datas, nullptr);
    ASSERT_NE(original, nullptr);
    const bool editable[3] = {false, true, false};

    Kxfr_XForm *copy = kxfr_XFormCopy(original, 0, nullptr);
    int32_t count = 0;
    char **n = nullptr;
    void **d = nullptr;
    kxfr_XFormDataGet(copy, &count, &n, &d, nullptr);
    // The fixed editable array has three entries and is indexed up to count, so a larger count
    // must stop the test here.
    ASSERT_EQ(count, 3);
    for (int i = 0; i < count; i++)
        if (editable[i]) pluginEditByReplacing(&d[i], "chosen.img");
    Kerr_ErrorReport *err = nullptr;
    Kxfr_XForm *result = kxfr_XFormDataSet(0, count, n, d, &err);
    ASSERT_NE(result, nullptr) << reportText(err);
    kxfr_XFormFree(&copy, nullptr);

    int32_t rc = 0;
    char **rn = nullptr;
    void **rd = nullptr;
    kxfr_XFormDataGet(result, &rc, &rn, &rd, nullptr);
    ASSERT_EQ(rc, 3);
    EXPECT_STREQ(rn[0], KXFR_POLYNOMIAL_NAME);
    EXPECT_STREQ(rn[1], "TestCamera");
    EXPECT_STREQ(((TestCameraXform *)rd[1])->camera->elevationFile, "chosen.img");
    EXPECT_EQ(((TestCameraXform *)rd[1])->camera->elevationSource, 0);
    double a[6], b[6];
    // This call gives the constant first in each row, the same order as affinePoly, unlike
    // kxfr_XFormAffineExtractIfPresent, which puts the constant last. The values are copied and
    // not computed, hence the exact comparison.
    ASSERT_EQ(kfga_PolynomialAffineGet((Kfga_Polynomial *)rd[0], a), 0);
    ASSERT_EQ(kfga_PolynomialAffineGet((Kfga_Polynomial *)rd[2], b), 0);
    for (int k = 0; k < 6; k++) {
        EXPECT_EQ(a[k], affineB[k]);
        EXPECT_EQ(b[k], affineA[k]);
    }
    int32_t oc = 0;
    char **on = nullptr;
    void **od = nullptr;
    kxfr_XFormDataGet(original, &oc, &on, &od, nullptr);
    EXPECT_EQ(((TestCameraXform *)od[1])->camera->elevationFile, nullptr) << "the original kept its constant elevation";
    kxfr_XFormFree(&result, nullptr);
    kxfr_XFormFree(&original, nullptr);
}

TEST_F(Transforms, uneditedCopyIsTheSameTransform)
{
    char **names;
    void **datas;
    pluginXFormGet(&names, &datas, "dem.img");
    Kxfr_XForm *a = kxfr_XFormDataSet(0, 1, names, datas, nullptr);
    Kxfr_XForm *b = kxfr_XFormCopy(a, 0, nullptr);
    // p and q are built separately from equal coefficients, so they are the same only if the
    // comparison looks at contents.
    Kxfr_XForm *p = affineXform(affineA), *q = affineXform(affineA), *r = affineXform(affineB);
    Kerr_ErrorReport *err = nullptr;
    EXPECT_EQ(kxfr_XFormIsSame(a, b, &err), 1);
    EXPECT_EQ(kxfr_XFormIsSame(p, q, &err), 1);
    EXPECT_EQ(kxfr_XFormIsSame(p, r, &err), 0);
    EXPECT_EQ(kxfr_XFormIsSame(a, p, &err), 0) << "different names";
    EXPECT_EQ(kxfr_XFormIsSame(nullptr, nullptr, &err), 1);
    EXPECT_EQ(kxfr_XFormIsSame(a, nullptr, &err), 0);
    // One check covers all the comparisons above: a difference or a null argument is a plain
    // answer, not a reported error.
    EXPECT_EQ(err, nullptr);
    // The loop variable is a copy of each pointer, so the free clears only that copy; a, b, p, q
    // and r must not be used after this.
    for (Kxfr_XForm *x : {a, b, p, q, r}) kxfr_XFormFree(&x, nullptr);
}

TEST_F(Transforms, mapInformationSequenceOnAPolynomialTransform)
{
    // A layer's plain map model: read the affine part, test usability, map the
    // two corner pixel centres through the inverse in place.
    Kxfr_XForm *mapToPixel = affineXform(affineA);
    Kerr_ErrorReport *err = nullptr;
    double buffer[6];
    double *affine = kxfr_XFormAffineExtractIfPresent(mapToPixel, buffer, &err);
    ASSERT_EQ(affine, buffer);
    // Reorders affineA from constant-first to the extracted layout of x factor, y factor,
    // constant: 0.5, 0.1, 500000, then 0.1, -0.5, 4000000.
    const double rowByRow[6] = {affineA[1], affineA[2], affineA[0], affineA[4], affineA[5], affineA[3]};
    for (int k = 0; k < 6; k++) EXPECT_EQ(affine[k], rowByRow[k]) << "value " << k;
    EXPECT_NE(affine[1], 0.0) << "this model is rotated";
    Kxfr_XForm *northUp = affineXform(affineB);
    // Overwrites buffer, which affine also points to, so the checks of the rotated model have to
    // come before this line.
    ASSERT_NE(kxfr_XFormAffineExtractIfPresent(northUp, buffer, &err), nullptr);
    EXPECT_EQ(buffer[1], 0.0) << "a model without rotation has 0 as second value";
    EXPECT_EQ(buffer[3], 0.0) << "a model without rotation has 0 as fourth value";
    kxfr_XFormFree(&northUp, &err);
    ASSERT_EQ(kxfr_XFormIsUsable(mapToPixel, &err), 1);
    Kgda_BaseData *corners = points({0, 0, 1023, 767});
    Kxfr_XForm *inverse = kxfr_XFormInvert(mapToPixel, nullptr, &err);
    ASSERT_NE(inverse, nullptr);
    // The corners are overwritten by the inverse and then mapped forward again in place, so they
    // should come back to 1023 and 767 within rounding.
    ASSERT_EQ(kxfr_Transform(inverse, corners, corners, &err), corners);
    kxfr_XFormFree(&inverse, &err);
    ASSERT_EQ(kxfr_Transform(mapToPixel, corners, corners, &err), corners);
    EXPECT_NEAR(KGDA_F64(corners, 0, 1), 1023.0, 1e-6);
    EXPECT_NEAR(KGDA_F64(corners, 1, 1), 767.0, 1e-6);
    kgda_BaseDataDelete(corners, nullptr);
    kxfr_XFormFree(&mapToPixel, &err);
    EXPECT_EQ(kxfr_XFormIsUsable(nullptr, &err), 0);
    // Freeing through a null address must be accepted, so callers need no check of their own.
    kxfr_XFormFree(nullptr, &err);
}

TEST_F(Transforms, rebuildingFromLentArraysCopiesAndTheLenderKeepsItsOwn)
{
    Kxfr_XForm *a = affineXform(affineA);
    int32_t count = 0;
    char **n = nullptr;
    void **d = nullptr;
    kxfr_XFormDataGet(a, &count, &n, &d, nullptr);
    Kerr_ErrorReport *err = nullptr;
    Kxfr_XForm *b = kxfr_XFormDataSet(0, count, n, d, &err);
    ASSERT_NE(b, nullptr) << reportText(err);
    int32_t countB = 0;
    char **nb = nullptr;
    void **db = nullptr;
    kxfr_XFormDataGet(b, &countB, &nb, &db, nullptr);
    EXPECT_NE(nb, n);
    // New arrays alone are not enough: the polynomial inside must be a duplicate too, or freeing
    // one transform would take it from the other.
    EXPECT_NE(db[0], d[0]);
    EXPECT_EQ(kxfr_XFormIsSame(a, b, nullptr), 1);
    kxfr_XFormFree(&a, nullptr);  // b stands on its own
    double c[6];
    ASSERT_NE(kxfr_XFormAffineExtractIfPresent(b, c, nullptr), nullptr);
    // Index 2 is the constant of the first row, here 500000, read after the lender is gone.
    EXPECT_EQ(c[2], affineA[0]);
    kxfr_XFormFree(&b, nullptr);
}

TEST_F(Transforms, misusedLentArraysAreRefusedAndNothingIsTaken)
{
    Kxfr_XForm *a = affineXform(affineA);
    int32_t count = 0;
    char **n = nullptr;
    void **d = nullptr;
    kxfr_XFormDataGet(a, &count, &n, &d, nullptr);
    Kerr_ErrorReport *err = nullptr;
    // The lent arrays hold one entry, so accepting a count of 2 would mean reading beyond them.
    EXPECT_EQ(kxfr_XFormDataSet(0, 2, n, d, &err), nullptr) << "wrong count";
    EXPECT_NE(err, nullptr);
    kerr_DeleteErrorReportEx(&err);
    void **fresh = (void **)kmsc_HeapMalloc(sizeof(void *));
    // This entry still belongs to the lender. Adopting the fresh array would give one polynomial
    // two owners.
    fresh[0] = d[0];
    EXPECT_EQ(kxfr_XFormDataSet(0, 1, n, fresh, &err), nullptr) << "lent names with a fresh data array";
    EXPECT_NE(err, nullptr);
    kerr_DeleteErrorReportEx(&err);
    // With a lent array in the pair the refusal takes nothing, so the fresh array is still the
    // test's to free. When both arrays are fresh, a failing DataSet does release them, as the next
    // test shows.
    kmsc_HeapFree(fresh);
    EXPECT_EQ(kxfr_XFormIsUsable(a, nullptr), 1) << "the lender must be intact";
    kxfr_XFormFree(&a, nullptr);
}

TEST_F(Transforms, badFreshPartsAreReportedAndFreed)
{
    Kerr_ErrorReport *err = nullptr;
    {
        // Nothing counted: only the two arrays are taken.
        char **names = (char **)kmsc_HeapMalloc(sizeof(char *));
        void **datas = (void **)kmsc_HeapMalloc(sizeof(void *));
        // The arrays are not freed here even though the call fails; the fixture's block count
        // proves that DataSet released them.
        EXPECT_EQ(kxfr_XFormDataSet(0, 0, names, datas, &err), nullptr);
        EXPECT_NE(reportText(err).find("no sub-transforms"), std::string::npos) << reportText(err);
        kerr_DeleteErrorReportEx(&err);
    }
    {
        // A missing data pointer: the good sub-transform before it is freed too.
        char **names = (char **)kmsc_HeapMalloc(2 * sizeof(char *));
        void **datas = (void **)kmsc_HeapMalloc(2 * sizeof(void *));
        names[0] = kstr_Duplicate(KXFR_POLYNOMIAL_NAME);
        datas[0] = affinePoly(affineA);
        names[1] = kstr_Duplicate(KXFR_POLYNOMIAL_NAME);
        datas[1] = nullptr;
        EXPECT_EQ(kxfr_XFormDataSet(0, 2, names, datas, &err), nullptr);
        EXPECT_NE(reportText(err).find("no name or no data"), std::string::npos) << reportText(err);
        kerr_DeleteErrorReportEx(&err);
    }
    {
        // A missing name: its data has no kind and stays the caller's.
        char **names = (char **)kmsc_HeapMalloc(sizeof(char *));
        void **datas = (void **)kmsc_HeapMalloc(sizeof(void *));
        Kfga_Polynomial *keep = affinePoly(affineA);
        names[0] = nullptr;
        datas[0] = keep;
        EXPECT_EQ(kxfr_XFormDataSet(0, 1, names, datas, &err), nullptr);
        EXPECT_NE(err, nullptr);
        kerr_DeleteErrorReportEx(&err);
        // Freeing is done through the kind and the kind is found by name, so without a name only
        // the caller can delete this polynomial.
        kfga_PolynomialPrivateDelete(keep, nullptr);
    }
    EXPECT_EQ(kxfr_XFormDataSet(0, 1, nullptr, nullptr, &err), nullptr);
    EXPECT_NE(err, nullptr);
    kerr_DeleteErrorReportEx(&err);
}

TEST_F(Transforms, unknownKindIsRefusedAndItsDataLeftToTheCaller)
{
    char **names = (char **)kmsc_HeapMalloc(2 * sizeof(char *));
    void **datas = (void **)kmsc_HeapMalloc(2 * sizeof(void *));
    names[0] = kstr_Duplicate(KXFR_POLYNOMIAL_NAME);
    datas[0] = affinePoly(affineA);
    names[1] = kstr_Duplicate("NoSuchKind");
    // Nothing defines how to free data of this name, so a pointer to it is kept for the test to
    // release.
    void *opaque = kmsc_HeapMalloc(16);
    datas[1] = opaque;
    Kerr_ErrorReport *err = nullptr;
    EXPECT_EQ(kxfr_XFormDataSet(0, 2, names, datas, &err), nullptr);
    EXPECT_NE(reportText(err).find("NoSuchKind"), std::string::npos) << reportText(err);
    kerr_DeleteErrorReportEx(&err);
    kmsc_HeapFree(opaque);  // the one thing DataSet could not free
}

TEST_F(Transforms, outOfMemoryWhileCopyingIsReportedWithoutALeak)
{
    char **names = (char **)kmsc_HeapMalloc(2 * sizeof(char *));
    void **datas = (void **)kmsc_HeapMalloc(2 * sizeof(void *));
    names[0] = kstr_Duplicate("TestCamera");
    datas[0] = makeCamera("dem.img", 100.0);
    names[1] = kstr_Duplicate(KXFR_POLYNOMIAL_NAME);
    datas[1] = affinePoly(affineB);
    Kxfr_XForm *x = kxfr_XFormDataSet(0, 2, names, datas, nullptr);
    ASSERT_NE(x, nullptr);
    // Baseline with the source transform alive; every failing copy has to return to exactly this
    // count.
    int64_t before = ktc_HeapLiveBlocks();
    bool succeeded = false;
    // Fails the first allocation of the copy, then the second, and so on, until a run gets
    // through. The limit of 40 only keeps the loop finite.
    for (int64_t k = 1; k <= 40 && !succeeded; k++) {
        ktc_HeapFailAt(k);
        Kerr_ErrorReport *err = nullptr;
        Kxfr_XForm *copy = kxfr_XFormCopy(x, 0, &err);
        // Must be read before the failure is disarmed on the next line, since disarming would make
        // it look as if it had fired.
        bool fired = !ktc_HeapFailPending();
        ktc_HeapFailAt(0);
        // The copy finished in fewer than k allocations, so every allocation point has been tried
        // and this run must succeed fully.
        if (!fired) {
            ASSERT_NE(copy, nullptr);
            EXPECT_EQ(kxfr_XFormIsSame(x, copy, nullptr), 1);
            kxfr_XFormFree(&copy, nullptr);
            succeeded = true;
        } else {
            EXPECT_EQ(copy, nullptr) << "allocation " << k;
            EXPECT_NE(err, nullptr) << "allocation " << k;
        }
        // Deleted before the count, so that blocks held by the report are not taken for blocks
        // left by the copy.
        kerr_DeleteErrorReportEx(&err);
        EXPECT_EQ(ktc_HeapLiveBlocks(), before) << "allocation " << k;
    }
    // Fails if the limit was reached first, in which case later allocation points would have gone
    // untested.
    EXPECT_TRUE(succeeded);
    kxfr_XFormFree(&x, nullptr);
}
