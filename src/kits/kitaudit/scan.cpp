// The audit of one target: its install record, the files now there, and
// the difference.
#include <algorithm>
#include <set>

#include "adapters/framework/manifest.h"
#include "base/json/json.h"
#include "base/pathx/pathx.h"
#include "base/strutil/strutil.h"
#include "kits/kitaudit/kitaudit.h"
#include "platform/fsutil/errors.h"
#include "platform/fsutil/file.h"

namespace zv::kitaudit {

namespace {

// Lifecycle records inside a plugin folder that are never drift.
const std::set<std::string, std::less<>>& IgnoredMetadata() {
  // The keys must match the relative, forward-slash form that ListRegularFiles produces, because
  // DiffManifest looks them up by exact text.
  static const std::set<std::string, std::less<>> kSet = {
      ".zolvane/install-manifest.json",
      ".zolvane/native-skill-paths.json",
      ".zolvane/line-ending-hashes.json",
  };
  return kSet;
}

bool IsDir(const std::string& path) {
  auto fi = fsutil::Stat(path);
  return fi.ok() && fi->IsDir();
}

// Gives the reason behind a refusal by IsZolvanePlugin, which only answers yes or no. The checks
// run from missing to unreadable to invalid to ownership, and the first that applies is returned;
// "" means none did.
std::string PluginManifestIssue(const std::string& name, const std::string& dir) {
  auto data = fsutil::ReadFile(pathx::Join({dir, ".claude-plugin", "plugin.json"}));
  if (!data.ok()) {
    return fsutil::IsNotExist(data.error()) ? "plugin manifest missing"
                                            : "plugin manifest unreadable";
  }
  auto doc = json::Decode(*data);
  if (!doc.ok()) return "plugin manifest invalid";
  const json::Value* author = doc->Get("author");
  std::string author_name = author != nullptr ? author->GetString("name") : "";
  // The manifest's name must equal the folder name, prefix included, so a plugin folder copied
  // under another name is a mismatch.
  if (doc->GetString("name") != name || author_name != "Zolvane")
    return "plugin manifest ownership mismatch";
  return "";
}

// The recorded digests of a plugin's install manifest, or the issue that
// stands in for them.
struct PluginRecord {
  std::map<std::string, std::string> files;
  std::string issue;
};

// Trouble with the manifest's content is put in issue, so the audit goes on to the next kit. A
// read failure other than a missing file is returned as an error, which ends the run.
Result<PluginRecord> ReadAuditInstallManifest(const std::string& name, const std::string& dir) {
  PluginRecord rec;
  auto data = fsutil::ReadFile(pathx::Join({dir, ".zolvane", "install-manifest.json"}));
  if (!data.ok()) {
    if (fsutil::IsNotExist(data.error())) {
      rec.issue = "manifest missing";
      return rec;
    }
    return Errorf("audit: read install manifest for {}: {}", strutil::Quote(name), data.error());
  }
  auto doc = json::Decode(*data);
  if (!doc.ok() || !doc->is_object()) {
    rec.issue = "manifest invalid";
    return rec;
  }
  int64_t version = 0;
  const json::Value* v = doc->Get("version");
  if (v == nullptr || !v->GetInt64(&version) || version != 1) {
    rec.issue = "manifest unsupported version";
    return rec;
  }
  const json::Value* files = doc->Get("files");
  // An absent or null "files" is accepted as an empty record. Each regular file found in the
  // folder is then "added", apart from the ignored metadata.
  if (files != nullptr && !files->is_null() && !files->is_array()) {
    rec.issue = "manifest invalid";
    return rec;
  }
  if (files != nullptr && files->is_array()) {
    for (const json::Value& f : files->as_array()) {
      if (!f.is_object()) continue;
      rec.files[f.GetString("rel_path")] = f.GetString("sha256");  // a later duplicate wins
    }
  }
  return rec;
}

}  // namespace

bool IsZolvanePlugin(const std::string& name, const std::string& dir) {
  auto data = fsutil::ReadFile(pathx::Join({dir, ".claude-plugin", "plugin.json"}));
  if (!data.ok()) return false;
  auto doc = json::Decode(*data);
  if (!doc.ok() || !doc->is_object()) return false;
  const json::Value* author = doc->Get("author");
  return doc->GetString("name") == name && author != nullptr &&
         author->GetString("name") == "Zolvane";
}

// Both maps go from relative path to digest. With recorded {a:1, b:2} and current {b:3, c:4}, the
// first pass gives a "removed" and b "modified", and the second gives c "added".
std::vector<DriftEntry> DiffManifest(const std::map<std::string, std::string>& recorded,
                                     const std::map<std::string, std::string>& current) {
  std::vector<DriftEntry> out;
  for (const auto& [path, digest] : recorded) {
    auto it = current.find(path);
    if (it == current.end()) {
      out.push_back({path, "removed"});
    } else if (it->second != digest) {
      out.push_back({path, "modified"});
    }
  }
  for (const auto& [path, digest] : current) {
    // The ignore list applies only to extra files. A metadata file that the manifest does record
    // is still compared in the first pass.
    if (IgnoredMetadata().count(path) != 0 || recorded.count(path) != 0) continue;
    out.push_back({path, "added"});
  }
  // The removed and modified entries come before the added ones until this sort puts them together
  // in path order.
  std::sort(out.begin(), out.end(), [](const DriftEntry& a, const DriftEntry& b) {
    return a.RelPath != b.RelPath ? a.RelPath < b.RelPath : a.Kind < b.Kind;
  });
  return out;
}

// A folder that fails the ownership test gets no comparison. It comes back with HasManifest false
// and without drift, plus an issue if strict is set.
Result<KitAudit> AuditKit(const std::string& name, const std::string& dir, bool strict) {
  KitAudit ka;
  ka.Kit = name;
  ka.PluginDir = dir;
  if (IsZolvanePlugin(name, dir)) {
    ZV_ASSIGN_OR_RETURN(PluginRecord rec, ReadAuditInstallManifest(name, dir));
    if (!rec.issue.empty()) {
      ka.ManifestIssue = rec.issue;
      return ka;
    }
    // Set only after the record was accepted, so a missing, invalid or unsupported manifest leaves
    // it false.
    ka.HasManifest = true;
    auto current = ListRegularFiles(dir);
    if (!current.ok())
      return Errorf("audit: scan plugin dir for {}: {}", strutil::Quote(name), current.error());
    ka.Drift = DiffManifest(rec.files, *current);
    return ka;
  }
  // The folder test keeps a named kit that isn't installed from being reported as a missing plugin
  // manifest.
  if (strict && IsDir(dir)) ka.ManifestIssue = PluginManifestIssue(name, dir);
  return ka;
}

// Only paths named by the hash index are looked at, so the drift here is "removed" or "modified"
// and never "added". Files of a native install lie among the project's own, and extra ones there
// are not reported.
Result<KitAudit> AuditNativeKit(const std::string& name, const std::string& dir, bool strict) {
  KitAudit ka;
  ka.Kit = name;
  ka.PluginDir = dir;
  auto manifest = framework::ReadInstallManifest(dir);
  if (!manifest.ok()) {
    return Errorf("audit: read project-native install manifest for {}: {}", strutil::Quote(name),
                  manifest.error());
  }
  // Without strict, a kit with no manifest or with another kit's manifest comes back empty, which
  // tells the caller nothing was compared.
  if (!*manifest || (*manifest)->Kit != name) {
    if (strict) ka.ManifestIssue = "manifest missing or ownership mismatch";
    return ka;
  }
  ka.HasManifest = true;
  std::string index_path = pathx::Join({dir, ".zolvane", "native-skill-hashes.json"});
  auto data = fsutil::ReadFile(index_path);
  if (!data.ok()) {
    if (fsutil::IsNotExist(data.error())) {
      // From here on an issue is reported whatever strict says, and HasManifest stays true because
      // the install manifest itself was read and matched.
      ka.ManifestIssue = "native ownership hash index missing";
      return ka;
    }
    return Errorf("audit: read project-native hash index for {}: {}", strutil::Quote(name),
                  data.error());
  }
  auto doc = json::Decode(*data);
  bool strings = doc.ok() && doc->is_object();
  if (strings) {
    // One value that isn't a string rejects the whole index. The loop below relies on this when it
    // calls as_string on each value.
    for (const auto& m : doc->as_object()) strings = strings && m.second.is_string();
  }
  if (!strings) {
    ka.ManifestIssue = "native ownership hash index invalid";
    return ka;
  }
  for (const auto& m : doc->as_object()) {
    // The key is used as a path as it stands: an absolute one is opened below "/", a relative one
    // below the working directory, not below dir.
    auto look = LookIndexedPath(m.first);
    if (!look.ok()) {
      return Errorf("audit: read indexed native path {}: {}", strutil::Quote(m.first),
                    look.error());
    }
    if (look->State == IndexedLook::kAbsent) {
      ka.Drift.push_back({m.first, "removed"});
    } else if (look->State == IndexedLook::kIrregular || look->Digest != m.second.as_string()) {
      // An irregular look carries no digest, so its state alone makes it "modified". A regular
      // file gets here only when its digest differs from the recorded text.
      ka.Drift.push_back({m.first, "modified"});
    }
  }
  // Ordered by path alone; being stable, the sort leaves entries with equal paths in index order.
  std::stable_sort(ka.Drift.begin(), ka.Drift.end(),
                   [](const DriftEntry& a, const DriftEntry& b) { return a.RelPath < b.RelPath; });
  return ka;
}

}  // namespace zv::kitaudit
