/*
 * Plug-in library instances over dlopen/dlsym. Owns the table of open
 * instances (key, class, library handle, caller's record, destroy callback);
 * never calls into a library except through the caller's callbacks and the
 * addresses it hands out.
 */
#include "host/hostcore/kdll.h"
#include "host/hostcore/kdll_testctl.h"

#include <dlfcn.h>
#include <list>
#include <string>

namespace {
struct Instance {
    std::string key;
    std::string className;
    void *handle;
    void *record;
    Kdll_InstanceDestroyFn destroy;
};
std::list<Instance> openInstances;
int32_t openCalls = 0;

bool keyInUse(const std::string &key)
{
    for (const Instance &i : openInstances)
        if (i.key == key) return true;
    return false;
}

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
    void *handle = dlopen(path, RTLD_NOW | RTLD_LOCAL);
    if (!handle) {
        const char *why = dlerror();
        KERR_RAISE(err, 2, nullptr, "Cannot load %s: %s", path, why ? why : "unknown reason");
        return nullptr;
    }
    openInstances.push_back(Instance{freeKeyFor(path), className, handle, nullptr, destroy});
    Instance &inst = openInstances.back();

    Kerr_ErrorReport *lerr = nullptr;
    void *record = create(inst.key.c_str(), (Kdll_Library *)handle, prefix, flag, &lerr);
    if (!record || lerr) {
        std::string key = inst.key;
        if (record && destroy) destroy(record);
        openInstances.pop_back();
        dlclose(handle);
        if (lerr) KERR_RAISE(err, 2, lerr, "Instance %s of class %s was not created", key.c_str(), className);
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
    std::string symbol = (prefix && *prefix) ? std::string(prefix) + "_" + name : std::string(name);
    dlerror();
    return dlsym((void *)library, symbol.c_str());
}

extern "C" void kdll_InstanceClose(const char *instanceKey)
{
    if (!instanceKey) return;
    for (auto it = openInstances.begin(); it != openInstances.end(); ++it) {
        if (it->key != instanceKey) continue;
        Instance inst = *it;
        openInstances.erase(it);
        if (inst.destroy && inst.record) inst.destroy(inst.record);
        dlclose(inst.handle);
        return;
    }
}

extern "C" int32_t ktc_DllOpenCalls(void) { return openCalls; }
extern "C" int32_t ktc_DllOpenInstances(void) { return (int32_t)openInstances.size(); }
