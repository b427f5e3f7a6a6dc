// The triangulation properties dialog: the parts filled from the model,
// the earth-curvature and blunder-check rules the display enforces and the
// read-back repeats, the topocentre shown in degrees and kept in radians,
// a moved topocentre re-deriving the fixed orientations, and closing.
#include "camera/triangulation/tests/support/small_block.h"
#include "camera/triangulation/tri_integration.h"

#include "blockkit/core/accessors.h"
#include "blockkit/core/building.h"
#include "camera/model/entries.h"
#include "host/hostcore/kerr_testctl.h"
#include "host/hostcore/kmsc.h"
#include "host/hostcore/kstr.h"
#include "host/scriptui/koml_testctl.h"

#include <gtest/gtest.h>

#include <cmath>
#include <cstring>
#include <string>

namespace {

/* Packed record fields are compared by value. */
template <class T> T V(T value) { return value; }

// Runs once per test program, before the first test, so the work in smallBlockEnvironment is not
// repeated for each dialog test.
struct Setup : ::testing::Environment {
    void SetUp() override { smallBlockEnvironment(); }
};
// The registration happens while this constant is initialised, which is before RUN_ALL_TESTS
// starts, so no main of its own is needed. GoogleTest takes ownership of the object, so it must
// not be deleted here.
const ::testing::Environment *const setup = ::testing::AddGlobalTestEnvironment(new Setup);

// A part may have no value, and building a std::string from a null pointer is undefined, hence the
// placeholder. Passed on to number, the placeholder gives 0, because atof finds no digits in it.
std::string value(Koml_Part *p) { return ktc_OmlPartValue(p) ? ktc_OmlPartValue(p) : "(none)"; }
double number(Koml_Part *p) { return atof(value(p).c_str()); }

// Each test gets a new block and model; p points into the model and is valid no longer than m is.
// TearDown closes the dialog before it frees the block, because closing still works on m.
struct Dialog : ::testing::Test {
    BlockData *b = nullptr;
    FrameModelInfo *m = nullptr;
    TriangulationDialogParts *p = nullptr;
    Kerr_ErrorReport *err = nullptr;
    void SetUp() override
    {
        b = smallBlock();
        m = smallModel(b);
        p = &m->TriangulationDialog;
        // These settings satisfy both conditions for blunder checking: Fixed ground (type 0) and
        // equal X and Y image deviations. A test that wants the check disabled has to break one of
        // them.
        m->BlunderCheck = BLUNDER_ADVANCED;
        m->GroundValueType = 0;
        m->ImageStandardDeviation[0] = m->ImageStandardDeviation[1] = 0.33;
    }
    void TearDown() override
    {
        TriPropertiesClose(m, &err);
        kerr_DeleteErrorReportEx(&err);
        kpho_BlockDataFree(b, nullptr);
    }
    // Builds a projection by name and stores the same object in both the block and its Warpinfo,
    // so whoever frees it through one pointer must clear the other. A spheroid name, when given,
    // replaces the one that came with the projection.
    void project(const char *name, const char *spheroid = nullptr)
    {
        Kprj_ProParameters *pp = kprj_ProParametersCreateByName(name, nullptr);
        if (strcmp(name, "UTM") == 0) pp->proZone = 33;
        if (spheroid) kprj_CharStrCreate(spheroid, &pp->proSpheroid->sphereName, nullptr);
        b->ProParameters = b->Warpinfo->ProParameters = pp;
    }
    // ASSERT_EQ needs a void function and returns from this helper alone; after a failure the
    // calling test goes on with err still set.
    void type(Koml_Part *part, const char *text)
    {
        ktc_OmlType(part, text, &err);
        ASSERT_EQ(err, nullptr) << kerr_ErrorReportText(err);
    }
};

TEST_F(Dialog, showsTheModelsSettings)
{
    TriPropertiesDisplay(m);
    EXPECT_EQ(TriFrameShown, 1);
    EXPECT_EQ(ktc_OmlFrameIsDisplayed(p->frame), 1);
    EXPECT_EQ(number(p->maxiteration), 12);
    EXPECT_EQ(number(p->maxdeltaxyz), 0.001);
    EXPECT_EQ(value(p->addpagroup), "Ebner");
    // Text and item index are checked separately, since the read-back stores the index for this
    // part: choosing item 4 later gives ExtraParameters 4.
    EXPECT_EQ(ktc_OmlPartChosen(p->addpagroup), 3);
    EXPECT_EQ(number(p->addcheck), 1);
    EXPECT_EQ(number(p->acc), 1);
    EXPECT_EQ(number(p->usecheck), 1);
    EXPECT_EQ(value(p->imgunits), "microns");
    EXPECT_EQ(value(p->gcp_pttype), "Fixed");
    EXPECT_EQ(ktc_OmlPartChosen(p->gcp_pttype), 0);
    EXPECT_EQ(value(p->intertype), "DifferentWeighted");
    EXPECT_EQ(ktc_OmlPartChosen(p->intertype), 2);
    EXPECT_EQ(value(p->extertype), "DifferentWeighted");
    EXPECT_EQ(ktc_OmlPartChosen(p->extertype), 2);
    EXPECT_EQ(value(p->blunder), "Advanced");
    EXPECT_EQ(ktc_OmlPartChosen(p->blunder), 1);
    EXPECT_EQ(ktc_OmlPartIsEnabled(p->blunder), 1);
    EXPECT_EQ(ktc_OmlPartIsEnabled(p->gcpstdx), 0) << "ground deviations only for SameWeighted";
    // Interior and exterior are both DifferentWeighted here, yet the interior deviations can be
    // edited and the exterior ones cannot, so the enabling rule differs from group to group.
    EXPECT_EQ(ktc_OmlPartIsEnabled(p->instdx), 1);
    EXPECT_EQ(ktc_OmlPartIsEnabled(p->exstdk), 0);
    // A deviation that cannot be edited still shows the model's number.
    EXPECT_EQ(number(p->exstdp), 0.05);
    EXPECT_EQ(value(p->exterlabel), "Standard Deviations:\n (Xo,Yo: meters, Zo: meters, Angles: degrees)");
    EXPECT_EQ(value(p->groundlabel), "GCP Type and Standard Deviations (X,Y: meters, Z: meters):");
}

TEST_F(Dialog, earthCurvatureFollowsTheReference)
{
    // In each row, before is the model's flag going in, shown is what the display must turn it
    // into, and enabled says whether the person may change the toggle. A geographic block goes
    // from 0 to 1 and is locked there, while a UTM block keeps 0 or 1 as it was and stays
    // editable.
    struct {
        const char *why;
        const char *projection;
        const char *spheroid;
        int32_t direction, before, shown, enabled;
    } cases[] = {{"no projection", nullptr, nullptr, 0, 1, 0, 0},
                 {"unknown spheroid", "UTM", "Unknown", 0, 1, 0, 0},
                 {"Y-axis block", "UTM", nullptr, 1, 1, 0, 0},
                 {"geographic", "Geographic (Lat/Lon)", nullptr, 0, 0, 1, 0},
                 {"map projection", "UTM", nullptr, 0, 1, 1, 1},
                 {"map projection, off", "UTM", nullptr, 0, 0, 0, 1}};
    for (auto &c : cases) {
        SCOPED_TRACE(c.why);
        // Both pointers name one object when project() made it. It is freed through the block's
        // pointer, and the Warpinfo copy is cleared by hand so that it does not refer to freed
        // memory in the row without a projection.
        kprj_ProParametersFree(&b->ProParameters);
        b->Warpinfo->ProParameters = nullptr;
        if (c.projection) project(c.projection, c.spheroid);
        m->DirectionType = c.direction;
        m->EarthCurvatureIsApplied = c.before;
        TriPropertiesDisplay(m);
        // The display corrects the model itself and not just the toggle, so the flag is already
        // changed before anything is read back.
        EXPECT_EQ(V(m->EarthCurvatureIsApplied), c.shown);
        EXPECT_EQ(number(p->earthcurv), c.shown);
        EXPECT_EQ(ktc_OmlPartIsEnabled(p->earthcurv), c.enabled);
        // The topocentre option follows the flag's value, not whether the toggle is editable: in
        // the geographic row the toggle is locked, but the option is available.
        EXPECT_EQ(ktc_OmlPartIsEnabled(p->definetopo), c.shown);
        TriParametersRead(m, &err);
        // A missing projection or the unknown spheroid must read back as 0. The Y-axis row takes
        // the other branch and expects its shown value, which is 0 as well.
        EXPECT_EQ(V(m->EarthCurvatureIsApplied), c.projection && !c.spheroid ? c.shown : 0) << "read back";
        TriPropertiesClose(m, &err);
    }
}

TEST_F(Dialog, unequalImageDeviationsOrWeightedGroundDisableBlunderChecking)
{
    // Each row breaks one condition and keeps the other, so either one alone must be enough to
    // disable the check.
    struct {
        double sx, sy;
        int32_t ground;
    } cases[] = {{0.33, 0.34, 0}, {0.33, 0.33, 1}};
    for (auto &c : cases) {
        // The previous round left None in the model. Without setting Advanced again, the second
        // row would pass even if the display did nothing.
        m->BlunderCheck = BLUNDER_ADVANCED;
        m->ImageStandardDeviation[0] = c.sx;
        m->ImageStandardDeviation[1] = c.sy;
        m->GroundValueType = c.ground;
        TriPropertiesDisplay(m);
        EXPECT_EQ(ktc_OmlPartIsEnabled(p->blunder), 0);
        EXPECT_EQ(m->BlunderCheck, BLUNDER_NONE) << "already when the dialog opens";
        EXPECT_EQ(value(p->blunder), "None");
        // The item order in the list is 0 Simple, 1 Advanced, 2 None.
        EXPECT_EQ(ktc_OmlPartChosen(p->blunder), 2);
        TriParametersRead(m, &err);
        EXPECT_EQ(m->BlunderCheck, BLUNDER_NONE);
        TriPropertiesClose(m, &err);
    }
    /* equal again: what the person chooses is read */
    m->ImageStandardDeviation[1] = 0.33;
    // The X deviation is still 0.33 from the last row, so with Y equal again and the ground Fixed
    // both conditions hold and the choice below can be made.
    m->GroundValueType = 0;
    TriPropertiesDisplay(m);
    ktc_OmlChoose(p->blunder, 0, &err);
    ASSERT_EQ(err, nullptr);
    TriParametersRead(m, &err);
    EXPECT_EQ(m->BlunderCheck, BLUNDER_SIMPLE);
}

TEST_F(Dialog, whatIsTypedAndChosenIsReadBack)
{
    TriPropertiesDisplay(m);
    // A fraction is cut off, not rounded: 12.9 must come back as 12.
    type(p->maxiteration, "12.9");
    type(p->maxdeltaxyz, "0.0005");
    ktc_OmlChoose(p->addpagroup, 4, &err);
    // The toggle starts at 1, as the display test shows, so one toggle gives the 0 expected in
    // ParametersAreWeighted.
    ktc_OmlToggle(p->addcheck, &err);
    // The units are stored as text, unlike the other choices here: item 0 comes back as the string
    // "pixels".
    ktc_OmlChoose(p->imgunits, 0, &err);
    ktc_OmlChoose(p->gcp_pttype, 1, &err);
    ktc_OmlChoose(p->intertype, 3, &err);
    ktc_OmlChoose(p->extertype, 1, &err);
    // Y keeps 0.33, so the deviations now differ. Together with ground type 1, chosen above, this
    // gives two reasons for the blunder check to be read as None.
    type(p->imagestdx, "0.5");
    ASSERT_EQ(err, nullptr);
    TriParametersRead(m, &err);
    ASSERT_EQ(err, nullptr);
    EXPECT_EQ(m->MaximumInterations, 12);
    EXPECT_EQ(m->ConvergenceValue, 0.0005);
    EXPECT_EQ(m->ExtraParameters, 4);
    EXPECT_EQ(m->ParametersAreWeighted, 0);
    EXPECT_STREQ(m->ImageReportUnits, "pixels");
    EXPECT_EQ(m->GroundValueType, 1);
    EXPECT_EQ(m->InteriorValueType, 3);
    EXPECT_EQ(m->ExteriorValueType, 1);
    EXPECT_EQ(m->ImageStandardDeviation[0], 0.5);
    EXPECT_EQ(m->BlunderCheck, BLUNDER_NONE) << "unequal deviations and weighted ground fall back to None";
}

/* An iteration limit no integer holds (or the run's 16-bit limit cannot)
 * typed and OK pressed: the person is told, the limit stays, the other
 * values are taken. */
TEST_F(Dialog, anIterationLimitOutOfRangeIsRefusedWhenOkIsPressed)
{
    TriPropertiesDisplay(m);
    Koml_Part *ok = nullptr;
    // A control may have no name, so the name is tested before strcmp, which must not be given a
    // null pointer.
    for (int32_t i = 0; i < ktc_OmlControlCount(p->frame); i++)
        if (ktc_OmlPartName(ktc_OmlControlAt(p->frame, i)) &&
            strcmp(ktc_OmlPartName(ktc_OmlControlAt(p->frame, i)), "triok") == 0)
            ok = ktc_OmlControlAt(p->frame, i);
    ASSERT_NE(ok, nullptr);
    const int32_t before = m->MaximumInterations;
    // The first two values fit no integer type, while 40000 fits 32 bits but exceeds 32767. They
    // therefore test both the conversion and the narrower limit.
    for (const char *typed : {"1e300", "-1e300", "40000"}) {
        SCOPED_TRACE(typed);
        type(p->maxiteration, typed);
        type(p->maxdeltaxyz, "0.0005");
        // Reports accumulate, so they are cleared before each press to make the count of 1 belong
        // to this value alone.
        ktc_PrintedReportsClear();
        ktc_OmlPress(ok, &err);
        // The refusal reaches the person as a printed report; err stays null, because pressing the
        // button itself succeeded.
        ASSERT_EQ(err, nullptr) << kerr_ErrorReportText(err);
        ASSERT_EQ(ktc_PrintedReportCount(), 1);
        EXPECT_NE(std::string(ktc_PrintedReportText(0)).find("The number of iterations"), std::string::npos)
            << ktc_PrintedReportText(0);
        EXPECT_NE(std::string(ktc_PrintedReportText(0)).find("is out of range"), std::string::npos)
            << ktc_PrintedReportText(0);
        EXPECT_EQ(m->MaximumInterations, before);
        EXPECT_EQ(m->ConvergenceValue, 0.0005);
    }
    // The largest limit that is accepted, which fixes the boundary exactly.
    type(p->maxiteration, "32767");
    ktc_PrintedReportsClear();
    ktc_OmlPress(ok, &err);
    EXPECT_EQ(ktc_PrintedReportCount(), 0);
    EXPECT_EQ(m->MaximumInterations, 32767);
}

TEST_F(Dialog, theTopocentreIsShownInDegreesAndKeptInRadians)
{
    project("UTM");
    m->EarthCurvatureIsApplied = 1;
    m->UserCenter = 1;
    b->Warpinfo->TopocenterDefined = 1;
    b->Warpinfo->CenterLon = 0.26;
    b->Warpinfo->CenterLat = 0.82;
    TriPropertiesDisplay(m);
    // 0.26 radians is about 14.897 degrees. The tolerance covers what is lost when the number
    // passes through the part's text.
    EXPECT_NEAR(number(p->centerlon), 0.26 * 180.0 / M_PI, 1e-9);
    EXPECT_EQ(ktc_OmlPartIsEnabled(p->centerlat), 1);

    /* The same centre again changes nothing but the defined flag. */
    koml_NumberPartValueSet(p->definetopo, 1.0, &err);
    // The three images are marked as solved so that any clearing by the read below would show.
    for (int32_t i = 0; i < 3; i++) ((Camera_Frame *)kbgm_ModelGet(b->Warpinfo, i))->ExteriorSolution = 1;
    b->Warpinfo->TopocenterDefined = 0;
    TriParametersRead(m, &err);
    ASSERT_EQ(err, nullptr);
    EXPECT_EQ(b->Warpinfo->TopocenterDefined, 1);
    // Going to degrees and back may alter the last digits. That must not count as a moved centre,
    // or the solved orientations checked next would be lost.
    EXPECT_NEAR(b->Warpinfo->CenterLon, 0.26, 1e-15);
    for (int32_t i = 0; i < 3; i++) EXPECT_EQ(V(((Camera_Frame *)kbgm_ModelGet(b->Warpinfo, i))->ExteriorSolution), 1);

    /* A moved centre clears every solved orientation and re-derives the
     * fixed one (image 21) about the new topocentre. */
    type(p->centerlon, "15.0");
    // 15 and 47 degrees are about 0.2618 and 0.8203 radians, clearly away from the 0.26 and 0.82
    // held before.
    type(p->centerlat, "47.0");
    TriParametersRead(m, &err);
    EXPECT_NEAR(b->Warpinfo->CenterLon, 15.0 * M_PI / 180.0, 1e-15);
    EXPECT_NEAR(b->Warpinfo->CenterLat, 47.0 * M_PI / 180.0, 1e-15);
    // Index 0 is image 21: its flag is set again after the clearing because its orientation can be
    // derived from fixed values. The other two stay unsolved until a new run.
    EXPECT_EQ(V(((Camera_Frame *)kbgm_ModelGet(b->Warpinfo, 0))->ExteriorSolution), 1);
    EXPECT_EQ(V(((Camera_Frame *)kbgm_ModelGet(b->Warpinfo, 0))->EarthCurvatureIsApplied), 1);
    EXPECT_EQ(V(((Camera_Frame *)kbgm_ModelGet(b->Warpinfo, 1))->ExteriorSolution), 0);
    EXPECT_EQ(V(((Camera_Frame *)kbgm_ModelGet(b->Warpinfo, 2))->ExteriorSolution), 0);
    TriPropertiesClose(m, &err);
    TriPropertiesDisplay(m);
    EXPECT_NEAR(number(p->centerlon), 15.0, 1e-9);
    EXPECT_NEAR(number(p->centerlat), 47.0, 1e-9);
}

// TearDown closes the dialog again after this test, so closing must also cope with a dialog that
// is already down.
TEST_F(Dialog, closingTakesTheFrameDown)
{
    TriPropertiesDisplay(m);
    TriPropertiesClose(m, &err);
    EXPECT_EQ(err, nullptr);
    EXPECT_EQ(TriFrameShown, 0);
    EXPECT_EQ(ktc_OmlFrameIsDisplayed(p->frame), 0);
}

} // namespace

