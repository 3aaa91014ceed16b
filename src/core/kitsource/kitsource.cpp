#include "core/kitsource/kitsource.h"

#include <fmt/format.h>

#include "base/pathx/pathx.h"
#include "base/strutil/strutil.h"

namespace zv::kitsource {

const Error& ErrInvalidKitID() {
  static const Error e = Error::Sentinel("invalid kit id: must match ^[a-z0-9-]+$");
  return e;
}

const Error& ErrInvalidRelPath() {
  static const Error e =
      Error::Sentinel("invalid relPath: must be clean, relative, and contain no '..' segments");
  return e;
}

const Error& ErrPathEscape() {
  // A refusal of an unsafe path: reported with the security code.
  static const Error e = Error::Sentinel("path escape: resolved path is outside kit source root")
                             .WithJSONCode("security_violation");
  return e;
}

const Error& ErrReadLimit() {
  static const Error e = Error::Sentinel("kitsource: read limit exceeded");
  return e;
}

bool IsValidKitID(std::string_view id) {
  if (id.empty()) return false;
  for (char c : id) {
    bool ok = (c >= 'a' && c <= 'z') || (c >= '0' && c <= '9') || c == '-';
    if (!ok) return false;
  }
  return true;
}

Error KitID::Validate() const {
  if (IsValidKitID(id_)) return {};
  return Errorf("{}: {}", ErrInvalidKitID(), strutil::Quote(id_));
}

Error validateRelPath(std::string_view rel_path) {
  if (rel_path.empty()) return Errorf("{}: path is empty", ErrInvalidRelPath());
  std::string q = strutil::Quote(rel_path);
  if (rel_path.size() >= 2 && rel_path[1] == ':')
    return Errorf("{}: {} has a drive-letter prefix", ErrInvalidRelPath(), q);
  std::string clean = pathx::Clean(rel_path);
  if (!clean.empty() && clean[0] == '/')
    return Errorf("{}: {} is absolute", ErrInvalidRelPath(), q);
  if (clean == ".." || strutil::HasPrefix(clean, "../"))
    return Errorf("{}: {} contains '..' traversal", ErrInvalidRelPath(), q);
  return {};
}

bool ShouldSkipGeneratedRelPath(std::string_view rel_path) {
  if (!rel_path.empty() && rel_path[0] == '/') rel_path.remove_prefix(1);
  std::string clean = pathx::Clean(rel_path);
  std::vector<std::string> seg = strutil::Split(clean, "/");
  for (const std::string& s : seg)
    if (s == "__pycache__") return true;
  const size_t n = seg.size();
  const std::string& last = seg.empty() ? clean : seg.back();
  if (n >= 4 && seg[0] == "skills" && seg[2] == "scripts") {
    std::string lower = strutil::ToLower(last);
    if (lower == "package-lock.json" || lower == "pnpm-lock.yaml" || lower == "yarn.lock")
      return true;
  }
  if (n >= 3 && seg[0] == "skills" &&
      (seg[2] == "temp" || seg[2] == "coverage" || seg[2] == "plans"))
    return true;
  if (n >= 3 && seg[0] == "skills" && last == "coverage_output.txt") return true;
  size_t dot = last.rfind('.');
  if (dot != std::string::npos) {
    std::string ext = strutil::ToLower(std::string_view(last).substr(dot));
    if (ext == ".pyc" || ext == ".pyo") return true;
  }
  return false;
}

}  // namespace zv::kitsource
