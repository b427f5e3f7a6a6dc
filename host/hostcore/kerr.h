/*
 * Chained error reports of the toolkit.
 *
 * A report carries the raising function's name, the source line, a severity
 * (2 failure, 1 warning, 0 a report that only passes a callee's failure on),
 * a text, and the callee's report as its previous link. The chain belongs to
 * whoever holds the newest link; deleting that link deletes the whole chain.
 *
 * Every operation that can fail takes the address of a report pointer as its
 * last parameter, clears it on entry, gives each callee a local report, tests
 * it after the call, and raises with KERR_RAISE, which takes over the callee's
 * chain as the previous link.
 */
#ifndef HOSTCORE_KERR_H
#define HOSTCORE_KERR_H

#include <stdint.h>

#ifdef __cplusplus
extern "C" {
#endif

typedef struct Kerr_ErrorReport Kerr_ErrorReport;

/*
 * Makes a report and stores it in *err. The report takes ownership of
 * `previous` (may be null). The text is printf-style; the argument list is
 * closed by a null pointer, which the formatter never reads as a value.
 * With err null the new report (and with it `previous`) is deleted at once:
 * an operation whose caller gave no out-parameter discards its report unshown.
 * Should *err already hold a report, that chain is deleted first.
 * Returns the new report (null when err was null or memory ran out; then a
 * static "out of memory" report is stored so that the failure is not lost).
 */
Kerr_ErrorReport *kerr_CreateErrorReport(const char *function, int32_t line, int32_t severity,
                                         Kerr_ErrorReport *previous, Kerr_ErrorReport **err,
                                         const char *format, ...);

/*
 * Shows the chain, newest link first. Mode 0 shows a message box of the
 * report, mode 1 writes it to the session log; here both are written to
 * stderr and kept for test control. `parent` is the frame a box would belong
 * to (ignored). A null report prints nothing.
 */
void kerr_PrintErrorReport(const Kerr_ErrorReport *report, int32_t mode, void *parent);

/* Deletes the chain *report (null accepted) and clears the pointer. */
void kerr_DeleteErrorReportEx(Kerr_ErrorReport **report);

/* Accessors of one link. */
const char *kerr_ErrorReportFunction(const Kerr_ErrorReport *report);
int32_t kerr_ErrorReportLine(const Kerr_ErrorReport *report);
int32_t kerr_ErrorReportSeverity(const Kerr_ErrorReport *report);
const char *kerr_ErrorReportText(const Kerr_ErrorReport *report);
const Kerr_ErrorReport *kerr_ErrorReportPrevious(const Kerr_ErrorReport *report);

#ifdef __cplusplus
}
#endif

/* Clears an out-parameter on entry; a null address is allowed. */
#define KERR_CLEAR(err) do { if (err) *(err) = 0; } while (0)

/*
 * The one raising idiom: KERR_RAISE(err, severity, previous, "format", args...)
 * raises under the calling function's own name. KERR_RAISE_AS names the
 * function explicitly where the reported name differs from the C name.
 */
#define KERR_RAISE(err, severity, previous, ...) \
    kerr_CreateErrorReport(__func__, __LINE__, (severity), (previous), (err), __VA_ARGS__, (void *)0)
#define KERR_RAISE_AS(name, err, severity, previous, ...) \
    kerr_CreateErrorReport((name), __LINE__, (severity), (previous), (err), __VA_ARGS__, (void *)0)

#endif
