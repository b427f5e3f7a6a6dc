/*
 * MIF objects: allocation, size, encoding, decoding, deep copy and deep free
 * of objects laid out by a design (kmif.cpp owns the designs).
 *
 * A MIF buffer is the header
 *     "KMIF"  u32 total length  u32 CRC-32C of the bytes after the header
 * followed by the items in design order, little-endian fixed widths:
 *     enumeration, int32, float 4 bytes; double 8 bytes; fixed arrays their
 *     elements; counted string u32 count (length + 1, 0 for none) and count
 *     bytes ending in a null; counted arrays u32 count and the elements, or
 *     the records one after the other; record pointer a presence byte (0, 1)
 *     and the record; 2-D array a presence byte, u32 rows, columns, pixel
 *     type, kind, and rows x columns elements.
 * Decoding checks every count and length against the bytes left before it
 * sizes an allocation or a loop, and never reads outside the buffer; a
 * failed decode frees what it allocated and leaves the caller's object as it
 * was. Nesting is bounded because designs cannot reference themselves.
 */
#include "host/hostcore/kmif.h"
#include "host/hostcore/kmif_internal.h"
#include "host/hostcore/kgda.h"
#include "host/hostcore/kmsc.h"

#include <cstring>

// Flat records, counts and numeric arrays go between object and buffer by memcpy with no
// conversion, so the layout in memory must already be the little-endian layout of the MIF form.
static_assert(__BYTE_ORDER__ == __ORDER_LITTLE_ENDIAN__,
              "MIF words are copied as they are in memory: a big-endian build needs byte swaps here");

// These four bytes open a MIF buffer; headerCheck and kmif_BufferRecordedLength compare them
// before they look at the recorded length.
static const uint8_t kMark[4] = {'K', 'M', 'I', 'F'};
/* Deepest nesting of records followed; designs are acyclic, so this only
 * bounds the stack for a dictionary read from a damaged file. */
static const int kMaxDepth = 64;

/* ---- CRC-32C (Castagnoli, reflected polynomial 0x82F63B78) ----
 * With the processor's CRC32 instruction where it has one, else eight bytes
 * a step from tables; both give the same value. */

static uint32_t crcTable[8][256];
// Set once the tables are filled; crcSoftware tests it on entry, so a process that uses the
// instruction alone does not build them.
static bool crcReady = false;
// -1 means the processor has not been asked yet; crc32Of replaces it with 1 or 0 on its first
// call.
static int crcHardware = -1;

// Table 0 holds the CRC step for one byte, and table t holds the same step followed by t zero
// bytes, which is what lets crcSoftware combine eight bytes with one lookup each.
static void crcInit()
{
    for (uint32_t i = 0; i < 256; i++) {
        uint32_t c = i;
        // Eight shifts push the byte out bit by bit, folding in the polynomial whenever a 1
        // leaves. For i = 128 the first seven shifts bring it down to 1 and the eighth gives
        // 0x82F63B78.
        for (int k = 0; k < 8; k++) c = (c & 1) ? 0x82F63B78u ^ (c >> 1) : c >> 1;
        crcTable[0][i] = c;
    }
    // Table t is derived from table t - 1, so for each i the inner loop has to run upward from 1,
    // and table 0 must be complete before this loop starts.
    for (uint32_t i = 0; i < 256; i++)
        for (int t = 1; t < 8; t++) crcTable[t][i] = (crcTable[t - 1][i] >> 8) ^ crcTable[0][crcTable[t - 1][i] & 0xFF];
    crcReady = true;
}

// Advances a running CRC c over n bytes. The inversion at the start and at the end is left to the
// callers, so the value taken and returned here is the raw register.
static uint32_t crcSoftware(const uint8_t *p, size_t n, uint32_t c)
{
    if (!crcReady) crcInit();
    // With 20 bytes this loop runs twice and the byte loop below handles the last four; both leave
    // the register as a byte-by-byte pass would.
    while (n >= 8) {
        uint32_t a, b;
        memcpy(&a, p, 4);
        memcpy(&b, p + 4, 4);
        // The register covers just the first four bytes of the step; the other four go into their
        // lookups unchanged.
        a ^= c;
        // The first byte of the eight has seven bytes after it and therefore uses table 7; the
        // last has none after it and uses table 0.
        c = crcTable[7][a & 0xFF] ^ crcTable[6][(a >> 8) & 0xFF] ^ crcTable[5][(a >> 16) & 0xFF] ^
            crcTable[4][a >> 24] ^ crcTable[3][b & 0xFF] ^ crcTable[2][(b >> 8) & 0xFF] ^
            crcTable[1][(b >> 16) & 0xFF] ^ crcTable[0][b >> 24];
        p += 8;
        n -= 8;
    }
    while (n--) c = crcTable[0][(c ^ *p++) & 0xFF] ^ (c >> 8);
    return c;
}

#if defined(__x86_64__)
// The attribute allows the SSE4.2 instruction in this function alone, while the rest of the file
// builds for the base processor. It must be reached only after crc32Of has found the feature, or
// the process stops on an illegal instruction.
__attribute__((target("sse4.2"))) static uint32_t crcInstruction(const uint8_t *p, size_t n, uint32_t c)
{
    // The eight-byte form of the instruction works on a 64-bit register but leaves the CRC in the
    // low half with the upper half zero, so narrowing it after the loop loses nothing.
    uint64_t c64 = c;
    while (n >= 8) {
        uint64_t v;
        memcpy(&v, p, 8);
        c64 = __builtin_ia32_crc32di(c64, v);
        p += 8;
        n -= 8;
    }
    uint32_t c32 = (uint32_t)c64;
    while (n--) c32 = __builtin_ia32_crc32qi(c32, *p++);
    return c32;
}
#endif

// Starts from all ones and inverts the result, as standard CRC-32C does; the nine characters
// 123456789 give 0xE3069283. Zero bytes give 0, because the two inversions cancel.
static uint32_t crc32Of(const uint8_t *p, size_t n)
{
#if defined(__x86_64__)
    if (crcHardware < 0) crcHardware = __builtin_cpu_supports("sse4.2") ? 1 : 0;
    if (crcHardware) return crcInstruction(p, n, 0xFFFFFFFFu) ^ 0xFFFFFFFFu;
#endif
    return crcSoftware(p, n, 0xFFFFFFFFu) ^ 0xFFFFFFFFu;
}

