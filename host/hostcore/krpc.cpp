/*
 * The host's RPC coefficient records: made from a file (the whole text read
 * once, size checked before it sizes the buffer) and freed. Owns the record
 * and its text buffer (toolkit heap). Never interprets the text: parsing is
 * the system's.
 */
#include "host/hostcore/krpc.h"
#include "host/hostcore/kmsc.h"

#include <cerrno>
#include <cstddef>
#include <cstdio>
#include <cstring>

static_assert(offsetof(RPCCoefficients, offsets) == 16, "the offsets block begins 16 bytes into the record");
static_assert(sizeof(RPCCoefficients) >= 736, "the record holds five blocks of numbers after its input");

extern "C" RPCCoefficients *krpc_CoefficientsCreateFromFile(const char *fileName, Kerr_ErrorReport **err)
{
    KERR_CLEAR(err);
    RPCCoefficients *record = nullptr;
    char *text = nullptr;
    size_t used = 0;
    FILE *f = nullptr;

    if (!fileName) {
        KERR_RAISE(err, 2, nullptr, "Cannot open %s: %s", "(null)", "no file name");
        goto fail;
    }
    f = fopen(fileName, "rb");
    if (!f) {
        KERR_RAISE(err, 2, nullptr, "Cannot open %s: %s", fileName, strerror(errno));
        goto fail;
    }
    /* Read in chunks up to the limit plus one byte, so that a longer file is
     * recognised without trusting a size the file system reports. */
    text = (char *)kmsc_HeapMalloc(KRPC_FILE_MAX_BYTES + 2);
    if (!text) {
        KERR_RAISE(err, 2, nullptr, "Out of memory reading %s", fileName);
        goto fail;
    }
    for (;;) {
        size_t room = (size_t)KRPC_FILE_MAX_BYTES + 1 - used;
        if (room == 0) break;
        size_t got = fread(text + used, 1, room, f);
        used += got;
        if (got == 0) break;
    }
    if (ferror(f)) {
        KERR_RAISE(err, 2, nullptr, "Error reading %s", fileName);
        goto fail;
    }
    if (used > (size_t)KRPC_FILE_MAX_BYTES) {
        KERR_RAISE(err, 2, nullptr, "RPC coefficient file %s is larger than %d bytes", fileName,
                   (int)KRPC_FILE_MAX_BYTES);
        goto fail;
    }
    text[used] = '\0';
    {
        char *fitted = (char *)kmsc_HeapRealloc(text, used + 1);
        if (fitted) text = fitted;
    }
    record = (RPCCoefficients *)kmsc_HeapMalloc(sizeof *record);
    if (!record) {
        KERR_RAISE(err, 2, nullptr, "Out of memory reading %s", fileName);
        goto fail;
    }
    memset(record, 0, sizeof *record);
    record->input.text = text;
    record->input.length = (int64_t)used;
    fclose(f);
    return record;

fail:
    if (f) fclose(f);
    kmsc_HeapFree(text);
    kmsc_HeapFree(record);
    return nullptr;
}

extern "C" void krpc_CoefficientsDelete(RPCCoefficients *record, Kerr_ErrorReport **err)
{
    KERR_CLEAR(err);
    if (!record) return;
    kmsc_HeapFree((void *)record->input.text);
    kmsc_HeapFree(record);
}
