/*
 * Parser of dialog scripts (".oml") and the binding list of koml_ParseVa.
 *
 * A script is a list of frames; each frame and group holds parts:
 *
 *     # comment to the end of the line
 *     frame bgsframe "Block Graphic Status" {
 *         canvas canvas width=600 height=400
 *         group optionsgroup {
 *             popuplist imagename "Image" command="setcurrentimage $index; update"
 *             toggle ids "Point ids" value=0 command="setpointiddisplay $value"
 *         }
 *     }
 *
 * A statement is a kind, a name, an optional title in double quotes, then
 * key=value settings, then for a container kind a block in braces. The
 * parser builds the records only: it never runs a command, and it does not
 * look the commands up, since one script may be parsed with different
 * tables. Every part it makes is held by its parent (or the list of
 * frames) from the moment it is made, so that a parse that fails, for a
 * fault of the script or for want of room, frees all it made.
 */
#include "host/scriptui/koml_internal.h"

#include "host/hostcore/kmsc.h"
#include "host/hostcore/kstr.h"

#include <cerrno>
#include <cstdarg>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <set>
#include <sys/stat.h>

namespace {

const std::set<std::string> &containerKinds()
{
    static const std::set<std::string> kinds = {"frame", "group", "propertysheet", "page", "menubar", "menu"};
    return kinds;
}

const std::set<std::string> &leafKinds()
{
    static const std::set<std::string> kinds = {
        "button", "toggle", "number", "textfield", "label", "optionmenu", "popuplist", "text",
        "cellarray", "histogram", "canvas", "viewer", "item", "icon", "projection", "separator"};
    return kinds;
}

struct Token {
    enum Kind { Word, String, Open, Close, Setting, End } kind;
    std::string text;  /* word, string, or the key of a setting */
    std::string value; /* value of a setting */
    int32_t line;
};

struct Lexer {
    const std::string &src;
    size_t at = 0;
    int32_t line = 1;
    std::string error;

    explicit Lexer(const std::string &s) : src(s) {}

    void skipBlanks()
    {
        while (at < src.size()) {
            char c = src[at];
            if (c == '\n') { ++line; ++at; }
            else if (c == ' ' || c == '\t' || c == '\r') ++at;
            else if (c == '#') { while (at < src.size() && src[at] != '\n') ++at; }
            else break;
        }
    }

    bool quoted(std::string &out)
    {
        ++at; /* opening quote */
        while (at < src.size() && src[at] != '"') {
            char c = src[at++];
            if (c == '\n') { error = "line break inside a quoted text"; return false; }
            if (c == '\\' && at < src.size()) {
                char e = src[at++];
                if (e == 'n') out += '\n';
                else if (e == 't') out += '\t';
                else out += e;
            } else {
                out += c;
            }
        }
        if (at >= src.size()) { error = "unclosed quoted text"; return false; }
        ++at;
        return true;
    }

    static bool wordChar(char c)
    {
        return c != ' ' && c != '\t' && c != '\r' && c != '\n' && c != '{' && c != '}' && c != '"' && c != '=' &&
               c != '#';
    }

    bool next(Token &t)
    {
        skipBlanks();
        t.line = line;
        t.text.clear();
        t.value.clear();
        if (at >= src.size()) { t.kind = Token::End; return true; }
        char c = src[at];
        if (c == '{') { ++at; t.kind = Token::Open; return true; }
        if (c == '}') { ++at; t.kind = Token::Close; return true; }
        if (c == '"') { t.kind = Token::String; return quoted(t.text); }
        if (c == '=') { error = "'=' without a key"; return false; }
        while (at < src.size() && wordChar(src[at])) t.text += src[at++];
        if (at < src.size() && src[at] == '=') {
            ++at;
            t.kind = Token::Setting;
            if (at < src.size() && src[at] == '"') return quoted(t.value);
            while (at < src.size() && wordChar(src[at])) t.value += src[at++];
            return true;
        }
        t.kind = Token::Word;
        return true;
    }
};

void splitItems(const std::string &text, std::vector<std::string> &items)
{
    items.clear();
    if (text.empty()) return;
    size_t start = 0;
    for (;;) {
        size_t bar = text.find('|', start);
        items.push_back(text.substr(start, bar == std::string::npos ? std::string::npos : bar - start));
        if (bar == std::string::npos) break;
        start = bar + 1;
    }
}

void applySetting(Koml_Part *p, const std::string &key, const std::string &value)
{
    if (key == "value") p->value = value;
    else if (key == "command") p->command = value;
    else if (key == "title") p->title = value;
    else if (key == "items") splitItems(value, p->items);
    else if (key == "hidden") p->hidden = atoi(value.c_str()) != 0;
    else if (key == "disabled") p->enabled = atoi(value.c_str()) == 0;
    else if (key == "armed") p->armed = atoi(value.c_str()) != 0;
    else if (key == "x") p->geometry[0] = atoi(value.c_str());
    else if (key == "y") p->geometry[1] = atoi(value.c_str());
    else if (key == "width") p->geometry[2] = atoi(value.c_str());
    else if (key == "height") p->geometry[3] = atoi(value.c_str());
    else p->attributes[key] = value;
}

void freeTree(Koml_Part *p);

/* The deepest nesting of parts a script may have (a frame is depth 1): a
 * deeper script is refused before the parser's own recursion could run out
 * of stack. The shipped scripts nest at most 3 deep. */
const int32_t kMaxNesting = 64;

struct Parser {
    Lexer lex;
    Token tok;
    std::string file;
    std::string error;
    int32_t errorLine = 0;

