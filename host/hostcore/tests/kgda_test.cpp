// Two-dimensional arrays of a pixel type.
#include "host/hostcore/kerr_testctl.h"
#include "host/hostcore/kgda.h"
#include "host/hostcore/kmsc_testctl.h"

#include <gtest/gtest.h>

// Creates arrays of each pixel type and checks their element size, zeroed contents and row-by-row
// layout, then the requests that must be refused. A created array goes back through
// kgda_BaseDataDelete; a refused one is null with a report. The failure tests compare the count of
// live heap blocks before and after.
TEST(BaseData, elementSizesOfEveryPixelType)
{
    // The index is the type code, 0 to 12, so the table and the loop bound must change together.
    // The codes 13 and -1, just outside, have size 0.
    const int32_t sizes[] = {1, 1, 1, 1, 1, 2, 2, 4, 4, 4, 8, 8, 16};
    for (int32_t t = 0; t <= 12; t++) {
        EXPECT_EQ(kgda_PixelTypeSize(t), sizes[t]) << "type " << t;
        Kerr_ErrorReport *err = nullptr;
        Kgda_BaseData *a = kgda_BaseDataCreate(3, 5, t, KGDA_KIND_MATRIX, 0, &err);
        ASSERT_NE(a, nullptr) << "type " << t;
        EXPECT_EQ(a->elementSize, sizes[t]);
        EXPECT_EQ(a->rows, 3);
        EXPECT_EQ(a->columns, 5);
        EXPECT_EQ(a->pixelType, t);
        // 3 x 5 = 15 elements, checked byte by byte.
        for (int i = 0; i < 15 * sizes[t]; i++) ASSERT_EQ(a->data[i], 0) << "byte " << i << " of type " << t;
        kgda_BaseDataDelete(a, &err);
    }
    EXPECT_EQ(kgda_PixelTypeSize(13), 0);
    EXPECT_EQ(kgda_PixelTypeSize(-1), 0);
}

TEST(BaseData, pointsAreColumnsOfA2ByNArray)
{
    Kerr_ErrorReport *err = nullptr;
    Kgda_BaseData *points = kgda_BaseDataCreate(2, 4, KPIX_F64, KGDA_KIND_MATRIX, 0, &err);
    for (int i = 0; i < 4; i++) {
        KGDA_F64(points, 0, i) = i;
        KGDA_F64(points, 1, i) = 10.0 * i;
    }
    // Reads the storage without the macro: row 1 starts after the four elements of row 0, so index
    // 4 + 2 is y of point 2, 10.0 * 2 = 20.
    const double *raw = (const double *)points->data;
    EXPECT_EQ(raw[3], 3.0);          // row 0 holds every x
    EXPECT_EQ(raw[4 + 2], 20.0);     // row 1 every y
    kgda_BaseDataDelete(points, &err);
}

TEST(BaseData, badShapesAndTypesAreReports)
{
    // In the last case each dimension is acceptable alone, but 2^20 x 2^20 elements of 8 bytes
    // make 2^43 bytes.
    const struct {
        int32_t rows, columns, type;
    } cases[] = {{0, 1, KPIX_F64}, {1, 0, KPIX_F64}, {-3, 4, KPIX_U8}, {2, 2, 13}, {2, 2, -1},
                 {1 << 20, 1 << 20, KPIX_F64}};
    int64_t live = ktc_HeapLiveBlocks();
    for (const auto &c : cases) {
        Kerr_ErrorReport *err = nullptr;
        EXPECT_EQ(kgda_BaseDataCreate(c.rows, c.columns, c.type, KGDA_KIND_MATRIX, 0, &err), nullptr);
        EXPECT_NE(err, nullptr) << c.rows << " x " << c.columns << " of type " << c.type;
        kerr_DeleteErrorReportEx(&err);
    }
    EXPECT_EQ(ktc_HeapLiveBlocks(), live);
}

TEST(BaseData, outOfMemoryIsAReportAndNoLeak)
{
    for (int n = 1; n <= 2; n++) {
        int64_t live = ktc_HeapLiveBlocks();
        Kerr_ErrorReport *err = nullptr;
        ktc_HeapFailAt(n);
        EXPECT_EQ(kgda_BaseDataCreate(2, 3, KPIX_F64, KGDA_KIND_MATRIX, 0, &err), nullptr) << "allocation " << n;
        EXPECT_NE(err, nullptr);
        kerr_DeleteErrorReportEx(&err);
        EXPECT_EQ(ktc_HeapLiveBlocks(), live);
    }
    Kerr_ErrorReport *err = nullptr;
    // Deleting no array does nothing and reports nothing.
    kgda_BaseDataDelete(nullptr, &err);
    EXPECT_EQ(err, nullptr);
}
