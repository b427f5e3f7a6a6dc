// Viewer connection: markers and layer look-up tables.
#include "host/hostcore/kvue.h"
#include "host/hostcore/kvue_testctl.h"
#include "host/hostcore/kmsc.h"
#include "host/hostcore/kmsc_testctl.h"

#include <gtest/gtest.h>
#include <cstring>

// Checks marker removal and look-up table reading on a connection made by test controls, which
// also set up the markers and tables and can script a failure. Errors come back as reports, which
// the caller deletes before the next call. Tables returned by a successful read belong to the
// caller.
TEST(ViewerConnection, selectorDestroyRemovesMarkerAndReportsUnknownOnes)
{
    Kvue_Connection *c = ktc_VueConnectionCreate();
    int32_t s = ktc_VueSelectorCreate(c);
    Kerr_ErrorReport *err = nullptr;
    kvue_SelectorDestroy(c, s, &err);
    EXPECT_EQ(err, nullptr);
    EXPECT_FALSE(ktc_VueSelectorExists(c, s));
    // The marker is already gone, so a second removal must be reported.
    kvue_SelectorDestroy(c, s, &err);
    EXPECT_NE(err, nullptr);
    kerr_DeleteErrorReportEx(&err);
    kvue_SelectorDestroy(nullptr, 1, &err);
    EXPECT_NE(err, nullptr);
    kerr_DeleteErrorReportEx(&err);
    ktc_VueConnectionDestroy(c);
}

TEST(ViewerConnection, layerLUTGivesHeapCopiesCountsAndViewerBytes)
{
    int64_t live = ktc_HeapLiveBlocks();
    Kvue_Connection *c = ktc_VueConnectionCreate();
    double red[3] = {1, 2, 3}, green[2] = {4, 5};
    // A null table goes with a count of 0 and comes back as null.
    const double *tables[4] = {red, green, nullptr, nullptr};
    int32_t counts[4] = {3, 2, 0, 0};
    unsigned char info[16];
    // Values from 1 to 16 differ from the zeros in back, so bytes not copied would be noticed.
    for (int i = 0; i < 16; i++) info[i] = (unsigned char)(i + 1);
    ktc_VueLayerLUTSet(c, 7, counts, tables, info);

    double *t[4] = {nullptr, nullptr, nullptr, nullptr};
    int32_t got[4] = {-1, -1, -1, -1};
    unsigned char back[16] = {0};
    Kerr_ErrorReport *err = nullptr;
    kvue_LayerGetLUT(c, 7, &t[0], &t[1], &t[2], &t[3], got, back, &err);
    ASSERT_EQ(err, nullptr);
    EXPECT_EQ(got[0], 3);
    EXPECT_EQ(got[1], 2);
    EXPECT_EQ(got[2], 0);
    EXPECT_EQ(t[0][2], 3.0);
    EXPECT_EQ(t[1][1], 5.0);
    EXPECT_EQ(t[2], nullptr);
    EXPECT_EQ(memcmp(back, info, 16), 0);
    for (double *p : t) kmsc_HeapFree(p);

    kvue_LayerGetLUT(c, 8, &t[0], &t[1], &t[2], &t[3], got, back, &err);
    EXPECT_NE(err, nullptr) << "unknown layer";
    kerr_DeleteErrorReportEx(&err);
    // Layer 7 was read successfully above, so this error can only come from the scripted failure.
    ktc_VueLayerLUTFailNext(c);
    kvue_LayerGetLUT(c, 7, &t[0], &t[1], &t[2], &t[3], got, back, &err);
    EXPECT_NE(err, nullptr) << "scripted failure";
    kerr_DeleteErrorReportEx(&err);
    ktc_VueConnectionDestroy(c);
    // The failed reads must not leave partly made tables on the heap.
    EXPECT_EQ(ktc_HeapLiveBlocks(), live);
}
