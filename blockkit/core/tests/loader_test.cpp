// Model plug-in loader: which libraries are bound and how, the reports of
// those that are skipped, the search list, title order and model creation.
// Each scenario builds the process-wide registry in a forked child.
#include "blockkit/core/loader.h"
#include "blockkit/core/dispatch.h"
#include "blockkit/core/internal_testctl.h"
#include "blockkit/core/tests/support/harness.h"
#include "host/hostcore/kdll_testctl.h"
#include "host/hostcore/kmsc_testctl.h"
#include "host/hostcore/tests/support/failing_new.h"

#include <dlfcn.h>
#include <gtest/gtest.h>

using harness::Link;

// Drives the loader through its public queries and compares titles, printed reports, open library
// counts and heap block counts with expected values. The registry is built by the first query in a
// process and then kept, so scenarios set the search variable before that query and run in
// children of their own. Checks inside a child go through CHILD_CHECK, and the two allocation
// sweeps pass their outcome to the parent as an exit code. Plug-in folders are made per scenario
// from library stems, and a library is later found again in the registry by its full path.
static const char *const kPathVariable = "TARVEX_BLOCKMODEL_INTERFACES_PATH";

/* The entry slots of an interface, in slot order. */
static void *const *entrySlots(const BlockModelInterface *bmi) { return (void *const *)&bmi->InstanceTitleListGet; }
// Slot numbers count from 1, so slot 12 is index 11 of the array from entrySlots. These are 16 of
// the 43 slots; the other 27 are expected to be bound in each library that loads here.
static const int kOptionalSlots[] = {12, 15, 16, 19, 20, 32, 34, 35, 36, 37, 38, 39, 40, 41, 42, 43};

static bool isOptional(int slot)
{
    for (int s : kOptionalSlots)
        if (s == slot) return true;
    return false;
}

// Finds a loaded library by exact path comparison. The path must therefore be spelled as the
// loader stores it: folder, slash, stem and ".dll".
static const BlockModelInterface *loadedFrom(const std::string &path)
{
    const InterfaceRegistry *reg = ktc_InterfaceRegistryGet();
    // FileCount also covers skipped libraries, whose entries are null, and the array itself may be
    // null. Both are tested before an entry is read, and a skipped library thus gives the same
    // null result as an unknown path.
    for (int32_t i = 0; i < reg->FileCount; i++)
        if (reg->Interfaces && reg->Interfaces[i] && path == reg->Interfaces[i]->LibraryPath) return reg->Interfaces[i];
    return nullptr;
}

/* The chain printed for a library skipped with `text` (the key filled in). */
static void checkSkipReport(int32_t index, const std::string &text)
{
    // The index counts printed chains, not files: with one bad library among several, its chain is
    // number 0 wherever the file stands in the folder.
    std::vector<Link> chain = harness::printedChain(index);
    std::string got = harness::describe(chain);
    CHILD_CHECK(chain.size() == 4, "chain was\n" << got);
    // A failed CHILD_CHECK does not leave this function, so the return keeps the indexing below
    // inside the vector when the chain is shorter.
    if (chain.size() != 4) return;
    // Links run from the outermost caller inwards. The outer link has severity 0 because one
    // skipped library does not fail the whole build, while the links checked below it carry
    // severity 2.
    CHILD_CHECK(chain[0].function == "ClassInit" && chain[0].severity == 0 && chain[0].text == "GIInstanceOpen failed", got);
    CHILD_CHECK(chain[1].function == "GIInstanceOpen" && chain[1].severity == 2 &&
                    chain[1].text == "kdll_InstanceOpenByClassName failed", got);
    CHILD_CHECK(chain[3].function == "GIInstanceCreate" && chain[3].severity == 2 && chain[3].text == text, got);
}

// One row of the scenario table. The entries of skipped and skipTexts pair up by index and follow
// the order in which the chains are printed; skipped stems must lie in the first folder, since
// their key is built from it.
struct LoaderCase {
    const char *scenario;
    std::vector<std::vector<std::string>> folders; // search list: one folder per entry, plug-in stems in it
    std::vector<std::string> titles;               // expected title list
    std::vector<std::string> skipped;              // per printed chain: the stem and the text before " missing"/" returning"
    std::vector<std::string> skipTexts;            // the create callback's text with %s = instance key
};

