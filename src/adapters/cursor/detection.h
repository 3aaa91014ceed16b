// Where a refresh finds Cursor's project install of a kit beside the
// markers in its lifecycle folder: the ownership index in the project's
// .zolvane folder.
#pragma once

#include <string>

namespace zv::cursor {

bool ProjectInstallEvidence(const std::string& project, const std::string& kit);

}  // namespace zv::cursor
