// Exterior orientation import: the block frame's OK over 5,000, 20,000 and
// 100,000 imported rows (every tenth row's name and every seventh row's id
// repeat an earlier one, so the uniqueness tests drop rows), beside the
// row-by-row uniqueness test of the import (getUniqueName and getUniqueId
// against the block as it grows, quadratic in the rows) on the same rows.
// Our side times the whole OK (uniqueness, unit factors and making every
// image with its frame record); the reference the uniqueness tests alone.
// Each size runs once: the reference takes minutes at 100,000 rows.
#include "blockkit/core/accessors.h"
#include "blockkit/core/building.h"
#include "blockkit/core/records.h"
#include "camera/model/editors.h"
#include "camera/model/entries.h"
#include "host/hostcore/kdlm.h"
#include "host/hostcore/kmsc.h"
#include "host/hostcore/kstr.h"

#include <benchmark/benchmark.h>

#include <cstdlib>
#include <cstring>
#include <string>

namespace {

/* The rows' name and id of row i. */
std::string rowName(int32_t i) { return "image" + std::to_string(i % 10 == 9 ? i - 1 : i) + ".img"; }
int32_t rowId(int32_t i) { return i % 7 == 6 ? i - 3 : i; }

Warpinfo *blockMake()
{
    Warpinfo *w = kpho_WarpinfoCreate(nullptr);
    if (!w) return nullptr;
    w->ImageList = kdlm_InitList(sizeof(void *), 64, nullptr);
    char meters[] = "meters", degrees[] = "degrees";
    kbgm_RefUnitsSet(w, meters);
    kbgm_RefZunitsSet(w, meters);
    kbgm_AngUnitsSet(w, degrees);
    return w;
}

void blockFree(Warpinfo *w)
{
    for (int32_t i = kdlm_Count(w->ImageList) - 1; i >= 0; i--) {
        Image_data *im = kbgm_ImageGet(w, i);
        localCameraFrameInfoDelete((Camera_Frame *)im->FrameInfo);
        kmsc_HeapFree(im->ImageName.string);
        kmsc_HeapFree(im->Description.string);
        kmsc_HeapFree(im->PointIDList.ids);
        kmsc_HeapFree(im);
    }
    kdlm_FreeList(w->ImageList, nullptr);
    w->ImageList = nullptr;
    kpho_WarpinfoDelete(w, nullptr);
}

void scriptsFind()
{
    std::string here = __FILE__;
    here = here.substr(0, here.rfind('/'));
    setenv("TARVEX_OML_PATH", (here + "/../camera/model").c_str(), 1);
}

void BM_ImportOk(benchmark::State &state)
{
    scriptsFind();
    const int32_t rows = (int32_t)state.range(0);
    int32_t added = 0;
    for (auto _ : state) {
        state.PauseTiming();
        Warpinfo *w = blockMake();
        FrameModelInfo *m = (FrameModelInfo *)ModelCreate(0, w);
        if (!m) {
            state.SkipWithError("the frame camera model could not be made");
            return;
        }
        ImportedFramesFree(m);
        m->ImportedFrames = (ImportedFrame *)kmsc_HeapMalloc(sizeof(ImportedFrame) * (size_t)rows);
        memset(m->ImportedFrames, 0, sizeof(ImportedFrame) * (size_t)rows);
        for (int32_t i = 0; i < rows; i++) {
            m->ImportedFrames[i].Id = rowId(i);
            m->ImportedFrames[i].FileName = kstr_Duplicate(rowName(i).c_str());
            m->ImportedFrames[i].X = i;
        }
        m->ImportedFrameCapacity = rows;
        m->LastImportedFrame = rows - 1;
        state.ResumeTiming();
        Kerr_ErrorReport *err = nullptr;
        blockframeok(nullptr, w, 0, nullptr, &err);
        state.PauseTiming();
        added = w->ImageCount;
        kerr_DeleteErrorReportEx(&err);
        ModelDestroy(m);
        blockFree(w);
        state.ResumeTiming();
    }
    state.counters["rows"] = rows;
    state.counters["images"] = added;
}

void BM_RowByRowUniquenessReference(benchmark::State &state)
{
    const int32_t rows = (int32_t)state.range(0);
    int32_t added = 0;
    for (auto _ : state) {
        state.PauseTiming();
        Warpinfo *w = blockMake();
        std::string *names = new std::string[(size_t)rows];
        for (int32_t i = 0; i < rows; i++) names[i] = rowName(i);
        state.ResumeTiming();
        for (int32_t i = 0; i < rows; i++) {
            if (!getUniqueName(names[i].c_str(), w) || !getUniqueId(rowId(i), w)) continue;
            state.PauseTiming();
            kbgm_ImageSet(w, kbgm_BlockImageCreate(names[i].c_str(), rowId(i), nullptr));
            state.ResumeTiming();
        }
        state.PauseTiming();
        added = kdlm_Count(w->ImageList);
        delete[] names;
        blockFree(w);
        state.ResumeTiming();
    }
    state.counters["rows"] = rows;
    state.counters["images"] = added;
}

} // namespace

BENCHMARK(BM_ImportOk)->Arg(5000)->Arg(20000)->Arg(100000)->Iterations(1)->Unit(benchmark::kMillisecond);
BENCHMARK(BM_RowByRowUniquenessReference)
    ->Arg(5000)
    ->Arg(20000)
    ->Arg(100000)
    ->Iterations(1)
    ->Unit(benchmark::kMillisecond);

BENCHMARK_MAIN();
