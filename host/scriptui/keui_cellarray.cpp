/*
 * Cell arrays: the table state of a "cellarray" part (sizes, columns with
 * their types, formats and callbacks, table callbacks, exclusive rows, the
 * selection, the visible window and the texts shown), the update calls that
 * fetch cells through the get callbacks, and the test control that types,
 * pastes, selects and deletes as a person would. In "matrix" mode the table
 * is virtual: every column shares one column setting and only the visible
 * cells are fetched.
 */
#include "host/scriptui/keui_cellarray.h"
#include "host/scriptui/koml_internal.h"

#include "host/hostcore/kstr.h"

#include <cmath>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <map>
#include <new>
#include <set>

// Keeps what a table part shows as texts keyed by row and column, and fills them by calling the
// get callbacks that the program has set on each column. Settings arrive through
// omlCellArraySetting and land in one Table, which hangs on the part as its "cellarray" extension.
// A table must be installed before it takes settings, and reading or changing a setting fetches
// nothing: the update and scroll calls do that. The ktc_ calls go the other way, checking a typed
// text and handing it to the put callbacks. Callbacks may change the part, so the Table is looked
// up from the part on each entry.
struct Ksel_Selection {
    std::set<int32_t> rows;
};

// The set is ordered, so this is the smallest chosen row, whatever order the rows were picked in.
// A null or empty selection gives -1.
extern "C" int32_t ksel_SelectionFirst(const Ksel_Selection *s)
{
    return s && !s->rows.empty() ? *s->rows.begin() : -1;
}

extern "C" int32_t ksel_SelectionIsSet(const Ksel_Selection *s, int32_t index)
{
    return s && s->rows.count(index) ? 1 : 0;
}

extern "C" int32_t ksel_SelectionCount(const Ksel_Selection *s) { return s ? (int32_t)s->rows.size() : 0; }

