// The user's disabled kit items: preferences.json in the product home (all
// projects) or in a project's .zolvane folder, a sorted list of keys
// "<kit>/<type>/<name>". This is the reading side the install needs.
//
// core/preferences keeps the disabled kit items; Update is its
// read-modify-write under <path>.lock, so two writers' edits never overwrite
// each other.
#pragma once

#include <chrono>
#include <functional>
#include <string>
#include <string_view>
#include <vector>

#include "base/errors/result.h"

namespace zv::preferences {

const Error& ErrInvalidDisableKey();         // "preferences: invalid disable key"
const Error& ErrMalformedManifest();         // "preferences: malformed manifest"
const Error& ErrUnsupportedSchemaVersion();  // "preferences: unsupported schema version"
// "preferences: project scope requires a Zolvane project"
const Error& ErrProjectScopeRequiresProject();

// "preferences: lock busy (another writer is active)"
const Error& ErrPreferencesBusy();

struct Manifest {
  int SchemaVersion = 1;
  std::vector<std::string> Disabled;
  // The canonical keys, without repeats, sorted.
  std::vector<std::string> List() const;
  // Adds a valid key in its canonical form (the form DisableKey gives, so
  // "kit/skills/plan" is stored as "kit/skills/zv-plan"); a key already
  // present by canonical comparison is not added twice.
  Error Add(std::string_view key);
  // Drops every entry whose canonical form is the key's.
  void Remove(std::string_view key);
  bool Has(std::string_view key) const;
  // Writes the normalised manifest atomically (two-space JSON, an empty list
  // as null); an invalid key stops it before anything is written. The
  // manifest in memory is unchanged.
  Error Save(const std::string& path) const;
  // Save under the writers' lock <path>.lock, waiting up to 10 seconds.
  Error SaveWithLock(const std::string& path) const;
};

// Loads, edits and saves under the writers' lock, so two writers' edits
// never overwrite each other: the read-modify-write of Add and Remove.
Error Update(const std::string& path, const std::function<Error(Manifest&)>& edit);

// How long a writer waits for the lock; tests shorten it. Returns the
// previous value.
std::chrono::nanoseconds SwapLockWaitForTest(std::chrono::nanoseconds wait);

// The canonical key of a kit item; skill names carry the "zv-" prefix.
Result<std::string> DisableKey(std::string_view kit, std::string_view type,
                               std::string_view name);

// A missing file is an empty manifest. The file is at most 1 MiB, has
// schema_version 1 and valid keys; the result holds them canonical, unique
// and sorted.
Result<Manifest> Load(const std::string& path);

// The file of a scope: "global" is <home>/preferences.json; "project" is
// <project>/.zolvane/preferences.json, the project given or else found
// from start_dir (the working directory when empty).
Result<std::string> ResolvePreferencesPath(std::string_view scope, const std::string& project_dir,
                                           const std::string& start_dir);

}  // namespace zv::preferences