TEST(PluginLoader, scenarioTable)
{
    // Inside one folder the files are taken in name order: recorder and prefixed in the first row
    // yield the prefixed titles first. Across folders the search list decides, so the last row
    // yields the recorder titles first. A title offered by two libraries stays in the list twice.
    const std::vector<LoaderCase> cases = {
        {"plain and prefixed names bound",
         {{"recorder", "prefixed"}},
         {"Prefixed Model", "Shared Title", "Recorder Model", "Shared Title", "Failing Model"}, {}, {}},
        {"missing optional entries load", {{"minimal"}}, {"Minimal Model"}, {}, {}},
        {"missing required entry skipped", {{"nosolve", "recorder"}},
         {"Recorder Model", "Shared Title", "Failing Model"}, {"nosolve"}, {"ModelSolve missing from %s:  DLL ignored"}},
        {"out-of-order slot reported first", {{"noexternal"}}, {}, {"noexternal"},
         {"ModelExternalAssignParms missing from %s:  DLL ignored"}},
        {"no title list entry", {{"notitlelist"}}, {}, {"notitlelist"}, {"InstanceTitleListGet missing from %s:  DLL ignored"}},
        {"title list with negative result", {{"titlesnegative"}}, {}, {"titlesnegative"},
         {"InstanceTitleListGet returning garbage from %s:  DLL ignored"}},
        {"title list with count 0", {{"titlescountzero"}}, {}, {"titlescountzero"},
         {"InstanceTitleListGet returning garbage from %s:  DLL ignored"}},
        {"title list without array", {{"titlesnull", "minimal"}}, {"Minimal Model"}, {"titlesnull"},
         {"InstanceTitleListGet returning garbage from %s:  DLL ignored"}},
        {"folders keep search order over name order", {{"recorder"}, {"prefixed"}},
         {"Recorder Model", "Shared Title", "Failing Model", "Prefixed Model", "Shared Title"}, {}, {}},
    };
    // Numbers the folders so that rows using the same stems do not share one: the second folder of
    // the first row is "case0_1". It is raised in the parent after the child has run, as a change
    // made in the child would be lost.
    int n = 0;
    for (const LoaderCase &c : cases) {
        harness::inFreshProcess(c.scenario, [&] {
            std::string list;
            std::vector<std::string> dirs;
            for (size_t f = 0; f < c.folders.size(); f++) {
                dirs.push_back(harness::pluginFolder("case" + std::to_string(n) + "_" + std::to_string(f), c.folders[f]));
                // The separator is put in front of each folder but the first, giving "a;b" with no
                // empty entry at either end.
                list += (list.empty() ? "" : ";") + dirs.back();
            }
            setenv(kPathVariable, list.c_str(), 1);
            Kerr_ErrorReport *err = nullptr;
            // This first query builds the registry. The error must stay null even in rows with
            // skipped libraries, because those reports are printed and not handed to the caller.
            Kstr_StringList *t = kblk_ModelTitlesGet(&err);
            CHILD_CHECK(err == nullptr, "title query reported");
            CHILD_CHECK(harness::titles(t) == c.titles, "titles " << harness::joined(harness::titles(t)));
            // The returned list belongs to the caller, apart from the registry, which is still
            // read below.
            kstr_StringListDelete(t);

            CHILD_CHECK(ktc_PrintedReportCount() == (int32_t)c.skipped.size(),
                        ktc_PrintedReportCount() << " chains printed");
            // Both bounds are needed: if the count check above failed, a chain that was not
            // printed must not be asked for.
            for (size_t k = 0; k < c.skipped.size() && (int32_t)k < ktc_PrintedReportCount(); k++) {
                std::string key = dirs[0] + "/" + c.skipped[k] + ".dll";
                std::string text = c.skipTexts[k];
                // Replaces the two characters "%s" with the path, so the nosolve row expects
                // "ModelSolve missing from <folder>/nosolve.dll:  DLL ignored", with both blanks
                // after the colon. Each text must contain "%s", or replace throws for a position
                // past the end.
                text.replace(text.find("%s"), 2, key);
                checkSkipReport((int32_t)k, text);
                CHILD_CHECK(loadedFrom(key) == nullptr, key << " is still registered");
            }
            // Skipped files still count in FileCount, so they are subtracted. With nosolve and
            // recorder in the folder, 2 files less 1 skipped leave 1 open instance; a second one
            // would be a library rejected without being closed.
            CHILD_CHECK(ktc_DllOpenInstances() == (int32_t)ktc_InterfaceRegistryGet()->FileCount - (int32_t)c.skipped.size(),
                        "skipped libraries must be closed");

            // Visits the libraries that should have loaded, using the same folder index for dirs
            // and the row, and checks their names and slots.
            for (size_t f = 0; f < c.folders.size(); f++)
                for (const std::string &stem : c.folders[f]) {
                    if (std::find(c.skipped.begin(), c.skipped.end(), stem) != c.skipped.end()) continue;
                    const BlockModelInterface *bmi = loadedFrom(dirs[f] + "/" + stem + ".dll");
                    CHILD_CHECK(bmi != nullptr, stem << " not loaded");
                    if (!bmi) continue;
                    // The prefix is stored only for the library whose entries carry it; a null
                    // prefix marks plain entry names. For the prefixed library it equals the file
                    // stem.
                    if (stem == "prefixed") CHILD_CHECK(bmi->Prefix && std::string(bmi->Prefix) == "prefixed", "prefix kept");
                    else CHILD_CHECK(bmi->Prefix == nullptr, stem << ": plain names looked up without prefix");
                    // Compares contents, not pointers: the instance key and the library path are
                    // the same text, which is why the skip reports above can be matched by path.
                    CHILD_CHECK(bmi->InstanceKey && std::string(bmi->InstanceKey) == bmi->LibraryPath, "key is the path");
                    for (int slot = 1; slot <= 43; slot++) {
                        // Of the stems used here, minimal alone may have empty slots, and slot 15
                        // must be bound even there. Slot 12 of minimal is thus expected null,
                        // slots 1 and 15 bound, and all 43 slots bound for recorder and prefixed.
                        bool expectBound = !(stem == "minimal" && isOptional(slot) && slot != 15);
                        CHILD_CHECK((entrySlots(bmi)[slot - 1] != nullptr) == expectBound,
                                    stem << " slot " << slot << (expectBound ? " unbound" : " bound"));
                    }
                }
        });
        n++;
    }
}

