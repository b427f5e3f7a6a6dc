/*
 * The seeded scene blocks of block_scene.h: layout, projection of every
 * point into every image by collinearity, the camera's radial distortion
 * inverted as the adjustment applies it, and the block in its units.
 */
#include "camera/triangulation/tests/support/block_scene.h"

#include "blockkit/core/accessors.h"
#include "blockkit/core/building.h"
#include "blockkit/core/loader.h"
#include "camera/model/tests/support/camera_fixture.h"
#include "host/hostcore/kint.h"
#include "host/hostcore/kmsc.h"
#include "host/hostcore/kstr.h"
#include "host/sensorlib/kpho_geometry.h"
#include "host/xformlib/kmod.h"

#include <cmath>
#include <cstring>
#include <random>
#include <vector>

namespace {

// Builds frame camera blocks for tests whose true geometry is known, and maps block coordinates
// back to the local frame. framesMake prepares the projection and tangent plane that toBlock
// needs, so it runs first. Stations are laid out before the ground points, because project tests a
// point against the stations already recorded in the truth. One seeded generator feeds the whole
// layout in program order, so adding or moving a draw changes what follows it for the same seed.
// sceneLocalOf undoes toBlock and relies on the topocentre kept in the truth.
const double kFocal = 152.4, kXp = 0.013, kYp = -0.021;
const double kK[3] = {2.0e-6, 3.0e-10, -1.0e-15};
/* pixel to film (mm about the fiducial centre): 0.012 mm pixels, sheared */
const double kAffine[6] = {-114.0, 0.012, 0.00001, 114.0, -0.000015, -0.012};
const int32_t kColumns = 19000, kRows = 19000;
const double kPi = 3.14159265358979323846;
const double kFeet = 0.3048;

// Heights stay between 140 and 260 m, varying around the 200 m that the station height also adds
// to H.
double terrain(double x, double y) { return 200.0 + 60.0 * sin(x / 700.0) * cos(y / 900.0); }

/* Pixel of a local ground point on an image, or false when it is outside
 * the format (or behind the camera). */
bool project(const std::array<double, 6> &e, const double g[3], bool distortion, double *col, double *row)
{
    double r[3][3];
    kpho_RotateAll(&e[3], r, 2);
    const double d[3] = {g[0] - e[0], g[1] - e[1], g[2] - e[2]};
    double c[3];
    // Multiplies by the transpose of r, which turns the ground difference into camera axes.
    for (int i = 0; i < 3; i++) c[i] = r[0][i] * d[0] + r[1][i] * d[1] + r[2][i] * d[2];
    // The camera looks along its negative z axis, so a visible point has c[2] below zero.
    // Rejecting zero as well keeps the division below defined.
    if (c[2] >= 0.0) return false;
    // For a level camera 1500 m above a point that lies 900 m along x, this gives 152.4 * 900 /
    // 1500 + 0.013 = 91.453 mm, which is near column 17121.
    const double x = -kFocal * c[0] / c[2] + kXp, y = -kFocal * c[1] / c[2] + kYp;
    /* Observed film point: x_obs (1 - (k0 + k1 r^2 + k2 r^4)) = ideal, r of x_obs. */
    double xo = x, yo = y;
    if (distortion)
        for (int it = 0; it < 20; it++) {
            // Fixed-point iteration: the factor needs the radius of the observed point, which is
            // the unknown, so each pass uses the last estimate. It settles quickly because the
            // correction is tiny: at r = 100 mm gk differs from 1 by about 4.9e-6, a shift of
            // roughly 0.0005 mm or 0.04 pixel.
            const double r2 = xo * xo + yo * yo;
            const double gk = 1.0 - (kK[0] + kK[1] * r2 + kK[2] * r2 * r2);
            xo = x / gk;
            yo = y / gk;
        }
    // The affine maps pixel to film, so its offsets are taken off and the 2 x 2 part is inverted
    // by its determinant, which the near-diagonal coefficients keep away from zero.
    const double fx = xo - kAffine[0], fy = yo - kAffine[3];
    const double det = kAffine[1] * kAffine[5] - kAffine[2] * kAffine[4];
    *col = (kAffine[5] * fx - kAffine[2] * fy) / det;
    *row = (-kAffine[4] * fx + kAffine[1] * fy) / det;
    // The margin of 200 pixels leaves room for measurement noise, which is added later without
    // another test against the format.
    return *col > 200.0 && *col < kColumns - 200.0 && *row > 200.0 && *row < kRows - 200.0;
}

// Owns the projection and the transform, so that each return of sceneBlock releases them. Hand it
// on by pointer or reference, since a copy would release the same objects twice. Both stay null
// for metres and feet.
struct Frames {
    Kprj_Projection *projection = nullptr;
    Kmod_TangentPlaneTransform *transform = nullptr;
    double a = 0.0, e2 = 0.0;
    ~Frames()
    {
        kprj_ProjectionFree(&projection);
        kmsc_HeapFree(transform);
    }
};

/* Block coordinates of a local point. */
std::array<double, 3> toBlock(const SceneSpec &spec, const Frames &f, const double g[3])
{
    // The plain units only shift the origin and scale. In feet a local x of 304.8 m becomes
    // 500304.8 / 0.3048, about 1641419.9.
    switch (spec.units) {
    case SCENE_METRES: return {g[0] + 500000.0, g[1] + 4000000.0, g[2]};
    case SCENE_FEET: return {(g[0] + 500000.0) / kFeet, (g[1] + 4000000.0) / kFeet, g[2] / kFeet};
    default: break;
    }
    double X, Y, Z, lon, lat, h;
    // The height has to go through the geocentric frame because the tangent plane leaves the
    // ellipsoid with distance: a point with z = 0 that is 3000 m from the topocentre has an
    // ellipsoidal height of about 0.7 m.
    kmod_TangentPlaneToGeocentric(g[0], g[1], g[2], &X, &Y, &Z, f.transform);
    kmod_GeocentricToGeographic(X, Y, Z, &lon, &lat, &h, f.e2, f.a);
    if (spec.units == SCENE_GEOGRAPHIC) return {lon * 180.0 / kPi, lat * 180.0 / kPi, h};
    double p[2] = {lon, lat};
    // The projection takes longitude and latitude in radians and overwrites them in place. The
    // height passes beside it, unchanged.
    f.projection->forward(p, f.projection->data, p, 1, nullptr);
    return {p[0], p[1], h};
}

// Metres and feet need no frames and succeed with *parameters still null. Otherwise the caller
// owns *parameters, on failure too, while whatever was already stored in f is released by its
// destructor. The topocentre is written into truth here, so truth must be reset before this call
// and not after it.
bool framesMake(const SceneSpec &spec, Frames *f, Kprj_ProParameters **parameters, SceneTruth *truth)
{
    if (spec.units == SCENE_METRES || spec.units == SCENE_FEET) return true;
    *parameters = kprj_ProParametersCreateByName(spec.units == SCENE_UTM ? "UTM" : "Geographic (Lat/Lon)", nullptr);
    if (!*parameters) return false;
    // Zone 33 spans 12 to 18 degrees east and so holds the topocentre at 15.3. sceneLocalOf must
    // set the same zone.
    if (spec.units == SCENE_UTM) (*parameters)->proZone = 33;
    f->projection = kprj_ProjectionInit(kint_GetInit(), *parameters, nullptr);
    if (!f->projection) return false;
    // The tangent plane uses the spheroid of the projection, otherwise the two conversions in
    // toBlock would not fit together.
    f->a = (*parameters)->proSpheroid->a;
    f->e2 = (*parameters)->proSpheroid->eSquared;
    truth->lon0 = 15.3 * kPi / 180.0;
    truth->lat0 = 47.2 * kPi / 180.0;
    f->transform = kmod_DeriveTp2GcTransform(truth->lon0, truth->lat0, 0.0, f->e2, f->a);
    return f->transform != nullptr;
}

} // namespace

