// Projection parameters, map info, prepared projections through PROJ, and units.
#include "host/hostcore/kerr_testctl.h"
#include "host/hostcore/kint.h"
#include "host/hostcore/kmsc.h"
#include "host/hostcore/kmsc_testctl.h"
#include "host/hostcore/tests/support/heap_failures.h"
#include "host/hostcore/kprj.h"

#include <gtest/gtest.h>

#include <cmath>
#include <cstring>
#include <string>
#include <vector>

// The stored records are packed to 4 bytes, so their pointer and double
// fields may sit off their natural alignment: comparisons take them by value
// (a leading unary +), never by reference.

namespace {

// Full double precision for pi, so the expected values below are limited by the arithmetic and not
// by this constant.
const double kPi = 3.14159265358979323846;
const double kDeg = kPi / 180.0;
// Semi-major axis in metres and, on the next line, the squared eccentricity of the WGS 84
// ellipsoid. The by-name test compares both with exact equality, so they must hold the same
// doubles as the records, digit for digit.
const double kA = 6378137.0;
const double kE2 = 0.0066943799901413165;

// The caller owns the record and releases it with kprj_ProParametersFree. A failure is recorded
// without stopping the test, so the result may still be null; callers that must not go on with
// null assert it themselves.
Kprj_ProParameters *byName(const char *name)
{
    Kerr_ErrorReport *err = nullptr;
    Kprj_ProParameters *p = kprj_ProParametersCreateByName(name, &err);
    EXPECT_EQ(err, nullptr) << name;
    return p;
}

// Gives back whatever kprj_ProjectionInit returned, which is null on failure. The text is read
// before the report is deleted, since the failure message needs it. The projection and `p` are
// released separately by the caller.
Kprj_Projection *prepare(const Kprj_ProParameters *p)
{
    Kerr_ErrorReport *err = nullptr;
    Kprj_Projection *projection = kprj_ProjectionInit(kint_GetInit(), p, &err);
    EXPECT_EQ(err, nullptr) << (err ? kerr_ErrorReportText(err) : "");
    kerr_DeleteErrorReportEx(&err);
    return projection;
}

// Meridian arc from the equator to `lat` (metres), by Simpson's rule in long
// double: an independent truth for northings on a transverse Mercator's
// central meridian.
double meridianArc(double lat, double a, double e2)
{
    // Simpson's rule works on pairs of intervals, so this count must stay even.
    const int steps = 20000;
    // The cast comes before the division, so the step itself is computed in long double. For `lat`
    // 0 the step is 0 and so is the arc.
    long double h = (long double)lat / steps, sum = 0;
    for (int i = 0; i <= steps; i++) {
        long double phi = h * i;
        long double s = sinl(phi);
        // Radius of curvature along the meridian: a(1 - e2) at the equator, growing towards the
        // poles. Integrating it over latitude gives the arc length.
        long double f = (long double)a * (1 - e2) / powl(1 - e2 * s * s, 1.5L);
        // The weights run 1, 4, 2, 4, ... 2, 4, 1: the two ends count once, odd samples four times
        // and inner even samples twice. The common factor h/3 is applied once at the end.
        sum += f * ((i == 0 || i == steps) ? 1 : (i % 2 ? 4 : 2));
    }
    return (double)(sum * h / 3);
}

// Conformal latitude function t of the Lambert and Mercator projections.
double isometricT(double phi, double e)
{
    // At latitude 0 this is 0 and the function returns 1, whose logarithm is 0, so a Mercator
    // northing starts from the equator. North of it the result is below 1, south of it above 1.
    double s = e * sin(phi);
    return tan(kPi / 4 - phi / 2) / pow((1 - s) / (1 + s), e / 2);
}

} // namespace

// ---- records ----

TEST(ProParameters, createdByNameForEveryKnownProjection)
{
    // The spellings vary in case on purpose of the check: "state plane" and "MERCATOR" must find
    // the same projections as the capitalised names used elsewhere in these tests.
    const struct {
        const char *name;
        int32_t number;
    } cases[] = {{"Geographic (Lat/Lon)", KPRJ_GEOGRAPHIC}, {"UTM", KPRJ_UTM}, {"state plane", KPRJ_STATE_PLANE},
                 {"Lambert Conformal Conic", KPRJ_LAMBERT_CONFORMAL_CONIC}, {"MERCATOR", KPRJ_MERCATOR},
                 {"Transverse Mercator", KPRJ_TRANSVERSE_MERCATOR}};
    // Taken before the first record exists. Equality with the count after the loop shows that the
    // records, projections and reports made there were given back.
    int64_t live = ktc_HeapLiveBlocks();
    for (const auto &c : cases) {
        Kprj_ProParameters *p = byName(c.name);
        ASSERT_NE(p, nullptr) << c.name;
        EXPECT_EQ(p->proType, KPRJ_INTERNAL);
        EXPECT_EQ(p->proNumber, c.number) << c.name;
        ASSERT_NE(+p->proName.data, nullptr);
        // The count includes the terminating zero, so "UTM" has a count of 4.
        EXPECT_EQ(p->proName.count, (int32_t)strlen(p->proName.data) + 1);
        ASSERT_NE(+p->proSpheroid, nullptr);
        EXPECT_STREQ(p->proSpheroid->sphereName.data, "WGS 84");
        EXPECT_EQ(+p->proSpheroid->a, kA);
        EXPECT_EQ(+p->proSpheroid->eSquared, kE2);
        ASSERT_NE(+p->proSpheroid->datum, nullptr);
        EXPECT_STREQ(p->proSpheroid->datum->datumname.data, "WGS 84");
        // A record made by name can be prepared as it is, but for the conics,
        // whose standard parallels (0 and 0) make no cone until they are set.
        Kerr_ErrorReport *initErr = nullptr;
        Kprj_Projection *projection = kprj_ProjectionInit(kint_GetInit(), p, &initErr);
        // State Plane is prepared as a Lambert conic here, so it shares the need for standard
        // parallels. For these two the next lines expect a null projection together with a report,
        // for the others a projection and no report.
        bool conic = c.number == KPRJ_STATE_PLANE || c.number == KPRJ_LAMBERT_CONFORMAL_CONIC;
        EXPECT_EQ(projection == nullptr, conic) << c.name;
        EXPECT_EQ(initErr != nullptr, conic) << c.name;
        kerr_DeleteErrorReportEx(&initErr);
        // Called for the conics too, where the pointer is null: freeing must accept a pointer to
        // null.
        kprj_ProjectionFree(&projection);
        kprj_ProParametersFree(&p);
        EXPECT_EQ(p, nullptr);
    }
    kprj_ProParametersFree(nullptr);
    EXPECT_EQ(ktc_HeapLiveBlocks(), live);

    Kerr_ErrorReport *err = nullptr;
    // A name that is not known gives null, and the report must quote it so that the reader can
    // tell which name was refused.
    EXPECT_EQ(kprj_ProParametersCreateByName("Sinusoidal", &err), nullptr);
    ASSERT_NE(err, nullptr);
    EXPECT_NE(std::string(kerr_ErrorReportText(err)).find("Sinusoidal"), std::string::npos);
    kerr_DeleteErrorReportEx(&err);
    EXPECT_EQ(kprj_ProParametersCreateByName(nullptr, &err), nullptr);
    EXPECT_NE(err, nullptr);
    kerr_DeleteErrorReportEx(&err);
}

