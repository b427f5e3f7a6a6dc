/*
 * Headless session log and process exit. The kept lines are standard-library
 * storage (never toolkit heap blocks). A log line is formatted from the
 * caller's format only: texts that come from users must be passed as
 * arguments, never as the format.
 */
#include "host/hostcore/ksmg.h"
#include "host/hostcore/ksmg_testctl.h"

#include <cstdarg>
#include <cstdio>
#include <cstdlib>
#include <string>
#include <vector>

struct LogLine {
    int32_t level;
    std::string text;
};

static std::vector<LogLine> lines;
static int32_t quietLog = 0;
static Ktc_ProcessExitHook exitHook = nullptr;

extern "C" void ksmg_LogMessage(int32_t level, Kerr_ErrorReport **err, const char *format, ...)
{
    KERR_CLEAR(err);
    if (!format) {
        KERR_RAISE(err, 2, nullptr, "No log message given");
        return;
    }
    va_list ap;
    va_start(ap, format);
    int n = vsnprintf(nullptr, 0, format, ap);
    va_end(ap);
    if (n < 0) {
        KERR_RAISE(err, 2, nullptr, "Cannot format the log message \"%s\"", format);
        return;
    }
    std::string text((size_t)n + 1, '\0');
    va_start(ap, format);
    vsnprintf(&text[0], (size_t)n + 1, format, ap);
    va_end(ap);
    text.resize((size_t)n);
    if (!quietLog) fprintf(stderr, "log[%d]: %s\n", (int)level, text.c_str());
    lines.push_back({level, text});
}

extern "C" void ksmg_ProcessExit(int32_t code)
{
    if (exitHook) {
        exitHook(code);
        return;
    }
    exit(code);
}

extern "C" int32_t ktc_LogCount(void) { return (int32_t)lines.size(); }

extern "C" const char *ktc_LogText(int32_t index)
{
    return (index >= 0 && (size_t)index < lines.size()) ? lines[(size_t)index].text.c_str() : nullptr;
}

extern "C" int32_t ktc_LogLevel(int32_t index)
{
    return (index >= 0 && (size_t)index < lines.size()) ? lines[(size_t)index].level : -1;
}

extern "C" void ktc_LogClear(void) { lines.clear(); }
extern "C" void ktc_LogQuiet(int32_t quiet) { quietLog = quiet; }
extern "C" void ktc_ProcessExitHookSet(Ktc_ProcessExitHook hook) { exitHook = hook; }
