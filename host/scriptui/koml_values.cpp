/*
 * Values of parts: the text and number accessors and the named settings of
 * koml_SetValues, koml_SetParameters and koml_GetValues. Each setting name
 * fixes the C type of its value in the argument list (int32, double, text or
 * pointer); the table below is the one place that says so. Settings that
 * belong to one kind of part (cell arrays, histograms) are handed to that
 * kind's own file.
 */
#include "host/scriptui/koml_internal.h"

#include "host/hostcore/kstr.h"

#include <cmath>
#include <cstdarg>
#include <cstdio>
#include <cstdlib>
#include <cstring>

namespace {

/* The fraction digits a number format asks for: "0" none, "0." followed
 * by n zeros n (1 to 15); -1 for any other text. */
int32_t formatDigits(const std::string &format)
{
    if (format == "0") return 0;
    if (format.size() < 3 || format.size() > 17 || format.compare(0, 2, "0.") != 0) return -1;
    for (size_t i = 2; i < format.size(); ++i)
        if (format[i] != '0') return -1;
    return (int32_t)format.size() - 2;
}

/* Formats a number the way a number part shows it: in the part's format
 * when it has one, else integers without a fraction and others with up to
 * 15 significant digits. */
std::string numberText(const Koml_Part *part, double v)
{
    char buf[400];
    int32_t digits = part ? formatDigits(part->format) : -1;
    if (digits >= 0 && std::isfinite(v)) snprintf(buf, sizeof buf, "%.*f", (int)digits, v);
    else if (std::isfinite(v) && v == std::floor(v) && std::fabs(v) < 1e15) snprintf(buf, sizeof buf, "%.0f", v);
    else snprintf(buf, sizeof buf, "%.15g", v);
    return buf;
}

bool partSetting(Koml_Part *part, const char *key, OmlValue &v, bool set, Kerr_ErrorReport **err)
{
    std::string k = key;
    if (k == "value") {
        if (set) return omlValueSet("koml_SetValues", part, v.s ? v.s : "", err);
        v.text = part->value;
        return true;
    }
    if (k == "title") {
        if (set) part->title = v.s ? v.s : "";
        else v.text = part->title;
        return true;
    }
    if (k == "hidden" || k == "enabled") {
        bool &flag = k == "hidden" ? part->hidden : part->enabled;
        if (set) flag = v.i != 0;
        else v.i = flag ? 1 : 0;
        return true;
    }
    if (k == "number") {
        if (set) return omlValueSet("koml_SetValues", part, numberText(part, v.d), err);
        v.d = atof(part->value.c_str());
        return true;
    }
    if (k == "format") {
        if (!set) {
            v.text = part->format;
            return true;
        }
        std::string format = v.s ? v.s : "";
        if (part->kind != "number") {
            KERR_RAISE(err, 2, nullptr, "%s is not a number part", part->name.c_str());
            return false;
        }
        if (part->realized) {
            KERR_RAISE(err, 2, nullptr, "The format of %s changes only while it is unrealized", part->name.c_str());
            return false;
        }
        if (!format.empty() && formatDigits(format) < 0) {
            KERR_RAISE(err, 2, nullptr, "Unknown number format \"%s\" for %s", format.c_str(), part->name.c_str());
            return false;
        }
        double value = atof(part->value.c_str());
        bool hadNumber = !part->value.empty();
        part->format = format;
        if (hadNumber) part->value = numberText(part, value);
        return true;
    }
    KERR_RAISE(err, 2, nullptr, "Unknown setting %s for %s", key, part->name.c_str());
    return false;
}

} // namespace

std::string omlNumberText(const Koml_Part *part, double v) { return numberText(part, v); }

bool omlValueSet(const char *function, Koml_Part *part, const std::string &text, Kerr_ErrorReport **err)
{
    (void)function;
    (void)err;
    /* an option menu's chosen item follows its value: the item of that text;
     * a decimal number that is none of its items chooses the item at that
     * position, whose text becomes the value (programs set an enumeration's
     * value as its number); none when the text is neither */
    if (part->kind == "optionmenu") {
        int32_t chosen = -1;
        for (size_t i = 0; i < part->items.size() && chosen < 0; ++i)
            if (part->items[i] == text) chosen = (int32_t)i;
        if (chosen < 0 && !text.empty() && text.size() <= 9 &&
            text.find_first_not_of("0123456789") == std::string::npos) {
            const long position = strtol(text.c_str(), nullptr, 10);
            if (position < (long)part->items.size()) chosen = (int32_t)position;
        }
        part->value = chosen >= 0 ? part->items[(size_t)chosen] : text;
        part->chosen = chosen;
        return true;
    }
    part->value = text;
    return true;
}

