/*
 * Tests a folder for marker files, starting with names common to all runtimes and adding those the
 * runtime's descriptor asks for.
 */
#include "adapters/framework/installmarker.h"

#include <vector>

#include "base/pathx/pathx.h"
#include "platform/fsutil/file.h"
#include "platform/runtimeinfo/runtimeinfo.h"

namespace zv::framework {

bool HasRefreshInstallMarker(const std::string& dir, const std::string& runtime) {
  std::vector<std::string> rels = {".zolvane/install-manifest.json",
                                   ".zolvane/native-skill-paths.json", runtime + "-ownership.json"};
  // An unknown runtime has no descriptor and is judged by the three names above alone.
  if (const runtimeinfo::Descriptor* d = runtimeinfo::Find(runtime)) {
    if (d->ownership_in_meta_folder) rels.push_back(".zolvane/" + runtime + "-ownership.json");
    if (!d->plugin_manifest_folder.empty())
      rels.push_back(pathx::Join({std::string(d->plugin_manifest_folder), "plugin.json"}));
    for (std::string_view m : d->install_markers) rels.emplace_back(m);
  }
  // One marker is enough, so the first that exists ends the search.
  for (const std::string& rel : rels)
    if (fsutil::Stat(pathx::Join({dir, rel})).ok()) return true;
  return false;
}

}  // namespace zv::framework
