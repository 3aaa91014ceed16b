// The project registry: the per-user list of project folders zv knows, kept
// as projects.json in the product home.
//
// Every operation takes the home explicitly: callers pass the frame's
// (userenv::Home, which refuses a relative ZOLVANE_HOME).
//
// Readers (lookups and the listing) take no lock: every write replaces the
// file whole, so they see the old document or the new one. Writers (add,
// remove, prune) hold <home>/projects.json.lock from just before their load
// until just after their save, waiting up to 10 seconds for it. The registry
// records pointers only: no operation here touches a project folder.
//
// projects.json in the home lists the project folders zv knows. Readers take
// no lock; writers (AddFrom, RemoveFrom, PruneOrphansFrom) hold
// projects.json.lock through lockhome from before their load until after their
// save, which replaces the file through fsutil's durable atomic write. A
// registry this build cannot read (corrupt, another version) is refused by
// every writer and never rewritten, so its entries survive; a temporary file
// left by a writer that died mid-save is removed by the next writer, which
// holds the lock.
#pragma once

#include <chrono>
#include <string>
#include <string_view>
#include <vector>

#include "base/ctx/context.h"
#include "base/errors/result.h"

namespace zv::projectregistry {

// One registered project. The timestamps are RFC 3339 texts as stored; an
// entry read without one holds empty text, written back as the zero time.
struct Entry {
  std::string Name;
  std::string Dir;
  std::string RegisteredAt;
  std::string UpdatedAt;
};

const Error& ErrProjectNotFound();       // "projectregistry: project not found"
const Error& ErrAmbiguousProjectName();  // "projectregistry: ambiguous project name"
// "projectregistry: corrupt or incompatible registry file"
const Error& ErrCorruptRegistry();
// "projectregistry: lock busy (another writer is active)"
const Error& ErrRegistryBusy();

// The registry file of a home: <home>/projects.json.
std::string RegistryPath(std::string_view home);
// The writers' lock file: <home>/projects.json.lock.
std::string LockPath(std::string_view home);

// Finds one project in <home>/projects.json. A lookup that looks like a
// path (absolute, ".", "..", or holding "/" or "\") is first matched against
// the entries' folders, with the text itself, its absolute form and its
// link-resolved absolute form as candidates; the first entry in registry
// order whose folder is a candidate wins. Otherwise the text is compared with
// the entries' names: exactly one match is returned, more are
// ErrAmbiguousProjectName, none ErrProjectNotFound. Stored folders are seen
// link-resolved when they resolve. A missing file is ErrProjectNotFound;
// other failures read "projectregistry: get: ..." (ErrCorruptRegistry for a
// file that does not decode or whose version is not 1).
Result<Entry> GetFrom(const ctx::Context& ctx, std::string_view home, std::string_view lookup);
// The one entry whose name is exactly name (no folder matching): none, or a
// missing file, is ErrProjectNotFound; more than one ErrAmbiguousProjectName.
Result<Entry> GetByNameFrom(const ctx::Context& ctx, std::string_view home, std::string_view name);
// Every entry of <home>/projects.json in registry order (folders seen
// link-resolved when they resolve); a missing file gives none, other
// failures read "projectregistry: list: ...".
Result<std::vector<Entry>> ListFrom(const ctx::Context& ctx, std::string_view home);

// Registers dir (any form; it must exist): its canonical folder (absolute,
// cleaned, links resolved) is added, or the entry already holding it is
// refreshed (name and updated_at; registered_at stays). The entries are then
// sorted by their lower-cased folders. A registry that does not decode, or
// of another version, is refused ("projectregistry: load for add: ...") and
// left as it is, so its entries are never dropped.
Error AddFrom(const ctx::Context& ctx, std::string_view home, std::string_view dir);
// Deregisters the one entry a lookup (as GetFrom) finds, keeping the others'
// order. ErrProjectNotFound when nothing matched or there is no file.
Error RemoveFrom(const ctx::Context& ctx, std::string_view home, std::string_view name_or_path);
// Removes every entry whose folder no longer exists (a folder that cannot be
// queried for another reason, or that is now a file, stays) and returns
// their folders in stored order. Nothing is written when none is removed.
Result<std::vector<std::string>> PruneOrphansFrom(const ctx::Context& ctx, std::string_view home);

// Whether the registry treats dir as gone: its query, following links,
// fails because the path does not exist.
bool IsOrphanDir(const std::string& dir);

// How long a writer waits for the lock (10 seconds); tests shorten it.
// Returns the previous value.
std::chrono::nanoseconds SwapLockWaitForTest(std::chrono::nanoseconds wait);

}  // namespace zv::projectregistry
