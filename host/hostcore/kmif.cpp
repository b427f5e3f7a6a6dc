/*
 * MIF designs and dictionaries. Owns Kmif_Design and Kmif_Dictionary records
 * (all on the toolkit heap) and computes every design's in-memory layout:
 * items in design order, each at the next 4-byte boundary, pointers 8 bytes.
 * Also reads and writes the stored form of designs that node-tree files keep.
 * A design is never changed after it is made, and a dictionary never holds
 * two designs of one name: code relies on a name meaning one layout.
 */
#include "host/hostcore/kmif.h"
#include "host/hostcore/kmif_internal.h"
#include "host/hostcore/kmsc.h"
#include "host/hostcore/kstr.h"

#include <cstdarg>
#include <cstring>
#include <new>
#include <stdexcept>
#include <string>
#include <vector>

/* Largest in-memory object, fixed array and enumeration a design may have:
 * far beyond any record of the system, small enough that sizes stay in int32. */
static const int64_t kMaxObjectBytes = (int64_t)1 << 26;
// A fixed array of this many 8-byte elements takes 8 MiB, so eight of them just fill the 64 MiB an
// object may have and a ninth item of any size is refused.
static const int32_t kMaxElements = 1 << 20;
static const int32_t kMaxEnumItems = 1 << 16;
static const int32_t kMaxItems = 1 << 16;

/* One item as its creator states it, before layout. */
struct ItemSpec {
    int32_t code;
    std::string name;
    // Counts only for fixed arrays; a finished design holds 1 for other items.
    int32_t elements;
    std::vector<std::string> enumNames;
    // The referenced design by name, empty for none. A name rather than a pointer lets the same
    // specification be compared with, or rebuilt in, another dictionary.
    std::string designName;
};

static bool codeIsKnown(int32_t code)
{
    switch (code) {
    case KMIF_ENUM: case KMIF_INT32: case KMIF_FLOAT: case KMIF_DOUBLE: case KMIF_STRING:
    case KMIF_FIXED_ENUM: case KMIF_FIXED_INT32: case KMIF_FIXED_FLOAT: case KMIF_FIXED_DOUBLE:
    case KMIF_COUNTED_INT32: case KMIF_COUNTED_FLOAT: case KMIF_COUNTED_DOUBLE:
    case KMIF_COUNTED_RECORD: case KMIF_RECORD_POINTER: case KMIF_BASEDATA_POINTER:
        return true;
    default:
        return false;
    }
}

static bool codeHasEnumItems(int32_t code) { return code == KMIF_ENUM || code == KMIF_FIXED_ENUM; }
// Bits 8 to 11 of a code give its group: 0x100 marks fixed arrays here, and designFromSpecs clears
// `flat` for groups from 0x200 up.
static bool codeIsFixedArray(int32_t code) { return (code & 0xF00) == 0x100; }
static bool codeHasDesign(int32_t code) { return code == KMIF_COUNTED_RECORD || code == KMIF_RECORD_POINTER; }

/* Bytes of one element of a fixed array (or of a plain item). */
static int32_t elementBytes(int32_t code)
{
    // The low byte gives the element type, whatever the group: 0x0E takes 8 bytes, the rest 4.
    return (code & 0xFF) == 0x0E ? 8 : 4;
}

/* Bytes an item takes in the object. */
static int64_t itemBytes(int32_t code, int32_t elements)
{
    switch (code) {
    case KMIF_STRING: case KMIF_COUNTED_INT32: case KMIF_COUNTED_FLOAT: case KMIF_COUNTED_DOUBLE:
    case KMIF_COUNTED_RECORD:
        // Four bytes and a pointer without padding, 12 bytes with 8-byte pointers. The next item
        // therefore starts at a multiple of 4 but not always of 8.
        return 4 + (int64_t)sizeof(void *);
    case KMIF_RECORD_POINTER: case KMIF_BASEDATA_POINTER:
        return (int64_t)sizeof(void *);
    default:
        // The product is taken in 64 bits: three 8-byte elements give 24. Items that are not
        // arrays count as one element whatever `elements` says.
        return (int64_t)elementBytes(code) * (codeIsFixedArray(code) ? elements : 1);
    }
}

/* ---- dictionaries ---- */

static void designFree(Kmif_Design *d)
{
    if (!d) return;
    // Also takes a half-built design: the items were zeroed and enumCount covers only names that
    // were copied, so no unset pointer is reached. Referenced designs are left alone, since the
    // dictionary owns them.
    for (int32_t i = 0; i < d->itemCount; i++) {
        KmifItem *it = &d->items[i];
        kmsc_HeapFree(it->name);
        for (int32_t k = 0; k < it->enumCount; k++) kmsc_HeapFree(it->enumNames[k]);
        kmsc_HeapFree(it->enumNames);
    }
    kmsc_HeapFree(d->items);
    kmsc_HeapFree(d->name);
    kmsc_HeapFree(d);
}

