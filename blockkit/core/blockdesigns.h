/*
 * The stored forms of a block file's own nodes and their MIF designs, in one
 * place for the block file and for every tool that writes or reads the same
 * objects (the benchmarks among them): Block_Property (node
 * "BlockProperty"), Frame_Data ("FrameData") and the designs
 * Autotie_Parameters, Block_Property, GroundPoint, ImagePoint and Frame_Data.
 * The stored parts of GroundPoint, ImagePoint and Autotie_Parameters are the
 * leading fields of the block records (records.h).
 *
 * Each design maker defines its design in the dictionary (or finds the one of
 * the same items already there) and returns it, or null with the report.
 * Block_Property refers to Autotie_Parameters, which must be defined first.
 */
#ifndef BLOCKKIT_CORE_BLOCKDESIGNS_H
#define BLOCKKIT_CORE_BLOCKDESIGNS_H

#include <stdint.h>
#include "blockkit/core/records.h"
#include "host/hostcore/kerr.h"
#include "host/hostcore/kmif.h"

#pragma pack(push, 4)
/* The stored form of the block's own settings (node "BlockProperty"). */
typedef struct Block_Property {
    Kpho_CountedString Modelname;
    Kpho_CountedString HorizontalUnits;
    Kpho_CountedString VerticalUnits;
    Kpho_CountedString AngularUnits;
    double StdX;
    double StdY;
    double StdZ;
    int32_t PointCount;
    int32_t HorizontalReferType;
    Kpho_CountedString HorizontalReferFile;
    int32_t VerticalReferType;
    Kpho_CountedString VerticalReferFile;
    double ConstantElevation;
    Kpho_CountedString VerticalReferUnits;
    int32_t TopocenterDefined;
    double TopocenterLongitude;
    double TopocenterLatitude;
    Autotie_Parameters *AutoTieParameters;
} Block_Property;

/* The stored frame summary (node "FrameData"). */
typedef struct Frame_Data {
    int32_t ImageCount;
    int32_t CurrentImage;
} Frame_Data;
#pragma pack(pop)

inline Kmif_Design *blockAutotieDesign(Kmif_Dictionary *d, Kerr_ErrorReport **err)
{
    return kmif_DesignCreate(d, "Autotie_Parameters", err, KMIF_INT32, "ImageUsage", KMIF_INT32, "InitType",
                             KMIF_INT32, "KeepPointsFlag", KMIF_INT32, "ImageLayerNumber", KMIF_INT32, "SearchSize",
                             KMIF_INT32, "CorrelationSize", KMIF_INT32, "LeastSquareSize", KMIF_INT32,
                             "TotalTiePoints", KMIF_INT32, "PointDensity", KMIF_INT32, "ExteriorAccuracy",
                             KMIF_DOUBLE, "CoefficientLimit", KMIF_INT32, "TieUsage", KMIF_END);
}

/* Needs Autotie_Parameters in the dictionary. */
inline Kmif_Design *blockPropertyDesign(Kmif_Dictionary *d, Kerr_ErrorReport **err)
{
    return kmif_DesignCreate(
        d, "Block_Property", err, KMIF_STRING, "Modelname", KMIF_STRING, "HorizontalUnits", KMIF_STRING,
        "VerticalUnits", KMIF_STRING, "AngularUnits", KMIF_DOUBLE, "StdX", KMIF_DOUBLE, "StdY", KMIF_DOUBLE, "StdZ",
        KMIF_INT32, "PointCount", KMIF_ENUM, "HorizontalReferType", "H_REF_KEYBOARD", "H_REF_IMAGE", "H_REF_VECTOR",
        "H_REF_ANNOTATION", "H_REF_GCC", "H_REF_ASCII", "H_REF_TABLET", (char *)0, KMIF_STRING, "HorizontalReferFile",
        KMIF_ENUM, "VerticalReferType", "V_REF_KEYBOARD", "V_REF_IMAGE", "V_REF_CONSTANT", (char *)0, KMIF_STRING,
        "VerticalReferFile", KMIF_DOUBLE, "ConstantElevation", KMIF_STRING, "VerticalReferUnits", KMIF_ENUM,
        "TopocenterDefined", "False", "True", (char *)0, KMIF_DOUBLE, "TopocenterLongitude", KMIF_DOUBLE,
        "TopocenterLatitude", KMIF_RECORD_POINTER, "AutoTieParameters", "Autotie_Parameters", KMIF_END);
}

inline Kmif_Design *blockGroundPointDesign(Kmif_Dictionary *d, Kerr_ErrorReport **err)
{
    return kmif_DesignCreate(
        d, "GroundPoint", err, KMIF_INT32, "id", KMIF_STRING, "Description", KMIF_DOUBLE, "Ground X", KMIF_DOUBLE,
        "Ground Y", KMIF_DOUBLE, "Ground Z", KMIF_ENUM, "Xdefined", "FALSE", "TRUE", (char *)0, KMIF_ENUM, "Ydefined",
        "FALSE", "TRUE", (char *)0, KMIF_ENUM, "Zdefined", "FALSE", "TRUE", (char *)0, KMIF_ENUM, "PointType",
        "GCP_FULL", "GCP_HORIZ", "GCP_VERT", "GCP_NONE", (char *)0, KMIF_ENUM, "PointUsage", "GCP_CONTROL",
        "GCP_CHECK", "GCP_TIE", (char *)0, KMIF_ENUM, "PointUsed", "FALSE", "TRUE", (char *)0, KMIF_FIXED_FLOAT,
        "color", 3, KMIF_FLOAT, "Standard Deviation X", KMIF_FLOAT, "Standard Deviation Y", KMIF_FLOAT,
        "Standard Deviation Z", KMIF_DOUBLE, "Residual X", KMIF_DOUBLE, "Residual Y", KMIF_DOUBLE, "Residual Z",
        KMIF_INT32, "ImagePointCount", KMIF_END);
}

inline Kmif_Design *blockImagePointDesign(Kmif_Dictionary *d, Kerr_ErrorReport **err)
{
    return kmif_DesignCreate(d, "ImagePoint", err, KMIF_INT32, "ImageIDNumber", KMIF_DOUBLE, "Image X", KMIF_DOUBLE,
                             "Image Y", KMIF_ENUM, "Xdefined", "FALSE", "TRUE", (char *)0, KMIF_ENUM, "Ydefined",
                             "FALSE", "TRUE", (char *)0, KMIF_ENUM, "PointUsed", "FALSE", "TRUE", (char *)0,
                             KMIF_FIXED_FLOAT, "color", 3, KMIF_DOUBLE, "Residual X", KMIF_DOUBLE, "Residual Y",
                             KMIF_ENUM, "GrossError", "FALSE", "TRUE", (char *)0, KMIF_END);
}

inline Kmif_Design *blockFrameDataDesign(Kmif_Dictionary *d, Kerr_ErrorReport **err)
{
    return kmif_DesignCreate(d, "Frame_Data", err, KMIF_INT32, "ImageCount", KMIF_INT32, "CurrentImage", KMIF_END);
}

#endif
