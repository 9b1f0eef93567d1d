// Rectangles and images against the module's limits.
#include "tools/request_limits.h"

#include <algorithm>

#include "tools/report.h"

// Checks a rectangle or a whole image against what the module takes and words the refusal; an
// empty string means no objection. Corners may come in either order, as x, y, x, y: 9,5,2,7
// becomes left 2, top 5, right 9, bottom 7, all inclusive. Checks use that ordered form, while
// messages quote the corners as given.
Rect OrderedRect(const uint16_t given[4]) {
    Rect rect;
    rect.left = std::min(given[0], given[2]);
    rect.right = std::max(given[0], given[2]);
    rect.top = std::min(given[1], given[3]);
    rect.bottom = std::max(given[1], given[3]);
    return rect;
}

std::string RectText(const uint16_t given[4]) { return Format("%u,%u,%u,%u", given[0], given[1], given[2], given[3]); }

std::string BeyondModuleLimits(int width, int height, const char *verb, bool offerResize) {
    const bool wide = width > MODULE_COLUMNS;
    const bool tall = height > MODULE_ROWS;
    if (!wide && !tall) return "";
    const std::string columns = Format("wider than the %d columns", MODULE_COLUMNS);
    const std::string rows = Format("taller than the %d rows", MODULE_ROWS);
    const std::string what = wide && tall ? columns + " and " + rows : wide ? columns : rows;
    const char *part = wide && tall ? "top left" : wide ? "left" : "top";
    std::string resize;
    if (offerResize) {
        // Only a side over its limit is named, so an image that is just too wide gets a box
        // without a height.
        const std::string box = wide && tall ? Format("%dx%d", MODULE_COLUMNS, MODULE_ROWS)
                                : wide       ? Format("%dx", MODULE_COLUMNS)
                                             : Format("x%d", MODULE_ROWS);
        resize = "--resize " + box + " scales it to fit, ";
    }
    // The corner is inclusive, hence the - 1; a side within its limit stays whole, so 300 such
    // rows end at 299.
    return Format("%s the module %s: %s--rect 0,0,%d,%d %s its %s part", what.c_str(), verb, resize.c_str(),
                  std::min(width, MODULE_COLUMNS) - 1, std::min(height, MODULE_ROWS) - 1, verb, part);
}

std::string RectProblem(const uint16_t given[4], int width, int height, int columnLimit, const char *verb) {
    const Rect rect = OrderedRect(given);
    const std::string text = "--rect " + RectText(given);
    const bool pastRight = rect.right >= width;
    const bool pastBottom = rect.bottom >= height;
    // Tested before the module's limits, so a rectangle past both is told of the image's edge.
    // With a width of 100, right 99 passes and 100 fails.
    if (pastRight || pastBottom) {
        const char *edges = pastRight && pastBottom ? "right and bottom edges"
                            : pastRight             ? "right edge"
                                                    : "bottom edge";
        return Format("%s reaches past the image's %s: the image is %d x %d pixels (columns 0 to %d, rows 0 to %d)",
                      text.c_str(), edges, width, height, width - 1, height - 1);
    }
    // The caller sets the column limit, while rows are held to MODULE_ROWS; when both are
    // exceeded, only the column is reported.
    if (rect.right >= columnLimit) {
        return Format("%s reaches column %d; the module %s columns 0 to %d only", text.c_str(), rect.right, verb,
                      columnLimit - 1);
    }
    if (rect.bottom >= MODULE_ROWS) {
        return Format("%s reaches row %d; the module %s rows 0 to %d only", text.c_str(), rect.bottom, verb,
                      MODULE_ROWS - 1);
    }
    return "";
}