    Parser(const std::string &src, const std::string &f) : lex(src), file(f) {}

    bool advance()
    {
        if (!lex.next(tok)) { error = lex.error; errorLine = lex.line; return false; }
        return true;
    }

    bool fail(const std::string &why)
    {
        error = why;
        errorLine = tok.line;
        return false;
    }

    /* statement at the current token (a word) at nesting `depth`; the
     * tree goes into `out`. */
    bool statement(Koml_Part *parent, Koml_Part *&out, int32_t depth)
    {
        if (depth > kMaxNesting) return fail("parts nested deeper than " + std::to_string(kMaxNesting));
        std::string kind = tok.text;
        int32_t line = tok.line;
        bool container = containerKinds().count(kind) != 0;
        if (!container && !leafKinds().count(kind)) return fail("unknown part kind \"" + kind + "\"");
        if (!parent && kind != "frame") return fail("only frames may stand at the top of a script");
        if (parent && kind == "frame") return fail("a frame inside a frame");
        if (!advance()) return false;
        if (tok.kind != Token::Word) return fail("a " + kind + " without a name");
        if (tok.text.find(':') != std::string::npos) return fail("a name holding ':'");
        out = new Koml_Part();
        Koml_Part *p = out;
        p->kind = kind;
        p->name = tok.text;
        p->line = line;
        p->parent = parent;
        if (!advance()) return false;
        if (tok.kind == Token::String) {
            p->title = tok.text;
            if (!advance()) return false;
        }
        while (tok.kind == Token::Setting) {
            applySetting(p, tok.text, tok.value);
            if (!advance()) return false;
        }
        if (kind == "toggle" && p->value.empty()) p->value = "0";
        if (tok.kind == Token::Open) {
            if (!container) return fail("a " + kind + " cannot hold parts");
            if (!advance()) return false;
            while (tok.kind == Token::Word) {
                /* the child's place is made first: the part is its
                 * parent's from the moment it is made */
                p->children.push_back(nullptr);
                bool ok = statement(p, p->children.back(), depth + 1);
                if (!p->children.back()) p->children.pop_back();
                if (!ok) return false;
            }
            if (tok.kind != Token::Close) return fail("expected '}' or a part");
            if (!advance()) return false;
        }
        /* a property sheet chooses among its pages; a list shows its value */
        if (kind == "propertysheet" && p->items.empty())
            for (const Koml_Part *c : p->children)
                if (c->kind == "page") p->items.push_back(c->name);
        if (!p->items.empty()) {
            if (p->value.empty()) p->value = p->items[0];
            for (size_t i = 0; i < p->items.size(); ++i)
                if (p->items[i] == p->value) p->chosen = (int32_t)i;
        }
        if (tok.kind == Token::String) return fail("a quoted text out of place");
        if (tok.kind == Token::Setting) return fail("a setting out of place");
        return true;
    }

