/*
 * Operations that model creation, model release, the housekeeping entries
 * and the camera file commands call into capabilities of the camera model
 * that are not written yet: the frame editor. Each
 * does nothing until its capability replaces it; none may touch the fields
 * its capability owns.
 */
#include "camera/model/frame_model.h"

