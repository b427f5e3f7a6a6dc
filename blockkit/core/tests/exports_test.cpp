// Exported names of the libraries as built: the names defined in the
// dynamic symbol table of libblockkit and libinfopanel are exactly the
// interface the system's external interfaces give (blockkit's families,
// infopanel's five entry points), so nothing internal and no test control
// reaches a caller. The camera plug-in's are held to its entry points by
// camera/model/tests/plugin_test.cpp.
#include "blockkit/core/tests/support/elf_exports.h"

#include <gtest/gtest.h>

#include <set>
#include <string>

/* blockkit: the kblk_ model operations and plug-in dispatch, the kbgm_
 * block-model accessors, the graphic window's creation and destruction, the
 * kpho_ block-data, Warpinfo, point, id-list, corner, pair-estimate,
 * block-building, frame-stack and look-up-table operations (subsystem 1);
 * the six matcher operations (subsystem 4); the rational function, RF model
 * and RPC operations (subsystem 5). kblk_ExternalSetup,
 * kblk_ExternalFrameAdd, kpho_RFCopy and kpho_GetImageCoordRFApxInv are
 * internal, and so are the matcher's stages and the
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

TEST(Exports, blockkitExportsItsInterfaceAndNothingElse)
{
    expectExports(std::string(KT_BINARY_DIR) + "/deliverables/libblockkit.so", kBlockkit);
}

TEST(Exports, infopanelExportsItsFiveEntryPoints)
{
    expectExports(std::string(KT_BINARY_DIR) + "/deliverables/libinfopanel.so", kInfopanel);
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
