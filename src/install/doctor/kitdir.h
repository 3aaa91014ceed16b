// What the kit checks of several runtimes share: verifying a kit folder
// against its integrity list (".kit-integrity", one "<sha256>  <path>" line
// per file), reading a plugin's identity file, proving a plugin folder is
// one of zv's, the newest snapshot that already covers a folder, the kit a
// list of findings points a repair command at, and the commands of a kit's
// hook manifest.
//
// The integrity list comes from the kit folder itself, so its paths are not
// trusted: a path that climbs out of the folder or is absolute is a finding,
// and only regular files are opened (without following a final link and
// without blocking), because a FIFO named in the list would otherwise hold
// the check past the run's deadline. Every helper only reads.
#pragma once

#include <functional>
#include <optional>
#include <string>
#include <vector>

#include "base/ctx/context.h"
#include "base/errors/result.h"
#include "state/backups/store.h"

namespace zv::doctor {

// The integrity list's name at the top of a kit folder.
inline constexpr const char* kKitIntegrityFile = ".kit-integrity";
// The author plugin identities of zv's kits carry, and the folder prefix.
inline constexpr const char* kProductAuthor = "Zolvane";
inline constexpr const char* kKitDirPrefix = "zv-";
inline constexpr const char* kClaudePluginManifest = ".claude-plugin/plugin.json";
inline constexpr const char* kCodexPluginManifest = ".codex-plugin/plugin.json";

// "not a regular file": what HashFilePath answers for a folder, a link, a
// FIFO, a device or a socket.
const Error& ErrNotRegularFile();

// The 64 lower-case hex digits of the SHA-256 of the regular file at path,
// streamed. A final link, or anything but a regular file, is
// ErrNotRegularFile; a missing file is a path error fsutil::IsNotExist
// knows.
Result<std::string> HashFilePath(const std::string& path);

// Findings of one kit folder against its integrity list, in line order,
// each starting with the folder's base name: "<base>: no integrity
// manifest", "<base>/<path>: missing", ": read error: <err>", ": hash
// mismatch", ": unsafe path", ": not a regular file". An unreadable list
// (other than missing) is the error. Stops before the next line once ctx
// is done, keeping what it found.
Result<std::vector<std::string>> CheckKitDir(const ctx::Context& ctx, const std::string& dir);

// The kit a repair command names: of the first finding with a "/" or ":",
// the text before the earlier of them, trimmed and without one leading
// "zv-"; "<kit>" when no finding yields a name.
std::string FirstKitNameFromDrift(const std::vector<std::string>& findings);

// Whether path is root or lies below it, after cleaning both.
bool PathWithin(const std::string& root, const std::string& path);

// The members of a plugin.json zv reads.
struct PluginIdentity {
  std::string Name;
  std::string AuthorName;       // author.name (Claude Code)
  std::string InterfaceAuthor;  // interface.author (Codex)
};
// Reads dir/rel; read and decode errors come back unchanged.
Result<PluginIdentity> ReadPluginIdentity(const std::string& dir, const std::string& rel);

// Whether the folder is proven to be a Claude Code plugin of zv: its
// identity names the product as author and the folder's own name.
struct PluginDirProof {
  bool Proven = false;
  std::string Reason;  // why not, when not proven
};
PluginDirProof ZolvanePluginDir(const std::string& name, const std::string& path);

// Lists snapshots newest first; empty means backups::List.
using BackupListFn = std::function<Result<std::vector<backups::BackupRecord>>(const ctx::Context&)>;
// The id of the newest snapshot holding a file from within dir; none when
// no snapshot does. The list function's error comes back unchanged.
Result<std::optional<std::string>> NewestBackupCoveringPath(const ctx::Context& ctx,
                                                            const std::string& dir,
                                                            const BackupListFn& list = {});

// The non-empty handler commands of <root>/hooks/hooks.json, and of one
// hooks.json file: events in name order, groups and handlers in file order.
// Read errors come back unchanged; a decode error is "parse <path>: <err>".
Result<std::vector<std::string>> LoadDeclaredHooks(const std::string& root);
Result<std::vector<std::string>> LoadDeclaredHooksFile(const std::string& path);

}  // namespace zv::doctor
