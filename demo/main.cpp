/*
 * The demonstration job: runs what the toolkit does, end to end, on data it
 * makes itself, and prints what it did and how close the results came to
 * the truth they were made from.
 *
 *   1. the main job (demo/workflow.h): a rendered film-camera block taken
 *      through the camera plug-in from the camera and the fiducials to
 *      accepted orientations, written, reopened in a fresh process, with
 *      its reports and the block graphic;
 *   2. a rational function model: an RPC coefficient file parsed, evaluated,
 *      its inverse fitted and the ground-image round trip measured;
 *   3. an aerial image file: statistics and reduced-resolution layers made
 *      for it as the block tool does for block images that lack them;
 *   4. the toolkit heap checked for leaks at the end.
 *
 * Usage: blockdemo [--images N] [--strips N] [--noise GREY] [--blunders N]
 *                  [--rpc FILE] [--out FOLDER]
 * --images is the number of images per strip (default 6), --strips the
 * number of strips (3), --noise the image noise in grey levels (1),
 * --blunders the number of measurements moved by 40 pixels, control
 * measurements first, then ties (0). The RPC
 * file defaults to the delivered sample in the repository's testdata/rpc/;
 * everything is written under FOLDER (default TARVEX_TMPDIR/blockdemo).
 */
#include "demo/workflow.h"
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
#include <sys/stat.h>
#include <unistd.h>

