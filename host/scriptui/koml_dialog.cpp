/*
 * Headless message boxes, file chooser and text prompt: questions are
 * answered from queues filled by test control (or the terminal driver), a
 * question without a queued answer is counted as unexpected, and everything
 * shown is recorded. A box with no room to be shown (recorded) is the
 * call's "Out of memory": a question then takes no answer and gives the
 * answer of a closed box.
 */
#include "host/scriptui/koml_dialog.h"
#include "host/scriptui/koml_answers_testctl.h"
#include "host/scriptui/koml_dialog_testctl.h"
#include "host/scriptui/koml_internal.h"

#include <deque>
#include <string>
#include <vector>

namespace {
struct ShownBox {
    std::string kind;
    std::string text;
    std::string labels;
};
std::deque<int32_t> answers;
/* A queued chooser or prompt answer; `given` false is the person's Cancel. */
struct TextAnswer {
    bool given;
    std::string text;
};
std::deque<TextAnswer> fileAnswers;
std::deque<TextAnswer> textAnswers;
std::vector<ShownBox> shown;
int32_t unexpected = 0;
Ktc_DialogUnexpectedHandler unexpectedHandler = nullptr;
bool lastingShown = false;
std::string lasting;

int32_t nextAnswer(const char *kind, const char *text, int32_t fallback)
{
    if (answers.empty()) {
        ++unexpected;
        if (unexpectedHandler) unexpectedHandler(kind, text ? text : "");
        return fallback;
    }
    int32_t a = answers.front();
    answers.pop_front();
    return a;
}

void show(const char *kind, const char *text, const std::string &labels = "")
{
    shown.push_back({kind, text ? text : "", labels});
}

/* Shows the box; false, with the report under `function`, when it finds no
 * room. */
bool showBox(const char *function, const char *kind, const char *text, Kerr_ErrorReport **err)
{
    try {
        show(kind, text);
        return true;
    } OML_NO_ROOM(function, err)
    return false;
}
}

extern "C" int32_t koml_DialogYesNo(void *parent, const char *text, Kerr_ErrorReport **err)
{
    KERR_CLEAR(err);
    if (!showBox(__func__, "yesno", text, err)) return 0;
    return nextAnswer("yesno", text, KOML_ANSWER_NO) == KOML_ANSWER_YES ? 1 : 0;
}

extern "C" int32_t koml_DialogYesNoCancel(void *parent, const char *text, Kerr_ErrorReport **err)
{
    KERR_CLEAR(err);
    if (!showBox(__func__, "yesnocancel", text, err)) return 2;
    switch (nextAnswer("yesnocancel", text, KOML_ANSWER_CANCEL)) {
    case KOML_ANSWER_YES: return 0;
    case KOML_ANSWER_NO: return 1;
    default: return 2;
    }
}

extern "C" int32_t koml_QueryYesNo(void *root, const char *text, const char *first, const char *second)
{
    try {
        show("query", text, std::string(first ? first : "") + "|" + (second ? second : ""));
    } catch (const std::bad_alloc &) {
        return 0;
    }
    return nextAnswer("query", text, KOML_ANSWER_NO) == KOML_ANSWER_YES ? 1 : 0;
}

extern "C" void koml_DialogError(void *parent, const char *text, Kerr_ErrorReport **err)
{
    KERR_CLEAR(err);
    showBox(__func__, "error", text, err);
}

extern "C" void koml_DialogWarning(void *parent, const char *text, Kerr_ErrorReport **err)
{
    KERR_CLEAR(err);
    showBox(__func__, "warning", text, err);
}

extern "C" void koml_DialogInfo(void *parent, const char *text, Kerr_ErrorReport **err)
{
    KERR_CLEAR(err);
    showBox(__func__, "info", text, err);
}

extern "C" void koml_DialogMessage(void *parent, const char *text, Kerr_ErrorReport **err)
{
    KERR_CLEAR(err);
    showBox(__func__, "message", text, err);
}

