/*
 * Golden report comparison (see report_compare.h).
 */
#include "camera/triangulation/tests/support/report_compare.h"

#include <cmath>
#include <cstdlib>
#include <fstream>
#include <regex>
#include <sstream>
#include <vector>

// Decides whether a report matches its golden text by cutting both into lines and each line into a
// skeleton plus its numbers, and it stops at the first difference. Line counts are compared before
// any content, so the pairwise walk can index both lists with one counter. Lines end at a newline
// only, so a final newline adds no empty line to the count.
std::vector<std::string> reportLines(const std::string &s)
{
    std::vector<std::string> out;
    std::stringstream ss(s);
    std::string l;
    while (std::getline(ss, l)) out.push_back(l);
    return out;
}

// Takes numbers off the front of the remaining text one at a time. The sign belongs to the number,
// so "  12.5" and " -12.5" both give the skeleton " #".
ReportTokens reportTokens(const std::string &line)
{
    static const std::regex number(R"([-+]?\d+(\.\d+)?([eE][-+]?\d+)?)");
    ReportTokens t;
    std::string rest = line, skel;
    std::smatch m;
    while (std::regex_search(rest, m, number)) {
        skel += m.prefix().str() + "#";
        const std::string num = m.str();
        t.values.push_back(strtod(num.c_str(), nullptr));
        const size_t dot = num.find('.'), e = num.find_first_of("eE");
        // Digits after the point, less the exponent: 1.50e-03 has 2 decimals, and 2 + 3 gives 5,
        // so its last digit is worth 0.00001.
        int dec = dot == std::string::npos ? 0 : (int)((e == std::string::npos ? num.size() : e) - dot - 1);
        if (e != std::string::npos) dec -= atoi(num.c_str() + e + 1);
        t.decimals.push_back(dec);
        rest = m.suffix().str();
    }
    skel += rest;
    std::string out;
    for (char c : skel)
        if (!(c == ' ' && !out.empty() && out.back() == ' ')) out += c;
    while (!out.empty() && out.back() == ' ') out.pop_back();
    t.skeleton = out;
    return t;
}


std::string compareReportWithGolden(const std::string &actual, const std::string &goldenPath, bool *written)
{
    *written = false;
    if (getenv("KT_WRITE_GOLDEN")) {
        std::ofstream(goldenPath) << actual;
        *written = true;
        return "";
    }
    std::ifstream in(goldenPath);
    std::stringstream ss;
    ss << in.rdbuf();
    const std::string golden = ss.str();
    if (golden.empty()) return "missing golden file " + goldenPath;
    const std::vector<std::string> a = reportLines(actual), g = reportLines(golden);
    if (a.size() != g.size())
        return "number of lines: golden " + std::to_string(g.size()) + ", actual " + std::to_string(a.size());
    for (size_t i = 0; i < g.size(); i++) {
        const ReportTokens ta = reportTokens(a[i]), tg = reportTokens(g[i]);
        const std::string where = "line " + std::to_string(i + 1) + ":\n  golden: " + g[i] + "\n  actual: " + a[i];
        // A "#" printed in the text looks like a placeholder, so equal skeletons alone don't prove
        // equal counts for the loop below.
        if (ta.skeleton != tg.skeleton || ta.values.size() != tg.values.size()) return "text differs at " + where;
        for (size_t k = 0; k < tg.values.size(); k++) {
            const double unit = std::pow(10.0, -tg.decimals[k]);
            // The extra hundredth absorbs binary rounding: against a golden 12.34, 12.35 passes
            // and 12.36 fails. The golden decimals alone set the unit.
            if (std::fabs(tg.values[k] - ta.values[k]) > 1.01 * unit + 1e-9 * std::fabs(tg.values[k]))
                return "number " + std::to_string(k + 1) + " differs at " + where;
        }
    }
    return "";
}
