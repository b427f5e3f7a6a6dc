// Allocation failures of the standard containers for tests: this header
// replaces the global operator new and delete of the test executable (and
// so of every library it loads) by ones over malloc that can be told to
// fail at the n-th allocation from now, as the toolkit heap's test control
// fails its n-th one. Include it in exactly one file of a test executable
// (every test executable is one file). Unarmed, the replacement only
// counts.
//
// failnew::sweep runs a call with its n-th operator new failing, n = 1, 2,
// ..., until a run no longer reaches the armed failure, and gives the count
// of allocation points reached, how many runs let an exception out of the
// call (each one an abort where a C caller stands), the report texts, and
// how many runs left toolkit-heap blocks or operator new blocks behind
// (those blocks are counted here rather than reported by the leak checker
// of a sanitizer build). A
// test's own checks of each run (the block unchanged, the report shown) go
// in a check the sweep runs after every run, the last one too.
#ifndef HOST_HOSTCORE_TESTS_SUPPORT_FAILING_NEW_H
#define HOST_HOSTCORE_TESTS_SUPPORT_FAILING_NEW_H

#include "host/hostcore/kerr.h"
#include "host/hostcore/kmsc_testctl.h"

#include <gtest/gtest.h>

#if defined(__SANITIZE_ADDRESS__)
#define FAILNEW_LSAN 1
#elif defined(__has_feature)
#if __has_feature(address_sanitizer)
#define FAILNEW_LSAN 1
#endif
#endif
#ifdef FAILNEW_LSAN
#include <sanitizer/lsan_interface.h>
#endif

#include <atomic>
#include <cstdint>
#include <cstdio>
#include <cstdlib>
#include <new>
#include <string>
#include <vector>

