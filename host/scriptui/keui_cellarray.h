/*
 * Cell arrays: a table of rows and columns whose cells the dialog draws
 * through the system's get callbacks and whose edits it hands to the put
 * callbacks. Each column has a type:
 *   "double"     get(info, row, column, double *out) -> defined flag (0: blank)
 *                put(info, row, column, double *in) -> 1 taken
 *   "color"      get(info, row, column, double out[4]) (red, green, blue 0..255
 *                and a fourth value) -> 1; put(info, row, column, double in[3])
 *   "text"       get(info, row, column, char *buffer, int32 size) -> 1;
 *                put(info, row, column, const char *text) -> 1
 *   "valuelist"  a text chosen from a list: get(info, row, column,
 *                char *buffer) writes at most KEUI_CELL_TEXT_SIZE bytes
 *                (nothing: blank); put(info, row, column, const char *text);
 *                list(info, row, column, int32 *out) -> a new string list of
 *                the choices, which the table frees
 *   "exclusive"  no callbacks: marks the exclusive row with ">"
 * Settings go through koml_SetParameters / koml_SetValues / koml_GetValues
 * (see host/README.md for every key and its C type); per-column keys apply
 * to the column last named by "column", or to every column in "matrix"
 * mode, where rows and columns are virtual and only visible cells are
 * fetched.
 */
#ifndef SCRIPTUI_KEUI_CELLARRAY_H
#define SCRIPTUI_KEUI_CELLARRAY_H

#include <stdint.h>
#include "host/scriptui/koml.h"
#include "host/scriptui/ksel.h"

#ifdef __cplusplus
extern "C" {
#endif

#define KEUI_CELL_TEXT_SIZE 256

typedef int32_t (*Keui_GetDoubleCallback)(void *info, int32_t row, int32_t column, double *out);
typedef int32_t (*Keui_PutDoubleCallback)(void *info, int32_t row, int32_t column, double *in);
typedef int32_t (*Keui_GetTextCallback)(void *info, int32_t row, int32_t column, char *buffer, int32_t size);
typedef int32_t (*Keui_GetListTextCallback)(void *info, int32_t row, int32_t column, char *buffer);
typedef int32_t (*Keui_PutTextCallback)(void *info, int32_t row, int32_t column, const char *text);
typedef Kstr_StringList *(*Keui_ValueListCallback)(void *info, int32_t row, int32_t column, int32_t *out);
typedef void (*Keui_SelectCallback)(Koml_Part *table, Ksel_Selection *selection, void *info);
typedef void (*Keui_UpdateCallback)(int32_t row, int32_t column, void *info);
typedef void (*Keui_InfoCallback)(void *info);
typedef void (*Keui_MultiPutCallback)(Koml_Part *table, void *info);

/* Makes `part` (a "cellarray" part) a table of 0 rows and 0 columns, or
 * empties it again; settings, callbacks, selection and shown cells are
 * dropped. Another part is left alone (its later settings are refused). */
void keui_CellArrayInstall(Koml_Part *part);
/* Fetches and shows again all (visible) cells, a row, a column, a cell. */
void keui_CAUpdateAll(Koml_Part *table);
void keui_CAUpdateRow(Koml_Part *table, int32_t row);
void keui_CAUpdateColumn(Koml_Part *table, int32_t column);
void keui_CAUpdateCell(Koml_Part *table, int32_t row, int32_t column);
/* The exclusive row of exclusive column `which` (0: the first exclusive
 * column); setting it calls no callback. -1 when none; a row outside the
 * table is refused with a report. */
void keui_CASetExclusiveRow(Koml_Part *table, int32_t which, int32_t row, Kerr_ErrorReport **err);
int32_t keui_CAGetExclusiveRow(Koml_Part *table, int32_t which, Kerr_ErrorReport **err);
/* Ends an edit in progress (a cell a person is typing into is dropped). */
void keui_CACloseEdit(Koml_Part *table);
/* The cell at the top left of the visible part, and moving the visible
 * part so that (row, column) is at its top left (kept within the table). */
void keui_CATopLeftCellPositionGet(Koml_Part *table, int32_t *row, int32_t *column);
void keui_CAPositionToCell(Koml_Part *table, int32_t row, int32_t column);

/* Test control: what a person does to a table, and what it shows. Puts and
 * pastes need an installed table in a shown frame, a cell inside it and an
 * editable column; otherwise a report and nothing happens. */
/* Types `text` into a cell: the put callback, then the update callback
 * (row, column), then the cell is fetched again. A double column takes a
 * number, a colour column three numbers, a value-list column one of its
 * list's texts; the exclusive column makes the row exclusive and calls the
 * exclusive-change callback. */
void ktc_CAPut(Koml_Part *table, int32_t row, int32_t column, const char *text, Kerr_ErrorReport **err);
/* Pastes rows x columns texts (row by row) from (row, column): the multi-put
 * start callback once, every put, the end callback once; no update
 * callbacks. A paste that does not fit is refused before any put. */
void ktc_CAPaste(Koml_Part *table, int32_t row, int32_t column, int32_t rows, int32_t columns,
                 const char *const *texts, Kerr_ErrorReport **err);
/* Selects the rows given (replacing the selection) and calls the select
 * callback. */
void ktc_CASelectRows(Koml_Part *table, const int32_t *rows, int32_t count, Kerr_ErrorReport **err);
/* Scrolls the table as a person drags its scroll bars: the visible window
 * comes to show the cell (row, column) at its top left, stopping where
 * the last rows and columns fill it, and is fetched. A cell outside the
 * table is refused. */
void ktc_CAScrollTo(Koml_Part *table, int32_t row, int32_t column, Kerr_ErrorReport **err);
/* The visible window: top row, left column, rows and columns it shows. */
void ktc_CAVisibleWindow(Koml_Part *table, int32_t window[4]);
/* Presses delete on the selection: the delete callback, when "deleteenable". */
void ktc_CADelete(Koml_Part *table, Kerr_ErrorReport **err);
/* The text a cell shows (after the last fetch), null when it was not fetched. */
const char *ktc_CACellText(Koml_Part *table, int32_t row, int32_t column);
/* Get callbacks called since install (a measure of what was fetched). */
int32_t ktc_CAFetchCount(Koml_Part *table);
/* A column's setting as text ("title", "type", "format", "width", "editable"),
 * null when unknown. */
const char *ktc_CAColumnSetting(Koml_Part *table, int32_t column, const char *key);
/* Non-zero when the part is an installed table. */
int32_t ktc_CAInstalled(Koml_Part *table);

#ifdef __cplusplus
}
#endif

#endif
