// The user's disabled kit items: preferences.json in the product home (all
// projects) or in a project's .zolvane folder, a sorted list of keys
// "<kit>/<type>/<name>". This is the reading side the install needs.
#pragma once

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

struct Manifest {
  int SchemaVersion = 1;
  std::vector<std::string> Disabled;
  // The canonical keys, without repeats, sorted.
  std::vector<std::string> List() const;
};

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
