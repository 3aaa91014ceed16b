// Feeds every file of a corpus folder to one harness, in name order:
//   zv_fuzz_replay <harness> <corpus folder or file>...
// Exits 0 when each input ran; a property failure aborts with its text.
#include <algorithm>
#include <cstdio>
#include <filesystem>
#include <fstream>
#include <iterator>
#include <map>
#include <string>
#include <vector>

#include "fuzz_entry.h"

namespace zv::fuzz {

// Harnesses register themselves from static initializers in their own source files, and the order
// of those across files is unspecified, so the map is built on the first call; main then looks the
// harness up here by name.
static std::map<std::string, Entry>& Table() {
  static std::map<std::string, Entry> t;
  return t;
}

bool Register(const char* name, Entry entry) {
  // A second harness of the same name replaces the first.
  Table()[name] = entry;
  return true;
}

}  // namespace zv::fuzz

int main(int argc, char** argv) {
  namespace fs = std::filesystem;
  if (argc < 3) {
    std::fprintf(stderr, "usage: zv_fuzz_replay <harness> <corpus>...\n");
    return 2;
  }
  auto it = zv::fuzz::Table().find(argv[1]);
  if (it == zv::fuzz::Table().end()) {
    std::fprintf(stderr, "zv_fuzz_replay: no harness %s; known:", argv[1]);
    for (const auto& [name, _] : zv::fuzz::Table()) std::fprintf(stderr, " %s", name.c_str());
    std::fprintf(stderr, "\n");
    return 2;
  }
  std::vector<fs::path> inputs;
  for (int i = 2; i < argc; ++i) {
    fs::path p(argv[i]);
    if (fs::is_directory(p)) {
      // Only the folder's direct files are taken, not those in subfolders.
      for (const auto& e : fs::directory_iterator(p)) {
        if (e.is_regular_file()) inputs.push_back(e.path());
      }
    } else {
      // A missing path also lands here and fails at the open below with exit code 1.
      inputs.push_back(p);
    }
  }
  // Directory iteration has no fixed order; sorting whole paths across all arguments makes runs
  // repeatable.
  std::sort(inputs.begin(), inputs.end());
  if (inputs.empty()) {
    std::fprintf(stderr, "zv_fuzz_replay: no inputs for %s\n", argv[1]);
    return 1;
  }
  for (const fs::path& p : inputs) {
    std::ifstream in(p, std::ios::binary);
    if (!in) {
      std::fprintf(stderr, "zv_fuzz_replay: cannot read %s\n", p.c_str());
      return 1;
    }
    std::string data((std::istreambuf_iterator<char>(in)), std::istreambuf_iterator<char>());
    // Printed before the call because a failed property aborts, which leaves the culprit as the
    // last input named.
    std::fprintf(stderr, "%s: %s (%zu bytes)\n", argv[1], p.filename().c_str(), data.size());
    it->second(reinterpret_cast<const uint8_t*>(data.data()), data.size());
  }
  std::printf("%s: %zu inputs replayed\n", argv[1], inputs.size());
  return 0;
}
