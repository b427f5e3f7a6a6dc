// Exported names of the three deliverables as built: the names defined in
// the dynamic symbol table of libblockkit, libinfopanel and the camera
// plug-in are exactly the interface the system's external interfaces give
// (blockkit's families, infopanel's five entry points, the plug-in's entry
// points), so nothing internal and no test control reaches a caller.
#include <elf.h>
#include <gtest/gtest.h>

#include <algorithm>
#include <cstring>
#include <fstream>
#include <iterator>
#include <set>
#include <string>
#include <vector>

/* The names a shared object defines in its dynamic symbol table (global or
 * weak bindings, undefined ones left out). Empty on a file it cannot read. */
static std::set<std::string> definedDynamicNames(const std::string &path, std::string *problem)
{
    std::set<std::string> names;
    std::ifstream in(path, std::ios::binary);
    std::vector<char> bytes((std::istreambuf_iterator<char>(in)), std::istreambuf_iterator<char>());
    auto fits = [&](uint64_t offset, uint64_t size) { return offset <= bytes.size() && size <= bytes.size() - offset; };
    if (!fits(0, sizeof(Elf64_Ehdr)) || memcmp(bytes.data(), ELFMAG, SELFMAG) != 0 ||
        bytes[EI_CLASS] != ELFCLASS64) {
        *problem = path + ": not a 64-bit ELF file";
        return names;
    }
    Elf64_Ehdr eh;
    memcpy(&eh, bytes.data(), sizeof eh);
    if (eh.e_shentsize != sizeof(Elf64_Shdr) || !fits(eh.e_shoff, (uint64_t)eh.e_shnum * sizeof(Elf64_Shdr))) {
        *problem = path + ": section headers out of the file";
        return names;
    }
    std::vector<Elf64_Shdr> sections(eh.e_shnum);
    memcpy(sections.data(), bytes.data() + eh.e_shoff, eh.e_shnum * sizeof(Elf64_Shdr));
    for (const Elf64_Shdr &s : sections) {
        if (s.sh_type != SHT_DYNSYM) continue;
        if (s.sh_link >= sections.size() || !fits(s.sh_offset, s.sh_size)) break;
        const Elf64_Shdr &strings = sections[s.sh_link];
        if (!fits(strings.sh_offset, strings.sh_size)) break;
        for (uint64_t at = sizeof(Elf64_Sym); at + sizeof(Elf64_Sym) <= s.sh_size; at += sizeof(Elf64_Sym)) {
            Elf64_Sym sym;
            memcpy(&sym, bytes.data() + s.sh_offset + at, sizeof sym);
            int binding = ELF64_ST_BIND(sym.st_info);
            if (sym.st_shndx == SHN_UNDEF || (binding != STB_GLOBAL && binding != STB_WEAK && binding != STB_GNU_UNIQUE))
                continue;
            if (sym.st_name >= strings.sh_size) continue;
            const char *name = bytes.data() + strings.sh_offset + sym.st_name;
            names.insert(std::string(name, strnlen(name, strings.sh_size - sym.st_name)));
        }
        return names;
    }
    *problem = path + ": no dynamic symbol table";
    return names;
}

/* Both directions of a difference, one line per name. */
static std::string difference(const std::set<std::string> &built, const std::set<std::string> &expected)
{
    std::string text;
    for (const std::string &n : built)
        if (!expected.count(n)) text += "  exported but not in the interface: " + n + "\n";
    for (const std::string &n : expected)
        if (!built.count(n)) text += "  in the interface but not exported: " + n + "\n";
    return text;
}

static void expectExports(const std::string &path, const std::set<std::string> &expected)
{
    std::string problem;
    std::set<std::string> built = definedDynamicNames(path, &problem);
    ASSERT_TRUE(problem.empty()) << problem;
    EXPECT_EQ(built, expected) << path << "\n" << difference(built, expected);
}

/* blockkit: the kblk_ model operations and plug-in dispatch, the kbgm_
 * block-model accessors, the graphic window's creation and destruction, the
 * kpho_ block-data, Warpinfo, point, id-list, corner, pair-estimate,
 * block-building, frame-stack and look-up-table operations (subsystem 1);
 * the six matcher operations (subsystem 4); the rational function, RF model
 * and RPC operations (subsystem 5). kblk_ExternalSetup,
 * kblk_ExternalFrameAdd, kpho_RFCopy and kpho_GetImageCoordRFApxInv are
 * internal by their Parts, and so are the matcher's stages and the
 * rational-function term helpers. */
