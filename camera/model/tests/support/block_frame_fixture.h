/*
 * Fixtures of the block frame and exterior import tests: a block made the
 * host's way (BlockData with the real plug-in, so that its Warpinfo shares
 * the block's projection and units), projections by name, the block frame's
 * and the import frame's parts, the commands called as their buttons would
 * call them, and import files written to the scratch folder.
 */
#ifndef CAMERA_MODEL_TESTS_SUPPORT_BLOCK_FRAME_FIXTURE_H
#define CAMERA_MODEL_TESTS_SUPPORT_BLOCK_FRAME_FIXTURE_H

#include "camera/model/tests/support/camera_fixture.h"
#include "camera/model/editors.h"

#include "blockkit/core/building.h"
#include "blockkit/core/loader.h"
#include "host/hostcore/kmsc_testctl.h"
#include "host/scriptui/koml_editors_testctl.h"
#include "host/scriptui/koml_testctl.h"

#include <cstdio>
#include <unistd.h>

namespace bframe {

using namespace camfix;

struct Setup : ::testing::Environment {
    void SetUp() override
    {
        setenv("TARVEX_BLOCKMODEL_INTERFACES_PATH", (std::string(KT_BINARY_DIR) + "/BlockmodelInterfaces").c_str(),
               1);
        setenv("TARVEX_OML_PATH", (std::string(KT_SOURCE_DIR) + "/camera/model").c_str(), 1);
        ktc_PrintedReportsQuiet(1);
        /* the plug-in registry and the dialog root live for the process:
         * both are made before a test counts heap blocks */
        kstr_StringListDelete(kblk_ModelTitlesGet(nullptr));
        Warpinfo *w = blockCreate();
        kblk_ModelDestroy(kblk_ModelCreate(w, "Frame Camera", nullptr));
        blockFree(w);
    }
};

inline std::string scratch(const std::string &name)
{
    const char *tmp = getenv("TARVEX_TMPDIR");
    return std::string(tmp ? tmp : "/tmp") + "/bframe_" + std::to_string(getpid()) + "_" + name;
}

inline std::string fileWrite(const std::string &name, const std::string &bytes)
{
    std::string path = scratch(name);
    FILE *f = fopen(path.c_str(), "wb");
    if (f) {
        fwrite(bytes.data(), 1, bytes.size(), f);
        fclose(f);
    }
    return path;
}

/* A projection record of the host's list by name; UTM in `zone`. */
inline Kprj_ProParameters *projection(const char *name, int32_t zone = 0)
{
    Kprj_ProParameters *p = kprj_ProParametersCreateByName(name, nullptr);
    if (p && zone) p->proZone = zone;
    return p;
}

/* The shown text of a part. */
inline std::string value(Koml_Part *part)
{
    const char *v = ktc_OmlPartValue(part);
    return v ? v : "";
}

inline void choose(Koml_Part *part, const char *text)
{
    Kerr_ErrorReport *err = nullptr;
    koml_StringPartValueSet(part, text, &err);
    EXPECT_EQ(err, nullptr);
    kerr_DeleteErrorReportEx(&err);
}

/* A block of the frame camera model with the given units and projection
 * (copied), freed with everything it holds. */
struct Block {
    BlockData *b = nullptr;
    Warpinfo *w = nullptr;
    FrameModelInfo *m = nullptr;

    explicit Block(const char *xy = "meters", const char *z = "meters", const char *angle = "degrees",
                   Kprj_ProParameters *reference = nullptr, int32_t rotationType = 0)
    {
        Kerr_ErrorReport *err = nullptr;
        ExternalSetupData setup = {rotationType, 0, 0.0, FALSE};
        b = kpho_BlockInit(scratch("block.blk").c_str(), xy, z, angle, reference, "Frame Camera", &setup, &err);
        EXPECT_NE(b, nullptr) << reportText(err);
        kerr_DeleteErrorReportEx(&err);
        if (!b) return;
        w = b->Warpinfo;
        m = b->Model ? (FrameModelInfo *)b->Model->ModelInfo : nullptr;
        EXPECT_NE(m, nullptr);
    }
    ~Block()
    {
        if (ktc_PrjEditorParameters()) ktc_PrjEditorClose(0);
        kpho_BlockDataFree(b, nullptr);
        kprj_ProParametersFree(&PendingReferenceProjection);
        kprj_ProParametersFree(&ImportProjection);
    }
    Block(const Block &) = delete;
    Block &operator=(const Block &) = delete;

    ProjectionParts &blockParts() const { return *m->BlockProjectionParts; }
    ProjectionParts &importParts() const { return *m->ImportProjectionParts; }

    /* An existing image, named and numbered, with no frame record. */
    void imageAdd(const char *name, int32_t id)
    {
        Image_data *im = kbgm_BlockImageCreate(name, id, nullptr);
        kbgm_ImageSet(w, im);
        w->ImageCount++;
        b->ImageCount++;
    }

    using Command = Kstr_StringList *(*)(void *, void *, int32_t, char **, Kerr_ErrorReport **);
    void run(Command command, const char *argument = nullptr, Kerr_ErrorReport **err = nullptr)
    {
        char *argv[2] = {const_cast<char *>(argument), nullptr};
        Kerr_ErrorReport *local = nullptr;
        Kstr_StringList *v = command(nullptr, w, argument ? 1 : 0, argv, err ? err : &local);
        kstr_StringListDelete(v);
        kerr_DeleteErrorReportEx(&local);
    }
    /* Closes the open projection chooser with the given choice. */
    int32_t chooserClose(const Kprj_ProParameters *choice)
    {
        Kprj_ProParameters *edited = ktc_PrjEditorParameters();
        EXPECT_NE(edited, nullptr) << "no projection chooser is open";
        if (!edited) return -1;
        if (choice) kprj_ProParametersCopy(choice, edited, nullptr);
        return ktc_PrjEditorClose(choice ? 1 : 0);
    }
};

} // namespace bframe

#endif
