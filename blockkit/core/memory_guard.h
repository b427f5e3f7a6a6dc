/*
 * The memory report of an entry point whose work storage is standard
 * containers or strings. Such a function's body is a function-try-block
 * whose handler turns a failed allocation (std::bad_alloc, or
 * std::length_error for a size past a container's reach) into a report of
 * severity 2 under the function's own name, so that no exception leaves an
 * extern "C" function:
 *
 *   MEMORY_FAILURE_CATCH(err, text)  raises `text` into the caller's report,
 *                                    over any report the function had raised;
 *   MEMORY_FAILURE_CATCH_AS(name, err, text)
 *                                    the same under a name of the caller's
 *                                    choosing (a dispatcher raises under the
 *                                    command it runs);
 *   MEMORY_FAILURE_SHOW(text)        for an entry point with no report
 *                                    parameter: shows `text` and deletes it.
 *
 * A function that returns a value cannot fall off the end of such a
 * handler: it puts `try { ... }` round its body, the handler after it and
 * its failure value's return after the handler.
 *
 * A function that holds files, layers or heap blocks guards the block
 * between opening and its clean-up the same way, so that the clean-up runs;
 * elsewhere what the function had changed stays as it was when the
 * allocation failed.
 */
#ifndef BLOCKKIT_CORE_MEMORY_GUARD_H
#define BLOCKKIT_CORE_MEMORY_GUARD_H

#include "host/hostcore/kerr.h"

#include <new>
#include <stdexcept>

/* Raises `text` under `function`, over any report the function had raised. */
inline void MemoryFailureReport(const char *function, Kerr_ErrorReport **err, const char *text)
{
    Kerr_ErrorReport *previous = err ? *err : nullptr;
    if (err) *err = nullptr;
    KERR_RAISE_AS(function, err, 2, previous, "%s", text);
}

/* Shows `text` under `function` where no caller takes a report. */
inline void MemoryFailureShow(const char *function, const char *text)
{
    Kerr_ErrorReport *report = nullptr;
    MemoryFailureReport(function, &report, text);
    kerr_PrintErrorReport(report, 0, 0);
    kerr_DeleteErrorReportEx(&report);
}

#define MEMORY_FAILURE_CATCH(err, text)                                                 \
    catch (const std::bad_alloc &) { MemoryFailureReport(__func__, (err), (text)); }    \
    catch (const std::length_error &) { MemoryFailureReport(__func__, (err), (text)); }

#define MEMORY_FAILURE_CATCH_AS(name, err, text)                                        \
    catch (const std::bad_alloc &) { MemoryFailureReport((name), (err), (text)); }      \
    catch (const std::length_error &) { MemoryFailureReport((name), (err), (text)); }

#define MEMORY_FAILURE_SHOW(text)                                                       \
    catch (const std::bad_alloc &) { MemoryFailureShow(__func__, (text)); }             \
    catch (const std::length_error &) { MemoryFailureShow(__func__, (text)); }

#endif