// A non-zero tablesOnly forces the table method even where the processor has the instruction. Null
// or an empty range returns 0, which is also the CRC of no bytes.
extern "C" uint32_t kmif_Checksum(const void *bytes, int32_t size, int32_t tablesOnly)
{
    if (!bytes || size <= 0) return 0;
    if (tablesOnly) return crcSoftware((const uint8_t *)bytes, (size_t)size, 0xFFFFFFFFu) ^ 0xFFFFFFFFu;
    return crc32Of((const uint8_t *)bytes, (size_t)size);
}

/* ---- field access in an object ---- */

static int32_t getI32(const uint8_t *at) { int32_t v; memcpy(&v, at, 4); return v; }
static void setI32(uint8_t *at, int32_t v) { memcpy(at, &v, 4); }
// Items sit on 4-byte boundaries, so a pointer may not be 8-byte aligned: a counted item at offset
// 0 has its pointer at offset 4. Going through memcpy keeps such an access legal, where a cast and
// dereference would not be.
static void *getPtr(const uint8_t *at) { void *v; memcpy(&v, at, sizeof v); return v; }
static void setPtr(uint8_t *at, const void *v) { memcpy(at, &v, sizeof v); }

/* Bytes of one element of a counted or fixed numeric array. */
static int32_t numberBytes(int32_t code) { return (code & 0xFF) == 0x0E ? 8 : 4; }

// Tests a 2-D array before its data is read for sizing or copying, and sets *bytes on success
// alone. An array of 480 rows and 640 columns with 4-byte elements gives 1,228,800. An array
// without elements passes even when its data pointer is null.
static bool baseDataIsSound(const Kgda_BaseData *a, int64_t *bytes)
{
    int32_t size = kgda_PixelTypeSize(a->pixelType);
    // The stored element size must agree with the pixel type: encodeRecord multiplies by the
    // stored size, while decodeRecord works the size out again from the type.
    if (size == 0 || a->rows < 0 || a->columns < 0 || a->elementSize != size) return false;
    int64_t n = (int64_t)a->rows * a->columns * size;
    if (n > INT32_MAX || (n > 0 && !a->data)) return false;
    *bytes = n;
    return true;
}

/* ---- deep free ---- */

static void freeContents(uint8_t *obj, const Kmif_Design *d)
{
    // Releases what the items own but not obj itself, since obj may be an element inside a larger
    // block or the stack scratch of kmif_ConvertToHost. The caller frees the block where there is
    // one.
    for (int32_t i = 0; i < d->itemCount; i++) {
        const KmifItem *it = &d->items[i];
        uint8_t *at = obj + it->offset;
        switch (it->code) {
        case KMIF_STRING: case KMIF_COUNTED_INT32: case KMIF_COUNTED_FLOAT: case KMIF_COUNTED_DOUBLE:
            // The pointer of a counted item follows its 4-byte count. Pointer and count are both
            // cleared after the release, so a second pass over the same record finds nothing to
            // free.
            kmsc_HeapFree(getPtr(at + 4));
            setPtr(at + 4, nullptr);
            setI32(at, 0);
            break;
        case KMIF_COUNTED_RECORD: {
            uint8_t *records = (uint8_t *)getPtr(at + 4);
            int32_t count = getI32(at);
            // The elements' contents go first, because the pointers to them are stored in the
            // array that is freed next. A null array ends the loop at once, whatever the count
            // says.
            for (int32_t k = 0; records && k < count; k++)
                freeContents(records + (size_t)k * it->design->objectBytes, it->design);
            kmsc_HeapFree(records);
            setPtr(at + 4, nullptr);
            setI32(at, 0);
            break;
        }
        case KMIF_RECORD_POINTER: {
            uint8_t *record = (uint8_t *)getPtr(at);
            if (record) freeContents(record, it->design);
            kmsc_HeapFree(record);
            setPtr(at, nullptr);
            break;
        }
        case KMIF_BASEDATA_POINTER:
            kgda_BaseDataDelete((Kgda_BaseData *)getPtr(at), nullptr);
            setPtr(at, nullptr);
            break;
        // Numbers, enumerations and fixed arrays lie inside the record and own nothing.
        default:
            break;
        }
    }
}

// The design must describe the object's real layout, because it alone tells where the owned
// pointers are. A null object returns before the design is looked at, so null for both gives no
// report; an object without a design is reported and stays allocated.
extern "C" void kmif_ObjectFree(void *object, const Kmif_Design *design, Kerr_ErrorReport **err)
{
    KERR_CLEAR(err);
    if (!object) return;
    if (!design) {
        KERR_RAISE(err, 2, nullptr, "No design for the object to free");
        return;
    }
    freeContents((uint8_t *)object, design);
    kmsc_HeapFree(object);
}

// Zero bytes make each pointer null and each count 0. Decoding and copying rely on this:
// freeContents can then release a record that was filled only in part.
static uint8_t *allocateZeroed(size_t bytes)
{
    uint8_t *p = (uint8_t *)kmsc_HeapMalloc(bytes);
    if (p) memset(p, 0, bytes);
    return p;
}

// The new object is already a valid empty one: strings, arrays and pointers are absent, and it can
// be encoded, copied or freed as it is.
extern "C" void *kmif_ObjectAllocate(const Kmif_Design *design, Kerr_ErrorReport **err)
{
    KERR_CLEAR(err);
    if (!design) {
        KERR_RAISE(err, 2, nullptr, "No design for the object to allocate");
        return nullptr;
    }
    void *object = allocateZeroed((size_t)design->objectBytes);
    if (!object) KERR_RAISE(err, 2, nullptr, "Out of memory for an object of design %s", design->name);
    return object;
}

/* ---- size ---- */