TEST_F(Dialog, choosingAValueTypeEnablesItsDeviationsAtOnce)
{
    m->GroundValueType = 0;
    m->InteriorValueType = 0;
    m->ExteriorValueType = 0;
    TriPropertiesDisplay(m);
    Koml_Part *exterior[6] = {p->exstdx, p->exstdy, p->exstdz, p->exstdo, p->exstdp, p->exstdk};
    for (Koml_Part *e : exterior) EXPECT_EQ(ktc_OmlPartIsEnabled(e), 0);
    ktc_OmlChoose(p->extertype, 1, &err); /* SameWeighted */
    ASSERT_EQ(err, nullptr) << kerr_ErrorReportText(err);
    for (Koml_Part *e : exterior) EXPECT_EQ(ktc_OmlPartIsEnabled(e), 1) << "without reopening the dialog";
    ktc_OmlType(p->exstdk, "0.25", &err);
    EXPECT_EQ(err, nullptr) << "a person can type the deviation now";
    kerr_DeleteErrorReportEx(&err);
    // For the exterior group type 1 enables the six deviations; types 0 and 2 both leave them
    // disabled.
    ktc_OmlChoose(p->extertype, 2, &err); /* DifferentWeighted */
    for (Koml_Part *e : exterior) EXPECT_EQ(ktc_OmlPartIsEnabled(e), 0);
    ktc_OmlChoose(p->gcp_pttype, 1, &err);
    EXPECT_EQ(ktc_OmlPartIsEnabled(p->gcpstdz), 1);
    ktc_OmlChoose(p->gcp_pttype, 2, &err);
    EXPECT_EQ(ktc_OmlPartIsEnabled(p->gcpstdz), 0);
    // The interior group differs: its deviations are editable for type 2 and locked for type 3.
    ktc_OmlChoose(p->intertype, 2, &err);
    EXPECT_EQ(ktc_OmlPartIsEnabled(p->instdy), 1);
    ktc_OmlChoose(p->intertype, 3, &err);
    EXPECT_EQ(ktc_OmlPartIsEnabled(p->instdy), 0);
    EXPECT_EQ(err, nullptr);
    /* opening the dialog again registers the rule once */
    TriPropertiesDisplay(m);
    // The dialog was displayed twice without closing in between. A second registration would run
    // the rule twice for every change.
    EXPECT_EQ(ktc_OmlPartCallbackCount(p->extertype, "valuechanged"), 1);
    TriParametersRead(m, &err);
    // The type chosen on screen was 2, but nothing read it into the model before the second
    // display, so the model's 0 was shown again and is what gets read.
    EXPECT_EQ(m->ExteriorValueType, 0) << "reopening showed the model again";
}

