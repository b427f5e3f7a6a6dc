// File streams, file tests, formatted text and exclusive temporary files.
#include "host/hostcore/kerr_testctl.h"
#include "host/hostcore/kfio.h"
#include "host/hostcore/kmsc.h"
#include "host/hostcore/kmsc_testctl.h"
#include "host/hostcore/tests/support/fifo_peer.h"
#include "host/hostcore/tests/support/file_size_limit.h"

#include <gtest/gtest.h>

#include <cerrno>
#include <cstdlib>
#include <cstring>
#include <dirent.h>
#include <fstream>
#include <sstream>
#include <string>
#include <sys/stat.h>
#include <unistd.h>

namespace {

// A fresh folder under the test run's temporary folder, removed afterwards.
class FileTest : public ::testing::Test {
protected:
    std::string dir;
    // Holds the caller's value only while hadTmp is true; the flag keeps a variable that was unset
    // apart from one that was set but empty.
    std::string savedTmp;
    bool hadTmp = false;

    // Notes TARVEX_TMPDIR before a test can change it, then makes a folder of its own below that
    // root, or below /tmp when the variable is unset.
    void SetUp() override
    {
        const char *base = getenv("TARVEX_TMPDIR");
        hadTmp = base != nullptr;
        if (base) savedTmp = base;
        std::string root = base ? base : "/tmp";
        // The result is not checked: a root that already exists makes this fail without harm, and
        // one that cannot be made shows at the mkdtemp assertion.
        mkdir(root.c_str(), 0700);
        std::string templ = root + "/kfio_test_XXXXXX";
        // mkdtemp replaces the six X characters in place, so it is given the string's own buffer,
        // and dir takes the name only afterwards.
        ASSERT_NE(mkdtemp(&templ[0]), nullptr) << strerror(errno);
        dir = templ;
        ktc_PrintedReportsQuiet(1);
    }
    // Runs after failed assertions too, so a test may leave files in dir and its own value in
    // TARVEX_TMPDIR.
    void TearDown() override
    {
        if (hadTmp)
            setenv("TARVEX_TMPDIR", savedTmp.c_str(), 1);
        else
            unsetenv("TARVEX_TMPDIR");
        removeTree(dir);
    }
    // Works depth first, because rmdir takes only an empty folder. A path that does not open as a
    // folder is left alone, and failed removals are not reported.
    static void removeTree(const std::string &path)
    {
        DIR *d = opendir(path.c_str());
        if (!d) return;
        while (dirent *e = readdir(d)) {
            std::string name = e->d_name;
            if (name == "." || name == "..") continue;
            std::string full = path + "/" + name;
            struct stat st;
            // lstat does not follow links, so a link to a folder is itself unlinked and the folder
            // it names keeps its entries.
            if (lstat(full.c_str(), &st) == 0 && S_ISDIR(st.st_mode))
                removeTree(full);
            else
                unlink(full.c_str());
        }
        closedir(d);
        rmdir(path.c_str());
    }
    // Reads in binary and returns a sized string, so null bytes in the file survive the
    // comparison. A file that does not open gives an empty string.
    std::string contents(const std::string &path)
    {
        std::ifstream in(path, std::ios::binary);
        std::stringstream s;
        s << in.rdbuf();
        return s.str();
    }
    // Counts entries of every kind, subfolders included, without looking inside them.
    int filesIn(const std::string &path)
    {
        int n = 0;
        DIR *d = opendir(path.c_str());
        while (dirent *e = readdir(d))
            if (strcmp(e->d_name, ".") && strcmp(e->d_name, "..")) n++;
        closedir(d);
        return n;
    }
};

} // namespace

