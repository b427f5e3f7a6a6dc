/*
 * The host desk's import of scanned images: a grey or RGB scan of 8 or 16
 * bits a sample, in a TIFF (libtiff), PNG (libpng) or PGM file, becomes a
 * new image file with one layer a channel ("Layer_1", and "Layer_2",
 * "Layer_3" for RGB). The scan's kind is told by its first bytes, not by
 * its name. Rows are read one at a time and written a band of blocks at a
 * time, so that a large scan never sits in memory whole (interlaced PNG
 * alone is read whole, which its layout requires). The new file is made
 * under a hidden name in the target's folder and takes its name only when
 * every row is in; an existing file of that name is never touched, and a
 * scan that cannot be read leaves nothing behind.
 */
#include "host/hostcore/kimg_testctl.h"
#include "host/hostcore/kimg_internal.h"
#include "host/hostcore/kfio.h"
#include "host/hostcore/kmsc.h"
#include "host/hostcore/kstr.h"

#include <png.h>
#include <tiffio.h>

#include <algorithm>
#include <cerrno>
#include <csetjmp>
#include <cstdio>
#include <cstring>
#include <new>
#include <string>
#include <sys/stat.h>
#include <unistd.h>
#include <vector>

namespace {

// scanOpen picks the kind from the first bytes, and scanRow then chooses the row reader by it. A
// new kind needs a case in both, since scanRow sends anything that is neither TIFF nor PNG to the
// PGM reader.
enum ScanKind { SCAN_TIFF, SCAN_PNG, SCAN_PGM };

/* The most a scan's reading holds at a time (a band of rows, a row of
 * tiles or strips, an interlaced PNG whole): a size the file declares is
 * checked against it before anything is made of that size. */
const size_t kHeldLimit = (size_t)1 << 30;

// Callers multiply the size as double, so a product too large for an integer still compares
// correctly. An interlaced 20000 x 20000 RGB PNG of 16 bits needs 2.4e9 bytes, reported as 2289
// MiB against the 1024 allowed. True means the size may be allocated; false comes with a report.
bool heldCheck(const std::string &file, double bytes, const char *what, Kerr_ErrorReport **err)
{
    if (bytes <= (double)kHeldLimit) return true;
    KERR_RAISE(err, 2, nullptr, "%s is too large to import: %s would take %.0f MiB at a time (at most %d)",
               file.c_str(), what, bytes / 1048576.0, (int)(kHeldLimit >> 20));
    return false;
}

/* An open scan: its size and sample layout, and the state of its reader.
 * Rows are delivered in order as interleaved samples of `bytes` bytes each
 * (16-bit samples in the machine's order). */
struct Scan {
    // Not set until scanOpen has recognised the file; scanClose does without it and goes by the
    // handles alone.
    ScanKind kind;
    std::string file;
    // After a successful open, samples is 1 (grey) or 3 (RGB) and bytes is 1 or 2. The buffer
    // sizes and sample offsets below are worked out from these four.
    int32_t width = 0, height = 0, samples = 0, bytes = 0;
    /* TIFF */
    TIFF *tiff = nullptr;
    // separate is set only for several samples stored plane by plane. A one-sample file marked as
    // separate reads the same either way and takes the plain path.
    bool tiled = false, separate = false, minIsWhite = false;
    // tileHeight also serves untiled files with separate planes, where it is the number of rows in
    // a strip. It stays 0 for ordinary strips, whose rows are read without tileRows.
    uint32_t tileWidth = 0, tileHeight = 0;
    std::vector<uint8_t> tileRows; /* one row of tiles, interleaved, full width */
    int32_t tileRowFirst = -1;     /* first image row that tileRows holds */
    std::string tiffMessage;       /* the library's last error text */
    /* PNG */
    FILE *stream = nullptr;
    // libpng keeps the address of this Scan for its error callback, as the TIFF handle does, so a
    // Scan must stay in place while its reader is open.
    png_structp png = nullptr;
    png_infop pngInfo = nullptr;
    char pngMessage[256] = "";
    // Being non-empty is what tells pngRow to copy from here instead of reading on from the
    // stream.
    std::vector<uint8_t> whole; /* an interlaced PNG, read whole */
    /* PGM */
    bool plain = false; /* P2: the samples as decimal text */
    int32_t maxValue = 0;
};

std::string systemText(int code) { return strerror(code); }

/* ---- TIFF ---- */

int tiffError(TIFF *, void *data, const char *module, const char *format, va_list ap)
{
    // The text is cut to 511 characters and replaces any earlier one, so a report quotes the last
    // error. Returning 1 tells libtiff that the error is dealt with and its global handler need
    // not run.
    char text[512];
    vsnprintf(text, sizeof text, format, ap);
    static_cast<Scan *>(data)->tiffMessage = text;
    return 1;
}

int tiffQuiet(TIFF *, void *, const char *, const char *, va_list) { return 1; }

// Reads the tags, refuses every layout the row readers cannot deliver, and fixes the size of the
// tile or strip buffer. After a failure the handle may still be open; the caller's scanClose
// releases it.
bool tiffOpen(Scan &s, Kerr_ErrorReport **err)
{
    TIFFOpenOptions *options = TIFFOpenOptionsAlloc();
    if (!options) {
        KERR_RAISE(err, 2, nullptr, "Out of memory opening %s", s.file.c_str());
        return false;
    }
    // The handlers belong to this one handle, not to the whole process, so other users of libtiff
    // keep theirs. They are set before the open so that errors in the header reach tiffMessage
    // too.
    TIFFOpenOptionsSetErrorHandlerExtR(options, tiffError, &s);
    TIFFOpenOptionsSetWarningHandlerExtR(options, tiffQuiet, nullptr);
    s.tiff = TIFFOpenExt(s.file.c_str(), "r", options);
    TIFFOpenOptionsFree(options);
    if (!s.tiff) {
        KERR_RAISE(err, 2, nullptr, "%s is a damaged TIFF file: %s", s.file.c_str(), s.tiffMessage.c_str());
        return false;
    }
    // TIFFGetField leaves its target alone when a tag is absent, so a file without a size keeps 0
    // here and is refused by the range check below.
    uint32_t width = 0, height = 0;
    uint16_t bits = 1, samples = 1, format = SAMPLEFORMAT_UINT, planar = PLANARCONFIG_CONTIG, photometric = 0;
    uint16_t extraCount = 0;
    uint16_t *extra = nullptr;
    TIFFGetField(s.tiff, TIFFTAG_IMAGEWIDTH, &width);
    TIFFGetField(s.tiff, TIFFTAG_IMAGELENGTH, &height);
    TIFFGetFieldDefaulted(s.tiff, TIFFTAG_BITSPERSAMPLE, &bits);
    TIFFGetFieldDefaulted(s.tiff, TIFFTAG_SAMPLESPERPIXEL, &samples);
    TIFFGetFieldDefaulted(s.tiff, TIFFTAG_SAMPLEFORMAT, &format);
    TIFFGetFieldDefaulted(s.tiff, TIFFTAG_PLANARCONFIG, &planar);
    TIFFGetFieldDefaulted(s.tiff, TIFFTAG_EXTRASAMPLES, &extraCount, &extra);
    // Whether the tag is present must be kept apart from its value: min-is-white is itself coded
    // 0, the same as the starting value of photometric.
    const bool hasPhotometric = TIFFGetField(s.tiff, TIFFTAG_PHOTOMETRIC, &photometric) == 1;
    // Besides refusing absurd sizes, this check comes before the casts to int32_t below.
    if (width < 1 || height < 1 || width > (uint32_t)KIMG_MAX_SIDE || height > (uint32_t)KIMG_MAX_SIDE) {
        KERR_RAISE(err, 2, nullptr, "%s is a TIFF file of %u x %u pixels, which cannot be an image", s.file.c_str(),
                   (unsigned)width, (unsigned)height);
        return false;
    }
    if (bits != 8 && bits != 16) {
        KERR_RAISE(err, 2, nullptr, "%s has %u bits a sample: scans of 8 or 16 bits a sample are imported",
                   s.file.c_str(), (unsigned)bits);
        return false;
    }
    if (format != SAMPLEFORMAT_UINT) {
        KERR_RAISE(err, 2, nullptr, "%s holds %s samples: scans of unsigned integer samples are imported",
                   s.file.c_str(), format == SAMPLEFORMAT_IEEEFP ? "floating-point" : "signed or complex");
        return false;
    }
    // One sample without a photometric tag is taken as grey with 0 as black. A palette image also
    // has one sample a pixel but carries its own tag, so it fails here.
    const bool grey = samples == 1 && (!hasPhotometric || photometric == PHOTOMETRIC_MINISBLACK ||
                                       photometric == PHOTOMETRIC_MINISWHITE);
    const bool rgb = samples == 3 && hasPhotometric && photometric == PHOTOMETRIC_RGB;
    if (!grey && !rgb) {
        // The colour layout is tested before the extra samples, so CMYK with alpha is reported as
        // CMYK. RGB with alpha has four samples, matches no named layout and is reported by its
        // extra samples.
        const char *what = photometric == PHOTOMETRIC_PALETTE     ? "a palette image"
                           : photometric == PHOTOMETRIC_SEPARATED ? "a CMYK image"
                           : photometric == PHOTOMETRIC_YCBCR     ? "a YCbCr image"
                           : extraCount > 0                       ? "an image with extra (alpha) samples"
                                                                  : "an image of another colour layout";
        KERR_RAISE(err, 2, nullptr, "%s is %s (%u samples a pixel): grey or RGB scans are imported", s.file.c_str(),
                   what, (unsigned)samples);
        return false;
    }
    s.width = (int32_t)width;
    s.height = (int32_t)height;
    s.samples = samples;
    s.bytes = bits / 8;
    s.separate = planar == PLANARCONFIG_SEPARATE && samples > 1;
    s.minIsWhite = grey && hasPhotometric && photometric == PHOTOMETRIC_MINISWHITE;
    s.tiled = TIFFIsTiled(s.tiff) != 0;
    if (!s.tiled && s.separate) {
        uint32_t rowsPerStrip = 0;
        TIFFGetFieldDefaulted(s.tiff, TIFFTAG_ROWSPERSTRIP, &rowsPerStrip);
        // An absent rows-per-strip tag defaults to a huge number meaning one strip for the whole
        // image, so anything above the height becomes the height.
        s.tileHeight = rowsPerStrip < 1 || rowsPerStrip > height ? height : rowsPerStrip;
        if (!heldCheck(s.file, (double)s.tileHeight * s.width * s.samples * s.bytes, "a strip of every plane", err))
            return false;
    }
    if (s.tiled) {
        TIFFGetField(s.tiff, TIFFTAG_TILEWIDTH, &s.tileWidth);
        TIFFGetField(s.tiff, TIFFTAG_TILELENGTH, &s.tileHeight);
        // The tile sides come from the file. Zero would divide by zero in tiffTileRowRead and stop
        // its column loop from advancing, so both are checked before use.
        if (s.tileWidth < 1 || s.tileHeight < 1 || s.tileWidth > (uint32_t)KIMG_MAX_BLOCK_SIDE * 4 ||
            s.tileHeight > (uint32_t)KIMG_MAX_BLOCK_SIDE * 4) {
            KERR_RAISE(err, 2, nullptr, "%s is a damaged TIFF file: tiles of %u x %u pixels", s.file.c_str(),
                       (unsigned)s.tileWidth, (unsigned)s.tileHeight);
            return false;
        }
        if (!heldCheck(s.file, (double)s.tileHeight * s.width * s.samples * s.bytes, "a row of tiles", err))
            return false;
    }
    return true;
}

/* The row of tiles holding image row `row`, gathered into tileRows. */
bool tiffTileRowRead(Scan &s, int32_t row, Kerr_ErrorReport **err)
{
    // Integer division finds the top of the tile row: with tiles 256 high, image row 300 gives 300
    // / 256 * 256 = 256.
    const int32_t first = row / (int32_t)s.tileHeight * (int32_t)s.tileHeight;
    const size_t pixelBytes = (size_t)s.samples * s.bytes;
    s.tileRows.assign((size_t)s.tileHeight * s.width * pixelBytes, 0);
    // With separate planes libtiff's tile size covers one plane only, which matches the tilePixel
    // step used below.
    std::vector<uint8_t> tile((size_t)TIFFTileSize(s.tiff));
    const int32_t planes = s.separate ? s.samples : 1;
    for (int32_t plane = 0; plane < planes; plane++)
        for (uint32_t x0 = 0; x0 < (uint32_t)s.width; x0 += s.tileWidth) {
            if (TIFFReadTile(s.tiff, tile.data(), x0, (uint32_t)first, 0, (uint16_t)plane) < 0) {
                KERR_RAISE(err, 2, nullptr, "%s is damaged or truncated at row %d: %s", s.file.c_str(), (int)first,
                           s.tiffMessage.c_str());
                return false;
            }
            const size_t tilePixel = s.separate ? s.bytes : pixelBytes;
            // The rightmost tile is stored at full width but only its part inside the image is
            // copied. For a width of 600 and tiles of 256, the tile at x0 = 512 gives 88 columns.
            const uint32_t columns = x0 + s.tileWidth > (uint32_t)s.width ? (uint32_t)s.width - x0 : s.tileWidth;
            for (uint32_t y = 0; y < s.tileHeight; y++)
                for (uint32_t x = 0; x < columns; x++) {
                    const uint8_t *from = &tile[((size_t)y * s.tileWidth + x) * tilePixel];
                    // For 8-bit RGB in separate planes, 600 wide, with y = 2, x0 = 256 and x = 4,
                    // the pixel starts at (2 * 600 + 260) * 3 = 4380 and plane 1 goes to byte
                    // 4381.
                    uint8_t *to = &s.tileRows[((size_t)y * s.width + x0 + x) * pixelBytes];
                    if (s.separate)
                        memcpy(to + (size_t)plane * s.bytes, from, (size_t)s.bytes);
                    else
                        memcpy(to, from, pixelBytes);
                }
        }
    // tiffRow uses this to serve the following rows from the buffer, so each row of tiles is
    // decoded once when rows are asked for in order.
    s.tileRowFirst = first;
    return true;
}

/* The strip of every plane holding image row `row`, interleaved into
 * tileRows (tileHeight is the strip's rows). */
bool tiffStripRead(Scan &s, int32_t row, Kerr_ErrorReport **err)
{
    const int32_t first = row / (int32_t)s.tileHeight * (int32_t)s.tileHeight;
    // The last strip may be shorter: 1000 rows in strips of 256 leave 232 rows from row 768.
    // Asking for a full strip there would make a good file look truncated.
    const int32_t rows = std::min((int32_t)s.tileHeight, s.height - first);
    const size_t pixelBytes = (size_t)s.samples * s.bytes;
    s.tileRows.assign((size_t)s.tileHeight * s.width * pixelBytes, 0);
    std::vector<uint8_t> strip((size_t)rows * s.width * s.bytes);
    for (int32_t k = 0; k < s.samples; k++) {
        const uint32_t index = TIFFComputeStrip(s.tiff, (uint32_t)first, (uint16_t)k);
        // A read that returns fewer bytes than the strip should hold counts as damage even when
        // libtiff raised no error, hence the substitute text in the report.
        if (TIFFReadEncodedStrip(s.tiff, index, strip.data(), (tmsize_t)strip.size()) < (tmsize_t)strip.size()) {
            KERR_RAISE(err, 2, nullptr, "%s is damaged or truncated at row %d: %s", s.file.c_str(), (int)first,
                       s.tiffMessage.empty() ? "a strip is short" : s.tiffMessage.c_str());
            return false;
        }
        // Sample k of pixel p lands at p * pixelBytes + k * bytes: in 16-bit RGB, the third sample
        // of pixel 10 goes to byte 10 * 6 + 4 = 64.
        for (size_t p = 0; p < (size_t)rows * s.width; p++)
            memcpy(&s.tileRows[p * pixelBytes + (size_t)k * s.bytes], &strip[p * s.bytes], (size_t)s.bytes);
    }
    s.tileRowFirst = first;
    return true;
}

// Delivers one row by one of three ways: from the buffered row of tiles, straight from a scanline,
// or from the buffered strips of all planes. The buffer is refilled when the row lies outside it.
// `out` must hold width * samples * bytes.
bool tiffRow(Scan &s, int32_t row, uint8_t *out, Kerr_ErrorReport **err)
{
    const size_t pixelBytes = (size_t)s.samples * s.bytes;
    if (s.tiled) {
        if (s.tileRowFirst < 0 || row < s.tileRowFirst || row >= s.tileRowFirst + (int32_t)s.tileHeight)
            if (!tiffTileRowRead(s, row, err)) return false;
        memcpy(out, &s.tileRows[(size_t)(row - s.tileRowFirst) * s.width * pixelBytes], (size_t)s.width * pixelBytes);
    } else if (!s.separate) {
        if (TIFFReadScanline(s.tiff, out, (uint32_t)row, 0) < 0) {
            KERR_RAISE(err, 2, nullptr, "%s is damaged or truncated at row %d: %s", s.file.c_str(), (int)row,
                       s.tiffMessage.c_str());
            return false;
        }
    } else {
        /* separate planes are read a strip of every plane at a time: a
         * compressed strip cannot be read a row at a time out of order */
        if (s.tileRowFirst < 0 || row < s.tileRowFirst || row >= s.tileRowFirst + (int32_t)s.tileHeight)
            if (!tiffStripRead(s, row, err)) return false;
        memcpy(out, &s.tileRows[(size_t)(row - s.tileRowFirst) * s.width * pixelBytes], (size_t)s.width * pixelBytes);
    }
    /* a min-is-white scan is stored as it looks: dark where the film is dark */
    if (s.minIsWhite) {
        // Min-is-white is accepted only for grey, so a row has exactly width samples. In 8 bits 0
        // becomes 255; in 16 bits 1000 becomes 64535.
        if (s.bytes == 1) {
            for (int32_t x = 0; x < s.width; x++) out[x] = (uint8_t)(255 - out[x]);
        } else {
            uint16_t *v = reinterpret_cast<uint16_t *>(out);
            for (int32_t x = 0; x < s.width; x++) v[x] = (uint16_t)(65535 - v[x]);
        }
    }
    return true;
}

/* ---- PNG ----
 * libpng reports failures by a long jump back to the setjmp of the call
 * that asked; the functions that set it hold no objects with destructors. */

void pngError(png_structp png, png_const_charp message)
{
    // The message is copied into the Scan before the jump, because libpng's text need not outlive
    // it. libpng requires that an error callback does not return.
    Scan *s = static_cast<Scan *>(png_get_error_ptr(png));
    snprintf(s->pngMessage, sizeof s->pngMessage, "%s", message ? message : "error");
    png_longjmp(png, 1);
}

void pngWarning(png_structp, png_const_charp) {}

/* 0 read, 1 the library failed (pngMessage), 2 an unsupported layout. */
int pngHeaderRead(Scan *s, png_uint_32 *width, png_uint_32 *height, int *depth, int *colour, int *interlace)
{
    if (setjmp(png_jmpbuf(s->png))) return 1;
    png_init_io(s->png, s->stream);
    // The limits must be set before png_read_info, which checks the declared size against them, so
    // an oversized header fails as a library error.
    png_set_user_limits(s->png, (png_uint_32)KIMG_MAX_SIDE, (png_uint_32)KIMG_MAX_SIDE);
    png_read_info(s->png, s->pngInfo);
    png_get_IHDR(s->png, s->pngInfo, width, height, depth, colour, interlace, nullptr, nullptr);
    // PNG stores 16-bit samples high byte first. The swap has to be requested before the first row
    // is read, as libpng fixes its transformations then.
    if (*depth == 16) png_set_swap(s->png);
    return 0;
}

int pngRowsRead(Scan *s, uint8_t *out)
{
    // The jump target is set again in each of these functions: the one left by an earlier call
    // belongs to a stack frame that has already returned.
    if (setjmp(png_jmpbuf(s->png))) return 1;
    png_read_row(s->png, out, nullptr);
    return 0;
}

int pngWholeRead(Scan *s, png_bytepp rows)
{
    if (setjmp(png_jmpbuf(s->png))) return 1;
    // This must come before png_read_update_info. png_read_image then runs all the passes itself,
    // filling the same rows again and again, which is why every row must be in memory.
    png_set_interlace_handling(s->png);
    png_read_update_info(s->png, s->pngInfo);
    png_read_image(s->png, rows);
    return 0;
}

// Reads the header and checks the layout; an interlaced image is also decoded here in full, so its
// damage shows at opening and not at a later row. What was opened before a failure is left for
// scanClose.
bool pngOpen(Scan &s, Kerr_ErrorReport **err)
{
    s.stream = fopen(s.file.c_str(), "rb");
    if (!s.stream) {
        KERR_RAISE(err, 2, nullptr, "Cannot open %s: %s", s.file.c_str(), systemText(errno).c_str());
        return false;
    }
    s.png = png_create_read_struct(PNG_LIBPNG_VER_STRING, &s, pngError, pngWarning);
    if (s.png) s.pngInfo = png_create_info_struct(s.png);
    if (!s.png || !s.pngInfo) {
        KERR_RAISE(err, 2, nullptr, "Out of memory opening %s", s.file.c_str());
        return false;
    }
    png_uint_32 width = 0, height = 0;
    int depth = 0, colour = 0, interlace = 0;
    if (pngHeaderRead(&s, &width, &height, &depth, &colour, &interlace)) {
        KERR_RAISE(err, 2, nullptr, "%s is a damaged PNG file: %s", s.file.c_str(), s.pngMessage);
        return false;
    }
    // Beyond grey and RGB, PNG knows only palette and the two alpha types, so whatever is not a
    // palette has an alpha channel.
    if (colour != PNG_COLOR_TYPE_GRAY && colour != PNG_COLOR_TYPE_RGB) {
        const char *what = colour == PNG_COLOR_TYPE_PALETTE ? "a palette image" : "an image with an alpha channel";
        KERR_RAISE(err, 2, nullptr, "%s is %s: grey or RGB scans are imported", s.file.c_str(), what);
        return false;
    }
    if (depth != 8 && depth != 16) {
        KERR_RAISE(err, 2, nullptr, "%s has %d bits a sample: scans of 8 or 16 bits a sample are imported",
                   s.file.c_str(), depth);
        return false;
    }
    s.width = (int32_t)width;
    s.height = (int32_t)height;
    s.samples = colour == PNG_COLOR_TYPE_RGB ? 3 : 1;
    s.bytes = depth / 8;
    if (interlace != PNG_INTERLACE_NONE) {
        const size_t rowBytes = (size_t)s.width * s.samples * s.bytes;
        if (!heldCheck(s.file, (double)rowBytes * s.height, "the interlaced image", err)) return false;
        s.whole.resize(rowBytes * (size_t)s.height);
        std::vector<png_bytep> rows((size_t)s.height);
        // The row pointers all lead into the one block `whole` and are needed only during the call
        // below.
        for (int32_t r = 0; r < s.height; r++) rows[(size_t)r] = &s.whole[rowBytes * (size_t)r];
        if (pngWholeRead(&s, rows.data())) {
            KERR_RAISE(err, 2, nullptr, "%s is damaged or truncated: %s", s.file.c_str(), s.pngMessage);
            return false;
        }
    }
    return true;
}

// Without interlacing, libpng delivers the next row of the stream whatever `row` says; the number
// serves only the report. Rows must therefore be asked for once each, from 0 upwards.
bool pngRow(Scan &s, int32_t row, uint8_t *out, Kerr_ErrorReport **err)
{
    const size_t rowBytes = (size_t)s.width * s.samples * s.bytes;
    if (!s.whole.empty()) {
        memcpy(out, &s.whole[rowBytes * (size_t)row], rowBytes);
        return true;
    }
    if (pngRowsRead(&s, out)) {
        KERR_RAISE(err, 2, nullptr, "%s is damaged or truncated at row %d: %s", s.file.c_str(), (int)row, s.pngMessage);
        return false;
    }
    return true;
}

/* ---- PGM ---- */

/* The next header number, past blanks and '#' comments; -1 when there is
 * none (or it is out of range). */
long pgmNumber(FILE *f)
{
    int c = fgetc(f);
    for (;;) {
        while (c == ' ' || c == '\t' || c == '\r' || c == '\n') c = fgetc(f);
        if (c != '#') break;
        while (c != EOF && c != '\n') c = fgetc(f);
    }
    // The end of the file also lands here, so a missing number gives -1.
    if (c < '0' || c > '9') return -1;
    long v = 0;
    while (c >= '0' && c <= '9') {
        v = v * 10 + (c - '0');
        // Checked after every digit, so v stays small however many digits the file holds.
        if (v > (long)KIMG_MAX_SIDE) return -1;
        c = fgetc(f);
    }
    /* the one blank that ends the number is the last byte of the header */
    if (c != EOF && c != ' ' && c != '\t' && c != '\r' && c != '\n') ungetc(c, f);
    // In "640 480", newline, "255", newline, the third call consumes the last newline and leaves
    // the stream at the first sample byte. A '#' straight after a number was put back, so the next
    // call still sees the comment.
    return v;
}

bool pgmOpen(Scan &s, Kerr_ErrorReport **err)
{
    s.stream = fopen(s.file.c_str(), "rb");
    if (!s.stream) {
        KERR_RAISE(err, 2, nullptr, "Cannot open %s: %s", s.file.c_str(), systemText(errno).c_str());
        return false;
    }
    char magic[2] = {0, 0};
    if (fread(magic, 1, 2, s.stream) != 2 || magic[0] != 'P' || (magic[1] != '5' && magic[1] != '2')) {
        KERR_RAISE(err, 2, nullptr, "%s is not a PGM file", s.file.c_str());
        return false;
    }
    s.plain = magic[1] == '2';
    // Once a number fails, the later ones are not read and become -1, so a single check below
    // covers all three.
    long width = pgmNumber(s.stream), height = width < 0 ? -1 : pgmNumber(s.stream);
    long maxValue = height < 0 ? -1 : pgmNumber(s.stream);
    if (width < 1 || height < 1 || maxValue < 1 || maxValue > 65535) {
        KERR_RAISE(err, 2, nullptr, "%s is a damaged PGM file: its header gives no size and maximum value",
                   s.file.c_str());
        return false;
    }
    s.width = (int32_t)width;
    s.height = (int32_t)height;
    s.samples = 1;
    // A maximum of 255 gives one byte, 256 gives two. Samples keep their file values and are not
    // stretched: with a maximum of 1023, a sample of 1023 is stored as 1023.
    s.bytes = maxValue < 256 ? 1 : 2;
    s.maxValue = (int32_t)maxValue;
    return true;
}

// Reads from the current position of the stream, so rows must come in order here too. Either form
// checks each sample against the declared maximum, and a failure may leave `out` partly filled.
bool pgmRow(Scan &s, int32_t row, uint8_t *out, Kerr_ErrorReport **err)
{
    if (s.plain) {
        for (int32_t x = 0; x < s.width; x++) {
            long v = pgmNumber(s.stream);
            if (v < 0 || v > s.maxValue) {
                KERR_RAISE(err, 2, nullptr,
                           v < 0 ? "%s is damaged or truncated at row %d: a sample is missing"
                                 : "%s is damaged at row %d: a sample lies above the maximum value",
                           s.file.c_str(), (int)row);
                return false;
            }
            if (s.bytes == 1)
                out[x] = (uint8_t)v;
            else
                reinterpret_cast<uint16_t *>(out)[x] = (uint16_t)v;
        }
        return true;
    }
    const size_t rowBytes = (size_t)s.width * s.bytes;
    if (fread(out, 1, rowBytes, s.stream) != rowBytes) {
        KERR_RAISE(err, 2, nullptr, "%s is truncated at row %d of %d", s.file.c_str(), (int)row, (int)s.height);
        return false;
    }
    if (s.bytes == 2) /* PGM keeps 16-bit samples most significant byte first */
        for (size_t k = 0; k < rowBytes; k += 2) {
            uint8_t high = out[k];
            out[k] = out[k + 1];
            out[k + 1] = high;
        }
    // The check follows the byte swap, as it needs true values: with a maximum of 4095, the bytes
    // 0x12 0x34 make 4660 and fail.
    for (int32_t x = 0; x < s.width; x++) {
        int32_t v = s.bytes == 1 ? out[x] : reinterpret_cast<uint16_t *>(out)[x];
        if (v > s.maxValue) {
            KERR_RAISE(err, 2, nullptr, "%s is damaged at row %d: a sample lies above the maximum value",
                       s.file.c_str(), (int)row);
            return false;
        }
    }
    return true;
}

/* ---- the scan ---- */

bool scanOpen(Scan &s, Kerr_ErrorReport **err)
{
    // This stream serves only to look at the first bytes. It is closed before the chosen opener
    // starts again from the beginning with its own handle.
    FILE *f = fopen(s.file.c_str(), "rb");
    if (!f) {
        KERR_RAISE(err, 2, nullptr, "Cannot open %s: %s", s.file.c_str(), systemText(errno).c_str());
        return false;
    }
    struct stat st;
    // Asks about the stream already open, not the path, so the answer is about the very thing
    // opened. Folders and devices are refused.
    if (fstat(fileno(f), &st) != 0 || !S_ISREG(st.st_mode)) {
        fclose(f);
        KERR_RAISE(err, 2, nullptr, "%s is not a file", s.file.c_str());
        return false;
    }
    uint8_t head[8] = {0};
    size_t got = fread(head, 1, sizeof head, f);
    fclose(f);
    static const uint8_t pngMagic[8] = {0x89, 'P', 'N', 'G', '\r', '\n', 0x1a, '\n'};
    // TIFF starts with its byte order, II or MM, then 42 for the classic form or 43 for BigTIFF,
    // written in that order.
    if (got >= 4 && ((head[0] == 'I' && head[1] == 'I' && head[2] == 42 && head[3] == 0) ||
                     (head[0] == 'M' && head[1] == 'M' && head[2] == 0 && head[3] == 42) ||
                     (head[0] == 'I' && head[1] == 'I' && head[2] == 43 && head[3] == 0) ||
                     (head[0] == 'M' && head[1] == 'M' && head[2] == 0 && head[3] == 43))) {
        s.kind = SCAN_TIFF;
        return tiffOpen(s, err);
    }
    if (got == 8 && memcmp(head, pngMagic, 8) == 0) {
        s.kind = SCAN_PNG;
        return pngOpen(s, err);
    }
    if (got >= 2 && head[0] == 'P' && (head[1] == '5' || head[1] == '2')) {
        s.kind = SCAN_PGM;
        return pgmOpen(s, err);
    }
    KERR_RAISE(err, 2, nullptr, "%s is not a TIFF, PNG or PGM file", s.file.c_str());
    return false;
}

bool scanRow(Scan &s, int32_t row, uint8_t *out, Kerr_ErrorReport **err)
{
    switch (s.kind) {
    case SCAN_TIFF: return tiffRow(s, row, out, err);
    case SCAN_PNG: return pngRow(s, row, out, err);
    default: return pgmRow(s, row, out, err);
    }
}

// May be called on a Scan that opened only partly or not at all, and again after a close, since
// every handle is reset to null. The PNG reader goes before the stream it reads from.
void scanClose(Scan &s)
{
    if (s.tiff) TIFFClose(s.tiff);
    if (s.png) png_destroy_read_struct(&s.png, s.pngInfo ? &s.pngInfo : nullptr, nullptr);
    if (s.stream) fclose(s.stream);
    s.tiff = nullptr;
    s.png = nullptr;
    s.pngInfo = nullptr;
    s.stream = nullptr;
}

/* Writes the scan into a new image file `file`: its layers, then its rows
 * a band of blocks at a time. */
bool scanWrite(Scan &s, const std::string &file, Kerr_ErrorReport **err)
{
    Kerr_ErrorReport *local = nullptr;
    const int32_t pixelType = s.bytes == 1 ? KPIX_U8 : KPIX_U16;
    /* a band's rows and one layer's band of them */
    const double bandBytes = (double)std::min(s.height, KIMG_DEFAULT_BLOCK_SIDE) * s.width * (s.samples + 1) * s.bytes;
    // The count is samples + 1 because an interleaved band and one channel's copy are held
    // together: each row of a 10000-wide RGB scan of 16 bits costs 10000 * 4 * 2 = 80000 bytes.
    if (!heldCheck(s.file, bandBytes, "a band of rows", err)) return false;
    Kimg_Store *store = kimg_StoreOpen(file.c_str(), KIMG_STORE_CREATE, &local);
    if (!local) kimg_StoreBatchBegin(store, &local);
    // `local` works as a gate from here on: after the first failure the remaining steps are
    // skipped and only the closing ones run. All layers are added within one batch, before any
    // pixels.
    for (int32_t k = 0; k < s.samples && !local; k++) {
        Kimg_StoreLayer layer = {};
        snprintf(layer.name, sizeof layer.name, "Layer_%d", (int)(k + 1));
        layer.width = s.width;
        layer.height = s.height;
        layer.pixelType = pixelType;
        layer.layerType = 1;
        layer.blockWidth = layer.blockHeight = KIMG_DEFAULT_BLOCK_SIDE;
        kimg_StoreLayerAdd(store, &layer, &local);
    }
    if (!local) kimg_StoreBatchCommit(store, &local);
    // The store is let go in both cases before the layers are opened by name below. An error from
    // finishing counts as a failure to make the file.
    if (local)
        kimg_StoreClose(store);
    else
        kimg_StoreFinish(store, &local);
    if (local) {
        KERR_RAISE(err, 2, local, "Cannot make the image file %s", file.c_str());
        return false;
    }
    // Starting as null lets the closing loop run over every entry even when an open failed midway.
    std::vector<Kimg_Layer *> layers((size_t)s.samples, nullptr);
    Kimg_PixelRect *band = nullptr;
    const int32_t bandRows = s.height < KIMG_DEFAULT_BLOCK_SIDE ? s.height : KIMG_DEFAULT_BLOCK_SIDE;
    const size_t pixelBytes = (size_t)s.samples * s.bytes;
    std::vector<uint8_t> rows((size_t)bandRows * s.width * pixelBytes);
    for (int32_t k = 0; k < s.samples && !local; k++) {
        std::string name = file + "(:Layer_" + std::to_string(k + 1) + ")";
        layers[(size_t)k] = kimg_LayerOpen(name.c_str(), nullptr, &local, KIMG_OPEN_ACCESS, 1, 0);
    }
    if (!local) band = kimg_PixelRectCreate(s.width, bandRows, pixelType, &local);
    // Reading errors are kept apart from writing errors in `local`, so the final report can name
    // the file at fault.
    Kerr_ErrorReport *reading = nullptr;
    // Bands start at multiples of the block side, so each write covers whole rows of blocks. With
    // bands of 64 and 150 rows they start at 0, 64 and 128, the last with 22 rows.
    for (int32_t y0 = 0; y0 < s.height && !local && !reading; y0 += bandRows) {
        const int32_t h = s.height - y0 < bandRows ? s.height - y0 : bandRows;
        for (int32_t y = 0; y < h && !reading; y++)
            scanRow(s, y0 + y, &rows[(size_t)y * s.width * pixelBytes], &reading);
        for (int32_t k = 0; k < s.samples && !local && !reading; k++) {
            // Picks channel k out of the interleaved rows. The rectangle is exactly as wide as the
            // scan, so pixel p has the same index in both; in a short last band the rows beyond h
            // are not written.
            for (size_t p = 0; p < (size_t)h * s.width; p++)
                memcpy(band->data + p * s.bytes, &rows[p * pixelBytes + (size_t)k * s.bytes], (size_t)s.bytes);
            kimg_LayerWrite(layers[(size_t)k], 0, y0, s.width, h, band, &local);
        }
    }
    kimg_PixelRectDelete(band, nullptr);
    for (Kimg_Layer *layer : layers) {
        Kerr_ErrorReport *closing = nullptr;
        kimg_LayerClose(layer, &closing);
        // An error while closing counts as a failed write, but only the first error is kept and
        // later ones are discarded.
        if (!local)
            local = closing;
        else
            kerr_DeleteErrorReportEx(&closing);
    }
    // A failed read takes precedence: any writing or closing error is dropped, and the report
    // names the scan.
    if (reading) {
        kerr_DeleteErrorReportEx(&local);
        KERR_RAISE(err, 2, reading, "Cannot read %s", s.file.c_str());
        return false;
    }
    if (local) {
        KERR_RAISE(err, 2, local, "Cannot write the image file %s", file.c_str());
        return false;
    }
    return true;
}

} // namespace

