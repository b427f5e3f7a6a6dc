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
#include "blockkit/core/tests/support/plugincall.h"
#include "host/hostcore/kmsc.h"
#include "host/hostcore/kstr.h"
#include "host/hostcore/kxfr.h"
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

using ::PluginCall; /* the record the test plug-ins log per call */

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
    void replaceOnEdit(int32_t on) const
    {
        if (auto f = fn<void (*)(int32_t)>("PluginControl_ReplaceOnEdit")) f(on);
    }
    void undefinedKindXForm(int32_t on) const
    {
        if (auto f = fn<void (*)(int32_t)>("PluginControl_UndefinedKindXForm")) f(on);
    }
    /* The name of the plug-in's own sub-transform kind. */
    std::string sensorKindName() const
    {
        auto f = fn<const char *(*)(void)>("PluginControl_SensorKindName");
        return f ? f() : "";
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
    for (const Link &l : chain) s += "  " + l.function + " [" + std::to_string(l.severity) + "] " + l.text + "\n";
    return s.empty() ? "  (no report)\n" : s;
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
 * Transforms for the editing tests. A sub-transform's name selects its kind;
 * every name a test uses is made a counter kind, whose data is a heap int32
 * (the test plug-ins' XFormEdit adds 100 to it).
 */
inline void *counterCopy(const void *data, Kerr_ErrorReport **err)
{
    KERR_CLEAR(err);
    int32_t *copy = (int32_t *)kmsc_HeapMalloc(sizeof *copy);
    if (!copy) {
        KERR_RAISE(err, 2, nullptr, "Out of memory for a counter");
        return nullptr;
    }
    *copy = *(const int32_t *)data;
    return copy;
}
inline void counterFree(void *data) { kmsc_HeapFree(data); }
inline int32_t counterSame(const void *a, const void *b) { return *(const int32_t *)a == *(const int32_t *)b; }

/* Makes `name` a counter kind (again: the host accepts the same functions). */
inline void defineCounterKind(const std::string &name)
{
    Kxfr_SubXFormKind kind = {counterCopy, counterFree, nullptr, nullptr, counterSame};
    Kerr_ErrorReport *err = nullptr;
    kxfr_SubXFormKindDefine(name.c_str(), &kind, &err);
    EXPECT_EQ(err, nullptr) << "cannot define the kind " << name;
    kerr_DeleteErrorReportEx(&err);
}

/* A transform of counter sub-transforms named `names` holding `values`. */
inline Kxfr_XForm *makeXForm(const std::vector<std::string> &names, const std::vector<int32_t> &values)
{
    for (const std::string &name : names) defineCounterKind(name);
    int32_t count = (int32_t)names.size();
    char **n = (char **)kmsc_HeapMalloc(sizeof(char *) * names.size());
    void **d = (void **)kmsc_HeapMalloc(sizeof(void *) * names.size());
    for (int32_t i = 0; i < count; i++) {
        n[i] = kstr_Duplicate(names[i].c_str());
        int32_t *counter = (int32_t *)kmsc_HeapMalloc(sizeof *counter);
        *counter = values[i];
        d[i] = counter;
    }
    Kerr_ErrorReport *err = nullptr;
    Kxfr_XForm *x = kxfr_XFormDataSet(0, count, n, d, &err);
    EXPECT_EQ(err, nullptr) << "cannot build a test transform";
    kerr_DeleteErrorReportEx(&err);
    return x;
}

/* The sub-transforms of a transform, as the host lends them. */
struct XFormParts {
    int32_t count = 0;
    char **names = nullptr;
    void **datas = nullptr;
    std::vector<std::string> nameList() const { return std::vector<std::string>(names, names + count); }
    std::vector<int32_t> values() const
    {
        std::vector<int32_t> v;
        for (int32_t i = 0; i < count; i++) v.push_back(*(const int32_t *)datas[i]);
        return v;
    }
};

inline XFormParts xformParts(Kxfr_XForm *x)
{
    XFormParts p;
    Kerr_ErrorReport *err = nullptr;
    kxfr_XFormDataGet(x, &p.count, &p.names, &p.datas, &err);
    EXPECT_EQ(err, nullptr) << "cannot split a transform";
    kerr_DeleteErrorReportEx(&err);
    return p;
}

inline void freeXForm(Kxfr_XForm *transform)
{
    Kerr_ErrorReport *err = nullptr;
    kxfr_XFormFree(&transform, &err);
    EXPECT_EQ(err, nullptr);
    kerr_DeleteErrorReportEx(&err);
}

} // namespace harness

#endif
