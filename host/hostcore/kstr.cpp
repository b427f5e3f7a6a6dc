/*
 * Strings, string lists and file-name parts on the toolkit heap. Owns no
 * records of its own beyond the Kstr_StringList it hands out. Parts copied
 * into a caller's buffer are always terminated and never exceed its size.
 */
#include "host/hostcore/kstr.h"
#include "host/hostcore/kmsc.h"

#include <cctype>
#include <cerrno>
#include <climits>
#include <cstdarg>
#include <cstdio>
#include <cstdlib>
#include <cstring>

// Copies and joins strings on the heap, builds and frees string lists, splits file names and
// compares texts. List entries are made with kstr_Duplicate, so a list shares no memory with its
// input and kstr_StringListDelete can free it whole. The three file-name functions find the name
// with nameStart and write through copyPart. No state is kept between calls.
extern "C" char *kstr_Duplicate(const char *s)
{
    if (!s) return nullptr;
    size_t n = strlen(s) + 1;
    char *d = (char *)kmsc_HeapMalloc(n);
    if (d) memcpy(d, s, n);
    return d;
}

// `made` is set only when the list is created here. It decides the failure path: a new record is
// freed and null returned, while a caller's list comes back unchanged.
extern "C" Kstr_StringList *kstr_StringListAppend(Kstr_StringList *list, const char *text, Kerr_ErrorReport **err)
{
    KERR_CLEAR(err);
    Kstr_StringList *made = nullptr;
    if (!list) {
        made = (Kstr_StringList *)kmsc_HeapMalloc(sizeof *made);
        if (!made) {
            KERR_RAISE(err, 2, nullptr, "Out of memory for a string list");
            return nullptr;
        }
        made->count = 0;
        made->strings = nullptr;
        list = made;
    }
    char *copy = kstr_Duplicate(text ? text : "");
    // Grows by one slot per call, so with count 2 it asks for 3 pointers. The first append passes
    // a null array, which kmsc_HeapRealloc must accept. A failed copy skips the growth, so one
    // test covers both failures.
    char **grown = copy ? (char **)kmsc_HeapRealloc(list->strings, sizeof(char *) * (size_t)(list->count + 1)) : nullptr;
    if (!grown) {
        kmsc_HeapFree(copy);
        kmsc_HeapFree(made);
        KERR_RAISE(err, 2, nullptr, "Out of memory appending to a string list");
        return made ? nullptr : list;
    }
    grown[list->count] = copy;
    list->strings = grown;
    list->count++;
    return list;
}

extern "C" void kstr_StringListDelete(Kstr_StringList *list)
{
    if (!list) return;
    for (int32_t i = 0; i < list->count; i++) kmsc_HeapFree(list->strings[i]);
    kmsc_HeapFree(list->strings);
    kmsc_HeapFree(list);
}

extern "C" char *kstr_GetEnv(const char *name)
{
    if (!name) return nullptr;
    const char *value = getenv(name);
    return value ? kstr_Duplicate(value) : nullptr;
}

/* Copies n bytes of `from` into buffer, cut to size - 1, terminated. */
static char *copyPart(const char *from, size_t n, char *buffer, int32_t size)
{
    // Callers have already refused a size below 1, so size - 1 cannot wrap. With size 4, a part of
    // 5 bytes becomes 3 bytes and the terminator.
    if (n > (size_t)size - 1) n = (size_t)size - 1;
    // memmove rather than memcpy, so the buffer may overlap the name.
    memmove(buffer, from, n);
    buffer[n] = 0;
    return buffer;
}

/* Start of the name after the last folder separator. */
static const char *nameStart(const char *name)
{
    const char *slash = strrchr(name, '/');
    return slash ? slash + 1 : name;
}

extern "C" char *kstr_GetPathPart(const char *name, char *buffer, int32_t size)
{
    if (!name || !buffer || size < 1) return nullptr;
    return copyPart(name, (size_t)(nameStart(name) - name), buffer, size);
}

extern "C" char *kstr_GetNamePart(const char *name, char *buffer, int32_t size)
{
    if (!name || !buffer || size < 1) return nullptr;
    const char *start = nameStart(name);
    return copyPart(start, strlen(start), buffer, size);
}

extern "C" char *kstr_GetRootPart(const char *name, char *buffer, int32_t size)
{
    if (!name || !buffer || size < 1) return nullptr;
    const char *start = nameStart(name);
    const char *dot = strrchr(start, '.');
    // "a.tar.gz" gives 5 bytes, "a.tar"; ".profile" has its last dot at the start and stays whole.
    size_t n = (dot && dot != start) ? (size_t)(dot - start) : strlen(start);
    return copyPart(start, n, buffer, size);
}

extern "C" char *kstr_StringCat(const char *separator, const char *first, const char *second)
{
    if (!separator) separator = "";
    if (!first) first = "";
    if (!second) second = "";
    size_t a = strlen(first), b = strlen(separator), c = strlen(second);
    char *out = (char *)kmsc_HeapMalloc(a + b + c + 1);
    if (!out) return nullptr;
    memcpy(out, first, a);
    memcpy(out + a, separator, b);
    memcpy(out + a + b, second, c + 1);
    return out;
}

