// Kit loading benchmark driver.
//   gen-chain <dir> <depth>   kits k1..k<depth>, k<n> extends k<n-1>
//   gen-flat <dir> <n>        n kits in extends chains of 4
//   load <dir> <id>           one load (for timing the whole process)
//   time-load <dir> <id> <reps>  fastest in-process load time, and the fastest
//                             time to read the chain's files, in microseconds
//   validate <dir> <reps>     fastest time to load every kit of dir, in µs
#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <algorithm>
#include <chrono>
#include <cstdio>
#include <cstdlib>
#include <string>
#include <vector>

#include "core/kitloader/kitloader.h"
#include "core/kitsource/kitsource.h"

namespace {

using Clock = std::chrono::steady_clock;

void WriteKit(const std::string& dir, const std::string& id, const std::string& parent, int n) {
  std::string kdir = dir + "/" + id;
  ::mkdir(kdir.c_str(), 0755);
  std::string y = "name: " + id + "\nversion: \"1.0." + std::to_string(n) + "\"\n";
  y += "description: Benchmark kit " + id + " with a few exports of each kind\n";
  if (parent.empty()) {
    y += "exports:\n  skills:\n";
    for (int i = 0; i < 6; ++i)
      y += "    - name: skill-" + std::to_string(i) + "\n      path: skills/skill-" +
           std::to_string(i) + "/\n";
    y += "  agents:\n    - {name: reviewer, path: agents/reviewer.md}\n";
    y += "  hooks:\n    - {name: hooks, path: hooks/}\n";
    y += "  schemas:\n    config: {depth: 1, tags: [a, b]}\n";
  } else {
    y += "extends: " + parent + "\n";
    y += "overrides:\n  agents:\n    - {name: reviewer-" + std::to_string(n) +
         ", path: agents/reviewer.md}\n";
    y += "appends:\n  skills:\n    - name: extra-" + std::to_string(n) +
         "\n      path: skills/extra/\n";
    y += "merges:\n  schemas:\n    config: {level" + std::to_string(n) + ": true}\n";
  }
  FILE* f = std::fopen((kdir + "/kit.yaml").c_str(), "w");
  if (!f) std::exit(2);
  std::fwrite(y.data(), 1, y.size(), f);
  std::fclose(f);
}

std::shared_ptr<const zv::kitsource::Source> Src(const std::string& dir) {
  auto s = zv::kitsource::NewLocalFS(dir);
  if (!s.ok()) {
    std::fprintf(stderr, "%s\n", s.error().Message().c_str());
    std::exit(1);
  }
  return *s;
}

const std::vector<zv::kitloader::Option>& Opts() {
  static const std::vector<zv::kitloader::Option> o = {zv::kitloader::WithUserOverridesDir("")};
  return o;
}

// The fastest of the repetitions: on a shared machine the slower ones
// measure the other load, not this code.
double Best(const std::vector<double>& v) { return *std::min_element(v.begin(), v.end()); }

double Micros(Clock::time_point a, Clock::time_point b) {
  return std::chrono::duration<double, std::micro>(b - a).count();
}

}  // namespace

int main(int argc, char** argv) {
  if (argc < 3) return 2;
  std::string cmd = argv[1], dir = argv[2];
  auto ctx = zv::ctx::Context::Background();
  if (cmd == "gen-chain" && argc == 4) {
    int depth = std::atoi(argv[3]);
    for (int i = 1; i <= depth; ++i)
      WriteKit(dir, "k" + std::to_string(i), i == 1 ? "" : "k" + std::to_string(i - 1), i);
    return 0;
  }
  if (cmd == "gen-flat" && argc == 4) {
    int n = std::atoi(argv[3]);
    for (int i = 0; i < n; ++i)
      WriteKit(dir, "kit" + std::to_string(i), i % 4 == 0 ? "" : "kit" + std::to_string(i - 1),
               i % 4 + 1);
    return 0;
  }
  if (cmd == "load" && argc == 4) {
    auto k = zv::kitloader::Load(ctx, *Src(dir), argv[3], Opts());
    if (!k.ok()) {
      std::fprintf(stderr, "%s\n", k.error().Message().c_str());
      return 1;
    }
    return k->Exports.empty() ? 1 : 0;
  }
  if (cmd == "time-load" && argc == 5) {
    auto src = Src(dir);
    int reps = std::atoi(argv[4]);
    auto chain = zv::kitloader::DependencyChain(ctx, *src, argv[3]);
    if (!chain.ok()) return 1;
    std::vector<double> load, read;
    for (int r = 0; r < reps; ++r) {
      auto t0 = Clock::now();
      auto k = zv::kitloader::Load(ctx, *src, argv[3], Opts());
      auto t1 = Clock::now();
      if (!k.ok()) return 1;
      load.push_back(Micros(t0, t1));
      // What cat does with the same files: open, read to the end, close.
      t0 = Clock::now();
      char buf[65536];
      for (const std::string& id : *chain) {
        int fd = ::open((dir + "/" + id + "/kit.yaml").c_str(), O_RDONLY);
        while (::read(fd, buf, sizeof buf) > 0) {
        }
        ::close(fd);
      }
      t1 = Clock::now();
      read.push_back(Micros(t0, t1));
    }
    std::printf("%zu %.1f %.1f\n", chain->size(), Best(load), Best(read));
    return 0;
  }
  if (cmd == "validate" && argc == 4) {
    auto src = Src(dir);
    int reps = std::atoi(argv[3]);
    std::vector<double> times;
    size_t kits = 0;
    for (int r = 0; r < reps; ++r) {
      auto t0 = Clock::now();
      auto ids = src->List(ctx);
      if (!ids.ok()) return 1;
      for (const auto& id : *ids)
        if (!zv::kitloader::Load(ctx, *src, id, Opts()).ok()) return 1;
      times.push_back(Micros(t0, Clock::now()));
      kits = ids->size();
    }
    std::printf("%zu %.1f\n", kits, Best(times));
    return 0;
  }
  return 2;
}