TEST_F(FileTest, streamWritesAndReadsLines)
{
    // Taken before the first open; the count must be back at this value once both streams are
    // closed.
    int64_t live = ktc_HeapLiveBlocks();
    std::string path = dir + "/report.txt";
    Kerr_ErrorReport *err = nullptr;
    Kfio_Stream *s = kfio_Open(path.c_str(), "w", &err);
    ASSERT_NE(s, nullptr);
    EXPECT_STREQ(kfio_StreamName(s), path.c_str());
    EXPECT_EQ(kfio_Fprintf(s, "line %d\n", 1), 7);
    EXPECT_EQ(kfio_FileWriteFormatted(s, &err, "%s\n", "second"), 7);
    // The length is given, so the null byte is data like the rest: 3 + 1 + 5 = 9 bytes.
    EXPECT_EQ(kfio_FileWriteSequential(s, "raw\0bytes", 9, 0, 0, &err), 9);
    kfio_Flush(s, &err);
    EXPECT_EQ(err, nullptr);
    kfio_Close(s, &err);
    EXPECT_EQ(err, nullptr);
    // 7 + 7 + 9 = 23 bytes. Without the explicit length the expected string would end at the null
    // byte.
    EXPECT_EQ(contents(path), std::string("line 1\nsecond\nraw\0bytes", 23));

    s = kfio_Open(path.c_str(), "r", &err);
    ASSERT_NE(s, nullptr);
    char line[5];
    EXPECT_STREQ(kfio_Fgets(line, sizeof line, s), "line");
    EXPECT_STREQ(kfio_Fgets(line, sizeof line, s), " 1\n");
    // A size of zero has no room even for the terminator, so nothing is read.
    EXPECT_EQ(kfio_Fgets(line, 0, s), nullptr);
    kfio_Close(s, &err);
    EXPECT_EQ(ktc_HeapLiveBlocks(), live);
}

TEST_F(FileTest, openFailureNamesTheFile)
{
    // The folder "missing" is never made, so the open fails on the path and not on the mode.
    std::string path = dir + "/missing/none.txt";
    Kerr_ErrorReport *err = nullptr;
    EXPECT_EQ(kfio_Open(path.c_str(), "r", &err), nullptr);
    ASSERT_NE(err, nullptr);
    EXPECT_NE(std::string(kerr_ErrorReportText(err)).find(path), std::string::npos) << kerr_ErrorReportText(err);
    kerr_DeleteErrorReportEx(&err);
    EXPECT_EQ(kfio_Open(nullptr, "r", &err), nullptr);
    EXPECT_NE(err, nullptr);
    kerr_DeleteErrorReportEx(&err);
}

TEST_F(FileTest, openSurvivesEveryAllocationFailure)
{
    std::string path = dir + "/oom.txt";
    // Each round makes one allocation fail and expects the open to fail with it, so both the first
    // and the second must happen inside kfio_Open.
    for (int n = 1; n <= 2; n++) {
        int64_t live = ktc_HeapLiveBlocks();
        Kerr_ErrorReport *err = nullptr;
        ktc_HeapFailAt(n);
        EXPECT_EQ(kfio_Open(path.c_str(), "w", &err), nullptr) << "allocation " << n;
        EXPECT_NE(err, nullptr);
        // The report goes before the counts are compared, so that no block it may hold is taken
        // for a leak.
        kerr_DeleteErrorReportEx(&err);
        EXPECT_EQ(ktc_HeapLiveBlocks(), live) << "allocation " << n;
    }
}

TEST_F(FileTest, writeErrorsAreReportedNotLost)
{
    // A file that takes no byte past its first ten, as on a full disk.
    const std::string path = dir + "/full.txt";
    Kerr_ErrorReport *err = nullptr;
    {
        FileSizeLimit full(10);
        Kfio_Stream *s = kfio_Open(path.c_str(), "w", &err);
        ASSERT_NE(s, nullptr) << kerr_ErrorReportText(err);
        // 65536 bytes, far past the limit of ten, so the write cannot succeed whole.
        std::string big(1 << 16, 'x');
        kfio_Fprintf(s, "%s", big.c_str());
        // The result of the print above is not looked at: at the latest the close has to bring the
        // failure out, with the file's name.
        kfio_Close(s, &err);
        ASSERT_NE(err, nullptr);
        EXPECT_EQ(std::string(kerr_ErrorReportText(err)), "Error writing " + path);
        kerr_DeleteErrorReportEx(&err);

        s = kfio_Open(path.c_str(), "w", &err);
        ASSERT_NE(s, nullptr);
        // Here the write itself answers -1 with a report, without waiting for the close.
        EXPECT_EQ(kfio_FileWriteSequential(s, big.data(), (int32_t)big.size(), 0, 0, &err), -1);
        EXPECT_NE(err, nullptr);
        kerr_DeleteErrorReportEx(&err);
        // Whether this close reports again is left open; the delete after it takes either outcome.
        kfio_Close(s, &err);
        kerr_DeleteErrorReportEx(&err);
    }

    EXPECT_EQ(kfio_FileWriteSequential(nullptr, "x", 1, 0, 0, &err), -1);
    EXPECT_NE(err, nullptr);
    kerr_DeleteErrorReportEx(&err);
    EXPECT_EQ(kfio_FileWriteFormatted(nullptr, &err, "x"), -1);
    EXPECT_NE(err, nullptr);
    kerr_DeleteErrorReportEx(&err);
    // This call has no error parameter, so -1 is the only sign of failure.
    EXPECT_EQ(kfio_Fprintf(nullptr, "x"), -1);
    // Closing no stream is not an error. The check relies on the delete above having set err back
    // to null.
    kfio_Close(nullptr, &err);
    EXPECT_EQ(err, nullptr);
}

