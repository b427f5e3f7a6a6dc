/*
 * The demonstration job: runs what the toolkit does, end to end, on data it
 * makes itself, and prints what it did and how close the results came to
 * the truth they were made from.
 *
 *   1. a synthetic aerial block (known cameras and ground points, projected,
 *      perturbed) adjusted by the self-calibrating bundle, with its report;
 *   2. a rational function model: an RPC coefficient file parsed, evaluated,
 *      its inverse fitted and the ground-image round trip measured;
 *   3. an aerial image file: statistics and reduced-resolution layers made
 *      for it as the block tool does for block images that lack them;
 *   4. a block file of the frame camera model: its cameras, a camera frame
 *      per image and the adjusted ground points with their image
 *      measurements written and read back;
 *   5. the toolkit heap checked for leaks at the end.
 *
 * Usage: blockdemo [--rpc FILE] [--report FILE]
 * The RPC file defaults to the delivered sample beside the repository.
 */
#include "camera/triangulation/tests/support/block_generator.h"
#include "camera/triangulation/tri_selfbundle.h"
#include "blockkit/core/accessors.h"
#include "blockkit/core/blockfile.h"
#include "blockkit/core/building.h"
#include "blockkit/core/loader.h"
#include "blockkit/core/records.h"
#include "blockkit/rfmodel/rfunctions.h"
#include "camera/model/frame_model.h"
#include "host/hostcore/kdlm.h"
#include "host/hostcore/kerr.h"
#include "host/hostcore/kfio.h"
#include "host/hostcore/kmsc.h"
#include "host/hostcore/kmsc_testctl.h"
#include "host/hostcore/kstr.h"
#include "host/hostcore/kimg.h"
#include "host/hostcore/kint.h"
#include "host/hostcore/kimg_testctl.h"
#include "host/hostcore/kmet.h"
#include "host/hostcore/krpc.h"
#include "host/hostcore/ksta.h"
#include "host/scriptui/koml.h"
#include "host/sensorlib/kpho_pyramid.h"

#include <cmath>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <set>
#include <string>

/* Prints and deletes a report chain; returns whether there was one. */
static bool showFailure(const char *what, Kerr_ErrorReport **err)
{
    if (!*err) return false;
    printf("  %s failed:\n", what);
    kerr_PrintErrorReport(*err, 1, nullptr);
    kerr_DeleteErrorReportEx(err);
    return true;
}

/* A ground point as adjusted, with the images that measured it. */
struct AdjustedPoint {
    int32_t id;
    double X, Y, Z;
    int32_t images[4];
    double x[4], y[4];   /* measurement, film millimetres as the adjustment holds it */
    double rx[4], ry[4]; /* residual the adjustment left, pixels */
    int32_t measured;
};
static AdjustedPoint adjusted[5];
static int32_t adjustedCount = 0;

