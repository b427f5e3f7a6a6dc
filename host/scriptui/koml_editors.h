/*
 * The host's editors that dialogs open: the projection chooser, the ASCII
 * column import, the attribute (cell) editor and the host's transform
 * editor. Headless, test control plays the person in each
 * (koml_editors_testctl.h).
 */
#ifndef SCRIPTUI_KOML_EDITORS_H
#define SCRIPTUI_KOML_EDITORS_H

#include <stdint.h>
#include "host/hostcore/kerr.h"
#include "host/hostcore/kprj.h"
#include "host/hostcore/kxfr.h"
#include "host/scriptui/koml.h"

#ifdef __cplusplus
extern "C" {
#endif

/* Called when the projection chooser closes: 1 accepted (the parameters
 * hold the person's choice), 0 cancelled (they are as before). */
typedef int32_t (*Koml_PrjEditorCallback)(void *clientData, int32_t accepted);
/* Opens the projection chooser on `parameters`, which it edits in place;
 * `isOld` 0 says the parameters are new, 1 that they hold a projection.
 * Returns at once (the chooser is modeless); `callback(clientData,
 * accepted)` runs when it closes. One chooser at a time: opening a second
 * while one is open is refused. A null root or parameters: a report. */
void koml_PrjEditor(void *root, void *toolkit, Kprj_ProParameters *parameters, int32_t isOld,
                    Koml_PrjEditorCallback callback, void *clientData, Kerr_ErrorReport **err);
/* Shows a description of `parameters` in a text or label part: the name,
 * the zone when above 0, the spheroid's name and axis and the datum's name
 * (null parameters: "No projection"). */
void koml_ProjectionInfoShow(Koml_Part *part, const Kprj_ProParameters *parameters, Kerr_ErrorReport **err);

/* One column of the ASCII import: its title, kind (1 number, 0 text), the
 * callback that takes a value, and the callback's client data. A number
 * callback is void (double value, void *clientData), a text callback
 * void (const char *text, void *clientData). */
typedef struct Koml_ImportColumn {
    const char *title;
    int32_t kind;
    void *callback;
    void *clientData;
} Koml_ImportColumn;
typedef void (*Koml_ImportNumberCallback)(double value, void *clientData);
typedef void (*Koml_ImportTextCallback)(const char *text, void *clientData);
/*
 * The column import dialog on a text file. The person says how many head
 * lines to skip, the field separator (by default runs of blanks, tabs and
 * commas; or one character, at each of which a field ends) and which field
 * of the file each column takes, or none. Lines may be of any length and
 * end in "\n" or "\r\n"; blank lines and lines whose first field begins
 * with '#' are passed over. A data line whose columns are all there and
 * whose number fields are each wholly one finite number gives its values
 * to the columns' callbacks, in descriptor order (a column of no field is
 * not called); any other line (a field missing, "abc", "nan", "1e999", a
 * NUL byte) is skipped whole and logged (a warning printed in mode 1). No
 * command runs while the file is read. Returns a new heap text (the file
 * name; the caller frees it) when at least one line was given, else null:
 * cancelled (no callback), no data line, or a failure with a report (an
 * unreadable file, named; a bad descriptor list).
 */
char *koml_ImportASCIIDataFromFile(const char *file, int32_t count, const Koml_ImportColumn *columns,
                                   Kerr_ErrorReport **err);

/* The attribute editor. A file record names what it shows: a reserved
 * word (0), the image file and the layer (the layer number as text). */
typedef struct Kced_FileRecord {
    void *reserved;
    const char *fileName;
    const char *layer;
} Kced_FileRecord;
typedef struct Kced_Editor Kced_Editor;
/* Called when the person closes the editor, which is then gone. */
typedef int32_t (*Kced_CloseCallback)(void *closeData, Kerr_ErrorReport **err);
/* Prepares the editor library; failure injectable by test control. */
void kced_Init(void *toolkit, Kerr_ErrorReport **err);
/* A new editor showing `record` (`count` must be 3), or null before a
 * successful kced_Init or for a bad record. */
Kced_Editor *kced_NewEditor(int32_t count, const Kced_FileRecord *record);
/* Options as (name, value) pairs closed by a null name: "SetCloseCallBack"
 * (a Kced_CloseCallback), "SetCloseData" (a pointer). Another name: a
 * report. */
void kced_SetEditorOptions(Kced_Editor *editor, Kerr_ErrorReport **err, ...);
/* Shows another file and layer in an open editor. */
void kced_OpenNewFile(Kced_Editor *editor, int32_t count, const Kced_FileRecord *record, Kerr_ErrorReport **err);

/* The host's transform editor: the editors able to edit `transform`, as a
 * new toolkit-heap block the caller frees with kmsc_HeapFree, or null when
 * the host cannot edit it. */
void *kmod_XFormIsEditable(const Kxfr_XForm *transform);
/* Edits `transform` with `editors`; returns the edited transform (new, the
 * caller frees it) or null when the person cancelled, with a report when
 * the edit failed. */
Kxfr_XForm *kmod_XFormEdit(const Kxfr_XForm *transform, void *editors, Kerr_ErrorReport **err);

/* Version of the host's windowing system the dialogs run on (1 unless test
 * control says otherwise). */
int32_t koml_WindowsVersionGet(void);

#ifdef __cplusplus
}
#endif

#endif
