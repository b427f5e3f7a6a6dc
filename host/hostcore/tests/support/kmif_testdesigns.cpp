// Test designs and fixtures shared by the MIF and node-tree tests.
#include "host/hostcore/tests/support/kmif_testdesigns.h"

#include "host/hostcore/kmsc.h"

#include <cmath>
#include <cstdio>
#include <cstring>

// Defines MIF designs for the packed test records, fills one record from a seed, compares two such
// records and reseals an encoded buffer. A design lists its items in the order of the struct's
// fields, so the two must be changed together, and testMakeEvery and testCompareEvery must follow
// when TestEvery changes. The strings, arrays and records of a made TestEvery come from the
// toolkit heap, so that kmif_ObjectFree can release them with the record.
char *testDup(const char *s)
{
    size_t n = strlen(s) + 1;
    char *d = (char *)kmsc_HeapMalloc(n);
    memcpy(d, s, n);
    return d;
}

// Under the header's packing of 4, value lies at offset 4 and the record takes 12 bytes; 8-byte
// alignment would make that 8 and 16.
Kmif_Design *testDefineLeaf(Kmif_Dictionary *dict, Kerr_ErrorReport **err)
{
    return kmif_DesignCreate(dict, "TestLeaf", err, KMIF_INT32, "id", KMIF_DOUBLE, "value", KMIF_END);
}

Kmif_Design *testDefineEvery(Kmif_Dictionary *dict, Kerr_ErrorReport **err)
{
    // TestLeaf goes in first because the leaves and single items below refer to it by name.
    if (!testDefineLeaf(dict, err)) return nullptr;
    // A string or counted item is listed once but stands for two fields, an int32_t count and the
    // pointer after it. Enum labels end with a null cast to char *, because a bare 0 would pass
    // through the variable arguments as an int. In a fixed enum the array length follows that
    // null.
    return kmif_DesignCreate(dict, "TestEvery", err,
                             KMIF_ENUM, "kind", "Small", "Medium", "Large", (char *)0,
                             KMIF_INT32, "number",
                             KMIF_FLOAT, "ratio",
                             KMIF_DOUBLE, "length",
                             KMIF_STRING, "name",
                             KMIF_FIXED_ENUM, "states", "Init", "Fixed", "Unknown", (char *)0, 3,
                             KMIF_FIXED_INT32, "ids", 2,
                             KMIF_FIXED_FLOAT, "color", 3,
                             KMIF_FIXED_DOUBLE, "affine", 6,
                             KMIF_COUNTED_INT32, "idList",
                             KMIF_COUNTED_FLOAT, "weights",
                             KMIF_COUNTED_DOUBLE, "values",
                             KMIF_COUNTED_RECORD, "leaves", "TestLeaf",
                             KMIF_RECORD_POINTER, "single", "TestLeaf",
                             KMIF_BASEDATA_POINTER, "matrix",
                             KMIF_ENUM, "flag", "FALSE", "TRUE", (char *)0,
                             KMIF_END);
}

// With 8-byte pointers, leaf takes bytes 0 to 7 and count 8 to 11, which puts the double at offset
// 12.
Kmif_Design *testDefineOdd(Kmif_Dictionary *dict, Kerr_ErrorReport **err)
{
    if (!testDefineLeaf(dict, err)) return nullptr;
    return kmif_DesignCreate(dict, "TestOdd", err, KMIF_RECORD_POINTER, "leaf", "TestLeaf", KMIF_INT32, "count",
                             KMIF_DOUBLE, "after", KMIF_STRING, "text", KMIF_FLOAT, "tail", KMIF_END);
}

