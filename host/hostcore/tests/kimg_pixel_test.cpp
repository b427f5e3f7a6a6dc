// Pixel conversion rules, sub-byte packing, pixel rectangles and the sizes
// of reduced levels.
#include "host/hostcore/kimg.h"
#include "host/hostcore/kimg_internal.h"
#include "host/hostcore/kmsc_testctl.h"

#include <gtest/gtest.h>

#include <cmath>
#include <cstring>
#include <limits>

// Sends one value through the type under test and reads it back as complex double, so a single
// helper serves integer, float and sub-byte types. Only the first conversion has its return code
// checked.
static double convertOne(double value, int32_t to)
{
    // Sixteen bytes hold even the widest element, a complex made of two doubles.
    uint8_t stored[16];
    double back[2];
    EXPECT_EQ(kimg_PixelConvert(&value, KPIX_F64, stored, to, 1), 0);
    kimg_PixelConvert(stored, to, back, KPIX_C128, 1);
    return back[0];
}

TEST(PixelConvert, roundsHalfAwayFromZeroAndClampsToTheTypeRange)
{
    const double nan = std::numeric_limits<double>::quiet_NaN();
    // Integer types saturate, so 300 as KPIX_U8 gives 255, and halves move away from zero, so -2.5
    // as KPIX_S8 gives -3. KPIX_F32 does not saturate: 1e39 becomes infinity. NaN becomes 0 in
    // KPIX_U8.
    struct Case { int32_t type; double in, out; } cases[] = {
        {KPIX_U1, 0.49, 0}, {KPIX_U1, 0.5, 1}, {KPIX_U1, 7, 1}, {KPIX_U1, -1, 0},
        {KPIX_U2, 2.5, 3}, {KPIX_U2, 9, 3},
        {KPIX_U4, 14.5, 15}, {KPIX_U4, 16, 15},
        {KPIX_U8, 254.5, 255}, {KPIX_U8, 300, 255}, {KPIX_U8, -0.6, 0}, {KPIX_U8, nan, 0},
        {KPIX_S8, -2.5, -3}, {KPIX_S8, -200, -128}, {KPIX_S8, 127.4, 127}, {KPIX_S8, 200, 127},
        {KPIX_U16, 65535.6, 65535}, {KPIX_U16, 1.5, 2},
        {KPIX_S16, -32768.7, -32768}, {KPIX_S16, -0.5, -1},
        {KPIX_U32, 4294967295.4, 4294967295.0}, {KPIX_U32, 5e9, 4294967295.0}, {KPIX_U32, -3, 0},
        {KPIX_S32, -2147483648.0, -2147483648.0}, {KPIX_S32, 3e9, 2147483647.0}, {KPIX_S32, 10.5, 11},
        {KPIX_F32, 0.1, (double)0.1f}, {KPIX_F32, 1e39, INFINITY}, {KPIX_F32, -1e39, -INFINITY},
        {KPIX_F64, 0.1, 0.1},
    };
    for (const Case &c : cases)
        EXPECT_EQ(convertOne(c.in, c.type), c.out) << "type " << c.type << " from " << c.in;
    // NaN never compares equal to itself, so this case cannot sit in the table above.
    EXPECT_TRUE(std::isnan(convertOne(nan, KPIX_F32)));
}

TEST(PixelConvert, complexKeepsTheRealPartAndRealGetsImaginaryZero)
{
    const double z[2] = {3.6, -7.25};
    int16_t s;
    kimg_PixelConvert(z, KPIX_C128, &s, KPIX_S16, 1);
    EXPECT_EQ(s, 4);
    float c[2];
    kimg_PixelConvert(z, KPIX_C128, c, KPIX_C64, 1);
    EXPECT_EQ(c[0], 3.6f);
    EXPECT_EQ(c[1], -7.25f);
    const uint16_t u = 500;
    // Starts as ones so that the zero checked below must have been written by the conversion.
    double back[2] = {1, 1};
    kimg_PixelConvert(&u, KPIX_U16, back, KPIX_C128, 1);
    EXPECT_EQ(back[0], 500.0);
    EXPECT_EQ(back[1], 0.0);
    // An unknown type code, here 13, is reported through the return value -1.
    EXPECT_EQ(kimg_PixelConvert(&u, 13, back, KPIX_F64, 1), -1);
}

