/*
 * Edits of the open image file from a view: renaming, retyping and deleting
 * the open layer, adding a comment to the file history, clearing, searching
 * and writing the history, and the attribute editor on the open layer. Each
 * change goes through the host's layer and history services and the dialog
 * is refreshed from what the file holds afterwards.
 */
#include "blockkit/core/memory_guard.h"
#include "infopanel/internal.h"
#include "host/hostcore/khis.h"
#include "host/hostcore/kimg_info.h"
#include "host/hostcore/kmsc.h"
#include "host/hostcore/ksmg.h"
#include "host/scriptui/koml_dialog.h"
#include "host/scriptui/koml_text.h"

#include <cstdio>
#include <cstdlib>
#include <cstring>

/* Characters a layer name may not hold, in the order the refusal lists them. */
static const char refusedCharacters[] = "!@#$%^&*-+=|~`'?><.,/; \"(){}[]\\:";

// A null view leaves `currentView` as it was, so handlers call this before they check the view. A
// command that is then refused has still made its view the current one.
static void makeCurrent(InfoPanelView *view)
{
    if (view && infoPanelClass) infoPanelClass->currentView = view;
}

// A null `name` fills the format with an empty text. If formatting yields no text, the raw format
// is shown, so the user still gets a warning. A report from the box itself is dropped.
static void warningBox(InfoPanelView *view, const char *format, const char *name)
{
    Kerr_ErrorReport *local = nullptr;
    char *text = kstr_Sprintf(format, name ? name : "");
    koml_DialogWarning(view->mainFrame, text ? text : format, &local);
    kerr_DeleteErrorReportEx(&local);
    kmsc_HeapFree(text);
}

static void frameMessage(InfoPanelView *view, const char *text)
{
    Kerr_ErrorReport *local = nullptr;
    koml_FrameMessageDisplay(view->mainFrame, text, &local);
    kerr_DeleteErrorReportEx(&local);
}

/* The open layer's name after its separator (":name" without ':'), a heap
 * text or null. */
static char *openLayerPart(const InfoPanelView *view)
{
    Kerr_ErrorReport *local = nullptr;
    char *layer = nullptr;
    // Only the layer part is asked for; the two null arguments stand where `historyName` passes
    // its folder and file.
    kimg_LayerNameParse(view->currentLayerName, nullptr, nullptr, &layer, &local);
    kerr_DeleteErrorReportEx(&local);
    // Shifts the text left over its first character, in place. The count `strlen(layer)` covers
    // the remaining characters and the terminator: for ":red" it is 4 and moves "red" with its
    // null. Source and target overlap, hence memmove. An empty text is left alone.
    if (layer && layer[0]) memmove(layer, layer + 1, strlen(layer));
    return layer;
}

/* The history file name of the open layer: its folder and file joined, a
 * heap text, or null when the name cannot be parsed. */
static char *historyName(const InfoPanelView *view)
{
    Kerr_ErrorReport *local = nullptr;
    char *folder = nullptr, *file = nullptr, *name = nullptr;
    kimg_LayerNameParse(view->currentLayerName, &folder, &file, nullptr, &local);
    // Joined only when the parse left no report, so a failed parse gives null and not a partial
    // file name. Folder and file are freed on both routes.
    if (!local) name = kstr_StringCat(nullptr, folder, file);
    kerr_DeleteErrorReportEx(&local);
    kmsc_HeapFree(folder);
    kmsc_HeapFree(file);
    return name;
}

/* Without a layer list nothing may read the list or switch layers until a
 * file is opened again. */
static void dropLayerList(InfoPanelView *view)
{
    freeLayerState(view);
    // `currentLayerName` points at an item of this list, so it must be cleared together with it.
    // The index -1 then marks that no layer is selected.
    kstr_StringListDelete(view->layerNames);
    view->layerNames = nullptr;
    view->currentLayerName = nullptr;
    view->currentLayer = -1;
    view->previousLayer = -1;
    disableMenus(view);
    disableLayerSelectors(view);
}

// The common condition for changing the file: a live view, an open layer and a writable file. It
// accepts null, so the result of `liveView` can be passed on unchecked.
static int32_t editable(const InfoPanelView *view)
{
    return view && view->layer && view->fileWritable;
}