/* MIF bytes of one record (without header), or -1 with a report. */
static int64_t recordSize(const uint8_t *obj, const Kmif_Design *d, int depth, Kerr_ErrorReport **err)
{
    // The outermost record has depth 0, so depths 0 to 64 are accepted and 65 is refused.
    if (depth > kMaxDepth) {
        KERR_RAISE_AS("kmif_ObjectSize", err, 2, nullptr, "Records of design %s are nested too deeply", d->name);
        return -1;
    }
    // A flat record has the same bytes in memory and in MIF form, so its size needs no walk over
    // the items.
    if (d->flat) return d->objectBytes;
    int64_t total = 0;
    for (int32_t i = 0; i < d->itemCount; i++) {
        const KmifItem *it = &d->items[i];
        const uint8_t *at = obj + it->offset;
        switch (it->code) {
        case KMIF_STRING: {
            const char *s = (const char *)getPtr(at + 4);
            // A null text takes 4 bytes, an empty text 5 and "abc" 8. The null and the empty text
            // therefore stay distinct in the buffer.
            total += 4 + (s ? (int64_t)strlen(s) + 1 : 0);
            break;
        }
        case KMIF_COUNTED_INT32: case KMIF_COUNTED_FLOAT: case KMIF_COUNTED_DOUBLE:
        case KMIF_COUNTED_RECORD: {
            int32_t count = getI32(at);
            const uint8_t *items = (const uint8_t *)getPtr(at + 4);
            // encodeRecord turns the count into an unsigned length without testing it again, so
            // negative counts and counts without data have to be stopped here, before anything is
            // written.
            if (count < 0 || (count > 0 && !items)) {
                KERR_RAISE_AS("kmif_ObjectSize", err, 2, nullptr,
                              "Counted array %s of design %s has %d items and %s data", it->name, d->name,
                              (int)count, items ? "some" : "no");
                return -1;
            }
            total += 4;
            if (it->code != KMIF_COUNTED_RECORD) {
                // Three doubles add 24 bytes to the 4 of the count, 28 in all.
                total += (int64_t)count * numberBytes(it->code);
            } else {
                for (int32_t k = 0; k < count; k++) {
                    int64_t n = recordSize(items + (size_t)k * it->design->objectBytes, it->design, depth + 1, err);
                    if (n < 0) return -1;
                    total += n;
                    // Once the total is past the limit the remaining records cannot change the
                    // outcome; the test after the switch makes the report.
                    if (total > INT32_MAX) break;
                }
            }
            break;
        }
        case KMIF_RECORD_POINTER: {
            const uint8_t *record = (const uint8_t *)getPtr(at);
            total += 1;
            if (record) {
                int64_t n = recordSize(record, it->design, depth + 1, err);
                if (n < 0) return -1;
                total += n;
            }
            break;
        }
        case KMIF_BASEDATA_POINTER: {
            const Kgda_BaseData *a = (const Kgda_BaseData *)getPtr(at);
            total += 1;
            if (a) {
                int64_t bytes;
                if (!baseDataIsSound(a, &bytes)) {
                    KERR_RAISE_AS("kmif_ObjectSize", err, 2, nullptr, "2-D array %s of design %s is not sound",
                                  it->name, d->name);
                    return -1;
                }
                // The 16 bytes are rows, columns, pixel type and kind, four bytes each. With the
                // presence byte, a 2 by 3 array of 4-byte elements takes 1 + 16 + 24 = 41 bytes.
                total += 16 + bytes;
            }
            break;
        }
        default:
            total += it->bytes; /* numbers and fixed arrays: as in memory */
            break;
        }
        // Testing after each item keeps the 64-bit sum far from its own overflow, since the total
        // going into the next item is at most INT32_MAX.
        if (total > INT32_MAX) {
            KERR_RAISE_AS("kmif_ObjectSize", err, 2, nullptr, "The MIF form of design %s exceeds 2 GiB", d->name);
            return -1;
        }
    }
    return total;
}

// Does the work of kmif_ObjectSize without clearing err. The encoders pass a local report here and
// hand it on as the cause of their own.
static int32_t objectSize(const void *object, const Kmif_Design *design, Kerr_ErrorReport **err)
{
    if (!object || !design) {
        KERR_RAISE_AS("kmif_ObjectSize", err, 2, nullptr, "No object or no design");
        return -1;
    }
    int64_t n = recordSize((const uint8_t *)object, design, 0, err);
    if (n < 0) return -1;
    // The body may fit in an int32 while body and header together do not, so the 12 header bytes
    // are taken off the limit: the largest accepted body is 2,147,483,635 bytes.
    if (n > INT32_MAX - KMIF_HEADER_BYTES) {
        KERR_RAISE_AS("kmif_ObjectSize", err, 2, nullptr, "The MIF form of design %s exceeds 2 GiB", design->name);
        return -1;
    }
    return (int32_t)n + KMIF_HEADER_BYTES;
}

extern "C" int32_t kmif_ObjectSize(const void *object, const Kmif_Design *design, Kerr_ErrorReport **err)
{
    KERR_CLEAR(err);
    return objectSize(object, design, err);
}

/* ---- encoding ---- */

struct Writer {
    uint8_t *p;
    // One past the last byte of the computed size, not of the caller's buffer, so a spare tail of
    // a larger buffer is left unwritten.
    uint8_t *end;
};

/* Room was computed beforehand; the test only guards against an object
 * that changed between sizing and writing. */
static bool put(Writer &w, const void *bytes, size_t n)
{
    // Comparing the room left with n avoids forming a pointer beyond the buffer, which p + n could
    // do.
    if ((size_t)(w.end - w.p) < n) return false;
    // A null text or an empty array arrives here with n = 0 and perhaps a null source, which
    // memcpy must not be given.
    if (n) memcpy(w.p, bytes, n);
    w.p += n;
    return true;
}

static bool putU32(Writer &w, uint32_t v) { return put(w, &v, 4); }

