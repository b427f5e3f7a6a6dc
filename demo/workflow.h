/*
 * The main job of the toolkit as a user runs it, on a block it renders
 * itself: a frame-camera block is made with the plug-in's frame camera
 * title, its camera read from a camera parameter file through the camera
 * editor, its images added and their fiducial marks measured by
 * correlation in the frame editor's fiducial table, exterior approximations
 * typed into the frame editor, control and check points measured by
 * correlation on their targets, tie points generated automatically,
 * the block triangulated with self-calibration and the robust blunder
 * check, the results accepted, the block file written and reopened in a
 * fresh process where every check point goes ground -> image -> ground
 * through the plug-in, and the reports and the block graphic written.
 * Each step goes through blockkit's kblk_ entry points and the plug-in's
 * dialog commands as the host calls them (dialogs through the dialog
 * runtime's test control).
 *
 * The demonstration job (blockdemo) prints what this returns; the workflow
 * test holds it against the rendered truth.
 */
#ifndef DEMO_WORKFLOW_H
#define DEMO_WORKFLOW_H

#include <stdint.h>
#include <cstdio>
#include <map>
#include <set>
#include <string>
#include <utility>
#include <vector>

#include "blockkit/core/records.h"
#include "demo/synthetic/scene_block.h"

struct WorkflowOptions {
    SceneBlockOptions scene;
    std::string folder;           /* where images, block file, reports and picture go (made when missing) */
    int32_t blunders = 0;         /* control (then tie) measurements moved by 40 pixels */
    double initialPosition = 5.0; /* m, deviation of the exterior approximations */
    double initialAngle = 0.5;    /* degrees */
    bool progress = true;         /* matching and adjustment percentages on the terminal */
};

/* One injected blunder: point id, image id, and whether the run flagged it. */
struct WorkflowBlunder {
    int32_t point, image;
    double shift; /* pixels */
    bool flagged;
};

struct WorkflowResult {
    bool ok = false;
    std::string failedStep, why;    /* the first step that failed */
    std::vector<std::string> steps; /* steps done, in order */

    std::vector<double> interiorRmse; /* pixels, per image */
    int32_t targetMeasurements = 0;
    double targetNoise = 0; /* pixels per coordinate, control and check targets against the truth */
    int32_t tiePoints = 0, tieObservations = 0;
    double tieMedian = 0, tie95 = 0; /* pixels, tie observations against the rendered truth */
    double tieWorst = 0;             /* pixels, the largest of them */
    double measurementNoise = 0;     /* pixels per coordinate: the tie observations against the truth, each
                                           tie placed on the rendered terrain where it fits its rays best */
    std::vector<WorkflowBlunder> injected;
    int32_t rejectedObservations = 0, blunderPoints = 0;
    double sigma0 = 0;         /* pixels, a posteriori: the root mean square of the image residuals */
    double keptNoise = 0;      /* pixels per coordinate: the tie and control observations the adjustment
                                           kept, against the truth, each tie where its rays meet through the true
                                           orientations */
    double expectedSigma0 = 0; /* pixels, what the measurement noise gives for it (keptNoise) */
    bool converged = false;
    int32_t checkPoints = 0;
    double checkRmse[3] = {0, 0, 0};   /* m, against the truth */
    double checkTheory[3] = {0, 0, 0}; /* m, standard deviations the block's geometry gives for the check points
                                           with the measurement noise (kept ties and control, check targets) */
    bool reopenedEqual = false;
    std::string reopenedDifference;
    int32_t roundTrips = 0;
    double roundTripWorst = -1; /* m */
    int32_t footprintsDrawn = 0, footprintsInPlace = 0;
    std::string blockFile, reportFile, tieReportFile, pictureFile;
    double seconds = 0;
};

/* ---- the check points' accuracy that a block's geometry gives ----
 * For any block measured on the images of a rendered scene (the job's own,
 * or one a person built at the terminal driver). */

/* One image measurement of a point: the index of its image in the scene,
 * column, row. */
struct WorkflowRay {
    int32_t image;
    double column, row;
};

/* A point as measured on the scene's images. */
struct WorkflowPoint {
    int32_t id;
    int32_t kind; /* 0 tie, 1 control, 2 check */
    std::vector<WorkflowRay> rays;
};

/* What the adjustment left out: observations (point id, scene image
 * index) and whole points (ids). */
struct WorkflowLeftOut {
    std::set<std::pair<int32_t, int32_t>> rejected;
    std::set<int32_t> excluded;
};

struct WorkflowAccuracy {
    double keptNoise = 0;  /* pixels per coordinate: the tie and control observations kept, against the truth, each
                              tie where its rays meet through the true orientations */
    double checkNoise = 0; /* pixels per coordinate: the check measurements against the truth */
    double check[3] = {0, 0, 0}; /* m: the standard deviations of the check points' X, Y, Z that the geometry gives */
};

/* The block's points (through the Warpinfo) with their measurements on
 * the scene's images; `imageOfId` gives the scene index of an image id
 * (measurements on other images are left out). */
std::vector<WorkflowPoint> workflowPointsOf(Warpinfo *w, const std::map<int32_t, int32_t> &imageOfId);

/* The accuracy that the block's geometry gives its check points for the
 * noise of its measurements (kept ties and control, check targets, each
 * against the truth): the exterior orientations from the ties and the
 * fixed control the adjustment kept, at equal weights, each check point
 * intersected from its own measurements with the orientations' covariance
 * carried into it; formed at the true orientations and points,
 * independently of the plug-in, self-calibration and the interior
 * orientation's own error left out. False when no check point is on two
 * images or the normal matrix is singular. */
bool workflowCheckAccuracy(const SceneBlock &scene, const std::vector<WorkflowPoint> &points,
                           const WorkflowLeftOut &leftOut, WorkflowAccuracy *accuracy);

/* Runs the whole job; false (with failedStep and why) at the first step
 * that fails. */
bool workflowRun(const WorkflowOptions &options, WorkflowResult *result);

/* The closing summary as the demonstration job prints it. */
void workflowPrint(const WorkflowResult &result, FILE *out);

#endif
