// Test plug-in: required entries only, plus ModelErrorDisplay without ModelErrorRemove.
#define PLUGIN_TITLES {"Minimal Model"}
#define PLUGIN_PREFIX
#define OMIT_ModelElevationUpdate
#define OMIT_ModelErrorRemove
#define OMIT_XFormIsEditable
#define OMIT_XFormEdit
#define OMIT_ModelIsFileBased
#define OMIT_FileToObject
#define OMIT_FileAndZToObjectXY
#define OMIT_ObjectToFile
#define OMIT_ModelAuxInfoUpdate
#define OMIT_PairOpenGLModelViewMatrixGet
#define OMIT_PairEpipolarMatrixGet
#define OMIT_MeanElevationGet
#define OMIT_EstimateFrameCenter
#define OMIT_ExternalSetup
#define OMIT_ExternalFrameAdd
#include "blockkit/core/tests/plugins/plugin_entries.h"
