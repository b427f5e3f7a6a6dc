/*
 * The camera parameter file and the distortion fit of the camera editor.
 *
 * The file holds one camera: its name and description as whole lines, then
 * white-space separated values: focal length, principal point x and y, k0,
 * k1, k2 ("%g"), UseFieldAngle ("%d"), the count of fiducial values and
 * their pairs, the count of distortion values and their pairs. Lines end
 * with a line feed; a reader also takes carriage return and line feed.
 *
 * The reader takes only a whole camera file: a file that lacks a value,
 * holds a word, a non-finite or hexadecimal number where a number belongs,
 * a count out of range, a focal length not above 0 or a UseFieldAngle
 * other than 0 or 1 is refused and changes nothing (see the reader below).
 * Lines 1 and 2 are read whole, as the writer wrote them, up to
 * kMaxLineBytes: a longer line is refused. The writer refuses, before it
 * opens the file, a camera the reader would not read back whole.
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

extern "C" int32_t CameraValuesCheck(const Camera_Info *camera, Kerr_ErrorReport **err)
{
    KERR_CLEAR(err);
    if (!camera) {
        KERR_RAISE(err, 2, nullptr, "Null camera pointer passed.");
        return 0;
    }
    /* the adjustment and the transforms divide by the focal length */
    const double focal = camera->FocalLength;
    if (!(focal > 0.0) || !std::isfinite(focal)) {
        KERR_RAISE(err, 2, nullptr, "The focal length must be a number of millimetres above 0, not %g", focal);
        return 0;
    }
    const int32_t kind = camera->UseFieldAngle;
    if (kind != 0 && kind != 1) {
        KERR_RAISE(err, 2, nullptr,
                   "The distortion table must be keyed by 0 (Radial Distance) or 1 (Field Angle), not %d",
                   (int)kind);
        return 0;
    }
    return 1;
}

/* 1 when the camera's name or description can be line 1 or 2 of the file
 * and read back as it is: at most CAMERA_MAX_TEXT_BYTES, no line end. */
static int32_t textWritable(const Kpho_CountedString &s, const char *what, Kerr_ErrorReport **err)
{
    KERR_CLEAR(err);
    const char *text = textOf(s);
    const size_t length = strlen(text);
    if (length > CAMERA_MAX_TEXT_BYTES) {
        KERR_RAISE(err, 2, nullptr, "The %s is %zu bytes long: a camera parameter file holds at most %d", what,
                   length, (int)CAMERA_MAX_TEXT_BYTES);
        return 0;
    }
    if (strpbrk(text, "\r\n")) {
        KERR_RAISE(err, 2, nullptr, "The %s holds a line end: a camera parameter file cannot hold it", what);
        return 0;
    }
    return 1;
}

/* 1 when a counted array can be written and read back: at most
 * CAMERA_MAX_PAIRS pairs, every value finite. */
static int32_t pairsWritable(const Camera_DoubleArray &a, const char *what, Kerr_ErrorReport **err)
{
    KERR_CLEAR(err);
    const int32_t n = a.values && a.count > 0 ? a.count / 2 * 2 : 0;
    if (n / 2 > CAMERA_MAX_PAIRS) {
        KERR_RAISE(err, 2, nullptr, "The camera has %d %s: a camera parameter file holds at most %d", (int)(n / 2),
                   what, (int)CAMERA_MAX_PAIRS);
        return 0;
    }
    for (int32_t i = 0; i < n; i++)
        if (!std::isfinite(a.values[i])) {
            KERR_RAISE(err, 2, nullptr, "The camera's %s hold a value that is not a number", what);
            return 0;
        }
    return 1;
}

/* 1 when the reader would read the camera back whole, else 0 and the
 * reason's report. */