// Writes the items in the same order and with the same widths as recordSize counts them and
// decodeRecord reads them. A new type code that is not plain inline bytes needs a branch in those
// two, in freeContents and in copyItem as well. False means that the room ran out.
static bool encodeRecord(Writer &w, const uint8_t *obj, const Kmif_Design *d)
{
    if (d->flat) return put(w, obj, (size_t)d->objectBytes);
    for (int32_t i = 0; i < d->itemCount; i++) {
        const KmifItem *it = &d->items[i];
        const uint8_t *at = obj + it->offset;
        bool ok = true;
        switch (it->code) {
        case KMIF_STRING: {
            const char *s = (const char *)getPtr(at + 4);
            // The text "abc" gives n = 4 and is written as the bytes 04 00 00 00 61 62 63 00; a
            // null text is written as four zero bytes.
            size_t n = s ? strlen(s) + 1 : 0;
            ok = putU32(w, (uint32_t)n) && put(w, s, n);
            break;
        }
        case KMIF_COUNTED_INT32: case KMIF_COUNTED_FLOAT: case KMIF_COUNTED_DOUBLE: {
            int32_t count = getI32(at);
            ok = putU32(w, (uint32_t)count) && put(w, getPtr(at + 4), (size_t)count * numberBytes(it->code));
            break;
        }
        case KMIF_COUNTED_RECORD: {
            int32_t count = getI32(at);
            const uint8_t *records = (const uint8_t *)getPtr(at + 4);
            ok = putU32(w, (uint32_t)count);
            // The records follow one another without padding or lengths of their own; the reader
            // finds where each one ends by decoding it.
            for (int32_t k = 0; ok && k < count; k++)
                ok = encodeRecord(w, records + (size_t)k * it->design->objectBytes, it->design);
            break;
        }
        case KMIF_RECORD_POINTER: {
            const uint8_t *record = (const uint8_t *)getPtr(at);
            uint8_t mark = record ? 1 : 0;
            // The presence byte is written for a null pointer too, since the reader has no other
            // way to tell that the record is absent.
            ok = put(w, &mark, 1) && (!record || encodeRecord(w, record, it->design));
            break;
        }
        case KMIF_BASEDATA_POINTER: {
            const Kgda_BaseData *a = (const Kgda_BaseData *)getPtr(at);
            uint8_t mark = a ? 1 : 0;
            ok = put(w, &mark, 1);
            if (ok && a) {
                size_t bytes = (size_t)a->rows * (size_t)a->columns * (size_t)a->elementSize;
                ok = putU32(w, (uint32_t)a->rows) && putU32(w, (uint32_t)a->columns) &&
                     putU32(w, (uint32_t)a->pixelType) && putU32(w, (uint32_t)a->kind) && put(w, a->data, bytes);
            }
            break;
        }
        default:
            ok = put(w, at, (size_t)it->bytes);
            break;
        }
        if (!ok) return false;
    }
    return true;
}

// The body must be complete before this runs, because the checksum is taken over it. For a total
// of 52 bytes the CRC covers the 40 bytes from offset 12 on; the mark and the length lie outside
// it.
static void writeHeader(uint8_t *buffer, int32_t total)
{
    memcpy(buffer, kMark, 4);
    uint32_t length = (uint32_t)total;
    memcpy(buffer + 4, &length, 4);
    uint32_t crc = crc32Of(buffer + KMIF_HEADER_BYTES, (size_t)total - KMIF_HEADER_BYTES);
    memcpy(buffer + 8, &crc, 4);
}

// Sizes the object, writes the body, then the header. It does not clear err, which its two callers
// have already done.
static int32_t encodeInto(int32_t bufferSize, const void *object, const Kmif_Design *design, void *buffer,
                          Kerr_ErrorReport **err)
{
    Kerr_ErrorReport *local = nullptr;
    int32_t total = objectSize(object, design, &local);
    if (total < 0) {
        KERR_RAISE_AS("kmif_ConvertToMIF", err, 2, local, "Cannot size the object");
        return 0;
    }
    // A size of 0 skips the comparison and relies on the caller's promise of enough room. For an
    // object of 40 bytes, sizes 0, 40 and 100 are accepted and 39 is refused.
    if (!buffer || bufferSize < 0 || (bufferSize > 0 && bufferSize < total)) {
        KERR_RAISE_AS("kmif_ConvertToMIF", err, 2, nullptr, "A buffer of %d bytes cannot hold the %d bytes of design %s",
                      (int)bufferSize, (int)total, design->name);
        return 0;
    }
    Writer w = {(uint8_t *)buffer + KMIF_HEADER_BYTES, (uint8_t *)buffer + total};
    // Ending short of the computed size is as wrong as running out of room: the header would
    // record a length that the body does not fill.
    if (!encodeRecord(w, (const uint8_t *)object, design) || w.p != w.end) {
        KERR_RAISE_AS("kmif_ConvertToMIF", err, 2, nullptr, "The object of design %s changed while it was written",
                      design->name);
        return 0;
    }
    // Written last, so a failed encoding does not put a matching header in front of a partial
    // body. The body area may have been overwritten by then.
    writeHeader((uint8_t *)buffer, total);
    return total;
}

extern "C" int32_t kmif_ConvertToMIF(int32_t bufferSize, const void *object, const Kmif_Design *design, void *buffer,
                                     Kerr_ErrorReport **err)
{
    KERR_CLEAR(err);
    return encodeInto(bufferSize, object, design, buffer, err);
}

// Returns a buffer from the toolkit heap that the caller owns and must free. The size is set to 0
// first and filled in on success, so it does not carry an old value after a failure.
extern "C" void *kmif_EncodeToNewBuffer(const void *object, const Kmif_Design *design, int32_t *size,
                                        Kerr_ErrorReport **err)
{
    KERR_CLEAR(err);
    if (size) *size = 0;
    Kerr_ErrorReport *local = nullptr;
    int32_t total = objectSize(object, design, &local);
    if (total < 0) {
        KERR_RAISE_AS("kmif_ConvertToMIF", err, 2, local, "Cannot size the object");
        return nullptr;
    }
    void *buffer = kmsc_HeapMalloc((size_t)total);
    if (!buffer) {
        KERR_RAISE_AS("kmif_ConvertToMIF", err, 2, nullptr, "Out of memory for the %d bytes of design %s", (int)total,
                      design->name);
        return nullptr;
    }
    // The object is sized a second time in there. Passing the total instead of 0 makes encodeInto
    // refuse an object that has grown since the allocation.
    if (!encodeInto(total, object, design, buffer, err)) {
        kmsc_HeapFree(buffer);
        return nullptr;
    }
    if (size) *size = total;
    return buffer;
}

