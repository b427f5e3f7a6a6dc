/*
 * The worker threads of the band solvers: one pool per process, made on
 * first use, and the team of a parallel call (the caller and some of the
 * pool's workers) with its barrier and its tasks.
 *
 * A team runs one body on every member; the members meet at barriers, and
 * between two barriers take numbered tasks until none is left. Which member
 * runs a task, and how many members there are, must not change what the
 * task computes: a caller that splits its work into tasks fixed by the
 * problem alone gets the same results at every team size.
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

typedef struct TriTeam TriTeam;

/* Runs on every member of a team; member 0 is the caller's thread. */
typedef void (*TriTeamBody)(TriTeam *team, int32_t member, void *context);

/* The threads a parallel solver may use: TARVEX_THREADS when it is a count
 * from 1 (at most 256), else the machine's cores. Read at every call. */
int32_t TriPoolThreads(void);

/*
 * Runs body(team, member, context) on at most `members` threads, the
 * caller's among them, and returns when every member has left it. The team
 * is smaller when the pool has fewer workers (a thread that could not be
 * started) or is in use by another caller; with one member the body runs on
 * the caller's thread alone. Returns the team's size.
 */
int32_t TriTeamRun(int32_t members, TriTeamBody body, void *context);

int32_t TriTeamSize(const TriTeam *team);

/* Every member waits for all others; the last to arrive runs
 * serial(context) (when not null) before any goes on, and the tasks start
 * again from 0. */
void TriTeamBarrier(TriTeam *team, void (*serial)(void *context), void *context);

/* The next task of those numbered 0 .. count - 1 since the last barrier,
 * each handed out once to one member; -1 when none is left. */
int32_t TriTeamNextTask(TriTeam *team, int32_t count);

#ifdef __cplusplus
}
#endif

#endif
