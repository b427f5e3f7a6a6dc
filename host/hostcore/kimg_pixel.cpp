/*
 * Pixels of image layers: packing of sub-byte types, conversion between all
 * pixel types, pixel rectangles, and the sizes of reduced levels. Owns
 * Kimg_PixelRect records. Pure computation: never touches a file.
 *
 * Conversion goes through double (exact for every integer type here):
 * integer destinations round half away from zero and clamp to their range,
 * NaN becomes 0; float destinations take the nearest float, values beyond
 * the float range become infinities; complex to real keeps the real part,
 * real to complex sets the imaginary part to 0.
 */
#include "host/hostcore/kimg.h"
#include "host/hostcore/kimg_internal.h"
#include "host/hostcore/kmsc.h"

#include <cfloat>
#include <cmath>
#include <cstring>

// Pixels lie in two layouts here: packed rows, where sub-byte types share bytes, and unpacked
// arrays with one element per byte or more. The pack and unpack routines move rows between the
// two, while conversion and stretching work on unpacked elements, load each into doubles unless a
// shortcut applies, and store the result in the target type. The bit width returned here drives
// the packed layout, and 0 marks an unknown type. Level sizes and level counts use the same
// halving, so they must change together.
extern "C" int32_t kimg_PixelTypeBits(int32_t pixelType)
{
    switch (pixelType) {
    case KPIX_U1: return 1;
    case KPIX_U2: return 2;
    case KPIX_U4: return 4;
    case KPIX_U8: case KPIX_S8: return 8;
    case KPIX_U16: case KPIX_S16: return 16;
    case KPIX_U32: case KPIX_S32: case KPIX_F32: return 32;
    case KPIX_F64: case KPIX_C64: return 64;
    case KPIX_C128: return 128;
    default: return 0;
    }
}

// Rounds up to whole bytes, so a row never shares a byte with the next: 10 one-bit pixels take (10
// + 7) / 8 = 2 bytes.
size_t kimg_PackedRowBytes(int32_t pixelType, int32_t width)
{
    return ((size_t)width * (size_t)kimg_PixelTypeBits(pixelType) + 7) / 8;
}

// The first pixel sits in the lowest bits of its byte. For 2-bit pixels, pixel 5 starts at bit 10,
// which is byte 1 shifted right by 2.
void kimg_PixelsUnpack(const uint8_t *packedRow, int32_t pixelType, int32_t count, uint8_t *unpacked)
{
    int32_t bits = kimg_PixelTypeBits(pixelType);
    if (bits >= 8) {
        memcpy(unpacked, packedRow, (size_t)count * (size_t)(bits / 8));
        return;
    }
    uint8_t mask = (uint8_t)((1u << bits) - 1u);
    for (int32_t i = 0; i < count; i++) {
        size_t bit = (size_t)i * (size_t)bits;
        unpacked[i] = (uint8_t)((packedRow[bit >> 3] >> (bit & 7)) & mask);
    }
}

void kimg_PixelsPack(const uint8_t *unpacked, int32_t pixelType, int32_t count, uint8_t *packedRow)
{
    int32_t bits = kimg_PixelTypeBits(pixelType);
    if (bits >= 8) {
        memcpy(packedRow, unpacked, (size_t)count * (size_t)(bits / 8));
        return;
    }
    // Values too large for the type lose their high bits rather than being clamped: 5 packed as a
    // 2-bit pixel becomes 1.
    uint8_t mask = (uint8_t)((1u << bits) - 1u);
    // Pixels are ORed in below, so old bits must be cleared first; this also leaves the padding
    // bits at the row's end zero.
    memset(packedRow, 0, kimg_PackedRowBytes(pixelType, count));
    for (int32_t i = 0; i < count; i++) {
        size_t bit = (size_t)i * (size_t)bits;
        packedRow[bit >> 3] = (uint8_t)(packedRow[bit >> 3] | ((unpacked[i] & mask) << (bit & 7)));
    }
}

