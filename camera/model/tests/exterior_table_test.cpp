// The exterior orientation table driven as a person would: records made
// for images without one (leaving the editor's fiducial rows alone), the
// columns and their titles by rotation type, status texts, typed values
// applied by OK, the solved orientation dropped only when all-Fixed turns
// Unknown, Cancel, a second opening and vanished images, the failing
// allocation and the heap balance.
#include "camera/model/tests/support/fiducial_bench.h"
#include "camera/model/tests/support/test_setup.h"
#include "camera/model/editors.h"

#include "host/hostcore/kerr_testctl.h"

using namespace fidbench;

namespace {

// The initializer runs before main, so the environment is registered before any test starts. The
// pointer itself is not used again.
const ::testing::Environment *const setup = camsetup::scriptEnvironmentAdd(camsetup::modelAndDisplayScripts());

/* A model over three images: the first with a record of all-Fixed statuses
 * and a solved exterior, the second with mixed statuses, the third with no
 * record. */
struct Table {
    // The block holds the images and, through them, the records. The destructor below releases it
    // last, after the model.
    Warpinfo *w = nullptr;
    FrameModelInfo *m = nullptr;

    // The block and its unit strings come first because the model is made on the block. The images
    // are added once their records exist.
    explicit Table(int32_t rotationType = 0)
    {
        w = blockCreate();
        w->RefUnits = kstr_Duplicate("feet");
        w->RefZunits = kstr_Duplicate("meters");
        w->AngUnits = kstr_Duplicate("radians");
        m = (FrameModelInfo *)ModelCreate(0, w);
        m->RotationType = rotationType;
        Camera_Frame *a = frameMake(m, "blk_a.img", 0, 3);
        Camera_Frame *b = frameMake(m, "blk_b.img", 0, 4);
        // The record comes from frameMake with the statuses 0, 1, 2, 0, 1, 2. Overwriting all six
        // gives the one starting state from which a change to Unknown drops the solution.
        for (int k = 0; k < 6; k++) a->Status[k] = EXTERIOR_STATUS_FIXED;
        a->ExteriorSolution = TRUE;
        imageAdd(w, "/data/blk_a.img", 101, a, 2);
        imageAdd(w, "/data/blk_b.img", 102, b, 3);
        imageAdd(w, "/data/blk_c.img", 103, nullptr, 4);
        // The model keeps an image count of its own, so it is copied after the last image has been
        // added.
        m->ImageCount = w->ImageCount;
    }
    // The table is closed first, while the block and the model it works on still exist. Tests that
    // have already pressed OK or Cancel come through here too, so closing must also work when no
    // table is open. The unit strings are freed and cleared here so that no stale pointers are
    // left in the block when it is freed.
    ~Table()
    {
        freetmpextmemery(nullptr, w, 0, nullptr, nullptr);
        ModelDestroy(m);
        kmsc_HeapFree(w->RefUnits);
        kmsc_HeapFree(w->RefZunits);
        kmsc_HeapFree(w->AngUnits);
        w->RefUnits = w->RefZunits = w->AngUnits = nullptr;
        blockFree(w);
    }
    // A copy would hold the same block and model, and both destructors would free them.
    Table(const Table &) = delete;
    Table &operator=(const Table &) = delete;

