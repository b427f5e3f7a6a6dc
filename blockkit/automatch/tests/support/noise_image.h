// A one-layer image file of grey noise for the driver's tests, whose stages
// read the levels of the images from their files. Header-only; writes only
// in the test's temporary folder.
#ifndef BLOCKKIT_AUTOMATCH_TESTS_SUPPORT_NOISE_IMAGE_H
#define BLOCKKIT_AUTOMATCH_TESTS_SUPPORT_NOISE_IMAGE_H

#include "host/hostcore/kimg.h"
#include "host/hostcore/kimg_testctl.h"
#include "host/hostcore/tests/support/image_test_files.h"

#include <string>

/* Writes <temporary folder>/<prefix><leaf>: one 8-bit layer "band" of side
 * x side pixels, noise of grey 0 to 255 drawn from `seed`. The path, or ""
 * with the report's text in *why when the file cannot be written. */
inline std::string noiseImageWrite(const std::string &prefix, const std::string &leaf, int32_t side, uint64_t seed,
                                   std::string *why)
{
    const std::string file = testTempPath(prefix, leaf);
    Ktc_ImageLayer l = {};
    l.name = "band";
    l.width = l.height = side;
    l.pixelType = KPIX_U8;
    l.layerType = 1;
    l.pattern = KTC_IMAGE_NOISE;
    l.a = 0;
    l.b = 255;
    l.seed = seed;
    Kerr_ErrorReport *err = nullptr;
    ktc_ImageWrite(file.c_str(), &l, 1, nullptr, &err);
    *why = reportText(err);
    const bool written = err == nullptr;
    kerr_DeleteErrorReportEx(&err);
    return written ? file : std::string();
}

#endif
