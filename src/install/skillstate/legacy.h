// The ownership records kit installs kept before the skill store: each kit's
// lifecycle folder below "adapters/<runtime>/<kit>" (under the home for the
// global scope, under a project's ".zolvane") lists the native skill files
// the kit wrote. Store-backed skill commands read them so that they never
// take over, overwrite or delete a file a kit still owns; the owner such a
// record names is "kit:<kit>", as the kit install's own alias preflight
// names it.
//
// Paths in these records were written by several versions on several
// systems, so they are compared folded (cleaned, full Unicode lower case),
// and a folder reached through another spelling of its path (a link, a
// mount) is recognised by its file identity.
#pragma once

#include <map>
#include <optional>
#include <string>
#include <utility>
#include <vector>

#include "base/errors/error.h"
#include "platform/fsutil/file.h"

namespace zv::skillstate {

// Where the lifecycle folders live, below the home or a project's .zolvane.
inline constexpr std::string_view kLegacyAdaptersDir = "adapters";
inline constexpr std::string_view kLegacyPathsRecord = ".zolvane/native-skill-paths.json";
inline constexpr std::string_view kLegacyHashesRecord = ".zolvane/native-skill-hashes.json";
inline constexpr std::string_view kLegacyManifestRecord = ".zolvane/install-manifest.json";

// One kit install as its lifecycle folder records it.
struct LegacyKitInstall {
  std::string Scope;    // "global" or "project"
  std::string Runtime;  // the runtime folder's name
  std::string Kit;      // the kit folder's name
  std::string Version;  // the install manifest's kit version; "" when none
  std::string Origin;   // "remote-signed" for a remote provenance, else "local-dev"
  std::string Dir;      // the lifecycle folder
  // Folded absolute path to the recorded SHA-256 (64 lower-case hex digits),
  // "" for a path that is only listed.
  std::map<std::string, std::string> Hashes;
  // Folded path to the path as the record wrote it.
  std::map<std::string, std::string> Written;
  // Why a record of the folder could not be read; its paths may be partial.
  zv::Error ReadError;

  std::string Owner() const { return "kit:" + Kit; }
};

// The installs recorded below <home>/adapters ("global") and then below
// <projectDir>/.zolvane/adapters ("project"; skipped for an empty
// projectDir or one whose .zolvane is the home), runtime and kit folders in
// name order. Folders that cannot be listed, links and files contribute
// nothing; a record that cannot be read leaves its error in the install.
std::vector<LegacyKitInstall> LegacyRecords(const std::string& home,
                                            const std::string& projectDir);

// A path cleaned and lower-cased with full Unicode case mapping.
std::string FoldPath(std::string_view path);

// Matches recorded paths against one folder.
class RecordedDir {
 public:
  // dir is taken as given (cleaned); its identity is looked up once.
  explicit RecordedDir(const std::string& dir);
  // The folded path of a recorded path relative to the folder, backslash
  // separated ("" for the folder itself), and whether it lies inside. folded
  // is FoldPath(written). Besides comparing folded prefixes, an ancestor of
  // written that is the folder itself (same file identity) counts.
  std::pair<std::string, bool> Rel(const std::string& folded, const std::string& written) const;
  const std::string& Folded() const { return folded_; }

 private:
  std::string folded_;
  std::optional<fsutil::FileInfo> info_;
};

}  // namespace zv::skillstate