/* One element as (real, imaginary) doubles. */
static void loadElement(const uint8_t *p, int32_t type, double *re, double *im)
{
    *im = 0.0;
    // Sub-byte types are read as a whole byte, so the input must already be unpacked. Wider types
    // go through memcpy because the pointer need not be aligned for them.
    switch (type) {
    case KPIX_U1: case KPIX_U2: case KPIX_U4: case KPIX_U8: *re = *p; break;
    case KPIX_S8: *re = (int8_t)*p; break;
    case KPIX_U16: { uint16_t v; memcpy(&v, p, 2); *re = v; break; }
    case KPIX_S16: { int16_t v; memcpy(&v, p, 2); *re = v; break; }
    case KPIX_U32: { uint32_t v; memcpy(&v, p, 4); *re = v; break; }
    case KPIX_S32: { int32_t v; memcpy(&v, p, 4); *re = v; break; }
    case KPIX_F32: { float v; memcpy(&v, p, 4); *re = v; break; }
    case KPIX_F64: memcpy(re, p, 8); break;
    case KPIX_C64: { float v[2]; memcpy(v, p, 8); *re = v[0]; *im = v[1]; break; }
    case KPIX_C128: memcpy(re, p, 8); memcpy(im, p + 8, 8); break;
    default: *re = 0.0; break;
    }
}

// The limits are tested before rounding, so the result fits the destination and the callers'
// integer casts stay defined. With the range 0 to 255, 2.5 gives 3, 254.7 gives 255 and -0.4 gives
// 0.
static double roundClamp(double v, double lo, double hi)
{
    if (v != v) return 0.0;
    if (v <= lo) return lo;
    if (v >= hi) return hi;
    return std::round(v);
}

// Converting a double outside the float range is undefined in C++, so such values are turned into
// infinities explicitly. NaN fails both comparisons and passes through the final cast.
static float toFloat(double v)
{
    if (v > FLT_MAX) return std::isinf(v) ? (float)v : INFINITY;
    if (v < -FLT_MAX) return std::isinf(v) ? (float)v : -INFINITY;
    return (float)v;
}

// The imaginary part is used by the two complex types alone. An unknown type leaves the
// destination untouched.
static void storeElement(uint8_t *p, int32_t type, double re, double im)
{
    switch (type) {
    case KPIX_U1: *p = (uint8_t)roundClamp(re, 0, 1); break;
    case KPIX_U2: *p = (uint8_t)roundClamp(re, 0, 3); break;
    case KPIX_U4: *p = (uint8_t)roundClamp(re, 0, 15); break;
    case KPIX_U8: *p = (uint8_t)roundClamp(re, 0, 255); break;
    case KPIX_S8: { int8_t v = (int8_t)roundClamp(re, -128, 127); memcpy(p, &v, 1); break; }
    case KPIX_U16: { uint16_t v = (uint16_t)roundClamp(re, 0, 65535); memcpy(p, &v, 2); break; }
    case KPIX_S16: { int16_t v = (int16_t)roundClamp(re, -32768, 32767); memcpy(p, &v, 2); break; }
    case KPIX_U32: { uint32_t v = (uint32_t)roundClamp(re, 0, 4294967295.0); memcpy(p, &v, 4); break; }
    case KPIX_S32: { int32_t v = (int32_t)roundClamp(re, -2147483648.0, 2147483647.0); memcpy(p, &v, 4); break; }
    case KPIX_F32: { float v = toFloat(re); memcpy(p, &v, 4); break; }
    case KPIX_F64: memcpy(p, &re, 8); break;
    case KPIX_C64: { float v[2] = {toFloat(re), toFloat(im)}; memcpy(p, v, 8); break; }
    case KPIX_C128: memcpy(p, &re, 8); memcpy(p + 8, &im, 8); break;
    default: break;
    }
}

// Returns 0 on success and -1, with nothing written, when either type is unknown. Both buffers
// hold unpacked elements.
extern "C" int32_t kimg_PixelConvert(const void *src, int32_t srcType, void *dst, int32_t dstType, size_t count)
{
    int32_t srcSize = kgda_PixelTypeSize(srcType), dstSize = kgda_PixelTypeSize(dstType);
    if (srcSize == 0 || dstSize == 0) return -1;
    // Equal types are copied bit for bit, without rounding or clamping, and the buffers may
    // overlap.
    if (srcType == dstType) {
        memmove(dst, src, count * (size_t)srcSize);
        return 0;
    }
    const uint8_t *s = (const uint8_t *)src;
    uint8_t *d = (uint8_t *)dst;
    // The comparison relies on the sub-byte types having the lowest type numbers. The opposite
    // direction takes the general loop and clamps, so a byte of 200 becomes 1 as a one-bit pixel.
    if (dstType == KPIX_U8 && srcType <= KPIX_U4) { /* sub-byte values already fit */
        memmove(d, s, count);
        return 0;
    }
    // Elements are handled front to back, so converting in place works only if the destination
    // element is no larger than the source; a wider one would overwrite input not yet read.
    for (size_t i = 0; i < count; i++) {
        double re, im;
        loadElement(s + i * (size_t)srcSize, srcType, &re, &im);
        storeElement(d + i * (size_t)dstSize, dstType, re, im);
    }
    return 0;
}

