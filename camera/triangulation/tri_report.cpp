/*
 * Texts of the triangulation report that precede the adjustment's output:
 * title, units, the input listing and the driver's warnings. Every line is
 * written in sequence to the stream the driver opened; nothing here opens,
 * closes or reads the report, and a failing write is not reported.
 */
#include "camera/triangulation/tri_report.h"

// Formats the opening section of the report as fixed-width text and keeps no state between calls,
// so lines appear in the order the caller asks for them. ReportUnits picks both the unit named in
// the head and the values of each observation row, and the two must stay in step: 0 millimetres, 1
// pixels, any other value microns. The problem and warning texts only print; they change no record
// and return nothing.
extern "C" void TriReportHead(const TriangulationHeader *h, Kfio_Stream *report)
{
    kfio_Fprintf(report, "         The Triangulation Report With Rectora\n\n");
    if (h->ReportUnits == 0)
        kfio_Fprintf(report, "         The output image x, y units:     millimeters\n");
    else if (h->ReportUnits == 1)
        kfio_Fprintf(report, "         The output image x, y units:     pixels\n");
    else
        kfio_Fprintf(report, "         The output image x, y units:     microns\n");
    // A null unit name prints as empty text, because passing null to %s is undefined.
    kfio_Fprintf(report, "         The output angle unit:   \t %s\n", h->AngularUnits ? h->AngularUnits : "");
    kfio_Fprintf(report, "         The output ground X, Y, Z units: meters\n");
}

extern "C" void TriReportInputHeading(Kfio_Stream *report)
{
    kfio_Fprintf(report, "\n              The Input Image Coordinates\n");
}

// One heading serves all units because the rows keep the same widths (14, 17, 14) and vary only in
// decimals.
extern "C" void TriReportImageHeading(Kfio_Stream *report, int32_t imageId)
{
    kfio_Fprintf(report, "                     image ID = %d\n", imageId);
    kfio_Fprintf(report, "       Point ID            x             y\n");
}

extern "C" void TriReportObservation(const TriangulationHeader *h, Kfio_Stream *report, int32_t pointId,
                                     double pixelX, double pixelY, double filmX, double filmY)
{
    // Film x 12.34567 prints as 12.3457 in millimetres and as 12345.67 in microns; with pixels the
    // film values are ignored.
    if (h->ReportUnits == 1)
        kfio_Fprintf(report, "%14d%17.3f%14.3f\n", pointId, pixelX, pixelY);
    else if (h->ReportUnits == 0)
        kfio_Fprintf(report, "%14d%17.4f%14.4f\n", pointId, filmX, filmY);
    else
        kfio_Fprintf(report, "%14d%17.2f%14.2f\n", pointId, filmX * 1000.0, filmY * 1000.0);
}

// The heading is fixed text, so coefficients passed after inversion would be printed under the
// wrong direction.
extern "C" void TriReportAffine(Kfio_Stream *report, const double a[6])
{
    kfio_Fprintf(report, "\n          Affine coefficients from");
    kfio_Fprintf(report, " file (pixels) to film (millimeters)\n");
    kfio_Fprintf(report, "         A0          A1          A2");
    kfio_Fprintf(report, "           B0          B1          B2\n");
    kfio_Fprintf(report, "%13.4f%12.6f%12.6f%13.4f%12.6f%12.6f\n", a[0], a[1], a[2], a[3], a[4], a[5]);
    kfio_Fprintf(report, "\n");
}

extern "C" void TriReportControlWithoutImagePoint(Kfio_Stream *report, int32_t pointId)
{
    // No newline here: the next call completes the line with the id.
    kfio_Fprintf(report, "\n  ERROR! The GCP or Check point");
    kfio_Fprintf(report, " %d has no image point!\n", pointId);
}

extern "C" void TriReportControlWithOneImagePoint(Kfio_Stream *report, int32_t pointId)
{
    kfio_Fprintf(report, "\n  ERROR! The non-full GCP or Check");
    kfio_Fprintf(report, " %d has only one image point!\n", pointId);
}

extern "C" void TriReportPointOnOneImage(Kfio_Stream *report, int32_t pointId)
{
    kfio_Fprintf(report, "\n  ERROR! The point");
    kfio_Fprintf(report, " %d is on less than two images\n", pointId);
}

extern "C" void TriReportStripWarning(Kfio_Stream *report)
{
    kfio_Fprintf(report, "Warning: The first two images are not in \n");
    kfio_Fprintf(report, "the same strip, No block ordering!\n");
}
