// The host desk's import of scans: grey and RGB scans of 8 and 16 bits in
// TIFF (strips, tiles, separate planes, min-is-white), PNG (plain and
// interlaced) and PGM (binary and plain) files, written here sample by
// sample with known values, come back from the image file layer by layer
// and pixel by pixel; scans that cannot be read (missing, foreign, damaged,
// truncated, of another depth or layout) and a target that exists are
// refused with a report that names the trouble, and leave no file behind.
#include "host/hostcore/kimg.h"
#include "host/hostcore/kimg_testctl.h"
#include "host/hostcore/kmsc_testctl.h"
#include "host/hostcore/kstr.h"
#include "host/hostcore/tests/support/image_test_files.h"

#include <gtest/gtest.h>
#include <png.h>
#include <tiffio.h>

#include <dirent.h>
#include <sys/stat.h>
#include <unistd.h>

#include <csetjmp>
#include <cstdio>
#include <cstring>
#include <functional>
#include <set>
#include <string>
#include <vector>

namespace {

/* A scan's known content: sample k of pixel (x, y). */
uint32_t sampleAt(int32_t x, int32_t y, int32_t k, int32_t bits)
{
    // Pixel (10, 20), sample 1 gives 70 + 260 + 50 = 380. In 8 bits that is 380 % 256 = 124; in 16
    // bits 380 * 97 + 300 = 37160, bytes 145 and 40, so swapped bytes would show. The k term keeps
    // exchanged channels apart.
    uint32_t v = (uint32_t)(x * 7 + y * 13 + k * 50);
    return bits == 8 ? v % 256 : (v * 97 + 300) % 65536;
}

std::string folderFor(const char *name)
{
    std::string f = testTempPath("kimg_import_", std::string(name) + "_" + std::to_string(getpid()));
    // The result is not looked at: a folder that is there already is used as it is, and one that
    // could not be made shows when the first scan is written.
    mkdir(f.c_str(), 0700);
    return f;
}

std::set<std::string> filesIn(const std::string &folder)
{
    // A set makes two listings comparable whatever order readdir gives. A folder that cannot be
    // opened yields an empty set.
    std::set<std::string> names;
    DIR *d = opendir(folder.c_str());
    if (!d) return names;
    while (dirent *e = readdir(d))
        if (strcmp(e->d_name, ".") && strcmp(e->d_name, "..")) names.insert(e->d_name);
    closedir(d);
    return names;
}

/* ---- scans written sample by sample ---- */

struct TiffLayout {
    // tiffWrite takes bits / 8 as the bytes of a sample, so bits has to be 8 or 16 here.
    // minIsWhite has an effect on the photometric tag only with one sample.
    int32_t samples, bits;
    bool tiled, separate, minIsWhite;
};

bool tiffWrite(const std::string &file, int32_t w, int32_t h, const TiffLayout &l)
{
    TIFF *t = TIFFOpen(file.c_str(), "w");
    if (!t) return false;
    TIFFSetField(t, TIFFTAG_IMAGEWIDTH, (uint32_t)w);
    TIFFSetField(t, TIFFTAG_IMAGELENGTH, (uint32_t)h);
    TIFFSetField(t, TIFFTAG_BITSPERSAMPLE, (uint16_t)l.bits);
    TIFFSetField(t, TIFFTAG_SAMPLESPERPIXEL, (uint16_t)l.samples);
    TIFFSetField(t, TIFFTAG_PLANARCONFIG, l.separate ? PLANARCONFIG_SEPARATE : PLANARCONFIG_CONTIG);
    TIFFSetField(t, TIFFTAG_PHOTOMETRIC,
                 l.samples == 3 ? PHOTOMETRIC_RGB
                 : l.minIsWhite ? PHOTOMETRIC_MINISWHITE
                                : PHOTOMETRIC_MINISBLACK);
    // Compression matters to the cut.tif case: overwritten deflate data fails to decode, where raw
    // samples would merely read as other values.
    TIFFSetField(t, TIFFTAG_COMPRESSION, COMPRESSION_ADOBE_DEFLATE);
    const int32_t bytes = l.bits / 8;
    // Separate planes turn three samples into three passes of one sample a pixel; otherwise there
    // is one pass with all samples side by side. The loops below serve both by taking sample p or
    // sample k.
    const int32_t planes = l.separate ? l.samples : 1, perPixel = l.separate ? 1 : l.samples;
    // For a min-is-white file a sample meant to read as 30 is stored as 255 - 30 = 225, so the
    // import has to turn it round to match sampleAt.
    auto stored = [&](int32_t x, int32_t y, int32_t k) {
        uint32_t v = sampleAt(x, y, k, l.bits);
        /* a min-is-white file stores what reads as v once turned round */
        return l.minIsWhite ? (l.bits == 8 ? 255 - v : 65535 - v) : v;
    };
    auto put = [&](std::vector<uint8_t> &buf, size_t at, uint32_t v) {
        if (bytes == 1)
            buf[at] = (uint8_t)v;
        else {
            // The two bytes go in the machine's own order, which is what libtiff expects in the
            // caller's buffer; it sees to the byte order of the file.
            uint16_t u = (uint16_t)v;
            memcpy(&buf[at], &u, 2);
        }
    };
    bool ok = true;
    if (l.tiled) {
        // TIFF wants tile sides that are multiples of 16. At 300 x 270 the last tile column holds
        // 300 - 256 = 44 pixels and the last tile row 270 - 240 = 30 rows, so the reader has to
        // cut tiles at both edges.
        const int32_t tw = 64, th = 48;
        TIFFSetField(t, TIFFTAG_TILEWIDTH, (uint32_t)tw);
        TIFFSetField(t, TIFFTAG_TILELENGTH, (uint32_t)th);
        std::vector<uint8_t> tile((size_t)tw * th * perPixel * bytes);
        for (int32_t p = 0; p < planes && ok; p++)
            for (int32_t y0 = 0; y0 < h && ok; y0 += th)
                for (int32_t x0 = 0; x0 < w && ok; x0 += tw) {
                    // The buffer serves every tile, so it is cleared first; otherwise the part of
                    // an edge tile outside the image would carry samples of the tile before.
                    std::fill(tile.begin(), tile.end(), 0);
                    for (int32_t y = 0; y < th; y++)
                        for (int32_t x = 0; x < tw; x++)
                            for (int32_t k = 0; k < perPixel; k++)
                                if (x0 + x < w && y0 + y < h)
                                    put(tile, (((size_t)y * tw + x) * perPixel + k) * bytes,
                                        stored(x0 + x, y0 + y, l.separate ? p : k));
                    ok = TIFFWriteTile(t, tile.data(), (uint32_t)x0, (uint32_t)y0, 0, (uint16_t)p) >= 0;
                }
    } else {
        // Strips of 17 rows do not divide 270: fifteen are full and the last has 15 rows, so a
        // reader that takes every strip as full goes wrong at the end.
        TIFFSetField(t, TIFFTAG_ROWSPERSTRIP, (uint32_t)17);
        std::vector<uint8_t> row((size_t)w * perPixel * bytes);
        for (int32_t p = 0; p < planes && ok; p++)
            for (int32_t y = 0; y < h && ok; y++) {
                for (int32_t x = 0; x < w; x++)
                    for (int32_t k = 0; k < perPixel; k++)
                        put(row, ((size_t)x * perPixel + k) * bytes, stored(x, y, l.separate ? p : k));
                // The plane loop is outermost because compressed scanlines have to be written in
                // order, one plane after another.
                ok = TIFFWriteScanline(t, row.data(), (uint32_t)y, (uint16_t)p) >= 0;
            }
    }
    TIFFClose(t);
    return ok;
}

bool pngWrite(const std::string &file, int32_t w, int32_t h, int32_t colour, int32_t bits, bool interlaced)
{
    FILE *f = fopen(file.c_str(), "wb");
    if (!f) return false;
    png_structp png = png_create_write_struct(PNG_LIBPNG_VER_STRING, nullptr, nullptr, nullptr);
    png_infop info = png_create_info_struct(png);
    // Grey and palette images both have one sample a pixel; in a palette image it is an index.
    const int32_t samples = colour == PNG_COLOR_TYPE_RGB ? 3 : colour == PNG_COLOR_TYPE_RGBA ? 4 : 1;
    // Sized for two bytes a sample in every case; images of 8 bits or fewer use only the first
    // half.
    std::vector<uint8_t> pixels((size_t)w * h * samples * 2);
    std::vector<png_bytep> rows((size_t)h);
    const int32_t bytes = bits == 16 ? 2 : 1;
    for (int32_t y = 0; y < h; y++) {
        // The pointers stay valid because pixels is not resized afterwards. The whole image is
        // handed over at once, so libpng can go over the rows repeatedly for the interlaced
        // passes.
        rows[(size_t)y] = &pixels[(size_t)y * w * samples * bytes];
        for (int32_t x = 0; x < w; x++)
            for (int32_t k = 0; k < samples; k++) {
                uint32_t v = sampleAt(x, y, k, bits == 16 ? 16 : 8);
                uint8_t *at = &pixels[(((size_t)y * w + x) * samples + k) * bytes];
                if (bytes == 2) {
                    at[0] = (uint8_t)(v >> 8); /* PNG is big-endian */
                    at[1] = (uint8_t)v;
                } else {
                    // Below 8 bits the sample is reduced to what fits: at 4 bits 124 becomes 124 %
                    // 16 = 12, still in a byte of its own.
                    at[0] = (uint8_t)(bits < 8 ? v % (1u << bits) : v);
                }
            }
    }
    // libpng reports an error by jumping back to this point. Both vectors are built before it, so
    // the jump skips no construction and they are released on the way out.
    if (setjmp(png_jmpbuf(png))) {
        png_destroy_write_struct(&png, &info);
        fclose(f);
        return false;
    }
    png_init_io(png, f);
    png_set_IHDR(png, info, (png_uint_32)w, (png_uint_32)h, bits, colour,
                 interlaced ? PNG_INTERLACE_ADAM7 : PNG_INTERLACE_NONE, PNG_COMPRESSION_TYPE_DEFAULT,
                 PNG_FILTER_TYPE_DEFAULT);
    // libpng requires a palette for this colour type, and it has to be set before png_write_info
    // writes the header chunks.
    if (colour == PNG_COLOR_TYPE_PALETTE) {
        png_color palette[256];
        for (int i = 0; i < 256; i++) palette[i] = {(png_byte)i, (png_byte)i, (png_byte)i};
        png_set_PLTE(png, info, palette, 256);
    }
    png_write_info(png, info);
    // The rows hold one byte a pixel; packing tells libpng to squeeze them into the file's depth,
    // two pixels a byte at 4 bits.
    if (bits < 8) png_set_packing(png);
    png_write_image(png, rows.data());
    png_write_end(png, info);
    png_destroy_write_struct(&png, &info);
    // Closing flushes what is still buffered, so a write that fails only now also makes the result
    // false.
    return fclose(f) == 0;
}

bool pgmWrite(const std::string &file, int32_t w, int32_t h, int32_t bits, bool plain, int32_t maxValue = 0)
{
    FILE *f = fopen(file.c_str(), "wb");
    if (!f) return false;
    // A value given by the caller changes only the number in the header, not the samples. The
    // over.pgm case declares 100 this way while the samples still run up to 255.
    if (!maxValue) maxValue = bits == 8 ? 255 : 65535;
    // The comment line between the magic number and the size makes the reader skip comments in
    // every PGM case.
    fprintf(f, "%s\n# a scan\n%d %d\n%d\n", plain ? "P2" : "P5", (int)w, (int)h, (int)maxValue);
    for (int32_t y = 0; y < h; y++)
        for (int32_t x = 0; x < w; x++) {
            uint32_t v = sampleAt(x, y, 0, bits);
            if (plain)
                fprintf(f, "%u%c", (unsigned)v, x + 1 == w ? '\n' : ' ');
            else if (bits == 8)
                fputc((int)v, f);
            else {
                // Binary PGM stores 16-bit samples with the high byte first: 37160 is written as
                // 145, then 40.
                fputc((int)(v >> 8), f);
                fputc((int)(v & 255), f);
            }
        }
    return fclose(f) == 0;
}

void truncateTo(const std::string &file, double fraction)
{
    struct stat st;
    ASSERT_EQ(stat(file.c_str(), &st), 0);
    // The product is cut to whole bytes. A fraction of 0.5 keeps the header and early rows, so a
    // reader starts well and fails on the way.
    ASSERT_EQ(truncate(file.c_str(), (off_t)(st.st_size * fraction)), 0);
}

/* Every layer of the file against the scan's samples. */
void expectScan(const std::string &image, int32_t w, int32_t h, int32_t samples, int32_t bits, const char *what)
{
    Kerr_ErrorReport *err = nullptr;
    Kstr_StringList *names = kimg_LayerGetNames(image.c_str(), nullptr, &err);
    ASSERT_EQ(err, nullptr) << what << ": " << reportText(err);
    // Each sample of the scan becomes a layer of its own: one for grey, three for RGB.
    ASSERT_EQ(names->count, samples) << what;
    for (int32_t k = 0; k < samples; k++) {
        // Layer names count from 1 while samples count from 0, so sample 0 is found in Layer_1.
        EXPECT_EQ(std::string(names->strings[k]), image + "(:Layer_" + std::to_string(k + 1) + ")") << what;
        Kimg_Layer *layer = kimg_LayerOpen(names->strings[k], nullptr, &err, KIMG_OPEN_READONLY, 0);
        ASSERT_EQ(err, nullptr) << what << ": " << reportText(err);
        EXPECT_EQ(layer->width, w) << what;
        EXPECT_EQ(layer->height, h) << what;
        EXPECT_EQ(layer->pixelType, bits == 8 ? KPIX_U8 : KPIX_U16) << what;
        EXPECT_EQ(layer->layerType, 1) << what;
        // Reading into 32-bit pixels lets one comparison serve both depths; the layer's own type
        // has been checked just above.
        Kimg_PixelRect *rect = kimg_PixelRectCreate(w, h, KPIX_U32, &err);
        kimg_LayerRead(layer, 0, 0, w, h, rect, &err);
        ASSERT_EQ(err, nullptr) << what << ": " << reportText(err);
        const uint32_t *v = reinterpret_cast<const uint32_t *>(rect->data);
        // Only the first wrong pixel is kept and the rest are counted, so a bad image gives one
        // message and not up to 300 x 270 = 81000.
        int32_t wrong = 0, firstX = -1, firstY = -1;
        for (int32_t y = 0; y < h; y++)
            for (int32_t x = 0; x < w; x++)
                if (v[(size_t)y * w + x] != sampleAt(x, y, k, bits) && wrong++ == 0) {
                    firstX = x;
                    firstY = y;
                }
        EXPECT_EQ(wrong, 0) << what << " layer " << k + 1 << ": first at (" << firstX << ", " << firstY << ") "
                            << (firstX >= 0 ? v[(size_t)firstY * w + firstX] : 0) << " for "
                            << (firstX >= 0 ? sampleAt(firstX, firstY, k, bits) : 0);
        kimg_PixelRectDelete(rect, nullptr);
        kimg_LayerClose(layer, nullptr);
    }
    // The list and the objects of each round are given back here, since the callers compare the
    // count of live heap blocks afterwards.
    kstr_StringListDelete(names);
}

} // namespace

