/*
 * A block whose blunder check strips an image: on the last image of the
 * small four-image strip only one point (a tie seen on three images) ties
 * the image's base to the block, the image's other points are ties seen on
 * two images, and that one point's measurement on it is a gross error
 * across the base. The robust check finds and rejects it, which leaves the
 * image's distance along the base undetermined: the normal equations of
 * the adjustment the block is handed to say so, and the run must end not
 * converged, with a report naming the image, and never as a converged
 * adjustment with an orientation off by kilometres.
 */
#include "camera/triangulation/tri_robust.h"
#include "camera/triangulation/tri_selfbundle.h"
#include "camera/triangulation/tests/bundle_fixture.h"
#include "camera/triangulation/tests/support/driver_input.h"
#include "host/hostcore/kfio.h"

#include <gtest/gtest.h>

#include <cmath>
#include <cstdio>
#include <string>

namespace {

/* The fixture with the last image's measurements of every point seen on
 * three or more images rejected but one tie (internal 660, 10), whose
 * measurement on that image is moved by `blunderMm` across the base. */
TriangulationData *strippedBlock(double blunderMm, int32_t *tie)
{
    TriangulationData *d = makeFixtureBlock();
    TriangulationHeader *h = d->Header;
    const int32_t last = h->ImageCount - 1;
    *tie = -1;
    for (int32_t j = 0; j < h->PointCount; j++) {
        TriPoint *p = &d->Points[j];
        const int32_t first = p->FirstObservation, end = d->Points[j + 1].FirstObservation;
        if (end - first < 3 || p->State != POINT_ACTIVE) continue;
        for (int32_t o = first; o < end; o++) {
            TriObservation *ob = &d->Observations[o];
            if (ob->Target != last) continue;
            if (fabs(p->X - 660.6) < 1.0 && fabs(p->Y - 9.6) < 1.0) {
                *tie = p->PointId;
                ob->Y += blunderMm;
                continue;
            }
            ob->Target = -(last + 1);
            h->RemovedObservations += 2;
        }
    }
    return d;
}

struct Outcome {
    uint8_t handedOver = 0;
    std::string error, report;
};

Outcome run(TriangulationData *d, int16_t blunderMode)
{
    Outcome r;
    d->Header->BlunderMode = blunderMode;
    const std::string path = reportPathFor(blunderMode > 0 ? "stripped_robust" : "stripped_plain");
    Kerr_ErrorReport *err = nullptr;
    Kfio_Stream *f = kfio_Open(path.c_str(), "w", &err);
    EXPECT_NE(f, nullptr);
    r.handedOver = blunderMode == 0 ? 1 : blunderMode > 0 ? RobustBundle(d, f, &err) : DenmarkBundle(d, f, &err);
    if (!err && r.handedOver) SelfBundle(d, f, &err);
    if (err) r.error = kerr_ErrorReportText(err);
    kerr_DeleteErrorReportEx(&err);
    kfio_Close(f, nullptr);
    r.report = readWholeFile(path.c_str());
    remove(path.c_str());
    return r;
}

/* The blunder listing's line of a point on an image, "" when none. */
std::string listedLine(const std::string &report, int32_t point, int32_t image)
{
    char key[32];
    snprintf(key, sizeof key, "\n%8d%8d", point, image);
    const size_t listing = report.find("The residuals of blunder points");
    if (listing == std::string::npos) return "";
    const size_t at = report.find(key, listing);
    if (at == std::string::npos) return "";
    return report.substr(at + 1, report.find('\n', at + 1) - at - 1);
}

TEST(StrippedImage, aCleanStripOfTheSameShapeConverges)
{
    int32_t tie;
    TriangulationData *d = strippedBlock(0.0, &tie);
    ASSERT_GT(tie, 0);
    const Outcome r = run(d, 1);
    EXPECT_EQ(r.error, "");
    EXPECT_EQ(d->Header->NotConverged, 0);
    EXPECT_EQ(d->Header->Undetermined, 0);
    TriangulationDataFree(d);
}

TEST(StrippedImage, aRunWhoseRejectionsStripAnImageEndsNotConvergedNamingIt)
{
    {
        const int16_t mode = 1;
        int32_t tie;
        TriangulationData *d = strippedBlock(0.4, &tie);
        const Outcome r = run(d, mode);
        const TriangulationHeader *h = d->Header;
        const TriImage *img = &d->Images[h->ImageCount - 1];
        EXPECT_EQ(r.error, "");
        /* the rejection is handed over, and the self-calibrating
         * adjustment's normal equations leave the image's base to rounding */
        EXPECT_EQ(r.handedOver, 1);
        EXPECT_NE(r.report.find("THE OUTPUT OF SELF-CALIBRATING"), std::string::npos);
        /* the moved measurement is listed by its y; its x, bound to the
         * point's other rays, is not named */
        const std::string line = listedLine(r.report, tie, 104);
        EXPECT_NE(line.find("y wrong"), std::string::npos) << "the blunder is listed: " << line;
        EXPECT_EQ(line.find("x wrong"), std::string::npos) << line;
        EXPECT_EQ(h->NotConverged, 1);
        EXPECT_EQ(h->Undetermined, 1);
        EXPECT_EQ(h->UndeterminedImageId, img->Id);
        EXPECT_NE(r.report.find("Error: image 104 is not determined by the observations left !"), std::string::npos)
            << r.report;
        EXPECT_EQ(r.report.find("The accuracy of"), std::string::npos) << "no accuracy of an undetermined block";
        TriangulationDataFree(d);
    }
}

/* The same image with its one link to the block already rejected: the
 * self-calibrating adjustment's equations leave its base to rounding. */
TEST(StrippedImage, aPivotThatOnlyRoundingKeepsFromZeroEndsTheAdjustmentNamingTheImage)
{
    int32_t tie;
    TriangulationData *d = strippedBlock(0.0, &tie);
    TriangulationHeader *h = d->Header;
    const int32_t last = h->ImageCount - 1;
    for (int32_t j = 0; j < h->PointCount; j++)
        if (d->Points[j].PointId == tie)
            for (int32_t o = d->Points[j].FirstObservation; o < d->Points[j + 1].FirstObservation; o++)
                if (d->Observations[o].Target == last) {
                    d->Observations[o].Target = -(last + 1);
                    h->RemovedObservations += 2;
                }
    const Outcome r = run(d, 0 /* the self-calibrating adjustment alone */);
    EXPECT_EQ(r.error, "");
    EXPECT_EQ(h->NotConverged, 1);
    EXPECT_EQ(h->Undetermined, 1);
    EXPECT_EQ(h->UndeterminedImageId, 104);
    EXPECT_NE(r.report.find("Error: image 104 is not determined by the observations left !"), std::string::npos)
        << r.report;
    TriangulationDataFree(d);
}

} // namespace