// When two libraries offer one title, creation takes the first in registry order. The handle and
// the plug-in's call log show which library was chosen and what it received.
TEST(PluginLoader, earlierLibraryInFileOrderCreatesSharedTitle)
{
    harness::inFreshProcess("shared title", [] {
        // Both the folder names and the file names would put the prefixed library first if sorted,
        // so recorder can win here only through its place in the search list.
        std::string late = harness::pluginFolder("shared_a", {"prefixed"});
        std::string early = harness::pluginFolder("shared_b", {"recorder"});
        setenv(kPathVariable, (early + ";" + late).c_str(), 1);
        int64_t live = ktc_HeapLiveBlocks();
        Warpinfo w;
        memset(&w, 0, sizeof w);
        Kerr_ErrorReport *err = nullptr;
        const char *title = "Shared Title";
        BlockModelHandle *h = kblk_ModelCreate(&w, title, &err);
        CHILD_CHECK(err == nullptr && h != nullptr, "model not created");
        if (!h) return;
        int64_t liveWithRegistry = live; // the registry was built inside the call
        CHILD_CHECK(std::string(h->Interface->LibraryPath) == early + "/recorder.dll", h->Interface->LibraryPath);
        // Title indexes count from 0 within the library: recorder lists "Recorder Model", "Shared
        // Title", "Failing Model", so the shared title is 1. The same number must reach the
        // plug-in's ModelCreate, as the log check below shows.
        CHILD_CHECK(h->TitleIndex == 1, "title index " << h->TitleIndex);
        // Compares addresses, so the title is not copied. A caller that reads the handle's Title
        // must keep its string alive as long as the handle.
        CHILD_CHECK(h->Title == title, "the handle keeps the caller's pointer");
        CHILD_CHECK(h->Warpinfo == &w, "warpinfo kept");
        harness::PluginLog log(h->Interface->LibraryPath);
        std::vector<harness::PluginCall> calls = log.calls();
        CHILD_CHECK(calls.size() == 1 && std::string(calls[0].entry) == "ModelCreate" && calls[0].ints[0] == 1 &&
                        calls[0].pointers[0] == &w,
                    "ModelCreate(1, warpinfo) expected");
        CHILD_CHECK(h->ModelInfo != nullptr, "model record kept");
        // Saved before the destroy call, which frees the handle it is read from; afterwards the
        // pointer serves only for comparison with the logged argument.
        void *model = h->ModelInfo;
        // Counted after creation, when the registry already exists, so its lasting blocks do not
        // enter the difference. Destroying must then release exactly two blocks.
        int64_t before = ktc_HeapLiveBlocks();
        kblk_ModelDestroy(h);
        calls = log.calls();
        CHILD_CHECK(calls.size() == 2 && std::string(calls[1].entry) == "ModelDestroy" && calls[1].model == model,
                    "ModelDestroy(model) expected");
        CHILD_CHECK(ktc_HeapLiveBlocks() == before - 2, "handle and model record freed");
        (void)liveWithRegistry;
    });
}

