// Fuzz target of the exterior import: any bytes, as the import file, go
// through the import frame's OK and the block frame's OK (shown from the
// block) on a block of one image. Afterwards the block lists as many images as it counts, no two
// share a name or an id, every added image has a frame record of finite
// Init values, the rows read are consumed, and nothing leaks.
#include "camera/model/editors.h"
#include "camera/model/entries.h"

#include "blockkit/core/accessors.h"
#include "host/hostcore/kdlm.h"
#include "host/hostcore/kerr_testctl.h"
#include "host/hostcore/kmsc.h"
#include "host/hostcore/kmsc_testctl.h"
#include "host/hostcore/kstr.h"
#include "host/scriptui/koml.h"

#include <cmath>
#include <cstdint>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <set>
#include <string>
#include <unistd.h>

namespace {

std::string path(const char *stem)
{
    const char *dir = getenv("TARVEX_TMPDIR");
    return std::string(dir && *dir ? dir : "/tmp") + "/" + stem + "_" + std::to_string(getpid()) + ".txt";
}

/* The camera model's scripts, in the checkout the target was built from
 * (wherever it is run from). */
void scriptsFind()
{
    setenv("TARVEX_OML_PATH", KT_SOURCE_DIR "/camera/model", 1);
    ktc_PrintedReportsQuiet(1);
}

/* The block and its model of one run (made and freed by each: the packed
 * records hold pointers at 4-byte offsets, which the leak check run after
 * an input cannot follow, so nothing of them may outlive the run). */
Warpinfo *block = nullptr;
FrameModelInfo *model = nullptr;

void blockMake()
{
    block = kpho_WarpinfoCreate(nullptr);
    block->ImageList = kdlm_InitList(sizeof(void *), 4, nullptr);
    block->RefUnits = kstr_Duplicate("meters");
    block->RefZunits = kstr_Duplicate("feet");
    block->AngUnits = kstr_Duplicate("degrees");
    Image_data *im = kbgm_BlockImageCreate("existing.img", 1, nullptr);
    kbgm_ImageSet(block, im);
    block->ImageCount = 1;
    model = (FrameModelInfo *)ModelCreate(0, block);
    if (!model) abort();
}

void blockFree()
{
    for (int32_t i = kdlm_Count(block->ImageList) - 1; i >= 0; i--) {
        Image_data *im = kbgm_ImageGet(block, i);
        ModelSolutionDelete(model, i);
        kmsc_HeapFree(im->ImageName.string);
        kmsc_HeapFree(im);
    }
    ModelDestroy(model);
    kdlm_FreeList(block->ImageList, nullptr);
    block->ImageList = nullptr;
    kmsc_HeapFree(block->RefUnits);
    kmsc_HeapFree(block->RefZunits);
    kmsc_HeapFree(block->AngUnits);
    block->RefUnits = block->RefZunits = block->AngUnits = nullptr;
    kpho_WarpinfoDelete(block, nullptr);
    block = nullptr;
    model = nullptr;
    kprj_ProParametersFree(&PendingReferenceProjection);
    kprj_ProParametersFree(&ImportProjection);
}

/* One import and OK over the file; the invariants are checked. */
void importOnce(const std::string &file, int32_t rotationType)
{
    blockMake();
    Warpinfo *w = block;
    FrameModelInfo *m = model;
    m->RotationType = rotationType;
    Kerr_ErrorReport *err = nullptr;
    char *argv[2] = {const_cast<char *>(file.c_str()), nullptr};
    kstr_StringListDelete(importasciifile(nullptr, w, 1, argv, &err));
    kerr_DeleteErrorReportEx(&err);
    if (m->LastImportedFrame >= m->ImportedFrameCapacity) abort();
    bool started = m->LastImportedFrame >= 0;
    /* the block frame as the person leaves it; a Warpinfo without a block
     * leaves the unit texts it replaces to its caller */
    BlockPropertiesDisplay(m);
    char *old[3] = {w->RefUnits, w->RefZunits, w->AngUnits};
    kstr_StringListDelete(blockframeok(nullptr, w, 0, nullptr, &err));
    kerr_DeleteErrorReportEx(&err);
    char *now[3] = {w->RefUnits, w->RefZunits, w->AngUnits};
    for (int i = 0; i < 3; i++)
        if (old[i] != now[i]) kmsc_HeapFree(old[i]);

    int32_t n = kdlm_Count(w->ImageList);
    if (n != w->ImageCount) abort();
    std::set<std::string> names;
    std::set<int32_t> ids;
    for (int32_t i = 0; i < n; i++) {
        Image_data *im = kbgm_ImageGet(w, i);
        if (!im || !im->ImageName.string || !im->ImageName.string[0]) abort();
        if (!names.insert(im->ImageName.string).second || !ids.insert(im->id).second) abort();
        if (i == 0) continue;
        const Camera_Frame *f = (const Camera_Frame *)im->FrameInfo;
        if (!f || f->CameraIndex != -1) abort();
        for (int c = 0; c < 6; c++) {
            double v;
            memcpy(&v, (const char *)f->InitExterior + c * sizeof(double), sizeof v);
            int32_t s;
            memcpy(&s, (const char *)f->Status + c * sizeof(int32_t), sizeof s);
            if (!std::isfinite(v) || s != EXTERIOR_STATUS_INIT) abort();
        }
    }
    /* the rows are consumed; without rows the OK ends before them */
    if (m->LastImportedFrame != -1) abort();
    if (started && (m->ImportedFrames || m->ImportFileName)) abort();
    blockFree();
}

} // namespace

extern "C" int LLVMFuzzerInitialize(int *argc, char ***argv)
{
    scriptsFind();
    koml_Init(nullptr, "Camera DLL", 0, nullptr, nullptr); /* the process's root, made once */
    return 0;
}

extern "C" int LLVMFuzzerTestOneInput(const uint8_t *data, size_t size)
{
    static const std::string input = path("exterior_import_fuzz_in");
    FILE *f = fopen(input.c_str(), "wb");
    if (!f) return 0;
    fwrite(data, 1, size, f);
    fclose(f);
    int64_t live = ktc_HeapLiveBlocks();
    importOnce(input, size > 0 ? data[0] % 3 : 0);
    if (ktc_HeapLiveBlocks() != live) abort();
    /* the reports the import showed are recorded by the test control; they
     * are dropped with the run, or they pile up over a campaign */
    ktc_PrintedReportsClear();
    return 0;
}