namespace failnew {

inline std::atomic<int64_t> &armed()
{
    static std::atomic<int64_t> n{0};
    return n;
}

/* Blocks of operator new not yet deleted. */
inline std::atomic<int64_t> &liveNew()
{
    static std::atomic<int64_t> n{0};
    return n;
}

/* Makes the n-th operator new from now fail (n = 1: the next one); 0
 * disarms. Only that one fails. */
inline void failAt(int64_t n) { armed().store(n); }
/* Whether an armed failure has not yet fired. */
inline bool pending() { return armed().load() > 0; }

/* Holds an armed failure off for a scope inside a swept call (checks that
 * allocate) and arms what is left of it again at the scope's end, so that
 * the sweep still sees whether the call reached it. */
struct Paused {
    int64_t left;
    Paused() : left(armed().exchange(0)) {}
    ~Paused() { armed().store(left); }
};

inline void *allocate(size_t size, bool nothrow)
{
    int64_t n = armed().load();
    /* counts down to the failing allocation; only one thread takes it */
    while (n > 0 && !armed().compare_exchange_weak(n, n - 1)) {
    }
    if (n == 1) {
        if (nothrow) return nullptr;
        throw std::bad_alloc();
    }
    void *p = malloc(size ? size : 1);
    if (!p && !nothrow) throw std::bad_alloc();
    if (p) liveNew()++;
    return p;
}

inline void release(void *p) noexcept
{
    if (!p) return;
    liveNew()--;
    free(p);
}

/* How one call with an armed failure went. */
struct Once {
    bool fired;   /* the armed operator new was reached */
    bool escaped; /* an exception left the call */
};

/* Runs `call()` once with its n-th operator new failing. */
template <class Call> Once runFailingAt(int64_t n, Call call)
{
    Once o = {false, false};
    failAt(n);
    try {
        call();
    } catch (...) {
        o.escaped = true;
    }
    o.fired = !pending();
    failAt(0);
    return o;
}

struct Sweep {
    int64_t reached = 0;  /* allocation points a failure was placed at */
    int32_t escaped = 0;  /* runs whose exception left the call */
    int32_t leaking = 0;  /* runs that left toolkit-heap blocks behind */
    int64_t lastLeaking = 0; /* the last of those runs (its n; 0 none) */
    int64_t cleanLeft = 0;   /* blocks the last run, which reached no failure, left */
    int32_t leakingNew = 0;  /* runs that left operator new blocks behind */
    std::vector<std::string> texts; /* the report of each failing run ("" none) */
};

/* One run as a check sees it, after the call and before the sweep counts
 * what the run left on the toolkit heap. */
struct Run {
    int64_t n;        /* the operator new armed to fail (0 none) */
    bool fired;       /* the run reached it (false: a run whole, the last or n 0) */
    bool escaped;     /* an exception left the call */
    const Kerr_ErrorReport *err; /* the report the call raised, or null */
    const std::string &text;     /* its text ("" none) */
};

/* What a run's toolkit-heap blocks are counted over: from after reset()
 * (the input reset() builds outlives the run), or from before it (the check
 * frees the run's input, as a fixture made and freed for every run). A
 * whole-run sweep starts with a run that arms no failure (n 0, checked as
 * the last run is): what the process keeps from a first call (the dialog
 * root, a cache) is made before anything is counted. */
enum Span { kCall, kWholeRun };

/* Runs `call(err)` with each operator new failing in turn (at most `limit`
 * runs); `reset()` runs before each run to restore the call's input and
 * `check(run)` after it, the last run included. */
template <class Reset, class Call, class Check>
Sweep sweep(Reset reset, Call call, Check check, Span span, int64_t limit = 20000)
{
    Sweep s;
    for (int64_t n = span == kWholeRun ? 0 : 1; n <= limit; n++) {
        const int64_t before = ktc_HeapLiveBlocks(), newBefore = liveNew();
#ifdef FAILNEW_LSAN
        /* the input rebuilt after a failing run may inherit what that run
         * left in the host */
        __lsan_disable();
#endif
        reset();
#ifdef FAILNEW_LSAN
        __lsan_enable();
#endif
        const int64_t live = span == kWholeRun ? before : ktc_HeapLiveBlocks();
        const int64_t newLive = span == kWholeRun ? newBefore : liveNew().load();
        Kerr_ErrorReport *err = nullptr;
#ifdef FAILNEW_LSAN
        /* what a failing run leaves is counted below, not left to the leak
         * checker to fail the whole program */
        __lsan_disable();
#endif
        const Once once = runFailingAt(n, [&] { call(&err); });
        const bool fired = n > 0 && once.fired, escaped = once.escaped;
        /* the text is the sweep's own: its blocks are not the run's */
        const int64_t textStart = liveNew();
        const std::string text = err ? kerr_ErrorReportText(err) : "";
        const int64_t textBlocks = liveNew() - textStart;
        check(Run{n, fired, escaped, err, text});
        kerr_DeleteErrorReportEx(&err);
#ifdef FAILNEW_LSAN
        __lsan_enable();
#endif
        const int64_t left = ktc_HeapLiveBlocks() - live, newLeft = liveNew() - newLive - textBlocks;
        if (n == 0) continue;
        if (!fired) {
            s.cleanLeft = left;
            break;
        }
        s.reached++;
        s.escaped += escaped;
        if (left != 0 && getenv("FAILNEW_TRACE"))
            fprintf(stderr, "failnew: run %lld left %lld blocks (%s)\n", (long long)n, (long long)left, text.c_str());
        if (left != 0) {
            s.leaking++;
            s.lastLeaking = n;
        }
        if (newLeft != 0 && getenv("FAILNEW_TRACE"))
            fprintf(stderr, "failnew: run %lld left %lld operator new blocks (%s)\n", (long long)n, (long long)newLeft,
                    text.c_str());
        s.leakingNew += newLeft != 0;
        s.texts.push_back(text);
    }
    return s;
}

/* The sweep without checks of its own, its blocks counted over the call. */
template <class Reset, class Call> Sweep sweep(Reset reset, Call call, int64_t limit = 20000)
{
    return sweep(reset, call, [](const Run &) {}, kCall, limit);
}

/* Prints a sweep's counts under the name of what it swept. */
inline void printCounts(const Sweep &s, const std::string &stage)
{
    printf("%s: %lld allocation points reached, %d exceptions escaped, %d runs left toolkit-heap blocks\n",
           stage.c_str(), (long long)s.reached, (int)s.escaped, (int)s.leaking);
}

/* The checks of a sweep over a stage: some allocation was reached, no
 * exception left the stage, every failing run gave one of the `allowed`
 * reports or none (a library may absorb the failure, as a sort does whose
 * scratch buffer is refused), and the counts are printed. */
inline void expectContained(const Sweep &s, const char *stage, const std::vector<std::string> &allowed)
{
    EXPECT_GT(s.reached, 0) << stage;
    EXPECT_EQ(s.escaped, 0) << "exceptions out of " << stage;
    for (const std::string &t : s.texts) {
        bool known = t.empty();
        for (const std::string &a : allowed) known = known || t == a;
        EXPECT_TRUE(known) << stage << ": " << t;
    }
    printCounts(s, stage);
}

} // namespace failnew

void *operator new(size_t size) { return failnew::allocate(size, false); }
void *operator new[](size_t size) { return failnew::allocate(size, false); }
void *operator new(size_t size, const std::nothrow_t &) noexcept { return failnew::allocate(size, true); }
void *operator new[](size_t size, const std::nothrow_t &) noexcept { return failnew::allocate(size, true); }
void operator delete(void *p) noexcept { failnew::release(p); }
void operator delete[](void *p) noexcept { failnew::release(p); }
void operator delete(void *p, size_t) noexcept { failnew::release(p); }
void operator delete[](void *p, size_t) noexcept { failnew::release(p); }
void operator delete(void *p, const std::nothrow_t &) noexcept { failnew::release(p); }
void operator delete[](void *p, const std::nothrow_t &) noexcept { failnew::release(p); }

#endif
