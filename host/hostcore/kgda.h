/*
 * Two-dimensional arrays of a pixel type (matrices, vectors, point sets).
 * Elements are stored row by row; a set of n 2-D points is a 2 x n array of
 * doubles with the points as columns (x in row 0, y in row 1).
 */
#ifndef HOSTCORE_KGDA_H
#define HOSTCORE_KGDA_H

#include <stddef.h>
#include <stdint.h>
#include "host/hostcore/kerr.h"

#ifdef __cplusplus
extern "C" {
#endif

/* Pixel type codes shared by pixel buffers and 2-D arrays. */
enum Kpix_Type {
    KPIX_U1 = 0, KPIX_U2 = 1, KPIX_U4 = 2, KPIX_U8 = 3, KPIX_S8 = 4,
    KPIX_U16 = 5, KPIX_S16 = 6, KPIX_U32 = 7, KPIX_S32 = 8,
    KPIX_F32 = 9, KPIX_F64 = 10, KPIX_C64 = 11, KPIX_C128 = 12
};

/* Array kinds. */
enum { KGDA_KIND_VECTOR = 1, KGDA_KIND_MATRIX = 2 };

typedef struct Kgda_BaseData {
    int32_t rows;
    int32_t columns;
    int32_t pixelType;   /* Kpix_Type */
    int32_t kind;        /* KGDA_KIND_* as given at creation */
    int32_t elementSize; /* bytes per element; sub-byte types take one byte each */
    uint8_t *data;       /* rows * columns elements, row by row, zero-filled */
} Kgda_BaseData;

/* Bytes of one element of a pixel type held unpacked (sub-byte types: 1);
 * 0 for an unknown type. */
int32_t kgda_PixelTypeSize(int32_t pixelType);

/* A zero-filled rows x columns array; rows and columns must be at least 1.
 * `flags` is reserved (0). */
Kgda_BaseData *kgda_BaseDataCreate(int32_t rows, int32_t columns, int32_t pixelType, int32_t kind,
                                   int32_t flags, Kerr_ErrorReport **err);
/* Frees the array and its data; null accepted. */
void kgda_BaseDataDelete(Kgda_BaseData *array, Kerr_ErrorReport **err);

/* Element (row, column) of a double array. */
#define KGDA_F64(array, row, column) (((double *)(array)->data)[(size_t)(row) * (size_t)(array)->columns + (size_t)(column)])

#ifdef __cplusplus
}
#endif

#endif
