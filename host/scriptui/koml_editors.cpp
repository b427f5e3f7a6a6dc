/*
 * Headless host editors: the modeless projection chooser (closed by test
 * control), the ASCII column import (fields chosen by test control), the
 * attribute editor and the host's transform editor. Nothing here draws; each
 * keeps what a person would see for test control to read. A call that finds
 * no room for its work is its "Out of memory" report (without a report
 * slot: its failure, or the report shown), and keeps nothing of it.
 */
#include "host/scriptui/koml_editors.h"
#include "host/scriptui/koml_editors_testctl.h"
#include "host/scriptui/koml_internal.h"

#include "host/hostcore/kmsc.h"
#include "host/hostcore/kstr.h"

#include <cerrno>
#include <cmath>
#include <cstdarg>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <fcntl.h>
#include <fstream>
#include <memory>
#include <set>
#include <string>
#include <vector>
#include <sys/stat.h>
#include <unistd.h>

namespace {

/* projection chooser */
Kprj_ProParameters *chooserParameters = nullptr;
Koml_PrjEditorCallback chooserCallback = nullptr;
void *chooserData = nullptr;
int32_t chooserIsOld = 0;
int32_t chooserOpenings = 0;
bool chooserFailNext = false;

/* import */
std::vector<int32_t> importFields;
int32_t importSkip = 0;
char importSeparator = 0;
bool importCancel = false;
std::string importLastFile;

/* attribute editor */
bool cedReady = false;
bool cedFailNext = false;
std::set<Kced_Editor *> editors;

/* transform editor */
int32_t xformEditable = 0;
Kxfr_XForm *xformResult = nullptr;
int32_t xformFail = 0;
int32_t xformEdits = 0;

int32_t windowsVersion = 1;

/* A printf-style text of whatever length; no room throws. */
std::string formatted(const char *format, ...)
{
    va_list ap, copy;
    va_start(ap, format);
    va_copy(copy, ap);
    int n = vsnprintf(nullptr, 0, format, copy);
    va_end(copy);
    std::string text;
    if (n > 0) {
        text.resize((size_t)n);
        vsnprintf(&text[0], (size_t)n + 1, format, ap);
    }
    va_end(ap);
    return text;
}

} // namespace

struct Kced_Editor {
    std::string file, layer;
    Kced_CloseCallback close = nullptr;
    void *closeData = nullptr;
};

extern "C" void koml_PrjEditor(void *root, void *toolkit, Kprj_ProParameters *parameters, int32_t isOld,
                               Koml_PrjEditorCallback callback, void *clientData, Kerr_ErrorReport **err)
{
    KERR_CLEAR(err);
    if (!root || !parameters) {
        KERR_RAISE(err, 2, nullptr, "The projection chooser needs a dialog root and parameters");
        return;
    }
    if (chooserFailNext) {
        chooserFailNext = false;
        KERR_RAISE(err, 2, nullptr, "The projection chooser cannot be opened");
        return;
    }
    if (chooserParameters) {
        KERR_RAISE(err, 2, nullptr, "The projection chooser is already open");
        return;
    }
    chooserParameters = parameters;
    chooserCallback = callback;
    chooserData = clientData;
    chooserIsOld = isOld;
    ++chooserOpenings;
}

extern "C" void koml_ProjectionInfoShow(Koml_Part *part, const Kprj_ProParameters *p, Kerr_ErrorReport **err)
{
    KERR_CLEAR(err);
    if (!omlPartCheck(__func__, part, err)) return;
    try {
        std::string text;
        if (!p) {
            text = "No projection";
        } else {
            text = std::string("Projection: ") + (p->proName.data ? p->proName.data : "(unnamed)") + "\n";
            if (p->proZone > 0) text += formatted("Zone: %d\n", (int)p->proZone);
            if (p->proSpheroid) {
                text += formatted("Spheroid: %s (a = %.3f m, e2 = %.10f)\n",
                                  p->proSpheroid->sphereName.data ? p->proSpheroid->sphereName.data : "(unnamed)",
                                  p->proSpheroid->a, p->proSpheroid->eSquared);
                if (p->proSpheroid->datum && p->proSpheroid->datum->datumname.data)
                    text += std::string("Datum: ") + p->proSpheroid->datum->datumname.data + "\n";
            }
        }
        part->value.swap(text);
    } OML_NO_ROOM(__func__, err)
}

