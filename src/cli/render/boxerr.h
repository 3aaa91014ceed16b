// The rounded box that frames a failure on a wide colour terminal.
#pragma once

#include <string>
#include <string_view>
#include <vector>

#include "cli/term/theme.h"

namespace zv::render {

// The body framed in a rounded box `width` cells wide, drawn in the Error
// style of the styles: a top line carrying the title, one row per wrapped
// body line ("│ text │", padded to the width) and a bottom line. No final
// line feed. Below 10 cells the body comes back unframed. The title is never
// cut, so a title wider than the box makes only the top line longer.
std::string BoxRounded(std::string_view title, std::string_view body, int width,
                       const term::Styles& styles);

// One line word-wrapped to at most width cells: words longer than a line are
// broken, escape sequences count no cells and stay with their text. An empty
// line gives one empty piece.
std::vector<std::string> WrapCells(std::string_view line, int width);

}  // namespace zv::render
