// Projections in MIF form: parameters out and back with their spheroid and
// datum, a null projection, and designs that are not the projection's.
#include "host/hostcore/kprj_mif.h"
#include "host/hostcore/kerr_testctl.h"
#include "host/hostcore/kmsc_testctl.h"

#include <gtest/gtest.h>

#include <string>

namespace {

TEST(ProjectionMIF, parametersGoOutAndComeBackEqual)
{
    // Taken before anything is created, so the comparison at the end covers the error paths as
    // well as the round trip.
    int64_t live = ktc_HeapLiveBlocks();
    Kerr_ErrorReport *err = nullptr;
    Kprj_ProParameters *p = kprj_ProParametersCreateByName("UTM", nullptr);
    p->proZone = -23;
    Kprj_Projection *projection = kprj_ProjectionInit(nullptr, p, &err);
    ASSERT_NE(projection, nullptr);
    void *object = nullptr;
    Kmif_Design *design = nullptr;
    kprj_ProjectionConvertToMIFable(projection, &object, &design, &err);
    ASSERT_EQ(err, nullptr);
    ASSERT_NE(object, nullptr);
    EXPECT_STREQ(kmif_DesignName(design), "Kprj_ProParameters");
    Kprj_Projection *back = kprj_ProjectionConvertFromMIFable(object, design, &err);
    ASSERT_NE(back, nullptr) << (err ? kerr_ErrorReportText(err) : "");
    // The values are compared, not the pointers, and this must happen before back is freed.
    EXPECT_EQ(kprj_ProParametersEqual(back->parameters, p, nullptr), 1);
    kprj_ProjectionFree(&back);
    // Freeing the object takes its design as an argument, so the design has to be destroyed
    // second.
    kmif_ObjectFree(object, design, nullptr);
    kmif_DesignDestroy(design);

    // A null projection is a valid input: the caller still receives a design to destroy, and
    // reading the null object back gives null without a report. A null result alone therefore
    // doesn't mean failure; err has to be checked.
    kprj_ProjectionConvertToMIFable(nullptr, &object, &design, &err);
    EXPECT_EQ(err, nullptr);
    EXPECT_EQ(object, nullptr) << "no projection, no object";
    ASSERT_NE(design, nullptr) << "the design all the same";
    EXPECT_EQ(kprj_ProjectionConvertFromMIFable(nullptr, design, &err), nullptr);
    EXPECT_EQ(err, nullptr);
    kmif_DesignDestroy(design);

    kprj_ProjectionConvertToMIFable(projection, nullptr, &design, &err);
    EXPECT_STREQ(kerr_ErrorReportText(err), "Args");
    kerr_DeleteErrorReportEx(&err);
    Kmif_Dictionary *d = kmif_DictionaryCreate(nullptr);
    Kmif_Design *other = kmif_DesignCreate(d, "Other", nullptr, KMIF_INT32, "proType", KMIF_END);
    // The design has a proType field, yet the conversion must refuse it: sharing one field name
    // with the parameters is not enough.
    EXPECT_EQ(kprj_ProjectionConvertFromMIFable(p, other, &err), nullptr);
    EXPECT_NE(err, nullptr);
    kerr_DeleteErrorReportEx(&err);
    // other is not destroyed separately; it belongs to the dictionary it was created in, unlike
    // the designs handed out by the conversion.
    kmif_DictionaryDestroy(d, nullptr);
    kprj_ProjectionFree(&projection);
    kprj_ProParametersFree(&p);
    EXPECT_EQ(ktc_HeapLiveBlocks(), live);
}

} // namespace