extern "C" Kprj_ProParameters *ktc_PrjEditorParameters(void) { return chooserParameters; }
extern "C" int32_t ktc_PrjEditorIsOld(void) { return chooserIsOld; }
extern "C" int32_t ktc_PrjEditorOpenCount(void) { return chooserOpenings; }
extern "C" void ktc_PrjEditorFailNext(void) { chooserFailNext = true; }

extern "C" int32_t ktc_PrjEditorClose(int32_t accepted)
{
    if (!chooserParameters) return -1;
    Koml_PrjEditorCallback callback = chooserCallback;
    void *data = chooserData;
    chooserParameters = nullptr;
    chooserCallback = nullptr;
    chooserData = nullptr;
    if (!callback) return 0;
    OmlCommandScope scope;
    return omlForeign([&] { return callback(data, accepted ? 1 : 0); });
}

/* ---- ASCII import ---- */

bool omlImportActive = false;

namespace {
/* The fields of a line: with separator 0 at runs of blanks, tabs and
 * commas; else at every separator, each field trimmed of blanks and tabs
 * (empty fields count). */
std::vector<std::string> splitFields(const std::string &line, char separator)
{
    std::vector<std::string> fields;
    if (separator == 0) {
        std::string f;
        bool in = false;
        for (char c : line) {
            if (c == ' ' || c == '\t' || c == ',') {
                if (in) fields.push_back(f);
                f.clear();
                in = false;
            } else {
                f += c;
                in = true;
            }
        }
        if (in) fields.push_back(f);
        return fields;
    }
    size_t from = 0;
    for (;;) {
        size_t at = line.find(separator, from);
        std::string f = line.substr(from, at == std::string::npos ? std::string::npos : at - from);
        size_t a = f.find_first_not_of(" \t"), b = f.find_last_not_of(" \t");
        fields.push_back(a == std::string::npos ? std::string() : f.substr(a, b - a + 1));
        if (at == std::string::npos) break;
        from = at + 1;
    }
    return fields;
}

/* A field that is wholly one finite number. */
bool finiteNumber(const std::string &text, double &value)
{
    if (text.empty()) return false;
    char *end = nullptr;
    errno = 0;
    value = strtod(text.c_str(), &end);
    return end == text.c_str() + text.size() && std::isfinite(value);
}

/* The longest line the import takes, its line end aside. */
const size_t kImportLineMax = 65536;

/* The file's bytes through a buffer of its own, line by line. */
struct LineReader {
    FILE *in;
    std::vector<char> buf;
    size_t length = 0, position = 0;
    explicit LineReader(FILE *file) : in(file), buf(65536) {}
};

/* Reads the next line (without its '\n' and a '\r' before it) into
 * `line`: 1 a line, 0 the end of the file, -1 a line longer than
 * kImportLineMax, whose bytes are passed over and not kept (so that the
 * memory a line takes stays bounded whatever the file holds). */
int readLine(LineReader &r, std::string &line)
{
    line.clear();
    bool any = false, tooLong = false;
    for (;;) {
        if (r.position == r.length) {
            r.length = fread(r.buf.data(), 1, r.buf.size(), r.in);
            r.position = 0;
            if (r.length == 0) break;
        }
        any = true;
        const char *from = r.buf.data() + r.position;
        const size_t left = r.length - r.position;
        const char *end = (const char *)memchr(from, '\n', left);
        const size_t take = end ? (size_t)(end - from) : left;
        /* one byte over the bound may be the '\r' of a "\r\n" end */
        if (!tooLong && line.size() + take <= kImportLineMax + 1) line.append(from, take);
        else tooLong = true;
        r.position += take + (end ? 1 : 0);
        if (end) break;
    }
    if (!line.empty() && line.back() == '\r') line.pop_back();
    if (tooLong || line.size() > kImportLineMax) {
        line.clear();
        return -1;
    }
    return any ? 1 : 0;
}

/* Opens a file for reading when it is a regular file, never waiting on a
 * named pipe: null with errno set, or with *notRegular for a folder, a
 * device, a pipe or a socket. */
FILE *regularFileOpen(const char *file, bool *notRegular)
{
    *notRegular = false;
    /* a pipe is refused before it is opened: even an open that does not
     * wait hands a writer waiting at its other end a reader */
    struct stat st;
    if (stat(file, &st) == 0 && !S_ISREG(st.st_mode)) {
        *notRegular = true;
        return nullptr;
    }
    /* what is opened may differ from what was looked at */
    int fd = open(file, O_RDONLY | O_NONBLOCK | O_CLOEXEC);
    if (fd < 0) return nullptr;
    FILE *in = nullptr;
    if (fstat(fd, &st) != 0 || !S_ISREG(st.st_mode)) {
        *notRegular = true;
    } else {
        int flags = fcntl(fd, F_GETFL);
        if (flags != -1 && fcntl(fd, F_SETFL, flags & ~O_NONBLOCK) != -1) in = fdopen(fd, "rb");
    }
    if (!in) {
        int e = errno;
        close(fd);
        errno = e;
    }
    return in;
}

void rowSkipped(const char *file, int32_t lineNumber, const std::string &why)
{
    Kerr_ErrorReport *note = nullptr;
    KERR_RAISE_AS("koml_ImportASCIIDataFromFile", &note, 1, nullptr, "%s line %d skipped: %s", file,
                  (int)lineNumber, why.c_str());
    kerr_PrintErrorReport(note, 1, nullptr);
    kerr_DeleteErrorReportEx(&note);
}
} // namespace