// Checks and confirms the new name, then leaves the renaming to `OpenOtherLayer`, which is called
// for the layer already shown with the name waiting in the view. Refusals appear in message boxes
// and failures of the call are printed, so the command result is null in each case.
extern "C" Kstr_StringList *ivLayerNameChange(void *caller, void *clientData, int32_t argc, char **argv,
                                              Kerr_ErrorReport **err)
{
    try {
    KERR_CLEAR(err);
    Kerr_ErrorReport *local = nullptr;
    InfoPanelView *view = liveView(clientData);
    char *oldName = nullptr, *question = nullptr;
    const char *newName;
    makeCurrent(view);
    if (!editable(view) || argc < 1 || !argv || !argv[0]) return nullptr;
    newName = argv[0];
    // An empty name passes this test because it holds none of the characters, so it needs its own
    // check below. The set goes to the box as an argument, not as part of the format, because it
    // contains '%'.
    if (strpbrk(newName, refusedCharacters)) {
        messageBox(view, "INFOPANEL: Following characters are NOT allowed in layer name!\n %s", refusedCharacters);
        return nullptr;
    }
    if (!*newName) {
        messageBox(view, "Layer names cannot be empty", nullptr);
        return nullptr;
    }
    /* The pending name holds 255 characters: a longer one would be cut. */
    if (strlen(newName) >= sizeof view->newLayerName) {
        messageBox(view, "Layer names cannot be longer than 255 characters", nullptr);
        return nullptr;
    }
    oldName = openLayerPart(view);
    question = kstr_Sprintf("Change the layer name '%s' to '%s'?", oldName ? oldName : "", newName);
    // Zero is the refusal. The class record can be used without a check here, since a live view is
    // a member of that record's view list.
    if (!koml_QueryYesNo(infoPanelClass->omlRoot, question ? question : "", "Cancel", "OK")) {
        view->renamePending = 0;
        goto done;
    }
    ksmg_LogMessage(0, &local, "Changing layer name from '%s' to '%s'...", oldName ? oldName : "", newName);
    kerr_DeleteErrorReportEx(&local);
    snprintf(view->newLayerName, sizeof view->newLayerName, "%s", newName);
    // Previous and current index are made equal: the layer is opened again under its new name and
    // the view does not move to another one.
    view->previousLayer = view->currentLayer;
    // The flag is up only during the call below and is lowered whether or not the call leaves a
    // report, so that the rename request does not outlive this command.
    view->renamePending = 1;
    OpenOtherLayer(view, &local);
    view->renamePending = 0;
    printAndDelete(&local, 1);
done:
    kmsc_HeapFree(oldName);
    kmsc_HeapFree(question);
    return nullptr;
    } MEMORY_FAILURE_CATCH(err, "Out of memory")
    return nullptr;
}

// Switches the open layer between thematic and continuous. A layer of another type is left alone
// without a message, as is one whose type the view marks as not changeable.
extern "C" Kstr_StringList *ivChangeLayerType(void *caller, void *clientData, int32_t argc, char **argv,
                                              Kerr_ErrorReport **err)
{
    try {
    KERR_CLEAR(err);
    Kerr_ErrorReport *local = nullptr;
    InfoPanelView *view = liveView(clientData);
    makeCurrent(view);
    if (!editable(view) || !view->layerTypeChangeable) return nullptr;
    // The old type is read before the change because the log message below still needs it once the
    // layer has been altered.
    int32_t oldType = view->layer->layerType, newType;
    if (oldType == KIMG_LAYER_THEMATIC) newType = KIMG_LAYER_CONTINUOUS;
    else if (oldType == KIMG_LAYER_CONTINUOUS) newType = KIMG_LAYER_THEMATIC;
    else return nullptr;
    kimg_LayerLayerTypeChange(view->layer, newType, &local);
    if (local) {
        printAndDelete(&local, 1);
        return nullptr;
    }
    ksmg_LogMessage(0, &local, "Changed layer type from '%s' to '%s'...", layerTypeName(oldType),
                    layerTypeName(newType));
    kerr_DeleteErrorReportEx(&local);
    if (view->layerTypePart) {
        // The text comes from the layer record and not from `newType`, so the dialog shows the
        // type the open layer holds after the call.
        koml_StringPartValueSet(view->layerTypePart, layerTypeName(view->layer->layerType), &local);
        kerr_DeleteErrorReportEx(&local);
    }
    return nullptr;
    } MEMORY_FAILURE_CATCH(err, "Out of memory")
    return nullptr;
}

