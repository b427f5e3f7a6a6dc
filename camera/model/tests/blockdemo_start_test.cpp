/*
 * The demonstration job (build/demo/blockdemo) started as a person starts
 * it, from a folder of their own and not through scripts/demo.sh: it finds
 * the build's camera plug-in beside itself and runs end to end on a small
 * block; without a plug-in, or when its main job fails, it stops there with
 * a failing exit status and runs none of the parts after it.
 */
#include "camera/model/tests/support/camera_fixture.h"

#include <gtest/gtest.h>

#include <cstdio>
#include <cstdlib>
#include <string>
#include <sys/stat.h>
#include <sys/wait.h>
#include <unistd.h>
#include <vector>

namespace {

struct Started {
    int status = -1; /* the exit status, -1 when it did not exit */
    std::string output;
};

/* blockdemo with `args`, started in `folder`; `plugins` (when given) is
 * the plug-in search list of its environment, which is otherwise left
 * without one. */
Started blockdemo(const std::string &folder, const std::vector<std::string> &args, const char *plugins)
{
    Started s;
    int out[2];
    if (pipe(out) != 0) return s;
    const pid_t pid = fork();
    if (pid == 0) {
        dup2(out[1], 1);
        dup2(out[1], 2);
        close(out[0]);
        if (chdir(folder.c_str()) != 0) _exit(126);
        if (plugins)
            setenv("TARVEX_BLOCKMODEL_INTERFACES_PATH", plugins, 1);
        else
            unsetenv("TARVEX_BLOCKMODEL_INTERFACES_PATH");
        std::vector<char *> argv;
        std::string program = KT_BINARY_DIR "/demo/blockdemo";
        argv.push_back(&program[0]);
        std::vector<std::string> copies = args;
        for (std::string &a : copies) argv.push_back(&a[0]);
        argv.push_back(nullptr);
        execv(argv[0], argv.data());
        _exit(127);
    }
    close(out[1]);
    char buffer[4096];
    ssize_t n;
    while ((n = read(out[0], buffer, sizeof buffer)) > 0) s.output.append(buffer, (size_t)n);
    close(out[0]);
    int status = 0;
    waitpid(pid, &status, 0);
    s.status = WIFEXITED(status) ? WEXITSTATUS(status) : -1;
    return s;
}

struct BlockdemoStart : ::testing::Test {
    std::string folder;
    void SetUp() override
    {
        folder = camfix::tempFolder() + "/blockdemo_start_" + std::to_string(getpid());
        mkdir(folder.c_str(), 0755);
    }
    void TearDown() override { camfix::folderRemove(folder); }
};

bool has(const std::string &text, const std::string &part) { return text.find(part) != std::string::npos; }

} // namespace

TEST_F(BlockdemoStart, startedFromAFolderOfItsOwnItFindsThePlugInBesideItselfAndRunsEveryPart)
{
    Started s = blockdemo(folder, {"--images", "2", "--strips", "1", "--out", folder + "/job"}, nullptr);
    printf("%s", s.output.c_str());
    EXPECT_EQ(s.status, 0);
    EXPECT_TRUE(has(s.output, "Model plug-ins offer 4 titles\n  Frame Camera\n")) << s.output;
    EXPECT_FALSE(has(s.output, "FAILED")) << s.output;
    EXPECT_TRUE(has(s.output, "Rational function model from ")) << s.output;
    EXPECT_TRUE(has(s.output, "toolkit heap: ")) << s.output;
}

TEST_F(BlockdemoStart, itStopsAtTheFirstPartThatFails)
{
    /* no plug-in in the folder its search list names */
    const std::string empty = folder + "/no_plugins";
    mkdir(empty.c_str(), 0755);
    Started s = blockdemo(folder, {"--images", "2", "--strips", "1", "--out", folder + "/job"}, empty.c_str());
    printf("%s", s.output.c_str());
    EXPECT_EQ(s.status, 1);
    EXPECT_TRUE(has(s.output, "Model plug-ins offer 0 titles")) << s.output;
    EXPECT_TRUE(has(s.output, "no model plug-in was found in " + empty)) << s.output;
    for (const char *later : {"The main job", "Rational function model", "Image file", "toolkit heap"})
        EXPECT_FALSE(has(s.output, later)) << later << " ran:\n" << s.output;

    /* the main job cannot write its images */
    s = blockdemo(folder, {"--images", "2", "--strips", "1", "--out", "/proc/no_such_folder/job"}, nullptr);
    printf("%s", s.output.c_str());
    EXPECT_EQ(s.status, 1);
    EXPECT_TRUE(has(s.output, "FAILED at \"render the block\"")) << s.output;
    for (const char *later : {"Rational function model", "Image file", "toolkit heap"})
        EXPECT_FALSE(has(s.output, later)) << later << " ran:\n" << s.output;
}
