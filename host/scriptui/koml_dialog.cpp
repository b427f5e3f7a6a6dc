/*
 * Headless message boxes: questions are answered from a queue filled by test
 * control, and everything shown is recorded.
 */
#include "host/scriptui/koml_dialog.h"
#include "host/scriptui/koml_dialog_testctl.h"

#include <deque>
#include <string>
#include <vector>

namespace {
struct ShownBox {
    std::string kind;
    std::string text;
};
std::deque<int32_t> answers;
std::vector<ShownBox> shown;

int32_t nextAnswer(int32_t fallback)
{
    if (answers.empty()) return fallback;
    int32_t a = answers.front();
    answers.pop_front();
    return a;
}
}

extern "C" int32_t koml_DialogYesNo(void *parent, const char *text, Kerr_ErrorReport **err)
{
    KERR_CLEAR(err);
    shown.push_back({"yesno", text ? text : ""});
    return nextAnswer(KOML_ANSWER_NO) == KOML_ANSWER_YES ? 1 : 0;
}

extern "C" int32_t koml_DialogYesNoCancel(void *parent, const char *text, Kerr_ErrorReport **err)
{
    KERR_CLEAR(err);
    shown.push_back({"yesnocancel", text ? text : ""});
    return nextAnswer(KOML_ANSWER_CANCEL);
}

extern "C" void koml_DialogError(void *parent, const char *text, Kerr_ErrorReport **err)
{
    KERR_CLEAR(err);
    shown.push_back({"error", text ? text : ""});
}

extern "C" void koml_DialogWarning(void *parent, const char *text, Kerr_ErrorReport **err)
{
    KERR_CLEAR(err);
    shown.push_back({"warning", text ? text : ""});
}

extern "C" void koml_DialogInfo(void *parent, const char *text, Kerr_ErrorReport **err)
{
    KERR_CLEAR(err);
    shown.push_back({"info", text ? text : ""});
}

extern "C" void ktc_DialogAnswerPush(int32_t answer) { answers.push_back(answer); }
extern "C" void ktc_DialogAnswersClear(void) { answers.clear(); }
extern "C" int32_t ktc_DialogShownCount(void) { return (int32_t)shown.size(); }
extern "C" const char *ktc_DialogShownText(int32_t i) { return i >= 0 && i < (int32_t)shown.size() ? shown[(size_t)i].text.c_str() : nullptr; }
extern "C" const char *ktc_DialogShownKind(int32_t i) { return i >= 0 && i < (int32_t)shown.size() ? shown[(size_t)i].kind.c_str() : nullptr; }
extern "C" void ktc_DialogShownClear(void) { shown.clear(); }