// Checks the copy at each level that owns memory: the record's name, the spheroid with its name,
// and the datum with its name. Distinct pointers alone would not show that the contents are
// independent, so the source texts are then overwritten and the copy read again.
TEST(ProParameters, copyIsDeepAndIndependent)
{
    int64_t live = ktc_HeapLiveBlocks();
    Kprj_ProParameters *source = byName("UTM");
    // Values that differ from the plain UTM record, so that the comparison after the copy also
    // covers the zone's sign and a high parameter slot.
    source->proZone = -33;
    source->proParams[14] = 2.5;
    Kerr_ErrorReport *err = nullptr;
    Kprj_ProParameters *copy = kprj_ProParametersCopy(source, nullptr, &err);
    ASSERT_NE(copy, nullptr);
    EXPECT_TRUE(kprj_ProParametersEqual(source, copy, &err));
    EXPECT_NE(+copy->proName.data, +source->proName.data);
    EXPECT_NE(+copy->proSpheroid, +source->proSpheroid);
    EXPECT_NE(+copy->proSpheroid->datum, +source->proSpheroid->datum);
    // One letter is spoiled at each level; a text shared with the copy would show the 'X' there as
    // well.
    source->proName.data[0] = 'X';
    source->proSpheroid->sphereName.data[0] = 'X';
    source->proSpheroid->datum->datumname.data[0] = 'X';
    EXPECT_STREQ(copy->proName.data, "UTM");
    EXPECT_STREQ(copy->proSpheroid->sphereName.data, "WGS 84");
    EXPECT_STREQ(copy->proSpheroid->datum->datumname.data, "WGS 84");
    EXPECT_FALSE(kprj_ProParametersEqual(source, copy, &err));

    // Copying into an existing record replaces its content and returns it.
    Kprj_ProParameters *target = byName("Mercator");
    // `target` starts as a different projection, so equality afterwards means that its old content
    // was really replaced. The heap balance at the end shows that the old blocks were released.
    EXPECT_EQ(kprj_ProParametersCopy(copy, target, &err), target);
    EXPECT_TRUE(kprj_ProParametersEqual(copy, target, &err));
    // Source and destination are the same record. A copy that released the destination before
    // reading the source would lose the content here.
    EXPECT_EQ(kprj_ProParametersCopy(target, target, &err), target);
    EXPECT_TRUE(kprj_ProParametersEqual(copy, target, &err));

    // Without a source the call still returns the destination it was given, so the report is the
    // only sign of failure.
    EXPECT_EQ(kprj_ProParametersCopy(nullptr, target, &err), target);
    EXPECT_NE(err, nullptr);
    kerr_DeleteErrorReportEx(&err);
    kprj_ProParametersFree(&source);
    kprj_ProParametersFree(&copy);
    kprj_ProParametersFree(&target);
    EXPECT_EQ(ktc_HeapLiveBlocks(), live);
}

