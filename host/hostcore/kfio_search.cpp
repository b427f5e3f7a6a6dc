/*
 * Search-list expansion and file identification. Owns nothing beyond the
 * call: the result list belongs to the caller. Never follows a pattern into
 * sub-folders and never changes a file.
 */
#include "host/hostcore/kfio_search.h"

#include <algorithm>
#include <cstdlib>
#include <cstring>
#include <dirent.h>
#include <fnmatch.h>
#include <new>
#include <stdexcept>
#include <string>
#include <sys/stat.h>
#include <vector>

// A variable that is set wins over the defaults even when its value is empty, because getenv then
// returns a non-null pointer; with PERSONAL set to "" the HOME fallback is not reached.
static std::string variableValue(const std::string &name)
{
    const char *v = getenv(name.c_str());
    if (v) return v;
    if (name == "PERSONAL") {
        const char *home = getenv("HOME");
        return home ? home : "";
    }
    if (name == "SOLVANE_HOME") return "/usr/local";
    if (name == "ARCHM") return "x86_64-linux";
    return "";
}

// One pass from left to right. A substituted value is not scanned again, so a reference inside it
// stays as text, but a ';' inside it does separate folders, since the caller splits the expanded
// text: "${A};/x" with A as "/p;/q" names three folders.
static std::string expandReferences(const char *list)
{
    std::string out;
    for (const char *p = list; *p;) {
        if (p[0] == '$' && p[1] == '{') {
            const char *close = strchr(p + 2, '}');
            // Without a closing brace the '$' is copied like any other character and the scan goes
            // on after it.
            if (close) {
                out += variableValue(std::string(p + 2, close));
                p = close + 1;
                continue;
            }
        }
        out += *p++;
    }
    return out;
}

static void matchingNames(const std::string &folder, const char *pattern, std::vector<std::string> &paths)
{
    DIR *dir = opendir(folder.c_str());
    if (!dir) return;
    std::vector<std::string> names;
    try {
        while (struct dirent *e = readdir(dir)) {
            // FNM_PERIOD lets a leading dot match only a dot written in the pattern, so "*" passes
            // over ".", ".." and hidden files.
            if (fnmatch(pattern, e->d_name, FNM_PERIOD) != 0) continue;
            names.push_back(e->d_name);
        }
    } catch (...) {
        /* no room for a name: the folder is closed all the same */
        closedir(dir);
        throw;
    }
    closedir(dir);
    // readdir promises no order. Sorting here, folder by folder, leaves paths already added by
    // earlier folders where they are.
    std::sort(names.begin(), names.end());
    std::string base = folder;
    // back() needs a non-empty folder, which the caller ensures by skipping empty pieces. The test
    // keeps "/" from giving "//name".
    if (base.back() != '/') base += '/';
    for (const std::string &n : names) {
        struct stat st;
        std::string path = base + n;
        // stat follows symbolic links, so a link to a regular file is listed, while a dangling
        // link or a file that has just vanished is dropped.
        if (stat(path.c_str(), &st) == 0 && S_ISREG(st.st_mode)) paths.push_back(path);
    }
}

extern "C" Kstr_StringList *kfio_SearchListGenerateAndIdentifyFiles(const char *searchList, const char *pattern,
                                                                    Kerr_ErrorReport **err)
{
    KERR_CLEAR(err);
    if (!searchList || !pattern) {
        KERR_RAISE(err, 2, nullptr, "No search list or no file pattern");
        return nullptr;
    }
    // Declared outside the try so that the handlers can delete what was built so far.
    Kstr_StringList *list = nullptr;
    /* the expansion and the paths are standard strings: no room for them
     * is the call's memory report, as no room for the list is */
    try {
        std::string expanded = expandReferences(searchList);
        std::vector<std::string> paths;
        size_t start = 0;
        // The last piece sets start to size + 1, which ends the loop. "a;;b" (size 4) gives "a"
        // from 0, an empty piece at 2 that is skipped, "b" from 3, then start 5. A folder named
        // twice lists its files twice.
        while (start <= expanded.size()) {
            size_t end = expanded.find(';', start);
            if (end == std::string::npos) end = expanded.size();
            if (end > start) matchingNames(expanded.substr(start, end - start), pattern, paths);
            start = end + 1;
        }
        for (const std::string &p : paths) {
            Kerr_ErrorReport *lerr = nullptr;
            Kstr_StringList *grown = kstr_StringListAppend(list, p.c_str(), &lerr);
            if (lerr || !grown) {
                // Only one of the two pointers is deleted: the append's result if there is one,
                // else the list as it stood before the call.
                kstr_StringListDelete(grown ? grown : list);
                KERR_RAISE(err, 2, lerr, "Out of memory listing the files of %s", searchList);
                return nullptr;
            }
            list = grown;
        }
    } catch (const std::bad_alloc &) {
        kstr_StringListDelete(list);
        KERR_RAISE(err, 2, nullptr, "Out of memory listing the files of %s", searchList);
        return nullptr;
    } catch (const std::length_error &) {
        kstr_StringListDelete(list);
        KERR_RAISE(err, 2, nullptr, "Out of memory listing the files of %s", searchList);
        return nullptr;
    }
    return list;
}
