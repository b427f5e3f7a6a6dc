/*
 * The camera parameter file and the distortion fit of the camera editor.
 *
 * The file holds one camera: its name and description as whole lines, then
 * white-space separated values: focal length, principal point x and y, k0,
 * k1, k2 ("%g"), UseFieldAngle ("%d"), the count of fiducial values and
 * their pairs, the count of distortion values and their pairs. Lines end
 * with a line feed; a reader also takes carriage return and line feed.
 *
 * The reader keeps what it cannot read: a value the file does not supply
 * (it ends, or holds a word where the number belongs, after which nothing
 * more is scanned) keeps the record's old value; a count it does not supply
 * reads 0. A count that cannot be right (odd, negative, or more values than
 * the rest of the file holds) is refused before anything is allocated for
 * it. Names and descriptions are kept whole, whatever their length, so that
 * every file the writer makes reads back.
 *
 * The editor's two file commands work on its working camera and turn
 * every failure into a warning of their own.
 */
#include "camera/model/camera_file.h"

#include "blockkit/core/accessors.h"
#include "host/hostcore/kfio.h"
#include "host/hostcore/kmsc.h"
#include "host/hostcore/kstr.h"
#include "host/scriptui/koml.h"
#include "host/sensorlib/kpho_numeric.h"

#include <cctype>
#include <cerrno>
#include <climits>
#include <cmath>
#include <cstdlib>
#include <cstring>
#include <string>

/* ---- writer ---- */

static const char *textOf(const Kpho_CountedString &s) { return s.string ? s.string : ""; }

/* Writes the pairs of a counted array: its count of whole pairs (0 for a
 * missing array) and one pair a line. */
static int32_t pairsWrite(Kfio_Stream *stream, const Camera_DoubleArray &a)
{
    int32_t n = a.values && a.count > 0 ? a.count / 2 * 2 : 0, bad = 0;
    bad |= kfio_Fprintf(stream, "%d\n", (int)n) < 0;
    for (int32_t i = 0; i < n; i += 2) bad |= kfio_Fprintf(stream, "%g %g\n", a.values[i], a.values[i + 1]) < 0;
    return bad;
}

extern "C" void CameraInfoFileWrite(const char *fileName, const Camera_Info *camera, Kerr_ErrorReport **err)
{
    KERR_CLEAR(err);
    Kerr_ErrorReport *lerr = nullptr;
    Kfio_Stream *stream = nullptr;
    int32_t bad = 0;
    if (!camera) {
        KERR_RAISE(err, 2, nullptr, "Null camera pointer passed.");
        return;
    }
    stream = kfio_Open(fileName, "w", &lerr);
    if (!stream || lerr) {
        KERR_RAISE(err, 1, lerr, "Error opening camera parameter file: %s", fileName ? fileName : "");
        return;
    }
    Camera_Info c = *camera;
    bad |= kfio_Fprintf(stream, "%s\n", textOf(c.CameraName)) < 0;
    bad |= kfio_Fprintf(stream, "%s\n", textOf(c.Description)) < 0;
    bad |= kfio_Fprintf(stream, "%g\n%g\n%g\n%g\n%g\n%g\n%d\n", c.FocalLength, c.XPrincipal, c.YPrincipal, c.k0, c.k1,
                        c.k2, (int)c.UseFieldAngle) < 0;
    bad |= pairsWrite(stream, c.Fiducials);
    bad |= pairsWrite(stream, c.Distortions);
    kfio_Close(stream, &lerr);
    if (lerr || bad) KERR_RAISE(err, 2, lerr, "Error saving camera parameters");
}

/* ---- reader ---- */

/* Reads one line with its line end, of any length, NUL bytes included;
 * false at the end of the file. */
static bool lineRead(Kfio_Stream *stream, std::string &line)
{
    char buf[128];
    line.clear();
    for (;;) {
        /* Everything after the terminator stays non-zero, so the last NUL
         * of the buffer ends what was read even when the line holds NULs. */
        memset(buf, 1, sizeof buf);
        if (!kfio_Fgets(buf, (int32_t)sizeof buf, stream)) return !line.empty();
        size_t k = sizeof buf - 1;
        while (k > 0 && buf[k] != '\0') k--;
        line.append(buf, k);
        if (k == 0 || buf[k - 1] == '\n' || k < sizeof buf - 1) return true;
    }
}

