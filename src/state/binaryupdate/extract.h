// Turning a verified release artifact into the executable to install: the
// bytes themselves for the direct formats, one entry of a zip or tar.gz
// archive otherwise. Works in memory and writes nothing.
//
// Only regular-file entries are taken, from zip as from tar: a link entry
// named like the executable would install its link text. An entry whose
// path holds ".." anywhere is skipped, and one over 1 GiB is refused rather
// than installed cut short.
#pragma once

#include <cstdint>
#include <string>
#include <string_view>

#include "base/errors/result.h"
#include "state/binaryupdate/document.h"

namespace zv::binaryupdate {

struct ExtractedExecutable {
  std::string name;
  std::string bytes;
  uint32_t perm = 0;  // the low nine mode bits
};

// The executable names this platform's artifacts default to.
std::string DefaultCLIExecutableName();  // "zv" ("zv.exe" on Windows)
std::string DefaultGUIExecutableName();  // "zv-gui" ("zv-gui.exe" on Windows)

Result<ExtractedExecutable> ExtractCLIBinary(std::string_view bytes, const Artifact& a);
Result<ExtractedExecutable> ExtractGUIBinary(std::string_view bytes, const Artifact& a);

Result<ExtractedExecutable> ExtractBinaryFromTarGZ(const std::string& name, std::string_view bytes);
Result<ExtractedExecutable> ExtractBinaryFromZip(const std::string& name, std::string_view bytes);

}  // namespace zv::binaryupdate
