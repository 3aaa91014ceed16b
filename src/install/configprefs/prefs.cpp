/*
 * Resolves preferences by layering the project's config.yaml over the user's and returning the
 * known sections in legacy camel-case spelling. ResolveScope drives this: it reads each file,
 * merges the trees, filters the sections, strips secret-named keys from extensions and converts
 * the key spelling last. The spelling helpers underneath let either form of a key match, and the
 * legacy importer uses them too. PlansDirName builds on the resolved result and falls back to a
 * default name whenever the configured one is unusable.
 */
#include "install/configprefs/prefs.h"

#include <fmt/format.h>
#include <limits.h>
#include <stdlib.h>
#include <unistd.h>

#include <algorithm>

#include "base/pathx/pathx.h"
#include "base/strutil/strutil.h"
#include "state/config/config.h"
#include "platform/fsutil/anchored.h"

namespace zv::configprefs {
namespace {

bool IsUpper(char c) { return c >= 'A' && c <= 'Z'; }
bool IsLowerAlpha(char c) { return c >= 'a' && c <= 'z'; }

using KeyFn = std::string (*)(std::string_view);

// Declared ahead because ConvertTree and ConvertValue call each other: one handles keys, the other
// finds objects inside values and arrays.
json::Value ConvertValue(const json::Value& v, KeyFn convert);

// Renames keys at each level with convert, except where keys are identifiers. With ToConfigKey,
// hooks.preCommit.timeoutMs becomes hooks.preCommit.timeout_ms: the hook's name stays and the
// setting below it changes. The exceptions go by the converted key at whatever depth it appears.
json::Value ConvertTree(const json::Value& tree, KeyFn convert) {
  if (!tree.is_object()) return tree;
  json::Object out;
  for (const auto& [key, value] : tree.as_object()) {
    std::string nk = convert(key);
    // The converted key is in snake case or camel case depending on the direction, so both forms
    // are tested.
    if (nk == "semantic_decision" || nk == "semanticDecision") {
      if (value.is_object()) {
        json::Object sd;
        for (const auto& [fk, fv] : value.as_object()) {
          if (fk == "consumers") {
            // Consumer names are copied verbatim, since renaming them would stop them matching the
            // names they are looked up by.
            sd.Set(fk, fv);
          } else {
            sd.Set(convert(fk), ConvertValue(fv, convert));
          }
        }
        out.Set(nk, json::Value(std::move(sd)));
      } else {
        out.Set(nk, value);
      }
    } else if (nk == "extensions") {
      // Extension trees are copied whole in both directions, which matches how the legacy importer
      // stores them.
      out.Set(nk, value);
    } else if (nk == "hooks" || nk == "skills") {
      if (value.is_object()) {
        json::Object named;
        for (const auto& [name, nv] : value.as_object()) named.Set(name, ConvertValue(nv, convert));
        out.Set(nk, json::Value(std::move(named)));
      } else {
        out.Set(nk, value);
      }
    } else {
      out.Set(nk, ConvertValue(value, convert));
    }
  }
  return json::Value(std::move(out));
}

json::Value ConvertValue(const json::Value& v, KeyFn convert) {
  if (v.is_object()) return ConvertTree(v, convert);
  if (v.is_array()) {
    json::Array items;
    for (const json::Value& item : v.as_array()) items.push_back(ConvertValue(item, convert));
    return json::Value(std::move(items));
  }
  return v;
}

// Drops a secret-named key together with everything below it, and looks inside arrays as well.
// {"apiKey": "x", "url": "y"} keeps only url.
json::Value WithoutSecretKeys(const json::Value& v) {
  if (v.is_object()) {
    json::Object out;
    for (const auto& [k, child] : v.as_object()) {
      if (IsSecretKey(k)) continue;
      out.Set(k, WithoutSecretKeys(child));
    }
    return json::Value(std::move(out));
  }
  if (v.is_array()) {
    json::Array items;
    for (const json::Value& item : v.as_array()) items.push_back(WithoutSecretKeys(item));
    return json::Value(std::move(items));
  }
  return v;
}

bool IsPreferenceSection(std::string_view key) {
  const auto& s = PreferenceSections();
  // extensions is a valid top-level key but not a fixed section, so it is accepted here and left
  // out of PreferenceSections().
  return key == "extensions" || std::find(s.begin(), s.end(), key) != s.end();
}

// Keeps the preference sections, each under its config spelling; a key
// already written in config spelling wins over a legacy one.
json::Value FilterPreferenceSections(const json::Value& tree) {
  json::Object out;
  if (!tree.is_object()) return json::Value(std::move(out));
  for (const auto& [key, value] : tree.as_object()) {
    std::string name;
    bool native = false;
    if (IsPreferenceSection(key)) {
      name = key;
      native = true;
    } else if (std::string ck = ToConfigKey(key); IsPreferenceSection(ck)) {
      name = ck;
    } else {
      continue;
    }
    // Makes the outcome independent of key order: a legacy key arriving second is skipped, while a
    // native key arriving second overwrites. codingLevel 1 with coding_level 2 gives 2 either way.
    if (!native && out.Has(name)) continue;
    out.Set(name, value);
  }
  return json::Value(std::move(out));
}

std::string Getwd() {
  char buf[PATH_MAX];
  if (::getcwd(buf, sizeof buf) == nullptr) return "";
  return buf;
}

// Recognises Unix, backslash and drive-letter forms on every platform, so a config file shared
// between systems is judged the same. Even the drive-relative C:plans counts as rooted.
bool IsRootedPlansDirValue(std::string_view v) {
  if (pathx::IsAbs(v)) return true;
  if (!v.empty() && (v[0] == '/' || v[0] == '\\')) return true;
  if (v.size() >= 2 && v[1] == ':' && (IsLowerAlpha(v[0]) || IsUpper(v[0]))) return true;
  return false;
}

}  // namespace

// Puts an underscore before each ASCII capital except a leading one, so runs of capitals are split
// letter by letter: baseURL becomes base_u_r_l, which ToLegacyKey turns back into baseURL.
std::string ToConfigKey(std::string_view key) {
  std::string out;
  out.reserve(key.size() + 4);
  for (size_t i = 0; i < key.size(); ++i) {
    char c = key[i];
    if (IsUpper(c)) {
      if (i > 0) out.push_back('_');
      out.push_back(static_cast<char>(c - 'A' + 'a'));
    } else {
      out.push_back(c);
    }
  }
  return out;
}

// Drops underscores and capitalises a lowercase letter that follows one. This cannot always be
// reversed: max_2x becomes max2x, which ToConfigKey leaves unchanged.
std::string ToLegacyKey(std::string_view key) {
  std::string out;
  out.reserve(key.size());
  bool upper_next = false;
  for (char c : key) {
    if (c == '_') {
      upper_next = true;
      continue;
    }
    if (upper_next && IsLowerAlpha(c)) {
      out.push_back(static_cast<char>(c - 'a' + 'A'));
    } else {
      out.push_back(c);
    }
    upper_next = false;
  }
  return out;
}

// Matches fragments anywhere in the key, ignoring case, so dbPassword and also max_tokens count as
// secret. The importer and the extensions filter share this test, so a new fragment changes both.
bool IsSecretKey(std::string_view key) {
  const std::string lower = strutil::ToLower(key);
  for (std::string_view frag : {"passphrase", "password", "secret", "token", "apikey", "api_key"}) {
    if (lower.find(frag) != std::string::npos) return true;
  }
  return false;
}

// Lists the given spelling first, then the config and legacy forms where they differ, so callers
// that stop at the first hit prefer an exact match. A mixed key such as aB_c yields three: aB_c,
// a_b_c and aBC.
std::vector<std::string> SpellingsOf(std::string_view key) {
  std::vector<std::string> out{std::string(key)};
  std::string ck = ToConfigKey(key);
  if (ck != key) out.push_back(ck);
  std::string lk = ToLegacyKey(key);
  if (lk != key) out.push_back(lk);
  return out;
}

// The returned pointer refers into tree, so it is usable only while that tree lives and is
// unchanged. Null means that no spelling was found or that tree is not an object.
const json::Value* LookupEitherSpelling(const json::Value& tree, std::string_view key) {
  if (!tree.is_object()) return nullptr;
  for (const std::string& s : SpellingsOf(key)) {
    if (const json::Value* v = tree.Get(s)) return v;
  }
  return nullptr;
}

json::Value ToConfigTree(const json::Value& tree) { return ConvertTree(tree, &ToConfigKey); }
json::Value ToLegacyTree(const json::Value& tree) { return ConvertTree(tree, &ToLegacyKey); }

const std::vector<std::string>& PreferenceSections() {
  static const std::vector<std::string> k = {"agent_models",
                                             "semantic_decision",
                                             "assertions",
                                             "coding_level",
                                             "content",
                                             "docs",
                                             "gemini",
                                             "hooks",
                                             "journal",
                                             "locale",
                                             "paths",
                                             "plan",
                                             "privacy_block",
                                             "project",
                                             "secret_store",
                                             "simplify",
                                             "skills",
                                             "skill_routing",
                                             "skill_self_improve",
                                             "statusline",
                                             "statusline_colors",
                                             "statusline_layout",
                                             "statusline_quota",
                                             "trust",
                                             "visual",
                                             "watch",
                                             "workflow_artifact_gate",
                                             "worktree"};
  return k;
}

// Returns base with overlay on top. Two objects merge key by key; any other pairing, arrays and
// null included, takes the overlay's value whole. A base that is not an object counts as empty,
// and an overlay that is not one changes nothing.
json::Value DeepMergeTrees(const json::Value& base, const json::Value& overlay) {
  json::Object out = base.is_object() ? base.as_object() : json::Object{};
  if (!overlay.is_object()) return json::Value(std::move(out));
  for (const auto& [key, ov] : overlay.as_object()) {
    const std::vector<std::string> spellings = SpellingsOf(key);
    const json::Value* existing = nullptr;
    for (const std::string& s : spellings) {
      if ((existing = out.Find(s)) != nullptr) break;
    }
    // Must be computed before the erase below, because existing points into out.
    json::Value merged = (existing != nullptr && existing->is_object() && ov.is_object())
                             ? DeepMergeTrees(*existing, ov)
                             : ov;
    // Clearing every spelling prevents one setting from surviving under two names. Base
    // coding_level 1 with overlay codingLevel 2 leaves only codingLevel 2.
    for (const std::string& s : spellings) out.Erase(s);
    out.Set(key, std::move(merged));
  }
  return json::Value(std::move(out));
}

// A file that does not exist is a success with present false and an empty object as its tree.
// Failures are split into read and parse errors, using the underlying cause where the config
// reader supplies one.
Result<ConfigFileTree> ReadConfigFile(const std::string& path) {
  ConfigFileTree out;
  out.tree = json::Value::MakeObject();
  auto doc = config::ReadConfigDocument(path);
  if (!doc.ok()) {
    const config::ConfigReadError* re = config::AsConfigReadError(doc.error());
    if (re != nullptr && re->parse) return Errorf("qmprefs: parse {}: {}", path, re->cause);
    return Errorf("qmprefs: read {}: {}", path, re != nullptr ? re->cause : doc.error());
  }
  out.present = doc->present;
  if (!doc->present) return out;
  auto tree = config::ConfigTree(*doc);
  if (!tree.ok()) return Errorf("qmprefs: parse {}: {}", path, tree.error());
  out.tree = std::move(tree).value();
  return out;
}

json::Value ResolvedSource::ToJSON() const {
  json::Object o;
  o.Set("scope", Scope);
  o.Set("path", Path);
  o.Set("present", Present);
  // The root and skipped keys appear only when set, whereas present is written even when false.
  if (!Root.empty()) o.Set("root", Root);
  if (Skipped) o.Set("skipped", true);
  return json::Value(std::move(o));
}

json::Value Resolved::ToJSON() const {
  json::Object o;
  o.Set("schema_version", SchemaVersion);
  o.Set("prefs", Prefs);
  json::Array sources;
  for (const ResolvedSource& s : Sources) sources.push_back(s.ToJSON());
  o.Set("sources", json::Value(std::move(sources)));
  return json::Value(std::move(o));
}

// Fails as a whole if either file cannot be read or parsed, so callers do not receive half-merged
// preferences. Sources gets one record per scope, even where no file was read.
Result<Resolved> ResolveScope(const std::string& product_home,
                              const projectroot::ProjectScope& scope) {
  json::Value tree = json::Value::MakeObject();
  Resolved r;
  struct Src {
    std::string scope, path, root;
  };
  // The order sets precedence: the project file is merged second and so overrides the user's
  // values.
  const Src srcs[] = {{"user", pathx::Join({product_home, "config.yaml"}), ""},
                      {"project", scope.ConfigPath(), scope.Root}};
  for (const Src& s : srcs) {
    if (s.path.empty()) {
      if (s.scope == "project" && !scope.UntrustedConfig.empty()) {
        // An untrusted project config is listed as skipped so it can be reported, but its contents
        // are not read.
        r.Sources.push_back({"project", scope.UntrustedConfig, false, scope.Root, true});
      } else {
        r.Sources.push_back({s.scope, "", false, "", false});
      }
      continue;
    }
    auto file = ReadConfigFile(s.path);
    if (!file.ok()) return file.error();
    r.Sources.push_back({s.scope, s.path, file->present, s.root, false});
    if (file->present) tree = DeepMergeTrees(tree, file->tree);
  }
  json::Value prefs = FilterPreferenceSections(tree);
  // Runs after filtering, which has already brought section names to config spelling, and edits
  // the extensions tree in place inside prefs.
  if (json::Value* ext = prefs.as_object().Find("extensions")) *ext = WithoutSecretKeys(*ext);
  r.Prefs = ToLegacyTree(prefs);
  return r;
}

Result<Resolved> Resolve(const std::string& product_home, const std::string& project_dir) {
  projectroot::ProjectScope scope;
  // Only Root is filled in; the other scope fields keep their defaults.
  scope.Root = project_dir;
  return ResolveScope(product_home, scope);
}

// Gives the plans folder as a cleaned path relative to the project, not joined to it. Any failure
// or rejected value yields the default plans without reporting an error.
std::string PlansDirName(const std::string& product_home, const std::string& project_dir) {
  static const std::string kDefault = "plans";
  auto r = Resolve(product_home, project_dir);
  if (!r.ok()) return kDefault;
  const json::Value* paths = LookupEitherSpelling(r->Prefs, "paths");
  if (paths == nullptr || !paths->is_object()) return kDefault;
  const json::Value* plans = paths->Get("plans");
  if (plans == nullptr || !plans->is_string()) return kDefault;
  std::string v(strutil::TrimSpace(plans->as_string()));
  if (v.empty() || IsRootedPlansDirValue(v)) return kDefault;
  // Backslashes become slashes before cleaning so that Windows-style parent steps are resolved
  // too: docs\..\..\x becomes ../x and is rejected by the next check.
  std::string cleaned = pathx::Clean(strutil::ReplaceAll(v, "\\", "/"));
  if (cleaned == ".." || strutil::HasPrefix(cleaned, "../")) return kDefault;
  std::string first = cleaned.substr(0, cleaned.find('/'));
  // Keeps plans out of the project's .zolvane folder. Lowercasing also catches .Zolvane, which is
  // the same folder on a case-insensitive file system.
  if (strutil::ToLower(first) == ".zolvane") return kDefault;
  std::string dir = project_dir;
  if (!pathx::IsAbs(dir)) {
    std::string wd = Getwd();
    if (wd.empty()) return kDefault;
    dir = pathx::Join({wd, dir});
  }
  // Resolves links in the project path itself before the link check below it. If realpath fails,
  // for instance because the folder does not exist, the unresolved path is used. The buffer it
  // allocates is freed here.
  if (char* real = ::realpath(dir.c_str(), nullptr)) {
    dir = real;
    ::free(real);
  }
  if (fsutil::ValidateNoLinkPath(dir, pathx::Join({dir, cleaned}), false)) return kDefault;
  return cleaned;
}

}  // namespace zv::configprefs