FrameModelInfo *sceneModel(BlockData *b) { return b && b->Model ? (FrameModelInfo *)b->Model->ModelInfo : nullptr; }

// Runs the steps of toBlock backwards. For UTM and geographic scenes truth must come from
// sceneBlock with the same spec, as another topocentre would mean another tangent plane. The
// projection and transform are made and released on each call.
std::array<double, 3> sceneLocalOf(const SceneSpec &spec, const SceneTruth &truth, const std::array<double, 3> &b)
{
    switch (spec.units) {
    case SCENE_METRES: return {b[0] - 500000.0, b[1] - 4000000.0, b[2]};
    case SCENE_FEET: return {b[0] * kFeet - 500000.0, b[1] * kFeet - 4000000.0, b[2] * kFeet};
    default: break;
    }
    Kprj_ProParameters *parameters =
        kprj_ProParametersCreateByName(spec.units == SCENE_UTM ? "UTM" : "Geographic (Lat/Lon)", nullptr);
    if (spec.units == SCENE_UTM) parameters->proZone = 33;
    Kprj_Projection *projection = kprj_ProjectionInit(kint_GetInit(), parameters, nullptr);
    const double a = parameters->proSpheroid->a, e2 = parameters->proSpheroid->eSquared;
    double p[2] = {b[0], b[1]};
    // The inverse projection yields radians in place, while geographic block values are degrees
    // and still need converting.
    if (spec.units == SCENE_UTM) projection->inverse(p, projection->data, p, 1, nullptr);
    else {
        p[0] *= kPi / 180.0;
        p[1] *= kPi / 180.0;
    }
    Kmod_TangentPlaneTransform *t = kmod_DeriveTp2GcTransform(truth.lon0, truth.lat0, 0.0, e2, a);
    double X, Y, Z;
    std::array<double, 3> out;
    kmod_GeographicToGeocentric(p[0], p[1], b[2], &X, &Y, &Z, e2, a);
    kmod_GeocentricToTangentPlane(X, Y, Z, &out[0], &out[1], &out[2], t);
    kmsc_HeapFree(t);
    kprj_ProjectionFree(&projection);
    kprj_ProParametersFree(&parameters);
    return out;
}