// Runs in a fixed order: refuse a taken name, open the scan, write everything under a temporary
// name, close the scan, link the final name, drop the temporary one. Success is shown by no report
// in `err`.
extern "C" void ktc_ImageImport(const char *scanFile, const char *imageFile, Kerr_ErrorReport **err)
{
    KERR_CLEAR(err);
    if (!scanFile || !*scanFile || !imageFile || !*imageFile) {
        KERR_RAISE(err, 2, nullptr, "A scan and an image file to import it into are needed");
        return;
    }
    // These three are declared outside the try block so that the clean-up after it can still close
    // the scan and remove the temporary file when memory runs out.
    Kerr_ErrorReport *local = nullptr;
    std::string temporary;
    Scan s;
    try {
        struct stat st;
        // lstat does not follow links, so even a symbolic link that leads nowhere counts as an
        // existing name.
        if (lstat(imageFile, &st) == 0) {
            KERR_RAISE(err, 2, nullptr,
                       "Cannot import %s: %s exists already (a scan is imported into a new image file)", scanFile,
                       imageFile);
            return;
        }
        s.file = scanFile;
        bool ok = scanOpen(s, &local);
        if (ok) {
            /* the new file is made beside its final name, under a name of its own */
            char folder[4096];
            // The temporary file must share the target's folder because a hard link cannot cross
            // file systems. A bare file name has no path part, so the current folder is used.
            kstr_GetPathPart(imageFile, folder, sizeof folder);
            char *made = kfio_TempName(*folder ? folder : ".", ".import-", &local);
            if (made) {
                temporary = made;
                kmsc_HeapFree(made);
            }
            ok = !local && scanWrite(s, temporary, &local);
        }
        // link, unlike rename, fails when the target name exists, so a file that appeared since
        // the check at the start is not overwritten.
        scanClose(s);
        /* the name is taken only by a whole file, and only when it is still free */
        if (ok && link(temporary.c_str(), imageFile) != 0)
            KERR_RAISE(&local, 2, nullptr, "Cannot name the image file %s: %s", imageFile, systemText(errno).c_str());
    } catch (const std::bad_alloc &) {
        kerr_DeleteErrorReportEx(&local);
        KERR_RAISE(&local, 2, nullptr, "Out of memory importing %s", scanFile);
    }
    scanClose(s);
    // After a successful link the file has two names, and removing this one leaves the final name
    // in place. After a failure it is the only name, so the partial file goes with it.
    if (!temporary.empty()) unlink(temporary.c_str());
    if (local) KERR_RAISE(err, 2, local, "Cannot import %s", scanFile);
}