/* Frees the designs added after the first `keep`. */
static void dictionaryTruncate(Kmif_Dictionary *dict, int32_t keep)
{
    while (dict->count > keep) designFree(dict->designs[--dict->count]);
}

// Frees every design in the dictionary with it, so pointers to its designs are dead afterwards.
static void dictionaryFree(Kmif_Dictionary *dict)
{
    if (!dict) return;
    dictionaryTruncate(dict, 0);
    kmsc_HeapFree(dict->designs);
    kmsc_HeapFree(dict);
}

extern "C" Kmif_Dictionary *kmif_DictionaryCreate(Kerr_ErrorReport **err)
{
    KERR_CLEAR(err);
    Kmif_Dictionary *dict = (Kmif_Dictionary *)kmsc_HeapMalloc(sizeof *dict);
    if (!dict) {
        KERR_RAISE(err, 2, nullptr, "Out of memory for a MIF dictionary");
        return nullptr;
    }
    // Zeroes stand for an empty dictionary: no array, count and capacity 0, and no copyRoot, which
    // marks it as not made by kmif_DesignCopy.
    memset(dict, 0, sizeof *dict);
    return dict;
}

extern "C" void kmif_DictionaryDestroy(Kmif_Dictionary *dictionary, Kerr_ErrorReport **err)
{
    KERR_CLEAR(err);
    dictionaryFree(dictionary);
}

// A linear search by exact, case-sensitive name. At most one design can match, because
// designFromSpecs refuses a second one of the same name.
static Kmif_Design *findByName(const Kmif_Dictionary *dict, const char *name)
{
    for (int32_t i = 0; i < dict->count; i++)
        if (strcmp(dict->designs[i]->name, name) == 0) return dict->designs[i];
    return nullptr;
}

// A name that is not found gives null without a report; kmif_DictionarySearchByName reports it.
// Callers that only probe for a design want this one.
extern "C" Kmif_Design *kmif_FindDesignByName(Kmif_Dictionary *dictionary, const char *name, Kerr_ErrorReport **err)
{
    KERR_CLEAR(err);
    if (!dictionary || !name) {
        KERR_RAISE(err, 2, nullptr, "No dictionary or no design name to look for");
        return nullptr;
    }
    return findByName(dictionary, name);
}

extern "C" Kmif_Design *kmif_DictionarySearchByName(Kmif_Dictionary *dictionary, const char *name,
                                                    Kerr_ErrorReport **err)
{
    KERR_CLEAR(err);
    if (!dictionary || !name) {
        KERR_RAISE(err, 2, nullptr, "No dictionary or no design name to look for");
        return nullptr;
    }
    Kmif_Design *d = findByName(dictionary, name);
    if (!d) KERR_RAISE(err, 2, nullptr, "Design %s is not in the dictionary", name);
    return d;
}

extern "C" int32_t kmif_DictionaryDesignCount(const Kmif_Dictionary *dictionary)
{
    return dictionary ? dictionary->count : 0;
}

extern "C" Kmif_Design *kmif_DictionaryDesignAt(const Kmif_Dictionary *dictionary, int32_t index)
{
    if (!dictionary || index < 0 || index >= dictionary->count) return nullptr;
    return dictionary->designs[index];
}

/* ---- making a design from its item list ---- */

static std::vector<ItemSpec> specsOfDesign(const Kmif_Design *d)
{
    // Turns a finished design back into the form its creator gave, so that comparing, copying and
    // encoding all work from one representation. Offsets and sizes are left out because they
    // follow from the items.
    std::vector<ItemSpec> specs(d->itemCount);
    for (int32_t i = 0; i < d->itemCount; i++) {
        const KmifItem *it = &d->items[i];
        specs[i].code = it->code;
        specs[i].name = it->name;
        specs[i].elements = it->elements;
        for (int32_t k = 0; k < it->enumCount; k++) specs[i].enumNames.push_back(it->enumNames[k]);
        if (it->design) specs[i].designName = it->design->name;
    }
    return specs;
}

// Order matters: the same items or enumeration names in another order make a different design, as
// their offsets or numbers would differ. References are compared by name only.
static bool specsEqual(const std::vector<ItemSpec> &a, const std::vector<ItemSpec> &b)
{
    if (a.size() != b.size()) return false;
    for (size_t i = 0; i < a.size(); i++) {
        if (a[i].code != b[i].code || a[i].name != b[i].name || a[i].elements != b[i].elements ||
            a[i].enumNames != b[i].enumNames || a[i].designName != b[i].designName)
            return false;
    }
    return true;
}

