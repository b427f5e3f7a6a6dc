/*
 * The command table that the camera model binds when it parses its dialog
 * script: command names and handlers, closed by a null pair.
 */
#ifndef CAMERA_MODEL_COMMANDS_H
#define CAMERA_MODEL_COMMANDS_H

#include <stdint.h>
#include "host/hostcore/kerr.h"
#include "host/hostcore/kstr.h"
#include "host/scriptui/koml.h"

#ifdef __cplusplus
extern "C" {
#endif

#define CAMERA_COMMAND_COUNT 50

extern const Koml_Command CameraCommandTable[CAMERA_COMMAND_COUNT + 1];

#ifdef __cplusplus
}
#endif

#endif