namespace {

// The callbacks are kept as untyped pointers and cast back according to `type` when they are
// called. The type and the callbacks must therefore be changed together: a get callback for a text
// column must not stay behind when the column becomes a double column.
struct Column {
    // A column that was never set up counts as a double column. Without a get callback its cells
    // show an empty text.
    std::string title, type = "double", format = "default", defaultFormat = "default", justify;
    int32_t width = 8;
    int32_t editable = 1;
    void *get = nullptr;
    void *put = nullptr;
    void *list = nullptr;
    void *info = nullptr;
};

// The state of one installed table. Installing again makes a fresh one, so all settings, the
// selection and the shown texts start over.
struct Table {
    int32_t rows = 0, columns = 0, current = 0;
    bool matrix = false;
    std::string rowTitle;
    std::map<std::string, int32_t> flags; /* nextedit, deleteenable, scroll bars, ... */
    std::vector<Column> cols;             /* matrix mode: cols[0] serves all */
    void *deleteCallback = nullptr, *deleteInfo = nullptr;
    void *selectCallback = nullptr, *selectInfo = nullptr;
    void *updateCallback = nullptr, *updateInfo = nullptr;
    void *exclusiveCallback = nullptr, *exclusiveInfo = nullptr;
    void *multiStart = nullptr, *multiEnd = nullptr, *multiInfo = nullptr;
    // -1 means that no row is chosen. Otherwise it is a row below `rows`, which the row count
    // setting and keui_CASetExclusiveRow both keep true.
    int32_t exclusiveRow = -1;
    Ksel_Selection selection;
    // The first visible row and column and the size of the window. Only matrix mode limits
    // fetching to this window, but scrolling moves it in both modes.
    int32_t top = 0, left = 0, visibleRows = 10, visibleColumns = 8;
    // Keyed by row, then column. A cell without an entry has not been fetched since the texts were
    // last cleared, which differs from an entry with an empty text.
    std::map<std::pair<int32_t, int32_t>, std::string> shown;
    int32_t fetches = 0;
    // Holds the text that ktc_CAColumnSetting returned last, so that its pointer outlives the
    // call.
    std::string scratch;
};

// The part's extension holds the table as a bare pointer, so this release function goes with it to
// delete it under its real type.
void releaseTable(void *data) { delete static_cast<Table *>(data); }

// Null for a part that is not live, is doomed or has no table installed. Callers rely on this one
// test and need not check the part first.
Table *tableOf(Koml_Part *part)
{
    if (!omlPartLive(part) || part->doomed) return nullptr;
    auto it = part->extensions.find("cellarray");
    return it == part->extensions.end() ? nullptr : static_cast<Table *>(it->second.data);
}

// Grows the list on demand, so a column can be set up before the column count covers it. With 2
// columns stored, asking for column 4 makes 5, the new ones with default settings. Growing moves
// the columns, so a reference from an earlier call must not be used afterwards. Matrix mode and
// negative numbers lead to column 0.
Column &columnAt(Table *t, int32_t c)
{
    if (t->matrix || c < 0) c = 0;
    if ((size_t)c >= t->cols.size()) t->cols.resize((size_t)c + 1);
    return t->cols[(size_t)c];
}

/* Shows a double in a column format: "0.000" gives three decimals, "0" none,
 * a printf format is used as it is, "default" and others %g. */
std::string formatDouble(const std::string &format, double v)
{
    char buf[64];
    // The format goes to snprintf as it stands. This depends on formatFits having let through only
    // formats that take exactly one double.
    if (format.find('%') != std::string::npos) {
        snprintf(buf, sizeof buf, format.c_str(), v);
    } else if (!format.empty() && format[0] == '0') {
        // The characters after the dot are counted, not read: "0.000" has 5 characters with the
        // dot at 1, so 5 - 1 - 1 gives 3 decimals.
        size_t dot = format.find('.');
        int decimals = dot == std::string::npos ? 0 : (int)(format.size() - dot - 1);
        snprintf(buf, sizeof buf, "%.*f", decimals, v);
    } else {
        snprintf(buf, sizeof buf, "%g", v);
    }
    return buf;
}

/* Whether a printf format shows one double: literal text and "%%", and
 * exactly one conversion of flags, a width and a precision of at most
 * three digits each and one of e E f F g G a A (no length modifier, no
 * '*'). */
bool formatShowsOneDouble(const char *f)
{
    int conversions = 0;
    for (const char *p = f; *p; p++) {
        if (*p != '%') continue;
        // "%%" prints a percent sign and takes no argument, so both characters are passed over and
        // nothing is counted. "%.1f%%" thus still has one conversion.
        if (p[1] == '%') {
            p++;
            continue;
        }
        p++;
        while (*p && strchr("-+ #0'", *p)) p++;
        // The loop takes up to four digits so that the test below can tell three from too many:
        // "%123f" passes and "%1234f" is refused.
        int digits = 0;
        while (*p >= '0' && *p <= '9' && digits <= 3) p++, digits++;
        if (digits > 3) return false;
        if (*p == '.') {
            p++;
            digits = 0;
            while (*p >= '0' && *p <= '9' && digits <= 3) p++, digits++;
            if (digits > 3) return false;
        }
        // Refuses a lone '%' at the end of the text, and everything that would make printf read
        // something other than a double, such as "%s", "%d", "%*f" or "%lf". The test for the end
        // comes first because strchr also finds the terminating NUL.
        if (!*p || !strchr("eEfFgGaA", *p)) return false;
        conversions++;
    }
    // "%g" passes, while "%g %g" is refused because it would read a second argument that is not
    // given, and "100%%" because it would not show the value.
    return conversions == 1;
}

/* Whether a column format fits the column's type: a text holding '%' is a
 * printf format, which only a double column takes, and must show one
 * double; any other text ("0.000", "0", "default", ...) fits every type. */
bool formatFits(const std::string &type, const char *format)
{
    if (!format || !strchr(format, '%')) return true;
    return type == "double" && formatShowsOneDouble(format);
}

// Reads one cell and stores its text. A cell outside the table is ignored, so the update calls can
// pass on row and column numbers unchecked. The text is stored only at the end, so running out of
// memory earlier leaves the cell's entry as it was.
void fetch(Table *t, int32_t r, int32_t c)
{
    if (r < 0 || c < 0 || r >= t->rows || c >= t->columns) return;
    const Column &col = columnAt(t, c);
    std::string text;
    {
        OmlCommandScope scope;
        // An exclusive column has no get callback: its mark comes from the table's own exclusive
        // row and does not count as a fetch.
        if (col.type == "exclusive") {
            text = r == t->exclusiveRow ? ">" : "";
        } else if (col.type == "double" && col.get) {
            double v = 0.0;
            ++t->fetches;
            int32_t defined =
                omlForeign([&] { return reinterpret_cast<Keui_GetDoubleCallback>(col.get)(col.info, r, c, &v); });
            // A callback that returns 0 says the cell has no value, and the cell is then shown
            // empty rather than as 0.
            text = defined ? formatDouble(col.format, v) : "";
        } else if (col.type == "color" && col.get) {
            // There is room for four numbers because a colour callback may write a fourth; only
            // the first three are shown.
            double v[4] = {0, 0, 0, 0};
            ++t->fetches;
            omlForeign([&] { reinterpret_cast<Keui_GetDoubleCallback>(col.get)(col.info, r, c, v); });
            char buf[96];
            snprintf(buf, sizeof buf, "%g %g %g", v[0], v[1], v[2]);
            text = buf;
        } else if (col.type == "text" && col.get) {
            char buf[KEUI_CELL_TEXT_SIZE] = "";
            ++t->fetches;
            omlForeign(
                [&] { reinterpret_cast<Keui_GetTextCallback>(col.get)(col.info, r, c, buf, (int32_t)sizeof buf); });
            // Ends the text even when the callback filled the whole buffer without a NUL.
            buf[sizeof buf - 1] = '\0';
            text = buf;
        } else if (col.type == "valuelist" && col.get) {
            // Unlike a text callback, this one is not told the size, so it has to keep within
            // KEUI_CELL_TEXT_SIZE by itself.
            char buf[KEUI_CELL_TEXT_SIZE] = "";
            ++t->fetches;
            omlForeign([&] { reinterpret_cast<Keui_GetListTextCallback>(col.get)(col.info, r, c, buf); });
            buf[sizeof buf - 1] = '\0';
            text = buf;
        }
    }
    t->shown[{r, c}] = text;
}

// The window is half open: with top 5 and 10 visible rows, rows 5 to 14 are visible. Outside
// matrix mode every cell counts as visible, even one beyond the table, which fetch then turns
// away.
bool visible(const Table *t, int32_t r, int32_t c)
{
    if (!t->matrix) return true;
    return r >= t->top && r < t->top + t->visibleRows && c >= t->left && c < t->left + t->visibleColumns;
}

// Old texts are cleared first, so in matrix mode the cells that scrolled out of the window have no
// text left. Rows outside the window are skipped whole, without a walk over their columns.
void fetchAll(Table *t)
{
    t->shown.clear();
    for (int32_t r = 0; r < t->rows; ++r) {
        if (t->matrix && (r < t->top || r >= t->top + t->visibleRows)) continue;
        for (int32_t c = 0; c < t->columns; ++c)
            if (visible(t, r, c)) fetch(t, r, c);
    }
}

// A flag that was never set reads as 0.
int32_t flagOf(const Table *t, const char *key)
{
    auto it = t->flags.find(key);
    return it == t->flags.end() ? 0 : it->second;
}

} // namespace