/* A stream is a regular file: a folder, a device and a named pipe are
 * refused naming them, for reading and for writing, without waiting for a
 * peer of the pipe and without emptying anything; a regular file, and a
 * link to one, opens in every mode as C gives it. */
TEST_F(FileTest, onlyARegularFileOpens)
{
    const std::string folder = dir + "/folder", fifo = dir + "/pipe";
    ASSERT_EQ(mkdir(folder.c_str(), 0700), 0);
    struct Case {
        std::string name;
        const char *mode;
    } cases[] = {{folder, "r"}, {folder, "w"}, {folder, "a"}, {"/dev/zero", "r"}, {"/dev/null", "w"},
                 {"/dev/full", "w"}, {fifo, "r"}, {fifo, "w"}, {fifo, "a"}, {fifo, "r+"}};
    for (const Case &c : cases) {
        SCOPED_TRACE(c.name + " " + c.mode);
        // Made anew in each round, also for the cases that name no pipe, so that opened() can be
        // asked at the end of every one. The flag is true for "r" and "r+".
        FifoPeer peer(fifo, c.mode[0] == 'r');
        ASSERT_TRUE(peer.made);
        Kerr_ErrorReport *err = nullptr;
        int64_t live = ktc_HeapLiveBlocks();
        Kfio_Stream *s = kfio_Open(c.name.c_str(), c.mode, &err);
        EXPECT_EQ(s, nullptr);
        // With the null stream expected here, this also shows that close accepts a null stream
        // together with a null error pointer.
        kfio_Close(s, nullptr);
        ASSERT_NE(err, nullptr);
        EXPECT_EQ(std::string(kerr_ErrorReportText(err)), "Cannot open " + c.name + ": it is not a regular file");
        kerr_DeleteErrorReportEx(&err);
        EXPECT_EQ(ktc_HeapLiveBlocks(), live);
        EXPECT_FALSE(peer.opened()) << "the pipe was opened";
    }

    const std::string file = dir + "/file.txt", link = dir + "/link.txt";
    // The unnamed stream is destroyed at the end of the statement, which flushes and closes the
    // file before anything else opens it.
    std::ofstream(file) << "kept";
    ASSERT_EQ(symlink(file.c_str(), link.c_str()), 0);
    // Hides the fixture's function of the same name and always reads the target file, so a write
    // through the link is seen where it must land.
    auto contents = [&] {
        std::ifstream in(file);
        std::stringstream ss;
        ss << in.rdbuf();
        return ss.str();
    };
    // Opens, prints unless text is null, and closes, expecting no report. A failed ASSERT in here
    // leaves only the lambda; the test itself goes on.
    auto write = [&](const std::string &name, const char *mode, const char *text) {
        Kerr_ErrorReport *err = nullptr;
        Kfio_Stream *s = kfio_Open(name.c_str(), mode, &err);
        ASSERT_NE(s, nullptr) << mode << ": " << kerr_ErrorReportText(err);
        if (text) kfio_Fprintf(s, "%s", text);
        kfio_Close(s, &err);
        EXPECT_EQ(err, nullptr);
        kerr_DeleteErrorReportEx(&err);
    };
    write(file, "a", "+more");
    EXPECT_EQ(contents(), "kept+more");
    write(link, "r", nullptr);
    EXPECT_EQ(contents(), "kept+more") << "read leaves the file";
    write(link, "w", "new");
    EXPECT_EQ(contents(), "new") << "w empties the file a link names";
    // "r+" starts at the first byte without emptying the file, so one character replaces one:
    // "new" becomes "New".
    write(file, "r+", "N");
    EXPECT_EQ(contents(), "New");
    Kerr_ErrorReport *err = nullptr;
    EXPECT_EQ(kfio_Open(file.c_str(), "wx", &err), nullptr) << "x: an existing file is refused";
    EXPECT_NE(err, nullptr);
    kerr_DeleteErrorReportEx(&err);
    // With nothing at the path yet, x lets the file be made, and b may stand between w and x.
    write(dir + "/made.txt", "wbx", "made");
    EXPECT_EQ(kfio_Open(file.c_str(), "q", &err), nullptr);
    EXPECT_NE(err, nullptr);
    kerr_DeleteErrorReportEx(&err);
}

