// Fuzz target of the cell arrays' column formats: the first byte chooses
// the column's type and whether the type is set before or after the
// format, the next eight bytes are the value a double column's cell gets,
// the rest is the format text. Whatever is accepted, every cell of the
// table is then shown through its format; a refusal comes with a report
// and leaves the column's format as it was.
#include "host/scriptui/keui_cellarray.h"
#include "host/scriptui/koml.h"
#include "host/scriptui/koml_testctl.h"

#include "host/hostcore/kerr.h"

#include <cstdint>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <string>
#include <unistd.h>

namespace {

double cellValue = 0.0;

int32_t getDouble(void *, int32_t, int32_t, double *out)
{
    *out = cellValue;
    return 1;
}

int32_t getColour(void *, int32_t, int32_t, double *out)
{
    for (int i = 0; i < 4; i++) out[i] = cellValue;
    return 1;
}

int32_t getText(void *, int32_t, int32_t, char *buffer, int32_t size)
{
    snprintf(buffer, (size_t)size, "text");
    return 1;
}

int32_t getListText(void *, int32_t, int32_t, char *buffer)
{
    snprintf(buffer, 8, "choice");
    return 1;
}

Koml_Part *theTable()
{
    static Koml_Part *table = nullptr;
    if (table) return table;
    const char *dir = getenv("TARVEX_TMPDIR");
    std::string path = std::string(dir && *dir ? dir : "/tmp") + "/cellarray_format_fuzz_" +
                       std::to_string(getpid()) + ".oml";
    FILE *f = fopen(path.c_str(), "w");
    if (!f) abort();
    fputs("frame f {\n  cellarray table\n}\n", f);
    fclose(f);
    Koml_ParseResult *result = koml_ParseVa(nullptr, path.c_str(), nullptr, nullptr, KOML_BIND_END);
    unlink(path.c_str());
    if (!result) abort();
    table = koml_PartFind(result, "f:table", nullptr);
    koml_FrameDisplay(koml_PartFind(result, "f", nullptr), nullptr);
    return table;
}

} // namespace

extern "C" int LLVMFuzzerTestOneInput(const uint8_t *data, size_t size)
{
    if (size < 9) return 0;
    static const char *types[] = {"double", "color", "text", "valuelist", "exclusive"};
    const char *type = types[data[0] % 5];
    bool typeFirst = (data[0] / 5) % 2 == 0;
    memcpy(&cellValue, data + 1, sizeof cellValue);
    std::string format((const char *)data + 9, size - 9);
    format = format.c_str(); /* up to a NUL, as a C text */

    Koml_Part *table = theTable();
    keui_CellArrayInstall(table);
    Kerr_ErrorReport *err = nullptr;
    koml_SetParameters(table, &err, "rowcount", 2, "columncount", 2, "column", 0, "columntype", "double",
                       "getcellvalue", (void *)getDouble, "column", 1, (char *)nullptr);
    if (err) abort();
    void *get = strcmp(type, "color") == 0       ? (void *)getColour
                : strcmp(type, "double") == 0    ? (void *)getDouble
                : strcmp(type, "valuelist") == 0 ? (void *)getListText
                : strcmp(type, "text") == 0      ? (void *)getText
                                                 : nullptr;
    if (typeFirst) {
        koml_SetParameters(table, &err, "columntype", type, "getcellvalue", get, (char *)nullptr);
        if (err) abort();
        koml_SetParameters(table, &err, "columnformat", format.c_str(), (char *)nullptr);
        if (err && strcmp(ktc_CAColumnSetting(table, 1, "format"), "default") != 0) abort();
    } else {
        koml_SetParameters(table, &err, "columnformat", format.c_str(), (char *)nullptr);
        if (err && strcmp(ktc_CAColumnSetting(table, 1, "format"), "default") != 0) abort();
        kerr_DeleteErrorReportEx(&err);
        koml_SetParameters(table, &err, "columntype", type, "getcellvalue", get, (char *)nullptr);
        if (err && strcmp(ktc_CAColumnSetting(table, 1, "type"), "double") != 0) abort();
    }
    kerr_DeleteErrorReportEx(&err);
    keui_CAUpdateAll(table);
    return 0;
}