    Koml_Part *cells() const { return m->ExteriorTable.extparamcell; }
    // Gives null for an image without a record, which is how the third image starts out.
    Camera_Frame *frame(int32_t i) const { return (Camera_Frame *)imageAt(w, i)->FrameInfo; }
    // A report is not expected. If one comes, its text goes into the failure message, and it is
    // deleted so that it cannot upset the heap counts some tests take.
    void open()
    {
        Kerr_ErrorReport *err = nullptr;
        editexterwithcellay(nullptr, w, 0, nullptr, &err);
        EXPECT_EQ(err, nullptr) << reportText(err);
        kerr_DeleteErrorReportEx(&err);
    }
    void ok() { getnewexterior(nullptr, w, 0, nullptr, nullptr); }
    void cancel() { freetmpextmemery(nullptr, w, 0, nullptr, nullptr); }
    // The text enters through the cell part, as typing would, and not by writing into the table's
    // arrays. A refused value therefore shows up here as a report.
    void put(int32_t row, int32_t column, const char *text)
    {
        Kerr_ErrorReport *err = nullptr;
        ktc_CAPut(cells(), row, column, text, &err);
        EXPECT_EQ(err, nullptr) << reportText(err);
        kerr_DeleteErrorReportEx(&err);
    }
    std::string cell(int32_t row, int32_t column) const { return Bench::nz(ktc_CACellText(cells(), row, column)); }
};

TEST(ExteriorTable, openingMakesMissingRecordsAndLeavesTheEditorRowsAlone)
{
    Table t;
    // Making a record involves fiducials as well, so the editor is given three rows of its own
    // that the opening could disturb.
    fiducialRowsSet(t.m, 3, 9);
    FiducialRow *rows = t.m->FiducialRows;
    std::vector<double> before;
    // The values are copied because comparing the pointer alone would not notice rows rewritten in
    // place.
    for (int i = 0; i < 3; i++) before.push_back(rows[i].ImageX);
    ASSERT_EQ(t.frame(2), nullptr);

    t.open();
    Camera_Frame *made = t.frame(2);
    ASSERT_NE(made, nullptr);
    EXPECT_STREQ(made->FrameName.string, "/data/blk_c.img");
    // The count includes the terminating zero: 15 characters give 16.
    EXPECT_EQ(made->FrameName.count, (int32_t)strlen("/data/blk_c.img") + 1);
    EXPECT_EQ(made->CameraIndex, t.m->CurrentCamera);
    EXPECT_EQ(made->InteriorSolution, FALSE);
    EXPECT_EQ(made->ExteriorSolution, FALSE);
    ASSERT_NE(made->FilmFiducials, nullptr);
    // The camera's list holds two numbers for each fiducial, so half its count is the number of
    // columns.
    EXPECT_EQ(made->FilmFiducials->columns, t.m->Cameras[0].Fiducials.count / 2);
    for (int k = 0; k < 6; k++) EXPECT_EQ(made->Status[k], EXTERIOR_STATUS_UNKNOWN);

    /* the editor's rows are the ones it had */
    EXPECT_EQ(t.m->FiducialRows, rows);
    EXPECT_EQ(t.m->FiducialCount, 3);
    for (int i = 0; i < 3; i++) EXPECT_EQ(rows[i].ImageX, before[i]);

    /* the record stays when the table is cancelled */
    t.cancel();
    // Cancel discards the table's working arrays but not the record, so the same pointer is found
    // again and a later opening has nothing to make.
    EXPECT_EQ(t.frame(2), made);
    EXPECT_EQ(ExteriorTableValues, nullptr);
    EXPECT_EQ(ExteriorTableStatus, nullptr);
}

TEST(ExteriorTable, showsEveryImageWithItsUnits)
{
    Table t;
    t.open();
    EXPECT_TRUE(ktc_OmlFrameIsDisplayed(t.m->ExteriorTable.frame));
    EXPECT_EQ(Bench::nz(ktc_OmlPartValue(t.m->ExteriorTable.extxy_units)), "feet");
    EXPECT_EQ(Bench::nz(ktc_OmlPartValue(t.m->ExteriorTable.extz_units)), "meters");
    EXPECT_EQ(Bench::nz(ktc_OmlPartValue(t.m->ExteriorTable.exta_units)), "radians");
    // Starting at -1 makes a setting that the call fails to fill in show up as a wrong value.
    int32_t rows = -1, cols = -1, nextEdit = -1, deleteEnable = -1;
    koml_GetValues(t.cells(), nullptr, "rowcount", &rows, "columncount", &cols, "nextedit", &nextEdit,
                   "deleteenable", &deleteEnable, (void *)0);
    EXPECT_EQ(rows, 3);
    // Two columns identify the image, then come three groups of six: exterior values from column
    // 2, standard deviations from 8 and statuses from 14.
    EXPECT_EQ(cols, 20);
    EXPECT_EQ(nextEdit, 1);
    EXPECT_EQ(deleteEnable, 0);
    EXPECT_EQ(ExteriorTableRowCount(), 3);

    EXPECT_EQ(t.cell(0, 0), "blk_a");
    EXPECT_EQ(t.cell(2, 0), "blk_c");
    EXPECT_EQ(t.cell(1, 1), "102");
    char text[64];
    // Element k of a record is in column 2 + k, 8 + k or 14 + k. Coordinates show three decimals
    // and angles four, so StandardDeviation[5], which belongs to an angle, is in column 13 with
    // four.
    snprintf(text, sizeof text, "%.3f", V(t.frame(1)->InitExterior[0]));
    EXPECT_EQ(t.cell(1, 2), text);
    snprintf(text, sizeof text, "%.4f", V(t.frame(1)->InitExterior[3]));
    EXPECT_EQ(t.cell(1, 5), text);
    snprintf(text, sizeof text, "%.4f", V(t.frame(1)->StandardDeviation[5]));
    EXPECT_EQ(t.cell(1, 13), text);
    /* frameMake gives statuses k % 3 */
    EXPECT_EQ(t.cell(1, 14), "Initial");
    EXPECT_EQ(t.cell(1, 15), "Fixed");
    EXPECT_EQ(t.cell(1, 16), "Unknown");
    // The fixture set all six statuses of the first image to Fixed. The third image's record was
    // made by the opening, with all six Unknown.
    EXPECT_EQ(t.cell(0, 19), "Fixed");
    EXPECT_EQ(t.cell(2, 17), "Unknown");
}

// The titles that depend on the rotation type, named by column: the first two angles in each of
// the three groups.
struct TitleCase {
    int32_t rotationType;
    const char *c5, *c6, *c11, *c12, *c17, *c18;
};

TEST(ExteriorTable, titlesFollowTheRotationType)
{
    const TitleCase cases[] = {
        {0, "Omega", "Phi", "Std. Om", "Std. Ph", "Sta. Om", "Sta. Ph"},
        {1, "Phi+", "Omega", "Std. Ph", "Std. Om", "Sta. Ph", "Sta. Om"},
        {2, "Phi-", "Omega", "Std. Ph", "Std. Om", "Sta. Ph", "Sta. Om"},
    };
    // A null marks a title that changes with the rotation type and is compared through TitleCase
    // instead.
    const char *fixed[20] = {"Image Name", "Image ID", "Xo",      "Yo",      "Zo",      nullptr, nullptr,
                             "Kappa",      "Std. Xo",  "Std. Yo", "Std. Zo", nullptr,   nullptr, "Std. Ka",
                             "Sta. Xo",    "Sta. Yo",  "Sta. Zo", nullptr,   nullptr,   "Sta. Ka"};
    const int widths[20] = {8, 4, 7, 7, 6, 5, 5, 5, 4, 4, 4, 4, 4, 4, 4, 4, 4, 4, 4, 4};
    for (const TitleCase &c : cases) {
        SCOPED_TRACE(c.rotationType);
        // Each type gets a table of its own, because the type has to be in the model before the
        // table is opened.
        Table t(c.rotationType);
        t.open();
        // Settings come back as text, so the numbers below are compared as strings too.
        auto setting = [&](int col, const char *key) { return Bench::nz(ktc_CAColumnSetting(t.cells(), col, key)); };
        EXPECT_EQ(setting(5, "title"), c.c5);
        EXPECT_EQ(setting(6, "title"), c.c6);
        EXPECT_EQ(setting(11, "title"), c.c11);
        EXPECT_EQ(setting(12, "title"), c.c12);
        EXPECT_EQ(setting(17, "title"), c.c17);
        EXPECT_EQ(setting(18, "title"), c.c18);
        for (int col = 0; col < 20; col++) {
            SCOPED_TRACE(col);
            if (fixed[col]) {
                EXPECT_EQ(setting(col, "title"), fixed[col]);
            }
            EXPECT_EQ(setting(col, "width"), std::to_string(widths[col]));
            const char *type = col < 2 ? "text" : col < 14 ? "double" : "valuelist";
            EXPECT_EQ(setting(col, "type"), type);
            EXPECT_EQ(setting(col, "editable"), col < 2 ? "0" : "1");
            if (col < 2) {
                EXPECT_EQ(setting(col, "justify"), "center");
            }
            if (col >= 2 && col < 14) {
                // Columns 5 to 7 and 11 to 13 belong to angles and have four decimals. Column 9,
                // the deviation of Yo, has three.
                const char *format = (col >= 5 && col <= 7) || col >= 11 ? "0.0000" : "0.000";
                EXPECT_EQ(setting(col, "format"), format);
                EXPECT_EQ(setting(col, "defaultformat"), format);
            }
        }
        /* the fifth column shows the first stored angle */
        char text[64];
        // The value is InitExterior[3] for every type, so the type changes the title over the
        // column and not which angle is shown.
        snprintf(text, sizeof text, "%.4f", V(t.frame(0)->InitExterior[3]));
        EXPECT_EQ(t.cell(0, 5), text);
    }
}

TEST(ExteriorTable, statusTextsByTheirFirstLetter)
{
    Table t;
    t.open();
    // Column 14 is selected first, so that the callbacks read next are those of a status column.
    koml_SetValues(t.cells(), nullptr, "column", 14, (void *)0);
    Keui_PutTextCallback put = nullptr;
    void *info = nullptr;
    koml_GetValues(t.cells(), nullptr, "putcellvalue", &put, "cellinfo", &info, (void *)0);
    ASSERT_NE(put, nullptr);
    // The callback's data is the status array itself, which lets the test see each write directly.
    ASSERT_EQ(info, (void *)ExteriorTableStatus);
    struct Case {
        const char *text;
        int32_t status;
    };
    // Only the first character counts, in either case: f gives 1, i gives 0 and anything else 2. A
    // leading blank or an empty text therefore means Unknown.
    const Case cases[] = {{"f", 1}, {"F", 1}, {"i", 0}, {"I", 0}, {"", 2}, {"x", 2}, {" Fixed", 2},
                          {"fixed", 1}, {"Init", 0}, {"Unknown", 2}};
    int32_t row = 0, column = 14;
    for (const Case &c : cases) {
        SCOPED_TRACE(c.text);
        // 7 is no status, so a callback that wrote nothing would be noticed. Each row has six
        // entries: row 1, column 15 is entry 1 * 6 + 15 - 14 = 7.
        ExteriorTableStatus[row * 6 + column - 14] = 7;
        EXPECT_EQ(put(info, row, column, c.text), 1);
        EXPECT_EQ(ExteriorTableStatus[row * 6 + column - 14], c.status);
        // The ten cases fill columns 14 to 19 of row 0 and then 14 to 17 of row 1, so the callback
        // read for column 14 is tried on the other status columns as well.
        column = column == 19 ? 14 : column + 1;
        if (column == 14) row = (row + 1) % 3;
    }
    /* a status outside the three shows blank; the choices are the three */
    ExteriorTableStatus[0] = 5;
    // The 5 went straight into the array, so the cells have to be refreshed before their text is
    // read.
    keui_CAUpdateAll(t.cells());
    EXPECT_EQ(t.cell(0, 14), "");
    Keui_ValueListCallback list = nullptr;
    koml_GetValues(t.cells(), nullptr, "getcelllist", &list, (void *)0);
    ASSERT_NE(list, nullptr);
    int32_t out = 9;
    Kstr_StringList *choices = list(info, 0, 14, &out);
    ASSERT_NE(choices, nullptr);
    EXPECT_EQ(out, 0);
    ASSERT_EQ(choices->count, 3);
    EXPECT_STREQ(choices->strings[0], "Initial");
    EXPECT_STREQ(choices->strings[1], "Fixed");
    EXPECT_STREQ(choices->strings[2], "Unknown");
    // The callback hands over a new list, which the caller deletes.
    kstr_StringListDelete(choices);
    /* rows and columns outside the table are not touched */
    EXPECT_EQ(put(info, 3, 14, "F"), 1);
    EXPECT_EQ(put(info, -1, 14, "F"), 1);
    // This would work out as entry 0 * 6 + 20 - 14 = 6, the first status of row 1, so the array's
    // bounds alone would not catch it.
    EXPECT_EQ(put(info, 0, 20, "F"), 1);
}

TEST(ExteriorTable, okWritesTheRecordsAndDropsASolutionOnlyFromAllFixed)
{
    Table t;
    Camera_Frame *b = t.frame(1);
    // The second image has mixed statuses. Giving it a solution lets the test show that a new
    // Unknown there does not drop it.
    b->ExteriorSolution = TRUE;
    t.open();
    t.put(0, 2, "1234.5");
    t.put(0, 8, "0.25");
    t.put(0, 16, "Unknown"); /* all Fixed -> one Unknown */
    t.put(1, 14, "Unknown"); /* Init -> Unknown */
    // Column 7 is InitExterior[5] and column 19 is Status[5], the last of their groups, on the
    // record that the opening made.
    t.put(2, 7, "-0.125");
    t.put(2, 19, "Fixed");
    /* the frame editor shows the second image */
    t.m->CurrentImage = 1;
    t.ok();

    Camera_Frame *a = t.frame(0);
    EXPECT_EQ(V(a->InitExterior[0]), 1234.5);
    EXPECT_EQ(V(a->StandardDeviation[0]), 0.25);
    EXPECT_EQ(a->Status[2], EXTERIOR_STATUS_UNKNOWN);
    EXPECT_EQ(a->Status[0], EXTERIOR_STATUS_FIXED);
    EXPECT_EQ(a->ExteriorSolution, FALSE);
    // The image carries flags of its own, and OK brings them into line with the record.
    EXPECT_EQ(imageAt(t.w, 0)->ExteriorOrientationExist, FALSE);
    EXPECT_EQ(imageAt(t.w, 0)->InteriorOrientationExist, a->InteriorSolution);

    EXPECT_EQ(b->Status[0], EXTERIOR_STATUS_UNKNOWN);
    EXPECT_EQ(b->ExteriorSolution, TRUE) << "Init to Unknown keeps the solution";

    Camera_Frame *c = t.frame(2);
    EXPECT_EQ(V(c->InitExterior[5]), -0.125);
    EXPECT_EQ(c->Status[5], EXTERIOR_STATUS_FIXED);
    EXPECT_EQ(ExteriorTableValues, nullptr);
    EXPECT_EQ(ExteriorTableStatus, nullptr);

    /* the editor's exterior parts show the second image's record */
    /* number parts hold their value as text */
    EXPECT_NEAR(koml_NumberPartValueGet(t.m->FrameEditor.initialx0, nullptr), V(b->InitExterior[0]), 1e-6 * 1000);
    EXPECT_NEAR(koml_NumberPartValueGet(t.m->FrameEditor.weightkappa, nullptr), V(b->StandardDeviation[5]), 1e-6);
    /* the statuses are written as their numbers; the menus show the items */
    EXPECT_EQ(Bench::nz(ktc_OmlPartValue(t.m->FrameEditor.statusx0)), "Unknown");
    EXPECT_EQ(ktc_OmlPartChosen(t.m->FrameEditor.statusx0), EXTERIOR_STATUS_UNKNOWN);
    // Status 4 was made as 4 % 3 = 1, and its cell was not typed into.
    EXPECT_EQ(Bench::nz(ktc_OmlPartValue(t.m->FrameEditor.statusphi)), "Fixed");
    EXPECT_EQ(ktc_OmlPartChosen(t.m->FrameEditor.statusphi), EXTERIOR_STATUS_FIXED);
}

TEST(ExteriorTable, cancelLeavesEveryRecord)
{
    Table t;
    t.open();
    // The values are taken after the opening, because the third image has no record before it.
    std::vector<double> values;
    for (int i = 0; i < 3; i++)
        for (int k = 0; k < 6; k++) values.push_back(V(t.frame(i)->InitExterior[k]));
    t.put(0, 2, "99");
    t.put(0, 14, "Initial");
    t.cancel();
    size_t at = 0;
    for (int i = 0; i < 3; i++)
        for (int k = 0; k < 6; k++) EXPECT_EQ(V(t.frame(i)->InitExterior[k]), values[at++]);
    EXPECT_EQ(t.frame(0)->Status[0], EXTERIOR_STATUS_FIXED);
    EXPECT_EQ(t.frame(0)->ExteriorSolution, TRUE);
    /* OK after cancel has nothing to write */
    t.ok();
    // Cancel has already freed the arrays, so the 99 typed earlier must not reach the record even
    // now.
    EXPECT_EQ(V(t.frame(0)->InitExterior[0]), values[0]);
}

TEST(ExteriorTable, aSecondOpeningAndVanishedImages)
{
    Table t;
    int64_t live = ktc_HeapLiveBlocks();
    t.open();
    // Counted with one table open and the third image's record already made, so a second opening
    // that frees the first arrays must come back to this number.
    int64_t open = ktc_HeapLiveBlocks();
    // The 55 exists only in the working arrays. After the second opening the cell must show the
    // record's value again.
    t.put(1, 2, "55");
    t.open(); /* frees the first arrays, starts again from the records */
    EXPECT_EQ(ktc_HeapLiveBlocks(), open);
    keui_CAUpdateAll(t.cells());
    char text[64];
    snprintf(text, sizeof text, "%.3f", V(t.frame(1)->InitExterior[0]));
    EXPECT_EQ(t.cell(1, 2), text);

    /* the last image goes while the table is open: OK writes the others */
    t.put(0, 2, "77");
    // The pointer is kept because the image is about to leave the list, and the test then has to
    // free it itself.
    Image_data *gone = imageAt(t.w, 2);
    kdlm_Delete(t.w->ImageList, 2, nullptr);
    t.w->ImageCount = 2;
    // The table still has its third row, so the cell takes the text although there is no longer an
    // image to write it to.
    t.put(2, 2, "88");
    t.ok();
    EXPECT_EQ(V(t.frame(0)->InitExterior[0]), 77.0);
    imageFree(gone);
    (void)live;
}

TEST(ExteriorTable, aFailingAllocationIsReported)
{
    Table t;
    // The first round fails the first allocation of the opening and the second round the next one,
    // so the second round also needs the first block to be given back.
    for (int which = 1; which <= 2; which++) {
        SCOPED_TRACE(which);
        int64_t live = ktc_HeapLiveBlocks();
        ktc_HeapFailAt(which);
        Kerr_ErrorReport *err = nullptr;
        editexterwithcellay(nullptr, t.w, 0, nullptr, &err);
        ASSERT_NE(err, nullptr);
        EXPECT_STREQ(kerr_ErrorReportText(err), "Not enough memory for editing exterior parameters !");
        EXPECT_EQ(kerr_ErrorReportSeverity(err), 2);
        EXPECT_STREQ(kerr_ErrorReportFunction(err), "editexterwithcellay");
        kerr_DeleteErrorReportEx(&err);
        // Failing is switched off before anything else allocates.
        ktc_HeapFailAt(0);
        EXPECT_EQ(ExteriorTableValues, nullptr);
        EXPECT_EQ(ExteriorTableStatus, nullptr);
        // An equal count also shows that no record was left behind for the third image, which has
        // none in this test.
        EXPECT_EQ(ktc_HeapLiveBlocks(), live);
    }
}

TEST(ExteriorTable, openAndCloseBalanceTheHeap)
{
    Table t;
    t.open(); /* the third image's record is made once */
    t.cancel();
    // Counted after a first opening and closing, because the record made for the third image stays
    // and would look like a leak. Both ways of closing are then measured.
    int64_t live = ktc_HeapLiveBlocks();
    t.open();
    t.ok();
    t.open();
    t.cancel();
    EXPECT_EQ(ktc_HeapLiveBlocks(), live);
}

} // namespace