/* ---- decoding ---- */

struct Reader {
    const uint8_t *p;
    const uint8_t *end;
    // Not negative, because the position moves forward only after a test that enough bytes are
    // left.
    size_t left() const { return (size_t)(end - p); }
};

// With a null `out` the bytes are skipped instead of copied, which is how the checking pass shares
// the decoder's code. On failure nothing is consumed.
static bool take(Reader &r, void *out, size_t n)
{
    if (r.left() < n) return false;
    if (out && n) memcpy(out, r.p, n);
    r.p += n;
    return true;
}

static bool takeU32(Reader &r, uint32_t *v) { return take(r, v, 4); }

enum DecodeFault { FAULT_NONE, FAULT_TRUNCATED, FAULT_CORRUPT, FAULT_MEMORY, FAULT_DEPTH };

// Holds the place of the first failure. The recursive calls return just false, and raiseFault
// builds the report from this once the whole recursion has unwound.
struct Decoder {
    DecodeFault fault;
    const KmifItem *item;
    const Kmif_Design *design;
};

// Returns false so that a caller can record the fault and leave in a single statement.
static bool fail(Decoder &dc, DecodeFault f, const KmifItem *it, const Kmif_Design *d)
{
    dc.fault = f;
    dc.item = it;
    dc.design = d;
    return false;
}

/*
 * Reads one record. With `obj` null the buffer is only checked; otherwise
 * `obj` is zero-filled on entry and every allocation is linked into it at
 * once, so that freeContents releases a partly read record.
 */
static bool decodeRecord(Reader &r, uint8_t *obj, const Kmif_Design *d, int depth, Decoder &dc)
{
    if (depth > kMaxDepth) return fail(dc, FAULT_DEPTH, nullptr, d);
    if (d->flat) {
        // The whole record is taken in one step when it fits. When it does not, the bytes left are
        // compared with each item's end: with 10 bytes left and three int32 items, the third ends
        // at 12 and is the one named.
        if (r.left() >= (size_t)d->objectBytes) return take(r, obj, (size_t)d->objectBytes);
        /* Name the item that the end of the buffer cuts. */
        for (int32_t i = 0; i < d->itemCount; i++)
            if ((size_t)(d->items[i].offset + d->items[i].bytes) > r.left())
                return fail(dc, FAULT_TRUNCATED, &d->items[i], d);
    }
    for (int32_t i = 0; i < d->itemCount; i++) {
        const KmifItem *it = &d->items[i];
        // Stays null in a checking pass; the branches below then test and skip the same bytes but
        // allocate and store nothing.
        uint8_t *at = obj ? obj + it->offset : nullptr;
        switch (it->code) {
        case KMIF_STRING: {
            uint32_t n;
            if (!takeU32(r, &n)) return fail(dc, FAULT_TRUNCATED, it, d);
            // Must come before the next test, which reads the byte at n - 1.
            if (n > r.left()) return fail(dc, FAULT_TRUNCATED, it, d);
            // The count must match what strlen will later find, or encoding the object again would
            // give other bytes. A count of 4 with a, b, c, null passes; a, b, null, null is
            // corrupt because the text ends early.
            if (n > (uint32_t)INT32_MAX || (n > 0 && (r.p[n - 1] != 0 || memchr(r.p, 0, n - 1))))
                return fail(dc, FAULT_CORRUPT, it, d);
            // A count of 0 leaves the null pointer of the zero-filled record, while a count of 1
            // allocates an empty text.
            if (at && n > 0) {
                char *s = (char *)kmsc_HeapMalloc(n);
                if (!s) return fail(dc, FAULT_MEMORY, it, d);
                memcpy(s, r.p, n);
                setPtr(at + 4, s);
                setI32(at, (int32_t)n);
            }
            r.p += n;
            break;
        }
        case KMIF_COUNTED_INT32: case KMIF_COUNTED_FLOAT: case KMIF_COUNTED_DOUBLE: {
            uint32_t count;
            if (!takeU32(r, &count)) return fail(dc, FAULT_TRUNCATED, it, d);
            if (count > (uint32_t)INT32_MAX) return fail(dc, FAULT_CORRUPT, it, d);
            // The product needs 64 bits: a count of 0x40000000 with 4-byte elements is 0x100000000
            // bytes, which would wrap to 0 in 32 bits and pass the test below.
            uint64_t bytes = (uint64_t)count * (uint64_t)numberBytes(it->code);
            if (bytes > r.left()) return fail(dc, FAULT_TRUNCATED, it, d);
            if (at && count > 0) {
                void *values = kmsc_HeapMalloc((size_t)bytes);
                if (!values) return fail(dc, FAULT_MEMORY, it, d);
                memcpy(values, r.p, (size_t)bytes);
                setPtr(at + 4, values);
                setI32(at, (int32_t)count);
            }
            r.p += bytes;
            break;
        }
        case KMIF_COUNTED_RECORD: {
            uint32_t count;
            if (!takeU32(r, &count)) return fail(dc, FAULT_TRUNCATED, it, d);
            /* Every record takes at least one byte, so a count beyond the
             * bytes left cannot be right; checked before it sizes anything. */
            if (count > r.left()) return fail(dc, FAULT_TRUNCATED, it, d);
            uint8_t *records = nullptr;
            if (at && count > 0) {
                // The block can be larger than the bytes it is read from: a record of one counted
                // string takes 12 bytes in memory and as few as 4 in the buffer. It is zeroed
                // because the full count is stored before the records are read, and after a
                // failure freeContents walks the unread ones too.
                records = allocateZeroed((size_t)count * (size_t)it->design->objectBytes);
                if (!records) return fail(dc, FAULT_MEMORY, it, d);
                setPtr(at + 4, records);
                setI32(at, (int32_t)count);
            }
            // The loop also runs in a checking pass, with null records, since walking the records
            // is the only way to find where the next item begins.
            for (uint32_t k = 0; k < count; k++) {
                uint8_t *record = records ? records + (size_t)k * it->design->objectBytes : nullptr;
                // The inner call has already recorded the exact item, so the fault is passed up
                // unchanged.
                if (!decodeRecord(r, record, it->design, depth + 1, dc)) return false;
            }
            break;
        }
        case KMIF_RECORD_POINTER: {
            uint8_t mark;
            if (!take(r, &mark, 1)) return fail(dc, FAULT_TRUNCATED, it, d);
            if (mark > 1) return fail(dc, FAULT_CORRUPT, it, d);
            if (mark == 0) break;
            uint8_t *record = nullptr;
            if (at) {
                record = allocateZeroed((size_t)it->design->objectBytes);
                if (!record) return fail(dc, FAULT_MEMORY, it, d);
                // Linked before the record is read, so that a failure inside it still leaves it
                // reachable from the outer record for freeing.
                setPtr(at, record);
            }
            if (!decodeRecord(r, record, it->design, depth + 1, dc)) return false;
            break;
        }
        case KMIF_BASEDATA_POINTER: {
            uint8_t mark;
            if (!take(r, &mark, 1)) return fail(dc, FAULT_TRUNCATED, it, d);
            if (mark > 1) return fail(dc, FAULT_CORRUPT, it, d);
            if (mark == 0) break;
            // Rows, columns, pixel type and kind, in the order in which encodeRecord writes them.
            uint32_t head[4];
            if (!take(r, head, sizeof head)) return fail(dc, FAULT_TRUNCATED, it, d);
            int32_t rows = (int32_t)head[0], columns = (int32_t)head[1], type = (int32_t)head[2];
            int32_t size = kgda_PixelTypeSize(type);
            // A stored count above INT32_MAX has turned negative in the conversion and is refused
            // here. A size of 0 stands for a pixel type that kgda does not know.
            if (rows < 0 || columns < 0 || size == 0) return fail(dc, FAULT_CORRUPT, it, d);
            uint64_t bytes = (uint64_t)rows * (uint64_t)columns * (uint64_t)size;
            if (bytes > r.left()) return fail(dc, FAULT_TRUNCATED, it, d);
            if (at) {
                Kgda_BaseData *a = nullptr;
                // A 0 by 3 array is kept as such, with its rows, columns and type, and is not
                // turned into a null pointer.
                if (rows > 0 && columns > 0) {
                    a = kgda_BaseDataCreate(rows, columns, type, (int32_t)head[3], 0, nullptr);
                } else {
                    /* An empty array (a frame without fiducials): laid out
                     * as kgda lays one out, so kgda_BaseDataDelete frees it. */
                    a = (Kgda_BaseData *)kmsc_HeapMalloc(sizeof *a);
                    uint8_t *data = a ? (uint8_t *)kmsc_HeapMalloc(0) : nullptr;
                    // The two blocks stand or fall together: if the second allocation fails the
                    // first is returned, and the shared test below reports the lack of memory.
                    if (a && !data) {
                        kmsc_HeapFree(a);
                        a = nullptr;
                    }
                    if (a) {
                        a->rows = rows;
                        a->columns = columns;
                        a->pixelType = type;
                        a->kind = (int32_t)head[3];
                        a->elementSize = size;
                        a->data = data;
                    }
                }
                if (!a) return fail(dc, FAULT_MEMORY, it, d);
                memcpy(a->data, r.p, (size_t)bytes);
                setPtr(at, a);
            }
            r.p += bytes;
            break;
        }
        default:
            if (!take(r, at, (size_t)it->bytes)) return fail(dc, FAULT_TRUNCATED, it, d);
            break;
        }
    }
    return true;
}

