/*
 * Fixtures of the block-file and block-building tests: the "File Model" test
 * plug-in on the search list, blocks built in code with seeded values,
 * report chains as lists of links, and node patches of written files.
 */
#ifndef BLOCKKIT_CORE_TESTS_SUPPORT_BLOCKFIXTURE_H
#define BLOCKKIT_CORE_TESTS_SUPPORT_BLOCKFIXTURE_H

#include "blockkit/core/blockfile.h"
#include "blockkit/core/building.h"
#include "blockkit/core/tests/plugins/filemodel.h"
#include "blockkit/core/tests/support/harness.h"
#include "host/hostcore/khfa.h"
#include "host/hostcore/kmif.h"

#include <cstdlib>
#include <random>
#include <string>
#include <vector>

namespace blockfixture {

/* Puts the folder with the File Model plug-in on the search list; call
 * before the first model of the process is made. */
inline std::string usePlugins()
{
    static std::string folder;
    // The environment is set once per process. A forked child inherits the filled string, so it
    // keeps using the parent's folder although scratchRoot() would name a new one after the
    // child's pid.
    if (folder.empty()) {
        folder = harness::pluginFolder("filemodel", {"filemodel"});
        setenv("TARVEX_BLOCKMODEL_INTERFACES_PATH", folder.c_str(), 1);
    }
    return folder;
}

// Looks the plug-in up without loading it, so the handle is null until something else has loaded
// it. PluginLog closes its handle on destruction; keep returning it directly, as a copy would
// close the same handle twice.
inline harness::PluginLog pluginLog() { return harness::PluginLog(harness::pluginPath("filemodel")); }

// Gives -1 when the plug-in is not loaded or lacks the counter, so that a test expecting 0 live
// models cannot pass by accident.
inline int32_t liveModels()
{
    harness::PluginLog log = pluginLog();
    auto f = log.fn<int32_t (*)(void)>("PluginControl_LiveModels");
    return f ? f() : -1;
}

// The function pointer type is deduced from the arguments, and dlsym checks nothing: pass exactly
// the types the plug-in function takes. For example, a plain 1 calls it as void (*)(int).
template <typename... A> inline void control(const char *name, A... args)
{
    harness::PluginLog log = pluginLog();
    if (auto f = log.fn<void (*)(A...)>(name)) f(args...);
    else ADD_FAILURE() << "the test plug-in has no " << name;
}

// Only the folder is created here, not the file; the folder name holds the pid, so processes
// running side by side do not share files.
inline std::string scratch(const std::string &name)
{
    std::string path = harness::scratchRoot() + "/" + name;
    return path;
}

using harness::Link;

// Starts with the report passed in and follows the links to earlier ones. The texts are copied
// into strings, so the result outlives the deletion of the report; a null report gives an empty
// list.
inline std::vector<Link> chain(const Kerr_ErrorReport *r)
{
    std::vector<Link> out;
    for (; r; r = kerr_ErrorReportPrevious(r))
        out.push_back({kerr_ErrorReportFunction(r), (int)kerr_ErrorReportSeverity(r), kerr_ErrorReportText(r)});
    return out;
}

using harness::describe;

inline GroundPoint *pointAt(BlockData *b, int32_t i)
{
    // The list stores pointers, so the address of an element is the address of a pointer and needs
    // one more dereference. A null address becomes a null result.
    void **a = (void **)kdlm_GetAddr(b->GroundPoints, i, nullptr);
    return a ? (GroundPoint *)*a : nullptr;
}

inline ImagePoint *measurementAt(GroundPoint *p, int32_t k)
{
    void **a = (void **)kdlm_GetAddr(p->ImagePoints, k, nullptr);
    return a ? (ImagePoint *)*a : nullptr;
}

inline Image_data *imageAt(BlockData *b, int32_t i)
{
    void **a = (void **)kdlm_GetAddr(b->Images, i, nullptr);
    return a ? (Image_data *)*a : nullptr;
}

/* One image of the File Model's geometry (see filemodel.h). */
inline ExternalFrameData frame(const char *file, double originX, double originY, double gsd, double meanZ,
                               double zShiftX, double zShiftY, int32_t columns, int32_t rows)
{
    ExternalFrameData f;
    memset(&f, 0, sizeof f);
    f.FocalLength = 152.4;
    f.XPrincipal = columns;
    f.YPrincipal = rows;
    // Only the pointer is stored, so the caller's string must outlive the returned frame.
    f.ImageFileName = file;
    f.AffineIsPixelToFilm = 1;
    f.Affine[1] = gsd;
    f.Exterior[0] = originX;
    f.Exterior[1] = originY;
    f.Exterior[2] = meanZ;
    f.Exterior[3] = zShiftX;
    f.Exterior[4] = zShiftY;
    return f;
}

// With the defaults, points 0 to 3 get 3, 0, 1 and 2 measurements.
struct BlockShape {
    int32_t images = 3;
    int32_t points = 4;
    int32_t measurements = 3; /* of point i: (measurements + i) % (images + 1) */
    bool projection = true;
    std::string imageFolder = "/no/such/folder";
    uint32_t seed = 7;
};

/*
 * A block built in code in the File Model, with every stored field set to a
 * value that does not round-trip by accident: seeded doubles of full
 * precision, floats that are not short decimals, texts, a UTM projection,
 * a defined topocentre, changed tie parameters, and a varying number of
 * measurements per point (0 included).
 */
inline BlockData *makeBlock(const std::string &fileName, const BlockShape &shape = BlockShape())
{
    usePlugins();
    // All values come from this one generator, so an added or removed draw shifts the later ones.
    // The compiler chooses the order of draws within one call, so compare against the built block
    // and not against literal numbers.
    std::mt19937 gen(shape.seed);
    std::uniform_real_distribution<double> u(-1000.0, 1000.0);
    Kerr_ErrorReport *err = nullptr;
    Kprj_ProParameters *utm = shape.projection ? kprj_ProParametersCreateByName("UTM", &err) : nullptr;
    if (utm) utm->proZone = 33;
    ExternalSetupData setup = {1, 0, 1520.25, TRUE};
    BlockData *b = kpho_BlockInit(fileName.c_str(), "meters", "feet", "degrees", utm, "File Model", &setup, &err);
    // Released before the null check below, so a failed BlockInit does not leak it.
    kprj_ProParametersFree(&utm);
    EXPECT_NE(b, nullptr) << describe(chain(err));
    kerr_DeleteErrorReportEx(&err);
    // EXPECT_NE does not stop the test, so callers must be ready for a null block.
    if (!b) return nullptr;
    for (int32_t i = 0; i < shape.images; i++) {
        std::string file = shape.imageFolder + "/image" + std::to_string(i) + ".img";
        ExternalFrameData f = frame(file.c_str(), 1000.0 * i + u(gen) / 7.0, 5000.0 + u(gen) / 3.0, 0.5 + i / 3.0,
                                    100.0 + u(gen) / 11.0, 0.01, -0.02, 640 + i, 480 - i);
        kpho_BlockImageAdd(b, &f, 100 + i, 0, nullptr);
        // Relies on the image just added standing at index i.
        imageAt(b, i)->PyramidExist = i % 2;
    }
    b->CurrentImage = shape.images > 1 ? 1 : 0;
    // The draws divided by 1e4 stay within 0.1 of zero, so even the smallest base, 0.1, does not
    // give a negative deviation.
    kpho_BlockDataSetDefaultStdDev(b, 0.1 + u(gen) / 1e4, 0.2 + u(gen) / 1e4, 0.3 + u(gen) / 1e4, nullptr);
    b->HorizontalReferType = H_REF_GCC;
    b->HorizontalReferFile = kstr_Duplicate("/refs/horizontal.img");
    b->VerticalReferType = V_REF_CONSTANT;
    b->VerticalReferFile = kstr_Duplicate("/refs/dem.img");
    b->VerticalReferUnits = kstr_Duplicate("feet");
    b->ConstantElevation = u(gen) / 3.0;
    b->Warpinfo->TopocenterDefined = TRUE;
    b->Warpinfo->CenterLon = 0.2618 + u(gen) / 1e7;
    b->Warpinfo->CenterLat = 0.8290 + u(gen) / 1e7;
    b->TieParameters->SearchSize = 31;
    b->TieParameters->TotalTiePoints = 49;
    b->TieParameters->CoefficientLimit = 0.8 + u(gen) / 1e6;
    b->TieParameters->TieUsage = 1;
    for (int32_t i = 0; i < shape.points; i++) {
        std::string text = "point " + std::to_string(i);
        // Point 1 has no text, which covers the absent string; the remainders of i vary the flags
        // and codes from point to point.
        GroundPoint *p = kpho_ReferencePointNew(500 + i, u(gen) * 1000.0, u(gen) * 1000.0, u(gen) / 3.0, TRUE,
                                                i % 2 ? TRUE : FALSE, TRUE, i % 4, i % 3, i == 1 ? nullptr : text.c_str(),
                                                nullptr);
        kpho_ReferencePointSetGroundStdDev(p, 0.1 + u(gen) / 1e4, 0.2 + u(gen) / 1e4, 0.3 + u(gen) / 1e4, nullptr);
        kpho_ReferencePointSetGroundResidual(p, u(gen) / 1e3, u(gen) / 1e3, u(gen) / 1e3, nullptr);
        p->color[1] = (float)(u(gen) / 1e3);
        // The remainder never exceeds the number of images, so each id 100 + k used below belongs
        // to an image added above.
        int32_t m = shape.images > 0 ? (shape.measurements + i) % (shape.images + 1) : 0;
        for (int32_t k = 0; k < m; k++) {
            kpho_ReferencePointAddImageCoords(p, u(gen) / 3.0 + 320.0, u(gen) / 7.0 + 240.0, 100 + k, nullptr);
            kpho_ReferencePointSetImageResidual(p, 100 + k, u(gen) / 1e4, u(gen) / 1e4, nullptr);
            // Residuals are set by image id but this lookup goes by position, so measurements must
            // be added in the order of k.
            ImagePoint *ip = measurementAt(p, k);
            ip->GrossError = k % 2;
            ip->color[2] = (float)(u(gen) / 1e3);
        }
        kpho_BlockAddReferencePoint(b, p, nullptr);
    }
    return b;
}

/* Rewrites one int32 item of a stored object (node `name` below `parent`). */
inline void patchInt(const std::string &file, const char *parent, const char *name, const char *design,
                     const char *item, int32_t value)
{
    Kerr_ErrorReport *err = nullptr;
    Khfa_File *f = khfa_FileOpen(file.c_str(), "r+b", nullptr, &err, 0);
    // A failed ASSERT leaves only this function; the calling test goes on unless it checks for
    // fatal failures.
    ASSERT_NE(f, nullptr) << describe(chain(err));
    Kmif_Design *d = kmif_DictionarySearchByName(khfa_FileDictionary(f), design, &err);
    ASSERT_NE(d, nullptr);
    void *object = kmif_ObjectAllocate(d, &err);
    // The whole object is read, changed in memory and written back, so its other items keep their
    // stored values.
    ASSERT_TRUE(khfa_ObjectRead(f, parent, name, 12, object, d, &err)) << describe(chain(err));
    int32_t index = kmif_DesignItemFind(d, item);
    ASSERT_GE(index, 0) << item;
    // Copies four bytes at the item's offset without checking its type, so the item must be a
    // 32-bit integer.
    memcpy((char *)object + kmif_DesignItemOffset(d, index), &value, sizeof value);
    EXPECT_TRUE(khfa_ObjectWrite(f, parent, name, design, KHFA_PLACE_LAST_CHILD, object, d, &err))
        << describe(chain(err));
    // The design comes from the file's dictionary, so the object is freed while the file is still
    // open.
    kmif_ObjectFree(object, d, &err);
    khfa_FileClose(f, &err);
    kerr_DeleteErrorReportEx(&err);
}

// Success is judged by the error report alone, and a failure does not end the test.
inline void writeOrFail(const std::string &file, BlockData *b)
{
    Kerr_ErrorReport *err = nullptr;
    kpho_BlockDataWrite(file.c_str(), b, &err);
    EXPECT_EQ(err, nullptr) << "writing " << file << ":\n" << describe(chain(err));
    kerr_DeleteErrorReportEx(&err);
}

} // namespace blockfixture

#endif