// Works from a table of small edits. Each round makes a fresh copy of `base`, checks that it is
// equal, applies one edit and expects inequality in both argument orders. A field added to the
// record needs an edit of its own here, or the comparison could miss it unnoticed.
TEST(ProParameters, equalityLooksAtEveryField)
{
    Kprj_ProParameters *base = byName("Transverse Mercator");
    // About 0.157 radians. One edit adds 1e-12 to it, far more than the spacing of doubles at that
    // size, so the stored value does change and the comparison must not allow a tolerance.
    base->proParams[4] = 9 * kDeg;
    Kerr_ErrorReport *err = nullptr;
    // Each change makes the copy differ from `base` in exactly one field.
    void (*const changes[])(Kprj_ProParameters *) = {
        [](Kprj_ProParameters *p) { p->proType = KPRJ_EXTERNAL; },
        [](Kprj_ProParameters *p) { p->proNumber = KPRJ_MERCATOR; },
        [](Kprj_ProParameters *p) { p->proZone = 2; },
        [](Kprj_ProParameters *p) { p->proParams[4] += 1e-12; },
        [](Kprj_ProParameters *p) { p->proParams[14] = 1; },
        [](Kprj_ProParameters *p) { p->proName.data[0] = 't'; },
        [](Kprj_ProParameters *p) { kprj_CharStrFree(&p->proName); },
        [](Kprj_ProParameters *p) { p->proSpheroid->a += 1; },
        [](Kprj_ProParameters *p) { p->proSpheroid->eSquared = 0.0068; },
        [](Kprj_ProParameters *p) { p->proSpheroid->sphereName.data[4] = '2'; },
        [](Kprj_ProParameters *p) { p->proSpheroid->datum->datumname.data[0] = 'w'; },
        [](Kprj_ProParameters *p) {
            // Inner blocks go first: the datum's text can be reached only through the datum.
            // Setting the pointer to null afterwards keeps the later kprj_ProParametersFree from
            // releasing the same block twice.
            kprj_CharStrFree(&p->proSpheroid->datum->datumname);
            kmsc_HeapFree(p->proSpheroid->datum);
            p->proSpheroid->datum = nullptr;
        },
        [](Kprj_ProParameters *p) {
            // The same order one level up: both texts, then the datum, then the spheroid that
            // points to it.
            kprj_CharStrFree(&p->proSpheroid->sphereName);
            kprj_CharStrFree(&p->proSpheroid->datum->datumname);
            kmsc_HeapFree(p->proSpheroid->datum);
            kmsc_HeapFree(p->proSpheroid);
            p->proSpheroid = nullptr;
        },
    };
    int index = 0;
    for (auto change : changes) {
        Kprj_ProParameters *other = kprj_ProParametersCopy(base, nullptr, &err);
        // Stops the test if the untouched copy already differs, because the inequality below would
        // then prove nothing about the edit.
        ASSERT_TRUE(kprj_ProParametersEqual(base, other, &err));
        change(other);
        EXPECT_FALSE(kprj_ProParametersEqual(base, other, &err)) << "change " << index;
        // The reversed order matters for the edits that remove a text, the datum or the spheroid:
        // the absent part must be handled on either side.
        EXPECT_FALSE(kprj_ProParametersEqual(other, base, &err)) << "change " << index;
        kprj_ProParametersFree(&other);
        index++;
    }
    // Two absent records count as equal, one absent record does not, and neither comparison is an
    // error, so `err` is still null at the end.
    EXPECT_TRUE(kprj_ProParametersEqual(nullptr, nullptr, &err));
    EXPECT_FALSE(kprj_ProParametersEqual(base, nullptr, &err));
    EXPECT_EQ(err, nullptr);
    kprj_ProParametersFree(&base);
}

// Makes the allocations of creating, copying and preparing fail in turn. The numbers compared with
// the results pin how many allocations each operation makes, so adding or removing one in that
// code means updating them.
TEST(ProParameters, everyAllocationFailureIsReportedWithoutLeak)
{
    EXPECT_EQ(failEachAllocation([] {
        Kerr_ErrorReport *e = nullptr;
        Kprj_ProParameters *p = kprj_ProParametersCreateByName("State Plane", &e);
        // Success means a record and no report. The check on the next line requires exactly one of
        // the two on each run, failed runs included.
        bool ok = p && !e;
        EXPECT_EQ(!p, e != nullptr);
        kprj_ProParametersFree(&p);
        kerr_DeleteErrorReportEx(&e);
        return ok;
    }), 6);
    Kprj_ProParameters *source = byName("Lambert Conformal Conic");
    // The parallels are needed by the last block, which prepares `source`: at their initial 0 and
    // 0 the record would be refused even with no allocation failing.
    source->proParams[2] = 40 * kDeg;
    source->proParams[3] = 50 * kDeg;
    // Differs from `source` in projection and zone, so that an untouched target and an overwritten
    // one can be told apart.
    Kprj_ProParameters *target = byName("UTM");
    target->proZone = 17;
    // Snapshot of the target for the failing rounds, taken while no failure is armed.
    Kprj_ProParameters *targetBefore = kprj_ProParametersCopy(target, nullptr, nullptr);
    // A fresh copy takes six allocations, one more than copying into an existing record, where the
    // record itself is already there.
    EXPECT_EQ(failEachAllocation([&] {
        Kerr_ErrorReport *e = nullptr;
        Kprj_ProParameters *p = kprj_ProParametersCopy(source, nullptr, &e);
        bool ok = p && !e;
        kprj_ProParametersFree(&p);
        kerr_DeleteErrorReportEx(&e);
        return ok;
    }), 6);
    // Into an existing record: each of its five allocations failing leaves
    // the record exactly as it was.
    for (int n = 1; n <= 6; n++) {
        int64_t live = ktc_HeapLiveBlocks();
        Kerr_ErrorReport *e = nullptr;
        // Arms a failure of the n-th allocation counted from here, so nothing else should allocate
        // from this heap before the copy.
        ktc_HeapFailAt(n);
        EXPECT_EQ(kprj_ProParametersCopy(source, target, &e), target);
        // Must be read before the next line disarms the failure, or it could not tell whether the
        // n-th allocation was reached.
        bool fired = !ktc_HeapFailPending();
        ktc_HeapFailAt(0);
        // Rounds 1 to 5 hit the armed failure. Round 6 asks for an allocation that the copy never
        // makes, so it succeeds.
        EXPECT_EQ(fired, n <= 5);
        EXPECT_EQ(e != nullptr, fired) << "allocation " << n;
        // Holds on success too: the five new blocks replace as many old ones.
        EXPECT_EQ(ktc_HeapLiveBlocks(), live) << "allocation " << n;
        // Rounds 1 to 5 compare with the snapshot and round 6 with `source`. The successful round
        // has to come last, since it overwrites the target.
        EXPECT_TRUE(kprj_ProParametersEqual(target, fired ? targetBefore : source, nullptr)) << "allocation " << n;
        kerr_DeleteErrorReportEx(&e);
    }
    EXPECT_EQ(failEachAllocation([&] {
        Kerr_ErrorReport *e = nullptr;
        Kprj_Projection *projection = kprj_ProjectionInit(kint_GetInit(), source, &e);
        bool ok = projection && !e;
        kprj_ProjectionFree(&projection);
        kerr_DeleteErrorReportEx(&e);
        return ok;
    }), 8);
    kprj_ProParametersFree(&source);
    kprj_ProParametersFree(&target);
    kprj_ProParametersFree(&targetBefore);
}