// Ten int32_t items put the double at offset 40, and packing ends the record at 52 bytes with no
// tail padding.
Kmif_Design *testDefineTieSettings(Kmif_Dictionary *dict, Kerr_ErrorReport **err)
{
    return kmif_DesignCreate(dict, "TestTieSettings", err, KMIF_INT32, "ImageUsage", KMIF_INT32, "InitType",
                             KMIF_INT32, "KeepPointsFlag", KMIF_INT32, "ImageLayerNumber", KMIF_INT32, "SearchSize",
                             KMIF_INT32, "CorrelationSize", KMIF_INT32, "LeastSquareSize", KMIF_INT32,
                             "TotalTiePoints", KMIF_INT32, "PointDensity", KMIF_INT32, "ExteriorAccuracy",
                             KMIF_DOUBLE, "CoefficientLimit", KMIF_INT32, "TieUsage", KMIF_END);
}

// AutoTieParameters refers to TestTieSettings by name; testDefineTieSettings is the call that adds
// that design.
Kmif_Design *testDefineHeader(Kmif_Dictionary *dict, Kerr_ErrorReport **err)
{
    return kmif_DesignCreate(
        dict, "TestHeader", err, KMIF_STRING, "Modelname", KMIF_STRING, "HorizontalUnits", KMIF_STRING,
        "VerticalUnits", KMIF_STRING, "AngularUnits", KMIF_DOUBLE, "StdX", KMIF_DOUBLE, "StdY", KMIF_DOUBLE, "StdZ",
        KMIF_INT32, "PointCount", KMIF_ENUM, "HorizontalReferType", "H_REF_KEYBOARD", "H_REF_IMAGE", "H_REF_VECTOR",
        "H_REF_ANNOTATION", "H_REF_GCC", "H_REF_ASCII", "H_REF_TABLET", (char *)0, KMIF_STRING, "HorizontalReferFile",
        KMIF_ENUM, "VerticalReferType", "V_REF_KEYBOARD", "V_REF_IMAGE", "V_REF_CONSTANT", (char *)0, KMIF_STRING,
        "VerticalReferFile", KMIF_DOUBLE, "ConstantElevation", KMIF_STRING, "VerticalReferUnits", KMIF_ENUM,
        "TopocenterDefined", "False", "True", (char *)0, KMIF_DOUBLE, "TopocenterLongitude", KMIF_DOUBLE,
        "TopocenterLatitude", KMIF_RECORD_POINTER, "AutoTieParameters", "TestTieSettings", KMIF_END);
}

// Item names such as "Ground X" differ from the field names (GroundX), so only order and type tie
// an item to its field.
Kmif_Design *testDefinePoint(Kmif_Dictionary *dict, Kerr_ErrorReport **err)
{
    return kmif_DesignCreate(
        dict, "TestPoint", err, KMIF_INT32, "id", KMIF_STRING, "Description", KMIF_DOUBLE, "Ground X", KMIF_DOUBLE,
        "Ground Y", KMIF_DOUBLE, "Ground Z", KMIF_ENUM, "Xdefined", "FALSE", "TRUE", (char *)0, KMIF_ENUM, "Ydefined",
        "FALSE", "TRUE", (char *)0, KMIF_ENUM, "Zdefined", "FALSE", "TRUE", (char *)0, KMIF_ENUM, "PointType",
        "GCP_FULL", "GCP_HORIZ", "GCP_VERT", "GCP_NONE", (char *)0, KMIF_ENUM, "PointUsage", "GCP_CONTROL",
        "GCP_CHECK", "GCP_TIE", (char *)0, KMIF_ENUM, "PointUsed", "FALSE", "TRUE", (char *)0, KMIF_FIXED_FLOAT,
        "color", 3, KMIF_FLOAT, "Standard Deviation X", KMIF_FLOAT, "Standard Deviation Y", KMIF_FLOAT,
        "Standard Deviation Z", KMIF_DOUBLE, "Residual X", KMIF_DOUBLE, "Residual Y", KMIF_DOUBLE, "Residual Z",
        KMIF_INT32, "ImagePointCount", KMIF_END);
}

