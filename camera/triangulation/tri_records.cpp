/*
 * Release of a triangulation run's records. Owns nothing beyond what
 * TriangulationData points to; never frees the shared ReportFileName.
 */
#include "camera/triangulation/tri_records.h"
#include "host/hostcore/kmsc.h"

extern "C" void TriangulationDataFree(TriangulationData *data)
{
    if (!data) return;
    if (data->Header) {
        kmsc_HeapFree(data->Header->AngularUnits);
        kmsc_HeapFree(data->Header);
    }
    kmsc_HeapFree(data->Observations);
    kmsc_HeapFree(data->PointObservations);
    kmsc_HeapFree(data->ControlPoints);
    kmsc_HeapFree(data->Points);
    kmsc_HeapFree(data->Images);
    kmsc_HeapFree(data->AdditionalParameterTable);
    kmsc_HeapFree(data);
}
