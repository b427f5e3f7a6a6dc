// Lists of record pointers: order, removal, look-up bounds, growth and failed growth.
#include "host/hostcore/kdlm.h"
#include "host/hostcore/kmsc_testctl.h"

#include <gtest/gtest.h>

static int records[6];

static void *itemAt(Kdlm_List *list, int32_t i)
{
    void **addr = (void **)kdlm_GetAddr(list, i, nullptr);
    return addr ? *addr : nullptr;
}

TEST(PointerLists, keepInsertionOrderAndCloseGapsOnDelete)
{
    int64_t live = ktc_HeapLiveBlocks();
    Kerr_ErrorReport *err = nullptr;
    Kdlm_List *list = kdlm_InitList(sizeof(void *), 2, &err);
    ASSERT_NE(list, nullptr);
    for (int i = 0; i < 5; i++) {
        void *p = &records[i];
        EXPECT_EQ(kdlm_Add(list, &p, &err), i);
        EXPECT_EQ(err, nullptr);
    }
    EXPECT_EQ(kdlm_Delete(list, 1, &err), 0);
    EXPECT_EQ(kdlm_Count(list), 4);
    int expected[] = {0, 2, 3, 4};
    for (int i = 0; i < 4; i++) EXPECT_EQ(itemAt(list, i), &records[expected[i]]) << "item " << i;
    kdlm_FreeList(list, &err);
    EXPECT_EQ(ktc_HeapLiveBlocks(), live);
}

TEST(PointerLists, lookUpOutsideTheListGivesNullWithoutReport)
{
    Kdlm_List *list = kdlm_InitList(sizeof(void *), 10, nullptr);
    void *p = &records[0];
    kdlm_Add(list, &p, nullptr);
    Kerr_ErrorReport *err = nullptr;
    for (int32_t i : {-1, 1, 1000}) {
        EXPECT_EQ(kdlm_GetAddr(list, i, &err), nullptr) << "index " << i;
        EXPECT_EQ(err, nullptr);
    }
    EXPECT_EQ(kdlm_GetAddr(nullptr, 0, &err), nullptr);
    EXPECT_EQ(kdlm_Delete(list, 1, &err), -1);
    EXPECT_NE(err, nullptr);
    kerr_DeleteErrorReportEx(&err);
    EXPECT_EQ(kdlm_Count(list), 1);
    kdlm_FreeList(list, nullptr);
    kdlm_FreeList(nullptr, nullptr);
}

TEST(PointerLists, failedGrowthReportsAndKeepsTheList)
{
    int64_t live = ktc_HeapLiveBlocks();
    Kdlm_List *list = kdlm_InitList(sizeof(void *), 1, nullptr);
    void *p = &records[0];
    kdlm_Add(list, &p, nullptr);
    Kerr_ErrorReport *err = nullptr;
    ktc_HeapFailAt(1);
    void *q = &records[1];
    EXPECT_EQ(kdlm_Add(list, &q, &err), -1);
    EXPECT_NE(err, nullptr);
    kerr_DeleteErrorReportEx(&err);
    EXPECT_EQ(kdlm_Count(list), 1);
    EXPECT_EQ(itemAt(list, 0), &records[0]);
    kdlm_FreeList(list, nullptr);
    EXPECT_EQ(ktc_HeapLiveBlocks(), live);
}

/* A long run of adds to a list with the smallest step grows its storage a
 * logarithmic number of times, and every item stays where it was added. */
TEST(PointerLists, longRunOfAddsGrowsGeometrically)
{
    int64_t live = ktc_HeapLiveBlocks();
    Kdlm_List *list = kdlm_InitList(sizeof(int32_t), 1, nullptr);
    ASSERT_NE(list, nullptr);
    int64_t before = ktc_HeapAllocationCount();
    const int32_t n = 100000;
    for (int32_t i = 0; i < n; i++) ASSERT_EQ(kdlm_Add(list, &i, nullptr), i);
    int64_t growths = ktc_HeapAllocationCount() - before;
    EXPECT_LE(growths, 20); /* 2^17 > 100,000: one growth per doubling */
    EXPECT_EQ(kdlm_Count(list), n);
    for (int32_t i : {0, 1, 2, 3, 4095, 4096, 65535, 65536, n - 1})
        EXPECT_EQ(*(int32_t *)kdlm_GetAddr(list, i, nullptr), i) << "item " << i;
    EXPECT_EQ(kdlm_Delete(list, 0, nullptr), 0);
    EXPECT_EQ(*(int32_t *)kdlm_GetAddr(list, 0, nullptr), 1);
    EXPECT_EQ(*(int32_t *)kdlm_GetAddr(list, n - 2, nullptr), n - 1);
    kdlm_FreeList(list, nullptr);
    EXPECT_EQ(ktc_HeapLiveBlocks(), live);
}

/* Where the doubled storage cannot be had, the list still grows by its
 * step (a failing step alone is refused: failedGrowthReportsAndKeepsTheList). */
TEST(PointerLists, failedDoublingFallsBackToTheStep)
{
    int64_t live = ktc_HeapLiveBlocks();
    Kdlm_List *list = kdlm_InitList(sizeof(void *), 1, nullptr);
    for (int i = 0; i < 4; i++) {
        void *p = &records[i];
        ASSERT_EQ(kdlm_Add(list, &p, nullptr), i);
    }
    /* four items fill the storage grown 1, 2, 4: the fifth needs more */
    Kerr_ErrorReport *err = nullptr;
    ktc_HeapFailAt(1);
    void *q = &records[4];
    EXPECT_EQ(kdlm_Add(list, &q, &err), 4);
    EXPECT_EQ(err, nullptr);
    EXPECT_EQ(ktc_HeapFailPending(), 0);
    for (int i = 0; i < 5; i++) EXPECT_EQ(itemAt(list, i), &records[i]) << "item " << i;

    kdlm_FreeList(list, nullptr);
    EXPECT_EQ(ktc_HeapLiveBlocks(), live);
}
