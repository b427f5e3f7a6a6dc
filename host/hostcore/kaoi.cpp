/*
 * Areas of interest read from node-tree files, and the pixel test the
 * statistics use.
 */
#include "host/hostcore/kaoi.h"
#include "host/hostcore/kmif.h"
#include "host/hostcore/kmsc.h"

#include <cstring>

/* The stored form: two counted double arrays. */
#pragma pack(push, 4)
typedef struct StoredPolygon {
    // Field order and packing follow the design declared in the read and write functions below:
    // each counted array is a 4-byte count directly followed by its pointer. With the default
    // packing a 64-bit build would put padding after each count, and the arrays would no longer
    // line up.
    int32_t columnCount;
    double *columns;
    int32_t rowCount;
    double *rows;
} StoredPolygon;
#pragma pack(pop)

extern "C" Kaoi_AreaOfInterest *kaoi_ReadAoiFromHfaFile(Khfa_File *file, const char *path, int32_t flags)
{
    Kerr_ErrorReport *local = nullptr;
    StoredPolygon stored;
    Kaoi_AreaOfInterest *area = nullptr;
    // Both array pointers start as null, so an array that was not filled in is never a stray
    // pointer in the frees at the end.
    memset(&stored, 0, sizeof stored);
    if (!file) return nullptr;
    Kmif_Design *design = kmif_DesignCreate(khfa_FileDictionary(file), "Kaoi_Polygon", &local, KMIF_COUNTED_DOUBLE,
                                            "columns", KMIF_COUNTED_DOUBLE, "rows", KMIF_END);
    // A missing node and a failed read end alike: the report is dropped and the caller only sees
    // null.
    if (!design || !khfa_ObjectRead(file, path, "AOI", 12, &stored, design, &local)) {
        kerr_DeleteErrorReportEx(&local);
        return nullptr;
    }
    // The pixel test indexes both arrays with one count, so unequal counts would make it read past
    // the shorter one.
    if (stored.columnCount >= 3 && stored.columnCount == stored.rowCount) {
        area = (Kaoi_AreaOfInterest *)kmsc_HeapMalloc(sizeof *area);
        if (area) {
            area->count = stored.columnCount;
            // The arrays move into the area without a copy; from here kaoi_AreaOfInterestDelete
            // frees them.
            area->columns = stored.columns;
            area->rows = stored.rows;
            return area;
        }
    }
    // Reached when the polygon is refused or the area record cannot be allocated; nobody has taken
    // the arrays, so they are freed here.
    kmsc_HeapFree(stored.columns);
    kmsc_HeapFree(stored.rows);
    return nullptr;
}

extern "C" void kaoi_AreaOfInterestDelete(Kaoi_AreaOfInterest *area)
{
    if (!area) return;
    kmsc_HeapFree(area->columns);
    kmsc_HeapFree(area->rows);
    kmsc_HeapFree(area);
}

extern "C" int32_t kaoi_AreaContains(const Kaoi_AreaOfInterest *area, double column, double row)
{
    if (!area || area->count < 3) return 0;
    int32_t inside = 0;
    // j trails i by one vertex and starts at the last, which makes the closing edge part of the
    // walk.
    for (int32_t i = 0, j = area->count - 1; i < area->count; j = i++) {
        double xi = area->columns[i], yi = area->rows[i], xj = area->columns[j], yj = area->rows[j];
        // Flips for each edge that crosses the pixel's row to the right of it. The first test also
        // rules out horizontal edges, so yj - yi is not zero. For the square (0,0) (4,0) (4,4)
        // (0,4) and the point (2,2), only the edge at column 4 flips, giving 1. A point on the
        // left edge counts as inside, one on the right edge as outside.
        if ((yi > row) != (yj > row) && column < (xj - xi) * (row - yi) / (yj - yi) + xi) inside = !inside;
    }
    return inside;
}

extern "C" void ktc_AoiFileWrite(const char *fileName, const double *columns, const double *rows, int32_t count,
                                 Kerr_ErrorReport **err)
{
    KERR_CLEAR(err);
    Kerr_ErrorReport *local = nullptr;
    Khfa_File *file = khfa_FileCreate(fileName, nullptr, &local, 0);
    if (!file) {
        KERR_RAISE(err, 2, local, "Cannot create the area file %s", fileName ? fileName : "(null)");
        return;
    }
    Kmif_Design *design = kmif_DesignCreate(khfa_FileDictionary(file), "Kaoi_Polygon", &local, KMIF_COUNTED_DOUBLE,
                                            "columns", KMIF_COUNTED_DOUBLE, "rows", KMIF_END);
    // The casts only fit the caller's arrays to the record's field types; the arrays stay the
    // caller's and are not freed here.
    StoredPolygon stored = {count, (double *)columns, count, (double *)rows};
    if (!design || !khfa_ObjectWrite(file, ":", "AOI", "Kaoi_Polygon", KHFA_PLACE_LAST_CHILD, &stored, design, &local))
        KERR_RAISE(err, 2, local, "Cannot write the area file %s", fileName);
    khfa_FileClose(file, nullptr);
}
