/*
 * Report text against a golden file, line by line: the text between numbers
 * exactly (runs of blanks collapsed, since widths move with signs and
 * digits), the numbers as numbers within one unit of their last printed
 * decimal. With KT_WRITE_GOLDEN set the golden file is written instead.
 */
#ifndef CAMERA_TRIANGULATION_TESTS_SUPPORT_REPORT_COMPARE_H
#define CAMERA_TRIANGULATION_TESTS_SUPPORT_REPORT_COMPARE_H

#include <string>

/* Empty when the texts agree, else what differed first. `written` is set
 * when the golden file was (re)written. */
std::string compareReportWithGolden(const std::string &actual, const std::string &goldenPath, bool *written);

#endif
