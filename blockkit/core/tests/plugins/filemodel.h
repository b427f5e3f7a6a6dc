/*
 * The records of the "File Model" test plug-in (filemodel.cpp), shared with
 * the tests that read its state through the block's model handle.
 *
 * Geometry of an image (ground units per pixel `Gsd`, ground frame X east,
 * Y north): X = OriginX + Gsd * column + ZShiftX * z,
 *           Y = OriginY - Gsd * row + ZShiftY * z.
 * An image added through ExternalFrameAdd takes OriginX, OriginY, the mean
 * elevation, ZShiftX and ZShiftY from Exterior[0..4], Gsd from Affine[1],
 * and its columns and rows from XPrincipal and YPrincipal.
 */
#ifndef BLOCKKIT_CORE_TESTS_PLUGINS_FILEMODEL_H
#define BLOCKKIT_CORE_TESTS_PLUGINS_FILEMODEL_H

#include <stdint.h>
#include "blockkit/core/records.h"

#pragma pack(push, 4)
/* MIF design "Test_Sensor". */
typedef struct TestSensor {
    int32_t Version;
    double Scale;
    Kpho_CountedString Label;
    double FlyHeight;
    int32_t RotationType;
} TestSensor;

/* MIF design "Test_Frame": the image's own fields with its geometry. */
typedef struct TestFrame {
    int32_t id;
    Kpho_CountedString ImageName;
    int32_t PyramidExist;
    int32_t ImageColumns;
    int32_t ImageRows;
    double OriginX;
    double OriginY;
    double Gsd;
    double MeanElevation;
    double ZShiftX;
    double ZShiftY;
} TestFrame;
#pragma pack(pop)

/* Per-image FrameInfo of the plug-in. */
typedef struct TestFrameInfo {
    double OriginX, OriginY, Gsd, MeanElevation, ZShiftX, ZShiftY;
} TestFrameInfo;

/* The plug-in's model record. */
typedef struct FileModel {
    Warpinfo *warpinfo;
    TestSensor sensor; /* Label owned */
    int32_t setupCalls;
    ExternalSetupData setup;
} FileModel;

#endif