/* Checks an item list; on success every referenced design is in `dict`. */
static bool specsCheck(const Kmif_Dictionary *dict, const char *name, const std::vector<ItemSpec> &specs,
                       Kerr_ErrorReport **err)
{
    if (specs.empty() || specs.size() > (size_t)kMaxItems) {
        KERR_RAISE(err, 2, nullptr, "Design %s has %d items", name, (int)specs.size());
        return false;
    }
    int64_t offset = 0;
    for (size_t i = 0; i < specs.size(); i++) {
        const ItemSpec &s = specs[i];
        if (s.name.empty()) {
            KERR_RAISE(err, 2, nullptr, "Item %d of design %s has no name", (int)i, name);
            return false;
        }
        // Item names must be unique because kmif_DesignItemFind returns the first match, and a
        // second item of that name could not be reached through it.
        for (size_t j = 0; j < i; j++) {
            if (specs[j].name == s.name) {
                KERR_RAISE(err, 2, nullptr, "Design %s names item %s twice", name, s.name.c_str());
                return false;
            }
        }
        // The code is checked before anything is derived from it, since itemBytes would give an
        // unknown code a size too.
        if (!codeIsKnown(s.code)) {
            KERR_RAISE(err, 2, nullptr, "Item %s of design %s has the unknown type code 0x%x", s.name.c_str(),
                       name, (unsigned)s.code);
            return false;
        }
        if (codeIsFixedArray(s.code) && (s.elements < 1 || s.elements > kMaxElements)) {
            KERR_RAISE(err, 2, nullptr, "Fixed array %s of design %s has %d elements", s.name.c_str(), name,
                       (int)s.elements);
            return false;
        }
        if (codeHasEnumItems(s.code)) {
            if (s.enumNames.empty() || s.enumNames.size() > (size_t)kMaxEnumItems) {
                KERR_RAISE(err, 2, nullptr, "Enumeration %s of design %s has %d items", s.name.c_str(), name,
                           (int)s.enumNames.size());
                return false;
            }
            for (const std::string &e : s.enumNames) {
                if (e.empty()) {
                    KERR_RAISE(err, 2, nullptr, "Enumeration %s of design %s has an empty item name",
                               s.name.c_str(), name);
                    return false;
                }
            }
        }
        if (codeHasDesign(s.code)) {
            // A reference must already be in the dictionary. A design can therefore never refer to
            // itself or to one added later, which keeps references free of cycles and lets
            // closureOf recurse without end checks.
            if (s.designName.empty() || !findByName(dict, s.designName.c_str())) {
                KERR_RAISE(err, 2, nullptr, "Design %s, referenced by item %s of design %s, is not in the dictionary",
                           s.designName.c_str(), s.name.c_str(), name);
                return false;
            }
        }
        // The sum is tested after each item, and element counts are bounded above, so it cannot
        // overflow here and the final size fits the int32 offsets that designFromSpecs stores.
        offset += itemBytes(s.code, s.elements);
        if (offset > kMaxObjectBytes) {
            KERR_RAISE(err, 2, nullptr, "Objects of design %s would exceed %lld bytes", name,
                       (long long)kMaxObjectBytes);
            return false;
        }
    }
    return true;
}

/*
 * Makes the design in the dictionary, or returns the dictionary's design of
 * that name when its items are the same.
 */