/* Settings of an installed table; non-zero when the key is a table key. */
int32_t omlCellArraySetting(Koml_Part *part, const char *key, OmlValue &v, bool set, Kerr_ErrorReport **err)
{
    std::string k = key;
    // These keys belong to parts in general, so 0 leaves them to the caller. From here on the
    // answer is 1 even when the setting fails; the report tells of the failure.
    if (k == "value" || k == "title" || k == "hidden" || k == "enabled" || k == "number" || k == "format") return 0;
    Table *t = tableOf(part);
    if (!t) {
        KERR_RAISE(err, 2, nullptr, "%s is not an installed cell array", part->name.c_str());
        return 1;
    }
    // The three helpers serve both directions: with `set` they store the given value, otherwise
    // they hand the field back in `v`. A null text is stored as "".
    auto intKey = [&](int32_t &field) {
        if (set) field = v.i;
        else v.i = field;
    };
    auto textKey = [&](std::string &field) {
        if (set) field = v.s ? v.s : "";
        else v.text = field;
    };
    auto ptrKey = [&](void *&field) {
        if (set) field = v.p;
        else v.p = field;
    };
    if (k == "rowcount" || k == "columncount") {
        int32_t &field = k == "rowcount" ? t->rows : t->columns;
        // Refused before the field is touched, so the table keeps its old size.
        if (set && v.i < 0) {
            KERR_RAISE(err, 2, nullptr, "A %s of %d", key, (int)v.i);
            return 1;
        }
        intKey(field);
        // Drops what lies outside the new size. Going from 5 rows to 3 removes the texts of rows 3
        // and 4, and an exclusive row of 4 becomes -1. The settings of columns that were cut off
        // stay and apply again if the table grows back.
        if (set) {
            for (auto it = t->shown.begin(); it != t->shown.end();)
                it = it->first.first >= t->rows || it->first.second >= t->columns ? t->shown.erase(it) : ++it;
            if (t->exclusiveRow >= t->rows) t->exclusiveRow = -1;
        }
    } else if (k == "column") {
        // There is no upper bound, since columns may be set up before the column count is given;
        // columnAt makes the column when a setting first needs it.
        if (set && v.i < 0) {
            KERR_RAISE(err, 2, nullptr, "Column %d", (int)v.i);
            return 1;
        }
        intKey(t->current);
    } else if (k == "mode") {
        if (set) {
            if (!v.s || (strcmp(v.s, "matrix") != 0 && strcmp(v.s, "table") != 0)) {
                KERR_RAISE(err, 2, nullptr, "Unknown cell array mode %s", v.s ? v.s : "(null)");
                return 1;
            }
            t->matrix = strcmp(v.s, "matrix") == 0;
        } else {
            v.text = t->matrix ? "matrix" : "table";
        }
    } else if (k == "rowtitle") {
        textKey(t->rowTitle);
    } else if (k == "columntitle") {
        textKey(columnAt(t, t->current).title);
    } else if (k == "columntype") {
        static const std::set<std::string> types = {"double", "color", "text", "valuelist", "exclusive"};
        if (set && (!v.s || !types.count(v.s))) {
            KERR_RAISE(err, 2, nullptr, "Unknown column type %s", v.s ? v.s : "(null)");
            return 1;
        }
        // The stored formats are tested against the new type before it is taken. A column with
        // format "%.2f" therefore cannot become a text column until its format is changed.
        // Together with the test on the format keys this keeps type and format fitting in
        // whichever order they are set.
        if (set) {
            const Column &c = columnAt(t, t->current);
            for (const std::string *f : {&c.format, &c.defaultFormat})
                if (!formatFits(v.s, f->c_str())) {
                    KERR_RAISE(err, 2, nullptr, "The column format \"%s\" does not fit a %s column", f->c_str(), v.s);
                    return 1;
                }
        }
        textKey(columnAt(t, t->current).type);
    } else if (k == "columnformat" || k == "defaultcolumnformat") {
        Column &c = columnAt(t, t->current);
        // The other half of the rule kept at the column type: "%.2f" is refused while the column
        // is of type text. A null format passes and is stored as "", which shows doubles with %g.
        if (set && !formatFits(c.type, v.s)) {
            KERR_RAISE(err, 2, nullptr, "The column format \"%s\" does not fit a %s column", v.s ? v.s : "(null)",
                       c.type.c_str());
            return 1;
        }
        textKey(k == "columnformat" ? c.format : c.defaultFormat);
    } else if (k == "columnjustify") {
        textKey(columnAt(t, t->current).justify);
    } else if (k == "columnwidth") {
        intKey(columnAt(t, t->current).width);
    } else if (k == "editflag") {
        intKey(columnAt(t, t->current).editable);
    } else if (k == "getcellvalue") {
        ptrKey(columnAt(t, t->current).get);
    } else if (k == "putcellvalue") {
        ptrKey(columnAt(t, t->current).put);
    } else if (k == "getcelllist") {
        ptrKey(columnAt(t, t->current).list);
    } else if (k == "cellinfo") {
        ptrKey(columnAt(t, t->current).info);
    } else if (k == "deletecallback") ptrKey(t->deleteCallback);
    else if (k == "deleteinfo") ptrKey(t->deleteInfo);
    else if (k == "selectcallback") ptrKey(t->selectCallback);
    else if (k == "selectinfo") ptrKey(t->selectInfo);
    else if (k == "updatecallback") ptrKey(t->updateCallback);
    else if (k == "updateinfo") ptrKey(t->updateInfo);
    else if (k == "exclusivechangecallback") ptrKey(t->exclusiveCallback);
    else if (k == "exclusivechangeinfo") ptrKey(t->exclusiveInfo);
    else if (k == "multiputstartcallback") ptrKey(t->multiStart);
    else if (k == "multiputendcallback") ptrKey(t->multiEnd);
    else if (k == "multiputinfo") ptrKey(t->multiInfo);
    else if (k == "selection") {
        if (set) {
            KERR_RAISE(err, 2, nullptr, "The selection is made by the person, not set");
            return 1;
        }
        // Gives the address of the table's own selection, not a copy. It follows later selections
        // and ends with the table.
        v.p = &t->selection;
    } else if (k == "visiblerows" || k == "visiblecolumns") {
        int32_t &field = k == "visiblerows" ? t->visibleRows : t->visibleColumns;
        // At least one row and one column stay visible, so the matrix window is never empty.
        if (set && v.i < 1) {
            KERR_RAISE(err, 2, nullptr, "A %s of %d", key, (int)v.i);
            return 1;
        }
        intKey(field);
    } else {
        /* the flags a person sees (scroll bars, delete key, next edit ...) */
        if (set) t->flags[k] = v.i;
        else v.i = flagOf(t, key);
    }
    return 1;
}

