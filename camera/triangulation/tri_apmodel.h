/*
 * Additional-parameter models of the self-calibration: the 3 (Bauer),
 * 4 (Jacobsen), 12 (Ebner) and 14 (Brown) parameter sets, their scales and
 * their scaled partial derivatives at a film point.
 */
#ifndef CAMERA_TRIANGULATION_TRI_APMODEL_H
#define CAMERA_TRIANGULATION_TRI_APMODEL_H

#include <stdint.h>
#include "camera/triangulation/tri_records.h"

#ifdef __cplusplus
extern "C" {
#endif

/* Number of parameters of a set from ApModel: |code| 1 -> 3, 2 -> 4, 3 -> 12,
 * 4 -> 14, otherwise 0. */
int32_t AdditionalParameterCount(int16_t apModel);

/* First p entries: Value 0, Weight 0.5; for p = 3, 4, 12, 14 Scale = the
 * set's power of S (1/mm), computed in double, stored as float. */
void AdditionalParametersInit(TriAdditionalParameter *table, double S, int32_t p);

/* Stores Dx = Scale * term_x and Dy = Scale * term_y of the first p entries at
 * the film point (x, y) in mm, reduced to the principal point. Reads
 * header->RadialReference (r0^2) and header->GridSpacing (b). p = 3, 4, 12, 14. */
void AdditionalParametersPartials(const TriangulationHeader *header, TriAdditionalParameter *table, int32_t p,
                                  double x, double y);

#ifdef __cplusplus
}
#endif

#endif