TEST(CharStr, countIsLengthPlusOneAndNoneIsZero)
{
    int64_t live = ktc_HeapLiveBlocks();
    // Has to start as an empty string: create replaces the text already held, so an uninitialised
    // pointer would be taken for one.
    Kprj_CharStr s = {0, nullptr};
    Kerr_ErrorReport *err = nullptr;
    kprj_CharStrCreate("feet", &s, &err);
    // Four letters and the terminating zero. Likewise "us_survey_feet" has 14 characters and a
    // count of 15 below.
    EXPECT_EQ(s.count, 5);
    EXPECT_STREQ(s.data, "feet");
    kprj_CharStrCreate("us_survey_feet", &s, &err);
    EXPECT_EQ(s.count, 15);
    // Fails the next allocation, the one for "meters", to show that the new text is obtained
    // before the old one is given up.
    ktc_HeapFailAt(1);
    kprj_CharStrCreate("meters", &s, &err);
    EXPECT_NE(err, nullptr);
    kerr_DeleteErrorReportEx(&err);
    EXPECT_STREQ(s.data, "us_survey_feet") << "a failed create keeps the old text";
    // Passing no text empties the string and releases the old one. This is also the cleanup of
    // `s`, so the heap balance at the end depends on it.
    kprj_CharStrCreate(nullptr, &s, &err);
    EXPECT_EQ(s.count, 0);
    EXPECT_EQ(+s.data, nullptr);
    kprj_CharStrCreate("x", nullptr, &err);
    EXPECT_NE(err, nullptr);
    kerr_DeleteErrorReportEx(&err);
    EXPECT_EQ(ktc_HeapLiveBlocks(), live);
}

TEST(MapInfo, fieldsAreSetAndFreed)
{
    int64_t live = ktc_HeapLiveBlocks();
    Kerr_ErrorReport *err = nullptr;
    Kprj_MapInfo *m = kprj_MapInfoCreate(&err);
    ASSERT_NE(m, nullptr);
    EXPECT_EQ(m->units.count, 0);
    // The coordinates end in .5 and are exact in binary, so the fields can be compared for
    // equality without a tolerance.
    kprj_MapInfoUpperLeftCenterSet(m, 500000.5, 4200000.5, &err);
    kprj_MapInfoLowerRightCenterSet(m, 510000.5, 4190000.5, &err);
    kprj_MapInfoPixelSizeSet(m, 1.0, 2.0, &err);
    kprj_MapInfoUnitsSet(m, "meters", &err);
    kprj_MapInfoProjectionNameSet(m, "UTM", &err);
    EXPECT_EQ(err, nullptr);
    EXPECT_EQ(+m->upperLeftCenter.x, 500000.5);
    EXPECT_EQ(+m->lowerRightCenter.y, 4190000.5);
    EXPECT_EQ(+m->pixelSize.height, 2.0);
    EXPECT_STREQ(m->units.data, "meters");
    EXPECT_EQ(m->units.count, 7);
    EXPECT_STREQ(m->proName.data, "UTM");
    kprj_MapInfoFree(&m);
    EXPECT_EQ(m, nullptr);
    // The first free left the pointer null, and a second call on it must do nothing.
    kprj_MapInfoFree(&m);
    EXPECT_EQ(ktc_HeapLiveBlocks(), live);

    kprj_MapInfoPixelSizeSet(nullptr, 1, 1, &err);
    EXPECT_NE(err, nullptr);
    kerr_DeleteErrorReportEx(&err);
    kprj_MapInfoUnitsSet(nullptr, "feet", &err);
    EXPECT_NE(err, nullptr);
    kerr_DeleteErrorReportEx(&err);
    // The map info's own allocation fails: null is returned with a report, and the live count
    // stays at its starting value.
    ktc_HeapFailAt(1);
    EXPECT_EQ(kprj_MapInfoCreate(&err), nullptr);
    EXPECT_NE(err, nullptr);
    kerr_DeleteErrorReportEx(&err);
    EXPECT_EQ(ktc_HeapLiveBlocks(), live);
}

// The package hangs on the toolkit and is not released here, so this test takes no heap balance.
TEST(ProjectionPackage, listsTheKnownProjectionsOnce)
{
    Kint_Toolkit *toolkit = kint_GetInit();
    Kerr_ErrorReport *err = nullptr;
    kprj_Init(toolkit, &err);
    ASSERT_NE(toolkit->projectionPackage, nullptr);
    struct Kprj_Package *first = toolkit->projectionPackage;
    kprj_Init(toolkit, &err);
    // A second init must keep the package already there. Building a new one would lose the first
    // or list the projections twice.
    EXPECT_EQ(toolkit->projectionPackage, first);
    std::vector<std::string> names;
    for (Kprj_KnownProjection *k = first->head; k; k = k->next) names.push_back(k->name);
    // Stops the test on a wrong count, since the next line reads the first element.
    ASSERT_EQ(names.size(), 6u);
    EXPECT_EQ(names[0], "Geographic (Lat/Lon)");
    for (const std::string &name : names) {
        // Ties the list to the lookup: each name it offers must also be accepted when a record is
        // created by name.
        Kprj_ProParameters *p = byName(name.c_str());
        EXPECT_NE(p, nullptr) << name;
        kprj_ProParametersFree(&p);
    }
    kprj_Init(nullptr, &err);
    EXPECT_NE(err, nullptr);
    kerr_DeleteErrorReportEx(&err);
}

// ---- prepared projections ----

struct Case {
    // One projection to try, with the area in which its points are taken.
    const char *label;
    // The case does not release this by itself; the test that walks the cases frees it after use.
    Kprj_ProParameters *parameters;
    double lonCentre, latCentre; // radians: centre of the test grid
    double span;                 // radians either side
};

// A grid of geographic points about the centre.
static std::vector<double> grid(const Case &c)
{
    // 7 by 7 points, stored as longitude and latitude pairs: 49 points, 98 doubles. With centre 9
    // and span 3 degrees the longitudes run 6, 7, ... 12.
    std::vector<double> pts;
    for (int i = -3; i <= 3; i++)
        for (int j = -3; j <= 3; j++) {
            // Dividing by 3.0 keeps the fraction; an integer division would turn the inner steps
            // into 0.
            pts.push_back(c.lonCentre + c.span * i / 3.0);
            pts.push_back(c.latCentre + c.span * j / 3.0);
        }
    return pts;
}

