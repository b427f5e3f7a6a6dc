/*
 * The worker threads of the band solvers: one pool per process, made on
 * first use, and a computation in phases run on a team of the caller and
 * some of the pool's workers.
 *
 * A phase is a number of tasks that may run at the same time; between two
 * phases one member runs the step that sets up the next. A task is first
 * offered to one member (the step says which, so that a member may find
 * the rows it worked on in the phase before in its cache), then to any
 * that has finished its own, so a member that the system holds back
 * delays no other. Which member runs a task, and how many members there
 * are, must not change what the task computes: a caller whose tasks are
 * fixed by the problem alone gets the same results at every team size.
 *
 * Nothing here raises or shows an error report: a worker that cannot be
 * started leaves the team smaller, down to the caller alone.
 */
#ifndef CAMERA_TRIANGULATION_TRI_POOL_H
#define CAMERA_TRIANGULATION_TRI_POOL_H

#include <stdint.h>

#ifdef __cplusplus
extern "C" {
#endif

/* Tasks a phase may have for its members to share; a phase of more runs on
 * one member. */
#define TRI_PHASE_TASKS 4096

/* Sets up the next phase and returns its number of tasks; 0 (or less) ends
 * the computation. Runs with every task of the phase before done. Task t
 * is offered first to member (t + *affinity) mod the team's size; it may
 * leave *affinity at 0. */
typedef int32_t (*TriPhaseStep)(void *context, int32_t *affinity);
/* Runs task `task` (0 .. count - 1) of the phase in hand. */
typedef void (*TriPhaseTask)(void *context, int32_t task);

/* The threads a parallel solver may use: TARVEX_THREADS when it is a count
 * from 1 (at most 256), else the machine's cores. Read at every call. */
int32_t TriPoolThreads(void);

/* The members worth asking for a computation whose phases hold about
 * `phaseWork` multiply-adds each, `totalWork` in all: one for every
 * `memberWork` of a phase, at most TriPoolThreads(), and 1 when the whole
 * is less than 2^22 (about a millisecond on one core), too little to wake a
 * team for. */
int32_t TriPoolMembers(int64_t phaseWork, int64_t totalWork, int64_t memberWork);

/*
 * Runs the phases that step sets up, their tasks on at most `members`
 * threads, the caller's among them, and returns when the last step has
 * returned 0 and every member has left. The first step runs on the
 * caller's thread, each later one on the member that finished the last
 * task of the phase before. The team is smaller when the pool has fewer
 * workers (a thread that could not be started) or is in use by another
 * caller; with one member everything runs on the caller's thread, the
 * tasks of a phase in their order. Returns the team's size.
 */
int32_t TriTeamRunPhases(int32_t members, TriPhaseStep step, TriPhaseTask task, void *context);

/* Runs body once for every member 0 .. size - 1 of a team of at most
 * `members` threads, the caller's among them, all at the same time, and
 * returns the team's size once every call has returned. The team is
 * smaller as with TriTeamRunPhases; with one member body runs once, on the
 * caller's thread, with size 1. Members may wait for one another: every
 * call is under way while any is waiting, and a call whose thread is held
 * back is taken over by a member that has finished its own. */
typedef void (*TriTeamBody)(void *context, int32_t member, int32_t size);
int32_t TriTeamRun(int32_t members, TriTeamBody body, void *context);

#ifdef __cplusplus
}
#endif

#endif
