// Fuzz target of the dialog-script parser: any bytes, as a script file, are
// parsed; the parse gives a result or a report, never both, and a result
// frees cleanly. Nothing of the toolkit heap may be left behind.
#include "host/scriptui/koml.h"

#include "host/hostcore/kerr.h"
#include "host/hostcore/kmsc_testctl.h"

#include <cstdint>
#include <cstdio>
#include <cstdlib>
#include <string>
#include <unistd.h>

extern "C" int LLVMFuzzerTestOneInput(const uint8_t *data, size_t size)
{
    const char *dir = getenv("TARVEX_TMPDIR");
    static const std::string path =
        std::string(dir && *dir ? dir : "/tmp") + "/koml_parse_fuzz_" + std::to_string(getpid()) + ".oml";
    FILE *f = fopen(path.c_str(), "wb");
    if (!f) return 0;
    fwrite(data, 1, size, f);
    fclose(f);
    int64_t live = ktc_HeapLiveBlocks();
    Kerr_ErrorReport *err = nullptr;
    Koml_ParseResult *r = koml_ParseVa(nullptr, path.c_str(), nullptr, &err, KOML_BIND_END);
    if ((r == nullptr) == (err == nullptr)) abort();
    kerr_DeleteErrorReportEx(&err);
    koml_ParseResultFree(r);
    if (ktc_HeapLiveBlocks() != live) abort();
    return 0;
}
