// Skill tree digests for bench/skilltree.sh.
//
//   zv_skilltree_bench gen DIR [FILES] [BYTES]   writes a tree of FILES files holding BYTES
//   zv_skilltree_bench digest DIR [THREADS]      prints the tree digest of DIR
//   zv_skilltree_bench build [ENTRIES] [RUNS]    median time of Build over ENTRIES entries
#include <sys/stat.h>

#include <algorithm>
#include <chrono>
#include <cstdio>
#include <cstdlib>
#include <fstream>
#include <random>
#include <string>
#include <vector>

#include "install/skilltree/tree.h"
#include "install/skilltree/walk.h"
#include "install/skilltree/walk_internal.h"

namespace {

using zv::skilltree::Entry;

// The seed is fixed, so the same FILES and BYTES give the same sizes and contents on each run. DIR
// must already exist, since only the folders below it are created.
int Gen(const std::string& dir, long files, long long bytes) {
  std::mt19937_64 rng(42);
  std::vector<long long> sizes(static_cast<size_t>(files));
  long long left = bytes;
  for (long i = 0; i < files; ++i) {
    long long rest = files - i;
    long long mean = left / rest;
    // Each size is drawn from about half to one and a half times the mean of what is left, and the
    // last file takes the remainder, so the sizes add up to BYTES. With the defaults the first
    // mean is 268435456 / 4096 = 65536, giving 32768 to 98304 bytes.
    long long s = (i + 1 == files)
                      ? left
                      : std::max(0LL, mean / 2 + static_cast<long long>(rng() % (mean + 1)));
    s = std::min(s, left - 0);
    sizes[static_cast<size_t>(i)] = s;
    left -= s;
  }
  std::vector<char> buf(1 << 20);
  for (auto& c : buf) c = static_cast<char>(rng());
  for (long i = 0; i < files; ++i) {
    // 16 and 7 share no factor, so the pairs repeat only after 112 files: file 112 lands in d0/e0
    // again.
    std::string sub = dir + "/d" + std::to_string(i % 16) + "/e" + std::to_string(i % 7);
    std::string cmd = sub;
    // Makes each level in turn, first DIR/d3 and then DIR/d3/e3. The result of mkdir is ignored
    // because most folders exist already; a missing one shows up when the file fails to open.
    for (size_t p = dir.size() + 1; p <= cmd.size(); ++p)
      if (p == cmd.size() || cmd[p] == '/') ::mkdir(cmd.substr(0, p).c_str(), 0755);
    std::string path = i == 0 ? dir + "/SKILL.md" : sub + "/f" + std::to_string(i) + ".bin";
    std::ofstream f(path, std::ios::binary);
    long long n = sizes[static_cast<size_t>(i)];
    // Starts at a random offset and wraps to the start of the buffer. From offset 1048000, a
    // 2000-byte file takes 576 bytes to the end of the 1048576-byte buffer, then 1424 from its
    // beginning.
    size_t off = static_cast<size_t>(rng() % buf.size());
    while (n > 0) {
      size_t k =
          static_cast<size_t>(std::min<long long>(n, static_cast<long long>(buf.size() - off)));
      f.write(buf.data() + off, static_cast<std::streamsize>(k));
      n -= static_cast<long long>(k);
      off = 0;
    }
    // A failed open is caught here too: the writes then do nothing, but n still counts down and
    // the loop ends.
    if (!f) {
      std::fprintf(stderr, "gen: cannot write %s\n", path.c_str());
      return 1;
    }
    if (i % 5 == 0) ::chmod(path.c_str(), 0755);
  }
  return 0;
}

int Digest(const std::string& dir, int threads) {
  auto r = zv::skilltree::FromDirWithLimits(zv::ctx::Context::Background(), dir, zv::skilltree::defaultLimits,
                                  {}, zv::skilltree::HashConfig{threads});
  if (!r.ok()) {
    std::fprintf(stderr, "%s\n", r.error().Message().c_str());
    return 1;
  }
  std::printf("%s\n", r->Digest.c_str());
  return 0;
}

// Times Build alone on entries made up in memory; no file is read. The list is made once, outside
// the timed part, and shared by the runs.
int BuildTime(long entries, int runs) {
  std::vector<Entry> list;
  std::mt19937_64 rng(7);
  for (long i = 0; i < entries; ++i) {
    std::string sha = zv::skilltree::HexLower(reinterpret_cast<const unsigned char*>(&i), 8);
    // The bytes of i come first, so the hashes differ between entries, and the padding brings them
    // to the 64 digits of a SHA-256.
    sha.resize(64, 'a');
    list.push_back(Entry{.Path = "skill/d" + std::to_string(rng() % 64) + "/Sub Folder/file-" +
                                 std::to_string(i) + ".md",
                         .Mode = "100644",
                         .Size = static_cast<int64_t>(rng() % 65536),
                         .SHA256 = sha});
  }
  std::vector<double> ms;
  for (int i = 0; i < runs; ++i) {
    auto t0 = std::chrono::steady_clock::now();
    auto r = zv::skilltree::Build(list);
    auto t1 = std::chrono::steady_clock::now();
    if (!r.ok()) {
      std::fprintf(stderr, "%s\n", r.error().Message().c_str());
      return 1;
    }
    ms.push_back(std::chrono::duration<double, std::milli>(t1 - t0).count());
  }
  std::sort(ms.begin(), ms.end());
  // With 21 runs this is index 10, the true median; an even count takes the upper of the two
  // middle times. At least one run is needed.
  std::printf("%.3f\n", ms[ms.size() / 2]);
  return 0;
}

}  // namespace

int main(int argc, char** argv) {
  std::string cmd = argc > 1 ? argv[1] : "";
  if (cmd == "gen" && argc >= 3)
    return Gen(argv[2], argc > 3 ? std::atol(argv[3]) : 4096,
               argc > 4 ? std::atoll(argv[4]) : 268435456LL);
  if (cmd == "digest" && argc >= 3) return Digest(argv[2], argc > 3 ? std::atoi(argv[3]) : -1);
  if (cmd == "build")
    return BuildTime(argc > 2 ? std::atol(argv[2]) : 4096, argc > 3 ? std::atoi(argv[3]) : 21);
  std::fprintf(stderr,
               "usage: zv_skilltree_bench gen DIR [FILES] [BYTES] | digest DIR [THREADS] | build "
               "[ENTRIES] [RUNS]\n");
  return 2;
}