// Hands the records over to the caller, which must free the parameters of each case. Angles are in
// radians and false eastings and northings in metres.
static std::vector<Case> projectionCases()
{
    std::vector<Case> cases;
    Kprj_ProParameters *p = byName("Geographic (Lat/Lon)");
    cases.push_back({"Geographic", p, 10 * kDeg, 50 * kDeg, 30 * kDeg});
    p = byName("UTM");
    // Zone z has its central meridian at 6z - 183 degrees: 32 gives 9 and 56 gives 153, the grid
    // centres used here. A negative zone stands for the southern hemisphere.
    p->proZone = 32;
    cases.push_back({"UTM 32 north", p, 9 * kDeg, 48 * kDeg, 3 * kDeg});
    p = byName("UTM");
    p->proZone = -56;
    cases.push_back({"UTM 56 south", p, 153 * kDeg, -33 * kDeg, 3 * kDeg});
    p = byName("Transverse Mercator");
    // The meaning of a slot depends on the projection. Here slot 2 is the scale factor, while for
    // the conics below slots 2 and 3 are the standard parallels. Slot 4 is the central meridian, 5
    // the origin latitude, 6 and 7 the false easting and northing.
    p->proParams[2] = 0.9999;
    p->proParams[4] = -2 * kDeg;
    p->proParams[5] = 49 * kDeg;
    p->proParams[6] = 400000;
    p->proParams[7] = -100000;
    cases.push_back({"Transverse Mercator", p, -2 * kDeg, 53 * kDeg, 4 * kDeg});
    p = byName("State Plane");
    p->proParams[2] = 33.8833333333 * kDeg;
    p->proParams[3] = 32.7833333333 * kDeg;
    p->proParams[4] = -116.25 * kDeg;
    p->proParams[5] = 32.1666666667 * kDeg;
    // Given in US survey feet and converted to metres: 2000000 feet become 609601.2192.
    p->proParams[6] = 2000000.0 * 0.3048006096;
    p->proParams[7] = 500000.0 * 0.3048006096;
    cases.push_back({"State Plane (Lambert)", p, -116.5 * kDeg, 33.3 * kDeg, 1.5 * kDeg});
    p = byName("Lambert Conformal Conic");
    p->proParams[2] = 45 * kDeg;
    p->proParams[3] = 55 * kDeg;
    p->proParams[4] = 10 * kDeg;
    p->proParams[5] = 50 * kDeg;
    cases.push_back({"Lambert Conformal Conic", p, 10 * kDeg, 50 * kDeg, 10 * kDeg});
    p = byName("Mercator");
    p->proParams[4] = 100 * kDeg;
    // For Mercator this slot is the latitude of true scale. The grid runs from latitude -50 to 70
    // and so stays clear of the poles, where the northing has no finite value.
    p->proParams[5] = 20 * kDeg;
    p->proParams[6] = 1000;
    cases.push_back({"Mercator", p, 100 * kDeg, 10 * kDeg, 60 * kDeg});
    return cases;
}

TEST(Projection, mapToGeographicToMapRoundTripsBelowAMillimetre)
{
    // Taken before projectionCases creates its records, so the balance at the end covers them as
    // well.
    int64_t live = ktc_HeapLiveBlocks();
    // By reference, because the loop frees the parameters through the case itself.
    for (Case &c : projectionCases()) {
        Kprj_Projection *projection = prepare(c.parameters);
        ASSERT_NE(projection, nullptr) << c.label;
        ASSERT_NE(projection->forward, nullptr);
        ASSERT_NE(projection->inverse, nullptr);
        std::vector<double> geo = grid(c);
        // The conversions count points, not doubles: 98 values are 49 points.
        int32_t n = (int32_t)geo.size() / 2;
        std::vector<double> map(geo.size()), back(geo.size()), again(geo.size());
        Kerr_ErrorReport *err = nullptr;
        EXPECT_EQ(projection->forward(geo.data(), projection->data, map.data(), n, &err), 0) << c.label;
        ASSERT_EQ(err, nullptr) << c.label << ": " << kerr_ErrorReportText(err);
        EXPECT_EQ(projection->inverse(map.data(), projection->data, back.data(), n, &err), 0);
        ASSERT_EQ(err, nullptr) << c.label;
        // Starts from the converted-back points, so comparing with `map` measures the error of the
        // whole round trip in map units.
        EXPECT_EQ(projection->forward(back.data(), projection->data, again.data(), n, &err), 0);
        bool geographic = c.parameters->proNumber == KPRJ_GEOGRAPHIC;
        double worst = 0;
        for (size_t i = 0; i < map.size(); i++) {
            // Geographic map coordinates are radians. Multiplying by the semi-major axis turns
            // them into metres along the equator, so one limit serves all cases: 1e-10 radians
            // count as about 0.6 mm.
            double d = fabs(again[i] - map[i]) * (geographic ? kA : 1.0);
            worst = std::max(worst, d);
            // 1e-9 radians are about 6 mm on the ground. The stricter limit of 1 mm is applied to
            // the map coordinates after the loop.
            EXPECT_NEAR(back[i], geo[i], 1e-9) << c.label << " coordinate " << i;
        }
        EXPECT_LT(worst, 1e-3) << c.label << ": map -> geographic -> map moved a point by " << worst << " m";
        // In place gives the same.
        std::vector<double> inPlace = geo;
        // Source and destination are the same array. The result must match the separate-array run
        // exactly, so a point's input must be read before its output is written.
        projection->forward(inPlace.data(), projection->data, inPlace.data(), n, &err);
        EXPECT_EQ(inPlace, map) << c.label;
        // Looks up an attached record by its type name. The projection was made from parameters
        // alone, so asking for a map info below gives null.
        EXPECT_EQ(kprj_MapProjectionCSRGet(projection, "Kprj_ProParameters"), (void *)projection->parameters);
        EXPECT_TRUE(kprj_ProParametersEqual(projection->parameters, c.parameters, nullptr));
        EXPECT_EQ(kprj_MapProjectionCSRGet(projection, "Kprj_MapInfo"), nullptr);
        kprj_ProjectionFree(&projection);
        EXPECT_EQ(projection, nullptr);
        kprj_ProParametersFree(&c.parameters);
    }
    kprj_ProjectionFree(nullptr);
    EXPECT_EQ(ktc_HeapLiveBlocks(), live);
}

