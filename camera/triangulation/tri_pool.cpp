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
 *
 * While a computation runs, each worker keeps to a CPU of its own, none
 * the caller's thread was on when it started the computation: a system
 * that does not know which of its CPUs share a cache (a virtual machine
 * often does not) may wake a thread on the CPU of the thread that woke it
 * and part them only milliseconds later, while the whole team waits for
 * the members that share. A worker that goes to sleep may run anywhere
 * again; nothing is kept when the team has more members than the process
 * has CPUs.
 */
#include "camera/triangulation/tri_pool.h"

#include <atomic>
#include <condition_variable>
#include <cstdlib>
#include <mutex>
#include <new>
#include <thread>

#include <sched.h>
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

/* What one member hands out: its own tasks of the phase in hand, task
 * first + k * size for k = 0, 1, ... below the count. The word holds the
 * phase's number (16 bits), its task count (13), the member's first task
 * (8) and the next k (27), so that a member that takes a task learns in the
 * same step which phase it belongs to and whether it exists; a task taken
 * keeps its phase in hand until it is done. Each on a line of its own. */
typedef struct TriOwnTasks {
    alignas(64) std::atomic<uint64_t> word{0};
} TriOwnTasks;

/* A computation in phases: the members' own tasks, the count of tasks
 * done in the phase in hand, and the word that waiting members read. */
typedef struct TriPhases {
    TriPhaseStep step;
    TriPhaseTask task;
    void *context;
    int32_t size;
    uint32_t phase;
    int32_t callerCpu; /* where the caller's thread was when it began, -1 unknown */
    TriOwnTasks own[256];
    alignas(64) std::atomic<int32_t> done{0};
    std::atomic<int32_t> over{0};
    TriSignal advanced;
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

/* The CPUs a worker may use and the one it keeps to. */
typedef struct Placement {
#if defined(__linux__)
    cpu_set_t allowed;
#endif
    int32_t count; /* CPUs in `allowed`; 0 when they cannot be read */
    int32_t kept;  /* the CPU kept to, -1 none */
} Placement;

void placementInit(Placement &pl)
{
    pl.count = 0;
    pl.kept = -1;
#if defined(__linux__)
    if (sched_getaffinity(0, sizeof pl.allowed, &pl.allowed) == 0) pl.count = CPU_COUNT(&pl.allowed);
#endif
}

/* Lets the worker run on any of its CPUs again. */
void placementRelease(Placement &pl)
{
#if defined(__linux__)
    if (pl.kept >= 0 && sched_setaffinity(0, sizeof pl.allowed, &pl.allowed) == 0) pl.kept = -1;
#else
    (void)pl;
#endif
}

/* Worker `index` (member index + 1) of a team of `size` keeps to the
 * (index + 1)-th of its CPUs after the caller's, counted round; a worker
 * that joins has index + 2 <= size, so a team that fits leaves it a CPU. */
void placementKeep(Placement &pl, int32_t index, int32_t size, int32_t callerCpu)
{
#if defined(__linux__)
    if (size > pl.count) {
        placementRelease(pl);
        return;
    }
    const int32_t from = callerCpu >= 0 && callerCpu < CPU_SETSIZE ? callerCpu : CPU_SETSIZE - 1;
    int32_t cpu = -1;
    for (int32_t k = 1, seen = 0; k <= CPU_SETSIZE && cpu < 0; k++) {
        const int32_t c = (from + k) % CPU_SETSIZE;
        if (CPU_ISSET(c, &pl.allowed) && ++seen == index + 1) cpu = c;
    }
    if (cpu < 0 || cpu == pl.kept) return;
    cpu_set_t one;
    CPU_ZERO(&one);
    CPU_SET(cpu, &one);
    if (sched_setaffinity(0, sizeof one, &one) == 0) pl.kept = cpu;
#else
    (void)pl;
    (void)index;
    (void)size;
    (void)callerCpu;
#endif
}

inline int32_t currentCpu()
{
#if defined(__linux__)
    return sched_getcpu();
#else
    return -1;
#endif
}

/* Returns once s.word differs from seen. The sleeper counts itself before
 * it reads the word and the announcer changes the word before it reads
 * the count (both sequentially consistent), so one of them sees the
 * other: no wake-up is lost. A worker that waits for a computation passes
 * its placement, let go before it sleeps. */
void waitChange(TriSignal &s, uint32_t seen, Placement *idle = nullptr)
{
    for (int i = 0; i < SPINS; i++) {
        if (s.word.load(std::memory_order_acquire) != seen) return;
        pause();
    }
    for (int i = 0; i < YIELDS; i++) {
        if (s.word.load(std::memory_order_acquire) != seen) return;
        std::this_thread::yield();
    }
    if (idle) placementRelease(*idle);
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

inline uint64_t ownWord(uint32_t phase, int32_t count, int32_t first, uint32_t next)
{
    return (uint64_t)(phase & 0xffff) << 48 | (uint64_t)count << 35 | (uint64_t)first << 27 | next;
}

/* Sets up the next phase, or marks the computation over. A phase of more
 * tasks than a word can count runs here, on this member alone. */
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
        p.phase++;
        /* task t is member (t + affinity) mod size's own */
        const int32_t a = (affinity % p.size + p.size) % p.size;
        for (int32_t m = 0; m < p.size; m++)
            p.own[m].word.store(ownWord(p.phase, count, ((m - a) % p.size + p.size) % p.size, 0),
                                std::memory_order_release);
        break;
    }
    announce(p.advanced);
}

