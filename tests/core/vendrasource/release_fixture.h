// A registry stand-in serving one release whose files and artifact a test
// chooses: the manifest is signed over the files given, the artifact and
// each file served as they are.
#pragma once

#include <filesystem>
#include <fstream>

#include "core/vendrasource/client.h"
#include "core/vendrasource/registry_fixture.h"
#include "platform/digest/sha256.h"
#include "support/tar_writer.h"

namespace zv::vendrasource::fixture {

using zv::testing::Tar;
using zv::testing::TarEntry;

inline const ctx::Context& Bg() {
  static const ctx::Context bg = ctx::Context::Background();
  return bg;
}

// The mode is the manifest's text form; EntriesOf turns it into permission bits for the archive.
struct SignedFile {
  std::string path, mode, content;
};

// Includes scripts/run.sh because Publish declares that path as a script by default.
inline const std::vector<SignedFile> kFiles = {
    {"SKILL.md", "100644", "---\nname: tool\n---\nUse it.\n"},
    {"docs/guide.md", "100644", "A guide.\n"},
    {"scripts/run.sh", "100755", "#!/bin/sh\necho run\n"},
};

inline std::vector<TarEntry> EntriesOf(const std::vector<SignedFile>& files) {
  std::vector<TarEntry> out;
  // Type '0' is a regular file in tar. Mode "100755" becomes 0755 and anything else 0644.
  for (const SignedFile& f : files) out.push_back({f.path, f.content, '0', f.mode == "100755" ? 0755 : 0644});
  return out;
}

// Binary mode keeps line endings as they are. A file that cannot be opened reads as an empty
// string.
inline std::string ReadAll(const std::string& path) {
  std::ifstream in(path, std::ios::binary);
  return std::string(std::istreambuf_iterator<char>(in), {});
}

// Throws if the directory does not exist, so a missing directory is not mistaken for an empty one.
inline bool EmptyDir(const std::string& dir) { return std::filesystem::is_empty(dir); }

class ReleaseTest : public RegistryTest {
 protected:
  ReleaseTest() {
    // An empty revocation list lets the keys refresh succeed; without this route resolutions would
    // carry a keys warning.
    Route("/api/v1/keys", {200, "application/json", R"({"revoked":[]})"});
    env_.Set("ZOLVANE_SKILL_STORE", "1");
  }

  // Signs a release listing files whose artifact is the given bytes, and
  // serves its manifest and artifact.
  void Publish(const std::vector<SignedFile>& files, const std::string& artifact,
               const std::function<void(json::Object&)>& change = {},
               std::vector<std::pair<std::string, std::string>> artifactHeaders = {}) {
    Advance(3600);  // a manifest cached for an earlier case is stale by now
    json::Array list;
    std::vector<skilltree::Entry> entries;
    int64_t total = 0;
    for (const SignedFile& f : files) {
      // The same hash and size go into the manifest's list and into the tree entries, so the
      // digest built below agrees with the list that gets signed.
      const std::string hex = digest::Sha256Hex(f.content);
      list.push_back(json::Object{{"mode", f.mode},
                                  {"path", f.path},
                                  {"sha256", hex},
                                  {"size", static_cast<int64_t>(f.content.size())}});
      entries.push_back({f.path, f.mode, static_cast<int64_t>(f.content.size()), hex});
      total += static_cast<int64_t>(f.content.size());
    }
    Result<skilltree::Manifest> tree = skilltree::Build(entries);
    ASSERT_TRUE(tree.ok()) << tree.error().Message();
    digest_ = tree->Digest;
    // These fields are set inside Manifest's change callback, hence before signing. The caller's
    // own change comes last and can overwrite any of them under a valid signature, but the routes
    // below still use digest_ as computed from the files.
    manifest_ = Manifest("@acme/tool", "1.2.3", [&](json::Object& m) {
      m.Set("files", list);
      m.Set("fileCount", static_cast<int64_t>(files.size()));
      m.Set("treeSize", total);
      m.Set("declaredScripts", json::Array{"scripts/run.sh"});
      m.Set("releaseDigest", digest_);
      // Taken from the artifact bytes as passed, not from files, so a test can sign an archive
      // whose contents differ from the listed files.
      m.Set("artifactDigest", "sha256:" + digest::Sha256Hex(artifact));
      m.Set("artifactSize", static_cast<int64_t>(artifact.size()));
      if (change) change(m);
    });
    Route(manifestPath(), {200, "application/json", manifest_});
    StandinResponse a{200, "application/x-tar", artifact};
    a.headers = std::move(artifactHeaders);
    Route(artifactPath(), a);
  }
  // Serves one file of the release at its route (path segments as the
  // client escapes them).
  void ServeFile(const std::string& path, StandinResponse resp) { Route(filePath(path), std::move(resp)); }
  // Publish must have run first, as the path contains digest_. For "docs/a b;c.md" it ends in
  // "/files/docs/a%20b%3Bc.md".
  std::string filePath(const std::string& path) const {
    return "/api/v1/releases/" + digest_ + "/files/" + EscapeSegments(path);
  }
  std::string manifestPath() const { return "/api/v1/releases/" + digest_ + "/manifest"; }
  std::string artifactPath() const { return "/api/v1/releases/" + digest_ + "/artifact"; }

  // Asks for the release last published, by its digest. A locked reference also records host(),
  // port included, because a lock naming another host is refused. If resolving fails, the test is
  // marked failed and an empty resolution is returned.
  skillsource::Resolution Resolved(Client& c, bool locked = false) {
    skillsource::Reference ref;
    ref.Identity = "@acme/tool";
    ref.Version = "1.2.3";
    ref.Digest = digest_;
    ref.Locked = locked;
    if (locked) ref.LockHost = host();
    Result<skillsource::Resolution> r = c.Resolve(Bg(), ref);
    EXPECT_TRUE(r.ok()) << r.error().Message();
    return r.ok() ? *r : skillsource::Resolution{};
  }
  std::string NewDir(const std::string& name) {
    const std::string dir = home_.home() + "/" + name;
    std::filesystem::create_directories(dir);
    return dir;
  }

  // Set by the latest Publish; identical files give the same digest again, whatever the artifact.
  std::string digest_;
  std::string manifest_;  // as signed and served
};

}  // namespace zv::vendrasource::fixture
