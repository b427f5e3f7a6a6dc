/*
 * The frame camera plug-in's entry points, as blockkit's loader binds them
 * by plain name (the contract and its slot order are blockkit's, in
 * blockkit/core/loader.h). Declared here for the plug-in's own files and
 * its tests; blockkit never includes this header.
 */
#ifndef CAMERA_MODEL_ENTRIES_H
#define CAMERA_MODEL_ENTRIES_H

#include <stdint.h>
#include "blockkit/core/records.h"
#include "host/hostcore/kmif.h"

#ifdef __cplusplus
extern "C" {
#endif

/* Returns 0 on success and -1 on a null argument or failed allocation, when both outputs stay
   untouched. The array and each title are separate heap copies that the plug-in keeps no pointer
   to. */
int32_t InstanceTitleListGet(int32_t *count, char ***titles);
int32_t IsFileAppropriate(void);
/* Null means failure, and the error report is deleted unshown. CachedWindowsVersion is refreshed
   only once a model exists. */
void *ModelCreate(int32_t titleIndex, Warpinfo *block);
/* The frame editor and the projection chooser let go of the model before its record is freed, so
   keep that order. Null is ignored. */
void ModelDestroy(void *model);
void ModelPropertiesDisplay(void *model);
void TriPropertiesDisplay(void *model);
void BlockPropertiesDisplay(void *model);
void ComputeAutoTie(void *model);
void RunTriangulation(void *model);
/* Clears FrameEditorShown, so a later ModelReset no longer writes values into the editor. */
void ModelPropertiesRemove(void *model);
/* Copies the image count and current image from the block before it refreshes a shown editor,
   which thus works from the new values. */
void ModelReset(void *model);
void ModelElevationUpdate(void *model);
int32_t ModelSolve(void *model);
/* Nulls the image's FrameInfo after freeing it, so a second call cannot reach the freed record. */
void ModelSolutionDelete(void *model, int32_t index);
int32_t ModelErrorDisplay(void *model);
int32_t ModelErrorRemove(void *model);
/* On 1 both lists hold one element; on 0 neither output is written. */
int32_t ModelXFormGet(void *model, int32_t index, char ***names, void ***transforms);
/* Gives 28 values, or null and 0 when the image has no usable orientation. */
void ModelExternalGet(void *model, int32_t index, double **values, int32_t *count);
int32_t XFormIsEditable(const char *name, void *data);
/* Returns 1 even if the name is unchanged. The stored count includes the terminator, so "dem.img"
   gives 8. A null name gives count 0 and leaves ElevationSource alone; on failure the record keeps
   its old name. */
int32_t XFormEdit(const char *name, void **data);
void *ModelSensorConvertToMIF(void *model, Kmif_Design **design, int32_t *size);
void *ModelSensorConvertFromMIF(int32_t titleIndex, void *model, Warpinfo *block, Kmif_Design *design,
                                const void *buffer);
void *ModelConvertToMIF(void *model, int32_t index, Kmif_Design **design, int32_t *size);
void *ModelConvertFromMIF(int32_t titleIndex, void *model, Warpinfo *block, Kmif_Design *design,
                          const void *buffer);
int32_t ModelSupportsAutoCompute(void *model);
int32_t ModelSupportsForwardPredict(void *model);
int32_t ModelSupportsReversePredict(void *model);
int32_t ModelIsInvertable(void *model);
int32_t ModelSupportsGCPs(void *model);
int32_t ModelNeedsElevation(void *model);
int32_t ModelNeedsReferenceProjection(void *model);
void ModelExternalAssignParms(void *model, int32_t rotationType, int32_t directionType, double averageFlyHeight,
                              double focal0, double xp0, double yp0, double focal1, double xp1, double yp1,
                              const char *imageName0, int32_t affineIsPixelToFilm0, const double *affine0,
                              const double *exterior0, const char *imageName1, int32_t affineIsPixelToFilm1,
                              const double *affine1, const double *exterior1, int32_t flyHeightValid);
int32_t FileToObject(void *model, int32_t imageA, int32_t imageB, int32_t n, const double *pixelsA,
                     const double *pixelsB, double *ground, int32_t toMap);
/* The heights and the ground points are in and out: with toMap 1 they are
 * converted in place (heights to the block's vertical unit, ground points to
 * internal coordinates). */
int32_t FileAndZToObjectXY(void *model, int32_t image, int32_t n, const double *pixels, double *z, double *groundXY,
                           int32_t toMap);
int32_t ObjectToFile(void *model, int32_t image, int32_t n, double *groundXYZ, double *pixels, int32_t toMap);
int32_t ModelAuxInfoUpdate(void *model);
int32_t PairOpenGLModelViewMatrixGet(void *model, int32_t left, int32_t right, double *leftMatrix16,
                                     double *rightMatrix16);
int32_t PairEpipolarMatrixGet(void *model, int32_t left, int32_t right, double *out10);
/* The answer is the model's single mean, the same for every image index. */
int32_t MeanElevationGet(void *model, int32_t image, double *elevation);
/* Neither a nor b affects the result. */
int32_t EstimateFrameCenter(void *model, int32_t image, double a, double b, double *center3,
                            int32_t useInitialValues);
int32_t ExternalSetup(void *model, ExternalSetupData *setup);
int32_t ExternalFrameAdd(void *model, ExternalFrameData *frame, int32_t imageId);

#ifdef __cplusplus
}
#endif

#endif
