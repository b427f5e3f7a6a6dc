// Lists of record pointers: order, removal, look-up bounds, failed growth.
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
