// Fuzz target of the exterior import: any bytes, as the import file, go
// through the import frame's OK and the block frame's OK on a block of one
// image. Afterwards the block lists as many images as it counts, no two
// share a name or an id, every added image has a frame record of finite
// Init values, the rows are gone, and nothing leaks.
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

/* The camera model's scripts: beside this file's folder. */
void scriptsFind()
{
    std::string here = __FILE__;
    std::string model = here.substr(0, here.rfind('/'));
    model = model.substr(0, model.rfind('/'));
    setenv("TARVEX_OML_PATH", model.c_str(), 1);
    ktc_PrintedReportsQuiet(1);
}

Warpinfo *blockMake()
{
    Warpinfo *w = kpho_WarpinfoCreate(nullptr);
    w->ImageList = kdlm_InitList(sizeof(void *), 4, nullptr);
    w->RefUnits = kstr_Duplicate("meters");
    w->RefZunits = kstr_Duplicate("feet");
    w->AngUnits = kstr_Duplicate("degrees");
    Image_data *im = kbgm_BlockImageCreate("existing.img", 1, nullptr);
    kbgm_ImageSet(w, im);
    w->ImageCount = 1;
    return w;
}

void blockFree(Warpinfo *w, FrameModelInfo *m)
{
    for (int32_t i = kdlm_Count(w->ImageList) - 1; i >= 0; i--) {
        Image_data *im = kbgm_ImageGet(w, i);
        ModelSolutionDelete(m, i);
        kmsc_HeapFree(im->ImageName.string);
        kmsc_HeapFree(im->Description.string);
        kmsc_HeapFree(im->PointIDList.ids);
        kmsc_HeapFree(im);
    }
    ModelDestroy(m);
    kdlm_FreeList(w->ImageList, nullptr);
    w->ImageList = nullptr;
    kmsc_HeapFree(w->RefUnits);
    kmsc_HeapFree(w->RefZunits);
    kmsc_HeapFree(w->AngUnits);
    kprj_ProParametersFree(&w->ProParameters);
    w->RefUnits = w->RefZunits = w->AngUnits = nullptr;
    kpho_WarpinfoDelete(w, nullptr);
}

/* One import and OK over the file; the invariants are checked. */
void importOnce(const std::string &file, int32_t rotationType)
{
    Warpinfo *w = blockMake();
    FrameModelInfo *m = (FrameModelInfo *)ModelCreate(0, w);
    if (!m) abort();
    m->RotationType = rotationType;
    Kerr_ErrorReport *err = nullptr;
    char *argv[2] = {const_cast<char *>(file.c_str()), nullptr};
    kstr_StringListDelete(importasciifile(nullptr, w, 1, argv, &err));
    kerr_DeleteErrorReportEx(&err);
    if (m->LastImportedFrame >= m->ImportedFrameCapacity) abort();
    /* the block frame as the person leaves it; a Warpinfo without a block
     * leaves the unit texts it replaces to its caller */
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
    if (m->ImportedFrames || m->LastImportedFrame != -1 || m->ImportFileName) abort();
    blockFree(w, m);
}

} // namespace

extern "C" int LLVMFuzzerTestOneInput(const uint8_t *data, size_t size)
{
    static const std::string input = path("exterior_import_fuzz_in");
    static bool ready = false;
    if (!ready) {
        scriptsFind();
        koml_Init(nullptr, "Camera DLL", 0, nullptr, nullptr); /* the process's root, made once */
        ready = true;
    }
    FILE *f = fopen(input.c_str(), "wb");
    if (!f) return 0;
    fwrite(data, 1, size, f);
    fclose(f);
    int64_t live = ktc_HeapLiveBlocks();
    importOnce(input, size > 0 ? data[0] % 3 : 0);
    if (ktc_HeapLiveBlocks() != live) abort();
    return 0;
}