namespace {
/* What a read holds while it runs, given back however it ends: the file,
 * the runtime's state of an import and the deferred frees. */
struct ImportRun {
    FILE *in;
    OmlCommandScope scope;
    explicit ImportRun(FILE *file) : in(file) { omlImportActive = true; }
    ~ImportRun()
    {
        omlImportActive = false;
        if (in) fclose(in);
    }
    ImportRun(const ImportRun &) = delete;
    ImportRun &operator=(const ImportRun &) = delete;
};

/* Reads the file's lines and gives each good one to the columns; the
 * number of lines given, or -1 with the read failure's report. */
int32_t importLines(const char *file, int32_t count, const Koml_ImportColumn *columns, FILE *in,
                    Kerr_ErrorReport **err)
{
    /* the file field of each column: the person's choice, else the i-th */
    std::vector<int32_t> take((size_t)count);
    for (int32_t i = 0; i < count; ++i) take[(size_t)i] = i < (int32_t)importFields.size() ? importFields[(size_t)i] : i;

    std::string line;
    std::vector<double> numbers((size_t)count);
    int32_t lineNumber = 0, rows = 0;
    LineReader reader(in);
    for (int got; (got = readLine(reader, line)) != 0;) {
        ++lineNumber;
        if (lineNumber <= importSkip) continue;
        if (got < 0) {
            rowSkipped(file, lineNumber, "it is longer than " + std::to_string(kImportLineMax) + " bytes");
            continue;
        }
        if (line.find('\0') != std::string::npos) {
            rowSkipped(file, lineNumber, "it holds a NUL byte");
            continue;
        }
        std::vector<std::string> fields = splitFields(line, importSeparator);
        bool blank = line.find_first_not_of(" \t,") == std::string::npos;
        if (blank || (!fields.empty() && !fields[0].empty() && fields[0][0] == '#')) continue;
        /* the whole row is checked before any column takes a value */
        std::string why;
        for (int32_t i = 0; i < count && why.empty(); ++i) {
            int32_t field = take[(size_t)i];
            if (field < 0) continue;
            const char *title = columns[i].title ? columns[i].title : "";
            if ((size_t)field >= fields.size())
                why = "no field " + std::to_string(field + 1) + " for \"" + std::string(title) + "\"";
            else if (columns[i].kind == 1 && !finiteNumber(fields[(size_t)field], numbers[(size_t)i]))
                why = "\"" + std::string(title) + "\" is not a finite number";
        }
        if (!why.empty()) {
            rowSkipped(file, lineNumber, why);
            continue;
        }
        for (int32_t i = 0; i < count; ++i) {
            int32_t field = take[(size_t)i];
            if (field < 0) continue;
            if (columns[i].kind == 1)
                omlForeign([&] {
                    reinterpret_cast<Koml_ImportNumberCallback>(columns[i].callback)(numbers[(size_t)i],
                                                                                      columns[i].clientData);
                });
            else
                omlForeign([&] {
                    reinterpret_cast<Koml_ImportTextCallback>(columns[i].callback)(fields[(size_t)field].c_str(),
                                                                                    columns[i].clientData);
                });
        }
        ++rows;
    }
    if (ferror(in)) {
        KERR_RAISE_AS("koml_ImportASCIIDataFromFile", err, 2, nullptr, "Cannot read %s: %s", file, strerror(errno));
        return -1;
    }
    return rows;
}
} // namespace