/* The text of a line up to its first carriage return, line feed or NUL, as
 * a counted string (count = length + 1). */
static int32_t lineText(const std::string &line, Kpho_CountedString *out)
{
    size_t n = 0;
    while (n < line.size() && line[n] != '\r' && line[n] != '\n' && line[n] != '\0') n++;
    char *s = (char *)kmsc_HeapMalloc(n + 1);
    if (!s) return 0;
    memcpy(s, line.data(), n);
    s[n] = '\0';
    out->string = s;
    out->count = (int32_t)n + 1;
    return 1;
}

/* The values after the two lines, scanned as a stream: a scan that finds
 * a word stops there, like every scan after it. */
typedef struct ValueScan {
    const char *text; /* NUL-terminated copy of the rest of the file */
    size_t length;
    size_t position;
    bool stopped;
} ValueScan;

static bool isBlank(char c) { return c == ' ' || c == '\t' || c == '\n' || c == '\r' || c == '\v' || c == '\f'; }

static void blanksSkip(ValueScan *s)
{
    while (s->position < s->length && isBlank(s->text[s->position])) s->position++;
}

static bool doubleScan(ValueScan *s, double *out)
{
    if (s->stopped) return false;
    blanksSkip(s);
    if (s->position >= s->length) return false;
    char *end = nullptr;
    double v = strtod(s->text + s->position, &end);
    if (end == s->text + s->position) {
        s->stopped = true;
        return false;
    }
    s->position = (size_t)(end - s->text);
    *out = v;
    return true;
}

/* An integer; a value outside int32 scans but is flagged. */
static bool intScan(ValueScan *s, int32_t *out, bool *outOfRange)
{
    if (s->stopped) return false;
    blanksSkip(s);
    if (s->position >= s->length) return false;
    char *end = nullptr;
    errno = 0;
    long long v = strtoll(s->text + s->position, &end, 10);
    if (end == s->text + s->position) {
        s->stopped = true;
        return false;
    }
    s->position = (size_t)(end - s->text);
    *outOfRange = errno == ERANGE || v < INT32_MIN || v > INT32_MAX;
    *out = *outOfRange ? 0 : (int32_t)v;
    return true;
}

/* How many white-space separated words are left: the most values the rest
 * of the file can hold. */
static size_t wordsLeft(const ValueScan *s)
{
    size_t words = 0;
    for (size_t i = s->position; i < s->length;) {
        while (i < s->length && isBlank(s->text[i])) i++;
        if (i >= s->length) break;
        words++;
        while (i < s->length && !isBlank(s->text[i])) i++;
    }
    return words;
}

/* Reads a count and its pairs into a counted array (left empty on
 * failure). 0 on success, 1 for a count that cannot be right, 2 when
 * memory runs out. */
static int32_t pairsRead(ValueScan *s, Camera_DoubleArray *out)
{
    int32_t n = 0;
    bool outOfRange = false;
    out->count = 0;
    out->values = nullptr;
    if (!intScan(s, &n, &outOfRange)) return 0; /* a missing count reads 0 */
    if (outOfRange || n < 0 || n % 2 != 0 || (size_t)n > wordsLeft(s)) return 1;
    if (n == 0) return 0;
    double *v = (double *)kmsc_HeapMalloc(sizeof(double) * (size_t)n);
    if (!v) return 2;
    memset(v, 0, sizeof(double) * (size_t)n);
    for (int32_t i = 0; i < n; i += 2) {
        double x = 0.0, y = 0.0;
        if (doubleScan(s, &x)) v[i] = x;
        if (doubleScan(s, &y)) v[i + 1] = y;
    }
    out->count = n;
    out->values = v;
    return 0;
}

