/*
 * Map projections of the toolkit: the projection parameters record, the map
 * info record, counted strings, prepared projections that convert map
 * coordinates to and from geographic coordinates, and unit conversion by
 * unit name.
 *
 * Records: Kprj_CharStr, Kprj_Datum, Kprj_Spheroid, Kprj_ProParameters and
 * Kprj_MapInfo are stored records (MIF-described, hence packed to 4 bytes);
 * each owns what its pointers point to. Kprj_Projection is a run-time
 * record made by kprj_ProjectionInit and freed by kprj_ProjectionFree.
 *
 * Coordinates: geographic coordinates are longitude, latitude in radians;
 * map coordinates of a projection are metres (the units of a block or map
 * are applied separately, by kprj_PointsConvertByUnitName). Point arrays
 * are count pairs x, y (x = easting or longitude) of doubles, one after the
 * other.
 */
#ifndef HOSTCORE_KPRJ_H
#define HOSTCORE_KPRJ_H

#include <stdint.h>
#include "host/hostcore/kerr.h"
#include "host/hostcore/kint.h"

#ifdef __cplusplus
extern "C" {
#endif

#pragma pack(push, 4)

/* A counted string: count = length + 1 (0 and a null data for none). */
typedef struct Kprj_CharStr {
    int32_t count;
    char *data;
} Kprj_CharStr;

typedef struct Kprj_Datum {
    Kprj_CharStr datumname;
} Kprj_Datum;

typedef struct Kprj_Spheroid {
    Kprj_CharStr sphereName;
    double a;             /* semi-major axis, metres */
    double eSquared;      /* squared first eccentricity, 0 <= e2 < 1 */
    Kprj_Datum *datum;    /* may be null */
} Kprj_Spheroid;

/* Projection types. */
enum { KPRJ_INTERNAL = 0, KPRJ_EXTERNAL = 1 };

/* Projection numbers of internal projections. */
enum {
    KPRJ_GEOGRAPHIC = 0,
    KPRJ_UTM = 1,
    KPRJ_STATE_PLANE = 2,
    KPRJ_LAMBERT_CONFORMAL_CONIC = 4,
    KPRJ_MERCATOR = 5,
    KPRJ_TRANSVERSE_MERCATOR = 9
};

/* Meaning of proParams[] (angles in radians, distances in metres):
 *   Transverse Mercator: [2] scale factor at the central meridian (0 = 1),
 *     [4] central meridian, [5] latitude of origin, [6] false easting,
 *     [7] false northing.
 *   Lambert Conformal Conic and State Plane: [2] first standard parallel,
 *     [3] second standard parallel, [4] central meridian, [5] latitude of
 *     origin, [6] false easting, [7] false northing.
 *   Mercator: [4] central meridian, [5] latitude of true scale, [6] false
 *     easting, [7] false northing.
 *   UTM: none; proZone is the zone 1..60, negative for the southern
 *     hemisphere.
 *   Geographic: none. */
#define KPRJ_PARAM_COUNT 15

typedef struct Kprj_ProParameters {
    int32_t proType;          /* KPRJ_INTERNAL or KPRJ_EXTERNAL */
    int32_t proNumber;        /* KPRJ_GEOGRAPHIC ... for internal projections */
    Kprj_CharStr proName;     /* "UTM", "State Plane", ... */
    int32_t proZone;
    double proParams[KPRJ_PARAM_COUNT];
    Kprj_Spheroid *proSpheroid; /* may be null (then no projection can be prepared) */
} Kprj_ProParameters;

typedef struct Kprj_Coordinate {
    double x;
    double y;
} Kprj_Coordinate;

typedef struct Kprj_Size {
    double width;
    double height;
} Kprj_Size;

/* Map info of a layer: map coordinates of the centres of the upper-left and
 * lower-right pixels, the pixel size, in `units`. */
typedef struct Kprj_MapInfo {
    Kprj_CharStr proName;
    Kprj_Coordinate upperLeftCenter;
    Kprj_Coordinate lowerRightCenter;
    Kprj_Size pixelSize;
    Kprj_CharStr units;
} Kprj_MapInfo;

#pragma pack(pop)

/* Converts `count` points of `in` into `out` (the same array converts in
 * place); returns 0, or -1 and a report when a point cannot be converted.
 * `data` is the projection's own `data`. */
typedef int32_t (*Kprj_PointConvert)(const double *in, void *data, double *out, int32_t count,
                                     Kerr_ErrorReport **err);

/* A prepared projection. `forward` converts geographic to map coordinates,
 * `inverse` map to geographic; either may be null for a projection that
 * lacks it (every projection made here has both; for Geographic both copy). */
typedef struct Kprj_Projection {
    Kprj_ProParameters *parameters; /* own copy */
    void *data;
    Kprj_PointConvert forward;
    Kprj_PointConvert inverse;
} Kprj_Projection;

/* One known projection name of the projection package. */
typedef struct Kprj_KnownProjection {
    struct Kprj_KnownProjection *next;
    const char *name;
} Kprj_KnownProjection;

/* The projection package of a toolkit: the list of projection names known. */
typedef struct Kprj_Package {
    Kprj_KnownProjection *head;
} Kprj_Package;

/* Makes the toolkit's projection package (once; later calls keep it). */
void kprj_Init(Kint_Toolkit *toolkit, Kerr_ErrorReport **err);

/* Counted strings. kprj_CharStrCreate replaces the content of `str` by a copy
 * of `text` (null: none); on failure `str` keeps its old content. */
void kprj_CharStrCreate(const char *text, Kprj_CharStr *str, Kerr_ErrorReport **err);
/* Frees the content of `str` and sets it to none. */
void kprj_CharStrFree(Kprj_CharStr *str);

/* A new record: internal, number 0 (Geographic), no name, zone 0, all
 * parameters 0, no spheroid. */
Kprj_ProParameters *kprj_ProParametersCreate(Kerr_ErrorReport **err);
/* A new record for a projection name of the package ("Geographic (Lat/Lon)",
 * "UTM", "State Plane", "Lambert Conformal Conic", "Mercator",
 * "Transverse Mercator"; case ignored), on the "WGS 84" spheroid and datum,
 * parameters 0 (UTM zone 1, scale factor 1 for Transverse Mercator). An
 * unknown name is a report. */
Kprj_ProParameters *kprj_ProParametersCreateByName(const char *name, Kerr_ErrorReport **err);
/* Deep copy of `source` into `destination` (its old content freed), or into a
 * new record when `destination` is null; returns the destination. A null
 * source is a report. On failure a given destination is left as it was. */
Kprj_ProParameters *kprj_ProParametersCopy(const Kprj_ProParameters *source, Kprj_ProParameters *destination,
                                           Kerr_ErrorReport **err);
/* Frees *parameters with everything it owns, and clears the pointer; null
 * accepted. */
void kprj_ProParametersFree(Kprj_ProParameters **parameters);
/* Non-zero when every field is equal (texts exactly, numbers exactly, the
 * spheroid and datum by content). Two nulls are equal. */
int32_t kprj_ProParametersEqual(const Kprj_ProParameters *a, const Kprj_ProParameters *b, Kerr_ErrorReport **err);

/*
 * Prepares `parameters` for conversion through PROJ. A record that PROJ
 * cannot take (an unsupported number, an external projection, no spheroid,
 * a bad spheroid, a UTM zone outside 1..60, parameters that PROJ refuses) is
 * a report naming the projection, and null. `toolkit` may be null.
 */
Kprj_Projection *kprj_ProjectionInit(Kint_Toolkit *toolkit, const Kprj_ProParameters *parameters,
                                     Kerr_ErrorReport **err);
/* Frees *projection and clears the pointer; null accepted. */
void kprj_ProjectionFree(Kprj_Projection **projection);
/* The projection's record of the given kind: "Kprj_ProParameters" gives its
 * parameters; any other kind, or a null projection, gives null. */
void *kprj_MapProjectionCSRGet(Kprj_Projection *projection, const char *kind);

/*
 * Converts `count` points (x, y pairs) of `in`, in `fromUnits`, to `toUnits`
 * into `out` (may be `in`). Both units must be lengths ("meters", "meter",
 * "feet", "us_survey_feet", "kilometers", "microns") or both angles
 * ("radians", "rad", "degrees", "deg", "dd"); "other" converts to and from
 * every unit unchanged. Names are matched ignoring case. An unknown name or a
 * length against an angle is a report, and `out` is not written.
 */
void kprj_PointsConvertByUnitName(const double *in, const char *fromUnits, double *out, const char *toUnits,
                                  int32_t count, Kerr_ErrorReport **err);
/* Metres (for a length) or radians (for an angle) in one unit of `units`;
 * 0 for an unknown name. *isAngle (may be null) tells the kind. "other": 1. */
double kprj_UnitFactor(const char *units, int32_t *isAngle);
/* The host's names of the unit "other" and of an unknown projection. */
const char *kprj_UnitsNameOther(void);
const char *kprj_ProjectionNameUnknown(void);

/*
 * The projection as a node of a node-tree file: node "Projection" below the
 * node at `parent` (":" for a block file), an object of the design
 * "Kprj_ProParameters" (with "Kprj_Spheroid" and "Kprj_Datum"), which the
 * write adds to the file's dictionary. Writing replaces an existing
 * "Projection" node there. Returns 1, or 0 with a report naming the file.
 */
typedef struct Khfa_File Khfa_File;
int32_t kprj_ProParametersWrite(Khfa_File *file, const char *parent, const Kprj_ProParameters *parameters,
                                Kerr_ErrorReport **err);
/*
 * Reads the "Projection" node below `parent` into a new record that the
 * caller frees with kprj_ProParametersFree. A file without that node gives
 * null and no report; a node that cannot be read (another design of that
 * name, damaged data) gives null and a report. `mode` and `flags` are not
 * used (callers pass 0).
 */
Kprj_ProParameters *kprj_ProParametersRead(Khfa_File *file, const char *parent, int32_t mode, int32_t flags,
                                           Kerr_ErrorReport **err);

/* Map info records. Setters replace the field; a null map info is a report. */
Kprj_MapInfo *kprj_MapInfoCreate(Kerr_ErrorReport **err);
void kprj_MapInfoFree(Kprj_MapInfo **mapInfo);
void kprj_MapInfoUpperLeftCenterSet(Kprj_MapInfo *mapInfo, double x, double y, Kerr_ErrorReport **err);
void kprj_MapInfoLowerRightCenterSet(Kprj_MapInfo *mapInfo, double x, double y, Kerr_ErrorReport **err);
void kprj_MapInfoPixelSizeSet(Kprj_MapInfo *mapInfo, double x, double y, Kerr_ErrorReport **err);
void kprj_MapInfoUnitsSet(Kprj_MapInfo *mapInfo, const char *units, Kerr_ErrorReport **err);
void kprj_MapInfoProjectionNameSet(Kprj_MapInfo *mapInfo, const char *name, Kerr_ErrorReport **err);

#ifdef __cplusplus
}
#endif

#endif