/* Checks the header; on success the body is [buffer + 12, buffer + length). */
static bool headerCheck(const uint8_t *buffer, int32_t bufferSize, const char *designName, int32_t *length,
                        const char *function, Kerr_ErrorReport **err)
{
    if (!buffer) {
        KERR_RAISE_AS(function, err, 2, nullptr, "No MIF buffer");
        return false;
    }
    // With a size of 0 neither size test applies, and the recorded length alone decides how far
    // the checksum reads. The caller must then know that the buffer really is that long.
    if (bufferSize != 0 && bufferSize < KMIF_HEADER_BYTES) {
        KERR_RAISE_AS(function, err, 2, nullptr, "MIF buffer of %d bytes is truncated: it has no header",
                      (int)bufferSize);
        return false;
    }
    if (memcmp(buffer, kMark, 4) != 0) {
        KERR_RAISE_AS(function, err, 2, nullptr, "Buffer is not in MIF form");
        return false;
    }
    uint32_t recorded;
    memcpy(&recorded, buffer + 4, 4);
    // The lower limit also keeps the later subtraction of the header size from wrapping around.
    if (recorded < (uint32_t)KMIF_HEADER_BYTES || recorded > (uint32_t)INT32_MAX) {
        KERR_RAISE_AS(function, err, 2, nullptr, "MIF buffer records an impossible length of %u bytes",
                      (unsigned)recorded);
        return false;
    }
    // A given size must match exactly; a larger buffer is refused as well. In a buffer of 100
    // bytes a recorded 120 is called truncated and a recorded 80 corrupt.
    if (bufferSize != 0 && recorded != (uint32_t)bufferSize) {
        KERR_RAISE_AS(function, err, 2, nullptr, "MIF buffer of %d bytes records a length of %u bytes: %s",
                      (int)bufferSize, (unsigned)recorded, recorded > (uint32_t)bufferSize ? "truncated" : "corrupt");
        return false;
    }
    uint32_t crc;
    memcpy(&crc, buffer + 8, 4);
    // Runs after the length tests because it reads as many bytes as the length says.
    if (crc != crc32Of(buffer + KMIF_HEADER_BYTES, recorded - KMIF_HEADER_BYTES)) {
        KERR_RAISE_AS(function, err, 2, nullptr, "MIF buffer of design %s is corrupt (checksum mismatch)", designName);
        return false;
    }
    *length = (int32_t)recorded;
    return true;
}

