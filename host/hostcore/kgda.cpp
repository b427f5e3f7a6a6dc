/*
 * Two-dimensional arrays on the toolkit heap. Owns Kgda_BaseData records and
 * their element storage; sizes are checked before they size an allocation.
 */
#include "host/hostcore/kgda.h"
#include "host/hostcore/kmsc.h"

#include <cstring>

// The 0 for an unknown code doubles as the validity test in kgda_BaseDataCreate, so a new pixel
// type must be added here before arrays of it can be made.
extern "C" int32_t kgda_PixelTypeSize(int32_t pixelType)
{
    switch (pixelType) {
    case KPIX_U1: case KPIX_U2: case KPIX_U4: case KPIX_U8: case KPIX_S8: return 1;
    case KPIX_U16: case KPIX_S16: return 2;
    case KPIX_U32: case KPIX_S32: case KPIX_F32: return 4;
    case KPIX_F64: case KPIX_C64: return 8;
    case KPIX_C128: return 16;
    default: return 0;
    }
}

extern "C" Kgda_BaseData *kgda_BaseDataCreate(int32_t rows, int32_t columns, int32_t pixelType, int32_t kind,
                                              int32_t flags, Kerr_ErrorReport **err)
{
    KERR_CLEAR(err);
    (void)flags;
    int32_t size = kgda_PixelTypeSize(pixelType);
    if (size == 0) {
        KERR_RAISE(err, 2, nullptr, "Unknown pixel type %d", (int)pixelType);
        return nullptr;
    }
    // The lower bounds come first so that only positive values are cast, and the product of two
    // positive int32_t values cannot overflow 64 bits. Dividing the limit of 2^40 bytes by the
    // element size, already known not to be 0, avoids a further multiplication: 8-byte elements
    // allow 2^37 of them.
    if (rows < 1 || columns < 1 || (uint64_t)rows * (uint64_t)columns > ((uint64_t)1 << 40) / (uint64_t)size) {
        KERR_RAISE(err, 2, nullptr, "Invalid array size %d x %d", (int)rows, (int)columns);
        return nullptr;
    }
    size_t bytes = (size_t)rows * (size_t)columns * (size_t)size;
    Kgda_BaseData *a = (Kgda_BaseData *)kmsc_HeapMalloc(sizeof *a);
    uint8_t *data = (uint8_t *)kmsc_HeapMalloc(bytes);
    // Either allocation may fail alone, so both pointers are released here.
    if (!a || !data) {
        kmsc_HeapFree(a);
        kmsc_HeapFree(data);
        KERR_RAISE(err, 2, nullptr, "Out of memory for a %d x %d array", (int)rows, (int)columns);
        return nullptr;
    }
    memset(data, 0, bytes);
    a->rows = rows;
    a->columns = columns;
    a->pixelType = pixelType;
    a->kind = kind;
    a->elementSize = size;
    a->data = data;
    return a;
}

extern "C" void kgda_BaseDataDelete(Kgda_BaseData *array, Kerr_ErrorReport **err)
{
    KERR_CLEAR(err);
    if (!array) return;
    // The data goes first because its pointer is held in the record freed next.
    kmsc_HeapFree(array->data);
    kmsc_HeapFree(array);
}
