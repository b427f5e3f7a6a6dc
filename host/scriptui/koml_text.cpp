/*
 * Text parts. The text is kept with "\n" line breaks; positions are those
 * of the host's control, where each line break counts as two characters.
 */
#include "host/scriptui/koml_text.h"
#include "host/scriptui/koml_internal.h"

#include "host/hostcore/kstr.h"

namespace {

/* The position of a byte offset (offsets past the end count to the end). */
int32_t positionOf(const std::string &text, size_t offset)
{
    // Both `offset` and the text's length bound the loop, so an offset past the end gives the end
    // position. For "a\nb", offset 2 gives 1 + 2 = 3.
    int32_t n = 0;
    for (size_t i = 0; i < offset && i < text.size(); ++i) n += text[i] == '\n' ? 2 : 1;
    return n;
}

// For "a\nb" this is 4, the byte length of the same text with "\r\n" breaks.
int32_t positionCount(const std::string &text) { return positionOf(text, text.size()); }

/* Byte offset of a position; inside a line break, the break's offset. */
size_t offsetOf(const std::string &text, int32_t position)
{
    int32_t at = 0;
    for (size_t i = 0; i < text.size(); ++i) {
        int32_t width = text[i] == '\n' ? 2 : 1;
        // The first character whose span reaches beyond the position wins. In "a\nb" the break
        // covers positions 1 and 2, so both give offset 1, and position 3 gives offset 2.
        if (position < at + width) return i;
        at += width;
    }
    return text.size();
}

int32_t clampPosition(const std::string &text, int32_t p)
{
    if (p < 0) return 0;
    // The round trip through a byte offset moves a position inside a break to the break's start
    // and caps one past the end: in "a\nb", 2 becomes 1 and 9 becomes 4.
    return positionOf(text, offsetOf(text, p));
}

} // namespace

extern "C" void koml_TextAppendLine(Koml_Part *part, const char *text, Kerr_ErrorReport **err)
{
    KERR_CLEAR(err);
    if (!omlPartCheck(__func__, part, err)) return;
    try {
        // The selection is left alone: text is only added at the end, so its positions still mark
        // the same characters.
        if (text) part->value += text;
    } OML_NO_ROOM(__func__, err)
    part->insertion = positionCount(part->value);
}

extern "C" void koml_TextSetString(Koml_Part *part, const char *text, Kerr_ErrorReport **err)
{
    KERR_CLEAR(err);
    if (!omlPartCheck(__func__, part, err)) return;
    try {
        part->value = text ? text : "";
    } catch (const std::bad_alloc &) {
        omlOutOfMemory(__func__, err);
        // Leaving here keeps the old text together with the positions that belong to it.
        return;
    }
    // The old positions were measured in the replaced text and may lie past the end of the new
    // one.
    part->insertion = part->selectionStart = part->selectionEnd = 0;
}

extern "C" char *koml_TextGetString(Koml_Part *part, Kerr_ErrorReport **err)
{
    KERR_CLEAR(err);
    if (!omlPartCheck(__func__, part, err)) return nullptr;
    // Stays null both when building the text throws and when the duplicate fails, so the one check
    // below reports either case.
    char *copy = nullptr;
    try {
        std::string crlf;
        for (char c : part->value) {
            if (c == '\n') crlf += '\r';
            crlf += c;
        }
        copy = kstr_Duplicate(crlf.c_str());
    } catch (const std::bad_alloc &) {}
    if (!copy) KERR_RAISE(err, 2, nullptr, "Out of memory reading %s", part->name.c_str());
    return copy;
}

extern "C" int32_t koml_TextGetLastPosition(Koml_Part *part, Kerr_ErrorReport **err)
{
    KERR_CLEAR(err);
    if (!omlPartCheck(__func__, part, err)) return 0;
    return positionCount(part->value);
}

extern "C" void koml_TextSetSelection(Koml_Part *part, int32_t start, int32_t end, Kerr_ErrorReport **err)
{
    KERR_CLEAR(err);
    if (!omlPartCheck(__func__, part, err)) return;
    // Ordering the ends here keeps selectionStart <= selectionEnd after clamping too. koml_TextCut
    // relies on it, since its unsigned `b - a` would wrap if the ends were reversed.
    if (end < start) {
        int32_t t = start;
        start = end;
        end = t;
    }
    part->selectionStart = clampPosition(part->value, start);
    part->selectionEnd = clampPosition(part->value, end);
}

extern "C" void koml_TextCut(Koml_Part *part, Kerr_ErrorReport **err)
{
    KERR_CLEAR(err);
    if (!omlPartCheck(__func__, part, err)) return;
    // Erasing works on bytes, so the positions are converted first: in "a\nb", selection 1 to 3
    // becomes offsets 1 to 2 and removes just the break. Ends beyond the text are capped to its
    // size.
    size_t a = offsetOf(part->value, part->selectionStart);
    size_t b = offsetOf(part->value, part->selectionEnd);
    part->value.erase(a, b - a);
    // The bytes before `a` are untouched, so `a` is still a valid offset in the shortened text.
    part->insertion = positionOf(part->value, a);
    part->selectionStart = part->selectionEnd = part->insertion;
}

extern "C" int32_t koml_TextGetInsertionPosition(Koml_Part *part, Kerr_ErrorReport **err)
{
    KERR_CLEAR(err);
    if (!omlPartCheck(__func__, part, err)) return 0;
    return part->insertion;
}

extern "C" void koml_TextGetSelection(Koml_Part *part, int32_t *start, int32_t *end, Kerr_ErrorReport **err)
{
    KERR_CLEAR(err);
    // The outputs are zeroed before the part is checked, so a refused part still leaves them
    // defined.
    if (start) *start = 0;
    if (end) *end = 0;
    if (!omlPartCheck(__func__, part, err)) return;
    if (start) *start = part->selectionStart;
    if (end) *end = part->selectionEnd;
}

extern "C" void koml_TextSetInsertionPosition(Koml_Part *part, int32_t position, Kerr_ErrorReport **err)
{
    KERR_CLEAR(err);
    if (!omlPartCheck(__func__, part, err)) return;
    part->insertion = clampPosition(part->value, position);
}

extern "C" void koml_TextFontSet(Koml_Part *part, const char *font, Kerr_ErrorReport **err)
{
    KERR_CLEAR(err);
    if (!omlPartCheck(__func__, part, err)) return;
    try {
        part->font = font ? font : "";
    } OML_NO_ROOM(__func__, err)
}

extern "C" const char *ktc_OmlTextSelection(Koml_Part *part)
{
    if (!omlPartLive(part)) return nullptr;
    size_t a = offsetOf(part->value, part->selectionStart);
    size_t b = offsetOf(part->value, part->selectionEnd);
    // The result lives in the part's scratch string, so the next call for the same part overwrites
    // it.
    part->scratch = part->value.substr(a, b - a);
    return part->scratch.c_str();
}

extern "C" const char *ktc_OmlTextFont(Koml_Part *part) { return omlPartLive(part) ? part->font.c_str() : nullptr; }
extern "C" int32_t ktc_OmlTextSelectionStart(Koml_Part *part) { return omlPartLive(part) ? part->selectionStart : 0; }
extern "C" int32_t ktc_OmlTextSelectionEnd(Koml_Part *part) { return omlPartLive(part) ? part->selectionEnd : 0; }
