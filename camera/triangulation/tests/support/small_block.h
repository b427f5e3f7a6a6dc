/*
 * A small hand-built block of the frame camera model for the input and
 * results tests: three images (ids 21, 22, 23: all exterior values Fixed;
 * all Init with per-image deviations; Init and Unknown mixed) and ground
 * points of every type and usage with measurements whose values the tests
 * know. Also the plug-in set-up every such test process needs.
 */
#ifndef CAMERA_TRIANGULATION_TESTS_SUPPORT_SMALL_BLOCK_H
#define CAMERA_TRIANGULATION_TESTS_SUPPORT_SMALL_BLOCK_H

#include <stdint.h>
#include <stdlib.h>
#include <string>
#include <vector>

#include "blockkit/core/records.h"
#include "blockkit/core/loader.h"
#include "camera/model/frame_model.h"
#include "host/hostcore/kerr_testctl.h"
#include "host/hostcore/kstr.h"

/* Plug-in and script search paths, quiet reports; the registry made
 * (inline: the paths are the test's own build definitions). */
#ifdef KT_BINARY_DIR
inline void smallBlockEnvironment()
{
    setenv("TARVEX_BLOCKMODEL_INTERFACES_PATH", (std::string(KT_BINARY_DIR) + "/BlockmodelInterfaces").c_str(), 1);
    setenv("TARVEX_OML_PATH", (std::string(KT_SOURCE_DIR) + "/camera/model").c_str(), 1);
    ktc_PrintedReportsQuiet(1);
    kstr_StringListDelete(kblk_ModelTitlesGet(nullptr));
}
#endif

/* The pixel-to-film affine of every image. */
extern const double kSmallAffine[6];
extern const int32_t kSmallColumns, kSmallRows;

struct SmallPoint {
    int32_t id;
    int32_t type, usage;
    double x, y, z;
    int32_t xd, yd, zd;
    std::vector<int32_t> images; /* ids measured on */
};

/* The points of the block, in block order. */
const std::vector<SmallPoint> &smallBlockPoints();

/* Pixel of point `id` on image `image` as the block holds it. */
void smallBlockPixel(int32_t id, int32_t image, double *x, double *y);

/* The block in "meters" (or the given units), with model settings that
 * differ from the defaults. */
BlockData *smallBlock(const char *horizontal = "meters", const char *vertical = "meters");

FrameModelInfo *smallModel(BlockData *b);

/* A scratch file name under the test folder. */
std::string smallScratch(const std::string &name);

#endif
