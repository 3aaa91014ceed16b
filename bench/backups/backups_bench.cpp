// Snapshot capture for bench/backups.sh.
//
//   zv_backups_bench gen DIR FILES BYTES   writes a tree of FILES files holding BYTES
//   zv_backups_bench capture DIR           captures DIR into a snapshot of the product home
//                                          ($ZOLVANE_HOME) and prints its id
#include <sys/stat.h>

#include <algorithm>
#include <cstdio>
#include <cstdlib>
#include <fstream>
#include <random>
#include <string>
#include <vector>

#include "base/ctx/context.h"
#include "state/backups/capture.h"

namespace {

// The generator has a fixed seed, so the same arguments give the same sizes and bytes on every
// run. The directory itself must already exist, as only the levels below it are made.
int Gen(const std::string& dir, long files, long long bytes) {
  std::mt19937_64 rng(7);
  std::vector<char> buf(1 << 20);
  for (auto& c : buf) c = static_cast<char>(rng());
  long long left = bytes;
  for (long i = 0; i < files; ++i) {
    // Each file but the last draws from half to one and a half times the average, capped by what
    // is left, and the last takes the rest, so the sizes add up to BYTES. With 100 bytes in 4
    // files the draw is 12 to 37; if the early files use up all 100, later ones are empty.
    long long n = i + 1 == files
                      ? left
                      : std::min(left, (bytes / files) / 2 +
                                           static_cast<long long>(rng() % (bytes / files + 1)));
    left -= n;
    // 10 and 3 share no factor, so files spread over 30 folders; file 13 lands in d3/e1.
    std::string sub = dir + "/d" + std::to_string(i % 10) + "/e" + std::to_string(i % 3);
    for (size_t p = dir.size() + 1; p <= sub.size(); ++p)
      if (p == sub.size() || sub[p] == '/') ::mkdir(sub.substr(0, p).c_str(), 0755);
    std::string path = sub + "/f" + std::to_string(i) + ".bin";
    std::ofstream f(path, std::ios::binary);
    // A random start makes files begin differently; after the first write the copy wraps to the
    // buffer's start.
    size_t off = static_cast<size_t>(rng() % buf.size());
    while (n > 0) {
      size_t k =
          static_cast<size_t>(std::min<long long>(n, static_cast<long long>(buf.size() - off)));
      f.write(buf.data() + off, static_cast<std::streamsize>(k));
      n -= static_cast<long long>(k);
      off = 0;
    }
    // A failed open, for instance after a failed mkdir, also shows up here.
    if (!f) {
      std::fprintf(stderr, "gen: cannot write %s\n", path.c_str());
      return 1;
    }
  }
  return 0;
}

}  // namespace

int main(int argc, char** argv) {
  std::vector<std::string> args(argv + 1, argv + argc);
  if (args.size() == 4 && args[0] == "gen")
    return Gen(args[1], std::atol(args[2].c_str()), std::atoll(args[3].c_str()));
  if (args.size() == 2 && args[0] == "capture") {
    auto id = zv::backups::SnapshotDir(zv::ctx::Context::Background(), args[1], {.Label = "bench"});
    if (!id.ok()) {
      std::fprintf(stderr, "capture: %s\n", id.error().Message().c_str());
      return 1;
    }
    std::printf("%s\n", id->c_str());
    return 0;
  }
  std::fprintf(stderr, "usage: zv_backups_bench gen DIR FILES BYTES | capture DIR\n");
  return 2;
}