extern "C" void keui_CellArrayInstall(Koml_Part *part)
{
    if (!omlPartLive(part) || part->doomed || part->kind != "cellarray") return;
    /* the new table is made before the old one goes: with no room for it
     * (or for the part's entry) the part keeps the table it had */
    Table *fresh = new (std::nothrow) Table();
    // On success the part owns the new table and releases it through releaseTable. On failure it
    // was not taken over and has to be deleted here.
    if (fresh && !omlExtensionReplace(part, "cellarray", fresh, releaseTable)) delete fresh;
}

/* The update calls have no report slot: one that finds no room shows its
 * report, and the cells it did not reach keep the texts they showed. */
extern "C" void keui_CAUpdateAll(Koml_Part *table)
{
    try {
        if (Table *t = tableOf(table)) fetchAll(t);
    } OML_NO_ROOM_SHOWN(__func__)
}

// Rows outside the table do no harm, because fetch ignores them; in matrix mode only the cells
// inside the window are read.
extern "C" void keui_CAUpdateRow(Koml_Part *table, int32_t row)
{
    Table *t = tableOf(table);
    if (!t) return;
    try {
        for (int32_t c = 0; c < t->columns; ++c)
            if (visible(t, row, c)) fetch(t, row, c);
    } OML_NO_ROOM_SHOWN(__func__)
}

