#include "core/preferences/preferences.h"

#include <fmt/format.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <set>

#include "base/json/json.h"
#include "base/pathx/pathx.h"
#include "base/strutil/strutil.h"
#include "core/kitsource/kitsource.h"
#include "core/projects/discover.h"
#include "runtime/fsutil/errors.h"
#include "runtime/fsutil/file.h"
#include "runtime/userenv/userenv.h"

namespace zv::preferences {
namespace {

constexpr size_t kMaxBytes = 1048576;

bool SegmentOK(std::string_view seg) {
  if (seg.empty()) return false;
  auto alnum = [](char c) {
    return (c >= 'A' && c <= 'Z') || (c >= 'a' && c <= 'z') || (c >= '0' && c <= '9');
  };
  if (!alnum(seg.front())) return false;
  for (char c : seg)
    if (!alnum(c) && c != '.' && c != '_' && c != ':' && c != '-') return false;
  return true;
}

Error ValidateItemName(std::string_view name) {
  const Error& bad = ErrInvalidDisableKey();
  if (name.empty()) return Errorf("{}: empty item name", bad);
  if (name.find('\0') != std::string_view::npos) return Errorf("{}: item name contains NUL", bad);
  if (name.find('\\') != std::string_view::npos)
    return Errorf("{}: item name contains backslash", bad);
  if (name.front() == '/') return Errorf("{}: item name must be relative", bad);
  if (pathx::Clean(name) != name || name == ".") return Errorf("{}: item name must be clean", bad);
  for (const auto& seg : strutil::Split(std::string(name), "/")) {
    if (seg.empty() || seg == "." || seg == "..")
      return Errorf("{}: item name contains invalid path segment", bad);
    if (!SegmentOK(seg))
      return Errorf("{}: item name segment {} has unsupported characters", bad,
                    strutil::Quote(seg));
  }
  return {};
}

// At most three parts: the name keeps any further "/".
std::vector<std::string> SplitKey(const std::string& key) {
  std::vector<std::string> out;
  size_t a = key.find('/');
  if (a == std::string::npos) return {key};
  size_t b = key.find('/', a + 1);
  if (b == std::string::npos) return {key.substr(0, a), key.substr(a + 1)};
  return {key.substr(0, a), key.substr(a + 1, b - a - 1), key.substr(b + 1)};
}

std::string CanonicalLegacyKey(const std::string& key) {
  auto p = SplitKey(key);
  if (p.size() == 3 && p[1] == "skills" && p[2].rfind("zv:", 0) == 0)
    return p[0] + "/skills/zv-" + p[2].substr(3);
  return key;
}

Error ValidateDisableKey(const std::string& key) {
  auto p = SplitKey(key);
  if (p.size() < 3) return Errorf("{}: must match {{kit_id}}/{{type}}/{{name}}", ErrInvalidDisableKey());
  auto k = DisableKey(p[0], p[1], p[2]);
  return k.ok() ? Error{} : k.error();
}

Result<std::vector<std::string>> Normalize(const std::vector<std::string>& keys) {
  std::vector<std::string> out;
  std::set<std::string> seen;
  for (const auto& k : keys)
    if (Error e = ValidateDisableKey(k)) return e;
  for (const auto& k : keys) {
    std::string c = CanonicalLegacyKey(k);
    if (seen.insert(c).second) out.push_back(c);
  }
  std::sort(out.begin(), out.end());
  return out;
}

}  // namespace

const Error& ErrInvalidDisableKey() {
  static const Error e = Error::Sentinel("preferences: invalid disable key");
  return e;
}
const Error& ErrMalformedManifest() {
  static const Error e = Error::Sentinel("preferences: malformed manifest");
  return e;
}
const Error& ErrUnsupportedSchemaVersion() {
  static const Error e = Error::Sentinel("preferences: unsupported schema version");
  return e;
}
const Error& ErrProjectScopeRequiresProject() {
  static const Error e =
      Error::Sentinel("preferences: project scope requires a Zolvane project");
  return e;
}

std::vector<std::string> Manifest::List() const {
  auto n = Normalize(Disabled);
  return n.ok() ? *n : Disabled;
}

Result<std::string> DisableKey(std::string_view kit, std::string_view type,
                               std::string_view name) {
  if (!kitsource::IsValidKitID(kit))
    return Errorf("{}: {}", ErrInvalidDisableKey(),
                  fmt::format("invalid kit id {}", strutil::Quote(kit)));
  static const char* kTypes[] = {"agents", "commands", "hooks", "rules", "skills"};
  if (std::find(std::begin(kTypes), std::end(kTypes), type) == std::end(kTypes))
    return Errorf("{}: unknown item type {}", ErrInvalidDisableKey(), strutil::Quote(type));
  if (Error e = ValidateItemName(name)) return e;
  std::string n(name);
  if (type == "skills") {
    if (n.rfind("zv:", 0) == 0) n = n.substr(3);
    if (n.rfind("zv-", 0) != 0) n = "zv-" + n;
  }
  return fmt::format("{}/{}/{}", kit, type, n);
}

Result<Manifest> Load(const std::string& path) {
  auto data = fsutil::ReadFile(path);
  if (!data.ok()) {
    if (fsutil::IsNotExist(data.error())) return Manifest{};
    return Errorf("preferences: read: {}", data.error());
  }
  if (data->size() > kMaxBytes)
    return Errorf("{}: exceeds {} bytes", ErrMalformedManifest(), kMaxBytes);
  auto v = json::Decode(*data);
  if (!v.ok()) return Errorf("{}: {}", ErrMalformedManifest(), v.error().Message());
  if (!v->is_object()) return Errorf("{}: {}", ErrMalformedManifest(), "not a JSON object");
  int64_t version = 0;
  if (const json::Value* sv = v->Get("schema_version"); sv && !sv->is_null()) {
    if (!sv->is_number() || !sv->GetInt64(&version))
      return Errorf("{}: {}", ErrMalformedManifest(), "schema_version is not an integer");
  }
  if (version != 1)
    return Errorf("{}: got {}, want {}; requires a preferences migration",
                  ErrUnsupportedSchemaVersion(), version, 1);
  Manifest m;
  if (const json::Value* d = v->Get("disabled"); d && !d->is_null()) {
    if (!d->is_array()) return Errorf("{}: {}", ErrMalformedManifest(), "disabled is not a list");
    for (const auto& k : d->as_array()) {
      if (!k.is_string())
        return Errorf("{}: {}", ErrMalformedManifest(), "disabled holds a non-string");
      m.Disabled.push_back(k.as_string());
    }
  }
  ZV_ASSIGN_OR_RETURN(m.Disabled, Normalize(m.Disabled));
  return m;
}

Result<std::string> ResolvePreferencesPath(std::string_view scope, const std::string& project_dir,
                                           const std::string& start_dir) {
  if (scope == "global") {
    auto home = userenv::Home();
    if (!home.ok()) return Errorf("preferences: resolve home dir: {}", home.error());
    return pathx::Join({*home, "preferences.json"});
  }
  if (scope != "project") return Errorf("preferences: unknown scope {}", strutil::Quote(scope));
  auto cwd = [](std::string* out) -> Error {
    char buf[4096];
    if (::getcwd(buf, sizeof buf) == nullptr)
      return Errorf("preferences: cwd: {}", fsutil::Errno(errno));
    *out = buf;
    return {};
  };
  if (!project_dir.empty()) {
    std::string abs = project_dir;
    if (!pathx::IsAbs(abs)) {
      std::string wd;
      if (Error e = cwd(&wd)) return Errorf("preferences: project dir: {}", e);
      abs = pathx::Join({wd, abs});
    }
    return pathx::Join({pathx::Clean(abs), ".zolvane", "preferences.json"});
  }
  std::string start = start_dir;
  if (start.empty())
    if (Error e = cwd(&start)) return e;
  auto project = projects::Discover(start);
  if (!project.ok()) {
    if (errors::Is(project.error(), projects::ErrNoProject())) return ErrProjectScopeRequiresProject();
    return project.error();
  }
  return pathx::Join({*project, ".zolvane", "preferences.json"});
}

}  // namespace zv::preferences
