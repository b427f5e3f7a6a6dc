/*
 * Areas of interest: a polygon in pixel coordinates (column, row of pixel
 * centres) kept in a node-tree file, that limits which pixels statistics
 * count.
 */
#ifndef HOSTCORE_KAOI_H
#define HOSTCORE_KAOI_H

#include <stdint.h>
#include "host/hostcore/kerr.h"
#include "host/hostcore/khfa.h"

#ifdef __cplusplus
extern "C" {
#endif

/* A closed polygon of `count` vertices (count >= 3). */
typedef struct Kaoi_AreaOfInterest {
    int32_t count;
    double *columns;
    double *rows;
} Kaoi_AreaOfInterest;

/* Reads the area below node `path` of the file: its child "AOI" of design
 * "Kaoi_Polygon" { counted doubles columns, rows }. Null when there is none
 * or it is no polygon of at least three vertices with as many columns as
 * rows; `flags` unused. */
Kaoi_AreaOfInterest *kaoi_ReadAoiFromHfaFile(Khfa_File *file, const char *path, int32_t flags);
/* Null accepted. */
void kaoi_AreaOfInterestDelete(Kaoi_AreaOfInterest *area);
/* 1 when the pixel centre (column, row) lies inside the polygon (even-odd
 * rule), else 0. */
int32_t kaoi_AreaContains(const Kaoi_AreaOfInterest *area, double column, double row);

#ifdef __cplusplus
}
#endif

#endif
