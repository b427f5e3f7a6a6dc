/*
 * The exposed area of an image's level: the rows and columns inside the
 * plain border of a scanned film frame. The picture of a film camera lies
 * inside a border of unexposed film (the fiducial marks stand on it), and
 * the straight edge between them lies at the same place of every image of
 * the camera: a chip that straddles it correlates with the same edge in the
 * neighbour wherever the search puts it, a match fixed to the frame instead
 * of the ground. The matching stages keep their chips inside this area as
 * they keep them inside the layer.
 *
 * A side's border is the run of outer rows (columns at the left and right)
 * whose grey values are plain: their median absolute deviation from their
 * median is at most a quarter of that of the level's middle row or column,
 * whichever is larger, and the run reaches no deeper than an eighth of the
 * level. A level whose middle lines are themselves nearly plain, or whose
 * outer lines are not, is exposed to its edge: an image without a film
 * border keeps its whole layer.
 */
#include "blockkit/automatch/pairmatch.h"

#include <algorithm>
#include <cstdlib>

/* Median absolute deviation from the median of n grey values (reordered),
 * with room for n in `scratch`. */
static int32_t lineSpread(uint8_t *values, int32_t n, uint8_t *scratch)
{
    if (n <= 0) return 0;
    const int32_t mid = n / 2;
    std::nth_element(values, values + mid, values + n);
    const int32_t median = values[mid];
    for (int32_t i = 0; i < n; i++) scratch[i] = (uint8_t)std::abs((int32_t)values[i] - median);
    std::nth_element(scratch, scratch + mid, scratch + n);
    return scratch[mid];
}

namespace {

/* Reads one row or column of a level and gives its spread. Both buffers
 * hold the longer side and come from the toolkit heap (a refused one is a
 * report): a line is ordered in the buffer it is read into, the other one
 * serves as scratch. */
struct LineReader {
    const char *stage;
    TieLevel *level;
    Kimg_PixelRect *row, *column;

    /* the spread of row `index` (column when `isColumn`); -1 with a report */
    int32_t spread(bool isColumn, int32_t index, Kerr_ErrorReport **err)
    {
        const int32_t n = isColumn ? level->height : level->width;
        Kimg_PixelRect *buffer = isColumn ? column : row, *scratch = isColumn ? row : column;
        if (TieLevelRead(stage, level, isColumn ? index : 0, isColumn ? 0 : index, isColumn ? 1 : n,
                         isColumn ? n : 1, buffer, err))
            return -1;
        return lineSpread(buffer->data, n, scratch->data);
    }
};

} // namespace

/* The depth of one side's plain border: the number of outer lines, taken
 * from `first` by `step`, that are plain; 0 when the run reaches `limit`
 * lines. -1 with a report. */
static int32_t borderDepth(LineReader &reader, bool isColumn, int32_t first, int32_t step, int32_t limit,
                           int32_t plain, Kerr_ErrorReport **err)
{
    for (int32_t k = 0; k < limit; k++) {
        const int32_t s = reader.spread(isColumn, first + k * step, err);
        if (s < 0) return -1;
        if (s > plain) return k;
    }
    return 0;
}

extern "C" int32_t TieExposedArea(const char *stage, TieLevel *level, TiePixelArea *area, Kerr_ErrorReport **err)
{
    KERR_CLEAR(err);
    Kerr_ErrorReport *lerr = nullptr;
    const int32_t rows = level ? level->height : 0, columns = level ? level->width : 0;
    const TiePixelArea whole = {0, rows, 0, columns};
    if (level && level->exposed) {
        *area = *level->exposed;
        return 0;
    }
    *area = whole;
    if (rows < 16 || columns < 16) return 0;

    const int32_t longest = std::max(rows, columns);
    LineReader reader = {stage, level, nullptr, nullptr};
    reader.row = TieBufferCreate(stage, longest, 1, &lerr);
    if (!lerr) reader.column = TieBufferCreate(stage, 1, longest, &lerr);
    const int32_t middleRow = lerr ? -1 : reader.spread(false, rows / 2, &lerr);
    const int32_t middleColumn = lerr ? -1 : reader.spread(true, columns / 2, &lerr);
    const int32_t reference = std::max(middleRow, middleColumn);
    /* a plain picture tells no border from its own ground */
    if (!lerr && reference >= 4) {
        const int32_t plain = reference / 4;
        const int32_t top = borderDepth(reader, false, 0, 1, rows / 8, plain, &lerr);
        const int32_t bottom = lerr ? 0 : borderDepth(reader, false, rows - 1, -1, rows / 8, plain, &lerr);
        const int32_t left = lerr ? 0 : borderDepth(reader, true, 0, 1, columns / 8, plain, &lerr);
        const int32_t right = lerr ? 0 : borderDepth(reader, true, columns - 1, -1, columns / 8, plain, &lerr);
        if (!lerr) *area = TiePixelArea{top, rows - bottom, left, columns - right};
    }
    kimg_PixelRectDelete(reader.column, nullptr);
    kimg_PixelRectDelete(reader.row, nullptr);
    if (lerr) {
        *area = whole;
        tiePassUp(err, lerr);
        return -1;
    }
    return 0;
}