TEST_F(FileTest, existenceAnswersAndItsFailures)
{
    std::string file = dir + "/here.txt";
    std::ofstream(file) << "x";
    Kerr_ErrorReport *err = nullptr;
    EXPECT_EQ(kfio_FileExists(file.c_str(), &err), 1);
    // A folder exists just as a file does; the call does not tell them apart.
    EXPECT_EQ(kfio_FileExists(dir.c_str(), &err), 1);
    EXPECT_EQ(kfio_FileExists((dir + "/absent").c_str(), &err), 0);
    EXPECT_EQ(err, nullptr);
    // A file used as a folder: the name cannot exist.
    EXPECT_EQ(kfio_FileExists((file + "/child").c_str(), &err), 0);
    EXPECT_EQ(err, nullptr);

    // 300 characters are more than the 255 bytes common file systems allow for one name.
    std::string tooLong = dir + "/" + std::string(300, 'n');
    // The return value is the same 0 as for an absent file; only the report tells a failed
    // question from a "no".
    EXPECT_EQ(kfio_FileExists(tooLong.c_str(), &err), 0);
    ASSERT_NE(err, nullptr) << "a name the system refuses is not an answer";
    kerr_DeleteErrorReportEx(&err);
    EXPECT_EQ(kfio_FileExists(nullptr, &err), 0);
    EXPECT_NE(err, nullptr);
    kerr_DeleteErrorReportEx(&err);
    EXPECT_EQ(kfio_FileExists("", &err), 0);
    EXPECT_NE(err, nullptr);
    kerr_DeleteErrorReportEx(&err);
}

TEST_F(FileTest, unlinkRemovesAndReportsMissing)
{
    std::string file = dir + "/gone.txt";
    std::ofstream(file) << "x";
    Kerr_ErrorReport *err = nullptr;
    kfio_FileUnlink(file.c_str(), &err);
    EXPECT_EQ(err, nullptr);
    EXPECT_EQ(kfio_FileExists(file.c_str(), &err), 0);
    // The file went with the first call, so the same name must now fail and be named in the
    // report.
    kfio_FileUnlink(file.c_str(), &err);
    ASSERT_NE(err, nullptr);
    EXPECT_NE(std::string(kerr_ErrorReportText(err)).find(file), std::string::npos);
    kerr_DeleteErrorReportEx(&err);
    kfio_FileUnlink(nullptr, &err);
    EXPECT_NE(err, nullptr);
    kerr_DeleteErrorReportEx(&err);
}

TEST_F(FileTest, temporaryFilesAreFreshPrivateAndInTheToolkitFolder)
{
    setenv("TARVEX_TMPDIR", dir.c_str(), 1);
    int64_t live = ktc_HeapLiveBlocks();
    Kerr_ErrorReport *err = nullptr;
    // A null folder stands for the one in TARVEX_TMPDIR. The same stem is asked for twice, so only
    // the generated ending can keep the names apart.
    char *a = kfio_TempName(nullptr, "Tri_Result_", &err);
    char *b = kfio_TempNameInTmpdir("Tri_Result_", &err);
    ASSERT_NE(a, nullptr);
    ASSERT_NE(b, nullptr);
    EXPECT_EQ(err, nullptr);
    EXPECT_STRNE(a, b);
    std::string prefix = dir + "/Tri_Result_";
    EXPECT_EQ(std::string(a).compare(0, prefix.size(), prefix), 0) << a;
    // The stem is followed by exactly six generated characters.
    EXPECT_EQ(strlen(a), prefix.size() + 6);
    struct stat st;
    ASSERT_EQ(stat(a, &st), 0) << "the name is reserved by an existing file";
    EXPECT_TRUE(S_ISREG(st.st_mode));
    // Read and write for the owner, nothing for group or others.
    EXPECT_EQ(st.st_mode & 0777, 0600u);
    EXPECT_EQ(st.st_size, 0);
    // The caller owns both the file and its name: unlink comes first because it still needs the
    // string that kmsc_HeapFree releases.
    unlink(a);
    unlink(b);
    kmsc_HeapFree(a);
    kmsc_HeapFree(b);

    // A folder given explicitly wins; trailing separators are not doubled.
    std::string sub = dir + "/sub";
    mkdir(sub.c_str(), 0700);
    a = kfio_TempName((sub + "//").c_str(), "AUTOTIETEXTPRINT", &err);
    ASSERT_NE(a, nullptr);
    // 17 is one separator and the 16 letters of the stem; a second separator would shift the text
    // and break the match.
    EXPECT_EQ(std::string(a).compare(0, sub.size() + 17, sub + "/AUTOTIETEXTPRINT"), 0) << a;
    unlink(a);
    kmsc_HeapFree(a);
    EXPECT_EQ(ktc_HeapLiveBlocks(), live);
}

