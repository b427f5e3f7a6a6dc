// Fuzz target: reading a block file whose stored numbers are hostile. A
// sound block file (3 reference points with 2, 0 and 1 measurements, no
// model objects) is written once; each input then rewrites int32 items of
// its stored objects (point, measurement and image counts, enumerations,
// ids), each chosen by a byte and set from the next four, before the file
// is read over a populated block. Every read must end with a block that
// reads the sound file again and frees to the heap's count before it.
#include "blockkit/core/blockfile.h"
#include "blockkit/core/building.h"
#include "blockkit/core/loader.h"
#include "host/hostcore/khfa.h"
#include "host/hostcore/kmif.h"
#include "host/hostcore/kmsc.h"
#include "host/hostcore/kmsc_testctl.h"
#include "host/hostcore/kstr.h"

#include <cstdint>
#include <cstdlib>
#include <cstring>
#include <string>
#include <sys/stat.h>
#include <unistd.h>

namespace {

std::string path(const char *stem)
{
    const char *dir = getenv("TARVEX_TMPDIR");
    return std::string(dir && *dir ? dir : "/tmp") + "/" + stem + "_" + std::to_string(getpid()) + ".blk";
}

const std::string &soundFile()
{
    static std::string file;
    if (!file.empty()) return file;
    file = path("blockfile_read_fuzz_sound");
    /* no model plug-ins: the model objects are not what is fuzzed here */
    std::string none = path("blockfile_read_fuzz_noplugins");
    mkdir(none.c_str(), 0700);
    setenv("TARVEX_BLOCKMODEL_INTERFACES_PATH", none.c_str(), 1);
    kstr_StringListDelete(kblk_ModelTitlesGet(nullptr)); /* the registry lives for the process */
    BlockData *b = kpho_BlockDataCreate(nullptr);
    b->Modelname = kstr_Duplicate("No Model Here");
    const int measured[3] = {2, 0, 1};
    for (int i = 0; i < 3; i++) {
        GroundPoint *p = kpho_ReferencePointNew(10 + i, i, 2 * i, 3 * i, TRUE, TRUE, TRUE, GCP_FULL, GCP_CONTROL,
                                                "gcp", nullptr);
        for (int k = 0; k < measured[i]; k++) kpho_ReferencePointAddImageCoords(p, k, k, k, nullptr);
        kpho_BlockAddReferencePoint(b, p, nullptr);
    }
    b->ImageCount = 2;
    kpho_BlockDataWrite(file.c_str(), b, nullptr);
    kpho_BlockDataFree(b, nullptr);
    b = kpho_BlockDataCreate(nullptr); /* a first read warms what the host keeps for the process */
    kpho_BlockDataRead(file.c_str(), b, nullptr);
    kpho_BlockDataFree(b, nullptr);
    return file;
}

struct Target {
    const char *parent, *node, *design, *item;
};
const Target kTargets[] = {
    {":", "BlockProperty", "Block_Property", "PointCount"},
    {":", "BlockProperty", "Block_Property", "HorizontalReferType"},
    {":", "BlockProperty", "Block_Property", "TopocenterDefined"},
    {":", "FrameData", "Frame_Data", "ImageCount"},
    {":", "FrameData", "Frame_Data", "CurrentImage"},
    {":BlockProperty", "GroundPoint0", "GroundPoint", "ImagePointCount"},
    {":BlockProperty", "GroundPoint1", "GroundPoint", "ImagePointCount"},
    {":BlockProperty", "GroundPoint2", "GroundPoint", "ImagePointCount"},
    {":BlockProperty", "GroundPoint0", "GroundPoint", "PointType"},
    {":BlockProperty:GroundPoint0", "ImagePoint1", "ImagePoint", "ImageIDNumber"},
};

void patch(Khfa_File *f, const Target &t, int32_t value)
{
    Kmif_Design *d = kmif_DictionarySearchByName(khfa_FileDictionary(f), t.design, nullptr);
    if (!d) return;
    void *object = kmif_ObjectAllocate(d, nullptr);
    if (object && khfa_ObjectRead(f, t.parent, t.node, 12, object, d, nullptr)) {
        int32_t index = kmif_DesignItemFind(d, t.item);
        if (index >= 0) {
            memcpy((char *)object + kmif_DesignItemOffset(d, index), &value, sizeof value);
            khfa_ObjectWrite(f, t.parent, t.node, t.design, KHFA_PLACE_LAST_CHILD, object, d, nullptr);
        }
    }
    kmif_ObjectFree(object, d, nullptr);
}

} // namespace

extern "C" int LLVMFuzzerTestOneInput(const uint8_t *data, size_t size)
{
    const std::string &sound = soundFile();
    std::string hostile = path("blockfile_read_fuzz");
    unlink(hostile.c_str());
    {
        /* the sound file's bytes under the hostile name, then patched */
        FILE *in = fopen(sound.c_str(), "rb"), *out = fopen(hostile.c_str(), "wb");
        char buf[65536];
        size_t n;
        while (in && out && (n = fread(buf, 1, sizeof buf, in)) > 0) fwrite(buf, 1, n, out);
        if (in) fclose(in);
        if (out) fclose(out);
    }
    Khfa_File *f = khfa_FileOpen(hostile.c_str(), "r+b", nullptr, nullptr, 0);
    if (!f) return 0;
    for (size_t i = 0; i + 5 <= size && i < 5 * 16; i += 5) {
        int32_t value;
        memcpy(&value, data + i + 1, sizeof value);
        patch(f, kTargets[data[i] % (sizeof kTargets / sizeof kTargets[0])], value);
    }
    khfa_FileClose(f, nullptr);

    int64_t live = ktc_HeapLiveBlocks();
    BlockData *b = kpho_BlockDataCreate(nullptr);
    kpho_BlockDataRead(sound.c_str(), b, nullptr);
    Kerr_ErrorReport *err = nullptr;
    kpho_BlockDataRead(hostile.c_str(), b, &err);
    kerr_DeleteErrorReportEx(&err);
    if (kdlm_Count(b->GroundPoints) != b->PointCount || kdlm_Count(b->Images) != b->ImageCount) abort();
    kpho_BlockDataRead(sound.c_str(), b, &err);
    if (b->PointCount != 3) abort(); /* the block reads the sound file again */
    kerr_DeleteErrorReportEx(&err);
    kpho_BlockDataFree(b, nullptr);
    if (ktc_HeapLiveBlocks() != live) abort();
    return 0;
}
