/*
 * The band solvers' pool of worker threads (tri_pool.h): one per process,
 * made on first use and grown to the largest team asked for; its workers
 * are never joined and live as long as the process. A child made by fork
 * has none of its parent's threads and makes its own pool.
 *
 * Owns the pool record (never freed) and the phases of a call (on the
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

/* A computation in phases. `state` holds the phase's number (high half)
 * and its task count (low half); claimed[t] the number of the last phase
 * in which task t was taken, so that taking a task is one exchange on its
 * own word, and a member that takes one while it still holds an older
 * phase's number learns so from `state` and gives it up. A task taken in
 * the phase in hand keeps the phase in hand until it is done. The counters
 * sit on lines of their own, apart from the word that waiting members read. */
typedef struct TriPhases {
    TriPhaseStep step;
    TriPhaseTask task;
    void *context;
    int32_t size;
    uint32_t phase;
    alignas(64) std::atomic<uint64_t> state{0};
    std::atomic<int32_t> affinity{0};
    alignas(64) std::atomic<int32_t> done{0};
    std::atomic<int32_t> over{0};
    TriSignal advanced;
    std::atomic<uint32_t> claimed[TRI_PHASE_TASKS];
} TriPhases;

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

/* Sets up the next phase, or marks the computation over. A phase of more
 * tasks than the claims can hold runs here, on this member alone. */
void advance(TriPhases &p)
{
    for (;;) {
        int32_t affinity = 0;
        const int32_t count = p.step(p.context, &affinity);
        if (count <= 0) {
            p.over.store(1);
            break;
        }
        if (count > TRI_PHASE_TASKS) {
            for (int32_t t = 0; t < count; t++) p.task(p.context, t);
            continue;
        }
        p.done.store(0, std::memory_order_relaxed);
        p.affinity.store(affinity, std::memory_order_relaxed);
        p.phase++;
        p.state.store((uint64_t)p.phase << 32 | (uint32_t)count);
        break;
    }
    announce(p.advanced);
}

/* Takes task t for phase `phase` unless it was taken in it already. */
inline bool take(TriPhases &p, int32_t t, uint32_t phase)
{
    uint32_t was = p.claimed[t].load(std::memory_order_relaxed);
    while (was < phase)
        if (p.claimed[t].compare_exchange_weak(was, phase)) return true;
    return false;
}

/* A member (0 .. size - 1): takes the tasks the phase offers it first,
 * task t to member (t + affinity) mod size, then any left, and waits for
 * the next phase when none is left; the member that finishes a phase's
 * last task sets up the next. */
void member(TriPhases &p, int32_t index)
{
    for (;;) {
        const uint32_t seen = p.advanced.word.load(std::memory_order_acquire);
        if (p.over.load(std::memory_order_acquire)) return;
        const uint64_t state = p.state.load();
        const uint32_t phase = (uint32_t)(state >> 32);
        const int32_t count = (int32_t)(uint32_t)state, size = p.size;
        const int32_t own = ((index - p.affinity.load(std::memory_order_relaxed)) % size + size) % size;
        int32_t t = -1;
        for (int32_t q = own; q < count && t < 0; q += size)
            if (take(p, q, phase)) t = q;
        for (int32_t q = 0; q < count && t < 0; q++)
            if (take(p, q, phase)) t = q;
        if (t < 0) {
            waitChange(p.advanced, seen);
            continue;
        }
        /* taken while the phase in hand was still this one: it is its task */
        if ((uint32_t)(p.state.load() >> 32) != phase) continue;
        p.task(p.context, t);
        if (p.done.fetch_add(1, std::memory_order_acq_rel) == count - 1) advance(p);
    }
}

typedef struct Pool {
    pid_t pid;
    std::mutex use;      /* held by the caller whose phases run */
    int32_t workers = 0; /* started, never more than 255 */
    /* The job: written under start.lock together with the change of
     * start.word, read by a worker under the same lock. */
    TriSignal start;
    TriPhases *job = nullptr;
    int32_t joining = 0; /* workers 0 .. joining - 1 take part */
    std::atomic<int32_t> left{0};
    TriSignal finished;
} Pool;

void workerMain(Pool *pool, int32_t index, uint32_t seen)
{
    for (;;) {
        waitChange(pool->start, seen);
        TriPhases *job;
        bool joins;
        {
            std::lock_guard<std::mutex> hold(pool->start.lock);
            seen = pool->start.word.load();
            joins = index < pool->joining;
            job = pool->job;
        }
        if (!joins) continue;
        member(*job, index + 1);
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

/* The phases on the caller's thread alone, each phase's tasks in order. */
void runAlone(TriPhaseStep step, TriPhaseTask task, void *context)
{
    int32_t affinity = 0;
    for (int32_t count; (count = step(context, &affinity)) > 0;)
        for (int32_t t = 0; t < count; t++) task(context, t);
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

extern "C" int32_t TriPoolMembers(int64_t phaseWork, int64_t totalWork, int64_t memberWork)
{
    if (totalWork < ((int64_t)1 << 22) || memberWork < 1) return 1;
    const int64_t members = phaseWork / memberWork, threads = TriPoolThreads();
    return members < 1 ? 1 : members > threads ? (int32_t)threads : (int32_t)members;
}

extern "C" int32_t TriTeamRunPhases(int32_t members, TriPhaseStep step, TriPhaseTask task, void *context)
{
    if (members > 256) members = 256;
    Pool *pool = members > 1 ? sharedPool() : nullptr;
    std::unique_lock<std::mutex> owner;
    if (pool) owner = std::unique_lock<std::mutex>(pool->use, std::try_to_lock);
    if (pool && owner.owns_lock()) {
        grow(pool, members - 1);
        if (members > pool->workers + 1) members = pool->workers + 1;
    } else {
        members = 1;
    }
    if (members == 1) {
        runAlone(step, task, context);
        return 1;
    }
    TriPhases phases;
    phases.step = step;
    phases.task = task;
    phases.context = context;
    phases.size = members;
    phases.phase = 0;
    for (std::atomic<uint32_t> &c : phases.claimed) c.store(0, std::memory_order_relaxed);
    advance(phases);
    if (phases.over.load()) return members;
    const uint32_t finishedSeen = pool->finished.word.load();
    pool->left.store(members - 1);
    {
        std::lock_guard<std::mutex> hold(pool->start.lock);
        pool->job = &phases;
        pool->joining = members - 1;
        pool->start.word.fetch_add(1);
    }
    if (pool->start.sleepers.load() > 0) {
        std::lock_guard<std::mutex> hold(pool->start.lock);
        pool->start.wake.notify_all();
    }
    member(phases, 0);
    waitChange(pool->finished, finishedSeen);
    return members;
}
