/*
 * File-name parts. Owns nothing; every result is a new heap string.
 */
#include "host/hostcore/kfnp.h"
#include "host/hostcore/kmsc.h"
#include "host/hostcore/kstr.h"

#include <cstring>

// Works on the text alone, cutting at the last '/'. "/data/run.1.txt" gives the folder "/data/"
// and the base name "run.1".
extern "C" char *kfnp_FileNameGet(const char *path, int32_t part, int32_t position, Kerr_ErrorReport **err)
{
    KERR_CLEAR(err);
    (void)position;
    char *out = nullptr;
    const char *slash;
    if (!path || !*path) {
        KERR_RAISE(err, 2, nullptr, "No file name given");
        return nullptr;
    }
    slash = strrchr(path, '/');
    switch (part) {
    case KFNP_FOLDER:
        if (!slash) {
            out = kstr_Duplicate("./");
        } else {
            // The count includes the slash itself, so "/a" gives n = 1 and the folder "/"; the
            // allocation adds one byte for the terminator.
            size_t n = (size_t)(slash - path) + 1;
            out = (char *)kmsc_HeapMalloc(n + 1);
            if (out) {
                memcpy(out, path, n);
                out[n] = 0;
            }
        }
        break;
    case KFNP_BASENAME: {
        const char *start = slash ? slash + 1 : path;
        const char *dot = strrchr(start, '.');
        // A dot that opens the name starts no extension: ".profile" stays whole, while "a.tar.gz"
        // loses only ".gz".
        size_t n = (dot && dot != start) ? (size_t)(dot - start) : strlen(start);
        // Zero only when nothing follows the last slash, since a leading dot is kept as part of
        // the name.
        if (n == 0) {
            KERR_RAISE(err, 2, nullptr, "%s has no base name", path);
            return nullptr;
        }
        out = (char *)kmsc_HeapMalloc(n + 1);
        if (out) {
            memcpy(out, start, n);
            out[n] = 0;
        }
        break;
    }
    default:
        KERR_RAISE(err, 2, nullptr, "Unknown file name part %d for %s", (int)part, path);
        return nullptr;
    }
    // Every other failure has returned by now, so a null here can only mean a failed allocation.
    if (!out) KERR_RAISE(err, 2, nullptr, "Out of memory taking a part of %s", path);
    return out;
}

extern "C" char *kfnp_FileNameExternalToInternal(const char *name, Kerr_ErrorReport **err)
{
    KERR_CLEAR(err);
    if (!name) {
        KERR_RAISE(err, 2, nullptr, "No file name given");
        return nullptr;
    }
    char *out = kstr_Duplicate(name);
    if (!out) KERR_RAISE(err, 2, nullptr, "Out of memory copying %s", name);
    return out;
}

// Counts the colons, as each one opens a name, and refuses a colon followed by another colon or by
// the end.
extern "C" int32_t kfnp_NodePathLength(const char *path, Kerr_ErrorReport **err)
{
    KERR_CLEAR(err);
    int32_t names = 0;
    if (!path || path[0] != ':') {
        KERR_RAISE(err, 2, nullptr, "\"%s\" is not a node path", path ? path : "(null)");
        return -1;
    }
    // The root has to be answered before the loop, which would take its single colon for an empty
    // name.
    if (path[1] == 0) return 0;
    for (const char *p = path; *p; p++) {
        if (*p != ':') continue;
        if (p[1] == 0 || p[1] == ':') {
            KERR_RAISE(err, 2, nullptr, "Node path \"%s\" has an empty name", path);
            return -1;
        }
        names++;
    }
    return names;
}

extern "C" char *kfnp_NodePathGet(const char *path, int32_t size, int32_t skip, Kerr_ErrorReport **err)
{
    KERR_CLEAR(err);
    Kerr_ErrorReport *local = nullptr;
    int32_t names = kfnp_NodePathLength(path, &local);
    if (names < 0) {
        KERR_RAISE(err, 2, local, "Cannot take a part of a node path");
        return nullptr;
    }
    if (skip < 0 || skip > names) {
        KERR_RAISE(err, 2, nullptr, "Node path \"%s\" has no %d names to pass by", path, (int)skip);
        return nullptr;
    }
    const char *rest = path;
    // Each step moves to the colon that opens the next name, or to the terminator after the last
    // one. For ":run:x", skip 1 leaves ":x" and skip 2 leaves nothing, which then becomes ":". The
    // checks on skip above keep the search from starting past the terminator.
    for (int32_t i = 0; i < skip; i++) {
        const char *next = strchr(rest + 1, ':');
        rest = next ? next : rest + strlen(rest);
    }
    if (!*rest) rest = ":";
    // size counts the terminator, so ":x" needs a size of 3. The signed 64-bit comparison makes a
    // zero or negative size refuse every path instead of turning into a huge unsigned limit.
    if ((int64_t)strlen(rest) >= (int64_t)size) {
        KERR_RAISE(err, 2, nullptr, "Node path \"%s\" does not fit in %d characters", rest, (int)size);
        return nullptr;
    }
    char *out = kstr_Duplicate(rest);
    if (!out) KERR_RAISE(err, 2, nullptr, "Out of memory copying a node path");
    return out;
}