/* 1. Bundle adjustment of a 4 x 10 block with 0.25 pixel image noise. */
static int adjustSyntheticBlock(const char *reportName)
{
    printf("Bundle block adjustment of a synthetic block\n");
    BlockSpec spec;
    spec.seed = 2024;
    spec.strips = 4;
    spec.imagesPerStrip = 10;
    spec.imageNoisePx = 0.25;
    spec.checkPoints = 8;
    BlockTruth truth;
    const char *why = nullptr;
    TriangulationData *data = generateBlock(spec, &truth, &why);
    if (!data) {
        printf("  block not generated: %s\n", why ? why : "?");
        return 1;
    }
    printf("  %d images, %d points, %d observations, band of %d images\n", (int)data->Header->ImageCount,
           (int)data->Header->PointCount, (int)data->Header->ObservationCount, (int)data->Header->BandWidth);

    Kerr_ErrorReport *err = nullptr;
    Kfio_Stream *report = kfio_Open(reportName, "w", &err);
    if (showFailure("opening the report", &err)) {
        freeGeneratedBlock(data);
        return 1;
    }
    SelfBundle(data, report, &err);
    Kerr_ErrorReport *closeErr = nullptr;
    kfio_Close(report, &closeErr);
    int failed = showFailure("SelfBundle", &err) | showFailure("closing the report", &closeErr);
    if (!failed) {
        double worstPosition = 0, worstAngle = 0, worstPoint = 0;
        for (int32_t i = 0; i < data->Header->ImageCount; i++)
            for (int k = 0; k < 6; k++) {
                double d = fabs(data->Images[i].Parameters[k] - truth.images[(size_t)(9 * i + k)]);
                if (k < 3) worstPosition = fmax(worstPosition, d);
                else worstAngle = fmax(worstAngle, d);
            }
        for (int32_t p = 0; p < data->Header->PointCount; p++) {
            const TriPoint &pt = data->Points[p];
            const double *t = &truth.points[(size_t)(3 * p)];
            worstPoint = fmax(worstPoint, fmax(fabs(pt.X - t[0]), fmax(fabs(pt.Y - t[1]), fabs(pt.Z - t[2]))));
        }
        printf("  %s, standard error %.4f (input noise 0.25 pixels)\n",
               data->Header->NotConverged ? "not converged" : "converged", (double)data->Header->StandardError);
        printf("  largest error against the truth: positions %.3f m, angles %.1f microradians, points %.3f m\n",
               worstPosition, worstAngle * 1e6, worstPoint);
        printf("  report written to %s\n", reportName);
        /* Keep the first points with their measurements for the block file. */
        for (int32_t p = 0; p < data->Header->PointCount && adjustedCount < 5; p++) {
            const TriPoint &pt = data->Points[p];
            AdjustedPoint &a = adjusted[adjustedCount++];
            a.id = 1000 + p;
            a.X = pt.X;
            a.Y = pt.Y;
            a.Z = pt.Z;
            a.measured = 0;
            for (int32_t o = pt.FirstObservation; o < data->Points[p + 1].FirstObservation && a.measured < 4; o++) {
                const TriObservation &ob = data->Observations[o];
                a.images[a.measured] = ob.Target;
                a.x[a.measured] = ob.X;
                a.y[a.measured] = ob.Y;
                a.rx[a.measured] = ob.SigmaX; /* the bundle leaves residuals in the sigma slots */
                a.ry[a.measured] = ob.SigmaY;
                a.measured++;
            }
        }
    }
    freeGeneratedBlock(data);
    return failed;
}

/* 2. Rational functions from an RPC coefficient file. The delivered file
 * closes with two error lines whose keywords the grammar does not know; the
 * parser refuses it as it stands, and the demo parses it without them. */
static std::string readWhole(const char *name)
{
    std::string text;
    FILE *f = fopen(name, "rb");
    if (!f) return text;
    char buf[4096];
    size_t n;
    while ((n = fread(buf, 1, sizeof buf, f)) > 0) text.append(buf, n);
    fclose(f);
    return text;
}

static RPCCoefficients *parseRpcText(const std::string &text, const std::string &scratch, Kerr_ErrorReport **err)
{
    FILE *f = fopen(scratch.c_str(), "wb");
    if (!f) return nullptr;
    fwrite(text.data(), 1, text.size(), f);
    fclose(f);
    RPCCoefficients *record = krpc_CoefficientsCreateFromFile(scratch.c_str(), err);
    remove(scratch.c_str());
    if (!record) return nullptr;
    RPCCoefficients *io = record;
    kpho_ParseRPCFile(&io, err);
    if (!io) {
        krpc_CoefficientsDelete(record, nullptr);
        return nullptr;
    }
    return record;
}

