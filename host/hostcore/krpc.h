/*
 * The RPC coefficient record of the host: the text of one RPC coefficient
 * file (the scanner input) and the offsets, scales and four blocks of 20
 * coefficients that the system's parser fills from it. The host makes the
 * record from a file and frees it; the parser only writes the number fields.
 * Index order of offsets and scales: 0 longitude, 1 latitude, 2 height,
 * 3 sample, 4 line. Coefficients are in the file's own term order.
 */
#ifndef HOSTCORE_KRPC_H
#define HOSTCORE_KRPC_H

#include <stdint.h>
#include "host/hostcore/kerr.h"

#ifdef __cplusplus
extern "C" {
#endif

/* Where the scanner reads from: `length` bytes at `text` (the host also
 * closes the bytes with a NUL, which the scanner does not rely on). */
typedef struct RPCScannerInput {
    const char *text;
    int64_t length;
} RPCScannerInput;

typedef struct RPCCoefficients {
    RPCScannerInput input;        /* 16 bytes; its first word goes to the scanner */
    double offsets[5];            /* LONG_OFF, LAT_OFF, HEIGHT_OFF, SAMP_OFF, LINE_OFF */
    double scales[5];             /* LONG_SCALE, LAT_SCALE, HEIGHT_SCALE, SAMP_SCALE, LINE_SCALE */
    double sampleNumerator[20];   /* SAMP_NUM_COEFF_1 .. _20 */
    double lineNumerator[20];     /* LINE_NUM_COEFF_1 .. _20 */
    double sampleDenominator[20]; /* SAMP_DEN_COEFF_1 .. _20 */
    double lineDenominator[20];   /* LINE_DEN_COEFF_1 .. _20 */
} RPCCoefficients;

/* Largest RPC coefficient file the host reads, in bytes. */
#define KRPC_FILE_MAX_BYTES (1024 * 1024)

/* Reads the whole file into a new record (numbers all 0) or reports and
 * returns null: "Cannot open %s: reason", "Error reading %s",
 * "RPC coefficient file %s is larger than %d bytes", "Out of memory reading %s". */
RPCCoefficients *krpc_CoefficientsCreateFromFile(const char *fileName, Kerr_ErrorReport **err);
/* Frees the record and its text; null accepted. */
void krpc_CoefficientsDelete(RPCCoefficients *record, Kerr_ErrorReport **err);

#ifdef __cplusplus
}
#endif

#endif
