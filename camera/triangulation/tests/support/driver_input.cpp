/*
 * Driver test helpers (see driver_input.h): whole-file reads, report file
 * names, a self-calibrating run into a scratch report, angle gaps.
 */
#include "camera/triangulation/tests/support/driver_input.h"

#include "camera/triangulation/tri_selfbundle.h"
#include "host/hostcore/kerr.h"
#include "host/hostcore/kfio.h"

#include <stdio.h>
#include <stdlib.h>
#include <sys/stat.h>
#include <unistd.h>
#include <cmath>
#include <functional>
#include <string>

// Adjustments write their report to a stream, so a run goes to a scratch file that is read back
// and deleted before returning. selfBundleRun wraps SelfBundle in a callback for adjustmentRun,
// which takes its path from reportPathFor. The process id in that path separates concurrent
// processes; runs sharing a tag within one process share the file and must not overlap.
std::string readWholeFile(const char *path)
{
    std::string text;
    FILE *f = fopen(path, "rb");
    if (!f) return text;
    char buf[4096];
    size_t n;
    while ((n = fread(buf, 1, sizeof buf, f)) > 0) text.append(buf, n);
    fclose(f);
    return text;
}

std::string reportPathFor(const char *name)
{
    const char *dir = getenv("TARVEX_TMPDIR");
    std::string path = dir && *dir ? dir : "/tmp";
    path += "/tri_report_";
    path += name;
    path += "_";
    path += std::to_string((long)getpid());
    path += ".txt";
    return path;
}

std::string adjustmentRun(const char *tag, std::string *text,
                          const std::function<void(Kfio_Stream *, Kerr_ErrorReport **)> &adjust)
{
    const char *dir = getenv("TARVEX_TMPDIR");
    // The result is ignored because the folder usually exists already; if it cannot be made, the
    // open below fails.
    mkdir(dir && *dir ? dir : "/tmp", 0700);
    const std::string path = reportPathFor(tag);
    Kerr_ErrorReport *err = nullptr;
    Kfio_Stream *stream = kfio_Open(path.c_str(), "w", &err);
    if (!stream) {
        kerr_DeleteErrorReportEx(&err);
        return "report file could not be opened";
    }
    Kerr_ErrorReport *runErr = nullptr;
    adjust(stream, &runErr);
    kfio_Close(stream, &err);
    kerr_DeleteErrorReportEx(&err);
    std::string failure;
    if (runErr) {
        // The placeholder keeps a report with null text distinct from success, which returns "".
        failure = kerr_ErrorReportText(runErr) ? kerr_ErrorReportText(runErr) : "(no text)";
        kerr_DeleteErrorReportEx(&runErr);
    }
    if (text) *text = readWholeFile(path.c_str());
    unlink(path.c_str());
    return failure;
}

std::string selfBundleRun(TriangulationData *data, const char *tag, std::string *text)
{
    return adjustmentRun(tag, text, [data](Kfio_Stream *report, Kerr_ErrorReport **err) { SelfBundle(data, report, err); });
}

double angleGap(double a, double b)
{
    // fmod keeps the sign of a - b and stays within one turn, so a single correction suffices: 3
    // and -3 give 6, then about -0.283.
    double d = fmod(a - b, 2.0 * M_PI);
    if (d > M_PI) d -= 2.0 * M_PI;
    if (d <= -M_PI) d += 2.0 * M_PI;
    return d;
}