static Kmif_Design *designFromSpecs(Kmif_Dictionary *dict, const char *name, const std::vector<ItemSpec> &specs,
                                    Kerr_ErrorReport **err)
{
    if (!dict || !name || !*name) {
        KERR_RAISE(err, 2, nullptr, "A design needs a dictionary and a name");
        return nullptr;
    }
    // Checked before the name is looked up, so a faulty list is reported as such even when the
    // dictionary already has a design of that name.
    if (!specsCheck(dict, name, specs, err)) return nullptr;
    Kmif_Design *existing = findByName(dict, name);
    if (existing) {
        // Defining the same design again is harmless and returns the first one; callers may
        // therefore hold several references to one design.
        if (specsEqual(specsOfDesign(existing), specs)) return existing;
        KERR_RAISE(err, 2, nullptr, "The dictionary already holds a different design named %s", name);
        return nullptr;
    }
    // Capacity goes 8, 16, 32 and so on. Only the array of pointers may move; the designs stay
    // where they are, so pointers handed out earlier remain valid.
    if (dict->count == dict->capacity) {
        int32_t capacity = dict->capacity ? dict->capacity * 2 : 8;
        Kmif_Design **grown = (Kmif_Design **)kmsc_HeapRealloc(dict->designs, (size_t)capacity * sizeof *grown);
        if (!grown) {
            KERR_RAISE(err, 2, nullptr, "Out of memory for design %s", name);
            return nullptr;
        }
        // Stored at once: the old array may be gone, and if a later step fails the dictionary
        // merely has spare room.
        dict->designs = grown;
        dict->capacity = capacity;
    }
    // The work with C++ containers is over by this point. The rest allocates on the toolkit heap
    // and signals failure through `ok`, so no exception can leave the half-built design behind.
    Kmif_Design *d = (Kmif_Design *)kmsc_HeapMalloc(sizeof *d);
    if (!d) {
        KERR_RAISE(err, 2, nullptr, "Out of memory for design %s", name);
        return nullptr;
    }
    memset(d, 0, sizeof *d);
    d->name = kstr_Duplicate(name);
    d->items = (KmifItem *)kmsc_HeapMalloc(specs.size() * sizeof(KmifItem));
    bool ok = d->name && d->items;
    // itemCount is set only once the items exist and are zeroed, since designFree walks that many
    // of them.
    if (d->items) {
        memset(d->items, 0, specs.size() * sizeof(KmifItem));
        d->itemCount = (int32_t)specs.size();
    }
    int32_t offset = 0;
    for (size_t i = 0; ok && i < specs.size(); i++) {
        const ItemSpec &s = specs[i];
        KmifItem *it = &d->items[i];
        it->code = s.code;
        // Plain items are stored with 1 element whatever the specification said, which gives every
        // item a usable count.
        it->elements = codeIsFixedArray(s.code) ? s.elements : 1;
        it->name = kstr_Duplicate(s.name.c_str());
        ok = it->name != nullptr;
        if (ok && !s.enumNames.empty()) {
            it->enumNames = (char **)kmsc_HeapMalloc(s.enumNames.size() * sizeof(char *));
            ok = it->enumNames != nullptr;
            for (size_t k = 0; ok && k < s.enumNames.size(); k++) {
                it->enumNames[k] = kstr_Duplicate(s.enumNames[k].c_str());
                ok = it->enumNames[k] != nullptr;
                // Raised only after each copy succeeds. If the third name fails, enumCount is 2
                // and designFree frees just the two that exist.
                if (ok) it->enumCount = (int32_t)k + 1;
            }
        }
        // Found in the same dictionary, where specsCheck has just seen it, so references never
        // cross from one dictionary to another and die together with their users.
        if (codeHasDesign(s.code)) it->design = findByName(dict, s.designName.c_str());
        // A 4-byte item, a string and an 8-byte item get offsets 0, 4 and 16, and the object takes
        // 24 bytes. Every size is a multiple of 4, so each offset is one as well.
        it->offset = offset;
        it->bytes = (int32_t)itemBytes(s.code, it->elements);
        offset += it->bytes;
    }
    if (!ok) {
        designFree(d);
        KERR_RAISE(err, 2, nullptr, "Out of memory for design %s", name);
        return nullptr;
    }
    d->objectBytes = offset;
    // Assumed flat until an item proves otherwise: a single string, or one item from group 0x200
    // up, clears the mark.
    d->flat = 1;
    for (int32_t i = 0; i < d->itemCount; i++)
        if (d->items[i].code == KMIF_STRING || (d->items[i].code & 0xF00) >= 0x200) d->flat = 0;
    d->dictionary = dict;
    // Entered last, when nothing can fail any more, so the dictionary never shows an unfinished
    // design.
    dict->designs[dict->count++] = d;
    return d;
}

/* The report of a list or name of the C++ library that found no room inside
 * `function`, over any report raised before it. */
static void outOfMemory(const char *function, const char *name, Kerr_ErrorReport **err)
{
    // The earlier report is detached from `err` and handed on as the cause of the new one, so it
    // is not lost.
    Kerr_ErrorReport *previous = err ? *err : nullptr;
    if (err) *err = nullptr;
    KERR_RAISE_AS(function, err, 2, previous, "Out of memory for design %s", name ? name : "(null)");
}

