/*
 * 3-D projection with units. Owns no records; working arrays live only
 * inside the call. The destination is written only once every point has
 * converted, so a failure never leaves it half done.
 */
#include "host/sensorlib/kprj3d.h"

#include <cstddef>
#include <new>
#include <vector>

// A null projection, or one without parameters, counts as not geographic, so its inner unit
// becomes metres.
static bool isGeographic(const Kprj_Projection *projection)
{
    const Kprj_ProParameters *p = projection ? projection->parameters : nullptr;
    return p && p->proType == KPRJ_INTERNAL && p->proNumber == KPRJ_GEOGRAPHIC;
}

extern "C" int32_t kprj_3DProjectWithUnits(const double *source, Kprj_Projection *sourceProjection,
                                           const char *sourceUnits, const char *sourceZUnits, double *destination,
                                           Kprj_Projection *destinationProjection, const char *destinationUnits,
                                           const char *destinationZUnits, int32_t count, Kerr_ErrorReport **err)
{
    KERR_CLEAR(err);
    Kerr_ErrorReport *local = nullptr;
    if (count < 0 || (count > 0 && (!source || !destination))) {
        KERR_RAISE(err, 2, nullptr, "No points to project (count %d)", (int)count);
        return -1;
    }
    // The negations reduce both pointers to 0 or 1, so this is true when exactly one projection is
    // null. Two nulls pass and lead to a conversion of units alone.
    if (!sourceProjection != !destinationProjection) {
        KERR_RAISE(err, 2, nullptr, "The %s projection is missing", sourceProjection ? "destination" : "source");
        return -1;
    }
    size_t n = (size_t)count;
    // Heights are stored as pairs too, because the unit converter is called on pairs with the same
    // count. The second value of each pair stays a zero filler: the height of point 1, source[5],
    // goes to z[2] and z[3] is unused.
    std::vector<double> xy, z;
    try {
        xy.resize(2 * n);
        z.assign(2 * n, 0.0);
    } catch (const std::bad_alloc &) {
        KERR_RAISE(err, 2, nullptr, "Out of memory projecting %d points", (int)count);
        return -1;
    }
    for (size_t i = 0; i < n; i++) {
        xy[2 * i] = source[3 * i];
        xy[2 * i + 1] = source[3 * i + 1];
        z[2 * i] = source[3 * i + 2];
    }
    const char *sourceInner = isGeographic(sourceProjection) ? "radians" : "meters";
    const char *destinationInner = isGeographic(destinationProjection) ? "radians" : "meters";
    // The order of the tests matters. A null source means both are null after the check above, so
    // the parameters are dereferenced only when both projections exist.
    bool sameProjection = !sourceProjection || sourceProjection == destinationProjection ||
                          kprj_ProParametersEqual(sourceProjection->parameters, destinationProjection->parameters,
                                                  nullptr);

    // With equal projections this one call goes straight to the destination units and the
    // projection block is skipped. Otherwise it brings the coordinates to radians or metres, for
    // example dd to radians for a geographic source.
    kprj_PointsConvertByUnitName(xy.data(), sourceUnits, xy.data(), sameProjection ? destinationUnits : sourceInner,
                                 count, &local);
    if (local) goto failed;
    kprj_PointsConvertByUnitName(z.data(), sourceZUnits, z.data(), destinationZUnits, count, &local);
    if (local) goto failed;
    if (!sameProjection) {
        if (!sourceProjection->inverse || !destinationProjection->forward) {
            KERR_RAISE(err, 2, nullptr, "No geographic conversion in the %s projection",
                       sourceProjection->inverse ? "destination" : "source");
            return -1;
        }
        // Both steps work in place on xy: inverse leaves geographic coordinates there, and forward
        // reads them as its input. Each needs its own error check, since forward must not run on a
        // failed result.
        sourceProjection->inverse(xy.data(), sourceProjection->data, xy.data(), count, &local);
        if (local) goto failed;
        destinationProjection->forward(xy.data(), destinationProjection->data, xy.data(), count, &local);
        if (local) goto failed;
        kprj_PointsConvertByUnitName(xy.data(), destinationInner, xy.data(), destinationUnits, count, &local);
        if (local) goto failed;
    }
    // All input was copied into xy and z beforehand, so writing here is correct even when
    // destination is the same array as source.
    for (size_t i = 0; i < n; i++) {
        destination[3 * i] = xy[2 * i];
        destination[3 * i + 1] = xy[2 * i + 1];
        destination[3 * i + 2] = z[2 * i];
    }
    return 0;
// Every jump to this label has local set, and it becomes the cause of the report. A variable
// initialised between the first goto and this label, in the function's outer scope, would not
// compile.
failed:
    KERR_RAISE(err, 2, local, "Cannot project %d points", (int)count);
    return -1;
}
