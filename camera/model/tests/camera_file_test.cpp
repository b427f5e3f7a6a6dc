/*
 * The camera parameter file and the distortion fit. The fit is checked
 * against tables made from known coefficients (by radial distance and by
 * field angle) and the small cases of the editor; the file by writing and
 * reading back, by files written by hand (line ends, lengths, NUL bytes),
 * by a table of hostile files and of cameras that cannot be used, by the
 * writer's failures and its refusals of cameras the reader could not read
 * back, and by the heap's live count after reads into new and filled
 * records.
 */
#include "host/hostcore/tests/support/failing_new.h"
#include "host/hostcore/tests/support/file_size_limit.h"
#include "camera/model/camera_file.h"
#include "support/camera_fixture.h"
#include "support/test_setup.h"

#include "camera/model/commands.h"
#include "host/hostcore/kmsc_testctl.h"
#include "host/scriptui/koml.h"
#include "host/scriptui/koml_testctl.h"

#include <cmath>
#include <cstdio>
#include <fstream>
#include <sstream>
#include <sys/resource.h>
#include <sys/stat.h>
#include <unistd.h>

using namespace camfix;

namespace {

const ::testing::Environment *const setup = camsetup::scriptEnvironmentAdd(camsetup::modelScripts());

std::string tmpPath(const char *stem)
{
    const char *dir = getenv("TARVEX_TMPDIR");
    return std::string(dir && *dir ? dir : "/tmp") + "/" + stem + "_" + std::to_string(getpid()) + ".cam";
}

void fileWrite(const std::string &path, const std::string &bytes)
{
    std::ofstream f(path, std::ios::binary | std::ios::trunc);
    f.write(bytes.data(), (std::streamsize)bytes.size());
}

std::string fileText(const std::string &path)
{
    std::ifstream f(path, std::ios::binary);
    std::stringstream s;
    s << f.rdbuf();
    return s.str();
}

/* The bytes of a literal that holds NULs, without its terminator. */
template <size_t N> std::string bytesOf(const char (&text)[N]) { return std::string(text, N - 1); }

/* The most memory the process has held so far. */
long peakResidentKilobytes()
{
    struct rusage usage;
    getrusage(RUSAGE_SELF, &usage);
    return usage.ru_maxrss;
}

/* The value a number has after "%g" and a scan. */
double g6(double v)
{
    char buf[64];
    snprintf(buf, sizeof buf, "%g", v);
    return strtod(buf, nullptr);
}

void cameraFree(Camera_Info *c)
{
    if (!c) return;
    int32_t one = 1;
    CameraInfoListFree(&one, &c);
}

Camera_Info *cameraNew()
{
    Camera_Info *c = (Camera_Info *)kmsc_HeapMalloc(sizeof(Camera_Info));
    memset(c, 0, sizeof *c);
    return c;
}

/* ---- distortion fit ---- */

const double kK0 = -2.1e-5, kK1 = 3.4e-9, kK2 = -1.2e-13;

double distortionMicrons(double r) { return 1000.0 * (kK0 * r + kK1 * r * r * r + kK2 * r * r * r * r * r); }

void tableSet(Camera_Info *c, const std::vector<double> &keys, const std::vector<double> &d)
{
    kmsc_HeapFree(c->Distortions.values);
    Camera_DoubleArray a;
    a.count = (int32_t)(2 * keys.size());
    a.values = (double *)kmsc_HeapMalloc(sizeof(double) * keys.size() * 2);
    for (size_t i = 0; i < keys.size(); i++) {
        a.values[2 * i] = keys[i];
        a.values[2 * i + 1] = d[i];
    }
    c->Distortions = a;
}

TEST(DistortionFit, TablesOfKnownCoefficientsGiveThemBack)
{
    struct Case {
        const char *what;
        int32_t fieldAngle;
    };
    for (const Case &c : {Case{"radial distance", 0}, Case{"field angle", 1}}) {
        SCOPED_TRACE(c.what);
        Camera_Info *cam = cameraNew();
        cam->FocalLength = 153.0;
        std::vector<double> keys, d;
        for (double r = 10.0; r <= 150.0; r += 10.0) {
            keys.push_back(c.fieldAngle ? atan(r / 153.0) * 180.0 / M_PI : r);
            d.push_back(distortionMicrons(r));
        }
        tableSet(cam, keys, d);
        ASSERT_EQ(ComputeDistCoeffs(cam, c.fieldAngle), 0);
        EXPECT_NEAR(V(cam->k0), kK0, 1e-9 * fabs(kK0));
        EXPECT_NEAR(V(cam->k1), kK1, 1e-9 * fabs(kK1));
        EXPECT_NEAR(V(cam->k2), kK2, 1e-9 * fabs(kK2));
        /* the residual of every row, modelled minus measured, is near 0 */
        for (double r = 10.0; r <= 150.0; r += 10.0) {
            double model = 1000.0 * (cam->k0 * r + cam->k1 * r * r * r + cam->k2 * r * r * r * r * r);
            EXPECT_NEAR(model - distortionMicrons(r), 0.0, 1e-9) << r;
        }
        cameraFree(cam);
    }
}

TEST(DistortionFit, SmallTablesOfTheEditor)
{
    Camera_Info *cam = cameraNew();
    cam->FocalLength = 100.0;
    cam->k0 = 7.0;
    cam->k1 = 8.0;
    cam->k2 = 9.0;
    /* two rows change nothing */
    tableSet(cam, {40.0, 80.0}, {1.0, 2.0});
    EXPECT_EQ(ComputeDistCoeffs(cam, 0), 1);
    EXPECT_EQ(V(cam->k0), 7.0);
    EXPECT_EQ(V(cam->k2), 9.0);
    /* three rows of 1000 k r: k0 = k, k1 = k2 = 0 */
    const double k = 4e-5;
    tableSet(cam, {20.0, 70.0, 130.0}, {1000 * k * 20.0, 1000 * k * 70.0, 1000 * k * 130.0});
    ASSERT_EQ(ComputeDistCoeffs(cam, 0), 0);
    EXPECT_NEAR(V(cam->k0), k, 1e-12 * k);
    EXPECT_NEAR(V(cam->k1), 0.0, 1e-18);
    EXPECT_NEAR(V(cam->k2), 0.0, 1e-22);
    /* by field angle at focal length 100, 45 degrees is r = 100 */
    tableSet(cam, {45.0, atan(0.5) * 180 / M_PI, atan(1.2) * 180 / M_PI},
             {1000 * k * 100.0, 1000 * k * 50.0, 1000 * k * 120.0});
    ASSERT_EQ(ComputeDistCoeffs(cam, 1), 0);
    EXPECT_NEAR(V(cam->k0), k, 1e-12 * k);
    /* rows that all sit at r = 0 determine nothing */
    cam->k0 = 7.0;
    tableSet(cam, {0.0, 0.0, 0.0}, {1.0, 2.0, 3.0});
    EXPECT_EQ(ComputeDistCoeffs(cam, 0), 1);
    EXPECT_EQ(V(cam->k0), 7.0);
    /* three rows at one radius: the normal matrix is singular */
    tableSet(cam, {50.0, 50.0, 50.0}, {1.0, 2.0, 3.0});
    EXPECT_EQ(ComputeDistCoeffs(cam, 0), 1);
    EXPECT_EQ(V(cam->k0), 7.0);
    cameraFree(cam);
}

/* ---- file ---- */

Camera_Info *cameraSample(const char *name, int marks, int rows)
{
    std::mt19937 gen(5);
    Camera_Info *c = cameraNew();
    *c = cameraMake(gen, 3, name, "Wide angle, calibrated 2021", marks, rows, 1);
    return c;
}

void expectReadBack(const Camera_Info &written, const Camera_Info &read)
{
    EXPECT_EQ(read.CameraIndex, 0);
    expectStringEq(read.CameraName, written.CameraName, "CameraName");
    expectStringEq(read.Description, written.Description, "Description");
    EXPECT_EQ(V(read.FocalLength), g6(V(written.FocalLength)));
    EXPECT_EQ(V(read.XPrincipal), g6(V(written.XPrincipal)));
    EXPECT_EQ(V(read.YPrincipal), g6(V(written.YPrincipal)));
    EXPECT_EQ(V(read.k0), g6(V(written.k0)));
    EXPECT_EQ(V(read.k1), g6(V(written.k1)));
    EXPECT_EQ(V(read.k2), g6(V(written.k2)));
    EXPECT_EQ(read.UseFieldAngle, written.UseFieldAngle);
    ASSERT_EQ(read.Fiducials.count, written.Fiducials.count);
    for (int32_t i = 0; i < read.Fiducials.count; i++)
        EXPECT_EQ(V(read.Fiducials.values[i]), g6(V(written.Fiducials.values[i]))) << i;
    ASSERT_EQ(read.Distortions.count, written.Distortions.count);
    for (int32_t i = 0; i < read.Distortions.count; i++)
        EXPECT_EQ(V(read.Distortions.values[i]), g6(V(written.Distortions.values[i]))) << i;
}

TEST(CameraFile, WrittenAndReadBackToThePrecisionOfTheFormat)
{
    const std::string path = tmpPath("roundtrip");
    /* a long name reads back whole (a 128-byte line buffer would cut it
     * after 127 bytes and read its rest as the description) */
    const std::string longName(4095, 'n');
    for (const char *name : {"RC30 15/4 UAG-S", longName.c_str()}) {
        SCOPED_TRACE(strlen(name));
        Camera_Info *c = cameraSample(name, 8, 5);
        Kerr_ErrorReport *err = nullptr;
        CameraInfoFileWrite(path.c_str(), c, &err);
        ASSERT_EQ(err, nullptr) << reportText(err);
        Camera_Info *r = CameraInfoFileRead(path.c_str(), nullptr, &err);
        ASSERT_EQ(err, nullptr) << reportText(err);
        ASSERT_NE(r, nullptr);
        expectReadBack(*c, *r);
        cameraFree(r);
        cameraFree(c);
    }
    unlink(path.c_str());
}

TEST(CameraFile, NoMarksAndNoRowsWriteTwoZeroCountsAndNothingAfter)
{
    const std::string path = tmpPath("empty_counts");
    Camera_Info *c = cameraSample("bare", 0, 0);
    kmsc_HeapFree(c->Description.string);
    c->Description.string = nullptr;
    c->Description.count = 0;
    Kerr_ErrorReport *err = nullptr;
    CameraInfoFileWrite(path.c_str(), c, &err);
    ASSERT_EQ(err, nullptr);
    std::string text = fileText(path);
    std::vector<std::string> lines;
    std::stringstream s(text);
    for (std::string l; std::getline(s, l);) lines.push_back(l);
    ASSERT_EQ(lines.size(), 11u) << text;
    EXPECT_EQ(lines[0], "bare");
    EXPECT_EQ(lines[1], ""); /* no description: an empty line */
    EXPECT_DOUBLE_EQ(strtod(lines[2].c_str(), nullptr), g6(V(c->FocalLength)));
    EXPECT_EQ(lines[8], "1");
    EXPECT_EQ(lines[9], "0");
    EXPECT_EQ(lines[10], "0");
    EXPECT_EQ(text.back(), '\n');
    Camera_Info *r = CameraInfoFileRead(path.c_str(), nullptr, &err);
    ASSERT_NE(r, nullptr);
    EXPECT_EQ(r->Fiducials.count, 0);
    EXPECT_EQ(V(r->Fiducials.values), nullptr);
    EXPECT_EQ(r->Distortions.count, 0);
    ASSERT_EQ(r->Description.count, 1);
    EXPECT_STREQ(r->Description.string, "");
    cameraFree(r);
    cameraFree(c);
    unlink(path.c_str());
}

TEST(CameraFile, CarriageReturnLineEndsReadAsLineFeeds)
{
    const std::string lf = tmpPath("lf"), crlf = tmpPath("crlf");
    const std::string text = "Cam A\nold lens\n152.5\n0.01\n-0.02\n1e-05\n2e-09\n0\n0\n4\n-106 -106\n106 106\n2\n"
                             "50 1.5\n";
    std::string dos;
    for (char ch : text) dos += ch == '\n' ? std::string("\r\n") : std::string(1, ch);
    fileWrite(lf, text);
    fileWrite(crlf, dos);
    Kerr_ErrorReport *err = nullptr;
    Camera_Info *a = CameraInfoFileRead(lf.c_str(), nullptr, &err);
    ASSERT_EQ(err, nullptr);
    Camera_Info *b = CameraInfoFileRead(crlf.c_str(), nullptr, &err);
    ASSERT_EQ(err, nullptr);
    expectCameraEq(*a, *b);
    EXPECT_STREQ(b->CameraName.string, "Cam A");
    EXPECT_STREQ(b->Description.string, "old lens");
    EXPECT_EQ(V(b->Distortions.values[1]), 1.5);
    cameraFree(a);
    cameraFree(b);
    unlink(lf.c_str());
    unlink(crlf.c_str());
}

TEST(CameraFile, MissingFileWarnsWithItsNameAndChangesNothing)
{
    const std::string path = tmpPath("absent");
    unlink(path.c_str());
    Camera_Info *c = cameraSample("kept", 4, 3);
    Camera_Info *before = cameraSample("kept", 4, 3);
    Kerr_ErrorReport *err = nullptr;
    EXPECT_EQ(CameraInfoFileRead(path.c_str(), c, &err), nullptr);
    ASSERT_NE(err, nullptr);
    EXPECT_EQ(kerr_ErrorReportSeverity(err), 1);
    EXPECT_NE(std::string(kerr_ErrorReportText(err)).find("Error opening camera parameter file: " + path),
              std::string::npos)
        << reportText(err);
    EXPECT_NE(kerr_ErrorReportPrevious(err), nullptr); /* the host's report of the open */
    kerr_DeleteErrorReportEx(&err);
    before->CameraIndex = c->CameraIndex;
    expectCameraEq(*c, *before);
    cameraFree(c);
    cameraFree(before);
}

TEST(CameraFile, WriterFailures)
{
    const std::string path = tmpPath("kept_file");
    fileWrite(path, "not a camera\n");
    Kerr_ErrorReport *err = nullptr;
    /* a null camera is refused before the file is touched */
    CameraInfoFileWrite(path.c_str(), nullptr, &err);
    ASSERT_NE(err, nullptr);
    EXPECT_EQ(kerr_ErrorReportSeverity(err), 2);
    EXPECT_STREQ(kerr_ErrorReportText(err), "Null camera pointer passed.");
    kerr_DeleteErrorReportEx(&err);
    EXPECT_EQ(fileText(path), "not a camera\n");
    unlink(path.c_str());

    Camera_Info *c = cameraSample("w", 2, 2);
    /* a folder that does not exist: a warning naming the file */
    CameraInfoFileWrite("/nonexistent/folder/x.cam", c, &err);
    ASSERT_NE(err, nullptr);
    EXPECT_EQ(kerr_ErrorReportSeverity(err), 1);
    EXPECT_STREQ(kerr_ErrorReportText(err), "Error opening camera parameter file: /nonexistent/folder/x.cam");
    kerr_DeleteErrorReportEx(&err);
    /* a device is no camera file: a warning naming it */
    CameraInfoFileWrite("/dev/full", c, &err);
    ASSERT_NE(err, nullptr);
    EXPECT_EQ(kerr_ErrorReportSeverity(err), 1);
    EXPECT_STREQ(kerr_ErrorReportText(err), "Error opening camera parameter file: /dev/full");
    ASSERT_NE(kerr_ErrorReportPrevious(err), nullptr);
    EXPECT_STREQ(kerr_ErrorReportText(kerr_ErrorReportPrevious(err)),
                 "Cannot open /dev/full: it is not a regular file");
    kerr_DeleteErrorReportEx(&err);
    /* a file that takes nothing more (a full disk): the failure surfaces
     * at the latest when the file is closed */
    const std::string full = tmpPath("full_disk");
    {
        FileSizeLimit disk(16);
        CameraInfoFileWrite(full.c_str(), c, &err);
    }
    ASSERT_NE(err, nullptr);
    EXPECT_EQ(kerr_ErrorReportSeverity(err), 2);
    EXPECT_STREQ(kerr_ErrorReportText(err), "Error saving camera parameters");
    kerr_DeleteErrorReportEx(&err);
    unlink(full.c_str());
    cameraFree(c);
}

/* A camera the reader could not read back whole is refused before the file
 * is opened: the file written before stays as it was, and the report says
 * what cannot be written. At the bounds (a 4,095-byte name and
 * description, 10,000 marks and rows) the camera is written and read back. */
TEST(CameraFile, ACameraTheReaderCannotReadBackIsRefusedBeforeTheFileIsTouched)
{
    const std::string path = tmpPath("refused_write");
    struct Case {
        const char *what;
        void (*edit)(Camera_Info &);
        const char *says; /* a part of the reason's text */
    };
    const Case cases[] = {
        {"a 4,096-byte name", [](Camera_Info &c) { c.CameraName = counted(std::string(4096, 'n').c_str()); },
         "camera name is 4096 bytes long"},
        {"a 4,096-byte description",
         [](Camera_Info &c) { c.Description = counted(std::string(4096, 'd').c_str()); }, "description is 4096"},
        {"a line feed in the name", [](Camera_Info &c) { c.CameraName = counted("two\nlines"); },
         "camera name holds a line end"},
        {"a carriage return in the name", [](Camera_Info &c) { c.CameraName = counted("cut\rhere"); },
         "camera name holds a line end"},
        {"a line feed in the description", [](Camera_Info &c) { c.Description = counted("a\nb"); },
         "description holds a line end"},
        {"a focal length of 0", [](Camera_Info &c) { c.FocalLength = 0.0; }, "focal length"},
        {"a negative focal length", [](Camera_Info &c) { c.FocalLength = -152.4; }, "focal length"},
        {"a focal length that is no number", [](Camera_Info &c) { c.FocalLength = std::nan(""); }, "focal length"},
        {"an infinite focal length", [](Camera_Info &c) { c.FocalLength = HUGE_VAL; }, "focal length"},
        {"UseFieldAngle 7", [](Camera_Info &c) { c.UseFieldAngle = 7; }, "not 7"},
        {"UseFieldAngle -1", [](Camera_Info &c) { c.UseFieldAngle = -1; }, "not -1"},
        {"10,001 marks", [](Camera_Info &c) {
             std::mt19937 gen(1);
             c.Fiducials = doubles(gen, 20002);
         },
         "10001 fiducial marks"},
        {"10,001 distortion rows", [](Camera_Info &c) {
             std::mt19937 gen(1);
             c.Distortions = doubles(gen, 20002);
         },
         "10001 distortion rows"},
        {"a mark that is no number", [](Camera_Info &c) { c.Fiducials.values[3] = std::nan(""); }, "fiducial"},
        {"an infinite distortion", [](Camera_Info &c) { c.Distortions.values[0] = -HUGE_VAL; }, "distortion"},
        {"a coefficient that is no number", [](Camera_Info &c) { c.k1 = std::nan(""); }, "coefficient"},
        {"an infinite principal point", [](Camera_Info &c) { c.YPrincipal = HUGE_VAL; }, "principal point"},
    };
    for (const Case &cs : cases) {
        SCOPED_TRACE(cs.what);
        fileWrite(path, "kept\n");
        Camera_Info *c = cameraSample("RC30", 8, 5);
        Camera_Info edited = *c;
        cs.edit(edited);
        /* texts and arrays the edit replaced are freed with the record */
        if (edited.CameraName.string != c->CameraName.string) kmsc_HeapFree(c->CameraName.string);
        if (edited.Description.string != c->Description.string) kmsc_HeapFree(c->Description.string);
        if (edited.Fiducials.values != c->Fiducials.values) kmsc_HeapFree(c->Fiducials.values);
        if (edited.Distortions.values != c->Distortions.values) kmsc_HeapFree(c->Distortions.values);
        *c = edited;
        Kerr_ErrorReport *err = nullptr;
        CameraInfoFileWrite(path.c_str(), c, &err);
        ASSERT_NE(err, nullptr);
        EXPECT_EQ(kerr_ErrorReportSeverity(err), 2);
        EXPECT_EQ(std::string(kerr_ErrorReportText(err)), "The camera was not written to " + path);
        EXPECT_NE(reportText(err).find(cs.says), std::string::npos) << reportText(err);
        kerr_DeleteErrorReportEx(&err);
        EXPECT_EQ(fileText(path), "kept\n");
        cameraFree(c);
    }

    /* the bounds themselves are written and read back */
    Camera_Info *c = cameraSample(std::string(4095, 'n').c_str(), 10000, 10000);
    kmsc_HeapFree(c->Description.string);
    c->Description = counted(std::string(4095, 'd').c_str());
    Kerr_ErrorReport *err = nullptr;
    CameraInfoFileWrite(path.c_str(), c, &err);
    ASSERT_EQ(err, nullptr) << reportText(err);
    Camera_Info *r = CameraInfoFileRead(path.c_str(), nullptr, &err);
    ASSERT_EQ(err, nullptr) << reportText(err);
    ASSERT_NE(r, nullptr);
    expectReadBack(*c, *r);
    cameraFree(r);
    cameraFree(c);
    unlink(path.c_str());
}

/* A record with texts, arrays and values of its own, to be left alone by a
 * refused file. */
Camera_Info *cameraBefore() { return cameraSample("kept camera", 8, 5); }

/* Files that are no camera file: each refused with the report naming it,
 * the record given to the reader unchanged field by field, nothing left
 * on the heap. */
TEST(CameraFile, FilesThatAreNoCameraFileAreRefusedAndChangeNothing)
{
    const std::string head = "Cam\nDesc\n150\n0.1\n0.2\n1e-5\n2e-9\n3e-13\n0\n";
    const std::string whole = head + "4\n1 2\n3 4\n2\n5 6\n";
    const std::string longLine(10 << 20, '7');
    struct Case {
        const char *what;
        std::string bytes;
    };
    const std::vector<Case> cases = {
        {"empty file", ""},
        {"a name only", "Only\n"},
        {"a plain text note", "Shopping\nmilk, eggs\nand bread\nthen home\n"},
        {"no count lines", head},
        {"no distortion count", head + "2\n1 2\n"},
        {"no UseFieldAngle", "Cam\nDesc\n150\n0\n0\n0\n0\n0\n"},
        {"odd count", head + "3\n1 2 3\n0\n"},
        {"negative count", head + "-2\n1 2\n0\n"},
        {"largest count", head + "2147483647\n1 2\n"},
        {"largest even count", head + "2147483646\n1 2\n"},
        {"count past int32", head + "99999999999\n1 2\n"},
        {"count past the bound", head + "20002\n1 2\n0\n"},
        {"hex count", head + "0x4\n1 2 3 4\n0\n"},
        {"count with a fraction", head + "2.0\n1 2\n0\n"},
        {"odd distortion count", head + "0\n5\n1 2 3 4 5\n"},
        {"fewer values than counted", head + "4\n1 2\n"},
        {"fewer distortion values", head + "2\n1 2\n6\n1 2 3 4\n"},
        {"word for the focal length", "Cam\nDesc\nabc\n0.1\n0.2\n0\n0\n0\n0\n0\n0\n"},
        {"number and word run together", "Cam\nDesc\n150mm\n0.1\n0.2\n0\n0\n0\n0\n0\n0\n"},
        {"word among the marks", head + "4\n1 x 3 4\n2\n5 6\n"},
        {"NaN focal length", "Cam\nDesc\nnan\n0\n0\n0\n0\n0\n0\n0\n0\n"},
        {"infinite principal point", "Cam\nDesc\n150\n0\ninf\n0\n0\n0\n0\n0\n0\n"},
        {"a value past double", "Cam\nDesc\n150\n0\n0\n0\n1e999\n0\n0\n0\n0\n"},
        {"infinite mark", head + "2\n1 -inf\n0\n"},
        {"NaN distortion", head + "0\n2\n50 NAN\n"},
        {"hexadecimal number", "Cam\nDesc\n0x1p7\n0\n0\n0\n0\n0\n0\n0\n0\n"},
        {"UseFieldAngle past int32", "Cam\nDesc\n150\n0\n0\n0\n0\n0\n123456789012\n0\n0\n"},
        {"UseFieldAngle not an integer", "Cam\nDesc\n150\n0\n0\n0\n0\n0\n1.5\n0\n0\n"},
        {"NUL byte among the values", bytesOf("Cam\nDesc\n150\n0\n0\0\n0\n0\n0\n0\n0\n0\n")},
        {"random bytes", bytesOf("\x89PNG\r\n\x1a\n\0\0\0\rIHDR\xff\xfe\x01\x02 \x7f\x80")},
        {"a 10 MB value line", "Cam\nDesc\n" + longLine + "\n0\n0\n0\n0\n0\n0\n0\n0\n"},
        {"a 10 MB name line", longLine + "\nDesc\n150\n0\n0\n0\n0\n0\n0\n0\n0\n"},
        {"a name line past the line bound", std::string(4096, 'n') + "\nDesc\n150\n0\n0\n0\n0\n0\n0\n0\n0\n"},
        /* whole files whose camera cannot be used: the adjustment divides
         * by the focal length, and the distortion table has two kinds */
        {"a focal length of 0", "Cam\nDesc\n0\n0\n0\n0\n0\n0\n0\n0\n0\n"},
        {"a focal length of -0", "Cam\nDesc\n-0\n0\n0\n0\n0\n0\n0\n0\n0\n"},
        {"a negative focal length", "Cam\nDesc\n-152.4\n0\n0\n0\n0\n0\n0\n0\n0\n"},
        {"UseFieldAngle 7", "Cam\nDesc\n150\n0\n0\n0\n0\n0\n7\n0\n0\n"},
        {"UseFieldAngle 2", "Cam\nDesc\n150\n0\n0\n0\n0\n0\n2\n0\n0\n"},
        {"UseFieldAngle -1", "Cam\nDesc\n150\n0\n0\n0\n0\n0\n-1\n0\n0\n"},
    };
    const std::string path = tmpPath("refused");
    for (const Case &c : cases) {
        SCOPED_TRACE(c.what);
        fileWrite(path, c.bytes);
        Camera_Info *before = cameraBefore();
        int64_t live = ktc_HeapLiveBlocks();
        for (int given = 0; given < 2; given++) {
            Camera_Info *record = given ? cameraBefore() : nullptr;
            Kerr_ErrorReport *err = nullptr;
            Camera_Info *r = CameraInfoFileRead(path.c_str(), record, &err);
            EXPECT_EQ(r, record);
            ASSERT_NE(err, nullptr);
            EXPECT_EQ(kerr_ErrorReportSeverity(err), 2);
            EXPECT_EQ(std::string(kerr_ErrorReportText(err)), "Invalid camera parameter file " + path);
            kerr_DeleteErrorReportEx(&err);
            if (record) expectCameraEq(*record, *before);
            cameraFree(record);
        }
        EXPECT_EQ(ktc_HeapLiveBlocks(), live);
        cameraFree(before);
    }
    /* a folder opens but holds nothing to read */
    Camera_Info *record = cameraBefore(), *before = cameraBefore();
    Kerr_ErrorReport *err = nullptr;
    const std::string folder = tempFolder() + "/camera_file_folder_" + std::to_string(getpid());
    mkdir(folder.c_str(), 0700);
    CameraInfoFileRead(folder.c_str(), record, &err);
    ASSERT_NE(err, nullptr);
    EXPECT_NE(std::string(kerr_ErrorReportText(err)).find(folder), std::string::npos) << reportText(err);
    kerr_DeleteErrorReportEx(&err);
    expectCameraEq(*record, *before);
    cameraFree(record);
    cameraFree(before);
    rmdir(folder.c_str());
    unlink(path.c_str());
}

/* The layouts a camera file may have: any white space between the values,
 * no final line feed, what follows the last counted value not read, NUL
 * bytes ending a name, and a long name line read whole. */
TEST(CameraFile, AcceptedLayouts)
{
    static const char kNulName[] = "ab\0cd\0\nDesc\n150\n0\n0\n0\n0\n0\n0\n0\n0\n";
    const std::string head = "Cam\nDesc\n150\n0.1\n0.2\n1e-5\n2e-9\n3e-13\n0\n";
    const std::string name200(200, 'n');
    struct Case {
        const char *what;
        std::string bytes;
        const char *name, *description;
        int32_t fiducials, distortions;
        double focal;
        int32_t useFieldAngle;
    };
    const std::vector<Case> cases = {
        {"no final line feed", head + "0\n2\n1.5 2.5", "Cam", "Desc", 0, 2, 150.0, 0},
        {"values all on one line", "Cam\nDesc\n150 0.1 0.2 0 0 0 1 2 7 8 2 9 10", "Cam", "Desc", 2, 2, 150.0, 1},
        {"tabs and blank lines", "Cam\nDesc\n\n\t150\t0 0\n\n0 0 0 0\n0\n\n0\n", "Cam", "Desc", 0, 0, 150.0, 0},
        {"words after the last value", head + "0\n0\nthe end of the camera\n", "Cam", "Desc", 0, 0, 150.0, 0},
        {"a tiny focal length", "Cam\nDesc\n1e-300\n0\n0\n0\n0\n0\n1\n0\n0\n", "Cam", "Desc", 0, 0, 1e-300, 1},
        {"signs and exponents", "Cam\nDesc\n+1.5E2\n-.5\n5.\n0\n0\n0\n-0\n0\n0\n", "Cam", "Desc", 0, 0, 150.0, 0},
        {"NUL bytes in the name", std::string(kNulName, sizeof kNulName - 1), "ab", "Desc", 0, 0, 150.0, 0},
        {"a 200-byte name line", name200 + "\nDesc\n150\n0\n0\n0\n0\n0\n0\n0\n0\n", name200.c_str(), "Desc", 0, 0, 150.0, 0},
    };
    const std::string path = tmpPath("accepted");
    for (const Case &c : cases) {
        SCOPED_TRACE(c.what);
        fileWrite(path, c.bytes);
        Kerr_ErrorReport *err = nullptr;
        Camera_Info *r = CameraInfoFileRead(path.c_str(), nullptr, &err);
        ASSERT_EQ(err, nullptr) << reportText(err);
        ASSERT_NE(r, nullptr);
        EXPECT_STREQ(r->CameraName.string, c.name);
        EXPECT_STREQ(r->Description.string, c.description);
        EXPECT_EQ(r->CameraName.count, (int32_t)strlen(r->CameraName.string) + 1);
        EXPECT_EQ(r->Description.count, (int32_t)strlen(r->Description.string) + 1);
        EXPECT_EQ(r->Fiducials.count, c.fiducials);
        EXPECT_EQ(V(r->Fiducials.values) == nullptr, c.fiducials == 0);
        EXPECT_EQ(r->Distortions.count, c.distortions);
        EXPECT_EQ(V(r->Distortions.values) == nullptr, c.distortions == 0);
        EXPECT_EQ(V(r->FocalLength), c.focal);
        EXPECT_EQ(r->UseFieldAngle, c.useFieldAngle);
        cameraFree(r);
    }
    unlink(path.c_str());
}

/* A file of 3 GB (sparse: a camera, then a hole of NUL bytes, or a hole
 * where the values belong) is read in bounded memory and time: the
 * reader stops after the last counted value, or refuses at the first NUL
 * byte, and the process grows by no more than a few megabytes. */
TEST(CameraFile, AThreeGigabyteFileIsReadInBoundedMemory)
{
    const std::string path = tmpPath("huge");
    const off_t size = (off_t)3 << 30;
    struct Case {
        const char *what, *text;
        bool accepted;
    };
    const Case cases[] = {
        {"a camera, then a hole", "Big\nDesc\n150\n0\n0\n0\n0\n0\n0\n2\n1 2\n0\n", true},
        {"a hole after the description", "Big\nDesc\n", false},
        {"a hole from the start", "", false},
    };
    for (const Case &c : cases) {
        SCOPED_TRACE(c.what);
        fileWrite(path, c.text);
        ASSERT_EQ(truncate(path.c_str(), size), 0);
        long before = peakResidentKilobytes();
        Camera_Info *record = cameraBefore(), *kept = cameraBefore();
        Kerr_ErrorReport *err = nullptr;
        EXPECT_EQ(CameraInfoFileRead(path.c_str(), record, &err), record);
        if (c.accepted) {
            EXPECT_EQ(err, nullptr) << reportText(err);
            EXPECT_STREQ(record->CameraName.string, "Big");
            EXPECT_EQ(record->Fiducials.count, 2);
        } else {
            ASSERT_NE(err, nullptr);
            EXPECT_EQ(std::string(kerr_ErrorReportText(err)), "Invalid camera parameter file " + path);
            expectCameraEq(*record, *kept);
        }
        kerr_DeleteErrorReportEx(&err);
        EXPECT_LT(peakResidentKilobytes() - before, 16 * 1024);
        cameraFree(record);
        cameraFree(kept);
    }
    unlink(path.c_str());
}

/* Reading into a filled record replaces its texts and arrays (freed, no
 * leak) and resets its index. */
TEST(CameraFile, ReadIntoAFilledRecordReplacesIt)
{
    const std::string path = tmpPath("filled");
    fileWrite(path, "New\n\n151\n0.5\n0\n0\n0\n0\n1\n0\n0\n");
    Camera_Info *c = cameraSample("old", 4, 3);
    int64_t live = ktc_HeapLiveBlocks();
    Kerr_ErrorReport *err = nullptr;
    EXPECT_EQ(CameraInfoFileRead(path.c_str(), c, &err), c);
    EXPECT_EQ(err, nullptr);
    EXPECT_EQ(c->CameraIndex, 0);
    EXPECT_STREQ(c->CameraName.string, "New");
    EXPECT_EQ(V(c->FocalLength), 151.0);
    EXPECT_EQ(V(c->XPrincipal), 0.5);
    EXPECT_EQ(V(c->k1), 0.0);
    EXPECT_EQ(c->UseFieldAngle, 1);
    EXPECT_EQ(c->Fiducials.count, 0);
    EXPECT_EQ(c->Distortions.count, 0);
    /* two texts replaced two texts; both arrays went */
    EXPECT_EQ(ktc_HeapLiveBlocks(), live - 2);
    cameraFree(c);
    unlink(path.c_str());
}

/* Under every heap failure the reader either reads the file whole or
 * reports and leaves the record as it was. */
TEST(CameraFile, HeapFailuresLeaveTheRecordAsItWas)
{
    const std::string path = tmpPath("heapfail");
    Camera_Info *source = cameraSample("source", 4, 3);
    CameraInfoFileWrite(path.c_str(), source, nullptr);
    int32_t reached = 0;
    for (int32_t n = 1;; n++) {
        Camera_Info *record = cameraBefore(), *kept = cameraBefore();
        int64_t live = ktc_HeapLiveBlocks();
        ktc_HeapFailAt(n);
        Kerr_ErrorReport *err = nullptr;
        CameraInfoFileRead(path.c_str(), record, &err);
        bool failed = !ktc_HeapFailPending();
        ktc_HeapFailAt(0);
        if (!failed) {
            EXPECT_EQ(err, nullptr) << reportText(err);
            kerr_DeleteErrorReportEx(&err);
            cameraFree(record);
            cameraFree(kept);
            break;
        }
        reached++;
        ASSERT_NE(err, nullptr) << n;
        kerr_DeleteErrorReportEx(&err);
        expectCameraEq(*record, *kept);
        EXPECT_EQ(ktc_HeapLiveBlocks(), live) << n;
        cameraFree(record);
        cameraFree(kept);
    }
    EXPECT_GE(reached, 3);
    cameraFree(source);
    unlink(path.c_str());
}

/* Every operator new the reader reaches (it holds no container; the file
 * calls of the host may) fails in turn: the file is read whole or refused
 * with a report, the record as it was, and no exception leaves the reader. */
TEST(CameraFile, FailingContainerAllocationsLeaveTheRecordAsItWas)
{
    const std::string path = tmpPath("newfail");
    Camera_Info *source = cameraSample("source", 4, 3);
    CameraInfoFileWrite(path.c_str(), source, nullptr);
    Camera_Info *record = nullptr, *kept = cameraBefore();
    auto reset = [&] {
        cameraFree(record);
        record = cameraBefore();
    };
    failnew::Sweep s = failnew::sweep(reset, [&](Kerr_ErrorReport **err) {
        CameraInfoFileRead(path.c_str(), record, err);
        if (*err) expectCameraEq(*record, *kept);
    });
    EXPECT_EQ(s.escaped, 0);
    EXPECT_EQ(s.leaking, 0);
    printf("CameraInfoFileRead: %lld allocation points reached, %d exceptions escaped\n", (long long)s.reached,
           (int)s.escaped);
    cameraFree(record);
    cameraFree(kept);
    cameraFree(source);
    unlink(path.c_str());
}

/* ---- the editor's file commands ---- */

Koml_CommandHandler commandHandler(const char *name)
{
    for (int i = 0; CameraCommandTable[i].name; i++)
        if (strcmp(CameraCommandTable[i].name, name) == 0) return CameraCommandTable[i].handler;
    return nullptr;
}

/* A model with its dialogs and a camera editor holding a working camera. */
struct Editor {
    Warpinfo *w = nullptr;
    FrameModelInfo *m = nullptr;
    Editor()
    {
        w = blockCreate();
        m = (FrameModelInfo *)ModelCreate(0, w);
        EXPECT_NE(m, nullptr);
        EXPECT_NE(m->CameraEditor.cameradesc, nullptr);
        Camera_Info *c = cameraSample("working", 4, 3);
        m->EditCameras = c;
        m->EditCameraCount = 1;
    }
    ~Editor()
    {
        ModelDestroy(m);
        blockFree(w);
    }
    Kerr_ErrorReport *run(const char *command, std::vector<std::string> args)
    {
        std::vector<char *> argv;
        for (std::string &a : args) argv.push_back(&a[0]);
        Kerr_ErrorReport *err = nullptr;
        Kstr_StringList *value = commandHandler(command)(nullptr, w, (int32_t)argv.size(), argv.data(), &err);
        EXPECT_EQ(value, nullptr);
        return err;
    }
    Camera_Info &working() { return m->EditCameras[0]; }
};

TEST(CameraFileCommands, ArchiveNamesTheWorkingCameraAndWritesIt)
{
    const std::string path = tmpPath("archive");
    Editor e;
    koml_StringPartValueSet(e.m->CameraEditor.cameradesc, "typed description", nullptr);
    Kerr_ErrorReport *err = e.run("archivecamerainfo", {path, "Typed Name"});
    ASSERT_EQ(err, nullptr) << reportText(err);
    EXPECT_STREQ(e.working().CameraName.string, "Typed Name");
    EXPECT_EQ(e.working().CameraName.count, 11);
    EXPECT_STREQ(e.working().Description.string, "typed description");
    Camera_Info *r = CameraInfoFileRead(path.c_str(), nullptr, &err);
    ASSERT_NE(r, nullptr);
    expectReadBack(e.working(), *r);
    cameraFree(r);

    /* then loaded into another editor: its working camera and name part */
    Editor other;
    err = other.run("retrievecamerainfo", {path});
    ASSERT_EQ(err, nullptr) << reportText(err);
    expectReadBack(e.working(), other.working());
    EXPECT_STREQ(ktc_OmlPartValue(other.m->CameraEditor.cameraname), "Typed Name");
    unlink(path.c_str());
}

TEST(CameraFileCommands, FailuresAreWarningsAndChangeNothingTheyShouldNot)
{
    const std::string missing = tmpPath("missing"), invalid = tmpPath("invalid");
    unlink(missing.c_str());
    fileWrite(invalid, "Bad\nDesc\n150\n0\n0\n0\n0\n0\n0\n3\n1 2 3\n");
    struct Case {
        const char *what, *command;
        std::vector<std::string> args;
        const char *text, *previous; /* previous: start of the callee's text, or null for none */
        const char *function;
    };
    const Case cases[] = {
        {"archive without a name",
         "archivecamerainfo",
         {missing},
         "Error saving camera parameters",
         nullptr,
         "ArchiveCameraInfo"},
        {"archive to a folder that does not exist",
         "archivecamerainfo",
         {"/nonexistent/f/x.cam", "N"},
         "Error saving camera parameters",
         "Error opening camera parameter file: /nonexistent/f/x.cam",
         "ArchiveCameraInfo"},
        {"retrieve without a file",
         "retrievecamerainfo",
         {},
         "Error loading camera parameters",
         nullptr,
         "RetrieveCameraInfo"},
        {"retrieve a file that does not exist",
         "retrievecamerainfo",
         {missing},
         "Error loading camera parameters",
         "Error opening camera parameter file: ",
         "RetrieveCameraInfo"},
        {"retrieve an invalid file",
         "retrievecamerainfo",
         {invalid},
         "Error loading camera parameters",
         "Invalid camera parameter file ",
         "RetrieveCameraInfo"},
    };
    for (const Case &c : cases) {
        SCOPED_TRACE(c.what);
        Editor e;
        koml_StringPartValueSet(e.m->CameraEditor.cameraname, "shown", nullptr);
        Camera_Info *before = cameraSample("working", 4, 3);
        Kerr_ErrorReport *err = e.run(c.command, c.args);
        ASSERT_NE(err, nullptr);
        EXPECT_EQ(kerr_ErrorReportSeverity(err), 1);
        EXPECT_STREQ(kerr_ErrorReportText(err), c.text);
        EXPECT_STREQ(kerr_ErrorReportFunction(err), c.function);
        const Kerr_ErrorReport *prev = kerr_ErrorReportPrevious(err);
        if (c.previous) {
            ASSERT_NE(prev, nullptr);
            EXPECT_EQ(std::string(kerr_ErrorReportText(prev)).rfind(c.previous, 0), 0u) << kerr_ErrorReportText(prev);
        } else {
            EXPECT_EQ(prev, nullptr);
        }
        kerr_DeleteErrorReportEx(&err);
        /* the editor is not refreshed */
        EXPECT_STREQ(ktc_OmlPartValue(e.m->CameraEditor.cameraname), "shown");
        if (strcmp(c.command, "retrievecamerainfo") == 0) expectCameraEq(e.working(), *before);
        cameraFree(before);
        EXPECT_NE(access(missing.c_str(), F_OK), 0); /* nothing was written */
    }
    unlink(invalid.c_str());
}

} // namespace
