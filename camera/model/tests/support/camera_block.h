// Blocks of the frame camera model made through the block-building
// interface and the real plug-in, for the tests of the block file: the
// process-wide records made first, and a block of three images whose
// frames carry fiducial arrays, polynomials and solved values.
#ifndef CAMERA_MODEL_TESTS_SUPPORT_CAMERA_BLOCK_H
#define CAMERA_MODEL_TESTS_SUPPORT_CAMERA_BLOCK_H

#include "camera/model/tests/support/camera_fixture.h"

#include "blockkit/core/blockfile.h"
#include "blockkit/core/building.h"
#include "blockkit/core/dispatch.h"
#include "blockkit/core/loader.h"

#include "host/hostcore/kerr_testctl.h"

#include <fstream>
#include <sstream>
#include <string>
#include <unistd.h>

namespace camfix {

/* The process's set-up for the block-file tests: the plug-in found in the
 * build's BlockmodelInterfaces folder, its dialog script in the checkout,
 * the reports it shows kept quiet. */
struct BlockFileSetup : ::testing::Environment {
    void SetUp() override
    {
        setenv("TARVEX_BLOCKMODEL_INTERFACES_PATH", (std::string(KT_BINARY_DIR) + "/BlockmodelInterfaces").c_str(), 1);
        setenv("TARVEX_OML_PATH", (std::string(KT_SOURCE_DIR) + "/camera/model").c_str(), 1);
        ktc_PrintedReportsQuiet(1);
    }
};

/* The bytes of a file. */
inline std::string fileBytes(const std::string &path)
{
    std::ifstream in(path, std::ios::binary);
    std::ostringstream out;
    out << in.rdbuf();
    return out.str();
}

inline std::string scratch(const std::string &name)
{
    const char *tmp = getenv("TARVEX_TMPDIR");
    return std::string(tmp ? tmp : "/tmp") + "/camera_" + std::to_string(getpid()) + "_" + name;
}

/* The registry and the dialog root live for the process: both are made
 * before a test counts blocks. */
inline void processRecordsMake()
{
    kstr_StringListDelete(kblk_ModelTitlesGet(nullptr));
    Warpinfo *w = blockCreate();
    kblk_ModelDestroy(kblk_ModelCreate(w, "Frame Camera", nullptr));
    blockFree(w);
}

inline FrameModelInfo *modelOf(BlockData *b) { return b && b->Model ? (FrameModelInfo *)b->Model->ModelInfo : nullptr; }

/* A block in the given camera title, filled as the fixture fills a model,
 * with three images of 8, 0 and 5 fiducial rows. */
inline BlockData *cameraBlock(const std::string &file, const char *title, uint32_t seed)
{
    Kerr_ErrorReport *err = nullptr;
    ExternalSetupData setup = {0, 0, 0.0, FALSE};
    BlockData *b = kpho_BlockInit(file.c_str(), "meters", "meters", "degrees", nullptr, title, &setup, &err);
    EXPECT_NE(b, nullptr) << reportText(err);
    kerr_DeleteErrorReportEx(&err);
    FrameModelInfo *m = modelOf(b);
    EXPECT_NE(m, nullptr);
    if (!m) return b;
    modelFill(m, seed);
    b->Warpinfo->TopocenterDefined = TRUE;
    b->Warpinfo->CenterLon = 0.2618;
    b->Warpinfo->CenterLat = 0.8290;
    const int32_t rows[3] = {8, 0, 5};
    for (int32_t i = 0; i < 3; i++) {
        fiducialRowsSet(m, rows[i], seed + i);
        std::string image = "/no/such/folder/frame" + std::to_string(i) + ".img";
        imageAdd(b->Warpinfo, image.c_str(), 40 + i, frameMake(m, image.c_str(), i == 2 ? 1 : 0, seed + 3 * i),
                 seed + i);
    }
    b->ImageCount = b->Warpinfo->ImageCount;
    b->CurrentImage = 1;
    b->Warpinfo->CurrentImage = 1;
    return b;
}

} // namespace camfix

#endif