// A depth fault carries no item, and the fallbacks keep the message complete for such a case.
// FAULT_CORRUPT takes the default branch.
static void raiseFault(const Decoder &dc, const Kmif_Design *design, const char *function, Kerr_ErrorReport **err)
{
    const char *item = dc.item ? dc.item->name : "(record)";
    const char *owner = dc.design ? dc.design->name : design->name;
    switch (dc.fault) {
    case FAULT_TRUNCATED:
        KERR_RAISE_AS(function, err, 2, nullptr, "MIF buffer of design %s is truncated in item %s of design %s",
                      design->name, item, owner);
        break;
    case FAULT_MEMORY:
        KERR_RAISE_AS(function, err, 2, nullptr, "Out of memory reading item %s of design %s", item, owner);
        break;
    case FAULT_DEPTH:
        KERR_RAISE_AS(function, err, 2, nullptr, "Records of design %s are nested too deeply", owner);
        break;
    default:
        KERR_RAISE_AS(function, err, 2, nullptr, "MIF buffer of design %s is corrupt in item %s of design %s",
                      design->name, item, owner);
        break;
    }
}

// Checks the header, then decodes the body from depth 0. With a null obj it only checks; otherwise
// obj must be zero-filled, and after a failure the caller has to release what has been linked into
// it.
static bool decodeBuffer(const uint8_t *buffer, int32_t bufferSize, const Kmif_Design *design, uint8_t *obj,
                         const char *function, Kerr_ErrorReport **err)
{
    int32_t length;
    if (!headerCheck(buffer, bufferSize, design->name, &length, function, err)) return false;
    Reader r = {buffer + KMIF_HEADER_BYTES, buffer + length};
    Decoder dc = {FAULT_NONE, nullptr, nullptr};
    if (!decodeRecord(r, obj, design, 0, dc)) {
        raiseFault(dc, design, function, err);
        return false;
    }
    // A buffer can pass the checksum and still belong to another design. Bytes left over show that
    // the design did not account for the whole body.
    if (r.p != r.end) {
        KERR_RAISE_AS(function, err, 2, nullptr, "MIF buffer of design %s has %d bytes beyond the object",
                      design->name, (int)r.left());
        return false;
    }
    return true;
}

extern "C" int32_t kmif_ConvertToHost(int32_t bufferSize, const void *buffer, const Kmif_Design *design, void *object,
                                      Kerr_ErrorReport **err)
{
    KERR_CLEAR(err);
    if (!design || !object || bufferSize < 0) {
        KERR_RAISE(err, 2, nullptr, "No design, no object or a negative buffer size");
        return 0;
    }
    /* A record of numbers only whose sound buffer holds exactly its bytes
     * is copied straight into the object; any other buffer of it takes the
     * general way below, which gives the report. */
    if (design->flat) {
        int32_t length = 0;
        const uint8_t *bytes = (const uint8_t *)buffer;
        if (!headerCheck(bytes, bufferSize, design->name, &length, "kmif_ConvertToHost", err)) return 0;
        // On a mismatch nothing has been written yet. The general way then checks the header again
        // and reports either the item that is cut off or the bytes left over.
        if (length - KMIF_HEADER_BYTES == design->objectBytes) {
            memcpy(object, bytes + KMIF_HEADER_BYTES, (size_t)design->objectBytes);
            return 1;
        }
    }
    /* The object is read into a scratch record and copied out only when the
     * whole buffer was sound; small records use the stack. */
    alignas(16) uint8_t local[512];
    bool small = design->objectBytes <= (int32_t)sizeof local;
    uint8_t *scratch = small ? local : (uint8_t *)kmsc_HeapMalloc((size_t)design->objectBytes);
    if (!scratch) {
        KERR_RAISE(err, 2, nullptr, "Out of memory for an object of design %s", design->name);
        return 0;
    }
    // Cleared before decoding because freeContents may run over the scratch after a failure at any
    // point, even in the header, and must find null pointers there.
    memset(scratch, 0, (size_t)design->objectBytes);
    bool ok = decodeBuffer((const uint8_t *)buffer, bufferSize, design, scratch, "kmif_ConvertToHost", err);
    if (ok)
        memcpy(object, scratch, (size_t)design->objectBytes);
    else
        freeContents(scratch, design);
    // Frees just the outer block. After a success the strings, arrays and records it pointed to
    // belong to the caller's object, which received the pointers with the copied bytes.
    if (!small) kmsc_HeapFree(scratch);
    return ok ? 1 : 0;
}

// Runs the decoder without an object, so the whole buffer is walked and tested while no item is
// allocated. Unlike kmif_ConvertToHost it does not accept 0 for an unknown size.
extern "C" int32_t kmif_BufferCheck(const void *buffer, int32_t size, const Kmif_Design *design, Kerr_ErrorReport **err)
{
    KERR_CLEAR(err);
    if (!design || size <= 0) {
        KERR_RAISE(err, 2, nullptr, "No design or an empty buffer");
        return 0;
    }
    return decodeBuffer((const uint8_t *)buffer, size, design, nullptr, "kmif_BufferCheck", err) ? 1 : 0;
}

// Reads the length from the header without testing the checksum or comparing it with `size`, so
// the result may exceed the bytes at hand. It returns 0 when the header is incomplete, the mark is
// absent or the length does not fit an int32.
extern "C" int32_t kmif_BufferRecordedLength(const void *buffer, int32_t size)
{
    if (!buffer || size < KMIF_HEADER_BYTES || memcmp(buffer, kMark, 4) != 0) return 0;
    uint32_t recorded;
    memcpy(&recorded, (const uint8_t *)buffer + 4, 4);
    return recorded > (uint32_t)INT32_MAX ? 0 : (int32_t)recorded;
}

/* ---- deep copy ---- */

static bool copyContents(uint8_t *dst, const uint8_t *src, const Kmif_Design *d, int depth, Kerr_ErrorReport **err);

