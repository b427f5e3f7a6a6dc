/*
 * MIF designs: named record layouts that the toolkit can size, copy, free and
 * turn into a machine independent byte form (MIF) and back.
 *
 * A design lists items, each with a name and a type code. The in-memory
 * object that a design describes is laid out item after item in design
 * order, every item at the next 4-byte boundary (doubles included), as a
 * record declared inside #pragma pack(push, 4) lays it out; a pointer takes
 * 8 bytes. Designs live in dictionaries; a design may point to records of
 * other designs of its dictionary by name.
 *
 * Objects, their strings, arrays, nested records and 2-D arrays are on the
 * toolkit heap (kmsc_). A MIF buffer is self-checking: decoding tests every
 * count and length against the buffer and never reads past it.
 */
#ifndef HOSTCORE_KMIF_H
#define HOSTCORE_KMIF_H

#include <stdint.h>
#include "host/hostcore/kerr.h"

#ifdef __cplusplus
extern "C" {
#endif

typedef struct Kmif_Design Kmif_Design;
typedef struct Kmif_Dictionary Kmif_Dictionary;

/*
 * Item type codes. The low byte is the element kind, the high bits say
 * whether the item is one element, a fixed array, a counted array or a
 * pointer. Memory form and the arguments that follow the item's name in
 * kmif_DesignCreate:
 *   3      enumeration, int32                   item names..., (char *)0
 *   12     int32                                -
 *   13     float                                -
 *   14     double                               -
 *   0x208  counted string {int32 count; char *} -   (count = length + 1, 0 for none)
 *   0x103  fixed array of enumerations          item names..., (char *)0, int count
 *   0x10C  fixed array of int32                 int count
 *   0x10D  fixed array of floats                int count
 *   0x10E  fixed array of doubles               int count
 *   0x20C  counted int32 array {int32 count; int32 *}   -
 *   0x20D  counted float array {int32 count; float *}   -
 *   0x20E  counted double array {int32 count; double *} -
 *   0x202  counted record array {int32 count; record *} design name
 *   0x402  pointer to one record                design name
 *   0x411  pointer to a 2-D array (Kgda_BaseData *)     -
 */
enum Kmif_TypeCode {
    KMIF_END = 0,
    KMIF_ENUM = 0x003,
    KMIF_INT32 = 0x00C,
    KMIF_FLOAT = 0x00D,
    KMIF_DOUBLE = 0x00E,
    KMIF_STRING = 0x208,
    KMIF_FIXED_ENUM = 0x103,
    KMIF_FIXED_INT32 = 0x10C,
    KMIF_FIXED_FLOAT = 0x10D,
    KMIF_FIXED_DOUBLE = 0x10E,
    KMIF_COUNTED_INT32 = 0x20C,
    KMIF_COUNTED_FLOAT = 0x20D,
    KMIF_COUNTED_DOUBLE = 0x20E,
    KMIF_COUNTED_RECORD = 0x202,
    KMIF_RECORD_POINTER = 0x402,
    KMIF_BASEDATA_POINTER = 0x411
};

/* ---- dictionaries ---- */

Kmif_Dictionary *kmif_DictionaryCreate(Kerr_ErrorReport **err);
/* Destroys the dictionary with its designs; null accepted. Designs of the
 * dictionary must no longer be used afterwards (copies stay valid). */
void kmif_DictionaryDestroy(Kmif_Dictionary *dictionary, Kerr_ErrorReport **err);
/*
 * Adds a design together with every design it references. A design whose
 * name is already in the dictionary with the same items is taken as is; one
 * with different items is refused (nothing is added then). Returns the
 * dictionary's design of that name, or null with a report.
 */
Kmif_Design *kmif_DictionaryAddDesign(Kmif_Dictionary *dictionary, const Kmif_Design *design,
                                      Kerr_ErrorReport **err);
/* The design of that name; null and a report when absent. */
Kmif_Design *kmif_DictionarySearchByName(Kmif_Dictionary *dictionary, const char *name, Kerr_ErrorReport **err);
/* The design of that name, or null without a report when absent; a report
 * only for a null dictionary or name. */
Kmif_Design *kmif_FindDesignByName(Kmif_Dictionary *dictionary, const char *name, Kerr_ErrorReport **err);
/* Number of designs, and design i (0 = first added); null past the end. */
int32_t kmif_DictionaryDesignCount(const Kmif_Dictionary *dictionary);
Kmif_Design *kmif_DictionaryDesignAt(const Kmif_Dictionary *dictionary, int32_t index);

/* ---- designs ---- */

/*
 * Creates the design `name` in the dictionary from the item list that
 * follows err: for each item its type code (int), its name, and the
 * arguments its code takes (see Kmif_TypeCode); the list ends with KMIF_END.
 * Referenced designs must already be in the dictionary. When the dictionary
 * already holds a design of that name with the same items, that design is
 * returned; with different items the call fails. Returns the design (owned
 * by the dictionary) or null with a report.
 */
Kmif_Design *kmif_DesignCreate(Kmif_Dictionary *dictionary, const char *name, Kerr_ErrorReport **err, ...);
/* A free-standing copy of the design and of every design it references; it
 * outlives the source's dictionary. Destroy it with kmif_DesignDestroy. */
Kmif_Design *kmif_DesignCopy(const Kmif_Design *design, Kerr_ErrorReport **err);
/* Destroys a design copy with the designs it carries. Null, and designs that
 * belong to a dictionary (they go with their dictionary), are left alone. */
void kmif_DesignDestroy(Kmif_Design *design);

/* Name of the design, bytes of its in-memory object, and its items. */
const char *kmif_DesignName(const Kmif_Design *design);
int32_t kmif_DesignObjectBytes(const Kmif_Design *design);
int32_t kmif_DesignItemCount(const Kmif_Design *design);
/* Item accessors; index from 0; null / 0 / -1 for an index out of range. */
const char *kmif_DesignItemName(const Kmif_Design *design, int32_t index);
int32_t kmif_DesignItemType(const Kmif_Design *design, int32_t index);
int32_t kmif_DesignItemOffset(const Kmif_Design *design, int32_t index);
/* Element count of a fixed array item (1 for other items). */
int32_t kmif_DesignItemElements(const Kmif_Design *design, int32_t index);
/* Enumeration items: their number and item k's name. */
int32_t kmif_DesignItemEnumCount(const Kmif_Design *design, int32_t index);
const char *kmif_DesignItemEnumName(const Kmif_Design *design, int32_t index, int32_t k);
/* The design referenced by a 0x202 or 0x402 item, else null. */
Kmif_Design *kmif_DesignItemDesign(const Kmif_Design *design, int32_t index);
/* Index of the item of that exact name, or -1. */
int32_t kmif_DesignItemFind(const Kmif_Design *design, const char *itemName);

/* ---- objects ---- */

/* A zero-filled object of the design (kmsc heap), or null with a report. */
void *kmif_ObjectAllocate(const Kmif_Design *design, Kerr_ErrorReport **err);
/* Bytes of the MIF form of the object, or -1 with a report (for example a
 * counted array with items and no data). */
int32_t kmif_ObjectSize(const void *object, const Kmif_Design *design, Kerr_ErrorReport **err);
/*
 * Writes the MIF form of the object into `buffer` and returns the bytes
 * written, or 0 with a report. `bufferSize` is the buffer's size in bytes;
 * 0 means the buffer holds kmif_ObjectSize bytes. Counted strings are written
 * from their text (count = length + 1, 0 for a null text); the count stored
 * in memory is not trusted.
 */
int32_t kmif_ConvertToMIF(int32_t bufferSize, const void *object, const Kmif_Design *design, void *buffer,
                          Kerr_ErrorReport **err);
/*
 * Fills the object (design's bytes at `object`) from a MIF buffer, allocating
 * every string, array, record and 2-D array on the toolkit heap. The
 * object's previous values are overwritten, not freed. `bufferSize` is the
 * buffer's size in bytes; 0 means the buffer's own recorded length holds (a
 * buffer made by kmif_ConvertToMIF or read from a node-tree file). A buffer
 * that is truncated, corrupt or not of the design gives a report and leaves
 * the object untouched. Returns 1, or 0 with a report.
 */
int32_t kmif_ConvertToHost(int32_t bufferSize, const void *buffer, const Kmif_Design *design, void *object,
                           Kerr_ErrorReport **err);
/* An independent deep copy of the object, or null with a report. */
void *kmif_ObjectCopy(const void *object, const Kmif_Design *design, Kerr_ErrorReport **err);
/* Frees what the object owns and the object itself; null accepted. */
void kmif_ObjectFree(void *object, const Kmif_Design *design, Kerr_ErrorReport **err);

#ifdef __cplusplus
}
#endif

#endif