static int32_t cameraWritable(const Camera_Info *camera, Kerr_ErrorReport **err)
{
    KERR_CLEAR(err);
    Camera_Info c = *camera;
    const double values[5] = {c.XPrincipal, c.YPrincipal, c.k0, c.k1, c.k2};
    if (!CameraValuesCheck(camera, err)) return 0;
    for (double v : values)
        if (!std::isfinite(v)) {
            KERR_RAISE(err, 2, nullptr, "The principal point or a distortion coefficient is not a number");
            return 0;
        }
    return textWritable(c.CameraName, "camera name", err) && textWritable(c.Description, "description", err) &&
           pairsWritable(c.Fiducials, "fiducial marks", err) && pairsWritable(c.Distortions, "distortion rows", err);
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
    /* what the reader could not read back is refused before the file is
     * touched: an existing file stays as it was */
    if (!cameraWritable(camera, &lerr)) {
        KERR_RAISE(err, 2, lerr, "The camera was not written to %s", fileName ? fileName : "");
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

/* The reader takes a file as a camera file only when it holds every value
 * of the format, each a number of its kind: the six "%g" values finite
 * decimal numbers, UseFieldAngle and the two counts decimal integers of
 * 32 bits, each count even, not negative and at most kMaxCountValues, and
 * then as many finite numbers as counted. Lines 1 and 2 are read whole
 * (the name and description the writer wrote, whatever their length up to
 * kMaxLineBytes; a 128-byte line buffer would cut a longer name and read
 * its rest as the description, so that a camera saved under a long name
 * could not be loaded again); a value is at most kMaxTokenBytes long. Whatever
 * follows the last counted value is not read, so the work and the memory
 * are bounded whatever the file's size. The file is read into a record of
 * its own, which replaces the caller's only when the file was read whole:
 * a refused file changes nothing. */

/* The most values a count may give: 10,000 marks or distortion rows. */
static const int32_t kMaxCountValues = 2 * CAMERA_MAX_PAIRS;
/* The longest text a value may have. */
static const size_t kMaxTokenBytes = 64;
/* The longest line 1 or 2 may be, its line end included. */
static const size_t kMaxLineBytes = CAMERA_MAX_TEXT_BYTES + 1;

/* The bytes of the file, through a bounded buffer. */
typedef struct ValueStream {
    Kfio_Stream *stream;
    char buf[128];
    size_t length, position;
    bool ended;
} ValueStream;

/* The next byte, or -1 at the end of the file. A NUL byte is a byte like
 * any other. */
static int valueByte(ValueStream *s)
{
    if (s->position >= s->length) {
        if (s->ended) return -1;
        /* Every byte after the terminator stays non-zero, so the last NUL of
         * the buffer ends what was read even when the bytes hold NULs. */
        memset(s->buf, 1, sizeof s->buf);
        if (!kfio_Fgets(s->buf, (int32_t)sizeof s->buf, s->stream)) {
            s->ended = true;
            return -1;
        }
        size_t k = sizeof s->buf - 1;
        while (k > 0 && s->buf[k] != '\0') k--;
        s->length = k;
        s->position = 0;
        if (k == 0) {
            s->ended = true;
            return -1;
        }
    }
    return (unsigned char)s->buf[s->position++];
}

static bool isBlank(int c) { return c == ' ' || c == '\t' || c == '\n' || c == '\r' || c == '\v' || c == '\f'; }

/* The next white-space separated word, NUL-terminated in `word` of
 * kMaxTokenBytes + 1 bytes; false at the end of the file, for a word
 * longer than kMaxTokenBytes or one holding a NUL byte. */
static bool wordRead(ValueStream *s, char *word)
{
    int c = valueByte(s);
    while (c >= 0 && isBlank(c)) c = valueByte(s);
    if (c < 0) return false;
    size_t n = 0;
    while (c >= 0 && !isBlank(c)) {
        if (c == 0 || n == kMaxTokenBytes) return false;
        word[n++] = (char)c;
        c = valueByte(s);
    }
    word[n] = '\0';
    return true;
}

/* A finite number in decimal notation (no hexadecimal, no NaN or
 * infinity, nothing after it). */
static bool doubleRead(ValueStream *s, double *out)
{
    char word[kMaxTokenBytes + 1];
    if (!wordRead(s, word)) return false;
    for (const char *p = word; *p; p++)
        if (!isdigit((unsigned char)*p) && !strchr("+-.eE", *p)) return false;
    char *end = nullptr;
    double v = strtod(word, &end);
    if (end == word || *end != '\0' || !std::isfinite(v)) return false;
    *out = v;
    return true;
}

/* A decimal integer of 32 bits. */
static bool intRead(ValueStream *s, int32_t *out)
{
    char word[kMaxTokenBytes + 1];
    if (!wordRead(s, word)) return false;
    const char *p = word + (word[0] == '+' || word[0] == '-');
    if (!*p) return false;
    for (; *p; p++)
        if (!isdigit((unsigned char)*p)) return false;
    errno = 0;
    long long v = strtoll(word, nullptr, 10);
    if (errno == ERANGE || v < INT32_MIN || v > INT32_MAX) return false;
    *out = (int32_t)v;
    return true;
}

/* Reads a count and its values into a counted array (left empty on
 * failure). 0 on success, 1 for a file that is no camera file, 2 when
 * memory runs out. */
static int32_t pairsRead(ValueStream *s, Camera_DoubleArray *out)
{
    int32_t n = 0;
    out->count = 0;
    out->values = nullptr;
    if (!intRead(s, &n) || n < 0 || n % 2 != 0 || n > kMaxCountValues) return 1;
    if (n == 0) return 0;
    double *v = (double *)kmsc_HeapMalloc(sizeof(double) * (size_t)n);
    if (!v) return 2;
    for (int32_t i = 0; i < n; i++) {
        if (!doubleRead(s, &v[i])) {
            kmsc_HeapFree(v);
            return 1;
        }
    }
    out->count = n;
    out->values = v;
    return 0;
}

/* Reads line 1 or 2 whole: the text up to the first carriage return, line
 * feed or NUL becomes a counted string (count = length + 1), the rest of
 * the line is passed over; an empty text at the end of the file. 0 on
 * success, 1 for a line longer than kMaxLineBytes, 2 when memory runs out. */
static int32_t lineRead(ValueStream *stream, Kpho_CountedString *out)
{
    char *text = (char *)kmsc_HeapMalloc(kMaxLineBytes);
    if (!text) return 2;
    size_t n = 0, length = 0;
    bool ended = false;
    for (int c = valueByte(stream); c >= 0 && c != '\n'; c = valueByte(stream)) {
        if (++length >= kMaxLineBytes) {
            kmsc_HeapFree(text);
            return 1;
        }
        if (c == '\r' || c == '\0') ended = true;
        if (!ended) text[n++] = (char)c;
    }
    text[n] = '\0';
    out->string = text;
    out->count = (int32_t)n + 1;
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

/* Reads the whole camera from the open file into `c` (zeroed by the
 * caller). 0 on success, 1 for a file that is no camera file, 2 when
 * memory runs out; on failure `c` holds what was read so far. */
static int32_t cameraRead(Kfio_Stream *stream, Camera_Info *c)
{
    ValueStream values;
    values.stream = stream;
    values.length = values.position = 0;
    values.ended = false;
    Kpho_CountedString name, description;
    int32_t result = lineRead(&values, &name);
    if (result != 0) return result;
    c->CameraName = name;
    result = lineRead(&values, &description);
    if (result != 0) return result;
    c->Description = description;
    /* the record is packed as its stored form: values pass through locals */
    double v[6];
    int32_t useFieldAngle = 0;
    for (double &x : v)
        if (!doubleRead(&values, &x)) return 1;
    if (!intRead(&values, &useFieldAngle)) return 1;
    c->FocalLength = v[0];
    c->XPrincipal = v[1];
    c->YPrincipal = v[2];
    c->k0 = v[3];
    c->k1 = v[4];
    c->k2 = v[5];
    c->UseFieldAngle = useFieldAngle;
    Camera_DoubleArray fiducials, distortions;
    result = pairsRead(&values, &fiducials);
    c->Fiducials = fiducials;
    if (result != 0) return result;
    result = pairsRead(&values, &distortions);
    c->Distortions = distortions;
    return result;
}

extern "C" Camera_Info *CameraInfoFileRead(const char *fileName, Camera_Info *camera, Kerr_ErrorReport **err)
{
    KERR_CLEAR(err);
    Kerr_ErrorReport *lerr = nullptr, *check = nullptr;
    const char *name = fileName ? fileName : "";
    Camera_Info read;
    memset(&read, 0, sizeof read);
    int32_t result = 0;

    Kfio_Stream *stream = kfio_Open(fileName, "r", &lerr);
    if (!stream || lerr) {
        KERR_RAISE(err, 1, lerr, "Error opening camera parameter file: %s", name);
        return nullptr;
    }
    Camera_Info *target = camera;
    if (!target) {
        target = (Camera_Info *)kmsc_HeapMalloc(sizeof(Camera_Info));
        if (!target) {
            KERR_RAISE(err, 2, nullptr, "Unable to allocation memory for camera information.");
            goto done;
        }
        memset(target, 0, sizeof *target);
    }
    result = cameraRead(stream, &read);
    /* a whole file whose camera cannot be used is refused the same way */
    if (result == 0 && !CameraValuesCheck(&read, &check)) result = 1;
    if (result != 0) {
        cameraContentFree(&read);
        if (target != camera) kmsc_HeapFree(target);
        target = camera;
        if (result == 1) KERR_RAISE(err, 2, check, "Invalid camera parameter file %s", name);
        else KERR_RAISE(err, 2, nullptr, "Not enough memory for camera info setup");
        goto done;
    }
    cameraContentFree(target);
    read.CameraIndex = 0;
    *target = read;
done:
    kfio_Close(stream, &lerr);
    kerr_DeleteErrorReportEx(&lerr);
    return target;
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
