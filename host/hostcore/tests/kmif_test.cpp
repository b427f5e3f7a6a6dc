// MIF designs: layout against the compiler's, round trips of every type code,
// deep copy, the pinned encoding, damaged buffers, dictionaries, and heap
// failure on every allocation.
#include "host/hostcore/kmif.h"
#include "host/hostcore/kmif_internal.h"
#include "host/hostcore/kerr_testctl.h"
#include "host/hostcore/kmsc.h"
#include "host/hostcore/kmsc_testctl.h"
#include "host/hostcore/tests/support/kmif_testdesigns.h"

#include <gtest/gtest.h>

#include <cstring>
#include <functional>
#include <memory>
#include <random>
#include <vector>

namespace {

struct DictionaryGuard {
    // The dictionary owns the designs defined in it, so designs must not be used after the guard
    // goes out of scope. The destructor also runs when an ASSERT leaves a test early, which keeps
    // the live-block counts of later tests right.
    Kmif_Dictionary *dict = kmif_DictionaryCreate(nullptr);
    ~DictionaryGuard() { kmif_DictionaryDestroy(dict, nullptr); }
};

std::string reportText(const Kerr_ErrorReport *r)
{
    std::string out;
    // Walks from the given report back through the previous ones, so a search in the result finds
    // a message at any depth of the chain. A null report gives an empty string.
    for (; r; r = kerr_ErrorReportPrevious(r)) out += std::string(kerr_ErrorReportText(r)) + " | ";
    return out;
}

std::vector<uint8_t> encode(const void *object, const Kmif_Design *design)
{
    Kerr_ErrorReport *err = nullptr;
    // Sizing and writing are two separate walks over the object. The buffer is made from the
    // first, and the second must return the same number, so every encoding in these tests also
    // checks that the two agree.
    int32_t size = kmif_ObjectSize(object, design, &err);
    EXPECT_GT(size, 0) << reportText(err);
    // A failed sizing returns -1, which would become a huge number as a size_t. The helper then
    // returns an empty buffer.
    std::vector<uint8_t> buffer((size_t)(size > 0 ? size : 0));
    if (size > 0) {
        EXPECT_EQ(kmif_ConvertToMIF(0, object, design, buffer.data(), &err), size) << reportText(err);
    }
    kerr_DeleteErrorReportEx(&err);
    return buffer;
}

// ---- layout ----

struct LayoutCase {
    const char *name;
    // A std::function, because one design needs another defined before it and so gets a lambda
    // instead of a plain function.
    std::function<Kmif_Design *(Kmif_Dictionary *, Kerr_ErrorReport **)> define;
    size_t bytes;
    // One offset for each design item, in definition order. For an item with a count the offset is
    // that of the count field, since the item covers both the count and the pointer after it.
    std::vector<size_t> offsets;
};

#define OFF(T, f) offsetof(T, f)

TEST(MifLayout, offsetsMatchPackedRecordsOfEveryDesign)
{
    // The expected values come from sizeof and offsetof on the test structs, so a design that
    // places an item differently from the compiler fails by name.
    std::vector<LayoutCase> cases = {
        {"TestLeaf", testDefineLeaf, sizeof(TestLeaf), {OFF(TestLeaf, id), OFF(TestLeaf, value)}},
        {"TestEvery", testDefineEvery, sizeof(TestEvery),
         {OFF(TestEvery, kind), OFF(TestEvery, number), OFF(TestEvery, ratio), OFF(TestEvery, length),
          OFF(TestEvery, nameCount), OFF(TestEvery, states), OFF(TestEvery, ids), OFF(TestEvery, color),
          OFF(TestEvery, affine), OFF(TestEvery, idCount), OFF(TestEvery, weightCount), OFF(TestEvery, valueCount),
          OFF(TestEvery, leafCount), OFF(TestEvery, single), OFF(TestEvery, matrix), OFF(TestEvery, flag)}},
        {"TestOdd", testDefineOdd, sizeof(TestOdd),
         {OFF(TestOdd, leaf), OFF(TestOdd, count), OFF(TestOdd, after), OFF(TestOdd, textCount), OFF(TestOdd, tail)}},
        {"TestTieSettings", testDefineTieSettings, sizeof(TestTieSettings),
         {OFF(TestTieSettings, ImageUsage), OFF(TestTieSettings, InitType), OFF(TestTieSettings, KeepPointsFlag),
          OFF(TestTieSettings, ImageLayerNumber), OFF(TestTieSettings, SearchSize), OFF(TestTieSettings, CorrelationSize),
          OFF(TestTieSettings, LeastSquareSize), OFF(TestTieSettings, TotalTiePoints), OFF(TestTieSettings, PointDensity),
          OFF(TestTieSettings, ExteriorAccuracy), OFF(TestTieSettings, CoefficientLimit), OFF(TestTieSettings, TieUsage)}},
        {"TestHeader",
         [](Kmif_Dictionary *d, Kerr_ErrorReport **e) {
             // The header contains a tie settings record, and a reference is looked up by name at
             // definition time, so that design must exist first.
             return testDefineTieSettings(d, e) ? testDefineHeader(d, e) : nullptr;
         },
         sizeof(TestHeader),
         {OFF(TestHeader, ModelnameCount), OFF(TestHeader, HorizontalUnitsCount),
          OFF(TestHeader, VerticalUnitsCount), OFF(TestHeader, AngularUnitsCount),
          OFF(TestHeader, StdX), OFF(TestHeader, StdY), OFF(TestHeader, StdZ),
          OFF(TestHeader, PointCount), OFF(TestHeader, HorizontalReferType),
          OFF(TestHeader, HorizontalReferFileCount), OFF(TestHeader, VerticalReferType),
          OFF(TestHeader, VerticalReferFileCount), OFF(TestHeader, ConstantElevation),
          OFF(TestHeader, VerticalReferUnitsCount), OFF(TestHeader, TopocenterDefined),
          OFF(TestHeader, TopocenterLongitude), OFF(TestHeader, TopocenterLatitude),
          OFF(TestHeader, AutoTieParameters)}},
        {"TestPoint", testDefinePoint, sizeof(TestPoint),
         {OFF(TestPoint, id), OFF(TestPoint, DescriptionCount), OFF(TestPoint, GroundX),
          OFF(TestPoint, GroundY), OFF(TestPoint, GroundZ), OFF(TestPoint, Xdefined),
          OFF(TestPoint, Ydefined), OFF(TestPoint, Zdefined), OFF(TestPoint, PointType),
          OFF(TestPoint, PointUsage), OFF(TestPoint, PointUsed), OFF(TestPoint, color),
          OFF(TestPoint, StdX), OFF(TestPoint, StdY), OFF(TestPoint, StdZ),
          OFF(TestPoint, ResidualX), OFF(TestPoint, ResidualY), OFF(TestPoint, ResidualZ),
          OFF(TestPoint, ImagePointCount)}},
        {"TestMark", testDefineMark, sizeof(TestMark),
         {OFF(TestMark, ImageIDNumber), OFF(TestMark, ImageX), OFF(TestMark, ImageY),
          OFF(TestMark, Xdefined), OFF(TestMark, Ydefined), OFF(TestMark, PointUsed),
          OFF(TestMark, color), OFF(TestMark, ResidualX), OFF(TestMark, ResidualY),
          OFF(TestMark, GrossError)}},
        {"TestFrames", testDefineFrames, sizeof(TestFrames),
         {OFF(TestFrames, ImageCount), OFF(TestFrames, CurrentImage)}},
    };
    for (const LayoutCase &c : cases) {
        // A fresh dictionary for each case keeps one design from satisfying or clashing with
        // another.
        DictionaryGuard g;
        Kerr_ErrorReport *err = nullptr;
        Kmif_Design *d = c.define(g.dict, &err);
        ASSERT_NE(d, nullptr) << c.name << ": " << reportText(err);
        EXPECT_STREQ(kmif_DesignName(d), c.name);
        EXPECT_EQ((size_t)kmif_DesignObjectBytes(d), c.bytes) << c.name;
        // An ASSERT, so that the loop below does not ask for items that the design lacks.
        ASSERT_EQ((size_t)kmif_DesignItemCount(d), c.offsets.size()) << c.name;
        for (size_t i = 0; i < c.offsets.size(); i++)
            EXPECT_EQ((size_t)kmif_DesignItemOffset(d, (int32_t)i), c.offsets[i])
                << c.name << " item " << kmif_DesignItemName(d, (int32_t)i);
    }
}

TEST(MifLayout, everyTypeCodeIsCoveredByTheTestDesign)
{
    DictionaryGuard g;
    Kmif_Design *d = testDefineEvery(g.dict, nullptr);
    ASSERT_NE(d, nullptr);
    std::vector<int32_t> codes;
    // Collects the type of every item; each code in the list below must turn up at least once. A
    // new type code has to be added both to the test design and to that list, or the round trips
    // do not exercise it.
    for (int32_t i = 0; i < kmif_DesignItemCount(d); i++) codes.push_back(kmif_DesignItemType(d, i));
    for (int32_t code : {0x003, 0x00C, 0x00D, 0x00E, 0x208, 0x103, 0x10C, 0x10D, 0x10E, 0x20C, 0x20D, 0x20E, 0x202,
                         0x402, 0x411})
        EXPECT_NE(std::find(codes.begin(), codes.end(), code), codes.end()) << "code 0x" << std::hex << code;
    int32_t states = kmif_DesignItemFind(d, "states");
    EXPECT_EQ(kmif_DesignItemElements(d, states), 3);
    EXPECT_EQ(kmif_DesignItemEnumCount(d, states), 3);
    // Enumeration names are counted from 0, so index 2 is the last of the three.
    EXPECT_STREQ(kmif_DesignItemEnumName(d, states, 2), "Unknown");
    // The item holds the design it refers to, already resolved, and not just its name.
    EXPECT_STREQ(kmif_DesignName(kmif_DesignItemDesign(d, kmif_DesignItemFind(d, "leaves"))), "TestLeaf");
}

// ---- round trip and copy ----

TEST(MifRoundTrip, everyTypeCodeComesBackEqual)
{
    DictionaryGuard g;
    Kmif_Design *d = testDefineEvery(g.dict, nullptr);
    ASSERT_NE(d, nullptr);
    // Counted after the design is defined, so its blocks are part of the base and only objects can
    // show up as a leak.
    int64_t start = ktc_HeapLiveBlocks();
    for (int32_t seed : {0, 1, 5, 37}) {
        TestEvery *source = testMakeEvery(seed);
        if (seed == 5) {  // absent parts: null string, empty arrays, no records
            // The source owns these parts, so each is freed before its pointer is cleared; the
            // object is freed as a whole at the end of the loop.
            kmsc_HeapFree(source->name);
            source->name = nullptr;
            source->nameCount = 0;
            kmsc_HeapFree(source->single);
            source->single = nullptr;
            kgda_BaseDataDelete(source->matrix, nullptr);
            source->matrix = nullptr;
            // Only the count is set to 0 and the pointer stays. The array must still come back as
            // null, which is checked below: the count decides, not the pointer.
            source->valueCount = 0;
        }
        std::vector<uint8_t> buffer = encode(source, d);
        TestEvery back;
        memset(&back, 0, sizeof back);
        Kerr_ErrorReport *err = nullptr;
        ASSERT_EQ(kmif_ConvertToHost((int32_t)buffer.size(), buffer.data(), d, &back, &err), 1) << reportText(err);
        EXPECT_EQ(testCompareEvery(source, &back), "") << "seed " << seed;
        // The unary plus makes a temporary copy of the pointer. gtest takes its arguments by
        // reference, and a reference can't be bound to a field of a packed struct. The decoded
        // string must be a block of its own, not the source's.
        if (source->name) {
            EXPECT_NE(+back.name, +source->name);
        }
        if (seed == 5) {
            EXPECT_EQ(+back.values, nullptr);
            EXPECT_EQ(+back.name, nullptr);
        }
        // Freeing an object frees the record as well as its parts, which must not happen to a
        // local variable. The bytes are therefore moved to a heap record, which takes over the
        // parts; the local one must not be freed as well.
        TestEvery *heapBack = (TestEvery *)kmif_ObjectAllocate(d, nullptr);
        memcpy(heapBack, &back, sizeof back);
        kmif_ObjectFree(heapBack, d, nullptr);
        kmif_ObjectFree(source, d, nullptr);
    }
    EXPECT_EQ(ktc_HeapLiveBlocks(), start);
}

TEST(MifRoundTrip, emptyTwoDimensionalArraySurvives)
{
    DictionaryGuard g;
    Kmif_Design *d = testDefineEvery(g.dict, nullptr);
    TestEvery *source = testMakeEvery(2);
    kgda_BaseDataDelete(source->matrix, nullptr);
    // A frame without fiducials holds 2 x 0 arrays.
    source->matrix = (Kgda_BaseData *)kmsc_HeapMalloc(sizeof(Kgda_BaseData));
    *source->matrix = {2, 0, KPIX_F64, KGDA_KIND_MATRIX, 8, (uint8_t *)kmsc_HeapMalloc(0)};
    std::vector<uint8_t> buffer = encode(source, d);
    TestEvery *back = (TestEvery *)kmif_ObjectAllocate(d, nullptr);
    Kerr_ErrorReport *err = nullptr;
    // A size of 0 means that the length is taken from the buffer's own header.
    ASSERT_EQ(kmif_ConvertToHost(0, buffer.data(), d, back, &err), 1) << reportText(err);
    // An empty matrix must stay distinct from a missing one: this one comes back with its shape of
    // 2 x 0, whereas a null matrix comes back null.
    ASSERT_NE(back->matrix, nullptr);
    EXPECT_EQ(back->matrix->rows, 2);
    EXPECT_EQ(back->matrix->columns, 0);
    kmif_ObjectFree(back, d, nullptr);
    kmif_ObjectFree(source, d, nullptr);
}

TEST(MifCopy, copyIsIndependentOfItsSource)
{
    DictionaryGuard g;
    Kmif_Design *d = testDefineEvery(g.dict, nullptr);
    int64_t start = ktc_HeapLiveBlocks();
    TestEvery *source = testMakeEvery(3);
    // Built from the same seed as the source, so it starts equal to it and keeps the original
    // values while the source is changed.
    TestEvery *reference = testMakeEvery(3);
    Kerr_ErrorReport *err = nullptr;
    TestEvery *copy = (TestEvery *)kmif_ObjectCopy(source, d, &err);
    ASSERT_NE(copy, nullptr) << reportText(err);
    // One change for each way a part can be held: string, counted arrays, record array, single
    // record, matrix and an array inside the record itself. A part that the copy shared with its
    // source would show here.
    source->name[0] = 'X';
    source->idList[0] = -1;
    source->weights[1] = 0;
    source->values[2] = 0;
    source->leaves[1].value = 42;
    source->single->id = -7;
    KGDA_F64(source->matrix, 1, 2) = -1;
    source->affine[0] = 0;
    EXPECT_EQ(testCompareEvery(reference, copy), "");
    kmif_ObjectFree(source, d, nullptr);
    // Compared again after the source is gone, since a shared part that was not changed above
    // would now be freed memory.
    EXPECT_EQ(testCompareEvery(reference, copy), "");
    kmif_ObjectFree(copy, d, nullptr);
    kmif_ObjectFree(reference, d, nullptr);
    EXPECT_EQ(ktc_HeapLiveBlocks(), start);
}

TEST(MifCopy, designCopyOutlivesItsDictionaryAndCarriesReferences)
{
    // No guard here, because the dictionary has to be destroyed in the middle of the test.
    Kmif_Dictionary *dict = kmif_DictionaryCreate(nullptr);
    Kmif_Design *d = testDefineEvery(dict, nullptr);
    Kmif_Design *copy = kmif_DesignCopy(d, nullptr);
    ASSERT_NE(copy, nullptr);
    // From here on the copy must stand alone, including the design of its nested records, which
    // also lived in the dictionary.
    kmif_DictionaryDestroy(dict, nullptr);
    TestEvery *e = testMakeEvery(4);
    std::vector<uint8_t> buffer = encode(e, copy);
    TestEvery *back = (TestEvery *)kmif_ObjectAllocate(copy, nullptr);
    ASSERT_EQ(kmif_ConvertToHost(0, buffer.data(), copy, back, nullptr), 1);
    EXPECT_EQ(testCompareEvery(e, back), "");
    // Adding the copy to another dictionary brings TestLeaf along.
    DictionaryGuard other;
    Kerr_ErrorReport *err = nullptr;
    Kmif_Design *added = kmif_DictionaryAddDesign(other.dict, copy, &err);
    ASSERT_NE(added, nullptr) << reportText(err);
    EXPECT_NE(kmif_FindDesignByName(other.dict, "TestLeaf", nullptr), nullptr);
    // Adding an equal design again is no error and returns the one already there, not a second
    // copy.
    EXPECT_EQ(kmif_DictionaryAddDesign(other.dict, copy, nullptr), added);
    // Objects are freed before the design, because freeing them needs the design to find their
    // parts.
    kmif_ObjectFree(back, copy, nullptr);
    kmif_ObjectFree(e, copy, nullptr);
    kmif_DesignDestroy(copy);
}

// ---- the pinned encoding ----

TEST(MifEncoding, goldenBytesPinTheFormat)
{
    DictionaryGuard g;
    // The golden design refers to TestLeaf by name, so that must be in the dictionary although the
    // pointer in the object is null.
    testDefineLeaf(g.dict, nullptr);
    Kerr_ErrorReport *err = nullptr;
    // The arguments go by type code, item name and whatever that type needs, up to KMIF_END. The
    // list of enumeration names ends with a null that is cast to a pointer, because a plain 0
    // would be passed as an int through the variable arguments.
    Kmif_Design *d = kmif_DesignCreate(g.dict, "Golden", &err, KMIF_ENUM, "state", "A", "B", (char *)0, KMIF_INT32,
                                       "n", KMIF_DOUBLE, "x", KMIF_STRING, "s", KMIF_RECORD_POINTER, "leaf", "TestLeaf",
                                       KMIF_FIXED_FLOAT, "f", 2, KMIF_END);
    ASSERT_NE(d, nullptr) << reportText(err);
#pragma pack(push, 4)
    // Packing to 4 bytes matches the layout of designs. With 8-byte pointers s is at 20, leaf at
    // 28 and f at 36, 44 bytes in all; with the default alignment s would move to 24.
    struct Golden {
        int32_t state, n;
        double x;
        int32_t sCount;
        const char *s;
        void *leaf;
        float f[2];
    } object = {1, -2, 1.5, 3, "ab", nullptr, {1.0f, -0.5f}};
#pragma pack(pop)
    const uint8_t golden[] = {0x4b, 0x4d, 0x49, 0x46, 0x2c, 0x00, 0x00, 0x00, 0xc1, 0x9e, 0x68, 0xc0, 0x01, 0x00, 0x00,
                              0x00, 0xfe, 0xff, 0xff, 0xff, 0x00, 0x00, 0x00, 0x00, 0x00, 0x00, 0xf8, 0x3f, 0x03, 0x00,
                              0x00, 0x00, 0x61, 0x62, 0x00, 0x00, 0x00, 0x00, 0x80, 0x3f, 0x00, 0x00, 0x00, 0xbf};
    std::vector<uint8_t> buffer = encode(&object, d);
    // The size is an ASSERT, so that the byte loop can't index past a shorter buffer.
    ASSERT_EQ(buffer.size(), sizeof golden);
    for (size_t i = 0; i < sizeof golden; i++) EXPECT_EQ(buffer[i], golden[i]) << "byte " << i;
}

TEST(MifEncoding, checksumIsCrc32cEitherWay)
{
    const char *check = "123456789";
    // This is the published check value of CRC-32C for the nine digits. The last argument selects
    // one of two ways to compute it, and both must agree.
    EXPECT_EQ(kmif_Checksum(check, 9, 0), 0xE3069283u);
    EXPECT_EQ(kmif_Checksum(check, 9, 1), 0xE3069283u);
    std::mt19937 random(7);
    std::vector<uint8_t> bytes(300);
    for (uint8_t &b : bytes) b = (uint8_t)random();
    // The step of 7 gives lengths 1, 8, 15 up to 295. Their remainders by 8 run through all eight
    // values, so any tail left after whole words is covered.
    for (int32_t n = 1; n <= 300; n += 7) {
        uint32_t expected = testCrc32(bytes.data(), (size_t)n);
        EXPECT_EQ(kmif_Checksum(bytes.data(), n, 0), expected) << n;
        EXPECT_EQ(kmif_Checksum(bytes.data(), n, 1), expected) << n;
    }
}

TEST(MifEncoding, stringCountIsTakenFromTheText)
{
    DictionaryGuard g;
    Kmif_Design *d = kmif_DesignCreate(g.dict, "S", nullptr, KMIF_STRING, "s", KMIF_END);
#pragma pack(push, 4)
    // The count of 99 is wrong on purpose. The encoder must measure the text instead: six letters
    // and the closing zero make 7.
    struct S { int32_t count; char *s; } object = {99, (char *)"pixels"};
#pragma pack(pop)
    std::vector<uint8_t> buffer = encode(&object, d);
    // 12 bytes of header, 4 of count and 7 of text, with no padding after the string.
    ASSERT_EQ(buffer.size(), 12u + 4 + 7);
    uint32_t count;
    memcpy(&count, buffer.data() + 12, 4);
    EXPECT_EQ(count, 7u);
    S back = {0, nullptr};
    ASSERT_EQ(kmif_ConvertToHost(0, buffer.data(), d, &back, nullptr), 1);
    EXPECT_EQ(back.count, 7);
    EXPECT_STREQ(back.s, "pixels");
    // The decoded string is the caller's. The record itself is a local variable, so only the
    // string is freed.
    kmsc_HeapFree(back.s);
}

TEST(MifEncoding, countedArrayWithItemsAndNoDataIsRefused)
{
    DictionaryGuard g;
    Kmif_Design *d = testDefineEvery(g.dict, nullptr);
    TestEvery *e = testMakeEvery(1);
    kmsc_HeapFree(e->values);
    // The count still says that there are items. This is the opposite of the empty array in the
    // round trip, where a count of 0 with a pointer is accepted.
    e->values = nullptr;
    Kerr_ErrorReport *err = nullptr;
    // Sizing reports failure as -1, unlike the conversion, which returns 0.
    EXPECT_EQ(kmif_ObjectSize(e, d, &err), -1);
    EXPECT_NE(reportText(err).find("values"), std::string::npos) << reportText(err);
    kerr_DeleteErrorReportEx(&err);
    EXPECT_EQ(kmif_ObjectCopy(e, d, &err), nullptr);
    EXPECT_NE(err, nullptr);
    kerr_DeleteErrorReportEx(&err);
    // Makes count and pointer agree again before the object is freed.
    e->valueCount = 0;
    kmif_ObjectFree(e, d, nullptr);
}

TEST(MifEncoding, tooSmallBufferIsRefused)
{
    DictionaryGuard g;
    Kmif_Design *d = testDefineEvery(g.dict, nullptr);
    TestEvery *e = testMakeEvery(1);
    int32_t size = kmif_ObjectSize(e, d, nullptr);
    std::vector<uint8_t> buffer((size_t)size);
    Kerr_ErrorReport *err = nullptr;
    // The stated size is one byte short while the buffer really has room, so the refusal must come
    // from comparing the sizes.
    EXPECT_EQ(kmif_ConvertToMIF(size - 1, e, d, buffer.data(), &err), 0);
    EXPECT_NE(err, nullptr);
    kerr_DeleteErrorReportEx(&err);
    kmif_ObjectFree(e, d, nullptr);
}

// ---- damaged buffers ----

// Decodes a buffer held in an allocation of exactly its size (so that
// AddressSanitizer sees any read past it); returns whether it decoded and
// frees what a successful decode made.
bool decodeExact(const std::vector<uint8_t> &bytes, const Kmif_Design *d, int32_t sizeArgument, std::string *report)
{
    // An empty input still gets one byte, so that there is a valid pointer to pass.
    std::unique_ptr<uint8_t[]> exact(new uint8_t[bytes.size() ? bytes.size() : 1]);
    if (!bytes.empty()) memcpy(exact.get(), bytes.data(), bytes.size());
    TestEvery back;
    // The object starts as a fixed pattern and not as zeros, so that even a zero written by a
    // failed decode is noticed in the comparison with the saved copy.
    memset(&back, 0x5a, sizeof back);
    TestEvery before = back;
    Kerr_ErrorReport *err = nullptr;
    // The size is either the real length or 0, in which case the header's length is used. Both
    // paths have to keep within the allocation.
    int32_t ok = kmif_ConvertToHost(sizeArgument, exact.get(), d, &back, &err);
    if (report) *report = reportText(err);
    if (ok) {
        // As in the round trip, the decoded parts are handed to a heap record, because freeing an
        // object frees its record too.
        TestEvery *heap = (TestEvery *)kmif_ObjectAllocate(d, nullptr);
        memcpy(heap, &back, sizeof back);
        kmif_ObjectFree(heap, d, nullptr);
    } else {
        EXPECT_NE(err, nullptr);
        // A caller must find its object as it was, with no half-filled pointers that it might
        // later free. The comparison is by bytes, since the pattern is not a meaningful object.
        EXPECT_EQ(memcmp(&back, &before, sizeof back), 0) << "a failed decode changed the object";
    }
    kerr_DeleteErrorReportEx(&err);
    return ok != 0;
}

TEST(MifDamage, everyPrefixGivesAReportAndNoOverRead)
{
    DictionaryGuard g;
    Kmif_Design *d = testDefineEvery(g.dict, nullptr);
    TestEvery *e = testMakeEvery(6);
    std::vector<uint8_t> full = encode(e, d);
    // Taken after the source and its encoding are made, so any growth comes from decodes that gave
    // up halfway.
    int64_t start = ktc_HeapLiveBlocks();
    for (size_t n = 0; n < full.size(); n++) {
        std::vector<uint8_t> prefix(full.begin(), full.begin() + (long)n);
        std::string report;
        // Size 0 would mean "as the header says": only sized calls here.
        if (n > 0) {
            // The unchanged header still records the full length, so a cut buffer is already
            // refused as a whole.
            EXPECT_FALSE(decodeExact(prefix, d, (int32_t)n, &report)) << "prefix " << n;
        }
        // With a header made to fit, the item checks must find the cut.
        if (n >= 12) {
            // Resealing needs the 12 header bytes to be there. It makes the header fit the cut
            // buffer, so the refusal has to come from the walk over the items, as the word
            // "truncated" in the report confirms.
            testResealMif(prefix);
            EXPECT_FALSE(decodeExact(prefix, d, (int32_t)n, &report)) << "resealed prefix " << n;
            EXPECT_NE(report.find("truncated"), std::string::npos) << "prefix " << n << ": " << report;
            EXPECT_FALSE(decodeExact(prefix, d, 0, &report)) << "resealed prefix " << n << " by its own length";
        }
    }
    EXPECT_EQ(ktc_HeapLiveBlocks(), start);
    // The control: the whole buffer does decode, so the refusals above are due to the cuts and not
    // to the test design.
    EXPECT_TRUE(decodeExact(full, d, (int32_t)full.size(), nullptr));
    kmif_ObjectFree(e, d, nullptr);
}

TEST(MifDamage, randomFlipsGiveAReportAndNoOverRead)
{
    DictionaryGuard g;
    Kmif_Design *d = testDefineEvery(g.dict, nullptr);
    TestEvery *e = testMakeEvery(8);
    std::vector<uint8_t> full = encode(e, d);
    // A fixed seed gives the same damage on each run, so a failing trial number can be repeated.
    std::mt19937 random(20261215);
    int64_t start = ktc_HeapLiveBlocks();
    int resealedAccepted = 0;
    for (int trial = 0; trial < 3000; trial++) {
        std::vector<uint8_t> damaged = full;
        int flips = 1 + (int)(random() % 4);
        for (int k = 0; k < flips; k++) damaged[random() % damaged.size()] ^= (uint8_t)(1u << (random() % 8));
        // Two flips of the same bit cancel out. The buffer is then undamaged and would decode, so
        // the trial is skipped.
        if (damaged == full) continue;
        EXPECT_FALSE(decodeExact(damaged, d, (int32_t)damaged.size(), nullptr)) << "trial " << trial;
        // Past the checksum, the item checks alone must keep every read inside.
        testResealMif(damaged);
        // A flipped bit inside a plain number leaves a valid encoding, so acceptance is not an
        // error here. What counts is that no decode reads outside the buffer or leaks; decodeExact
        // frees what was accepted.
        if (decodeExact(damaged, d, (int32_t)damaged.size(), nullptr)) resealedAccepted++;
    }
    EXPECT_EQ(ktc_HeapLiveBlocks(), start);
    // At least one resealed buffer must have been refused or skipped, which shows that acceptance
    // is not unconditional.
    EXPECT_LT(resealedAccepted, 3000);
    kmif_ObjectFree(e, d, nullptr);
}

TEST(MifDamage, hugeCountsAreRefusedBeforeAllocating)
{
    DictionaryGuard g;
    Kmif_Design *d = testDefineEvery(g.dict, nullptr);
    TestEvery *e = testMakeEvery(1);
    std::vector<uint8_t> full = encode(e, d);
    kmif_ObjectFree(e, d, nullptr);
    // Offset of the idList count in the body: 4+4+4+8 + (4+15) + 12 + 8 + 12 + 48.
    size_t at = 12 + 4 + 4 + 4 + 8 + 4 + strlen("frame camera 1") + 1 + 12 + 8 + 12 + 48;
    uint32_t count;
    // Copied with memcpy because the offset, 131, is not a multiple of 4.
    memcpy(&count, full.data() + at, 4);
    // Confirms that the computed offset really is that of the id count. A change to the test
    // design moves it and must stop the test here.
    ASSERT_EQ(count, 4u);
    // The values probe different limits: the largest signed count, one that wraps to 0 in 32 bits
    // when multiplied by 4 bytes (0x40000000 * 4 = 2^32), and one that is -1 as a signed number.
    for (uint32_t huge : {0x7fffffffu, 0x40000000u, 0xffffffffu}) {
        std::vector<uint8_t> damaged = full;
        memcpy(damaged.data() + at, &huge, 4);
        testResealMif(damaged);
        int64_t allocations = ktc_HeapAllocationCount();
        std::string report;
        EXPECT_FALSE(decodeExact(damaged, d, 0, &report)) << huge;
        // The limit leaves room for the parts decoded before the count and for the report.
        EXPECT_LT(ktc_HeapAllocationCount() - allocations, 20) << report;
    }
}

TEST(MifDamage, wrongMarkAndExtraBytesAreRefused)
{
    DictionaryGuard g;
    Kmif_Design *d = testDefineEvery(g.dict, nullptr);
    TestEvery *e = testMakeEvery(1);
    std::vector<uint8_t> full = encode(e, d);
    kmif_ObjectFree(e, d, nullptr);
    std::vector<uint8_t> longer = full;
    longer.push_back(0);
    // With length and checksum made to fit, the extra byte can only be found when the items have
    // been read and something is left over.
    testResealMif(longer);
    std::string report;
    EXPECT_FALSE(decodeExact(longer, d, 0, &report));
    EXPECT_NE(report.find("beyond"), std::string::npos) << report;
    std::vector<uint8_t> marked = full;
    marked[0] = 'X';
    EXPECT_FALSE(decodeExact(marked, d, 0, &report));
}

// A record of numbers only (its MIF body is the record's bytes), decoded
// straight into the object when the buffer is sound.
#pragma pack(push, 4)
struct FlatRecord {
    // Packed to 4 bytes, x is at 4, color at 12, used at 24 and y at 28, for 36 bytes in all. The
    // default alignment would put x at 8, and the record would no longer match its design.
    int32_t id;
    double x;
    float color[3];
    int32_t used;
    double y;
};
#pragma pack(pop)

Kmif_Design *defineFlat(Kmif_Dictionary *dict)
{
    // The items must follow the struct field by field, since the encoded body is compared with the
    // struct's own bytes; the enumeration stands for the 32-bit used field.
    return kmif_DesignCreate(dict, "FlatRecord", nullptr, KMIF_INT32, "id", KMIF_DOUBLE, "x", KMIF_FIXED_FLOAT,
                             "color", 3, KMIF_ENUM, "used", "FALSE", "TRUE", (char *)0, KMIF_DOUBLE, "y", KMIF_END);
}

TEST(MifDamage, numbersOnlyRecordReadsBackAndEveryDamageLeavesItUntouched)
{
    DictionaryGuard g;
    Kmif_Design *d = defineFlat(g.dict);
    ASSERT_NE(d, nullptr);
    ASSERT_EQ(kmif_DesignObjectBytes(d), (int32_t)sizeof(FlatRecord));
    FlatRecord f;
    memset(&f, 0, sizeof f);
    f.id = -7;
    // Adding 3e-17 moves the value two steps in the last bit away from 0.1. A conversion that lost
    // even the lowest bits would show up in the byte comparison.
    f.x = 0.1 + 1e-17 * 3;
    f.color[0] = 0.3f;
    f.color[2] = -1.5e-20f;
    f.used = 1;
    f.y = -123456.789012345;
    std::vector<uint8_t> full = encode(&f, d);
    // The header's 12 bytes and the 36 of the record give 48, so nothing is added between the
    // numbers.
    ASSERT_EQ(full.size(), 12 + sizeof f);

    auto decode = [&](const std::vector<uint8_t> &bytes, int32_t size, std::string *report) {
        // The same contract as decodeExact, with an allocation of the exact size and a pattern in
        // the object. The record owns no heap parts, so a successful decode leaves nothing to
        // free.
        std::unique_ptr<uint8_t[]> exact(new uint8_t[bytes.size() ? bytes.size() : 1]);
        if (!bytes.empty()) memcpy(exact.get(), bytes.data(), bytes.size());
        FlatRecord back;
        memset(&back, 0x5a, sizeof back);
        FlatRecord before = back;
        Kerr_ErrorReport *err = nullptr;
        int32_t ok = kmif_ConvertToHost(size, exact.get(), d, &back, &err);
        *report = reportText(err);
        kerr_DeleteErrorReportEx(&err);
        if (ok) {
            // Compared by bytes and not by value, so each number must come back bit for bit.
            EXPECT_EQ(memcmp(&back, &f, sizeof f), 0) << "read back differs";
        } else {
            EXPECT_EQ(memcmp(&back, &before, sizeof back), 0) << "a failed decode changed the object";
        }
        return ok != 0;
    };
    std::string report;
    EXPECT_TRUE(decode(full, 0, &report)) << report;
    EXPECT_TRUE(decode(full, (int32_t)full.size(), &report)) << report;

    std::vector<uint8_t> longer = full;
    longer.push_back(0);
    testResealMif(longer);
    std::vector<uint8_t> flipped = full;
    // Byte 20 is 8 into the body and so inside x, which covers body bytes 4 to 11. Any bit pattern
    // there is a valid number, so only the checksum can notice. For that reason this buffer is not
    // resealed.
    flipped[20] ^= 0x10;
    std::vector<uint8_t> marked = full;
    marked[0] = 'X';
    std::vector<uint8_t> shorter(full.begin(), full.end() - 1);
    // The missing byte is the last one of y. Once the header fits again, the item walk must name y
    // as the place where the data ends.
    testResealMif(shorter);
    // Each case names a part of the report it must cause, so a buffer refused for another reason
    // fails too. The vectors are held by reference and must outlive the table.
    struct Case {
        const char *what;
        const std::vector<uint8_t> &bytes;
        int32_t size;
        const char *report;
    } cases[] = {
        {"a byte beyond the record", longer, 0, "beyond the object"},
        {"a flipped bit", flipped, 0, "checksum"},
        {"another mark", marked, 0, "not in MIF form"},
        {"a record cut by a byte", shorter, 0, "truncated in item y"},
        {"a size other than the recorded length", full, (int32_t)full.size() - 1, "records a length"},
    };
    for (const Case &c : cases) {
        EXPECT_FALSE(decode(c.bytes, c.size, &report)) << c.what;
        EXPECT_NE(report.find(c.report), std::string::npos) << c.what << ": " << report;
    }
    // Starts at 1, because a size of 0 would make the decoder take the length from a header that
    // is not there.
    for (size_t n = 1; n < full.size(); n++) {
        std::vector<uint8_t> prefix(full.begin(), full.begin() + (long)n);
        EXPECT_FALSE(decode(prefix, (int32_t)n, &report)) << "prefix " << n;
    }
}

// ---- dictionaries ----

TEST(MifDictionary, searchAndFindDifferOnlyInTheReport)
{
    DictionaryGuard g;
    testDefineFrames(g.dict, nullptr);
    Kerr_ErrorReport *err = nullptr;
    EXPECT_NE(kmif_DictionarySearchByName(g.dict, "TestFrames", &err), nullptr);
    EXPECT_EQ(err, nullptr);
    // Here an absent name counts as an error and the report names it.
    EXPECT_EQ(kmif_DictionarySearchByName(g.dict, "Camera_Data", &err), nullptr);
    ASSERT_NE(err, nullptr);
    EXPECT_NE(reportText(err).find("Camera_Data"), std::string::npos);
    // Deleting through the address also sets err back to null, which the check two lines below
    // relies on.
    kerr_DeleteErrorReportEx(&err);
    // The same absent name gives null again but no report, so a caller can use this form to ask
    // whether a design exists.
    EXPECT_EQ(kmif_FindDesignByName(g.dict, "Camera_Data", &err), nullptr);
    EXPECT_EQ(err, nullptr);
    // A null dictionary is a misuse and not a failed lookup, so even the silent form reports it.
    EXPECT_EQ(kmif_FindDesignByName(nullptr, "Camera_Data", &err), nullptr);
    EXPECT_NE(err, nullptr);
    kerr_DeleteErrorReportEx(&err);
}

TEST(MifDictionary, sameDefinitionTwiceGivesTheSameDesign)
{
    DictionaryGuard g;
    Kmif_Design *a = testDefinePoint(g.dict, nullptr);
    Kmif_Design *b = testDefinePoint(g.dict, nullptr);
    // The same pointer comes back, so a module may define its designs again without checking, and
    // pointers kept from before stay usable.
    EXPECT_EQ(a, b);
    EXPECT_EQ(kmif_DictionaryDesignCount(g.dict), 1);
    Kerr_ErrorReport *err = nullptr;
    // The same name with other items is refused, since objects described by the first design would
    // not fit the second.
    EXPECT_EQ(kmif_DesignCreate(g.dict, "TestPoint", &err, KMIF_INT32, "id", KMIF_END), nullptr);
    EXPECT_NE(reportText(err).find("different design named TestPoint"), std::string::npos) << reportText(err);
    kerr_DeleteErrorReportEx(&err);
}

struct BadDesignCase {
    const char *what;
    // Each function receives the dictionary and the address for the report, and is expected to
    // return null and fill that report.
    std::function<Kmif_Design *(Kmif_Dictionary *, Kerr_ErrorReport **)> create;
};

TEST(MifDictionary, badDefinitionsAreRefusedWithAReport)
{
    std::vector<BadDesignCase> cases = {
        {"missing reference",
         [](Kmif_Dictionary *d, Kerr_ErrorReport **e) {
             // Refused because the name is not in the dictionary when the item is defined;
             // references are not left open for later.
             return kmif_DesignCreate(d, "A", e, KMIF_RECORD_POINTER, "p", "Nowhere", KMIF_END);
         }},
        {"item named twice",
         [](Kmif_Dictionary *d, Kerr_ErrorReport **e) {
             return kmif_DesignCreate(d, "A", e, KMIF_INT32, "x", KMIF_DOUBLE, "x", KMIF_END);
         }},
        {"unknown code",
         [](Kmif_Dictionary *d, Kerr_ErrorReport **e) { return kmif_DesignCreate(d, "A", e, 0x999, "x", KMIF_END); }},
        {"no items", [](Kmif_Dictionary *d, Kerr_ErrorReport **e) { return kmif_DesignCreate(d, "A", e, KMIF_END); }},
        {"empty enumeration",
         [](Kmif_Dictionary *d, Kerr_ErrorReport **e) {
             // The closing null comes straight after the item name, which leaves an enumeration
             // with no names.
             return kmif_DesignCreate(d, "A", e, KMIF_ENUM, "x", (char *)0, KMIF_END);
         }},
        {"fixed array of 0",
         [](Kmif_Dictionary *d, Kerr_ErrorReport **e) {
             return kmif_DesignCreate(d, "A", e, KMIF_FIXED_DOUBLE, "x", 0, KMIF_END);
         }},
        {"no name", [](Kmif_Dictionary *d, Kerr_ErrorReport **e) {
             return kmif_DesignCreate(d, nullptr, e, KMIF_INT32, "x", KMIF_END);
         }},
    };
    for (const BadDesignCase &c : cases) {
        // Each case gets its own empty dictionary, so the count of 0 below shows that the refused
        // design left nothing behind.
        DictionaryGuard g;
        Kerr_ErrorReport *err = nullptr;
        EXPECT_EQ(c.create(g.dict, &err), nullptr) << c.what;
        EXPECT_NE(err, nullptr) << c.what;
        EXPECT_EQ(kmif_DictionaryDesignCount(g.dict), 0) << c.what;
        kerr_DeleteErrorReportEx(&err);
    }
}

TEST(MifDictionary, conflictingAdditionAddsNothing)
{
    DictionaryGuard source, target;
    Kmif_Design *every = testDefineEvery(source.dict, nullptr);
    // The target already has a TestLeaf, with fewer items than the one TestEvery brings along. The
    // conflict is therefore in the referenced design and not in the one being added.
    kmif_DesignCreate(target.dict, "TestLeaf", nullptr, KMIF_INT32, "id", KMIF_END);
    Kerr_ErrorReport *err = nullptr;
    EXPECT_EQ(kmif_DictionaryAddDesign(target.dict, every, &err), nullptr);
    EXPECT_NE(err, nullptr);
    // The one design is the target's own TestLeaf. TestEvery must not have been added before the
    // clash was found.
    EXPECT_EQ(kmif_DictionaryDesignCount(target.dict), 1);
    kerr_DeleteErrorReportEx(&err);
}

TEST(MifDictionary, storedFormsRebuildTheDictionaryInAnyOrder)
{
    DictionaryGuard source;
    testDefineEvery(source.dict, nullptr);
    testDefineTieSettings(source.dict, nullptr);
    // The header refers to the tie settings, so it is defined after them.
    testDefineHeader(source.dict, nullptr);
    int32_t n = kmif_DictionaryDesignCount(source.dict);
    std::vector<const char *> names;
    std::vector<const void *> forms;
    std::vector<int32_t> sizes;
    for (int32_t i = n - 1; i >= 0; i--) {  // referencing designs first
        Kmif_Design *d = kmif_DictionaryDesignAt(source.dict, i);
        int32_t size = 0;
        // The names are borrowed from the source designs, which live until the end of the test.
        // The encoded forms are heap blocks that this test has to free.
        names.push_back(kmif_DesignName(d));
        forms.push_back(kmif_DesignEncode(d, &size, nullptr));
        // Pushed after the encoding, because that call is what fills in the size.
        sizes.push_back(size);
    }
    DictionaryGuard target;
    Kerr_ErrorReport *err = nullptr;
    // All forms go in with a single call, so that references can be resolved among them whatever
    // their order.
    ASSERT_EQ(kmif_DictionaryAddEncoded(target.dict, n, names.data(), forms.data(), sizes.data(), &err), 1)
        << reportText(err);
    for (int32_t i = 0; i < n; i++) {
        Kmif_Design *a = kmif_DictionaryDesignAt(source.dict, i);
        // Looked up by name, as the position of a design in the two dictionaries may differ.
        Kmif_Design *b = kmif_FindDesignByName(target.dict, kmif_DesignName(a), nullptr);
        ASSERT_NE(b, nullptr);
        EXPECT_EQ(kmif_DesignObjectBytes(a), kmif_DesignObjectBytes(b));
        // Equal items: adding one to the other's dictionary is accepted.
        EXPECT_EQ(kmif_DictionaryAddDesign(target.dict, a, nullptr), b);
    }
    // Without TestLeaf the references cannot be resolved.
    DictionaryGuard partial;
    std::vector<const char *> someNames;
    std::vector<const void *> someForms;
    std::vector<int32_t> someSizes;
    for (int32_t i = 0; i < n; i++) {
        if (strcmp(names[i], "TestLeaf") == 0) continue;
        someNames.push_back(names[i]);
        someForms.push_back(forms[i]);
        someSizes.push_back(sizes[i]);
    }
    EXPECT_EQ(kmif_DictionaryAddEncoded(partial.dict, n - 1, someNames.data(), someForms.data(), someSizes.data(), &err),
              0);
    EXPECT_NE(err, nullptr);
    // The group is added as a whole or not at all: the tie settings and the header do not need
    // TestLeaf, yet they are left out too.
    EXPECT_EQ(kmif_DictionaryDesignCount(partial.dict), 0);
    kerr_DeleteErrorReportEx(&err);
    // A damaged form.
    std::vector<uint8_t> cut((const uint8_t *)forms[0], (const uint8_t *)forms[0] + sizes[0] - 1);
    const void *cutForm = cut.data();
    int32_t cutSize = (int32_t)cut.size();
    EXPECT_EQ(kmif_DictionaryAddEncoded(partial.dict, 1, &names[0], &cutForm, &cutSize, &err), 0);
    EXPECT_NE(err, nullptr);
    kerr_DeleteErrorReportEx(&err);
    // Freed only here, because the second list and the cut copy were made from the same blocks.
    // The cast removes the const that the list of forms needs.
    for (const void *f : forms) kmsc_HeapFree((void *)f);
}

// ---- heap failure on every allocation ----

// Runs `work` with the n-th allocation failing, for n = 1, 2, ... until a
// run completes without the failure firing. Each failed run must report and
// leave the live-block count where it started.
void everyAllocationFails(const char *what, const std::function<bool(Kerr_ErrorReport **)> &work)
{
    // Counts the runs in which the failure struck. If the work makes three allocations, n = 1, 2
    // and 3 fail and n = 4 completes, so the count ends at 3.
    int failures = 0;
    for (int64_t n = 1; n < 100000; n++) {
        // Taken anew in each round, so a leak is reported for the allocation that caused it and
        // does not carry over to later rounds.
        int64_t start = ktc_HeapLiveBlocks();
        Kerr_ErrorReport *err = nullptr;
        ktc_HeapFailAt(n);
        bool ok = work(&err);
        // Must be read before the next line disarms the failure. If it is still pending, the work
        // made fewer than n allocations.
        bool fired = !ktc_HeapFailPending();
        // Disarmed before the checks, so that building their messages can't use up the failure.
        ktc_HeapFailAt(0);
        if (!fired) {
            EXPECT_TRUE(ok) << what << ": the run without failure did not succeed: " << reportText(err);
            kerr_DeleteErrorReportEx(&err);
            EXPECT_EQ(ktc_HeapLiveBlocks(), start) << what;
            // Work that never allocated would pass without testing anything.
            EXPECT_GT(failures, 0) << what;
            return;
        }
        failures++;
        // Work that succeeds although an allocation failed has ignored a null result somewhere.
        EXPECT_FALSE(ok) << what << ": allocation " << n << " failed unnoticed";
        EXPECT_NE(err, nullptr) << what << ": allocation " << n << " failed without a report";
        // The report goes before the count is compared, so that its own blocks are not taken for a
        // leak.
        kerr_DeleteErrorReportEx(&err);
        EXPECT_EQ(ktc_HeapLiveBlocks(), start) << what << ": leak after allocation " << n << " failed";
    }
    ADD_FAILURE() << what << " never completed";
}

TEST(MifHeapFailure, everyAllocationFailureReportsAndLeaksNothing)
{
    // Source, design and buffer are made before any failure is armed, so the sweeps start from
    // complete data and hit just the calls under test.
    TestEvery *source = testMakeEvery(9);
    DictionaryGuard fixed;
    Kmif_Design *fixedDesign = testDefineEvery(fixed.dict, nullptr);
    std::vector<uint8_t> buffer = encode(source, fixedDesign);

    everyAllocationFails("define, copy and add designs", [](Kerr_ErrorReport **err) {
        Kmif_Dictionary *dict = kmif_DictionaryCreate(err);
        if (!dict) return false;
        // The later steps collect their report here, and it is handed to the caller after the
        // cleanup.
        Kerr_ErrorReport *local = nullptr;
        bool ok = testDefineEvery(dict, &local) && testDefineTieSettings(dict, &local) &&
                  testDefineHeader(dict, &local);
        // Each step runs only when the one before it succeeded; otherwise its pointer is null. The
        // cleanup can then be one straight list of calls for every outcome, instead of a separate
        // path for each failure.
        Kmif_Design *copy = ok ? kmif_DesignCopy(kmif_FindDesignByName(dict, "TestEvery", nullptr), &local) : nullptr;
        ok = copy != nullptr;
        Kmif_Dictionary *other = ok ? kmif_DictionaryCreate(&local) : nullptr;
        ok = ok && other && kmif_DictionaryAddDesign(other, copy, &local);
        int32_t size = 0;
        void *form = ok ? kmif_DesignEncode(copy, &size, &local) : nullptr;
        ok = ok && form;
        kmsc_HeapFree(form);
        kmif_DictionaryDestroy(other, nullptr);
        kmif_DesignDestroy(copy);
        kmif_DictionaryDestroy(dict, nullptr);
        // Ownership passes to the caller, which deletes the report.
        if (local) *err = local;
        return ok;
    });
    int32_t leafSize = 0, everySize = 0;
    // The nested design is reached through the item that refers to it, so no separate lookup in
    // the dictionary is needed.
    void *leafForm = kmif_DesignEncode(kmif_DesignItemDesign(fixedDesign, kmif_DesignItemFind(fixedDesign, "single")),
                                       &leafSize, nullptr);
    void *everyForm = kmif_DesignEncode(fixedDesign, &everySize, nullptr);
    everyAllocationFails("rebuild stored designs", [&](Kerr_ErrorReport **err) {
        Kmif_Dictionary *dict = kmif_DictionaryCreate(err);
        if (!dict) return false;
        // The referring design comes first, so the failures also strike while its reference is
        // still waiting for TestLeaf.
        const char *names[] = {"TestEvery", "TestLeaf"};
        const void *forms[] = {everyForm, leafForm};
        int32_t sizes[] = {everySize, leafSize};
        bool ok = kmif_DictionaryAddEncoded(dict, 2, names, forms, sizes, err) == 1;
        // Destroyed on success and on failure alike, because designs added before a failure must
        // not be left behind.
        kmif_DictionaryDestroy(dict, nullptr);
        return ok;
    });
    kmsc_HeapFree(leafForm);
    kmsc_HeapFree(everyForm);
    everyAllocationFails("encode, decode, copy", [&](Kerr_ErrorReport **err) {
        int32_t size = 0;
        void *encoded = kmif_EncodeToNewBuffer(source, fixedDesign, &size, err);
        if (!encoded) return false;
        // Only the encoding itself was of interest. The decode below uses the buffer made
        // beforehand, so it does not depend on this step's result.
        kmsc_HeapFree(encoded);
        TestEvery *back = (TestEvery *)kmif_ObjectAllocate(fixedDesign, err);
        if (!back) return false;
        if (!kmif_ConvertToHost(0, buffer.data(), fixedDesign, back, err)) {
            // A failed decode leaves the object as it was allocated, without parts, so freeing the
            // record alone is enough.
            kmsc_HeapFree(back);
            return false;
        }
        void *copy = kmif_ObjectCopy(back, fixedDesign, err);
        // Freed before the result of the copy is looked at, so that both outcomes release it.
        kmif_ObjectFree(back, fixedDesign, nullptr);
        if (!copy) return false;
        kmif_ObjectFree(copy, fixedDesign, nullptr);
        return true;
    });
    kmif_ObjectFree(source, fixedDesign, nullptr);
}

}  // namespace
