/*
 * Plug-in library instances over dlopen/dlsym. Owns the table of open
 * instances (key, class, library handle, caller's record, destroy callback);
 * never calls into a library except through the caller's callbacks and the
 * addresses it hands out.
 */
#include "host/hostcore/kdll.h"
#include "host/hostcore/kdll_testctl.h"

#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <dlfcn.h>
#include <list>
#include <stdexcept>
#include <string>

namespace {
// One opened library. The record stays null until the create callback has succeeded, and destroy
// may be null, so closing checks both before calling back.
struct Instance {
    std::string key;
    std::string className;
    void *handle;
    void *record;
    Kdll_InstanceDestroyFn destroy;
};
// A list rather than a vector, because its entries stay in place as others come and go: the create
// callback is lent a pointer into an entry's key.
std::list<Instance> openInstances;
// Counts every open call, also those that are refused, and never goes down.
int32_t openCalls = 0;

bool keyInUse(const std::string &key)
{
    for (const Instance &i : openInstances)
        if (i.key == key) return true;
    return false;
}

// Takes the lowest free number, so a closed instance's key is used again. With "a.so" and "a.so#3"
// open, the next key for "a.so" is "a.so#2".
std::string freeKeyFor(const char *path)
{
    std::string key = path;
    for (int n = 2; keyInUse(key); n++) key = std::string(path) + "#" + std::to_string(n);
    return key;
}
}

extern "C" void *kdll_InstanceOpenByClassName(const char *className, const char *path, const char *prefix,
                                              int32_t flag, Kdll_InstanceCreateFn create,
                                              Kdll_InstanceDestroyFn destroy, Kerr_ErrorReport **err)
{
    KERR_CLEAR(err);
    openCalls++;
    if (!className || !path || !create) {
        KERR_RAISE(err, 2, nullptr, "No class name, library path or create callback");
        return nullptr;
    }
    // RTLD_NOW makes unresolved functions fail here instead of at their first call; RTLD_LOCAL
    // keeps the library's symbols from resolving those of libraries loaded later.
    void *handle = dlopen(path, RTLD_NOW | RTLD_LOCAL);
    if (!handle) {
        // Read once and kept, since dlerror forgets its message when it is called.
        const char *why = dlerror();
        KERR_RAISE(err, 2, nullptr, "Cannot load %s: %s", path, why ? why : "unknown reason");
        return nullptr;
    }
    try {
        // The entry is made before the callback runs because the callback is given the key stored
        // in it. Exceptions are caught here so that none leaves this C function.
        openInstances.push_back(Instance{freeKeyFor(path), className, handle, nullptr, destroy});
    } catch (const std::exception &) {
        /* no room for the instance's key or entry (bad_alloc, length_error) */
        dlclose(handle);
        KERR_RAISE(err, 2, nullptr, "Out of memory loading %s", path);
        return nullptr;
    }
    Instance &inst = openInstances.back();

    Kerr_ErrorReport *lerr = nullptr;
    void *record = create(inst.key.c_str(), (Kdll_Library *)handle, prefix, flag, &lerr);
    // A report counts as failure even when a record came back with it.
    if (!record || lerr) {
        // The record is destroyed while the library is still loaded, as the callback may need its
        // code.
        if (record && destroy) destroy(record);
        // A null record without a report is a plain refusal, so nothing is raised. The message
        // uses the entry's key and must come before the entry is removed.
        if (lerr) KERR_RAISE(err, 2, lerr, "Instance %s of class %s was not created", inst.key.c_str(), className);
        openInstances.pop_back();
        dlclose(handle);
        return nullptr;
    }
    inst.record = record;
    return record;
}

extern "C" void *kdll_FindIfPresent(Kdll_Library *library, const char *name, const char *prefix,
                                    Kerr_ErrorReport **err)
{
    KERR_CLEAR(err);
    if (!library || !name) {
        KERR_RAISE(err, 2, nullptr, "No library or no entry name to look up");
        return nullptr;
    }
    /* the name is put together without the C++ library's strings, so that
     * no failed allocation leaves the call */
    size_t length = strlen(name) + (prefix && *prefix ? strlen(prefix) + 1 : 0) + 1;
    // The length counts the joining underscore and the final zero: prefix "ab" and name "open"
    // need 4 + 3 + 1 = 8 bytes for "ab_open".
    char *symbol = (char *)malloc(length);
    if (!symbol) {
        KERR_RAISE(err, 2, nullptr, "Out of memory looking up %s", name);
        return nullptr;
    }
    if (prefix && *prefix) snprintf(symbol, length, "%s_%s", prefix, name);
    else snprintf(symbol, length, "%s", name);
    dlerror();
    void *entry = dlsym((void *)library, symbol);
    free(symbol);
    return entry;
}

extern "C" void kdll_InstanceClose(const char *instanceKey)
{
    if (!instanceKey) return;
    for (auto it = openInstances.begin(); it != openInstances.end(); ++it) {
        if (it->key != instanceKey) continue;
        // Copied out first, because erasing the entry ends the life of its fields.
        Kdll_InstanceDestroyFn destroy = it->destroy;
        void *record = it->record, *handle = it->handle;
        openInstances.erase(it);
        // The entry is already gone, so a callback that closes the same key again finds nothing.
        // Unloading comes last, after the callback has finished with the library.
        if (destroy && record) destroy(record);
        dlclose(handle);
        return;
    }
}

extern "C" int32_t ktc_DllOpenCalls(void) { return openCalls; }
extern "C" int32_t ktc_DllOpenInstances(void) { return (int32_t)openInstances.size(); }
