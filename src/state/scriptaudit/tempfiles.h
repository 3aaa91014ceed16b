// The temporary files of the advisory script audit.
//
// The audit writes its scratch files as .zolvane/.script-audit.<n>.tmp
// inside the folder it examines. They are never part of a user's state, so
// captures recognise and skip them.
#pragma once

#include <string_view>

namespace zv::scriptaudit {

// True when the path's parent folder is named ".zolvane" (any letter case)
// and its last element, lower-cased, is ".script-audit." followed by one to
// ten ASCII digits and ".tmp".
bool IsSnapshotTempPath(std::string_view path);

}  // namespace zv::scriptaudit
