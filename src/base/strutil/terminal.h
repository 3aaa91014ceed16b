// Text from a file someone else wrote (a repository's plans, a transcript)
// made safe to show on a terminal.
#pragma once

#include <string>
#include <string_view>

namespace zv::strutil {

// C0 control characters but tab and line feed, DEL and bytes that are not
// UTF-8 written as \xNN, C1 control characters as \uNNNN: the text cannot
// move the cursor, retitle the window or recolour what follows.
std::string TerminalSafe(std::string_view s);

}  // namespace zv::strutil
