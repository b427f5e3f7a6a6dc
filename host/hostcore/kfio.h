/*
 * File streams of the toolkit (report files, text files). A stream is an
 * opaque handle over a C stream; every failure is a report naming the file.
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

#ifdef __cplusplus
}
#endif

#endif
