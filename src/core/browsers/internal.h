// What the browsers' own files share and the package does not offer: the
// log line in the standard logger's form, and a kit's export entries.
#pragma once

#include <string>
#include <string_view>
#include <vector>

#include "core/browsers/browsers.h"
#include "core/kitloader/kitloader.h"

namespace zv::browsers {

// One line "2006/01/02 15:04:05 message" to the options' log (standard
// error when none).
void LogLine(const ListOptions& opts, std::string_view msg);

struct ExportEntry {
  std::string Name, Path;
};

// The export's map elements with a non-empty string name, in order, each
// with its path when that is a string; a value that is no list gives none.
std::vector<ExportEntry> Exports(const kitloader::Kit& kit, const std::string& kind);

}  // namespace zv::browsers