static void cameraContentFree(Camera_Info *c)
{
    kmsc_HeapFree(c->CameraName.string);
    kmsc_HeapFree(c->Description.string);
    kmsc_HeapFree(c->Fiducials.values);
    kmsc_HeapFree(c->Distortions.values);
    c->CameraName.string = c->Description.string = nullptr;
    c->CameraName.count = c->Description.count = 0;
    c->Fiducials.values = c->Distortions.values = nullptr;
    c->Fiducials.count = c->Distortions.count = 0;
}

extern "C" Camera_Info *CameraInfoFileRead(const char *fileName, Camera_Info *camera, Kerr_ErrorReport **err)
{
    KERR_CLEAR(err);
    Kerr_ErrorReport *lerr = nullptr;
    Kfio_Stream *stream = nullptr;
    std::string line, rest;
    ValueScan scan;
    int32_t pairs = 0;
    const char *name = fileName ? fileName : "";

    stream = kfio_Open(fileName, "r", &lerr);
    if (!stream || lerr) {
        KERR_RAISE(err, 1, lerr, "Error opening camera parameter file: %s", name);
        return nullptr;
    }
    if (!camera) {
        camera = (Camera_Info *)kmsc_HeapMalloc(sizeof(Camera_Info));
        if (!camera) {
            KERR_RAISE(err, 2, nullptr, "Unable to allocation memory for camera information.");
            goto done;
        }
        memset(camera, 0, sizeof *camera);
    }
    cameraContentFree(camera);
    camera->CameraIndex = 0;

    lineRead(stream, line);
    if (!lineText(line, &camera->CameraName)) goto nomemory;
    lineRead(stream, line);
    if (!lineText(line, &camera->Description)) goto nomemory;
    while (lineRead(stream, line)) rest += line;
    scan.text = rest.c_str();
    scan.length = rest.size();
    scan.position = 0;
    scan.stopped = false;
    {
        double v[6];
        const double old[6] = {camera->FocalLength, camera->XPrincipal, camera->YPrincipal,
                               camera->k0,          camera->k1,         camera->k2};
        for (int i = 0; i < 6; i++)
            if (!doubleScan(&scan, &v[i])) v[i] = old[i];
        camera->FocalLength = v[0];
        camera->XPrincipal = v[1];
        camera->YPrincipal = v[2];
        camera->k0 = v[3];
        camera->k1 = v[4];
        camera->k2 = v[5];
        int32_t useFieldAngle = camera->UseFieldAngle;
        bool outOfRange = false;
        if (intScan(&scan, &useFieldAngle, &outOfRange) && outOfRange) useFieldAngle = 1;
        camera->UseFieldAngle = useFieldAngle != 0 ? 1 : 0;
    }
    {
        Camera_DoubleArray a;
        pairs = pairsRead(&scan, &a);
        camera->Fiducials = a;
        if (pairs == 0) {
            pairs = pairsRead(&scan, &a);
            camera->Distortions = a;
        }
    }
    if (pairs == 1) KERR_RAISE(err, 2, nullptr, "Invalid camera parameter file %s", name);
    if (pairs == 2) goto nomemory;
    goto done;
nomemory:
    KERR_RAISE(err, 2, nullptr, "Not enough memory for camera info setup");
done:
    kfio_Close(stream, &lerr);
    kerr_DeleteErrorReportEx(&lerr);
    return camera;
}

/* ---- distortion fit ---- */

