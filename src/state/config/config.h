// config.yaml: the user's settings file (<home>/config.yaml) and a project's
// (<project>/.zolvane/config.yaml).
//
// Users edit these files by hand, so every write keeps what it does not own:
// the typed save (SaveConfig, MutateConfig) rewrites only the twelve sections
// of Config; a leaf edit (UpsertConfigLeaf, DeleteConfigLeaf) changes one
// value; a section merge (MergeSectionsIntoConfig) adds only missing keys.
// Every other key keeps its text and comments. Files are written atomically
// as private files (0600 in a 0700 folder), headed by the schema directive
// line, and every writer of one file is serialised by the configuration lock
// (a process-wide mutex and a lock on "<file>.lock").
#pragma once

#include <cstdint>
#include <functional>
#include <map>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "base/errors/result.h"
#include "base/json/json.h"
#include "platform/yamlx/yamlx.h"

namespace zv::config {

// --- The typed model -------------------------------------------------------

struct KeysConfig {
  std::string Anthropic;  // keys.anthropic
  std::string OpenAI;     // keys.openai
};

struct ProviderConfig {
  std::string Default;  // provider.default: preferred provider id
  std::string Model;    // provider.model
  std::string Image;    // provider.image
};

struct KitConfig {
  std::string Default;  // kit.default
  std::string Channel;  // kit.channel: remote kit registry channel
};

struct TelemetryConfig {
  bool Enabled = false;  // telemetry.enabled, always written
};

struct APIConfig {
  std::string Token;  // api.token: bearer token of the local API server
};

struct AdaptersConfig {
  std::string Enabled;  // adapters.enabled: comma-separated adapter ids
};

struct CodexSetupConfig {
  std::string APIKeyEnvVar;  // codex.api_key_env_var
  std::string DefaultModel;  // codex.default_model
  std::string Provider;      // codex.provider
};

struct UpdatesConfig {
  bool Enabled = false;             // updates.enabled, written with the section
  std::string Channel;              // updates.channel
  std::string RegistryURL;          // updates.registry_url
  std::string CLIPath;              // updates.cli_path
  std::optional<bool> KitRecovery;  // updates.kit_recovery
  // kit_recovery when present; true when absent.
  bool KitRecoveryEnabled() const { return KitRecovery.value_or(true); }
};

struct BackupsConfig {
  bool Enabled = false;             // backups.enabled, omitted when false
  std::string Scope;                // backups.scope: full or lean
  std::optional<int64_t> KeepLast;  // backups.keep_last
};

struct SecretsConfig {
  std::string Backend;        // secrets.backend
  std::string VaultPath;      // secrets.vault_path
  std::optional<bool> Hints;  // secrets.hints
  // True only when hints is present and false.
  bool HintsDisabled() const { return Hints.has_value() && !*Hints; }
};

struct UsageLimitsAdvancedConfig {
  std::optional<bool> Enabled;                      // enabled
  std::map<std::string, bool> Providers;            // providers
  std::map<std::string, std::string> AutoDisabled;  // auto_disabled
  std::optional<bool> AutoDetectPlan;               // auto_detect_plan
};

struct UsageLimitsConfig {
  UsageLimitsAdvancedConfig Advanced;  // usage_limits.advanced
  int64_t RefreshIntervalSeconds = 0;  // refresh_interval_seconds, omitted when 0
  std::string AckLastAt;               // ack_last_at (timestamp)
  std::string OptedOutAt;              // opted_out_at (timestamp)
};

struct AutoUpdateConfig {
  std::string Schedule;               // auto_update.schedule
  std::vector<std::string> Projects;  // auto_update.projects
};

// The twelve typed sections, in the order they are appended to a file that
// lacks them.
struct Config {
  KeysConfig Keys;
  ProviderConfig Provider;
  KitConfig Kit;
  TelemetryConfig Telemetry;
  APIConfig API;
  AdaptersConfig Adapters;
  CodexSetupConfig Codex;
  UpdatesConfig Updates;
  BackupsConfig Backups;
  SecretsConfig Secrets;
  UsageLimitsConfig UsageLimits;
  AutoUpdateConfig AutoUpdate;
};

// The top-level keys the typed save owns, in Config order.
const std::vector<std::string>& OwnedKeys();

// The typed record as a YAML mapping, with the omission rules of the file
// format (kit and telemetry are always present; an empty kit is "{}").
yamlx::Node ToNode(const Config& cfg);
// Reads the typed sections of a document's root (other keys are ignored).
// A value of the wrong shape fails ("yaml: line N: ...").
Result<Config> FromNode(const yamlx::Node& root);

// --- Paths ----------------------------------------------------------------

// <product home>/config.yaml (the product home of userenv::Home). Failure:
// "setup: resolve home dir: <cause>".
Result<std::string> DefaultConfigPath();
// <home>/config.yaml; an empty home gives DefaultConfigPath.
Result<std::string> ConfigPathForZolvaneHome(std::string_view home);

// --- Loading and saving ---------------------------------------------------

// A missing file gives the empty Config. Failures: "setup: read config %s:
// %w", "setup: parse config %s: %w" (a wrong shape, invalid YAML). Callers
// treat a failure as a failed load.
Result<Config> LoadConfig(const std::string& path);

// Rewrites the typed sections and keeps every other key with its comments.
// Nothing is written when the file cannot be read or parsed, when it holds
// only comments (they would be replaced), when its document is not a mapping,
// or when the result equals the file. Takes no lock: a read-modify-write goes
// through MutateConfig.
Error SaveConfig(const std::string& path, const Config& cfg);

// --- Document edits (bytes in, bytes out) -----------------------------------

// Adds each section (top-level key -> data) that the document lacks, and
// inside mappings on both sides each missing key; existing values always
// win. New keys come in byte order.
Result<std::string> MergeDocumentSections(std::string_view document,
                                          const std::map<std::string, json::Value>& sections);
// Sets the value at a dotted leaf path (missing parents are created as
// mappings at the end of theirs). Failures: "setup: empty config path",
// "setup: parse config for upsert: %w", "setup: config path %q is not a
// mapping", "setup: config document is not a mapping".
Result<std::string> UpsertConfigLeaf(std::string_view document,
                                     const std::vector<std::string>& path,
                                     const yamlx::Node& value);
// Removes the leaf at path and every parent it leaves empty. When nothing is
// removed the input comes back byte for byte.
struct DeleteResult {
  std::string document;
  bool removed = false;
};
Result<DeleteResult> DeleteConfigLeaf(std::string_view document,
                                      const std::vector<std::string>& path);
// A value from JSON text, keeping its flow form and quoting. Failures:
// "setup: value is not valid JSON", "setup: parse JSON value: %w".
Result<yamlx::Node> JSONValueNode(std::string_view json_text);

// --- Writing ------------------------------------------------------------------

// Creates the file's folder (0700), puts the schema directive in front when
// the text lacks one, and replaces the file atomically with mode 0600.
// Failures: "setup: create config dir: %w", "setup: write config: %w".
Error WriteConfigDocument(const std::string& path, std::string_view bytes);
// The same for files outside the product home (project files): a file, or a
// folder holding it, that is a symbolic link is refused rather than
// followed, so a cloned repository cannot redirect the write.
Error WriteConfigDocumentNoFollow(const std::string& path, std::string_view bytes);
// Refuses, with "setup: refusing to write %s: %s is a link", when the file
// or its folder is a symbolic link.
Error RefuseLinkedConfig(const std::string& path);

// Merges sections into the file at path under the configuration lock and
// writes it back (also when nothing changed). No sections: nothing happens.
Error MergeSectionsIntoConfig(const std::string& path,
                              const std::map<std::string, json::Value>& sections);

// --- Locked mutation ----------------------------------------------------------

// Runs fn holding the configuration lock of the file at path: the
// process-wide configuration mutex, then an exclusive lock on "<path>.lock"
// that waits without a time limit. The file lock is released first. The lock
// is not re-entrant: fn must not take it again. Failure to lock:
// "setup: lock config: %w".
Error WithConfigLock(const std::string& path, const std::function<Error()>& fn);

// Clears the temporary files a killed writer of the file left beside it (the
// lock above clears them too); takes the lock only when there is one.
Error ReclaimConfigTemps(const std::string& path);

// Loads the file, lets change modify the record and saves it, all under the
// configuration lock. change's error comes back unchanged and nothing is
// written. Returns the saved record.
Result<Config> MutateConfig(const std::string& path, const std::function<Error(Config&)>& change);

// With the flag: success without writing when the value names stable or
// beta, else "unsupported release channel: --channel %q is not supported; use
// stable or beta". Without: sets updates.channel in the user file when it is
// empty (beta for a beta build, else stable).
Error FillOnboardChannels(std::string_view flag_value, bool flag_given,
                          std::string_view running_version);

// --- Project scaffold -------------------------------------------------------

inline constexpr std::string_view kProjectDirName = ".zolvane";
// The commented starter file and the .gitignore of a project's .zolvane.
std::string_view ProjectScaffoldText();
std::string_view ProjectGitignoreText();

struct ScaffoldResult {
  std::string path;  // <project>/.zolvane/config.yaml
  bool created = false;
};
// Creates <project>/.zolvane/config.yaml (only when absent) and the folder's
// .gitignore (only when absent). A linked .zolvane folder is refused.
Result<ScaffoldResult> ScaffoldProjectConfig(const std::string& project_dir);

// --- Generic reading ----------------------------------------------------------

// A config.yaml read as a plain YAML document, for the readers of sections
// the typed model does not own (preferences, features, consents).
struct ConfigDocument {
  bool present = false;            // the file exists (an empty file counts)
  std::optional<yamlx::Node> root;  // absent for an empty or comment-only file
  std::string bytes;
};
// Larger files are refused: a settings file never grows this big, and a
// planted one must not exhaust memory.
inline constexpr size_t kMaxConfigBytes = 4 << 20;
struct ConfigReadError {
  bool parse = false;  // the file was read but is not one YAML document
  Error cause;         // the reason alone, without the path
};
// A missing file is not present and no error. A file that is not a regular
// file, cannot be read, is too large (read errors) or is not YAML (parse
// errors) fails; the error is a typed ConfigReadError, so callers can word
// the two failures their own way.
Result<ConfigDocument> ReadConfigDocument(const std::string& path);
// ReadConfigDocument for a reader of one key, on a path every command
// start takes: a file whose text never spells the key is read but not
// parsed (present, no root), which spares the YAML reader's cost there.
Result<ConfigDocument> ReadConfigDocumentMentioning(const std::string& path,
                                                    std::string_view key);
const ConfigReadError* AsConfigReadError(const Error& err);
// The document's root mapping as JSON data (mappings with text keys,
// integers kept as integers); an absent root is the empty mapping. A root
// that is not a mapping fails with "config document is not a mapping".
Result<json::Value> ConfigTree(const ConfigDocument& doc);

// --- Small readers ------------------------------------------------------------

// backups.enabled of the user file; true when it cannot be read.
bool RoutineBackupsEnabled();
struct BackupScope {
  std::string scope;    // "full" or "lean"
  std::string warning;  // empty when none
};
BackupScope ResolveBackupScope(const Config& cfg);
// The scope of the user file; a failed load gives "full" and the error.
Result<BackupScope> ResolveGlobalBackupScope();

struct SecretsSection {
  std::string backend;
  std::string vault_path;
  std::optional<bool> hints;
};
// The secrets section of <home>/config.yaml (empty home: the default file).
// A missing file gives empty values. Failures: "secrets: resolve config
// path: %w", "secrets: read %s: %w", "secrets: parse %s: %w".
Result<SecretsSection> HostSecretsSection(std::string_view home);

// kit.channel of the user file, trimmed; "" on any failure.
std::string PersistedKitChannel();
// "stable" or "beta" for those words in any case and with blanks, else "".
std::string NormalizeReleaseChannel(std::string_view text);
// The executable update channel of the user: the preference updates.channel
// when valid, else the running build's release line, else "stable".
std::string CLIUpdateChannel(std::string_view running_version);

}  // namespace zv::config