bool omlNumberParse(const std::string &text, double *out)
{
    const char *t = text.c_str();
    char *end = nullptr;
    double v = strtod(t, &end);
    if (end == t) return false;
    while (*end == ' ' || *end == '\t') ++end;
    if (*end || !std::isfinite(v)) return false;
    *out = v;
    return true;
}

extern "C" void koml_PartRealize(Koml_Part *part, Kerr_ErrorReport **err)
{
    KERR_CLEAR(err);
    if (!omlPartCheck(__func__, part, err)) return;
    part->realized = true;
}

extern "C" void koml_PartUnrealize(Koml_Part *part, Kerr_ErrorReport **err)
{
    KERR_CLEAR(err);
    if (!omlPartCheck(__func__, part, err)) return;
    part->realized = false;
}

/* The C type of each setting name; unlisted names are refused. */
char omlSettingType(const char *key)
{
    static const struct {
        const char *name;
        char type;
    } types[] = {
        {"value", 's'}, {"title", 's'}, {"hidden", 'i'}, {"enabled", 'i'}, {"number", 'd'}, {"format", 's'},
        /* cell arrays */
        {"rowcount", 'i'}, {"columncount", 'i'}, {"column", 'i'}, {"columnwidth", 'i'}, {"editflag", 'i'},
        {"nextedit", 'i'}, {"deleteenable", 'i'}, {"alwaysshowhorizontalscrollbar", 'i'},
        {"alwaysshowverticalscrollbar", 'i'}, {"rowstartlabel", 'i'}, {"showrowcolumn", 'i'},
        {"rowselectflag", 'i'}, {"selectflag", 'i'}, {"criteriaflag", 'i'}, {"usecriteria", 'i'},
        {"visiblerows", 'i'}, {"visiblecolumns", 'i'},
        {"mode", 's'}, {"rowtitle", 's'}, {"columntitle", 's'}, {"columntype", 's'}, {"columnformat", 's'},
        {"defaultcolumnformat", 's'}, {"columnjustify", 's'},
        {"deletecallback", 'p'}, {"deleteinfo", 'p'}, {"selectcallback", 'p'}, {"selectinfo", 'p'},
        {"updatecallback", 'p'}, {"updateinfo", 'p'}, {"exclusivechangecallback", 'p'},
        {"exclusivechangeinfo", 'p'}, {"multiputstartcallback", 'p'}, {"multiputendcallback", 'p'},
        {"multiputinfo", 'p'}, {"getcellvalue", 'p'}, {"putcellvalue", 'p'}, {"getcelllist", 'p'},
        {"cellinfo", 'p'}, {"selection", 'p'},
        /* histograms */
        {"in_hist", 'p'}, {"all_stats", 'p'}, {"readonly", 'i'},
    };
    for (const auto &t : types)
        if (strcmp(t.name, key) == 0) return t.type;
    return 0;
}

namespace {

/* Hands one setting to the file of the part's kind. */
bool dispatch(Koml_Part *part, const char *key, OmlValue &v, bool set, Kerr_ErrorReport **err)
{
    if (part->kind == "cellarray" && omlCellArraySetting(part, key, v, set, err) != 0) return !*err;
    if (part->kind == "histogram" && omlHistogramSetting(part, key, v, set, err) != 0) return !*err;
    return partSetting(part, key, v, set, err);
}

void setList(const char *function, Koml_Part *part, Kerr_ErrorReport **err, va_list ap)
{
    try {
        for (;;) {
            const char *key = va_arg(ap, const char *);
            if (!key) break;
            char type = omlSettingType(key);
            OmlValue v;
            switch (type) {
            case 'i':
                v.i = va_arg(ap, int32_t);
                v.d = v.i;
                break;
            case 'd':
                v.d = va_arg(ap, double);
                v.i = (int32_t)v.d;
                break;
            case 's': v.s = va_arg(ap, const char *); break;
            case 'p': v.p = va_arg(ap, void *); break;
            default:
                KERR_RAISE_AS(function, err, 2, nullptr, "Unknown setting %s for %s", key, part->name.c_str());
                return;
            }
            v.type = type;
            Kerr_ErrorReport *local = nullptr;
            if (!dispatch(part, key, v, true, &local)) {
                KERR_RAISE_AS(function, err, 0, local, "Setting %s of %s refused", key, part->name.c_str());
                return;
            }
        }
    } OML_NO_ROOM(function, err)
}

} // namespace

