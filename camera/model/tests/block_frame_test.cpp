// The block frame and its projections driven as a person would: the
// projection chooser accepted and cancelled for the block and for the
// import, the eight projection parts (zone only for "UTM" and "State
// Plane", the angle part for "dd", "deg" and "rad" units), earth curvature
// switched on for a geographic block, the frame filled from the block so
// that an unchanged OK keeps everything, and the block owning what its OK
// hands over; the chooser's record left to it while it is open, a cancel
// returning to the choice before, an OK without a choice keeping the
// block's projection, a chooser outliving its model; two blocks whose
// frames are shown and pressed in turn, neither's OK taking the other's
// projection or choice; and the model's geometry answering in the block's
// new settings after its OK.
#include "camera/model/tests/support/block_frame_fixture.h"

#include "blockkit/core/dispatch.h"

#include <cmath>
#include <vector>

using namespace bframe;

namespace {

const ::testing::Environment *const setup = ::testing::AddGlobalTestEnvironment(new Setup);

TEST(BlockFrame, theReferenceChooserAcceptedShowsItsProjectionAndCancelledLeavesTheChoiceBefore)
{
    Block k;
    ASSERT_NE(k.m, nullptr);
    int32_t openings = ktc_PrjEditorOpenCount();
    k.run(setreferenceproj);
    ASSERT_EQ(ktc_PrjEditorOpenCount(), openings + 1);
    EXPECT_EQ(ktc_PrjEditorIsOld(), 0) << "a new pending projection";
    ASSERT_NE(PendingReferenceProjection, nullptr);
    EXPECT_EQ(ktc_PrjEditorParameters(), PendingReferenceProjection);
    EXPECT_NE(kbgm_OmlRootGet(k.w), nullptr);

    Kprj_ProParameters *utm = projection("UTM", 32);
    EXPECT_EQ(k.chooserClose(utm), 1);
    ProjectionParts &p = k.blockParts();
    EXPECT_EQ(value(p.projname), "UTM");
    EXPECT_EQ(value(p.zonename), "32");
    EXPECT_EQ(ktc_OmlPartIsEnabled(p.zonename), 1);
    EXPECT_EQ(value(p.spheroidname), "WGS 84");
    EXPECT_EQ(value(p.datumname), "WGS 84");
    EXPECT_EQ(value(p.xyunits), "meters");
    EXPECT_EQ(ktc_OmlPartIsHidden(p.xyunits), 0);
    EXPECT_EQ(ktc_OmlPartIsHidden(p.xyunits_ang), 1);
    EXPECT_EQ(value(p.zunits), "meters");
    EXPECT_EQ(value(p.angleunits), "degrees");
    EXPECT_EQ(koml_NumberPartValueGet(k.m->TriangulationDialog.earthcurv, nullptr), 0.0);

    /* the chooser again works on the same, old projection; the person
     * changes it and cancels: the choice made before stays pending, as the
     * parts still show it */
    k.run(setreferenceproj);
    EXPECT_EQ(ktc_PrjEditorIsOld(), 1);
    Kprj_ProParameters *mercator = projection("Mercator");
    kprj_ProParametersCopy(mercator, ktc_PrjEditorParameters(), nullptr);
    EXPECT_EQ(k.chooserClose(nullptr), 0);
    ASSERT_NE(PendingReferenceProjection, nullptr);
    EXPECT_TRUE(kprj_ProParametersEqual(PendingReferenceProjection, utm, nullptr));
    EXPECT_EQ(value(p.projname), "UTM");
    EXPECT_EQ(value(p.zonename), "32");

    /* OK hands the block what the frame shows */
    k.run(blockframeok);
    ASSERT_NE(k.w->ProParameters, nullptr);
    EXPECT_TRUE(kprj_ProParametersEqual(k.w->ProParameters, utm, nullptr));
    EXPECT_EQ(k.b->ProParameters, k.w->ProParameters);
    kprj_ProParametersFree(&utm);
    kprj_ProParametersFree(&mercator);

    /* a chooser on a new record, cancelled: nothing is pending */
    Block fresh;
    fresh.run(setreferenceproj);
    EXPECT_EQ(ktc_PrjEditorIsOld(), 0);
    EXPECT_EQ(fresh.chooserClose(nullptr), 0);
    EXPECT_EQ(PendingReferenceProjection, nullptr);
}

TEST(BlockFrame, aGeographicReferenceSwitchesEarthCurvatureOnAndShowsAngleUnits)
{
    Block k;
    k.run(setreferenceproj);
    Kprj_ProParameters *geo = projection("Geographic (Lat/Lon)");
    EXPECT_EQ(k.chooserClose(geo), 1);
    ProjectionParts &p = k.blockParts();
    EXPECT_EQ(koml_NumberPartValueGet(k.m->TriangulationDialog.earthcurv, nullptr), 1.0);
    EXPECT_EQ(ktc_OmlPartIsHidden(p.xyunits_ang), 0);
    EXPECT_EQ(ktc_OmlPartIsHidden(p.xyunits), 1);
    EXPECT_EQ(value(p.xyunits_ang), "degrees");
    EXPECT_EQ(value(p.zonename), " ");
    EXPECT_EQ(ktc_OmlPartIsEnabled(p.zonename), 0);

    /* OK: the block takes the projection and the angle unit part's value */
    k.run(blockframeok);
    ASSERT_NE(k.w->ProParameters, nullptr);
    EXPECT_TRUE(ProjectionIsGeographic(k.w->ProParameters));
    EXPECT_EQ(k.b->ProParameters, k.w->ProParameters);
    EXPECT_STREQ(k.w->RefUnits, "degrees");
    EXPECT_EQ(k.b->HorizontalUnits, k.w->RefUnits);
    EXPECT_EQ(PendingReferenceProjection, nullptr);
    kprj_ProParametersFree(&geo);
}

TEST(BlockFrame, theImportChooserOpensOnlyOnAnImportProjectionAndCancelKeepsBoth)
{
    Block k;
    int32_t openings = ktc_PrjEditorOpenCount();
    k.run(setimportproj);
    EXPECT_EQ(ktc_PrjEditorOpenCount(), openings) << "no import projection yet: no chooser";
    EXPECT_EQ(k.m->ProjectionTarget, 1);

    /* without a reference projection the import frame shows none */
    k.run(displayimportframe);
    EXPECT_EQ(ImportProjection, nullptr);
    EXPECT_EQ(value(k.importParts().projname), "Unknown");
    EXPECT_EQ(ktc_OmlPartIsEnabled(k.importParts().spheroidname), 0);

    k.run(setreferenceproj);
    Kprj_ProParameters *utm = projection("UTM", 32);
    k.chooserClose(utm);
    k.run(displayimportframe);
    ASSERT_NE(ImportProjection, nullptr);
    EXPECT_NE(ImportProjection, PendingReferenceProjection);
    EXPECT_TRUE(kprj_ProParametersEqual(ImportProjection, PendingReferenceProjection, nullptr));
    EXPECT_EQ(value(k.importParts().zonename), "32");
    EXPECT_EQ(value(k.importParts().xyunits), "meters") << "units taken from the block frame";

    /* accepted: the import frame shows the new choice with its own units */
    choose(k.importParts().xyunits_ang, "radians");
    k.run(setimportproj);
    EXPECT_EQ(ktc_PrjEditorIsOld(), 1);
    EXPECT_EQ(ktc_PrjEditorParameters(), ImportProjection);
    Kprj_ProParameters *geo = projection("Geographic (Lat/Lon)");
    EXPECT_EQ(k.chooserClose(geo), 1);
    EXPECT_EQ(value(k.importParts().projname), "Geographic (Lat/Lon)");
    EXPECT_EQ(value(k.importParts().xyunits_ang), "radians");
    EXPECT_EQ(ktc_OmlPartIsHidden(k.importParts().xyunits), 1);
    EXPECT_EQ(value(k.blockParts().projname), "UTM") << "the block frame is not touched";

    /* cancelled: both projections stay */
    Kprj_ProParameters *import = ImportProjection, *pending = PendingReferenceProjection;
    k.run(setimportproj);
    EXPECT_EQ(k.chooserClose(nullptr), 0);
    EXPECT_EQ(ImportProjection, import);
    EXPECT_EQ(PendingReferenceProjection, pending);

    /* accepted while no reference projection is pending: the chooser
     * edited the import projection, which the import frame then shows */
    kprj_ProParametersFree(&PendingReferenceProjection);
    k.run(setimportproj);
    Kprj_ProParameters *mercator = projection("Mercator");
    EXPECT_EQ(k.chooserClose(mercator), 1);
    EXPECT_TRUE(kprj_ProParametersEqual(ImportProjection, mercator, nullptr));
    EXPECT_EQ(value(k.importParts().projname), "Mercator");
    EXPECT_EQ(value(k.blockParts().projname), "UTM") << "the block frame is not touched";
    kprj_ProParametersFree(&utm);
    kprj_ProParametersFree(&geo);
    kprj_ProParametersFree(&mercator);
}

TEST(BlockFrame, projectionPartsShowTheZoneOnlyForUtmAndStatePlane)
{
    Block k;
    struct Case {
        const char *name;
        int32_t zone;
        const char *zoneText; /* null: " " and disabled */
    } cases[] = {
        {"UTM", 32, "32"},
        {"UTM", -17, "-17"},
        {"State Plane", 3301, "3301"},
        {"Mercator", 5, nullptr},
        {"Transverse Mercator", 7, nullptr},
        {"Lambert Conformal Conic", 0, nullptr},
    };
    ProjectionParts &p = k.blockParts();
    for (const Case &c : cases) {
        SCOPED_TRACE(c.name);
        Kprj_ProParameters *proj = projection(c.name, c.zone);
        ASSERT_NE(proj, nullptr);
        setOutputProjParts(&p, proj, "meters", "meters", "degrees");
        EXPECT_EQ(value(p.projname), c.name);
        EXPECT_EQ(value(p.zonename), c.zoneText ? c.zoneText : " ");
        EXPECT_EQ(ktc_OmlPartIsEnabled(p.zonename), c.zoneText ? 1 : 0);
        kprj_ProParametersFree(&proj);
    }
    /* a projection without a spheroid, and none at all */
    Kprj_ProParameters *bare = kprj_ProParametersCreate(nullptr);
    kprj_CharStrCreate("UTM", &bare->proName, nullptr);
    bare->proZone = 4;
    setOutputProjParts(&p, bare, "meters", "meters", "degrees");
    EXPECT_EQ(value(p.zonename), "4");
    EXPECT_EQ(value(p.spheroidname), " ");
    EXPECT_EQ(ktc_OmlPartIsEnabled(p.spheroidname), 0);
    EXPECT_EQ(ktc_OmlPartIsEnabled(p.datumname), 0);
    kprj_ProParametersFree(&bare);
    setOutputProjParts(&p, nullptr, "meters", "meters", "degrees");
    EXPECT_EQ(value(p.projname), "Unknown");
    EXPECT_EQ(ktc_OmlPartIsEnabled(p.projname), 1);
    EXPECT_EQ(value(p.zonename), " ");
}

TEST(BlockFrame, theHorizontalUnitPicksItsPartByItsFirstLetters)
{
    Block k;
    ProjectionParts &p = k.blockParts();
    struct Case {
        const char *units;
        bool angle;
        const char *shown;
    } cases[] = {
        {"dd", true, "dd"},           {"DD", true, "DD"},           {"degrees", true, "degrees"},
        {"Deg", true, "Deg"},         {"radians", true, "radians"}, {"RAD", true, "RAD"},
        {"d", false, "d"},            {"de", false, "de"},          {"ra", false, "ra"},
        {"meters", false, "meters"},  {"feet", false, "feet"},      {nullptr, false, "other"},
    };
    for (const Case &c : cases) {
        SCOPED_TRACE(c.units ? c.units : "(null)");
        setOutputProjParts(&p, nullptr, c.units, "feet", "radians");
        EXPECT_EQ(ktc_OmlPartIsHidden(p.xyunits_ang), c.angle ? 0 : 1);
        EXPECT_EQ(ktc_OmlPartIsHidden(p.xyunits), c.angle ? 1 : 0);
        EXPECT_EQ(value(c.angle ? p.xyunits_ang : p.xyunits), c.shown);
    }
    /* the vertical and angle units are shown unless the horizontal is none */
    choose(p.zunits, "meters");
    setOutputProjParts(&p, nullptr, "feet", "us_survey_feet", "radians");
    EXPECT_EQ(value(p.zunits), "us_survey_feet");
    EXPECT_EQ(value(p.angleunits), "radians");
    setOutputProjParts(&p, nullptr, nullptr, "feet", "degrees");
    EXPECT_EQ(value(p.zunits), "us_survey_feet");
    /* missing parts are passed over */
    ProjectionParts none = {};
    setOutputProjParts(&none, nullptr, "feet", "feet", "degrees");
    setOutputProjParts(nullptr, nullptr, "feet", "feet", "degrees");
}

TEST(BlockFrame, anUnchangedOkKeepsWhatTheBlockHad)
{
    int64_t live = ktc_HeapLiveBlocks();
    {
        Kprj_ProParameters *utm = projection("UTM", 33);
        Block k("feet", "us_survey_feet", "radians", utm, 2);
        k.m->DirectionType = 1;
        k.m->AverageFlyHeight = 1500.5;
        k.m->FlyHeightValid = TRUE;
        BlockPropertiesDisplay(k.m);
        EXPECT_EQ(ktc_OmlFrameIsDisplayed(k.m->BlockFrame.frame), 1);
        EXPECT_EQ(PendingReferenceProjection, nullptr) << "showing the frame chose nothing";
        EXPECT_EQ(value(k.blockParts().zonename), "33");
        EXPECT_EQ(value(k.m->BlockFrame.rotationsystem), "2");

        /* the block's records are replaced; the old ones are freed by the block */
        k.m->RotationType = 0;
        k.m->DirectionType = 0;
        k.m->AverageFlyHeight = 0.0;
        k.m->FlyHeightValid = FALSE;
        k.run(blockframeok);
        ASSERT_NE(k.w->ProParameters, nullptr);
        EXPECT_TRUE(kprj_ProParametersEqual(k.w->ProParameters, utm, nullptr));
        EXPECT_EQ(k.b->ProParameters, k.w->ProParameters);
        EXPECT_STREQ(k.w->RefUnits, "feet");
        EXPECT_STREQ(k.w->RefZunits, "us_survey_feet");
        EXPECT_STREQ(k.w->AngUnits, "radians");
        EXPECT_EQ(k.b->HorizontalUnits, k.w->RefUnits);
        EXPECT_EQ(k.b->VerticalUnits, k.w->RefZunits);
        EXPECT_EQ(k.b->AngularUnits, k.w->AngUnits);
        EXPECT_EQ(k.m->RotationType, 2);
        EXPECT_EQ(k.m->DirectionType, 1);
        EXPECT_EQ(k.m->AverageFlyHeight, 1500.5);
        EXPECT_EQ(k.m->FlyHeightValid, TRUE);
        EXPECT_EQ(PendingReferenceProjection, nullptr);
        kprj_ProParametersFree(&utm);

        /* a new block still gets no projection */
        Block fresh;
        BlockPropertiesDisplay(fresh.m);
        EXPECT_EQ(PendingReferenceProjection, nullptr);
        fresh.run(blockframeok);
        EXPECT_EQ(fresh.w->ProParameters, nullptr);
        EXPECT_STREQ(fresh.w->RefUnits, "meters");
    }
    EXPECT_EQ(ktc_HeapLiveBlocks(), live) << "every projection and unit text freed once";
}

TEST(BlockFrame, aGeographicBlockGivesTheFrameEditorsCentreFieldsSixDecimals)
{
    struct Case {
        const char *projection;
        const char *format;
    } cases[] = {{"Geographic (Lat/Lon)", "0.000000"}, {"UTM", ""}, {nullptr, ""}};
    for (const Case &c : cases) {
        SCOPED_TRACE(c.projection ? c.projection : "no projection");
        Kprj_ProParameters *p = c.projection ? projection(c.projection, 32) : nullptr;
        Block k("degrees", "meters", "degrees", p);
        kprj_ProParametersFree(&p);
        k.imageAdd("/no/such/a.img", 1);
        ModelPropertiesDisplay(k.m);
        FrameEditorParts &f = k.m->FrameEditor;
        for (Koml_Part *part : {f.initialx0, f.initialy0, f.weightx0, f.weighty0}) {
            ASSERT_NE(part, nullptr);
            EXPECT_STREQ(ktc_OmlPartFormat(part), c.format) << ktc_OmlPartName(part);
            EXPECT_EQ(ktc_OmlPartIsRealized(part), 1);
        }
        EXPECT_STREQ(ktc_OmlPartFormat(f.initialz0), "");
        if (c.format[0]) {
            EXPECT_EQ(value(f.initialx0), "0.000000");
        }
        ModelPropertiesRemove(k.m);
    }
}

/* The block frame driven through its script, shown as the host shows it
 * (the plug-in's own entry, whose process-wide records are the ones the
 * script's commands use). */
struct FrameUse {
    Block &k;
    void show() { kblk_BlockPropertiesDisplay(k.b->Model, nullptr); }
    Koml_Part *part(const char *name) { return koml_FrameFindPart(k.m->BlockFrame.frame, name, nullptr); }
    void press(const char *name)
    {
        Kerr_ErrorReport *err = nullptr;
        Koml_Part *p = part(name);
        ASSERT_NE(p, nullptr) << name;
        ktc_OmlPress(p, &err);
        EXPECT_EQ(err, nullptr) << name << ": " << reportText(err);
        kerr_DeleteErrorReportEx(&err);
    }
    /* The person picks another projection in the open chooser, not closing it. */
    void chooserEdit(const Kprj_ProParameters *choice)
    {
        ASSERT_NE(ktc_PrjEditorParameters(), nullptr) << "no projection chooser is open";
        kprj_ProParametersCopy(choice, ktc_PrjEditorParameters(), nullptr);
    }
};

/* The block keeps its projection unless the person chose a new one: a
 * cancelled chooser (after changing its choice), a second OK with only the
 * rotation system changed, an OK while the chooser is still open; and the
 * frame shows what the block holds throughout. */
TEST(BlockFrame, theBlockKeepsItsProjectionUnlessANewOneIsChosen)
{
    int64_t live = ktc_HeapLiveBlocks();
    {
        Kprj_ProParameters *utm33 = projection("UTM", 33), *utm32 = projection("UTM", 32);
        Block k("meters", "meters", "degrees", utm33);
        FrameUse use{k};
        use.show();
        ProjectionParts &p = k.blockParts();
        EXPECT_EQ(value(p.zonename), "33");

        /* the chooser changed and cancelled, then OK */
        use.press("setproj");
        use.chooserEdit(utm32);
        EXPECT_EQ(ktc_PrjEditorClose(0), 0);
        use.press("blockok");
        ASSERT_NE(k.w->ProParameters, nullptr) << "a cancelled chooser took the block's projection";
        EXPECT_TRUE(kprj_ProParametersEqual(k.w->ProParameters, utm33, nullptr));
        EXPECT_EQ(value(p.zonename), "33");
        EXPECT_EQ(ktc_OmlFrameIsDisplayed(k.m->BlockFrame.frame), 0) << "OK closes the frame";

        /* a second OK with only the rotation system changed */
        use.show();
        Kerr_ErrorReport *err = nullptr;
        ktc_OmlChoose(use.part("rotationsystem"), 1, &err);
        kerr_DeleteErrorReportEx(&err);
        use.press("blockok");
        EXPECT_EQ(k.m->RotationType, 1);
        ASSERT_NE(k.w->ProParameters, nullptr) << "a second OK took the block's projection";
        EXPECT_TRUE(kprj_ProParametersEqual(k.w->ProParameters, utm33, nullptr));
        EXPECT_EQ(k.b->ProParameters, k.w->ProParameters);
        EXPECT_STREQ(k.w->RefUnits, "meters");

        /* OK while the chooser is open: the block keeps its projection and
         * the chooser its own record; accepted later, the choice is pending
         * and shown, and the next OK hands it over */
        use.show();
        use.press("setproj");
        use.chooserEdit(utm32);
        use.press("blockok");
        ASSERT_NE(k.w->ProParameters, nullptr);
        EXPECT_TRUE(kprj_ProParametersEqual(k.w->ProParameters, utm33, nullptr)) << "an unfinished choice was taken";
        EXPECT_NE(k.w->ProParameters, ktc_PrjEditorParameters()) << "the block shares the chooser's record";
        EXPECT_EQ(ktc_PrjEditorClose(1), 1);
        EXPECT_EQ(value(p.zonename), "32");
        EXPECT_TRUE(kprj_ProParametersEqual(k.w->ProParameters, utm33, nullptr));
        use.show();
        use.press("blockok");
        ASSERT_NE(k.w->ProParameters, nullptr);
        EXPECT_TRUE(kprj_ProParametersEqual(k.w->ProParameters, utm32, nullptr));
        EXPECT_EQ(value(p.zonename), "32");
        kprj_ProParametersFree(&utm33);
        kprj_ProParametersFree(&utm32);
    }
    EXPECT_EQ(ktc_HeapLiveBlocks(), live) << "every projection freed once";
}

/* Two blocks, each frame shown and pressed as the host and a person do:
 * showing one block's frame never changes what another block's OK stores;
 * a block's OK keeps its own projection unless a new one was chosen in its
 * own frame, and that choice stays pending for it, shown by its frame,
 * whatever other frames are shown or pressed in between. */
TEST(BlockFrame, showingOrPressingAnotherBlocksFrameLeavesThisBlocksProjection)
{
    int64_t live = ktc_HeapLiveBlocks();
    {
        Kprj_ProParameters *utm33 = projection("UTM", 33), *utm10 = projection("UTM", 10),
                           *utm32 = projection("UTM", 32);
        struct Case {
            const char *what;
            Kprj_ProParameters *other; /* the other block's projection */
        } cases[] = {{"the other block in UTM 10", utm10}, {"the other block without a projection", nullptr}};
        for (const Case &c : cases) {
            SCOPED_TRACE(c.what);
            Block a("meters", "meters", "degrees", utm33), b("meters", "meters", "degrees", c.other);
            FrameUse useA{a}, useB{b};
            const std::string otherZone = c.other ? "10" : " ";

            /* A shown, then B: A's frame still shows zone 33, and so does
             * what its OK stores */
            useA.show();
            useB.show();
            EXPECT_EQ(value(a.blockParts().zonename), "33");
            EXPECT_EQ(value(b.blockParts().zonename), otherZone);
            useA.press("blockok");
            ASSERT_NE(a.w->ProParameters, nullptr) << "A lost its projection";
            EXPECT_TRUE(kprj_ProParametersEqual(a.w->ProParameters, utm33, nullptr))
                << "A took zone " << a.w->ProParameters->proZone;

            /* UTM 32 chosen and accepted in A's frame, then B's frame shown
             * and its OK pressed: B keeps its own, A's choice stays pending
             * for A and shown in A's frame, and A's OK hands it over */
            useA.show();
            useA.press("setproj");
            EXPECT_EQ(ktc_PrjEditorIsOld(), 1);
            EXPECT_TRUE(kprj_ProParametersEqual(ktc_PrjEditorParameters(), utm33, nullptr))
                << "the chooser starts from the projection A's frame shows";
            useA.chooserEdit(utm32);
            EXPECT_EQ(ktc_PrjEditorClose(1), 1);
            EXPECT_EQ(value(a.blockParts().zonename), "32");
            useB.show();
            useB.press("blockok");
            if (c.other) {
                ASSERT_NE(b.w->ProParameters, nullptr) << "B lost its projection";
                EXPECT_TRUE(kprj_ProParametersEqual(b.w->ProParameters, utm10, nullptr))
                    << "B took zone " << b.w->ProParameters->proZone;
            } else {
                EXPECT_EQ(b.w->ProParameters, nullptr) << "B took A's choice";
            }
            useA.show();
            EXPECT_EQ(value(a.blockParts().zonename), "32") << "A's frame shows A's choice";
            useA.press("blockok");
            ASSERT_NE(a.w->ProParameters, nullptr) << "A's choice was lost";
            EXPECT_TRUE(kprj_ProParametersEqual(a.w->ProParameters, utm32, nullptr))
                << "A took zone " << a.w->ProParameters->proZone;

            /* a chooser of B opened and cancelled while A's choice is
             * pending gives A its choice back */
            useA.show();
            useA.press("setproj");
            useA.chooserEdit(utm33);
            EXPECT_EQ(ktc_PrjEditorClose(1), 1);
            useB.show();
            useB.press("setproj");
            EXPECT_EQ(ktc_PrjEditorIsOld(), c.other ? 1 : 0) << "B's chooser starts from B's projection";
            if (c.other) {
                EXPECT_TRUE(kprj_ProParametersEqual(ktc_PrjEditorParameters(), utm10, nullptr));
            }
            useB.chooserEdit(utm32);
            EXPECT_EQ(ktc_PrjEditorClose(0), 0);
            useA.press("blockok");
            EXPECT_TRUE(kprj_ProParametersEqual(a.w->ProParameters, utm33, nullptr));
            EXPECT_EQ(PendingReferenceProjection, nullptr) << "A's OK took its choice";
            if (c.other) {
                EXPECT_TRUE(kprj_ProParametersEqual(b.w->ProParameters, utm10, nullptr));
            }
        }
        kprj_ProParametersFree(&utm33);
        kprj_ProParametersFree(&utm10);
        kprj_ProParametersFree(&utm32);
    }
    EXPECT_EQ(ktc_HeapLiveBlocks(), live) << "every projection freed once";
}

/* Showing the block frame again for a block without a projection while the
 * chooser works on the pending record: the record stays the chooser's (it
 * was freed under it), the frame shows the block's "Unknown", and the
 * person's later choice is pending and shown. */
TEST(BlockFrame, showingTheFrameAgainLeavesTheChoosersRecordToIt)
{
    Kprj_ProParameters *utm = projection("UTM", 30);
    Block k;
    FrameUse use{k};
    use.show();
    use.press("setproj");
    ASSERT_NE(ktc_PrjEditorParameters(), nullptr);
    use.show();
    EXPECT_EQ(value(k.blockParts().projname), "Unknown");
    use.chooserEdit(utm); /* into the record the chooser was given (ASan sees a freed one) */
    EXPECT_EQ(ktc_PrjEditorClose(1), 1);
    EXPECT_EQ(value(k.blockParts().zonename), "30");
    use.press("blockok");
    ASSERT_NE(k.w->ProParameters, nullptr);
    EXPECT_TRUE(kprj_ProParametersEqual(k.w->ProParameters, utm, nullptr));
    kprj_ProParametersFree(&utm);
}

/* A chooser still open when its block's model ends closes without reading
 * the model (ASan sees a read). */
TEST(BlockFrame, aChooserClosedAfterItsModelEndedTouchesNoModel)
{
    for (int32_t accepted = 0; accepted < 2; ++accepted) {
        Block k;
        FrameUse use{k};
        use.show();
        use.press("setproj");
        ASSERT_NE(ktc_PrjEditorParameters(), nullptr);
        kpho_BlockModelInfoFree(k.b->Model, nullptr);
        k.b->Model = nullptr;
        k.m = nullptr;
        EXPECT_EQ(ktc_PrjEditorClose(accepted), 0) << accepted;
    }
}

/* Showing the block frame again while the chooser works on a choice: the
 * chooser's record and what the person did in it stay, the frame shows the
 * block's projection until the choice is accepted. */
TEST(BlockFrame, showingTheFrameAgainLeavesTheChoosersWorkAlone)
{
    Kprj_ProParameters *utm31 = projection("UTM", 31), *utm30 = projection("UTM", 30);
    Block k("meters", "meters", "degrees", utm31);
    BlockPropertiesDisplay(k.m);
    k.run(setreferenceproj); /* a chooser now works on the pending record */
    Kprj_ProParameters *edited = ktc_PrjEditorParameters();
    ASSERT_NE(edited, nullptr);
    EXPECT_TRUE(kprj_ProParametersEqual(edited, utm31, nullptr));
    kprj_ProParametersCopy(utm30, edited, nullptr);
    BlockPropertiesDisplay(k.m);
    EXPECT_EQ(PendingReferenceProjection, edited) << "the chooser's record stays the pending one";
    EXPECT_TRUE(kprj_ProParametersEqual(edited, utm30, nullptr)) << "the person's choice stays";
    EXPECT_EQ(value(k.blockParts().zonename), "31");
    EXPECT_EQ(ktc_PrjEditorClose(1), 1);
    EXPECT_EQ(value(k.blockParts().zonename), "30");
    k.run(blockframeok);
    ASSERT_NE(k.w->ProParameters, nullptr);
    EXPECT_TRUE(kprj_ProParametersEqual(k.w->ProParameters, utm30, nullptr));
    kprj_ProParametersFree(&utm31);
    kprj_ProParametersFree(&utm30);
}

/* Two oriented images added the host's way, with exteriors in internal
 * units (metres and radians); topocentric about (10 E, 45 N) when
 * `topocentric`, the block then applying earth curvature. */
void orientedPairAdd(Block &k, bool topocentric)
{
    static const double affine[6] = {-115.0, 0.012, 0.00001, 115.0, -0.000015, -0.012};
    static const double stations[2][6] = {{-300.0, 10.0, 1500.0, 0.010, -0.020, 0.30},
                                          {300.0, 30.0, 1510.0, -0.015, 0.012, 0.28}};
    if (topocentric) {
        k.w->CenterLon = 10.0 * M_PI / 180.0;
        k.w->CenterLat = 45.0 * M_PI / 180.0;
        k.w->TopocenterDefined = 1;
        k.m->EarthCurvatureIsApplied = 1;
    }
    for (int i = 0; i < 2; i++) {
        ExternalFrameData f;
        memset(&f, 0, sizeof f);
        f.FocalLength = 152.4;
        f.XPrincipal = 0.01;
        f.YPrincipal = -0.02;
        f.ImageFileName = i ? "/no/such/right.img" : "/no/such/left.img";
        f.AffineIsPixelToFilm = 1;
        memcpy(f.Affine, affine, sizeof affine);
        memcpy(f.Exterior, stations[i], sizeof f.Exterior);
        Kerr_ErrorReport *err = nullptr;
        kpho_BlockImageAdd(k.b, &f, i + 1, 0, &err);
        EXPECT_EQ(err, nullptr) << reportText(err);
        kerr_DeleteErrorReportEx(&err);
        Camera_Frame *frame = (Camera_Frame *)kbgm_ModelGet(k.w, i);
        ASSERT_NE(frame, nullptr);
        if (topocentric) frame->EarthCurvatureIsApplied = 1;
    }
}

/* Everything the host can ask the block's model about its geometry,
 * through the plug-in's entries, map coordinates in the block's units:
 * the pixels of three internal ground points, the map points the two
 * images' rays meet at, those map points back into each image, the
 * monoplotted points at the map heights and the mean elevation. */
std::vector<double> geometryAnswers(Block &k)
{
    static const double ground[3][3] = {{-50.0, 20.0, 5.0}, {40.0, -30.0, 12.0}, {10.0, 60.0, -8.0}};
    std::vector<double> answers;
    BlockModelHandle *h = k.b->Model;
    double pixels[2][6];
    for (int i = 0; i < 2; i++) {
        double g[9];
        memcpy(g, ground, sizeof g);
        EXPECT_EQ(kblk_ObjectToFile(h, i, 3, g, pixels[i], 0), 1);
        answers.insert(answers.end(), pixels[i], pixels[i] + 6);
    }
    double map[9];
    EXPECT_EQ(kblk_FileToObject(h, 0, 1, 3, pixels[0], pixels[1], map, 1), 1);
    answers.insert(answers.end(), map, map + 9);
    for (int i = 0; i < 2; i++) {
        double g[9], back[6];
        memcpy(g, map, sizeof g);
        EXPECT_EQ(kblk_ObjectToFile(h, i, 3, g, back, 1), 1);
        answers.insert(answers.end(), back, back + 6);
        double z[3] = {map[2], map[5], map[8]}, xy[6];
        EXPECT_EQ(kblk_FileAndZToObjectXY(h, i, 3, pixels[i], z, xy, 1), 1);
        answers.insert(answers.end(), xy, xy + 6);
        answers.insert(answers.end(), z, z + 3);
    }
    double mean = -1.0;
    EXPECT_EQ(kblk_MeanElevationGet(h, 0, &mean), 1);
    answers.push_back(mean);
    return answers;
}

void numberChoose(Koml_Part *part, double value)
{
    Kerr_ErrorReport *err = nullptr;
    koml_NumberPartValueSet(part, value, &err);
    EXPECT_EQ(err, nullptr);
    kerr_DeleteErrorReportEx(&err);
}

TEST(BlockFrame, afterOkTheTransformsAnswerInTheNewUnitsRotationAndFlyingHeight)
{
    int64_t live = ktc_HeapLiveBlocks();
    {
        Kprj_ProParameters *utm = projection("UTM", 33);
        Block k("feet", "feet", "degrees", utm);
        orientedPairAdd(k, false);
        /* the host has asked before: the model holds its geometry cache */
        std::vector<double> before = geometryAnswers(k);
        ASSERT_NE(k.m->AuxInfo, nullptr);

        BlockPropertiesDisplay(k.m);
        choose(k.blockParts().xyunits, "meters");
        choose(k.blockParts().zunits, "meters");
        choose(k.m->BlockFrame.rotationsystem, "1");
        numberChoose(k.m->BlockFrame.validheight, 1.0);
        numberChoose(k.m->BlockFrame.flyheight, 1400.0);
        k.run(blockframeok);
        ASSERT_STREQ(k.w->RefUnits, "meters");
        ASSERT_EQ(k.m->RotationType, 1);
        ASSERT_EQ(k.m->FlyHeightValid, TRUE);

        /* a model made with those settings from the start */
        Block fresh("meters", "meters", "degrees", utm);
        orientedPairAdd(fresh, false);
        fresh.m->RotationType = 1;
        fresh.m->FlyHeightValid = TRUE;
        fresh.m->AverageFlyHeight = 1400.0;
        std::vector<double> expected = geometryAnswers(fresh);
        EXPECT_EQ(geometryAnswers(k), expected);
        EXPECT_NE(before, expected) << "the settings changed no answer: the test shows nothing";
        EXPECT_EQ(expected.back(), 1505.0 - 1400.0);
        kprj_ProParametersFree(&utm);
    }
    EXPECT_EQ(ktc_HeapLiveBlocks(), live);
}

TEST(BlockFrame, afterOkTheTransformsOfACurvedBlockAnswerInTheNewProjection)
{
    int64_t live = ktc_HeapLiveBlocks();
    {
        Kprj_ProParameters *geo = projection("Geographic (Lat/Lon)");
        Kprj_ProParameters *utm = projection("UTM", 32);
        Block k("degrees", "meters", "degrees", geo);
        orientedPairAdd(k, true);
        std::vector<double> before = geometryAnswers(k);
        ASSERT_NE(k.m->AuxProjection, nullptr);

        BlockPropertiesDisplay(k.m);
        k.run(setreferenceproj);
        ASSERT_EQ(k.chooserClose(utm), 1);
        EXPECT_EQ(value(k.blockParts().xyunits), "meters");
        k.run(blockframeok);
        ASSERT_NE(k.w->ProParameters, nullptr);
        ASSERT_TRUE(kprj_ProParametersEqual(k.w->ProParameters, utm, nullptr));

        Block fresh("meters", "meters", "degrees", utm);
        orientedPairAdd(fresh, true);
        std::vector<double> expected = geometryAnswers(fresh);
        EXPECT_EQ(geometryAnswers(k), expected);
        /* UTM zone 32 eastings near 10 E, 45 N, not degrees */
        EXPECT_NEAR(expected[12], 578815.0, 2000.0);
        EXPECT_NE(before, expected);
        kprj_ProParametersFree(&geo);
        kprj_ProParametersFree(&utm);
    }
    EXPECT_EQ(ktc_HeapLiveBlocks(), live);
}

TEST(BlockFrame, commandsWithoutAModelDoNothing)
{
    Warpinfo *w = blockCreate();
    Block::Command commands[] = {setreferenceproj, setimportproj, displayimportframe, importasciifile, blockframeok};
    int32_t openings = ktc_PrjEditorOpenCount();
    char file[] = "/no/such/file.txt";
    char *argv[2] = {file, nullptr};
    for (Block::Command c : commands) {
        Kerr_ErrorReport *err = nullptr;
        kstr_StringListDelete(c(nullptr, w, 1, argv, &err));
        EXPECT_EQ(err, nullptr);
        kstr_StringListDelete(c(nullptr, nullptr, 0, nullptr, &err));
        EXPECT_EQ(err, nullptr);
    }
    EXPECT_EQ(ktc_PrjEditorOpenCount(), openings);
    EXPECT_EQ(PendingReferenceProjection, nullptr);
    BlockPropertiesDisplay(nullptr);
    blockFree(w);
}

/* A flying height holding a text that is no number, OK pressed: the
 * failure is shown naming the field, and nothing of the OK is stored, field
 * by field: the model's settings, the block's projection and units, the
 * pending projection, the imported rows and the images. A good height
 * then stores everything. */
TEST(BlockFrame, aFlyingHeightHoldingNoNumberRefusesTheOkAndStoresNothing)
{
    for (const char *typed : {"abc", "12abc"}) {
        SCOPED_TRACE(typed);
        Kprj_ProParameters *utm = projection("UTM", 33);
        Block k("feet", "feet", "degrees", utm);
        kprj_ProParametersFree(&utm);
        FrameUse use{k};
        k.m->RotationType = 0;
        k.m->DirectionType = 0;
        k.m->FlyHeightValid = TRUE;
        k.m->AverageFlyHeight = 1500.0;
        std::string rows = fileWrite("height_rows.txt", "4 t.img 1 2 3 4 5 6\n");
        k.run(importasciifile, rows.c_str());
        unlink(rows.c_str());
        ASSERT_EQ(k.m->LastImportedFrame, 0);
        use.show();
        EXPECT_EQ(value(k.m->BlockFrame.flyheight), "1500");
        /* another projection chosen, pending for the OK */
        Kprj_ProParameters *utm32 = projection("UTM", 32), *utm33 = projection("UTM", 33);
        use.press("setproj");
        use.chooserEdit(utm32);
        EXPECT_EQ(ktc_PrjEditorClose(1), 1);
        EXPECT_EQ(value(k.blockParts().zonename), "32");
        const Kprj_ProParameters *blockProjection = k.w->ProParameters;
        const std::string xy = k.w->RefUnits, z = k.w->RefZunits;
        choose(k.blockParts().xyunits, "meters");
        choose(k.blockParts().zunits, "meters");
        choose(k.m->BlockFrame.rotationsystem, "1");
        /* the runtime refuses such typing from a person; a text the
         * program left in the field is read the same way */
        Kerr_ErrorReport *err = nullptr;
        koml_StringPartValueSet(k.m->BlockFrame.flyheight, typed, &err);
        ASSERT_EQ(err, nullptr) << reportText(err);
        ktc_PrintedReportsClear();
        use.press("blockok");
        const std::string shown = shownRefusal();
        EXPECT_NE(shown.find("flyheight"), std::string::npos) << shown;
        EXPECT_EQ(value(k.m->BlockFrame.flyheight), typed) << "what was typed is still shown";
        EXPECT_EQ(k.m->RotationType, 0);
        EXPECT_EQ(k.m->DirectionType, 0);
        EXPECT_EQ(k.m->FlyHeightValid, TRUE);
        EXPECT_EQ(k.m->AverageFlyHeight, 1500.0);
        EXPECT_EQ(k.w->ProParameters, blockProjection);
        EXPECT_TRUE(kprj_ProParametersEqual(k.w->ProParameters, utm33, nullptr));
        EXPECT_EQ(std::string(k.w->RefUnits), xy);
        EXPECT_EQ(std::string(k.w->RefZunits), z);
        EXPECT_EQ(k.w->ImageCount, 0);
        EXPECT_EQ(k.m->LastImportedFrame, 0) << "the imported rows stay for another OK";

        /* a good height stores all of it */
        ktc_OmlType(k.m->BlockFrame.flyheight, "1400", &err);
        ASSERT_EQ(err, nullptr) << reportText(err);
        ktc_PrintedReportsClear();
        use.press("blockok");
        EXPECT_EQ(ktc_PrintedReportCount(), 0) << (ktc_PrintedReportCount() ? ktc_PrintedReportText(0) : "");
        EXPECT_EQ(k.m->AverageFlyHeight, 1400.0);
        EXPECT_EQ(k.m->RotationType, 1);
        ASSERT_NE(k.w->ProParameters, nullptr);
        EXPECT_TRUE(kprj_ProParametersEqual(k.w->ProParameters, utm32, nullptr)) << "the choice stayed pending";
        kprj_ProParametersFree(&utm32);
        kprj_ProParametersFree(&utm33);
        EXPECT_STREQ(k.w->RefUnits, "meters");
        EXPECT_EQ(k.w->ImageCount, 1);
    }
}

} // namespace
