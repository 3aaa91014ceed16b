/*
 * Decides from a path's name alone, without opening the file, whether it is text, by looking its
 * extension up in a fixed list.
 */
#include "adapters/framework/textpath.h"

#include <string>

#include "base/strutil/strutil.h"

namespace zv::framework {

const std::vector<std::string_view>& BinaryExtensions() {
  static const std::vector<std::string_view> v = {
      ".png",  ".jpg", ".jpeg", ".gif", ".webp", ".ico",   ".pdf", ".zip",    ".gz",     ".tar",
      ".wasm", ".bin", ".ttf",  ".otf", ".woff", ".woff2", ".db",  ".sqlite", ".sqlite3"};
  return v;
}

bool IsTextPath(std::string_view path) {
  size_t sep = path.find_last_of("/\\");
  size_t dot = path.rfind('.');
  // A dot before the last separator belongs to a folder, so "v1.2/LICENSE" has no extension.
  if (dot == std::string_view::npos || (sep != std::string_view::npos && dot < sep)) return true;
  std::string ext = strutil::ToLower(path.substr(dot));
  for (std::string_view b : BinaryExtensions())
    if (ext == b) return false;
  return true;
}

}  // namespace zv::framework
