/*
 * The run's records: fields in their documented order and widths, and the
 * release of a record that holds only some of its tables.
 */
#include "camera/triangulation/tri_records.h"
#include "host/hostcore/kmsc.h"
#include "host/hostcore/kmsc_testctl.h"
#include "host/hostcore/kstr.h"

#include <gtest/gtest.h>

#include <cstddef>
#include <cstring>
#include <type_traits>

namespace {

// Strict offset comparisons between chosen pairs catch fields that are swapped, while leaving room
// for others between them. Sizes and types need their own checks, because an offset says nothing
// about them.
TEST(TriRecords, fieldsFollowTheirDocumentedOrderAndWidths)
{
    static_assert(offsetof(TriangulationData, Header) == 0, "Header first");
    EXPECT_LT(offsetof(TriangulationData, Observations), offsetof(TriangulationData, PointObservations));
    EXPECT_LT(offsetof(TriangulationData, PointObservations), offsetof(TriangulationData, ControlPoints));
    EXPECT_LT(offsetof(TriangulationData, ControlPoints), offsetof(TriangulationData, Points));
    EXPECT_LT(offsetof(TriangulationData, Points), offsetof(TriangulationData, Images));
    EXPECT_LT(offsetof(TriangulationData, Images), offsetof(TriangulationData, AdditionalParameterTable));
    EXPECT_LT(offsetof(TriangulationData, AdditionalParameterTable), offsetof(TriangulationData, ReportFileName));
    // With the order above, a total of eight pointers leaves no room for a further member or
    // padding: the eight named fields fill the record.
    EXPECT_EQ(8 * sizeof(void *), sizeof(TriangulationData));

    EXPECT_LT(offsetof(TriangulationHeader, SwapYZ), offsetof(TriangulationHeader, AngularUnits));
    EXPECT_LT(offsetof(TriangulationHeader, AngularUnits), offsetof(TriangulationHeader, Topocentric));
    EXPECT_LT(offsetof(TriangulationHeader, Geographic), offsetof(TriangulationHeader, ImageCount));
    EXPECT_LT(offsetof(TriangulationHeader, ControlCoordinates), offsetof(TriangulationHeader, Sigma0));
    EXPECT_LT(offsetof(TriangulationHeader, RadialReference), offsetof(TriangulationHeader, ControlCentroid));
    EXPECT_LT(offsetof(TriangulationHeader, CheckImageCount), offsetof(TriangulationHeader, StandardError));
    EXPECT_LT(offsetof(TriangulationHeader, StandardError), offsetof(TriangulationHeader, Meter));
    // These types are checked at compile time, since a changed integer width could hide in padding
    // and leave the order of the offsets intact.
    static_assert(std::is_same<decltype(TriangulationHeader::AngleCode), int16_t>::value, "s16");
    static_assert(std::is_same<decltype(TriangulationHeader::BandWidth), int32_t>::value, "long");
    static_assert(std::is_same<decltype(TriangulationHeader::ImageScale), float>::value, "float");
    // sizeof is applied to the member without an object, so a changed element count or element
    // type stops the build.
    static_assert(sizeof(TriangulationHeader::MapToTopocentric) == 7 * sizeof(double), "7 doubles");

    EXPECT_LT(offsetof(TriImage, FirstObservation), offsetof(TriImage, FilmAffine));
    EXPECT_LT(offsetof(TriImage, ParameterStatus), offsetof(TriImage, Availability));
    EXPECT_LT(offsetof(TriImage, WorkFlag), offsetof(TriImage, Parameters));
    EXPECT_LT(offsetof(TriImage, Sigmas), offsetof(TriImage, Observed));
    EXPECT_LT(offsetof(TriImage, Rotation), offsetof(TriImage, MeanHeight));
    static_assert(sizeof(TriImage::Sigmas) == 9 * sizeof(float), "9 floats");
    static_assert(sizeof(TriImage::Rotation) == 11 * sizeof(double), "11 doubles");
    EXPECT_LT(offsetof(TriObservation, Target), offsetof(TriObservation, X));
    EXPECT_LT(offsetof(TriObservation, Y), offsetof(TriObservation, SigmaX));
    EXPECT_LT(offsetof(TriControlPoint, Class), offsetof(TriControlPoint, X));
    EXPECT_LT(offsetof(TriPoint, State), offsetof(TriPoint, FirstObservation));
    EXPECT_LT(offsetof(TriAdditionalParameter, Value), offsetof(TriAdditionalParameter, Scale));
    EXPECT_LT(offsetof(TriAdditionalParameter, Weight), offsetof(TriAdditionalParameter, Dx));
}

// Every pointer in a new record must start as null, since that is how the release can tell which
// tables are absent; the heap does not promise cleared memory.
void *zeroed(size_t n)
{
    void *p = kmsc_HeapMalloc(n);
    memset(p, 0, n);
    return p;
}

TEST(TriRecords, freeingReleasesWhateverTablesTheRecordHolds)
{
    // Counts are compared with this baseline and not with zero, as other blocks may already be
    // alive in the process.
    const int64_t before = ktc_HeapLiveBlocks();
    static const char report[] = "shared report name";
    TriangulationData *d = (TriangulationData *)zeroed(sizeof *d);
    d->Header = (TriangulationHeader *)zeroed(sizeof *d->Header);
    d->Header->AngularUnits = kstr_Duplicate("degrees");
    d->Images = (TriImage *)zeroed(3 * sizeof(TriImage));
    d->ControlPoints = (TriControlPoint *)zeroed(2 * sizeof(TriControlPoint));
    d->ReportFileName = report; /* not owned: must not be freed */
    // The five blocks are the record, its header, the units string, the images and the control
    // points. The report name is a static array and adds none.
    EXPECT_EQ(before + 5, ktc_HeapLiveBlocks());
    TriangulationDataFree(d);
    EXPECT_EQ(before, ktc_HeapLiveBlocks());

    // The second record holds the tables the first one lacked and has no header, so the release
    // must test Header before it reaches for the units string inside it.
    TriangulationData *e = (TriangulationData *)zeroed(sizeof *e);
    e->Observations = (TriObservation *)zeroed(sizeof(TriObservation));
    e->PointObservations = (TriObservation *)zeroed(sizeof(TriObservation));
    e->Points = (TriPoint *)zeroed(sizeof(TriPoint));
    e->AdditionalParameterTable = (TriAdditionalParameter *)zeroed(sizeof(TriAdditionalParameter));
    TriangulationDataFree(e);
    EXPECT_EQ(before, ktc_HeapLiveBlocks());
    // A null record is accepted and nothing is done; reaching the end of the test is the check.
    TriangulationDataFree(nullptr);
}

} // namespace
