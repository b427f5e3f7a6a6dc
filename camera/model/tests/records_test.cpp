// The camera model's stored records and their MIF forms, called directly:
// the five designs item by item against the records, sensor data and image
// frames written and read back, the conversion faults that must not
// return (shallow temporaries, the replaced default camera list, copying a
// camera slot, an image outside the block), a design that is not the
// model's own, and every failed allocation of each conversion.
#include "camera/model/tests/support/camera_fixture.h"
#include "host/hostcore/tests/support/heap_failures.h"

#include "host/hostcore/kmsc_testctl.h"
#include "camera/triangulation/tri_records.h"

#include <cstddef>

using namespace camfix;

namespace {

// Googletest runs SetUp once, before the first test. The quiet switch covers reports the library
// prints; the tests still read their text back through printed().
struct Quiet : ::testing::Environment {
    void SetUp() override { ktc_PrintedReportsQuiet(1); }
};
// The variable exists for its initializer: registration has to happen before the tests run, and a
// namespace-scope object does that without a main of its own. Googletest takes ownership of the
// environment, so nothing here may delete it.
const ::testing::Environment *const quiet = ::testing::AddGlobalTestEnvironment(new Quiet);

/* A model of camera type 0 on a block of three images: frames with 8, 0
 * and 5 fiducial rows, the first two on camera 0, the third on camera 1. */
struct Scene {
    Warpinfo *w = nullptr;
    FrameModelInfo *m = nullptr;
    // The seed shifts the topocentre slightly, so the values are recognisable when they turn up
    // again. With the default seed of 11, CenterLon becomes 0.2618011 and CenterLat 0.8289989;
    // longitude and latitude stay far enough apart that a swap would show.
    explicit Scene(uint32_t seed = 11)
    {
        w = blockCreate();
        w->TopocenterDefined = TRUE;
        w->CenterLon = 0.2618 + seed * 1e-7;
        w->CenterLat = 0.8290 - seed * 1e-7;
        m = ModelInfoCreate(0, w, nullptr);
        modelFill(m, seed);
        const int32_t rows[3] = {8, 0, 5};
        for (int32_t i = 0; i < 3; i++) {
            // The rows must be set before frameMake, which shapes the frame's fiducial arrays from
            // the model's current rows. That is how one model yields frames of 8, 0 and 5 columns.
            // After the loop the model is left with the five rows of the last image.
            fiducialRowsSet(m, rows[i], seed + i);
            std::string file = "/photos/strip1/img" + std::to_string(i) + ".img";
            imageAdd(w, file.c_str(), 100 + i, frameMake(m, file.c_str(), i == 2 ? 1 : 0, seed + 10 * i), seed + i);
        }
    }
    ~Scene()
    {
        // The model goes first, because it refers to its block and the block must outlive it.
        ModelInfoFree(m);
        blockFree(w);
    }
};

using Buffer = MifBuffer;

/* ---- the designs ---- */

struct ItemRow {
    // One row is the expected form of one design item. The position in the vector is part of the
    // expectation, since expectDesign compares row i with item i. Names are compared exactly, so
    // their spelling here has to match the stored form and not a dictionary.
    const char *name;
    int32_t type;
    size_t offset;
    // What this holds depends on type: for 3 and 0x103 the enumeration names in order, for 0x402
    // and 0x202 a single entry naming the nested design. For other types it stays empty and is not
    // looked at.
    std::vector<const char *> items; /* enumeration items, or the referenced design */
    // The length of a fixed array inside the record, or 1 for a single value.
    // ExteriorStandardDeviation has 6, for example, while a counted list such as Fiducials has 1
    // because the record holds just one counted header.
    int32_t elements;
};

// The offsets come from the compiler's own layout of the record, so a field moved in the struct
// but not in the design makes the comparison fail.
#define AT(record, field) offsetof(record, field)

const std::vector<ItemRow> cameraInfoRows = {
    {"CameraIndex", 12, AT(Camera_Info, CameraIndex), {}, 1},
    {"CameraName", 0x208, AT(Camera_Info, CameraName), {}, 1},
    {"Description", 0x208, AT(Camera_Info, Description), {}, 1},
    {"FocalLength", 14, AT(Camera_Info, FocalLength), {}, 1},
    {"XPrincipal", 14, AT(Camera_Info, XPrincipal), {}, 1},
    {"YPrincipal", 14, AT(Camera_Info, YPrincipal), {}, 1},
    {"Fiducials", 0x20E, AT(Camera_Info, Fiducials), {}, 1},
    {"UseFieldAngle", 3, AT(Camera_Info, UseFieldAngle), {"No", "Yes"}, 1},
    {"Distortions", 0x20E, AT(Camera_Info, Distortions), {}, 1},
    {"k0", 14, AT(Camera_Info, k0), {}, 1},
    {"k1", 14, AT(Camera_Info, k1), {}, 1},
    {"k2", 14, AT(Camera_Info, k2), {}, 1},
};

// A new parameter needs a row here at the same position as in the design. The item count is
// asserted first, so a forgotten row stops the comparison before any names are matched.
const std::vector<ItemRow> triangulationRows = {
    {"MaximumInterations", 12, AT(Triangulation_Parameters, MaximumInterations), {}, 1},
    {"ConvergenceValue", 14, AT(Triangulation_Parameters, ConvergenceValue), {}, 1},
    {"AccuracyIsComputed", 3, AT(Triangulation_Parameters, AccuracyIsComputed), {"False", "True"}, 1},
    {"ImageReportUnits", 0x208, AT(Triangulation_Parameters, ImageReportUnits), {}, 1},
    {"ImageStandardDeviation", 0x10E, AT(Triangulation_Parameters, ImageStandardDeviation), {}, 2},
    {"GroundValueType", 3, AT(Triangulation_Parameters, GroundValueType),
     {"Fixed", "SameWeighted", "DifferentWeighted"}, 1},
    {"GroundStandardDeviation", 0x10E, AT(Triangulation_Parameters, GroundStandardDeviation), {}, 3},
    {"InteriorValueType", 3, AT(Triangulation_Parameters, InteriorValueType),
     {"Fixed", "SameWeighted", "DifferentWeighted", "SameUnknown", "DifferentUnknown"}, 1},
    {"InteriorStandardDeviation", 0x10E, AT(Triangulation_Parameters, InteriorStandardDeviation), {}, 3},
    {"ExteriorValueType", 3, AT(Triangulation_Parameters, ExteriorValueType),
     {"Unknown", "SameWeighted", "DifferentWeighted", "Fixed"}, 1},
    {"ExteriorStandardDeviation", 0x10E, AT(Triangulation_Parameters, ExteriorStandardDeviation), {}, 6},
    {"ExtraParameters", 3, AT(Triangulation_Parameters, ExtraParameters),
     {"None", "Bauer", "Jacobsen", "Ebner", "Brown"}, 1},
    {"ParametersAreWeighted", 3, AT(Triangulation_Parameters, ParametersAreWeighted), {"False", "True"}, 1},
    {"BlunderCheck", 3, AT(Triangulation_Parameters, BlunderCheck), {"Simple", "Advanced", "None"}, 1},
    {"ImageCoordinatesAreUsed", 3, AT(Triangulation_Parameters, ImageCoordinatesAreUsed), {"False", "True"}, 1},
    {"EarthCurvatureIsApplied", 3, AT(Triangulation_Parameters, EarthCurvatureIsApplied), {"False", "True"}, 1},
    {"AreaCenter", 0x10E, AT(Triangulation_Parameters, AreaCenter), {}, 2},
};

// The two nested items carry just the name of their design. The contents of those designs are
// compared by separate expectDesign calls with triangulationRows and cameraInfoRows.
const std::vector<ItemRow> cameraDataRows = {
    {"RotationType", 3, AT(Camera_Data, RotationType), {"OmegaPhiKappa", "Phi+OmegaKappa", "Phi-OmegaKappa"}, 1},
    {"DirectionType", 3, AT(Camera_Data, DirectionType), {"Z-Axis", "Y-Axis"}, 1},
    {"AverageFlyHeight", 14, AT(Camera_Data, AverageFlyHeight), {}, 1},
    {"TriangulationParameters", 0x402, AT(Camera_Data, TriangulationParameters), {"Triangulation_Parameters"}, 1},
    {"CameraInfoSet", 0x202, AT(Camera_Data, CameraInfoSet), {"Camera_Info"}, 1},
    {"FlyHeightValid", 3, AT(Camera_Data, FlyHeightValid), {"False", "True"}, 1},
};

// Shared by the image and frame rows. It cannot stand in for the "False" and "True" pairs of the
// other tables, because the names are compared with case.
const std::vector<const char *> falseTrue = {"FALSE", "TRUE"};

const std::vector<ItemRow> imageRows = {
    {"id", 12, AT(Image_data, id), {}, 1},
    {"Description", 0x208, AT(Image_data, Description), {}, 1},
    {"ImageName", 0x208, AT(Image_data, ImageName), {}, 1},
    {"ImageActive", 3, AT(Image_data, ImageActive), falseTrue, 1},
    {"PyramidExist", 3, AT(Image_data, PyramidExist), falseTrue, 1},
    {"InteriorOrientationExist", 3, AT(Image_data, InteriorOrientationExist), falseTrue, 1},
    {"ExteriorOrientationExist", 3, AT(Image_data, ExteriorOrientationExist), falseTrue, 1},
    {"OrthoCreated", 3, AT(Image_data, OrthoCreated), falseTrue, 1},
    {"ImageIsOnline", 3, AT(Image_data, ImageIsOnline), falseTrue, 1},
    {"PointIDList", 0x20C, AT(Image_data, PointIDList), {}, 1},
    {"ImageColumns", 12, AT(Image_data, ImageColumns), {}, 1},
    {"ImageRows", 12, AT(Image_data, ImageRows), {}, 1},
    {"ValidCorners", 3, AT(Image_data, ValidCorners), falseTrue, 1},
    {"ImageCorners", 0x10E, AT(Image_data, ImageCorners), {}, 8},
    {"FrameInfo", 0x402, AT(Image_data, FrameInfo), {"Camera_Frame"}, 1},
};

// Status is the one array of enumerations: six elements that share three names, so elements is 6
// while items has three entries.
const std::vector<ItemRow> frameRows = {
    {"FrameName", 0x208, AT(Camera_Frame, FrameName), {}, 1},
    {"ModelName", 0x208, AT(Camera_Frame, ModelName), {}, 1},
    {"CameraIndex", 12, AT(Camera_Frame, CameraIndex), {}, 1},
    {"FiducialOrientation", 3, AT(Camera_Frame, FiducialOrientation), {"Right", "Down", "Left", "Up"}, 1},
    {"FilmFiducials", 0x411, AT(Camera_Frame, FilmFiducials), {}, 1},
    {"ImageFiducials", 0x411, AT(Camera_Frame, ImageFiducials), {}, 1},
    {"FiducialColors", 0x411, AT(Camera_Frame, FiducialColors), {}, 1},
    {"FiducialDefined", 0x411, AT(Camera_Frame, FiducialDefined), {}, 1},
    {"InteriorSolution", 3, AT(Camera_Frame, InteriorSolution), falseTrue, 1},
    {"ImageToFilm", 0x402, AT(Camera_Frame, ImageToFilm), {"Kfga_Polynomial"}, 1},
    {"FilmToImage", 0x402, AT(Camera_Frame, FilmToImage), {"Kfga_Polynomial"}, 1},
    {"InitExterior", 0x10E, AT(Camera_Frame, InitExterior), {}, 6},
    {"StandardDeviation", 0x10E, AT(Camera_Frame, StandardDeviation), {}, 6},
    {"Status", 0x103, AT(Camera_Frame, Status), {"Init", "Fixed", "Unknown"}, 6},
    {"ExteriorSolution", 3, AT(Camera_Frame, ExteriorSolution), falseTrue, 1},
    {"FinalExterior", 0x10E, AT(Camera_Frame, FinalExterior), {}, 6},
    {"AdditionalParameters", 0x20E, AT(Camera_Frame, AdditionalParameters), {}, 1},
    {"FinalInteriorParameters", 0x10E, AT(Camera_Frame, FinalInteriorParameters), {}, 3},
    {"EarthCurvatureIsApplied", 3, AT(Camera_Frame, EarthCurvatureIsApplied), falseTrue, 1},
    {"AutoInterior", 3, AT(Camera_Frame, AutoInterior), falseTrue, 1},
    {"PixelSize", 0x10E, AT(Camera_Frame, PixelSize), {}, 2},
};

// Compares a design with its rows, first as a whole and then item by item. The assertions end this
// function but not the test that called it, so a caller goes on to its next design after a
// failure. The two traces put the design and the item name into each message.
void expectDesign(const Kmif_Design *d, const char *name, size_t bytes, const std::vector<ItemRow> &rows)
{
    // The calls below need a design. This check also catches a nested design that nestedDesign
    // could not find.
    ASSERT_NE(d, nullptr) << name;
    SCOPED_TRACE(name);
    EXPECT_STREQ(kmif_DesignName(d), name);
    EXPECT_EQ((size_t)kmif_DesignObjectBytes(d), bytes);
    // Asserted rather than expected, because the loop uses rows.size() to index the design's
    // items; with fewer items in the design it would run past their end.
    ASSERT_EQ(kmif_DesignItemCount(d), (int32_t)rows.size());
    for (int32_t i = 0; i < (int32_t)rows.size(); i++) {
        const ItemRow &r = rows[i];
        SCOPED_TRACE(r.name);
        EXPECT_STREQ(kmif_DesignItemName(d, i), r.name);
        EXPECT_EQ(kmif_DesignItemType(d, i), r.type);
        EXPECT_EQ((size_t)kmif_DesignItemOffset(d, i), r.offset);
        EXPECT_EQ(kmif_DesignItemElements(d, i), r.elements);
        if (r.type == 3 || r.type == 0x103) {
            // Equal counts are required before the names are compared by position, so k stays
            // within both lists. For Status this checks three names, not six elements.
            ASSERT_EQ(kmif_DesignItemEnumCount(d, i), (int32_t)r.items.size());
            for (int32_t k = 0; k < (int32_t)r.items.size(); k++)
                EXPECT_STREQ(kmif_DesignItemEnumName(d, i, k), r.items[k]);
        } else if (r.type == 0x402 || r.type == 0x202) {
            // Just the name of the nested design is checked here; its items need their own
            // expectDesign call.
            const Kmif_Design *nested = kmif_DesignItemDesign(d, i);
            ASSERT_NE(nested, nullptr);
            EXPECT_STREQ(kmif_DesignName(nested), r.items[0]);
        }
    }
}

// Goes from the item's name to its index and from there to the design the item refers to. The
// result belongs to the outer design, so it is not destroyed separately and must not be used once
// that design is gone.
const Kmif_Design *nestedDesign(const Kmif_Design *d, const char *item)
{
    return kmif_DesignItemDesign(d, kmif_DesignItemFind(d, item));
}

TEST(CameraDesigns, everyDesignMatchesItsRecordItemByItem)
{
    Scene s;
    Buffer sensor, frame;
    // The designs under test are by-products of real conversions, so what is compared is what a
    // caller would receive. Both conversions have to succeed before their designs can be examined,
    // hence the two assertions.
    sensor.data = ModelSensorConvertToMIF(s.m, &sensor.design, &sensor.size);
    frame.data = ModelConvertToMIF(s.m, 0, &frame.design, &frame.size);
    ASSERT_NE(sensor.data, nullptr) << printed();
    ASSERT_NE(frame.data, nullptr) << printed();

    expectDesign(sensor.design, "Camera_Data", sizeof(Camera_Data), cameraDataRows);
    expectDesign(nestedDesign(sensor.design, "TriangulationParameters"), "Triangulation_Parameters",
                 sizeof(Triangulation_Parameters), triangulationRows);
    expectDesign(nestedDesign(sensor.design, "CameraInfoSet"), "Camera_Info", sizeof(Camera_Info), cameraInfoRows);
    expectDesign(frame.design, "Image_data", sizeof(Image_data), imageRows);
    // Camera_Frame sits one level down, inside FrameInfo, and the polynomial another level below
    // that, so the way to it is frame.design, FrameInfo, ImageToFilm.
    const Kmif_Design *cf = nestedDesign(frame.design, "FrameInfo");
    expectDesign(cf, "Camera_Frame", sizeof(Camera_Frame), frameRows);
    EXPECT_EQ((size_t)kmif_DesignObjectBytes(nestedDesign(cf, "ImageToFilm")), sizeof(Kfga_Polynomial));
}

TEST(CameraDesigns, designDefinersAddTheirDesignToADictionary)
{
    Kerr_ErrorReport *err = nullptr;
    Kmif_Dictionary *dict = kmif_DictionaryCreate(&err);
    // The definer is called with a dictionary of the test's own, which shows that it does not
    // depend on one set up by a conversion.
    cameraDesignDefine(dict, &err);
    EXPECT_EQ(err, nullptr);
    expectDesign(kmif_FindDesignByName(dict, "Camera_Info", nullptr), "Camera_Info", sizeof(Camera_Info),
                 cameraInfoRows);
    /* the frame design needs the polynomial: without it nothing is added and
     * the failure is shown, not passed on */
    ktc_PrintedReportsClear();
    frameDesignDefine(dict, &err);
    EXPECT_EQ(err, nullptr);
    EXPECT_EQ(kmif_FindDesignByName(dict, "Camera_Frame", nullptr), nullptr);
    EXPECT_NE(printed().find("DefineObject failed"), std::string::npos) << printed();
    // Once the polynomial is known, the same call succeeds in the same dictionary, so the failed
    // attempt left nothing behind that blocks a second one.
    kfga_PolynomialDesignDefine(dict, nullptr);
    frameDesignDefine(dict, &err);
    expectDesign(kmif_FindDesignByName(dict, "Camera_Frame", nullptr), "Camera_Frame", sizeof(Camera_Frame),
                 frameRows);
    kmif_DictionaryDestroy(dict, nullptr);
}

/* ---- sensor data ---- */

TEST(SensorData, writtenAndReadBackRestoresCamerasOrientationAndEverySetting)
{
    Scene s;
    Buffer b;
    b.data = ModelSensorConvertToMIF(s.m, &b.design, &b.size);
    ASSERT_NE(b.data, nullptr) << printed();
    ASSERT_GT(b.size, 0);

    Warpinfo *w = blockCreate();
    FrameModelInfo *fresh = ModelInfoCreate(0, w, nullptr);
    // A new model already has one camera. Without this assertion the test could pass on a model
    // that had nothing to replace.
    ASSERT_EQ(fresh->CameraCount, 1); /* the default camera, to be replaced */
    EXPECT_EQ(ModelSensorConvertFromMIF(0, fresh, w, b.design, b.data), fresh) << printed();
    expectSensorEq(s.m, fresh);
    // The second camera has no description. It must come back as a null string with count 0, not
    // as an allocated empty string.
    EXPECT_EQ(V(fresh->Cameras[1].Description.string), nullptr);
    EXPECT_EQ(fresh->Cameras[1].Description.count, 0);
    ModelInfoFree(fresh);
    blockFree(w);
}

TEST(SensorData, areaCentreIsWrittenFromTheTopocentreAndIgnoredOnReading)
{
    Scene s;
    // The model owns this string and releases it later, so the old one is freed and the new one is
    // made on the same heap. "pixels" also differs from the "microns" the scene starts with, so
    // the count checked below can only come from the new text.
    kmsc_HeapFree(s.m->ImageReportUnits);
    s.m->ImageReportUnits = kstr_Duplicate("pixels");
    Buffer b;
    b.data = ModelSensorConvertToMIF(s.m, &b.design, &b.size);
    ASSERT_NE(b.data, nullptr);

    // The buffer is decoded with the general MIF routines instead of ModelSensorConvertFromMIF,
    // because that reader ignores AreaCenter and could not show what was written.
    Camera_Data *data = (Camera_Data *)kmif_ObjectAllocate(b.design, nullptr);
    ASSERT_EQ(kmif_ConvertToHost(0, b.data, b.design, data, nullptr), 1);
    ASSERT_NE(V(data->TriangulationParameters), nullptr);
    EXPECT_EQ(V(data->TriangulationParameters->AreaCenter[0]), s.w->CenterLon);
    EXPECT_EQ(V(data->TriangulationParameters->AreaCenter[1]), s.w->CenterLat);
    EXPECT_EQ(data->TriangulationParameters->ImageReportUnits.count, 7); /* "pixels" and its null */
    EXPECT_EQ(data->CameraInfoSet.count, 2);
    // Freed with the same design that allocated it, since the design is what tells the library
    // which nested blocks belong to the object.
    kmif_ObjectFree(data, b.design, nullptr);

    Warpinfo *w = blockCreate();
    // Values that the written topocentre, about 0.2618 and 0.8290, cannot equal. If reading took
    // over the area centre, both would change.
    w->CenterLon = -1.0;
    w->CenterLat = -2.0;
    FrameModelInfo *fresh = ModelInfoCreate(0, w, nullptr);
    ModelSensorConvertFromMIF(0, fresh, w, b.design, b.data);
    EXPECT_EQ(w->CenterLon, -1.0);
    EXPECT_EQ(w->CenterLat, -2.0);
    ModelInfoFree(fresh);
    blockFree(w);
}

TEST(SensorData, writingLeavesTheModelsStringAndCamerasItsOwn)
{
    Scene s;
    int64_t live = ktc_HeapLiveBlocks();
    const char *units = s.m->ImageReportUnits;
    const Camera_Info *cameras = s.m->Cameras;
    // One round could hide a temporary that freed the model's own blocks, as the damage may only
    // show on the next use. Each Buffer ends with its round, so the live count after the loop
    // should equal the one taken before it.
    for (int round = 0; round < 3; round++) {
        Buffer b;
        b.data = ModelSensorConvertToMIF(s.m, &b.design, &b.size);
        ASSERT_NE(b.data, nullptr);
    }
    /* the same blocks, still readable: the temporaries were freed shallowly */
    EXPECT_EQ(s.m->ImageReportUnits, units);
    EXPECT_STREQ(s.m->ImageReportUnits, "microns");
    EXPECT_EQ(s.m->Cameras, cameras);
    EXPECT_STREQ(s.m->Cameras[0].CameraName.string, "RC30 15/4 UAG-S");
    EXPECT_EQ(s.m->Cameras[1].Fiducials.count, 8);
    EXPECT_EQ(ktc_HeapLiveBlocks(), live);
}

TEST(SensorData, readingFreesTheDefaultCameraListItReplaces)
{
    Scene s;
    Buffer b;
    b.data = ModelSensorConvertToMIF(s.m, &b.design, &b.size);
    ASSERT_NE(b.data, nullptr);
    Warpinfo *w = blockCreate();
    ModelInfoFree(ModelInfoCreate(1, w, nullptr)); /* the block's report name, kept by the block */
    int64_t live = ktc_HeapLiveBlocks();
    FrameModelInfo *fresh = ModelInfoCreate(1, w, nullptr);
    // The first reading replaces the default camera and the second replaces the two cameras just
    // read. Each must release the old list with its strings and values; otherwise the live count
    // stays above the starting value after ModelInfoFree.
    ModelSensorConvertFromMIF(1, fresh, w, b.design, b.data);
    ModelSensorConvertFromMIF(1, fresh, w, b.design, b.data); /* and again over the list read */
    expectSensorEq(s.m, fresh);
    ModelInfoFree(fresh);
    EXPECT_EQ(ktc_HeapLiveBlocks(), live) << "blocks left over after a model that read its sensor data twice";
    blockFree(w);
}

TEST(SensorData, withoutAModelABareRecordIsMadeAndFilled)
{
    Scene s;
    Buffer b;
    b.data = ModelSensorConvertToMIF(s.m, &b.design, &b.size);
    Warpinfo *w = blockCreate();
    // With a null model the conversion makes the record itself, taking the type from the first
    // argument and the block from the third. The caller then owns it, and ModelInfoFree has to
    // cope with the members that were left unset, such as Title.
    FrameModelInfo *made = (FrameModelInfo *)ModelSensorConvertFromMIF(3, nullptr, w, b.design, b.data);
    ASSERT_NE(made, nullptr) << printed();
    EXPECT_EQ(made->CameraType, 3);
    EXPECT_EQ(made->Block, w);
    EXPECT_EQ(made->Title, nullptr); /* no defaults, no dialogs */
    expectSensorEq(s.m, made);
    ModelInfoFree(made);
    blockFree(w);
}

/* ---- image frames ---- */

TEST(ImageFrames, everyImageWrittenAndReadBackEqualsItsOriginal)
{
    Scene s;
    Warpinfo *w = blockCreate();
    FrameModelInfo *fresh = ModelInfoCreate(0, w, nullptr);
    for (int32_t i = 0; i < 3; i++) {
        Buffer b;
        // Each conversion appends one image to the new block, so reading in index order makes
        // image i of one list the counterpart of image i of the other.
        b.data = ModelConvertToMIF(s.m, i, &b.design, &b.size);
        ASSERT_NE(b.data, nullptr) << printed();
        EXPECT_EQ(ModelConvertFromMIF(0, fresh, w, b.design, b.data), fresh) << printed();
    }
    ASSERT_EQ(kdlm_Count(w->ImageList), 3);
    for (int32_t i = 0; i < 3; i++) {
        SCOPED_TRACE("image " + std::to_string(i));
        expectImageEq(imageAt(s.w, i), imageAt(w, i));
    }
    // Image 1 was made with no fiducial rows. Its arrays must come back as existing arrays of zero
    // columns, not as null pointers, which are a different state of the frame.
    const Camera_Frame *f1 = (const Camera_Frame *)imageAt(w, 1)->FrameInfo;
    ASSERT_NE(V(f1->FilmFiducials), nullptr);
    EXPECT_EQ(f1->FilmFiducials->columns, 0);
    EXPECT_EQ(((const Camera_Frame *)imageAt(w, 0)->FrameInfo)->FiducialDefined->columns, 8);
    ModelInfoFree(fresh);
    blockFree(w);
}

TEST(ImageFrames, anImageWithoutFrameDataRoundTripsWithoutOne)
{
    Scene s;
    Warpinfo *w = blockCreate();
    // The scene already holds images 0 to 2, so this one gets index 3. Its null frame data must be
    // written as absent and read back as null.
    imageAdd(s.w, "/photos/bare.img", 7, nullptr, 3);
    Buffer b;
    b.data = ModelConvertToMIF(s.m, 3, &b.design, &b.size);
    ASSERT_NE(b.data, nullptr);
    // The model belongs to the scene's block but w is passed as the block. The image must go into
    // w, the block given in the call, which is why it is looked up there at index 0.
    EXPECT_EQ(ModelConvertFromMIF(0, s.m, w, b.design, b.data), s.m);
    expectImageEq(imageAt(s.w, 3), imageAt(w, 0));
    EXPECT_EQ(V(imageAt(w, 0)->FrameInfo), nullptr);
    blockFree(w);
}

TEST(ImageFrames, anIndexOutsideTheBlockGivesImageNotAvailable)
{
    Scene s;
    // One index below the range, the first one past the three images, and one far beyond.
    for (int32_t index : {-1, 3, 1000}) {
        SCOPED_TRACE(index);
        ktc_PrintedReportsClear();
        Kmif_Design *design = (Kmif_Design *)&s; /* must be cleared */
        // Starts at a value the function would not leave by chance, so the 0 checked below must
        // have been written by the call.
        int32_t size = 99;
        int64_t live = ktc_HeapLiveBlocks();
        EXPECT_EQ(ModelConvertToMIF(s.m, index, &design, &size), nullptr);
        EXPECT_EQ(design, nullptr);
        EXPECT_EQ(size, 0);
        EXPECT_NE(printed().find("Image not available"), std::string::npos) << printed();
        EXPECT_EQ(ktc_HeapLiveBlocks(), live);
    }
}

TEST(ImageFrames, aDesignThatIsNotTheModelsOwnIsRefused)
{
    Scene s;
    Buffer good;
    good.data = ModelSensorConvertToMIF(s.m, &good.design, &good.size);

    /* A sensor object of the same name whose items differ. */
    Kmif_Dictionary *dict = kmif_DictionaryCreate(nullptr);
    // Two items where the model's own design has six, and DirectionType is a string instead of an
    // enumeration. Only the design's name matches, so a check by name alone would let it through.
    Kmif_Design *other = kmif_DesignCreate(dict, "Camera_Data", nullptr, KMIF_INT32, "RotationType", KMIF_STRING,
                                           "DirectionType", KMIF_END);
    ASSERT_NE(other, nullptr);
    // Laid out to match the two items above: an integer, then a counted string. The count of 4
    // covers "abc" and its terminating null.
    struct {
        int32_t rotation;
        Kpho_CountedString direction;
    } object = {1, {4, (char *)"abc"}};
    // The size is asked for first because the caller supplies the buffer. The conversion then
    // returns the number of bytes written, which must be that same size.
    int32_t bytes = kmif_ObjectSize(&object, other, nullptr);
    std::vector<unsigned char> buffer((size_t)bytes);
    ASSERT_EQ(kmif_ConvertToMIF(bytes, &object, other, buffer.data(), nullptr), bytes);

    Warpinfo *w = blockCreate();
    FrameModelInfo *fresh = ModelInfoCreate(0, w, nullptr);
    // The foreign object holds 1 for its rotation. Starting from 0 makes it visible if any part of
    // the refused object reached the model.
    fresh->RotationType = 0;
    ktc_PrintedReportsClear();
    int64_t live = ktc_HeapLiveBlocks();
    // The model passed in is returned on refusal as well as on success, so the return value tells
    // nothing about the outcome. The report, the unchanged fields and the live count do.
    EXPECT_EQ(ModelSensorConvertFromMIF(0, fresh, w, other, buffer.data()), fresh);
    EXPECT_EQ(ktc_HeapLiveBlocks(), live);
    EXPECT_NE(printed().find("Error converting MIF data"), std::string::npos) << printed();
    EXPECT_EQ(fresh->RotationType, 0);
    EXPECT_EQ(fresh->CameraCount, 1);
    /* nor is a sensor design offered as an image */
    EXPECT_EQ(ModelConvertFromMIF(0, fresh, w, good.design, good.data), fresh);
    EXPECT_EQ(kdlm_Count(w->ImageList), 0);
    // Without a model to hand back, a refused conversion returns null.
    EXPECT_EQ(ModelConvertFromMIF(0, nullptr, w, good.design, good.data), nullptr);
    EXPECT_EQ(ktc_HeapLiveBlocks(), live);
    ModelInfoFree(fresh);
    blockFree(w);
    kmif_DictionaryDestroy(dict, nullptr);
}

TEST(ImageFrames, aDamagedBufferLeavesTheModelAndBlockUnchanged)
{
    Scene s;
    Buffer b;
    b.data = ModelConvertToMIF(s.m, 0, &b.design, &b.size);
    ASSERT_NE(b.data, nullptr);
    Warpinfo *w = blockCreate();
    int64_t live = ktc_HeapLiveBlocks();
    // One damaged byte near the start, one in the middle and one close to the end, so that the
    // damage meets different stages of the reading.
    for (int32_t at : {12, b.size / 2, b.size - 3}) {
        // A fresh copy for each position keeps the damage to one byte at a time. The exclusive-or
        // with 0x5A flips four bits, so the chosen byte is sure to change whatever its value was.
        std::vector<unsigned char> bad((unsigned char *)b.data, (unsigned char *)b.data + b.size);
        bad[(size_t)at] ^= 0x5A;
        EXPECT_EQ(ModelConvertFromMIF(0, s.m, w, b.design, bad.data()), s.m);
        EXPECT_EQ(kdlm_Count(w->ImageList), 0);
        EXPECT_EQ(ktc_HeapLiveBlocks(), live);
    }
    blockFree(w);
}

TEST(ImageFrames, aFrameWithMisshapenArraysOrPolynomialsIsRefused)
{
    /* each case damages one frame of a good block, which is then written */
    struct Case {
        const char *what;
        // The lambdas below capture nothing, so they convert to plain function pointers. That also
        // allows the comparison at the end of the loop that recognises the first case.
        void (*damage)(Camera_Frame *f);
    };
    const Case cases[] = {
        {"film array of one row", [](Camera_Frame *f) { f->FilmFiducials->rows = 1; }},
        {"colour array of other columns",
         [](Camera_Frame *f) {
             kgda_BaseDataDelete(f->FiducialColors, nullptr);
             // Three rows are right for colours, but two columns do not agree with the eight of
             // the frame's other arrays.
             f->FiducialColors = kgda_BaseDataCreate(3, 2, KPIX_F64, 2, 0, nullptr);
         }},
        {"flags of doubles",
         [](Camera_Frame *f) {
             // The shape of 4 by 8 is right here and only the element type is wrong: the flags are
             // single bytes, KPIX_U8, in a proper frame.
             kgda_BaseDataDelete(f->FiducialDefined, nullptr);
             f->FiducialDefined = kgda_BaseDataCreate(4, 8, KPIX_F64, 2, 0, nullptr);
         }},
        {"image array missing",
         [](Camera_Frame *f) {
             kgda_BaseDataDelete(f->ImageFiducials, nullptr);
             f->ImageFiducials = nullptr;
         }},
        {"polynomial of order 2", [](Camera_Frame *f) { f->FilmToImage->Order = 2; }},
    };
    for (const Case &c : cases) {
        SCOPED_TRACE(c.what);
        Scene s;
        Camera_Frame *f = (Camera_Frame *)imageAt(s.w, 0)->FrameInfo;
        // The damage is done to the source frame and the writer is expected to accept it, so the
        // refusal has to come from the reader. A new scene for each case keeps one damage from
        // mixing with the next.
        c.damage(f);
        Buffer b;
        b.data = ModelConvertToMIF(s.m, 0, &b.design, &b.size);
        ASSERT_NE(b.data, nullptr) << printed();
        Warpinfo *w = blockCreate();
        ktc_PrintedReportsClear();
        int64_t live = ktc_HeapLiveBlocks();
        EXPECT_EQ(ModelConvertFromMIF(0, s.m, w, b.design, b.data), s.m);
        EXPECT_EQ(kdlm_Count(w->ImageList), 0);
        EXPECT_EQ(ktc_HeapLiveBlocks(), live);
        EXPECT_NE(printed().find("malformed"), std::string::npos) << printed();
        blockFree(w);
        if (c.damage == cases[0].damage) f->FilmFiducials->rows = 2; /* so that the scene frees it as made */
    }
}

/* ---- every failed allocation of each conversion ---- */

/* The first line of the last printed report (the entry's; the design
 * definers show theirs before). */
std::string printedHeadLine()
{
    // An empty result fails the prefix check in expectEntryHeads, so a conversion that failed
    // without printing anything is noticed too.
    if (ktc_PrintedReportCount() < 1) return "";
    std::string text = ktc_PrintedReportText(ktc_PrintedReportCount() - 1);
    return text.substr(0, text.find('\n'));
}

/* A conversion to MIF that fails shows its step's message as the top of
 * the report, under the entry's name (no top line of its own, none under a
 * helper's name); the buffer allocation's "Out of memory" is among them. */
void expectEntryHeads(const std::vector<std::string> &heads, const std::string &entry)
{
    ASSERT_FALSE(heads.empty());
    bool outOfMemory = false;
    for (const std::string &head : heads) {
        // The colon is part of the comparison, so the name must match in full. For
        // ModelConvertToMIF the first 18 characters are compared, 17 for the name and one for the
        // colon.
        EXPECT_EQ(head.compare(0, entry.size() + 1, entry + ":"), 0) << head;
        EXPECT_EQ(head.find("Error converting sensor data"), std::string::npos) << head;
        EXPECT_EQ(head.find("Error converting image"), std::string::npos) << head;
        // Collected over the whole list: other steps fail with their own messages, so it is enough
        // that one head carries this text.
        outOfMemory = outOfMemory || head.find("] Out of memory") != std::string::npos;
    }
    EXPECT_TRUE(outOfMemory);
}

TEST(ConversionFailures, sensorWritingFailsCleanlyAtEveryAllocation)
{
    std::vector<std::string> heads;
    Scene s;
    Buffer reference;
    // Made before any failure is armed. The run that finally succeeds is compared with it byte for
    // byte, which shows that the failed runs before it changed nothing in the model.
    reference.data = ModelSensorConvertToMIF(s.m, &reference.design, &reference.size);
    int runs = failEachAllocation([&] {
        Kmif_Design *design = nullptr;
        int32_t size = -1;
        // Clearing at the start of each run makes sure that the head line collected below belongs
        // to this run and not to an earlier one.
        ktc_PrintedReportsClear();
        void *buffer = ModelSensorConvertToMIF(s.m, &design, &size);
        bool ok = buffer != nullptr;
        if (!ok) {
            EXPECT_EQ(design, nullptr);
            EXPECT_EQ(size, 0);
            heads.push_back(printedHeadLine());
        } else {
            EXPECT_EQ(size, reference.size);
            EXPECT_EQ(memcmp(buffer, reference.data, (size_t)size), 0);
        }
        // Both releases also run after a failed conversion, when buffer and design are null. On
        // success they give back the run's blocks, so that the runs do not add up.
        kmsc_HeapFree(buffer);
        kmif_DesignDestroy(design);
        return ok;
    });
    // A sweep that ended after a run or two would mean that the failures were not reaching the
    // conversion, and the checks inside the callback would have proved little.
    EXPECT_GT(runs, 3);
    EXPECT_STREQ(s.m->ImageReportUnits, "microns");
    expectEntryHeads(heads, "ModelSensorConvertToMIF");
}

TEST(ConversionFailures, frameWritingFailsCleanlyAtEveryAllocation)
{
    std::vector<std::string> heads;
    Scene s;
    int runs = failEachAllocation([&] {
        Kmif_Design *design = nullptr;
        int32_t size = -1;
        ktc_PrintedReportsClear();
        // The same scene serves each run, so a failed conversion that harmed the model or its
        // image would show in a later run.
        void *buffer = ModelConvertToMIF(s.m, 0, &design, &size);
        bool ok = buffer != nullptr;
        if (!ok) {
            EXPECT_EQ(design, nullptr);
            heads.push_back(printedHeadLine());
        }
        kmsc_HeapFree(buffer);
        kmif_DesignDestroy(design);
        return ok;
    });
    EXPECT_GT(runs, 3);
    expectEntryHeads(heads, "ModelConvertToMIF");
}

TEST(ConversionFailures, sensorReadingLeavesTheModelUnchangedAtEveryAllocation)
{
    Scene s;
    Buffer b;
    b.data = ModelSensorConvertToMIF(s.m, &b.design, &b.size);
    Warpinfo *w = blockCreate();
    int failures = 0;
    // The sweep is written out here because each round needs a new model made before the failure
    // is armed; otherwise the allocations of ModelInfoCreate would be counted as well. The limit
    // of 500 keeps the loop finite.
    for (int64_t n = 1; n < 500; n++) {
        FrameModelInfo *fresh = ModelInfoCreate(2, w, nullptr);
        int64_t live = ktc_HeapLiveBlocks();
        ktc_HeapFailAt(n);
        void *out = ModelSensorConvertFromMIF(2, fresh, w, b.design, b.data);
        // If the failure is still pending, the conversion needed fewer than n allocations and
        // therefore ran undisturbed. That round is the success case and ends the sweep.
        bool fired = !ktc_HeapFailPending();
        // Disarmed before anything else, so that the checks below cannot use up a failure that is
        // still waiting.
        ktc_HeapFailAt(0);
        EXPECT_EQ(out, fresh);
        if (!fired) {
            expectSensorEq(s.m, fresh);
            ModelInfoFree(fresh);
            break;
        }
        failures++;
        SCOPED_TRACE("allocation " + std::to_string(n));
        EXPECT_EQ(ktc_HeapLiveBlocks(), live);
        // These are the defaults of a new model of type 2. The scene has two cameras and
        // "microns", so a partly applied reading would differ from them. The new values must
        // therefore be built completely before the model is touched.
        ASSERT_EQ(fresh->CameraCount, 1);
        EXPECT_STREQ(fresh->Cameras[0].CameraName.string, "Default Non-Metric");
        EXPECT_STREQ(fresh->ImageReportUnits, "pixels");
        EXPECT_EQ(fresh->MaximumInterations, 10);
        EXPECT_EQ(fresh->RotationType, 0);
        EXPECT_EQ(fresh->FlyHeightValid, FALSE);
        ModelInfoFree(fresh);
    }
    EXPECT_GT(failures, 3);
    blockFree(w);
}

TEST(ConversionFailures, bareSensorReadingReturnsNullAtEveryAllocation)
{
    Scene s;
    Buffer b;
    b.data = ModelSensorConvertToMIF(s.m, &b.design, &b.size);
    Warpinfo *w = blockCreate();
    failEachAllocation([&] {
        // Here the record itself is among the allocations that can fail. A later failure must
        // release the half-filled record, since the caller gets null and has nothing to free.
        FrameModelInfo *made = (FrameModelInfo *)ModelSensorConvertFromMIF(0, nullptr, w, b.design, b.data);
        ModelInfoFree(made);
        return made != nullptr;
    });
    blockFree(w);
}

TEST(ConversionFailures, frameReadingAddsNoImageAtEveryFailedAllocation)
{
    Scene s;
    Buffer b;
    // Image 2 has five fiducial rows and uses camera 1, so its arrays are not empty.
    b.data = ModelConvertToMIF(s.m, 2, &b.design, &b.size);
    Warpinfo *w = blockCreate();
    void *placeholder = nullptr; /* the list's own storage is made before the sweep counts blocks */
    kdlm_Add(w->ImageList, &placeholder, nullptr);
    kdlm_Delete(w->ImageList, 0, nullptr);
    int runs = failEachAllocation([&] {
        void *out = ModelConvertFromMIF(0, s.m, w, b.design, b.data);
        EXPECT_EQ(out, s.m);
        // The return value is the model in either case, so success is read from the length of the
        // list.
        bool added = kdlm_Count(w->ImageList) == 1;
        if (added) {
            expectImageEq(imageAt(s.w, 2), imageAt(w, 0));
            // The list holds pointers, so deleting an entry does not free the image; the two steps
            // are separate. Emptying the list after success also lets the count check below hold
            // for both outcomes.
            imageFree(imageAt(w, 0));
            kdlm_Delete(w->ImageList, 0, nullptr);
        }
        EXPECT_EQ(kdlm_Count(w->ImageList), 0);
        return added;
    });
    EXPECT_GT(runs, 3);
    blockFree(w);
}

TEST(ConversionFailures, anImageTheBlockListCannotTakeIsNotLost)
{
    Scene s;
    Buffer b;
    b.data = ModelConvertToMIF(s.m, 0, &b.design, &b.size);
    bool sawRefusal = false;
    for (int64_t n = 1; n < 500; n++) {
        // Counted before the block is made, so that the comparison after blockFree covers the
        // block, its list and an image that was read but could not be added.
        int64_t live = ktc_HeapLiveBlocks();
        Warpinfo *w = blockCreate(); /* an empty list: the first image makes it grow */
        ktc_HeapFailAt(n);
        void *out = ModelConvertFromMIF(0, s.m, w, b.design, b.data);
        bool fired = !ktc_HeapFailPending();
        ktc_HeapFailAt(0);
        EXPECT_EQ(out, s.m);
        // Three signs together single out the refusal by the list: an allocation failed, no image
        // arrived, and the report names the adding step. Failures earlier in the reading meet the
        // first two only.
        if (fired && kdlm_Count(w->ImageList) == 0 && printed().find("Error adding the image") != std::string::npos)
            sawRefusal = true;
        ktc_PrintedReportsClear();
        blockFree(w);
        EXPECT_EQ(ktc_HeapLiveBlocks(), live) << "allocation " << n;
        // The successful round leaves the loop only after its own leak check.
        if (!fired) break;
    }
    EXPECT_TRUE(sawRefusal) << "no run failed where the list grows";
}

/* ---- the model record ---- */

template <class T> T *heapArray(size_t n)
{
    // The toolkit's heap is used because ModelInfoFree releases these blocks through it and the
    // live count sees only what was allocated there. Zeroing makes the pointers that a test does
    // not set null, so the freeing code can skip them.
    T *a = (T *)kmsc_HeapMalloc(sizeof(T) * n);
    memset(a, 0, sizeof(T) * n);
    return a;
}

TEST(ModelRecord, freeReleasesEveryWorkingStateTheRecordOwns)
{
    Warpinfo *w = blockCreate();
    ModelInfoFree(ModelInfoCreate(0, w, nullptr)); /* the block's report name and the dialog root stay */
    int64_t live = ktc_HeapLiveBlocks();
    FrameModelInfo *m = ModelInfoCreate(0, w, nullptr);
    fiducialRowsSet(m, 8, 3);
    m->FramePageName = kstr_Duplicate("Interior Orientation");
    m->FiducialLUT = heapArray<ImageLUT>(1);
    // One table of 256 entries in the first place; the others stay null from the zeroing, which
    // makes the release handle a partly filled record.
    m->FiducialLUT->Counts[0] = 256;
    m->FiducialLUT->Tables[0] = heapArray<double>(256);
    modelFill(m, 4);
    std::mt19937 gen(4);
    // The cameras being edited are a second list beside Cameras, with their own strings and
    // values, and must be released in the same depth.
    m->EditCameras = heapArray<Camera_Info>(1);
    m->EditCameras[0] = cameraMake(gen, 0, "edited", "in the editor", 3, 4, 1);
    m->EditCameraCount = 1;
    m->AutoTiePts = 6;
    m->AutoTieCoords = heapArray<AutoTieCoord>(6);
    m->UniqueTiePts = 2;
    m->UniqueTieIndex = heapArray<int32_t>(3);
    m->ImportFileName = kstr_Duplicate("/data/exterior.txt");
    m->ImportedFrames = (ImportedFrame *)kmsc_HeapMalloc(64);
    m->ImportedFrameCapacity = 50;
    m->AutoMoveCapacity = 8;
    m->AutoMoveFilmX = heapArray<double>(8);
    m->AutoMoveFilmY = heapArray<double>(8);
    m->AutoMoveImageX = heapArray<double>(8);
    m->AutoMoveImageY = heapArray<double>(8);
    m->Triangulation = heapArray<TriangulationData>(1);
    m->Triangulation->Header = heapArray<TriangulationHeader>(1);
    m->Triangulation->Header->AngularUnits = kstr_Duplicate("degrees");
    m->Triangulation->Images = heapArray<TriImage>(3);
    // Two records now point to one string. Were it released with the model, the live count would
    // fall below the starting value and blockFree would free it a second time.
    m->Triangulation->ReportFileName = w->Reportfile; /* the block's, not freed with the run */
    m->TangentPlaneTransform = heapArray<Kmod_TangentPlaneTransform>(1);
    ModelInfoFree(m);
    EXPECT_EQ(ktc_HeapLiveBlocks(), live);
    EXPECT_NE(w->Reportfile, nullptr);
    blockFree(w);
}

TEST(ModelRecord, withoutTheTemporaryFolderSetTheReportGoesToTheToolkitsFolder)
{
    const char *was = getenv("TARVEX_TMPDIR");
    // Copied into a string at once, because the pointer from getenv may no longer be valid after
    // the environment changes.
    std::string saved = was ? was : "";
    std::string folder = saved.empty() ? std::string("/tmp") : saved;
    unsetenv("TARVEX_TMPDIR");
    setenv("TMPDIR", folder.c_str(), 1);
    Warpinfo *w = blockCreate();
    FrameModelInfo *m = ModelInfoCreate(3, w, nullptr);
    // Restored before the first assertion, since a failing ASSERT leaves the test early and later
    // tests would run without the variable.
    if (!saved.empty()) setenv("TARVEX_TMPDIR", saved.c_str(), 1);
    ASSERT_NE(w->Reportfile, nullptr);
    std::string name = w->Reportfile;
    // A search from the back limited to position 0 is a test for "starts with". The length check
    // that follows allows six more characters: with /tmp that is 4 + 12 + 6 = 22.
    EXPECT_EQ(name.rfind(folder + "/Tri_Result_", 0), 0u) << name;
    EXPECT_EQ(name.size(), folder.size() + strlen("/Tri_Result_") + 6) << name;
    ModelInfoFree(m);
    blockFree(w);
}

/* ---- Camera_Frame routines ---- */

TEST(FrameRecords, initializeSetsEveryStatusUnknownAndCopiesTheFiducialRows)
{
    Warpinfo *w = blockCreate();
    FrameModelInfo *m = ModelInfoCreate(0, w, nullptr);
    fiducialRowsSet(m, 6, 5);
    Camera_Frame f;
    memset(&f, 0, sizeof f);
    for (int k = 0; k < 6; k++) {
        // Leftovers from an earlier use. The routine has to overwrite them, because a frame that
        // was merely zeroed could not show whether it sets these fields itself.
        f.Status[k] = EXTERIOR_STATUS_FIXED; /* earlier values */
        f.InitExterior[k] = 9.0;
    }
    Kerr_ErrorReport *err = nullptr;
    InitializeParameters(&f, m, &err);
    ASSERT_EQ(err, nullptr) << reportText(err);
    for (int k = 0; k < 6; k++) {
        EXPECT_EQ(f.Status[k], EXTERIOR_STATUS_UNKNOWN);
        EXPECT_EQ(V(f.InitExterior[k]), 0.0);
        EXPECT_EQ(V(f.StandardDeviation[k]), 0.0);
        EXPECT_EQ(V(f.FinalExterior[k]), 0.0);
    }
    EXPECT_EQ(f.FiducialOrientation, 0);
    EXPECT_EQ(f.InteriorSolution, FALSE);
    EXPECT_EQ(f.ExteriorSolution, FALSE);
    EXPECT_EQ(V(f.ImageToFilm), nullptr);
    EXPECT_EQ(f.AdditionalParameters.count, 0);
    ASSERT_NE(V(f.FiducialDefined), nullptr);
    EXPECT_EQ(f.FilmFiducials->rows, 2);
    EXPECT_EQ(f.FiducialColors->rows, 3);
    EXPECT_EQ(f.FiducialDefined->rows, 4);
    EXPECT_EQ(f.FiducialDefined->pixelType, KPIX_U8);
    for (int32_t i = 0; i < 6; i++) {
        const FiducialRow &r = m->FiducialRows[i];
        EXPECT_EQ(KGDA_F64(f.ImageFiducials, 0, i), r.ImageX);
        EXPECT_EQ(KGDA_F64(f.ImageFiducials, 1, i), r.ImageY);
        EXPECT_EQ(KGDA_F64(f.FilmFiducials, 0, i), r.FilmX);
        EXPECT_EQ(KGDA_F64(f.FilmFiducials, 1, i), r.FilmY);
        for (int k = 0; k < 3; k++) EXPECT_EQ(KGDA_F64(f.FiducialColors, k, i), r.Color[k]);
        // The flags are stored row by row with one column per fiducial, so flag k of fiducial i
        // lies at k * 6 + i. The FilmY flag of fiducial 2 is at 3 * 6 + 2 = 20.
        const uint8_t *flags = f.FiducialDefined->data;
        EXPECT_EQ(flags[0 * 6 + i], r.ImageXDefined);
        EXPECT_EQ(flags[1 * 6 + i], r.ImageYDefined);
        EXPECT_EQ(flags[2 * 6 + i], r.FilmXDefined);
        EXPECT_EQ(flags[3 * 6 + i], r.FilmYDefined);
    }
    // localCameraFrameInfoDelete frees the record as well as what it points to, so it cannot be
    // given the local variable. The plain copy hands the arrays over to the heap record, and f
    // must not be used afterwards.
    Camera_Frame *heap = (Camera_Frame *)kmsc_HeapMalloc(sizeof f);
    *heap = f;
    localCameraFrameInfoDelete(heap);
    ModelInfoFree(m);
    blockFree(w);
}

TEST(FrameRecords, resetRebuildsTheArraysAndClearsSolutionsButKeepsInitialValues)
{
    Scene s;
    Camera_Frame *f = (Camera_Frame *)imageAt(s.w, 0)->FrameInfo;
    double init[6], sd[6];
    int32_t status[6];
    // These values are kept aside because a reset is meant to preserve them, in contrast to
    // InitializeParameters, which clears the same fields.
    memcpy(init, f->InitExterior, sizeof init);
    memcpy(sd, f->StandardDeviation, sizeof sd);
    memcpy(status, f->Status, sizeof status);
    // The frame was made with eight rows. Changing the model to three shows that the reset
    // rebuilds the arrays from the model as it is now and does not reuse the old shape.
    fiducialRowsSet(s.m, 3, 77);
    Kerr_ErrorReport *err = nullptr;
    resetInitializeParameters(f, s.m, &err);
    ASSERT_EQ(err, nullptr) << reportText(err);
    EXPECT_EQ(f->FilmFiducials->columns, 3);
    EXPECT_EQ(KGDA_F64(f->FilmFiducials, 1, 2), s.m->FiducialRows[2].FilmY);
    EXPECT_EQ(f->InteriorSolution, FALSE);
    EXPECT_EQ(f->ExteriorSolution, FALSE);
    EXPECT_EQ(V(f->ImageToFilm), nullptr);
    EXPECT_EQ(V(f->FilmToImage), nullptr);
    for (int k = 0; k < 3; k++) EXPECT_EQ(V(f->FinalInteriorParameters[k]), 0.0);
    for (int k = 0; k < 6; k++) {
        EXPECT_EQ(V(f->InitExterior[k]), init[k]);
        EXPECT_EQ(V(f->StandardDeviation[k]), sd[k]);
        EXPECT_EQ(f->Status[k], status[k]);
    }
}

TEST(FrameRecords, failedResetLeavesTheFrameAsItWas)
{
    Scene s;
    Camera_Frame *f = (Camera_Frame *)imageAt(s.w, 0)->FrameInfo;
    // The addresses themselves are compared later: a failed reset must leave the old arrays in
    // place, not replace them with equal copies. So the new arrays have to exist before the old
    // ones are released.
    Kgda_BaseData *film = f->FilmFiducials;
    Kfga_Polynomial *poly = f->ImageToFilm;
    fiducialRowsSet(s.m, 4, 1);
    for (int64_t n = 1; n <= 8; n++) {
        Kerr_ErrorReport *err = nullptr;
        int64_t live = ktc_HeapLiveBlocks();
        ktc_HeapFailAt(n);
        resetInitializeParameters(f, s.m, &err);
        bool fired = !ktc_HeapFailPending();
        ktc_HeapFailAt(0);
        // The reset got through without reaching allocation n. The frame now has its new arrays,
        // so the checks for an unchanged frame no longer apply.
        if (!fired) {
            kerr_DeleteErrorReportEx(&err);
            break;
        }
        ASSERT_NE(err, nullptr);
        // The same text is expected whichever array failed, unlike InitializeParameters, whose
        // message follows the step.
        EXPECT_STREQ(kerr_ErrorReportText(err), "Error creating fiducial flags structure");
        kerr_DeleteErrorReportEx(&err);
        EXPECT_EQ(ktc_HeapLiveBlocks(), live);
        EXPECT_EQ(V(f->FilmFiducials), film);
        EXPECT_EQ(V(f->ImageToFilm), poly);
        EXPECT_EQ(f->InteriorSolution, TRUE);
    }
}

TEST(FrameRecords, failedInitializeLeavesNoArraysAndNamesTheStep)
{
    Warpinfo *w = blockCreate();
    FrameModelInfo *m = ModelInfoCreate(0, w, nullptr);
    fiducialRowsSet(m, 4, 2);
    // Entry n - 1 belongs to allocation n. Each of the four arrays takes two allocations: 1 to 4
    // are the two point arrays, 5 and 6 the colours, 7 and 8 the flags. A change in the number or
    // order of arrays has to be followed here.
    const char *expected[] = {"Error creating fiducial point structure", "Error creating fiducial point structure",
                              "Error creating fiducial point structure", "Error creating fiducial point structure",
                              "Error creating fiducial colors structure", "Error creating fiducial colors structure",
                              "Error creating fiducial flags structure", "Error creating fiducial flags structure"};
    for (int64_t n = 1; n <= 8; n++) {
        Camera_Frame f;
        memset(&f, 0, sizeof f);
        Kerr_ErrorReport *err = nullptr;
        int64_t live = ktc_HeapLiveBlocks();
        ktc_HeapFailAt(n);
        InitializeParameters(&f, m, &err);
        ktc_HeapFailAt(0);
        ASSERT_NE(err, nullptr) << "allocation " << n;
        EXPECT_STREQ(kerr_ErrorReportText(err), expected[n - 1]) << "allocation " << n;
        kerr_DeleteErrorReportEx(&err);
        EXPECT_EQ(ktc_HeapLiveBlocks(), live);
        // The arrays made before the failure must be both freed and cleared. A pointer left behind
        // would be freed again when the frame is deleted.
        EXPECT_EQ(V(f.FilmFiducials), nullptr);
        EXPECT_EQ(V(f.ImageFiducials), nullptr);
        EXPECT_EQ(V(f.FiducialColors), nullptr);
        EXPECT_EQ(V(f.FiducialDefined), nullptr);
        // The last of the six statuses is set although the arrays failed, so the plain fields do
        // not depend on them.
        EXPECT_EQ(f.Status[5], EXTERIOR_STATUS_UNKNOWN);
    }
    ModelInfoFree(m);
    blockFree(w);
}

TEST(FrameRecords, deletingAcceptsNullAndFreesEverythingAFrameOwns)
{
    localCameraFrameInfoDelete(nullptr);
    Scene s;
    int64_t live = ktc_HeapLiveBlocks();
    Camera_Frame *f = frameMake(s.m, "/x.img", 0, 4);
    localCameraFrameInfoDelete(f);
    EXPECT_EQ(ktc_HeapLiveBlocks(), live);
}

/* ---- Camera_Info routines ---- */

TEST(CameraRecords, copyIntoAnotherListReplacesTheSlotDeeply)
{
    Scene s;
    int32_t count = 0;
    Camera_Info *list = nullptr;
    Kerr_ErrorReport *err = nullptr;
    // Index 0 equals the count of the empty list, which means append: the list is allocated and
    // count goes from 0 to 1.
    CameraInfoCopy(&count, &list, 0, s.m->CameraCount, s.m->Cameras, 1, &err); /* a new, zeroed slot */
    ASSERT_EQ(err, nullptr) << reportText(err);
    ASSERT_EQ(count, 1);
    expectCameraEq(list[0], s.m->Cameras[1]);
    // Equal contents at different addresses show a deep copy. With shared blocks, freeing either
    // list would leave the other with dangling pointers.
    EXPECT_NE(V(list[0].Fiducials.values), V(s.m->Cameras[1].Fiducials.values));
    CameraInfoCopy(&count, &list, 0, s.m->CameraCount, s.m->Cameras, 0, &err); /* over the filled slot */
    ASSERT_EQ(err, nullptr);
    expectCameraEq(list[0], s.m->Cameras[0]);
    EXPECT_NE(V(list[0].CameraName.string), V(s.m->Cameras[0].CameraName.string));
    int64_t live = ktc_HeapLiveBlocks();
    CameraInfoListFree(&count, &list);
    EXPECT_EQ(count, 0);
    EXPECT_EQ(list, nullptr);
    EXPECT_LT(ktc_HeapLiveBlocks(), live);
}

TEST(CameraRecords, copyOntoItselfLeavesTheSlotIntact)
{
    Scene s;
    // A plain copy that keeps the old addresses for comparison; it owns nothing and must not be
    // freed. The name is also copied as text, so the comparison does not rely on the block still
    // being intact.
    Camera_Info before = s.m->Cameras[0];
    std::string name = before.CameraName.string;
    int64_t live = ktc_HeapLiveBlocks();
    Kerr_ErrorReport *err = nullptr;
    // Source and destination are the same slot. Releasing the destination before copying would
    // destroy the source, so this case has to leave the slot alone.
    CameraInfoCopy(&s.m->CameraCount, &s.m->Cameras, 0, s.m->CameraCount, s.m->Cameras, 0, &err);
    EXPECT_EQ(err, nullptr);
    EXPECT_EQ(s.m->CameraCount, 2);
    EXPECT_EQ(V(s.m->Cameras[0].CameraName.string), V(before.CameraName.string));
    EXPECT_EQ(name, V(s.m->Cameras[0].CameraName.string));
    EXPECT_EQ(V(s.m->Cameras[0].Fiducials.values), V(before.Fiducials.values));
    EXPECT_EQ(ktc_HeapLiveBlocks(), live);
}

TEST(CameraRecords, copyWithinOneListSurvivesTheListGrowing)
{
    Scene s;
    Camera_Info copyOfFirst;
    Kerr_ErrorReport *err = nullptr;
    /* appending slot 0 of the same list moves the list itself */
    CameraInfoCopy(&s.m->CameraCount, &s.m->Cameras, 2, s.m->CameraCount, s.m->Cameras, 0, &err);
    ASSERT_EQ(err, nullptr) << reportText(err);
    ASSERT_EQ(s.m->CameraCount, 3);
    // Shares its blocks with slot 2 and is only read, so it is not released here.
    copyOfFirst = s.m->Cameras[2];
    expectCameraEq(copyOfFirst, s.m->Cameras[0]);
    // This copy stays within the present size, so it replaces a filled slot without growing the
    // list. Slot 2 already equals slot 0, so slot 1 must now equal slot 0 too.
    CameraInfoCopy(&s.m->CameraCount, &s.m->Cameras, 1, s.m->CameraCount, s.m->Cameras, 2, &err);
    ASSERT_EQ(err, nullptr);
    expectCameraEq(s.m->Cameras[1], s.m->Cameras[0]);
}

TEST(CameraRecords, copyRefusesIndexesOutsideTheListsAndReportsNoMemory)
{
    Scene s;
    int32_t count = 0;
    Camera_Info *list = nullptr;
    Kerr_ErrorReport *err = nullptr;
    // The destination may be at most the current count, here 0, so 1 leaves a gap and -1 lies
    // below the list. The source has cameras 0 and 1, so 2 and -1 are outside.
    for (auto idx : std::vector<std::pair<int32_t, int32_t>>{{1, 0}, {-1, 0}, {0, 2}, {0, -1}}) {
        CameraInfoCopy(&count, &list, idx.first, s.m->CameraCount, s.m->Cameras, idx.second, &err);
        EXPECT_NE(err, nullptr) << idx.first << " " << idx.second;
        // Also sets err back to null, which the next round and the sweep below depend on when they
        // take a null err as success.
        kerr_DeleteErrorReportEx(&err);
        EXPECT_EQ(count, 0);
    }
    failEachAllocation([&] {
        CameraInfoCopy(&count, &list, count, s.m->CameraCount, s.m->Cameras, 0, &err);
        bool ok = err == nullptr;
        if (!ok) {
            EXPECT_STREQ(kerr_ErrorReportText(err), "Not enough memory for camera info setup");
        }
        kerr_DeleteErrorReportEx(&err);
        // Freed only after success, which brings count back to 0, so the next run appends at index
        // 0 again.
        if (ok) CameraInfoListFree(&count, &list);
        EXPECT_EQ(count, 0);
        return ok;
    });
}

} // namespace