// Covers two stages of failure: no library found for the title, and a library found whose own
// creation fails. An empty or null title adds a second link from the look-up, while an unknown
// name gives the outer link alone.
TEST(PluginLoader, creationFailuresGiveTheirReportChains)
{
    harness::inFreshProcess("creation failures", [] {
        setenv(kPathVariable, harness::pluginFolder("create", {"recorder"}).c_str(), 1);
        Warpinfo w;
        memset(&w, 0, sizeof w);
        struct Row {
            const char *title;
            std::vector<std::string> texts;
        };
        const Row rows[] = {
            {"No Such Model", {"Unable to identify DLL instance"}},
            {"", {"Unable to identify DLL instance", "Missing geomodel interface name"}},
            {nullptr, {"Unable to identify DLL instance", "Missing geomodel interface name"}},
            {"Failing Model", {"DLL was unable to create model info"}},
        };
        // The registry keeps its blocks for the life of the process. Built inside the first row,
        // they would make the block count at the end of that row look like a leak.
        kblk_ModelTitlesGet(nullptr); // build the registry before counting blocks
        for (const Row &r : rows) {
            int64_t live = ktc_HeapLiveBlocks();
            Kerr_ErrorReport *err = nullptr;
            BlockModelHandle *h = kblk_ModelCreate(&w, r.title, &err);
            // The null title is replaced before printing, since streaming a null character pointer
            // is undefined behaviour.
            CHILD_CHECK(h == nullptr, "created a model for " << (r.title ? r.title : "(null)"));
            CHILD_CHECK(ktc_ErrorReportLength(err) == (int32_t)r.texts.size(), "chain length " << ktc_ErrorReportLength(err));
            for (size_t i = 0; i < r.texts.size(); i++) {
                // Link 0 is the outermost report, from kblk_ModelCreate; link 1, where there is
                // one, comes from ClassInit.
                const Kerr_ErrorReport *l = ktc_ErrorReportLink(err, (int32_t)i);
                CHILD_CHECK(l && r.texts[i] == kerr_ErrorReportText(l), "link " << i << " of " << (r.title ? r.title : "(null)"));
                CHILD_CHECK(l && kerr_ErrorReportSeverity(l) == 2, "severity");
            }
            const Kerr_ErrorReport *first = ktc_ErrorReportLink(err, 0);
            CHILD_CHECK(first && std::string(kerr_ErrorReportFunction(first)) == "kblk_ModelCreate", "function name");
            if (r.texts.size() == 2)
                CHILD_CHECK(std::string(kerr_ErrorReportFunction(ktc_ErrorReportLink(err, 1))) == "ClassInit", "look-up name");
            // The chain is deleted before counting, so blocks it holds are not mistaken for a
            // handle left behind by the failed creation.
            kerr_DeleteErrorReportEx(&err);
            CHILD_CHECK(ktc_HeapLiveBlocks() == live, "the handle is freed on failure");
        }
    });
}

