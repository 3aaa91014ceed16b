// The driver of bench/policy-match.sh: one million policy path matches
// over 20 patterns without "**" against glibc fnmatch(FNM_PATHNAME) on the
// same pattern and path pairs, side by side in one process, the order of
// the two sides alternating round by round. Prints each side's median time
// and the ratio; exits 1 when the two disagree on any pair.
#include <fnmatch.h>

#include <algorithm>
#include <chrono>
#include <cstdio>
#include <cstdlib>
#include <string>
#include <vector>

#include "state/policy/pattern.h"

namespace {

const char* kPatterns[] = {
    "src/*.go",          "src/*/*.go",         "internal/gen/*.pb.go", "docs/*.md",
    "*.md",              "api/v?/*.proto",     "vendor/*",             "cmd/*/main.go",
    "web/src/*.ts",      "web/src/*/*.tsx",    "scripts/*.sh",         "test/*_test.go",
    "build/*",           "Makefile",           "go.mod",               "config/*.yaml",
    "secrets/*.pem",     "pkg/*/internal/*.go", "*.lock",              "assets/img/??.png",
};

std::vector<std::string> Paths() {
  std::vector<std::string> out = {
      "src/main.go",        "src/util/strings.go",  "internal/gen/api.pb.go", "docs/intro.md",
      "README.md",          "api/v1/service.proto", "vendor/lib",            "cmd/zv/main.go",
      "web/src/index.ts",   "web/src/app/App.tsx",  "scripts/build.sh",      "test/x_test.go",
      "build/out",          "Makefile",             "go.mod",                "config/app.yaml",
      "secrets/key.pem",    "pkg/a/internal/b.go",  "yarn.lock",             "assets/img/ab.png",
      "src/deep/er/x.go",   "docs/a/b.md",          "api/v10/x.proto",       "other/file.txt",
      "web/src/app/x.ts",   "internal/gen/x.go",    "a/b/c/d/e/f.go",        "LICENSE",
  };
  return out;
}

double Seconds(std::chrono::steady_clock::duration d) {
  return std::chrono::duration<double>(d).count();
}

}  // namespace

int main(int argc, char** argv) {
  long calls = argc > 1 ? std::atol(argv[1]) : 1000000;
  int rounds = argc > 2 ? std::atoi(argv[2]) : 9;
  std::vector<std::string> paths = Paths();
  struct Pair {
    const char* pattern;
    const char* path;
  };
  std::vector<Pair> pairs;
  for (const char* p : kPatterns)
    for (const std::string& t : paths) pairs.push_back({p, t.c_str()});
  long disagree = 0;
  for (const Pair& p : pairs) {
    bool ours = zv::policy::MatchPath(p.pattern, p.path);
    bool theirs = fnmatch(p.pattern, p.path, FNM_PATHNAME) == 0;
    if (ours != theirs) {
      std::fprintf(stderr, "disagree: %s %s: ours %d fnmatch %d\n", p.pattern, p.path, ours, theirs);
      ++disagree;
    }
  }
  if (disagree) return 1;

  volatile long sink = 0;
  auto run_ours = [&] {
    long hits = 0;
    size_t i = 0;
    for (long n = 0; n < calls; ++n) {
      const Pair& p = pairs[i];
      hits += zv::policy::MatchPath(p.pattern, p.path);
      if (++i == pairs.size()) i = 0;
    }
    sink = sink + hits;
  };
  auto run_theirs = [&] {
    long hits = 0;
    size_t i = 0;
    for (long n = 0; n < calls; ++n) {
      const Pair& p = pairs[i];
      hits += fnmatch(p.pattern, p.path, FNM_PATHNAME) == 0;
      if (++i == pairs.size()) i = 0;
    }
    sink = sink + hits;
  };
  std::vector<double> ours;
  std::vector<double> theirs;
  for (int r = 0; r < rounds; ++r) {
    for (int side = 0; side < 2; ++side) {
      bool first_ours = (r % 2 == 0) == (side == 0);
      auto start = std::chrono::steady_clock::now();
      if (first_ours) {
        run_ours();
      } else {
        run_theirs();
      }
      double s = Seconds(std::chrono::steady_clock::now() - start);
      (first_ours ? ours : theirs).push_back(s);
    }
  }
  std::sort(ours.begin(), ours.end());
  std::sort(theirs.begin(), theirs.end());
  double mo = ours[ours.size() / 2];
  double mt = theirs[theirs.size() / 2];
  std::printf("pairs %zu, calls %ld per side, rounds %d\n", pairs.size(), calls, rounds);
  std::printf("MatchPath             median %.3f s (%.0f ns/call)\n", mo, mo * 1e9 / calls);
  std::printf("fnmatch(FNM_PATHNAME) median %.3f s (%.0f ns/call)\n", mt, mt * 1e9 / calls);
  std::printf("ratio %.2f\n", mo / mt);
  return 0;
}
