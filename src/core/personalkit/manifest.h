// The personal kit manifest, `personal-kit.yaml`: its record, the guarded
// reading of the file, and the rules a manifest must pass.
//
// The file is the user's and may be hostile or broken, so the YAML node tree
// is bounded (size, node count, depth) and stripped of anchors, aliases,
// explicit tags and merge keys before anything is decoded: nothing the
// decoder would expand silently can reach the record.
#pragma once

#include <map>
#include <string>
#include <string_view>
#include <vector>

#include "base/errors/result.h"
#include "base/json/json.h"
#include "core/skilloverlay/apply.h"
#include "platform/yamlx/yamlx.h"

namespace zv::personalkit {

inline constexpr std::string_view kManifestFile = "personal-kit.yaml";
inline constexpr std::string_view kManifestSchema = "zolvane.personal-kit/v1";
inline constexpr std::string_view kManifestSchemaFamily = "zolvane.personal-kit/v";
inline constexpr std::string_view kLocalPublisher = "@local/";
inline constexpr std::string_view kOverlaysPrefix = "overlays/";
inline constexpr std::string_view kSkillsPrefix = "skills/";

inline constexpr size_t kMaxManifestBytes = 1048576;
inline constexpr size_t kMaxManifestNodes = 10000;
inline constexpr int kMaxManifestDepth = 32;
inline constexpr size_t kMaxFoundations = 16;
inline constexpr size_t kMaxNameBytes = 64;

// One foundation: a kit of the kits folder, or a pinned registry release.
struct Extend {
  std::string Kit;
  std::string Vendra;
  std::string Version;
  std::string ReleaseDigest;

  bool empty() const {
    return Kit.empty() && Vendra.empty() && Version.empty() && ReleaseDigest.empty();
  }
  // The foundation's key in a plan: the kit id, or the registry
  // foundation name of the release's identity.
  std::string Foundation() const;
  bool operator==(const Extend&) const = default;
};

struct OverlayRef {
  std::string Identity;
  std::string Dir;
  bool operator==(const OverlayRef&) const = default;
};

struct Fork {
  std::string From;
  std::string Identity;
  std::string Alias;
  std::string Overlay;
  bool operator==(const Fork&) const = default;
};

struct LocalSkill {
  std::string Identity;
  std::string Alias;
  std::string Dir;
  bool operator==(const LocalSkill&) const = default;
};

struct Manifest {
  std::string Schema;
  std::string Name;
  std::string Description;
  std::vector<Extend> Extends;
  std::vector<std::string> Include;
  std::vector<std::string> Exclude;
  std::map<std::string, std::string> Exposure;
  std::vector<OverlayRef> Overlays;
  std::vector<Fork> Forks;
  std::vector<LocalSkill> Skills;
  std::vector<std::string> Runtimes;

  // "local/<name>": the personal kit's identity in plans and records.
  std::string Identity() const;
  // "personal:<name>": the owner tag of its skills in the skill store.
  std::string Owner() const;
  Status Validate() const;
  // The JSON form over which a plan's manifest digest is computed: members
  // in record order, the optional ones left out when empty.
  json::Value ToJSON() const;
  bool operator==(const Manifest&) const = default;
};

// The result of reading a manifest. On a validation failure `manifest`
// holds the decoded record beside the error; on any other failure it is
// empty.
struct Parsed {
  Manifest manifest;
  zv::Error error;
};

struct Loaded {
  std::string bytes;
  Manifest manifest;
  zv::Error error;
};

// The read-only view of a personal kit folder: files by "/"-separated
// relative paths, entries described without following links.
using DirView = skilloverlay::DirView;

// Reads personal-kit.yaml at the top of the personal kit folder without
// following a link, at most one byte over the cap, and parses it.
Loaded Load(const DirView& dir);
Parsed Parse(std::string_view bytes);

Status ValidateName(std::string_view name);
Status CheckForkTarget(std::string_view identity, std::string_view alias);
Status ValidateLocalSkill(std::string_view identity, std::string_view alias, std::string_view dir);

// The entry checks shared with the manifest edits.
// validateExtend yields the entry's key ("kit:<id>" or "vendra:<identity>").
Result<std::string> ValidateExtend(const Extend& e);
Status ValidateOverlayDir(std::string_view dir);
Status ValidateFork(const Fork& f);
// True for an exact version: semver 2.0.0 without a "v" and without build
// metadata.
bool ValidVersion(std::string_view version);
// The name pattern: personal kit names, local aliases, kit ids, runtime ids.
bool MatchesName(std::string_view s);
bool MatchesReleaseDigest(std::string_view s);

// Runs the guards on a parsed tree (the document node counts as depth 0 and
// as one node).
Status GuardTree(const yamlx::Node& root);

}  // namespace zv::personalkit
