/*
 * The RPC coefficient file parser and the move of one coefficient block
 * into rational-function monomial order.
 *
 * A file is one or more entries "KEYWORD : number [unit]" in any order:
 *   file    : entry | file entry
 *   entry   : OFFSET_OR_SCALE ':' number units | COEFFICIENT ':' number
 *   units   : (nothing) | STRING | NAME
 *   number  : '+' INTEGER | '-' INTEGER | '+' FLOAT | '-' FLOAT
 * Keywords are matched ignoring case; every number carries its sign; a unit
 * word may follow an offset or scale (it is not kept) and none may follow a
 * coefficient; a later entry of a keyword overwrites an earlier one. Any
 * syntax error makes the whole result null; the entries read before it have
 * already been stored. Line ends are white space, so CR LF and LF both work.
 *
 * The scanner reads exactly the input's length bytes (NUL bytes included,
 * which are not white space and so are errors). The parser allocates
 * nothing and keeps no state between calls: the rule actions write through
 * the parse's own local data, so no pointer to a record outlives its parse
 * and two records may be parsed at once on different threads.
 */
#include "blockkit/rfmodel/rfunctions.h"

#include <charconv>
#include <cstring>
#include <system_error>

/* Token codes of the file's grammar. */
enum RpcToken {
    RPC_END = 0,
    RPC_ILLEGAL = 1,
    RPC_NAME = 258,
    RPC_NUMBER = 259, /* declared by the grammar, never produced */
    RPC_INTEGER = 260,
    RPC_FLOAT = 261,
    RPC_STRING = 262,
    RPC_LINE_OFF = 263,
    RPC_SAMP_OFF,
    RPC_LAT_OFF,
    RPC_LONG_OFF,
    RPC_HEIGHT_OFF,
    RPC_LINE_SCALE,
    RPC_SAMP_SCALE,
    RPC_LAT_SCALE,
    RPC_LONG_SCALE,
    RPC_HEIGHT_SCALE,       /* 272 */
    RPC_LINE_NUM_COEFF_1 = 273,
    RPC_LINE_DEN_COEFF_1 = 293,
    RPC_SAMP_NUM_COEFF_1 = 313,
    RPC_SAMP_DEN_COEFF_1 = 333,
    RPC_LAST_KEYWORD = 352
};

typedef struct RpcScanner {
    const char *text;
    int64_t length;
    int64_t at;
    /* the current token */
    int token;
    double value; /* INTEGER and FLOAT */
} RpcScanner;

/* The parser's local data: the record and an error count no rule raises. */
typedef struct LocalData {
    RPCCoefficients *record;
    int32_t errorCount;
} LocalData;

static int isSpace(char c) { return c == ' ' || c == '\t' || c == '\r' || c == '\n' || c == '\f' || c == '\v'; }
static int isDigit(char c) { return c >= '0' && c <= '9'; }
static int isWordStart(char c) { return (c >= 'a' && c <= 'z') || (c >= 'A' && c <= 'Z') || c == '_'; }
static int isWordPart(char c) { return isWordStart(c) || isDigit(c); }
static char lower(char c) { return (c >= 'A' && c <= 'Z') ? (char)(c - 'A' + 'a') : c; }

/* Token of a keyword of the table, matched ignoring case, or NAME. */
static int keywordToken(const char *word, int64_t length)
{
    static const char *const fixed[10] = {"line_off",   "samp_off",   "lat_off",   "long_off",   "height_off",
                                          "line_scale", "samp_scale", "lat_scale", "long_scale", "height_scale"};
    static const char *const blocks[4] = {"line_num_coeff_", "line_den_coeff_", "samp_num_coeff_",
                                          "samp_den_coeff_"};
    char w[24];
    if (length >= (int64_t)sizeof w) return RPC_NAME;
    for (int64_t i = 0; i < length; i++) w[i] = lower(word[i]);
    w[length] = '\0';
    for (int k = 0; k < 10; k++)
        if (strcmp(w, fixed[k]) == 0) return RPC_LINE_OFF + k;
    for (int b = 0; b < 4; b++) {
        size_t p = strlen(blocks[b]);
        if (strncmp(w, blocks[b], p) != 0) continue;
        const char *n = w + p;
        /* exactly "1" .. "20", no leading zero */
        size_t digits = strlen(n);
        if (digits < 1 || digits > 2 || !isDigit(n[0]) || n[0] == '0' || (digits == 2 && !isDigit(n[1])))
            return RPC_NAME;
        int k = digits == 1 ? n[0] - '0' : (n[0] - '0') * 10 + (n[1] - '0');
        if (k < 1 || k > 20) return RPC_NAME;
        return RPC_LINE_NUM_COEFF_1 + 20 * b + (k - 1);
    }
    return RPC_NAME;
}

/*
 * Digits with an optional fraction and an optional exponent ("E-03"); a
 * number with neither fraction nor exponent is an INTEGER. A value beyond
 * the range of a double is an illegal token; one too small for it is 0.
 */
static int scanNumber(RpcScanner *s)
{
    const char *p = s->text + s->at, *end = s->text + s->length;
    const char *q = p;
    int isFloat = 0, negativeExponent = 0;
    while (q < end && isDigit(*q)) q++;
    if (q < end && *q == '.') {
        isFloat = 1;
        q++;
        while (q < end && isDigit(*q)) q++;
    }
    if (q < end && (*q == 'e' || *q == 'E')) {
        const char *e = q + 1;
        if (e < end && (*e == '+' || *e == '-')) {
            negativeExponent = *e == '-';
            e++;
        }
        if (e < end && isDigit(*e)) {
            isFloat = 1;
            while (e < end && isDigit(*e)) e++;
            q = e;
        } else {
            negativeExponent = 0;
        }
    }
    double value = 0.0;
    std::from_chars_result r = std::from_chars(p, q, value, std::chars_format::general);
    s->at += q - p;
    if (r.ec == std::errc::result_out_of_range && negativeExponent) value = 0.0;
    else if (r.ec != std::errc() || r.ptr != q) return RPC_ILLEGAL;
    s->value = value;
    return isFloat ? RPC_FLOAT : RPC_INTEGER;
}