/* Prints and deletes a report chain; returns whether there was one. */
static bool showFailure(const char *what, Kerr_ErrorReport **err)
{
    if (!*err) return false;
    printf("  %s failed:\n", what);
    kerr_PrintErrorReport(*err, 1, nullptr);
    kerr_DeleteErrorReportEx(err);
    return true;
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
            kpho_RationalFunctionDeriveInverseFromForward(rf, lon0 - record->scales[0], lon0 + record->scales[0],
                                                          lat0 - record->scales[1], lat0 + record->scales[1],
                                                          h0 - record->scales[2], h0 + record->scales[2], &rms, &max, 0,
                                                          0, 0, 0, 0, &err);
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
        if (!err)
            printf("  reduced layers now: %d, the coarsest reduced %d times\n", reduced ? (int)reduced->count : 0,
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

/* The main job on the block the options ask for. */
static int mainJob(const WorkflowOptions &options)
{
    const SceneBlockOptions &o = options.scene;
    printf("The main job on a rendered block of %d strips of %d images (%d x %d pixels, noise %.2f grey levels, %d "
           "blunders)\n",
           (int)o.strips, (int)o.imagesPerStrip, (int)o.side, (int)o.side, o.noiseSigma, (int)options.blunders);
    fflush(stdout);
    WorkflowResult result;
    bool ok = workflowRun(options, &result);
    workflowPrint(result, stdout);
    return ok ? 0 : 1;
}

/* The folder BlockmodelInterfaces beside the folder of this executable;
 * empty when the executable's path cannot be read or there is no such
 * folder. */
static std::string pluginFolder()
{
    char path[4096];
    const ssize_t n = readlink("/proc/self/exe", path, sizeof path - 1);
    if (n <= 0) return "";
    path[n] = '\0';
    std::string folder = path;
    for (int up = 0; up < 2; up++) {
        const size_t slash = folder.rfind('/');
        if (slash == std::string::npos) return "";
        folder.resize(slash);
    }
    folder += "/BlockmodelInterfaces";
    struct stat st;
    return stat(folder.c_str(), &st) == 0 && S_ISDIR(st.st_mode) ? folder : "";
}

/* A positive whole number of an option, or -1. */
static int32_t countOption(const char *text)
{
    char *end = nullptr;
    long v = strtol(text, &end, 10);
    return end && *end == 0 && v > 0 && v < 1000 ? (int32_t)v : -1;
}

int main(int argc, char **argv)
{
    std::string rpc = std::string(KT_SOURCE_DIR) + "/testdata/rpc/ikonos_rpc.txt";
    const char *tmp = getenv("TARVEX_TMPDIR");
    std::string folder = tmp && *tmp ? tmp : "/tmp";
    WorkflowOptions options;
    options.folder = folder + "/blockdemo";
    for (int i = 1; i < argc; i += 2) {
        const char *value = i + 1 < argc ? argv[i + 1] : nullptr;
        bool good = value != nullptr;
        if (good && strcmp(argv[i], "--rpc") == 0)
            rpc = value;
        else if (good && strcmp(argv[i], "--out") == 0)
            options.folder = value;
        else if (good && strcmp(argv[i], "--images") == 0)
            good = (options.scene.imagesPerStrip = countOption(value)) >= 2;
        else if (good && strcmp(argv[i], "--strips") == 0)
            good = (options.scene.strips = countOption(value)) >= 1;
        else if (good && strcmp(argv[i], "--blunders") == 0)
            good = (options.blunders = strcmp(value, "0") == 0 ? 0 : countOption(value)) >= 0;
        else if (good && strcmp(argv[i], "--noise") == 0) {
            char *end = nullptr;
            options.scene.noiseSigma = strtod(value, &end);
            good = end && *end == 0 && options.scene.noiseSigma >= 0 && options.scene.noiseSigma <= 50;
        } else
            good = false;
        if (!good) {
            fprintf(stderr, "usage: blockdemo [--images N>=2] [--strips N] [--noise GREY] [--blunders N] [--rpc FILE] "
                            "[--out FOLDER]\n");
            return 2;
        }
    }
    /* The build's plug-in lies in the folder BlockmodelInterfaces beside
     * the folder of this executable (build/demo/blockdemo and
     * build/BlockmodelInterfaces/camera.dll), wherever the job is started
     * from, unless the environment names other folders. */
    std::string plugins = pluginFolder();
    if (!plugins.empty()) setenv("TARVEX_BLOCKMODEL_INTERFACES_PATH", plugins.c_str(), 0);
    /* The plug-in registry and the dialog-script root live as long as the
     * process: make them first, as the host does, so that the leak check at
     * the end compares like with like. The dialog scripts are read from the
     * source tree. */
    Kerr_ErrorReport *err = nullptr;
    setenv("TARVEX_OML_PATH",
           KT_SOURCE_DIR "/camera/model;" KT_SOURCE_DIR "/blockkit/core/scripts;" KT_SOURCE_DIR "/host/displaylib", 0);
    koml_Init(kint_GetInit(), "blockdemo", 0, nullptr, &err);
    if (showFailure("making the dialog root", &err)) return 1;
    Kstr_StringList *titles = kblk_ModelTitlesGet(&err);
    const int32_t titleCount = titles ? titles->count : 0;
    printf("Model plug-ins offer %d titles\n", (int)titleCount);
    for (int32_t i = 0; titles && i < titles->count; i++) printf("  %s\n", titles->strings[i]);
    kstr_StringListDelete(titles);
    if (titleCount == 0) {
        /* nothing below can run without the camera plug-in */
        printf("  no model plug-in was found in %s\n", getenv("TARVEX_BLOCKMODEL_INTERFACES_PATH")
                                                           ? getenv("TARVEX_BLOCKMODEL_INTERFACES_PATH")
                                                           : "the default search list");
        showFailure("finding the model plug-ins", &err);
        return 1;
    }
    kerr_DeleteErrorReportEx(&err);
    printf("\n");
    /* each part runs only when the one before it succeeded */
    int64_t live = ktc_HeapLiveBlocks();
    if (mainJob(options) != 0) return 1;
    printf("\n");
    /* the RPC and image files go beside the main job's, so that runs with
     * different output folders do not share them */
    mkdir(options.folder.c_str(), 0755);
    if (rationalFunctionModel(rpc.c_str(), options.folder + "/blockdemo_rpc.txt") != 0) return 1;
    printf("\n");
    if (prepareImage(options.folder + "/blockdemo_image.img") != 0) return 1;
    printf("\ntoolkit heap: %lld live blocks at the end (%lld at the start)\n", (long long)ktc_HeapLiveBlocks(),
           (long long)live);
    return ktc_HeapLiveBlocks() != live ? 1 : 0;
}