// Copies what one item owns and links it into dst. A break from the switch means that an
// allocation failed and leads to the report at the end; the other outcomes return directly.
static bool copyItem(uint8_t *dst, const uint8_t *src, const KmifItem *it, const Kmif_Design *d, int depth,
                     Kerr_ErrorReport **err)
{
    const uint8_t *at = src + it->offset;
    uint8_t *to = dst + it->offset;
    switch (it->code) {
    case KMIF_STRING: {
        const char *s = (const char *)getPtr(at + 4);
        if (!s) return true;
        size_t n = strlen(s) + 1;
        char *c = (char *)kmsc_HeapMalloc(n);
        if (!c) break;
        memcpy(c, s, n);
        setPtr(to + 4, c);
        // The count is set from the text itself, so the copy's count is right even when the one in
        // the source was not.
        setI32(to, (int32_t)n);
        return true;
    }
    case KMIF_COUNTED_INT32: case KMIF_COUNTED_FLOAT: case KMIF_COUNTED_DOUBLE: case KMIF_COUNTED_RECORD: {
        int32_t count = getI32(at);
        const uint8_t *items = (const uint8_t *)getPtr(at + 4);
        if (count < 0 || (count > 0 && !items)) {
            KERR_RAISE_AS("kmif_ObjectCopy", err, 2, nullptr, "Counted array %s of design %s has %d items and %s data",
                          it->name, d->name, (int)count, items ? "some" : "no");
            return false;
        }
        // The copy gets a null pointer here even if the source has a non-null one beside its zero
        // count.
        if (count == 0) return true;
        size_t each = it->code == KMIF_COUNTED_RECORD ? (size_t)it->design->objectBytes : (size_t)numberBytes(it->code);
        uint8_t *copy = allocateZeroed((size_t)count * each);
        if (!copy) break;
        // Linked before the records are copied, so a failure part of the way leaves the array
        // within reach of freeContents; the records not yet copied are still zero.
        setPtr(to + 4, copy);
        setI32(to, count);
        if (it->code != KMIF_COUNTED_RECORD) {
            memcpy(copy, items, (size_t)count * each);
            return true;
        }
        for (int32_t k = 0; k < count; k++)
            if (!copyContents(copy + k * each, items + k * each, it->design, depth + 1, err)) return false;
        return true;
    }
    case KMIF_RECORD_POINTER: {
        const uint8_t *record = (const uint8_t *)getPtr(at);
        if (!record) return true;
        uint8_t *copy = allocateZeroed((size_t)it->design->objectBytes);
        if (!copy) break;
        setPtr(to, copy);
        return copyContents(copy, record, it->design, depth + 1, err);
    }
    case KMIF_BASEDATA_POINTER: {
        const Kgda_BaseData *a = (const Kgda_BaseData *)getPtr(at);
        if (!a) return true;
        int64_t bytes;
        if (!baseDataIsSound(a, &bytes)) {
            KERR_RAISE_AS("kmif_ObjectCopy", err, 2, nullptr, "2-D array %s of design %s is not sound", it->name,
                          d->name);
            return false;
        }
        Kgda_BaseData *c = (Kgda_BaseData *)kmsc_HeapMalloc(sizeof *c);
        uint8_t *data = c ? (uint8_t *)kmsc_HeapMalloc((size_t)bytes) : nullptr;
        // One test covers both allocations, because data is also null when the first one failed.
        if (!data) {
            kmsc_HeapFree(c);
            break;
        }
        *c = *a;
        // The structure copy above brought the source's data pointer along; it is replaced so that
        // the two arrays do not share their elements.
        c->data = data;
        if (bytes) memcpy(data, a->data, (size_t)bytes);
        setPtr(to, c);
        return true;
    }
    default:
        return true; /* numbers were copied with the record's bytes */
    }
    KERR_RAISE_AS("kmif_ObjectCopy", err, 2, nullptr, "Out of memory copying item %s of design %s", it->name, d->name);
    return false;
}

/* Copies a record into zero-filled `dst`; on failure `dst` owns what was
 * copied so far and freeContents releases it. */
static bool copyContents(uint8_t *dst, const uint8_t *src, const Kmif_Design *d, int depth, Kerr_ErrorReport **err)
{
    if (depth > kMaxDepth) {
        KERR_RAISE_AS("kmif_ObjectCopy", err, 2, nullptr, "Records of design %s are nested too deeply", d->name);
        return false;
    }
    if (d->flat) {
        memcpy(dst, src, (size_t)d->objectBytes);
        return true;
    }
    for (int32_t i = 0; i < d->itemCount; i++) {
        const KmifItem *it = &d->items[i];
        // Counted items (0x2xx) and pointers (0x4xx) are skipped and stay zero until copyItem sets
        // them. Copied as bytes they would put the source's pointers into dst, and freeing a
        // failed copy would then release the source's memory. A fixed array such as 0x10C is
        // copied here.
        if (it->code == KMIF_STRING || (it->code & 0xF00) == 0x200 || (it->code & 0xF00) == 0x400) continue;
        memcpy(dst + it->offset, src + it->offset, (size_t)it->bytes);
    }
    for (int32_t i = 0; i < d->itemCount; i++)
        if (!copyItem(dst, src, &d->items[i], d, depth, err)) return false;
    return true;
}

extern "C" void *kmif_ObjectCopy(const void *object, const Kmif_Design *design, Kerr_ErrorReport **err)
{
    KERR_CLEAR(err);
    if (!object || !design) {
        KERR_RAISE(err, 2, nullptr, "No object or no design to copy");
        return nullptr;
    }
    uint8_t *copy = allocateZeroed((size_t)design->objectBytes);
    if (!copy) {
        KERR_RAISE(err, 2, nullptr, "Out of memory for a copy of design %s", design->name);
        return nullptr;
    }
    Kerr_ErrorReport *local = nullptr;
    // The failed copy holds blocks of its own alone, so releasing it leaves the source as it was.
    // The inner report becomes the cause of the one raised here.
    if (!copyContents(copy, (const uint8_t *)object, design, 0, &local)) {
        freeContents(copy, design);
        kmsc_HeapFree(copy);
        KERR_RAISE(err, 2, local, "Cannot copy an object of design %s", design->name);
        return nullptr;
    }
    return copy;
}