/* The item specifications of kmif_DesignCreate's arguments. */
static void specsFromArguments(va_list ap, std::vector<ItemSpec> &specs)
{
    // The order of the reads is the calling convention of kmif_DesignCreate: code, item name, then
    // where the code calls for them the enumeration names up to a null, the element count and the
    // referenced design's name. KMIF_END closes the list.
    for (;;) {
        int code = va_arg(ap, int);
        if (code == KMIF_END) break;
        ItemSpec s;
        s.code = code;
        s.elements = 1;
        const char *itemName = va_arg(ap, const char *);
        // A null name becomes an empty one, which specsCheck then reports.
        s.name = itemName ? itemName : "";
        if (codeHasEnumItems(code)) {
            const char *e;
            while ((e = va_arg(ap, const char *)) != nullptr && s.enumNames.size() <= (size_t)kMaxEnumItems)
                s.enumNames.push_back(e);
        }
        if (codeIsFixedArray(code)) s.elements = va_arg(ap, int);
        if (codeHasDesign(code)) {
            const char *designName = va_arg(ap, const char *);
            s.designName = designName ? designName : "";
        }
        specs.push_back(s);
        /* An unknown code takes arguments we cannot know: stop reading here. */
        if (!codeIsKnown(code) || specs.size() > (size_t)kMaxItems) break;
    }
}

extern "C" Kmif_Design *kmif_DesignCreate(Kmif_Dictionary *dictionary, const char *name, Kerr_ErrorReport **err, ...)
{
    KERR_CLEAR(err);
    // Reports from the inner steps gather here and become the cause under the outer message that
    // names the design.
    Kerr_ErrorReport *local = nullptr;
    Kmif_Design *d = nullptr;
    va_list ap;
    va_start(ap, err);
    // va_end must run exactly once, and an exception may come before or after it; this flag tells
    // which.
    bool ended = false;
    try {
        std::vector<ItemSpec> specs;
        specsFromArguments(ap, specs);
        va_end(ap);
        ended = true;
        d = designFromSpecs(dictionary, name, specs, &local);
    } catch (const std::bad_alloc &) {
        outOfMemory(__func__, name, &local);
    } catch (const std::length_error &) {
        outOfMemory(__func__, name, &local);
    }
    if (!ended) va_end(ap);
    if (local) KERR_RAISE(err, 2, local, "Cannot create design %s", name ? name : "(null)");
    return d;
}

/* The designs that `d` references, directly or not, each after those it
 * references, and `d` last. */
static void closureOf(const Kmif_Design *d, std::vector<const Kmif_Design *> &out)
{
    // The list so far doubles as the set of visited designs. If A refers to B and C, and both
    // refer to D, the result is D, B, C, A with D entered once.
    for (const Kmif_Design *seen : out)
        if (seen == d) return;
    for (int32_t i = 0; i < d->itemCount; i++)
        if (d->items[i].design) closureOf(d->items[i].design, out);
    out.push_back(d);
}

/* Adds `design` and its references to `dict`; all or nothing. */
static Kmif_Design *addWithReferences(Kmif_Dictionary *dict, const Kmif_Design *design, Kerr_ErrorReport **err)
{
    std::vector<const Kmif_Design *> closure;
    closureOf(design, closure);
    // Every name clash is looked for before anything is added. Comparing references by name is
    // enough, because the referenced designs are in the closure too and are compared in their own
    // turn.
    for (const Kmif_Design *d : closure) {
        Kmif_Design *existing = findByName(dict, d->name);
        if (existing && existing != d && !specsEqual(specsOfDesign(existing), specsOfDesign(d))) {
            KERR_RAISE(err, 2, nullptr, "The dictionary already holds a different design named %s", d->name);
            return nullptr;
        }
    }
    int32_t keep = dict->count;
    // The closure lists references first, so each design finds the ones it needs already in
    // `dict`. Designs present under the same name were found equal above and are reused.
    for (const Kmif_Design *d : closure) {
        if (findByName(dict, d->name)) continue;
        if (!designFromSpecs(dict, d->name, specsOfDesign(d), err)) {
            dictionaryTruncate(dict, keep);
            return nullptr;
        }
    }
    // Gives the dictionary's own design, never the caller's pointer from another dictionary.
    return findByName(dict, design->name);
}

extern "C" Kmif_Design *kmif_DictionaryAddDesign(Kmif_Dictionary *dictionary, const Kmif_Design *design,
                                                 Kerr_ErrorReport **err)
{
    KERR_CLEAR(err);
    if (!dictionary || !design) {
        KERR_RAISE(err, 2, nullptr, "No dictionary or no design to add");
        return nullptr;
    }
    // A design that already lives here is returned as it is, without a comparison.
    if (design->dictionary == dictionary) return (Kmif_Design *)design;
    Kerr_ErrorReport *local = nullptr;
    Kmif_Design *d = nullptr;
    // Taken outside the try block so that the handlers can remove designs added before an
    // exception.
    int32_t keep = dictionary->count;
    try {
        d = addWithReferences(dictionary, design, &local);
    } catch (const std::bad_alloc &) {
        dictionaryTruncate(dictionary, keep);
        outOfMemory(__func__, design->name, &local);
    } catch (const std::length_error &) {
        dictionaryTruncate(dictionary, keep);
        outOfMemory(__func__, design->name, &local);
    }
    if (!d) KERR_RAISE(err, 2, local, "Cannot add design %s to the dictionary", design->name);
    return d;
}

