// The camera dialog script's command table: its 50 commands in the order
// the script runtime is given them, closed by a null pair, each with a
// handler that can be called with no model behind it.
#include "camera/model/commands.h"

#include <gtest/gtest.h>

#include <set>
#include <string>

namespace {

// Position matters: the table test compares entry i with string i, so a name inserted or swapped
// here shifts the comparison for the entries after it. The size 50 is repeated in the loops and in
// the index of the closing null pair, so adding a command means changing all of them together.
const char *const expectedCommands[50] = {
    "okpropframe", "closepropframe", "setautomove", "setmanualsolve", "setviewer", "attach_image", "view_image",
    "nextpropframe", "prevpropframe", "setfiducialtype", "blockframeok", "changecamera", "leftcontrast",
    "leftcontrastreset", "resizeviews", "editexterwithcellay", "getnewexterior", "freetmpextmemery",
    "setdefaultcamera", "editcurrentcamera", "displaycamerainfo", "setnewfiducialcellrow", "readfocal", "readppx",
    "readppy", "readk0", "readk1", "readk2", "changedistcolumntitle", "addnewdistrow", "dellastdistrow",
    "computecoeffandshow", "getcamerainfo", "archivecamerainfo", "retrievecamerainfo", "savenewcamerainfo",
    "gettrianguresults", "updatetriresults", "cancelcamerainfo", "importasciifile", "setreferenceproj",
    "setimportproj", "displayimportframe", "printtext", "closetext", "savetext", "gettriparameters", "closetri",
    "setnewdemname", "getolddemname"};

TEST(CameraCommands, tableHoldsTheFiftyCommandsInOrderClosedByANullPair)
{
    for (int i = 0; i < 50; i++) {
        // A fatal assertion, so a table that closes early is not read past its null pair, and no
        // null name reaches the std::string set below, where building a string from null is
        // undefined.
        ASSERT_NE(CameraCommandTable[i].name, nullptr) << "entry " << i + 1;
        EXPECT_STREQ(CameraCommandTable[i].name, expectedCommands[i]) << "entry " << i + 1;
        EXPECT_NE(CameraCommandTable[i].handler, nullptr) << expectedCommands[i];
    }
    EXPECT_EQ(CameraCommandTable[50].name, nullptr);
    EXPECT_EQ(CameraCommandTable[50].handler, nullptr);
    EXPECT_STREQ(CameraCommandTable[48].name, "setnewdemname");
    EXPECT_STREQ(CameraCommandTable[49].name, "getolddemname");
    // A set drops duplicates, so one repeated name would leave 49 elements.
    std::set<std::string> distinct;
    for (int i = 0; i < 50; i++) distinct.insert(CameraCommandTable[i].name);
    EXPECT_EQ(distinct.size(), 50u);
}

TEST(CameraCommands, everyHandlerClearsItsReportAndReturnsNoValueWithoutAModel)
{
    char arg[] = "1";
    char *argv[] = {arg};
    for (int i = 0; i < 50; i++) {
        // The pointer starts as its own address, which cannot be null, so a handler that leaves
        // the report untouched fails the check below.
        Kerr_ErrorReport *err = (Kerr_ErrorReport *)&err; /* must be cleared */
        Kstr_StringList *value = CameraCommandTable[i].handler(nullptr, nullptr, 1, argv, &err);
        EXPECT_EQ(value, nullptr) << CameraCommandTable[i].name;
        EXPECT_EQ(err, nullptr) << CameraCommandTable[i].name;
    }
}

} // namespace