Kmif_Design *testDefineMark(Kmif_Dictionary *dict, Kerr_ErrorReport **err)
{
    return kmif_DesignCreate(dict, "TestMark", err, KMIF_INT32, "ImageIDNumber", KMIF_DOUBLE, "Image X",
                             KMIF_DOUBLE, "Image Y", KMIF_ENUM, "Xdefined", "FALSE", "TRUE", (char *)0, KMIF_ENUM,
                             "Ydefined", "FALSE", "TRUE", (char *)0, KMIF_ENUM, "PointUsed", "FALSE", "TRUE",
                             (char *)0, KMIF_FIXED_FLOAT, "color", 3, KMIF_DOUBLE, "Residual X", KMIF_DOUBLE,
                             "Residual Y", KMIF_ENUM, "GrossError", "FALSE", "TRUE", (char *)0, KMIF_END);
}

Kmif_Design *testDefineFrames(Kmif_Dictionary *dict, Kerr_ErrorReport **err)
{
    return kmif_DesignCreate(dict, "TestFrames", err, KMIF_INT32, "ImageCount", KMIF_INT32, "CurrentImage",
                             KMIF_END);
}

// The same seed gives the same values, so a second call can supply the expected record. Seeds
// should not be negative: the remainder would then make kind and states negative, outside the
// three labels.
TestEvery *testMakeEvery(int32_t seed)
{
    TestEvery *e = (TestEvery *)kmsc_HeapMalloc(sizeof *e);
    memset(e, 0, sizeof *e);
    e->kind = seed % 3;
    e->number = -123456 + seed;
    e->ratio = 0.25f * (float)seed;
    e->length = 1.0 / 3.0 + seed;
    char text[64];
    snprintf(text, sizeof text, "frame camera %d", (int)seed);
    e->name = testDup(text);
    // The count includes the terminating zero: seed 5 gives "frame camera 5", 14 characters, and a
    // count of 15.
    e->nameCount = (int32_t)strlen(text) + 1;
    // Seed 4 gives the states 1, 2, 0.
    for (int i = 0; i < 3; i++) e->states[i] = (seed + i) % 3;
    e->ids[0] = seed * 7;
    e->ids[1] = -seed;
    for (int i = 0; i < 3; i++) e->color[i] = 0.1f * (float)(i + 1);
    // The remainder keeps the power of two below 40, and the small term fills low digits that a
    // loss of precision would change. Seed 3 gives 8 for i = 0 and 15.9999999 for i = 1.
    for (int i = 0; i < 6; i++) e->affine[i] = std::ldexp(1.0 + i, seed % 40) - 1e-7 * i;
    e->idCount = 4;
    e->idList = (int32_t *)kmsc_HeapMalloc(4 * sizeof(int32_t));
    for (int i = 0; i < 4; i++) e->idList[i] = 1000 * i + seed;
    e->weightCount = 2;
    e->weights = (float *)kmsc_HeapMalloc(2 * sizeof(float));
    e->weights[0] = 1.5f;
    e->weights[1] = -2.75f;
    e->valueCount = 3;
    e->values = (double *)kmsc_HeapMalloc(3 * sizeof(double));
    for (int i = 0; i < 3; i++) e->values[i] = std::sqrt(2.0) * (i + seed);
    e->leafCount = 2;
    e->leaves = (TestLeaf *)kmsc_HeapMalloc(2 * sizeof(TestLeaf));
    for (int i = 0; i < 2; i++) {
        e->leaves[i].id = 10 + i;
        e->leaves[i].value = -0.5 * (i + 1);
    }
    e->single = (TestLeaf *)kmsc_HeapMalloc(sizeof(TestLeaf));
    e->single->id = 99;
    e->single->value = 6.02214076e23;
    e->matrix = kgda_BaseDataCreate(2, 3, KPIX_F64, KGDA_KIND_MATRIX, 0, nullptr);
    // Each element gets its own value, so swapped rows and columns show up; with seed 4, row 1,
    // column 2 holds 12.5.
    for (int r = 0; r < 2; r++)
        for (int c = 0; c < 3; c++) KGDA_F64(e->matrix, r, c) = r * 10.0 + c + 0.125 * seed;
    e->flag = 1;
    return e;
}

