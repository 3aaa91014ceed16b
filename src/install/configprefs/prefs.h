// The generic preference sections of config.yaml: key spellings, reading
// and merging the user and project files, and the merged view that hooks
// and skills read (config prefs resolve).
//
// Keys are written in snake case (coding_level); the legacy product wrote
// camel case (codingLevel). Readers accept both, and where both appear the
// snake-case one wins.
#pragma once

#include <functional>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "base/errors/result.h"
#include "base/json/json.h"
#include "platform/projectroot/projectroot.h"

namespace zv::configprefs {

// codingLevel -> coding_level: each ASCII capital becomes "_" and its lower
// case, except the very first byte, which is only lower-cased.
std::string ToConfigKey(std::string_view key);
// skill_self_improve -> skillSelfImprove: underscores dropped, the letter
// after them upper-cased.
std::string ToLegacyKey(std::string_view key);
// The key lower-cased contains passphrase, password, secret, token, apikey
// or api_key.
bool IsSecretKey(std::string_view key);

// The key, then its config spelling and its legacy spelling when they differ.
std::vector<std::string> SpellingsOf(std::string_view key);
// The value under the first spelling of key present in tree (an object).
const json::Value* LookupEitherSpelling(const json::Value& tree, std::string_view key);

// The tree with every key converted, except the names under hooks and
// skills, everything under extensions and the consumer names under
// semantic_decision, which keep their spelling.
json::Value ToConfigTree(const json::Value& tree);
json::Value ToLegacyTree(const json::Value& tree);

// The 28 top-level preference sections, in config spelling.
const std::vector<std::string>& PreferenceSections();

// The overlay merged into base: mappings merge key by key (either spelling
// of a key meets the other), anything else is replaced; the merged value
// is stored under the overlay's spelling.
json::Value DeepMergeTrees(const json::Value& base, const json::Value& overlay);

// A config file as a tree. Missing: present false. Failures:
// "qmprefs: read %s: %w", "qmprefs: parse %s: %w".
struct ConfigFileTree {
  json::Value tree;  // an object
  bool present = false;
};
Result<ConfigFileTree> ReadConfigFile(const std::string& path);

struct ResolvedSource {
  std::string Scope;  // "user" or "project"
  std::string Path;
  bool Present = false;
  std::string Root;
  bool Skipped = false;
  json::Value ToJSON() const;
};

struct Resolved {
  int SchemaVersion = 1;
  json::Value Prefs;  // object, keys in legacy spelling
  std::vector<ResolvedSource> Sources;
  json::Value ToJSON() const;
};

// The preferences in effect: the project file (when trusted) deep-merged
// over the user file, only the preference sections, secret-like keys
// dropped from extensions.
Result<Resolved> ResolveScope(const std::string& product_home,
                              const projectroot::ProjectScope& scope);
// ResolveScope with project_dir as the root: no search, no trust check.
Result<Resolved> Resolve(const std::string& product_home, const std::string& project_dir);

// The project's plans folder name (paths.plans), "plans" whenever the value
// is missing, rooted, leaves the project, points into .zolvane or passes
// through a link. Never fails.
std::string PlansDirName(const std::string& product_home, const std::string& project_dir);

}  // namespace zv::configprefs