extern "C" void keui_CAUpdateColumn(Koml_Part *table, int32_t column)
{
    Table *t = tableOf(table);
    if (!t) return;
    try {
        for (int32_t r = 0; r < t->rows; ++r)
            if (visible(t, r, column)) fetch(t, r, column);
    } OML_NO_ROOM_SHOWN(__func__)
}

extern "C" void keui_CAUpdateCell(Koml_Part *table, int32_t row, int32_t column)
{
    Table *t = tableOf(table);
    try {
        if (t && visible(t, row, column)) fetch(t, row, column);
    } OML_NO_ROOM_SHOWN(__func__)
}

// A row of -1 clears the choice. Neither the exclusive callback nor a fetch follows, so the shown
// marks change only with the next update call.
extern "C" void keui_CASetExclusiveRow(Koml_Part *table, int32_t which, int32_t row, Kerr_ErrorReport **err)
{
    KERR_CLEAR(err);
    if (!omlPartCheck(__func__, table, err)) return;
    Table *t = tableOf(table);
    if (!t) {
        KERR_RAISE(err, 2, nullptr, "%s is not an installed cell array", table->name.c_str());
        return;
    }
    if (row < -1 || row >= t->rows) {
        KERR_RAISE(err, 2, nullptr, "Row %d is outside the table of %d rows", (int)row, (int)t->rows);
        return;
    }
    t->exclusiveRow = row;
}

// -1 stands both for no chosen row and for a failed call; the report tells them apart.
extern "C" int32_t keui_CAGetExclusiveRow(Koml_Part *table, int32_t which, Kerr_ErrorReport **err)
{
    KERR_CLEAR(err);
    if (!omlPartCheck(__func__, table, err)) return -1;
    Table *t = tableOf(table);
    if (!t) {
        KERR_RAISE(err, 2, nullptr, "%s is not an installed cell array", table->name.c_str());
        return -1;
    }
    return t->exclusiveRow;
}

extern "C" void keui_CACloseEdit(Koml_Part *table) {}

// Either address may be null, and without a table both values are 0.
extern "C" void keui_CATopLeftCellPositionGet(Koml_Part *table, int32_t *row, int32_t *column)
{
    Table *t = tableOf(table);
    if (row) *row = t ? t->top : 0;
    if (column) *column = t ? t->left : 0;
}

extern "C" void keui_CAPositionToCell(Koml_Part *table, int32_t row, int32_t column)
{
    Table *t = tableOf(table);
    if (!t) return;
    // Any cell can become the top left one, up to the last: in a table of 20 rows, row 25 gives
    // 19. ktc_CAScrollTo stops earlier, where the window is full. An empty table gives 0.
    t->top = row < 0 ? 0 : (row >= t->rows ? (t->rows > 0 ? t->rows - 1 : 0) : row);
    t->left = column < 0 ? 0 : (column >= t->columns ? (t->columns > 0 ? t->columns - 1 : 0) : column);
    try {
        fetchAll(t);
    } OML_NO_ROOM_SHOWN(__func__)
}

