// The RPC coefficient file parser: a fixture in the real layout fills every
// field, malformed files give null without harm, the real delivered files
// are refused as they stand, and parse -> assign -> evaluate agrees with a
// direct evaluation of the file's own polynomial form.
#include "blockkit/rfmodel/rfunctions.h"
#include "host/hostcore/kerr_testctl.h"
#include "host/hostcore/kmsc_testctl.h"
#include "host/hostcore/krpc.h"

#include <gtest/gtest.h>

#include <sys/stat.h>
#include <unistd.h>

#include <algorithm>
#include <cmath>
#include <cstdio>
#include <cstdlib>
#include <fstream>
#include <random>
#include <set>
#include <sstream>
#include <string>
#include <thread>
#include <vector>

namespace {

// The process id in the name keeps two test processes that run at once apart. Within one process
// the same name gives the same path again, so each test passes its own.
std::string tmpPath(const std::string &name)
{
    std::string dir = std::string(KT_BINARY_DIR) + "/tmp";
    // The result is ignored because the directory normally exists already from an earlier call; a
    // real failure shows up later, when the file cannot be opened.
    mkdir(dir.c_str(), 0700);
    return dir + "/" + name + "_" + std::to_string(getpid());
}

// Binary mode keeps any CR LF pairs as they are. A file that cannot be opened gives an empty
// string rather than an error, so the caller has to check for content it expects.
std::string readFile(const std::string &path)
{
    std::ifstream in(path, std::ios::binary);
    std::stringstream s;
    s << in.rdbuf();
    return s.str();
}

// Replaces whatever the path held before. The stream is closed when it goes out of scope, so the
// file is complete by the time the caller opens it by name.
void writeFile(const std::string &path, const std::string &text)
{
    std::ofstream out(path, std::ios::binary);
    out << text;
}

/* A record over text held by the caller, as the host's record would hold it. */
RPCCoefficients recordOver(const std::string &text)
{
    RPCCoefficients r;
    // Several tests expect a number that the text does not name to read as 0 after the parse,
    // which holds only because the whole record is cleared here.
    memset(&r, 0, sizeof r);
    // The record borrows the characters, so the string must outlive it and stay unmodified. The
    // length travels separately, which lets a text with a NUL byte in the middle reach the parser
    // whole.
    r.input.text = text.data();
    r.input.length = (int64_t)text.size();
    return r;
}

/* Parses text; returns whether the result was the record. */
bool parses(RPCCoefficients *record)
{
    // The parser reports refusal by setting the pointer it was given to null. Handing it a copy
    // leaves the caller's own pointer usable, both for looking at a partly filled record and for
    // deleting it.
    RPCCoefficients *io = record;
    Kerr_ErrorReport *err = nullptr;
    kpho_ParseRPCFile(&io, &err);
    // This holds for refused texts as well: a syntax error is signalled by the null record alone
    // and raises no error report.
    EXPECT_EQ(err, nullptr);
    kerr_DeleteErrorReportEx(&err);
    EXPECT_TRUE(io == record || io == nullptr);
    return io == record;
}

/* The fixture: every keyword once in the file's usual order, upper case,
 * uneven spacing, CR LF, every value distinct. */
struct Fixture {
    std::string text;
    double offsets[5], scales[5], lineNum[20], lineDen[20], sampNum[20], sampDen[20];
};

Fixture makeFixture()
{
    Fixture f;
    std::ostringstream o;
    const char *spaces[4] = {" ", "   ", "\t", "  "};
    int line = 0;
    auto entry = [&](const std::string &key, const std::string &value) {
        o << key << (line % 5 == 3 ? " " : "") << ":" << spaces[line % 4] << value << (line % 7 == 2 ? "  " : "")
          << "\r\n";
        line++;
    };
    /* name, text, index in offsets/scales (0 long, 1 lat, 2 height, 3 samp, 4 line) */
    struct Fixed {
        const char *key, *text;
        int index;
        bool scale;
        double value;
    };
    // The expected numbers are written out as literals next to their text, so they do not depend
    // on a conversion. The units cover the plain form, a quoted one and none at all.
    const Fixed fixed[10] = {
        {"LINE_OFF", "+002345.00 pixels", 4, false, 2345.0},
        {"SAMP_OFF", "+003456.50 pixels", 3, false, 3456.5},
        {"LAT_OFF", "-34.90300000 degrees", 1, false, -34.903},
        {"LONG_OFF", "-056.17220000 degrees", 0, false, -56.1722},
        {"HEIGHT_OFF", "+0028.000 meters", 2, false, 28.0},
        {"LINE_SCALE", "+005124.00 pixels", 4, true, 5124.0},
        {"SAMP_SCALE", "+006334.25 \"pixels\"", 3, true, 6334.25},
        {"LAT_SCALE", "+00.06610000 degrees", 1, true, 0.0661},
        {"LONG_SCALE", "+000.07030000", 0, true, 0.0703},
        {"HEIGHT_SCALE", "+0082.000 meters", 2, true, 82.0},
    };
    for (const Fixed &e : fixed) {
        entry(e.key, e.text);
        (e.scale ? f.scales : f.offsets)[e.index] = e.value;
    }
    const char *blocks[4] = {"LINE_NUM_COEFF_", "LINE_DEN_COEFF_", "SAMP_NUM_COEFF_", "SAMP_DEN_COEFF_"};
    double *into[4] = {f.lineNum, f.lineDen, f.sampNum, f.sampDen};
    for (int b = 0; b < 4; b++) {
        // The mantissa grows from about 1.03 to 3.44 over the 80 values and the exponent cycles
        // through nine decades. For b = 1, k = 2 the mantissa is 1 + 0.0305486 * 23 = 1.7026178,
        // the factor is 0.01 and the sign is negative, giving -0.017026178.
        for (int k = 0; k < 20; k++) {
            /* distinct mantissas and exponents, alternating signs */
            double v = (1.0 + 0.0305486 * (b * 20 + k + 1)) * pow(10.0, -(k % 9)) * ((k + b) % 2 ? -1.0 : 1.0);
            char text[40];
            snprintf(text, sizeof text, k % 2 ? "%+.6E" : "%+.15E", v); /* "+1.305486E-03" and the long form */
            // The expected value is read back from the printed text, not taken from v, because the
            // short form rounds. For b = 0, k = 1 the text is "-1.061097E-01" while v is
            // -0.10610972, and the tests compare for exact equality.
            into[b][k] = strtod(text, nullptr);
            entry(blocks[b] + std::to_string(k + 1), text);
        }
    }
    f.text = o.str();
    return f;
}

TEST(RpcParser, realLayoutFixtureFillsEveryField)
{
    Fixture f = makeFixture();
    // Ten offsets and scales plus four blocks of twenty coefficients make 90 lines.
    ASSERT_EQ(std::count(f.text.begin(), f.text.end(), '\n'), 90);
    // A set drops duplicates, so a size of 90 proves that no two fixture values are equal.
    std::set<double> distinct(f.offsets, f.offsets + 5);
    distinct.insert(f.scales, f.scales + 5);
    for (const double *b : {f.lineNum, f.lineDen, f.sampNum, f.sampDen}) distinct.insert(b, b + 20);
    ASSERT_EQ(distinct.size(), 90u) << "fixture values must differ so that a misplaced one shows";
    std::string path = tmpPath("rpc_fixture");
    writeFile(path, f.text);
    // Counted before the record is created, so the comparison at the end covers creation, parse
    // and deletion together.
    int64_t live = ktc_HeapLiveBlocks();
    Kerr_ErrorReport *err = nullptr;
    RPCCoefficients *record = krpc_CoefficientsCreateFromFile(path.c_str(), &err);
    ASSERT_NE(record, nullptr) << kerr_ErrorReportText(err);
    // No fixture value equals -1e9, so an offset or scale that the parser skips fails its
    // comparison below.
    for (int k = 0; k < 5; k++) record->offsets[k] = record->scales[k] = -1e9;
    RPCCoefficients *io = record;
    kpho_ParseRPCFile(&io, &err);
    EXPECT_EQ(err, nullptr);
    ASSERT_EQ(io, record);
    for (int k = 0; k < 5; k++) {
        // Equality is exact on purpose: the parser has to convert a decimal text to the same
        // double as strtod does, for both the short and the long form.
        EXPECT_EQ(record->offsets[k], f.offsets[k]) << "offset " << k;
        EXPECT_EQ(record->scales[k], f.scales[k]) << "scale " << k;
    }
    for (int k = 0; k < 20; k++) {
        EXPECT_EQ(record->lineNumerator[k], f.lineNum[k]) << "LINE_NUM_COEFF_" << k + 1;
        EXPECT_EQ(record->lineDenominator[k], f.lineDen[k]) << "LINE_DEN_COEFF_" << k + 1;
        EXPECT_EQ(record->sampleNumerator[k], f.sampNum[k]) << "SAMP_NUM_COEFF_" << k + 1;
        EXPECT_EQ(record->sampleDenominator[k], f.sampDen[k]) << "SAMP_DEN_COEFF_" << k + 1;
    }
    krpc_CoefficientsDelete(record, &err);
    EXPECT_EQ(ktc_HeapLiveBlocks(), live);
    unlink(path.c_str());
}

TEST(RpcParser, lowerCaseKeywordLineEndsAndRepeatsFollowTheGrammar)
{
    // One text combines lower and mixed case, plain LF, no space after a colon, a space before
    // one, numbers without a unit, and a mantissa that starts with the point: -.5E-1 is -0.05.
    std::string text = "line_off: +002345.00 pixels\nSamp_Scale:-1.5e+2\nLINE_OFF:+7\nSAMP_DEN_COEFF_20 : -.5E-1\n";
    RPCCoefficients r = recordOver(text);
    // Has to come after recordOver, which clears the record, and before the parse.
    r.scales[0] = 42.0;
    ASSERT_TRUE(parses(&r));
    EXPECT_EQ(r.offsets[4], 7.0) << "the later LINE_OFF wins";
    EXPECT_EQ(r.scales[3], -150.0);
    EXPECT_EQ(r.sampleDenominator[19], -0.05);
    EXPECT_EQ(r.scales[0], 42.0) << "a keyword not in the file keeps its value";

    // The text ends right after the unit, so the last entry must be accepted without a line end.
    std::string single = "line_off: +002345.00 pixels";
    RPCCoefficients s = recordOver(single);
    ASSERT_TRUE(parses(&s));
    EXPECT_EQ(s.offsets[4], 2345.0);
}

struct Reject {
    const char *name;
    std::string text;
};

TEST(RpcParser, malformedFilesGiveNull)
{
    // The NUL case passes its length of 26 explicitly (12 characters, the NUL, 12 more and the
    // line end). Built from the literal alone, the string would stop at the NUL and leave one
    // well-formed entry.
    std::vector<Reject> rejects = {
        {"unsigned number", "line_off: 002345.00 pixels\n"},
        {"unit on a coefficient", "LINE_NUM_COEFF_1: +1.0 pixels\n"},
        {"empty file", ""},
        {"only white space", " \r\n\t\n"},
        {"unknown keyword", "LINE_OFF: +1 pixels\nERR_BIAS: +0003.31 meters\n"},
        {"coefficient index 21", "LINE_NUM_COEFF_21: +1.0\n"},
        {"coefficient index with a leading zero", "LINE_NUM_COEFF_01: +1.0\n"},
        {"missing colon", "LINE_OFF +1 pixels\n"},
        {"sign without a number", "LINE_OFF: + pixels\n"},
        {"two signs", "LINE_OFF: +-1\n"},
        {"two units", "LINE_OFF: +1 pixels pixels\n"},
        {"unterminated string unit", "LINE_OFF: +1 \"pixels\n"},
        {"number out of range", "LINE_OFF: +1e999\n"},
        {"NUL byte", std::string("LINE_OFF: +1\0LINE_OFF: +2\n", 26)},
        {"comment character", "# header\nLINE_OFF: +1\n"},
    };
    // A fixed seed gives the same bytes on each run, so a failure can be repeated. The lengths run
    // from 64 to 64 + 19 * 37 = 767 bytes.
    std::mt19937 rng(1234);
    for (int g = 0; g < 20; g++) {
        std::string garbage(64 + g * 37, '\0');
        for (char &c : garbage) c = (char)(rng() & 0xff);
        rejects.push_back({"binary garbage", garbage});
    }
    // The records are made after the vector has stopped growing, because they point into its
    // strings and a push_back may move those.
    for (const Reject &r : rejects) {
        RPCCoefficients rec = recordOver(r.text);
        EXPECT_FALSE(parses(&rec)) << r.name;
    }
    /* A record without text, or no record at all, returns at once. */
    RPCCoefficients empty;
    memset(&empty, 0, sizeof empty);
    EXPECT_FALSE(parses(&empty));
    // Both arguments may be null, and so may the record pointer behind the first one. These calls
    // mainly check that nothing is dereferenced.
    kpho_ParseRPCFile(nullptr, nullptr);
    RPCCoefficients *none = nullptr;
    kpho_ParseRPCFile(&none, nullptr);
    EXPECT_EQ(none, nullptr);
}

TEST(RpcParser, entriesBeforeASyntaxErrorAreAlreadyStored)
{
    // The second entry lacks its sign, so parsing stops there: 11 is already stored, while the
    // latitude offset, which would be 13, keeps its 0. A null result therefore does not mean an
    // unchanged record.
    std::string text = "LINE_OFF: +11 pixels\nSAMP_OFF: 12\nLAT_OFF: +13\n";
    RPCCoefficients r = recordOver(text);
    EXPECT_FALSE(parses(&r));
    EXPECT_EQ(r.offsets[4], 11.0);
    EXPECT_EQ(r.offsets[1], 0.0) << "entries after the error are not read";
}

TEST(RpcParser, realFilesAreRefusedAsTheyStand)
{
    const char *names[2] = {"ikonos_rpc.txt", "planet_l1b_rpc.txt"};
    for (const char *name : names) {
        std::string path = std::string(KT_TESTDATA_DIR) + "/rpc/" + name;
        Kerr_ErrorReport *err = nullptr;
        RPCCoefficients *record = krpc_CoefficientsCreateFromFile(path.c_str(), &err);
        // Creating the record loads the text without judging it. This check keeps a missing data
        // file from passing as a refused one.
        ASSERT_NE(record, nullptr) << name;
        RPCCoefficients *io = record;
        kpho_ParseRPCFile(&io, &err);
        EXPECT_EQ(io, nullptr) << name << " was accepted";
        // Deletion goes through record because the parser has set io to null; the refused record
        // still belongs to the test.
        krpc_CoefficientsDelete(record, nullptr);
    }
}

/* The file's own polynomial form: terms 1, L, P, H, LP, LH, PH, L2, P2, H2,
 * PLH, L3, LP2, LH2, L2P, P3, PH2, L2H, P2H, H3 of normalised longitude L,
 * latitude P and height H. */
double rpcPolynomial(const double *c, double L, double P, double H)
{
    const double t[20] = {1,         L,         P,         H,         L * P,     L * H,     P * H,
                          L * L,     P * P,     H * H,     P * L * H, L * L * L, L * P * P, L * H * H,
                          L * L * P, P * P * P, P * H * H, L * L * H, P * P * H, H * H * H};
    double s = 0;
    for (int k = 0; k < 20; k++) s += c[k] * t[k];
    return s;
}

TEST(RpcParser, parseAssignEvaluateMatchesTheFilesPolynomialForm)
{
    /* The delivered ikonos file without its two closing error lines. */
    std::string full = readFile(std::string(KT_TESTDATA_DIR) + "/rpc/ikonos_rpc.txt");
    size_t cut = full.find("ERR_BIAS");
    // Without this check a missing keyword would leave the whole file in place, since substr
    // accepts npos as a length, and an unreadable file would go on as an empty text.
    ASSERT_NE(cut, std::string::npos);
    std::string text = full.substr(0, cut);
    std::string path = tmpPath("ikonos_trimmed");
    writeFile(path, text);
    int64_t live = ktc_HeapLiveBlocks();
    Kerr_ErrorReport *err = nullptr;
    RPCCoefficients *record = krpc_CoefficientsCreateFromFile(path.c_str(), &err);
    ASSERT_NE(record, nullptr);
    RPCCoefficients *io = record;
    kpho_ParseRPCFile(&io, &err);
    ASSERT_EQ(io, record) << "trimmed ikonos file refused";
    // Spot checks against numbers typed in from the file. They matter because the comparison below
    // takes both sides from the record and would not notice a value that was parsed wrongly.
    EXPECT_EQ(record->offsets[4], 5124.0);
    EXPECT_EQ(record->offsets[1], -34.903);
    EXPECT_EQ(record->scales[0], 0.0703);
    EXPECT_EQ(record->sampleDenominator[19], 1.929684859424581E-09);

    // Order 3 gives the four forward arrays twenty values each, the one size that the assignment
    // calls below accept.
    RFunctions *rf = kpho_RationalFunctionCreate(1, 3, 3, 0, -1, -1, 0, &err);
    ASSERT_NE(rf, nullptr);
    rf->UseNormalization = 1;
    // Both structures use the same index order for the five offsets and scales, so these are
    // copied straight across.
    for (int k = 0; k < 5; k++) {
        rf->Offsets[k] = record->offsets[k];
        rf->Scales[k] = record->scales[k];
    }
    // The coefficients cannot be copied like the offsets. Index 4 is L * P in the file but the
    // square of the first variable in the function's array, so a plain copy would multiply
    // coefficients with the wrong terms.
    ASSERT_EQ(kpho_AssignCoeffsToRationalFunction(record->sampleNumerator, &rf->SampleNumerator), 0);
    ASSERT_EQ(kpho_AssignCoeffsToRationalFunction(record->sampleDenominator, &rf->SampleDenominator), 0);
    ASSERT_EQ(kpho_AssignCoeffsToRationalFunction(record->lineNumerator, &rf->RowNumerator), 0);
    ASSERT_EQ(kpho_AssignCoeffsToRationalFunction(record->lineDenominator, &rf->RowDenominator), 0);
    rf->validForward = 1;
    double worst = 0;
    // Nine by nine by five steps give 405 points that cover the normalised cube up to its faces
    // and corners.
    for (double u = -1; u <= 1.0001; u += 0.25)
        for (double v = -1; v <= 1.0001; v += 0.25)
            for (double w = -1; w <= 1.0001; w += 0.5) {
                double lon = record->offsets[0] + u * record->scales[0];
                double lat = record->offsets[1] + v * record->scales[1];
                double h = record->offsets[2] + w * record->scales[2];
                // L, P and H are recomputed from the ground coordinates instead of reusing u, v
                // and w. Adding an offset such as -56.17 rounds the small step, and the function
                // under test sees that rounded value, so the reference has to start from it too.
                double L = (lon - record->offsets[0]) / record->scales[0];
                double P = (lat - record->offsets[1]) / record->scales[1];
                double H = (h - record->offsets[2]) / record->scales[2];
                double sample = rpcPolynomial(record->sampleNumerator, L, P, H) /
                                    rpcPolynomial(record->sampleDenominator, L, P, H) * record->scales[3] +
                                record->offsets[3];
                double line = rpcPolynomial(record->lineNumerator, L, P, H) /
                                  rpcPolynomial(record->lineDenominator, L, P, H) * record->scales[4] +
                              record->offsets[4];
                double s, l;
                kpho_RationalFunctionToXY(rf, lon, lat, h, &s, &l, &err);
                ASSERT_EQ(err, nullptr);
                worst = fmax(worst, fmax(fabs(s - sample), fabs(l - line)));
            }
    // The two sides add the same terms in a different order, so they may differ by rounding but
    // not by more.
    EXPECT_LT(worst, 1e-9) << "pixels";
    kpho_RationalFunctionFree(rf, nullptr);
    krpc_CoefficientsDelete(record, nullptr);
    EXPECT_EQ(ktc_HeapLiveBlocks(), live);
    unlink(path.c_str());
}

/* Every value of a parse lands in the record handed to that parse: two
 * records parsed at the same time on two threads each receive only their
 * own file's values (a parser that kept the record under parse in one
 * process-wide pointer would write one file's values into the other record,
 * or into a record already freed). */
TEST(RpcParser, concurrentParsesWriteOnlyIntoTheirOwnRecords)
{
    const Fixture f = makeFixture();
    // Repeating one entry 300 times lengthens this parse, so that it has a chance to overlap with
    // the 90-line fixture on the other thread.
    std::string other;
    for (int i = 0; i < 300; i++) other += "line_off : +7 pixels\n";
    const int rounds = 400;
    // Each counter is written by one thread and read after both joins, so plain integers suffice.
    // The texts are shared but merely read.
    int wrongA = 0, wrongB = 0;
    auto parseFixture = [&] {
        for (int i = 0; i < rounds; i++) {
            RPCCoefficients a = recordOver(f.text);
            if (!parses(&a)) { wrongA++; continue; }
            bool same = true;
            for (int k = 0; k < 5; k++) same = same && a.offsets[k] == f.offsets[k] && a.scales[k] == f.scales[k];
            for (int k = 0; k < 20; k++)
                same = same && a.lineNumerator[k] == f.lineNum[k] && a.sampleDenominator[k] == f.sampDen[k];
            if (!same) wrongA++;
        }
    };
    auto parseOther = [&] {
        for (int i = 0; i < rounds; i++) {
            RPCCoefficients b = recordOver(other);
            if (!parses(&b)) { wrongB++; continue; }
            /* only the line offset is named; every other number stays 0 */
            const double *numbers = b.offsets;
            for (int k = 0; k < 90; k++)
                if (numbers[k] != (k == 4 ? 7.0 : 0.0)) { wrongB++; break; }
        }
    };
    std::thread ta(parseFixture), tb(parseOther);
    ta.join();
    tb.join();
    EXPECT_EQ(wrongA, 0) << "parses of the fixture whose record missed or gained values";
    EXPECT_EQ(wrongB, 0) << "parses of the one-keyword file whose record received another file's values";
}

/* A record freed after its parse is never written again: the next parse of
 * another record fills that record alone (ASan reports a write through a
 * pointer kept from the freed one). */
TEST(RpcParser, aRecordFreedAfterItsParseIsNotTouchedByTheNext)
{
    const Fixture f = makeFixture();
    std::string path = tmpPath("rpc_freed");
    writeFile(path, f.text);
    Kerr_ErrorReport *err = nullptr;
    RPCCoefficients *first = krpc_CoefficientsCreateFromFile(path.c_str(), &err);
    ASSERT_NE(first, nullptr);
    EXPECT_TRUE(parses(first));
    // The memory goes back to the heap before the second parse starts, so a pointer kept from the
    // first parse would now dangle.
    krpc_CoefficientsDelete(first, nullptr);
    std::string text = "samp_off : -12.5\n";
    RPCCoefficients second = recordOver(text);
    EXPECT_TRUE(parses(&second));
    EXPECT_EQ(second.offsets[3], -12.5);
    // The fixture's line offset is 2345, so a 0 here also shows that nothing of the first parse
    // was carried over.
    EXPECT_EQ(second.offsets[4], 0.0);
    unlink(path.c_str());
}

TEST(AssignCoeffs, permutesTheFileTermOrderIntoMonomialOrder)
{
    double source[20];
    // Each source value is its own index, so an entry of the wanted table names the file term that
    // lands there. Entry 4 is 7, the squared longitude, and entry 14 is 10, the product of all
    // three variables.
    for (int k = 0; k < 20; k++) source[k] = k;
    double values[20] = {0};
    RFCoefficientArray dest = {20, values};
    ASSERT_EQ(kpho_AssignCoeffsToRationalFunction(source, &dest), 0);
    const double want[20] = {0, 1, 2, 3, 7, 4, 5, 8, 6, 9, 11, 14, 17, 12, 10, 13, 15, 18, 16, 19};
    for (int k = 0; k < 20; k++) EXPECT_EQ(values[k], want[k]) << "entry " << k;
}

/* A destination of another size (an order below 3) is refused untouched
 * instead of being written past its end. */
TEST(AssignCoeffs, refusesADestinationThatDoesNotHoldTwentyValues)
{
    double source[20];
    for (int k = 0; k < 20; k++) source[k] = k + 1;
    // Ten values are what order 2 needs. The source holds 1 to 20, so the -1 filled in below
    // cannot come from a copy and any write would show.
    double values[10];
    for (double &v : values) v = -1;
    RFCoefficientArray shortArray = {10, values};
    EXPECT_EQ(kpho_AssignCoeffsToRationalFunction(source, &shortArray), -1);
    for (double v : values) EXPECT_EQ(v, -1.0);
    RFCoefficientArray empty = {0, nullptr};
    EXPECT_EQ(kpho_AssignCoeffsToRationalFunction(source, &empty), -1);
    // A count of twenty is not enough by itself: the value pointer is checked as well.
    RFCoefficientArray noValues = {20, nullptr};
    EXPECT_EQ(kpho_AssignCoeffsToRationalFunction(source, &noValues), -1);
    EXPECT_EQ(kpho_AssignCoeffsToRationalFunction(source, nullptr), -1);
    EXPECT_EQ(kpho_AssignCoeffsToRationalFunction(nullptr, &shortArray), -1);
}

} // namespace
