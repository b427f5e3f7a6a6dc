/*
 * Driver test helpers: the driver input from a generated block (in
 * demo/synthetic, shared with the driver benchmark), whole-file reads and
 * report file names under the test temporary folder, and the gap between
 * two angles.
 */
#ifndef CAMERA_TRIANGULATION_TESTS_SUPPORT_DRIVER_INPUT_H
#define CAMERA_TRIANGULATION_TESTS_SUPPORT_DRIVER_INPUT_H

#include <string>
#include "demo/synthetic/driver_input.h"

/* The whole text of a file; empty when it cannot be read. */
std::string readWholeFile(const char *path);

/* A report file name under the test temporary folder, unique per name. */
std::string reportPathFor(const char *name);

/* An angle difference (radians) brought into (-pi, pi]. */
double angleGap(double a, double b);

#endif
