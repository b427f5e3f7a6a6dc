// Helpers for tests that write image files and read them back: a path in the
// test's temporary folder, the text of a report chain, and the value a
// pattern pixel has once stored in a layer's pixel type. Header-only, so the
// tests of other host folders (sensorlib) can use it without linking the
// hostcore test support. Never writes outside TARVEX_TMPDIR (or /tmp).
#ifndef HOST_HOSTCORE_TESTS_SUPPORT_IMAGE_TEST_FILES_H
#define HOST_HOSTCORE_TESTS_SUPPORT_IMAGE_TEST_FILES_H

#include "host/hostcore/kerr.h"
#include "host/hostcore/kimg.h"
#include "host/hostcore/kimg_testctl.h"

#include <sys/stat.h>

#include <cstdint>
#include <cstdlib>
#include <string>

/* <TARVEX_TMPDIR or /tmp>/<prefix><leaf>; the folder is made if missing. */
inline std::string testTempPath(const std::string &prefix, const std::string &leaf)
{
    const char *dir = getenv("TARVEX_TMPDIR");
    std::string d = dir ? dir : "/tmp";
    mkdir(d.c_str(), 0700);
    return d + "/" + prefix + leaf;
}

/* Texts of a report and its previous reports, each followed by " | ". */
inline std::string reportText(const Kerr_ErrorReport *r)
{
    std::string s;
    for (; r; r = kerr_ErrorReportPrevious(r)) s += std::string(kerr_ErrorReportText(r)) + " | ";
    return s;
}

/* The value the file holds at (x, y) as a (real, imaginary) pair, computed
 * independently of the reader: the pattern value (imaginary part half of it)
 * converted to the layer's pixel type and back. */
inline void storedPatternPixel(const Ktc_ImageLayer &l, int32_t x, int32_t y, double *re, double *im)
{
    double v = ktc_ImagePatternValue(&l, x, y);
    double pair[2] = {v, v / 2};
    uint8_t stored[16];
    double back[2];
    bool complex = l.pixelType == KPIX_C64 || l.pixelType == KPIX_C128;
    kimg_PixelConvert(pair, complex ? KPIX_C128 : KPIX_F64, stored, l.pixelType, 1);
    kimg_PixelConvert(stored, l.pixelType, back, KPIX_C128, 1);
    *re = back[0];
    *im = back[1];
}

#endif