static void nextToken(RpcScanner *s)
{
    while (s->at < s->length && isSpace(s->text[s->at])) s->at++;
    if (s->at >= s->length) {
        s->token = RPC_END;
        return;
    }
    char c = s->text[s->at];
    if (c == ':' || c == '+' || c == '-') {
        s->at++;
        s->token = c;
        return;
    }
    if (isDigit(c) || (c == '.' && s->at + 1 < s->length && isDigit(s->text[s->at + 1]))) {
        s->token = scanNumber(s);
        return;
    }
    if (isWordStart(c)) {
        int64_t start = s->at;
        while (s->at < s->length && isWordPart(s->text[s->at])) s->at++;
        s->token = keywordToken(s->text + start, s->at - start);
        return;
    }
    if (c == '"') {
        int64_t q = s->at + 1;
        while (q < s->length && s->text[q] != '"' && s->text[q] != '\n') q++;
        if (q >= s->length || s->text[q] != '"') {
            s->token = RPC_ILLEGAL;
            return;
        }
        s->at = q + 1;
        s->token = RPC_STRING;
        return;
    }
    s->token = RPC_ILLEGAL;
}

/* The number field of a record that a keyword names. */
static double *keywordField(RPCCoefficients *record, int token)
{
    /* offsets and scales are indexed 0 longitude, 1 latitude, 2 height, 3 sample, 4 line */
    static const int fixedIndex[5] = {4, 3, 1, 0, 2}; /* LINE, SAMP, LAT, LONG, HEIGHT */
    if (token >= RPC_LINE_OFF && token <= RPC_HEIGHT_OFF) return &record->offsets[fixedIndex[token - RPC_LINE_OFF]];
    if (token >= RPC_LINE_SCALE && token <= RPC_HEIGHT_SCALE)
        return &record->scales[fixedIndex[token - RPC_LINE_SCALE]];
    int k = token - RPC_LINE_NUM_COEFF_1;
    switch (k / 20) {
    case 0: return &record->lineNumerator[k % 20];
    case 1: return &record->lineDenominator[k % 20];
    case 2: return &record->sampleNumerator[k % 20];
    default: return &record->sampleDenominator[k % 20];
    }
}

/* number : '+' INTEGER | '-' INTEGER | '+' FLOAT | '-' FLOAT */
static int parseNumber(RpcScanner *s, double *value)
{
    if (s->token != '+' && s->token != '-') return 0;
    double sign = s->token == '-' ? -1.0 : 1.0;
    nextToken(s);
    if (s->token != RPC_INTEGER && s->token != RPC_FLOAT) return 0;
    *value = sign * s->value;
    nextToken(s);
    return 1;
}

/* entry : KEY ':' number units | COEFF ':' number; stores the value in the
 * record under this parse. */
static int parseEntry(LocalData *ld, RpcScanner *s)
{
    int key = s->token;
    if (key < RPC_LINE_OFF || key > RPC_LAST_KEYWORD) return 0;
    nextToken(s);
    if (s->token != ':') return 0;
    nextToken(s);
    double value;
    if (!parseNumber(s, &value)) return 0;
    if (key <= RPC_HEIGHT_SCALE && (s->token == RPC_NAME || s->token == RPC_STRING)) nextToken(s);
    *keywordField(ld->record, key) = value;
    return 1;
}

static RPCCoefficients *parseFile(LocalData *ld, RpcScanner *s)
{
    nextToken(s);
    if (s->token == RPC_END) return nullptr; /* entries need one entry at least */
    while (s->token != RPC_END)
        if (!parseEntry(ld, s)) return nullptr;
    return ld->errorCount == 0 ? ld->record : nullptr;
}

extern "C" void kpho_ParseRPCFile(RPCCoefficients **io, Kerr_ErrorReport **err)
{
    KERR_CLEAR(err);
    if (!io || !*io) return;
    RPCCoefficients *record = *io;
    LocalData ld = {record, 0};
    RpcScanner s;
    memset(&s, 0, sizeof s);
    s.text = record->input.text;
    s.length = record->input.text && record->input.length > 0 ? record->input.length : 0;
    *io = parseFile(&ld, &s);
}

extern "C" int32_t kpho_AssignCoeffsToRationalFunction(const double *source, RFCoefficientArray *destination)
{
    /* Entry k of the monomial order 1, a, b, c, a2, ab, ac, b2, bc, c2, a3,
     * a2b, a2c, ab2, abc, ac2, b3, b2c, bc2, c3 (a longitude, b latitude,
     * c height) takes this entry of the file's term order 1, L, P, H, LP, LH,
     * PH, L2, P2, H2, PLH, L3, LP2, LH2, L2P, P3, PH2, L2H, P2H, H3. */
    static const int p[20] = {0, 1, 2, 3, 7, 4, 5, 8, 6, 9, 11, 14, 17, 12, 10, 13, 15, 18, 16, 19};
    if (!source || !destination || !destination->values || destination->count != 20) return -1;
    for (int k = 0; k < 20; k++) destination->values[k] = source[p[k]];
    return 0;
}
