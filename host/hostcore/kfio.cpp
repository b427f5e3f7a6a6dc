/*
 * File streams over C stdio. Owns Kfio_Stream records (toolkit heap).
 */
#include "host/hostcore/kfio.h"
#include "host/hostcore/kmsc.h"
#include "host/hostcore/kstr.h"

#include <cerrno>
#include <cstdarg>
#include <cstdio>
#include <cstring>

struct Kfio_Stream {
    FILE *file;
    char *name;
};

extern "C" Kfio_Stream *kfio_Open(const char *name, const char *mode, Kerr_ErrorReport **err)
{
    KERR_CLEAR(err);
    if (!name || !mode) {
        KERR_RAISE(err, 2, nullptr, "No file name or mode given");
        return nullptr;
    }
    Kfio_Stream *s = (Kfio_Stream *)kmsc_HeapMalloc(sizeof *s);
    char *copy = kstr_Duplicate(name);
    if (!s || !copy) {
        kmsc_HeapFree(s);
        kmsc_HeapFree(copy);
        KERR_RAISE(err, 2, nullptr, "Out of memory opening %s", name);
        return nullptr;
    }
    FILE *f = fopen(name, mode);
    if (!f) {
        int e = errno;
        kmsc_HeapFree(s);
        kmsc_HeapFree(copy);
        KERR_RAISE(err, 2, nullptr, "Cannot open %s: %s", name, strerror(e));
        return nullptr;
    }
    s->file = f;
    s->name = copy;
    return s;
}

extern "C" void kfio_Close(Kfio_Stream *stream, Kerr_ErrorReport **err)
{
    KERR_CLEAR(err);
    if (!stream) return;
    int bad = ferror(stream->file);
    if (fclose(stream->file) != 0 || bad) KERR_RAISE(err, 2, nullptr, "Error writing %s", stream->name);
    kmsc_HeapFree(stream->name);
    kmsc_HeapFree(stream);
}

extern "C" int32_t kfio_Fprintf(Kfio_Stream *stream, const char *format, ...)
{
    if (!stream || !format) return -1;
    va_list ap;
    va_start(ap, format);
    int n = vfprintf(stream->file, format, ap);
    va_end(ap);
    return n;
}

extern "C" char *kfio_Fgets(char *buf, int32_t size, Kfio_Stream *stream)
{
    if (!stream || !buf || size <= 0) return nullptr;
    return fgets(buf, size, stream->file);
}

extern "C" void kfio_Flush(Kfio_Stream *stream, Kerr_ErrorReport **err)
{
    KERR_CLEAR(err);
    if (!stream) return;
    if (fflush(stream->file) != 0) KERR_RAISE(err, 2, nullptr, "Error writing %s", stream->name);
}

extern "C" const char *kfio_StreamName(const Kfio_Stream *stream) { return stream ? stream->name : nullptr; }