extern "C" void koml_ShowMessage(void *root, const char *text, int32_t flag)
{
    try {
        lasting = text ? text : "";
        lastingShown = true;
    } catch (const std::bad_alloc &) {
        /* no report slot: the message is not shown */
    }
}

extern "C" void koml_RemoveMessage(void *root)
{
    lastingShown = false;
    lasting.clear();
}

namespace {

/* Asks through the chooser or the prompt of `kind` ("file", "text"): the
 * next queued answer of that kind. An empty queue is an unexpected question:
 * counted, passed to the handler and reported, so that a test or a driver
 * session never waits for a person who is not there. */
bool omlAnswerTake(std::deque<TextAnswer> &queue, const char *kind, const std::string &question,
                   std::string &answer, bool &cancelled, Kerr_ErrorReport **err)
{
    show(kind, question.c_str());
    cancelled = false;
    if (queue.empty()) {
        ++unexpected;
        if (unexpectedHandler) unexpectedHandler(kind, question.c_str());
        KERR_RAISE_AS("koml_CommandRun", err, 2, nullptr, "No answer was given to the %s \"%s\"",
                   std::string(kind) == "file" ? "file chooser" : "text prompt", question.c_str());
        return false;
    }
    /* taken over, not copied: the answer is the caller's once it leaves
     * the queue */
    TextAnswer a = std::move(queue.front());
    queue.pop_front();
    cancelled = !a.given;
    answer.swap(a.text);
    return true;
}

} // namespace

bool omlAskFile(const std::string &title, std::string &path, bool &cancelled, Kerr_ErrorReport **err)
{
    return omlAnswerTake(fileAnswers, "file", title, path, cancelled, err);
}

bool omlAskText(const std::string &question, std::string &text, bool &cancelled, Kerr_ErrorReport **err)
{
    return omlAnswerTake(textAnswers, "text", question, text, cancelled, err);
}

extern "C" void ktc_FileAnswerPush(const char *path)
{
    fileAnswers.push_back({path != nullptr, path ? path : ""});
}

extern "C" void ktc_TextAnswerPush(const char *text)
{
    textAnswers.push_back({text != nullptr, text ? text : ""});
}

extern "C" void ktc_AnswersClear(void)
{
    fileAnswers.clear();
    textAnswers.clear();
}

extern "C" int32_t ktc_AnswersPending(void) { return (int32_t)(fileAnswers.size() + textAnswers.size()); }

extern "C" void ktc_DialogAnswerPush(int32_t answer) { answers.push_back(answer); }
extern "C" void ktc_DialogAnswersClear(void) { answers.clear(); }
extern "C" int32_t ktc_DialogAnswersPending(void) { return (int32_t)answers.size(); }
extern "C" int32_t ktc_DialogShownCount(void) { return (int32_t)shown.size(); }
extern "C" const char *ktc_DialogShownText(int32_t i) { return i >= 0 && i < (int32_t)shown.size() ? shown[(size_t)i].text.c_str() : nullptr; }
extern "C" const char *ktc_DialogShownKind(int32_t i) { return i >= 0 && i < (int32_t)shown.size() ? shown[(size_t)i].kind.c_str() : nullptr; }
extern "C" const char *ktc_DialogShownLabels(int32_t i) { return i >= 0 && i < (int32_t)shown.size() ? shown[(size_t)i].labels.c_str() : nullptr; }
extern "C" void ktc_DialogShownClear(void)
{
    shown.clear();
    unexpected = 0;
}
extern "C" int32_t ktc_DialogUnexpectedCount(void) { return unexpected; }
extern "C" void ktc_DialogUnexpectedHandlerSet(Ktc_DialogUnexpectedHandler handler) { unexpectedHandler = handler; }
extern "C" const char *ktc_DialogLastingMessage(void) { return lastingShown ? lasting.c_str() : nullptr; }
