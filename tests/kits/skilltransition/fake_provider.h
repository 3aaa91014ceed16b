// An in-process skill source for the store-backed skills tests: releases
// held in memory, with switches for the registry's warnings, revocations,
// an offline registry and a digest that differs from the files.
#pragma once

#include <sys/stat.h>

#include <filesystem>
#include <map>
#include <optional>
#include <string>
#include <vector>

#include "core/skillsource/errors.h"
#include "core/skillsource/provider.h"
#include "install/skillstate/document.h"
#include "install/skilltree/tree.h"
#include "support/testenv.h"

namespace zv::testing {

struct FakeFile {
  std::string content;
  std::string mode = "100644";
};

struct FakeRelease {
  std::string identity;
  std::string version;
  std::map<std::string, FakeFile> files;
  std::vector<std::string> resolveWarnings;
  std::vector<std::string> inspectWarnings;
  std::vector<std::string> declared;
  std::string exposure = "public";
  std::string trust = "verified";
  bool revoked = false;
  bool kitBase = false;
  // Empty means the digest is computed from files. When it is set, the resolved digest can
  // disagree with the listed and fetched files, which is how a test plays a mismatching registry.
  std::string digestOverride;  // the registry answers this digest instead

  // Sizes and hashes are derived from the content on each call, so a test can edit files and the
  // listing follows. The map yields the paths in sorted order.
  std::vector<skillsource::File> List() const {
    std::vector<skillsource::File> out;
    for (const auto& [path, f] : files)
      out.push_back(
          {path, f.mode, static_cast<int64_t>(f.content.size()), skillstate::SHA256Hex(f.content)});
    return out;
  }
  // The override wins over the real tree digest. Otherwise the digest is built from the same
  // entries that List reports, and a tree that Build rejects gives an empty string, not an error.
  std::string Digest() const {
    if (!digestOverride.empty()) return digestOverride;
    std::vector<skilltree::Entry> entries;
    for (const skillsource::File& f : List()) {
      skilltree::Entry e;
      e.Path = f.Path;
      e.Mode = f.Mode;
      e.Size = f.Size;
      e.SHA256 = f.SHA256;
      entries.push_back(e);
    }
    auto m = skilltree::Build(entries);
    return m.ok() ? m->Digest : "";
  }
};

class FakeProvider : public skillsource::Provider {
 public:
  // Order matters: Resolve takes the last matching release, while find takes the first.
  std::vector<FakeRelease> releases;
  bool offline = false;
  // Counts calls to Resolve, Inspect and Fetch, including those that then fail. ReadFile is not
  // counted.
  int requests = 0;
  std::string host = "vendra.test";

  // The returned reference points into the vector, so a later Add may reallocate and leave it
  // dangling. Finish any edits through it before adding another release.
  FakeRelease& Add(FakeRelease r) {
    releases.push_back(std::move(r));
    return releases.back();
  }

  skillsource::Capabilities Capabilities() const override { return {"vendra", true, true}; }

  Result<skillsource::Resolution> Resolve(const ctx::Context&,
                                          const skillsource::Reference& ref) override {
    ++requests;
    if (offline)
      return skillsource::Errorf(skillsource::kCodeOffline, "vendra.test is unreachable");
    const FakeRelease* found = nullptr;
    // The loop runs to the end without a break, so the last match wins. With 1.0.0 and then 2.0.0
    // added, an empty version resolves to 2.0.0; versions themselves are not compared.
    for (const FakeRelease& r : releases)
      if (r.identity == ref.Identity && (ref.Version.empty() || r.version == ref.Version))
        found = &r;
    if (!found)
      return skillsource::Errorf(skillsource::kCodeNotFound, "{}@{} is not published", ref.Identity,
                                 ref.Version);
    // Revocation is checked after the choice, so a revoked latest release is an error and does not
    // fall back to an older one.
    if (found->revoked)
      return skillsource::Errorf(skillsource::kCodeRevoked, "{}@{} was revoked", found->identity,
                                 found->version);
    skillsource::Resolution res;
    res.Provider = "vendra";
    res.Identity = found->identity;
    res.Version = found->version;
    res.TreeDigest = found->Digest();
    res.Trust = found->trust;
    res.Locked = ref.Locked;
    res.KitBase = found->kitBase;
    res.Source = {host, found->version, "key-1", "sha256:" + std::string(64, 'd')};
    res.Warnings = found->resolveWarnings;
    return res;
  }

  Result<skillsource::Metadata> Inspect(const ctx::Context&,
                                        const skillsource::Resolution& res) override {
    ++requests;
    if (offline)
      return skillsource::Errorf(skillsource::kCodeOffline, "vendra.test is unreachable");
    const FakeRelease* r = find(res);
    if (!r) return skillsource::Errorf(skillsource::kCodeNotFound, "gone");
    skillsource::Metadata m;
    m.Identity = r->identity;
    m.Version = r->version;
    // The digest is echoed from the resolution while the file list comes from the release. With an
    // override set the two disagree, and a caller can notice by rebuilding the tree.
    m.TreeDigest = res.TreeDigest;
    m.Exposure = r->exposure;
    m.DeclaredScripts = r->declared;
    m.Files = r->List();
    m.Warnings = r->inspectWarnings;
    return m;
  }

  Result<skillsource::FetchResult> Fetch(const ctx::Context&, const skillsource::Resolution& res,
                                         const std::string& dest) override {
    ++requests;
    // Counted before the offline check, so a failed attempt shows up too.
    ++fetches;
    if (offline)
      return skillsource::Errorf(skillsource::kCodeOffline, "vendra.test is unreachable");
    const FakeRelease* r = find(res);
    if (!r) return skillsource::Errorf(skillsource::kCodeNotFound, "gone");
    for (const auto& [path, f] : r->files) {
      const std::string full = dest + "/" + path;
      // Paths such as docs/guide.md need their parent directory before the file can be written.
      std::filesystem::create_directories(std::filesystem::path(full).parent_path());
      WriteFile(full, f.content);
      ::chmod(full.c_str(), f.mode == "100755" ? 0755 : 0644);
    }
    return skillsource::FetchResult{res.TreeDigest, r->trust, {}};
  }

  // Served from memory whatever the offline switch says, and without touching either counter.
  Result<std::string> ReadFile(const ctx::Context&, const skillsource::Resolution& res,
                               std::string_view path) override {
    const FakeRelease* r = find(res);
    if (!r) return skillsource::Errorf(skillsource::kCodeNotFound, "gone");
    auto it = r->files.find(std::string(path));
    if (it == r->files.end()) return skillsource::Errorf(skillsource::kCodeNotFound, "no file");
    return it->second.content;
  }

  // Lets a test tell content that was downloaded from content reused from the store: a reinstall
  // that raises requests but not fetches took its files from elsewhere.
  int fetches = 0;

 private:
  // Needs an exact identity and version, so it works on what Resolve returned and not on an open
  // reference. The pointer is valid only until releases changes.
  const FakeRelease* find(const skillsource::Resolution& res) const {
    for (const FakeRelease& r : releases)
      if (r.identity == res.Identity && r.version == res.Version) return &r;
    return nullptr;
  }
};

}  // namespace zv::testing