/* 300 x 270 pixels cross the 256-pixel blocks of the image file both ways. */
TEST(ScanImport, everyKindOfScanComesBackSampleForSample)
{
    // 300 = 256 + 44 and 270 = 256 + 14, so a layer takes two blocks each way and the outer ones
    // are only partly filled.
    const int32_t w = 300, h = 270;
    struct Case {
        const char *name;
        int32_t samples, bits;
        std::function<bool(const std::string &)> write;
    };
    // The writers capture w and h by reference, which holds because they run only inside this
    // test. The samples and bits beside each writer must agree with what it writes, as expectScan
    // takes them from here.
    const Case cases[] = {
        {"grey8.tif", 1, 8,
         [&](const std::string &f) {
             return tiffWrite(f, w, h, {1, 8, false, false, false});
         }},
        {"grey16.tif", 1, 16,
         [&](const std::string &f) {
             return tiffWrite(f, w, h, {1, 16, false, false, false});
         }},
        {"rgb8.tif", 3, 8,
         [&](const std::string &f) {
             return tiffWrite(f, w, h, {3, 8, false, false, false});
         }},
        {"rgb16planes.tif", 3, 16,
         [&](const std::string &f) {
             return tiffWrite(f, w, h, {3, 16, false, true, false});
         }},
        {"grey8tiles.tif", 1, 8,
         [&](const std::string &f) {
             return tiffWrite(f, w, h, {1, 8, true, false, false});
         }},
        {"rgb16tileplanes.tif", 3, 16,
         [&](const std::string &f) {
             return tiffWrite(f, w, h, {3, 16, true, true, false});
         }},
        {"whitezero.tif", 1, 8,
         [&](const std::string &f) {
             return tiffWrite(f, w, h, {1, 8, false, false, true});
         }},
        {"grey8.png", 1, 8, [&](const std::string &f) { return pngWrite(f, w, h, PNG_COLOR_TYPE_GRAY, 8, false); }},
        {"rgb16.png", 3, 16, [&](const std::string &f) { return pngWrite(f, w, h, PNG_COLOR_TYPE_RGB, 16, false); }},
        {"interlaced.png", 3, 8, [&](const std::string &f) { return pngWrite(f, w, h, PNG_COLOR_TYPE_RGB, 8, true); }},
        {"grey8.pgm", 1, 8, [&](const std::string &f) { return pgmWrite(f, w, h, 8, false); }},
        {"grey16.pgm", 1, 16, [&](const std::string &f) { return pgmWrite(f, w, h, 16, false); }},
        {"plain.pgm", 1, 16, [&](const std::string &f) { return pgmWrite(f, w, h, 16, true); }},
    };
    const std::string folder = folderFor("kinds");
    // Taken once before all cases, so a block left by any one import shows in the comparison after
    // the loop.
    const int64_t liveBefore = ktc_HeapLiveBlocks();
    for (const Case &c : cases) {
        const std::string scan = folder + "/" + c.name, image = scan + ".img";
        ASSERT_TRUE(c.write(scan)) << c.name;
        Kerr_ErrorReport *err = nullptr;
        ktc_ImageImport(scan.c_str(), image.c_str(), &err);
        ASSERT_EQ(err, nullptr) << c.name << ": " << reportText(err);
        expectScan(image, w, h, c.samples, c.bits, c.name);
    }
    EXPECT_EQ(ktc_HeapLiveBlocks(), liveBefore);
    /* nothing beside the scans and their images */
    EXPECT_EQ(filesIn(folder).size(), 2 * (sizeof cases / sizeof cases[0]));
}

