/*
 * The memory report of a tie-matching stage whose work arrays are standard
 * containers: a stage's body is a function-try-block whose handler,
 * TIE_STAGE_MEMORY_CATCH, turns a failed allocation of a container
 * (std::bad_alloc, or std::length_error for a size past the container's
 * reach) into the stage's report of severity 2 under its own name, so that
 * no exception leaves the extern "C" stage. A stage that holds layers or
 * heap blocks guards the block between opening and its clean-up the same
 * way, so that the clean-up runs; elsewhere what the stage had changed
 * stays as it was when the allocation failed.
 */
#ifndef BLOCKKIT_AUTOMATCH_MEMORY_GUARD_H
#define BLOCKKIT_AUTOMATCH_MEMORY_GUARD_H

#include "host/hostcore/kerr.h"

#include <new>
#include <stdexcept>

/* Raises `text` under `function`, over any report the stage had raised. */
inline void TieStageMemoryReport(const char *function, Kerr_ErrorReport **err, const char *text)
{
    Kerr_ErrorReport *previous = err ? *err : nullptr;
    if (err) *err = nullptr;
    KERR_RAISE_AS(function, err, 2, previous, "%s", text);
}

#define TIE_STAGE_MEMORY_CATCH(err, text)                                  \
    catch (const std::bad_alloc &) { TieStageMemoryReport(__func__, (err), (text)); } \
    catch (const std::length_error &) { TieStageMemoryReport(__func__, (err), (text)); }

#endif
