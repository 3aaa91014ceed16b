// Projects one registry skill release into the project skills roots of
// Claude Code and Codex through the store-backed install, for
// bench/skillproject.sh. The registry is an in-process stand-in serving a
// folder as the release "@bench/skill@1.0.0" from a manifest written once
// beforehand, so the timed run is zv's own work: resolve (no network), plan
// both roots, read and verify the release from the store, and the one
// journaled transaction that writes both copies, the receipts, the lock
// and the roots registry.
// Usage: skillproject_driver manifest <release-dir>   (writes <release-dir>.manifest)
//        skillproject_driver install <release-dir> <home> <project>
#include <sys/stat.h>
#include <unistd.h>

#include <cstdio>
#include <cstdlib>
#include <filesystem>
#include <fstream>
#include <sstream>
#include <string>
#include <vector>

#include "base/ctx/context.h"
#include "adapters/builtin/builtin.h"
#include "kits/skilltransition/skilltransition.h"
#include "core/skillsource/errors.h"
#include "install/skillstate/document.h"
#include "install/skilltree/tree.h"

namespace {

namespace fs = std::filesystem;
using zv::skillsource::File;

std::string slurp(const std::string& path) {
  std::ifstream in(path, std::ios::binary);
  std::stringstream ss;
  ss << in.rdbuf();
  return ss.str();
}

class folderRelease : public zv::skillsource::Provider {
 public:
  folderRelease(std::string dir, std::vector<File> files) : dir_(std::move(dir)), files_(std::move(files)) {
    std::vector<zv::skilltree::Entry> entries;
    for (const File& f : files_) entries.push_back({f.Path, f.Mode, f.Size, f.SHA256});
    auto m = zv::skilltree::Build(entries);
    if (m.ok()) digest_ = m->Digest;
  }
  zv::skillsource::Capabilities Capabilities() const override { return {"vendra", false, false}; }
  zv::Result<zv::skillsource::Resolution> Resolve(const zv::ctx::Context&,
                                                  const zv::skillsource::Reference& ref) override {
    zv::skillsource::Resolution r;
    r.Provider = "vendra";
    r.Identity = ref.Identity;
    r.Version = "1.0.0";
    r.TreeDigest = digest_;
    r.Trust = "verified";
    r.Source = {"vendra.bench", "1.0.0", "key-1", digest_};
    return r;
  }
  zv::Result<zv::skillsource::Metadata> Inspect(const zv::ctx::Context&,
                                                const zv::skillsource::Resolution& r) override {
    zv::skillsource::Metadata m;
    m.Identity = r.Identity;
    m.Version = r.Version;
    m.TreeDigest = r.TreeDigest;
    m.Exposure = "public";
    m.Files = files_;
    return m;
  }
  zv::Result<zv::skillsource::FetchResult> Fetch(const zv::ctx::Context&,
                                                 const zv::skillsource::Resolution& r,
                                                 const std::string& dest) override {
    for (const File& f : files_) {
      fs::create_directories(fs::path(dest + "/" + f.Path).parent_path());
      fs::copy_file(dir_ + "/" + f.Path, dest + "/" + f.Path);
    }
    return zv::skillsource::FetchResult{r.TreeDigest, "verified", {}};
  }
  zv::Result<std::string> ReadFile(const zv::ctx::Context&, const zv::skillsource::Resolution&,
                                   std::string_view path) override {
    return slurp(dir_ + "/" + std::string(path));
  }

 private:
  std::string dir_;
  std::vector<File> files_;
  std::string digest_;
};

int writeManifest(const std::string& dir) {
  std::ofstream out(dir + ".manifest");
  for (const auto& e : fs::recursive_directory_iterator(dir)) {
    if (!e.is_regular_file()) continue;
    std::string data = slurp(e.path().string());
    out << fs::relative(e.path(), dir).string() << '\t' << data.size() << '\t'
        << zv::skillstate::SHA256Hex(data) << '\n';
  }
  return 0;
}

std::vector<File> readManifest(const std::string& dir) {
  std::vector<File> files;
  std::ifstream in(dir + ".manifest");
  std::string path, size, sha;
  while (std::getline(in, path, '\t') && std::getline(in, size, '\t') && std::getline(in, sha))
    files.push_back({path, "100644", std::stoll(size), sha});
  return files;
}

int install(const std::string& dir, const std::string& home, const std::string& project) {
  ::setenv("ZOLVANE_HOME", home.c_str(), 1);
  ::setenv("ZOLVANE_SKILL_STORE", "1", 1);
  ::unsetenv("ZOLVANE_CODEX_SKILLS_ROOT");
  auto provider = std::make_shared<folderRelease>(dir, readManifest(dir));
  zv::skilltransition::VendraInstallRequest req;
  req.ref.Identity = "@bench/skill";
  req.scope = "project";
  req.runtimes = {"claude-code", "codex"};
  auto got = zv::skilltransition::RunVendraInstall(zv::ctx::Context::Background(), home, project,
                                             provider, nullptr, req);
  if (!got.ok()) {
    std::fprintf(stderr, "%s\n", got.error().Message().c_str());
    return 1;
  }
  return got->Applied ? 0 : 1;
}

}  // namespace

int main(int argc, char** argv) {
  // The install reaches the runtimes' behaviours, which exist only once
  // their hooks are installed, as zv's own main does first.
  zv::builtin::Install();
  if (argc == 3 && std::string(argv[1]) == "manifest") return writeManifest(argv[2]);
  if (argc == 5 && std::string(argv[1]) == "install") return install(argv[2], argv[3], argv[4]);
  std::fprintf(stderr,
               "usage: skillproject_driver manifest <release-dir>\n"
               "       skillproject_driver install <release-dir> <home> <project>\n");
  return 2;
}