// Computes value * scale + offset, rounded and clamped to a byte: 201 with scale 0.5 and offset 10
// gives 110.5, stored as 111. Complex input contributes its real part only.
void kimg_PixelStretchToU8(const void *src, int32_t srcType, uint8_t *dst, size_t count, double scale, double offset)
{
    const uint8_t *s = (const uint8_t *)src;
    int32_t size = kgda_PixelTypeSize(srcType);
    if (srcType == KPIX_U8) {
        /* A table serves the common case of a stretched byte layer. */
        uint8_t table[256];
        for (int v = 0; v < 256; v++) table[v] = (uint8_t)roundClamp(v * scale + offset, 0, 255);
        for (size_t i = 0; i < count; i++) dst[i] = table[s[i]];
        return;
    }
    for (size_t i = 0; i < count; i++) {
        double re, im;
        loadElement(s + i * (size_t)size, srcType, &re, &im);
        dst[i] = (uint8_t)roundClamp(re * scale + offset, 0, 255);
    }
}

// The caller owns the returned rectangle and releases it with kimg_PixelRectDelete. Its rows
// follow each other without padding, and all elements start as zero.
extern "C" Kimg_PixelRect *kimg_PixelRectCreate(int32_t width, int32_t height, int32_t pixelType, Kerr_ErrorReport **err)
{
    KERR_CLEAR(err);
    int32_t size = kgda_PixelTypeSize(pixelType);
    if (size == 0) {
        KERR_RAISE(err, 2, nullptr, "Unknown pixel type %d", (int)pixelType);
        return nullptr;
    }
    // Caps the data at 2^36 bytes. Dividing the limit by the element size avoids a product that
    // could overflow 64 bits, and the type check above rules out a zero divisor.
    if (width < 1 || height < 1 || (uint64_t)width * (uint64_t)height > ((uint64_t)1 << 36) / (uint64_t)size) {
        KERR_RAISE(err, 2, nullptr, "Invalid pixel rectangle size %d x %d", (int)width, (int)height);
        return nullptr;
    }
    size_t bytes = (size_t)width * (size_t)height * (size_t)size;
    Kimg_PixelRect *r = (Kimg_PixelRect *)kmsc_HeapMalloc(sizeof *r);
    uint8_t *data = (uint8_t *)kmsc_HeapMalloc(bytes);
    // Both allocations are checked together, so whichever one succeeded is released when the other
    // failed.
    if (!r || !data) {
        kmsc_HeapFree(r);
        kmsc_HeapFree(data);
        KERR_RAISE(err, 2, nullptr, "Out of memory for a %d x %d pixel rectangle", (int)width, (int)height);
        return nullptr;
    }
    memset(data, 0, bytes);
    r->width = width;
    r->height = height;
    r->pixelType = pixelType;
    r->elementSize = size;
    r->data = data;
    return r;
}

extern "C" void kimg_PixelRectDelete(Kimg_PixelRect *rect, Kerr_ErrorReport **err)
{
    KERR_CLEAR(err);
    if (!rect) return;
    kmsc_HeapFree(rect->data);
    kmsc_HeapFree(rect);
}

// Each level halves the sides, rounding up: 101 becomes 51, 26, then 13. A side of 1 stays 1, and
// adding the odd bit after halving cannot overflow as width + 1 could. Level 0 returns the size
// unchanged.
void kimg_LevelSize(int32_t width, int32_t height, int32_t level, int32_t *levelWidth, int32_t *levelHeight)
{
    for (int32_t l = 0; l < level; l++) {
        width = width / 2 + (width & 1);
        height = height / 2 + (height & 1);
    }
    *levelWidth = width;
    *levelHeight = height;
}

// Counts halvings until both sides are below 64. For 1000 x 50 the width goes 500, 250, 125, 63,
// giving 4 levels; an image already under 64 on both sides gets 0.
extern "C" int32_t kimg_SSLevelCount(int32_t width, int32_t height)
{
    int32_t n = 0;
    while (width >= 64 || height >= 64) {
        width = width / 2 + (width & 1);
        height = height / 2 + (height & 1);
        n++;
    }
    return n;
}
