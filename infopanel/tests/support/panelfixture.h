/*
 * Helpers of the image information dialog tests: temporary paths, dialog
 * scripts derived from the shipped one, the dialog initialised afresh,
 * image files with known layers, statistics and map information, readers of
 * report chains, part values and a file's layers, the test controls every
 * dialog test starts from, and running commands and switching layers of a
 * view as the dialog does.
 */
#ifndef INFOPANEL_TESTS_PANELFIXTURE_H
#define INFOPANEL_TESTS_PANELFIXTURE_H

#include <string>
#include <vector>
#include "host/hostcore/kerr.h"
#include "host/hostcore/kimg_testctl.h"
#include "host/hostcore/kxfr.h"
#include "infopanel/infopanel.h"

std::string panelTempPath(const std::string &name);
/* The shipped script, or a copy with the given lines or frames removed. */
#ifdef KT_SOURCE_DIR
inline std::string panelScriptPath() { return std::string(KT_SOURCE_DIR) + "/infopanel/infopanel.oml"; }
#endif
std::string panelScriptWithout(const std::string &source, const std::string &name, const std::vector<std::string> &removedLines,
                               bool withoutOptionalFrames);
/* Resets the dialog and initialises it with the script; asserts success. */
void panelInit(const std::string &script, int exitFlag, const std::vector<std::string> &args = {});
std::string panelReportText(const Kerr_ErrorReport *report);
std::string panelPartValue(Koml_Part *part);

/* The three layers of the standard test file: an 8-bit thematic ramp
 * (26 x 3), a float ramp (40 x 30) and a complex constant (8 x 8). */
std::vector<Ktc_ImageLayer> panelThreeLayers();
/* The three layers with the float ramp widened to 90 x 70, large enough for
 * reduced layers. */
std::vector<Ktc_ImageLayer> panelThreeLayersForPyramids();
/* North-up map info fitting the first layer: upper-left centre (1000.5,
 * 2000.5), pixel 2 by 3, "UTM", "meters". */
Kprj_MapInfo panelMapInfo(int32_t width, int32_t height);
/* Writes the file with the layers and map info and computes the statistics
 * of the layers listed. */
void panelWriteFile(const std::string &file, const std::vector<Ktc_ImageLayer> &layers, const Kprj_MapInfo *mapInfo,
                    const std::vector<int> &statisticsOf);

/* Writes the file with the layers, map info and a UTM projection of the
 * zone; asserts success. */
void panelWriteFileWithUtm(const std::string &file, const std::vector<Ktc_ImageLayer> &layers, const Kprj_MapInfo &map,
                           int32_t zone);
/* The whole text of a file ("" when it cannot be read). */
std::string panelReadFile(const std::string &path);

/* Quiet printed reports and log lines, nothing shown or queued, no
 * preferences: where every dialog test starts. */
void panelQuietStart();
/* A view of the file made by koml_InfoPanelCreate; null with a test failure. */
InfoPanelView *panelOpenView(const std::string &file);

/* A command handler of the dialog's command table. */
typedef Kstr_StringList *(*PanelCommand)(void *caller, void *clientData, int32_t argc, char **argv,
                                         Kerr_ErrorReport **err);
/* Runs the command on the view with the arguments; expects no report. */
void panelRun(InfoPanelView *view, PanelCommand command, const std::vector<const char *> &args);
/* Makes layer `index` of the view's list the open one, as the layer
 * selectors do; asserts success. */
void panelSelectLayer(InfoPanelView *view, int32_t index);
/* The short names of the file's layers in file order (empty when it cannot be read). */
std::vector<std::string> panelFileLayers(const std::string &file);
/* Per named layer of the file (short names): the zone of its projection,
 * 0 for a layer without one or that does not open. */
std::vector<int> panelFileZones(const std::string &file, const std::vector<std::string> &layerNames);
/* Per named layer of the file: its map information as one text (projection
 * name, corners, pixel size and units; "none" without any, "no layer" for
 * a layer that does not open). */
std::vector<std::string> panelFileMapInfoTexts(const std::string &file, const std::vector<std::string> &layerNames);
/* Per named layer of the file: the upper-left x of its map information,
 * NaN for a layer without any or that does not open. */
std::vector<double> panelFileUpperLeftX(const std::string &file, const std::vector<std::string> &layerNames);
/* An affine transform (a0, a1, a2, b0, b1, b2): x' = a0 + a1 x + a2 y, y' = b0 + b1 x + b2 y. */
Kxfr_XForm *panelAffine(const double c[6]);

#endif
