// Switching one hook entry of Claude Code's settings.json off and on again
// without losing it.
//
// Disabling removes the entry from the settings file and keeps a restore
// recipe in <home>/hook-restore-recipes/; enabling puts the entry back from
// its recipe and deletes the recipe. The recipes are also the record of what
// the user switched off: kit installs and refreshes skip every hook whose
// identity key DisabledHookIdentityKeys returns. Codex hook registrations are
// never changed here.
//
// Every settings write goes through the fingerprint guard, the backup copy
// and the atomic replace of the other harness configuration edits, and the
// file is written in the same canonical JSON form.
#pragma once

#include <set>
#include <string>
#include <string_view>
#include <vector>

#include "base/errors/result.h"
#include "base/json/json.h"
#include "install/harnessconfig/harnessconfig.h"
#include "platform/runtimeinfo/runtimeinfo.h"

namespace zv::harnessconfig {

// "claude-code" or "codex".
using HookHarness = std::string;
inline constexpr std::string_view kHookHarnessClaudeCode = runtimeinfo::kClaudeCode;
inline constexpr std::string_view kHookHarnessCodex = runtimeinfo::kCodex;

// Whether DisableHook and EnableHook change registrations of this harness:
// only Claude Code's settings.json is edited; other harnesses' hooks are
// shown but stay as they are.
bool HookHarnessEditable(std::string_view harness);

// The identity of a hook entry by what it runs: the compact JSON text of
// {"command": <its text command or "">, "args": [<its text args>]}, "args"
// left out when no text argument remains. Other members ("type",
// "timeout", ...) take no part. "<", ">" and "&" are escaped as \u003c,
// \u003e and \u0026, so every producer of identities gets the same bytes.
std::string ClaudeHookEntryIdentity(const json::Value& entry);

// "claude-code|<event>|<matcher>|<entry identity>", the key under which a
// disabled hook is known everywhere.
std::string ClaudeHookIdentityKey(std::string_view event, std::string_view matcher,
                                  std::string_view entry_identity);

// The hook to disable.
struct HookRef {
  std::string IdentityKey;
  HookHarness Harness;
  std::string SettingsPath;  // replaced by the source's absolute path
  std::string Event;
  std::string Matcher;
  std::string EntryIdentity;
  std::string Kit;         // for display only; may be empty
  std::string ScriptPath;  // for display only; may be empty
};

// One disabled hook entry.
struct RestoreRecipe {
  std::string IdentityKey;
  HookHarness Harness;
  std::string Event;
  std::string Matcher;
  json::Value Group;  // the whole group as it was before the entry left it
  json::Value Entry;  // the removed entry
  std::string EntryIdentity;
  std::string Fingerprint;  // SHA-256 of the compact text of Entry
  std::string Kit;
  std::string ScriptPath;
  std::string SettingsPath;
  // How many entries with the same event, matcher and identity stayed in the
  // file when this one was removed. Equal entries disabled one after the
  // other each keep their own recipe, and each comes back: an enable is
  // refused as already registered only when more equal entries are present
  // than were left beside it.
  int EqualEntriesLeft = 0;
};

struct HookEditResult {
  std::string Path;  // the settings file
  bool Changed = false;
  std::string BackupPath;  // the copy of the previous file, "" when none was taken
  RestoreRecipe Recipe;    // the recipe saved (disable) or used (enable)
  // An enable whose recipe could not be deleted after the entry was
  // written back succeeds and says so here.
  std::vector<std::string> Warnings;
};

// Refuses "codex" ("codex hook registration mutations are read-only in
// beta") and any harness but "claude-code" ("unsupported harness"). The
// recipe is saved before the settings file is written and removed again
// when the write does not happen. An empty expected fingerprint skips the
// caller's check; the write step still refuses a file that changed since
// this operation read it.
Result<HookEditResult> DisableHook(const Source& source, const Fingerprint& expected,
                                   const HookRef& hook);
// Puts a disabled entry back at the end of the first group with its matcher
// (or into a new last group) and deletes its recipe.
Result<HookEditResult> EnableHook(const Source& source, const Fingerprint& expected,
                                  std::string_view identity_key);

// The recipe store: <home>/hook-restore-recipes/, home resolved as
// ResolveZolvaneHome does. The first recipe of a key is the file named by
// the first 16 hex digits of SHA-256(key) and ".json"; further recipes of
// the same key, and recipes of another key whose digest shares those
// digits, take "-2", "-3", ... before ".json", so no save replaces another
// disabled entry's recipe. Folders are made 0750, files 0600.

// The first recipe of the key, or "restore recipe not found".
Result<RestoreRecipe> LoadRestoreRecipe(std::string_view home, std::string_view identity_key);
// Saves the recipe in a file of its own and returns that file's path.
Result<std::string> SaveRestoreRecipe(std::string_view home, const RestoreRecipe& recipe);
// Removes every recipe of the key; none is success.
Error DeleteRestoreRecipe(std::string_view home, std::string_view identity_key);
// Every readable recipe in file-name order; unreadable files, files not
// ending in ".json" and folders are skipped. A missing folder gives none.
Result<std::vector<RestoreRecipe>> ListRestoreRecipes(std::string_view home);
Result<std::set<std::string>> DisabledHookIdentityKeys(std::string_view home);

// The current fingerprint of the settings file, read and checked as a
// disable reads it.
Result<Fingerprint> ReadHooksFingerprint(const Source& source);

// Fault points: just before the recipe of an enabled hook is deleted.
inline constexpr const char* kHookFaultBeforeRecipeDelete =
    "harnessconfig.hooks.before-recipe-delete";

}  // namespace zv::harnessconfig
