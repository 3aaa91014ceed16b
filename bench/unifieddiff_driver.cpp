// The zv side of bench/unifieddiff.sh: writes the file pairs, and diffs
// them the way the overlay commands show a file change.
// Usage: unifieddiff_driver gen DIR PAIRS LINES CHANGES
//        unifieddiff_driver diff DIR PAIRS
// gen writes DIR/a/NNNN and DIR/b/NNNN: LINES lines of text each, b with up
// to CHANGES lines replaced, inserted or deleted at random places (a fixed
// seed, so every run diffs the same pairs). diff reads every pair, writes
// each patch to standard output and fails when a pair is refused.
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <fstream>
#include <random>
#include <sstream>
#include <string>
#include <vector>

#include "core/skilloverlay/patch.h"

namespace {

std::string PairName(const std::string& dir, const char* side, int i) {
  char name[16];
  std::snprintf(name, sizeof name, "%04d", i);
  return dir + "/" + side + "/" + name;
}

std::string Slurp(const std::string& path) {
  std::ifstream f(path, std::ios::binary);
  std::stringstream s;
  s << f.rdbuf();
  return s.str();
}

void Spit(const std::string& path, const std::string& data) {
  std::ofstream f(path, std::ios::binary | std::ios::trunc);
  f << data;
}

std::string Line(std::mt19937* rng) {
  static const char* words[] = {"skill", "overlay", "patch", "review", "tree", "merge", "when", "the",
                                "file",  "changes", "line",  "base",   "kit",  "agent", "tool", "use"};
  std::string out;
  int n = 3 + static_cast<int>((*rng)() % 9);
  for (int i = 0; i < n; ++i) {
    if (i) out.push_back(' ');
    out += words[(*rng)() % 16];
  }
  out += " " + std::to_string((*rng)() % 100000) + "\n";
  return out;
}

int Gen(const std::string& dir, int pairs, int lines, int changes) {
  std::mt19937 rng(20270101);
  for (int p = 0; p < pairs; ++p) {
    std::vector<std::string> a;
    for (int i = 0; i < lines; ++i) a.push_back(Line(&rng));
    std::vector<std::string> b = a;
    int n = 1 + static_cast<int>(rng() % changes);
    for (int c = 0; c < n && !b.empty(); ++c) {
      size_t at = rng() % b.size();
      switch (rng() % 3) {
        case 0: b[at] = Line(&rng); break;
        case 1: b.insert(b.begin() + static_cast<long>(at), Line(&rng)); break;
        default: b.erase(b.begin() + static_cast<long>(at)); break;
      }
    }
    std::string sa, sb;
    for (const auto& l : a) sa += l;
    for (const auto& l : b) sb += l;
    Spit(PairName(dir, "a", p), sa);
    Spit(PairName(dir, "b", p), sb);
  }
  return 0;
}

int Diff(const std::string& dir, int pairs) {
  for (int p = 0; p < pairs; ++p) {
    std::string a = Slurp(PairName(dir, "a", p)), b = Slurp(PairName(dir, "b", p));
    auto [patch, ok] = zv::skilloverlay::UnifiedDiff(a, b);
    if (!ok) {
      std::fprintf(stderr, "unifieddiff: pair %d refused\n", p);
      return 1;
    }
    std::fwrite(patch.data(), 1, patch.size(), stdout);
  }
  return 0;
}

}  // namespace

int main(int argc, char** argv) {
  if (argc == 6 && std::strcmp(argv[1], "gen") == 0)
    return Gen(argv[2], std::atoi(argv[3]), std::atoi(argv[4]), std::atoi(argv[5]));
  if (argc == 4 && std::strcmp(argv[1], "diff") == 0) return Diff(argv[2], std::atoi(argv[3]));
  std::fprintf(stderr,
               "usage: unifieddiff_driver gen DIR PAIRS LINES CHANGES\n"
               "       unifieddiff_driver diff DIR PAIRS\n");
  return 2;
}
