/*
 * Strings and string lists on the toolkit heap.
 */
#include "host/hostcore/kstr.h"
#include "host/hostcore/kmsc.h"

#include <cstring>

extern "C" char *kstr_Duplicate(const char *s)
{
    if (!s) return nullptr;
    size_t n = strlen(s) + 1;
    char *d = (char *)kmsc_HeapMalloc(n);
    if (d) memcpy(d, s, n);
    return d;
}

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
