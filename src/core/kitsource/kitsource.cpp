/*
 * Defines the kit source's error identities and the text-only rules for kit ids and kit-relative
 * paths. Nothing here touches the disk, so links are not seen: a path that passes ValidateRelPath
 * can still lead elsewhere once resolved. ShouldSkipGeneratedRelPath is a separate filter for
 * build leftovers and refuses nothing.
 */
#include "core/kitsource/kitsource.h"

#include <fmt/format.h>

#include "base/pathx/pathx.h"
#include "base/strutil/strutil.h"

namespace zv::kitsource {

const Error& ErrInvalidKitID() {
  // A function-local static is built once, on first use, even with several threads, so every
  // caller shares the same identity.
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
  // The loop below would accept an empty id. As neither '/' nor '.' is allowed, a valid id is
  // always one plain folder name.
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

Error ValidateRelPath(std::string_view rel_path) {
  if (rel_path.empty()) return Errorf("{}: path is empty", ErrInvalidRelPath());
  if (rel_path.size() >= 2 && rel_path[1] == ':')
    return Errorf("{}: {} has a drive-letter prefix", ErrInvalidRelPath(),
                  strutil::Quote(rel_path));
  // The checks below look at the cleaned form: a/../b becomes b and passes, while a/../../b
  // becomes ../b and is refused. A name such as ..foo is no climb and passes.
  std::string clean = pathx::Clean(rel_path);
  if (!clean.empty() && clean[0] == '/')
    return Errorf("{}: {} is absolute", ErrInvalidRelPath(), strutil::Quote(rel_path));
  if (clean == ".." || strutil::HasPrefix(clean, "../"))
    return Errorf("{}: {} contains '..' traversal", ErrInvalidRelPath(), strutil::Quote(rel_path));
  return {};
}

namespace {

// a equals the lower-case word once its ASCII capitals are lowered.
bool EqualsLowered(std::string_view a, std::string_view word) {
  // Equal sizes also keep word[i] in range below.
  if (a.size() != word.size()) return false;
  for (size_t i = 0; i < a.size(); ++i) {
    char c = a[i];
    if (c >= 'A' && c <= 'Z') c = static_cast<char>(c - 'A' + 'a');
    if (c != word[i]) return false;
  }
  return true;
}

}  // namespace

bool ShouldSkipGeneratedRelPath(std::string_view rel_path) {
  if (!rel_path.empty() && rel_path[0] == '/') rel_path.remove_prefix(1);
  // The segment views point into this string, so it must live until the last check.
  const std::string clean = pathx::Clean(rel_path);
  // The "/"-separated segments: the first, the third, the last and how
  // many.
  std::string_view seg0, seg2, last;
  size_t n = 0;
  // Returning false stops the iteration, so a __pycache__ segment at any depth skips the path.
  if (!strutil::ForEachField(clean, '/', [&](std::string_view seg) {
        if (seg == "__pycache__") return false;
        if (n == 0) seg0 = seg;
        if (n == 2) seg2 = seg;
        last = seg;
        ++n;
        return true;
      }))
    return true;
  // With skills/x/scripts/yarn.lock, n is 4, seg2 is scripts and last is yarn.lock, so it is
  // skipped. Deeper lock files match too, as only the last segment is compared.
  if (n >= 4 && seg0 == "skills" && seg2 == "scripts" &&
      (EqualsLowered(last, "package-lock.json") || EqualsLowered(last, "pnpm-lock.yaml") ||
       EqualsLowered(last, "yarn.lock")))
    return true;
  // Three segments are enough, so skills/x/temp itself matches as well as everything below it.
  if (n >= 3 && seg0 == "skills" && (seg2 == "temp" || seg2 == "coverage" || seg2 == "plans"))
    return true;
  if (n >= 3 && seg0 == "skills" && last == "coverage_output.txt") return true;
  const size_t dot = last.rfind('.');
  if (dot != std::string_view::npos) {
    // Only the final extension counts: a.PYC is skipped, a.pyc.txt is kept.
    const std::string_view ext = last.substr(dot);
    if (EqualsLowered(ext, ".pyc") || EqualsLowered(ext, ".pyo")) return true;
  }
  return false;
}

}  // namespace zv::kitsource
