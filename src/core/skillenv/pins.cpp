/*
 * Checks package specs and skill entrypoint paths, returning an error for the first rule broken.
 * Both kinds of check build up in layers: a spec passes the shared checks, then its ecosystem's
 * pattern, then the exact-version test; a path is checked as text, then joined to the skill
 * directory, then resolved through its links on disk. Each outer function calls the one before it,
 * so callers need only the strictest they want. Path errors all carry ErrUnsafeEntrypointPath.
 */
#include "core/skillenv/pins.h"

#include <re2/re2.h>

#include <algorithm>
#include <array>
#include <cctype>

#include "base/pathx/pathx.h"
#include "base/strutil/strutil.h"
#include "platform/fsutil/errors.h"
#include "platform/fsutil/file.h"
#include "platform/fsutil/resolve.h"

namespace zv::skillenv {

ZV_DEFINE_SENTINEL(ErrUnsafeEntrypointPath, "skillenv: unsafe entrypoint path")

namespace {

// Entries must be lowercase, because ValidateCommon lowers the spec before comparing.
constexpr std::array<std::string_view, 14> kDangerousPrefixes = {
    "git+",  "git:",       "file:", "http://", "https://", "github:", "npm:",
    "workspace:", "link:", "ssh:",  "vcs:",    "svn+",     "hg+",     "bzr+"};

bool FullMatch(std::string_view text, const re2::RE2& re) {
  return re2::RE2::FullMatch(re2::StringPiece(text.data(), text.size()), re);
}

// Accepts a bare name as well as ranges such as "pkg[extra]>=1.0,<2"; exactness is tested later.
// The pattern is compiled on first use and never freed, so it stays valid during program exit. The
// other patterns work the same way.
const re2::RE2& PythonSpecPattern() {
  static const re2::RE2* re = new re2::RE2(
      R"(^[A-Za-z0-9][A-Za-z0-9._-]*(\[[A-Za-z0-9,_-]+\])?(([<>!=~]=?|===)[A-Za-z0-9._\-+*]+(,([<>!=~]=?|===)[A-Za-z0-9._\-+*]+)*)?$)");
  return *re;
}
// The scope and the version are both optional, and ranges still pass here: "@scope/pkg@^1.2.0"
// matches.
const re2::RE2& NodeSpecPattern() {
  static const re2::RE2* re = new re2::RE2(
      R"(^(@[a-z0-9][a-z0-9._-]*/)?[a-z0-9][a-z0-9._-]*(@[A-Za-z0-9._\-+~^*<>=!]+)?$)");
  return *re;
}
// "2" and "2.0.1" match; "2.*" does not, since '*' is not in the set.
const re2::RE2& PythonExactVersion() {
  static const re2::RE2* re = new re2::RE2(R"(^[0-9][0-9A-Za-z.\-+]*$)");
  return *re;
}
// Needs all three numbers: "1.2.3" and "1.2.3-beta.1" match, "1.2" and "1.2.x" do not.
const re2::RE2& NodeExactVersion() {
  static const re2::RE2* re = new re2::RE2(R"(^[0-9]+\.[0-9]+\.[0-9]+([\-+][0-9A-Za-z.\-]+)?$)");
  return *re;
}

// The checks both ecosystems share, in the order their messages rank.
Error ValidateCommon(std::string_view spec) {
  std::string q = strutil::Quote(spec);
  if (spec.empty()) return Errorf("invalid package spec {}: empty string", q);
  // A command-line tool could take such a spec for an option instead of a package.
  if (spec.front() == '-')
    return Errorf("invalid package spec {}: flag injection (starts with '-')", q);
  // The list has nine characters; the length of 10 takes in the literal's closing NUL, so a NUL
  // byte in the spec is rejected too.
  if (spec.find_first_of(std::string_view(";&|$`\n\r \t", 10)) != std::string_view::npos)
    return Errorf("invalid package spec {}: contains shell metacharacter or whitespace", q);
  std::string lower(spec);
  std::transform(lower.begin(), lower.end(), lower.begin(),
                 [](unsigned char c) { return static_cast<char>(std::tolower(c)); });
  for (std::string_view prefix : kDangerousPrefixes)
    if (lower.starts_with(prefix))
      return Errorf("invalid package spec {}: dangerous scheme prefix {}", q,
                    strutil::Quote(prefix));
  return {};
}

// The name and version of a split at sep, when the split counts: the
// version holds no ',' and the name no comparison character.
bool SplitPin(std::string_view spec, std::string_view sep, std::string_view* name,
              std::string_view* version) {
  // Splits at the first sep and sets the outputs only on success. "pkg==1.0,<2" fails on the comma
  // in the version, and "pkg>=1==2" on the '>' in the name.
  size_t at = spec.find(sep);
  if (at == std::string_view::npos) return false;
  std::string_view n = spec.substr(0, at), v = spec.substr(at + sep.size());
  if (v.find(',') != std::string_view::npos) return false;
  if (n.find_first_of("<>=!~") != std::string_view::npos) return false;
  *name = n;
  *version = v;
  return true;
}

std::string AfterBackslashes(std::string_view p) {
  std::string s(p);
  std::replace(s.begin(), s.end(), '\\', '/');
  return s;
}

// Expects a cleaned path, where any leftover ".." stands at the front. A name such as "..data" is
// not an escape.
bool Escapes(std::string_view rel) { return rel == ".." || rel.starts_with("../"); }

// The entrypoint with its links resolved. A missing entrypoint inside a
// skill directory that exists keeps its missing names below the longest
// ancestor that resolved, so that ancestor's links are still followed.
Result<std::string> ResolveLinks(const std::string& path, const std::string& skill_dir) {
  auto whole = fsutil::Realpath(path);
  // Only a not-found error goes on to the fallback; a permission error or a link loop is returned
  // as it is.
  if (whole.ok() || !fsutil::IsNotExist(whole.error())) return whole;
  if (!fsutil::Stat(skill_dir).ok()) return whole;
  auto r = fsutil::ResolveMissingTail(path);
  if (!r.ok()) return r.error();
  return r->path;
}

}  // namespace

Error ValidatePythonPackage(std::string_view spec) {
  if (Error e = ValidateCommon(spec)) return e;
  if (!FullMatch(spec, PythonSpecPattern()))
    return Errorf("invalid package spec {}: does not match PEP 508 name/version format",
                  strutil::Quote(spec));
  return {};
}

Error ValidateNodePackage(std::string_view spec) {
  if (Error e = ValidateCommon(spec)) return e;
  if (!FullMatch(spec, NodeSpecPattern()))
    return Errorf("invalid package spec {}: does not match npm name format",
                  strutil::Quote(spec));
  return {};
}

Error RequireExactPythonPin(std::string_view spec) {
  if (Error e = ValidatePythonPackage(spec)) return e;
  std::string_view name, version;
  // "===" has to be tried first: splitting "pkg===1.0" at "==" would leave "=1.0", which is no
  // exact version.
  bool split = SplitPin(spec, "===", &name, &version) || SplitPin(spec, "==", &name, &version);
  if (split && !name.empty()) {
    if (!FullMatch(version, PythonExactVersion()))
      return Errorf("unpinned dependency {}: version {} is a range/wildcard, not an exact pin",
                    strutil::Quote(spec), strutil::Quote(version));
    return {};
  }
  // Cuts the name out for the hint. With no operator or bracket, find_first_of returns npos and
  // min falls back to the whole spec, so "requests" suggests "requests==1.2.3".
  std::string_view base = spec.substr(0, std::min(spec.find_first_of("<>=!~["), spec.size()));
  return Errorf("unpinned dependency {}: pin to an exact version (e.g. {}==1.2.3) or commit a "
                "lockfile",
                strutil::Quote(spec), base);
}

Error RequireExactNodePin(std::string_view spec) {
  if (Error e = ValidateNodePackage(spec)) return e;
  size_t at = spec.rfind('@');
  if (at == std::string_view::npos || at == 0)
    return Errorf("unpinned dependency {}: pin to an exact version (e.g. {}@1.2.3) or commit a "
                  "lockfile",
                  strutil::Quote(spec), spec);
  std::string_view version = spec.substr(at + 1);
  if (!FullMatch(version, NodeExactVersion()))
    return Errorf("unpinned dependency {}: version {} is a range/wildcard, not an exact pin",
                  strutil::Quote(spec), strutil::Quote(version));
  return {};
}

// Works on the text alone and never touches the disk. Windows forms are refused on every platform.
Error ValidateEntrypointPath(std::string_view entrypoint) {
  const Error& unsafe = ErrUnsafeEntrypointPath();
  std::string q = strutil::Quote(entrypoint);
  if (entrypoint.empty()) return Errorf("{}: empty path", unsafe);
  if (entrypoint.find('\0') != std::string_view::npos)
    return Errorf("{}: contains NUL byte", unsafe);
  if (pathx::IsAbs(entrypoint)) return Errorf("{}: absolute path {}", unsafe, q);
  if (entrypoint.front() == '/' || entrypoint.front() == '\\')
    return Errorf("{}: leading separator {}", unsafe, q);
  // Catches "C:run.py" too, which has no separator after the colon. The test below 0x80 keeps out
  // bytes that isalpha accepts in some locales.
  if (entrypoint.size() >= 2 && entrypoint[1] == ':' &&
      std::isalpha(static_cast<unsigned char>(entrypoint[0])) &&
      static_cast<unsigned char>(entrypoint[0]) < 0x80)
    return Errorf("{}: drive-letter path {}", unsafe, q);
  // Turning backslashes into slashes first lets Clean see every "..": "a\..\..\b" becomes "../b"
  // and is refused.
  std::string cleaned = pathx::Clean(AfterBackslashes(entrypoint));
  if (Escapes(cleaned)) return Errorf("{}: escapes skill dir {}", unsafe, q);
  // "a/.." ends up here, as it names the skill directory itself.
  if (cleaned == "." || cleaned.empty()) return Errorf("{}: empty after clean {}", unsafe, q);
  return {};
}

Result<std::string> ResolveEntrypoint(const std::string& skill_dir, std::string_view entrypoint) {
  const Error& unsafe = ErrUnsafeEntrypointPath();
  if (Error e = ValidateEntrypointPath(entrypoint)) return e;
  std::string joined = pathx::Join({skill_dir, entrypoint});
  // Checks the joined result again, relative to the skill directory. Links are not followed here;
  // that is left to ResolveEntrypointSafe.
  auto rel = pathx::Rel(pathx::Clean(skill_dir), joined);
  if (!rel.ok()) return Errorf("{}: rel: {}", unsafe, rel.error().Message());
  if (Escapes(*rel)) return Errorf("{}: resolves outside skill dir", unsafe);
  return joined;
}

Result<std::string> ResolveEntrypointSafe(const std::string& skill_dir,
                                          std::string_view entrypoint) {
  const Error& unsafe = ErrUnsafeEntrypointPath();
  auto joined = ResolveEntrypoint(skill_dir, entrypoint);
  if (!joined.ok()) return joined.error();
  auto resolved = ResolveLinks(*joined, skill_dir);
  if (!resolved.ok()) return Errorf("{}: eval symlinks: {}", unsafe, resolved.error().Message());
  // The directory must be resolved as well: if it is reached through a link, the resolved
  // entrypoint would otherwise seem to lie outside it.
  auto dir = fsutil::Realpath(skill_dir);
  if (!dir.ok()) return Errorf("{}: eval skill dir: {}", unsafe, dir.error().Message());
  auto rel = pathx::Rel(*dir, *resolved);
  if (!rel.ok()) return Errorf("{}: rel resolved: {}", unsafe, rel.error().Message());
  if (Escapes(*rel)) return Errorf("{}: symlink escapes skill dir", unsafe);
  // The caller gets the path with its links resolved, which can differ from what ResolveEntrypoint
  // returns. The entrypoint itself may not exist yet.
  return *resolved;
}

}  // namespace zv::skillenv