/* ---- test control ---- */

namespace {

// The gate for the calls that act as a person: it lets through only a table that a person could
// use at this moment. The reports carry the name of the calling function, which is why it is
// passed in.
Table *usable(const char *function, Koml_Part *part, Kerr_ErrorReport **err)
{
    if (!omlPartCheck(function, part, err)) return nullptr;
    Table *t = tableOf(part);
    if (!t) {
        KERR_RAISE_AS(function, err, 2, nullptr, "%s is not an installed cell array", part->name.c_str());
        return nullptr;
    }
    if (!omlFrameOf(part)->displayed || koml_IsPartHidden(part, nullptr) || !part->enabled) {
        KERR_RAISE_AS(function, err, 2, nullptr, "The table %s is not shown", part->name.c_str());
        return nullptr;
    }
    // The report for this refusal is left to omlModalWaits, which gets the function name and the
    // slot.
    if (omlModalWaits(function, omlFrameOf(part), err)) return nullptr;
    return t;
}

// Checks the range before it looks up the column, since columnAt would otherwise create a column
// that the table does not have.
bool cellCheck(const char *function, Table *t, int32_t r, int32_t c, Kerr_ErrorReport **err)
{
    if (r < 0 || c < 0 || r >= t->rows || c >= t->columns) {
        KERR_RAISE_AS(function, err, 2, nullptr, "Cell (%d, %d) is outside the table of %d x %d", (int)r, (int)c,
                      (int)t->rows, (int)t->columns);
        return false;
    }
    const Column &col = columnAt(t, c);
    if (!col.editable) {
        KERR_RAISE_AS(function, err, 2, nullptr, "Column %d cannot be edited", (int)c);
        return false;
    }
    return true;
}

/* One put as a person's edit; false (with a report) when the text does not
 * fit the column. */
bool put(const char *function, Table *t, int32_t r, int32_t c, const char *text, bool &exclusiveChanged,
         Kerr_ErrorReport **err)
{
    const Column &col = columnAt(t, c);
    const char *s = text ? text : "";
    OmlCommandScope scope;
    bool ok = true;
    if (col.type == "exclusive") {
        // Compared before the row is stored; the other way round it would never show a change.
        exclusiveChanged = t->exclusiveRow != r;
        t->exclusiveRow = r;
    } else if (col.type == "double") {
        char *end = nullptr;
        double v = strtod(s, &end);
        // The whole text has to be a number: "" and "12x" are refused, "1e3" gives 1000. strtod
        // also reads "inf" and "nan", which the last test keeps out.
        if (end == s || *end || !std::isfinite(v)) {
            KERR_RAISE_AS(function, err, 2, nullptr, "\"%s\" is not a number", s);
            ok = false;
        } else if (col.put) {
            omlForeign([&] { reinterpret_cast<Keui_PutDoubleCallback>(col.put)(col.info, r, c, &v); });
        }
    } else if (col.type == "color") {
        // Here the callback gets three numbers, not the four of the get side, so it must not read
        // a fourth.
        double v[3];
        if (sscanf(s, "%lf %lf %lf", &v[0], &v[1], &v[2]) != 3 || !std::isfinite(v[0]) || !std::isfinite(v[1]) ||
            !std::isfinite(v[2])) {
            KERR_RAISE_AS(function, err, 2, nullptr, "\"%s\" is not a colour of three numbers", s);
            ok = false;
        } else if (col.put) {
            omlForeign([&] { reinterpret_cast<Keui_PutDoubleCallback>(col.put)(col.info, r, c, v); });
        }
    } else if (col.type == "valuelist") {
        // Without a list callback any text is accepted. With one, the text must equal a choice
        // exactly, including case, and a null list offers no choices, so everything is refused.
        bool listed = !col.list;
        if (col.list) {
            int32_t out = 0;
            Kstr_StringList *choices =
                omlForeign([&] { return reinterpret_cast<Keui_ValueListCallback>(col.list)(col.info, r, c, &out); });
            for (int32_t i = 0; choices && i < choices->count; ++i)
                if (strcmp(choices->strings[i], s) == 0) listed = true;
            // The callback hands its list over, and it is freed here after the comparison. It must
            // therefore return a list of its own making each time.
            kstr_StringListDelete(choices);
        }
        if (!listed) {
            KERR_RAISE_AS(function, err, 2, nullptr, "\"%s\" is not one of the column's choices", s);
            ok = false;
        } else if (col.put) {
            omlForeign([&] { reinterpret_cast<Keui_PutTextCallback>(col.put)(col.info, r, c, s); });
        }
    } else if (col.put) {
        // Reached by text columns, which take any text as it is.
        omlForeign([&] { reinterpret_cast<Keui_PutTextCallback>(col.put)(col.info, r, c, s); });
    }
    return ok;
}

} // namespace