TEST_F(Dialog, theBlunderCheckFollowsTheGroundTypeAndImageDeviationsAtOnce)
{
    TriPropertiesDisplay(m);
    ASSERT_EQ(ktc_OmlPartIsEnabled(p->blunder), 1);
    ASSERT_EQ(value(p->blunder), "Advanced");
    struct Step {
        const char *what;
        Koml_Part *part;
        int32_t item; /* the item chosen, or -1: `typed` is typed */
        const char *typed;
        int32_t enabled;
    };
    // The steps build on one another and must stay in this order. After Fixed is restored, Y 0.34
    // against X 0.33 disables the check, and X 0.34 makes the pair equal and enables it again.
    const Step steps[] = {
        {"ground SameWeighted", p->gcp_pttype, 1, nullptr, 0},
        {"ground DifferentWeighted", p->gcp_pttype, 2, nullptr, 0},
        {"ground Fixed again", p->gcp_pttype, 0, nullptr, 1},
        {"image Y 0.34", p->imagestdy, -1, "0.34", 0},
        {"image X 0.34 as well", p->imagestdx, -1, "0.34", 1},
    };
    for (const Step &s : steps) {
        SCOPED_TRACE(s.what);
        if (s.item >= 0)
            ktc_OmlChoose(s.part, s.item, &err);
        else
            ktc_OmlType(s.part, s.typed, &err);
        ASSERT_EQ(err, nullptr) << kerr_ErrorReportText(err);
        EXPECT_EQ(ktc_OmlPartIsEnabled(p->blunder), s.enabled) << "without reopening the dialog";
        // While the dialog is open the rule changes just the enabled state. Switching the choice
        // to None is left to the display and the read-back.
        EXPECT_EQ(value(p->blunder), "Advanced") << "the person's choice stays shown";
    }
    /* a disabled blunder check cannot be chosen; enabled again it can */
    type(p->imagestdy, "0.35");
    ktc_OmlChoose(p->blunder, 0, &err);
    EXPECT_NE(err, nullptr) << "a disabled option takes no choice";
    // The refused choice was expected; its report is removed so that the next steps start with a
    // null err.
    kerr_DeleteErrorReportEx(&err);
    type(p->imagestdy, "0.34");
    ktc_OmlChoose(p->blunder, 0, &err);
    ASSERT_EQ(err, nullptr) << kerr_ErrorReportText(err);
    ktc_OmlPress(koml_FrameFindPart(p->frame, "triok", nullptr), &err);
    ASSERT_EQ(err, nullptr) << kerr_ErrorReportText(err);
    EXPECT_EQ(m->BlunderCheck, BLUNDER_SIMPLE);
    /* what OK stores while the rule disables it is None */
    TriPropertiesDisplay(m);
    ktc_OmlChoose(p->gcp_pttype, 1, &err);
    ktc_OmlPress(koml_FrameFindPart(p->frame, "triok", nullptr), &err);
    ASSERT_EQ(err, nullptr) << kerr_ErrorReportText(err);
    EXPECT_EQ(m->GroundValueType, 1);
    EXPECT_EQ(m->BlunderCheck, BLUNDER_NONE);
}