extern "C" void koml_SetValues(Koml_Part *part, Kerr_ErrorReport **err, ...)
{
    KERR_CLEAR(err);
    if (!omlPartCheck(__func__, part, err)) return;
    va_list ap;
    va_start(ap, err);
    setList(__func__, part, err, ap);
    va_end(ap);
}

extern "C" void koml_SetParameters(Koml_Part *part, Kerr_ErrorReport **err, ...)
{
    KERR_CLEAR(err);
    if (!omlPartCheck(__func__, part, err)) return;
    va_list ap;
    va_start(ap, err);
    setList(__func__, part, err, ap);
    va_end(ap);
}

extern "C" void koml_GetValues(Koml_Part *part, Kerr_ErrorReport **err, ...)
{
    KERR_CLEAR(err);
    if (!omlPartCheck(__func__, part, err)) return;
    va_list ap;
    va_start(ap, err);
    try {
        for (;;) {
            const char *key = va_arg(ap, const char *);
            if (!key) break;
            void *out = va_arg(ap, void *);
            char type = omlSettingType(key);
            if (!type || !out) {
                KERR_RAISE(err, 2, nullptr, "Unknown setting %s for %s", key, part->name.c_str());
                break;
            }
            OmlValue v;
            v.type = type;
            Kerr_ErrorReport *local = nullptr;
            if (!dispatch(part, key, v, false, &local)) {
                KERR_RAISE(err, 0, local, "Setting %s of %s cannot be read", key, part->name.c_str());
                break;
            }
            switch (type) {
            case 'i': *static_cast<int32_t *>(out) = v.i; break;
            case 'd': *static_cast<double *>(out) = v.d; break;
            case 's': *static_cast<char **>(out) = kstr_Duplicate(v.text.c_str()); break;
            case 'p': *static_cast<void **>(out) = v.p; break;
            }
            if (type == 's' && !*static_cast<char **>(out)) {
                omlOutOfMemory(__func__, err);
                break;
            }
        }
    } OML_NO_ROOM(__func__, err)
    va_end(ap);
}

extern "C" double koml_NumberPartValueGet(Koml_Part *part, Kerr_ErrorReport **err)
{
    KERR_CLEAR(err);
    if (!omlPartCheck(__func__, part, err)) return 0.0;
    /* a field holds a finite number: "nan", "inf" or a text beyond the
     * range of a double is no number, as typing it is refused */
    double v = 0.0;
    if (!omlNumberParse(part->value, &v)) {
        if (!part->value.empty())
            KERR_RAISE(err, 2, nullptr, "%s holds no number (\"%s\")", part->name.c_str(), part->value.c_str());
        return 0.0;
    }
    return v;
}

extern "C" void koml_NumberPartValueSet(Koml_Part *part, double value, Kerr_ErrorReport **err)
{
    KERR_CLEAR(err);
    if (!omlPartCheck(__func__, part, err)) return;
    try {
        omlValueSet(__func__, part, numberText(part, value), err);
    } OML_NO_ROOM(__func__, err)
}

extern "C" char *koml_StringPartValueGet(Koml_Part *part, Kerr_ErrorReport **err)
{
    KERR_CLEAR(err);
    if (!omlPartCheck(__func__, part, err)) return nullptr;
    char *copy = kstr_Duplicate(part->value.c_str());
    if (!copy) KERR_RAISE(err, 2, nullptr, "Out of memory reading %s", part->name.c_str());
    return copy;
}

extern "C" void koml_StringPartValueSet(Koml_Part *part, const char *text, Kerr_ErrorReport **err)
{
    KERR_CLEAR(err);
    if (!omlPartCheck(__func__, part, err)) return;
    bool set = false;
    try {
        set = omlValueSet(__func__, part, text ? text : "", err);
    } OML_NO_ROOM(__func__, err)
    if (!set) return;
    if (part->kind == "text") {
        part->insertion = part->selectionStart = part->selectionEnd = 0;
    }
}
