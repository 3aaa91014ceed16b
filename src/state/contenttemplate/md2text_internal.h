// Markdown markup taken out of a text, for channels that show plain text:
// links become "text (address)", headings, emphasis, strike-through and
// inline code lose their markers, rules and quote markers go. Nine patterns,
// compiled once, run one after the other over the whole text; the result is
// trimmed. Private to the package: the patterns are RE2's.
#pragma once

#include <string>
#include <string_view>

namespace zv::contenttemplate {

std::string MdToText(std::string_view text);

}  // namespace zv::contenttemplate
