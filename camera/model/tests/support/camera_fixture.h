/*
 * Fixtures of the camera model tests: a bare block (Warpinfo with its image
 * list), models filled with seeded values that do not round-trip by
 * accident (two cameras of different fiducial and distortion counts,
 * non-default orientation and triangulation settings), frames carrying
 * fiducial arrays, both polynomials and solved values, field-by-field
 * comparisons of cameras, settings, images and frames, and the test run's
 * temporary folder.
 */
#ifndef CAMERA_MODEL_TESTS_SUPPORT_CAMERA_FIXTURE_H
#define CAMERA_MODEL_TESTS_SUPPORT_CAMERA_FIXTURE_H

#include "blockkit/core/accessors.h"
#include "blockkit/core/records.h"
#include "camera/model/commands.h"
#include "camera/model/entries.h"
#include "camera/model/frame_model.h"
#include "host/hostcore/kdlm.h"
#include "host/hostcore/kerr_testctl.h"
#include "host/hostcore/kmif.h"
#include "host/hostcore/kmsc.h"
#include "host/hostcore/kstr.h"
#include "host/scriptui/koml_testctl.h"

#include <gtest/gtest.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <filesystem>
#include <random>
#include <string>
#include <system_error>
#include <vector>

namespace camfix {

/* Packed record fields are compared by value: a reference to a double or a
 * pointer at a 4-byte offset would be misaligned. */
template <class T> inline T V(T value) { return value; }

inline std::string reportText(const Kerr_ErrorReport *r)
{
    std::string s;
    for (; r; r = kerr_ErrorReportPrevious(r))
        s += std::string(kerr_ErrorReportFunction(r)) + " [" + std::to_string(kerr_ErrorReportSeverity(r)) + "] " +
             kerr_ErrorReportText(r) + "\n";
    return s;
}

/* The test run's temporary folder, as the other test programs take it:
 * TARVEX_TMPDIR when the run gives one, else /tmp; made when missing. */
/* A press of a control as a person makes it, the reports shown before it
 * cleared; the press itself reports nothing (a failing command is shown,
 * not handed back). */
inline void pressed(Koml_Part *control)
{
    ktc_PrintedReportsClear();
    Kerr_ErrorReport *err = nullptr;
    ktc_OmlPress(control, &err);
    EXPECT_EQ(err, nullptr) << reportText(err);
    kerr_DeleteErrorReportEx(&err);
}

/* The one report a refused command showed, in mode 0, as the runtime
 * shows a failed command; "" when it showed none. */
inline std::string shownRefusal()
{
    EXPECT_EQ(ktc_PrintedReportCount(), 1) << "the refusal is shown";
    EXPECT_EQ(ktc_PrintedReportCount() ? ktc_PrintedReportMode(0) : -1, 0);
    return ktc_PrintedReportCount() ? ktc_PrintedReportText(0) : "";
}

inline std::string tempFolder()
{
    const char *dir = getenv("TARVEX_TMPDIR");
    std::string folder = dir && *dir ? dir : "/tmp";
    mkdir(folder.c_str(), 0700);
    return folder;
}

/* Removes a folder a test made, with what is in it. */
inline void folderRemove(const std::string &folder)
{
    std::error_code ec;
    std::filesystem::remove_all(folder, ec);
    if (ec) fprintf(stderr, "could not remove %s: %s\n", folder.c_str(), ec.message().c_str());
}

/* Names `path` the block's report file. The name it replaces is the empty
 * temporary file the camera model made for the new block (or a report of
 * the test's own): removed, since the block forgets the name. */
inline void reportNameReplace(Warpinfo *w, const std::string &path)
{
    if (w->Reportfile) unlink(w->Reportfile);
    kmsc_HeapFree(w->Reportfile);
    w->Reportfile = kstr_Duplicate(path.c_str());
}

/* An image handed to ExternalFrameAdd: its file, pixel-to-film affine,
 * interior (focal length, principal point) and exterior orientation. */
inline ExternalFrameData externalFrame(const char *file, const double affine[6], const double interior[3],
                                       const double exterior[6])
{
    ExternalFrameData f;
    memset(&f, 0, sizeof f);
    f.FocalLength = interior[0];
    f.XPrincipal = interior[1];
    f.YPrincipal = interior[2];
    f.ImageFileName = file;
    f.AffineIsPixelToFilm = 1;
    memcpy(f.Affine, affine, sizeof f.Affine);
    memcpy(f.Exterior, exterior, sizeof f.Exterior);
    return f;
}

/* The handler of a command of the camera dialog script, or null. */
inline Koml_CommandHandler commandOf(const char *name)
{
    for (int i = 0; CameraCommandTable[i].name; i++)
        if (strcmp(CameraCommandTable[i].name, name) == 0) return CameraCommandTable[i].handler;
    return nullptr;
}

/* A MIF buffer and its design as a conversion entry gives them, freed
 * with the holder. */
struct MifBuffer {
    void *data = nullptr;
    Kmif_Design *design = nullptr;
    int32_t size = 0;
    ~MifBuffer()
    {
        kmsc_HeapFree(data);
        kmif_DesignDestroy(design);
    }
};

/* Everything printed since the last clear, one string. */
inline std::string printed()
{
    std::string s;
    for (int32_t i = 0; i < ktc_PrintedReportCount(); i++) s += ktc_PrintedReportText(i);
    return s;
}

/* A Warpinfo with an image list of its own, as a block shares with it. */
inline Warpinfo *blockCreate()
{
    Warpinfo *w = kpho_WarpinfoCreate(nullptr);
    if (w) w->ImageList = kdlm_InitList(sizeof(void *), 4, nullptr);
    return w;
}

inline Image_data *imageAt(Warpinfo *w, int32_t i) { return kbgm_ImageGet(w, i); }

inline void imageFree(Image_data *im)
{
    if (!im) return;
    localCameraFrameInfoDelete((Camera_Frame *)im->FrameInfo);
    kmsc_HeapFree(im->ImageName.string);
    kmsc_HeapFree(im->Description.string);
    kmsc_HeapFree(im->PointIDList.ids);
    kmsc_HeapFree(im);
}

inline void blockFree(Warpinfo *w)
{
    if (!w) return;
    for (int32_t i = kdlm_Count(w->ImageList) - 1; i >= 0; i--) imageFree(imageAt(w, i));
    kdlm_FreeList(w->ImageList, nullptr);
    w->ImageList = nullptr;
    kpho_WarpinfoDelete(w, nullptr);
}

/* Frees a block the test gave tie parameters of its own
 * (kpho_BlockInitTiePar): those, then the block with its images. */
inline void tieBlockFree(Warpinfo *w)
{
    if (!w) return;
    kmsc_HeapFree(w->TieParameters);
    w->TieParameters = nullptr;
    blockFree(w);
}

inline Kpho_CountedString counted(const char *text)
{
    Kpho_CountedString s;
    s.string = text ? kstr_Duplicate(text) : nullptr;
    s.count = text ? (int32_t)strlen(text) + 1 : 0;
    return s;
}

inline Camera_DoubleArray doubles(std::mt19937 &gen, int32_t count)
{
    std::uniform_real_distribution<double> u(-120.0, 120.0);
    Camera_DoubleArray a;
    a.count = count;
    a.values = count > 0 ? (double *)kmsc_HeapMalloc(sizeof(double) * (size_t)count) : nullptr;
    for (int32_t i = 0; i < count; i++) a.values[i] = u(gen) + 1.0 / (3.0 + i);
    return a;
}

inline Camera_Info cameraMake(std::mt19937 &gen, int32_t index, const char *name, const char *description,
                              int32_t fiducialMarks, int32_t distortionPairs, int32_t fieldAngle)
{
    std::uniform_real_distribution<double> u(-1.0, 1.0);
    Camera_Info c;
    memset(&c, 0, sizeof c);
    c.CameraIndex = index;
    c.CameraName = counted(name);
    c.Description = counted(description);
    c.FocalLength = 150.0 + u(gen) / 7.0;
    c.XPrincipal = u(gen) / 11.0;
    c.YPrincipal = u(gen) / 13.0;
    c.Fiducials = doubles(gen, 2 * fiducialMarks);
    c.UseFieldAngle = fieldAngle;
    c.Distortions = doubles(gen, 2 * distortionPairs);
    c.k0 = u(gen) * 1e-5;
    c.k1 = u(gen) * 1e-9;
    c.k2 = u(gen) * 1e-13;
    return c;
}

/* Replaces the model's cameras with two of different fiducial and
 * distortion counts (the second without a description) and sets every
 * orientation and triangulation setting away from its default. */
inline void modelFill(FrameModelInfo *m, uint32_t seed)
{
    std::mt19937 gen(seed);
    std::uniform_real_distribution<double> u(0.0, 1.0);
    CameraInfoListFree(&m->CameraCount, &m->Cameras);
    m->Cameras = (Camera_Info *)kmsc_HeapMalloc(2 * sizeof(Camera_Info));
    m->Cameras[0] = cameraMake(gen, 0, "RC30 15/4 UAG-S", "calibrated 2019", 8, 5, 0);
    m->Cameras[1] = cameraMake(gen, 1, "Small format", nullptr, 4, 2, 1);
    m->CameraCount = 2;
    m->RotationType = 2;
    m->DirectionType = 1;
    m->AverageFlyHeight = 1523.0 + u(gen);
    m->FlyHeightValid = TRUE;
    m->MaximumInterations = 17;
    m->ConvergenceValue = 0.0002 + u(gen) * 1e-5;
    m->ExtraParameters = 3;
    m->ParametersAreWeighted = TRUE;
    m->BlunderCheck = 1;
    m->AccuracyIsComputed = TRUE;
    m->ImageCoordinatesAreUsed = FALSE;
    kmsc_HeapFree(m->ImageReportUnits);
    m->ImageReportUnits = kstr_Duplicate("microns");
    m->EarthCurvatureIsApplied = TRUE;
    m->ImageStandardDeviation[0] = 0.25 + u(gen) / 100;
    m->ImageStandardDeviation[1] = 0.5 + u(gen) / 100;
    m->GroundValueType = 2;
    for (int k = 0; k < 3; k++) m->GroundStandardDeviation[k] = 0.1 * (k + 1) + u(gen) / 1000;
    m->InteriorValueType = 4;
    for (int k = 0; k < 3; k++) m->InteriorStandardDeviation[k] = 0.002 * (k + 1) + u(gen) / 1e5;
    m->ExteriorValueType = 2;
    for (int k = 0; k < 6; k++) m->ExteriorStandardDeviation[k] = (k < 3 ? 3.0 : 0.03) * (k + 1) + u(gen) / 1e4;
}

/* Gives the model n fiducial rows of seeded values (flags mixed). */
inline void fiducialRowsSet(FrameModelInfo *m, int32_t n, uint32_t seed)
{
    std::mt19937 gen(seed);
    std::uniform_real_distribution<double> u(-100.0, 100.0);
    kmsc_HeapFree(m->FiducialRows);
    m->FiducialRows = n > 0 ? (FiducialRow *)kmsc_HeapMalloc(sizeof(FiducialRow) * (size_t)n) : nullptr;
    if (n > 0) memset(m->FiducialRows, 0, sizeof(FiducialRow) * (size_t)n);
    m->FiducialCount = n;
    for (int32_t i = 0; i < n; i++) {
        FiducialRow &r = m->FiducialRows[i];
        r.ImageX = 5000 + u(gen) * 40;
        r.ImageY = 5000 + u(gen) * 40;
        r.FilmX = u(gen);
        r.FilmY = u(gen);
        r.ImageXDefined = i % 3 != 0;
        r.ImageYDefined = i % 2 == 0;
        r.FilmXDefined = 1;
        r.FilmYDefined = i != 1;
        for (int k = 0; k < 3; k++) r.Color[k] = (double)((i * 37 + k * 91) % 256);
    }
}

inline Kfga_Polynomial *affine(double a0, double a1, double a2, double b0, double b1, double b2)
{
    Kfga_Polynomial *p = kfga_BasePolynomialCreate(1, 2, 2, KPIX_F64, nullptr);
    if (!p) return nullptr;
    double *c = (double *)p->Coefficients->data;
    double *k = (double *)p->Constants->data;
    c[0] = a1;
    c[1] = a2;
    c[2] = b1;
    c[3] = b2;
    k[0] = a0;
    k[1] = b0;
    return p;
}

/* A frame built as the model builds one (InitializeParameters over the
 * model's current fiducial rows), then given names, a camera, both
 * polynomials, exterior values and a self-calibration result. */
inline Camera_Frame *frameMake(FrameModelInfo *m, const char *file, int32_t camera, uint32_t seed)
{
    std::mt19937 gen(seed);
    std::uniform_real_distribution<double> u(-1.0, 1.0);
    Camera_Frame *f = (Camera_Frame *)kmsc_HeapMalloc(sizeof *f);
    memset(f, 0, sizeof *f);
    Kerr_ErrorReport *err = nullptr;
    InitializeParameters(f, m, &err);
    EXPECT_EQ(err, nullptr) << reportText(err);
    kerr_DeleteErrorReportEx(&err);
    f->FrameName = counted(file);
    f->ModelName = counted(m->Title);
    f->CameraIndex = camera;
    f->FiducialOrientation = (int32_t)(seed % 4);
    f->InteriorSolution = TRUE;
    f->ImageToFilm = affine(-115.0 + u(gen), 0.021 + u(gen) / 1e4, u(gen) / 1e6, 115.0 + u(gen), u(gen) / 1e6,
                            -0.021 + u(gen) / 1e4);
    f->FilmToImage = affine(5500 + u(gen), 47.6 + u(gen) / 100, u(gen) / 1e3, 5500 + u(gen), u(gen) / 1e3,
                            -47.6 + u(gen) / 100);
    for (int k = 0; k < 6; k++) {
        f->InitExterior[k] = k < 3 ? 1000.0 * (k + 1) + u(gen) : u(gen) / 10;
        f->StandardDeviation[k] = 0.5 + u(gen) / 10;
        f->Status[k] = k % 3;
        f->FinalExterior[k] = k < 3 ? 900.0 * (k + 1) + u(gen) : u(gen) / 20;
    }
    f->ExteriorSolution = TRUE;
    f->AdditionalParameters = doubles(gen, 3 + (int32_t)(seed % 3));
    f->FinalInteriorParameters[0] = 153.1 + u(gen) / 100;
    f->FinalInteriorParameters[1] = u(gen) / 100;
    f->FinalInteriorParameters[2] = u(gen) / 100;
    f->EarthCurvatureIsApplied = TRUE;
    f->AutoInterior = FALSE;
    f->PixelSize[0] = 21.0 + u(gen);
    f->PixelSize[1] = 21.0 + u(gen);
    return f;
}

/* An image listed in the block, carrying the frame. */
inline Image_data *imageAdd(Warpinfo *w, const char *file, int32_t id, Camera_Frame *frame, uint32_t seed)
{
    std::mt19937 gen(seed);
    std::uniform_real_distribution<double> u(-1.0, 1.0);
    Image_data *im = kbgm_BlockImageCreate(file, id, nullptr);
    EXPECT_NE(im, nullptr);
    if (!im) return nullptr;
    im->Description = counted(("image " + std::to_string(id)).c_str());
    im->ImageActive = TRUE;
    im->PyramidExist = (int32_t)(seed % 2);
    im->InteriorOrientationExist = TRUE;
    im->ExteriorOrientationExist = (int32_t)((seed + 1) % 2);
    im->OrthoCreated = FALSE;
    im->ImageIsOnline = FALSE;
    im->PointIDList.count = 3;
    im->PointIDList.ids = (int32_t *)kmsc_HeapMalloc(3 * sizeof(int32_t));
    for (int k = 0; k < 3; k++) im->PointIDList.ids[k] = 500 + k + (int32_t)seed;
    im->ImageColumns = 11000 + (int32_t)seed;
    im->ImageRows = 10000 - (int32_t)seed;
    im->ValidCorners = TRUE;
    for (int k = 0; k < 8; k++) im->ImageCorners[k] = 480000.0 + 1000 * k + u(gen);
    im->FrameInfo = frame;
    kbgm_ImageSet(w, im);
    w->ImageCount = kdlm_Count(w->ImageList);
    return im;
}

/* ---- comparisons ---- */

inline void expectStringEq(const Kpho_CountedString &a, const Kpho_CountedString &b, const char *what)
{
    EXPECT_EQ(a.count, b.count) << what;
    EXPECT_EQ(a.string == nullptr, b.string == nullptr) << what;
    if (a.string && b.string) {
        EXPECT_STREQ(a.string, b.string) << what;
    }
}

inline void expectDoublesEq(const Camera_DoubleArray &a, const Camera_DoubleArray &b, const char *what)
{
    ASSERT_EQ(a.count, b.count) << what;
    for (int32_t i = 0; i < a.count; i++) EXPECT_EQ(V(a.values[i]), V(b.values[i])) << what << " value " << i;
}

inline void expectCameraEq(const Camera_Info &a, const Camera_Info &b)
{
    EXPECT_EQ(a.CameraIndex, b.CameraIndex);
    expectStringEq(a.CameraName, b.CameraName, "CameraName");
    expectStringEq(a.Description, b.Description, "Description");
    EXPECT_EQ(V(a.FocalLength), V(b.FocalLength));
    EXPECT_EQ(V(a.XPrincipal), V(b.XPrincipal));
    EXPECT_EQ(V(a.YPrincipal), V(b.YPrincipal));
    expectDoublesEq(a.Fiducials, b.Fiducials, "Fiducials");
    EXPECT_EQ(a.UseFieldAngle, b.UseFieldAngle);
    expectDoublesEq(a.Distortions, b.Distortions, "Distortions");
    EXPECT_EQ(V(a.k0), V(b.k0));
    EXPECT_EQ(V(a.k1), V(b.k1));
    EXPECT_EQ(V(a.k2), V(b.k2));
}

/* The stored sensor data of two models: cameras, orientation settings and
 * every triangulation setting. */
inline void expectSensorEq(const FrameModelInfo *a, const FrameModelInfo *b)
{
    ASSERT_EQ(a->CameraCount, b->CameraCount);
    for (int32_t i = 0; i < a->CameraCount; i++) {
        SCOPED_TRACE("camera " + std::to_string(i));
        expectCameraEq(a->Cameras[i], b->Cameras[i]);
    }
    EXPECT_EQ(a->RotationType, b->RotationType);
    EXPECT_EQ(a->DirectionType, b->DirectionType);
    EXPECT_EQ(V(a->AverageFlyHeight), V(b->AverageFlyHeight));
    EXPECT_EQ(a->FlyHeightValid, b->FlyHeightValid);
    EXPECT_EQ(a->MaximumInterations, b->MaximumInterations);
    EXPECT_EQ(V(a->ConvergenceValue), V(b->ConvergenceValue));
    EXPECT_EQ(a->ExtraParameters, b->ExtraParameters);
    EXPECT_EQ(a->ParametersAreWeighted, b->ParametersAreWeighted);
    EXPECT_EQ(a->BlunderCheck, b->BlunderCheck);
    EXPECT_EQ(a->AccuracyIsComputed, b->AccuracyIsComputed);
    EXPECT_EQ(a->ImageCoordinatesAreUsed, b->ImageCoordinatesAreUsed);
    ASSERT_NE(a->ImageReportUnits, nullptr);
    ASSERT_NE(b->ImageReportUnits, nullptr);
    EXPECT_STREQ(a->ImageReportUnits, b->ImageReportUnits);
    EXPECT_EQ(a->EarthCurvatureIsApplied, b->EarthCurvatureIsApplied);
    for (int k = 0; k < 2; k++) EXPECT_EQ(V(a->ImageStandardDeviation[k]), V(b->ImageStandardDeviation[k]));
    EXPECT_EQ(a->GroundValueType, b->GroundValueType);
    for (int k = 0; k < 3; k++) EXPECT_EQ(V(a->GroundStandardDeviation[k]), V(b->GroundStandardDeviation[k]));
    EXPECT_EQ(a->InteriorValueType, b->InteriorValueType);
    for (int k = 0; k < 3; k++) EXPECT_EQ(V(a->InteriorStandardDeviation[k]), V(b->InteriorStandardDeviation[k]));
    EXPECT_EQ(a->ExteriorValueType, b->ExteriorValueType);
    for (int k = 0; k < 6; k++) EXPECT_EQ(V(a->ExteriorStandardDeviation[k]), V(b->ExteriorStandardDeviation[k]));
}

inline void expectArrayEq(const Kgda_BaseData *a, const Kgda_BaseData *b, const char *what)
{
    ASSERT_EQ(a == nullptr, b == nullptr) << what;
    if (!a) return;
    ASSERT_EQ(a->rows, b->rows) << what;
    ASSERT_EQ(a->columns, b->columns) << what;
    EXPECT_EQ(a->pixelType, b->pixelType) << what;
    ASSERT_EQ(a->elementSize, b->elementSize) << what;
    size_t bytes = (size_t)a->rows * (size_t)a->columns * (size_t)a->elementSize;
    if (bytes) {
        EXPECT_EQ(memcmp(a->data, b->data, bytes), 0) << what << " elements differ";
    }
}

inline void expectPolynomialEq(const Kfga_Polynomial *a, const Kfga_Polynomial *b, const char *what)
{
    ASSERT_EQ(a == nullptr, b == nullptr) << what;
    if (!a) return;
    double ca[6], cb[6];
    ASSERT_EQ(kfga_PolynomialAffineGet(a, ca), 0) << what;
    ASSERT_EQ(kfga_PolynomialAffineGet(b, cb), 0) << what;
    for (int k = 0; k < 6; k++) EXPECT_EQ(ca[k], cb[k]) << what << " coefficient " << k;
}

inline void expectFrameEq(const Camera_Frame *a, const Camera_Frame *b)
{
    ASSERT_EQ(a == nullptr, b == nullptr);
    if (!a) return;
    expectStringEq(a->FrameName, b->FrameName, "FrameName");
    expectStringEq(a->ModelName, b->ModelName, "ModelName");
    EXPECT_EQ(a->CameraIndex, b->CameraIndex);
    EXPECT_EQ(a->FiducialOrientation, b->FiducialOrientation);
    expectArrayEq(a->FilmFiducials, b->FilmFiducials, "FilmFiducials");
    expectArrayEq(a->ImageFiducials, b->ImageFiducials, "ImageFiducials");
    expectArrayEq(a->FiducialColors, b->FiducialColors, "FiducialColors");
    expectArrayEq(a->FiducialDefined, b->FiducialDefined, "FiducialDefined");
    EXPECT_EQ(a->InteriorSolution, b->InteriorSolution);
    expectPolynomialEq(a->ImageToFilm, b->ImageToFilm, "ImageToFilm");
    expectPolynomialEq(a->FilmToImage, b->FilmToImage, "FilmToImage");
    for (int k = 0; k < 6; k++) {
        EXPECT_EQ(V(a->InitExterior[k]), V(b->InitExterior[k])) << k;
        EXPECT_EQ(V(a->StandardDeviation[k]), V(b->StandardDeviation[k])) << k;
        EXPECT_EQ(a->Status[k], b->Status[k]) << k;
        EXPECT_EQ(V(a->FinalExterior[k]), V(b->FinalExterior[k])) << k;
    }
    EXPECT_EQ(a->ExteriorSolution, b->ExteriorSolution);
    expectDoublesEq(a->AdditionalParameters, b->AdditionalParameters, "AdditionalParameters");
    for (int k = 0; k < 3; k++) EXPECT_EQ(V(a->FinalInteriorParameters[k]), V(b->FinalInteriorParameters[k])) << k;
    EXPECT_EQ(a->EarthCurvatureIsApplied, b->EarthCurvatureIsApplied);
    EXPECT_EQ(a->AutoInterior, b->AutoInterior);
    EXPECT_EQ(V(a->PixelSize[0]), V(b->PixelSize[0]));
    EXPECT_EQ(V(a->PixelSize[1]), V(b->PixelSize[1]));
}

/* Stored fields of two images, their frames included. A block file read
 * checks the image files again: then their online and pyramid flags are
 * the files' and are not compared. */
inline void expectImageEq(const Image_data *a, const Image_data *b, bool filesChecked = false)
{
    ASSERT_NE(a, nullptr);
    ASSERT_NE(b, nullptr);
    EXPECT_EQ(a->id, b->id);
    expectStringEq(a->Description, b->Description, "Description");
    expectStringEq(a->ImageName, b->ImageName, "ImageName");
    EXPECT_EQ(a->ImageActive, b->ImageActive);
    if (!filesChecked) {
        EXPECT_EQ(a->PyramidExist, b->PyramidExist);
        EXPECT_EQ(a->ImageIsOnline, b->ImageIsOnline);
    }
    EXPECT_EQ(a->InteriorOrientationExist, b->InteriorOrientationExist);
    EXPECT_EQ(a->ExteriorOrientationExist, b->ExteriorOrientationExist);
    EXPECT_EQ(a->OrthoCreated, b->OrthoCreated);
    ASSERT_EQ(a->PointIDList.count, b->PointIDList.count);
    for (int32_t k = 0; k < a->PointIDList.count; k++) EXPECT_EQ(V(a->PointIDList.ids[k]), V(b->PointIDList.ids[k]));
    EXPECT_EQ(a->ImageColumns, b->ImageColumns);
    EXPECT_EQ(a->ImageRows, b->ImageRows);
    EXPECT_EQ(a->ValidCorners, b->ValidCorners);
    for (int k = 0; k < 8; k++) EXPECT_EQ(V(a->ImageCorners[k]), V(b->ImageCorners[k])) << "corner value " << k;
    expectFrameEq((const Camera_Frame *)a->FrameInfo, (const Camera_Frame *)b->FrameInfo);
}

} // namespace camfix

#endif