extern "C" Kmif_Design *kmif_DesignCopy(const Kmif_Design *design, Kerr_ErrorReport **err)
{
    KERR_CLEAR(err);
    if (!design) {
        KERR_RAISE(err, 2, nullptr, "No design to copy");
        return nullptr;
    }
    Kerr_ErrorReport *local = nullptr;
    // A copy lives in a private dictionary with copies of all the designs it refers to, so it
    // stays usable after the source's dictionary is destroyed.
    Kmif_Dictionary *own = kmif_DictionaryCreate(&local);
    Kmif_Design *copy = nullptr;
    try {
        copy = own ? addWithReferences(own, design, &local) : nullptr;
    } catch (const std::bad_alloc &) {
        outOfMemory(__func__, design->name, &local);
    } catch (const std::length_error &) {
        outOfMemory(__func__, design->name, &local);
    }
    // `own` may be null here, which dictionaryFree accepts.
    if (!copy) {
        dictionaryFree(own);
        KERR_RAISE(err, 2, local, "Cannot copy design %s", design->name);
        return nullptr;
    }
    // Marks the one design through which kmif_DesignDestroy may free this private dictionary.
    own->copyRoot = copy;
    return copy;
}

extern "C" void kmif_DesignDestroy(Kmif_Design *design)
{
    // Only the root that kmif_DesignCopy returned passes. For a design of an ordinary dictionary,
    // or one that a copy refers to, the call does nothing, because the dictionary owns it.
    if (!design || !design->dictionary || design->dictionary->copyRoot != design) return;
    // Frees the copy itself along with the designs it refers to.
    dictionaryFree(design->dictionary);
}

/* ---- accessors ---- */

static const KmifItem *itemAt(const Kmif_Design *d, int32_t index)
{
    // Null for a missing design or an index out of range; the accessors below turn that into their
    // own "nothing" value.
    return d && index >= 0 && index < d->itemCount ? &d->items[index] : nullptr;
}

extern "C" const char *kmif_DesignName(const Kmif_Design *design) { return design ? design->name : nullptr; }
extern "C" int32_t kmif_DesignObjectBytes(const Kmif_Design *design) { return design ? design->objectBytes : 0; }
extern "C" int32_t kmif_DesignItemCount(const Kmif_Design *design) { return design ? design->itemCount : 0; }

extern "C" const char *kmif_DesignItemName(const Kmif_Design *design, int32_t index)
{
    const KmifItem *it = itemAt(design, index);
    return it ? it->name : nullptr;
}

extern "C" int32_t kmif_DesignItemType(const Kmif_Design *design, int32_t index)
{
    const KmifItem *it = itemAt(design, index);
    return it ? it->code : 0;
}

extern "C" int32_t kmif_DesignItemOffset(const Kmif_Design *design, int32_t index)
{
    const KmifItem *it = itemAt(design, index);
    // -1 rather than 0, because 0 is the valid offset of the first item.
    return it ? it->offset : -1;
}

extern "C" int32_t kmif_DesignItemElements(const Kmif_Design *design, int32_t index)
{
    const KmifItem *it = itemAt(design, index);
    return it ? it->elements : 0;
}

extern "C" int32_t kmif_DesignItemEnumCount(const Kmif_Design *design, int32_t index)
{
    const KmifItem *it = itemAt(design, index);
    return it ? it->enumCount : 0;
}

extern "C" const char *kmif_DesignItemEnumName(const Kmif_Design *design, int32_t index, int32_t k)
{
    const KmifItem *it = itemAt(design, index);
    return it && k >= 0 && k < it->enumCount ? it->enumNames[k] : nullptr;
}

extern "C" Kmif_Design *kmif_DesignItemDesign(const Kmif_Design *design, int32_t index)
{
    const KmifItem *it = itemAt(design, index);
    return it ? it->design : nullptr;
}

// Gives the item's index for use with the other accessors, or -1 for no match and for null
// arguments.
extern "C" int32_t kmif_DesignItemFind(const Kmif_Design *design, const char *itemName)
{
    if (!design || !itemName) return -1;
    for (int32_t i = 0; i < design->itemCount; i++)
        if (strcmp(design->items[i].name, itemName) == 0) return i;
    return -1;
}

/* ---- stored form of a design ----
 * Little-endian: u32 item count; per item u32 code, text name, u32 elements,
 * u32 enumeration count, that many texts, text referenced design name (empty
 * for none). A text is u32 length and its bytes, without a terminating null.
 */