TEST(ScanImport, aScanThatCannotBeReadIsRefusedWithItsTroubleAndLeavesNothing)
{
    const int32_t w = 300, h = 270;
    struct Case {
        const char *name;
        // make prepares the scan and may do nothing, as for the missing file; trouble is a piece
        // of text that the report must contain.
        std::function<void(const std::string &)> make;
        const char *trouble;
    };
    const Case cases[] = {
        {"missing.png", [](const std::string &) {}, "No such file or directory"},
        {"notes.txt",
         [](const std::string &f) {
             // The content starts with none of the signatures of the three formats, so the file is
             // refused for what it holds.
             FILE *t = fopen(f.c_str(), "w");
             fputs("scan list\n", t);
             fclose(t);
         },
         "is not a TIFF, PNG or PGM file"},
        {"cut.png",
         [&](const std::string &f) {
             pngWrite(f, w, h, PNG_COLOR_TYPE_GRAY, 8, false);
             // The first half still holds the PNG header, so the size is known and the trouble
             // comes up at a row.
             truncateTo(f, 0.5);
         },
         "damaged or truncated at row"},
        {"cut.tif",
         [&](const std::string &f) {
             tiffWrite(f, w, h, {1, 8, false, false, false});
             /* the directory is written last: keep it and spoil the strips' data */
             FILE *t = fopen(f.c_str(), "r+b");
             // The 8-byte TIFF header lies before offset 16 and stays whole, so the file still
             // opens and the failure comes from decoding a strip.
             fseek(t, 16, SEEK_SET);
             std::vector<char> junk(600, 0x5a);
             fwrite(junk.data(), 1, junk.size(), t);
             fclose(t);
         },
         "damaged or truncated at row"},
        {"header.tif",
         [&](const std::string &f) {
             tiffWrite(f, w, h, {1, 8, false, false, false});
             // This cut takes away the directory at the end, so the file fails when it is opened
             // and no row is reached.
             truncateTo(f, 0.3);
         },
         "damaged TIFF file"},
        {"cut.pgm",
         [&](const std::string &f) {
             pgmWrite(f, w, h, 8, false);
             // The header takes 24 bytes and each row 300, 81024 in all. Half is 40512, which
             // leaves 134 whole rows and part of the next.
             truncateTo(f, 0.5);
         },
         "is truncated at row"},
        {"over.pgm", [&](const std::string &f) { pgmWrite(f, w, h, 8, true, 100); }, "above the maximum value"},
        {"nosize.pgm",
         [](const std::string &f) {
             FILE *t = fopen(f.c_str(), "w");
             // The file ends after its comment, so the reader meets the end while it looks for the
             // width.
             fputs("P5\n# no size\n", t);
             fclose(t);
         },
         "its header gives no size"},
        {"huge.pgm",
         [](const std::string &f) {
             FILE *t = fopen(f.c_str(), "wb");
             // The data is far too short as well, yet the expected report speaks of the size: the
             // header alone must lead to the refusal, before any row is read.
             fputs("P5\n1000000000 300\n255\n", t);
             fputs("a few bytes", t);
             fclose(t);
         },
         "is too large to import: a band of rows"},
        {"palette.png", [&](const std::string &f) { pngWrite(f, w, h, PNG_COLOR_TYPE_PALETTE, 8, false); },
         "is a palette image"},
        {"alpha.png", [&](const std::string &f) { pngWrite(f, w, h, PNG_COLOR_TYPE_RGBA, 8, false); }, "alpha channel"},
        {"bits4.png", [&](const std::string &f) { pngWrite(f, w, h, PNG_COLOR_TYPE_GRAY, 4, false); },
         "has 4 bits a sample"},
        {"bits32.tif",
         [&](const std::string &f) {
             // Written by hand because tiffWrite stores whole numbers of one or two bytes, not
             // 32-bit floats. The image is 4 x 2, and the same row of four floats is written
             // twice.
             TIFF *t = TIFFOpen(f.c_str(), "w");
             TIFFSetField(t, TIFFTAG_IMAGEWIDTH, 4u);
             TIFFSetField(t, TIFFTAG_IMAGELENGTH, 2u);
             TIFFSetField(t, TIFFTAG_BITSPERSAMPLE, (uint16_t)32);
             TIFFSetField(t, TIFFTAG_SAMPLESPERPIXEL, (uint16_t)1);
             TIFFSetField(t, TIFFTAG_SAMPLEFORMAT, SAMPLEFORMAT_IEEEFP);
             TIFFSetField(t, TIFFTAG_PHOTOMETRIC, PHOTOMETRIC_MINISBLACK);
             float row[4] = {0, 1, 2, 3};
             TIFFWriteScanline(t, row, 0, 0);
             TIFFWriteScanline(t, row, 1, 0);
             TIFFClose(t);
         },
         "has 32 bits a sample"},
    };
    const std::string folder = folderFor("bad");
    const int64_t liveBefore = ktc_HeapLiveBlocks();
    for (const Case &c : cases) {
        const std::string scan = folder + "/" + c.name, image = folder + "/" + c.name + ".img";
        c.make(scan);
        // Listed after make, so the scan itself belongs to the expected content and only what the
        // import leaves behind counts as a difference.
        const std::set<std::string> before = filesIn(folder);
        Kerr_ErrorReport *err = nullptr;
        ktc_ImageImport(scan.c_str(), image.c_str(), &err);
        const std::string text = reportText(err);
        // Two pieces are looked for: the opening with the scan's path, common to all refusals, and
        // the trouble of this case.
        EXPECT_NE(text.find("Cannot import " + scan), std::string::npos) << c.name << ": " << text;
        EXPECT_NE(text.find(c.trouble), std::string::npos) << c.name << ": " << text;
        EXPECT_EQ(filesIn(folder), before) << c.name << " left a file behind";
        kerr_DeleteErrorReportEx(&err);
    }
    EXPECT_EQ(ktc_HeapLiveBlocks(), liveBefore);
}