// For geographic coordinates both directions must pass the numbers through unchanged, hence exact
// equality and no conversion to degrees.
TEST(Projection, geographicConversionsCopyRadians)
{
    Kprj_ProParameters *p = byName("Geographic (Lat/Lon)");
    Kprj_Projection *projection = prepare(p);
    double pt[2] = {0.3, -0.7}, out[2];
    Kerr_ErrorReport *err = nullptr;
    projection->forward(pt, projection->data, out, 1, &err);
    EXPECT_EQ(out[0], 0.3);
    EXPECT_EQ(out[1], -0.7);
    projection->inverse(pt, projection->data, out, 1, &err);
    EXPECT_EQ(out[0], 0.3);
    kprj_ProjectionFree(&projection);
    kprj_ProParametersFree(&p);
}

TEST(Projection, transverseMercatorMatchesTheMeridianArc)
{
    // On the central meridian easting is the false easting and northing is
    // the scale factor times the meridian arc from the origin latitude.
    Kprj_ProParameters *p = byName("UTM");
    p->proZone = 33; // central meridian 15 degrees east
    Kprj_Projection *utm = prepare(p);
    Kprj_ProParameters *q = byName("Transverse Mercator");
    // Same scale and central meridian as the UTM case, but with another origin and other offsets,
    // so both can be checked against the same arc.
    q->proParams[2] = 0.9996;
    q->proParams[4] = 15 * kDeg;
    q->proParams[5] = 10 * kDeg;
    q->proParams[6] = 250000;
    q->proParams[7] = 1000;
    Kprj_Projection *tm = prepare(q);
    // Latitude 10 is the origin of `tm`, where its northing is the bare false northing of 1000.
    // Latitude 0 lies south of that origin and gives about -1104412.
    for (double latDeg : {0.0, 10.0, 35.5, 60.0, 80.0}) {
        double pt[2] = {15 * kDeg, latDeg * kDeg}, out[2];
        Kerr_ErrorReport *err = nullptr;
        utm->forward(pt, utm->data, out, 1, &err);
        EXPECT_NEAR(out[0], 500000.0, 1e-6) << latDeg;
        // The reference comes from numerical integration and shares no formula with the
        // projection, so an error in a series expansion would show up here.
        EXPECT_NEAR(out[1], 0.9996 * meridianArc(latDeg * kDeg, kA, kE2), 1e-4) << "UTM at " << latDeg;
        tm->forward(pt, tm->data, out, 1, &err);
        EXPECT_NEAR(out[0], 250000.0, 1e-6);
        EXPECT_NEAR(out[1], 1000 + 0.9996 * (meridianArc(latDeg * kDeg, kA, kE2) - meridianArc(10 * kDeg, kA, kE2)),
                    1e-4)
            << "TM at " << latDeg;
    }
    // The southern hemisphere's false northing.
    p->proZone = -33;
    Kprj_Projection *south = prepare(p);
    double pt[2] = {15 * kDeg, -20 * kDeg}, out[2];
    south->forward(pt, south->data, out, 1, nullptr);
    // The arc is symmetric about the equator, so the positive latitude gives its length. About
    // 0.9996 * 2212366 is taken from 10000000, leaving roughly 7788519.
    EXPECT_NEAR(out[1], 10000000.0 - 0.9996 * meridianArc(20 * kDeg, kA, kE2), 1e-4);
    kprj_ProjectionFree(&utm);
    kprj_ProjectionFree(&tm);
    kprj_ProjectionFree(&south);
    kprj_ProParametersFree(&p);
    kprj_ProParametersFree(&q);
}

TEST(Projection, mercatorAndLambertMatchClosedForms)
{
    double e = sqrt(kE2);
    Kprj_ProParameters *m = byName("Mercator");
    m->proParams[4] = 100 * kDeg;
    m->proParams[5] = 20 * kDeg;
    m->proParams[6] = 1000;
    m->proParams[7] = -50;
    Kprj_Projection *merc = prepare(m);
    double ts = 20 * kDeg;
    // Scale on the equator that makes the scale true at latitude 20: about 0.94006. It multiplies
    // both easting and northing.
    double k0 = cos(ts) / sqrt(1 - kE2 * sin(ts) * sin(ts));
    for (double lonDeg : {80.0, 100.0, 150.0})
        for (double latDeg : {-70.0, 0.0, 45.0}) {
            double pt[2] = {lonDeg * kDeg, latDeg * kDeg}, out[2];
            merc->forward(pt, merc->data, out, 1, nullptr);
            // Easting is linear in longitude, so on the central meridian, 100 degrees, only the
            // false easting of 1000 is left.
            EXPECT_NEAR(out[0], 1000 + kA * k0 * (lonDeg - 100) * kDeg, 1e-6);
            // The logarithm is negative north of the equator, so subtracting it makes northings
            // grow northwards. At latitude 0 it vanishes and -50 remains.
            EXPECT_NEAR(out[1], -50 - kA * k0 * log(isometricT(latDeg * kDeg, e)), 1e-6) << lonDeg << " " << latDeg;
        }

    Kprj_ProParameters *l = byName("Lambert Conformal Conic");
    double p1 = 45 * kDeg, p2 = 55 * kDeg, lon0 = 10 * kDeg, lat0 = 50 * kDeg;
    l->proParams[2] = p1;
    l->proParams[3] = p2;
    l->proParams[4] = lon0;
    l->proParams[5] = lat0;
    l->proParams[6] = 600000;
    l->proParams[7] = 200000;
    Kprj_Projection *lcc = prepare(l);
    // Radius of the parallel at `phi` divided by the semi-major axis.
    auto mf = [&](double phi) { return cos(phi) / sqrt(1 - kE2 * sin(phi) * sin(phi)); };
    // Cone constant, fixed by requiring true scale on both parallels. It needs two different
    // parallels: equal ones would give 0 / 0 in this form.
    double nn = (log(mf(p1)) - log(mf(p2))) / (log(isometricT(p1, e)) - log(isometricT(p2, e)));
    double F = mf(p1) / (nn * pow(isometricT(p1, e), nn));
    // Distance from the cone's apex to the origin latitude. Northings are measured from there,
    // which is why it appears in the expected northing below.
    double rho0 = kA * F * pow(isometricT(lat0, e), nn);
    for (double lonDeg : {0.0, 10.0, 25.0})
        for (double latDeg : {40.0, 50.0, 62.0}) {
            double pt[2] = {lonDeg * kDeg, latDeg * kDeg}, out[2];
            lcc->forward(pt, lcc->data, out, 1, nullptr);
            double rho = kA * F * pow(isometricT(latDeg * kDeg, e), nn);
            // Longitude difference shrunk by the cone constant. At longitude 10 it is 0, so at
            // latitude 50 the point falls on the false origin, 600000 and 200000.
            double theta = nn * (lonDeg * kDeg - lon0);
            EXPECT_NEAR(out[0], 600000 + rho * sin(theta), 1e-5) << lonDeg << " " << latDeg;
            EXPECT_NEAR(out[1], 200000 + rho0 - rho * cos(theta), 1e-5) << lonDeg << " " << latDeg;
        }
    kprj_ProjectionFree(&merc);
    kprj_ProjectionFree(&lcc);
    kprj_ProParametersFree(&m);
    kprj_ProParametersFree(&l);
}