static int rationalFunctionModel(const char *rpcName, const std::string &scratch)
{
    printf("Rational function model from %s\n", rpcName);
    std::string text = readWhole(rpcName);
    if (text.empty()) {
        printf("  no RPC file to read; skipped\n");
        return 0;
    }
    Kerr_ErrorReport *err = nullptr;
    RPCCoefficients *asDelivered = parseRpcText(text, scratch, &err);
    printf("  as delivered: %s\n", asDelivered ? "accepted" : "refused by the RPC grammar");
    krpc_CoefficientsDelete(asDelivered, nullptr);
    kerr_DeleteErrorReportEx(&err);
    size_t cut = text.find("ERR_BIAS");
    if (cut != std::string::npos) text.resize(cut);
    RPCCoefficients *record = parseRpcText(text, scratch, &err);
    if (!record) {
        printf("  the coefficient lines were refused too\n");
        showFailure("parsing", &err);
        return 1;
    }
    int failed = 1;
    RFunctions *rf = kpho_RationalFunctionCreate(1, 3, 3, 0, 3, 3, 0, &err);
    if (!showFailure("creating the record", &err)) {
        rf->UseNormalization = 1;
        for (int k = 0; k < 5; k++) {
            rf->Offsets[k] = record->offsets[k];
            rf->Scales[k] = record->scales[k];
        }
        kpho_AssignCoeffsToRationalFunction(record->sampleNumerator, &rf->SampleNumerator);
        kpho_AssignCoeffsToRationalFunction(record->sampleDenominator, &rf->SampleDenominator);
        kpho_AssignCoeffsToRationalFunction(record->lineNumerator, &rf->RowNumerator);
        kpho_AssignCoeffsToRationalFunction(record->lineDenominator, &rf->RowDenominator);
        rf->validForward = 1;
        double lon0 = record->offsets[0], lat0 = record->offsets[1], h0 = record->offsets[2];
        double s = 0, l = 0;
        kpho_RationalFunctionToXY(rf, lon0, lat0, h0, &s, &l, &err);
        if (!showFailure("evaluating", &err)) {
            printf("  scene centre (%.5f, %.5f, %.1f m) images at sample %.2f, line %.2f\n", lon0, lat0, h0, s, l);
            double rms = 0, max = 0;
            kpho_RationalFunctionDeriveInverseFromForward(
                rf, lon0 - record->scales[0], lon0 + record->scales[0], lat0 - record->scales[1],
                lat0 + record->scales[1], h0 - record->scales[2], h0 + record->scales[2], &rms, &max, 0, 0, 0, 0, 0,
                &err);
            if (!showFailure("fitting the inverse", &err)) {
                printf("  inverse fitted: rms %.3g, largest %.3g (ground units)\n", rms, max);
                double worst = 0;
                for (int i = -2; i <= 2; i++)
                    for (int j = -2; j <= 2; j++) {
                        double lon = lon0 + 0.4 * i * record->scales[0], lat = lat0 + 0.4 * j * record->scales[1];
                        double si, li, X = 0, Y = 0;
                        kpho_RationalFunctionToXY(rf, lon, lat, h0, &si, &li, &err);
                        if (err) break;
                        kpho_RationalFunctionForwardToMapXY(rf, si, li, h0, lon0, lat0, &X, &Y, 1e-10, &err);
                        if (err) break;
                        worst = fmax(worst, fmax(fabs(X - lon), fabs(Y - lat)));
                    }
                if (!showFailure("the round trip", &err)) {
                    printf("  ground -> image -> ground over the scene: largest difference %.1e degrees\n", worst);
                    failed = 0;
                }
            }
        }
    }
    kpho_RationalFunctionFree(rf, nullptr);
    krpc_CoefficientsDelete(record, nullptr);
    return failed;
}

/* 3. An image file as a scanner delivers it: one 8-bit layer of seeded
 * noise over a mid grey, with no statistics and no reduced
 * layers yet. */
static int prepareImage(const std::string &fileName)
{
    printf("Image file %s\n", fileName.c_str());
    Kerr_ErrorReport *err = nullptr;
    Ktc_ImageLayer layer = {"Layer_1", 1500, 1100, KPIX_U8, 1, 0, 0, KTC_IMAGE_NOISE, 20.0, 236.0, 0.0, 0, 7};
    ktc_ImageWrite(fileName.c_str(), &layer, 1, nullptr, &err);
    if (showFailure("writing the image", &err)) return 1;
    int32_t lacks = kpho_PyramidLayersCheck(fileName.c_str(), &err);
    if (showFailure("checking reduced layers", &err)) return 1;
    printf("  %d x %d pixels, reduced layers %s\n", (int)layer.width, (int)layer.height, lacks ? "missing" : "present");
    Kmet_MeterInfo *meter = kmet_MeterInfoCreate("Computing pyramid layers", "blockdemo", 0, &err);
    if (showFailure("making a meter", &err)) return 1;
    kpho_ComputePyramidLayers3x3(fileName.c_str(), meter, &err);
    kmet_MeterInfoDestroy(meter, nullptr);
    if (showFailure("computing reduced layers", &err)) return 1;
    int failed = 1;
    Kstr_StringList *names = kimg_LayerGetNames(fileName.c_str(), nullptr, &err);
    Kimg_Layer *open = names && names->count > 0 ? kimg_LayerOpen(names->strings[0], nullptr, &err, 4, 1, 0) : nullptr;
    if (open && !err) {
        Kstr_StringList *reduced = nullptr;
        int32_t *factors = nullptr;
        kimg_SSLayerNamesGet(open, &reduced, &factors, &err);
        if (!err) printf("  reduced layers now: %d, the coarsest reduced %d times\n", reduced ? (int)reduced->count : 0,
                         reduced && reduced->count ? (int)factors[reduced->count - 1] : 0);
        kstr_StringListDelete(reduced);
        kmsc_HeapFree(factors);
        if (!err) kimg_LayerComputeStatistics(open, &err);
        Ksta_Statistics *stats = err ? nullptr : kimg_StatisticsRead(open, nullptr, &err);
        if (stats) {
            printf("  statistics: min %.0f, max %.0f, mean %.2f (uniform noise on [20, 236): 128 expected), sd %.2f\n",
                   stats->minimum, stats->maximum, stats->mean, stats->stddev);
            ksta_StatisticsDelete(stats);
            failed = 0;
        }
    }
    showFailure("reading the image", &err);
    kimg_LayerClose(open, nullptr);
    kstr_StringListDelete(names);
    remove(fileName.c_str());
    return failed;
}

