// Records and MIF designs shared by the MIF and node-tree tests: one record
// that holds every item type code, the small records it points to, and a
// header with points, marks and a frame summary (designs of these tests'
// own, shaped like a block file's nodes) whose write sequence the node-tree
// tests replay.
#ifndef HOSTCORE_TESTS_KMIF_TESTDESIGNS_H
#define HOSTCORE_TESTS_KMIF_TESTDESIGNS_H

#include <stdint.h>
#include <stddef.h>
#include <string>
#include <vector>

#include "host/hostcore/kgda.h"
#include "host/hostcore/kmif.h"

#pragma pack(push, 4)
struct TestLeaf {
    int32_t id;
    double value;
};

struct TestEvery {
    int32_t kind;                 // 3
    int32_t number;               // 12
    float ratio;                  // 13
    double length;                // 14
    int32_t nameCount;            // 0x208
    char *name;
    int32_t states[3];            // 0x103
    int32_t ids[2];               // 0x10C
    float color[3];               // 0x10D
    double affine[6];             // 0x10E
    int32_t idCount;              // 0x20C
    int32_t *idList;
    int32_t weightCount;          // 0x20D
    float *weights;
    int32_t valueCount;           // 0x20E
    double *values;
    int32_t leafCount;            // 0x202 TestLeaf
    TestLeaf *leaves;
    TestLeaf *single;             // 0x402 TestLeaf
    Kgda_BaseData *matrix;        // 0x411
    int32_t flag;                 // 3 after pointers
};

// Pointers first, then a double at an offset that is not a multiple of 8.
struct TestOdd {
    TestLeaf *leaf;               // 0x402 TestLeaf
    int32_t count;                // 12
    double after;                 // 14
    int32_t textCount;            // 0x208
    char *text;
    float tail;                   // 13
};

struct TestTieSettings {
    int32_t ImageUsage, InitType, KeepPointsFlag, ImageLayerNumber, SearchSize, CorrelationSize,
        LeastSquareSize, TotalTiePoints, PointDensity, ExteriorAccuracy;
    double CoefficientLimit;
    int32_t TieUsage;
};

struct TestHeader {
    int32_t ModelnameCount; char *Modelname;
    int32_t HorizontalUnitsCount; char *HorizontalUnits;
    int32_t VerticalUnitsCount; char *VerticalUnits;
    int32_t AngularUnitsCount; char *AngularUnits;
    double StdX, StdY, StdZ;
    int32_t PointCount;
    int32_t HorizontalReferType;
    int32_t HorizontalReferFileCount; char *HorizontalReferFile;
    int32_t VerticalReferType;
    int32_t VerticalReferFileCount; char *VerticalReferFile;
    double ConstantElevation;
    int32_t VerticalReferUnitsCount; char *VerticalReferUnits;
    int32_t TopocenterDefined;
    double TopocenterLongitude, TopocenterLatitude;
    TestTieSettings *AutoTieParameters;
};

struct TestPoint {
    int32_t id;
    int32_t DescriptionCount; char *Description;
    double GroundX, GroundY, GroundZ;
    int32_t Xdefined, Ydefined, Zdefined, PointType, PointUsage, PointUsed;
    float color[3];
    float StdX, StdY, StdZ;
    double ResidualX, ResidualY, ResidualZ;
    int32_t ImagePointCount;
};

struct TestMark {
    int32_t ImageIDNumber;
    double ImageX, ImageY;
    int32_t Xdefined, Ydefined, PointUsed;
    float color[3];
    double ResidualX, ResidualY;
    int32_t GrossError;
};

struct TestFrames {
    int32_t ImageCount, CurrentImage;
};
#pragma pack(pop)

// Each definer adds its design (and those it references) to the dictionary
// and returns it, or null with the report in *err.
Kmif_Design *testDefineLeaf(Kmif_Dictionary *dict, Kerr_ErrorReport **err);
Kmif_Design *testDefineEvery(Kmif_Dictionary *dict, Kerr_ErrorReport **err);
Kmif_Design *testDefineOdd(Kmif_Dictionary *dict, Kerr_ErrorReport **err);
Kmif_Design *testDefineTieSettings(Kmif_Dictionary *dict, Kerr_ErrorReport **err);
Kmif_Design *testDefineHeader(Kmif_Dictionary *dict, Kerr_ErrorReport **err);
Kmif_Design *testDefinePoint(Kmif_Dictionary *dict, Kerr_ErrorReport **err);
Kmif_Design *testDefineMark(Kmif_Dictionary *dict, Kerr_ErrorReport **err);
Kmif_Design *testDefineFrames(Kmif_Dictionary *dict, Kerr_ErrorReport **err);

// A TestEvery with every item set (strings, arrays, records, a 2 x 3 array),
// all on the toolkit heap; free it with kmif_ObjectFree.
TestEvery *testMakeEvery(int32_t seed);
// Field-by-field comparison; empty when equal, else what differs.
std::string testCompareEvery(const TestEvery *a, const TestEvery *b);

// An independent CRC-32C (bit by bit), to rebuild headers in tests.
uint32_t testCrc32(const uint8_t *p, size_t n);
// Rewrites a MIF buffer's recorded length and checksum for its size, so that
// a damaged body reaches the item checks.
void testResealMif(std::vector<uint8_t> &buffer);

// A heap string copy.
char *testDup(const char *s);

#endif