static const std::set<std::string> kBlockkit = {
    "kblk_BlockPropertiesDisplay", "kblk_ComputeAutoTie", "kblk_EstimateFrameCenter",
    "kblk_FileAndZToObjectXY", "kblk_FileToObject", "kblk_MeanElevationGet", "kblk_ModelAuxInfoUpdate",
    "kblk_ModelCreate", "kblk_ModelDestroy", "kblk_ModelElevationUpdate", "kblk_ModelErrorDisplay",
    "kblk_ModelErrorDisplayAndRemoveExist", "kblk_ModelErrorRemove", "kblk_ModelExternalAssignParms",
    "kblk_ModelExternalGet", "kblk_ModelIsFileBased", "kblk_ModelIsInvertable", "kblk_ModelNeedsElevation",
    "kblk_ModelNeedsReferenceProjection", "kblk_ModelPropertiesDisplay", "kblk_ModelPropertiesRemove",
    "kblk_ModelRead", "kblk_ModelReset", "kblk_ModelSensorRead", "kblk_ModelSensorWrite",
    "kblk_ModelSolutionDelete", "kblk_ModelSupportsAutoCompute", "kblk_ModelSupportsForwardPredict",
    "kblk_ModelSupportsGCPs", "kblk_ModelSupportsReversePredict", "kblk_ModelTitlesGet", "kblk_ModelWrite",
    "kblk_ModelXFormGet", "kblk_ObjectToFile", "kblk_PairEpipolarMatrixGet", "kblk_PairOpenGLModelViewMatrixGet",
    "kblk_RunTriangulation", "kblk_TriPropertiesDisplay", "kblk_XFormEdit", "kblk_XFormIsEditable",

    "kbgm_AngUnitsSet", "kbgm_AutoTieCoordsSet", "kbgm_AutoTiePtsSet", "kbgm_BlockImageCreate",
    "kbgm_CenterLatSet", "kbgm_CenterLonSet", "kbgm_GetUnitsFromProparms", "kbgm_GroundPointGet", "kbgm_ImageGet",
    "kbgm_ImagePointGet", "kbgm_ImageSet", "kbgm_InputfilenameGet", "kbgm_InputfilenameSet", "kbgm_MeterSet",
    "kbgm_ModelGet", "kbgm_ModelInfoGet", "kbgm_ModelInfoSet", "kbgm_ModelSet", "kbgm_ModelnameGet",
    "kbgm_OmlRootGet", "kbgm_OmlRootSet", "kbgm_OrientationStatusSet", "kbgm_ProParametersSet",
    "kbgm_PyramidLayersExist", "kbgm_RefUnitsSet", "kbgm_RefZunitsSet", "kbgm_ReportfileSet",
    "kbgm_TieParametersGet", "kbgm_TopocenterDefinedSet", "kbgm_TranslationTableGet", "kbgm_UniqueTieIndexSet",
    "kbgm_UniqueTiePtsSet",

    "kbgs_CreateGraphic", "kbgs_DestroyGraphic",

    "kpho_AddToIdlist", "kpho_AdjustLut", "kpho_BlockAddReferencePoint",
    "kpho_BlockDataAllowDeferredImageOnlineStatusChecking", "kpho_BlockDataAllowRelativeImageFilePaths",
    "kpho_BlockDataCheckImageAvailability", "kpho_BlockDataCheckImageOnlineOnly", "kpho_BlockDataCreate",
    "kpho_BlockDataFree", "kpho_BlockDataInitOstra", "kpho_BlockDataRead", "kpho_BlockDataSetDefaultStdDev",
    "kpho_BlockDataSimpleCheckImageAvailability", "kpho_BlockDataWrite", "kpho_BlockFrameCountGet",
    "kpho_BlockFrameGet", "kpho_BlockFrameIdGet", "kpho_BlockFrameNameGet", "kpho_BlockImageAdd", "kpho_BlockInit",
    "kpho_BlockInitTiePar", "kpho_BlockModelInfoFree", "kpho_BlockModelInfoGet", "kpho_BlockSystemSolve",
    "kpho_BlockWrite", "kpho_DeleteFromIdlist", "kpho_EstimatePairTiePoints", "kpho_FrameStackGet",
    "kpho_FrameStackPop", "kpho_FrameStackPush", "kpho_ImageLUTDelete", "kpho_ImageMapCornersWithGCPs",
    "kpho_ImgPointAddToBlock", "kpho_ImgPointCreate", "kpho_ImgPointRemoveFromBlock", "kpho_RefPointAddToBlock",
    "kpho_RefPointCreate", "kpho_RefPointRemoveFromBlock", "kpho_ReferencePointAddImageCoords",
    "kpho_ReferencePointNew", "kpho_ReferencePointSetGroundResidual", "kpho_ReferencePointSetGroundStdDev",
    "kpho_ReferencePointSetImageResidual", "kpho_SetupImageLUT", "kpho_WarpinfoCreate", "kpho_WarpinfoDelete",

    "SetInitPa", "EnsurePyramidAndStatis", "GetImageParameter", "OverlapFromTie", "BlockTopo", "BaseComputation",

    "kpho_RationalFunctionCreate", "kpho_RationalFunctionFree", "kpho_RationalFunctionDuplicate",
    "kpho_RationalFunctionToXY", "kpho_RationalFunctionDesignDefine", "kpho_RationalFunctionForwardToMapXY",
    "kpho_RationalFunctionPairToXYZ", "kpho_RationalFunctionForwardPairToXYZ", "kpho_RationalFunctionLSS",
    "kpho_RationalFunctionLSS2D", "kpho_RationalFunctionDeriveInverseFromForward", "kpho_RFDeriveFromRFAndMap",
    "kpho_RFCreate", "kpho_RFDelete", "kpho_RFEncode", "kpho_RFsAreSame", "kpho_RFXformCreate",
    "kpho_RFXformDelete", "kpho_RFXformCopy", "kpho_RFXformGetFromRFData", "kpho_RFXformConvertToMIFable",
    "kpho_RFXformConvertFromMIFable", "kpho_RFXformFillNoMIFData", "kpho_RFXformTransform",
    "kpho_RFXformTransform3DTo2D", "kpho_RFXformTransform2DPairTo3D", "kpho_GetImageCoordRFApx",
    "kpho_ParseRPCFile", "kpho_AssignCoeffsToRationalFunction",
};

