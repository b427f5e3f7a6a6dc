/*
 * Block-model accessors: how a model plug-in (and the host's block tool)
 * reaches the block through its Warpinfo. The plain getters and setters keep
 * no copy and report nothing; an index is a position in the Warpinfo's
 * ImageList or a point's measurement list, and an index past the end of the
 * list gives null (or changes nothing) instead of reading outside it.
 */
#ifndef BLOCKKIT_CORE_ACCESSORS_H
#define BLOCKKIT_CORE_ACCESSORS_H

#include <stdint.h>
#include "blockkit/core/records.h"

#ifdef __cplusplus
extern "C" {
#endif

Image_data *kbgm_ImageGet(Warpinfo *w, int32_t index);
void kbgm_ImageSet(Warpinfo *w, Image_data *image);
void *kbgm_ModelGet(Warpinfo *w, int32_t index);
void kbgm_ModelSet(Warpinfo *w, int32_t index, void *frameInfo);
char *kbgm_InputfilenameGet(Warpinfo *w, int32_t index);
/* 0 when another image already has that name (or there is no such image),
 * 1 after the name was replaced and the file scanned. */
int32_t kbgm_InputfilenameSet(Warpinfo *w, int32_t index, const char *name);
void kbgm_OrientationStatusSet(Warpinfo *w, int32_t index, int32_t interior, int32_t exterior);
char *kbgm_ModelnameGet(Warpinfo *w);
Autotie_Parameters *kbgm_TieParametersGet(Warpinfo *w);
GroundPoint *kbgm_GroundPointGet(Warpinfo *w, int32_t index);
ImagePoint *kbgm_ImagePointGet(GroundPoint *point, int32_t index);
void *kbgm_OmlRootGet(Warpinfo *w);
void kbgm_OmlRootSet(Warpinfo *w, void *root);
void *kbgm_TranslationTableGet(Warpinfo *w);
void *kbgm_ModelInfoGet(Warpinfo *w);
void kbgm_ModelInfoSet(Warpinfo *w, void *modelInfo);
void kbgm_AutoTiePtsSet(Warpinfo *w, int32_t count);
void kbgm_AutoTieCoordsSet(Warpinfo *w, void *coords);
void kbgm_UniqueTiePtsSet(Warpinfo *w, int32_t count);
void kbgm_UniqueTieIndexSet(Warpinfo *w, int32_t *index);
void kbgm_TopocenterDefinedSet(Warpinfo *w, int32_t defined);
void kbgm_CenterLonSet(Warpinfo *w, double lon);
void kbgm_CenterLatSet(Warpinfo *w, double lat);
void kbgm_ReportfileSet(Warpinfo *w, char *name);
/* The projection and the unit names belong to the Warpinfo's block
 * (Warpinfo.Owner): these four hand the new value to both records, which
 * then own it, and free the block's old value once (not when it is the new
 * one). A Warpinfo without a block only takes the pointer. */
void kbgm_ProParametersSet(Warpinfo *w, Kprj_ProParameters *p);
void kbgm_RefUnitsSet(Warpinfo *w, char *units);
void kbgm_RefZunitsSet(Warpinfo *w, char *units);
void kbgm_AngUnitsSet(Warpinfo *w, char *units);
void kbgm_MeterSet(Warpinfo *w, Kmet_MeterInfo *meter);
Image_data *kbgm_BlockImageCreate(const char *fileName, int32_t id, Kerr_ErrorReport **err);
int32_t kbgm_PyramidLayersExist(const char *fileName, Kerr_ErrorReport **err);
char *kbgm_GetUnitsFromProparms(Kprj_ProParameters *p);
void kpho_ImageMapCornersWithGCPs(Image_data *image, Warpinfo *w);

#ifdef __cplusplus
}
#endif

#endif
