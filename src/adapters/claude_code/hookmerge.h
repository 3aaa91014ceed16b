// Registering a kit's hooks in the runtime's settings.json: each entry in its
// runnable native form, only for scripts this emission delivered; earlier
// registrations of the kit are removed wherever they sit, the user's own
// stay where they are, and removing a registration that runs a kit-managed
// script from a place the kit no longer uses is reported.
#pragma once

#include <map>
#include <optional>
#include <set>
#include <string>
#include <vector>

#include "adapters/claude_code/hookidentity.h"
#include "adapters/framework/emit.h"
#include "base/ctx/context.h"
#include "base/errors/result.h"
#include "base/json/json.h"

namespace zv::claude_code {

class NativeWritePolicy;

// The entry with its plugin-root references rewritten; "args" kept only as
// a non-empty list of strings.
json::Object RewriteNativeHookEntry(const std::string& runtime_root, bool project_native,
                                    const json::Object& entry);
// The entry as installs wrote it before paths in a hook command were quoted
// for the shell (the plugin root put into the command bare), when that form
// differs from RewriteNativeHookEntry's; such a registration is the kit's,
// and a hook disabled in it stays disabled.
std::optional<json::Object> EarlierUnquotedNativeHookEntry(const std::string& runtime_root,
                                                           bool project_native,
                                                           const json::Object& entry);
// The same, then a script-less runner materialised (a failure ignored).
json::Object RewriteNativeHookEntryForPlacement(const std::string& runtime_root,
                                                const json::Object& entry, bool project_native);
// The command and its string arguments, joined by single spaces, trimmed.
std::string HookEntryDisplayCommand(const json::Object& entry);
// "" for an empty list.
std::string UnrecordedPlacementsWarning(std::vector<std::string> descriptions);

// The places (event and matcher) where a kit registers hooks.
class KitHookPlacements {
 public:
  KitHookPlacements(std::string runtime_root, bool project_native)
      : runtime_root_(std::move(runtime_root)), project_native_(project_native) {}
  void Add(const std::string& event, const std::string& matcher, const json::Object& entry);
  bool HasIdentity(const json::Object& entry) const;
  bool RegisteredAnywhere(const json::Object& entry) const;
  bool RegisteredAt(const std::string& event, const std::string& matcher,
                    const json::Object& entry) const;
  std::vector<std::string> Describe(const json::Object& entry) const;
  std::string PrunedHookWarning(const std::string& event, const std::string& matcher,
                                const json::Object& entry) const;
  // "*" for the matcher-less events and blank matchers.
  static std::string PlacementMatcher(const std::string& event, const std::string& matcher);

 private:
  struct Placement {
    std::string event;
    std::string matcher;
    ManagedHookScriptPaths scripts;
    std::set<std::string> identities;
  };
  static bool Registers(const Placement& p, const json::Object& entry);
  std::string runtime_root_;
  bool project_native_;
  std::map<std::string, Placement> placements_;
};

// True when every "hooks/..." path maps under the runtime root to an owned path.
bool NativeHookPathsOwned(const std::string& runtime_root, const std::vector<std::string>& rels,
                          const std::set<std::string>& owned);
bool IsBareNodeHookEntry(const json::Object& entry);

struct HookMergeResult {
  int written = 0;
  std::vector<std::string> warnings;
  // The kit's hooks left out because a file of the user's stands at their
  // script's path, one line each; and the events that lost every kit hook
  // that way.
  std::vector<std::string> unregistered;
  std::set<std::string> unregisteredEvents;
};

// The words an entry runs, quotes dropped and a node runner read as "node"
// whichever program an install resolved, then its arguments, under its
// event and placement matcher: every form a native install writes of one
// manifest entry has the same key.
std::string NativeHookFormKey(const std::string& event, const std::string& matcher,
                              const json::Object& entry);
// The keys of every form of every entry of a recorded manifest (an
// install's native hook expectations) that a native install writes: the
// rewritten entry, its runner materialised, and the form before paths were
// quoted. A live registration with one of these keys is the install's own,
// whatever arguments its command carries.
std::set<std::string> RecordedNativeHookForms(const std::string& runtime_root, bool project_native,
                                              const HookEvents& recorded);

// Whether a native install of the request merges hooks into settings.json:
// its kit ships hooks whose manifest registers some (one that cannot be
// read counts: the merge is attempted and fails there).
bool MergesHooksIntoSettings(const framework::EmitRequest& req);
// Whether a native install whose kit registers no hooks still rewrites
// settings.json: the previous install's record (read) lists hooks it
// registered there, which this install takes out.
bool DropsPriorHooks(const HookEvents& prior, bool prior_read);

// Merges the request's hook manifest into <runtime root>/settings.json
// through the policy's structured write. Under an event the kit registers
// hooks for, a value that is not a list of group objects (or a group whose
// "hooks" is not a list) is refused. Other members of "hooks" of a shape
// this merge does not read (an event the kit does not use, a group without
// a list of entries, entries that are not objects), and groups and events
// without any entries, are kept as they are: they are the user's. A kit
// that registers none now only takes out the previous install's hooks
// (DropsPriorHooks), and leaves a file it would not change unwritten.
Result<HookMergeResult> MergeNativeHooksSettings(const ctx::Context& ctx,
                                                 const std::string& runtime_root,
                                                 NativeWritePolicy& policy,
                                                 const std::set<std::string>& owned_paths,
                                                 const framework::EmitRequest& req,
                                                 const HookEvents& prior, bool prior_read);

}  // namespace zv::claude_code
