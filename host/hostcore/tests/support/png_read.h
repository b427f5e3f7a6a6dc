// A picture a test wrote, read back as RGB: the snapshots of the views and
// canvases are checked by what a person would see in them. Header-only, for
// the tests of every folder that link libpng.
#ifndef HOST_HOSTCORE_TESTS_SUPPORT_PNG_READ_H
#define HOST_HOSTCORE_TESTS_SUPPORT_PNG_READ_H

#include <png.h>

#include <cstdint>
#include <cstring>
#include <string>
#include <vector>

/* An RGB PNG read back; false when it cannot be read. */
inline bool pngRead(const std::string &file, int32_t *width, int32_t *height, std::vector<uint8_t> *rgb)
{
    png_image image;
    memset(&image, 0, sizeof image);
    image.version = PNG_IMAGE_VERSION;
    if (!png_image_begin_read_from_file(&image, file.c_str())) return false;
    image.format = PNG_FORMAT_RGB;
    rgb->resize(PNG_IMAGE_SIZE(image));
    if (!png_image_finish_read(&image, nullptr, rgb->data(), 0, nullptr)) return false;
    *width = (int32_t)image.width;
    *height = (int32_t)image.height;
    return true;
}

#endif