TEST(PixelPacking, subByteRowsRoundTripAndSitLowBitsFirst)
{
    for (int32_t type : {KPIX_U1, KPIX_U2, KPIX_U4}) {
        const int32_t bits = kimg_PixelTypeBits(type);
        // The counts fall on and around byte boundaries; 33 four-bit pixels need (132 + 7) / 8 =
        // 17 bytes.
        for (int32_t count : {1, 7, 8, 9, 33}) {
            uint8_t in[40], out[40], packed[40];
            for (int32_t i = 0; i < count; i++) in[i] = (uint8_t)((i * 7 + 3) & ((1 << bits) - 1));
            // Packing must clear bits as well as set them, since leftovers from this pattern would
            // show up after unpacking.
            memset(packed, 0xAA, sizeof packed);
            kimg_PixelsPack(in, type, count, packed);
            kimg_PixelsUnpack(packed, type, count, out);
            EXPECT_EQ(memcmp(in, out, (size_t)count), 0) << "type " << type << " count " << count;
            EXPECT_EQ(kimg_PackedRowBytes(type, count), (size_t)(count * bits + 7) / 8);
        }
    }
    // Pixel 0 goes to bit 0 and pixel 2 to bit 2, giving 0x05; filling from the high end would
    // give 0xA0.
    const uint8_t ones[3] = {1, 0, 1};
    uint8_t packed = 0;
    kimg_PixelsPack(ones, KPIX_U1, 3, &packed);
    EXPECT_EQ(packed, 0x05);
}

TEST(PixelRect, isZeroFilledAndRefusesBadSizes)
{
    Kerr_ErrorReport *err = nullptr;
    int64_t live = ktc_HeapLiveBlocks();
    Kimg_PixelRect *r = kimg_PixelRectCreate(3, 2, KPIX_C64, &err);
    ASSERT_NE(r, nullptr);
    EXPECT_EQ(r->elementSize, 8);
    // 3 x 2 pixels of 8 bytes make 48 bytes.
    for (int i = 0; i < 48; i++) EXPECT_EQ(r->data[i], 0);
    kimg_PixelRectDelete(r, &err);
    EXPECT_EQ(ktc_HeapLiveBlocks(), live);
    // In turn: zero width, negative height, an unknown type, and a pixel count of 2^60.
    for (auto bad : {std::make_tuple(0, 1, 3), std::make_tuple(1, -1, 3), std::make_tuple(4, 4, 13),
                     std::make_tuple(1 << 30, 1 << 30, 3)}) {
        EXPECT_EQ(kimg_PixelRectCreate(std::get<0>(bad), std::get<1>(bad), std::get<2>(bad), &err), nullptr);
        EXPECT_NE(err, nullptr);
        kerr_DeleteErrorReportEx(&err);
    }
    // A heap failure during creation must yield null and a report, and the live block count must
    // return to its starting value, so a partly built rectangle may not leak.
    ktc_HeapFailAt(2);
    EXPECT_EQ(kimg_PixelRectCreate(3, 3, KPIX_U8, &err), nullptr);
    EXPECT_NE(err, nullptr);
    kerr_DeleteErrorReportEx(&err);
    EXPECT_EQ(ktc_HeapLiveBlocks(), live);
}

TEST(ReducedLevels, halveRoundingUpUntilBothSidesAreBelow64)
{
    // 127 goes to 64 and then 32, two levels; rounding down would reach 63 after one. A side of
    // exactly 64 still needs a level.
    struct Case { int32_t w, h, levels; } cases[] = {
        {63, 63, 0}, {64, 1, 1}, {1, 64, 1}, {100, 40, 1}, {127, 127, 2}, {128, 128, 2},
        {1000, 1000, 4}, {8192, 8192, 8}, {8193, 10, 8},
    };
    for (const Case &c : cases) EXPECT_EQ(kimg_SSLevelCount(c.w, c.h), c.levels) << c.w << " x " << c.h;
}