/* The camera model's part of the block: a second camera beside the default
 * one and a camera frame on it for every image the points were measured
 * on. Returns the number of images added. */
static int32_t cameraFramesAdd(BlockData *block, const std::string &folder)
{
    FrameModelInfo *m = block->Model ? (FrameModelInfo *)block->Model->ModelInfo : nullptr;
    Kerr_ErrorReport *err = nullptr;
    if (!m) return 0;
    CameraInfoCopy(&m->CameraCount, &m->Cameras, 1, m->CameraCount, m->Cameras, 0, &err);
    if (showFailure("adding a camera", &err)) return 0;
    Camera_Info &c = m->Cameras[1];
    kmsc_HeapFree(c.CameraName.string);
    c.CameraName.string = kstr_Duplicate("Synthetic 150 mm");
    c.CameraName.count = c.CameraName.string ? (int32_t)strlen(c.CameraName.string) + 1 : 0;
    c.CameraIndex = 1;
    c.FocalLength = 150.0;
    std::set<int32_t> ids;
    for (int32_t i = 0; i < adjustedCount; i++)
        for (int32_t k = 0; k < adjusted[i].measured; k++) ids.insert(adjusted[i].images[k]);
    for (int32_t id : ids) {
        std::string name = folder + "/blockdemo_frame" + std::to_string(id) + ".img";
        Image_data *im = kbgm_BlockImageCreate(name.c_str(), id, &err);
        Camera_Frame *f = im ? (Camera_Frame *)kmsc_HeapMalloc(sizeof *f) : nullptr;
        if (f) {
            memset(f, 0, sizeof *f);
            InitializeParameters(f, m, &err);
            f->CameraIndex = 1;
            f->FrameName.string = kstr_Duplicate(name.c_str());
            f->FrameName.count = f->FrameName.string ? (int32_t)name.size() + 1 : 0;
            im->FrameInfo = f;
        }
        if (!f || showFailure("adding a camera frame", &err)) {
            localCameraFrameInfoDelete(f);
            if (im) kmsc_HeapFree(im->ImageName.string);
            kmsc_HeapFree(im);
            break;
        }
        kbgm_ImageSet(block->Warpinfo, im);
        block->Warpinfo->ImageCount++;
    }
    block->ImageCount = block->Warpinfo->ImageCount;
    return block->ImageCount;
}

/* 4. A block file of the frame camera model holding its cameras, a frame
 * per image and the adjusted points, written and read back through the
 * camera plug-in; the points are compared field by field. */