TEST(ScanImport, anExistingImageFileIsNeverOverwritten)
{
    const std::string folder = folderFor("exists");
    const std::string scan = folder + "/scan.pgm", image = folder + "/scan.img";
    ASSERT_TRUE(pgmWrite(scan, 40, 30, 8, false));
    Kerr_ErrorReport *err = nullptr;
    ktc_ImageImport(scan.c_str(), image.c_str(), &err);
    ASSERT_EQ(err, nullptr) << reportText(err);
    // The scan now has another size, so if the second import replaced the image, the 40 x 30 check
    // below would fail.
    ASSERT_TRUE(pgmWrite(scan, 20, 10, 8, false));
    ktc_ImageImport(scan.c_str(), image.c_str(), &err);
    EXPECT_NE(reportText(err).find("exists already"), std::string::npos) << reportText(err);
    // The report is removed before the next call, so the later check cannot be met by this one.
    kerr_DeleteErrorReportEx(&err);
    /* the first import is there as it was; a scan named as its own target is refused too */
    expectScan(image, 40, 30, 1, 8, "the first import");
    ktc_ImageImport(scan.c_str(), scan.c_str(), &err);
    EXPECT_NE(reportText(err).find("exists already"), std::string::npos) << reportText(err);
    kerr_DeleteErrorReportEx(&err);
    // Comparing the whole set shows two things at once: both files are still there, and neither
    // refusal left another beside them.
    EXPECT_EQ(filesIn(folder), (std::set<std::string>{"scan.pgm", "scan.img"}));
}