// Closes and removes the open layer, reads the file's layer names anew and shows the first
// remaining layer. If closing, removing or relisting fails, the view ends without a layer list.
extern "C" Kstr_StringList *ivDeleteLayer(void *caller, void *clientData, int32_t argc, char **argv,
                                          Kerr_ErrorReport **err)
{
    try {
    KERR_CLEAR(err);
    Kerr_ErrorReport *local = nullptr, *failure = nullptr;
    InfoPanelView *view = liveView(clientData);
    char *deleted = nullptr, *question = nullptr, *shown = nullptr;
    makeCurrent(view);
    if (!editable(view)) return nullptr;
    // A file must keep at least one layer, so the command goes on only with two or more. This
    // comes before the question, so the user is not asked in vain.
    if (layerCount(view) < 2) {
        warningBox(view, "INFOPANEL: You can not delete the last layer !", nullptr);
        return nullptr;
    }
    shown = openLayerPart(view);
    question = kstr_Sprintf("Are you sure you want to delete the layer '%s'?", shown ? shown : "");
    if (!koml_QueryYesNo(infoPanelClass->omlRoot, question ? question : "", "No", "Yes")) goto done;
    /* Relisting frees the name the view points at: the log keeps a copy. */
    deleted = kstr_Duplicate(view->currentLayerName);
    // The layer is closed before it is removed, and the view's pointer is cleared at once so that
    // nothing reaches the closed layer. If closing fails, the removal is skipped, but the names
    // are still read again.
    kimg_LayerClose(view->layer, &failure);
    view->layer = nullptr;
    if (!failure) kimg_LayerRemove(deleted, infoPanelClass->toolkit, &failure);
    // The old list no longer matches the file. `currentLayerName` is an item of it and has to go
    // with it, before anything can read the freed text.
    kstr_StringListDelete(view->layerNames);
    view->currentLayerName = nullptr;
    view->layerNames = kimg_LayerGetNames(view->fileName, infoPanelClass->toolkit, &local);
    // `local` belongs to the relisting and `failure` to the close or removal. Either one ends in
    // the same warning, even when a usable list was read; `dropLayerList` then frees that list.
    if (!view->layerNames || local || failure) {
        kerr_DeleteErrorReportEx(&local);
        kerr_DeleteErrorReportEx(&failure);
        warningBox(view, "INFOPANEL: Error while opening the file : %s", view->fileName);
        dropLayerList(view);
        goto done;
    }
    if (view->layerNames->count == 0) {
        warningBox(view, "INFOPANEL: No image layers found in file: %s ", view->fileName);
        dropLayerList(view);
        goto done;
    }
    // What was read for the deleted layer is released before index 0 is selected and read. Since
    // `currentLayerName` points into the new list, that list must stay in place while the view
    // uses it.
    freeLayerState(view);
    view->currentLayer = 0;
    view->previousLayer = -1;
    view->currentLayerName = view->layerNames->strings[0];
    ReadLayerInfo(view, &local);
    if (local) {
        printAndDelete(&local, 1);
        goto done;
    }
    // The layer choice gets the new names before the dialog is filled. Menus are disabled during
    // the refill and enabled again once the open frames have followed.
    replaceLayerNameItems(view);
    disableMenus(view);
    fillDialog(view);
    refreshOpenFrames(view);
    enableMenus(view);
    ksmg_LogMessage(1, &local, "Layer %s is deleted from image '%s'", deleted, view->fileName);
    kerr_DeleteErrorReportEx(&local);
done:
    kmsc_HeapFree(deleted);
    kmsc_HeapFree(question);
    kmsc_HeapFree(shown);
    return nullptr;
    } MEMORY_FAILURE_CATCH(err, "Out of memory")
    return nullptr;
}

