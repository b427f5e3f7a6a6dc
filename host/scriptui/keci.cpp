/*
 * Item sets of option menus and popup lists, on the toolkit heap, and how a
 * part takes one over (koml_PopupListReplaceSet, koml_PopupListReplace,
 * koml_SetValue).
 */
#include "host/scriptui/keci.h"
#include "host/scriptui/koml_items.h"
#include "host/scriptui/koml_internal.h"

#include "host/hostcore/kmsc.h"
#include "host/hostcore/kstr.h"

#include <cstdio>

extern "C" Keci_ItemSet *keci_NewSet(int32_t style, int32_t flags)
{
    auto *set = static_cast<Keci_ItemSet *>(kmsc_HeapMalloc(sizeof(Keci_ItemSet)));
    if (!set) return nullptr;
    set->count = 0;
    set->members = nullptr;
    set->style = style;
    set->flags = flags;
    return set;
}

extern "C" Keci_Member *keci_NewMember(int32_t kind, void *value)
{
    if (!value || (kind != KECI_MEMBER_NUMBER && kind != KECI_MEMBER_TEXT)) return nullptr;
    auto *m = static_cast<Keci_Member *>(kmsc_HeapMalloc(sizeof(Keci_Member)));
    if (!m) return nullptr;
    m->kind = kind;
    m->number = 0.0;
    m->text = nullptr;
    if (kind == KECI_MEMBER_NUMBER) {
        m->number = *static_cast<double *>(value);
    } else {
        char *text = *static_cast<char **>(value);
        m->text = text ? text : kstr_Duplicate("");
        if (!m->text) {
            kmsc_HeapFree(m);
            return nullptr;
        }
    }
    return m;
}

extern "C" void keci_FreeMember(Keci_Member *member)
{
    if (!member) return;
    kmsc_HeapFree(member->text);
    kmsc_HeapFree(member);
}

extern "C" int32_t keci_AddMember(Keci_ItemSet *set, Keci_Member *member)
{
    if (!set || !member) {
        keci_FreeMember(member);
        return -1;
    }
    auto *grown = static_cast<Keci_Member **>(
        kmsc_HeapRealloc(set->members, sizeof(Keci_Member *) * (size_t)(set->count + 1)));
    if (!grown) {
        keci_FreeMember(member);
        return -1;
    }
    set->members = grown;
    set->members[set->count] = member;
    return set->count++;
}

extern "C" void keci_FreeSet(Keci_ItemSet *set)
{
    if (!set) return;
    for (int32_t i = 0; i < set->count; ++i) keci_FreeMember(set->members[i]);
    kmsc_HeapFree(set->members);
    kmsc_HeapFree(set);
}

void omlItemSetRelease(Keci_ItemSet *set) { keci_FreeSet(set); }

/* A member as the part shows it: a text as it is, a number as %g. */
static std::string memberText(const Keci_Member *m)
{
    if (m->kind == KECI_MEMBER_TEXT) return m->text ? m->text : "";
    char buf[64];
    snprintf(buf, sizeof buf, "%g", m->number);
    return buf;
}

void omlItemsFromSet(Koml_Part *part)
{
    /* the texts are made before the part's change: with no room for them
     * the part keeps its items */
    std::vector<std::string> items;
    if (part->itemSet)
        for (int32_t i = 0; i < part->itemSet->count; ++i) items.push_back(memberText(part->itemSet->members[i]));
    std::string value = items.empty() ? std::string() : items[0];
    part->items.swap(items);
    part->value.swap(value);
    part->chosen = part->items.empty() ? -1 : 0;
}

extern "C" void koml_PopupListReplaceSet(Koml_Part *part, Keci_ItemSet *set, Kerr_ErrorReport **err)
{
    KERR_CLEAR(err);
    if (!omlPartCheck(__func__, part, err)) {
        keci_FreeSet(set);
        return;
    }
    if (part->itemSet != set) keci_FreeSet(part->itemSet);
    part->itemSet = set;
}

/* Shows the items of the part's set, the first chosen; with no room for
 * them the part shows its old items (holding its set) and `function`
 * reports it. */
static void showSetItems(const char *function, Koml_Part *part, Kerr_ErrorReport **err)
{
    try {
        omlItemsFromSet(part);
    } catch (const std::bad_alloc &) {
        omlOutOfMemory(function, err);
    }
}

extern "C" void koml_PopupListReplace(Koml_Part *part, Kerr_ErrorReport **err)
{
    KERR_CLEAR(err);
    if (!omlPartCheck(__func__, part, err)) return;
    showSetItems(__func__, part, err);
}

extern "C" void koml_SetValue(Koml_Part *part, Keci_ItemSet *set, Kerr_ErrorReport **err)
{
    KERR_CLEAR(err);
    if (!omlPartCheck(__func__, part, err)) {
        keci_FreeSet(set);
        return;
    }
    if (part->itemSet != set) keci_FreeSet(part->itemSet);
    part->itemSet = set;
    showSetItems(__func__, part, err);
}
