/*
 * Internal calls of the MIF layer for the node-tree files: encoding into a
 * new buffer, checking a stored buffer without decoding it, and the stored
 * form of a dictionary's designs. Used by khfa only.
 */
#ifndef HOSTCORE_KMIF_INTERNAL_H
#define HOSTCORE_KMIF_INTERNAL_H

#include <stdint.h>
#include "host/hostcore/kmif.h"

#ifdef __cplusplus
extern "C" {
#endif

/* Bytes of a MIF buffer's header (mark, length, checksum). */
enum { KMIF_HEADER_BYTES = 12 };

/* The MIF form of the object in a new kmsc buffer; its size in *size. */
void *kmif_EncodeToNewBuffer(const void *object, const Kmif_Design *design, int32_t *size, Kerr_ErrorReport **err);
/* Checks a whole MIF buffer of `size` bytes against the design (header,
 * checksum, every count) without allocating. 1 good, 0 with a report. */
int32_t kmif_BufferCheck(const void *buffer, int32_t size, const Kmif_Design *design, Kerr_ErrorReport **err);
/* The length a buffer's header records (0 when the header is not MIF). */
int32_t kmif_BufferRecordedLength(const void *buffer, int32_t size);

/* The CRC-32C of a MIF buffer's header; `tablesOnly` non-zero computes it
 * without the processor's instruction (for tests of both ways). */
uint32_t kmif_Checksum(const void *bytes, int32_t size, int32_t tablesOnly);

/* The stored form of one design's items (not of the designs it references),
 * in a new kmsc buffer. */
void *kmif_DesignEncode(const Kmif_Design *design, int32_t *size, Kerr_ErrorReport **err);
/*
 * Rebuilds designs from their stored forms and adds them to the dictionary,
 * in an order that puts every referenced design first. A form that does not
 * parse, a reference to a design that is not among them or already in the
 * dictionary, and a cycle of references are refused. 1, or 0 with a report
 * (the dictionary then keeps what it held before).
 */
int32_t kmif_DictionaryAddEncoded(Kmif_Dictionary *dictionary, int32_t count, const char *const *names,
                                  const void *const *forms, const int32_t *formSizes, Kerr_ErrorReport **err);
#ifdef __cplusplus
}
#endif

/* ---- records shared by the files of the MIF layer ---- */

struct KmifItem {
    char *name;
    int32_t code;
    int32_t elements;   /* element count of a fixed array; 1 otherwise */
    int32_t enumCount;
    char **enumNames;
    Kmif_Design *design; /* referenced design of 0x202 and 0x402 items */
    int32_t offset;     /* bytes from the start of the object */
    int32_t bytes;      /* bytes the item takes in the object */
};

struct Kmif_Design {
    char *name;
    int32_t itemCount;
    KmifItem *items;
    int32_t objectBytes;
    int32_t flat;       /* only numbers and fixed arrays: the MIF body is the object's bytes */
    Kmif_Dictionary *dictionary; /* owner: a dictionary, or a copy's private one */
};

struct Kmif_Dictionary {
    int32_t count;
    int32_t capacity;
    Kmif_Design **designs;
    Kmif_Design *copyRoot; /* set for the private dictionary of a design copy */
};

#endif
