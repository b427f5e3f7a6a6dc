/*
 * File streams of the toolkit (report files, text files), file tests and
 * temporary files. A stream is an opaque handle over a C stream; every
 * failure is a report naming the file. Temporary files are never made by
 * guessing a free name: they are created exclusively.
 */
#ifndef HOSTCORE_KFIO_H
#define HOSTCORE_KFIO_H

#include <stdint.h>
#include "host/hostcore/kerr.h"

#ifdef __cplusplus
extern "C" {
#endif

typedef struct Kfio_Stream Kfio_Stream;

/* Opens `name` with a C mode ("r", "w", "w+", "a", "rb", ...); null and a
 * report when it cannot be opened. */
Kfio_Stream *kfio_Open(const char *name, const char *mode, Kerr_ErrorReport **err);
/* Flushes and closes; a write error that surfaces here is reported. Null accepted. */
void kfio_Close(Kfio_Stream *stream, Kerr_ErrorReport **err);
/* printf to the stream; returns the number of bytes written or -1. */
int32_t kfio_Fprintf(Kfio_Stream *stream, const char *format, ...);
/* Reads one line (with its line end) into buf of `size` bytes; null at end. */
char *kfio_Fgets(char *buf, int32_t size, Kfio_Stream *stream);
void kfio_Flush(Kfio_Stream *stream, Kerr_ErrorReport **err);
/* The name the stream was opened with. */
const char *kfio_StreamName(const Kfio_Stream *stream);

/* Writes `length` bytes of `data` at the stream's position (no terminator
 * added). `reserved1` and `reserved2` are 0. Returns the bytes written, or -1
 * and "Error writing %s" when not all were written. */
int32_t kfio_FileWriteSequential(Kfio_Stream *stream, const void *data, int32_t length, int32_t reserved1,
                                 int32_t reserved2, Kerr_ErrorReport **err);
/* printf to the stream with a report: -1 and "Error writing %s" on failure. */
int32_t kfio_FileWriteFormatted(Kfio_Stream *stream, Kerr_ErrorReport **err, const char *format, ...);

/* snprintf into `buffer` of `size` bytes: the text is cut to size - 1 bytes
 * and always terminated. Returns the length written (after any cut), or -1
 * for a null buffer or format or a size below 1. */
int32_t kfio_Sprintf(char *buffer, int32_t size, const char *format, ...);
/* sscanf over `text`: the number of items assigned, -1 at end of input or
 * for a null text or format. */
int32_t kfio_Sscanf(const char *text, const char *format, ...);

/* 1 when `path` names an existing file or folder, 0 when it does not exist;
 * 0 and a report when the question cannot be answered (null or empty path,
 * a folder on the way that cannot be searched, a name too long). */
int32_t kfio_FileExists(const char *path, Kerr_ErrorReport **err);
/* 1 when this process may write the existing file `path` (access W_OK and
 * not refused by test control), else 0. */
int32_t kfio_FileWritable(const char *path);
/* Removes the file; a missing file or any other failure is a report. */
void kfio_FileUnlink(const char *path, Kerr_ErrorReport **err);

/*
 * A fresh temporary file: "<folder>/<prefix>XXXXXX" with six random
 * characters, created empty, exclusively (never an existing file or link)
 * and with mode 0600, so the name stays reserved until the caller removes
 * it. A null or empty folder means the toolkit's temporary folder: the
 * environment's TARVEX_TMPDIR, else TMPDIR, else "/tmp". A null prefix is
 * "". A prefix holding '/' is refused. Returns the heap name, or null and a
 * report.
 */
char *kfio_TempName(const char *folder, const char *prefix, Kerr_ErrorReport **err);
/* kfio_TempName in the toolkit's temporary folder. */
char *kfio_TempNameInTmpdir(const char *prefix, Kerr_ErrorReport **err);

#ifdef __cplusplus
}
#endif

#endif
