/*
 * The triangulation report's own texts, written by the driver and the
 * resection before the adjustment appends its output: the title and units,
 * the input listing of every image, the point-table problems and the strip
 * warning. Internal to camera/triangulation.
 */
#ifndef CAMERA_TRIANGULATION_TRI_REPORT_H
#define CAMERA_TRIANGULATION_TRI_REPORT_H

#include <stdint.h>
#include "camera/triangulation/tri_records.h"
#include "host/hostcore/kfio.h"

#ifdef __cplusplus
extern "C" {
#endif

/* Title, image units (by ReportUnits), angle unit and ground units. */
void TriReportHead(const TriangulationHeader *header, Kfio_Stream *report);

/* The heading of the input listing, written once before the first image. */
void TriReportInputHeading(Kfio_Stream *report);

/* The "image ID" line and the column heads of one image. */
void TriReportImageHeading(Kfio_Stream *report, int32_t imageId);

/* One input observation: pixels (ReportUnits 1) print the measured pixel
 * coordinates, the other units the corrected film millimetres (microns
 * times 1000). */
void TriReportObservation(const TriangulationHeader *header, Kfio_Stream *report, int32_t pointId, double pixelX,
                          double pixelY, double filmX, double filmY);

/* The pixel-to-film affine of one image, before it is inverted. */
void TriReportAffine(Kfio_Stream *report, const double affine[6]);

/* Point-table problems met while the point table is built. */
void TriReportControlWithoutImagePoint(Kfio_Stream *report, int32_t pointId);
void TriReportControlWithOneImagePoint(Kfio_Stream *report, int32_t pointId);
void TriReportPointOnOneImage(Kfio_Stream *report, int32_t pointId);

/* The first two images lie in different strips: no block ordering. */
void TriReportStripWarning(Kfio_Stream *report);

#ifdef __cplusplus
}
#endif

#endif
