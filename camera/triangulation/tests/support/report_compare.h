/*
 * Report text against a golden file, line by line: the text between numbers
 * exactly (runs of blanks collapsed, since widths move with signs and
 * digits), the numbers as numbers within one unit of their last printed
 * decimal. With KT_WRITE_GOLDEN set the golden file is written instead.
 */
#ifndef CAMERA_TRIANGULATION_TESTS_SUPPORT_REPORT_COMPARE_H
#define CAMERA_TRIANGULATION_TESTS_SUPPORT_REPORT_COMPARE_H

#include <string>
#include <vector>

/* A report line split at its numbers: the text between them with runs of
 * blanks collapsed ("#" where a number stood), the numbers, and for each the
 * decimals printed (relative to its exponent). */
struct ReportTokens {
    std::string skeleton;
    std::vector<double> values;
    std::vector<int> decimals;
};

ReportTokens reportTokens(const std::string &line);

/* The lines of a text, without their line breaks. */
std::vector<std::string> reportLines(const std::string &text);

/* Empty when the texts agree, else what differed first. `written` is set
 * when the golden file was (re)written. */
std::string compareReportWithGolden(const std::string &actual, const std::string &goldenPath, bool *written);

#endif