// Runs one edit in the order of a real one: check the cell, put the value, notify the program,
// then read the cell back. The text shown afterwards is what the get callback returns, not what
// was typed. A refused text ends the call before any notification.
extern "C" void ktc_CAPut(Koml_Part *table, int32_t row, int32_t column, const char *text, Kerr_ErrorReport **err)
{
    KERR_CLEAR(err);
    Table *t = usable(__func__, table, err);
    if (!t) return;
    try {
        if (!cellCheck(__func__, t, row, column, err)) return;
        bool exclusiveChanged = false;
        if (!put(__func__, t, row, column, text, exclusiveChanged, err)) return;
        {
            OmlCommandScope scope;
            // An exclusive column reports through its own callback, and only when the row changed;
            // the update callback is for the other types.
            if (columnAt(t, column).type == "exclusive") {
                if (exclusiveChanged && t->exclusiveCallback)
                    omlForeign([&] { reinterpret_cast<Keui_InfoCallback>(t->exclusiveCallback)(t->exclusiveInfo); });
            } else if (t->updateCallback) {
                omlForeign(
                    [&] { reinterpret_cast<Keui_UpdateCallback>(t->updateCallback)(row, column, t->updateInfo); });
            }
        }
        // The callbacks may have installed a new table or ended the part, so the table is looked
        // up again before `t` is used.
        if (tableOf(table) == t && visible(t, row, column)) fetch(t, row, column);
    } OML_NO_ROOM(__func__, err)
}

extern "C" void ktc_CAPaste(Koml_Part *table, int32_t row, int32_t column, int32_t rows, int32_t columns,
                            const char *const *texts, Kerr_ErrorReport **err)
{
    KERR_CLEAR(err);
    Table *t = usable(__func__, table, err);
    if (!t) return;
    if (rows < 1 || columns < 1 || !texts) {
        KERR_RAISE(err, 2, nullptr, "Nothing to paste");
        return;
    }
    try {
        // Every target cell is checked before the first put, so a paste that reaches over the edge
        // or into a locked column changes nothing.
        for (int32_t r = row; r < row + rows; ++r)
            for (int32_t c = column; c < column + columns; ++c)
                if (!cellCheck(__func__, t, r, c, err)) return;
        {
            OmlCommandScope scope;
            if (t->multiStart)
                omlForeign([&] { reinterpret_cast<Keui_MultiPutCallback>(t->multiStart)(table, t->multiInfo); });
            bool exclusiveChanged = false;
            // The texts run row by row. For a paste of 2 rows and 3 columns at (1, 2), text 4 goes
            // to row 1 + 4 / 3 = 2 and column 2 + 4 % 3 = 3. The first refused text stops the
            // loop, and the cells put before it keep their new values.
            for (int32_t i = 0; i < rows * columns && !*err; ++i)
                put(__func__, t, row + i / columns, column + i % columns, texts[i], exclusiveChanged, err);
            // Called after a refused text too, so a program that began something in the start
            // callback can finish it. The cells are not read again here.
            if (t->multiEnd)
                omlForeign([&] { reinterpret_cast<Keui_MultiPutCallback>(t->multiEnd)(table, t->multiInfo); });
        }
    } OML_NO_ROOM(__func__, err)
}

extern "C" void ktc_CASelectRows(Koml_Part *table, const int32_t *rows, int32_t count, Kerr_ErrorReport **err)
{
    KERR_CLEAR(err);
    Table *t = usable(__func__, table, err);
    if (!t) return;
    try {
        // The new choice is built aside and swapped in, so running out of memory leaves the old
        // selection. Rows outside the table are dropped and duplicates merge: in a table of 5
        // rows, 3, 3, 9 selects row 3 alone. Null rows or a count of 0 clear the selection.
        std::set<int32_t> chosen;
        for (int32_t i = 0; rows && i < count; ++i)
            if (rows[i] >= 0 && rows[i] < t->rows) chosen.insert(rows[i]);
        t->selection.rows.swap(chosen);
        {
            OmlCommandScope scope;
            if (t->selectCallback)
                omlForeign([&] {
                    reinterpret_cast<Keui_SelectCallback>(t->selectCallback)(table, &t->selection, t->selectInfo);
                });
        }
    } OML_NO_ROOM(__func__, err)
}

