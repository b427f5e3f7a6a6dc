/*
 * The demonstration job: runs what the toolkit can do so far, end to end,
 * and prints what it did. It grows with the system; in the end it is the
 * whole workflow on a synthetic block.
 */
#include "host/hostcore/kerr.h"
#include "host/hostcore/kmsc.h"
#include "host/hostcore/kmsc_testctl.h"
#include "host/hostcore/kstr.h"

#include <cstdio>

static void demonstrateReports(void)
{
    Kerr_ErrorReport *inner = nullptr, *outer = nullptr;
    KERR_RAISE(&inner, 2, nullptr, "Cannot open %s", "missing.blk");
    KERR_RAISE(&outer, 2, inner, "Block file could not be read");
    printf("error report chain as the host shows it:\n");
    kerr_PrintErrorReport(outer, 1, nullptr);
    kerr_DeleteErrorReportEx(&outer);
}

int main(void)
{
    int64_t live = ktc_HeapLiveBlocks();
    demonstrateReports();
    Kstr_StringList *titles = nullptr;
    Kerr_ErrorReport *err = nullptr;
    titles = kstr_StringListAppend(titles, "Frame Camera", &err);
    titles = kstr_StringListAppend(titles, "Digital Camera", &err);
    printf("string list of %d titles\n", titles ? (int)titles->count : 0);
    kstr_StringListDelete(titles);
    printf("toolkit heap: %lld live blocks at the end (%lld at the start)\n",
           (long long)ktc_HeapLiveBlocks(), (long long)live);
    return ktc_HeapLiveBlocks() == live ? 0 : 1;
}
