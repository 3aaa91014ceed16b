// Guided settings: a fixed allow-list of eight settings, four of Claude Code
// and four of Codex, shown as a form by the desktop window and the local
// dashboard.
//
// ReadSnapshot reports each field's value in the global and in the project
// configuration file, which one is in force, and the fingerprints of both
// files. PreviewMutation shows one change as masked before and after texts
// without writing; ApplyMutation writes it, refusing when the file changed
// since the caller read it. Nothing outside the allow-list can be changed
// here, and only the current project or a registered one can be touched.
#pragma once

#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "base/ctx/context.h"
#include "base/errors/result.h"
#include "base/json/json.h"
#include "install/harnessconfig/harnessconfig.h"
#include "platform/runtimeinfo/runtimeinfo.h"

namespace zv::guidedsettings {

using Harness = std::string;    // "claude-code" or "codex"
using Scope = std::string;      // "global" or "project"
using FieldType = std::string;  // "string", "boolean" or "enum"

inline constexpr std::string_view kClaudeCode = runtimeinfo::kClaudeCode;
inline constexpr std::string_view kCodex = runtimeinfo::kCodex;
inline constexpr std::string_view kScopeGlobal = "global";
inline constexpr std::string_view kScopeProject = "project";

struct FieldChoice {
  std::string Value;  // written to the file
  std::string Label;  // shown
};

struct FieldSchema {
  std::string ID;  // the setting's dotted path in its file
  guidedsettings::Harness Harness;
  FieldType Type;
  std::string Label;
  std::string Description;
  std::vector<Scope> Scopes;  // where the field may be edited
  std::vector<FieldChoice> Choices;
};

// The allow-list, in the order of the snapshot's fields.
const std::vector<FieldSchema>& Fields();

// One field as reported to clients. Values are texts: booleans as "true" or
// "false", other values as stored.
struct FieldValue {
  std::string ID;
  std::optional<std::string> GlobalValue;
  std::optional<std::string> ProjectValue;
  std::optional<std::string> EffectiveValue;  // the project value, else the global one
  Scope EffectiveScope;                       // "project" with a project value, else "global"
  std::string GlobalPath;
  std::string ProjectPath;  // "" without a project
  std::vector<Scope> Scopes;
  FieldType Type;
  std::string Label;
  std::string Description;
  std::vector<FieldChoice> Choices;
};

// The JSON form clients receive (keys "id", "globalValue", ...; absent
// values and empty texts and lists left out where the form allows it).
json::Value FieldValueJSON(const FieldValue& field);

// Where the caller stands.
struct PathContext {
  std::string ZolvaneHome;  // the product home, where the project registry lives
  std::string CWD;          // the caller's current project folder
  std::string ClaudeHome;   // override of the Claude Code home; may be empty
  std::string CodexHome;    // override of the Codex home; may be empty

  // The canonical project folder for a requested one, "" when there is no
  // project. A requested folder must be the current one or a registered
  // project (ErrProjectDirNotAllowed otherwise); without one the current
  // folder is the project.
  Result<std::string> ResolveProjectDir(const ctx::Context& ctx, std::string_view requested) const;
};

struct SettingsSnapshot {
  guidedsettings::Harness Harness;
  std::string GlobalPath;
  std::string ProjectPath;
  bool GlobalExists = false;
  bool ProjectExists = false;
  harnessconfig::Fingerprint GlobalFingerprint;
  harnessconfig::Fingerprint ProjectFingerprint;  // "" without a readable project layer
  std::string ProjectError;  // why the project layer could not be read, else ""
  std::vector<FieldValue> Fields;
};

struct MutationRequest {
  guidedsettings::Harness Harness;
  guidedsettings::Scope Scope;
  std::string ProjectDir;                  // requested project folder; may be empty
  std::string Field;                       // the field ID
  std::string Value;                       // the user's input
  bool Clear = false;                      // remove the setting instead of setting it
  harnessconfig::Fingerprint Fingerprint;  // what the caller last saw; may be empty
  std::string ZolvaneHome;
  PathContext Paths;
  // The user saw the preview's canonical-rewrite warning and accepted that
  // config.toml loses its comments and fences.
  bool AcceptRewrite = false;
};

struct MutationPreview {
  std::string Path;
  bool Changed = false;
  std::string Before;  // masked
  std::string After;   // masked
  harnessconfig::Fingerprint Fingerprint;
  // The canonical-rewrite warning of a Codex edit the line editor cannot
  // place; applying it needs AcceptRewrite.
  std::vector<std::string> Warnings;
};

struct MutationOutcome {
  bool Changed = false;
  std::string Path;
  std::string BackupPath;  // "" when no backup was taken
};

// "guidedsettings: mutation rejected before any write was attempted"
const Error& ErrMutationRejected();
// "project directory is not allowed"
const Error& ErrProjectDirNotAllowed();

Result<SettingsSnapshot> ReadSnapshot(const Harness& harness, std::string_view project_dir,
                                      std::string_view zolvane_home, PathContext paths);
Result<MutationPreview> PreviewMutation(const MutationRequest& request);
// Every failure before the write step matches ErrMutationRejected.
Result<MutationOutcome> ApplyMutation(const MutationRequest& request);

}  // namespace zv::guidedsettings
