// Store entries for bench/skillstore-verify.sh.
//
//   zv_skillstore_bench store HOME DIR     stores the tree DIR in the skill store of HOME and
//                                          prints its digest
//   zv_skillstore_bench verify HOME DIGEST verifies the stored entry
//   zv_skillstore_bench populate HOME N    publishes N small skill trees in one transaction
//   zv_skillstore_bench recover HOME       runs the recovery a command runs
#include <cstdio>
#include <cstdlib>
#include <filesystem>
#include <string>
#include <vector>

#include "platform/lockhome/lockhome.h"
#include "install/skillstore/mode.h"
#include "install/skillstore/recover.h"
#include "install/skillstore/store.h"

namespace {

namespace fs = std::filesystem;
using zv::skillstore::Store;

int Fail(const zv::Error& err) {
  std::fprintf(stderr, "skillstore bench: %s\n", err.Message().c_str());
  return 1;
}

int StoreTree(const std::string& home, const std::string& dir) {
  auto store = Store::New(home);
  if (!store.ok()) return Fail(store.error());
  // The benchmark runs as the only writer of its private home.
  auto ctx = zv::lockhome::WithKitLifecycleLockHeld(zv::ctx::Context::Background());
  auto staged = store->StageTree(ctx, "", {"local"}, [&](const std::string& into) -> zv::Error {
    std::error_code ec;
    fs::copy(dir, into, fs::copy_options::recursive, ec);
    if (ec) return zv::Error::New("copy " + dir + ": " + ec.message());
    return {};
  });
  if (!staged.ok()) return Fail(staged.error());
  std::string digest = staged->Digest();
  auto res = store->Activate(ctx, {*staged}, {}, {});
  if (!res.ok()) return Fail(res.error());
  std::printf("%s\n", digest.c_str());
  return 0;
}

int Verify(const std::string& home, const std::string& digest) {
  auto store = Store::New(home);
  if (!store.ok()) return Fail(store.error());
  auto entry = store->VerifyEntry(zv::ctx::Context::Background(), digest);
  if (!entry.ok()) return Fail(entry.error());
  return 0;
}

int Populate(const std::string& home, long n) {
  auto store = Store::New(home);
  if (!store.ok()) return Fail(store.error());
  auto ctx = zv::lockhome::WithKitLifecycleLockHeld(zv::ctx::Context::Background());
  std::vector<zv::skillstore::StagedTree> trees;
  for (long i = 0; i < n; ++i) {
    auto staged = store->StageTree(ctx, "", {"kit"}, [&](const std::string& into) -> zv::Error {
      for (const char* name : {"SKILL.md", "reference.md", "scripts/run.sh"}) {
        fs::path p = fs::path(into) / name;
        fs::create_directories(p.parent_path());
        std::FILE* f = std::fopen(p.c_str(), "w");
        if (!f) return zv::Error::New("cannot write " + p.string());
        std::fprintf(f, "skill %ld: %s\n", i, name);
        std::fclose(f);
      }
      return {};
    });
    if (!staged.ok()) return Fail(staged.error());
    trees.push_back(std::move(staged).value());
  }
  auto res = store->Activate(ctx, std::move(trees), {}, {});
  if (!res.ok()) return Fail(res.error());
  std::printf("%zu\n", res->CreatedEntries.size());
  return 0;
}

// The recovery a command runs right after it takes the kit lifecycle lock:
// the registered roots are read and checked, then the pass runs.
int Recover(const std::string& home) {
  auto ctx = zv::lockhome::WithKitLifecycleLockHeld(zv::ctx::Context::Background());
  std::vector<std::string> warnings;
  if (zv::Error err = zv::skillstore::RecoverForCommand(ctx, home, home, nullptr, &warnings))
    return Fail(err);
  for (const std::string& w : warnings) std::fprintf(stderr, "%s\n", w.c_str());
  return warnings.empty() ? 0 : 1;
}

}  // namespace

int main(int argc, char** argv) {
  auto restore = zv::skillstore::SetProcessMode(true);
  std::string cmd = argc > 1 ? argv[1] : "";
  if (cmd == "store" && argc == 4) return StoreTree(argv[2], argv[3]);
  if (cmd == "verify" && argc == 4) return Verify(argv[2], argv[3]);
  if (cmd == "populate" && argc == 4) return Populate(argv[2], std::atol(argv[3]));
  if (cmd == "recover" && argc == 3) return Recover(argv[2]);
  std::fprintf(stderr,
               "usage: zv_skillstore_bench store HOME DIR | verify HOME DIGEST | populate HOME N | "
               "recover HOME\n");
  return 2;
}
