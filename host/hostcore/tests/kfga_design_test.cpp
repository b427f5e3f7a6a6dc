// The MIF design "Kfga_Polynomial": its items against the record's fields,
// round trips of a fitted polynomial through MIF buffers and a node-tree
// file (inside a record that points to polynomials by design name), and the
// definer's failure report.
#include "host/hostcore/kfga_poly.h"
#include "host/hostcore/kerr_testctl.h"
#include "host/hostcore/khfa.h"
#include "host/hostcore/kmif.h"
#include "host/hostcore/kmsc.h"
#include "host/hostcore/kmsc_testctl.h"
#include "host/hostcore/tests/support/design_test_helpers.h"

#include <gtest/gtest.h>

#include <sys/stat.h>
#include <unistd.h>

#include <cmath>
#include <cstddef>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <sstream>
#include <string>
#include <vector>

namespace {

std::string tempPath(const std::string &stem)
{
    return nodeTreeTempPath("kfgadesign_", stem);
}

// Compares each item with offsetof, since a round trip alone could pass with encoding and decoding
// sharing the same wrong offset.
TEST(PolynomialDesign, itemsFollowTheRecordFieldByField)
{
    struct ItemCase {
        const char *name;
        int32_t code;
        size_t offset;
    };
    // The position in this table is the expected item index, so the order of the rows matters as
    // much as their contents.
    const ItemCase items[] = {
        {"Order", KMIF_INT32, offsetof(Kfga_Polynomial, Order)},
        {"InputDimensions", KMIF_INT32, offsetof(Kfga_Polynomial, InputDimensions)},
        {"OutputDimensions", KMIF_INT32, offsetof(Kfga_Polynomial, OutputDimensions)},
        {"TermCount", KMIF_INT32, offsetof(Kfga_Polynomial, TermCount)},
        // One counted item: its count is ExponentCount, its values Exponents.
        {"Exponents", KMIF_COUNTED_INT32, offsetof(Kfga_Polynomial, ExponentCount)},
        {"Coefficients", KMIF_BASEDATA_POINTER, offsetof(Kfga_Polynomial, Coefficients)},
        {"Constants", KMIF_BASEDATA_POINTER, offsetof(Kfga_Polynomial, Constants)},
    };
    Kerr_ErrorReport *err = nullptr;
    Kmif_Dictionary *dict = kmif_DictionaryCreate(&err);
    ASSERT_NE(dict, nullptr) << reportChain(err);
    Kmif_Design *design = kfga_PolynomialDesignDefine(dict, &err);
    ASSERT_NE(design, nullptr) << reportChain(err);
    EXPECT_EQ(err, nullptr) << reportChain(err);
    EXPECT_STREQ(kmif_DesignName(design), "Kfga_Polynomial");
    EXPECT_EQ(kmif_DesignObjectBytes(design), (int32_t)sizeof(Kfga_Polynomial));
    const int32_t count = (int32_t)(sizeof items / sizeof items[0]);
    // Asserted, not just expected, because the loop below uses the same count to index both the
    // table and the design.
    ASSERT_EQ(kmif_DesignItemCount(design), count);
    for (int32_t i = 0; i < count; i++) {
        EXPECT_STREQ(kmif_DesignItemName(design, i), items[i].name) << "item " << i;
        EXPECT_EQ(kmif_DesignItemType(design, i), items[i].code) << items[i].name;
        EXPECT_EQ(kmif_DesignItemOffset(design, i), (int32_t)items[i].offset)
            << items[i].name << ": design offset differs from the record's field";
    }
    // The design gives only the offset of the count, so the pointer to the values has to follow it
    // directly, four bytes on and without padding.
    EXPECT_EQ(offsetof(Kfga_Polynomial, Exponents), offsetof(Kfga_Polynomial, ExponentCount) + 4);
    kmif_DictionaryDestroy(dict, nullptr);
}

// The known pixel-to-film affine (a0, a1, a2, b0, b1, b2): film millimetres
// from image pixels, rows running downward, with a small rotation and shear.
const double kTruth[6] = {-115.25, 0.0240125, 0.0003125, 114.875, 0.0002875, -0.0239875};

// A polynomial fitted to eight exact point pairs of the known affine.
Kfga_Polynomial *fittedPolynomial()
{
    // The points lie near the four corners and the middles of the four edges of the image. Three
    // points off one line settle an affine, so eight exact ones overdetermine it and the fit
    // should return kTruth up to rounding.
    const double columns[8] = {12.5, 9580.0, 9571.5, 20.0, 4800.25, 4796.0, 15.0, 9575.0};
    const double rows[8] = {18.0, 11.5, 9590.0, 9584.5, 8.0, 9598.0, 4801.0, 4797.5};
    Kgda_BaseData *image = kgda_BaseDataCreate(2, 8, KPIX_F64, KGDA_KIND_MATRIX, 0, nullptr);
    Kgda_BaseData *film = kgda_BaseDataCreate(2, 8, KPIX_F64, KGDA_KIND_MATRIX, 0, nullptr);
    Kfga_Polynomial *p = kfga_BasePolynomialCreate(1, 2, 2, KPIX_F64, nullptr);
    Kerr_ErrorReport *err = nullptr;
    if (image && film && p) {
        for (int i = 0; i < 8; i++) {
            // Each matrix column is one point, with its first coordinate in row 0 and its second
            // in row 1. Point 0, pixel (12.5, 18), gives film x = -115.25 + 0.30015625 + 0.005625
            // = -114.94421875 and y = 114.875 + 0.00359375 - 0.431775 = 114.44681875.
            KGDA_F64(image, 0, i) = columns[i];
            KGDA_F64(image, 1, i) = rows[i];
            KGDA_F64(film, 0, i) = kTruth[0] + kTruth[1] * columns[i] + kTruth[2] * rows[i];
            KGDA_F64(film, 1, i) = kTruth[3] + kTruth[4] * columns[i] + kTruth[5] * rows[i];
        }
        // The film points come first as the values to reproduce and the image points second as the
        // input, so the result maps pixels to film.
        kfga_DerivePolyCoefs(film, image, p, &err);
    }
    // The point matrices serve only the fit, so they are deleted before its outcome is looked at
    // and neither exit below has to deal with them.
    kgda_BaseDataDelete(image, nullptr);
    kgda_BaseDataDelete(film, nullptr);
    // A failed fit is recorded as a test failure here, so callers need only assert a non-null
    // result. On success the caller owns the polynomial and frees it with
    // kfga_PolynomialPrivateDelete.
    if (err || !p) {
        ADD_FAILURE() << "fit failed: " << reportChain(err);
        kerr_DeleteErrorReportEx(&err);
        kfga_PolynomialPrivateDelete(p, nullptr);
        return nullptr;
    }
    return p;
}

// Returns an empty string for a match and otherwise a text naming the differences, so that a
// failed EXPECT_EQ against "" prints them.
std::string compareArrays(const char *name, const Kgda_BaseData *a, const Kgda_BaseData *b)
{
    std::ostringstream out;
    if (!a || !b) {
        // Two null arrays count as equal; one null array is a difference and ends the comparison
        // before either is dereferenced.
        if (a != b) out << name << " present on one side only; ";
        return out.str();
    }
    // One array under both records would match in every byte, yet each record is deleted on its
    // own and would free it again.
    if (a == b) out << name << " shares storage with the source; ";
    // The shape has to agree before the bytes are compared, because the length below is taken from
    // a alone and could run past the end of a smaller b.
    if (a->rows != b->rows || a->columns != b->columns || a->pixelType != b->pixelType || a->kind != b->kind ||
        a->elementSize != b->elementSize) {
        out << name << " shape " << a->rows << "x" << a->columns << " type " << a->pixelType << " kind " << a->kind
            << " vs " << b->rows << "x" << b->columns << " type " << b->pixelType << " kind " << b->kind << "; ";
        return out.str();
    }
    // Compares bits, not numbers, so 0.0 against -0.0 counts as a difference. The cast on the
    // first factor carries the whole product out in size_t.
    if (memcmp(a->data, b->data, (size_t)a->rows * a->columns * a->elementSize) != 0)
        out << name << " values differ; ";
    return out.str();
}

// Empty when both polynomials hold the same bits in every field.
std::string comparePolynomials(const Kfga_Polynomial *a, const Kfga_Polynomial *b)
{
    std::ostringstream out;
    if (!a || !b) {
        if (a != b) out << "polynomial present on one side only; ";
        return out.str();
    }
    if (a->Order != b->Order) out << "Order " << a->Order << " vs " << b->Order << "; ";
    if (a->InputDimensions != b->InputDimensions) out << "InputDimensions differ; ";
    if (a->OutputDimensions != b->OutputDimensions) out << "OutputDimensions differ; ";
    if (a->TermCount != b->TermCount) out << "TermCount differs; ";
    // The exponents are read only when both counts agree and are above zero, which keeps memcmp
    // within both arrays. Equal pointers are reported for the same reason as a shared array: each
    // record must own its values.
    if (a->ExponentCount != b->ExponentCount) {
        out << "ExponentCount " << a->ExponentCount << " vs " << b->ExponentCount << "; ";
    } else if (a->ExponentCount > 0) {
        if (!b->Exponents || a->Exponents == b->Exponents)
            out << "Exponents missing or shared; ";
        else if (memcmp(a->Exponents, b->Exponents, sizeof(int32_t) * (size_t)a->ExponentCount) != 0)
            out << "Exponents differ; ";
    }
    out << compareArrays("Coefficients", a->Coefficients, b->Coefficients)
        << compareArrays("Constants", a->Constants, b->Constants);
    return out.str();
}

TEST(PolynomialDesign, fittedPolynomialRoundTripsThroughMifBitForBit)
{
    // Taken before the first allocation and compared after the last delete, so the fit, the
    // dictionary, the decoded record and the copy must all give their blocks back.
    int64_t live = ktc_HeapLiveBlocks();
    Kfga_Polynomial *p = fittedPolynomial();
    ASSERT_NE(p, nullptr);
    double fitted[6];
    ASSERT_EQ(kfga_PolynomialAffineGet(p, fitted), 0);
    // The tolerance grows with the coefficient: about 1.16e-7 for -115.25, but close to 1e-9 for
    // 0.0003125.
    for (int k = 0; k < 6; k++)
        EXPECT_NEAR(fitted[k], kTruth[k], 1e-9 * (1.0 + std::fabs(kTruth[k]))) << "fitted coefficient " << k;

    Kerr_ErrorReport *err = nullptr;
    Kmif_Dictionary *dict = kmif_DictionaryCreate(&err);
    ASSERT_NE(dict, nullptr);
    Kmif_Design *design = kfga_PolynomialDesignDefine(dict, &err);
    ASSERT_NE(design, nullptr) << reportChain(err);
    // The size is asked for first to make the buffer, and the encoder must then return exactly
    // that number, so the two calculations are held to each other.
    int32_t size = kmif_ObjectSize(p, design, &err);
    ASSERT_GT(size, 0) << reportChain(err);
    std::vector<unsigned char> buffer((size_t)size);
    ASSERT_EQ(kmif_ConvertToMIF(size, p, design, buffer.data(), &err), size) << reportChain(err);

    // The design allocates the empty host record and the decoder fills it, along with the arrays
    // it points to. From then on it is freed with the polynomial's own delete, not through the
    // design.
    Kfga_Polynomial *back = (Kfga_Polynomial *)kmif_ObjectAllocate(design, &err);
    ASSERT_NE(back, nullptr) << reportChain(err);
    ASSERT_EQ(kmif_ConvertToHost(0, buffer.data(), design, back, &err), 1) << reportChain(err);
    EXPECT_EQ(comparePolynomials(p, back), "");
    double decoded[6];
    ASSERT_EQ(kfga_PolynomialAffineGet(back, decoded), 0) << "the decoded record is not an order-1 polynomial";
    // The fit was allowed a rounding error, but encoding and decoding do no arithmetic on the
    // coefficients, so here every bit must survive.
    EXPECT_EQ(memcmp(fitted, decoded, sizeof fitted), 0) << "affine changed on the way through MIF";

    // The decoded record is an ordinary polynomial: it inverts, copies and
    // frees like one made by the toolkit.
    kfga_PolynomialInvert(back, back, &err);
    // Source and destination were the same record, so the inversion had to work in place; from
    // here on back maps film to pixels.
    ASSERT_EQ(err, nullptr) << reportChain(err);
    double inverse[6];
    ASSERT_EQ(kfga_PolynomialAffineGet(back, inverse), 0);
    double column = 5000.0, row = 3000.0;
    // Sends pixel (5000, 3000) to film: x is about -115.25 + 120.0625 + 0.9375 = 5.75 and y about
    // 114.875 + 1.4375 - 71.9625 = 44.35. The inverse must bring that point back to the same
    // pixel.
    double x = fitted[0] + fitted[1] * column + fitted[2] * row, y = fitted[3] + fitted[4] * column + fitted[5] * row;
    EXPECT_NEAR(inverse[0] + inverse[1] * x + inverse[2] * y, column, 1e-7);
    EXPECT_NEAR(inverse[3] + inverse[4] * x + inverse[5] * y, row, 1e-7);
    Kfga_Polynomial *copy = kfga_PolynomialCopyToPrivate(back, &err);
    ASSERT_NE(copy, nullptr) << reportChain(err);
    kfga_PolynomialPrivateDelete(copy, nullptr);
    kfga_PolynomialPrivateDelete(back, nullptr);
    kfga_PolynomialPrivateDelete(p, nullptr);
    kmif_DictionaryDestroy(dict, nullptr);
    EXPECT_EQ(ktc_HeapLiveBlocks(), live) << "blocks leaked by the round trip";
}

// The design describes a coefficient matrix without fixing its dimensions, so decoding succeeds
// here and the shape has to be checked by the calls that use the polynomial.
TEST(PolynomialDesign, decodedPolynomialOfAnotherShapeIsRefusedByTheAffineCalls)
{
    int64_t live = ktc_HeapLiveBlocks();
    Kerr_ErrorReport *err = nullptr;
    Kfga_Polynomial *p = fittedPolynomial();
    ASSERT_NE(p, nullptr);
    // A stored record whose coefficient matrix is 3 x 2: sound MIF, not an affine.
    kgda_BaseDataDelete(p->Coefficients, nullptr);
    // Until the assignment below, p->Coefficients still points to the deleted matrix, so p must be
    // neither used nor freed in between. Afterwards p owns the new matrix and takes it along when
    // deleted.
    Kgda_BaseData *tall = kgda_BaseDataCreate(3, 2, KPIX_F64, KGDA_KIND_MATRIX, 0, nullptr);
    ASSERT_NE(tall, nullptr);
    p->Coefficients = tall;
    Kmif_Dictionary *dict = kmif_DictionaryCreate(&err);
    ASSERT_NE(dict, nullptr);
    Kmif_Design *design = kfga_PolynomialDesignDefine(dict, &err);
    ASSERT_NE(design, nullptr) << reportChain(err);
    int32_t size = kmif_ObjectSize(p, design, &err);
    ASSERT_GT(size, 0) << reportChain(err);
    std::vector<unsigned char> buffer((size_t)size);
    ASSERT_EQ(kmif_ConvertToMIF(size, p, design, buffer.data(), &err), size) << reportChain(err);
    Kfga_Polynomial *back = (Kfga_Polynomial *)kmif_ObjectAllocate(design, &err);
    ASSERT_NE(back, nullptr);
    ASSERT_EQ(kmif_ConvertToHost(0, buffer.data(), design, back, &err), 1) << reportChain(err);
    double affine[6];
    // The three calls refuse in different ways: the getter by a nonzero return, the inversion by a
    // report, the copy by returning null. The report is deleted between calls so that each starts
    // with a null err.
    EXPECT_NE(kfga_PolynomialAffineGet(back, affine), 0);
    kfga_PolynomialInvert(back, back, &err);
    EXPECT_NE(err, nullptr) << "a 3 x 2 coefficient matrix was inverted as an affine";
    kerr_DeleteErrorReportEx(&err);
    EXPECT_EQ(kfga_PolynomialCopyToPrivate(back, &err), nullptr);
    kerr_DeleteErrorReportEx(&err);
    // The refused in-place inversion must leave the record whole enough for the ordinary delete,
    // which the block count at the end confirms.
    kfga_PolynomialPrivateDelete(back, nullptr);
    kfga_PolynomialPrivateDelete(p, nullptr);
    kmif_DictionaryDestroy(dict, nullptr);
    EXPECT_EQ(ktc_HeapLiveBlocks(), live);
}

// A frame record that holds its two affines as pointers to records of the
// polynomial design, as an image's frame data does.
#pragma pack(push, 4)
struct FrameHolder {
    // defineHolder passes item types but no offsets, so this layout must be the one the design
    // works out. With 8-byte pointers, packing to 4 puts them at offsets 4 and 12; default
    // alignment would move them to 8 and 16.
    int32_t id;
    Kfga_Polynomial *ImageToFilm;
    Kfga_Polynomial *FilmToImage;
};
#pragma pack(pop)

// A record pointer takes one argument more than a plain item, the name of the design it points to.
// KMIF_END closes the variable argument list, which carries no count.
Kmif_Design *defineHolder(Kmif_Dictionary *dict, Kerr_ErrorReport **err)
{
    return kmif_DesignCreate(dict, "Test_Frame", err, KMIF_INT32, "id", KMIF_RECORD_POINTER, "ImageToFilm",
                             "Kfga_Polynomial", KMIF_RECORD_POINTER, "FilmToImage", "Kfga_Polynomial", KMIF_END);
}

TEST(PolynomialDesign, polynomialsHeldByPointerReadBackFromAReopenedFile)
{
    int64_t live = ktc_HeapLiveBlocks();
    std::string path = tempPath("roundtrip");
    Kerr_ErrorReport *err = nullptr;
    Kfga_Polynomial *toFilm = fittedPolynomial();
    ASSERT_NE(toFilm, nullptr);
    Kfga_Polynomial *toImage = kfga_PolynomialCopyToPrivate(toFilm, &err);
    ASSERT_NE(toImage, nullptr) << reportChain(err);
    // toImage began as a copy only to provide a destination of the right shape; the inversion
    // replaces its coefficients and leaves toFilm as it was.
    kfga_PolynomialInvert(toFilm, toImage, &err);
    ASSERT_EQ(err, nullptr) << reportChain(err);
    // Frame 0 with both affines solved, frame 1 without an interior solution.
    FrameHolder frames[2] = {{0, toFilm, toImage}, {1, nullptr, nullptr}};
    const char *names[2] = {"Frame0", "Frame1"};
    {
        Kmif_Dictionary *dict = kmif_DictionaryCreate(&err);
        ASSERT_NE(dict, nullptr);
        ASSERT_NE(kfga_PolynomialDesignDefine(dict, &err), nullptr) << reportChain(err);
        Kmif_Design *holder = defineHolder(dict, &err);
        ASSERT_NE(holder, nullptr) << reportChain(err);
        Khfa_File *file = khfa_FileCreate(path.c_str(), nullptr, &err, 0);
        ASSERT_NE(file, nullptr) << reportChain(err);
        for (int i = 0; i < 2; i++)
            ASSERT_EQ(khfa_ObjectWrite(file, ":", names[i], "Test_Frame", KHFA_PLACE_LAST_CHILD, &frames[i], holder,
                                       &err),
                      1)
                << reportChain(err);
        ASSERT_EQ(khfa_FileClose(file, &err), 1) << reportChain(err);
        // With the writing dictionary gone, the designs used for reading below have to come from
        // the file itself.
        kmif_DictionaryDestroy(dict, nullptr);
    }
    Khfa_File *file = khfa_FileOpen(path.c_str(), "rb", nullptr, &err, 0);
    ASSERT_NE(file, nullptr) << reportChain(err);
    // This dictionary belongs to the open file, so the test never destroys it, and the design
    // pointers taken from it are used only before the close.
    Kmif_Dictionary *dict = khfa_FileDictionary(file);
    Kmif_Design *stored = kmif_FindDesignByName(dict, "Kfga_Polynomial", &err);
    ASSERT_NE(stored, nullptr) << "the file did not keep the polynomial design its frames reference";
    // Defining a design that the dictionary already holds in the same form returns the existing
    // one without a second entry. A different form under that name is refused, as
    // refusedDefinitionsAreReported shows.
    EXPECT_EQ(kfga_PolynomialDesignDefine(dict, &err), stored) << reportChain(err);
    Kmif_Design *holder = kmif_DictionarySearchByName(dict, "Test_Frame", &err);
    ASSERT_NE(holder, nullptr) << reportChain(err);
    // Item 0 is the id and item 1 is ImageToFilm. Its reference was given by name and must resolve
    // to the very design object found above.
    EXPECT_EQ(kmif_DesignItemDesign(holder, 1), stored);
    for (int i = 0; i < 2; i++) {
        // The id starts at -1, which neither frame uses, so even the 0 of Frame0 proves that the
        // field was read.
        FrameHolder back = {-1, nullptr, nullptr};
        ASSERT_EQ(khfa_ObjectRead(file, ":", names[i], 12, &back, holder, &err), 1) << reportChain(err);
        EXPECT_EQ(back.id, frames[i].id);
        // For Frame0 this demands separate but bit-equal polynomials; for Frame1 both sides must
        // be null, so a null pointer has to come back as null and not as an empty record.
        EXPECT_EQ(comparePolynomials(frames[i].ImageToFilm, back.ImageToFilm), "") << names[i] << " ImageToFilm";
        EXPECT_EQ(comparePolynomials(frames[i].FilmToImage, back.FilmToImage), "") << names[i] << " FilmToImage";
        // A frame frees its polynomials with the toolkit's own delete.
        kfga_PolynomialPrivateDelete(back.ImageToFilm, nullptr);
        kfga_PolynomialPrivateDelete(back.FilmToImage, nullptr);
    }
    EXPECT_EQ(khfa_FileClose(file, &err), 1) << reportChain(err);
    remove(path.c_str());
    kfga_PolynomialPrivateDelete(toFilm, nullptr);
    kfga_PolynomialPrivateDelete(toImage, nullptr);
    EXPECT_EQ(ktc_HeapLiveBlocks(), live) << "blocks leaked by the file round trip";
}

// Returns void because ASSERT_NE leaves by a plain return. That ends only this function, so the
// calling test carries on after a missing report.
void expectDefinitionFailed(const Kerr_ErrorReport *err)
{
    ASSERT_NE(err, nullptr) << "no report";
    EXPECT_STREQ(kerr_ErrorReportText(err), "Cannot define the design Kfga_Polynomial") << reportChain(err);
    EXPECT_STREQ(kerr_ErrorReportFunction(err), "kfga_PolynomialDesignDefine");
    EXPECT_EQ(kerr_ErrorReportSeverity(err), 2);
    // The definer has to wrap the lower report instead of replacing it, so that the cause stays in
    // the chain.
    EXPECT_NE(kerr_ErrorReportPrevious(err), nullptr) << "the MIF layer's report is not the previous link";
}

TEST(PolynomialDesign, refusedDefinitionsAreReported)
{
    int64_t live = ktc_HeapLiveBlocks();
    Kerr_ErrorReport *err = nullptr;
    EXPECT_EQ(kfga_PolynomialDesignDefine(nullptr, &err), nullptr);
    expectDefinitionFailed(err);
    kerr_DeleteErrorReportEx(&err);

    Kmif_Dictionary *dict = kmif_DictionaryCreate(&err);
    ASSERT_NE(dict, nullptr);
    // Takes the name with a design of one item, so the seven-item definition that follows
    // conflicts with it.
    ASSERT_NE(kmif_DesignCreate(dict, "Kfga_Polynomial", &err, KMIF_INT32, "Order", KMIF_END), nullptr);
    EXPECT_EQ(kfga_PolynomialDesignDefine(dict, &err), nullptr);
    expectDefinitionFailed(err);
    kerr_DeleteErrorReportEx(&err);
    // Without a place for the report the refusal must still return null, and the discarded chain
    // must not show up in the block count below.
    EXPECT_EQ(kfga_PolynomialDesignDefine(dict, nullptr), nullptr);
    kmif_DictionaryDestroy(dict, nullptr);
    EXPECT_EQ(ktc_HeapLiveBlocks(), live);
}

TEST(PolynomialDesign, everyFailedAllocationReportsAndLeaksNothing)
{
    // Handing over the same check holds a failed allocation to the same text, function, severity
    // and previous link as the refusals above.
    expectEachFailedAllocationOfTheDefinerIsReported(kfga_PolynomialDesignDefine, expectDefinitionFailed);
}

} // namespace