// The caller owns the returned block. On failure what was made so far is released and *why is set.
// A grid point seen on fewer than two images is left out of both block and truth, so look ids up
// before using them.
BlockData *sceneBlock(const SceneSpec &spec, const std::string &file, SceneTruth *truth, std::string *why)
{
    Kerr_ErrorReport *err = nullptr;
    Frames frames;
    Kprj_ProParameters *parameters = nullptr;
    std::mt19937_64 gen(spec.seed);
    std::normal_distribution<double> normal(0.0, 1.0);
    *truth = SceneTruth();
    if (!framesMake(spec, &frames, &parameters, truth)) {
        *why = "the projection of the scene cannot be prepared";
        kprj_ProParametersFree(&parameters);
        return nullptr;
    }
    const char *hu = spec.units == SCENE_FEET ? "feet" : spec.units == SCENE_GEOGRAPHIC ? "degrees" : "meters";
    const char *vu = spec.units == SCENE_FEET ? "feet" : "meters";
    const char *au = spec.units == SCENE_METRES ? "radians" : "degrees";
    // Must agree with the angle unit named in au: radians for the metre scene, degrees for the
    // others.
    const double angleToBlock = spec.units == SCENE_METRES ? 1.0 : 180.0 / kPi;
    ExternalSetupData setup = {0, 0, 0.0, FALSE};
    BlockData *b = kpho_BlockInit(file.c_str(), hu, vu, au, parameters, "Frame Camera", &setup, &err);
    kprj_ProParametersFree(&parameters);
    if (!b || err) {
        *why = "the block cannot be made";
        kerr_DeleteErrorReportEx(&err);
        if (b) kpho_BlockDataFree(b, nullptr);
        return nullptr;
    }
    Warpinfo *w = b->Warpinfo;
    FrameModelInfo *m = sceneModel(b);
    if (spec.units == SCENE_UTM || spec.units == SCENE_GEOGRAPHIC) {
        w->TopocenterDefined = 1;
        w->CenterLon = truth->lon0;
        w->CenterLat = truth->lat0;
        m->EarthCurvatureIsApplied = 1;
    }

    /* Stations: strips along x, odd strips flown back. */
    const double H = 1500.0, base = 900.0, stripSpacing = 1500.0;
    int32_t id = 11;
    for (int32_t s = 0; s < spec.strips; s++)
        for (int32_t k = 0; k < spec.imagesPerStrip; k++, id++) {
            // The film reaches 114 mm from its centre, about 1122 m on the ground from 1500 m up.
            // Images 900 m apart therefore overlap by about 60 percent along a strip, and strips
            // 1500 m apart by about 33 percent. In odd strips only kappa turns by pi; x still
            // grows with k.
            std::array<double, 6> e = {k * base, s * stripSpacing, H + 200.0 + 10.0 * normal(gen),
                                       0.01 * normal(gen), 0.01 * normal(gen),
                                       (s % 2 ? kPi : 0.0) + 0.02 * normal(gen)};
            truth->stations[id] = e;
            const std::array<double, 3> pos = toBlock(spec, frames, e.data());
            ExternalFrameData f;
            memset(&f, 0, sizeof f);
            f.FocalLength = kFocal;
            f.XPrincipal = kXp;
            f.YPrincipal = kYp;
            std::string name = "/no/such/folder/scene" + std::to_string(id) + ".img";
            // The pointer refers to name, which must therefore stay alive until the image has been
            // added.
            f.ImageFileName = name.c_str();
            f.AffineIsPixelToFilm = 1;
            memcpy(f.Affine, kAffine, sizeof kAffine);
            for (int a = 0; a < 3; a++) f.Exterior[a] = pos[a];
            // Angles are scaled but not rotated, so in UTM and geographic scenes they still refer
            // to the tangent plane at the topocentre.
            for (int a = 3; a < 6; a++) f.Exterior[a] = e[a] * angleToBlock;
            kpho_BlockImageAdd(b, &f, id, 0, &err);
            kerr_DeleteErrorReportEx(&err);
            const int32_t index = w->ImageCount - 1;
            Image_data *image = kbgm_ImageGet(w, index);
            Camera_Frame *frame = (Camera_Frame *)kbgm_ModelGet(w, index);
            if (!image || !frame) {
                *why = "an image cannot be added";
                kpho_BlockDataFree(b, nullptr);
                return nullptr;
            }
            image->ImageColumns = kColumns;
            image->ImageRows = kRows;
            image->ExteriorOrientationExist = 0;
            frame->ExteriorSolution = 0;
            for (int a = 0; a < 6; a++) {
                // A fixed exterior takes no draws here, so the same seed gives different later
                // stations and points than a perturbed scene does.
                double v = spec.exteriorFixed ? 0.0 : (a < 3 ? spec.initialPosError : spec.initialAngError) * normal(gen);
                // Turns metres into degrees with a rounded Earth radius: 2 m becomes about 1.8e-5
                // degrees.
                if (spec.units == SCENE_GEOGRAPHIC && a < 2) v = v / 6.4e6 * 180.0 / kPi;
                if (spec.units == SCENE_FEET && a < 3) v /= kFeet;
                if (a >= 3) v *= angleToBlock;
                frame->InitExterior[a] = f.Exterior[a] + v;
                frame->Status[a] = spec.exteriorFixed ? EXTERIOR_STATUS_FIXED : EXTERIOR_STATUS_INIT;
                frame->StandardDeviation[a] = 0.0;
            }
        }
    b->ImageCount = w->ImageCount;
    if (spec.distortion) {
        // Set under the same flag that project receives, so that the camera describes the
        // distortion present in the pixels.
        m->Cameras[0].k0 = kK[0];
        m->Cameras[0].k1 = kK[1];
        m->Cameras[0].k2 = kK[2];
    }

    /* Points on a grid over the block, by kind. */
    const double x0 = -1000.0, y0 = -1000.0, spacing = 250.0;
    // The grid reaches 1000 m beyond the outer stations. With 4 images per strip (3 * 900 + 2000)
    // / 250 = 18.8 is cut to 18, which gives 19 columns; 2 strips give 15 rows.
    const int32_t nx = (int32_t)(((spec.imagesPerStrip - 1) * base + 2000.0) / spacing) + 1;
    const int32_t ny = (int32_t)(((spec.strips - 1) * stripSpacing + 2000.0) / spacing) + 1;
    for (int32_t j = 0; j < ny; j++)
        for (int32_t i = 0; i < nx; i++) {
            double g[3] = {x0 + i * spacing + 20.0 * normal(gen), y0 + j * spacing + 20.0 * normal(gen), 0.0};
            g[2] = terrain(g[0], g[1]);
            int32_t type = GCP_NONE, usage = GCP_TIE, pid = 5000 + j * nx + i;
            // Each special kind repeats every fourth column and row, about 1000 m apart. Their ids
            // start at 100 and those of ties at 5000, so ids stay distinct while the grid has no
            // more than 4900 cells.
            if (i % 4 == 0 && j % 4 == 0) type = GCP_FULL, usage = GCP_CONTROL, pid = 100 + j * nx + i;
            else if (i % 4 == 2 && j % 4 == 0) type = GCP_HORIZ, usage = GCP_CONTROL, pid = 100 + j * nx + i;
            else if (i % 4 == 0 && j % 4 == 2) type = GCP_VERT, usage = GCP_CONTROL, pid = 100 + j * nx + i;
            else if (i % 4 == 2 && j % 4 == 2) type = GCP_FULL, usage = GCP_CHECK, pid = 100 + j * nx + i;
            std::vector<std::pair<int32_t, std::array<double, 2>>> seen;
            for (auto &st : truth->stations) {
                double c, r;
                if (project(st.second, g, spec.distortion, &c, &r)) seen.push_back({st.first, {c, r}});
            }
            // A single ray cannot fix a position in space.
            if (seen.size() < 2) continue;
            const std::array<double, 3> bg = toBlock(spec, frames, g);
            const bool known = usage != GCP_TIE;
            // A tie point enters with zero coordinates marked as not known; its true position goes
            // into the truth alone.
            GroundPoint *p = kpho_ReferencePointNew(pid, known ? bg[0] : 0.0, known ? bg[1] : 0.0, known ? bg[2] : 0.0,
                                                    known, known, known, type, usage, nullptr, &err);
            kerr_DeleteErrorReportEx(&err);
            if (!p) continue;
            kpho_BlockAddReferencePoint(b, p, &err);
            kerr_DeleteErrorReportEx(&err);
            truth->local[pid] = {g[0], g[1], g[2]};
            truth->block[pid] = bg;
            truth->type[pid] = type;
            truth->usage[pid] = usage;
            for (auto &s : seen) {
                // The noise is drawn even when noisePx is 0, so changing the noise level alone
                // leaves the layout as it was.
                const double x = s.second[0] + spec.noisePx * normal(gen);
                const double y = s.second[1] + spec.noisePx * normal(gen);
                truth->pixels[{s.first, pid}] = s.second;
                if (spec.measuredInCode) {
                    kpho_ReferencePointAddImageCoords(p, x, y, s.first, &err);
                    kerr_DeleteErrorReportEx(&err);
                    continue;
                }
                ImagePoint *ip = kpho_ImgPointCreate(nullptr);
                ip->ImageIDNumber = s.first;
                ip->ImageX = x;
                ip->ImageY = y;
                ip->Xdefined = ip->Ydefined = ip->PointUsed = TRUE;
                // The index means the point added last, so this has to follow its
                // kpho_BlockAddReferencePoint before another point is added.
                kpho_ImgPointAddToBlock(b, ip, b->PointCount - 1, &err);
                kerr_DeleteErrorReportEx(&err);
            }
        }
    // Both structures now refer to one array, taken after the last point so that pointer and count
    // are final.
    w->GroundPoints = b->GroundPoints;
    w->GroundPointCount = b->PointCount;

    /* Adjustment settings. */
    m->MaximumInterations = 20;
    m->ConvergenceValue = 1.0e-7;
    m->ExtraParameters = 0;
    m->ParametersAreWeighted = FALSE;
    m->BlunderCheck = BLUNDER_NONE;
    m->AccuracyIsComputed = FALSE;
    m->ImageCoordinatesAreUsed = FALSE;
    kmsc_HeapFree(m->ImageReportUnits);
    m->ImageReportUnits = kstr_Duplicate("pixels");
    m->ImageStandardDeviation[0] = m->ImageStandardDeviation[1] = 0.33;
    m->GroundValueType = 0;
    m->InteriorValueType = 0;
    m->ExteriorValueType = 0;
    std::string report = file + ".txt";
    camfix::reportNameReplace(w, report);
    return b;
}