TEST(Projection, recordsPROJCannotTakeAreReports)
{
    int64_t live = ktc_HeapLiveBlocks();
    void (*const spoil[])(Kprj_ProParameters *) = {
        [](Kprj_ProParameters *p) { p->proNumber = KPRJ_UTM; p->proZone = 0; },
        [](Kprj_ProParameters *p) { p->proNumber = KPRJ_UTM; p->proZone = 61; },
        [](Kprj_ProParameters *p) { p->proNumber = 7; },
        [](Kprj_ProParameters *p) { p->proNumber = -1; },
        [](Kprj_ProParameters *p) { p->proType = KPRJ_EXTERNAL; },
        [](Kprj_ProParameters *p) { p->proSpheroid->eSquared = 1.0; },
        [](Kprj_ProParameters *p) { p->proSpheroid->eSquared = -0.1; },
        [](Kprj_ProParameters *p) { p->proSpheroid->a = 0.0; },
        [](Kprj_ProParameters *p) { p->proSpheroid->a = NAN; },
        [](Kprj_ProParameters *p) { p->proParams[4] = INFINITY; },
        // Standard parallels symmetric about the equator make no cone.
        [](Kprj_ProParameters *p) { p->proParams[2] = 30 * kDeg; p->proParams[3] = -30 * kDeg; },
        [](Kprj_ProParameters *p) { p->proNumber = KPRJ_TRANSVERSE_MERCATOR; p->proParams[2] = -1; },
        [](Kprj_ProParameters *p) { p->proNumber = KPRJ_MERCATOR; p->proParams[5] = 95 * kDeg; },
        [](Kprj_ProParameters *p) {
            kprj_CharStrFree(&p->proSpheroid->sphereName);
            kprj_CharStrFree(&p->proSpheroid->datum->datumname);
            kmsc_HeapFree(p->proSpheroid->datum);
            kmsc_HeapFree(p->proSpheroid);
            p->proSpheroid = nullptr;
        },
    };
    int index = 0;
    for (auto change : spoil) {
        Kprj_ProParameters *p = byName("Lambert Conformal Conic");
        // Parallels that work by themselves, so a refusal comes from the change applied next and
        // not from the initial 0 and 0.
        p->proParams[2] = 40 * kDeg;
        p->proParams[3] = 50 * kDeg;
        change(p);
        Kerr_ErrorReport *err = nullptr;
        Kprj_Projection *projection = kprj_ProjectionInit(kint_GetInit(), p, &err);
        EXPECT_EQ(projection, nullptr) << "record " << index;
        // Stops here when there is no report, since the next line reads its severity.
        ASSERT_NE(err, nullptr) << "record " << index;
        EXPECT_EQ(kerr_ErrorReportSeverity(err), 2);
        kprj_ProjectionFree(&projection);
        kerr_DeleteErrorReportEx(&err);
        kprj_ProParametersFree(&p);
        index++;
    }
    Kerr_ErrorReport *err = nullptr;
    EXPECT_EQ(kprj_ProjectionInit(kint_GetInit(), nullptr, &err), nullptr);
    EXPECT_NE(err, nullptr);
    kerr_DeleteErrorReportEx(&err);
    EXPECT_EQ(ktc_HeapLiveBlocks(), live);
}

TEST(Projection, pointsOutsideTheDomainAreReportedAndKept)
{
    Kprj_ProParameters *m = byName("Mercator");
    Kprj_Projection *merc = prepare(m);
    // Three points as pairs. The second has latitude 1.6, just past pi/2 (about 1.5708); the third
    // has no valid latitude at all.
    double pts[6] = {0.1, 0.2, 0.0, 1.6, 0.3, NAN}; // beyond the pole, not a number
    double out[6];
    Kerr_ErrorReport *err = nullptr;
    // One bad point is enough for -1, yet the remaining points are still converted. The report
    // gives the number of failures, 2 of 3.
    EXPECT_EQ(merc->forward(pts, merc->data, out, 3, &err), -1);
    ASSERT_NE(err, nullptr);
    EXPECT_NE(std::string(kerr_ErrorReportText(err)).find("2 of 3 points"), std::string::npos)
        << kerr_ErrorReportText(err);
    kerr_DeleteErrorReportEx(&err);
    EXPECT_GT(fabs(out[0]), 0.0) << "the good point is converted";
    // Index 3 is the latitude of the second point. The third is left out of this check because NaN
    // does not compare equal even to itself.
    EXPECT_EQ(out[3], 1.6) << "a failed point keeps its input";
    EXPECT_EQ(merc->forward(pts, merc->data, nullptr, 1, &err), -1);
    EXPECT_NE(err, nullptr);
    kerr_DeleteErrorReportEx(&err);
    kprj_ProjectionFree(&merc);
    kprj_ProParametersFree(&m);
}