static int blockFileRoundTrip(const std::string &fileName)
{
    printf("Block file %s\n", fileName.c_str());
    Kerr_ErrorReport *err = nullptr;
    ExternalSetupData setup = {0, 0, 0.0, FALSE};
    std::string folder = fileName.substr(0, fileName.find_last_of('/'));
    BlockData *block = kpho_BlockInit(fileName.c_str(), "meters", "meters", "degrees", nullptr, "Frame Camera", &setup,
                                      &err);
    if (showFailure("creating the block", &err) || !block) return 1;
    int32_t frames = cameraFramesAdd(block, folder);
    for (int32_t i = 0; i < adjustedCount; i++) {
        const AdjustedPoint &a = adjusted[i];
        GroundPoint *gp = kpho_ReferencePointNew(a.id, a.X, a.Y, a.Z, 1, 1, 1, 0, 2, "adjusted tie point", &err);
        for (int32_t m = 0; gp && !err && m < a.measured; m++)
        {
            kpho_ReferencePointAddImageCoords(gp, a.x[m], a.y[m], a.images[m], &err);
            if (!err) kpho_ReferencePointSetImageResidual(gp, a.images[m], a.rx[m], a.ry[m], &err);
        }
        if (!err) kpho_BlockAddReferencePoint(block, gp, &err);
        if (showFailure("adding a point", &err)) break;
    }
    kpho_BlockDataWrite(fileName.c_str(), block, &err);
    int failed = showFailure("writing the block file", &err);
    BlockData *again = failed ? nullptr : kpho_BlockDataCreate(&err);
    if (again) {
        kpho_BlockDataRead(fileName.c_str(), again, &err);
        if (err) {
            printf("  read back with a warning: %s\n", kerr_ErrorReportText(err));
            kerr_DeleteErrorReportEx(&err);
        }
        int32_t same = 0;
        for (int32_t i = 0; i < again->PointCount && i < adjustedCount; i++) {
            GroundPoint **slot = (GroundPoint **)kdlm_GetAddr(again->GroundPoints, i, nullptr);
            GroundPoint *gp = slot ? *slot : nullptr;
            const AdjustedPoint &a = adjusted[i];
            double X = gp ? gp->GroundX : 0, Y = gp ? gp->GroundY : 0, Z = gp ? gp->GroundZ : 0;
            if (gp && gp->id == a.id && X == a.X && Y == a.Y && Z == a.Z && gp->ImagePointCount == a.measured) same++;
        }
        printf("  %d points written, %d read back, %d identical to the bit with their measurement counts\n",
               (int)adjustedCount, (int)again->PointCount, (int)same);
        FrameModelInfo *m = again->Model ? (FrameModelInfo *)again->Model->ModelInfo : nullptr;
        int32_t framesRead = 0;
        for (int32_t i = 0; i < again->ImageCount; i++) {
            const Camera_Frame *f = (const Camera_Frame *)kbgm_ModelGet(again->Warpinfo, i);
            if (f && f->CameraIndex == 1 && f->FrameName.string) framesRead++;
        }
        printf("  model \"%s\": %d cameras, %d of %d images read back with their camera frames\n",
               m && m->Title ? m->Title : "(none)", m ? (int)m->CameraCount : 0, (int)framesRead, (int)frames);
        failed = same != adjustedCount || !m || m->CameraCount != 2 || framesRead != frames;
        kpho_BlockDataFree(again, nullptr);
    }
    showFailure("reading the block file", &err);
    kpho_BlockDataFree(block, nullptr);
    remove(fileName.c_str());
    return failed;
}

int main(int argc, char **argv)
{
    std::string rpc = std::string(KT_SOURCE_DIR) + "/../shared/testdata/rpc/ikonos_rpc.txt";
    const char *tmp = getenv("TARVEX_TMPDIR");
    std::string folder = tmp && *tmp ? tmp : "/tmp";
    std::string reportName = folder + "/blockdemo_triangulation_report.txt";
    for (int i = 1; i + 1 < argc; i += 2) {
        if (strcmp(argv[i], "--rpc") == 0) rpc = argv[i + 1];
        else if (strcmp(argv[i], "--report") == 0) reportName = argv[i + 1];
    }
    /* The plug-in registry and the dialog-script root live as long as the
     * process: make them first, as the host does, so that the leak check at
     * the end compares like with like. The camera model's dialog script is
     * read from the source tree. */
    Kerr_ErrorReport *err = nullptr;
    setenv("TARVEX_OML_PATH", KT_SOURCE_DIR "/camera/model", 0);
    koml_Init(kint_GetInit(), "blockdemo", 0, nullptr, &err);
    showFailure("making the dialog root", &err);
    Kstr_StringList *titles = kblk_ModelTitlesGet(&err);
    kerr_DeleteErrorReportEx(&err);
    printf("Model plug-ins offer %d titles\n", titles ? (int)titles->count : 0);
    for (int32_t i = 0; titles && i < titles->count; i++) printf("  %s\n", titles->strings[i]);
    kstr_StringListDelete(titles);
    printf("\n");
    int64_t live = ktc_HeapLiveBlocks();
    int failed = adjustSyntheticBlock(reportName.c_str());
    printf("\n");
    failed |= rationalFunctionModel(rpc.c_str(), folder + "/blockdemo_rpc.txt");
    printf("\n");
    failed |= prepareImage(folder + "/blockdemo_image.img");
    printf("\n");
    failed |= blockFileRoundTrip(folder + "/blockdemo_block.blk");
    printf("\ntoolkit heap: %lld live blocks at the end (%lld at the start)\n", (long long)ktc_HeapLiveBlocks(),
           (long long)live);
    if (ktc_HeapLiveBlocks() != live) failed = 1;
    return failed;
}
