/*
 * Item sets: the lists of choices that option menus and popup lists show.
 * A set and its members live on the toolkit heap; a part given a set takes
 * it over and frees it when it is replaced or the part goes.
 */
#ifndef SCRIPTUI_KECI_H
#define SCRIPTUI_KECI_H

#include <stdint.h>
#include "host/hostcore/kerr.h"

#ifdef __cplusplus
extern "C" {
#endif

enum { KECI_MEMBER_NUMBER = 1, KECI_MEMBER_TEXT = 2 };

/* One member: a number (kind 1) or a text (kind 2, owned). */
typedef struct Keci_Member {
    int32_t kind;
    double number;
    char *text;
} Keci_Member;

typedef struct Keci_ItemSet {
    int32_t count;
    Keci_Member **members;
    int32_t style;
    int32_t flags;
} Keci_ItemSet;

/* A new empty set; `style` and `flags` are recorded. Null when memory runs
 * out. */
Keci_ItemSet *keci_NewSet(int32_t style, int32_t flags);
/* A new member. Kind 1: `value` is the address of a double, copied. Kind 2:
 * `value` is the address of a heap text (char *), which the member takes
 * over (null text: ""). Null for another kind, a null value or no memory;
 * then a kind-2 text stays the caller's. */
Keci_Member *keci_NewMember(int32_t kind, void *value);
/* Appends `member` to `set`; returns its index, or -1 (null set or member,
 * or no memory), in which case the member is freed. */
int32_t keci_AddMember(Keci_ItemSet *set, Keci_Member *member);
/* Frees the set and its members; null accepted. */
void keci_FreeSet(Keci_ItemSet *set);
void keci_FreeMember(Keci_Member *member);

#ifdef __cplusplus
}
#endif

#endif
