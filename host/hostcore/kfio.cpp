/*
 * File streams over C stdio, file tests and exclusive temporary files. Owns
 * Kfio_Stream records (toolkit heap). A stream is always a regular file.
 * Never creates a temporary file by testing for a free name and opening it
 * afterwards.
 */
#include "host/hostcore/kfio.h"
#include "host/hostcore/kmsc.h"
#include "host/hostcore/kstr.h"

#include <string>
#include <vector>
#include <cerrno>
#include <cstdarg>
#include <cstdio>
#include <cstring>
#include <fcntl.h>
#include <stdlib.h>
#include <sys/stat.h>
#include <unistd.h>

struct Kfio_Stream {
    FILE *file;
    char *name;
};

/* The open(2) flags of a C mode ("r", "w", "a", each with "+", "b", "e"
 * or "x" after it); -1 for a mode that is none. A "w" mode's truncation is
 * left to the caller, after the file was found to be a regular file. */
static int openFlags(const char *mode, bool *truncate)
{
    int flags;
    *truncate = false;
    switch (mode[0]) {
    case 'r': flags = O_RDONLY; break;
    case 'w':
        flags = O_WRONLY | O_CREAT;
        *truncate = true;
        break;
    case 'a': flags = O_WRONLY | O_CREAT | O_APPEND; break;
    default: return -1;
    }
    for (const char *m = mode + 1; *m; m++) {
        if (*m == '+') flags = (flags & ~(O_RDONLY | O_WRONLY)) | O_RDWR;
        else if (*m == 'x') flags |= O_EXCL;
        else if (*m != 'b' && *m != 'e') return -1;
    }
    return flags | O_CLOEXEC;
}

/*
 * A stream is a regular file. Anything else (a folder, a device, a named
 * pipe, a socket) is refused before it is opened for use: a named pipe
 * without a writer would hold a read for ever and one without a reader a
 * write, and a device or folder is no file of the toolkit. The file is
 * opened without waiting and looked at through its descriptor, so that
 * what is refused is what was opened; a "w" mode empties only a regular
 * file.
 */