extern "C" void ktc_CAScrollTo(Koml_Part *table, int32_t row, int32_t column, Kerr_ErrorReport **err)
{
    KERR_CLEAR(err);
    Table *t = usable(__func__, table, err);
    if (!t) return;
    if (row < 0 || column < 0 || row >= t->rows || column >= t->columns) {
        KERR_RAISE(err, 2, nullptr, "Cell (%d, %d) is outside the table of %d x %d", (int)row, (int)column,
                   (int)t->rows, (int)t->columns);
        return;
    }
    /* the scroll bars stop where the last rows and columns fill the window */
    const int32_t lastTop = t->rows > t->visibleRows ? t->rows - t->visibleRows : 0;
    // With 100 columns and 8 visible the last left column is 92, so scrolling to 95 stops there. A
    // table that fits in its window stays at 0.
    const int32_t lastLeft = t->columns > t->visibleColumns ? t->columns - t->visibleColumns : 0;
    t->top = row < lastTop ? row : lastTop;
    t->left = column < lastLeft ? column : lastLeft;
    try {
        fetchAll(t);
    } OML_NO_ROOM(__func__, err)
}

// The order is top row, left column, visible rows, visible columns. Without a table the array is
// left untouched.
extern "C" void ktc_CAVisibleWindow(Koml_Part *table, int32_t window[4])
{
    Table *t = tableOf(table);
    if (!t || !window) return;
    window[0] = t->top;
    window[1] = t->left;
    window[2] = t->visibleRows;
    window[3] = t->visibleColumns;
}

// Works only after the "deleteenable" flag was set to non-zero. The table removes nothing itself:
// the callback has to change the data, set a new row count and update the cells.
extern "C" void ktc_CADelete(Koml_Part *table, Kerr_ErrorReport **err)
{
    KERR_CLEAR(err);
    Table *t = usable(__func__, table, err);
    if (!t) return;
    if (!flagOf(t, "deleteenable")) {
        KERR_RAISE(err, 2, nullptr, "Deleting is not enabled in %s", table->name.c_str());
        return;
    }
    {
        OmlCommandScope scope;
        if (t->deleteCallback)
            omlForeign([&] { reinterpret_cast<Keui_InfoCallback>(t->deleteCallback)(t->deleteInfo); });
    }
}

// Null means the cell has no stored text, for example outside the matrix window; an empty cell
// gives "". The pointer belongs to the table and holds only until the cell is fetched again or its
// text is dropped.
extern "C" const char *ktc_CACellText(Koml_Part *table, int32_t row, int32_t column)
{
    Table *t = tableOf(table);
    if (!t) return nullptr;
    auto it = t->shown.find({row, column});
    return it == t->shown.end() ? nullptr : it->second.c_str();
}

// Counts the get callback calls since the table was installed, which shows how few cells matrix
// mode reads. Exclusive columns and columns without a callback add nothing.
extern "C" int32_t ktc_CAFetchCount(Koml_Part *table)
{
    Table *t = tableOf(table);
    return t ? t->fetches : 0;
}

extern "C" const char *ktc_CAColumnSetting(Koml_Part *table, int32_t column, const char *key)
{
    Table *t = tableOf(table);
    if (!t || !key || column < 0) return nullptr;
    // Asking about a column that was never set up gives null instead of letting columnAt create
    // it. In matrix mode each column number answers with the shared setting.
    if (!t->matrix && (size_t)column >= t->cols.size()) return nullptr;
    const Column &c = columnAt(t, column);
    std::string k = key;
    if (k == "title") t->scratch = c.title;
    else if (k == "type") t->scratch = c.type;
    else if (k == "format") t->scratch = c.format;
    else if (k == "defaultformat") t->scratch = c.defaultFormat;
    else if (k == "justify") t->scratch = c.justify;
    else if (k == "width") t->scratch = std::to_string(c.width);
    else if (k == "editable") t->scratch = std::to_string(c.editable);
    else return nullptr;
    // The next successful call overwrites this text, so a caller that needs two settings at once
    // has to copy the first.
    return t->scratch.c_str();
}

extern "C" int32_t ktc_CAInstalled(Koml_Part *table) { return tableOf(table) ? 1 : 0; }