// ---- units ----

TEST(Units, factorsOfEveryKnownUnit)
{
    // Factors lead to metres for lengths and to radians for angles. The flag keeps the two kinds
    // apart, since "meters" and "radians" share the factor 1.
    const struct {
        const char *name;
        double factor;
        int32_t isAngle;
    } cases[] = {
        {"meters", 1.0, 0},           {"meter", 1.0, 0},      {"Meters", 1.0, 0},
        {"feet", 0.3048, 0},          {"us_survey_feet", 1200.0 / 3937.0, 0},
        {"kilometers", 1000.0, 0},    {"microns", 1e-6, 0},   {"radians", 1.0, 1},
        {"rad", 1.0, 1},              {"degrees", kPi / 180, 1}, {"deg", kPi / 180, 1},
        {"dd", kPi / 180, 1},         {"other", 1.0, 0},
    };
    for (const auto &c : cases) {
        // Starts at a value that is neither 0 nor 1, so a flag that was not written is noticed.
        int32_t isAngle = -1;
        EXPECT_DOUBLE_EQ(kprj_UnitFactor(c.name, &isAngle), c.factor) << c.name;
        EXPECT_EQ(isAngle, c.isAngle) << c.name;
    }
    // A factor of 0 means that the unit is unknown. The angle flag is optional, as the null shows.
    EXPECT_EQ(kprj_UnitFactor("furlongs", nullptr), 0.0);
    EXPECT_STREQ(kprj_UnitsNameOther(), "other");
    EXPECT_NE(kprj_ProjectionNameUnknown(), nullptr);
}

TEST(Units, pointsConvertByName)
{
    // A value is multiplied by the source factor and divided by the target's: 3937 * (1200 / 3937)
    // / 1 = 1200. With "other" on either side the numbers pass unchanged, even next to an angle.
    const struct {
        const char *from, *to;
        double x, expectedX;
    } cases[] = {
        {"meters", "feet", 0.3048, 1.0},
        {"feet", "meters", 1.0, 0.3048},
        {"us_survey_feet", "meters", 3937.0, 1200.0},
        {"kilometers", "meters", 1.5, 1500.0},
        {"microns", "meters", 1e6, 1.0},
        {"meters", "meters", 2.5, 2.5},
        {"radians", "dd", kPi, 180.0},
        {"degrees", "rad", 90.0, kPi / 2},
        {"deg", "dd", 12.0, 12.0},
        {"other", "other", 7.0, 7.0},
        {"other", "feet", 7.0, 7.0},
        {"dd", "other", 7.0, 7.0},
    };
    for (const auto &c : cases) {
        // Two points holding x, 2x, -x and 0, so that both coordinates, both points and the sign
        // are exercised.
        double in[4] = {c.x, 2 * c.x, -c.x, 0.0}, out[4] = {0, 0, 0, 0};
        Kerr_ErrorReport *err = nullptr;
        kprj_PointsConvertByUnitName(in, c.from, out, c.to, 2, &err);
        ASSERT_EQ(err, nullptr) << c.from << " -> " << c.to;
        // The tolerance scales with the expected value, since the cases range from 0.3048 to 1500.
        EXPECT_NEAR(out[0], c.expectedX, 1e-12 * fabs(c.expectedX)) << c.from << " -> " << c.to;
        EXPECT_NEAR(out[1], 2 * c.expectedX, 2e-12 * fabs(c.expectedX));
        EXPECT_NEAR(out[2], -c.expectedX, 1e-12 * fabs(c.expectedX));
        // In place.
        kprj_PointsConvertByUnitName(in, c.from, in, c.to, 2, &err);
        EXPECT_EQ(in[0], out[0]);
    }
    // The unit factors as the system takes them: x of (1, 0), y of (0, 1).
    double pt[2] = {0.0, 1.0};
    kprj_PointsConvertByUnitName(pt, "feet", pt, "meters", 1, nullptr);
    EXPECT_EQ(pt[1], 0.3048);
    EXPECT_EQ(pt[0], 0.0);
}

TEST(Units, unknownOrUnfitUnitsAreReportsAndWriteNothing)
{
    const struct {
        const char *from, *to;
    } cases[] = {{"furlongs", "meters"}, {"meters", "parsecs"}, {nullptr, "meters"}, {"meters", nullptr},
                 {"meters", "degrees"}, {"dd", "feet"}, {"", "meters"}};
    for (const auto &c : cases) {
        // The output starts at -5, a value that no conversion here would write, so any store made
        // before the refusal is seen.
        double in[2] = {1.0, 2.0}, out[2] = {-5.0, -5.0};
        Kerr_ErrorReport *err = nullptr;
        kprj_PointsConvertByUnitName(in, c.from, out, c.to, 1, &err);
        // A null name cannot be streamed as a string, so the message puts a placeholder in its
        // place.
        ASSERT_NE(err, nullptr) << (c.from ? c.from : "(null)") << " -> " << (c.to ? c.to : "(null)");
        kerr_DeleteErrorReportEx(&err);
        EXPECT_EQ(out[0], -5.0);
        EXPECT_EQ(out[1], -5.0);
    }
    Kerr_ErrorReport *err = nullptr;
    kprj_PointsConvertByUnitName(nullptr, "meters", nullptr, "feet", 1, &err);
    EXPECT_NE(err, nullptr);
    kerr_DeleteErrorReportEx(&err);
    double in[2] = {1, 2};
    // A negative count is refused with a report and must not be treated as an empty list.
    kprj_PointsConvertByUnitName(in, "meters", in, "feet", -1, &err);
    EXPECT_NE(err, nullptr);
    kerr_DeleteErrorReportEx(&err);
}
