// The MIF design "RFunctions": its items against the record's fields, round
// trips of records through MIF buffers and node-tree files, and the
// definer's failure report.
#include "blockkit/rfmodel/rfunctions.h"
#include "host/hostcore/kerr_testctl.h"
#include "host/hostcore/khfa.h"
#include "host/hostcore/kmif.h"
#include "host/hostcore/kmsc.h"
#include "host/hostcore/kmsc_testctl.h"
#include "host/hostcore/tests/support/design_test_helpers.h"

#include <gtest/gtest.h>

#include <sys/stat.h>
#include <unistd.h>

#include <cstddef>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <sstream>
#include <string>
#include <vector>

namespace {

// The stem tells this suite's temporary files apart from one another, and the shared prefix tells
// them apart from those of other suites.
std::string tempPath(const std::string &stem)
{
    return nodeTreeTempPath("rfdesign_", stem);
}

// One expected design item. The offset is kept beside the type so that a design whose types are
// right but whose layout has drifted from the record is still caught.
struct ItemCase {
    const char *name;
    int32_t code;
    int32_t elements;
    size_t offset; // offsetof the record field the item describes
};

// Name and offset come from the same field token, so they cannot disagree, and renaming a record
// field breaks the build here instead of leaving a stale string.
#define RF_ITEM(field, code, elements) {#field, code, elements, offsetof(RFunctions, field)}

// The order counts: entry i is compared with design item i. The plain arrays have 5 elements,
// while a counted array is one element because the item is the count and pointer pair, whatever
// number of coefficients it holds.
const ItemCase kItems[] = {
    RF_ITEM(ForwardTransform, KMIF_ENUM, 1),
    RF_ITEM(Scales, KMIF_FIXED_DOUBLE, 5),
    RF_ITEM(Offsets, KMIF_FIXED_DOUBLE, 5),
    RF_ITEM(UseNormalization, KMIF_ENUM, 1),
    RF_ITEM(SampleOrder, KMIF_INT32, 1),
    RF_ITEM(RowOrder, KMIF_INT32, 1),
    RF_ITEM(SampleNumerator, KMIF_COUNTED_DOUBLE, 1),
    RF_ITEM(SampleDenominator, KMIF_COUNTED_DOUBLE, 1),
    RF_ITEM(RowNumerator, KMIF_COUNTED_DOUBLE, 1),
    RF_ITEM(RowDenominator, KMIF_COUNTED_DOUBLE, 1),
    RF_ITEM(SameForwardDenominator, KMIF_ENUM, 1),
    RF_ITEM(MapxOrder, KMIF_INT32, 1),
    RF_ITEM(MapyOrder, KMIF_INT32, 1),
    RF_ITEM(xNumerator, KMIF_COUNTED_DOUBLE, 1),
    RF_ITEM(xDenominator, KMIF_COUNTED_DOUBLE, 1),
    RF_ITEM(yNumerator, KMIF_COUNTED_DOUBLE, 1),
    RF_ITEM(yDenominator, KMIF_COUNTED_DOUBLE, 1),
    RF_ITEM(SameInverseDenominator, KMIF_ENUM, 1),
    RF_ITEM(validForward, KMIF_ENUM, 1),
    RF_ITEM(validInverse, KMIF_ENUM, 1),
};

TEST(RFunctionsDesign, itemsFollowTheRecordFieldByField)
{
    Kerr_ErrorReport *err = nullptr;
    Kmif_Dictionary *dict = kmif_DictionaryCreate(&err);
    ASSERT_NE(dict, nullptr) << reportChain(err);
    Kmif_Design *design = kpho_RationalFunctionDesignDefine(dict, &err);
    ASSERT_NE(design, nullptr) << reportChain(err);
    EXPECT_EQ(err, nullptr) << reportChain(err);
    EXPECT_STREQ(kmif_DesignName(design), "RFunctions");
    // Objects are allocated from the design and then used as RFunctions, so the design's byte size
    // must equal the struct's. A smaller size would let field writes run past the block.
    EXPECT_EQ(kmif_DesignObjectBytes(design), (int32_t)sizeof(RFunctions));
    const int32_t count = (int32_t)(sizeof kItems / sizeof kItems[0]);
    // This has to stop the test on a mismatch, because the loop below uses the same index for the
    // table and for the design's items.
    ASSERT_EQ(kmif_DesignItemCount(design), count);
    for (int32_t i = 0; i < count; i++) {
        const ItemCase &want = kItems[i];
        EXPECT_STREQ(kmif_DesignItemName(design, i), want.name) << "item " << i;
        EXPECT_EQ(kmif_DesignItemType(design, i), want.code) << want.name;
        EXPECT_EQ(kmif_DesignItemElements(design, i), want.elements) << want.name;
        EXPECT_EQ(kmif_DesignItemOffset(design, i), (int32_t)want.offset)
            << want.name << ": design offset differs from the record's field";
        // The record stores these flags as the integers 0 and 1, so the order of the names
        // matters: index 0 must be FALSE and index 1 TRUE.
        if (want.code == KMIF_ENUM) {
            ASSERT_EQ(kmif_DesignItemEnumCount(design, i), 2) << want.name;
            EXPECT_STREQ(kmif_DesignItemEnumName(design, i, 0), "FALSE") << want.name;
            EXPECT_STREQ(kmif_DesignItemEnumName(design, i, 1), "TRUE") << want.name;
        }
    }
    // The counted items' value pointers sit right after their counts.
    EXPECT_EQ(offsetof(RFunctions, SampleNumerator.values), offsetof(RFunctions, SampleNumerator) + 4);
    // The distance of 4 is the size of the count, with no padding before the pointer. Natural
    // alignment on a 64-bit platform would put the pointer at 8 instead. The first and the last
    // counted field are checked.
    EXPECT_EQ(offsetof(RFunctions, yDenominator.values), offsetof(RFunctions, yDenominator) + 4);
    kmif_DictionaryDestroy(dict, nullptr);
}

// A record made by the creator, then given a distinct value in every
// scalar and array slot, so that a value stored in the wrong slot shows.
struct RecordShape {
    // The first seven values go to the creator, which sizes the arrays from the orders; an order
    // of -1 gives no coefficients. The three on the next line are set on the finished record.
    int32_t forward, sampleOrder, rowOrder, sameForward, mapxOrder, mapyOrder, sameInverse;
    int32_t useNormalization, validForward, validInverse;
};

// Returns a record that the caller must free, or null when the creator fails. Different bases keep
// the values of two records apart, so that mixing up the records shows as well as mixing up slots.
RFunctions *distinctRecord(const RecordShape &s, double base)
{
    RFunctions *rf = kpho_RationalFunctionCreate(s.forward, s.sampleOrder, s.rowOrder, s.sameForward, s.mapxOrder,
                                                 s.mapyOrder, s.sameInverse, nullptr);
    if (!rf) return nullptr;
    rf->UseNormalization = s.useNormalization;
    rf->validForward = s.validForward;
    rf->validInverse = s.validInverse;
    // With base 3000 and k = 2 the scale is 3012.125 and the offset -3022.0625. Opposite signs and
    // different fractions make a swap of the two arrays visible.
    for (int k = 0; k < 5; k++) {
        rf->Scales[k] = base + 10.0 + k + 0.125;
        rf->Offsets[k] = -(base + 20.0 + k) - 0.0625;
    }
    // Values whose bits are easy to lose on the way: a subnormal and -0.
    rf->Scales[4] = 4.9406564584124654e-322;
    // This replaces a value set by the loop above, so it must come after it. Since -0.0 == 0.0 is
    // true, a lost sign is found only by comparing bits, as compareRecords does.
    rf->Offsets[0] = -0.0;
    // The position in this list sets the value range and sign of each array: odd positions, which
    // are the denominators, are negative. For base 3000, a = 1 and k = 2 the value is -(3000 + 200
    // + 2) / 3, about -1067.33. Arrays with count 0 are skipped, so their pointer is not followed.
    RFCoefficientArray *arrays[8] = {&rf->SampleNumerator, &rf->SampleDenominator, &rf->RowNumerator,
                                     &rf->RowDenominator,  &rf->xNumerator,        &rf->xDenominator,
                                     &rf->yNumerator,      &rf->yDenominator};
    for (int a = 0; a < 8; a++)
        for (int32_t k = 0; k < arrays[a]->count; k++)
            arrays[a]->values[k] = (base + 100.0 * (a + 1) + k) * (a % 2 ? -1.0 : 1.0) / 3.0;
    // Ownership passes to the caller, who releases the record and its arrays with
    // kpho_RationalFunctionFree.
    return rf;
}

// Returns an empty string for a match, otherwise a list of differences. The checks run from count
// to pointer to values, and the early returns keep the last loop from reading a null or shorter
// array.
std::string compareArray(const char *name, const RFCoefficientArray &a, const RFCoefficientArray &b)
{
    std::ostringstream out;
    if (a.count != b.count) {
        out << name << " count " << a.count << " vs " << b.count << "; ";
        return out.str();
    }
    // With no coefficients there is nothing to compare, but the second record must also hold a
    // null pointer, so a stray allocation for an empty array is reported.
    if (a.count == 0) {
        if (b.values) out << name << " has values for count 0; ";
        return out.str();
    }
    if (!b.values) {
        out << name << " lost its values; ";
        return out.str();
    }
    // Equal values are not enough: the tests free both records, and a shared block would be freed
    // twice.
    if (a.values == b.values) out << name << " shares storage with the source; ";
    // Bits are compared instead of values, so that -0.0 against 0.0 counts as a difference.
    for (int32_t k = 0; k < a.count; k++)
        if (memcmp(&a.values[k], &b.values[k], sizeof(double)) != 0)
            out << name << "[" << k << "] " << a.values[k] << " vs " << b.values[k] << "; ";
    return out.str();
}

// Empty when the two records hold the same bits in every field.
std::string compareRecords(const RFunctions *a, const RFunctions *b)
{
    std::ostringstream out;
// The field name is used both for the access and for the message. The scalars are integers, so !=
// is exact here, unlike for the doubles below.
#define RF_SCALAR(f) \
    if (a->f != b->f) out << #f << " " << a->f << " vs " << b->f << "; ";
    RF_SCALAR(ForwardTransform)
    RF_SCALAR(UseNormalization)
    RF_SCALAR(SampleOrder)
    RF_SCALAR(RowOrder)
    RF_SCALAR(SameForwardDenominator)
    RF_SCALAR(MapxOrder)
    RF_SCALAR(MapyOrder)
    RF_SCALAR(SameInverseDenominator)
    RF_SCALAR(validForward)
    RF_SCALAR(validInverse)
#undef RF_SCALAR
    for (int k = 0; k < 5; k++) {
        // The doubles are copied into locals first, so the bit comparison and the printed text
        // work on ordinary aligned variables whatever the layout of the record.
        double sa = a->Scales[k], sb = b->Scales[k], oa = a->Offsets[k], ob = b->Offsets[k];
        if (memcmp(&sa, &sb, sizeof sa) != 0) out << "Scales[" << k << "] " << sa << " vs " << sb << "; ";
        if (memcmp(&oa, &ob, sizeof oa) != 0) out << "Offsets[" << k << "] " << oa << " vs " << ob << "; ";
    }
    out << compareArray("SampleNumerator", a->SampleNumerator, b->SampleNumerator)
        << compareArray("SampleDenominator", a->SampleDenominator, b->SampleDenominator)
        << compareArray("RowNumerator", a->RowNumerator, b->RowNumerator)
        << compareArray("RowDenominator", a->RowDenominator, b->RowDenominator)
        << compareArray("xNumerator", a->xNumerator, b->xNumerator)
        << compareArray("xDenominator", a->xDenominator, b->xDenominator)
        << compareArray("yNumerator", a->yNumerator, b->yNumerator)
        << compareArray("yDenominator", a->yDenominator, b->yDenominator);
    return out.str();
}

// Two shapes with complementary flags; between them every function has
// orders 3, 2, 1, 0 and -1 (no coefficients) somewhere.
const RecordShape kShapes[] = {
    {1, 3, 2, 0, 1, -1, 0, 1, 1, 0},
    {0, 0, 0, 1, 3, 3, 1, 0, 0, 1},
};

// Each shape goes through size, encode, allocate and decode, then compare, duplicate and free. The
// heap count at the end covers the dictionary, the decoded arrays and the copies together.
TEST(RFunctionsDesign, recordRoundTripsThroughMifBitForBit)
{
    // Taken before the dictionary exists, so the final comparison holds only after the dictionary
    // and the records have all been released.
    int64_t live = ktc_HeapLiveBlocks();
    Kerr_ErrorReport *err = nullptr;
    Kmif_Dictionary *dict = kmif_DictionaryCreate(&err);
    ASSERT_NE(dict, nullptr) << reportChain(err);
    Kmif_Design *design = kpho_RationalFunctionDesignDefine(dict, &err);
    ASSERT_NE(design, nullptr) << reportChain(err);
    for (const RecordShape &shape : kShapes) {
        RFunctions *rf = distinctRecord(shape, shape.sampleOrder * 1000.0);
        ASSERT_NE(rf, nullptr);
        // The size is asked for each record, not once for the design, because the coefficient
        // counts differ between the shapes. The encoder must then report exactly this number of
        // bytes.
        int32_t size = kmif_ObjectSize(rf, design, &err);
        ASSERT_GT(size, 0) << reportChain(err);
        std::vector<unsigned char> buffer((size_t)size);
        ASSERT_EQ(kmif_ConvertToMIF(size, rf, design, buffer.data(), &err), size) << reportChain(err);

        RFunctions *back = (RFunctions *)kmif_ObjectAllocate(design, &err);
        ASSERT_NE(back, nullptr) << reportChain(err);
        ASSERT_EQ(kmif_ConvertToHost(0, buffer.data(), design, back, &err), 1) << reportChain(err);
        EXPECT_EQ(compareRecords(rf, back), "") << "forward orders " << shape.sampleOrder << ", " << shape.rowOrder;

        // The decoded record is an ordinary one: it copies and frees as such.
        RFunctions *copy = kpho_RationalFunctionDuplicate(back, &err);
        ASSERT_NE(copy, nullptr) << reportChain(err);
        EXPECT_EQ(compareRecords(rf, copy), "");
        kpho_RationalFunctionFree(copy, &err);
        kpho_RationalFunctionFree(back, &err);
        kpho_RationalFunctionFree(rf, &err);
    }
    kmif_DictionaryDestroy(dict, nullptr);
    EXPECT_EQ(ktc_HeapLiveBlocks(), live) << "blocks leaked by the round trip";
}

// The first half writes two records and closes the file; the second half reopens it and compares
// what it reads with the sources still in memory. The sources therefore have to outlive the first
// file.
TEST(RFunctionsDesign, recordsReadBackFromAReopenedNodeTreeFile)
{
    int64_t live = ktc_HeapLiveBlocks();
    std::string path = tempPath("roundtrip");
    Kerr_ErrorReport *err = nullptr;
    const char *names[2] = {"LeftFunctions", "RightFunctions"};
    RFunctions *sources[2] = {nullptr, nullptr};
    {
        Khfa_File *file = khfa_FileCreate(path.c_str(), nullptr, &err, 0);
        ASSERT_NE(file, nullptr) << reportChain(err);
        Kmif_Design *design = kpho_RationalFunctionDesignDefine(khfa_FileDictionary(file), &err);
        ASSERT_NE(design, nullptr) << reportChain(err);
        for (int i = 0; i < 2; i++) {
            // Bases 7 and 14 along with different shapes make the two records differ, so reading
            // one node in place of the other would fail the comparison.
            sources[i] = distinctRecord(kShapes[i], 7.0 * (i + 1));
            ASSERT_NE(sources[i], nullptr);
            ASSERT_EQ(khfa_ObjectWrite(file, ":", names[i], "RFunctions", KHFA_PLACE_LAST_CHILD, sources[i], design,
                                       &err),
                      1)
                << reportChain(err);
        }
        // The file is closed before it is opened again, so the records and the design below come
        // from the stored file and not from the first handle.
        ASSERT_EQ(khfa_FileClose(file, &err), 1) << reportChain(err);
    }
    Khfa_File *file = khfa_FileOpen(path.c_str(), "rb", nullptr, &err, 0);
    ASSERT_NE(file, nullptr) << reportChain(err);
    // Defining the design in the reopened file's dictionary gives the one
    // the file stored: the stored items are the ones defined here.
    Kmif_Dictionary *dict = khfa_FileDictionary(file);
    // The lookup must come before the definer is called. Done afterwards, it could find a design
    // that the definer had just added, and the pointer comparison would prove nothing about the
    // stored one.
    Kmif_Design *stored = kmif_FindDesignByName(dict, "RFunctions", &err);
    ASSERT_NE(stored, nullptr) << "the file's dictionary has no RFunctions";
    Kmif_Design *design = kpho_RationalFunctionDesignDefine(dict, &err);
    EXPECT_EQ(err, nullptr) << reportChain(err);
    EXPECT_EQ(design, stored);
    ASSERT_NE(design, nullptr);
    for (int i = 0; i < 2; i++) {
        // The struct is on the stack and starts zeroed, so its array pointers are null before the
        // read. The read then fills the fields and leaves the coefficient arrays on the heap.
        RFunctions back;
        memset(&back, 0, sizeof back);
        ASSERT_EQ(khfa_ObjectRead(file, ":", names[i], 12, &back, design, &err), 1) << reportChain(err);
        EXPECT_EQ(compareRecords(sources[i], &back), "") << names[i];
        // kpho_RationalFunctionFree releases the struct as well as its arrays, so it cannot be
        // given a stack variable. Copying the bytes into a heap block hands the arrays over to it,
        // after which the stack copy must not be used or freed.
        RFunctions *held = (RFunctions *)kmsc_HeapMalloc(sizeof(RFunctions));
        ASSERT_NE(held, nullptr);
        memcpy(held, &back, sizeof back);
        kpho_RationalFunctionFree(held, &err);
        kpho_RationalFunctionFree(sources[i], &err);
    }
    EXPECT_EQ(khfa_FileClose(file, &err), 1) << reportChain(err);
    remove(path.c_str());
    EXPECT_EQ(ktc_HeapLiveBlocks(), live) << "blocks leaked by the file round trip";
}

// Defining the design twice has to be harmless: the second call returns the same pointer, sets no
// report and leaves one design in the dictionary.
TEST(RFunctionsDesign, definingAgainInOneDictionaryGivesTheSameDesign)
{
    Kerr_ErrorReport *err = nullptr;
    Kmif_Dictionary *dict = kmif_DictionaryCreate(&err);
    ASSERT_NE(dict, nullptr);
    Kmif_Design *first = kpho_RationalFunctionDesignDefine(dict, &err);
    ASSERT_NE(first, nullptr) << reportChain(err);
    Kmif_Design *second = kpho_RationalFunctionDesignDefine(dict, &err);
    EXPECT_EQ(err, nullptr) << reportChain(err);
    EXPECT_EQ(second, first);
    EXPECT_EQ(kmif_DictionaryDesignCount(dict), 1);
    // A model design that points at the functions by name can follow it.
    Kmif_Design *model = kmif_DesignCreate(dict, "ModelHolder", &err, KMIF_DOUBLE, "z_mean", KMIF_RECORD_POINTER,
                                           "RFcoeffs", "RFunctions", KMIF_END);
    ASSERT_NE(model, nullptr) << reportChain(err);
    // Item 0 is the double and item 1 the record pointer. The name given for item 1 must resolve
    // to the design defined earlier in this dictionary, not to a second copy.
    EXPECT_EQ(kmif_DesignItemDesign(model, 1), first);
    kmif_DictionaryDestroy(dict, nullptr);
}

// Checks both ends of the report chain: the definer's own text, function name and severity on top,
// and an earlier report linked beneath it, so the cause stays available. The first check leaves
// this helper at once when there is no report to read.
void expectDefineObjectFailed(const Kerr_ErrorReport *err)
{
    ASSERT_NE(err, nullptr) << "no report";
    EXPECT_STREQ(kerr_ErrorReportText(err), "DefineObject failed") << reportChain(err);
    EXPECT_STREQ(kerr_ErrorReportFunction(err), "kpho_RationalFunctionDesignDefine");
    EXPECT_EQ(kerr_ErrorReportSeverity(err), 2);
    EXPECT_NE(kerr_ErrorReportPrevious(err), nullptr) << "the toolkit's report is not the previous link";
}

// Two refusals are covered, a null dictionary and a name already taken by a different design. Both
// must give null and the same outer report.
TEST(RFunctionsDesign, refusedDefinitionsReportDefineObjectFailed)
{
    int64_t live = ktc_HeapLiveBlocks();
    Kerr_ErrorReport *err = nullptr;

    EXPECT_EQ(kpho_RationalFunctionDesignDefine(nullptr, &err), nullptr);
    expectDefineObjectFailed(err);
    // Deleting the report after each refusal lets the next call start without an old one, and
    // keeps report blocks out of the heap count at the end.
    kerr_DeleteErrorReportEx(&err);

    // A dictionary that already holds another design of that name.
    Kmif_Dictionary *dict = kmif_DictionaryCreate(&err);
    ASSERT_NE(dict, nullptr);
    // The design has the right name but a single item. This is the counterpart of defining the
    // same items twice, which returns the existing design: a name match alone must not be
    // accepted.
    ASSERT_NE(kmif_DesignCreate(dict, "RFunctions", &err, KMIF_INT32, "ForwardTransform", KMIF_END), nullptr);
    EXPECT_EQ(kpho_RationalFunctionDesignDefine(dict, &err), nullptr);
    expectDefineObjectFailed(err);
    kerr_DeleteErrorReportEx(&err);

    // Without an out-parameter the failure is only returned.
    EXPECT_EQ(kpho_RationalFunctionDesignDefine(dict, nullptr), nullptr);
    kmif_DictionaryDestroy(dict, nullptr);
    EXPECT_EQ(ktc_HeapLiveBlocks(), live);
}

TEST(RFunctionsDesign, everyFailedAllocationReportsAndLeaksNothing)
{
    // The definer and the report check are passed as functions, so each failed allocation is held
    // to the same report as the refusals above.
    expectEachFailedAllocationOfTheDefinerIsReported(kpho_RationalFunctionDesignDefine, expectDefineObjectFailed);
}

} // namespace
