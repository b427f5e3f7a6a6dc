/*
 * Driver test helpers: the driver input from a generated block (in
 * demo/synthetic, shared with the driver benchmark), whole-file reads and
 * report file names under the test temporary folder, a self-calibrating
 * adjustment run into a scratch report, and the gap between two angles.
 */
#ifndef CAMERA_TRIANGULATION_TESTS_SUPPORT_DRIVER_INPUT_H
#define CAMERA_TRIANGULATION_TESTS_SUPPORT_DRIVER_INPUT_H

#include <functional>
#include <string>
#include "demo/synthetic/driver_input.h"
#include "host/hostcore/kerr.h"
#include "host/hostcore/kfio.h"

/* The whole text of a file; empty when it cannot be read. */
std::string readWholeFile(const char *path);

/* A report file name under the test temporary folder, unique per name. */
std::string reportPathFor(const char *name);

/* Runs an adjustment into a fresh report file named after `tag` (removed
 * afterwards); returns the error report text ("" when none) and, when
 * `text` is given, leaves the report's text there. */
std::string adjustmentRun(const char *tag, std::string *text,
                          const std::function<void(Kfio_Stream *, Kerr_ErrorReport **)> &adjust);
/* The same for SelfBundle. */
std::string selfBundleRun(TriangulationData *data, const char *tag, std::string *text);

/* An angle difference (radians) brought into (-pi, pi]. */
double angleGap(double a, double b);

#endif
