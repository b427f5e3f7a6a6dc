/*
 * Descriptions of projection parameters and counted strings as heap texts.
 */
#include "host/pixellib/kprj_describe.h"
#include "host/hostcore/kmsc.h"

#include <cstdio>
#include <cstring>

// Turns counted strings, which may lack a terminator, into terminated heap texts, and adds a
// positive zone number to a projection's name. The caller owns each returned text and releases it
// with kmsc_HeapFree.
extern "C" char *kprj_CharStrToString(const Kprj_CharStr *string)
{
    if (!string) return nullptr;
    size_t count = string->data && string->count > 0 ? strnlen(string->data, (size_t)string->count) : 0;
    char *text = (char *)kmsc_HeapMalloc(count + 1);
    if (!text) return nullptr;
    if (count) memcpy(text, string->data, count);
    text[count] = 0;
    return text;
}

extern "C" char *kprj_ProjectionDescribe(const Kprj_ProParameters *parameters)
{
    if (!parameters) return nullptr;
    char *name = kprj_CharStrToString(&parameters->proName);
    // Without a positive zone the copied name itself is returned; an empty name gives null.
    if (!name || !*name || parameters->proZone <= 0) {
        if (name && !*name) {
            kmsc_HeapFree(name);
            return nullptr;
        }
        return name;
    }
    // The 32 spare bytes hold " Zone ", the number and the terminator.
    size_t size = strlen(name) + 32;
    char *text = (char *)kmsc_HeapMalloc(size);
    if (text) snprintf(text, size, "%s Zone %d", name, (int)parameters->proZone);
    kmsc_HeapFree(name);
    return text;
}