/* infopanel: the five entry points the host calls (subsystem 6). */
static const std::set<std::string> kInfopanel = {
    "koml_InfoPanelInit", "koml_InfoPanelCreate", "koml_InfoPanelShow", "koml_InfoPanelDestroy",
    "koml_InfoPanelDestroyAll",
};

/* camera: the BlockmodelInterfaces entry points from InstanceTitleListGet
 * to ExternalFrameAdd that the frame camera model implements (all but
 * ModelIsFileBased), bound by plain name, and its process-wide
 * CachedWindowsVersion. */
static const std::set<std::string> kCamera = {
    "InstanceTitleListGet", "IsFileAppropriate", "ModelCreate", "ModelDestroy", "ModelPropertiesDisplay",
    "TriPropertiesDisplay", "BlockPropertiesDisplay", "ComputeAutoTie", "RunTriangulation",
    "ModelPropertiesRemove", "ModelReset", "ModelElevationUpdate", "ModelSolve", "ModelSolutionDelete",
    "ModelErrorDisplay", "ModelErrorRemove", "ModelXFormGet", "ModelExternalGet", "XFormIsEditable", "XFormEdit",
    "ModelSensorConvertToMIF", "ModelSensorConvertFromMIF", "ModelConvertToMIF", "ModelConvertFromMIF",
    "ModelSupportsAutoCompute", "ModelSupportsForwardPredict", "ModelSupportsReversePredict", "ModelIsInvertable",
    "ModelSupportsGCPs", "ModelNeedsElevation", "ModelNeedsReferenceProjection", "ModelExternalAssignParms",
    "FileToObject", "FileAndZToObjectXY", "ObjectToFile", "ModelAuxInfoUpdate", "PairOpenGLModelViewMatrixGet",
    "PairEpipolarMatrixGet", "MeanElevationGet", "EstimateFrameCenter", "ExternalSetup", "ExternalFrameAdd",
    "CachedWindowsVersion",
};

TEST(Exports, blockkitExportsItsInterfaceAndNothingElse)
{
    expectExports(std::string(KT_BINARY_DIR) + "/deliverables/libblockkit.so", kBlockkit);
}

TEST(Exports, infopanelExportsItsFiveEntryPoints)
{
    expectExports(std::string(KT_BINARY_DIR) + "/deliverables/libinfopanel.so", kInfopanel);
}

TEST(Exports, cameraPluginExportsItsEntryPoints)
{
    expectExports(std::string(KT_BINARY_DIR) + "/BlockmodelInterfaces/camera.dll", kCamera);
}

/* The test control and the internal calls tests reach live in the test
 * form of the library (same soname), which the tests load. */
TEST(Exports, testFormOfBlockkitAddsTestControlAndInternalCalls)
{
    std::string problem;
    std::set<std::string> built = definedDynamicNames(std::string(KT_BINARY_DIR) + "/lib/libblockkit.so", &problem);
    ASSERT_TRUE(problem.empty()) << problem;
    for (const char *name : {"ktc_TieDriverStagesSet", "ktc_TieDriverStagesBuilt", "ktc_InterfaceRegistryGet",
                             "ReadImageStatis", "TransformTie", "GetAffineFromTie", "BasicMatch"})
        EXPECT_TRUE(built.count(name)) << name;
    for (const std::string &name : kBlockkit) EXPECT_TRUE(built.count(name)) << name;
}