// An empty search result is also kept: the reason is printed by the first query alone, and later
// calls meet the same empty registry.
TEST(PluginLoader, noLibraryReportsOnceAndEveryCreationFails)
{
    harness::inFreshProcess("no library", [] {
        setenv(kPathVariable, harness::pluginFolder("empty", {}).c_str(), 1);
        Kerr_ErrorReport *err = nullptr;
        // Having no libraries is not an error for the title query. It returns null and leaves err
        // untouched, so a caller learns of it from the printed report or from a failed creation.
        CHILD_CHECK(kblk_ModelTitlesGet(&err) == nullptr && err == nullptr, "no titles, no report");
        CHILD_CHECK(ktc_PrintedReportCount() == 1, ktc_PrintedReportCount() << " printed");
        std::vector<Link> chain = harness::printedChain(0);
        CHILD_CHECK(chain.size() == 1 && chain[0].function == "ClassInit" && chain[0].severity == 2 &&
                        chain[0].text == "No BlockmodelInterfaces DLLs or out of memory",
                    harness::describe(chain));
        kblk_ModelTitlesGet(&err);
        CHILD_CHECK(ktc_PrintedReportCount() == 1, "printed again on the second query");
        Warpinfo w;
        memset(&w, 0, sizeof w);
        // Creation does hand its failure to the caller, as a chain of two. The inner text differs
        // from the one printed while loading, so the two must not be compared with one shared
        // constant.
        CHILD_CHECK(kblk_ModelCreate(&w, "Frame Camera", &err) == nullptr, "created");
        CHILD_CHECK(ktc_ErrorReportLength(err) == 2, "chain length");
        CHILD_CHECK(std::string(kerr_ErrorReportText(ktc_ErrorReportLink(err, 0))) == "Unable to identify DLL instance", "outer");
        CHILD_CHECK(std::string(kerr_ErrorReportText(ktc_ErrorReportLink(err, 1))) ==
                        "No GeomodelInterfaces DLLs or no memory for DLLs",
                    "inner");
        kerr_DeleteErrorReportEx(&err);
    });
}

// The default list is a BlockmodelInterfaces folder under the working directory followed by one
// under the PERSONAL folder. Setting the variable replaces both and does not add to them.
TEST(PluginLoader, environmentVariableReplacesTheDefaultList)
{
    std::string cwd = harness::scratchRoot() + "/cwd";
    // The outer directories are made before the plug-in folders placed inside them, and in the
    // parent, so that both children find the same tree.
    mkdir(cwd.c_str(), 0700);
    std::string defaultDir = harness::pluginFolder("cwd/BlockmodelInterfaces", {"recorder"});
    std::string personal = harness::scratchRoot() + "/personal";
    mkdir(personal.c_str(), 0700);
    harness::pluginFolder("personal/BlockmodelInterfaces", {"prefixed"});

    harness::inFreshProcess("variable set to a folder without libraries", [&] {
        CHILD_CHECK(chdir(cwd.c_str()) == 0, "chdir");
        setenv(kPathVariable, harness::pluginFolder("nothing", {}).c_str(), 1);
        // The working directory holds a usable recorder library, so a null result shows that the
        // default list was not used as a fallback when the given folder proved empty.
        CHILD_CHECK(kblk_ModelTitlesGet(nullptr) == nullptr, "the default list was searched");
    });
    harness::inFreshProcess("variable unset: default list", [&] {
        CHILD_CHECK(chdir(cwd.c_str()) == 0, "chdir");
        unsetenv(kPathVariable);
        setenv("PERSONAL", personal.c_str(), 1);
        Kstr_StringList *t = kblk_ModelTitlesGet(nullptr);
        // Recorder titles come first because the working directory is searched before PERSONAL;
        // sorting both folders together by file name would put the prefixed titles first.
        std::vector<std::string> expected = {"Recorder Model", "Shared Title", "Failing Model", "Prefixed Model", "Shared Title"};
        CHILD_CHECK(harness::titles(t) == expected, harness::joined(harness::titles(t)));
        kstr_StringListDelete(t);
    });
}

