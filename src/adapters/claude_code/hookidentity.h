// Which hook registrations in settings.json are a kit's: the layout of
// registrations, the identities of groups and entries, the hook scripts an
// entry runs (normalised so that different spellings of one file compare
// equal), the set of scripts that count as a kit's, and the native hook
// expectations file each native install leaves in its lifecycle directory
// to record the hook manifest it registered.
#pragma once

#include <map>
#include <optional>
#include <set>
#include <string>
#include <string_view>
#include <vector>

#include "adapters/framework/emit.h"
#include "base/errors/result.h"
#include "base/json/json.h"

namespace zv::claude_code {

class NativeWritePolicy;

// Event name to its groups (each a JSON object).
using HookEvents = std::map<std::string, std::vector<json::Object>>;

// The registrations of a "hooks" member; anything of the wrong shape reads
// as absent. Never fails.
HookEvents ParseClaudeSettingsHooks(const json::Value* hooks);

// The group without "hooks", and a command entry's command and string
// arguments (other entries whole), as compact JSON with sorted members.
std::string HookGroupIdentity(const json::Object& group);
std::string HookEntryIdentity(const json::Object& entry);
// The group's "matcher" when it is a string, else "".
std::string GroupMatcher(const json::Object& group);
// The objects of the group's "hooks" list.
std::vector<json::Object> GroupEntries(const json::Object& group);

// Words of a command line: blanks separate words outside quotes; quotes
// are dropped. The only backslash escape is \' outside quotes, with which
// the POSIX form of a command writes a quote inside a single-quoted word.
std::vector<std::string> SplitHookCommand(std::string_view command);
std::string ExpandHookHomePrefix(std::string_view path);
// Trimmed, unquoted, home expanded, forward slashes, cleaned, lower case.
std::string NormalizeHookScriptPath(std::string_view path);
// A .cjs path (any case) that is not an option.
bool IsCJSRegistrationPath(std::string_view path);
// The normalised .cjs scripts the entry runs, in order, without repeats.
std::vector<std::string> HookEntryScriptPaths(const json::Object& entry);
// The "hooks/..." path after the first ${CLAUDE_PLUGIN_ROOT}/, if any: a
// command line read as the shell reads it, an argument (literal_word) as
// one word.
std::optional<std::string> PluginHookScriptRelPath(std::string_view text,
                                                   bool literal_word = false);
std::vector<std::string> HookEntryScriptRelPaths(const json::Object& entry);

// Normalised script paths that count as a kit's; for a project install each
// script also counts through its ${CLAUDE_PROJECT_DIR}/.claude/hooks/ twin.
class ManagedHookScriptPaths {
 public:
  ManagedHookScriptPaths(const std::string& runtime_root, bool project_native);
  void Add(std::string_view path);
  void Exclude(std::string_view path);
  void AddIndexed(const std::map<std::string, std::string>& hashes);
  bool Contains(std::string_view normalised) const {
    return identities_.count(std::string(normalised)) > 0;
  }
  bool ContainsAny(const std::vector<std::string>& normalised) const;
  const std::set<std::string>& Identities() const { return identities_; }

 private:
  std::vector<std::string> Twins(const std::string& normalised) const;
  std::set<std::string> identities_;
  std::string runtime_root_;  // normalised
  bool project_native_;
};

struct RemovedSettingsHook {
  std::string Event;
  std::string Matcher;
  std::string Command;
  // "<event> [matcher "<m>"]: <command>", "*" for an empty matcher.
  std::string Describe() const;
};

// <lifecycle>/.zolvane/native-hook-expectations.json
std::string NativeHookExpectationsPath(const std::string& lifecycle_dir);
// settings_created: the install made the settings file its registrations
// went into (there was none), so the uninstall that leaves it empty takes
// it away again.
Result<std::string> BuildNativeHookExpectations(const std::string& kit, std::string_view manifest,
                                                bool settings_created = false);
// Writes the file through the policy and returns its path.
Result<std::string> WriteNativeHookExpectations(const std::string& lifecycle_dir,
                                                NativeWritePolicy& policy,
                                                const framework::EmitRequest& req,
                                                bool settings_created = false);
struct NativeHookExpectations {
  HookEvents events;
  bool read = false;
  bool settingsCreated = false;
};
Result<NativeHookExpectations> ReadNativeHookExpectations(const std::string& path,
                                                          const std::string& kit);
Result<HookEvents> ParseStrictHookManifest(std::string_view text);
Result<HookEvents> ReadStrictHookManifest(const std::string& path);

// The value with the members of every object sorted by key.
json::Value SortedMembers(const json::Value& v);
// Compact JSON with the members of every object sorted, "<", ">", "&"
// escaped.
std::string SortedCompact(const json::Value& v);

}  // namespace zv::claude_code