static void putU32(std::string &out, uint32_t v)
{
    // Split by shifts, so the bytes do not depend on the machine's order: 0x01020304 is written as
    // 04 03 02 01.
    char b[4] = {(char)(v & 0xFF), (char)((v >> 8) & 0xFF), (char)((v >> 16) & 0xFF), (char)(v >> 24)};
    out.append(b, 4);
}

static void putText(std::string &out, const std::string &s)
{
    putU32(out, (uint32_t)s.size());
    out += s;
}

/* The stored form of `design` in `out`. */
static void designForm(const Kmif_Design *design, std::string &out)
{
    // The design's own name is not part of the form; kmif_DictionaryAddEncoded takes names
    // separately. A design of one plain item called "x" takes 25 bytes: 4 for the count, then 4,
    // 5, 4, 4 and 4 for the item's fields.
    putU32(out, (uint32_t)design->itemCount);
    for (const ItemSpec &s : specsOfDesign(design)) {
        putU32(out, (uint32_t)s.code);
        putText(out, s.name);
        putU32(out, (uint32_t)s.elements);
        putU32(out, (uint32_t)s.enumNames.size());
        for (const std::string &e : s.enumNames) putText(out, e);
        putText(out, s.designName);
    }
}

extern "C" void *kmif_DesignEncode(const Kmif_Design *design, int32_t *size, Kerr_ErrorReport **err)
{
    KERR_CLEAR(err);
    // Zeroed before the checks, so every failure leaves the caller a size of 0 beside the null
    // result.
    if (size) *size = 0;
    if (!design || !size) {
        KERR_RAISE(err, 2, nullptr, "No design to encode");
        return nullptr;
    }
    std::string out;
    try {
        designForm(design, out);
    } catch (const std::bad_alloc &) {
        KERR_RAISE(err, 2, nullptr, "Out of memory encoding design %s", design->name);
        return nullptr;
    } catch (const std::length_error &) {
        KERR_RAISE(err, 2, nullptr, "Out of memory encoding design %s", design->name);
        return nullptr;
    }
    // Never a request for 0 bytes, as the item count alone takes 4. The buffer is on the toolkit
    // heap and passes to the caller.
    void *buffer = kmsc_HeapMalloc(out.size());
    if (!buffer) {
        KERR_RAISE(err, 2, nullptr, "Out of memory encoding design %s", design->name);
        return nullptr;
    }
    memcpy(buffer, out.data(), out.size());
    *size = (int32_t)out.size();
    return buffer;
}

struct FormReader {
    const uint8_t *p;
    const uint8_t *end;
    // Once false it stays false and later reads yield zeros or empty texts, so a parser can read
    // several fields and test once.
    bool ok;
};

static uint32_t getU32(FormReader &r)
{
    // The remaining length is compared before any byte is touched; a short rest fails the reader
    // without moving it.
    if (!r.ok || r.end - r.p < 4) {
        r.ok = false;
        return 0;
    }
    uint32_t v = (uint32_t)r.p[0] | ((uint32_t)r.p[1] << 8) | ((uint32_t)r.p[2] << 16) | ((uint32_t)r.p[3] << 24);
    r.p += 4;
    return v;
}

static std::string getText(FormReader &r)
{
    uint32_t n = getU32(r);
    // The length is checked first, so memchr stays within the form. A text with a null byte inside
    // is refused because names are later handled as C strings and would be cut short there.
    if (!r.ok || (uint64_t)n > (uint64_t)(r.end - r.p) || memchr(r.p, 0, n)) {
        r.ok = false;
        return std::string();
    }
    std::string s((const char *)r.p, n);
    r.p += n;
    return s;
}

static bool parseForm(const void *form, int32_t size, std::vector<ItemSpec> &specs)
{
    if (!form || size < 0) return false;
    FormReader r = {(const uint8_t *)form, (const uint8_t *)form + size, true};
    uint32_t count = getU32(r);
    // Each item takes more than one byte, so a count above the form's size must be false. This
    // stops a damaged count before the loop starts.
    if (!r.ok || count > (uint32_t)kMaxItems || count > (uint32_t)size) return false;
    for (uint32_t i = 0; i < count && r.ok; i++) {
        ItemSpec s;
        s.code = (int32_t)getU32(r);
        s.name = getText(r);
        s.elements = (int32_t)getU32(r);
        uint32_t enums = getU32(r);
        // The same reasoning bounds the enumeration: each name takes at least its 4-byte length,
        // so more names than bytes left cannot be genuine.
        if (!r.ok || enums > (uint32_t)kMaxEnumItems || enums > (uint32_t)(r.end - r.p)) return false;
        for (uint32_t k = 0; k < enums && r.ok; k++) s.enumNames.push_back(getText(r));
        s.designName = getText(r);
        // A design name or enumeration names on an item whose code has no use for them mean
        // damage. An unknown code without either passes here and is refused by specsCheck.
        if (!codeHasDesign(s.code) && !s.designName.empty()) return false;
        if (!codeHasEnumItems(s.code) && !s.enumNames.empty()) return false;
        specs.push_back(s);
    }
    // The form must be used up exactly; bytes left over count as damage.
    return r.ok && r.p == r.end;
}

