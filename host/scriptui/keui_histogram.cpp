/*
 * Histogram parts: the histogram and statistics pointers a part shows and
 * its read-only flag, set through the named settings of koml_SetValues.
 */
#include "host/scriptui/keui_histogram.h"
#include "host/scriptui/koml_internal.h"

#include <string>

namespace {
// Both pointers are borrowed: the record is freed with the part or at a new install, and what they
// point at stays with the system that set it.
struct Histogram {
    void *histogram = nullptr;
    void *stats = nullptr;
    int32_t readOnly = 0;
};

void releaseHistogram(void *data) { delete static_cast<Histogram *>(data); }

// The live test comes first because a dead part must not be read at all. The setting and query
// functions below go through here, so null stands alike for a dead, doomed or never installed
// part.
Histogram *histogramOf(Koml_Part *part)
{
    if (!omlPartLive(part) || part->doomed) return nullptr;
    auto it = part->extensions.find("histogram");
    return it == part->extensions.end() ? nullptr : static_cast<Histogram *>(it->second.data);
}
}

// The return value says whether the key belongs to histograms, not whether it worked: "title"
// gives 0 and touches nothing, while "in_hist" on a part without an install gives 1 together with
// a report.
int32_t omlHistogramSetting(Koml_Part *part, const char *key, OmlValue &v, bool set, Kerr_ErrorReport **err)
{
    std::string k = key;
    if (k != "in_hist" && k != "all_stats" && k != "readonly") return 0;
    Histogram *h = histogramOf(part);
    if (!h) {
        KERR_RAISE(err, 2, nullptr, "%s is not an installed histogram", part->name.c_str());
        return 1;
    }
    if (k == "in_hist") {
        if (set) h->histogram = v.p;
        else v.p = h->histogram;
    } else if (k == "all_stats") {
        if (set) h->stats = v.p;
        else v.p = h->stats;
    } else {
        if (set) h->readOnly = v.i;
        else v.i = h->readOnly;
    }
    return 1;
}

extern "C" void keui_HistogramInstall(Koml_Part *part)
{
    if (!omlPartLive(part) || part->doomed || part->kind != "histogram") return;
    /* made before the old one goes: with no room the part keeps its own */
    Histogram *fresh = new (std::nothrow) Histogram();
    // When the replacement fails, nobody has taken the new record, so it is deleted here.
    if (fresh && !omlExtensionReplace(part, "histogram", fresh, releaseHistogram)) delete fresh;
}

extern "C" void *ktc_HistogramShown(Koml_Part *part)
{
    Histogram *h = histogramOf(part);
    return h ? h->histogram : nullptr;
}

extern "C" void *ktc_HistogramStatsShown(Koml_Part *part)
{
    Histogram *h = histogramOf(part);
    return h ? h->stats : nullptr;
}

extern "C" int32_t ktc_HistogramReadOnly(Koml_Part *part)
{
    Histogram *h = histogramOf(part);
    return h ? h->readOnly : 0;
}

extern "C" int32_t ktc_HistogramInstalled(Koml_Part *part) { return histogramOf(part) ? 1 : 0; }