TEST_F(FileTest, temporaryFolderFallsBackToTheSystemOne)
{
    unsetenv("TARVEX_TMPDIR");
    const char *old = getenv("TMPDIR");
    // Copied because the setenv below may invalidate the pointer getenv returned. TearDown
    // restores only TARVEX_TMPDIR, so this test puts TMPDIR back itself.
    std::string saved = old ? old : "";
    setenv("TMPDIR", dir.c_str(), 1);
    Kerr_ErrorReport *err = nullptr;
    char *a = kfio_TempName(nullptr, "infopa", &err);
    ASSERT_NE(a, nullptr);
    // One separator and the six letters of "infopa" make 7.
    EXPECT_EQ(std::string(a).compare(0, dir.size() + 7, dir + "/infopa"), 0) << a;
    unlink(a);
    kmsc_HeapFree(a);
    if (old)
        setenv("TMPDIR", saved.c_str(), 1);
    else
        unsetenv("TMPDIR");
}

TEST_F(FileTest, temporaryFileFailuresAreReports)
{
    int64_t live = ktc_HeapLiveBlocks();
    Kerr_ErrorReport *err = nullptr;
    EXPECT_EQ(kfio_TempName((dir + "/no/such/folder").c_str(), "x", &err), nullptr);
    ASSERT_NE(err, nullptr);
    EXPECT_NE(std::string(kerr_ErrorReportText(err)).find("/no/such/folder"), std::string::npos);
    kerr_DeleteErrorReportEx(&err);
    // A stem with a separator is refused; joined to dir, this one would name a file in the parent
    // folder.
    EXPECT_EQ(kfio_TempName(dir.c_str(), "../escape", &err), nullptr);
    EXPECT_NE(err, nullptr);
    kerr_DeleteErrorReportEx(&err);
    ktc_HeapFailAt(1);
    EXPECT_EQ(kfio_TempName(dir.c_str(), "x", &err), nullptr);
    EXPECT_NE(err, nullptr);
    kerr_DeleteErrorReportEx(&err);
    // Covers the three failed calls above, the one that ran out of memory included.
    EXPECT_EQ(filesIn(dir), 0) << "a failed call leaves no file behind";
    setenv("TARVEX_TMPDIR", (dir + "/absent").c_str(), 1);
    EXPECT_EQ(kfio_TempNameInTmpdir("x", &err), nullptr);
    // A failure in the toolkit folder gives a chain of two reports.
    EXPECT_EQ(ktc_ErrorReportLength(err), 2);
    kerr_DeleteErrorReportEx(&err);
    EXPECT_EQ(ktc_HeapLiveBlocks(), live);
}

TEST(FormattedText, sprintfCutsToTheBufferAndSscanfReads)
{
    char buffer[8];
    // The filler makes a write past the given size visible.
    memset(buffer, '#', sizeof buffer);
    // Size 6 leaves five characters and the terminator. The result counts what was stored, not the
    // ten characters the full text has, as snprintf would.
    EXPECT_EQ(kfio_Sprintf(buffer, 6, "%s", "0123456789"), 5);
    EXPECT_STREQ(buffer, "01234");
    // Size 6 covers indexes 0 to 5, so this is the first byte that must stay untouched.
    EXPECT_EQ(buffer[6], '#');
    EXPECT_EQ(kfio_Sprintf(buffer, sizeof buffer, "%d%%", 50), 3);
    EXPECT_STREQ(buffer, "50%");
    EXPECT_EQ(kfio_Sprintf(buffer, 0, "x"), -1);
    EXPECT_EQ(kfio_Sprintf(nullptr, 8, "x"), -1);

    int b = 0, c = 0;
    EXPECT_EQ(kfio_Sscanf("40 60", "%d", &b), 1);
    EXPECT_EQ(b, 40);
    EXPECT_EQ(kfio_Sscanf("40 60", "%d %d", &b, &c), 2);
    EXPECT_EQ(c, 60);
    // Text that does not match gives 0 conversions; input that ends before the first conversion
    // gives -1, as does a null input.
    EXPECT_EQ(kfio_Sscanf("abc", "%d", &b), 0);
    EXPECT_EQ(kfio_Sscanf("", "%d", &b), -1);
    EXPECT_EQ(kfio_Sscanf(nullptr, "%d", &b), -1);
}
