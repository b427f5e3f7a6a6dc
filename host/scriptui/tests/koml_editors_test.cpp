/*
 * The host's editors as dialogs use them: the modeless projection chooser
 * editing parameters in place and calling back when closed, the ASCII
 * column import feeding each column's callback, the attribute editor and
 * its close callback, and the host's transform editor.
 */
#include "host/scriptui/koml_editors.h"
#include "host/scriptui/koml_editors_testctl.h"
#include "host/scriptui/koml.h"
#include "host/scriptui/koml_testctl.h"
#include "host/hostcore/kfga_poly.h"

#include "host/hostcore/kerr.h"
#include "host/hostcore/kmsc.h"
#include "host/hostcore/kmsc_testctl.h"
#include "host/hostcore/kprj.h"
#include "host/hostcore/kstr.h"
#include "host/hostcore/kxfr.h"

#include <gtest/gtest.h>

#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <string>
#include <unistd.h>
#include <vector>

namespace {

std::string scratch(const std::string &name, const std::string &text)
{
    const char *dir = getenv("TARVEX_TMPDIR");
    std::string path = std::string(dir ? dir : "/tmp") + "/editors_" + std::to_string(getpid()) + "_" + name;
    FILE *f = fopen(path.c_str(), "w");
    fputs(text.c_str(), f);
    fclose(f);
    return path;
}

struct Closed {
    std::vector<int32_t> accepted;
    int32_t zoneSeen = -1;
    Kprj_ProParameters *parameters = nullptr;
};

int32_t chooserClosed(void *data, int32_t accepted)
{
    auto *c = static_cast<Closed *>(data);
    c->accepted.push_back(accepted);
    c->zoneSeen = c->parameters->proZone;
    return accepted ? 1 : 0;
}

TEST(ProjectionChooser, editsInPlaceAndCallsBackWhenClosedLater)
{
    Kprj_ProParameters p;
    memset(&p, 0, sizeof p);
    p.proZone = 10;
    Closed closed;
    closed.parameters = &p;
    int root = 0;
    Kerr_ErrorReport *err = nullptr;
    koml_PrjEditor(&root, nullptr, &p, 0, chooserClosed, &closed, &err);
    ASSERT_EQ(err, nullptr);
    EXPECT_TRUE(closed.accepted.empty()) << "the chooser does not block";
    EXPECT_EQ(ktc_PrjEditorParameters(), &p);
    EXPECT_EQ(ktc_PrjEditorIsOld(), 0);
    koml_PrjEditor(&root, nullptr, &p, 1, chooserClosed, &closed, &err);
    EXPECT_NE(err, nullptr) << "one chooser at a time";
    kerr_DeleteErrorReportEx(&err);
    ktc_PrjEditorParameters()->proZone = 33; /* the person's choice */
    EXPECT_EQ(ktc_PrjEditorClose(1), 1);
    EXPECT_EQ(closed.accepted, std::vector<int32_t>({1}));
    EXPECT_EQ(closed.zoneSeen, 33);
    EXPECT_EQ(ktc_PrjEditorParameters(), nullptr);
    EXPECT_EQ(ktc_PrjEditorClose(0), -1) << "nothing open";
    koml_PrjEditor(&root, nullptr, &p, 1, chooserClosed, &closed, &err);
    EXPECT_EQ(ktc_PrjEditorClose(0), 0);
    EXPECT_EQ(closed.accepted, std::vector<int32_t>({1, 0}));
    ktc_PrjEditorFailNext();
    koml_PrjEditor(&root, nullptr, &p, 1, chooserClosed, &closed, &err);
    EXPECT_NE(err, nullptr);
    kerr_DeleteErrorReportEx(&err);
    EXPECT_EQ(ktc_PrjEditorParameters(), nullptr);
    koml_PrjEditor(nullptr, nullptr, &p, 1, chooserClosed, &closed, &err);
    EXPECT_NE(err, nullptr) << "a failed parse leaves no root";
    kerr_DeleteErrorReportEx(&err);
}

TEST(ProjectionChooser, infoShowDescribesTheParameters)
{
    std::string path = scratch("info.oml", "frame f {\n  text info\n}\n");
    Koml_ParseResult *r = koml_ParseVa(nullptr, path.c_str(), nullptr, nullptr, KOML_BIND_END);
    Koml_Part *info = koml_PartFind(r, "f:info", nullptr);
    Kprj_Datum datum = {{6, const_cast<char *>("WGS84")}};
    Kprj_Spheroid sph = {{6, const_cast<char *>("WGS 84")}, 6378137.0, 0.00669437999014, &datum};
    Kprj_ProParameters p;
    memset(&p, 0, sizeof p);
    p.proName = {4, const_cast<char *>("UTM")};
    p.proZone = 32;
    p.proSpheroid = &sph;
    Kerr_ErrorReport *err = nullptr;
    koml_ProjectionInfoShow(info, &p, &err);
    ASSERT_EQ(err, nullptr);
    std::string text = ktc_OmlPartValue(info);
    EXPECT_NE(text.find("Projection: UTM\n"), std::string::npos) << text;
    EXPECT_NE(text.find("Zone: 32\n"), std::string::npos);
    EXPECT_NE(text.find("Spheroid: WGS 84 (a = 6378137.000 m"), std::string::npos);
    EXPECT_NE(text.find("Datum: WGS84\n"), std::string::npos);
    koml_ProjectionInfoShow(info, nullptr, &err);
    EXPECT_STREQ(ktc_OmlPartValue(info), "No projection");
    koml_ProjectionInfoShow(nullptr, &p, &err);
    EXPECT_NE(err, nullptr);
    kerr_DeleteErrorReportEx(&err);
    koml_ParseResultFree(r);
}

/* The import's receiving side: rows of an id, a name and two numbers. */
struct Imported {
    std::vector<double> ids, xs;
    std::vector<std::string> names;
};
void takeId(double v, void *d) { static_cast<Imported *>(d)->ids.push_back(v); }
void takeName(const char *t, void *d) { static_cast<Imported *>(d)->names.push_back(t); }
void takeX(double v, void *d) { static_cast<Imported *>(d)->xs.push_back(v); }

TEST(AsciiImport, eachLineFeedsTheColumnsInOrder)
{
    std::string file = scratch("ext.txt",
                               "Image ID, Name, X\n"
                               "# a comment\n"
                               "1, a.img, 1000.5\n"
                               "\n"
                               "2\tb.img\t-3e2\n");
    Imported got;
    Koml_ImportColumn columns[3] = {{"Image ID", 1, (void *)takeId, &got},
                                    {"Image Name", 0, (void *)takeName, &got},
                                    {"X", 1, (void *)takeX, &got}};
    ktc_ImportSkipLinesSet(1);
    Kerr_ErrorReport *err = nullptr;
    EXPECT_EQ(koml_ImportASCIIDataFromFile(file.c_str(), 3, columns, &err), 0);
    ASSERT_EQ(err, nullptr) << kerr_ErrorReportText(err);
    EXPECT_EQ(got.ids, std::vector<double>({1, 2}));
    EXPECT_EQ(got.names, std::vector<std::string>({"a.img", "b.img"}));
    EXPECT_EQ(got.xs, std::vector<double>({1000.5, -300}));
    EXPECT_EQ(ktc_ImportLastFile(), file);

    /* the person maps the file's fields otherwise: X from field 0 */
    Imported mapped;
    for (Koml_ImportColumn &c : columns) c.clientData = &mapped;
    const int32_t fields[3] = {0, 1, 0};
    ktc_ImportFieldsSet(fields, 3);
    EXPECT_EQ(koml_ImportASCIIDataFromFile(file.c_str(), 3, columns, &err), 0);
    EXPECT_EQ(mapped.xs, std::vector<double>({1, 2}));
    ktc_ImportFieldsSet(nullptr, 0);
    ktc_ImportSkipLinesSet(0);

    /* cancelled: no callback */
    Imported none;
    for (Koml_ImportColumn &c : columns) c.clientData = &none;
    ktc_ImportCancelNext();
    EXPECT_EQ(koml_ImportASCIIDataFromFile(file.c_str(), 3, columns, &err), 1);
    EXPECT_TRUE(none.ids.empty());
}

TEST(AsciiImport, badInputIsReportedWithItsLine)
{
    struct Case {
        const char *text;
        const char *expect;
        size_t rowsGiven;
    } cases[] = {
        {"1 a.img 5\n2 b.img oops\n", "line 2", 1},
        {"1 a.img\n", "line 1 has no field 3", 0},
        {"x a.img 5\n", "line 1", 0},
    };
    for (const Case &c : cases) {
        std::string file = scratch("bad.txt", c.text);
        Imported got;
        Koml_ImportColumn columns[3] = {{"Image ID", 1, (void *)takeId, &got},
                                        {"Image Name", 0, (void *)takeName, &got},
                                        {"X", 1, (void *)takeX, &got}};
        Kerr_ErrorReport *err = nullptr;
        EXPECT_EQ(koml_ImportASCIIDataFromFile(file.c_str(), 3, columns, &err), -1) << c.text;
        ASSERT_NE(err, nullptr);
        EXPECT_NE(std::string(kerr_ErrorReportText(err)).find(c.expect), std::string::npos) << kerr_ErrorReportText(err);
        EXPECT_EQ(got.xs.size(), c.rowsGiven) << c.text;
        kerr_DeleteErrorReportEx(&err);
    }
    Kerr_ErrorReport *err = nullptr;
    Koml_ImportColumn one = {"X", 1, (void *)takeX, nullptr};
    EXPECT_EQ(koml_ImportASCIIDataFromFile("/no/such/file.txt", 1, &one, &err), -1);
    EXPECT_NE(err, nullptr);
    kerr_DeleteErrorReportEx(&err);
    Koml_ImportColumn bad = {"X", 5, (void *)takeX, nullptr};
    EXPECT_EQ(koml_ImportASCIIDataFromFile("/no/such/file.txt", 1, &bad, &err), -1);
    kerr_DeleteErrorReportEx(&err);
}

int32_t editorClosed(void *data, Kerr_ErrorReport **err)
{
    KERR_CLEAR(err);
    ++*static_cast<int *>(data);
    return 7;
}

TEST(AttributeEditor, opensShowsAnotherFileAndClosesThroughItsCallback)
{
    Kced_FileRecord record = {nullptr, "/data/a.img", "1"};
    EXPECT_EQ(kced_NewEditor(3, &record), nullptr) << "before kced_Init";
    ktc_CedInitFailNext();
    Kerr_ErrorReport *err = nullptr;
    kced_Init(nullptr, &err);
    EXPECT_NE(err, nullptr);
    kerr_DeleteErrorReportEx(&err);
    kced_Init(nullptr, &err);
    ASSERT_EQ(err, nullptr);
    Kced_Editor *editor = kced_NewEditor(3, &record);
    ASSERT_NE(editor, nullptr);
    int closes = 0;
    kced_SetEditorOptions(editor, &err, "SetCloseCallBack", (void *)editorClosed, "SetCloseData", &closes,
                          (char *)nullptr);
    ASSERT_EQ(err, nullptr);
    Kced_FileRecord other = {nullptr, "/data/b.img", "3"};
    kced_OpenNewFile(editor, 3, &other, &err);
    EXPECT_STREQ(ktc_CedFile(editor), "/data/b.img");
    EXPECT_STREQ(ktc_CedLayer(editor), "3");
    kced_SetEditorOptions(editor, &err, "SetColour", nullptr, (char *)nullptr);
    EXPECT_NE(err, nullptr);
    kerr_DeleteErrorReportEx(&err);
    EXPECT_EQ(ktc_CedOpenCount(), 1);
    EXPECT_EQ(ktc_CedClose(editor), 7);
    EXPECT_EQ(closes, 1);
    EXPECT_EQ(ktc_CedOpenCount(), 0);
    kced_OpenNewFile(editor, 3, &other, &err);
    EXPECT_NE(err, nullptr) << "a closed editor";
    kerr_DeleteErrorReportEx(&err);
}

/* An affine transform x' = shift + x, y' = y. */
Kxfr_XForm *shiftTransform(double shift)
{
    Kfga_Polynomial *poly = kfga_BasePolynomialCreate(1, 2, 2, KPIX_F64, nullptr);
    double *c = reinterpret_cast<double *>(poly->Coefficients->data);
    c[0] = 1.0;
    c[3] = 1.0;
    reinterpret_cast<double *>(poly->Constants->data)[0] = shift;
    Kxfr_XForm *x = kxfr_XFormCreateFromAffinePoly(poly, nullptr);
    kfga_PolynomialPrivateDelete(poly, nullptr);
    return x;
}

TEST(TransformEditor, editableBlocksAreHeapAndEditsGiveCopies)
{
    Kxfr_XForm *original = shiftTransform(0.0);
    Kxfr_XForm *edited = shiftTransform(25.0);
    ASSERT_NE(original, nullptr);
    int64_t live = ktc_HeapLiveBlocks();
    EXPECT_EQ(kmod_XFormIsEditable(original), nullptr) << "the host edits nothing by default";
    ktc_XFormEditableSet(1);
    void *editors = kmod_XFormIsEditable(original);
    ASSERT_NE(editors, nullptr);
    EXPECT_EQ(ktc_HeapLiveBlocks(), live + 1) << "a toolkit-heap block";
    ktc_XFormEditResultSet(edited, 0);
    Kerr_ErrorReport *err = nullptr;
    Kxfr_XForm *result = kmod_XFormEdit(original, editors, &err);
    ASSERT_NE(result, nullptr);
    EXPECT_NE(result, edited);
    EXPECT_NE(kxfr_XFormIsSame(result, edited, nullptr), 0) << "the edit gives the person's transform";
    EXPECT_EQ(kxfr_XFormIsSame(result, original, nullptr), 0);
    kxfr_XFormFree(&result, nullptr);
    ktc_XFormEditResultSet(nullptr, 0);
    EXPECT_EQ(kmod_XFormEdit(original, editors, &err), nullptr) << "cancelled";
    EXPECT_EQ(err, nullptr);
    ktc_XFormEditResultSet(nullptr, 1);
    EXPECT_EQ(kmod_XFormEdit(original, editors, &err), nullptr);
    EXPECT_NE(err, nullptr);
    kerr_DeleteErrorReportEx(&err);
    EXPECT_EQ(ktc_XFormEditCount(), 3);
    ktc_XFormEditResultSet(nullptr, 0);
    ktc_XFormEditableSet(0);
    kmsc_HeapFree(editors);
    EXPECT_EQ(ktc_HeapLiveBlocks(), live);
    kxfr_XFormFree(&original, nullptr);
    kxfr_XFormFree(&edited, nullptr);
}

TEST(WindowsVersion, isOneUnlessTestControlSaysOtherwise)
{
    EXPECT_EQ(koml_WindowsVersionGet(), 1);
    ktc_WindowsVersionSet(2);
    EXPECT_EQ(koml_WindowsVersionGet(), 2);
    ktc_WindowsVersionSet(1);
}

} // namespace
