/*
 * Test harness of the block model core: plug-in folders made of links to the
 * test plug-ins, the call logs the test plug-ins keep, printed report chains
 * split into links, and scenarios run in a forked child so that each one
 * builds the process-wide plug-in registry afresh.
 */
#ifndef BLOCKKIT_CORE_TESTS_SUPPORT_HARNESS_H
#define BLOCKKIT_CORE_TESTS_SUPPORT_HARNESS_H

#include "blockkit/core/dispatch.h"
#include "blockkit/core/loader.h"
#include "host/hostcore/kmsc.h"
#include "host/hostcore/kstr.h"
#include "host/hostcore/kerr_testctl.h"

#include <gtest/gtest.h>

#include <cstdlib>
#include <cstring>
#include <dlfcn.h>
#include <functional>
#include <sstream>
#include <string>
#include <sys/stat.h>
#include <sys/wait.h>
#include <unistd.h>
#include <vector>

namespace harness {

/* Mirrors the record that the test plug-ins log per call. */
struct PluginCall {
    char entry[48];
    void *model;
    int32_t ints[6];
    double doubles[8];
    const void *pointers[6];
    int32_t imageStillListed;
};

inline std::string pluginPath(const std::string &stem) { return std::string(KT_PLUGIN_DIR) + "/" + stem + ".dll"; }

inline std::string scratchRoot()
{
    const char *tmp = getenv("TARVEX_TMPDIR");
    std::string root = std::string(tmp ? tmp : "/tmp") + "/blockcore_" + std::to_string(getpid());
    mkdir(tmp ? tmp : "/tmp", 0700);
    mkdir(root.c_str(), 0700);
    return root;
}

/* A folder holding links to the named test plug-ins. */
inline std::string pluginFolder(const std::string &name, const std::vector<std::string> &stems)
{
    std::string dir = scratchRoot() + "/" + name;
    mkdir(dir.c_str(), 0700);
    for (const std::string &s : stems) {
        std::string link = dir + "/" + s + ".dll";
        unlink(link.c_str());
        if (symlink(pluginPath(s).c_str(), link.c_str()) != 0) ADD_FAILURE() << "cannot link " << link;
    }
    return dir;
}

/* The call log of a loaded test plug-in, found by the path it was loaded from. */
struct PluginLog {
    void *handle = nullptr;
    explicit PluginLog(const std::string &path) { handle = dlopen(path.c_str(), RTLD_NOW | RTLD_NOLOAD); }
    ~PluginLog()
    {
        if (handle) dlclose(handle);
    }
    template <typename F> F fn(const char *name) const { return handle ? (F)dlsym(handle, name) : nullptr; }
    std::vector<PluginCall> calls() const
    {
        auto get = fn<const PluginCall *(*)(int32_t *)>("PluginControl_Calls");
        std::vector<PluginCall> out;
        if (!get) return out;
        int32_t n = 0;
        const PluginCall *c = get(&n);
        out.assign(c, c + n);
        return out;
    }
    std::vector<std::string> entries() const
    {
        std::vector<std::string> out;
        for (const PluginCall &c : calls()) out.push_back(c.entry);
        return out;
    }
    void reset() const
    {
        if (auto f = fn<void (*)(void)>("PluginControl_Reset")) f();
    }
    void acceptXForm(const char *name) const
    {
        if (auto f = fn<void (*)(const char *)>("PluginControl_AcceptXForm")) f(name);
    }
};

/* One link of a printed chain: "function:line [severity] text". */
struct Link {
    std::string function;
    int severity;
    std::string text;
};

inline std::vector<Link> printedChain(int32_t index)
{
    std::vector<Link> links;
    const char *text = ktc_PrintedReportText(index);
    std::istringstream in(text ? text : "");
    std::string line;
    while (std::getline(in, line)) {
        size_t colon = line.find(':');
        size_t open = line.find(" [", colon);
        size_t close = line.find("] ", open);
        if (colon == std::string::npos || open == std::string::npos || close == std::string::npos) continue;
        links.push_back({line.substr(0, colon), atoi(line.c_str() + open + 2), line.substr(close + 2)});
    }
    return links;
}

inline std::string describe(const std::vector<Link> &chain)
{
    std::string s;
    for (const Link &l : chain) s += l.function + " [" + std::to_string(l.severity) + "] " + l.text + "\n";
    return s;
}

/* Failures found inside a forked child, sent back to the parent. */
inline std::string &childFailures()
{
    static std::string failures;
    return failures;
}

#define CHILD_CHECK(cond, message)                                                              \
    do {                                                                                        \
        if (!(cond)) {                                                                          \
            std::ostringstream os_;                                                             \
            os_ << __FILE__ << ":" << __LINE__ << ": " << #cond << ": " << message << "\n";   \
            harness::childFailures() += os_.str();                                              \
        }                                                                                       \
    } while (0)

/* The exit code a child body may set to tell the parent something. */
inline int &childExitCode()
{
    static int code = 0;
    return code;
}

/* Runs body in a forked child (fresh registry); its CHILD_CHECK failures fail
 * the test. Returns the child's exit code (-1 when it did not exit normally). */
inline int inFreshProcess(const std::string &scenario, const std::function<void()> &body)
{
    int fds[2];
    if (pipe(fds) != 0) {
        ADD_FAILURE() << "pipe";
        return -1;
    }
    pid_t pid = fork();
    if (pid < 0) {
        ADD_FAILURE() << "fork";
        return -1;
    }
    if (pid == 0) {
        close(fds[0]);
        ktc_PrintedReportsQuiet(1);
        childFailures().clear();
        childExitCode() = 0;
        body();
        const std::string &f = childFailures();
        ssize_t ignored = write(fds[1], f.data(), f.size());
        (void)ignored;
        close(fds[1]);
        _exit(childExitCode());
    }
    close(fds[1]);
    std::string failures;
    char buf[4096];
    ssize_t n;
    while ((n = read(fds[0], buf, sizeof buf)) > 0) failures.append(buf, (size_t)n);
    close(fds[0]);
    int status = 0;
    waitpid(pid, &status, 0);
    EXPECT_TRUE(WIFEXITED(status)) << scenario << ": child ended abnormally";
    EXPECT_EQ(failures, "") << "scenario: " << scenario;
    return WIFEXITED(status) ? WEXITSTATUS(status) : -1;
}

inline std::vector<std::string> titles(Kstr_StringList *list)
{
    std::vector<std::string> out;
    for (int32_t i = 0; list && i < list->count; i++) out.push_back(list->strings[i]);
    return out;
}

inline std::string joined(const std::vector<std::string> &v)
{
    std::string s;
    for (const std::string &x : v) s += (s.empty() ? "" : ", ") + x;
    return "[" + s + "]";
}

/*
 * Transforms, until the host's transform library is wired in: the layout of
 * blockkit's stand-in transform record (a count of sub-transforms, each a
 * name and an opaque data pointer; names and arrays on the toolkit heap).
 */
struct StandinXForm {
    int32_t count;
    char **names;
    void **datas;
};

inline Kxfr_XForm *makeXForm(const std::vector<std::string> &names, const std::vector<void *> &datas)
{
    StandinXForm *x = (StandinXForm *)kmsc_HeapMalloc(sizeof *x);
    x->count = (int32_t)names.size();
    x->names = (char **)kmsc_HeapMalloc(sizeof(char *) * names.size());
    x->datas = (void **)kmsc_HeapMalloc(sizeof(void *) * names.size());
    for (size_t i = 0; i < names.size(); i++) {
        x->names[i] = kstr_Duplicate(names[i].c_str());
        x->datas[i] = datas[i];
    }
    return (Kxfr_XForm *)x;
}

inline const StandinXForm *xformParts(const Kxfr_XForm *x) { return (const StandinXForm *)x; }

inline void freeXForm(Kxfr_XForm *transform)
{
    StandinXForm *x = (StandinXForm *)transform;
    if (!x) return;
    for (int32_t i = 0; i < x->count; i++) kmsc_HeapFree(x->names[i]);
    kmsc_HeapFree(x->names);
    kmsc_HeapFree(x->datas);
    kmsc_HeapFree(x);
}

} // namespace harness

#endif