/* A member (0 .. size - 1): takes its own tasks, then those left to the
 * others, and waits for the next phase when none is left; the member that
 * finishes a phase's last task sets up the next. A member that takes from
 * a word of a phase already over finds its tasks gone. */
void member(TriPhases &p, int32_t index)
{
    const int32_t size = p.size;
    for (;;) {
        const uint32_t seen = p.advanced.word.load(std::memory_order_acquire);
        if (p.over.load(std::memory_order_acquire)) return;
        int32_t t = -1, count = 0;
        for (int32_t j = 0; j < size && t < 0; j++) {
            TriOwnTasks &o = p.own[(index + j) % size];
            uint64_t w = o.word.load(std::memory_order_acquire);
            for (int pass = 0; pass < 2 && t < 0; pass++) {
                count = (int32_t)(w >> 35 & 0x1fff);
                const int64_t task = (int64_t)(w >> 27 & 0xff) + (int64_t)(w & 0x7ffffff) * size;
                if (task >= count) break;
                if (pass == 0) {
                    w = o.word.fetch_add(1, std::memory_order_acq_rel);
                    continue;
                }
                t = (int32_t)task;
            }
        }
        if (t < 0) {
            waitChange(p.advanced, seen);
            continue;
        }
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
    Placement place;
    placementInit(place);
    for (;;) {
        waitChange(pool->start, seen, &place);
        TriPhases *job;
        bool joins;
        {
            std::lock_guard<std::mutex> hold(pool->start.lock);
            seen = pool->start.word.load();
            joins = index < pool->joining;
            job = pool->job;
        }
        if (!joins) continue;
        placementKeep(place, index, job->size, job->callerCpu);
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

namespace {

/* The phases on a team whose size is known before the first step runs:
 * *size is set to it first. */
int32_t runPhases(int32_t members, TriPhaseStep step, TriPhaseTask task, void *context, int32_t *size)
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
    if (size) *size = members;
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
    phases.callerCpu = currentCpu();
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

/* TriTeamRun as one phase of a task for every member. */
typedef struct TeamJob {
    TriTeamBody body;
    void *context;
    int32_t size;
    int32_t stepped;
} TeamJob;

int32_t teamStep(void *context, int32_t *)
{
    TeamJob &job = *(TeamJob *)context;
    return job.stepped++ == 0 ? job.size : 0;
}

void teamTask(void *context, int32_t t)
{
    TeamJob &job = *(TeamJob *)context;
    job.body(job.context, t, job.size);
}

} // namespace

extern "C" int32_t TriTeamRunPhases(int32_t members, TriPhaseStep step, TriPhaseTask task, void *context)
{
    return runPhases(members, step, task, context, nullptr);
}

extern "C" int32_t TriTeamRun(int32_t members, TriTeamBody body, void *context)
{
    TeamJob job{body, context, 1, 0};
    return runPhases(members, teamStep, teamTask, &job, &job.size);
}