// Adds the comment to the file's history and appends the same event's text to the view's own list,
// so the dialog can show it without reading the file again.
extern "C" Kstr_StringList *ivHistoryCommentAdd(void *caller, void *clientData, int32_t argc, char **argv,
                                                Kerr_ErrorReport **err)
{
    try {
    KERR_CLEAR(err);
    Kerr_ErrorReport *local = nullptr;
    InfoPanelView *view = liveView(clientData);
    Khis_History *history = nullptr;
    Khis_Event *event = nullptr;
    char *name = nullptr;
    const char *comment;
    makeCurrent(view);
    if (!editable(view) || argc < 1 || !argv || !argv[0]) return nullptr;
    comment = argv[0];
    if (!*comment) {
        messageBox(view, "Comment cannot be empty. Please try again.", nullptr);
        return nullptr;
    }
    name = historyName(view);
    ksmg_LogMessage(0, &local, "Adding Comment '%s' to file %s ...", comment, name ? name : "");
    kerr_DeleteErrorReportEx(&local);
    /* The history is opened. A file without one (khis_HistoryOpen gives
     * null without a report) gets one with its first comment: opened
     * alone, the first comment of a file would never be added. */
    history = khis_HistoryOpen(name, &local);
    if (local) goto failed;
    if (!history) history = khis_HistoryCreate(name, &local);
    if (local || !history) goto failed;
    event = khis_EventCreate(0, 0, comment, nullptr);
    if (!event) {
        // A null event comes without a report here, so one is raised for the common failure exit
        // to print.
        KERR_RAISE_AS("ivHistoryCommentAddCB", &local, 2, nullptr, "Cannot make a history event");
        goto failed;
    }
    khis_HistoryEventAdd(history, event, &local);
    if (local) goto failed;
    // A view without a history list gets an empty one, with count 0 and no strings, for the append
    // to extend.
    if (!view->history) {
        view->history = (Kstr_StringList *)kmsc_HeapMalloc(sizeof(Kstr_StringList));
        if (view->history) {
            view->history->count = 0;
            view->history->strings = nullptr;
        }
    }
    if (view->history) kstr_StringListAppend(view->history, khis_EventReport(event), &local);
    if (local) goto failed;
    fillHistoryText(view);
    goto done;
// Failures print their report and then fall through to the cleanup that success reaches directly,
// so an opened history is closed on both routes.
failed:
    printAndDelete(&local, 1);
done:
    if (history) {
        khis_HistoryClose(history, &local);
        kerr_DeleteErrorReportEx(&local);
    }
    khis_EventDestroy(event);
    kmsc_HeapFree(name);
    return nullptr;
    } MEMORY_FAILURE_CATCH(err, "Out of memory")
    return nullptr;
}

// Deletes the history after a confirmation, then opens the current layer again. The reopening also
// follows a failed deletion, so the view is refreshed in both cases.
extern "C" Kstr_StringList *ivHistoryClear(void *caller, void *clientData, int32_t argc, char **argv,
                                           Kerr_ErrorReport **err)
{
    try {
    KERR_CLEAR(err);
    Kerr_ErrorReport *local = nullptr;
    InfoPanelView *view = liveView(clientData);
    char *name = nullptr, *question = nullptr;
    makeCurrent(view);
    if (!editable(view)) return nullptr;
    name = historyName(view);
    question = kstr_Sprintf("Clear history from file %s ?", name ? name : "");
    if (koml_QueryYesNo(infoPanelClass->omlRoot, question ? question : "", "Cancel", "OK")) {
        ksmg_LogMessage(0, &local, "Clearing history for file %s ...", name ? name : "");
        kerr_DeleteErrorReportEx(&local);
        khis_HistoryDelete(name, &local);
        printAndDelete(&local, 1);
        view->previousLayer = view->currentLayer;
        OpenOtherLayer(view, &local);
        printAndDelete(&local, 1);
    }
    kmsc_HeapFree(name);
    kmsc_HeapFree(question);
    return nullptr;
    } MEMORY_FAILURE_CATCH(err, "Out of memory")
    return nullptr;
}

