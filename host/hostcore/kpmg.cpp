/*
 * In-memory host preferences. The store holds texts keyed by category and
 * name (process-wide, standard-library storage; nothing here is on the
 * toolkit heap, so preferences never count as live blocks).
 */
#include "host/hostcore/kpmg.h"
#include "host/hostcore/kpmg_testctl.h"
#include "host/hostcore/kstr.h"

#include <cmath>
#include <cstdlib>
#include <cctype>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <map>
#include <string>
#include <utility>

// Keeps preferences as plain text and turns them into colours, booleans or numbers anew on each
// read. The typed setters format their value and pass it to ktc_PreferenceSet, which fills the one
// shared map; the getters find the text through lookup and parse it. A missing entry gives the
// caller's default. Text that does not parse does too, but only the colour getter also raises a
// report.
static std::map<std::pair<std::string, std::string>, std::string> store;

// The pointer refers into the map itself, so it holds only until that entry is replaced or erased;
// null means no such entry.
static const std::string *lookup(const char *category, const char *name)
{
    auto it = store.find({category, name});
    return it == store.end() ? nullptr : &it->second;
}

extern "C" void kpmg_GetColorPreference(const char *category, const char *name, double defaultRed,
                                        double defaultGreen, double defaultBlue, double *rgb,
                                        Kerr_ErrorReport **err)
{
    KERR_CLEAR(err);
    // The defaults go in before any check, so each early return below leaves a usable colour in
    // rgb.
    if (rgb) {
        rgb[0] = defaultRed;
        rgb[1] = defaultGreen;
        rgb[2] = defaultBlue;
    }
    if (!category || !name || !rgb) {
        KERR_RAISE(err, 2, nullptr, "No preference category, name or colour given");
        return;
    }
    const std::string *text = lookup(category, name);
    if (!text) return;
    // Parsed into a local array first: "1 0.5" fails at the third number, and rgb must then still
    // hold all three defaults, not a mix.
    double v[3];
    const char *p = text->c_str();
    for (int i = 0; i < 3; i++) {
        char *end = nullptr;
        v[i] = strtod(p, &end);
        if (end == p) {
            KERR_RAISE(err, 2, nullptr, "Preference %s of %s is not a colour: \"%s\"", name, category, text->c_str());
            return;
        }
        p = end;
    }
    while (isspace((unsigned char)*p)) p++;
    if (*p) {
        KERR_RAISE(err, 2, nullptr, "Preference %s of %s is not a colour: \"%s\"", name, category, text->c_str());
        return;
    }
    rgb[0] = v[0];
    rgb[1] = v[1];
    rgb[2] = v[2];
}

/* 1, 0, or -1 when the text is neither a boolean word nor a number. */
static int parseBoolean(const char *text)
{
    static const char *const no[] = {"false", "no", "off"};
    while (isspace((unsigned char)*text)) text++;
    size_t n = strlen(text);
    while (n > 0 && isspace((unsigned char)text[n - 1])) n--;
    for (const char *word : no)
        if (strlen(word) == n && kstr_Eqnic(text, word, (int32_t)n)) return 0;
    if (kstr_StringToBoolean(text)) return 1;
    char *end = nullptr;
    strtol(text, &end, 10);
    // Reached only by text not accepted as true above. A whole number such as "0" ends exactly at
    // the trimmed length and counts as false; "12abc" stops after two characters and gives -1.
    if (n > 0 && end == text + n) return 0;
    return -1;
}

extern "C" int32_t kpmg_GetBooleanPreference(const char *category, const char *name, int32_t defaultValue)
{
    if (!category || !name) return defaultValue;
    const std::string *text = lookup(category, name);
    if (!text) return defaultValue;
    int v = parseBoolean(text->c_str());
    return v < 0 ? defaultValue : v;
}

extern "C" double kpmg_GetNumberPreference(const char *category, const char *name, double defaultValue)
{
    if (!category || !name) return defaultValue;
    const std::string *text = lookup(category, name);
    if (!text) return defaultValue;
    char *end = nullptr;
    double v = strtod(text->c_str(), &end);
    while (end && (*end == ' ' || *end == '\t')) end++;
    // Trailing blanks are allowed but other text is not: "2.5 mm" gives the default, as does
    // "1e999", which overflows to infinity.
    if (end == text->c_str() || (end && *end) || !std::isfinite(v)) return defaultValue;
    return v;
}

// A null text removes the entry, so getters return to their defaults; setting an existing key
// replaces its text.
extern "C" void ktc_PreferenceSet(const char *category, const char *name, const char *text)
{
    if (!category || !name) return;
    if (!text)
        store.erase({category, name});
    else
        store[{category, name}] = text;
}

extern "C" void ktc_PreferenceColorSet(const char *category, const char *name, double red, double green, double blue)
{
    char text[128];
    // Seventeen significant digits let strtod recover the same finite double when the colour is
    // read back.
    snprintf(text, sizeof text, "%.17g %.17g %.17g", red, green, blue);
    ktc_PreferenceSet(category, name, text);
}

extern "C" void ktc_PreferenceBooleanSet(const char *category, const char *name, int32_t value)
{
    ktc_PreferenceSet(category, name, value ? "true" : "false");
}

extern "C" void ktc_PreferencesClear(void) { store.clear(); }