extern "C" Kfio_Stream *kfio_Open(const char *name, const char *mode, Kerr_ErrorReport **err)
{
    KERR_CLEAR(err);
    if (!name || !mode) {
        KERR_RAISE(err, 2, nullptr, "No file name or mode given");
        return nullptr;
    }
    bool truncate = false;
    int flags = openFlags(mode, &truncate);
    if (flags < 0) {
        KERR_RAISE(err, 2, nullptr, "Cannot open %s: no such mode as \"%s\"", name, mode);
        return nullptr;
    }
    struct stat st;
    if (stat(name, &st) == 0 && !S_ISREG(st.st_mode)) {
        KERR_RAISE(err, 2, nullptr, "Cannot open %s: it is not a regular file", name);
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
    int fd = open(name, flags | O_NONBLOCK, 0666);
    FILE *f = nullptr;
    int e = errno;
    if (fd >= 0) {
        /* what was opened may differ from what was looked at */
        if (fstat(fd, &st) != 0 || !S_ISREG(st.st_mode)) {
            close(fd);
            kmsc_HeapFree(s);
            kmsc_HeapFree(copy);
            KERR_RAISE(err, 2, nullptr, "Cannot open %s: it is not a regular file", name);
            return nullptr;
        }
        int fl = fcntl(fd, F_GETFL);
        if (fl == -1 || fcntl(fd, F_SETFL, fl & ~O_NONBLOCK) == -1 || (truncate && ftruncate(fd, 0) != 0) ||
            !(f = fdopen(fd, mode))) {
            e = errno;
            close(fd);
        }
    }
    if (!f) {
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

extern "C" int32_t kfio_FileWriteSequential(Kfio_Stream *stream, const void *data, int32_t length, int32_t reserved1,
                                            int32_t reserved2, Kerr_ErrorReport **err)
{
    KERR_CLEAR(err);
    (void)reserved1;
    (void)reserved2;
    if (!stream || length < 0 || (length > 0 && !data)) {
        KERR_RAISE(err, 2, nullptr, "No stream or data to write");
        return -1;
    }
    size_t n = fwrite(data, 1, (size_t)length, stream->file);
    if (n != (size_t)length) {
        KERR_RAISE(err, 2, nullptr, "Error writing %s", stream->name);
        return -1;
    }
    return length;
}

extern "C" int32_t kfio_FileWriteFormatted(Kfio_Stream *stream, Kerr_ErrorReport **err, const char *format, ...)
{
    KERR_CLEAR(err);
    if (!stream || !format) {
        KERR_RAISE(err, 2, nullptr, "No stream or format to write");
        return -1;
    }
    va_list ap;
    va_start(ap, format);
    int n = vfprintf(stream->file, format, ap);
    va_end(ap);
    if (n < 0) {
        KERR_RAISE(err, 2, nullptr, "Error writing %s", stream->name);
        return -1;
    }
    return n;
}

extern "C" int32_t kfio_Sprintf(char *buffer, int32_t size, const char *format, ...)
{
    if (!buffer || !format || size < 1) return -1;
    va_list ap;
    va_start(ap, format);
    int n = vsnprintf(buffer, (size_t)size, format, ap);
    va_end(ap);
    if (n < 0) {
        buffer[0] = 0;
        return -1;
    }
    return n < size ? n : size - 1;
}

extern "C" int32_t kfio_Sscanf(const char *text, const char *format, ...)
{
    if (!text || !format) return -1;
    va_list ap;
    va_start(ap, format);
    int n = vsscanf(text, format, ap);
    va_end(ap);
    return n;
}

extern "C" int32_t kfio_FileExists(const char *path, Kerr_ErrorReport **err)
{
    KERR_CLEAR(err);
    if (!path || !*path) {
        KERR_RAISE(err, 2, nullptr, "No file name given");
        return 0;
    }
    struct stat st;
    if (stat(path, &st) == 0) return 1;
    int e = errno;
    if (e == ENOENT || e == ENOTDIR) return 0;
    KERR_RAISE(err, 2, nullptr, "Cannot tell whether %s exists: %s", path, strerror(e));
    return 0;
}

/* Paths test control has made unwritable (tests run with every permission). */
static std::vector<std::string> deniedWrites;

extern "C" int32_t kfio_FileWritable(const char *path)
{
    if (!path || !*path || access(path, W_OK) != 0) return 0;
    for (const std::string &denied : deniedWrites)
        if (denied == path) return 0;
    return 1;
}

extern "C" void ktc_FileWriteDeny(const char *path, int32_t deny)
{
    if (!path) {
        deniedWrites.clear();
        return;
    }
    for (size_t i = 0; i < deniedWrites.size(); i++)
        if (deniedWrites[i] == path) deniedWrites.erase(deniedWrites.begin() + (long)i--);
    if (deny) deniedWrites.push_back(path);
}

extern "C" void kfio_FileUnlink(const char *path, Kerr_ErrorReport **err)
{
    KERR_CLEAR(err);
    if (!path || !*path) {
        KERR_RAISE(err, 2, nullptr, "No file name given");
        return;
    }
    if (unlink(path) != 0) {
        int e = errno;
        KERR_RAISE(err, 2, nullptr, "Cannot remove %s: %s", path, strerror(e));
    }
}

/* The toolkit's temporary folder: TARVEX_TMPDIR, else TMPDIR, else /tmp. */
static const char *defaultTempFolder(void)
{
    const char *dir = getenv("TARVEX_TMPDIR");
    if (dir && *dir) return dir;
    dir = getenv("TMPDIR");
    if (dir && *dir) return dir;
    return "/tmp";
}

extern "C" char *kfio_TempName(const char *folder, const char *prefix, Kerr_ErrorReport **err)
{
    KERR_CLEAR(err);
    if (!folder || !*folder) folder = defaultTempFolder();
    if (!prefix) prefix = "";
    if (strchr(prefix, '/')) {
        KERR_RAISE(err, 2, nullptr, "Temporary file prefix %s must not hold a folder", prefix);
        return nullptr;
    }
    size_t f = strlen(folder);
    while (f > 1 && folder[f - 1] == '/') f--;
    size_t p = strlen(prefix);
    char *name = (char *)kmsc_HeapMalloc(f + 1 + p + 6 + 1);
    if (!name) {
        KERR_RAISE(err, 2, nullptr, "Out of memory for a temporary file name in %s", folder);
        return nullptr;
    }
    memcpy(name, folder, f);
    size_t at = f;
    if (!(f == 1 && folder[0] == '/')) name[at++] = '/';
    memcpy(name + at, prefix, p);
    memcpy(name + at + p, "XXXXXX", 7);
    int fd = mkostemp(name, O_CLOEXEC);
    if (fd < 0) {
        int e = errno;
        KERR_RAISE(err, 2, nullptr, "Cannot create a temporary file %.*s%s... : %s", (int)at, name, prefix, strerror(e));
        kmsc_HeapFree(name);
        return nullptr;
    }
    /* mkostemp creates with 0600 already; say so for any umask or libc. */
    fchmod(fd, S_IRUSR | S_IWUSR);
    close(fd);
    return name;
}

extern "C" char *kfio_TempNameInTmpdir(const char *prefix, Kerr_ErrorReport **err)
{
    KERR_CLEAR(err);
    Kerr_ErrorReport *local = nullptr;
    char *name = kfio_TempName(nullptr, prefix, &local);
    if (local) KERR_RAISE(err, 0, local, "No temporary file for %s", prefix ? prefix : "");
    return name;
}