// Takes the pattern in `argv[0]` and a number in `argv[1]`: non-zero searches from the top, zero
// or null from the insertion position. The search runs to the end of the text and does not wrap
// round. It changes nothing in the file, so a read-only image is accepted.
extern "C" Kstr_StringList *ivHistorySearch(void *caller, void *clientData, int32_t argc, char **argv,
                                            Kerr_ErrorReport **err)
{
    try {
    KERR_CLEAR(err);
    Kerr_ErrorReport *local = nullptr;
    InfoPanelView *view = liveView(clientData);
    char *text = nullptr;
    const char *pattern, *found;
    int32_t start, length, patternLength;
    makeCurrent(view);
    if (!view || argc < 2 || !argv || !argv[0]) return nullptr;
    pattern = argv[0];
    if (!*pattern) {
        frameMessage(view, "Not search string specified.");
        return nullptr;
    }
    text = view->historyListPart ? koml_StringPartValueGet(view->historyListPart, &local) : nullptr;
    kerr_DeleteErrorReportEx(&local);
    if (!text) {
        frameMessage(view, "No history to search.");
        return nullptr;
    }
    length = (int32_t)strlen(text);
    patternLength = (int32_t)strlen(pattern);
    if (argv[1] && atol(argv[1]) != 0) {
        start = 0;
    } else {
        /* The part's positions count a line break twice; the text has one
         * character per break. The search starts one before the insertion
         * position, so that a place at it is found; a selection that starts
         * there (the place the last search selected) is passed over, so that
         * the search finds the next place. */
        int32_t position = koml_TextGetInsertionPosition(view->historyListPart, &local);
        kerr_DeleteErrorReportEx(&local);
        int32_t selectionStart = 0, selectionEnd = 0;
        koml_TextGetSelection(view->historyListPart, &selectionStart, &selectionEnd, &local);
        kerr_DeleteErrorReportEx(&local);
        int32_t k = 0, p = 0;
        // Walks the text until the part's position is used up. In "ab\ncd" position 4 gives index
        // 3, the 'c', because the break counts two. The search then starts at 2, or at 4 when a
        // selection already begins on that 'c'.
        while (k < length && p < position) {
            p += text[k] == '\n' ? 2 : 1;
            k++;
        }
        start = selectionEnd > selectionStart && selectionStart == position ? k + 1 : k - 1;
    }
    // Position 0 without a selection gives -1, and a selection starting at the very end could give
    // `length + 1`. After both limits `text + start` points into the text or at its terminator.
    if (start < 0) start = 0;
    if (start > length) start = length;
    // Each place found is confirmed by a second comparison over the pattern's length. A rejected
    // place moves the search on by one character, so an overlapping place is not missed.
    found = kstr_SubString(text + start, pattern);
    while (found && ktxt_Text_strncmp(found, pattern, patternLength) != 0) found = kstr_SubString(found + 1, pattern);
    if (!found) {
        frameMessage(view, "Pattern not found.");
    } else {
        // Converts the index back to a part position by adding one for each line break before it.
        // In "ab\ncd" the 'c' at index 3 has one break before it and gets position 4.
        int32_t k = (int32_t)(found - text), n = 0;
        for (int32_t i = 0; i < k; i++)
            if (text[i] == '\n') n++;
        koml_TextSetInsertionPosition(view->historyListPart, k + n, &local);
        kerr_DeleteErrorReportEx(&local);
        // The selection starts at the insertion position just set. The next search recognises this
        // place by that equality and passes over it.
        koml_TextSetSelection(view->historyListPart, k + n, k + n + patternLength, &local);
        kerr_DeleteErrorReportEx(&local);
        // Removes a message such as "Pattern not found." that an earlier search left on the frame.
        koml_FrameMessageClear(view->mainFrame, &local);
        kerr_DeleteErrorReportEx(&local);
    }
    kmsc_HeapFree(text);
    return nullptr;
    } MEMORY_FAILURE_CATCH(err, "Out of memory")
    return nullptr;
}