static void differs(std::string &out, const char *field, const std::string &a, const std::string &b)
{
    out += std::string(field) + ": " + a + " != " + b + "\n";
}

// Expects a, b and out in the calling scope. The comparison is exact, but std::to_string prints
// six decimals, so a reported pair of floating-point values can look equal.
#define NUM(field) \
    if (a->field != b->field) differs(out, #field, std::to_string(a->field), std::to_string(b->field))

std::string testCompareEvery(const TestEvery *a, const TestEvery *b)
{
    std::string out;
    NUM(kind); NUM(number); NUM(ratio); NUM(length); NUM(nameCount); NUM(flag);
    // strcmp runs only when both names are present, since the first test has already caught a
    // single null.
    if ((a->name == nullptr) != (b->name == nullptr) || (a->name && strcmp(a->name, b->name) != 0))
        differs(out, "name", a->name ? a->name : "(null)", b->name ? b->name : "(null)");
    for (int i = 0; i < 3; i++) { NUM(states[i]); NUM(color[i]); }
    for (int i = 0; i < 2; i++) NUM(ids[i]);
    for (int i = 0; i < 6; i++) NUM(affine[i]);
    NUM(idCount); NUM(weightCount); NUM(valueCount); NUM(leafCount);
    // The loops below index both records by a's counts, so unequal counts must return here: with 4
    // ids against 3, b's list would be read past its end.
    if (!out.empty()) return out;
    for (int i = 0; i < a->idCount; i++) NUM(idList[i]);
    for (int i = 0; i < a->weightCount; i++) NUM(weights[i]);
    for (int i = 0; i < a->valueCount; i++) NUM(values[i]);
    for (int i = 0; i < a->leafCount; i++) { NUM(leaves[i].id); NUM(leaves[i].value); }
    if ((a->single == nullptr) != (b->single == nullptr)) differs(out, "single", "presence", "presence");
    else if (a->single) { NUM(single->id); NUM(single->value); }
    if ((a->matrix == nullptr) != (b->matrix == nullptr)) differs(out, "matrix", "presence", "presence");
    else if (a->matrix) {
        NUM(matrix->rows); NUM(matrix->columns); NUM(matrix->pixelType); NUM(matrix->kind);
        // The byte comparison takes its size from a, so it waits until shape and pixel type are
        // known to agree. The 8 is the size of a KPIX_F64 element; a 2 x 3 matrix compares 48
        // bytes.
        if (out.empty() &&
            memcmp(a->matrix->data, b->matrix->data, (size_t)a->matrix->rows * a->matrix->columns * 8) != 0)
            differs(out, "matrix data", "", "");
    }
    return out;
}

uint32_t testCrc32(const uint8_t *p, size_t n)
{
    uint32_t c = 0xFFFFFFFFu;
    for (size_t i = 0; i < n; i++) {
        c ^= p[i];
        // The subtraction yields all ones when the low bit is set and zero otherwise, so the
        // polynomial is applied only for a set bit.
        for (int k = 0; k < 8; k++) c = (c >> 1) ^ (0x82F63B78u & (0u - (c & 1u)));
    }
    return ~c;
}

// The length covers the whole buffer, the checksum only the bytes from 12 on: a buffer of 40 bytes
// records 40 and a checksum over 28. Bytes 0 to 3 stay as they are, and a buffer too short for
// these 12 bytes is left untouched.
void testResealMif(std::vector<uint8_t> &buffer)
{
    if (buffer.size() < 12) return;
    uint32_t length = (uint32_t)buffer.size();
    memcpy(buffer.data() + 4, &length, 4);
    uint32_t crc = testCrc32(buffer.data() + 12, buffer.size() - 12);
    memcpy(buffer.data() + 8, &crc, 4);
}