// Counts library opens to show that whichever query comes first builds the registry and that later
// ones reuse it, including the entries of failed libraries.
TEST(PluginLoader, registryIsBuiltOnceWhateverTheOutcome)
{
    harness::inFreshProcess("built once", [] {
        setenv(kPathVariable, harness::pluginFolder("once", {"recorder", "nosolve"}).c_str(), 1);
        CHILD_CHECK(ktc_DllOpenCalls() == 0, "opened before the first query");
        kstr_StringListDelete(kblk_ModelTitlesGet(nullptr));
        // Both files are opened, including nosolve, because a missing entry can be found only
        // after opening. The count of 2 must then hold through all later calls.
        CHILD_CHECK(ktc_DllOpenCalls() == 2, ktc_DllOpenCalls() << " opens");
        int32_t printed = ktc_PrintedReportCount();
        kstr_StringListDelete(kblk_ModelTitlesGet(nullptr));
        Warpinfo w;
        memset(&w, 0, sizeof w);
        kblk_ModelDestroy(kblk_ModelCreate(&w, "Recorder Model", nullptr));
        CHILD_CHECK(kblk_XFormIsEditable(nullptr, nullptr) == nullptr, "no transform, no editors");
        CHILD_CHECK(ktc_DllOpenCalls() == 2, "libraries opened again");
        CHILD_CHECK(ktc_PrintedReportCount() == printed, "failed library retried");
    });
    harness::inFreshProcess("built by the transform query", [] {
        setenv(kPathVariable, harness::pluginFolder("once_x", {"recorder"}).c_str(), 1);
        Kxfr_XForm *x = harness::makeXForm({"counter"}, {0});
        CHILD_CHECK(kblk_XFormIsEditable(x, nullptr) == nullptr, "recorder accepts nothing by default");
        // The null result above would look the same with no registry at all; the single open is
        // what proves that this query built it.
        CHILD_CHECK(ktc_DllOpenCalls() == 1, "registry not built by the editability query");
        harness::freeXForm(x);
    });
}

// Fails the first heap allocation, then the second, and so on, each in a fresh process because the
// registry can be built only once per process. The sweep ends at the first k that the load does
// not reach; 200 merely bounds it.
TEST(PluginLoader, everyFailedAllocationWhileLoadingLeavesNoStrayInstance)
{
    std::string folder = harness::pluginFolder("oom", {"recorder", "prefixed"});
    bool reachedTheEnd = false;
    for (int k = 1; k <= 200 && !reachedTheEnd; k++) {
        int code = harness::inFreshProcess("allocation " + std::to_string(k), [&] {
            setenv(kPathVariable, folder.c_str(), 1);
            Kerr_ErrorReport *err = nullptr;
            ktc_HeapFailAt(k);
            Kstr_StringList *t = kblk_ModelTitlesGet(&err);
            // If the failure is no longer pending, allocation k was reached. This is read before
            // disarming, which clears the state and keeps the checks below from meeting the
            // failure themselves.
            bool fired = !ktc_HeapFailPending();
            ktc_HeapFailAt(0);
            const InterfaceRegistry *reg = ktc_InterfaceRegistryGet();
            int32_t loaded = 0;
            // The array pointer is tested because its own allocation may be the one that failed.
            // Each non-null entry adds 1, and the sum must equal the open instances, so a library
            // dropped halfway has to be closed.
            for (int32_t i = 0; reg->Interfaces && i < reg->FileCount; i++) loaded += reg->Interfaces[i] != nullptr;
            CHILD_CHECK(ktc_DllOpenInstances() == loaded, "allocation " << k << ": " << ktc_DllOpenInstances()
                                                                          << " open instances, " << loaded << " loaded");
            if (err) CHILD_CHECK(std::string(kerr_ErrorReportText(err)) == "Error in string list", kerr_ErrorReportText(err));
            // A lost library or a reported error is acceptable only when the injected failure took
            // place. The reverse is not demanded: a failure may fire and still leave both
            // libraries loaded.
            if (loaded < 2 || err) CHILD_CHECK(fired, "a library failed without a failed allocation");
            // Five is the three recorder titles plus the two prefixed ones, with the shared title
            // counted twice.
            if (!fired) CHILD_CHECK(harness::titles(t).size() == 5, "all titles once nothing failed");
            kerr_DeleteErrorReportEx(&err);
            kstr_StringListDelete(t);
            if (!fired) harness::childExitCode() = 3; // allocation k was never reached: the sweep is complete
        });
        // The child has its own copy of memory, so this flag cannot be set there; exit code 3
        // carries the answer back.
        reachedTheEnd = code == 3;
    }
    EXPECT_TRUE(reachedTheEnd) << "the sweep did not reach an allocation-free run";
}