// Writes the view's history list to a new text file. The image file is not changed, so the command
// needs a history but no writable image.
extern "C" Kstr_StringList *ivHistoryWriteText(void *caller, void *clientData, int32_t argc, char **argv,
                                               Kerr_ErrorReport **err)
{
    try {
    KERR_CLEAR(err);
    Kerr_ErrorReport *local = nullptr;
    InfoPanelView *view = liveView(clientData);
    Kfio_Stream *stream = nullptr;
    char *folder = nullptr, *file = nullptr;
    makeCurrent(view);
    if (!view || argc < 1 || !argv || !argv[0] || !view->history) return nullptr;
    // Mode "w+" would empty an existing file, so one is refused before the open. This refusal goes
    // to the caller in `err`, while the failures below are printed here.
    if (kfio_FileExists(argv[0], &local)) {
        KERR_RAISE_AS("ivHistoryWriteTextCB", err, 2, nullptr, "File %s already exists", argv[0]);
        return nullptr;
    }
    // A report means the check itself failed and it is unknown whether the file exists, so nothing
    // is opened.
    if (local) {
        printAndDelete(&local, 1);
        return nullptr;
    }
    stream = kfio_Open(argv[0], "w+", &local);
    if (!stream) {
        printAndDelete(&local, 1);
        return nullptr;
    }
    kimg_LayerNameParse(view->currentLayerName, &folder, &file, nullptr, &local);
    kerr_DeleteErrorReportEx(&local);
    // The entries follow only if the heading was written, and the loop stops at the first line
    // that fails. The stream is closed in either case, and what was written until then stays in
    // the file.
    if (kfio_FileWriteFormatted(stream, &local, "History for file %s%s\n\n", folder ? folder : "",
                                file ? file : "") >= 0) {
        for (int32_t i = 0; i < view->history->count; i++)
            if (kfio_FileWriteFormatted(stream, &local, "%s\n", view->history->strings[i]) < 0) break;
    }
    printAndDelete(&local, 1);
    kmsc_HeapFree(folder);
    kmsc_HeapFree(file);
    kfio_Close(stream, &local);
    printAndDelete(&local, 1);
    return nullptr;
    } MEMORY_FAILURE_CATCH(err, "Out of memory")
    return nullptr;
}

// Called with the view that `ivRae` registered. The view may be gone by the time the editor
// closes, so it is looked up in the view list first. Clearing the flag lets `ivRae` open an editor
// again.
extern "C" int32_t raeCloseCB(void *clientData, Kerr_ErrorReport **err)
{
    KERR_CLEAR(err);
    InfoPanelView *view = liveView(clientData);
    if (view) {
        view->attributeEditorOpen = 0;
        view->attributeEditor = nullptr;
    }
    return 0;
}

extern "C" Kstr_StringList *ivRae(void *caller, void *clientData, int32_t argc, char **argv, Kerr_ErrorReport **err)
{
    try {
    KERR_CLEAR(err);
    Kerr_ErrorReport *local = nullptr;
    InfoPanelView *view = liveView(clientData);
    char number[16];
    // One attribute editor per view: a second request is ignored until `raeCloseCB` has cleared
    // the flag.
    if (!view || !view->layer || view->attributeEditorOpen || !infoPanelClass->cellEditorAvailable) return nullptr;
    // The editor is given layer numbers from 1, while the view counts from 0: index 0 becomes "1".
    // The 16 characters hold any 32-bit number with sign and terminator.
    snprintf(number, sizeof number, "%d", (int)(view->currentLayer + 1));
    Kced_FileRecord record = {nullptr, view->fileName, number};
    view->attributeEditor = kced_NewEditor(3, &record);
    if (!view->attributeEditor) {
        KERR_RAISE_AS("ivRaeCB", &local, 2, nullptr, "Cannot open the attribute editor on %s",
                      view->fileName ? view->fileName : "");
        printAndDelete(&local, 1);
        return nullptr;
    }
    // Set before the close callback is registered, so that this line cannot overwrite the reset
    // the callback makes.
    view->attributeEditorOpen = 1;
    // Options are passed as pairs of name and value, ended by a null pointer. The casts matter
    // because a variable argument list does not convert a plain 0 to a pointer.
    kced_SetEditorOptions(view->attributeEditor, &local, "SetCloseCallBack", (Kced_CloseCallback)raeCloseCB,
                          "SetCloseData", (void *)view, (void *)0);
    printAndDelete(&local, 1);
    return nullptr;
    } MEMORY_FAILURE_CATCH(err, "Out of memory")
    return nullptr;
}
