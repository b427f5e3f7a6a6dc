/*
 * The band solvers' pool of worker threads (tri_pool.h): one per process,
 * made on first use and grown to the largest team asked for; its workers
 * are never joined and live as long as the process. A child made by fork
 * has none of its parent's threads and makes its own pool.
 *
 * Owns the pool record (never freed) and the team of a call (on the
 * caller's stack). A wait spins briefly, as the phases of a solver are
 * short, then yields, then sleeps, so that idle workers cost nothing and a
 * loaded machine is not kept busy by waiting. Nothing here raises, shows
 * or frees an error report.
 */
#include "camera/triangulation/tri_pool.h"

#include <atomic>
#include <condition_variable>
#include <cstdlib>
#include <mutex>
#include <new>
#include <thread>

#include <unistd.h>
#if defined(__x86_64__) || defined(__i386__)
#include <immintrin.h>
#endif

/* A word that waiters watch for a change, with what a sleeping waiter
 * needs to be woken. */
typedef struct TriSignal {
    alignas(64) std::atomic<uint32_t> word{0};
    std::atomic<int32_t> sleepers{0};
    std::mutex lock;
    std::condition_variable wake;
} TriSignal;

/* The counters that arrivals and task takers change sit on lines of their
 * own, apart from the word that waiters read. */

struct TriTeam {
    int32_t size;
    alignas(64) std::atomic<int32_t> arrived{0};
    alignas(64) std::atomic<int32_t> next{0};
    TriSignal released;
};

namespace {

constexpr int SPINS = 2000;
constexpr int YIELDS = 64;

inline void pause()
{
#if defined(__x86_64__) || defined(__i386__)
    _mm_pause();
#endif
}

/* Returns once s.word differs from seen. The sleeper counts itself before
 * it reads the word and the announcer changes the word before it reads
 * the count (both sequentially consistent), so one of them sees the
 * other: no wake-up is lost. */
void waitChange(TriSignal &s, uint32_t seen)
{
    for (int i = 0; i < SPINS; i++) {
        if (s.word.load(std::memory_order_acquire) != seen) return;
        pause();
    }
    for (int i = 0; i < YIELDS; i++) {
        if (s.word.load(std::memory_order_acquire) != seen) return;
        std::this_thread::yield();
    }
    std::unique_lock<std::mutex> hold(s.lock);
    s.sleepers.fetch_add(1);
    while (s.word.load() == seen) s.wake.wait(hold);
    s.sleepers.fetch_sub(1);
}

void announce(TriSignal &s)
{
    s.word.fetch_add(1);
    if (s.sleepers.load() > 0) {
        std::lock_guard<std::mutex> hold(s.lock);
        s.wake.notify_all();
    }
}

typedef struct Pool {
    pid_t pid;
    std::mutex use;      /* held by the caller whose team runs */
    int32_t workers = 0; /* started, never more than 255 */
    /* The job: written under start.lock together with the change of
     * start.word, read by a worker under the same lock. */
    TriSignal start;
    TriTeamBody body = nullptr;
    void *context = nullptr;
    TriTeam *team = nullptr;
    int32_t joining = 0; /* workers 0 .. joining - 1 take part */
    std::atomic<int32_t> left{0};
    TriSignal finished;
} Pool;

void workerMain(Pool *pool, int32_t index, uint32_t seen)
{
    for (;;) {
        waitChange(pool->start, seen);
        TriTeamBody body;
        void *context;
        TriTeam *team;
        bool joins;
        {
            std::lock_guard<std::mutex> hold(pool->start.lock);
            seen = pool->start.word.load();
            joins = index < pool->joining;
            body = pool->body;
            context = pool->context;
            team = pool->team;
        }
        if (!joins) continue;
        body(team, index + 1, context);
        if (pool->left.fetch_sub(1) == 1) announce(pool->finished);
    }
}

std::atomic<Pool *> shared{nullptr};
std::mutex making;

/* The process's pool, null when it cannot be made. */
Pool *sharedPool()
{
    Pool *p = shared.load(std::memory_order_acquire);
    if (p && p->pid == getpid()) return p;
    std::lock_guard<std::mutex> hold(making);
    p = shared.load(std::memory_order_acquire);
    if (p && p->pid == getpid()) return p;
    /* a forked child's copy of its parent's pool has no workers: it is
     * left as it is */
    p = new (std::nothrow) Pool;
    if (!p) return nullptr;
    p->pid = getpid();
    shared.store(p, std::memory_order_release);
    return p;
}

/* Starts workers until there are `wanted`; stops at the first that cannot
 * be started. Called with pool->use held and no job running. */
void grow(Pool *pool, int32_t wanted)
{
    while (pool->workers < wanted) {
        try {
            std::thread(workerMain, pool, pool->workers, pool->start.word.load()).detach();
        } catch (...) {
            return;
        }
        pool->workers++;
    }
}

void runAlone(TriTeamBody body, void *context)
{
    TriTeam team;
    team.size = 1;
    body(&team, 0, context);
}

} // namespace

extern "C" int32_t TriPoolThreads(void)
{
    const char *text = getenv("TARVEX_THREADS");
    if (text && *text) {
        char *end = nullptr;
        const long n = strtol(text, &end, 10);
        if (end && *end == '\0' && n >= 1) return n < 256 ? (int32_t)n : 256;
    }
    const unsigned cores = std::thread::hardware_concurrency();
    return cores == 0 ? 1 : cores < 256 ? (int32_t)cores : 256;
}

extern "C" int32_t TriTeamRun(int32_t members, TriTeamBody body, void *context)
{
    if (members > 256) members = 256;
    Pool *pool = members > 1 ? sharedPool() : nullptr;
    if (!pool) {
        runAlone(body, context);
        return 1;
    }
    std::unique_lock<std::mutex> owner(pool->use, std::try_to_lock);
    if (!owner.owns_lock()) {
        runAlone(body, context);
        return 1;
    }
    grow(pool, members - 1);
    if (members > pool->workers + 1) members = pool->workers + 1;
    if (members == 1) {
        runAlone(body, context);
        return 1;
    }
    TriTeam team;
    team.size = members;
    const uint32_t finishedSeen = pool->finished.word.load();
    pool->left.store(members - 1);
    {
        std::lock_guard<std::mutex> hold(pool->start.lock);
        pool->body = body;
        pool->context = context;
        pool->team = &team;
        pool->joining = members - 1;
        pool->start.word.fetch_add(1);
    }
    if (pool->start.sleepers.load() > 0) {
        std::lock_guard<std::mutex> hold(pool->start.lock);
        pool->start.wake.notify_all();
    }
    body(&team, 0, context);
    waitChange(pool->finished, finishedSeen);
    return members;
}

extern "C" int32_t TriTeamSize(const TriTeam *team) { return team->size; }

extern "C" void TriTeamBarrier(TriTeam *team, void (*serial)(void *context), void *context)
{
    const uint32_t seen = team->released.word.load(std::memory_order_acquire);
    if (team->arrived.fetch_add(1, std::memory_order_acq_rel) == team->size - 1) {
        if (serial) serial(context);
        team->next.store(0, std::memory_order_relaxed);
        team->arrived.store(0, std::memory_order_relaxed);
        announce(team->released);
        return;
    }
    waitChange(team->released, seen);
}

extern "C" int32_t TriTeamNextTask(TriTeam *team, int32_t count)
{
    const int32_t t = team->next.fetch_add(1, std::memory_order_relaxed);
    return t < count ? t : -1;
}
