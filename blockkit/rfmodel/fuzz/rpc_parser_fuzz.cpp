// Fuzz target of the RPC coefficient file parser: any bytes, as the text of
// a host RPC record, must parse to the record or to null without reading
// past the text, and an accepted record must go through coefficient
// assignment and one evaluation without harm.
#include "blockkit/rfmodel/rfunctions.h"
#include "host/hostcore/krpc.h"

#include <cstddef>
#include <cstdint>
#include <cstring>
#include <vector>

extern "C" int LLVMFuzzerTestOneInput(const uint8_t *data, size_t size)
{
    /* An exact-size copy, so that any over-read past the text is caught. */
    std::vector<char> text(data, data + size);
    RPCCoefficients record;
    memset(&record, 0, sizeof record);
    record.input.text = text.data();
    record.input.length = (int64_t)size;
    RPCCoefficients *io = &record;
    kpho_ParseRPCFile(&io, nullptr);
    if (!io) return 0;
    RFunctions *rf = kpho_RationalFunctionCreate(1, 3, 3, 0, -1, -1, 0, nullptr);
    if (!rf) return 0;
    rf->UseNormalization = 1;
    for (int k = 0; k < 5; k++) {
        rf->Offsets[k] = record.offsets[k];
        rf->Scales[k] = record.scales[k];
    }
    kpho_AssignCoeffsToRationalFunction(record.sampleNumerator, &rf->SampleNumerator);
    kpho_AssignCoeffsToRationalFunction(record.sampleDenominator, &rf->SampleDenominator);
    kpho_AssignCoeffsToRationalFunction(record.lineNumerator, &rf->RowNumerator);
    kpho_AssignCoeffsToRationalFunction(record.lineDenominator, &rf->RowDenominator);
    rf->validForward = 1;
    double s = 0, l = 0;
    kpho_RationalFunctionToXY(rf, record.offsets[0], record.offsets[1], record.offsets[2], &s, &l, nullptr);
    kpho_RationalFunctionFree(rf, nullptr);
    return 0;
}