    bool script(std::vector<Koml_Part *> &frames)
    {
        if (!advance()) return false;
        while (tok.kind != Token::End) {
            if (tok.kind != Token::Word) return fail("expected a frame");
            frames.push_back(nullptr);
            bool ok = statement(nullptr, frames.back(), 1);
            if (!frames.back()) frames.pop_back();
            if (!ok) return false;
            Koml_Part *frame = frames.back();
            for (size_t i = 0; i + 1 < frames.size(); ++i)
                if (frames[i]->name == frame->name) {
                    errorLine = frame->line;
                    error = "two frames named " + frame->name;
                    return false;
                }
        }
        return true;
    }
};

std::vector<std::string> scriptFolders()
{
    std::vector<std::string> folders;
    char *env = kstr_GetEnv("TARVEX_OML_PATH");
    std::string list = env ? env : "";
    kmsc_HeapFree(env);
    size_t start = 0;
    while (start <= list.size()) {
        size_t semi = list.find(';', start);
        std::string f = list.substr(start, semi == std::string::npos ? std::string::npos : semi - start);
        if (!f.empty()) folders.push_back(f);
        if (semi == std::string::npos) break;
        start = semi + 1;
    }
    folders.push_back(".");
    return folders;
}

bool regularFile(const std::string &path)
{
    struct stat st;
    return stat(path.c_str(), &st) == 0 && S_ISREG(st.st_mode);
}

std::string locateScript(const char *name)
{
    if (strchr(name, '/')) return regularFile(name) ? name : "";
    for (const std::string &folder : scriptFolders()) {
        std::string path = folder + "/" + name;
        if (regularFile(path)) return path;
    }
    return "";
}

/* The whole text of the script file; false when it cannot be read. A text
 * that finds no room is the failure it is, never a shorter text. */
bool readScript(const std::string &path, std::string &text)
{
    FILE *f = fopen(path.c_str(), "rb");
    if (!f) return false;
    char buffer[8192];
    size_t n;
    try {
        while ((n = fread(buffer, 1, sizeof buffer, f)) > 0) text.append(buffer, n);
    } catch (...) {
        fclose(f);
        throw;
    }
    bool read = !ferror(f);
    fclose(f);
    return read;
}

void setTree(Koml_Part *p, Koml_ParseResult *owner, const std::shared_ptr<std::vector<OmlBinding>> &b)
{
    p->owner = owner;
    p->bindings = b;
    for (Koml_Part *c : p->children) setTree(c, owner, b);
}

} // namespace

void omlRegisterTree(Koml_Part *p);

extern "C" Koml_ParseResult *koml_ParseVa(void *reserved, const char *name, Koml_Handle *handle,
                                          Kerr_ErrorReport **err, ...)
{
    KERR_CLEAR(err);
    Koml_ParseResult *result = nullptr;
    std::vector<Koml_Part *> frames;
    va_list ap;
    va_start(ap, err);
    bool listOpen = true;
    try {
        auto bindings = std::make_shared<std::vector<OmlBinding>>();
        size_t unbound = 0; /* first table without client data */
        for (;;) {
            int code = va_arg(ap, int);
            if (code == KOML_BIND_END) break;
            if (code == KOML_BIND_COMMANDS) {
                const Koml_Command *table = va_arg(ap, const Koml_Command *);
                if (table) bindings->push_back({table, nullptr});
            } else if (code == KOML_BIND_CLIENTDATA) {
                void *data = va_arg(ap, void *);
                for (size_t i = unbound; i < bindings->size(); ++i) (*bindings)[i].clientData = data;
                unbound = bindings->size();
            } else {
                va_end(ap);
                KERR_RAISE(err, 2, nullptr, "Unknown binding code %d parsing %s", code, name ? name : "(null)");
                return nullptr;
            }
        }
        va_end(ap);
        listOpen = false;
        if (!name || !*name) {
            KERR_RAISE(err, 2, nullptr, "No script name given");
            return nullptr;
        }
        std::string path = locateScript(name);
        if (path.empty()) {
            KERR_RAISE(err, 2, nullptr, "Cannot find script %s", name);
            return nullptr;
        }
        std::string text;
        if (!readScript(path, text)) {
            KERR_RAISE(err, 2, nullptr, "Cannot read script %s", path.c_str());
            return nullptr;
        }
        {
            Parser parser(text, path);
            if (!parser.script(frames)) {
                KERR_RAISE(err, 2, nullptr, "%s line %d: %s", path.c_str(), (int)parser.errorLine,
                           parser.error.c_str());
                for (Koml_Part *f : frames) freeTree(f);
                return nullptr;
            }
        }
        result = new Koml_ParseResult();
        result->file = path;
        result->frames.swap(frames);
        result->bindings = bindings;
        for (Koml_Part *f : result->frames) {
            setTree(f, result, bindings);
            omlRegisterTree(f);
        }
        return result;
    } catch (const std::bad_alloc &) {
    } catch (const std::length_error &) {}
    /* no room: what was made goes, frames registered so far included */
    if (listOpen) va_end(ap);
    if (result) omlReleaseResult(result);
    for (Koml_Part *f : frames) freeTree(f);
    KERR_RAISE(err, 2, nullptr, "Out of memory parsing %s", name ? name : "(null)");
    return nullptr;
}

namespace {
void freeTree(Koml_Part *p)
{
    if (!p) return; /* the place of a part whose making failed */
    for (Koml_Part *c : p->children) freeTree(c);
    delete p;
}
}
