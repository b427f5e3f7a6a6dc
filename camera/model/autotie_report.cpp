/*
 * Commands of the tie-point text frame "tedit": the warnings of the last
 * automatic tie-point run printed on the default line printer (printtext),
 * written to a file (savetext) or written to the host's log before the
 * frame goes (closetext). Each hands its error report to the host calls it
 * makes and raises none of its own.
 *
 * The printer command runs without a shell: its arguments are never
 * interpreted, whatever the temporary folder's name holds.
 */
#include "camera/model/autotie.h"

#include "host/hostcore/kfio.h"
#include "blockkit/core/memory_guard.h"
#include "host/hostcore/kmsc.h"
#include "host/hostcore/ksmg.h"
#include "host/scriptui/koml.h"
#include "host/scriptui/koml_text.h"

#include <cerrno>
#include <sys/wait.h>
#include <unistd.h>

/* The whole text as a new string and its length; null when there is no
 * text part. */
static char *textRead(FrameModelInfo *model, int32_t *length, Kerr_ErrorReport **err)
{
    *length = 0;
    if (!model) return nullptr;
    char *text = koml_TextGetString(model->TextReport.textarea, err);
    if (!text || (err && *err)) {
        kmsc_HeapFree(text);
        return nullptr;
    }
    *length = koml_TextGetLastPosition(model->TextReport.textarea, err);
    if (err && *err) {
        kmsc_HeapFree(text);
        return nullptr;
    }
    return text;
}

/* Writes the text to a new or truncated file; 1 when written. */
static int32_t textWrite(const char *path, const char *text, int32_t length, Kerr_ErrorReport **err)
{
    Kfio_Stream *stream = kfio_Open(path, "w", err);
    if (!stream || (err && *err)) return 0;
    kfio_FileWriteSequential(stream, text, length, 0, 0, err);
    int32_t written = !(err && *err);
    if (written) kfio_Close(stream, err);
    else kfio_Close(stream, nullptr);
    return written && !(err && *err);
}

/* Runs "lp -c path" and waits for it. A wait broken by a signal is taken
 * up again; any other failure (ECHILD when the process ignores SIGCHLD and
 * the child was reaped for it) ends the wait. */
static void printerRun(const char *path)
{
    pid_t child = fork();
    if (child < 0) return;
    if (child == 0) {
        char *const argv[] = {(char *)"lp", (char *)"-c", (char *)path, nullptr};
        execvp("lp", argv);
        _exit(127);
    }
    int status = 0;
    while (waitpid(child, &status, 0) < 0 && errno == EINTR) {
    }
}

extern "C" Kstr_StringList *AutoTieTextPrint(void *caller, void *clientData, int32_t argc, char **argv,
                                             Kerr_ErrorReport **err)
{
    int32_t length = 0;
    char *name = nullptr, *text = nullptr;
    KERR_CLEAR(err);
    try {
        text = textRead((FrameModelInfo *)clientData, &length, err);
        if (!text) return nullptr;
        name = kfio_TempName(nullptr, "AUTOTIETEXTPRINT", err);
        if (!name) goto cleanup;
        if (textWrite(name, text, length, err)) printerRun(name);
        /* the temporary file goes whether the printer took it or not */
        kfio_FileUnlink(name, nullptr);
    } MEMORY_FAILURE_CATCH(err, "Out of memory")

cleanup:
    kmsc_HeapFree(name);
    kmsc_HeapFree(text);
    return nullptr;
}

extern "C" Kstr_StringList *AutoTieTextSave(void *caller, void *clientData, int32_t argc, char **argv,
                                            Kerr_ErrorReport **err)
{
    int32_t length = 0;
    char *text = nullptr;
    KERR_CLEAR(err);
    if (argc < 1 || !argv || !argv[0]) return nullptr;
    try {
        text = textRead((FrameModelInfo *)clientData, &length, err);
        if (text) textWrite(argv[0], text, length, err);
    } MEMORY_FAILURE_CATCH(err, "Out of memory")
    kmsc_HeapFree(text);
    return nullptr;
}

extern "C" Kstr_StringList *AutoTieTextClose(void *caller, void *clientData, int32_t argc, char **argv,
                                             Kerr_ErrorReport **err)
{
    FrameModelInfo *model = (FrameModelInfo *)clientData;
    int32_t length = 0;
    char *text = nullptr;
    KERR_CLEAR(err);
    try {
        text = textRead(model, &length, err);
        if (text) ksmg_LogMessage(1, err, "%s", text);
        kmsc_HeapFree(text);
        text = nullptr;
        if (model) koml_FrameRemove(model->TextReport.frame, err);
    } MEMORY_FAILURE_CATCH(err, "Out of memory")
    kmsc_HeapFree(text);
    return nullptr;
}
