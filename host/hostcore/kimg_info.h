/*
 * What an information dialog asks of an open image layer beside its pixels:
 * the parts of a layer name, whether the layer may be written, its time
 * stamps and statistics skip factors, whether its layer type may change, its
 * compression, a text describing its map model, and renaming a layer.
 * Texts returned are toolkit-heap strings that belong to the caller.
 */
#ifndef HOSTCORE_KIMG_INFO_H
#define HOSTCORE_KIMG_INFO_H

#include <stdint.h>
#include "host/hostcore/kerr.h"
#include "host/hostcore/kimg.h"

#ifdef __cplusplus
extern "C" {
#endif

/* Splits "folder/file(:layer)" into the folder (up to and including its last
 * '/', "" when none), the file name and the layer part ":layer" (its first
 * character is the separator). Each out-parameter may be null; every part
 * returned is a new heap text. A name without "(:" ... ")" is a report and
 * leaves the out-parameters null. */
void kimg_LayerNameParse(const char *name, char **folder, char **file, char **layer, Kerr_ErrorReport **err);
/* 1 when the open layer cannot be written (its file is open for reading
 * only, or it is a reduced layer), 0 when it can; 1 for a null layer. */
int32_t kimg_LayerReadOnlyQuery(Kimg_Layer *layer, Kerr_ErrorReport **err);
/* Time of the last change of the layer's pixels or statistics, seconds
 * since 1970; for a layer of a file written before layers kept that time,
 * the file's modification time with the fraction the file system keeps. 0
 * with a report when it cannot be read. */
double kimg_LayerGetTimeStamp(Kimg_Layer *layer, Kerr_ErrorReport **err);
/* Time stored with the layer's statistics; 0 with a report when none. */
double kimg_StatisticsGetTimeStamp(Kimg_Layer *layer, Kerr_ErrorReport **err);
/* The skip factors stored with the statistics; -1 and -1 without a report
 * when no statistics are stored. */
void kimg_StatisticsGetSkipFactors(Kimg_Layer *layer, int32_t *skipX, int32_t *skipY, Kerr_ErrorReport **err);
/* Default skip factors for new statistics of the layer (see the contract). */
void kimg_LayerDetermineStatisticsSkip(Kimg_Layer *layer, int32_t *skipX, int32_t *skipY, Kerr_ErrorReport **err);
/* 1 when the layer's type may change: toContinuous 1 asks for thematic to
 * continuous, 0 for continuous to thematic. */
int32_t kimg_LayerLayerTypeIsChangeable(Kimg_Layer *layer, int32_t toContinuous, Kerr_ErrorReport **err);
/* The compression of the layer's blocks as a heap text. */
char *kimg_LayerCompressionTypeQuery(Kimg_Layer *layer, Kerr_ErrorReport **err);
/* A heap text describing the map model `xform` with its projection and unit
 * names (either may be null) in *text; null without a report when there is
 * no transform. */
void kimg_MapInformationDescribe(const Kxfr_XForm *xform, const char *proName, const char *units, char **text,
                                 Kerr_ErrorReport **err);
/* Renames the layer `layerName` ("file(:layer)") to `newName` (a bare
 * layer name); its pixels, statistics and map data stay with it. */
void kimg_LayerChangeName(const char *layerName, const char *newName, Kint_Toolkit *toolkit, Kerr_ErrorReport **err);
/* Stores the projection parameters on the layer (a null record is
 * refused: kimg_LayerMapProjectionWrite removes). */
void kimg_ProParametersWrite(Kimg_Layer *layer, const Kprj_ProParameters *parameters, Kerr_ErrorReport **err);
/* Removes the layer `layerName` from its file, with all it holds. */
void kimg_LayerRemove(const char *layerName, Kint_Toolkit *toolkit, Kerr_ErrorReport **err);
/* Removes the reduced layers of `layerName`; none is no failure. */
void kimg_SSLayerRemove(const char *layerName, Kint_Toolkit *toolkit, Kerr_ErrorReport **err);
/* Changes an open layer between thematic (0) and continuous (1) when
 * kimg_LayerLayerTypeIsChangeable allows it; the file is written at once. */
void kimg_LayerLayerTypeChange(Kimg_Layer *layer, int32_t layerType, Kerr_ErrorReport **err);

#ifdef __cplusplus
}
#endif

#endif
