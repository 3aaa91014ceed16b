// Driver of bench/runsnapshot.sh.
//   seed <home> <n>   publish a store entry of n files; prints its digest
//                     and then its folder, one per line
//   snap <home> <digest>  build one run snapshot of it and remove it again
#include <sys/stat.h>

#include <cstdio>
#include <fstream>
#include <string>

#include "core/execbroker/snapshot.h"
#include "install/skillstore/mode.h"
#include "install/skillstore/store.h"
#include "platform/lockhome/lockhome.h"

namespace {

// Returns the exit code, so a caller can report and leave in one statement.
int Fail(const std::string& what) {
  std::fprintf(stderr, "runsnapshot: %s\n", what.c_str());
  return 1;
}

// Stages a tree of n generated files and activates it; the digest is printed only once both steps
// have succeeded.
int Seed(const std::string& home, int n) {
  auto store = zv::skillstore::Store::New(home);
  if (!store.ok()) return Fail(store.error().Message());
  const auto ctx = zv::lockhome::WithKitLifecycleLockHeld(zv::ctx::Context::Background());
  auto t = store->StageTree(ctx, "", {"local"}, [n](const std::string& dir) -> zv::Error {
    for (int i = 0; i < n; ++i) {
      // Files are spread over 20 folders with sizes from 2048 to 5120 bytes. File 27 is d7/f27.py,
      // 2048 + 6 * 512 = 5120 bytes of 'b'. From the 21st file on the folder already exists, so
      // the result of mkdir is not looked at.
      const std::string sub = dir + "/d" + std::to_string(i % 20);
      ::mkdir(sub.c_str(), 0755);
      std::ofstream(sub + "/f" + std::to_string(i) + ".py") << std::string(2048 + (i % 7) * 512, 'a' + (i % 26));
    }
    return {};
  });
  if (!t.ok()) return Fail(t.error().Message());
  const std::string digest = t->Digest();
  auto res = store->Activate(ctx, {*t}, {}, {});
  if (!res.ok()) return Fail(res.error().Message());
  // substr(7) drops the "sha256:" prefix, as the folder is named by the hex alone.
  std::printf("%s\n%s/store/sha256/%s\n", digest.c_str(), home.c_str(), digest.substr(7).c_str());
  return 0;
}

int Snap(const std::string& home, const std::string& digest) {
  auto s = zv::execbroker::NewSnapshot(zv::ctx::Context::Background(), home, digest);
  if (!s.ok()) return Fail(s.error().Message());
  // Closing is part of the measured work, and its error fails the run too.
  if (zv::Error err = (*s)->Close()) return Fail(err.Message());
  return 0;
}

}  // namespace

int main(int argc, char** argv) {
  // Set before either command runs, so seed and snap work under the same mode.
  auto restore = zv::skillstore::SetProcessMode(true);
  const std::string cmd = argc > 1 ? argv[1] : "";
  if (cmd == "seed" && argc == 4) return Seed(argv[2], std::stoi(argv[3]));
  if (cmd == "snap" && argc == 4) return Snap(argv[2], argv[3]);
  std::fprintf(stderr, "usage: zv_runsnapshot_bench seed <home> <n> | snap <home> <digest>\n");
  return 2;
}