extern "C" char *koml_ImportASCIIDataFromFile(const char *file, int32_t count, const Koml_ImportColumn *columns,
                                              Kerr_ErrorReport **err)
{
    KERR_CLEAR(err);
    if (!file || count < 1 || !columns) {
        KERR_RAISE(err, 2, nullptr, "Nothing to import");
        return nullptr;
    }
    for (int32_t i = 0; i < count; ++i)
        if (!columns[i].callback || (columns[i].kind != 0 && columns[i].kind != 1)) {
            KERR_RAISE(err, 2, nullptr, "Import column %d has no callback or an unknown kind", (int)i);
            return nullptr;
        }
    try {
        /* what was asked for is recorded once the import has ended, not
         * by an import that found no room */
        std::string asked = file;
        if (importCancel) {
            importCancel = false;
            importLastFile.swap(asked);
            return nullptr;
        }
        bool notRegular = false;
        FILE *in = regularFileOpen(file, &notRegular);
        if (!in) {
            if (notRegular) KERR_RAISE(err, 2, nullptr, "Cannot open %s: it is not a regular file", file);
            else KERR_RAISE(err, 2, nullptr, "Cannot open %s: %s", file, strerror(errno));
            importLastFile.swap(asked);
            return nullptr;
        }
        int32_t rows;
        {
            ImportRun run(in);
            rows = importLines(file, count, columns, in, err);
        }
        char *name = rows >= 1 ? kstr_Duplicate(file) : nullptr;
        if (rows >= 1 && !name) {
            omlOutOfMemory(__func__, err);
            return nullptr;
        }
        importLastFile.swap(asked);
        return name;
    } OML_NO_ROOM(__func__, err)
    return nullptr;
}

extern "C" void ktc_ImportFieldsSet(const int32_t *fields, int32_t count)
{
    try {
        std::vector<int32_t> chosen;
        for (int32_t i = 0; fields && i < count; ++i) chosen.push_back(fields[i]);
        importFields.swap(chosen);
    } OML_NO_ROOM_SHOWN(__func__)
}
extern "C" void ktc_ImportSkipLinesSet(int32_t lines) { importSkip = lines > 0 ? lines : 0; }
extern "C" void ktc_ImportSeparatorSet(char separator) { importSeparator = separator; }
extern "C" void ktc_ImportCancelNext(void) { importCancel = true; }
extern "C" const char *ktc_ImportLastFile(void) { return importLastFile.c_str(); }

/* ---- attribute editor ---- */

extern "C" void kced_Init(void *toolkit, Kerr_ErrorReport **err)
{
    KERR_CLEAR(err);
    if (cedFailNext) {
        cedFailNext = false;
        cedReady = false;
        KERR_RAISE(err, 2, nullptr, "The cell editor cannot be initialised");
        return;
    }
    cedReady = true;
}

extern "C" Kced_Editor *kced_NewEditor(int32_t count, const Kced_FileRecord *record)
{
    if (!cedReady || count != 3 || !record || !record->fileName) return nullptr;
    try {
        std::unique_ptr<Kced_Editor> e(new Kced_Editor());
        e->file = record->fileName;
        e->layer = record->layer ? record->layer : "";
        editors.insert(e.get());
        return e.release();
    } catch (const std::bad_alloc &) {
        return nullptr; /* no room: no editor */
    } catch (const std::length_error &) {
        return nullptr;
    }
}

