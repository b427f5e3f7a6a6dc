// Elevation-file editing of a frame camera transform through blockkit's
// transform editing: the exact sub-transform name test, a file chosen in the
// modal frame, no choice, a constant elevation switched to a file, a script
// without the frame or without the script (chain printed, record
// unchanged), null data, the two dialog commands and the heap balance.
#include "camera/model/tests/support/fiducial_bench.h"
#include "camera/model/tests/support/test_setup.h"
#include "camera/model/editors.h"

#include "host/hostcore/kerr_testctl.h"
#include "host/sensorlib/kpho_camera.h"

#include <fstream>

using namespace fidbench;

namespace {

// Edits are driven without a person: a handler registered through ktc_OmlModalHandlerSet receives
// the open frame, finds its parts by name, and presses or types. Tests of an edit build an Xform,
// pass its transform to XFormEdit through a void pointer and then compare the camera record with
// what the handler chose. The handler is registered outside any object, so it must be set before
// XFormEdit and cleared afterwards, by PersonScope or by hand. Counts of live heap blocks around a
// call show that a replaced name is released.
const ::testing::Environment *const setup = camsetup::scriptEnvironmentAdd(camsetup::modelAndDisplayScripts());

/* A camera transform whose record names `file` (null: a constant
 * elevation). */
struct Xform {
    Kpho_CameraXform *x = nullptr;
    explicit Xform(const char *file)
    {
        // The camera is given its elevation before the transform is created from it, and the
        // destructor frees the transform alone.
        Kpho_Camera *c = kpho_CameraCreate(nullptr);
        if (file) {
            // A heap copy, because the edit frees this string when it puts another name in its
            // place.
            c->ElevationFile.string = kstr_Duplicate(file);
            // The count takes in the terminating zero: "/dem/old_dem.img" has 16 characters and
            // gives 17.
            c->ElevationFile.count = (int32_t)strlen(file) + 1;
            // Source 0 takes elevations from the file and 1 takes the constant.
            c->ElevationSource = 0;
        } else {
            c->ElevationSource = 1;
            // 312.5 has an exact binary form, so a later test can compare it for equality.
            c->ConstantElevation = 312.5;
        }
        x = kpho_CameraXformCreate(c, nullptr);
    }
    ~Xform() { kpho_CameraXformFree(x); }
    Kpho_Camera *camera() const { return x->Camera; }
    // A null name becomes the text "(null)", since a std::string must not be built from a null
    // pointer.
    std::string file() const { return camera()->ElevationFile.string ? camera()->ElevationFile.string : "(null)"; }
};

/* What the person does in the modal frame. */
struct Person {
    const char *typed = nullptr; /* null: closes without choosing */
    bool pressCurrent = false;
    std::string shownCurrent;
    // Tells a frame closed without a choice (1) from a frame that never opened (0).
    int calls = 0;
};

// Current is pressed before anything is typed, so shownCurrent holds the name the edit started
// with and not the one chosen later.
void personActs(Koml_Part *frame, void *data)
{
    Person *p = (Person *)data;
    p->calls++;
    EXPECT_STREQ(ktc_OmlPartName(frame), "demeditframe");
    EXPECT_TRUE(ktc_OmlFrameIsModal(frame));
    if (p->pressCurrent) {
        /* Current shows the name being edited in the file field */
        Koml_Part *field = koml_FrameFindPart(frame, "demname", nullptr);
        // The placeholder proves that the press wrote the field: even an empty name must replace
        // it.
        koml_StringPartValueSet(field, "(nothing shown)", nullptr);
        Kerr_ErrorReport *err = nullptr;
        ktc_OmlPress(koml_FrameFindPart(frame, "demcurrent", nullptr), &err);
        EXPECT_EQ(err, nullptr) << reportText(err);
        kerr_DeleteErrorReportEx(&err);
        p->shownCurrent = ktc_OmlPartValue(field);
    }
    if (p->typed) {
        Kerr_ErrorReport *err = nullptr;
        // ktc_OmlType changes the name being edited, whereas koml_StringPartValueSet above changes
        // only what the field shows.
        ktc_OmlType(koml_FrameFindPart(frame, "demname", nullptr), p->typed, &err);
        EXPECT_EQ(err, nullptr) << reportText(err);
        kerr_DeleteErrorReportEx(&err);
    }
}

// The handler keeps a bare pointer, so the Person must be declared before its scope. The
// destructor clears the handler and does not put an earlier one back.
struct PersonScope {
    explicit PersonScope(Person *p) { ktc_OmlModalHandlerSet(personActs, p); }
    ~PersonScope() { ktc_OmlModalHandlerSet(nullptr, nullptr); }
};

TEST(ElevationEdit, onlyFrameCameraIsEditable)
{
    // An array of its own has another address than the constant, so this passes only if the
    // characters are compared.
    char same[] = "FrameCamera";
    EXPECT_EQ(XFormIsEditable(KPHO_FRAME_CAMERA_NAME, nullptr), 1);
    EXPECT_EQ(XFormIsEditable(same, nullptr), 1);
    // Near misses in case, trailing space and length show that neither a prefix nor a case-blind
    // match is enough.
    for (const char *name : {"framecamera", "FrameCamera ", "Frame", "", "RPC", "FRAMECAMERA"}) {
        SCOPED_TRACE(name);
        EXPECT_EQ(XFormIsEditable(name, nullptr), 0);
    }
    EXPECT_EQ(XFormIsEditable(nullptr, nullptr), 0);
}

TEST(ElevationEdit, aChosenFileReplacesTheRecordsName)
{
    Xform t("/dem/old_dem.img");
    // Counted after the transform is built, so only the edit can change the balance: one name goes
    // and one comes.
    int64_t live = ktc_HeapLiveBlocks();
    Person p;
    p.typed = "/dem/new_dem.img";
    p.pressCurrent = true;
    PersonScope scope(&p);
    void *data = t.x;
    EXPECT_EQ(XFormEdit(KPHO_FRAME_CAMERA_NAME, &data), 1);
    EXPECT_EQ(p.calls, 1);
    EXPECT_EQ(p.shownCurrent, "/dem/old_dem.img");
    EXPECT_EQ(t.file(), "/dem/new_dem.img");
    EXPECT_EQ(t.camera()->ElevationFile.count, (int32_t)strlen("/dem/new_dem.img") + 1);
    EXPECT_EQ(t.camera()->ElevationSource, 0);
    EXPECT_EQ(ktc_PrintedReportCount(), 0);
    EXPECT_EQ(ktc_HeapLiveBlocks(), live) << "the old name is freed, the parse too";
}

TEST(ElevationEdit, twoChoicesKeepTheLastOne)
{
    Xform t("/dem/old_dem.img");
    int64_t live = ktc_HeapLiveBlocks();
    // The handler is a plain function pointer, which a static member of a local struct can supply.
    struct Twice {
        static void act(Koml_Part *frame, void *)
        {
            Koml_Part *field = koml_FrameFindPart(frame, "demname", nullptr);
            ktc_OmlType(field, "/dem/first.img", nullptr);
            ktc_OmlType(field, "/dem/second.img", nullptr);
        }
    };
    ktc_OmlModalHandlerSet(Twice::act, nullptr);
    void *data = t.x;
    EXPECT_EQ(XFormEdit("anything", &data), 1) << "the name is not looked at";
    ktc_OmlModalHandlerSet(nullptr, nullptr);
    EXPECT_EQ(t.file(), "/dem/second.img");
    // The copy of first.img must be gone as well as the old name, leaving one name as before.
    EXPECT_EQ(ktc_HeapLiveBlocks(), live);
}

TEST(ElevationEdit, currentShowsTheNameAsItStandsInTheEdit)
{
    Xform t("/dem/old_dem.img");
    struct TypedThenCurrent {
        static void act(Koml_Part *frame, void *data)
        {
            Koml_Part *field = koml_FrameFindPart(frame, "demname", nullptr);
            Koml_Part *current = koml_FrameFindPart(frame, "demcurrent", nullptr);
            auto *shown = (std::vector<std::string> *)data;
            ktc_OmlPress(current, nullptr);
            shown->push_back(ktc_OmlPartValue(field));
            ktc_OmlType(field, "/dem/typed.img", nullptr);
            // Empties the field without typing, so the second press can show typed.img only if it
            // reads the edit's name and not the field.
            koml_StringPartValueSet(field, "", nullptr);
            ktc_OmlPress(current, nullptr);
            shown->push_back(ktc_OmlPartValue(field));
        }
    };
    std::vector<std::string> shown;
    ktc_OmlModalHandlerSet(TypedThenCurrent::act, &shown);
    ktc_PrintedReportsClear();
    void *data = t.x;
    EXPECT_EQ(XFormEdit(KPHO_FRAME_CAMERA_NAME, &data), 1);
    ktc_OmlModalHandlerSet(nullptr, nullptr);
    EXPECT_EQ(shown, std::vector<std::string>({"/dem/old_dem.img", "/dem/typed.img"}));
    EXPECT_EQ(ktc_PrintedReportCount(), 0);
    EXPECT_EQ(t.file(), "/dem/typed.img");
}

TEST(ElevationEdit, noChoiceKeepsTheCurrentFile)
{
    Xform t("/dem/old_dem.img");
    // Set to the constant although a file is named, so that the return to 0 is visible even when
    // nothing is chosen.
    t.camera()->ElevationSource = 1;
    Person p;
    PersonScope scope(&p);
    void *data = t.x;
    EXPECT_EQ(XFormEdit(KPHO_FRAME_CAMERA_NAME, &data), 1);
    EXPECT_EQ(p.calls, 1);
    EXPECT_EQ(t.file(), "/dem/old_dem.img");
    EXPECT_EQ(t.camera()->ElevationSource, 0) << "a record with a file name uses it";
}

TEST(ElevationEdit, aConstantElevationSwitchesToTheChosenFile)
{
    Xform t(nullptr);
    Person p;
    p.typed = "/dem/area.img";
    p.pressCurrent = true;
    PersonScope scope(&p);
    void *data = t.x;
    EXPECT_EQ(XFormEdit(KPHO_FRAME_CAMERA_NAME, &data), 1);
    // With no file named, Current replaces the placeholder with an empty text.
    EXPECT_EQ(p.shownCurrent, "");
    EXPECT_EQ(t.file(), "/dem/area.img");
    EXPECT_EQ(t.camera()->ElevationSource, 0);
    // Switching to a file leaves the constant in the record, merely unused.
    EXPECT_EQ(V(t.camera()->ConstantElevation), 312.5);

    /* a constant elevation and no choice stays constant */
    Xform u(nullptr);
    Person none;
    // Takes over from the first scope's handler while that scope is still alive; at the end both
    // destructors clear it, which does no harm.
    PersonScope again(&none);
    data = u.x;
    EXPECT_EQ(XFormEdit(KPHO_FRAME_CAMERA_NAME, &data), 1);
    EXPECT_EQ(u.camera()->ElevationFile.string, nullptr);
    EXPECT_EQ(u.camera()->ElevationSource, 1);
}

/* A dialog script folder holding a bi_camera.oml of the given text (null:
 * none). */
std::string scriptFolder(const char *name, const char *text)
{
    std::string dir = std::string(KT_BINARY_DIR) + "/tmp/" + name;
    std::string cmd = "mkdir -p '" + dir + "'";
    EXPECT_EQ(system(cmd.c_str()), 0);
    std::string file = dir + "/bi_camera.oml";
    // A script left by an earlier run would defeat the null case; a failed remove just means there
    // was none.
    remove(file.c_str());
    // The temporary stream closes at the end of the statement, so the script is on disk before the
    // folder is used.
    if (text) std::ofstream(file) << text;
    return dir;
}

struct FailCase {
    const char *folder, *script, *inner;
};

TEST(ElevationEdit, failuresArePrintedAndChangeNothing)
{
    const FailCase cases[] = {
        {"dem_noframe", "frame other \"Other\" width=100 height=100 {\n    label x \"x\"\n}\n",
         "Unable to find DEM Edit frame part"},
        {"dem_noscript", nullptr, "Unable to parse OML script"},
    };
    const char *saved = getenv("TARVEX_OML_PATH");
    // Copied at once, because setenv may invalidate the pointer from getenv.
    std::string keep = saved ? saved : "";
    for (const FailCase &c : cases) {
        SCOPED_TRACE(c.inner);
        setenv("TARVEX_OML_PATH", scriptFolder(c.folder, c.script).c_str(), 1);
        Xform t("/dem/old_dem.img");
        // A successful edit would turn this to 0, so finding 1 afterwards shows the record was
        // left alone.
        t.camera()->ElevationSource = 1;
        int64_t live = ktc_HeapLiveBlocks();
        Person p;
        p.typed = "/dem/never.img";
        PersonScope scope(&p);
        ktc_PrintedReportsClear();
        void *data = t.x;
        EXPECT_EQ(XFormEdit(KPHO_FRAME_CAMERA_NAME, &data), 0);
        EXPECT_EQ(p.calls, 0);
        EXPECT_EQ(t.file(), "/dem/old_dem.img");
        EXPECT_EQ(t.camera()->ElevationSource, 1);
        // Stops here on a wrong count, since the lines below read report 0.
        ASSERT_EQ(ktc_PrintedReportCount(), 1);
        EXPECT_EQ(ktc_PrintedReportMode(0), 0);
        std::string text = ktc_PrintedReportText(0);
        EXPECT_NE(text.find("Error getting DEM name"), std::string::npos) << text;
        // The outer message and its cause must both be in the one printed report.
        EXPECT_NE(text.find(c.inner), std::string::npos) << text;
        EXPECT_EQ(ktc_HeapLiveBlocks(), live);
    }
    setenv("TARVEX_OML_PATH", keep.c_str(), 1);
}

TEST(ElevationEdit, nullDataIsRefused)
{
    ktc_PrintedReportsClear();
    EXPECT_EQ(XFormEdit(KPHO_FRAME_CAMERA_NAME, nullptr), 0);
    void *none = nullptr;
    EXPECT_EQ(XFormEdit(KPHO_FRAME_CAMERA_NAME, &none), 0);
    // Its members are null or zero, so the data leads to a transform without a camera.
    Kpho_CameraXform empty = {nullptr};
    void *data = &empty;
    EXPECT_EQ(XFormEdit(KPHO_FRAME_CAMERA_NAME, &data), 0);
    // One report for each of the three refusals.
    EXPECT_EQ(ktc_PrintedReportCount(), 3);
}

TEST(ElevationEdit, theCommandsWorkOnTheNameVariable)
{
    int64_t live = ktc_HeapLiveBlocks();
    char *name = nullptr;
    char first[] = "/dem/a.img", second[] = "/dem/b.img";
    char *argv1[] = {first}, *argv2[] = {second};
    Kstr_StringList *list = getolddemname(nullptr, &name, 0, nullptr, nullptr);
    ASSERT_NE(list, nullptr);
    // A null name gives a list holding an empty string, not a missing list.
    EXPECT_STREQ(list->strings[0], "");
    kstr_StringListDelete(list);
    setnewdemname(nullptr, &name, 1, argv1, nullptr);
    ASSERT_NE(name, nullptr);
    EXPECT_STREQ(name, "/dem/a.img");
    // The command must store a copy, because the argument still belongs to the caller.
    EXPECT_NE(name, first);
    setnewdemname(nullptr, &name, 1, argv2, nullptr);
    EXPECT_STREQ(name, "/dem/b.img");
    /* no argument changes nothing */
    setnewdemname(nullptr, &name, 0, nullptr, nullptr);
    EXPECT_STREQ(name, "/dem/b.img");
    list = getolddemname(nullptr, &name, 0, nullptr, nullptr);
    ASSERT_NE(list, nullptr);
    ASSERT_EQ(list->count, 1);
    EXPECT_STREQ(list->strings[0], "/dem/b.img");
    kstr_StringListDelete(list);
    // The last copy belongs to the holder of the variable and is freed here before the balance is
    // taken.
    kmsc_HeapFree(name);
    EXPECT_EQ(ktc_HeapLiveBlocks(), live) << "earlier copies are freed by the command";

    /* a list that cannot be made */
    name = kstr_Duplicate("/dem/c.img");
    Kerr_ErrorReport *err = nullptr;
    // Armed after the name is duplicated, so the first allocation inside the command is the one
    // that fails.
    ktc_HeapFailAt(1);
    list = getolddemname(nullptr, &name, 0, nullptr, &err);
    ktc_HeapFailAt(0);
    EXPECT_EQ(list, nullptr);
    ASSERT_NE(err, nullptr);
    EXPECT_STREQ(kerr_ErrorReportText(err), "Erro creating string list");
    EXPECT_STREQ(kerr_ErrorReportFunction(err), "getOldDemName");
    kerr_DeleteErrorReportEx(&err);
    kmsc_HeapFree(name);
}

} // namespace