/* The body of kmif_DictionaryAddEncoded past its argument checks. */
static int32_t addEncoded(Kmif_Dictionary *dictionary, int32_t count, const char *const *names,
                          const void *const *forms, const int32_t *formSizes, Kerr_ErrorReport **err)
{
    const char *function = "kmif_DictionaryAddEncoded";
    // All forms are parsed before the first design is added, so a damaged one or a repeated name
    // leaves the dictionary untouched.
    std::vector<std::vector<ItemSpec>> specs(count);
    for (int32_t i = 0; i < count; i++) {
        if (!names[i] || !*names[i] || !parseForm(forms[i], formSizes[i], specs[i])) {
            KERR_RAISE_AS(function, err, 2, nullptr, "The stored form of design %s is damaged", names[i] ? names[i] : "(null)");
            return 0;
        }
        for (int32_t j = 0; j < i; j++) {
            if (strcmp(names[i], names[j]) == 0) {
                KERR_RAISE_AS(function, err, 2, nullptr, "Design %s is stored twice", names[i]);
                return 0;
            }
        }
    }
    /* Add every design whose references are present, until none is left;
     * a round that adds nothing means a missing design or a cycle. */
    int32_t keep = dictionary->count;
    std::vector<bool> done(count, false);
    int32_t left = count;
    // Forms may come in any order. With A referring to B and B to C, stored as A, B, C, the first
    // round adds C, the second B and the third A; stored as C, B, A, one round does it all.
    while (left > 0) {
        int32_t added = 0;
        for (int32_t i = 0; i < count; i++) {
            if (done[i]) continue;
            bool ready = true;
            // A reference counts as present whether an earlier round added it or the dictionary
            // held it before the call.
            for (const ItemSpec &s : specs[i])
                if (codeHasDesign(s.code) && !findByName(dictionary, s.designName.c_str())) ready = false;
            if (!ready) continue;
            Kerr_ErrorReport *local = nullptr;
            // A design the dictionary already holds with equal items comes back as a success and
            // counts as added; a different one of that name fails the whole call.
            if (!designFromSpecs(dictionary, names[i], specs[i], &local)) {
                dictionaryTruncate(dictionary, keep);
                KERR_RAISE_AS(function, err, 2, local, "The stored design %s cannot be rebuilt", names[i]);
                return 0;
            }
            done[i] = true;
            added++;
            left--;
        }
        // The designs of earlier rounds are taken out again, and the first one still waiting is
        // named in the report.
        if (added == 0) {
            dictionaryTruncate(dictionary, keep);
            for (int32_t i = 0; i < count; i++) {
                if (!done[i]) {
                    KERR_RAISE_AS(function, err, 2, nullptr, "Stored design %s references a design that is missing or refers back to it",
                               names[i]);
                    break;
                }
            }
            return 0;
        }
    }
    return 1;
}

// Returns 1 when all designs are in and 0 when none was added. A count of 0 succeeds without
// touching the arrays, which may then be null.
extern "C" int32_t kmif_DictionaryAddEncoded(Kmif_Dictionary *dictionary, int32_t count, const char *const *names,
                                             const void *const *forms, const int32_t *formSizes,
                                             Kerr_ErrorReport **err)
{
    KERR_CLEAR(err);
    if (!dictionary || count < 0 || (count > 0 && (!names || !forms || !formSizes))) {
        KERR_RAISE(err, 2, nullptr, "No dictionary or no designs to add");
        return 0;
    }
    int32_t keep = dictionary->count;
    try {
        return addEncoded(dictionary, count, names, forms, formSizes, err);
    } catch (const std::bad_alloc &) {
    } catch (const std::length_error &) {
    }
    // Both handlers are empty so that running out of memory continues here, where the designs
    // added so far are removed before the report is raised.
    dictionaryTruncate(dictionary, keep);
    Kerr_ErrorReport *previous = err ? *err : nullptr;
    if (err) *err = nullptr;
    KERR_RAISE(err, 2, previous, "Out of memory adding %d designs to the dictionary", (int)count);
    return 0;
}