extern "C" void kced_SetEditorOptions(Kced_Editor *editor, Kerr_ErrorReport **err, ...)
{
    KERR_CLEAR(err);
    if (!editor || !editors.count(editor)) {
        KERR_RAISE(err, 2, nullptr, "Not an open cell editor");
        return;
    }
    va_list ap;
    va_start(ap, err);
    for (;;) {
        const char *name = va_arg(ap, const char *);
        if (!name) break;
        void *value = va_arg(ap, void *);
        if (strcmp(name, "SetCloseCallBack") == 0) editor->close = reinterpret_cast<Kced_CloseCallback>(value);
        else if (strcmp(name, "SetCloseData") == 0) editor->closeData = value;
        else {
            KERR_RAISE(err, 2, nullptr, "Unknown cell editor option %s", name);
            break;
        }
    }
    va_end(ap);
}

extern "C" void kced_OpenNewFile(Kced_Editor *editor, int32_t count, const Kced_FileRecord *record,
                                 Kerr_ErrorReport **err)
{
    KERR_CLEAR(err);
    if (!editor || !editors.count(editor)) {
        KERR_RAISE(err, 2, nullptr, "Not an open cell editor");
        return;
    }
    if (count != 3 || !record || !record->fileName) {
        KERR_RAISE(err, 2, nullptr, "A cell editor file record of %d fields", (int)count);
        return;
    }
    try {
        /* both texts are made before either is kept */
        std::string file = record->fileName, layer = record->layer ? record->layer : "";
        editor->file.swap(file);
        editor->layer.swap(layer);
    } OML_NO_ROOM(__func__, err)
}

extern "C" void ktc_CedInitFailNext(void) { cedFailNext = true; }
extern "C" int32_t ktc_CedOpenCount(void) { return (int32_t)editors.size(); }
extern "C" const char *ktc_CedFile(Kced_Editor *e) { return e && editors.count(e) ? e->file.c_str() : nullptr; }
extern "C" const char *ktc_CedLayer(Kced_Editor *e) { return e && editors.count(e) ? e->layer.c_str() : nullptr; }

extern "C" int32_t ktc_CedClose(Kced_Editor *e)
{
    if (!e || !editors.count(e)) return -1;
    editors.erase(e);
    std::unique_ptr<Kced_Editor> gone(e);
    int32_t code = 0;
    if (e->close) {
        Kerr_ErrorReport *report = nullptr;
        {
            OmlCommandScope scope;
            code = omlForeign([&] { return e->close(e->closeData, &report); });
        }
        if (report) {
            kerr_PrintErrorReport(report, 0, nullptr);
            kerr_DeleteErrorReportEx(&report);
        }
    }
    return code;
}

/* ---- transform editor ---- */

extern "C" void *kmod_XFormIsEditable(const Kxfr_XForm *transform)
{
    if (!transform || !xformEditable) return nullptr;
    /* the editor list: a count and the editors' codes (one editor, code 1) */
    auto *block = static_cast<int32_t *>(kmsc_HeapMalloc(2 * sizeof(int32_t)));
    if (!block) return nullptr;
    block[0] = 1;
    block[1] = 1;
    return block;
}

extern "C" Kxfr_XForm *kmod_XFormEdit(const Kxfr_XForm *transform, void *editorList, Kerr_ErrorReport **err)
{
    KERR_CLEAR(err);
    if (!transform || !editorList) {
        KERR_RAISE(err, 2, nullptr, "No transform or editor to edit with");
        return nullptr;
    }
    ++xformEdits;
    if (xformFail) {
        KERR_RAISE(err, 2, nullptr, "The transform editor failed");
        return nullptr;
    }
    if (!xformResult) return nullptr;
    Kerr_ErrorReport *local = nullptr;
    Kxfr_XForm *copy = kxfr_XFormCopy(xformResult, 0, &local);
    if (local) KERR_RAISE(err, 2, local, "Cannot hand out the edited transform");
    return copy;
}

extern "C" void ktc_XFormEditableSet(int32_t editable) { xformEditable = editable; }

extern "C" void ktc_XFormEditResultSet(const Kxfr_XForm *result, int32_t fail)
{
    kxfr_XFormFree(&xformResult, nullptr);
    xformResult = result ? kxfr_XFormCopy(result, 0, nullptr) : nullptr;
    xformFail = fail;
}

extern "C" int32_t ktc_XFormEditCount(void) { return xformEdits; }

extern "C" int32_t koml_WindowsVersionGet(void) { return windowsVersion; }
extern "C" void ktc_WindowsVersionSet(int32_t version) { windowsVersion = version; }