/* The first build of the registry with each operator new in it failing in
 * turn (the standard containers and strings of the loader, of the host
 * calls it makes and of the plug-ins it opens), one fresh process per run:
 * no exception leaves the title query, a library that failed to load is
 * closed, and a run that reached no failure lists every title. */
TEST(PluginLoader, everyFailingContainerAllocationWhileLoadingIsContained)
{
    std::string folder = harness::pluginFolder("failnew", {"recorder", "prefixed"});
    int64_t reached = 0;
    int32_t escaped = 0;
    bool reachedTheEnd = false;
    for (int64_t k = 1; k <= 2000 && !reachedTheEnd; k++) {
        int code = harness::inFreshProcess("operator new " + std::to_string(k), [&] {
            setenv(kPathVariable, folder.c_str(), 1);
            CHILD_CHECK(ktc_DllOpenCalls() == 0, "the registry was built before the run");
            Kerr_ErrorReport *err = nullptr;
            Kstr_StringList *t = nullptr;
            // The failure is armed for this one call, so the strings and vectors used by the
            // checks are unaffected. The result tells whether the k-th operator new was reached
            // and whether an exception left the call.
            const failnew::Once once = failnew::runFailingAt(k, [&] { t = kblk_ModelTitlesGet(&err); });
            const bool fired = once.fired, out = once.escaped;
            const InterfaceRegistry *reg = ktc_InterfaceRegistryGet();
            int32_t loaded = 0;
            for (int32_t i = 0; reg->Interfaces && i < reg->FileCount; i++) loaded += reg->Interfaces[i] != nullptr;
            CHILD_CHECK(!out, "operator new " << k << ": an exception left kblk_ModelTitlesGet");
            CHILD_CHECK(ktc_DllOpenInstances() == loaded, "operator new " << k << ": " << ktc_DllOpenInstances()
                                                                           << " open instances, " << loaded << " loaded");
            if (err) CHILD_CHECK(std::string(kerr_ErrorReportText(err)) == "Error in string list", kerr_ErrorReportText(err));
            if (!fired) CHILD_CHECK(harness::titles(t).size() == 5 && !err, "all titles once nothing failed");
            kerr_DeleteErrorReportEx(&err);
            kstr_StringListDelete(t);
            // Three outcomes for the parent: 3 when no failure was reached, 4 when an exception
            // escaped, 0 when it was contained. The order matters, as the run without a failure
            // must be recognised first to end the sweep.
            harness::childExitCode() = !fired ? 3 : out ? 4 : 0;
        });
        reachedTheEnd = code == 3;
        if (!reachedTheEnd) {
            // The final run, which reached no failure, is left out, so this counts the allocation
            // points that were really hit.
            reached++;
            escaped += code == 4;
        }
    }
    printf("first registry build: %lld allocation points reached, %d exceptions escaped\n", (long long)reached,
           (int)escaped);
    EXPECT_TRUE(reachedTheEnd) << "the sweep did not reach an allocation-free run";
    // Guards against an empty pass: if the failing operator new did not take effect, the first run
    // would report 3 at once and the sweep would end with nothing tried.
    EXPECT_GT(reached, 0);
    EXPECT_EQ(escaped, 0);
}

// The registry and the code-only building forwarders are blockkit's own: the
// library does not export them, while its public operations are exported.
TEST(PluginLoader, internalCallsAreNotExported)
{
    // dlsym searches the global symbol scope of the running process and yields null for a name
    // that is not exported there. A null result alone would also fit a library that is not loaded,
    // which the look-ups of exported names below rule out.
    for (const char *hidden : {"kblk_InterfaceRegistryGet", "kblk_ExternalSetup", "kblk_ExternalFrameAdd"})
        EXPECT_EQ(dlsym(RTLD_DEFAULT, hidden), nullptr) << hidden << " is exported";
    for (const char *exported : {"kblk_ModelCreate", "kblk_ModelTitlesGet", "kblk_EstimateFrameCenter"})
        EXPECT_NE(dlsym(RTLD_DEFAULT, exported), nullptr) << exported << " is not exported";
}
