/*
 * Recognises the script audit's scratch files from the path text alone, without touching the disk.
 */
#include "state/scriptaudit/tempfiles.h"

#include <string>

#include "base/pathx/pathx.h"
#include "base/strutil/strutil.h"

namespace zv::scriptaudit {

bool IsSnapshotTempPath(std::string_view path) {
  if (strutil::ToLower(pathx::Base(pathx::Dir(path))) != ".zolvane") return false;
  std::string name = strutil::ToLower(pathx::Base(path));
  constexpr std::string_view kPrefix = ".script-audit.";
  constexpr std::string_view kSuffix = ".tmp";
  if (!strutil::HasPrefix(name, kPrefix) || !strutil::HasSuffix(name, kSuffix)) return false;
  // Prefix and suffix can share a dot: ".script-audit.tmp" passes both tests with 17 characters,
  // one short of 14 + 4, and the subtraction below would then wrap around.
  if (name.size() < kPrefix.size() + kSuffix.size()) return false;
  std::string_view digits =
      std::string_view(name).substr(kPrefix.size(), name.size() - kPrefix.size() - kSuffix.size());
  if (digits.empty() || digits.size() > 10) return false;
  for (char c : digits)
    if (c < '0' || c > '9') return false;
  return true;
}

}  // namespace zv::scriptaudit