extern "C" int32_t ComputeDistCoeffs(Camera_Info *list, int32_t fieldAngle)
{
    if (!list) return 1;
    Camera_DoubleArray table = list->Distortions;
    int32_t rows = table.values && table.count > 0 ? table.count / 2 : 0;
    if (rows < 3) return 1;
    double focal = list->FocalLength;

    /* The radii are divided by the largest one before the fit: in
     * millimetres the columns r, r^3, r^5 of a real table differ by some
     * ten orders of magnitude and the normal matrix looks singular. */
    double scale = 0.0;
    for (int32_t i = 0; i < rows; i++) {
        double key = table.values[2 * i];
        double r = fieldAngle ? tan(key * M_PI / 180.0) * focal : key;
        if (fabs(r) > scale) scale = fabs(r);
    }
    if (!(scale > 0.0) || !std::isfinite(scale)) return 1;

    double n[9] = {0}, b[3] = {0};
    for (int32_t i = 0; i < rows; i++) {
        double key = table.values[2 * i], d = table.values[2 * i + 1];
        double u = (fieldAngle ? tan(key * M_PI / 180.0) * focal : key) / scale;
        const double a[3] = {u, u * u * u, u * u * u * u * u};
        for (int j = 0; j < 3; j++) {
            for (int k = j; k < 3; k++) n[3 * j + k] += a[j] * a[k];
            b[j] += d * a[j];
        }
    }
    if (kpho_Reverse3S(n) != 0) return 1;
    double x[3];
    for (int j = 0; j < 3; j++) x[j] = n[3 * j] * b[0] + n[3 * j + 1] * b[1] + n[3 * j + 2] * b[2];
    if (!std::isfinite(x[0]) || !std::isfinite(x[1]) || !std::isfinite(x[2])) return 1;
    list->k0 = x[0] / scale / 1000.0;
    list->k1 = x[1] / (scale * scale * scale) / 1000.0;
    list->k2 = x[2] / (scale * scale * scale * scale * scale) / 1000.0;
    return 0;
}

/* ---- editor commands ---- */

/* The model of the block, and its working camera when the editor has one. */
static FrameModelInfo *editorModel(Warpinfo *block, Camera_Info **working)
{
    FrameModelInfo *m = block ? (FrameModelInfo *)kbgm_ModelInfoGet(block) : nullptr;
    *working = m && m->EditCameras && m->EditCameraCount >= 1 ? &m->EditCameras[0] : nullptr;
    return m;
}

/* Replaces a counted string by a copy of the text; 0 when memory runs out. */
static int32_t countedReplace(Kpho_CountedString *s, const char *text)
{
    char *copy = kstr_Duplicate(text ? text : "");
    if (!copy) return 0;
    kmsc_HeapFree(s->string);
    s->string = copy;
    s->count = (int32_t)strlen(copy) + 1;
    return 1;
}

extern "C" void ArchiveCameraInfo(Warpinfo *block, int32_t argc, char **argv, Kerr_ErrorReport **err)
{
    KERR_CLEAR(err);
    Kerr_ErrorReport *lerr = nullptr;
    Camera_Info *working = nullptr;
    char *description = nullptr;
    FrameModelInfo *m = editorModel(block, &working);
    if (!m) return;
    if (argc < 2 || !argv || !argv[0] || !argv[1] || !working) {
        KERR_RAISE(err, 1, nullptr, "Error saving camera parameters");
        return;
    }
    description = koml_StringPartValueGet(m->CameraEditor.cameradesc, &lerr);
    if (lerr) {
        KERR_RAISE(err, 1, lerr, "Error saving camera parameters");
        goto done;
    }
    if (!countedReplace(&working->CameraName, argv[1]) || !countedReplace(&working->Description, description)) {
        KERR_RAISE(err, 1, nullptr, "Error saving camera parameters");
        goto done;
    }
    CameraInfoFileWrite(argv[0], working, &lerr);
    if (lerr) KERR_RAISE(err, 1, lerr, "Error saving camera parameters");
done:
    kmsc_HeapFree(description);
}

extern "C" void RetrieveCameraInfo(Warpinfo *block, int32_t argc, char **argv, Kerr_ErrorReport **err)
{
    KERR_CLEAR(err);
    Kerr_ErrorReport *lerr = nullptr;
    Camera_Info *working = nullptr;
    FrameModelInfo *m = editorModel(block, &working);
    if (!m) return;
    if (argc < 1 || !argv || !argv[0] || !working) {
        KERR_RAISE(err, 1, nullptr, "Error loading camera parameters");
        return;
    }
    CameraInfoFileRead(argv[0], working, &lerr);
    if (lerr) {
        KERR_RAISE(err, 1, lerr, "Error loading camera parameters");
        return;
    }
    koml_StringPartValueSet(m->CameraEditor.cameraname, working->CameraName.string, &lerr);
    if (lerr) {
        KERR_RAISE(err, 1, lerr, "Error loading camera parameters");
        return;
    }
    InitCameraParameter(m, &lerr);
    if (lerr) KERR_RAISE(err, 1, lerr, "Error loading camera parameters");
}