extern "C" char *kstr_Sprintf(const char *format, ...)
{
    if (!format) return nullptr;
    va_list ap;
    va_start(ap, format);
    int n = vsnprintf(nullptr, 0, format, ap);
    va_end(ap);
    if (n < 0) return nullptr;
    char *out = (char *)kmsc_HeapMalloc((size_t)n + 1);
    if (!out) return nullptr;
    // The measuring pass used up `ap`, so it has to be started again before the writing pass.
    va_start(ap, format);
    vsnprintf(out, (size_t)n + 1, format, ap);
    va_end(ap);
    return out;
}

extern "C" Kstr_StringList *kstr_StringToStringList(int32_t count, const char *const *strings, Kerr_ErrorReport **err)
{
    KERR_CLEAR(err);
    if (count < 0 || (count > 0 && !strings)) {
        KERR_RAISE(err, 2, nullptr, "Invalid string array (count %d)", (int)count);
        return nullptr;
    }
    Kstr_StringList *list = (Kstr_StringList *)kmsc_HeapMalloc(sizeof *list);
    if (!list) {
        KERR_RAISE(err, 2, nullptr, "Out of memory for a string list");
        return nullptr;
    }
    // Set before any jump to `nomemory`, since kstr_StringListDelete reads both. `count` then
    // rises with each stored copy, so a half-built list frees exactly what it holds.
    list->count = 0;
    list->strings = nullptr;
    if (count > 0) {
        list->strings = (char **)kmsc_HeapMalloc(sizeof(char *) * (size_t)count);
        if (!list->strings) goto nomemory;
        for (int32_t i = 0; i < count; i++) {
            char *copy = kstr_Duplicate(strings[i] ? strings[i] : "");
            if (!copy) goto nomemory;
            list->strings[list->count++] = copy;
        }
    }
    return list;
nomemory:
    kstr_StringListDelete(list);
    KERR_RAISE(err, 2, nullptr, "Out of memory for a string list");
    return nullptr;
}

extern "C" Kstr_StringList *kstr_LongToStringList(int32_t value, Kerr_ErrorReport **err)
{
    KERR_CLEAR(err);
    char text[16];
    snprintf(text, sizeof text, "%d", (int)value);
    const char *one = text;
    Kerr_ErrorReport *local = nullptr;
    Kstr_StringList *list = kstr_StringToStringList(1, &one, &local);
    if (local) KERR_RAISE(err, 2, local, "Cannot make a list of %d", (int)value);
    return list;
}

extern "C" int32_t kstr_StringToBoolean(const char *text)
{
    if (!text) return 0;
    while (isspace((unsigned char)*text)) text++;
    size_t n = strlen(text);
    while (n > 0 && isspace((unsigned char)text[n - 1])) n--;
    static const char *const yes[] = {"true", "yes", "on"};
    // Over n characters alone "o" would match "on"; the length test rules such prefixes out.
    for (const char *word : yes)
        if (strlen(word) == n && kstr_Eqnic(text, word, (int32_t)n)) return 1;
    if (n == 0) return 0;
    char *end = nullptr;
    // strtol does not reset errno, so a leftover ERANGE would turn "0" into 1.
    errno = 0;
    long v = strtol(text, &end, 10);
    // The number must fill the trimmed text: "12 " passes, while "12a" stops early and gives 0.
    if (end != text + n) return 0;
    return (v != 0 || errno == ERANGE) ? 1 : 0;
}

extern "C" int32_t kstr_Eqnic(const char *a, const char *b, int32_t n)
{
    if (!a || !b) return a == b;
    for (int32_t i = 0; i < n; i++) {
        // tolower takes only unsigned char values or EOF, so a negative char must be converted
        // first.
        unsigned char x = (unsigned char)a[i], y = (unsigned char)b[i];
        if (tolower(x) != tolower(y)) return 0;
        // Both texts end here, since the characters just matched; going on would read past the
        // terminators.
        if (!x) return 1;
    }
    return 1;
}

extern "C" int32_t kstr_Eqic(const char *a, const char *b)
{
    return kstr_Eqnic(a, b, INT32_MAX);
}

extern "C" char *kstr_SubString(const char *text, const char *pattern)
{
    if (!text || !pattern) return nullptr;
    // The result points into `text` and must not be freed on its own.
    return (char *)strstr(text, pattern);
}

extern "C" int32_t ktxt_Text_strcmp(const char *a, const char *b)
{
    if (!a || !b) return (a ? 1 : 0) - (b ? 1 : 0);
    int r = strcmp(a, b);
    return r < 0 ? -1 : r > 0;
}

extern "C" int32_t ktxt_Text_strncmp(const char *a, const char *b, int32_t n)
{
    // Tested before the nulls, so zero characters are equal even for a null and a text; a negative
    // n would otherwise become a huge size_t.
    if (n <= 0) return 0;
    if (!a || !b) return (a ? 1 : 0) - (b ? 1 : 0);
    int r = strncmp(a, b, (size_t)n);
    return r < 0 ? -1 : r > 0;
}
