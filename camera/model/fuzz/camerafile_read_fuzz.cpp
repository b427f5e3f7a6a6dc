// Fuzz target of the camera parameter file reader: any bytes, as a file,
// are read into a new record and into a filled one. A refused file must
// leave the filled record exactly as it was; whatever the reader takes,
// written and read back, reads back as itself, its name and description
// whole. No value read is NaN or infinite. Nothing may leak.
#include "camera/model/camera_file.h"
#include "host/hostcore/kmsc.h"
#include "host/hostcore/kmsc_testctl.h"
#include "host/hostcore/kstr.h"

#include <cmath>
#include <cstdint>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <string>
#include <unistd.h>

namespace {

// The process id in the name keeps fuzz processes running side by side off each other's files; an
// empty TARVEX_TMPDIR counts as unset.
std::string path(const char *stem)
{
    const char *dir = getenv("TARVEX_TMPDIR");
    return std::string(dir && *dir ? dir : "/tmp") + "/" + stem + "_" + std::to_string(getpid()) + ".cam";
}

// NaN matches NaN here, which plain == would deny, so a record holding one still equals its copy.
bool same(double a, double b) { return (std::isnan(a) && std::isnan(b)) || a == b; }

bool sameText(const Kpho_CountedString &a, const Kpho_CountedString &b)
{
    // The negations compare only whether each string is null, so strcmp below never gets one null
    // and one real pointer.
    if (a.count != b.count || !a.string != !b.string) return false;
    return !a.string || strcmp(a.string, b.string) == 0;
}

bool sameArray(const Camera_DoubleArray &a, const Camera_DoubleArray &b)
{
    // The counts must agree first, since the loop indexes both arrays by the count of a.
    if (a.count != b.count) return false;
    for (int32_t i = 0; i < a.count; i++)
        if (!same(a.values[i], b.values[i])) return false;
    return true;
}

bool sameCamera(const Camera_Info &a, const Camera_Info &b)
{
    return a.CameraIndex == b.CameraIndex && sameText(a.CameraName, b.CameraName) &&
           sameText(a.Description, b.Description) && same(a.FocalLength, b.FocalLength) &&
           same(a.XPrincipal, b.XPrincipal) && same(a.YPrincipal, b.YPrincipal) && same(a.k0, b.k0) &&
           same(a.k1, b.k1) && same(a.k2, b.k2) && a.UseFieldAngle == b.UseFieldAngle &&
           sameArray(a.Fiducials, b.Fiducials) && sameArray(a.Distortions, b.Distortions);
}

void cameraFree(Camera_Info *c)
{
    // The list call frees a lone record as a list of one. It gets the address of the local c, so
    // the caller's own pointer is not cleared.
    int32_t one = 1;
    if (c) CameraInfoListFree(&one, &c);
}

/* A record with texts, arrays and values of its own. */
Camera_Info *filled()
{
    Camera_Info *c = (Camera_Info *)kmsc_HeapMalloc(sizeof(Camera_Info));
    memset(c, 0, sizeof *c);
    c->CameraIndex = 4;
    c->CameraName.string = kstr_Duplicate("filled");
    // Counts include the terminating zero: "filled" has 6 characters and counts 7, the description
    // below has 15 and counts 16.
    c->CameraName.count = 7;
    c->Description.string = kstr_Duplicate("before the read");
    c->Description.count = 16;
    c->FocalLength = 153.25;
    c->XPrincipal = -0.012;
    c->YPrincipal = 0.008;
    c->k0 = 1e-5;
    c->k1 = -2e-9;
    c->k2 = 3e-13;
    c->UseFieldAngle = 1;
    c->Fiducials.count = 4;
    c->Fiducials.values = (double *)kmsc_HeapMalloc(4 * sizeof(double));
    for (int i = 0; i < 4; i++) c->Fiducials.values[i] = 100.0 + i;
    c->Distortions.count = 2;
    c->Distortions.values = (double *)kmsc_HeapMalloc(2 * sizeof(double));
    c->Distortions.values[0] = 50.0;
    c->Distortions.values[1] = 2.5;
    return c;
}

} // namespace

extern "C" int LLVMFuzzerTestOneInput(const uint8_t *data, size_t size)
{
    static const std::string input = path("camerafile_read_fuzz_in"), again = path("camerafile_read_fuzz_out");
    FILE *f = fopen(input.c_str(), "wb");
    if (!f) return 0;
    fwrite(data, 1, size, f);
    fclose(f);
    // The baseline for the leak check at the end, taken before the first read allocates anything.
    int64_t live = ktc_HeapLiveBlocks();

    Kerr_ErrorReport *err = nullptr;
    // With no record passed in, a refusal is a legitimate outcome, so the error is dropped;
    // cameraFree accepts null.
    cameraFree(CameraInfoFileRead(input.c_str(), nullptr, &err));
    kerr_DeleteErrorReportEx(&err);

    // Two separate calls give equal records that share no memory, so whatever the read does to one
    // cannot show in the other.
    Camera_Info *before = filled();
    Camera_Info *record = CameraInfoFileRead(input.c_str(), filled(), &err);
    if (!record) abort();
    // After a refusal the record must still match in texts, arrays and numbers.
    if (err && !sameCamera(*record, *before)) abort();
    kerr_DeleteErrorReportEx(&err);
    const double values[6] = {record->FocalLength, record->XPrincipal, record->YPrincipal,
                              record->k0,          record->k1,         record->k2};
    for (double v : values)
        if (!std::isfinite(v)) abort();
    Camera_Info *third = nullptr, *fourth = nullptr;
    // A refused input gets this far too, and then the filled record makes the round trip.
    CameraInfoFileWrite(again.c_str(), record, &err);
    if (err) abort();
    third = CameraInfoFileRead(again.c_str(), nullptr, &err);
    if (err || !third) abort();
    // Only the texts are held against the first record; the full comparison is between the third
    // and fourth, which both come from written files.
    if (strcmp(record->CameraName.string, third->CameraName.string) != 0 ||
        strcmp(record->Description.string, third->Description.string) != 0)
        abort();
    CameraInfoFileWrite(again.c_str(), third, &err);
    if (err) abort();
    fourth = CameraInfoFileRead(again.c_str(), nullptr, &err);
    if (err || !fourth) abort();
    if (!sameCamera(*third, *fourth)) abort();
    cameraFree(before);
    cameraFree(record);
    cameraFree(third);
    cameraFree(fourth);
    if (ktc_HeapLiveBlocks() != live) abort();
    return 0;
}
